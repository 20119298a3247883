#pragma once

#include "obrisksynclib.h"

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QUrl>

namespace Brelo {

/**
 * The network access manager through which all server traffic of an account passes.
 * Stamps every request with the client's identification headers and a fresh request id,
 * allows HTTP/2 on encrypted connections, and feeds cookies a request carries into its jar.
 * File transfers (GET, PUT of a file's body) and folder listings (PROPFIND) that no proxy carries
 * go through libcurl, the rest through Qt, whose SSL error questions, peer certificates and login
 * challenges the other jobs use.
 */
class OBRISKSYNC_EXPORT AccessManager : public QNetworkAccessManager {
    Q_OBJECT
public:
    // Set (true) by the jobs whose answers can be large (a file's body, a folder's listing): such
    // a request may take the curl path.
    static constexpr QNetworkRequest::Attribute FileTransferAttribute
        = QNetworkRequest::Attribute(QNetworkRequest::User + 23);

    explicit AccessManager(QObject *parent = nullptr);

    // Stores one raw "name=value" cookie for the url in this manager's jar.
    void setRawCookie(const QByteArray &rawCookie, const QUrl &url);

    // Whether a proxy would carry a request to url; such requests stay with Qt's stack.
    bool proxyApplies(const QUrl &url) const;

    // Sends request as get(), head(), post(), put(), deleteResource() or sendCustomRequest() would
    // for verb. A reply curl carries is made without QNetworkAccessManager's own bookkeeping for
    // it: reply->manager() is null, but finished(QNetworkReply *) is emitted as for any reply. Every
    // other request goes through those calls exactly as before.
    QNetworkReply *sendRequest(const QByteArray &verb, const QNetworkRequest &request, QIODevice *body);

    // Makes request ready for the curl path as createRequest() would make it (identification
    // headers, a fresh request id, the credentials a subclass adds) without sending it: the
    // finished request goes to *prepared. False when curl could not carry the GET.
    bool prepareCurlGet(const QNetworkRequest &request, QNetworkRequest *prepared);

    // The Qt call of manager that sends request for verb (a custom request for any verb it has
    // no call for, or a body where its call takes none).
    static QNetworkReply *sendThroughQt(
        QNetworkAccessManager *manager, const QByteArray &verb, const QNetworkRequest &request, QIODevice *body);

protected:
    QNetworkReply *createRequest(
        Operation op, const QNetworkRequest &request, QIODevice *outgoingData = nullptr) override;

    // For a subclass whose createRequest makes replies of its own instead of calling this class's
    // (a test's fake server): sendRequest() then leaves every request to Qt's calls, which relay
    // the signals of such replies.
    void sendEverythingThroughQt() { _offersAllowed = false; }

private:
    bool mayTakeCurlPath(const QNetworkRequest &request) const;

    bool _offersAllowed = true;
    // Set by sendRequest() while createRequest runs for it: a request curl cannot carry is then
    // answered with no reply and sent again through Qt's calls.
    bool _offered = false;
    bool _offerReached = false;
    // Set by prepareCurlGet() while createRequest runs for it: the finished request is kept and
    // no reply is made.
    bool _preparing = false;
    QNetworkRequest *_preparedOut = nullptr;
};

}

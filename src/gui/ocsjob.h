#pragma once

#include "abstractnetworkjob.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QList>
#include <QLoggingCategory>
#include <QNetworkRequest>
#include <QPair>
#include <QString>
#include <QVector>

namespace Brelo {

Q_DECLARE_LOGGING_CATEGORY(lcOcs)

/**
 * Base of the program's calls to the server's OCS JSON API (sharing, sharees, navigation apps).
 * A subclass's request operation sets the verb, the path and the parameters and starts the job;
 * GET parameters travel in the query, POST and PUT parameters as a form body. Success is read
 * from the OCS envelope, not from the HTTP status. Reports once, then the base deletes it.
 */
class OcsJob : public AbstractNetworkJob {
    Q_OBJECT
protected:
    explicit OcsJob(AccountPtr account);

    void setVerb(const QByteArray &verb);
    void addParam(const QString &name, const QString &value);
    void addPassStatusCode(int code);
    void appendPath(const QString &id);

public:
    // Sets a header on the request; call before the job starts.
    void addRawHeader(const QByteArray &headerName, const QByteArray &value);

    // The OCS status of a parsed reply (0 without an envelope); the OCS message goes to message.
    static int getJsonReturnCode(const QJsonDocument &json, QString &message);

    // RFC 3986 percent-encoding (unreserved characters kept, space as %20), as sent on the wire.
    static QByteArray percentEncoded(const QString &text);

public slots:
    void start() override;

protected slots:
    bool finished() override;

signals:
    void jobFinished(const QJsonDocument &reply, int statusCode);
    void ocsError(int statusCode, const QString &message);
    void etagResponseHeaderReceived(const QByteArray &value, int statusCode);

private:
    QByteArray _verb;
    QList<QPair<QString, QString>> _params;
    QVector<int> _passStatusCodes;
    QNetworkRequest _request;
};

}

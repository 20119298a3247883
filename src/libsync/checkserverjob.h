#pragma once

#include "abstractnetworkjob.h"

#include <QJsonObject>
#include <QLoggingCategory>
#include <QSslConfiguration>
#include <QUrl>

namespace Brelo {

Q_DECLARE_LOGGING_CATEGORY(lcCheckServerJob)

/**
 * Asks a server's status.php whether a server is installed at the account URL. Follows and
 * records permanent redirects of that file, retries once under a sub-path after a 404, and keeps
 * the TLS details of the connection for the settings window.
 */
class OBRISKSYNC_EXPORT CheckServerJob : public AbstractNetworkJob {
    Q_OBJECT
public:
    explicit CheckServerJob(AccountPtr account, QObject *parent = nullptr);

    void start() override;

    static QString version(const QJsonObject &info);
    static QString versionString(const QJsonObject &info);
    static bool installed(const QJsonObject &info);

    // The longest status.php answer that is read; status documents are a few hundred bytes.
    static constexpr int maxStatusBodySize = 64 * 1024;

signals:
    // url: where the server was found (after recorded permanent redirects, with the sub-path
    // when it answered only there).
    void instanceFound(const QUrl &url, const QJsonObject &info);
    void instanceNotFound(QNetworkReply *reply);
    void timeout(const QUrl &url);

protected:
    bool finished() override;
    void onTimedOut() override;

private slots:
    virtual void metaDataChangedSlot();
    virtual void encryptedSlot();
    void slotRedirected(QNetworkReply *reply, const QUrl &targetUrl, int redirectCount);

private:
    bool _subdirFallback = false;
    QUrl _serverUrl;
    int _permanentRedirects = 0;
    // The server URL of this attempt came from a recorded redirect, not from the account.
    bool _serverUrlFromRedirect = false;
};

// Copies the TLS details of a connection into the account for the settings window; empty
// values never clear what an earlier connection stored.
OBRISKSYNC_EXPORT void mergeSslConfigurationForSslButton(const QSslConfiguration &config, AccountPtr account);

}

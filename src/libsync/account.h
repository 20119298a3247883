#pragma once

#include "obrisksynclib.h"

#include "capabilities.h"
#include "clientsideencryption.h"

#include <QAuthenticator>
#include <QByteArray>
#include <QImage>
#include <QList>
#include <QMetaType>
#include <QMutex>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QObject>
#include <QScopedPointer>
#include <QSharedPointer>
#include <QSslCertificate>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <QWeakPointer>

#include <optional>

class QIODevice;
class QNetworkAccessManager;
class QNetworkCookieJar;

class QNetworkReply;

namespace Brelo {

class AbstractCredentials;
class Account;
class SimpleNetworkJob;
using AccountPtr = QSharedPointer<Account>;

/**
 * How an account asks the program about TLS errors. The answer may take a while: an
 * implementation may ask the user in a modal dialog.
 */
class OBRISKSYNC_EXPORT AbstractSslErrorHandler {
public:
    virtual ~AbstractSslErrorHandler();
    // True when the connection may go on despite the errors; certificates to trust go to *certs.
    virtual bool handleErrors(
        QList<QSslError> errors, const QSslConfiguration &conf, QList<QSslCertificate> *certs, AccountPtr account)
        = 0;
};

/**
 * One configured server account: where the server is, who the user is, how requests are
 * authenticated and sent, which certificates the user trusts, and what the server can do.
 * Made only by create() and passed around as AccountPtr.
 */
class OBRISKSYNC_EXPORT Account : public QObject {
    Q_OBJECT
public:
    // TLS state of the last server connection, kept for the settings window.
    QSslCipher _sessionCipher;
    QByteArray _sessionTicket;
    QList<QSslCertificate> _peerCertificateChain;
    // The server's status check was answered over HTTP/2; lets the propagator run more requests.
    bool _http2Supported = false;
    // Set when the server ordered this device to wipe the account: its credentials then also
    // drop their client certificate entries when they forget their secrets.
    bool _isRemoteWipeRequested = false;

    static AccountPtr create();
    ~Account() override;

    AccountPtr sharedFromThis();
    void setSharedThis(AccountPtr sharedThis);

    QString id() const;
    ClientSideEncryption *e2e();

    const Capabilities &capabilities() const;
    void setCapabilities(const QVariantMap &caps);

    // Server address and WebDAV.
    void setUrl(const QUrl &url);
    QUrl url() const;
    void setUserVisibleHost(const QString &host);
    QString davPath() const;
    QUrl davUrl() const;
    void setNonShib(bool nonShib);
    QUrl deprecatedPrivateLinkUrl(const QByteArray &numericFileId) const;

    // User.
    QString davUser() const;
    void setDavUser(const QString &newDavUser);
    QString davDisplayName() const;
    void setDavDisplayName(const QString &newDisplayName);
    QImage avatar() const;
    void setAvatar(const QImage &img);
    QString displayName() const;

    // Credentials and the network access manager they make.
    AbstractCredentials *credentials() const;
    void setCredentials(AbstractCredentials *cred);
    QVariant credentialSetting(const QString &key) const;
    void setCredentialSetting(const QString &key, const QVariant &value);
    QNetworkAccessManager *networkAccessManager();
    QSharedPointer<QNetworkAccessManager> sharedNetworkAccessManager();
    void resetNetworkAccessManager();

    // Cookies.
    QString cookieJarPath();
    void clearCookieJar();
    void lendCookieJarTo(QNetworkAccessManager *guest);

    QNetworkReply *sendRawRequest(
        const QByteArray &verb, const QUrl &url, QNetworkRequest req = QNetworkRequest(), QIODevice *data = nullptr);
    // A GET of url made ready for the curl path exactly as sendRawRequest() would send it, but not
    // sent: false when that path would not carry it. *jar is the jar its cookies come from.
    bool prepareCurlGet(const QUrl &url, QNetworkRequest req, QNetworkRequest *prepared, QNetworkCookieJar **jar);
    // The same request as a job of this account, already started; connect to its finishedSignal.
    SimpleNetworkJob *sendRequest(
        const QByteArray &verb, const QUrl &url, QNetworkRequest req = QNetworkRequest(), QIODevice *data = nullptr);

    // TLS.
    void setSslConfiguration(const QSslConfiguration &config);
    // Back to the default configuration, made afresh for the next https request.
    void resetSslConfiguration();
    // The configuration every request of this account is sent with. Certificates the user
    // approved are trusted here, for this account's connections only.
    QSslConfiguration getOrCreateSslConfig();
    void setApprovedCerts(const QList<QSslCertificate> &certs);
    void addApprovedCerts(const QList<QSslCertificate> &certs);
    QList<QSslCertificate> approvedCerts() const { return _approvedCerts; }
    void resetRejectedCertificates();
    void setSslErrorHandler(AbstractSslErrorHandler *handler);

    // Server version.
    QString serverVersion() const;
    void setServerVersion(const QString &version);
    int serverVersionInt() const;
    static int makeServerVersion(int majorVersion, int minorVersion, int patchVersion);
    bool serverVersionUnsupported() const;
    bool rootEtagChangesNotOnlySubFolderEtags();

    // App password and invalid credentials.
    void handleInvalidCredentials();
    void retrieveAppPassword();
    void writeAppPasswordOnce(QString appPassword);
    void deleteAppPassword();

signals:
    void propagatorNetworkActivity();
    void invalidCredentials();
    void credentialsFetched(AbstractCredentials *credentials);
    void credentialsAsked(AbstractCredentials *credentials);
    void proxyAuthenticationRequired(const QNetworkProxy &, QAuthenticator *);
    void wantsAccountSaved(Account *acc);
    void serverVersionChanged(Account *account, const QString &newVersion, const QString &oldVersion);
    void accountChangedAvatar();
    void accountChangedDisplayName();
    void appPasswordRetrieved(QString);

public slots:
    void clearQNAMCache();
    void slotHandleSslErrors(QNetworkReply *reply, QList<QSslError> errors);

protected slots:
    void slotCredentialsFetched();
    void slotCredentialsAsked();

private:
    // The configuration a request to url goes with: the account's, without what only its own
    // server may see when url is elsewhere.
    QSslConfiguration sslConfigurationFor(const QUrl &url);
    // The request with the TLS settings and transfer path it is sent with to url.
    QNetworkRequest rawRequestFor(const QUrl &url, QNetworkRequest req);
    Account(QObject *parent = nullptr);
    void connectNetworkAccessManager();
    QString appPasswordKey() const;

    QWeakPointer<Account> _sharedThis;
    QString _id;
    QString _davUser;
    QString _displayName;
    QImage _avatarImg;
    QVariantMap _settingsMap;
    QUrl _url;
    QUrl _userVisibleUrl;
    QList<QSslCertificate> _approvedCerts;
    // Made only when set: even an empty configuration loads and sets up Qt's TLS layer, which a
    // plain-HTTP account never needs.
    std::optional<QSslConfiguration> _sslConfiguration;
    Capabilities _capabilities;
    QString _serverVersion;
    QScopedPointer<AbstractSslErrorHandler> _sslErrorHandler;
    QSharedPointer<QNetworkAccessManager> _am;
    QScopedPointer<AbstractCredentials> _credentials;
    QList<QSslCertificate> _rejectedCertificates;
    QString _davPath;
    // The last WebDAV URL made and what it was made from: every transfer asks for it. Keyed by
    // its inputs, since the user comes from the credentials, which change on their own.
    mutable QMutex _davUrlMutex;
    mutable QUrl _davUrlBase;
    mutable QString _davUrlPath;
    mutable QUrl _davUrlMade;
    ClientSideEncryption _e2e;
    bool _wroteAppPassword = false;

    friend class AccountManager;
};

}

Q_DECLARE_METATYPE(Brelo::AccountPtr)

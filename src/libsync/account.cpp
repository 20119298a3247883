/*
 * Holds what the client knows about one server login and turns it into ready requests. create()
 * makes the object, because handing out shared pointers to it depends on the weak self-reference
 * stored there, and setCredentials() must run before anything is sent, since it makes the access
 * manager. A request then runs from sendRequest() through a job, or straight from
 * sendRawRequest(), to rawRequestFor(), which sets the URL and TLS settings, and on to the
 * manager. Certificates approved or rejected in slotHandleSslErrors() shape the TLS settings of
 * later requests. The app password is kept in the system keychain, whose answers arrive later as
 * signals.
 */
#include "account.h"

#include "accessmanager.h"

#include "abstractcredentials.h"
#include "abstractnetworkjob.h"
#include "asserts.h"
#include "cookiejar.h"
#include "simplenetworkjob.h"
#include "theme.h"
#include "utility.h"

#include <QDebug>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkCookieJar>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPointer>
#include <QSslKey>
#include <QStandardPaths>
#include <QTimer>

#include <qt5keychain/keychain.h>

#include <algorithm>

namespace Brelo {

Q_LOGGING_CATEGORY(lcAccount, "pellarin.sync.account", QtInfoMsg)

AbstractSslErrorHandler::~AbstractSslErrorHandler() = default;

Account::Account(QObject *parent)
    : QObject(parent)
    , _capabilities(QVariantMap())
    , _davPath(Theme::instance()->webDavPath())
{
    // Queued connections and QVariant can carry an AccountPtr only once the type is registered
    // under its name.
    qRegisterMetaType<AccountPtr>("AccountPtr");
}

AccountPtr Account::create()
{
    AccountPtr acc(new Account);
    acc->setSharedThis(acc);
    acc->_e2e.setAccount(acc);
    return acc;
}

Account::~Account() = default;

AccountPtr Account::sharedFromThis()
{
    // Null for an account that create() did not make, and once the last strong pointer is gone.
    return _sharedThis.toStrongRef();
}

void Account::setSharedThis(AccountPtr sharedThis)
{
    // Kept weak on purpose: a strong pointer to itself would keep the account alive for ever.
    _sharedThis = sharedThis.toWeakRef();
}

QString Account::id() const
{
    return _id;
}

ClientSideEncryption *Account::e2e()
{
    return &_e2e;
}

const Capabilities &Account::capabilities() const
{
    return _capabilities;
}

void Account::setCapabilities(const QVariantMap &caps)
{
    _capabilities = Capabilities(caps);
}

void Account::setUrl(const QUrl &url)
{
    _url = url;
    // Undoes an earlier setUserVisibleHost(), so a differing visible host has to be set after the
    // URL.
    _userVisibleUrl = url;
}

QUrl Account::url() const
{
    return _url;
}

void Account::setUserVisibleHost(const QString &host)
{
    // Only the host changes; scheme, port and path stay those of setUrl(). DecodedMode takes a
    // percent sign in host literally.
    _userVisibleUrl.setHost(host, QUrl::DecodedMode);
}

QString Account::davPath() const
{
    // The result depends on the capabilities and the user, so it can change during the account's
    // life. User "ana" gives "/remote.php/dav/files/ana/"; the path chosen by setNonShib() plays
    // no part then. Both branches end in a slash.
    if (capabilities().chunkingNg())
        return QLatin1String("/remote.php/dav/files/") + davUser() + QLatin1Char('/');

    QString path = _davPath;
    if (!path.endsWith(QLatin1Char('/')))
        path.append(QLatin1Char('/'));
    return path;
}

QUrl Account::davUrl() const
{
    const QString path = davPath();
    // Guards the three cached fields. The cached URL is checked against the path and base it was
    // made from, so setters of the URL, user or capabilities need not clear it.
    QMutexLocker lock(&_davUrlMutex);
    if (_davUrlMade.isEmpty() || path != _davUrlPath || _url != _davUrlBase) {
        _davUrlMade = Utility::concatUrlPath(_url, path);
        _davUrlBase = _url;
        _davUrlPath = path;
    }
    return _davUrlMade;
}

void Account::setNonShib(bool nonShib)
{
    _davPath = nonShib ? Theme::instance()->webDavPathNonShib() : Theme::instance()->webDavPath();
}

QUrl Account::deprecatedPrivateLinkUrl(const QByteArray &numericFileId) const
{
    // Built on the user-visible URL, so a host from setUserVisibleHost() shows in the link.
    // Percent-encoding keeps the id one path segment: a "/" in it becomes "%2F".
    return Utility::concatUrlPath(_userVisibleUrl,
        QLatin1String("/index.php/f/")
            + QString::fromLatin1(QUrl::toPercentEncoding(QString::fromLatin1(numericFileId))));
}

QString Account::davUser() const
{
    // An explicitly set user wins; otherwise the login name is used, and without credentials the
    // result is empty.
    if (!_davUser.isEmpty())
        return _davUser;
    return _credentials ? _credentials->user() : QString();
}

void Account::setDavUser(const QString &newDavUser)
{
    _davUser = newDavUser;
}

QString Account::davDisplayName() const
{
    return _displayName;
}

void Account::setDavDisplayName(const QString &newDisplayName)
{
    _displayName = newDisplayName;
    // Emitted even when the name is unchanged, so receivers must cope with repeats.
    emit accountChangedDisplayName();
}

QImage Account::avatar() const
{
    return _avatarImg;
}

void Account::setAvatar(const QImage &img)
{
    _avatarImg = img;
    emit accountChangedAvatar();
}

QString Account::displayName() const
{
    const QString user = _credentials ? _credentials->user() : QString();
    QString dn = QStringLiteral("%1@%2").arg(user, _url.host(QUrl::FullyDecoded));
    const int port = _url.port();
    // QUrl::port() is -1 when the URL names none. Login "ana" on host "box" with port 8443 gives
    // "ana@box:8443"; with 443, or no port, it gives "ana@box".
    if (port > 0 && port != 80 && port != 443)
        dn.append(QLatin1Char(':') + QString::number(port));
    return dn;
}

AbstractCredentials *Account::credentials() const
{
    return _credentials.data();
}

// Takes ownership of cred, which must not be null: it is used unchecked below. Pointers from
// networkAccessManager() must not be kept across this call, as the manager is replaced.
void Account::setCredentials(AbstractCredentials *cred)
{
    // The jar outlives the manager, so cookies survive the change of credentials.
    QNetworkCookieJar *jar = nullptr;
    if (_am) {
        jar = _am->cookieJar();
        // A manager is the parent of its jar and would delete it along with itself; without a
        // parent the jar lives on until the new manager adopts it.
        jar->setParent(nullptr);
        _am.reset();
    }

    // The object already held may be passed again; it is then kept while the manager is made anew.
    if (_credentials.data() != cred)
        _credentials.reset(cred);

    _credentials->setAccount(this);

    // deleteLater puts off the deletion to the event loop, so the last pointer may be dropped
    // while one of the manager's own signals is still being handled.
    _am = QSharedPointer<QNetworkAccessManager>(_credentials->createQNAM(), &QObject::deleteLater);
    if (jar)
        _am->setCookieJar(jar);
    connectNetworkAccessManager();

    connect(_credentials.data(), &AbstractCredentials::fetched, this, &Account::slotCredentialsFetched);
    connect(_credentials.data(), &AbstractCredentials::asked, this, &Account::slotCredentialsAsked);
}

void Account::connectNetworkAccessManager()
{
    // These connections belong to one manager object, so this has to run again after each
    // createQNAM(); without it, certificate errors would never reach slotHandleSslErrors().
    connect(_am.data(), &QNetworkAccessManager::sslErrors, this, &Account::slotHandleSslErrors);
    connect(
        _am.data(), &QNetworkAccessManager::proxyAuthenticationRequired, this, &Account::proxyAuthenticationRequired);
}

QVariant Account::credentialSetting(const QString &key) const
{
    if (!_credentials)
        return QVariant();
    const QString prefix = _credentials->authType();
    // With auth type "http", the key "user" is looked up as "http_user" first and as plain "user"
    // when that is missing or empty. The result is a string, empty when neither exists, whereas
    // missing credentials give an invalid QVariant.
    QString value = _settingsMap.value(prefix + QLatin1Char('_') + key).toString();
    if (value.isEmpty())
        value = _settingsMap.value(key).toString();
    return value;
}

void Account::setCredentialSetting(const QString &key, const QVariant &value)
{
    if (!_credentials)
        return;
    // Only the prefixed key is written, so a plain entry stays as the fallback for other auth
    // types.
    _settingsMap.insert(_credentials->authType() + QLatin1Char('_') + key, value);
}

QNetworkAccessManager *Account::networkAccessManager()
{
    return _am.data();
}

QSharedPointer<QNetworkAccessManager> Account::sharedNetworkAccessManager()
{
    // A holder of this pointer keeps the manager alive even after the account has switched to a
    // new one.
    return _am;
}

void Account::resetNetworkAccessManager()
{
    // Swaps the manager but keeps the credentials and the cookies. The credentials object stays
    // the same, so its signals need no new connection, unlike in setCredentials().
    if (!_credentials || !_am)
        return;

    qCDebug(lcAccount) << "Resetting QNAM";
    QNetworkCookieJar *jar = _am->cookieJar();
    jar->setParent(nullptr);

    _am = QSharedPointer<QNetworkAccessManager>(_credentials->createQNAM(), &QObject::deleteLater);
    _am->setCookieJar(jar);
    connectNetworkAccessManager();
}

void Account::clearQNAMCache()
{
    // Drops the cached connections and authentication data; the cookies stay.
    if (_am)
        _am->clearAccessCache();
}

QString Account::cookieJarPath()
{
    // The id is part of the name, which gives each account its own file: id "2" yields
    // "cookies2.db".
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + QLatin1String("/cookies") + id()
        + QLatin1String(".db");
}

void Account::clearCookieJar()
{
    if (!_am)
        return;
    auto jar = qobject_cast<CookieJar *>(_am->cookieJar());
    ASSERT(jar);
    if (!jar)
        return;
    jar->setAllCookies(QList<QNetworkCookie>());
    emit wantsAccountSaved(this);
}

void Account::lendCookieJarTo(QNetworkAccessManager *guest)
{
    if (!_am || !guest)
        return;
    QNetworkCookieJar *jar = _am->cookieJar();
    // setCookieJar() makes the guest the jar's parent. Putting the old parent back keeps the guest
    // from deleting the jar when it goes; the guest must therefore not use the jar longer than the
    // account's manager lives.
    QObject *oldParent = jar->parent();
    guest->setCookieJar(jar);
    jar->setParent(oldParent);
}

QSslConfiguration Account::sslConfigurationFor(const QUrl &url)
{
    // A copy, so what is removed below for a foreign origin is still there for the next request to
    // the account's own server.
    QSslConfiguration sslConfig = getOrCreateSslConfig();
    if (!isSameOrigin(url, _url)) {
        // A client certificate identifies the user: another origin (a direct-download host, say)
        // never sees it.
        sslConfig.setLocalCertificate(QSslCertificate());
        // The key goes with its certificate; neither is of use to a handshake alone.
        sslConfig.setPrivateKey(QSslKey());
        // The user approved certificates for this account's server, not as an authority for
        // every host the account talks to.
        if (!_approvedCerts.isEmpty()) {
            QList<QSslCertificate> cas = sslConfig.caCertificates();
            for (const QSslCertificate &c : qAsConst(_approvedCerts))
                cas.removeAll(c);
            sslConfig.setCaCertificates(cas);
        }
    }
    return sslConfig;
}

// url replaces any URL already in req. Setting an invalid QVariant removes the file transfer
// attribute, so AccessManager::mayTakeCurlPath() then says no and the request stays with Qt.
QNetworkRequest Account::rawRequestFor(const QUrl &url, QNetworkRequest req)
{
    req.setUrl(url);
    // A plain-HTTP request has no use for a TLS configuration (see _sslConfiguration).
    if (url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0)
        req.setSslConfiguration(sslConfigurationFor(url));
    // A certificate the user approved is accepted whatever its errors (host name, expiry), which
    // only Qt's stack can do: it asks the account's handler. Curl would trust it as an authority
    // only, and fail every file of such an account.
    if (!_approvedCerts.isEmpty())
        req.setAttribute(AccessManager::FileTransferAttribute, QVariant());
    return req;
}

// Nothing is sent here: the caller gets the finished request and the jar to use with it. The jar
// is only borrowed, and *jar may be set even when the answer is false, so the result decides
// whether *prepared counts.
bool Account::prepareCurlGet(const QUrl &url, QNetworkRequest req, QNetworkRequest *prepared, QNetworkCookieJar **jar)
{
    auto *accessManager = qobject_cast<AccessManager *>(_am.data());
    if (!accessManager)
        return false;
    *jar = accessManager->cookieJar();
    return accessManager->prepareCurlGet(rawRequestFor(url, std::move(req)), prepared);
}

QNetworkReply *Account::sendRawRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest req, QIODevice *data)
{
    // There is no manager before setCredentials(), so callers have to expect a null reply.
    if (!_am) {
        qCWarning(lcAccount) << "No network access manager to send" << verb << url.toDisplayString();
        return nullptr;
    }
    req = rawRequestFor(url, std::move(req));
    // Credentials may create a plain QNetworkAccessManager, which has no sendRequest(); its
    // requests use Qt's own calls below.
    if (auto *accessManager = qobject_cast<AccessManager *>(_am.data()))
        return accessManager->sendRequest(verb, req, data);
    return AccessManager::sendThroughQt(_am.data(), verb, req, data);
}

SimpleNetworkJob *Account::sendRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest req, QIODevice *data)
{
    // Needs an account made by create(). The job holds a strong pointer to the account, which
    // therefore lives at least as long as the job.
    auto job = new SimpleNetworkJob(sharedFromThis(), this);
    job->startRequest(verb, url, req, data);
    return job;
}

void Account::setSslConfiguration(const QSslConfiguration &config)
{
    _sslConfiguration = config;
}

void Account::resetSslConfiguration()
{
    // Requests made from now on start from the default configuration again.
    _sslConfiguration.reset();
}

namespace {
    // Loaded once: listing the system's certificates reads a whole directory.
    const QList<QSslCertificate> &systemCaCertificates()
    {
        // Kept for the life of the process, so certificates added to the system later are not seen
        // until a restart.
        static const QList<QSslCertificate> certs = QSslConfiguration::systemCaCertificates();
        return certs;
    }
}

// Stores nothing: the configuration is put together anew for each call, so a certificate approved
// a moment ago already counts for the next request.
QSslConfiguration Account::getOrCreateSslConfig()
{
    // Copied, not built empty and then assigned: an empty configuration is costly to make, and
    // every request asks for this one.
    QSslConfiguration conf = _sslConfiguration ? *_sslConfiguration : QSslConfiguration();
    // True when none was set, as a default-constructed configuration is null. A configuration
    // given to setSslConfiguration() keeps its own session options.
    if (conf.isNull()) {
        conf = QSslConfiguration::defaultConfiguration();
        // Reuse TLS sessions across this account's requests.
        conf.setSslOption(QSsl::SslOptionDisableSessionTickets, false);
        // These options switch features off, so false turns session reuse on.
        conf.setSslOption(QSsl::SslOptionDisableSessionSharing, false);
        // Qt disables this one by default; false makes the session ticket available to read from
        // the configuration.
        conf.setSslOption(QSsl::SslOptionDisableSessionPersistence, false);
    }

    // Approved certificates are trusted for this account only, never for the whole process.
    // Setting CA certificates stops the on-demand loading of the system's roots, so those go in
    // explicitly, or a server that later gets a properly signed certificate would fail.
    if (!_approvedCerts.isEmpty()) {
        QList<QSslCertificate> cas = conf.caCertificates();
        // When the configuration already lists every approved certificate, its list is left as it
        // is.
        const bool allPresent = std::all_of(_approvedCerts.cbegin(), _approvedCerts.cend(),
            [&cas](const QSslCertificate &c) { return cas.contains(c); });
        if (!allPresent) {
            // An empty list means the roots load on demand; that stops once a list is set.
            if (cas.isEmpty())
                cas = systemCaCertificates();
            for (const QSslCertificate &c : qAsConst(_approvedCerts)) {
                // addApprovedCerts() does not filter, so the same certificate can be approved
                // twice; here it enters the list once.
                if (!cas.contains(c))
                    cas.append(c);
            }
            conf.setCaCertificates(cas);
        }
    }
    return conf;
}

void Account::setApprovedCerts(const QList<QSslCertificate> &certs)
{
    // Replaces the whole list, while addApprovedCerts() extends it.
    _approvedCerts = certs;
}

void Account::addApprovedCerts(const QList<QSslCertificate> &certs)
{
    _approvedCerts += certs;
}

void Account::resetRejectedCertificates()
{
    // Forgets the user's refusals, so the next error for such a certificate reaches the handler
    // again.
    _rejectedCertificates.clear();
}

void Account::setSslErrorHandler(AbstractSslErrorHandler *handler)
{
    // Resetting to the handler already owned is skipped; any other one replaces and deletes it.
    if (_sslErrorHandler.data() == handler)
        return;
    _sslErrorHandler.reset(handler);
}

void Account::slotHandleSslErrors(QNetworkReply *reply, QList<QSslError> errors)
{
    // Lives until the slot returns, by whichever path, so time spent waiting for the user does not
    // count as inactivity.
    NetworkJobTimeoutPauser pauser(reply);

    QString out;
    QDebug(&out) << "SSL-Errors happened for url " << reply->url().toDisplayString();
    for (const QSslError &error : qAsConst(errors))
        QDebug(&out) << "\tError in " << error.certificate() << ":" << error.errorString() << "(" << error.error()
                     << ")"
                     << "\n";

    // One certificate not yet refused is enough to ask again: with A refused and errors for A and
    // B, the handler is called with both.
    const bool allRejected = std::all_of(errors.cbegin(), errors.cend(),
        [this](const QSslError &error) { return _rejectedCertificates.contains(error.certificate()); });
    if (allRejected) {
        qCInfo(lcAccount).noquote() << out << "Certs not trusted by user decision, returning.";
        // Returning without ignoreSslErrors() makes Qt fail the connection.
        return;
    }

    if (!_sslErrorHandler) {
        qCWarning(lcAccount).noquote() << out << "called without valid SSL error handler for account"
                                       << url().toDisplayString();
        return;
    }

    // The handler may run an event loop in which the manager is replaced or the reply destroyed.
    QSharedPointer<QNetworkAccessManager> qnamLock = _am;
    // Becomes null if the reply is destroyed meanwhile. Both branches test it before they touch
    // the reply or record the decision.
    QPointer<QNetworkReply> guard = reply;

    QList<QSslCertificate> approvedCerts;
    if (_sslErrorHandler->handleErrors(errors, reply->sslConfiguration(), &approvedCerts, sharedFromThis())) {
        if (!guard)
            return;
        // Trusted from now on for this account's connections (see getOrCreateSslConfig).
        addApprovedCerts(approvedCerts);
        emit wantsAccountSaved(this);
        qCInfo(lcAccount).noquote() << out << "Certs are known and trusted! This is not an actual error.";
        // Ignores just the errors the handler was shown. It has to happen before this slot
        // returns, because Qt reads the verdict right after the signal.
        reply->ignoreSslErrors(errors);
    } else {
        if (!guard)
            return;
        // One certificate can bring several errors, such as a wrong host name and an expired date;
        // it is remembered once.
        for (const QSslError &error : qAsConst(errors)) {
            if (!_rejectedCertificates.contains(error.certificate()))
                _rejectedCertificates.append(error.certificate());
        }
    }
}

void Account::slotCredentialsFetched()
{
    emit credentialsFetched(_credentials.data());
}

void Account::slotCredentialsAsked()
{
    emit credentialsAsked(_credentials.data());
}

QString Account::serverVersion() const
{
    return _serverVersion;
}

void Account::setServerVersion(const QString &version)
{
    if (version == _serverVersion)
        return;
    const QString oldServerVersion = _serverVersion;
    // Stored before the signal, so receivers that call serverVersion() read the new value; the old
    // one travels as an argument.
    _serverVersion = version;
    emit serverVersionChanged(this, oldServerVersion, version);
}

int Account::serverVersionInt() const
{
    const QStringList components = _serverVersion.split(QLatin1Char('.'));
    return makeServerVersion(components.value(0).toInt(), components.value(1).toInt(), components.value(2).toInt());
}

int Account::makeServerVersion(int majorVersion, int minorVersion, int patchVersion)
{
    // Each part gets 8 bits, so versions compare as plain numbers while minor and patch stay below
    // 256: 10.0.2 is 655360 + 0 + 2 = 655362.
    return (majorVersion << 16) + (minorVersion << 8) + patchVersion;
}

bool Account::serverVersionUnsupported() const
{
    return false;
}

bool Account::rootEtagChangesNotOnlySubFolderEtags()
{
    // 8.0.255 is 524543, so 8.1.0 with 524544 is the first version to give true. An unknown
    // version counts as 0 and gives false.
    return serverVersionInt() > makeServerVersion(8, 0, 255);
}

void Account::handleInvalidCredentials()
{
    // Only starts the lookup: appPasswordRetrieved() follows later from the event loop, after
    // invalidCredentials().
    retrieveAppPassword();
    emit invalidCredentials();
}

// One key for writing, reading and deleting: the login name of the credentials. Were the write
// keyed by the server-reported user id, a server whose id differs from the login name would
// leave the stored password unreadable and undeletable.
QString Account::appPasswordKey() const
{
    // The callers take an empty key to mean that there is no entry to work on.
    if (!_credentials)
        return QString();
    return AbstractCredentials::keychainKey(
        url().toString(), _credentials->user() + QLatin1String("_app-password"), id());
}

void Account::writeAppPasswordOnce(QString appPassword)
{
    if (_wroteAppPassword || id().isEmpty() || appPassword.isEmpty())
        return;
    const QString key = appPasswordKey();
    if (key.isEmpty())
        return;

    auto job = new QKeychain::WritePasswordJob(Theme::instance()->appName());
    // Without a secure keychain the job fails instead of storing the password in plain text.
    job->setInsecureFallback(false);
    job->setKey(key);
    // UTF-8, as the read decodes it; for the ASCII passwords servers issue this equals Latin-1.
    job->setBinaryData(appPassword.toUtf8());
    // With the account as context object, the lambda is not called once the account is gone, so
    // its use of this holds.
    connect(job, &QKeychain::Job::finished, this, [this](QKeychain::Job *incoming) {
        if (incoming->error() != QKeychain::NoError)
            qCWarning(lcAccount) << "Unable to store appPassword in keychain" << incoming->errorString();
        else
            qCInfo(lcAccount) << "appPassword stored in keychain";
        _wroteAppPassword = true;
    });
    job->start();
}

void Account::retrieveAppPassword()
{
    const QString key = appPasswordKey();
    if (key.isEmpty()) {
        // No entry can exist; answer all the same, after the caller's own signals, as a read would.
        QTimer::singleShot(0, this, [this] { emit appPasswordRetrieved(QString()); });
        return;
    }

    auto job = new QKeychain::ReadPasswordJob(Theme::instance()->appName());
    job->setInsecureFallback(false);
    job->setKey(key);
    connect(job, &QKeychain::Job::finished, this, [this](QKeychain::Job *incoming) {
        // The signal passes the base type; the cast holds because this connection belongs to the
        // ReadPasswordJob made above.
        auto readJob = static_cast<QKeychain::ReadPasswordJob *>(incoming);
        QString pwd;
        if (readJob->error() == QKeychain::NoError && readJob->binaryData().length() > 0)
            pwd = QString::fromUtf8(readJob->binaryData().constData());
        // Emitted on failure too, with an empty string, so whoever waits for the password gets an
        // answer.
        emit appPasswordRetrieved(pwd);
    });
    // Started last, once the receiver is connected. The job deletes itself after finishing, which
    // is QtKeychain's default.
    job->start();
}

void Account::deleteAppPassword()
{
    const QString key = appPasswordKey();
    if (key.isEmpty()) {
        qCDebug(lcAccount) << "appPassword is empty";
        return;
    }

    auto job = new QKeychain::DeletePasswordJob(Theme::instance()->appName());
    job->setInsecureFallback(true);
    job->setKey(key);
    connect(job, &QKeychain::Job::finished, this, [this](QKeychain::Job *incoming) {
        if (incoming->error() != QKeychain::NoError)
            qCWarning(lcAccount) << "Unable to delete appPassword from keychain" << incoming->errorString();
        else
            qCInfo(lcAccount) << "appPassword deleted from keychain";
        // From here on writeAppPasswordOnce() will store a password again.
        _wroteAppPassword = false;
    });
    job->start();
}

}

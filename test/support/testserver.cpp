/*
 * Runs the Python test server as a child process and drives it over HTTP. start() prepares a fresh
 * folder, password, control token and, if asked, certificates, then launch() starts the process
 * and waits for the URL it prints. The later requests are built on that URL: davRequest() acts as
 * a WebDAV client, while the control helpers go through control() to controlRequest(), which uses
 * its own blocking socket and reports failure as an undefined value. stop() keeps the folder,
 * arguments and port, which is what lets restart() bring the same server back.
 */
#include "testserver.h"

#include "basicauthcredentials.h"
#include "testutils.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QUuid>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

// launch() applies this twice, to starting the process and then to waiting for the URL, so it can
// block for about a minute.
constexpr int kStartTimeoutMs = 30000;
// Applies separately to the connection, the TLS handshake and the reply.
constexpr int kControlTimeoutMs = 30000;

QString serverScript()
{
    const QByteArray env = qgetenv("OBRISK_TEST_SERVER");
    if (!env.isEmpty())
        return QString::fromLocal8Bit(env);
    return TestUtils::sourceDir() + QStringLiteral("/test/server/obriskserver.py");
}

// With no interpreter found the bare name is still returned, so the failure surfaces in launch()
// as a start error.
QString python()
{
    const QByteArray env = qgetenv("OBRISK_PYTHON3");
    if (!env.isEmpty())
        return QString::fromLocal8Bit(env);
    const QString found = QStandardPaths::findExecutable(QStringLiteral("python3"));
    return found.isEmpty() ? QStringLiteral("python3") : found;
}

// Id128 gives 32 hex digits without braces or hyphens, so the value fits unescaped after the colon
// in "--user" and in a header line.
QString randomSecret()
{
    return QUuid::createUuid().toString(QUuid::Id128);
}

}

// The death signal setting survives exec, so it goes on to cover the Python process. It is tied to
// the thread that started the child: if that thread ends, the server is killed too. An orphaned
// child gets a new parent, hence the comparison with the pid stored at construction.
void TestServerProcess::setupChildProcess()
{
    // Runs in the child between fork and exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before the line above.
    if (::getppid() != _parentPid)
        ::_exit(1);
}

TestServer::TestServer() = default;

TestServer::~TestServer()
{
    stop();
}

bool TestServer::start()
{
    return start(Options());
}

bool TestServer::start(const Options &options)
{
    // A second start() replaces the running server, which has to be gone before its temporary
    // folder is deleted by the assignment below.
    stop();
    _error.clear();
    _dir = std::make_unique<QTemporaryDir>();
    if (!_dir->isValid()) {
        _error = QStringLiteral("cannot create a temporary folder");
        return false;
    }
    _login = options.login;
    _password = randomSecret();
    _controlToken = randomSecret().toLatin1();
    // Port 0 lets the system pick a free port; the real one is known only from the URL that
    // launch() reads.
    QStringList args { serverScript(), QStringLiteral("--root"), _dir->filePath(QStringLiteral("root")),
        QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--user"), _login + QLatin1Char(':') + _password,
        QStringLiteral("--control-token"), QString::fromLatin1(_controlToken) };
    if (!options.prefix.isEmpty())
        args << QStringLiteral("--prefix") << options.prefix;
    // Must be set before writeTlsFiles(), which takes the TLS mode and the client certificate
    // setting from here.
    _options = options;
    if (options.tls != Options::Tls::None && !writeTlsFiles(&args))
        return false;
    if (options.persist)
        args << QStringLiteral("--persist");
    args << options.extraArguments;
    _args = args;
    if (!launch(args))
        return false;
    // Kept apart from _url because stop() clears the URL, and restart() needs the port after that.
    _port = _url.port();
    return true;
}

bool TestServer::restart()
{
    if (_args.isEmpty() || _port <= 0) {
        _error = QStringLiteral("restart() before start()");
        return false;
    }
    stop();
    QStringList args = _args;
    // Replaces the value that follows "--port", for example "0" by "43127", in a copy; _args keeps
    // the 0. The password and token inside the arguments are unchanged, so existing accounts go on
    // working.
    args[args.indexOf(QStringLiteral("--port")) + 1] = QString::number(_port);
    return launch(args);
}

bool TestServer::launch(const QStringList &args)
{
    // Server-side errors (they never reach the client as a traceback) show in the test's output.
    _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    _process.start(python(), args);
    if (!_process.waitForStarted(kStartTimeoutMs)) {
        _error = QStringLiteral("cannot start the test server: ") + _process.errorString();
        return false;
    }
    QElapsedTimer timer;
    timer.start();
    // The printed URL is the sign that the server is ready. Waiting for a whole line avoids
    // parsing half a URL, and the one-second steps let the loop notice a server that exited early
    // or a passed deadline.
    while (!_process.canReadLine()) {
        if (_process.state() != QProcess::Running || timer.elapsed() > kStartTimeoutMs) {
            _error = QStringLiteral("the test server did not print its URL");
            stop();
            return false;
        }
        _process.waitForReadyRead(1000);
    }
    _url = QUrl(QString::fromUtf8(_process.readLine()).trimmed());
    if (!_url.isValid() || _url.port() <= 0) {
        _error = QStringLiteral("the test server printed no valid URL");
        stop();
        return false;
    }
    return true;
}

namespace {
bool writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}
}

bool TestServer::writeTlsFiles(QStringList *args)
{
    // Drops the certificates of an earlier start. A null _clientCert tells controlRequest() that
    // it has none to present.
    _caCert = TestCertificate();
    _clientCert = TestCertificate();
    if (_options.tls == Options::Tls::CaSigned) {
        TestCertificate::Options ca;
        ca.commonName = QStringLiteral("Obrisk test CA");
        ca.altNames.clear();
        _caCert = TestCertificate::generate(ca);
        TestCertificate::Options server;
        server.isCa = false;
        server.issuer = &_caCert;
        _serverCert = TestCertificate::generate(server);
    } else {
        _serverCert = TestCertificate::generate();
    }
    // TLS expects the server's own certificate first and its issuer after it.
    QByteArray chain = _serverCert.certificate.toPem();
    if (_options.tls == Options::Tls::CaSigned)
        chain += _caCert.certificate.toPem();
    const QString chainPath = _dir->filePath(QStringLiteral("tls-chain.pem"));
    const QString keyPath = _dir->filePath(QStringLiteral("tls-key.pem"));
    bool ok = !_serverCert.isNull() && writeFile(chainPath, chain) && writeFile(keyPath, _serverCert.key.toPem());
    *args << QStringLiteral("--https") << QStringLiteral("--tls-cert") << chainPath << QStringLiteral("--tls-key")
          << keyPath;

    // Client certificates get a CA of their own, separate from the one that signs the server. Its
    // key is gone when this block ends, so _clientCert is the only certificate it ever signs. The
    // login serves as the common name.
    if (ok && _options.requireClientCertificate) {
        TestCertificate::Options clientCa;
        clientCa.commonName = QStringLiteral("Obrisk test client CA");
        clientCa.altNames.clear();
        const TestCertificate clientCaCert = TestCertificate::generate(clientCa);
        TestCertificate::Options client;
        client.commonName = _login;
        client.altNames.clear();
        client.isCa = false;
        client.clientAuth = true;
        client.issuer = &clientCaCert;
        _clientCert = TestCertificate::generate(client);
        const QString clientCaPath = _dir->filePath(QStringLiteral("tls-client-ca.pem"));
        ok = !_clientCert.isNull() && writeFile(clientCaPath, clientCaCert.certificate.toPem());
        *args << QStringLiteral("--tls-client-ca") << clientCaPath;
    }
    if (!ok)
        _error = QStringLiteral("cannot make the test server's certificates");
    return ok;
}

// Asks politely first and kills after ten seconds, so this can block for up to about twenty. On a
// stopped server it only clears the URL.
void TestServer::stop()
{
    if (_process.state() != QProcess::NotRunning) {
        _process.terminate();
        if (!_process.waitForFinished(10000)) {
            _process.kill();
            _process.waitForFinished(10000);
        }
    }
    _url.clear();
}

bool TestServer::isRunning() const
{
    return _process.state() == QProcess::Running;
}

qint64 TestServer::processId() const
{
    return _process.processId();
}

// Exactly one slash joins the two parts: a base path "/sub" with "//a b.txt" gives "/sub/a b.txt".
// An empty path gives "/sub/".
QUrl TestServer::url(const QString &path) const
{
    QUrl u = _url;
    QString p = u.path();
    if (!p.endsWith(QLatin1Char('/')))
        p += QLatin1Char('/');
    QString rest = path;
    while (rest.startsWith(QLatin1Char('/')))
        rest.remove(0, 1);
    u.setPath(p + rest);
    return u;
}

QByteArray TestServer::basicAuthorization() const
{
    return "Basic " + (_login + QLatin1Char(':') + _password).toUtf8().toBase64();
}

// Waiting here spins the event loop, unlike the control calls, so the test's own timers and
// signals can fire meanwhile.
int TestServer::davRequest(const QByteArray &verb, const QString &path, const QByteArray &body,
    const QByteArray &destination, const QList<QPair<QByteArray, QByteArray>> &headers)
{
    if (!_nam)
        _nam = std::make_unique<QNetworkAccessManager>();
    QNetworkRequest request(davUrl(path));
    request.setRawHeader("Authorization", basicAuthorization());
    if (!destination.isEmpty())
        request.setRawHeader("Destination", destination);
    // Set last, so a caller can replace the Authorization or Destination header from above.
    for (const auto &header : headers)
        request.setRawHeader(header.first, header.second);
    QNetworkReply *reply = _nam->sendCustomRequest(request, verb, body);
    QSignalSpy done(reply, &QNetworkReply::finished);
    if (!reply->isFinished() && !done.wait(30000)) {
        delete reply;
        return -1;
    }
    // A reply that ended without an HTTP status, such as a refused connection, gives 0; -1 means
    // the wait ran out.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    delete reply;
    return status;
}

// Null before the first start(). The files stay reachable after stop(), until the next start() or
// the destructor removes the folder.
QString TestServer::filesPath(const QString &relative) const
{
    if (!_dir)
        return QString();
    QString p = _dir->filePath(QStringLiteral("root/") + _login + QStringLiteral("/files"));
    if (!relative.isEmpty())
        p += QLatin1Char('/') + relative;
    return p;
}

QJsonValue TestServer::controlRequest(const QByteArray &method, const QString &target, const QByteArray &body)
{
    // Each call resets the error, so errorString() describes the latest one.
    _error.clear();
    if (!isRunning()) {
        _error = QStringLiteral("the test server is not running");
        return QJsonValue(QJsonValue::Undefined);
    }
    QSslSocket socket;
    if (_options.tls == Options::Tls::None) {
        socket.connectToHost(_url.host(), quint16(_url.port()));
    } else {
        // The control channel trusts exactly the server's own root, nothing else.
        QSslConfiguration conf = socket.sslConfiguration();
        conf.setCaCertificates({ rootCertificate().certificate });
        if (!_clientCert.isNull()) {
            conf.setLocalCertificate(_clientCert.certificate);
            conf.setPrivateKey(_clientCert.key);
        }
        socket.setSslConfiguration(conf);
        socket.connectToHostEncrypted(_url.host(), quint16(_url.port()));
    }
    if (!socket.waitForConnected(kControlTimeoutMs)
        || (_options.tls != Options::Tls::None && !socket.waitForEncrypted(kControlTimeoutMs))) {
        _error = QStringLiteral("control connection failed: ") + socket.errorString();
        return QJsonValue(QJsonValue::Undefined);
    }
    // "Connection: close" makes the disconnect mark the end of the reply, so the loop below needs
    // no length. The body is parsed as it arrives, so the server must not send it chunked.
    QByteArray request = method + ' ' + target.toUtf8() + " HTTP/1.1\r\n" + "Host: " + _url.host().toUtf8() + "\r\n"
        + "Connection: close\r\n" + "Content-Type: application/json\r\n" + "X-Obrisk-Control: " + _controlToken + "\r\n"
        + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    socket.write(request);
    QByteArray reply;
    QElapsedTimer timer;
    timer.start();
    while (socket.state() == QAbstractSocket::ConnectedState && timer.elapsed() < kControlTimeoutMs) {
        socket.waitForReadyRead(1000);
        reply += socket.readAll();
    }
    // Picks up data that came in together with the disconnect.
    reply += socket.readAll();
    const int split = reply.indexOf("\r\n\r\n");
    // "HTTP/1.1 200 OK" splits so that index 1 holds "200".
    const QList<QByteArray> statusLine = reply.left(reply.indexOf("\r\n")).split(' ');
    if (split < 0 || statusLine.size() < 2) {
        _error = QStringLiteral("no answer from the control interface");
        return QJsonValue(QJsonValue::Undefined);
    }
    const int status = statusLine.at(1).toInt();
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(reply.mid(split + 4), &parseError);
    // An empty body is a JSON error, so even a successful action has to answer with a document.
    if (status != 200 || parseError.error != QJsonParseError::NoError) {
        _error = QStringLiteral("control %1 failed: %2 %3")
                     .arg(target, QString::number(status), QString::fromUtf8(reply.mid(split + 4)));
        return QJsonValue(QJsonValue::Undefined);
    }
    // Success gives an array or an object, never an undefined value; the bool helpers rely on
    // this.
    if (doc.isArray())
        return doc.array();
    return doc.object();
}

// The query is appended as it is, so it must already be encoded. The arguments travel in the body
// even for GET, which is how item() names its user and path.
QJsonValue TestServer::control(
    const QString &action, const QJsonObject &args, const QByteArray &method, const QString &query)
{
    QString target = QStringLiteral("/_control/") + action;
    if (!query.isEmpty())
        target += QLatin1Char('?') + query;
    return controlRequest(method, target, QJsonDocument(args).toJson(QJsonDocument::Compact));
}

bool TestServer::addFault(const QJsonObject &rule)
{
    return !control(QStringLiteral("fault"), rule).isUndefined();
}

bool TestServer::failRequests(const QString &method, const QString &pathPattern, int status, int count)
{
    return addFault({ { QStringLiteral("method"), method }, { QStringLiteral("path"), pathPattern },
        { QStringLiteral("status"), status }, { QStringLiteral("count"), count } });
}

bool TestServer::clearFaults()
{
    return !control(QStringLiteral("clear-faults")).isUndefined();
}

// A failed call also gives an empty array; only errorString() tells the two apart.
QJsonArray TestServer::requestLog(int sinceSerial)
{
    return control(QStringLiteral("log"), QJsonObject(), "GET", QStringLiteral("since=") + QString::number(sinceSerial))
        .toArray();
}

// Takes the maximum over the whole log, so the order of the entries does not matter.
int TestServer::lastSerial()
{
    int serial = 0;
    for (const QJsonValue &v : requestLog())
        serial = qMax(serial, v.toObject().value(QStringLiteral("serial")).toInt());
    return serial;
}

bool TestServer::clearLog()
{
    return !control(QStringLiteral("clear-log")).isUndefined();
}

bool TestServer::setSettings(const QJsonObject &settings)
{
    return !control(QStringLiteral("settings"), settings).isUndefined();
}

bool TestServer::setMaintenance(bool on)
{
    return setSettings({ { QStringLiteral("maintenance"), on } });
}

bool TestServer::setPermissions(const QString &path, const QString &letters)
{
    return setItem(path, { { QStringLiteral("permissions"), letters } });
}

// The inserts overwrite any "user" or "path" the caller put into properties.
bool TestServer::setItem(const QString &path, QJsonObject properties)
{
    properties.insert(QStringLiteral("user"), _login);
    properties.insert(QStringLiteral("path"), path);
    return !control(QStringLiteral("item"), properties).isUndefined();
}

QJsonObject TestServer::item(const QString &path)
{
    return control(
        QStringLiteral("item"), { { QStringLiteral("user"), _login }, { QStringLiteral("path"), path } }, "GET")
        .toObject();
}

bool TestServer::touch(const QString &path)
{
    return !control(QStringLiteral("touch"), { { QStringLiteral("user"), _login }, { QStringLiteral("path"), path } })
                .isUndefined();
}

// Call it after start(), which sets the URL and credentials. The account survives restart(), but
// another start() makes a new password.
Brelo::AccountPtr makeTestServerAccount(const TestServer &server)
{
    Brelo::AccountPtr account = Brelo::Account::create();
    account->setUrl(server.url());
    account->setCredentials(new BasicAuthCredentials(server.basicAuthorization()));
    account->setDavUser(server.login());
    return account;
}

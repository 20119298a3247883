#pragma once

#include "account.h"
#include "testcertificate.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QNetworkAccessManager>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>

/**
 * The loopback test server (test/server/obriskserver.py) run as a child process for one test.
 *
 * start() launches it on a free port with a temporary root and one user with a random password,
 * and returns once it has printed its URL. The control calls are synchronous (a blocking socket,
 * no event loop), so they never deliver the test's own signals early. The server is stopped on
 * destruction.
 */
// The server's process: it dies with the test process, so that a test that crashes or aborts does
// not leave it running and holding the test runner's output pipe.
class TestServerProcess : public QProcess {
protected:
    void setupChildProcess() override;

private:
    const qint64 _parentPid = QCoreApplication::applicationPid();
};

class TestServer {
public:
    struct Options {
        QString login = QStringLiteral("alice");
        QString prefix; // account URL path, e.g. "/sub"
        QStringList extraArguments; // passed to the server as they are
        // HTTPS with a certificate made for this start: self-signed, or signed by a test CA
        // (the server then sends its certificate followed by the CA).
        enum class Tls { None, SelfSigned, CaSigned };
        Tls tls = Tls::None;
        // The server refuses a TLS handshake without a certificate of clientCertificate()'s CA.
        bool requireClientCertificate = false;
        // File ids and ETags are kept across restart() (the server's --persist).
        bool persist = false;
    };

    TestServer();
    ~TestServer();
    TestServer(const TestServer &) = delete;
    TestServer &operator=(const TestServer &) = delete;

    bool start();
    bool start(const Options &options);
    void stop();
    // Stops the server and starts it again on the same port, root, users and control token, as a
    // server that went down and came back.
    bool restart();
    bool isRunning() const;
    qint64 processId() const;
    QString errorString() const { return _error; }

    // The account URL (with the prefix, without a trailing "/").
    QUrl url() const { return _url; }
    // The account URL joined with a decoded path below it, e.g. "remote.php/webdav/a b.txt".
    QUrl url(const QString &path) const;
    QUrl davUrl(const QString &path = QString()) const { return url(QStringLiteral("remote.php/webdav/") + path); }
    QString login() const { return _login; }
    QString password() const { return _password; }
    // The temporary folder that holds the server's files; removed by the destructor.
    QString folder() const { return _dir ? _dir->path() : QString(); }
    QByteArray basicAuthorization() const;

    // A WebDAV request of the test's own, as another client of the user would send it, with an
    // optional raw "Destination" header and further headers; waits for the answer and returns its
    // status (-1: none).
    int davRequest(const QByteArray &verb, const QString &path, const QByteArray &body = QByteArray(),
        const QByteArray &destination = QByteArray(),
        const QList<QPair<QByteArray, QByteArray>> &headers = QList<QPair<QByteArray, QByteArray>>());
    // HTTPS mode: the certificate the server presents, the root its chain ends in (the server
    // certificate itself when self-signed), and the client certificate it accepts.
    const TestCertificate &serverCertificate() const { return _serverCert; }
    const TestCertificate &rootCertificate() const
    {
        return _options.tls == Options::Tls::CaSigned ? _caCert : _serverCert;
    }
    const TestCertificate &clientCertificate() const { return _clientCert; }

    // Where the server keeps the user's files: tests may prepare or inspect them directly
    // (call touch() after changing a file behind the server's back).
    QString filesPath(const QString &relative = QString()) const;

    // Control interface. Each call answers the server's JSON reply; a failed call answers an
    // undefined value and sets errorString().
    QJsonValue control(const QString &action, const QJsonObject &args = QJsonObject(),
        const QByteArray &method = "POST", const QString &query = QString());
    bool addFault(const QJsonObject &rule);
    bool failRequests(const QString &method, const QString &pathPattern, int status, int count = 1);
    bool clearFaults();
    QJsonArray requestLog(int sinceSerial = 0);
    // The serial of the newest logged request (0: none yet): requestLog(lastSerial()) then holds
    // only what comes after this call.
    int lastSerial();
    bool clearLog();
    bool setSettings(const QJsonObject &settings);
    bool setMaintenance(bool on);
    bool setPermissions(const QString &path, const QString &letters);
    bool setItem(const QString &path, QJsonObject properties);
    QJsonObject item(const QString &path);
    bool touch(const QString &path);

private:
    QJsonValue controlRequest(const QByteArray &method, const QString &target, const QByteArray &body);

    bool writeTlsFiles(QStringList *args);
    bool launch(const QStringList &args);

    Options _options;
    TestCertificate _serverCert;
    TestCertificate _caCert;
    TestCertificate _clientCert;
    std::unique_ptr<QTemporaryDir> _dir;
    std::unique_ptr<QNetworkAccessManager> _nam;
    TestServerProcess _process;
    QStringList _args;
    int _port = 0;
    QUrl _url;
    QString _login;
    QString _password;
    QByteArray _controlToken;
    QString _error;
};

// A new account for the user of a started TestServer: its URL, its WebDAV user and
// BasicAuthCredentials with its password.
Brelo::AccountPtr makeTestServerAccount(const TestServer &server);

// The configuration's proxy settings as Qt's application proxy, and the per-URL system lookup.

#include "clientproxy.h"
#include "configfile.h"
#include "testutils.h"

#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

using namespace Brelo;

namespace {

// Receives the answer of a lookup through an old-style slot, as the callers do.
class LookupReceiver : public QObject {
    Q_OBJECT
public:
    // Grows by one for each answer, so a test can tell a single answer from a repeated one.
    QList<QNetworkProxy> answers;
    // The thread the latest answer arrived on; it stays null until the slot has run.
    QThread *answeredOn = nullptr;

public slots:
    void slotLookedUp(const QNetworkProxy &proxy)
    {
        answers.append(proxy);
        answeredOn = QThread::currentThread();
    }
};

}

// The tests share process-wide state: the application proxy, the configuration folder and the
// environment. init() resets the first two before each data row, and the tests set the environment
// variables they depend on themselves. The configuration file in _confDir is carried from row to
// row, so a test has to write the proxy type it needs before it reads anything back.
class TestClientProxy : public QObject {
    Q_OBJECT

    QTemporaryDir _confDir;
    // Must stay without a configuration file: testSystemProxy() points here for its row without
    // one and writes nothing into it.
    QTemporaryDir _emptyConfDir;

    // A proxy in place before each set-up, so that "left unchanged" is visible.
    static QNetworkProxy markerProxy()
    {
        // Host and port differ from those in all data rows, so a set-up that applied one of them
        // cannot be mistaken for this marker.
        return QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("marker.invalid"), 1111);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_confDir.isValid());
        QVERIFY(_emptyConfDir.isValid());
    }

    // Runs before every data row. The folder has to be set again because a row of
    // testSystemProxy() switches to the empty one and leaves it selected.
    void init()
    {
        QVERIFY(ConfigFile::setConfDir(_confDir.path()));
        QNetworkProxy::setApplicationProxy(markerProxy());
    }

    // The application proxy belongs to the whole process, so the marker is replaced by a plain
    // direct connection at the end.
    void cleanupTestCase() { QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy)); }

    // A row holds the stored settings, then the expected proxy. When "changed" is false the
    // expected columns are only placeholders, such as -1 for the type, which the test does not
    // read.
    void testSetupFromConfig_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<bool>("needsAuth");
        QTest::addColumn<int>("expectedType");
        QTest::addColumn<QString>("expectedHost");
        QTest::addColumn<int>("expectedPort");
        QTest::addColumn<QString>("expectedUser");
        QTest::addColumn<QString>("expectedPassword");
        QTest::addColumn<bool>("changed");

        const QString host = QStringLiteral("proxy.example");
        // Type 2 wins over everything else stored: host, port 8080 and the login are present, yet
        // the resulting proxy has an empty host, port 0 and no user.
        QTest::newRow("no proxy, host ignored") << 2 << host << 8080 << true << int(QNetworkProxy::NoProxy) << QString()
                                                << 0 << QString() << QString() << true;
        QTest::newRow("socks5 without auth") << 1 << host << 1080 << false << int(QNetworkProxy::Socks5Proxy) << host
                                             << 1080 << QString() << QString() << true;
        QTest::newRow("socks5 with auth") << 1 << host << 1080 << true << int(QNetworkProxy::Socks5Proxy) << host
                                          << 1080 << QStringLiteral("puser") << QStringLiteral("p4ss") << true;
        QTest::newRow("http without auth") << 3 << host << 3128 << false << int(QNetworkProxy::HttpProxy) << host
                                           << 3128 << QString() << QString() << true;
        QTest::newRow("http with auth") << 3 << host << 3128 << true << int(QNetworkProxy::HttpProxy) << host << 3128
                                        << QStringLiteral("puser") << QStringLiteral("p4ss") << true;
        // Without a host the type is still applied, but port 3128 and the stored login are
        // dropped, leaving an HTTP proxy with port 0 and no user.
        QTest::newRow("http without host") << 3 << QString() << 3128 << true << int(QNetworkProxy::HttpProxy)
                                           << QString() << 0 << QString() << QString() << true;
        QTest::newRow("caching type 4 ignored")
            << 4 << host << 3128 << false << -1 << QString() << 0 << QString() << QString() << false;
        QTest::newRow("caching type 5 ignored")
            << 5 << host << 3128 << false << -1 << QString() << 0 << QString() << QString() << false;
        QTest::newRow("unknown type ignored")
            << 42 << host << 3128 << false << -1 << QString() << 0 << QString() << QString() << false;
    }

    void testSetupFromConfig()
    {
        QFETCH(int, type);
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(bool, needsAuth);
        QFETCH(bool, changed);

        // setProxyType keeps details only for the manual types; write them for the others too.
        ConfigFile cfg;
        cfg.setProxyType(3, host, port, needsAuth, QStringLiteral("puser"), QStringLiteral("p4ss"));
        // Overwrites the type alone, leaving the details written above in place. Reading it back
        // shows that even 42 reaches the set-up unchanged instead of being replaced on the way.
        cfg.setValue(QStringLiteral("Proxy/type"), type);
        QCOMPARE(cfg.proxyType(), type);

        ClientProxy().setupQtProxyFromConfig();
        const QNetworkProxy proxy = QNetworkProxy::applicationProxy();

        // Comparing the whole proxy with the marker also covers its port and login, not just the
        // type.
        if (!changed) {
            QCOMPARE(proxy, markerProxy());
            return;
        }
        QFETCH(int, expectedType);
        QFETCH(QString, expectedHost);
        QFETCH(int, expectedPort);
        QFETCH(QString, expectedUser);
        QFETCH(QString, expectedPassword);
        QCOMPARE(int(proxy.type()), expectedType);
        QCOMPARE(proxy.hostName(), expectedHost);
        QCOMPARE(int(proxy.port()), expectedPort);
        QCOMPARE(proxy.user(), expectedUser);
        QCOMPARE(proxy.password(), expectedPassword);
        // The set-up has to install one fixed proxy; a system factory left switched on would be
        // consulted for each request instead.
        QVERIFY(!QNetworkProxyFactory::usesSystemConfiguration());
    }

    // The system proxy is asked of the operating system (here: the environment), also when a
    // manual proxy was in force before.
    void testSystemProxy_data()
    {
        QTest::addColumn<QByteArray>("httpProxyEnv");
        QTest::addColumn<bool>("withConfigFile");
        QTest::addColumn<int>("expectedType");
        QTest::addColumn<QString>("expectedHost");
        QTest::addColumn<int>("expectedPort");

        // The first and last rows expect the same proxy; they differ in whether
        // isUsingSystemDefault() is true afterwards.
        QTest::newRow("environment proxy") << QByteArray("http://sys.example:3128") << true
                                           << int(QNetworkProxy::HttpProxy) << QStringLiteral("sys.example") << 3128;
        QTest::newRow("no system proxy") << QByteArray() << true << int(QNetworkProxy::NoProxy) << QString() << 0;
        QTest::newRow("no configuration file")
            << QByteArray("http://sys.example:3128") << false << int(QNetworkProxy::HttpProxy)
            << QStringLiteral("sys.example") << 3128;
    }

    void testSystemProxy()
    {
        QFETCH(QByteArray, httpProxyEnv);
        QFETCH(bool, withConfigFile);
        QFETCH(int, expectedType);
        QFETCH(QString, expectedHost);
        QFETCH(int, expectedPort);

        TestUtils::ScopedEnv env("http_proxy", httpProxyEnv);
        // Qt bypasses the proxy for hosts listed in no_proxy, so a value inherited from the
        // machine could change the outcome.
        TestUtils::ScopedEnv noProxyEnv("no_proxy", QByteArray());
        if (withConfigFile) {
            // Type 0 asks for the system proxy, and storing it also creates the file that the
            // final check depends on.
            ConfigFile().setProxyType(0);
        } else {
            QVERIFY(ConfigFile::setConfDir(_emptyConfDir.path()));
            QVERIFY(!ConfigFile().exists());
        }
        // A manual proxy of an earlier set-up must not be taken for the system's.
        QNetworkProxyFactory::setUseSystemConfiguration(false);

        ClientProxy().setupQtProxyFromConfig();
        const QNetworkProxy proxy = QNetworkProxy::applicationProxy();
        // init() put the marker in force as a manual proxy; finding marker.invalid here would mean
        // it had been taken for the system's answer.
        QCOMPARE(int(proxy.type()), expectedType);
        QCOMPARE(proxy.hostName(), expectedHost);
        QCOMPARE(int(proxy.port()), expectedPort);
        QVERIFY(!QNetworkProxyFactory::usesSystemConfiguration());
        // Only an existing file asks callers for per-URL lookups.
        QCOMPARE(ClientProxy::isUsingSystemDefault(), withConfigFile);
    }

    void testIsUsingSystemDefault_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("expected");
        QTest::newRow("system") << 0 << true;
        QTest::newRow("socks5") << 1 << false;
        QTest::newRow("none") << 2 << false;
        QTest::newRow("http") << 3 << false;
    }

    void testIsUsingSystemDefault()
    {
        QFETCH(int, type);
        QFETCH(bool, expected);
        // Host and port are filled in for all four types, so only the type can decide the answer.
        ConfigFile().setProxyType(type, QStringLiteral("h"), 1);
        QCOMPARE(ClientProxy::isUsingSystemDefault(), expected);
    }

    void testLookupSystemProxyAsync_data()
    {
        QTest::addColumn<QByteArray>("httpProxyEnv");
        QTest::addColumn<int>("expectedType");
        QTest::addColumn<QString>("expectedHost");
        QTest::newRow("proxy for the url")
            << QByteArray("http://sys.example:3128") << int(QNetworkProxy::HttpProxy) << QStringLiteral("sys.example");
        QTest::newRow("nothing found is NoProxy") << QByteArray() << int(QNetworkProxy::NoProxy) << QString();
    }

    void testLookupSystemProxyAsync()
    {
        QFETCH(QByteArray, httpProxyEnv);
        QFETCH(int, expectedType);
        QFETCH(QString, expectedHost);
        TestUtils::ScopedEnv env("http_proxy", httpProxyEnv);
        TestUtils::ScopedEnv noProxyEnv("no_proxy", QByteArray());

        LookupReceiver receiver;
        // The http scheme of the URL is what makes http_proxy the variable that applies.
        ClientProxy::lookupSystemProxyAsync(
            QUrl(QStringLiteral("http://server.example/owncloud")), &receiver, SLOT(slotLookedUp(QNetworkProxy)));
        // The answer comes later, so the event loop has to run while waiting for it.
        QTRY_COMPARE_WITH_TIMEOUT(receiver.answers.size(), 1, 20000);
        // The receiver changes its fields without a lock, which is sound only if the slot runs on
        // the thread it lives in.
        QCOMPARE(receiver.answeredOn, QThread::currentThread());
        QCOMPARE(int(receiver.answers.first().type()), expectedType);
        QCOMPARE(receiver.answers.first().hostName(), expectedHost);
        // Lets tasks of the global pool end before the receiver and the environment values go out
        // of scope.
        QThreadPool::globalInstance()->waitForDone(20000);
        QCOMPARE(receiver.answers.size(), 1);
    }

    void testPrintQNetworkProxy()
    {
        QCOMPARE(printQNetworkProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("h"), 80)),
            QStringLiteral("3://h:80"));
        // An empty host and port 0 are still printed with their separators, so NoProxy, value 2,
        // keeps the same shape.
        QCOMPARE(printQNetworkProxy(QNetworkProxy(QNetworkProxy::NoProxy)), QStringLiteral("2://:0"));
    }
};

QTEST_GUILESS_MAIN(TestClientProxy)
#include "tst_clientproxy.moc"

#include "abstractcredentials.h"
#include "accessmanager.h"
#include "cookiejar.h"
#include "dummycredentials.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>

using namespace Brelo;

namespace {
QStringList s_warnings;
QtMessageHandler s_previous = nullptr;

void collect(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg && qstrcmp(context.category, "pellarin.sync.credentials") == 0)
        s_warnings.append(message);
    else if (s_previous)
        s_previous(type, context, message);
}
}

class TestCredentials : public QObject {
    Q_OBJECT
private slots:
    void keychainKey_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("accountId");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("warning");

        const QString u = QStringLiteral("https://cloud.example/sub");
        QTest::newRow("legacy form") << u << "alice"
                                     << ""
                                     << "alice:https://cloud.example/sub/"
                                     << "";
        QTest::newRow("trailing slash not doubled") << u + "/"
                                                    << "alice"
                                                    << ""
                                                    << "alice:https://cloud.example/sub/"
                                                    << "";
        QTest::newRow("with account id") << u << "alice"
                                         << "0"
                                         << "alice:https://cloud.example/sub/:0"
                                         << "";
        QTest::newRow("id 3") << u + "/"
                              << "u"
                              << "3"
                              << "u:https://cloud.example/sub/:3"
                              << "";
        QTest::newRow("client key suffix") << u << "alice_clientKeyPEM"
                                           << "0"
                                           << "alice_clientKeyPEM:https://cloud.example/sub/:0"
                                           << "";
        QTest::newRow("no case folding") << "HTTPS://Cloud.Example"
                                         << "alice"
                                         << "1"
                                         << "alice:HTTPS://Cloud.Example/:1"
                                         << "";
        QTest::newRow("user info kept") << "https://bob@cloud.example"
                                        << "alice"
                                        << "1"
                                        << "alice:https://bob@cloud.example/:1"
                                        << "";
        QTest::newRow("empty url") << ""
                                   << "alice"
                                   << "0"
                                   << ""
                                   << "Empty url in keyChain, error!";
        QTest::newRow("empty user") << u << ""
                                    << "0"
                                    << ""
                                    << "Error: User is empty!";
        QTest::newRow("both empty: url checked first") << ""
                                                       << ""
                                                       << ""
                                                       << ""
                                                       << "Empty url in keyChain, error!";
    }

    void keychainKey()
    {
        QFETCH(QString, url);
        QFETCH(QString, user);
        QFETCH(QString, accountId);
        QFETCH(QString, key);
        QFETCH(QString, warning);

        s_warnings.clear();
        s_previous = qInstallMessageHandler(collect);
        const QString got = AbstractCredentials::keychainKey(url, user, accountId);
        qInstallMessageHandler(s_previous);

        QCOMPARE(got, key);
        QCOMPARE(s_warnings, warning.isEmpty() ? QStringList() : QStringList { warning });
    }

    void dummyCredentials()
    {
        DummyCredentials creds;
        creds._user = QStringLiteral("probe");
        QCOMPARE(creds.authType(), QStringLiteral("dummy"));
        QCOMPARE(creds.user(), QStringLiteral("probe"));
        QVERIFY(creds.ready());
        QVERIFY(!creds.isFetched());

        QSignalSpy fetched(&creds, &AbstractCredentials::fetched);
        creds.fetchFromKeychain();
        QCOMPARE(fetched.count(), 1); // synchronously
        QVERIFY(creds.isFetched());

        QSignalSpy asked(&creds, &AbstractCredentials::asked);
        creds.askFromUser();
        QCOMPARE(asked.count(), 1);

        QVERIFY(creds.stillValid(nullptr));

        std::unique_ptr<QNetworkAccessManager> qnam(creds.createQNAM());
        QVERIFY(qobject_cast<AccessManager *>(qnam.get()));
        QVERIFY(!qnam->parent());
        QVERIFY(qobject_cast<CookieJar *>(qnam->cookieJar()));
    }
};

QTEST_GUILESS_MAIN(TestCredentials)
#include "tst_credentials.moc"

// Remote wipe against the loopback server, with two accounts of one user on one host: what the
// check answer does, which account a wipe order removes, and when the success notice goes out.

#include "accountmanager.h"
#include "accountstate.h"
#include "configfile.h"
#include "folderman.h"
#include "remotewipe.h"
#include "syncfolderfixture.h"
#include "testserver.h"
#include "testutils.h"

#include <QApplication>
#include <QDialog>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

using namespace Brelo;

namespace {

const QString token = QStringLiteral("app pw+/&=1");

int countRequests(TestServer &server, const QString &path)
{
    int n = 0;
    const QJsonArray log = server.requestLog();
    for (const QJsonValue &entry : log) {
        if (entry[QStringLiteral("path")].toString().endsWith(path))
            ++n;
    }
    return n;
}

QJsonObject lastRequest(TestServer &server, const QString &path)
{
    QJsonObject found;
    const QJsonArray log = server.requestLog();
    for (const QJsonValue &entry : log) {
        if (entry[QStringLiteral("path")].toString().endsWith(path))
            found = entry.toObject();
    }
    return found;
}

QString header(const QJsonObject &entry, const QString &name)
{
    const QJsonArray headers = entry[QStringLiteral("headers")].toArray();
    for (const QJsonValue &h : headers) {
        if (h[0].toString().compare(name, Qt::CaseInsensitive) == 0)
            return h[1].toString();
    }
    return QString();
}

}

class TestRemoteWipe : public QObject {
    Q_OBJECT

    QTemporaryDir _confDir;

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(_confDir.isValid());
        QVERIFY(ConfigFile::setConfDir(_confDir.path()));
    }

    void cleanup() { AccountManager::instance()->shutdown(); }

    void testCheckAnswer_data()
    {
        QTest::addColumn<QString>("answer"); // "order", "refuse" (wipe false) or a fault body
        QTest::addColumn<int>("status"); // of the fault
        QTest::addColumn<bool>("wiped");
        QTest::addColumn<QString>("warning");

        QTest::newRow("wipe true") << "order" << 0 << true << QString();
        QTest::newRow("wipe false") << "refuse" << 0 << false << QString();
        QTest::newRow("unknown token") << "" << 0 << false << "There was an error accessing the 'token' endpoint";
        QTest::newRow("wipe as text") << R"({"wipe": "true"})" << 200 << false << QString();
        QTest::newRow("empty object") << "{}" << 200 << false << QString();
        QTest::newRow("malformed") << R"({"wipe": tru)" << 200 << false
                                   << "Could not parse the JSON returned from the server";
        QTest::newRow("server error") << R"({"wipe": true, "error": "<x>"})" << 500 << false
                                      << "Error returned from the server: <em>&lt;x&gt;</em>";
        QTest::newRow("redirect") << R"({"wipe": true})" << 302 << false
                                  << "There was an error accessing the 'token' endpoint";
    }

    void testCheckAnswer()
    {
        QFETCH(QString, answer);
        QFETCH(int, status);
        QFETCH(bool, wiped);
        QFETCH(QString, warning);

        TestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        if (answer == QLatin1String("order") || answer == QLatin1String("refuse"))
            QVERIFY(!server.control("wipe", { { "token", token }, { "wipe", answer == QLatin1String("order") } })
                         .isUndefined());
        if (status)
            QVERIFY(server.addFault({ { "path", "/core/wipe/check$" }, { "status", status }, { "body", answer } }));

        // Two accounts of the same user on the same host: one display name.
        const QByteArray url = server.url().toString().toUtf8();
        QVERIFY(TestUtils::writeFile(ConfigFile().configFile(),
            "[Accounts]\nversion=2\n0\\url=" + url
                + "\n0\\authType=http\n0\\http_user=alice\n"
                  "1\\url="
                + url + "\n1\\authType=http\n1\\http_user=alice\n"));
        AccountManager *manager = AccountManager::instance();
        QVERIFY(manager->restore());
        QCOMPARE(manager->accounts().size(), 2);
        AccountStatePtr second = manager->accounts().at(1);
        AccountStatePtr first = manager->accounts().at(0);
        QCOMPARE(first->account()->displayName(), second->account()->displayName());

        // The second account's app password is the one the server knows.
        RemoteWipe *wipe = second->remoteWipe();
        QSignalSpy authorized(wipe, &RemoteWipe::authorized);
        QSignalSpy removed(manager, &AccountManager::accountRemoved);
        QSignalSpy firstStates(first.data(), &AccountState::stateChanged);
        QSignalSpy secondStates(second.data(), &AccountState::stateChanged);
        if (!warning.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QRegularExpression::escape(warning)));
        // A refused wipe check makes the account ask for its password; the user closes the dialog.
        QTimer closeDialogs;
        connect(&closeDialogs, &QTimer::timeout, [] {
            if (auto dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget()))
                dialog->reject();
        });
        closeDialogs.start(50);
        emit second->account()->appPasswordRetrieved(token);
        QTRY_COMPARE_WITH_TIMEOUT(countRequests(server, "/core/wipe/check"), 1, 20000);

        // The log entry is made before the body is read.
        QTRY_COMPARE_WITH_TIMEOUT(lastRequest(server, "/core/wipe/check")[QStringLiteral("body")].toString(),
            QStringLiteral("token=") + QString::fromLatin1(QUrl::toPercentEncoding(token)), 20000);
        const QJsonObject check = lastRequest(server, "/core/wipe/check");
        QCOMPARE(check[QStringLiteral("method")].toString(), QStringLiteral("POST"));
        QCOMPARE(header(check, "Content-Type"), QStringLiteral("application/x-www-form-urlencoded"));
        // Not the account's manager: no login goes along.
        QVERIFY(header(check, "Authorization").isEmpty());

        if (wiped) {
            QTRY_COMPARE_WITH_TIMEOUT(authorized.count(), 1, 20000);
            QCOMPARE(authorized.first().first().value<AccountState *>(), second.data());
            QCOMPARE(removed.count(), 1);
            QCOMPARE(manager->accounts(), QList<AccountStatePtr> { first });
            QVERIFY(second->account()->_isRemoteWipeRequested);
            QVERIFY(!first->account()->_isRemoteWipeRequested);
            auto settings = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));
            QCOMPARE(settings->childGroups(), QStringList { "0" });
            QCOMPARE(settings->value("version").toInt(), 2);
        } else {
            // No wipe: the account asks for new credentials, which ends the handling of the answer.
            QTRY_VERIFY_WITH_TIMEOUT(
                secondStates.contains(QVariantList { int(AccountState::AskingCredentials) }), 20000);
            QCOMPARE(firstStates.count(), 0);
            QCOMPARE(authorized.count(), 0);
            QCOMPARE(removed.count(), 0);
            QCOMPARE(manager->accounts().size(), 2);
        }

        // The folder manager's report: only the wiped account's own successful wipe is told.
        const bool invoked = QMetaObject::invokeMethod(
            wipe, "notifyServerSuccessJob", Q_ARG(AccountState *, first.data()), Q_ARG(bool, true));
        QVERIFY(invoked);
        QMetaObject::invokeMethod(
            first->remoteWipe(), "notifyServerSuccessJob", Q_ARG(AccountState *, second.data()), Q_ARG(bool, true));
        QMetaObject::invokeMethod(
            wipe, "notifyServerSuccessJob", Q_ARG(AccountState *, second.data()), Q_ARG(bool, false));
        QMetaObject::invokeMethod(
            wipe, "notifyServerSuccessJob", Q_ARG(AccountState *, second.data()), Q_ARG(bool, true));
        if (wiped) {
            QTRY_COMPARE_WITH_TIMEOUT(
                server.control("wipes")[token][QStringLiteral("confirmed")].toBool(), true, 20000);
            // Only once, also when the report comes again.
            QMetaObject::invokeMethod(
                wipe, "notifyServerSuccessJob", Q_ARG(AccountState *, second.data()), Q_ARG(bool, true));
        }
        QTest::qWait(200);
        QCOMPARE(countRequests(server, "/core/wipe/success"), wiped ? 1 : 0);
    }

    // With the folder manager in place (it exists before the accounts are restored), a wipe
    // order reaches it: the account's folder leaves the registry, and the server hears of the
    // wipe exactly when the folder manager reports the local data gone.
    void testWipeOrderReachesTheFolderManager()
    {
        TestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        QVERIFY(!server.control("wipe", { { "token", token }, { "wipe", true } }).isUndefined());
        SyncFolderFixture local;

        FolderMan man;
        const QByteArray url = server.url().toString().toUtf8();
        QVERIFY(TestUtils::writeFile(ConfigFile().configFile(),
            "[Accounts]\nversion=2\n0\\url=" + url + "\n0\\authType=http\n0\\http_user=alice\n"));
        {
            auto settings = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));
            settings->beginGroup(QStringLiteral("0/Folders"));
            FolderDefinition def;
            def.alias = QStringLiteral("docs");
            def.localPath = local.localPath();
            def.targetPath = QStringLiteral("/");
            FolderDefinition::save(*settings, def);
        }
        AccountManager *manager = AccountManager::instance();
        QVERIFY(manager->restore());
        QCOMPARE(man.setupFolders(), 1);
        AccountStatePtr state = manager->accounts().first();
        man.setSyncEnabled(false);

        QSignalSpy done(&man, &FolderMan::wipeDone);
        emit state->account()->appPasswordRetrieved(token);
        QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 20000);
        QCOMPARE(done.first().at(0).value<AccountState *>(), state.data());
        QVERIFY(man.map().isEmpty());
        QVERIFY(manager->accounts().isEmpty());

        const bool dataWiped = done.first().at(1).toBool();
        if (dataWiped)
            QTRY_COMPARE_WITH_TIMEOUT(
                server.control("wipes")[token][QStringLiteral("confirmed")].toBool(), true, 20000);
        QTest::qWait(200);
        QCOMPARE(countRequests(server, "/core/wipe/success"), dataWiped ? 1 : 0);
    }

    void testNoAppPasswordSendsNothing()
    {
        TestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        AccountPtr account = AccountManager::createAccount();
        account->setUrl(server.url());
        AccountState *state = AccountManager::instance()->addAccount(account);
        emit account->appPasswordRetrieved(QString());
        QTest::qWait(200);
        QCOMPARE(countRequests(server, "/core/wipe/"), 0);
        QCOMPARE(AccountManager::instance()->accounts().size(), 1);
        QVERIFY(state->remoteWipe());
    }
};

QTEST_MAIN(TestRemoteWipe)
#include "tst_remotewipe.moc"

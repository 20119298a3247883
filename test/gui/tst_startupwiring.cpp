// The account registry and the folder manager as the program joins them at start: accounts and
// folders come from the configuration, and a folder's first sync waits for its account to report
// itself connected.

#include "abstractcredentials.h"
#include "accountmanager.h"
#include "configfile.h"
#include "folderman.h"
#include "syncfolderfixture.h"
#include "testkeychain.h"
#include "testserver.h"
#include "testutils.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace Brelo;

class TestStartupWiring : public QObject {
    Q_OBJECT

    QTemporaryDir _configDir;
    QTemporaryDir _dataDir;

private slots:
    void initTestCase()
    {
        QVERIFY(ConfigFile::setConfDir(_configDir.path()));
        qputenv("XDG_DATA_HOME", _dataDir.path().toUtf8());
        SyncEngine::minimumFileAgeForUpload = 0;
    }

    void firstSyncAfterTheAccountConnects()
    {
        TestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        QVERIFY(TestUtils::writeFile(server.filesPath(QStringLiteral("hello.txt")), "hello"));
        QVERIFY(server.touch(QStringLiteral("hello.txt")));
        SyncFolderFixture local;

        const QString url = server.url().toString();
        {
            auto s = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));
            s->setValue(QStringLiteral("version"), 2);
            s->setValue(QStringLiteral("0/url"), url);
            s->setValue(QStringLiteral("0/authType"), QStringLiteral("http"));
            s->setValue(QStringLiteral("0/http_user"), server.login());
            s->beginGroup(QStringLiteral("0/Folders"));
            FolderDefinition def;
            def.alias = QStringLiteral("docs");
            def.localPath = local.localPath();
            def.targetPath = QStringLiteral("/");
            FolderDefinition::save(*s, def);
        }
        QVERIFY(TestKeychain::write(
            AbstractCredentials::keychainKey(url, server.login(), QStringLiteral("0")), server.password()));

        AccountManager *accounts = AccountManager::instance();
        QVERIFY(accounts->restore());
        QCOMPARE(accounts->accounts().size(), 1);
        AccountStatePtr account = accounts->accounts().first();

        FolderMan man;
        QCOMPARE(man.setupFolders(), 1);
        Folder *folder = man.folder(QStringLiteral("docs"));
        QVERIFY(folder);
        QCOMPARE(folder->accountState(), account.data());
        // Not connected yet: nothing is queued and nothing runs.
        QVERIFY(man.scheduleQueue().isEmpty());
        QVERIFY(!man.currentSyncFolder());

        connect(account.data(), &AccountState::stateChanged, &man, &FolderMan::slotAccountStateChanged);
        QList<SyncResult::Status> results;
        connect(folder, &Folder::syncFinished, this, [&](const SyncResult &result) { results << result.status(); });
        account->checkConnectivity();
        QTRY_VERIFY_WITH_TIMEOUT(account->isConnected(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!results.isEmpty(), 60000);
        QCOMPARE(results.first(), SyncResult::Success);
        QCOMPARE(local.read(QStringLiteral("hello.txt")), QByteArray("hello"));

        // The registry's shutdown takes the accounts' folders with it (removeAccountFolders).
        man.setSyncEnabled(false);
        accounts->shutdown();
        QVERIFY(man.map().isEmpty());
    }
};

QTEST_MAIN(TestStartupWiring)
#include "tst_startupwiring.moc"

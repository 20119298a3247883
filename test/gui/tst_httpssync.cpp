// Whole sync passes over HTTPS: the real engine against the test server in its HTTPS mode,
// with the server's certificate approved once through the program's TLS handler (the user's
// answer scripted through the prompter).

#include "account.h"
#include "basicauthcredentials.h"
#include "scriptedprompter.h"
#include "sslerrordialog.h"
#include "syncengine.h"
#include "syncfolderfixture.h"
#include "syncjournaldb.h"
#include "testserver.h"
#include "testutils.h"

#include <QSignalSpy>
#include <QTextBrowser>
#include <QtTest>

using namespace Brelo;

// Lets the enum travel in a QVariant, as addColumn and QFETCH require. The macro has to stand
// outside any namespace and before the first use.
Q_DECLARE_METATYPE(TestServer::Options::Tls)

namespace {
// Lies inside the synced folder, and its prefix is one that withoutJournal() filters out.
const QString journalName = QStringLiteral(".sync_httpssync.db");

// Works on its own copy of the tree, so the caller's is unchanged. The prefix match also drops
// files that SQLite puts next to the journal, such as ".sync_httpssync.db-wal".
SyncFolderFixture::Tree withoutJournal(SyncFolderFixture::Tree tree)
{
    for (auto it = tree.begin(); it != tree.end();) {
        // erase() already returns the following entry; advancing as well would skip one.
        if (it.key().startsWith(QLatin1String(".sync_")) || it.key().startsWith(QLatin1String("._sync_")))
            it = tree.erase(it);
        else
            ++it;
    }
    return tree;
}
}

// Server and folder are shared by both data rows, so each row starts the server in its own mode,
// empties the folder first and stops the server at the end.
class TestHttpsSync : public QObject {
    Q_OBJECT

    TestServer _server;
    SyncFolderFixture _folder;

    // Each call stands for a fresh program start: the new account knows just the certificates
    // passed in, and with none the TLS handler has to ask.
    AccountPtr makeAccount(const QList<QSslCertificate> &approved = {})
    {
        AccountPtr account = Account::create();
        account->setUrl(_server.url());
        account->setCredentials(new BasicAuthCredentials(_server.basicAuthorization()));
        account->setDavUser(_server.login());
        account->setSslErrorHandler(new SslDialogErrorHandler);
        // What the account registry restores from the settings.
        account->setApprovedCerts(approved);
        return account;
    }

    // One complete pass with a new engine. The journal file stays in the folder, so a later pass
    // continues from the earlier one. A timeout after 120 seconds gives false, just like a failed
    // run.
    bool sync(AccountPtr account)
    {
        SyncJournalDb journal(_folder.localPath() + journalName);
        SyncEngine engine(account, _folder.localPath(), QStringLiteral("/"), &journal);
        QSignalSpy finished(&engine, &SyncEngine::finished);
        // Queued, so the run begins inside finished.wait(), when the event loop is turning and the
        // spy is already listening.
        QMetaObject::invokeMethod(&engine, "startSync", Qt::QueuedConnection);
        const bool ok = finished.wait(120000) && finished.first().first().toBool();
        journal.close();
        return ok;
    }

    // An empty string means that both sides hold the same files, journal aside.
    QString difference() const
    {
        return SyncFolderFixture::diff(
            SyncFolderFixture::treeOf(_server.filesPath()), withoutJournal(_folder.tree()), false);
    }

private slots:
    void initTestCase()
    {
        // Needed for signals that carry this type to be recorded by a spy or delivered through a
        // queue.
        qRegisterMetaType<SyncFileItem::Status>();
        SyncEngine::minimumFileAgeForUpload = 0;
    }

    void approvedOnce_data()
    {
        QTest::addColumn<TestServer::Options::Tls>("tls");
        QTest::newRow("self-signed") << TestServer::Options::Tls::SelfSigned;
        QTest::newRow("signed by a test CA") << TestServer::Options::Tls::CaSigned;
    }

    void approvedOnce()
    {
        QFETCH(TestServer::Options::Tls, tls);
        TestServer::Options options;
        options.tls = tls;
        QVERIFY2(_server.start(options), qPrintable(_server.errorString()));
        QVERIFY(_folder.isValid());
        // Hidden entries must be listed too: the journal's name starts with a dot, and if it
        // survived, the second row would start with what the first one recorded.
        for (const QString &f : QDir(_folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
            QVERIFY(QFileInfo(_folder.absolute(f)).isDir() ? QDir(_folder.absolute(f)).removeRecursively()
                                                           : QFile::remove(_folder.absolute(f)));

        QVERIFY(TestUtils::writeFile(_server.filesPath(QStringLiteral("from server/s.txt")), "server side"));
        // The file is put straight into the server's storage, so each such write in this test is
        // followed by touch().
        QVERIFY(_server.touch(QStringLiteral("from server/s.txt")));
        QVERIFY(_folder.createFile(QStringLiteral("local.txt"), "local side", time(nullptr) - 60));
        QVERIFY(_folder.createFile(QStringLiteral("dir/deep.txt"), "deeper", time(nullptr) - 60));

        ScriptedPrompter prompter;
        QString asked;
        prompter.onExec = [&asked](QDialog *d) {
            // The text is saved before the dialog is accepted, for the check after the pass.
            asked = d->findChild<QTextBrowser *>(QStringLiteral("_tbErrors"))->toPlainText();
            return ScriptedPrompter::trustAndAccept(d);
        };

        AccountPtr account = makeAccount();
        QVERIFY(sync(account));
        // One question has to cover the whole pass, however many connections it makes.
        QCOMPARE(prompter.execCalls, 1);
        QVERIFY2(asked.startsWith(QStringLiteral("Cannot connect securely to 127.0.0.1:")), qPrintable(asked));
        QCOMPARE(difference(), QString());
        QCOMPARE(_folder.read(QStringLiteral("from server/s.txt")), QByteArray("server side"));
        QCOMPARE(TestUtils::readFile(_server.filesPath(QStringLiteral("dir/deep.txt"))), QByteArray("deeper"));
        // Carried over to the next account by hand, in place of saved settings.
        const QList<QSslCertificate> approved = account->approvedCerts();
        QVERIFY(!approved.isEmpty());

        // Restarted with the approved certificates from the settings: no question, changes flow.
        QVERIFY(TestUtils::writeFile(_server.filesPath(QStringLiteral("later.txt")), "after restart"));
        QVERIFY(_server.touch(QStringLiteral("later.txt")));
        QVERIFY(sync(makeAccount(approved)));
        // The counter runs on from the first pass, so 1 means that no further question came.
        QCOMPARE(prompter.execCalls, 1);
        QCOMPARE(_folder.read(QStringLiteral("later.txt")), QByteArray("after restart"));

        // A user who refuses: the run fails and nothing local is touched.
        prompter.onExec = nullptr;
        const SyncFolderFixture::Tree before = withoutJournal(_folder.tree());
        // Gives the refused pass something to download; otherwise an unchanged folder would prove
        // nothing.
        QVERIFY(TestUtils::writeFile(_server.filesPath(QStringLiteral("unseen.txt")), "not fetched"));
        QVERIFY(_server.touch(QStringLiteral("unseen.txt")));
        // An account without approved certificates brings the question back, which raises the
        // counter to 2. With no onExec script set, it is not approved.
        QVERIFY(!sync(makeAccount()));
        QCOMPARE(prompter.execCalls, 2);
        QCOMPARE(SyncFolderFixture::diff(before, withoutJournal(_folder.tree())), QString());
        // Lets the next row start the same server object in the other TLS mode.
        _server.stop();
    }
};

QTEST_MAIN(TestHttpsSync)
#include "tst_httpssync.moc"

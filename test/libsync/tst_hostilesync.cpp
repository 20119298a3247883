// Whole runs against the loopback server in the situations a hostile tester set up: an edit in
// the second a file was recorded, a server name with a backslash or one no local file can have,
// and a run that fails only because an item waits in the error black list. The real engine, core
// and journal sync a temporary folder.

#include "account.h"
#include "basicauthcredentials.h"
#include "configfile.h"
#include "syncengine.h"
#include "syncfolderfixture.h"
#include "syncjournaldb.h"
#include "testserver.h"
#include "testutils.h"
#include "utility.h"

#include <QJsonObject>
#include <QSignalSpy>
#include <QtTest>

#include <utime.h>

using namespace Brelo;

class TestHostileSync : public QObject {
    Q_OBJECT

    struct Run {
        bool success = false;
        QStringList errors; // engine errors and the error texts of failed items
        QStringList items; // "path instruction" of every completed item that had work
    };

    QTemporaryDir _configDir;
    std::unique_ptr<TestServer> _server;
    std::unique_ptr<SyncFolderFixture> _folder;
    std::unique_ptr<SyncJournalDb> _journal;
    AccountPtr _account;

    Run sync()
    {
        Run run;
        SyncEngine engine(_account, _folder->localPath(), QStringLiteral("/"), _journal.get());
        connect(&engine, &SyncEngine::syncError, this, [&run](const QString &message) { run.errors << message; });
        connect(&engine, &SyncEngine::itemCompleted, this, [&run](const SyncFileItemPtr &item) {
            if (item->needsPropagation())
                run.items << item->_file + QLatin1Char(' ')
                        + QString::fromLatin1(trevl_instruction_str(item->_instruction));
            if (!item->errorString().isEmpty() && item->_status != SyncFileItem::Succeeded)
                run.errors << item->_file + QStringLiteral(": ") + item->errorString();
        });
        QSignalSpy finished(&engine, &SyncEngine::finished);
        engine.startSync();
        if (!finished.wait(90000)) {
            engine.abort();
            finished.wait(10000);
            run.errors << QStringLiteral("run did not finish");
            return run;
        }
        run.success = finished.first().first().toBool();
        return run;
    }

    int dav(const QByteArray &verb, const QString &path, const QByteArray &body = QByteArray())
    {
        return _server->davRequest(verb, path, body);
    }

    QStringList conflictFiles() const
    {
        QStringList result;
        const auto tree = _folder->tree();
        for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
            if (Utility::isConflictFile(it.key()))
                result << it.key();
        }
        return result;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(ConfigFile::setConfDir(_configDir.path()));
        SyncEngine::minimumFileAgeForUpload = 0;
    }

    void init()
    {
        _server.reset(new TestServer);
        QVERIFY2(_server->start(), qPrintable(_server->errorString()));
        _folder.reset(new SyncFolderFixture);
        _journal.reset(new SyncJournalDb(_folder->localPath() + QStringLiteral(".sync_hostile.db")));
        _account = makeTestServerAccount(*_server);
    }

    void cleanup()
    {
        _journal.reset();
        _account.reset();
        _folder.reset();
        _server.reset();
    }

    // The local edit keeps size, time and inode of the recorded file, as an edit within the
    // second of the recording does (a time not older than the recording stands for it). A later
    // server edit must then meet a conflict, not overwrite the edit.
    void editInTheSecondOfRecording_data()
    {
        QTest::addColumn<bool>("uploaded"); // recorded by an upload, else by a download
        QTest::newRow("after an upload") << true;
        QTest::newRow("after a download") << false;
    }
    void editInTheSecondOfRecording()
    {
        QFETCH(bool, uploaded);
        const time_t recorded = time(nullptr) + 60;
        if (uploaded) {
            QVERIFY(_folder->createFile(QStringLiteral("a.txt"), "first", recorded));
        } else {
            QCOMPARE(dav("PUT", QStringLiteral("a.txt"), "first"), 201);
            const struct utimbuf times {
                recorded, recorded
            };
            QCOMPARE(::utime(QFile::encodeName(_server->filesPath(QStringLiteral("a.txt"))).constData(), &times), 0);
            QVERIFY(_server->touch(QStringLiteral("a.txt")));
        }
        Run first = sync();
        QVERIFY2(first.success, qPrintable(first.errors.join(QLatin1Char('\n'))));
        QCOMPARE(_folder->read(QStringLiteral("a.txt")), QByteArray("first"));
        const quint64 inode = _folder->inode(QStringLiteral("a.txt"));

        QVERIFY(_folder->createFile(QStringLiteral("a.txt"), "local", _folder->modTime(QStringLiteral("a.txt"))));
        QCOMPARE(_folder->inode(QStringLiteral("a.txt")), inode);
        QCOMPARE(dav("PUT", QStringLiteral("a.txt"), "server edit"), 204);

        sync();
        // The local edit survives beside the server's version.
        QCOMPARE(_folder->read(QStringLiteral("a.txt")), QByteArray("server edit"));
        const QStringList conflicts = conflictFiles();
        QCOMPARE(conflicts.size(), 1);
        QCOMPARE(_folder->read(conflicts.first()), QByteArray("local"));
    }

    // A backslash is an ordinary character on both sides: the whole account syncs.
    void backslashInServerName()
    {
        QCOMPARE(dav("PUT", QStringLiteral("back\\slash.txt"), "b"), 201);
        QCOMPARE(dav("PUT", QStringLiteral("plain.txt"), "p"), 201);
        const Run run = sync();
        QVERIFY2(run.success && run.errors.isEmpty(), qPrintable(run.errors.join(QLatin1Char('\n'))));
        QCOMPARE(_folder->read(QStringLiteral("back\\slash.txt")), QByteArray("b"));
        QCOMPARE(_folder->read(QStringLiteral("plain.txt")), QByteArray("p"));

        // Nothing is left to do.
        const Run again = sync();
        QVERIFY2(again.success && again.errors.isEmpty(), qPrintable(again.errors.join(QLatin1Char('\n'))));
    }

    // A name may begin with U+FEFF: it is a character of the name like any other, not a marker
    // to drop, on either side.
    void byteOrderMarkStartingAName()
    {
        const QString down = QChar(0xFEFF) + QStringLiteral("down.txt");
        const QString up = QChar(0xFEFF) + QStringLiteral("up.txt");
        QCOMPARE(dav("PUT", down, "from the server"), 201);
        QVERIFY(_folder->createFile(up, "from here", time(nullptr) - 60));
        const Run run = sync();
        QVERIFY2(run.success && run.errors.isEmpty(), qPrintable(run.errors.join(QLatin1Char('\n'))));
        QCOMPARE(_folder->read(down), QByteArray("from the server"));
        QVERIFY(!_folder->tree().contains(QStringLiteral("down.txt")));
        QCOMPARE(dav("GET", up), 200);
        QCOMPARE(dav("GET", QStringLiteral("up.txt")), 404);

        // Nothing is left to do, and nothing is taken for deleted.
        const Run again = sync();
        QVERIFY2(again.success && again.errors.isEmpty(), qPrintable(again.errors.join(QLatin1Char('\n'))));
        QVERIFY2(again.items.isEmpty(), qPrintable(again.items.join(QLatin1Char('\n'))));
        QCOMPARE(_folder->read(down), QByteArray("from the server"));
        QCOMPARE(dav("GET", up), 200);

        // Removals reach the other side under the same names.
        QVERIFY(QFile::remove(_folder->localPath() + down));
        QCOMPARE(dav("DELETE", up), 204);
        const Run removed = sync();
        QVERIFY2(removed.success && removed.errors.isEmpty(), qPrintable(removed.errors.join(QLatin1Char('\n'))));
        QCOMPARE(dav("GET", down), 404);
        QVERIFY(!_folder->tree().contains(up));
    }

    // An item waiting in the black list fails the run; the run says which item and why.
    void blacklistedItemNamed_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("server error") << 500;
        QTest::newRow("server storage full") << 507;
    }
    void blacklistedItemNamed()
    {
        QFETCH(int, status);
        QVERIFY(_folder->createFile(QStringLiteral("new.txt"), "new", time(nullptr) - 60));
        QVERIFY(_server->addFault({ { QStringLiteral("method"), QStringLiteral("PUT") },
            { QStringLiteral("path"), QStringLiteral("new.txt") }, { QStringLiteral("status"), status } }));
        sync();
        QVERIFY(_server->clearFaults());
        const Run run = sync();
        QVERIFY(!run.success);
        QVERIFY(!run.errors.isEmpty());
        for (const QString &error : run.errors)
            QVERIFY2(!error.contains(QLatin1String("Unknown error")), qPrintable(error));
        QVERIFY2(
            !run.errors.filter(QStringLiteral("new.txt")).isEmpty(), qPrintable(run.errors.join(QLatin1Char('\n'))));
    }
};

QTEST_GUILESS_MAIN(TestHostileSync)
#include "tst_hostilesync.moc"

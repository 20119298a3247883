// Whole sync runs: the real engine, sync core and journal keep a temporary folder in step with
// the loopback test server. After each scenario both trees are compared file by file.
#include "account.h"
#include "basicauthcredentials.h"
#include "syncengine.h"
#include "syncfolderfixture.h"
#include "syncjournaldb.h"
#include "testserver.h"
#include "testutils.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QtTest>

#include <functional>

using namespace Brelo;

namespace {

const QByteArray journalName = ".sync_endtoend.db";

bool isOwnFile(const QString &path)
{
    const QString name = path.section('/', -1);
    return name.startsWith(QLatin1String(".sync_")) || name.startsWith(QLatin1String("._sync_"));
}

SyncFolderFixture::Tree withoutOwnFiles(SyncFolderFixture::Tree tree)
{
    for (auto it = tree.begin(); it != tree.end();) {
        if (isOwnFile(it.key()))
            it = tree.erase(it);
        else
            ++it;
    }
    return tree;
}

QByteArray randomBytes(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char(QRandomGenerator::global()->bounded(256));
    return data;
}

}

class TestSyncEndToEnd;
using Step = std::function<void(TestSyncEndToEnd *)>;
Q_DECLARE_METATYPE(Step)

class TestSyncEndToEnd : public QObject
{
    Q_OBJECT

    QScopedPointer<TestServer> _server;
    QScopedPointer<SyncFolderFixture> _folder;
    QScopedPointer<SyncJournalDb> _journal;
    AccountPtr _account;

    // One sync pass; true when the engine reported success.
    bool sync()
    {
        SyncEngine engine(_account, _folder->localPath(), QStringLiteral("/"), _journal.data());
        SyncOptions options = engine.syncOptions();
        options._initialChunkSize = 100000;
        options._minChunkSize = 100000;
        options._maxChunkSize = 100000;
        options._targetChunkUploadDuration = 0;
        engine.setSyncOptions(options);
        QSignalSpy finished(&engine, &SyncEngine::finished);
        QMetaObject::invokeMethod(&engine, "startSync", Qt::QueuedConnection);
        if (!finished.wait(120000))
            return false;
        return finished.first().first().toBool();
    }

    // A WebDAV request of the test's own, as another client of the same user would send it.
    int dav(const QByteArray &verb, const QString &path, const QByteArray &body = QByteArray(),
        const QString &destination = QString())
    {
        return _server->davRequest(verb, path, body,
            destination.isEmpty() ? QByteArray() : QUrl::toPercentEncoding("/remote.php/webdav/" + destination, "/"));
    }

    SyncFolderFixture::Tree localTree() const { return withoutOwnFiles(_folder->tree()); }
    SyncFolderFixture::Tree serverTree() const { return SyncFolderFixture::treeOf(_server->filesPath()); }

    // Both sides hold the same files with the same contents.
    QString treeDifference() const { return SyncFolderFixture::diff(serverTree(), localTree(), false); }

    QStringList requestsSince(int serial, const QString &method)
    {
        QStringList out;
        for (const QJsonValue &v : _server->requestLog(serial)) {
            const QJsonObject e = v.toObject();
            if (e.value("method").toString() == method)
                out << e.value("path").toString();
        }
        return out;
    }

    int lastSerial()
    {
        int serial = 0;
        for (const QJsonValue &v : _server->requestLog())
            serial = qMax(serial, v.toObject().value("serial").toInt());
        return serial;
    }

private slots:
    void initTestCase()
    {
        qRegisterMetaType<SyncFileItem::Status>();
        // Files written by the test are uploaded at once.
        SyncEngine::minimumFileAgeForUpload = 0;
    }

    void init()
    {
        _server.reset(new TestServer);
        QVERIFY2(_server->start(), qPrintable(_server->errorString()));
        _folder.reset(new SyncFolderFixture);
        _journal.reset(new SyncJournalDb(_folder->localPath() + journalName));
        QVERIFY(_journal->isConnected());
        _account = Account::create();
        _account->setUrl(_server->url());
        _account->setCredentials(new BasicAuthCredentials(_server->basicAuthorization()));
        _account->setDavUser(_server->login());

        // The starting point of every scenario, on both sides.
        QVERIFY(_folder->createFile("a.txt", "alpha", time(nullptr) - 60));
        QVERIFY(_folder->createFile("dir/b.txt", "bravo", time(nullptr) - 60));
        QVERIFY(_folder->createFile("dir/sub/c.txt", "charlie", time(nullptr) - 60));
        QVERIFY(_folder->mkdir("empty"));
        QVERIFY(sync());
        QCOMPARE(treeDifference(), QString());
    }

    void cleanup()
    {
        _journal.reset();
        _account.reset();
        _folder.reset();
        _server.reset();
    }

    void scenarios_data()
    {
        QTest::addColumn<Step>("change");
        auto row = [](const char *name, Step step) { QTest::newRow(name) << step; };

        row("local new file and folder", [](TestSyncEndToEnd *t) {
            QVERIFY(t->_folder->createFile("new.txt", "new", time(nullptr) - 60));
            QVERIFY(t->_folder->createFile("newdir/deep/n.txt", "nested", time(nullptr) - 60));
        });
        row("local changed file", [](TestSyncEndToEnd *t) {
            QVERIFY(t->_folder->createFile("dir/b.txt", "bravo, longer now", time(nullptr) - 5));
        });
        row("local deleted file and folder", [](TestSyncEndToEnd *t) {
            QVERIFY(t->_folder->remove("a.txt"));
            QVERIFY(t->_folder->remove("dir"));
        });
        row("local renamed file and folder", [](TestSyncEndToEnd *t) {
            QVERIFY(QFile::rename(t->_folder->absolute("a.txt"), t->_folder->absolute("renamed a.txt")));
            QVERIFY(QFile::rename(t->_folder->absolute("dir"), t->_folder->absolute("moved dir")));
        });
        row("server new file and folder", [](TestSyncEndToEnd *t) {
            QCOMPARE(t->dav("PUT", "srv.txt", "from server"), 201);
            QCOMPARE(t->dav("MKCOL", "srvdir"), 201);
            QCOMPARE(t->dav("PUT", "srvdir/x.txt", "x"), 201);
        });
        row("server changed file", [](TestSyncEndToEnd *t) { QCOMPARE(t->dav("PUT", "dir/b.txt", "changed on server"), 204); });
        row("server deleted file and folder", [](TestSyncEndToEnd *t) {
            QCOMPARE(t->dav("DELETE", "a.txt"), 204);
            QCOMPARE(t->dav("DELETE", "dir"), 204);
        });
        row("server renamed file and folder", [](TestSyncEndToEnd *t) {
            QCOMPARE(t->dav("MOVE", "a.txt", QByteArray(), "a renamed.txt"), 201);
            QCOMPARE(t->dav("MOVE", "dir", QByteArray(), "dir renamed"), 201);
        });
    }

    void scenarios()
    {
        QFETCH(Step, change);
        change(this);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(sync());
        QCOMPARE(treeDifference(), QString());
        // A second pass finds nothing to do and changes nothing.
        const int serial = lastSerial();
        QVERIFY(sync());
        QCOMPARE(treeDifference(), QString());
        QCOMPARE(requestsSince(serial, "PUT"), QStringList());
        QCOMPARE(requestsSince(serial, "GET"), QStringList());
    }

    // Both sides changed the same file: the server's version takes the name, the local one is
    // kept beside it as a conflict copy.
    void conflictKeepsBoth()
    {
        QCOMPARE(dav("PUT", "a.txt", "server version"), 204);
        QVERIFY(_folder->createFile("a.txt", "local version", time(nullptr) - 5));
        sync();
        QCOMPARE(_folder->read("a.txt"), QByteArray("server version"));
        const QStringList copies = QDir(_folder->path()).entryList({ "a*conflicted copy*" }, QDir::Files);
        QCOMPARE(copies.size(), 1);
        QCOMPARE(_folder->read(copies.first()), QByteArray("local version"));
        QCOMPARE(TestUtils::readFile(_server->filesPath("a.txt")), QByteArray("server version"));
    }

    // A large file goes up in chunks; a run cut off in the middle leaves the sent chunks on the
    // server, and the next run sends only the rest.
    void chunkedUploadResumes()
    {
        _account->setCapabilities({ { "dav", QVariantMap { { "chunking", "1.0" } } } });
        if (!_account->capabilities().chunkingNg())
            QSKIP("VERDANE_CHUNKING_NG switches server-assembled chunks off here");
        const QByteArray content = randomBytes(450000);
        QVERIFY(_folder->createFile("big.bin", content, time(nullptr) - 60));
        QVERIFY(_server->addFault({ { "method", "PUT" }, { "path", "/00000002$" }, { "close", true }, { "count", 0 } }));
        QVERIFY(!sync());
        QVERIFY(!QFile::exists(_server->filesPath("big.bin")));
        QVERIFY(_server->clearFaults());

        const int serial = lastSerial();
        QVERIFY(sync());
        QStringList chunks;
        for (const QString &p : requestsSince(serial, "PUT"))
            chunks << p.section('/', -1);
        QCOMPARE(chunks, QStringList({ "00000002", "00000003", "00000004" }));
        QCOMPARE(TestUtils::readFile(_server->filesPath("big.bin")), content);
        QCOMPARE(treeDifference(), QString());
    }

    // A server fault fails the run without losing anything; the next run completes.
    void serverFaults_data()
    {
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<bool>("blacklisted"); // the item waits out its error back-off first
        QTest::newRow("503 on upload") << QJsonObject { { "method", "PUT" }, { "path", "new.txt" }, { "status", 503 } }
                                       << false;
        QTest::newRow("507 on upload") << QJsonObject { { "method", "PUT" }, { "path", "new.txt" }, { "status", 507 } }
                                       << true;
        QTest::newRow("423 on delete") << QJsonObject { { "method", "DELETE" }, { "path", "a.txt" }, { "status", 423 } }
                                       << false;
        QTest::newRow("423 on rename")
            << QJsonObject { { "method", "MOVE" }, { "path", "dir/b.txt" }, { "status", 423 } } << false;
        QTest::newRow("dropped download") << QJsonObject { { "method", "GET" }, { "path", "srv.txt" }, { "close", true },
            { "count", 0 } } << false;
        QTest::newRow("503 on folder creation")
            << QJsonObject { { "method", "MKCOL" }, { "path", "newdir" }, { "status", 503 } } << false;
    }

    void serverFaults()
    {
        QFETCH(QJsonObject, fault);
        QFETCH(bool, blacklisted);
        QVERIFY(_folder->createFile("new.txt", "new local", time(nullptr) - 60));
        QVERIFY(_folder->mkdir("newdir"));
        QVERIFY(_folder->remove("a.txt"));
        QVERIFY(QFile::rename(_folder->absolute("dir/b.txt"), _folder->absolute("dir/b2.txt")));
        QCOMPARE(dav("PUT", "srv.txt", "from server"), 201);
        const SyncFolderFixture::Tree before = localTree();

        QVERIFY(_server->addFault(fault));
        // A locked file does not fail the run (it asks for another one); the others do.
        const bool firstRun = sync();
        QCOMPARE(firstRun, fault.value("status").toInt() == 423);
        // Nothing local is lost: every local file is still there with its content.
        const SyncFolderFixture::Tree after = localTree();
        for (auto it = before.constBegin(); it != before.constEnd(); ++it) {
            if (it->isDirectory)
                continue;
            const QString moved = it.key() == "dir/b.txt" ? QString("dir/b2.txt") : it.key();
            QVERIFY2(after.contains(it.key()) || after.contains(moved), qPrintable(it.key()));
            QCOMPARE(after.value(after.contains(it.key()) ? it.key() : moved).content, it->content);
        }
        QVERIFY(_server->clearFaults());
        if (blacklisted) {
            QVERIFY(!sync());
            QVERIFY(!QFile::exists(_server->filesPath("new.txt")));
            _journal->wipeErrorBlacklist(); // as the user's "retry now"
        }
        QVERIFY(sync());
        QCOMPARE(treeDifference(), QString());
        QVERIFY(!QFile::exists(_server->filesPath("a.txt")));
        QCOMPARE(TestUtils::readFile(_server->filesPath("dir/b2.txt")), QByteArray("bravo"));
        QCOMPARE(_folder->read("srv.txt"), QByteArray("from server"));
    }
};

QTEST_GUILESS_MAIN(TestSyncEndToEnd)
#include "tst_syncendtoend.moc"

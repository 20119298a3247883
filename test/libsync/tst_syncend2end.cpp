// End-to-end runs: the real engine, core, journal and jobs syncing a temporary folder with the
// loopback test server. Each scenario starts from a synced tree, changes one or both sides, syncs,
// and then compares the local folder with the server's root file by file; a second run must then
// find nothing left to do.

#include "account.h"
#include "basicauthcredentials.h"
#include "configfile.h"
#include "propagateitemjob.h"
#include "propagatorjobfactory.h"
#include "syncengine.h"
#include "syncfolderfixture.h"
#include "syncjournaldb.h"
#include "testserver.h"
#include "testutils.h"
#include "utility.h"
#include "verdanepropagator.h"

#include <QtTest>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <csignal>
#include <functional>
#include <memory>

#include <sys/resource.h>

using namespace Brelo;

namespace {

using Kind = PropagatorJobFactory::JobKind;

// True when this build has a real job for the kind (not the stand-in that fails the item).
bool jobAvailable(Kind kind)
{
    QTemporaryDir dir;
    SyncJournalDb journal(dir.path() + QStringLiteral("/.sync_probe.db"));
    VerdanePropagator propagator(Account::create(), dir.path() + QLatin1Char('/'), QStringLiteral("/"), &journal);
    SyncFileItemPtr item(new SyncFileItem);
    item->_file = QStringLiteral("probe");
    PropagatorJobFactory factory;
    std::unique_ptr<PropagateItemJob> job(factory.createJob(kind, &propagator, item, false));
    return job && !QByteArray(job->metaObject()->className()).contains("Unavailable");
}

// The first of the kinds this build lacks, or an empty text.
QString missingKinds(const QList<Kind> &kinds)
{
    QStringList missing;
    for (Kind k : kinds) {
        if (!jobAvailable(k))
            missing << PropagatorJobFactory::kindName(k);
    }
    return missing.join(QStringLiteral(", "));
}

const time_t kBaseTime = 1700000000;

// One sync folder against one test server, with a journal in the folder as the client keeps it.
class E2eSync
{
public:
    struct Run {
        bool success = false;
        QStringList errors; // engine errors and failed items
        QStringList items; // "path instruction" of every item that did something
        AnotherSyncNeeded another = NoFollowUp;
    };

    bool start(const QStringList &serverArguments = {})
    {
        TestServer::Options options;
        options.extraArguments = serverArguments;
        if (!server.start(options)) {
            qWarning() << server.errorString();
            return false;
        }
        account = Account::create();
        account->setUrl(server.url());
        account->setCredentials(new BasicAuthCredentials(server.basicAuthorization()));
        account->setDavUser(server.login());
        journal.reset(new SyncJournalDb(
            folder.path() + QLatin1Char('/') + SyncJournalDb::makeDbName(account->url(), QStringLiteral("/"), server.login())));
        return true;
    }

    Run sync(const std::function<void(SyncEngine *)> &beforeStart = {})
    {
        Run run;
        SyncEngine engine(account, folder.localPath(), QStringLiteral("/"), journal.get());
        if (chunkSize > 0) {
            SyncOptions options = engine.syncOptions();
            options._initialChunkSize = options._minChunkSize = options._maxChunkSize = quint64(chunkSize);
            options._targetChunkUploadDuration = 0;
            engine.setSyncOptions(options);
        }
        QObject::connect(&engine, &SyncEngine::syncError, [&run](const QString &message, ErrorCategory) {
            run.errors << message;
        });
        QObject::connect(&engine, &SyncEngine::itemCompleted, [&run](const SyncFileItemPtr &item) {
            if (item->_instruction == INST_NONE || item->_instruction == INST_IGNORE)
                return;
            run.items << item->_file + QLatin1Char(' ') + QString::fromLatin1(trevl_instruction_str(item->_instruction));
            if (item->_status != SyncFileItem::Succeeded && item->_status != SyncFileItem::Unset
                && item->_status != SyncFileItem::Conflicted && item->_status != SyncFileItem::Ignored)
                run.errors << item->_file + QStringLiteral(": ") + item->_errorString;
        });
        // An item the engine's checks refused before propagation fails even when the propagator
        // later holds it back.
        QObject::connect(&engine, &SyncEngine::aboutToPropagate, [&run](SyncFileItemVector &items) {
            for (const SyncFileItemPtr &item : qAsConst(items)) {
                if (item->_instruction == INST_ERROR)
                    run.errors << item->_file + QStringLiteral(" (refused): ") + item->_errorString;
            }
        });
        QSignalSpy finished(&engine, &SyncEngine::finished);
        if (beforeStart)
            beforeStart(&engine);
        engine.startSync();
        if (!finished.wait(90000)) {
            run.errors << QStringLiteral("run did not finish");
            engine.abort();
            finished.wait(10000);
            return run;
        }
        run.success = finished.first().first().toBool();
        run.another = engine.anotherSyncNeeded();
        lastRun = run;
        return run;
    }

    // Server-side changes go through WebDAV, so file ids and ETags behave as on a real server.
    int dav(const QByteArray &verb, const QString &path, const QByteArray &body = QByteArray(),
        const QString &destination = QString(), time_t mtime = kBaseTime + 500)
    {
        QNetworkRequest request(server.davUrl(path));
        request.setRawHeader("Authorization", server.basicAuthorization());
        if (!destination.isEmpty())
            request.setRawHeader("Destination", server.davUrl(destination).toEncoded());
        if (verb == "PUT")
            request.setRawHeader("X-Velk-MTime", QByteArray::number(qint64(mtime)));
        QNetworkReply *reply = _nam.sendCustomRequest(request, verb, body);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        if (!reply->isFinished())
            loop.exec();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        reply->deleteLater();
        return status;
    }
    bool put(const QString &path, const QByteArray &body) { return dav("PUT", path, body) / 100 == 2; }
    bool mkcol(const QString &path) { return dav("MKCOL", path) == 201; }
    bool remove(const QString &path) { return dav("DELETE", path) == 204; }
    bool move(const QString &from, const QString &to) { return dav("MOVE", from, QByteArray(), to) == 201; }

    // Both trees without the journal; file times are compared, folder times are not.
    static SyncFolderFixture::Tree comparable(SyncFolderFixture::Tree tree)
    {
        for (auto it = tree.begin(); it != tree.end();) {
            const QString name = it.key().section(QLatin1Char('/'), -1);
            if (!it.key().contains(QLatin1Char('/')) && name.startsWith(QLatin1String(".sync_"))) {
                it = tree.erase(it);
                continue;
            }
            if (it->isDirectory)
                it->mtime = 0;
            ++it;
        }
        return tree;
    }
    SyncFolderFixture::Tree localTree() const { return comparable(folder.tree()); }
    SyncFolderFixture::Tree serverTree() const { return comparable(SyncFolderFixture::treeOf(server.filesPath())); }
    QString treeDiff() const { return SyncFolderFixture::diff(serverTree(), localTree(), true); }

    QStringList conflictFiles() const
    {
        QStringList result;
        const auto tree = folder.tree();
        for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
            if (Utility::isConflictFile(it.key()))
                result << it.key();
        }
        return result;
    }

    int lastSerial()
    {
        int serial = 0;
        for (const QJsonValue &v : server.requestLog())
            serial = qMax(serial, v.toObject().value(QStringLiteral("serial")).toInt());
        return serial;
    }

    // Names of the chunks PUT into the uploads folder after the serial (only those the server
    // stored, when storedOnly).
    QStringList chunkPuts(int sinceSerial, bool storedOnly)
    {
        QStringList result;
        for (const QJsonValue &v : server.requestLog(sinceSerial)) {
            const QJsonObject e = v.toObject();
            const QString path = e.value(QStringLiteral("path")).toString();
            if (e.value(QStringLiteral("method")).toString() != QLatin1String("PUT") || !path.contains(QLatin1String("/uploads/")))
                continue;
            if (storedOnly && e.value(QStringLiteral("status")).toInt() / 100 != 2)
                continue;
            result << path.section(QLatin1Char('/'), -1);
        }
        return result;
    }

    qint64 chunkSize = 0; // > 0: fixed chunk size of chunked uploads
    Run lastRun;
    TestServer server;
    AccountPtr account;
    SyncFolderFixture folder;
    std::unique_ptr<SyncJournalDb> journal;

private:
    QNetworkAccessManager _nam;
};

// The tree every scenario starts from, made on the server and synced down.
bool makeBaseTree(E2eSync &s)
{
    return s.mkcol(QStringLiteral("dir")) && s.mkcol(QStringLiteral("dir/sub")) && s.mkcol(QStringLiteral("other"))
        && s.put(QStringLiteral("a.txt"), "alpha") && s.put(QStringLiteral("b.txt"), "bravo")
        && s.put(QStringLiteral("dir/c.txt"), "charlie") && s.put(QStringLiteral("dir/sub/d.txt"), "delta")
        && s.put(QStringLiteral("other/e.txt"), "echo");
}

// A started server with the base tree, synced down once.
bool startSynced(E2eSync &s)
{
    return s.start() && makeBaseTree(s) && s.sync().success;
}

// Uploads go up in server-assembled chunks of 100000 bytes; false when the environment switches
// them off.
bool useServerChunks(E2eSync &s)
{
    s.account->setCapabilities(
        { { QStringLiteral("dav"), QVariantMap { { QStringLiteral("chunking"), QStringLiteral("1.0") } } } });
    s.chunkSize = 100000;
    return s.account->capabilities().chunkingNg();
}

// Skips the test when the build lacks one of the job kinds it needs.
#define SKIP_WITHOUT_JOBS(...)                                                                     \
    do {                                                                                           \
        const QString missingJobs = missingKinds({ __VA_ARGS__ });                                 \
        if (!missingJobs.isEmpty())                                                                \
            QSKIP(qPrintable(QStringLiteral("job kind not built yet: ") + missingJobs));           \
    } while (false)

struct Scenario {
    QList<Kind> needs; // job kinds the scenario's run uses besides download and local mkdir
    std::function<bool(E2eSync &)> change;
    std::function<void(E2eSync &)> check; // further checks after the run (QVERIFY inside)
    // The change takes two runs by design: the first must ask for the second, which finishes it.
    bool followUp = false;
};

// Local changes get a time well apart from the synced one and another size, so no change hides
// behind an equal size and second.
bool writeLocal(E2eSync &s, const QString &path, const QByteArray &content)
{
    return s.folder.createFile(path, content, kBaseTime + 1000);
}

QMap<QString, Scenario> scenarios()
{
    QMap<QString, Scenario> m;
    // Server side.
    m["server new file"] = { {}, [](E2eSync &s) { return s.put(QStringLiteral("new.txt"), "new on the server"); }, {} };
    m["server new folder"] = { {}, [](E2eSync &s) {
        return s.mkcol(QStringLiteral("nd")) && s.mkcol(QStringLiteral("nd/empty")) && s.put(QStringLiteral("nd/f.txt"), "f");
    }, {} };
    m["server changed file"] = { {}, [](E2eSync &s) { return s.put(QStringLiteral("dir/c.txt"), "charlie, second version"); }, {} };
    m["server deleted file"] = { { Kind::LocalRemove }, [](E2eSync &s) { return s.remove(QStringLiteral("b.txt")); }, {} };
    m["server deleted folder"] = { { Kind::LocalRemove }, [](E2eSync &s) { return s.remove(QStringLiteral("dir")); }, {} };
    m["server renamed file"] = { { Kind::LocalRename }, [](E2eSync &s) { return s.move(QStringLiteral("a.txt"), QStringLiteral("a2.txt")); }, {} };
    m["server renamed folder"] = { { Kind::LocalRename }, [](E2eSync &s) { return s.move(QStringLiteral("dir"), QStringLiteral("dir2")); }, {} };
    m["server file moved into folder"] = { { Kind::LocalRename }, [](E2eSync &s) {
        return s.move(QStringLiteral("b.txt"), QStringLiteral("dir/sub/b.txt"));
    }, {} };
    // Local side.
    m["local new file"] = { { Kind::UploadV1 }, [](E2eSync &s) { return writeLocal(s, QStringLiteral("new.txt"), "new here"); }, {} };
    m["local new folder"] = { { Kind::RemoteMkdir, Kind::UploadV1 }, [](E2eSync &s) {
        return s.folder.mkdir(QStringLiteral("nd/empty")) && writeLocal(s, QStringLiteral("nd/f.txt"), "f");
    }, {} };
    m["local new empty folder"] = { { Kind::RemoteMkdir }, [](E2eSync &s) { return s.folder.mkdir(QStringLiteral("empty")); }, {} };
    m["local changed file"] = { { Kind::UploadV1 }, [](E2eSync &s) { return writeLocal(s, QStringLiteral("dir/c.txt"), "charlie, edited here"); }, {} };
    m["local deleted file"] = { { Kind::RemoteDelete }, [](E2eSync &s) { return s.folder.remove(QStringLiteral("b.txt")); }, {} };
    m["local deleted folder"] = { { Kind::RemoteDelete }, [](E2eSync &s) { return s.folder.remove(QStringLiteral("dir")); }, {} };
    m["local renamed file"] = { { Kind::RemoteMove }, [](E2eSync &s) {
        return QFile::rename(s.folder.absolute(QStringLiteral("a.txt")), s.folder.absolute(QStringLiteral("a2.txt")));
    }, {} };
    m["local renamed folder"] = { { Kind::RemoteMove }, [](E2eSync &s) {
        return QFile::rename(s.folder.absolute(QStringLiteral("dir")), s.folder.absolute(QStringLiteral("dir2")));
    }, {} };
    // Both sides.
    m["conflict: both changed"] = { {}, [](E2eSync &s) {
        return s.put(QStringLiteral("a.txt"), "alpha from the server") && writeLocal(s, QStringLiteral("a.txt"), "alpha edited here, longer");
    }, [](E2eSync &s) {
        QCOMPARE(s.folder.read(QStringLiteral("a.txt")), QByteArray("alpha from the server"));
        const QStringList conflicts = s.conflictFiles();
        QCOMPARE(conflicts.size(), 1);
        QCOMPARE(s.folder.read(conflicts.first()), QByteArray("alpha edited here, longer"));
        QVERIFY(s.journal->conflictRecord(conflicts.first().toUtf8()).isValid());
    } };
    m["conflict: both new"] = { {}, [](E2eSync &s) {
        return s.put(QStringLiteral("dir/n.txt"), "server's n") && writeLocal(s, QStringLiteral("dir/n.txt"), "local n, different");
    }, [](E2eSync &s) {
        QCOMPARE(s.folder.read(QStringLiteral("dir/n.txt")), QByteArray("server's n"));
        const QStringList conflicts = s.conflictFiles();
        QCOMPARE(conflicts.size(), 1);
        QCOMPARE(s.folder.read(conflicts.first()), QByteArray("local n, different"));
    } };
    m["both new, same content"] = { {}, [](E2eSync &s) {
        return s.put(QStringLiteral("same.txt"), "same") && s.folder.createFile(QStringLiteral("same.txt"), "same", kBaseTime + 500);
    }, [](E2eSync &s) { QVERIFY(s.conflictFiles().isEmpty()); } };
    m["server deleted, local changed"] = { { Kind::UploadV1 }, [](E2eSync &s) {
        return s.remove(QStringLiteral("b.txt")) && writeLocal(s, QStringLiteral("b.txt"), "bravo edited here");
    }, [](E2eSync &s) { QCOMPARE(s.folder.read(QStringLiteral("b.txt")), QByteArray("bravo edited here")); } };
    m["local deleted, server changed"] = { {}, [](E2eSync &s) {
        return s.folder.remove(QStringLiteral("b.txt")) && s.put(QStringLiteral("b.txt"), "bravo changed on the server");
    }, [](E2eSync &s) { QCOMPARE(s.folder.read(QStringLiteral("b.txt")), QByteArray("bravo changed on the server")); } };
    m["server deleted folder, local new file in it"] = { { Kind::LocalRemove, Kind::RemoteMkdir, Kind::UploadV1 }, [](E2eSync &s) {
        return s.remove(QStringLiteral("dir")) && writeLocal(s, QStringLiteral("dir/sub/kept.txt"), "must survive");
    }, [](E2eSync &s) { QCOMPARE(s.folder.read(QStringLiteral("dir/sub/kept.txt")), QByteArray("must survive")); } };
    m["local deleted folder, server new file in it"] = { { Kind::RemoteDelete }, [](E2eSync &s) {
        return s.folder.remove(QStringLiteral("other")) && s.put(QStringLiteral("other/late.txt"), "must survive");
    }, [](E2eSync &s) { QCOMPARE(s.folder.read(QStringLiteral("other/late.txt")), QByteArray("must survive")); } };
    // The rename is applied, then the deletion inside the renamed folder: the file stays gone and
    // nothing of the folder is downloaded again.
    m["server renamed folder, local deleted file in it"] = { { Kind::LocalRename, Kind::RemoteDelete }, [](E2eSync &s) {
        return s.move(QStringLiteral("dir"), QStringLiteral("dir2"))
            && s.folder.remove(QStringLiteral("dir/sub/d.txt"));
    }, [](E2eSync &s) {
        QVERIFY(!s.serverTree().contains(QStringLiteral("dir2/sub/d.txt")));
        QVERIFY(!s.localTree().contains(QStringLiteral("dir2/sub/d.txt")));
        const QString items = s.lastRun.items.join(QLatin1Char('\n'));
        QVERIFY2(s.lastRun.items.contains(QStringLiteral("dir2 INST_RENAME")), qPrintable(items));
        QVERIFY2(s.lastRun.items.filter(QStringLiteral("INST_NEW")).isEmpty(), qPrintable(items));
    } };
    // The new file lands in the renamed folder and keeps its journal record there.
    m["local renamed folder, server new file in it"] = { { Kind::RemoteMove }, [](E2eSync &s) {
        return QFile::rename(s.folder.absolute(QStringLiteral("dir")), s.folder.absolute(QStringLiteral("dir2")))
            && s.put(QStringLiteral("dir/new.txt"), "new on the server");
    }, [](E2eSync &s) {
        QCOMPARE(s.folder.read(QStringLiteral("dir2/new.txt")), QByteArray("new on the server"));
        SyncJournalFileRecord record;
        QVERIFY(s.journal->getFileRecord(QStringLiteral("dir2/new.txt"), &record));
        QVERIFY(record.isValid());
    } };
    m["renamed on both sides"] = { { Kind::LocalRename, Kind::RemoteMove }, [](E2eSync &s) {
        return s.move(QStringLiteral("other"), QStringLiteral("other-s"))
            && QFile::rename(s.folder.absolute(QStringLiteral("dir")), s.folder.absolute(QStringLiteral("dir-l")));
    }, {} };
    m["server renamed file, local changed it"] = { { Kind::LocalRename, Kind::UploadV1 }, [](E2eSync &s) {
        return s.move(QStringLiteral("a.txt"), QStringLiteral("a-moved.txt")) && writeLocal(s, QStringLiteral("a.txt"), "alpha edited here");
    }, [](E2eSync &s) {
        // The local edit survives somewhere on both sides.
        bool found = false;
        const auto tree = s.localTree();
        for (auto it = tree.cbegin(); it != tree.cend(); ++it)
            found = found || it->content == "alpha edited here";
        QVERIFY(found);
    } };
    m["server file replaced by folder"] = { { Kind::LocalRemove }, [](E2eSync &s) {
        return s.remove(QStringLiteral("b.txt")) && s.mkcol(QStringLiteral("b.txt")) && s.put(QStringLiteral("b.txt/inner.txt"), "inner");
    }, {} };
    // The folder replaces the server file in one run; the uploads into it wait for the next run,
    // which the first one must ask for rather than report the folder as done.
    m["local file replaced by folder"] = { { Kind::RemoteMkdir, Kind::UploadV1 }, [](E2eSync &s) {
        return s.folder.remove(QStringLiteral("b.txt")) && writeLocal(s, QStringLiteral("b.txt/inner.txt"), "inner here")
            && writeLocal(s, QStringLiteral("b.txt/sub/deep.txt"), "deep here");
    }, {}, true };
    return m;
}

}

class TestSyncEnd2End : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(ConfigFile::setConfDir(_configDir.path()));
        // Files written by the test are at once old enough to upload.
        SyncEngine::minimumFileAgeForUpload = 0;
    }

    void scenario_data()
    {
        QTest::addColumn<QString>("name");
        const auto all = scenarios();
        for (auto it = all.cbegin(); it != all.cend(); ++it)
            QTest::newRow(qPrintable(it.key())) << it.key();
    }

    void scenario()
    {
        QFETCH(QString, name);
        const Scenario sc = scenarios().value(name);
        const QString missing = missingKinds(QList<Kind>(sc.needs) << Kind::Download << Kind::LocalMkdir);
        if (!missing.isEmpty())
            QSKIP(qPrintable(QStringLiteral("job kind not built yet: ") + missing));

        E2eSync s;
        QVERIFY(s.start());
        QVERIFY(makeBaseTree(s));
        E2eSync::Run first = s.sync();
        QVERIFY2(first.success && first.errors.isEmpty(), qPrintable(first.errors.join(QLatin1Char('\n'))));
        QCOMPARE(s.treeDiff(), QString());

        QVERIFY(sc.change(s));
        E2eSync::Run run = s.sync();
        QVERIFY2(run.success && run.errors.isEmpty(), qPrintable(run.errors.join(QLatin1Char('\n'))));
        if (sc.followUp) {
            QVERIFY2(run.another != NoFollowUp, "the run left work for a next run without asking for one");
            run = s.sync();
            QVERIFY2(run.success && run.errors.isEmpty(), qPrintable(run.errors.join(QLatin1Char('\n'))));
        }
        if (sc.check)
            sc.check(s);
        if (QTest::currentTestFailed())
            return;
        compareTreesIgnoringLocalConflicts(s);

        // Settled: the next run transfers, removes and renames nothing. It may still record
        // what an upload's reply did not tell (the new file's permissions); the run after that
        // has nothing at all to do.
        E2eSync::Run again = s.sync();
        QVERIFY2(again.success && again.errors.isEmpty(), qPrintable(again.errors.join(QLatin1Char('\n'))));
        const QStringList notMetadata = again.items.filter(QRegularExpression(QStringLiteral("^(?!.* INST_METADATA$)")));
        QVERIFY2(notMetadata.isEmpty(), qPrintable(notMetadata.join(QLatin1Char('\n'))));
        if (!again.items.isEmpty()) {
            again = s.sync();
            QVERIFY2(again.success && again.items.isEmpty(), qPrintable(again.items.join(QLatin1Char('\n'))));
        }
        compareTreesIgnoringLocalConflicts(s);
    }

    // A fault on one request: nothing is lost, the run reports the failure, and the next run
    // (without the fault) completes with equal trees.
    void serverFault_data()
    {
        QTest::addColumn<QString>("change"); // "download", "upload", "delete", "rename" or "mkdir"
        QTest::addColumn<QString>("method");
        QTest::addColumn<int>("status"); // 0: the connection drops (in the middle of the body, or instead of the answer)
        QTest::newRow("503 on download") << "download" << "GET" << 503;
        QTest::newRow("423 on download") << "download" << "GET" << 423;
        QTest::newRow("dropped download") << "download" << "GET" << 0;
        QTest::newRow("503 on upload") << "upload" << "PUT" << 503;
        QTest::newRow("507 on upload") << "upload" << "PUT" << 507;
        QTest::newRow("423 on upload") << "upload" << "PUT" << 423;
        QTest::newRow("dropped upload") << "upload" << "PUT" << 0;
        QTest::newRow("503 on delete") << "delete" << "DELETE" << 503;
        QTest::newRow("423 on delete") << "delete" << "DELETE" << 423;
        QTest::newRow("423 on rename") << "rename" << "MOVE" << 423;
        QTest::newRow("503 on rename") << "rename" << "MOVE" << 503;
        QTest::newRow("503 on folder creation") << "mkdir" << "MKCOL" << 503;
        QTest::newRow("dropped folder creation") << "mkdir" << "MKCOL" << 0;
    }

    void serverFault()
    {
        QFETCH(QString, change);
        QFETCH(QString, method);
        QFETCH(int, status);
        QList<Kind> needs { Kind::Download, Kind::LocalMkdir };
        if (change == QLatin1String("upload"))
            needs << Kind::UploadV1;
        if (change == QLatin1String("delete"))
            needs << Kind::RemoteDelete;
        if (change == QLatin1String("rename"))
            needs << Kind::RemoteMove;
        if (change == QLatin1String("mkdir"))
            needs << Kind::RemoteMkdir;
        const QString missing = missingKinds(needs);
        if (!missing.isEmpty())
            QSKIP(qPrintable(QStringLiteral("job kind not built yet: ") + missing));

        E2eSync s;
        QVERIFY(s.start());
        QVERIFY(makeBaseTree(s));
        QVERIFY(s.sync().success);

        // Two files change, the fault hits the first request of its kind.
        if (change == QLatin1String("download")) {
            QVERIFY(s.put(QStringLiteral("dir/c.txt"), "charlie, second version"));
            QVERIFY(s.put(QStringLiteral("other/e.txt"), "echo, second version"));
        } else if (change == QLatin1String("upload")) {
            QVERIFY(writeLocal(s, QStringLiteral("dir/c.txt"), "charlie, edited here"));
            QVERIFY(writeLocal(s, QStringLiteral("new.txt"), "new here"));
        } else if (change == QLatin1String("delete")) {
            QVERIFY(s.folder.remove(QStringLiteral("b.txt")));
            QVERIFY(s.folder.remove(QStringLiteral("other/e.txt")));
        } else if (change == QLatin1String("rename")) {
            QVERIFY(QFile::rename(s.folder.absolute(QStringLiteral("b.txt")), s.folder.absolute(QStringLiteral("b2.txt"))));
            QVERIFY(QFile::rename(s.folder.absolute(QStringLiteral("other/e.txt")), s.folder.absolute(QStringLiteral("other/e2.txt"))));
        } else {
            QVERIFY(s.folder.mkdir(QStringLiteral("nd1")));
            QVERIFY(s.folder.mkdir(QStringLiteral("dir/nd2")));
        }
        const SyncFolderFixture::Tree localBefore = s.localTree();
        const SyncFolderFixture::Tree serverBefore = s.serverTree();

        QJsonObject rule { { QStringLiteral("method"), method }, { QStringLiteral("path"), change == QLatin1String("mkdir") ? QStringLiteral("remote\\.php/.*/nd\\d$") : QStringLiteral("remote\\.php/.*\\.txt$") },
            { QStringLiteral("count"), 1 } };
        if (status)
            rule.insert(QStringLiteral("status"), status);
        else if (method == QLatin1String("GET"))
            rule.insert(QStringLiteral("drop_after"), 3);
        else { // the server carries the request out but the answer never comes
            rule.insert(QStringLiteral("close"), QStringLiteral("after"));
            // The network layer may quietly send it once more on a fresh connection.
            rule.insert(QStringLiteral("count"), 2);
        }
        QVERIFY(s.server.addFault(rule));

        const E2eSync::Run failed = s.sync();
        // A lost answer may be made good by the network layer's own resend (a MKCOL repeated
        // is answered 405, which counts as created); every other fault must show.
        if (status || method == QLatin1String("GET"))
            QVERIFY2(!failed.errors.isEmpty() || !failed.success, "a fault must not pass unnoticed");
        // Nothing is lost: every file either kept its old state or reached the new one.
        const SyncFolderFixture::Tree localAfter = s.localTree();
        const SyncFolderFixture::Tree serverAfter = s.serverTree();
        for (auto it = localBefore.cbegin(); it != localBefore.cend(); ++it) {
            if (it->isDirectory)
                continue;
            QVERIFY2(localAfter.contains(it.key()) || serverBefore.value(it.key()) != it.value(),
                qPrintable(QStringLiteral("lost locally: ") + it.key()));
            if (localAfter.contains(it.key()))
                QVERIFY2(localAfter.value(it.key()).content == it->content
                        || localAfter.value(it.key()).content == serverBefore.value(it.key()).content,
                    qPrintable(QStringLiteral("corrupted locally: ") + it.key()));
        }
        for (auto it = serverBefore.cbegin(); it != serverBefore.cend(); ++it) {
            if (it->isDirectory || change == QLatin1String("delete") || change == QLatin1String("rename"))
                continue;
            QVERIFY2(serverAfter.contains(it.key()), qPrintable(QStringLiteral("lost on the server: ") + it.key()));
            QVERIFY2(serverAfter.value(it.key()).content == it->content
                    || serverAfter.value(it.key()).content == localBefore.value(it.key()).content,
                qPrintable(QStringLiteral("corrupted on the server: ") + it.key()));
        }
        // A delete that failed left the server's file in place.
        if (change == QLatin1String("delete"))
            QVERIFY(serverAfter.contains(QStringLiteral("b.txt")) || serverAfter.contains(QStringLiteral("other/e.txt")));

        QVERIFY(s.server.clearFaults());
        // A failed item may wait in the black list; the next run retries it anyway.
        const E2eSync::Run next = s.sync([&s](SyncEngine *) {
            s.journal->wipeErrorBlacklist();
        });
        QVERIFY2(next.success && next.errors.isEmpty(), qPrintable(next.errors.join(QLatin1Char('\n'))));
        QCOMPARE(s.treeDiff(), QString());
        if (change == QLatin1String("download"))
            QCOMPARE(s.folder.read(QStringLiteral("dir/c.txt")), QByteArray("charlie, second version"));
        else if (change == QLatin1String("upload"))
            QCOMPARE(s.folder.read(QStringLiteral("dir/c.txt")), QByteArray("charlie, edited here"));
        else if (change == QLatin1String("delete"))
            QVERIFY(!s.serverTree().contains(QStringLiteral("b.txt")));
        else if (change == QLatin1String("rename"))
            QCOMPARE(TestUtils::readFile(s.server.filesPath(QStringLiteral("b2.txt"))), QByteArray("bravo"));
        else
            QVERIFY(s.serverTree().value(QStringLiteral("dir/nd2")).isDirectory);
    }

    // A file larger than one chunk goes up in chunks; the connection drops in the middle, and the
    // next run sends only the chunks the server does not have yet, then assembles the file.
    void chunkedUploadResumes()
    {
        SKIP_WITHOUT_JOBS(Kind::Download, Kind::LocalMkdir, Kind::UploadNG);
        E2eSync s;
        QVERIFY(startSynced(s));
        if (!useServerChunks(s))
            QSKIP("VERDANE_CHUNKING_NG switches server-assembled chunks off in this environment");

        QByteArray content(1000000 + 12345, Qt::Uninitialized);
        for (int i = 0; i < content.size(); ++i)
            content[i] = char((uint(i) * 7919u) >> 5); // unsigned: the product passes INT_MAX
        QVERIFY(s.folder.createFile(QStringLiteral("dir/big.bin"), content, kBaseTime + 1000));

        // The fifth chunk never gets an answer, however often it is sent.
        int serial = s.lastSerial();
        QVERIFY(s.server.addFault({ { QStringLiteral("method"), QStringLiteral("PUT") },
            { QStringLiteral("path"), QStringLiteral("uploads/.*/00000004$") }, { QStringLiteral("close"), true },
            { QStringLiteral("count"), 0 } }));
        const E2eSync::Run cut = s.sync();
        QVERIFY(!cut.success || !cut.errors.isEmpty());
        QVERIFY(!QFile::exists(s.server.filesPath(QStringLiteral("dir/big.bin"))));
        const QStringList sentFirst = s.chunkPuts(serial, true);
        QVERIFY2(sentFirst.size() >= 3, qPrintable(sentFirst.join(QLatin1Char(' '))));
        QVERIFY(s.server.clearFaults());

        serial = s.lastSerial();
        const E2eSync::Run resumed = s.sync();
        QVERIFY2(resumed.success && resumed.errors.isEmpty(), qPrintable(resumed.errors.join(QLatin1Char('\n'))));
        const QStringList sentAgain = s.chunkPuts(serial, false);
        for (const QString &chunk : sentFirst)
            QVERIFY2(!sentAgain.contains(chunk), qPrintable(QStringLiteral("chunk sent twice: ") + chunk));
        QVERIFY(!sentAgain.isEmpty());
        QCOMPARE(TestUtils::readFile(s.server.filesPath(QStringLiteral("dir/big.bin"))), content);
        compareTreesIgnoringLocalConflicts(s);
        QVERIFY(s.sync().items.filter(QStringLiteral("big.bin")).filter(QRegularExpression(QStringLiteral("INST_(NEW|SYNC|CONFLICT)"))).isEmpty());
    }

    // The user keeps writing a file while it goes up: the server takes an older version. The next
    // run uploads the newest one as an ordinary change, and no conflict copy appears. A refusal
    // caused by the change (a checksum mismatch, say) is soft and not held back in the blacklist.
    void changedDuringUpload_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("refused"); // the server refuses the body instead of storing it
        QTest::newRow("changed file, stored") << "dir/c.txt" << false;
        QTest::newRow("new file, stored") << "new.txt" << false;
        QTest::newRow("changed file, refused") << "dir/c.txt" << true;
    }

    void changedDuringUpload()
    {
        QFETCH(QString, path);
        QFETCH(bool, refused);
        SKIP_WITHOUT_JOBS(Kind::Download, Kind::LocalMkdir, Kind::UploadV1);
        E2eSync s;
        QVERIFY(startSynced(s));

        QVERIFY(writeLocal(s, path, "first edit"));
        if (refused) {
            QVERIFY(s.server.addFault({ { QStringLiteral("method"), QStringLiteral("PUT") },
                { QStringLiteral("path"), QRegularExpression::escape(path) + QLatin1Char('$') },
                { QStringLiteral("status"), 400 }, { QStringLiteral("count"), 1 } }));
        }
        // Once the body is on its way, the file changes again.
        bool rewritten = false;
        const QByteArray newest("the newest edit, written while uploading");
        const E2eSync::Run during = s.sync([&](SyncEngine *engine) {
            engine->setPropagatorSetupForTesting([&](VerdanePropagator *propagator) {
                QObject::connect(propagator, &VerdanePropagator::progress, [&](const SyncFileItem &item, quint64 sent) {
                    if (item._file == path && sent > 0 && !rewritten)
                        rewritten = s.folder.createFile(path, newest, kBaseTime + 2000);
                });
            });
        });
        QVERIFY(rewritten);
        QVERIFY(during.another != NoFollowUp);
        QVERIFY2(!s.journal->errorBlacklistEntry(path).isValid(), "a change under the upload is not blacklisted");
        if (!refused) {
            QCOMPARE(TestUtils::readFile(s.server.filesPath(path)), QByteArray("first edit"));
            SyncJournalFileRecord record;
            QVERIFY(s.journal->getFileRecord(path, &record) && record.isValid());
            QCOMPARE(record._fileSize, qint64(qstrlen("first edit")));
        }

        const E2eSync::Run next = s.sync();
        QVERIFY2(next.success && next.errors.isEmpty(), qPrintable(next.errors.join(QLatin1Char('\n'))));
        QVERIFY2(s.conflictFiles().isEmpty(), qPrintable(s.conflictFiles().join(QLatin1Char(' '))));
        QCOMPARE(s.folder.read(path), newest);
        QCOMPARE(TestUtils::readFile(s.server.filesPath(path)), newest);
        compareTreesIgnoringLocalConflicts(s);
    }

    // A file the client believes new appears on the server between discovery and upload: the
    // upload may not replace it; the next run makes it a conflict and both versions survive.
    void newFileAppearsOnServerBeforeUpload()
    {
        SKIP_WITHOUT_JOBS(Kind::Download, Kind::LocalMkdir, Kind::UploadV1);
        E2eSync s;
        QVERIFY(startSynced(s));

        QVERIFY(writeLocal(s, QStringLiteral("dir/n.txt"), "local n"));
        bool put = false;
        const E2eSync::Run raced = s.sync([&](SyncEngine *engine) {
            QObject::connect(engine, &SyncEngine::aboutToPropagate, [&](SyncFileItemVector &) {
                put = s.put(QStringLiteral("dir/n.txt"), "the server's n, longer");
            });
        });
        QVERIFY(put);
        QVERIFY(!raced.errors.isEmpty());
        QCOMPARE(TestUtils::readFile(s.server.filesPath(QStringLiteral("dir/n.txt"))),
            QByteArray("the server's n, longer"));

        const E2eSync::Run next = s.sync();
        QVERIFY2(next.success && next.errors.isEmpty(), qPrintable(next.errors.join(QLatin1Char('\n'))));
        QCOMPARE(s.folder.read(QStringLiteral("dir/n.txt")), QByteArray("the server's n, longer"));
        const QStringList conflicts = s.conflictFiles();
        QCOMPARE(conflicts.size(), 1);
        QCOMPARE(s.folder.read(conflicts.first()), QByteArray("local n"));
        compareTreesIgnoringLocalConflicts(s);
    }

    // The connection drops in the middle of a download's body: a network error, not an HTTP
    // one. The next run resumes from the temporary, also after a time on the blacklist.
    void droppedDownloadResumes_data()
    {
        QTest::addColumn<bool>("blacklistedMeanwhile");
        QTest::newRow("next run") << false;
        QTest::newRow("after a blacklisted run") << true;
    }

    void droppedDownloadResumes()
    {
        QFETCH(bool, blacklistedMeanwhile);
        SKIP_WITHOUT_JOBS(Kind::Download, Kind::LocalMkdir);
        E2eSync s;
        QVERIFY(startSynced(s));

        QByteArray content(300000, Qt::Uninitialized);
        for (int i = 0; i < content.size(); ++i)
            content[i] = char((i * 31) >> 3);
        QVERIFY(s.put(QStringLiteral("dir/big.bin"), content));
        QVERIFY(s.server.addFault({ { QStringLiteral("method"), QStringLiteral("GET") },
            { QStringLiteral("path"), QStringLiteral("big\\.bin$") }, { QStringLiteral("drop_after"), 100000 },
            { QStringLiteral("count"), 1 } }));
        const E2eSync::Run cut = s.sync();
        QVERIFY(!cut.success || !cut.errors.isEmpty());
        if (!blacklistedMeanwhile) {
            QVERIFY2(!s.journal->errorBlacklistEntry(QStringLiteral("dir/big.bin")).isValid(),
                "a broken transfer is no HTTP failure to blacklist");
        }
        const SyncJournalDb::DownloadInfo info = s.journal->getDownloadInfo(QStringLiteral("dir/big.bin"));
        QVERIFY(info._valid);
        const QString tmp = s.folder.absolute(info._tmpfile);
        QVERIFY(QFileInfo(tmp).size() > 0);

        if (blacklistedMeanwhile) {
            SyncJournalErrorBlacklistRecord entry;
            entry._file = QStringLiteral("dir/big.bin");
            entry._errorString = QStringLiteral("held back by the test");
            entry._lastTryEtag = info._etag;
            entry._lastTryTime = Utility::qDateTimeToTime_t(QDateTime::currentDateTimeUtc());
            entry._ignoreDuration = 3600;
            entry._retryCount = 1;
            s.journal->setErrorBlacklistEntry(entry);
            s.sync();
            QVERIFY2(QFile::exists(tmp), "the blacklisted download lost its temporary");
            QVERIFY(s.journal->getDownloadInfo(QStringLiteral("dir/big.bin"))._valid);
            s.journal->wipeErrorBlacklist();
        }

        const int serial = s.lastSerial();
        const E2eSync::Run resumed = s.sync();
        QVERIFY2(resumed.success && resumed.errors.isEmpty(), qPrintable(resumed.errors.join(QLatin1Char('\n'))));
        QCOMPARE(s.folder.read(QStringLiteral("dir/big.bin")), content);
        QStringList ranges;
        for (const QJsonValue &v : s.server.requestLog(serial)) {
            const QJsonObject e = v.toObject();
            if (e.value(QStringLiteral("method")).toString() != QLatin1String("GET")
                || !e.value(QStringLiteral("path")).toString().endsWith(QLatin1String("big.bin")))
                continue;
            QString range = QStringLiteral("none");
            for (const QJsonValue &h : e.value(QStringLiteral("headers")).toArray()) {
                const QJsonArray pair = h.toArray();
                if (pair.at(0).toString().compare(QLatin1String("Range"), Qt::CaseInsensitive) == 0)
                    range = pair.at(1).toString();
            }
            ranges << range;
        }
        // Resumed where the temporary ends, not from the start.
        QVERIFY2(ranges.size() == 1 && ranges.first().startsWith(QLatin1String("bytes="))
                && ranges.first() != QLatin1String("bytes=0-"),
            qPrintable(ranges.join(QLatin1Char(' '))));
    }

    // The folder is made, but reading its file id fails: a soft error, and the next run records
    // the folder with its id.
    void folderIdUnreadableAfterMkcol()
    {
        SKIP_WITHOUT_JOBS(Kind::Download, Kind::LocalMkdir, Kind::RemoteMkdir);
        E2eSync s;
        QVERIFY(startSynced(s));

        QVERIFY(s.folder.mkdir(QStringLiteral("nd")));
        QVERIFY(s.server.addFault({ { QStringLiteral("method"), QStringLiteral("MKCOL") },
            { QStringLiteral("path"), QStringLiteral("/nd$") },
            { QStringLiteral("headers"), QJsonObject { { QStringLiteral("Velk-FileId"), QJsonValue::Null } } },
            { QStringLiteral("count"), 1 } }));
        QVERIFY(s.server.addFault({ { QStringLiteral("method"), QStringLiteral("PROPFIND") },
            { QStringLiteral("path"), QStringLiteral("/nd$") }, { QStringLiteral("status"), 500 },
            { QStringLiteral("count"), 1 } }));
        const E2eSync::Run first = s.sync();
        QVERIFY2(!first.errors.isEmpty(), "a folder without its file id was reported as done");
        QVERIFY(first.another != NoFollowUp);
        QVERIFY(s.serverTree().value(QStringLiteral("nd")).isDirectory);

        const E2eSync::Run next = s.sync();
        QVERIFY2(next.success && next.errors.isEmpty(), qPrintable(next.errors.join(QLatin1Char('\n'))));
        SyncJournalFileRecord record;
        QVERIFY(s.journal->getFileRecord(QStringLiteral("nd"), &record) && record.isValid());
        QVERIFY(!record._fileId.isEmpty());
    }

    // The chunk folder of an upload that will not be resumed is removed with the rules of every
    // other request: here the server moves it once (a redirect), and the removal follows.
    void staleUploadFolderRemoved()
    {
        SKIP_WITHOUT_JOBS(Kind::Download, Kind::LocalMkdir, Kind::UploadNG);
        E2eSync s;
        QVERIFY(startSynced(s));
        if (!useServerChunks(s))
            QSKIP("VERDANE_CHUNKING_NG switches server-assembled chunks off in this environment");

        QVERIFY(s.folder.createFile(QStringLiteral("dir/big.bin"), QByteArray(500000, 'b'), kBaseTime + 1000));
        int serial = s.lastSerial();
        QVERIFY(s.server.addFault({ { QStringLiteral("method"), QStringLiteral("PUT") },
            { QStringLiteral("path"), QStringLiteral("uploads/.*/00000002$") }, { QStringLiteral("close"), true },
            { QStringLiteral("count"), 0 } }));
        s.sync();
        QVERIFY(s.server.clearFaults());
        QString chunkFolder;
        for (const QJsonValue &v : s.server.requestLog(serial)) {
            const QJsonObject e = v.toObject();
            if (e.value(QStringLiteral("method")).toString() == QLatin1String("MKCOL")
                && e.value(QStringLiteral("path")).toString().contains(QLatin1String("/uploads/")))
                chunkFolder = e.value(QStringLiteral("path")).toString();
        }
        QVERIFY(!chunkFolder.isEmpty());

        // The upload is given up: the file is gone.
        QVERIFY(s.folder.remove(QStringLiteral("dir/big.bin")));
        QUrl moved = s.server.url();
        moved.setPath(chunkFolder + QLatin1Char('/'));
        QVERIFY(s.server.addFault({ { QStringLiteral("method"), QStringLiteral("DELETE") },
            { QStringLiteral("path"), QRegularExpression::escape(chunkFolder) + QLatin1Char('$') },
            { QStringLiteral("status"), 307 },
            { QStringLiteral("headers"), QJsonObject { { QStringLiteral("Location"), moved.toString() } } },
            { QStringLiteral("count"), 1 } }));
        serial = s.lastSerial();
        const E2eSync::Run next = s.sync();
        QVERIFY2(next.success && next.errors.isEmpty(), qPrintable(next.errors.join(QLatin1Char('\n'))));
        auto removed = [&] {
            for (const QJsonValue &v : s.server.requestLog(serial)) {
                const QJsonObject e = v.toObject();
                if (e.value(QStringLiteral("method")).toString() == QLatin1String("DELETE")
                    && e.value(QStringLiteral("path")).toString() == chunkFolder + QLatin1Char('/')
                    && e.value(QStringLiteral("status")).toInt() == 204)
                    return true;
            }
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(removed(), 10000);
    }

    // The journal cannot take the run's records (its file may not grow any more): no item and no
    // run may then be reported as done, and the next run, with room again, completes.
    void journalCommitFails()
    {
        SKIP_WITHOUT_JOBS(Kind::Download, Kind::LocalMkdir, Kind::LocalRemove, Kind::RemoteDelete);
        E2eSync s;
        QVERIFY(startSynced(s));

        QVERIFY(s.put(QStringLiteral("dir/c.txt"), "charlie, second version"));
        QVERIFY(s.remove(QStringLiteral("b.txt")));
        QVERIFY(s.folder.remove(QStringLiteral("other/e.txt")));

        // From propagation on, no file of this process may grow beyond the journal's write-ahead
        // log as it is: the records written then cannot be committed.
        struct rlimit saved;
        QVERIFY(getrlimit(RLIMIT_FSIZE, &saved) == 0);
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        bool limited = false;
        QStringList succeeded;
        const E2eSync::Run run = s.sync([&](SyncEngine *engine) {
            QObject::connect(engine, &SyncEngine::aboutToPropagate, [&](SyncFileItemVector &) {
                const QString wal = s.journal->databaseFilePath() + QStringLiteral("-wal");
                struct rlimit limit = saved;
                limit.rlim_cur = rlim_t(qMax<qint64>(QFileInfo(wal).size(), 1024));
                limited = setrlimit(RLIMIT_FSIZE, &limit) == 0;
            });
            QObject::connect(engine, &SyncEngine::itemCompleted, [&](const SyncFileItemPtr &item) {
                if (item->_status == SyncFileItem::Succeeded && item->_instruction != INST_NONE)
                    succeeded << item->_file;
            });
        });
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, oldHandler);
        QVERIFY(limited);
        QVERIFY2(!run.success, "the run was reported as done without its journal");
        QVERIFY2(succeeded.isEmpty(), qPrintable(succeeded.join(QLatin1Char(' '))));

        const E2eSync::Run next = s.sync();
        QVERIFY2(next.success && next.errors.isEmpty(), qPrintable(next.errors.join(QLatin1Char('\n'))));
        QCOMPARE(s.treeDiff(), QString());
        QCOMPARE(s.folder.read(QStringLiteral("dir/c.txt")), QByteArray("charlie, second version"));
        QVERIFY(!s.serverTree().contains(QStringLiteral("other/e.txt")));
        QVERIFY(!s.localTree().contains(QStringLiteral("b.txt")));
    }

private:
    static void compareTreesIgnoringLocalConflicts(E2eSync &s)
    {
        // Conflict copies stay local unless the server takes them.
        SyncFolderFixture::Tree local = s.localTree();
        const SyncFolderFixture::Tree server = s.serverTree();
        for (const QString &c : s.conflictFiles()) {
            if (!server.contains(c))
                local.remove(c);
        }
        QCOMPARE(SyncFolderFixture::diff(server, local, true), QString());
    }

    QTemporaryDir _configDir;
};

QTEST_GUILESS_MAIN(TestSyncEnd2End)
#include "tst_syncend2end.moc"

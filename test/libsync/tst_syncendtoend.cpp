// End-to-end runs: the real engine, core, journal and jobs syncing a temporary folder with the
// loopback test server. Each scenario starts from a synced tree, changes one or both sides, syncs,
// and then compares the local folder with the server's root file by file; a second run must then
// find nothing left to do.

// End-to-end runs: the real engine, core, journal and jobs syncing a temporary folder with the
// loopback test server. Each scenario starts from a base tree made on one side (the seed side)
// and synced to the other, changes one or both sides, syncs, and then compares the local folder
// with the server's root file by file; a run after that must find nothing left to do.

#include "configfile.h"
#include "endtoendsync.h"
#include "journalsnapshot.h"
#include "localhttpserver.h"
#include "testutils.h"
#include "utility.h"
#include "verdanepropagator.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QtTest>

#include <csignal>
#include <functional>

#include <sys/resource.h>

using namespace Brelo;

Q_DECLARE_METATYPE(EndToEndSync::Seed)

namespace {

using Seed = EndToEndSync::Seed;
const time_t kBaseTime = EndToEndSync::baseTime;

// A started server with the base tree made on the seed side and synced once.
bool startSynced(EndToEndSync &s, Seed seed = Seed::Server)
{
    return s.start() && s.seedBaseTree(seed) && s.sync().success;
}

QString errorsOf(const EndToEndSync::Run &run)
{
    return run.errors.join(QLatin1Char('\n'));
}

struct Scenario {
    std::function<bool(EndToEndSync &)> change;
    std::function<void(EndToEndSync &)> check; // further checks after the run (QVERIFY inside)
    // The change takes two runs by design: the first must ask for the second, which finishes it.
    bool followUp = false;
};

bool writeLocal(EndToEndSync &s, const QString &path, const QByteArray &content)
{
    return s.writeLocal(path, content);
}

QMap<QString, Scenario> scenarios()
{
    QMap<QString, Scenario> m;
    // Server side.
    m["server new file"]
        = { [](EndToEndSync &s) { return s.put(QStringLiteral("new.txt"), "new on the server"); }, {} };
    m["server new folder"] = { [](EndToEndSync &s) {
                                  return s.mkcol(QStringLiteral("nd")) && s.mkcol(QStringLiteral("nd/empty"))
                                      && s.put(QStringLiteral("nd/f.txt"), "f");
                              },
        {} };
    m["server changed file"]
        = { [](EndToEndSync &s) { return s.put(QStringLiteral("dir/c.txt"), "charlie, second version"); }, {} };
    m["server deleted file"] = { [](EndToEndSync &s) { return s.remove(QStringLiteral("b.txt")); }, {} };
    m["server deleted folder"] = { [](EndToEndSync &s) { return s.remove(QStringLiteral("dir")); }, {} };
    m["server renamed file"]
        = { [](EndToEndSync &s) { return s.move(QStringLiteral("a.txt"), QStringLiteral("a2.txt")); }, {} };
    m["server renamed folder"]
        = { [](EndToEndSync &s) { return s.move(QStringLiteral("dir"), QStringLiteral("dir2")); }, {} };
    m["server file moved into folder"]
        = { [](EndToEndSync &s) { return s.move(QStringLiteral("b.txt"), QStringLiteral("dir/sub/b.txt")); }, {} };
    // Local side.
    m["local new file"] = { [](EndToEndSync &s) { return writeLocal(s, QStringLiteral("new.txt"), "new here"); }, {} };
    m["local new folder"]
        = { [](EndToEndSync &s) {
               return s.folder.mkdir(QStringLiteral("nd/empty")) && writeLocal(s, QStringLiteral("nd/f.txt"), "f");
           },
              {} };
    m["local new nested folders"]
        = { [](EndToEndSync &s) { return writeLocal(s, QStringLiteral("newdir/deep/n.txt"), "nested"); },
              [](EndToEndSync &s) {
                  QCOMPARE(TestUtils::readFile(s.server.filesPath(QStringLiteral("newdir/deep/n.txt"))),
                      QByteArray("nested"));
              } };
    m["local new empty folder"] = { [](EndToEndSync &s) { return s.folder.mkdir(QStringLiteral("empty")); }, {} };
    m["local changed file"]
        = { [](EndToEndSync &s) { return writeLocal(s, QStringLiteral("dir/c.txt"), "charlie, edited here"); }, {} };
    m["local deleted file"] = { [](EndToEndSync &s) { return s.folder.remove(QStringLiteral("b.txt")); }, {} };
    m["local deleted folder"] = { [](EndToEndSync &s) { return s.folder.remove(QStringLiteral("dir")); }, {} };
    m["local renamed file"] = { [](EndToEndSync &s) {
                                   return QFile::rename(s.folder.absolute(QStringLiteral("a.txt")),
                                       s.folder.absolute(QStringLiteral("a2.txt")));
                               },
        {} };
    m["local renamed folder"] = { [](EndToEndSync &s) {
                                     return QFile::rename(s.folder.absolute(QStringLiteral("dir")),
                                         s.folder.absolute(QStringLiteral("dir2")));
                                 },
        {} };
    // Both sides.
    m["conflict: both changed"] = { [](EndToEndSync &s) {
                                       return s.put(QStringLiteral("a.txt"), "alpha from the server")
                                           && writeLocal(s, QStringLiteral("a.txt"), "alpha edited here, longer");
                                   },
        [](EndToEndSync &s) {
            QCOMPARE(s.folder.read(QStringLiteral("a.txt")), QByteArray("alpha from the server"));
            const QStringList conflicts = s.conflictFiles();
            QCOMPARE(conflicts.size(), 1);
            QCOMPARE(s.folder.read(conflicts.first()), QByteArray("alpha edited here, longer"));
            QVERIFY(s.journal->conflictRecord(conflicts.first().toUtf8()).isValid());
            QCOMPARE(
                TestUtils::readFile(s.server.filesPath(QStringLiteral("a.txt"))), QByteArray("alpha from the server"));
        } };
    m["conflict: both new"] = { [](EndToEndSync &s) {
                                   return s.put(QStringLiteral("dir/n.txt"), "server's n")
                                       && writeLocal(s, QStringLiteral("dir/n.txt"), "local n, different");
                               },
        [](EndToEndSync &s) {
            QCOMPARE(s.folder.read(QStringLiteral("dir/n.txt")), QByteArray("server's n"));
            const QStringList conflicts = s.conflictFiles();
            QCOMPARE(conflicts.size(), 1);
            QCOMPARE(s.folder.read(conflicts.first()), QByteArray("local n, different"));
        } };
    m["both new, same content"] = { [](EndToEndSync &s) {
                                       return s.put(QStringLiteral("same.txt"), "same")
                                           && s.folder.createFile(QStringLiteral("same.txt"), "same", kBaseTime + 500);
                                   },
        [](EndToEndSync &s) { QVERIFY(s.conflictFiles().isEmpty()); } };
    m["server deleted, local changed"] = { [](EndToEndSync &s) {
                                              return s.remove(QStringLiteral("b.txt"))
                                                  && writeLocal(s, QStringLiteral("b.txt"), "bravo edited here");
                                          },
        [](EndToEndSync &s) { QCOMPARE(s.folder.read(QStringLiteral("b.txt")), QByteArray("bravo edited here")); } };
    m["local deleted, server changed"] = { [](EndToEndSync &s) {
                                              return s.folder.remove(QStringLiteral("b.txt"))
                                                  && s.put(QStringLiteral("b.txt"), "bravo changed on the server");
                                          },
        [](EndToEndSync &s) {
            QCOMPARE(s.folder.read(QStringLiteral("b.txt")), QByteArray("bravo changed on the server"));
        } };
    m["server deleted folder, local new file in it"] = {
        [](EndToEndSync &s) {
            return s.remove(QStringLiteral("dir")) && writeLocal(s, QStringLiteral("dir/sub/kept.txt"), "must survive");
        },
        [](EndToEndSync &s) { QCOMPARE(s.folder.read(QStringLiteral("dir/sub/kept.txt")), QByteArray("must survive")); }
    };
    m["local deleted folder, server new file in it"] = {
        [](EndToEndSync &s) {
            return s.folder.remove(QStringLiteral("other")) && s.put(QStringLiteral("other/late.txt"), "must survive");
        },
        [](EndToEndSync &s) { QCOMPARE(s.folder.read(QStringLiteral("other/late.txt")), QByteArray("must survive")); }
    };
    // The rename is applied, then the deletion inside the renamed folder: the file stays gone and
    // nothing of the folder is downloaded again.
    m["server renamed folder, local deleted file in it"]
        = { [](EndToEndSync &s) {
               return s.move(QStringLiteral("dir"), QStringLiteral("dir2"))
                   && s.folder.remove(QStringLiteral("dir/sub/d.txt"));
           },
              [](EndToEndSync &s) {
                  QVERIFY(!s.serverTree().contains(QStringLiteral("dir2/sub/d.txt")));
                  QVERIFY(!s.localTree().contains(QStringLiteral("dir2/sub/d.txt")));
                  const QString items = s.lastRun.items.join(QLatin1Char('\n'));
                  QVERIFY2(s.lastRun.items.contains(QStringLiteral("dir2 INST_RENAME")), qPrintable(items));
                  QVERIFY2(s.lastRun.items.filter(QStringLiteral("INST_NEW")).isEmpty(), qPrintable(items));
              } };
    // The new file lands in the renamed folder and keeps its journal record there.
    m["local renamed folder, server new file in it"]
        = { [](EndToEndSync &s) {
               return QFile::rename(s.folder.absolute(QStringLiteral("dir")), s.folder.absolute(QStringLiteral("dir2")))
                   && s.put(QStringLiteral("dir/new.txt"), "new on the server");
           },
              [](EndToEndSync &s) {
                  QCOMPARE(s.folder.read(QStringLiteral("dir2/new.txt")), QByteArray("new on the server"));
                  SyncJournalFileRecord record;
                  QVERIFY(s.journal->getFileRecord(QStringLiteral("dir2/new.txt"), &record));
                  QVERIFY(record.isValid());
              } };
    m["renamed on both sides"] = { [](EndToEndSync &s) {
                                      return s.move(QStringLiteral("other"), QStringLiteral("other-s"))
                                          && QFile::rename(s.folder.absolute(QStringLiteral("dir")),
                                              s.folder.absolute(QStringLiteral("dir-l")));
                                  },
        {} };
    m["server renamed file, local changed it"]
        = { [](EndToEndSync &s) {
               return s.move(QStringLiteral("a.txt"), QStringLiteral("a-moved.txt"))
                   && writeLocal(s, QStringLiteral("a.txt"), "alpha edited here");
           },
              [](EndToEndSync &s) {
                  // The local edit survives somewhere on both sides.
                  bool found = false;
                  const auto tree = s.localTree();
                  for (auto it = tree.cbegin(); it != tree.cend(); ++it)
                      found = found || it->content == "alpha edited here";
                  QVERIFY(found);
              } };
    m["server file replaced by folder"] = { [](EndToEndSync &s) {
                                               return s.remove(QStringLiteral("b.txt"))
                                                   && s.mkcol(QStringLiteral("b.txt"))
                                                   && s.put(QStringLiteral("b.txt/inner.txt"), "inner");
                                           },
        {} };
    // The folder replaces the server file in one run; the uploads into it wait for the next run,
    // which the first one must ask for rather than report the folder as done.
    m["local file replaced by folder"] = { [](EndToEndSync &s) {
                                              return s.folder.remove(QStringLiteral("b.txt"))
                                                  && writeLocal(s, QStringLiteral("b.txt/inner.txt"), "inner here")
                                                  && writeLocal(s, QStringLiteral("b.txt/sub/deep.txt"), "deep here");
                                          },
        {}, true };
    return m;
}

}

class TestSyncEndToEnd : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(ConfigFile::setConfDir(_configDir.path()));
        // Files written by the test are at once old enough to upload.
        SyncEngine::minimumFileAgeForUpload = 0;
    }

    // Every scenario twice: from a base tree the first run downloads, and from one it uploads.
    void scenario_data()
    {
        QTest::addColumn<Seed>("seed");
        QTest::addColumn<QString>("name");
        const auto all = scenarios();
        for (const Seed seed : { Seed::Server, Seed::Local }) {
            const QString side
                = seed == Seed::Server ? QStringLiteral("seeded on the server: ") : QStringLiteral("seeded locally: ");
            for (auto it = all.cbegin(); it != all.cend(); ++it)
                QTest::newRow(qPrintable(side + it.key())) << seed << it.key();
        }
    }

    void scenario()
    {
        QFETCH(Seed, seed);
        QFETCH(QString, name);
        QVERIFY(scenarios().contains(name));
        const Scenario sc = scenarios().value(name);

        EndToEndSync s;
        QVERIFY(s.start());
        QVERIFY(s.seedBaseTree(seed));
        EndToEndSync::Run first = s.sync();
        QVERIFY2(first.success && first.errors.isEmpty(), qPrintable(errorsOf(first)));
        // The first run carried the whole tree, times included, to the other side.
        QCOMPARE(s.treeDiff(), QString());
        QCOMPARE(s.serverTree().value(QStringLiteral("dir/sub/d.txt")).content, QByteArray("delta"));
        QCOMPARE(s.localTree().value(QStringLiteral("dir/sub/d.txt")).content, QByteArray("delta"));

        QVERIFY(sc.change(s));
        EndToEndSync::Run run = s.sync();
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
        QCOMPARE(s.treeDiffIgnoringLocalConflicts(), QString());

        // Settled: the next run transfers, removes and renames nothing. It may still record
        // what an upload's reply did not tell (the new file's permissions); the run after that
        // has nothing at all to do.
        const int serial = s.server.lastSerial();
        EndToEndSync::Run again = s.sync();
        QVERIFY2(again.success && again.errors.isEmpty(), qPrintable(again.errors.join(QLatin1Char('\n'))));
        const QStringList notMetadata
            = again.items.filter(QRegularExpression(QStringLiteral("^(?!.* INST_METADATA$)")));
        QVERIFY2(notMetadata.isEmpty(), qPrintable(notMetadata.join(QLatin1Char('\n'))));
        if (!again.items.isEmpty()) {
            again = s.sync();
            QVERIFY2(again.success && again.items.isEmpty(), qPrintable(again.items.join(QLatin1Char('\n'))));
        }
        for (const QString method : { "PUT", "GET", "DELETE", "MOVE", "MKCOL" })
            QVERIFY2(
                s.requestsSince(serial, method).isEmpty(), qPrintable(method + QStringLiteral(" in a settled run")));
        QCOMPARE(s.treeDiffIgnoringLocalConflicts(), QString());
    }

    // A fault on one request: nothing is lost, the run reports the failure, and the next run
    // (without the fault) completes with equal trees.
    void serverFault_data()
    {
        QTest::addColumn<QString>("change"); // "download", "upload", "delete", "rename" or "mkdir"
        QTest::addColumn<QString>("method");
        QTest::addColumn<int>(
            "status"); // 0: the connection drops (in the middle of the body, or instead of the answer)
        // The item waits out its error back-off: the next run leaves it alone until the user's
        // "retry now" wipes the blacklist.
        QTest::addColumn<bool>("backsOff");
        QTest::newRow("503 on download") << "download"
                                         << "GET" << 503 << false;
        QTest::newRow("423 on download") << "download"
                                         << "GET" << 423 << false;
        QTest::newRow("dropped download") << "download"
                                          << "GET" << 0 << false;
        QTest::newRow("503 on upload") << "upload"
                                       << "PUT" << 503 << false;
        QTest::newRow("507 on upload") << "upload"
                                       << "PUT" << 507 << true;
        QTest::newRow("423 on upload") << "upload"
                                       << "PUT" << 423 << false;
        QTest::newRow("dropped upload") << "upload"
                                        << "PUT" << 0 << false;
        QTest::newRow("503 on delete") << "delete"
                                       << "DELETE" << 503 << false;
        QTest::newRow("423 on delete") << "delete"
                                       << "DELETE" << 423 << false;
        QTest::newRow("423 on rename") << "rename"
                                       << "MOVE" << 423 << false;
        QTest::newRow("503 on rename") << "rename"
                                       << "MOVE" << 503 << false;
        QTest::newRow("503 on folder creation") << "mkdir"
                                                << "MKCOL" << 503 << false;
        QTest::newRow("dropped folder creation") << "mkdir"
                                                 << "MKCOL" << 0 << false;
    }

    void serverFault()
    {
        QFETCH(QString, change);
        QFETCH(QString, method);
        QFETCH(int, status);
        QFETCH(bool, backsOff);

        EndToEndSync s;
        QVERIFY(startSynced(s));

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
            QVERIFY(
                QFile::rename(s.folder.absolute(QStringLiteral("b.txt")), s.folder.absolute(QStringLiteral("b2.txt"))));
            QVERIFY(QFile::rename(
                s.folder.absolute(QStringLiteral("other/e.txt")), s.folder.absolute(QStringLiteral("other/e2.txt"))));
        } else {
            QVERIFY(s.folder.mkdir(QStringLiteral("nd1")));
            QVERIFY(s.folder.mkdir(QStringLiteral("dir/nd2")));
        }
        const SyncFolderFixture::Tree localBefore = s.localTree();
        const SyncFolderFixture::Tree serverBefore = s.serverTree();

        QJsonObject rule { { QStringLiteral("method"), method },
            { QStringLiteral("path"),
                change == QLatin1String("mkdir") ? QStringLiteral("remote\\.php/.*/nd\\d$")
                                                 : QStringLiteral("remote\\.php/.*\\.txt$") },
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

        const int faultSerial = s.server.lastSerial();
        const EndToEndSync::Run failed = s.sync();
        // A lost answer may be made good by the network layer's own resend (a MKCOL repeated
        // is answered 405, which counts as created); every other fault must show.
        if (status || method == QLatin1String("GET"))
            QVERIFY2(!failed.errors.isEmpty() || !failed.success, "a fault must not pass unnoticed");
        // A locked file fails its item but not the run, which asks for another one.
        if (status == 423)
            QVERIFY2(failed.success, qPrintable(errorsOf(failed)));
        else if (status)
            QVERIFY(!failed.success);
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
            QVERIFY(
                serverAfter.contains(QStringLiteral("b.txt")) || serverAfter.contains(QStringLiteral("other/e.txt")));

        QVERIFY(s.server.clearFaults());
        if (backsOff) {
            QString faulted;
            for (const QJsonValue &v : s.server.requestLog(faultSerial)) {
                const QJsonObject e = v.toObject();
                if (e.value(QStringLiteral("status")).toInt() == status)
                    faulted = e.value(QStringLiteral("path")).toString().section(QStringLiteral("/webdav/"), 1);
            }
            QVERIFY(!faulted.isEmpty());
            QVERIFY(s.journal->errorBlacklistEntry(faulted).isValid());
            const QByteArray onServer = TestUtils::readFile(s.server.filesPath(faulted));
            const int heldSerial = s.server.lastSerial();
            const EndToEndSync::Run held = s.sync();
            QVERIFY(!held.success);
            QVERIFY2(s.requestsSince(heldSerial, QStringLiteral("PUT")).filter(faulted).isEmpty(),
                qPrintable(faulted + QStringLiteral(" was sent again during its back-off")));
            QCOMPARE(TestUtils::readFile(s.server.filesPath(faulted)), onServer);
        }
        // A failed item may wait in the black list; the next run retries it anyway.
        const EndToEndSync::Run next = s.sync([&s](SyncEngine *) { s.journal->wipeErrorBlacklist(); });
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

    // The server sends a request on to another origin (another port is another origin): the
    // request may follow, but without the account's credentials.
    void redirectToAnotherOrigin_data()
    {
        QTest::addColumn<QString>("method");
        QTest::newRow("download") << "GET";
        QTest::newRow("upload") << "PUT";
    }

    void redirectToAnotherOrigin()
    {
        QFETCH(QString, method);
        EndToEndSync s;
        QVERIFY(startSynced(s));
        LocalHttpServer elsewhere;
        QVERIFY(elsewhere.start());
        elsewhere.on(
            HttpScript::anyRequest, [](const HttpRequest &) { return HttpResponse::withStatus(503, "not here"); });

        if (method == QLatin1String("GET"))
            QVERIFY(s.put(QStringLiteral("dir/c.txt"), "charlie, second version"));
        else
            QVERIFY(writeLocal(s, QStringLiteral("dir/c.txt"), "charlie, edited here"));
        QVERIFY(s.server.addFault({ { QStringLiteral("method"), method },
            { QStringLiteral("path"), QStringLiteral("dir/c\\.txt$") }, { QStringLiteral("status"), 307 },
            { QStringLiteral("headers"),
                QJsonObject {
                    { QStringLiteral("Location"), elsewhere.url(QStringLiteral("/moved/c.txt")).toString() } } },
            { QStringLiteral("count"), 1 } }));
        const EndToEndSync::Run redirected = s.sync();
        QVERIFY2(!redirected.success || !redirected.errors.isEmpty(), "a refused transfer passed as done");
        QVERIFY2(!elsewhere.requests().isEmpty(), "the redirect was not followed");
        for (const HttpRequest &r : elsewhere.requests())
            QVERIFY2(!r.hasHeader("Authorization"), r.url.toEncoded().constData());
        // The next run, sent to the right place again, completes.
        QVERIFY(s.server.clearFaults());
        const EndToEndSync::Run next = s.sync([&s](SyncEngine *) { s.journal->wipeErrorBlacklist(); });
        QVERIFY2(next.success && next.errors.isEmpty(), qPrintable(errorsOf(next)));
        QCOMPARE(s.treeDiff(), QString());
    }

    // A file larger than one chunk goes up in chunks; the connection drops in the middle, and the
    // next run sends only the chunks the server does not have yet, then assembles the file.
    void chunkedUploadResumes()
    {
        EndToEndSync s;
        QVERIFY(startSynced(s));
        if (!s.useServerChunks())
            QSKIP("VERDANE_CHUNKING_NG switches server-assembled chunks off in this environment");

        QByteArray content(1000000 + 12345, Qt::Uninitialized);
        for (int i = 0; i < content.size(); ++i)
            content[i] = char((uint(i) * 7919u) >> 5); // unsigned: the product passes INT_MAX
        QVERIFY(s.folder.createFile(QStringLiteral("dir/big.bin"), content, kBaseTime + 1000));

        // The fifth chunk never gets an answer, however often it is sent.
        int serial = s.server.lastSerial();
        QVERIFY(s.server.addFault({ { QStringLiteral("method"), QStringLiteral("PUT") },
            { QStringLiteral("path"), QStringLiteral("uploads/.*/00000004$") }, { QStringLiteral("close"), true },
            { QStringLiteral("count"), 0 } }));
        const EndToEndSync::Run cut = s.sync();
        QVERIFY(!cut.success || !cut.errors.isEmpty());
        QVERIFY(!QFile::exists(s.server.filesPath(QStringLiteral("dir/big.bin"))));
        const QStringList sentFirst = s.chunkPuts(serial, true);
        QVERIFY2(sentFirst.size() >= 3, qPrintable(sentFirst.join(QLatin1Char(' '))));
        QVERIFY(s.server.clearFaults());

        serial = s.server.lastSerial();
        const EndToEndSync::Run resumed = s.sync();
        QVERIFY2(resumed.success && resumed.errors.isEmpty(), qPrintable(resumed.errors.join(QLatin1Char('\n'))));
        const QStringList sentAgain = s.chunkPuts(serial, false);
        for (const QString &chunk : sentFirst)
            QVERIFY2(!sentAgain.contains(chunk), qPrintable(QStringLiteral("chunk sent twice: ") + chunk));
        QVERIFY(!sentAgain.isEmpty());
        // Exactly the chunks the server lacked, each once and in order.
        QStringList missing;
        for (int i = 0; i * s.chunkSize < content.size(); ++i) {
            const QString name = QStringLiteral("%1").arg(i, 8, 10, QLatin1Char('0'));
            if (!sentFirst.contains(name))
                missing << name;
        }
        QCOMPARE(sentAgain, missing);
        QCOMPARE(TestUtils::readFile(s.server.filesPath(QStringLiteral("dir/big.bin"))), content);
        QCOMPARE(s.treeDiffIgnoringLocalConflicts(), QString());
        QVERIFY(s.sync()
                    .items.filter(QStringLiteral("big.bin"))
                    .filter(QRegularExpression(QStringLiteral("INST_(NEW|SYNC|CONFLICT)")))
                    .isEmpty());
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
        EndToEndSync s;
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
        const EndToEndSync::Run during = s.sync([&](SyncEngine *engine) {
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

        const EndToEndSync::Run next = s.sync();
        QVERIFY2(next.success && next.errors.isEmpty(), qPrintable(next.errors.join(QLatin1Char('\n'))));
        QVERIFY2(s.conflictFiles().isEmpty(), qPrintable(s.conflictFiles().join(QLatin1Char(' '))));
        QCOMPARE(s.folder.read(path), newest);
        QCOMPARE(TestUtils::readFile(s.server.filesPath(path)), newest);
        QCOMPARE(s.treeDiffIgnoringLocalConflicts(), QString());
    }

    // The process dies after a download took its place but before the journal's commit of its
    // record: the journal on disk is the one from just before the rename. The next run finds the
    // file on both sides with no record (or with the record of the old version), keeps no copy
    // of equal content, transfers nothing up and leaves a settled tree.
    void crashBetweenRenameAndCommit_data()
    {
        QTest::addColumn<bool>("firstRun");
        QTest::newRow("new files of the first run") << true;
        QTest::newRow("file changed on the server") << false;
    }

    void crashBetweenRenameAndCommit()
    {
        QFETCH(bool, firstRun);
        const QString path = QStringLiteral("dir/c.txt");
        const QByteArray content = firstRun ? QByteArray("charlie") : QByteArray("charlie, the server's new version");
        EndToEndSync s;
        if (firstRun) {
            QVERIFY(s.start() && s.seedBaseTree(Seed::Server));
        } else {
            QVERIFY(startSynced(s));
            QVERIFY(s.put(path, content));
        }

        // The journal as a crash would leave it: its files as they are when the download is
        // about to take its place (nothing commits between that moment and the rename).
        const QString db = s.journal->databaseFilePath();
        JournalSnapshot onDisk;
        const EndToEndSync::Run crashed = s.sync([&](SyncEngine *engine) {
            engine->setPropagatorSetupForTesting([&](VerdanePropagator *propagator) {
                QObject::connect(propagator, &VerdanePropagator::touchedFile, [&](const QString &fn) {
                    if (fn == s.folder.absolute(path) && onDisk.isEmpty())
                        onDisk = JournalSnapshot::take(db);
                });
            });
        });
        QVERIFY2(crashed.success, qPrintable(errorsOf(crashed)));
        QVERIFY(!onDisk.isEmpty());
        QCOMPARE(s.folder.read(path), content);
        s.journal->close();
        QVERIFY(onDisk.restore(db));
        SyncJournalFileRecord record;
        QVERIFY(s.journal->getFileRecord(path, &record));
        if (record.isValid()) {
            QVERIFY(!firstRun);
            QCOMPARE(record._fileSize, qint64(qstrlen("charlie")));
        }

        const int serial = s.server.lastSerial();
        const EndToEndSync::Run next = s.sync();
        QVERIFY2(next.success && next.errors.isEmpty(), qPrintable(errorsOf(next)));
        QVERIFY2(s.conflictFiles().isEmpty(), qPrintable(s.conflictFiles().join(QLatin1Char(' '))));
        QVERIFY2(s.requestsSince(serial, QStringLiteral("PUT")).isEmpty(), "equal content was uploaded");
        QCOMPARE(s.folder.read(path), content);
        QCOMPARE(s.treeDiff(), QString());
        QVERIFY(s.journal->getFileRecord(path, &record) && record.isValid());
        QCOMPARE(record._fileSize, qint64(content.size()));

        const int settled = s.server.lastSerial();
        const EndToEndSync::Run again = s.sync();
        QVERIFY2(again.success && again.items.filter(QStringLiteral("dir/c.txt")).isEmpty(),
            qPrintable(again.items.join(QLatin1Char('\n'))));
        QVERIFY(s.requestsSince(settled, QStringLiteral("GET")).isEmpty());
    }

    // The process dies after the server took an upload but before the journal's commit of its
    // record: the journal on disk is the one from when the PUT was answered. The next run finds
    // the file on both sides with no record (or with the record of the old version), keeps no
    // copy of equal content, transfers nothing and leaves a settled tree.
    void crashBetweenUploadAndCommit_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("new local file") << QStringLiteral("dir/new.txt");
        QTest::newRow("file changed locally") << QStringLiteral("dir/c.txt");
    }

    void crashBetweenUploadAndCommit()
    {
        QFETCH(QString, path);
        const QByteArray content("uploaded, then the process died");
        EndToEndSync s;
        QVERIFY(startSynced(s));
        SyncJournalFileRecord before;
        QVERIFY(s.journal->getFileRecord(path, &before));
        QVERIFY(s.writeLocal(path, content));

        const QString db = s.journal->databaseFilePath();
        JournalSnapshot onDisk;
        QObject::connect(s.account->networkAccessManager(), &QNetworkAccessManager::finished, [&](QNetworkReply *r) {
            if (r->operation() == QNetworkAccessManager::PutOperation && r->url().path().endsWith(path)
                && onDisk.isEmpty())
                onDisk = JournalSnapshot::take(db);
        });
        const EndToEndSync::Run crashed = s.sync();
        QVERIFY2(crashed.success, qPrintable(errorsOf(crashed)));
        QVERIFY(!onDisk.isEmpty());
        QCOMPARE(TestUtils::readFile(s.server.filesPath(path)), content);
        s.journal->close();
        QVERIFY(onDisk.restore(db));
        SyncJournalFileRecord record;
        QVERIFY(s.journal->getFileRecord(path, &record));
        QCOMPARE(record.isValid(), before.isValid());
        if (record.isValid())
            QCOMPARE(record._etag, before._etag);

        const int serial = s.server.lastSerial();
        const EndToEndSync::Run next = s.sync();
        QVERIFY2(next.success && next.errors.isEmpty(), qPrintable(errorsOf(next)));
        QVERIFY2(s.conflictFiles().isEmpty(), qPrintable(s.conflictFiles().join(QLatin1Char(' '))));
        QVERIFY2(s.requestsSince(serial, QStringLiteral("PUT")).isEmpty(), "equal content was uploaded again");
        QCOMPARE(s.folder.read(path), content);
        QCOMPARE(TestUtils::readFile(s.server.filesPath(path)), content);
        QCOMPARE(s.treeDiff(), QString());
        QVERIFY(s.journal->getFileRecord(path, &record) && record.isValid());
        QCOMPARE(record._fileSize, qint64(content.size()));

        const EndToEndSync::Run again = s.sync();
        QVERIFY2(again.success && again.items.filter(path).isEmpty(), qPrintable(again.items.join(QLatin1Char('\n'))));
    }

    // A file the client believes new appears on the server between discovery and upload: the
    // upload may not replace it; the next run makes it a conflict and both versions survive.
    void newFileAppearsOnServerBeforeUpload()
    {
        EndToEndSync s;
        QVERIFY(startSynced(s));

        QVERIFY(writeLocal(s, QStringLiteral("dir/n.txt"), "local n"));
        bool put = false;
        const EndToEndSync::Run raced = s.sync([&](SyncEngine *engine) {
            QObject::connect(engine, &SyncEngine::aboutToPropagate,
                [&](SyncFileItemVector &) { put = s.put(QStringLiteral("dir/n.txt"), "the server's n, longer"); });
        });
        QVERIFY(put);
        QVERIFY(!raced.errors.isEmpty());
        QCOMPARE(
            TestUtils::readFile(s.server.filesPath(QStringLiteral("dir/n.txt"))), QByteArray("the server's n, longer"));

        const EndToEndSync::Run next = s.sync();
        QVERIFY2(next.success && next.errors.isEmpty(), qPrintable(next.errors.join(QLatin1Char('\n'))));
        QCOMPARE(s.folder.read(QStringLiteral("dir/n.txt")), QByteArray("the server's n, longer"));
        const QStringList conflicts = s.conflictFiles();
        QCOMPARE(conflicts.size(), 1);
        QCOMPARE(s.folder.read(conflicts.first()), QByteArray("local n"));
        QCOMPARE(s.treeDiffIgnoringLocalConflicts(), QString());
    }

    // A first run on an empty journal has no old records to clean up, but keeps every record it
    // writes and still records the conflict copies it meets; the run after it removes the
    // records of paths gone from both sides.
    void firstRunKeepsItsRecordsAndTheNextCleansUp()
    {
        EndToEndSync s;
        QVERIFY(s.start());
        QVERIFY(s.seedBaseTree(Seed::Server));
        const QString conflictCopy = QStringLiteral("a (conflicted copy 2020-01-01 101010).txt");
        QVERIFY(s.folder.createFile(conflictCopy, "an older alpha"));
        const EndToEndSync::Run first = s.sync();
        QVERIFY2(first.success && first.errors.isEmpty(), qPrintable(errorsOf(first)));
        QCOMPARE(s.treeDiffIgnoringLocalConflicts(), QString());

        const QStringList paths { QStringLiteral("a.txt"), QStringLiteral("b.txt"), QStringLiteral("dir"),
            QStringLiteral("dir/c.txt"), QStringLiteral("dir/sub"), QStringLiteral("dir/sub/d.txt"),
            QStringLiteral("other"), QStringLiteral("other/e.txt") };
        for (const QString &path : paths) {
            SyncJournalFileRecord record;
            QVERIFY(s.journal->getFileRecord(path, &record));
            QVERIFY2(record.isValid(), qPrintable(path));
        }
        SyncJournalFileRecord base;
        QVERIFY(s.journal->getFileRecord(QStringLiteral("a.txt"), &base));
        const ConflictRecord conflict = s.journal->conflictRecord(conflictCopy.toUtf8());
        QVERIFY(conflict.isValid());
        QCOMPARE(conflict.baseFileId, base._fileId);

        // One file removed on the server, one on both sides: no walk sees the second.
        QVERIFY(s.remove(QStringLiteral("b.txt")));
        QVERIFY(s.remove(QStringLiteral("other/e.txt")));
        QVERIFY(s.folder.remove(QStringLiteral("other/e.txt")));
        const EndToEndSync::Run second = s.sync();
        QVERIFY2(second.success && second.errors.isEmpty(), qPrintable(errorsOf(second)));
        QVERIFY(!s.folder.exists(QStringLiteral("b.txt")));
        for (const QString &path : paths) {
            SyncJournalFileRecord record;
            QVERIFY(s.journal->getFileRecord(path, &record));
            const bool gone = path == QLatin1String("b.txt") || path == QLatin1String("other/e.txt");
            QVERIFY2(record.isValid() != gone, qPrintable(path));
        }
        QVERIFY(s.journal->conflictRecord(conflictCopy.toUtf8()).isValid());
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
        EndToEndSync s;
        QVERIFY(startSynced(s));

        QByteArray content(300000, Qt::Uninitialized);
        for (int i = 0; i < content.size(); ++i)
            content[i] = char((i * 31) >> 3);
        QVERIFY(s.put(QStringLiteral("dir/big.bin"), content));
        QVERIFY(s.server.addFault({ { QStringLiteral("method"), QStringLiteral("GET") },
            { QStringLiteral("path"), QStringLiteral("big\\.bin$") }, { QStringLiteral("drop_after"), 100000 },
            { QStringLiteral("count"), 1 } }));
        const EndToEndSync::Run cut = s.sync();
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

        const int serial = s.server.lastSerial();
        const EndToEndSync::Run resumed = s.sync();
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
        EndToEndSync s;
        QVERIFY(startSynced(s));

        QVERIFY(s.folder.mkdir(QStringLiteral("nd")));
        QVERIFY(s.server.addFault(
            { { QStringLiteral("method"), QStringLiteral("MKCOL") }, { QStringLiteral("path"), QStringLiteral("/nd$") },
                { QStringLiteral("headers"), QJsonObject { { QStringLiteral("Velk-FileId"), QJsonValue::Null } } },
                { QStringLiteral("count"), 1 } }));
        QVERIFY(s.server.addFault({ { QStringLiteral("method"), QStringLiteral("PROPFIND") },
            { QStringLiteral("path"), QStringLiteral("/nd$") }, { QStringLiteral("status"), 500 },
            { QStringLiteral("count"), 1 } }));
        const EndToEndSync::Run first = s.sync();
        QVERIFY2(!first.errors.isEmpty(), "a folder without its file id was reported as done");
        QVERIFY(first.another != NoFollowUp);
        QVERIFY(s.serverTree().value(QStringLiteral("nd")).isDirectory);

        const EndToEndSync::Run next = s.sync();
        QVERIFY2(next.success && next.errors.isEmpty(), qPrintable(next.errors.join(QLatin1Char('\n'))));
        SyncJournalFileRecord record;
        QVERIFY(s.journal->getFileRecord(QStringLiteral("nd"), &record) && record.isValid());
        QVERIFY(!record._fileId.isEmpty());
    }

    // The chunk folder of an upload that will not be resumed is removed with the rules of every
    // other request: here the server moves it once (a redirect), and the removal follows.
    void staleUploadFolderRemoved()
    {
        EndToEndSync s;
        QVERIFY(startSynced(s));
        if (!s.useServerChunks())
            QSKIP("VERDANE_CHUNKING_NG switches server-assembled chunks off in this environment");

        QVERIFY(s.folder.createFile(QStringLiteral("dir/big.bin"), QByteArray(500000, 'b'), kBaseTime + 1000));
        int serial = s.server.lastSerial();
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
        serial = s.server.lastSerial();
        const EndToEndSync::Run next = s.sync();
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
        EndToEndSync s;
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
        const EndToEndSync::Run run = s.sync([&](SyncEngine *engine) {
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

        const EndToEndSync::Run next = s.sync();
        QVERIFY2(next.success && next.errors.isEmpty(), qPrintable(next.errors.join(QLatin1Char('\n'))));
        QCOMPARE(s.treeDiff(), QString());
        QCOMPARE(s.folder.read(QStringLiteral("dir/c.txt")), QByteArray("charlie, second version"));
        QVERIFY(!s.serverTree().contains(QStringLiteral("other/e.txt")));
        QVERIFY(!s.localTree().contains(QStringLiteral("b.txt")));
    }

private:
    QTemporaryDir _configDir;
};

QTEST_GUILESS_MAIN(TestSyncEndToEnd)
#include "tst_syncendtoend.moc"

#pragma once

#include "account.h"
#include "syncengine.h"
#include "syncfolderfixture.h"
#include "syncjournaldb.h"
#include "testserver.h"

#include <QStringList>

#include <ctime>
#include <functional>
#include <memory>

/**
 * One sync folder against one loopback test server, with the journal in the folder as the client
 * keeps it: whole runs of the real engine, core, journal and jobs, and the trees of both sides to
 * compare afterwards.
 */
class EndToEndSync {
public:
    // The time every file of the base tree carries.
    static const time_t baseTime = 1700000000;

    // Where the base tree is made before the first run: on the server (the first run downloads
    // it) or in the local folder (the first run uploads it).
    enum class Seed { Server, Local };

    struct Run {
        bool success = false;
        QStringList errors; // engine errors and failed items
        QStringList items; // "path instruction" of every item that did something
        AnotherSyncNeeded another = NoFollowUp;
    };

    bool start(const QStringList &serverArguments = {});

    // Makes the base tree on the seed side: dir/, dir/sub/, other/, a.txt, b.txt, dir/c.txt,
    // dir/sub/d.txt, other/e.txt.
    bool seedBaseTree(Seed seed);

    // One run; beforeStart may connect to the engine first.
    Run sync(const std::function<void(Brelo::SyncEngine *)> &beforeStart = {});

    // Server-side changes go through WebDAV, so file ids and ETags behave as on a real server.
    int dav(const QByteArray &verb, const QString &path, const QByteArray &body = QByteArray(),
        const QString &destination = QString(), time_t mtime = baseTime + 500);
    bool put(const QString &path, const QByteArray &body) { return dav("PUT", path, body) / 100 == 2; }
    bool mkcol(const QString &path) { return dav("MKCOL", path) == 201; }
    bool remove(const QString &path) { return dav("DELETE", path) == 204; }
    bool move(const QString &from, const QString &to) { return dav("MOVE", from, QByteArray(), to) == 201; }

    // Local changes get a time well apart from the synced one, so no change hides behind an
    // equal size and second.
    bool writeLocal(const QString &path, const QByteArray &content);

    // Uploads go up in server-assembled chunks of 100000 bytes; false when the environment
    // switches them off.
    bool useServerChunks();

    // Both trees without the journal; file times are compared, folder times are not.
    SyncFolderFixture::Tree localTree() const;
    SyncFolderFixture::Tree serverTree() const;
    QString treeDiff() const;
    // As treeDiff, but conflict copies the server does not have are left out.
    QString treeDiffIgnoringLocalConflicts() const;
    QStringList conflictFiles() const;

    // Paths of the requests of method logged after the serial.
    QStringList requestsSince(int serial, const QString &method);
    // Names of the chunks PUT into the uploads folder after the serial (only those the server
    // stored, when storedOnly).
    QStringList chunkPuts(int sinceSerial, bool storedOnly);

    qint64 chunkSize = 0; // > 0: fixed chunk size of chunked uploads
    Run lastRun;
    TestServer server;
    Brelo::AccountPtr account;
    SyncFolderFixture folder;
    std::unique_ptr<Brelo::SyncJournalDb> journal;
};

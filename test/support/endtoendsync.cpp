/*
 * Drives real sync runs between a local folder and a test server and collects what happened.
 * start() must succeed first, because it creates the account and journal that sync() uses. Each
 * sync() builds a fresh engine on that same journal, so a later run knows what earlier ones did.
 * Afterwards the trees of both sides can be compared, and the server's request log shows what was
 * sent after a given serial.
 */
#include "endtoendsync.h"

#include "basicauthcredentials.h"
#include "utility.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>

using namespace Brelo;

namespace {

// Both trees without the journal; folder times are left out.
SyncFolderFixture::Tree comparable(SyncFolderFixture::Tree tree)
{
    for (auto it = tree.begin(); it != tree.end();) {
        const QString name = it.key().section(QLatin1Char('/'), -1);
        // Only names at the top level are dropped: ".sync_x" goes, "dir/.sync_x" stays and is
        // compared.
        if (!it.key().contains(QLatin1Char('/')) && name.startsWith(QLatin1String(".sync_"))) {
            // erase() already returns the next entry, so the increment below must be skipped.
            it = tree.erase(it);
            continue;
        }
        if (it->isDirectory)
            it->mtime = 0;
        ++it;
    }
    return tree;
}

}

bool EndToEndSync::start(const QStringList &serverArguments)
{
    TestServer::Options options;
    options.extraArguments = serverArguments;
    if (!server.start(options)) {
        qWarning() << server.errorString();
        return false;
    }
    account = makeTestServerAccount(server);
    // The file name is derived from the account's URL and the login, so the server must be running
    // and the account made before this step.
    journal.reset(new SyncJournalDb(folder.path() + QLatin1Char('/')
        + SyncJournalDb::makeDbName(account->url(), QStringLiteral("/"), server.login())));
    return true;
}

bool EndToEndSync::seedBaseTree(Seed seed)
{
    // Parents come before children, since "dir/sub" cannot be made by MKCOL until "dir" exists.
    const QStringList folders { QStringLiteral("dir"), QStringLiteral("dir/sub"), QStringLiteral("other") };
    const QList<QPair<QString, QByteArray>> files { { QStringLiteral("a.txt"), "alpha" },
        { QStringLiteral("b.txt"), "bravo" }, { QStringLiteral("dir/c.txt"), "charlie" },
        { QStringLiteral("dir/sub/d.txt"), "delta" }, { QStringLiteral("other/e.txt"), "echo" } };
    for (const QString &f : folders) {
        if (!(seed == Seed::Server ? mkcol(f) : folder.mkdir(f)))
            return false;
    }
    for (const auto &f : files) {
        // Files put on the server get dav()'s default time, baseTime + 500, and local ones get
        // baseTime. The first failure ends the seeding and leaves what was already made.
        if (!(seed == Seed::Server ? put(f.first, f.second) : folder.createFile(f.first, f.second, baseTime)))
            return false;
    }
    return true;
}

EndToEndSync::Run EndToEndSync::sync(const std::function<void(SyncEngine *)> &beforeStart)
{
    Run run;
    // Declared after run, so it is destroyed first and the lambdas below, which hold a reference
    // to run, cannot outlive it.
    SyncEngine engine(account, folder.localPath(), QStringLiteral("/"), journal.get());
    if (chunkSize > 0) {
        SyncOptions options = engine.syncOptions();
        // With equal minimum and maximum sizes the chunk size has no range to move in, so a test
        // can predict the chunks.
        options._initialChunkSize = options._minChunkSize = options._maxChunkSize = quint64(chunkSize);
        options._targetChunkUploadDuration = 0;
        engine.setSyncOptions(options);
    }
    QObject::connect(
        &engine, &SyncEngine::syncError, [&run](const QString &message, ErrorCategory) { run.errors << message; });
    QObject::connect(&engine, &SyncEngine::itemCompleted, [&run](const SyncFileItemPtr &item) {
        // Items without work are left out, so a run with nothing to do leaves run.items empty.
        if (item->_instruction == INST_NONE || item->_instruction == INST_IGNORE)
            return;
        run.items << item->_file + QLatin1Char(' ') + QString::fromLatin1(trevl_instruction_str(item->_instruction));
        // Conflicted, ignored and unset items do not count as errors. A failed item appears in
        // both lists, items and errors.
        if (item->_status != SyncFileItem::Succeeded && item->_status != SyncFileItem::Unset
            && item->_status != SyncFileItem::Conflicted && item->_status != SyncFileItem::Ignored)
            run.errors << item->_file + QStringLiteral(": ") + item->errorString();
    });
    // An item the engine's checks refused before propagation fails even when the propagator
    // later holds it back.
    QObject::connect(&engine, &SyncEngine::aboutToPropagate, [&run](SyncFileItemVector &items) {
        for (const SyncFileItemPtr &item : qAsConst(items)) {
            if (item->_instruction == INST_ERROR)
                run.errors << item->_file + QStringLiteral(" (refused): ") + item->errorString();
        }
    });
    // The spy has to exist before startSync() to record the signal; its wait() runs the event loop
    // that the network replies and timers need.
    QSignalSpy finished(&engine, &SyncEngine::finished);
    if (beforeStart)
        beforeStart(&engine);
    engine.startSync();
    if (!finished.wait(90000)) {
        run.errors << QStringLiteral("run did not finish");
        // The second wait gives the aborted engine up to ten seconds to wind down before it is
        // destroyed. success stays false here, and lastRun is written only by a run that finished.
        engine.abort();
        finished.wait(10000);
        return run;
    }
    run.success = finished.first().first().toBool();
    run.another = engine.anotherSyncNeeded();
    lastRun = run;
    return run;
}

int EndToEndSync::dav(
    const QByteArray &verb, const QString &path, const QByteArray &body, const QString &destination, time_t mtime)
{
    QList<QPair<QByteArray, QByteArray>> headers;
    // mtime matters for PUT alone; the other verbs ignore it.
    if (verb == "PUT")
        headers.append({ "X-Velk-MTime", QByteArray::number(qint64(mtime)) });
    // The destination travels as a full encoded URL, which MOVE needs. The result is the HTTP
    // status, so put() accepts 201 and 204 alike through the division by 100.
    return server.davRequest(
        verb, path, body, destination.isEmpty() ? QByteArray() : server.davUrl(destination).toEncoded(), headers);
}

bool EndToEndSync::writeLocal(const QString &path, const QByteArray &content)
{
    // 1000 seconds after the base time, and so 500 after dav()'s default: the new time differs
    // from both.
    return folder.createFile(path, content, baseTime + 1000);
}

bool EndToEndSync::useServerChunks()
{
    // This replaces the account's whole capability set, so a test needing other capabilities has
    // to set them together with this one. The chunk size applies to later sync() calls.
    account->setCapabilities(
        { { QStringLiteral("dav"), QVariantMap { { QStringLiteral("chunking"), QStringLiteral("1.0") } } } });
    chunkSize = 100000;
    return account->capabilities().chunkingNg();
}

SyncFolderFixture::Tree EndToEndSync::localTree() const
{
    return comparable(folder.tree());
}

SyncFolderFixture::Tree EndToEndSync::serverTree() const
{
    return comparable(SyncFolderFixture::treeOf(server.filesPath()));
}

QString EndToEndSync::treeDiff() const
{
    return SyncFolderFixture::diff(serverTree(), localTree(), true);
}

QString EndToEndSync::treeDiffIgnoringLocalConflicts() const
{
    // Conflict copies stay local unless the server takes them.
    SyncFolderFixture::Tree local = localTree();
    const SyncFolderFixture::Tree remote = serverTree();
    // A conflict copy that the server also has stays in the comparison, so differing content or
    // times still show up.
    for (const QString &c : conflictFiles()) {
        if (!remote.contains(c))
            local.remove(c);
    }
    return SyncFolderFixture::diff(remote, local, true);
}

QStringList EndToEndSync::conflictFiles() const
{
    QStringList result;
    const auto tree = folder.tree();
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        if (Utility::isConflictFile(it.key()))
            result << it.key();
    }
    return result;
}

QStringList EndToEndSync::requestsSince(int serial, const QString &method)
{
    QStringList out;
    for (const QJsonValue &v : server.requestLog(serial)) {
        const QJsonObject e = v.toObject();
        // The status is not looked at, so refused requests are listed too, and a repeated request
        // appears once per attempt.
        if (e.value(QStringLiteral("method")).toString() == method)
            out << e.value(QStringLiteral("path")).toString();
    }
    return out;
}

QStringList EndToEndSync::chunkPuts(int sinceSerial, bool storedOnly)
{
    QStringList result;
    for (const QJsonValue &v : server.requestLog(sinceSerial)) {
        const QJsonObject e = v.toObject();
        const QString path = e.value(QStringLiteral("path")).toString();
        if (e.value(QStringLiteral("method")).toString() != QLatin1String("PUT")
            || !path.contains(QLatin1String("/uploads/")))
            continue;
        // Integer division keeps the 2xx class: 201 / 100 is 2, while 507 / 100 is 5 and is
        // skipped. An entry without a status reads as 0 and is skipped too.
        if (storedOnly && e.value(QStringLiteral("status")).toInt() / 100 != 2)
            continue;
        // The last path segment is the chunk's name: ".../uploads/u/t/0001" gives "0001".
        result << path.section(QLatin1Char('/'), -1);
    }
    return result;
}

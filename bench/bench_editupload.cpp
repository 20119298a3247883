// From a local edit to the end of the pass that uploads it, through the folder manager, the folder
// and its change watcher, against the loopback test server:
//
//   bench_editupload [FOLDERS] [FILES_PER_FOLDER] [EDITS]
//
// Defaults: 5000 folders with 20 files each (100,000 files), 5 edits. The server holds the tree,
// a first pass brings it down (timed as well), then each edit rewrites one file in a different
// folder and waits for the pass whose end finds the new content on the server. The settling delay
// before a changed file is uploaded is the program's own. Prints each delay, whether the pass
// had to list the whole local tree, and the memory of the watches.

#include "accountstate.h"
#include "basicauthcredentials.h"
#include "configfile.h"
#include "connectionvalidator.h"
#include "folderman.h"
#include "procstatus.h"
#include "testserver.h"
#include "testutils.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

using namespace Brelo;

namespace {

class BenchAccountState : public AccountState {
public:
    using AccountState::AccountState;
    void setConnected() { slotConnectionValidatorResult(ConnectionValidator::Connected, QStringList()); }
};

// Runs the event loop until done() holds or timeoutMs pass; false on time-out.
template <typename F> bool waitFor(F done, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

}

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int folders = argc > 1 ? atoi(argv[1]) : 5000;
    const int perFolder = argc > 2 ? atoi(argv[2]) : 20;
    const int edits = argc > 3 ? atoi(argv[3]) : 5;
    const int filesCount = folders * perFolder;

    QTemporaryDir config, local;
    ConfigFile::setConfDir(config.path());
    qputenv("XDG_DATA_HOME", config.path().toUtf8());
    QLoggingCategory::setFilterRules(QStringLiteral("pellarin.*.info=false\nsync.*.info=false"));

    TestServer server;
    if (!server.start()) {
        fprintf(stderr, "test server: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    for (int d = 0; d < folders; ++d) {
        const QString dir = QStringLiteral("d%1/s%2").arg(d / 50).arg(d);
        for (int i = 0; i < perFolder; ++i)
            TestUtils::writeFile(server.filesPath(QStringLiteral("%1/f%2.bin").arg(dir).arg(i)), "0123456789abcdef");
    }

    AccountPtr account = Account::create();
    account->setUrl(server.url());
    account->setCredentials(new BasicAuthCredentials(server.basicAuthorization()));
    account->setDavUser(server.login());
    auto state = new BenchAccountState(account);
    AccountStatePtr keep(state);

    FolderMan man;
    FolderDefinition def;
    def.alias = QStringLiteral("bench");
    def.localPath = local.path() + QLatin1Char('/');
    def.targetPath = QStringLiteral("/");
    Folder *folder = man.addFolder(state, def);
    if (!folder) {
        fprintf(stderr, "no folder\n");
        return 1;
    }
    int passes = 0;
    QObject::connect(folder, &Folder::syncFinished, [&] { ++passes; });

    QElapsedTimer timer;
    timer.start();
    QObject::connect(state, &AccountState::stateChanged, &man, &FolderMan::slotAccountStateChanged);
    state->setConnected(); // queues the folder's first pass
    if (!waitFor([&] { return passes >= 1; }, 3600 * 1000)) {
        fprintf(stderr, "first pass did not end\n");
        return 1;
    }
    printf("%d files in %d folders: first pass (download) %.1f s, status %s\n", filesCount, folders,
        timer.elapsed() / 1000.0, qPrintable(folder->syncResult().statusString()));
    printf("watches held: %ld, resident memory %ld KiB\n", ownWatches(), procStatusKb("VmRSS:"));
    // The first pass is followed by a check of the remote tree; edits are timed once all is quiet.
    const auto idle = [&] {
        return !folder->isBusy() && man.scheduleQueue().isEmpty() && !man.isStartSyncTimerActive()
            && !man.currentSyncFolder();
    };
    QElapsedTimer quiet;
    quiet.start();
    waitFor(
        [&] {
            if (!idle())
                quiet.restart();
            return quiet.elapsed() > 5000;
        },
        3600 * 1000);
    printf("quiet after the first pass: %d passes in all, %.1f s\n", passes, timer.elapsed() / 1000.0);

    for (int e = 0; e < edits; ++e) {
        const int d = (e * 997 + 13) % folders;
        const QString rel = QStringLiteral("d%1/s%2/f%3.bin").arg(d / 50).arg(d).arg(e % perFolder);
        const QByteArray content = QByteArray("edit ") + QByteArray::number(e) + QByteArray(100, 'x');
        const int before = passes;
        timer.restart();
        TestUtils::writeFile(local.filePath(rel), content);
        const bool ok = waitFor(
            [&] { return passes > before && TestUtils::readFile(server.filesPath(rel)) == content; }, 120 * 1000);
        const qint64 ms = timer.elapsed();
        const bool full = folder->engine().lastLocalDiscoveryStyle() == FullScan;
        printf("edit %d: %s %lld ms to the end of the uploading pass (%d passes, %s local listing)\n", e + 1,
            ok ? "uploaded" : "NOT uploaded", static_cast<long long>(ms), passes - before,
            full ? "full" : "changed-paths");
        waitFor([] { return false; }, 1000);
    }
    printf("settling delay before upload: %lld ms\n", static_cast<long long>(SyncEngine::minimumFileAgeForUpload));
    printf("peak resident memory %ld KiB\n", procStatusKb("VmHWM:"));
    man.unloadAndDeleteAllFolders();
    return 0;
}

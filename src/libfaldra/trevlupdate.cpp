// The update phase: a snapshot of the journal, the remote tree through the listing hooks, then the
// local tree from disk. Runs on the engine's discovery thread and writes nothing to the journal.

#include "faldraconstants.h"
#include "syncjournaldb.h"
#include "trevl.h"
#include "trevlprivate.h"
#include "utility.h"

#include <QFileInfo>
#include <QTextCodec>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace TrevlCore;

namespace {

const int kMaxDepth = 100;
const int kMaxLocalPath = 4095;
const int kMaxRemoteName = 255;

bool isValidUtf8(const QByteArray &name)
{
    QTextCodec::ConverterState state;
    static QTextCodec *codec = QTextCodec::codecForName("UTF-8");
    codec->toUnicode(name.constData(), name.size(), &state);
    return state.invalidChars == 0 && state.remainingChars == 0;
}

int depthOf(const TrevlString &path)
{
    return path.count('/') + 1;
}

bool knownChecksumType(const QByteArray &header)
{
    const int colon = header.indexOf(':');
    if (colon <= 0)
        return false;
    const QByteArray type = header.left(colon);
    return type == "SHA1" || type == "MD5" || type == "Adler32";
}

// The names already taken in one remote folder's listing, found through the records kept for them
// in the tree: a big folder's names are not copied again for the check (a set of byte arrays costs
// about 90 bytes per name).
class ListedNames {
public:
    explicit ListedNames(const QByteArray &dir)
        : _from(dir.isEmpty() ? 0 : dir.size() + 1)
    {
    }
    bool contains(const QByteArray &name) const
    {
        if (_slots.empty())
            return false;
        return _slots[slotOf(name.constData(), name.size())] != nullptr;
    }
    // rec's path is the folder's path and the name, and stays where it is for the whole run.
    void insert(const trevl_file_stat_t *rec)
    {
        if ((_count + 1) * 2 > _slots.size())
            grow();
        const char *name = rec->path.constData() + _from;
        _slots[slotOf(name, rec->path.size() - _from)] = rec;
        ++_count;
    }

private:
    static size_t hashOf(const char *name, int size) { return qHashBits(name, size_t(size), 0); }
    // The slot holding the name, or the free one where it would go.
    size_t slotOf(const char *name, int size) const
    {
        const size_t mask = _slots.size() - 1;
        for (size_t i = hashOf(name, size) & mask;; i = (i + 1) & mask) {
            const trevl_file_stat_t *r = _slots[i];
            if (!r
                || (r->path.size() - _from == size
                    && std::memcmp(r->path.constData() + _from, name, size_t(size)) == 0))
                return i;
        }
    }
    void grow()
    {
        std::vector<const trevl_file_stat_t *> old(std::max<size_t>(16, _slots.size() * 2), nullptr);
        old.swap(_slots);
        for (const trevl_file_stat_t *r : old) {
            if (r)
                _slots[slotOf(r->path.constData() + _from, r->path.size() - _from)] = r;
        }
    }

    int _from;
    std::vector<const trevl_file_stat_t *> _slots;
    size_t _count = 0;
};

// Reads local folders on worker threads just before the walk reaches them, so that the walk's
// thread finds each folder's names and the look at every entry made. Only folders the walk has
// decided to read from disk are asked for, in the order it will reach them; one not started yet
// when the walk gets there is read by the walk itself, as is one that failed or is very large.
class LocalPrefetch {
public:
    struct Listing {
        std::vector<char> nameBytes; // the names one after another, each with its NUL
        std::vector<quint32> names; // where each starts, in byte order of the names
        std::vector<struct stat> stats; // in the order of names
        std::vector<int> statErrors; // 0, or the errno of the entry's look
    };

    LocalPrefetch()
    {
        for (int i = 0; i < kThreads; ++i)
            _threads.emplace_back([this] { work(); });
    }
    ~LocalPrefetch()
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _stop = true;
        }
        _wake.notify_all();
        for (std::thread &t : _threads)
            t.join();
    }
    LocalPrefetch(const LocalPrefetch &) = delete;
    LocalPrefetch &operator=(const LocalPrefetch &) = delete;

    // Folders (absolute paths) the walk reads next, in its order: they come before those asked
    // for earlier, which the walk reaches only after these.
    void want(const std::vector<QByteArray> &dirs)
    {
        if (dirs.empty())
            return;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            std::vector<QByteArray> fresh;
            for (const QByteArray &dir : dirs) {
                if (_entries.emplace(dir, Entry()).second)
                    fresh.push_back(dir);
            }
            _queue.insert(_queue.begin(), fresh.begin(), fresh.end());
            // The walk reaches the back last: what waits there is dropped beyond a bound, so
            // that a folder of very many subfolders does not queue them all.
            while (_queue.size() > kMaxQueued) {
                _entries.erase(_queue.back());
                _queue.pop_back();
            }
        }
        _wake.notify_all();
    }

    // The listing of a folder asked for, waiting for one being read; null when the walk is to
    // read the folder itself.
    std::unique_ptr<Listing> take(const QByteArray &dir)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        auto it = _entries.find(dir);
        if (it == _entries.end())
            return nullptr;
        if (it->second.state == State::Queued) {
            _queue.erase(std::find(_queue.begin(), _queue.end(), dir));
            _entries.erase(it);
            return nullptr;
        }
        // The entry stays while it is read: only this thread removes entries.
        _ready.wait(lock, [it] { return it->second.state == State::Done; });
        std::unique_ptr<Listing> listing = std::move(it->second.listing);
        _aheadEntries -= it->second.entries;
        _entries.erase(it);
        lock.unlock();
        _wake.notify_all();
        return listing;
    }

private:
    enum class State { Queued, Reading, Done };
    struct Entry {
        State state = State::Queued;
        size_t entries = 0;
        std::unique_ptr<Listing> listing;
    };
    // Three threads keep ahead of one walking thread; what waits taken stays small whatever the
    // folders' sizes, and a folder larger than the limit is left to the walk.
    static constexpr int kThreads = 3;
    static constexpr size_t kMaxAheadEntries = 16384;
    static constexpr size_t kMaxFolderEntries = 4096;
    static constexpr size_t kMaxQueued = 1024;

    void work()
    {
        std::unique_lock<std::mutex> lock(_mutex);
        while (true) {
            _wake.wait(lock, [this] { return _stop || (!_queue.empty() && _aheadEntries < kMaxAheadEntries); });
            if (_stop)
                return;
            const QByteArray dir = _queue.front();
            _queue.pop_front();
            _entries[dir].state = State::Reading;
            lock.unlock();
            std::unique_ptr<Listing> listing = read(dir);
            lock.lock();
            Entry &entry = _entries[dir];
            entry.entries = listing ? listing->names.size() : 0;
            _aheadEntries += entry.entries;
            entry.listing = std::move(listing);
            entry.state = State::Done;
            _ready.notify_all();
        }
    }

    static std::unique_ptr<Listing> read(const QByteArray &dir)
    {
        DIR *dp = ::opendir(dir.constData());
        if (!dp)
            return nullptr;
        auto listing = std::make_unique<Listing>();
        while (true) {
            errno = 0;
            struct dirent *de = ::readdir(dp);
            if (!de) {
                if (errno != 0) {
                    ::closedir(dp);
                    return nullptr;
                }
                break;
            }
            if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0)
                continue;
            if (listing->names.size() >= kMaxFolderEntries) {
                ::closedir(dp);
                return nullptr;
            }
            const size_t len = std::strlen(de->d_name);
            listing->names.push_back(quint32(listing->nameBytes.size()));
            listing->nameBytes.insert(listing->nameBytes.end(), de->d_name, de->d_name + len + 1);
        }
        // In the walk's order (bytes), so that the walk's thread neither sorts nor matches looks.
        const char *base = listing->nameBytes.data();
        std::sort(listing->names.begin(), listing->names.end(),
            [base](quint32 a, quint32 b) { return std::strcmp(base + a, base + b) < 0; });
        listing->stats.resize(listing->names.size());
        listing->statErrors.resize(listing->names.size());
        for (size_t i = 0; i < listing->names.size(); ++i) {
            const char *name = listing->nameBytes.data() + listing->names[i];
            if (::fstatat(::dirfd(dp), name, &listing->stats[i], AT_SYMLINK_NOFOLLOW) != 0)
                listing->statErrors[i] = errno;
        }
        ::closedir(dp);
        return listing;
    }

    std::mutex _mutex;
    std::condition_variable _wake; // workers: a folder asked for, room ahead, or stop
    std::condition_variable _ready; // the walk: a folder was read
    std::deque<QByteArray> _queue;
    std::map<QByteArray, Entry> _entries;
    size_t _aheadEntries = 0;
    bool _stop = false;
    std::vector<std::thread> _threads;
};

class Updater {
public:
    explicit Updater(trevl_s *ctx)
        : _ctx(ctx)
        , _d(ctx->d.get())
    {
        if (ctx->journal) {
            _journalName = QFileInfo(ctx->journal->databaseFilePath()).fileName().toUtf8();
        }
    }

    int run();

private:
    bool aborted() const { return _ctx->abort_requested.load(); }
    int abortFail() { return fail(_ctx, TREVL_ERR_ABORTED, QByteArray()); }

    int checkLocalRoot();
    int listRemote(const QByteArray &dir, trevl_file_stat_t *dirRec);
    int listingFailed(const QByteArray &dir, trevl_file_stat_t *dirRec, int err);
    int processRemoteFolder(trevl_file_stat_t *folder);
    int reuseRemote(const QByteArray &dir);
    bool askBlackList(const QByteArray &path, bool *answer);
    // Hands the folders about to be listed to the prefetch hook.
    int announceListings(const std::vector<trevl_file_stat_t *> &folders);

    int readLocal(const QByteArray &dir, trevl_file_stat_t *dirRec, bool forceDisk);
    int readLocalFromDisk(const QByteArray &dir, trevl_file_stat_t *dirRec);
    int readLocalFromJournal(const QByteArray &dir);
    // Reads one entry from disk; a folder with its whole subtree. Null when there is no record.
    // dirFd, when not -1, is the open folder dir: the entry is looked at relative to it. knownStat,
    // when given, is that look already made (knownErr its errno).
    int readLocalEntry(const QByteArray &dir, const QByteArray &name, trevl_file_stat_t *parent, bool forceDisk,
        int dirFd = -1, const struct stat *knownStat = nullptr, int knownErr = 0);
    // Whether readLocal reads dir from disk (forceDisk as it would be passed).
    bool readsLocalFromDisk(const QByteArray &dir, bool forceDisk);
    // Asks the prefetch for those of dir's subfolders (names, in the walk's order) that the walk
    // will read from disk: the same checks the walk makes before it descends.
    void askAhead(const QByteArray &dir, const std::vector<QByteArray> &subfolders);

    bool isOwnFile(const QByteArray &dir, const QByteArray &name) const;
    bool inRename(const QByteArray &path) const
    {
        for (const auto &rn : _d->remoteRenames) {
            if (path == rn.source || isBelow(path, rn.source) || path == rn.target || isBelow(path, rn.target))
                return true;
        }
        return false;
    }
    TrevlExcludeType excludeTest(const QByteArray &path, bool isDir) const
    {
        return _ctx->exclude_traversal_fn ? _ctx->exclude_traversal_fn(path, isDir) : TrevlNotExcluded;
    }
    // Rows 9-13 of the entry checks, common to both sides. True when the entry may be descended.
    bool classify(trevl_file_stat_t *rec, const QByteArray &name, TrevlExcludeType excl, trevl_file_stat_t *parent);
    void markIgnored(trevl_file_stat_t *rec, int status, trevl_file_stat_t *parent, bool countsForParent = true)
    {
        rec->instruction = INST_IGNORE;
        rec->error_status = status;
        if (countsForParent && parent)
            parent->has_ignored_files = 1;
    }
    void fillFromJournal(trevl_file_stat_t *rec, const JournalEntry &j)
    {
        rec->etag.share(j.etag());
        rec->file_id.share(j.fileId());
        rec->remote_perm = j.remotePerm();
        rec->set_e2e_name(_d->snapshot.e2eName(&j));
    }

    trevl_s *_ctx;
    trevl_core_private *_d;
    QByteArray _journalName;
    int _entriesSinceAbortCheck = 0;
    std::unique_ptr<LocalPrefetch> _prefetch;
};

int Updater::run()
{
    if (aborted())
        return abortFail();
    if (!_ctx->journal || !_ctx->journal->isConnected()) {
        return fail(_ctx, TREVL_ERR_JOURNAL,
            _ctx->journal ? _ctx->journal->databaseFilePath().toUtf8() + ": the journal cannot be opened"
                          : QByteArray("no journal"));
    }
    const auto &cb = _ctx->callbacks;
    if (cb.remote_prefetch_hook && cb.remote_opendir_hook && cb.remote_readdir_hook && cb.remote_closedir_hook) {
        // The root is always listed first: its listing can be on its way while the journal is read.
        cb.remote_prefetch_hook({ trevl_prefetch_candidate { QByteArray(), true, {}, {} } }, cb.hooks_userdata);
        if (aborted())
            return abortFail();
    }
    if (!_d->snapshot.load(_ctx->journal))
        return fail(
            _ctx, TREVL_ERR_JOURNAL, _ctx->journal->databaseFilePath().toUtf8() + ": the journal cannot be read");

    if (int r = checkLocalRoot())
        return r;

    if (!_ctx->callbacks.remote_opendir_hook || !_ctx->callbacks.remote_readdir_hook
        || !_ctx->callbacks.remote_closedir_hook) {
        return fail(_ctx, TREVL_ERR_OPENDIR, "no remote listing hooks are installed");
    }
    if (int r = listRemote(QByteArray(), nullptr))
        return r;
    _prefetch = std::make_unique<LocalPrefetch>();
    const int localResult = readLocal(QByteArray(), nullptr, false);
    _prefetch.reset();
    if (localResult)
        return localResult;
    _d->remote.squeeze();
    _d->local.squeeze();
    // Room the update gave back (the folders' lists before squeezing, the listings) stays with
    // the allocator; the walk that comes next allocates on another thread, from memory of its own,
    // and never reuses this thread's share: it would only add to the run's peak.
    releaseFreedMemory(_d->local.size() + _d->remote.size());
    qCInfo(lcCore) << "update done:" << _d->local.size() << "local and" << _d->remote.size() << "remote records,"
                   << _d->remoteRenames.size() << "remote folder renames";
    return 0;
}

int Updater::checkLocalRoot()
{
    QByteArray root = _ctx->local_path;
    if (root.size() > 1 && root.endsWith('/'))
        root.chop(1);
    struct stat st;
    // The root alone may be a symbolic link to a folder.
    if (::stat(root.constData(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT)
            return fail(_ctx, TREVL_ERR_NOT_FOUND, _ctx->local_path);
        return fail(
            _ctx, err == EACCES ? TREVL_ERR_PERMISSION : TREVL_ERR_OPENDIR, root + ": " + QByteArray(strerror(err)));
    }
    if (!S_ISDIR(st.st_mode))
        return fail(_ctx, TREVL_ERR_OPENDIR, root + ": " + QByteArray(strerror(ENOTDIR)));
    if (::access(root.constData(), R_OK | X_OK) != 0) {
        const int err = errno;
        return fail(
            _ctx, err == EACCES ? TREVL_ERR_PERMISSION : TREVL_ERR_OPENDIR, root + ": " + QByteArray(strerror(err)));
    }
    _d->localRootInode = st.st_ino;

    // A replaced folder or an unmounted disk must not read as "everything was deleted".
    const quint64 stored = _ctx->journal->localRootInode();
    if (stored != 0 && stored != quint64(st.st_ino)) {
        const auto top = _d->snapshot.children(QByteArray());
        bool anyPresent = top.isEmpty();
        for (const auto *j : top) {
            struct stat cst;
            if (::lstat((_ctx->local_path + j->path()).constData(), &cst) == 0) {
                anyPresent = true;
                break;
            }
        }
        if (!anyPresent) {
            return fail(_ctx, TREVL_ERR_NOT_FOUND, root + " (the folder was replaced or its disk is not mounted)");
        }
        qCInfo(lcCore) << "the local folder's identity changed but its content is there; going on";
    }
    return 0;
}

bool Updater::isOwnFile(const QByteArray &dir, const QByteArray &name) const
{
    // The journal family, even when no exclude test is installed.
    if (!dir.isEmpty() || _journalName.isEmpty() || !name.startsWith(_journalName))
        return false;
    const QByteArray rest = name.mid(_journalName.size());
    return rest.isEmpty() || rest == "-wal" || rest == "-shm" || rest == "-journal";
}

bool Updater::classify(trevl_file_stat_t *rec, const QByteArray &name, TrevlExcludeType excl, trevl_file_stat_t *parent)
{
    const bool isDir = rec->type == TREVL_FTW_TYPE_DIR;
    if (depthOf(rec->path) > kMaxDepth) {
        markIgnored(rec, TREVL_SKIP_TOO_DEEP, parent);
        return false;
    }
    if (_ctx->ignore_hidden_files && name.startsWith('.')) {
        markIgnored(rec, TREVL_SKIP_HIDDEN, parent);
        return false;
    }
    if (excl == TrevlExcluded || excl == TrevlExcludedDeletable) {
        const bool deletable = excl == TrevlExcludedDeletable;
        markIgnored(rec, TREVL_SKIP_IGNORE_LIST, parent, !deletable);
        if (deletable)
            rec->core_flags |= Deletable;
        return false;
    }
    const bool conflict = excl == TrevlExcludedConflict
        || (name.contains("(conflicted copy ") && Brelo::Utility::isConflictFile(QString::fromUtf8(name)));
    if (conflict) {
        if (excl == TrevlExcludedConflict || !_ctx->upload_conflict_files) {
            markIgnored(rec, TREVL_SKIP_CONFLICT_FILE, parent);
            return false;
        }
        rec->error_status = TREVL_SKIP_CONFLICT_FILE;
    }
    return isDir;
}

// ---- remote side ----

bool Updater::askBlackList(const QByteArray &path, bool *answer)
{
    *answer = false;
    if (!_ctx->callbacks.checkSelectiveSyncBlackListHook)
        return true;
    if (aborted())
        return false;
    *answer = _ctx->callbacks.checkSelectiveSyncBlackListHook(_ctx->callbacks.hooks_userdata, path);
    return !aborted();
}

int Updater::listingFailed(const QByteArray &dir, trevl_file_stat_t *dirRec, int err)
{
    if (aborted())
        return abortFail();
    QByteArray detail = _ctx->error_string ? QByteArray(_ctx->error_string) : QByteArray();
    if (detail.isEmpty())
        detail = dir.isEmpty() ? QByteArray("/") : dir;
    if (dirRec && (err == TREVL_ERRNO_STORAGE_UNAVAILABLE || err == TREVL_ERRNO_FORBIDDEN)) {
        // The folder is reported and kept as it is on both sides; the run goes on.
        dirRec->instruction = INST_ERROR;
        dirRec->error_status
            = err == TREVL_ERRNO_STORAGE_UNAVAILABLE ? TREVL_ERR_STORAGE_UNAVAILABLE : TREVL_ERR_FORBIDDEN;
        qCWarning(lcCore) << "remote folder not available:" << dir << err << detail;
        trevl_set_error_string(_ctx, nullptr);
        return 0;
    }
    trevl_status_codes_e status;
    switch (err) {
    case TREVL_ERRNO_SERVICE_UNAVAILABLE:
        status = TREVL_ERR_SERVICE_UNAVAILABLE;
        break;
    case TREVL_ERRNO_STORAGE_UNAVAILABLE:
        status = TREVL_ERR_STORAGE_UNAVAILABLE;
        break;
    case TREVL_ERRNO_FORBIDDEN:
        status = TREVL_ERR_FORBIDDEN;
        break;
    case EPERM:
    case EACCES:
        status = TREVL_ERR_PERMISSION;
        break;
    case ENOENT:
        status = TREVL_ERR_NOT_FOUND;
        break;
    case EAGAIN:
        status = TREVL_ERR_TIMEOUT;
        break;
    case ENOSPC:
        status = TREVL_ERR_NO_SPACE;
        break;
    case EIO:
        status = TREVL_ERR_HTTP;
        break;
    default:
        status = TREVL_ERR_OPENDIR;
        break;
    }
    return fail(_ctx, status, detail);
}

int Updater::listRemote(const QByteArray &dir, trevl_file_stat_t *dirRec)
{
    if (aborted())
        return abortFail();
    auto &cb = _ctx->callbacks;
    errno = 0;
    trevl_vio_handle_t *handle = cb.remote_opendir_hook(dir.constData(), cb.hooks_userdata);
    const int err = errno;
    if (!handle)
        return listingFailed(dir, dirRec, err);
    // The handle is ours to close even after an abort: closing only frees it.
    struct Closer {
        trevl_callbacks_s &cb;
        trevl_vio_handle_t *h;
        ~Closer() { cb.remote_closedir_hook(h, cb.hooks_userdata); }
    };
    std::vector<trevl_file_stat_t *> folders;
    {
        Closer closer { cb, handle };
        if (aborted())
            return abortFail();
        _d->remoteListed.insert(dir);
        ListedNames names(dir);
        while (true) {
            if (aborted())
                return abortFail();
            // The hook moves the entry into a record of ours: no heap block per entry.
            trevl_file_stat_t entry;
            const bool more = cb.remote_readdir_hook(handle, &entry, cb.hooks_userdata);
            if (aborted())
                return abortFail();
            if (!more)
                break;
            trevl_file_stat_t *const rec = &entry;
            const QByteArray name = rec->path;
            const bool tooLong = name.size() > kMaxRemoteName;
            if (!tooLong && !trevl_is_valid_remote_name(name)) {
                qCWarning(lcCore) << "refused remote name in" << dir << ":" << name.toPercentEncoding();
                if (dirRec)
                    dirRec->has_ignored_files = 1;
                continue;
            }
            if (tooLong
                && (name.contains('/') || name.contains('\0') || name == "." || name == ".." || name.isEmpty())) {
                qCWarning(lcCore) << "refused remote name in" << dir;
                if (dirRec)
                    dirRec->has_ignored_files = 1;
                continue;
            }
            if (!dir.isEmpty())
                rec->path = childPath(dir, name);
            if (rec->type != TREVL_FTW_TYPE_DIR && rec->type != TREVL_FTW_TYPE_FILE)
                rec->type = TREVL_FTW_TYPE_FILE;
            // Only a folder's owner is ever asked for (by the new-folder question).
            if (rec->type != TREVL_FTW_TYPE_DIR)
                rec->set_owner({});
            const TrevlExcludeType excl = excludeTest(rec->path, rec->type == TREVL_FTW_TYPE_DIR);
            if (excl == TrevlExcludedSilent || isOwnFile(dir, name))
                continue;
            if (names.contains(name)) {
                qCWarning(lcCore) << "remote folder lists a name twice; the second is dropped:" << rec->path;
                if (dirRec)
                    dirRec->has_ignored_files = 1;
                continue;
            }
            rec->instruction = INST_NONE;
            rec->error_status = 0;
            rec->core_flags = 0;
            rec->set_rename_path({});
            bool unchanged = false;
            if (const auto *j = _d->snapshot.find(rec->path)) {
                rec->inode = j->_inode;
                // Share the journal's bytes where they are equal: large trees stay small.
                rec->path.share(j->path());
                unchanged = rec->etag.shareIfEqual(j->etag());
                rec->file_id.shareIfEqual(j->fileId());
                rec->checksum_header.shareIfEqual(j->checksumHeader());
            } else {
                rec->inode = 0;
            }
            bool descend;
            if (tooLong) {
                markIgnored(rec, TREVL_SKIP_NAME_TOO_LONG, dirRec);
                descend = false;
            } else {
                descend = classify(rec, name, excl, dirRec);
            }
            // An entry the server did not change most likely becomes no sync item: its strings
            // are kept compactly; the others' stay as they are for the items made of them.
            trevl_file_stat_t *raw = _d->remote.add(
                std::move(*rec), unchanged ? Tree::OwnStrings::IntoArena : Tree::OwnStrings::KeptForItem);
            names.insert(raw);
            if (descend)
                folders.push_back(raw);
        }
    }
    if (aborted())
        return abortFail();
    std::sort(folders.begin(), folders.end(),
        [](const trevl_file_stat_t *a, const trevl_file_stat_t *b) { return a->path < b->path; });
    if (int r = announceListings(folders))
        return r;
    for (trevl_file_stat_t *f : folders) {
        if (int r = processRemoteFolder(f))
            return r;
    }
    return 0;
}

int Updater::announceListings(const std::vector<trevl_file_stat_t *> &folders)
{
    if (!_ctx->callbacks.remote_prefetch_hook || folders.empty())
        return 0;
    std::vector<trevl_prefetch_candidate> next;
    for (const trevl_file_stat_t *f : folders) {
        const JournalEntry *j = _d->snapshot.find(f->path);
        // The same test processRemoteFolder makes: these come from the journal, not the server.
        if (_ctx->read_remote_from_db && j && j->isDirectory() && !j->etag().isEmpty()
            && j->etag() != Brelo::kInvalidEtag && j->etag() == f->etag)
            continue;
        // A folder the server renamed is judged (black list, selective sync) only once its
        // rename is known, in processRemoteFolder: never list it ahead of that.
        if (!j && !f->file_id.isEmpty()) {
            const JournalEntry *x = _d->snapshot.uniqueByFileId(f->file_id);
            if (x && x->isDirectory() && x->path() != f->path)
                continue;
        }
        bool black = false;
        if (!askBlackList(f->path, &black))
            return abortFail();
        if (black)
            continue;
        next.push_back({ f->path, j != nullptr, f->remote_perm, f->owner() });
    }
    if (!next.empty())
        _ctx->callbacks.remote_prefetch_hook(next, _ctx->callbacks.hooks_userdata);
    return aborted() ? abortFail() : 0;
}

int Updater::processRemoteFolder(trevl_file_stat_t *folder)
{
    const QByteArray path = folder->path;
    const JournalEntry *j = _d->snapshot.find(path);
    bool renameTarget = false;
    if (!j && !folder->file_id.isEmpty()) {
        const JournalEntry *x = _d->snapshot.uniqueByFileId(folder->file_id);
        if (x && x->isDirectory() && x->path() != path && !_d->remoteListed.contains(x->path())) {
            _d->remoteRenames.push_back({ x->path(), path });
            renameTarget = true;
            qCInfo(lcCore) << "remote folder rename seen:" << x->path() << "->" << path;
        }
    }
    bool black = false;
    if (!askBlackList(path, &black))
        return abortFail();
    if (black) {
        folder->core_flags |= BlackListed;
        return 0;
    }
    if (!j && !renameTarget && _ctx->callbacks.checkSelectiveSyncNewFolderHook) {
        if (aborted())
            return abortFail();
        const bool leaveOut = _ctx->callbacks.checkSelectiveSyncNewFolderHook(
            _ctx->callbacks.hooks_userdata, path, folder->remote_perm, folder->owner());
        if (aborted())
            return abortFail();
        if (leaveOut) {
            folder->core_flags |= LeftOut;
            return 0;
        }
    }
    if (_ctx->read_remote_from_db && j && j->isDirectory() && !j->etag().isEmpty() && j->etag() != Brelo::kInvalidEtag
        && j->etag() == folder->etag) {
        return reuseRemote(path);
    }
    return listRemote(path, folder);
}

int Updater::reuseRemote(const QByteArray &dir)
{
    _d->remoteListed.insert(dir);
    trevl_file_stat_t *dirRec = _d->remote.find(dir);
    std::vector<trevl_file_stat_t *> folders;
    for (const JournalEntry *j : _d->snapshot.children(dir)) {
        const QByteArray name = j->path().mid(dir.isEmpty() ? 0 : dir.size() + 1);
        if (!trevl_is_valid_remote_name(name))
            continue;
        std::unique_ptr<trevl_file_stat_t> rec(new trevl_file_stat_t);
        rec->path.share(j->path());
        rec->type = j->type() == TREVL_FTW_TYPE_DIR ? TREVL_FTW_TYPE_DIR : TREVL_FTW_TYPE_FILE;
        rec->size = j->_fileSize;
        rec->modtime = j->modtime();
        rec->checksum_header.share(j->checksumHeader());
        fillFromJournal(rec.get(), *j);
        rec->has_ignored_files = j->serverHasIgnoredFiles() ? 1 : 0;
        rec->inode = j->_inode;
        rec->core_flags = FromJournal;
        const TrevlExcludeType excl = excludeTest(rec->path, rec->type == TREVL_FTW_TYPE_DIR);
        if (excl == TrevlExcludedSilent || isOwnFile(dir, name))
            continue;
        const bool descend = classify(rec.get(), name, excl, dirRec);
        trevl_file_stat_t *raw = _d->remote.add(std::move(*rec));
        if (descend)
            folders.push_back(raw);
    }
    for (trevl_file_stat_t *f : folders) {
        bool black = false;
        if (!askBlackList(f->path, &black))
            return abortFail();
        if (black) {
            f->core_flags |= BlackListed;
            continue;
        }
        if (int r = reuseRemote(f->path))
            return r;
    }
    return 0;
}

// ---- local side ----

bool Updater::readsLocalFromDisk(const QByteArray &dir, bool forceDisk)
{
    bool disk = forceDisk || !_ctx->should_discover_locally_fn;
    if (!disk && !dir.isEmpty()) {
        // A folder the server side acts on as a whole is read from disk with all it holds.
        const trevl_file_stat_t *r = _d->remote.find(dir);
        if (!r || r->type != TREVL_FTW_TYPE_DIR || (r->core_flags & BlackListed) || inRename(dir))
            disk = true;
    }
    if (!disk) {
        if (dir.isEmpty()) {
            disk = _d->snapshot.isEmpty();
        } else {
            const auto *j = _d->snapshot.find(dir);
            disk = !j || !j->isDirectory();
        }
    }
    return disk || _ctx->should_discover_locally_fn(dir);
}

void Updater::askAhead(const QByteArray &dir, const std::vector<QByteArray> &subfolders)
{
    std::vector<QByteArray> ahead;
    for (const QByteArray &name : subfolders) {
        const QByteArray rel = childPath(dir, name);
        const QByteArray abs = _ctx->local_path + rel;
        if (!isValidUtf8(name) || isOwnFile(dir, name) || abs.size() > kMaxLocalPath)
            continue;
        const TrevlExcludeType excl = excludeTest(rel, true);
        if (excl == TrevlExcludedSilent)
            continue;
        trevl_file_stat_t probe;
        probe.path = rel;
        probe.type = TREVL_FTW_TYPE_DIR;
        if (classify(&probe, name, excl, nullptr) && readsLocalFromDisk(rel, false))
            ahead.push_back(abs);
    }
    _prefetch->want(ahead);
}

int Updater::readLocal(const QByteArray &dir, trevl_file_stat_t *dirRec, bool forceDisk)
{
    if (aborted())
        return abortFail();
    return readsLocalFromDisk(dir, forceDisk) ? readLocalFromDisk(dir, dirRec) : readLocalFromJournal(dir);
}

int Updater::readLocalFromDisk(const QByteArray &dir, trevl_file_stat_t *dirRec)
{
    const QByteArray abs = _ctx->local_path + dir;
    if (_ctx->callbacks.update_callback)
        _ctx->callbacks.update_callback(true, dir.constData(), _ctx->callbacks.update_callback_userdata);
    // A folder read ahead comes with its names sorted and every entry looked at.
    const std::unique_ptr<LocalPrefetch::Listing> pre = _prefetch ? _prefetch->take(abs) : nullptr;
    // The names one after another, each with its NUL, and where each starts: a folder of a million
    // entries would otherwise hold a million small allocations while its entries are looked at.
    std::vector<char> ownBytes;
    std::vector<quint32> ownNames;
    DIR *dp = pre ? nullptr : ::opendir(abs.constData());
    if (!pre && !dp) {
        const int err = errno;
        if (!dirRec) {
            return fail(_ctx, err == EACCES || err == EPERM ? TREVL_ERR_PERMISSION : TREVL_ERR_OPENDIR,
                abs + ": " + QByteArray(strerror(err)));
        }
        trevl_file_stat_t *parent = _d->local.find(parentPath(dir));
        if (err == EACCES || err == EPERM) {
            dirRec->instruction = INST_ERROR;
            dirRec->error_status = TREVL_ERR_PERMISSION;
            if (parent)
                parent->has_ignored_files = 1;
        } else {
            markIgnored(dirRec, TREVL_SKIP_STAT_FAILED, parent);
        }
        qCWarning(lcCore) << "local folder cannot be read:" << dir << strerror(err);
        return 0;
    }
    while (dp) {
        if (++_entriesSinceAbortCheck >= 256) {
            _entriesSinceAbortCheck = 0;
            if (aborted()) {
                ::closedir(dp);
                return abortFail();
            }
        }
        errno = 0;
        struct dirent *de = ::readdir(dp);
        if (!de) {
            const int err = errno;
            if (err != 0) {
                ::closedir(dp);
                return fail(_ctx, TREVL_ERR_READDIR, abs + ": " + QByteArray(strerror(err)));
            }
            break;
        }
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0)
            continue;
        const size_t len = std::strlen(de->d_name);
        if (ownBytes.size() + len + 2 > std::numeric_limits<quint32>::max()) {
            ::closedir(dp);
            return fail(_ctx, TREVL_ERR_READDIR, abs + ": " + QByteArray(strerror(ENOMEM)));
        }
        // The entry's type as the folder told it goes right before its name.
        ownBytes.push_back(char(de->d_type));
        ownNames.push_back(quint32(ownBytes.size()));
        ownBytes.insert(ownBytes.end(), de->d_name, de->d_name + len + 1);
    }
    _d->localRead.insert(dir);
    const std::vector<quint32> &names = pre ? pre->names : ownNames;
    const char *base = pre ? pre->nameBytes.data() : ownBytes.data();
    // Byte order, as the names' own comparison has it.
    if (!pre)
        std::sort(ownNames.begin(), ownNames.end(),
            [base](quint32 a, quint32 b) { return std::strcmp(base + a, base + b) < 0; });
    if (_prefetch) {
        std::vector<QByteArray> subfolders;
        for (size_t i = 0; i < names.size(); ++i) {
            const bool isDir = pre ? pre->statErrors[i] == 0 && S_ISDIR(pre->stats[i].st_mode)
                                   : static_cast<unsigned char>(base[names[i] - 1]) == DT_DIR;
            if (isDir)
                subfolders.push_back(QByteArray::fromRawData(base + names[i], int(std::strlen(base + names[i]))));
        }
        askAhead(dir, subfolders);
    }
    // A folder read here stays open while its entries are looked at: each lookup is then one step
    // from it instead of a walk of the whole path (one descriptor per level, and depth is limited).
    int result = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        const QByteArray name = QByteArray::fromRawData(base + names[i], int(std::strlen(base + names[i])));
        result = pre ? readLocalEntry(dir, name, dirRec, false, -1, &pre->stats[i], pre->statErrors[i])
                     : readLocalEntry(dir, name, dirRec, false, ::dirfd(dp));
        if (result)
            break;
    }
    if (dp)
        ::closedir(dp);
    return result;
}

int Updater::readLocalEntry(const QByteArray &dir, const QByteArray &name, trevl_file_stat_t *parent, bool forceDisk,
    int dirFd, const struct stat *knownStat, int knownErr)
{
    const QByteArray rel = childPath(dir, name);
    const QByteArray abs = _ctx->local_path + rel;
    struct stat st;
    bool statOk;
    int statErr;
    if (knownStat) {
        statOk = knownErr == 0;
        statErr = knownErr;
        if (statOk)
            st = *knownStat;
    } else {
        statOk = (dirFd >= 0 ? ::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW)
                             : ::lstat(abs.constData(), &st))
            == 0;
        statErr = statOk ? 0 : errno;
    }
    if (!statOk && statErr == ENOENT)
        return 0; // vanished since the listing: nothing to record
    const bool isDir = statOk && S_ISDIR(st.st_mode);
    const TrevlExcludeType excl = excludeTest(rel, isDir);
    if (excl == TrevlExcludedSilent || isOwnFile(dir, name))
        return 0;

    std::unique_ptr<trevl_file_stat_t> rec(new trevl_file_stat_t);
    const JournalEntry *known = _d->snapshot.find(rel);
    if (known)
        rec->path.share(known->path());
    else
        rec->path = rel;
    if (statOk) {
        rec->modtime = st.st_mtime;
        rec->inode = st.st_ino;
        rec->size = isDir ? 0 : st.st_size;
    }
    if (!isValidUtf8(name)) {
        rec->type = isDir ? TREVL_FTW_TYPE_DIR : TREVL_FTW_TYPE_FILE;
        markIgnored(rec.get(), TREVL_SKIP_CANNOT_ENCODE, parent);
        _d->local.add(std::move(*rec));
        return 0;
    }
    if (statOk && S_ISLNK(st.st_mode)) {
        rec->type = TREVL_FTW_TYPE_SKIP;
        markIgnored(rec.get(), TREVL_SKIP_SYMLINK, parent);
        _d->local.add(std::move(*rec));
        return 0;
    }
    if (statOk && !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
        qCDebug(lcCore) << "special file left alone:" << rel;
        return 0;
    }
    if (!statOk) {
        rec->type = TREVL_FTW_TYPE_SKIP;
        markIgnored(rec.get(), TREVL_SKIP_STAT_FAILED, parent);
        _d->local.add(std::move(*rec));
        return 0;
    }
    rec->type = isDir ? TREVL_FTW_TYPE_DIR : TREVL_FTW_TYPE_FILE;
    if (abs.size() > kMaxLocalPath) {
        markIgnored(rec.get(), TREVL_SKIP_NAME_TOO_LONG, parent);
        _d->local.add(std::move(*rec));
        return 0;
    }
    const bool descend = classify(rec.get(), name, excl, parent);
    if (const JournalEntry *j = known) {
        fillFromJournal(rec.get(), *j);
        const bool sameType = j->type() == int(rec->type);
        if (sameType && !isDir) {
            const bool sameSize = j->_fileSize == rec->size;
            const bool sameTime = j->modtime() == rec->modtime;
            const bool sameInode = j->_inode == rec->inode;
            if (sameSize && sameTime && sameInode && !j->racy()) {
                rec->checksum_header.share(j->checksumHeader());
            } else if (sameSize && _ctx->checksum_hook && knownChecksumType(j->checksumHeader())) {
                rec->checksum_header = _ctx->checksum_hook(abs, j->checksumHeader(), _ctx->checksum_userdata);
            }
        }
    } else if (!isDir && _ctx->checksum_hook) {
        const trevl_file_stat_t *r = _d->remote.find(rel);
        if (r && r->type == TREVL_FTW_TYPE_FILE && r->size == rec->size && !r->checksum_header.isEmpty()
            && knownChecksumType(r->checksum_header)) {
            rec->checksum_header = _ctx->checksum_hook(abs, r->checksum_header, _ctx->checksum_userdata);
        }
    }
    trevl_file_stat_t *raw = _d->local.add(std::move(*rec));
    if (descend)
        return readLocal(rel, raw, forceDisk);
    return 0;
}

int Updater::readLocalFromJournal(const QByteArray &dir)
{
    if (aborted())
        return abortFail();
    trevl_file_stat_t *dirRec = dir.isEmpty() ? nullptr : _d->local.find(dir);
    const bool remoteDirKnown = _d->remoteListed.contains(dir);
    for (const JournalEntry *j : _d->snapshot.children(dir)) {
        const QByteArray name = j->path().mid(dir.isEmpty() ? 0 : dir.size() + 1);
        const trevl_file_stat_t *r = _d->remote.find(j->path());
        // Anything the server side would act on is looked at on disk, never taken from the journal;
        // so is a racy file record, whose metadata cannot tell an edit made in its second.
        const bool remoteActs = !remoteDirKnown || !r || r->type != j->type() || r->etag != j->etag()
            || (r->core_flags & (BlackListed | LeftOut)) || r->instruction == INST_ERROR
            || (j->type() != TREVL_FTW_TYPE_DIR && j->type() != TREVL_FTW_TYPE_FILE);
        const bool racyFile = j->racy() && j->type() == TREVL_FTW_TYPE_FILE;
        if (remoteActs || racyFile || inRename(j->path())) {
            _d->localChecked.insert(j->path());
            if (int r2 = readLocalEntry(dir, name, dirRec, true))
                return r2;
            continue;
        }
        const TrevlExcludeType excl = excludeTest(j->path(), j->isDirectory());
        if (excl == TrevlExcludedSilent)
            continue;
        std::unique_ptr<trevl_file_stat_t> rec(new trevl_file_stat_t);
        rec->path.share(j->path());
        rec->type = unsigned(j->type());
        rec->modtime = j->modtime();
        rec->size = j->isDirectory() ? 0 : j->_fileSize;
        rec->inode = j->_inode;
        rec->checksum_header.share(j->checksumHeader());
        rec->core_flags = FromJournal;
        fillFromJournal(rec.get(), *j);
        const bool descend = classify(rec.get(), name, excl, dirRec);
        trevl_file_stat_t *raw = _d->local.add(std::move(*rec));
        if (descend) {
            if (int r2 = readLocalFromJournal(raw->path))
                return r2;
        }
    }
    // Entries new on the server: look whether the same name exists locally. Those with a journal
    // entry were the folder's journal children above.
    for (const trevl_file_stat_t *r : _d->remote.children(dir)) {
        if (_d->snapshot.find(r->path))
            continue;
        const QByteArray name = r->path.mid(dir.isEmpty() ? 0 : dir.size() + 1);
        _d->localChecked.insert(r->path);
        if (int r2 = readLocalEntry(dir, name, dirRec, true))
            return r2;
    }
    return 0;
}

} // namespace

int trevl_update(trevl_s *ctx)
{
    if (!ctx)
        return -1;
    ctx->d->clear();
    ctx->status = TREVL_OK;
    trevl_set_error_string(ctx, nullptr);
    ctx->d->treesAvailable = true;
    Updater updater(ctx);
    return updater.run();
}

// The sync-core context, its status functions, the tree walks and the rename bookkeeping.

#include "trevl.h"
#include "syncjournaldb.h"
#include "trevlprivate.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#ifdef __GLIBC__
#include <malloc.h>
#endif

Q_LOGGING_CATEGORY(lcCore, "pellarin.sync.core", QtInfoMsg)

using namespace TrevlCore;

namespace TrevlCore {

bool itemLess(const char *a, int na, const char *b, int nb)
{
    const size_t n = size_t(std::min(na, nb));
    const auto *pa = reinterpret_cast<const unsigned char *>(a);
    const auto *pb = reinterpret_cast<const unsigned char *>(b);
    // Paths compared here mostly share a long prefix: skip it a word at a time.
    size_t i = 0;
    for (; i + sizeof(quint64) <= n; i += sizeof(quint64)) {
        quint64 x, y;
        std::memcpy(&x, pa + i, sizeof x);
        std::memcpy(&y, pb + i, sizeof y);
        if (x != y)
            break;
    }
    while (i < n && pa[i] == pb[i])
        ++i;
    if (i == n)
        return na < nb;
    const int ka = pa[i] == '/' ? -1 : pa[i];
    const int kb = pb[i] == '/' ? -1 : pb[i];
    return ka < kb;
}

namespace {
    // The length of a path's folder part: up to its last "/", or 0.
    int folderPartOf(const TrevlString &path)
    {
        const int slash = path.lastIndexOf('/');
        return slash < 0 ? 0 : slash;
    }
    quint32 hashOfFolder(const char *dir, int size)
    {
        return quint32(qHashBits(dir, size_t(size), 0));
    }
}

trevl_file_stat_t *Tree::add(trevl_file_stat_t &&rec, OwnStrings strings)
{
    if (_count >= size_t(std::numeric_limits<quint32>::max()))
        throw std::length_error("tree too large"); // positions are 32 bits
    if (_count % kBlockSize == 0)
        _blocks.emplace_back(new trevl_file_stat_t[kBlockSize]);
    const auto index = quint32(_count);
    trevl_file_stat_t *raw = &_blocks.back()[_count % kBlockSize];
    ++_count;
    // The fields move over without copying.
    *raw = std::move(rec);
    _arena->adopt(raw->path);
    if (strings == OwnStrings::IntoArena) {
        _arena->adopt(raw->etag);
        _arena->adopt(raw->file_id);
        _arena->adopt(raw->checksum_header);
    }
    _ordered.clear();

    const int dirSize = folderPartOf(raw->path);
    const quint32 hash = hashOfFolder(raw->path.constData(), dirSize);
    Folder *folder = slotFor(raw->path.constData(), dirSize, hash);
    if (folder->count == 0) {
        if ((_folderCount + 1) * 4 > _folders.size() * 3) {
            growFolders();
            folder = slotFor(raw->path.constData(), dirSize, hash);
        }
        ++_folderCount;
        *folder = Folder();
        folder->hash = hash;
        folder->keyRecord = index;
        folder->first = index;
        folder->count = 1;
        return raw;
    }
    if (folder->list < 0) {
        const quint32 last = folder->first + folder->count - 1;
        if (last + 1 == index && at(last)->path < raw->path) {
            ++folder->count;
            return raw;
        }
        // Not the run's next record in order: the folder gets a list from here on.
        auto list = std::make_unique<std::vector<quint32>>();
        list->reserve(folder->count + 1);
        for (quint32 i = 0; i < folder->count; ++i)
            list->push_back(folder->first + i);
        if (_lists.size() >= size_t(std::numeric_limits<qint32>::max()))
            throw std::length_error("too many folders");
        folder->list = qint32(_lists.size());
        _lists.push_back(std::move(list));
    }
    std::vector<quint32> &items = *_lists[size_t(folder->list)];
    if (!(at(items.back())->path < raw->path))
        folder->sorted = false;
    items.push_back(index);
    ++folder->count;
    return raw;
}

Tree::Folder *Tree::slotFor(const char *dir, int size, quint32 hash) const
{
    if (_folders.empty())
        _folders.resize(16);
    const size_t mask = _folders.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        Folder &slot = _folders[i];
        if (slot.count == 0)
            return &slot;
        if (slot.hash != hash)
            continue;
        const TrevlString &key = at(slot.keyRecord)->path;
        if (folderPartOf(key) == size && std::memcmp(key.constData(), dir, size_t(size)) == 0)
            return &slot;
    }
}

void Tree::growFolders()
{
    std::vector<Folder> old(std::max<size_t>(16, _folders.size() * 2));
    old.swap(_folders);
    const size_t mask = _folders.size() - 1;
    for (const Folder &f : old) {
        if (f.count == 0)
            continue;
        size_t i = f.hash & mask;
        while (_folders[i].count != 0)
            i = (i + 1) & mask;
        _folders[i] = f;
    }
}

Tree::Folder *Tree::folderOf(const char *dir, int size) const
{
    if (_folderCount == 0)
        return nullptr;
    Folder *folder = slotFor(dir, size, hashOfFolder(dir, size));
    if (folder->count == 0)
        return nullptr;
    // Sorted on first use, so that iterating a folder and looking up in it never reorder each other.
    if (!folder->sorted) {
        std::vector<quint32> &items = *_lists[size_t(folder->list)];
        std::sort(items.begin(), items.end(), [this](quint32 a, quint32 b) { return at(a)->path < at(b)->path; });
        folder->sorted = true;
    }
    return folder;
}

Tree::Children Tree::childrenOf(const Folder *folder) const
{
    if (!folder)
        return Children(this, nullptr);
    if (folder->list >= 0)
        return Children(this, _lists[size_t(folder->list)].get());
    return Children(this, folder->first, folder->count);
}

trevl_file_stat_t *Tree::find(const char *path, int size) const
{
    if (size <= 0)
        return nullptr;
    const char *slash = static_cast<const char *>(memrchr(path, '/', size_t(size)));
    const Children items = childrenOf(folderOf(path, slash ? int(slash - path) : 0));
    // First record not before path.
    size_t lo = 0, hi = items.size();
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (items[mid]->path.compare(path, size) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < items.size() && items[lo]->path.equals(path, size) ? items[lo] : nullptr;
}

Tree::Children Tree::children(const QByteArray &dir) const
{
    return childrenOf(folderOf(dir));
}

Tree::Children Tree::ordered()
{
    if (_ordered.size() != _count) {
        _ordered.clear();
        _ordered.reserve(_count);
        // Depth first over the folders, each sorted by name: the same order as itemLess on whole
        // paths, without comparing their long shared prefixes again and again.
        appendInOrder(QByteArray());
        if (_ordered.size() != _count) {
            // Some record's folder is not in the tree: fall back to sorting the whole paths.
            _ordered.clear();
            for (size_t i = 0; i < _count; ++i)
                _ordered.push_back(quint32(i));
            std::sort(_ordered.begin(), _ordered.end(),
                [this](quint32 a, quint32 b) { return itemLess(at(a)->path, at(b)->path); });
        }
    }
    return Children(this, &_ordered);
}

void Tree::appendInOrder(const QByteArray &dir)
{
    const Children items = childrenOf(folderOf(dir));
    for (size_t i = 0; i < items.size(); ++i) {
        const quint32 pos = items.positionAt(i);
        _ordered.push_back(pos);
        // Any record may head records of its own, whatever its type.
        const trevl_file_stat_t *rec = at(pos);
        if (!rec->path.isEmpty())
            appendInOrder(rec->path);
    }
}

void Tree::squeeze()
{
    for (const auto &list : _lists)
        list->shrink_to_fit();
}

void Tree::clear()
{
    _folders.clear();
    _folders.shrink_to_fit();
    _folderCount = 0;
    _lists.clear();
    _lists.shrink_to_fit();
    _ordered.clear();
    _ordered.shrink_to_fit();
    _blocks.clear();
    _blocks.shrink_to_fit();
    _count = 0;
}

namespace {
    // A stored path that could leave the folder is never used (the journal is outside input too).
    bool usableJournalPath(const QByteArray &p)
    {
        return !(p.isEmpty() || p.startsWith('/') || p.endsWith('/') || p.contains('\0') || p.contains("//")
            || p == ".." || p.startsWith("../") || p.endsWith("/..") || p.contains("/../") || p == "."
            || p.startsWith("./") || p.contains("/./") || p.endsWith("/."));
    }
    // Finds strings already kept in the arena by their bytes. Only the snapshot's load uses one, so
    // that equal checksums (files of the same content) are kept once; freed when the load is done.
    class BlockIndex {
    public:
        const char *find(const QByteArray &bytes) const
        {
            if (_slots.empty())
                return nullptr;
            for (size_t i = slotOf(bytes);; i = (i + 1) & (_slots.size() - 1)) {
                const char *b = _slots[i];
                if (!b)
                    return nullptr;
                if (TrevlString::borrow(b).equals(bytes.constData(), bytes.size()))
                    return b;
            }
        }
        void insert(const QByteArray &bytes, const char *block)
        {
            if ((_count + 1) * 2 > _slots.size())
                grow();
            size_t i = slotOf(bytes);
            while (_slots[i])
                i = (i + 1) & (_slots.size() - 1);
            _slots[i] = block;
            ++_count;
        }

    private:
        size_t slotOf(const QByteArray &bytes) const { return qHash(bytes) & (_slots.size() - 1); }
        void grow()
        {
            std::vector<const char *> old(std::max<size_t>(64, _slots.size() * 2), nullptr);
            old.swap(_slots);
            for (const char *b : old) {
                if (!b)
                    continue;
                const TrevlString s = TrevlString::borrow(b);
                size_t i = qHashBits(s.constData(), size_t(s.size()), 0) & (_slots.size() - 1);
                while (_slots[i])
                    i = (i + 1) & (_slots.size() - 1);
                _slots[i] = b;
            }
        }

        std::vector<const char *> _slots;
        size_t _count = 0;
    };

} // namespace

bool Snapshot::load(Brelo::SyncJournalDb *journal)
{
    clear();
    std::vector<std::pair<int, TrevlString>> e2e;
    BlockIndex checksums;
    const bool ok = journal->forEachFileRecord([&](const Brelo::SyncJournalFileRecord &r) {
        if (!usableJournalPath(r._path)) {
            qCWarning(lcCore) << "journal record with an unusable path skipped:" << r._path;
            return;
        }
        JournalEntry j;
        j._inode = r._inode;
        j._fileSize = r._fileSize;
        const QByteArray wide = j.setFields(
            r._modtime, r._remotePerm, r._type == 0 || r._type == 2 ? r._type : 3, r._racy, r._serverHasIgnoredFiles);
        const char *sameChecksum = checksums.find(r._checksumHeader);
        const StringArena::ChainPart strings[]
            = { { &r._path }, { &r._etag }, { &r._fileId }, { &r._checksumHeader, sameChecksum }, { &wide } };
        j._strings = _arena->storeChain(strings, wide.isEmpty() ? 4 : 5);
        if (!sameChecksum && !r._checksumHeader.isEmpty())
            checksums.insert(r._checksumHeader, StringArena::chainedBlock(j._strings, 3));
        if (!r._e2eMangledName.isEmpty())
            e2e.emplace_back(int(_records.size()), _arena->store(r._e2eMangledName));
        _records.push_back(std::move(j));
    });
    if (!ok) {
        clear();
        return false;
    }
    // The journal hands them in byte order, which differs from item order only around names
    // with bytes below "/"; sorting is then close to a pass over them.
    auto less = [](const JournalEntry &a, const JournalEntry &b) { return itemLess(a.path(), b.path()); };
    if (!e2e.empty()) {
        // Entries move while sorting: the side table is keyed by the final address.
        std::vector<size_t> order(_records.size());
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::stable_sort(order.begin(), order.end(),
            [this](size_t a, size_t b) { return itemLess(_records[a].path(), _records[b].path()); });
        std::vector<size_t> newIndex(order.size());
        for (size_t i = 0; i < order.size(); ++i)
            newIndex[order[i]] = i;
        std::vector<JournalEntry> sorted;
        sorted.reserve(_records.size());
        for (size_t i : order)
            sorted.push_back(std::move(_records[i]));
        _records.swap(sorted);
        for (auto &p : e2e)
            _e2eNames.insert(&_records[newIndex[size_t(p.first)]], p.second);
    } else if (!std::is_sorted(_records.begin(), _records.end(), less)) {
        std::stable_sort(_records.begin(), _records.end(), less);
    }
    _records.shrink_to_fit();
    return true;
}

void Snapshot::clear()
{
    _records.clear();
    _records.shrink_to_fit();
    _e2eNames.clear();
    _identityIndexed = false;
    _byInode.clear();
    _byFileId.clear();
}

void Snapshot::buildIdentityIndexes() const
{
    if (_identityIndexed)
        return;
    _identityIndexed = true;
    for (size_t n = 0; n < _records.size(); ++n) {
        const JournalEntry &r = _records[n];
        const int i = int(n);
        if (r._inode != 0) {
            auto it = _byInode.find(r._inode);
            if (it == _byInode.end())
                _byInode.insert(r._inode, i);
            else
                *it = -1;
        }
        if (!r.fileId().isEmpty()) {
            auto it = _byFileId.find(r.fileId());
            if (it == _byFileId.end())
                _byFileId.insert(r.fileId(), i);
            else
                *it = -1;
        }
    }
}

size_t Snapshot::lowerBound(const char *path, int size) const
{
    return size_t(std::lower_bound(_records.begin(), _records.end(), 0, [path, size](const JournalEntry &e, int) {
        const TrevlString ep = e.path();
        return itemLess(ep.constData(), ep.size(), path, size);
    }) - _records.begin());
}

const JournalEntry *Snapshot::find(const QByteArray &path) const
{
    return find(path.constData(), path.size());
}

const JournalEntry *Snapshot::find(const char *path, int size) const
{
    if (size <= 0)
        return nullptr;
    const size_t pos = lowerBound(path, size);
    return pos < _records.size() && _records[pos].path().equals(path, size) ? &_records[pos] : nullptr;
}

const JournalEntry *Snapshot::uniqueByInode(quint64 inode) const
{
    buildIdentityIndexes();
    const int i = _byInode.value(inode, -1);
    return i < 0 ? nullptr : &_records[size_t(i)];
}

const JournalEntry *Snapshot::uniqueByFileId(const TrevlString &fileId) const
{
    buildIdentityIndexes();
    const int i = _byFileId.value(fileId, -1);
    return i < 0 ? nullptr : &_records[size_t(i)];
}

QVector<const JournalEntry *> Snapshot::children(const QByteArray &dir) const
{
    QVector<const JournalEntry *> out;
    // Whatever lies below dir follows "dir/" in item order, its own content right after each entry.
    size_t i = dir.isEmpty() ? 0 : lowerBound((dir + '/').constData(), dir.size() + 1);
    const int from = dir.isEmpty() ? 0 : dir.size() + 1;
    while (i < _records.size()) {
        const TrevlString p = _records[i].path();
        if (!isBelow(p, dir))
            break;
        const char *rest = p.constData() + from;
        const char *slash = static_cast<const char *>(std::memchr(rest, '/', size_t(p.size() - from)));
        // The first entry below an absent folder: its folder's content is not dir's.
        const int headSize = slash ? int(slash - p.constData()) : p.size();
        if (!slash)
            out.append(&_records[i]);
        // Skip what lies below the head (for most entries: nothing).
        const char *head = p.constData();
        auto below = [head, headSize](const JournalEntry &e) {
            const TrevlString ep = e.path();
            return isBelow(ep.constData(), ep.size(), head, headSize);
        };
        if (i + 1 < _records.size() && below(_records[i + 1]))
            i = size_t(std::partition_point(_records.begin() + long(i) + 1, _records.end(), below) - _records.begin());
        else
            ++i;
    }
    return out;
}

TrevlString Snapshot::e2eName(const JournalEntry *j) const
{
    TrevlString s;
    const auto it = _e2eNames.constFind(j);
    if (it != _e2eNames.constEnd())
        s.share(*it);
    return s;
}

int fail(trevl_s *ctx, trevl_status_codes_e status, const QByteArray &detail)
{
    ctx->status = status;
    if (status == TREVL_ERR_ABORTED || detail.isEmpty()) {
        trevl_set_error_string(ctx, nullptr);
    } else {
        trevl_set_error_string(ctx, detail.constData());
    }
    if (status != TREVL_ERR_ABORTED)
        qCWarning(lcCore) << "sync core failed with" << int(status) << detail;
    return -1;
}

void releaseFreedMemory(size_t records)
{
#ifdef __GLIBC__
    if (records >= kReleaseFreedMemoryAfter)
        malloc_trim(0);
#else
    Q_UNUSED(records);
#endif
}

} // namespace TrevlCore

void trevl_core_private::clear()
{
    local.clear();
    remote.clear();
    snapshot.clear();
    treesAvailable = false;
    remoteRenames.clear();
    remoteListed.clear();
    localRead.clear();
    localChecked.clear();
    localRootInode = 0;
    partner.clear();
    // Last: the trees and the snapshot borrowed their strings from here.
    arena.clear();
}

trevl_s::trevl_s(const char *localPath, Brelo::SyncJournalDb *journal_)
    : local_path(localPath ? localPath : "")
    , journal(journal_)
    , d(new trevl_core_private)
{
    if (!local_path.endsWith('/'))
        local_path.append('/');
}

trevl_s::~trevl_s()
{
    free(error_string);
    error_string = nullptr;
}

void trevl_s::reinitialize()
{
    const size_t records = d->local.size() + d->remote.size();
    d->clear();
    // The trees were built on the discovery thread, from memory that the threads running the rest
    // of the sync never allocate from: unless it goes back to the system now, the propagation's
    // first allocations add to what the freed trees still hold.
    TrevlCore::releaseFreedMemory(records);
    free(error_string);
    error_string = nullptr;
    status = TREVL_OK;
    remote_root_permissions = Brelo::RemotePermissions();
}

const trevl_file_stat_t *trevl_s::remoteTreeRecord(const QByteArray &path) const
{
    return d->remote.find(path);
}

size_t trevl_s::treeSize(bool remote) const
{
    return remote ? d->remote.size() : d->local.size();
}

bool trevl_s::treesAvailable() const
{
    return d->treesAvailable;
}

static int walkTree(trevl_s *ctx, TrevlCore::Tree &tree, const trevl_treewalk_fn &visitor, TrevlCore::Tree &other)
{
    if (!ctx || !visitor)
        return -1;
    int result = 0;
    // The visitor may look things up in the trees but never adds to them.
    const size_t count = tree.size();
    bool changed = false;
    auto visit = [&](trevl_file_stat_t *rec) {
        if (tree.size() != count) {
            qCWarning(lcCore) << "the tree changed during its walk; the walk stops";
            changed = true;
            return false;
        }
        trevl_file_stat_t *counterpart = ctx->d->partner.value(rec, nullptr);
        if (!counterpart)
            counterpart = other.find(rec->path);
        if (counterpart && ctx->d->partner.contains(counterpart) && ctx->d->partner.value(counterpart) != rec)
            counterpart = nullptr; // that record belongs to a rename pair of its own
        if (visitor(rec, counterpart) < 0)
            result = -1;
        return true;
    };
    // Mostly every record is met going down from the root: then the walk holds no order of its
    // own (a big tree's is 4 bytes an entry, and the walks run while the run's list of seen paths
    // grows).
    size_t reachable = 0;
    tree.forEachInItemOrder([&reachable](trevl_file_stat_t *) { return ++reachable > 0; });
    if (reachable == count) {
        tree.forEachInItemOrder(visit);
        return changed ? -1 : result;
    }
    // Not copied: adding to the tree, which stops the walk, would clear it.
    const TrevlCore::Tree::Children order = tree.ordered();
    for (size_t i = 0; i < count; ++i) {
        if (order.size() != count || !visit(order[i]))
            return -1;
    }
    return result;
}

int trevl_walk_local_tree(trevl_s *ctx, const trevl_treewalk_fn &visitor)
{
    return ctx ? walkTree(ctx, ctx->d->local, visitor, ctx->d->remote) : -1;
}

int trevl_walk_remote_tree(trevl_s *ctx, const trevl_treewalk_fn &visitor)
{
    return ctx ? walkTree(ctx, ctx->d->remote, visitor, ctx->d->local) : -1;
}

trevl_status_codes_e trevl_get_status(trevl_s *ctx)
{
    return ctx ? ctx->status : TREVL_ERR_UNSPECIFIED;
}

const char *trevl_get_status_string(trevl_s *ctx)
{
    return ctx ? ctx->error_string : nullptr;
}

void trevl_set_error_string(trevl_s *ctx, const char *utf8)
{
    if (!ctx)
        return;
    free(ctx->error_string);
    ctx->error_string = utf8 ? strdup(utf8) : nullptr;
}

void trevl_request_abort(trevl_s *ctx)
{
    if (ctx)
        ctx->abort_requested.store(true);
}

void trevl_resume(trevl_s *ctx)
{
    if (!ctx)
        return;
    ctx->abort_requested.store(false);
    ctx->status = TREVL_OK;
    trevl_set_error_string(ctx, nullptr);
}

void trevl_set_userdata(trevl_s *ctx, void *userdata)
{
    if (ctx)
        ctx->userdata = userdata;
}

void *trevl_get_userdata(trevl_s *ctx)
{
    return ctx ? ctx->userdata : nullptr;
}

int trevl_rename_count(trevl_s *ctx)
{
    return ctx ? int(ctx->d->remoteRenames.size()) : 0;
}

QByteArray trevl_rename_adjust_parent_path_source(trevl_s *ctx, const QByteArray &path)
{
    if (!ctx)
        return path;
    const TrevlCore::RemoteRename *best = nullptr;
    for (const auto &r : ctx->d->remoteRenames) {
        if ((path == r.target || isBelow(path, r.target)) && (!best || r.target.size() > best->target.size()))
            best = &r;
    }
    if (!best)
        return path;
    return best->source + path.mid(best->target.size());
}

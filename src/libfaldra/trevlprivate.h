#pragma once

// Internals of the sync core: the two trees, the journal snapshot and the rename bookkeeping that
// the update phase builds and reconcile and the walks read.

#include "pathset.h"
#include "syncjournalfilerecord.h"
#include "trevl.h"
#include "trevlstringarena.h"

#include <QHash>
#include <QLoggingCategory>
#include <QSet>
#include <QVector>

#include <cstring>
#include <memory>
#include <vector>

Q_DECLARE_LOGGING_CATEGORY(lcCore)

namespace TrevlCore {

// Bits of trevl_file_stat_s::core_flags.
enum RecordFlag : unsigned {
    FromJournal = 1, // local: taken from the snapshot, not read from disk; remote: reused, not listed
    Deletable = 2, // ignored by a "]" pattern: may go with its folder
    BlackListed = 4, // remote folder the user deselected: its content was not listed
    LeftOut = 8, // new remote folder left out of the run: its content was not listed
};

inline QByteArray parentPath(const QByteArray &path)
{
    const int slash = path.lastIndexOf('/');
    return slash < 0 ? QByteArray() : path.left(slash);
}

inline QByteArray parentPath(const TrevlString &path)
{
    const int slash = path.lastIndexOf('/');
    return slash < 0 ? QByteArray() : path.left(slash);
}

inline QByteArray childPath(const QByteArray &dir, const QByteArray &name)
{
    return dir.isEmpty() ? name : dir + '/' + name;
}

// True when path is below dir ("" is the ancestor of everything); path == dir is not below.
inline bool isBelow(const char *path, int pathSize, const char *dir, int dirSize)
{
    if (dirSize == 0)
        return pathSize > 0;
    return pathSize > dirSize && path[dirSize] == '/' && std::memcmp(path, dir, size_t(dirSize)) == 0;
}
inline bool isBelow(const QByteArray &path, const QByteArray &dir)
{
    return isBelow(path.constData(), path.size(), dir.constData(), dir.size());
}
inline bool isBelow(const TrevlString &path, const QByteArray &dir)
{
    return isBelow(path.constData(), path.size(), dir.constData(), dir.size());
}

// Item order: "/" sorts before every other byte, so a folder comes right before its content.
bool itemLess(const char *a, int na, const char *b, int nb);
inline bool itemLess(const QByteArray &a, const QByteArray &b)
{
    return itemLess(a.constData(), a.size(), b.constData(), b.size());
}
inline bool itemLess(const TrevlString &a, const TrevlString &b)
{
    return itemLess(a.constData(), a.size(), b.constData(), b.size());
}

// One of the two trees. Records are owned here; lookups by path and by parent folder.
class Tree {
public:
    // Where an added record's ETag, file id and checksum header go when they own their bytes:
    // into the arena, compactly, or, for a record that will most likely become a sync item (new
    // or changed on the server), nowhere: the item takes them over without a copy. The path
    // always goes to the arena; bytes borrowed from the journal's snapshot stay borrowed.
    enum class OwnStrings { IntoArena, KeptForItem };
    explicit Tree(StringArena *arena)
        : _arena(arena)
    {
    }
    trevl_file_stat_t *add(trevl_file_stat_t &&rec, OwnStrings strings = OwnStrings::IntoArena);
    trevl_file_stat_t *find(const char *path, int size) const;
    trevl_file_stat_t *find(const QByteArray &path) const { return find(path.constData(), path.size()); }
    trevl_file_stat_t *find(const TrevlString &path) const { return find(path.constData(), path.size()); }
    // A folder's records, in byte order of their paths.
    class Children {
    public:
        class iterator {
        public:
            iterator(const Tree *tree, const quint32 *list, quint32 pos)
                : _tree(tree)
                , _list(list)
                , _pos(pos)
            {
            }
            trevl_file_stat_t *operator*() const { return _tree->at(_list ? _list[_pos] : _pos); }
            iterator &operator++()
            {
                ++_pos;
                return *this;
            }
            bool operator!=(const iterator &o) const { return _pos != o._pos; }

        private:
            const Tree *_tree;
            const quint32 *_list; // null: _pos is the record's own position
            quint32 _pos;
        };
        // The records at the positions items holds (none when null), read live.
        Children(const Tree *tree, const std::vector<quint32> *items)
            : _tree(tree)
            , _items(items)
        {
        }
        // The count records from first on, one after another in the tree.
        Children(const Tree *tree, quint32 first, quint32 count)
            : _tree(tree)
            , _first(first)
            , _count(count)
        {
        }
        iterator begin() const
        {
            return _items ? iterator(_tree, _items->data(), 0) : iterator(_tree, nullptr, _first);
        }
        iterator end() const
        {
            return _items ? iterator(_tree, _items->data(), quint32(_items->size()))
                          : iterator(_tree, nullptr, _first + _count);
        }
        size_t size() const { return _items ? _items->size() : _count; }
        trevl_file_stat_t *operator[](size_t i) const { return _tree->at(positionAt(i)); }
        // Where the i-th record is in the tree.
        quint32 positionAt(size_t i) const { return _items ? (*_items)[i] : _first + quint32(i); }

    private:
        const Tree *_tree;
        const std::vector<quint32> *_items = nullptr;
        quint32 _first = 0;
        quint32 _count = 0;
    };
    Children children(const QByteArray &dir) const;
    // Every record below dir, depth first.
    template <typename F> void forEachBelow(const QByteArray &dir, F &&f) const
    {
        for (trevl_file_stat_t *c : children(dir)) {
            f(c);
            if (c->type == TREVL_FTW_TYPE_DIR)
                forEachBelow(c->path, f);
        }
    }
    Children children(const TrevlString &dir) const { return childrenOf(folderOf(dir.constData(), dir.size())); }
    // Every record below the root in item order, without holding that order: depth first over the
    // folders, each sorted by name. A record whose folder is not in the tree is not met; a folder
    // that has several records is met below each. Stops once f returns false.
    template <typename F> void forEachInItemOrder(F &&f) const
    {
        std::vector<std::pair<Children, size_t>> stack;
        stack.emplace_back(children(QByteArray()), 0);
        while (!stack.empty()) {
            auto &top = stack.back();
            if (top.second == top.first.size()) {
                stack.pop_back();
                continue;
            }
            trevl_file_stat_t *rec = top.first[top.second++];
            if (!f(rec))
                return;
            // Any record may head records of its own, whatever its type.
            if (!rec->path.isEmpty()) {
                const Children below = children(rec->path);
                if (below.size() > 0)
                    stack.emplace_back(below, 0);
            }
        }
    }
    // Records in item order (computed once); live: it reads empty once the tree changes.
    Children ordered();
    // Every record in the order it was added: no room taken.
    Children inAddOrder() const { return Children(this, 0, quint32(_count)); }
    size_t size() const { return _count; }
    // Gives back the room the folders' lists grew beyond their records, once no more are added.
    void squeeze();
    void clear();

private:
    // One folder of the tree, in an open-addressing table: no allocation per folder. A listing or
    // a directory read adds a folder's records one after another and in order, so most folders
    // are a run of positions; only the others get a list of their own (positions: half the size
    // of pointers), sorted by path when looked up. No per-record hash: big trees stay small.
    struct Folder {
        quint32 hash = 0;
        // A record of the folder: the folder's path is that record's path up to its last "/".
        quint32 keyRecord = 0;
        quint32 first = 0; // the run's first position, without a list
        quint32 count = 0; // records; 0 marks a free slot
        qint32 list = -1; // index in _lists, or -1 for a run
        bool sorted = true; // of the list; a run is always sorted
    };
    Folder *folderOf(const char *dir, int size) const;
    Folder *folderOf(const QByteArray &dir) const { return folderOf(dir.constData(), dir.size()); }
    // The slot of the folder dir, or the free slot where it would go.
    Folder *slotFor(const char *dir, int size, quint32 hash) const;
    Children childrenOf(const Folder *folder) const;
    void growFolders();
    trevl_file_stat_t *at(quint32 index) const { return &_blocks[index / kBlockSize][index % kBlockSize]; }
    void appendInOrder(const QByteArray &dir);

    // Records live in blocks: one allocation for many records, and addresses that never move.
    static constexpr size_t kBlockSize = 256;
    StringArena *_arena;
    std::vector<std::unique_ptr<trevl_file_stat_t[]>> _blocks;
    size_t _count = 0;
    mutable std::vector<Folder> _folders; // a power of two of slots, at most three quarters used
    size_t _folderCount = 0;
    // Lists of the folders whose records are not one run; each apart, so that a view of one stays
    // valid while others are made.
    mutable std::vector<std::unique_ptr<std::vector<quint32>>> _lists;
    std::vector<quint32> _ordered; // positions, half the size of pointers
};

// What the journal remembered of one path when the run started. The names are the journal
// record's; the strings borrow from the run's arena.
struct JournalEntry {
    // Path, ETag, file id and checksum header, one after another in the arena; a fifth part holds
    // the modification time and permissions whole when they do not fit the packed word (see
    // setFields).
    const char *_strings = nullptr;
    quint64 _inode = 0;
    qint64 _fileSize = 0;

    qint64 modtime() const
    {
        if (_packed & kWide)
            return wideField<qint64>(0);
        // The low 48 bits, sign-extended.
        return qint64(_packed << 16) >> 16;
    }
    Brelo::RemotePermissions remotePerm() const
    {
        if (_packed & kWide)
            return Brelo::RemotePermissions::fromValue(wideField<quint16>(sizeof(qint64)));
        return Brelo::RemotePermissions::fromValue(quint16((_packed >> kPermShift) & kPermMask));
    }
    int type() const { return int((_packed >> kTypeShift) & 3); } // 0 file, 2 directory, 3 unknown
    bool racy() const { return _packed & kRacy; }
    bool serverHasIgnoredFiles() const { return _packed & kIgnoredFiles; }

    TrevlString path() const { return StringArena::chained(_strings, 0); }
    TrevlString etag() const { return StringArena::chained(_strings, 1); }
    TrevlString fileId() const { return StringArena::chained(_strings, 2); }
    TrevlString checksumHeader() const { return StringArena::chained(_strings, 3); }
    bool isDirectory() const { return type() == 2; }

    // type: 0, 2 or 3. Returns what the entry's string chain must end with: nothing when the time
    // and the permissions fit the packed word, else both of them whole.
    QByteArray setFields(qint64 modtime, Brelo::RemotePermissions perm, int type, bool racy, bool ignoredFiles)
    {
        const quint16 p = perm.value();
        const bool packed = modtime >= -kModtimeLimit && modtime < kModtimeLimit && p <= kPermMask;
        _packed = (packed ? (quint64(modtime) & kModtimeMask) | (quint64(p) << kPermShift) : kWide)
            | (quint64(type & 3) << kTypeShift) | (racy ? kRacy : 0) | (ignoredFiles ? kIgnoredFiles : 0);
        if (packed)
            return QByteArray();
        QByteArray wide(int(sizeof modtime + sizeof p), Qt::Uninitialized);
        std::memcpy(wide.data(), &modtime, sizeof modtime);
        std::memcpy(wide.data() + sizeof modtime, &p, sizeof p);
        return wide;
    }

private:
    // The snapshot holds one entry per journal record, so its size counts: the modification time
    // (48 bits reach millions of years either way), the permissions' 11 bits, the type and two
    // flags share one word.
    static constexpr int kModtimeBits = 48;
    static constexpr qint64 kModtimeLimit = qint64(1) << (kModtimeBits - 1);
    static constexpr quint64 kModtimeMask = (quint64(1) << kModtimeBits) - 1;
    static constexpr int kPermShift = kModtimeBits;
    static constexpr quint64 kPermMask = (1u << 11) - 1;
    static constexpr int kTypeShift = kPermShift + 11;
    static constexpr quint64 kRacy = quint64(1) << (kTypeShift + 2);
    static constexpr quint64 kIgnoredFiles = kRacy << 1;
    static constexpr quint64 kWide = kIgnoredFiles << 1;
    static_assert(kTypeShift + 5 == 64, "the packed word is full");

    template <typename T> T wideField(size_t offset) const
    {
        T v {};
        const TrevlString wide = StringArena::chained(_strings, 4);
        if (size_t(wide.size()) >= offset + sizeof v)
            std::memcpy(&v, wide.constData() + offset, sizeof v);
        return v;
    }

    quint64 _packed = quint64(3) << kTypeShift;
};
static_assert(sizeof(void *) != 8 || sizeof(JournalEntry) == 32, "snapshot entries stay packed");

// The journal as it was when the run started: one array in item order, its strings in the arena.
class Snapshot {
public:
    explicit Snapshot(StringArena *arena)
        : _arena(arena)
    {
    }
    bool load(Brelo::SyncJournalDb *journal);
    void clear();
    const JournalEntry *find(const QByteArray &path) const;
    const JournalEntry *find(const TrevlString &path) const { return find(path.constData(), path.size()); }
    const JournalEntry *find(const char *path, int size) const;
    // The one record with this inode or file id; null when none or several.
    const JournalEntry *uniqueByInode(quint64 inode) const;
    const JournalEntry *uniqueByFileId(const TrevlString &fileId) const;
    // Records directly below dir, in byte order of their paths.
    QVector<const JournalEntry *> children(const QByteArray &dir) const;
    // The end-to-end name, which few records have.
    TrevlString e2eName(const JournalEntry *j) const;
    bool isEmpty() const { return _records.empty(); }
    int count() const { return int(_records.size()); }

private:
    // Only rename detection needs these; most runs never build them.
    void buildIdentityIndexes() const;
    // First record not before path (item order).
    size_t lowerBound(const char *path, int size) const;

    StringArena *_arena;
    std::vector<JournalEntry> _records;
    QHash<const JournalEntry *, TrevlString> _e2eNames;
    mutable bool _identityIndexed = false;
    mutable QHash<quint64, int> _byInode; // -1: several
    mutable QHash<TrevlString, int> _byFileId; // -1: several
};

struct RemoteRename {
    QByteArray source; // journal path
    QByteArray target; // path listed in this run
};

} // namespace TrevlCore

struct trevl_core_private {
    // First, so that it is freed after everything whose strings borrow from it.
    TrevlCore::StringArena arena;
    TrevlCore::Tree local { &arena };
    TrevlCore::Tree remote { &arena };
    TrevlCore::Snapshot snapshot { &arena };
    bool treesAvailable = false;

    // Remote folder renames recorded during the update (4.8); the text's order is kept.
    std::vector<TrevlCore::RemoteRename> remoteRenames;
    // Held compactly: one per folder of the tree.
    Brelo::PathSet remoteListed; // remote folders listed or reused in this run ("" = root)
    Brelo::PathSet localRead; // local folders read from disk in this run ("" = root)
    Brelo::PathSet localChecked; // single local paths looked at on disk (present or not)
    quint64 localRootInode = 0;

    // Rename partners for the walks: a record and its counterpart under another path.
    QHash<const trevl_file_stat_t *, trevl_file_stat_t *> partner;

    void clear();
};

namespace TrevlCore {
// Sets status and detail of a failure; always returns -1.
int fail(trevl_s *ctx, trevl_status_codes_e status, const QByteArray &detail);

// Gives the pages the allocator holds free back to the system, once a tree of this many records
// was built or freed; small trees leave too little behind to be worth the call.
void releaseFreedMemory(size_t records);
constexpr size_t kReleaseFreedMemoryAfter = 10000;
}

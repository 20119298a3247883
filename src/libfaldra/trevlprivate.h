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
            iterator(const Tree *tree, const quint32 *at)
                : _tree(tree)
                , _at(at)
            {
            }
            trevl_file_stat_t *operator*() const { return _tree->at(*_at); }
            iterator &operator++()
            {
                ++_at;
                return *this;
            }
            bool operator!=(const iterator &o) const { return _at != o._at; }

        private:
            const Tree *_tree;
            const quint32 *_at;
        };
        Children(const Tree *tree, const std::vector<quint32> *items)
            : _tree(tree)
            , _items(items)
        {
        }
        iterator begin() const { return { _tree, _items ? _items->data() : nullptr }; }
        iterator end() const { return { _tree, _items ? _items->data() + _items->size() : nullptr }; }
        size_t size() const { return _items ? _items->size() : 0; }
        trevl_file_stat_t *operator[](size_t i) const { return _tree->at((*_items)[i]); }

    private:
        const Tree *_tree;
        const std::vector<quint32> *_items;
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
    // Records in item order (computed once, after reconcile); live: it reads empty once the tree
    // changes.
    Children ordered();
    size_t size() const { return _count; }
    // Gives back the room the folders' lists grew beyond their records, once no more are added.
    void squeeze();
    void clear();

private:
    // A folder's records, sorted by path when looked up (no per-record hash: big trees stay small).
    // Positions of records in the blocks: half the size of pointers.
    struct Folder {
        std::vector<quint32> items;
        bool sorted = true;
    };
    Folder *folderOf(const QByteArray &dir) const;
    trevl_file_stat_t *at(quint32 index) const { return &_blocks[index / kBlockSize][index % kBlockSize]; }
    void appendInOrder(const QByteArray &dir);

    // Records live in blocks: one allocation for many records, and addresses that never move.
    static constexpr size_t kBlockSize = 256;
    StringArena *_arena;
    std::vector<std::unique_ptr<trevl_file_stat_t[]>> _blocks;
    size_t _count = 0;
    mutable QHash<QByteArray, Folder> _children;
    std::vector<quint32> _ordered; // positions, half the size of pointers
};

// What the journal remembered of one path when the run started. The names are the journal
// record's; the strings borrow from the run's arena.
struct JournalEntry {
    // Path, ETag, file id and checksum header, one after another in the arena.
    const char *_strings = nullptr;
    quint64 _inode = 0;
    qint64 _modtime = 0;
    qint64 _fileSize = 0;
    Brelo::RemotePermissions _remotePerm;
    qint8 _type = 3; // 0 file, 2 directory, 3 unknown
    bool _serverHasIgnoredFiles = false;
    bool _racy = false;

    TrevlString path() const { return StringArena::chained(_strings, 0); }
    TrevlString etag() const { return StringArena::chained(_strings, 1); }
    TrevlString fileId() const { return StringArena::chained(_strings, 2); }
    TrevlString checksumHeader() const { return StringArena::chained(_strings, 3); }
    bool isDirectory() const { return _type == 2; }
};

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

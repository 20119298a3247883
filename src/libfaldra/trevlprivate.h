#pragma once

// Internals of the sync core: the two trees, the journal snapshot and the rename bookkeeping that
// the update phase builds and reconcile and the walks read.

#include "syncjournalfilerecord.h"
#include "trevl.h"

#include <QHash>
#include <QLoggingCategory>
#include <QSet>
#include <QVector>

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

inline QByteArray childPath(const QByteArray &dir, const QByteArray &name)
{
    return dir.isEmpty() ? name : dir + '/' + name;
}

// True when path is below dir ("" is the ancestor of everything); path == dir is not below.
inline bool isBelow(const QByteArray &path, const QByteArray &dir)
{
    if (dir.isEmpty())
        return !path.isEmpty();
    return path.size() > dir.size() && path.startsWith(dir) && path.at(dir.size()) == '/';
}

// Item order: "/" sorts before every other byte, so a folder comes right before its content.
bool itemLess(const QByteArray &a, const QByteArray &b);

// One of the two trees. Records are owned here; lookups by path and by parent folder.
class Tree {
public:
    trevl_file_stat_t *add(std::unique_ptr<trevl_file_stat_t> rec);
    trevl_file_stat_t *find(const QByteArray &path) const;
    const std::vector<trevl_file_stat_t *> &children(const QByteArray &dir) const;
    // Every record below dir, depth first.
    template <typename F> void forEachBelow(const QByteArray &dir, F &&f) const
    {
        for (trevl_file_stat_t *c : children(dir)) {
            f(c);
            if (c->type == TREVL_FTW_TYPE_DIR)
                forEachBelow(c->path, f);
        }
    }
    // Records in item order (computed once, after reconcile).
    const std::vector<trevl_file_stat_t *> &ordered();
    size_t size() const { return _count; }
    // Gives back the room the folders' lists grew beyond their records, once no more are added.
    void squeeze();
    void clear();

private:
    // A folder's records, sorted by path when looked up (no per-record hash: big trees stay small).
    struct Folder {
        std::vector<trevl_file_stat_t *> items;
        bool sorted = true;
    };
    Folder *folderOf(const QByteArray &dir) const;
    void appendInOrder(const QByteArray &dir);

    // Records live in blocks: one allocation for many records, and addresses that never move.
    static constexpr size_t kBlockSize = 256;
    std::vector<std::unique_ptr<trevl_file_stat_t[]>> _blocks;
    size_t _count = 0;
    mutable QHash<QByteArray, Folder> _children;
    std::vector<trevl_file_stat_t *> _ordered;
};

// The journal as it was when the run started.
class Snapshot {
public:
    bool load(Brelo::SyncJournalDb *journal);
    void clear();
    const Brelo::SyncJournalFileRecord *find(const QByteArray &path) const;
    // The one record with this inode or file id; null when none or several.
    const Brelo::SyncJournalFileRecord *uniqueByInode(quint64 inode) const;
    const Brelo::SyncJournalFileRecord *uniqueByFileId(const QByteArray &fileId) const;
    // Records directly below dir, in byte order of their paths.
    QVector<const Brelo::SyncJournalFileRecord *> children(const QByteArray &dir) const;
    bool isEmpty() const { return _records.isEmpty(); }
    int count() const { return _records.size(); }
    const QVector<Brelo::SyncJournalFileRecord> &records() const { return _records; }

private:
    // Only rename detection needs these; most runs never build them.
    void buildIdentityIndexes() const;

    QVector<Brelo::SyncJournalFileRecord> _records;
    mutable bool _identityIndexed = false;
    mutable QHash<quint64, int> _byInode; // -1: several
    mutable QHash<QByteArray, int> _byFileId; // -1: several
    QHash<QByteArray, QVector<int>> _children; // folder -> its records, sorted by path
};

struct RemoteRename {
    QByteArray source; // journal path
    QByteArray target; // path listed in this run
};

} // namespace TrevlCore

struct trevl_core_private {
    TrevlCore::Tree local;
    TrevlCore::Tree remote;
    TrevlCore::Snapshot snapshot;
    bool treesAvailable = false;

    // Remote folder renames recorded during the update (4.8); the text's order is kept.
    std::vector<TrevlCore::RemoteRename> remoteRenames;
    QSet<QByteArray> remoteListed; // remote folders listed or reused in this run ("" = root)
    QSet<QByteArray> localRead; // local folders read from disk in this run ("" = root)
    QSet<QByteArray> localChecked; // single local paths looked at on disk (present or not)
    quint64 localRootInode = 0;

    // Rename partners for the walks: a record and its counterpart under another path.
    QHash<const trevl_file_stat_t *, trevl_file_stat_t *> partner;

    void clear();
};

namespace TrevlCore {
// Sets status and detail of a failure; always returns -1.
int fail(trevl_s *ctx, trevl_status_codes_e status, const QByteArray &detail);
}

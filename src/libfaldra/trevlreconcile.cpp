// Reconcile: gives every record of both trees its instruction from the two trees and the journal
// snapshot. The rule behind every branch: an entry is removed or overwritten on one side only when
// both sides were seen and the losing side is unchanged since the journal record; unknown means keep.

#include "faldraconstants.h"
#include "syncjournaldb.h"
#include "trevl.h"
#include "trevlprivate.h"

#include <algorithm>
#include <cstring>

using namespace TrevlCore;
using TrevlCore::JournalEntry;

namespace {

enum class RenameSide {
    None,
    Remote, // a local rename: unchanged remote records move to the local path
    Local, // a server rename: unchanged local records move to the remote path
    Both, // both sides renamed alike: the journal is rewritten under the new names
};

enum class Side { Local, Remote };

// Where one directory pair of the walk sits: the local, remote and journal paths can differ below
// a renamed folder.
struct Frame {
    QByteArray ldir, rdir, jdir;
    bool noJournal = false; // the journal is disregarded (type change conflicts, new subtrees)
    bool localMissing = false; // the local folder is absent and that is known
    bool remoteMissing = false;
    RenameSide rename = RenameSide::None;

    QByteArray jpathOfLocal(const QByteArray &lpath) const { return jdir + lpath.mid(ldir.size()); }
    QByteArray jpathOfRemote(const QByteArray &rpath) const { return jdir + rpath.mid(rdir.size()); }
    Frame child(const QByteArray &name) const
    {
        Frame f = *this;
        f.ldir = childPath(ldir, name);
        f.rdir = childPath(rdir, name);
        f.jdir = childPath(jdir, name);
        return f;
    }
};

struct RenamePair {
    RenameSide side;
    QByteArray source; // journal path
    QByteArray target;
    trevl_file_stat_t *local; // the record that stays on the local side (b for D32, a for D33)
    trevl_file_stat_t *remote;
};

// Byte order of two records' names, each path without its folder's first cut bytes.
int compareNames(const trevl_file_stat_t *a, int acut, const trevl_file_stat_t *b, int bcut)
{
    const int na = a->path.size() - acut;
    const int nb = b->path.size() - bcut;
    const int common = std::min(na, nb);
    const int c = common > 0 ? std::memcmp(a->path.constData() + acut, b->path.constData() + bcut, size_t(common)) : 0;
    if (c != 0)
        return c;
    return na < nb ? -1 : (na > nb ? 1 : 0);
}

bool isBad(const trevl_file_stat_t *r)
{
    return r && (r->instruction == INST_IGNORE || r->instruction == INST_ERROR);
}

bool isFile(const trevl_file_stat_t *r)
{
    return r->type == TREVL_FTW_TYPE_FILE;
}

bool isDir(const trevl_file_stat_t *r)
{
    return r->type == TREVL_FTW_TYPE_DIR;
}

bool localUnchanged(const trevl_file_stat_t *l, const JournalEntry &j)
{
    if (int(l->type) != j.type())
        return false;
    if (isDir(l))
        return true;
    // Another inode (or an unknown one, after renames were switched off for the path) counts as
    // unchanged only through an equal checksum, i.e. as metadata-only; without a journal checksum an
    // unknown inode cannot be checked and is taken as it is. A racy record proves nothing by its
    // metadata; only an equal checksum (metadata-only) clears it.
    return !j.racy() && l->modtime == j.modtime() && l->size == j._fileSize
        && (l->inode == j._inode || (j._inode == 0 && j.checksumHeader().isEmpty()));
}

bool localMetadataOnly(const trevl_file_stat_t *l, const JournalEntry &j)
{
    return isFile(l) && j.type() == TREVL_FTW_TYPE_FILE && l->size == j._fileSize && !l->checksum_header.isEmpty()
        && l->checksum_header == j.checksumHeader();
}

bool remoteUnchanged(const trevl_file_stat_t *r, const JournalEntry &j)
{
    return int(r->type) == j.type() && !r->etag.isEmpty() && r->etag == j.etag();
}

bool remoteMetadataDiffers(const trevl_file_stat_t *r, const JournalEntry &j)
{
    return r->remote_perm != j.remotePerm() || r->file_id != j.fileId();
}

bool remoteSameContent(const trevl_file_stat_t *r, const JournalEntry &j)
{
    if (remoteUnchanged(r, j))
        return true;
    return isFile(r) && j.type() == TREVL_FTW_TYPE_FILE && !r->checksum_header.isEmpty()
        && r->checksum_header == j.checksumHeader() && r->size == j._fileSize;
}

class Reconciler {
public:
    explicit Reconciler(trevl_s *ctx)
        : _ctx(ctx)
        , _d(ctx->d.get())
    {
    }

    int run();

private:
    const JournalEntry *journalAt(const Frame &f, const QByteArray &jpath) const
    {
        return f.noJournal ? nullptr : _d->snapshot.find(jpath);
    }
    void reconcileDir(const Frame &f);
    void decide(const Frame &f, const QByteArray &name, trevl_file_stat_t *l, trevl_file_stat_t *r);
    // An entry only one side holds: new there, or removed on the other side.
    void onOneSideOnly(const Frame &f, const QByteArray &name, Side side, trevl_file_stat_t *e, const JournalEntry *j);
    // One side changed the entry's type, the other kept it as the journal knows it; false when
    // the change cannot be applied safely.
    bool typeChangedOnOneSide(const Frame &f, const Frame &below, Side side, trevl_file_stat_t *changed,
        trevl_file_stat_t *other, const JournalEntry &j);
    static bool unchangedSinceJournal(Side side, const trevl_file_stat_t *e, const JournalEntry &j);
    void bothNew(const Frame &f, const QByteArray &name, trevl_file_stat_t *l, trevl_file_stat_t *r);
    void freezeBelow(TrevlCore::Tree &tree, const QByteArray &path);
    void setAllBelow(TrevlCore::Tree &tree, trevl_file_stat_t *top, int instruction);
    bool localRemovable(const Frame &f, const trevl_file_stat_t *l) const;
    bool remoteRemovable(const Frame &f, const trevl_file_stat_t *r) const;
    // What is left of a folder the other side removed or deselected.
    void keepWhatMatters(const Frame &f, TrevlCore::Tree &tree, trevl_file_stat_t *dir, bool local, int changedInstr);
    void findRenames();
    bool plainAncestors(const QByteArray &path) const;
    bool localAbsenceKnown(const Frame &f, const QByteArray &lpath) const
    {
        return f.localMissing || _d->localRead.contains(f.ldir) || _d->localChecked.contains(lpath);
    }
    bool remoteAbsenceKnown(const Frame &f) const { return f.remoteMissing || _d->remoteListed.contains(f.rdir); }

    trevl_s *_ctx;
    trevl_core_private *_d;
    QSet<const trevl_file_stat_t *> _renameHandled;
    std::vector<RenamePair> _renames;
};

void Reconciler::freezeBelow(TrevlCore::Tree &tree, const QByteArray &path)
{
    tree.forEachBelow(path, [](trevl_file_stat_t *c) {
        if (!isBad(c))
            c->instruction = INST_NONE;
    });
}

void Reconciler::setAllBelow(TrevlCore::Tree &tree, trevl_file_stat_t *top, int instruction)
{
    top->instruction = instruction;
    tree.forEachBelow(top->path, [instruction](trevl_file_stat_t *c) { c->instruction = instruction; });
}

bool Reconciler::localRemovable(const Frame &f, const trevl_file_stat_t *l) const
{
    if (!_d->localRead.contains(l->path) || (l->core_flags & FromJournal))
        return false;
    bool ok = true;
    _d->local.forEachBelow(l->path, [&](trevl_file_stat_t *c) {
        if (!ok)
            return;
        if (isBad(c)) {
            ok = (c->core_flags & Deletable) != 0;
            return;
        }
        if (c->core_flags & FromJournal) {
            ok = false;
            return;
        }
        const JournalEntry *j = journalAt(f, f.jpathOfLocal(c->path));
        if (!j || !(localUnchanged(c, *j) || localMetadataOnly(c, *j))) {
            ok = false;
            return;
        }
        if (isDir(c) && !_d->localRead.contains(c->path))
            ok = false;
    });
    return ok;
}

bool Reconciler::remoteRemovable(const Frame &f, const trevl_file_stat_t *r) const
{
    auto folderOk = [this](const trevl_file_stat_t *d) {
        return !d->has_ignored_files && !(d->core_flags & (BlackListed | LeftOut)) && d->instruction != INST_ERROR
            && _d->remoteListed.contains(d->path);
    };
    if (!folderOk(r))
        return false;
    bool ok = true;
    _d->remote.forEachBelow(r->path, [&](trevl_file_stat_t *c) {
        if (!ok)
            return;
        if (isBad(c)) {
            ok = (c->core_flags & Deletable) != 0;
            return;
        }
        const JournalEntry *j = journalAt(f, f.jpathOfRemote(c->path));
        if (!j || !remoteSameContent(c, *j)) {
            ok = false;
            return;
        }
        if (isDir(c) && !folderOk(c))
            ok = false;
    });
    return ok;
}

void Reconciler::keepWhatMatters(
    const Frame &f, TrevlCore::Tree &tree, trevl_file_stat_t *dir, bool local, int changedInstr)
{
    dir->instruction = INST_NEW;
    for (trevl_file_stat_t *c : tree.children(dir->path)) {
        if (isBad(c)) {
            freezeBelow(tree, c->path);
            continue;
        }
        if (!local && (c->core_flags & (BlackListed | LeftOut))) {
            c->instruction = INST_NONE;
            continue;
        }
        if (local && (c->core_flags & FromJournal)) {
            c->instruction = INST_NONE;
            freezeBelow(tree, c->path);
            continue;
        }
        const JournalEntry *j = journalAt(f, local ? f.jpathOfLocal(c->path) : f.jpathOfRemote(c->path));
        if (isDir(c)) {
            if (j && j->isDirectory() && (local ? localRemovable(f, c) : remoteRemovable(f, c))) {
                setAllBelow(tree, c, INST_REMOVE);
            } else {
                keepWhatMatters(f, tree, c, local, changedInstr);
            }
            continue;
        }
        if (!j || j->type() != int(c->type)) {
            c->instruction = INST_NEW;
        } else if (unchangedSinceJournal(local ? Side::Local : Side::Remote, c, *j)) {
            c->instruction = INST_REMOVE;
        } else {
            c->instruction = changedInstr;
        }
    }
}

void Reconciler::reconcileDir(const Frame &f)
{
    // The union of both sides' names in byte order: both folders' records are sorted by path and
    // share their folder's prefix, so one pass over the two lists merges them without copying names
    // (a folder of a million entries would otherwise copy two million).
    using Children = TrevlCore::Tree::Children;
    const Children locals = f.localMissing ? Children(&_d->local, nullptr) : _d->local.children(f.ldir);
    const Children remotes = f.remoteMissing ? Children(&_d->remote, nullptr) : _d->remote.children(f.rdir);
    const int lcut = f.ldir.isEmpty() ? 0 : f.ldir.size() + 1;
    const int rcut = f.rdir.isEmpty() ? 0 : f.rdir.size() + 1;
    auto nameOf = [](const trevl_file_stat_t *c, int cut) {
        return QByteArray::fromRawData(c->path.constData() + cut, c->path.size() - cut);
    };
    auto li = locals.begin();
    auto ri = remotes.begin();
    while (li != locals.end() || ri != remotes.end()) {
        trevl_file_stat_t *l = nullptr;
        trevl_file_stat_t *r = nullptr;
        int order;
        if (!(li != locals.end()))
            order = 1;
        else if (!(ri != remotes.end()))
            order = -1;
        else
            order = compareNames(*li, lcut, *ri, rcut);
        if (order <= 0)
            l = *li;
        if (order >= 0)
            r = *ri;
        const QByteArray name = l ? nameOf(l, lcut) : nameOf(r, rcut);
        // A name listed twice on one side is decided once, with its first record.
        while (l && li != locals.end() && nameOf(*li, lcut) == name)
            ++li;
        while (r && ri != remotes.end() && nameOf(*ri, rcut) == name)
            ++ri;
        if (l && _renameHandled.contains(l))
            l = nullptr;
        if (r && _renameHandled.contains(r))
            r = nullptr;
        if (!l && !r)
            continue;
        if (l && r && f.ldir != f.rdir) {
            _d->partner.insert(l, r);
            _d->partner.insert(r, l);
        }
        decide(f, QByteArray(name.constData(), name.size()), l, r);
    }
}

void Reconciler::bothNew(const Frame &f, const QByteArray &name, trevl_file_stat_t *l, trevl_file_stat_t *r)
{
    Frame below = f.child(name);
    below.noJournal = true;
    l->instruction = INST_NONE;
    if (isFile(l) && isFile(r)) {
        // Equal checksums mean equal content; otherwise the download keeps the local file as a conflict copy.
        r->instruction = (!l->checksum_header.isEmpty() && l->checksum_header == r->checksum_header) ? INST_METADATA
                                                                                                     : INST_CONFLICT;
    } else if (isDir(l) && isDir(r)) {
        r->instruction = INST_METADATA;
        reconcileDir(below);
    } else if (isFile(l) && isDir(r)) {
        r->instruction = INST_CONFLICT;
        below.localMissing = true;
        reconcileDir(below);
    } else {
        r->instruction = INST_CONFLICT;
        freezeBelow(_d->local, l->path);
    }
}

bool Reconciler::unchangedSinceJournal(Side side, const trevl_file_stat_t *e, const JournalEntry &j)
{
    return side == Side::Local ? (localUnchanged(e, j) || localMetadataOnly(e, j)) : remoteSameContent(e, j);
}

void Reconciler::onOneSideOnly(
    const Frame &f, const QByteArray &name, Side side, trevl_file_stat_t *e, const JournalEntry *j)
{
    const bool local = side == Side::Local;
    TrevlCore::Tree &tree = local ? _d->local : _d->remote;
    const bool otherSideSeen = local ? remoteAbsenceKnown(f) : localAbsenceKnown(f, childPath(f.ldir, name));
    // Unseen is not absent: the other side may still hold the entry.
    if (!otherSideSeen) {
        e->instruction = INST_NONE;
        freezeBelow(tree, e->path);
        return;
    }
    // Never remove on journal data alone.
    const bool knownOnlyFromJournal = local && (e->core_flags & FromJournal);
    if (j && knownOnlyFromJournal) {
        e->instruction = INST_NONE;
        freezeBelow(tree, e->path);
        return;
    }
    Frame sub = f.child(name);
    (local ? sub.remoteMissing : sub.localMissing) = true;
    // New on this side, or of another type than the journal knows: it goes to the other side.
    const bool newEntry = !j;
    const bool typeChanged = j && j->type() != int(e->type);
    if (newEntry || typeChanged) {
        e->instruction = INST_NEW;
        if (isDir(e)) {
            if (typeChanged)
                sub.noJournal = true;
            reconcileDir(sub);
        }
        return;
    }
    // Removed on the other side: removed here too unless changed here since.
    if (isFile(e)) {
        e->instruction = unchangedSinceJournal(side, e, *j) ? INST_REMOVE : INST_NEW;
    } else if (local ? localRemovable(f, e) : remoteRemovable(f, e)) {
        setAllBelow(tree, e, INST_REMOVE);
    } else {
        keepWhatMatters(f, tree, e, local, INST_NEW);
    }
}

bool Reconciler::typeChangedOnOneSide(const Frame &f, const Frame &below, Side side, trevl_file_stat_t *changed,
    trevl_file_stat_t *other, const JournalEntry &j)
{
    const bool local = side == Side::Local;
    // A file became a folder: the file on the other side gives way when nobody changed it there.
    const bool otherFileUnchanged = isFile(other) && (local ? remoteUnchanged(other, j) : localUnchanged(other, j));
    if (j.type() == TREVL_FTW_TYPE_FILE && isDir(changed) && otherFileUnchanged) {
        changed->instruction = INST_TYPE_CHANGE;
        other->instruction = INST_NONE;
        Frame sub = below;
        sub.noJournal = true;
        (local ? sub.remoteMissing : sub.localMissing) = true;
        reconcileDir(sub);
        return true;
    }
    // A folder became a file: the folder on the other side gives way when all of it may go.
    const bool otherFolderRemovable = isDir(other) && (local ? remoteRemovable(f, other) : localRemovable(f, other));
    if (j.isDirectory() && isFile(changed) && otherFolderRemovable) {
        changed->instruction = INST_TYPE_CHANGE;
        other->instruction = INST_NONE;
        freezeBelow(local ? _d->remote : _d->local, other->path);
        return true;
    }
    return false;
}

void Reconciler::decide(const Frame &f, const QByteArray &name, trevl_file_stat_t *l, trevl_file_stat_t *r)
{
    const Frame below = f.child(name);
    // Ignored or failed entries: nothing happens to them or below them on either side.
    if (isBad(l) || isBad(r)) {
        if (isBad(l) && isBad(r)) {
            if (!(l->instruction == INST_IGNORE && r->instruction == INST_IGNORE && l->error_status == r->error_status))
                l->instruction = INST_NONE;
        } else if (isBad(l)) {
            if (r)
                r->instruction = INST_NONE;
        } else if (l) {
            l->instruction = INST_NONE;
        }
        if (l)
            freezeBelow(_d->local, l->path);
        if (r)
            freezeBelow(_d->remote, r->path);
        return;
    }
    if (r && (r->core_flags & LeftOut)) {
        // Nothing is uploaded into a folder the user has not accepted.
        r->instruction = INST_NONE;
        if (l) {
            l->instruction = INST_NONE;
            freezeBelow(_d->local, l->path);
        }
        return;
    }
    if (r && (r->core_flags & BlackListed)) {
        r->instruction = INST_NONE;
        if (l && isDir(l) && isDir(r)) {
            const JournalEntry *j = journalAt(f, f.jpathOfLocal(l->path));
            if (j && j->isDirectory() && localRemovable(f, l))
                setAllBelow(_d->local, l, INST_REMOVE);
            else
                keepWhatMatters(f, _d->local, l, true, INST_SYNC);
        } else if (l) {
            l->instruction = INST_NONE;
            freezeBelow(_d->local, l->path);
        }
        return;
    }

    const JournalEntry *j = journalAt(f, childPath(f.jdir, name));

    if (l && !r) {
        onOneSideOnly(f, name, Side::Local, l, j);
        return;
    }
    if (!l && r) {
        onOneSideOnly(f, name, Side::Remote, r, j);
        return;
    }

    // Present on both sides.
    if (!j) {
        bothNew(f, name, l, r);
        return;
    }
    const bool ltc = int(l->type) != j->type();
    const bool rtc = int(r->type) != j->type();
    if (!ltc && !rtc) {
        if (isFile(l)) {
            const bool lu = localUnchanged(l, *j);
            const bool lm = !lu && localMetadataOnly(l, *j);
            const bool ru = remoteUnchanged(r, *j);
            const bool rm = ru ? remoteMetadataDiffers(r, *j) : remoteSameContent(r, *j);
            const bool lSame = lu || lm;
            const bool rSame = ru || rm;
            if (lSame && rSame) {
                l->instruction = INST_NONE;
                r->instruction = INST_NONE;
                if (f.rename == RenameSide::Remote) {
                    r->instruction = INST_RENAME;
                    r->set_rename_path(l->path);
                } else if (f.rename == RenameSide::Local) {
                    l->instruction = INST_RENAME;
                    l->set_rename_path(r->path);
                } else if (f.rename == RenameSide::Both) {
                    r->instruction = INST_METADATA;
                } else {
                    l->instruction = lm ? INST_METADATA : INST_NONE;
                    r->instruction = rm ? INST_METADATA : INST_NONE;
                }
            } else if (!lSame && rSame) {
                l->instruction = INST_SYNC;
                r->instruction = INST_NONE;
            } else if (lSame && !rSame) {
                l->instruction = INST_NONE;
                r->instruction = INST_SYNC;
            } else {
                l->instruction = INST_NONE;
                r->instruction = INST_CONFLICT;
            }
            return;
        }
        // Folders: a folder's metadata goes on the remote record alone.
        l->instruction = INST_NONE;
        const bool same = remoteUnchanged(r, *j);
        if (same && f.rename == RenameSide::Remote) {
            r->instruction = INST_RENAME;
            r->set_rename_path(l->path);
        } else if (same && f.rename == RenameSide::Local) {
            r->instruction = INST_NONE;
            l->instruction = INST_RENAME;
            l->set_rename_path(r->path);
        } else if (f.rename == RenameSide::Both) {
            r->instruction = INST_METADATA;
        } else {
            r->instruction = (same && !remoteMetadataDiffers(r, *j)) ? INST_NONE : INST_METADATA;
        }
        reconcileDir(below);
        return;
    }
    if (ltc && !rtc && typeChangedOnOneSide(f, below, Side::Local, l, r, *j))
        return;
    if (!ltc && rtc && typeChangedOnOneSide(f, below, Side::Remote, r, l, *j))
        return;
    // Type changes that cannot be applied safely: as if both were new, which keeps the local copy.
    bothNew(f, name, l, r);
}

bool Reconciler::plainAncestors(const QByteArray &path) const
{
    // Renames are only emitted where every enclosing folder is a plain, known folder on both sides,
    // so that the walk meets the pair with nothing frozen or rebuilt around it.
    QByteArray p = parentPath(path);
    while (!p.isEmpty()) {
        const trevl_file_stat_t *l = _d->local.find(p);
        const trevl_file_stat_t *r = _d->remote.find(p);
        const JournalEntry *j = _d->snapshot.find(p);
        if (!l || !r || !j || !isDir(l) || !isDir(r) || !j->isDirectory() || isBad(l) || isBad(r)
            || (r->core_flags & (BlackListed | LeftOut)))
            return false;
        p = parentPath(p);
    }
    return true;
}

void Reconciler::findRenames()
{
    struct Candidate {
        RenameSide side;
        const JournalEntry *j;
        trevl_file_stat_t *rec;
    };
    std::vector<Candidate> localCands, remoteCands;
    // Looked for in the order the records were added, then put in item order: the trees' item
    // order is made only for the walks, once the snapshot is freed, so that the two are never held
    // at the same time.
    for (trevl_file_stat_t *l : _d->local.inAddOrder()) {
        if (isBad(l) || l->inode == 0 || (l->core_flags & FromJournal) || _d->snapshot.find(l->path))
            continue;
        const JournalEntry *j = _d->snapshot.uniqueByInode(l->inode);
        if (!j || j->path() == l->path || j->type() != int(l->type))
            continue;
        if (isFile(l) && (j->_fileSize != l->size || j->modtime() != l->modtime))
            continue;
        localCands.push_back({ RenameSide::Remote, j, l });
    }
    for (trevl_file_stat_t *r : _d->remote.inAddOrder()) {
        if (isBad(r) || r->file_id.isEmpty() || (r->core_flags & (BlackListed | LeftOut)) || _d->snapshot.find(r->path))
            continue;
        const JournalEntry *j = _d->snapshot.uniqueByFileId(r->file_id);
        if (!j || j->path() == r->path || j->type() != int(r->type))
            continue;
        if (isFile(r) && r->etag != j->etag())
            continue;
        remoteCands.push_back({ RenameSide::Local, j, r });
    }
    const auto inItemOrder = [](const Candidate &a, const Candidate &b) { return itemLess(a.rec->path, b.rec->path); };
    std::stable_sort(localCands.begin(), localCands.end(), inItemOrder);
    std::stable_sort(remoteCands.begin(), remoteCands.end(), inItemOrder);
    // A source or target claimed more than once on one side is no rename at all.
    QHash<QByteArray, int> sourceUse;
    for (const auto &c : localCands)
        sourceUse[c.j->path()] += 1;
    for (const auto &c : remoteCands)
        sourceUse[c.j->path()] += 16;

    std::vector<RenamePair> pairs;
    auto rejectLog = [](const char *why, const QByteArray &a, const QByteArray &b) {
        qCInfo(lcCore) << "no rename" << a << "->" << b << ":" << why;
    };
    for (const auto &c : localCands) {
        const QByteArray a = c.j->path(), b = c.rec->path;
        const int use = sourceUse.value(a);
        if ((use & 15) != 1 || (use >> 4) > 1) {
            rejectLog("source claimed more than once", a, b);
            continue;
        }
        trevl_file_stat_t *ra = _d->remote.find(a);
        trevl_file_stat_t *rb = _d->remote.find(b);
        const bool aGoneLocally
            = !_d->local.find(a) && (_d->localRead.contains(parentPath(a)) || _d->localChecked.contains(a));
        if (!aGoneLocally) {
            rejectLog("the old name is still there locally", a, b);
            continue;
        }
        if ((use >> 4) == 1) {
            // Renamed on the server too: only the same new name is a rename (both sides alike).
            if (!rb || ra || rb->file_id != c.j->fileId() || !_d->remoteListed.contains(parentPath(a))) {
                rejectLog("renamed differently on both sides", a, b);
                continue;
            }
            if (!localUnchanged(c.rec, *c.j) || !remoteUnchanged(rb, *c.j)) {
                rejectLog("renamed on both sides and changed", a, b);
                continue;
            }
            pairs.push_back({ RenameSide::Both, a, b, c.rec, rb });
            continue;
        }
        if (!ra || rb || isBad(ra) || int(ra->type) != c.j->type() || (ra->core_flags & (BlackListed | LeftOut))
            || (isFile(ra) && ra->etag != c.j->etag()) || !_d->remoteListed.contains(parentPath(b))) {
            rejectLog("the server side does not allow it", a, b);
            continue;
        }
        pairs.push_back({ RenameSide::Remote, a, b, c.rec, ra });
    }
    for (const auto &c : remoteCands) {
        const QByteArray a = c.j->path(), b = c.rec->path;
        const int use = sourceUse.value(a);
        if ((use >> 4) != 1 || (use & 15) > 1)
            continue; // rejected, or handled as a rename on both sides
        if ((use & 15) == 1)
            continue;
        trevl_file_stat_t *la = _d->local.find(a);
        trevl_file_stat_t *lb = _d->local.find(b);
        if (_d->remote.find(a) || !_d->remoteListed.contains(parentPath(a))) {
            rejectLog("the old name is still on the server", a, b);
            continue;
        }
        if (!la || lb || isBad(la) || (la->core_flags & FromJournal) || !localUnchanged(la, *c.j)
            || !(_d->localRead.contains(parentPath(b)) || _d->localChecked.contains(b))) {
            rejectLog("the local side does not allow it", a, b);
            continue;
        }
        if (isDir(la) && !_d->localRead.contains(a)) {
            rejectLog("the local folder was not read", a, b);
            continue;
        }
        pairs.push_back({ RenameSide::Local, a, b, la, c.rec });
    }
    // Keep the outermost renames; nested ones are decided inside their enclosing rename.
    std::sort(pairs.begin(), pairs.end(), [](const RenamePair &x, const RenamePair &y) {
        return std::min(x.source.count('/'), x.target.count('/')) < std::min(y.source.count('/'), y.target.count('/'));
    });
    for (const RenamePair &p : pairs) {
        bool nested = false;
        for (const RenamePair &q : _renames) {
            for (const QByteArray &x : { p.source, p.target }) {
                for (const QByteArray &y : { q.source, q.target }) {
                    if (x == y || isBelow(x, y) || isBelow(y, x))
                        nested = true;
                }
            }
        }
        if (nested || !plainAncestors(p.source) || !plainAncestors(p.target)) {
            rejectLog("inside another change", p.source, p.target);
            continue;
        }
        _renames.push_back(p);
        _renameHandled.insert(p.local);
        _renameHandled.insert(p.remote);
    }
}

int Reconciler::run()
{
    findRenames();
    reconcileDir(Frame());
    for (const RenamePair &p : _renames) {
        Frame f;
        f.jdir = p.source;
        f.rename = p.side;
        switch (p.side) {
        case RenameSide::Remote: // renamed locally: a on the server, b on disk
            p.remote->instruction = INST_RENAME;
            p.remote->set_rename_path(p.target);
            p.local->instruction = INST_NONE;
            f.ldir = p.target;
            f.rdir = p.source;
            break;
        case RenameSide::Local: // renamed on the server: a on disk, b on the server
            p.local->instruction = INST_RENAME;
            p.local->set_rename_path(p.target);
            p.remote->instruction = INST_NONE;
            f.ldir = p.source;
            f.rdir = p.target;
            break;
        case RenameSide::Both:
        case RenameSide::None:
            p.local->instruction = INST_NONE;
            p.remote->instruction = INST_METADATA;
            f.ldir = p.target;
            f.rdir = p.target;
            break;
        }
        _d->partner.insert(p.local, p.remote);
        _d->partner.insert(p.remote, p.local);
        qCInfo(lcCore) << "rename" << p.source << "->" << p.target << "side" << int(p.side);
        if (isDir(p.local))
            reconcileDir(f);
    }
    return 0;
}

} // namespace

int trevl_reconcile(trevl_s *ctx)
{
    if (!ctx)
        return -1;
    if (!ctx->d->treesAvailable)
        return fail(ctx, TREVL_ERR_UNSPECIFIED, "reconcile without an update");
    Reconciler reconciler(ctx);
    if (reconciler.run() < 0)
        return -1;
    if (ctx->journal && ctx->d->localRootInode != 0 && ctx->journal->localRootInode() != ctx->d->localRootInode)
        ctx->journal->setLocalRootInode(ctx->d->localRootInode);
    // The walks and the engine need only the trees from here on.
    ctx->d->snapshot.clear();
    return 0;
}

#include "fakeremotetree.h"

#include <cerrno>

static QByteArray parentOf(const QByteArray &path)
{
    const int slash = path.lastIndexOf('/');
    return slash < 0 ? QByteArray() : path.left(slash);
}

void FakeRemoteTree::install(trevl_s *ctx)
{
    _ctx = ctx;
    ctx->callbacks.remote_opendir_hook = &FakeRemoteTree::opendirHook;
    ctx->callbacks.remote_readdir_hook = &FakeRemoteTree::readdirHook;
    ctx->callbacks.remote_closedir_hook = &FakeRemoteTree::closedirHook;
    ctx->callbacks.hooks_userdata = this;
}

void FakeRemoteTree::setFile(const QByteArray &path, qint64 size, qint64 modtime, const QByteArray &etag,
    const QByteArray &fileId, const QByteArray &checksumHeader)
{
    Entry e;
    e.type = TREVL_FTW_TYPE_FILE;
    e.size = size;
    e.modtime = modtime;
    e.etag = etag;
    e.fileId = fileId;
    e.checksumHeader = checksumHeader;
    e.perms = Brelo::RemotePermissions(QStringLiteral("WDNV"));
    entries.insert(path, e);
    _indexDirty = true;
}

void FakeRemoteTree::setDir(const QByteArray &path, const QByteArray &etag, const QByteArray &fileId)
{
    Entry e;
    e.type = TREVL_FTW_TYPE_DIR;
    e.etag = etag;
    e.fileId = fileId;
    e.perms = Brelo::RemotePermissions(QStringLiteral("WDNVCK"));
    entries.insert(path, e);
    _indexDirty = true;
}

FakeRemoteTree::Entry *FakeRemoteTree::find(const QByteArray &path)
{
    auto it = entries.find(path);
    return it == entries.end() ? nullptr : &*it;
}

void FakeRemoteTree::touchAncestors(const QByteArray &path)
{
    for (QByteArray p = parentOf(path); !p.isEmpty(); p = parentOf(p)) {
        if (Entry *e = find(p))
            e->etag = "touched" + QByteArray::number(++_etagCounter);
    }
}

void FakeRemoteTree::remove(const QByteArray &path)
{
    for (auto it = entries.begin(); it != entries.end();) {
        if (it.key() == path || it.key().startsWith(path + '/'))
            it = entries.erase(it);
        else
            ++it;
    }
    touchAncestors(path);
    _indexDirty = true;
}

void FakeRemoteTree::rename(const QByteArray &from, const QByteArray &to)
{
    QMap<QByteArray, Entry> moved;
    for (auto it = entries.begin(); it != entries.end();) {
        if (it.key() == from || it.key().startsWith(from + '/')) {
            moved.insert(to + it.key().mid(from.size()), it.value());
            it = entries.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = moved.begin(); it != moved.end(); ++it)
        entries.insert(it.key(), it.value());
    touchAncestors(from);
    touchAncestors(to);
    _indexDirty = true;
}

void FakeRemoteTree::rebuildIndex()
{
    _children.clear();
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it)
        _children[parentOf(it.key())].append(it.key());
    _indexDirty = false;
}

trevl_vio_handle_t *FakeRemoteTree::opendirHook(const char *path, void *userdata)
{
    auto *self = static_cast<FakeRemoteTree *>(userdata);
    ++self->hookCalls;
    const QByteArray dir(path);
    self->listed.append(dir);
    if (self->onOpendir)
        self->onOpendir(dir);
    if (self->listingErrors.contains(dir)) {
        trevl_set_error_string(self->_ctx, self->listingMessages.value(dir).constData());
        errno = self->listingErrors.value(dir);
        return nullptr;
    }
    if (!dir.isEmpty()) {
        const Entry *e = self->find(dir);
        if (!e || e->type != TREVL_FTW_TYPE_DIR) {
            errno = ENOENT;
            return nullptr;
        }
    }
    if (self->_indexDirty)
        self->rebuildIndex();
    auto *h = new Handle;
    const int cut = dir.isEmpty() ? 0 : dir.size() + 1;
    // Listed in reverse order: the core must not rely on a server's order.
    const QVector<QByteArray> children = self->_children.value(dir);
    for (auto it = children.crbegin(); it != children.crend(); ++it) {
        const QByteArray &p = *it;
        const Entry &e = self->entries[p];
        h->records.emplace_back();
        trevl_file_stat_t *rec = &h->records.back();
        rec->path = p.mid(cut);
        rec->type = e.type;
        rec->etag = e.etag;
        rec->file_id = e.fileId;
        rec->checksum_header = e.checksumHeader;
        rec->size = e.type == TREVL_FTW_TYPE_DIR ? 0 : e.size;
        rec->modtime = e.modtime;
        rec->remote_perm = e.perms;
        rec->set_owner(e.owner);
    }
    for (const QByteArray &raw : self->extraNames.values(dir)) {
        h->records.emplace_back();
        trevl_file_stat_t *rec = &h->records.back();
        rec->path = raw;
        rec->type = TREVL_FTW_TYPE_FILE;
        rec->etag = "extra";
        rec->size = 1;
    }
    return h;
}

bool FakeRemoteTree::readdirHook(trevl_vio_handle_t *handle, trevl_file_stat_t *into, void *userdata)
{
    auto *self = static_cast<FakeRemoteTree *>(userdata);
    ++self->hookCalls;
    auto *h = static_cast<Handle *>(handle);
    if (h->records.empty())
        return false;
    *into = std::move(h->records.front());
    h->records.pop_front();
    return true;
}

void FakeRemoteTree::closedirHook(trevl_vio_handle_t *handle, void *userdata)
{
    auto *self = static_cast<FakeRemoteTree *>(userdata);
    ++self->hookCalls;
    auto *h = static_cast<Handle *>(handle);
    delete h;
}

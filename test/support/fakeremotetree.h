#pragma once

#include "remotepermissions.h"
#include "trevl.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QVector>

#include <deque>
#include <functional>

// A remote tree held in memory and served to the sync core through its listing hooks, the way the
// engine's discovery serves a server listing: one opendir per folder, bare names, ownership of each
// record moved into the core's.
class FakeRemoteTree {
public:
    struct Entry {
        int type = TREVL_FTW_TYPE_FILE;
        QByteArray etag;
        QByteArray fileId;
        QByteArray checksumHeader;
        qint64 size = 0;
        qint64 modtime = 0;
        Brelo::RemotePermissions perms;
        QByteArray owner;
    };

    // Installs the three listing hooks and this object as their user data.
    void install(trevl_s *ctx);

    void setFile(const QByteArray &path, qint64 size, qint64 modtime, const QByteArray &etag, const QByteArray &fileId,
        const QByteArray &checksumHeader = QByteArray());
    void setDir(const QByteArray &path, const QByteArray &etag, const QByteArray &fileId);
    // Removes the entry and everything below it; its folders get new ETags.
    void remove(const QByteArray &path);
    // Moves the entry and everything below it, keeping ids and ETags; both parents get new ETags.
    void rename(const QByteArray &from, const QByteArray &to);
    // New ETags for every folder that holds path (as a server does when something below changes).
    void touchAncestors(const QByteArray &path);
    Entry *find(const QByteArray &path);

    QMap<QByteArray, Entry> entries; // folder-relative path -> entry; the root has none
    QHash<QByteArray, int> listingErrors; // folder path ("" = root) -> errno of its opendir
    QHash<QByteArray, QByteArray> listingMessages; // folder path -> message set with the error
    QMultiHash<QByteArray, QByteArray> extraNames; // folder path -> raw names listed as files besides the entries
    QList<QByteArray> listed; // folders opened, in order
    int hookCalls = 0; // every hook call, closedir included
    std::function<void(const QByteArray &dir)> onOpendir; // runs inside the opendir hook

private:
    struct Handle {
        std::deque<trevl_file_stat_t> records;
    };
    void rebuildIndex();
    static trevl_vio_handle_t *opendirHook(const char *path, void *userdata);
    static bool readdirHook(trevl_vio_handle_t *handle, trevl_file_stat_t *into, void *userdata);
    static void closedirHook(trevl_vio_handle_t *handle, void *userdata);

    trevl_s *_ctx = nullptr;
    QHash<QByteArray, QVector<QByteArray>> _children;
    bool _indexDirty = true;
    int _etagCounter = 0;
};

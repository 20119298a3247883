#pragma once

// The sync core: one context per sync engine, the per-entry record, instructions, status codes,
// hooks and the C-style functions the engine drives a run with.

#include "faldraexport.h"
#include "remotepermissions.h"
#include "trevlstring.h"

#include <QByteArray>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <sys/time.h>
#include <vector>

namespace Brelo {
class SyncJournalDb;
}

enum trevl_status_codes_e {
    TREVL_OK = 0,
    TREVL_ERR_UNSPECIFIED = 1025,
    TREVL_ERR_JOURNAL = 1026,
    TREVL_ERR_DISCOVERY = 1027,
    TREVL_ERR_TIMEOUT = 1028,
    TREVL_ERR_HTTP = 1029,
    TREVL_ERR_PERMISSION = 1030,
    TREVL_ERR_NOT_FOUND = 1031,
    TREVL_ERR_EXISTS = 1032,
    TREVL_ERR_NO_SPACE = 1033,
    TREVL_ERR_SERVICE_UNAVAILABLE = 1034,
    TREVL_ERR_STORAGE_UNAVAILABLE = 1035,
    TREVL_ERR_FILE_SIZE = 1036,
    TREVL_ERR_OPENDIR = 1037,
    TREVL_ERR_READDIR = 1038,
    TREVL_ERR_OPEN = 1039,
    TREVL_ERR_ABORTED = 1040,
    TREVL_SKIP_SYMLINK = 1041,
    TREVL_SKIP_IGNORE_LIST = 1042,
    TREVL_SKIP_INVALID_NAME = 1043,
    TREVL_SKIP_TRAILING_SPACE = 1044,
    TREVL_SKIP_NAME_TOO_LONG = 1045,
    TREVL_SKIP_HIDDEN = 1046,
    TREVL_ERR_INVALID_CHARACTERS = 1047,
    TREVL_SKIP_STAT_FAILED = 1048,
    TREVL_ERR_FORBIDDEN = 1049,
    TREVL_SKIP_TOO_DEEP = 1050,
    TREVL_SKIP_CONFLICT_FILE = 1051,
    TREVL_SKIP_CANNOT_ENCODE = 1052,
};

// One bit each; an item carries exactly one.
enum trevl_instructions_e : uint32_t {
    INST_NONE = 0,
    INST_EVAL = 1 << 0,
    INST_REMOVE = 1 << 1,
    INST_RENAME = 1 << 2,
    INST_NEW = 1 << 3,
    INST_CONFLICT = 1 << 4,
    INST_IGNORE = 1 << 5,
    INST_SYNC = 1 << 6,
    INST_STAT_ERR = 1 << 7,
    INST_ERROR = 1 << 8,
    INST_TYPE_CHANGE = 1 << 9,
    INST_METADATA = 1 << 10,
    INST_EVAL_RENAME = 1 << 11,
};

// Error numbers a remote opendir hook may fail with, besides the system's errno values.
enum {
    TREVL_ERRNO_BAD_REPLY = 10011,
    TREVL_ERRNO_SERVICE_UNAVAILABLE = 10014,
    TREVL_ERRNO_STORAGE_UNAVAILABLE = 10017,
    TREVL_ERRNO_FORBIDDEN = 10018,
};

// Result of the exclude test for one entry.
enum TrevlExcludeType {
    TrevlNotExcluded = 0,
    TrevlExcludedSilent = 1, // built-in names: no record at all
    TrevlExcluded = 2, // a pattern; blocks the removal of its folder
    TrevlExcludedDeletable = 3, // a "]" pattern; may go with its folder
    TrevlExcludedConflict = 4,
};

enum trevl_ftw_type_e {
    TREVL_FTW_TYPE_FILE = 0,
    TREVL_FTW_TYPE_DIR = 2,
    TREVL_FTW_TYPE_SKIP = 3,
};

// Fields few records carry; held apart so that the many records without them stay small.
struct trevl_file_stat_rare {
    QByteArray rename_path;
    QByteArray owner;
    QByteArray direct_download_url;
    QByteArray direct_download_cookies;
    QByteArray e2e_name;
};

// The common fields of a record (see trevl_file_stat_s).
struct FALDRA_EXPORT trevl_file_stat_common {
    TrevlString path;
    TrevlString etag;
    TrevlString file_id;
    TrevlString checksum_header;
    qint64 modtime = 0;
    qint64 size = -1;
    quint64 inode = 0;
    // Status codes and instructions fit 16 bits; with the flags they take what one pointer does.
    quint16 error_status = 0;
    quint16 instruction = INST_NONE;
    Brelo::RemotePermissions remote_perm;
    quint16 type : 3;
    quint16 has_ignored_files : 1;
    quint16 core_flags : 4; // reserved for the core

protected:
    quint16 _rareHeld : 1; // the record's rare fields are held apart, by its address

    trevl_file_stat_common()
        : type(TREVL_FTW_TYPE_SKIP)
        , has_ignored_files(0)
        , core_flags(0)
        , _rareHeld(0)
    {
    }
};

// One entry of the local or remote tree. Made only with new and freed only with delete.
// Big trees hold two of these per entry, so the common fields are packed, the rare ones (rename
// target, owner, direct download, end-to-end name) live in a block made on first use and found by
// the record's address (one bit in the record says there is one), and the strings of records in a
// tree borrow the bytes the run keeps once for all (see TrevlString). A copy gets a block of its
// own; a move hands the block over.
struct FALDRA_EXPORT trevl_file_stat_s : trevl_file_stat_common {
    trevl_file_stat_s() = default;
    trevl_file_stat_s(const trevl_file_stat_s &other);
    trevl_file_stat_s &operator=(const trevl_file_stat_s &other);
    trevl_file_stat_s(trevl_file_stat_s &&other) noexcept;
    trevl_file_stat_s &operator=(trevl_file_stat_s &&other) noexcept;
    ~trevl_file_stat_s();

    // The rare fields read empty until set.
    const QByteArray &rename_path() const { return rare().rename_path; }
    const QByteArray &owner() const { return rare().owner; }
    const QByteArray &direct_download_url() const { return rare().direct_download_url; }
    const QByteArray &direct_download_cookies() const { return rare().direct_download_cookies; }
    const QByteArray &e2e_name() const { return rare().e2e_name; }
    void set_rename_path(const QByteArray &v) { setRare(&trevl_file_stat_rare::rename_path, v); }
    void set_owner(const QByteArray &v) { setRare(&trevl_file_stat_rare::owner, v); }
    void set_direct_download_url(const QByteArray &v) { setRare(&trevl_file_stat_rare::direct_download_url, v); }
    void set_direct_download_cookies(const QByteArray &v)
    {
        setRare(&trevl_file_stat_rare::direct_download_cookies, v);
    }
    void set_e2e_name(const QByteArray &v) { setRare(&trevl_file_stat_rare::e2e_name, v); }

private:
    const trevl_file_stat_rare &rare() const;
    void setRare(QByteArray trevl_file_stat_rare::*field, const QByteArray &value);
};
// Every 8 bytes here are 1.6 MiB for a tree of 100,000 entries on both sides.
static_assert(sizeof(void *) != 8 || sizeof(trevl_file_stat_s) == 64, "records stay packed");
typedef struct trevl_file_stat_s trevl_file_stat_t;

typedef void trevl_vio_handle_t;
typedef std::function<int(trevl_file_stat_t *record, trevl_file_stat_t *other)> trevl_treewalk_fn;

// A remote folder the core is likely to list next. Folders not yet in the journal may still be
// left out by the selective-sync question; their permissions and owner are what it is asked with.
struct trevl_prefetch_candidate {
    QByteArray path;
    bool inJournal = false;
    Brelo::RemotePermissions remotePerm;
    QByteArray owner;
};

struct trevl_callbacks_s {
    void (*update_callback)(bool local, const char *dirPath, void *userdata) = nullptr;
    void *update_callback_userdata = nullptr;
    bool (*checkSelectiveSyncBlackListHook)(void *userdata, const QByteArray &path) = nullptr;
    bool (*checkSelectiveSyncNewFolderHook)(
        void *userdata, const QByteArray &path, Brelo::RemotePermissions perms, const QByteArray &owner)
        = nullptr;
    trevl_vio_handle_t *(*remote_opendir_hook)(const char *path, void *userdata) = nullptr;
    // Moves the folder's next entry into *into (a fresh record) and returns true; false once
    // there is none left.
    bool (*remote_readdir_hook)(trevl_vio_handle_t *handle, trevl_file_stat_t *into, void *userdata) = nullptr;
    void (*remote_closedir_hook)(trevl_vio_handle_t *handle, void *userdata) = nullptr;
    // Told, right after a remote folder is read, which of its sub-folders the core is about to
    // list, in the order it will ask for them, so that listings can be fetched ahead. Only a
    // hint: the core still asks for each through remote_opendir_hook and may stop before.
    void (*remote_prefetch_hook)(const std::vector<trevl_prefetch_candidate> &folders, void *userdata) = nullptr;
    void *hooks_userdata = nullptr;
};

struct trevl_core_private;

// The sync-core context of one engine.
struct FALDRA_EXPORT trevl_s {
    trevl_s(const char *localPath, Brelo::SyncJournalDb *journal);
    ~trevl_s();
    trevl_s(const trevl_s &) = delete;
    trevl_s &operator=(const trevl_s &) = delete;

    // Frees both trees, the rename list and the error string; keeps flags, hooks and user data.
    void reinitialize();
    const trevl_file_stat_t *remoteTreeRecord(const QByteArray &path) const;
    // Records in the local and in the remote tree.
    size_t treeSize(bool remote) const;
    bool treesAvailable() const;

    std::function<TrevlExcludeType(const QByteArray &relativePath, bool isDirectory)> exclude_traversal_fn;
    bool ignore_hidden_files = true;
    bool upload_conflict_files = false;
    bool read_remote_from_db = false;
    std::function<bool(const QByteArray &path)> should_discover_locally_fn;
    QByteArray (*checksum_hook)(const QByteArray &absolutePath, const QByteArray &otherChecksumHeader, void *userdata)
        = nullptr;
    void *checksum_userdata = nullptr;
    trevl_callbacks_s callbacks;
    char *error_string = nullptr;
    Brelo::RemotePermissions remote_root_permissions;

    QByteArray local_path; // ends in "/"
    Brelo::SyncJournalDb *journal = nullptr;
    void *userdata = nullptr;
    trevl_status_codes_e status = TREVL_OK;
    std::atomic<bool> abort_requested { false };

    // Trees, rename bookkeeping and whatever else the core keeps between update and walks.
    std::unique_ptr<trevl_core_private> d;
};
typedef struct trevl_s TREVL;

FALDRA_EXPORT int trevl_update(trevl_s *ctx);
FALDRA_EXPORT int trevl_reconcile(trevl_s *ctx);
FALDRA_EXPORT int trevl_walk_local_tree(trevl_s *ctx, const trevl_treewalk_fn &visitor);
FALDRA_EXPORT int trevl_walk_remote_tree(trevl_s *ctx, const trevl_treewalk_fn &visitor);
FALDRA_EXPORT trevl_status_codes_e trevl_get_status(trevl_s *ctx);
FALDRA_EXPORT const char *trevl_get_status_string(trevl_s *ctx);
FALDRA_EXPORT void trevl_set_error_string(trevl_s *ctx, const char *utf8);
FALDRA_EXPORT void trevl_request_abort(trevl_s *ctx);
FALDRA_EXPORT void trevl_resume(trevl_s *ctx);
FALDRA_EXPORT void trevl_set_userdata(trevl_s *ctx, void *userdata);
FALDRA_EXPORT void *trevl_get_userdata(trevl_s *ctx);
FALDRA_EXPORT int trevl_rename_count(trevl_s *ctx);
FALDRA_EXPORT QByteArray trevl_rename_adjust_parent_path_source(trevl_s *ctx, const QByteArray &path);

FALDRA_EXPORT const char *trevl_instruction_str(trevl_instructions_e instr);
FALDRA_EXPORT bool trevl_is_collision_safe_hash(const QByteArray &checksumHeader);
FALDRA_EXPORT int trevl_vio_local_stat(const char *path, trevl_file_stat_t *buf);
FALDRA_EXPORT bool trevl_is_valid_remote_name(const QByteArray &name);

FALDRA_EXPORT int c_utimes(const char *path, const struct timeval times[2]);
FALDRA_EXPORT time_t velk_httpdate_parse(const char *date);

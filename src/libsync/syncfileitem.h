#pragma once

#include "itemstring.h"
#include "obrisksynclib.h"
#include "remotepermissions.h"
#include "syncjournalfilerecord.h"
#include "trevl.h"

#include <QByteArray>
#include <QLoggingCategory>
#include <QMetaType>
#include <QSharedPointer>
#include <QString>
#include <QVector>

#include <memory>

namespace Brelo {

OBRISKSYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcFileItem)

    class SyncFileItem;
typedef QSharedPointer<SyncFileItem> SyncFileItemPtr;
typedef QVector<SyncFileItemPtr> SyncFileItemVector;

// One planned or completed operation on one path of a sync folder. Paths are relative to the
// folder's root, "/"-separated, without a leading "/".
class OBRISKSYNC_EXPORT SyncFileItem {
    Q_GADGET
public:
    enum Direction {
        None = 0,
        Up = 1, // local to server
        Down = 2, // server to local
    };
    Q_ENUM(Direction)

    enum EntryType {
        EntryFile = 0,
        EntryDirectory = 2,
        EntryUnknown = 3,
    };

    enum Status {
        Unset = 0,
        FatalFailure = 1,
        ItemFailure = 2,
        SoftFailure = 3,
        Succeeded = 4,
        Conflicted = 5,
        Ignored = 6,
        Locked = 7,
        Restored = 8,
        DetailFailure = 9,
        Blacklisted = 10,
    };
    Q_ENUM(Status)

    SyncFileItem()
        : _type(EntryUnknown)
        , _direction(None)
        , _serverHasIgnoredFiles(false)
        , _hasBlacklistEntry(false)
        , _errorMayBeBlacklisted(false)
        , _status(Unset)
        , _isRestoration(false)
        , _instruction(INST_NONE)
    {
    }

    // The rename target when there is one, else the file path.
    const QString &destination() const
    {
        return _rare && !(*_rare)._renameTarget.isEmpty() ? (*_rare)._renameTarget : _file;
    }
    bool isDirectory() const { return _type == EntryDirectory; }
    // Whether the instruction carries an entry's content from one side to the other (new,
    // changed, conflict, type change); removals, renames and metadata refreshes carry none.
    static bool instructionMovesContent(trevl_instructions_e instruction);
    // Whether the instruction sends something to the server when the item goes up.
    static bool instructionChangesServer(trevl_instructions_e instruction)
    {
        return instruction == INST_REMOVE || instruction == INST_RENAME || instructionMovesContent(instruction);
    }
    // What the engine decided for the item before propagation, e.g. an error or an ignore with
    // its reason.
    void setOutcome(trevl_instructions_e instruction, Status status, const QString &error)
    {
        _instruction = instruction;
        _status = status;
        setErrorString(error);
    }
    // Whether the propagator has work for this item; nothing, ignored, per-entry errors and
    // journal-only refreshes have none.
    bool needsPropagation() const
    {
        return _instruction != INST_NONE && _instruction != INST_IGNORE && _instruction != INST_ERROR
            && _instruction != INST_METADATA;
    }

    // The journal record of this item; the inode is read fresh from localFileName when it can be.
    SyncJournalFileRecord toSyncJournalFileRecordWithInode(const QString &localFileName) const;
    // The journal record of this item with the given inode, read by the caller.
    SyncJournalFileRecord toSyncJournalFileRecord(quint64 inode) const;
    static SyncFileItemPtr fromSyncJournalFileRecord(const SyncJournalFileRecord &rec);

    // The rarely set fields: read empty without allocating; a setter allocates their block only
    // for a non-empty value, and the block then stays (references to its fields stay valid).
    const QString &renameTarget() const { return rare()._renameTarget; }
    void setRenameTarget(const QString &value) { setRare(&Rare::_renameTarget, value); }
    const QString &encryptedFileName() const { return rare()._encryptedFileName; }
    void setEncryptedFileName(const QString &value) { setRare(&Rare::_encryptedFileName, value); }
    const QString &errorString() const { return rare()._errorString; }
    void setErrorString(const QString &value) { setRare(&Rare::_errorString, value); }
    const QByteArray &responseTimeStamp() const { return rare()._responseTimeStamp; }
    void setResponseTimeStamp(const QByteArray &value) { setRare(&Rare::_responseTimeStamp, value); }
    const QString &directDownloadUrl() const { return rare()._directDownloadUrl; }
    void setDirectDownloadUrl(const QString &value) { setRare(&Rare::_directDownloadUrl, value); }
    const QString &directDownloadCookies() const { return rare()._directDownloadCookies; }
    void setDirectDownloadCookies(const QString &value) { setRare(&Rare::_directDownloadCookies, value); }
    // Whether any rarely set field holds a value, i.e. the item carries their block.
    bool hasRareFields() const { return bool(_rare); }

    // The ETag, file id and checksum header share one allocation (see ItemStrings). A view read
    // here stays valid until the next change of any of the three.
    ItemStringView etag() const { return _strings.get(ItemStrings::Etag); }
    ItemStringView fileId() const { return _strings.get(ItemStrings::FileId); }
    ItemStringView checksumHeader() const { return _strings.get(ItemStrings::ChecksumHeader); }
    template <typename T> void setEtag(const T &value) { _strings.set(ItemStrings::Etag, value); }
    template <typename T> void setFileId(const T &value) { _strings.set(ItemStrings::FileId, value); }
    template <typename T> void setChecksumHeader(const T &value) { _strings.set(ItemStrings::ChecksumHeader, value); }
    void setStrings(ItemStringView etag, ItemStringView fileId, ItemStringView checksumHeader)
    {
        _strings.setAll(etag, fileId, checksumHeader);
    }
    // Heap bytes of the three, for measuring.
    size_t stringsBlockSize() const { return _strings.blockSize(); }

    // How many entries the item stands for in the progress: more than one for a folder removed
    // with its contents. Kept with the rare fields; 1 costs nothing.
    quint32 affectedItems() const { return rare()._affectedItems; }
    void setAffectedItems(quint32 value) { setRare(&Rare::_affectedItems, value); }

    // Of the entry the operation overwrites, set by items with a counterpart on the other side
    // (changes, conflicts and type changes of a later pass). In their own small block: a first
    // pass over one side has none, and there they would cost 16 bytes in every item.
    quint64 previousSize() const { return _previous ? (*_previous).size : 0; }
    qint64 previousModtime() const { return _previous ? (*_previous).modtime : 0; }
    void setPreviousSize(quint64 value)
    {
        if (value || _previous)
            previous().size = value;
    }
    void setPreviousModtime(qint64 value)
    {
        if (value || _previous)
            previous().modtime = value;
    }

    // Ordered by size: no padding between the fields (the item's tests check its size).
    QString _file;
    // The file path before the engine moved it below a renamed ancestor folder. Not with the rare
    // fields: the engine sets it on every item (the same shared string as _file, 8 bytes).
    QString _originalFile;
    qint64 _modtime = 0;
    quint64 _size = 0;
    quint64 _inode = 0;

private:
    struct Rare {
        QString _renameTarget;
        QString _encryptedFileName;
        QString _errorString;
        QString _directDownloadUrl;
        QString _directDownloadCookies;
        QByteArray _responseTimeStamp;
        quint32 _affectedItems = 1;
    };
    struct Previous {
        quint64 size = 0;
        qint64 modtime = 0;
    };

    // Owns a side block; a copy of the item gets its own copy of the block.
    template <typename Block> class BlockPtr {
    public:
        BlockPtr() = default;
        BlockPtr(const BlockPtr &other)
            : _block(other._block ? new Block(*other._block) : nullptr)
        {
        }
        BlockPtr &operator=(const BlockPtr &other)
        {
            if (this != &other)
                _block.reset(other._block ? new Block(*other._block) : nullptr);
            return *this;
        }
        BlockPtr(BlockPtr &&) noexcept = default;
        BlockPtr &operator=(BlockPtr &&) noexcept = default;

        explicit operator bool() const { return bool(_block); }
        const Block &operator*() const { return *_block; }
        Block &operator*() { return *_block; }
        void create() { _block.reset(new Block); }

    private:
        std::unique_ptr<Block> _block;
    };

    static const Rare &noRare()
    {
        static const Rare empty;
        return empty;
    }
    const Rare &rare() const { return _rare ? *_rare : noRare(); }
    // A field's default value allocates nothing.
    template <typename T> void setRare(T Rare::*field, const T &value)
    {
        if (!_rare) {
            if (value == noRare().*field)
                return;
            _rare.create();
        }
        (*_rare).*field = value;
    }
    Previous &previous()
    {
        if (!_previous)
            _previous.create();
        return *_previous;
    }

    BlockPtr<Rare> _rare;
    BlockPtr<Previous> _previous;
    // Never borrowed from the core: an item outlives the run's string store.
    ItemStrings _strings;

public:
    EntryType _type : 3;
    Direction _direction : 3;
    bool _serverHasIgnoredFiles : 1;
    bool _hasBlacklistEntry : 1;
    bool _errorMayBeBlacklisted : 1;
    Status _status : 4;
    bool _isRestoration : 1;
    // One bit of twelve is set (see trevl_instructions_e).
    trevl_instructions_e _instruction : 12;

    quint16 _httpErrorCode = 0;
    RemotePermissions _remotePerm;
};

// Destination paths, with "/" before every other character: a folder's contents follow it.
OBRISKSYNC_EXPORT bool operator<(const SyncFileItem &item1, const SyncFileItem &item2);

inline bool operator<(const SyncFileItemPtr &item1, const SyncFileItemPtr &item2)
{
    return *item1 < *item2;
}

}

Q_DECLARE_METATYPE(Brelo::SyncFileItem)
Q_DECLARE_METATYPE(Brelo::SyncFileItemPtr)
Q_DECLARE_METATYPE(Brelo::SyncFileItemVector)

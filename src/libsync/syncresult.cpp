#include "syncresult.h"
#include "progressdispatcher.h"

#include <QCoreApplication>

namespace Brelo {

SyncResult::SyncResult() = default;

void SyncResult::reset()
{
    *this = SyncResult();
}

SyncResult::Status SyncResult::status() const
{
    return _status;
}

void SyncResult::setStatus(Status status)
{
    _status = status;
    _syncTime = QDateTime::currentDateTimeUtc();
}

QString SyncResult::statusString() const
{
    // Untranslated on purpose: these texts go to logs and debugging output.
    switch (_status) {
    case Undefined:
        return QStringLiteral("Undefined");
    case NotYetStarted:
        return QStringLiteral("Not yet Started");
    case SyncPrepare:
        return QStringLiteral("SyncPrepare");
    case SyncRunning:
        return QStringLiteral("Sync Running");
    case AbortRequested:
        return QStringLiteral("Sync Request aborted by user");
    case Success:
        return QStringLiteral("Success");
    case SuccessWithIgnored:
        return QStringLiteral("Success, some files were ignored.");
    case Error:
        return QStringLiteral("Error");
    case SetupError:
        return QStringLiteral("SetupError");
    case Paused:
        return QStringLiteral("Sync Paused");
    }
    return QString();
}

QDateTime SyncResult::syncTime() const
{
    return _syncTime;
}

void SyncResult::setFolder(const QString &folder)
{
    _folder = folder;
}

QString SyncResult::folder() const
{
    return _folder;
}

void SyncResult::appendErrorString(const QString &error)
{
    _errors.append(error);
}

QString SyncResult::errorString() const
{
    return _errors.isEmpty() ? QString() : _errors.first();
}

QStringList SyncResult::errorStrings() const
{
    return _errors;
}

void SyncResult::clearErrors()
{
    _errors.clear();
}

namespace {
    // Counts one item of a kind and keeps the first one seen.
    void count(int &counter, SyncFileItemPtr &first, const SyncFileItemPtr &item)
    {
        ++counter;
        if (!first)
            first = item;
    }
}

void SyncResult::processCompletedItem(const SyncFileItemPtr &item)
{
    if (!item)
        return;
    if (Progress::isWarningKind(item->_status))
        _foundFilesNotSynced = true;

    if (item->isDirectory()
        && (item->_instruction == INST_NEW || item->_instruction == INST_TYPE_CHANGE
            || item->_instruction == INST_REMOVE || item->_instruction == INST_RENAME)) {
        _folderStructureWasChanged = true;
    }

    if (item->_status == SyncFileItem::Locked)
        count(_numLockedItems, _firstItemLocked, item);

    switch (item->_status) {
    case SyncFileItem::FatalFailure:
    case SyncFileItem::ItemFailure:
        appendErrorString(QCoreApplication::translate("QObject", "%1: %2").arg(item->_file, item->errorString()));
        count(_numErrorItems, _firstItemError, item);
        break;
    case SyncFileItem::Conflicted:
        if (item->_instruction == INST_CONFLICT)
            count(_numNewConflictItems, _firstNewConflictItem, item);
        else
            ++_numOldConflictItems;
        break;
    default:
        if (item->_status != SyncFileItem::SoftFailure && item->_status != SyncFileItem::Ignored
            && item->errorString().isEmpty() && item->_direction == SyncFileItem::Down) {
            switch (item->_instruction) {
            case INST_NEW:
            case INST_TYPE_CHANGE:
                count(_numNewItems, _firstItemNew, item);
                break;
            case INST_REMOVE:
                count(_numRemovedItems, _firstItemDeleted, item);
                break;
            case INST_SYNC:
                count(_numUpdatedItems, _firstItemUpdated, item);
                break;
            case INST_RENAME:
                count(_numRenamedItems, _firstItemRenamed, item);
                break;
            default:
                break;
            }
        } else if (item->_instruction == INST_IGNORE) {
            _foundFilesNotSynced = true;
        }
        break;
    }
}

} // namespace Brelo

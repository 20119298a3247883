#include "syncresult.h"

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

} // namespace Brelo

#pragma once

#include "obrisksynclib.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

namespace Brelo {

/**
 * The outcome of one sync folder's current or last run: status, when it was set, error texts,
 * and what the run changed on the local disk.
 */
class OBRISKSYNC_EXPORT SyncResult
{
public:
    enum Status {
        Undefined = 0,
        NotYetStarted,
        SyncPrepare,
        SyncRunning,
        AbortRequested,
        Success,
        SuccessWithIgnored,
        Error,
        SetupError,
        Paused
    };

    SyncResult();

    void reset();

    Status status() const;
    // Also stamps the sync time with the current UTC time, even when the status is unchanged.
    void setStatus(Status status);
    QString statusString() const;
    QDateTime syncTime() const;

    void setFolder(const QString &folder);
    QString folder() const;

    void appendErrorString(const QString &error);
    QString errorString() const;
    QStringList errorStrings() const;
    void clearErrors();

private:
    Status _status = Undefined;
    QDateTime _syncTime;
    QString _folder;
    QStringList _errors;
};

} // namespace Brelo

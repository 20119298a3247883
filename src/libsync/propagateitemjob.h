#pragma once

#include "obrisksynclib.h"
#include "propagatorjob.h"
#include "syncfileitem.h"
#include "syncjournalfilerecord.h"

#include <QNetworkReply>

namespace Brelo {

class SyncJournalDb;

/**
 * The job of one item. start() does the work and ends, now or later, in exactly one done(),
 * which settles the item's status and error text, keeps the error blacklist, reports the item
 * and stops the run on a fatal error.
 */
class OBRISKSYNC_EXPORT PropagateItemJob : public PropagatorJob {
    Q_OBJECT
public:
    PropagateItemJob(VerdanePropagator *propagator, const SyncFileItemPtr &item);
    ~PropagateItemJob() override;

    bool scheduleSelfOrChild() override;

    SyncFileItemPtr _item;

    // Commits the journal and starts a new transaction. When the commit did not land the item
    // ends at once as a fatal failure (the run cannot record its work) and false comes back.
    bool commitJournalOrFail(const QString &context);

    // The text QDebug gives the line of a completed item, when it is plain ASCII that QDebug
    // would not escape and the job has no name; false otherwise.
    bool completedLine(const QString &destination, SyncFileItem::Status status, QString *line) const;

public slots:
    virtual void done(SyncFileItem::Status status, const QString &errorString = QString());
    virtual void start() = 0;
};

// Reports the item with the status it already carries (Ignored when it has none).
class OBRISKSYNC_EXPORT PropagateIgnoreJob : public PropagateItemJob {
    Q_OBJECT
public:
    using PropagateItemJob::PropagateItemJob;

public slots:
    void start() override;
};

// Keeps the item's error blacklist entry after a failure; may turn the status into Blacklisted
// (a known entry that is to be left alone for a while) or a repeated soft error into an
// ItemFailure.
OBRISKSYNC_EXPORT void blacklistUpdate(SyncJournalDb *journal, SyncFileItem &item);

// The entry that follows old after one more failure of item, with the grown ignore duration.
OBRISKSYNC_EXPORT SyncJournalErrorBlacklistRecord createBlacklistEntry(
    const SyncJournalErrorBlacklistRecord &old, const SyncFileItem &item);

// The item status of a failed server reply: transport errors and 503 stop the run, a closed
// connection, and any other failure, stop only the item; 423 is Locked (and asks for another
// run through anotherSyncNeeded when given), 412 is soft.
OBRISKSYNC_EXPORT SyncFileItem::Status classifyReplyError(
    QNetworkReply::NetworkError error, int httpStatus, bool *anotherSyncNeeded = nullptr);

}

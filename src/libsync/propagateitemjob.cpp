/*
 * Carries one sync item through its job: the job is started once, reports its result once, and
 * that result is written to the item, the journal's error blacklist and the log before the
 * propagator and the container hear of it. The item's status is shared state that is rewritten on
 * the way, by the restoration and abort rules first and then by the blacklist update, so the order
 * of these steps decides what is finally reported. The free functions at the end compute how long
 * a failing file is held back and map network errors to a status.
 */
#include "propagateitemjob.h"

#include "asserts.h"
#include "syncjournaldb.h"
#include "trevl.h"
#include "utility.h"
#include "verdanepropagator.h"

#include <QDateTime>

namespace Brelo {

PropagateItemJob::PropagateItemJob(VerdanePropagator *propagator, const SyncFileItemPtr &item)
    : PropagatorJob(propagator)
    , _item(item)
{
}

// If the propagator itself is being destroyed, its derived part is gone by the time QObject
// deletes its children; the cast then gives null and the list is not touched.
PropagateItemJob::~PropagateItemJob()
{
    // A job deleted while its request is in flight must not keep a slot of the scheduler.
    if (auto *p = qobject_cast<VerdanePropagator *>(parent()))
        p->_activeJobList.removeAll(this);
}

bool PropagateItemJob::scheduleSelfOrChild()
{
    if (_state != Pending)
        return false;
    // The completion is logged at info; a line for the start too would double the log of a run.
    qCDebug(lcPropagator) << "Starting" << trevl_instruction_str(_item->_instruction) << "propagation of"
                          << _item->_file << "by" << this;
    // Set before start(), because a job may finish inside that call; setting it afterwards would
    // overwrite Completed with Running.
    _state = Running;
    // A direct call, as the by-name invocation on this thread was, without the look-up.
    start();
    return true;
}

// When this returns false, done() has already run, so the caller should just return and not report
// a result again.
bool PropagateItemJob::commitJournalOrFail(const QString &context)
{
    if (propagator()->_journal->commit(context, true))
        return true;
    done(SyncFileItem::FatalFailure, tr("Error writing metadata to the database"));
    return false;
}

void PropagateItemJob::done(SyncFileItem::Status statusArg, const QString &errorString)
{
    if (_state == Completed) {
        // A job reports once; a second report would finish its container twice.
        qCCritical(lcPropagator) << "done called twice for" << _item->_file << "by" << this;
        return;
    }
    _item->_status = statusArg;
    _state = Completed;

    // A restoration keeps the error that caused it and appends its own: "Not allowed" followed by
    // a failure "Disk full" becomes "Not allowed; Restoration Failed: Disk full". For other items,
    // a text already set wins over the argument.
    if (_item->_isRestoration) {
        if (_item->_status == SyncFileItem::Succeeded || _item->_status == SyncFileItem::Conflicted) {
            _item->_status = SyncFileItem::Restored;
        } else {
            _item->setErrorString(_item->errorString() + tr("; Restoration Failed: %1").arg(errorString));
        }
    } else if (_item->errorString().isEmpty()) {
        _item->setErrorString(errorString);
    }

    if (propagator()->_abortRequested.loadRelaxed()
        && (_item->_status == SyncFileItem::ItemFailure || _item->_status == SyncFileItem::FatalFailure)) {
        // Failures caused by the abort are neither blacklisted nor able to abort again.
        _item->_status = SyncFileItem::SoftFailure;
    }

    // Works on the status as adjusted above. blacklistUpdate() takes the item by reference and may
    // change the status once more, to Blacklisted or ItemFailure.
    switch (_item->_status) {
    case SyncFileItem::FatalFailure:
    case SyncFileItem::ItemFailure:
    case SyncFileItem::SoftFailure:
    case SyncFileItem::DetailFailure:
        blacklistUpdate(propagator()->_journal, *_item);
        break;
    case SyncFileItem::Succeeded:
    case SyncFileItem::Restored:
        // The flag spares a journal access for files without an entry. A renamed item can have
        // failed under either name, so both are cleared.
        if (_item->_hasBlacklistEntry) {
            propagator()->_journal->wipeErrorBlacklistEntry(_item->_file);
            if (!_item->_originalFile.isEmpty() && _item->_originalFile != _item->_file)
                propagator()->_journal->wipeErrorBlacklistEntry(_item->_originalFile);
        }
        break;
    case SyncFileItem::Unset:
    case SyncFileItem::Conflicted:
    case SyncFileItem::Ignored:
    case SyncFileItem::Locked:
    case SyncFileItem::Blacklisted:
        break;
    }

    // Read after the switch, so that the log and the signals carry the final status, not
    // statusArg.
    const SyncFileItem::Status status = _item->_status;
    if (status == SyncFileItem::FatalFailure || status == SyncFileItem::ItemFailure
        || status == SyncFileItem::SoftFailure || !_item->errorString().isEmpty()) {
        qCWarning(lcPropagator) << "Could not complete propagation of" << _item->destination() << "by" << this
                                << "with status" << int(status) << "and error:" << _item->errorString();
    } else if (lcPropagator().isInfoEnabled()) {
        // A line for every file: QDebug's own text, built without its stream where nothing in it
        // needs escaping.
        const QString destination = _item->destination();
        QString line;
        if (completedLine(destination, status, &line)) {
            qCInfo(lcPropagator).noquote() << line;
        } else {
            qCInfo(lcPropagator) << "Completed propagation of" << destination << "by" << this << "with status"
                                 << int(status);
        }
    }

    // The propagator may be told to stop while this runs; keep what is needed afterwards.
    VerdanePropagator *p = propagator();
    p->dropWaitingProgress(*_item);
    emit p->itemCompleted(_item);
    emit finished(status);

    // Tests the copy taken before the signals, so a receiver that changes the item does not affect
    // this. A fatal failure that became Blacklisted above does not stop the run.
    if (status == SyncFileItem::FatalFailure)
        p->abort();
}

// Returns false, leaving line untouched, when QDebug would print something different from the
// plain text built here. "docs/a.txt" passes, but "docs/ü.txt" does not, as ü (0xfc) lies above
// 0x7e.
bool PropagateItemJob::completedLine(const QString &destination, SyncFileItem::Status status, QString *line) const
{
    for (const QChar c : destination) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7e || c == QLatin1Char('"') || c == QLatin1Char('\\'))
            return false;
    }
    // QDebug also prints the name of a named object, which the text below lacks.
    if (!objectName().isEmpty())
        return false;
    const char *className = metaObject()->className();
    // 64 covers the 48 fixed characters and up to 16 hex digits of the address.
    line->reserve(64 + destination.size() + int(qstrlen(className)));
    *line += QLatin1String("Completed propagation of \"");
    *line += destination;
    *line += QLatin1String("\" by ");
    *line += QLatin1String(className);
    *line += QLatin1String("(0x");
    *line += QString::number(quintptr(this), 16);
    *line += QLatin1String(") with status ");
    *line += QString::number(int(status));
    return true;
}

// Completes within start(). A status already set on the item is kept; Unset becomes Ignored.
void PropagateIgnoreJob::start()
{
    SyncFileItem::Status status = _item->_status;
    if (status == SyncFileItem::Unset)
        status = SyncFileItem::Ignored;
    done(status, _item->errorString());
}

namespace {

    // In seconds, read from the environment once per process. An unset or unreadable variable
    // converts to 0 and so gives 25.
    qint64 blacklistMinimum()
    {
        static const qint64 value = qMax<qint64>(25, qEnvironmentVariable("VERDANE_BLACKLIST_TIME_MIN").toLongLong());
        return value;
    }

    qint64 blacklistMaximum()
    {
        static const qint64 value = [] {
            qint64 max = qEnvironmentVariable("VERDANE_BLACKLIST_TIME_MAX").toLongLong();
            if (max <= 0)
                max = 24 * 60 * 60;
            // Keeps the maximum from falling below the minimum, which qBound() in
            // createBlacklistEntry() relies on: a minimum of 100000 with no maximum set gives
            // 100000, not 86400.
            return qMax(max, blacklistMinimum());
        }();
        return value;
    }

}

SyncJournalErrorBlacklistRecord createBlacklistEntry(
    const SyncJournalErrorBlacklistRecord &old, const SyncFileItem &item)
{
    SyncJournalErrorBlacklistRecord entry;
    entry._file = item._file;
    entry._errorString = item.errorString();
    entry._lastTryModtime = item._modtime;
    entry._lastTryEtag = item.etag();
    entry._lastTryTime = Utility::qDateTimeToTime_t(QDateTime::currentDateTimeUtc());
    entry._renameTarget = item.renameTarget();
    entry._retryCount = old.isValid() ? old._retryCount + 1 : 1;

    const qint64 minBlacklistTime = blacklistMinimum();
    const qint64 maxBlacklistTime = blacklistMaximum();

    // Each further failure holds the file back five times as long. With the default limits that is
    // 25, 125, 625, 3125, 15625 and 78125 seconds, then 86400; the first 25 comes from raising 0
    // to the minimum below.
    entry._ignoreDuration = old.isValid() ? old._ignoreDuration * 5 : 0;

    if (item._httpErrorCode == 403) {
        qCWarning(lcPropagator) << "Probably firewall error: " << item._httpErrorCode << ", blacklisting up to 1h only";
        entry._ignoreDuration = qMin<qint64>(entry._ignoreDuration, 60 * 60);
    } else if (item._httpErrorCode == 413 || item._httpErrorCode == 415) {
        qCWarning(lcPropagator) << "Fatal Error condition" << item._httpErrorCode << ", maximum blacklist ignore time!";
        entry._ignoreDuration = maxBlacklistTime;
    }

    // Applied after the special cases, so a configured minimum above one hour also overrides the
    // limit for 403.
    entry._ignoreDuration = qBound(minBlacklistTime, entry._ignoreDuration, maxBlacklistTime);

    // Soft errors are counted, so that they can escalate, but not suppressed.
    if (item._status == SyncFileItem::SoftFailure)
        entry._ignoreDuration = 0;

    entry._errorCategory = item._httpErrorCode == 507 ? SyncJournalErrorBlacklistRecord::InsufficientRemoteStorage
                                                      : SyncJournalErrorBlacklistRecord::Normal;
    return entry;
}

// Expects the final failure status in item and may replace it. A fatal failure is recorded just
// when _errorMayBeBlacklisted is set; the other failures also qualify through their HTTP status,
// so 404 counts, while 200 or 0 (no answer) does not.
void blacklistUpdate(SyncJournalDb *journal, SyncFileItem &item)
{
    const SyncJournalErrorBlacklistRecord oldEntry = journal->errorBlacklistEntry(item._file);

    // Only a failure the server answered with is held back; a 2xx status means the request went
    // through and what failed happened elsewhere (the connection, the local file).
    const bool mayBlacklist = item._errorMayBeBlacklisted
        || ((item._status == SyncFileItem::ItemFailure || item._status == SyncFileItem::SoftFailure
                || item._status == SyncFileItem::DetailFailure)
            && item._httpErrorCode != 0 && item._httpErrorCode / 100 != 2);

    // Dropping the old entry makes the retry count and the waiting time start afresh at the next
    // recorded failure.
    if (!mayBlacklist) {
        if (oldEntry.isValid())
            journal->wipeErrorBlacklistEntry(item._file);
        return;
    }

    const SyncJournalErrorBlacklistRecord newEntry = createBlacklistEntry(oldEntry, item);
    journal->setErrorBlacklistEntry(newEntry);

    // The first failure keeps its status and is reported as an error; a repeated one, whose item
    // came with an entry, is reported as Blacklisted. Soft failures have a duration of 0 and go on
    // to the check below.
    if (item._hasBlacklistEntry && newEntry._ignoreDuration > 0) {
        item._status = SyncFileItem::Blacklisted;
        qCInfo(lcPropagator) << "blacklisting " << item._file << " for " << newEntry._ignoreDuration << ", retry count "
                             << newEntry._retryCount;
        return;
    }

    // A 412 stays soft the first time (count 1) and becomes ItemFailure the second time (count 2).
    // The stored duration remains 0, as the entry was made before this change.
    if (item._status == SyncFileItem::SoftFailure && newEntry._retryCount > 1) {
        qCWarning(lcPropagator) << "escalating soft error on " << item._file << " to normal error, "
                                << item._httpErrorCode;
        item._status = SyncFileItem::ItemFailure;
    }
}

SyncFileItem::Status classifyReplyError(QNetworkReply::NetworkError error, int httpStatus, bool *anotherSyncNeeded)
{
    // Has to come before the range check: this error has the value 2 and would otherwise count as
    // fatal, ending the whole run for one dropped connection.
    if (error == QNetworkReply::RemoteHostClosedError)
        return SyncFileItem::ItemFailure;
    // Connection, time-out, TLS, session, redirect and proxy errors: the server is out of reach.
    if (int(error) >= 1 && int(error) <= 199)
        return SyncFileItem::FatalFailure;
    if (httpStatus == 503)
        return SyncFileItem::FatalFailure;
    if (httpStatus == 423) {
        // The flag is optional and is only ever set to true, so a caller has to initialise it.
        if (anotherSyncNeeded)
            *anotherSyncNeeded = true;
        return SyncFileItem::Locked;
    }
    if (httpStatus == 412)
        return SyncFileItem::SoftFailure;
    return SyncFileItem::ItemFailure;
}

}

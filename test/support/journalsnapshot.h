#pragma once

#include "syncfileitem.h"
#include "syncjournalfilerecord.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>

namespace Brelo {
class VerdanePropagator;
class SyncJournalDb;
}

// The journal's files as a crash at one moment would leave them on disk.
class JournalSnapshot {
public:
    // db is the journal's database file; its write-ahead log is taken with it.
    static JournalSnapshot take(const QString &db);

    bool isEmpty() const { return _files.isEmpty(); }

    // Puts the files back under db, whose journal must be closed; its shared-memory index goes,
    // as after a crash.
    bool restore(const QString &db) const;

    // The record of file that the journal's files on disk hold now (not valid when none), read
    // from a copy so that the open journal is left alone.
    static Brelo::SyncJournalFileRecord recordOnDisk(const QString &db, const QString &file);

private:
    QMap<QString, QByteArray> _files;
};

// A propagation run in which, at every item report, the journal's files on disk are read as a
// crash would leave them.
struct RecordsAtReports {
    bool finished = false; // within the time allowed
    bool succeeded = false; // the run's own verdict
    QStringList reported;
    QStringList notSucceeded; // reported with another status than Succeeded
    QStringList unrecorded; // reported while the files on disk held no record that passed recordOk
};

// Rows of group limits for a test that runs recordsAtReports: every record, groups, by time,
// when idle (columns groupRecords and groupMsec).
void addGroupCommitRows();

// Starts items on propagator with those group limits, the records going into an open
// transaction as in a run of the engine, and waits for its end.
RecordsAtReports recordsAtReports(Brelo::VerdanePropagator *propagator, Brelo::SyncJournalDb *journal,
    const Brelo::SyncFileItemVector &items, int groupRecords, int groupMsec,
    const std::function<bool(const Brelo::SyncJournalFileRecord &)> &recordOk);

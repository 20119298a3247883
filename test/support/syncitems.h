#pragma once

#include "syncfileitem.h"
#include "syncjournalfilerecord.h"

namespace Brelo {
class SyncJournalDb;
class VerdanePropagator;
}

// A journal record for path (type 0 file, 2 folder) with fixed ETag, id, time and size 4.
Brelo::SyncJournalFileRecord makeRecord(const QString &path, int type = 0, const QByteArray &checksum = QByteArray());

// A sync item as discovery hands it to the propagator; its journal path is its path.
Brelo::SyncFileItemPtr makeItem(const QString &file, trevl_instructions_e instruction,
    Brelo::SyncFileItem::Direction direction, bool isDirectory = false);

// True when the journal holds a record for path.
bool hasJournalRecord(Brelo::SyncJournalDb *journal, const QString &path);

// Runs the job the built-in factory makes for the item until it is done (10 s at most) and
// answers the item's status; Unset when it did not end exactly once or left itself in the
// propagator's active job list.
Brelo::SyncFileItem::Status runItemJob(
    Brelo::VerdanePropagator *propagator, const Brelo::SyncFileItemPtr &item, bool deleteExisting = false);

#pragma once

#include "syncjournalfilerecord.h"

#include <QByteArray>
#include <QMap>
#include <QString>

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

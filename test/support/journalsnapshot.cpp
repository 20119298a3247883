#include "journalsnapshot.h"

#include "syncjournaldb.h"
#include "testutils.h"

#include <QFile>
#include <QTemporaryDir>

namespace {
const QString kSuffixes[] = { QString(), QStringLiteral("-wal") };
}

JournalSnapshot JournalSnapshot::take(const QString &db)
{
    JournalSnapshot snapshot;
    for (const QString &suffix : kSuffixes) {
        if (QFile::exists(db + suffix))
            snapshot._files.insert(suffix, TestUtils::readFile(db + suffix));
    }
    return snapshot;
}

bool JournalSnapshot::restore(const QString &db) const
{
    QFile::remove(db + QStringLiteral("-shm"));
    for (const QString &suffix : kSuffixes) {
        if (!_files.contains(suffix)) {
            if (QFile::exists(db + suffix) && !QFile::remove(db + suffix))
                return false;
            continue;
        }
        QFile f(db + suffix);
        const QByteArray &content = _files[suffix];
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(content) != content.size())
            return false;
    }
    return true;
}

Brelo::SyncJournalFileRecord JournalSnapshot::recordOnDisk(const QString &db, const QString &file)
{
    QTemporaryDir copyDir;
    const QString copy = copyDir.filePath(QStringLiteral("copy.db"));
    if (!take(db).restore(copy))
        return {};
    Brelo::SyncJournalFileRecord record;
    Brelo::SyncJournalDb onDisk(copy);
    if (!onDisk.getFileRecord(file, &record))
        record = {};
    onDisk.close();
    return record;
}

#pragma once

#include "obrisksynclib.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <QStringView>

namespace Brelo {

/**
 * The hidden download temporaries (".name.~hex") of the folders one propagation run writes to,
 * each folder read from disk once, when its first download completes. Looking a folder up again
 * for every finished file made a folder of n files cost n listings of n entries.
 *
 * Temporaries the run itself creates later are not seen; they belong to this run's own transfers.
 */
class OBRISKSYNC_EXPORT DownloadTmpFileIndex {
public:
    // The indexed names in dirPath (absolute, clean) starting with prefix; they leave the index.
    // leftEmpty, when given, tells whether the folder holds no indexed name afterwards.
    QStringList take(const QString &dirPath, const QString &prefix, bool *leftEmpty = nullptr);

    // The folder last found to hold no indexed name, by the sync folder and the path below it
    // it was asked for: names only leave the index, so it stays empty, and the files after the
    // first one of a folder need no path built to learn that.
    bool knownEmpty(const QString &localDir, QStringView parent) const
    {
        return _emptyKnown && parent == QStringView(_emptyParent) && localDir == _emptyLocalDir;
    }
    void setKnownEmpty(const QString &localDir, QStringView parent);

    // Folders read so far (for tests).
    int folderCount() const { return _names.size(); }

private:
    QHash<QString, QStringList> _names;
    bool _emptyKnown = false;
    QString _emptyLocalDir;
    QString _emptyParent;
};

} // namespace Brelo

#pragma once

#include "obrisksynclib.h"

#include <QHash>
#include <QString>
#include <QStringList>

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
    QStringList take(const QString &dirPath, const QString &prefix);

    // Folders read so far (for tests).
    int folderCount() const { return _names.size(); }

private:
    QHash<QString, QStringList> _names;
};

} // namespace Brelo

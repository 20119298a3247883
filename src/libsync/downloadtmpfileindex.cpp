#include "downloadtmpfileindex.h"

#include <QDirIterator>

namespace Brelo {

QStringList DownloadTmpFileIndex::take(const QString &dirPath, const QString &prefix, bool *leftEmpty)
{
    auto it = _names.find(dirPath);
    if (it == _names.end()) {
        QStringList names;
        // Only hidden names with the temporary marker are kept: the index stays small however
        // large the folder.
        QDirIterator dir(dirPath, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks | QDir::NoDotAndDotDot);
        while (dir.hasNext()) {
            dir.next();
            const QString name = dir.fileName();
            if (name.startsWith(QLatin1Char('.')) && name.contains(QLatin1String(".~")))
                names.append(name);
        }
        it = _names.insert(dirPath, names);
    }
    QStringList found;
    QStringList &names = it.value();
    for (int i = names.size() - 1; i >= 0; --i) {
        if (names.at(i).startsWith(prefix))
            found.append(names.takeAt(i));
    }
    if (leftEmpty)
        *leftEmpty = names.isEmpty();
    return found;
}

void DownloadTmpFileIndex::setKnownEmpty(const QString &localDir, QStringView parent)
{
    _emptyKnown = true;
    _emptyLocalDir = localDir;
    _emptyParent = parent.toString();
}

} // namespace Brelo

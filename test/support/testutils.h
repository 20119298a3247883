#pragma once

#include <QByteArray>
#include <QString>

namespace TestUtils {

// Root of the source tree, for fixtures checked in under test/.
QString sourceDir();

// Path of a fixture file below test/data.
QString dataFile(const QString &relative);

// Writes a file (making its folders), returns false on failure.
bool writeFile(const QString &path, const QByteArray &content);

// Reads a whole file; an unreadable file gives an empty array.
QByteArray readFile(const QString &path);

}

#pragma once

#include <QByteArray>
#include <QString>

namespace Brelo {

// One decoy: where its content comes from, the name it gets inside a sync folder, and what a
// placed copy must look like (the source's size and SHA-256).
struct honeyfileinfo {
    QString sourceName;
    QString fileName;
    qint64 expectedSize = -1;
    bool hidden = false;
    QByteArray sha256;
};

} // namespace Brelo

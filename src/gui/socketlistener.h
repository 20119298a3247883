#pragma once

#include "bloomfilter.h"

#include <QIODevice>
#include <QLoggingCategory>
#include <QString>

namespace Brelo {

Q_DECLARE_LOGGING_CATEGORY(lcSocketApi)

// One connected file-manager extension: its device (owned by the server) and the directories it
// asked about.
class SocketListener {
public:
    explicit SocketListener(QIODevice *socket)
        : socket(socket)
    {
    }

    // One message as one line in one write.
    void sendMessage(const QString &message, bool doWait = false) const;

    QIODevice *socket;
    BloomFilter directoryFilter;
};

}

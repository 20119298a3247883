#pragma once

#include "qtlockedfile.h"

#include <QLocalServer>
#include <QObject>
#include <QString>

class QLocalSocket;

namespace SharedTools {

// One named local-socket endpoint. Whoever holds the lock file owns the name and listens on it;
// everyone else may send it messages (length-prefixed UTF-8, answered by "ack").
class QtLocalPeer : public QObject {
    Q_OBJECT
public:
    // Messages are command lines; anything far larger is not from our own program.
    static const quint32 s_maxMessageSize = 1024 * 1024;
    // How long a started message may stall before the connection is dropped.
    static int s_headerWaitMs;
    static int s_bodyWaitMs;

    // The peer of appId (the application file path when empty); with a pid, the peer of that
    // process of the application.
    explicit QtLocalPeer(QObject *parent = nullptr, const QString &appId = QString(), qint64 pid = -1);
    ~QtLocalPeer() override;

    bool isClient();
    bool sendMessage(const QString &message, int timeout, bool block);

    QString id() const { return _id; }
    QString socketName() const { return _socketName; }

    static QString appSessionId(const QString &appId);
    // The private folder of this user for sockets and lock files: $XDG_RUNTIME_DIR when it is a
    // real folder of ours closed to others, else a 0700 folder of ours under the temporary path.
    // Empty when neither can be had.
    static QString runtimeDirectory();
    // True when the process at the other end of a connected local socket runs as this user.
    static bool peerIsSameUser(qintptr socketDescriptor);

signals:
    void messageReceived(const QString &message, QObject *socket);

public slots:
    void receiveConnection();

private:
    void dropConnection(QLocalSocket *socket, const char *why);

    QString _id;
    QString _socketName;
    QLocalServer *_server;
    QtLockedFile _lockFile;
};

} // namespace SharedTools

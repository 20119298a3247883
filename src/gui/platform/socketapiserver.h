#pragma once

#include "socketapisocket.h"

#include <QList>
#include <QLocalServer>
#include <QString>

// The listening end for file-manager extensions: a local socket of the given name in the user's
// private runtime folder, closed to other users; a connection from a process of another user is
// dropped before anyone sees it.
class SocketApiServer : public QLocalServer {
    Q_OBJECT
public:
    explicit SocketApiServer(QObject *parent = nullptr);
    ~SocketApiServer() override;

    // The socket file a name stands for; empty when the user has no private folder.
    static QString socketPath(const QString &name);

    // Takes over a socket file left by a process that died, never one somebody still serves.
    bool listen(const QString &name);
    bool hasPendingConnections() const override;
    SocketApiSocket *nextPendingConnection() override;

protected:
    void incomingConnection(quintptr socketDescriptor) override;

private:
    QList<SocketApiSocket *> _pendingSockets;
};

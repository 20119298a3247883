#include "socketapiserver.h"

#include "qtlocalpeer.h"
#include "socketapisocket.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>

#include <unistd.h>

Q_LOGGING_CATEGORY(lcSocketApiServer, "pellarin.gui.socketapi.server", QtInfoMsg)

SocketApiServer::SocketApiServer(QObject *parent)
    : QLocalServer(parent)
{
    setSocketOptions(QLocalServer::UserAccessOption);
}

SocketApiServer::~SocketApiServer()
{
    qDeleteAll(_pendingSockets);
}

QString SocketApiServer::socketPath(const QString &name)
{
    const QString folder = SharedTools::QtLocalPeer::runtimeDirectory();
    if (folder.isEmpty())
        return QString();
    return QDir(folder).filePath(name);
}

bool SocketApiServer::listen(const QString &name)
{
    const QString path = socketPath(name);
    if (path.isEmpty()) {
        qCWarning(lcSocketApiServer) << "No private runtime folder for" << name;
        return false;
    }
    if (QFileInfo::exists(path)) {
        QLocalSocket probe;
        probe.connectToServer(path);
        if (probe.waitForConnected(1000)) {
            qCWarning(lcSocketApiServer) << "Another process already serves" << path;
            return false;
        }
        QLocalServer::removeServer(path);
    }
    return QLocalServer::listen(path);
}

bool SocketApiServer::hasPendingConnections() const
{
    return !_pendingSockets.isEmpty();
}

SocketApiSocket *SocketApiServer::nextPendingConnection()
{
    return _pendingSockets.isEmpty() ? nullptr : _pendingSockets.takeFirst();
}

void SocketApiServer::incomingConnection(quintptr socketDescriptor)
{
    // The folder's permissions already keep others out; the peer check holds where they do not
    // (root, or a folder opened up by mistake).
    if (!SharedTools::QtLocalPeer::peerIsSameUser(qintptr(socketDescriptor))) {
        qCWarning(lcSocketApiServer) << "Refused a connection from a process of another user";
        ::close(int(socketDescriptor));
        return;
    }
    auto socket = new SocketApiSocket(this);
    if (!socket->setSocketDescriptor(qintptr(socketDescriptor))) {
        qCWarning(lcSocketApiServer) << "Could not take a connection:" << socket->errorString();
        delete socket;
        return;
    }
    _pendingSockets.append(socket);
    emit newConnection();
}

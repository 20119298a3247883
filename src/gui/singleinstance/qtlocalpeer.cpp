/*
 * Lets one process per user and application id own a lock file and a local socket, and lets later
 * ones pass it a message. isClient decides the role: the process that gets the lock listens, the
 * others are clients. sendMessage writes a length and the text and waits for the acknowledgement,
 * while receiveConnection in the owner collects the bytes from the event loop, acknowledges them
 * and emits messageReceived. Both sides must arrive at the same socket name, which the constructor
 * derives.
 */
#include "qtlocalpeer.h"

#include <QCoreApplication>
#include <QDir>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>
#include <QtEndian>

#include <memory>

#include <cerrno>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace SharedTools {

// Time for all four length bytes to arrive; a partial header does not extend it.
int QtLocalPeer::s_headerWaitMs = 1000;
// Longest pause while the text is arriving: it starts again whenever a part has come in, so a long
// message may take longer in all.
int QtLocalPeer::s_bodyWaitMs = 2000;

namespace {
    const char ackC[] = "ack";

    // A real folder (not a link) of this user that nobody else may enter.
    bool isPrivateFolder(const QString &path)
    {
        struct stat st;
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
            return false;
        // Mode 0700 & 077 gives 0 and passes; 0755 & 077 gives 055, so group and others have
        // access and the folder is refused.
        return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
    }

    // State of one connection, kept between readyRead calls; length is -1 until the header has
    // been read, as 0 is a valid length.
    struct Incoming {
        QByteArray buffer;
        qint64 length = -1;
        bool done = false;
    };
}

QtLocalPeer::QtLocalPeer(QObject *parent, const QString &appId, qint64 pid)
    : QObject(parent)
    , _id(appId.isEmpty() ? QCoreApplication::applicationFilePath() : appId)
    , _server(new QLocalServer(this))
{
    _socketName = appSessionId(_id);
    // A pid of 0 or more makes a separate peer: with pid 42 both names end in -42, so it shares
    // neither lock nor socket with the plain id.
    if (pid >= 0) {
        _id += QLatin1Char('-') + QString::number(pid);
        _socketName += QLatin1Char('-') + QString::number(pid);
    }
    const QString folder = runtimeDirectory();
    if (folder.isEmpty()) {
        qWarning("QtLocalPeer: no private folder for the instance sockets");
        return;
    }
    _socketName = QDir(folder).filePath(_socketName);
    _lockFile.setFileName(_socketName + QLatin1String("-lockfile"));
    _lockFile.open(QIODevice::ReadWrite);
}

QtLocalPeer::~QtLocalPeer()
{
    if (_lockFile.isLocked()) {
        // Our name goes with us; nobody else can be using files of a peer we own.
        _server->close();
        QFile::remove(_lockFile.fileName());
    }
}

QString QtLocalPeer::appSessionId(const QString &appId)
{
    const QByteArray idc = appId.toUtf8();
    const quint16 idNum = qChecksum(idc.constData(), uint(idc.size()));
    return QLatin1String("qtsingleapplication-") + QString::number(idNum, 16) + QLatin1Char('-')
        + QString::number(::getuid(), 16);
}

// Falls back to a folder of this user's own below the temp path, which is created or, if it
// exists, tightened to 0700. An empty result means that no folder qualified.
QString QtLocalPeer::runtimeDirectory()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && isPrivateFolder(runtime))
        return runtime;

    const QString own = QDir(QDir::tempPath()).filePath(QLatin1String("obriskpro-") + QString::number(::getuid()));
    const QByteArray native = QFile::encodeName(own);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return QString();
    struct stat st;
    if (::lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return QString();
    if ((st.st_mode & 077) != 0 && ::chmod(native.constData(), 0700) != 0)
        return QString();
    return own;
}

bool QtLocalPeer::peerIsSameUser(qintptr socketDescriptor)
{
    struct ucred cred;
    socklen_t len = sizeof(cred);
    if (::getsockopt(int(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    return cred.uid == ::getuid();
}

// Besides answering, this takes the role if the lock is free: the process then holds the lock and
// listens, and later calls return false at once.
bool QtLocalPeer::isClient()
{
    if (_lockFile.isLocked())
        return false;
    // Without a lock file there is no way to tell; act alone rather than hand off into nothing.
    if (!_lockFile.isOpen())
        return false;
    if (!_lockFile.lock(QtLockedFile::WriteLock, false))
        return true;

    // A socket file left by an ended instance would make listen fail; it may be removed because
    // the lock is now held here.
    if (!QLocalServer::removeServer(_socketName))
        qWarning("QtSingleCoreApplication: could not cleanup socket");
    _server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!_server->listen(_socketName)) {
        qWarning("QtSingleCoreApplication: listen on local socket failed, %s",
            _server->errorString().toLocal8Bit().constData());
    }
    connect(_server, &QLocalServer::newConnection, this, &QtLocalPeer::receiveConnection, Qt::UniqueConnection);
    return false;
}

// Returns false when this process turns out to be the owner, when two tries bring no connection,
// or when the acknowledgement does not come. With timeout 5000 each try waits up to 2500 ms.
bool QtLocalPeer::sendMessage(const QString &message, int timeout, bool block)
{
    if (!isClient())
        return false;

    QLocalSocket socket;
    bool connected = false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        socket.connectToServer(_socketName);
        connected = socket.waitForConnected(timeout / 2);
        if (connected || attempt > 0)
            break;
        // The other instance may just be starting up.
        QThread::msleep(250);
    }
    if (!connected)
        return false;

    const QByteArray text = message.toUtf8();
    QByteArray frame(4, '\0');
    // A text of 5 bytes is sent as 00 00 00 05 and the text; the length counts UTF-8 bytes, not
    // characters.
    qToBigEndian<quint32>(quint32(text.size()), frame.data());
    frame += text;
    socket.write(frame);
    bool ok = socket.waitForBytesWritten(timeout);
    if (ok) {
        QByteArray answer;
        // The three bytes may arrive in pieces; a wait that times out ends the loop with a short
        // answer, which fails the comparison.
        while (answer.size() < 3 && (socket.bytesAvailable() > 0 || socket.waitForReadyRead(timeout)))
            answer += socket.read(3 - answer.size());
        ok = answer == ackC;
    }
    if (block)
        socket.waitForDisconnected(-1);
    return ok;
}

void QtLocalPeer::receiveConnection()
{
    while (QLocalSocket *socket = _server->nextPendingConnection()) {
        // Messages are only taken from processes of the user who owns this peer.
        if (!peerIsSameUser(socket->socketDescriptor())) {
            qWarning("QtLocalPeer: refused a connection from another user");
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // Reading is driven by the event loop, so a slow or stuck sender never freezes the window.
        auto incoming = std::make_shared<Incoming>();
        auto *stall = new QTimer(socket);
        stall->setSingleShot(true);
        stall->start(s_headerWaitMs);
        connect(stall, &QTimer::timeout, this, [this, socket] { dropConnection(socket, "timed out"); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // Runs again for later arrivals and keeps its place in incoming. If the length is 300 and
        // 100 bytes come with it, missing is 300, 100 are read, and the next call asks for 200.
        connect(socket, &QLocalSocket::readyRead, this, [this, socket, incoming, stall] {
            if (incoming->done)
                return;
            if (incoming->length < 0) {
                if (socket->bytesAvailable() < 4)
                    return;
                char header[4];
                socket->read(header, 4);
                const quint32 length = qFromBigEndian<quint32>(header);
                if (length > s_maxMessageSize) {
                    dropConnection(socket, "announced length too large");
                    return;
                }
                incoming->length = length;
                incoming->buffer.reserve(int(length));
            }
            const qint64 missing = incoming->length - incoming->buffer.size();
            if (missing > 0)
                incoming->buffer += socket->read(missing);
            if (incoming->buffer.size() < incoming->length) {
                stall->start(s_bodyWaitMs);
                return;
            }
            incoming->done = true;
            stall->stop();
            socket->write(ackC, 3);
            // Flushed before the signal, so the sender need not wait for the slots that handle the
            // message.
            socket->flush();
            emit messageReceived(QString::fromUtf8(incoming->buffer), socket);
            // One connection carries one message; the close waits for "ack" to be written.
            socket->disconnectFromServer();
        });
        // Data that arrived with the connection does not raise readyRead again.
        if (socket->bytesAvailable() > 0)
            QMetaObject::invokeMethod(socket, "readyRead", Qt::QueuedConnection);
    }
}

void QtLocalPeer::dropConnection(QLocalSocket *socket, const char *why)
{
    // A cut-off message is not handed on: half an argument list would be parsed as a whole one.
    qWarning("QtLocalPeer: Message reception failed, %s: %s", why, socket->errorString().toLocal8Bit().constData());
    // abort() closes at once, so the sender gets no acknowledgement and its sendMessage returns
    // false.
    socket->abort();
    socket->deleteLater();
}

} // namespace SharedTools

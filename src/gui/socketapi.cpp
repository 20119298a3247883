/*
 * Answers file managers over a local socket, one text line per request in the form
 * COMMAND:argument. A new connection becomes an entry in _listeners and is told the sync folders;
 * slotReadSocket() then cuts the input into lines and calls the method named command_ plus the
 * command, which replies through the listener. In the other direction, folder state changes are
 * broadcast to the connected listeners. Commands that take a path resolve it with FileData::get(),
 * whose null folder means the path is not in a sync folder. An entry leaves _listeners when its
 * socket is destroyed.
 */
#include "socketapi.h"

#include "account.h"
#include "accountstate.h"
#include "capabilities.h"
#include "folder.h"
#include "folderman.h"
#include "guiutility.h"
#include "networkjobs.h"
#include "socketapisocket.h"
#include "syncfilestatustracker.h"
#include "theme.h"

#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMetaMethod>
#include <QUrl>

namespace Brelo {

Q_LOGGING_CATEGORY(lcSocketApi, "pellarin.gui.socketapi", QtInfoMsg)

namespace {
    const char appIdC[] = OBRISK_APPLICATION_REV_DOMAIN ".obriskpro";

    // The folder path of every message: the canonical path without its trailing "/".
    QString folderPathOf(const Folder *folder)
    {
        QString path = folder->path();
        if (path.endsWith(QLatin1Char('/')))
            path.chop(1);
        return QDir::toNativeSeparators(QDir(path).absolutePath());
    }

    // "/home/a/x.txt" gives "/home/a"; a path without a slash comes back unchanged. The result is
    // hashed both when a client's interest is stored and when a status is pushed, so both sides
    // must use this function.
    QString directoryOf(const QString &path)
    {
        const int slash = path.lastIndexOf(QLatin1Char('/'));
        return slash < 0 ? path : path.left(slash);
    }

    // The status goes between verb and path although it is the last parameter: STATUS, "/home/a"
    // and OK give "STATUS:OK:/home/a". An empty part is left out together with its colon.
    QString buildMessage(const QString &verb, const QString &path, const QString &status = QString())
    {
        QString msg = verb;
        if (!status.isEmpty())
            msg += QLatin1Char(':') + status;
        if (!path.isEmpty())
            msg += QLatin1Char(':') + QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
        return msg;
    }

    // A flat list of key, text, key, text. command_GET_STRINGS() walks it in steps of two, so
    // entries must be added in pairs.
    QStringList stringsTable()
    {
        // Built once, in the language then in force.
        static const QStringList table {
            QStringLiteral("SHARE_MENU_TITLE"),
            SocketApi::tr("Share options"),
            QStringLiteral("CONTEXT_MENU_TITLE"),
            SocketApi::tr("Share via %1").arg(Theme::instance()->appNameGUI()),
            QStringLiteral("COPY_PRIVATE_LINK_MENU_TITLE"),
            SocketApi::tr("Copy private link to clipboard"),
            QStringLiteral("EMAIL_PRIVATE_LINK_MENU_TITLE"),
            SocketApi::tr("Send private link by email ..."),
        };
        return table;
    }
}

SocketApi::SocketApi(QObject *parent)
    : QObject(parent)
{
    qRegisterMetaType<SocketListener *>("SocketListener*");
    qRegisterMetaType<ShareDialogStartPage>("Brelo::ShareDialogStartPage");
    const QString name = serviceName();
    qCInfo(lcSocketApi) << "No file-manager extension to enable on this platform";

    // A failed listen() is only logged. The object lives on, but no file manager can connect.
    if (_localServer.listen(name))
        qCInfo(lcSocketApi) << "server started, listening at " << _localServer.fullServerName();
    else
        qCWarning(lcSocketApi) << "can't start server" << name;

    connect(&_localServer, &QLocalServer::newConnection, this, &SocketApi::slotNewConnection);
    if (FolderMan *man = FolderMan::instance())
        connect(man, &FolderMan::folderSyncStateChange, this, &SocketApi::slotUpdateFolderView);
}

SocketApi::~SocketApi()
{
    qCDebug(lcSocketApi) << "dtor";
    _localServer.close();
    // The sockets are expected to be children of the server, which frees those still open when it
    // is destroyed; the listeners do not own them. A mismatch is logged and does not stop the
    // shutdown.
    if (!_listeners.isEmpty() && _listeners.first().socket->parent() != &_localServer)
        qCCritical(lcSocketApi)
            << "ASSERT: \"_listeners.isEmpty() || _listeners.first().socket->parent() == &_localServer\"";
    _listeners.clear();
    qCInfo(lcSocketApi) << "No file-manager extension to disable on this platform";
}

QString SocketApi::serviceName()
{
    return QLatin1String(appIdC) + QLatin1String(".socketApi");
}

void SocketApi::slotNewConnection()
{
    SocketApiSocket *socket = _localServer.nextPendingConnection();
    if (!socket)
        return;
    qCInfo(lcSocketApi) << "New connection" << socket;
    connect(socket, &QIODevice::readyRead, this, &SocketApi::slotReadSocket);
    connect(socket, &QLocalSocket::disconnected, this, &SocketApi::onLostConnection);
    connect(socket, &QObject::destroyed, this, &SocketApi::slotSocketDestroyed);
    _listeners.append(SocketListener(socket));
    // This reference points into _listeners, so nothing below may add or remove an entry while it
    // is in use.
    const SocketListener &listener = _listeners.last();

    if (FolderMan *man = FolderMan::instance()) {
        const Folder::Map folders = man->map();
        for (Folder *f : folders) {
            if (f->canSync())
                listener.sendMessage(buildRegisterPathMessage(folderPathOf(f)));
        }
    }
    // Lines that came with the connection raise no readyRead of their own.
    if (socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(socket, "readyRead", Qt::QueuedConnection);
}

// The socket is still emitting its signal here, so it must not be deleted directly. Its destroyed
// signal later removes the listener through slotSocketDestroyed().
void SocketApi::onLostConnection()
{
    qCInfo(lcSocketApi) << "Lost connection " << sender();
    if (sender())
        sender()->deleteLater();
}

// By the time this runs obj is only a bare QObject, its derived parts already gone. It may be
// compared by address but not cast down or used as a socket.
void SocketApi::slotSocketDestroyed(QObject *obj)
{
    for (auto it = _listeners.begin(); it != _listeners.end();) {
        if (static_cast<QObject *>(it->socket) == obj)
            it = _listeners.erase(it);
        else
            ++it;
    }
}

// The pointer leads into _listeners and is good only until the container changes, so callers
// should look it up again rather than keep it. Null means the socket has no entry.
SocketListener *SocketApi::listenerOf(const QObject *socket)
{
    for (SocketListener &listener : _listeners) {
        if (static_cast<QObject *>(listener.socket) == socket)
            return &listener;
    }
    return nullptr;
}

// abort() closes at once and discards unread data. It can also lead to onLostConnection(), which
// asks for deletion too; Qt deletes the object once however often deleteLater() was called.
void SocketApi::dropConnection(QIODevice *socket, const char *why)
{
    qCWarning(lcSocketApi) << "Closing the connection" << socket << "because" << why;
    if (auto local = qobject_cast<QLocalSocket *>(socket))
        local->abort();
    socket->deleteLater();
}

void SocketApi::slotReadSocket()
{
    auto socket = qobject_cast<QIODevice *>(sender());
    if (!socket) {
        qCCritical(lcSocketApi) << "ASSERT: \"socket\"";
        return;
    }
    // One readyRead may bring several lines or only part of one. An unfinished line stays in the
    // buffer until the rest arrives.
    while (socket->canReadLine()) {
        // The listener is looked up again for each line: a handler may have dropped it.
        SocketListener *listener = listenerOf(socket);
        if (!listener)
            return;
        // Asks for one byte more than the limit so that an overlong line gives itself away. With a
        // limit of 10, nine characters and the newline pass, while ten and the newline give 11
        // bytes and end the connection.
        const QByteArray bytes = socket->readLine(s_maxLineLength + 1);
        if (!bytes.endsWith('\n') || bytes.size() > s_maxLineLength) {
            dropConnection(socket, "a line is too long");
            return;
        }
        // Accented letters can arrive composed or decomposed; one normal form lets equal names
        // compare equal in later path lookups.
        QString line = QString::fromUtf8(bytes).normalized(QString::NormalizationForm_C);
        line.chop(1);
        qCInfo(lcSocketApi) << "Received SocketAPI message <--" << line << "from" << socket;
        // Only the first colon separates, so an argument may hold colons itself: "SHARE:/a:b"
        // gives SHARE and "/a:b". Without a colon the argument is empty.
        const int colon = line.indexOf(QLatin1Char(':'));
        const QByteArray command = (colon < 0 ? line : line.left(colon)).toLatin1();
        const QString argument = colon < 0 ? QString() : line.mid(colon + 1);

        // This must equal the normalized signature in the meta-object, where const QString & is
        // written QString. A new command therefore needs a method known to moc with exactly these
        // parameter types, and only names beginning with command_ can match.
        const QByteArray signature = "command_" + command + "(QString,SocketListener*)";
        const int index = metaObject()->indexOfMethod(signature.constData());
        if (index < 0) {
            qCWarning(lcSocketApi) << "The command is not supported by this version of the client:" << command
                                   << "with argument:" << argument;
            // An unknown command gets no reply, and the lines after it are still handled.
            continue;
        }
        // The direct call finishes before the next line is read, so immediate replies keep the
        // order of the requests and the listener pointer need not outlive this pass.
        metaObject()->method(index).invoke(
            this, Qt::DirectConnection, Q_ARG(QString, argument), Q_ARG(SocketListener *, listener));
    }
    // What is left here has no newline yet. Without this check a client that never ends its line
    // could make the buffer grow without bound.
    if (socket->bytesAvailable() > s_maxLineLength)
        dropConnection(socket, "a line is too long");
}

QString SocketApi::buildRegisterPathMessage(const QString &path)
{
    return QLatin1String("REGISTER_PATH:") + QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
}

void SocketApi::broadcastMessage(const QString &message, bool doWait)
{
    for (const SocketListener &listener : qAsConst(_listeners))
        listener.sendMessage(message, doWait);
}

// _announcedAliases makes repeated calls silent and lets slotUnregisterPath() act only on aliases
// registered here. Clients that connect later get their folders from slotNewConnection(), whatever
// this set holds.
void SocketApi::slotRegisterPath(const QString &alias)
{
    if (_announcedAliases.contains(alias))
        return;
    if (FolderMan *man = FolderMan::instance()) {
        if (Folder *f = man->folder(alias))
            broadcastMessage(buildRegisterPathMessage(folderPathOf(f)));
    }
    _announcedAliases.insert(alias);
}

// The path is looked up through FolderMan, so this has to run while the folder is still known
// there; otherwise no message goes out.
void SocketApi::slotUnregisterPath(const QString &alias)
{
    if (!_announcedAliases.contains(alias))
        return;
    if (FolderMan *man = FolderMan::instance()) {
        if (Folder *f = man->folder(alias))
            broadcastMessage(buildMessage(QStringLiteral("UNREGISTER_PATH"), folderPathOf(f)), true);
    }
    _announcedAliases.remove(alias);
}

void SocketApi::slotUpdateFolderView(Folder *f)
{
    if (_listeners.isEmpty() || !f)
        return;
    const SyncResult::Status status = f->syncResult().status();
    switch (status) {
    case SyncResult::SyncPrepare:
    case SyncResult::Success:
    case SyncResult::Paused:
    case SyncResult::SuccessWithIgnored:
    case SyncResult::Error:
    case SyncResult::SetupError: {
        const QString rootPath = folderPathOf(f);
        // The empty relative path stands for the sync folder itself, whose status goes out before
        // the request to update the view.
        broadcastStatusPushMessage(rootPath, f->engine().syncFileStatusTracker().fileStatus(QString()));
        broadcastMessage(QLatin1String("UPDATE_VIEW:") + rootPath);
        break;
    }
    default:
        qCDebug(lcSocketApi) << "Not sending UPDATE_VIEW for" << f->alias() << "because status() is" << int(status);
    }
}

// A client hears only about directories it has asked about, as command_RETRIEVE_FILE_STATUS()
// stores their hashes. For "/home/a/Sync" the parent "/home/a" is looked up, so a client that only
// asked about files inside Sync is normally skipped. Different directories can share a hash, so an
// unrequested status may still arrive.
void SocketApi::broadcastStatusPushMessage(const QString &systemPath, SyncFileStatus fileStatus)
{
    const QString msg = buildMessage(QStringLiteral("STATUS"), systemPath, fileStatus.toSocketAPIString());
    const uint directoryHash = qHash(directoryOf(systemPath));
    for (const SocketListener &listener : qAsConst(_listeners)) {
        if (listener.directoryFilter.mayContainHash(directoryHash))
            listener.sendMessage(msg);
    }
}

// When the folder is null the relative and remote paths stay empty, so callers test the folder
// before using the rest.
SocketApi::FileData SocketApi::FileData::get(const QString &localFile)
{
    FileData data;
    data.localPath = QDir::cleanPath(localFile);
    if (data.localPath.endsWith(QLatin1Char('/')) && data.localPath.size() > 1)
        data.localPath.chop(1);
    FolderMan *man = FolderMan::instance();
    data.folder = man ? man->folderForPath(data.localPath) : nullptr;
    if (!data.folder)
        return data;
    // The extra 1 skips the slash: with the folder "/home/a/Sync", 12 characters long,
    // "/home/a/Sync/docs/x" is cut at 13 and gives "docs/x". For the folder itself the result is
    // empty.
    data.relativePath = data.localPath.mid(data.folder->cleanPath().size() + 1);
    const QString remote = data.folder->remotePath();
    if (data.relativePath.isEmpty())
        data.remotePath = remote;
    else if (remote == QLatin1String("/"))
        data.remotePath = QLatin1Char('/') + data.relativePath;
    else
        data.remotePath = remote + QLatin1Char('/') + data.relativePath;
    return data;
}

// A path outside the sync folders and one the journal does not know look alike to callers: they
// only test isValid() on the result.
SyncJournalFileRecord SocketApi::FileData::journalRecord() const
{
    SyncJournalFileRecord record;
    if (folder)
        folder->journalDatabase().getFileRecord(relativePath.toUtf8(), &record);
    return record;
}

SyncFileStatus SocketApi::FileData::syncFileStatus() const
{
    if (!folder)
        return SyncFileStatus(SyncFileStatus::TagNone);
    return folder->engine().syncFileStatusTracker().fileStatus(relativePath);
}

void SocketApi::command_RETRIEVE_FOLDER_STATUS(const QString &argument, SocketListener *listener)
{
    command_RETRIEVE_FILE_STATUS(argument, listener);
}

void SocketApi::command_RETRIEVE_FILE_STATUS(const QString &argument, SocketListener *listener)
{
    const FileData fileData = FileData::get(argument);
    QString statusString;
    if (!fileData.folder) {
        statusString = QStringLiteral("NOP");
    } else {
        // Asking for a status also subscribes the client to later pushes for that directory. Paths
        // outside the sync folders are answered with NOP and leave the filter alone.
        listener->directoryFilter.storeHash(qHash(directoryOf(fileData.localPath)));
        statusString = fileData.syncFileStatus().toSocketAPIString();
    }
    // Returns the path as the client sent it, apart from its separators, and not the cleaned one,
    // so the client can match the reply to its request.
    listener->sendMessage(
        QLatin1String("STATUS:") + statusString + QLatin1Char(':') + QDir::toNativeSeparators(argument));
}

void SocketApi::command_VERSION(const QString &, SocketListener *listener)
{
    listener->sendMessage(QLatin1String("VERSION:") + Theme::instance()->version() + QLatin1String(":1.1"));
}

void SocketApi::command_SHARE_MENU_TITLE(const QString &, SocketListener *listener)
{
    //: parameter is Pellarin
    listener->sendMessage(
        QLatin1String("SHARE_MENU_TITLE:") + tr("Share with %1").arg(Theme::instance()->appNameGUI()));
}

void SocketApi::command_SHARE(const QString &localFile, SocketListener *listener)
{
    processShareRequest(localFile, listener, StartWithShareesPage);
}

void SocketApi::command_MANAGE_PUBLIC_LINKS(const QString &, SocketListener *) { }

void SocketApi::command_COPY_PUBLIC_LINK(const QString &, SocketListener *) { }

void SocketApi::command_COPY_PRIVATE_LINK(const QString &localFile, SocketListener *)
{
    // The private link commands share one lookup and differ only in the member function that
    // receives the link. They send no reply to the client.
    fetchPrivateLinkUrlHelper(localFile, &SocketApi::copyUrlToClipboard);
}

void SocketApi::command_EMAIL_PRIVATE_LINK(const QString &localFile, SocketListener *)
{
    fetchPrivateLinkUrlHelper(localFile, &SocketApi::emailPrivateLink);
}

void SocketApi::command_OPEN_PRIVATE_LINK(const QString &localFile, SocketListener *)
{
    fetchPrivateLinkUrlHelper(localFile, &SocketApi::openPrivateLink);
}

// An empty argument asks for the whole table, otherwise only the exact key is sent. BEGIN and END
// go out in either case, so an unknown key yields an empty list.
void SocketApi::command_GET_STRINGS(const QString &argument, SocketListener *listener)
{
    const QStringList table = stringsTable();
    listener->sendMessage(QStringLiteral("GET_STRINGS:BEGIN"));
    for (int i = 0; i + 1 < table.size(); i += 2) {
        if (argument.isEmpty() || argument == table.at(i))
            listener->sendMessage(QStringLiteral("STRING:%1:%2").arg(table.at(i), table.at(i + 1)));
    }
    listener->sendMessage(QStringLiteral("GET_STRINGS:END"));
}

void SocketApi::command_GET_MENU_ITEMS(const QString &argument, SocketListener *listener)
{
    listener->sendMessage(QStringLiteral("GET_MENU_ITEMS:BEGIN"));
    // An argument containing the character 0x1E gets an empty menu, just like a path outside the
    // sync folders or an account that is not connected.
    if (!argument.contains(QChar(0x1E))) {
        const FileData fileData = FileData::get(argument);
        if (fileData.folder && fileData.folder->accountState()->isConnected())
            sendSharingContextMenuOptions(fileData, listener);
    }
    listener->sendMessage(QStringLiteral("GET_MENU_ITEMS:END"));
}

void SocketApi::sendSharingContextMenuOptions(const FileData &fileData, SocketListener *listener)
{
    const SyncJournalFileRecord record = fileData.journalRecord();
    const bool isOnTheServer = record.isValid();
    const QString flagString = isOnTheServer ? QStringLiteral("::") : QStringLiteral(":d:");

    const Theme *theme = Theme::instance();
    const Capabilities &capabilities = fileData.folder->accountState()->account()->capabilities();
    // The server must offer its share API, and then either user and group sharing is on in the
    // theme or link sharing is allowed by both theme and server. Otherwise no item is sent.
    if (!capabilities.shareAPI()
        || !(theme->userGroupSharing() || (theme->linkSharing() && capabilities.sharePublicLink())))
        return;

    // Null permissions count as allowed; sharing is refused only when permissions are recorded and
    // lack CanReshare. A file without a record gets the SHARE item with the d flag.
    if (isOnTheServer && !record._remotePerm.isNull()
        && !record._remotePerm.hasPermission(RemotePermissions::CanReshare)) {
        listener->sendMessage(QLatin1String("MENU_ITEM:DISABLED:d:") + tr("Resharing this file is not allowed"));
    } else {
        listener->sendMessage(QLatin1String("MENU_ITEM:SHARE") + flagString + tr("Share options"));
    }
}

// Sends exactly one SHARE reply, that of the first check to fail. The folder check must come
// first, since the account is reached through the folder.
void SocketApi::processShareRequest(const QString &localFile, SocketListener *listener, ShareDialogStartPage startPage)
{
    const FileData fileData = FileData::get(localFile);
    const Theme *theme = Theme::instance();
    auto reply = [&](const char *result) {
        listener->sendMessage(
            QLatin1String("SHARE:") + QLatin1String(result) + QLatin1Char(':') + QDir::toNativeSeparators(localFile));
    };

    if (!fileData.folder) {
        reply("NOP");
        return;
    }
    AccountState *accountState = fileData.folder->accountState();
    if (!accountState->isConnected()) {
        reply("NOTCONNECTED");
        return;
    }
    const AccountPtr account = accountState->account();
    // With link sharing on, the server version does not matter. With only user and group sharing,
    // 8.1 is answered with NOP while 8.2.0 passes.
    if (!theme->linkSharing()
        && (!theme->userGroupSharing() || account->serverVersionInt() < Account::makeServerVersion(8, 2, 0))) {
        reply("NOP");
        return;
    }
    if (!fileData.journalRecord().isValid()) {
        reply("NOTSYNCED");
        return;
    }
    // True only for the top of a sync folder that is mapped to the remote root; the top of one
    // mapped to "/Team" has the remote path "/Team".
    if (fileData.remotePath == QLatin1String("/")) {
        reply("CANNOTSHAREROOT");
        return;
    }
    // OK means that the checks passed, not that something was shared.
    reply("OK");
    qCInfo(lcSocketApi) << "No share dialog yet; the share request for" << fileData.localPath << "is only announced";
    emit shareCommandReceived(fileData.remotePath, fileData.localPath, startPage);
}

void SocketApi::fetchPrivateLinkUrlHelper(const QString &localFile, void (SocketApi::*target)(const QString &))
{
    const FileData fileData = FileData::get(localFile);
    if (!fileData.folder) {
        qCWarning(lcSocketApi) << "Unknown path" << localFile;
        return;
    }
    const SyncJournalFileRecord record = fileData.journalRecord();
    if (!record.isValid())
        return;
    // The link may arrive long after this returns, so the lambda keeps only this and the target
    // and no pointer to the folder, which may be gone by then.
    fetchPrivateLinkUrl(fileData.folder->accountState()->account(), fileData.remotePath, record.numericFileId(), this,
        [this, target](const QString &url) { (this->*target)(url); });
}

// The link targets have the same signature, which lets fetchPrivateLinkUrlHelper() take one of
// them as a member pointer; a new target must keep it.
void SocketApi::copyUrlToClipboard(const QString &link)
{
    QGuiApplication::clipboard()->setText(link);
}

void SocketApi::emailPrivateLink(const QString &link)
{
    Utility::openEmailComposer(tr("I shared something with you"), link, nullptr);
}

void SocketApi::openPrivateLink(const QString &link)
{
    // Only a web address goes to the browser: another scheme could start any program.
    const QUrl url(link);
    if (!Utility::isWebLink(url)) {
        qCWarning(lcSocketApi) << "Not opening a private link that is no web address:" << link;
        return;
    }
    Utility::openBrowser(url, nullptr);
}

}

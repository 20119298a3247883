#pragma once

#include "sharedialogstartpage.h"
#include "socketapiserver.h"
#include "socketlistener.h"
#include "syncfilestatus.h"
#include "syncjournalfilerecord.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>

namespace Brelo {

class Folder;

/**
 * The program's end of the file-manager extension's line protocol: tells each extension which
 * directories are sync folders, answers status queries from the folders' status trackers, pushes
 * later changes to the extensions that asked about the directory, and serves the context-menu and
 * share commands. One per process, made by the folder manager.
 */
class SocketApi : public QObject {
    Q_OBJECT
public:
    explicit SocketApi(QObject *parent = nullptr);
    ~SocketApi() override;

    // The name of the listening socket in the user's runtime folder.
    static QString serviceName();
    // Longest line a client may send; a longer one closes its connection.
    static const int s_maxLineLength = 256 * 1024;

    // What a path of a client names: its sync folder (null when none) and where it lies in it.
    struct FileData {
        static FileData get(const QString &localFile);
        SyncJournalFileRecord journalRecord() const;
        SyncFileStatus syncFileStatus() const;

        Folder *folder = nullptr;
        QString localPath;
        QString relativePath;
        QString remotePath;
    };

signals:
    void shareCommandReceived(
        const QString &sharePath, const QString &localPath, Brelo::ShareDialogStartPage startPage);

public slots:
    void slotUpdateFolderView(Brelo::Folder *f);
    void slotUnregisterPath(const QString &alias);
    void slotRegisterPath(const QString &alias);
    void broadcastStatusPushMessage(const QString &systemPath, Brelo::SyncFileStatus fileStatus);

private slots:
    void slotNewConnection();
    void onLostConnection();
    void slotSocketDestroyed(QObject *obj);
    void slotReadSocket();
    void copyUrlToClipboard(const QString &link);
    void emailPrivateLink(const QString &link);
    void openPrivateLink(const QString &link);

private:
    Q_INVOKABLE void command_RETRIEVE_FOLDER_STATUS(const QString &argument, SocketListener *listener);
    Q_INVOKABLE void command_RETRIEVE_FILE_STATUS(const QString &argument, SocketListener *listener);
    Q_INVOKABLE void command_VERSION(const QString &argument, SocketListener *listener);
    Q_INVOKABLE void command_SHARE_MENU_TITLE(const QString &argument, SocketListener *listener);
    Q_INVOKABLE void command_SHARE(const QString &localFile, SocketListener *listener);
    Q_INVOKABLE void command_MANAGE_PUBLIC_LINKS(const QString &localFile, SocketListener *listener);
    Q_INVOKABLE void command_COPY_PUBLIC_LINK(const QString &localFile, SocketListener *listener);
    Q_INVOKABLE void command_COPY_PRIVATE_LINK(const QString &localFile, SocketListener *listener);
    Q_INVOKABLE void command_EMAIL_PRIVATE_LINK(const QString &localFile, SocketListener *listener);
    Q_INVOKABLE void command_OPEN_PRIVATE_LINK(const QString &localFile, SocketListener *listener);
    Q_INVOKABLE void command_GET_STRINGS(const QString &argument, SocketListener *listener);
    Q_INVOKABLE void command_GET_MENU_ITEMS(const QString &argument, SocketListener *listener);

    QString buildRegisterPathMessage(const QString &path);
    void broadcastMessage(const QString &message, bool doWait = false);
    void processShareRequest(const QString &localFile, SocketListener *listener, ShareDialogStartPage startPage);
    void fetchPrivateLinkUrlHelper(const QString &localFile, void (SocketApi::*target)(const QString &));
    void sendSharingContextMenuOptions(const FileData &fileData, SocketListener *listener);
    SocketListener *listenerOf(const QObject *socket);
    void dropConnection(QIODevice *socket, const char *why);

    QSet<QString> _announcedAliases;
    QList<SocketListener> _listeners;
    SocketApiServer _localServer;
};

}

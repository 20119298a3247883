#pragma once

#include "share.h"

#include <QImage>
#include <QSharedPointer>
#include <QWidget>

class QAction;

namespace Brelo {

namespace Ui {
    class ShareUserLine;
}

/**
 * One existing share with a user, group or remote user: avatar, name, a "can edit" box and a
 * menu of finer permissions with "Unshare". A deleted row collapses before the list is fetched
 * again.
 */
class ShareUserLine : public QWidget {
    Q_OBJECT
public:
    ShareUserLine(
        QSharedPointer<Share> share, SharePermissions maxSharingPermissions, bool isFile, QWidget *parent = nullptr);
    ~ShareUserLine() override;

    QSharedPointer<Share> share() const { return _share; }

    QAction *reshareAction() const { return _permissionReshare; }
    QAction *unshareAction() const { return _deleteShareButton; }
    // Folders only; null for a file.
    QAction *createAction() const { return _permissionCreate; }
    QAction *changeAction() const { return _permissionChange; }
    QAction *deleteAction() const { return _permissionDelete; }

    // How long a deleted row takes to collapse; tests shorten it.
    static void setCollapseDuration(int ms);

signals:
    void visualDeletionDone();
    void resizeRequested();

public slots:
    void slotStyleChanged();

private slots:
    void on_deleteShareButton_clicked();
    void slotPermissionsChanged();
    void slotEditPermissionsChanged();
    void slotDeleteAnimationFinished();
    void slotShareDeleted();
    void slotPermissionsSet();
    void slotAvatarLoaded(QImage avatar);
    void slotServerError();

private:
    void displayPermissions();
    void loadAvatar();
    void customizeStyle();

    Ui::ShareUserLine *_ui;
    QSharedPointer<Share> _share;
    bool _isFile;

    QAction *_permissionReshare = nullptr;
    QAction *_deleteShareButton = nullptr;
    QAction *_permissionCreate = nullptr;
    QAction *_permissionChange = nullptr;
    QAction *_permissionDelete = nullptr;

    static int s_collapseDuration;
};

}

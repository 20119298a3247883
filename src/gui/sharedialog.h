#pragma once

#include "accountstate.h"
#include "linkshare.h"
#include "share.h"
#include "sharedialogstartpage.h"
#include "sharemanager.h"

#include <QDialog>
#include <QList>
#include <QPointer>
#include <QSharedPointer>
#include <QVariantMap>

namespace Brelo {

class ShareLinkWidget;
class ShareManager;
class ShareUserGroupWidget;

namespace Ui {
    class ShareDialog;
}

/**
 * The window in which the user shares one synced file or folder: its icon (a server thumbnail
 * for files), name and folder, the user and group section, and one row per public link of the
 * user, or an empty row from which the first link is made. Deletes itself when closed.
 */
class ShareDialog : public QDialog {
    Q_OBJECT
public:
    // accountState must not be null.
    ShareDialog(QPointer<AccountState> accountState, const QString &sharePath, const QString &localPath,
        SharePermissions maxSharingPermissions, const QByteArray &numericFileId, ShareDialogStartPage startPage,
        QWidget *parent = nullptr);
    ~ShareDialog() override;

    SharePermissions maxSharingPermissions() const { return _maxSharingPermissions; }
    QString privateLinkUrl() const { return _privateLinkUrl; }
    // The link rows in the order they were added, the empty row included.
    QList<ShareLinkWidget *> linkWidgets() const { return _linkWidgetList; }
    ShareLinkWidget *emptyLinkWidget() const { return _emptyShareLinkWidget; }
    ShareUserGroupWidget *userGroupWidget() const { return _userGroupWidget; }

signals:
    void toggleAnimation(bool);
    void styleChanged();

public slots:
    void done(int r) override;

private slots:
    void slotPropfindReceived(const QVariantMap &result);
    void slotPropfindError();
    void slotThumbnailFetched(const int &statusCode, const QByteArray &reply);
    void slotAccountStateChanged(int state);
    void slotSharesFetched(const QList<QSharedPointer<Share>> &shares);
    void slotAddLinkShareWidget(const QSharedPointer<LinkShare> &linkShare);
    void slotDeleteShare();
    void slotCreateLinkShare();
    void slotCreatePasswordProtectedLinkShare(const QString &password);
    void slotAdjustScrollWidgetSize();

protected:
    void changeEvent(QEvent *event) override;

private:
    void showSharingUi();
    ShareLinkWidget *addLinkShareWidget(const QSharedPointer<LinkShare> &linkShare);
    void initLinkShareWidget();

    Ui::ShareDialog *_ui;
    QPointer<AccountState> _accountState;
    // Kept apart from the state, which the registry may delete while the dialog is open.
    AccountPtr _account;
    QString _sharePath;
    QString _localPath;
    SharePermissions _maxSharingPermissions;
    QString _privateLinkUrl;
    ShareDialogStartPage _startPage;
    ShareManager *_manager = nullptr;

    QList<ShareLinkWidget *> _linkWidgetList;
    ShareLinkWidget *_emptyShareLinkWidget = nullptr;
    ShareUserGroupWidget *_userGroupWidget = nullptr;
    bool _sharingUiShown = false;
};

}

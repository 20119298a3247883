#pragma once

#include "account.h"
#include "linkshare.h"
#include "share.h"

#include <QSharedPointer>
#include <QWidget>

class QAction;
class QMenu;
class QMessageBox;

namespace Brelo {

namespace Ui {
    class ShareLinkWidget;
}

/**
 * One public-link row of the share dialog. With a link share it copies the link and, from its
 * menu, protects it with a password, sets or removes an expiry date or deletes it; without one
 * it is the row whose button asks the dialog to create the first link. The row never talks to
 * the server itself: it calls its link share and reacts to its signals.
 */
class ShareLinkWidget : public QWidget {
    Q_OBJECT
public:
    ShareLinkWidget(AccountPtr account, const QString &sharePath, const QString &localPath,
        SharePermissions maxSharingPermissions, QWidget *parent = nullptr);
    ~ShareLinkWidget() override;

    void setLinkShare(QSharedPointer<LinkShare> linkShare);
    QSharedPointer<LinkShare> getLinkShare() const { return _linkShare; }
    // Turns the row into a link row; called once the dialog has connected it.
    void setupUiOptions();

    QAction *passwordProtectAction() const { return _passwordProtectLinkAction; }
    QAction *expirationDateAction() const { return _expirationDateLinkAction; }
    QAction *unshareAction() const { return _unshareLinkAction; }
    // The open deletion question, or null.
    QMessageBox *deletionQuestion() const { return _deletionQuestion; }
    // The name the deletion question calls the link by.
    QString shareName() const;

signals:
    void createLinkShare();
    // From the empty row, after the server asked for a password for the first link.
    void createPasswordProtectedLinkShare(const QString &password);
    void deleteLinkShare();
    void resizeRequested();
    void visualDeletionDone();

public slots:
    void slotDeleteShareFetched();
    void slotToggleAnimation(bool start);
    void slotServerError(int code, const QString &message);
    void slotCreateShareRequiresPassword(const QString &message);
    void slotStyleChanged();

private slots:
    void slotCreateShareLink(bool clicked);
    void slotCreatePassword();
    void slotPasswordSet();
    void slotPasswordSetError(int code, const QString &message);
    void slotCreateNote();
    void slotNoteSet();
    void slotSetExpireDate();
    void slotExpireDateSet();
    void slotLinkContextMenuActionTriggered(QAction *action);

private:
    void slotCopyLinkShare(bool clicked);
    void togglePasswordOptions(bool enable);
    void toggleExpireDateOptions(bool enable);
    void toggleNoteOptions(bool enable);
    void setPasswordWidgetsVisible(bool visible);
    void setExpireDateWidgetsVisible(bool visible);
    void customizeStyle();
    void confirmAndDeleteShare();
    void startBusy();
    void stopBusy();

    Ui::ShareLinkWidget *_ui;
    AccountPtr _account;
    QSharedPointer<LinkShare> _linkShare;
    bool _namesSupported = true;

    QMenu *_linkContextMenu = nullptr;
    QAction *_passwordProtectLinkAction = nullptr;
    QAction *_expirationDateLinkAction = nullptr;
    QAction *_unshareLinkAction = nullptr;
    QMessageBox *_deletionQuestion = nullptr;
};

}

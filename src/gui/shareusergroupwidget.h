#pragma once

#include "account.h"
#include "qprogressindicator.h"
#include "share.h"
#include "sharemanager.h"

#include <QList>
#include <QSharedPointer>
#include <QTimer>
#include <QWidget>

class QCompleter;
class QModelIndex;
class QScrollArea;

namespace Brelo {

class ShareManager;
class ShareeModel;

namespace Ui {
    class ShareUserGroupWidget;
}

/**
 * The share dialog's section for sharing with users and groups: a line edit whose typing starts
 * a sharee search after a pause, a completer of the results from which a share is created, and
 * the rows of the existing shares in the dialog's scroll area ("scrollArea").
 */
class ShareUserGroupWidget : public QWidget {
    Q_OBJECT
public:
    ShareUserGroupWidget(AccountPtr account, const QString &sharePath, const QString &localPath,
        SharePermissions maxSharingPermissions, const QString &privateLinkUrl, QWidget *parent = nullptr);
    ~ShareUserGroupWidget() override;

    ShareeModel *shareeModel() const { return _completerModel; }
    QCompleter *completer() const { return _completer; }

    // The typing pause before a search; tests shorten it.
    static void setSearchDelay(int ms);

signals:
    void togglePublicLinkShare(bool);
    void styleChanged();

public slots:
    void getShares();
    void slotStyleChanged();

private slots:
    void slotSharesFetched(const QList<QSharedPointer<Share>> &shares);
    void on_shareeLineEdit_textChanged(const QString &text);
    void searchForSharees();
    void slotLineEditTextEdited(const QString &text);
    void slotLineEditReturn();
    void slotCompleterActivated(const QModelIndex &index);
    void slotCompleterHighlighted(const QModelIndex &index);
    void slotShareesReady();
    void slotAdjustScrollWidgetSize();
    void slotPrivateLinkShare();
    void displayError(int code, const QString &message);
    void slotPrivateLinkOpenBrowser();
    void slotPrivateLinkCopy();
    void slotPrivateLinkEmail();

private:
    void customizeStyle();

    Ui::ShareUserGroupWidget *_ui;
    QScrollArea *_parentScrollArea = nullptr;
    AccountPtr _account;
    QString _sharePath;
    QString _localPath;
    SharePermissions _maxSharingPermissions;
    QString _privateLinkUrl;

    QCompleter *_completer = nullptr;
    ShareeModel *_completerModel = nullptr;
    QTimer _completionTimer;

    bool _isFile = false;
    // Set after Return created a share from an exact match, so that the completer's own
    // activation of the same entry creates nothing more.
    bool _disableCompleterActivated = false;

    ShareManager *_manager = nullptr;
    QProgressIndicator _pi_sharee;

    static int s_searchDelay;
};

}

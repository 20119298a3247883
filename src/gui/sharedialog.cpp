/*
 * Runs the sharing window for one server path. The constructor fills in the header and, if the
 * server offers sharing, starts a PROPFIND for permissions and private link; whether it succeeds
 * or fails, showSharingUi() then builds the controls and asks the ShareManager for existing
 * shares. Fetched and newly created link shares become rows through addLinkShareWidget().
 * _linkWidgetList holds the rows now in the layout: its size gives the next insert position, and
 * when it is empty initLinkShareWidget() adds an empty row from which a first link can be made.
 */
#include "sharedialog.h"
#include "ui_sharedialog.h"

#include "account.h"
#include "capabilities.h"
#include "configfile.h"
#include "networkjobs.h"
#include "sharelinkwidget.h"
#include "sharemanager.h"
#include "shareusergroupwidget.h"
#include "theme.h"
#include "thumbnailjob.h"

#include <QFileIconProvider>
#include <QFileInfo>
#include <QLabel>
#include <QRegularExpression>
#include <QScrollArea>

namespace Brelo {

namespace {
    // Used for the file type icon and for the fetched thumbnail, so the header keeps its height
    // when one replaces the other.
    const int kThumbnailSize = 40;
    // The sharing controls wait for this request to end, so its timeout limits the wait to 10
    // seconds.
    const int kPropfindTimeoutMs = 10000;
}

// The account state must not be null, as the initialisers already read the account from it.
ShareDialog::ShareDialog(QPointer<AccountState> accountState, const QString &sharePath, const QString &localPath,
    SharePermissions maxSharingPermissions, const QByteArray &numericFileId, ShareDialogStartPage startPage,
    QWidget *parent)
    : QDialog(parent)
    , _ui(new Ui::ShareDialog)
    , _accountState(accountState)
    , _account(accountState->account())
    , _sharePath(sharePath)
    , _localPath(localPath)
    , _maxSharingPermissions(maxSharingPermissions)
    , _startPage(startPage)
{
    const AccountPtr account = _account;
    // A first value built from the caller's file id. It stays in use unless the PROPFIND brings
    // something better.
    _privateLinkUrl = account->deprecatedPrivateLinkUrl(numericFileId).toString(QUrl::FullyEncoded);

    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    // The dialog deletes itself on closing, so it has to be created with new and not touched after
    // that.
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("SharingDialog"));
    _ui->setupUi(this);

    connect(_accountState.data(), &AccountState::stateChanged, this, &ShareDialog::slotAccountStateChanged);

    const QPixmap pixmap = QFileIconProvider().icon(QFileInfo(_localPath)).pixmap(kThumbnailSize, kThumbnailSize);
    if (pixmap.width() > 0)
        _ui->label_icon->setPixmap(pixmap);

    const QString fileName = QFileInfo(_localPath).fileName();
    _ui->label_name->setText(tr("%1").arg(fileName));
    QFont font(_ui->label_name->font());
    // Enlarges the name relative to the form's font: 10 points become 14, 9 become 12.6 and so 13.
    font.setPointSize(qRound(font.pointSize() * 1.4));
    _ui->label_name->setFont(font);

    // Cuts the file name off the server path by its length and then trims the slashes:
    // "/Photos/Trip/a.jpg" with "a.jpg" leaves "/Photos/Trip/", shown as "Photos/Trip". For
    // "/a.jpg" nothing is left.
    QString folderText = _sharePath.mid(0, _sharePath.size() - fileName.size());
    folderText.replace(QRegularExpression(QStringLiteral("^/*")), QString());
    folderText.replace(QRegularExpression(QStringLiteral("/*$")), QString());
    // Both labels are taken out of the grid so that the name can be put back with a row span that
    // fits: one row above a folder line, or two rows when there is no folder.
    _ui->gridLayout->removeWidget(_ui->label_name);
    _ui->gridLayout->removeWidget(_ui->label_sharePath);
    if (!folderText.isEmpty()) {
        _ui->gridLayout->addWidget(_ui->label_name, 0, 1, 1, 1);
        _ui->gridLayout->addWidget(_ui->label_sharePath, 1, 1, 1, 1);
        _ui->label_sharePath->setText(tr("Folder: %2").arg(folderText));
    } else {
        _ui->gridLayout->addWidget(_ui->label_name, 0, 1, 2, 1);
        _ui->label_sharePath->setText(QString());
    }

    setWindowTitle(tr("%1 Sharing").arg(Theme::instance()->appNameGUI()));

    // Without the share API the window stays at its header: no request is started and no manager
    // is made.
    if (!account->capabilities().shareAPI())
        return;

    // Folders keep the icon set above.
    if (QFileInfo(_localPath).isFile()) {
        auto *job = new ThumbnailJob(_sharePath, account, this);
        connect(job, &ThumbnailJob::jobFinished, this, &ShareDialog::slotThumbnailFetched);
        job->start();
    }

    // Without a parent: it may outlive the dialog, whose slots it then no longer reaches.
    auto *job = new PropfindJob(account, _sharePath);
    job->setProperties(QList<QByteArray>() << "http://open-collaboration-services.org/ns:share-permissions"
                                           << "http://velk.org/ns:fileid"
                                           << "http://velk.org/ns:privatelink");
    job->setTimeout(kPropfindTimeoutMs);
    connect(job, &PropfindJob::result, this, &ShareDialog::slotPropfindReceived);
    connect(job, &PropfindJob::finishedWithError, this, &ShareDialog::slotPropfindError);
    job->start();

    // The & binds tighter than &&, so this tests the reshare bit: 19 & 16 is 16 and passes, 15 &
    // 16 is 0 and does not. Without a manager, the later steps that depend on one are skipped.
    const bool sharingPossible = account->capabilities().sharePublicLink() && _maxSharingPermissions & ShareCanReshare;
    if (sharingPossible) {
        _manager = new ShareManager(account, this);
        connect(_manager, &ShareManager::sharesFetched, this, &ShareDialog::slotSharesFetched);
        connect(_manager, &ShareManager::linkShareCreated, this, &ShareDialog::slotAddLinkShareWidget);
    } else if (!account->capabilities().sharePublicLink()) {
        qCWarning(lcSharing) << "Link shares have been disabled";
    } else {
        qCWarning(lcSharing) << "The file can not be shared because it was shared without sharing permission.";
    }
}

ShareDialog::~ShareDialog()
{
    // Drops the pointers only; the rows are children of the dialog and are deleted with it.
    _linkWidgetList.clear();
    delete _ui;
}

// QDialog's accept() and reject() both end here, so one save covers both.
void ShareDialog::done(int r)
{
    ConfigFile cfg;
    cfg.saveGeometry(this);
    QDialog::done(r);
}

void ShareDialog::slotPropfindReceived(const QVariantMap &result)
{
    const QVariant receivedPermissions = result.value(QStringLiteral("share-permissions"));
    // Testing the text tells a missing property from a value of 0: a missing one keeps the
    // caller's permissions, while "0" is taken over and means no permissions.
    if (!receivedPermissions.toString().isEmpty()) {
        _maxSharingPermissions = static_cast<SharePermissions>(receivedPermissions.toInt());
        qCInfo(lcSharing) << "Received sharing permissions for" << _sharePath << _maxSharingPermissions;
    }
    const QVariant privateLinkUrl = result.value(QStringLiteral("privatelink"));
    const QVariant numericFileId = result.value(QStringLiteral("fileid"));
    // The server's own private link wins, then one built from the returned file id; with neither,
    // the constructor's link stays. This has to be settled before showSharingUi(), which hands the
    // link to the user and group widget.
    if (!privateLinkUrl.toString().isEmpty()) {
        qCInfo(lcSharing) << "Received private link url for" << _sharePath << privateLinkUrl;
        _privateLinkUrl = privateLinkUrl.toString();
    } else if (!numericFileId.toString().isEmpty()) {
        qCInfo(lcSharing) << "Received numeric file id for" << _sharePath << numericFileId;
        _privateLinkUrl = _account->deprecatedPrivateLinkUrl(numericFileId.toByteArray()).toString(QUrl::FullyEncoded);
    }

    showSharingUi();
}

void ShareDialog::slotPropfindError()
{
    // The values the caller knew are still good enough to share with.
    showSharingUi();
}

void ShareDialog::showSharingUi()
{
    // Both PROPFIND results lead here; the flag keeps a second call from adding the controls
    // twice.
    if (_sharingUiShown)
        return;
    _sharingUiShown = true;
    const AccountPtr account = _account;

    // Tested again because the PROPFIND may have replaced the permissions. The message then stands
    // in for the controls, and no shares are fetched.
    if (!(_maxSharingPermissions & ShareCanReshare)) {
        auto *label = new QLabel(this);
        label->setText(tr("The file can not be shared because it was shared without sharing permission."));
        label->setWordWrap(true);
        _ui->verticalLayout->insertWidget(1, label);
        return;
    }

    const Theme *theme = Theme::instance();
    if (theme->userGroupSharing() && account->serverVersionInt() >= Account::makeServerVersion(8, 2, 0)) {
        _userGroupWidget
            = new ShareUserGroupWidget(account, _sharePath, _localPath, _maxSharingPermissions, _privateLinkUrl, this);
        connect(this, &ShareDialog::styleChanged, _userGroupWidget, &ShareUserGroupWidget::slotStyleChanged);
        _ui->verticalLayout->insertWidget(1, _userGroupWidget);
        _userGroupWidget->getShares();
    }

    // The answer arrives later in slotSharesFetched().
    if (theme->linkSharing() && _manager)
        _manager->fetchShares(_sharePath);
}

void ShareDialog::slotSharesFetched(const QList<QSharedPointer<Share>> &shares)
{
    emit toggleAnimation(true);

    qCInfo(lcSharing) << _account->serverVersion() << "Fetched" << shares.count() << "shares";
    for (const auto &share : shares) {
        // Rows are made for public links owned by the account's own user; links of other owners
        // and shares with users or groups are passed over.
        if (share->getShareType() != Share::PublicLink || share->getUidOwner() != share->account()->davUser())
            continue;
        if (const auto linkShare = qSharedPointerDynamicCast<LinkShare>(share))
            addLinkShareWidget(linkShare);
    }

    // Comes after the loop, since it depends on whether a row was added.
    initLinkShareWidget();
    emit toggleAnimation(false);
}

void ShareDialog::slotAddLinkShareWidget(const QSharedPointer<LinkShare> &linkShare)
{
    emit toggleAnimation(true);
    addLinkShareWidget(linkShare);
    // With the new row in the list, this takes the empty row away.
    initLinkShareWidget();
    emit toggleAnimation(false);
}

ShareLinkWidget *ShareDialog::addLinkShareWidget(const QSharedPointer<LinkShare> &linkShare)
{
    auto *linkWidget = new ShareLinkWidget(_account, _sharePath, _localPath, _maxSharingPermissions, this);
    _linkWidgetList.append(linkWidget);
    linkWidget->setLinkShare(linkShare);

    connect(linkShare.data(), &Share::serverError, linkWidget, &ShareLinkWidget::slotServerError);
    connect(linkShare.data(), &Share::shareDeleted, linkWidget, &ShareLinkWidget::slotDeleteShareFetched);
    // The manager is used without a test because both callers are slots of its signals.
    connect(_manager, &ShareManager::linkShareRequiresPassword, linkWidget,
        &ShareLinkWidget::slotCreateShareRequiresPassword);
    connect(_manager, &ShareManager::serverError, linkWidget, &ShareLinkWidget::slotServerError);
    connect(this, &ShareDialog::toggleAnimation, linkWidget, &ShareLinkWidget::slotToggleAnimation);
    connect(linkWidget, &ShareLinkWidget::createLinkShare, this, &ShareDialog::slotCreateLinkShare);
    connect(linkWidget, &ShareLinkWidget::deleteLinkShare, this, &ShareDialog::slotDeleteShare);
    connect(this, &ShareDialog::styleChanged, linkWidget, &ShareLinkWidget::slotStyleChanged);

    // The list already counts the new row: the first one goes to index 2, below the user and group
    // widget at 1, and the next to 3.
    _ui->verticalLayout->insertWidget(_linkWidgetList.size() + 1, linkWidget);
    linkWidget->setupUiOptions();
    return linkWidget;
}

void ShareDialog::initLinkShareWidget()
{
    // Two cases: an empty list gets the empty row, while an empty row still present once real rows
    // have joined is taken out.
    if (_linkWidgetList.isEmpty()) {
        _emptyShareLinkWidget = new ShareLinkWidget(_account, _sharePath, _localPath, _maxSharingPermissions, this);
        _linkWidgetList.append(_emptyShareLinkWidget);
        connect(
            _emptyShareLinkWidget, &ShareLinkWidget::resizeRequested, this, &ShareDialog::slotAdjustScrollWidgetSize);
        connect(_emptyShareLinkWidget, &ShareLinkWidget::createLinkShare, this, &ShareDialog::slotCreateLinkShare);
        // Without a link row nobody else would tell the user why the first link was not made.
        connect(_emptyShareLinkWidget, &ShareLinkWidget::createPasswordProtectedLinkShare, this,
            &ShareDialog::slotCreatePasswordProtectedLinkShare);
        if (_manager) {
            connect(_manager, &ShareManager::serverError, _emptyShareLinkWidget, &ShareLinkWidget::slotServerError);
            connect(_manager, &ShareManager::linkShareRequiresPassword, _emptyShareLinkWidget,
                &ShareLinkWidget::slotCreateShareRequiresPassword);
        }
        _ui->verticalLayout->insertWidget(_linkWidgetList.size() + 1, _emptyShareLinkWidget);
        _emptyShareLinkWidget->show();
    } else if (_emptyShareLinkWidget) {
        _emptyShareLinkWidget->hide();
        // The widget is only hidden and lives on as a child of the dialog, so without this it
        // would go on receiving the manager's errors and password requests.
        if (_manager)
            disconnect(_manager, nullptr, _emptyShareLinkWidget, nullptr);
        _ui->verticalLayout->removeWidget(_emptyShareLinkWidget);
        _linkWidgetList.removeAll(_emptyShareLinkWidget);
        // Cleared so that a new empty row can be made once the last link is deleted.
        _emptyShareLinkWidget = nullptr;
    }
}

void ShareDialog::slotCreateLinkShare()
{
    // Nothing is shown yet; the row appears when the manager emits linkShareCreated().
    if (_manager)
        _manager->createLinkShare(_sharePath, QString(), QString());
}

void ShareDialog::slotCreatePasswordProtectedLinkShare(const QString &password)
{
    if (_manager)
        _manager->createLinkShare(_sharePath, QString(), password);
}

void ShareDialog::slotDeleteShare()
{
    // The row to remove is the sender of the signal, so a direct call does nothing.
    auto *sharelinkWidget = qobject_cast<ShareLinkWidget *>(sender());
    if (!sharelinkWidget)
        return;
    sharelinkWidget->hide();
    _ui->verticalLayout->removeWidget(sharelinkWidget);
    // Must precede initLinkShareWidget(): removing the only row leaves the list empty and brings
    // the empty row back, while removing one of two leaves one and adds nothing.
    _linkWidgetList.removeAll(sharelinkWidget);
    initLinkShareWidget();
}

void ShareDialog::slotThumbnailFetched(const int &statusCode, const QByteArray &reply)
{
    // On a failed request the file type icon from the constructor stays.
    if (statusCode != 200) {
        qCWarning(lcSharing) << "Thumbnail status code: " << statusCode;
        return;
    }
    QPixmap p;
    p.loadFromData(reply, "PNG");
    // The width follows the proportions: 160 x 80 becomes 80 x 40.
    p = p.scaledToHeight(kThumbnailSize, Qt::SmoothTransformation);
    _ui->label_icon->setPixmap(p);
    _ui->label_icon->show();
}

void ShareDialog::slotAccountStateChanged(int state)
{
    // States other than Connected disable the controls, as their requests need the server.
    const bool enabled = state == AccountState::Connected;
    qCDebug(lcSharing) << "Account connected?" << enabled;

    if (_userGroupWidget)
        _userGroupWidget->setEnabled(enabled);
    for (ShareLinkWidget *widget : qAsConst(_linkWidgetList))
        widget->setEnabled(enabled);
}

void ShareDialog::slotAdjustScrollWidgetSize()
{
    const int count = findChildren<ShareLinkWidget *>().count();
    _ui->scrollArea->setVisible(count > 0);
    // Up to three rows the area is made as high as its content. From four on it keeps the height
    // it had, and a frame marks it as a scrolling area.
    if (count > 0 && count <= 3)
        _ui->scrollArea->setFixedHeight(_ui->scrollArea->widget()->sizeHint().height());
    _ui->scrollArea->setFrameShape(count > 3 ? QFrame::StyledPanel : QFrame::NoFrame);
}

void ShareDialog::changeEvent(QEvent *event)
{
    switch (event->type()) {
    case QEvent::StyleChange:
    case QEvent::PaletteChange:
    case QEvent::ThemeChange:
        // The colour-aware icons have to be made again.
        emit styleChanged();
        break;
    default:
        break;
    }
    QDialog::changeEvent(event);
}

}

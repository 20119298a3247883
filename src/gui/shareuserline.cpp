/*
 * Shows one share as a row and sends the user's changes of it to the server through the Share
 * object. A request first disables the row; the Share's signals then either enable it again, with
 * the boxes redrawn from the permissions the Share holds, or collapse and delete it. The edit box
 * and the menu actions are two views of the same permissions, and the two slots that read them
 * back each build a complete set, not a difference.
 */
#include "shareuserline.h"
#include "ui_shareuserline.h"

#include "account.h"
#include "capabilities.h"
#include "networkjobs.h"
#include "theme.h"

#include <QCryptographicHash>
#include <QMenu>
#include <QPropertyAnimation>

namespace Brelo {

namespace {
    const int kAvatarSize = 36;

    QIcon unshareIcon()
    {
        return QIcon::fromTheme(
            QStringLiteral("user-trash"), Theme::createColorAwareIcon(QStringLiteral(":/client/resources/delete.png")));
    }
}

int ShareUserLine::s_collapseDuration = 500;

void ShareUserLine::setCollapseDuration(int ms)
{
    s_collapseDuration = ms;
}

ShareUserLine::ShareUserLine(
    QSharedPointer<Share> share, SharePermissions maxSharingPermissions, bool isFile, QWidget *parent)
    : QWidget(parent)
    , _ui(new Ui::ShareUserLine)
    , _share(share)
    , _isFile(isFile)
{
    _ui->setupUi(this);

    _ui->sharedWith->setElideMode(Qt::ElideRight);
    _ui->sharedWith->setText(share->getShareWith()->format());

    // Folders need create and delete as well before editing means anything.
    _ui->permissionsEdit->setEnabled(maxSharingPermissions & ShareCanUpdate
        && (_isFile || (maxSharingPermissions & ShareCanCreate && maxSharingPermissions & ShareCanDelete)));
    // clicked and triggered, used here and below, report user actions and not changes made by
    // code, so displayPermissions can set the boxes without sending a request.
    connect(_ui->permissionsEdit, &QAbstractButton::clicked, this, &ShareUserLine::slotEditPermissionsChanged);

    auto *menu = new QMenu(this);
    _permissionReshare = new QAction(tr("Can reshare"), this);
    _permissionReshare->setCheckable(true);
    _permissionReshare->setEnabled(maxSharingPermissions & ShareCanReshare);
    menu->addAction(_permissionReshare);
    connect(_permissionReshare, &QAction::triggered, this, &ShareUserLine::slotPermissionsChanged);

    menu->addSeparator();

    _deleteShareButton = new QAction(unshareIcon(), tr("Unshare"), this);
    menu->addAction(_deleteShareButton);
    connect(_deleteShareButton, &QAction::triggered, this, &ShareUserLine::on_deleteShareButton_clicked);

    if (!_isFile) {
        // An action is enabled when the maximum rights hold its bit; slotEditPermissionsChanged
        // later reads isEnabled() as the record of what may be granted.
        const auto addPermission = [this, menu, maxSharingPermissions](const QString &text, SharePermission bit) {
            auto *action = new QAction(text, this);
            action->setCheckable(true);
            action->setEnabled(maxSharingPermissions & bit);
            menu->addAction(action);
            connect(action, &QAction::triggered, this, &ShareUserLine::slotPermissionsChanged);
            return action;
        };
        _permissionCreate = addPermission(tr("Can create"), ShareCanCreate);
        _permissionChange = addPermission(tr("Can change"), ShareCanUpdate);
        _permissionDelete = addPermission(tr("Can delete"), ShareCanDelete);
    }

    _ui->permissionToolButton->setMenu(menu);
    _ui->permissionToolButton->setPopupMode(QToolButton::InstantPopup);

    // Needs the actions created above, which it uses without a null check.
    displayPermissions();

    const AccountPtr account = share->account();
    // Older servers cannot change what a user of another server may do.
    if (share->getShareType() == Share::ShareWithRemote
        && account->serverVersionInt() < Account::makeServerVersion(9, 1, 0)) {
        _permissionReshare->setVisible(false);
        _ui->permissionToolButton->setVisible(false);
    }

    connect(share.data(), &Share::permissionsSet, this, &ShareUserLine::slotPermissionsSet);
    connect(share.data(), &Share::shareDeleted, this, &ShareUserLine::slotShareDeleted);
    connect(share.data(), &Share::serverError, this, &ShareUserLine::slotServerError);

    // Hiding does not clear the action's tick: slotPermissionsChanged still sends the resharing
    // right if it is checked.
    if (!account->capabilities().shareResharing())
        _permissionReshare->setVisible(false);

    loadAvatar();
    customizeStyle();
}

ShareUserLine::~ShareUserLine()
{
    delete _ui;
}

void ShareUserLine::loadAvatar()
{
    _ui->avatar->setMinimumSize(kAvatarSize, kAvatarSize);
    _ui->avatar->setMaximumSize(kAvatarSize, kAvatarSize);
    _ui->avatar->setAlignment(Qt::AlignCenter);

    // A coloured circle with the first letter until (or unless) the picture arrives.
    const QByteArray hash = QCryptographicHash::hash(_ui->sharedWith->fullText().toUtf8(), QCryptographicHash::Md5);
    // The first byte of the hash picks the hue, so the same text gets the same colour each time.
    // Where char is signed, a byte of 204 would read as -52 and give a negative hue; the cast
    // makes it 0.8.
    const double hue = static_cast<quint8>(hash[0]) / 255.;
    const QColor bg = QColor::fromHslF(hue, 0.7, 0.68, 1.0);
    // Half the size as radius turns the square label into a circle: 36 px wide with a radius of 18
    // px.
    const QString style = QStringLiteral("* {\n"
                                         "        color: #fff;\n"
                                         "        background-color: %1;\n"
                                         "        border-radius: %2px;\n"
                                         "        text-align: center;\n"
                                         "        line-height: %2px;\n"
                                         "        font-size: %2px;\n"
                                         "    }")
                              .arg(bg.name(), QString::number(kAvatarSize / 2));
    _ui->avatar->setStyleSheet(style);

    const QString displayName = _share->getShareWith()->displayName();
    _ui->avatar->setText(displayName.isEmpty() ? QString() : displayName.at(0).toUpper());

    // Groups and remote users keep the coloured circle. The job is a child of the row, so it goes
    // with the row if the list is rebuilt before the picture arrives.
    if (_share->getShareWith()->type() == Sharee::ShareeUser) {
        auto *job = new AvatarJob(_share->account(), _share->getShareWith()->shareWith(), kAvatarSize, this);
        connect(job, &AvatarJob::avatarPixmap, this, &ShareUserLine::slotAvatarLoaded);
        job->start();
    }
}

void ShareUserLine::slotAvatarLoaded(QImage avatar)
{
    if (avatar.isNull())
        return;
    avatar = AvatarJob::makeCircularAvatar(avatar);
    _ui->avatar->setPixmap(QPixmap::fromImage(avatar));
    _ui->avatar->setStyleSheet(QString());
}

void ShareUserLine::on_deleteShareButton_clicked()
{
    setEnabled(false);
    _share->deleteShare();
}

// Turns the single edit box into a set of permissions. Unticked grants no editing; ticked adds
// update for a file, and for a folder update, create and delete as far as the maximum allows.
void ShareUserLine::slotEditPermissionsChanged()
{
    setEnabled(false);
    // A click never leaves the box half ticked.
    if (_ui->permissionsEdit->checkState() == Qt::PartiallyChecked)
        _ui->permissionsEdit->setCheckState(Qt::Checked);

    SharePermissions permissions = ShareCanRead;
    if (_ui->permissionsEdit->checkState() == Qt::Checked) {
        if (_isFile) {
            permissions |= ShareCanUpdate;
        } else {
            // Disabling the row above does not disable the QAction objects, so isEnabled() still
            // tells what the maximum allows.
            if (_permissionChange->isEnabled())
                permissions |= ShareCanUpdate;
            if (_permissionCreate->isEnabled())
                permissions |= ShareCanCreate;
            if (_permissionDelete->isEnabled())
                permissions |= ShareCanDelete;
        }
    }
    if (_isFile && _permissionReshare->isEnabled() && _permissionReshare->isChecked())
        permissions |= ShareCanReshare;

    _share->setPermissions(permissions);
}

// Collects the state of the boxes again, whichever one was changed. A file has no change action,
// so its edit box stands for update.
void ShareUserLine::slotPermissionsChanged()
{
    setEnabled(false);

    SharePermissions permissions = ShareCanRead;
    if (_permissionReshare->isChecked())
        permissions |= ShareCanReshare;
    if (_isFile) {
        if (_ui->permissionsEdit->checkState() == Qt::Checked)
            permissions |= ShareCanUpdate;
    } else {
        if (_permissionChange->isChecked())
            permissions |= ShareCanUpdate;
        if (_permissionCreate->isChecked())
            permissions |= ShareCanCreate;
        if (_permissionDelete->isChecked())
            permissions |= ShareCanDelete;
    }

    _share->setPermissions(permissions);
}

void ShareUserLine::slotPermissionsSet()
{
    displayPermissions();
    setEnabled(true);
}

void ShareUserLine::slotServerError()
{
    // The request was refused: show what the server still holds and let the user try again.
    _permissionReshare->setChecked(_share->getPermissions() & ShareCanReshare);
    // Puts back the edit box and the folder actions; it does not untick the reshare action, which
    // is why that one is set directly above.
    displayPermissions();
    setEnabled(true);
}

// Shrinks maximumHeight from the present height to 0 at an even rate, so a row 40 px high is
// limited to 20 px after 250 of the default 500 ms. Each step emits resizeRequested, which lets
// the list shrink along.
void ShareUserLine::slotShareDeleted()
{
    auto *animation = new QPropertyAnimation(this, "maximumHeight", this);
    animation->setDuration(s_collapseDuration);
    animation->setStartValue(height());
    animation->setEndValue(0);
    connect(animation, &QAbstractAnimation::finished, this, &ShareUserLine::slotDeleteAnimationFinished);
    connect(animation, &QVariantAnimation::valueChanged, this, &ShareUserLine::resizeRequested);
    animation->start();
}

void ShareUserLine::slotDeleteAnimationFinished()
{
    // The signals go out while the row still exists. deleteLater puts off the deletion because
    // this slot runs inside a signal of the row's own animation.
    emit resizeRequested();
    emit visualDeletionDone();
    deleteLater();

    // Only the parent's repaint shows that the row is gone.
    if (QWidget *parent = parentWidget())
        connect(this, &QObject::destroyed, parent, static_cast<void (QWidget::*)()>(&QWidget::repaint));
}

// Ticked means full editing, half ticked a folder with some of the rights. A folder with update
// and create but no delete is half ticked; a file with update is ticked, as create and delete do
// not apply to it.
void ShareUserLine::displayPermissions()
{
    const SharePermissions perm = _share->getPermissions();

    if (perm & ShareCanUpdate && (_isFile || (perm & ShareCanCreate && perm & ShareCanDelete))) {
        _ui->permissionsEdit->setCheckState(Qt::Checked);
    } else if (!_isFile && perm & (ShareCanUpdate | ShareCanCreate | ShareCanDelete)) {
        // Setting the half state also makes the box tristate, so later clicks step through
        // unticked, half ticked and ticked. slotEditPermissionsChanged therefore turns a half tick
        // into a full one.
        _ui->permissionsEdit->setCheckState(Qt::PartiallyChecked);
    } else if (perm & ShareCanRead) {
        _ui->permissionsEdit->setCheckState(Qt::Unchecked);
    }

    if (perm & ShareCanReshare)
        _permissionReshare->setChecked(true);

    if (!_isFile) {
        _permissionCreate->setChecked(perm & ShareCanCreate);
        _permissionChange->setChecked(perm & ShareCanUpdate);
        _permissionDelete->setChecked(perm & ShareCanDelete);
    }
}

void ShareUserLine::slotStyleChanged()
{
    customizeStyle();
}

void ShareUserLine::customizeStyle()
{
    _ui->permissionToolButton->setIcon(Theme::createColorAwareIcon(QStringLiteral(":/client/resources/more.svg")));
    _deleteShareButton->setIcon(unshareIcon());
}

}

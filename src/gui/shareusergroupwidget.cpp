/*
 * Runs the dialog's sharing section: typing starts a timer, the timer starts a sharee search, and
 * the results pop up in a completer. An entry picked there, or matched by Return, goes to the
 * ShareManager as a new share. A created or deleted share leads to getShares, whose answer
 * rebuilds the whole list of rows. The line edit is disabled while a share is being created and is
 * enabled again with the new list or an error. The scroll area is shared state: it holds the rows
 * and also tells the search whom to leave out.
 */
#include "shareusergroupwidget.h"
#include "ui_shareusergroupwidget.h"

#include "abstractcredentials.h"
#include "guiutility.h"
#include "sharee.h"
#include "shareemodel.h"
#include "sharemanager.h"
#include "shareuserline.h"
#include "theme.h"

#include <QClipboard>
#include <QCompleter>
#include <QCursor>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMenu>
#include <QScrollArea>
#include <QVBoxLayout>

namespace Brelo {

int ShareUserGroupWidget::s_searchDelay = 600;

// The constructor copies the value into its timer, so a change reaches widgets built afterwards
// and not those already open.
void ShareUserGroupWidget::setSearchDelay(int ms)
{
    s_searchDelay = ms;
}

ShareUserGroupWidget::ShareUserGroupWidget(AccountPtr account, const QString &sharePath, const QString &localPath,
    SharePermissions maxSharingPermissions, const QString &privateLinkUrl, QWidget *parent)
    : QWidget(parent)
    , _ui(new Ui::ShareUserGroupWidget)
    , _account(account)
    , _sharePath(sharePath)
    , _localPath(localPath)
    , _maxSharingPermissions(maxSharingPermissions)
    , _privateLinkUrl(privateLinkUrl)
{
    setObjectName(QStringLiteral("SharingDialogUG"));
    setAttribute(Qt::WA_DeleteOnClose);
    // setupUi also connects on_shareeLineEdit_textChanged by its name, which is why no connect
    // call for it appears below; renaming the slot or the line edit would silently cut that link.
    _ui->setupUi(this);

    _isFile = QFileInfo(localPath).isFile();

    _completer = new QCompleter(this);
    _completerModel
        = new ShareeModel(_account, _isFile ? QStringLiteral("file") : QStringLiteral("folder"), _completer);
    connect(_completerModel, &ShareeModel::shareesReady, this, &ShareUserGroupWidget::slotShareesReady);
    connect(_completerModel, &ShareeModel::displayErrorMessage, this, &ShareUserGroupWidget::displayError);

    _completer->setModel(_completerModel);
    _completer->setCaseSensitivity(Qt::CaseInsensitive);
    // The rows are already the result of a search, so the popup shows them as they are; a
    // filtering mode would hide hits whose text does not begin with what was typed.
    _completer->setCompletionMode(QCompleter::UnfilteredPopupCompletion);
    _ui->shareeLineEdit->setCompleter(_completer);

    _manager = new ShareManager(_account, this);
    connect(_manager, &ShareManager::sharesFetched, this, &ShareUserGroupWidget::slotSharesFetched);
    connect(_manager, &ShareManager::shareCreated, this, &ShareUserGroupWidget::getShares);
    connect(_manager, &ShareManager::serverError, this, &ShareUserGroupWidget::displayError);
    connect(_ui->shareeLineEdit, &QLineEdit::returnPressed, this, &ShareUserGroupWidget::slotLineEditReturn);
    connect(_ui->confirmShare, &QAbstractButton::clicked, this, &ShareUserGroupWidget::slotLineEditReturn);

    // The completer's signals and the user's edits are handled after the line edit has finished
    // its own handling of the same event.
    connect(_completer, QOverload<const QModelIndex &>::of(&QCompleter::activated), this,
        &ShareUserGroupWidget::slotCompleterActivated, Qt::QueuedConnection);
    connect(_completer, QOverload<const QModelIndex &>::of(&QCompleter::highlighted), this,
        &ShareUserGroupWidget::slotCompleterHighlighted, Qt::QueuedConnection);
    // Queued, this slot runs after on_shareeLineEdit_textChanged for the same keystroke. Called
    // directly, it could start the timer first and have that slot stop it again, and no search
    // would follow.
    connect(_ui->shareeLineEdit, &QLineEdit::textEdited, this, &ShareUserGroupWidget::slotLineEditTextEdited,
        Qt::QueuedConnection);

    _completionTimer.setSingleShot(true);
    _completionTimer.setInterval(s_searchDelay);
    connect(&_completionTimer, &QTimer::timeout, this, &ShareUserGroupWidget::searchForSharees);

    _ui->errorLabel->hide();

    // Looked up once, so the scroll area must already exist below the parent when this widget is
    // built. Without it the pointer stays null and the code that lists or counts rows skips its
    // work.
    _parentScrollArea
        = parentWidget() ? parentWidget()->findChild<QScrollArea *>(QStringLiteral("scrollArea")) : nullptr;
    customizeStyle();
}

ShareUserGroupWidget::~ShareUserGroupWidget()
{
    delete _ui;
}

// Runs for typed changes and for those made by code, and cancels a pending search; after typing,
// slotLineEditTextEdited then starts the timer anew.
void ShareUserGroupWidget::on_shareeLineEdit_textChanged(const QString &)
{
    _completionTimer.stop();
    emit togglePublicLinkShare(false);
}

void ShareUserGroupWidget::slotLineEditTextEdited(const QString &text)
{
    _disableCompleterActivated = false;
    // The text set from a highlighted completion or after a share was made starts no search.
    if (!text.isEmpty()) {
        // start() restarts a running timer: with the default 600 ms and keys at 0, 200 and 400 ms,
        // one search runs at about 1000 ms.
        _completionTimer.start();
        emit togglePublicLinkShare(true);
    }
}

void ShareUserGroupWidget::searchForSharees()
{
    _completionTimer.stop();
    _pi_sharee.startAnimation();

    QVector<QSharedPointer<Sharee>> blacklist;
    // The user cannot share with themselves, nor again with someone already listed. The login
    // and the user id the server lists may differ; both name the user.
    blacklist << QSharedPointer<Sharee>(new Sharee(_account->credentials()->user(), QString(), Sharee::ShareeUser));
    if (_account->davUser() != _account->credentials()->user())
        blacklist << QSharedPointer<Sharee>(new Sharee(_account->davUser(), QString(), Sharee::ShareeUser));
    if (_parentScrollArea) {
        const auto lines = _parentScrollArea->findChildren<ShareUserLine *>();
        for (const ShareUserLine *line : lines)
            blacklist << line->share()->getShareWith();
    }
    _ui->errorLabel->hide();
    _completerModel->fetch(_ui->shareeLineEdit->text(), blacklist);
}

void ShareUserGroupWidget::getShares()
{
    _manager->fetchShares(_sharePath);
}

// Builds a complete new list in a fresh widget and swaps it in at the end. Link owners are
// collected on the way and added below the rows, with x counting both.
void ShareUserGroupWidget::slotSharesFetched(const QList<QSharedPointer<Share>> &shares)
{
    if (!_parentScrollArea) {
        qCWarning(lcSharing) << "The share dialog has no list for the user and group shares";
        return;
    }
    auto *newWidget = new QWidget(_parentScrollArea);
    auto *layout = new QVBoxLayout(newWidget);
    layout->setContentsMargins(0, 0, 0, 0);
    int x = 0;
    int height = 0;
    QList<QString> linkOwners;

    for (const auto &share : shares) {
        // Public links are listed by the dialog; here only other users' links are named.
        if (share->getShareType() == Share::PublicLink) {
            if (!share->getUidOwner().isEmpty() && share->getUidOwner() != share->account()->davUser())
                linkOwners.append(share->getOwnerDisplayName());
            continue;
        }

        // Only the first share that is not a link is looked at. An owner who is neither the login
        // nor the user id means that someone else shared the item with this user.
        if (x == 0 && !share->getUidOwner().isEmpty() && share->getUidOwner() != share->account()->credentials()->user()
            && share->getUidOwner() != share->account()->davUser()) {
            _ui->mainOwnerLabel->setText(QStringLiteral("Shared with you by ") + share->getOwnerDisplayName());
        }

        auto *s = new ShareUserLine(share, _maxSharingPermissions, _isFile, _parentScrollArea);
        connect(s, &ShareUserLine::resizeRequested, this, &ShareUserGroupWidget::slotAdjustScrollWidgetSize);
        connect(share.data(), &Share::serverError, this, &ShareUserGroupWidget::displayError);
        connect(s, &ShareUserLine::visualDeletionDone, this, &ShareUserGroupWidget::getShares);
        connect(this, &ShareUserGroupWidget::styleChanged, s, &ShareUserLine::slotStyleChanged);
        s->setBackgroundRole(layout->count() % 2 == 0 ? QPalette::Base : QPalette::AlternateBase);
        layout->addWidget(s);

        ++x;
        // The height stops growing after the third row: with five shares and no link owners it
        // stays that of three, and the others are reached by scrolling.
        if (x <= 3)
            height = newWidget->sizeHint().height();
    }

    for (const QString &owner : qAsConst(linkOwners)) {
        auto *ownerLabel = new QLabel(owner + QStringLiteral(" shared via link"));
        // With QLabel's automatic format, a display name holding tags would be rendered as rich
        // text.
        ownerLabel->setTextFormat(Qt::PlainText);
        layout->addWidget(ownerLabel);
        ownerLabel->setVisible(true);

        ++x;
        if (x <= 6)
            height = newWidget->sizeHint().height();
    }

    _parentScrollArea->setFrameShape(x > 6 ? QFrame::StyledPanel : QFrame::NoFrame);
    _parentScrollArea->setVisible(!shares.isEmpty());
    _parentScrollArea->setFixedHeight(height);
    // The scroll area takes ownership of newWidget and deletes the widget it showed before,
    // together with the rows in it.
    _parentScrollArea->setWidget(newWidget);
    _disableCompleterActivated = false;
    _ui->shareeLineEdit->setEnabled(true);
}

// Called at each step of a row's collapse. With one to three rows the area follows the content's
// shrinking height; with more it keeps its height. The collapsing row still counts until it is
// deleted.
void ShareUserGroupWidget::slotAdjustScrollWidgetSize()
{
    if (!_parentScrollArea)
        return;
    const int count = _parentScrollArea->findChildren<ShareUserLine *>().count();
    _parentScrollArea->setVisible(count > 0);
    if (count > 0 && count <= 3 && _parentScrollArea->widget())
        _parentScrollArea->setFixedHeight(_parentScrollArea->widget()->sizeHint().height());
    _parentScrollArea->setFrameShape(count > 3 ? QFrame::StyledPanel : QFrame::NoFrame);
}

void ShareUserGroupWidget::slotShareesReady()
{
    _pi_sharee.stopAnimation();
    if (_completerModel->rowCount() == 0) {
        displayError(0, tr("No results for '%1'").arg(_completerModel->currentSearch()));
        return;
    }
    _completer->complete();
}

void ShareUserGroupWidget::slotCompleterActivated(const QModelIndex &index)
{
    if (_disableCompleterActivated)
        return;
    // The display text of a row is not unique; the sharee pointer is.
    const auto sharee = qvariant_cast<QSharedPointer<Sharee>>(index.data(Qt::UserRole));
    if (sharee.isNull())
        return;

    SharePermissions permissions = SharePermissions(ShareCanRead) | ShareCanUpdate;
    // Older servers give users of other servers all rights on a folder, so ask for them.
    if (sharee->type() == Sharee::ShareeRemote && _account->serverVersionInt() < Account::makeServerVersion(9, 1, 0)
        && !_isFile) {
        permissions |= SharePermissions(ShareCanCreate) | ShareCanDelete;
    }
    // The sharee type is cast to a share type by number, so both enums must give the same kind of
    // recipient the same value.
    _manager->createShare(_sharePath, static_cast<Share::ShareType>(sharee->type()), sharee->shareWith(), permissions);

    // Stays disabled until slotSharesFetched or displayError enables it, so that no second name is
    // entered meanwhile.
    _ui->shareeLineEdit->setEnabled(false);
    _ui->shareeLineEdit->clear();
}

void ShareUserGroupWidget::slotCompleterHighlighted(const QModelIndex &index)
{
    // The completer would put in its edit text; the display text is what the user chose.
    _ui->shareeLineEdit->setText(index.data(Qt::DisplayRole).toString());
}

// Shares with the first result whose full text, display name or shareWith value equals the typed
// text, case included; without a match a search follows after the usual pause.
void ShareUserGroupWidget::slotLineEditReturn()
{
    // Cleared before the direct call below, which would otherwise return at once, and set after it
    // so that it stops just the completer's call.
    _disableCompleterActivated = false;
    const QString text = _ui->shareeLineEdit->text();
    for (int i = 0; i < _completerModel->rowCount(); ++i) {
        const auto sharee = _completerModel->getSharee(i);
        if (sharee && (sharee->format() == text || sharee->displayName() == text || sharee->shareWith() == text)) {
            slotCompleterActivated(_completerModel->index(i));
            // The completer's own queued activation of the same entry must not share again.
            _disableCompleterActivated = true;
            return;
        }
    }
    _completionTimer.start();
}

// Common end for failed searches, refused requests and empty results; enabling the line edit lets
// the user try again.
void ShareUserGroupWidget::displayError(int code, const QString &message)
{
    _pi_sharee.stopAnimation();
    qCWarning(lcSharing) << "Sharing error from server" << code << message;
    _ui->errorLabel->setText(message);
    _ui->errorLabel->show();
    _ui->shareeLineEdit->setEnabled(true);
}

void ShareUserGroupWidget::slotPrivateLinkShare()
{
    auto *menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addAction(Theme::createColorAwareIcon(QStringLiteral(":/client/resources/copy.svg")), tr("Copy link"), this,
        &ShareUserGroupWidget::slotPrivateLinkCopy);
    menu->exec(QCursor::pos());
}

void ShareUserGroupWidget::slotPrivateLinkOpenBrowser()
{
    const QUrl url(_privateLinkUrl);
    // The link comes from the server; only a web page may be opened from it.
    if (!Utility::isWebLink(url)) {
        qCWarning(lcSharing) << "Not opening a private link that is no web address:" << url.scheme();
        return;
    }
    Utility::openBrowser(url, this);
}

void ShareUserGroupWidget::slotPrivateLinkCopy()
{
    QGuiApplication::clipboard()->setText(_privateLinkUrl);
}

void ShareUserGroupWidget::slotPrivateLinkEmail()
{
    Utility::openEmailComposer(tr("I shared something with you"), _privateLinkUrl, this);
}

void ShareUserGroupWidget::slotStyleChanged()
{
    customizeStyle();
    emit styleChanged();
}

void ShareUserGroupWidget::customizeStyle()
{
    _ui->confirmShare->setIcon(Theme::createColorAwareIcon(QStringLiteral(":/client/resources/confirm.svg")));
}

}

/*
 * Drives one public-link row through two states. Without a link share, the button emits
 * createLinkShare, and the password field serves to answer a server that demands a password for
 * the first link. After setLinkShare() and then setupUiOptions(), the same button copies the link
 * and the menu changes or deletes it. Changes are made on _linkShare, whose signals lead back to
 * the slots that stop the busy indicator and refresh the fields. Several methods run in both
 * states and therefore test _linkShare before using it.
 */
#include "sharelinkwidget.h"
#include "ui_sharelinkwidget.h"

#include "capabilities.h"
#include "theme.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>

// The icons live in the program's static library; they are linked in only when asked for.
static void initSharingResources()
{
    // Q_INIT_RESOURCE must not be used inside a namespace, so this function has to stay outside
    // Brelo.
    Q_INIT_RESOURCE(sharing);
}

namespace Brelo {

Q_LOGGING_CATEGORY(lcShareLink, "pellarin.gui.sharelink", QtInfoMsg)

ShareLinkWidget::ShareLinkWidget(AccountPtr account, const QString &sharePath, const QString & /*localPath*/,
    SharePermissions maxSharingPermissions, QWidget *parent)
    : QWidget(parent)
    , _ui(new Ui::ShareLinkWidget)
    , _account(account)
{
    initSharingResources();
    _ui->setupUi(this);
    _ui->shareLinkToolButton->hide();

    connect(_ui->enableShareLink, &QPushButton::clicked, this, &ShareLinkWidget::slotCreateShareLink);
    connect(_ui->lineEdit_password, &QLineEdit::returnPressed, this, &ShareLinkWidget::slotCreatePassword);
    connect(_ui->confirmPassword, &QAbstractButton::clicked, this, &ShareLinkWidget::slotCreatePassword);
    connect(_ui->textEdit_note, &QTextEdit::textChanged, this, &ShareLinkWidget::slotCreateNote);
    connect(_ui->confirmNote, &QAbstractButton::clicked, this, &ShareLinkWidget::slotCreateNote);
    connect(_ui->confirmExpirationDate, &QAbstractButton::clicked, this, &ShareLinkWidget::slotSetExpireDate);
    connect(_ui->calendar, &QDateEdit::dateChanged, this, &ShareLinkWidget::slotSetExpireDate);

    _ui->errorLabel->hide();

    const Capabilities caps = _account->capabilities();
    // These checks only write to the log; the row is built the same way whatever they find.
    if (!caps.sharePublicLink())
        qCWarning(lcShareLink) << "Link shares have been disabled";
    else if (!(maxSharingPermissions & ShareCanReshare))
        qCWarning(lcShareLink) << "The file can not be shared because it was shared without sharing permission.";

    _ui->shareLinkToolButton->setEnabled(false);
    _ui->shareLinkToolButton->hide();
    _namesSupported = caps.sharePublicLinkMultiple();

    // No link share is set yet, so the two toggle calls only hide widgets. On a row with a share,
    // the same calls would also send it an empty password and an empty note.
    togglePasswordOptions(false);
    setExpireDateWidgetsVisible(false);
    toggleNoteOptions(false);

    _ui->calendar->setMinimumDate(QDate::currentDate().addDays(1));

    if (sharePath.isEmpty())
        qCWarning(lcShareLink) << "Unable to share files not in a sync folder.";
}

ShareLinkWidget::~ShareLinkWidget()
{
    // Frees only the struct of pointers; the widgets it points to are children of this row and are
    // destroyed with it.
    delete _ui;
}

void ShareLinkWidget::setLinkShare(QSharedPointer<LinkShare> linkShare)
{
    _linkShare = linkShare;
}

// Needs setLinkShare() first, since the share is used without a null test. Run it once per row: a
// second call would connect the share's signals again, so that each slot ran twice, and would
// build another menu.
void ShareLinkWidget::setupUiOptions()
{
    connect(_linkShare.data(), &LinkShare::expireDateSet, this, &ShareLinkWidget::slotExpireDateSet);
    connect(_linkShare.data(), &LinkShare::noteSet, this, &ShareLinkWidget::slotNoteSet);
    connect(_linkShare.data(), &LinkShare::passwordSet, this, &ShareLinkWidget::slotPasswordSet);
    connect(_linkShare.data(), &LinkShare::passwordSetError, this, &ShareLinkWidget::slotPasswordSetError);

    const Capabilities caps = _account->capabilities();
    _linkContextMenu = new QMenu(this);

    _passwordProtectLinkAction = _linkContextMenu->addAction(tr("Password Protect"));
    _passwordProtectLinkAction->setCheckable(true);
    if (_linkShare->isPasswordSet()) {
        _passwordProtectLinkAction->setChecked(true);
        _ui->lineEdit_password->setPlaceholderText(QStringLiteral("********"));
        setPasswordWidgetsVisible(true);
    }
    // An enforced password shows as checked and greyed out, so the user cannot switch it off from
    // the menu.
    if (caps.sharePublicLinkEnforcePassword()) {
        _passwordProtectLinkAction->setChecked(true);
        _passwordProtectLinkAction->setEnabled(false);
    }

    _expirationDateLinkAction = _linkContextMenu->addAction(tr("Expiration Date"));
    _expirationDateLinkAction->setCheckable(true);
    {
        // Showing what the server holds is not a change to send back.
        const QSignalBlocker blocker(_ui->calendar);
        const QDate expireDate = _linkShare->getExpireDate();
        if (expireDate.isValid()) {
            _ui->calendar->setDate(expireDate);
            _expirationDateLinkAction->setChecked(true);
            setExpireDateWidgetsVisible(true);
        }
        if (caps.sharePublicLinkEnforceExpireDate()) {
            // The last day offered is counted from today: with a limit of 10 days, a row set up on
            // the 1st ends at the 11th. The blocker above also covers this call, which can move
            // the date shown.
            _ui->calendar->setMaximumDate(QDate::currentDate().addDays(caps.sharePublicLinkExpireDateDays()));
            _expirationDateLinkAction->setChecked(true);
            _expirationDateLinkAction->setEnabled(false);
        }
    }

    _unshareLinkAction
        = _linkContextMenu->addAction(QIcon(QStringLiteral(":/client/resources/delete.png")), tr("Unshare"));

    _ui->enableShareLink->setIcon(QIcon(QStringLiteral(":/client/resources/copy.svg")));
    // The button changes its role here. Without the disconnect, a click would copy the link and
    // also ask for another one.
    disconnect(_ui->enableShareLink, &QPushButton::clicked, this, &ShareLinkWidget::slotCreateShareLink);
    connect(_ui->enableShareLink, &QPushButton::clicked, this, &ShareLinkWidget::slotCopyLinkShare);
    // QMenu::triggered reports the user's choices and not the setChecked() calls above, so ticking
    // the entries to match the server's state sends nothing back.
    connect(_linkContextMenu, &QMenu::triggered, this, &ShareLinkWidget::slotLinkContextMenuActionTriggered);

    _ui->shareLinkToolButton->setMenu(_linkContextMenu);
    _ui->shareLinkToolButton->setEnabled(true);
    _ui->shareLinkToolButton->show();
    _ui->enableShareLink->setEnabled(true);

    customizeStyle();
}

QString ShareLinkWidget::shareName() const
{
    // The link's own name comes first, then its token if the server supports several links per
    // item, then a general text. A nameless link with token "abc" is thus called "abc" on such a
    // server and "Public link" on others.
    const QString name = _linkShare ? _linkShare->getName() : QString();
    if (!name.isEmpty())
        return name;
    if (_namesSupported && _linkShare)
        return _linkShare->getToken();
    return tr("Public link");
}

void ShareLinkWidget::startBusy()
{
    // Starts are not counted: after two calls to startBusy(), a single stopBusy() ends the
    // animation.
    if (!_ui->progressIndicator->isAnimated())
        _ui->progressIndicator->startAnimation();
}

void ShareLinkWidget::stopBusy()
{
    _ui->progressIndicator->stopAnimation();
}

void ShareLinkWidget::slotToggleAnimation(bool start)
{
    if (start)
        startBusy();
    else
        stopBusy();
}

void ShareLinkWidget::slotServerError(int code, const QString &message)
{
    stopBusy();
    qCWarning(lcSharing) << "Error from server" << code << message;
    _ui->errorLabel->setText(message);
    _ui->errorLabel->show();
}

void ShareLinkWidget::slotCreateShareRequiresPassword(const QString &message)
{
    startBusy();
    setPasswordWidgetsVisible(true);
    if (!message.isEmpty()) {
        _ui->errorLabel->setText(message);
        _ui->errorLabel->show();
    }
    _ui->lineEdit_password->setFocus();
}

void ShareLinkWidget::slotCreateShareLink(bool /*clicked*/)
{
    startBusy();
    emit createLinkShare();
}

void ShareLinkWidget::slotCopyLinkShare(bool /*clicked*/)
{
    QGuiApplication::clipboard()->setText(_linkShare->getLink().toString());
}

void ShareLinkWidget::slotLinkContextMenuActionTriggered(QAction *action)
{
    // A checkable action has already flipped when triggered arrives, so this is the state the user
    // wants and not the one before the click.
    const bool state = action->isChecked();
    if (action == _passwordProtectLinkAction)
        togglePasswordOptions(state);
    else if (action == _expirationDateLinkAction)
        toggleExpireDateOptions(state);
    else if (action == _unshareLinkAction)
        confirmAndDeleteShare();
}

void ShareLinkWidget::setPasswordWidgetsVisible(bool visible)
{
    _ui->passwordLabel->setVisible(visible);
    _ui->lineEdit_password->setVisible(visible);
    _ui->confirmPassword->setVisible(visible);
}

void ShareLinkWidget::setExpireDateWidgetsVisible(bool visible)
{
    _ui->expirationLabel->setVisible(visible);
    _ui->calendar->setVisible(visible);
    _ui->confirmExpirationDate->setVisible(visible);
}

void ShareLinkWidget::togglePasswordOptions(bool enable)
{
    setPasswordWidgetsVisible(enable);
    // Switching on only opens the field; the password is sent later by slotCreatePassword().
    // Switching off takes effect at once by sending an empty password, provided the row has a
    // share.
    if (enable)
        _ui->lineEdit_password->setFocus();
    else if (_linkShare)
        _linkShare->setPassword(QString());
}

void ShareLinkWidget::slotCreatePassword()
{
    if (!_linkShare) {
        // The empty row: the server refused the first link without a password; ask again with one.
        const QString password = _ui->lineEdit_password->text();
        // On the empty row the field is hidden until slotCreateShareRequiresPassword() shows it,
        // so a password is accepted only after the server has asked for one.
        if (password.isEmpty() || !_ui->lineEdit_password->isVisible())
            return;
        startBusy();
        _ui->errorLabel->hide();
        _ui->lineEdit_password->clear();
        emit createPasswordProtectedLinkShare(password);
        return;
    }
    startBusy();
    _ui->errorLabel->hide();
    _linkShare->setPassword(_ui->lineEdit_password->text());
}

void ShareLinkWidget::slotPasswordSet()
{
    // The typed text is dropped once the server has accepted it; from then on a set password shows
    // only as a fixed mask in the placeholder.
    _ui->lineEdit_password->clear();
    if (_linkShare->isPasswordSet()) {
        _ui->lineEdit_password->setPlaceholderText(QStringLiteral("********"));
        _ui->lineEdit_password->setEnabled(true);
    } else {
        _ui->lineEdit_password->setPlaceholderText(QString());
    }
    stopBusy();
}

void ShareLinkWidget::slotPasswordSetError(int code, const QString &message)
{
    // Ends the busy state and shows the message. The typed password stays in the field, so the
    // user can correct it and confirm again.
    slotServerError(code, message);
    _ui->lineEdit_password->setFocus();
}

void ShareLinkWidget::toggleExpireDateOptions(bool enable)
{
    setExpireDateWidgetsVisible(enable);
    if (enable) {
        // Worked out anew because the minimum set in the constructor grows old while the row stays
        // open: built on the 1st, it allows the 2nd, but when the option is switched on during the
        // 2nd, the earliest day has to be the 3rd.
        const QDate tomorrow = QDate::currentDate().addDays(1);
        // If this changes the calendar's date, dateChanged runs slotSetExpireDate(), which sends
        // the new date without a further click.
        _ui->calendar->setDate(tomorrow);
        _ui->calendar->setMinimumDate(tomorrow);
        _ui->calendar->setFocus();
    } else if (_linkShare) {
        // An invalid date stands for no expiry, the same reading setupUiOptions() gives to the
        // share's date.
        _linkShare->setExpireDate(QDate());
    }
}

void ShareLinkWidget::slotSetExpireDate()
{
    // The calendar is connected before the constructor sets its minimum date, which can move the
    // date and lead here while there is no share yet.
    if (!_linkShare)
        return;
    startBusy();
    _ui->errorLabel->hide();
    _linkShare->setExpireDate(_ui->calendar->date());
}

void ShareLinkWidget::slotExpireDateSet()
{
    stopBusy();
}

void ShareLinkWidget::toggleNoteOptions(bool enable)
{
    // Notes are not offered: the widgets stay hidden whatever is asked.
    _ui->noteLabel->hide();
    _ui->textEdit_note->hide();
    _ui->confirmNote->hide();
    if (enable)
        _ui->textEdit_note->setFocus();
    else if (_linkShare)
        _linkShare->setNote(QString());
}

void ShareLinkWidget::slotCreateNote() { }

void ShareLinkWidget::slotNoteSet()
{
    stopBusy();
}

void ShareLinkWidget::confirmAndDeleteShare()
{
    auto *box = new QMessageBox(QMessageBox::Question, tr("Confirm Link Share Deletion"),
        tr("<p>Do you really want to delete the public link share <i>%1</i>?</p>"
           "<p>Note: This action cannot be undone.</p>")
            .arg(shareName().toHtmlEscaped()),
        QMessageBox::NoButton, this);
    // The text is shown as rich text, which is why the link's name is HTML-escaped above;
    // otherwise markup in a name would be rendered.
    box->setTextFormat(Qt::RichText);
    QPushButton *yesButton = box->addButton(tr("Delete"), QMessageBox::YesRole);
    box->addButton(tr("Cancel"), QMessageBox::NoRole);
    _deletionQuestion = box;
    // open() returns at once, so the answer is handled here. Only the Delete button deletes; any
    // other way of closing the box leaves the link alone. The share is tested again because it may
    // have been reset while the question was open. The box is the sender of this signal, hence
    // deleteLater() and not delete.
    connect(box, &QMessageBox::finished, this, [this, box, yesButton]() {
        if (box->clickedButton() == yesButton && _linkShare) {
            startBusy();
            _linkShare->deleteShare();
        }
        box->deleteLater();
    });
    box->open();
}

void ShareLinkWidget::slotDeleteShareFetched()
{
    stopBusy();
    // Has to come before the toggle calls: with the share still set, they would send an empty
    // password, note and date to a link that no longer exists.
    _linkShare.reset();
    togglePasswordOptions(false);
    toggleNoteOptions(false);
    toggleExpireDateOptions(false);
    emit deleteLinkShare();
}

void ShareLinkWidget::slotStyleChanged()
{
    customizeStyle();
}

void ShareLinkWidget::customizeStyle()
{
    // The action exists only after setupUiOptions(), so a style change leaves the empty row's
    // icons as they are.
    if (!_unshareLinkAction)
        return;
    _unshareLinkAction->setIcon(Theme::createColorAwareIcon(QStringLiteral(":/client/resources/delete.png")));
    _ui->enableShareLink->setIcon(Theme::createColorAwareIcon(QStringLiteral(":/client/resources/copy.svg")));
    _ui->shareLinkIconLabel->setPixmap(Theme::createColorAwarePixmap(QStringLiteral(":/client/resources/public.svg")));
    _ui->shareLinkToolButton->setIcon(Theme::createColorAwareIcon(QStringLiteral(":/client/resources/more.svg")));
    const QIcon confirm = Theme::createColorAwareIcon(QStringLiteral(":/client/resources/confirm.svg"));
    _ui->confirmNote->setIcon(confirm);
    _ui->confirmPassword->setIcon(confirm);
    _ui->confirmExpirationDate->setIcon(confirm);
}

}

/*
 * Gets a fresh login for an HTTP account from the user. askFromUserAsync() starts a job that finds
 * the server's method, and authTypeDetermined() then queues the password dialog or starts an
 * OAuth2 flow, which falls back to the dialog where it is not supported. Both ways put their
 * secret into _password, set _ready and persist before asked() is emitted. The dialog clears
 * _refreshToken, while the flow fills it.
 */
#include "httpcredentialsgui.h"

#include "account.h"
#include "determineauthtypejob.h"
#include "theme.h"
#include "utility.h"

#include <QInputDialog>
#include <QLabel>
#include <QLoggingCategory>
#include <QTimer>

namespace Brelo {

Q_LOGGING_CATEGORY(lcHttpCredentialsGui, "pellarin.gui.credentials.http", QtInfoMsg)

HttpCredentialsGui::HttpCredentialsGui() = default;

HttpCredentialsGui::HttpCredentialsGui(
    const QString &user, const QString &password, const QSslCertificate &certificate, const QSslKey &key)
    : HttpCredentials(user, password, certificate, key)
{
}

HttpCredentialsGui::HttpCredentialsGui(const QString &user, const QString &password, const QString &refreshToken,
    const QSslCertificate &certificate, const QSslKey &key)
    : HttpCredentials(user, password, certificate, key)
{
    _refreshToken = refreshToken;
}

HttpCredentialsGui::~HttpCredentialsGui()
{
    // From here on the flow must not call back, as its signals lead to slots of an object being
    // destroyed.
    if (_asyncAuth)
        _asyncAuth->disconnect(this);
}

void HttpCredentialsGui::setFlow(OAuth *flow)
{
    if (_asyncAuth && _asyncAuth != flow) {
        // Disconnecting keeps a late result of the old flow away from asyncAuthResult(). It also
        // drops the destroyed() connection, which is why the link change is announced by hand;
        // queued, that signal arrives when _asyncAuth already holds the new value.
        _asyncAuth->disconnect(this);
        _asyncAuth->deleteLater();
        // Its link is gone with it.
        QMetaObject::invokeMethod(this, &HttpCredentialsGui::authorisationLinkChanged, Qt::QueuedConnection);
    }
    _asyncAuth = flow;
}

QUrl HttpCredentialsGui::authorisationLink() const
{
    return _asyncAuth ? _asyncAuth->authorisationLink() : QUrl();
}

void HttpCredentialsGui::askFromUser()
{
    // Not inside the caller's stack: the dialog and the flow start from the event loop.
    QTimer::singleShot(100, this, &HttpCredentialsGui::askFromUserAsync);
}

void HttpCredentialsGui::askFromUserAsync()
{
    if (!_account) {
        qCWarning(lcHttpCredentialsGui) << "Asked for credentials without an account";
        emit asked();
        return;
    }
    auto job = new DetermineAuthTypeJob(_account->sharedFromThis(), this);
    connect(job, &DetermineAuthTypeJob::authType, this,
        [this](DetermineAuthTypeJob::AuthType type) { authTypeDetermined(type); });
    job->start();
}

void HttpCredentialsGui::authTypeDetermined(int type)
{
    switch (type) {
    case DetermineAuthTypeJob::HttpBasic:
        // showDialog() blocks in a nested event loop; queueing it lets the job finish emitting its
        // signal first.
        QMetaObject::invokeMethod(this, "showDialog", Qt::QueuedConnection);
        return;
    case DetermineAuthTypeJob::OAuth2: {
        auto flow = new OAuth(_account, this);
        setFlow(flow);
        flow->setExpectedUser(_user);
        connect(flow, &OAuth::result, this, &HttpCredentialsGui::asyncAuthResult);
        connect(flow, &QObject::destroyed, this, &HttpCredentialsGui::authorisationLinkChanged);
        // start() can emit NotSupported before it returns, so the flow must be stored and
        // connected by now. asyncAuthResult() then clears _asyncAuth during this call, and only
        // deleteLater() keeps the flow alive until start() is done.
        flow->start();
        emit authorisationLinkChanged();
        return;
    }
    default:
        qCWarning(lcHttpCredentialsGui) << "Bad http auth type:" << type;
        emit asked();
        return;
    }
}

void HttpCredentialsGui::asyncAuthResult(
    OAuth::Result result, const QString &user, const QString &accessToken, const QString &refreshToken)
{
    switch (result) {
    case OAuth::NotSupported:
        // No loopback listener or no browser here: a password is the other way in.
        QMetaObject::invokeMethod(this, "showDialog", Qt::QueuedConnection);
        // No asked() here: the queued dialog ends the same request, and a second signal would
        // report it twice.
        setFlow(nullptr);
        return;
    case OAuth::Error:
        // A failed flow leaves _password, _refreshToken and _ready with the values they had.
        setFlow(nullptr);
        emit asked();
        return;
    case OAuth::LoggedIn:
        break;
    }

    if (_user != user) {
        qCCritical(lcHttpCredentialsGui, "ASSERT: \"%s\" in file %s, line %d", "_user == user", __FILE__, __LINE__);
    }
    _password = accessToken;
    _refreshToken = refreshToken;
    _ready = true;
    persist();
    setFlow(nullptr);
    emit asked();
}

void HttpCredentialsGui::showDialog()
{
    // The label renders rich text, so inserted values are escaped, while the hint below is added
    // as it is because it is markup itself. The three-argument arg() fills all places in one pass,
    // so a "%2" inside a name is not replaced in turn.
    QString msg = tr("Please enter %1 password:<br><br>User: %2<br>Account: %3<br>")
                      .arg(Utility::escape(Theme::instance()->appNameGUI()), Utility::escape(_user),
                          Utility::escape(_account ? _account->displayName() : QString()));

    const QString hint = requestAppPasswordText(_account);
    if (!hint.isEmpty())
        msg += QLatin1String("<br>") + hint + QLatin1String("<br>");

    if (!_fetchErrorString.isEmpty()) {
        msg += QLatin1String("<br>")
            + tr("Reading from keychain failed with error: '%1'").arg(Utility::escape(_fetchErrorString))
            + QLatin1String("<br>");
    }

    auto dialog = new QInputDialog;
    dialog->setObjectName(QStringLiteral("passwordDialog"));
    // The typed text is read after exec() returns, so closing must not delete the dialog; the
    // guard is used to delete it instead.
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    dialog->setWindowTitle(tr("Enter Password"));
    dialog->setLabelText(msg);
    dialog->setTextValue(_previousPassword);
    dialog->setTextEchoMode(QLineEdit::Password);
    if (auto label = dialog->findChild<QLabel *>()) {
        label->setOpenExternalLinks(true);
        label->setTextFormat(Qt::RichText);
    }

    // The nested event loop may outlive these credentials (the account was removed meanwhile).
    const QPointer<QInputDialog> guard(dialog);
    const QPointer<HttpCredentialsGui> self(this);
    const bool accepted = dialog->exec() == QDialog::Accepted;
    // Without this object no member may be touched and no signal sent. The dialog has no parent,
    // so it still has to be deleted here.
    if (!self) {
        delete guard.data();
        return;
    }
    // Cancelling keeps the old password and _ready, yet asked() is still emitted below.
    if (accepted && guard) {
        _password = dialog->textValue();
        // A typed password means plain password authentication from now on.
        _refreshToken = QString();
        _ready = true;
        persist();
    }
    emit asked();
    delete guard.data();
}

QString HttpCredentialsGui::requestAppPasswordText(const Account *account)
{
    if (!account)
        return QString();
    const int version = account->serverVersionInt();
    QString url = account->url().toString();
    // Without this, "/cloud/" would lead to "/cloud//index.php".
    if (url.endsWith(QLatin1Char('/')))
        url.chop(1);

    // Each test has only a lower bound, so the newest version must come first: 12.0.5 fails the
    // first test and takes the second, whereas testing for 11 first would catch 13 as well.
    if (version >= Account::makeServerVersion(13, 0, 0))
        url += QLatin1String("/index.php/settings/user/security");
    else if (version >= Account::makeServerVersion(12, 0, 0))
        url += QLatin1String("/index.php/settings/personal#security");
    else if (version >= Account::makeServerVersion(11, 0, 0))
        url += QLatin1String("/index.php/settings/user/security#security");
    else
        return QString();

    return tr("<a href=\"%1\">Click here</a> to request an app password from the web interface.")
        .arg(Utility::escape(url));
}

}

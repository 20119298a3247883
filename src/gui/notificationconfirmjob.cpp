#include "notificationconfirmjob.h"

#include <QLoggingCategory>
#include <QRegularExpression>
#include <QTimer>

namespace Brelo {

Q_LOGGING_CATEGORY(lcNotificationsJob, "pellarin.gui.notifications", QtInfoMsg)

NotificationConfirmJob::NotificationConfirmJob(AccountPtr account)
    : AbstractNetworkJob(account, QString())
{
    setIgnoreCredentialFailure(true);
}

void NotificationConfirmJob::setLinkAndVerb(const QUrl &link, const QByteArray &verb)
{
    _link = link;
    _verb = verb;
}

bool NotificationConfirmJob::isAccountLink(const QUrl &link, const QUrl &accountUrl)
{
    if (!link.isValid() || link.isRelative() || !isSameOrigin(link, accountUrl))
        return false;
    // ".." segments must not climb out of the account's path.
    const QString path = link.adjusted(QUrl::NormalizePathSegments).path();
    if (path.contains(QLatin1String("/../")) || path.endsWith(QLatin1String("/..")))
        return false;
    QString base = accountUrl.path();
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    return path.startsWith(base) || path + QLatin1Char('/') == base;
}

void NotificationConfirmJob::endWithoutRequest()
{
    // The caller counts the job as running until it reports; it reports once, then goes.
    QTimer::singleShot(0, this, [this] {
        emit jobFinished(QString(), 0);
        deleteLater();
    });
}

void NotificationConfirmJob::start()
{
    if (!_link.isValid()) {
        qCWarning(lcNotificationsJob) << "Attempt to trigger invalid URL: " << _link.toString();
        endWithoutRequest();
        return;
    }
    if (!isAccountLink(_link, account()->url())) {
        qCWarning(lcNotificationsJob) << "Refusing to send a notification action outside the account:"
                                      << _link.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery);
        endWithoutRequest();
        return;
    }
    QNetworkRequest req;
    req.setRawHeader("Ocs-APIREQUEST", "true");
    req.setRawHeader("Content-Type", "application/x-www-form-urlencoded");
    sendRequest(_verb, _link, req);
    AbstractNetworkJob::start();
}

bool NotificationConfirmJob::finished()
{
    const QByteArray body = reply()->readAll();
    const QString text = QString::fromUtf8(body.constData());
    int replyCode = 0;
    // A failed request never counts as confirmed, whatever its body says.
    if (reply()->error() == QNetworkReply::NoError && text.contains(QLatin1String("<?xml version=\"1.0\"?>"))) {
        static const QRegularExpression rex(QStringLiteral("<statuscode>(\\d+)</statuscode>"));
        const QRegularExpressionMatch match = rex.match(text);
        if (match.hasMatch())
            replyCode = match.captured(1).toInt();
    }
    emit jobFinished(text, replyCode);
    return true;
}

}

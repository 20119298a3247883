/*
 * Fetches one icon by http or https and hands its bytes to jobFinished. The constructor sends the
 * request, finished() handles the outcome, and the job deletes itself on every path.
 */
#include "iconjob.h"

#include <QLoggingCategory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

namespace Brelo {

Q_LOGGING_CATEGORY(lcIconJob, "pellarin.gui.iconjob", QtInfoMsg)

IconJob::IconJob(const QUrl &url, QObject *parent)
    : QObject(parent)
{
    connect(&_accessManager, &QNetworkAccessManager::finished, this, &IconJob::finished);
    // The access manager also reads file: and qrc: URLs; a server's icon is only ever fetched.
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        qCWarning(lcIconJob) << "Not downloading an icon that is not an http(s) URL:" << url.toDisplayString();
        // Deletion waits for the event loop, so the caller still gets a live object to connect to;
        // no jobFinished follows.
        QTimer::singleShot(0, this, &QObject::deleteLater);
        return;
    }
    _accessManager.get(QNetworkRequest(url));
}

IconJob::~IconJob() = default;

void IconJob::finished(QNetworkReply *reply)
{
    if (reply->error() == QNetworkReply::NoError)
        emit jobFinished(reply->readAll());
    else
        qCInfo(lcIconJob) << "Icon download failed:" << reply->url().toDisplayString() << reply->errorString();
    // Both deletions are deferred because this slot runs inside a signal of the manager that the
    // job owns.
    reply->deleteLater();
    deleteLater();
}

}

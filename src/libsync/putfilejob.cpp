/*
 * Uploads the contents of a device with a single PUT and relays progress and completion as
 * signals. The constructor used decides the address: one stores a path that start() resolves
 * against the WebDAV URL, the other a complete URL. start() sends the request, connects the reply
 * and starts the clock behind msSinceStart(); finished() logs the status and emits finishedSignal
 * whatever the outcome.
 */
#include "putfilejob.h"

#include "accessmanager.h"
#include "account.h"
#include "asserts.h"
#include "bandwidthmanager.h"
#include "filesystem.h"
#include "filesystembase.h"
#include "propagateupload.h"
#include "syncjournaldb.h"
#include "utility.h"
#include "verdanepropagator.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <algorithm>

namespace Brelo {

Q_LOGGING_CATEGORY(lcPutJob, "pellarin.sync.networkjob.put", QtInfoMsg)

PUTFileJob::PUTFileJob(AccountPtr account, const QString &path, std::unique_ptr<QIODevice> device,
    const QMap<QByteArray, QByteArray> &headers, int chunk, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
    , _device(device.release())
    , _headers(headers)
    , _chunk(chunk)
{
    // The unique_ptr gave up ownership above; as a child of the job, the device now lives as long
    // as the job and is deleted with it.
    _device->setParent(this);
}

PUTFileJob::PUTFileJob(AccountPtr account, const QUrl &url, std::unique_ptr<QIODevice> device,
    const QMap<QByteArray, QByteArray> &headers, int chunk, QObject *parent)
    : AbstractNetworkJob(account, QString(), parent)
    , _device(device.release())
    , _headers(headers)
    , _url(url)
    , _chunk(chunk)
{
    _device->setParent(this);
}

PUTFileJob::~PUTFileJob() = default;

void PUTFileJob::start()
{
    QNetworkRequest req;
    for (auto it = _headers.cbegin(); it != _headers.cend(); ++it)
        req.setRawHeader(it.key(), it.value());
    req.setPriority(QNetworkRequest::LowPriority);
    req.setAttribute(AccessManager::FileTransferAttribute, true);

    // The path constructor leaves _url default constructed and therefore invalid, which selects
    // the WebDAV path.
    if (_url.isValid())
        sendRequest("PUT", _url, req, _device);
    else
        sendRequest("PUT", makeDavUrl(path()), req, _device);

    // An error at this point is only logged; the rest of the setup still runs.
    if (reply() && reply()->error() != QNetworkReply::NoError)
        qCWarning(lcPutJob) << " Network error: " << reply()->errorString();

    if (reply())
        connect(reply(), &QNetworkReply::uploadProgress, this, &PUTFileJob::uploadProgress);
    connect(this, &AbstractNetworkJob::networkActivity, account().data(), &Account::propagatorNetworkActivity);
    // msSinceStart() has no meaningful value before this call.
    _requestTimer.start();
    AbstractNetworkJob::start();
}

bool PUTFileJob::finished()
{
    QNetworkReply *r = reply();
    // A missing reply skips only the log line; the signal is still emitted, so the caller is not
    // left waiting.
    if (r) {
        qCInfo(lcPutJob) << "PUT of" << r->request().url().toString() << "FINISHED WITH STATUS" << replyStatusString()
                         << r->attribute(QNetworkRequest::HttpStatusCodeAttribute)
                         << r->attribute(QNetworkRequest::HttpReasonPhraseAttribute);
    }
    emit finishedSignal();
    return true;
}

}

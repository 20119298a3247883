/*
 * Runs a request loop on one job object until the server says how an upload ended. start() sends a
 * GET, finished() reads the reply, and pollAgainLater() arms a timer that leads back to start().
 * The outcome goes into the shared item before finishedSignal() is emitted, so listeners can read
 * it from there. finished() returns true once that signal is out and false while another poll is
 * due.
 */
#include "polljob.h"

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

Q_LOGGING_CATEGORY(lcPollJob, "pellarin.sync.networkjob.poll", QtInfoMsg)

int PollJob::s_initialPollIntervalMs = 1000;
int PollJob::s_maxPollIntervalMs = 30 * 1000;
// With the intervals above about half an hour of waiting before the job gives up.
int PollJob::s_maxPollCount = 64;

PollJob::PollJob(AccountPtr account, const QString &path, const SyncFileItemPtr &item, SyncJournalDb *journal,
    const QString &localPath, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
    , _item(item)
    , _journal(journal)
    , _localPath(localPath)
    , _nextIntervalMs(s_initialPollIntervalMs)
{
}

PollJob::~PollJob() = default;

QUrl PollJob::pollUrl(const QUrl &accountUrl, const QString &pollPath)
{
    const QString text = accountUrl.scheme() + QLatin1String("://") + accountUrl.authority()
        + (pollPath.startsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/")) + pollPath;
    return QUrl::fromUserInput(text);
}

void PollJob::start()
{
    setTimeout(120 * 1000);
    // Counted before sending, so polls that fail use up the limit as well.
    ++_pollCount;
    sendRequest("GET", pollUrl(account()->url(), path()));
    if (reply())
        connect(reply(), &QNetworkReply::downloadProgress, this, &AbstractNetworkJob::resetTimeout);
    AbstractNetworkJob::start();
}

void PollJob::removePollInfo()
{
    SyncJournalDb::PollInfo info;
    info._file = _item->_file;
    // An empty URL removes the record.
    _journal->setPollInfo(info);
    _journal->commit(QStringLiteral("remove poll info"));
}

bool PollJob::pollAgainLater()
{
    if (_pollCount >= s_maxPollCount) {
        // The record stays: the next run asks again before it starts.
        qCWarning(lcPollJob) << "Giving up polling" << path() << "for" << _item->_file << "after" << _pollCount
                             << "attempts";
        _item->_status = SyncFileItem::SoftFailure;
        _item->setErrorString(tr("The server did not finish processing the upload in time; it will be checked "
                                 "again in the next synchronization"));
        emit finishedSignal();
        return true;
    }
    // Pauses run 1, 2, 4, 8, 16 and then 30 seconds. With 64 polls there are 63 pauses: 31 + 58 *
    // 30 = 1771 seconds, not counting the requests themselves.
    const int interval = _nextIntervalMs;
    _nextIntervalMs = std::min(s_maxPollIntervalMs, std::max(1, _nextIntervalMs) * 2);
    QTimer::singleShot(interval, this, &PollJob::start);
    return false;
}

bool PollJob::finished()
{
    QNetworkReply *r = reply();
    if (!r) {
        _item->_status = SyncFileItem::FatalFailure;
        _item->setErrorString(errorString());
        emit finishedSignal();
        return true;
    }

    const QNetworkReply::NetworkError err = r->error();
    if (err != QNetworkReply::NoError) {
        // Becomes 0 when no HTTP answer arrived at all.
        const int httpStatus = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        _item->_httpErrorCode = quint16(httpStatus);
        _item->_status = classifyReplyError(err, httpStatus);
        _item->setErrorString(errorString());

        if (_item->_status == SyncFileItem::FatalFailure) {
            emit finishedSignal();
            return true;
        }
        // Status 0, or a 200 whose body broke off, says nothing about the upload, so the question
        // is simply repeated.
        if (httpStatus < 400)
            return pollAgainLater();
        // The server is only unavailable for now: this run stops asking, but the journal record
        // stays.
        if (httpStatus == 503) {
            emit finishedSignal();
            return true;
        }
        removePollInfo();
        emit finishedSignal();
        return true;
    }

    const QByteArray jsonData = r->readAll().trimmed();
    qCInfo(lcPollJob) << ">" << jsonData << "<" << r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    QJsonParseError jsonParseError;
    const QJsonObject json = QJsonDocument::fromJson(jsonData, &jsonParseError).object();
    if (jsonParseError.error != QJsonParseError::NoError) {
        _item->setErrorString(tr("Invalid JSON reply from the poll URL"));
        _item->_status = SyncFileItem::ItemFailure;
        emit finishedSignal();
        return true;
    }

    // A missing or non-boolean value reads as false, so such a reply counts as the final answer.
    if (json.value(QLatin1String("unfinished")).toBool())
        return pollAgainLater();

    // A missing "error" gives an empty string, which means success. It also overwrites any error
    // text an earlier failed poll left in the item.
    _item->setErrorString(json.value(QLatin1String("error")).toString());
    _item->_status = _item->errorString().isEmpty() ? SyncFileItem::Succeeded : SyncFileItem::ItemFailure;
    _item->setFileId(json.value(QLatin1String("fileid")).toString().toUtf8());
    _item->setEtag(json.value(QLatin1String("etag")).toString().toUtf8());
    _item->setResponseTimeStamp(responseTimestamp());

    removePollInfo();
    emit finishedSignal();
    return true;
}

}

/*
 * Requests status.php below the account URL and reports through signals whether a server answered
 * there. start() sends the request, slotRedirected() tracks where permanent redirects lead while
 * it runs, and finished() judges the reply. On a first "not found" finished() changes the path and
 * calls start() again, so one job can go through two replies. The TLS slots copy connection
 * details into the account along the way.
 */
#include "checkserverjob.h"

#include "utility.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QNetworkReply>

namespace Brelo {

Q_LOGGING_CATEGORY(lcCheckServerJob, "pellarin.sync.networkjob.checkserver", QtInfoMsg)

namespace {
    const char statusphpC[] = "status.php";
    // Ends in a slash so that the file name can be appended directly; finished() chops the slash
    // off again for the reported URL.
    const char subdirC[] = "pellarin/";
}

CheckServerJob::CheckServerJob(AccountPtr account, QObject *parent)
    : AbstractNetworkJob(account, QLatin1String(statusphpC), parent)
{
    // A login challenge on status.php says nothing about the user's credentials.
    setIgnoreCredentialFailure(true);
    connect(this, &AbstractNetworkJob::redirected, this, &CheckServerJob::slotRedirected);
}

// Also runs for the retry under the sub-path, so the server URL goes back to the account's and a
// redirect recorded in the first attempt does not carry over.
void CheckServerJob::start()
{
    _serverUrl = account()->url();
    _serverUrlFromRedirect = false;
    QNetworkReply *reply = sendRequest("GET", Utility::concatUrlPath(_serverUrl, path()));
    // The connections belong to this one reply, so each attempt has to make its own.
    if (reply) {
        connect(reply, &QNetworkReply::metaDataChanged, this, &CheckServerJob::metaDataChangedSlot);
        connect(reply, &QNetworkReply::encrypted, this, &CheckServerJob::encryptedSlot);
    }
    AbstractNetworkJob::start();
}

QString CheckServerJob::version(const QJsonObject &info)
{
    return info.value(QLatin1String("version")).toString();
}

QString CheckServerJob::versionString(const QJsonObject &info)
{
    return info.value(QLatin1String("versionstring")).toString();
}

bool CheckServerJob::installed(const QJsonObject &info)
{
    return info.value(QLatin1String("installed")).toBool();
}

// Records a new server URL only while every hop so far was permanent. With the answers 301, 302,
// 301 the first hop raises the counter to 1, the second leaves it there, and the third arrives
// with redirectCount 2 and no longer matches. A target path of "/cloud/status.php" leaves "/cloud"
// as the server's path.
void CheckServerJob::slotRedirected(QNetworkReply *reply, const QUrl &targetUrl, int redirectCount)
{
    const int httpCode = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QString path = targetUrl.path(QUrl::FullyDecoded);
    const QString suffix = QLatin1Char('/') + QLatin1String(statusphpC);

    // Only a chain of permanent moves of status.php itself tells where the server now lives.
    if ((httpCode == 301 || httpCode == 308) && redirectCount == _permanentRedirects && path.endsWith(suffix)) {
        _serverUrl = targetUrl;
        // The path was taken fully decoded, so it has to be set in decoded mode; otherwise a
        // literal percent sign would be read as the start of an escape.
        _serverUrl.setPath(path.left(path.size() - suffix.size()), QUrl::DecodedMode);
        _serverUrlFromRedirect = true;
        qCInfo(lcCheckServerJob) << "status.php was permanently redirected to" << targetUrl.toDisplayString()
                                 << "new server url is" << _serverUrl.toDisplayString();
        ++_permanentRedirects;
    }
}

namespace {
    bool isHttps(const QNetworkReply *reply)
    {
        return reply && reply->url().scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    }
}

void CheckServerJob::metaDataChangedSlot()
{
    // A plain-HTTP reply has no TLS state; asking for it would only load Qt's TLS layer.
    if (!isHttps(reply()))
        return;
    account()->setSslConfiguration(reply()->sslConfiguration());
    mergeSslConfigurationForSslButton(reply()->sslConfiguration(), account());
}

// Needs no scheme check, since a reply emits encrypted only after a TLS handshake.
void CheckServerJob::encryptedSlot()
{
    mergeSslConfigurationForSslButton(reply()->sslConfiguration(), account());
}

// Returns false when a second request is under way and the job must live on, true when an answer
// has been signalled.
bool CheckServerJob::finished()
{
    QNetworkReply *reply = this->reply();

    if (isHttps(reply)) {
        if (reply->sslConfiguration().sessionTicket().isEmpty() && reply->error() == QNetworkReply::NoError) {
            qCWarning(lcCheckServerJob) << "No SSL session identifier / session ticket is used, this might impact "
                                           "sync performance negatively.";
        }
        mergeSslConfigurationForSslButton(reply->sslConfiguration(), account());
    }

    // The flag limits this to one retry. The path must be changed before start(), which builds the
    // request from path(); afterwards this->reply() is the new reply, while the local pointer
    // still means the old one.
    if (reply->error() == QNetworkReply::ContentNotFoundError && !_subdirFallback) {
        _subdirFallback = true;
        setPath(QLatin1String(subdirC) + QLatin1String(statusphpC));
        start();
        qCInfo(lcCheckServerJob) << "Retrying with" << this->reply()->url().toDisplayString();
        return false;
    }

    // Peeked, not read: a caller told instanceNotFound may still want to show the body.
    const QByteArray body = reply->peek(maxStatusBodySize);
    const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (httpStatus != 200 || body.isEmpty()) {
        qCWarning(lcCheckServerJob) << "error: status.php replied " << httpStatus << body;
        emit instanceNotFound(reply);
        return true;
    }

    QJsonParseError error;
    const QJsonDocument status = QJsonDocument::fromJson(body, &error);
    // Does not return early: a document that failed to parse has an empty object, so it ends in
    // instanceNotFound below. The same happens to an answer cut off at maxStatusBodySize.
    if (status.isNull() || error.error != QJsonParseError::NoError) {
        qCWarning(lcCheckServerJob) << "status.php from server is not valid JSON!" << body
                                    << reply->request().url().toDisplayString() << error.errorString();
    }

    qCInfo(lcCheckServerJob) << "status.php returns: " << status << " " << reply->error() << " Reply: " << reply;
    // Only the presence of the key counts. A server that reports "installed" as false is still
    // found, and receivers can ask installed() for the value.
    if (status.object().contains(QLatin1String("installed"))) {
        QUrl foundUrl = _serverUrl;
        // The server answered only under the sub-path, so that is where it lives.
        if (_subdirFallback && !_serverUrlFromRedirect)
            foundUrl = Utility::concatUrlPath(_serverUrl, QLatin1String(subdirC).chopped(1));
        emit instanceFound(foundUrl, status.object());
    } else {
        qCWarning(lcCheckServerJob) << "No proper answer on " << reply->url().toDisplayString();
        emit instanceNotFound(reply);
    }
    return true;
}

// The timeout signal goes out only while a reply is still running, because it carries that reply's
// URL.
void CheckServerJob::onTimedOut()
{
    qCWarning(lcCheckServerJob) << "TIMEOUT";
    if (reply() && reply()->isRunning()) {
        emit timeout(reply()->url());
    } else if (!reply()) {
        qCWarning(lcCheckServerJob) << "Timeout even there was no reply?";
    }
    deleteLater();
}

void mergeSslConfigurationForSslButton(const QSslConfiguration &config, AccountPtr account)
{
    if (!account)
        return;
    if (!config.peerCertificateChain().isEmpty())
        account->_peerCertificateChain = config.peerCertificateChain();
    if (!config.sessionCipher().isNull())
        account->_sessionCipher = config.sessionCipher();
    if (!config.sessionTicket().isEmpty())
        account->_sessionTicket = config.sessionTicket();
}

}

#include "clientsideencryptionjobs.h"

#include "utility.h"

#include <QJsonObject>
#include <QLoggingCategory>
#include <QUrlQuery>
#include <QXmlStreamReader>

namespace Brelo {

Q_LOGGING_CATEGORY(lcSignPublicKeyApiJob, "pellarin.sync.networkjob.sendcsr", QtInfoMsg)
Q_LOGGING_CATEGORY(lcStorePrivateKeyApiJob, "pellarin.sync.networkjob.storeprivatekey", QtInfoMsg)
Q_LOGGING_CATEGORY(lcCseJob, "pellarin.sync.networkjob.clientsideencrypt", QtInfoMsg)

namespace {

    // Form values: the text up to its first NUL, every byte but the unreserved ones as %XX.
    QByteArray formValue(const QByteArray &value)
    {
        return QUrl::toPercentEncoding(QString::fromUtf8(value.constData()));
    }

    QNetworkRequest apiRequest(bool form)
    {
        QNetworkRequest req;
        req.setRawHeader("OCS-APIREQUEST", "true");
        if (form)
            req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
        return req;
    }

    // The account URL joined with the path; the job's query replaces any the account URL had.
    QUrl apiUrl(const AccountPtr &account, const QString &path, const QList<QPair<QString, QString>> &items)
    {
        QUrl url = Utility::concatUrlPath(account->url(), path, QUrlQuery());
        QUrlQuery query;
        query.setQueryItems(items);
        url.setQuery(query);
        return url;
    }

    QList<QPair<QString, QString>> jsonFormat()
    {
        return { { QStringLiteral("format"), QStringLiteral("json") } };
    }

    int statusOf(QNetworkReply *reply)
    {
        return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    }

    // Status 200 is success, everything else an error with the status; one signal either way.
    template <typename Job>
    void reportOutcome(Job *job, const QByteArray &fileId, const char *failText, bool logBodyOnError,
        const char *successText = nullptr)
    {
        const int status = statusOf(job->reply());
        if (status != 200) {
            qCInfo(lcCseJob) << failText << job->path() << job->errorString() << status;
            if (logBodyOnError)
                qCInfo(lcCseJob) << "Full Error Log" << job->reply()->readAll();
            emit job->error(fileId, status);
            return;
        }
        if (successText)
            qCInfo(lcCseJob) << successText;
        emit job->success(fileId);
    }

    QBuffer *bodyDevice(QObject *owner, const QByteArray &content)
    {
        auto buffer = new QBuffer(owner);
        buffer->setData(content);
        buffer->open(QIODevice::ReadOnly);
        return buffer;
    }

}

QString baseUrl()
{
    return QStringLiteral("ocs/v2.php/apps/end_to_end_encryption/api/v1/");
}

// Public key signing ------------------------------------------------------------------------------

SignPublicKeyApiJob::SignPublicKeyApiJob(const AccountPtr &account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
}

void SignPublicKeyApiJob::setCsr(const QByteArray &csr)
{
    _csr.setData("csr=" + formValue(csr));
}

void SignPublicKeyApiJob::start()
{
    qCInfo(lcSignPublicKeyApiJob) << "Sending the CSR" << _csr.data();
    _csr.open(QIODevice::ReadOnly);
    sendRequest("POST", apiUrl(account(), path(), jsonFormat()), apiRequest(true), &_csr);
    AbstractNetworkJob::start();
}

bool SignPublicKeyApiJob::finished()
{
    const int status = statusOf(reply());
    qCInfo(lcSignPublicKeyApiJob) << "Sending CSR ended with" << path() << errorString() << status;
    emit jsonReceived(QJsonDocument::fromJson(reply()->readAll()), status);
    return true;
}

// Private key upload ------------------------------------------------------------------------------

StorePrivateKeyApiJob::StorePrivateKeyApiJob(const AccountPtr &account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
}

void StorePrivateKeyApiJob::setPrivateKey(const QByteArray &privateKey)
{
    _privKey.setData("privateKey=" + formValue(privateKey));
}

void StorePrivateKeyApiJob::start()
{
    qCInfo(lcStorePrivateKeyApiJob) << "Sending the private key";
    _privKey.open(QIODevice::ReadOnly);
    sendRequest("POST", apiUrl(account(), path(), jsonFormat()), apiRequest(true), &_privKey);
    AbstractNetworkJob::start();
}

bool StorePrivateKeyApiJob::finished()
{
    const int status = statusOf(reply());
    if (status != 200)
        qCInfo(lcStorePrivateKeyApiJob) << "Sending private key ended with" << path() << errorString() << status;
    emit jsonReceived(QJsonDocument::fromJson(reply()->readAll()), status);
    return true;
}

// Folder flag ------------------------------------------------------------------------------------

SetEncryptionFlagApiJob::SetEncryptionFlagApiJob(const AccountPtr &account, const QByteArray &fileId, QObject *parent)
    : AbstractNetworkJob(account, baseUrl() + QStringLiteral("encrypted/") + QString::fromUtf8(fileId), parent)
    , _fileId(fileId)
{
}

void SetEncryptionFlagApiJob::start()
{
    qCInfo(lcCseJob) << "marking the file with id" << _fileId << "as encrypted";
    sendRequest("PUT", apiUrl(account(), path(), {}), apiRequest(false));
    AbstractNetworkJob::start();
}

bool SetEncryptionFlagApiJob::finished()
{
    qCInfo(lcCseJob) << "Encryption Flag Return" << reply()->readAll();
    reportOutcome(this, _fileId, "Setting the encrypted flag failed with", false);
    return true;
}

// Locks --------------------------------------------------------------------------------------------

LockEncryptFolderApiJob::LockEncryptFolderApiJob(const AccountPtr &account, const QByteArray &fileId, QObject *parent)
    : AbstractNetworkJob(account, baseUrl() + QStringLiteral("lock/") + QString::fromUtf8(fileId), parent)
    , _fileId(fileId)
{
}

void LockEncryptFolderApiJob::start()
{
    qCInfo(lcCseJob) << "locking the folder with id" << _fileId << "as encrypted";
    sendRequest("POST", apiUrl(account(), path(), jsonFormat()), apiRequest(false));
    AbstractNetworkJob::start();
}

bool LockEncryptFolderApiJob::finished()
{
    const int status = statusOf(reply());
    if (status != 200) {
        qCInfo(lcCseJob) << "error locking file" << path() << errorString() << status;
        emit error(_fileId, status);
        return true;
    }
    const QJsonObject data = QJsonDocument::fromJson(reply()->readAll())
                                 .object()
                                 .value(QLatin1String("ocs"))
                                 .toObject()
                                 .value(QLatin1String("data"))
                                 .toObject();
    const QByteArray token = data.value(QLatin1String("token")).toString().toUtf8();
    if (token.isEmpty()) {
        qCInfo(lcCseJob) << "error locking file" << path() << "the server sent no lock token" << status;
        emit error(_fileId, status);
        return true;
    }
    emit success(_fileId, token);
    return true;
}

UnlockEncryptFolderApiJob::UnlockEncryptFolderApiJob(
    const AccountPtr &account, const QByteArray &fileId, const QByteArray &token, QObject *parent)
    : AbstractNetworkJob(account, baseUrl() + QStringLiteral("lock/") + QString::fromUtf8(fileId), parent)
    , _fileId(fileId)
    , _token(token)
{
}

void UnlockEncryptFolderApiJob::start()
{
    QNetworkRequest req = apiRequest(false);
    req.setRawHeader("token", _token);
    sendRequest("DELETE", apiUrl(account(), path(), {}), req);
    AbstractNetworkJob::start();
    qCInfo(lcCseJob) << "Starting the request to unlock.";
}

bool UnlockEncryptFolderApiJob::finished()
{
    reportOutcome(this, _fileId, "error unlocking file", true);
    return true;
}

// Metadata -----------------------------------------------------------------------------------------

StoreMetaDataApiJob::StoreMetaDataApiJob(
    const AccountPtr &account, const QByteArray &fileId, const QByteArray &b64Metadata, QObject *parent)
    : AbstractNetworkJob(account, baseUrl() + QStringLiteral("meta-data/") + QString::fromUtf8(fileId), parent)
    , _fileId(fileId)
    , _b64Metadata(b64Metadata)
{
}

void StoreMetaDataApiJob::start()
{
    qCInfo(lcCseJob) << "sending the metadata for the fileId" << _fileId << "as encrypted";
    sendRequest("POST", apiUrl(account(), path(), jsonFormat()), apiRequest(true),
        bodyDevice(this, "metaData=" + formValue(_b64Metadata)));
    AbstractNetworkJob::start();
}

bool StoreMetaDataApiJob::finished()
{
    reportOutcome(this, _fileId, "error sending the metadata", false, "Metadata submited to the server successfully");
    return true;
}

UpdateMetadataApiJob::UpdateMetadataApiJob(const AccountPtr &account, const QByteArray &fileId,
    const QByteArray &b64Metadata, const QByteArray &lockedToken, QObject *parent)
    : AbstractNetworkJob(account, baseUrl() + QStringLiteral("meta-data/") + QString::fromUtf8(fileId), parent)
    , _fileId(fileId)
    , _b64Metadata(b64Metadata)
    , _token(lockedToken)
{
}

void UpdateMetadataApiJob::start()
{
    qCInfo(lcCseJob) << "updating the metadata for the fileId" << _fileId << "as encrypted";
    QList<QPair<QString, QString>> items = jsonFormat();
    items.append({ QStringLiteral("token"), QString::fromUtf8(_token) });
    const QByteArray body = "metaData=" + formValue(_b64Metadata) + "&token=" + formValue(_token);
    sendRequest("PUT", apiUrl(account(), path(), items), apiRequest(true), bodyDevice(this, body));
    AbstractNetworkJob::start();
}

bool UpdateMetadataApiJob::finished()
{
    reportOutcome(this, _fileId, "error updating the metadata", false, "Metadata submited to the server successfully");
    return true;
}

GetMetadataApiJob::GetMetadataApiJob(const AccountPtr &account, const QByteArray &fileId, QObject *parent)
    : AbstractNetworkJob(account, baseUrl() + QStringLiteral("meta-data/") + QString::fromUtf8(fileId), parent)
    , _fileId(fileId)
{
}

void GetMetadataApiJob::start()
{
    qCInfo(lcCseJob) << "Requesting the metadata for the fileId" << _fileId << "as encrypted";
    sendRequest("GET", apiUrl(account(), path(), jsonFormat()), apiRequest(false));
    AbstractNetworkJob::start();
}

bool GetMetadataApiJob::finished()
{
    const int status = statusOf(reply());
    if (status != 200) {
        qCInfo(lcCseJob) << "error requesting the metadata" << path() << errorString() << status;
        emit error(_fileId, status);
        return true;
    }
    emit jsonReceived(QJsonDocument::fromJson(reply()->readAll()), status);
    return true;
}

DeleteMetadataApiJob::DeleteMetadataApiJob(const AccountPtr &account, const QByteArray &fileId, QObject *parent)
    : AbstractNetworkJob(account, baseUrl() + QStringLiteral("meta-data/") + QString::fromUtf8(fileId), parent)
    , _fileId(fileId)
{
}

void DeleteMetadataApiJob::start()
{
    sendRequest("DELETE", apiUrl(account(), path(), {}), apiRequest(false));
    AbstractNetworkJob::start();
    qCInfo(lcCseJob) << "Starting the request to remove the metadata.";
}

bool DeleteMetadataApiJob::finished()
{
    reportOutcome(this, _fileId, "error removing metadata for", true);
    return true;
}

// Folder status ------------------------------------------------------------------------------------

GetFolderEncryptStatusJob::GetFolderEncryptStatusJob(const AccountPtr &account, const QString &folder, QObject *parent)
    : AbstractNetworkJob(account, QStringLiteral("remote.php/webdav"), parent)
    , _folder(folder)
{
}

void GetFolderEncryptStatusJob::start()
{
    QNetworkRequest req;
    req.setPriority(QNetworkRequest::HighPriority);
    req.setRawHeader("OCS-APIREQUEST", "true");
    req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/xml"));
    // Without a Depth header a server walks the whole tree; a folder needs only itself, the
    // root its top-level folders.
    req.setRawHeader("Depth", _folder.isEmpty() ? "1" : "0");

    const QByteArray xml = "<d:propfind xmlns:d=\"DAV:\"> <d:prop xmlns:pel=\"http://velk.org/ns\"> "
                           "<pel:is-encrypted/> </d:prop> </d:propfind>";
    const QString target = _folder.isEmpty() ? path() : path() + QLatin1Char('/') + _folder;
    sendRequest("PROPFIND", Utility::concatUrlPath(account()->url(), target), req, bodyDevice(this, xml));
    AbstractNetworkJob::start();
}

QMap<QString, bool> GetFolderEncryptStatusJob::parseReply(const QByteArray &body, const QString &accountPath)
{
    QString prefix = QUrl::fromPercentEncoding(accountPath.toUtf8());
    while (prefix.endsWith(QLatin1Char('/')))
        prefix.chop(1);
    prefix += QLatin1String("/remote.php/webdav/");

    QMap<QString, bool> result;
    QXmlStreamReader reader(body);
    reader.addExtraNamespaceDeclaration(QXmlStreamNamespaceDeclaration(QStringLiteral("d"), QStringLiteral("DAV:")));
    QString currentPath;
    bool haveFlag = false;
    bool flag = false;
    while (!reader.atEnd() && !reader.hasError()) {
        const auto token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            const QStringRef name = reader.name();
            if (name == QLatin1String("href")) {
                const QString text = reader.readElementText(QXmlStreamReader::SkipChildElements);
                currentPath = QUrl::fromPercentEncoding(text.toUtf8()).remove(prefix);
                if (!currentPath.endsWith(QLatin1Char('/')))
                    currentPath.clear();
                haveFlag = false;
            } else if (name == QLatin1String("is-encrypted") && !currentPath.isEmpty()) {
                flag = reader.readElementText(QXmlStreamReader::SkipChildElements).toInt() != 0;
                haveFlag = true;
            }
        }
        if (!currentPath.isEmpty() && haveFlag) {
            result.insert(currentPath, flag);
            currentPath.clear();
            haveFlag = false;
        }
    }
    return result;
}

bool GetFolderEncryptStatusJob::finished()
{
    const int status = statusOf(reply());
    qCInfo(lcCseJob) << "GetFolderEncryptStatus of" << reply()->request().url() << "finished with status"
                     << reply()->error() << (reply()->error() == QNetworkReply::NoError ? QString() : errorString());
    if (status != 207) {
        qCWarning(lcCseJob) << "*not* successful, http result code is" << status
                            << (status == 302 ? reply()->header(QNetworkRequest::LocationHeader).toString()
                                              : QString());
        emit encryptStatusError(status);
        return true;
    }
    const QMap<QString, bool> folderStatus = parseReply(reply()->readAll(), account()->url().path());
    emit encryptStatusReceived(folderStatus);
    emit encryptStatusFolderReceived(_folder, folderStatus.value(_folder + QLatin1Char('/')));
    return true;
}

}

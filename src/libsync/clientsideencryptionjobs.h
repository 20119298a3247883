#pragma once

#include "obrisksynclib.h"

#include "abstractnetworkjob.h"

#include <QBuffer>
#include <QByteArray>
#include <QJsonDocument>
#include <QMap>
#include <QString>

/*
 * The requests of end-to-end encryption: the OCS API that signs public keys, keeps the encrypted
 * private key, the folder flags, folder locks and folder metadata, and the WebDAV property that
 * tells which folders are encrypted. Each job reports once and then deletes itself; lock tokens,
 * keys and metadata never reach a log line.
 */
namespace Brelo {

// "ocs/v2.php/apps/end_to_end_encryption/api/v1/", relative to the account URL.
OBRISKSYNC_EXPORT QString baseUrl();

// Sends a certificate request; the reply carries the signed certificate.
class OBRISKSYNC_EXPORT SignPublicKeyApiJob : public AbstractNetworkJob {
    Q_OBJECT
public:
    explicit SignPublicKeyApiJob(const AccountPtr &account, const QString &path, QObject *parent = nullptr);
    void setCsr(const QByteArray &csr);

public slots:
    void start() override;

protected:
    bool finished() override;

signals:
    void jsonReceived(const QJsonDocument &json, int statusCode);

private:
    QBuffer _csr;
};

// Stores the encrypted private-key blob on the server.
class OBRISKSYNC_EXPORT StorePrivateKeyApiJob : public AbstractNetworkJob {
    Q_OBJECT
public:
    explicit StorePrivateKeyApiJob(const AccountPtr &account, const QString &path, QObject *parent = nullptr);
    void setPrivateKey(const QByteArray &privateKey);

public slots:
    void start() override;

protected:
    bool finished() override;

signals:
    void jsonReceived(const QJsonDocument &json, int statusCode);

private:
    QBuffer _privKey;
};

class OBRISKSYNC_EXPORT SetEncryptionFlagApiJob : public AbstractNetworkJob {
    Q_OBJECT
public:
    explicit SetEncryptionFlagApiJob(const AccountPtr &account, const QByteArray &fileId, QObject *parent = nullptr);

public slots:
    void start() override;

protected:
    bool finished() override;

signals:
    void success(const QByteArray fileId);
    void error(const QByteArray fileId, int httpReturnCode);

private:
    QByteArray _fileId;
};

// A reply without a token counts as a failure: an empty token could never unlock the folder.
class OBRISKSYNC_EXPORT LockEncryptFolderApiJob : public AbstractNetworkJob {
    Q_OBJECT
public:
    explicit LockEncryptFolderApiJob(const AccountPtr &account, const QByteArray &fileId, QObject *parent = nullptr);

public slots:
    void start() override;

protected:
    bool finished() override;

signals:
    void success(const QByteArray &fileId, const QByteArray &token);
    void error(const QByteArray &fileId, int httpdErrorCode);

private:
    QByteArray _fileId;
};

class OBRISKSYNC_EXPORT UnlockEncryptFolderApiJob : public AbstractNetworkJob {
    Q_OBJECT
public:
    explicit UnlockEncryptFolderApiJob(
        const AccountPtr &account, const QByteArray &fileId, const QByteArray &token, QObject *parent = nullptr);

public slots:
    void start() override;

protected:
    bool finished() override;

signals:
    void success(const QByteArray &fileId);
    void error(const QByteArray &fileId, int httpReturnCode);

private:
    QByteArray _fileId;
    QByteArray _token;
};

class OBRISKSYNC_EXPORT StoreMetaDataApiJob : public AbstractNetworkJob {
    Q_OBJECT
public:
    explicit StoreMetaDataApiJob(
        const AccountPtr &account, const QByteArray &fileId, const QByteArray &b64Metadata, QObject *parent = nullptr);

public slots:
    void start() override;

protected:
    bool finished() override;

signals:
    void success(const QByteArray &fileId);
    void error(const QByteArray &fileId, int httpReturnCode);

private:
    QByteArray _fileId;
    QByteArray _b64Metadata;
};

class OBRISKSYNC_EXPORT UpdateMetadataApiJob : public AbstractNetworkJob {
    Q_OBJECT
public:
    explicit UpdateMetadataApiJob(const AccountPtr &account, const QByteArray &fileId, const QByteArray &b64Metadata,
        const QByteArray &lockedToken, QObject *parent = nullptr);

public slots:
    void start() override;

protected:
    bool finished() override;

signals:
    void success(const QByteArray &fileId);
    void error(const QByteArray &fileId, int httpReturnCode);

private:
    QByteArray _fileId;
    QByteArray _b64Metadata;
    QByteArray _token;
};

class OBRISKSYNC_EXPORT GetMetadataApiJob : public AbstractNetworkJob {
    Q_OBJECT
public:
    explicit GetMetadataApiJob(const AccountPtr &account, const QByteArray &fileId, QObject *parent = nullptr);

public slots:
    void start() override;

protected:
    bool finished() override;

signals:
    void jsonReceived(const QJsonDocument &json, int statusCode);
    void error(const QByteArray &fileId, int httpReturnCode);

private:
    QByteArray _fileId;
};

class OBRISKSYNC_EXPORT DeleteMetadataApiJob : public AbstractNetworkJob {
    Q_OBJECT
public:
    explicit DeleteMetadataApiJob(const AccountPtr &account, const QByteArray &fileId, QObject *parent = nullptr);

public slots:
    void start() override;

protected:
    bool finished() override;

signals:
    void success(const QByteArray &fileId);
    void error(const QByteArray &fileId, int httpErrorCode);

private:
    QByteArray _fileId;
};

/**
 * Asks which folders are encrypted. For a named folder only that folder is asked (Depth 0); for
 * the WebDAV root its direct children are (Depth 1), never the whole tree.
 */
class OBRISKSYNC_EXPORT GetFolderEncryptStatusJob : public AbstractNetworkJob {
    Q_OBJECT
public:
    explicit GetFolderEncryptStatusJob(const AccountPtr &account, const QString &folder, QObject *parent = nullptr);

    // The map a 207 body gives, for an account URL whose path is accountPath.
    static QMap<QString, bool> parseReply(const QByteArray &body, const QString &accountPath);

public slots:
    void start() override;

protected:
    bool finished() override;

signals:
    void encryptStatusReceived(const QMap<QString, bool> folderMetadata2EncryptionStatus);
    void encryptStatusFolderReceived(const QString &folder, bool isEncrypted);
    void encryptStatusError(int statusCode);

private:
    QString _folder;
};

}

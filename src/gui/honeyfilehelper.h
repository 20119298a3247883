#pragma once

#include "honeyfileinfo.h"

#include <QList>
#include <QLoggingCategory>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QObject>
#include <QSslCertificate>
#include <QStringList>
#include <QVariant>

class QNetworkReply;

namespace Brelo {

Q_DECLARE_LOGGING_CATEGORY(lcHoneyFile)

class HoneyFileMonitor;

// The ransomware guard: six decoy files in every sync folder of the first account, checked every
// poll interval while the server has the protection switched on. A missing or altered decoy puts
// the decoys back, tells the server and raises honeyNotify("notify", ...).
//
// Only files that are byte for byte one of our sources are ever deleted or replaced, so a user's
// file that happens to carry a decoy's name is left alone (that folder then counts as one where
// decoys cannot be placed).
class HoneyFileHelper : public QObject {
    Q_OBJECT
public:
    static HoneyFileHelper *instance();
    ~HoneyFileHelper() override;

    // Test seam: the time-out of the agent-status request.
    static int s_settingsTimeoutMs;
    // Test seam: where the per-language catalogues with the decoy names are read from (empty:
    // the program's translation folder).
    static QString s_catalogueDirectory;

    void setHoneyFileLanguage(const QString &code);
    QString honeyFileLanguage() const { return _language; }
    // Every name a decoy can have, in every supported language: the sync folders exclude them.
    QStringList honeyfileIgnoreList() const { return _ignoreList; }
    // Writes the ignore list as a sync exclude file ("]" + name per line). False when the file
    // cannot be written; a previous file then stays as it was.
    bool writeIgnoreListFile(const QString &path) const;

    void setPollingInterval(int ms);
    int pollingInterval() const { return _pollInterval; }
    void setAccount(const QString &user, const QString &password);
    void setUrl(const QString &url);
    QString url() const { return _baseUrl; }
    // Certificates the user approved for the account; trusted beside the system's for the
    // guard's own requests.
    void setApprovedCertificates(const QList<QSslCertificate> &certificates);

    void monitorFromSetting(const QList<QVariant> &folders);
    bool updateSyncFolderList(const QList<QVariant> &folders, bool force);
    QList<QVariant> syncFolderList() const { return _currentFolders; }
    void setMoitorEnabled(bool enabled);
    bool monitorEnabled() const { return _monitoring; }

    void removeAllHoneyFiles();
    bool removeHoneyFiles(const QString &folderPath);
    bool copyHoneyFiles(const QString &folderPath);
    bool copyHoneyFilesForce(const QString &folderPath);
    void replaceHoneyFiles();
    QString getHoneyFilesSource(const QString &sourceName) const;

    QList<honeyfileinfo> records() const { return _records; }
    bool isPlaced(const QString &alias) const;

    void actionSettings();
    void actionNotify(const QString &type, const QString &message);

signals:
    void honeyNotify(QString type, QString message, QString sAlias, QString sFile);
    void ransomMonitor(bool bEnable);
    void userFolderError(QString sPath, QString sAlias, int ErrorCount);

protected slots:
    void doThread();
    void slotSettingArrived();
    void slotNotifyArrived();

private:
    friend class HoneyFileMonitor;
    HoneyFileHelper();

    enum class DecoyState { Intact, Missing, Changed };
    // Missing when absent; Intact when it is one of our copies; Changed otherwise.
    DecoyState inspect(const QString &path, const honeyfileinfo &record) const;
    bool placeDecoy(const QString &target, const honeyfileinfo &record) const;
    // Places the missing decoys of a folder; Foreign when a file of another content holds a
    // decoy's name (it is left alone), WriteFailed when a decoy could not be written.
    enum class PlaceResult { Ok, Foreign, WriteFailed };
    PlaceResult placeAll(const QString &folderPath, bool stopAtFirstFailure) const;
    static QString trimmedFolder(const QString &folderPath);

    void buildRecords(const QString &language);
    void buildIgnoreList();
    void resetMarksOnNewProgram();
    void setPlaced(const QString &alias, bool placed);
    QNetworkReply *send(const QByteArray &verb, const QString &path, const QByteArray &body);

    QList<honeyfileinfo> _records;
    QList<QVariant> _currentFolders;
    QList<QVariant> _pendingFolders;
    QString _baseUrl;
    QString _user;
    QString _password;
    QList<QSslCertificate> _approvedCertificates;
    QString _language = QStringLiteral("en");
    QStringList _ignoreList;
    int _pollInterval = 30000;
    bool _monitoring = false;
    HoneyFileMonitor *_monitor = nullptr;
    QMutex _checkLock;
    QNetworkAccessManager _nam;
};

} // namespace Brelo

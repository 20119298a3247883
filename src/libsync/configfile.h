#pragma once

#include "obrisksynclib.h"

#include <QLoggingCategory>
#include <QPair>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <chrono>
#include <memory>

class QWidget;
class QHeaderView;
class ExcludedFiles;

namespace Brelo {

OBRISKSYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcConfigFile)

    // Typed access to the client's INI configuration file. A value class: make one on the stack
    // where a setting is needed. Every accessor opens the file for itself, so a setter's value is
    // on disk when it returns.
    class OBRISKSYNC_EXPORT ConfigFile {
public:
    ConfigFile();

    enum Scope { UserScope = 0, SystemScope = 1, HoneyFileScope = 2 };

    QString configPath() const;
    QString configFile() const;
    bool exists();

    static bool setConfDir(const QString &value);

    // System-wide managed preferences (read only). Defaults to the fixed system path; tests and
    // packagers may point it elsewhere. Changing it affects every later layered read.
    static QString managedPreferencesPath();
    static void setManagedPreferencesPath(const QString &path);

    QString defaultConnection() const;

    QVariant getValue(
        const QString &param, const QString &group = QString(), const QVariant &defaultValue = QVariant()) const;
    void setValue(const QString &key, const QVariant &value);
    QVariant getPolicySetting(const QString &policy, const QVariant &defaultValue = QVariant()) const;

    void storeData(const QString &group, const QString &key, const QVariant &value);
    QVariant retrieveData(const QString &group, const QString &key) const;
    void removeData(const QString &group, const QString &key);
    bool dataExists(const QString &group, const QString &key) const;

    static std::unique_ptr<QSettings> settingsWithGroup(const QString &group, QObject *parent = nullptr);

    QString excludeFile(Scope scope) const;
    static QString excludeFileFromSystem();
    // Where the system ignore list is read from; empty restores the installed/built-in choice.
    static void setSystemExcludeFile(const QString &path);
    static void setupDefaultExcludeFilePaths(ExcludedFiles &excludedFiles);

    void saveGeometry(QWidget *w);
    void restoreGeometry(QWidget *w);
    void saveGeometryHeader(QHeaderView *header);
    void restoreGeometryHeader(QHeaderView *header);

    // General settings
    bool optionalServerNotifications() const;
    void setOptionalServerNotifications(bool show);
    bool showInExplorerNavigationPane() const;
    void setShowInExplorerNavigationPane(bool show);
    int timeout() const;
    qint64 chunkSize() const;
    qint64 minChunkSize() const;
    qint64 maxChunkSize() const;
    std::chrono::milliseconds targetChunkUploadDuration() const;
    int maxLogLines() const;
    void setMaxLogLines(int lines);

    QPair<bool, qint64> newBigFolderSizeLimit() const;
    void setNewBigFolderSizeLimit(bool isChecked, quint64 mbytes);
    bool confirmExternalStorage() const;
    void setConfirmExternalStorage(bool);
    bool moveToTrash() const;
    void setMoveToTrash(bool);
    bool promptDeleteFiles() const;
    void setPromptDeleteFiles(bool promptDeleteFiles);
    bool monoIcons() const;
    void setMonoIcons(bool);
    bool crashReporter() const;
    void setCrashReporter(bool enabled);
    bool automaticLogDir() const;
    void setAutomaticLogDir(bool enabled);

    QString certificatePath() const;
    void setCertificatePath(const QString &cPath);
    QString certificatePasswd() const;
    void setCertificatePasswd(const QString &cPasswd);

    QString language() const;
    void setLanguage(const QString &language);
    QString systemlanguage() const;
    void setSystemLanguage(const QString &language);
    static QStringList supportLanguage();
    static QStringList supportLanguageItems();

    int apLastReadTime() const;
    void setApLastReadTime(int time);
    int delaySyncInterval() const;
    void setDelaySyncInterval(int seconds);
    bool disableShowDeclareRansomDetection() const;
    void setDisableShowDeclareRansomDetection(bool disable);
    bool alertRansomAttack() const;
    void setAlertRansomAttack(bool alert);

    // Proxy
    void setProxyType(int proxyType, const QString &host = QString(), int port = 0, bool needsAuth = false,
        const QString &user = QString(), const QString &pass = QString());
    int proxyType() const;
    QString proxyHostName() const;
    int proxyPort() const;
    bool proxyNeedsAuth() const;
    QString proxyUser() const;
    QString proxyPassword() const;

    // Bandwidth
    int useUploadLimit() const;
    int useDownloadLimit() const;
    void setUseUploadLimit(int);
    void setUseDownloadLimit(int);
    int uploadLimit() const;
    int downloadLimit() const;
    void setUploadLimit(int kbytes);
    void setDownloadLimit(int kbytes);

    // Per connection
    std::chrono::milliseconds remotePollInterval(const QString &connection = QString()) const;
    void setRemotePollInterval(std::chrono::milliseconds interval, const QString &connection = QString());
    std::chrono::milliseconds forceSyncInterval(const QString &connection = QString()) const;
    std::chrono::milliseconds fullLocalDiscoveryInterval() const;
    std::chrono::milliseconds notificationRefreshInterval(const QString &connection = QString()) const;
    std::chrono::milliseconds updateCheckInterval(const QString &connection = QString()) const;
    bool skipUpdateCheck(const QString &connection = QString()) const;
    void setSkipUpdateCheck(bool skip, const QString &connection = QString());

    // Decoy-file placement marks
    bool honeyFilePlaced(const QString &alias) const;
    void setHoneyFilesPlaced(const QString &alias, bool placed);
    void resetHoneyFilesGroup();

private:
    QVariant getValueFromFile(const QString &key, const QVariant &defaultValue) const;

    static QString _confDir;
};

// Copies every plain file and subfolder of fromDir into toDir; false at the first failure.
OBRISKSYNC_EXPORT bool copy_dir_recursive(QString fromDir, QString toDir);

}

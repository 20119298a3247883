#include "configfile.h"
#include "asserts.h"
#include "excludedfiles.h"
#include "theme.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QGlobalStatic>
#include <QHeaderView>
#include <QStandardPaths>
#include <QTimer>
#include <QWidget>

#include <qt5keychain/keychain.h>

namespace Brelo {

Q_LOGGING_CATEGORY(lcConfigFile, "sync.configfile", QtInfoMsg)

namespace {

    const char remotePollIntervalC[] = "remotePollInterval";
    const char forceSyncIntervalC[] = "forceSyncInterval";
    const char fullLocalDiscoveryIntervalC[] = "fullLocalDiscoveryInterval";
    const char notificationRefreshIntervalC[] = "notificationRefreshInterval";
    const char monoIconsC[] = "monoIcons";
    const char promptDeleteC[] = "promptDeleteAllFiles";
    const char crashReporterC[] = "crashReporter";
    const char optionalServerNotificationsC[] = "optionalServerNotifications";
    const char showInExplorerNavigationPaneC[] = "showInExplorerNavigationPane";
    const char skipUpdateCheckC[] = "skipUpdateCheck";
    const char updateCheckIntervalC[] = "updateCheckInterval";
    const char geometryC[] = "geometry";
    const char timeoutC[] = "timeout";
    const char chunkSizeC[] = "chunkSize";
    const char minChunkSizeC[] = "minChunkSize";
    const char maxChunkSizeC[] = "maxChunkSize";
    const char targetChunkUploadDurationC[] = "targetChunkUploadDuration";
    const char automaticLogDirC[] = "logToTemporaryLogDir";
    const char maxLogLinesC[] = "Logging/maxLogLines";
    const char languageC[] = "language";
    const char systemlanguageC[] = "systemlanguage";
    const char apLastReadTimeC[] = "apLastReadTime";
    const char delaySyncIntervalC[] = "delaySyncInterval";
    const char disableShowDeclareRansomDetectionC[] = "disableShowDeclareRansomDetection";
    const char alertransomwareattackC[] = "alertransomwareattack";
    const char honeyfilesGroupC[] = "HoneyFilesSettings";

    const char proxyHostC[] = "Proxy/host";
    const char proxyTypeC[] = "Proxy/type";
    const char proxyPortC[] = "Proxy/port";
    const char proxyUserC[] = "Proxy/user";
    const char proxyPassC[] = "Proxy/pass";
    const char proxyNeedsAuthC[] = "Proxy/needsAuth";

    const char useUploadLimitC[] = "BWLimit/useUploadLimit";
    const char useDownloadLimitC[] = "BWLimit/useDownloadLimit";
    const char uploadLimitC[] = "BWLimit/uploadLimit";
    const char downloadLimitC[] = "BWLimit/downloadLimit";

    const char newBigFolderSizeLimitC[] = "newBigFolderSizeLimit";
    const char useNewBigFolderSizeLimitC[] = "useNewBigFolderSizeLimit";
    const char confirmExternalStorageC[] = "confirmExternalStorage";
    const char moveToTrashC[] = "moveToTrash";

    const char certPath[] = "http_certificatePath";
    const char certPasswd[] = "http_certificatePasswd";

    const char excludeFileNameC[] = "sync-exclude.lst";
    const char legacyExcludeFileNameC[] = "exclude.lst";
    const char honeyExcludeFileNameC[] = "sync-h-exclude.lst";
    const char legacyHoneyExcludeFileNameC[] = "h-exclude.lst";

    // The default ignore list that libfaldra compiles in, used when no installed copy is found.
    const char builtInExcludeFileC[] = ":/faldra/sync-exclude.lst";

    const char defaultManagedPreferencesC[] = "/etc/xdg/ObriskPro/ObriskProDazuvAvaz.cfg";

    // Longest wait for one keychain job; a keychain that never answers must not hang the GUI for good.
    constexpr int keychainTimeoutMs = 120 * 1000;

    Q_GLOBAL_STATIC(QString, g_configFileName)
    Q_GLOBAL_STATIC(QString, g_managedPreferencesPath)
    Q_GLOBAL_STATIC(QString, g_systemExcludeFile)

    std::chrono::milliseconds millisecondsValue(
        const QSettings &setting, const char *key, std::chrono::milliseconds defaultValue)
    {
        return std::chrono::milliseconds(
            setting.value(QLatin1String(key), qlonglong(defaultValue.count())).toLongLong());
    }

    enum class KeychainOutcome { Ok, NotFound, Failed };

    // Runs one keychain job to its end. The job deletes itself; the connection dies with the loop,
    // so a job that outlives a time-out cannot reach freed stack memory.
    KeychainOutcome runKeychainJob(QKeychain::Job *job, QString *text)
    {
        if (!QCoreApplication::instance()) {
            qCWarning(lcConfigFile) << "No application object, cannot reach the keychain for" << job->key();
            delete job;
            return KeychainOutcome::Failed;
        }
        KeychainOutcome outcome = KeychainOutcome::Failed;
        bool done = false;
        QEventLoop loop;
        QObject::connect(job, &QKeychain::Job::finished, &loop, [&](QKeychain::Job *j) {
            done = true;
            if (j->error() == QKeychain::NoError) {
                outcome = KeychainOutcome::Ok;
                if (text) {
                    if (auto read = qobject_cast<QKeychain::ReadPasswordJob *>(j))
                        *text = read->textData();
                }
            } else if (j->error() == QKeychain::EntryNotFound) {
                outcome = KeychainOutcome::NotFound;
            } else {
                qCWarning(lcConfigFile) << "Keychain error for" << j->key() << ":" << j->errorString();
            }
            loop.quit();
        });
        QTimer::singleShot(keychainTimeoutMs, &loop, [&loop, job] {
            qCWarning(lcConfigFile) << "Keychain did not answer in time for" << job->key();
            loop.quit();
        });
        job->start();
        if (!done)
            loop.exec(QEventLoop::ExcludeUserInputEvents);
        return outcome;
    }

    KeychainOutcome readSecret(const QString &key, QString *text)
    {
        auto job = new QKeychain::ReadPasswordJob(Theme::instance()->appName());
        job->setInsecureFallback(false);
        job->setKey(key);
        return runKeychainJob(job, text);
    }

    bool writeSecret(const QString &key, const QString &secret)
    {
        auto job = new QKeychain::WritePasswordJob(Theme::instance()->appName());
        job->setInsecureFallback(false);
        job->setKey(key);
        job->setTextData(secret);
        return runKeychainJob(job, nullptr) == KeychainOutcome::Ok;
    }

    QString connectionGroup(const ConfigFile &cfg, const QString &connection)
    {
        return connection.isEmpty() ? cfg.defaultConnection() : connection;
    }

    QString chooseExcludeFile(const QString &dir, const char *name, const char *legacyName)
    {
        QFileInfo fi(QDir(dir).filePath(QLatin1String(name)));
        if (!fi.isReadable())
            fi.setFile(QDir(dir).filePath(QLatin1String(legacyName)));
        if (!fi.isReadable())
            fi.setFile(QDir(dir).filePath(QLatin1String(name)));
        return fi.absoluteFilePath();
    }

}

QString ConfigFile::_confDir;

ConfigFile::ConfigFile()
{
    // The platform location of the configuration folder follows the application name, so it must
    // be the display name whenever that folder is first computed.
    QCoreApplication::setApplicationName(Theme::instance()->appNameGUI());
    QSettings::setDefaultFormat(QSettings::IniFormat);
}

QString ConfigFile::configPath() const
{
    if (_confDir.isEmpty())
        _confDir = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    QString dir = _confDir;
    if (!dir.endsWith(QLatin1Char('/')))
        dir.append(QLatin1Char('/'));
    return dir;
}

QString ConfigFile::configFile() const
{
    return configPath() + Theme::instance()->configFileName();
}

bool ConfigFile::exists()
{
    return QFile::exists(configFile());
}

bool ConfigFile::setConfDir(const QString &value)
{
    if (value.isEmpty())
        return false;
    QFileInfo fi(value);
    if (!fi.exists()) {
        QDir().mkpath(value);
        fi.setFile(value);
    }
    if (fi.exists() && fi.isDir()) {
        const QString dirPath = fi.absoluteFilePath();
        qCInfo(lcConfigFile) << "Using custom config dir " << dirPath;
        _confDir = dirPath;
        return true;
    }
    return false;
}

QString ConfigFile::managedPreferencesPath()
{
    return g_managedPreferencesPath->isEmpty() ? QString::fromLatin1(defaultManagedPreferencesC)
                                               : *g_managedPreferencesPath;
}

void ConfigFile::setManagedPreferencesPath(const QString &path)
{
    *g_managedPreferencesPath = path;
}

QString ConfigFile::defaultConnection() const
{
    return Theme::instance()->appName();
}

QVariant ConfigFile::getValue(const QString &param, const QString &group, const QVariant &defaultValue) const
{
    QVariant systemSetting;
    {
        QSettings systemSettings(managedPreferencesPath(), QSettings::IniFormat);
        if (!group.isEmpty())
            systemSettings.beginGroup(group);
        systemSetting = systemSettings.value(param, defaultValue);
    }

    QSettings settings(configFile(), QSettings::IniFormat);
    if (!group.isEmpty())
        settings.beginGroup(group);
    return settings.value(param, systemSetting);
}

void ConfigFile::setValue(const QString &key, const QVariant &value)
{
    QSettings settings(configFile(), QSettings::IniFormat);
    settings.setValue(key, value);
}

QVariant ConfigFile::getPolicySetting(const QString &, const QVariant &defaultValue) const
{
    return defaultValue;
}

void ConfigFile::storeData(const QString &group, const QString &key, const QVariant &value)
{
    QSettings settings(configFile(), QSettings::IniFormat);
    settings.beginGroup(group.isEmpty() ? defaultConnection() : group);
    settings.setValue(key, value);
    settings.sync();
}

QVariant ConfigFile::retrieveData(const QString &group, const QString &key) const
{
    QSettings settings(configFile(), QSettings::IniFormat);
    settings.beginGroup(group.isEmpty() ? defaultConnection() : group);
    return settings.value(key);
}

void ConfigFile::removeData(const QString &group, const QString &key)
{
    QSettings settings(configFile(), QSettings::IniFormat);
    settings.beginGroup(group.isEmpty() ? defaultConnection() : group);
    settings.remove(key);
}

bool ConfigFile::dataExists(const QString &group, const QString &key) const
{
    QSettings settings(configFile(), QSettings::IniFormat);
    settings.beginGroup(group.isEmpty() ? defaultConnection() : group);
    return settings.contains(key);
}

std::unique_ptr<QSettings> ConfigFile::settingsWithGroup(const QString &group, QObject *parent)
{
    if (g_configFileName()->isEmpty()) {
        // cache file name
        ConfigFile cfg;
        *g_configFileName() = cfg.configFile();
    }
    std::unique_ptr<QSettings> settings(new QSettings(*g_configFileName(), QSettings::IniFormat, parent));
    settings->beginGroup(group);
    return settings;
}

QString ConfigFile::excludeFile(Scope scope) const
{
    switch (scope) {
    case UserScope:
        return chooseExcludeFile(configPath(), excludeFileNameC, legacyExcludeFileNameC);
    case SystemScope:
        return ConfigFile::excludeFileFromSystem();
    case HoneyFileScope:
        return chooseExcludeFile(configPath(), honeyExcludeFileNameC, legacyHoneyExcludeFileNameC);
    }
    ASSERT(false);
    return QString();
}

QString ConfigFile::excludeFileFromSystem()
{
    if (!g_systemExcludeFile->isEmpty())
        return QFileInfo(*g_systemExcludeFile).absoluteFilePath();
    // Installed beside the program, in the share folder of its prefix.
    if (QCoreApplication::instance()) {
        const QFileInfo installed(QCoreApplication::applicationDirPath() + QStringLiteral("/../share/")
            + Theme::instance()->appName() + QLatin1Char('/') + QLatin1String(excludeFileNameC));
        if (installed.exists())
            return installed.absoluteFilePath();
    }
    return QString::fromLatin1(builtInExcludeFileC);
}

void ConfigFile::setSystemExcludeFile(const QString &path)
{
    *g_systemExcludeFile = path;
}

void ConfigFile::setupDefaultExcludeFilePaths(ExcludedFiles &excludedFiles)
{
    ConfigFile cfg;
    const QString systemList = cfg.excludeFile(ConfigFile::SystemScope);
    const QString userList = cfg.excludeFile(ConfigFile::UserScope);

    if (!QFile::exists(userList)) {
        qCInfo(lcConfigFile) << "User defined ignore list does not exist:" << userList;
        if (QFile::copy(systemList, userList)) {
            // The built-in list is read-only; the user's copy is meant to be edited.
            QFile::setPermissions(userList,
                QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser | QFile::ReadGroup
                    | QFile::ReadOther);
        } else {
            qCInfo(lcConfigFile) << "Could not copy over default list to:" << userList;
        }
    }

    if (QFile::exists(userList)) {
        qCInfo(lcConfigFile) << "Adding user defined ignore list to trevl:" << userList;
        excludedFiles.addExcludeFilePath(userList);
    } else {
        qCInfo(lcConfigFile) << "Adding system ignore list to trevl:" << systemList;
        excludedFiles.addExcludeFilePath(systemList);
    }
}

void ConfigFile::saveGeometry(QWidget *w)
{
    ASSERT(!w->objectName().isNull());
    QSettings settings(configFile(), QSettings::IniFormat);
    settings.beginGroup(w->objectName());
    settings.setValue(QLatin1String(geometryC), w->saveGeometry());
    settings.sync();
}

void ConfigFile::restoreGeometry(QWidget *w)
{
    w->restoreGeometry(getValue(QLatin1String(geometryC), w->objectName()).toByteArray());
}

void ConfigFile::saveGeometryHeader(QHeaderView *header)
{
    if (!header)
        return;
    ASSERT(!header->objectName().isEmpty());
    QSettings settings(configFile(), QSettings::IniFormat);
    settings.beginGroup(header->objectName());
    settings.setValue(QLatin1String(geometryC), header->saveState());
    settings.sync();
}

void ConfigFile::restoreGeometryHeader(QHeaderView *header)
{
    if (!header)
        return;
    ASSERT(!header->objectName().isNull());
    QSettings settings(configFile(), QSettings::IniFormat);
    settings.beginGroup(header->objectName());
    header->restoreState(settings.value(QLatin1String(geometryC)).toByteArray());
}

QVariant ConfigFile::getValueFromFile(const QString &key, const QVariant &defaultValue) const
{
    QSettings settings(configFile(), QSettings::IniFormat);
    return settings.value(key, defaultValue);
}

// ---- General settings

bool ConfigFile::optionalServerNotifications() const
{
    return getValueFromFile(QLatin1String(optionalServerNotificationsC), true).toBool();
}

void ConfigFile::setOptionalServerNotifications(bool show)
{
    setValue(QLatin1String(optionalServerNotificationsC), show);
}

bool ConfigFile::showInExplorerNavigationPane() const
{
    return getValueFromFile(QLatin1String(showInExplorerNavigationPaneC), false).toBool();
}

void ConfigFile::setShowInExplorerNavigationPane(bool show)
{
    setValue(QLatin1String(showInExplorerNavigationPaneC), show);
}

int ConfigFile::timeout() const
{
    return getValueFromFile(QLatin1String(timeoutC), 300).toInt();
}

qint64 ConfigFile::chunkSize() const
{
    return getValueFromFile(QLatin1String(chunkSizeC), qlonglong(10 * 1000 * 1000)).toLongLong();
}

qint64 ConfigFile::minChunkSize() const
{
    return getValueFromFile(QLatin1String(minChunkSizeC), qlonglong(1000 * 1000)).toLongLong();
}

qint64 ConfigFile::maxChunkSize() const
{
    return getValueFromFile(QLatin1String(maxChunkSizeC), qlonglong(100 * 1000 * 1000)).toLongLong();
}

std::chrono::milliseconds ConfigFile::targetChunkUploadDuration() const
{
    QSettings settings(configFile(), QSettings::IniFormat);
    return millisecondsValue(settings, targetChunkUploadDurationC, std::chrono::minutes(1));
}

int ConfigFile::maxLogLines() const
{
    return getValueFromFile(QLatin1String(maxLogLinesC), 20000).toInt();
}

void ConfigFile::setMaxLogLines(int lines)
{
    setValue(QLatin1String(maxLogLinesC), lines);
}

QPair<bool, qint64> ConfigFile::newBigFolderSizeLimit() const
{
    const qint64 value = getValue(
        QLatin1String(newBigFolderSizeLimitC), QString(), qlonglong(Theme::instance()->newBigFolderSizeLimit()))
                             .toLongLong();
    if (value < 0)
        return qMakePair(false, qint64(0));
    const bool use = getValue(QLatin1String(useNewBigFolderSizeLimitC), QString(), true).toBool();
    return qMakePair(use, value);
}

void ConfigFile::setNewBigFolderSizeLimit(bool isChecked, quint64 mbytes)
{
    setValue(QLatin1String(newBigFolderSizeLimitC), qulonglong(mbytes));
    setValue(QLatin1String(useNewBigFolderSizeLimitC), isChecked);
}

bool ConfigFile::confirmExternalStorage() const
{
    return getValue(QLatin1String(confirmExternalStorageC), QString(), true).toBool();
}

void ConfigFile::setConfirmExternalStorage(bool isChecked)
{
    setValue(QLatin1String(confirmExternalStorageC), isChecked);
}

bool ConfigFile::moveToTrash() const
{
    return getValue(QLatin1String(moveToTrashC), QString(), false).toBool();
}

void ConfigFile::setMoveToTrash(bool isChecked)
{
    setValue(QLatin1String(moveToTrashC), isChecked);
}

bool ConfigFile::promptDeleteFiles() const
{
    return getValueFromFile(QLatin1String(promptDeleteC), false).toBool();
}

void ConfigFile::setPromptDeleteFiles(bool promptDeleteFiles)
{
    setValue(QLatin1String(promptDeleteC), promptDeleteFiles);
}

bool ConfigFile::monoIcons() const
{
    return getValueFromFile(QLatin1String(monoIconsC), false).toBool();
}

void ConfigFile::setMonoIcons(bool useMonoIcons)
{
    setValue(QLatin1String(monoIconsC), useMonoIcons);
}

bool ConfigFile::crashReporter() const
{
    return getValueFromFile(QLatin1String(crashReporterC), true).toBool();
}

void ConfigFile::setCrashReporter(bool enabled)
{
    setValue(QLatin1String(crashReporterC), enabled);
}

bool ConfigFile::automaticLogDir() const
{
    return getValueFromFile(QLatin1String(automaticLogDirC), false).toBool();
}

void ConfigFile::setAutomaticLogDir(bool enabled)
{
    setValue(QLatin1String(automaticLogDirC), enabled);
}

// The certificate path lives at the top level; older files kept it in the connection group.
QString ConfigFile::certificatePath() const
{
    const QVariant top = getValueFromFile(QLatin1String(certPath), QVariant());
    if (top.isValid())
        return top.toString();
    return retrieveData(QString(), QLatin1String(certPath)).toString();
}

void ConfigFile::setCertificatePath(const QString &cPath)
{
    setValue(QLatin1String(certPath), cPath);
}

QString ConfigFile::certificatePasswd() const
{
    QString secret;
    switch (readSecret(QLatin1String(certPasswd), &secret)) {
    case KeychainOutcome::Ok:
        return secret;
    case KeychainOutcome::Failed:
        // The keychain may hold a newer value than any older copy in the file.
        return QString();
    case KeychainOutcome::NotFound:
        break;
    }

    // Earlier installations kept the password in clear text beside the path.
    const QString key = QLatin1String(certPasswd);
    QString legacy;
    bool inGroup = false;
    {
        QSettings settings(configFile(), QSettings::IniFormat);
        if (settings.contains(key)) {
            legacy = settings.value(key).toString();
        } else {
            settings.beginGroup(defaultConnection());
            if (!settings.contains(key))
                return QString();
            legacy = settings.value(key).toString();
            inGroup = true;
        }
    }
    // Only forget the file's copy once the keychain really holds it: a failed move must not lose it.
    if (writeSecret(key, legacy)) {
        QSettings settings(configFile(), QSettings::IniFormat);
        if (inGroup)
            settings.beginGroup(defaultConnection());
        settings.remove(key);
    }
    return legacy;
}

void ConfigFile::setCertificatePasswd(const QString &cPasswd)
{
    if (writeSecret(QLatin1String(certPasswd), cPasswd)) {
        // No clear-text copy of an older installation may outlive the keychain entry.
        QSettings settings(configFile(), QSettings::IniFormat);
        settings.remove(QLatin1String(certPasswd));
        settings.beginGroup(defaultConnection());
        settings.remove(QLatin1String(certPasswd));
    }
}

QString ConfigFile::language() const
{
    return getValueFromFile(QLatin1String(languageC), QStringLiteral("system")).toString();
}

void ConfigFile::setLanguage(const QString &language)
{
    setValue(QLatin1String(languageC), language);
}

QString ConfigFile::systemlanguage() const
{
    return getValueFromFile(QLatin1String(systemlanguageC), QStringLiteral("en")).toString();
}

void ConfigFile::setSystemLanguage(const QString &language)
{
    setValue(QLatin1String(systemlanguageC), language);
}

QStringList ConfigFile::supportLanguage()
{
    return { QStringLiteral("en"), QStringLiteral("zh_CN"), QStringLiteral("zh_TW") };
}

QStringList ConfigFile::supportLanguageItems()
{
    return { QStringLiteral("English"), QStringLiteral("Simplified Chinese"), QStringLiteral("Traditional Chinese") };
}

int ConfigFile::apLastReadTime() const
{
    return getValueFromFile(QLatin1String(apLastReadTimeC), 0).toInt();
}

void ConfigFile::setApLastReadTime(int time)
{
    setValue(QLatin1String(apLastReadTimeC), time);
}

int ConfigFile::delaySyncInterval() const
{
    const int value = getValueFromFile(QLatin1String(delaySyncIntervalC), 15).toInt();
    // Compared unsigned, so a negative value is out of range too.
    return uint(value) <= 60u ? value : 0;
}

void ConfigFile::setDelaySyncInterval(int seconds)
{
    setValue(QLatin1String(delaySyncIntervalC), seconds);
}

bool ConfigFile::disableShowDeclareRansomDetection() const
{
    return getValueFromFile(QLatin1String(disableShowDeclareRansomDetectionC), false).toBool();
}

void ConfigFile::setDisableShowDeclareRansomDetection(bool disable)
{
    setValue(QLatin1String(disableShowDeclareRansomDetectionC), disable);
}

bool ConfigFile::alertRansomAttack() const
{
    return getValueFromFile(QLatin1String(alertransomwareattackC), false).toBool();
}

void ConfigFile::setAlertRansomAttack(bool alert)
{
    setValue(QLatin1String(alertransomwareattackC), alert);
}

// ---- Proxy

void ConfigFile::setProxyType(
    int proxyType, const QString &host, int port, bool needsAuth, const QString &user, const QString &pass)
{
    const bool withDetails = proxyType == 1 || proxyType == 3;
    {
        QSettings settings(configFile(), QSettings::IniFormat);
        settings.setValue(QLatin1String(proxyTypeC), proxyType);
        if (withDetails) {
            settings.setValue(QLatin1String(proxyHostC), host);
            settings.setValue(QLatin1String(proxyPortC), port);
            settings.setValue(QLatin1String(proxyNeedsAuthC), needsAuth);
            settings.setValue(QLatin1String(proxyUserC), user);
        }
        settings.sync();
    }
    if (withDetails && writeSecret(QLatin1String(proxyPassC), pass)) {
        // An older installation's encoded copy must not stay beside the keychain entry.
        QSettings settings(configFile(), QSettings::IniFormat);
        settings.remove(QLatin1String(proxyPassC));
    }
}

int ConfigFile::proxyType() const
{
    if (Theme::instance()->forceSystemNetworkProxy())
        return 0;
    return getValue(QLatin1String(proxyTypeC)).toInt();
}

QString ConfigFile::proxyHostName() const
{
    return getValue(QLatin1String(proxyHostC)).toString();
}

int ConfigFile::proxyPort() const
{
    return getValue(QLatin1String(proxyPortC)).toInt();
}

bool ConfigFile::proxyNeedsAuth() const
{
    return getValue(QLatin1String(proxyNeedsAuthC)).toBool();
}

QString ConfigFile::proxyUser() const
{
    return getValue(QLatin1String(proxyUserC)).toString();
}

QString ConfigFile::proxyPassword() const
{
    const QString key = QLatin1String(proxyPassC);
    QString secret;
    switch (readSecret(key, &secret)) {
    case KeychainOutcome::Ok:
        return secret;
    case KeychainOutcome::Failed:
        return QString();
    case KeychainOutcome::NotFound:
        break;
    }

    // Earlier installations stored it Base64-encoded in the settings.
    const QVariant stored = getValue(key);
    if (!stored.isValid())
        return QString();
    QByteArray decoded = QByteArray::fromBase64(stored.toByteArray());
    const int nul = decoded.indexOf('\0');
    if (nul >= 0)
        decoded.truncate(nul);
    const QString password = QString::fromUtf8(decoded);

    bool fromUserFile = false;
    {
        QSettings settings(configFile(), QSettings::IniFormat);
        fromUserFile = settings.contains(key);
    }
    // Managed values stay where the administrator put them; the user's copy moves to the keychain,
    // and leaves the file only once the keychain really holds it.
    if (fromUserFile && writeSecret(key, password)) {
        QSettings settings(configFile(), QSettings::IniFormat);
        settings.remove(key);
    }
    return password;
}

// ---- Bandwidth

int ConfigFile::useUploadLimit() const
{
    return getValue(QLatin1String(useUploadLimitC), QString(), 0).toInt();
}

int ConfigFile::useDownloadLimit() const
{
    return getValue(QLatin1String(useDownloadLimitC), QString(), 0).toInt();
}

void ConfigFile::setUseUploadLimit(int val)
{
    setValue(QLatin1String(useUploadLimitC), val);
}

void ConfigFile::setUseDownloadLimit(int val)
{
    setValue(QLatin1String(useDownloadLimitC), val);
}

int ConfigFile::uploadLimit() const
{
    return getValue(QLatin1String(uploadLimitC), QString(), 10).toInt();
}

int ConfigFile::downloadLimit() const
{
    return getValue(QLatin1String(downloadLimitC), QString(), 80).toInt();
}

void ConfigFile::setUploadLimit(int kbytes)
{
    setValue(QLatin1String(uploadLimitC), kbytes);
}

void ConfigFile::setDownloadLimit(int kbytes)
{
    setValue(QLatin1String(downloadLimitC), kbytes);
}

// ---- Per connection

std::chrono::milliseconds ConfigFile::remotePollInterval(const QString &connection) const
{
    QSettings settings(configFile(), QSettings::IniFormat);
    settings.beginGroup(connectionGroup(*this, connection));

    const auto defaultPollInterval = std::chrono::milliseconds(300000);
    auto remoteInterval = millisecondsValue(settings, remotePollIntervalC, defaultPollInterval);
    if (remoteInterval < std::chrono::seconds(5)) {
        qCWarning(lcConfigFile) << "Remote Interval is less than 5 seconds, reverting to"
                                << defaultPollInterval.count();
        remoteInterval = defaultPollInterval;
    }
    return remoteInterval;
}

void ConfigFile::setRemotePollInterval(std::chrono::milliseconds interval, const QString &connection)
{
    if (interval < std::chrono::seconds(5)) {
        qCWarning(lcConfigFile) << "Remote Poll interval of " << interval.count() << " is below five seconds.";
        return;
    }
    QSettings settings(configFile(), QSettings::IniFormat);
    settings.beginGroup(connectionGroup(*this, connection));
    settings.setValue(QLatin1String(remotePollIntervalC), qlonglong(interval.count()));
    settings.sync();
}

std::chrono::milliseconds ConfigFile::forceSyncInterval(const QString &connection) const
{
    const auto pollInterval = remotePollInterval(connection);

    QSettings settings(configFile(), QSettings::IniFormat);
    settings.beginGroup(connectionGroup(*this, connection));
    const auto interval = millisecondsValue(settings, forceSyncIntervalC, std::chrono::hours(2));
    if (interval < pollInterval) {
        qCWarning(lcConfigFile) << "Force sync interval is less than the remote poll inteval, reverting to"
                                << pollInterval.count();
        return pollInterval;
    }
    return interval;
}

std::chrono::milliseconds ConfigFile::fullLocalDiscoveryInterval() const
{
    QSettings settings(configFile(), QSettings::IniFormat);
    settings.beginGroup(defaultConnection());
    return millisecondsValue(settings, fullLocalDiscoveryIntervalC, std::chrono::hours(1));
}

std::chrono::milliseconds ConfigFile::notificationRefreshInterval(const QString &connection) const
{
    QSettings settings(configFile(), QSettings::IniFormat);
    settings.beginGroup(connectionGroup(*this, connection));
    const auto interval = millisecondsValue(settings, notificationRefreshIntervalC, std::chrono::minutes(5));
    if (interval < std::chrono::minutes(1)) {
        qCWarning(lcConfigFile) << "Notification refresh interval smaller than one minute, setting to one minute";
        return std::chrono::minutes(1);
    }
    return interval;
}

std::chrono::milliseconds ConfigFile::updateCheckInterval(const QString &connection) const
{
    QSettings settings(configFile(), QSettings::IniFormat);
    settings.beginGroup(connectionGroup(*this, connection));
    const auto interval = millisecondsValue(settings, updateCheckIntervalC, std::chrono::hours(10));
    if (interval < std::chrono::minutes(5)) {
        qCWarning(lcConfigFile) << "Update check interval less than five minutes, resetting to 5 minutes";
        return std::chrono::minutes(5);
    }
    return interval;
}

bool ConfigFile::skipUpdateCheck(const QString &) const
{
    // Update checks are switched off in this product, whatever the file says.
    return true;
}

void ConfigFile::setSkipUpdateCheck(bool skip, const QString &connection)
{
    QSettings settings(configFile(), QSettings::IniFormat);
    settings.beginGroup(connectionGroup(*this, connection));
    settings.setValue(QLatin1String(skipUpdateCheckC), skip);
    settings.sync();
}

// ---- Decoy-file placement marks

bool ConfigFile::honeyFilePlaced(const QString &alias) const
{
    QSettings settings(configFile(), QSettings::IniFormat);
    settings.beginGroup(QLatin1String(honeyfilesGroupC));
    return settings.value(alias, false).toBool();
}

void ConfigFile::setHoneyFilesPlaced(const QString &alias, bool placed)
{
    qCDebug(lcConfigFile) << "setHoneyFilesPlaced" << alias << "=" << (placed ? "true" : "false");
    QSettings settings(configFile(), QSettings::IniFormat);
    settings.beginGroup(QLatin1String(honeyfilesGroupC));
    settings.setValue(alias, placed);
}

void ConfigFile::resetHoneyFilesGroup()
{
    QSettings settings(configFile(), QSettings::IniFormat);
    settings.beginGroup(QLatin1String(honeyfilesGroupC));
    const QStringList keys = settings.childKeys();
    for (const QString &key : keys)
        settings.setValue(key, false);
}

// ---- Recursive copy

bool copy_dir_recursive(QString fromDir, QString toDir)
{
    QDir dir;
    dir.setPath(fromDir);

    fromDir += QDir::separator();
    toDir += QDir::separator();

    const QStringList files = dir.entryList(QDir::Files, QDir::NoSort);
    for (const QString &copyFile : files) {
        const QString from = fromDir + copyFile;
        const QString to = toDir + copyFile;
        if (!QFile::copy(from, to))
            return false;
    }

    const QStringList dirs = dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QString &copyDir : dirs) {
        const QString from = fromDir + copyDir;
        const QString to = toDir + copyDir;
        if (!dir.mkpath(to))
            return false;
        if (!copy_dir_recursive(from, to))
            return false;
    }
    return true;
}

}

#include "configfile.h"
#include "excludedfiles.h"
#include "testutils.h"

#include <QApplication>
#include <QHeaderView>
#include <QProcess>
#include <QStandardItemModel>
#include <QTableView>
#include <QtTest>

#include <qt5keychain/keychain.h>

#include <functional>

using namespace Brelo;

namespace {

// Every message of the process, so tests can prove that no secret is ever logged.
QStringList *s_capturedMessages = nullptr;
QtMessageHandler s_previousHandler = nullptr;

void capturingHandler(QtMsgType type, const QMessageLogContext &ctx, const QString &msg)
{
    if (s_capturedMessages)
        s_capturedMessages->append(QString::fromLatin1(ctx.category ? ctx.category : "") + QLatin1Char(' ') + msg);
    if (s_previousHandler)
        s_previousHandler(type, ctx, msg);
}

struct MessageCapture {
    QStringList messages;
    MessageCapture() { s_capturedMessages = &messages; }
    ~MessageCapture() { s_capturedMessages = nullptr; }
    bool contains(const QString &text) const
    {
        for (const auto &m : messages) {
            if (m.contains(text))
                return true;
        }
        return false;
    }
};

QKeychain::Error runJob(QKeychain::Job *job, QString *text = nullptr)
{
    QSignalSpy spy(job, &QKeychain::Job::finished);
    job->setInsecureFallback(false);
    job->start();
    if (!spy.wait(60000))
        return QKeychain::OtherError;
    const auto error = job->error();
    if (text) {
        if (auto read = qobject_cast<QKeychain::ReadPasswordJob *>(job))
            *text = read->textData();
    }
    return error;
}

void deleteKeychainEntry(const QString &key)
{
    auto job = new QKeychain::DeletePasswordJob(QStringLiteral("ObriskPro"));
    job->setKey(key);
    runJob(job);
}

QKeychain::Error readKeychainEntry(const QString &key, QString *text)
{
    auto job = new QKeychain::ReadPasswordJob(QStringLiteral("ObriskPro"));
    job->setKey(key);
    return runJob(job, text);
}

QVariant readAccessor(const QString &name)
{
    ConfigFile cfg;
    static const QMap<QString, std::function<QVariant(const ConfigFile &)>> accessors = {
        { "remotePollInterval", [](const ConfigFile &c) { return qlonglong(c.remotePollInterval().count()); } },
        { "remotePollIntervalOf", [](const ConfigFile &c) { return qlonglong(c.remotePollInterval("acct").count()); } },
        { "forceSyncInterval", [](const ConfigFile &c) { return qlonglong(c.forceSyncInterval().count()); } },
        { "fullLocalDiscoveryInterval",
            [](const ConfigFile &c) { return qlonglong(c.fullLocalDiscoveryInterval().count()); } },
        { "notificationRefreshInterval",
            [](const ConfigFile &c) { return qlonglong(c.notificationRefreshInterval().count()); } },
        { "updateCheckInterval", [](const ConfigFile &c) { return qlonglong(c.updateCheckInterval().count()); } },
        { "skipUpdateCheck", [](const ConfigFile &c) { return c.skipUpdateCheck(); } },
        { "delaySyncInterval", [](const ConfigFile &c) { return c.delaySyncInterval(); } },
        { "newBigFolderSizeLimit",
            [](const ConfigFile &c) {
                const auto p = c.newBigFolderSizeLimit();
                return QString("%1,%2").arg(p.first ? "on" : "off").arg(p.second);
            } },
        { "confirmExternalStorage", [](const ConfigFile &c) { return c.confirmExternalStorage(); } },
        { "moveToTrash", [](const ConfigFile &c) { return c.moveToTrash(); } },
        { "promptDeleteFiles", [](const ConfigFile &c) { return c.promptDeleteFiles(); } },
        { "optionalServerNotifications", [](const ConfigFile &c) { return c.optionalServerNotifications(); } },
        { "crashReporter", [](const ConfigFile &c) { return c.crashReporter(); } },
        { "timeout", [](const ConfigFile &c) { return c.timeout(); } },
        { "chunkSize", [](const ConfigFile &c) { return qlonglong(c.chunkSize()); } },
        { "minChunkSize", [](const ConfigFile &c) { return qlonglong(c.minChunkSize()); } },
        { "maxChunkSize", [](const ConfigFile &c) { return qlonglong(c.maxChunkSize()); } },
        { "targetChunkUploadDuration",
            [](const ConfigFile &c) { return qlonglong(c.targetChunkUploadDuration().count()); } },
        { "maxLogLines", [](const ConfigFile &c) { return c.maxLogLines(); } },
        { "systemlanguage", [](const ConfigFile &c) { return c.systemlanguage(); } },
        { "language", [](const ConfigFile &c) { return c.language(); } },
        { "proxyType", [](const ConfigFile &c) { return c.proxyType(); } },
        { "proxyHostName", [](const ConfigFile &c) { return c.proxyHostName(); } },
        { "uploadLimit", [](const ConfigFile &c) { return c.uploadLimit(); } },
        { "downloadLimit", [](const ConfigFile &c) { return c.downloadLimit(); } },
        { "useUploadLimit", [](const ConfigFile &c) { return c.useUploadLimit(); } },
        { "monoIcons", [](const ConfigFile &c) { return c.monoIcons(); } },
        { "automaticLogDir", [](const ConfigFile &c) { return c.automaticLogDir(); } },
    };
    const auto it = accessors.find(name);
    if (it == accessors.end()) {
        qFatal("unknown accessor %s", qPrintable(name));
    }
    return (*it)(cfg);
}

void writeIni(const QString &path, const QString &group, const QString &key, const QVariant &value)
{
    if (!value.isValid())
        return;
    QSettings s(path, QSettings::IniFormat);
    if (!group.isEmpty())
        s.beginGroup(group);
    s.setValue(key, value);
    s.sync();
}

}

class TestConfigFile : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _dir;
    QString _managed;

    QString userFile() const { return ConfigFile().configFile(); }
    QByteArray userFileText() const { return TestUtils::readFile(userFile()); }

private slots:
    void initTestCase()
    {
        s_previousHandler = qInstallMessageHandler(capturingHandler);
        // The debug lines are searched for secrets too.
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true\nqt.*.debug=false"));
    }

    void init()
    {
        _dir.reset(new QTemporaryDir);
        QVERIFY(_dir->isValid());
        QVERIFY(ConfigFile::setConfDir(_dir->filePath("conf")));
        _managed = _dir->filePath("system/ObriskProDazuvAvaz.cfg");
        ConfigFile::setManagedPreferencesPath(_managed);
    }

    void cleanup()
    {
        ConfigFile::setManagedPreferencesPath(QString());
        ConfigFile::setSystemExcludeFile(QString());
    }

    void constructionSetsDisplayName()
    {
        QCoreApplication::setApplicationName("something else");
        ConfigFile cfg;
        QCOMPARE(QCoreApplication::applicationName(), QStringLiteral("Obrisk Pro Dazuv Avaz"));
        QCOMPARE(QSettings::defaultFormat(), QSettings::IniFormat);
        QCOMPARE(cfg.defaultConnection(), QStringLiteral("ObriskPro"));
        QCOMPARE(cfg.configFile(), _dir->filePath("conf") + "/ObriskProDazuvAvaz.cfg");
        QVERIFY(!cfg.exists());
        cfg.setMonoIcons(true);
        QVERIFY(cfg.exists());
    }

    void managedPathDefaultsToSystemFile()
    {
        ConfigFile::setManagedPreferencesPath(QString());
        QCOMPARE(ConfigFile::managedPreferencesPath(), QStringLiteral("/etc/xdg/ObriskPro/ObriskProDazuvAvaz.cfg"));
    }

    void setConfDir()
    {
        const QString current = ConfigFile().configPath();
        QVERIFY(!ConfigFile::setConfDir(QString()));
        QCOMPARE(ConfigFile().configPath(), current);

        const QString plainFile = _dir->filePath("plain");
        QVERIFY(TestUtils::writeFile(plainFile, "x"));
        QVERIFY(!ConfigFile::setConfDir(plainFile));
        QCOMPARE(ConfigFile().configPath(), current);

        const QString deep = _dir->filePath("a/b/c");
        QVERIFY(ConfigFile::setConfDir(deep));
        QVERIFY(QFileInfo(deep).isDir());
        QCOMPARE(ConfigFile().configPath(), deep + "/");

        // A directory already ending in "/" gets no second one.
        QVERIFY(ConfigFile::setConfDir("/"));
        QCOMPARE(ConfigFile().configPath(), QStringLiteral("/"));
    }

    void layeredRead_data()
    {
        QTest::addColumn<QVariant>("user");
        QTest::addColumn<QVariant>("managed");
        QTest::addColumn<QVariant>("expected");
        QTest::newRow("both: user wins") << QVariant("u") << QVariant("m") << QVariant("u");
        QTest::newRow("managed only") << QVariant() << QVariant("m") << QVariant("m");
        QTest::newRow("neither: default") << QVariant() << QVariant() << QVariant("default");
        QTest::newRow("user only") << QVariant("u") << QVariant() << QVariant("u");
    }

    void layeredRead()
    {
        QFETCH(QVariant, user);
        QFETCH(QVariant, managed);
        QFETCH(QVariant, expected);
        writeIni(userFile(), "grp", "key", user);
        writeIni(_managed, "grp", "key", managed);
        QCOMPARE(ConfigFile().getValue("key", "grp", "default").toString(), expected.toString());
        // Generic group reads never look at the managed preferences.
        QCOMPARE(ConfigFile().retrieveData("grp", "key").toString(), user.toString());
    }

    // (stored value, managed value) to the value an accessor reads, limits included.
    void typedSettings_data()
    {
        QTest::addColumn<QString>("accessor");
        QTest::addColumn<QString>("group");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QVariant>("managed");
        QTest::addColumn<QVariant>("expected");
        const QVariant none;
        const QString conn = "ObriskPro";

        auto row = [&](const char *name, const QString &accessor, const QString &group, const QString &key,
                       const QVariant &stored, const QVariant &managed, const QVariant &expected) {
            QTest::newRow(name) << accessor << group << key << stored << managed << expected;
        };
        row("poll absent", "remotePollInterval", conn, "remotePollInterval", none, none, 300000LL);
        row("poll 4999", "remotePollInterval", conn, "remotePollInterval", 4999, none, 300000LL);
        row("poll 5000", "remotePollInterval", conn, "remotePollInterval", 5000, none, 5000LL);
        row("poll text", "remotePollInterval", conn, "remotePollInterval", "soon", none, 300000LL);
        row("poll managed ignored", "remotePollInterval", conn, "remotePollInterval", none, 9000, 300000LL);
        row("poll other connection", "remotePollIntervalOf", "acct", "remotePollInterval", 7000, none, 7000LL);
        row("force absent", "forceSyncInterval", conn, "forceSyncInterval", none, none, 7200000LL);
        row("force below default poll", "forceSyncInterval", conn, "forceSyncInterval", 1000, none, 300000LL);
        row("force ok", "forceSyncInterval", conn, "forceSyncInterval", 400000, none, 400000LL);
        row("full discovery absent", "fullLocalDiscoveryInterval", conn, "fullLocalDiscoveryInterval", none, none,
            3600000LL);
        row("full discovery 0", "fullLocalDiscoveryInterval", conn, "fullLocalDiscoveryInterval", 0, none, 0LL);
        row("full discovery negative", "fullLocalDiscoveryInterval", conn, "fullLocalDiscoveryInterval", -1, none,
            -1LL);
        row("notification 59999", "notificationRefreshInterval", conn, "notificationRefreshInterval", 59999, none,
            60000LL);
        row("notification 60000", "notificationRefreshInterval", conn, "notificationRefreshInterval", 60000, none,
            60000LL);
        row("notification absent", "notificationRefreshInterval", conn, "notificationRefreshInterval", none, none,
            300000LL);
        row("update 299999", "updateCheckInterval", conn, "updateCheckInterval", 299999, none, 300000LL);
        row("update absent", "updateCheckInterval", conn, "updateCheckInterval", none, none, 36000000LL);
        row("skip update false", "skipUpdateCheck", conn, "skipUpdateCheck", false, none, true);
        row("delay 60", "delaySyncInterval", "", "delaySyncInterval", 60, none, 60);
        row("delay 61", "delaySyncInterval", "", "delaySyncInterval", 61, none, 0);
        row("delay -1", "delaySyncInterval", "", "delaySyncInterval", -1, none, 0);
        row("delay absent", "delaySyncInterval", "", "delaySyncInterval", none, none, 15);
        row("big folder -1", "newBigFolderSizeLimit", "", "newBigFolderSizeLimit", -1, none, "off,0");
        row("big folder absent", "newBigFolderSizeLimit", "", "newBigFolderSizeLimit", none, none, "on,500");
        row("big folder managed", "newBigFolderSizeLimit", "", "newBigFolderSizeLimit", none, 42, "on,42");
        row("big folder user over managed", "newBigFolderSizeLimit", "", "newBigFolderSizeLimit", 7, 42, "on,7");
        row("big folder switch off", "newBigFolderSizeLimit", "", "useNewBigFolderSizeLimit", false, none, "off,500");
        row("big folder switch managed off", "newBigFolderSizeLimit", "", "useNewBigFolderSizeLimit", none, false,
            "off,500");
        row("external storage absent", "confirmExternalStorage", "", "confirmExternalStorage", none, none, true);
        row("external storage managed", "confirmExternalStorage", "", "confirmExternalStorage", none, false, false);
        row("trash managed", "moveToTrash", "", "moveToTrash", none, true, true);
        row("trash user over managed", "moveToTrash", "", "moveToTrash", false, true, false);
        row("prompt delete not managed", "promptDeleteFiles", "", "promptDeleteAllFiles", none, true, false);
        row("prompt delete", "promptDeleteFiles", "", "promptDeleteAllFiles", true, none, true);
        row("optional notifications", "optionalServerNotifications", "", "optionalServerNotifications", none, none,
            true);
        row("crash reporter", "crashReporter", "", "crashReporter", none, none, true);
        row("mono icons not managed", "monoIcons", "", "monoIcons", none, true, false);
        row("log to temp dir", "automaticLogDir", "", "logToTemporaryLogDir", true, none, true);
        row("timeout", "timeout", "", "timeout", none, none, 300);
        row("timeout stored", "timeout", "", "timeout", 45, none, 45);
        row("chunk", "chunkSize", "", "chunkSize", none, none, 10000000LL);
        row("min chunk", "minChunkSize", "", "minChunkSize", none, none, 1000000LL);
        row("max chunk", "maxChunkSize", "", "maxChunkSize", none, none, 100000000LL);
        row("max chunk big", "maxChunkSize", "", "maxChunkSize", 5000000000LL, none, 5000000000LL);
        row("chunk duration", "targetChunkUploadDuration", "", "targetChunkUploadDuration", none, none, 60000LL);
        row("log lines", "maxLogLines", "Logging", "maxLogLines", none, none, 20000);
        row("log lines stored", "maxLogLines", "Logging", "maxLogLines", 123, none, 123);
        row("system language", "systemlanguage", "", "systemlanguage", none, none, "en");
        row("language", "language", "", "language", none, none, "system");
        row("proxy type managed", "proxyType", "Proxy", "type", none, 3, 3);
        row("proxy type user over managed", "proxyType", "Proxy", "type", 2, 3, 2);
        row("proxy host managed", "proxyHostName", "Proxy", "host", none, "proxy.example", "proxy.example");
        row("upload limit", "uploadLimit", "BWLimit", "uploadLimit", none, none, 10);
        row("download limit", "downloadLimit", "BWLimit", "downloadLimit", none, none, 80);
        row("download limit managed", "downloadLimit", "BWLimit", "downloadLimit", none, 500, 500);
        row("use upload limit auto", "useUploadLimit", "BWLimit", "useUploadLimit", -1, none, -1);
    }

    void typedSettings()
    {
        QFETCH(QString, accessor);
        QFETCH(QString, group);
        QFETCH(QString, key);
        QFETCH(QVariant, stored);
        QFETCH(QVariant, managed);
        QFETCH(QVariant, expected);
        writeIni(userFile(), group, key, stored);
        writeIni(_managed, group, key, managed);
        QCOMPARE(readAccessor(accessor).toString(), expected.toString());
    }

    void forceSyncFollowsStoredPollInterval()
    {
        ConfigFile cfg;
        cfg.setRemotePollInterval(std::chrono::milliseconds(600000));
        writeIni(userFile(), "ObriskPro", "forceSyncInterval", 400000);
        QCOMPARE(cfg.forceSyncInterval().count(), 600000LL);
    }

    void limitWarningsAreLogged()
    {
        MessageCapture capture;
        writeIni(userFile(), "ObriskPro", "remotePollInterval", 10);
        QCOMPARE(ConfigFile().remotePollInterval().count(), 300000LL);
        QVERIFY(capture.contains("Remote Interval is less than 5 seconds, reverting to 300000"));
    }

    void setRemotePollIntervalRefusesShortValues()
    {
        ConfigFile cfg;
        cfg.setRemotePollInterval(std::chrono::milliseconds(4999));
        QVERIFY(!ConfigFile().dataExists("ObriskPro", "remotePollInterval"));
        cfg.setRemotePollInterval(std::chrono::milliseconds(5000), "acct");
        QCOMPARE(ConfigFile().retrieveData("acct", "remotePollInterval").toLongLong(), 5000LL);
        QCOMPARE(cfg.remotePollInterval("acct").count(), 5000LL);
    }

    void managedValueHiddenOnceWritten()
    {
        writeIni(_managed, "", "moveToTrash", true);
        ConfigFile cfg;
        QVERIFY(cfg.moveToTrash());
        cfg.setMoveToTrash(false);
        QVERIFY(!cfg.moveToTrash());
        writeIni(_managed, "", "moveToTrash", true);
        QVERIFY(!cfg.moveToTrash());
    }

    void settersRoundTrip()
    {
        ConfigFile cfg;
        cfg.setNewBigFolderSizeLimit(false, 1234);
        QCOMPARE(cfg.newBigFolderSizeLimit(), qMakePair(false, qint64(1234)));
        cfg.setUseDownloadLimit(1);
        cfg.setDownloadLimit(250);
        cfg.setUseUploadLimit(-1);
        cfg.setUploadLimit(20);
        QCOMPARE(cfg.useDownloadLimit(), 1);
        QCOMPARE(cfg.downloadLimit(), 250);
        QCOMPARE(cfg.useUploadLimit(), -1);
        QCOMPARE(cfg.uploadLimit(), 20);
        cfg.setDelaySyncInterval(500);
        QCOMPARE(ConfigFile().getValue("delaySyncInterval").toInt(), 500);
        cfg.setSkipUpdateCheck(false);
        QCOMPARE(cfg.retrieveData(QString(), "skipUpdateCheck").toBool(), false);
        QVERIFY(cfg.skipUpdateCheck());
        cfg.setMaxLogLines(77);
        QVERIFY(userFileText().contains("[Logging]\nmaxLogLines=77"));
        cfg.setCertificatePath("/certs/me.p12");
        QCOMPARE(cfg.certificatePath(), QStringLiteral("/certs/me.p12"));
    }

    void certificatePathFromOlderGroup()
    {
        ConfigFile().storeData(QString(), "http_certificatePath", "/old/place.p12");
        QCOMPARE(ConfigFile().certificatePath(), QStringLiteral("/old/place.p12"));
    }

    void genericDataAccess()
    {
        ConfigFile cfg;
        cfg.storeData(QString(), "k", 5);
        QVERIFY(cfg.dataExists("ObriskPro", "k"));
        QCOMPARE(cfg.retrieveData(QString(), "k").toInt(), 5);
        cfg.removeData(QString(), "k");
        QVERIFY(!cfg.dataExists(QString(), "k"));
        QVERIFY(!cfg.retrieveData(QString(), "k").isValid());
        QCOMPARE(cfg.getPolicySetting("anything", 3).toInt(), 3);
    }

    void honeyFileMarks()
    {
        ConfigFile cfg;
        QVERIFY(!cfg.honeyFilePlaced("never"));
        cfg.setHoneyFilesPlaced("docs", true);
        cfg.setHoneyFilesPlaced("photos", true);
        QVERIFY(cfg.honeyFilePlaced("docs"));
        cfg.resetHoneyFilesGroup();
        QVERIFY(cfg.dataExists("HoneyFilesSettings", "docs"));
        QVERIFY(cfg.dataExists("HoneyFilesSettings", "photos"));
        QVERIFY(!cfg.honeyFilePlaced("docs"));
        QVERIFY(!cfg.honeyFilePlaced("photos"));
    }

    void languages()
    {
        QCOMPARE(ConfigFile::supportLanguage(), QStringList({ "en", "zh_CN", "zh_TW" }));
        QCOMPARE(ConfigFile::supportLanguageItems(),
            QStringList({ "English", "Simplified Chinese", "Traditional Chinese" }));
    }

    void proxyTypeKeepsDetailsForSystemAndNone()
    {
        ConfigFile cfg;
        deleteKeychainEntry("Proxy/pass");
        cfg.setProxyType(3, "proxy.local", 3128, true, "alice", "pw-one");
        cfg.setProxyType(2, "other", 1, false, "bob", "pw-two");
        QCOMPARE(cfg.proxyType(), 2);
        QCOMPARE(cfg.proxyHostName(), QStringLiteral("proxy.local"));
        QCOMPARE(cfg.proxyPort(), 3128);
        QVERIFY(cfg.proxyNeedsAuth());
        QCOMPARE(cfg.proxyUser(), QStringLiteral("alice"));
        QCOMPARE(cfg.proxyPassword(), QStringLiteral("pw-one"));
    }

    void secretsLiveInTheKeychain_data()
    {
        QTest::addColumn<QString>("password");
        QTest::newRow("ascii") << "s3cret-Pa55";
        QTest::newRow("unicode") << QString::fromUtf8("pässwörd-密码");
        QTest::newRow("empty") << "";
    }

    void secretsLiveInTheKeychain()
    {
        QFETCH(QString, password);
        MessageCapture capture;
        ConfigFile cfg;
        cfg.setProxyType(1, "socks.local", 1080, true, "carol", password);
        cfg.setCertificatePasswd(password);

        QCOMPARE(cfg.proxyPassword(), password);
        QCOMPARE(cfg.certificatePasswd(), password);
        QString inKeychain;
        QCOMPARE(readKeychainEntry("Proxy/pass", &inKeychain), QKeychain::NoError);
        QCOMPARE(inKeychain, password);
        QCOMPARE(readKeychainEntry("http_certificatePasswd", &inKeychain), QKeychain::NoError);
        QCOMPARE(inKeychain, password);

        const QByteArray text = userFileText();
        QVERIFY(!text.contains("pass"));
        QVERIFY(!text.contains("http_certificatePasswd"));
        if (!password.isEmpty()) {
            QVERIFY(!text.contains(password.toUtf8()));
            QVERIFY(!text.contains(password.toUtf8().toBase64()));
            QVERIFY(!capture.contains(password));
        }
    }

    void legacyProxyPasswordMovesToKeychain()
    {
        deleteKeychainEntry("Proxy/pass");
        MessageCapture capture;
        // Older files kept it Base64-encoded, sometimes with trailing bytes after a NUL.
        writeIni(userFile(), "Proxy", "pass", QByteArray("old-pässword\0junk", 18).toBase64());
        ConfigFile cfg;
        QCOMPARE(cfg.proxyPassword(), QString::fromUtf8("old-pässword"));
        QVERIFY(!ConfigFile().getValue("Proxy/pass").isValid());
        QCOMPARE(cfg.proxyPassword(), QString::fromUtf8("old-pässword"));
        QVERIFY(!capture.contains(QString::fromUtf8("old-pässword")));
    }

    void managedProxyPasswordStaysManaged()
    {
        deleteKeychainEntry("Proxy/pass");
        writeIni(_managed, "Proxy", "pass", QByteArray("admin-pw").toBase64());
        ConfigFile cfg;
        QCOMPARE(cfg.proxyPassword(), QStringLiteral("admin-pw"));
        QString dummy;
        QCOMPARE(readKeychainEntry("Proxy/pass", &dummy), QKeychain::EntryNotFound);
        QSettings managed(_managed, QSettings::IniFormat);
        QVERIFY(managed.contains("Proxy/pass"));
        QVERIFY(!userFileText().contains("pass"));
    }

    void legacyCertificatePasswordMovesToKeychain_data()
    {
        QTest::addColumn<QString>("group");
        QTest::newRow("top level") << "";
        QTest::newRow("connection group") << "ObriskPro";
    }

    void legacyCertificatePasswordMovesToKeychain()
    {
        QFETCH(QString, group);
        deleteKeychainEntry("http_certificatePasswd");
        writeIni(userFile(), group, "http_certificatePasswd", "cert-pw");
        ConfigFile cfg;
        QCOMPARE(cfg.certificatePasswd(), QStringLiteral("cert-pw"));
        QVERIFY(!userFileText().contains("cert-pw"));
        QCOMPARE(cfg.certificatePasswd(), QStringLiteral("cert-pw"));
    }

    void noKeychain()
    {
        // A child process whose session bus leads nowhere: no keychain can answer.
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + _dir->filePath("no-such-bus"));
        env.insert("OBRISK_NO_KEYCHAIN_CHILD", _dir->filePath("child"));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), { "noKeychainChild" });
        QVERIFY(child.waitForFinished(180000));
        const QByteArray output = child.readAll();
        QVERIFY2(child.exitCode() == 0, output.constData());
        QVERIFY2(output.contains("PASS   : TestConfigFile::noKeychainChild()"), output.constData());
        QVERIFY(!output.contains("child-secret"));
    }

    void noKeychainChild()
    {
        const QString dir = qEnvironmentVariable("OBRISK_NO_KEYCHAIN_CHILD");
        if (dir.isEmpty())
            QSKIP("runs only as the child of noKeychain");
        QVERIFY(ConfigFile::setConfDir(dir));
        ConfigFile cfg;

        cfg.setProxyType(3, "proxy.local", 8080, true, "dave", "child-secret");
        QCOMPARE(cfg.proxyType(), 3);
        QCOMPARE(cfg.proxyUser(), QStringLiteral("dave"));
        QVERIFY(cfg.proxyPassword().isEmpty());
        cfg.setCertificatePasswd("child-secret");
        QVERIFY(cfg.certificatePasswd().isEmpty());
        // Nothing falls back to clear text in a settings file.
        QVERIFY(!userFileText().contains("child-secret"));
        QVERIFY(!userFileText().contains(QByteArray("child-secret").toBase64()));

        // An older file's password must survive a move that cannot happen.
        writeIni(userFile(), "Proxy", "pass", QByteArray("kept").toBase64());
        QVERIFY(cfg.proxyPassword().isEmpty());
        QCOMPARE(ConfigFile().getValue("Proxy/pass").toByteArray(), QByteArray("kept").toBase64());
    }

    void excludeFileChoice_data()
    {
        QTest::addColumn<int>("scope");
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<QString>("expected");
        QTest::newRow("user none") << 0 << QStringList() << "sync-exclude.lst";
        QTest::newRow("user legacy only") << 0 << QStringList({ "exclude.lst" }) << "exclude.lst";
        QTest::newRow("user both") << 0 << QStringList({ "exclude.lst", "sync-exclude.lst" }) << "sync-exclude.lst";
        QTest::newRow("honey none") << 2 << QStringList() << "sync-h-exclude.lst";
        QTest::newRow("honey legacy") << 2 << QStringList({ "h-exclude.lst" }) << "h-exclude.lst";
        QTest::newRow("honey ignores user list") << 2 << QStringList({ "exclude.lst" }) << "sync-h-exclude.lst";
    }

    void excludeFileChoice()
    {
        QFETCH(int, scope);
        QFETCH(QStringList, present);
        QFETCH(QString, expected);
        ConfigFile cfg;
        for (const auto &name : present)
            QVERIFY(TestUtils::writeFile(cfg.configPath() + name, "*.tmp\n"));
        QCOMPARE(cfg.excludeFile(ConfigFile::Scope(scope)), cfg.configPath() + expected);
    }

    void excludeFileOutsideScopes()
    {
        MessageCapture capture;
        QCOMPARE(ConfigFile().excludeFile(ConfigFile::Scope(3)), QString());
        QVERIFY(capture.contains("ASSERT:"));
    }

    void systemExcludeFile()
    {
        ConfigFile::setSystemExcludeFile(_dir->filePath("sys/sync-exclude.lst"));
        QCOMPARE(ConfigFile().excludeFile(ConfigFile::SystemScope), _dir->filePath("sys/sync-exclude.lst"));
    }

    void defaultExcludeListIsCopiedOnce_data()
    {
        QTest::addColumn<bool>("userListPresent");
        QTest::addColumn<QString>("excludedName");
        QTest::addColumn<QString>("notExcludedName");
        QTest::newRow("copy of the system list") << false << "only-in-system"
                                                 << "only-in-user";
        QTest::newRow("existing user list wins") << true << "only-in-user"
                                                 << "only-in-system";
    }

    void defaultExcludeListIsCopiedOnce()
    {
        QFETCH(bool, userListPresent);
        QFETCH(QString, excludedName);
        QFETCH(QString, notExcludedName);
        const QString systemList = _dir->filePath("sys/sync-exclude.lst");
        QVERIFY(TestUtils::writeFile(systemList, "only-in-system\n"));
        ConfigFile::setSystemExcludeFile(systemList);
        ConfigFile cfg;
        const QString userList = cfg.configPath() + "sync-exclude.lst";
        if (userListPresent)
            QVERIFY(TestUtils::writeFile(userList, "only-in-user\n"));

        MessageCapture capture;
        ExcludedFiles excludes("/base/");
        ConfigFile::setupDefaultExcludeFilePaths(excludes);
        QVERIFY(excludes.reloadExcludeFiles());
        QVERIFY(capture.contains("Adding user defined ignore list to trevl:"));
        QVERIFY(!capture.contains("Adding system ignore list"));
        // Only one list is in force: the user's copy replaces the system list.
        QVERIFY(excludes.isExcluded("/base/" + excludedName, "/base/", false));
        QVERIFY(!excludes.isExcluded("/base/" + notExcludedName, "/base/", false));
        QVERIFY(QFileInfo(userList).isWritable());
        QCOMPARE(TestUtils::readFile(systemList), QByteArray("only-in-system\n"));
    }

    void defaultExcludeListCopyFailure()
    {
        ConfigFile::setSystemExcludeFile(_dir->filePath("missing/sync-exclude.lst"));
        MessageCapture capture;
        ExcludedFiles excludes("/base/");
        ConfigFile::setupDefaultExcludeFilePaths(excludes);
        QVERIFY(capture.contains("User defined ignore list does not exist:"));
        QVERIFY(capture.contains("Could not copy over default list to:"));
        QVERIFY(capture.contains("Adding system ignore list to trevl:"));
        QVERIFY(!QFile::exists(ConfigFile().configPath() + "sync-exclude.lst"));
    }

    void builtInExcludeListCopyIsEditable()
    {
        // No installed list beside the test program: the list compiled into the library is used.
        const QString systemList = ConfigFile::excludeFileFromSystem();
        QCOMPARE(systemList, QStringLiteral(":/faldra/sync-exclude.lst"));
        ExcludedFiles excludes("/base/");
        ConfigFile::setupDefaultExcludeFilePaths(excludes);
        const QString userList = ConfigFile().excludeFile(ConfigFile::UserScope);
        const QByteArray copied = TestUtils::readFile(userList);
        QVERIFY(!copied.isEmpty());
        QCOMPARE(copied, TestUtils::readFile(systemList));
        QVERIFY(QFileInfo(userList).permissions() & QFile::WriteOwner);
        QVERIFY(excludes.reloadExcludeFiles());
        QVERIFY(excludes.isExcluded("/base/notes.txt~", "/base/", false));
    }

    void settingsWithGroupKeepsFirstFile()
    {
        const QString first = ConfigFile().configFile();
        {
            auto settings = ConfigFile::settingsWithGroup("Accounts");
            settings->setValue("version", 2);
        }
        QCOMPARE(ConfigFile().retrieveData("Accounts", "version").toInt(), 2);

        QTemporaryDir other;
        QVERIFY(ConfigFile::setConfDir(other.path()));
        QCOMPARE(ConfigFile().configFile(), other.path() + "/ObriskProDazuvAvaz.cfg");
        auto settings = ConfigFile::settingsWithGroup("Accounts");
        QCOMPARE(settings->fileName(), first);
        QCOMPARE(settings->group(), QStringLiteral("Accounts"));
        QCOMPARE(settings->value("version").toInt(), 2);
    }

    void geometry()
    {
        ConfigFile cfg;
        QWidget fresh;
        fresh.setObjectName("logWindow");
        fresh.resize(321, 123);
        cfg.restoreGeometry(&fresh);
        QCOMPARE(fresh.size(), QSize(321, 123));

        QWidget w;
        w.setObjectName("settingsWindow");
        w.setGeometry(40, 50, 640, 480);
        cfg.saveGeometry(&w);
        QWidget restored;
        restored.setObjectName("settingsWindow");
        cfg.restoreGeometry(&restored);
        QCOMPARE(restored.size(), QSize(640, 480));

        QStandardItemModel model(2, 3);
        QTableView view;
        view.setModel(&model);
        QHeaderView *header = view.horizontalHeader();
        header->setObjectName("folderHeader");
        header->resizeSection(1, 177);
        cfg.saveGeometryHeader(header);
        cfg.saveGeometryHeader(nullptr);

        QTableView other;
        other.setModel(&model);
        other.horizontalHeader()->setObjectName("folderHeader");
        cfg.restoreGeometryHeader(other.horizontalHeader());
        cfg.restoreGeometryHeader(nullptr);
        QCOMPARE(other.horizontalHeader()->sectionSize(1), 177);
    }

    void copyDirRecursive()
    {
        const QString src = _dir->filePath("src");
        const QString dst = _dir->filePath("dst");
        QVERIFY(TestUtils::writeFile(src + "/a.txt", "a"));
        QVERIFY(TestUtils::writeFile(src + "/.hidden", "h"));
        QVERIFY(TestUtils::writeFile(src + "/sub/b.txt", "b"));
        QVERIFY(QDir().mkpath(src + "/empty"));
        QVERIFY(QDir().mkpath(dst));

        QVERIFY(copy_dir_recursive(src, dst));
        QCOMPARE(TestUtils::readFile(dst + "/a.txt"), QByteArray("a"));
        QCOMPARE(TestUtils::readFile(dst + "/sub/b.txt"), QByteArray("b"));
        QVERIFY(QFileInfo(dst + "/empty").isDir());
        QVERIFY(!QFile::exists(dst + "/.hidden"));

        // An existing file at the target is never replaced.
        QVERIFY(TestUtils::writeFile(dst + "/a.txt", "changed"));
        QVERIFY(!copy_dir_recursive(src, dst));
        QCOMPARE(TestUtils::readFile(dst + "/a.txt"), QByteArray("changed"));
        QVERIFY(QFile::exists(src + "/a.txt"));
    }
};

int main(int argc, char **argv)
{
    // The test runner switches debug output off by environment, which would override our rules.
    qunsetenv("QT_LOGGING_RULES");
    QApplication app(argc, argv);
    TestConfigFile tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_configfile.moc"

// The real program, started as a user would: it reaches its event loop, takes a second start's
// options, and quits through its normal shutdown on a termination signal.
#include "abstractcredentials.h"
#include "folderdefinition.h"
#include "privateruntime.h"
#include "testkeychain.h"
#include "testserver.h"
#include "testutils.h"

#include <QProcess>
#include <QSettings>
#include <QtTest>

#include <csignal>

namespace {
QString programPath()
{
    return QStringLiteral(OBRISK_TEST_BINARY_DIR "/bin/" APPLICATION_EXECUTABLE);
}

QString readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}
}

class TestApplicationRun : public QObject {
    Q_OBJECT

private:
    PrivateRuntime _runtime;

    QString logFile(int n) const { return _runtime.path(QStringLiteral("conf/log/obriskpro.log.%1").arg(n)); }

    QProcessEnvironment env() const { return _runtime.environment(); }

    int start(const QStringList &args, QByteArray *out = nullptr)
    {
        QProcess process;
        process.setProcessEnvironment(env());
        process.setWorkingDirectory(_runtime.path(QStringLiteral("cwd")));
        process.start(
            programPath(), QStringList { QStringLiteral("--confdir"), _runtime.path(QStringLiteral("conf")) } + args);
        if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit)
            return -1000;
        if (out)
            *out = process.readAllStandardOutput();
        return process.exitCode();
    }

private slots:
    void accountsSurviveARestart();

    void startHandOffAndQuit()
    {
        QVERIFY(_runtime.isValid());
        QVERIFY(QDir().mkpath(_runtime.path(QStringLiteral("cwd"))));
        QProcess first;
        first.setProcessEnvironment(env());
        first.setWorkingDirectory(_runtime.path(QStringLiteral("cwd")));
        first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        first.start(programPath(), { QStringLiteral("--confdir"), _runtime.path(QStringLiteral("conf")) });
        QVERIFY(first.waitForStarted());

        // The tray check runs from the event loop: its verdict shows the loop is running.
        QTRY_VERIFY_WITH_TIMEOUT(readAll(logFile(0)).contains(QStringLiteral("No system tray available")), 30000);
        QVERIFY(readAll(logFile(0)).contains(QStringLiteral("ObriskPro locale:[")));

        // A second start hands its options over and leaves; the instance starts its next log file.
        QCOMPARE(start({ QStringLiteral("--background") }), 0);
        QVERIFY(QFileInfo::exists(logFile(1)));
        QVERIFY(readAll(logFile(1)).contains(QStringLiteral("ui_lang:[en]")));

        // Without arguments it only asks for the settings window.
        QCOMPARE(start({}), 0);
        QVERIFY(!readAll(logFile(1)).contains(QStringLiteral("MSG_SHOWSETTINGS")));
        QTRY_VERIFY(readAll(logFile(2)).contains(QStringLiteral("MSG_SHOWSETTINGS"))
            || readAll(logFile(2)).contains(QStringLiteral("settings window")));

        // Help and bad options are answered by the second start itself.
        QByteArray out;
        QCOMPARE(start({ QStringLiteral("--help") }, &out), 0);
        QVERIFY(out.startsWith("ObriskPro version "));
        QCOMPARE(start({ QStringLiteral("--bogus") }), 1);
        QVERIFY(!QFileInfo::exists(logFile(3)));

        ::kill(pid_t(first.processId()), SIGTERM);
        QVERIFY(first.waitForFinished(30000));
        QCOMPARE(first.exitStatus(), QProcess::NormalExit);
        QCOMPARE(first.exitCode(), 0);
        const QString lastLog = readAll(logFile(2));
        QVERIFY(lastLog.contains(QStringLiteral("Quitting on signal 15")));
        QVERIFY(lastLog.contains(QStringLiteral("Saved all account settings")));

        // Told once about the missing tray, then went on.
        QCOMPARE(readAll(logFile(0)).count(QStringLiteral("No system tray available")), 1);
        QCOMPARE(QDir(_runtime.runtimeDir()).entryList(QStringList { "*-lockfile" }), QStringList());
        QCOMPARE(QDir(_runtime.path(QStringLiteral("cwd"))).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
            QStringList());

        // Nothing of the first run blocks the next one.
        QProcess again;
        again.setProcessEnvironment(env());
        again.start(programPath(), { QStringLiteral("--confdir"), _runtime.path(QStringLiteral("conf")) });
        QTRY_VERIFY_WITH_TIMEOUT(readAll(logFile(3)).contains(QStringLiteral("No system tray available")), 30000);
        ::kill(pid_t(again.processId()), SIGTERM);
        QVERIFY(again.waitForFinished(30000));
        QCOMPARE(again.exitCode(), 0);
    }
};

// The accounts of the configuration are restored, connected, written back at quit and restored
// again by the next start on the same configuration folder; the folder of the account syncs once
// the account is connected.
void TestApplicationRun::accountsSurviveARestart()
{
    PrivateRuntime runtime;
    QVERIFY(runtime.isValid());
    TestServer server;
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    QVERIFY(TestUtils::writeFile(server.filesPath(QStringLiteral("hello.txt")), "hello"));
    QVERIFY(server.touch(QStringLiteral("hello.txt")));
    const QString localDir = runtime.path(QStringLiteral("docs"));
    QVERIFY(QDir().mkpath(localDir));
    const QString url = server.url().toString();
    const QString confDir = runtime.path(QStringLiteral("conf"));
    QVERIFY(QDir().mkpath(confDir));
    const QString configFile = QDir(confDir).filePath(QStringLiteral("ObriskProDazuvAvaz.cfg"));
    {
        QSettings config(configFile, QSettings::IniFormat);
        config.setValue(QStringLiteral("Accounts/version"), 2);
        config.setValue(QStringLiteral("Accounts/4/url"), url);
        config.setValue(QStringLiteral("Accounts/4/authType"), QStringLiteral("http"));
        config.setValue(QStringLiteral("Accounts/4/http_user"), server.login());
        config.beginGroup(QStringLiteral("Accounts/4/Folders"));
        Brelo::FolderDefinition def;
        def.alias = QStringLiteral("docs");
        def.localPath = localDir + QLatin1Char('/');
        def.targetPath = QStringLiteral("/");
        Brelo::FolderDefinition::save(config, def);
        config.endGroup();
        config.sync();
        QCOMPARE(config.status(), QSettings::NoError);
    }
    QVERIFY(TestKeychain::write(
        Brelo::AbstractCredentials::keychainKey(url, server.login(), QStringLiteral("4")), server.password()));

    // A run writes into a new numbered file and starts the next one after every finished sync:
    // its log is every file that appeared while it ran.
    const QDir logDir(runtime.path(QStringLiteral("conf/log")));
    QStringList earlierLogs;
    const auto runLog = [&]() {
        QString text;
        for (int n = 0; n < 100; ++n) {
            const QString name = QStringLiteral("obriskpro.log.%1").arg(n);
            if (!earlierLogs.contains(name))
                text += readAll(logDir.filePath(name));
        }
        return text;
    };
    for (int run = 0; run < 2; ++run) {
        QProcess program;
        program.setProcessEnvironment(runtime.environment());
        program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        program.start(programPath(), { QStringLiteral("--confdir"), confDir });
        QVERIFY(program.waitForStarted());
        // Restored from the file, then connected through the periodic check.
        QTRY_VERIFY_WITH_TIMEOUT(
            runLog().contains(QStringLiteral("Account for QUrl(\"%1\") using auth type").arg(url)), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(runLog().contains(QStringLiteral("connected, scheduling its folders")), 30000);
        if (run == 0)
            QTRY_COMPARE_WITH_TIMEOUT(
                readAll(QDir(localDir).filePath(QStringLiteral("hello.txt"))), QStringLiteral("hello"), 60000);
        ::kill(pid_t(program.processId()), SIGTERM);
        QVERIFY(program.waitForFinished(30000));
        QCOMPARE(program.exitCode(), 0);
        QVERIFY(runLog().contains(QStringLiteral("Saved all account settings")));
        earlierLogs = logDir.entryList(QDir::Files);

        QSettings config(configFile, QSettings::IniFormat);
        QCOMPARE(config.value(QStringLiteral("Accounts/4/url")).toString(), url);
        QCOMPARE(config.value(QStringLiteral("Accounts/4/http_user")).toString(), server.login());
        QCOMPARE(config.value(QStringLiteral("Accounts/4/authType")).toString(), QStringLiteral("http"));
        QCOMPARE(config.value(QStringLiteral("Accounts/4/Folders/docs/targetPath")).toString(), QStringLiteral("/"));
        // Written by the program itself: only the connection told it the server's version.
        QVERIFY(!config.value(QStringLiteral("Accounts/4/serverVersion")).toString().isEmpty());
        // The password stays in the keychain, never in the file.
        QVERIFY(!readAll(configFile).contains(server.password()));
    }
}

QTEST_GUILESS_MAIN(TestApplicationRun)
#include "tst_applicationrun.moc"

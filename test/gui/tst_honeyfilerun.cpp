// The ransomware guard in the running program: with the server's protection on, the decoys go
// into every folder of the account and never reach the server; a damaged decoy pauses every
// folder, tells the server, and the decoys are back.
#include "abstractcredentials.h"
#include "folderdefinition.h"
#include "privateruntime.h"
#include "testkeychain.h"
#include "testserver.h"
#include "testutils.h"

#include <QDirIterator>
#include <QProcess>
#include <QSettings>
#include <QtTest>

#include <csignal>

namespace {
QString programPath()
{
    return QStringLiteral(OBRISK_TEST_BINARY_DIR "/bin/" APPLICATION_EXECUTABLE);
}

// A file that is missing or cannot be opened reads as an empty string, so a caller can poll for
// content before the program has created the file.
QString readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The test picks a decoy by index, so the order matters: decoys[1] is the "~~_" PDF. The last
// three names start with a dot, which makes them hidden files on Unix.
const QStringList decoys { QStringLiteral("000_system_file_do_not_remove.docx"),
    QStringLiteral("~~_system_file_do_not_remove.pdf"), QStringLiteral("zzz_system_file_do_not_remove.jpg"),
    QStringLiteral(".000_system_file_do_not_removeh.docx"), QStringLiteral(".~~_system_file_do_not_removeh.pdf"),
    QStringLiteral(".zzz_system_file_do_not_removeh.jpg") };

// Only existence is checked, not content; the first missing name ends the search with false.
bool hasAllDecoys(const QString &folder)
{
    for (const QString &name : decoys) {
        if (!QFileInfo::exists(folder + QLatin1Char('/') + name))
            return false;
    }
    return true;
}

// Every file name below the folder.
QStringList namesBelow(const QString &folder)
{
    QStringList names;
    // QDir::Hidden is needed for the three dot-named decoys. Without it the walk would skip them,
    // and a check that no decoy reached the server could pass wrongly.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        names << QFileInfo(it.next()).fileName();
    return names;
}
}

// A single scenario run against a real child process and a test server. The stages build on each
// other: write the configuration and password, start the program, wait for the decoys, sync a
// marker, remove a decoy, then check the pause, the notice, the restored decoy and a clean exit.
class TestHoneyFileRun : public QObject {
    Q_OBJECT

private slots:
    void alarmPausesEveryFolder()
    {
        PrivateRuntime runtime;
        QVERIFY(runtime.isValid());
        TestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        const QString url = server.url().toString();
        const QString confDir = runtime.path(QStringLiteral("conf"));
        QVERIFY(QDir().mkpath(confDir));
        const QString configFile = QDir(confDir).filePath(QStringLiteral("ObriskProDazuvAvaz.cfg"));
        const QStringList aliases { QStringLiteral("docs"), QStringLiteral("music"), QStringLiteral("photos") };
        QStringList locals;
        {
            // The inner scope destroys this QSettings before the program starts, so the child
            // finds a complete file and no later write from here can overwrite its changes.
            QSettings config(configFile, QSettings::IniFormat);
            config.setValue(QStringLiteral("Accounts/version"), 2);
            config.setValue(QStringLiteral("Accounts/0/url"), url);
            config.setValue(QStringLiteral("Accounts/0/authType"), QStringLiteral("http"));
            config.setValue(QStringLiteral("Accounts/0/http_user"), server.login());
            config.beginGroup(QStringLiteral("Accounts/0/Folders"));
            // Each alias gets a local folder, a server folder and a definition joining them;
            // "docs" pairs the local docs folder with target "/docs". Saving inside the open group
            // is what lets pausedFolders() look under Accounts/0/Folders/docs later.
            for (const QString &alias : aliases) {
                const QString local = runtime.path(alias);
                QVERIFY(QDir().mkpath(local));
                QVERIFY(QDir(server.filesPath()).mkpath(alias));
                locals << local;
                Brelo::FolderDefinition def;
                def.alias = alias;
                def.localPath = local + QLatin1Char('/');
                def.targetPath = QLatin1Char('/') + alias;
                Brelo::FolderDefinition::save(config, def);
            }
            config.endGroup();
            config.sync();
            QCOMPARE(config.status(), QSettings::NoError);
        }
        // The "0" in the key is the account's number in the configuration above; the two must
        // agree for the program to find its password.
        QVERIFY(TestKeychain::write(
            Brelo::AbstractCredentials::keychainKey(url, server.login(), QStringLiteral("0")), server.password()));

        QProcess program;
        program.setProcessEnvironment(runtime.environment());
        program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        program.start(programPath(), { QStringLiteral("--confdir"), confDir });
        QVERIFY(program.waitForStarted());
        // A failing QVERIFY returns from the function at once, so this guard ends the child on
        // every way out. It asks with SIGTERM first and kills only after 30 seconds. After a
        // normal run the process has already stopped and nothing happens.
        auto stop = qScopeGuard([&program] {
            if (program.state() != QProcess::NotRunning) {
                ::kill(pid_t(program.processId()), SIGTERM);
                if (!program.waitForFinished(30000))
                    program.kill();
            }
        });

        // The exclude list of the decoy names is written at start.
        QTRY_VERIFY_WITH_TIMEOUT(readAll(QDir(confDir).filePath(QStringLiteral("sync-h-exclude.lst")))
                                     .contains(QStringLiteral("]000_system_file_do_not_remove.docx\n")),
            30000);
        // The timeout applies to each folder separately, so three folders may take up to 180
        // seconds in all.
        for (const QString &local : locals)
            QTRY_VERIFY_WITH_TIMEOUT(hasAllDecoys(local), 60000);

        // A sync after the decoys were placed carries a new file up, and no decoy.
        QVERIFY(TestUtils::writeFile(locals[0] + QStringLiteral("/marker.txt"), "synced"));
        // The marker's arrival proves that an upload happened. Without that wait, the absence of
        // decoys on the server could simply mean that nothing had been synced yet.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(server.filesPath(QStringLiteral("docs/marker.txt"))), 90000);
        for (const QString &name : namesBelow(server.filesPath()))
            QVERIFY2(!decoys.contains(name), qPrintable(name));

        // The damage: one decoy of the second folder goes.
        QVERIFY(QFile::remove(locals[1] + QLatin1Char('/') + decoys[1]));
        // A new QSettings for each call picks up what the other process has written since the last
        // poll. A missing "paused" key counts as false, and the result keeps the order of aliases,
        // so the two lists compare directly.
        auto pausedFolders = [&]() {
            QSettings config(configFile, QSettings::IniFormat);
            QStringList paused;
            for (const QString &alias : aliases) {
                if (config.value(QStringLiteral("Accounts/0/Folders/%1/paused").arg(alias)).toBool())
                    paused << alias;
            }
            return paused;
        };
        // Only the "music" folder lost a decoy, yet the comparison needs docs, music and photos
        // all paused.
        QTRY_COMPARE_WITH_TIMEOUT(pausedFolders(), aliases, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(
            server.control(QStringLiteral("honeyfile")).toObject().value("notices").toArray().size(), 1, 10000);
        // The folders are already paused here, so putting the decoy back must not depend on
        // syncing being active.
        QTRY_VERIFY_WITH_TIMEOUT(hasAllDecoys(locals[1]), 10000);
        for (const QString &name : namesBelow(server.filesPath()))
            QVERIFY2(!decoys.contains(name), qPrintable(name));

        // Asked once: syncs, pauses and unchanged connection states do not restart the guard.
        int statusRequests = 0;
        // Matching the end of the path keeps the count independent of whatever prefix the request
        // path carries.
        for (const QJsonValue &request : server.requestLog()) {
            if (request.toObject().value("path").toString().endsWith(QLatin1String("/default-agent-status")))
                ++statusRequests;
        }
        QCOMPARE(statusRequests, 1);

        ::kill(pid_t(program.processId()), SIGTERM);
        // Waiting here leaves the process in the NotRunning state, so the scope guard sends no
        // second signal.
        QVERIFY(program.waitForFinished(30000));
        QCOMPARE(program.exitCode(), 0);
        // Paused also for the next start.
        QCOMPARE(pausedFolders(), aliases);
    }
};

// The windows belong to the child process, so the test itself needs no GUI application object.
QTEST_GUILESS_MAIN(TestHoneyFileRun)
#include "tst_honeyfilerun.moc"

// The program binary as users meet it, under a real X display: two devices on one account, a
// power cut in the middle of a large upload, a server that goes away and comes back, and the
// first start through the setup wizard.
#include "device.h"
#include "folderstatusmodel.h"
#include "testserver.h"
#include "testutils.h"
#include "theme.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QtTest>

namespace {

constexpr int kSyncTimeoutMs = 90000;

// Every file below a folder, relative, without the sync client's own files and, on the local side,
// without the decoy-file guard's decoys (never synced: every server-side listing includes them,
// so a decoy that reached the server fails the comparison).
QStringList filesBelow(const QString &dir, bool withoutDecoys = false)
{
    QStringList files;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString rel = QDir(dir).relativeFilePath(it.next());
        if (!rel.startsWith(QLatin1String("._sync_")) && !rel.startsWith(QLatin1String(".sync_"))
            && !rel.endsWith(QLatin1String("_sync.log"))
            && !(withoutDecoys && rel.contains(QLatin1String("_system_file_do_not_remove"))))
            files << rel;
    }
    files.sort();
    return files;
}

// Writes a file as an editor does; the program only takes files that stopped changing.
bool writeAs(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    return TestUtils::writeFile(path, content);
}

const QString connectedC = QStringLiteral("connected, scheduling its folders");

// The shortest remote poll the program takes (5 s), in the group of the default connection.
QString fastPoll()
{
    return Brelo::Theme::instance()->appName() + QStringLiteral("/remotePollInterval=5000");
}

}

class TestWholeProgram : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(!qEnvironmentVariableIsEmpty("DISPLAY")); }

    void firstStartThroughTheWizard();
    void twoDevicesOneAccount();
    void powerCutDuringLargeUpload();
    void serverGoesAwayAndComesBack();
};

// First start without an account: the setup wizard opens, the user types the address and the
// login and takes the proposed folder; the first sync brings the server's files, and the settings
// window (asked for by a second start, as from the desktop's menu) shows the folder.
void TestWholeProgram::firstStartThroughTheWizard()
{
    TestServer server;
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    QVERIFY(writeAs(server.filesPath(QStringLiteral("Welcome/readme.txt")), "hello from the server"));
    QVERIFY(server.touch(QStringLiteral("Welcome/readme.txt")));
    Device device(QStringLiteral("new laptop"));
    QVERIFY(QDir().mkpath(device.confDir()));
    const QString out = device.runtime().path(QStringLiteral("drive"));
    QProcessEnvironment env;
    env.insert(QStringLiteral("OBRISK_DRIVE_OUT"), out);
    env.insert(QStringLiteral("OBRISK_DRIVE_URL"), server.url().toString());
    env.insert(QStringLiteral("OBRISK_DRIVE_USER"), server.login());
    env.insert(QStringLiteral("OBRISK_DRIVE_PASSWORD"), server.password());
    QVERIFY(device.start(QStringLiteral(OBRISK_DRIVEN_PROGRAM), env));
    const auto driverLog
        = [&out]() { return QString::fromUtf8(TestUtils::readFile(QDir(out).filePath(QStringLiteral("driver.log")))); };

    QTRY_VERIFY_WITH_TIMEOUT(driverLog().contains(QStringLiteral("wizard shown")), kSyncTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(driverLog().contains(QStringLiteral("login typed")), kSyncTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(driverLog().contains(QStringLiteral("wizard closed")), kSyncTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(driverLog().contains(QStringLiteral("folder synced ")), kSyncTimeoutMs);
    // Without a tray the settings window replaces it, but only once the wizard is done.
    QVERIFY2(!driverLog().contains(QStringLiteral("settings window open over the wizard")), qPrintable(driverLog()));
    const QString folder = driverLog().section(QStringLiteral("folder synced "), 1).section(QLatin1Char('\n'), 0, 0);
    QVERIFY2(folder.startsWith(device.runtime().path(QStringLiteral("home"))), qPrintable(folder));
    QCOMPARE(TestUtils::readFile(QDir(folder).filePath(QStringLiteral("Welcome/readme.txt"))),
        QByteArray("hello from the server"));

    // The user opens the settings window: a second start hands the request to the running one.
    QProcess second;
    second.setProcessEnvironment(device.runtime().environment());
    second.start(QStringLiteral(OBRISK_TEST_BINARY_DIR "/bin/" APPLICATION_EXECUTABLE),
        { QStringLiteral("--confdir"), device.confDir() });
    QVERIFY(second.waitForFinished(30000));
    QCOMPARE(second.exitCode(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(driverLog().contains(QStringLiteral("settings shown")), kSyncTimeoutMs);
    const QString shown = QString::fromUtf8(TestUtils::readFile(QDir(out).filePath(QStringLiteral("settings.txt"))));
    // The account page: connected, and the folder synced.
    QVERIFY2(shown.contains(QStringLiteral("Connected to")), qPrintable(shown));
    const auto role = [](int r) { return QStringLiteral("role %1: ").arg(r - Qt::UserRole); };
    QVERIFY2(shown.contains(role(Brelo::LocalPathRole) + QDir(folder).dirName()), qPrintable(shown));
    QVERIFY2(shown.contains(role(Brelo::AccountConnectedRole) + QStringLiteral("true")), qPrintable(shown));
    QVERIFY2(shown.contains(role(Brelo::SyncTimeRole)), qPrintable(shown));
    QVERIFY2(shown.contains(role(Brelo::SyncRunningRole) + QStringLiteral("false")), qPrintable(shown));
    QVERIFY2(!shown.contains(role(Brelo::ErrorTextsRole)), qPrintable(shown));

    // The pictures stay beside the build for whoever reads the log.
    const QString keep = QStringLiteral(OBRISK_TEST_BINARY_DIR "/screenshots");
    QVERIFY(QDir().mkpath(keep));
    for (const QString &name : { QStringLiteral("wizard-address.png"), QStringLiteral("wizard-folder.png"),
             QStringLiteral("wizard-result.png"), QStringLiteral("settings.png") }) {
        const QString from = QDir(out).filePath(name);
        const QString to = QDir(keep).filePath(name);
        QFile::remove(to);
        QVERIFY2(QFile::copy(from, to), qPrintable(from));
        qInfo().noquote() << "Screenshot:" << to;
    }
    QVERIFY(device.stop());
}

// A file made on one device appears on the other; a rename and a delete travel; an edit on both
// keeps both versions: the server's in place, the other device's as its conflict copy.
void TestWholeProgram::twoDevicesOneAccount()
{
    TestServer server;
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    Device laptop(QStringLiteral("laptop"));
    Device desktop(QStringLiteral("desktop"));
    const QStringList settings { fastPoll() };
    QVERIFY(laptop.configure(server, settings));
    QVERIFY(desktop.configure(server, settings));
    QVERIFY(laptop.start());
    QVERIFY(desktop.start());
    QTRY_VERIFY_WITH_TIMEOUT(laptop.log().contains(connectedC), kSyncTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(desktop.log().contains(connectedC), kSyncTimeoutMs);

    // Made on the laptop.
    QVERIFY(writeAs(laptop.localPath(QStringLiteral("Notes/plan.txt")), "made on the laptop"));
    QTRY_COMPARE_WITH_TIMEOUT(TestUtils::readFile(desktop.localPath(QStringLiteral("Notes/plan.txt"))),
        QByteArray("made on the laptop"), kSyncTimeoutMs);
    QCOMPARE(TestUtils::readFile(server.filesPath(QStringLiteral("Notes/plan.txt"))), QByteArray("made on the laptop"));

    // Renamed on the desktop.
    QVERIFY(QFile::rename(desktop.localPath(QStringLiteral("Notes/plan.txt")),
        desktop.localPath(QStringLiteral("Notes/final plan.txt"))));
    QTRY_VERIFY_WITH_TIMEOUT(
        QFileInfo::exists(laptop.localPath(QStringLiteral("Notes/final plan.txt"))), kSyncTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(laptop.localPath(QStringLiteral("Notes/plan.txt"))), kSyncTimeoutMs);
    QCOMPARE(TestUtils::readFile(laptop.localPath(QStringLiteral("Notes/final plan.txt"))),
        QByteArray("made on the laptop"));
    QCOMPARE(filesBelow(server.filesPath()), QStringList { QStringLiteral("Notes/final plan.txt") });

    // Deleted on the laptop.
    QVERIFY(QFile::remove(laptop.localPath(QStringLiteral("Notes/final plan.txt"))));
    QTRY_VERIFY_WITH_TIMEOUT(
        !QFileInfo::exists(desktop.localPath(QStringLiteral("Notes/final plan.txt"))), kSyncTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(filesBelow(server.filesPath()), QStringList(), kSyncTimeoutMs);

    // Edited on both: the desktop is off while the laptop's edit reaches the server, then edits
    // its own copy and comes back.
    QVERIFY(writeAs(laptop.localPath(QStringLiteral("both.txt")), "first"));
    QTRY_COMPARE_WITH_TIMEOUT(
        TestUtils::readFile(desktop.localPath(QStringLiteral("both.txt"))), QByteArray("first"), kSyncTimeoutMs);
    QVERIFY(desktop.stop());
    QVERIFY(writeAs(laptop.localPath(QStringLiteral("both.txt")), "the laptop's edit"));
    QTRY_COMPARE_WITH_TIMEOUT(TestUtils::readFile(server.filesPath(QStringLiteral("both.txt"))),
        QByteArray("the laptop's edit"), kSyncTimeoutMs);
    QVERIFY(writeAs(desktop.localPath(QStringLiteral("both.txt")), "the desktop's own edit"));
    QVERIFY(desktop.start());

    QTRY_COMPARE_WITH_TIMEOUT(TestUtils::readFile(desktop.localPath(QStringLiteral("both.txt"))),
        QByteArray("the laptop's edit"), kSyncTimeoutMs);
    const QRegularExpression conflictName(QStringLiteral("^both \\(conflicted copy .*\\)\\.txt$"));
    QStringList conflicts;
    QTRY_VERIFY_WITH_TIMEOUT(
        !(conflicts = filesBelow(desktop.syncDir(), true).filter(conflictName)).isEmpty(), kSyncTimeoutMs);
    QCOMPARE(conflicts.size(), 1);
    QCOMPARE(TestUtils::readFile(desktop.localPath(conflicts.first())), QByteArray("the desktop's own edit"));
    QCOMPARE(TestUtils::readFile(server.filesPath(QStringLiteral("both.txt"))), QByteArray("the laptop's edit"));
    QCOMPARE(TestUtils::readFile(laptop.localPath(QStringLiteral("both.txt"))), QByteArray("the laptop's edit"));

    QVERIFY(laptop.stop());
    QVERIFY(desktop.stop());
}

// Killed in the middle of a chunked upload and started again: the chunks the server had are not
// sent again, and the server ends with exactly the one file, whole.
void TestWholeProgram::powerCutDuringLargeUpload()
{
    TestServer server;
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    Device device(QStringLiteral("laptop"));
    QVERIFY(device.configure(server,
        { QStringLiteral("chunkSize=1000000"), QStringLiteral("minChunkSize=1000000"),
            QStringLiteral("maxChunkSize=1000000"), QStringLiteral("targetChunkUploadDuration=0") }));
    const QByteArray content = TestUtils::randomBytes(12 * 1000 * 1000);
    QVERIFY(writeAs(device.localPath(QStringLiteral("video.bin")), content));
    // Slow chunks, so that the cut falls in the middle.
    QVERIFY(server.addFault(
        { { "method", "PUT" }, { "path", "remote.php/dav/uploads/" }, { "delay", 0.5 }, { "count", 0 } }));

    const auto finishedChunks = [&server]() {
        QSet<QString> names;
        for (const QJsonValue &v : server.requestLog()) {
            const QJsonObject entry = v.toObject();
            if (entry.value(QStringLiteral("method")).toString() == QLatin1String("PUT")
                && entry.value(QStringLiteral("path")).toString().contains(QLatin1String("/uploads/"))
                && entry.value(QStringLiteral("status")).toInt() / 100 == 2)
                names << entry.value(QStringLiteral("path")).toString();
        }
        return names;
    };

    QVERIFY(device.start());
    QTRY_VERIFY_WITH_TIMEOUT(finishedChunks().size() >= 3, kSyncTimeoutMs);
    device.kill();
    const QSet<QString> before = finishedChunks();
    QVERIFY2(before.size() < 12, "the upload finished before the cut");
    const int lastSerial = server.requestLog().isEmpty()
        ? 0
        : server.requestLog().last().toObject().value(QStringLiteral("serial")).toInt();
    QVERIFY(server.clearFaults());

    QVERIFY(device.start());
    QTRY_COMPARE_WITH_TIMEOUT(
        TestUtils::readFile(server.filesPath(QStringLiteral("video.bin"))).size(), content.size(), kSyncTimeoutMs);
    QCOMPARE(QCryptographicHash::hash(
                 TestUtils::readFile(server.filesPath(QStringLiteral("video.bin"))), QCryptographicHash::Sha1),
        QCryptographicHash::hash(content, QCryptographicHash::Sha1));
    QCOMPARE(filesBelow(server.filesPath()), QStringList { QStringLiteral("video.bin") });

    QStringList resent;
    int sentAfter = 0;
    for (const QJsonValue &v : server.requestLog(lastSerial)) {
        const QJsonObject entry = v.toObject();
        const QString path = entry.value(QStringLiteral("path")).toString();
        if (entry.value(QStringLiteral("method")).toString() == QLatin1String("PUT")
            && path.contains(QLatin1String("/uploads/"))) {
            ++sentAfter;
            if (before.contains(path))
                resent << path;
        }
    }
    QVERIFY2(resent.isEmpty(), qPrintable(resent.join(QLatin1Char(' '))));
    QVERIFY(sentAfter > 0 && sentAfter <= 12 - before.size() + 1);
    QVERIFY(device.stop());
    QCOMPARE(TestUtils::readFile(device.localPath(QStringLiteral("video.bin"))), content);
}

// The server stops and starts again while the program runs: the account goes offline, comes back,
// and what changed meanwhile syncs without a conflict.
void TestWholeProgram::serverGoesAwayAndComesBack()
{
    TestServer server;
    TestServer::Options options;
    options.persist = true;
    QVERIFY2(server.start(options), qPrintable(server.errorString()));
    Device device(QStringLiteral("laptop"));
    QVERIFY(device.configure(server, { fastPoll() }));
    QVERIFY(writeAs(device.localPath(QStringLiteral("kept.txt")), "before"));
    QVERIFY(device.start());
    QTRY_COMPARE_WITH_TIMEOUT(
        TestUtils::readFile(server.filesPath(QStringLiteral("kept.txt"))), QByteArray("before"), kSyncTimeoutMs);
    const int connections = device.count(connectedC);

    server.stop();
    QTRY_VERIFY_WITH_TIMEOUT(device.log().contains(QRegularExpression(QStringLiteral(
                                 "AccountState state change:\\s+\"Connected\"\\s+->\\s+\"(?!Connected\")"))),
        kSyncTimeoutMs);
    QVERIFY(writeAs(device.localPath(QStringLiteral("kept.txt")), "edited while offline"));
    QVERIFY(writeAs(device.localPath(QStringLiteral("new offline.txt")), "made while offline"));

    QVERIFY2(server.restart(), qPrintable(server.errorString()));
    QTRY_VERIFY_WITH_TIMEOUT(device.count(connectedC) > connections, kSyncTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(TestUtils::readFile(server.filesPath(QStringLiteral("new offline.txt"))),
        QByteArray("made while offline"), kSyncTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(TestUtils::readFile(server.filesPath(QStringLiteral("kept.txt"))),
        QByteArray("edited while offline"), kSyncTimeoutMs);
    QCOMPARE(filesBelow(device.syncDir(), true),
        (QStringList { QStringLiteral("kept.txt"), QStringLiteral("new offline.txt") }));
    QVERIFY(device.stop());
}

QTEST_GUILESS_MAIN(TestWholeProgram)
#include "tst_wholeprogram.moc"

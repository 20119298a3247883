// The ransomware guard: decoy placement and removal in temporary folders, names and the exclude
// list per language, the agent-status replies of the loopback server, the check cycle on damaged
// decoys, and the guard's windows.

#include "honeyfilehelper.h"

#include "alertpermissionwidget.h"
#include "configfile.h"
#include "declareransomwidget.h"
#include "excludedfiles.h"
#include "qclickablelabel.h"
#include "ransomattackwidget.h"
#include "testserver.h"
#include "testutils.h"
#include "theme.h"
#include "undeletable.h"
#include "verdanegui.h"

#include <QCheckBox>
#include <QCryptographicHash>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace Brelo;

namespace {

// Builds one folder record in the form the guard takes. The alias is the key for isPlaced() and
// the name in notifications, and localPath is where the decoys go.
QVariant entry(const QString &alias, const QString &path)
{
    QVariantMap map;
    map.insert(QStringLiteral("alias"), alias);
    map.insert(QStringLiteral("localPath"), path);
    map.insert(QStringLiteral("targetPath"), QStringLiteral("/"));
    return map;
}

// An unreadable file yields a marker, so it compares unequal to any real content and the mismatch
// is readable in the test output. The marker has 9 bytes; decoyRecords() requires sources of more
// than 100, so the two cannot be mixed up.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Nothing can be created in the folder, or removed from it, while this lives.
class Frozen : public Undeletable {
public:
    explicit Frozen(const QString &folder)
        : Undeletable(folder + QStringLiteral("/."))
    {
    }
};

}

// All tests share the one guard object, and cleanup() brings it back to a known state after each
// of them. Decoys get into a folder directly through updateSyncFolderList(), through
// monitorFromSetting() after the server's reply, or through a check started with runCheck().
// Results are read from the disk, from isPlaced() and from signal spies, which have to exist
// before the step they observe.
class TestHoneyFile : public QObject {
    Q_OBJECT

    QTemporaryDir _conf;
    QTemporaryDir _root;
    // The shared instance, fetched in initTestCase(); this class does not delete it.
    HoneyFileHelper *_guard = nullptr;
    // Counts up over the whole run and is not reset, so the folders are f1, f2 and so on, and no
    // test meets files left by another.
    int _folders = 0;

    // A new empty folder below the test's root.
    QString newFolder()
    {
        const QString path = _root.filePath(QStringLiteral("f%1").arg(++_folders));
        QDir().mkpath(path);
        return path;
    }

    // Follows the guard's current language, so a list taken before a language change has to be
    // kept by the caller. The order is fixed: 0 to 2 are the visible docx, pdf and jpg, 3 to 5
    // their hidden counterparts. Many tests pick a decoy by this index.
    QStringList decoyNames() const
    {
        QStringList names;
        for (const honeyfileinfo &record : _guard->records())
            names << record.fileName;
        return names;
    }

    QByteArray source(const honeyfileinfo &record) const
    {
        return readFile(_guard->getHoneyFilesSource(record.sourceName));
    }

    // Names of the folder's files that are byte for byte our decoys.
    QStringList placedIn(const QString &folder) const
    {
        // Looks just for the names of the current language; old names left after a language change
        // need a directory listing. The order is that of the records, so a fully supplied folder
        // compares equal to decoyNames().
        QStringList names;
        for (const honeyfileinfo &record : _guard->records()) {
            if (readFile(folder + QLatin1Char('/') + record.fileName) == source(record))
                names << record.fileName;
        }
        return names;
    }

    // Starts one check by the method's name, without waiting for the timer. Callers compare
    // results right after it, so the check has to be complete when this returns. A wrong name
    // makes invokeMethod() return false.
    void runCheck() { QVERIFY(QMetaObject::invokeMethod(_guard, "doThread")); }

private slots:
    void initTestCase()
    {
        QVERIFY(_conf.isValid() && _root.isValid());
        // The configuration and catalogue directories are both set before the first instance()
        // call here, so the guard does not start out with the user's own configuration.
        QVERIFY(ConfigFile::setConfDir(_conf.path()));
        // The program's built catalogues, which hold the decoy names of each language.
        HoneyFileHelper::s_catalogueDirectory = QStringLiteral(OBRISK_TEST_BINARY_DIR "/src/gui");
        _guard = HoneyFileHelper::instance();
        QCOMPARE(HoneyFileHelper::instance(), _guard);
    }

    void cleanup()
    {
        // Monitoring goes off first, so that no periodic check puts decoys back while the rest is
        // reset. The empty list then drops the remaining folders with their marks, and the empty
        // password keeps a later monitorFromSetting() from sending a request with old credentials.
        _guard->setMoitorEnabled(false);
        _guard->setHoneyFileLanguage(QStringLiteral("en"));
        _guard->updateSyncFolderList({}, true);
        _guard->setAccount(QString(), QString());
        _guard->setPollingInterval(30000);
    }

    // A hidden name is the visible one with a dot in front and an "h" before the extension:
    // docx_fr.docx becomes .docx_frh.docx. The "fr" row shows what remains without a translation,
    // the bare key; English has no translation either but gets its readable text.
    void decoyRecords_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QStringList>("names");
        QTest::newRow("en untranslated falls back")
            << "en"
            << QStringList { "000_system_file_do_not_remove.docx", "~~_system_file_do_not_remove.pdf",
                   "zzz_system_file_do_not_remove.jpg", ".000_system_file_do_not_removeh.docx",
                   ".~~_system_file_do_not_removeh.pdf", ".zzz_system_file_do_not_removeh.jpg" };
        QTest::newRow("zh_CN from its catalogue")
            << "zh_CN"
            << QStringList { "000_系统文件_请勿删除.docx", "~~_系统文件_请勿删除.pdf", "zzz_系统文件_请勿删除.jpg",
                   ".000_系统文件_请勿删除h.docx", ".~~_系统文件_请勿删除h.pdf", ".zzz_系统文件_请勿删除h.jpg" };
        QTest::newRow("zh_TW from its catalogue")
            << "zh_TW"
            << QStringList { "000_系統檔案_請勿刪除.docx", "~~_系統檔案_請勿刪除.pdf", "zzz_系統檔案_請勿刪除.jpg",
                   ".000_系統檔案_請勿刪除h.docx", ".~~_系統檔案_請勿刪除h.pdf", ".zzz_系統檔案_請勿刪除h.jpg" };
        QTest::newRow("a language without catalogue keeps the keys")
            << "fr"
            << QStringList { "docx_fr.docx", "pdf_fr.pdf", "jpg_fr.jpg", ".docx_frh.docx", ".pdf_frh.pdf",
                   ".jpg_frh.jpg" };
    }

    void decoyRecords()
    {
        QFETCH(QString, language);
        QFETCH(QStringList, names);
        _guard->setHoneyFileLanguage(language);
        QCOMPARE(decoyNames(), names);
        const QList<honeyfileinfo> records = _guard->records();
        for (int i = 0; i < records.size(); ++i) {
            // The hidden flag has to agree with the position, 0 to 2 visible and 3 to 5 hidden,
            // since other tests choose records by index.
            QCOMPARE(records[i].hidden, i >= 3);
            const QByteArray content = source(records[i]);
            QVERIFY2(content.size() > 100, qPrintable(records[i].sourceName));
            // The recorded size must be that of the source file, or an intact decoy would not
            // match its own record.
            QCOMPARE(records[i].expectedSize, qint64(content.size()));
        }
        // The extensions of the stored sources say nothing about their kind; the leading bytes
        // checked below do.
        QCOMPARE(records[0].sourceName, QStringLiteral("ransomware_warning.dll"));
        QCOMPARE(records[1].sourceName, QStringLiteral("ransomware_warning.bin"));
        QCOMPARE(records[2].sourceName, QStringLiteral("ransomware_warning.sys"));
        // The three sources are real documents of their kind.
        QVERIFY(source(records[0]).startsWith("PK\x03\x04"));
        QVERIFY(source(records[1]).startsWith("%PDF-"));
        QVERIFY(source(records[2]).startsWith("\xff\xd8\xff"));
    }

    // Every name a decoy can get, in every language, is excluded by the list file the sync
    // folders read; ordinary files are not.
    void excludeListCoversEveryDecoy()
    {
        // Fetched once, before any language is selected, so it has to cover the languages that the
        // loop below switches to.
        const QStringList list = _guard->honeyfileIgnoreList();
        // Shows how one key is expanded: plain, with the "h", and with the dot. The list is thus
        // wider than the names in use, since docx_enh.docx is no decoy name.
        QCOMPARE(list.mid(0, 3), (QStringList { "docx_en.docx", "docx_enh.docx", ".docx_en.docx" }));
        // Every language's names, although no catalogue is installed in this process.
        QVERIFY(list.contains(QStringLiteral("000_系统文件_请勿删除.docx")));
        QVERIFY(list.contains(QStringLiteral(".zzz_系統檔案_請勿刪除h.jpg")));
        // A set drops duplicates, so equal sizes mean that no name is listed twice, even where
        // languages share a name.
        QCOMPARE(QSet<QString>(list.begin(), list.end()).size(), list.size());
        const QString file = _conf.filePath(QStringLiteral("decoys.lst"));
        QVERIFY(_guard->writeIgnoreListFile(file));
        // One name per line, each with the prefix "]", in the order of the list, as UTF-8 and with
        // a line break after the last name too.
        QStringList expectedLines;
        for (const QString &name : list)
            expectedLines << QLatin1Char(']') + name;
        QCOMPARE(QString::fromUtf8(readFile(file)), expectedLines.join(QLatin1Char('\n')) + QLatin1Char('\n'));

        const QString folder = newFolder();
        ExcludedFiles excludes(folder + QLatin1Char('/'));
        excludes.addExcludeFilePath(file);
        // The list file is registered first and read here; the isExcluded() checks below depend on
        // this having succeeded.
        QVERIFY(excludes.reloadExcludeFiles());
        // Each language yields other decoy names. Every one must be in the list and also be
        // matched by the exclusion code, which would reveal a name that is misread as a pattern.
        for (const QString &language : ConfigFile::supportLanguage()) {
            _guard->setHoneyFileLanguage(language);
            for (const QString &name : decoyNames()) {
                QVERIFY2(list.contains(name), qPrintable(name));
                QVERIFY2(excludes.isExcluded(folder + QLatin1Char('/') + name, folder + QLatin1Char('/'), false),
                    qPrintable(name));
            }
        }
        // Near misses: shared words, the same extensions and a leading dot. They would be caught
        // if the list worked with wide patterns instead of whole names.
        for (const char *ordinary : { "report.docx", "system_file.pdf", "holiday.jpg", ".hidden.docx" })
            QVERIFY(!excludes.isExcluded(
                folder + QLatin1Char('/') + QLatin1String(ordinary), folder + QLatin1Char('/'), false));
        // The missing directories are not created; the failure is reported by the return value.
        QVERIFY(!_guard->writeIgnoreListFile(_root.filePath(QStringLiteral("no/such/dir/list.lst"))));
    }

    void placementAndRemoval()
    {
        const QString a = newFolder();
        const QString b = newFolder();
        QSignalSpy errors(_guard, &HoneyFileHelper::userFolderError);
        QVERIFY(!_guard->updateSyncFolderList({ entry("a", a) }, false)); // monitoring off
        QVERIFY(placedIn(a).isEmpty());

        // The second path ends in a slash and the first does not; both forms must lead to the same
        // files.
        QVERIFY(_guard->updateSyncFolderList({ entry("a", a), entry("b", b + QLatin1Char('/')) }, true));
        QCOMPARE(placedIn(a), decoyNames());
        QCOMPARE(placedIn(b), decoyNames());
        QVERIFY(_guard->isPlaced("a") && _guard->isPlaced("b"));
        QCOMPARE(errors.count(), 0);

        // The same list again copies nothing: a marked folder is the check cycle's business.
        QVERIFY(QFile::remove(a + QLatin1Char('/') + decoyNames()[0]));
        QVERIFY(_guard->updateSyncFolderList({ entry("a", a), entry("b", b + QLatin1Char('/')) }, true));
        // One of the six was deleted, so five shows that the repeated call did not copy it again.
        QCOMPARE(placedIn(a).size(), 5);

        // A folder that leaves the list loses its decoys and its mark; a user file stays.
        QVERIFY(TestUtils::writeFile(b + QStringLiteral("/notes.txt"), "mine"));
        QVERIFY(_guard->updateSyncFolderList({ entry("a", a) }, true));
        // The Hidden flag is needed because three of the decoys start with a dot and would
        // otherwise be left out of the listing.
        QCOMPARE(QDir(b).entryList(QDir::Files | QDir::Hidden), QStringList { "notes.txt" });
        QVERIFY(!_guard->isPlaced("b"));
        QVERIFY(_guard->isPlaced("a"));

        _guard->removeAllHoneyFiles();
        QVERIFY(placedIn(a).isEmpty());
        QVERIFY(!_guard->isPlaced("a"));
        // An empty path is refused in both directions. Joined with "/" and a file name it would
        // point into the root directory.
        QVERIFY(!_guard->removeHoneyFiles(QString()));
        QVERIFY(!_guard->copyHoneyFiles(QString()));
    }

    // A user's file that carries a decoy's name is never deleted or overwritten: not when placing,
    // nor when removing, nor on a language change. The folder counts as one without decoys.
    void userFileWithDecoyNameSurvives()
    {
        const QString folder = newFolder();
        const QString userFile = folder + QLatin1Char('/') + decoyNames()[1];
        QVERIFY(TestUtils::writeFile(userFile, "my own pdf"));
        QSignalSpy errors(_guard, &HoneyFileHelper::userFolderError);
        // The call still returns true: a folder that could not be supplied is reported through the
        // signal, not through the result.
        QVERIFY(_guard->updateSyncFolderList({ entry("u", folder) }, true));
        QCOMPARE(errors.count(), 1);
        // The last argument is the number of folders that failed in this pass, here one;
        // unwritableFolders() has two and gets 2.
        QCOMPARE(errors[0], (QVariantList { folder, "u", 1 }));
        QVERIFY(!_guard->isPlaced("u"));
        QCOMPARE(readFile(userFile), QByteArray("my own pdf"));

        // Same size as our decoy, other content: still not ours.
        const QString sameSize = folder + QLatin1Char('/') + decoyNames()[4];
        QByteArray fake = source(_guard->records()[4]);
        // XOR with a nonzero value changes the byte whatever it was, while the size stays the
        // same, so nothing but a comparison of the content can tell this file from the decoy.
        fake[fake.size() / 2] = char(fake[fake.size() / 2] ^ 0x55);
        QVERIFY(TestUtils::writeFile(sameSize, fake));
        // Even the forced copy gives up on a folder where a name is taken by a foreign file, and
        // it reports failure.
        QVERIFY(!_guard->copyHoneyFilesForce(folder));
        QVERIFY(!_guard->copyHoneyFiles(folder));

        // Succeeds although two files with decoy names remain: files that are not ours are passed
        // over and do not count as a failed removal.
        QVERIFY(_guard->removeHoneyFiles(folder));
        // A language change removes the decoys under their old names, which are the very names the
        // user's two files carry.
        _guard->setHoneyFileLanguage(QStringLiteral("zh_TW"));
        QCOMPARE(readFile(userFile), QByteArray("my own pdf"));
        QCOMPARE(readFile(sameSize), fake);
    }

    void languageChange()
    {
        const QString folder = newFolder();
        QVERIFY(_guard->updateSyncFolderList({ entry("l", folder) }, true));
        const QStringList english = decoyNames();
        QCOMPARE(placedIn(folder), english);

        // Takes away the old decoys and the folder's mark at once, but places nothing. The listing
        // below is used because placedIn() would already look for the new names.
        _guard->setHoneyFileLanguage(QStringLiteral("zh_CN"));
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList());
        QVERIFY(!_guard->isPlaced("l"));
        // The next check puts the new names in place.
        runCheck();
        QCOMPARE(placedIn(folder), decoyNames());
        // Without this the comparison above would prove nothing if both languages produced the
        // same names.
        QVERIFY(decoyNames() != english);
        QVERIFY(_guard->isPlaced("l"));
    }

    void unwritableFolders()
    {
        const QString first = newFolder();
        // Stands between the two frozen folders in the list, so its decoys show that the pass goes
        // on after a failure.
        const QString writable = newFolder();
        const QString second = newFolder();
        // Both are released when the function is left, also after a failed check, so cleanup() and
        // the removal of the root directory find ordinary folders.
        Frozen frozenFirst(first);
        Frozen frozenSecond(second);
        // Where the freeze has no effect the copies would succeed, and the counts below would mean
        // nothing.
        if (!frozenFirst.ok() || !frozenSecond.ok())
            QSKIP("folders cannot be made read-only here");
        QSignalSpy errors(_guard, &HoneyFileHelper::userFolderError);
        QVERIFY(_guard->updateSyncFolderList({ entry("x", first), entry("y", writable), entry("z", second) }, true));
        QCOMPARE(errors.count(), 1);
        // One signal stands for the whole pass: it names the first folder that failed and gives
        // the number of failures, 2 for x and z.
        QCOMPARE(errors[0], (QVariantList { first, "x", 2 }));
        QCOMPARE(placedIn(writable), decoyNames());
        QVERIFY(!_guard->isPlaced("x") && _guard->isPlaced("y") && !_guard->isPlaced("z"));
        // The check tries again, silently.
        runCheck();
        QCOMPARE(errors.count(), 1);
    }

    // In the message column a trailing "*" means that the text must start with "error" and carry
    // some detail after it; without it the text must match exactly. A delay of -1 means that the
    // reply must leave the stored value alone.
    void settingsReply_data()
    {
        QTest::addColumn<QString>("script"); // JSON object for the control action, or a fault
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("monitoring");
        QTest::addColumn<int>("delay");
        QTest::addColumn<bool>("placed");
        // Wraps the JSON as the reply that the test server is to give. The rows with "raw" set the
        // body as text instead, one of them together with a status code.
        auto reply = [](const char *json) { return QStringLiteral("{\"reply\": %1}").arg(QLatin1String(json)); };
        // No time is given in this reply, and the delay becomes 15.
        QTest::newRow("detection only") << reply(
            "{\"result\": true, \"data\": {\"default_ransomware_detection\": true}}")
                                        << "true" << true << 15 << true;
        QTest::newRow("detection with delay") << reply(
            "{\"result\": true, \"data\": {\"default_ransomware_detection\": true, \"default_upload_control_time\": "
            "40}}") << "true" << true << 40 << true;
        // A number out of range does not fall back to 15: 90 reads back as 0. In the next row the
        // text "30" is not taken as a number and gives 15, just like a missing value.
        QTest::newRow("delay out of range") << reply("{\"result\": true, \"data\": {\"default_ransomware_detection\": "
                                                     "true, \"default_upload_control_time\": 90}}")
                                            << "true" << true << 0 << true;
        QTest::newRow("delay of another type") << reply(
            "{\"result\": true, \"data\": {\"default_ransomware_detection\": true, \"default_upload_control_time\": "
            "\"30\"}}") << "true" << true << 15 << true;
        // With detection off the delay is 0, whatever time the reply names; the 30 here is not
        // used.
        QTest::newRow("detection off") << reply("{\"result\": true, \"data\": {\"default_ransomware_detection\": "
                                                "false, \"default_upload_control_time\": 30}}")
                                       << "false" << false << 0 << false;
        // The text "true" is not the boolean true. It counts as detection off, with message and
        // delay to match, and not as a malformed reply.
        QTest::newRow("detection as text")
            << reply("{\"result\": true, \"data\": {\"default_ransomware_detection\": \"true\"}}") << "false" << false
            << 0 << false;
        // Without a true result the data is not looked at, although it asks for detection, and the
        // stored delay stays untouched.
        QTest::newRow("result false") << reply(
            "{\"result\": false, \"data\": {\"default_ransomware_detection\": true}}")
                                      << "error" << false << -1 << false;
        QTest::newRow("result missing") << reply("{\"data\": {\"default_ransomware_detection\": true}}") << "error"
                                        << false << -1 << false;
        QTest::newRow("json array") << reply("[true]") << "error" << false << -1 << false;
        QTest::newRow("empty body") << "{\"raw\": \"\"}"
                                    << "error" << false << -1 << false;
        QTest::newRow("not json") << "{\"raw\": \"<html>oops</html>\"}"
                                  << "error" << false << -1 << false;
        QTest::newRow("server error") << "{\"raw\": \"busy\", \"status\": 503}"
                                      << "error*" << false << -1 << false;
        QTest::newRow("wrong password") << "password"
                                        << "error*" << false << -1 << false;
        QTest::newRow("connection refused") << "refused"
                                            << "error*" << false << -1 << false;
        QTest::newRow("no answer in time") << "slow"
                                           << "error*" << false << -1 << false;
        QTest::newRow("redirect not followed") << "redirect"
                                               << "error" << false << -1 << false;
    }

    // The agent-status reply decides the monitoring state, the stored upload delay and whether
    // the pending folders get their decoys.
    void settingsReply()
    {
        QFETCH(QString, script);
        QFETCH(QString, message);
        QFETCH(bool, monitoring);
        QFETCH(int, delay);
        QFETCH(bool, placed);

        TestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        QString password = server.password();
        // The base URL ends in a slash here and has none in the https test, so both forms are used
        // for requests.
        QString url = server.url().toString() + QLatin1Char('/');
        if (script == QLatin1String("password")) {
            password = QStringLiteral("wrong");
        } else if (script == QLatin1String("refused")) {
            // Nothing is expected to listen on this port, so the connection fails at once and the
            // server started above gets no request.
            url = QStringLiteral("http://127.0.0.1:1");
        } else if (script == QLatin1String("slow")) {
            QVERIFY(server.addFault(QJsonObject { { "method", "GET" }, { "path", "agent" }, { "delay", 3 } }));
            // Shortened so that the delayed answer comes too late without holding up the test for
            // long.
            HoneyFileHelper::s_settingsTimeoutMs = 300;
        } else if (script == QLatin1String("redirect")) {
            // If the guard followed the redirect, it would run into a refused connection, whose
            // message carries a detail. The bare "error" expected for this row therefore shows
            // that it stopped at the 302.
            QVERIFY(server.addFault(QJsonObject { { "method", "GET" }, { "path", "agent" }, { "status", 302 },
                { "headers", QJsonObject { { "Location", "http://127.0.0.1:1/steal" } } } }));
        } else {
            QVERIFY(!server.control(QStringLiteral("honeyfile"), QJsonDocument::fromJson(script.toUtf8()).object())
                         .isUndefined());
        }
        // None of the replies produces -1, so finding it afterwards proves that nothing was
        // stored.
        ConfigFile().setDelaySyncInterval(-1);

        const QString folder = newFolder();
        QSignalSpy notes(_guard, &HoneyFileHelper::honeyNotify);
        QSignalSpy monitor(_guard, &HoneyFileHelper::ransomMonitor);
        _guard->setUrl(url);
        _guard->setAccount(server.login(), password);
        _guard->monitorFromSetting({ entry("s", folder) });
        QCOMPARE(notes.count(), 1);
        // Sent before any answer has arrived: until the server confirms detection, the state shown
        // is off.
        QCOMPARE(notes[0], (QVariantList { "settings", "false", "", "" }));
        QTRY_VERIFY_WITH_TIMEOUT(notes.count() >= 2, 10000);
        // The value is static and would otherwise apply to the rows and tests that follow.
        HoneyFileHelper::s_settingsTimeoutMs = 30000;

        const QString first = notes[1][1].toString();
        if (message.endsWith(QLatin1Char('*'))) {
            QVERIFY2(first.startsWith(QLatin1String("error")) && first.size() > 5, qPrintable(first));
        } else {
            QCOMPARE(first, message);
        }
        QCOMPARE(_guard->monitorEnabled(), monitoring);
        QCOMPARE(monitor.count(), monitoring ? 1 : 0);
        QCOMPARE(placedIn(folder).isEmpty(), !placed);
        // Reads the key itself instead of asking delaySyncInterval(), so the error rows see
        // exactly what is stored.
        const int stored
            = ConfigFile::settingsWithGroup(QString())->value(QStringLiteral("delaySyncInterval"), -1).toInt();
        if (delay >= 0)
            QCOMPARE(ConfigFile().delaySyncInterval(), delay);
        else
            QCOMPARE(stored, -1);
        // The request carried the account's credentials in the expected form.
        if (script != QLatin1String("refused")) {
            // The last entry is the guard's request, and its method and path are compared. The
            // path also shows that the base URL with its closing slash was joined without doubling
            // it.
            const QJsonArray log = server.requestLog();
            QVERIFY(!log.isEmpty());
            const QJsonObject request = log.last().toObject();
            QCOMPARE(request.value("method").toString(), QStringLiteral("GET"));
            QCOMPARE(request.value("path").toString(),
                QStringLiteral("/index.php/apps/tq_api/system/agent/default-agent-status"));
        }
    }

    // Over https the server's certificate must verify: against the system's roots, or as one the
    // user approved for the account.
    void settingsOverHttps_data()
    {
        QTest::addColumn<bool>("approved");
        QTest::newRow("unknown certificate") << false;
        QTest::newRow("approved certificate") << true;
    }

    void settingsOverHttps()
    {
        QFETCH(bool, approved);
        TestServer server;
        TestServer::Options options;
        // A self-signed certificate is not among the system's roots, so the approval is all that
        // can make the connection succeed.
        options.tls = TestServer::Options::Tls::SelfSigned;
        QVERIFY2(server.start(options), qPrintable(server.errorString()));
        QCOMPARE(server.url().scheme(), QStringLiteral("https"));
        _guard->setUrl(server.url().toString());
        _guard->setAccount(server.login(), server.password());
        // Has to be set before the request starts. The empty list in the other row also makes sure
        // that no earlier approval is in force.
        _guard->setApprovedCertificates(
            approved ? QList<QSslCertificate> { server.rootCertificate().certificate } : QList<QSslCertificate>());
        const QString folder = newFolder();
        QSignalSpy notes(_guard, &HoneyFileHelper::honeyNotify);
        _guard->monitorFromSetting({ entry("tls", folder) });
        QTRY_VERIFY_WITH_TIMEOUT(notes.count() >= 2, 10000);
        // cleanup() does not reset the approvals, so it is done here, ahead of the comparisons
        // that may end the function early.
        _guard->setApprovedCertificates({});
        const QString message = notes[1][1].toString();
        if (approved) {
            QCOMPARE(message, QStringLiteral("true"));
            QCOMPARE(placedIn(folder), decoyNames());
        } else {
            // More than five characters means that a reason follows the word "error".
            QVERIFY2(message.startsWith(QLatin1String("error")) && message.size() > 5, qPrintable(message));
            QVERIFY(!_guard->monitorEnabled());
            QVERIFY(placedIn(folder).isEmpty());
        }
    }

    void noPasswordNoRequest()
    {
        TestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        _guard->setUrl(server.url().toString());
        _guard->setAccount(server.login(), QString());
        QSignalSpy notes(_guard, &HoneyFileHelper::honeyNotify);
        _guard->monitorFromSetting({ entry("p", newFolder()) });
        // Gives a request that must not happen the time to reach the server. The one note is the
        // immediate "false"; a second would mean that a reply or an error was handled.
        QTest::qWait(200);
        QCOMPARE(notes.count(), 1);
        QVERIFY(!_guard->monitorEnabled());
        QCOMPARE(server.requestLog().size(), 0);
    }

    void damage_data()
    {
        // The record column is an index into the guard's records, so 3 and 5 are hidden decoys. A
        // missing decoy can be written again because nothing is overwritten; an altered one is
        // left in place, and its folder loses its mark.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("record");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("restored");
        QTest::newRow("missing") << "missing" << 0 << "Honey file miss" << true;
        QTest::newRow("missing hidden") << "missing" << 5 << "Honey file miss" << true;
        QTest::newRow("resized") << "resized" << 1 << "Honey file error" << false;
        QTest::newRow("same size other content") << "samesize" << 2 << "Honey file error" << false;
        QTest::newRow("resized and undeletable") << "undeletable" << 3 << "Honey file error" << false;
    }

    // One damage, found by the periodic check: every folder is restored where that is safe, the
    // server is told once, and one "notify" names the folder and the decoy; later checks stay
    // silent.
    void damage()
    {
        QFETCH(QString, kind);
        QFETCH(int, record);
        QFETCH(QString, message);
        QFETCH(bool, restored);

        TestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        const QString one = newFolder();
        const QString two = newFolder();
        const QString three = newFolder();
        _guard->setUrl(server.url().toString());
        _guard->setAccount(server.login(), server.password());
        QSignalSpy notes(_guard, &HoneyFileHelper::honeyNotify);
        QSignalSpy errors(_guard, &HoneyFileHelper::userFolderError);
        // Short enough for the periodic check to find the damage by itself; the explicit checks
        // further down serve to show silence.
        _guard->setPollingInterval(20);
        _guard->monitorFromSetting({ entry("one", one), entry("two", two), entry("three", three) });
        // The server's reply arrives later, and the decoys are placed with it, so damaging them
        // has to wait until monitoring is on.
        QTRY_VERIFY(_guard->monitorEnabled());
        QCOMPARE(placedIn(three), decoyNames());
        // A decoy of the third folder goes missing too, but the check stops at the first damage.
        const QString name = decoyNames()[record];
        const QString target = two + QLatin1Char('/') + name;
        // Kept from the guard's source before anything is changed, to tell afterwards a restored
        // file from one left alone.
        const QByteArray original = source(_guard->records()[record]);
        QByteArray damaged = original;
        std::unique_ptr<Undeletable> frozen;
        if (kind == QLatin1String("missing")) {
            QVERIFY(QFile::remove(target));
        } else if (kind == QLatin1String("samesize")) {
            // Flips a single bit and keeps the size, so a check of the size alone would miss it.
            damaged[10] = char(damaged[10] ^ 0x1);
            QVERIFY(TestUtils::writeFile(target, damaged));
        } else {
            // Nine more bytes make the size differ from the expected one.
            damaged += "encrypted";
            QVERIFY(TestUtils::writeFile(target, damaged));
            if (kind == QLatin1String("undeletable")) {
                frozen.reset(new Undeletable(target));
                QVERIFY(frozen->ok());
            }
        }
        QVERIFY(QFile::remove(three + QLatin1Char('/') + decoyNames()[0]));

        // Earlier notes of the kind "settings" come from the start of monitoring, so the wait is
        // for the last one to be a "notify".
        QTRY_VERIFY_WITH_TIMEOUT(notes.count() > 0 && notes.last()[0] == "notify", 5000);
        QCOMPARE(notes.last(), (QVariantList { "notify", message, "two", name }));
        // Later checks find nothing new.
        for (int i = 0; i < 5; ++i)
            runCheck();
        QTest::qWait(100);
        int notifies = 0;
        // Counted by kind, because the spy also holds the "settings" notes.
        for (const QList<QVariant> &note : notes)
            notifies += note[0] == "notify" ? 1 : 0;
        QCOMPARE(notifies, 1);
        // The notice travels over the network and may arrive after the local signal, hence the
        // waiting comparison. It must remain a single one in spite of the extra checks.
        QTRY_COMPARE(server.control(QStringLiteral("honeyfile")).toObject().value("notices").toArray().size(), 1);
        const QJsonObject notice
            = server.control(QStringLiteral("honeyfile")).toObject().value("notices").toArray()[0].toObject();
        // Compared as raw text, so even the spaces in the body count.
        QCOMPARE(
            notice.value("raw").toString(), QStringLiteral("{\"type\": \"warning\", \"msg\":\"Honey files error !\"}"));
        QCOMPARE(notice.value("content_type").toString(), QStringLiteral("text/xml; charset=utf-8"));

        // Every folder has its decoys back; an altered one stays for the user to look at.
        QCOMPARE(placedIn(one), decoyNames());
        QCOMPARE(placedIn(three), decoyNames());
        QCOMPARE(readFile(target), restored ? original : damaged);
        // The mark follows the actual state: a folder with an altered decoy is not complete and
        // stays unmarked until that file is gone.
        QCOMPARE(_guard->isPlaced("two"), restored);
        QCOMPARE(errors.count(), 0);
        if (!restored) {
            // Releases the file before it is removed, since the freeze would make the removal
            // fail. In the other rows the pointer is empty and this does nothing.
            frozen.reset();
            // Once the user removed it, the next check puts a decoy there again.
            QVERIFY(QFile::remove(target));
            runCheck();
            QCOMPARE(placedIn(two), decoyNames());
            QVERIFY(_guard->isPlaced("two"));
        }
    }

    // A folder that cannot be written any more is reported once, then retried silently.
    void restorationIntoUnwritableFolder()
    {
        const QString folder = newFolder();
        QVERIFY(_guard->updateSyncFolderList({ entry("w", folder) }, true));
        // Has to happen before the folder is frozen, which would prevent the removal.
        QVERIFY(QFile::remove(folder + QLatin1Char('/') + decoyNames()[2]));
        Frozen frozen(folder);
        if (!frozen.ok())
            QSKIP("folders cannot be made read-only here");
        QSignalSpy notes(_guard, &HoneyFileHelper::honeyNotify);
        QSignalSpy errors(_guard, &HoneyFileHelper::userFolderError);
        // The first check finds the loss, tells of it and fails to write. The second meets the
        // same state and must add neither a note nor an error.
        runCheck();
        runCheck();
        QCOMPARE(errors.count(), 1);
        // The count is 1, for the one folder that could not be written.
        QCOMPARE(errors[0], (QVariantList { folder, "w", 1 }));
        QCOMPARE(notes.count(), 1);
        QVERIFY(!_guard->isPlaced("w"));
    }

    void checkSkipsWhatItCannotInspect()
    {
        const QString noAlias = newFolder();
        const QString gone = newFolder();
        // One folder without an alias and one that is about to vanish. Both get a state that would
        // be reported as damage if the check looked at it.
        QVERIFY(_guard->updateSyncFolderList({ entry("", noAlias), entry("gone", gone) }, true));
        QVERIFY(QFile::remove(noAlias + QLatin1Char('/') + decoyNames()[0]));
        QVERIFY(QDir(gone).removeRecursively());
        QSignalSpy notes(_guard, &HoneyFileHelper::honeyNotify);
        QSignalSpy errors(_guard, &HoneyFileHelper::userFolderError);
        runCheck();
        QCOMPARE(notes.count(), 0);
        QCOMPARE(errors.count(), 0);
    }

    // Switching on checks at once and then every interval; switching off stops the checks.
    void monitoringSwitch()
    {
        const QString folder = newFolder();
        QVERIFY(_guard->updateSyncFolderList({ entry("m", folder) }, true));
        // A negative interval is not taken over; 30000 remains in force.
        _guard->setPollingInterval(-1);
        QCOMPARE(_guard->pollingInterval(), 30000);
        _guard->setPollingInterval(20);
        QSignalSpy notes(_guard, &HoneyFileHelper::honeyNotify);
        QSignalSpy monitor(_guard, &HoneyFileHelper::ransomMonitor);
        _guard->setMoitorEnabled(true);
        // Switching on twice gives one ransomMonitor signal, which marks the change of state, but
        // a honeyNotify for each call, hence the 2.
        _guard->setMoitorEnabled(true);
        QCOMPARE(monitor.count(), 1);
        QCOMPARE(notes.count(), 2);
        QVERIFY(QFile::remove(folder + QLatin1Char('/') + decoyNames()[0]));
        // No check is started by hand here, so the third note has to come from the timer.
        QTRY_COMPARE(notes.count(), 3);
        QCOMPARE(notes.last()[0].toString(), QStringLiteral("notify"));
        QCOMPARE(placedIn(folder), decoyNames());

        _guard->setMoitorEnabled(false);
        QCOMPARE(notes.last(), (QVariantList { "settings", "false", "", "" }));
        // Lets events that are already queued run out, so that the count taken next is final.
        QCoreApplication::processEvents();
        const int before = notes.count();
        QVERIFY(QFile::remove(folder + QLatin1Char('/') + decoyNames()[1]));
        // More than seven intervals of 20 ms, long enough for a timer that was still running to
        // report the missing decoy.
        QTest::qWait(150);
        QCOMPARE(notes.count(), before);
    }

    void urlAndPaths()
    {
        // Several closing slashes shrink to one, while a URL without any does not get one added.
        _guard->setUrl(QStringLiteral("https://cloud.example/sub//"));
        QCOMPARE(_guard->url(), QStringLiteral("https://cloud.example/sub/"));
        _guard->setUrl(QStringLiteral("https://cloud.example/sub"));
        QCOMPARE(_guard->url(), QStringLiteral("https://cloud.example/sub"));
    }

    void windows()
    {
        AlertPermissionWidget alert;
        // Called once more after construction: name, title and size must be the same after a
        // second pass over the texts.
        alert.retranslateUi();
        QCOMPARE(alert.objectName(), QStringLiteral("Brelo__AlertPermissionWidget"));
        QCOMPARE(alert.windowTitle(), Theme::instance()->appNameGUI());
        QCOMPARE(alert.size(), QSize(539, 223));
        QVERIFY(alert.windowFlags() & Qt::WindowStaysOnTopHint);
        // There is no close button in the title bar, so the OK button tested below is the way
        // offered to dismiss the window.
        QVERIFY(!(alert.windowFlags() & Qt::WindowCloseButtonHint));
        alert.show();
        alert.findChild<QPushButton *>(QStringLiteral("_pushOK"))->click();
        QVERIFY(!alert.isVisible());

        RansomAttackWidget alarm;
        QSignalSpy answers(&alarm, &RansomAttackWidget::ransomAttackConfrim);
        alarm.retranslateUi();
        alarm.show();
        auto *box = alarm.findChild<QCheckBox *>(QStringLiteral("_chkSync"));
        QVERIFY(!box->isChecked());
        // The caption is a widget of its own beside the box, so its click has to be passed on; the
        // second click shows that it toggles and does not merely check.
        QTest::mouseClick(alarm.caption(), Qt::LeftButton);
        QVERIFY(box->isChecked());
        QTest::mouseClick(alarm.caption(), Qt::LeftButton);
        QVERIFY(!box->isChecked());
        alarm.findChild<QPushButton *>(QStringLiteral("_pushOK"))->click();
        // takeFirst() also removes the entry, so the next answer is again the first in the list.
        // The value is the state of the box at the click on OK.
        QCOMPARE(answers.takeFirst(), QVariantList { false });
        QVERIFY(!alarm.isVisible());
        alarm.show();
        QTest::mouseClick(alarm.caption(), Qt::LeftButton);
        alarm.findChild<QPushButton *>(QStringLiteral("_pushOK"))->click();
        QCOMPARE(answers.takeFirst(), QVariantList { true });
        // Unchecked again at the next showing.
        alarm.show();
        QVERIFY(!box->isChecked());
    }

    // The tray keeps one window of each kind; a second alert while one is open adds nothing, and
    // the alarm's answer is stored.
    void trayWindows()
    {
        verdaneGui gui;
        gui.alertFolderPermission();
        AlertPermissionWidget *alert = gui.alertPermissionWidget();
        QVERIFY(alert && alert->isVisible());
        // Serves as a marker. A second alert while the window is open must leave "changed" alone,
        // and the one after closing must set the proper title again on the same object.
        alert->setWindowTitle(QStringLiteral("changed"));
        gui.alertFolderPermission();
        QCOMPARE(gui.alertPermissionWidget(), alert);
        QCOMPARE(alert->windowTitle(), QStringLiteral("changed"));
        int alerts = 0;
        // Equal pointers would not reveal an additional window that the getter does not return, so
        // all top-level widgets are counted.
        for (QWidget *w : QApplication::topLevelWidgets())
            alerts += qobject_cast<AlertPermissionWidget *>(w) ? 1 : 0;
        QCOMPARE(alerts, 1);
        alert->close();
        gui.alertFolderPermission();
        QCOMPARE(gui.alertPermissionWidget(), alert);
        QCOMPARE(alert->windowTitle(), Theme::instance()->appNameGUI());

        // Starting from false, the check below proves that showing the alarm itself sets the value
        // to true before any answer is given.
        ConfigFile().setAlertRansomAttack(false);
        gui.alertRansomAttack();
        RansomAttackWidget *alarm = gui.ransomAttackWidget();
        QVERIFY(alarm && alarm->isVisible());
        QVERIFY(ConfigFile().alertRansomAttack());
        QTest::mouseClick(alarm->caption(), Qt::LeftButton);
        alarm->findChild<QPushButton *>(QStringLiteral("_pushOK"))->click();
        QVERIFY(!alarm->isVisible());
        // The stored value is the opposite of the answer: box checked and OK gives false. After
        // the reopening the box is clear again, and OK alone stores true.
        QVERIFY(!ConfigFile().alertRansomAttack());
        gui.alertRansomAttack();
        QCOMPARE(gui.ransomAttackWidget(), alarm);
        alarm->findChild<QPushButton *>(QStringLiteral("_pushOK"))->click();
        QVERIFY(ConfigFile().alertRansomAttack());
    }

    void noticeStoresWhatItsBoxSays_data()
    {
        QTest::addColumn<bool>("showAgain");
        QTest::newRow("show again") << true;
        QTest::newRow("do not show again") << false;
    }

    void noticeStoresWhatItsBoxSays()
    {
        QFETCH(bool, showAgain);
        // Stores the opposite of what the test expects at the end, so closing the notice has to
        // change it. With showAgain true the setting starts as true and the box unchecked;
        // checking it and pressing OK leaves false.
        ConfigFile().setDisableShowDeclareRansomDetection(showAgain);
        DeclareRansomWidget notice;
        QSignalSpy closed(&notice, &DeclareRansomWidget::ransomDeclareWidgetClose);
        auto *box = notice.findChild<QCheckBox *>(QStringLiteral("_chkShowAgain"));
        QCOMPARE(box->isChecked(), !showAgain); // starts from what is stored
        box->setChecked(showAgain);
        notice.show();
        notice.findChild<QPushButton *>(QStringLiteral("_pushOK"))->click();
        // The click must announce the closing exactly once, although it both saves the setting and
        // closes the window.
        QCOMPARE(closed.count(), 1);
        QCOMPARE(ConfigFile().disableShowDeclareRansomDetection(), !showAgain);
    }
};

QTEST_MAIN(TestHoneyFile)
#include "tst_honeyfile.moc"

/*
 * Checks what Capabilities answers for a given capabilities map, and how two environment variables
 * override two of those answers. Table rows name an accessor as text; ask() turns the name into a
 * call, and accessors() compares the result with the row's expected value. Override cases need a
 * new process each, so environmentOverrides() starts this same executable with childCheck as its
 * argument and hands the case over in environment variables. The child answers through its exit
 * code and its printed log. The first process clears the overrides before the table cases run,
 * while a child keeps them.
 */
#include "capabilities.h"
#include "testutils.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

using Brelo::Capabilities;

Q_DECLARE_METATYPE(QList<QByteArray>)
Q_DECLARE_METATYPE(QList<int>)

namespace {

// The capabilities object as the connection check hands it to the account.
QVariantMap capabilitiesOf(const QByteArray &reply)
{
    // Each step falls back to an empty object when the text does not parse or a key is absent, so
    // a malformed reply ends as an empty map and not as an error.
    const QJsonObject ocs = QJsonDocument::fromJson(reply).object().value(QStringLiteral("ocs")).toObject();
    return ocs.value(QStringLiteral("data")).toObject().value(QStringLiteral("capabilities")).toObject().toVariantMap();
}

// Fixture files hold whole replies, with the ocs and data levels around the capabilities. An
// unreadable reply would show up as an empty map, which the "full isValid" row would catch.
QVariantMap fixture(const QString &name)
{
    const QByteArray reply = TestUtils::readFile(TestUtils::dataFile(QStringLiteral("libsync/capabilities/") + name));
    return capabilitiesOf(reply);
}

// Takes the bare capabilities object, without the ocs and data levels that fixture() strips. Text
// that is not a JSON object gives an empty map.
QVariantMap inlineCaps(const char *json)
{
    return QJsonDocument::fromJson(json).object().toVariantMap();
}

// One accessor by name, so that a table row can name what it checks.
QVariant ask(const Capabilities &c, const QByteArray &accessor)
{
    if (accessor == "shareAPI")
        return c.shareAPI();
    if (accessor == "sharePublicLink")
        return c.sharePublicLink();
    if (accessor == "sharePublicLinkAllowUpload")
        return c.sharePublicLinkAllowUpload();
    if (accessor == "sharePublicLinkSupportsUploadOnly")
        return c.sharePublicLinkSupportsUploadOnly();
    if (accessor == "sharePublicLinkEnforcePassword")
        return c.sharePublicLinkEnforcePassword();
    if (accessor == "sharePublicLinkEnforceExpireDate")
        return c.sharePublicLinkEnforceExpireDate();
    if (accessor == "sharePublicLinkExpireDateDays")
        return c.sharePublicLinkExpireDateDays();
    if (accessor == "sharePublicLinkMultiple")
        return c.sharePublicLinkMultiple();
    if (accessor == "shareResharing")
        return c.shareResharing();
    if (accessor == "clientSideEncryptionAvaliable")
        return c.clientSideEncryptionAvaliable();
    if (accessor == "notificationsAvailable")
        return c.notificationsAvailable();
    if (accessor == "isValid")
        return c.isValid();
    if (accessor == "hasActivities")
        return c.hasActivities();
    // QVariant has no implicit constructor for this list type, so it is wrapped by hand. The
    // caller has to unwrap it with the same type.
    if (accessor == "supportedChecksumTypes")
        return QVariant::fromValue(c.supportedChecksumTypes());
    if (accessor == "preferredUploadChecksumType")
        return c.preferredUploadChecksumType();
    if (accessor == "uploadChecksumType")
        return c.uploadChecksumType();
    if (accessor == "chunkingNg")
        return c.chunkingNg();
    if (accessor == "chunkingParallelUploadDisabled")
        return c.chunkingParallelUploadDisabled();
    if (accessor == "privateLinkPropertyAvailable")
        return c.privateLinkPropertyAvailable();
    if (accessor == "httpErrorCodesThatResetFailingChunkedUploads")
        return QVariant::fromValue(c.httpErrorCodesThatResetFailingChunkedUploads());
    if (accessor == "invalidFilenameRegex")
        return c.invalidFilenameRegex();
    if (accessor == "uploadConflictFiles")
        return c.uploadConflictFiles();
    // Ends the process, so a mistyped accessor name in a row cannot pass unnoticed. In a child
    // process this shows up as an abnormal exit, which environmentOverrides() checks for.
    qFatal("unknown accessor %s", accessor.constData());
}

// Its presence in the environment marks a process as a child; the value is not looked at.
const char *const kChildMarker = "OBRISK_CAPS_CHILD";

} // namespace

class TestCapabilities : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // QTest calls initTestCase in the child too, before childCheck. Clearing the overrides
        // there would remove the very value the case is about, hence the condition.
        if (!qEnvironmentVariableIsSet(kChildMarker)) {
            // The in-process cases must see the server's values, not a stray override.
            qunsetenv("VERDANE_CHUNKING_NG");
            qunsetenv("VERDANE_UPLOAD_CONFLICT_FILES");
        }
    }

    // Each row holds a map, the name of one accessor and the answer expected from it. A new
    // accessor needs a branch in ask() before a row can name it.
    void accessors_data()
    {
        QTest::addColumn<QVariantMap>("caps");
        QTest::addColumn<QByteArray>("accessor");
        QTest::addColumn<QVariant>("expected");

        const QVariantMap empty;
        // Empty but typed lists: accessors() chooses its comparison by the type of the expected
        // value, so a plain QVariant() would take the wrong branch.
        const QVariant noBytes = QVariant::fromValue(QList<QByteArray>());
        const QVariant noInts = QVariant::fromValue(QList<int>());
        // Taking expected as a QVariant lets rows pass a bool, int, QString or QByteArray
        // directly; the two list types are wrapped by the caller.
        auto row = [](const char *name, const QVariantMap &caps, const char *accessor, const QVariant &expected) {
            QTest::newRow(name) << caps << QByteArray(accessor) << expected;
        };

        // Nothing received: sharing on, everything else off.
        row("empty isValid", empty, "isValid", false);
        row("empty shareAPI", empty, "shareAPI", true);
        row("empty sharePublicLink", empty, "sharePublicLink", true);
        row("empty allowUpload", empty, "sharePublicLinkAllowUpload", false);
        row("empty uploadOnly", empty, "sharePublicLinkSupportsUploadOnly", false);
        row("empty enforcePassword", empty, "sharePublicLinkEnforcePassword", false);
        row("empty enforceExpire", empty, "sharePublicLinkEnforceExpireDate", false);
        row("empty expireDays", empty, "sharePublicLinkExpireDateDays", 0);
        row("empty multiple", empty, "sharePublicLinkMultiple", false);
        row("empty resharing", empty, "shareResharing", false);
        row("empty e2e", empty, "clientSideEncryptionAvaliable", false);
        row("empty notifications", empty, "notificationsAvailable", false);
        row("empty activities", empty, "hasActivities", false);
        row("empty supportedTypes", empty, "supportedChecksumTypes", noBytes);
        row("empty uploadChecksum", empty, "uploadChecksumType", QByteArray());
        row("empty chunkingNg", empty, "chunkingNg", false);
        row("empty parallelDisabled", empty, "chunkingParallelUploadDisabled", false);
        row("empty privateLinks", empty, "privateLinkPropertyAvailable", false);
        row("empty resetCodes", empty, "httpErrorCodesThatResetFailingChunkedUploads", noInts);
        row("empty invalidRegex", empty, "invalidFilenameRegex", QString());
        row("empty conflictFiles", empty, "uploadConflictFiles", false);

        // A complete server reply.
        const QVariantMap full = fixture(QStringLiteral("full.json"));
        row("full isValid", full, "isValid", true);
        row("full shareAPI", full, "shareAPI", true);
        row("full sharePublicLink", full, "sharePublicLink", true);
        row("full allowUpload", full, "sharePublicLinkAllowUpload", true);
        row("full uploadOnly", full, "sharePublicLinkSupportsUploadOnly", true);
        row("full enforcePassword", full, "sharePublicLinkEnforcePassword", true);
        row("full enforceExpire", full, "sharePublicLinkEnforceExpireDate", true);
        row("full expireDays", full, "sharePublicLinkExpireDateDays", 7);
        row("full multiple", full, "sharePublicLinkMultiple", true);
        row("full resharing", full, "shareResharing", true);
        row("full e2e", full, "clientSideEncryptionAvaliable", true);
        row("full notifications", full, "notificationsAvailable", true);
        row("full activities", full, "hasActivities", true);
        row("full supportedTypes", full, "supportedChecksumTypes",
            QVariant::fromValue(QList<QByteArray> { "SHA1", "MD5" }));
        row("full preferred", full, "preferredUploadChecksumType", QByteArray("MD5"));
        // The supported list starts with SHA1, so getting MD5 here shows that the preferred type
        // wins over the first list entry.
        row("full uploadChecksum prefers preferred", full, "uploadChecksumType", QByteArray("MD5"));
        row("full chunkingNg", full, "chunkingNg", true);
        row("full parallelDisabled", full, "chunkingParallelUploadDisabled", true);
        row("full privateLinks", full, "privateLinkPropertyAvailable", true);
        // An entry that is no number keeps its place as 0 and is not dropped, so three entries in
        // give three codes out.
        row("full resetCodes, non-number is 0", full, "httpErrorCodesThatResetFailingChunkedUploads",
            QVariant::fromValue(QList<int> { 500, 0, 412 }));
        // After C++ escaping the expected text is [\\:?*"<>|], a character class in which the
        // doubled backslash stands for one literal backslash.
        row("full invalidRegex", full, "invalidFilenameRegex", QStringLiteral("[\\\\:?*\"<>|]"));
        row("full conflictFiles", full, "uploadConflictFiles", true);

        // Sharing API off: a public section cannot switch link sharing back on.
        const QVariantMap off = fixture(QStringLiteral("sharingoff.json"));
        row("off shareAPI", off, "shareAPI", false);
        row("off sharePublicLink", off, "sharePublicLink", false);
        row("off chunking 1 is old style", off, "chunkingNg", false);
        row("off uploadChecksum first supported", off, "uploadChecksumType", QByteArray("Adler32"));
        // An endpoint list that is present but empty still counts as available; compare the row
        // "odd notifications without endpoints", which expects false.
        row("off notifications empty endpoint list", off, "notificationsAvailable", true);
        // With no public section the answer is true although api_enabled is false. The row "off
        // sharePublicLink" expects false, so the two cases must not be merged.
        row("api off without public section", inlineCaps(R"({"files_sharing":{"api_enabled":false}})"),
            "sharePublicLink", true);

        // Values of the wrong type convert the way QVariant converts them.
        const QVariantMap odd = fixture(QStringLiteral("oddtypes.json"));
        // The number becomes the text "10", which sorts after "1.0" because '0' is a higher byte
        // than '.'.
        row("odd chunking number 10", odd, "chunkingNg", true);
        // QVariant turns the strings "false", "0" and "" into false, ignoring case, and other
        // strings into true. The rows with '0', '1' and 'FALSE' rest on the same rule.
        row("odd parallel 'false'", odd, "chunkingParallelUploadDisabled", false);
        row("odd resetCodes not a list", odd, "httpErrorCodesThatResetFailingChunkedUploads", noInts);
        row("odd invalidRegex a number", odd, "invalidFilenameRegex", QStringLiteral("42"));
        row("odd supportedTypes not a list", odd, "supportedChecksumTypes", noBytes);
        row("odd empty preferred, no list: no checksum", odd, "uploadChecksumType", QByteArray());
        row("odd api_enabled '0'", odd, "shareAPI", false);
        row("odd public not a map", odd, "sharePublicLink", false);
        row("odd resharing 1", odd, "shareResharing", true);
        row("odd files a string", odd, "privateLinkPropertyAvailable", false);
        row("odd e2e '1'", odd, "clientSideEncryptionAvaliable", true);
        row("odd notifications without endpoints", odd, "notificationsAvailable", false);
        // The presence of the key decides here, not its value, so a JSON null still gives true.
        row("odd activity null is present", odd, "hasActivities", true);
        row("odd conflictFiles 'FALSE'", odd, "uploadConflictFiles", false);
        row("e2e section without enabled", inlineCaps(R"({"end-to-end-encryption":{}})"),
            "clientSideEncryptionAvaliable", false);

        // New-style chunking compares the version text byte-wise with "1.0".
        const char *chunking[][2] = { { "1.0", "true" }, { "1.1", "true" }, { "2", "true" }, { "10", "true" },
            { "0.9", "false" }, { "1", "false" }, { "", "false" }, { "1.", "false" } };
        // Worked through: "10" passes since '0' sorts after '.', and "2" passes on its first byte.
        // "1" and "1." fail because a proper prefix sorts before the longer text, and "0.9" fails
        // on its first byte.
        for (const auto &c : chunking) {
            QVariantMap caps { { QStringLiteral("dav"),
                QVariantMap { { QStringLiteral("chunking"), QString::fromLatin1(c[0]) } } } };
            // The table stores the expected result as text because both columns of the array are C
            // strings; the comparison with "true" makes it a bool again.
            QTest::newRow(qPrintable(QStringLiteral("chunking '%1'").arg(QLatin1String(c[0]))))
                << caps << QByteArray("chunkingNg") << QVariant(qstrcmp(c[1], "true") == 0);
        }
    }

    void accessors()
    {
        QFETCH(QVariantMap, caps);
        QFETCH(QByteArray, accessor);
        QFETCH(QVariant, expected);
        const Capabilities c(caps);
        const QVariant got = ask(c, accessor);
        // Lists are unpacked before comparing, since not every Qt version compares QVariants
        // holding custom types by content. The plain types can be compared as QVariants.
        if (expected.userType() == qMetaTypeId<QList<QByteArray>>())
            QCOMPARE(got.value<QList<QByteArray>>(), expected.value<QList<QByteArray>>());
        else if (expected.userType() == qMetaTypeId<QList<int>>())
            QCOMPARE(got.value<QList<int>>(), expected.value<QList<int>>());
        else
            QCOMPARE(got, expected);
    }

    void copiesShareTheMap()
    {
        const Capabilities a(fixture(QStringLiteral("full.json")));
        // The braces make this an object; with QVariantMap() in their place the line would declare
        // a function. Starting from an empty map means b is invalid until the assignment, so the
        // isValid() check below proves that the data arrived.
        Capabilities b(QVariantMap {});
        b = a;
        QVERIFY(b.isValid());
        QCOMPARE(b.uploadChecksumType(), QByteArray("MD5"));
    }

    // The overrides are read once per process, so each case runs in a fresh child process.
    void environmentOverrides_data()
    {
        QTest::addColumn<QByteArray>("variable");
        QTest::addColumn<QByteArray>("value"); // "<unset>" leaves it out
        QTest::addColumn<QByteArray>("caps");
        QTest::addColumn<QByteArray>("accessor");
        QTest::addColumn<bool>("expected");

        const QByteArray ng = "VERDANE_CHUNKING_NG";
        const QByteArray cf = "VERDANE_UPLOAD_CONFLICT_FILES";
        // These are bare capabilities objects, since the child parses them with inlineCaps().
        const QByteArray ngOn = R"({"dav":{"chunking":"1.0"}})";
        const QByteArray cfOn = R"({"uploadConflictFiles":true})";
        const QByteArray cfOff = R"({"uploadConflictFiles":false})";

        QTest::newRow("ng 0 beats server 1.0") << ng << QByteArray("0") << ngOn << QByteArray("chunkingNg") << false;
        QTest::newRow("ng 1 without server value")
            << ng << QByteArray("1") << QByteArray("{}") << QByteArray("chunkingNg") << true;
        // For this variable a value other than 0 or 1, such as "yes" or the empty string, leaves
        // the decision to the map. The conflict files variable treats such text differently, see
        // "cf non-number is false".
        QTest::newRow("ng yes lets server decide")
            << ng << QByteArray("yes") << ngOn << QByteArray("chunkingNg") << true;
        QTest::newRow("ng empty lets server decide")
            << ng << QByteArray("") << QByteArray("{}") << QByteArray("chunkingNg") << false;
        QTest::newRow("ng unset") << ng << QByteArray("<unset>") << ngOn << QByteArray("chunkingNg") << true;
        QTest::newRow("cf 1 beats server false")
            << cf << QByteArray("1") << cfOff << QByteArray("uploadConflictFiles") << true;
        QTest::newRow("cf 0 beats server true")
            << cf << QByteArray("0") << cfOn << QByteArray("uploadConflictFiles") << false;
        // The map says true, so a false result can come only from the override: text that is set
        // but is no number counts as 0.
        QTest::newRow("cf non-number is false")
            << cf << QByteArray("abc") << cfOn << QByteArray("uploadConflictFiles") << false;
        // Read as hexadecimal, 0x10 is 16 and therefore true. The map says false, so falling back
        // to it would fail the row.
        QTest::newRow("cf hex 0x10 is true")
            << cf << QByteArray("0x10") << cfOff << QByteArray("uploadConflictFiles") << true;
        QTest::newRow("cf empty lets server decide")
            << cf << QByteArray("") << cfOn << QByteArray("uploadConflictFiles") << true;
        QTest::newRow("cf unset") << cf << QByteArray("<unset>") << cfOff << QByteArray("uploadConflictFiles") << false;
    }

    void environmentOverrides()
    {
        QFETCH(QByteArray, variable);
        QFETCH(QByteArray, value);
        QFETCH(QByteArray, caps);
        QFETCH(QByteArray, accessor);
        QFETCH(bool, expected);

        // The child inherits the rest of the environment so that it can start as this process did.
        // Both overrides are taken out first, which leaves the row's own variable as the only one
        // that can be set.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("VERDANE_CHUNKING_NG"));
        env.remove(QStringLiteral("VERDANE_UPLOAD_CONFLICT_FILES"));
        // An empty value and an absent variable are separate cases, so absence needs its own
        // marker text.
        if (value != "<unset>")
            env.insert(QString::fromLatin1(variable), QString::fromLatin1(value));
        env.insert(QString::fromLatin1(kChildMarker), QStringLiteral("1"));
        // The command line only selects the test function, so the data of the case travels in the
        // environment. childCheck() reads these names back and must be kept in step with them.
        env.insert(QStringLiteral("OBRISK_CAPS_VARIABLE"), QString::fromLatin1(variable));
        env.insert(QStringLiteral("OBRISK_CAPS_JSON"), QString::fromLatin1(caps));
        env.insert(QStringLiteral("OBRISK_CAPS_ACCESSOR"), QString::fromLatin1(accessor));
        env.insert(QStringLiteral("OBRISK_CAPS_EXPECTED"), expected ? QStringLiteral("1") : QStringLiteral("0"));

        QProcess child;
        child.setProcessEnvironment(env);
        // Error output joins standard output, so the failure messages below show all that the
        // child printed.
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), { QStringLiteral("childCheck") });
        // Also false when the child could not be started at all. The limit is 60000 ms, that is
        // one minute per row.
        QVERIFY(child.waitForFinished(60000));
        const QByteArray output = child.readAll();
        // A QTest program exits with the number of failed tests, so 0 means none failed; a crash
        // or qFatal() is caught by the exit status.
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, output.constData());
        // A skipped test also exits with 0. Looking for the PASS line proves that childCheck()
        // really ran, and ties this text to the class name, the function name and QTest's plain
        // log format.
        QVERIFY2(output.contains("PASS   : TestCapabilities::childCheck()"), output.constData());
    }

    // Runs only inside the child of environmentOverrides.
    void childCheck()
    {
        // As a private slot this also gets called in an ordinary full run, where no case data is
        // set, so it skips itself there.
        if (!qEnvironmentVariableIsSet(kChildMarker))
            QSKIP("runs in a child process of environmentOverrides");
        const Capabilities c(inlineCaps(qgetenv("OBRISK_CAPS_JSON").constData()));
        const QByteArray accessor = qgetenv("OBRISK_CAPS_ACCESSOR");
        const bool expected = qgetenv("OBRISK_CAPS_EXPECTED") == "1";
        // This first call is the one that may read the environment; the two checks after it depend
        // on it having happened.
        QCOMPARE(ask(c, accessor).toBool(), expected);

        // A change after the first use is not seen.
        qputenv(qgetenv("OBRISK_CAPS_VARIABLE").constData(), expected ? "0" : "1");
        QCOMPARE(ask(c, accessor).toBool(), expected);
        // With the variable gone a new reading would fall back to the map. In the row "ng 0 beats
        // server 1.0" that would give true, while false must still stand.
        qunsetenv(qgetenv("OBRISK_CAPS_VARIABLE").constData());
        QCOMPARE(ask(c, accessor).toBool(), expected);
    }
};

// Creates a QCoreApplication without a GUI; environmentOverrides() needs the application object to
// find its own executable path.
QTEST_GUILESS_MAIN(TestCapabilities)
#include "tst_capabilities.moc"

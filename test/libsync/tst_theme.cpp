/*
 * Compares the values, texts, icons and colour helpers of the theme singleton, an ObriskProTheme
 * here, with fixed expectations and with a second theme built on the plain base class. A method
 * ending in _data fills a table, and Qt Test runs the method of the same name once for each row of
 * it. Image tests load the expected picture straight from the resources and compare pixels with
 * what the theme returns. The singleton, the application palette and the config directory outlive
 * a single test, so initTestCase() redirects the directory once and cleanup() undoes changes to
 * the other two.
 */
#include "configfile.h"
#include "obriskprotheme.h"
#include "theme.h"

#include <QFile>
#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using Brelo::SyncResult;
using Brelo::Theme;

namespace {

// The neutral base answers; the help address can be replaced by a test.
class BaseTheme : public Theme {
public:
    // A flag of its own, and not a test for an empty help, because conflictHelpUrl() has a row
    // where the address must really be empty. Without the flag that row would fall back to
    // Theme::helpUrl().
    bool replaceHelp = false;
    QString help;
    QString helpUrl() const override { return replaceHelp ? help : Theme::helpUrl(); }
};

// QImage's comparison also looks at the pixel format, so both sides must be brought to the same
// one before they can be equal. The premultiplied form also clears the colour of fully transparent
// pixels, so invisible differences do not count.
QImage normalized(const QImage &img)
{
    return img.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// Builds the path from its three parts: "white", "state-pause" and 64 give
// :/client/theme/white/state-pause-64.png. A file that does not exist yields a null image, which
// deliveredResources() relies on to find gaps.
QImage resourceImage(const QString &flavor, const QString &name, int size)
{
    return normalized(QImage(QStringLiteral(":/client/theme/%1/%2-%3.png").arg(flavor, name).arg(size)));
}

// QIcon does not scale a pixmap up, so an icon whose sources are too small returns a smaller image
// and the comparison fails on the size. Two null images compare equal, which is why callers check
// the icon itself for null first.
QImage iconImage(const QIcon &icon, int size)
{
    return normalized(icon.pixmap(size, size).toImage());
}

// The theme judges from the window colour whether the bar behind the tray icon is dark. The
// palette belongs to the whole application, so the change stays in force until cleanup() replaces
// it; starting from the current palette keeps the other roles as they are.
void setWindowColor(const QColor &c)
{
    QPalette p = QGuiApplication::palette();
    p.setColor(QPalette::Window, c);
    QGuiApplication::setPalette(p);
}

} // namespace

// Qt Test runs the private slots in the order they are declared, on one object. _confDir and
// _managedFile therefore keep their values from initTestCase() to the end of the run.
class TestTheme : public QObject {
    Q_OBJECT

private slots:
    // Runs once, before the other tests. The config directory has to be redirected before a theme
    // reads its settings, or a file of the user running the test could decide the outcome of
    // oauthClientValues(). The managed file is only named here; it comes into being when a row of
    // that test writes it.
    void initTestCase()
    {
        QVERIFY(_confDir.isValid());
        QVERIFY(Brelo::ConfigFile::setConfDir(_confDir.path()));
        _managedFile = _confDir.filePath(QStringLiteral("managed.ini"));
        Brelo::ConfigFile::setManagedPreferencesPath(_managedFile);
    }

    // Qt Test calls this after each data row too, also when the row failed. Without it the mono
    // switch set by trayFlavours() would still be on in the tests that follow.
    void cleanup()
    {
        QGuiApplication::setPalette(QPalette());
        Theme::instance()->setSystrayUseMonoIcons(false);
    }

    // The cast shows that the factory built the branded class and not the plain base. The second
    // call must give the same pointer, since other tests change the object and expect to see the
    // change through instance(). With no parent, no other QObject deletes the singleton.
    void instanceIsTheBrand()
    {
        Theme *t = Theme::instance();
        QVERIFY(qobject_cast<Brelo::ObriskProTheme *>(t));
        QCOMPARE(Theme::instance(), t);
        QVERIFY(!t->systrayUseMonoIcons());
        QVERIFY(!t->parent());
    }

    // A row holds the name of an accessor and the value expected from the base and from the brand.
    // The helper same() writes one value into both columns; the two rows added by hand are those
    // where the brand departs from the base: it allows a single account and hides the external
    // storage confirmation.
    void values_data()
    {
        QTest::addColumn<QString>("what");
        QTest::addColumn<QVariant>("base");
        QTest::addColumn<QVariant>("brand");
        auto same
            = [](const char *what, const QVariant &v) { QTest::newRow(what) << QString::fromLatin1(what) << v << v; };
        same("appNameGUI", QStringLiteral("Obrisk Pro Dazuv Avaz"));
        same("appName", QStringLiteral("ObriskPro"));
        same("configFileName", QStringLiteral("ObriskProDazuvAvaz.cfg"));
        same("version", QStringLiteral("2.7.0 (build 5)"));
        same("singleSyncFolder", false);
        QTest::newRow("multiAccount") << QStringLiteral("multiAccount") << QVariant(true) << QVariant(false);
        same("overrideServerUrl", QString());
        same("forceConfigAuthType", QString());
        same("defaultServerFolder", QStringLiteral("/"));
        same("defaultClientFolder", QStringLiteral("ObriskPro"));
        same("enforcedLocale", QString());
        same("wizardHeaderTitleColor", QColor(QStringLiteral("#ffffff")));
        same("wizardHeaderBackgroundColor", QColor(QStringLiteral("#6aaa15")));
        same("wizardSelectiveSyncDefaultNothing", false);
        same("newBigFolderSizeLimit", qint64(500));
        same("wizardHideFolderSizeLimitCheckbox", false);
        QTest::newRow("wizardHideExternalStorageConfirmationCheckbox")
            << QStringLiteral("wizardHideExternalStorageConfirmationCheckbox") << QVariant(false) << QVariant(true);
        same("webDavPath", QStringLiteral("remote.php/webdav/"));
        same("webDavPathNonShib", QStringLiteral("remote.php/nonshib-webdav/"));
        same("linkSharing", true);
        same("userGroupSharing", true);
        same("forceSystemNetworkProxy", false);
        same("userIDType", 0);
        same("customUserID", QString());
        same("userIDHint", QString());
        same("wizardUrlPostfix", QString());
        same("wizardUrlHint", QString());
        same("quotaBaseFolder", QStringLiteral("/"));
    }

    // Runs the accessor named in the row on both themes, through const Theme pointers, so virtual
    // overrides take part. A name without a branch in the chain leaves got invalid, so a new row
    // in the table needs a new branch here as well.
    void values()
    {
        QFETCH(QString, what);
        QFETCH(QVariant, base);
        QFETCH(QVariant, brand);
        BaseTheme plain;
        for (const Theme *t : { static_cast<const Theme *>(&plain), static_cast<const Theme *>(Theme::instance()) }) {
            QVariant got;
            [&] {
                if (what == "appNameGUI")
                    got = t->appNameGUI();
                else if (what == "appName")
                    got = t->appName();
                else if (what == "configFileName")
                    got = t->configFileName();
                else if (what == "version")
                    got = t->version();
                else if (what == "singleSyncFolder")
                    got = t->singleSyncFolder();
                else if (what == "multiAccount")
                    got = t->multiAccount();
                else if (what == "overrideServerUrl")
                    got = t->overrideServerUrl();
                else if (what == "forceConfigAuthType")
                    got = t->forceConfigAuthType();
                else if (what == "defaultServerFolder")
                    got = t->defaultServerFolder();
                else if (what == "defaultClientFolder")
                    got = t->defaultClientFolder();
                else if (what == "enforcedLocale")
                    got = t->enforcedLocale();
                else if (what == "wizardHeaderTitleColor")
                    got = t->wizardHeaderTitleColor();
                else if (what == "wizardHeaderBackgroundColor")
                    got = t->wizardHeaderBackgroundColor();
                else if (what == "wizardSelectiveSyncDefaultNothing")
                    got = t->wizardSelectiveSyncDefaultNothing();
                else if (what == "newBigFolderSizeLimit")
                    got = t->newBigFolderSizeLimit();
                else if (what == "wizardHideFolderSizeLimitCheckbox")
                    got = t->wizardHideFolderSizeLimitCheckbox();
                else if (what == "wizardHideExternalStorageConfirmationCheckbox")
                    got = t->wizardHideExternalStorageConfirmationCheckbox();
                else if (what == "webDavPath")
                    got = t->webDavPath();
                else if (what == "webDavPathNonShib")
                    got = t->webDavPathNonShib();
                else if (what == "linkSharing")
                    got = t->linkSharing();
                else if (what == "userGroupSharing")
                    got = t->userGroupSharing();
                else if (what == "forceSystemNetworkProxy")
                    got = t->forceSystemNetworkProxy();
                else if (what == "userIDType")
                    got = int(t->userIDType());
                else if (what == "customUserID")
                    got = t->customUserID();
                else if (what == "userIDHint")
                    got = t->userIDHint();
                else if (what == "wizardUrlPostfix")
                    got = t->wizardUrlPostfix();
                else if (what == "wizardUrlHint")
                    got = t->wizardUrlHint();
                else if (what == "quotaBaseFolder")
                    got = t->quotaBaseFolder();
            }();
            // The pointer tells which of the two themes this round is about and so which column
            // applies.
            QCOMPARE(got, t == &plain ? base : brand);
        }
    }

    void addressesAndTexts()
    {
        BaseTheme plain;
        // The address carries only the first two parts of the version: 2.7.0 gives desktop/2.7/.
        QVERIFY(plain.helpUrl().endsWith(QLatin1String("desktop/2.7/")));
        QVERIFY(QUrl(plain.helpUrl()).isValid());
        QVERIFY(Theme::instance()->helpUrl() != plain.helpUrl());
        QVERIFY(QUrl(Theme::instance()->updateCheckUrl()).isValid());
        QVERIFY(Theme::instance()->about().contains(QLatin1String("Obrisk Pro Dazuv Avaz")));
        QVERIFY(Theme::instance()->about().contains(Theme::instance()->gitSHA1()));
        QVERIFY(plain.about().contains(QLatin1String("2.7.0 (build 5)")));

        // The link target ends in the full hash of 40 digits while the visible text shows 6. Both
        // are captured so that the check after the match can make sure the short one is the
        // beginning of the long one.
        const QRegularExpression sha(QStringLiteral(
            "^<p><small>Built from Git revision <a href=\"[^\"]+/([0-9a-f]{40})\">([0-9a-f]{6})</a> on .+, "
            "\\d\\d:\\d\\d:\\d\\d using Qt [0-9.]+, .*</small></p>$"));
        const QRegularExpressionMatch m = sha.match(plain.gitSHA1());
        QVERIFY2(m.hasMatch(), qPrintable(plain.gitSHA1()));
        QVERIFY(m.captured(1).startsWith(m.captured(2)));

        const QStringList lines = plain.versionSwitchOutput().split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), 5); // four lines, each ended by a line feed
        QCOMPARE(lines[0], QStringLiteral("ObriskPro version 2.7.0 (build 5)"));
        QVERIFY(QRegularExpression(QStringLiteral("^Git revision [0-9a-f]{40}$")).match(lines[1]).hasMatch());
        // qVersion() is the library loaded at run time and QT_VERSION_STR the one compiled
        // against. They may differ, so the expected text takes each from its own source.
        QCOMPARE(lines[2],
            QStringLiteral("Using Qt %1, built against Qt %2")
                .arg(QLatin1String(qVersion()), QLatin1String(QT_VERSION_STR)));
        QVERIFY(lines[3].startsWith(QLatin1String("Using '")) && lines[3].endsWith(QLatin1Char('\'')));
        // split() keeps the empty piece behind the last line feed. It makes five entries out of
        // four lines, and its being empty shows that the fourth line was ended and nothing follows
        // it.
        QVERIFY(lines[4].isEmpty());
    }

    // The OAuth2 client values are configuration: file, then managed preferences, then default.
    void oauthClientValues_data()
    {
        // An empty cell means that this source is not written at all. An empty expectedId stands
        // for the built-in default, which is checked by its form and not by its value.
        QTest::addColumn<QString>("inFile");
        QTest::addColumn<QString>("managed");
        QTest::addColumn<QString>("expectedId");
        QTest::newRow("neither: the default") << QString() << QString() << QString();
        QTest::newRow("managed only") << QString() << "managedId"
                                      << "managedId";
        QTest::newRow("file wins") << "fileId"
                                   << "managedId"
                                   << "fileId";
        QTest::newRow("file only") << "fileId" << QString() << "fileId";
    }

    // Writes the sources the row asks for and then reads through the theme. The secret is written
    // by no row, so it has the form of the default throughout: 64 letters and digits, and
    // different from the id.
    void oauthClientValues()
    {
        QFETCH(QString, inFile);
        QFETCH(QString, managed);
        QFETCH(QString, expectedId);
        // Both files may be left from the row before. The row "file only", for example, would
        // still find the managed id written for "file wins" and would no longer test a missing
        // managed file. Removing a file that is not there merely returns false.
        QFile::remove(_confDir.filePath(QStringLiteral("ObriskProDazuvAvaz.cfg")));
        QFile::remove(_managedFile);
        // The QSettings object is a temporary: its destructor at the end of the statement writes
        // the file. A named object could still hold the value in memory when the theme reads the
        // settings below.
        if (!inFile.isEmpty())
            QSettings(_confDir.filePath(QStringLiteral("ObriskProDazuvAvaz.cfg")), QSettings::IniFormat)
                .setValue(QStringLiteral("oauthClientId"), inFile);
        if (!managed.isEmpty())
            QSettings(_managedFile, QSettings::IniFormat).setValue(QStringLiteral("oauthClientId"), managed);

        const QString id = Theme::instance()->oauthClientId();
        const QString secret = Theme::instance()->oauthClientSecret();
        const QRegularExpression alnum64(QStringLiteral("^[A-Za-z0-9]{64}$"));
        if (expectedId.isEmpty())
            QVERIFY2(alnum64.match(id).hasMatch(), qPrintable(id));
        else
            QCOMPARE(id, expectedId);
        QVERIFY(alnum64.match(secret).hasMatch());
        QVERIFY(id != secret);
    }

    // The page name is joined with exactly one slash, whether or not the help address ends in one.
    // An empty help address stays empty, rather than becoming a bare page name without a host.
    void conflictHelpUrl_data()
    {
        QTest::addColumn<QString>("help");
        QTest::addColumn<QString>("expected");
        QTest::newRow("slash") << "https://h/docs/"
                               << "https://h/docs/conflicts.html";
        QTest::newRow("no slash") << "https://h/docs"
                                  << "https://h/docs/conflicts.html";
        QTest::newRow("empty") << QString() << QString();
    }

    void conflictHelpUrl()
    {
        QFETCH(QString, help);
        QFETCH(QString, expected);
        // conflictHelpUrl() builds on the virtual helpUrl(), so replacing that in the subclass is
        // enough to feed it an address.
        BaseTheme t;
        t.replaceHelp = true;
        t.help = help;
        QCOMPARE(t.conflictHelpUrl(), expected);
    }

    // The numbers 0 to 9 have a text; 10 and -1 lie just outside on either side and must give an
    // empty string. The texts are the English source strings, which holds as long as the test
    // installs no translation.
    void statusHeaderText_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << 0 << "Status undefined";
        QTest::newRow("1") << 1 << "Waiting to start sync";
        QTest::newRow("2") << 2 << "Preparing to sync";
        QTest::newRow("3") << 3 << "Sync is running";
        QTest::newRow("4") << 4 << "Aborting ...";
        QTest::newRow("5") << 5 << "Sync Success";
        QTest::newRow("6") << 6 << "Sync Success, some files were ignored.";
        QTest::newRow("7") << 7 << "Sync Error";
        QTest::newRow("8") << 8 << "Setup Error";
        QTest::newRow("9") << 9 << "Sync is paused";
        QTest::newRow("10") << 10 << QString();
        QTest::newRow("-1") << -1 << QString();
    }

    void statusHeaderText()
    {
        QFETCH(int, status);
        QFETCH(QString, text);
        QCOMPARE(Theme::instance()->statusHeaderText(SyncResult::Status(status)), text);
    }

    void syncStateIcon_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("icon");
        // The position in the array is the status number: 3, "Sync is running", gives state-sync,
        // while 4 and 9 share state-pause. Numbers without a header text, such as 10 and -1, fall
        // back to state-error and not to a null icon.
        const char *names[] = { "state-warning", "state-sync", "state-ok", "state-sync", "state-pause", "state-ok",
            "state-warning", "state-error", "state-error", "state-pause", "state-error", "state-error" };
        for (int s = 0; s <= 10; ++s)
            QTest::newRow(qPrintable(QString::number(s))) << s << QString::fromLatin1(names[s]);
        QTest::newRow("-1") << -1 << QStringLiteral("state-error");
    }

    void syncStateIcon()
    {
        QFETCH(int, status);
        QFETCH(QString, icon);
        const QIcon got = Theme::instance()->syncStateIcon(SyncResult::Status(status));
        QVERIFY(!got.isNull());
        QCOMPARE(iconImage(got, 32), resourceImage(QStringLiteral("colored"), icon, 32));
        // A mask keeps only the shape, as the platform may paint it in a colour of its own. The
        // state is told by colour here, so the icon must not be one.
        QVERIFY(!got.isMask());
    }

    // Pairs each accessor with the base name of its picture. The disabled folder has no picture of
    // its own and shares state-pause with the paused state.
    void otherIcons()
    {
        Theme *t = Theme::instance();
        const QList<QPair<QIcon, QString>> icons { { t->folderDisabledIcon(), "state-pause" },
            { t->folderOfflineIcon(), "state-offline" }, { t->applicationIcon(), "obriskpro-icon" },
            { t->personFolderIcon(), "folder-person" }, { t->sharedFolderIcon(), "folder-shared" },
            { t->systemsharedFolderIcon(), "folder-system" }, { t->externalFolderIcon(), "folder-external" } };
        for (const auto &i : icons) {
            QVERIFY2(!i.first.isNull(), qPrintable(i.second));
            QCOMPARE(iconImage(i.first, 32), resourceImage(QStringLiteral("colored"), i.second, 32));
        }
        // Every size is there: a large request is not an upscaled small one.
        QCOMPARE(t->applicationIcon().availableSizes().size(), 9);
        // The nine sizes match the application icon files that deliveredResources() lists, from 16
        // to 1024. actualSize() does not go beyond the largest source, so getting 1024 back shows
        // that the largest picture is really in the icon.
        QCOMPARE(t->applicationIcon().actualSize(QSize(1024, 1024)), QSize(1024, 1024));
    }

    // With mono icons the flavour follows the bar: white on dark, black on light. An open menu
    // overrides that with white and drops the mask, so "mono light menu open" gives white and not
    // black. With coloured icons neither the bar nor the menu has an influence.
    void trayFlavours_data()
    {
        QTest::addColumn<bool>("mono");
        QTest::addColumn<bool>("darkBar");
        QTest::addColumn<bool>("menuOpen");
        QTest::addColumn<QString>("flavor");
        QTest::addColumn<bool>("mask");
        QTest::newRow("mono dark") << true << true << false << "white" << true;
        QTest::newRow("mono dark menu open") << true << true << true << "white" << false;
        QTest::newRow("mono light") << true << false << false << "black" << true;
        QTest::newRow("mono light menu open") << true << false << true << "white" << false;
        QTest::newRow("colour dark") << false << true << false << "colored" << false;
        QTest::newRow("colour light menu open") << false << false << true << "colored" << false;
    }

    void trayFlavours()
    {
        QFETCH(bool, mono);
        QFETCH(bool, darkBar);
        QFETCH(bool, menuOpen);
        QFETCH(QString, flavor);
        QFETCH(bool, mask);
        // The palette and the switch must be set before an icon is asked for. systrayIconFlavor()
        // is handed the mono choice as an argument, whereas themeIcon() has to take it from the
        // theme, so both are given the same value.
        setWindowColor(darkBar ? QColor(30, 30, 30) : QColor(240, 240, 240));
        Theme *t = Theme::instance();
        t->setSystrayUseMonoIcons(mono);
        QCOMPARE(t->systrayIconFlavor(mono, menuOpen), flavor);
        const QIcon icon = t->themeIcon(QStringLiteral("state-ok"), true, menuOpen);
        QCOMPARE(icon.isMask(), mask);
        QCOMPARE(iconImage(icon, 16), resourceImage(flavor, QStringLiteral("state-ok"), 16));
        // Asking for the normal icon afterwards still gives the coloured one, not a mask.
        const QIcon normal = t->themeIcon(QStringLiteral("state-ok"));
        QVERIFY(!normal.isMask());
        QCOMPARE(iconImage(normal, 16), resourceImage(QStringLiteral("colored"), QStringLiteral("state-ok"), 16));
    }

    // Pure white turns light grey for desktops whose light menu bar would hide it.
    void ubuntuTonesDownWhite()
    {
        qputenv("DESKTOP_SESSION", "ubuntu");
        setWindowColor(QColor(30, 30, 30));
        Theme::instance()->setSystrayUseMonoIcons(true);
        const QImage got = iconImage(Theme::instance()->themeIcon(QStringLiteral("state-pause"), true, false), 64);
        // Done before the first comparison, because a failing QCOMPARE leaves the method at once
        // and the variable would then reach the tests that follow. The icon has already been
        // rendered to an image by now.
        qunsetenv("DESKTOP_SESSION");
        const QImage original = resourceImage(QStringLiteral("white"), QStringLiteral("state-pause"), 64);
        // Makes sure that the probed pixel is pure white in the file itself; otherwise the next
        // line would not show that the theme replaced it.
        QCOMPARE(original.pixelColor(50, 32), QColor(Qt::white));
        QCOMPARE(got.pixelColor(50, 32), QColor(QStringLiteral("#dfdbd2")));
        // Pixels that were not pure white are left alone.
        QCOMPARE(got.pixelColor(0, 0), original.pixelColor(0, 0));
    }

    // ignoreMessage() accepts one message per call, and the test fails if that message does not
    // come. The second round shows that the failure is reported again, even if the name was looked
    // up before.
    void missingIconIsLoggedEachTime()
    {
        for (int i = 0; i < 2; ++i) {
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("No icon named \"no-such-icon\"")));
            QVERIFY(Theme::instance()->themeIcon(QStringLiteral("no-such-icon")).isNull());
        }
    }

    // The signal goes out on each call, also when the value stays the same: two calls with true
    // give two emissions. The entry at(1).at(0) is the argument carried by the second one.
    void monoSwitchSignalsEveryTime()
    {
        Theme *t = Theme::instance();
        QSignalSpy spy(t, &Theme::systrayUseMonoIconsChanged);
        t->setSystrayUseMonoIcons(true);
        t->setSystrayUseMonoIcons(true);
        QCOMPARE(spy.count(), 2);
        QCOMPARE(spy.at(1).at(0).toBool(), true);
        QVERIFY(t->systrayUseMonoIcons());
        QVERIFY(t->monoIconsAvailable());
    }

    // Walks through 3 flavours, 6 states and 5 sizes, so 90 state pictures, then the folder and
    // application icons. For those two groups the real pixel size is compared with the number in
    // the file name, so a picture saved under the wrong size is found.
    void deliveredResources()
    {
        const QStringList states { "state-error", "state-offline", "state-ok", "state-pause", "state-sync",
            "state-warning" };
        for (const char *flavor : { "colored", "white", "black" })
            for (const QString &s : states)
                for (int size : { 16, 32, 64, 128, 256 })
                    QVERIFY2(!resourceImage(QLatin1String(flavor), s, size).isNull(),
                        qPrintable(QLatin1String(flavor) + "/" + s + QString::number(size)));
        for (const char *f : { "folder-external", "folder-person", "folder-shared", "folder-system" })
            for (int size : { 16, 22, 32, 48, 64, 128, 256 })
                QCOMPARE(resourceImage("colored", QLatin1String(f), size).size(), QSize(size, size));
        for (int size : { 16, 22, 32, 48, 64, 128, 256, 512, 1024 })
            QCOMPARE(resourceImage("colored", "obriskpro-icon", size).size(), QSize(size, size));
        QImage logo(QStringLiteral(":/client/theme/colored/wizard_logo.png"));
        QImage logo2x(QStringLiteral(":/client/theme/colored/wizard_logo@2x.png"));
        QVERIFY(!logo.isNull());
        QCOMPARE(logo2x.size(), logo.size() * 2);
    }

    // Takes a complete file name with size and ending, unlike themeIcon(), and a flag for a dark
    // background: true gives the white picture, false the black one.
    void uiThemeIcon()
    {
        const QIcon dark = Theme::instance()->uiThemeIcon(QStringLiteral("state-ok-16.png"), true);
        QCOMPARE(iconImage(dark, 16), resourceImage("white", "state-ok", 16));
        const QIcon light = Theme::instance()->uiThemeIcon(QStringLiteral("state-ok-16.png"), false);
        QCOMPARE(iconImage(light, 16), resourceImage("black", "state-ok", 16));
    }

    void hidpiFileName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("ratio");
        QTest::addColumn<QString>("expected");
        const QString logo = QStringLiteral(":/client/theme/colored/wizard_logo.png");
        QTest::newRow("ratio 2") << logo << 2 << ":/client/theme/colored/wizard_logo@2x.png";
        QTest::newRow("ratio 1") << logo << 1 << logo;
        QTest::newRow("no 2x file") << ":/client/theme/colored/state-ok-16.png" << 2
                                    << ":/client/theme/colored/state-ok-16.png";
        QTest::newRow("no dot") << ":/client/theme/colored/wizard_logo" << 2 << ":/client/theme/colored/wizard_logo";
    }

    void hidpiFileName()
    {
        QFETCH(QString, name);
        QFETCH(int, ratio);
        QFETCH(QString, expected);
        // The image serves only as a paint device that carries a pixel ratio; its size and content
        // play no part.
        QImage device(4, 4, QImage::Format_ARGB32);
        device.setDevicePixelRatio(ratio);
        QCOMPARE(Theme::hidpiFileName(name, &device), expected);
        // Without a device the answer depends on the machine running the test, so it is checked
        // just where the primary screen has no raised ratio.
        if (QGuiApplication::primaryScreen()->devicePixelRatio() <= 1)
            QCOMPARE(Theme::hidpiFileName(name), name);
    }

    void wizardImages()
    {
        BaseTheme plain;
        QVERIFY(!plain.wizardHeaderLogo().isNull());
        QVERIFY(Theme::instance()->wizardHeaderLogo().isNull()); // no image under the brand's path
        const QPixmap banner = plain.wizardHeaderBanner();
        // 96 dots per inch count as factor 1. At 120 the factor is 1.25 and the banner measures
        // 938 by 98, rounded from 937.5 and 97.5. A lower resolution does not shrink it below 750
        // by 78.
        const qreal factor = QGuiApplication::primaryScreen()->logicalDotsPerInch() / 96.0;
        const QSize expected = factor > 1 ? QSize(qRound(750 * factor), qRound(78 * factor)) : QSize(750, 78);
        QCOMPARE(banner.size(), expected);
        // A point near the corner must show the same green that values_data() expects as the
        // header background.
        QCOMPARE(banner.toImage().pixelColor(10, 10), QColor(QStringLiteral("#6aaa15")));
        for (int type = 0; type <= 3; ++type)
            QVERIFY(!plain.customMedia(Theme::CustomMediaType(type)).isValid());
    }

    // The border lies between grey 127, which is dark, and grey 128, which is not. Pure blue and
    // yellow have the same HSL lightness and the same HSV value, so these two rows rule out a
    // decision based on either.
    void isDarkColor_data()
    {
        QTest::addColumn<QColor>("color");
        QTest::addColumn<bool>("dark");
        QTest::newRow("128 grey") << QColor(128, 128, 128) << false;
        QTest::newRow("127 grey") << QColor(127, 127, 127) << true;
        QTest::newRow("black") << QColor(Qt::black) << true;
        QTest::newRow("white") << QColor(Qt::white) << false;
        QTest::newRow("pure blue") << QColor(0, 0, 255) << true;
        QTest::newRow("yellow") << QColor(255, 255, 0) << false;
    }

    void isDarkColor()
    {
        QFETCH(QColor, color);
        QFETCH(bool, dark);
        QCOMPARE(Theme::isDarkColor(color), dark);
    }

    // The text is changed in place. On black both links get a light blue style attribute in front
    // of href; on white they get the palette's link colour. The second call works on the output of
    // the first, so the old style has to be replaced and not joined by another.
    void linkColors()
    {
        QString text = QStringLiteral("See <a href=\"a\">one</a> and <a href=\"b\">two</a>.");
        Theme::replaceLinkColorStringBackgroundAware(text, QColor(Qt::black));
        QCOMPARE(text,
            QStringLiteral("See <a style='color:#aabdff;' href=\"a\">one</a> and "
                           "<a style='color:#aabdff;' href=\"b\">two</a>."));
        // Recolouring an already coloured text replaces the colour.
        const QString link = QGuiApplication::palette().color(QPalette::Link).name();
        Theme::replaceLinkColorStringBackgroundAware(text, QColor(Qt::white));
        QCOMPARE(text.count(QStringLiteral("<a style='color:%1;' href").arg(link)), 2);
        QVERIFY(!text.contains(QLatin1String("#aabdff")));
        QCOMPARE(
            Theme::getBackgroundAwareLinkColor(QColor(Qt::white)), QGuiApplication::palette().color(QPalette::Link));
    }

    void colorAwareImages()
    {
        const QString file = QStringLiteral(":/client/theme/black/state-ok-16.png");
        const QImage original = normalized(QImage(file));
        // The inversion is done in plain ARGB32. In premultiplied form no colour value may exceed
        // the alpha, and inverting a half transparent black pixel would break that rule.
        QImage inverted = original.convertToFormat(QImage::Format_ARGB32);
        inverted.invertPixels(QImage::InvertRgb);
        inverted = normalized(inverted);

        // The picture is black, so it is inverted where it would lie on dark. Base decides for the
        // pixmap and the Off state, HighlightedText for the On state: here black highlighted text
        // keeps the black original, and in the opposite palette below white text calls for the
        // inverted one.
        QPalette darkBase;
        darkBase.setColor(QPalette::Base, Qt::black);
        darkBase.setColor(QPalette::HighlightedText, Qt::black);
        QCOMPARE(normalized(Theme::createColorAwarePixmap(file, darkBase).toImage()), inverted);
        const QIcon darkIcon = Theme::createColorAwareIcon(file, darkBase);
        QCOMPARE(normalized(darkIcon.pixmap(16, QIcon::Normal, QIcon::Off).toImage()), inverted);
        QCOMPARE(normalized(darkIcon.pixmap(16, QIcon::Normal, QIcon::On).toImage()), original);

        QPalette lightBase;
        lightBase.setColor(QPalette::Base, Qt::white);
        lightBase.setColor(QPalette::HighlightedText, Qt::white);
        QCOMPARE(normalized(Theme::createColorAwarePixmap(file, lightBase).toImage()), original);
        const QIcon lightIcon = Theme::createColorAwareIcon(file, lightBase);
        QCOMPARE(normalized(lightIcon.pixmap(16, QIcon::Normal, QIcon::Off).toImage()), original);
        QCOMPARE(normalized(lightIcon.pixmap(16, QIcon::Normal, QIcon::On).toImage()), inverted);
    }

private:
    // Removed from disk with its contents when the test object goes away.
    QTemporaryDir _confDir;
    QString _managedFile;
};

// The form with a GUI application is needed: pixmaps, the palette and primaryScreen() do not work
// with a bare core application.
QTEST_MAIN(TestTheme)
#include "tst_theme.moc"

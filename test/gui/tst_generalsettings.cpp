// The general page stores each change at once and nothing while it fills its controls.

#include "configfile.h"
#include "generalsettings.h"
#include "testutils.h"
#include "theme.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QtTest>

using namespace Brelo;

// Each test function gets its own configuration directory from init(), while the temporary
// directory and the redirected XDG_CONFIG_HOME serve the whole class. Stored values are read back
// through a new ConfigFile or from the raw file, so the checks see what was saved and not what the
// page shows.
class TestGeneralSettings : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    // Empty until initTestCase() fills it. It is declared after _dir and therefore destroyed
    // before it.
    std::unique_ptr<TestUtils::ScopedEnv> _xdg;

    QString autostartFile() const
    {
        return _dir.filePath(QStringLiteral("xdg/autostart/%1.desktop").arg(Theme::instance()->appName()));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        // This has to precede the first page: its autostart box creates and removes a file below
        // XDG_CONFIG_HOME, which would otherwise be the one of the user running the test.
        _xdg.reset(new TestUtils::ScopedEnv("XDG_CONFIG_HOME", _dir.filePath(QStringLiteral("xdg")).toUtf8()));
    }

    void init()
    {
        // init() also runs before each data row, but the function name is the same for all of
        // them, so the rows of testSpinBoxBounds() share one directory and each finds the value
        // the row before it stored.
        QVERIFY(ConfigFile::setConfDir(_dir.filePath(QStringLiteral("conf-%1").arg(QTest::currentTestFunction()))));
    }

    // Constructing (and reloading) the page writes nothing back to the configuration.
    void testLoadingWritesNothing()
    {
        ConfigFile cfg;
        // Unused and 1234 differ from the defaults (used, 500), so a page that wrote its defaults
        // back would change the file.
        cfg.setNewBigFolderSizeLimit(false, 1234);
        cfg.setOptionalServerNotifications(false);
        // Taken after both setters and compared byte for byte, so any change to the file's content
        // shows, whichever key it touches.
        const QByteArray before = TestUtils::readFile(cfg.configFile());

        GeneralSettings page;
        QCOMPARE(page.findChild<QSpinBox *>(QStringLiteral("newFolderLimitSpinBox"))->value(), 1234);
        QVERIFY(!page.findChild<QCheckBox *>(QStringLiteral("newFolderLimitCheckBox"))->isChecked());
        QVERIFY(!page.findChild<QCheckBox *>(QStringLiteral("serverNotificationsCheckBox"))->isChecked());
        // The second load meets controls that are already filled and connected, where a change
        // signal could trigger a save.
        page.loadMiscSettings();
        QCOMPARE(TestUtils::readFile(cfg.configFile()), before);
        QVERIFY(!QFileInfo::exists(autostartFile()));
    }

    // With a fresh configuration the defaults shown are not written as stored values.
    void testFreshConfigStaysEmpty()
    {
        GeneralSettings page;
        page.loadMiscSettings();
        // Searched for the two keys instead of being required to be empty, so other content does
        // not matter; on failure the file's text is printed.
        const QByteArray content = TestUtils::readFile(ConfigFile().configFile());
        QVERIFY2(!content.contains("newBigFolderSizeLimit"), content.constData());
        QVERIFY2(!content.contains("optionalServerNotifications"), content.constData());
    }

    void testControlsSaveAtOnce()
    {
        GeneralSettings page;
        auto *box = page.findChild<QCheckBox *>(QStringLiteral("newFolderLimitCheckBox"));
        auto *spin = page.findChild<QSpinBox *>(QStringLiteral("newFolderLimitSpinBox"));
        QCOMPARE(ConfigFile().newBigFolderSizeLimit(), qMakePair(true, qint64(500)));

        // There is no save or apply step in between: the change signal of the control has to store
        // the value by itself.
        spin->setValue(42);
        QCOMPARE(ConfigFile().newBigFolderSizeLimit(), qMakePair(true, qint64(42)));

        // Unchecked: stored as not used, the number kept; the spin box is disabled.
        box->setChecked(false);
        QVERIFY(!spin->isEnabled());
        QCOMPARE(ConfigFile().newBigFolderSizeLimit(), qMakePair(false, qint64(42)));

        auto *notifications = page.findChild<QCheckBox *>(QStringLiteral("serverNotificationsCheckBox"));
        // Inverting whatever is shown makes sure that the box really changes, whatever its default
        // is.
        notifications->setChecked(!notifications->isChecked());
        QCOMPARE(ConfigFile().optionalServerNotifications(), notifications->isChecked());
    }

    void testSpinBoxBounds_data()
    {
        QTest::addColumn<int>("typed");
        QTest::addColumn<int>("stored");
        // The range is 0 to 999999 and the spin box clamps what lies outside: -5 is stored as 0,
        // and 1000000 as 999999.
        QTest::newRow("zero") << 0 << 0;
        QTest::newRow("negative") << -5 << 0;
        QTest::newRow("maximum") << 999999 << 999999;
        QTest::newRow("above maximum") << 1000000 << 999999;
    }

    void testSpinBoxBounds()
    {
        QFETCH(int, typed);
        QFETCH(int, stored);
        GeneralSettings page;
        auto *spin = page.findChild<QSpinBox *>(QStringLiteral("newFolderLimitSpinBox"));
        // Makes the next call a real change. After the "zero" row the stored number is 0; a page
        // showing 0 would get -5, clamp it to 0 and emit nothing, and the check would pass on the
        // old value.
        spin->setValue(7);
        spin->setValue(typed);
        QCOMPARE(ConfigFile().newBigFolderSizeLimit().second, qint64(stored));
    }

    void testAutostartFile()
    {
        {
            GeneralSettings page;
            auto *box = page.findChild<QCheckBox *>(QStringLiteral("autostartCheckBox"));
            QVERIFY(!box->isChecked());
            box->setChecked(true);
            QVERIFY(QFileInfo::exists(autostartFile()));
            const QByteArray entry = TestUtils::readFile(autostartFile());
            QVERIFY(entry.startsWith("[Desktop Entry]\n"));
            QVERIFY(entry.contains("Name=" + Theme::instance()->appNameGUI().toUtf8() + "\n"));
            // The leading line break ties the key to the start of a line, so a key that merely
            // ends in "Exec", such as TryExec, does not match.
            QVERIFY(entry.contains("\nExec="));
        }
        {
            // A new page shows the registration, and unchecking removes it.
            GeneralSettings page;
            auto *box = page.findChild<QCheckBox *>(QStringLiteral("autostartCheckBox"));
            QVERIFY(box->isChecked());
            QVERIFY(QFileInfo::exists(autostartFile()));
            box->setChecked(false);
            QVERIFY(!QFileInfo::exists(autostartFile()));
        }
    }

    void testHiddenSections()
    {
        GeneralSettings page;
        // A child of a window that is not shown counts as invisible anyway, so without this call
        // the checks below would hold for any widget.
        page.show();
        QVERIFY(!page.findChild<QWidget *>(QStringLiteral("updatesGroupBox"))->isVisible());
        QVERIFY(!page.findChild<QWidget *>(QStringLiteral("crashreporterCheckBox"))->isVisible());
        QVERIFY(!page.findChild<QWidget *>(QStringLiteral("showInExplorerNavigationPaneCheckBox"))->isVisible());
        QVERIFY(page.findChild<QCheckBox *>(QStringLiteral("showInExplorerNavigationPaneCheckBox"))
                    ->text()
                    .contains(QLatin1String("Finder")));
    }
};

QTEST_MAIN(TestGeneralSettings)
#include "tst_generalsettings.moc"

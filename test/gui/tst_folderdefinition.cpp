// Folder definitions: alias escaping, path preparation, journal paths and the INI round trip.

#include "folderdefinition.h"
#include "syncjournaldb.h"
#include "testutils.h"

#include <QtTest>

#include <QSettings>
#include <QTemporaryDir>

using namespace Brelo;

// Runs FolderDefinition's string helpers through tables of inputs and results, then saves and
// loads whole definitions through INI files. A slot ending in _data fills the rows, and Qt Test
// calls the slot of the same name once for each of them. The INI cases write in one inner scope
// and read through a new QSettings object, so what they compare has gone through the stored form.
// The cases share no file: two take different names in the common temporary directory, one makes a
// directory of its own.
class TestFolderDefinition : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;

    // The directory lives as long as the test object, so a case that reused another's name would
    // find the keys that one left behind.
    QString iniPath(const char *name) const { return _dir.filePath(QString::fromLatin1(name) + QLatin1String(".cfg")); }

private slots:
    void escapeAlias_data()
    {
        // Three columns, because unescaping the escaped text does not give the alias back for each
        // row; see "literal word".
        QTest::addColumn<QString>("alias");
        QTest::addColumn<QString>("escaped");
        QTest::addColumn<QString>("unescaped");

        QTest::newRow("plain") << "Documents"
                               << "Documents"
                               << "Documents";
        QTest::newRow("slash and colon") << "a/b:c"
                                         << "a__SLASH__b__COLON__c"
                                         << "a/b:c";
        // The literal holds twelve characters once the C++ escapes are resolved. Neighbouring
        // words put four underscores in a row, and unescaping must still split them at the right
        // places.
        QTest::newRow("all twelve") << "/\\?%*:|\"<>[]"
                                    << "__SLASH____BSLASH____QMARK____PERCENT____STAR____COLON____PIPE____QUOTE__"
                                       "__LESS_THAN____GREATER_THAN____PAR_OPEN____PAR_CLOSE__"
                                    << "/\\?%*:|\"<>[]";
        // A space, a dot, a hash and a non-ASCII letter must come through as they are.
        QTest::newRow("untouched") << "a b.c#d ü"
                                   << "a b.c#d ü"
                                   << "a b.c#d ü";
        // Each occurrence is replaced, not just the first: four slashes give four words.
        QTest::newRow("repeated") << "//x//"
                                  << "__SLASH____SLASH__x__SLASH____SLASH__"
                                  << "//x//";
        // A word written literally comes back as its character: the mapping is not injective.
        QTest::newRow("literal word") << "x__STAR__y"
                                      << "x__STAR__y"
                                      << "x*y";
        QTest::newRow("empty") << ""
                               << ""
                               << "";
    }

    void escapeAlias()
    {
        QFETCH(QString, alias);
        QFETCH(QString, escaped);
        QFETCH(QString, unescaped);
        QCOMPARE(FolderDefinition::escapeAlias(alias), escaped);
        // Unescaping starts from the table's text, not from the result above, so the two
        // directions are checked on their own.
        QCOMPARE(FolderDefinition::unescapeAlias(escaped), unescaped);
    }

    void preparePath_data()
    {
        QTest::addColumn<bool>("target"); // else local
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        // An empty target means the server root, so preparing never yields an empty target.
        QTest::newRow("target empty") << true << ""
                                      << "/";
        QTest::newRow("target slash") << true << "/"
                                      << "/";
        QTest::newRow("target double slash") << true << "//"
                                             << "/";
        // Both ends change here: the trailing slash goes and a leading one is added.
        QTest::newRow("target trailing") << true << "docs/"
                                         << "/docs";
        QTest::newRow("target absolute") << true << "/a/b"
                                         << "/a/b";
        QTest::newRow("target relative") << true << "a/b"
                                         << "/a/b";
        // Just one trailing slash is cut, so "/a//" becomes "/a/". A prepared target can therefore
        // still end in a slash.
        QTest::newRow("target two trailing, one removed") << true << "/a//"
                                                          << "/a/";
        // Local paths follow the opposite rule and end in a slash, so that a relative name can be
        // appended directly.
        QTest::newRow("local no trailing") << false << "/home/u/Sync"
                                           << "/home/u/Sync/";
        QTest::newRow("local trailing") << false << "/home/u/Sync/"
                                        << "/home/u/Sync/";
        // An empty local path turns into the file system root. Code that must tell an unset path
        // has to look before preparing it.
        QTest::newRow("local empty") << false << ""
                                     << "/";
        QTest::newRow("local root") << false << "/"
                                    << "/";
    }

    void preparePath()
    {
        QFETCH(bool, target);
        QFETCH(QString, path);
        QFETCH(QString, expected);
        QCOMPARE(
            target ? FolderDefinition::prepareTargetPath(path) : FolderDefinition::prepareLocalPath(path), expected);
    }

    void absoluteJournalPath_data()
    {
        QTest::addColumn<QString>("localPath");
        QTest::addColumn<QString>("journalPath");
        QTest::addColumn<QString>("expected");
        QTest::newRow("relative") << "/home/u/Sync/"
                                  << "._sync_abc.db"
                                  << "/home/u/Sync/._sync_abc.db";
        // An absolute journal path is taken as it is and the local path plays no part.
        QTest::newRow("absolute unchanged") << "/home/u/Sync/"
                                            << "/var/j.db"
                                            << "/var/j.db";
        // The two parts are joined as text, without resolving "..", so the result may point
        // outside the local folder.
        QTest::newRow("dots kept") << "/home/u/Sync/"
                                   << "../j.db"
                                   << "/home/u/Sync/../j.db";
        // The missing separator is added, so the result does not depend on the local path having
        // been prepared first.
        QTest::newRow("local without slash") << "/home/u/Sync"
                                             << "j.db"
                                             << "/home/u/Sync/j.db";
    }

    void absoluteJournalPath()
    {
        QFETCH(QString, localPath);
        QFETCH(QString, journalPath);
        QFETCH(QString, expected);
        FolderDefinition def;
        def.localPath = localPath;
        def.journalPath = journalPath;
        QCOMPARE(def.absoluteJournalPath(), expected);
    }

    void defaultJournalPathFollowsAccountAndTarget()
    {
        AccountPtr account = Account::create();
        account->setUrl(QUrl(QStringLiteral("https://example.org/cloud")));
        FolderDefinition def;
        def.targetPath = QStringLiteral("/photos");
        const QString name = def.defaultJournalPath(account);
        QVERIFY(!name.isEmpty());
        // Without a slash the name is relative, so absoluteJournalPath() places the journal inside
        // the local folder.
        QVERIFY(!name.contains(QLatin1Char('/')));
        QCOMPARE(name, SyncJournalDb::makeDbName(account->url(), QStringLiteral("/photos"), QString()));
        // The same input must give the same name again, or a folder without a stored name would
        // not find its journal.
        QCOMPARE(def.defaultJournalPath(account), name);
        // The account stays the same, so the new name can come only from the target.
        def.targetPath = QStringLiteral("/music");
        QVERIFY(def.defaultJournalPath(account) != name);
    }

    void roundTrip()
    {
        FolderDefinition def;
        // The slash matters: QSettings treats it as a group separator, so an unescaped alias would
        // be stored as two nested groups.
        def.alias = QStringLiteral("a/b:c");
        def.localPath = QStringLiteral("/home/u/Sync/");
        def.journalPath = QStringLiteral("._sync_1.db");
        def.targetPath = QStringLiteral("/docs");
        def.paused = true;
        // Load takes true for a missing key, so false here also proves that the value was really
        // written.
        def.ignoreHiddenFiles = false;
        def.navigationPaneClsid = QUuid::createUuid();
        {
            QSettings settings(iniPath("roundtrip"), QSettings::IniFormat);
            settings.beginGroup(QStringLiteral("Folders"));
            FolderDefinition::save(settings, def);
            settings.endGroup();
            // Syncing now makes a write error show in status(); otherwise writing could wait until
            // the destructor, when nothing can be checked.
            settings.sync();
            QCOMPARE(settings.status(), QSettings::NoError);
        }
        QSettings settings(iniPath("roundtrip"), QSettings::IniFormat);
        settings.beginGroup(QStringLiteral("Folders"));
        QCOMPARE(settings.childGroups(), QStringList { QStringLiteral("a__SLASH__b__COLON__c") });
        FolderDefinition loaded;
        // Load is given the escaped group name, and the alias it stores must be the unescaped one.
        QVERIFY(FolderDefinition::load(settings, settings.childGroups().first(), &loaded));
        QCOMPARE(loaded.alias, def.alias);
        QCOMPARE(loaded.localPath, def.localPath);
        QCOMPARE(loaded.journalPath, def.journalPath);
        QCOMPARE(loaded.targetPath, def.targetPath);
        QCOMPARE(loaded.paused, true);
        QCOMPARE(loaded.ignoreHiddenFiles, false);
        QCOMPARE(loaded.navigationPaneClsid, def.navigationPaneClsid);
    }

    // A sparse stored group: defaults, and the paths are prepared on load.
    void loadDefaultsAndPreparation()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("c.cfg"));
        // In an INI file a backslash separates nested groups, so these lines are the keys
        // Folders/f1/localPath and Folders/f1/targetPath.
        QVERIFY(TestUtils::writeFile(path,
            "[Folders]\n"
            "f1\\localPath=/home/u/Sync\n"
            "f1\\targetPath=photos/\n"));
        QSettings settings(path, QSettings::IniFormat);
        settings.beginGroup(QStringLiteral("Folders"));
        FolderDefinition loaded;
        QVERIFY(FolderDefinition::load(settings, QStringLiteral("f1"), &loaded));
        QCOMPARE(loaded.alias, QStringLiteral("f1"));
        QCOMPARE(loaded.localPath, QStringLiteral("/home/u/Sync/"));
        QCOMPARE(loaded.targetPath, QStringLiteral("/photos"));
        // Load leaves a missing journal path empty and does not fill in the default name.
        QCOMPARE(loaded.journalPath, QString());
        QCOMPARE(loaded.paused, false);
        QCOMPARE(loaded.ignoreHiddenFiles, true); // absent key: hidden files ignored
        QVERIFY(loaded.navigationPaneClsid.isNull());
        QCOMPARE(FolderDefinition().ignoreHiddenFiles, false); // a fresh record does not
        // load leaves the caller's group where it was
        QCOMPARE(settings.group(), QStringLiteral("Folders"));
    }

    void saveRemovesNullClsid()
    {
        const QString path = iniPath("clsid");
        FolderDefinition def;
        def.alias = QStringLiteral("f");
        def.navigationPaneClsid = QUuid::createUuid();
        {
            QSettings settings(path, QSettings::IniFormat);
            FolderDefinition::save(settings, def);
        }
        {
            QSettings settings(path, QSettings::IniFormat);
            QVERIFY(settings.contains(QStringLiteral("f/navigationPaneClsid")));
            def.navigationPaneClsid = QUuid();
            // Saving over an existing group must delete the old key. Merely not writing a null id
            // would leave the previous one to be loaded again.
            FolderDefinition::save(settings, def);
        }
        QSettings settings(path, QSettings::IniFormat);
        QVERIFY(!settings.contains(QStringLiteral("f/navigationPaneClsid")));
        QVERIFY(settings.contains(QStringLiteral("f/localPath")));
        // No loose keys at the top level: save put everything inside the alias's group.
        QCOMPARE(settings.childKeys(), QStringList());
        settings.beginGroup(QStringLiteral("f"));
        // The list is exact. The alias is not among the keys because the group name carries it.
        QCOMPARE(settings.childKeys(),
            QStringList({ QStringLiteral("ignoreHiddenFiles"), QStringLiteral("journalPath"),
                QStringLiteral("localPath"), QStringLiteral("paused"), QStringLiteral("targetPath") }));
    }
};

// A core application is enough here, so the test needs no display.
QTEST_GUILESS_MAIN(TestFolderDefinition)
#include "tst_folderdefinition.moc"

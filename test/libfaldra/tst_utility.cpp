#include "testutils.h"
#include "utility.h"

#include <QtTest>

#include <climits>

using namespace Brelo;

class TestUtility : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QLocale::setDefault(QLocale::c()); }

    void concatUrlPath_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "https://h/sub"
                               << "status.php"
                               << "https://h/sub/status.php";
        QTest::newRow("both slashes") << "https://h/sub/"
                                      << "/status.php"
                                      << "https://h/sub/status.php";
        QTest::newRow("base slash only") << "https://h/sub/"
                                         << "status.php"
                                         << "https://h/sub/status.php";
        QTest::newRow("path slash only") << "https://h/sub"
                                         << "/status.php"
                                         << "https://h/sub/status.php";
        QTest::newRow("doubled slashes") << "https://h/sub//"
                                         << "//a"
                                         << "https://h/sub/a";
        QTest::newRow("no base path") << "https://h"
                                      << "remote.php/dav"
                                      << "https://h/remote.php/dav";
        QTest::newRow("root base") << "https://h/"
                                   << "/x"
                                   << "https://h/x";
        QTest::newRow("trailing slash kept") << "https://h/dav"
                                             << "folder/"
                                             << "https://h/dav/folder/";
        QTest::newRow("empty path") << "https://h/dav"
                                    << ""
                                    << "https://h/dav";
        QTest::newRow("port and user kept") << "https://u@h:8443/s"
                                            << "a/b"
                                            << "https://u@h:8443/s/a/b";
        QTest::newRow("percent in name escaped") << "https://h/dav"
                                                 << "100%.txt"
                                                 << "https://h/dav/100%25.txt";
        QTest::newRow("space and hash escaped") << "https://h/dav"
                                                << "a b#c"
                                                << "https://h/dav/a%20b%23c";
        QTest::newRow("question mark stays in path") << "https://h/dav"
                                                     << "why?.txt"
                                                     << "https://h/dav/why%3F.txt";
        QTest::newRow("encoded base kept") << "https://h/a%2Fb"
                                           << "c"
                                           << "https://h/a%2Fb/c";
        QTest::newRow("colon and at") << "https://h/dav"
                                      << "a:b/user@x"
                                      << "https://h/dav/a:b/user@x";
        QTest::newRow("utf8 name") << "https://h/dav" << QStringLiteral("\u00dcber") << "https://h/dav/%C3%9Cber";
        QTest::newRow("base query dropped") << "https://h/s?x=1"
                                            << "a"
                                            << "https://h/s/a";
    }
    void concatUrlPath()
    {
        QFETCH(QString, base);
        QFETCH(QString, path);
        QFETCH(QString, expected);
        const QUrl result = Utility::concatUrlPath(QUrl(base), path);
        QCOMPARE(QString::fromLatin1(result.toEncoded()), expected);
        QVERIFY(!result.hasQuery());
    }

    void concatUrlPathQuery()
    {
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("format"), QStringLiteral("json"));
        // Already encoded by the caller: "&" and "=" inside the value travel as data.
        query.addQueryItem(QStringLiteral("path"), QStringLiteral("a%26b%3Dc"));
        const QUrl url
            = Utility::concatUrlPath(QUrl(QStringLiteral("https://h/s?old=1")), QStringLiteral("ocs"), query);
        QCOMPARE(url.toEncoded(), QByteArray("https://h/s/ocs?format=json&path=a%26b%3Dc"));

        const QList<QPair<QString, QString>> items { { QStringLiteral("service"), QStringLiteral("files") },
            { QStringLiteral("t"), QStringLiteral("tok") } };
        const QUrl viaPairs
            = Utility::concatUrlPath(QUrl(QStringLiteral("https://h")), QStringLiteral("public.php"), items);
        QCOMPARE(viaPairs.toEncoded(), QByteArray("https://h/public.php?service=files&t=tok"));
    }

    void normalizeEtag_data()
    {
        QTest::addColumn<QByteArray>("etag");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("quoted") << QByteArray("\"abc\"") << QByteArray("abc");
        QTest::newRow("bare") << QByteArray("abc") << QByteArray("abc");
        QTest::newRow("weak") << QByteArray("W/\"x\"") << QByteArray("x");
        QTest::newRow("gzip inside quotes") << QByteArray("\"5e8c-gzip\"") << QByteArray("5e8c");
        QTest::newRow("gzip after quotes") << QByteArray("\"abc\"-gzip") << QByteArray("abc");
        QTest::newRow("weak and gzip") << QByteArray("W/\"abc-gzip\"") << QByteArray("abc");
        QTest::newRow("single quote char") << QByteArray("\"") << QByteArray("\"");
        QTest::newRow("empty quotes") << QByteArray("\"\"") << QByteArray("");
        QTest::newRow("empty") << QByteArray() << QByteArray();
        QTest::newRow("only one quote") << QByteArray("\"abc") << QByteArray("\"abc");
    }
    void normalizeEtag()
    {
        QFETCH(QByteArray, etag);
        QFETCH(QByteArray, expected);
        QCOMPARE(Utility::normalizeEtag(etag), expected);
    }

    void conflictNames_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("expected");
        QTest::newRow("extension") << "dir/a.txt"
                                   << "bob"
                                   << "dir/a (conflicted copy bob 2021-03-04 050607).txt";
        QTest::newRow("no user") << "a.txt"
                                 << ""
                                 << "a (conflicted copy 2021-03-04 050607).txt";
        QTest::newRow("no extension") << "x/y/README"
                                      << "bob"
                                      << "x/y/README (conflicted copy bob 2021-03-04 050607)";
        QTest::newRow("dot file") << ".bashrc"
                                  << ""
                                  << ".bashrc (conflicted copy 2021-03-04 050607)";
        QTest::newRow("two dots") << "a.tar.gz"
                                  << ""
                                  << "a.tar (conflicted copy 2021-03-04 050607).gz";
        QTest::newRow("dot in folder only") << "v1.2/file"
                                            << ""
                                            << "v1.2/file (conflicted copy 2021-03-04 050607)";
        QTest::newRow("user with blanks") << "a.txt"
                                          << "  Bob Smith "
                                          << "a (conflicted copy Bob Smith 2021-03-04 050607).txt";
        QTest::newRow("user cannot add a folder") << "a.txt"
                                                  << "../../etc/x"
                                                  << "a (conflicted copy .._.._etc_x 2021-03-04 050607).txt";
        QTest::newRow("user control characters")
            << "a" << QStringLiteral("b\nc\\d:e") << "a (conflicted copy b_c_d_e 2021-03-04 050607)";
        QTest::newRow("blank user dropped") << "a"
                                            << "   "
                                            << "a (conflicted copy 2021-03-04 050607)";
        QTest::newRow("non-ascii") << QStringLiteral("Übersicht.ods") << QStringLiteral("Zoë")
                                   << QStringLiteral("Übersicht (conflicted copy Zoë 2021-03-04 050607).ods");
        QTest::newRow("already a conflict file")
            << "a (conflicted copy 2020-01-01 000000).txt"
            << ""
            << "a (conflicted copy 2020-01-01 000000) (conflicted copy 2021-03-04 050607).txt";
    }
    void conflictNames()
    {
        QFETCH(QString, path);
        QFETCH(QString, user);
        QFETCH(QString, expected);
        const QDateTime time(QDate(2021, 3, 4), QTime(5, 6, 7), Qt::LocalTime);
        const QString name = Utility::makeConflictFileName(path, time, user);
        QCOMPARE(name, expected);
        QVERIFY(Utility::isConflictFile(name));
        QCOMPARE(QString::fromUtf8(Utility::conflictFileBaseName(name.toUtf8())), path);
    }

    void isConflictFile_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("conflict");
        QTest::addColumn<QString>("base");
        QTest::newRow("with user") << "d/a (conflicted copy u 2021-01-02 030405).txt" << true << "d/a.txt";
        QTest::newRow("without user") << "a (conflicted copy 2021-01-02 030405)" << true << "a";
        QTest::newRow("plain") << "a.txt" << false << "";
        QTest::newRow("marker in folder only") << "a (conflicted copy 2021-01-02 030405)/b.txt" << false << "";
        QTest::newRow("bad date") << "a (conflicted copy 2021-1-02 030405).txt" << false << "";
        QTest::newRow("short time") << "a (conflicted copy 2021-01-02 0304).txt" << false << "";
        QTest::newRow("text after marker") << "a (conflicted copy 2021-01-02 030405)x" << false << "";
        QTest::newRow("empty") << "" << false << "";
    }
    void isConflictFile()
    {
        QFETCH(QString, path);
        QFETCH(bool, conflict);
        QFETCH(QString, base);
        QCOMPARE(Utility::isConflictFile(path), conflict);
        QCOMPARE(QString::fromUtf8(Utility::conflictFileBaseName(path.toUtf8())), base);
    }

    void conflictNameStaysWithinNameLimit_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("user");
        QTest::newRow("long ascii base") << QString(250, QLatin1Char('a')) + QStringLiteral(".txt") << "bob";
        QTest::newRow("long multibyte base") << QString(120, QChar(0x00e9)) + QStringLiteral(".txt") << "bob";
        QTest::newRow("surrogate pairs") << QString::fromUtf8("\xF0\x9F\x98\x80").repeated(60) << "";
        QTest::newRow("long user") << QStringLiteral("a.txt") << QString(300, QLatin1Char('u'));
        QTest::newRow("long extension") << QStringLiteral("a.") + QString(250, QLatin1Char('e')) << "bob";
    }
    void conflictNameStaysWithinNameLimit()
    {
        QFETCH(QString, name);
        QFETCH(QString, user);
        const QDateTime time(QDate(2021, 3, 4), QTime(5, 6, 7));
        const QString result = Utility::makeConflictFileName(QStringLiteral("dir/") + name, time, user);
        QVERIFY(result.startsWith(QLatin1String("dir/")));
        const QString fileName = result.mid(4);
        QVERIFY2(fileName.toUtf8().size() <= 255, qPrintable(QString::number(fileName.toUtf8().size())));
        // No broken character: the UTF-8 form decodes back to the same text.
        QCOMPARE(QString::fromUtf8(fileName.toUtf8()), fileName);
        QVERIFY(!fileName.contains(QChar(QChar::ReplacementCharacter)));
        QVERIFY(Utility::isConflictFile(result));
    }

    void octetsToString_data()
    {
        QTest::addColumn<qint64>("octets");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << "0 B";
        QTest::newRow("bytes") << qint64(1023) << "1023 B";
        QTest::newRow("one KB") << qint64(1024) << "1.0 KB";
        QTest::newRow("fraction") << qint64(1536) << "1.5 KB";
        QTest::newRow("ten KB whole") << qint64(10 * 1024) << "10 KB";
        QTest::newRow("rounds to ten") << qint64(9.97 * 1024) << "10 KB";
        QTest::newRow("MB") << qint64(5) * 1024 * 1024 + 300 * 1024 << "5.3 MB";
        QTest::newRow("almost next unit") << qint64(1024) * 1024 - 1 << "1.0 MB";
        QTest::newRow("GB") << qint64(123) * 1024 * 1024 * 1024 << "123 GB";
        QTest::newRow("TB") << qint64(2) * 1024 * 1024 * 1024 * 1024 << "2.0 TB";
        QTest::newRow("huge stays TB") << qint64(5000) * 1024 * 1024 * 1024 * 1024 << "5000 TB";
    }
    void octetsToString()
    {
        QFETCH(qint64, octets);
        QFETCH(QString, text);
        QCOMPARE(Utility::octetsToString(octets), text);
    }

    void durations_data()
    {
        QTest::addColumn<quint64>("msecs");
        QTest::addColumn<QString>("one");
        QTest::addColumn<QString>("two");
        const quint64 s = 1000, m = 60 * s, h = 60 * m, d = 24 * h;
        QTest::newRow("zero") << quint64(0) << "0 second(s)"
                              << "0 second(s)";
        QTest::newRow("seconds") << 42 * s << "42 second(s)"
                                 << "42 second(s)";
        QTest::newRow("minute and seconds") << m + 30 * s << "2 minute(s)"
                                            << "1 minute(s) 30 second(s)";
        QTest::newRow("hour and minutes") << h + 5 * m + 10 * s << "1 hour(s)"
                                          << "1 hour(s) 5 minute(s)";
        QTest::newRow("exact hours") << 3 * h << "3 hour(s)"
                                     << "3 hour(s)";
        QTest::newRow("days") << 2 * d + 3 * h << "2 day(s)"
                              << "2 day(s) 3 hour(s)";
        QTest::newRow("rounding up a unit") << 59 * m + 59 * s + 700 << "1 hour(s)"
                                            << "1 hour(s)";
    }
    void durations()
    {
        QFETCH(quint64, msecs);
        QFETCH(QString, one);
        QFETCH(QString, two);
        QCOMPARE(Utility::durationToDescriptiveString1(msecs), one);
        QCOMPARE(Utility::durationToDescriptiveString2(msecs), two);
    }

    void timeConversions()
    {
        QCOMPARE(Utility::qDateTimeToTime_t(QDateTime()), time_t(0));
        const QDateTime t = QDateTime::fromSecsSinceEpoch(1600000000, Qt::UTC);
        QCOMPARE(Utility::qDateTimeToTime_t(t), time_t(1600000000));
        QCOMPARE(Utility::qDateTimeFromTime_t(1600000000).toSecsSinceEpoch(), qint64(1600000000));
        QCOMPARE(Utility::qDateTimeFromTime_t(1600000000).timeSpec(), Qt::LocalTime);
    }

    void formatting()
    {
        QCOMPARE(Utility::formatFingerprint("a1b2c3"), QStringLiteral("A1:B2:C3"));
        QCOMPARE(Utility::formatFingerprint("a1b2c3", false), QStringLiteral("A1 B2 C3"));
        QCOMPARE(Utility::formatFingerprint(""), QString());
        QCOMPARE(Utility::compactFormatDouble(12.50, 2, QStringLiteral("%")), QStringLiteral("12.5 %"));
        QCOMPARE(Utility::compactFormatDouble(3.0, 2), QStringLiteral("3"));
        QCOMPARE(Utility::compactFormatDouble(100.0, 0), QStringLiteral("100"));
        QCOMPARE(Utility::compactFormatDouble(0.125, 3), QStringLiteral("0.125"));
        QCOMPARE(Utility::escape(QStringLiteral("<a href=\"x\">&</a>")),
            QStringLiteral("&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;"));
        unsigned long small = 12345;
        QCOMPARE(Utility::convertSizeToInt(small), 12345);
        unsigned long big = static_cast<unsigned long>(INT_MAX) + 10;
        QCOMPARE(Utility::convertSizeToInt(big), INT_MAX);
    }

    void sortFilenames()
    {
        QStringList names { QStringLiteral("File10"), QStringLiteral("file2"), QStringLiteral("b"),
            QStringLiteral("A") };
        Utility::sortFilenames(names);
        QCOMPARE(names,
            (QStringList {
                QStringLiteral("A"), QStringLiteral("b"), QStringLiteral("file2"), QStringLiteral("File10") }));
    }

    void userAgent()
    {
        const QByteArray agent = Utility::userAgentString();
        QVERIFY(!agent.contains('\0'));
        QVERIFY(!agent.contains('\n'));
        QVERIFY(agent.endsWith(")"));
        QVERIFY(agent.contains(" (" + Utility::platformName().toUtf8() + ")"));
        QCOMPARE(Utility::userAgentString(), agent);
    }

    void caseAndDisk()
    {
        {
            TestUtils::ScopedEnv env("VERDANE_TEST_FS_CASE_PRESERVING", QByteArray());
            QVERIFY(!Utility::fsCasePreserving());
        }
        {
            TestUtils::ScopedEnv env("VERDANE_TEST_FS_CASE_PRESERVING", "1");
            QVERIFY(Utility::fsCasePreserving());
        }

        QTemporaryDir dir;
        QVERIFY(Utility::freeDiskSpace(dir.path()) > 0);
        QCOMPARE(Utility::freeDiskSpace(dir.path() + QStringLiteral("/missing/deeper")), qint64(-1));
        QVERIFY(!Utility::hasDarkSystray()); // no GUI application here
    }

    void launchOnStartup()
    {
        QTemporaryDir dir;
        TestUtils::ScopedEnv env("XDG_CONFIG_HOME", dir.path().toUtf8());
        const QString app = QStringLiteral("obrisktest");
        QVERIFY(!Utility::hasLaunchOnStartup(app));
        Utility::setLaunchOnStartup(app, QStringLiteral("Obrisk\nTest"), true);
        QVERIFY(Utility::hasLaunchOnStartup(app));
        QFile f(dir.path() + QStringLiteral("/autostart/obrisktest.desktop"));
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray content = f.readAll();
        QVERIFY(content.startsWith("[Desktop Entry]\n"));
        QVERIFY(content.contains("\nType=Application\n"));
        QVERIFY(content.contains("\nName=Obrisk Test\n"));
        QVERIFY(content.contains("\nExec=\"" + QCoreApplication::applicationFilePath().toUtf8() + "\"\n"));
        f.close();
        Utility::setLaunchOnStartup(app, QStringLiteral("Obrisk"), false);
        QVERIFY(!Utility::hasLaunchOnStartup(app));

        // A name with a path separator never writes outside the autostart folder.
        Utility::setLaunchOnStartup(QStringLiteral("../evil"), QStringLiteral("x"), true);
        QVERIFY(!QFile::exists(dir.path() + QStringLiteral("/evil.desktop")));
    }

    void favLink()
    {
        QTemporaryDir dir;
        TestUtils::ScopedEnv env("XDG_CONFIG_HOME", dir.path().toUtf8());
        const QString bookmarks = dir.path() + QStringLiteral("/gtk-3.0/bookmarks");
        const QString folder = dir.path() + QStringLiteral("/My Files");

        Utility::setupFavLink(folder); // no bookmarks file: nothing is made
        QVERIFY(!QFile::exists(bookmarks));

        QVERIFY(QDir().mkpath(dir.path() + QStringLiteral("/gtk-3.0")));
        {
            QFile f(bookmarks);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("file:///home/other Other");
        }
        Utility::setupFavLink(folder);
        Utility::setupFavLink(folder);
        QFile f(bookmarks);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray link = QUrl::fromLocalFile(folder).toEncoded();
        QVERIFY(link.contains("My%20Files"));
        QCOMPARE(f.readAll(), QByteArray("file:///home/other Other\n" + link + "\n"));
    }

    void stopWatch()
    {
        Utility::StopWatch watch;
        QVERIFY(!watch.startTime().isValid());
        watch.start();
        QVERIFY(watch.startTime().isValid());
        const quint64 first = watch.addLapTime(QStringLiteral("first"));
        QCOMPARE(watch.durationOfLap(QStringLiteral("first")), first);
        QTest::qWait(20);
        const quint64 second = watch.addLapTime(QStringLiteral("second"));
        QVERIFY(second >= first + 15);
        QCOMPARE(watch.durationOfLap(QStringLiteral("missing")), quint64(0));
        const quint64 total = watch.stop();
        QVERIFY(total >= second);
        QCOMPARE(watch.durationOfLap(QStringLiteral("_STOPWATCH_END")), total);
        watch.reset();
        QCOMPARE(watch.durationOfLap(QStringLiteral("first")), quint64(0));
        QVERIFY(!watch.startTime().isValid());
    }
};

QTEST_GUILESS_MAIN(TestUtility)
#include "tst_utility.moc"

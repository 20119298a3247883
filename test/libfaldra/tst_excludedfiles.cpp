/*
 * Checks how exclude lists and built-in rules classify paths. Most tests write a small list into a
 * temporary folder, register it, reload, and then ask either the traversal matcher, which takes a
 * relative path and a folder flag, or isExcluded(), which takes absolute paths and also looks at
 * parent folders. Registering a list has no effect until the reload, so that order runs through
 * the tests. The result kinds matter as much as the match itself: plain, deletable, silent and
 * conflict exclusions are told apart. The last test matches in one thread while another reloads.
 */
#include "excludedfiles.h"
#include "testutils.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <thread>

// Needed so that the enum can be a column type in the test tables and be fetched back by QFETCH.
Q_DECLARE_METATYPE(TrevlExcludeType)

using TestUtils::readFile;
using TestUtils::writeFile;

namespace {

// The two forms of a conflict name: the date and time follow the marker directly, or a user name
// stands between them.
const char kConflict[] = "report (conflicted copy 2024-01-02 101112).txt";
const char kConflictWithUser[] = "report (conflicted copy alice 2024-01-02 101112).txt";

}

class TestExcludedFiles : public QObject {
    Q_OBJECT
    QTemporaryDir _dir;

    QString listFile(const QByteArray &content)
    {
        // The counter gives each call its own file, list1.lst, list2.lst and so on, so one test
        // can register several lists, and no row reuses the list of another.
        static int n = 0;
        const QString path = _dir.filePath(QStringLiteral("list%1.lst").arg(++n));
        writeFile(path, content);
        return path;
    }

private slots:
    void initTestCase() { QVERIFY(_dir.isValid()); }

    void traversal_data()
    {
        QTest::addColumn<QByteArray>("list");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<bool>("isDir");
        QTest::addColumn<TrevlExcludeType>("expected");

        // name patterns
        QTest::newRow("suffix") << QByteArray("*.tmp\n") << QByteArray("a.tmp") << false << TrevlExcluded;
        // A pattern without a slash is compared with the last name of the path, at whatever depth
        // that is.
        QTest::newRow("suffix at depth") << QByteArray("*.tmp") << QByteArray("x/y/a.tmp") << false << TrevlExcluded;
        QTest::newRow("suffix needs the end")
            << QByteArray("*.tmp") << QByteArray("a.tmpx") << false << TrevlNotExcluded;
        QTest::newRow("case-sensitive") << QByteArray("*.tmp") << QByteArray("a.TMP") << false << TrevlNotExcluded;
        QTest::newRow("prefix") << QByteArray("~$*") << QByteArray("d/~$doc.docx") << false << TrevlExcluded;
        QTest::newRow("literal name") << QByteArray("Thumbs.db") << QByteArray("pics/Thumbs.db") << false
                                      << TrevlExcluded;
        QTest::newRow("literal is the whole name")
            << QByteArray("Thumbs.db") << QByteArray("pics/xThumbs.db") << false << TrevlNotExcluded;
        // The first star can take "X" and the second "YbZ". The match has to reach the end of the
        // name, so in the next row the trailing "Z" makes it fail.
        QTest::newRow("star in the middle") << QByteArray("a*b*c") << QByteArray("aXbYbZc") << false << TrevlExcluded;
        QTest::newRow("star in the middle, no match")
            << QByteArray("a*b*c") << QByteArray("aXbYcZ") << false << TrevlNotExcluded;
        // The name starts with one accented letter stored as two UTF-8 bytes. A question mark
        // stands for the character, so one is enough here and two, in the next row, are too many.
        QTest::newRow("question mark is one character")
            << QByteArray("?.txt") << QByteArray("\xc3\xa9.txt") << false << TrevlExcluded;
        QTest::newRow("question mark is not two")
            << QByteArray("??.txt") << QByteArray("\xc3\xa9.txt") << false << TrevlNotExcluded;

        // folders only
        QTest::newRow("folder pattern, folder")
            << QByteArray("build/") << QByteArray("src/build") << true << TrevlExcluded;
        // The same path as the row above. Only the folder flag differs, and it decides whether a
        // pattern with a final slash applies.
        QTest::newRow("folder pattern, file")
            << QByteArray("build/") << QByteArray("src/build") << false << TrevlNotExcluded;
        QTest::newRow("folder glob, file") << QByteArray("*.app/") << QByteArray("x.app") << false << TrevlNotExcluded;
        // The two lines share a name. The folder-only one must not hide the plain one, which still
        // excludes the file.
        QTest::newRow("literal for files and folders")
            << QByteArray("cache/\ncache") << QByteArray("cache") << false << TrevlExcluded;

        // path patterns
        QTest::newRow("path pattern") << QByteArray("docs/private") << QByteArray("docs/private") << true
                                      << TrevlExcluded;
        // A slash inside a pattern ties it to the root, so it is not searched for deeper in the
        // tree.
        QTest::newRow("path pattern is anchored")
            << QByteArray("docs/private") << QByteArray("x/docs/private") << true << TrevlNotExcluded;
        // The leading slash only marks the anchor. It is not part of the compared text, as the
        // path itself has none.
        QTest::newRow("leading slash anchors to the root")
            << QByteArray("/top") << QByteArray("top") << false << TrevlExcluded;
        QTest::newRow("leading slash, deeper")
            << QByteArray("/top") << QByteArray("sub/top") << false << TrevlNotExcluded;
        // The star would have to take "sub/a", but it stops at a slash.
        QTest::newRow("star stays within a name")
            << QByteArray("docs/*.txt") << QByteArray("docs/sub/a.txt") << false << TrevlNotExcluded;
        QTest::newRow("star in path") << QByteArray("docs/*.txt") << QByteArray("docs/a.txt") << false << TrevlExcluded;
        // The slash anchors this pattern, and the star covers exactly one folder name. "a/b/build"
        // has two names before "build", while "a/build" in the next row has one.
        QTest::newRow("leading star of a path pattern is one name")
            << QByteArray("*/build") << QByteArray("a/b/build") << true << TrevlNotExcluded;
        QTest::newRow("leading star of a path pattern")
            << QByteArray("*/build") << QByteArray("a/build") << true << TrevlExcluded;
        QTest::newRow("folder path pattern, file")
            << QByteArray("docs/out/") << QByteArray("docs/out") << false << TrevlNotExcluded;

        // classes
        QTest::newRow("range") << QByteArray("log[0-9].txt") << QByteArray("log7.txt") << false << TrevlExcluded;
        QTest::newRow("range, outside") << QByteArray("log[0-9].txt") << QByteArray("logx.txt") << false
                                        << TrevlNotExcluded;
        // Both "!" and "^" negate a class. The class still uses up one character, here "b", and
        // the star takes the rest.
        QTest::newRow("negated with !") << QByteArray("[!a]*") << QByteArray("b1") << false << TrevlExcluded;
        QTest::newRow("negated with !, excluded char")
            << QByteArray("[!a]*") << QByteArray("a1") << false << TrevlNotExcluded;
        QTest::newRow("negated with ^") << QByteArray("x[^0-9]") << QByteArray("x5") << false << TrevlNotExcluded;
        QTest::newRow("set") << QByteArray("*.[ch]") << QByteArray("main.h") << false << TrevlExcluded;
        // The range runs from U+00E0 to U+00E4 and the name starts with U+00E3. A comparison byte
        // by byte would split the two-byte characters and see a different range.
        QTest::newRow("non-ASCII range") << QByteArray("[\xc3\xa0-\xc3\xa4]x") << QByteArray("\xc3\xa3x") << false
                                         << TrevlExcluded;
        // Without a closing bracket there is no class, so "[" is compared as an ordinary
        // character.
        QTest::newRow("unclosed bracket is literal")
            << QByteArray("[abc") << QByteArray("[abc") << false << TrevlExcluded;

        // file format
        QTest::newRow("deletable marker")
            << QByteArray("]*.bak") << QByteArray("x.bak") << false << TrevlExcludedDeletable;
        // The name matches both lines. The plain exclusion wins although it comes second, so the
        // order of lines does not decide, and a file is not deletable if a stricter pattern covers
        // it.
        QTest::newRow("blocking pattern wins over deletable")
            << QByteArray("]*.bak\nx.*") << QByteArray("x.bak") << false << TrevlExcluded;
        // The path is the very text of the line, so a match would show that the comment had been
        // taken for a pattern.
        QTest::newRow("comment line") << QByteArray("#foo") << QByteArray("#foo") << false << TrevlNotExcluded;
        // In the list this reads \#foo. The backslash is dropped and the hash loses its meaning as
        // a comment sign.
        QTest::newRow("escaped hash") << QByteArray("\\#foo") << QByteArray("#foo") << false << TrevlExcluded;
        // Only a hash at the very start of a line opens a comment. Here the marker stands before
        // it, so "#foo#" is the pattern.
        QTest::newRow("deletable hash, as the editor writes it")
            << QByteArray("]#foo#") << QByteArray("#foo#") << false << TrevlExcludedDeletable;
        QTest::newRow("backslash elsewhere is a character")
            << QByteArray("a\\b") << QByteArray("a\\b") << false << TrevlExcluded;
        // The carriage return must be removed with the line end, or the pattern would ask for a
        // name ending in that character.
        QTest::newRow("CRLF line end") << QByteArray("*.tmp\r\nother") << QByteArray("a.tmp") << false << TrevlExcluded;
        QTest::newRow("last line without line feed")
            << QByteArray("a\nlast") << QByteArray("last") << false << TrevlExcluded;
        // The blanks belong to the pattern, so it would match only a name that has them too.
        QTest::newRow("no trimming") << QByteArray(" spaced ") << QByteArray("spaced") << false << TrevlNotExcluded;
        // The length 9 is given because the constructor would otherwise stop at the NUL itself.
        // The list then holds "abc", NUL, "def", a line feed and "x", and the first pattern is
        // "abc".
        QTest::newRow("line ends at NUL")
            << QByteArray("abc\0def\nx", 9) << QByteArray("abc") << false << TrevlExcluded;

        // the client's own files
        QTest::newRow("journal at root") << QByteArray() << QByteArray(".sync_0a1b.db") << false << TrevlExcludedSilent;
        QTest::newRow("journal WAL at root")
            << QByteArray() << QByteArray(".trevl_journal.db-wal") << false << TrevlExcludedSilent;
        QTest::newRow("old journal at root")
            << QByteArray() << QByteArray("._sync_x.db-shm") << false << TrevlExcludedSilent;
        // The journal rule holds only at the root. The same name in a subfolder is treated like
        // any other file.
        QTest::newRow("journal name deeper is a user file")
            << QByteArray() << QByteArray("sub/.sync_0a1b.db") << false << TrevlNotExcluded;
        // The pattern matches every name as deletable. The built-in rule has to win, or the
        // journal could be removed along with a folder.
        QTest::newRow("own rule beats a deletable list pattern")
            << QByteArray("]*") << QByteArray(".sync_0a1b.db") << false << TrevlExcludedSilent;
        // Unlike the journal rule, this one applies at any depth. The form is a dot, a name, ".~"
        // and one to eight lower-case hex digits, optionally followed by "_dec".
        QTest::newRow("download temporary")
            << QByteArray() << QByteArray("a/b/.report.pdf.~1a2b") << false << TrevlExcludedSilent;
        QTest::newRow("download temporary, 8 digits")
            << QByteArray() << QByteArray(".x.~ffffffff") << false << TrevlExcludedSilent;
        QTest::newRow("decrypted download temporary")
            << QByteArray() << QByteArray(".x.~9_dec") << false << TrevlExcludedSilent;
        // The rows from here each break one part of that form, such as its length, its letter case
        // or its leading dot, and the file must then be left alone.
        QTest::newRow("9 digits is a user file")
            << QByteArray() << QByteArray(".x.~123456789") << false << TrevlNotExcluded;
        QTest::newRow("upper-case hex is a user file")
            << QByteArray() << QByteArray(".x.~1A") << false << TrevlNotExcluded;
        QTest::newRow("not hidden is a user file") << QByteArray() << QByteArray("x.~12") << false << TrevlNotExcluded;
        // Between the leading dot and ".~" there is no name at all, so the form is not met.
        QTest::newRow("no name is a user file") << QByteArray() << QByteArray("..~12") << false << TrevlNotExcluded;
        QTest::newRow("conflict files pass while not excluded")
            << QByteArray() << QByteArray(kConflict) << false << TrevlNotExcluded;
    }
    void traversal()
    {
        QFETCH(QByteArray, list);
        QFETCH(QByteArray, path);
        QFETCH(bool, isDir);
        QFETCH(TrevlExcludeType, expected);

        ExcludedFiles excludes;
        excludes.addExcludeFilePath(listFile(list));
        // Reading the list is checked separately, so a list that could not be read does not show
        // up as a puzzling mismatch below.
        QVERIFY(excludes.reloadExcludeFiles());
        const auto fn = excludes.trevlTraversalMatchFun();
        QCOMPARE(fn(path, isDir), expected);
    }

    void conflictFiles_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<bool>("isConflict");
        QTest::newRow("without user") << QByteArray(kConflict) << true;
        QTest::newRow("with user, deeper") << QByteArray("a/b/") + kConflictWithUser << true;
        QTest::newRow("folder without extension") << QByteArray("dir (conflicted copy 2024-01-02 101112)") << true;
        // The marker words alone are not enough: a user may have chosen such a name, so the date
        // and time are required.
        QTest::newRow("marker without date") << QByteArray("report (conflicted copy).txt") << false;
        QTest::newRow("plain name") << QByteArray("report.txt") << false;
    }
    void conflictFiles()
    {
        QFETCH(QByteArray, path);
        QFETCH(bool, isConflict);
        ExcludedFiles excludes;
        // With no list registered the reload succeeds, which leaves only the conflict switch to
        // influence the results.
        QVERIFY(excludes.reloadExcludeFiles());
        QCOMPARE(excludes.traversalMatch(path, false), TrevlNotExcluded);
        QVERIFY(!excludes.isExcluded("/base/" + QString::fromUtf8(path), "/base", false));

        // The switch works at once, without another reload.
        excludes.setExcludeConflictFiles(true);
        // A conflict has its own kind here, while isExcluded() gives only yes or no. Both must
        // agree on which names count.
        QCOMPARE(excludes.traversalMatch(path, false), isConflict ? TrevlExcludedConflict : TrevlNotExcluded);
        QCOMPARE(excludes.isExcluded("/base/" + QString::fromUtf8(path), "/base", false), isConflict);
        // Inside a conflicting folder everything goes with it.
        QCOMPARE(excludes.isExcluded("/base/" + QString::fromUtf8(path) + "/inner.txt", "/base", false), isConflict);
    }

    void isExcluded_data()
    {
        QTest::addColumn<QString>("relative");
        QTest::addColumn<bool>("excludeHidden");
        QTest::addColumn<bool>("expected");

        // The fixture has a real folder "build" and a real file "notes/build".
        QTest::newRow("folder pattern, real folder") << "build" << false << true;
        QTest::newRow("folder pattern, real file") << "notes/build" << false << false;
        // Nothing exists at this path, so its kind cannot be looked up and it counts as a file,
        // which a folder pattern does not match.
        QTest::newRow("folder pattern, missing path counts as file") << "missing/build" << false << false;
        // The final slash declares a folder, so the pattern applies even though the path does not
        // exist.
        QTest::newRow("folder pattern, trailing slash") << "missing/build/" << false << true;
        // Nothing matches "main.o" itself. The parent "build" does, and that excludes whatever
        // lies below it.
        QTest::newRow("inside an excluded folder") << "build/sub/main.o" << false << true;
        QTest::newRow("inside an excluded path") << "docs/private/a.txt" << false << true;
        QTest::newRow("ordinary file") << "docs/a.txt" << false << false;
        QTest::newRow("pattern on the name") << "docs/a.tmp" << false << true;
        QTest::newRow("hidden file, hidden excluded") << "docs/.profile" << true << true;
        QTest::newRow("hidden file, hidden synced") << "docs/.profile" << false << false;
        // The hidden part is the first folder, not the file, so each name on the way down has to
        // be looked at.
        QTest::newRow("inside a hidden folder") << ".config/app/x" << true << true;
        QTest::newRow("journal at the root") << ".sync_abc.db" << false << true;
        QTest::newRow("download temporary") << "docs/.a.txt.~3f" << false << true;
        // The root is never excluded by itself, or nothing in it could be synced.
        QTest::newRow("the root itself") << "" << true << false;
    }
    void isExcluded()
    {
        QFETCH(QString, relative);
        QFETCH(bool, excludeHidden);
        QFETCH(bool, expected);

        QTemporaryDir root;
        QVERIFY(root.isValid());
        // The kind of an entry is looked up on disk, so the folder and the file named "build" must
        // really exist.
        QVERIFY(QDir(root.path()).mkpath("build"));
        // The folder "notes" has not been created before, so this relies on writeFile making
        // missing parent folders.
        QVERIFY(writeFile(root.filePath("notes/build"), "x"));

        ExcludedFiles excludes(root.path() + '/');
        excludes.addExcludeFilePath(listFile("build/\ndocs/private\n*.tmp\n"));
        QVERIFY(excludes.reloadExcludeFiles());
        QCOMPARE(excludes.isExcluded(root.path() + '/' + relative, root.path() + '/', excludeHidden), expected);
        // The base path may come with or without its final "/".
        QCOMPARE(excludes.isExcluded(root.path() + '/' + relative, root.path(), excludeHidden), expected);
    }

    void outsideTheBasePath()
    {
        ExcludedFiles excludes;
        excludes.addExcludeFilePath(listFile("*.tmp"));
        QVERIFY(excludes.reloadExcludeFiles());
        QVERIFY(excludes.isExcluded("/base/a.tmp", "/base", false));
        QVERIFY(!excludes.isExcluded("/other/a.tmp", "/base", false));
        // "/base2" starts with the same characters as "/base" but is a different folder, so a
        // plain prefix comparison would be wrong here.
        QVERIFY(!excludes.isExcluded("/base2/a.tmp", "/base", false));
        // Path and base are the same. The hidden name of the base itself does not count, only
        // names below it.
        QVERIFY(!excludes.isExcluded("/base/.hidden", "/base/.hidden", true));
    }

    void reload()
    {
        const QString list = listFile("*.one\n");
        ExcludedFiles excludes;
        excludes.addExcludeFilePath(list);
        // The same list is registered a second time on purpose. The later checks show that a
        // repeated entry does no harm.
        excludes.addExcludeFilePath(list);
        excludes.addExcludeFilePath(_dir.filePath("no-such-list.lst"));
        excludes.addExcludeFilePath(listFile("]*.two\n"));

        // Nothing is read before the first reload.
        QCOMPARE(excludes.traversalMatch("a.one", false), TrevlNotExcluded);

        // A missing list is reported, the readable ones still count.
        QVERIFY(!excludes.reloadExcludeFiles());
        QCOMPARE(excludes.traversalMatch("a.one", false), TrevlExcluded);
        QCOMPARE(excludes.traversalMatch("a.two", false), TrevlExcludedDeletable);

        // A reload replaces the set.
        QVERIFY(writeFile(list, "*.three\n"));
        // The missing list is still registered, so this reload reports failure again. The new
        // content of the first list takes effect all the same.
        QVERIFY(!excludes.reloadExcludeFiles());
        // The old pattern is gone and not merely joined by the new one, because the file no longer
        // contains it.
        QCOMPARE(excludes.traversalMatch("a.one", false), TrevlNotExcluded);
        QCOMPARE(excludes.traversalMatch("a.three", false), TrevlExcluded);
    }

    void shippedDefaultList()
    {
        // The path points into the resources built into the binary, so the default list is
        // available without an installed file.
        const QString resource = QStringLiteral(":/faldra/sync-exclude.lst");
        QVERIFY(QFile::exists(resource));
        // Guards against a stale resource: the embedded copy must equal the one in the source tree
        // byte for byte.
        QCOMPARE(readFile(resource), readFile(TestUtils::sourceDir() + "/resources/sync-exclude.lst"));

        ExcludedFiles excludes;
        excludes.addExcludeFilePath(resource);
        QVERIFY(excludes.reloadExcludeFiles());
        // Ordinary names have to pass, which catches a default pattern that is too broad.
        QCOMPARE(excludes.traversalMatch("docs/letter.odt", false), TrevlNotExcluded);
        QCOMPARE(excludes.traversalMatch("docs/Makefile", false), TrevlNotExcluded);
        QCOMPARE(excludes.traversalMatch("docs/.~lock.letter.odt#", false), TrevlExcludedDeletable);
        QCOMPARE(excludes.traversalMatch("docs/letter.odt~", false), TrevlExcludedDeletable);
        QCOMPARE(excludes.traversalMatch("docs/.letter.txt.swp", false), TrevlExcludedDeletable);
        QCOMPARE(excludes.traversalMatch("dl/video.mp4.part", false), TrevlExcludedDeletable);
        QCOMPARE(excludes.traversalMatch("pics/.DS_Store", false), TrevlExcludedDeletable);
        QCOMPARE(excludes.traversalMatch("#notes.org#", false), TrevlExcludedDeletable);
        // A nested sync folder's journal must never be deleted with its folder.
        QCOMPARE(excludes.traversalMatch("nested/.sync_1234.db", false), TrevlExcluded);
        // At the root the built-in rule answers first, so the same name is silent here and plainly
        // excluded when nested.
        QCOMPARE(excludes.traversalMatch(".sync_1234.db", false), TrevlExcludedSilent);
    }

    // The discovery thread matches while the GUI thread reloads.
    void reloadWhileMatching()
    {
        const QString list = listFile("*.a\n");
        ExcludedFiles excludes;
        excludes.addExcludeFilePath(list);
        // The first reload must come before the thread starts. Until then the set is empty, and
        // the reader would count correct answers as wrong.
        QVERIFY(excludes.reloadExcludeFiles());

        std::atomic<bool> stop { false };
        std::atomic<int> wrong { 0 };
        // The thread only counts. A QCOMPARE here would merely leave the lambda, so the verdict is
        // left to the test function after the join.
        std::thread reader([&] {
            while (!stop) {
                const TrevlExcludeType t = excludes.traversalMatch("dir/x.a", false);
                // Either answer is right, because the list switches between the two forms.
                // TrevlNotExcluded would mean that the reader had seen a set cleared or only half
                // filled.
                if (t != TrevlExcluded && t != TrevlExcludedDeletable)
                    ++wrong;
            }
        });
        for (int i = 0; i < 200; ++i) {
            // Even rounds write the deletable form and odd rounds the plain one, so each reload
            // changes the answer for the same path.
            QVERIFY(writeFile(list, i % 2 ? "*.a\n" : "]*.a\n"));
            QVERIFY(excludes.reloadExcludeFiles());
        }
        // Must be set before join(), since the reader loops until it sees the flag.
        stop = true;
        // After the join the count can no longer change, so the value compared below is final.
        reader.join();
        QCOMPARE(wrong.load(), 0);
    }
};

QTEST_GUILESS_MAIN(TestExcludedFiles)
#include "tst_excludedfiles.moc"

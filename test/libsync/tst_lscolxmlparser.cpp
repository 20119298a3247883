// The multistatus parser of directory listings: entries, folders with their own permissions and
// owners, the extras table, and the hrefs it refuses to turn into names.

#include "lscoljob.h"
#include "testutils.h"

#include <QBuffer>
#include <QSignalSpy>
#include <QtTest>

using namespace Brelo;

namespace {

QByteArray fixture(const QString &name)
{
    return TestUtils::readFile(TestUtils::dataFile(QStringLiteral("discovery/") + name));
}

// A listing of /remote.php/webdav/Docs whose second entry has the given href.
QByteArray listingWithHref(const QByteArray &href)
{
    // The href goes in byte for byte without XML escaping, so the caller must escape an ampersand
    // or a less-than sign. hrefs() finds the first href by its literal text in order to swap the
    // folder; a change here has to be made there too.
    return "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\">"
           "<d:response><d:href>/remote.php/webdav/Docs/</d:href><d:propstat><d:prop><d:resourcetype>"
           "<d:collection/></d:resourcetype></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>"
           "<d:response><d:href>"
        + href
        + "</d:href><d:propstat><d:prop><d:getetag>\"x\"</d:getetag></d:prop>"
          "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>";
}

// Collects what a parser signals, in the order of arrival, for checks after the parse.
struct Recorder {
    QList<QPair<QString, QMap<QString, QString>>> entries;
    QStringList folders;
    QMap<QString, RemotePermissions> permissions;
    QMap<QString, QString> owners;
    // A count rather than a flag, so that a signal sent twice is noticed.
    int finished = 0;

    // The connections hold a pointer to this recorder, so it must not be moved or destroyed while
    // the parser can still emit.
    void connectTo(LsColXMLParser &parser)
    {
        QObject::connect(&parser, &LsColXMLParser::directoryListingIterated, &parser,
            [this](const QString &name, const QMap<QString, QString> &props) {
                entries.append({ name, props });
            });
        QObject::connect(&parser, &LsColXMLParser::directoryListingSubfolders, &parser,
            [this](const QStringList &f, const QMap<QString, RemotePermissions> &p, const QMap<QString, QString> &o) {
                // These three are replaced, not added to, so a second emission would hide the
                // first.
                folders = f;
                permissions = p;
                owners = o;
            });
        QObject::connect(&parser, &LsColXMLParser::finishedWithoutError, &parser, [this] { ++finished; });
    }
};

// Everything one parse reports, to compare a listing read in pieces with the same listing read
// whole.
struct Outcome {
    bool ok = false;
    QString error;
    bool refused = false;
    bool outside = false;
    QStringList log; // entries, left-out names, folders and the end, in the order reported

    // The log is compared in order, so the same entries reported in another order count as a
    // difference.
    bool operator==(const Outcome &o) const
    {
        return ok == o.ok && error == o.error && refused == o.refused && outside == o.outside && log == o.log;
    }
};

// QCOMPARE finds this overload through the type's namespace and prints its text when two outcomes
// differ. The result is allocated on the heap, as QtTest expects of toString.
char *toString(const Outcome &o)
{
    // Error and log are filled in by one call to arg() with two strings. Replaced one after the
    // other, a percent sequence in the error text could be taken for the place of the log.
    return QTest::toString(QStringLiteral("ok=%1 refused=%2 outside=%3 error=%4\n%5")
                               .arg(o.ok)
                               .arg(o.refused)
                               .arg(o.outside)
                               .arg(o.error, o.log.join(QLatin1Char('\n'))));
}

// Parses the body given as consecutive pieces.
Outcome parseInPieces(const QList<QByteArray> &pieces, const QString &expectedPath)
{
    // Follows the order the parser's incremental interface needs: begin once, addData for each
    // piece, then finish. Signals arrive during these calls and are written to the log as text.
    LsColXMLParser parser;
    Outcome out;
    QObject::connect(&parser, &LsColXMLParser::directoryListingIterated, &parser,
        [&out](const QString &name, const QMap<QString, QString> &props) {
            // QMap iterates in key order, so the text does not depend on the order of the
            // properties in the document.
            QStringList p;
            for (auto it = props.cbegin(); it != props.cend(); ++it)
                p << it.key() + QLatin1Char('=') + it.value();
            out.log << QStringLiteral("entry ") + name + QLatin1Char(' ') + p.join(QLatin1Char(';'));
        });
    // Left-out names are logged in hex because they may hold a NUL or bytes that are not valid
    // UTF-8, which plain text would blur.
    QObject::connect(&parser, &LsColXMLParser::directoryListingEntryLeftOut, &parser,
        [&out](const QByteArray &name) { out.log << QStringLiteral("left out ") + QString::fromUtf8(name.toHex()); });
    QObject::connect(&parser, &LsColXMLParser::directoryListingSubfolders, &parser,
        [&out](const QStringList &f, const QMap<QString, RemotePermissions> &p, const QMap<QString, QString> &o) {
            out.log << QStringLiteral("folders ") + f.join(QLatin1Char('|'));
            for (auto it = p.cbegin(); it != p.cend(); ++it)
                out.log << QStringLiteral("folder ") + it.key() + QLatin1Char(' ') + it.value().toString()
                        + QLatin1Char(' ') + o.value(it.key());
        });
    QObject::connect(
        &parser, &LsColXMLParser::finishedWithoutError, &parser, [&out] { out.log << QStringLiteral("finished"); });
    QHash<QString, ExtraFolderInfo> extras;
    parser.begin(&extras, expectedPath);
    // The result of addData is ignored on purpose: pieces after a failure are still handed over,
    // and the outcome must nevertheless equal that of the whole body.
    for (const QByteArray &piece : pieces)
        parser.addData(piece);
    // finish() decides whether the document was complete, so the error and the two flags are read
    // only after it.
    out.ok = parser.finish();
    out.error = parser.errorString();
    out.refused = parser.refusedEntry();
    out.outside = parser.outsideHref();
    // QHash has no stable order, so the extras are sorted before they join the log; otherwise
    // equal outcomes could compare as different.
    QStringList e;
    for (auto it = extras.cbegin(); it != extras.cend(); ++it)
        e << it.key() + QLatin1Char(' ') + QString::fromLatin1(it->fileId) + QLatin1Char(' ')
                + QString::number(it->size);
    e.sort();
    out.log << e;
    return out;
}

}

// Each test builds its own parser and recorder, so no state passes from one test to the next.
class TestLsColXmlParser : public QObject {
    Q_OBJECT

private slots:
    void folderWithFilesAndFolders()
    {
        LsColXMLParser parser;
        Recorder rec;
        rec.connectTo(parser);
        QHash<QString, ExtraFolderInfo> extras;
        QVERIFY(
            parser.parse(fixture(QStringLiteral("folder.xml")), &extras, QStringLiteral("/remote.php/webdav/Docs")));
        // The end signal comes exactly once for a listing that succeeds.
        QCOMPARE(rec.finished, 1);

        QCOMPARE(rec.entries.size(), 5);
        // Entry names are decoded and lose the trailing slash, while the folder list, the
        // permissions and the extras below keep it. Code that joins the two has to allow for that.
        QCOMPARE(rec.entries.at(0).first, QStringLiteral("/remote.php/webdav/Docs"));
        QCOMPARE(rec.entries.at(1).first, QStringLiteral("/remote.php/webdav/Docs/a b.txt"));
        QCOMPARE(rec.entries.at(2).first, QStringLiteral("/remote.php/webdav/Docs/Shared by admin"));
        // Decoded UTF-8, equal to the name as a local file would carry it.
        QCOMPARE(rec.entries.at(3).first, QString::fromUtf8("/remote.php/webdav/Docs/\xC3\xA9t\xC3\xA9.odt"));

        // Only the 200 propstat reaches the map; nested elements are kept as tags.
        const auto &file = rec.entries.at(1).second;
        QCOMPARE(file.value(QStringLiteral("getcontentlength")), QStringLiteral("5"));
        QCOMPARE(file.value(QStringLiteral("getetag")), QStringLiteral("\"b2\""));
        QVERIFY(!file.contains(QStringLiteral("downloadURL")));
        // A nested element is written back as text without its namespace prefix, and an empty
        // element becomes an opening and a closing tag.
        QCOMPARE(rec.entries.at(0).second.value(QStringLiteral("resourcetype")),
            QStringLiteral("<collection></collection>"));
        QVERIFY(rec.entries.at(0).second.contains(QStringLiteral("data-fingerprint")));

        // Folders keep their own permissions and owners although files follow them.
        QCOMPARE(rec.folders,
            QStringList({ QStringLiteral("/remote.php/webdav/Docs/"),
                QStringLiteral("/remote.php/webdav/Docs/Shared by admin/"),
                QStringLiteral("/remote.php/webdav/Docs/Mount/") }));
        QCOMPARE(
            rec.permissions.value(QStringLiteral("/remote.php/webdav/Docs/")).toString(), QStringLiteral("DNVCKR"));
        QCOMPARE(rec.permissions.value(QStringLiteral("/remote.php/webdav/Docs/Shared by admin/")).toString(),
            QStringLiteral("DNVCKRS"));
        QCOMPARE(rec.owners.value(QStringLiteral("/remote.php/webdav/Docs/Shared by admin/")), QStringLiteral("admin"));
        // value() also returns an empty string for a missing key, so this holds whether the folder
        // has an empty owner or none at all.
        QCOMPARE(rec.owners.value(QStringLiteral("/remote.php/webdav/Docs/")), QString());
        QVERIFY(rec.permissions.value(QStringLiteral("/remote.php/webdav/Docs/Mount/"))
                    .hasPermission(RemotePermissions::IsMounted));

        // Sizes from "size" and "quota-used-bytes"; a non-numeric size makes no entry.
        QCOMPARE(extras.value(QStringLiteral("/remote.php/webdav/Docs/")).size, qint64(1234));
        // The extras are keyed by the decoded path, with the trailing slash for folders, and hold
        // the file id as bytes.
        QCOMPARE(extras.value(QStringLiteral("/remote.php/webdav/Docs/")).fileId, QByteArray("7"));
        QCOMPARE(extras.value(QStringLiteral("/remote.php/webdav/Docs/Shared by admin/")).size, qint64(4096));
        // A missing entry differs from a size of 0, so a bad number cannot pass for an empty file.
        QVERIFY(!extras.contains(QString::fromUtf8("/remote.php/webdav/Docs/\xC3\xA9t\xC3\xA9.odt")));
    }

    void onlyA404Propstat()
    {
        LsColXMLParser parser;
        Recorder rec;
        rec.connectTo(parser);
        QHash<QString, ExtraFolderInfo> extras;
        QVERIFY(parser.parse(
            fixture(QStringLiteral("propstat404.xml")), &extras, QStringLiteral("/remote.php/webdav/Docs/")));
        QCOMPARE(rec.entries.size(), 2);
        QCOMPARE(rec.entries.at(1).first, QStringLiteral("/remote.php/webdav/Docs/gone.txt"));
        // An entry without a successful propstat is still reported, with an empty property map; it
        // is neither dropped nor treated as an error.
        QVERIFY(rec.entries.at(1).second.isEmpty());
    }

    void hrefs_data()
    {
        // Each row has one of four results. The entry is accepted under a name, it is left out
        // while the listing succeeds (ok with an empty name), the listing fails because the href
        // lies outside the folder (not refused), or it fails because of a name or depth that is
        // not allowed (refused).
        QTest::addColumn<QByteArray>("href");
        QTest::addColumn<QString>("expectedPath");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<bool>("refused");
        QTest::addColumn<QString>("name"); // of the entry; empty when it is left out or the parse fails

        const QString docs = QStringLiteral("/remote.php/webdav/Docs");
        QTest::newRow("plain") << QByteArray("/remote.php/webdav/Docs/x.txt") << docs << true << false
                               << QStringLiteral("/remote.php/webdav/Docs/x.txt");
        QTest::newRow("folder") << QByteArray("/remote.php/webdav/Docs/sub/") << docs << true << false
                                << QStringLiteral("/remote.php/webdav/Docs/sub");
        // The escape %64 is the letter d, so the segment decodes to webdav. The prefix is compared
        // decoded.
        QTest::newRow("encoded prefix") << QByteArray("/remote.php/web%64av/Docs/x") << docs << true << false
                                        << QStringLiteral("/remote.php/webdav/Docs/x");
        // The caller may give the folder with or without its trailing slash.
        QTest::newRow("listed folder with trailing slash")
            << QByteArray("/remote.php/webdav/Docs/x") << (docs + QLatin1Char('/')) << true << false
            << QStringLiteral("/remote.php/webdav/Docs/x");
        // In the root folder the path is just the slash, so no second one may be expected before
        // the name.
        QTest::newRow("root listing") << QByteArray("/x") << QStringLiteral("/") << true << false
                                      << QStringLiteral("/x");
        // Only an absolute path is accepted here; a full URL fails even though its path part would
        // match.
        QTest::newRow("full URL") << QByteArray("http://127.0.0.1/remote.php/webdav/Docs/x") << docs << false << false
                                  << QString();
        QTest::newRow("other folder") << QByteArray("/remote.php/webdav/Other/x") << docs << false << false
                                      << QString();
        // The text begins with the folder's path, but the match has to end at a slash: Docsx is a
        // neighbour of Docs, not something inside it.
        QTest::newRow("sibling sharing a prefix")
            << QByteArray("/remote.php/webdav/Docsx/y") << docs << false << false << QString();
        QTest::newRow("case differs") << QByteArray("/remote.php/webdav/docs/x") << docs << false << false << QString();
        // A %2F decodes to a slash but does not separate segments. The segment "remote.php/webdav"
        // therefore matches neither remote.php nor webdav.
        QTest::newRow("encoded slash in the prefix")
            << QByteArray("/remote.php%2Fwebdav/Docs/x") << docs << false << false << QString();
        // The prefix matches, but the name left over would lead to the parent folder. This fails
        // the whole listing instead of leaving out one entry.
        QTest::newRow("dot dot") << QByteArray("/remote.php/webdav/Docs/..") << docs << false << true << QString();
        QTest::newRow("encoded dot dot") << QByteArray("/remote.php/webdav/Docs/%2E%2E/") << docs << false << true
                                         << QString();
        QTest::newRow("dot") << QByteArray("/remote.php/webdav/Docs/./") << docs << false << true << QString();
        // Here the name is followed by further levels as well; the listing is refused just the
        // same.
        QTest::newRow("traversal") << QByteArray("/remote.php/webdav/Docs/../../etc/passwd") << docs << false << true
                                   << QString();
        // Names no local file can have are left out of a listing that goes on.
        QTest::newRow("encoded slash") << QByteArray("/remote.php/webdav/Docs/a%2Fb") << docs << true << false
                                       << QString();
        // The NUL is kept in the left-out name, which is why those names are byte arrays and are
        // compared as bytes below.
        QTest::newRow("nul") << QByteArray("/remote.php/webdav/Docs/a%00b") << docs << true << false << QString();
        // The segment decodes to a/../b. An encoded slash alone would only leave the entry out,
        // but a parent step between the slashes makes the listing fail.
        QTest::newRow("encoded slash to a parent")
            << QByteArray("/remote.php/webdav/Docs/a%2F..%2Fb") << docs << false << true << QString();
        // Linux and the server both allow it.
        QTest::newRow("backslash") << QByteArray("/remote.php/webdav/Docs/a%5Cb") << docs << true << false
                                   << QStringLiteral("/remote.php/webdav/Docs/a\\b");
        // Decoding keeps a byte order mark that starts a name.
        QTest::newRow("byte order mark starting the name")
            << QByteArray("/remote.php/webdav/Docs/%EF%BB%BFx") << docs << true << false
            << (QStringLiteral("/remote.php/webdav/Docs/") + QChar(0xFEFF) + QLatin1Char('x'));
        // A listing covers the folder and what lies directly in it, so an entry one level further
        // down is refused.
        QTest::newRow("two levels") << QByteArray("/remote.php/webdav/Docs/a/b") << docs << false << true << QString();
        // Only one trailing slash is dropped; what remains is an empty name.
        QTest::newRow("empty segment") << QByteArray("/remote.php/webdav/Docs//") << docs << false << true << QString();

        // Escapes decode in either letter case, only within their segment, and only where they
        // are complete.
        QTest::newRow("lower-case encoded dot dot")
            << QByteArray("/remote.php/webdav/Docs/%2e%2e") << docs << false << true << QString();
        // Escaped and plain dots mix, so the check has to look at the decoded name and not at a
        // list of spellings.
        QTest::newRow("mixed-case encoded dot dot")
            << QByteArray("/remote.php/webdav/Docs/.%2e/") << docs << false << true << QString();
        QTest::newRow("encoded dot") << QByteArray("/remote.php/webdav/Docs/%2E") << docs << false << true << QString();
        QTest::newRow("lower-case encoded slash")
            << QByteArray("/remote.php/webdav/Docs/a%2fb") << docs << true << false << QString();
        // Decodes to ../b, with the parent step at the start of the segment.
        QTest::newRow("lower-case encoded slash to a parent")
            << QByteArray("/remote.php/webdav/Docs/..%2fb") << docs << false << true << QString();
        // The same rule as for the encoded slash further up, this time at the last separator of
        // the prefix.
        QTest::newRow("encoded slash ending the prefix")
            << QByteArray("/remote.php/webdav%2FDocs/x") << docs << false << false << QString();
        QTest::newRow("mixed-case escapes in a name")
            << QByteArray("/remote.php/webdav/Docs/%c3%A9%20x") << docs << true << false
            << QString::fromUtf8("/remote.php/webdav/Docs/\xC3\xA9 x");
        // %2 lacks its second hex digit, so the three characters a%2 stay as they are and form the
        // name.
        QTest::newRow("incomplete escapes") << QByteArray("/remote.php/webdav/Docs/a%2") << docs << true << false
                                            << QStringLiteral("/remote.php/webdav/Docs/a%2");
        // %44 is D and %6f is o, so the segment reads Docs once decoded. A comparison of the raw
        // bytes alone would turn this href away.
        QTest::newRow("prefix that matches only decoded") << QByteArray("/remote.php/webdav/%44%6fcs/x") << docs << true
                                                          << false << QStringLiteral("/remote.php/webdav/Docs/x");
        // The lone percent sign stays, which makes the segment Docs% and therefore a different
        // folder.
        QTest::newRow("escape that stays in the prefix")
            << QByteArray("/remote.php/webdav/Docs%/x") << docs << false << false << QString();
        // Decoding drops a byte order mark that starts a segment.
        QTest::newRow("byte order mark starting a prefix segment")
            << QByteArray("/remote.php/webdav/\xEF\xBB\xBF"
                          "Docs/x")
            << docs << true << false
            << (QStringLiteral("/remote.php/webdav/") + QChar(0xFEFF) + QStringLiteral("Docs/x"));
        // The folder name starts with a capital accented letter and ends with the small form of
        // the same letter. A row below uses this to check the letter case outside ASCII.
        const QString utf8Folder = QString::fromUtf8("/dav/\xC3\x89t\xC3\xA9");
        QTest::newRow("UTF-8 folder, raw") << QByteArray("/dav/\xC3\x89t\xC3\xA9/\xE2\x82\xAC") << utf8Folder << true
                                           << false << QString::fromUtf8("/dav/\xC3\x89t\xC3\xA9/\xE2\x82\xAC");
        // The same bytes as in the row above, escaped with upper-case and lower-case hex digits;
        // both rows must give the same name.
        QTest::newRow("UTF-8 folder, encoded") << QByteArray("/dav/%C3%89t%c3%a9/%E2%82%AC") << utf8Folder << true
                                               << false << QString::fromUtf8("/dav/\xC3\x89t\xC3\xA9/\xE2\x82\xAC");
        // The first letter is the small form here, so the folder differs: the comparison folds no
        // case, beyond ASCII either.
        QTest::newRow("UTF-8 folder, other letter case")
            << QByteArray("/dav/\xC3\xA9t\xC3\xA9/x") << utf8Folder << false << false << QString();
        // Trailing slashes: one marks a folder, more name another level.
        QTest::newRow("folder itself without a slash") << QByteArray("/remote.php/webdav/Docs") << docs << true << false
                                                       << QStringLiteral("/remote.php/webdav/Docs");
        // After one slash is dropped, sub/ remains, which counts as two levels and is refused.
        QTest::newRow("two trailing slashes")
            << QByteArray("/remote.php/webdav/Docs/sub//") << docs << false << true << QString();
        // The href ends before the folder's last segment, so it lies outside and is not a refused
        // name.
        QTest::newRow("parent of the folder")
            << QByteArray("/remote.php/webdav/") << docs << false << false << QString();
        // The opposite of Docsx: here the href is the shorter text, and the comparison must not
        // stop early and accept it.
        QTest::newRow("shorter than the folder")
            << QByteArray("/remote.php/webdav/Doc") << docs << false << false << QString();
        // Decoding runs once: %25 becomes a percent sign, and that sign is not read as the start
        // of another escape.
        QTest::newRow("escaped percent in a name") << QByteArray("/remote.php/webdav/Docs/100%25") << docs << true
                                                   << false << QStringLiteral("/remote.php/webdav/Docs/100%");
        QTest::newRow("escaped space in a folder name")
            << QByteArray("/remote.php/webdav/Docs/my%20dir/") << docs << true << false
            << QStringLiteral("/remote.php/webdav/Docs/my dir");
        // The name consists of a single NUL byte. It is left out, but it must not be mistaken for
        // an empty name, which would be refused.
        QTest::newRow("encoded nul alone")
            << QByteArray("/remote.php/webdav/Docs/%00") << docs << true << false << QString();
        // Decodes to x/.., with the parent step at the end of the segment.
        QTest::newRow("upper-case encoded slash to a parent")
            << QByteArray("/remote.php/webdav/Docs/x%2F%2E%2E") << docs << false << true << QString();
        // Folders whose path does not read the same undecoded, or not in every letter case.
        const QString percentFolder = QStringLiteral("/dav/100%");
        // The expected path is already decoded, so its percent sign is an ordinary character,
        // which the href has to write as %25.
        QTest::newRow("folder with a percent, escaped")
            << QByteArray("/dav/100%25/x") << percentFolder << true << false << QStringLiteral("/dav/100%/x");
        // The incomplete escape %2 stays as text, so 100%2 is compared with 100% and differs.
        QTest::newRow("folder with a percent, other folder")
            << QByteArray("/dav/100%2/x") << percentFolder << false << false << QString();
        // This character takes four bytes in UTF-8 and two units in a QString. Code that used a
        // length from one as an offset into the other would cut the name in the wrong place.
        const QString wideFolder = QStringLiteral("/dav/") + QString::fromUcs4(U"\U0001F600");
        QTest::newRow("folder beyond the BMP, raw") << QByteArray("/dav/\xF0\x9F\x98\x80/x") << wideFolder << true
                                                    << false << (wideFolder + QStringLiteral("/x"));
        // All four bytes are escaped, with mixed hex letter case, and have to be joined before
        // they decode to one character.
        QTest::newRow("folder beyond the BMP, encoded")
            << QByteArray("/dav/%F0%9f%98%80/x") << wideFolder << true << false << (wideFolder + QStringLiteral("/x"));
        // Decoding and dropping the trailing slash work in the root folder as they do elsewhere.
        QTest::newRow("root listing, encoded name")
            << QByteArray("/a%20b/") << QStringLiteral("/") << true << false << QStringLiteral("/a b");
        QTest::newRow("root listing, encoded dot dot")
            << QByteArray("/%2e%2E") << QStringLiteral("/") << false << true << QString();
        // The depth rule holds for the root folder as well.
        QTest::newRow("root listing, two levels")
            << QByteArray("/a/b") << QStringLiteral("/") << false << true << QString();
    }
    void hrefs()
    {
        QFETCH(QByteArray, href);
        QFETCH(QString, expectedPath);
        QFETCH(bool, ok);
        QFETCH(bool, refused);
        QFETCH(QString, name);

        LsColXMLParser parser;
        Recorder rec;
        rec.connectTo(parser);
        QHash<QString, ExtraFolderInfo> extras;
        QByteArray body = listingWithHref(href);
        // Gives exactly one trailing slash; the root path already has it.
        const QString folder = expectedPath.endsWith(QLatin1Char('/')) ? expectedPath : expectedPath + QLatin1Char('/');
        // Makes the first response describe the folder of this row, so that only the second href
        // is on trial. The path goes in unescaped: for /dav/100% the percent sign is followed by a
        // slash, forms no escape and stays as it is.
        body.replace("/remote.php/webdav/Docs/</d:href>", folder.toUtf8() + "</d:href>");
        QCOMPARE(parser.parse(body, &extras, expectedPath), ok);
        QCOMPARE(parser.refusedEntry(), refused);
        // A failed listing must never send the end signal, and it always has an error text.
        QCOMPARE(rec.finished, ok ? 1 : 0);
        QCOMPARE(parser.errorString().isEmpty(), ok);
        // A left-out entry gives no signal with its name, so only the folder itself is recorded
        // and the name shows up in leftOutNames().
        if (ok && name.isEmpty()) {
            QCOMPARE(rec.entries.size(), 1);
            // Takes what follows the last "Docs/" and decodes it to bytes: a%2Fb becomes a/b. Rows
            // that expect a left-out name therefore have to use the Docs folder.
            const QByteArray leftOut = QByteArray::fromPercentEncoding(href.mid(href.lastIndexOf("Docs/") + 5));
            QCOMPARE(parser.leftOutNames(), QByteArrayList { leftOut });
        } else if (ok) {
            // The folder itself comes first and the entry under test second. The row with the
            // folder's own href gives two entries too.
            QCOMPARE(rec.entries.size(), 2);
            QCOMPARE(rec.entries.at(1).first, name);
            QVERIFY(parser.leftOutNames().isEmpty());
        } else {
            QVERIFY(rec.entries.size() <= 1); // the folder itself may have been reported already
        }
    }

    void fixturesThatFail_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("refused");
        QTest::newRow("full URL href") << fixture(QStringLiteral("full-url-href.xml")) << false;
        QTest::newRow("traversal href") << fixture(QStringLiteral("traversal-href.xml")) << true;
        // The document stops inside an open response, so it fails for being incomplete and not for
        // an href.
        QTest::newRow("malformed") << QByteArray("<d:multistatus xmlns:d=\"DAV:\"><d:response>") << false;
        // Well-formed XML, as a login page might be, so the missing multistatus is all that can
        // make it fail.
        QTest::newRow("no multistatus") << QByteArray("<?xml version=\"1.0\"?><html><body>Login</body></html>")
                                        << false;
        // An empty reply is an error; it must not pass for a folder without entries.
        QTest::newRow("empty") << QByteArray() << false;
    }
    void fixturesThatFail()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, refused);
        LsColXMLParser parser;
        QSignalSpy done(&parser, &LsColXMLParser::finishedWithoutError);
        QSignalSpy subfolders(&parser, &LsColXMLParser::directoryListingSubfolders);
        QHash<QString, ExtraFolderInfo> extras;
        QVERIFY(!parser.parse(body, &extras, QStringLiteral("/remote.php/webdav/Docs")));
        QCOMPARE(parser.refusedEntry(), refused);
        // Each failure says what is wrong with the reply.
        QVERIFY(!parser.errorString().isEmpty());
        QCOMPARE(done.count(), 0);
        // The subfolder list covers the whole folder, so it must not come from a listing that
        // fails, even if entries were reported before.
        QCOMPARE(subfolders.count(), 0);
    }

    void undeclaredDavPrefix()
    {
        // Some servers use the prefix d without declaring it.
        const QByteArray body = "<d:multistatus><d:response><d:href>/dav/x/</d:href><d:propstat><d:prop>"
                                "<d:resourcetype><d:collection/></d:resourcetype></d:prop>"
                                "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>";
        LsColXMLParser parser;
        Recorder rec;
        rec.connectTo(parser);
        // A null extras table is allowed; sizes and file ids are then not collected.
        QVERIFY(parser.parse(body, nullptr, QStringLiteral("/dav/x")));
        // Finding the folder shows that the undeclared prefix was taken as the DAV namespace for
        // the resource type as well.
        QCOMPARE(rec.folders, QStringList(QStringLiteral("/dav/x/")));
    }

    void readFromADevice()
    {
        // A listing longer than the reader's buffer, read from a device piece by piece as from a
        // reply: every entry, folder and extra arrives as from the whole document.
        QByteArray body = "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" xmlns:oc=\"http://velk.org/ns\">";
        // Appends one response and derives its values from the id: the size is ten times the id,
        // and the etag holds the id. Any entry can thus be checked by its number.
        const auto response = [&](const QByteArray &href, bool folder, int id) {
            body += "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop><oc:size>"
                + QByteArray::number(id * 10) + "</oc:size><oc:fileid>" + QByteArray::number(id)
                + "</oc:fileid><d:resourcetype>" + (folder ? "<d:collection/>" : "") + "</d:resourcetype><d:getetag>\"e"
                + QByteArray::number(id)
                + "\"</d:getetag></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
        };
        response("/dav/x/", true, 1);
        // File ids run from 100 to 2099, clear of 1 and 2, which the two folders use.
        for (int i = 0; i < 2000; ++i)
            response("/dav/x/f" + QByteArray::number(i) + ".txt", false, 100 + i);
        response("/dav/x/sub/", true, 2);
        body += "</d:multistatus>";
        // The buffer reads from body itself and not from a copy, so body must stay unchanged until
        // the parse is over.
        QBuffer device(&body);
        QVERIFY(device.open(QIODevice::ReadOnly));
        LsColXMLParser parser;
        Recorder rec;
        rec.connectTo(parser);
        QHash<QString, ExtraFolderInfo> extras;
        QVERIFY(parser.parse(&device, &extras, QStringLiteral("/dav/x")));
        // One folder, 2000 files and one subfolder.
        QCOMPARE(rec.entries.size(), 2002);
        // Index 0 is the folder, so index 2000 is f1999.txt with the id 100 + 1999 = 2099.
        QCOMPARE(rec.entries.at(2000).second.value(QStringLiteral("fileid")), QStringLiteral("2099"));
        QCOMPARE(extras.size(), 2002);
        // Files are in the extras too, under a key without a trailing slash, while the folder keys
        // below end in one.
        QCOMPARE(extras.value(QStringLiteral("/dav/x/f1999.txt")).fileId, QByteArray("2099"));
        QCOMPARE(extras.value(QStringLiteral("/dav/x/")).fileId, QByteArray("1"));
        // The subfolder comes last in the body with id 2, so its size is 20; it must not be lost
        // at the end of the data.
        QCOMPARE(extras.value(QStringLiteral("/dav/x/sub/")).size, qint64(20));
        QCOMPARE(rec.folders, QStringList({ QStringLiteral("/dav/x/"), QStringLiteral("/dav/x/sub/") }));
    }

    void piecesCutAnywhere_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("ok");
        // The folder's own response with permissions and owner. The rows below add entries to it
        // and close the document with tail, except where the missing end is the point.
        const QByteArray head
            = "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" xmlns:oc=\"http://velk.org/ns\">"
              "<d:response><d:href>/dav/x/</d:href><d:propstat><d:prop><d:resourcetype>"
              "<d:collection/></d:resourcetype><oc:permissions>RDNVCK</oc:permissions>"
              "<d:getowner>me</d:getowner></d:prop><d:status>HTTP/1.1 200 OK</d:status>"
              "</d:propstat></d:response>";
        // Each entry also gets a second propstat with status 404, whose quota property must not
        // reach the reported map, wherever the body is cut.
        const auto entry = [](const QByteArray &href, const QByteArray &props) {
            return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>" + props
                + "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat><d:propstat><d:prop><d:quota/>"
                  "</d:prop><d:status>HTTP/1.1 404 Not Found</d:status></d:propstat></d:response>";
        };
        // The newline after the root element lets some cuts fall behind the end of the document,
        // where only white space may follow.
        const QByteArray tail = "</d:multistatus>\n";
        QTest::newRow("fixture folder") << fixture(QStringLiteral("folder.xml")) << true;
        // Two- and three-byte UTF-8, raw and percent-encoded, an entity and a character reference
        // in a name and in a property, and a comment between the tokens.
        QTest::newRow("names and entities") << head
                + entry("/dav/x/\xC3\xA9t\xC3\xA9 \xE2\x82\xAC.txt",
                    "<d:getetag>&quot;e1&quot;</d:getetag><oc:fileid>7</oc:fileid><oc:size>12</oc:size>")
                + "<!-- a comment -->" + entry("/dav/x/a&amp;b%C3%A4%20c", "<d:getetag>\"&#x41;&lt;\"</d:getetag>")
                + entry("/dav/x/sub/",
                    "<d:resourcetype><d:collection/></d:resourcetype><oc:permissions>CK</oc:permissions>"
                    "<d:getowner>\xE6\x97\xA5\xE6\x9C\xAC</d:getowner>")
                + tail << true;
        // The text of the name and of the etag comes from CDATA sections, and one property has
        // nested elements of its own, so a cut can split each of these.
        QTest::newRow("CDATA and nested property") << head
                + entry("/dav/x/<![CDATA[c d]]>",
                    "<oc:share-types><oc:share-type>0</oc:share-type><oc:share-type>3</oc:share-type>"
                    "</oc:share-types><d:getetag><![CDATA[\"q\"]]></d:getetag>")
                + tail << true;
        // The entry after the left-out one must still be reported, and both keep their places in
        // the log.
        QTest::newRow("left out name") << head + entry("/dav/x/a%2Fb", "<d:getetag>\"l\"</d:getetag>")
                + entry("/dav/x/c", "<d:getetag>\"c\"</d:getetag>")
                + tail << true;
        // Well-formed as far as it goes, so the fault shows only when finish() is called.
        QTest::newRow("ends without the multistatus close")
            << head + entry("/dav/x/a", "<d:getetag>\"a\"</d:getetag>") << false;
        // The last byte opens a two-byte character that never gets its second byte.
        QTest::newRow("cut inside a name") << head + "<d:response><d:href>/dav/x/\xC3" << false;
        // A wrong closing tag after a good entry: what was reported before the error must be the
        // same for each way of cutting.
        QTest::newRow("malformed half-way")
            << head + entry("/dav/x/a", "<d:getetag>\"a\"</d:getetag>") + "<d:response></d:href>" + tail << false;
        // An href may hold text only; a child element must not be skipped so that the text around
        // it joins up to a name.
        QTest::newRow("element inside an href")
            << head + "<d:response><d:href>/dav/x/<b/>a</d:href></d:response>" + tail << false;
        QTest::newRow("href outside the folder")
            << head + entry("/dav/y/a", "<d:getetag>\"a\"</d:getetag>") + tail << false;
        QTest::newRow("href two levels down")
            << head + entry("/dav/x/a/b", "<d:getetag>\"a\"</d:getetag>") + tail << false;
        QTest::newRow("not a multistatus")
            << QByteArray("<?xml version=\"1.0\"?><html><body>Login</body></html>") << false;
        // The listing itself is complete here, but a second root element makes the document
        // malformed.
        QTest::newRow("content after the document") << head + tail + "<more/>" << false;
    }
    void piecesCutAnywhere()
    {
        // A listing read as it arrives reports exactly what the whole body gives, wherever the
        // pieces are cut: inside a tag, a multi-byte character, an entity or a CDATA section.
        QFETCH(QByteArray, body);
        QFETCH(bool, ok);
        // The fixture lists Docs and the rows built here list /dav/x, so the body itself tells
        // which folder to expect.
        const QString path = body.contains("/remote.php/webdav/Docs") ? QStringLiteral("/remote.php/webdav/Docs")
                                                                      : QStringLiteral("/dav/x");
        const Outcome whole = parseInPieces({ body }, path);
        QCOMPARE(whole.ok, ok);
        // A failure needs a text; without it, two failures for different reasons would compare as
        // equal.
        QVERIFY(whole.ok || !whole.error.isEmpty());
        // Runs from 1 to one below the size, so both pieces hold at least one byte. Each cut
        // parses the whole body again, so the time grows with the square of its size; keep the
        // rows short.
        for (int cut = 1; cut < body.size(); ++cut) {
            const Outcome pieces = parseInPieces({ body.left(cut), body.mid(cut) }, path);
            // Uses QFAIL in place of QCOMPARE so that the message gives the cut position, without
            // which a failure would be hard to trace.
            if (!(pieces == whole))
                QFAIL(qPrintable(QStringLiteral("cut at %1: %2").arg(cut).arg(QString::fromUtf8(toString(pieces)))));
        }
        // One byte for each piece is the extreme case: every token, character and entity is split
        // at every place at once.
        QList<QByteArray> bytes;
        for (int i = 0; i < body.size(); ++i)
            bytes << body.mid(i, 1);
        QCOMPARE(parseInPieces(bytes, path), whole);
        // The device path reads in its own pieces and agrees too.
        QBuffer device(&body);
        QVERIFY(device.open(QIODevice::ReadOnly));
        LsColXMLParser parser;
        // Passing no extras must not change the result or the error text, which is compared next.
        QCOMPARE(parser.parse(&device, nullptr, path), ok);
        QCOMPARE(parser.errorString(), whole.error);
    }

    void endsBeforeTheDocument()
    {
        // Entries already reported do not make a folder: without the end of the document the
        // listing fails and the folder-wide signals never come.
        const QByteArray body = fixture(QStringLiteral("folder.xml"));
        // Finds the end of the second response: the inner search gives the first closing tag, the
        // outer one starts a byte later, and 13 is the length of that tag.
        const int cut = body.indexOf("</d:response>", body.indexOf("</d:response>") + 1) + 13;
        LsColXMLParser parser;
        Recorder rec;
        rec.connectTo(parser);
        parser.begin(nullptr, QStringLiteral("/remote.php/webdav/Docs"));
        // What has arrived so far is valid, so addData succeeds; a missing end can be known only
        // at finish().
        QVERIFY(parser.addData(body.left(cut)));
        // Entries are reported as soon as their response is complete, without waiting for the end
        // of the document. A receiver has to be ready to discard them if the listing fails later.
        QCOMPARE(rec.entries.size(), 2);
        QVERIFY(!parser.finish());
        QCOMPARE(rec.finished, 0);
        QVERIFY(rec.folders.isEmpty());
        // This is the wording of Qt's XML reader for input that stops too early, so the parser has
        // to pass that text on.
        QVERIFY(parser.errorString().contains(QLatin1String("Premature end of document")));
    }

    void contentTypes_data()
    {
        // Accepted are application/xml and text/xml in any letter case. The charset may be absent
        // or quoted, but if given it must be UTF-8.
        QTest::addColumn<QString>("contentType");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("usual") << QStringLiteral("application/xml; charset=utf-8") << true;
        QTest::newRow("upper-case charset") << QStringLiteral("application/xml; charset=UTF-8") << true;
        QTest::newRow("quoted charset") << QStringLiteral("application/xml; charset=\"utf-8\"") << true;
        QTest::newRow("text/xml") << QStringLiteral("text/xml; charset=utf-8") << true;
        QTest::newRow("text/xml without charset") << QStringLiteral("text/xml") << true;
        // There is no space after the semicolon here, so the parameter has to be split off without
        // relying on one.
        QTest::newRow("upper-case type") << QStringLiteral("Application/XML;charset=utf-8") << true;
        QTest::newRow("html") << QStringLiteral("text/html; charset=utf-8") << false;
        QTest::newRow("other charset") << QStringLiteral("application/xml; charset=iso-8859-1") << false;
        // The type must match as a whole; a check for a leading application/xml would let this one
        // through.
        QTest::newRow("xml suffix only") << QStringLiteral("application/xml-dtd") << false;
        QTest::newRow("empty") << QString() << false;
    }
    void contentTypes()
    {
        QFETCH(QString, contentType);
        QFETCH(bool, accepted);
        QCOMPARE(isXmlListingContentType(contentType), accepted);
    }
};

// Runs with a QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(TestLsColXmlParser)
#include "tst_lscolxmlparser.moc"

// The listing's XML reader against Qt's own: the same elements, namespaces and text for every
// document Qt reads, a failure wherever Qt fails, however the data is cut into pieces.

#include "listingxmlreader.h"

#include <QRandomGenerator>
#include <QXmlStreamNamespaceDeclaration>
#include <QXmlStreamReader>
#include <QtTest>

using namespace Brelo;

namespace {

// What one reader made of one document. readWithQt() and readWithListingReader() both fill it
// through the same record() loop, so a difference between two Readings comes from the readers and
// not from the way they were listened to. The error text and the line serve messages and the tests
// that check them directly; they take no part in the comparison.
struct Reading {
    bool ok = false;
    QStringList events; // "<{namespace}name", ">{namespace}name", "text"
    QString error;
    // Set by readWithListingReader() alone; a Reading from Qt's reader keeps the 0.
    qint64 line = 0;

    // Two failures are equal whatever events came before them, since one reader may give up
    // earlier than the other in the same bad document. Two successes need the same events in the
    // same order.
    bool operator==(const Reading &other) const { return ok == other.ok && (!ok || events == other.events); }
};

// The events inside the root element, the text between two tags joined (as the listing parser
// joins it): both readers report text in pieces of their own choosing, and ours passes over
// comments and instructions.
template <typename Reader> void record(Reader &reader, Reading *reading, int *depth, QString *text)
{
    // Depth and unfinished text belong to the caller, because the piecewise reader comes through
    // here once per piece: text cut as "ab" and "c" must still end up as the single event "abc".
    while (!reader.atEnd()) {
        const auto type = reader.readNext();
        // Either a real error or, for the piecewise reader, the end of the bytes it has so far.
        // Text collected up to here is not written out as an event, so the next call can go on
        // adding to it.
        if (type == QXmlStreamReader::Invalid)
            return;
        const bool element = type == QXmlStreamReader::StartElement || type == QXmlStreamReader::EndElement;
        // Text becomes an event only when a tag follows. In "a<!-- c -->b" both parts are
        // therefore one event "ab", and two tags side by side leave no empty event between them.
        if (element && !text->isEmpty()) {
            reading->events << *text;
            text->clear();
        }
        if (type == QXmlStreamReader::StartElement) {
            // The root's start tag makes this 1 and its end tag brings it back to 0, so white
            // space before and after the root is not recorded.
            ++*depth;
            // Wrapped in QStringView and copied at once: the reader's strings are only good until
            // its next readNext(), and the template has to work with the return types of both
            // readers.
            reading->events << QLatin1String("<{") + QStringView(reader.namespaceUri()).toString() + QLatin1Char('}')
                    + QStringView(reader.name()).toString();
        } else if (type == QXmlStreamReader::EndElement) {
            --*depth;
            reading->events << QLatin1String(">{") + QStringView(reader.namespaceUri()).toString() + QLatin1Char('}')
                    + QStringView(reader.name()).toString();
        } else if (type == QXmlStreamReader::Characters && *depth > 0) {
            *text += QStringView(reader.text());
        }
    }
}

Reading readWithQt(const QByteArray &document)
{
    QXmlStreamReader reader(document);
    // Both readers get this binding. With it in only one of them, the documents that use d:
    // without declaring it would fail on one side.
    reader.addExtraNamespaceDeclaration(QXmlStreamNamespaceDeclaration(QStringLiteral("d"), QStringLiteral("DAV:")));
    Reading reading;
    int depth = 0;
    QString text;
    record(reader, &reading, &depth, &text);
    // Asked only after the loop has run to the end, as an error can come as late as the last byte.
    reading.ok = !reader.hasError();
    reading.error = reader.errorString();
    return reading;
}

// pieceSize 0: the whole document at once.
Reading readWithListingReader(const QByteArray &document, int pieceSize)
{
    ListingXmlReader reader;
    reader.addExtraNamespaceDeclaration(QStringLiteral("d"), QStringLiteral("DAV:"));
    Reading reading;
    int depth = 0;
    QString text;
    // With pieceSize 3, a document of 8 bytes goes in as 3, 3 and 2 bytes, as mid() stops at the
    // end of the data. For an empty document the loop below does not run at all, and the result
    // comes from endOfData() alone.
    const int step = pieceSize > 0 ? pieceSize : qMax(1, document.size());
    for (int at = 0; at < document.size(); at += step) {
        reader.addData(document.mid(at, step));
        // Read dry after each piece, so that the reader really has to stop and resume at every cut
        // instead of finding all the data waiting.
        record(reader, &reading, &depth, &text);
        // Running out of data in the middle of a document shows up as PrematureEndOfDocumentError,
        // and the next piece may cure it. Stopping on it would end nearly every reading at its
        // first cut; any other error is final.
        if (reader.hasError() && reader.error() != QXmlStreamReader::PrematureEndOfDocumentError)
            break;
    }
    // Until this call a missing rest could still arrive. The record() after it collects what the
    // reader could settle only once it knew the end, so ok, error and line must be read after
    // both.
    reader.endOfData();
    record(reader, &reading, &depth, &text);
    reading.ok = !reader.hasError();
    reading.error = reader.errorString();
    reading.line = reader.lineNumber();
    return reading;
}

// The prefixes D, lp1, ns0 and g0 all stand for DAV:, so only a reader that resolves prefixes gets
// the same names as Qt. The href holds both kinds of escape: the XML reader turns "&amp;" into "&"
// but leaves "%20" as it is.
const QByteArray s_apacheEntry
    = "<D:response xmlns:lp1=\"DAV:\" xmlns:lp2=\"http://apache.org/dav/props/\" xmlns:ns0=\"DAV:\" "
      "xmlns:ns1=\"http://velk.org/ns\" xmlns:g0=\"DAV:\">\n"
      "<D:href>/remote.php/dav/files/bench/d6/f%20&amp;1.txt</D:href>\n"
      "<D:propstat>\n<D:prop>\n<lp1:resourcetype/>\n"
      "<lp1:getlastmodified>Mon, 28 Dec 2026 09:55:13 GMT</lp1:getlastmodified>\n"
      "<lp1:getetag>\"1000-663aeab85bdac\"</lp1:getetag>\n<ns1:id>00000001bench</ns1:id>\n"
      "<ns1:permissions>RDNVCK</ns1:permissions>\n</D:prop>\n<D:status>HTTP/1.1 200 OK</D:status>\n</D:propstat>\n"
      "<D:propstat>\n<D:prop>\n<g0:getcontentlength/>\n<ns1:fileid/>\n</D:prop>\n"
      "<D:status>HTTP/1.1 404 Not Found</D:status>\n</D:propstat>\n</D:response>\n";

// The entry comes twice, so its declarations go out of scope and are made again. The text ends
// with a line end, which errorLine() relies on.
QByteArray apacheListing()
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<D:multistatus xmlns:D=\"DAV:\" xmlns:ns1=\"http://velk.org/ns\" xmlns:ns0=\"DAV:\">\n"
        + s_apacheEntry + s_apacheEntry + "</D:multistatus>\n";
}

}

// Qt Test runs each private slot as a test; a slot ending in _data fills the table for its
// namesake, which then runs once per row.
class TestListingXmlReader : public QObject {
    Q_OBJECT

private slots:
    void sameAsQt_data()
    {
        QTest::addColumn<QByteArray>("document");
        // The verdict expected of Qt's reader, which sameAsQt() checks before it looks at ours.
        QTest::addColumn<bool>("wellFormed");
        // Opening and closing tag of a valid root, so that in the rows built with them only the
        // part in between, before or after is in question.
        const QByteArray m = "<d:multistatus xmlns:d=\"DAV:\">";
        const QByteArray e = "</d:multistatus>";
        QTest::newRow("apache listing") << apacheListing() << true;
        QTest::newRow("undeclared d prefix")
            << QByteArray("<d:multistatus><d:href>/x</d:href></d:multistatus>") << true;
        QTest::newRow("default namespace")
            << QByteArray("<multistatus xmlns=\"DAV:\"><href>/x</href></multistatus>") << true;
        // xmlns="" takes b and the first c out of any namespace; the second c, after b has closed,
        // is in DAV: again.
        QTest::newRow("default namespace undeclared again")
            << QByteArray("<a xmlns=\"DAV:\"><b xmlns=\"\"><c/></b><c/></a>") << true;
        // The first p:c is in "two", the second in "one": a binding has to end with the element
        // that made it.
        QTest::newRow("prefix shadowed and restored")
            << QByteArray("<p:a xmlns:p=\"one\"><p:b xmlns:p=\"two\"><p:c/></p:b><p:c/></p:a>") << true;
        // References in a declaration are resolved before the value counts as a namespace, here
        // "DAV:x&y".
        QTest::newRow("namespace from a reference")
            << QByteArray("<p:a xmlns:p=\"DAV&#58;x&amp;y\"><p:b/></p:a>") << true;
        QTest::newRow("namespace declared twice") << QByteArray("<p:a xmlns:p=\"one\" xmlns:p=\"two\"/>") << true;
        QTest::newRow("namespace with white space") << QByteArray("<p:a xmlns:p=\" D\tA\nV \"/>") << true;
        // The text reads <>&"'AB, then an emoji and an e with acute accent. 0x1F600 is above
        // 0xFFFF and so takes two QChars.
        QTest::newRow("references in text")
            << m + "<d:href>&lt;&gt;&amp;&quot;&apos;&#65;&#x42;&#x1F600;&#233;</d:href>" + e << true;
        QTest::newRow("CDATA and comments")
            << m + "<d:x><![CDATA[a<b>&amp;]]><!-- note --> tail<?pi data?></d:x>" + e << true;
        // XML turns "\r\n" and a lone "\r" into "\n", so the text is "a\nb\nc\n". In pieces of one
        // byte the "\r" arrives without the "\n" that belongs to it.
        QTest::newRow("line ends") << m + "<d:x>a\r\nb\rc\n</d:x><d:y a=\"1\r\n2\"/>" + e << true;
        QTest::newRow("byte order mark") << QByteArray("\xEF\xBB\xBF<?xml version=\"1.0\"?>") + m + e << true;
        QTest::newRow("single quotes and spaces") << QByteArray("<d:a  b = 'x\"y' \n c='1' >t</d:a >") << true;
        // Characters of two, three and four bytes, which the small piece sizes cut in the middle.
        QTest::newRow("non-ASCII names and text")
            << QByteArray("<d:m\xC3\xA9t\xC3\xA9o>\xE2\x82\xAC \xF0\x9F\x98\x80</d:m\xC3\xA9t\xC3\xA9o>") << true;
        QTest::newRow("comment and instruction around the root")
            << QByteArray("<?xml version=\"1.0\"?>\n<!-- c --><?pi x?>\n") + m + e + "\n<!-- after -->\n"
            << true;
        QTest::newRow("xml prefix") << QByteArray("<d:a xml:lang=\"en\"/>") << true;
        // Only accepted because the root is already closed; a broken sequence inside an element is
        // among the failures below.
        QTest::newRow("UTF-8 sequence cut after the root") << m + e + "\xE2\x82" << true;
        QTest::newRow("full declaration")
            << "<?xml version = '1.0' encoding=\"UTF8\" standalone=\"no\" ?>" + m + e << true;
        // Three different attributes: c in "u", c in "v" and c in no namespace, since a default or
        // missing prefix gives an attribute none. The failing row with a and b both bound to "u"
        // is the counterpart.
        QTest::newRow("same local attribute name in two namespaces")
            << QByteArray("<a:b xmlns:a='u' xmlns:b='v' a:c='1' b:c='2' c='3'/>") << true;

        // From here on Qt fails too, up to the two rows on other encodings at the end.
        QTest::newRow("unclosed") << m + "<d:response>" << false;
        QTest::newRow("invalid UTF-8 in text") << m + "<d:href>/a\xFF</d:href>" + e << false;
        QTest::newRow("cut UTF-8 sequence") << m + "<d:href>/a\xC3</d:href>" + e << false;
        QTest::newRow("version 1.1") << "<?xml version=\"1.1\"?>" + m + e << false;
        QTest::newRow("declaration without version") << "<?xml encoding=\"utf-8\"?>" + m + e << false;
        QTest::newRow("standalone before encoding")
            << "<?xml version=\"1.0\" standalone=\"yes\" encoding=\"utf-8\"?>" + m + e << false;
        QTest::newRow("standalone neither yes nor no")
            << "<?xml version=\"1.0\" standalone=\"maybe\"?>" + m + e << false;
        QTest::newRow("invalid encoding name") << "<?xml version=\"1.0\" encoding=\"u tf\"?>" + m + e << false;
        QTest::newRow("xml prefix bound elsewhere") << QByteArray("<a xmlns:xml=\"foo\"/>") << false;
        QTest::newRow("xmlns prefix bound") << QByteArray("<a xmlns:xmlns=\"x\"/>") << false;
        QTest::newRow("one attribute through two prefixes")
            << QByteArray("<a:b xmlns:a='u' xmlns:b='u' a:c='1' b:c='2'/>") << false;
        QTest::newRow("mismatched end") << m + "<d:a></d:b>" + e << false;
        QTest::newRow("end with another prefix of the same namespace") << m + "<d:a></D:a>" + e << false;
        QTest::newRow("undeclared prefix") << m + "<x:a/>" + e << false;
        QTest::newRow("undeclared attribute prefix") << m + "<d:a x:b=\"1\"/>" + e << false;
        QTest::newRow("attribute twice") << m + "<d:a b=\"1\" b=\"2\"/>" + e << false;
        // Without a document type XML knows five entities: lt, gt, amp, quot and apos.
        QTest::newRow("unknown entity") << m + "<d:a>&nbsp;</d:a>" + e << false;
        QTest::newRow("entity without end") << m + "<d:a>&amp</d:a>" + e << false;
        // This row and the next two are numbers that name no XML character: 0, the surrogates from
        // 0xD800 to 0xDFFF, and anything above 0x10FFFF.
        QTest::newRow("reference to NUL") << m + "<d:a>&#0;</d:a>" + e << false;
        QTest::newRow("reference to a surrogate") << m + "<d:a>&#xD800;</d:a>" + e << false;
        QTest::newRow("reference past Unicode") << m + "<d:a>&#x110000;</d:a>" + e << false;
        QTest::newRow("control character") << m + "<d:a>\x01</d:a>" + e << false;
        QTest::newRow("CDATA end in text") << m + "<d:a>]]></d:a>" + e << false;
        QTest::newRow("less-than in an attribute") << m + "<d:a b=\"<\"/>" + e << false;
        QTest::newRow("attribute without value") << m + "<d:a b/>" + e << false;
        QTest::newRow("attribute without quotes") << m + "<d:a b=1/>" + e << false;
        QTest::newRow("attributes without space") << m + "<d:a b=\"1\"c=\"2\"/>" + e << false;
        QTest::newRow("name starting with a digit") << m + "<d:1a/>" + e << false;
        QTest::newRow("two colons") << m + "<d:a:b/>" + e << false;
        QTest::newRow("empty prefix") << m + "<:a/>" + e << false;
        QTest::newRow("empty local name") << m + "<d:/>" + e << false;
        QTest::newRow("space after less-than") << m + "< d:a/>" + e << false;
        QTest::newRow("text after the root") << m + e + "x" << false;
        QTest::newRow("second root") << m + e + "<d:b/>" << false;
        QTest::newRow("text before the root") << "x" + m + e << false;
        QTest::newRow("declaration not at start") << " <?xml version=\"1.0\"?>" + m + e << false;
        // Only the default namespace can be taken back with an empty value; a prefix cannot.
        QTest::newRow("empty prefixed namespace") << QByteArray("<p:a xmlns:p=\"\"/>") << false;
        QTest::newRow("double hyphen in a comment") << m + "<!-- a -- b -->" + e << false;
        QTest::newRow("CDATA outside the root") << "<![CDATA[x]]>" + m + e << false;
        QTest::newRow("end tag outside the root") << m + e + "</d:multistatus>" << false;
        QTest::newRow("empty") << QByteArray() << false;
        QTest::newRow("white space only") << QByteArray(" \n ") << false;
        // The byte 0xE9 before "<" is not valid UTF-8, so this document can be read only by
        // following the encoding its declaration names.
        QTest::newRow("other encoding") << QByteArray("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><d:a>\xE9</d:a>")
                                        << true;
        // The length is given because the literal contains zero bytes, at which a plain C string
        // would end: a byte order mark of 2 and six characters of 2 bytes make 14.
        QTest::newRow("UTF-16") << QByteArray("\xFF\xFE<\0d\0:\0a\0/\0>\0", 14) << true;
    }

    // Qt's reader is the reference: where it reads a document, ours reads the same events, in
    // every cut; where it fails, ours fails.
    void sameAsQt()
    {
        QFETCH(QByteArray, document);
        QFETCH(bool, wellFormed);
        const Reading qt = readWithQt(document);
        // Checks the table itself first: if Qt judges a document differently than the row says,
        // this fails before our reader is involved.
        QCOMPARE(qt.ok, wellFormed);
        for (const int pieceSize : { 0, 1, 2, 3, 7, 64 }) {
            const Reading ours = readWithListingReader(document, pieceSize);
            if (!(ours == qt)) {
                qWarning() << "pieces of" << pieceSize << "ours:" << ours.ok << ours.error << ours.events;
                qWarning() << "Qt:" << qt.ok << qt.error << qt.events;
            }
            QVERIFY(ours == qt);
        }
    }

    // Small damage anywhere in a real listing: both readers agree on each result. The damage is
    // made of XML's own characters, letters and a few bytes of UTF-8; control characters are left
    // out, since Qt's reader lets them into names (see below).
    void damagedListingsAsQt()
    {
        const QByteArray original = apacheListing();
        const QByteArray alphabet = "<>/&;#=\"' \n:!?-[]xd0AeCDATOYPEX\r\t%._\xC3\xA9\x80lms";
        // A fixed seed gives the same documents on each run, so a round that fails can be
        // repeated. One more or one less draw anywhere in the loop changes all the rounds after
        // it.
        QRandomGenerator random(20261228);
        int wellFormed = 0;
        for (int round = 0; round < 3000; ++round) {
            QByteArray document = original;
            // One to three changes, as bounded(3) gives 0, 1 or 2.
            const int changes = 1 + int(random.bounded(3));
            for (int c = 0; c < changes; ++c) {
                // The size is asked for again each time because an earlier change may have made
                // the document longer or shorter; an old size could point past its end.
                const int at = int(random.bounded(document.size()));
                const char ch = alphabet.at(int(random.bounded(alphabet.size())));
                switch (random.bounded(3)) {
                case 0:
                    document[at] = ch;
                    break;
                case 1:
                    document.insert(at, ch);
                    break;
                default:
                    document.remove(at, 1);
                    break;
                }
            }
            const Reading qt = readWithQt(document);
            const Reading ours = readWithListingReader(document, 1 + int(random.bounded(200)));
            if (!(ours == qt)) {
                qWarning() << "round" << round << document;
                qWarning() << "ours:" << ours.ok << ours.error << "Qt:" << qt.ok << qt.error;
            }
            QVERIFY(ours == qt);
            wellFormed += qt.ok ? 1 : 0;
        }
        // Both kinds of outcome were tried.
        QVERIFY(wellFormed > 100);
        // If nearly all the documents failed, a reader that refuses everything would look right,
        // and the other way round.
        QVERIFY(wellFormed < 2900);
    }

    // What Qt would read and ours does not: a document type (its entities are not expanded),
    // a control character in a name, and a tag that never ends.
    void refusesWhatAListingNeverHas_data()
    {
        QTest::addColumn<QByteArray>("document");
        // Qt's reader is not asked here. The message is compared word for word, so rewording it in
        // the reader means changing it here too.
        QTest::addColumn<QString>("error");
        QTest::newRow("document type") << QByteArray("<!DOCTYPE d [<!ENTITY big \"x\">]><d:a>&big;</d:a>")
                                       << QStringLiteral("A document type declaration is not accepted in a listing.");
        // C++ takes every hexadecimal digit after \x, so "\x01b" is the single byte 0x1B. The name
        // ends before it, where an equals sign is then missing.
        QTest::newRow("control character in a name")
            << QByteArray("<d:a xmlns\x01b=\"1\"/>") << QStringLiteral("Expected '=' after an attribute name.");
        // Twice the limit named in the message, with neither a closing quote nor a ">" to end the
        // tag.
        QTest::newRow("endless tag") << "<d:a b=\"" + QByteArray(2 * 1024 * 1024, 'x')
                                     << QStringLiteral("A tag is longer than 1048576 bytes.");
    }

    void refusesWhatAListingNeverHas()
    {
        QFETCH(QByteArray, document);
        QFETCH(QString, error);
        const Reading ours = readWithListingReader(document, 64 * 1024);
        QVERIFY(!ours.ok);
        QCOMPARE(ours.error, error);
    }

    // Text a reader does not want is passed over but still checked.
    void textLeftOutStillChecked_data()
    {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<bool>("wellFormed");
        QTest::newRow("listing") << apacheListing() << true;
        QTest::newRow("control character") << QByteArray("<d:a>\x01</d:a>") << false;
        QTest::newRow("unknown entity") << QByteArray("<d:a>&nbsp;</d:a>") << false;
        QTest::newRow("CDATA end") << QByteArray("<d:a>]]></d:a>") << false;
    }
    void textLeftOutStillChecked()
    {
        QFETCH(QByteArray, document);
        QFETCH(bool, wellFormed);
        for (const int pieceSize : { 1, 64 * 1024 }) {
            ListingXmlReader reader;
            reader.addExtraNamespaceDeclaration(QStringLiteral("d"), QStringLiteral("DAV:"));
            // With this off, Characters must not be reported even once, yet the three bad rows,
            // whose error lies in the text itself, must still fail.
            reader.setReportText(false);
            int elements = 0;
            for (int at = 0; at < document.size(); at += pieceSize) {
                reader.addData(document.mid(at, pieceSize));
                while (!reader.atEnd()) {
                    const auto type = reader.readNext();
                    QVERIFY(type != QXmlStreamReader::Characters);
                    elements += type == QXmlStreamReader::StartElement ? 1 : 0;
                }
            }
            reader.endOfData();
            QCOMPARE(!reader.hasError(), wellFormed);
            // In the listing each "<" opens a start tag, an end tag or the XML declaration. That
            // makes 57 less 25 end tags less 1 declaration, so 31 elements: the root and 15 in
            // each of the two entries.
            if (wellFormed)
                QCOMPARE(elements, document.count("<") - document.count("</") - 1);
        }
    }

    // A failure says on which line of the whole answer it was found, however it arrived.
    void errorLine()
    {
        QByteArray document = apacheListing();
        const int lines = document.count('\n');
        document += "<d:broken></d:mismatch>";
        for (const int pieceSize : { 0, 5, 100 }) {
            const Reading ours = readWithListingReader(document, pieceSize);
            QVERIFY(!ours.ok);
            QCOMPARE(ours.line, qint64(lines + 1));
        }
    }

    // A comment that arrives in many pieces is looked through once, not again from its start
    // for every piece: a million pieces of one byte finish.
    void longCommentInSmallPieces()
    {
        // Searching again from the start of the comment for each byte would take about half a
        // million steps on average for each of a million pieces.
        const QByteArray document = "<d:a><!--" + QByteArray(1000000, 'c') + "--></d:a>";
        const Reading ours = readWithListingReader(document, 1);
        QVERIFY(ours.ok);
        QCOMPARE(ours.events, QStringList({ QStringLiteral("<{DAV:}a"), QStringLiteral(">{DAV:}a") }));
    }
};

// A test class declared in a .cpp needs its moc output included in the same file, which is what
// the next line is for.
QTEST_GUILESS_MAIN(TestListingXmlReader)
#include "tst_listingxmlreader.moc"

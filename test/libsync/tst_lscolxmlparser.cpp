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
    return "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\">"
           "<d:response><d:href>/remote.php/webdav/Docs/</d:href><d:propstat><d:prop><d:resourcetype>"
           "<d:collection/></d:resourcetype></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>"
           "<d:response><d:href>"
        + href
        + "</d:href><d:propstat><d:prop><d:getetag>\"x\"</d:getetag></d:prop>"
          "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>";
}

struct Recorder {
    QList<QPair<QString, QMap<QString, QString>>> entries;
    QStringList folders;
    QMap<QString, RemotePermissions> permissions;
    QMap<QString, QString> owners;
    int finished = 0;

    void connectTo(LsColXMLParser &parser)
    {
        QObject::connect(&parser, &LsColXMLParser::directoryListingIterated, &parser,
            [this](const QString &name, const QMap<QString, QString> &props) {
                entries.append({ name, props });
            });
        QObject::connect(&parser, &LsColXMLParser::directoryListingSubfolders, &parser,
            [this](const QStringList &f, const QMap<QString, RemotePermissions> &p, const QMap<QString, QString> &o) {
                folders = f;
                permissions = p;
                owners = o;
            });
        QObject::connect(&parser, &LsColXMLParser::finishedWithoutError, &parser, [this] { ++finished; });
    }
};

}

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
        QCOMPARE(rec.finished, 1);

        QCOMPARE(rec.entries.size(), 5);
        QCOMPARE(rec.entries.at(0).first, QStringLiteral("/remote.php/webdav/Docs"));
        QCOMPARE(rec.entries.at(1).first, QStringLiteral("/remote.php/webdav/Docs/a b.txt"));
        QCOMPARE(rec.entries.at(2).first, QStringLiteral("/remote.php/webdav/Docs/Shared by admin"));
        QCOMPARE(rec.entries.at(3).first, QString::fromUtf8("/remote.php/webdav/Docs/\xC3\xA9t\xC3\xA9.odt"));

        // Only the 200 propstat reaches the map; nested elements are kept as tags.
        const auto &file = rec.entries.at(1).second;
        QCOMPARE(file.value(QStringLiteral("getcontentlength")), QStringLiteral("5"));
        QCOMPARE(file.value(QStringLiteral("getetag")), QStringLiteral("\"b2\""));
        QVERIFY(!file.contains(QStringLiteral("downloadURL")));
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
        QCOMPARE(rec.owners.value(QStringLiteral("/remote.php/webdav/Docs/")), QString());
        QVERIFY(rec.permissions.value(QStringLiteral("/remote.php/webdav/Docs/Mount/"))
                    .hasPermission(RemotePermissions::IsMounted));

        // Sizes from "size" and "quota-used-bytes"; a non-numeric size makes no entry.
        QCOMPARE(extras.value(QStringLiteral("/remote.php/webdav/Docs/")).size, qint64(1234));
        QCOMPARE(extras.value(QStringLiteral("/remote.php/webdav/Docs/")).fileId, QByteArray("7"));
        QCOMPARE(extras.value(QStringLiteral("/remote.php/webdav/Docs/Shared by admin/")).size, qint64(4096));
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
        QVERIFY(rec.entries.at(1).second.isEmpty());
    }

    void hrefs_data()
    {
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
        QTest::newRow("encoded prefix") << QByteArray("/remote.php/web%64av/Docs/x") << docs << true << false
                                        << QStringLiteral("/remote.php/webdav/Docs/x");
        QTest::newRow("listed folder with trailing slash")
            << QByteArray("/remote.php/webdav/Docs/x") << (docs + QLatin1Char('/')) << true << false
            << QStringLiteral("/remote.php/webdav/Docs/x");
        QTest::newRow("root listing") << QByteArray("/x") << QStringLiteral("/") << true << false
                                      << QStringLiteral("/x");
        QTest::newRow("full URL") << QByteArray("http://127.0.0.1/remote.php/webdav/Docs/x") << docs << false << false
                                  << QString();
        QTest::newRow("other folder") << QByteArray("/remote.php/webdav/Other/x") << docs << false << false
                                      << QString();
        QTest::newRow("sibling sharing a prefix")
            << QByteArray("/remote.php/webdav/Docsx/y") << docs << false << false << QString();
        QTest::newRow("case differs") << QByteArray("/remote.php/webdav/docs/x") << docs << false << false << QString();
        QTest::newRow("encoded slash in the prefix")
            << QByteArray("/remote.php%2Fwebdav/Docs/x") << docs << false << false << QString();
        QTest::newRow("dot dot") << QByteArray("/remote.php/webdav/Docs/..") << docs << false << true << QString();
        QTest::newRow("encoded dot dot") << QByteArray("/remote.php/webdav/Docs/%2E%2E/") << docs << false << true
                                         << QString();
        QTest::newRow("dot") << QByteArray("/remote.php/webdav/Docs/./") << docs << false << true << QString();
        QTest::newRow("traversal") << QByteArray("/remote.php/webdav/Docs/../../etc/passwd") << docs << false << true
                                   << QString();
        // Names no local file can have are left out of a listing that goes on.
        QTest::newRow("encoded slash") << QByteArray("/remote.php/webdav/Docs/a%2Fb") << docs << true << false
                                       << QString();
        QTest::newRow("nul") << QByteArray("/remote.php/webdav/Docs/a%00b") << docs << true << false << QString();
        QTest::newRow("encoded slash to a parent")
            << QByteArray("/remote.php/webdav/Docs/a%2F..%2Fb") << docs << false << true << QString();
        // Linux and the server both allow it.
        QTest::newRow("backslash") << QByteArray("/remote.php/webdav/Docs/a%5Cb") << docs << true << false
                                   << QStringLiteral("/remote.php/webdav/Docs/a\\b");
        QTest::newRow("two levels") << QByteArray("/remote.php/webdav/Docs/a/b") << docs << false << true << QString();
        QTest::newRow("empty segment") << QByteArray("/remote.php/webdav/Docs//") << docs << false << true << QString();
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
        if (expectedPath == QLatin1String("/"))
            body.replace("/remote.php/webdav/Docs/</d:href>", "/</d:href>");
        QCOMPARE(parser.parse(body, &extras, expectedPath), ok);
        QCOMPARE(parser.refusedEntry(), refused);
        QCOMPARE(rec.finished, ok ? 1 : 0);
        QCOMPARE(parser.errorString().isEmpty(), ok);
        if (ok && name.isEmpty()) {
            QCOMPARE(rec.entries.size(), 1);
            const QByteArray leftOut = QByteArray::fromPercentEncoding(href.mid(href.lastIndexOf("Docs/") + 5));
            QCOMPARE(parser.leftOutNames(), QByteArrayList { leftOut });
        } else if (ok) {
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
        QTest::newRow("malformed") << QByteArray("<d:multistatus xmlns:d=\"DAV:\"><d:response>") << false;
        QTest::newRow("no multistatus") << QByteArray("<?xml version=\"1.0\"?><html><body>Login</body></html>")
                                        << false;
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
        QVERIFY(parser.parse(body, nullptr, QStringLiteral("/dav/x")));
        QCOMPARE(rec.folders, QStringList(QStringLiteral("/dav/x/")));
    }

    void readFromADevice()
    {
        // A listing longer than the reader's buffer, read from a device piece by piece as from a
        // reply: every entry, folder and extra arrives as from the whole document.
        QByteArray body = "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" xmlns:oc=\"http://velk.org/ns\">";
        const auto response = [&](const QByteArray &href, bool folder, int id) {
            body += "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop><oc:size>"
                + QByteArray::number(id * 10) + "</oc:size><oc:fileid>" + QByteArray::number(id)
                + "</oc:fileid><d:resourcetype>" + (folder ? "<d:collection/>" : "") + "</d:resourcetype><d:getetag>\"e"
                + QByteArray::number(id)
                + "\"</d:getetag></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
        };
        response("/dav/x/", true, 1);
        for (int i = 0; i < 2000; ++i)
            response("/dav/x/f" + QByteArray::number(i) + ".txt", false, 100 + i);
        response("/dav/x/sub/", true, 2);
        body += "</d:multistatus>";
        QBuffer device(&body);
        QVERIFY(device.open(QIODevice::ReadOnly));
        LsColXMLParser parser;
        Recorder rec;
        rec.connectTo(parser);
        QHash<QString, ExtraFolderInfo> extras;
        QVERIFY(parser.parse(&device, &extras, QStringLiteral("/dav/x")));
        QCOMPARE(rec.entries.size(), 2002);
        QCOMPARE(rec.entries.at(2000).second.value(QStringLiteral("fileid")), QStringLiteral("2099"));
        QCOMPARE(extras.size(), 2002);
        QCOMPARE(extras.value(QStringLiteral("/dav/x/f1999.txt")).fileId, QByteArray("2099"));
        QCOMPARE(extras.value(QStringLiteral("/dav/x/")).fileId, QByteArray("1"));
        QCOMPARE(extras.value(QStringLiteral("/dav/x/sub/")).size, qint64(20));
        QCOMPARE(rec.folders, QStringList({ QStringLiteral("/dav/x/"), QStringLiteral("/dav/x/sub/") }));
    }

    void contentTypes_data()
    {
        QTest::addColumn<QString>("contentType");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("usual") << QStringLiteral("application/xml; charset=utf-8") << true;
        QTest::newRow("upper-case charset") << QStringLiteral("application/xml; charset=UTF-8") << true;
        QTest::newRow("quoted charset") << QStringLiteral("application/xml; charset=\"utf-8\"") << true;
        QTest::newRow("text/xml") << QStringLiteral("text/xml; charset=utf-8") << true;
        QTest::newRow("text/xml without charset") << QStringLiteral("text/xml") << true;
        QTest::newRow("upper-case type") << QStringLiteral("Application/XML;charset=utf-8") << true;
        QTest::newRow("html") << QStringLiteral("text/html; charset=utf-8") << false;
        QTest::newRow("other charset") << QStringLiteral("application/xml; charset=iso-8859-1") << false;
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

QTEST_GUILESS_MAIN(TestLsColXmlParser)
#include "tst_lscolxmlparser.moc"

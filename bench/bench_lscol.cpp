// Listing throughput: one multistatus answer of many entries parsed, and each entry turned into a
// core record, as the discovery of one large remote folder does.
// Usage: bench_lscol [entry count] [plain|apache] (default 50000 plain)
//   plain:  one propstat per entry, "d:" prefixes declared once, no whitespace.
//   apache: the shape of Apache mod_dav's answer: namespaces declared again on every response,
//           "lp1:" live and "ns1:" dead properties, a 404 propstat of the properties it lacks,
//           a line break after every element.

#include "discoveryphase.h"
#include "lscoljob.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTextStream>

using namespace Brelo;

namespace {

QByteArray plainBody(int count)
{
    QByteArray body = "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" xmlns:velk=\"http://velk.org/ns\">"
                      "<d:response><d:href>/remote.php/webdav/Big/</d:href><d:propstat><d:prop><d:resourcetype>"
                      "<d:collection/></d:resourcetype><d:getetag>\"root\"</d:getetag></d:prop>"
                      "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
    for (int i = 0; i < count; ++i) {
        const QByteArray n = QByteArray::number(i);
        body += "<d:response><d:href>/remote.php/webdav/Big/file%20" + n
            + ".dat</d:href><d:propstat><d:prop><d:resourcetype/><d:getcontentlength>" + n
            + "</d:getcontentlength><d:getlastmodified>Tue, 02 Jan 2024 10:00:00 GMT</d:getlastmodified>"
              "<d:getetag>\"e"
            + n + "\"</d:getetag><velk:id>" + n + "inst1</velk:id><velk:permissions>WDNV</velk:permissions>"
            + "<velk:checksums>SHA1:aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d</velk:checksums></d:prop>"
              "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
    }
    body += "</d:multistatus>";
    return body;
}

QByteArray apacheBody(int count)
{
    const QByteArray responseStart = "<D:response xmlns:lp1=\"DAV:\" xmlns:lp2=\"http://apache.org/dav/props/\" "
                                     "xmlns:ns0=\"DAV:\" xmlns:ns1=\"http://velk.org/ns\">\n";
    const QByteArray missing = "<D:propstat>\n<D:prop>\n<ns1:downloadURL/>\n<ns1:dDC/>\n<ns1:checksums/>\n"
                               "<ns1:data-fingerprint/>\n<ns1:share-types/>\n</D:prop>\n"
                               "<D:status>HTTP/1.1 404 Not Found</D:status>\n</D:propstat>\n</D:response>\n";
    QByteArray body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                      "<D:multistatus xmlns:D=\"DAV:\" xmlns:ns1=\"http://velk.org/ns\" xmlns:ns0=\"DAV:\">\n"
        + responseStart
        + "<D:href>/remote.php/webdav/Big/</D:href>\n<D:propstat>\n<D:prop>\n"
          "<lp1:resourcetype><D:collection/></lp1:resourcetype>\n"
          "<lp1:getlastmodified>Mon, 28 Dec 2026 01:53:58 GMT</lp1:getlastmodified>\n"
          "<lp1:getetag>\"4000-663a7f278fb41\"</lp1:getetag>\n<ns1:id>00000001bench</ns1:id>\n"
          "<ns1:permissions>RDNVCK</ns1:permissions>\n</D:prop>\n<D:status>HTTP/1.1 200 OK</D:status>\n"
          "</D:propstat>\n"
        + missing;
    for (int i = 0; i < count; ++i) {
        const QByteArray n = QByteArray::number(i);
        body += responseStart + "<D:href>/remote.php/webdav/Big/f" + n
            + ".bin</D:href>\n<D:propstat>\n<D:prop>\n<lp1:resourcetype/>\n"
              "<lp1:getlastmodified>Mon, 28 Dec 2026 01:53:53 GMT</lp1:getlastmodified>\n"
              "<lp1:getcontentlength>4096</lp1:getcontentlength>\n<lp1:getetag>\"1000-663a7f22b"
            + n.rightJustified(4, '0') + "\"</lp1:getetag>\n<ns1:id>" + n.rightJustified(8, '0')
            + "bench</ns1:id>\n<ns1:permissions>WDNV</ns1:permissions>\n</D:prop>\n"
              "<D:status>HTTP/1.1 200 OK</D:status>\n</D:propstat>\n"
            + missing;
    }
    body += "</D:multistatus>\n";
    return body;
}

}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? QByteArray(argv[1]).toInt() : 50000;
    const QByteArray shape = argc > 2 ? QByteArray(argv[2]) : QByteArray("plain");
    QTextStream out(stdout);
    if (count <= 0 || (shape != "plain" && shape != "apache"))
        return 1;
    const QByteArray body = shape == "apache" ? apacheBody(count) : plainBody(count);

    LsColXMLParser parser;
    std::deque<trevl_file_stat_t> records;
    qint64 convertNs = 0;
    QElapsedTimer convert;
    QObject::connect(&parser, &LsColXMLParser::directoryListingIterated,
        [&](const QString &name, const QMap<QString, QString> &props) {
            convert.start();
            records.emplace_back();
            trevl_file_stat_t &record = records.back();
            record.path = TrevlString::fromUtf16(name.mid(name.lastIndexOf(QLatin1Char('/')) + 1));
            propertyMapToFileStat(props, &record);
            convertNs += convert.nsecsElapsed();
        });
    QHash<QString, ExtraFolderInfo> extras;
    QElapsedTimer timer;
    timer.start();
    const bool ok = parser.parse(body, &extras, QStringLiteral("/remote.php/webdav/Big"));
    const qint64 totalNs = timer.nsecsElapsed();
    if (!ok || int(records.size()) != count + 1 || records.back().etag.isEmpty() || records.back().file_id.isEmpty()) {
        out << "parse failed\n";
        return 1;
    }
    out << count << " entries (" << shape << "), " << body.size() / 1024 << " KiB: " << totalNs / 1000000
        << " ms in all (" << (totalNs - convertNs) / 1000000 << " ms parsing, " << convertNs / 1000000
        << " ms into records), " << qRound64(count * 1e9 / double(totalNs)) << " entries/s\n";
    return 0;
}

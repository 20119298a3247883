// Listing throughput: one multistatus answer of many entries parsed, and each entry turned into a
// core record, as the discovery of one large remote folder does.
// Usage: bench_lscol [entry count] (default 50000)

#include "discoveryphase.h"
#include "lscoljob.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTextStream>

using namespace Brelo;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? QByteArray(argv[1]).toInt() : 50000;
    QTextStream out(stdout);
    if (count <= 0)
        return 1;

    // The answer opens with the folder's own entry, so the parser reports count + 1 entries.
    QByteArray body = "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" xmlns:velk=\"http://velk.org/ns\">"
                      "<d:response><d:href>/remote.php/webdav/Big/</d:href><d:propstat><d:prop><d:resourcetype>"
                      "<d:collection/></d:resourcetype><d:getetag>\"root\"</d:getetag></d:prop>"
                      "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
    // Size, etag and id follow the entry number: entry 7 has size 7, etag "e7" and id 7inst1. The
    // whole body is built before the timer starts.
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

    LsColXMLParser parser;
    std::deque<trevl_file_stat_t> records;
    qint64 convertNs = 0;
    QElapsedTimer convert;
    // The lambda is connected without a context object, so it runs directly inside the parser's
    // emit. Its time is therefore part of totalNs, and subtracting convertNs leaves the parsing
    // share.
    QObject::connect(&parser, &LsColXMLParser::directoryListingIterated,
        [&](const QString &name, const QMap<QString, QString> &props) {
            convert.start();
            records.emplace_back();
            trevl_file_stat_t &record = records.back();
            // Keeps what follows the last slash. Without a slash lastIndexOf gives -1, and mid(0)
            // takes the whole name.
            record.path = TrevlString::fromUtf16(name.mid(name.lastIndexOf(QLatin1Char('/')) + 1));
            propertyMapToFileStat(props, &record);
            convertNs += convert.nsecsElapsed();
        });
    QHash<QString, ExtraFolderInfo> extras;
    QElapsedTimer timer;
    timer.start();
    // The last argument is the folder being listed, and the hrefs in the body lie under it.
    const bool ok = parser.parse(body, &extras, QStringLiteral("/remote.php/webdav/Big"));
    const qint64 totalNs = timer.nsecsElapsed();
    // A dropped or doubled entry would falsify the rate, so the record count is checked as well as
    // the parser's result.
    if (!ok || int(records.size()) != count + 1) {
        out << "parse failed\n";
        return 1;
    }
    // Divisions by 1000000 turn nanoseconds into whole milliseconds, rounded down. The rate counts
    // the files alone, without the folder's own entry.
    out << count << " entries, " << body.size() / 1024 << " KiB: " << totalNs / 1000000 << " ms in all ("
        << (totalNs - convertNs) / 1000000 << " ms parsing, " << convertNs / 1000000 << " ms into records), "
        << qRound64(count * 1e9 / double(totalNs)) << " entries/s\n";
    return 0;
}

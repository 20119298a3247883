// One remote directory listed into core records: the listing request, HTTP statuses and reply
// faults to the core's error numbers, entries to records, and a real folder on the test server.

#include "account.h"
#include "basicauthcredentials.h"
#include "curlnetworkreply.h"
#include "discoveryphase.h"
#include "fakecredentials.h"
#include "faldraconstants.h"
#include "httpcredentials.h"
#include "localhttpserver.h"
#include "lscoljob.h"
#include "testcertificate.h"
#include "testserver.h"
#include "testutils.h"

#include <QDir>
#include <QSignalSpy>
#include <QtTest>

#include <cerrno>

using namespace Brelo;

// The properties column of requestBody_data holds this type, and a QTest column carries its values
// through QVariant, which needs the type to be known to Qt's meta-object system.
Q_DECLARE_METATYPE(QList<QByteArray>)

namespace {

QByteArray fixture(const QString &name)
{
    return TestUtils::readFile(TestUtils::dataFile(QStringLiteral("discovery/") + name));
}

// Builds one entry whose properties all stand under a 200 propstat. Both arguments go in as they
// are, so the href must already be percent-encoded and props must be valid XML. The d: and velk:
// prefixes are bound only by multistatus(), so the result is not XML that can stand alone.
QByteArray response(const QByteArray &href, const QByteArray &props)
{
    return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>" + props
        + "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
}

// Wraps entries in the root element that binds the two prefixes used by response(), kFolderProps
// and fileProps(). With an empty argument it gives a well-formed document without entries, which
// the "no response" row needs.
QByteArray multistatus(const QByteArray &responses)
{
    return "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" xmlns:velk=\"http://velk.org/ns\">" + responses
        + "</d:multistatus>";
}

// Properties for the listed folder itself. They hold neither a length nor permissions, because the
// listing accepts the folder's own entry without them. A subfolder does need permissions, so the
// rows that list one append them to this constant.
const QByteArray kFolderProps = "<d:resourcetype><d:collection/></d:resourcetype><d:getetag>\"f\"</d:getetag>"
                                "<velk:id>1</velk:id>";

// A set of properties complete enough for a child file to be accepted; drop one and the listing
// ends as "missing data". The size is fixed at 1. Entries that share a reply can be given ids of
// their own, as the 300-file listing does.
QByteArray fileProps(const QByteArray &perms, const QByteArray &id = "2")
{
    return "<d:resourcetype/><d:getcontentlength>1</d:getcontentlength><d:getetag>\"e\"</d:getetag><velk:id>" + id
        + "</velk:id><velk:permissions>" + perms + "</velk:permissions>";
}

// Collects what one job reported. The initial values mean "nothing heard yet": finished false, ok
// false and code 0. Success therefore needs ok as well as code 0, since a job that never ends also
// leaves code at 0.
struct ListingOutcome {
    bool finished = false;
    bool ok = false;
    int code = 0;
    QString message;
    ListedRecords listed;
    // Refers to this object's own listed member, so it follows the assignment made when the job
    // finishes. A copy of the struct would keep a reference to the source's records, which is why
    // the helpers take an outcome by pointer or reference.
    std::deque<trevl_file_stat_t> &records = listed.records;
    QStringList etags;
    QStringList etagConcatenations;
    QList<RemotePermissions> firstPermissions;
    QByteArray dataFingerprint;
};

// Lists path with a DiscoverySingleDirectoryJob and waits for its end.
void listDirectory(const AccountPtr &account, const QString &path, bool rootPath, ListingOutcome *out)
{
    // Parent of the job and context of every connection below. When the function returns, the
    // owner's destructor deletes a job that still exists and cuts the connections, so no late
    // signal can write through out after the caller's outcome is gone.
    QObject owner;
    auto *job = new DiscoverySingleDirectoryJob(account, path, &owner);
    if (rootPath)
        job->setIsRootPath();
    // The job is read only inside its own signal, while the pointer is sure to be valid.
    // Everything the tests need later is put into out here.
    QObject::connect(job, &DiscoverySingleDirectoryJob::finishedWithResult, &owner, [job, out] {
        out->finished = true;
        out->ok = true;
        out->listed = job->takeResults();
        out->dataFingerprint = job->dataFingerprint();
    });
    // Nothing is taken from the job on an error, so listed keeps its empty initial state and the
    // failing rows of the tables below expect 0 records.
    QObject::connect(job, &DiscoverySingleDirectoryJob::finishedWithError, &owner, [out](int code, const QString &msg) {
        out->finished = true;
        out->code = code;
        out->message = msg;
    });
    // Appended rather than assigned, so a signal sent twice shows up as a longer list. The same
    // holds for the two connections that follow.
    QObject::connect(job, &DiscoverySingleDirectoryJob::etag, &owner, [out](const QString &e) { out->etags << e; });
    QObject::connect(job, &DiscoverySingleDirectoryJob::etagConcatenation, &owner,
        [out](const QString &e) { out->etagConcatenations << e; });
    QObject::connect(job, &DiscoverySingleDirectoryJob::firstDirectoryPermissions, &owner,
        [out](RemotePermissions p) { out->firstPermissions << p; });
    job->start();
    // Runs the event loop until one of the two end signals arrives. On a timeout the macro records
    // a failure but returns from this helper only; the caller goes on with ok still false and has
    // to check it.
    QTRY_VERIFY_WITH_TIMEOUT(out->finished, 30000);
}

// A user's password as the login left it: challenges are refused, never asked again here.
class PasswordCredentials : public HttpCredentials {
public:
    // The name and password reappear, base64-encoded, in the Authorization header that
    // listingOverEitherStack expects. The null certificate and key leave the password as the only
    // means of login.
    PasswordCredentials()
        : HttpCredentials(QStringLiteral("alice"), QStringLiteral("secret"), QSslCertificate(), QSslKey())
    {
    }
    void askFromUser() override { }
};

// Bitwise CRC-32 in the reflected form that gzip prescribes: it starts with all bits set, takes
// the lowest bit first and inverts the result. Empty input gives 0, since the start value is
// simply inverted.
quint32 crc32Of(const QByteArray &data)
{
    quint32 crc = 0xffffffffu;
    for (const char c : data) {
        // The cast keeps bytes of 0x80 and above from being sign-extended where char is signed;
        // otherwise such a byte would also flip the upper 24 bits of the sum.
        crc ^= quint8(c);
        // One round for each bit of the byte. 0u - (crc & 1u) is a mask: a low bit of 1 gives
        // 0xffffffff and lets the polynomial through, a low bit of 0 gives 0 and leaves a plain
        // shift.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// The gzip form of data, as a server sends a compressed body.
QByteArray gzipped(const QByteArray &data)
{
    const QByteArray zlib = qCompress(data).mid(4); // without Qt's length prefix
    // The fixed ten-byte gzip header: signature, deflate as the method, then a flags byte of zero,
    // so no optional fields follow and the compressed data starts right after it. The explicit
    // length is needed because the literal contains zero bytes; read as a C string it would end
    // after three bytes.
    QByteArray out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    // A zlib stream has two bytes in front and a four-byte checksum behind, six in all. A 20-byte
    // stream therefore gives 14 bytes, those at index 2 to 15.
    out += zlib.mid(2, zlib.size() - 6); // the raw deflate stream between zlib's header and sum
    // Gzip ends with the CRC and then the length, both taken over the uncompressed data and not
    // over what was sent. A reader that checks them rejects the body if the order is swapped.
    const quint32 trailer[2] = { crc32Of(data), quint32(data.size()) };
    for (quint32 word : trailer) {
        // Writes the lowest byte first, as gzip requires on any machine: 0x01020304 goes out as 04
        // 03 02 01.
        for (int i = 0; i < 4; ++i)
            out += char((word >> (8 * i)) & 0xff);
    }
    return out;
}

// Finds the first record whose path has exactly these bytes. The pointer leads into out's own
// container, so it is good only while out lives and its records stay unchanged. A name that is not
// there gives null, so callers check the result before they use it.
const trevl_file_stat_t *recordNamed(const ListingOutcome &out, const QByteArray &name)
{
    for (const auto &r : out.records) {
        if (r.path == name)
            return &r;
    }
    return nullptr;
}

}

// Tests the listing at several depths: LsColJob for the request and its signals, the two mapping
// functions directly, and DiscoverySingleDirectoryJob through listDirectory(). Most slots set one
// answer on the shared fake server with answerListing(), run a job and read back both the outcome
// and the recorded request. The last two slots use a server and an account of their own instead,
// so real network replies are involved.
class TestRemoteListing : public QObject {
    Q_OBJECT

    FakeServer _fake;
    // Made once in initTestCase on top of _fake and shared by the slots that use the fake server.
    // A slot that changes it has to put it back, as fingerprintAndShareTypesAsked does with the
    // server version.
    AccountPtr _account;

    // Replaces the rules left by the slot or row before and forgets its requests. Without the
    // second step, requests().first() would still be an older request and the check for exactly
    // one request would fail.
    void answerListing(const HttpResponse &answer)
    {
        _fake.clearRules();
        _fake.clearRequests();
        _fake.on("PROPFIND", QStringLiteral("/remote.php/webdav/Docs"), answer);
    }

    // The usual good reply: status 207 with an XML content type. Rows that test the header pass
    // their own type, so that the header is all that differs from a reply that works.
    static HttpResponse xmlReply(
        const QByteArray &body, const QByteArray &contentType = "application/xml; charset=utf-8")
    {
        return HttpResponse::withStatus(207, body).header("Content-Type", contentType);
    }

private slots:
    void initTestCase() { _account = makeFakeAccount(&_fake, QUrl(QStringLiteral("https://fake.example"))); }

    void requestBody_data()
    {
        QTest::addColumn<QList<QByteArray>>("properties");
        QTest::addColumn<QByteArray>("propLines");
        QTest::newRow("three namespaces") << QList<QByteArray> {
            "resourcetype", QByteArray(kPrivateDavNamespace) + ":size", "http://example.org/ns:color"
        } << QByteArray("    <d:resourcetype />\n    <velk:size />\n    <color xmlns=\"http://example.org/ns\" />\n");
        // Without properties the request is still sent, with an empty d:prop element.
        QTest::newRow("none") << QList<QByteArray>() << QByteArray();
    }
    void requestBody()
    {
        QFETCH(QList<QByteArray>, properties);
        QFETCH(QByteArray, propLines);
        answerListing(xmlReply(fixture(QStringLiteral("folder.xml"))));
        auto *job = new LsColJob(_account, QStringLiteral("/Docs"), this);
        job->setProperties(properties);
        // Connected before start(), so the signal cannot be missed however soon the fake reply
        // ends.
        QSignalSpy done(job, &LsColJob::finishedWithoutError);
        job->start();
        QVERIFY(done.wait(30000));
        QCOMPARE(_fake.requests().size(), 1);
        const HttpRequest request = _fake.requests().first();
        QCOMPARE(request.verb, QByteArray("PROPFIND"));
        // Depth 1 asks for the folder and its direct children. This is why a reply holds one entry
        // more than the folder has children.
        QCOMPARE(request.header("Depth"), QByteArray("1"));
        // The body is compared byte for byte, so indentation, line ends and the space before "/>"
        // are part of what is expected.
        QCOMPARE(request.body,
            "<?xml version=\"1.0\" ?>\n"
            "<d:propfind xmlns:d=\"DAV:\" xmlns:velk=\"http://velk.org/ns\">\n"
            "  <d:prop>\n"
                + propLines
                + "  </d:prop>\n"
                  "</d:propfind>\n");
    }

    void entriesReportedWhileTheBodyArrives()
    {
        // Each entry is reported when its part of the body is there, not after the whole reply,
        // which is therefore never held whole.
        const QByteArray folder = fixture(QStringLiteral("folder.xml"));
        HttpResponse answer = xmlReply(QByteArray());
        // Leaves the pieces added below as the only chunks of the body.
        answer.bodyChunks.clear();
        // The last piece may be shorter than 64 bytes, as mid() stops at the end of the data.
        for (int i = 0; i < folder.size(); i += 64)
            answer.body(folder.mid(i, 64));
        answer.chunkDelayMs = 1;
        answerListing(answer);
        auto *job = new LsColJob(_account, QStringLiteral("/Docs"), this);
        job->setProperties({ "resourcetype", "getetag" });
        QList<bool> finishedAtEntry;
        QList<qint64> unreadAtEntry;
        // Looks at the reply from within the signal, because its state at that moment is what the
        // test is about; once the job is done, every reply would look finished.
        connect(job, &LsColJob::directoryListingIterated, this, [&] {
            finishedAtEntry << job->reply()->isFinished();
            unreadAtEntry << job->reply()->bytesAvailable();
        });
        QSignalSpy done(job, &LsColJob::finishedWithoutError);
        job->start();
        QVERIFY(done.wait(30000));
        // Five entries are the folder itself and its four children; folderRecords gets four
        // records from the same fixture.
        QCOMPARE(finishedAtEntry.size(), 5);
        QCOMPARE(finishedAtEntry.first(), false);
        // The fourth entry must still come before the end of the reply. The fifth is left
        // unchecked, as it lies at the tail of the document, where the reply may already have
        // finished.
        QCOMPARE(finishedAtEntry.at(3), false);
        // Whatever had arrived was read out of the reply before its entries were reported, so
        // unread data does not pile up behind the parser.
        for (qint64 unread : qAsConst(unreadAtEntry))
            QCOMPARE(unread, qint64(0));
    }

    void receiverAbortsMidListing()
    {
        // A receiver may abort the listing from an entry (the run was cancelled): the job then
        // ends once, with an error, while the rest of that piece is never parsed.
        const QByteArray folder = fixture(QStringLiteral("folder.xml"));
        HttpResponse answer = xmlReply(QByteArray());
        answer.bodyChunks.clear();
        // All but the last 20 bytes come as one piece. Further entries are therefore already in
        // the parser's hands when the second one triggers the abort, and the count of 2 shows that
        // they are not reported.
        answer.body(folder.left(folder.size() - 20));
        answer.body(folder.mid(folder.size() - 20));
        answerListing(answer);
        auto *job = new LsColJob(_account, QStringLiteral("/Docs"), this);
        job->setProperties({ "resourcetype", "getetag" });
        int entries = 0;
        // The abort comes from inside the job's own signal, so the job's handling of a finished
        // reply can run while its parsing loop is still on the stack.
        connect(job, &LsColJob::directoryListingIterated, this, [&] {
            if (++entries == 2)
                job->reply()->abort();
        });
        QSignalSpy failed(job, &LsColJob::finishedWithError);
        QSignalSpy done(job, &LsColJob::finishedWithoutError);
        // The test waits for the job's destruction instead of its first end signal, so that a
        // second end signal would still be counted. The spies keep their counts after the job is
        // gone, but job itself must not be used from there on.
        QSignalSpy destroyed(job, &QObject::destroyed);
        job->start();
        QVERIFY(destroyed.wait(30000));
        QCOMPARE(failed.count(), 1);
        QCOMPARE(done.count(), 0);
        QCOMPARE(entries, 2);
    }

    void listingByUrl()
    {
        _fake.clearRules();
        _fake.clearRequests();
        // Registered by hand because answerListing() serves only the Docs folder below the
        // account's usual WebDAV path.
        _fake.on("PROPFIND", QStringLiteral("/remote.php/dav/uploads/alice/42"),
            xmlReply(multistatus(response("/remote.php/dav/uploads/alice/42/", kFolderProps)
                + response("/remote.php/dav/uploads/alice/42/00000001", fileProps("W")))));
        auto *job = new LsColJob(
            _account, QUrl(QStringLiteral("https://fake.example/remote.php/dav/uploads/alice/42")), this);
        job->setProperties({ "resourcetype", "getcontentlength" });
        QSignalSpy entries(job, &LsColJob::directoryListingIterated);
        QSignalSpy done(job, &LsColJob::finishedWithoutError);
        // A job made from a complete URL has no path relative to the account, so path() stays
        // empty.
        QVERIFY(job->path().isEmpty());
        job->start();
        QVERIFY(done.wait(30000));
        QCOMPARE(entries.count(), 2);
        // Entry 0 is the listed folder, so the file is entry 1. The signal's first argument is the
        // path on the server from its root, not a name relative to the folder.
        QCOMPARE(entries.at(1).at(0).toString(), QStringLiteral("/remote.php/dav/uploads/alice/42/00000001"));
    }

    void listingJobReportsFolderTable()
    {
        answerListing(xmlReply(fixture(QStringLiteral("folder.xml"))));
        auto *job = new LsColJob(_account, QStringLiteral("/Docs"), this);
        job->setProperties({ "resourcetype" });
        // A value that differs from the expected size, so the final check fails if the slot below
        // never runs.
        qint64 sizeSeen = -2;
        // A failing QCOMPARE in here returns from the lambda only. It also skips the assignment,
        // so sizeSeen stays at -2 and the comparison at the end fails too.
        connect(job, &LsColJob::directoryListingSubfolders, this, [&](const QStringList &folders) {
            // Receivers read the table while the signal is handled.
            QCOMPARE(folders.size(), 3);
            // The table is keyed by server path with a trailing slash, and the listed folder has a
            // row in it as well.
            sizeSeen = job->_folderInfos.value(QStringLiteral("/remote.php/webdav/Docs/")).size;
        });
        QSignalSpy done(job, &LsColJob::finishedWithoutError);
        job->start();
        QVERIFY(done.wait(30000));
        QCOMPARE(sizeSeen, qint64(1234));
    }

    void httpStatusToErrno_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<int>("expected");
        for (int s : { 401, 402, 405, 407 })
            QTest::addRow("%d", s) << s << QString() << int(EPERM);
        for (int s : { 301, 303, 404, 410 })
            QTest::addRow("%d", s) << s << QString() << int(ENOENT);
        for (int s : { 400, 409, 411, 412, 414, 415, 424, 501 })
            QTest::addRow("%d", s) << s << QString() << int(EINVAL);
        for (int s : { 408, 504 })
            QTest::addRow("%d", s) << s << QString() << int(EAGAIN);
        // The TREVL_ERRNO_ values are the core's own numbers, used where the caller must tell a
        // case apart from the system's errno values.
        QTest::newRow("403") << 403 << QString() << int(TREVL_ERRNO_FORBIDDEN);
        QTest::newRow("413") << 413 << QString() << int(EFBIG);
        QTest::newRow("423") << 423 << QString() << int(EACCES);
        QTest::newRow("507") << 507 << QString() << int(ENOSPC);
        // For 503 the reason phrase decides: these two wordings mean that one storage is away,
        // while other text means that the whole service is. The match is case-sensitive, so the
        // row with a small "s" falls back to the service error.
        QTest::newRow("503 storage") << 503 << QStringLiteral("Storage not available")
                                     << int(TREVL_ERRNO_STORAGE_UNAVAILABLE);
        QTest::newRow("503 storage temporarily")
            << 503 << QStringLiteral("Storage is temporarily not available") << int(TREVL_ERRNO_STORAGE_UNAVAILABLE);
        QTest::newRow("503 storage other case")
            << 503 << QStringLiteral("storage not available") << int(TREVL_ERRNO_SERVICE_UNAVAILABLE);
        QTest::newRow("503") << 503 << QStringLiteral("Service Unavailable") << int(TREVL_ERRNO_SERVICE_UNAVAILABLE);
        // A success status has no error of its own. If a listing failed in spite of it, the
        // general I/O error is the answer, as in the "200 instead of 207" row further down.
        QTest::newRow("200") << 200 << QString() << int(EIO);
        QTest::newRow("207") << 207 << QString() << int(EIO);
        QTest::newRow("500") << 500 << QString() << int(EIO);
    }
    void httpStatusToErrno()
    {
        QFETCH(int, status);
        QFETCH(QString, reason);
        QFETCH(int, expected);
        QCOMPARE(get_errno_from_http_errcode(status, reason), expected);
    }

    // Each row sets one property on a fresh record and states all the fields that could change. A
    // size of -1, a type of 3 and empty byte arrays are what the record holds when a property did
    // not touch them.
    void propertiesToRecord_data()
    {
        QTest::addColumn<QString>("property");
        QTest::addColumn<QString>("value");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<int>("type");
        QTest::addColumn<QByteArray>("etag");
        QTest::addColumn<QByteArray>("checksum");
        QTest::newRow("length") << "getcontentlength"
                                << "42" << qint64(42) << 3 << QByteArray() << QByteArray();
        // A length that is present but unusable gives 0, not the untouched -1. The next row shows
        // that a number followed by text counts as unusable as a whole: "12kB" is not read as 12.
        QTest::newRow("negative length") << "getcontentlength"
                                         << "-5" << qint64(0) << 3 << QByteArray() << QByteArray();
        QTest::newRow("length not a number") << "getcontentlength"
                                             << "12kB" << qint64(0) << 3 << QByteArray() << QByteArray();
        // The value is the inner XML of the property, so a folder is recognised by the collection
        // element in the text. The empty value in the next row means a file, which is type 0 and
        // not the untouched 3.
        QTest::newRow("folder") << "resourcetype"
                                << "<collection></collection>" << qint64(-1) << 2 << QByteArray() << QByteArray();
        QTest::newRow("file") << "resourcetype"
                              << "" << qint64(-1) << 0 << QByteArray() << QByteArray();
        // The weak marker and the quotes are both removed, so W/"abc" and "abc" compare as equal.
        QTest::newRow("weak etag") << "getetag"
                                   << "W/\"abc\"" << qint64(-1) << 3 << QByteArray("abc") << QByteArray();
        // Some web servers add "-gzip" to the etag of a compressed reply. The suffix goes, or the
        // same content would look changed depending on how it was sent.
        QTest::newRow("gzip etag") << "getetag"
                                   << "\"abc-gzip\"" << qint64(-1) << 3 << QByteArray("abc") << QByteArray();
        // SHA1 is chosen although MD5 stands first, so position in the list does not decide. The
        // type name stays in front of the sum.
        QTest::newRow("best checksum")
            << "checksums"
            << "MD5:d41d8cd98f00b204e9800998ecf8427e SHA1:da39a3ee5e6b4b0d3255bfef95601890afd80709" << qint64(-1) << 3
            << QByteArray() << QByteArray("SHA1:da39a3ee5e6b4b0d3255bfef95601890afd80709");
        // A property the record has no use for leaves every field as it was.
        QTest::newRow("unknown property") << "color"
                                          << "red" << qint64(-1) << 3 << QByteArray() << QByteArray();
    }
    void propertiesToRecord()
    {
        QFETCH(QString, property);
        QFETCH(QString, value);
        QFETCH(qint64, size);
        QFETCH(int, type);
        QFETCH(QByteArray, etag);
        QFETCH(QByteArray, checksum);
        trevl_file_stat_t record;
        record.has_ignored_files = 1; // bits beside the type stay as they are
        propertyMapToFileStat({ { property, value } }, &record);
        QCOMPARE(record.size, size);
        QCOMPARE(int(record.type), type);
        QCOMPARE(record.etag, etag);
        QCOMPARE(record.checksum_header, checksum);
        QCOMPARE(int(record.has_ignored_files), 1);
    }

    void shareTypesNeedPermissions()
    {
        trevl_file_stat_t shared;
        // Share type 0 counts as shared too: what matters is that the property has content, not
        // which number it holds.
        propertyMapToFileStat({ { QStringLiteral("permissions"), QStringLiteral("W") },
                                  { QStringLiteral("share-types"), QStringLiteral("<share-type>0</share-type>") } },
            &shared);
        QVERIFY(shared.remote_perm.hasPermission(RemotePermissions::IsShared));
        QVERIFY(shared.remote_perm.hasPermission(RemotePermissions::CanWrite));

        trevl_file_stat_t noPerms;
        propertyMapToFileStat({ { QStringLiteral("share-types"), QStringLiteral("1") } }, &noPerms);
        // Null permissions mean that the server told none. Adding the shared flag here would make
        // them non-null, and a missing property would look like one that was given.
        QVERIFY(noPerms.remote_perm.isNull());

        trevl_file_stat_t empty;
        propertyMapToFileStat(
            { { QStringLiteral("permissions"), QString() }, { QStringLiteral("share-types"), QString() } }, &empty);
        // A permissions property that is present but empty is not null: it says that nothing is
        // allowed, unlike the case above where nothing is known. Empty share types add no shared
        // flag.
        QVERIFY(!empty.remote_perm.isNull());
        QVERIFY(!empty.remote_perm.hasPermission(RemotePermissions::IsShared));
    }

    // Code 0 stands for success, an empty message means that the text is not compared, and records
    // counts the children without the listed folder itself.
    void listingOutcome_data()
    {
        QTest::addColumn<HttpResponse>("answer");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("records");

        const QByteArray folder = fixture(QStringLiteral("folder.xml"));
        const QString notXml = QStringLiteral("Server error: PROPFIND reply is not XML formatted!");
        const QString missing = QStringLiteral("The server file discovery reply is missing data.");
        const QString invalidName = QStringLiteral("The server file discovery reply contains an invalid file name.");

        QTest::newRow("folder") << xmlReply(folder) << 0 << QString() << 4;
        QTest::newRow("charset in upper case")
            << xmlReply(folder, "application/xml; charset=UTF-8") << 0 << QString() << 4;
        QTest::newRow("text/xml") << xmlReply(folder, "text/xml; charset=utf-8") << 0 << QString() << 4;
        // The body is the same good listing as in the rows above, so the header alone causes the
        // error.
        QTest::newRow("wrong content type")
            << xmlReply(folder, "text/html; charset=utf-8") << int(TREVL_ERRNO_BAD_REPLY) << notXml << 0;
        // Every failure names its cause and the folder, never "Unknown error".
        QTest::newRow("200 instead of 207")
            << HttpResponse::withStatus(200, folder).header("Content-Type", "application/xml; charset=utf-8")
            << int(EIO)
            << QStringLiteral("The server answered the listing of \"/Docs\" with HTTP status 200 "
                              "instead of a WebDAV listing.")
            << 0;
        const QString unreadable = QStringLiteral("The server's listing of \"/Docs\" could not be read: ");
        // The part in brackets is the XML parser's own wording, so this row depends on the text of
        // Qt's stream reader.
        QTest::newRow("unparsable") << xmlReply("<d:multistatus xmlns:d=\"DAV:\"><d:response>") << int(EIO)
                                    << unreadable
                + QStringLiteral("The reply is not well-formed XML (Premature end of document., line 1).")
                                    << 0;
        // Entries that are complete in the first half are not kept: a listing that ends in an
        // error gives no records at all.
        QTest::newRow("truncated") << xmlReply(folder.left(folder.size() / 2)) << int(EIO) << QString() << 0;
        QTest::newRow("empty") << xmlReply(QByteArray()) << int(EIO)
                               << unreadable + QStringLiteral("The reply is empty.") << 0;
        QTest::newRow("garbage") << xmlReply("\x89PNG\r\n\x1a\n garbage") << int(EIO) << QString() << 0;
        // Well-formed XML of the right content type is not enough; the root element has to be a
        // multistatus. A login page sent in place of the listing ends up here.
        QTest::newRow("not a multistatus")
            << xmlReply("<?xml version=\"1.0\"?><html><body>Login</body></html>") << int(EIO)
            << unreadable + QStringLiteral("The reply is not a WebDAV multistatus document.") << 0;
        // Each entity repeats the one before ten times: a is 10 characters, b 100, c 1,000, d
        // 10,000 and e 100,000. The href would grow to that length from a short document, so the
        // listing has to end with an error instead of producing a name.
        QTest::newRow("entity expansion")
            << xmlReply("<?xml version=\"1.0\"?><!DOCTYPE d:multistatus [<!ENTITY a \"aaaaaaaaaa\">"
                        "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
                        "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\"><!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">]>"
                   + multistatus(response("/remote.php/webdav/Docs/&e;", kFolderProps)))
            << int(EIO) << QString() << 0;
        // Even an empty folder reports itself, so a reply without a single entry cannot be a
        // listing and is not taken for an empty folder.
        QTest::newRow("no response") << xmlReply(multistatus(QByteArray())) << int(TREVL_ERRNO_BAD_REPLY) << notXml
                                     << 0;
        QTest::newRow("missing property")
            << xmlReply(fixture(QStringLiteral("missing-property.xml"))) << int(TREVL_ERRNO_BAD_REPLY) << missing << 0;
        // In WebDAV, properties under a 404 propstat are those the server could not supply, so
        // they count as missing.
        QTest::newRow("only a 404 propstat")
            << xmlReply(fixture(QStringLiteral("propstat404.xml"))) << int(TREVL_ERRNO_BAD_REPLY) << missing << 0;
        // Only files must state a length. The next row leaves it out for a subfolder, and that
        // listing succeeds.
        QTest::newRow("file without length") << xmlReply(multistatus(response("/remote.php/webdav/Docs/", kFolderProps)
            + response("/remote.php/webdav/Docs/f",
                "<d:resourcetype/><d:getetag>\"e\"</d:getetag><velk:id>2</velk:id>"
                "<velk:permissions>W</velk:permissions>")))
                                             << int(TREVL_ERRNO_BAD_REPLY) << missing << 0;
        QTest::newRow("folder without length")
            << xmlReply(multistatus(response("/remote.php/webdav/Docs/", kFolderProps)
                   + response("/remote.php/webdav/Docs/d/", kFolderProps + "<velk:permissions>CK</velk:permissions>")))
            << 0 << QString() << 1;
        QTest::newRow("traversal href") << xmlReply(fixture(QStringLiteral("traversal-href.xml")))
                                        << int(TREVL_ERRNO_BAD_REPLY) << invalidName << 0;
        // The first entry for Docs/ is the folder itself. A second one has nothing left after the
        // folder's path, so it would be a child with an empty name.
        QTest::newRow("second entry for the folder itself")
            << xmlReply(multistatus(response("/remote.php/webdav/Docs/", kFolderProps)
                   + response("/remote.php/webdav/Docs/", kFolderProps + "<velk:permissions>CK</velk:permissions>")))
            << int(TREVL_ERRNO_BAD_REPLY) << invalidName << 0;
        // The first entry supplies the etag and permissions of the folder itself. If a file came
        // first, its values would be taken for the folder's, so this order is refused although the
        // entries are otherwise good.
        QTest::newRow("folder itself not first")
            << xmlReply(multistatus(response("/remote.php/webdav/Docs/f", fileProps("W"))
                   + response("/remote.php/webdav/Docs/", kFolderProps)))
            << int(TREVL_ERRNO_BAD_REPLY)
            << QStringLiteral("The server file discovery reply does not start with the listed folder.") << 0;
        QTest::newRow("full URL href") << xmlReply(fixture(QStringLiteral("full-url-href.xml")))
                                       << int(TREVL_ERRNO_BAD_REPLY) << QString() << 0;
        // One name that cannot be a local file is left out (the core drops its record); the rest
        // of the folder is listed.
        QTest::newRow("name with an encoded slash")
            << xmlReply(multistatus(response("/remote.php/webdav/Docs/", kFolderProps)
                   + response("/remote.php/webdav/Docs/a%2Fb", fileProps("W"))
                   + response("/remote.php/webdav/Docs/c", fileProps("W", "3"))))
            << 0 << QString() << 2;
        // "%5C" decodes to a backslash, as "%2F" decodes to a slash in the row above. Both names
        // still count here: 1 record for this row and 2 for "a%2Fb" and "c". The listing passes
        // such a name on, and leaving it out happens later, in the core.
        QTest::newRow("name with a backslash")
            << xmlReply(multistatus(response("/remote.php/webdav/Docs/", kFolderProps)
                   + response("/remote.php/webdav/Docs/a%5Cb", fileProps("W"))))
            << 0 << QString() << 1;
        QTest::newRow("404") << HttpResponse::withStatus(404) << int(ENOENT) << QString() << 0;
        QTest::newRow("403") << HttpResponse::withStatus(403) << int(TREVL_ERRNO_FORBIDDEN) << QString() << 0;
        HttpResponse storage = HttpResponse::withStatus(503);
        // The phrase is set by hand because it, and not the status, separates the storage error
        // from the plain 503 in the next row.
        storage.reason = "Storage is temporarily not available";
        QTest::newRow("503 storage") << storage << int(TREVL_ERRNO_STORAGE_UNAVAILABLE) << QString() << 0;
        QTest::newRow("503") << HttpResponse::withStatus(503) << int(TREVL_ERRNO_SERVICE_UNAVAILABLE) << QString() << 0;
        // No HTTP status exists here, so the number is the general I/O error and the text is that
        // of the network layer, unchanged.
        QTest::newRow("connection refused")
            << HttpResponse::networkFailure(QNetworkReply::ConnectionRefusedError, QStringLiteral("refused"))
            << int(EIO) << QStringLiteral("refused") << 0;
        // The same listing in pieces of every size, and cut off half-way: the entries read so far
        // must not make a folder, or the rest would look removed on the server.
        const auto inPieces = [](const QByteArray &body, int size) {
            HttpResponse r = xmlReply(QByteArray());
            r.bodyChunks.clear();
            for (int i = 0; i < body.size(); i += size)
                r.body(body.mid(i, size));
            return r;
        };
        // With a piece size of 1, every tag and every multi-byte character is split between reads,
        // so the parser has to resume at any position.
        for (int size : { 1, 7, 100 })
            QTest::addRow("in pieces of %d", size) << inPieces(folder, size) << 0 << QString() << 4;
        // Finds the first end of an entry after the middle; 13 is the length of "</d:response>".
        // The cut thus falls exactly between two entries, where everything read so far is complete
        // and only the rest is missing.
        const int half = folder.indexOf("</d:response>", folder.size() / 2) + 13;
        // The same bytes are used for two rows. With a transfer error, the network's text is
        // reported; without one, the unfinished document has to be noticed by itself, as in "body
        // ends half-way".
        HttpResponse dropped = inPieces(folder.left(half), 50);
        dropped.error = QNetworkReply::RemoteHostClosedError;
        dropped.errorString = QStringLiteral("closed");
        QTest::newRow("connection drops half-way") << dropped << int(EIO) << QStringLiteral("closed") << 0;
        QTest::newRow("body ends half-way") << inPieces(folder.left(half), 50) << int(EIO) << QString() << 0;
        // Even a complete document counts for nothing when the transfer itself failed.
        HttpResponse whole = inPieces(folder, 50);
        whole.error = QNetworkReply::RemoteHostClosedError;
        whole.errorString = QStringLiteral("closed");
        QTest::newRow("transfer fails after the whole document") << whole << int(EIO) << QStringLiteral("closed") << 0;
    }
    void listingOutcome()
    {
        QFETCH(HttpResponse, answer);
        QFETCH(int, code);
        QFETCH(QString, message);
        QFETCH(int, records);

        answerListing(answer);
        ListingOutcome out;
        listDirectory(_account, QStringLiteral("/Docs"), false, &out);
        QCOMPARE(out.code, code);
        // Tells success from a listing that never ended, as both leave code at 0.
        QCOMPARE(out.ok, code == 0);
        if (!message.isEmpty())
            QCOMPARE(out.message, message);
        if (code != 0) {
            QVERIFY(!out.message.isEmpty());
            QVERIFY2(!out.message.contains(QLatin1String("Unknown error")), qPrintable(out.message));
            // These two numbers cover many causes, so the text has to help: it names the folder,
            // starts with one of the known sentences or repeats the transfer's own error. For rows
            // without an expected message, this is the only check of the wording.
            if (code == EIO || code == TREVL_ERRNO_BAD_REPLY)
                QVERIFY2(out.message.contains(QLatin1String("/Docs"))
                        || out.message.startsWith(QLatin1String("Server error"))
                        || out.message.startsWith(QLatin1String("The server file discovery reply"))
                        || out.message == answer.errorString,
                    qPrintable(out.message));
        }
        QCOMPARE(int(out.records.size()), records);
    }

    void folderRecords()
    {
        answerListing(xmlReply(fixture(QStringLiteral("folder.xml"))));
        ListingOutcome out;
        listDirectory(_account, QStringLiteral("/Docs"), true, &out);
        QVERIFY(out.ok);

        QCOMPARE(out.records.size(), size_t(4));
        // Paths in the records are decoded and relative to the listed folder, and the folder
        // itself has no record.
        QCOMPARE(out.records.at(0).path, QByteArray("a b.txt"));
        const trevl_file_stat_t *file = &out.records.at(0);
        QCOMPARE(int(file->type), int(TREVL_FTW_TYPE_FILE));
        QCOMPARE(file->size, qint64(5));
        QCOMPARE(file->modtime, qint64(1704189600));
        QCOMPARE(file->etag, QByteArray("b2"));
        QCOMPARE(file->file_id, QByteArray("00000009inst1"));
        QCOMPARE(file->remote_perm.toString(), QStringLiteral("WDNV"));
        QCOMPARE(file->checksum_header, QByteArray("SHA1:aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d"));
        QVERIFY(file->direct_download_url().isEmpty());

        const trevl_file_stat_t *shared = recordNamed(out, "Shared by admin");
        QVERIFY(shared);
        QCOMPARE(int(shared->type), int(TREVL_FTW_TYPE_DIR));
        // A folder's size is 0 in the finished record, not the -1 of a record whose size was never
        // set.
        QCOMPARE(shared->size, qint64(0));
        QCOMPARE(shared->owner(), QByteArray("admin"));
        QVERIFY(shared->remote_perm.hasPermission(RemotePermissions::IsShared));

        // Record names are UTF-8 bytes, so the accented name is looked up in that encoding.
        QVERIFY(recordNamed(out, QString::fromUtf8("\xC3\xA9t\xC3\xA9.odt").toUtf8()));
        // The listed folder is not on external storage, so a mount point below it stays one.
        const trevl_file_stat_t *mount = recordNamed(out, "Mount");
        QVERIFY(mount);
        QVERIFY(mount->remote_perm.hasPermission(RemotePermissions::IsMounted));

        // The signals carry etags as the server sent them, with quotes and the W/ marker, while
        // the records hold the bare value, "b2" above. The concatenation runs in document order
        // and starts with the folder's own etag.
        QCOMPARE(out.etags, QStringList(QStringLiteral("\"a1\"")));
        QCOMPARE(out.etagConcatenations, QStringList(QStringLiteral("\"a1\"\"b2\"\"c3\"W/\"d4\"\"e5\"")));
        // Reported once, for the listed folder only; the permissions of the children are found in
        // their records.
        QCOMPARE(out.firstPermissions.size(), 1);
        QCOMPARE(out.firstPermissions.first().toString(), QStringLiteral("DNVCKR"));
        // This differs from the empty string that a reply without the property leaves, as the end
        // of the next slot shows.
        QCOMPARE(out.dataFingerprint, QByteArray("[empty]"));

        // The first listing of a run asks for the fingerprint; servers from 10.0 also for share types.
        const QByteArray body = _fake.requests().first().body;
        QVERIFY(body.contains("<velk:data-fingerprint />"));
        QVERIFY(!body.contains("share-types"));
    }

    void fingerprintAndShareTypesAsked()
    {
        // Remembered and put back right after the listing, before the first check: a failing check
        // returns from the slot at once and would leave the shared account at 10.0.0 for the slots
        // that follow.
        const QString oldVersion = _account->serverVersion();
        _account->setServerVersion(QStringLiteral("10.0.0"));
        answerListing(xmlReply(multistatus(response(
            "/remote.php/webdav/Docs/", kFolderProps + "<velk:data-fingerprint>fp1</velk:data-fingerprint>"))));
        ListingOutcome out;
        listDirectory(_account, QStringLiteral("/Docs"), false, &out);
        _account->setServerVersion(oldVersion);
        QVERIFY(out.ok);
        // The value is taken over whenever the reply contains it, although this listing was not
        // for the root path and did not ask for it, as the body check below confirms.
        QCOMPARE(out.dataFingerprint, QByteArray("fp1"));
        const QByteArray body = _fake.requests().first().body;
        QVERIFY(!body.contains("data-fingerprint"));
        QVERIFY(body.contains("<velk:share-types />"));

        answerListing(xmlReply(multistatus(response("/remote.php/webdav/Docs/", kFolderProps))));
        ListingOutcome plain;
        listDirectory(_account, QStringLiteral("/Docs"), true, &plain);
        QVERIFY(plain.ok);
        QVERIFY(plain.dataFingerprint.isEmpty());
        // The folder's entry has no permissions here, so the signal is not sent at all, instead of
        // being sent with a null value.
        QVERIFY(plain.firstPermissions.isEmpty());
    }

    // Both the folder and its child carry M. Since the folder is itself on mounted storage, the
    // child is not a mount point but something inside one, so IsMounted is replaced by
    // IsMountedSub. The child's other rights, such as W, stay.
    void insideMountedStorage()
    {
        answerListing(xmlReply(
            multistatus(response("/remote.php/webdav/Docs/", kFolderProps + "<velk:permissions>MCK</velk:permissions>")
                + response("/remote.php/webdav/Docs/inner", fileProps("MWD")))));
        ListingOutcome out;
        listDirectory(_account, QStringLiteral("/Docs"), false, &out);
        QVERIFY(out.ok);
        QCOMPARE(out.records.size(), size_t(1));
        const RemotePermissions p = out.records.front().remote_perm;
        QVERIFY(!p.hasPermission(RemotePermissions::IsMounted));
        QVERIFY(p.hasPermission(RemotePermissions::IsMountedSub));
        QVERIFY(p.hasPermission(RemotePermissions::CanWrite));
        QVERIFY(!p.isNull());
    }

    // The same answers over both stacks: libcurl, which holds the body back while the parser is
    // behind, and Qt's, which an account with an approved certificate keeps to.
    void listingOverEitherStack_data()
    {
        QTest::addColumn<bool>("overCurl");
        QTest::addColumn<HttpResponse>("answer");
        QTest::addColumn<int>("code"); // 0: the listing succeeds
        QTest::addColumn<int>("entries");
        QTest::addColumn<QString>("message"); // part of the error text; empty: not checked
        QTest::addColumn<int>("invalidCredentials");

        QByteArray responses = response("/remote.php/webdav/Docs/", kFolderProps);
        // With the id set to i + 10, "file 299" gets id 309, which the test looks up to prove that
        // the last entry arrived with its own values.
        for (int i = 0; i < 300; ++i) {
            responses += response("/remote.php/webdav/Docs/file%20" + QByteArray::number(i),
                fileProps("WDNV", QByteArray::number(i + 10)));
        }
        const QByteArray listing = multistatus(responses);
        const QByteArray xmlType = "application/xml; charset=utf-8";

        for (const bool curl : { true, false }) {
            const QByteArray stack = curl ? "curl: " : "qt: ";
            HttpResponse pieces = HttpResponse::withStatus(207).header("Content-Type", xmlType);
            // The pieces do not line up with the entries, so tags and values are cut at changing
            // places.
            for (int at = 0; at < listing.size(); at += 997)
                pieces.body(listing.mid(at, 997));
            pieces.chunkDelayMs = 1;
            QTest::newRow(stack + "207 in pieces") << curl << pieces << 0 << 300 << QString() << 0;

            HttpResponse compressed = xmlReply(gzipped(listing)).header("Content-Encoding", "gzip");
            QTest::newRow(stack + "gzip") << curl << compressed << 0 << 300 << QString() << 0;

            // A 307 keeps the verb and the body, so the second request is a PROPFIND as well. Its
            // hrefs start with /Moved/ rather than /Docs/, so the listing has to measure names
            // against the folder it was sent to; that folder has one child.
            QTest::newRow(stack + "307 to another folder")
                << curl << HttpResponse::redirect(QByteArray("/remote.php/webdav/Moved"), 307) << 0 << 1 << QString()
                << 0;

            const HttpResponse challenge
                = HttpResponse::withStatus(401, "no").header("WWW-Authenticate", "Basic realm=\"test\"");
            // Either way the account learns that its password was refused. Qt cancels the
            // challenged reply before it has a status; curl keeps the 401.
            QTest::newRow(stack + "401") << curl << challenge << int(curl ? EPERM : EIO) << 0 << QString() << 1;

            // Larger than the read buffer: a body kept for the error text must not stall the reply.
            const HttpResponse html = HttpResponse::withStatus(207, "<html>" + QByteArray(2 << 20, 'x') + "</html>")
                                          .header("Content-Type", "text/html");
            QTest::newRow(stack + "207 not XML")
                << curl << html << int(TREVL_ERRNO_BAD_REPLY) << 0 << QStringLiteral("not XML formatted") << 0;

            // The connection ends half-way, where the document could not end: never complete.
            HttpResponse cut = HttpResponse::withStatus(207, listing.left(listing.size() / 2))
                                   .header("Content-Type", xmlType)
                                   .header("Content-Length", QByteArray::number(listing.size()));
            cut.closeConnection = true;
            QTest::newRow(stack + "dropped half-way") << curl << cut << int(EIO) << 0 << QString() << 0;

            // Cut off right after the last entry: what arrived would parse, the transfer failed.
            const int lastEntryEnd = listing.lastIndexOf("</d:response>") + int(qstrlen("</d:response>"));
            HttpResponse cutAtEntry = HttpResponse::withStatus(207, listing.left(lastEntryEnd))
                                          .header("Content-Type", xmlType)
                                          .header("Content-Length", QByteArray::number(listing.size()));
            cutAtEntry.closeConnection = true;
            QTest::newRow(stack + "dropped after an entry") << curl << cutAtEntry << int(EIO) << 0 << QString() << 0;
        }
    }
    void listingOverEitherStack()
    {
        QFETCH(bool, overCurl);
        QFETCH(HttpResponse, answer);
        QFETCH(int, code);
        QFETCH(int, entries);
        QFETCH(QString, message);
        QFETCH(int, invalidCredentials);

        // Declared before the account, so it is destroyed after this function's account pointer.
        LocalHttpServer server;
        QVERIFY(server.start());
        server.on("PROPFIND", QStringLiteral("/remote.php/webdav/Docs"), answer);
        // Used only by the redirect rows; the others never ask for this folder.
        server.on("PROPFIND", QStringLiteral("/remote.php/webdav/Moved"),
            xmlReply(multistatus(response("/remote.php/webdav/Moved/", kFolderProps)
                + response("/remote.php/webdav/Moved/inner", fileProps("WDNV")))));

        // A new account for each row, so a password refused in the 401 row cannot influence the
        // rows after it.
        AccountPtr account = Account::create();
        account->setUrl(server.url());
        account->setCredentials(new PasswordCredentials);
        if (!overCurl)
            account->addApprovedCerts({ TestCertificate::shared().certificate });
        QSignalSpy invalid(account.data(), &Account::invalidCredentials);
        QList<bool> carriedByCurl;
        // Notes for each finished reply which stack carried it: the cast gives null for a reply
        // that is not libcurl's, which is stored as false.
        connect(account->networkAccessManager(), &QNetworkAccessManager::finished, this,
            [&carriedByCurl](QNetworkReply *reply) { carriedByCurl << bool(qobject_cast<CurlNetworkReply *>(reply)); });

        ListingOutcome out;
        listDirectory(account, QStringLiteral("/Docs"), false, &out);
        QCOMPARE(out.code, code);
        QCOMPARE(out.ok, code == 0);
        QCOMPARE(int(out.records.size()), entries);
        if (!message.isEmpty())
            QVERIFY2(out.message.contains(message), qPrintable(out.message));
        // Only the large listings have 300 entries; the redirect row has one, and failed rows have
        // none.
        if (entries == 300) {
            const trevl_file_stat_t *last = recordNamed(out, "file 299");
            QVERIFY(last);
            QCOMPARE(last->file_id, QByteArray("309"));
        }
        QCOMPARE(invalid.count(), invalidCredentials);

        // Needed for the next check, which compares a count with the size and would also hold for
        // an empty list, as 0 equals 0.
        QVERIFY(!carriedByCurl.isEmpty());
        QCOMPARE(carriedByCurl.count(overCurl), carriedByCurl.size());
        // In the redirect rows this is the request to Docs, not the one that followed it.
        const HttpRequest sent = server.requests().first();
        QCOMPARE(sent.verb, QByteArray("PROPFIND"));
        QCOMPARE(sent.header("Depth"), QByteArray("1"));
        QVERIFY(sent.header("Content-Type").startsWith("text/xml"));
        QVERIFY2(sent.body.contains("<d:getetag />"), sent.body.constData());
        // The password goes out with the very first request, without waiting for a challenge from
        // the server.
        QCOMPARE(sent.header("Authorization"), QByteArray("Basic ") + QByteArray("alice:secret").toBase64());
    }

    void realFolderOnTestServer()
    {
        TestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        QVERIFY(QDir().mkpath(server.filesPath(QStringLiteral("Photos/2024 trip"))));
        // A "#" or a space must be encoded in a URL; left bare, the "#" would start a fragment and
        // cut the name off. The five bytes written are the size expected below.
        QVERIFY(TestUtils::writeFile(server.filesPath(QStringLiteral("Photos/a b#1.jpg")), "jpeg!"));
        QVERIFY(server.touch(QStringLiteral("Photos")));

        AccountPtr account = Account::create();
        account->setUrl(server.url());
        account->setCredentials(new BasicAuthCredentials(server.basicAuthorization()));

        ListingOutcome out;
        listDirectory(account, QStringLiteral("/Photos"), true, &out);
        QVERIFY2(out.ok, qPrintable(out.message));
        // The two direct children. A record for the folder itself would make it three.
        QCOMPARE(out.records.size(), size_t(2));
        const trevl_file_stat_t *jpeg = recordNamed(out, "a b#1.jpg");
        QVERIFY(jpeg);
        QCOMPARE(int(jpeg->type), int(TREVL_FTW_TYPE_FILE));
        QCOMPARE(jpeg->size, qint64(5));
        QVERIFY(!jpeg->etag.isEmpty());
        QVERIFY(!jpeg->etag.contains('"'));
        QVERIFY(!jpeg->file_id.isEmpty());
        QVERIFY(jpeg->modtime > 0);
        const trevl_file_stat_t *trip = recordNamed(out, "2024 trip");
        QVERIFY(trip);
        QCOMPARE(int(trip->type), int(TREVL_FTW_TYPE_DIR));
        QCOMPARE(trip->size, qint64(0));
        QCOMPARE(out.etags.size(), 1);

        // A second outcome for a folder that does not exist, since leftovers of the first listing
        // must not mix with it. The server's answer has to arrive as ENOENT.
        ListingOutcome missing;
        listDirectory(account, QStringLiteral("/Nowhere"), false, &missing);
        QCOMPARE(missing.code, int(ENOENT));
    }
};

// The jobs need an event loop but no windows, so an application without GUI is enough. The moc
// output is included after this line because the Q_OBJECT class is defined in a source file and
// not in a header.
QTEST_GUILESS_MAIN(TestRemoteListing)
#include "tst_remotelisting.moc"

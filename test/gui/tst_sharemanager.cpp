// The share model: share JSON into objects, the share and manager requests against the loopback
// test server, changes applied only after the server confirmed them, and the sync folders that
// hold a shared path marked and scheduled.

#include "sharemanager.h"

#include "accountstate.h"
#include "configfile.h"
#include "folder.h"
#include "ocssharejob.h"
#include "sharingserver.h"
#include "syncfolderfixture.h"
#include "testutils.h"

#include <QtTest>

#include <memory>

using namespace Brelo;

namespace {

// The tests compare against this value to prove that a journal record was left alone; a record
// that has been marked reads "_invalid_" instead.
const QByteArray kValidEtag("e");

// A sync folder of an account, its journal holding folder records to be invalidated.
struct FolderAt {
    // Members are destroyed in reverse order, so the folder goes first, then the account state it
    // was given as a raw pointer, and the local directory last. Keep this order when adding
    // members.
    SyncFolderFixture local;
    AccountStatePtr state;
    std::unique_ptr<Folder> folder;
    // Collects one alias per signal, so comparing it with a one-element list also shows that the
    // folder had not been scheduled twice by then.
    QStringList scheduled;

    FolderAt(const QString &alias, const QString &remotePath, const AccountPtr &account)
    {
        state = AccountStatePtr(new AccountState(account));
        FolderDefinition def;
        def.alias = alias;
        def.localPath = local.localPath();
        def.targetPath = remotePath;
        // Called after alias, local path and target path are filled in, so the definition is
        // complete when the journal path is worked out from it and the account.
        def.journalPath = def.defaultJournalPath(account);
        folder.reset(new Folder(def, state.data()));
        // "a/b" and "b" are the same server path /a/b seen from a folder at / and from one at /a.
        // "x" is the bystander that must keep its etag, and "Docs" serves the link share case.
        for (const char *path : { "a", "a/b", "b", "x", "Docs" }) {
            SyncJournalFileRecord record;
            record._path = path;
            record._type = 2;
            record._etag = kValidEtag;
            record._modtime = 1;
            record._inode = 1;
            // The file id is derived from the path, for example "id-a/b", so no two records of
            // this journal share one.
            record._fileId = QByteArray("id-") + path;
            folder->journalDatabase().setFileRecord(record);
        }
        // The lambda keeps the address of this object, so a FolderAt must stay where it was built.
        // The vectors hold them through unique_ptr and can therefore grow without moving one.
        QObject::connect(
            folder.get(), &Folder::scheduleThisFolderRequested, [this](Folder *f) { scheduled << f->alias(); });
    }

    // Reads the journal anew on each call, so a test sees what has been stored up to that moment.
    QByteArray etag(const QString &path)
    {
        SyncJournalFileRecord record;
        folder->journalDatabase().getFileRecord(path, &record);
        return record._etag;
    }
};

// The map holds plain pointers and is valid only as long as the vector's entries live. If two
// folders had the same alias, the later one would replace the earlier.
QMap<QString, Folder *> mapOf(const std::vector<std::unique_ptr<FolderAt>> &folders)
{
    QMap<QString, Folder *> map;
    for (const auto &f : folders)
        map.insert(f->folder->alias(), f->folder.get());
    return map;
}

// Builds a fault rule that makes the test server give a canned answer. The HTTP status is always
// 200, so a failure has to be expressed by the status code inside the body. With the default
// method, only GET requests are meant to match, which leaves the POST that creates a share to the
// server's real handling.
QJsonObject answer(const QString &pathPattern, const QByteArray &body, const QString &method = QStringLiteral("GET"))
{
    return { { "method", method }, { "path", pathPattern }, { "status", 200 }, { "body", QString::fromUtf8(body) } };
}

}

// One server and one account serve all cases, so whatever a case changes there must be undone:
// init() resets faults, shares, the password rule and the folders, while a changed server version
// is put back by the case itself.
class TestShareManager : public QObject {
    Q_OBJECT

    QTemporaryDir _configDir;
    QTemporaryDir _dataDir;
    SharingServer _server;
    // Counts how often the code under test asked for the sync folders. Zero after a refused
    // request shows that no folder refresh was begun.
    int _folderLookups = 0;
    // The folders handed out by the source installed in initTestCase(). It is empty unless a case
    // fills it, and then the lookup is still counted but finds nothing to mark.
    std::vector<std::unique_ptr<FolderAt>> _folders;

    // Returns the share requests logged since the last clearLog(), so a case that counts them has
    // to clear the log after its own preparations.
    QJsonArray shareRequests() { return _server.requestsTo(QStringLiteral("files_sharing/api/v1/shares")); }

private slots:
    void initTestCase()
    {
        QVERIFY(ConfigFile::setConfDir(_configDir.path()));
        // Set before any folder is built, so that paths derived from the user's data location end
        // up in the temporary directory and not in the real home.
        qputenv("XDG_DATA_HOME", _dataDir.path().toUtf8());
        // Scheduling is observed by short waits. The 20 ms pause in updateFolder() proves that
        // nothing was scheduled only because the delay is this much shorter.
        Folder::setScheduleSelfDelayForTesting(std::chrono::milliseconds(1));
        QVERIFY(_server.start());
        // Made once for all cases: init() clears the shares on the server but the cases still
        // expect /Docs to be there.
        QVERIFY(_server.mkdir(QStringLiteral("Docs")));
        QVERIFY(TestUtils::writeFile(_server.server().filesPath(QStringLiteral("Docs/a.txt")), "x"));
        // The map is built at each call, so folders which a case adds after this point are found
        // too.
        setUpdateFolderSource([this] {
            ++_folderLookups;
            return mapOf(_folders);
        });
    }

    void cleanupTestCase()
    {
        // The source captures this object, so it is taken out before the object goes away.
        setUpdateFolderSource(nullptr);
        Folder::setScheduleSelfDelayForTesting(std::nullopt);
    }

    void init()
    {
        // A fault left over from a case that failed before its request went out would otherwise
        // answer a request of the next one.
        QVERIFY(_server.server().clearFaults());
        QVERIFY(
            _server.server().control("sharing", { { "clear", true }, { "link_password_required", false } }).isObject());
        _folderLookups = 0;
        _folders.clear();
    }

    void parseFetchedShares()
    {
        // The listing comes from the data file and not from the server's own shares, so none of
        // them has to exist there.
        QVERIFY(_server.server().addFault(
            answer("api/v1/shares", TestUtils::readFile(TestUtils::dataFile("sharing/shares.json")))));
        ShareManager manager(_server.account());
        QSignalSpy fetched(&manager, &ShareManager::sharesFetched);
        manager.fetchShares(QStringLiteral("/Docs"));
        QVERIFY(fetched.wait());
        const auto shares = fetched.at(0).at(0).value<QList<QSharedPointer<Share>>>();
        QCOMPARE(shares.size(), 5);
        QList<int> types;
        for (const auto &s : shares)
            types << s->getShareType();
        // The order of the JSON array is kept, which the index-based checks below rely on. The
        // outer parentheses stop the macro from splitting the braced list at its commas.
        QCOMPARE(types, (QList<int> { 0, 1, 3, 6, 4 }));

        QCOMPARE(shares[0]->getId(), QStringLiteral("17"));
        QCOMPARE(shares[0]->getUidOwner(), QStringLiteral("42"));
        QCOMPARE(shares[0]->getPermissions(), ShareCanRead | ShareCanUpdate | ShareCanReshare);
        QCOMPARE(shares[0]->getShareWith()->shareWith(), QStringLiteral("bob"));
        QCOMPARE(shares[1]->getShareWith()->format(), QStringLiteral("Sales (group)"));
        QCOMPARE(shares[3]->getShareWith()->format(), QStringLiteral("x@other.example (remote)"));
        // Only the entry of type 3, at index 2, becomes a LinkShare; the other four stay plain
        // shares.
        for (int i : { 0, 1, 3, 4 })
            QVERIFY(!qSharedPointerDynamicCast<LinkShare>(shares[i]));

        const auto link = qSharedPointerDynamicCast<LinkShare>(shares[2]);
        QVERIFY(link);
        QCOMPARE(link->getId(), QStringLiteral("19"));
        QCOMPARE(link->getUidOwner(), QString()); // a number is no owner of a link share
        QVERIFY(link->getShareWith().isNull());
        QCOMPARE(link->getLink(), QUrl("http://127.0.0.1:1/index.php/s/tok"));
        // The download address is the share link with "/download" appended.
        QCOMPARE(link->getDirectDownloadLink(), QUrl("http://127.0.0.1:1/index.php/s/tok/download"));
        QCOMPARE(link->getExpireDate(), QDate(2024, 5, 31));
        QVERIFY(link->isPasswordSet());
        QVERIFY(link->getPublicUpload());
        QVERIFY(link->getShowFileListing());
        QCOMPARE(link->getName(), QStringLiteral("Team"));
        // A null and an empty QString compare equal, so this holds for either of them.
        QCOMPARE(link->getNote(), QString());

        // Members missing altogether: empty texts, zero numbers, a sharee all the same.
        QCOMPARE(shares[4]->getId(), QString());
        QCOMPARE(shares[4]->getUidOwner(), QString());
        QCOMPARE(int(shares[4]->getPermissions()), 0);
        QVERIFY(shares[4]->getShareWith());
        QCOMPARE(shares[4]->getShareWith()->format(), QString());
    }

    void linkShareFallbacks_data()
    {
        QTest::addColumn<QString>("version");
        // Raw JSON spliced in behind a trailing comma of the share object, so it must hold at
        // least one member or the body no longer parses.
        QTest::addColumn<QString>("members");
        // Relative to the server's address; empty stands for an empty URL.
        QTest::addColumn<QString>("link");
        QTest::addColumn<QDate>("expires");
        QTest::addColumn<bool>("password");

        // The answer has no "url", so the link is built from the token: version 7 uses the
        // public.php form and the token "a b" is encoded as a%20b. A "share_with" of null means no
        // password.
        QTest::newRow("old server") << "7.0.12"
                                    << R"("expiration":"2024-05-31 00:00:00","share_with":null)"
                                    << "public.php?service=files&t=a%20b" << QDate(2024, 5, 31) << false;
        // The lowest version here that gets the index.php/s/ form of the link. A null expiration
        // gives a null date.
        QTest::newRow("8.0.0") << "8.0.0"
                               << R"("expiration":null)"
                               << "index.php/s/a%20b" << QDate() << false;
        // An unknown version is treated like an old server. The date without a time of day is not
        // accepted, so it yields no expiry, and a "share_with" that is an empty string, not null,
        // already counts as a password.
        QTest::newRow("version unknown") << ""
                                         << R"("expiration":"2024-05-31","share_with":"")"
                                         << "public.php?service=files&t=a%20b" << QDate() << true;
        // A "url" that is present but no string gives an empty link; it does not fall back to the
        // one built from the token. A numeric expiration likewise gives no date.
        QTest::newRow("url not a string") << "10.0.0"
                                          << R"("url":7,"expiration":17)"
                                          << "" << QDate() << false;
    }

    void linkShareFallbacks()
    {
        QFETCH(QString, version);
        QFETCH(QString, members);
        QFETCH(QString, link);
        QFETCH(QDate, expires);
        QFETCH(bool, password);

        const QByteArray body = QStringLiteral(
            R"({"ocs":{"meta":{"status":"ok","statuscode":100,"message":""},"data":[{"id":5,"share_type":3,"token":"a b","path":"/D",%1}]}})")
                                    .arg(members)
                                    .toUtf8();
        QVERIFY(_server.server().addFault(answer("api/v1/shares", body)));
        // Set before the fetch, since the form of the link depends on the version the account
        // knows when the share is built.
        _server.account()->setServerVersion(version);
        ShareManager manager(_server.account());
        QSignalSpy fetched(&manager, &ShareManager::sharesFetched);
        manager.fetchShares(QStringLiteral("/D"));
        QVERIFY(fetched.wait());
        // Put back before the checks on the share, because a failing check leaves the function at
        // once and the account is shared with the later cases.
        _server.account()->setServerVersion(QString());
        // value(0) returns a null pointer for an empty list, so a missing share fails the check
        // below instead of running past the end.
        const auto share
            = qSharedPointerDynamicCast<LinkShare>(fetched.at(0).at(0).value<QList<QSharedPointer<Share>>>().value(0));
        QVERIFY(share);
        // Without this distinction the expected value for an empty link would be the server's
        // address with a slash.
        const QUrl expected = link.isEmpty() ? QUrl() : QUrl(_server.server().url().toString() + "/" + link);
        QCOMPARE(share->getLink(), expected);
        QCOMPARE(share->getExpireDate(), expires);
        QCOMPARE(share->isPasswordSet(), password);
    }

    // A whole link share's life on the server; every value changes only once the server agreed.
    void linkShareLife()
    {
        // The folder syncs the server's root, so the share path /Docs corresponds to the journal
        // record "Docs".
        _folders.emplace_back(new FolderAt("root", "/", _server.account()));
        ShareManager manager(_server.account());
        QSignalSpy created(&manager, &ShareManager::linkShareCreated);
        manager.createLinkShare(QStringLiteral("/Docs"), QStringLiteral("Team"), QString());
        QVERIFY(created.wait());
        auto share = created.at(0).at(0).value<QSharedPointer<LinkShare>>();
        QCOMPARE(share->path(), QStringLiteral("/Docs"));
        QCOMPARE(share->getName(), QStringLiteral("Team"));
        QVERIFY(!share->isPasswordSet());
        QCOMPARE(share->getLink(), QUrl(_server.server().url().toString() + "/index.php/s/" + share->getToken()));
        // The record is already marked when the creation has been reported, while the scheduling
        // follows after a delay and has to be waited for.
        QCOMPARE(_folders[0]->etag("Docs"), QByteArray("_invalid_"));
        QTRY_COMPARE(_folders[0]->scheduled, QStringList { "root" });

        QSignalSpy passwordSet(share.data(), &LinkShare::passwordSet);
        // The ampersand separates the fields of a form body, so this password arrives whole only
        // if the request encodes it.
        share->setPassword(QStringLiteral("s&cret"));
        QVERIFY(passwordSet.wait());
        QVERIFY(share->isPasswordSet());

        QSignalSpy expirySet(share.data(), &LinkShare::expireDateSet);
        // Far enough ahead that the date stays in the future even if the test runs across
        // midnight.
        const QDate future = QDate::currentDate().addDays(30);
        share->setExpireDate(future);
        QVERIFY(expirySet.wait());
        QCOMPARE(share->getExpireDate(), future);

        // Refused by the server: the old value stays and the server's words come through.
        QSignalSpy errors(share.data(), &Share::serverError);
        share->setExpireDate(QDate(2001, 1, 1));
        QVERIFY(errors.wait());
        QCOMPARE(errors.at(0).at(0).toInt(), 400);
        QCOMPARE(errors.at(0).at(1).toString(), QStringLiteral("Expiration date is in the past"));
        QCOMPARE(share->getExpireDate(), future);

        share->setExpireDate(QDate());
        // wait() needs a new signal, so the entry recorded for the first date does not satisfy it.
        // A null date is the request to remove the expiry.
        QVERIFY(expirySet.wait());
        QVERIFY(share->getExpireDate().isNull());

        QSignalSpy noteSet(share.data(), &LinkShare::noteSet);
        share->setNote(QStringLiteral("for you"));
        QVERIFY(noteSet.wait());
        QCOMPARE(share->getNote(), QStringLiteral("for you"));
        QSignalSpy nameSet(share.data(), &LinkShare::nameSet);
        share->setName(QStringLiteral("Renamed"));
        QVERIFY(nameSet.wait());
        QCOMPARE(share->getName(), QStringLiteral("Renamed"));
        QSignalSpy permissionsSet(share.data(), &Share::permissionsSet);
        // Create is the permission that makes getPublicUpload() true for this share.
        share->setPermissions(ShareCanRead | ShareCanCreate);
        QVERIFY(permissionsSet.wait());
        QVERIFY(share->getPublicUpload());

        // The fetch builds new share objects from the server's data, so the checks on them prove
        // that the changes arrived there and were not just stored in the local object.
        QSignalSpy fetched(&manager, &ShareManager::sharesFetched);
        manager.fetchShares(QStringLiteral("/Docs"));
        QVERIFY(fetched.wait());
        const auto listed = fetched.at(0).at(0).value<QList<QSharedPointer<Share>>>();
        QCOMPARE(listed.size(), 1);
        const auto again = qSharedPointerDynamicCast<LinkShare>(listed.at(0));
        QCOMPARE(again->getId(), share->getId());
        QCOMPARE(again->getName(), QStringLiteral("Renamed"));
        QVERIFY(again->isPasswordSet());
        QCOMPARE(int(again->getPermissions()), int(ShareCanRead | ShareCanCreate));

        // The receiver of shareDeleted drops the last pointer: the folders are refreshed all the same.
        _folders[0]->scheduled.clear();
        // Creating the share left this record marked as "_invalid_". It is written back with a
        // valid etag, as otherwise the check after the deletion would pass even if the deletion
        // marked nothing.
        _folders[0]->folder->journalDatabase().setFileRecord([] {
            SyncJournalFileRecord r;
            r._path = "Docs";
            r._type = 2;
            r._etag = kValidEtag;
            r._inode = 2;
            r._fileId = "docs";
            return r;
        }());
        // The spy's recorded arguments hold another shared pointer to this share. Unless they are
        // dropped, resetting "last" would not destroy it and "watched" would stay set.
        created.clear();
        fetched.clear();
        QSharedPointer<Share> last = share;
        share.reset();
        // Becomes null by itself when the object is destroyed, which lets the test check that
        // without touching the raw pointer.
        QPointer<Share> watched = last.data();
        Share *raw = last.data();
        bool deleted = false;
        // Drops the last reference while the signal is still being delivered, so the folder
        // refresh cannot depend on the share being alive afterwards.
        connect(raw, &Share::shareDeleted, this, [&] {
            deleted = true;
            last.reset();
        });
        raw->deleteShare();
        QTRY_VERIFY(deleted);
        QVERIFY(watched.isNull());
        QCOMPARE(_folders[0]->etag("Docs"), QByteArray("_invalid_"));
        QTRY_COMPARE(_folders[0]->scheduled, QStringList { "root" });
        fetched.clear();
        manager.fetchShares(QStringLiteral("/Docs"));
        QVERIFY(fetched.wait());
        QVERIFY(fetched.at(0).at(0).value<QList<QSharedPointer<Share>>>().isEmpty());
    }

    void linkShareRequiresPassword()
    {
        // Applies to the whole server until init() of the next case switches it off again.
        QVERIFY(_server.server().control("sharing", { { "link_password_required", true } }).isObject());
        ShareManager manager(_server.account());
        QSignalSpy required(&manager, &ShareManager::linkShareRequiresPassword);
        QSignalSpy created(&manager, &ShareManager::linkShareCreated);
        QSignalSpy errors(&manager, &ShareManager::serverError);
        manager.createLinkShare(QStringLiteral("/Docs"), QString(), QString());
        // This refusal has a signal of its own, so the caller can ask for a password; the general
        // error signal must stay silent, as checked below.
        QVERIFY(required.wait());
        QCOMPARE(required.at(0).at(0).toString(), QStringLiteral("Password is required for public link shares"));
        QCOMPARE(created.size(), 0);
        QCOMPARE(errors.size(), 0);
        // Nothing was created, so the sync folders are not even looked up.
        QCOMPARE(_folderLookups, 0);

        // Removing the password of an existing link is refused too, through its own signal.
        manager.createLinkShare(QStringLiteral("/Docs"), QString(), QStringLiteral("pw"));
        QVERIFY(created.wait());
        auto share = created.at(0).at(0).value<QSharedPointer<LinkShare>>();
        QVERIFY(share->isPasswordSet());
        QSignalSpy passwordError(share.data(), &LinkShare::passwordSetError);
        QSignalSpy shareErrors(share.data(), &Share::serverError);
        // An empty password asks for removal. The server refuses with 403 and the share goes on
        // reporting its password as set.
        share->setPassword(QString());
        QVERIFY(passwordError.wait());
        QCOMPARE(passwordError.at(0).at(0).toInt(), 403);
        QCOMPARE(shareErrors.size(), 0);
        QVERIFY(share->isPasswordSet());
    }

    // The permissions of a new share are capped by those the path was shared to this user with.
    void createSharePermissions_data()
    {
        QTest::addColumn<QList<int>>("received"); // permissions other users gave alice on /Docs
        QTest::addColumn<int>("desired");
        QTest::addColumn<QString>("sent"); // the permissions parameter, or empty for none

        QTest::newRow("server's choice, nothing received") << QList<int>() << int(ShareDefaultPermissions) << "";
        // With no received share there is no cap, so the desired 3 is sent as it is.
        QTest::newRow("own choice, nothing received") << QList<int>() << 3 << "3";
        // The desired 3 and the received 1 have only the lowest bit in common, so 1 is sent.
        QTest::newRow("capped by a read-only share") << QList<int> { 1 } << 3 << "1";
        // Leaving the parameter out would let the server choose, so with a received share the 19
        // is sent explicitly.
        QTest::newRow("server's choice takes what was received")
            << QList<int> { 19 } << int(ShareDefaultPermissions) << "19";
        // Both givers shared the same path. Using the first entry would send 1, and so would the
        // bits common to both, so 31 shows that the later entry replaces the earlier.
        QTest::newRow("last match wins") << QList<int> { 1, 31 } << int(ShareDefaultPermissions) << "31";
    }

    void createSharePermissions()
    {
        QFETCH(QList<int>, received);
        QFETCH(int, desired);
        QFETCH(QString, sent);

        // Each received permission needs a separate user, who has a /Docs too and shares it with
        // the test account.
        for (int i = 0; i < received.size(); ++i) {
            const QString login = QStringLiteral("giver%1").arg(i);
            const AccountPtr giver = _server.addUser(login, QStringLiteral("pw"));
            QVERIFY(_server.mkdir(QStringLiteral("Docs"), login));
            auto *job = new OcsShareJob(giver);
            QSignalSpy done(job, &OcsShareJob::shareJobFinished);
            job->createShare(
                QStringLiteral("/Docs"), Share::ShareWithUser, _server.server().login(), SharePermissions(received[i]));
            QVERIFY(done.wait());
        }
        // The sharee has to exist, as the server refuses an unknown user. The log is cleared only
        // after this, so that the givers' requests are not counted.
        _server.addUser(QStringLiteral("carol"), QStringLiteral("pw"));
        QVERIFY(_server.server().clearLog());

        ShareManager manager(_server.account());
        QSignalSpy created(&manager, &ShareManager::shareCreated);
        manager.createShare(
            QStringLiteral("/Docs"), Share::ShareWithUser, QStringLiteral("carol"), SharePermissions(desired));
        QVERIFY(created.wait());
        const auto share = created.at(0).at(0).value<QSharedPointer<Share>>();
        QCOMPARE(share->getShareWith()->shareWith(), QStringLiteral("carol"));
        QCOMPARE(share->path(), QStringLiteral("/Docs"));

        const QJsonArray log = shareRequests();
        // A creation takes two steps: a query for what was shared with this user, then the request
        // that creates the share. The cap is computed from the first answer, so the order is
        // fixed.
        QCOMPARE(log.size(), 2);
        QCOMPARE(log.at(0).toObject().value("query").toString(), QStringLiteral("shared_with_me=true&format=json"));
        const QString body = log.at(1).toObject().value("body").toString();
        // For the read-only row this ends in "&permissions=1"; where the server is to choose, the
        // parameter is missing altogether.
        const QString expected = QStringLiteral("path=%2FDocs&shareType=0&shareWith=carol")
            + (sent.isEmpty() ? QString() : QStringLiteral("&permissions=") + sent);
        QCOMPARE(body, expected);
        QCOMPARE(_folderLookups, 1);
    }

    void createShareErrors()
    {
        ShareManager manager(_server.account());
        QSignalSpy errors(&manager, &ShareManager::serverError);
        QSignalSpy created(&manager, &ShareManager::shareCreated);

        // The first step fails: no share request goes out.
        QVERIFY(_server.server().addFault(answer("api/v1/shares",
            R"({"ocs":{"meta":{"status":"failure","statuscode":996,"message":"Broken"},"data":[]}})")));
        QVERIFY(_server.server().clearLog());
        manager.createShare(QStringLiteral("/Docs"), Share::ShareWithUser, QStringLiteral("carol"), ShareCanRead);
        QVERIFY(errors.wait());
        // The HTTP status of the canned answer is 200, so 996 can only have been taken from the
        // body.
        QCOMPARE(errors.at(0).at(0).toInt(), 996);
        QCOMPARE(errors.at(0).at(1).toString(), QStringLiteral("Broken"));
        QCOMPARE(shareRequests().size(), 1);

        // The second step fails: the server's refusal is reported.
        manager.createShare(QStringLiteral("/Docs"), Share::ShareWithUser, QStringLiteral("nobody"), ShareCanRead);
        // The canned failure was used up by the first attempt, so this time the query succeeds and
        // the creation itself is refused. The spy still holds the earlier error, hence index 1.
        QVERIFY(errors.wait());
        QCOMPARE(errors.at(1).at(0).toInt(), 404);
        QCOMPARE(errors.at(1).at(1).toString(), QStringLiteral("Please specify a valid user"));
        QCOMPARE(created.size(), 0);
        QCOMPARE(_folderLookups, 0);

        // A manager gone before the first answer: the creation ends without a request or a signal.
        auto *gone = new ShareManager(_server.account());
        QVERIFY(_server.server().clearLog());
        gone->createShare(QStringLiteral("/Docs"), Share::ShareWithUser, QStringLiteral("carol"), ShareCanRead);
        // No event loop has run since the call, so the answer cannot have been handled before the
        // manager is gone.
        delete gone;
        QTRY_COMPARE(shareRequests().size(), 1);
        // Leaves time for a second request to show up; the count must still be one afterwards.
        QTest::qWait(100);
        QCOMPARE(shareRequests().size(), 1);
    }

    void updateFolder_data()
    {
        QTest::addColumn<QStringList>("folders"); // alias:remote path:account (A or B)
        QTest::addColumn<QString>("path");
        QTest::addColumn<QStringList>("marked"); // alias:relative path

        // The marked path is relative to the folder's remote path: /a/b below / is "a/b".
        QTest::newRow("root folder") << QStringList { "f1:/:A" } << "/a/b" << QStringList { "f1:a/b" };
        // The relative part is empty when the shared path is the folder's own root. The alias is
        // still listed, because the folder has to be marked and scheduled.
        QTest::newRow("the folder itself") << QStringList { "f1:/Docs:A" } << "/Docs" << QStringList { "f1:" };
        QTest::newRow("a prefix is no parent") << QStringList { "f1:/Docs:A" } << "/Documents/x" << QStringList();
        // Both folders contain the shared path, so both are marked, each with the path as seen
        // from its own root.
        QTest::newRow("nested folders") << QStringList { "f1:/:A", "f2:/a:A" } << "/a/b"
                                        << QStringList { "f1:a/b", "f2:b" };
        QTest::newRow("another account") << QStringList { "f1:/:B", "f2:/a:A" } << "/a/b" << QStringList { "f2:b" };
    }

    void updateFolder()
    {
        QFETCH(QStringList, folders);
        QFETCH(QString, path);
        QFETCH(QStringList, marked);

        const AccountPtr a = _server.account();
        const AccountPtr b = Account::create();
        // Both accounts have the same address, so the folder of the other one is left out because
        // of its account and not because of its server.
        b->setUrl(a->url());
        std::vector<std::unique_ptr<FolderAt>> made;
        for (const QString &spec : folders) {
            const QStringList parts = spec.split(':');
            made.emplace_back(new FolderAt(parts[0], parts[1], parts[2] == "A" ? a : b));
        }
        // The qualified name is needed: inside the class, updateFolder means this test function.
        Brelo::updateFolder(a, path, mapOf(made));

        // Maps alias to relative path. "f1:" gives an empty value under an existing key, which
        // differs from a missing key: the first means the whole folder, the second that it must
        // stay untouched.
        QMap<QString, QString> expected;
        for (const QString &m : marked)
            expected.insert(m.section(':', 0, 0), m.section(':', 1));
        for (auto &f : made) {
            const QString alias = f->folder->alias();
            if (!expected.contains(alias)) {
                for (const char *p : { "a", "a/b", "b", "x" })
                    QCOMPARE(f->etag(p), kValidEtag);
                QTest::qWait(20);
                QVERIFY(f->scheduled.isEmpty());
                continue;
            }
            const QString relative = expected.value(alias);
            // For the folder's own root there is no record to look at, so the top-level record "x"
            // stands in and must be marked.
            QCOMPARE(f->etag(relative.isEmpty() ? QStringLiteral("x") : relative), QByteArray("_invalid_"));
            // Marking one path must not spread to its neighbours, or far more than needed would be
            // looked at again.
            if (!relative.isEmpty())
                QCOMPARE(f->etag("x"), kValidEtag);
            QTRY_COMPARE(f->scheduled, QStringList { alias });
        }
    }
};

QTEST_GUILESS_MAIN(TestShareManager)
#include "tst_sharemanager.moc"

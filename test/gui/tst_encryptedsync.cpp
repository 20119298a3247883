// An end-to-end encrypted folder kept in step by two clients of the same user (two folders, two
// journals, one identity recovered with the mnemonic) through the loopback server: the folder is
// encrypted as the account page does it, then files are added, changed, renamed and deleted on
// both sides. After every scenario the server's files are read: only random names and cipher
// text may be there.

#include "account.h"
#include "basicauthcredentials.h"
#include "clientsideencryption.h"
#include "clientsideencryptionjobs.h"
#include "folderencryption.h"
#include "foldermetadata.h"
#include "propagateuploadencrypted.h"
#include "scriptedprompter.h"
#include "syncengine.h"
#include "syncfolderfixture.h"
#include "syncjournaldb.h"
#include "testserver.h"

#include <QDirIterator>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

using namespace Brelo;

namespace {

// Runs two complete clients against one loopback server and compares what each has on disk with
// what the test expects, and the server's stored files with every secret written. The set-up is
// rebuilt for each test function and each data row, so no row sees another's journal, keys or
// server files. A scenario is a function in the data table that gets the test object, changes
// local files and calls sync() for one client at a time; changes travel between the clients only
// through the server. The final checks common to all scenarios are made once, after the steps have
// returned.
const QString secret = QStringLiteral("Secret");

// The journal's database file lies inside the fixture's folder, so the journal has to be closed
// before the folder goes. Members are destroyed in reverse order, which makes journal after folder
// the right order of declaration.
struct Client {
    AccountPtr account;
    std::unique_ptr<SyncFolderFixture> folder;
    std::unique_ptr<SyncJournalDb> journal;

    bool createFile(const QString &name, const QByteArray &content)
    {
        // The file gets a time one minute in the past, so it does not look as if it were still
        // being written.
        return folder->createFile(secret + QLatin1Char('/') + name, content, time(nullptr) - 60);
    }
    QByteArray read(const QString &name) const { return folder->read(secret + QLatin1Char('/') + name); }
    bool exists(const QString &name) const { return folder->exists(secret + QLatin1Char('/') + name); }
    bool rename(const QString &from, const QString &to)
    {
        return QFile::rename(
            folder->absolute(secret + QLatin1Char('/') + from), folder->absolute(secret + QLatin1Char('/') + to));
    }
    bool remove(const QString &name) { return folder->remove(secret + QLatin1Char('/') + name); }
    // Names and contents of the files in the encrypted folder, the client's own files left out.
    QMap<QString, QByteArray> files() const
    {
        QMap<QString, QByteArray> out;
        const QDir dir(folder->absolute(secret));
        // Hidden files are listed as well, so a leftover that a sync leaves under a dot name makes
        // the comparison fail. Subfolders are not listed.
        for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden)) {
            if (!name.startsWith(QLatin1String(".sync_")))
                out.insert(name, read(name));
        }
        return out;
    }
};

}

// Declared ahead because the type of a scenario step names the class before it is defined.
class TestEncryptedSync;
using Step = std::function<void(TestEncryptedSync *)>;
// Needed for QTest::addColumn() and QFETCH, which carry the function through the data table as a
// meta type.
Q_DECLARE_METATYPE(Step)
using Files = QMap<QString, QByteArray>;
Q_DECLARE_METATYPE(Files)

class TestEncryptedSync : public QObject {
    Q_OBJECT

public:
    QTemporaryDir _tmp;
    std::unique_ptr<TestServer> _server;
    Client _a;
    Client _b;
    std::unique_ptr<ScriptedPrompter> _prompter;
    QStringList _failedItems; // "path: error" of the last sync
    // Every content the test wrote; none of it may appear on the server.
    QByteArrayList _secrets;

    QByteArray secretText(const QString &tag)
    {
        // The running number keeps the contents different even for equal tags: the first call with
        // "kept a" gives "confidential kept a 0 " and forty x. The tag stands near the front
        // because plaintextOnServer() looks only for the first 20 bytes.
        const QByteArray text
            = "confidential " + tag.toUtf8() + " " + QByteArray::number(_secrets.size()) + " " + QByteArray(40, 'x');
        _secrets << text;
        return text;
    }

    void makeClient(Client &c, const QString &keychainUser)
    {
        c.account = Account::create();
        // The server must already be started here, since its address is read now.
        c.account->setUrl(_server->url());
        auto creds = new BasicAuthCredentials(_server->basicAuthorization());
        // Both clients log in with the same authorization and DAV user; only this name differs,
        // which keeps them apart as two installations of one user.
        creds->_user = keychainUser;
        c.account->setCredentials(creds);
        c.account->setDavUser(_server->login());
        // The capabilities are set by hand, so encryption counts as enabled without asking the
        // server first.
        c.account->setCapabilities(
            { { QStringLiteral("end-to-end-encryption"), QVariantMap { { QStringLiteral("enabled"), true } } } });
        c.folder = std::make_unique<SyncFolderFixture>();
        // The path comes from the fixture, so the folder has to be made before the journal.
        c.journal = std::make_unique<SyncJournalDb>(c.folder->localPath() + QStringLiteral(".sync_e2e.db"));
    }

    static bool initialize(Client &c)
    {
        QSignalSpy finished(c.account->e2e(), &ClientSideEncryption::initializationFinished);
        c.account->e2e()->initialize();
        // The signal may already have come during initialize(); waiting then would run into the
        // timeout, as the spy waits for a further signal.
        if (finished.isEmpty())
            finished.wait(60000);
        // A timeout leaves the spy empty and so gives false, and a second signal counts as a
        // failure too.
        return finished.size() == 1 && c.account->e2e()->hasPrivateKey();
    }

    bool sync(Client &c)
    {
        // The list belongs to the last pass of either client, so a test has to read it before it
        // syncs again.
        _failedItems.clear();
        // Each pass gets a new engine on the stack. What a client remembers between passes is
        // therefore in its journal and its account, not in the engine.
        SyncEngine engine(c.account, c.folder->localPath(), QStringLiteral("/"), c.journal.get());
        connect(&engine, &SyncEngine::itemCompleted, this, [this](const SyncFileItemPtr &item) {
            // Only these statuses are recorded. A pass can return false with an empty list, for
            // example when it times out.
            if (item->_status == SyncFileItem::FatalFailure || item->_status == SyncFileItem::ItemFailure
                || item->_status == SyncFileItem::SoftFailure || item->_status == SyncFileItem::DetailFailure
                || item->_status == SyncFileItem::Blacklisted)
                _failedItems << item->_file + QStringLiteral(": ") + item->errorString();
        });
        QSignalSpy finished(&engine, &SyncEngine::finished);
        // Queued, so that the engine starts inside the event loop of wait(). Called directly, it
        // could finish before the wait began, and the signal would be missed.
        QMetaObject::invokeMethod(&engine, "startSync", Qt::QueuedConnection);
        if (!finished.wait(120000))
            return false;
        return finished.first().first().toBool();
    }

    // Only random names and cipher text below the encrypted folder on the server.
    QString plaintextOnServer() const
    {
        // Every finding is collected rather than stopping at the first, and an empty result means
        // none. The tests compare it with an empty string, so a failure prints the paths.
        QStringList found;
        // Exactly 32 lower-case hex digits: "a.txt" is reported, and so is a random name with a
        // suffix.
        const QRegularExpression randomName(QStringLiteral("^[0-9a-f]{32}$"));
        // Folders are visited as well as files, because the plain name of a subfolder would give
        // something away too.
        QDirIterator it(_server->filesPath(secret), QDir::Files | QDir::Hidden | QDir::Dirs | QDir::NoDotAndDotDot,
            QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (!randomName.match(it.fileName()).hasMatch())
                found << QStringLiteral("plain name ") + path;
            QFile f(path);
            if (it.fileInfo().isFile() && f.open(QIODevice::ReadOnly)) {
                const QByteArray content = f.readAll();
                for (const QByteArray &s : _secrets) {
                    // The first 20 bytes identify a secret. Shorter entries are searched for
                    // whole, such as "confidential alpha" with its 18 bytes.
                    if (content.contains(s.left(20)))
                        found << QStringLiteral("plain content in ") + path;
                }
            }
        }
        return found.join(QLatin1Char('\n'));
    }

    int serverFileCount() const
    {
        // Counts only the files directly in the folder, which makes it the number of stored
        // bodies. A replaced or deleted file that left its old body behind would raise it.
        return QDir(_server->filesPath(secret)).entryList(QDir::Files | QDir::Hidden).size();
    }

    QByteArray folderId() { return QByteArray::number(_server->item(secret).value(QStringLiteral("fileid")).toInt()); }

    // The folder's is-encrypted property as the server reports it.
    bool serverSaysEncrypted(const QString &folder)
    {
        // Asks with A's account, whichever client the test is about. No answer within ten seconds
        // also gives false.
        auto *job = new GetFolderEncryptStatusJob(_a.account, folder);
        QSignalSpy status(job, &GetFolderEncryptStatusJob::encryptStatusFolderReceived);
        job->start();
        return status.wait(10000) && status.first().at(1).toBool();
    }

    QJsonDocument metadataDocument()
    {
        auto *get = new GetMetadataApiJob(_a.account, folderId());
        QSignalSpy got(get, &GetMetadataApiJob::jsonReceived);
        get->start();
        // On a timeout the document is empty instead of the test failing here.
        return got.wait(10000) ? got.first().first().toJsonDocument() : QJsonDocument();
    }

    // The plain names the folder's metadata on the server lists.
    QStringList metadataNames()
    {
        QStringList names;
        // A's account supplies the keys, so the names are read as a client with the identity reads
        // them, not from the server's raw text.
        const FolderMetadata metadata(_a.account, metadataDocument().toJson(QJsonDocument::Compact), 200);
        for (const EncryptedFile &f : metadata.files())
            names << f.originalFilename;
        // Sorted so that the comparison does not depend on the order of the entries.
        names.sort();
        return names;
    }

    // The folder's metadata on the server, changed by the test as a hostile or broken client would.
    bool rewriteMetadata(const std::function<void(FolderMetadata &)> &change)
    {
        // Follows the order a client has to keep: lock, fetch, change, store, unlock. A step
        // without success within ten seconds ends it with false.
        const QByteArray id = folderId();
        auto *lock = new LockEncryptFolderApiJob(_a.account, id);
        QSignalSpy locked(lock, &LockEncryptFolderApiJob::success);
        lock->start();
        if (!locked.wait(10000))
            return false;
        // The lock's success signal carries the token as its second argument. Storing and
        // unlocking both have to present it.
        const QByteArray token = locked.first().at(1).toByteArray();
        auto *get = new GetMetadataApiJob(_a.account, id);
        QSignalSpy got(get, &GetMetadataApiJob::jsonReceived);
        get->start();
        if (!got.wait(10000))
            return false;
        FolderMetadata metadata(_a.account, got.first().first().toJsonDocument().toJson(QJsonDocument::Compact), 200);
        change(metadata);
        // The metadata is encrypted again after the change, so other clients can decrypt it. Only
        // the contents are hostile, not the format.
        auto *update = new UpdateMetadataApiJob(_a.account, id, metadata.encryptedMetadata(), token);
        QSignalSpy updated(update, &UpdateMetadataApiJob::success);
        update->start();
        if (!updated.wait(10000))
            return false;
        auto *unlock = new UnlockEncryptFolderApiJob(_a.account, id, token);
        QSignalSpy unlocked(unlock, &UnlockEncryptFolderApiJob::success);
        unlock->start();
        return unlocked.wait(10000);
    }

private slots:
    void initTestCase()
    {
        // The encrypted copies of this test only, so that their removal can be checked.
        QVERIFY(_tmp.isValid());
        // QDir::tempPath() reads TMPDIR on Unix, so this has to be set before the first temporary
        // copy is made.
        qputenv("TMPDIR", QFile::encodeName(_tmp.path()));
        qRegisterMetaType<SyncFileItem::Status>();
        // Without a minimum age, files a test has just written go up in the very next pass, and no
        // test has to wait.
        SyncEngine::minimumFileAgeForUpload = 0;
        PropagateUploadEncrypted::setLockRefusedDelay(50);
    }

    // Two clients, the folder made and synced empty, then encrypted from client A's account
    // page; B recovers the identity with A's mnemonic.
    void init()
    {
        _secrets.clear();
        _prompter = std::make_unique<ScriptedPrompter>();
        _server = std::make_unique<TestServer>();
        QVERIFY2(_server->start(), qPrintable(_server->errorString()));
        makeClient(_a, QStringLiteral("e2esync-a"));
        makeClient(_b, QStringLiteral("e2esync-b"));
        // A comes first and without a prompt, as its mnemonic is what B will need.
        QVERIFY(initialize(_a));
        const QString mnemonic = _a.account->e2e()->mnemonic();
        // The mnemonic is captured by value because the prompt is a static setting that is still
        // in place after init() has returned.
        ClientSideEncryption::setPassphrasePrompt([mnemonic](const QString &, const QString &, QString *entry) {
            *entry = mnemonic;
            return true;
        });
        QVERIFY(initialize(_b));
        // Equal private keys show that B recovered A's identity and did not make a new one of its
        // own.
        QCOMPARE(_b.account->e2e()->privateKey(), _a.account->e2e()->privateKey());

        // Made on the server, so both clients receive the folder by syncing. That happens before
        // encryption, while it is still plain and empty.
        QCOMPARE(_server->davRequest("MKCOL", secret), 201);
        QVERIFY(sync(_a));
        QVERIFY(sync(_b));
        QVERIFY(QFileInfo(_a.folder->absolute(secret)).isDir());

        auto *encryption = new FolderEncryption(_a.account);
        QSignalSpy done(encryption, &FolderEncryption::finished);
        encryption->start(SyncResult::Success, _a.folder->absolute(secret), secret, folderId());
        // start() may finish at once, so the spy is looked at before waiting.
        QVERIFY(!done.isEmpty() || done.wait(30000));
        QCOMPARE(done.first().first().toBool(), true);
        QVERIFY(_prompter->messages.isEmpty());
        // A's own record and the server's property are checked separately, since either could be
        // set without the other.
        QVERIFY(_a.account->e2e()->isFolderEncrypted(secret + QLatin1Char('/')));
        QCOMPARE(serverSaysEncrypted(secret), true);
    }

    void cleanup()
    {
        for (Client *c : { &_a, &_b }) {
            // The test for null lets the clean-up run for a client that was never made.
            if (c->account)
                c->account->e2e()->forgetSensitiveData();
            // The journal goes before the folder that holds its database file.
            c->journal.reset();
            c->folder.reset();
            c->account.reset();
        }
        // The prompt outlives the test object's clients. Left set, it would answer the next row's
        // client A with an old mnemonic.
        ClientSideEncryption::setPassphrasePrompt(nullptr);
        _server.reset();
        _prompter.reset();
    }

    void scenarios_data()
    {
        QTest::addColumn<Step>("steps");
        QTest::addColumn<Files>("expected");
        // The parameter types turn lambdas and braced lists into Step and Files. The data table
        // accepts only values of exactly the column's type.
        auto row = [](const char *name, Step steps, Files expected) { QTest::newRow(name) << steps << expected; };

        row("added on A, arrive on B",
            [](TestEncryptedSync *t) {
                QVERIFY(t->_a.createFile("a.txt", "confidential alpha " + QByteArray(40, 'a')));
                QVERIFY(t->_a.createFile("b.bin", "confidential bravo " + QByteArray(40, 'h')));
                // These rows write literal contents, so they have to list the secrets themselves.
                // A common beginning is enough, as the server's files are searched for it.
                t->_secrets << "confidential alpha"
                            << "confidential bravo";
                QVERIFY(t->sync(t->_a));
                QCOMPARE(t->serverFileCount(), 2);
                QVERIFY(t->sync(t->_b));
            },
            { { "a.txt", "confidential alpha " + QByteArray(40, 'a') },
                { "b.bin", "confidential bravo " + QByteArray(40, 'h') } });

        row("changed on B, then on A",
            [](TestEncryptedSync *t) {
                QVERIFY(t->_a.createFile("a.txt", "confidential one " + QByteArray(40, '1')));
                t->_secrets << "confidential one"
                            << "confidential two"
                            << "confidential three";
                QVERIFY(t->sync(t->_a));
                QVERIFY(t->sync(t->_b));
                // The three versions are 57, 65 and 59 bytes long, so each differs from the one
                // before in size as well as in content.
                QVERIFY(t->_b.createFile("a.txt", "confidential two, longer " + QByteArray(40, '2')));
                QVERIFY(t->sync(t->_b));
                QVERIFY(t->sync(t->_a));
                // A must have B's version before it writes its own. Otherwise both sides would
                // have changed the file, and the row would test a conflict.
                QCOMPARE(t->_a.read("a.txt"), "confidential two, longer " + QByteArray(40, '2'));
                QVERIFY(t->_a.createFile("a.txt", "confidential three " + QByteArray(40, '3')));
                QVERIFY(t->sync(t->_a));
                QVERIFY(t->sync(t->_b));
                // Three versions were uploaded but one body may remain, so a change must not leave
                // the former body behind.
                QCOMPARE(t->serverFileCount(), 1);
            },
            { { "a.txt", "confidential three " + QByteArray(40, '3') } });

        row("renamed on A, then on B",
            [](TestEncryptedSync *t) {
                QVERIFY(t->_a.createFile("a.txt", "confidential rename " + QByteArray(40, 'r')));
                t->_secrets << "confidential rename";
                QVERIFY(t->sync(t->_a));
                QVERIFY(t->sync(t->_b));
                QVERIFY(t->_a.rename("a.txt", "r.txt"));
                QVERIFY2(t->sync(t->_a), qPrintable(t->_failedItems.join('\n')));
                QVERIFY(t->sync(t->_b));
                // The rename has to arrive as a rename; the old name staying beside the new one
                // would be a copy.
                QVERIFY(!t->_b.exists("a.txt"));
                QVERIFY(t->_b.rename("r.txt", "s.txt"));
                QVERIFY2(t->sync(t->_b), qPrintable(t->_failedItems.join('\n')));
                QVERIFY(t->sync(t->_a));
                // After a rename from each side there is still a single body on the server.
                QCOMPARE(t->serverFileCount(), 1);
            },
            { { "s.txt", "confidential rename " + QByteArray(40, 'r') } });

        row("deleted on A, then on B",
            [](TestEncryptedSync *t) {
                QVERIFY(t->_a.createFile("a.txt", "confidential gone " + QByteArray(40, 'g')));
                QVERIFY(t->_a.createFile("b.txt", "confidential kept " + QByteArray(40, 'k')));
                QVERIFY(t->_a.createFile("c.txt", "confidential gone too " + QByteArray(40, 'G')));
                // "confidential gone" also covers c.txt, whose content begins with the same words.
                t->_secrets << "confidential gone"
                            << "confidential kept";
                QVERIFY(t->sync(t->_a));
                QVERIFY(t->sync(t->_b));
                QVERIFY(t->_a.remove("a.txt"));
                QVERIFY(t->sync(t->_a));
                QVERIFY(t->sync(t->_b));
                QVERIFY(!t->_b.exists("a.txt"));
                QVERIFY(t->_b.remove("c.txt"));
                QVERIFY(t->sync(t->_b));
                QVERIFY(t->sync(t->_a));
                // Three files went up and each client deleted one, which leaves b.txt.
                QCOMPARE(t->serverFileCount(), 1);
                // The entries went with the bodies.
                QCOMPARE(t->metadataNames(), QStringList { QStringLiteral("b.txt") });
            },
            { { "b.txt", "confidential kept " + QByteArray(40, 'k') } });

        row("upload interrupted between body and metadata",
            [](TestEncryptedSync *t) {
                QVERIFY(t->_a.createFile("a.txt", "confidential before " + QByteArray(40, 'b')));
                t->_secrets << "confidential before"
                            << "confidential after";
                QVERIFY(t->sync(t->_a));
                QVERIFY(t->sync(t->_b));
                QVERIFY(t->_a.createFile("a.txt", "confidential after, longer " + QByteArray(40, 'A')));
                // The body is accepted and the metadata that should describe it is answered with
                // 500, so the server holds a new body with old metadata.
                QVERIFY(t->_server->failRequests("PUT", "end_to_end_encryption/api/v1/meta-data/", 500));
                QVERIFY(!t->sync(t->_a));
                // Only the interrupted file may be reported, and the pass as a whole must have
                // failed.
                QCOMPARE(t->_failedItems.size(), 1);
                // B meets a body its metadata does not describe: it keeps what it has.
                t->sync(t->_b);
                // The result of B's pass is not checked, only that the earlier content was not
                // replaced by something it could not decrypt.
                QCOMPARE(t->_b.read("a.txt"), "confidential before " + QByteArray(40, 'b'));
                // A has to try again by itself: the failed upload must not be recorded as done, or
                // this pass would have nothing to send.
                QVERIFY(t->sync(t->_a));
                QVERIFY(t->sync(t->_b));
            },
            { { "a.txt", "confidential after, longer " + QByteArray(40, 'A') } });

        Files batch;
        // Twelve files, batch0.txt to batch11.txt, which all need an entry in the same folder
        // metadata.
        for (int i = 0; i < 12; ++i)
            batch.insert(QStringLiteral("batch%1.txt").arg(i),
                "confidential batch " + QByteArray::number(i) + QByteArray(40, 'b'));
        // The lambda holds its own copy of the batch, because it runs after scenarios_data() has
        // returned.
        row(
            "a batch of parallel uploads into the folder",
            [batch](TestEncryptedSync *t) {
                for (auto it = batch.constBegin(); it != batch.constEnd(); ++it)
                    QVERIFY(t->_a.createFile(it.key(), it.value()));
                t->_secrets << "confidential batch";
                QVERIFY2(t->sync(t->_a), qPrintable(t->_failedItems.join('\n')));
                // A body for every file is not enough: an entry lost when uploads overwrite each
                // other's metadata would show in B's files, compared at the end.
                QCOMPARE(t->serverFileCount(), batch.size());
                QVERIFY(t->sync(t->_b));
            },
            batch);
    }

    void scenarios()
    {
        QFETCH(Step, steps);
        QFETCH(Files, expected);
        steps(this);
        // A failed QVERIFY inside the steps returns only from the lambda, so the failure has to be
        // asked for here before going on.
        if (QTest::currentTestFailed())
            return;
        // Both sides must match the expected files, not just each other, as two clients that lost
        // the same file would also agree.
        QCOMPARE(_a.files(), expected);
        QCOMPARE(_b.files(), expected);
        QCOMPARE(plaintextOnServer(), QString());
        // No encrypted copy outlives its item.
        QCOMPARE(QDir(PropagateUploadEncrypted::privateTempDir()).entryList(QDir::Files | QDir::Hidden), QStringList());
        // Nothing waits: a further pass on each side finds nothing to do.
        QVERIFY(sync(_a));
        QVERIFY(sync(_b));
        QCOMPARE(_a.files(), expected);
        QCOMPARE(_b.files(), expected);
        // A scenario that needed to tell the user something has gone wrong, even if the files are
        // right.
        QVERIFY(_prompter->messages.isEmpty());
    }

    // A metadata entry whose plain name no local file may have: the item fails, nothing is
    // written anywhere, and the other files still arrive.
    void hostileMetadataName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("hadIt");
        const QList<QPair<const char *, QString>> names { { "parent", QStringLiteral("..") },
            { "dot", QStringLiteral(".") }, { "empty", QString() },
            { "path upwards", QStringLiteral("../escaped.txt") }, { "absolute", QStringLiteral("/tmp/escaped.txt") },
            { "backslash", QStringLiteral("..\\escaped.txt") },
            { "nul", QStringLiteral("escaped") + QChar(0) + QStringLiteral(".txt") } };
        for (const auto &n : names) {
            // Every name is tried twice, which makes 14 rows from 7 names: B meets the entry as a
            // new file, or as a new name for a file it already has.
            QTest::newRow(qPrintable(QStringLiteral("%1, new on B").arg(QLatin1String(n.first)))) << n.second << false;
            QTest::newRow(qPrintable(QStringLiteral("%1, B had it").arg(QLatin1String(n.first)))) << n.second << true;
        }
    }

    void hostileMetadataName()
    {
        QFETCH(QString, name);
        QFETCH(bool, hadIt);
        QVERIFY(_a.createFile("good.txt", "confidential good " + QByteArray(40, 'g')));
        QVERIFY(_a.createFile("victim.txt", "confidential victim " + QByteArray(40, 'v')));
        _secrets << "confidential good"
                 << "confidential victim";
        QVERIFY(sync(_a));
        // With this pass B has victim.txt on disk and in its journal, so the changed entry can
        // look like a rename or a removal.
        if (hadIt)
            QVERIFY(sync(_b));
        QVERIFY(rewriteMetadata([name](FolderMetadata &metadata) {
            for (EncryptedFile f : metadata.files()) {
                if (f.originalFilename == QLatin1String("victim.txt")) {
                    // f is a copy and stays usable after its entry is removed. It goes back with
                    // the same encrypted name, so the body on the server still belongs to it and
                    // only the plain name is bad.
                    metadata.removeEncryptedFileNamed(f.encryptedFilename);
                    f.originalFilename = name;
                    metadata.addEncryptedFile(f);
                }
            }
        }));

        QVERIFY(!sync(_b));
        // Exactly one failed item: the bad name must not take good.txt down with it.
        QCOMPARE(_failedItems.size(), 1);
        // What B had stays; what it had not is not written under any name.
        Files expected { { QStringLiteral("good.txt"), "confidential good " + QByteArray(40, 'g') } };
        if (hadIt)
            expected.insert(QStringLiteral("victim.txt"), "confidential victim " + QByteArray(40, 'v'));
        QCOMPARE(_b.files(), expected);
        // Seen from the encrypted folder, "../escaped.txt" is a file in the root of B's sync
        // folder, which _b.files() does not look at.
        QVERIFY(!QFile::exists(_b.folder->path() + QStringLiteral("/escaped.txt")));
        QVERIFY(!QFile::exists(QStringLiteral("/tmp/escaped.txt")));
        // One level further up, where the same name would land if it were resolved from the sync
        // root.
        QVERIFY(!QDir(_b.folder->path()).exists(QStringLiteral("../escaped.txt")));
        QCOMPARE(plaintextOnServer(), QString());
    }

    // When the plain names cannot be learnt, the files must not look removed from the server:
    // the run fails and every local copy stays.
    void unreadableNamesLoseNothing_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::newRow("client without its keys") << "keys";
        QTest::newRow("metadata gone from the server") << "metadata";
    }

    void unreadableNamesLoseNothing()
    {
        QFETCH(QString, fault);
        const Files files { { QStringLiteral("a.txt"), secretText("kept a") },
            { QStringLiteral("b.txt"), secretText("kept b") } };
        for (auto it = files.constBegin(); it != files.constEnd(); ++it)
            QVERIFY(_a.createFile(it.key(), it.value()));
        QVERIFY(sync(_a));
        QVERIFY(sync(_b));
        QCOMPARE(_b.files(), files);
        if (fault == QLatin1String("keys")) {
            // B keeps its files and its journal and loses only the keys, so it still knows the
            // folder but cannot read the names in it.
            _b.account->e2e()->forgetSensitiveData();
        } else {
            // Deleted through A's account, behind B's back. The bodies stay on the server without
            // anything that names them.
            auto *job = new DeleteMetadataApiJob(_a.account, folderId());
            QSignalSpy removed(job, &DeleteMetadataApiJob::success);
            job->start();
            QVERIFY(removed.wait(10000));
        }
        // A's new file makes the folder change, so B lists it again.
        QVERIFY(_a.createFile(QStringLiteral("c.txt"), secretText("new c")));
        // A still has its keys, so its upload succeeds in that row. With the metadata gone, A
        // cannot add its entry either and has to fail.
        QCOMPARE(sync(_a), fault == QLatin1String("keys"));
        QVERIFY(!sync(_b));
        QCOMPARE(_b.files(), files);
        // The second pass must end the same way. Had the first one recorded the folder as up to
        // date or empty, the files could be lost only now.
        QVERIFY(!sync(_b));
        QCOMPARE(_b.files(), files);
        QCOMPARE(plaintextOnServer(), QString());
    }

    // A folder made inside the encrypted folder is not created on the server, and so nothing
    // below it goes up in plain text.
    void subfolderStaysLocal()
    {
        QVERIFY(
            _a.folder->createFile(secret + QStringLiteral("/sub/inner.txt"), secretText("inner"), time(nullptr) - 60));
        QVERIFY(!sync(_a));
        // At least one, because the folder and the file below it may be reported separately.
        QVERIFY2(_failedItems.size() >= 1, qPrintable(_failedItems.join('\n')));
        QVERIFY(!QFileInfo::exists(_server->filesPath(secret + QStringLiteral("/sub"))));
        QCOMPARE(plaintextOnServer(), QString());
        // Refusing the upload must not cost the user the local file.
        QVERIFY(_a.folder->exists(secret + QStringLiteral("/sub/inner.txt")));
    }

    // Encrypting is refused while anything is in the folder, hidden or only on the server.
    void encryptRefusedForContents_data()
    {
        QTest::addColumn<QString>("where");
        QTest::addColumn<QString>("message");
        const QString contents = QStringLiteral("You cannot encyrpt a folder with contents");
        QTest::newRow("hidden local file") << "local" << contents;
        QTest::newRow("file only on the server") << "server" << contents;
        QTest::newRow("folder not synced") << "status" << QStringLiteral("Please wait for the folder to sync");
    }

    void encryptRefusedForContents()
    {
        QFETCH(QString, where);
        QFETCH(QString, message);
        const QString other = QStringLiteral("Other");
        QCOMPARE(_server->davRequest("MKCOL", other), 201);
        // Brings the empty folder to A, so that what is added afterwards is the only difference
        // between the rows.
        QVERIFY(sync(_a));
        // Written after the sync, so the file is in the local folder and not on the server. The
        // dot name makes sure hidden files count as contents.
        if (where == QLatin1String("local"))
            QVERIFY(_a.folder->createFile(other + QStringLiteral("/.profile"), "x"));
        // Stored after the sync, so A's local folder is still empty and only asking the server can
        // reveal the file.
        if (where == QLatin1String("server"))
            QCOMPARE(_server->davRequest("PUT", other + QStringLiteral("/plain.txt"), "plain"), 201);
        // folderId() answers for the Secret folder only, so the id of this one is read here.
        const QByteArray id = QByteArray::number(_server->item(other).value(QStringLiteral("fileid")).toInt());
        auto *encryption = new FolderEncryption(_a.account);
        QSignalSpy done(encryption, &FolderEncryption::finished);
        // In the "status" row the folder is really empty; the sync result passed in is the only
        // reason to refuse.
        encryption->start(where == QLatin1String("status") ? SyncResult::SuccessWithIgnored : SyncResult::Success,
            _a.folder->absolute(other), other, id);
        QVERIFY(!done.isEmpty() || done.wait(30000));
        QCOMPARE(done.first().first().toBool(), false);
        QCOMPARE(_prompter->messages.size(), 1);
        // Only the beginning is compared, so the message may go on after it.
        QVERIFY(_prompter->messages.first().text.startsWith(message));
        QCOMPARE(serverSaysEncrypted(other), false);
        QVERIFY(!_a.account->e2e()->isFolderEncrypted(other + QLatin1Char('/')));
    }

    // A failed metadata store after the flag: the lock is released, the flag taken back, the
    // folder is not taken for encrypted here, and the user is told.
    void encryptUndoneWhenMetadataIsNotStored()
    {
        const QString other = QStringLiteral("Other");
        // The folder is made on the server and not synced to A, so the outcome depends on the
        // server calls alone.
        QCOMPARE(_server->davRequest("MKCOL", other), 201);
        const QByteArray id = QByteArray::number(_server->item(other).value(QStringLiteral("fileid")).toInt());
        QVERIFY(_server->failRequests("POST", "end_to_end_encryption/api/v1/meta-data/", 500));
        // Remembers the highest serial in the log so far, so that the calls made by init() for the
        // Secret folder stay out of the list below.
        const int serial = [this] {
            int s = 0;
            for (const QJsonValue &v : _server->requestLog())
                s = qMax(s, v.toObject().value(QStringLiteral("serial")).toInt());
            return s;
        }();
        auto *encryption = new FolderEncryption(_a.account);
        QSignalSpy done(encryption, &FolderEncryption::finished);
        encryption->start(SyncResult::Success, _a.folder->absolute(other), other, id);
        QVERIFY(!done.isEmpty() || done.wait(30000));
        QCOMPARE(done.first().first().toBool(), false);
        QStringList calls;
        for (const QJsonValue &v : _server->requestLog(serial)) {
            const QString path = v.toObject().value(QStringLiteral("path")).toString();
            // Only the encryption calls count. Of each path the last but one part is kept:
            // ".../v1/meta-data/17" becomes "meta-data", which leaves out the changing id.
            if (path.contains(QLatin1String("end_to_end_encryption")))
                calls << v.toObject().value(QStringLiteral("method")).toString() + QLatin1Char(' ')
                        + path.section(QLatin1Char('/'), -2, -2);
        }
        // The whole list is compared, so a missing, repeated or misplaced call fails. The undoing
        // runs backwards: first the lock, then the flag.
        QCOMPARE(
            calls, (QStringList { "PUT encrypted", "POST lock", "POST meta-data", "DELETE lock", "DELETE encrypted" }));
        QCOMPARE(serverSaysEncrypted(other), false);
        QVERIFY(!_a.account->e2e()->isFolderEncrypted(other + QLatin1Char('/')));
        QCOMPARE(_prompter->messages.size(), 1);
        // The folder is free again: encrypting it now works.
        auto *again = new FolderEncryption(_a.account);
        QSignalSpy doneAgain(again, &FolderEncryption::finished);
        // Uses the same folder and id. A lock or flag left over from the first attempt would get
        // in the way here.
        again->start(SyncResult::Success, _a.folder->absolute(other), other, id);
        QVERIFY(!doneAgain.isEmpty() || doneAgain.wait(30000));
        QCOMPARE(doneAgain.first().first().toBool(), true);
    }
};

QTEST_MAIN(TestEncryptedSync)
#include "tst_encryptedsync.moc"

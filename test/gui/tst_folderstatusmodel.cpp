// The folder list model of the account page against the loopback test server: its structure under
// QAbstractItemModelTester, subfolder listings with their labels and errors, check-box propagation,
// the selective-sync lists it writes to a real journal, and the progress texts of a root row.

#include "folderstatusmodel.h"

#include "basicauthcredentials.h"
#include "configfile.h"
#include "folderlistfixture.h"
#include "folderman.h"
#include "lscoljob.h"
#include "registryaccountid.h"
#include "syncfolderfixture.h"
#include "testserver.h"
#include "theme.h"
#include "utility.h"

#include <QAbstractItemModelTester>
#include <QDir>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QWidget>
#include <QtTest>

using namespace Brelo;
using namespace std::chrono_literals;

namespace {

// False when the file can't be opened or when fewer than size bytes are accepted. The parent
// directory has to exist already, since QFile::open() creates none. The exact count matters: the
// server reports it and the row labels show it.
bool writeBytes(const QString &path, int size)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(QByteArray(size, 'x')) == size;
}

// Sorts the result so that comparisons don't depend on the order the journal returns. Expected
// lists in the tests must therefore be written in sorted order too.
QStringList journalList(Folder *f, SyncJournalDb::SelectiveSyncListType type)
{
    bool ok = false;
    QStringList l = f->journalDatabase().getSelectiveSyncList(type, &ok);
    l.sort();
    return l;
}

// Paths are relative to the folder's remote root and end in a slash, as in "A/A1/". A lone "/"
// stands for the whole folder.
void setJournalList(Folder *f, SyncJournalDb::SelectiveSyncListType type, const QStringList &list)
{
    f->journalDatabase().setSelectiveSyncList(type, list);
}

// Collects the display texts in row order, so a comparison checks the sorting as well as the
// labels, sizes included. An invalid parent gives the top-level rows.
QStringList childNames(const QAbstractItemModel &model, const QModelIndex &parent)
{
    QStringList names;
    for (int i = 0; i < model.rowCount(parent); ++i)
        names << model.index(i, 0, parent).data().toString();
    return names;
}

// A listing counts as running as long as its job object exists anywhere below the model, because
// findChildren() searches recursively. Waiting on this therefore also waits for the finished job
// to be deleted.
bool noListingRuns(const QObject *model)
{
    return model->findChildren<LsColJob *>().isEmpty();
}

// Theme icons are made afresh on each call; what they show is what counts.
QImage iconImage(const QVariant &icon)
{
    // QIcon has no equality operator, so both overloads render to a 16 by 16 image, which can be
    // compared pixel by pixel. A variant without an icon gives a null image.
    return qvariant_cast<QIcon>(icon).pixmap(16, 16).toImage();
}
QImage iconImage(const QIcon &icon)
{
    return icon.pixmap(16, 16).toImage();
}

}

// The server and its file tree are set up once and shared by all tests, while the folder manager,
// the account and the two local folders are made anew for each. A test may thus change journals
// and sync states freely, but has to leave the server's files as they are.
class TestFolderStatusModel : public QObject {
    Q_OBJECT

    QTemporaryDir _confDir;
    // Becomes XDG_DATA_HOME for the whole run, which keeps application data out of the user's real
    // directories.
    QTemporaryDir _dataDir;
    TestServer _server;

    // cleanup() resets this, so the previous manager is gone before init() constructs the next
    // one.
    std::unique_ptr<FolderMan> _man;
    AccountStatePtr _account;
    std::unique_ptr<SyncFolderFixture> _docsDir, _photosDir;
    // Both pointers are set again by every init() from _man->addFolder(), so no test may carry
    // them over from an earlier one.
    Folder *_docs = nullptr; // remote /Docs, header "Docs"
    Folder *_photos = nullptr; // remote /Photos, header "Photos"

    // Lists the row (unless a model tester did already) and waits for the listing to end.
    static bool listRow(FolderStatusModel &model, const QModelIndex &index)
    {
        // With a model tester attached the row may already be loading or loaded. canFetchMore() is
        // then false, and no second request is started.
        if (model.canFetchMore(index))
            model.fetchMore(index);
        // qWaitFor() keeps the event loop running, which the network answer needs, and returns at
        // once when no job is left. The 20 seconds are only an upper limit.
        if (!QTest::qWaitFor([&] { return noListingRuns(&model); }, 20000))
            return false;
        // A failed listing also counts as ended and gives true. Callers that need children have to
        // look for them themselves; false means a timeout or an index without folder info.
        const FolderStatusModel::SubFolderInfo *info = model.infoForIndex(index);
        return info && (info->_listed || info->_listingFailed);
    }

    // Progress is shown only while the account page (the model's parent) is visible.
    FolderStatusModel *modelOnVisiblePage(QWidget *page)
    {
        // The page becomes the QObject parent and deletes the model along with itself, so the
        // returned pointer is good only while the page lives.
        auto *model = new FolderStatusModel;
        model->setAccountState(_account.data());
        model->setParent(page);
        page->show();
        return model;
    }

    // An empty path names the root row of the folder. Looking it up again gives a usable index
    // after a reset, which invalidates the ones handed out before.
    QModelIndex docsRow(const FolderStatusModel &model) const { return model.indexForPath(_docs, QString()); }

private slots:
    // Runs once, before the first init(), so that the configuration and data locations already
    // point to temporary directories when the first FolderMan is built.
    void initTestCase()
    {
        QVERIFY(_confDir.isValid());
        QVERIFY(ConfigFile::setConfDir(_confDir.path()));
        qputenv("XDG_DATA_HOME", _dataDir.path().toUtf8());
        QVERIFY2(_server.start(), qPrintable(_server.errorString()));

        // Docs: A (A/A1, A/A2 with 100 bytes), B (50 bytes), Ext (mounted), Sys (shared by admin),
        // Other (shared by "Admin"), tmp~ (ignored), Empty, and Docs/Docs repeating its parent's name.
        for (const char *dir : { "Docs/A/A1", "Docs/A/A2", "Docs/B", "Docs/Ext", "Docs/Sys", "Docs/Other", "Docs/tmp~",
                 "Docs/Empty", "Docs/Docs/In", "Docs/Docs/remote.php/webdav/Docs", "Photos/2019", "Photos/2020" })
            QVERIFY(QDir().mkpath(_server.filesPath(QLatin1String(dir))));
        // The only file below Docs/A. It gives A/A2 the label "A2 (100 B)", while the empty A/A1
        // shows "A1 (0 B)".
        QVERIFY(writeBytes(_server.filesPath(QStringLiteral("Docs/A/A2/a.bin")), 100));
        QVERIFY(writeBytes(_server.filesPath(QStringLiteral("Docs/B/b.bin")), 50));
        // This permission string and the two below differ only in their last letter: M makes the
        // row a mounted one, S a shared one.
        QVERIFY(_server.setItem(QStringLiteral("Docs/Ext"), { { "permissions", "RDNVCKM" } }));
        QVERIFY(_server.setItem(QStringLiteral("Docs/Sys"), { { "permissions", "RDNVCKS" }, { "owner", "admin" } }));
        // Differs from Sys only in the capital letter of the owner, to show that the owner is
        // compared case-sensitively when the icon is chosen.
        QVERIFY(_server.setItem(QStringLiteral("Docs/Other"), { { "permissions", "RDNVCKS" }, { "owner", "Admin" } }));
    }

    // Builds a fresh world for each test, in order of dependence: stored accounts are dropped
    // first, then come the manager, a connected account, the local directories and finally the two
    // folders that need all of them.
    void init()
    {
        AccountManager::instance()->shutdown();
        // An empty key makes QSettings::remove() clear the whole current group, so no account
        // saved by an earlier test is left.
        ConfigFile::settingsWithGroup(QStringLiteral("Accounts"))->remove(QString());
        _man = std::make_unique<FolderMan>();
        // Nothing here wants a real run; queued folders stay queued.
        _man->setSyncEnabled(false);

        AccountPtr account = Account::create();
        takeRegistryId(account, true);
        account->setUrl(_server.url());
        account->setCredentials(new BasicAuthCredentials(_server.basicAuthorization()));
        account->setDavUser(_server.login());
        auto *state = new ConnectedAccountState(account);
        // The state is connected before any model sees it, since the tests expect their listings
        // to start straight away.
        state->setConnected();
        _account = AccountStatePtr(state);

        _docsDir = std::make_unique<SyncFolderFixture>();
        _photosDir = std::make_unique<SyncFolderFixture>();
        // The aliases sort the other way round than the headers.
        _photos = _man->addFolder(_account.data(), folderDefinition("a-photos", _photosDir->localPath(), "/Photos"));
        _docs = _man->addFolder(_account.data(), folderDefinition("b-docs", _docsDir->localPath(), "/Docs"));
        QVERIFY(_docs && _photos);
        // Adding folders must not queue them: later tests count queue entries and read waiting
        // texts that depend on the position in the queue.
        QVERIFY(_man->scheduleQueue().isEmpty());
        // The timing is a static setting and outlives a model. Without this line the short values
        // of testListingErrorsAndFetchingLabel() would stay in force for the tests after it.
        FolderStatusModel::setFetchLabelTimingForTesting(1000ms, 800ms);
    }

    // The models are local to the tests or owned by a local page, so they are gone by now. The
    // manager with its folders goes next, and only then the account state that the folders were
    // added with.
    void cleanup()
    {
        // The server lives on across tests, so a fault left behind would also hit the listings of
        // the next test.
        QVERIFY(_server.clearFaults());
        _man.reset();
        _account.reset();
        AccountManager::instance()->shutdown();
    }

    // The tester is attached before the account is set, so it watches the reset that fills the
    // model as well as the inserts from each listing, and reports any inconsistency as a test
    // failure.
    void testStructureUnderModelTester()
    {
        FolderStatusModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.setAccountState(_account.data());

        // Sorted by header, whatever the aliases say; then the add-folder row.
        QCOMPARE(model.rowCount(), 3);
        QCOMPARE(model.index(0, 0).data(HeaderTextRole).toString(), QStringLiteral("Docs"));
        QCOMPARE(model.index(1, 0).data(HeaderTextRole).toString(), QStringLiteral("Photos"));
        QCOMPARE(model.classify(model.index(2, 0)), FolderStatusModel::AddButtonItem);
        QVERIFY(model.index(2, 0).data(AddButtonRole).toBool());
        QVERIFY(!model.hasChildren(model.index(2, 0)));
        // A folder not yet listed claims to have children, so that a view offers the expander
        // which triggers the listing.
        QVERIFY(model.hasChildren(model.index(0, 0)));

        QVERIFY(listRow(model, model.index(0, 0)));
        QVERIFY(listRow(model, model.index(1, 0)));
        // Lookup by path finds only rows that are loaded: A exists once the root is listed, and
        // A/A2 once A is listed too.
        const QModelIndex a = model.indexForPath(_docs, QStringLiteral("A"));
        QVERIFY(a.isValid());
        QVERIFY(listRow(model, a));
        QCOMPARE(childNames(model, a), QStringList({ "A1 (0 B)", "A2 (100 B)" }));
        // Parents walk back up through the path index.
        const QModelIndex a2 = model.indexForPath(_docs, QStringLiteral("A/A2"));
        QCOMPARE(a2.parent(), a);
        QCOMPARE(a2.parent().parent(), model.index(0, 0));
        // A trailing slash makes no difference to the lookup, so paths in the journal's style work
        // as well.
        QCOMPARE(model.indexForPath(_docs, QStringLiteral("A/A2/")), a2);

        // An empty id is not a miss: it gives the info of the first root row.
        QCOMPARE(model.infoForFileId(QByteArray()), model.infoForIndex(model.index(0, 0)));
        // Two lines: the status text, then the local path. A waiting folder behaves differently,
        // see testWaitingTexts().
        QCOMPARE(model.index(0, 0).data(Qt::ToolTipRole).toString(),
            Theme::instance()->statusHeaderText(_docs->syncResult().status()) + QLatin1Char('\n') + _docs->path());
        QVERIFY(!model.indexForPath(_docs, QStringLiteral("B/Sub")).isValid()); // B was never listed

        // A rebuild forgets every listing.
        model.resetFolders();
        QVERIFY(!model.indexForPath(_docs, QStringLiteral("A")).isValid());
        // Without an account a single inert row remains. It has no flags, so it can be neither
        // selected nor clicked.
        model.setAccountState(nullptr);
        QCOMPARE(model.rowCount(), 1);
        QCOMPARE(model.flags(model.index(0, 0)), Qt::NoItemFlags);
    }

    void testListingMergesTheServerAnswer()
    {
        FolderStatusModel model;
        model.setAccountState(_account.data());
        const QModelIndex docs = docsRow(model);
        QVERIFY(listRow(model, docs));

        // tmp~ is ignored and leaves no gap; Docs/Docs keeps its own name although the listing
        // prefix ends in the same word.
        const QStringList names = { "A", "B", "Docs", "Empty", "Ext", "Other", "Sys" };
        // Eight directories lie directly below Docs on the server; without tmp~ seven rows are
        // left.
        QCOMPARE(model.rowCount(docs), names.size());
        // Name, path and path index have to agree for each row. Empty, for example, is row 3 below
        // root row 0, so its path index is {0, 3} and its path "Empty/".
        for (int i = 0; i < names.size(); ++i) {
            const QModelIndex child = model.index(i, 0, docs);
            FolderStatusModel::SubFolderInfo *info = model.infoForIndex(child);
            QVERIFY(info);
            QCOMPARE(info->_name, names.at(i));
            QCOMPARE(info->_path, names.at(i) + QLatin1Char('/'));
            QCOMPARE(info->_pathIndex, QVector<int>({ docs.row(), i }));
            QVERIFY(!info->_fileId.isEmpty());
            // Compares pointers: the lookup by id has to return the very object held in the tree,
            // not an equal one.
            QCOMPARE(model.infoForFileId(info->_fileId), info);
            QCOMPARE(child.data(LocalPathRole).toString(), _docs->path() + names.at(i) + QLatin1Char('/'));
        }
        QCOMPARE(model.index(1, 0, docs).data().toString(), QStringLiteral("B (50 B)"));

        FolderStatusModel::SubFolderInfo *ext = model.infoForIndex(model.indexForPath(_docs, "Ext"));
        QVERIFY(ext->_isMounted);
        // A mounted row gets no flags, so the user can't toggle it. setData() still accepts a
        // change to it, which testCheckBoxPropagation() relies on.
        QCOMPARE(model.flags(model.indexForPath(_docs, "Ext")), Qt::NoItemFlags);
        QCOMPARE(model.flags(model.indexForPath(_docs, "B")), Qt::ItemFlags(49));
        const auto icon
            = [&](const char *path) { return iconImage(model.indexForPath(_docs, path).data(Qt::DecorationRole)); };
        // Unless the theme's two icons really differ, the comparisons for Sys and Other below
        // could not tell a right choice from a wrong one.
        QVERIFY(
            iconImage(Theme::instance()->systemsharedFolderIcon()) != iconImage(Theme::instance()->sharedFolderIcon()));
        QCOMPARE(icon("Sys"), iconImage(Theme::instance()->systemsharedFolderIcon()));
        QCOMPARE(icon("Other"), iconImage(Theme::instance()->sharedFolderIcon()));
        QCOMPARE(icon("Ext"), iconImage(Theme::instance()->externalFolderIcon()));
        QCOMPARE(icon("B"), iconImage(Theme::instance()->personFolderIcon()));

        // An empty folder loses its expander once listed.
        const QModelIndex empty = model.indexForPath(_docs, "Empty");
        // Before the listing the model can't know that the folder is empty, so it still claims
        // children.
        QVERIFY(model.hasChildren(empty));
        QVERIFY(listRow(model, empty));
        QVERIFY(!model.hasChildren(empty));
        QVERIFY(!model.canFetchMore(empty));

        // Docs/Docs/In: the prefix goes only at the front.
        const QModelIndex inner = model.indexForPath(_docs, "Docs");
        QVERIFY(listRow(model, inner));
        // On the server this is Docs/Docs/In. Only the first "Docs/" belongs to the synced root,
        // so "Docs/In/" remains; removing every occurrence would leave "In/".
        QCOMPARE(model.infoForIndex(model.index(0, 0, inner))->_path, QStringLiteral("Docs/In/"));
        // Deeper down the listing names the folder's own WebDAV path a second time.
        for (const char *path : { "Docs/remote.php", "Docs/remote.php/webdav" })
            QVERIFY(listRow(model, model.indexForPath(_docs, path)));
        // This row can be found only because the levels above it were listed one after the other:
        // Docs, Docs/remote.php, then Docs/remote.php/webdav.
        const QModelIndex deep = model.indexForPath(_docs, "Docs/remote.php/webdav/Docs");
        QVERIFY(deep.isValid());
        QCOMPARE(model.infoForIndex(deep)->_path, QStringLiteral("Docs/remote.php/webdav/Docs/"));
    }

    // The states are the numeric values of Qt::CheckState: 0 unchecked, 1 partially checked, 2
    // checked.
    void testCheckStatesFromTheJournal_data()
    {
        QTest::addColumn<QStringList>("blackList");
        QTest::addColumn<QStringList>("states"); // A, B, Docs, Empty

        QTest::newRow("nothing excluded") << QStringList() << QStringList({ "2", "2", "2", "2" });
        QTest::newRow("B excluded") << QStringList({ "B/" }) << QStringList({ "2", "0", "2", "2" });
        // Only something below A is excluded, so A itself is partial, and its siblings stay
        // checked.
        QTest::newRow("inside A excluded") << QStringList({ "A/A1/" }) << QStringList({ "1", "2", "2", "2" });
        // The entry "/" outweighs the more specific one: A is unchecked here, not partial as in
        // the row above.
        QTest::newRow("whole folder excluded") << QStringList({ "A/A1/", "/" }) << QStringList({ "0", "0", "0", "0" });
    }

    void testCheckStatesFromTheJournal()
    {
        QFETCH(QStringList, blackList);
        QFETCH(QStringList, states);
        // Has to be written before the row is listed, because the children take their check state
        // from the black list while the answer is merged.
        setJournalList(_docs, SyncJournalDb::SelectiveSyncBlackList, blackList);
        FolderStatusModel model;
        model.setAccountState(_account.data());
        QVERIFY(listRow(model, docsRow(model)));
        // Covers only the first four rows, A, B, Docs and Empty; Ext, Other and Sys have no
        // expected value.
        for (int i = 0; i < states.size(); ++i)
            QCOMPARE(model.index(i, 0, docsRow(model)).data(Qt::CheckStateRole).toInt(), states.at(i).toInt());
    }

    void testCheckBoxPropagation()
    {
        FolderStatusModel model;
        model.setAccountState(_account.data());
        QSignalSpy dirty(&model, &FolderStatusModel::dirtyChanged);
        const QModelIndex docs = docsRow(model);
        QVERIFY(listRow(model, docs));
        const QModelIndex a = model.indexForPath(_docs, "A");
        QVERIFY(listRow(model, a));
        const QModelIndex a1 = model.indexForPath(_docs, "A/A1");
        // Reads the state stored in the tree, so the steps below check the propagation itself and
        // not how data() presents it.
        const auto state = [&](const QModelIndex &i) { return model.infoForIndex(i)->_checkState; };

        // Any role other than the check state is refused and must not mark the model as changed.
        QVERIFY(model.setData(docs, 7, Qt::DisplayRole) == false);
        QVERIFY(!model.isDirty());

        // Listed under a root that starts partial: everything checked, the root only partial.
        QCOMPARE(state(docs), Qt::PartiallyChecked);
        QCOMPARE(state(a1), Qt::Checked);

        // Unchecking a checked child climbs up as partial; checking it again makes all checked.
        QVERIFY(model.setData(a1, Qt::Unchecked, Qt::CheckStateRole));
        QVERIFY(model.isDirty());
        QCOMPARE(state(a), Qt::PartiallyChecked);
        QCOMPARE(state(docs), Qt::PartiallyChecked);
        // The upward step looks at all siblings. With A1 back, A1 and A2 are both checked, so A
        // becomes checked; then all seven children of the root are checked, and it turns from
        // partial to checked as well.
        QVERIFY(model.setData(a1, Qt::Checked, Qt::CheckStateRole));
        QCOMPARE(state(a), Qt::Checked);
        QCOMPARE(state(docs), Qt::Checked); // its other children were checked already

        // Unchecking a parent goes down to every listed child; checking it again as well.
        QVERIFY(model.setData(a, Qt::Unchecked, Qt::CheckStateRole));
        QCOMPARE(state(a1), Qt::Unchecked);
        QCOMPARE(state(model.indexForPath(_docs, "A/A2")), Qt::Unchecked);
        QVERIFY(model.setData(a, Qt::Checked, Qt::CheckStateRole));
        QCOMPARE(state(a1), Qt::Checked);

        // The mounted child cannot be changed by the user, yet follows its parent's choice.
        const QModelIndex ext = model.indexForPath(_docs, "Ext");
        QVERIFY(!(model.flags(ext) & Qt::ItemIsUserCheckable));
        // Brings all children, the mounted one included, to a known state, so that unchecking B
        // afterwards is the only cause of the partial root.
        for (int i = 0; i < model.rowCount(docs); ++i)
            QVERIFY(model.setData(model.index(i, 0, docs), Qt::Checked, Qt::CheckStateRole));
        QCOMPARE(state(docs), Qt::Checked);
        QVERIFY(model.setData(model.indexForPath(_docs, "B"), Qt::Unchecked, Qt::CheckStateRole));
        QCOMPARE(state(docs), Qt::PartiallyChecked);
        QVERIFY(dirty.count() > 0);

        // The partial root adds no entry of its own; it is only walked through. B is the one
        // unchecked row, so the list holds just "B/".
        QCOMPARE(model.createBlackList(model.infoForIndex(docs), {}), QStringList({ "B/" }));
    }

    void testListingErrorsAndFetchingLabel()
    {
        // Shortened so that the label appears well before the delayed answer arrives.
        FolderStatusModel::setFetchLabelTimingForTesting(50ms, 10ms);
        // The tester lists rows itself as soon as the model is reset: the faults come first.
        QVERIFY(_server.addFault({ { "method", "PROPFIND" }, { "path", "/Photos/?$" }, { "delay", 1.5 } }));
        QVERIFY(_server.failRequests("PROPFIND", "/Docs/?$", 500));
        FolderStatusModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.setAccountState(_account.data());
        const QModelIndex docs = docsRow(model);
        const QModelIndex photos = model.indexForPath(_photos, QString());
        // The tester may have started either listing already; calling fetchMore() on such a row
        // would ask twice.
        for (const QModelIndex &root : { docs, photos }) {
            if (model.canFetchMore(root))
                model.fetchMore(root);
        }

        // A slow listing shows the fetching label until its answer replaces it.
        QTRY_COMPARE_WITH_TIMEOUT(model.classify(model.index(0, 0, photos)), FolderStatusModel::LabelItem, 5000);
        QCOMPARE(model.index(0, 0, photos).data().toString(), QStringLiteral("Fetching folder list from server ..."));
        // While the request is under way the row must not offer another fetch, or a view would
        // send a second one.
        QVERIFY(!model.canFetchMore(photos));
        QVERIFY(QTest::qWaitFor([&] { return noListingRuns(&model); }, 20000));
        // The label row has to be gone: two folders are expected, not three rows.
        QCOMPARE(childNames(model, photos), QStringList({ "2019 (0 B)", "2020 (0 B)" }));

        // A server error leaves one error row and no retry until a rebuild.
        QCOMPARE(model.rowCount(docs), 1);
        QCOMPARE(model.classify(model.index(0, 0, docs)), FolderStatusModel::LabelItem);
        const QString errorRow = model.index(0, 0, docs).data().toString();
        QVERIFY(errorRow.startsWith(QStringLiteral("Error while loading the list of folders from the server.\n")));
        // section() from index 1 takes everything after the first line break, so a detail text
        // must follow the fixed sentence.
        QVERIFY2(!errorRow.section(QLatin1Char('\n'), 1).isEmpty(), qPrintable(errorRow));
        QVERIFY(!model.canFetchMore(docs));
        // The error row counts as a child, so the expander stays and the user can reach the
        // message.
        QVERIFY(model.hasChildren(docs));

        // A folder gone from the server shows as empty, without an error.
        QVERIFY(_server.failRequests("PROPFIND", "/Docs/?$", 404));
        // A failed row is not fetched again on its own, so only a rebuild leads to the new
        // request. It also invalidates the old index, which is why docsRow() is called afresh from
        // here on.
        model.resetFolders();
        QVERIFY(listRow(model, docsRow(model)));
        QCOMPARE(model.rowCount(docsRow(model)), 0);
        QVERIFY(!model.hasChildren(docsRow(model)));
    }

    void testUndecidedFoldersWhileListing()
    {
        // A/A1/ lies two levels down, B/ directly below, Gone/ no longer exists on the server.
        setJournalList(_docs, SyncJournalDb::SelectiveSyncBlackList, { "A/A1/", "B/", "Gone/" });
        setJournalList(_docs, SyncJournalDb::SelectiveSyncUndecidedList, { "A/A1/", "B/", "Gone/" });
        FolderStatusModel model;
        model.setAccountState(_account.data());
        // Both spies are attached after the account is set, so they count only what the listing
        // causes.
        QSignalSpy expand(&model, &FolderStatusModel::suggestExpand);
        QSignalSpy dirty(&model, &FolderStatusModel::dirtyChanged);
        QVERIFY(listRow(model, docsRow(model)));

        const QModelIndex a = model.indexForPath(_docs, "A");
        const QModelIndex b = model.indexForPath(_docs, "B");
        // B is undecided itself and turns red. A merely contains an undecided folder, so it keeps
        // its normal colour and a suggestion to expand it is sent instead.
        QCOMPARE(b.data(Qt::ForegroundRole).value<QColor>(), QColor(Qt::red));
        QVERIFY(!a.data(Qt::ForegroundRole).isValid());
        QCOMPARE(expand.count(), 1);
        QCOMPARE(expand.at(0).at(0).toModelIndex(), a);
        QCOMPARE(dirty.count(), 1);
        // Gone/ is missing from the server's answer for its parent and is dropped. A/A1/ stays:
        // its first level A exists, and whether A1 does is not known until A is listed.
        QCOMPARE(journalList(_docs, SyncJournalDb::SelectiveSyncUndecidedList), QStringList({ "A/A1/", "B/" }));

        QVERIFY(listRow(model, a));
        QCOMPARE(model.indexForPath(_docs, "A/A1").data(Qt::ForegroundRole).value<QColor>(), QColor(Qt::red));
        QCOMPARE(model.indexForPath(_docs, "A/A1").data(Qt::CheckStateRole).toInt(), int(Qt::Unchecked));

        // A new big folder found by a run: the root forgets its listing and asks to be expanded.
        expand.clear();
        dirty.clear();
        // Emitted by hand in place of a sync run. C/ need not exist on the server, since the
        // handler only discards the listing and does not start a new one by itself.
        emit _docs->newBigFolderDiscovered(QStringLiteral("C/"));
        QCOMPARE(model.rowCount(docsRow(model)), 0);
        QVERIFY(model.canFetchMore(docsRow(model)));
        QCOMPARE(expand.count(), 1);
        QCOMPARE(expand.at(0).at(0).toModelIndex(), docsRow(model));
        QCOMPARE(dirty.count(), 1);
    }

    // Each row gives an action, the boxes toggled before it and the lists expected afterwards.
    // Docs is expected in the queue exactly where its black list differs from the starting one.
    void testSelectiveSyncListsWritten_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("expand");
        QTest::addColumn<QStringList>("toggle"); // paths unchecked ("+": checked) before the action
        QTest::addColumn<QStringList>("black");
        QTest::addColumn<QStringList>("white");
        QTest::addColumn<bool>("queued");
        QTest::addColumn<QStringList>("photosBlack");

        // Journal before: black list [A/A1/, B/, Empty/, Ext/]; undecided [B/, Empty/] (on the black
        // list too, where discovery puts them); white list [Sys/]. The never expanded other folder
        // has 2019/ black-listed and undecided.
        const QStringList oldBlack = { "A/A1/", "B/", "Empty/", "Ext/" };
        const QStringList photos = { "2019/" };
        QTest::newRow("apply, nothing changed")
            << "apply" << true << QStringList() << oldBlack << QStringList({ "Sys/" }) << false << photos;
        // "A/" now covers "A/A1/" and replaces it on the black list. An entry that leaves the
        // black list goes to the white list, so "A/A1/" joins "Sys/" there.
        QTest::newRow("apply, A unchecked")
            << "apply" << true << QStringList({ "A" }) << QStringList({ "A/", "B/", "Empty/", "Ext/" })
            << QStringList({ "A/A1/", "Sys/" }) << true << photos;
        QTest::newRow("apply, B checked again")
            << "apply" << true << QStringList({ "+B" }) << QStringList({ "A/A1/", "Empty/", "Ext/" })
            << QStringList({ "B/", "Sys/" }) << true << photos;
        // The root was never listed, so there are no check boxes to read and the old black list
        // has to be kept; taking the missing children as checked would lose it.
        QTest::newRow("apply, unexpanded root")
            << "apply" << false << QStringList() << oldBlack << QStringList({ "Sys/" }) << false << photos;
        // Only B/ and Empty/ are undecided, so only they move from black to white; A/A1/ and Ext/
        // were excluded on purpose and stay. The other folder loses 2019/ from its black list in
        // the same way.
        QTest::newRow("sync all, expanded") << "all" << true << QStringList() << QStringList({ "A/A1/", "Ext/" })
                                            << QStringList({ "B/", "Empty/", "Sys/" }) << true << QStringList();
        QTest::newRow("sync all, unexpanded root")
            << "all" << false << QStringList() << QStringList({ "A/A1/", "Ext/" })
            << QStringList({ "B/", "Empty/", "Sys/" }) << true << QStringList();
        // Declining changes no choice, as the undecided folders are on the black list already.
        // Only the undecided list is emptied, so there is nothing to queue.
        QTest::newRow("sync none") << "none" << true << QStringList() << oldBlack << QStringList({ "Sys/" }) << false
                                   << photos;
    }

    void testSelectiveSyncListsWritten()
    {
        QFETCH(QString, action);
        QFETCH(bool, expand);
        QFETCH(QStringList, toggle);
        QFETCH(QStringList, black);
        QFETCH(QStringList, white);
        QFETCH(bool, queued);
        QFETCH(QStringList, photosBlack);

        // The journals are filled before the model exists, because listing the root reads them.
        setJournalList(_docs, SyncJournalDb::SelectiveSyncBlackList, { "A/A1/", "B/", "Empty/", "Ext/" });
        setJournalList(_docs, SyncJournalDb::SelectiveSyncUndecidedList, { "B/", "Empty/" });
        setJournalList(_docs, SyncJournalDb::SelectiveSyncWhiteList, { "Sys/" });
        setJournalList(_photos, SyncJournalDb::SelectiveSyncBlackList, { "2019/" });
        setJournalList(_photos, SyncJournalDb::SelectiveSyncUndecidedList, { "2019/" });

        FolderStatusModel model;
        model.setAccountState(_account.data());
        if (expand)
            QVERIFY(listRow(model, docsRow(model)));
        // Taken by value because the leading "+" is cut off. Toggling needs the root to be listed,
        // otherwise the path has no index, so rows with toggles also set expand.
        for (QString path : toggle) {
            const bool check = path.startsWith(QLatin1Char('+'));
            if (check)
                path.remove(0, 1);
            QVERIFY(model.setData(
                model.indexForPath(_docs, path), check ? Qt::Checked : Qt::Unchecked, Qt::CheckStateRole));
        }

        if (action == QLatin1String("apply"))
            model.slotApplySelectiveSync();
        else if (action == QLatin1String("all"))
            model.slotSyncAllPendingBigFolders();
        else
            model.slotSyncNoPendingBigFolders();

        QCOMPARE(journalList(_docs, SyncJournalDb::SelectiveSyncBlackList), black);
        QCOMPARE(journalList(_docs, SyncJournalDb::SelectiveSyncWhiteList), white);
        // Empty after every action: applying, accepting and declining all settle the open
        // questions, for the other folder too although it was never expanded.
        QCOMPARE(journalList(_docs, SyncJournalDb::SelectiveSyncUndecidedList), QStringList());
        QCOMPARE(journalList(_photos, SyncJournalDb::SelectiveSyncBlackList), photosBlack);
        QCOMPARE(journalList(_photos, SyncJournalDb::SelectiveSyncUndecidedList), QStringList());
        // The exact count also shows that a folder is not queued twice. With syncing disabled the
        // entry can't have been taken out by a run.
        QCOMPARE(_man->scheduleQueue().count(_docs), queued ? 1 : 0);
        // Each of them ends with a rebuild.
        QVERIFY(!model.isDirty());
        QVERIFY(!model.indexForPath(_docs, "A").isValid());
    }

    void testProgressTexts_data()
    {
        QTest::addColumn<int>("phase");
        // "c:kind:path:size" completed, "r:..." running with half its bytes done, "t:..." counted only;
        // kind up, down or del.
        QTest::addColumn<QStringList>("items");
        // Whether one estimate step runs before the report, so that transfer rates are known.
        QTest::addColumn<bool>("rates");
        QTest::addColumn<QString>("itemText"); // a pattern
        QTest::addColumn<QString>("overallText");
        QTest::addColumn<int>("percent");

        const auto size = [](qint64 n) { return Utility::octetsToString(n); };
        // The texts contain dots and parentheses, which a regular expression would otherwise read
        // as operators.
        const auto exact = [](const QString &s) { return QRegularExpression::escape(s); };

        // The empty pattern is anchored at both ends, so it matches only an empty item text.
        QTest::newRow("nothing to do") << int(ProgressInfo::Propagating) << QStringList() << false << QString()
                                       << QString() << 0;
        QTest::newRow("upload done, none running")
            << int(ProgressInfo::Propagating) << QStringList({ "c:up:d/big.bin:2000000" }) << false
            << exact(QStringLiteral("uploading d/big.bin (%1 of %1)").arg(size(2000000)))
            << QStringLiteral("%1 of %1, file 1 of 1").arg(size(2000000)) << 100;
        // No rate measured yet: the larger transfer is named with its bytes; the estimate of 0 ms
        // is below the optimistic one and so trusted.
        QTest::newRow("two downloads, larger one named")
            << int(ProgressInfo::Propagating) << QStringList({ "r:down:a.bin:1000", "r:down:d/b.bin:4000" }) << false
            << exact(QStringLiteral("downloading d/b.bin (%1 of %2)").arg(size(2000), size(4000)))
            << QStringLiteral("%1 left, %2 of %3, file 2 of 2")
                   .arg(Utility::durationToDescriptiveString1(0), size(2500), size(5000))
            << 50;
        // Half of each file is done, 500 + 2000 bytes, which gives the rate of 2500. The
        // parentheses in the pattern only group the two possible orders of the names. The
        // directory x/ is not shown, and the overall text is left out of the check.
        QTest::newRow("two uploads with rates")
            << int(ProgressInfo::Propagating) << QStringList({ "r:up:x/a.bin:1000", "r:up:b.bin:4000" }) << true
            << QStringLiteral("Syncing ('a\\.bin', 'b\\.bin'|'b\\.bin', 'a\\.bin'), \u2191 %1/s").arg(exact(size(2500)))
            << QString() << 50;
        // All sizes are 0, so bytes can't give a percentage; the file count does: 2 of 4 is 50.
        // The item text names the last one completed.
        QTest::newRow("only deletes") << int(ProgressInfo::Propagating)
                                      << QStringList({ "c:del:x1:0", "c:del:x2:0", "t:del:x3:0", "t:del:x4:0" })
                                      << false << "deleting x2"
                                      << "file 2 of 4" << 50;
        QTest::newRow("remote discovery") << int(ProgressInfo::Discovering) << QStringList() << false << QString()
                                          << "Checking for changes in remote 'Photos/2019'" << 0;
        QTest::newRow("reconciling") << int(ProgressInfo::Reconciling) << QStringList() << false << QString()
                                     << "Reconciling changes" << 0;
    }

    void testProgressTexts()
    {
        QFETCH(int, phase);
        QFETCH(QStringList, items);
        QFETCH(bool, rates);
        QFETCH(QString, itemText);
        QFETCH(QString, overallText);
        QFETCH(int, percent);

        QWidget page;
        // The index stays usable after this statement because the page, not this expression, owns
        // the model.
        const QModelIndex docs = docsRow(*modelOnVisiblePage(&page));

        ProgressInfo progress;
        progress._status = ProgressInfo::Status(phase);
        if (phase == ProgressInfo::Discovering)
            progress._currentDiscoveredRemoteFolder = QStringLiteral("Photos/2019");
        for (const QString &spec : items) {
            const QStringList parts = spec.split(QLatin1Char(':'));
            SyncFileItem item;
            item._file = parts.at(2);
            item._size = parts.at(3).toULongLong();
            item._type = SyncFileItem::EntryFile;
            const QString kind = parts.at(1);
            item._direction = kind == QLatin1String("up") ? SyncFileItem::Up : SyncFileItem::Down;
            item._instruction = kind == QLatin1String("del") ? INST_REMOVE : INST_NEW;
            item._status = SyncFileItem::Succeeded;
            // Comes first for every kind, since completed and running items are measured against
            // these totals. An item of kind "t" stops here and is only counted.
            progress.adjustTotalsForFile(item);
            if (parts.at(0) == QLatin1String("c"))
                progress.setProgressComplete(item);
            else if (parts.at(0) == QLatin1String("r"))
                progress.setProgressItem(item, item._size / 2);
        }
        // Called by name through the meta-object; invokeMethod() gives false when no such slot
        // exists, which would fail the test here.
        if (rates) // one estimate step: the rate becomes the bytes done so far
            QVERIFY(QMetaObject::invokeMethod(&progress, "updateEstimates"));
        // The texts are read right after this without running the event loop, so the model has to
        // handle the report synchronously.
        emit _docs->progressInfo(progress);

        const QString shownItemText = docs.data(ItemTextRole).toString();
        QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(itemText)).match(shownItemText).hasMatch(),
            qPrintable(shownItemText));
        if (!rates)
            QCOMPARE(docs.data(OverallTextRole).toString(), overallText);
        // For the two downloads 500 + 2000 of 1000 + 4000 bytes are done, which makes 50.
        QCOMPARE(docs.data(OverallPercentRole).toInt(), percent);

        // Hidden page: reports are dropped before anything is built.
        page.hide();
        progress._status = ProgressInfo::Reconciling;
        emit _docs->progressInfo(progress);
        QCOMPARE(docs.data(ItemTextRole).toString(), shownItemText);
        // The reconciling row already got this text from the first report, while the page was
        // visible, so it is exempt.
        QVERIFY(docs.data(OverallTextRole).toString() != QLatin1String("Reconciling changes")
            || phase == ProgressInfo::Reconciling);
    }

    void testWarningsCountEachItemOnce()
    {
        QWidget page;
        const QModelIndex docs = docsRow(*modelOnVisiblePage(&page));

        ProgressInfo progress;
        progress._status = ProgressInfo::Propagating;
        SyncFileItem item;
        item._file = QStringLiteral("a.txt");
        item._instruction = INST_NEW;
        item._status = SyncFileItem::SoftFailure;
        // Guards the premise: if a soft failure were no warning, the counts below would say
        // nothing about repeated reports.
        QVERIFY(Progress::isWarningKind(item._status));
        progress._lastCompletedItem = item;
        // The engine names the last completed item in every report until another one completes.
        emit _docs->progressInfo(progress);
        emit _docs->progressInfo(progress);
        QCOMPARE(docs.data(WarningCountRole).toInt(), 1);
        // Only the file name changes, yet the item counts as a new one.
        item._file = QStringLiteral("b.txt");
        progress._lastCompletedItem = item;
        emit _docs->progressInfo(progress);
        QCOMPARE(docs.data(WarningCountRole).toInt(), 2);

        // A new run starts counting afresh.
        _docs->setSyncState(SyncResult::SyncPrepare);
        emit _man->folderSyncStateChange(_docs);
        QCOMPARE(docs.data(WarningCountRole).toInt(), 0);
        QCOMPARE(docs.data(OverallTextRole).toString(), QStringLiteral("Preparing to sync ..."));
        // Still b.txt, the item counted last. It counts again, so the reset must also have
        // forgotten which item was seen last, not just set the number to 0.
        emit _docs->progressInfo(progress);
        QCOMPARE(docs.data(WarningCountRole).toInt(), 1);
    }

    void testWaitingTexts()
    {
        FolderStatusModel model;
        model.setAccountState(_account.data());
        const QModelIndex docs = docsRow(model);
        const QModelIndex photos = model.indexForPath(_photos, QString());
        _docs->setSyncState(SyncResult::NotYetStarted);
        _photos->setSyncState(SyncResult::NotYetStarted);

        // The order matters: Photos has nothing ahead of it and just waits, while Docs has one
        // folder ahead and names that number.
        _man->scheduleFolder(_photos);
        _man->scheduleFolder(_docs);
        QCOMPARE(photos.data(OverallTextRole).toString(), QStringLiteral("Waiting ..."));
        QCOMPARE(docs.data(OverallTextRole).toString(), QStringLiteral("Waiting for 1 other folder(s) ..."));
        // The tool tip of a waiting folder has no item text to show.
        QCOMPARE(docs.data(Qt::ToolTipRole).toString(), QString());

        // Docs stays not started, but pausing takes precedence: the waiting text goes and the
        // disabled icon is shown.
        _docs->setSyncPaused(true);
        emit _man->folderSyncStateChange(_docs);
        QCOMPARE(docs.data(OverallTextRole).toString(), QString());
        QCOMPARE(iconImage(docs.data(StatusIconRole)), iconImage(Theme::instance()->folderDisabledIcon()));
    }
};

// Supplies a main() with the application object that the widgets and icons need. The moc file
// below has to be included because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_MAIN(TestFolderStatusModel)
#include "tst_folderstatusmodel.moc"

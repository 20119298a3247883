// The selective-sync chooser against the loopback test server: the tree's check states, the
// black list and size estimate they give, mounted and admin-shared folders, listing errors and
// late listings of an earlier folder.

#include "account.h"
#include "basicauthcredentials.h"
#include "configfile.h"
#include "lscoljob.h"
#include "selectivesyncdialog.h"
#include "selectivesyncwidget.h"
#include "testserver.h"

#include <QDir>
#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>

using namespace Brelo;

namespace {

bool writeBytes(const QString &path, int size)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(QByteArray(size, 'x')) == size;
}

QTreeWidgetItem *childNamed(QTreeWidgetItem *parent, const QString &name)
{
    for (int i = 0; i < parent->childCount(); ++i) {
        if (parent->child(i)->text(0) == name)
            return parent->child(i);
    }
    return nullptr;
}

bool noListingRuns(const QObject *widget)
{
    return widget->findChildren<LsColJob *>().isEmpty();
}

}

class TestSelectiveSyncWidget : public QObject {
    Q_OBJECT

    QTemporaryDir _confDir;
    TestServer _server;
    AccountPtr _account;

private slots:
    void initTestCase()
    {
        QVERIFY(_confDir.isValid());
        ConfigFile::setConfDir(_confDir.path());
        QVERIFY(_server.start());
        // Tree: A (100 bytes, A/A1, A/Ext mounted), B (50 bytes), Ext (mounted), Sys (shared by admin),
        // Other (shared by "Admin"), Empty (no sub-folders).
        for (const char *dir : { "A/A1", "A/Ext", "B", "Ext", "Sys", "Other", "Empty", "Deep/Leaf" })
            QVERIFY(QDir().mkpath(_server.filesPath(QLatin1String(dir))));
        QVERIFY(writeBytes(_server.filesPath(QStringLiteral("A/a.bin")), 100));
        QVERIFY(writeBytes(_server.filesPath(QStringLiteral("B/b.bin")), 50));
        QVERIFY(_server.setItem(QStringLiteral("Ext"), { { "permissions", "RDNVCKM" } }));
        QVERIFY(_server.setItem(QStringLiteral("A/Ext"), { { "permissions", "RDNVCKM" } }));
        QVERIFY(_server.setItem(QStringLiteral("Sys"), { { "permissions", "RDNVCKS" }, { "owner", "admin" } }));
        QVERIFY(_server.setItem(QStringLiteral("Other"), { { "permissions", "RDNVCKS" }, { "owner", "Admin" } }));

        _account = Account::create();
        _account->setUrl(_server.url());
        _account->setCredentials(new BasicAuthCredentials(_server.basicAuthorization()));
    }

    void cleanup() { QVERIFY(_server.clearFaults()); }

    void testTreeBlackListAndSize()
    {
        SelectiveSyncWidget widget(_account);
        QCOMPARE(widget.createBlackList(), QStringList());
        QCOMPARE(widget.estimatedSize(), qint64(-1));
        widget.setFolderInfo(QStringLiteral("/"), QStringLiteral("root"));
        QTRY_VERIFY_WITH_TIMEOUT(widget.folderTree()->topLevelItem(0), 20000);
        QTreeWidgetItem *root = widget.folderTree()->topLevelItem(0);

        QCOMPARE(root->childCount(), 7);
        QCOMPARE(childNamed(root, "Ext")->checkState(0), Qt::Unchecked);
        QVERIFY(!(childNamed(root, "Ext")->flags() & Qt::ItemIsUserCheckable));
        QCOMPARE(childNamed(root, "Sys")->checkState(0), Qt::Unchecked);
        QCOMPARE(childNamed(root, "Other")->checkState(0), Qt::Checked);
        QCOMPARE(root->checkState(0), Qt::PartiallyChecked);
        QStringList expected { "Ext/", "Sys/" };
        QStringList blackList = widget.createBlackList();
        blackList.sort();
        QCOMPARE(blackList, expected);
        QCOMPARE(widget.estimatedSize(), qint64(150));

        childNamed(root, "B")->setCheckState(0, Qt::Unchecked);
        blackList = widget.createBlackList();
        blackList.sort();
        QCOMPARE(blackList, QStringList({ "B/", "Ext/", "Sys/" }));
        QCOMPARE(widget.estimatedSize(), qint64(100));

        // The admin share may be chosen after all; the mounted folder stays out.
        childNamed(root, "Sys")->setCheckState(0, Qt::Checked);
        childNamed(root, "B")->setCheckState(0, Qt::Checked);
        QCOMPARE(widget.createBlackList(), QStringList { "Ext/" });
        QCOMPARE(root->checkState(0), Qt::PartiallyChecked);

        // Unchecking the root unchecks every folder but never the root itself.
        root->setCheckState(0, Qt::Unchecked);
        QCOMPARE(root->checkState(0), Qt::PartiallyChecked);
        QCOMPARE(widget.createBlackList().size(), 7);
        QCOMPARE(widget.estimatedSize(), qint64(0));
    }

    void testNothingSyncedStartsWithEveryFolderUnchecked()
    {
        SelectiveSyncWidget widget(_account);
        widget.setFolderInfo(QStringLiteral("/"), QStringLiteral("root"), { QStringLiteral("/") });
        QTRY_VERIFY_WITH_TIMEOUT(widget.folderTree()->topLevelItem(0), 20000);
        QTreeWidgetItem *root = widget.folderTree()->topLevelItem(0);
        for (int i = 0; i < root->childCount(); ++i)
            QCOMPARE(root->child(i)->checkState(0), Qt::Unchecked);
        QCOMPARE(widget.createBlackList().size(), 7);
        QVERIFY(!widget.oldBlackList().contains(QStringLiteral("/")));
        QVERIFY(widget.oldBlackList().contains(QStringLiteral("A/")));
    }

    // A mounted folder found below a checked folder leaves that folder partly checked, so the
    // black list keeps the mounted folder out.
    void testMountedFolderFoundOnExpanding()
    {
        SelectiveSyncWidget widget(_account);
        widget.setFolderInfo(QStringLiteral("/"), QStringLiteral("root"));
        QTRY_VERIFY_WITH_TIMEOUT(widget.folderTree()->topLevelItem(0), 20000);
        QTreeWidgetItem *root = widget.folderTree()->topLevelItem(0);
        QTreeWidgetItem *a = childNamed(root, "A");
        QCOMPARE(a->checkState(0), Qt::Checked);
        a->setExpanded(true);
        QTRY_COMPARE_WITH_TIMEOUT(a->childCount(), 2, 20000);
        QCOMPARE(childNamed(a, "Ext")->checkState(0), Qt::Unchecked);
        QCOMPARE(a->checkState(0), Qt::PartiallyChecked);
        QVERIFY(widget.createBlackList().contains(QStringLiteral("A/Ext/")));

        // Expanding again adds no second copy.
        a->setExpanded(false);
        a->setExpanded(true);
        QTRY_VERIFY_WITH_TIMEOUT(noListingRuns(&widget), 20000);
        QCOMPARE(a->childCount(), 2);
    }

    void testDeepMountedFolderBelowCheckedFolders()
    {
        QVERIFY(_server.setItem(QStringLiteral("Deep/Leaf"), { { "permissions", "RDNVCKM" } }));
        SelectiveSyncWidget widget(_account);
        widget.setFolderInfo(QStringLiteral("/"), QStringLiteral("root"));
        QTRY_VERIFY_WITH_TIMEOUT(widget.folderTree()->topLevelItem(0), 20000);
        QTreeWidgetItem *root = widget.folderTree()->topLevelItem(0);
        root->child(0)->setCheckState(0, Qt::Checked);
        QTreeWidgetItem *deep = childNamed(root, "Deep");
        deep->setExpanded(true);
        QTRY_COMPARE_WITH_TIMEOUT(deep->childCount(), 1, 20000);
        QCOMPARE(deep->checkState(0), Qt::PartiallyChecked);
        QVERIFY(widget.createBlackList().contains(QStringLiteral("Deep/Leaf/")));
        QVERIFY(_server.setItem(QStringLiteral("Deep/Leaf"), { { "permissions", QJsonValue::Null } }));
    }

    void testListingErrors_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");

        QTest::newRow("no sub-folders") << "Empty" << 0 << "No subfolders currently on the server.";
        QTest::newRow("folder gone") << "Gone" << 0 << "No subfolders currently on the server.";
        QTest::newRow("server error") << "B" << 500 << "An error occurred while loading the list of sub folders.";
    }

    void testListingErrors()
    {
        QFETCH(QString, folder);
        QFETCH(int, status);
        QFETCH(QString, message);

        if (status)
            QVERIFY(_server.failRequests(QStringLiteral("PROPFIND"), QStringLiteral("/B$"), status));
        SelectiveSyncWidget widget(_account);
        widget.setFolderInfo(folder, folder);
        QTRY_VERIFY_WITH_TIMEOUT(noListingRuns(&widget), 20000);
        QCOMPARE(widget.loadingLabel()->text(), message);
        QVERIFY(!widget.folderTree()->topLevelItem(0));
        QCOMPARE(widget.createBlackList(), QStringList());
        QCOMPARE(widget.estimatedSize(), qint64(-1));
    }

    // A slow listing of the folder shown before must not fill the tree of the folder shown now.
    void testLateListingOfEarlierFolderDropped()
    {
        QVERIFY(_server.addFault(QJsonObject { { "method", "PROPFIND" }, { "path", "/A/?$" }, { "hold", 60 } }));
        SelectiveSyncWidget widget(_account);
        widget.setFolderInfo(QStringLiteral("A"), QStringLiteral("A"));
        widget.setFolderInfo(QStringLiteral("Deep"), QStringLiteral("Deep"));
        // The listing of A answers only once the tree of Deep is there.
        QTRY_VERIFY_WITH_TIMEOUT(
            widget.folderTree()->topLevelItem(0) && widget.findChildren<LsColJob *>().size() == 1, 20000);
        QVERIFY(_server.clearFaults());
        QTRY_VERIFY_WITH_TIMEOUT(noListingRuns(&widget), 20000);
        QTreeWidgetItem *root = widget.folderTree()->topLevelItem(0);
        QVERIFY(root);
        QCOMPARE(root->text(0), QStringLiteral("Deep"));
        QCOMPARE(root->childCount(), 1);
        QCOMPARE(root->child(0)->text(0), QStringLiteral("Leaf"));
    }

    // A folder path that repeats the WebDAV prefix further down keeps its place in the tree: only
    // the listing's leading prefix is cut from listed paths.
    void testFolderNamedLikeThePrefix()
    {
        const QString davPath = _account->davUrl().path(QUrl::FullyDecoded);
        const QStringList levels = (QStringLiteral("Nest") + davPath).split(QLatin1Char('/'), Qt::SkipEmptyParts);
        QVERIFY(QDir().mkpath(_server.filesPath(levels.join(QLatin1Char('/')) + QStringLiteral("/Inner"))));
        QVERIFY(_server.touch(levels.join(QLatin1Char('/'))));
        SelectiveSyncWidget widget(_account);
        widget.setFolderInfo(QStringLiteral("/"), QStringLiteral("root"));
        QTRY_VERIFY_WITH_TIMEOUT(widget.folderTree()->topLevelItem(0), 20000);
        QTreeWidgetItem *item = widget.folderTree()->topLevelItem(0);
        for (const QString &level : levels + QStringList { QStringLiteral("Inner") }) {
            QTRY_VERIFY_WITH_TIMEOUT(childNamed(item, level), 20000);
            item = childNamed(item, level);
            item->setExpanded(true);
        }
        QCOMPARE(item->data(0, Qt::UserRole).toString(), levels.join(QLatin1Char('/')) + QStringLiteral("/Inner"));
        QTRY_VERIFY_WITH_TIMEOUT(noListingRuns(&widget), 20000);
        QCOMPARE(widget.folderTree()->topLevelItem(0)->childCount(), 8);
        QVERIFY(QDir(_server.filesPath(QStringLiteral("Nest"))).removeRecursively());
        QVERIFY(_server.touch(QString()));
    }

    void testDialogCancelWithNothingSynced()
    {
        SelectiveSyncDialog dialog(_account, QStringLiteral("/"), { QStringLiteral("/") });
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Choose What to Sync"));
        QTRY_VERIFY_WITH_TIMEOUT(noListingRuns(dialog.chooser()), 20000);
        dialog.reject();
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QStringList old = dialog.oldBlackList();
        QVERIFY(!old.contains(QStringLiteral("/")));
        // The listed folders, then the pre-unchecked ones once more.
        QCOMPARE(old.count(QStringLiteral("Ext/")), 2);
        QCOMPARE(old.count(QStringLiteral("Sys/")), 2);
        QCOMPARE(dialog.estimatedSize(), qint64(0));
    }
};

QTEST_MAIN(TestSelectiveSyncWidget)
#include "tst_selectivesyncwidget.moc"

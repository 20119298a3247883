// Ignore-list files through the table widget and the editor: what is read, what is written back.

#include "accountmanager.h"
#include "configfile.h"
#include "folderman.h"
#include "ignorelisteditor.h"
#include "ignorelisttablewidget.h"
#include "prompter.h"
#include "syncfolderfixture.h"
#include "testutils.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

using namespace Brelo;

namespace {

// Stands in for message boxes, which would block an unattended test. Titles are kept in the order
// they came; texts are dropped.
class RecordingPrompter : public Prompter {
public:
    QStringList titles;
    void critical(const QString &title, const QString &, const QString &) override { titles << title; }
    void notify(QMessageBox::Icon, const QString &title, const QString &) override { titles << title; }
};

// Feeds the result of a successful connection check straight into the state, so the account counts
// as connected without a server.
class ConnectedAccountState : public AccountState {
public:
    explicit ConnectedAccountState(AccountPtr account)
        : AccountState(std::move(account))
    {
        slotConnectionValidatorResult(ConnectionValidator::Connected, QStringList());
    }
};

// Turns each table row into one string that is easy to compare: the pattern, then " [del]" if the
// box in column 1 is checked, then " [ro]" if the row is disabled. A deletable, editable "*.bak"
// becomes "*.bak [del]".
QStringList patternsOf(const IgnoreListTableWidget &widget)
{
    auto *table = widget.findChild<QTableWidget *>(QStringLiteral("tableWidget"));
    QStringList out;
    for (int row = 0; row < table->rowCount(); ++row) {
        out << table->item(row, 0)->text()
                + (table->item(row, 1)->checkState() == Qt::Checked ? QStringLiteral(" [del]") : QString())
                + ((table->item(row, 0)->flags() & Qt::ItemIsEnabled) ? QString() : QStringLiteral(" [ro]"));
    }
    return out;
}

}

class TestIgnoreList : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    RecordingPrompter _prompter;

private slots:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        QVERIFY(ConfigFile::setConfDir(_dir.filePath(QStringLiteral("conf"))));
        Prompter::setInstance(&_prompter);
    }

    // The prompter is a member of this object, so the global pointer has to be reset before it is
    // destroyed.
    void cleanupTestCase() { Prompter::setInstance(nullptr); }

    // Runs before each test function and each data row, so titles from an earlier failed write
    // cannot spoil a later check.
    void init() { _prompter.titles.clear(); }

    // Each row gives the bytes of a file, the patterns the table must show and the bytes expected
    // after writing it back.
    void testRoundTrip_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QStringList>("patterns");
        QTest::addColumn<QByteArray>("written");

        QTest::newRow("plain patterns") << QByteArray("*.tmp\n~$*\n") << QStringList { "*.tmp", "~$*" }
                                        << QByteArray("*.tmp\n~$*\n");
        // The last pattern is read without its line feed, and writing adds one; this is the one
        // row whose output differs from its input.
        QTest::newRow("last line without a line feed")
            << QByteArray("*.tmp\n.DS_Store") << QStringList { "*.tmp", ".DS_Store" }
            << QByteArray("*.tmp\n.DS_Store\n");
        // A leading "]" is not part of the pattern: it becomes the checked box on reading and is
        // put back on writing.
        QTest::newRow("allow deletion") << QByteArray("]*.bak\n") << QStringList { "*.bak [del]" }
                                        << QByteArray("]*.bak\n");
        // The backslash stays visible in the table. Removing it on reading would turn the line
        // into a comment on the next write.
        QTest::newRow("escaped hash") << QByteArray("\\#notacomment\n") << QStringList { "\\#notacomment" }
                                      << QByteArray("\\#notacomment\n");
        // Comments and empty lines get no table row, yet they have to come back at their old
        // places between the patterns.
        QTest::newRow("comments and empty lines survive")
            << QByteArray("# header\n\n*.tmp\n# about bak\n]*.bak\n\n# trailer\n")
            << QStringList { "*.tmp", "*.bak [del]" }
            << QByteArray("# header\n\n*.tmp\n# about bak\n]*.bak\n\n# trailer\n");
        // Blanks and tabs can belong to a file name, so they count as part of the pattern.
        QTest::newRow("lines are not trimmed") << QByteArray(" spaced \n\ttab\n") << QStringList { " spaced ", "\ttab" }
                                               << QByteArray(" spaced \n\ttab\n");
        // Lines are split at the line feed alone. The carriage return stays at the end of the
        // pattern and is therefore written out again unchanged.
        QTest::newRow("utf-8 and crlf kept")
            << QByteArray("caf\xc3\xa9\r\n") << QStringList { "caf\u00e9\r" } << QByteArray("caf\xc3\xa9\r\n");
        QTest::newRow("only comments") << QByteArray("# nothing\n") << QStringList {} << QByteArray("# nothing\n");
    }

    void testRoundTrip()
    {
        QFETCH(QByteArray, content);
        QFETCH(QStringList, patterns);
        QFETCH(QByteArray, written);

        // The row's tag in the name gives each data row a file of its own.
        const QString file = _dir.filePath(QStringLiteral("list-%1.lst").arg(QTest::currentDataTag()));
        QVERIFY(TestUtils::writeFile(file, content));

        IgnoreListTableWidget widget;
        widget.readIgnoreFile(file);
        QCOMPARE(patternsOf(widget), patterns);
        QVERIFY(widget.slotWriteIgnoreFile(file));
        QCOMPARE(TestUtils::readFile(file), written);
        // A successful read and write must not bother the user with a message.
        QVERIFY(_prompter.titles.isEmpty());
    }

    // A pattern the user types that starts with "#" must not turn into a comment.
    void testTypedHashPattern_data()
    {
        QTest::addColumn<bool>("deletable");
        QTest::addColumn<QByteArray>("written");
        // At the start of a line "#" would begin a comment, so a backslash is written before it.
        // In the deletable case "]" already stands first, and no backslash is needed.
        QTest::newRow("kept") << false << QByteArray("\\#draft\n");
        QTest::newRow("deletable") << true << QByteArray("]#draft\n");
    }

    void testTypedHashPattern()
    {
        QFETCH(bool, deletable);
        QFETCH(QByteArray, written);
        const QString file = _dir.filePath(QStringLiteral("typed.lst"));
        IgnoreListTableWidget widget;
        widget.addPattern(QStringLiteral("#draft"), deletable, false);
        // Read-only rows are shown but not saved, which is why the expected file holds a single
        // line.
        widget.addPattern(QStringLiteral("readonly"), false, true);
        QVERIFY(widget.slotWriteIgnoreFile(file));
        QCOMPARE(TestUtils::readFile(file), written);

        // Read back, it is the same pattern again.
        IgnoreListTableWidget again;
        again.readIgnoreFile(file);
        // Had the line been read as a comment, the table would be empty here.
        QCOMPARE(patternsOf(again).size(), 1);
    }

    // Removing a pattern keeps the comments that stood in front of it.
    void testRemoveKeepsComments()
    {
        const QString file = _dir.filePath(QStringLiteral("remove.lst"));
        QVERIFY(TestUtils::writeFile(file, "# first\na\n# second\nb\n"));
        IgnoreListTableWidget widget;
        widget.readIgnoreFile(file);
        auto *table = widget.findChild<QTableWidget *>(QStringLiteral("tableWidget"));
        // The remove button works on the current row; row 0 is "a", since comments have no row.
        // Afterwards "# first" stands directly before "# second".
        table->setCurrentCell(0, 0);
        widget.findChild<QPushButton *>(QStringLiteral("removePushButton"))->click();
        QVERIFY(widget.slotWriteIgnoreFile(file));
        QCOMPARE(TestUtils::readFile(file), QByteArray("# first\n# second\nb\n"));
    }

    // A list that cannot be written stays as it was, and the user is told.
    void testFailedWriteKeepsOldList()
    {
        // A path below a regular file cannot be opened whatever rights the user has, so this part
        // also works for root.
        const QString blocker = _dir.filePath(QStringLiteral("not-a-dir"));
        QVERIFY(TestUtils::writeFile(blocker, "x"));
        const QString file = blocker + QStringLiteral("/list.lst");
        IgnoreListTableWidget widget;
        widget.addPattern(QStringLiteral("*.tmp"), false, false);
        QVERIFY(!widget.slotWriteIgnoreFile(file));
        QCOMPARE(_prompter.titles, QStringList { QStringLiteral("Could not open file") });

        // An existing list in a folder that cannot take the replacement keeps its content.
        const QString roDir = _dir.filePath(QStringLiteral("ro"));
        QVERIFY(QDir().mkpath(roDir));
        const QString roFile = roDir + QStringLiteral("/list.lst");
        QVERIFY(TestUtils::writeFile(roFile, "old\n"));
        // Without write permission on the folder no entry can be created or replaced in it,
        // although the list file keeps its own permissions.
        QVERIFY(QFile::setPermissions(roDir, QFile::ReadOwner | QFile::ExeOwner));
        // Root, for example, can write in spite of the mode bits, and then the write below would
        // not fail.
        if (QFileInfo(roDir).isWritable())
            QSKIP("running with rights that ignore folder permissions");
        QVERIFY(!widget.slotWriteIgnoreFile(roFile));
        // Restored before the comparison, because a failing QCOMPARE leaves the function at once
        // and the temporary folder could then not be cleaned up.
        QFile::setPermissions(roDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QCOMPARE(TestUtils::readFile(roFile), QByteArray("old\n"));
    }

    void testRemoveAllButton()
    {
        IgnoreListEditor editor;
        auto *table = editor.findChild<QTableWidget *>(QStringLiteral("tableWidget"));
        auto *remove = editor.findChild<QPushButton *>(QStringLiteral("removePushButton"));
        auto *removeAll = editor.findChild<QPushButton *>(QStringLiteral("removeAllPushButton"));

        // A read-only journal row cannot be removed on its own.
        table->setCurrentCell(0, 0);
        QVERIFY(!remove->isEnabled());

        // addPattern() returns the index of the new row, which is then made current; the remove
        // button follows the current row.
        const int row = editor.table()->addPattern(QStringLiteral("user"), false, false);
        QVERIFY(removeAll->isEnabled());
        table->setCurrentCell(row, 0);
        QVERIFY(remove->isEnabled());
        remove->click();
        // The three rows left are the read-only journal patterns. They do not count for the
        // remove-all button, which is enabled while there is a pattern it could remove.
        QCOMPARE(table->rowCount(), 3);
        QVERIFY(!removeAll->isEnabled());
        editor.table()->addPattern(QStringLiteral("again"), false, false);
        QVERIFY(removeAll->isEnabled());
    }

    // The editor writes the user list only on OK; the journal rows never reach it; Restore
    // Defaults brings in the shipped list, and Cancel after it leaves the user list alone.
    void testEditorAcceptAndRestore()
    {
        const ConfigFile cfg;
        const QString userList = cfg.excludeFile(ConfigFile::UserScope);
        QVERIFY(TestUtils::writeFile(userList, "# mine\nmine\n"));
        const QByteArray systemList = TestUtils::readFile(cfg.excludeFile(ConfigFile::SystemScope));
        // With an empty shipped list, Restore Defaults would have nothing to add and the size
        // check below would fail for the wrong reason.
        QVERIFY(!systemList.isEmpty());

        {
            IgnoreListEditor editor;
            // The journal patterns come first and read-only; whatever the lists contribute follows
            // from row 3 on.
            QCOMPARE(patternsOf(*editor.table()).mid(0, 3),
                (QStringList { ".trevl_journal.db* [ro]", "._sync_*.db* [ro]", ".sync_*.db* [ro]" }));
            auto *box = editor.findChild<QDialogButtonBox *>();
            // Replaces the patterns in the table, so "mine" disappears there while the file is
            // still untouched.
            box->button(QDialogButtonBox::RestoreDefaults)->click();
            QVERIFY(patternsOf(*editor.table()).size() > 3);
            QVERIFY(!patternsOf(*editor.table()).contains(QStringLiteral("mine")));
            box->button(QDialogButtonBox::Cancel)->click();
        }
        QCOMPARE(TestUtils::readFile(userList), QByteArray("# mine\nmine\n"));

        {
            IgnoreListEditor editor;
            // Accepting without changes must reproduce the file byte for byte, with its comment
            // and without the journal rows.
            editor.findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok)->click();
        }
        QCOMPARE(TestUtils::readFile(userList), QByteArray("# mine\nmine\n"));
    }

    // The folders share one hidden-files switch: the editor shows it and stores the choice in
    // every folder; a written list has every folder look at the server again.
    void testEditorAndTheFolders()
    {
        SyncFolderFixture one, two;
        AccountPtr account = AccountManager::createAccount();
        account->setUrl(QUrl(QStringLiteral("http://127.0.0.1:1/")));
        AccountStatePtr state(new ConnectedAccountState(account));
        FolderMan man;
        // Keeps queued folders from being run, so the queue can be inspected after the dialog
        // closes.
        man.setSyncEnabled(false);
        QList<Folder *> folders;
        for (const SyncFolderFixture *local : { &one, &two }) {
            FolderDefinition def;
            def.alias = local == &one ? QStringLiteral("one") : QStringLiteral("two");
            def.localPath = local->localPath();
            def.targetPath = QStringLiteral("/") + def.alias;
            // The stored flag is the opposite of the check box: false here means that hidden files
            // are synced, so the box must appear checked.
            def.ignoreHiddenFiles = false;
            folders << man.addFolder(state.data(), def);
            QVERIFY(folders.last());
        }
        // Starting from an empty queue shows that the entries found later come from pressing OK.
        QVERIFY(man.scheduleQueue().isEmpty());

        {
            IgnoreListEditor editor;
            auto *hidden = editor.findChild<QCheckBox *>(QStringLiteral("syncHiddenFilesCheckBox"));
            QVERIFY(hidden->isChecked());
            hidden->setChecked(false);
            editor.findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok)->click();
        }
        for (Folder *f : folders)
            QVERIFY(f->ignoreHiddenFiles());
        // The manager's own answer has to agree with its folders.
        QVERIFY(man.ignoreHiddenFiles());
        // Every folder is queued for a run after the write.
        for (Folder *f : folders)
            QVERIFY(man.scheduleQueue().contains(f));
        {
            // A second editor must pick up the stored choice instead of a default.
            IgnoreListEditor editor;
            QVERIFY(!editor.findChild<QCheckBox *>(QStringLiteral("syncHiddenFilesCheckBox"))->isChecked());
        }
    }
};

QTEST_MAIN(TestIgnoreList)
#include "tst_ignorelist.moc"

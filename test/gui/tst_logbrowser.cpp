// The log window fed through the process-wide logger: lines only while visible, the line
// limit, lines from other threads, search, save, the debug switch and the temporary-folder
// logging switch.

#include "configfile.h"
#include "logbrowser.h"
#include "logger.h"
#include "logwidget.h"
#include "scriptedprompter.h"
#include "testutils.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QThread>
#include <QtTest>

#include <memory>

using namespace Brelo;

// Sends text through Qt's logging macros or changes the shared Logger and ConfigFile, then reads
// the outcome back from the window's child widgets. The logger and the stored settings outlive a
// single test, so init() puts both into a known state and cleanup() resets the logger once more.
// initTestCase() must come first: it points the configuration at a temporary folder before a
// setting is stored. Widgets are found by type, caption or buddy, so a changed caption in the
// window breaks the lookups here.
Q_LOGGING_CATEGORY(lcLogWindowTest, "pellarin.gui.logwindowtest", QtInfoMsg)

namespace {

LogWidget *view(LogBrowser &b)
{
    return b.findChild<LogWidget *>();
}

// Returns the first label without a buddy, so a second such label in the window would make the
// result depend on child order. Null means that no label qualifies.
QLabel *statusLabel(LogBrowser &b)
{
    // The only label that is not the search field's buddy.
    for (QLabel *label : b.findChildren<QLabel *>()) {
        if (!label->buddy())
            return label;
    }
    return nullptr;
}

// T needs a text() method. The comparison is exact: ampersands that mark a mnemonic and trailing
// spaces belong to the caption and have to be passed in as well. Returns null when nothing
// matches.
template <typename T> T *byText(LogBrowser &b, const QString &text)
{
    for (T *w : b.findChildren<T *>()) {
        if (w->text() == text)
            return w;
    }
    return nullptr;
}

QPushButton *saveButton(LogBrowser &b)
{
    return byText<QPushButton>(b, QStringLiteral("S&ave"));
}

}

class TestLogBrowser : public QObject {
    Q_OBJECT

    QTemporaryDir _confDir;
    // Replaced by init() before each test function and each data row, which deletes the previous
    // folder with its files. save() relies on this when it lists the folder.
    std::unique_ptr<QTemporaryDir> _dir;

    // Takes back what a test may leave in the shared logger: permanentLogging() ends with a log
    // file set, debugSwitch() with debug logging on. The debug switch goes last because
    // temporary-folder logging is tied to it.
    static void resetLogger()
    {
        Logger *logger = Logger::instance();
        logger->disableTemporaryFolderLogDir();
        logger->setLogFile(QString());
        logger->setLogDir(QString());
        logger->setLogDebug(false);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_confDir.isValid());
        QVERIFY(ConfigFile::setConfDir(_confDir.path()));
        Logger::instance(); // takes Qt's messages from here on
    }

    void init()
    {
        _dir.reset(new QTemporaryDir);
        QVERIFY(_dir->isValid());
        // Settings persist in _confDir across tests. Without these two lines the limit of 5 from
        // oldestLinesLeave() and the switch left on by permanentLogging() would reach whichever
        // test runs next.
        ConfigFile().setMaxLogLines(20000);
        ConfigFile().setAutomaticLogDir(false);
        resetLogger();
    }

    // QtTest calls this even after a failed check has left the test early, and it runs while _dir
    // still exists.
    void cleanup() { resetLogger(); }

    void linesOnlyWhileVisible()
    {
        LogBrowser browser;
        qCInfo(lcLogWindowTest) << "hidden-one";
        browser.show();
        qCInfo(lcLogWindowTest) << "shown-one";
        browser.hide();
        qCInfo(lcLogWindowTest) << "hidden-two";
        browser.show();
        qCInfo(lcLogWindowTest) << "shown-two";

        // The text is read after the second show(), so it also proves that hiding the window keeps
        // the lines already collected.
        const QString text = view(browser)->toPlainText();
        QVERIFY2(
            text.contains(QLatin1String("shown-one")) && text.contains(QLatin1String("shown-two")), qPrintable(text));
        // One prefix covers both hidden lines. They are dropped for good, not held back and added
        // at the next show().
        QVERIFY(!text.contains(QLatin1String("hidden-")));
        QVERIFY(text.indexOf(QLatin1String("shown-one")) < text.indexOf(QLatin1String("shown-two")));
    }

    void oldestLinesLeave()
    {
        ConfigFile().setMaxLogLines(5);
        LogBrowser browser;
        browser.show();
        // Logs numbers 0 to 7. With a limit of 5 the first three lines (0, 1 and 2) have to go,
        // which leaves 3 to 7. The debug stream puts the space between the word and the number.
        for (int i = 0; i < 8; ++i)
            qCInfo(lcLogWindowTest) << "numbered" << i;
        LogWidget *v = view(browser);
        // Counts text blocks, so each log line must take exactly one block and no empty block may
        // trail at the end.
        QCOMPARE(v->document()->blockCount(), 5);
        QVERIFY(!v->toPlainText().contains(QLatin1String("numbered 2")));
        QVERIFY(v->document()->firstBlock().text().contains(QLatin1String("numbered 3")));
        QVERIFY(v->document()->lastBlock().text().contains(QLatin1String("numbered 7")));
    }

    // Lines logged on another thread reach the view on the GUI thread.
    void linesFromAnotherThread()
    {
        LogBrowser browser;
        browser.show();
        QThread *thread = QThread::create([] { qCInfo(lcLogWindowTest) << "from-the-worker"; });
        thread->start();
        // Blocks the GUI thread without running its event loop, so a line handed over through a
        // queued call is still pending afterwards. It also makes the delete below legal, since a
        // QThread must have finished before it is destroyed.
        QVERIFY(thread->wait(30000));
        delete thread;
        // Keeps processing events while it polls, which is what lets a queued line arrive.
        QTRY_VERIFY(view(browser)->toPlainText().contains(QLatin1String("from-the-worker")));
    }

    void search_data()
    {
        QTest::addColumn<QString>("term");
        QTest::addColumn<int>("hits");
        // Counted over the three lines logged in search(): "Alpha", "ALPHA" and the middle of
        // "xalphax" make 3.
        QTest::newRow("any case, inside words") << "alpha" << 3;
        QTest::newRow("one hit") << "Delta" << 1;
        QTest::newRow("no hit") << "omega" << 0;
    }

    void search()
    {
        QFETCH(QString, term);
        QFETCH(int, hits);
        LogBrowser browser;
        browser.show();
        for (const char *line : { "Alpha beta", "gamma ALPHA", "xalphax delta" })
            qCInfo(lcLogWindowTest) << line;

        browser.search(QStringLiteral("beta")); // highlights to be replaced
        QCOMPARE(view(browser)->extraSelections().size(), 1);

        browser.search(term);
        QCOMPARE(
            statusLabel(browser)->text(), QStringLiteral("Search term %1 with %2 search results.").arg(term).arg(hits));
        const QList<QTextEdit::ExtraSelection> selections = view(browser)->extraSelections();
        // For "alpha" this is 3 and not 4, so the "beta" highlight from the first search is gone.
        // For "omega" the list is empty, so a search without hits clears old highlights too.
        QCOMPARE(selections.size(), hits);
        for (const QTextEdit::ExtraSelection &s : selections)
            QCOMPARE(s.cursor.selectedText().toLower(), term.toLower());
    }

    void findButtonIgnoresAnEmptyTerm()
    {
        LogBrowser browser;
        browser.show();
        qCInfo(lcLogWindowTest) << "something";
        QLineEdit *field = browser.findChild<QLineEdit *>();
        field->setText(QStringLiteral("some"));
        byText<QPushButton>(browser, QStringLiteral("&Find"))->click();
        QCOMPARE(statusLabel(browser)->text(), QStringLiteral("Search term some with 1 search results."));
        field->clear();
        byText<QPushButton>(browser, QStringLiteral("&Find"))->click();
        // Status text and highlight must both stay as the previous search left them. A search that
        // did run would have rewritten the label.
        QCOMPARE(statusLabel(browser)->text(), QStringLiteral("Search term some with 1 search results."));
        QCOMPARE(view(browser)->extraSelections().size(), 1);
    }

    void save_data()
    {
        QTest::addColumn<QString>("target"); // below the test folder; empty: chooser cancelled
        QTest::addColumn<bool>("written");
        QTest::newRow("new file") << "saved.log" << true;
        // old.log starts with 100000 bytes, far more than the log text, so a save that did not
        // truncate the file would leave a tail of the old content.
        QTest::newRow("over a longer file") << "old.log" << true;
        QTest::newRow("cancelled") << "" << false;
        QTest::newRow("folder missing") << "no/such/folder/x.log" << false;
    }

    void save()
    {
        QFETCH(QString, target);
        QFETCH(bool, written);
        const QByteArray oldContent(100000, 'o');
        QVERIFY(TestUtils::writeFile(_dir->filePath(QStringLiteral("old.log")), oldContent));

        // Answers the file chooser and records captions and messages, without being handed to the
        // window. It has to exist before the button is clicked.
        ScriptedPrompter prompter;
        prompter.fileNameAnswer = target.isEmpty() ? QString() : _dir->filePath(target);
        LogBrowser browser;
        browser.show();
        qCInfo(lcLogWindowTest) << "first line";
        // Characters outside ASCII show that the file is written as UTF-8. The dash and the check
        // mark take three bytes each.
        qCInfo(lcLogWindowTest) << QStringLiteral("zweite Zeile – ✓");
        saveButton(browser)->click();

        QCOMPARE(prompter.fileCaptions, QStringList { "Save log file" });
        QVERIFY(saveButton(browser)->isEnabled());
        if (written) {
            QCOMPARE(TestUtils::readFile(prompter.fileNameAnswer), view(browser)->toPlainText().toUtf8());
            QVERIFY(prompter.messages.isEmpty());
        } else if (target.isEmpty()) {
            QVERIFY(prompter.messages.isEmpty());
            QCOMPARE(QDir(_dir->path()).entryList(QDir::Files), QStringList { "old.log" });
        } else {
            QCOMPARE(prompter.messages.size(), 1);
            QCOMPARE(prompter.messages.first().icon, QMessageBox::Critical);
            QCOMPARE(prompter.messages.first().title, QStringLiteral("Error"));
            QCOMPARE(prompter.messages.first().text,
                QStringLiteral("Could not write to log file ") + prompter.fileNameAnswer);
        }
        // Checked for each row: old.log shrinks to the size of the log text if it was the target
        // and keeps its 100000 bytes otherwise. The size is taken after toUtf8() because bytes and
        // characters differ here.
        QCOMPARE(TestUtils::readFile(_dir->filePath(QStringLiteral("old.log"))).size(),
            target == QLatin1String("old.log") ? view(browser)->toPlainText().toUtf8().size() : oldContent.size());
    }

    void debugSwitch()
    {
        LogBrowser browser;
        // The trailing space is part of the caption.
        QCheckBox *box = byText<QCheckBox>(browser, QStringLiteral("&Capture debug messages "));
        QVERIFY(box);
        Logger::instance()->setLogDebug(true); // switched elsewhere while hidden
        browser.show();
        QVERIFY(box->isChecked());
        QVERIFY(Logger::instance()->logDebug());
        box->click();
        QVERIFY(!Logger::instance()->logDebug());
        box->click();
        QVERIFY(Logger::instance()->logDebug());
    }

    void permanentLogging()
    {
        QTemporaryDir runtime;
        // The runtime directory has to be accessible to its owner alone, so the permissions are
        // set before the variable points to it.
        QVERIFY(QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // Declared after the folder and therefore destroyed before it.
        TestUtils::ScopedEnv env("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));

        ConfigFile().setAutomaticLogDir(true);
        {
            // Reading the stored setting neither writes it nor starts anything.
            LogBrowser browser;
            QCheckBox *box = byText<QCheckBox>(browser, QStringLiteral("Permanently save logs"));
            QVERIFY(box->isChecked());
            QVERIFY(box->toolTip().endsWith(Logger::instance()->temporaryFolderLogDirPath()));
            // Starting the temporary folder would switch debug logging on, as the click further
            // down shows, so false here means nothing was started.
            QVERIFY(!Logger::instance()->logDebug());
        }
        ConfigFile().setAutomaticLogDir(false);

        LogBrowser browser;
        QCheckBox *box = byText<QCheckBox>(browser, QStringLiteral("Permanently save logs"));
        QVERIFY(!box->isChecked());
        box->click();
        QVERIFY(ConfigFile().automaticLogDir());
        QVERIFY(Logger::instance()->logDebug()); // the temporary folder logs with debug lines
        QVERIFY(QFileInfo(Logger::instance()->temporaryFolderLogDirPath()).isDir());
        box->click();
        QVERIFY(!ConfigFile().automaticLogDir());
        QVERIFY(!Logger::instance()->logDebug());

        // Already writing a log file: only the setting changes.
        Logger::instance()->setLogFile(_dir->filePath(QStringLiteral("explicit.log")));
        QVERIFY(Logger::instance()->isLoggingToFile());
        // The same click as the first one, but with a log file in use it leaves debug logging off.
        box->click();
        QVERIFY(ConfigFile().automaticLogDir());
        QVERIFY(!Logger::instance()->logDebug());
    }

    void f12Closes()
    {
        LogBrowser browser;
        browser.show();
        QAction *f12 = nullptr;
        for (QAction *a : browser.actions()) {
            if (a->shortcut() == QKeySequence(Qt::Key_F12))
                f12 = a;
        }
        QVERIFY(f12);
        // Triggers the action directly, so the test needs neither keyboard focus nor an active
        // window.
        f12->trigger();
        QVERIFY(!browser.isVisible());
        QCOMPARE(browser.objectName(), QStringLiteral("LogBrowser"));
        // Closing stores the geometry under the window's object name, which is why that name is
        // pinned above.
        QVERIFY(
            !ConfigFile().getValue(QStringLiteral("geometry"), QStringLiteral("LogBrowser")).toByteArray().isEmpty());
    }
};

// The class with Q_OBJECT lives in a .cpp file, so the moc output has to be included below it.
QTEST_MAIN(TestLogBrowser)
#include "tst_logbrowser.moc"

// The browser and mail openers: what reaches the desktop (captured through
// QDesktopServices::setUrlHandler), and the warning when the desktop refuses.

#include "guiutility.h"
#include "scriptedprompter.h"

#include <QDesktopServices>
#include <QUrlQuery>
#include <QWidget>
#include <QtTest>

using namespace Brelo;

// Takes the desktop's place: QDesktopServices calls the slot by its name and the URL is kept in
// order of arrival. It must be a QObject with open() as a slot, or the lookup by name fails.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl &url) { urls.append(url); }
};

// URL handlers belong to the whole process, so init() installs them and cleanup() takes them away
// around each test and data row. A test provokes a refusal by using a scheme without a handler.
class TestGuiUtility : public QObject {
    Q_OBJECT

    UrlCatcher _catcher;

private slots:
    void init()
    {
        // The catcher outlives the single test, so without this the size checks would count URLs
        // from earlier ones.
        _catcher.urls.clear();
        // With these handlers no real browser or mail program starts. Schemes not listed here
        // still go to the platform, which browserFailure() relies on.
        for (const char *scheme : { "http", "https", "mailto" })
            QDesktopServices::setUrlHandler(QLatin1String(scheme), &_catcher, "open");
    }

    void cleanup()
    {
        // Runs after a failed test too, so no handler stays registered with a pointer to _catcher.
        // After mailFailure() the mailto handler is already gone, and removing it again changes
        // nothing.
        for (const char *scheme : { "http", "https", "mailto" })
            QDesktopServices::unsetUrlHandler(QLatin1String(scheme));
    }

    void browserGetsTheUrl()
    {
        ScriptedPrompter prompter;
        QWidget parent;
        // The encoded %26 must stay as it is: decoded to "&" it would split the query into x and a
        // second item y. The fragment has to arrive as well.
        const QUrl url(QStringLiteral("https://files.example.org/apps/activity?x=%26y#top"));
        QVERIFY(Utility::openBrowser(url, &parent));
        QCOMPARE(_catcher.urls, QList<QUrl> { url });
        QVERIFY(prompter.messages.isEmpty());
    }

    void browserFailure_data()
    {
        QTest::addColumn<bool>("withParent");
        QTest::newRow("with a parent: warning box") << true;
        QTest::newRow("without a parent: log only") << false;
    }

    void browserFailure()
    {
        QFETCH(bool, withParent);
        ScriptedPrompter prompter;
        // Created in both rows but passed on in one; the other row hands over a null parent, and
        // the failure is then visible just in the log and the return value.
        QWidget parent;
        // No handler for the scheme, and the offscreen platform opens nothing itself.
        const QUrl unhandled(QStringLiteral("obrisk-nothing://files.example.org/x"));
        // Must come before the call. QtTest also fails the test if the announced message does not
        // appear, so this line checks that the warning is logged, with and without a parent.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^QDesktopServices::openUrl failed for"));
        QVERIFY(!Utility::openBrowser(unhandled, withParent ? &parent : nullptr));
        QVERIFY(_catcher.urls.isEmpty());
        QCOMPARE(prompter.messages.size(), withParent ? 1 : 0);
        if (withParent) {
            QCOMPARE(prompter.messages.first().parent, &parent);
            QCOMPARE(prompter.messages.first().icon, QMessageBox::Warning);
            QCOMPARE(prompter.messages.first().title, QStringLiteral("Could not open browser"));
            QCOMPARE(prompter.messages.first().text,
                QStringLiteral("There was an error when launching the browser to go to URL "
                               "obrisk-nothing://files.example.org/x. Maybe no default browser is configured?"));
        }
    }

    void mailFailure()
    {
        ScriptedPrompter prompter;
        QWidget parent;
        // Undoes what init() installed for this one scheme, so that the mail link meets the same
        // refusal as the unknown scheme above.
        QDesktopServices::unsetUrlHandler(QStringLiteral("mailto"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^QDesktopServices::openUrl failed for"));
        QVERIFY(!Utility::openEmailComposer(QStringLiteral("s"), QStringLiteral("b"), &parent));
        QCOMPARE(prompter.messages.size(), 1);
        QCOMPARE(prompter.messages.first().title, QStringLiteral("Could not open email client"));
        QCOMPARE(prompter.messages.first().text,
            QStringLiteral("There was an error when launching the email client to create a new message. Maybe no "
                           "default email client is configured?"));
    }

    void mailCarriesSubjectAndBody_data()
    {
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("body");
        QTest::newRow("plain") << "I shared a file"
                               << "https://files.example.org/f/12";
        // Unencoded, this subject would be cut at the first "&": subject "a", an extra item b, and
        // everything from "#" on in the fragment.
        QTest::newRow("delimiters") << "a&b=c #1 ?x"
                                    << "line one\nline two & three = four #5";
        // A percent sign has to travel as %25, or "%41" would arrive as "A". The plus signs must
        // come back as plus signs and not as spaces.
        QTest::newRow("percent and plus") << "100% done + more"
                                          << "%41 stays %41, + stays +";
        QTest::newRow("non-ASCII") << QStringLiteral("Grüße – 文件") << QStringLiteral("Ünïcode ✓");
        // Empty values still have to give both items; a null QString compares equal to an empty
        // one.
        QTest::newRow("empty") << QString() << QString();
    }

    void mailCarriesSubjectAndBody()
    {
        QFETCH(QString, subject);
        QFETCH(QString, body);
        QVERIFY(Utility::openEmailComposer(subject, body));
        QCOMPARE(_catcher.urls.size(), 1);
        const QUrl url = _catcher.urls.first();
        QCOMPARE(url.scheme(), QStringLiteral("mailto"));
        QVERIFY(url.path().isEmpty()); // no recipient
        // What a mail client reads from the link.
        const QList<QPair<QString, QString>> items = QUrlQuery(url).queryItems(QUrl::FullyDecoded);
        // Checked before the items are accessed by index. An unescaped "&" in subject or body
        // would show here as a third item.
        QCOMPARE(items.size(), 2);
        QCOMPARE(items.at(0).first, QStringLiteral("subject"));
        QCOMPARE(items.at(0).second, subject);
        QCOMPARE(items.at(1).first, QStringLiteral("body"));
        QCOMPARE(items.at(1).second, body);
    }
};

QTEST_MAIN(TestGuiUtility)
#include "tst_guiutility.moc"

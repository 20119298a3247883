// The account setup controller against the loopback server, driven through the real setup dialog:
// server discovery, the login test, the folder step and the end.

#include "accountmanager.h"
#include "accountstate.h"
#include "configfile.h"
#include "folder.h"
#include "folderman.h"
#include "httpcredentialsgui.h"
#include "postfixlineedit.h"
#include "scriptedprompter.h"
#include "syncengine.h"
#include "syncjournaldb.h"
#include "testserver.h"
#include "testutils.h"
#include "verdanesetupwizard.h"
#include "verdanewizard.h"
#include "wizardcommon.h"

#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QSslKey>
#include <QTemporaryDir>
#include <QtTest>

using namespace Brelo;

namespace {

// The error the current page shows; empty while it shows none.
QString shownError(VerdaneWizard *wizard)
{
    // Looks for the label through the current page, so an error on a page the wizard has left is
    // not seen. A missing page or label gives an empty string, as having no error does.
    auto label
        = wizard->currentPage() ? wizard->currentPage()->findChild<QLabel *>(QStringLiteral("errorLabel")) : nullptr;
    // isHidden() is true only for a label that was hidden explicitly. isVisible() would also be
    // false while the dialog itself is not on screen, and a real error would then be missed.
    return label && !label->isHidden() ? label->text() : QString();
}

// The user types the address on the first page and presses Next.
void enterAddress(VerdaneWizard *wizard, const QString &url)
{
    wizard->currentPage()->findChild<PostfixLineEdit *>(QStringLiteral("leUrl"))->setFullText(url);
    wizard->next();
}

// Builds the JSON object that TestServer::addFault() takes. path is a regular expression, and a
// count of 0 makes the fault answer without limit, where the default of 1 uses it up after one
// match.
QJsonObject fault(const char *method, const QString &path, int status, const QJsonObject &headers = {},
    const QString &body = QString(), int count = 1)
{
    QJsonObject f { { "method", method }, { "path", path }, { "status", status }, { "count", count } };
    if (!headers.isEmpty())
        f[QStringLiteral("headers")] = headers;
    // Tests for null, not for empty: QString() leaves the body out of the fault, while an empty
    // but non-null string would still be passed on as a body.
    if (!body.isNull())
        f[QStringLiteral("body")] = body;
    return f;
}

// Lets expected paths be compared without caring how the controller ends the URL: "/sub/" and
// "/sub" both give "/sub", and "/" gives an empty string, which is what the tables use for the
// root.
QString withoutTrailingSlash(QString path)
{
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

// A reply with a scheme, an error and headers, for the downgrade rule.
class ScriptedReply : public QNetworkReply {
public:
    // The setters for URL, error and headers are protected in QNetworkReply, so a subclass has to
    // fill them in. Nothing is sent; the reply is in its final state as soon as it is constructed.
    ScriptedReply(const QUrl &url, NetworkError error, bool hsts)
    {
        setUrl(url);
        setError(error, QString());
        if (hsts)
            setRawHeader("Strict-Transport-Security", "max-age=1");
        open(ReadOnly);
    }
    void abort() override { }
    // Reports that there is no data to read. This and abort() are pure virtual in the base classes
    // and must exist for the class to be instantiated.
    qint64 readData(char *, qint64) override { return -1; }
};

}

// Takes the result code that the setup reports at its end. It keeps a list instead of the last
// value, so a setup that reports twice shows up as two entries.
class Receiver : public QObject {
    Q_OBJECT
public:
    // In the order received; the tests expect 0 for a rejected dialog and 1 for an accepted one.
    QList<int> results;
public slots:
    void done(int result) { results << result; }
};

class TestVerdaneSetupWizard : public QObject {
    Q_OBJECT

    QTemporaryDir _configDir;
    QTemporaryDir _dataDir;
    FolderMan *_folderMan = nullptr;
    // Shared by all test functions. The reject() in cleanup() can still add a 0 after a test has
    // ended, which is why startSetup() empties the list before each new dialog.
    Receiver _receiver;

    // Opens the dialog through the same static entry point for every test and returns the running
    // instance. The pointer belongs to the controller and is not to be used once the dialog has
    // closed.
    VerdaneWizard *startSetup()
    {
        _receiver.results.clear();
        VerdaneSetupWizard::runWizard(&_receiver, SLOT(done(int)));
        return VerdaneSetupWizard::runningWizard();
    }

    // QVERIFY in a helper marks the test as failed but returns from the helper alone; the calling
    // test carries on with its next statement.
    static void addFaults(TestServer &server, const QJsonArray &faults)
    {
        for (const QJsonValue &f : faults)
            QVERIFY(server.addFault(f.toObject()));
    }

    // The password page, reached as the controller reaches it once the server is known: the user
    // types the login and presses Next, which starts the connection test.
    static void logIn(VerdaneWizard *wizard, const QUrl &address, const QString &user, const QString &password)
    {
        wizard->currentPage()->findChild<PostfixLineEdit *>(QStringLiteral("leUrl"))->setFullText(address.toString());
        // Sets the address on the account directly, so no server discovery runs and a test can aim
        // its faults at the login step. It has to come before setAuthType(), which leaves the
        // address page.
        wizard->account()->setUrl(address);
        wizard->setAuthType(DetermineAuthTypeJob::HttpBasic);
        // A plain comparison without waiting: setAuthType() must have switched the page by the
        // time it returns, since the next lines look for the login fields on the current page.
        QCOMPARE(wizard->currentId(), int(WizardCommon::PageHttpCreds));
        wizard->currentPage()->findChild<QLineEdit *>(QStringLiteral("leUsername"))->setText(user);
        wizard->currentPage()->findChild<QLineEdit *>(QStringLiteral("lePassword"))->setText(password);
        wizard->next();
    }

    // Shortcut for tests about the folder step. It needs a started server and a dialog still on
    // its address page, and returns once the login test has passed; a time-out fails the test.
    static void toAdvancedPage(VerdaneWizard *wizard, const TestServer &server)
    {
        logIn(wizard, server.url(), server.login(), server.password());
        QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(WizardCommon::PageAdvancedSetup), 20000);
    }

    // The setup log as it stood when the dialog closed.
    static std::shared_ptr<QStringList> logWhenClosed(VerdaneWizard *wizard)
    {
        // The list is shared between the caller and the lambda because the dialog goes away after
        // closing and its log with it. It stays empty until finished() fires, so this must be
        // called before the action that closes the dialog.
        auto log = std::make_shared<QStringList>();
        QObject::connect(wizard, &QDialog::finished, wizard, [wizard, log] { *log = wizard->setupLog(); });
        return log;
    }

    // A server living below prefix; answers the host's root URL, where the user starts.
    static QUrl startBehindPrefix(TestServer &server, const QString &prefix)
    {
        // With the prefix "/sub" the server's own URL ends in /sub, while the returned one has the
        // same host and port but the path "/". With an empty prefix the two places are the same.
        TestServer::Options options;
        options.prefix = prefix;
        if (!server.start(options)) {
            qWarning() << server.errorString();
            // An invalid URL signals the failed start; callers check isValid() before using it.
            return QUrl();
        }
        QUrl base = server.url();
        base.setPath(QStringLiteral("/"));
        return base;
    }

private slots:
    void initTestCase()
    {
        // Paths are redirected before the FolderMan is constructed, so whatever it reads from then
        // on comes from the temporary directories and not from the settings of the user running
        // the tests.
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(ConfigFile::setConfDir(_configDir.path()));
        qputenv("XDG_DATA_HOME", _dataDir.path().toUtf8());
        // Removes the minimum age for uploads, so a file written a moment before a sync does not
        // count as too new.
        SyncEngine::minimumFileAgeForUpload = 0;
        // One instance serves the whole run and is owned by the test object; cleanup() empties it
        // between tests instead of creating it anew.
        _folderMan = new FolderMan(this);
    }

    // Qt Test runs this after every test function and every data row, also after a failed one, so
    // each row starts with no dialog, default time-outs, no folders, no accounts and syncing
    // switched on.
    void cleanup()
    {
        if (VerdaneWizard *wizard = VerdaneSetupWizard::runningWizard())
            wizard->reject();
        // The dialog does not disappear within reject() itself, so the event loop has to run until
        // the controller reports none. Otherwise the next runWizard() would find the old dialog
        // still open and merely raise it.
        QTRY_VERIFY(!VerdaneSetupWizard::runningWizard());
        VerdaneSetupWizard::setTimeouts({});
        _folderMan->unloadAndDeleteAllFolders();
        AccountManager::instance()->shutdown();
        // remove() with an empty key deletes everything in the current group, here every saved
        // account.
        ConfigFile::settingsWithGroup(QStringLiteral("Accounts"))->remove(QString());
        // Starting a setup switches syncing off, as testOneSetupAtATime() checks, so it is
        // switched on again for the next test.
        _folderMan->setSyncEnabled(true);
    }

    void testOneSetupAtATime()
    {
        VerdaneWizard *wizard = startSetup();
        QVERIFY(wizard);
        // Syncing must stay off while the dialog is open; the setup does not leave it running in
        // the background.
        QVERIFY(!_folderMan->syncEnabled());
        AccountPtr account = wizard->account();
        QVERIFY(account);
        QVERIFY(QDir(wizard->property("localFolder").toString()).isAbsolute());

        // A second call only raises the open dialog.
        VerdaneSetupWizard::runWizard(&_receiver, SLOT(done(int)));
        // Same dialog and same account: the second call must neither replace the dialog nor reset
        // what the user has entered so far.
        QCOMPARE(VerdaneSetupWizard::runningWizard(), wizard);
        QCOMPARE(wizard->account(), account);
        QVERIFY(VerdaneSetupWizard::bringWizardToFrontIfVisible());

        // Closing registers nothing and reports 0; the next call starts afresh.
        wizard->reject();
        // The result and the removal of the dialog are awaited separately, because both arrive
        // through the event loop and the report may come before the dialog is gone.
        QTRY_COMPARE(_receiver.results, QList<int> { 0 });
        QTRY_VERIFY(!VerdaneSetupWizard::runningWizard());
        QVERIFY(!VerdaneSetupWizard::bringWizardToFrontIfVisible());
        QVERIFY(AccountManager::instance()->accounts().isEmpty());
        VerdaneWizard *second = startSetup();
        QVERIFY(second);
        QVERIFY(second->account() != account);
    }

    void testAddressScheme_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("scheme");
        QTest::newRow("no scheme") << "example.invalid/x"
                                   << "https";
        QTest::newRow("http") << "http://example.invalid"
                              << "http";
        QTest::newRow("https") << "https://example.invalid"
                               << "https";
        QTest::newRow("capitals") << "HTTP://example.invalid"
                                  << "https";
    }

    void testAddressScheme()
    {
        QFETCH(QString, typed);
        QFETCH(QString, scheme);
        VerdaneWizard *wizard = startSetup();
        // The check itself starts queued; the address is taken at once.
        emit wizard->determineAuthType(typed);
        // Read without returning to the event loop, so the result depends on the typed text alone
        // and not on any network answer.
        QCOMPARE(wizard->account()->url().scheme(), scheme);
    }

    // Each row gives the faults the server plays and where discovery has to end. The path patterns
    // see the full request path including the prefix, so "^/status.php$" matches at the host's
    // root but not below /sub.
    void testStatusCheck_data()
    {
        QTest::addColumn<QString>("prefix"); // where the server really lives
        QTest::addColumn<QJsonArray>("faults"); // paths: "@" is replaced by the server's base URL
        QTest::addColumn<QString>("outcome"); // "found", "failed" or "timeout"
        QTest::addColumn<QString>("accountPath");
        QTest::addColumn<QString>("serverText"); // in the message box, as plain text; empty: none

        QTest::newRow("found") << "" << QJsonArray() << "found"
                               << ""
                               << "";
        // The single 404 uses up the request at the root. The controller then tries the /pellarin
        // sub-path, finds the server there and must keep that path in the account.
        QTest::newRow("404 then the sub-path") << "" << QJsonArray { fault("GET", "^/status.php$", 404) } << "found"
                                               << "/pellarin"
                                               << "";
        QTest::newRow("301 then status") << "/sub"
                                         << QJsonArray { fault(
                                                "GET", "^/status.php$", 301, { { "Location", "@sub/status.php" } }) }
                                         << "found"
                                         << "/sub"
                                         << "";
        // Here the redirect answers the request for the bare address. A permanent redirect moves
        // the account to /sub first, and status.php is then found below it.
        QTest::newRow("probe 301 moves the address")
            << "/sub" << QJsonArray { fault("GET", "^/$", 301, { { "Location", "@sub/" } }) } << "found"
            << "/sub"
            << "";
        // The chain starts with a temporary redirect, so the 301 behind it must not move the
        // address. The check goes on at the root, where no server lives, and fails with the
        // account path unchanged.
        QTest::newRow("302 then 301 keeps the address")
            << "/sub"
            << QJsonArray { fault("GET", "^/$", 302, { { "Location", "@a" } }),
                   fault("GET", "^/a$", 301, { { "Location", "@sub/" } }) }
            << "failed"
            << ""
            << "";
        // The pattern has no leading "^" and the count is 0, so the retry below the sub-path gets
        // the 500 as well. The message must show the body trimmed of its outer blank lines, with
        // its tags as literal text.
        QTest::newRow("500 with an HTML body")
            << ""
            << QJsonArray { fault("GET", "status.php$", 500, { { "Content-Type", "text/html" } },
                   "\n  <h1>Broken</h1><a href=\"http://elsewhere.invalid/\">log in</a>\n\n", 0) }
            << "failed"
            << ""
            << "<h1>Broken</h1><a href=\"http://elsewhere.invalid/\">log in</a>";
        // The delay has to outlast the short time-outs that testStatusCheck() installs. If either
        // is changed, the other must still fit, or the row ends in another outcome.
        QJsonObject slow { { "method", "GET" }, { "path", "status.php$" }, { "delay", 2 }, { "count", 0 } };
        QTest::newRow("time-out") << "" << QJsonArray { slow } << "timeout"
                                  << ""
                                  << "";
    }

    void testStatusCheck()
    {
        QFETCH(QString, prefix);
        QFETCH(QJsonArray, faults);
        QFETCH(QString, outcome);
        QFETCH(QString, accountPath);
        QFETCH(QString, serverText);

        TestServer server;
        const QUrl base = startBehindPrefix(server, prefix);
        QVERIFY(base.isValid());
        // Redirect targets need the server's port, which is known only after the start. The base
        // URL ends in a slash, so "@sub/" becomes the base followed by "sub/" with no doubled
        // slash.
        QJsonArray resolved;
        for (QJsonValue f : faults) {
            QJsonObject o = f.toObject();
            QJsonObject headers = o[QStringLiteral("headers")].toObject();
            if (headers.contains("Location"))
                headers["Location"] = headers["Location"].toString().replace("@", base.toString());
            // A fault without headers stays as it is; toObject() on the missing key yields an
            // empty object, which is not written back.
            if (!headers.isEmpty())
                o[QStringLiteral("headers")] = headers;
            resolved << o;
        }
        addFaults(server, resolved);
        // Short limits keep the time-out row quick. They must be set before the address is
        // entered, since the check starts there.
        VerdaneSetupWizard::setTimeouts({ 500, 500, 300 });

        // Answers the dialogs and message boxes the controller would open, which would otherwise
        // block the test waiting for a user, and records them for the checks below.
        ScriptedPrompter prompter;
        VerdaneWizard *wizard = startSetup();
        enterAddress(wizard, base.toString());
        if (outcome == QLatin1String("found")) {
            QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(WizardCommon::PageHttpCreds), 20000);
            QVERIFY(shownError(wizard).isEmpty());
            QVERIFY(wizard->setupLog().first().contains(QStringLiteral("Successfully connected to")));
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(!shownError(wizard).isEmpty(), 20000);
            const QString text = shownError(wizard);
            QVERIFY2(text.startsWith(outcome == QLatin1String("timeout") ? "Timeout while trying to connect to"
                                                                         : "Failed to connect to"),
                qPrintable(text));
            QCOMPARE(prompter.execCalls, 0); // plain http: nothing to fall back to
            QCOMPARE(wizard->currentId(), int(WizardCommon::PageServerAddress));
        }
        // Checked for failures as well: a discovery that fails must leave the account at the
        // address that was entered.
        QCOMPARE(withoutTrailingSlash(wizard->account()->url().path()), accountPath);
        if (serverText.isEmpty()) {
            QVERIFY(prompter.messages.isEmpty());
        } else {
            QCOMPARE(prompter.messages.size(), 1);
            QCOMPARE(prompter.messages.first().text,
                QStringLiteral("The server reported the following error:\n\n") + serverText);
        }
    }

    // Advice to try plain http is expected when an https request failed, the server sent no HSTS
    // header and the error leaves the connection itself in doubt. A refused connection or a 500
    // qualifies; 401 and 404 do not, as they show that a server answered, nor does an unknown
    // host, which http would not find either.
    void testDowngradeAdvice_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<int>("error");
        QTest::addColumn<bool>("hsts");
        QTest::addColumn<bool>("advised");
        QTest::newRow("https refused") << "https://h/" << int(QNetworkReply::ConnectionRefusedError) << false << true;
        QTest::newRow("https server error") << "https://h/" << int(QNetworkReply::InternalServerError) << false << true;
        QTest::newRow("with HSTS") << "https://h/" << int(QNetworkReply::ConnectionRefusedError) << true << false;
        QTest::newRow("http") << "http://h/" << int(QNetworkReply::ConnectionRefusedError) << false << false;
        QTest::newRow("host not found") << "https://h/" << int(QNetworkReply::HostNotFoundError) << false << false;
        QTest::newRow("404") << "https://h/" << int(QNetworkReply::ContentNotFoundError) << false << false;
        QTest::newRow("401") << "https://h/" << int(QNetworkReply::AuthenticationRequiredError) << false << false;
        QTest::newRow("no error") << "https://h/" << int(QNetworkReply::NoError) << false << false;
    }

    void testDowngradeAdvice()
    {
        QFETCH(QString, url);
        QFETCH(int, error);
        QFETCH(bool, hsts);
        QFETCH(bool, advised);
        // The error travels through the table as an int and is cast back here. The rule is
        // evaluated synchronously on the reply, so neither a server nor the event loop is
        // involved.
        ScriptedReply reply(QUrl(url), QNetworkReply::NetworkError(error), hsts);
        QCOMPARE(VerdaneSetupWizard::checkDowngradeAdvised(&reply), advised);
    }

    // Both rows end in the same https failure; the one difference is whether https had worked
    // earlier in the same dialog. If it had, the user must not be offered plain http.
    void testNoDowngradeAfterHttpsFound_data()
    {
        QTest::addColumn<bool>("foundFirst");
        QTest::addColumn<bool>("retryOffered");
        QTest::newRow("https never reached") << false << true;
        QTest::newRow("https found earlier in the setup") << true << false;
    }

    void testNoDowngradeAfterHttpsFound()
    {
        QFETCH(bool, foundFirst);
        QFETCH(bool, retryOffered);

        TestServer server;
        TestServer::Options options;
        options.tls = TestServer::Options::Tls::CaSigned;
        QVERIFY2(server.start(options), qPrintable(server.errorString()));
        QSslConfiguration trusted = QSslConfiguration::defaultConfiguration();
        // A copy taken before the test's root certificate is added, so that the process-wide
        // default can be put back for the tests that follow.
        const QSslConfiguration before = trusted;
        trusted.addCaCertificate(server.rootCertificate().certificate);
        // The controller's requests use the default configuration, so the test's CA has to be in
        // it before the dialog starts; otherwise the handshake would fail and https would never
        // count as found.
        QSslConfiguration::setDefaultConfiguration(trusted);
        VerdaneSetupWizard::setTimeouts({ 5000, 5000, 300 });

        ScriptedPrompter prompter;
        VerdaneWizard *wizard = startSetup();
        // A complete discovery over https, then back to the address page in the same dialog, so
        // that what the controller remembers of the first attempt is still there for the second.
        if (foundFirst) {
            enterAddress(wizard, server.url().toString());
            QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(WizardCommon::PageHttpCreds), 20000);
            wizard->back();
        }
        QCOMPARE(wizard->currentId(), int(WizardCommon::PageServerAddress));
        // The user goes back and tries again; now every answer is a server error.
        QVERIFY(server.addFault(fault("GET", ".", 500, {}, QString(), 0)));
        wizard->currentPage()
            ->findChild<PostfixLineEdit *>(QStringLiteral("leUrl"))
            ->setFullText(server.url().toString());
        emit wizard->determineAuthType(server.url().toString());
        QTRY_VERIFY_WITH_TIMEOUT(!shownError(wizard).isEmpty(), 20000);
        // Restored once the error has appeared, because the requests up to that point still need
        // the test's CA.
        QSslConfiguration::setDefaultConfiguration(before);
        // The plain-http question is the connection-method dialog, rejected by the script.
        QCOMPARE(prompter.execCalls, retryOffered ? 1 : 0);
        // The wording about a connection in the clear must appear exactly when the retry was
        // offered.
        QCOMPARE(shownError(wizard).contains(QStringLiteral("in the clear")), retryOffered);
    }

    // Each row alters the answer to the PROPFIND that tests the login. location and status are
    // alternatives; rows with neither talk to the undisturbed server.
    void testConnectionTest_data()
    {
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QString>("location"); // of a 301 of the first PROPFIND; "@" the base URL
        QTest::addColumn<int>("redirects"); // how often the PROPFIND is redirected (0 = always)
        QTest::addColumn<int>("status"); // a fault answer of the PROPFIND instead, with a body
        QTest::addColumn<bool>("rightPassword");
        QTest::addColumn<QString>("error"); // start of the message; empty: success
        QTest::addColumn<QString>("accountPath");

        QTest::newRow("success") << ""
                                 << "" << 0 << 0 << true << ""
                                 << "";
        // The login was accepted if the server gets as far as saying that the path does not exist,
        // so a 404 must lead on to the next page.
        QTest::newRow("404 counts as success") << ""
                                               << "" << 0 << 404 << true << ""
                                               << "";
        // A redirect that ends in the DAV path on the same host is followed and moves the account:
        // /sub/remote.php/webdav/ without the DAV part leaves /sub.
        QTest::newRow("redirect to the DAV path below a prefix") << "/sub"
                                                                 << "@sub/remote.php/webdav/" << 1 << 0 << true << ""
                                                                 << "/sub";
        // localhost reaches the same machine, but the host name differs from the one in the
        // account's address, so the redirect must be refused; the credentials would otherwise go
        // to a different host name.
        QTest::newRow("redirect to another host") << "/sub"
                                                  << "http://localhost:%1/sub/remote.php/webdav/" << 1 << 0 << true
                                                  << "The authenticated request to the server was redirected to"
                                                  << "";
        // The host is right, but the target does not end in the DAV path, as with a login page, so
        // the redirect is refused and the address stays.
        QTest::newRow("redirect elsewhere on the host")
            << ""
            << "@login" << 1 << 0 << true << "The authenticated request to the server was redirected to"
            << "";
        // The redirect points back at the requested URL and never runs out, so only the
        // controller's own limit can end it.
        QTest::newRow("redirect loop") << ""
                                       << "@remote.php/webdav/" << 0 << 0 << true
                                       << "The authenticated request to the server was redirected to"
                                       << "";
        QTest::newRow("wrong password") << ""
                                        << "" << 0 << 0 << false << "Access forbidden by server."
                                        << "";
        QTest::newRow("server message escaped") << ""
                                                << "" << 0 << 500 << true << "Server replied &quot;500"
                                                << "";
    }

    void testConnectionTest()
    {
        QFETCH(QString, prefix);
        QFETCH(QString, location);
        QFETCH(int, redirects);
        QFETCH(int, status);
        QFETCH(bool, rightPassword);
        QFETCH(QString, error);
        QFETCH(QString, accountPath);

        TestServer server;
        const QUrl base = startBehindPrefix(server, prefix);
        QVERIFY(base.isValid());
        if (!location.isEmpty()) {
            // Fills in the base URL first, then the port for the row that has a %1; the other
            // locations have no place marker and keep their text.
            location = location.replace("@", base.toString()).arg(base.port());
            // The pattern is anchored at the root, so in the /sub row the followed request no
            // longer matches and reaches the real server.
            QVERIFY(server.addFault(
                fault("PROPFIND", "^/remote.php/webdav/?$", 301, { { "Location", location } }, QString(), redirects)));
        }
        // Contains markup on purpose. It is escaped once in the body so that the XML is valid, and
        // parsing turns it back into plain text. The page must then show it escaped again, so that
        // "<b>" appears as text and not as bold type.
        const QString serverMessage = QStringLiteral("<b>disk</b> & more");
        if (status) {
            QVERIFY(server.addFault(fault("PROPFIND", "webdav/?$", status, { { "Content-Type", "application/xml" } },
                "<?xml version=\"1.0\"?><d:error xmlns:d=\"DAV:\" xmlns:s=\"http://sabredav.org/ns\"><s:message>"
                    + serverMessage.toHtmlEscaped() + "</s:message></d:error>")));
        }

        VerdaneWizard *wizard = startSetup();
        wizard->account()->setUrl(base);
        logIn(wizard, base, server.login(), rightPassword ? server.password() : QStringLiteral("wrong"));
        if (error.isEmpty()) {
            QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(WizardCommon::PageAdvancedSetup), 20000);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(!shownError(wizard).isEmpty(), 20000);
            const QString text = shownError(wizard);
            QVERIFY2(text.startsWith(error), qPrintable(text));
            // A failed login test must leave the user on the password page to correct the entry.
            QCOMPARE(wizard->currentId(), int(WizardCommon::PageHttpCreds));
            if (status)
                QVERIFY2(text.contains(serverMessage.toHtmlEscaped()), qPrintable(text));
        }
        // The failed rows expect an empty path here, so a refused redirect must not have moved the
        // account.
        QCOMPARE(withoutTrailingSlash(wizard->account()->url().path()), accountPath);
        // A failed test never signs the account out: its credentials stay in place.
        QVERIFY(wizard->account()->credentials());
        // location has been expanded by now. Its ending together with redirects == 0 singles out
        // the loop row.
        if (location.endsWith(QLatin1String("remote.php/webdav/")) && redirects == 0) {
            int propfinds = 0;
            for (const QJsonValue &e : server.requestLog())
                propfinds += e[QStringLiteral("method")].toString() == QLatin1String("PROPFIND");
            // The first request plus each redirect followed: with a limit of 3, for example, the
            // server would log 4 PROPFINDs before the controller gives up.
            QCOMPARE(propfinds, VerdaneSetupWizard::maxAuthRedirects + 1);
        }
    }

    void testRemoteFolder_data()
    {
        QTest::addColumn<int>("mkcolStatus"); // 0: the server answers itself
        QTest::addColumn<bool>("exists"); // the folder is there, but the HEAD says 404
        QTest::addColumn<bool>("success");
        QTest::addColumn<QString>("error");

        QTest::newRow("201 created") << 0 << false << true << "";
        // The folder exists, but the faked 404 for HEAD makes the client believe it does not. It
        // sends the MKCOL, the server answers 405, and that must count as success.
        QTest::newRow("405 exists") << 0 << true << true << "";
        // A status without a text of its own gets the general message with the code in it, while
        // the 403 and 401 rows below each expect their own wording.
        QTest::newRow("409") << 409 << false << false << "The folder creation resulted in HTTP error code 409";
        QTest::newRow("403") << 403 << false << false
                             << "Remote folder Photos creation failed with error <tt>403</tt>.";
        QTest::newRow("401") << 401 << false << false
                             << "The remote folder creation failed because the provided credentials are wrong!";
    }

    void testRemoteFolder()
    {
        QFETCH(int, mkcolStatus);
        QFETCH(bool, exists);
        QFETCH(bool, success);
        QFETCH(QString, error);

        TestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        if (exists) {
            // Created directly in the server's file tree, without a request that would use up a
            // fault.
            QVERIFY(QDir().mkpath(server.filesPath(QStringLiteral("Photos"))));
            QVERIFY(server.addFault(fault("HEAD", "Photos$", 404)));
        }
        if (mkcolStatus)
            QVERIFY(server.addFault(fault("MKCOL", "Photos$", mkcolStatus)));

        VerdaneWizard *wizard = startSetup();
        // Below the home folder: the page measures the free space of a folder still to be created there.
        QTemporaryDir local(QDir::homePath() + QStringLiteral("/tst_setup-XXXXXX"));
        // The parent "new" does not exist either, so the setup has to create more than one level.
        const QString localFolder = local.path() + QStringLiteral("/new/Sync");
        // Set before the advanced page is reached, since the proposal is worked out on the way
        // there. An unused path is kept; testLocalFolderProposalAndStartFromScratch() covers one
        // that is taken.
        wizard->setProperty("localFolder", localFolder);
        toAdvancedPage(wizard, server);
        auto closedLog = logWhenClosed(wizard);
        // Emits what the page would send, which lets the test name the remote folder itself. The
        // log has to be hooked up before this, because success closes the dialog.
        emit wizard->createLocalAndRemoteFolders(localFolder, QStringLiteral("Photos"));

        // Success closes the dialog as accepted once the MKCOL answered; a failure stays on the page.
        if (success) {
            QTRY_COMPARE_WITH_TIMEOUT(_receiver.results, QList<int> { 1 }, 20000);
            QVERIFY(QFileInfo(server.filesPath(QStringLiteral("Photos"))).isDir());
            QVERIFY(closedLog->filter(QStringLiteral("Successfully connected to")).size() >= 1);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(!shownError(wizard).isEmpty(), 20000);
            QVERIFY2(shownError(wizard).startsWith(error), qPrintable(shownError(wizard)));
            // The log must end with the failure, in addition to the message on the page.
            QVERIFY(wizard->setupLog().last().contains(QStringLiteral("could not be established")));
            QCOMPARE(wizard->currentId(), int(WizardCommon::PageAdvancedSetup));
            QVERIFY(_receiver.results.isEmpty());
        }
        // Holds for the failing rows too: the local folder is made even when the remote one cannot
        // be.
        QVERIFY(QFileInfo(localFolder).isDir());
    }

    // A fresh config, the dialog driven page by page the way a user does it, ending in the first sync.
    void testWholeSetup()
    {
        TestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        // Put on the server before the setup begins, so the first sync at the end has something to
        // download.
        QVERIFY(TestUtils::writeFile(server.filesPath(QStringLiteral("Docs/readme.txt")), "hello"));

        VerdaneWizard *wizard = startSetup();
        // Below the home folder: the page measures the free space of a folder still to be created there.
        QTemporaryDir local(QDir::homePath() + QStringLiteral("/tst_setup-XXXXXX"));
        const QString localFolder = local.path() + QStringLiteral("/Obrisk");
        // Replaces the default proposal, so the test never touches a sync folder in the user's
        // real home.
        wizard->setProperty("localFolder", localFolder);

        // Address page.
        enterAddress(wizard, server.url().toString());
        QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(WizardCommon::PageHttpCreds), 20000);
        // Password page.
        wizard->currentPage()->findChild<QLineEdit *>(QStringLiteral("leUsername"))->setText(server.login());
        wizard->currentPage()->findChild<QLineEdit *>(QStringLiteral("lePassword"))->setText(server.password());
        wizard->next();
        QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(WizardCommon::PageAdvancedSetup), 20000);
        // Advanced page: Next creates the folders; the dialog closes as accepted once they exist.
        auto closedLog = logWhenClosed(wizard);
        // The wizard's button follows isComplete(), but a direct call of next() does not look at
        // it, so the test has to wait for it itself.
        QTRY_VERIFY_WITH_TIMEOUT(wizard->currentPage()->isComplete(), 20000);
        wizard->next();
        QTRY_COMPARE_WITH_TIMEOUT(_receiver.results, QList<int> { 1 }, 20000);
        // Exactly one entry, so an account added twice would fail here; the whole log is printed
        // in that case.
        QVERIFY2(closedLog->filter(QStringLiteral("was set up")).size() == 1, qPrintable(closedLog->join("|")));

        // The account is registered and saved, the folder added.
        QCOMPARE(AccountManager::instance()->accounts().size(), 1);
        AccountStatePtr state = AccountManager::instance()->accounts().first();
        QCOMPARE(state->account()->url(), server.url());
        // Looks in the settings and not just in memory: the account must be saved in a group named
        // after its id.
        QVERIFY(
            ConfigFile::settingsWithGroup(QStringLiteral("Accounts"))->childGroups().contains(state->account()->id()));
        QCOMPARE(_folderMan->map().size(), 1);
        Folder *folder = _folderMan->map().first();
        // The folder reports its path with a trailing slash, although it was entered without one.
        QCOMPARE(folder->path(), localFolder + QLatin1Char('/'));
        // settings() hands over a new object, which the caller has to delete.
        std::unique_ptr<QSettings> accountSettings(state->settings());
        accountSettings->beginGroup(QStringLiteral("Folders"));
        // The folder's definition is saved below its account, in a group named after the folder's
        // alias.
        QCOMPARE(accountSettings->childGroups(), QStringList { folder->alias() });

        // The application switches syncing on again; the first sync brings the files.
        // What the account registry's wiring does in the program: connection reports reach the folders.
        connect(state.data(), &AccountState::stateChanged, _folderMan, &FolderMan::slotAccountStateChanged);
        // The signal is connected before this and before the connectivity check, so the change to
        // connected cannot slip past the folder manager.
        _folderMan->setSyncEnabled(true);
        state->checkConnectivity();
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(localFolder + QStringLiteral("/Docs/readme.txt")), 30000);
        QTRY_VERIFY(!VerdaneSetupWizard::runningWizard());
    }

    // An existing proposal is replaced by a free variant; a chosen non-empty folder synced from
    // scratch keeps its old content as a backup beside it.
    void testLocalFolderProposalAndStartFromScratch()
    {
        TestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        QTemporaryDir local(QDir::homePath() + QStringLiteral("/tst_setup-XXXXXX"));
        const QString localFolder = local.path() + QStringLiteral("/Obrisk");
        // A folder that exists and is not empty, so the proposal is taken and a clean start has
        // something to preserve.
        QVERIFY(TestUtils::writeFile(localFolder + QStringLiteral("/old.txt"), "old"));

        VerdaneWizard *wizard = startSetup();
        wizard->setProperty("localFolder", localFolder);
        toAdvancedPage(wizard, server);
        // With Obrisk in use, the proposal becomes Obrisk2.
        QCOMPARE(wizard->property("localFolder").toString(), localFolder + QLatin1Char('2'));

        // The user picks the old folder again and asks for a clean start.
        wizard->setProperty("localFolder", localFolder);
        // Set after the advanced page has made its proposal, together with the folder, as a user
        // would change both on that page.
        wizard->setField(QStringLiteral("VelkSyncFromScratch"), true);
        wizard->next();
        QTRY_COMPARE_WITH_TIMEOUT(_receiver.results, QList<int> { 1 }, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(_folderMan->map().size(), 1, 20000);
        QVERIFY(QFileInfo(localFolder).isDir());
        // The server holds no such file, so old.txt could be here only if the old content had been
        // left in place.
        QVERIFY(!QFileInfo::exists(localFolder + QStringLiteral("/old.txt")));
        const QStringList siblings = QDir(local.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        QCOMPARE(siblings.size(), 2); // the folder and its backup
        bool backedUp = false;
        // Searches both directories, so the test does not depend on how the backup is named. As
        // old.txt is missing from the new folder, a hit has to come from the backup.
        for (const QString &name : siblings)
            backedUp |= QFileInfo::exists(local.path() + QLatin1Char('/') + name + QStringLiteral("/old.txt"));
        QVERIFY(backedUp);
    }

    void testSkipFolders()
    {
        TestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        VerdaneWizard *wizard = startSetup();
        // Supplies by hand the address and login that the earlier pages would have collected,
        // because the signal below is emitted straight from the first page.
        wizard->account()->setUrl(server.url());
        wizard->account()->setCredentials(
            new HttpCredentialsGui(server.login(), server.password(), QSslCertificate(), QSslKey()));
        emit wizard->skipFolderConfiguration();
        QTRY_COMPARE(_receiver.results, QList<int> { 1 });
        QTRY_VERIFY(!VerdaneSetupWizard::runningWizard());
        // Gives a second report time to arrive. The comparison above could succeed just before a
        // duplicate came in; the one below would then see two entries.
        QTest::qWait(50);
        QCOMPARE(_receiver.results, QList<int> { 1 });
        QCOMPARE(AccountManager::instance()->accounts().size(), 1);
        // The account is registered, but skipping the folder step must not add a folder.
        QVERIFY(_folderMan->map().isEmpty());
    }
};

// Supplies main() with the application object that widgets need. The moc output is included after
// it because this source file itself declares classes with Q_OBJECT.
QTEST_MAIN(TestVerdaneSetupWizard)
#include "tst_verdanesetupwizard.moc"

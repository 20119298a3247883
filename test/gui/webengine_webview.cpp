// The embedded login browser under Xvfb: the login page of the test server handing the login
// over through the "pel" scheme, and hand-overs that must be refused (a foreign frame, a page
// of another host, another server named); pop-ups, request header, and the wizard's web-login page.

#include "account.h"
#include "basicauthcredentials.h"
#include "browserstandin.h"
#include "configfile.h"
#include "guiprompter.h"
#include "localhttpserver.h"
#include "testserver.h"
#include "verdanewizard.h"
#include "webenginetestmain.h"
#include "webflowcredentials.h"
#include "webflowcredentialsdialog.h"
#include "webview.h"
#include "webviewloader.h"
#include "webviewpage.h"
#include "webviewpageurlschemehandler.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWebEnginePage>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QtTest>

#include <memory>

using namespace Brelo;

namespace {

// Upper bound in milliseconds for the waits on the web engine. A wait ends as soon as its signal
// arrives, so only a failing run takes this long.
const int LoadTimeout = 60000;

// Records what the program asks the desktop to open for schemes a page must never reach.
class OtherSchemes : public QObject {
    Q_OBJECT
public:
    OtherSchemes()
    {
        // URL handlers are process-wide and call the slot by its name, so "open" here must match
        // the slot below.
        for (const char *scheme : { "file", "smb" })
            QDesktopServices::setUrlHandler(QLatin1String(scheme), this, "open");
    }
    ~OtherSchemes() override
    {
        // Gives the schemes back to the desktop's normal handling before this object goes, so
        // later tests are not affected.
        for (const char *scheme : { "file", "smb" })
            QDesktopServices::unsetUrlHandler(QLatin1String(scheme));
    }
    QList<QUrl> opened;
public slots:
    void open(const QUrl &url) { opened.append(url); }
};

// Answers the certificate question, recording what it asked.
class CertificateAnswer : public GuiPrompter {
public:
    // Puts itself in as the process-wide prompter, so it has to exist before the page load that
    // raises the question.
    explicit CertificateAnswer(int answer)
        : _answer(answer)
    {
        GuiPrompter::setInstance(this);
    }
    // Clears the instance so that the global pointer does not outlive this object.
    ~CertificateAnswer() override { GuiPrompter::setInstance(nullptr); }
    // Returns the prepared answer at once without showing the dialog, so the load goes on with no
    // user present. A dialog that is not a message box gets the same answer but leaves no record.
    int exec(QDialog *dialog) override
    {
        auto box = qobject_cast<QMessageBox *>(dialog);
        if (box) {
            asked << box->informativeText();
            // Compares the two buttons as the same base type, since defaultButton() and button()
            // return different pointer types. The flag describes the latest box only.
            defaultNo = static_cast<QAbstractButton *>(box->defaultButton()) == box->button(QMessageBox::No);
        }
        return _answer;
    }
    QStringList asked;
    bool defaultNo = false;

private:
    int _answer;
};

// Made through the loader, as the program makes it: the module's entry point registers the
// scheme only then, after the application object exists.
std::unique_ptr<WebView> loadView()
{
    QString error;
    std::unique_ptr<AbstractWebView> made(WebViewLoader::create(nullptr, &error));
    if (!made)
        qWarning() << error;
    // Ownership stays with the first pointer until the cast has succeeded. If the object is of
    // another type, it is deleted on return and the caller gets null, as it does when the module
    // fails to load; callers check for null before using the view.
    auto view = qobject_cast<WebView *>(made.get());
    if (view)
        made.release();
    return std::unique_ptr<WebView>(view);
}

// Loads a page and reports whether it really loaded: a timeout and a loadFinished(false) both give
// false. The spy is set up before the URL so that the signal cannot slip by.
bool loadAndWait(WebView &view, const QUrl &url)
{
    QSignalSpy loaded(view.view(), &QWebEngineView::loadFinished);
    view.setUrl(url);
    return loaded.wait(LoadTimeout) && loaded.last().at(0).toBool();
}

// Returns before the script has run, and its result is not collected; callers wait for the effect
// instead, such as a hand-over or an opened address.
void runScript(WebView &view, const QString &script)
{
    view.view()->page()->runJavaScript(script);
}

// Builds a script that fills in and posts the login form. The values land unescaped inside
// single-quoted strings, so they must hold no quote or backslash. Both are filled in by one arg()
// call, so a "%2" inside the user name would not be replaced by the password.
QString fillAndSubmit(const QString &user, const QString &password)
{
    return QStringLiteral("document.getElementById('user').value = '%1';"
                          "document.getElementById('password').value = '%2';"
                          "document.getElementById('login').submit();")
        .arg(user, password);
}

}

// The cases share only the configuration directory; those that load pages make their own server
// and view, so no login state is carried in a test member. The parsing, server and language cases
// call static functions and need no view.
class TestWebView : public QObject {
    Q_OBJECT

    QTemporaryDir _confDir;

private slots:
    void initTestCase()
    {
        QVERIFY(_confDir.isValid());
        // Keeps the user's own configuration out of the test; the directory is removed together
        // with the test object.
        ConfigFile::setConfDir(_confDir.path());
    }

    void testParseHandOver_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");

        QTest::newRow("all parts") << "pel://login/server:https://cloud.example&user:alice&password:pw"
                                   << "https://cloud.example"
                                   << "alice"
                                   << "pw";
        // Only user and password turn a plus into a blank; the server keeps its own, as in
        // a+b.example. The blank has to be put in before percent-decoding: "p%2Bw+x" becomes
        // "p%2Bw x" and then "p+w x". The other way round the encoded plus would be lost as well.
        QTest::newRow("plus is a space, encoded plus a plus")
            << "pel://login/server:https://a+b.example&user:al+ice&password:p%2Bw+x"
            << "https://a+b.example"
            << "al ice"
            << "p+w x";
        QTest::newRow("any order, other and empty parts skipped")
            << "pel://login/password:pw&&foo:bar&user:bob&server:http://h.example"
            << "http://h.example"
            << "bob"
            << "pw";
        QTest::newRow("no scheme gets https") << "pel://login/server:h.example&user:u&password:p"
                                              << "https://h.example"
                                              << "u"
                                              << "p";
        QTest::newRow("upper-case scheme gets https too") << "pel://login/server:HTTP://h.example&user:u&password:p"
                                                          << "https://HTTP://h.example"
                                                          << "u"
                                                          << "p";
        QTest::newRow("missing parts") << "pel://login/user:u"
                                       << "https://"
                                       << "u"
                                       << "";
        // The two bytes C3 BC must be decoded together as UTF-8 to give the single letter.
        QTest::newRow("utf-8 user") << "pel://login/server:https://h&user:j%C3%BCrgen&password:p"
                                    << "https://h" << QString::fromUtf8("j\u00fcrgen") << "p";
    }

    void testParseHandOver()
    {
        QFETCH(QString, url);
        QFETCH(QString, server);
        QFETCH(QString, user);
        QFETCH(QString, password);

        const auto handOver = WebViewPageUrlSchemeHandler::parseHandOver(QUrl(url));
        QCOMPARE(handOver.server, server);
        QCOMPARE(handOver.user, user);
        QCOMPARE(handOver.password, password);
    }

    void testServerAccepted_data()
    {
        QTest::addColumn<QString>("loginUrl");
        QTest::addColumn<QString>("server");
        QTest::addColumn<bool>("accepted");

        const QString login = QStringLiteral("https://cloud.example/index.php/login/flow");
        QTest::newRow("same server") << login << "https://cloud.example" << true;
        // Scheme, host and port decide; the path takes no part, so a server installed in a
        // subdirectory is accepted.
        QTest::newRow("same host, other path") << login << "https://cloud.example/sub" << true;
        QTest::newRow("host in other case") << login << "https://Cloud.Example" << true;
        // A port left out counts as the scheme's default, so no port and 443 are equal for https.
        QTest::newRow("default port written out") << login << "https://cloud.example:443" << true;
        // Accepting this would move the login from an encrypted connection to a plain one.
        QTest::newRow("https to http refused") << login << "http://cloud.example" << false;
        QTest::newRow("other host refused") << login << "https://evil.example" << false;
        QTest::newRow("other port refused") << login << "https://cloud.example:8443" << false;
        // Text before the @ is user info; the host of this URL is evil.example, which a comparison
        // of the text's beginning would miss.
        QTest::newRow("user info does not fool it") << login << "https://cloud.example@evil.example" << false;
        // The step up from http to https is allowed, and the ports agree: the login page's default
        // is 80 and the hand-over names 80.
        QTest::newRow("http login may hand over https") << "http://h.example/index.php/login/flow"
                                                        << "https://h.example:80" << true;
        // With an empty login URL there is nothing to compare with, so the answer is no.
        QTest::newRow("no login page loaded") << QString() << "https://cloud.example" << false;
    }

    void testServerAccepted()
    {
        QFETCH(QString, loginUrl);
        QFETCH(QString, server);
        QFETCH(bool, accepted);
        QCOMPARE(WebViewPageUrlSchemeHandler::isServerAccepted(QUrl(loginUrl), server), accepted);
    }

    // The locale's underscore becomes a hyphen, and English is added as a fallback unless the
    // locale is English already: zh_CN gives "zh-CN,en,*", en_GB just "en-GB,*". The closing
    // asterisk admits any other language.
    void testAcceptLanguage_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("header");
        QTest::newRow("C") << "C"
                           << "en,*";
        QTest::newRow("en_GB") << "en_GB"
                               << "en-GB,*";
        QTest::newRow("zh_CN") << "zh_CN"
                               << "zh-CN,en,*";
    }

    void testAcceptLanguage()
    {
        QFETCH(QString, locale);
        QFETCH(QString, header);
        QCOMPARE(WebView::acceptLanguageFor(locale), header);
    }

    void testLoginAtTestServer()
    {
        TestServer server;
        QVERIFY(server.start());
        auto made = loadView();
        QVERIFY(made);
        WebView &view = *made;
        view.show();
        // Set up before the load, so a hand-over cannot be missed. The signal's arguments are
        // user, password and server, in that order.
        QSignalSpy caught(&view, &WebView::urlCatched);
        QVERIFY(loadAndWait(view, server.url(QStringLiteral("index.php/login/flow"))));
        runScript(view, fillAndSubmit(server.login(), server.password()));
        QVERIFY(caught.wait(LoadTimeout));
        QCOMPARE(caught.count(), 1);
        QCOMPARE(caught.at(0).at(0).toString(), server.login());
        QCOMPARE(caught.at(0).at(2).toString(), server.url().toString());
        const QString appPassword = caught.at(0).at(1).toString();
        QVERIFY(!appPassword.isEmpty());
        // The server issues a password of its own for the client; the one typed into the form must
        // not be what is handed over.
        QVERIFY(appPassword != server.password());

        // Every request of the browser, the form post too, is marked as the client's.
        int loginRequests = 0;
        for (const QJsonValue &entry : server.requestLog()) {
            const QJsonObject e = entry.toObject();
            // Other requests the browser may make, such as for an icon, are left out so that the
            // count below stays exact.
            if (!e.value("path").toString().endsWith(QLatin1String("/index.php/login/flow")))
                continue;
            ++loginRequests;
            bool marked = false;
            for (const QJsonValue &h : e.value("headers").toArray()) {
                // Headers are logged as name and value pairs. HTTP header names ignore case, so
                // the name is compared that way, while the value must be exactly "true".
                const QJsonArray pair = h.toArray();
                if (pair.at(0).toString().compare(QLatin1String("OCS-APIREQUEST"), Qt::CaseInsensitive) == 0
                    && pair.at(1).toString() == QLatin1String("true"))
                    marked = true;
            }
            QVERIFY2(marked, qPrintable(e.value("method").toString()));
        }
        // One GET for the page and one POST of the form. The count also keeps the loop from
        // passing with no request examined.
        QCOMPARE(loginRequests, 2);
    }

    // A hand-over from a frame of another origin inside the login page is refused; the login
    // page's own hand-over afterwards is taken.
    void testHandOverFromForeignFrameRefused()
    {
        // Two servers listening side by side differ in port, which is enough to make the frame
        // another origin than the page around it.
        LocalHttpServer login;
        LocalHttpServer foreign;
        QVERIFY(login.start());
        QVERIFY(foreign.start());
        const QString server = login.url(QString()).toString();
        // The frame names the login server correctly, so only where it comes from can lead to the
        // refusal. It tries at once and tells its parent 500 ms later.
        foreign.on("GET", QStringLiteral("/frame"),
            HttpResponse::ok(QStringLiteral("<html><body><script>"
                                            "location.href = 'pel://login/server:%1&user:evil&password:x';"
                                            "setTimeout(function() { parent.postMessage('tried', '*'); }, 500);"
                                            "</script></body></html>")
                                 .arg(server)
                                 .toUtf8(),
                "text/html"));
        // The page waits another 1000 ms after the frame's message before its own hand-over, so
        // the frame's attempt has had about 1.5 seconds to come through first. Had it been taken,
        // the first caught user would be "evil".
        login.on("GET", QStringLiteral("/index.php/login/flow"),
            HttpResponse::ok(
                QStringLiteral("<html><body><iframe src=\"%1\"></iframe><script>"
                               "window.addEventListener('message', function() {"
                               "  setTimeout(function() {"
                               "    location.href = 'pel://login/server:%2&user:good&password:pw'; }, 1000);"
                               "});</script></body></html>")
                    .arg(foreign.url(QStringLiteral("/frame")).toString(), server)
                    .toUtf8(),
                "text/html"));

        auto made = loadView();
        QVERIFY(made);
        WebView &view = *made;
        view.show();
        QSignalSpy caught(&view, &WebView::urlCatched);
        view.setUrl(login.url(QStringLiteral("/index.php/login/flow")));
        QVERIFY(caught.wait(LoadTimeout));
        // Leaves time for a second, unwanted signal to show up before the count is checked.
        QTest::qWait(200);
        QCOMPARE(caught.count(), 1);
        QCOMPARE(caught.at(0).at(0).toString(), QStringLiteral("good"));
    }

    void testHandOverRefused_data()
    {
        QTest::addColumn<bool>("fromOtherHost");
        QTest::addColumn<QString>("namedServer");

        // An empty server name stands for the login server's own URL, so in this row the page's
        // host is the only thing wrong; in the next row it is only the server named.
        QTest::newRow("page of another host") << true << QString();
        QTest::newRow("another server named") << false << "https://evil.example";
    }

    void testHandOverRefused()
    {
        QFETCH(bool, fromOtherHost);
        QFETCH(QString, namedServer);

        LocalHttpServer login;
        LocalHttpServer other;
        QVERIFY(login.start());
        QVERIFY(other.start());
        const QString server = namedServer.isEmpty() ? login.url(QString()).toString() : namedServer;
        const QByteArray page = QStringLiteral("<html><body><script>"
                                               "location.href = 'pel://login/server:%1&user:u&password:p';"
                                               "</script></body></html>")
                                    .arg(server)
                                    .toUtf8();
        if (fromOtherHost) {
            other.on("GET", QStringLiteral("/evil"), HttpResponse::ok(page, "text/html"));
            // The view is given the login address in both rows; here the redirect takes it to the
            // other server, whose page then attempts the hand-over.
            login.on("GET", QStringLiteral("/index.php/login/flow"),
                HttpResponse::redirect(other.url(QStringLiteral("/evil"))));
        } else {
            login.on("GET", QStringLiteral("/index.php/login/flow"), HttpResponse::ok(page, "text/html"));
        }

        auto made = loadView();
        QVERIFY(made);
        WebView &view = *made;
        view.show();
        QSignalSpy caught(&view, &WebView::urlCatched);
        QSignalSpy refused(view.schemeHandler(), &WebViewPageUrlSchemeHandler::handOverRefused);
        view.setUrl(login.url(QStringLiteral("/index.php/login/flow")));
        // Waiting for the refusal proves that the hand-over was attempted and judged. A count of
        // zero alone would also hold if the page had never got that far.
        QVERIFY(refused.wait(LoadTimeout));
        QCOMPARE(caught.count(), 0);
    }

    void testCertificateErrorAsked_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("loads");
        QTest::newRow("yes") << int(QMessageBox::Yes) << true;
        QTest::newRow("no") << int(QMessageBox::No) << false;
        // Escape is neither Yes nor No, so this row checks that an answer other than Yes does not
        // let the page in.
        QTest::newRow("box closed") << int(QMessageBox::Escape) << false;
    }

    void testCertificateErrorAsked()
    {
        QFETCH(int, answer);
        QFETCH(bool, loads);

        LocalHttpServer login(LocalHttpServer::Https);
        QVERIFY(login.start());
        login.on("GET", QStringLiteral("/index.php/login/flow"),
            HttpResponse::ok(QByteArrayLiteral("<html><body>login</body></html>"), "text/html"));
        // Declared before the view, so it is in place when the certificate is checked and is
        // destroyed only after the view is gone.
        CertificateAnswer prompter(answer);
        auto made = loadView();
        QVERIFY(made);
        WebView &view = *made;
        view.show();
        // loadAndWait() would not do here: it gives false for a refused page and for a timeout
        // alike, and the "no" rows must see a load that finished as failed.
        QSignalSpy loaded(view.view(), &QWebEngineView::loadFinished);
        view.setUrl(login.url(QStringLiteral("/index.php/login/flow")));
        QVERIFY(loaded.wait(LoadTimeout));
        QCOMPARE(loaded.last().at(0).toBool(), loads);
        QVERIFY(!prompter.asked.isEmpty());
        // The question has to name the host the certificate was presented for, and No has to be
        // the default so that a hasty Enter does not accept it.
        QVERIFY(prompter.asked.at(0).contains(QStringLiteral("\"127.0.0.1\"")));
        QVERIFY(prompter.defaultNo);
    }

    void testPopUpsOpenOnlyWebAddressesOutside()
    {
        LocalHttpServer login;
        QVERIFY(login.start());
        login.on("GET", QStringLiteral("/index.php/login/flow"),
            HttpResponse::ok(QByteArrayLiteral("<html><body>login</body></html>"), "text/html"));
        login.on("GET", QStringLiteral("/help"), HttpResponse::ok("help", "text/plain"));

        BrowserStandIn browser;
        // Catches the file and smb addresses, should they get out, so the test can see them and
        // nothing is opened on the desktop.
        OtherSchemes others;
        auto made = loadView();
        QVERIFY(made);
        WebView &view = *made;
        view.show();
        QVERIFY(loadAndWait(view, login.url(QStringLiteral("/index.php/login/flow"))));
        // Lets the script open windows without a user's click, which the engine otherwise
        // requires.
        view.view()->page()->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, true);
        runScript(view,
            QStringLiteral(
                "window.open('file:///etc/passwd'); window.open('smb://127.0.0.1/share'); window.open('%1');")
                .arg(login.url(QStringLiteral("/help")).toString()));
        // The web address is the last of the three asked for, so its arrival is the cue to check
        // that the file and smb addresses before it did not get out.
        QVERIFY(browser.waitForOpened(1, LoadTimeout));
        QCOMPARE(browser.last(), login.url(QStringLiteral("/help")));
        QVERIFY(others.opened.isEmpty());
        // A pop-up must not replace the login page in the view itself.
        QCOMPARE(view.view()->url(), login.url(QStringLiteral("/index.php/login/flow")));
    }

    // The re-login window of a web-login account shows the login page and passes the login on.
    void testReloginWindowWithLoginPage()
    {
        TestServer server;
        QVERIFY(server.start());
        AccountPtr account = Account::create();
        account->setUrl(server.url());
        WebFlowCredentialsDialog dialog(account.data(), false);
        dialog.show();
        QSignalSpy caught(&dialog, &WebFlowCredentialsDialog::urlCatched);
        dialog.setUrl(server.url(QStringLiteral("index.php/login/flow")));
        auto view = dialog.findChild<WebView *>();
        QVERIFY(view);
        // The load started above reports through the event loop, which does not run before the
        // wait below, so this spy is still in time.
        QSignalSpy loaded(view->view(), &QWebEngineView::loadFinished);
        QVERIFY(loaded.wait(LoadTimeout));
        runScript(*view, fillAndSubmit(server.login(), server.password()));
        QVERIFY(caught.wait(LoadTimeout));
        QCOMPARE(caught.at(0).at(0).toString(), server.login());

        // Becomes null when the view is deleted. That may happen only after close() has returned,
        // so the check is retried while events are processed.
        QPointer<WebView> gone(view);
        dialog.close();
        QTRY_VERIFY(!gone);
        // A URL that arrives after the window was closed must not bring a new view to life.
        dialog.setUrl(server.url(QStringLiteral("index.php/login/flow")));
        QVERIFY(!dialog.findChild<WebView *>());
    }

    void testWizardWebLoginPage()
    {
        TestServer server;
        QVERIFY(server.start());
        AccountPtr account = Account::create();
        account->setUrl(server.url());
        // The account starts with credentials of another kind, so the WebFlowCredentials found at
        // the end must come from the web-login page.
        account->setCredentials(new BasicAuthCredentials(server.basicAuthorization()));
        VerdaneWizard wizard;
        wizard.setAccount(account);
        wizard.setVelkUrl(server.url().toString());
        wizard.setProperty("localFolder", _confDir.path() + QStringLiteral("/sync"));
        wizard.setRemoteFolder(QStringLiteral("/"));
        wizard.restart();
        wizard.show();

        QSignalSpy check(&wizard, &VerdaneWizard::determineAuthType);
        wizard.next();
        // next() on the server page does not turn the page by itself: it asks for the login type,
        // within the call, and the wizard moves when setAuthType() gives the answer.
        QCOMPARE(check.count(), 1);
        wizard.setAuthType(DetermineAuthTypeJob::WebViewLogin);
        QCOMPARE(wizard.currentId(), int(WizardCommon::PageWebView));
        auto page = qobject_cast<WebViewPage *>(wizard.currentPage());
        QVERIFY(page);
        auto webView = qobject_cast<WebView *>(page->webView());
        QVERIFY(webView);
        // The page is left through the hand-over, not by a click on Next, so the button has to
        // stay disabled while no login has come.
        QVERIFY(!wizard.button(QWizard::NextButton)->isEnabled());

        QSignalSpy loaded(webView->view(), &QWebEngineView::loadFinished);
        QSignalSpy connectSpy(&wizard, &VerdaneWizard::connectToVelkUrl);
        QVERIFY(loaded.wait(LoadTimeout));
        runScript(*webView, fillAndSubmit(server.login(), server.password()));
        // The hand-over alone starts the connection; no button is pressed between the form post
        // and this signal.
        QVERIFY(connectSpy.wait(LoadTimeout));
        QCOMPARE(connectSpy.at(0).at(0).toString(), server.url().toString());
        QCOMPARE(account->url(), server.url());
        // The caller owns the credentials it gets here, hence the smart pointer.
        std::unique_ptr<AbstractCredentials> creds(wizard.getCredentials());
        QVERIFY(qobject_cast<WebFlowCredentials *>(creds.get()));
        QCOMPARE(creds->user(), server.login());

        // A failed connection test shows its error and offers a fresh login page.
        loaded.clear();
        wizard.displayError(QStringLiteral("Access forbidden"), false);
        auto error = page->findChild<QLabel *>(QStringLiteral("errorLabel"));
        QVERIFY(error->isVisible());
        QCOMPARE(error->text(), QStringLiteral("Access forbidden"));
        // Another finished load shows that the login page was loaded again and did not stay at the
        // used-up hand-over.
        QVERIFY(loaded.wait(LoadTimeout));

        // Success after the failed attempt moves on from the web page as usual, and Back stays
        // available on the page that follows.
        wizard.successfulStep();
        QCOMPARE(wizard.currentId(), int(WizardCommon::PageAdvancedSetup));
        QVERIFY(wizard.button(QWizard::BackButton)->isEnabled());
    }
};

int main(int argc, char **argv)
{
    return webEngineTestMain<TestWebView>(argc, argv);
}

#include "webengine_webview.moc"

// The setup wizard driven offscreen against the loopback test server: routing by login method,
// the buttons each page shows, the address clean-up, errors and retries on each page, and the
// advanced page's size, space and default black list.

#include "account.h"
#include "addcertificatedialog.h"
#include "basicauthcredentials.h"
#include "browserstandin.h"
#include "configfile.h"
#include "credentialsfactory.h"
#include "flow2authcredspage.h"
#include "flow2authwidget.h"
#include "guiprompter.h"
#include "httpcredentialsgui.h"
#include "testcertificate.h"
#include "testserver.h"
#include "utility.h"
#include "verdaneadvancedsetuppage.h"
#include "verdaneconnectionmethoddialog.h"
#include "verdaneoauthcredspage.h"
#include "verdanesetuppage.h"
#include "verdanewizard.h"
#include "webflowcredentials.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>

using namespace Brelo;

namespace {

// Answers the dialogs the wizard runs, recording the text each one showed.
class AnsweringPrompter : public GuiPrompter {
public:
    explicit AnsweringPrompter(int answer)
        : _answer(answer)
    {
        GuiPrompter::setInstance(this);
    }
    ~AnsweringPrompter() override { GuiPrompter::setInstance(nullptr); }

    int exec(QDialog *dialog) override
    {
        if (auto label = dialog->findChild<QLabel *>(QStringLiteral("label")))
            shown << label->text();
        return _answer;
    }

    QStringList shown;

private:
    int _answer;
};

struct WizardFixture {
    TestServer server;
    QTemporaryDir localDir;
    AccountPtr account;
    std::unique_ptr<VerdaneWizard> wizard;
    BrowserStandIn browser;

    bool start(const QString &localFolder = QString())
    {
        if (!server.start() || !localDir.isValid())
            return false;
        account = Account::create();
        account->setUrl(server.url());
        // What the controller's connection test would have installed.
        account->setCredentials(new BasicAuthCredentials(server.basicAuthorization()));
        wizard.reset(new VerdaneWizard);
        wizard->setAccount(account);
        wizard->setVelkUrl(server.url().toString());
        wizard->setProperty(
            "localFolder", localFolder.isEmpty() ? localDir.path() + QStringLiteral("/sync") : localFolder);
        wizard->setRemoteFolder(QStringLiteral("/"));
        wizard->setStartId(WizardCommon::PageServerAddress);
        wizard->restart();
        wizard->show();
        return true;
    }

    template <class T> T *child(const char *name) const { return wizard->findChild<T *>(QLatin1String(name)); }

    QAbstractButton *button(QWizard::WizardButton which) const { return wizard->button(which); }

    // Next on the address page, then the controller's answer.
    bool passAddressPage(DetermineAuthTypeJob::AuthType type)
    {
        QSignalSpy check(wizard.get(), &VerdaneWizard::determineAuthType);
        wizard->next();
        if (check.count() != 1 || wizard->currentId() != WizardCommon::PageServerAddress)
            return false;
        wizard->setAuthType(type);
        return true;
    }

    // Password page: typed credentials, Next, then the controller's success.
    bool passPasswordPage()
    {
        child<QLineEdit>("leUsername")->setText(server.login());
        child<QLineEdit>("lePassword")->setText(server.password());
        QSignalSpy connect(wizard.get(), &VerdaneWizard::connectToVelkUrl);
        wizard->next();
        if (connect.count() != 1 || wizard->currentId() != WizardCommon::PageHttpCreds)
            return false;
        wizard->successfulStep();
        return wizard->currentId() == WizardCommon::PageAdvancedSetup;
    }

    template <class Page> Page *page(int id) const { return qobject_cast<Page *>(wizard->page(id)); }
};

}

class TestSetupWizard : public QObject {
    Q_OBJECT

    QTemporaryDir _confDir;

private slots:
    void initTestCase()
    {
        QVERIFY(_confDir.isValid());
        ConfigFile::setConfDir(_confDir.path());
    }

    void testRoutingByLoginMethod_data()
    {
        QTest::addColumn<int>("authType");
        QTest::addColumn<int>("expectedPage");
        QTest::addColumn<bool>("backOnAdvancedPage");

        QTest::newRow("password") << int(DetermineAuthTypeJob::HttpBasic) << int(WizardCommon::PageHttpCreds) << true;
        QTest::newRow("OAuth2") << int(DetermineAuthTypeJob::OAuth2) << int(WizardCommon::PageOAuthCreds) << false;
        QTest::newRow("login flow v2") << int(DetermineAuthTypeJob::LoginFlow2) << int(WizardCommon::PageFlow2AuthCreds)
                                       << false;
        QTest::newRow("reserved 2 stays") << 2 << int(WizardCommon::PageServerAddress) << true;
    }

    void testRoutingByLoginMethod()
    {
        QFETCH(int, authType);
        QFETCH(int, expectedPage);
        QFETCH(bool, backOnAdvancedPage);

        WizardFixture f;
        QVERIFY(f.start());
        QVERIFY(!f.wizard->getCredentials());
        QVERIFY(!f.button(QWizard::CancelButton)->isVisible());
        QVERIFY(!f.button(QWizard::BackButton)->isVisible());
        QVERIFY(!f.button(QWizard::CustomButton1)->isVisible());

        QSignalSpy check(f.wizard.get(), &VerdaneWizard::determineAuthType);
        f.wizard->next();
        QCOMPARE(check.count(), 1);
        QCOMPARE(check.at(0).at(0).toString(), f.server.url().toString());
        // While the server check runs the page cannot be confirmed again.
        QVERIFY(!f.button(QWizard::NextButton)->isEnabled());

        f.wizard->setAuthType(DetermineAuthTypeJob::AuthType(authType));
        QCOMPARE(f.wizard->currentId(), expectedPage);
        if (expectedPage == WizardCommon::PageServerAddress)
            return;
        QVERIFY(!f.button(QWizard::CancelButton)->isVisible());
        QVERIFY(!f.button(QWizard::CustomButton1)->isVisible());

        QSignalSpy connectSpy(f.wizard.get(), &VerdaneWizard::connectToVelkUrl);
        std::unique_ptr<AbstractCredentials> creds;
        switch (expectedPage) {
        case WizardCommon::PageHttpCreds:
            f.child<QLineEdit>("leUsername")->setText(QStringLiteral("alice"));
            f.child<QLineEdit>("lePassword")->setText(QStringLiteral("pw"));
            f.wizard->next();
            QCOMPARE(f.wizard->currentId(), expectedPage);
            creds.reset(f.wizard->getCredentials());
            QVERIFY(qobject_cast<HttpCredentialsGui *>(creds.get()));
            break;
        case WizardCommon::PageOAuthCreds:
            QVERIFY(f.browser.waitForOpened());
            f.page<VerdaneOAuthCredsPage>(expectedPage)
                ->asyncAuthResult(
                    OAuth::LoggedIn, QStringLiteral("alice"), QStringLiteral("token"), QStringLiteral("refresh"));
            creds.reset(f.wizard->getCredentials());
            QVERIFY(qobject_cast<HttpCredentialsGui *>(creds.get()));
            QVERIFY(static_cast<HttpCredentialsGui *>(creds.get())->isUsingOAuth());
            break;
        case WizardCommon::PageFlow2AuthCreds:
            QVERIFY(f.browser.waitForOpened());
            f.page<Flow2AuthCredsPage>(expectedPage)
                ->asyncAuthResult(Flow2Auth::LoggedIn, QStringLiteral("alice"), QStringLiteral("app-pw"));
            creds.reset(f.wizard->getCredentials());
            QVERIFY(qobject_cast<WebFlowCredentials *>(creds.get()));
            break;
        }
        QCOMPARE(connectSpy.count(), 1);
        QCOMPARE(creds->user(), QStringLiteral("alice"));
        QVERIFY(!f.button(QWizard::NextButton)->isEnabled() || expectedPage == WizardCommon::PageHttpCreds);

        f.wizard->successfulStep();
        QCOMPARE(f.wizard->currentId(), int(WizardCommon::PageAdvancedSetup));
        QVERIFY(f.button(QWizard::CustomButton1)->isVisible());
        QCOMPARE(f.button(QWizard::BackButton)->isEnabled(), backOnAdvancedPage);

        QSignalSpy folders(f.wizard.get(), &VerdaneWizard::createLocalAndRemoteFolders);
        QSignalSpy finished(f.wizard.get(), &VerdaneWizard::basicSetupFinished);
        f.wizard->next();
        QCOMPARE(folders.count(), 1);
        QCOMPARE(folders.at(0).at(0).toString(), f.wizard->property("localFolder").toString());
        QCOMPARE(folders.at(0).at(1).toString(), QStringLiteral("/"));
        QCOMPARE(f.wizard->currentId(), int(WizardCommon::PageAdvancedSetup));

        f.wizard->successfulStep();
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.at(0).at(0).toInt(), int(QDialog::Accepted));
        QVERIFY(!f.wizard->isVisible());
        QCOMPARE(f.wizard->result(), int(QDialog::Accepted));
    }

    void testSkipButtonOnlyOnAdvancedPageAlsoAfterBack()
    {
        WizardFixture f;
        QVERIFY(f.start());
        QVERIFY(f.passAddressPage(DetermineAuthTypeJob::HttpBasic));
        QVERIFY(f.passPasswordPage());
        QSignalSpy skip(f.wizard.get(), &VerdaneWizard::skipFolderConfiguration);
        f.button(QWizard::CustomButton1)->click();
        QCOMPARE(skip.count(), 1);

        f.wizard->back();
        QCOMPARE(f.wizard->currentId(), int(WizardCommon::PageHttpCreds));
        QVERIFY(!f.button(QWizard::CustomButton1)->isVisible());

        // Leaving the password page backwards empties it; the known login method takes Next
        // straight back to it without a new server check.
        f.wizard->back();
        QCOMPARE(f.wizard->currentId(), int(WizardCommon::PageServerAddress));
        QVERIFY(f.child<QLineEdit>("lePassword")->text().isEmpty());
        QSignalSpy check(f.wizard.get(), &VerdaneWizard::determineAuthType);
        f.wizard->next();
        QCOMPARE(check.count(), 0);
        QCOMPARE(f.wizard->currentId(), int(WizardCommon::PageHttpCreds));
    }

    void testClosingEarlyReportsRejectedOnce()
    {
        WizardFixture f;
        QVERIFY(f.start());
        QSignalSpy finished(f.wizard.get(), &VerdaneWizard::basicSetupFinished);
        f.wizard->reject();
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.at(0).at(0).toInt(), int(QDialog::Rejected));
    }

    void testUrlCleanUpWhileTyping_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<bool>("secure");

        QTest::newRow("index.php") << "https://h.example/index.php"
                                   << "https://h.example/" << true;
        QTest::newRow("dav path with slash") << "https://h.example/remote.php/webdav/"
                                             << "https://h.example/" << true;
        QTest::newRow("dav path without slash") << "https://h.example/remote.php/webdav"
                                                << "https://h.example/" << true;
        QTest::newRow("sub folder kept") << "https://h.example/cloud"
                                         << "https://h.example/cloud" << true;
        QTest::newRow("plain http") << "http://h.example"
                                    << "http://h.example" << false;
        QTest::newRow("upper-case scheme is not taken as secure") << "HTTPS://h.example"
                                                                  << "HTTPS://h.example" << false;
        QTest::newRow("empty") << ""
                               << "" << false;
    }

    void testUrlCleanUpWhileTyping()
    {
        QFETCH(QString, typed);
        QFETCH(QString, shown);
        QFETCH(bool, secure);

        WizardFixture f;
        QVERIFY(f.start());
        auto le = f.child<QLineEdit>("leUrl");
        // Pasted in one piece, as a copied WebDAV address is.
        le->setText(typed);
        QCOMPARE(le->text(), shown);
        const QString tip = f.child<QLabel>("urlLabel")->toolTip();
        QCOMPARE(tip.contains(QLatin1String("NOT secure")), !secure);
        QCOMPARE(f.button(QWizard::NextButton)->isEnabled(), !shown.isEmpty());
    }

    void testSchemeCompletedOnLeavingField_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("result");

        QTest::newRow("no scheme") << "cloud.example/sub"
                                   << "https://cloud.example/sub";
        QTest::newRow("http kept") << "http://cloud.example"
                                   << "http://cloud.example";
        QTest::newRow("https kept") << "https://cloud.example"
                                    << "https://cloud.example";
        QTest::newRow("empty stays empty") << ""
                                           << "";
    }

    void testSchemeCompletedOnLeavingField()
    {
        QFETCH(QString, typed);
        QFETCH(QString, result);

        WizardFixture f;
        QVERIFY(f.start());
        auto le = f.child<QLineEdit>("leUrl");
        le->setText(typed);
        emit le->editingFinished();
        QCOMPARE(le->text(), result);
    }

    void testInvalidUrlStartsNoCheck()
    {
        WizardFixture f;
        QVERIFY(f.start());
        f.child<QLineEdit>("leUrl")->setText(QStringLiteral("https://"));
        QSignalSpy check(f.wizard.get(), &VerdaneWizard::determineAuthType);
        f.wizard->next();
        QCOMPARE(check.count(), 0);
        auto error = f.child<QLabel>("errorLabel");
        QVERIFY(error->isVisible());
        QCOMPARE(error->text(), QStringLiteral("Invalid URL"));
        QVERIFY(f.button(QWizard::NextButton)->isEnabled());
    }

    void testConnectionMethodDialog_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<int>("checks");

        QTest::newRow("retry over http") << int(VerdaneConnectionMethodDialog::ResultNoTls) << "http" << 2;
        QTest::newRow("another address") << int(VerdaneConnectionMethodDialog::ResultBack) << "https" << 1;
        QTest::newRow("window closed") << int(VerdaneConnectionMethodDialog::ResultClosed) << "https" << 1;
    }

    void testConnectionMethodDialog()
    {
        QFETCH(int, answer);
        QFETCH(QString, scheme);
        QFETCH(int, checks);

        WizardFixture f;
        QVERIFY(f.start());
        auto le = f.child<QLineEdit>("leUrl");
        le->setText(QStringLiteral("https://127.0.0.1:%1").arg(f.server.url().port()));
        QSignalSpy check(f.wizard.get(), &VerdaneWizard::determineAuthType);
        f.wizard->next();
        QCOMPARE(check.count(), 1);

        AnsweringPrompter prompter(answer);
        f.wizard->displayError(QStringLiteral("Connection refused"), true);
        QCOMPARE(prompter.shown.size(), 1);
        QVERIFY(prompter.shown.at(0).contains(QStringLiteral("<em>https://127.0.0.1:")));
        QCOMPARE(QUrl(le->text()).scheme(), scheme);
        QCOMPARE(check.count(), checks);
        if (checks == 2)
            QCOMPARE(QUrl(check.at(1).at(0).toString()).scheme(), QStringLiteral("http"));
        QVERIFY(f.child<QLabel>("errorLabel")->isVisible());
        QCOMPARE(f.child<QLabel>("errorLabel")->text(), QStringLiteral("Connection refused"));

        // Only a secure address is offered the other ways to connect.
        le->setText(QStringLiteral("http://127.0.0.1:%1").arg(f.server.url().port()));
        f.wizard->displayError(QStringLiteral("Connection refused"), true);
        QCOMPARE(prompter.shown.size(), 1);
    }

    void testPasswordPagePrefillAndError()
    {
        WizardFixture f;
        QVERIFY(f.start());
        f.account->setCredentials(CredentialsFactory::create(QStringLiteral("dummy")));
        f.child<QLineEdit>("leUrl")->setText(
            QStringLiteral("http://bob:p%40ss@127.0.0.1:%1").arg(f.server.url().port()));
        QVERIFY(f.passAddressPage(DetermineAuthTypeJob::HttpBasic));
        QCOMPARE(f.child<QLineEdit>("leUsername")->text(), QStringLiteral("bob"));
        QCOMPARE(f.child<QLineEdit>("lePassword")->text(), QStringLiteral("p@ss"));

        QSignalSpy connectSpy(f.wizard.get(), &VerdaneWizard::connectToVelkUrl);
        f.wizard->next();
        QCOMPARE(connectSpy.count(), 1);
        f.wizard->displayError(QStringLiteral("Wrong password"), false);
        auto error = f.wizard->page(WizardCommon::PageHttpCreds)->findChild<QLabel *>(QStringLiteral("errorLabel"));
        QVERIFY(error->isVisible());
        QCOMPARE(error->text(), QStringLiteral("Wrong password"));
        QCOMPARE(f.wizard->currentId(), int(WizardCommon::PageHttpCreds));
        // A second try asks again.
        f.wizard->next();
        QCOMPARE(connectSpy.count(), 2);
        QVERIFY(!error->isVisible());
    }

    // A failed connection test after a browser login is shown on the page, and a retry starts a
    // new login instead of leaving the page stuck.
    void testBrowserLoginFailureShownAndRetried_data()
    {
        QTest::addColumn<int>("authType");
        QTest::newRow("OAuth2") << int(DetermineAuthTypeJob::OAuth2);
        QTest::newRow("login flow v2") << int(DetermineAuthTypeJob::LoginFlow2);
    }

    void testBrowserLoginFailureShownAndRetried()
    {
        QFETCH(int, authType);

        WizardFixture f;
        QVERIFY(f.start());
        QVERIFY(f.passAddressPage(DetermineAuthTypeJob::AuthType(authType)));
        QVERIFY(f.browser.waitForOpened());
        QWizardPage *page = f.wizard->currentPage();
        QSignalSpy connectSpy(f.wizard.get(), &VerdaneWizard::connectToVelkUrl);
        if (authType == DetermineAuthTypeJob::OAuth2)
            static_cast<VerdaneOAuthCredsPage *>(page)->asyncAuthResult(
                OAuth::LoggedIn, QStringLiteral("alice"), QStringLiteral("token"), QStringLiteral("refresh"));
        else
            static_cast<Flow2AuthCredsPage *>(page)->asyncAuthResult(
                Flow2Auth::LoggedIn, QStringLiteral("alice"), QStringLiteral("app-pw"));
        QCOMPARE(connectSpy.count(), 1);

        f.wizard->displayError(QStringLiteral("The server refused the login"), false);
        auto error = page->findChild<QLabel *>(QStringLiteral("errorLabel"));
        QVERIFY(error->isVisible());
        QCOMPARE(error->text(), QStringLiteral("The server refused the login"));

        f.browser.clear();
        page->findChild<QAbstractButton *>(QStringLiteral("openLinkButton"))->click();
        QVERIFY(!error->isVisible());
        QVERIFY(f.browser.waitForOpened());
        QCOMPARE(f.wizard->currentId(),
            authType == DetermineAuthTypeJob::OAuth2 ? int(WizardCommon::PageOAuthCreds)
                                                     : int(WizardCommon::PageFlow2AuthCreds));
    }

    void testOAuthWithoutBrowserFallsBackToPassword()
    {
        WizardFixture f;
        QVERIFY(f.start());
        QVERIFY(f.passAddressPage(DetermineAuthTypeJob::OAuth2));
        auto page = f.page<VerdaneOAuthCredsPage>(WizardCommon::PageOAuthCreds);
        page->asyncAuthResult(OAuth::NotSupported, QString(), QString(), QString());
        QCOMPARE(f.wizard->currentId(), int(WizardCommon::PageHttpCreds));
        QVERIFY(!page->flow());
        std::unique_ptr<AbstractCredentials> creds(f.wizard->getCredentials());
        QVERIFY(qobject_cast<HttpCredentialsGui *>(creds.get()));
    }

    void testAdvancedPageDefaultBlackListAndSize()
    {
        WizardFixture f;
        QVERIFY(f.start());
        // Permissions and owners only reach the page when it asks for them.
        QVERIFY(f.server.setSettings(QJsonObject { { "extras", false } }));
        for (const char *folder : { "Shared", "AdminCase", "Mounted", "Plain" })
            QVERIFY(QDir().mkpath(f.server.filesPath(QLatin1String(folder))));
        QVERIFY(writeBytes(f.server.filesPath(QStringLiteral("Plain/a.bin")), 1000));
        QVERIFY(writeBytes(f.server.filesPath(QStringLiteral("Shared/b.bin")), 234));
        QVERIFY(f.server.setItem(QStringLiteral("Shared"), { { "permissions", "RDNVCKS" }, { "owner", "admin" } }));
        QVERIFY(f.server.setItem(QStringLiteral("AdminCase"), { { "permissions", "RDNVCKS" }, { "owner", "Admin" } }));
        QVERIFY(f.server.setItem(QStringLiteral("Mounted"), { { "permissions", "RDNVCKM" } }));

        QVERIFY(f.passAddressPage(DetermineAuthTypeJob::HttpBasic));
        QVERIFY(f.passPasswordPage());

        QTRY_COMPARE_WITH_TIMEOUT(f.wizard->selectiveSyncBlacklist().size(), 2, 20000);
        QStringList blackList = f.wizard->selectiveSyncBlacklist();
        blackList.sort();
        QCOMPARE(blackList, QStringList({ "Mounted/", "Shared/" }));

        auto page = f.page<VerdaneAdvancedSetupPage>(WizardCommon::PageAdvancedSetup);
        QTRY_COMPARE_WITH_TIMEOUT(page->remoteSize(), qint64(1234), 20000);
        QCOMPARE(f.child<QLabel>("lSyncEverythingSizeLabel")->text(),
            QStringLiteral("(%1)").arg(Utility::octetsToString(1234)));

        // The size request asks for the one property it reads.
        bool sawSizeRequest = false;
        const QJsonArray log = f.server.requestLog();
        for (const QJsonValue &entry : log) {
            const QJsonObject e = entry.toObject();
            if (e.value("method").toString() != QLatin1String("PROPFIND"))
                continue;
            const QString body = e.value("body").toString();
            if (body.contains(QLatin1String("resourcetype")))
                QVERIFY2(body.contains(QLatin1String("permissions")) && body.contains(QLatin1String("getowner")),
                    qPrintable(body));
            else if (body.contains(QLatin1String("size")))
                sawSizeRequest = true;
        }
        QVERIFY(sawSizeRequest);
    }

    void testAdvancedPageLocalFolderChecks_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("spaceError");
        QTest::addColumn<bool>("resolution");

        QTest::newRow("new folder below home: measured on the home volume") << "missing-below-home" << false << false;
        QTest::newRow("new folder elsewhere: no volume, not enough space") << "missing-elsewhere" << true << false;
        QTest::newRow("folder with only hidden files counts as empty") << "hidden-only" << false << false;
        QTest::newRow("folder with a file asks for a resolution") << "not-empty" << false << true;
    }

    void testAdvancedPageLocalFolderChecks()
    {
        QFETCH(QString, kind);
        QFETCH(bool, spaceError);
        QFETCH(bool, resolution);

        QTemporaryDir scratch;
        QString folder;
        if (kind == QLatin1String("missing-below-home"))
            folder = QDir::homePath()
                + QStringLiteral("/obrisk-wizard-test-never-made-%1").arg(QCoreApplication::applicationPid());
        else if (kind == QLatin1String("missing-elsewhere"))
            folder = QStringLiteral("/nonexistent-obrisk-root-%1/sync").arg(QCoreApplication::applicationPid());
        else
            folder = scratch.path();
        if (kind == QLatin1String("hidden-only"))
            QVERIFY(writeBytes(folder + QStringLiteral("/.DS_Store"), 10));
        if (kind == QLatin1String("not-empty"))
            QVERIFY(writeBytes(folder + QStringLiteral("/notes.txt"), 10));

        WizardFixture f;
        QVERIFY(f.start(folder));
        QVERIFY(f.passAddressPage(DetermineAuthTypeJob::HttpBasic));
        QVERIFY(f.passPasswordPage());
        auto page = f.page<VerdaneAdvancedSetupPage>(WizardCommon::PageAdvancedSetup);
        QTRY_COMPARE_WITH_TIMEOUT(page->remoteSize(), qint64(0), 20000);

        auto error = page->findChild<QLabel *>(QStringLiteral("errorLabel"));
        QCOMPARE(
            error->isVisible() && error->text() == QLatin1String("There isn't enough free space in the local folder!"),
            spaceError);
        QCOMPARE(page->findChild<QWidget *>(QStringLiteral("resolutionWidget"))->isVisible(), resolution);
        // The space warning alone does not block the confirmation.
        QVERIFY(f.button(QWizard::NextButton)->isEnabled());
    }

    void testAdvancedPageFolderErrorAllowsRetry()
    {
        WizardFixture f;
        QVERIFY(f.start());
        QVERIFY(f.passAddressPage(DetermineAuthTypeJob::HttpBasic));
        QVERIFY(f.passPasswordPage());
        QSignalSpy folders(f.wizard.get(), &VerdaneWizard::createLocalAndRemoteFolders);
        f.wizard->next();
        QCOMPARE(folders.count(), 1);
        QVERIFY(!f.button(QWizard::NextButton)->isEnabled());
        f.wizard->displayError(QStringLiteral("Could not create local folder"), false);
        QVERIFY(f.button(QWizard::NextButton)->isEnabled());
        f.wizard->next();
        QCOMPARE(folders.count(), 2);
    }

    void testClientCertificateImport_data()
    {
        QTest::addColumn<QString>("passphrase");
        QTest::addColumn<bool>("missingFile");
        QTest::addColumn<bool>("imported");

        QTest::newRow("right pass phrase") << "s3cret" << false << true;
        QTest::newRow("wrong pass phrase") << "wrong" << false << false;
        QTest::newRow("no such file") << "s3cret" << true << false;
    }

    // Chosen from the connection-method dialog (twice, to show the import runs once per
    // acceptance), imported from a PKCS#12 file, then the server is checked again.
    void testClientCertificateImport()
    {
        QFETCH(QString, passphrase);
        QFETCH(bool, missingFile);
        QFETCH(bool, imported);

        const TestCertificate &cert = TestCertificate::shared();
        QTemporaryDir dir;
        QVERIFY(writeData(dir.filePath(QStringLiteral("c.pem")), cert.certificate.toPem()));
        QVERIFY(writeData(dir.filePath(QStringLiteral("k.pem")), cert.key.toPem()));
        const QString p12 = dir.filePath(QStringLiteral("client.p12"));
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"),
            { "pkcs12", "-export", "-in", dir.filePath("c.pem"), "-inkey", dir.filePath("k.pem"), "-out", p12,
                "-passout", "pass:s3cret" });
        QVERIFY(openssl.waitForFinished(60000));
        QCOMPARE(openssl.exitCode(), 0);

        WizardFixture f;
        QVERIFY(f.start());
        f.child<QLineEdit>("leUrl")->setText(QStringLiteral("https://127.0.0.1:%1").arg(f.server.url().port()));
        QSignalSpy check(f.wizard.get(), &VerdaneWizard::determineAuthType);
        {
            AnsweringPrompter prompter(VerdaneConnectionMethodDialog::ResultClientSideTls);
            for (int i = 0; i < 2; ++i) {
                f.wizard->next();
                f.wizard->displayError(QStringLiteral("The server asks for a client certificate"), true);
            }
        }
        QCOMPARE(check.count(), 2);

        auto certDialog = f.wizard->findChild<AddCertificateDialog *>();
        QVERIFY(certDialog && certDialog->isVisible());
        certDialog->findChild<QLineEdit *>(QStringLiteral("lineEditCertificatePath"))
            ->setText(missingFile ? dir.filePath(QStringLiteral("none.p12")) : p12);
        certDialog->findChild<QLineEdit *>(QStringLiteral("lineEditPWDCertificate"))->setText(passphrase);
        certDialog->accept();

        QCOMPARE(check.count(), imported ? 3 : 2);
        QCOMPARE(f.wizard->_clientSslCertificate == cert.certificate, imported);
        QCOMPARE(f.account->getOrCreateSslConfig().localCertificate() == cert.certificate, imported);
        QCOMPARE(certDialog->isVisible(), !imported);
        QCOMPARE(certDialog->getCertificatePath().isEmpty(), imported);
    }

    void testFlow2AuthWidgetAgainstServer()
    {
        Flow2Auth::setPollTimingForTesting(30, 60000);
        TestServer server;
        QVERIFY(server.start());
        AccountPtr account = Account::create();
        account->setUrl(server.url());
        account->setCredentials(CredentialsFactory::create(QStringLiteral("dummy")));
        BrowserStandIn browser;
        Flow2AuthWidget widget(account.data());
        QSignalSpy caught(&widget, &Flow2AuthWidget::urlCatched);
        QVERIFY(browser.waitForOpened());
        QVERIFY(
            server.control(QStringLiteral("login-v2-grant"), QJsonObject { { "user", server.login() } }).isObject());
        QVERIFY(caught.wait(20000));
        QCOMPARE(caught.at(0).at(0).toString(), server.login());
        QVERIFY(!caught.at(0).at(1).toString().isEmpty());
        QCOMPARE(caught.at(0).at(2).toString(), QString());

        auto error = widget.findChild<QLabel *>(QStringLiteral("errorLabel"));
        widget.show();
        widget.setError(QStringLiteral("Please login with the user: bob"));
        QVERIFY(error->isVisible());
        widget.setError(QString());
        QVERIFY(!error->isVisible());
    }

private:
    static bool writeData(const QString &path, const QByteArray &data)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
    }

    static bool writeBytes(const QString &path, int size)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(QByteArray(size, 'x')) == size;
    }
};

QTEST_MAIN(TestSetupWizard)
#include "tst_setupwizard.moc"

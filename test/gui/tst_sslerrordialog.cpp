// The "Untrusted Certificate" dialog and the handler behind every account: the page built for
// generated certificates, the trust box gating OK, the handler's answers, and approval that
// stays with one account against the HTTPS test server.

#include "account.h"
#include "basicauthcredentials.h"
#include "scriptedprompter.h"
#include "simplenetworkjob.h"
#include "sslerrordialog.h"
#include "testcertificate.h"
#include "testserver.h"
#include "utility.h"

#include <QNetworkReply>
#include <QSignalSpy>
#include <QTextBlock>
#include <QTextBrowser>
#include <QtTest>

using namespace Brelo;

namespace {

QDateTime utc(int y, int m, int d, int h = 0)
{
    return QDateTime(QDate(y, m, d), QTime(h, 0), Qt::UTC);
}

// Returns the text as a reader sees it, with tags consumed and entities resolved. The browser is
// found by object name and not checked for null, so renaming it in the dialog crashes these tests.
QString pageText(SslErrorDialog &dialog)
{
    return dialog.findChild<QTextBrowser *>(QStringLiteral("_tbErrors"))->document()->toPlainText();
}

// This is the document written out again by Qt, not the string the dialog set, so look only for
// elements that survive that round trip, such as rules and anchors.
QString pageHtml(SslErrorDialog &dialog)
{
    return dialog.findChild<QTextBrowser *>(QStringLiteral("_tbErrors"))->document()->toHtml();
}

// Null if the box has no OK button; trustBoxGatesOk() checks for that before using it.
QPushButton *okButton(QDialog &dialog)
{
    return dialog.findChild<QDialogButtonBox *>(QStringLiteral("_dialogButtonBox"))->button(QDialogButtonBox::Ok);
}

AccountPtr accountAt(const QUrl &url)
{
    AccountPtr account = Account::create();
    account->setUrl(url);
    return account;
}

}

// The certificates are generated once in initTestCase() and only read afterwards; each test builds
// its own dialogs and accounts, so approvals do not carry over from one test to the next.
class TestSslErrorDialog : public QObject {
    Q_OBJECT

    TestCertificate _withOrg; // subject with organization, unit and country; effective 2015-12-31
    TestCertificate _noOrg; // subject with common name only; effective 2016-01-01
    TestCertificate _expired;
    TestCertificate _plainCa; // no organization
    TestCertificate _issued; // issued by _plainCa
    TestCertificate _markup; // common name with HTML in it

    // Unit and country follow the organization: with an empty one all three stay unset, which is
    // how the certificates for the missing-field rows are made. Without an issuer the certificate
    // names itself as issuer.
    static TestCertificate make(const QString &cn, const QString &org, const QDateTime &from, const QDateTime &to,
        const TestCertificate *issuer = nullptr)
    {
        TestCertificate::Options o;
        o.commonName = cn;
        o.organization = org;
        o.notBefore = from;
        o.notAfter = to;
        o.issuer = issuer;
        if (!org.isEmpty()) {
            o.unit = QStringLiteral("Ops");
            o.country = QStringLiteral("DE");
        }
        return TestCertificate::generate(o);
    }

private slots:
    void initTestCase()
    {
        // Relative to the time of the run, so these certificates stay valid whenever the test is
        // run.
        const QDateTime later = QDateTime::currentDateTimeUtc().addDays(30);
        _withOrg
            = make(QStringLiteral("server-a.example"), QStringLiteral("Example Org"), utc(2015, 12, 31, 12), later);
        _noOrg = make(QStringLiteral("server-b.example"), QString(), utc(2016, 1, 1), later);
        // Valid from 30 days ago until yesterday, so it has expired on any day the test runs.
        _expired = make(QStringLiteral("old.example"), QStringLiteral("Old Org"),
            QDateTime::currentDateTimeUtc().addDays(-30), QDateTime::currentDateTimeUtc().addDays(-1));
        _plainCa = make(QStringLiteral("Plain CA"), QString(), utc(2020, 1, 1), later);
        // Needs _plainCa finished first, since its address is passed as the issuer.
        _issued = make(QStringLiteral("leaf.example"), QStringLiteral("Leaf Org"), utc(2020, 1, 1), later, &_plainCa);
        _markup = make(
            QStringLiteral("<b>evil</b> & <a href='x'>co</a>"), QStringLiteral("<i>Org</i>"), utc(2020, 1, 1), later);
        for (const TestCertificate *c : { &_withOrg, &_noOrg, &_expired, &_plainCa, &_issued, &_markup })
            QVERIFY(!c->isNull());
        // Approval and grouping are tested by certificate equality, so these two have to differ.
        QVERIFY(_withOrg.certificate != _noOrg.certificate);
        QVERIFY(_expired.certificate.isBlacklisted()
            || _expired.certificate.expiryDate() < QDateTime::currentDateTimeUtc());
    }

    // "blocks" is the number of certificate sections and also of unknown certificates, "rules" the
    // number of horizontal rules. The "inOrder" pieces must follow one another in the page text;
    // the "absent" ones may appear nowhere.
    void page_data()
    {
        QTest::addColumn<QList<QSslError>>("errors");
        QTest::addColumn<int>("blocks");
        QTest::addColumn<int>("rules");
        QTest::addColumn<QStringList>("inOrder");
        QTest::addColumn<QStringList>("absent");

        // The expected wording is taken from Qt itself, so a different Qt wording does not break
        // the rows.
        const QString selfSigned = QSslError(QSslError::SelfSignedCertificate).errorString();
        const QString mismatch = QSslError(QSslError::HostNameMismatch).errorString();
        const QString expired = QSslError(QSslError::CertificateExpired).errorString();
        const QString noIssuer = QSslError(QSslError::UnableToGetLocalIssuerCertificate).errorString();

        // Two errors on the same certificate share one section. "Organization: Example Org" is
        // listed twice: the second search starts after the issuer line and so finds the issuer's
        // own field.
        QTest::newRow("one certificate, two errors")
            << QList<QSslError> { { QSslError::SelfSignedCertificate, _withOrg.certificate },
                   { QSslError::HostNameMismatch, _withOrg.certificate } }
            << 1 << 0
            << QStringList { "Cannot connect securely to files.example.org:", selfSigned, mismatch,
                   "with Certificate server-a.example", "Organization: Example Org", "Unit: Ops", "Country: DE",
                   "Fingerprint (SHA1): ", "Fingerprint (SHA-256): ", "Fingerprint (SHA-512): ", "Effective Date: ",
                   "Expiration Date: ", "Issuer: server-a.example", "Organization: Example Org" }
            << QStringList { "<not specified>" };
        // Two sections come with two rules, while a single section has none. The fields missing
        // from the second subject are spelled out as "<not specified>".
        QTest::newRow("two certificates")
            << QList<QSslError> { { QSslError::SelfSignedCertificate, _withOrg.certificate },
                   { QSslError::SelfSignedCertificate, _noOrg.certificate } }
            << 2 << 2
            << QStringList { "with Certificate server-a.example",
                   "Fingerprint (SHA1): ", "Fingerprint (SHA-256): ", "with Certificate server-b.example",
                   "Organization: <not specified>", "Unit: <not specified>", "Country: <not specified>",
                   "Fingerprint (SHA-256): " }
            << QStringList();
        // The error text appears twice, but the certificate gets one section and counts once among
        // the unknown ones.
        QTest::newRow("the same expired certificate twice")
            << QList<QSslError> { { QSslError::CertificateExpired, _expired.certificate },
                   { QSslError::CertificateExpired, _expired.certificate } }
            << 1 << 0 << QStringList { expired, expired, "with Certificate old.example" } << QStringList();
        // Missing issuer fields stay blank, unlike missing subject fields, which read "<not
        // specified>".
        QTest::newRow("issuer without organization")
            << QList<QSslError> { { QSslError::UnableToGetLocalIssuerCertificate, _issued.certificate } } << 1 << 0
            << QStringList { noIssuer, "Organization: Leaf Org", "Issuer: Plain CA",
                   "Organization: \nUnit: \nCountry: " }
            << QStringList { "<not specified>" };
        // An error that carries no certificate adds neither its text nor a section, so only the
        // heading is left. The check still returns false, so the connection is not taken as known.
        QTest::newRow("error without certificate")
            << QList<QSslError> { QSslError(QSslError::UnableToGetLocalIssuerCertificate) } << 0 << 0
            << QStringList { "Cannot connect securely to files.example.org:" }
            << QStringList { noIssuer, "with Certificate" };
    }

    void page()
    {
        QFETCH(QList<QSslError>, errors);
        QFETCH(int, blocks);
        QFETCH(int, rules);
        QFETCH(QStringList, inOrder);
        QFETCH(QStringList, absent);

        // The address has a path, yet the heading is expected to name the host alone.
        SslErrorDialog dialog(accountAt(QUrl(QStringLiteral("https://files.example.org/cloud"))));
        QVERIFY(!dialog.checkFailingCertsKnown(errors));
        const QString text = pageText(dialog);
        QCOMPARE(text.count(QStringLiteral("with Certificate")), blocks);
        QCOMPARE(dialog.unknownCerts().size(), blocks);
        QCOMPARE(pageHtml(dialog).count(QStringLiteral("<hr")), rules);
        int at = 0;
        for (const QString &piece : inOrder) {
            // Each search starts where the last match ended. A piece listed twice therefore needs
            // two occurrences, and pieces in the wrong order fail even if all are present.
            const int found = text.indexOf(piece, at);
            QVERIFY2(found >= 0,
                qPrintable(QStringLiteral("\"%1\" missing after offset %2 in:\n%3").arg(piece).arg(at).arg(text)));
            at = found + piece.size();
        }
        for (const QString &piece : absent)
            QVERIFY2(!text.contains(piece), qPrintable(piece));
    }

    // Certificate fields are the server's text: shown as text, never as markup or links.
    void fieldsAreEscaped()
    {
        SslErrorDialog dialog(accountAt(QUrl(QStringLiteral("https://files.example.org"))));
        QVERIFY(!dialog.checkFailingCertsKnown({ { QSslError::SelfSignedCertificate, _markup.certificate } }));
        const QString text = pageText(dialog);
        // Tags that had been taken as markup would be gone from the plain text; finding them
        // literally shows that they were escaped.
        QVERIFY2(text.contains(QStringLiteral("with Certificate <b>evil</b> & <a href='x'>co</a>")), qPrintable(text));
        QVERIFY(text.contains(QStringLiteral("Organization: <i>Org</i>")));
        // Qt writes a literal "<" as an entity in its HTML, so this string could come only from a
        // real anchor.
        QVERIFY(!pageHtml(dialog).contains(QStringLiteral("<a href")));
        const QTextDocument *doc = dialog.findChild<QTextBrowser *>(QStringLiteral("_tbErrors"))->document();
        // Looks at the character format of every fragment as well, which finds a link whatever
        // form the exported HTML gives it.
        for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
            for (auto it = block.begin(); !it.atEnd(); ++it)
                QVERIFY2(it.fragment().charFormat().anchorHref().isEmpty(), qPrintable(it.fragment().text()));
        }
    }

    void fingerprintsAreTheDigests()
    {
        SslErrorDialog dialog(accountAt(QUrl(QStringLiteral("https://files.example.org"))));
        QVERIFY(!dialog.checkFailingCertsKnown({ { QSslError::SelfSignedCertificate, _withOrg.certificate } }));
        const QString text = pageText(dialog);
        for (auto algorithm : { QCryptographicHash::Sha1, QCryptographicHash::Sha256, QCryptographicHash::Sha512 }) {
            // The expected text goes through Utility::formatFingerprint() too, so this checks that
            // the right digest is shown, not how its digits are grouped.
            const QString fp = Utility::formatFingerprint(_withOrg.certificate.digest(algorithm).toHex(), true);
            QVERIFY2(text.contains(fp), qPrintable(fp));
        }
    }

    void approvedCertificatesAreSkipped()
    {
        AccountPtr account = accountAt(QUrl(QStringLiteral("https://files.example.org")));
        account->setApprovedCerts({ _withOrg.certificate });

        SslErrorDialog partly(account);
        // One unknown certificate is enough for false. The approved one is left out of both the
        // unknown list and the page, so the user is asked only about the new one.
        QVERIFY(!partly.checkFailingCertsKnown({ { QSslError::SelfSignedCertificate, _withOrg.certificate },
            { QSslError::HostNameMismatch, _noOrg.certificate } }));
        QCOMPARE(partly.unknownCerts(), QList<QSslCertificate> { _noOrg.certificate });
        QVERIFY(!pageText(partly).contains(QStringLiteral("server-a.example")));
        QVERIFY(!partly.trustConnection());

        SslErrorDialog known(account);
        // With every certificate approved the check returns true, and trustConnection() is true
        // although nobody ticked the box. The error type does not matter: the host name mismatch
        // is covered by the same approval.
        QVERIFY(known.checkFailingCertsKnown({ { QSslError::SelfSignedCertificate, _withOrg.certificate },
            { QSslError::HostNameMismatch, _withOrg.certificate } }));
        QVERIFY(known.unknownCerts().isEmpty());
        QVERIFY(known.trustConnection());
    }

    void trustBoxGatesOk()
    {
        SslErrorDialog dialog(accountAt(QUrl(QStringLiteral("https://files.example.org"))));
        QVERIFY(!dialog.checkFailingCertsKnown({ { QSslError::SelfSignedCertificate, _noOrg.certificate } }));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Untrusted Certificate"));
        auto box = dialog.findChild<QCheckBox *>(QStringLiteral("_cbTrustConnect"));
        QVERIFY(box && okButton(dialog));
        // Both start out refused: OK is disabled and the connection is not trusted until the box
        // is ticked.
        QVERIFY(!okButton(dialog)->isEnabled());
        QVERIFY(!dialog.trustConnection());
        box->click();
        QVERIFY(okButton(dialog)->isEnabled());
        QVERIFY(dialog.trustConnection());
        // The second click unticks the box, and both have to fall back; trust follows the current
        // state of the box, not the fact that it was once ticked.
        box->click();
        QVERIFY(!okButton(dialog)->isEnabled());
        QVERIFY(!dialog.trustConnection());
    }

    // "answer" is what handleErrors() returns, "execs" how many dialogs were run, and
    // "listReplaced" whether the caller's list was overwritten.
    void handler_data()
    {
        QTest::addColumn<int>("script"); // 0 cancel, 1 tick and OK, 2 OK without the box, 3 tick then cancel
        QTest::addColumn<bool>("approvedBefore");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<int>("execs");
        QTest::addColumn<bool>("listReplaced");

        QTest::newRow("cancelled") << 0 << false << false << 1 << false;
        QTest::newRow("trusted") << 1 << false << true << 1 << true;
        // The script calls accept() directly and so gets past the disabled OK button; an accepted
        // dialog without the tick must still count as a refusal.
        QTest::newRow("accepted without the box") << 2 << false << false << 1 << false;
        // The reverse case: a ticked box does not count unless the dialog is accepted too.
        QTest::newRow("box ticked, then cancelled") << 3 << false << false << 1 << false;
        // Script 0 would cancel, so the answer true together with zero dialogs shows that the
        // prompter was never consulted.
        QTest::newRow("approved before: no window") << 0 << true << true << 0 << true;
    }

    void handler()
    {
        QFETCH(int, script);
        QFETCH(bool, approvedBefore);
        QFETCH(bool, answer);
        QFETCH(int, execs);
        QFETCH(bool, listReplaced);

        // Not passed to the handler; it only has to exist while handleErrors() runs for the dialog
        // to reach onExec.
        ScriptedPrompter prompter;
        prompter.onExec = [script](QDialog *d) {
            switch (script) {
            case 1:
                return ScriptedPrompter::trustAndAccept(d);
            case 2:
                d->accept();
                return d->result();
            case 3:
                d->findChild<QCheckBox *>(QStringLiteral("_cbTrustConnect"))->click();
                d->reject();
                return d->result();
            default:
                d->reject();
                return d->result();
            }
        };
        AccountPtr account = accountAt(QUrl(QStringLiteral("https://files.example.org")));
        if (approvedBefore)
            account->setApprovedCerts({ _withOrg.certificate, _noOrg.certificate });

        // Three errors but two distinct certificates; a trusted run must return each once, in
        // order of first appearance.
        const QList<QSslError> errors { { QSslError::SelfSignedCertificate, _withOrg.certificate },
            { QSslError::HostNameMismatch, _withOrg.certificate },
            { QSslError::SelfSignedCertificate, _noOrg.certificate } };
        // Holds a certificate that none of the errors mention, so a list left alone, a cleared one
        // and a replaced one can be told apart.
        const QList<QSslCertificate> before { _expired.certificate };
        QList<QSslCertificate> certs = before;
        SslDialogErrorHandler handler;
        QCOMPARE(handler.handleErrors(errors, QSslConfiguration(), &certs, account), answer);
        QCOMPARE(prompter.execCalls, execs);
        // A refusal leaves the caller's list untouched. If all were approved before, it is
        // emptied, as there is nothing new to approve; otherwise it holds just the newly trusted
        // certificates, without the old content.
        if (!listReplaced)
            QCOMPARE(certs, before);
        else if (approvedBefore)
            QVERIFY(certs.isEmpty());
        else
            QCOMPARE(certs, (QList<QSslCertificate> { _withOrg.certificate, _noOrg.certificate }));
    }

    void handlerWithoutOutputList()
    {
        ScriptedPrompter prompter;
        // This prompter would agree if asked, so the false below is due to the missing list and
        // not to a refusal; no dialog may be run at all.
        prompter.onExec = &ScriptedPrompter::trustAndAccept;
        SslDialogErrorHandler handler;
        QTest::ignoreMessage(QtCriticalMsg, "Certs parameter required but is NULL!");
        QVERIFY(!handler.handleErrors({ { QSslError::SelfSignedCertificate, _withOrg.certificate } },
            QSslConfiguration(), nullptr, accountAt(QUrl(QStringLiteral("https://files.example.org")))));
        QCOMPARE(prompter.execCalls, 0);
    }

    // Against the HTTPS test server: the user approves once for one account; that account's
    // later connections (a new network access manager too) go through without asking; another
    // account, reaching the same server under another host name, is asked itself; nothing
    // reaches the process-wide CA list.
    void approvalStaysWithTheAccount()
    {
        TestServer server;
        TestServer::Options options;
        options.tls = TestServer::Options::Tls::SelfSigned;
        QVERIFY2(server.start(options), qPrintable(server.errorString()));
        QCOMPARE(server.url().scheme(), QStringLiteral("https"));
        const QSslCertificate serverCert = server.serverCertificate().certificate;

        ScriptedPrompter prompter;
        QStringList askedHosts;
        // Keeps the first line of the page, which names the host, to show later which connection
        // each question was about.
        prompter.onExec = [&askedHosts](QDialog *d) {
            askedHosts << d->findChild<QTextBrowser *>(QStringLiteral("_tbErrors"))->toPlainText().section('\n', 0, 0);
            return ScriptedPrompter::trustAndAccept(d);
        };

        // Each account gets its own credentials and its own handler, so an approval cannot travel
        // from one to another through a shared handler.
        const auto makeAccount = [&server](const QUrl &url) {
            AccountPtr account = accountAt(url);
            account->setCredentials(new BasicAuthCredentials(server.basicAuthorization()));
            account->setSslErrorHandler(new SslDialogErrorHandler);
            return account;
        };
        // Returns the HTTP status on success, 0 if the reply ended in an error, as with a refused
        // certificate, and -1 if nothing finished within 30 seconds. A timeout can thus not pass
        // for a refusal.
        const auto statusOf = [](AccountPtr account) {
            QUrl url = account->url();
            // Appended to the account's path, so a base path in its address is kept.
            url.setPath(url.path() + QStringLiteral("/status.php"));
            SimpleNetworkJob *job = account->sendRequest("GET", url);
            // The spy is attached after the request is sent, which works as long as the job
            // finishes from the event loop that wait() runs, not inside sendRequest().
            QSignalSpy done(job, &SimpleNetworkJob::finishedSignal);
            if (!done.wait(30000))
                return -1;
            auto reply = done.first().first().value<QNetworkReply *>();
            return reply->error() == QNetworkReply::NoError
                ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt()
                : 0;
        };

        AccountPtr first = makeAccount(server.url());
        QCOMPARE(statusOf(first), 200);
        QCOMPARE(prompter.execCalls, 1);
        QCOMPARE(first->approvedCerts(), QList<QSslCertificate> { serverCert });
        QCOMPARE(statusOf(first), 200);
        // Drops the old manager, so the next request cannot lean on a connection or TLS state it
        // held; only the approval stored in the account can spare the question.
        first->resetNetworkAccessManager();
        QCOMPARE(statusOf(first), 200);
        QCOMPARE(prompter.execCalls, 1);

        QUrl otherHost = server.url();
        otherHost.setHost(QStringLiteral("localhost"));
        AccountPtr second = makeAccount(otherHost);
        QCOMPARE(statusOf(second), 200);
        // One question for each account so far, though both saw the same certificate.
        QCOMPARE(prompter.execCalls, 2);
        QCOMPARE(askedHosts,
            (QStringList { "Cannot connect securely to 127.0.0.1:", "Cannot connect securely to localhost:" }));

        QVERIFY(!QSslConfiguration::defaultConfiguration().caCertificates().contains(serverCert));

        // A refused certificate is not asked about again by the account that refused it.
        prompter.onExec = nullptr;
        // Uses the same address as the first account, whose approval must not help it. With no
        // onExec set the dialog ends in a refusal.
        AccountPtr third = makeAccount(server.url());
        QCOMPARE(statusOf(third), 0);
        QCOMPARE(statusOf(third), 0);
        // Two failed requests raise the count only from 2 to 3: the first one asked, the second
        // was refused without a dialog.
        QCOMPARE(prompter.execCalls, 3);
    }
};

// The test class is declared in a .cpp file, so its moc output has to be included after it;
// without that its meta-object would be undefined at link time.
QTEST_MAIN(TestSslErrorDialog)
#include "tst_sslerrordialog.moc"

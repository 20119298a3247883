// The client certificate dialog: what it hands over (path and password), its browse button and
// error line; and a PKCS#12 bundle chosen in it opening a server that demands a client
// certificate (the HTTPS test server).

#include "account.h"
#include "addcertificatedialog.h"
#include "basicauthcredentials.h"
#include "scriptedprompter.h"
#include "simplenetworkjob.h"
#include "testcertificate.h"
#include "testserver.h"
#include "testutils.h"

#include <QLabel>
#include <QLineEdit>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QSslKey>
#include <QTemporaryDir>
#include <QtTest>

// Lets QVariant hold the enum, which addColumn() and QFETCH in okAndCancel need. The macro must
// stand at global scope, ahead of their use.
Q_DECLARE_METATYPE(QDialogButtonBox::StandardButton)

using namespace Brelo;

namespace {

// Finds the edit by its object name. Callers dereference the result directly, so the names passed
// here must match those set in the dialog.
QLineEdit *field(QDialog &d, const char *name)
{
    return d.findChild<QLineEdit *>(QLatin1String(name));
}

QString errorText(QDialog &d)
{
    return d.findChild<QLabel *>(QStringLiteral("labelErrorCertif"))->text();
}

// click() runs the connected slot before it returns, so the path can be read straight afterwards.
// Set the prompter's fileNameAnswer first, because the chooser is answered from it.
void browse(QDialog &d)
{
    d.findChild<QPushButton *>(QStringLiteral("pushButtonBrowseCertificate"))->click();
}

}

class TestAddCertificateDialog : public QObject {
    Q_OBJECT

private slots:
    void fieldsAndErrorLine()
    {
        // The dialog is never handed this prompter. Declared first, it is also destroyed last and
        // so outlives the dialog that causes the questions.
        ScriptedPrompter prompter;
        AddCertificateDialog dialog;
        QCOMPARE(dialog.windowTitle(), QStringLiteral("SSL client certificate authentication"));
        QCOMPARE(field(dialog, "lineEditPWDCertificate")->echoMode(), QLineEdit::Password);
        QVERIFY(errorText(dialog).isEmpty());

        prompter.fileNameAnswer = QStringLiteral("/home/u/my cert.p12");
        browse(dialog);
        // Comparing with one-element lists also proves that a single click asked exactly once.
        QCOMPARE(prompter.fileCaptions, QStringList { "Select a certificate" });
        QCOMPARE(prompter.fileFilters, QStringList { "Certificate files (*.p12 *.pfx)" });
        QCOMPARE(dialog.getCertificatePath(), QStringLiteral("/home/u/my cert.p12"));
        // The colon and the trailing space must come back unchanged: a password is neither split
        // nor trimmed.
        QTest::keyClicks(field(dialog, "lineEditPWDCertificate"), QStringLiteral("s3cr:et "));
        QCOMPARE(dialog.getCertificatePasswd(), QStringLiteral("s3cr:et "));

        dialog.showErrorMessage(QStringLiteral("Could not load certificate. Maybe wrong password?"));
        QCOMPARE(errorText(dialog), QStringLiteral("Could not load certificate. Maybe wrong password?"));
        // The page shows the dialog again with what the user typed still there.
        QCOMPARE(dialog.getCertificatePath(), QStringLiteral("/home/u/my cert.p12"));
        QCOMPARE(dialog.getCertificatePasswd(), QStringLiteral("s3cr:et "));

        // A cancelled chooser empties the path.
        prompter.fileNameAnswer.clear();
        browse(dialog);
        QVERIFY(dialog.getCertificatePath().isEmpty());
        QCOMPARE(errorText(dialog), QStringLiteral("Could not load certificate. Maybe wrong password?"));

        // The cancelled chooser has just emptied the path, so it is filled again to give reinit()
        // something to clear. Password and error text are still set from the steps above.
        field(dialog, "lineEditCertificatePath")->setText(QStringLiteral("/x.pfx"));
        dialog.reinit();
        QVERIFY(dialog.getCertificatePath().isEmpty());
        QVERIFY(dialog.getCertificatePasswd().isEmpty());
        QVERIFY(errorText(dialog).isEmpty());
    }

    void okAndCancel_data()
    {
        QTest::addColumn<QDialogButtonBox::StandardButton>("button");
        QTest::addColumn<int>("result");
        QTest::newRow("OK, even with empty fields") << QDialogButtonBox::Ok << int(QDialog::Accepted);
        QTest::newRow("Cancel") << QDialogButtonBox::Cancel << int(QDialog::Rejected);
    }

    void okAndCancel()
    {
        QFETCH(QDialogButtonBox::StandardButton, button);
        QFETCH(int, result);
        AddCertificateDialog dialog;
        // The spy has to be connected before the click. accept() emits accepted() once, while
        // reject() emits a different signal, hence the expected counts of 1 and 0.
        QSignalSpy accepted(&dialog, &QDialog::accepted);
        dialog.show();
        dialog.findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"))->button(button)->click();
        QCOMPARE(dialog.result(), result);
        QCOMPARE(accepted.count(), result == QDialog::Accepted ? 1 : 0);
    }

    // The file and password from the dialog open the bundle; with its certificate the account
    // gets through a server that demands one, without it the handshake fails.
    void chosenBundleOpensTheServer()
    {
        TestServer server;
        TestServer::Options options;
        options.tls = TestServer::Options::Tls::CaSigned;
        options.requireClientCertificate = true;
        QVERIFY2(server.start(options), qPrintable(server.errorString()));

        QTemporaryDir dir;
        const QString bundlePath = dir.filePath(QStringLiteral("client.p12"));
        QVERIFY(TestUtils::writeFile(bundlePath, server.clientCertificate().toPkcs12(QStringLiteral("pa55 word"))));

        ScriptedPrompter prompter;
        prompter.fileNameAnswer = bundlePath;
        AddCertificateDialog dialog;
        browse(dialog);
        QTest::keyClicks(field(dialog, "lineEditPWDCertificate"), QStringLiteral("pa55 word"));

        // Returns -1 if no answer came within 30 seconds, 0 if the reply carries a network error,
        // and otherwise the HTTP status. A refused handshake therefore gives 0, and a served page
        // 200. Each call builds its own account, with the SSL configuration set before the request
        // goes out.
        const auto status = [&server](const QSslConfiguration &conf) {
            AccountPtr account = Account::create();
            account->setUrl(server.url());
            account->setCredentials(new BasicAuthCredentials(server.basicAuthorization()));
            account->setSslConfiguration(conf);
            SimpleNetworkJob *job = account->sendRequest("GET", server.url(QStringLiteral("status.php")));
            // The request is only processed once the event loop runs inside wait(), so a spy
            // attached here still catches the end of the job.
            QSignalSpy done(job, &SimpleNetworkJob::finishedSignal);
            if (!done.wait(30000))
                return -1;
            auto reply = done.first().first().value<QNetworkReply *>();
            return reply->error() == QNetworkReply::NoError
                ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt()
                : 0;
        };

        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        // Trusting the test root lets the server's own certificate pass, which leaves the absent
        // client certificate as the reason for the 0 below.
        conf.setCaCertificates({ server.rootCertificate().certificate });
        QCOMPARE(status(conf), 0);

        // Opened through the dialog's path, not bundlePath, so the hand-over itself is under test;
        // the password below comes from the dialog too.
        QFile bundle(dialog.getCertificatePath());
        QVERIFY(bundle.open(QIODevice::ReadOnly));
        QSslKey key;
        QSslCertificate cert;
        QVERIFY(QSslCertificate::importPkcs12(&bundle, &key, &cert, nullptr, dialog.getCertificatePasswd().toUtf8()));
        QCOMPARE(cert, server.clientCertificate().certificate);

        // Both halves are needed: the certificate is sent to the server, and the key proves
        // possession of it during the handshake.
        conf.setLocalCertificate(cert);
        conf.setPrivateKey(key);
        QCOMPARE(status(conf), 200);

        // A wrong password opens nothing: what the page then reports through the dialog.
        QVERIFY(bundle.seek(0));
        // The first import has read the device to its end. Without the rewind above, this one
        // would fail for lack of data, whatever the password.
        QVERIFY(!QSslCertificate::importPkcs12(&bundle, &key, &cert, nullptr, QByteArray("wrong")));
    }
};

QTEST_MAIN(TestAddCertificateDialog)
#include "tst_addcertificatedialog.moc"

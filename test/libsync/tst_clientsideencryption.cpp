// The account's encryption identity against the loopback server and the real keychain: made once,
// restored from the keychain, recovered elsewhere with the mnemonic.

#include "account.h"
#include "basicauthcredentials.h"
#include "clientsideencryption.h"
#include "testserver.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QUrlQuery>
#include <QtTest>

#include <openssl/bio.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

using namespace Brelo;

namespace {

const QString e2ePath = QStringLiteral("/ocs/v2.php/apps/end_to_end_encryption/api/v1/");

// An account on the server; keychainUser names its keychain entries, so two values stand for two
// machines of the same server user.
AccountPtr makeAccount(TestServer &server, const QString &keychainUser)
{
    AccountPtr account = Account::create();
    account->setUrl(server.url());
    auto creds = new BasicAuthCredentials(server.basicAuthorization());
    creds->_user = keychainUser;
    account->setCredentials(creds);
    account->setDavUser(server.login());
    account->setCapabilities(
        { { QStringLiteral("end-to-end-encryption"), QVariantMap { { QStringLiteral("enabled"), true } } } });
    return account;
}

bool initialize(const AccountPtr &account)
{
    QSignalSpy finished(account->e2e(), &ClientSideEncryption::initializationFinished);
    account->e2e()->initialize();
    if (finished.isEmpty())
        finished.wait(60000);
    return finished.size() == 1;
}

// "VERB endpoint" of every encryption request the server saw since serial.
QStringList e2eRequests(TestServer &server, int *serial)
{
    QStringList out;
    for (const QJsonValue &v : server.requestLog(*serial)) {
        const QJsonObject e = v.toObject();
        *serial = qMax(*serial, e.value(QLatin1String("serial")).toInt());
        const QString path = e.value(QLatin1String("path")).toString();
        if (path.startsWith(e2ePath))
            out << e.value(QLatin1String("method")).toString() + QLatin1Char(' ') + path.mid(e2ePath.size());
    }
    return out;
}

// The short names of a certificate request's subject entries, in order, with their values.
QStringList csrSubject(const QByteArray &formBody)
{
    const QByteArray pem = QUrl::fromPercentEncoding(formBody.mid(formBody.indexOf('=') + 1)).toLatin1();
    BIO *bio = BIO_new_mem_buf(pem.constData(), pem.size());
    X509_REQ *req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    QStringList out;
    if (!req)
        return out;
    X509_NAME *name = X509_REQ_get_subject_name(req);
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        X509_NAME_ENTRY *entry = X509_NAME_get_entry(name, i);
        const char *sn = OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)));
        out << QString::fromLatin1(sn);
    }
    X509_REQ_free(req);
    return out;
}

// Scripted answers to the mnemonic question; records what the field held each time.
struct ScriptedPrompt {
    QStringList answers; // a null string cancels
    QStringList shownEntries;
    QString label;

    void install()
    {
        ClientSideEncryption::setPassphrasePrompt([this](const QString &, const QString &l, QString *entry) {
            label = l;
            shownEntries << *entry;
            if (answers.isEmpty() || answers.first().isNull())
                return false;
            *entry = answers.takeFirst();
            return true;
        });
    }
};

// Every log line written while it lives.
struct LogCapture {
    LogCapture()
    {
        s_lines.clear();
        _previous
            = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &msg) { s_lines << msg; });
    }
    ~LogCapture() { qInstallMessageHandler(_previous); }
    static QString all() { return s_lines.join(QLatin1Char('\n')); }

    QtMessageHandler _previous;
    static QStringList s_lines;
};
QStringList LogCapture::s_lines;

}

class TestClientSideEncryption : public QObject {
    Q_OBJECT

private:
    QList<AccountPtr> _cleanup;

    AccountPtr client(TestServer &server, const QString &keychainUser)
    {
        AccountPtr account = makeAccount(server, keychainUser);
        _cleanup << account;
        return account;
    }

private slots:
    void cleanup()
    {
        for (const AccountPtr &account : _cleanup)
            account->e2e()->forgetSensitiveData();
        _cleanup.clear();
        ClientSideEncryption::setPassphrasePrompt(nullptr);
    }

    void withoutCapabilityNothingIsAsked()
    {
        TestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        AccountPtr account = client(server, QStringLiteral("nocap"));
        account->setCapabilities(QVariantMap());
        int serial = 0;
        server.clearLog();
        QVERIFY(initialize(account));
        QVERIFY(e2eRequests(server, &serial).isEmpty());
        QVERIFY(!account->e2e()->hasPrivateKey());
    }

    // A new identity, a restart that finds it in the keychain, and another machine that
    // recovers it from the server with the mnemonic (after one wrong attempt).
    void identitySurvivesRestartsAndMoves()
    {
        TestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        int serial = 0;
        LogCapture log;

        AccountPtr first = client(server, QStringLiteral("machine1"));
        QSignalSpy generated(first->e2e(), &ClientSideEncryption::mnemonicGenerated);
        QVERIFY(initialize(first));
        QCOMPARE(
            e2eRequests(server, &serial), QStringList({ "GET public-key", "POST public-key", "POST private-key" }));
        QCOMPARE(generated.size(), 1);
        const QString mnemonic = generated.first().first().toString();
        QCOMPARE(mnemonic.split(QLatin1Char(' ')).size(), 12);
        QCOMPARE(first->e2e()->mnemonic(), mnemonic);
        QVERIFY(first->e2e()->newMnemonicGenerated());
        QVERIFY(first->e2e()->hasPrivateKey());
        QVERIFY(first->e2e()->hasPublicKey());
        QCOMPARE(first->e2e()->certificate().subjectInfo(QSslCertificate::CommonName), QStringList { server.login() });
        const QByteArray privateKey = first->e2e()->privateKey();
        QVERIFY(privateKey.startsWith("-----BEGIN PRIVATE KEY-----"));

        // What went to the server: the request's subject in order, and no clear private key.
        QString csrBody, keyBody;
        for (const QJsonValue &v : server.requestLog()) {
            const QJsonObject e = v.toObject();
            if (e.value("method").toString() == "POST" && e.value("path").toString().endsWith("public-key"))
                csrBody = e.value("body").toString();
            if (e.value("method").toString() == "POST" && e.value("path").toString().endsWith("private-key"))
                keyBody = e.value("body").toString();
        }
        QCOMPARE(csrSubject(csrBody.toLatin1()), QStringList({ "C", "ST", "L", "O", "CN" }));
        QVERIFY(!keyBody.isEmpty());
        QVERIFY(!keyBody.contains(QLatin1String("PRIVATE")));
        QVERIFY(!keyBody.contains(
            QString::fromLatin1(QUrl::toPercentEncoding(QString::fromLatin1(privateKey.toBase64().left(40))))));

        // Restart: everything from the keychain.
        AccountPtr second = client(server, QStringLiteral("machine1"));
        QSignalSpy generatedAgain(second->e2e(), &ClientSideEncryption::mnemonicGenerated);
        QVERIFY(initialize(second));
        QVERIFY(e2eRequests(server, &serial).filter(QStringLiteral("POST")).isEmpty());
        QCOMPARE(generatedAgain.size(), 0);
        QVERIFY(!second->e2e()->newMnemonicGenerated());
        QCOMPARE(second->e2e()->privateKey(), privateKey);
        QCOMPARE(second->e2e()->certificate(), first->e2e()->certificate());
        QCOMPARE(second->e2e()->mnemonic(), mnemonic);

        // Another machine: the server's copy, unlocked by the words as the user types them.
        ScriptedPrompt prompt;
        QString typed = mnemonic.toUpper();
        typed.replace(QLatin1Char(' '), QStringLiteral("  "));
        typed += QLatin1Char(' ');
        prompt.answers = QStringList { QStringLiteral("wrong words"), typed };
        prompt.install();
        AccountPtr third = client(server, QStringLiteral("machine2"));
        QVERIFY(initialize(third));
        QCOMPARE(prompt.shownEntries, QStringList({ QString(), QStringLiteral("wrong words") }));
        QVERIFY(prompt.label.contains(QLatin1String("machine2")));
        QCOMPARE(e2eRequests(server, &serial), QStringList({ "GET public-key", "GET private-key" }));
        QCOMPARE(third->e2e()->privateKey(), privateKey);
        QCOMPARE(third->e2e()->certificate(), first->e2e()->certificate());
        QCOMPARE(third->e2e()->mnemonic(), typed);
        QVERIFY(!third->e2e()->newMnemonicGenerated());

        // ... which is kept there too.
        prompt.answers.clear();
        AccountPtr fourth = client(server, QStringLiteral("machine2"));
        QVERIFY(initialize(fourth));
        QCOMPARE(prompt.shownEntries.size(), 2);
        QCOMPARE(fourth->e2e()->privateKey(), privateKey);

        // No secret reached a log line.
        const QString logged = LogCapture::all();
        const QString blob = QUrl::fromPercentEncoding(keyBody.mid(keyBody.indexOf('=') + 1).toLatin1());
        const QStringList keyLines = QString::fromLatin1(privateKey).split(QLatin1Char('\n'));
        QVERIFY(!logged.isEmpty());
        QVERIFY(!logged.contains(mnemonic.left(mnemonic.indexOf(QLatin1Char(' '), 20))));
        QVERIFY(!logged.contains(typed.left(20)));
        QVERIFY(!logged.contains(keyLines.value(1)));
        QVERIFY(!logged.contains(keyLines.value(10)));
        QVERIFY(!logged.contains(blob.left(32)));
        QVERIFY(!logged.contains(blob.right(32)));
    }

    // The set-up's requests hold the account; when the rest of the program lets it go first,
    // it goes once they are done, without a crash.
    void accountReleasedDuringSetUp()
    {
        TestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        AccountPtr account = makeAccount(server, QStringLiteral("released"));
        QWeakPointer<Account> weak = account;
        account->e2e()->initialize();
        account.reset();
        QTRY_VERIFY_WITH_TIMEOUT(weak.isNull(), 60000);
    }

    void cancelledMnemonicLeavesNoPrivateKey()
    {
        TestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        QVERIFY(initialize(client(server, QStringLiteral("owner"))));

        ScriptedPrompt prompt;
        prompt.answers = QStringList { QStringLiteral("not it"), QString() };
        prompt.install();
        AccountPtr other = client(server, QStringLiteral("elsewhere"));
        QVERIFY(initialize(other));
        QCOMPARE(prompt.shownEntries.size(), 2);
        QVERIFY(!other->e2e()->hasPrivateKey());
        QVERIFY(other->e2e()->mnemonic().isEmpty());
        QVERIFY(other->e2e()->hasPublicKey());
    }

    // The upload of the private key fails after the keychain was written: another machine finds
    // the set-up incomplete, and the next start of the first machine stores the key after all.
    void failedUploadIsRepairedOnNextStart()
    {
        TestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        QVERIFY(server.failRequests(QStringLiteral("POST"), QStringLiteral("private-key"), 500));
        AccountPtr first = client(server, QStringLiteral("machine1"));
        QSignalSpy generated(first->e2e(), &ClientSideEncryption::mnemonicGenerated);
        QVERIFY(initialize(first));
        QVERIFY(first->e2e()->hasPrivateKey());
        const QString mnemonic = generated.value(0).value(0).toString();
        QVERIFY(!mnemonic.isEmpty());

        ScriptedPrompt prompt;
        prompt.answers = QStringList { mnemonic };
        prompt.install();
        AccountPtr other = client(server, QStringLiteral("machine2"));
        QVERIFY(initialize(other));
        QVERIFY(prompt.shownEntries.isEmpty());
        QVERIFY(other->e2e()->hasPublicKey());
        QVERIFY(!other->e2e()->hasPrivateKey());

        int serial = 0;
        e2eRequests(server, &serial); // from here on
        AccountPtr restarted = client(server, QStringLiteral("machine1"));
        QVERIFY(initialize(restarted));
        QCOMPARE(e2eRequests(server, &serial), QStringList({ "GET private-key", "POST private-key" }));

        AccountPtr third = client(server, QStringLiteral("machine3"));
        QVERIFY(initialize(third));
        QCOMPARE(third->e2e()->privateKey(), first->e2e()->privateKey());
    }

    void serverFailures_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::newRow("public key 500") << "GET"
                                        << "public-key" << 500;
        QTest::newRow("signing refused") << "POST"
                                         << "public-key" << 403;
    }

    void serverFailures()
    {
        QFETCH(QString, method);
        QFETCH(QString, path);
        QFETCH(int, status);
        TestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        QVERIFY(server.failRequests(method, path + QLatin1Char('$'), status));
        AccountPtr account = client(server, QStringLiteral("failing"));
        QVERIFY(initialize(account));
        QVERIFY(!account->e2e()->hasPublicKey());
        QVERIFY(account->e2e()->certificate().isNull());
        int serial = 0;
        QVERIFY(e2eRequests(server, &serial).filter(QStringLiteral("private-key")).isEmpty());
    }

    // A certificate that does not belong to the private key is never used.
    void foreignCertificateIsRefused()
    {
        TestServer a, b;
        QVERIFY2(a.start(), qPrintable(a.errorString()));
        QVERIFY2(b.start(), qPrintable(b.errorString()));
        AccountPtr onA = client(a, QStringLiteral("a1"));
        QVERIFY(initialize(onA));
        AccountPtr onB = client(b, QStringLiteral("b1"));
        QSignalSpy generated(onB->e2e(), &ClientSideEncryption::mnemonicGenerated);
        QVERIFY(initialize(onB));

        const QJsonObject reply { { "ocs",
            QJsonObject { { "meta", QJsonObject { { "statuscode", 200 } } },
                { "data",
                    QJsonObject { { "public-keys",
                        QJsonObject {
                            { b.login(), QString::fromLatin1(onA->e2e()->certificate().toPem()) } } } } } } } };
        QVERIFY(b.addFault({ { "method", "GET" }, { "path", "public-key$" }, { "status", 200 },
            { "headers", QJsonObject { { "Content-Type", "application/json" } } },
            { "body", QString::fromUtf8(QJsonDocument(reply).toJson()) } }));
        ScriptedPrompt prompt;
        prompt.answers = QStringList { generated.value(0).value(0).toString() };
        prompt.install();
        AccountPtr other = client(b, QStringLiteral("b2"));
        QVERIFY(initialize(other));
        QCOMPARE(prompt.shownEntries.size(), 1);
        QVERIFY(!other->e2e()->hasPrivateKey());
        QVERIFY(!other->e2e()->hasPublicKey());
    }

    void folderFlagsAndTokens()
    {
        TestServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        QVERIFY(QDir().mkpath(server.filesPath(QStringLiteral("Secret"))));
        QVERIFY(QDir().mkpath(server.filesPath(QStringLiteral("Plain"))));
        QVERIFY(server.setItem(QStringLiteral("Secret"), { { "is_encrypted", true } }));
        AccountPtr account = client(server, QStringLiteral("flags"));
        ClientSideEncryption *e2e = account->e2e();
        e2e->setFolderEncryptedStatus(QStringLiteral("Gone/"), true);
        e2e->fetchFolderEncryptedStatus();
        QTRY_VERIFY_WITH_TIMEOUT(e2e->isFolderEncrypted(QStringLiteral("Secret/")), 10000);
        QVERIFY(!e2e->isFolderEncrypted(QStringLiteral("Plain/")));
        QVERIFY(!e2e->isFolderEncrypted(QStringLiteral("Gone/")));

        QVERIFY(server.failRequests(QStringLiteral("PROPFIND"), QStringLiteral("webdav"), 500));
        QSignalSpy replies(account->networkAccessManager(), &QNetworkAccessManager::finished);
        e2e->fetchFolderEncryptedStatus();
        QVERIFY(replies.wait(10000));
        QVERIFY(e2e->isFolderEncrypted(QStringLiteral("Secret/")));

        QVERIFY(e2e->tokenForFolder("7").isEmpty());
        e2e->setTokenForFolder("7", "tok");
        QCOMPARE(e2e->tokenForFolder("7"), QByteArray("tok"));
        e2e->setTokenForFolder("7", QByteArray());
        QVERIFY(e2e->tokenForFolder("7").isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestClientSideEncryption)
#include "tst_clientsideencryption.moc"

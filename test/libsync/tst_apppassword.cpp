// The account's app password in the real keychain (the test runner starts a private one).

#include "abstractcredentials.h"
#include "account.h"
#include "dummycredentials.h"
#include "theme.h"

#include <QSignalSpy>
#include <QtTest>

#include <qt5keychain/keychain.h>

namespace Brelo {
// Only the id is needed here: it is part of the keychain key, and without it the account stores no
// password.
class AccountManager {
public:
    static void setId(Account *account, const QString &id) { account->_id = id; }
};
}

using namespace Brelo;

class TestAppPassword : public QObject {
    Q_OBJECT

    int _serial = 0;

    // The serial number gives each account a host of its own: cloud1.example, cloud2.example and
    // so on. The URL is part of the keychain key, so tests sharing user and id do not find each
    // other's entries.
    AccountPtr makeAccount(const QString &id = QStringLiteral("0"))
    {
        AccountPtr account = Account::create();
        account->setUrl(QUrl(QStringLiteral("https://cloud%1.example/sub").arg(++_serial)));
        auto creds = new DummyCredentials;
        creds->_user = QStringLiteral("alice");
        account->setCredentials(creds);
        AccountManager::setId(account.data(), id);
        return account;
    }

    // An empty result means that the account answered and had no password. The marker text keeps a
    // missing answer apart from that.
    static QString retrieve(const AccountPtr &account)
    {
        QSignalSpy spy(account.data(), &Account::appPasswordRetrieved);
        account->retrieveAppPassword();
        if (!spy.wait(20000))
            return QStringLiteral("<no answer>");
        return spy.at(0).at(0).toString();
    }

    // Keychain jobs run one after another, so a read issued after a write or delete sees its effect.
    static QByteArray readKey(const QString &key)
    {
        QKeychain::ReadPasswordJob job(Theme::instance()->appName());
        // The job lives on the stack. By default QtKeychain deletes a job once it has finished,
        // which must not happen to this one.
        job.setAutoDelete(false);
        // Without the fallback to plain settings, a value read here can only have come from the
        // keychain itself.
        job.setInsecureFallback(false);
        job.setKey(key);
        QSignalSpy done(&job, &QKeychain::Job::finished);
        job.start();
        // A missing entry, any other keychain error and a timeout all end in an empty array;
        // callers cannot tell them apart.
        if (!done.wait(20000) || job.error() != QKeychain::NoError)
            return QByteArray();
        return job.binaryData();
    }

private slots:
    void writeReadDelete()
    {
        AccountPtr account = makeAccount();
        QCOMPARE(retrieve(account), QString());

        // Nothing is waited for after the write; the order of the keychain jobs makes the
        // following read see it.
        account->writeAppPasswordOnce(QStringLiteral("first-app-pass"));
        QCOMPARE(retrieve(account), QStringLiteral("first-app-pass"));
        // The key consists of the URL, the user name with "_app-password" appended, and the
        // account id. Reading it directly checks the stored entry without relying on the account's
        // own lookup.
        const QString key = AbstractCredentials::keychainKey(
            account->url().toString(), QStringLiteral("alice_app-password"), QStringLiteral("0"));
        QCOMPARE(readKey(key), QByteArray("first-app-pass"));

        // Written once: a second write waits for a delete.
        account->writeAppPasswordOnce(QStringLiteral("second"));
        QCOMPARE(retrieve(account), QStringLiteral("first-app-pass"));

        account->deleteAppPassword();
        QCOMPARE(retrieve(account), QString());
        // The delete has cleared the "already written" state too; otherwise this write would be
        // ignored as the second one was.
        account->writeAppPasswordOnce(QStringLiteral("third"));
        QCOMPARE(retrieve(account), QStringLiteral("third"));
    }

    void nothingBeforeRegistration()
    {
        AccountPtr account = makeAccount(QString());
        account->writeAppPasswordOnce(QStringLiteral("early"));
        QCOMPARE(retrieve(account), QString());
        // The early write was dropped and must not count as the one write allowed, or the next
        // call would have no effect.
        AccountManager::setId(account.data(), QStringLiteral("4"));
        account->writeAppPasswordOnce(QStringLiteral("registered"));
        QCOMPARE(retrieve(account), QStringLiteral("registered"));
        account->writeAppPasswordOnce(QString()); // empty: ignored
        QCOMPARE(retrieve(account), QStringLiteral("registered"));
    }

    // The server's user id may differ from the login name; the entry must still be one and the
    // same for writing, reading and deleting.
    void serverUserIdDoesNotSplitTheEntry()
    {
        AccountPtr account = makeAccount();
        // Set before the first write and different from the login name "alice". If one of the
        // three operations built its key from this id, the read would come back empty or the
        // password would survive the delete.
        account->setDavUser(QStringLiteral("0f3a-server-id"));
        account->writeAppPasswordOnce(QStringLiteral("pw-1"));
        QCOMPARE(retrieve(account), QStringLiteral("pw-1"));
        account->deleteAppPassword();
        QCOMPARE(retrieve(account), QString());
    }

    void nonAsciiRoundTrip()
    {
        AccountPtr account = makeAccount();
        // Spelled as UTF-8 bytes so that the source file's encoding does not matter. A hex escape
        // takes in all hex digits that follow, so a letter from a to f placed right after one
        // would change the byte.
        const QString pw = QString::fromUtf8("p\xc3\xa4ssw\xc3\xb6rd-\xe2\x82\xac");
        account->writeAppPasswordOnce(pw);
        QCOMPARE(retrieve(account), pw);
    }

    void invalidCredentialsReadsThePassword()
    {
        AccountPtr account = makeAccount();
        account->writeAppPasswordOnce(QStringLiteral("wipe-token"));
        QSignalSpy invalid(account.data(), &Account::invalidCredentials);
        QSignalSpy retrieved(account.data(), &Account::appPasswordRetrieved);
        // Two things follow: invalidCredentials is emitted during the call, while the password
        // comes later from the keychain. Both spies therefore have to exist beforehand.
        account->handleInvalidCredentials();
        QCOMPARE(invalid.count(), 1);
        QVERIFY(retrieved.wait(20000));
        QCOMPARE(retrieved.at(0).at(0).toString(), QStringLiteral("wipe-token"));
    }

    void withoutCredentialsStillAnswers()
    {
        // This account has no URL, no credentials and no id. A caller waiting for the signal must
        // still get one, with an empty password.
        AccountPtr account = Account::create();
        QSignalSpy retrieved(account.data(), &Account::appPasswordRetrieved);
        account->retrieveAppPassword();
        QCOMPARE(retrieved.count(), 0); // answered later, like a keychain read
        QVERIFY(retrieved.wait(5000));
        QCOMPARE(retrieved.at(0).at(0).toString(), QString());
        // Nothing can be stored or deleted without credentials; both calls just have to return.
        account->writeAppPasswordOnce(QStringLiteral("x"));
        account->deleteAppPassword();
    }
};

QTEST_GUILESS_MAIN(TestAppPassword)
#include "tst_apppassword.moc"

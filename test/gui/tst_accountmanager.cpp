// The account registry: restoring INI fixtures (current, legacy, broken), the save round trip,
// id allocation, and deleting an account without leftovers in the file, on disk or in the
// real keychain.

#include "abstractcredentials.h"
#include "accountmanager.h"
#include "accountstate.h"
#include "configfile.h"
#include "httpcredentials.h"
#include "testcertificate.h"
#include "testkeychain.h"
#include "testutils.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>
#include <QtTest>

using namespace Brelo;

namespace {

// The path is asked for on each call, so it follows the directory that initTestCase sets. The
// inner call is the member function of ConfigFile, not this helper calling itself.
QString configFile()
{
    return ConfigFile().configFile();
}

// Replaces the whole configuration file; the changed time stamp makes every settings object
// read it anew.
void writeConfig(const QByteArray &ini)
{
    // Counts the writes of the whole run: the first file is stamped one second ahead of now, the
    // second two seconds ahead. Two fixtures written within the same second thus still carry
    // different times.
    static int generation = 0;
    QVERIFY(TestUtils::writeFile(configFile(), ini));
    QFile f(configFile());
    // setFileTime needs an open file. ReadWrite opens it without truncating, so the bytes just
    // written stay.
    QVERIFY(f.open(QIODevice::ReadWrite));
    QVERIFY(f.setFileTime(QDateTime::currentDateTime().addSecs(++generation), QFileDevice::FileModificationTime));
}

// Account ids in the order the registry lists them, so a comparison checks the order as well as
// the set.
QStringList ids()
{
    QStringList out;
    const auto accounts = AccountManager::instance()->accounts();
    for (const AccountStatePtr &state : accounts)
        out << state->account()->id();
    return out;
}

// HTTP credentials with a user and password at hand; nobody is ever asked.
class KnownCredentials : public HttpCredentials {
public:
    // The password is passed in at construction, so a test needs neither a dialog nor a stored
    // keychain entry to have usable credentials.
    KnownCredentials(const QString &user, const QString &password)
        : HttpCredentials(user, password)
    {
    }
    // Reports the question as answered at once, so code that waits for asked() goes on without a
    // dialog.
    void askFromUser() override { emit asked(); }
};

// Builds an account that is not registered yet; the caller passes it to addAccount, which settles
// its id. The user goes in twice, through the credentials and as the "user" setting, and
// testSaveRoundTrip reads both back as 0/user and 0/http_user.
AccountPtr newAccount(const QString &url, const QString &user)
{
    AccountPtr account = AccountManager::createAccount();
    account->setUrl(QUrl(url));
    account->setCredentials(new KnownCredentials(user, QStringLiteral("secret")));
    account->setCredentialSetting(QStringLiteral("user"), user);
    return account;
}

// The suffix is joined to the user name, so ann with "_app-password" gives the user part
// "ann_app-password". The id is part of the key as well, and it is what separates two accounts
// with the same URL and user. Call this only after the account has its final id.
QString keyOf(const AccountPtr &account, const QString &suffix)
{
    return AbstractCredentials::keychainKey(
        account->url().toString(), account->credentials()->user() + suffix, account->id());
}

// testDeleteLeavesNothingBehind writes one entry per suffix for each of its two accounts. The CA
// certificates are numbered entries, of which index 0 and index 9 are tried.
const QStringList keychainSuffixes = { QString(), QStringLiteral("_app-password"),
    QStringLiteral("_clientCertificatePEM"), QStringLiteral("_clientKeyPEM"),
    QStringLiteral("_clientCaCertificatePEM0"), QStringLiteral("_clientCaCertificatePEM9"),
    QStringLiteral("_e2e-private"), QStringLiteral("_e2e-certificate"), QStringLiteral("_e2e-mnemonic") };

}

// Works on the one registry of the process. A typical test writes a whole configuration file,
// calls restore(), checks the accounts or the file, and leaves it to cleanup() to empty the
// registry for the next test.
class TestAccountManager : public QObject {
    Q_OBJECT

    QTemporaryDir _confDir;
    // Fetched while the test object is built, which is before initTestCase sets the configuration
    // directory. Tests that need stored accounts therefore call restore() themselves, after
    // writing their file.
    AccountManager *_manager = AccountManager::instance();

private slots:
    void initTestCase()
    {
        // The cookie files go to the standard configuration location: keep them out of $HOME.
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(_confDir.isValid());
        // Must come before the first writeConfig, because configFile() takes its path from here.
        QVERIFY(ConfigFile::setConfDir(_confDir.path()));
    }

    // Runs after each test and after each data row. Without it the accounts of one row would still
    // occupy their ids when the next row restores its own.
    void cleanup() { _manager->shutdown(); }

    // The four expected lists run in parallel: position i in each of them describes the i-th
    // restored account, and their length is the number of accounts that must appear.
    void testRestore_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QStringList>("expectedIds");
        QTest::addColumn<QStringList>("expectedUrls");
        QTest::addColumn<QStringList>("expectedAuthTypes");
        QTest::addColumn<QStringList>("expectedUsers");

        // The ids leave a gap between 0 and 3, and the user comes from a key that depends on the
        // auth type: http_user for the first account, webflow_user for the second.
        QTest::newRow("current file") << QByteArray(
            "[Accounts]\nversion=2\n"
            "0\\url=https://a.example/sub\n0\\authType=http\n0\\http_user=ann\n"
            "0\\serverVersion=10.0.3.3\n"
            "3\\url=https://b.example:8443\n3\\authType=webflow\n3\\webflow_user=bob\n")
                                      << QStringList { "0", "3" }
                                      << QStringList { "https://a.example/sub", "https://b.example:8443" }
                                      << QStringList { "http", "webflow" } << QStringList { "ann", "bob" };
        // An id that is already stored is not moved down to the lowest free one; 7 stays 7
        // although 0 to 6 are free.
        QTest::newRow("stored id is kept")
            << QByteArray("[Accounts]\nversion=2\n7\\url=https://a.example\n7\\authType=http\n7\\http_user=ann\n")
            << QStringList { "7" } << QStringList { "https://a.example" } << QStringList { "http" }
            << QStringList { "ann" };
        // Account 0 has credentials but no URL and is dropped. Account 1 is still loaded and does
        // not move up to id 0.
        QTest::newRow("missing url skips only that account")
            << QByteArray("[Accounts]\nversion=2\n0\\authType=http\n0\\http_user=ann\n"
                          "1\\url=https://b.example\n1\\authType=http\n1\\http_user=bob\n")
            << QStringList { "1" } << QStringList { "https://b.example" } << QStringList { "http" }
            << QStringList { "bob" };
        // The version here is higher than the 2 that save() writes, and the account still loads.
        QTest::newRow("any version value loads the same")
            << QByteArray("[Accounts]\nversion=3\n0\\url=https://a.example\n0\\authType=http\n0\\http_user=ann\n")
            << QStringList { "0" } << QStringList { "https://a.example" } << QStringList { "http" }
            << QStringList { "ann" };
        QTest::newRow("dummy with an http user is http")
            << QByteArray("[Accounts]\nversion=2\n0\\url=https://a.example\n0\\authType=dummy\n0\\http_user=ann\n")
            << QStringList { "0" } << QStringList { "https://a.example" } << QStringList { "http" }
            << QStringList { "ann" };
        // Differs from the row above in having no http_user, so the type stays dummy. The account
        // itself is not dropped.
        QTest::newRow("unknown auth type loads with dummy credentials")
            << QByteArray(
                   "[Accounts]\nversion=2\n0\\url=https://a.example\n0\\authType=dummy\n0\\shibboleth_shib_user=x\n")
            << QStringList { "0" } << QStringList { "https://a.example" } << QStringList { "dummy" }
            << QStringList { "" };
        // There is no Accounts group at all, so the single account is taken from the old group and
        // gets id 0. The trailing slash of its URL is kept.
        QTest::newRow("legacy file migrates")
            << QByteArray("[ObriskPro]\nurl=https://old.example/\nauthType=http\nhttp_user=olga\n")
            << QStringList { "0" } << QStringList { "https://old.example/" } << QStringList { "http" }
            << QStringList { "olga" };
        // The version key alone is enough to stop the migration, even though the old group holds a
        // usable URL. restore() still has to return true with no account loaded.
        QTest::newRow("version without accounts runs no migration")
            << QByteArray("[Accounts]\nversion=2\n\n[ObriskPro]\nurl=https://old.example/\nhttp_user=olga\n")
            << QStringList() << QStringList() << QStringList() << QStringList();
    }

    void testRestore()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QStringList, expectedIds);
        QFETCH(QStringList, expectedUrls);
        QFETCH(QStringList, expectedAuthTypes);
        QFETCH(QStringList, expectedUsers);
        writeConfig(ini);

        // The spy has to exist before restore(), since accountAdded is emitted during that call.
        QSignalSpy added(_manager, &AccountManager::accountAdded);
        QVERIFY(_manager->restore());
        QCOMPARE(ids(), expectedIds);
        QCOMPARE(added.count(), expectedIds.size());
        for (int i = 0; i < expectedIds.size(); ++i) {
            const AccountPtr account = _manager->accounts().at(i)->account();
            QCOMPARE(account->url().toString(), expectedUrls.at(i));
            QCOMPARE(account->credentials()->authType(), expectedAuthTypes.at(i));
            QCOMPARE(account->credentials()->user(), expectedUsers.at(i));
        }
        // Restoring writes nothing.
        QCOMPARE(TestUtils::readFile(configFile()), ini);
    }

    // What is saved comes back after a restart; keys the program does not own stay.
    void testSaveRoundTrip()
    {
        // The certificate goes into the fixture as PEM text, so restoring it also checks that the
        // text is decoded to an equal certificate.
        const QByteArray pem = TestCertificate::shared().certificate.toPem();
        // Starts from version 1 and from authType dummy with an http_user. After save() the same
        // account must read version 2 and authType http.
        QByteArray ini = "[Accounts]\nversion=1\n"
                         "5\\url=https://a.example/sub\n5\\authType=dummy\n5\\http_user=ann\n5\\serverVersion=10.0.3\n"
                         "5\\webflow_user=left-over\n5\\General\\CaCertificates=\"";
        // An INI value has to stay on one line. trimmed() drops the final line break, replace()
        // turns the inner ones into a backslash and an n, and the last piece adds the final
        // escaped break, the closing quote and the real end of line.
        ini += pem.trimmed().replace("\n", "\\n") + "\\n\"\n";
        writeConfig(ini);
        QVERIFY(_manager->restore());
        QCOMPARE(_manager->accounts().size(), 1);
        AccountPtr restored = _manager->accounts().first()->account();
        QCOMPARE(restored->approvedCerts().size(), 1);
        QCOMPARE(restored->approvedCerts().first(), TestCertificate::shared().certificate);

        AccountPtr added = newAccount(QStringLiteral("http://b.example:8080"), QStringLiteral("bob"));
        // Only 5 is taken, so the new account gets 0, the lowest free id, and not 6.
        QCOMPARE(_manager->addAccount(added)->account()->id(), QStringLiteral("0"));
        _manager->save(false);

        auto settings = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));
        QCOMPARE(settings->value("version").toInt(), 2);
        QCOMPARE(settings->value("5/authType").toString(), QStringLiteral("http"));
        QCOMPARE(settings->value("5/user").toString(), QStringLiteral("ann"));
        // The account is of type http, so this key plays no part in its credentials; saving must
        // leave it in the file all the same.
        QCOMPARE(settings->value("5/webflow_user").toString(), QStringLiteral("left-over"));
        QCOMPARE(settings->value("0/user").toString(), QStringLiteral("bob"));
        QCOMPARE(settings->value("0/http_user").toString(), QStringLiteral("bob"));
        // Lets go of the settings object before the simulated restart, so the later reads do not
        // depend on its state.
        settings.reset();

        _manager->shutdown();
        QVERIFY(_manager->restore());
        // The order has changed: in the first run 5 was registered before 0, after the restart 0
        // comes first. That is why a is taken from position 1 and b from position 0 below.
        QCOMPARE(ids(), (QStringList { "0", "5" }));
        const AccountPtr a = _manager->accounts().at(1)->account();
        QCOMPARE(a->url(), QUrl("https://a.example/sub"));
        QCOMPARE(a->serverVersion(), QStringLiteral("10.0.3"));
        QCOMPARE(a->credentials()->user(), QStringLiteral("ann"));
        QCOMPARE(a->approvedCerts().size(), 1);
        const AccountPtr b = _manager->accounts().at(0)->account();
        QCOMPARE(b->url(), QUrl("http://b.example:8080"));
        QCOMPARE(b->credentials()->user(), QStringLiteral("bob"));
        QCOMPARE(b->displayName(), QStringLiteral("bob@b.example:8080"));

        // A certificate approval the user took back stays taken back.
        a->setApprovedCerts({});
        // The file still holds the certificate from the earlier save. Saving an empty list must
        // remove that key, unlike foreign keys such as webflow_user, which stay.
        _manager->save(false);
        _manager->shutdown();
        QVERIFY(_manager->restore());
        QCOMPARE(_manager->accounts().at(1)->account()->approvedCerts().size(), 0);
    }

    // A change an account asks to save is written at once, for that account only.
    void testWantsAccountSavedWritesTheAccount()
    {
        writeConfig("[Accounts]\nversion=2\n");
        QVERIFY(_manager->restore());
        AccountPtr account = newAccount(QStringLiteral("https://a.example"), QStringLiteral("ann"));
        _manager->addAccount(account);
        account->setServerVersion(QStringLiteral("11.0.1"));
        // Nothing here calls save(). Registering the account connected this signal to the
        // registry, and the file is read right after the emit, so the write has to be finished
        // when the signal returns.
        emit account->wantsAccountSaved(account.data());
        auto settings = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));
        QCOMPARE(settings->value("0/serverVersion").toString(), QStringLiteral("11.0.1"));
        QCOMPARE(settings->value("0/url").toString(), QStringLiteral("https://a.example"));
    }

    void testIdsAndLookup()
    {
        // Ids 0 and 2 leave 1 free for the allocation checks. Both accounts have the same URL and
        // user, which gives them one display name for the lookup below.
        writeConfig("[Accounts]\nversion=2\n0\\url=https://a.example\n0\\authType=http\n0\\http_user=ann\n"
                    "2\\url=https://a.example\n2\\authType=http\n2\\http_user=ann\n");
        QVERIFY(_manager->restore());
        // Asking for a free id does not reserve it: the account added below still gets 1. Once 1
        // is in use the next answer is 3, because 2 is taken.
        QCOMPARE(_manager->generateFreeAccountId(), QStringLiteral("1"));
        QVERIFY(!_manager->isAccountIdAvailable(QStringLiteral("2")));
        // Ids are compared as text, not as numbers, so "02" is free although "2" is taken.
        QVERIFY(_manager->isAccountIdAvailable(QStringLiteral("02")));

        // An account that carries a taken id gets the smallest free one.
        AccountPtr third = newAccount(QStringLiteral("https://c.example"), QStringLiteral("cy"));
        _manager->addAccount(third);
        QCOMPARE(third->id(), QStringLiteral("1"));
        QCOMPARE(_manager->generateFreeAccountId(), QStringLiteral("3"));

        // Two accounts with one display name: the first registered one.
        QCOMPARE(_manager->account(QStringLiteral("ann@a.example"))->account()->id(), QStringLiteral("0"));
        // A name without a match gives a null pointer, not some other account.
        QVERIFY(!_manager->account(QStringLiteral("nobody@a.example")));
    }

    // Deleting removes the group, the cookie file and every keychain entry of that account, and
    // leaves the other account of the same user on the same host alone.
    void testDeleteLeavesNothingBehind()
    {
        // The two accounts differ in nothing but their id, so anything deleted by URL and user
        // alone would hit both. The nested Folders group shows whether the removal reaches below
        // the first level.
        writeConfig("[Accounts]\nversion=2\n"
                    "0\\url=https://a.example\n0\\authType=http\n0\\http_user=ann\n"
                    "0\\Folders\\1\\localPath=/tmp/x\n"
                    "1\\url=https://a.example\n1\\authType=http\n1\\http_user=ann\n");
        QVERIFY(_manager->restore());
        // These shared pointers keep both states alive after the deletion. The keys, the cookie
        // path and the late save request below still need the deleted account.
        AccountStatePtr doomed = _manager->accounts().at(0);
        AccountStatePtr kept = _manager->accounts().at(1);
        for (const QString &suffix : keychainSuffixes) {
            // The values differ, "s" for the deleted account and "k" for the other, so an entry
            // written under the wrong key would show up when it is read back.
            QVERIFY(TestKeychain::write(keyOf(doomed->account(), suffix), QStringLiteral("s")));
            QVERIFY(TestKeychain::write(keyOf(kept->account(), suffix), QStringLiteral("k")));
        }
        const QString cookies = doomed->account()->cookieJarPath();
        QVERIFY(TestUtils::writeFile(cookies, "cookies"));
        QVERIFY(cookies != kept->account()->cookieJarPath());

        QSignalSpy removed(_manager, &AccountManager::accountRemoved);
        _manager->deleteAccount(doomed.data());
        QCOMPARE(removed.count(), 1);
        QCOMPARE(removed.first().first().value<AccountState *>(), doomed.data());
        QCOMPARE(ids(), QStringList { "1" });
        QVERIFY(!QFile::exists(cookies));
        {
            auto settings = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));
            QCOMPARE(settings->childGroups(), QStringList { "1" });
        }
        // Looks at the raw bytes, so a nested key that was left anywhere in the file is found too.
        QVERIFY(!TestUtils::readFile(configFile()).contains("localPath"));

        for (const QString &suffix : keychainSuffixes) {
            // Keychain entries vanish asynchronously, so each one is polled for up to 20 seconds.
            // The other account's entry is read after that, when a deletion by a wrong key would
            // have taken effect.
            QTRY_COMPARE_WITH_TIMEOUT(
                TestKeychain::read(keyOf(doomed->account(), suffix)), QKeychain::EntryNotFound, 20000);
            QString text;
            QCOMPARE(TestKeychain::read(keyOf(kept->account(), suffix), &text), QKeychain::NoError);
            QCOMPARE(text, QStringLiteral("k"));
        }

        // A save the deleted account asks for later does not bring its group back.
        emit doomed->account()->wantsAccountSaved(doomed->account().data());
        {
            auto settings = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));
            QCOMPARE(settings->childGroups(), QStringList { "1" });
        }

        // A second delete does nothing.
        _manager->deleteAccount(doomed.data());
        QCOMPARE(removed.count(), 1);

        // The surviving entries are in the real keychain, outside the temporary directory, so the
        // test has to remove them itself.
        for (const QString &suffix : keychainSuffixes)
            TestKeychain::remove(keyOf(kept->account(), suffix));
    }

    void testShutdownAnnouncesEveryAccount()
    {
        writeConfig("[Accounts]\nversion=2\n0\\url=https://a.example\n1\\url=https://b.example\n");
        QVERIFY(_manager->restore());
        // This copy holds references to the states. Without it the pointers collected below could
        // belong to objects that are gone by the time they are compared.
        const QList<AccountStatePtr> before = _manager->accounts();
        QList<AccountState *> order;
        // Both handlers append to one list, so it shows that each account is finished before the
        // next begins, but not which of the two signals came first.
        connect(_manager, &AccountManager::accountRemoved, this, [&](AccountState *s) { order << s; });
        connect(_manager, &AccountManager::removeAccountFolders, this, [&](AccountState *s) { order << s; });
        const QByteArray fileBefore = TestUtils::readFile(configFile());
        _manager->shutdown();
        // The handlers refer to a local list, and cleanup() calls shutdown() again after this
        // function has returned, so they must be disconnected here.
        disconnect(_manager, nullptr, this, nullptr);
        QCOMPARE(
            order, (QList<AccountState *> { before[0].data(), before[0].data(), before[1].data(), before[1].data() }));
        QVERIFY(_manager->accounts().isEmpty());
        QCOMPARE(TestUtils::readFile(configFile()), fileBefore);
    }

    void testMnemonicDialog()
    {
        QString title, label, text, selected;
        // displayMnemonic blocks until the dialog closes. The timer is set first and fires inside
        // the dialog's own event loop, where it reads the widgets and presses OK; without that
        // click the call would not return.
        QTimer::singleShot(0, this, [&] {
            for (QWidget *w : QApplication::topLevelWidgets()) {
                auto dialog = qobject_cast<QDialog *>(w);
                if (!dialog || dialog->objectName() != QLatin1String("Dialog") || !dialog->isVisible())
                    continue;
                title = dialog->windowTitle();
                label = dialog->findChild<QLabel *>(QStringLiteral("label"))->text();
                auto edit = dialog->findChild<QTextEdit *>(QStringLiteral("textEdit"));
                text = edit->toPlainText();
                selected = edit->textCursor().selectedText();
                dialog->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"))
                    ->button(QDialogButtonBox::Ok)
                    ->click();
            }
        });
        // The tags check that the words are shown as plain text: read as HTML, they would be
        // missing from what toPlainText returns.
        const QString words = QStringLiteral("alpha <b>beta</b> gamma");
        _manager->displayMnemonic(words);
        QCOMPARE(title, QStringLiteral("End to end encryption mnemonic"));
        QVERIFY(label.startsWith(QStringLiteral("To protect your Cryptographic Identity")));
        QCOMPARE(text, words);
        // The words are preselected in full, ready to be copied.
        QCOMPARE(selected, words);
    }
};

// Creates the QApplication that the mnemonic dialog needs and runs the private slots. The class is
// declared in a source file, so its moc output is included below.
QTEST_MAIN(TestAccountManager)
#include "tst_accountmanager.moc"

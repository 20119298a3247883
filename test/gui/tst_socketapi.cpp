// The file-manager socket API over its local socket: a real client speaks the line protocol with
// the folder manager's socket API while a folder syncs against the loopback test server.

#include "socketapi.h"

#include "basicauthcredentials.h"
#include "configfile.h"
#include "folderman.h"
#include "privateruntime.h"
#include "socketapiserver.h"
#include "syncfolderfixture.h"
#include "testserver.h"
#include "urlrecorder.h"

#include <QtTest>

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QLocalSocket>

#include <sys/stat.h>
#include <unistd.h>

using namespace Brelo;

namespace {

// Feeds the inherited result slot directly, so a test can switch the account between connected and
// offline at once, without a connection check against the server.
class TestAccountState : public AccountState {
public:
    using AccountState::AccountState;
    void setConnected() { slotConnectionValidatorResult(ConnectionValidator::Connected, QStringList()); }
    void setDisconnected() { slotConnectionValidatorResult(ConnectionValidator::Undefined, QStringList()); }
};

// A file-manager extension: collects every line the program sends.
class Client : public QObject {
    Q_OBJECT
public:
    QLocalSocket socket;
    // Complete lines without their line feed, in order of arrival. ask() cuts its own answers out
    // again, so what stays here came outside a question.
    QStringList lines;
    // Folder view updates come whenever a run starts or ends; most cases are not about them.
    bool keepViewUpdates = false;

    Client()
    {
        // One readyRead may bring several lines or only part of one. The loop takes the complete
        // ones and leaves a fragment in the socket's buffer until its line feed arrives, so
        // chopped(1) has a line feed to remove.
        connect(&socket, &QLocalSocket::readyRead, this, [this] {
            while (socket.canReadLine()) {
                const QString line = QString::fromUtf8(socket.readLine()).chopped(1);
                if (keepViewUpdates || !line.startsWith(QLatin1String("UPDATE_VIEW:")))
                    lines << line;
            }
        });
    }
    bool connectToApi()
    {
        socket.connectToServer(SocketApiServer::socketPath(SocketApi::serviceName()));
        return socket.waitForConnected(5000);
    }
    // Connects and lets the greeting pass, so that only answers to what the test sends follow.
    bool connectQuietly()
    {
        if (!connectToApi())
            return false;
        // An empty question sends the marker alone. Replies come in order, so once the marker is
        // answered the greeting has been received and can be dropped.
        ask(QByteArray());
        lines.clear();
        return true;
    }
    // Adds no line feed, so that a caller can send part of a line.
    void send(const QByteArray &bytes)
    {
        socket.write(bytes);
        socket.flush();
    }
    // Waits until a line for which pred holds arrived; answers it (empty when none in time).
    template <typename Pred> QString waitFor(Pred pred, int timeoutMs = 20000)
    {
        QElapsedTimer timer;
        timer.start();
        // Counts the lines already tested, so pred sees each one once. It starts at 0 in each
        // call: a line that arrived before the call is found as well, and callers need not race
        // with the sender.
        int seen = 0;
        while (timer.elapsed() < timeoutMs) {
            for (; seen < lines.size(); ++seen) {
                if (pred(lines.at(seen)))
                    return lines.at(seen);
            }
            // The folder manager and its socket API live in this process, so the wait has to run
            // the event loop. A plain sleep would hold up both the replies and their delivery to
            // this client.
            QTest::qWait(10);
        }
        return QString();
    }
    QString waitForPrefix(const QString &prefix)
    {
        return waitFor([&](const QString &l) { return l.startsWith(prefix); });
    }
    // Sends the lines, then VERSION as a marker, and answers what came before the marker's reply.
    QStringList ask(const QByteArray &bytes)
    {
        const int from = lines.size();
        send(bytes + "VERSION\n");
        const QString marker = QStringLiteral("VERSION:2.7.0 (build 5):1.1");
        waitFor([&](const QString &l) { return l == marker; });
        QStringList answer = lines.mid(from);
        // When the sent bytes hold a VERSION of their own, two equal lines come back: the last is
        // the marker and the one before it belongs to the answer.
        const int end = answer.lastIndexOf(marker);
        // A line that no expected answer contains, so a comparison with an empty list fails
        // instead of passing because nothing arrived.
        if (end < 0)
            return { QStringLiteral("<no marker>") };
        answer = answer.mid(0, end);
        // Removes the answer and the marker but keeps the lines received before the call. A marker
        // left behind would end the next question's wait at once.
        lines = lines.mid(0, from);
        return answer;
    }
};

// A separate program is needed because the peer check looks at the user of the connecting process,
// which a socket opened by this test cannot vary.
QString helperPath()
{
    return QStringLiteral(OBRISK_TEST_BINARY_DIR "/test/gui/socketapiclienthelper");
}

}

// The cases share one folder manager, one synced folder and one test server, all built in
// initTestCase, while each case opens clients of its own. A case therefore has to put back what it
// changes, such as the paused flag, the sharing capability, server faults or files; only the
// connection state is restored for it, by init().
class TestSocketApi : public QObject {
    Q_OBJECT

    PrivateRuntime _runtime;
    QTemporaryDir _configDir;
    TestServer _server;
    SyncFolderFixture _local;
    std::unique_ptr<FolderMan> _man;
    AccountStatePtr _statePtr;
    // The same object as _statePtr, kept under its test type to reach setConnected() and
    // setDisconnected(). It must not be used after cleanupTestCase.
    TestAccountState *_state = nullptr;
    Folder *_folder = nullptr;
    // Receives the links that would otherwise open a browser or mail program, once initTestCase
    // has installed it as URL handler.
    UrlRecorder _recorder;

    QString abs(const QString &relative) const { return _local.absolute(relative); }

    // The spy exists before the run is scheduled, so a quick end cannot be missed. True means that
    // a run finished within a minute, not that it went without errors.
    bool syncOnce()
    {
        QSignalSpy finished(_folder, &Folder::syncFinished);
        _man->scheduleFolder(_folder);
        return finished.wait(60000);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_runtime.isValid());
        // Has to come before the FolderMan is created: the socket path depends on this folder, and
        // connectingAnnouncesSyncFolders checks that the socket lies inside it.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(_runtime.runtimeDir()));
        QVERIFY(ConfigFile::setConfDir(_configDir.path()));
        // The tests create files and sync them straight away, so no minimum age may hold back
        // their upload.
        SyncEngine::minimumFileAgeForUpload = 0;
        QVERIFY2(_server.start(), qPrintable(_server.errorString()));
        QVERIFY(_server.davRequest("PUT", QStringLiteral("synced.txt"), "on the server") == 201);
        QVERIFY(_server.davRequest("PUT", QStringLiteral("noreshare.txt"), "no resharing") == 201);
        QVERIFY(_server.davRequest("MKCOL", QStringLiteral("sub")) == 201);
        QVERIFY(_server.davRequest("PUT", QStringLiteral("sub/inner.txt"), "inside") == 201);
        // The two permission strings differ only in the R. With it menuItems expects an enabled
        // share entry, without it the entry saying that resharing is not allowed.
        QVERIFY(_server.setPermissions(QStringLiteral("synced.txt"), QStringLiteral("RWDNV")));
        QVERIFY(_server.setPermissions(QStringLiteral("noreshare.txt"), QStringLiteral("WDNV")));

        AccountPtr account = Account::create();
        account->setUrl(_server.url());
        account->setCredentials(new BasicAuthCredentials(_server.basicAuthorization()));
        account->setDavUser(_server.login());
        account->setCapabilities(QVariantMap {
            { QStringLiteral("files_sharing"), QVariantMap { { QStringLiteral("api_enabled"), true } } } });
        _state = new TestAccountState(account);
        _statePtr = AccountStatePtr(_state);
        _state->setConnected();

        _man.reset(new FolderMan);
        QVERIFY(_man->socketApi());
        FolderDefinition def;
        def.alias = QStringLiteral("sync");
        def.localPath = _local.localPath();
        def.targetPath = QStringLiteral("/");
        QVERIFY(_local.createFile(QStringLiteral("local-only.txt"), "not uploaded yet"));
        _folder = _man->addFolder(_state, def);
        QVERIFY(_folder);
        QVERIFY(syncOnce());
        QVERIFY(_local.exists(QStringLiteral("sub/inner.txt")));

        // Covers "file" as well as the web and mail schemes, so that a link opened by mistake is
        // recorded rather than handed to the desktop. The list must match the one in
        // cleanupTestCase.
        for (const char *scheme : { "http", "https", "mailto", "file" })
            QDesktopServices::setUrlHandler(QLatin1String(scheme), &_recorder, "open");
    }

    void cleanupTestCase()
    {
        for (const char *scheme : { "http", "https", "mailto", "file" })
            QDesktopServices::unsetUrlHandler(QLatin1String(scheme));
        // The manager goes first, because its folder was added with the account state that
        // _statePtr holds.
        _man.reset();
        _statePtr.reset();
    }

    // Runs before each data row, too. The offline rows of menuItems and shareCommand leave the
    // account disconnected and rely on this to bring it back.
    void init()
    {
        if (!_state->isConnected())
            _state->setConnected();
    }

    void connectingAnnouncesSyncFolders()
    {
        const QString socketFile = SocketApiServer::socketPath(SocketApi::serviceName());
        QVERIFY(socketFile.startsWith(_runtime.runtimeDir() + QLatin1Char('/')));
        // Qt keeps permissions as hexadecimal digits, 0x0070 for the group and 0x0007 for others,
        // so the mask picks out both and the comparison demands that neither has any access to the
        // socket.
        QCOMPARE(QFileInfo(socketFile).permissions() & QFileDevice::Permissions(0x0077), QFileDevice::Permissions());

        Client client;
        QVERIFY(client.connectToApi());
        QCOMPARE(
            client.waitForPrefix(QStringLiteral("REGISTER_PATH:")), QStringLiteral("REGISTER_PATH:") + _local.path());

        // A paused folder is not offered to a new connection.
        _folder->setSyncPaused(true);
        Client second;
        QVERIFY(second.connectToApi());
        // This client did not connect quietly, so the answer would include its greeting: an empty
        // list proves that no REGISTER_PATH was sent.
        QCOMPARE(second.ask(QByteArray()), QStringList());
        _folder->setSyncPaused(false);
    }

    void lineProtocol_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<QStringList>("expected");
        const QString version = QStringLiteral("VERSION:2.7.0 (build 5):1.1");
        QTest::newRow("version without argument") << QByteArray("VERSION\n") << QStringList { version };
        QTest::newRow("argument ignored") << QByteArray("VERSION:x:y\n") << QStringList { version };
        // Commands are case sensitive and an unknown one gets no error reply. The connection
        // survives it, since the marker sent afterwards is still answered.
        QTest::newRow("lower case and empty lines are unknown")
            << QByteArray("version\n\nNOSUCH:arg\n") << QStringList();
        QTest::newRow("public-link commands answer nothing")
            << QByteArray("MANAGE_PUBLIC_LINKS:/x\nCOPY_PUBLIC_LINK:/x\n") << QStringList();
        QTest::newRow("a carriage return stays part of the command") << QByteArray("VERSION\r\n") << QStringList();
        // Only the first colon ends the command. The one in "a:b.txt" belongs to the path and
        // comes back unchanged in the reply.
        QTest::newRow("unknown path") << QByteArray("RETRIEVE_FILE_STATUS:/nowhere/a:b.txt\n")
                                      << QStringList { QStringLiteral("STATUS:NOP:/nowhere/a:b.txt") };
        QTest::newRow("no way out of the folder")
            << ("RETRIEVE_FILE_STATUS:" + QFile::encodeName(abs(QStringLiteral("../etc"))) + "\n")
            << QStringList { QStringLiteral("STATUS:NOP:") + abs(QStringLiteral("../etc")) };
    }

    void lineProtocol()
    {
        QFETCH(QByteArray, sent);
        QFETCH(QStringList, expected);
        Client client;
        QVERIFY(client.connectQuietly());
        QCOMPARE(client.ask(sent), expected);
    }

    void lineAcrossWrites()
    {
        Client client;
        QVERIFY(client.connectQuietly());
        client.send("VERS");
        // Gives the server time to read the fragment by itself. Without the pause both writes
        // could arrive in one read and the case would test nothing.
        QTest::qWait(200);
        QCOMPARE(client.lines, QStringList());
        // Completes the line begun above: "VERS" and "ION" give one reply, and the VERSION that
        // ask() appends gives the marker.
        QCOMPARE(client.ask("ION\n"), QStringList { QStringLiteral("VERSION:2.7.0 (build 5):1.1") });
    }

    void overLongLineClosesTheConnection_data()
    {
        // The two rows reach the limit in different ways: one line never ends and has to be
        // refused while it is still growing, the other arrives with its line feed and must not be
        // answered either.
        QTest::addColumn<bool>("withLineFeed");
        QTest::newRow("unfinished") << false;
        QTest::newRow("finished") << true;
    }

    void overLongLineClosesTheConnection()
    {
        QFETCH(bool, withLineFeed);
        Client other;
        QVERIFY(other.connectToApi());
        Client client;
        QVERIFY(client.connectToApi());
        QSignalSpy gone(&client.socket, &QLocalSocket::disconnected);
        // The command, colon and slash make 22 characters, so with the 10 extra ones the line
        // exceeds the limit by 32.
        QByteArray line = "RETRIEVE_FILE_STATUS:/" + QByteArray(SocketApi::s_maxLineLength + 10, 'a');
        if (withLineFeed)
            line += '\n';
        client.send(line);
        QVERIFY(gone.wait(10000));
        QVERIFY(!client.lines.join(QLatin1Char('\n')).contains(QLatin1String("STATUS:")));
        // Others keep talking.
        QCOMPARE(other.ask(QByteArray()).filter(QStringLiteral("STATUS")), QStringList());
    }

    void statusOfSyncedIgnoredErrorAndUnknownPaths_data()
    {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("word");
        QTest::newRow("synced file") << abs(QStringLiteral("synced.txt")) << "OK";
        QTest::newRow("synced folder with trailing slash") << abs(QStringLiteral("sub")) + "/"
                                                           << "OK";
        QTest::newRow("folder root") << _local.path() << "OK";
        QTest::newRow("doubled slash") << _local.path() + "//synced.txt"
                                       << "OK";
        // No case creates this file, so the verdict rests on the name alone.
        QTest::newRow("temporary download is ignored") << abs(QStringLiteral(".x.~1a2b")) << "IGNORE";
        // The synced file is synced.txt. NOP shows that the lookup respects case, so a path in
        // capitals does not borrow the status of its neighbour.
        QTest::newRow("other case is another file") << abs(QStringLiteral("SYNCED.TXT")) << "NOP";
        QTest::newRow("outside") << QStringLiteral("/elsewhere/synced.txt") << "NOP";
    }

    void statusOfSyncedIgnoredErrorAndUnknownPaths()
    {
        QFETCH(QString, argument);
        QFETCH(QString, word);
        Client client;
        QVERIFY(client.connectToApi());
        // A run scheduled by the folder's own timers shows its folders as syncing while it goes:
        // ask between runs, again when one started during the question.
        QStringList answer;
        for (int attempt = 0; attempt < 5; ++attempt) {
            QTRY_VERIFY_WITH_TIMEOUT(!_folder->isBusy(), 30000);
            QSignalSpy started(_folder, &Folder::syncStarted);
            answer = client.ask("RETRIEVE_FILE_STATUS:" + argument.toUtf8() + "\n").filter(QStringLiteral("STATUS:"));
            // Both checks are needed: the spy notices a run that started during the question even
            // if it is over by now, and isBusy() one that is still going. Otherwise the answer is
            // discarded and the question put again.
            if (started.isEmpty() && !_folder->isBusy())
                break;
        }
        // Passing both values in one arg() call replaces them in a single pass, so a percent sign
        // in the path is not taken for a placeholder. The argument is expected back exactly as
        // sent, with its trailing or doubled slash.
        QCOMPARE(answer, QStringList { QStringLiteral("STATUS:%1:%2").arg(word, argument) });
    }

    void decomposedPathIsAnsweredComposed()
    {
        QVERIFY(_local.createFile(QStringLiteral("caf\u00e9.txt"), "x"));
        Client client;
        QVERIFY(client.connectToApi());
        // The file on disk has the single character U+00E9, while the request spells it as "e"
        // followed by the combining accent U+0301. The reply must carry the composed form, so it
        // differs from what was sent.
        const QString decomposed = abs(QStringLiteral("cafe\u0301.txt"));
        const QStringList answer = client.ask("RETRIEVE_FILE_STATUS:" + decomposed.toUtf8() + "\n");
        // value(0) gives an empty string when no status line came, so the comparison fails instead
        // of reading past the end of the list.
        QCOMPARE(answer.filter(QStringLiteral("STATUS:")).value(0),
            QStringLiteral("STATUS:SYNC:") + abs(QStringLiteral("caf\u00e9.txt")));
        QVERIFY(_local.remove(QStringLiteral("caf\u00e9.txt")));
    }

    // The client asks about the root folder only; the run pushes the changes of root entries to
    // it, holding one upload so that its status can be asked while it runs.
    void pushesDuringARun()
    {
        Client client;
        client.keepViewUpdates = true;
        QVERIFY(client.connectToApi());
        // The question is what makes this client interested in the root folder; the pushes checked
        // below depend on it. The greeting is part of the answer, hence contains() rather than an
        // exact comparison.
        QVERIFY(client.ask("RETRIEVE_FILE_STATUS:" + abs(QStringLiteral("synced.txt")).toUtf8() + "\n")
                    .contains(QStringLiteral("STATUS:OK:") + abs(QStringLiteral("synced.txt"))));
        QTRY_VERIFY_WITH_TIMEOUT(!_folder->isBusy(), 30000);
        client.lines.clear();

        QVERIFY(_server.addFault(QJsonObject { { "method", "PUT" }, { "path", "slow\\.txt" }, { "delay", 2 } }));
        QVERIFY(_server.addFault(
            QJsonObject { { "method", "PUT" }, { "path", "broken\\.txt" }, { "status", 500 }, { "count", 0 } }));
        QVERIFY(_local.createFile(QStringLiteral("slow.txt"), "slow"));
        QVERIFY(_local.createFile(QStringLiteral("broken.txt"), "broken"));
        // The counterpart to slow.txt: it changes in the same run but lies in a folder that this
        // client never asks about.
        QVERIFY(_local.createFile(QStringLiteral("sub/unasked.txt"), "unasked"));

        _man->scheduleFolder(_folder);
        const QString slow = abs(QStringLiteral("slow.txt"));
        // The upload of slow.txt is held by the server: while the run goes on it is syncing.
        QTRY_VERIFY_WITH_TIMEOUT(_folder->isBusy(), 30000);
        // A second client asks, so that the status lines collected by the first one are pushes and
        // not replies to a question.
        Client asking;
        QVERIFY(asking.connectToApi());
        QCOMPARE(asking.ask("RETRIEVE_FILE_STATUS:" + slow.toUtf8() + "\n").filter(QStringLiteral("STATUS:")),
            QStringList { QStringLiteral("STATUS:SYNC:") + slow });
        // The search starts at the first stored line, so a push that arrived before the check
        // still counts. The checks below prove that each line came, not in which order.
        auto pushed = [&](const QString &line) {
            return !client.waitFor([&](const QString &l) { return l == line; }, 60000).isEmpty();
        };
        QVERIFY(pushed(QStringLiteral("STATUS:SYNC:") + slow));
        QVERIFY(pushed(QStringLiteral("STATUS:OK:") + slow));
        QVERIFY(pushed(QStringLiteral("STATUS:ERROR:") + abs(QStringLiteral("broken.txt"))));
        QTRY_VERIFY_WITH_TIMEOUT(!_folder->isBusy(), 30000);
        // Used as a flush: what was sent to this client before the marker's reply has arrived once
        // it is answered, and only then do the checks for missing lines mean something. Lines
        // received earlier stay in client.lines.
        client.ask(QByteArray());

        QVERIFY(client.lines.contains(QStringLiteral("UPDATE_VIEW:") + _local.path()));
        // Nobody asked about sub/: its entries are not pushed.
        QVERIFY(client.lines.filter(QStringLiteral("unasked.txt")).isEmpty());
        QVERIFY(client.lines.filter(QStringLiteral("inner.txt")).isEmpty());

        // Connects after the run, so it got none of the pushes: the error has to be remembered,
        // not merely announced when it happens.
        Client later;
        QVERIFY(later.connectToApi());
        QCOMPARE(later.ask("RETRIEVE_FILE_STATUS:" + abs(QStringLiteral("broken.txt")).toUtf8() + "\n")
                     .filter(QStringLiteral("STATUS:")),
            QStringList { QStringLiteral("STATUS:ERROR:") + abs(QStringLiteral("broken.txt")) });
        // The server outlives this case, so its faults would also hit the uploads of later ones.
        QVERIFY(_server.clearFaults());
        QVERIFY(_local.remove(QStringLiteral("broken.txt")));
    }

    void registerAndUnregister()
    {
        Client client;
        QVERIFY(client.connectQuietly());
        SocketApi *api = _man->socketApi();
        // Already announced when the folder was added.
        api->slotRegisterPath(_folder->alias());
        api->slotUnregisterPath(QStringLiteral("never announced"));
        QCOMPARE(client.ask(QByteArray()), QStringList());
        // Only a real change is announced: the two calls above were silent, these give one line
        // each, in call order. Registering last also leaves the folder announced for the cases
        // that follow.
        api->slotUnregisterPath(_folder->alias());
        api->slotRegisterPath(_folder->alias());
        QCOMPARE(client.ask(QByteArray()),
            QStringList({ QStringLiteral("UNREGISTER_PATH:") + _local.path(),
                QStringLiteral("REGISTER_PATH:") + _local.path() }));
    }

    void strings_data()
    {
        QTest::addColumn<QByteArray>("argument");
        QTest::addColumn<QStringList>("expected");
        const QString via = QStringLiteral("STRING:CONTEXT_MENU_TITLE:Share via Obrisk Pro Dazuv Avaz");
        QTest::newRow("all") << QByteArray()
                             << QStringList { "GET_STRINGS:BEGIN", "STRING:SHARE_MENU_TITLE:Share options", via,
                                    "STRING:COPY_PRIVATE_LINK_MENU_TITLE:Copy private link to clipboard",
                                    "STRING:EMAIL_PRIVATE_LINK_MENU_TITLE:Send private link by email ...",
                                    "GET_STRINGS:END" };
        QTest::newRow("one key") << QByteArray("CONTEXT_MENU_TITLE")
                                 << QStringList { "GET_STRINGS:BEGIN", via, "GET_STRINGS:END" };
        // The BEGIN and END lines come even when nothing lies between them, so a client can always
        // tell where the answer stops.
        QTest::newRow("unknown key") << QByteArray("NOPE") << QStringList { "GET_STRINGS:BEGIN", "GET_STRINGS:END" };
    }

    void strings()
    {
        QFETCH(QByteArray, argument);
        QFETCH(QStringList, expected);
        Client client;
        QVERIFY(client.connectQuietly());
        QCOMPARE(client.ask("GET_STRINGS:" + argument + "\n"), expected);
        // Here the name is a command, not a key of GET_STRINGS, and the two texts differ: the key
        // gives "Share options", the command "Share with" and the program's name.
        QCOMPARE(client.ask("SHARE_MENU_TITLE\n"),
            QStringList { QStringLiteral("SHARE_MENU_TITLE:Share with Obrisk Pro Dazuv Avaz") });
    }

    void menuItems_data()
    {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<bool>("shareApi");
        QTest::addColumn<QString>("item");
        const QString synced = abs(QStringLiteral("synced.txt"));
        QTest::newRow("synced") << synced << true << true << "MENU_ITEM:SHARE::Share options";
        // The file is never created, so nothing is known of it as synced. The local-only.txt of
        // initTestCase would not do, as it was already there for the first run.
        QTest::newRow("not uploaded") << abs(QStringLiteral("local-only-new.txt")) << true << true
                                      << "MENU_ITEM:SHARE:d:Share options";
        QTest::newRow("no resharing") << abs(QStringLiteral("noreshare.txt")) << true << true
                                      << "MENU_ITEM:DISABLED:d:Resharing this file is not allowed";
        // The character 0x1E joins two paths into one argument. Both are synced, so the missing
        // entry is due to their number and not to their state.
        QTest::newRow("several files") << synced + QChar(0x1E) + abs(QStringLiteral("sub")) << true << true << "";
        QTest::newRow("offline") << synced << false << true << "";
        QTest::newRow("sharing API off") << synced << true << false << "";
        QTest::newRow("outside") << QStringLiteral("/elsewhere/x") << true << true << "";
    }

    void menuItems()
    {
        QFETCH(QString, argument);
        QFETCH(bool, connected);
        QFETCH(bool, shareApi);
        QFETCH(QString, item);
        if (!connected)
            _state->setDisconnected();
        const AccountPtr account = _state->account();
        account->setCapabilities(QVariantMap {
            { QStringLiteral("files_sharing"), QVariantMap { { QStringLiteral("api_enabled"), shareApi } } } });
        Client client;
        QVERIFY(client.connectQuietly());
        QStringList expected { QStringLiteral("GET_MENU_ITEMS:BEGIN") };
        if (!item.isEmpty())
            expected << item;
        expected << QStringLiteral("GET_MENU_ITEMS:END");
        // The answer is kept and compared only after the capability is switched back on: a failing
        // QCOMPARE leaves the function at once and would pass the disabled sharing API on to later
        // cases.
        const QStringList answer = client.ask("GET_MENU_ITEMS:" + argument.toUtf8() + "\n");
        account->setCapabilities(QVariantMap {
            { QStringLiteral("files_sharing"), QVariantMap { { QStringLiteral("api_enabled"), true } } } });
        QCOMPARE(answer, expected);
    }

    void shareCommand_data()
    {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("sharePath");
        QTest::addColumn<QString>("localPath");
        const QString synced = abs(QStringLiteral("synced.txt"));
        QTest::newRow("ok") << synced << true << "OK"
                            << "/synced.txt" << synced;
        // The reply repeats the path as the client wrote it, while the signal carries the tidied
        // one: "//sub/./inner.txt" becomes "/sub/inner.txt".
        QTest::newRow("ok, answered as sent") << _local.path() + "//sub/./inner.txt" << true << "OK"
                                              << "/sub/inner.txt" << abs(QStringLiteral("sub/inner.txt"));
        QTest::newRow("outside") << QStringLiteral("/elsewhere/x") << true << "NOP"
                                 << ""
                                 << "";
        QTest::newRow("offline before the journal")
            << abs(QStringLiteral("local-only-new.txt")) << false << "NOTCONNECTED"
            << ""
            << "";
        // The same file as in the row above, now connected. Together they fix the order of the
        // checks: the missing connection is reported before the missing upload.
        QTest::newRow("not uploaded") << abs(QStringLiteral("local-only-new.txt")) << true << "NOTSYNCED"
                                      << ""
                                      << "";
    }

    void shareCommand()
    {
        QFETCH(QString, argument);
        QFETCH(bool, connected);
        QFETCH(QString, result);
        QFETCH(QString, sharePath);
        QFETCH(QString, localPath);
        if (!connected)
            _state->setDisconnected();
        QSignalSpy shared(_man->socketApi(), &SocketApi::shareCommandReceived);
        Client client;
        QVERIFY(client.connectQuietly());
        QCOMPARE(client.ask("SHARE:" + argument.toUtf8() + "\n"),
            QStringList { QStringLiteral("SHARE:%1:%2").arg(result, argument) });
        // An empty sharePath marks the rows in which the command is refused; a refusal must not
        // request a share dialog.
        if (sharePath.isEmpty()) {
            QCOMPARE(shared.count(), 0);
        } else {
            QCOMPARE(shared.count(), 1);
            QCOMPARE(shared.at(0).at(0).toString(), sharePath);
            QCOMPARE(shared.at(0).at(1).toString(), localPath);
            QCOMPARE(shared.at(0).at(2).value<ShareDialogStartPage>(), StartWithShareesPage);
        }
    }

    void privateLinks()
    {
        // Going through a variant gives text whether the server's JSON holds the id as a number or
        // as a string.
        const QString fileId
            = _server.item(QStringLiteral("synced.txt")).value(QStringLiteral("fileid")).toVariant().toString();
        QVERIFY(!fileId.isEmpty());
        const QString link = _server.url().toString() + QStringLiteral("/index.php/f/") + fileId;
        Client client;
        QVERIFY(client.connectToApi());
        _recorder.urls.clear();
        QGuiApplication::clipboard()->clear();
        const QByteArray synced = abs(QStringLiteral("synced.txt")).toUtf8();

        // Success is not reported over the socket. The link is fetched from the server and then
        // handed to the desktop, so the test has to wait for the recorder instead.
        QCOMPARE(client.ask("OPEN_PRIVATE_LINK:" + synced + "\n").filter(QStringLiteral("LINK")), QStringList());
        QTRY_COMPARE_WITH_TIMEOUT(_recorder.urls.size(), 1, 20000);
        QCOMPARE(_recorder.urls.at(0), QUrl(link));

        client.send("COPY_PRIVATE_LINK:" + synced + "\n");
        QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::clipboard()->text(), link, 20000);

        client.send("EMAIL_PRIVATE_LINK:" + synced + "\n");
        // The count rises from 1 to 2: opening and mailing each hand over one URL, while copying
        // in between adds none.
        QTRY_COMPARE_WITH_TIMEOUT(_recorder.urls.size(), 2, 20000);
        QCOMPARE(_recorder.urls.at(1).scheme(), QStringLiteral("mailto"));
        QVERIFY(
            QUrlQuery(_recorder.urls.at(1)).queryItemValue(QStringLiteral("body"), QUrl::FullyDecoded).contains(link));

        // Not uploaded or outside: nothing is asked of the server.
        const int serial
            = _server.requestLog().isEmpty() ? 0 : _server.requestLog().last().toObject().value("serial").toInt();
        client.ask("OPEN_PRIVATE_LINK:" + abs(QStringLiteral("local-only-new.txt")).toUtf8()
            + "\nCOPY_PRIVATE_LINK:/elsewhere/x\n");
        // A link request would go out on its own, so the marker's reply does not prove that none
        // follows. The pause gives a stray one time to show up.
        QTest::qWait(200);
        QCOMPARE(_recorder.urls.size(), 2);
        // The folder's own runs may send PROPFIND requests at any time, so only those that name
        // the file count against the case.
        for (const QJsonValue &entry : _server.requestLog(serial))
            QVERIFY(entry.toObject().value("method").toString() != QLatin1String("PROPFIND")
                || !entry.toObject().value("path").toString().contains(QLatin1String("local-only-new")));
    }

    void onlyWebLinksAreOpened_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("opened");
        QTest::newRow("https") << "https://cloud.example/f/1" << true;
        QTest::newRow("http") << "http://cloud.example/f/1" << true;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("no scheme") << "/usr/bin/xterm" << false;
    }

    void onlyWebLinksAreOpened()
    {
        QFETCH(QString, link);
        QFETCH(bool, opened);
        _recorder.urls.clear();
        // Calls the slot by name with a link of the test's choosing, so the check of the scheme is
        // tried without a server that would have to return such links.
        QVERIFY(QMetaObject::invokeMethod(_man->socketApi(), "openPrivateLink", Q_ARG(QString, link)));
        QCOMPARE(_recorder.urls.size(), opened ? 1 : 0);
    }

    // Only a process of another user can show the peer check: as root, the client runs as
    // "nobody", with the socket's folder opened up so that only the check keeps it out.
    void connectionOfAnotherUserIsRefused()
    {
        if (::getuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
            QSKIP("needs root and setpriv to act as a second user");
        if (!QFileInfo(helperPath()).isExecutable())
            QSKIP("the client helper is not built");
        const QString socketFile = SocketApiServer::socketPath(SocketApi::serviceName());
        const QByteArray root = QFile::encodeName(_runtime.path());
        const QByteArray run = QFile::encodeName(_runtime.runtimeDir());
        const QByteArray sock = QFile::encodeName(socketFile);
        QVERIFY(::chmod(root.constData(), 0711) == 0);
        QVERIFY(::chmod(run.constData(), 0711) == 0);
        // Connecting to a local socket needs write permission on its file, and the search
        // permission set above lets the other user reach it.
        QVERIFY(::chmod(sock.constData(), 0777) == 0);
        auto runClient = [&](bool asNobody, QByteArray *output) {
            QProcess process;
            if (asNobody) {
                process.start(QStringLiteral("setpriv"),
                    { QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                        QStringLiteral("--clear-groups"), helperPath(), QStringLiteral("--quiet-ms"),
                        QStringLiteral("3000"), socketFile, QStringLiteral("VERSION") });
            } else {
                process.start(helperPath(),
                    { QStringLiteral("--quiet-ms"), QStringLiteral("500"), socketFile, QStringLiteral("VERSION") });
            }
            // Waiting through a spy keeps the event loop running, and the socket API in this
            // process needs that to handle the helper's connection. A blocking wait for the
            // process would leave it unanswered.
            QSignalSpy done(&process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
            const bool finished = done.wait(20000);
            *output = process.readAllStandardOutput() + process.readAllStandardError();
            // A helper that never started or ran past 20 seconds gives -1, which matches neither
            // of the exit codes expected below.
            return finished ? process.exitCode() : -1;
        };
        QByteArray output;
        // The control run: the same helper as the test's own user must get its reply, so a failure
        // of the second run cannot be blamed on the helper or the socket path.
        const int ownExit = runClient(false, &output);
        QVERIFY2(output.contains("VERSION:2.7.0 (build 5):1.1"), output.constData());
        QCOMPARE(ownExit, 0);
        // Only stores the result. The modes are closed again before anything is verified, because
        // a failed check returns at once and would leave the socket open to others.
        const int nobodyExit = runClient(true, &output);
        ::chmod(root.constData(), 0700);
        ::chmod(run.constData(), 0700);
        ::chmod(sock.constData(), 0700);
        QVERIFY2(!output.contains("VERSION:"), output.constData());
        QVERIFY2(!output.contains("REGISTER_PATH:"), output.constData());
        QCOMPARE(nobodyExit, 3);
    }
};

QTEST_MAIN(TestSocketApi)
#include "tst_socketapi.moc"

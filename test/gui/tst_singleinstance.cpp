// One instance per user: hand-off between real processes, stale instances, the wire format as a
// raw client sees it, and the file locks underneath.
#include "privateruntime.h"
#include "qtlocalpeer.h"
#include "qtlockedfile.h"
#include "testutils.h"

#include <QLocalSocket>
#include <QProcess>
#include <QtTest>

#include <memory>

#include <unistd.h>

using SharedTools::QtLocalPeer;
using SharedTools::QtLockedFile;

namespace {
// Goes into the socket name worked out by Instance::socketPath(), which matches only if the helper
// serves under the same id.
const char appIdC[] = "ObriskTestApp";

// The build directory is a string macro joined to the rest at compile time, so it has to be
// defined as a quoted literal.
QString helperPath()
{
    return QStringLiteral(OBRISK_TEST_BINARY_DIR "/test/gui/singleinstancehelper");
}

// A serving instance whose received messages are read from its output.
class Instance {
public:
    // A negative wait leaves the variable unset and thus the helper's own setting in force; zero
    // is passed on. The start is not waited for, so a test must read the line "ready" before it
    // relies on the instance.
    explicit Instance(const PrivateRuntime &runtime, int peerWaitMs = -1)
    {
        QProcessEnvironment env = runtime.environment();
        if (peerWaitMs >= 0)
            env.insert(QStringLiteral("OBRISK_PEER_WAIT_MS"), QString::number(peerWaitMs));
        _process.setProcessEnvironment(env);
        _process.start(helperPath(), { QStringLiteral("serve") });
    }
    // Ends the helper also when a check failed halfway. The tests declare the runtime before the
    // instance, so the process is gone before its directories are.
    ~Instance()
    {
        if (_process.state() != QProcess::NotRunning) {
            _process.kill();
            _process.waitForFinished();
        }
    }

    // The next line of output, empty when none comes in time.
    QByteArray nextLine(int timeoutMs = 10000)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!_process.canReadLine() && !deadline.hasExpired()) {
            // A read may bring only part of a line, so the loop goes on until a whole one is
            // there, all within one deadline. At least 1 ms is passed, as a wait of -1 would have
            // no limit.
            if (!_process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime()))))
                break;
        }
        return _process.canReadLine() ? _process.readLine().trimmed() : QByteArray();
    }
    // The text travels as base64 behind "msg:", so line breaks or an empty message cannot upset
    // the reading by lines. On any other line, or none, the result is false and the argument stays
    // untouched.
    bool nextMessage(QString *message)
    {
        const QByteArray line = nextLine();
        if (!line.startsWith("msg:"))
            return false;
        *message = QString::fromUtf8(QByteArray::fromBase64(line.mid(4)));
        return true;
    }

    QProcess &process() { return _process; }
    // The name ends in the process id, which QProcess reports as 0 once the process has ended. A
    // test that needs the path after a kill has to fetch it first.
    QString socketPath(const PrivateRuntime &runtime) const
    {
        return runtime.runtimeDir() + QLatin1Char('/') + QtLocalPeer::appSessionId(QLatin1String(appIdC))
            + QLatin1Char('-') + QString::number(_process.processId());
    }

private:
    QProcess _process;
};

// Returns the helper's exit code: in these tests 0 is a delivered message, 2 that no instance was
// there to take it, and 3 that another one is already serving. A helper that does not start, hangs
// or crashes gives -1000, which none of them can be confused with.
int runHelper(const PrivateRuntime &runtime, const QStringList &args)
{
    QProcess process;
    process.setProcessEnvironment(runtime.environment());
    process.start(helperPath(), args);
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit)
        return -1000;
    return process.exitCode();
}
}

// Each case that starts an instance makes a private runtime for it, so instances of different
// cases never find each other.
class TestSingleInstance : public QObject {
    Q_OBJECT

private slots:
    void secondStartHandsOverItsMessage_data()
    {
        QTest::addColumn<QString>("message");
        QTest::newRow("plain") << QStringLiteral("MSG_SHOWSETTINGS");
        QTest::newRow("arguments") << QStringLiteral("MSG_PARSEOPTIONS:/usr/bin/prog|--background");
        QTest::newRow("empty") << QString();
        // In UTF-8 the "ü" takes two bytes and the "✓" three, so a length counted in characters
        // would cut off the end of this message.
        QTest::newRow("non-ASCII") << QStringLiteral("MSG_PARSEOPTIONS:/p|--confdir|/home/jürgen/✓ config");
    }
    void secondStartHandsOverItsMessage()
    {
        QFETCH(QString, message);
        PrivateRuntime runtime;
        QVERIFY(runtime.isValid());
        Instance first(runtime);
        QCOMPARE(first.nextLine(), QByteArray("ready"));

        QCOMPARE(runHelper(runtime, { QStringLiteral("send"), message }), 0);
        QString received;
        QVERIFY(first.nextMessage(&received));
        QCOMPARE(received, message);
        // QCOMPARE takes null and empty strings as equal; this adds that a message which was not
        // null does not arrive as null.
        QVERIFY(!received.isNull() || message.isNull());

        // A further start finds the same instance running and does not take over.
        QCOMPARE(runHelper(runtime, { QStringLiteral("serve") }), 3);
    }

    void withoutRunningInstanceNothingIsSent()
    {
        PrivateRuntime runtime;
        QVERIFY(runtime.isValid());
        QCOMPARE(runHelper(runtime, { QStringLiteral("send"), QStringLiteral("x") }), 2);
    }

    void killedInstanceDoesNotBlockANewStart()
    {
        PrivateRuntime runtime;
        QVERIFY(runtime.isValid());
        auto first = std::make_unique<Instance>(runtime);
        QCOMPARE(first->nextLine(), QByteArray("ready"));
        const QString staleSocket = first->socketPath(runtime);
        // Checked while the instance runs, so that the file's absence at the end means it was
        // removed and not that it never existed.
        QVERIFY(QFile::exists(staleSocket + QLatin1String("-lockfile")));
        // On Unix this is SIGKILL, which gives the process no chance to clean up after itself.
        first->process().kill();
        QVERIFY(first->process().waitForFinished());

        // Its entry in the instance list and its files remain, but nobody holds its lock.
        Instance second(runtime);
        QCOMPARE(second.nextLine(), QByteArray("ready"));
        QCOMPARE(runHelper(runtime, { QStringLiteral("send"), QStringLiteral("to the new one") }), 0);
        QString received;
        QVERIFY(second.nextMessage(&received));
        QCOMPARE(received, QStringLiteral("to the new one"));
        QVERIFY(!QFile::exists(staleSocket + QLatin1String("-lockfile")));
        QVERIFY(!QFile::exists(staleSocket));
    }

    void rawClient_data()
    {
        QTest::addColumn<QList<QByteArray>>("chunks");
        QTest::addColumn<bool>("acknowledged");
        QTest::addColumn<QString>("message");
        // Stall limit of the receiver: long where the connection must end for another reason.
        QTest::addColumn<int>("stallMs");
        // A message is a four-byte length, highest byte first, followed by that many bytes. Here
        // 00 00 00 05 arrives in two halves and "hello" in two more. The explicit sizes are needed
        // because a C string would end at the first zero byte.
        QTest::newRow("length split over packets")
            << QList<QByteArray> { QByteArray("\0\0", 2), QByteArray("\0\x05", 2), "hel", "lo" } << true
            << QStringLiteral("hello") << 60000;
        // A length of zero is a complete message, acknowledged without any body.
        QTest::newRow("empty message") << QList<QByteArray> { QByteArray(4, '\0') } << true << QString() << 60000;
        // Only the length is sent, so the refusal must rest on it alone. The stall limit of 60 s
        // is far beyond the 5 s the test waits for the disconnect and cannot be its cause.
        QTest::newRow("oversized length")
            << QList<QByteArray> { QByteArray("\x7f\xff\xff\xff", 4) } << false << QString() << 60000;
        // The bytes 00 10 00 01 make 1048577, one more than 1 MiB.
        QTest::newRow("just over the limit")
            << QList<QByteArray> { QByteArray("\0\x10\0\x01", 4) } << false << QString() << 60000;
        // Announces ten bytes and sends three. Here the short stall limit is what ends the
        // connection.
        QTest::newRow("body cut off") << QList<QByteArray> { QByteArray("\0\0\0\x0a", 4), "abc" } << false << QString()
                                      << 300;
        QTest::newRow("length cut off") << QList<QByteArray> { QByteArray("\0\0", 2) } << false << QString() << 300;
    }
    void rawClient()
    {
        QFETCH(QList<QByteArray>, chunks);
        QFETCH(bool, acknowledged);
        QFETCH(QString, message);
        QFETCH(int, stallMs);
        PrivateRuntime runtime;
        QVERIFY(runtime.isValid());
        Instance server(runtime, stallMs);
        QCOMPARE(server.nextLine(), QByteArray("ready"));

        QLocalSocket socket;
        // Talks to the socket directly and not through QtLocalPeer, so that the test decides which
        // bytes go into which packet.
        socket.connectToServer(server.socketPath(runtime));
        QVERIFY(socket.waitForConnected(5000));
        for (const QByteArray &chunk : chunks) {
            socket.write(chunk);
            QVERIFY(socket.waitForBytesWritten(5000));
            // Separate packets on the receiving side, not one read.
            QTest::qWait(30);
        }
        if (acknowledged) {
            QByteArray answer = socket.readAll();
            // The first readAll() takes what has already arrived, since waitForReadyRead() reports
            // only new data. The loop then copes with an answer that comes in pieces.
            while (answer.size() < 3 && socket.waitForReadyRead(5000))
                answer += socket.readAll();
            QCOMPARE(answer, QByteArray("ack"));
            QString received;
            QVERIFY(server.nextMessage(&received));
            QCOMPARE(received, message);
        } else {
            // The state is checked first because waitForDisconnected() returns false on a socket
            // that is already disconnected.
            QVERIFY(socket.state() == QLocalSocket::UnconnectedState || socket.waitForDisconnected(5000));
            QCOMPARE(socket.readAll(), QByteArray());
        }

        // Nothing of a refused message comes through, and the instance goes on serving.
        QCOMPARE(runHelper(runtime, { QStringLiteral("send"), QStringLiteral("after") }), 0);
        QString received;
        QVERIFY(server.nextMessage(&received));
        QCOMPARE(received, QStringLiteral("after"));
    }

    void socketAndLocksAreUserOnly()
    {
        PrivateRuntime runtime;
        QVERIFY(runtime.isValid());
        Instance server(runtime);
        QCOMPARE(server.nextLine(), QByteArray("ready"));
        const QFileInfo socket(server.socketPath(runtime));
        QVERIFY(socket.exists());
        QCOMPARE(socket.permissions()
                & (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther | QFileDevice::WriteOther),
            QFileDevice::Permissions());
        // A runtime folder open to others is not used; a private one of our own is made instead.
        QVERIFY(QFile::setPermissions(runtime.runtimeDir(),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup
                | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther));
        // runtimeDirectory() is called in this process and not in the helper, so the variables are
        // set here, and restored at the end of the case. TMPDIR keeps the replacement folder
        // inside the test's own tree.
        TestUtils::ScopedEnv runtimeEnv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.runtimeDir()));
        TestUtils::ScopedEnv tmpEnv("TMPDIR", QFile::encodeName(runtime.path(QStringLiteral("tmp"))));
        const QString folder = QtLocalPeer::runtimeDirectory();
        QVERIFY(folder != runtime.runtimeDir());
        QVERIFY(folder.startsWith(runtime.path(QStringLiteral("tmp"))));
        // In Qt's permission flags 0x0070 covers the group and 0x0007 the others, so neither may
        // have any access.
        QCOMPARE(QFileInfo(folder).permissions() & QFileDevice::Permissions(0x0077), QFileDevice::Permissions());
    }

    // Only a process of another user can make the peer meet a foreign uid: as root, this test
    // runs the instance as "nobody" and connects to it itself, which file permissions allow root.
    void connectionOfAnotherUserIsRefused()
    {
        // Running "true" in a new IPC namespace tries out whether that is allowed at all, as even
        // root may be denied it inside a container.
        if (::getuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty()
            || QProcess::execute(QStringLiteral("unshare"), { QStringLiteral("--ipc"), QStringLiteral("true") }) != 0)
            QSKIP("needs root, setpriv and unshare to act as two users");
        // Used as user and group id alike, and must equal the numbers given to setpriv below.
        const uid_t nobody = 65534;
        PrivateRuntime runtime;
        QVERIFY(runtime.isValid());
        QDirIterator it(
            runtime.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
        // The iterator yields only what lies below the directory, so the directory itself is
        // handed over separately.
        QVERIFY(::chown(QFile::encodeName(runtime.path()).constData(), nobody, nobody) == 0);
        while (it.hasNext())
            QVERIFY(::chown(QFile::encodeName(it.next()).constData(), nobody, nobody) == 0);

        QProcess server;
        server.setProcessEnvironment(runtime.environment());
        // A fresh IPC namespace: root's instances of the earlier cases left semaphores whose
        // keys come back with reused inodes, and "nobody" could not open those.
        server.start(QStringLiteral("unshare"),
            { QStringLiteral("--ipc"), QStringLiteral("setpriv"), QStringLiteral("--reuid=65534"),
                QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"), helperPath(),
                QStringLiteral("serve") });
        QVERIFY(server.waitForReadyRead(10000));
        QCOMPARE(server.readLine().trimmed(), QByteArray("ready"));
        // QDir::System is needed because QDir lists sockets as system entries and not as plain
        // files. The loop below drops the lock and list files, which leaves the socket.
        const QStringList sockets
            = QDir(runtime.runtimeDir())
                  .entryList(QStringList { "qtsingleapplication-*-*" }, QDir::Files | QDir::System);
        QString socketPath;
        for (const QString &name : sockets) {
            if (!name.endsWith(QLatin1String("-lockfile")) && !name.endsWith(QLatin1String("-instances")))
                socketPath = runtime.runtimeDir() + QLatin1Char('/') + name;
        }
        QVERIFY2(!socketPath.isEmpty(), qPrintable(QString::fromLocal8Bit(server.readAllStandardError())));

        QLocalSocket socket;
        socket.connectToServer(socketPath);
        QVERIFY(socket.waitForConnected(5000));
        // The instance may drop the connection before the message is even written.
        socket.write(QByteArray("\0\0\0\x05hello", 9));
        socket.waitForBytesWritten(5000);
        QVERIFY(socket.state() == QLocalSocket::UnconnectedState || socket.waitForDisconnected(5000));
        QCOMPARE(socket.readAll(), QByteArray());
        server.kill();
        server.waitForFinished();
        // Read only after the process has ended, so that no late output can be missed.
        QVERIFY(!server.readAllStandardOutput().contains("msg:"));
    }

    void lockedFileExcludesOtherHolders()
    {
        QTemporaryDir dir;
        const QString name = dir.filePath(QStringLiteral("lock"));
        // Two handles in one process must exclude each other, which plain POSIX record locks would
        // not do as they belong to the process. The lock calls pass false so as not to block: with
        // a single thread, nobody could release the lock being waited for.
        QtLockedFile first(name);
        QtLockedFile second(name);
        // A file that is not open cannot be locked.
        QVERIFY(!first.lock(QtLockedFile::WriteLock, false));
        QVERIFY(first.open(QIODevice::ReadWrite));
        QVERIFY(second.open(QIODevice::ReadWrite));

        QVERIFY(first.lock(QtLockedFile::ReadLock, false));
        QVERIFY(second.lock(QtLockedFile::ReadLock, false));
        // Two readers can share the file, but the second one's read lock stands in the way of a
        // writer.
        QVERIFY(!first.lock(QtLockedFile::WriteLock, false));
        // The failed upgrade also cost the first handle its read lock, so a caller must not assume
        // that it still holds the old one.
        QCOMPARE(first.lockMode(), QtLockedFile::NoLock);
        QVERIFY(second.unlock());
        QVERIFY(first.lock(QtLockedFile::WriteLock, false));
        QVERIFY(!second.lock(QtLockedFile::ReadLock, false));

        // Closing another handle of the same file in this process keeps the lock.
        {
            // With POSIX record locks, closing any descriptor of a file drops all locks the
            // process has on it. The attempt through the second handle below proves that this does
            // not happen here.
            QtLockedFile third(name);
            QVERIFY(third.open(QIODevice::ReadWrite));
        }
        QVERIFY(!second.lock(QtLockedFile::WriteLock, false));
        QVERIFY(first.unlock());
        QVERIFY(second.lock(QtLockedFile::WriteLock, false));
    }
};

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_singleinstance.moc"

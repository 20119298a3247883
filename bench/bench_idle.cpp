// The program at rest: what it costs between polls once its folder is in step.
//
//   scripts/with-keyring.sh xvfb-run -a build/bench/bench_idle [IDLE_SECONDS] [FILES]
//
// Starts the loopback test server with FILES (1000) files in folders of 20, and the program itself
// (the binary users run, under the X display given) with that account and one folder of the whole
// tree, as a user has it after the setup wizard, with the default poll interval. Once the first
// sync is done and the program has settled, it watches the program for IDLE_SECONDS (120):
//   - its CPU time, and each thread's CPU time and wakeups (context switches), from /proc;
//   - every request the server got in that time.
// Beside it, the same requests once more from one curl process (kept alive, as the program's
// connection is), with curl's CPU time: what the polls alone cost a lean client.

#include "device.h"
#include "testserver.h"
#include "testutils.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace {

QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

// Runs the event loop until done() or the time is up.
bool waitFor(const std::function<bool()> &done, int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(50);
    }
    return true;
}

struct ThreadSample {
    QString name;
    qint64 cpuTicks = 0;
    qint64 switches = 0;
};

// Fields 14 and 15 of a stat line (user and system ticks), after the parenthesised name.
qint64 cpuTicksOf(const QByteArray &stat)
{
    const int close = stat.lastIndexOf(')');
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    // fields[0] is field 3 (state): utime is field 14, stime 15.
    return fields.size() > 12 ? fields.at(11).toLongLong() + fields.at(12).toLongLong() : 0;
}

QMap<QString, ThreadSample> sampleThreads(qint64 pid)
{
    QMap<QString, ThreadSample> threads;
    const QString taskDir = QStringLiteral("/proc/%1/task").arg(pid);
    const QStringList tids = QDir(taskDir).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &tid : tids) {
        ThreadSample s;
        s.name = QString::fromUtf8(
            TestUtils::readFile(taskDir + QLatin1Char('/') + tid + QStringLiteral("/comm")).trimmed());
        s.cpuTicks = cpuTicksOf(TestUtils::readFile(taskDir + QLatin1Char('/') + tid + QStringLiteral("/stat")));
        const QList<QByteArray> lines
            = TestUtils::readFile(taskDir + QLatin1Char('/') + tid + QStringLiteral("/status")).split('\n');
        for (const QByteArray &line : lines) {
            if (line.startsWith("voluntary_ctxt_switches:") || line.startsWith("nonvoluntary_ctxt_switches:"))
                s.switches += line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
        }
        threads.insert(tid, s);
    }
    return threads;
}

// The files of the tree's folders (d0, d1, ...) that arrived so far.
int countFiles(const QString &dir, int folders)
{
    int n = 0;
    for (int d = 0; d < folders; ++d)
        n += QDir(QStringLiteral("%1/d%2").arg(dir).arg(d)).entryList(QDir::Files).size();
    return n;
}

// A value as a curl config file quotes it.
QByteArray quotedForCurl(QByteArray value)
{
    return value.replace('\\', "\\\\").replace('"', "\\\"").replace('\n', "\\n").replace('\r', "\\r");
}

// The requests again from one curl process; its CPU seconds, or -1.
double replayWithCurl(const TestServer &server, const QJsonArray &requests, const QString &workDir)
{
    QFile config(QDir(workDir).filePath(QStringLiteral("curl.cfg")));
    if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return -1;
    bool first = true;
    int n = 0;
    for (const QJsonValue &v : requests) {
        const QJsonObject r = v.toObject();
        QString target = r.value(QStringLiteral("path")).toString();
        const QString query = r.value(QStringLiteral("query")).toString();
        if (!query.isEmpty())
            target += QLatin1Char('?') + query;
        QByteArray block;
        if (!first)
            block += "next\n";
        first = false;
        block += "silent\noutput = \"/dev/null\"\n";
        block += "user = \"" + server.login().toUtf8() + ':' + server.password().toUtf8() + "\"\n";
        block += "request = \"" + r.value(QStringLiteral("method")).toString().toUtf8() + "\"\n";
        block += "url = \"" + server.url(target.mid(1)).toEncoded() + "\"\n";
        for (const QJsonValue &h : r.value(QStringLiteral("headers")).toArray()) {
            const QString name = h.toArray().at(0).toString();
            if (name.compare(QLatin1String("Host"), Qt::CaseInsensitive) == 0
                || name.compare(QLatin1String("Authorization"), Qt::CaseInsensitive) == 0
                || name.compare(QLatin1String("Content-Length"), Qt::CaseInsensitive) == 0
                || name.compare(QLatin1String("Connection"), Qt::CaseInsensitive) == 0
                || name.compare(QLatin1String("Cookie"), Qt::CaseInsensitive) == 0)
                continue;
            block
                += "header = \"" + name.toUtf8() + ": " + quotedForCurl(h.toArray().at(1).toString().toUtf8()) + "\"\n";
        }
        const QByteArray body = r.value(QStringLiteral("body")).toString().toUtf8();
        if (!body.isEmpty())
            block += "data-binary = \"" + quotedForCurl(body) + "\"\n";
        config.write(block);
        ++n;
    }
    config.close();
    if (n == 0)
        return 0;
    const pid_t child = fork();
    if (child == 0) {
        const QByteArray path = config.fileName().toLocal8Bit();
        execlp("curl", "curl", "-K", path.constData(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    struct rusage usage { };
    if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status))
        return -1;
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int idleSeconds = argc > 1 ? QByteArray(argv[1]).toInt() : 120;
    const int files = argc > 2 ? QByteArray(argv[2]).toInt() : 1000;
    if (idleSeconds <= 0 || files <= 0 || qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "usage: bench_idle [IDLE_SECONDS] [FILES], under an X display and a keyring\n");
        return 2;
    }
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);

    TestServer server;
    if (!server.start()) {
        std::fprintf(stderr, "bench_idle: the test server did not start: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    const int perFolder = 20;
    const int folders = (files + perFolder - 1) / perFolder;
    const QByteArray content(4096, 'x');
    for (int i = 0; i < files; ++i) {
        const QString path = server.filesPath(QStringLiteral("d%1/f%2.bin").arg(i / perFolder).arg(i));
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size())
            return 1;
    }

    Device device(QStringLiteral("idle"));
    if (!device.isValid() || !device.configure(server) || !device.start()) {
        std::fprintf(stderr, "bench_idle: the program did not start\n");
        return 1;
    }
    const qint64 pid = device.processId();
    if (pid <= 0) {
        std::fprintf(stderr, "bench_idle: no program process\n");
        return 1;
    }

    QElapsedTimer firstSync;
    firstSync.start();
    const QString finished = QStringLiteral("SyncEngine finished without problem.");
    if (!waitFor(
            [&] { return countFiles(device.syncDir(), folders) >= files && device.count(finished) >= 1; }, 300000)) {
        std::fprintf(stderr, "bench_idle: the first sync did not finish\n");
        return 1;
    }
    out() << "first sync of " << files << " files: " << firstSync.elapsed() << " ms\n";
    // What follows a sync (the folder's delayed signals, the journal's checkpoint) is not rest yet.
    waitFor([] { return false; }, 10000);

    const int serialBefore = server.lastSerial();
    const auto before = sampleThreads(pid);
    QElapsedTimer idle;
    idle.start();
    waitFor([] { return false; }, idleSeconds * 1000);
    const auto after = sampleThreads(pid);
    const double seconds = idle.nsecsElapsed() / 1e9;
    const QJsonArray requests = server.requestLog(serialBefore);
    if (!device.isRunning()) {
        std::fprintf(stderr, "bench_idle: the program ended while idle\n");
        return 1;
    }

    qint64 cpuTicks = 0;
    qint64 switches = 0;
    out() << "idle " << QString::number(seconds, 'f', 1) << " s, per thread (CPU ms, wakeups, wakeups/s):\n";
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        const ThreadSample was = before.value(it.key());
        const qint64 ticks = it->cpuTicks - was.cpuTicks;
        const qint64 wakes = it->switches - was.switches;
        cpuTicks += ticks;
        switches += wakes;
        if (ticks > 0 || wakes > 0) {
            out() << QStringLiteral("  %1 %2 %3 ms %4 %5/s\n")
                         .arg(it.key(), 7)
                         .arg(it->name, -16)
                         .arg(ticks * 1000 / ticksPerSecond, 6)
                         .arg(wakes, 6)
                         .arg(wakes / seconds, 7, 'f', 2);
        }
    }
    out() << QStringLiteral("program: CPU %1 ms (%2 ms a minute), %3 wakeups (%4/s), %5 threads\n")
                 .arg(cpuTicks * 1000 / ticksPerSecond)
                 .arg(double(cpuTicks) * 1000 / ticksPerSecond * 60 / seconds, 0, 'f', 1)
                 .arg(switches)
                 .arg(switches / seconds, 0, 'f', 2)
                 .arg(after.size());

    // Memory as the program holds it at rest, and its peak (the first sync's).
    for (const QByteArray &line : TestUtils::readFile(QStringLiteral("/proc/%1/status").arg(pid)).split('\n')) {
        if (line.startsWith("VmRSS:") || line.startsWith("VmHWM:"))
            out() << "program " << line.simplified() << "\n";
    }

    QMap<QString, int> byKind;
    for (const QJsonValue &v : requests) {
        const QJsonObject r = v.toObject();
        byKind[r.value(QStringLiteral("method")).toString() + QLatin1Char(' ')
            + r.value(QStringLiteral("path")).toString()]++;
    }
    out() << "requests while idle: " << requests.size() << "\n";
    for (auto it = byKind.cbegin(); it != byKind.cend(); ++it)
        out() << "  " << it.value() << " x " << it.key() << "\n";

    QTemporaryDir work;
    const double curlCpu = replayWithCurl(server, requests, work.path());
    if (curlCpu < 0)
        out() << "curl: the replay failed\n";
    else
        out() << QStringLiteral("curl, the same %1 requests in one process: CPU %2 ms\n")
                     .arg(requests.size())
                     .arg(curlCpu * 1000, 0, 'f', 1);
    out().flush();
    device.stop();
    return 0;
}

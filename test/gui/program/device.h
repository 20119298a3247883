#pragma once

#include "privateruntime.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

#include "testserver.h"

// One installation of the program as a user has it: its own home, runtime and configuration
// folders and one sync folder, the program binary run as a child process. Two of them on one
// server account are two devices of one user.
class Device {
public:
    explicit Device(const QString &name);
    ~Device();

    bool isValid() const { return _runtime.isValid(); }
    QString name() const { return _name; }
    QString confDir() const { return _runtime.path(QStringLiteral("conf")); }
    QString syncDir() const { return _runtime.path(QStringLiteral("home/Sync")); }
    QString localPath(const QString &relative) const;
    const PrivateRuntime &runtime() const { return _runtime; }

    // The account of the server's user with the whole remote tree in syncDir(), its password in
    // the session's keychain, and general settings (key=value, e.g. "chunkSize=1000000").
    bool configure(const TestServer &server, const QStringList &settings = {});

    // Starts the program (the given binary, else the program itself) on this device's folders.
    bool start(const QString &binary = QString(), const QProcessEnvironment &extraEnv = {});
    // Quits as a user's logout does (SIGTERM); true when the program ended cleanly.
    bool stop();
    // Dies at once, as on a power cut.
    void kill();
    bool isRunning() const;
    qint64 processId() const { return _process ? _process->processId() : 0; }

    // Everything the program logged on this device so far, all runs.
    QString log() const;
    int count(const QString &text) const { return log().count(text); }

private:
    QString _name;
    PrivateRuntime _runtime;
    // Dies with the test process, so a crashed test leaves no program holding its output.
    std::unique_ptr<TestServerProcess> _process;
};

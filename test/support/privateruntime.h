#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

// Private runtime, temporary, home, configuration and data folders for processes under test, so
// that instance sockets, lock files, settings and logs never meet the user's own or another
// test's. The runtime folder is 0700, as a session's runtime folder is.
class PrivateRuntime {
public:
    PrivateRuntime();

    bool isValid() const { return _valid; }
    QString path(const QString &relative = QString()) const;
    QString runtimeDir() const { return path(QStringLiteral("run")); }

    // The environment of a child process: this process's, with the private folders.
    QProcessEnvironment environment() const;
    // Points this process at the private folders (before anything reads them).
    void applyToThisProcess() const;

private:
    QTemporaryDir _dir;
    bool _valid = false;
};

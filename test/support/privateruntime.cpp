/*
 * Creates a set of private folders under one temporary directory and points the matching
 * environment variables at them, either in an environment for a child process or in this process
 * itself. One table drives all of these steps, so the folders made are the ones the variables
 * name.
 */
#include "privateruntime.h"

#include <QDir>
#include <QFile>

namespace {
// Pairs of variable and folder relative to the base. The "run" entry has to match runtimeDir(),
// whose permissions the constructor sets.
const char *const foldersC[][2] = {
    { "XDG_RUNTIME_DIR", "run" },
    { "TMPDIR", "tmp" },
    { "HOME", "home" },
    { "XDG_CONFIG_HOME", "home/.config" },
    { "XDG_DATA_HOME", "home/.local/share" },
    { "XDG_CACHE_HOME", "home/.cache" },
};
}

// A short base path: socket paths are limited to about 100 bytes.
PrivateRuntime::PrivateRuntime()
    : _dir(QStringLiteral("/tmp/obt-XXXXXX"))
{
    _valid = _dir.isValid();
    for (const auto &folder : foldersC)
        _valid = _valid && QDir().mkpath(path(QLatin1String(folder[1])));
    // mkpath() leaves the mode to the umask, so access by group and others is taken away
    // explicitly here.
    _valid = _valid
        && QFile::setPermissions(
            runtimeDir(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

QString PrivateRuntime::path(const QString &relative) const
{
    return relative.isEmpty() ? _dir.path() : QDir(_dir.path()).filePath(relative);
}

QProcessEnvironment PrivateRuntime::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const auto &folder : foldersC)
        env.insert(QLatin1String(folder[0]), path(QLatin1String(folder[1])));
    env.remove(QStringLiteral("XDG_CURRENT_DESKTOP"));
    env.remove(QStringLiteral("DESKTOP_SESSION"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return env;
}

void PrivateRuntime::applyToThisProcess() const
{
    for (const auto &folder : foldersC)
        qputenv(folder[0], QFile::encodeName(path(QLatin1String(folder[1]))));
}

/*
 * Runs the program binary as a child process inside one private set of folders. configure()
 * prepares an account by writing the ini file under confDir() and the matching keychain entry, and
 * start() points the process at that same folder. stop() and kill() end a run but leave the
 * folders alone, so a later start() resumes from what the last run left, and log() reads across
 * the runs.
 */
#include "device.h"

#include "abstractcredentials.h"
#include "folderdefinition.h"
#include "testkeychain.h"
#include "testserver.h"

#include <QDir>
#include <QSettings>

#include <algorithm>
#include <csignal>

namespace {
QString programPath()
{
    return QStringLiteral(OBRISK_TEST_BINARY_DIR "/bin/" APPLICATION_EXECUTABLE);
}
// Names the account's settings group and is also part of its keychain key, so both must use this
// one value.
const char accountIdC[] = "0";
}

Device::Device(const QString &name)
    : _name(name)
{
}

Device::~Device()
{
    // Asks with SIGTERM first and kills only after 20 seconds; the last wait collects the killed
    // process.
    if (isRunning()) {
        ::kill(pid_t(_process->processId()), SIGTERM);
        if (!_process->waitForFinished(20000))
            _process->kill();
        _process->waitForFinished(5000);
    }
}

QString Device::localPath(const QString &relative) const
{
    return QDir(syncDir()).filePath(relative);
}

bool Device::configure(const TestServer &server, const QStringList &settings)
{
    if (!QDir().mkpath(confDir()) || !QDir().mkpath(syncDir()))
        return false;
    const QString url = server.url().toString();
    QSettings config(QDir(confDir()).filePath(QStringLiteral("ObriskProDazuvAvaz.cfg")), QSettings::IniFormat);
    // Written before any beginGroup(), so keys stay relative to the top of the file. Only the
    // first '=' splits: "chunkSize=1000000" gives key "chunkSize" and value "1000000".
    for (const QString &setting : settings) {
        const int eq = setting.indexOf(QLatin1Char('='));
        config.setValue(setting.left(eq), setting.mid(eq + 1));
    }
    config.beginGroup(QStringLiteral("Accounts"));
    config.setValue(QStringLiteral("version"), 2);
    config.beginGroup(QLatin1String(accountIdC));
    config.setValue(QStringLiteral("url"), url);
    config.setValue(QStringLiteral("authType"), QStringLiteral("http"));
    config.setValue(QStringLiteral("http_user"), server.login());
    config.beginGroup(QStringLiteral("Folders"));
    Brelo::FolderDefinition def;
    def.alias = QStringLiteral("Sync");
    def.localPath = syncDir() + QLatin1Char('/');
    def.targetPath = QStringLiteral("/");
    Brelo::FolderDefinition::save(config, def);
    config.endGroup();
    config.endGroup();
    config.endGroup();
    // Flushes to disk so that status() reflects the write; the password is stored only if that
    // succeeded.
    config.sync();
    return config.status() == QSettings::NoError
        && TestKeychain::write(
            Brelo::AbstractCredentials::keychainKey(url, server.login(), QLatin1String(accountIdC)), server.password());
}

bool Device::start(const QString &binary, const QProcessEnvironment &extraEnv)
{
    if (isRunning())
        return false;
    _process = std::make_unique<TestServerProcess>();
    QProcessEnvironment env = _runtime.environment();
    // On a shared name the caller's value replaces the runtime's.
    for (const QString &key : extraEnv.keys())
        env.insert(key, extraEnv.value(key));
    _process->setProcessEnvironment(env);
    _process->setWorkingDirectory(_runtime.path(QStringLiteral("home")));
    _process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    _process->start(binary.isEmpty() ? programPath() : binary, { QStringLiteral("--confdir"), confDir() });
    // True means only that the process launched; callers watch log() to learn when it has
    // connected.
    return _process->waitForStarted(20000);
}

bool Device::stop()
{
    if (!isRunning())
        return false;
    ::kill(pid_t(_process->processId()), SIGTERM);
    // Death by the signal itself counts as a crash exit, hence false. After a timeout the process
    // is still running.
    return _process->waitForFinished(30000) && _process->exitStatus() == QProcess::NormalExit
        && _process->exitCode() == 0;
}

void Device::kill()
{
    if (isRunning()) {
        _process->kill();
        _process->waitForFinished(10000);
    }
}

bool Device::isRunning() const
{
    return _process && _process->state() != QProcess::NotRunning;
}

QString Device::log() const
{
    QDir dir(QDir(confDir()).filePath(QStringLiteral("log")));
    QStringList names = dir.entryList({ QStringLiteral("obriskpro.log.*") }, QDir::Files);
    // Sorts by the number after the last dot, since as text "10" would come before "2".
    std::sort(names.begin(), names.end(), [](const QString &a, const QString &b) {
        return a.section(QLatin1Char('.'), -1).toInt() < b.section(QLatin1Char('.'), -1).toInt();
    });
    QString text;
    for (const QString &name : names) {
        QFile file(dir.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            text += QString::fromUtf8(file.readAll());
    }
    return text;
}

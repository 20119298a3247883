// One sync pass of a local folder against a server, from the command line:
//
//   OBRISK_PASSWORD=secret syncdriver [--min-file-age MS] [--exclude FILE] [--remove-all-files]
//       [--stop-when-propagating] URL USER REMOTE_FOLDER LOCAL_FOLDER
//
// The account is set up as the program sets it up before its first run (server status,
// capabilities, user), and the pass runs through the program's own sync folder (Brelo::Folder),
// so it is what users get: the configuration file (OBRISK_CONFIG_DIR, else a private one), the
// default and user exclude lists, an optional extra exclude FILE, the folder definition's
// hidden-files switch, the configured chunk sizes and bandwidth limits, and the folder's run log.
// When a run would remove all files on one side, the folder's question is answered "keep them"
// unless --remove-all-files is given; the private configuration asks that question, a given one
// as it is set there. With the private configuration the run log goes to the private folder too.
//
// The journal lives in the local folder under the name the program gives it, so a second call
// continues where the first stopped. Prints what the run did and exits 0 exactly when the engine
// reported success and no item ended with an error. The benchmarks use it; it also lets anyone
// check a run by hand. --stop-when-propagating ends the process as soon as the first item is done,
// so that discovery and the start of propagation of a huge tree can be measured alone.

#include "accessmanager.h"
#include "account.h"
#include "accountstate.h"
#include "basicauthcredentials.h"
#include "checkserverjob.h"
#include "configfile.h"
#include "creds/dummycredentials.h"
#include "excludedfiles.h"
#include "folder.h"
#include "folderdefinition.h"
#include "folderprompts.h"
#include "syncengine.h"
#include "syncfileitem.h"
#include "syncresult.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

using namespace Brelo;

namespace {

// The log goes to stderr as Qt would write it, but in large writes: Qt's own handler writes and
// flushes every line, which on a pass of many small files cost the main thread more than some of
// the work it logs. Warnings and worse are flushed at once, so that what went wrong is never lost
// behind a crash.
void bufferedLog(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QByteArray line = qFormatLogMessage(type, context, message).toLocal8Bit();
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fputc('\n', stderr);
    if (type != QtDebugMsg && type != QtInfoMsg)
        std::fflush(stderr);
}

// A blocking OCS request; an empty object when it fails.
QJsonObject ocsData(Account &account, const QString &path)
{
    QUrl url = account.url();
    url.setPath(url.path() + QStringLiteral("/ocs/v1.php/") + path);
    url.setQuery(QStringLiteral("format=json"));
    QNetworkRequest request(url);
    request.setRawHeader("OCS-APIREQUEST", "true");
    QNetworkReply *reply = account.networkAccessManager()->get(request);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();
    QJsonObject data;
    if (reply->isFinished() && reply->error() == QNetworkReply::NoError)
        data = QJsonDocument::fromJson(reply->readAll())
                   .object()
                   .value(QStringLiteral("ocs"))
                   .toObject()
                   .value(QStringLiteral("data"))
                   .toObject();
    reply->deleteLater();
    return data;
}

// The server's status document (status.php), through the job the program's connection check
// uses; an empty object when the server gives none.
QJsonObject serverStatus(const AccountPtr &account)
{
    QJsonObject info;
    QEventLoop loop;
    auto *job = new CheckServerJob(account);
    QObject::connect(job, &CheckServerJob::instanceFound, &loop, [&](const QUrl &, const QJsonObject &found) {
        info = found;
        loop.quit();
    });
    QObject::connect(job, &CheckServerJob::instanceNotFound, &loop, &QEventLoop::quit);
    QObject::connect(job, &CheckServerJob::timeout, &loop, &QEventLoop::quit);
    QObject::connect(job, &QObject::destroyed, &loop, &QEventLoop::quit);
    job->start();
    loop.exec();
    return info;
}

// The hidden-files switch a sync folder of the program would have for this local folder: its
// stored definition's (true when the key is missing), else the one a new folder gets (the first
// folder's, false when there is none).
bool ignoreHiddenFilesFor(const QString &localFolder)
{
    QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("Accounts"));
    bool haveFirst = false;
    bool first = false;
    QString firstAlias;
    const QString wanted = QDir::cleanPath(localFolder);
    for (const QString &accountId : settings.childGroups()) {
        for (const char *group : { "Folders", "Multifolders" }) {
            settings.beginGroup(accountId + QLatin1Char('/') + QLatin1String(group));
            for (const QString &alias : settings.childGroups()) {
                settings.beginGroup(alias);
                const bool ignore = settings.value(QStringLiteral("ignoreHiddenFiles"), true).toBool();
                const QString path = settings.value(QStringLiteral("localPath")).toString();
                settings.endGroup();
                if (!path.isEmpty() && QDir::cleanPath(path) == wanted) {
                    settings.endGroup();
                    return ignore;
                }
                if (!haveFirst || alias < firstAlias) {
                    haveFirst = true;
                    first = ignore;
                    firstAlias = alias;
                }
            }
            settings.endGroup();
        }
    }
    return haveFirst && first;
}

// The folder's questions in the middle of a run, answered from the command line: all files
// removed on one side is kept unless asked to remove them; a run that looks like a restored
// backup goes on as a normal run.
class DriverPrompts : public FolderPrompts {
public:
    explicit DriverPrompts(bool removeAllFiles)
        : _removeAllFiles(removeAllFiles)
    {
    }

    Answer askWarning(const QString &title, const QString &, const QString &, const QString &) override
    {
        if (title == Folder::tr("Delete all files?")) {
            if (_removeAllFiles)
                return Answer::Destructive;
            std::fprintf(
                stderr, "syncdriver: the run would remove all files; kept them (--remove-all-files removes)\n");
            return Answer::Closed;
        }
        if (title == Folder::tr("Backup detected"))
            return Answer::Destructive;
        std::fprintf(stderr, "syncdriver: not answered: %s\n", qPrintable(title));
        return Answer::Closed;
    }

    bool askRetry(const QString &title, const QString &) override
    {
        std::fprintf(stderr, "syncdriver: not retried: %s\n", qPrintable(title));
        return false;
    }

private:
    bool _removeAllFiles;
};

bool isErrorStatus(SyncFileItem::Status status)
{
    switch (status) {
    case SyncFileItem::FatalFailure:
    case SyncFileItem::ItemFailure:
    case SyncFileItem::SoftFailure:
    case SyncFileItem::DetailFailure:
    case SyncFileItem::Locked:
    case SyncFileItem::Blacklisted:
        return true;
    case SyncFileItem::Unset:
    case SyncFileItem::Succeeded:
    case SyncFileItem::Conflicted:
    case SyncFileItem::Ignored:
    case SyncFileItem::Restored:
        return false;
    }
    return true;
}

int usage()
{
    std::fprintf(stderr,
        "usage: OBRISK_PASSWORD=... syncdriver [--min-file-age MS] [--exclude FILE] [--remove-all-files] "
        "[--stop-when-propagating] URL USER REMOTE_FOLDER LOCAL_FOLDER\n");
    return 2;
}

}

int main(int argc, char **argv)
{
    static char logBuffer[1 << 16];
    std::setvbuf(stderr, logBuffer, _IOFBF, sizeof logBuffer);
    qInstallMessageHandler(bufferedLog);
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    qint64 minFileAge = 0;
    QString extraExcludeFile;
    bool removeAllFiles = false;
    bool stopWhenPropagating = false;
    while (!args.isEmpty() && args.first().startsWith(QLatin1String("--"))) {
        const QString option = args.takeFirst();
        if (option == QLatin1String("--remove-all-files")) {
            removeAllFiles = true;
        } else if (option == QLatin1String("--stop-when-propagating")) {
            stopWhenPropagating = true;
        } else if (option == QLatin1String("--min-file-age") && !args.isEmpty()) {
            bool ok = false;
            minFileAge = args.takeFirst().toLongLong(&ok);
            if (!ok || minFileAge < 0)
                return usage();
        } else if (option == QLatin1String("--exclude") && !args.isEmpty()) {
            extraExcludeFile = QFileInfo(args.takeFirst()).absoluteFilePath();
            if (!QFileInfo(extraExcludeFile).isReadable()) {
                std::fprintf(stderr, "syncdriver: cannot read the exclude file %s\n", qPrintable(extraExcludeFile));
                return 2;
            }
        } else {
            return usage();
        }
    }
    if (args.size() != 4)
        return usage();
    if (!qEnvironmentVariableIsSet("OBRISK_PASSWORD")) {
        std::fprintf(stderr, "syncdriver: set the password in OBRISK_PASSWORD\n");
        return 2;
    }
    const QUrl url = QUrl::fromUserInput(args.at(0));
    const QString user = args.at(1);
    QString remoteFolder = args.at(2);
    if (!remoteFolder.startsWith(QLatin1Char('/')))
        remoteFolder.prepend(QLatin1Char('/'));
    if (!remoteFolder.endsWith(QLatin1Char('/')))
        remoteFolder.append(QLatin1Char('/'));
    QString localFolder = QDir(args.at(3)).absolutePath();
    if (!QDir(localFolder).exists()) {
        std::fprintf(stderr, "syncdriver: local folder %s does not exist\n", qPrintable(localFolder));
        return 2;
    }
    localFolder.append(QLatin1Char('/'));

    // A private configuration unless one is given: a run by hand changes no client settings, and
    // asks before removing all files.
    QTemporaryDir confDir;
    const bool privateConfig = !qEnvironmentVariableIsSet("OBRISK_CONFIG_DIR");
    ConfigFile::setConfDir(privateConfig ? confDir.path() : qEnvironmentVariable("OBRISK_CONFIG_DIR"));
    if (privateConfig) {
        ConfigFile().setPromptDeleteFiles(true);
        // The folder's run log goes below the data location; a run by hand leaves none behind.
        qputenv("XDG_DATA_HOME", QFile::encodeName(confDir.path() + QStringLiteral("/data")));
    }
    // The run log is only written where its folder exists.
    QDir().mkpath(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
    SyncEngine::minimumFileAgeForUpload = minFileAge;

    AccountPtr account = Account::create();
    account->setUrl(url);
    account->setCredentials(new BasicAuthCredentials(user, qEnvironmentVariable("OBRISK_PASSWORD")));
    // What the client learns before its first run: the server's version (which decides the rules
    // for file names), what the server can do and the user id.
    const QJsonObject status = serverStatus(account);
    if (CheckServerJob::version(status).isEmpty()) {
        std::fprintf(stderr, "syncdriver: no server status at %s\n", qPrintable(url.toDisplayString()));
        return 2;
    }
    account->setServerVersion(CheckServerJob::version(status));
    const QJsonObject caps = ocsData(*account, QStringLiteral("cloud/capabilities"));
    if (!caps.contains(QStringLiteral("capabilities"))) {
        std::fprintf(stderr, "syncdriver: the server sent no capabilities\n");
        return 2;
    }
    account->setCapabilities(caps.value(QStringLiteral("capabilities")).toObject().toVariantMap());
    const QJsonObject userData = ocsData(*account, QStringLiteral("cloud/user"));
    if (!userData.contains(QStringLiteral("id"))) {
        std::fprintf(stderr, "syncdriver: the server sent no user data (wrong user or password?)\n");
        return 2;
    }
    account->setDavUser(userData.value(QStringLiteral("id")).toString());

    AccountStatePtr accountState(new AccountState(account));
    FolderDefinition definition;
    definition.alias = QStringLiteral("syncdriver");
    definition.localPath = FolderDefinition::prepareLocalPath(localFolder);
    definition.targetPath = FolderDefinition::prepareTargetPath(remoteFolder);
    definition.journalPath = definition.defaultJournalPath(account);
    definition.ignoreHiddenFiles = ignoreHiddenFilesFor(localFolder);
    DriverPrompts prompts(removeAllFiles);
    FolderPrompts::setInstance(&prompts);
    Folder folder(definition, accountState.data());
    if (folder.syncResult().status() == SyncResult::SetupError) {
        std::fprintf(stderr, "syncdriver: %s\n", qPrintable(folder.syncResult().errorStrings().join(QLatin1Char(' '))));
        return 2;
    }
    if (!extraExcludeFile.isEmpty())
        folder.engine().excludedFiles().addExcludeFilePath(extraExcludeFile);
    if (!folder.reloadExcludes()) {
        std::fprintf(stderr, "syncdriver: could not read the exclude lists\n");
        return 2;
    }
    SyncEngine &engine = folder.engine();

    QTextStream out(stdout);
    int done = 0;
    int failed = 0;
    qint64 bytesUp = 0;
    qint64 bytesDown = 0;
    QMap<QString, int> byKind;
    QObject::connect(&engine, &SyncEngine::itemCompleted, [&](const SyncFileItemPtr &item) {
        if (stopWhenPropagating) {
            // Tearing down a run of a million items would only blur the figures.
            out << "stopped when propagating, after " << item->_file << "\n";
            out.flush();
            std::fflush(stdout);
            // The buffered log holds the discovery's timings the benchmark reads.
            std::fflush(stderr);
            // No destructor runs from here: the private configuration goes now or stays behind.
            if (privateConfig)
                confDir.remove();
            std::_Exit(0);
        }
        // Items that only update metadata come without a status; a failure is a real error status
        // (a blacklisted item counts, though it comes as ignored).
        const bool ok = !isErrorStatus(item->_status);
        if (ok && (item->_instruction == INST_NONE || item->_instruction == INST_IGNORE))
            return;
        static const char *const directions[] = { "none", "up", "down" };
        byKind[QStringLiteral("%1 %2").arg(QString::fromLatin1(trevl_instruction_str(item->_instruction)),
            QString::fromLatin1(directions[item->_direction]))]++;
        if (!ok) {
            ++failed;
            out << "failed: " << item->_file << ": " << item->errorString() << "\n";
        } else {
            ++done;
            if (item->isDirectory()) {
            } else if (item->_direction == SyncFileItem::Up) {
                bytesUp += item->_size;
            } else if (item->_direction == SyncFileItem::Down) {
                bytesDown += item->_size;
            }
        }
    });
    // As in the program, a new remote folder above the configured size waits for the user's choice.
    QObject::connect(&folder, &Folder::newBigFolderDiscovered,
        [&](const QString &path) { out << "not synced, a new folder above the size limit: " << path << "\n"; });
    bool success = false;
    QObject::connect(&engine, &SyncEngine::finished, [&](bool ok) { success = ok; });
    // The run's result is the folder's, as the program sees it, once the folder's own bookkeeping
    // of the engine's end is done. That comes queued, and this queued call after it; the folder's
    // syncFinished follows only 200 ms later, for the folder manager, and is no part of the run.
    QStringList errors;
    QObject::connect(
        &engine, &SyncEngine::finished, &folder,
        [&] {
            errors = folder.syncResult().errorStrings();
            app.quit();
        },
        Qt::QueuedConnection);

    QElapsedTimer timer;
    timer.start();
    folder.prepareToSync();
    QTimer::singleShot(0, &folder, [&folder] { folder.startSync(); });
    app.exec();
    const double seconds = timer.nsecsElapsed() / 1e9;
    FolderPrompts::setInstance(nullptr);

    for (auto it = byKind.cbegin(); it != byKind.cend(); ++it)
        out << it.key() << ": " << it.value() << "\n";
    for (const QString &e : qAsConst(errors))
        out << "error: " << e << "\n";
    out << "items done: " << done << ", failed: " << failed << ", uploaded bytes: " << bytesUp
        << ", downloaded bytes: " << bytesDown << ", seconds: " << QString::number(seconds, 'f', 3) << "\n";
    // The thread the engine, the jobs and the journal share, whose time limits a pass of many
    // small files; steadier from run to run than the pass's own time.
    struct rusage mainThread { };
    if (getrusage(RUSAGE_THREAD, &mainThread) == 0) {
        const qint64 us = qint64(mainThread.ru_utime.tv_sec + mainThread.ru_stime.tv_sec) * 1000000
            + mainThread.ru_utime.tv_usec + mainThread.ru_stime.tv_usec;
        out << "main thread CPU ms: " << us / 1000 << "\n";
        const qint64 sysUs = qint64(mainThread.ru_stime.tv_sec) * 1000000 + mainThread.ru_stime.tv_usec;
        out << "main thread system CPU ms: " << sysUs / 1000 << "\n";
    }
    out << "result: " << (success && failed == 0 ? "success" : "failure") << "\n";
    out.flush();
    return success && failed == 0 ? 0 : 1;
}

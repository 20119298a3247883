// One sync pass of a local folder against a server, from the command line:
//
//   syncpass <server URL> <user> <remote folder> <local folder>
//
// The password comes from the environment variable OBRISK_PASSWORD. The journal lives in the
// local folder, as it does for the program. Prints what the run did and its speed; exits 0 only
// when the run succeeded.
#include "account.h"
#include "creds/httpcredentials.h"
#include "networkjobs.h"
#include "syncengine.h"
#include "syncjournaldb.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QMetaEnum>
#include <QTextStream>
#include <QTimer>

#include <sys/resource.h>

using namespace Brelo;

namespace {

// The password of the command line; there is nobody to ask for another one.
class CommandLineCredentials : public HttpCredentials
{
public:
    using HttpCredentials::HttpCredentials;
    // The signal goes out at once with the password unchanged, so whatever waits for an answer is
    // released instead of blocking a run without a terminal dialog.
    void askFromUser() override { emit asked(); }
};

}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);
    const QStringList args = app.arguments();
    if (args.size() != 5) {
        err << "usage: " << args.value(0) << " <server URL> <user> <remote folder> <local folder>\n"
            << "the password is read from OBRISK_PASSWORD\n";
        return 2;
    }
    const QUrl url(args.at(1));
    const QString user = args.at(2);
    QString remote = args.at(3);
    // The remote path has to start at the root: "docs" becomes "/docs", while "/docs" stays as it
    // is.
    if (!remote.startsWith('/'))
        remote.prepend('/');
    // absolutePath() drops a trailing slash, and the journal path below is built by plain
    // concatenation, so the slash is put back here.
    const QString local = QDir(args.at(4)).absolutePath() + '/';
    if (!url.isValid() || !QDir(local).exists()) {
        err << "the server URL is not valid or the local folder does not exist\n";
        return 2;
    }
    const QString password = QString::fromUtf8(qgetenv("OBRISK_PASSWORD"));

    AccountPtr account = Account::create();
    account->setUrl(url);
    account->setCredentials(new CommandLineCredentials(user, password));
    account->setDavUser(user);

    // The server's capabilities decide, among other things, how large files go up.
    bool capsOk = false;
    auto *caps = new JsonApiJob(account, QStringLiteral("ocs/v1.php/cloud/capabilities"));
    QObject::connect(caps, &JsonApiJob::jsonReceived, [&](const QJsonDocument &json, int status) {
        const QJsonObject data = json.object().value("ocs").toObject().value("data").toObject();
        // OCS reports success as 100 in its v1 answers and as 200 in v2; both are accepted.
        if (status == 100 || status == 200) {
            account->setCapabilities(data.value("capabilities").toObject().toVariantMap());
            capsOk = true;
        }
        // Quits on a bad status too, or app.exec() below would not return; capsOk then tells the
        // two outcomes apart.
        app.quit();
    });
    caps->start();
    app.exec();
    if (!capsOk) {
        err << "could not read the server's capabilities\n";
        return 1;
    }

    // Declared before the engine, which holds a pointer to it, so that it is destroyed after the
    // engine.
    SyncJournalDb journal(local + SyncJournalDb::makeDbName(url, remote, user));
    SyncEngine engine(account, local, remote, &journal);
    QMap<QString, int> counts;
    quint64 bytes = 0;
    int failed = 0;
    // Tallies items under a key of instruction, direction and status, for example one ending in
    // "up Succeeded". QMap keeps the keys sorted, which gives the report a stable order.
    QObject::connect(&engine, &SyncEngine::itemCompleted, [&](const SyncFileItemPtr &item) {
        const QString what = QString::fromLatin1(trevl_instruction_str(item->_instruction)) + " "
            + (item->_direction == SyncFileItem::Up ? "up" : item->_direction == SyncFileItem::Down ? "down" : "-")
            + " " + QString::fromLatin1(QMetaEnum::fromType<SyncFileItem::Status>().valueToKey(item->_status));
        counts[what]++;
        // Directories and items without success add nothing to the MB/s figure, though they do
        // count as items.
        if (!item->isDirectory() && item->_status == SyncFileItem::Succeeded)
            bytes += item->_size;
        // One item with any of these four statuses makes the exit code 1, even when the engine
        // itself finishes with ok.
        if (item->_status == SyncFileItem::FatalFailure || item->_status == SyncFileItem::ItemFailure
            || item->_status == SyncFileItem::SoftFailure || item->_status == SyncFileItem::DetailFailure) {
            ++failed;
            err << item->_file << ": " << item->_errorString << "\n";
        }
    });
    // Only printed; the verdict comes from finished() and the failure count.
    QObject::connect(&engine, &SyncEngine::syncError,
        [&](const QString &message, ErrorCategory) { err << "error: " << message << "\n"; });
    bool success = false;
    QObject::connect(&engine, &SyncEngine::finished, [&](bool ok) {
        success = ok;
        app.quit();
    });

    QElapsedTimer timer;
    timer.start();
    // Started from inside the event loop: if the run ended before app.exec(), its quit() would
    // have no effect and the program would hang.
    QTimer::singleShot(0, &engine, &SyncEngine::startSync);
    app.exec();
    // At least 1 ms, so the rates below never divide by zero; 2500 ms gives 2.5.
    const double seconds = qMax<qint64>(timer.elapsed(), 1) / 1000.0;

    int files = 0;
    for (auto it = counts.constBegin(); it != counts.constEnd(); ++it) {
        out << it.value() << "\t" << it.key() << "\n";
        files += it.value();
    }
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    // Linux gives ru_maxrss in kilobytes, so 204800 prints as 200. MB/s counts in millions of
    // bytes instead.
    out << "items: " << files << ", failed: " << failed << ", seconds: " << seconds
        << ", items/s: " << files / seconds << ", MB/s: " << bytes / 1e6 / seconds
        << ", peak memory MB: " << usage.ru_maxrss / 1024.0 << "\n";
    out << (success && failed == 0 ? "run succeeded" : "run failed") << "\n";
    out.flush();
    // 1 stands for a failed run or unreadable capabilities, 2 for wrong arguments.
    return success && failed == 0 ? 0 : 1;
}

// One sync pass of a local folder against a server, from the command line:
//
//   OBRISK_PASSWORD=secret syncdriver [--min-file-age MS] URL USER REMOTE_FOLDER LOCAL_FOLDER
//
// The journal lives in the local folder as the client keeps it, so a second call continues where
// the first stopped. Prints what the run did and exits 0 only when it succeeded with no failed
// item. The benchmarks use it; it also lets anyone check a run by hand.

#include "accessmanager.h"
#include "account.h"
#include "configfile.h"
#include "creds/dummycredentials.h"
#include "syncengine.h"
#include "syncfileitem.h"
#include "syncjournaldb.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <cstdio>

using namespace Brelo;

namespace {

// Sends the password only to the account's own origin: a redirect elsewhere gets no credentials.
class DriverAccessManager : public AccessManager
{
public:
    DriverAccessManager(const QUrl &origin, const QByteArray &authorization)
        : _origin(origin)
        , _authorization(authorization)
    {
    }

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override
    {
        QNetworkRequest req(request);
        const QUrl u = req.url();
        if (u.scheme() == _origin.scheme() && u.host() == _origin.host() && u.port(-1) == _origin.port(-1))
            req.setRawHeader("Authorization", _authorization);
        return AccessManager::createRequest(op, req, outgoingData);
    }

private:
    QUrl _origin;
    QByteArray _authorization;
};

class DriverCredentials : public DummyCredentials
{
public:
    DriverCredentials(const QUrl &origin, const QString &user, const QString &password)
        : _origin(origin)
        , _authorization("Basic " + (user + QLatin1Char(':') + password).toUtf8().toBase64())
    {
        _user = user;
    }
    QNetworkAccessManager *createQNAM() const override { return new DriverAccessManager(_origin, _authorization); }
    bool ready() const override { return true; }

private:
    QUrl _origin;
    QByteArray _authorization;
};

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
        data = QJsonDocument::fromJson(reply->readAll()).object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toObject();
    reply->deleteLater();
    return data;
}

int usage()
{
    std::fprintf(stderr, "usage: OBRISK_PASSWORD=... syncdriver [--min-file-age MS] URL USER REMOTE_FOLDER LOCAL_FOLDER\n");
    return 2;
}

}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    qint64 minFileAge = 0;
    if (args.size() >= 2 && args.first() == QLatin1String("--min-file-age")) {
        bool ok = false;
        minFileAge = args.at(1).toLongLong(&ok);
        if (!ok || minFileAge < 0)
            return usage();
        args = args.mid(2);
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

    // A private configuration unless one is given: a run by hand changes no client settings.
    QTemporaryDir confDir;
    const QString conf = qEnvironmentVariable("OBRISK_CONFIG_DIR", confDir.path());
    ConfigFile::setConfDir(conf);
    SyncEngine::minimumFileAgeForUpload = minFileAge;

    AccountPtr account = Account::create();
    account->setUrl(url);
    account->setCredentials(new DriverCredentials(url, user, qEnvironmentVariable("OBRISK_PASSWORD")));
    // What the client learns before its first run: the user id and what the server can do.
    const QJsonObject userData = ocsData(*account, QStringLiteral("cloud/user"));
    account->setDavUser(userData.value(QStringLiteral("id")).toString(user));
    const QJsonObject caps = ocsData(*account, QStringLiteral("cloud/capabilities"));
    account->setCapabilities(caps.value(QStringLiteral("capabilities")).toObject().toVariantMap());

    SyncJournalDb journal(localFolder + SyncJournalDb::makeDbName(account->url(), remoteFolder, user));
    SyncEngine engine(account, localFolder, remoteFolder, &journal);

    QTextStream out(stdout);
    int done = 0;
    int failed = 0;
    qint64 bytesUp = 0;
    qint64 bytesDown = 0;
    QMap<QString, int> byKind;
    QObject::connect(&engine, &SyncEngine::itemCompleted, [&](const SyncFileItemPtr &item) {
        if (item->_instruction == INST_NONE || item->_instruction == INST_IGNORE)
            return;
        const bool ok = item->_status == SyncFileItem::Succeeded || item->_status == SyncFileItem::Conflicted
            || item->_status == SyncFileItem::Restored;
        static const char *const directions[] = { "none", "up", "down" };
        byKind[QStringLiteral("%1 %2").arg(QString::fromLatin1(trevl_instruction_str(item->_instruction)),
            QString::fromLatin1(directions[item->_direction]))]++;
        if (!ok) {
            ++failed;
            out << "failed: " << item->_file << ": " << item->_errorString << "\n";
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
    QStringList errors;
    QObject::connect(&engine, &SyncEngine::syncError, [&](const QString &message, ErrorCategory) { errors << message; });
    bool success = false;
    QObject::connect(&engine, &SyncEngine::finished, [&](bool ok) {
        success = ok;
        app.quit();
    });

    QElapsedTimer timer;
    timer.start();
    QMetaObject::invokeMethod(&engine, "startSync", Qt::QueuedConnection);
    app.exec();
    const double seconds = timer.nsecsElapsed() / 1e9;

    for (auto it = byKind.cbegin(); it != byKind.cend(); ++it)
        out << it.key() << ": " << it.value() << "\n";
    for (const QString &e : qAsConst(errors))
        out << "error: " << e << "\n";
    out << "items done: " << done << ", failed: " << failed << ", uploaded bytes: " << bytesUp
        << ", downloaded bytes: " << bytesDown << ", seconds: " << QString::number(seconds, 'f', 3) << "\n";
    out << "result: " << (success && failed == 0 ? "success" : "failure") << "\n";
    out.flush();
    return success && failed == 0 ? 0 : 1;
}

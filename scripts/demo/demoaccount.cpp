// obrisk-demo-account --confdir DIR --url URL --user LOGIN --password-file FILE --folder PATH
//
// Makes the configuration of the demo: one account on the given server with one sync folder of
// the whole remote tree. An existing account of that URL and user is kept as it is (the program
// saved it; its folder may have changed); the password is (re)written into the keychain, which
// may be a fresh private one on every run. The remote poll is shortened for the demo.
#include "creds/abstractcredentials.h"
#include "folderdefinition.h"
#include "theme.h"

#include <qt5keychain/keychain.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QSettings>
#include <QTimer>

#include <cstdio>

namespace {

int fail(const QString &text)
{
    std::fprintf(stderr, "obrisk-demo-account: %s\n", qPrintable(text));
    return 1;
}

bool storePassword(const QString &key, const QString &password, QString *error)
{
    QKeychain::WritePasswordJob job(Brelo::Theme::instance()->appName());
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    job.setKey(key);
    job.setTextData(password);
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    job.start();
    loop.exec();
    if (job.error() != QKeychain::NoError) {
        *error = job.errorString().isEmpty() ? QStringLiteral("no answer from the keychain") : job.errorString();
        return false;
    }
    return true;
}

}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption confDir("confdir", "Configuration folder of the program.", "DIR");
    const QCommandLineOption url("url", "Server address.", "URL");
    const QCommandLineOption user("user", "Login.", "LOGIN");
    const QCommandLineOption passwordFile("password-file", "File holding the password.", "FILE");
    const QCommandLineOption folder("folder", "Local sync folder.", "PATH");
    parser.addOptions({ confDir, url, user, passwordFile, folder });
    parser.process(app);
    for (const auto &option : { confDir, url, user, passwordFile, folder }) {
        if (parser.value(option).isEmpty())
            return fail(QStringLiteral("--%1 is required").arg(option.names().first()));
    }

    QFile secret(parser.value(passwordFile));
    if (!secret.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot read %1").arg(secret.fileName()));
    const QString password = QString::fromUtf8(secret.readAll()).trimmed();
    if (password.isEmpty())
        return fail(QStringLiteral("%1 is empty").arg(secret.fileName()));

    const QString serverUrl = parser.value(url);
    const QString login = parser.value(user);
    const QString localPath = QDir::cleanPath(QDir(parser.value(folder)).absolutePath());
    if (!QDir().mkpath(localPath) || !QDir().mkpath(parser.value(confDir)))
        return fail(QStringLiteral("cannot create %1 or %2").arg(localPath, parser.value(confDir)));

    QSettings config(
        QDir(parser.value(confDir)).filePath(Brelo::Theme::instance()->configFileName()), QSettings::IniFormat);
    // The demo server's files may change behind the program's back: look for changes every 10 s
    // instead of every 5 minutes, unless the user chose otherwise.
    const QString pollKey = Brelo::Theme::instance()->appName() + QStringLiteral("/remotePollInterval");
    if (!config.contains(pollKey))
        config.setValue(pollKey, 10000);

    QString accountId;
    config.beginGroup(QStringLiteral("Accounts"));
    for (const QString &id : config.childGroups()) {
        if (config.value(id + QStringLiteral("/url")).toString() == serverUrl
            && config.value(id + QStringLiteral("/http_user")).toString() == login) {
            accountId = id;
        }
    }
    if (accountId.isEmpty()) {
        int n = 0;
        while (config.childGroups().contains(QString::number(n)))
            ++n;
        accountId = QString::number(n);
        config.setValue(QStringLiteral("version"), 2);
        config.beginGroup(accountId);
        config.setValue(QStringLiteral("url"), serverUrl);
        config.setValue(QStringLiteral("authType"), QStringLiteral("http"));
        config.setValue(QStringLiteral("http_user"), login);
        config.beginGroup(QStringLiteral("Folders"));
        Brelo::FolderDefinition def;
        def.alias = QStringLiteral("demo");
        def.localPath = localPath + QLatin1Char('/');
        def.targetPath = QStringLiteral("/");
        Brelo::FolderDefinition::save(config, def);
        config.endGroup();
        config.endGroup();
    }
    config.endGroup();
    config.sync();
    if (config.status() != QSettings::NoError)
        return fail(QStringLiteral("cannot write %1").arg(config.fileName()));

    QString error;
    if (!storePassword(Brelo::AbstractCredentials::keychainKey(serverUrl, login, accountId), password, &error))
        return fail(QStringLiteral("cannot store the password in the keychain: %1").arg(error));
    std::printf("%s\n", qPrintable(accountId));
    return 0;
}

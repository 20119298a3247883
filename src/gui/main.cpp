#include "application.h"
#include "quitsignalhandler.h"
#include "updater.h"

#include <QGuiApplication>

#include <csignal>
#include <cstdio>
#include <sys/resource.h>

using namespace Brelo;

int main(int argc, char **argv)
{
    // The web engine, loaded later with the first login page, needs contexts shared from the start.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    Application app(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);

    if (app.giveHelp()) {
        app.showHelp();
        return 0;
    }
    if (app.versionOnly()) {
        app.showVersion();
        return 0;
    }

    if (!qEnvironmentVariableIsEmpty("VERDANE_CORE_DUMP")) {
        struct rlimit core;
        core.rlim_cur = RLIM_INFINITY;
        core.rlim_max = RLIM_INFINITY;
        if (setrlimit(RLIMIT_CORE, &core) < 0)
            fprintf(stderr, "Unable to set core dump limit\n");
        else
            qCInfo(lcApplication) << "Core dumps enabled";
    }

    // An updater may hand the process over to a waiting installer; the notify-only one never does.
    if (Updater *updater = Updater::instance()) {
        if (updater->handleStartup())
            return 1;
    }

    if (app.isRunning()) {
        qCInfo(lcApplication) << "Already running, exiting...";
        if (app.isSessionRestored()) {
            qCInfo(lcApplication) << "Session was restored, don't notify app!";
            return -1;
        }
        const QStringList args = app.arguments();
        if (args.size() > 1) {
            const QString msg = QStringLiteral("MSG_PARSEOPTIONS:") + args.join(QLatin1Char('|'));
            if (!app.sendMessage(msg, 5000))
                return -1;
        }
        if (app.backgroundMode())
            return 0;
        return app.sendMessage(QStringLiteral("MSG_SHOWSETTINGS"), 5000) ? 0 : -1;
    }

    QuitSignalHandler quitOnSignal;
    app.startSystrayCheck();
    return app.exec();
}

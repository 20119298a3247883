#include "updaterscheduler.h"
#include "configfile.h"
#include "updater.h"
#include "velkupdater.h"

namespace Brelo {

std::chrono::milliseconds UpdaterScheduler::s_firstCheckDelay { 3000 };

UpdaterScheduler::UpdaterScheduler(QObject *parent)
    : QObject(parent)
{
    connect(&_updateCheckTimer, &QTimer::timeout, this, &UpdaterScheduler::slotTimerFired);
    if (auto *updater = qobject_cast<VelkUpdater *>(Updater::instance())) {
        connect(updater, &VelkUpdater::newUpdateAvailable, this, &UpdaterScheduler::updaterAnnouncement);
        connect(updater, &VelkUpdater::requestRestart, this, &UpdaterScheduler::requestRestart);
    }
    QTimer::singleShot(s_firstCheckDelay, this, &UpdaterScheduler::slotTimerFired);
    _updateCheckTimer.start(ConfigFile().updateCheckInterval());
}

void UpdaterScheduler::slotTimerFired()
{
    ConfigFile cfg;
    const std::chrono::milliseconds interval = cfg.updateCheckInterval();
    if (interval != _updateCheckTimer.intervalAsDuration()) {
        _updateCheckTimer.setInterval(interval);
        qCInfo(lcUpdater).nospace() << "Setting new update check interval " << interval.count();
    }

    if (cfg.skipUpdateCheck()) {
        qCInfo(lcUpdater) << "Skipping update check because of config file";
        return;
    }
    if (Updater *updater = Updater::instance())
        updater->backgroundCheckForUpdate();
}

}

#pragma once

#include "updateinfo.h"
#include "updater.h"

#include <QTimer>
#include <QUrl>

#include <chrono>

namespace Brelo {

class AccessManager;

// An updater that reads the update feed from a URL and keeps the state of the last check.
class VelkUpdater : public Updater {
    Q_OBJECT
public:
    enum DownloadState {
        NotChecked = 0,
        CheckRunning,
        NoUpdateFound,
        InstallerDownloading,
        InstallerReady,
        InstallerDownloadFailed,
        CheckFailed,
        NewVersionAnnounced
    };
    Q_ENUM(DownloadState)

    explicit VelkUpdater(const QUrl &url);

    int downloadState() const { return _state; }
    QString statusString() const;
    QUrl updateUrl() const { return _updateUrl; }
    UpdateInfo updateInfo() const { return _updateInfo; }

    // How long a check may run before it counts as failed; tests shorten it.
    void setWatchdogInterval(std::chrono::milliseconds interval) { _watchdogInterval = interval; }

    bool performUpdate();
    bool updateSucceeded() const;

signals:
    void downloadStateChanged();
    void newUpdateAvailable(const QString &header, const QString &message);
    void requestRestart();

public slots:
    void checkForUpdate() override;
    void backgroundCheckForUpdate() override;
    virtual void versionInfoArrived(const UpdateInfo &info) = 0;

    void slotStartInstaller();
    void slotOpenUpdateUrl();

protected slots:
    void slotVersionInfoArrived();
    void slotTimedOut();

protected:
    void setDownloadState(DownloadState state);
    AccessManager *accessManager() const { return _accessManager; }

private:
    QUrl _updateUrl;
    int _state = NotChecked;
    AccessManager *_accessManager;
    QTimer _timeoutWatchdog;
    UpdateInfo _updateInfo;
    std::chrono::milliseconds _watchdogInterval { 30000 };
};

}

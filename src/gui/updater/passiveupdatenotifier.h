#pragma once

#include "velkupdater.h"

namespace Brelo {

// Tells the user about a newer version and leaves the installing to them.
class PassiveUpdateNotifier : public VelkUpdater {
    Q_OBJECT
public:
    explicit PassiveUpdateNotifier(const QUrl &url);

    bool handleStartup() override { return false; }

public slots:
    void versionInfoArrived(const UpdateInfo &info) override;
};

}

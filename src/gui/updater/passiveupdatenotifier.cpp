#include "passiveupdatenotifier.h"

namespace Brelo {

PassiveUpdateNotifier::PassiveUpdateNotifier(const QUrl &url)
    : VelkUpdater(url)
{
}

void PassiveUpdateNotifier::versionInfoArrived(const UpdateInfo &info)
{
    if (!info.version().isEmpty() && Helper::currentVersionToInt() < Helper::stringVersionToInt(info.version())) {
        setDownloadState(NewVersionAnnounced);
    } else {
        qCInfo(lcUpdater) << "Client is on latest version!";
        setDownloadState(NoUpdateFound);
    }
}

}

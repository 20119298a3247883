#include "navigationpanehelper.h"

#include "configfile.h"
#include "folderman.h"

#include <QDir>
#include <QUuid>

namespace Brelo {

Q_LOGGING_CATEGORY(lcNavPane, "pellarin.gui.folder.navigationpane", QtInfoMsg)

NavigationPaneHelper::NavigationPaneHelper(FolderMan *folderMan)
    : _folderMan(folderMan)
    , _showInExplorerNavigationPane(ConfigFile().showInExplorerNavigationPane())
{
    _updateCloudStorageRegistryTimer.setSingleShot(true);
    connect(
        &_updateCloudStorageRegistryTimer, &QTimer::timeout, this, &NavigationPaneHelper::updateCloudStorageRegistry);
}

void NavigationPaneHelper::setShowInExplorerNavigationPane(bool show)
{
    if (_showInExplorerNavigationPane == show)
        return;
    _showInExplorerNavigationPane = show;
    // Fresh identifiers every time: old registrations are never reused.
    for (Folder *folder : _folderMan->map())
        folder->setNavigationPaneClsid(show ? QUuid::createUuid() : QUuid());
    scheduleUpdateCloudStorageRegistry();
}

void NavigationPaneHelper::scheduleUpdateCloudStorageRegistry()
{
    if (!_updateCloudStorageRegistryTimer.isActive())
        _updateCloudStorageRegistryTimer.start(500);
}

void NavigationPaneHelper::updateCloudStorageRegistry()
{
    for (Folder *folder : _folderMan->map()) {
        const QUuid clsid = folder->definition().navigationPaneClsid;
        if (clsid.isNull())
            continue;
        qCInfo(lcNavPane) << "Explorer Cloud storage provider: saving path"
                          << QDir::toNativeSeparators(folder->cleanPath()) << "to CLSID" << clsid.toString();
    }
}

}

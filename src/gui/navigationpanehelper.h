#pragma once

#include <QLoggingCategory>
#include <QObject>
#include <QTimer>

namespace Brelo {

Q_DECLARE_LOGGING_CATEGORY(lcNavPane)

class FolderMan;

/**
 * The switch that shows the sync folders in the file manager's navigation pane, and each
 * folder's registration identifier. This desktop has no such pane: registering only logs.
 */
class NavigationPaneHelper : public QObject {
    Q_OBJECT
public:
    explicit NavigationPaneHelper(FolderMan *folderMan);

    bool showInExplorerNavigationPane() const { return _showInExplorerNavigationPane; }
    void setShowInExplorerNavigationPane(bool show);

    // Calls within 500 ms lead to one registration step.
    void scheduleUpdateCloudStorageRegistry();
    bool updateScheduled() const { return _updateCloudStorageRegistryTimer.isActive(); }

public slots:
    void updateCloudStorageRegistry();

private:
    FolderMan *_folderMan;
    bool _showInExplorerNavigationPane;
    QTimer _updateCloudStorageRegistryTimer;
};

}

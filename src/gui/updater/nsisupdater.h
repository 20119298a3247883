#pragma once

#include "velkupdater.h"

#include <QTemporaryFile>

#include <memory>

namespace Brelo {

// The updater that fetches the installer the feed names and offers to run it at the next start.
// The updater factory never makes one on this platform.
class NSISUpdater : public VelkUpdater {
    Q_OBJECT
public:
    enum UpdateState { NoUpdate = 0, UpdateAvailable, UpdateFailed };

    explicit NSISUpdater(const QUrl &url);
    ~NSISUpdater() override;

    bool handleStartup() override;

    // Where downloaded installers are kept: a folder only the user can read.
    static QString installerFolder();
    // The local file name for an installer address: its last segment, cleaned of anything that
    // could leave the folder or hide the file.
    static QString installerFileName(const QUrl &downloadUrl);

public slots:
    void versionInfoArrived(const UpdateInfo &info) override;

private slots:
    void slotSetSeenVersion();
    void slotDownloadFinished();
    void slotWriteFile();

private:
    UpdateState updateStateOnStart();
    void showDialog(const UpdateInfo &info);

    std::unique_ptr<QTemporaryFile> _file;
    QString _targetFile;
    bool _showFallbackMessage = false;
};

}

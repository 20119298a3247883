#pragma once

#include "account.h"

#include <QWizard>

namespace Brelo {

class FolderWizardLocalPath;
class FolderWizardRemotePath;
class FolderWizardSelectiveSync;

/**
 * Adds one more sync connection to an account that is set up: a local folder, a remote folder
 * (unless the theme allows a single sync folder only) and the subfolders to leave out. Its
 * results are the field "sourceFolder" and the properties "targetPath" and
 * "selectiveSyncBlackList"; the caller creates the folder from them.
 */
class FolderWizard : public QWizard {
    Q_OBJECT
public:
    enum PageId { Page_Source, Page_Target, Page_SelectiveSync };

    explicit FolderWizard(AccountPtr account, QWidget *parent = nullptr);
    ~FolderWizard() override;

    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    FolderWizardLocalPath *_folderWizardSourcePage;
    FolderWizardRemotePath *_folderWizardTargetPage = nullptr;
    FolderWizardSelectiveSync *_folderWizardSelectiveSyncPage;
};

} // namespace Brelo

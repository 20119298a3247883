#pragma once

#include "account.h"

#include <QWizardPage>

namespace Brelo {

class SelectiveSyncWidget;

// The add-folder wizard's last page: which remote subfolders of the chosen folder to leave out.
// Writes the wizard property "selectiveSyncBlackList".
class FolderWizardSelectiveSync : public QWizardPage {
    Q_OBJECT
public:
    explicit FolderWizardSelectiveSync(const AccountPtr &account);

    void initializePage() override;
    void cleanupPage() override;
    bool validatePage() override;

    SelectiveSyncWidget *selectiveSyncWidget() const { return _selectiveSync; }

private:
    // The chooser lists the target and names its root after it, or after the product for the
    // account's root.
    void listTarget(const QString &targetPath, const QStringList &blackList);

    SelectiveSyncWidget *_selectiveSync;
};

} // namespace Brelo

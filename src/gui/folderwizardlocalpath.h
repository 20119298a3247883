#pragma once

#include "account.h"
#include "formatwarningswizardpage.h"

#include <QUrl>

namespace Ui {
class FolderWizardSourcePage;
}

namespace Brelo {

// The add-folder wizard's first page: the local folder of the new sync connection. Next stays
// off while the folder manager refuses the path.
class FolderWizardLocalPath : public FormatWarningsWizardPage {
    Q_OBJECT
public:
    explicit FolderWizardLocalPath(const AccountPtr &account);
    ~FolderWizardLocalPath() override;

    void initializePage() override;
    void cleanupPage() override;
    bool isComplete() const override;

protected slots:
    void slotChooseLocalFolder();

private:
    // The account's URL with the user name in it, as the folder manager's path checks take it.
    QUrl serverIdentity() const;

    ::Ui::FolderWizardSourcePage *_ui;
    AccountPtr _account;
};

} // namespace Brelo

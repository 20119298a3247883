/*
 * Assembles the add-folder wizard and keeps its layout in step with pages whose height changes. It
 * filters the events of the folder pages, so a layout request from one of them makes the wizard
 * lay itself out again, and each resize measures the current page.
 */
#include "folderwizard.h"

#include "folderwizardlocalpath.h"
#include "folderwizardremotepath.h"
#include "folderwizardselectivesync.h"
#include "theme.h"

#include <QEvent>
#include <QTimer>

namespace Brelo {

FolderWizard::FolderWizard(AccountPtr account, QWidget *parent)
    : QWizard(parent)
    , _folderWizardSourcePage(new FolderWizardLocalPath(account))
    , _folderWizardSelectiveSyncPage(new FolderWizardSelectiveSync(account))
{
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setPage(Page_Source, _folderWizardSourcePage);
    _folderWizardSourcePage->installEventFilter(this);
    // With a single sync folder no target page is made. The wizard then goes from the source page
    // to the next registered id, and the last page reads the unset "targetPath" as the account's
    // root.
    if (!Theme::instance()->singleSyncFolder()) {
        _folderWizardTargetPage = new FolderWizardRemotePath(account);
        setPage(Page_Target, _folderWizardTargetPage);
        _folderWizardTargetPage->installEventFilter(this);
    }
    setPage(Page_SelectiveSync, _folderWizardSelectiveSyncPage);

    setWindowTitle(tr("Add Folder Sync Connection"));
    setOptions(QWizard::CancelButtonOnLeft);
    setButtonText(QWizard::FinishButton, tr("Add Sync Connection"));
}

FolderWizard::~FolderWizard() = default;

bool FolderWizard::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::LayoutRequest) {
        // Setting the title format again makes the wizard redo its layout for a page that grew.
        QTimer::singleShot(0, this, [this] { setTitleFormat(titleFormat()); });
    }
    return QWizard::eventFilter(watched, event);
}

void FolderWizard::resizeEvent(QResizeEvent *event)
{
    QWizard::resizeEvent(event);

    // A word-wrapped warning may need more height than the page has at this width.
    if (QWizardPage *page = currentPage()) {
        // This is -1 for a page whose height does not depend on its width, so nothing changes
        // then. A page 300 high that needs 340 gets 340 as its minimum.
        const int hfw = page->heightForWidth(page->width());
        if (page->height() < hfw) {
            page->setMinimumSize(page->minimumSizeHint().width(), hfw);
            setTitleFormat(titleFormat());
        }
    }
}

} // namespace Brelo

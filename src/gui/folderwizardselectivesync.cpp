/*
 * Hands the target chosen on the earlier page to the subfolder chooser and stores the resulting
 * exclusions on the wizard. Data passes through wizard properties, so "targetPath" has to be
 * written before this page is entered.
 */
#include "folderwizardselectivesync.h"

#include "selectivesyncwidget.h"
#include "theme.h"

#include <QFileInfo>
#include <QVBoxLayout>
#include <QWizard>

namespace Brelo {

FolderWizardSelectiveSync::FolderWizardSelectiveSync(const AccountPtr &account)
    : QWizardPage()
    , _selectiveSync(new SelectiveSyncWidget(account, this))
{
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(_selectiveSync);
}

void FolderWizardSelectiveSync::listTarget(const QString &targetPath, const QStringList &blackList)
{
    // "Photos/2023" gives "2023"; an empty path has no last part.
    QString rootName = QFileInfo(targetPath).fileName();
    if (rootName.isEmpty())
        rootName = Theme::instance()->appName();
    _selectiveSync->setFolderInfo(targetPath, rootName, blackList);
}

void FolderWizardSelectiveSync::initializePage()
{
    QString targetPath = wizard()->property("targetPath").toString();
    if (targetPath.startsWith(QLatin1Char('/')))
        targetPath = targetPath.mid(1);
    QStringList initialBlackList;
    if (Theme::instance()->wizardSelectiveSyncDefaultNothing())
        initialBlackList = QStringList(QStringLiteral("/"));
    listTarget(targetPath, initialBlackList);
    QWizardPage::initializePage();
}

bool FolderWizardSelectiveSync::validatePage()
{
    // Written only when the user moves on or finishes, so the property holds the choices as they
    // stood then.
    wizard()->setProperty("selectiveSyncBlackList", QVariant(_selectiveSync->createBlackList()));
    return true;
}

void FolderWizardSelectiveSync::cleanupPage()
{
    // Going back lists the target afresh with an empty list, which drops the exclusions made here.
    listTarget(wizard()->property("targetPath").toString(), QStringList());
    QWizardPage::cleanupPage();
}

} // namespace Brelo

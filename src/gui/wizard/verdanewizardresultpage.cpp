/*
 * Ends the setup with two buttons, one opening the local folder and one opening the server in the
 * browser. The page counts as complete only after setComplete(true), and both targets are looked
 * up when a button is clicked, not when the page is built.
 */
#include "verdanewizardresultpage.h"
#include "ui_verdanewizardresultpage.h"

#include "theme.h"
#include "wizardcommon.h"

#include <QDesktopServices>
#include <QUrl>

namespace Brelo {

VerdaneWizardResultPage::VerdaneWizardResultPage()
    : QWizardPage()
    , _ui(new ::Ui::VerdaneWizardResultPage)
{
    _ui->setupUi(this);
    setTitle(WizardCommon::subTitleTemplate().arg(tr("Everything set up!")));
    // In ModernStyle a page header is drawn only when the page has a subtitle, so a blank one is
    // set.
    setSubTitle(QStringLiteral(" "));

    _ui->pbOpenLocal->setText(tr("Open Local Folder"));
    _ui->pbOpenLocal->setIcon(QIcon(QStringLiteral(":/client/resources/folder-sync.png")));
    _ui->pbOpenLocal->setIconSize(QSize(48, 48));
    _ui->pbOpenLocal->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    connect(_ui->pbOpenLocal, &QAbstractButton::clicked, this, &VerdaneWizardResultPage::slotOpenLocal);

    Theme *theme = Theme::instance();
    _ui->pbOpenServer->setText(tr("Open %1 in Browser").arg(theme->appNameGUI()));
    _ui->pbOpenServer->setIcon(QIcon(theme->applicationIcon().pixmap(48, 48)));
    _ui->pbOpenServer->setIconSize(QSize(48, 48));
    _ui->pbOpenServer->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    connect(_ui->pbOpenServer, &QAbstractButton::clicked, this, &VerdaneWizardResultPage::slotOpenServer);

    setupCustomization();
}

// Defaulted here because the header only forward-declares the Ui class, and unique_ptr needs the
// full type to delete it.
VerdaneWizardResultPage::~VerdaneWizardResultPage() = default;

void VerdaneWizardResultPage::setupCustomization()
{
    _ui->topLabel->setText(QString());
    // The label stays hidden unless the theme supplies media, because setupCustomMedia shows it
    // only when it has something to put in.
    _ui->topLabel->hide();
    WizardCommon::setupCustomMedia(Theme::instance()->customMedia(Theme::velkSetupResultTop), _ui->topLabel);
}

void VerdaneWizardResultPage::setComplete(bool complete)
{
    _complete = complete;
    // Makes QWizard read isComplete again; without it the button would keep its old state while
    // the page is open.
    emit completeChanged();
}

bool VerdaneWizardResultPage::isComplete() const
{
    return _complete;
}

void VerdaneWizardResultPage::initializePage()
{
    _ui->localFolderLabel->setText(QString());
}

void VerdaneWizardResultPage::setRemoteFolder(const QString &remoteFolder)
{
    _remoteFolder = remoteFolder;
}

void VerdaneWizardResultPage::slotOpenLocal()
{
    const QString localFolder = wizard()->property("localFolder").toString();
    QDesktopServices::openUrl(QUrl::fromLocalFile(localFolder));
}

void VerdaneWizardResultPage::slotOpenServer()
{
    const QString postfix = Theme::instance()->wizardUrlPostfix();
    QDesktopServices::openUrl(QUrl(field(QStringLiteral("VelkUrl")).toString() + postfix));
}

} // namespace Brelo

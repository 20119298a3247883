/*
 * Shows the stored settings in the page's controls and writes a change back from the slot of the
 * control that was touched. Filling the controls fires the same signals as a click does, so
 * _currentlyLoading tells the two apart, and the slots that write the configuration return early
 * while it is set. Style changes and updater state changes both end in slotUpdateInfo(), which
 * redraws the update box.
 */
#include "generalsettings.h"
#include "ui_generalsettings.h"

#include "accountmanager.h"
#include "configfile.h"
#include "folderman.h"
#include "ignorelisteditor.h"
#include "legalnotice.h"
#include "theme.h"
#include "utility.h"
#include "velkupdater.h"

#include <QCoreApplication>

#include <QLoggingCategory>
#include <QScopedValueRollback>

namespace Brelo {

Q_LOGGING_CATEGORY(lcGeneralSettings, "pellarin.gui.settings.general", QtInfoMsg)

GeneralSettings::GeneralSettings(QWidget *parent)
    : QWidget(parent)
    , _ui(new Ui::GeneralSettings)
{
    _ui->setupUi(this);

    // Connected before loadMiscSettings() runs below, so the first fill already reaches this slot
    // and only the loading flag keeps it from being stored.
    connect(_ui->serverNotificationsCheckBox, &QAbstractButton::toggled, this,
        &GeneralSettings::slotToggleOptionalServerNotifications);
    _ui->serverNotificationsCheckBox->setToolTip(tr("Server notifications that require attention."));

    connect(_ui->showInExplorerNavigationPaneCheckBox, &QAbstractButton::toggled, this,
        &GeneralSettings::slotShowInExplorerNavigationPane);
    QString navigationPaneText = _ui->showInExplorerNavigationPaneCheckBox->text();
    navigationPaneText.replace(QLatin1String("Explorer"), QLatin1String("Finder"));
    _ui->showInExplorerNavigationPaneCheckBox->setText(navigationPaneText);
    _ui->showInExplorerNavigationPaneCheckBox->hide();

    // Checked before the connection exists, so showing the registration does not write it again.
    _ui->autostartCheckBox->setChecked(Utility::hasLaunchOnStartup(Theme::instance()->appName()));
    connect(_ui->autostartCheckBox, &QAbstractButton::toggled, this, &GeneralSettings::slotToggleLaunchOnStartup);

    _ui->aboutLabel->setTextFormat(Qt::RichText);
    _ui->aboutLabel->setText(Theme::instance()->about());
    _ui->aboutLabel->setTextInteractionFlags(Qt::TextBrowserInteraction);
    _ui->aboutLabel->setOpenExternalLinks(true);

    loadMiscSettings();

    connect(_ui->crashreporterCheckBox, &QAbstractButton::toggled, this, &GeneralSettings::saveMiscSettings);
    connect(_ui->newFolderLimitCheckBox, &QAbstractButton::toggled, this, &GeneralSettings::saveMiscSettings);
    connect(_ui->newFolderLimitSpinBox, QOverload<int>::of(&QSpinBox::valueChanged), this,
        &GeneralSettings::saveMiscSettings);
    _ui->crashreporterCheckBox->hide();

    QMargins margins = _ui->folderLimitLayout->contentsMargins();
    margins.setLeft(0);
    _ui->folderLimitLayout->setContentsMargins(margins);

    // The setup may have changed the folder limit.
    connect(AccountManager::instance(), &AccountManager::accountAdded, this, &GeneralSettings::loadMiscSettings);

    // Sets the about text again, now with link colours that suit the background, and fills the
    // update box for the first time.
    customizeStyle();
}

GeneralSettings::~GeneralSettings()
{
    // The form object is no QObject child of the page, so Qt's parent ownership does not free it.
    delete _ui;
}

QSize GeneralSettings::sizeHint() const
{
    return { 800, QWidget::sizeHint().height() };
}

void GeneralSettings::loadMiscSettings()
{
    // The rollback restores the old value on any way out. With a stored limit of (true, 500) and
    // controls at (false, 100), the setChecked() call would otherwise save (true, 100) on the way.
    QScopedValueRollback<bool> loading(_currentlyLoading, true);
    ConfigFile cfg;
    _ui->serverNotificationsCheckBox->setChecked(cfg.optionalServerNotifications());
    _ui->showInExplorerNavigationPaneCheckBox->setChecked(cfg.showInExplorerNavigationPane());
    _ui->crashreporterCheckBox->setChecked(cfg.crashReporter());
    const auto limit = cfg.newBigFolderSizeLimit();
    _ui->newFolderLimitCheckBox->setChecked(limit.first);
    _ui->newFolderLimitSpinBox->setValue(int(limit.second));
}

// Check box and spin box are stored as one pair, so a change to either writes the present state of
// both.
void GeneralSettings::saveMiscSettings()
{
    if (_currentlyLoading)
        return;
    ConfigFile().setNewBigFolderSizeLimit(
        _ui->newFolderLimitCheckBox->isChecked(), quint64(_ui->newFolderLimitSpinBox->value()));
}

// Needs no loading check, because loadMiscSettings() does not touch the autostart box.
void GeneralSettings::slotToggleLaunchOnStartup(bool enable)
{
    const Theme *theme = Theme::instance();
    Utility::setLaunchOnStartup(theme->appName(), theme->appNameGUI(), enable);
}

void GeneralSettings::slotToggleOptionalServerNotifications(bool enable)
{
    if (_currentlyLoading)
        return;
    ConfigFile().setOptionalServerNotifications(enable);
}

void GeneralSettings::slotShowInExplorerNavigationPane(bool show)
{
    if (_currentlyLoading)
        return;
    ConfigFile().setShowInExplorerNavigationPane(show);
    // The choice is stored even when there is no folder manager to apply it to.
    if (FolderMan *folderMan = FolderMan::instance())
        folderMan->navigationPaneHelper().setShowInExplorerNavigationPane(show);
}

void GeneralSettings::slotUpdateInfo()
{
    // Asked first, so that a configuration without update checks makes no updater at all.
    auto *updater = ConfigFile().skipUpdateCheck() ? nullptr : qobject_cast<VelkUpdater *>(Updater::instance());
    if (!updater) {
        _ui->updatesGroupBox->setVisible(false);
        return;
    }
    // This slot runs again on each style or download state change. Connecting each time would make
    // one click start the installer several times.
    if (!_updaterConnected) {
        _updaterConnected = true;
        connect(updater, &VelkUpdater::downloadStateChanged, this, &GeneralSettings::slotUpdateInfo);
        connect(_ui->restartButton, &QAbstractButton::clicked, updater, &VelkUpdater::slotStartInstaller);
        // Within one thread, slots run in the order they were connected, so the installer is
        // started before the program is told to quit.
        connect(_ui->restartButton, &QAbstractButton::clicked, qApp, &QCoreApplication::quit);
    }
    QString status = updater->statusString();
    Theme::replaceLinkColorStringBackgroundAware(status, palette().color(QPalette::Base));
    _ui->updateStateLabel->setTextFormat(Qt::RichText);
    _ui->updateStateLabel->setText(status);
    _ui->restartButton->setVisible(updater->downloadState() == VelkUpdater::InstallerReady);
    _ui->updatesGroupBox->setVisible(true);
}

void GeneralSettings::slotIgnoreFilesEditor()
{
    // The editor deletes itself on close, which resets the QPointer to null. A non-null pointer
    // therefore means an editor still exists, and it is brought to the front instead of opening a
    // second one.
    if (_ignoreEditor) {
        _ignoreEditor->show();
        _ignoreEditor->raise();
        _ignoreEditor->activateWindow();
        return;
    }
    _ignoreEditor = new IgnoreListEditor(this);
    _ignoreEditor->setAttribute(Qt::WA_DeleteOnClose, true);
    _ignoreEditor->open();
}

void GeneralSettings::slotShowLegalNotice()
{
    auto notice = new LegalNotice;
    // Blocks until the notice is closed; without a parent it has to be deleted by hand.
    notice->exec();
    delete notice;
}

void GeneralSettings::slotStyleChanged()
{
    customizeStyle();
}

void GeneralSettings::customizeStyle()
{
    // Fetched afresh each time, so the colours are put into the theme's own text and not into one
    // that was already recoloured.
    QString about = Theme::instance()->about();
    Theme::replaceLinkColorStringBackgroundAware(about, palette().color(QPalette::Base));
    _ui->aboutLabel->setText(about);
    slotUpdateInfo();
}

} // namespace Brelo

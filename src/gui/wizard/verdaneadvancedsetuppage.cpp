#include "verdaneadvancedsetuppage.h"
#include "ui_verdaneadvancedsetuppage.h"

#include "abstractcredentials.h"
#include "account.h"
#include "configfile.h"
#include "faldraconstants.h"
#include "folderman.h"
#include "guiprompter.h"
#include "lscoljob.h"
#include "networkjobs.h"
#include "qprogressindicator.h"
#include "selectivesyncdialog.h"
#include "theme.h"
#include "utility.h"
#include "verdanewizard.h"
#include "wizardcommon.h"

#include <QAbstractButton>
#include <QDir>
#include <QFileDialog>
#include <QStorageInfo>
#include <QTimer>

namespace Brelo {

namespace {
    QByteArray privateProperty(const char *name)
    {
        return QByteArray(kPrivateDavNamespace) + ':' + name;
    }
}

VerdaneAdvancedSetupPage::VerdaneAdvancedSetupPage()
    : QWizardPage()
    , _ui(new ::Ui::VerdaneAdvancedSetupPage)
    , _progressIndi(new QProgressIndicator(this))
{
    _ui->setupUi(this);

    Theme *theme = Theme::instance();
    setTitle(WizardCommon::titleTemplate().arg(tr("Connect to %1").arg(theme->appNameGUI())));
    setSubTitle(WizardCommon::subTitleTemplate().arg(tr("Setup local folder options")));

    registerField(QStringLiteral("VelkSyncFromScratch"), _ui->cbSyncFromScratch);

    _ui->resultLayout->addWidget(_progressIndi);
    stopSpinner();
    setupCustomization();

    connect(_ui->pbSelectLocalFolder, &QAbstractButton::clicked, this, &VerdaneAdvancedSetupPage::slotSelectFolder);
    setButtonText(QWizard::NextButton, tr("Connect ..."));

    connect(
        _ui->rSyncEverything, &QAbstractButton::clicked, this, &VerdaneAdvancedSetupPage::slotSyncEverythingClicked);
    connect(_ui->rSelectiveSync, &QAbstractButton::clicked, this, &VerdaneAdvancedSetupPage::slotSelectiveSyncClicked);
    connect(_ui->bSelectiveSync, &QAbstractButton::clicked, this, &VerdaneAdvancedSetupPage::slotSelectiveSyncClicked);

    _ui->lServerIcon->setText(QString());
    _ui->lServerIcon->setPixmap(theme->applicationIcon().pixmap(48));
    _ui->lLocalIcon->setText(QString());
    _ui->lLocalIcon->setPixmap(QPixmap(Theme::hidpiFileName(QStringLiteral(":/client/resources/folder-sync.png"))));

    if (theme->wizardHideExternalStorageConfirmationCheckbox())
        _ui->confCheckBoxExternal->hide();
    if (theme->wizardHideFolderSizeLimitCheckbox()) {
        _ui->confCheckBoxSize->hide();
        _ui->confSpinBox->hide();
        _ui->confTraillingSizeLabel->hide();
    }
}

VerdaneAdvancedSetupPage::~VerdaneAdvancedSetupPage() = default;

VerdaneWizard *VerdaneAdvancedSetupPage::verdaneWizard() const
{
    return qobject_cast<VerdaneWizard *>(wizard());
}

void VerdaneAdvancedSetupPage::setupCustomization()
{
    WizardCommon::setupTopAndBottomMedia(_ui->topLabel, _ui->bottomLabel);
}

bool VerdaneAdvancedSetupPage::isComplete() const
{
    return !_checking && _localFolderValid;
}

void VerdaneAdvancedSetupPage::initializePage()
{
    WizardCommon::initErrorLabel(_ui->errorLabel);
    _checking = false;
    _ui->lSelectiveSyncSizeLabel->setText(QString());
    _ui->lSyncEverythingSizeLabel->setText(QString());

    // The proposal itself, or the first free variant of it.
    if (FolderMan *folderMan = FolderMan::instance()) {
        if (wizard())
            wizard()->setProperty("localFolder", folderMan->findGoodPathForNewSyncFolder(localFolder(), serverUrl()));
    } else {
        qCInfo(lcWizard) << "Skipped: free variant of the proposed local folder (no folder manager)";
    }
    updateStatus();

    QTimer::singleShot(0, this, [this] {
        if (wizard())
            if (QAbstractButton *nextButton = wizard()->button(QWizard::NextButton))
                nextButton->setFocus();
    });

    VerdaneWizard *w = verdaneWizard();
    if (w && w->account()) {
        auto job = new PropfindJob(w->account(), _remoteFolder, this);
        job->setProperties({ privateProperty("size") });
        connect(job, &PropfindJob::result, this, &VerdaneAdvancedSetupPage::slotQuotaRetrieved);
        job->start();
    }

    if (Theme::instance()->wizardSelectiveSyncDefaultNothing()) {
        _selectiveSyncBlacklist = QStringList(QStringLiteral("/"));
        QTimer::singleShot(0, this, &VerdaneAdvancedSetupPage::slotSelectiveSyncClicked);
    }

    setDefaultBlackList();

    ConfigFile cfgFile;
    const auto newFolderLimit = cfgFile.newBigFolderSizeLimit();
    _ui->confCheckBoxSize->setChecked(newFolderLimit.first);
    _ui->confSpinBox->setValue(int(newFolderLimit.second));
    _ui->confCheckBoxExternal->setChecked(cfgFile.confirmExternalStorage());
}

void VerdaneAdvancedSetupPage::setDefaultBlackList()
{
    recursiveSetDefaultBlackList(_remoteFolder);
}

void VerdaneAdvancedSetupPage::recursiveSetDefaultBlackList(const QString &path)
{
    VerdaneWizard *w = verdaneWizard();
    if (!w || !w->account())
        return;
    auto job = new LsColJob(w->account(), path, this);
    // The rule reads permissions and owner, so they are asked for, not hoped for.
    job->setProperties(
        { "resourcetype", privateProperty("size"), privateProperty("permissions"), privateProperty("getowner") });
    connect(job, &LsColJob::directoryListingSubfolders, this, &VerdaneAdvancedSetupPage::slotSetDefaultBlackList);
    job->start();
}

void VerdaneAdvancedSetupPage::slotSetDefaultBlackList(const QStringList &list,
    const QMap<QString, RemotePermissions> &mapPermissions, const QMap<QString, QString> &mapOwners)
{
    VerdaneWizard *w = verdaneWizard();
    if (!w || !w->account())
        return;
    QString davPath = w->account()->davUrl().path(QUrl::FullyDecoded);
    if (!davPath.endsWith(QLatin1Char('/')))
        davPath += QLatin1Char('/');

    for (const QString &href : list) {
        const RemotePermissions permissions = mapPermissions.value(href);
        const bool systemShare
            = permissions.hasPermission(RemotePermissions::IsShared) && mapOwners.value(href) == QLatin1String("admin");
        if (systemShare || permissions.hasPermission(RemotePermissions::IsMounted)) {
            QString entry = href;
            entry.remove(davPath);
            _selectiveSyncBlacklist.append(entry);
        }
    }
}

QUrl VerdaneAdvancedSetupPage::serverUrl() const
{
    VerdaneWizard *w = verdaneWizard();
    if (!w)
        return QUrl();
    QUrl url(w->velkUrl());
    std::unique_ptr<AbstractCredentials> creds(w->getCredentials());
    if (creds)
        url.setUserName(creds->user());
    return url;
}

int VerdaneAdvancedSetupPage::nextId() const
{
    return WizardCommon::PageWizardResult;
}

QString VerdaneAdvancedSetupPage::localFolder() const
{
    return wizard() ? wizard()->property("localFolder").toString() : QString();
}

QStringList VerdaneAdvancedSetupPage::selectiveSyncBlacklist() const
{
    return _selectiveSyncBlacklist;
}

bool VerdaneAdvancedSetupPage::isConfirmBigFolderChecked() const
{
    return _ui->rSyncEverything->isChecked() && _ui->confCheckBoxSize->isChecked();
}

void VerdaneAdvancedSetupPage::setRemoteFolder(const QString &remoteFolder)
{
    if (!remoteFolder.isEmpty())
        _remoteFolder = remoteFolder;
}

void VerdaneAdvancedSetupPage::directoriesCreated()
{
    _checking = false;
    _created = true;
    stopSpinner();
    emit completeChanged();
}

void VerdaneAdvancedSetupPage::setErrorString(const QString &err)
{
    WizardCommon::setErrorText(_ui->errorLabel, err);
    _checking = false;
    emit completeChanged();
}

void VerdaneAdvancedSetupPage::startSpinner()
{
    _ui->resultLayout->setEnabled(true);
    _progressIndi->setVisible(true);
    _progressIndi->startAnimation();
}

void VerdaneAdvancedSetupPage::stopSpinner()
{
    _ui->resultLayout->setEnabled(false);
    _progressIndi->setVisible(false);
    _progressIndi->stopAnimation();
}

qint64 VerdaneAdvancedSetupPage::sizeOfChoice() const
{
    return _ui->rSyncEverything->isChecked() ? _rSize : _rSelectedSize;
}

void VerdaneAdvancedSetupPage::updateStatus()
{
    const QString locFolder = localFolder();

    QString errorStr;
    if (FolderMan *folderMan = FolderMan::instance())
        errorStr = folderMan->checkPathValidityForNewFolder(locFolder, serverUrl());
    _localFolderValid = errorStr.isEmpty();

    _ui->pbSelectLocalFolder->setText(QDir::toNativeSeparators(locFolder));

    QString t;
    if (!_remoteFolder.isEmpty() && _remoteFolder != QLatin1String("/")) {
        t = tr("%1 folder '%2' is synced to local folder '%3'")
                .arg(Theme::instance()->appName(), _remoteFolder, QDir::toNativeSeparators(locFolder))
                .toHtmlEscaped();
        _ui->rSyncEverything->setText(tr("Sync the folder '%1'").arg(_remoteFolder));
    }

    const bool dirNotEmpty = QDir(locFolder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).count() > 0;
    if (dirNotEmpty)
        t += tr("<p><small><strong>Warning:</strong> The local folder is not empty. Pick a resolution!</small></p>");
    _ui->resolutionWidget->setVisible(dirNotEmpty);

    _ui->lFreeSpace->setText(tr("Free space: %1").arg(Utility::octetsToString(availableLocalSpace())));

    _ui->syncModeLabel->setText(t);
    _ui->syncModeLabel->setFixedHeight(_ui->syncModeLabel->sizeHint().height());
    if (wizard())
        wizard()->resize(wizard()->sizeHint());

    const QString spaceError = checkLocalSpace(sizeOfChoice());
    if (!spaceError.isEmpty())
        errorStr = spaceError;
    setErrorString(errorStr);
    emit completeChanged();
}

qint64 VerdaneAdvancedSetupPage::availableLocalSpace() const
{
    QString localDir = localFolder();
    const QString homeDir = QDir::homePath();
    if (!QDir(localDir).exists() && localDir.contains(homeDir))
        localDir = homeDir;
    const QStorageInfo storage(QDir::toNativeSeparators(localDir));
    return storage.isValid() ? storage.bytesAvailable() : -1;
}

QString VerdaneAdvancedSetupPage::checkLocalSpace(qint64 remoteSize) const
{
    return remoteSize >= availableLocalSpace() ? tr("There isn't enough free space in the local folder!") : QString();
}

bool VerdaneAdvancedSetupPage::validatePage()
{
    if (_created) {
        _checking = false;
        emit completeChanged();
        stopSpinner();
        return true;
    }

    setErrorString(QString());
    _checking = true;
    startSpinner();
    emit completeChanged();

    if (_ui->rSyncEverything->isChecked()) {
        ConfigFile cfgFile;
        cfgFile.setNewBigFolderSizeLimit(_ui->confCheckBoxSize->isChecked(), quint64(_ui->confSpinBox->value()));
        cfgFile.setConfirmExternalStorage(_ui->confCheckBoxExternal->isChecked());
    }

    emit createLocalAndRemoteFolders(localFolder(), _remoteFolder);
    return false;
}

void VerdaneAdvancedSetupPage::slotSelectFolder()
{
    const QString dir = QFileDialog::getExistingDirectory(nullptr, tr("Local Sync Folder"), QDir::homePath());
    if (!dir.isEmpty()) {
        _ui->pbSelectLocalFolder->setText(dir);
        wizard()->setProperty("localFolder", dir);
        updateStatus();
    }
    setErrorString(checkLocalSpace(sizeOfChoice()));
}

void VerdaneAdvancedSetupPage::slotSelectiveSyncClicked()
{
    VerdaneWizard *w = verdaneWizard();
    if (!w || !w->account())
        return;
    auto dlg = new SelectiveSyncDialog(w->account(), _remoteFolder, _selectiveSyncBlacklist, this);

    const int result = GuiPrompter::instance()->exec(dlg);
    bool updateBlacklist = false;

    if (result == QDialog::Accepted) {
        _selectiveSyncBlacklist = dlg->createBlackList();
        updateBlacklist = true;
    } else if (_selectiveSyncBlacklist == QStringList(QStringLiteral("/"))) {
        _selectiveSyncBlacklist = dlg->oldBlackList();
        updateBlacklist = true;
    }

    if (updateBlacklist) {
        const QSignalBlocker blocker(_ui->rSelectiveSync);
        _ui->rSelectiveSync->setChecked(true);
        const qint64 s = dlg->estimatedSize();
        if (s > 0) {
            _ui->lSelectiveSyncSizeLabel->setText(tr("(%1)").arg(Utility::octetsToString(s)));
            _rSelectedSize = s;
            setErrorString(checkLocalSpace(s));
        } else {
            _ui->lSelectiveSyncSizeLabel->setText(QString());
        }
    }
}

void VerdaneAdvancedSetupPage::slotSyncEverythingClicked()
{
    _ui->lSelectiveSyncSizeLabel->setText(QString());
    _ui->rSyncEverything->setChecked(true);
    _selectiveSyncBlacklist.clear();
    setDefaultBlackList();
    setErrorString(checkLocalSpace(_rSize));
}

void VerdaneAdvancedSetupPage::slotQuotaRetrieved(const QVariantMap &result)
{
    _rSize = result.value(QStringLiteral("size")).toLongLong();
    _ui->lSyncEverythingSizeLabel->setText(tr("(%1)").arg(Utility::octetsToString(_rSize)));
    updateStatus();
}

} // namespace Brelo

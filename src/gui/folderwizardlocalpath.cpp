/*
 * Suggests a local folder, lets the user type or browse for another, and judges the entry in
 * isComplete(). The line edit holds the only copy of the choice, in native separators, and the
 * wizard reads it as a field. Each check asks the folder manager, if there is one, and shows its
 * answer in the warning label.
 */
#include "folderwizardlocalpath.h"
#include "ui_folderwizardsourcepage.h"

#include "abstractcredentials.h"
#include "folderman.h"
#include "guiprompter.h"
#include "theme.h"

#include <QDir>
#include <QStandardPaths>

namespace Brelo {

FolderWizardLocalPath::FolderWizardLocalPath(const AccountPtr &account)
    : FormatWarningsWizardPage()
    , _ui(new ::Ui::FolderWizardSourcePage)
    , _account(account)
{
    _ui->setupUi(this);
    // The star makes the field mandatory, which is what has the page run isComplete() again as the
    // text changes. Readers use the name without the star.
    registerField(QStringLiteral("sourceFolder*"), _ui->localFolderLineEdit);
    connect(_ui->localFolderChooseBtn, &QAbstractButton::clicked, this, &FolderWizardLocalPath::slotChooseLocalFolder);
    _ui->localFolderChooseBtn->setToolTip(tr("Click to select a local folder to sync."));

    const QString defaultPath = QDir::homePath() + QLatin1Char('/') + Theme::instance()->appName();
    const QString goodPath = FolderMan::instance()
        ? FolderMan::instance()->findGoodPathForNewSyncFolder(defaultPath, serverIdentity())
        : defaultPath;
    _ui->localFolderLineEdit->setText(QDir::toNativeSeparators(goodPath));
    _ui->localFolderLineEdit->setToolTip(tr("Enter the path to the local folder."));

    _ui->warnLabel->setTextFormat(Qt::RichText);
    _ui->warnLabel->hide();
}

FolderWizardLocalPath::~FolderWizardLocalPath()
{
    delete _ui;
}

QUrl FolderWizardLocalPath::serverIdentity() const
{
    QUrl url = _account->url();
    // DecodedMode takes the name literally, so a percent sign in it is not read as the start of an
    // escape. Without credentials the URL carries no added user name.
    if (AbstractCredentials *creds = _account->credentials())
        url.setUserName(creds->user(), QUrl::DecodedMode);
    return url;
}

void FolderWizardLocalPath::initializePage()
{
    _ui->warnLabel->hide();
}

void FolderWizardLocalPath::cleanupPage()
{
    _ui->warnLabel->hide();
}

// Besides answering, this shows or hides the warning, so the label follows the text at every
// check.
bool FolderWizardLocalPath::isComplete() const
{
    const QString path = QDir::fromNativeSeparators(_ui->localFolderLineEdit->text());
    const QString error = FolderMan::instance()
        ? FolderMan::instance()->checkPathValidityForNewFolder(path, serverIdentity())
        : (path.isEmpty() ? FolderMan::tr("No valid folder selected!") : QString());

    _ui->warnLabel->setWordWrap(true);
    if (error.isEmpty()) {
        _ui->warnLabel->hide();
        _ui->warnLabel->clear();
        return true;
    }
    _ui->warnLabel->show();
    _ui->warnLabel->setText(formatWarnings({ error }));
    return false;
}

void FolderWizardLocalPath::slotChooseLocalFolder()
{
    QString start = QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
    const QStringList entries
        = QDir(start).entryList(QDir::Dirs | QDir::NoSymLinks | QDir::NoDotAndDotDot, QDir::DirsFirst | QDir::Name);
    // Browsing starts in the first subfolder of the home directory by name, or in the home
    // directory itself if it has none.
    if (!entries.isEmpty())
        start += QLatin1Char('/') + entries.first();

    const QString chosen = GuiPrompter::instance()->existingDirectory(this, tr("Select the source folder"), start);
    if (!chosen.isEmpty())
        _ui->localFolderLineEdit->setText(QDir::toNativeSeparators(chosen));
    emit completeChanged();
}

} // namespace Brelo

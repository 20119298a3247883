/*
 * Fills the ignore-list table with three fixed patterns and then the user's own list, and writes
 * the user's list back when the dialog is accepted. Restoring the defaults only refills the table;
 * the file changes on acceptance.
 */
#include "ignorelisteditor.h"
#include "ui_ignorelisteditor.h"

#include "configfile.h"
#include "ignorelisttablewidget.h"

#include <QDir>
#include <QLoggingCategory>
#include <QPushButton>

namespace Brelo {

Q_LOGGING_CATEGORY(lcIgnoreListEditor, "pellarin.gui.ignorelisteditor", QtInfoMsg)

IgnoreListEditor::IgnoreListEditor(QWidget *parent)
    : QDialog(parent)
    , _ui(new Ui::IgnoreListEditor)
{
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    _ui->setupUi(this);

    ConfigFile cfg;
    _readOnlyText = tr("This entry is provided by the system at '%1' and cannot be modified in this view.")
                        .arg(QDir::toNativeSeparators(cfg.excludeFile(ConfigFile::SystemScope)));
    // Must come before the fixed patterns are added: addPattern copies the tooltip into each
    // read-only row as it creates it.
    _ui->ignoreTableWidget->setReadOnlyTooltip(_readOnlyText);

    setupTableReadOnlyItems();
    _ui->ignoreTableWidget->readIgnoreFile(cfg.excludeFile(ConfigFile::UserScope));

    connect(this, &QDialog::accepted, this, &IgnoreListEditor::slotAccepted);
    connect(_ui->buttonBox, &QDialogButtonBox::clicked, this, &IgnoreListEditor::slotRestoreDefaults);

    // The folders' shared switch lives in the folder manager; until it exists hidden files are
    // synced, as a fresh folder definition says.
    qCInfo(lcIgnoreListEditor) << "Folder manager not built yet: the hidden-files switch shows the default";
    _ui->syncHiddenFilesCheckBox->setChecked(true);
}

IgnoreListEditor::~IgnoreListEditor()
{
    delete _ui;
}

IgnoreListTableWidget *IgnoreListEditor::table() const
{
    return _ui->ignoreTableWidget;
}

// These rows are disabled, so fileContent() skips them and they never reach the user's file. The
// table's slotRemoveCurrentItem compares the row count with 3, so keep that number in step with
// the patterns added here.
void IgnoreListEditor::setupTableReadOnlyItems()
{
    _ui->ignoreTableWidget->addPattern(QStringLiteral(".trevl_journal.db*"), false, true);
    _ui->ignoreTableWidget->addPattern(QStringLiteral("._sync_*.db*"), false, true);
    _ui->ignoreTableWidget->addPattern(QStringLiteral(".sync_*.db*"), false, true);
}

bool IgnoreListEditor::ignoreHiddenFiles() const
{
    return !_ui->syncHiddenFilesCheckBox->isChecked();
}

void IgnoreListEditor::slotAccepted()
{
    _ui->ignoreTableWidget->slotWriteIgnoreFile(ConfigFile().excludeFile(ConfigFile::UserScope));
    qCInfo(lcIgnoreListEditor) << "Folder manager not built yet: hidden-files choice" << ignoreHiddenFiles()
                               << "is not stored in the folders";
}

void IgnoreListEditor::slotRestoreDefaults(QAbstractButton *button)
{
    // The clicked signal arrives for each button of the box, OK and Cancel included, so the role
    // picks out the reset button.
    if (_ui->buttonBox->buttonRole(button) != QDialogButtonBox::ResetRole)
        return;
    _ui->ignoreTableWidget->clear();
    setupTableReadOnlyItems();
    // Read as editable rows, so accepting the dialog writes the system's entries into the user's
    // file, where the user can change them.
    _ui->ignoreTableWidget->readIgnoreFile(ConfigFile().excludeFile(ConfigFile::SystemScope), false);
}

} // namespace Brelo

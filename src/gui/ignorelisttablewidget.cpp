/*
 * Turns an ignore-list file into table rows and back without losing its comments. readIgnoreFile()
 * hangs the comment and empty lines on the pattern that follows them, or on _trailingLines when
 * none follows, and fileContent() puts them back in the same places. Read-only rows are disabled
 * items, and that flag alone keeps them out of the written file. Saving replaces the file first
 * and only then makes the folders look at the server again.
 */
#include "ignorelisttablewidget.h"
#include "ui_ignorelisttablewidget.h"

#include "folderman.h"
#include "prompter.h"

#include <QFile>
#include <QHeaderView>
#include <QInputDialog>
#include <QLoggingCategory>
#include <QSaveFile>

namespace Brelo {

Q_LOGGING_CATEGORY(lcIgnoreList, "pellarin.gui.ignorelist", QtInfoMsg)

namespace {
    const int patternCol = 0;
    const int deletableCol = 1;
    // The comment and empty lines that stood in front of a row's pattern in the file.
    const int commentsRole = Qt::UserRole + 1;

    QByteArray linesToBytes(const QStringList &lines)
    {
        QByteArray out;
        for (const QString &line : lines) {
            out += line.toUtf8();
            out += '\n';
        }
        return out;
    }
}

IgnoreListTableWidget::IgnoreListTableWidget(QWidget *parent)
    : QWidget(parent)
    , _ui(new Ui::IgnoreListTableWidget)
{
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    _ui->setupUi(this);

    _ui->descriptionLabel->setText(
        tr("Files or folders matching a pattern will not be synchronized.\n\n"
           "Items where deletion is allowed will be deleted if they prevent a directory from "
           "being removed. This is useful for meta data."));

    _ui->removePushButton->setEnabled(false);
    connect(
        _ui->tableWidget, &QTableWidget::itemSelectionChanged, this, &IgnoreListTableWidget::slotItemSelectionChanged);
    connect(_ui->removePushButton, &QAbstractButton::clicked, this, &IgnoreListTableWidget::slotRemoveCurrentItem);
    connect(_ui->addPushButton, &QAbstractButton::clicked, this, &IgnoreListTableWidget::slotAddPattern);
    connect(_ui->removeAllPushButton, &QAbstractButton::clicked, this, &IgnoreListTableWidget::slotRemoveAllItems);

    _ui->tableWidget->resizeColumnsToContents();
    _ui->tableWidget->horizontalHeader()->setSectionResizeMode(patternCol, QHeaderView::Stretch);
    _ui->tableWidget->verticalHeader()->setVisible(false);
}

IgnoreListTableWidget::~IgnoreListTableWidget()
{
    delete _ui;
}

void IgnoreListTableWidget::slotItemSelectionChanged()
{
    QTableWidgetItem *item = _ui->tableWidget->currentItem();
    // Read-only rows lack the enabled flag, so this is what keeps them from being removed one by
    // one.
    _ui->removePushButton->setEnabled(item && (item->flags() & Qt::ItemIsEnabled));
}

void IgnoreListTableWidget::slotRemoveCurrentItem()
{
    const int row = _ui->tableWidget->currentRow();
    if (row < 0)
        return;
    // A removed pattern's comments stay in the file, in front of the pattern that followed it.
    const QStringList comments = _ui->tableWidget->item(row, patternCol)->data(commentsRole).toStringList();
    if (!comments.isEmpty()) {
        // The following row must be looked up before removeRow() shifts the indexes. If the
        // removed row carries "# a" and the next one "# b", the next row then carries "# a", "#
        // b". After the last row item() gives null, and the lines go to the front of the trailing
        // ones.
        if (QTableWidgetItem *next = _ui->tableWidget->item(row + 1, patternCol))
            next->setData(commentsRole, comments + next->data(commentsRole).toStringList());
        else
            _trailingLines = comments + _trailingLines;
    }
    _ui->tableWidget->removeRow(row);
    if (_ui->tableWidget->rowCount() == 3)
        _ui->removeAllPushButton->setEnabled(false);
}

// Unlike clear(), this keeps the comment lines: they are gathered in row order and put ahead of
// the trailing ones, so saving right afterwards writes a file of comment and empty lines only.
void IgnoreListTableWidget::slotRemoveAllItems()
{
    QStringList comments;
    for (int row = 0; row < _ui->tableWidget->rowCount(); ++row)
        comments += _ui->tableWidget->item(row, patternCol)->data(commentsRole).toStringList();
    _trailingLines = comments + _trailingLines;
    _ui->tableWidget->setRowCount(0);
}

void IgnoreListTableWidget::clear()
{
    _ui->tableWidget->setRowCount(0);
    _trailingLines.clear();
}

void IgnoreListTableWidget::slotAddPattern()
{
    bool okClicked = false;
    const QString pattern = QInputDialog::getText(
        this, tr("Add Ignore Pattern"), tr("Add a new ignore pattern:"), QLineEdit::Normal, QString(), &okClicked);
    if (!okClicked || pattern.isEmpty())
        return;
    addPattern(pattern, false, false);
    _ui->tableWidget->scrollToBottom();
}

// Appends a row without looking for duplicates and returns its index, which readIgnoreFile() uses
// to attach the comments. Both cells always get an item, and the other methods rely on that when
// they use item() without a null check.
int IgnoreListTableWidget::addPattern(const QString &pattern, bool deletable, bool readOnly)
{
    const int newRow = _ui->tableWidget->rowCount();
    _ui->tableWidget->setRowCount(newRow + 1);

    auto *patternItem = new QTableWidgetItem;
    patternItem->setText(pattern);
    _ui->tableWidget->setItem(newRow, patternCol, patternItem);

    auto *deletableItem = new QTableWidgetItem;
    // Replaces the default flags, so the cell can be ticked but its text cannot be edited.
    deletableItem->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
    deletableItem->setCheckState(deletable ? Qt::Checked : Qt::Unchecked);
    _ui->tableWidget->setItem(newRow, deletableCol, deletableItem);

    if (readOnly) {
        // The exclusive-or clears the flag only because it is set at this point: new items are
        // enabled by default, and the other cell was given the flag above.
        patternItem->setFlags(patternItem->flags() ^ Qt::ItemIsEnabled);
        patternItem->setToolTip(_readOnlyTooltip);
        deletableItem->setFlags(deletableItem->flags() ^ Qt::ItemIsEnabled);
    }

    _ui->removeAllPushButton->setEnabled(true);
    return newRow;
}

void IgnoreListTableWidget::readIgnoreFile(const QString &file, bool readOnly)
{
    QFile ignores(file);
    if (!ignores.open(QIODevice::ReadOnly))
        return;
    QStringList comments;
    while (!ignores.atEnd()) {
        QByteArray raw = ignores.readLine();
        const int nul = raw.indexOf('\0');
        // Whatever follows a NUL byte in a line is dropped, along with the line end.
        if (nul >= 0)
            raw.truncate(nul);
        QString line = QString::fromUtf8(raw);
        // The last line of a file may have no newline, so it is cut only when present.
        if (line.endsWith(QLatin1Char('\n')))
            line.chop(1);
        if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) {
            comments += line;
            continue;
        }
        bool deletable = false;
        // The line "]*.tmp" becomes the pattern "*.tmp" with its box ticked; fileContent() adds
        // the bracket again.
        if (line.startsWith(QLatin1Char(']'))) {
            deletable = true;
            line = line.mid(1);
        }
        const int row = addPattern(line, deletable, readOnly);
        // Comments of read-only rows are dropped, since those rows are not written back.
        if (!readOnly && !comments.isEmpty())
            _ui->tableWidget->item(row, patternCol)->setData(commentsRole, comments);
        // Cleared for each pattern, so a block of comments belongs only to the first pattern after
        // it.
        comments.clear();
    }
    if (!readOnly)
        _trailingLines += comments;
}

QByteArray IgnoreListTableWidget::fileContent() const
{
    QByteArray out;
    for (int row = 0; row < _ui->tableWidget->rowCount(); ++row) {
        const QTableWidgetItem *patternItem = _ui->tableWidget->item(row, patternCol);
        const QTableWidgetItem *deletableItem = _ui->tableWidget->item(row, deletableCol);
        if (!(patternItem->flags() & Qt::ItemIsEnabled))
            continue;
        out += linesToBytes(patternItem->data(commentsRole).toStringList());
        QByteArray prefix;
        // An unticked "#notes" is written as "\#notes", because a leading # would make it a
        // comment on the next read. A ticked one becomes "]#notes" and needs no backslash. Reading
        // does not strip the backslash, so the row then shows "\#notes" and is saved unchanged
        // from there on.
        if (deletableItem->checkState() == Qt::Checked)
            prefix = "]";
        else if (patternItem->text().startsWith(QLatin1Char('#')))
            prefix = "\\";
        out += prefix + patternItem->text().toUtf8() + '\n';
    }
    out += linesToBytes(_trailingLines);
    return out;
}

bool IgnoreListTableWidget::slotWriteIgnoreFile(const QString &file)
{
    // Written aside and renamed over the old list, so a crash or a full disk never leaves half a list.
    QSaveFile ignores(file);
    bool written = ignores.open(QIODevice::WriteOnly);
    if (written) {
        ignores.write(fileContent());
        // commit() also fails when an earlier write failed, so the result of write() needs no
        // check of its own. Until it succeeds the old file stays in place.
        written = ignores.commit();
    }
    if (!written) {
        qCWarning(lcIgnoreList) << "Could not write ignore list" << file << ignores.errorString();
        Prompter::instance()->notify(QMessageBox::Warning, tr("Could not open file"),
            tr("Cannot write changes to '%1'.").arg(file.toHtmlEscaped()));
        // The folders keep their old list, so there is nothing for them to rediscover.
        return false;
    }

    // Files the old list excluded exist on the server unseen by the journal: look again.
    if (FolderMan *folderMan = FolderMan::instance()) {
        const Folder::Map folders = folderMan->map();
        for (Folder *folder : folders) {
            // The journal is marked before the folder is scheduled, so the sync that follows
            // already does the full remote look-up.
            folder->journalDatabase().forceRemoteDiscoveryNextSync();
            folderMan->scheduleFolder(folder);
        }
    }
    return true;
}

} // namespace Brelo

#include "logbrowser.h"

#include "configfile.h"
#include "guiprompter.h"
#include "logger.h"
#include "logwidget.h"

#include <QAction>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QTextStream>
#include <QVBoxLayout>

namespace Brelo {

LogBrowser::LogBrowser(QWidget *parent)
    : QDialog(parent)
    , _logWidget(new LogWidget(this))
    , _findTermEdit(new QLineEdit(this))
    , _logDebugCheckBox(new QCheckBox(tr("&Capture debug messages") + QLatin1Char(' '), this))
    , _permanentLogging(new QCheckBox(tr("Permanently save logs"), this))
    , _saveBtn(new QPushButton(tr("S&ave"), this))
    , _clearBtn(new QPushButton(tr("Clear"), this))
    , _statusLabel(new QLabel(this))
{
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setObjectName(QStringLiteral("LogBrowser"));
    setMinimumWidth(600);
    setWindowTitle(tr("Log Output"));
    setModal(false);

    auto mainLayout = new QVBoxLayout(this);
    mainLayout->addWidget(_logWidget);

    auto toolLayout = new QHBoxLayout;
    mainLayout->addLayout(toolLayout);

    auto searchLabel = new QLabel(tr("&Search:") + QLatin1Char(' '), this);
    searchLabel->setBuddy(_findTermEdit);
    toolLayout->addWidget(searchLabel);
    toolLayout->addWidget(_findTermEdit);

    auto findBtn = new QPushButton(tr("&Find"), this);
    connect(findBtn, &QAbstractButton::clicked, this, &LogBrowser::slotFind);
    toolLayout->addWidget(findBtn);

    toolLayout->addStretch(1);
    // The search term is the user's own text; it is shown, never interpreted.
    _statusLabel->setTextFormat(Qt::PlainText);
    toolLayout->addWidget(_statusLabel);
    toolLayout->addStretch(5);

    connect(_logDebugCheckBox, &QCheckBox::stateChanged, this, &LogBrowser::slotDebugCheckStateChanged);
    toolLayout->addWidget(_logDebugCheckBox);

    auto btnbox = new QDialogButtonBox(this);
    QPushButton *closeBtn = btnbox->addButton(QDialogButtonBox::Close);
    connect(closeBtn, &QAbstractButton::clicked, this, &QWidget::close);

    mainLayout->addWidget(btnbox);

    // Set before the toggle is connected, so reading the setting never writes it back.
    _permanentLogging->setChecked(ConfigFile().automaticLogDir());
    _permanentLogging->setToolTip(
        tr("When this option is enabled and no other logging is configured, logs will be written to a temporary "
           "folder and expire after a few hours. This setting persists across client restarts.\n\nLogs will be "
           "written to %1")
            .arg(Logger::instance()->temporaryFolderLogDirPath()));
    connect(_permanentLogging, &QAbstractButton::toggled, this, &LogBrowser::togglePermanentLogging);
    btnbox->addButton(_permanentLogging, QDialogButtonBox::ActionRole);

    _clearBtn->setToolTip(tr("Clear the log display."));
    btnbox->addButton(_clearBtn, QDialogButtonBox::ActionRole);
    connect(_clearBtn, &QAbstractButton::clicked, this, &LogBrowser::slotClearLog);

    _saveBtn->setToolTip(tr("Save the log file to a file on disk for debugging."));
    btnbox->addButton(_saveBtn, QDialogButtonBox::ActionRole);
    connect(_saveBtn, &QAbstractButton::clicked, this, &LogBrowser::slotSave);

    Logger::instance()->setLogWindowActivated(true);
    // Automatic: lines logged on other threads arrive queued, so the view is only touched here.
    connect(Logger::instance(), &Logger::logWindowLog, this, &LogBrowser::slotNewLog);

    auto showLogWindow = new QAction(this);
    showLogWindow->setShortcut(QKeySequence(QStringLiteral("F12")));
    connect(showLogWindow, &QAction::triggered, this, &QWidget::close);
    addAction(showLogWindow);

    ConfigFile cfg;
    cfg.restoreGeometry(this);
    // Bounded: the oldest lines leave the view instead of the window growing without limit.
    _logWidget->setMaximumBlockCount(cfg.maxLogLines());
}

LogBrowser::~LogBrowser() = default;

void LogBrowser::showEvent(QShowEvent *event)
{
    // The flag may have been switched elsewhere; reflect it without switching it again.
    {
        const QSignalBlocker blocker(_logDebugCheckBox);
        _logDebugCheckBox->setChecked(Logger::instance()->logDebug());
    }
    QDialog::showEvent(event);
}

void LogBrowser::closeEvent(QCloseEvent *event)
{
    ConfigFile().saveGeometry(this);
    QDialog::closeEvent(event);
}

void LogBrowser::slotNewLog(const QString &msg)
{
    // Hidden windows cost no layout work; their lines are simply not shown.
    if (_logWidget->isVisible())
        _logWidget->appendPlainText(msg);
}

void LogBrowser::slotFind()
{
    const QString searchText = _findTermEdit->text();
    if (searchText.isEmpty())
        return;
    search(searchText);
}

void LogBrowser::slotDebugCheckStateChanged(int state)
{
    Logger::instance()->setLogDebug(state == Qt::Checked);
}

void LogBrowser::togglePermanentLogging(bool enabled)
{
    ConfigFile().setAutomaticLogDir(enabled);

    auto logger = Logger::instance();
    if (!enabled) {
        logger->disableTemporaryFolderLogDir();
    } else if (!logger->isLoggingToFile()) {
        logger->setupTemporaryFolderLogDir();
    }
}

void LogBrowser::search(const QString &str)
{
    QList<QTextEdit::ExtraSelection> extraSelections;

    _logWidget->moveCursor(QTextCursor::Start);
    _statusLabel->clear();
    const QColor color = QColor(Qt::gray).lighter(130);

    while (_logWidget->find(str)) {
        QTextEdit::ExtraSelection extra;
        extra.format.setBackground(color);
        extra.cursor = _logWidget->textCursor();
        extraSelections.append(extra);
    }

    _statusLabel->setText(
        QStringLiteral("Search term %1 with %2 search results.").arg(str, QString::number(extraSelections.count())));
    _logWidget->setExtraSelections(extraSelections);
}

void LogBrowser::slotClearLog()
{
    _logWidget->clear();
}

void LogBrowser::slotSave()
{
    _saveBtn->setEnabled(false);

    const QString saveFile
        = GuiPrompter::instance()->saveFileName(this, tr("Save log file"), QDir::homePath(), QString());

    if (!saveFile.isEmpty()) {
        // Written aside and renamed into place: a full disk or a failed write is reported, and
        // never leaves a half-written file where an old one was.
        QSaveFile file(saveFile);
        bool written = false;
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            QTextStream stream(&file);
            stream.setCodec("UTF-8");
            stream << _logWidget->toPlainText();
            stream.flush();
            written = stream.status() == QTextStream::Ok && file.commit();
        }
        if (!written) {
            GuiPrompter::instance()->message(
                this, QMessageBox::Critical, tr("Error"), tr("Could not write to log file %1").arg(saveFile));
        }
    }
    _saveBtn->setEnabled(true);
}

}

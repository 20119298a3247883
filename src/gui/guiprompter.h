#pragma once

#include <QMessageBox>
#include <QString>

class QDialog;
class QWidget;

namespace Brelo {

/**
 * Every modal question of the program's small dialogs goes through here: running a dialog,
 * asking for a file name, showing a message box. The default implementation uses the real
 * Qt dialogs; a test installs its own to answer without a nested event loop.
 */
class GuiPrompter {
public:
    virtual ~GuiPrompter();

    // The prompter in use; never null.
    static GuiPrompter *instance();
    // Replaces the prompter (not owned); null restores the real dialogs.
    static void setInstance(GuiPrompter *prompter);

    // Runs the dialog modally; answers its result code (QDialog::Accepted or Rejected).
    virtual int exec(QDialog *dialog);
    // An empty name means the user cancelled.
    virtual QString saveFileName(QWidget *parent, const QString &caption, const QString &dir, const QString &filter);
    virtual QString openFileName(QWidget *parent, const QString &caption, const QString &dir, const QString &filter);
    // An existing directory; an empty answer means the user cancelled.
    virtual QString existingDirectory(QWidget *parent, const QString &caption, const QString &dir);
    // The text is shown as plain text.
    virtual QMessageBox::StandardButton message(QWidget *parent, QMessageBox::Icon icon, const QString &title,
        const QString &text, QMessageBox::StandardButtons buttons = QMessageBox::Ok);
};

}

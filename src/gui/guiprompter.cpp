/*
 * Sends each modal question either to an installed prompter or, when there is none, to a shared
 * object that opens the real Qt dialogs.
 */
#include "guiprompter.h"

#include <QDialog>
#include <QFileDialog>

namespace Brelo {

namespace {
    GuiPrompter *s_prompter = nullptr;
}

GuiPrompter::~GuiPrompter()
{
    // An installed prompter that is destroyed takes itself out, so instance() falls back to the
    // real dialogs instead of returning a dangling pointer. Destroying a prompter that is not
    // installed changes nothing.
    if (s_prompter == this)
        s_prompter = nullptr;
}

GuiPrompter *GuiPrompter::instance()
{
    static GuiPrompter realDialogs;
    return s_prompter ? s_prompter : &realDialogs;
}

void GuiPrompter::setInstance(GuiPrompter *prompter)
{
    s_prompter = prompter;
}

int GuiPrompter::exec(QDialog *dialog)
{
    return dialog->exec();
}

QString GuiPrompter::saveFileName(QWidget *parent, const QString &caption, const QString &dir, const QString &filter)
{
    return QFileDialog::getSaveFileName(parent, caption, dir, filter);
}

QString GuiPrompter::openFileName(QWidget *parent, const QString &caption, const QString &dir, const QString &filter)
{
    return QFileDialog::getOpenFileName(parent, caption, dir, filter);
}

QString GuiPrompter::existingDirectory(QWidget *parent, const QString &caption, const QString &dir)
{
    return QFileDialog::getExistingDirectory(parent, caption, dir, QFileDialog::ShowDirsOnly);
}

QMessageBox::StandardButton GuiPrompter::message(QWidget *parent, QMessageBox::Icon icon, const QString &title,
    const QString &text, QMessageBox::StandardButtons buttons)
{
    QMessageBox box(icon, title, text, buttons, parent);
    // Texts carry URLs and file names; none of them may turn into markup.
    box.setTextFormat(Qt::PlainText);
    // QMessageBox::exec() returns the clicked standard button as an int, hence the cast.
    return QMessageBox::StandardButton(box.exec());
}

}

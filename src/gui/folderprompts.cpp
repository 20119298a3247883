#include "folderprompts.h"

#include <QMessageBox>
#include <QPushButton>

namespace Brelo {

namespace {
    FolderPrompts *s_instance = nullptr;
}

FolderPrompts::~FolderPrompts() = default;

FolderPrompts::Answer FolderPrompts::askWarning(
    const QString &title, const QString &text, const QString &destructiveButton, const QString &acceptButton)
{
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::NoButton);
    box.setWindowFlags(box.windowFlags() | Qt::WindowStaysOnTopHint);
    box.addButton(destructiveButton, QMessageBox::DestructiveRole);
    QPushButton *accept = box.addButton(acceptButton, QMessageBox::AcceptRole);
    if (box.exec() == -1 || !box.clickedButton())
        return Answer::Closed;
    return box.clickedButton() == accept ? Answer::Accept : Answer::Destructive;
}

bool FolderPrompts::askRetry(const QString &title, const QString &text)
{
    return QMessageBox::warning(nullptr, title, text, QMessageBox::Retry | QMessageBox::Abort) == QMessageBox::Retry;
}

FolderPrompts *FolderPrompts::instance()
{
    static FolderPrompts boxes;
    return s_instance ? s_instance : &boxes;
}

void FolderPrompts::setInstance(FolderPrompts *prompts)
{
    s_instance = prompts;
}

}

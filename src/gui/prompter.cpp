#include "prompter.h"

#include <QPushButton>

namespace Brelo {

namespace {
    Prompter *s_override = nullptr;
}

Prompter::~Prompter() = default;

Prompter *Prompter::instance()
{
    static Prompter dialogs;
    return s_override ? s_override : &dialogs;
}

void Prompter::setInstance(Prompter *prompter)
{
    s_override = prompter;
}

void Prompter::critical(const QString &title, const QString &text, const QString &buttonText)
{
    QMessageBox box(QMessageBox::Critical, title, text);
    box.addButton(buttonText, QMessageBox::AcceptRole);
    box.exec();
}

void Prompter::notify(QMessageBox::Icon icon, const QString &title, const QString &richText)
{
    auto *box = new QMessageBox(icon, title, richText, QMessageBox::Ok);
    box->setTextFormat(Qt::RichText);
    box->setTextInteractionFlags(Qt::TextBrowserInteraction);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
}

} // namespace Brelo

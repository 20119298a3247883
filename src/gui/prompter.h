#pragma once

#include <QMessageBox>
#include <QString>

namespace Brelo {

// Every message box of the program is shown through here, so that a test can stand in for the
// user. The base class shows real dialogs; a test installs a subclass that records and answers.
class Prompter {
public:
    virtual ~Prompter();

    static Prompter *instance();
    // nullptr puts the dialog prompter back. The caller keeps ownership.
    static void setInstance(Prompter *prompter);

    // A critical box with one button; returns when it was closed.
    virtual void critical(const QString &title, const QString &text, const QString &buttonText);
    // A box that does not wait for the user: the program goes on while it is shown.
    virtual void notify(QMessageBox::Icon icon, const QString &title, const QString &richText);
};

} // namespace Brelo

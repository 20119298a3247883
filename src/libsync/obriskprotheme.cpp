/*
 * Overrides the Theme base class's hooks with fixed answers for this brand, computing nothing but
 * the about text and keeping no state.
 */
#include "obriskprotheme.h"

namespace Brelo {

ObriskProTheme::ObriskProTheme() = default;

bool ObriskProTheme::multiAccount() const
{
    return false;
}

QString ObriskProTheme::helpUrl() const
{
    return QStringLiteral("https://www.pellarin.example/support/");
}

QPixmap ObriskProTheme::wizardHeaderLogo() const
{
    return QPixmap(hidpiFileName(QStringLiteral(":/client/obriskpro/theme/colored/wizard_logo.png")));
}

QString ObriskProTheme::about() const
{
    const QString site = QStringLiteral("https://www.pellarin.example");
    const QString host = QStringLiteral("www.pellarin.example");
    // The four values go in through one arg() call, which replaces all markers in a single pass,
    // so a percent sign inside the application name cannot be taken for a marker. Name and version
    // are escaped because the text is HTML.
    return tr("<p><b>%1</b> version %2</p>"
              "<p>Keeps folders on this computer in step with folders on your file server.</p>"
              "<p>Made by Pellarin. Help and news: <a href=\"%3\">%4</a></p>")
               .arg(appNameGUI().toHtmlEscaped(), version().toHtmlEscaped(), site, host)
        + gitSHA1();
}

bool ObriskProTheme::wizardHideExternalStorageConfirmationCheckbox() const
{
    return true;
}

} // namespace Brelo

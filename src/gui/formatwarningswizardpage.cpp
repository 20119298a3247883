/*
 * Builds the rich text of the warning labels: nothing for no warnings, which callers use to hide
 * the label, one line for one, and a bulleted list for several.
 */
#include "formatwarningswizardpage.h"

namespace Brelo {

QString FormatWarningsWizardPage::formatWarnings(const QStringList &warnings) const
{
    if (warnings.isEmpty())
        return QString();
    if (warnings.size() == 1)
        return tr("<b>Warning:</b> %1").arg(warnings.first());

    QString result = tr("<b>Warning:</b>") + QLatin1String(" <ul>");
    for (const QString &warning : warnings)
        result += QStringLiteral("<li>%1</li>").arg(warning);
    result += QLatin1String("</ul>");
    return result;
}

} // namespace Brelo

#pragma once

#include <QStringList>
#include <QWizardPage>

namespace Brelo {

// A wizard page that shows its warnings as one rich-text block.
class FormatWarningsWizardPage : public QWizardPage {
    Q_OBJECT
public:
    using QWizardPage::QWizardPage;

    // Empty for no warning, one bold-led line for one, a bulleted list for several. The
    // entries go in unchanged: callers escape what must not be read as markup.
    QString formatWarnings(const QStringList &warnings) const;
};

} // namespace Brelo

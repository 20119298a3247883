#pragma once

#include "theme.h"

namespace Brelo {

// The brand: one account only, the maker's support and about texts, its own wizard logo path.
class OBRISKSYNC_EXPORT ObriskProTheme : public Theme {
    Q_OBJECT
public:
    ObriskProTheme();

    bool multiAccount() const override;
    QString helpUrl() const override;
    QPixmap wizardHeaderLogo() const override;
    QString about() const override;
    bool wizardHideExternalStorageConfirmationCheckbox() const override;
};

} // namespace Brelo

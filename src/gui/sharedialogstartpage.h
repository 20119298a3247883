#pragma once

#include <QMetaType>

namespace Brelo {

// The page the share dialog opens with.
enum ShareDialogStartPage {
    StartWithShareesPage = 0,
};

}

Q_DECLARE_METATYPE(Brelo::ShareDialogStartPage)

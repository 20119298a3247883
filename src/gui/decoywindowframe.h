#pragma once

class QWidget;
class QString;

namespace Brelo {

// What the three decoy-feature windows share: a title bar without buttons, always on top, fixed
// at the size of their form, titled with the program's display name.
namespace DecoyWindowFrame {
    void apply(QWidget *window);
    QString title(const char *context);
}

} // namespace Brelo

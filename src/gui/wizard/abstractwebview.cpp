#include "abstractwebview.h"

namespace Brelo {

AbstractWebView::AbstractWebView(QWidget *parent)
    : QWidget(parent)
{
}

AbstractWebView::~AbstractWebView() = default;

} // namespace Brelo

// The entry point of the module obriskwebview, resolved by WebViewLoader.

#include "webview.h"
#include "webviewloader.h"

#include <type_traits>

extern "C" Q_DECL_EXPORT Brelo::AbstractWebView *obriskCreateWebView(QWidget *parent)
{
    static_assert(std::is_same<decltype(&obriskCreateWebView), Brelo::WebViewLoader::CreateFunction>::value,
        "the loader calls this function through WebViewLoader::CreateFunction");
    // The module is loaded after the application object exists; the scheme still has to be
    // known before the first profile, which the view makes.
    Brelo::WebView::registerCustomScheme();
    return new Brelo::WebView(parent);
}

#pragma once

#include "abstractwebview.h"

#include <QUrl>

#include <memory>

class QWebEngineProfile;
class QWebEngineView;

namespace Ui {
class WebView;
}

namespace Brelo {

class WebEnginePage;
class WebViewPageUrlRequestInterceptor;
class WebViewPageUrlSchemeHandler;

/**
 * The embedded browser for the server's own login page. Its profile is off the record: cookies,
 * cache and web storage of the login stay in memory and end with the widget.
 */
class WebView : public AbstractWebView {
    Q_OBJECT
public:
    explicit WebView(QWidget *parent = nullptr);
    ~WebView() override;

    // Must run before the first profile is made: the engine reads custom schemes once.
    static void registerCustomScheme();

    void setUrl(const QUrl &url) override;

    // The Accept-Language value sent for a locale name such as "zh_TW".
    static QString acceptLanguageFor(const QString &localeName);

    QWebEngineView *view() const { return _webview; }
    WebViewPageUrlSchemeHandler *schemeHandler() const { return _schemeHandler; }

private:
    std::unique_ptr<::Ui::WebView> _ui;
    QWebEngineView *_webview;
    QWebEngineProfile *_profile;
    WebEnginePage *_page;
    WebViewPageUrlRequestInterceptor *_interceptor;
    WebViewPageUrlSchemeHandler *_schemeHandler;
};

} // namespace Brelo

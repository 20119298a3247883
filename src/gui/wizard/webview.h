#pragma once

#include <QUrl>
#include <QWidget>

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
class WebView : public QWidget {
    Q_OBJECT
public:
    explicit WebView(QWidget *parent = nullptr);
    ~WebView() override;

    // Must run before the application object is made: the engine reads custom schemes once.
    static void registerCustomScheme();

    // Loads the login page; hand-overs are accepted from this page's host only.
    void setUrl(const QUrl &url);

    // The Accept-Language value sent for a locale name such as "zh_TW".
    static QString acceptLanguageFor(const QString &localeName);

    QWebEngineView *view() const { return _webview; }
    WebViewPageUrlSchemeHandler *schemeHandler() const { return _schemeHandler; }

signals:
    void urlCatched(const QString &user, const QString &pass, const QString &host);

private:
    std::unique_ptr<::Ui::WebView> _ui;
    QWebEngineView *_webview;
    QWebEngineProfile *_profile;
    WebEnginePage *_page;
    WebViewPageUrlRequestInterceptor *_interceptor;
    WebViewPageUrlSchemeHandler *_schemeHandler;
};

} // namespace Brelo

#pragma once

#include <QWidget>

class QUrl;

namespace Brelo {

/**
 * The embedded login browser as the wizard and the re-login window see it. The browser itself
 * lives in a module of its own (see WebViewLoader), so that the web engine is only loaded by a
 * program that shows a login page.
 */
class AbstractWebView : public QWidget {
    Q_OBJECT
public:
    explicit AbstractWebView(QWidget *parent = nullptr);
    ~AbstractWebView() override;

    // Loads the login page; hand-overs are accepted from this page's host only.
    virtual void setUrl(const QUrl &url) = 0;

signals:
    void urlCatched(const QString &user, const QString &pass, const QString &host);
};

} // namespace Brelo

#pragma once

#include <QWebEngineUrlRequestInterceptor>

namespace Brelo {

// Marks every request of the embedded login browser as one of the client's own.
class WebViewPageUrlRequestInterceptor : public QWebEngineUrlRequestInterceptor {
    Q_OBJECT
public:
    explicit WebViewPageUrlRequestInterceptor(QObject *parent = nullptr);
    // Runs on the web engine's I/O thread: it only writes a constant header.
    void interceptRequest(QWebEngineUrlRequestInfo &info) override;
};

} // namespace Brelo

#pragma once

#include <QWebEnginePage>

namespace Brelo {

// The page of the embedded login browser: pop-ups go to the system browser, certificate errors
// are put to the user, and the login hand-over is taken from the main frame only.
class WebEnginePage : public QWebEnginePage {
public:
    explicit WebEnginePage(QWebEngineProfile *profile, QObject *parent = nullptr);

protected:
    QWebEnginePage *createWindow(QWebEnginePage::WebWindowType type) override;
    bool certificateError(const QWebEngineCertificateError &certificateError) override;
    bool acceptNavigationRequest(const QUrl &url, QWebEnginePage::NavigationType type, bool isMainFrame) override;
};

} // namespace Brelo

#pragma once

#include <QWebEnginePage>

namespace Brelo {

// Given to pop-up windows of the login page: their web addresses open in the system browser.
class ExternalWebEnginePage : public QWebEnginePage {
    Q_OBJECT
public:
    ExternalWebEnginePage(QWebEngineProfile *profile, QObject *parent = nullptr);

protected:
    bool acceptNavigationRequest(const QUrl &url, QWebEnginePage::NavigationType type, bool isMainFrame) override;
};

} // namespace Brelo

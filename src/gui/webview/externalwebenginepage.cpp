#include "externalwebenginepage.h"

#include <QDesktopServices>
#include <QLoggingCategory>

namespace Brelo {

Q_DECLARE_LOGGING_CATEGORY(lcWizardWebiew)

ExternalWebEnginePage::ExternalWebEnginePage(QWebEngineProfile *profile, QObject *parent)
    : QWebEnginePage(profile, parent)
{
}

bool ExternalWebEnginePage::acceptNavigationRequest(
    const QUrl &url, QWebEnginePage::NavigationType type, bool isMainFrame)
{
    Q_UNUSED(type);
    Q_UNUSED(isMainFrame);
    // Only web addresses: a page must not make the desktop open files or other handlers.
    if (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"))
        QDesktopServices::openUrl(url);
    else
        qCWarning(lcWizardWebiew) << "Not opening pop-up address of scheme" << url.scheme();
    // A pop-up page has done its only job after its first navigation.
    deleteLater();
    return false;
}

} // namespace Brelo

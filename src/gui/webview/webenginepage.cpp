#include "webenginepage.h"

#include "externalwebenginepage.h"
#include "guiprompter.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QWebEngineCertificateError>

namespace Brelo {

Q_DECLARE_LOGGING_CATEGORY(lcWizardWebiew)

WebEnginePage::WebEnginePage(QWebEngineProfile *profile, QObject *parent)
    : QWebEnginePage(profile, parent)
{
}

QWebEnginePage *WebEnginePage::createWindow(QWebEnginePage::WebWindowType type)
{
    Q_UNUSED(type);
    // Owned by this page, so it is gone before the profile; it also frees itself after use.
    return new ExternalWebEnginePage(profile(), this);
}

bool WebEnginePage::certificateError(const QWebEngineCertificateError &certificateError)
{
    QMessageBox messageBox;
    messageBox.setText(QCoreApplication::translate("QWebEnginePage", "Invalid certificate detected"));
    messageBox.setInformativeText(
        QCoreApplication::translate("QWebEnginePage", "The host \"%1\" provided an invalid certificate. Continue?")
            .arg(certificateError.url().host()));
    messageBox.setIcon(QMessageBox::Warning);
    messageBox.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    messageBox.setDefaultButton(QMessageBox::No);
    return GuiPrompter::instance()->exec(&messageBox) == QMessageBox::Yes;
}

bool WebEnginePage::acceptNavigationRequest(const QUrl &url, QWebEnginePage::NavigationType type, bool isMainFrame)
{
    // A frame of another origin embedded in the login page must not hand over a login.
    if (url.scheme() == QLatin1String("pel") && !isMainFrame) {
        qCWarning(lcWizardWebiew) << "Refused login hand-over from a sub-frame";
        return false;
    }
    return QWebEnginePage::acceptNavigationRequest(url, type, isMainFrame);
}

} // namespace Brelo

#pragma once

#include <QLoggingCategory>
#include <QString>
#include <QVariant>

class QLabel;
class QUrl;
class QWidget;

namespace Brelo {

Q_DECLARE_LOGGING_CATEGORY(lcWizard)

namespace WizardCommon {

    // Title and subtitle of a setup page in the theme's header colour; the result still holds
    // one "%1" for the caller's text.
    QString titleTemplate();
    QString subTitleTemplate();

    // The red error box; it keeps its place in the layout while hidden, so showing an error does
    // not move the widgets below it.
    void initErrorLabel(QLabel *label);

    // Shows theme media in a label: a picture top-right, else a non-empty text as rich text.
    void setupCustomMedia(const QVariant &variant, QLabel *label);

    // Shows a non-empty text in the error label; an empty text hides it.
    void setErrorText(QLabel *label, const QString &text);

    // Puts a login link on the clipboard, fully encoded so that it pastes into any browser.
    void copyLinkToClipboard(const QUrl &link);

    // Hides both labels, then shows the theme's top and bottom setup media in them, if any.
    void setupTopAndBottomMedia(QLabel *topLabel, QLabel *bottomLabel);

    // Brings the wizard back to the front after a login in the system browser.
    void raiseWizard(QWidget *wizard);

    enum PageId {
        PageServerAddress = 0,
        PageHttpCreds = 1,
        // 2 is reserved: no page is registered under it.
        PageOAuthCreds = 3,
        PageFlow2AuthCreds = 4,
        PageWebView = 5,
        PageAdvancedSetup = 6,
        PageWizardResult = 7,
    };

} // namespace WizardCommon

} // namespace Brelo

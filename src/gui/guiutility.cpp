#include "guiutility.h"

#include "guiprompter.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QUrlQuery>

Q_LOGGING_CATEGORY(lcUtility, "pellarin.gui.utility", QtInfoMsg)

namespace Brelo {

namespace {
    // The warning box only with a parent (the file-manager integration has none); the log line always.
    bool openUrl(const QUrl &url, QWidget *errorWidgetParent, const QString &title, const QString &text)
    {
        if (QDesktopServices::openUrl(url))
            return true;
        if (errorWidgetParent)
            GuiPrompter::instance()->message(errorWidgetParent, QMessageBox::Warning, title, text);
        qCWarning(lcUtility) << "QDesktopServices::openUrl failed for" << url;
        return false;
    }
}

bool Utility::isWebLink(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty()
        && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

bool Utility::openBrowser(const QUrl &url, QWidget *errorWidgetParent)
{
    return openUrl(url, errorWidgetParent, QCoreApplication::translate("utility", "Could not open browser"),
        QCoreApplication::translate("utility",
            "There was an error when launching the browser to go to URL %1. Maybe no default browser is "
            "configured?")
            .arg(url.toString()));
}

bool Utility::openEmailComposer(const QString &subject, const QString &body, QWidget *errorWidgetParent)
{
    QUrl url(QStringLiteral("mailto:"));
    // QUrlQuery takes its input as already encoded: a literal "%41" in the text would reach the
    // mail client as "A". Encoding every value first keeps the text exactly as written.
    const auto encoded = [](const QString &text) { return QString::fromLatin1(QUrl::toPercentEncoding(text)); };
    QUrlQuery query;
    query.setQueryItems({ { QStringLiteral("subject"), encoded(subject) }, { QStringLiteral("body"), encoded(body) } });
    url.setQuery(query);

    return openUrl(url, errorWidgetParent, QCoreApplication::translate("utility", "Could not open email client"),
        QCoreApplication::translate("utility",
            "There was an error when launching the email client to create a new message. Maybe no default "
            "email client is configured?"));
}

}

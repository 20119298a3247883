#pragma once

#include <QLoggingCategory>
#include <QString>
#include <QUrl>

class QWidget;

Q_DECLARE_LOGGING_CATEGORY(lcUtility)

namespace Brelo {
namespace Utility {

    // Hands the URL to the desktop's browser; on failure tells the user (only with a parent) and
    // answers false.
    bool openBrowser(const QUrl &url, QWidget *errorWidgetParent = nullptr);

    // True for an http or https URL with a host: the only links a server may make the program open.
    bool isWebLink(const QUrl &url);

    // Opens a new message with subject and body (no recipient) in the desktop's mail client.
    bool openEmailComposer(const QString &subject, const QString &body, QWidget *errorWidgetParent = nullptr);

}
}

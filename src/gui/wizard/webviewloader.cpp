#include "webviewloader.h"

#include "abstractwebview.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QLibrary>
#include <QLoggingCategory>

#include <dlfcn.h>

namespace Brelo {

Q_LOGGING_CATEGORY(lcWebViewLoader, "gui.wizard.webviewloader", QtInfoMsg)

namespace {

    QString s_fileName;
    // Set once the module is loaded; it is never unloaded, views made by it may live anywhere.
    WebViewLoader::CreateFunction s_create = nullptr;

}

QString WebViewLoader::moduleFileName()
{
    if (!s_fileName.isEmpty())
        return s_fileName;
    // The module is built and installed beside this library, whichever program loaded it.
    const QString name = QStringLiteral(OBRISK_WEBVIEW_MODULE);
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&WebViewLoader::create), &info) != 0 && info.dli_fname)
        return QFileInfo(QFile::decodeName(info.dli_fname)).absolutePath() + QLatin1Char('/') + name;
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + name;
}

void WebViewLoader::setModuleFileName(const QString &fileName)
{
    s_fileName = fileName;
    s_create = nullptr;
}

AbstractWebView *WebViewLoader::create(QWidget *parent, QString *errorText)
{
    if (!s_create) {
        const QString fileName = moduleFileName();
        QLibrary library(fileName);
        QString reason;
        // Said plainly: for a missing file QLibrary reports the last of the names it guessed.
        if (!QFileInfo::exists(fileName)) {
            reason = QCoreApplication::translate("WebViewLoader", "%1 is missing").arg(fileName);
        } else if (!library.load()) {
            reason = library.errorString();
        } else {
            s_create = reinterpret_cast<CreateFunction>(library.resolve(CreateSymbol));
            if (!s_create)
                reason
                    = QCoreApplication::translate("WebViewLoader", "%1 is not the login browser module").arg(fileName);
        }
        if (!s_create) {
            qCWarning(lcWebViewLoader) << "Cannot load the login browser from" << fileName << ":" << reason;
            if (errorText)
                *errorText
                    = QCoreApplication::translate("WebViewLoader", "The login page cannot be shown: %1").arg(reason);
            return nullptr;
        }
        qCInfo(lcWebViewLoader) << "Loaded the login browser from" << fileName;
    }
    return s_create(parent);
}

} // namespace Brelo

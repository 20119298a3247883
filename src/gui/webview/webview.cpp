#include "webview.h"
#include "ui_webview.h"

#include "utility.h"
#include "webenginepage.h"
#include "webviewpageurlrequestinterceptor.h"
#include "webviewpageurlschemehandler.h"

#include <QLocale>
#include <QLoggingCategory>
#include <QProgressBar>
#include <QWebEngineProfile>
#include <QWebEngineUrlScheme>
#include <QWebEngineView>

namespace Brelo {

Q_LOGGING_CATEGORY(lcWizardWebiew, "gui.wizard.webview", QtInfoMsg)

WebView::WebView(QWidget *parent)
    : AbstractWebView(parent)
    , _ui(new ::Ui::WebView)
{
    _ui->setupUi(this);

    _webview = new QWebEngineView(this);
    // No storage name: an off-the-record profile.
    _profile = new QWebEngineProfile(this);
    _page = new WebEnginePage(_profile);
    _interceptor = new WebViewPageUrlRequestInterceptor(this);
    _schemeHandler = new WebViewPageUrlSchemeHandler(this);

    const QByteArray agent = Utility::userAgentString();
    const QString userAgent
        = QString::fromUtf8(agent.constData(), int(qstrnlen(agent.constData(), uint(agent.size()))));
    _profile->setHttpUserAgent(userAgent);
    QWebEngineProfile::defaultProfile()->setHttpUserAgent(userAgent);
    _profile->setUrlRequestInterceptor(_interceptor);
    _profile->installUrlSchemeHandler("pel", _schemeHandler);

    _profile->setHttpAcceptLanguage(acceptLanguageFor(QLocale::system().name()));

    _webview->setPage(_page);
    _ui->verticalLayout->addWidget(_webview);

    connect(_webview, &QWebEngineView::loadProgress, _ui->progressBar, &QProgressBar::setValue);
    connect(_schemeHandler, &WebViewPageUrlSchemeHandler::urlCatched, this, &WebView::urlCatched);
}

WebView::~WebView()
{
    // The page (and its pop-ups) must go before the profile they run on.
    delete _page;
}

void WebView::registerCustomScheme()
{
    if (QWebEngineUrlScheme::schemeByName("pel").name() == "pel")
        return;
    QWebEngineUrlScheme scheme("pel");
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Path);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme);
    QWebEngineUrlScheme::registerScheme(scheme);
}

QString WebView::acceptLanguageFor(const QString &localeName)
{
    QString language = localeName;
    language.replace(QLatin1Char('_'), QLatin1Char('-'));
    if (language == QLatin1String("C"))
        return QStringLiteral("en,*");
    if (language.startsWith(QLatin1String("en-")))
        return language + QStringLiteral(",*");
    return language + QStringLiteral(",en,*");
}

void WebView::setUrl(const QUrl &url)
{
    _schemeHandler->setLoginUrl(url);
    _page->setUrl(url);
}

} // namespace Brelo

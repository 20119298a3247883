/*
 * Logs in through the browser and receives the answer on a small HTTP listener of its own. start()
 * opens a loopback port and then the authorisation page; the redirect comes in through
 * slotNewConnection(), handleRequest() trades its code for tokens, and handleTokenReply() answers
 * the waiting browser tab and, unless the wrong user logged in, emits the result. The random state
 * in the link ties a redirect to this login, and _exchangeRunning lets only one code be traded at
 * a time.
 */
#include "oauth.h"

#include "abstractnetworkjob.h"
#include "account.h"
#include "httpcredentials.h"
#include "loginreplyerror.h"
#include "simplenetworkjob.h"
#include "theme.h"
#include "utility.h"

#include <QBuffer>
#include <QDesktopServices>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QUrlQuery>

namespace Brelo {

Q_LOGGING_CATEGORY(lcOauth, "pellarin.sync.credentials.oauth", QtInfoMsg)

namespace {

    const int maxRequestPeek = 4000;
    const char handledC[] = "verdane-oauth-handled";

    const char notFoundPage[]
        = "<html><head><title>404 Not Found</title></head><body><center><h1>404 Not Found</h1></center></body></html>";

    // One complete HTTP/1.1 answer, then the connection is closed; an answered socket no longer
    // belongs to the listener and deletes itself once disconnected.
    void httpReplyAndClose(
        QTcpSocket *socket, const char *code, const QByteArray &html, const QByteArray &moreHeaders = QByteArray())
    {
        // The browser may drop the connection while the token request runs; the guarded pointer is
        // then null and nobody is left to answer.
        if (!socket)
            return;
        // Content-Length counts bytes, not characters, so pages must already be UTF-8 here: an "é"
        // adds 2.
        QByteArray reply = QByteArrayLiteral("HTTP/1.1 ") + code
            + "\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " + QByteArray::number(html.size());
        if (!moreHeaders.isEmpty())
            reply += "\r\n" + moreHeaders;
        reply += "\r\n\r\n" + html;
        socket->write(reply);
        // Closing waits until the pending bytes are written, so the page is not cut short.
        socket->disconnectFromHost();
        // Sockets from nextPendingConnection() are children of the server. Left there, this one
        // would be destroyed together with the OAuth object, possibly before the page had gone
        // out.
        socket->setParent(nullptr);
    }

    QByteArray randomState()
    {
        // Eight 32-bit words are 32 bytes, or 256 random bits; as hex they become 64 characters
        // that need no escaping in a URL.
        quint32 words[8];
        QRandomGenerator::system()->fillRange(words);
        return QByteArray(reinterpret_cast<const char *>(words), sizeof(words)).toHex();
    }

    // The first request line, once it has arrived completely (false while it is still incomplete).
    bool firstLine(QTcpSocket *socket, QByteArray *line)
    {
        // peek() leaves the bytes in the socket, so a line that arrives in two pieces is looked at
        // again from its start on the next readyRead().
        const QByteArray peek = socket->peek(qMin<qint64>(socket->bytesAvailable(), maxRequestPeek));
        const int end = peek.indexOf('\n');
        if (end < 0)
            return false;
        *line = peek.left(end);
        const int zero = line->indexOf('\0');
        if (zero >= 0)
            line->truncate(zero);
        // HTTP lines end in "\r\n"; a "\r" left over from the cut would keep the redirect pattern
        // from matching at its end.
        if (line->endsWith('\r'))
            line->chop(1);
        return true;
    }

}

OAuth::OAuth(Account *account, QObject *parent)
    : QObject(parent)
    , _account(account)
    , _state(randomState())
{
    qRegisterMetaType<Brelo::OAuth::Result>("Brelo::OAuth::Result");
}

OAuth::~OAuth() = default;

QString OAuth::redirectUri() const
{
    // Holds the real port only while the server listens. The token request repeats this string,
    // and OAuth2 expects it to equal the one in the authorisation link.
    return QStringLiteral("http://localhost:%1").arg(_server.serverPort());
}

QUrl OAuth::authorisationLink() const
{
    QUrlQuery query;
    query.setQueryItems({ { QStringLiteral("response_type"), QStringLiteral("code") },
        { QStringLiteral("client_id"), Theme::instance()->oauthClientId() },
        { QStringLiteral("redirect_uri"), redirectUri() }, { QStringLiteral("state"), QString::fromLatin1(_state) } });
    if (!_expectedUser.isNull())
        query.addQueryItem(QStringLiteral("user"), _expectedUser);
    return Utility::concatUrlPath(_account->url(), QStringLiteral("/index.php/apps/oauth2/authorize"), query);
}

void OAuth::start()
{
    // Port 0 lets the system choose a free port, so listening must come before openBrowser(),
    // whose link contains that port.
    if (!_server.listen(QHostAddress::LocalHost, 0)) {
        qCWarning(lcOauth) << "Could not listen on the loopback address:" << _server.errorString();
        emit result(NotSupported);
        return;
    }
    if (!openBrowser())
        return;
    connect(&_server, &QTcpServer::newConnection, this, &OAuth::slotNewConnection);
}

bool OAuth::openBrowser()
{
    if (!QDesktopServices::openUrl(authorisationLink())) {
        qCWarning(lcOauth) << "Could not open the browser";
        emit result(NotSupported);
        return false;
    }
    return true;
}

void OAuth::slotNewConnection()
{
    // A browser may open further connections, for an icon say. Each socket gets its own handler,
    // so a stray request does not take the place of the redirect.
    while (QTcpSocket *socket = _server.nextPendingConnection()) {
        // The socket is its own receiver here, so this clean-up still works after the OAuth object
        // is gone.
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QPointer<QTcpSocket> guard(socket);
        connect(socket, &QIODevice::readyRead, this, [this, guard] {
            if (guard)
                handleRequest(guard);
        });
    }
}

void OAuth::handleRequest(QTcpSocket *socket)
{
    // One answer per connection: bytes arriving after the request line was taken change nothing.
    if (socket->property(handledC).toBool())
        return;
    QByteArray line;
    if (!firstLine(socket, &line))
        return; // the line feed has not arrived yet
    socket->setProperty(handledC, true);

    // From "GET /?code=X1&state=ab HTTP/1.1" this captures "code=X1&state=ab". "GET /favicon.ico
    // HTTP/1.1" does not match, which leaves the code empty; it gets the 404 page and the login
    // goes on waiting.
    static const QRegularExpression redirectLine(QStringLiteral("^GET /\\?(\\S*) HTTP/1\\.[01]$"));
    const QRegularExpressionMatch match = redirectLine.match(QString::fromLatin1(line));
    static const QRegularExpression codeChars(QStringLiteral("^[a-zA-Z0-9]+$"));
    const QUrlQuery query(match.captured(1));
    const QString code = query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
    if (!match.hasMatch() || !codeChars.match(code).hasMatch()) {
        httpReplyAndClose(socket, "404 Not Found", notFoundPage);
        return;
    }

    // A redirect without our state was not caused by this login (another site, an old tab).
    const QByteArray state = query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded).toLatin1();
    // A second redirect with the right state, such as a reloaded tab, is also turned away while
    // the first code is being traded.
    if (_exchangeRunning || state.size() != _state.size() || state != _state) {
        qCWarning(lcOauth) << "Ignoring a redirect that does not belong to the running login";
        httpReplyAndClose(socket, "400 Bad Request",
            tr("<h1>Login Error</h1><p>This page does not belong to the login that is running. "
               "Please start the login from %1 again.</p>")
                .arg(Utility::escape(Theme::instance()->appNameGUI()))
                .toUtf8());
        return;
    }
    _exchangeRunning = true;
    // Later connections wait during the exchange. handleTokenReply() resumes accepting after a
    // wrong user and closes the listener in the other cases.
    _server.pauseAccepting();

    const QNetworkRequest req = HttpCredentials::tokenEndpointRequest(_account->url());

    QUrlQuery arguments;
    arguments.setQueryItems({ { QStringLiteral("grant_type"), QStringLiteral("authorization_code") },
        { QStringLiteral("code"), code }, { QStringLiteral("redirect_uri"), redirectUri() } });
    auto requestBody = new QBuffer;
    requestBody->setData(arguments.query(QUrl::FullyEncoded).toLatin1());
    requestBody->open(QIODevice::ReadOnly);

    auto job = _account->sendRequest("POST", req.url(), req, requestBody);
    job->setIgnoreCredentialFailure(true);
    // The browser tab shows nothing until this request ends, so the wait is held to 30 seconds at
    // most.
    job->setTimeout(qMin<qint64>(30000, job->timeoutMsec()));
    const QPointer<QTcpSocket> guard(socket);
    connect(job, &SimpleNetworkJob::finishedSignal, this,
        [this, guard](QNetworkReply *reply) { handleTokenReply(reply, guard); });
}

void OAuth::handleTokenReply(QNetworkReply *reply, const QPointer<QTcpSocket> &socket)
{
    QJsonParseError jsonError;
    const QJsonObject json = QJsonDocument::fromJson(reply->readAll(), &jsonError).object();
    const QString accessToken = json.value(QLatin1String("access_token")).toString();
    const QString refreshToken = json.value(QLatin1String("refresh_token")).toString();
    const QString user = json.value(QLatin1String("user_id")).toString();
    const QUrl messageUrl(json.value(QLatin1String("message_url")).toString());

    const bool good = reply->error() == QNetworkReply::NoError && jsonError.error == QJsonParseError::NoError
        && !json.isEmpty() && !refreshToken.isEmpty() && !accessToken.isEmpty()
        && json.value(QLatin1String("token_type")).toString() == QLatin1String("Bearer");

    if (!good) {
        // The text comes back with its inserted parts already escaped, so it goes into the page as
        // it is; escaping it again would show its markup to the user.
        const QString reason = loginReplyErrorText("Brelo::OAuth", json, jsonError, reply);
        // The reply itself is not logged: it may hold tokens.
        qCWarning(lcOauth) << "Error when getting the accessToken" << reason;
        httpReplyAndClose(
            socket, "500 Internal Server Error", tr("<h1>Login Error</h1><p>%1</p>").arg(reason).toUtf8());
        _server.close();
        emit result(Error);
        return;
    }

    // A null expected user accepts whoever logged in. Otherwise the flow stays open and no result
    // is emitted: the link on the page has the same port and state, so the next redirect passes
    // the checks in handleRequest().
    if (!_expectedUser.isNull() && user != _expectedUser) {
        const QString page
            = tr("<h1>Wrong user</h1><p>You logged-in with user <em>%1</em>, but must login with user "
                 "<em>%2</em>.<br>Please log out of %3 in another tab, then <a href=\"%4\">click here</a> "
                 "and log in as user %2</p>")
                  .arg(Utility::escape(user), Utility::escape(_expectedUser),
                      Utility::escape(Theme::instance()->appNameGUI()),
                      Utility::escape(QString::fromLatin1(authorisationLink().toEncoded())));
        httpReplyAndClose(socket, "200 OK", page.toUtf8());
        // The link on that page starts a new authorisation: it must find the listener again.
        _exchangeRunning = false;
        _server.resumeAccepting();
        return;
    }

    const QByteArray page = "<h1>Login Successful</h1><p>You can close this window.</p>";
    // The address comes from the server's reply, so only web schemes are passed on to the browser.
    // A missing message_url gives an empty, invalid URL and leads to the plain page.
    const QString scheme = messageUrl.scheme();
    if (messageUrl.isValid() && (scheme == QLatin1String("https") || scheme == QLatin1String("http")))
        httpReplyAndClose(socket, "303 See Other", page, "Location: " + messageUrl.toEncoded());
    else
        httpReplyAndClose(socket, "200 OK", page);
    _server.close();
    // Comes last because a receiver may schedule this object's deletion, as HttpCredentialsGui
    // does; by now the page is written and its socket detached.
    emit result(LoggedIn, user, accessToken, refreshToken);
}

}

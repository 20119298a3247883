/*
 * Catches the URLs the program hands to the desktop and plays the browser's network side. Opened
 * URLs arrive through open() in one list, which waitForOpened() polls. authorize() turns an
 * authorisation URL into a redirect target, and getRequest() with exchange() can deliver a request
 * to a loopback listener; these three are static and leave the list alone.
 */
#include "browserstandin.h"

#include <QDesktopServices>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QtTest>

BrowserStandIn::BrowserStandIn()
{
    // Qt calls the handler by its slot name, so renaming open() would still compile but break
    // this.
    QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open");
}

BrowserStandIn::~BrowserStandIn()
{
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
}

void BrowserStandIn::open(const QUrl &url)
{
    _opened.append(url);
}

bool BrowserStandIn::waitForOpened(int count, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    // Counts from the last clear(); when enough URLs are already there it returns without waiting.
    while (_opened.size() < count && timer.elapsed() < timeoutMs)
        QTest::qWait(10);
    return _opened.size() >= count;
}

QByteArray BrowserStandIn::getRequest(const QByteArray &target)
{
    return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

QByteArray BrowserStandIn::exchange(quint16 port, const QList<QByteArray> &parts, int timeoutMs)
{
    QTcpSocket socket;
    QSignalSpy connected(&socket, &QTcpSocket::connected);
    QSignalSpy disconnected(&socket, &QTcpSocket::disconnected);
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!connected.wait(timeoutMs))
        return QByteArray();
    QByteArray answer;
    for (int i = 0; i < parts.size(); ++i) {
        socket.write(parts.at(i));
        socket.flush();
        if (i + 1 < parts.size()) {
            // Separate segments: the listener must see this part on its own first.
            QTest::qWait(100);
            answer += socket.readAll();
        }
    }
    // The peer may have closed during an earlier pause, and waiting then would use up the whole
    // timeout.
    if (socket.state() == QAbstractSocket::ConnectedState)
        disconnected.wait(timeoutMs);
    return answer + socket.readAll();
}

QUrl BrowserStandIn::authorize(const QUrl &authorisationUrl, const QString &user, const QString &password)
{
    QNetworkAccessManager nam;
    QNetworkRequest request(authorisationUrl);
    // The redirect must stay unfollowed, because its Location header is the result.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setRawHeader("Authorization", "Basic " + (user + QLatin1Char(':') + password).toUtf8().toBase64());
    QNetworkReply *reply = nam.get(request);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    finished.wait(20000);
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // A timeout leaves status at 0, so it gives an empty URL like any answer but 303.
    const QUrl target = status == 303 ? QUrl::fromEncoded(reply->rawHeader("Location")) : QUrl();
    delete reply;
    return target;
}

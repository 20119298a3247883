#pragma once

// The test's browser: takes every http and https URL the program asks the desktop to open, and
// speaks to the loopback listener of the OAuth2 login the way a browser would.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QUrl>

class BrowserStandIn : public QObject {
    Q_OBJECT
public:
    BrowserStandIn();
    ~BrowserStandIn() override;

    QList<QUrl> opened() const { return _opened; }
    QUrl last() const { return _opened.isEmpty() ? QUrl() : _opened.last(); }
    void clear() { _opened.clear(); }
    // Waits (running the event loop) until at least count URLs were opened.
    bool waitForOpened(int count = 1, int timeoutMs = 20000);

    // Writes each part on one connection to 127.0.0.1:port (letting the event loop run between
    // them) and answers everything that came back until the peer closed. Empty when nothing did.
    static QByteArray exchange(quint16 port, const QList<QByteArray> &parts, int timeoutMs = 20000);
    // A browser's GET of target ("/?code=...") on the loopback listener, ready for exchange().
    static QByteArray getRequest(const QByteArray &target);

    // Logs in at an OAuth2 authorisation URL with Basic user and password and answers the
    // redirect target the server sent (empty on any other answer).
    static QUrl authorize(const QUrl &authorisationUrl, const QString &user, const QString &password);

public slots:
    void open(const QUrl &url);

private:
    QList<QUrl> _opened;
};

#pragma once

#include "httpcredentials.h"
#include "oauth.h"

#include <QPointer>
#include <QUrl>

namespace Brelo {

/**
 * The program's HTTP credentials: when the account needs a new login it asks the server which
 * method it uses, then runs the OAuth2 flow in the browser or shows the password dialog.
 * Every way through askFromUser() ends with exactly one asked().
 */
class HttpCredentialsGui : public HttpCredentials {
    Q_OBJECT
public:
    HttpCredentialsGui();
    HttpCredentialsGui(
        const QString &user, const QString &password, const QSslCertificate &certificate, const QSslKey &key);
    // OAuth2 credentials: the password is the access token.
    HttpCredentialsGui(const QString &user, const QString &password, const QString &refreshToken,
        const QSslCertificate &certificate, const QSslKey &key);
    ~HttpCredentialsGui() override;

    void askFromUser() override;

    // The link of the running OAuth2 flow; empty when none runs.
    QUrl authorisationLink() const;

    // Rich text pointing at the server's app-password page; null for servers below 11.
    static QString requestAppPasswordText(const Account *account);

signals:
    void authorisationLinkChanged();

public slots:
    void askFromUserAsync();
    void asyncAuthResult(
        Brelo::OAuth::Result result, const QString &user, const QString &accessToken, const QString &refreshToken);
    void showDialog();

private:
    void authTypeDetermined(int type);
    // Replaces the running flow; the old one goes through the event loop, as it may be emitting.
    void setFlow(OAuth *flow);

    QPointer<OAuth> _asyncAuth;
};

}

#pragma once

#include "abstractcredswizardpage.h"
#include "oauth.h"

#include <QPointer>

#include <memory>

namespace Ui {
class VerdaneOAuthCredsPage;
}

namespace Brelo {

// Waits for an OAuth2 login in the system browser; falls back to the password page when no
// browser or loopback listener can be used.
class VerdaneOAuthCredsPage : public AbstractCredentialsWizardPage {
    Q_OBJECT
public:
    VerdaneOAuthCredsPage();
    ~VerdaneOAuthCredsPage() override;

    AbstractCredentials *getCredentials() const override;

    void initializePage() override;
    void cleanupPage() override;
    int nextId() const override;
    void setConnected();
    bool isComplete() const override;
    // A failed connection test after the login: shown, and the next browser login starts anew.
    void setErrorString(const QString &err);

    // The running flow, null when none runs.
    OAuth *flow() const { return _asyncAuth.get(); }

public slots:
    void asyncAuthResult(
        Brelo::OAuth::Result result, const QString &user, const QString &token, const QString &refreshToken);

signals:
    void connectToVelkUrl(const QString &url);

protected slots:
    void slotOpenBrowser();
    void slotCopyLinkToClipboard();

private:
    void startFlow();

    QString _user;
    QString _token;
    QString _refreshToken;
    std::unique_ptr<OAuth> _asyncAuth;
    std::unique_ptr<::Ui::VerdaneOAuthCredsPage> _ui;
    bool _flowSpent = false;
};

} // namespace Brelo

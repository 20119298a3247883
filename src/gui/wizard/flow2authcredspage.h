#pragma once

#include "abstractcredswizardpage.h"
#include "flow2auth.h"

#include <memory>

namespace Ui {
class Flow2AuthCredsPage;
}

namespace Brelo {

// Waits for a login flow v2 in the system browser.
class Flow2AuthCredsPage : public AbstractCredentialsWizardPage {
    Q_OBJECT
public:
    Flow2AuthCredsPage();
    ~Flow2AuthCredsPage() override;

    AbstractCredentials *getCredentials() const override;

    void initializePage() override;
    void cleanupPage() override;
    int nextId() const override;
    void setConnected();
    bool isComplete() const override;
    // A failed connection test after the login: shown; "Re-open Browser" starts a new login.
    void setErrorString(const QString &err);

    Flow2Auth *flow() const { return _asyncAuth.get(); }

public slots:
    void asyncAuthResult(Brelo::Flow2Auth::Result result, const QString &user, const QString &appPassword);

signals:
    void connectToVelkUrl(const QString &url);

protected slots:
    void slotOpenBrowser();
    void slotCopyLinkToClipboard();

private:
    QString _user;
    QString _appPassword;
    std::unique_ptr<Flow2Auth> _asyncAuth;
    std::unique_ptr<::Ui::Flow2AuthCredsPage> _ui;
};

} // namespace Brelo

#pragma once

#include "abstractcredswizardpage.h"

class QLabel;
class QVBoxLayout;

namespace Brelo {

class VerdaneWizard;
class AbstractWebView;

// Login through the server's own login page inside the wizard.
class WebViewPage : public AbstractCredentialsWizardPage {
    Q_OBJECT
public:
    explicit WebViewPage(QWidget *parent = nullptr);
    ~WebViewPage() override;

    void initializePage() override;
    int nextId() const override;
    bool isComplete() const override;

    AbstractCredentials *getCredentials() const override;
    void setConnected();
    // A failed connection test after the login: shown, and the login page is loaded again.
    void setErrorString(const QString &err);

    // Null until the page was first entered, and while the login browser cannot be loaded.
    AbstractWebView *webView() const { return _webView; }

signals:
    void connectToVelkUrl(const QString &url);

private slots:
    void urlCatched(const QString &user, const QString &pass, const QString &host);

private:
    QUrl loginUrl() const;
    // False, with the reason shown, when the login browser cannot be loaded.
    bool ensureWebView();

    VerdaneWizard *_velkWizard;
    AbstractWebView *_webView = nullptr;
    QVBoxLayout *_layout;
    QLabel *_errorLabel;
    QString _user;
    QString _pass;
};

} // namespace Brelo

#pragma once

#include <QDialog>
#include <QPointer>
#include <QUrl>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace Brelo {

class Account;
class Flow2Auth;
class AbstractWebView;

/**
 * The window in which a signed-out browser-login account logs in again: an information line, the
 * login (login flow version 2 in the system browser, or the server's login page in an embedded
 * browser) and an error line. A finished login is passed
 * on through urlCatched; closing the window ends the login and emits closed().
 */
class WebFlowCredentialsDialog : public QDialog {
    Q_OBJECT
public:
    WebFlowCredentialsDialog(Account *account, bool useFlow2, QWidget *parent = nullptr);
    ~WebFlowCredentialsDialog() override;

    void setUrl(const QUrl &url);
    void setInfo(const QString &text);
    // Empty hides the error line.
    void setError(const QString &error);
    bool isUsingFlow2() const { return _useFlow2; }

    // The running login flow; null once the window was closed.
    Flow2Auth *flow() const;

signals:
    void urlCatched(const QString &user, const QString &pass, const QString &host);
    // The user closed the window without finishing the login.
    void closed();

public slots:
    void reject() override;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void slotFlow2Result(int result, const QString &user, const QString &appPassword);
    void dropLogin();

    bool _useFlow2;
    QPointer<Flow2Auth> _flow2;
    QPointer<AbstractWebView> _webView;
    bool _loginDropped = false;
    QPushButton *_openBrowserButton = nullptr;
    QLabel *_errorLabel;
    QLabel *_infoLabel;
    QVBoxLayout *_layout;
    bool _closedSignalled = false;
};

}

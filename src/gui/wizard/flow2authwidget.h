#pragma once

#include "flow2auth.h"

#include <QWidget>

#include <memory>

namespace Ui {
class Flow2AuthWidget;
}

namespace Brelo {

class Account;

// The login flow v2 panel of the re-login window: starts the flow at once and reports the login.
class Flow2AuthWidget : public QWidget {
    Q_OBJECT
public:
    Flow2AuthWidget(Account *account, QWidget *parent = nullptr);
    ~Flow2AuthWidget() override;

    void setError(const QString &error);
    Flow2Auth *flow() const { return _asyncAuth.get(); }

public slots:
    void asyncAuthResult(Brelo::Flow2Auth::Result result, const QString &user, const QString &appPassword);

signals:
    void urlCatched(const QString &user, const QString &pass, const QString &host);

protected slots:
    void slotOpenBrowser();
    void slotCopyLinkToClipboard();

private:
    Account *_account;
    QString _user;
    QString _appPassword;
    std::unique_ptr<Flow2Auth> _asyncAuth;
    std::unique_ptr<::Ui::Flow2AuthWidget> _ui;
};

} // namespace Brelo

#pragma once

#include <QDialog>

namespace Brelo {

namespace Ui {
    class ProxyAuthDialog;
}

// Asks for the user name and password of a proxy that demands authentication.
class ProxyAuthDialog : public QDialog {
    Q_OBJECT
public:
    explicit ProxyAuthDialog(QWidget *parent = nullptr);
    ~ProxyAuthDialog() override;

    void setProxyAddress(const QString &address);
    QString username() const;
    QString password() const;

    // Empties both fields and puts the focus on the user name.
    void reset();

private:
    Ui::ProxyAuthDialog *_ui;
};

}

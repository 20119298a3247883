#pragma once

#include <QDialog>
#include <QUrl>

#include <memory>

namespace Brelo {

namespace Ui {
    class VerdaneConnectionMethodDialog;
}

// Asked when a secure address cannot be reached: another address, plain HTTP, or a client
// certificate. exec() returns one of the Result values.
class VerdaneConnectionMethodDialog : public QDialog {
    Q_OBJECT
public:
    enum Result {
        ResultClosed = 0,
        ResultNoTls = 1,
        ResultClientSideTls = 2,
        ResultBack = 3,
    };

    explicit VerdaneConnectionMethodDialog(QWidget *parent = nullptr);
    ~VerdaneConnectionMethodDialog() override;

    void setUrl(const QUrl &url);

public slots:
    void returnNoTLS();
    void returnClientSideTLS();
    void returnBack();

private:
    std::unique_ptr<Ui::VerdaneConnectionMethodDialog> _ui;
};

} // namespace Brelo

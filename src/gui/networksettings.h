#pragma once

#include <QString>
#include <QWidget>

namespace Brelo {

namespace Ui {
    class NetworkSettings;
}

// The "Network" page: proxy choice and bandwidth limits, stored and applied at once.
class NetworkSettings : public QWidget {
    Q_OBJECT

public:
    explicit NetworkSettings(QWidget *parent = nullptr);
    ~NetworkSettings() override;
    QSize sizeHint() const override;

signals:
    // A changed proxy configuration was stored and installed.
    void proxyApplied();

protected:
    void showEvent(QShowEvent *event) override;

private slots:
    void saveProxySettings();
    void saveBWLimitSettings();
    void checkEmptyProxyHost();

private:
    void loadProxySettings();
    void loadBWLimitSettings();

    // What the configuration holds, as last loaded or stored: an edit that leaves it as it is
    // must not make every account reconnect.
    struct ProxyConfig {
        int type = 0;
        QString host;
        int port = 0;
        bool needsAuth = false;
        QString user;
        QString password;
        bool operator==(const ProxyConfig &other) const;
    };

    Ui::NetworkSettings *_ui;
    ProxyConfig _stored;
};

} // namespace Brelo

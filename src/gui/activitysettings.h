#pragma once

#include <QHash>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <chrono>

class QProgressIndicator;
class QVBoxLayout;

namespace Brelo {

class AccountState;
class ActivityWidget;

/**
 * The "Activity" page of one account in the settings window. Refreshes the server's activities
 * and notifications on a timer and whenever it is shown, at most once per account in 15 s.
 */
class ActivitySettings : public QWidget {
    Q_OBJECT
public:
    explicit ActivitySettings(AccountState *accountState, QWidget *parent = nullptr);
    ~ActivitySettings() override;

    QSize sizeHint() const override { return QSize(800, 500); }

    ActivityWidget *activityWidget() const { return _activityPane; }
    QProgressIndicator *spinner() const { return _spinner; }
    QTimer *refreshTimer() { return &_refreshTimer; }

    // No account is refreshed again within this time of its last refresh.
    static constexpr qint64 minRefreshGapMsecs = 15000;

signals:
    void guiLog(const QString &title, const QString &message);

public slots:
    void slotRefresh();
    void slotRemoveAccount();
    void setNotificationRefreshInterval(std::chrono::milliseconds interval);
    void slotRegularNotificationCheck();
    void slotDisplayActivities();

protected:
    bool event(QEvent *e) override;

private:
    QVBoxLayout *_layout;
    ActivityWidget *_activityPane;
    QProgressIndicator *_spinner;
    QTimer _refreshTimer;
    // When each account was last refreshed, on the activity clock.
    QHash<AccountState *, qint64> _lastCheck;
    QPointer<AccountState> _accountState;
};

}

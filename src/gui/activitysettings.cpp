/*
 * Hosts one account's activity pane and decides when it asks the server for news. The refresh
 * timer and the page's show event both lead to slotRefresh, which starts the spinner and forwards
 * to the pane; the pane's rowsInserted signal then stops the spinner and takes it out of the
 * layout.
 */
#include "activitysettings.h"

#include "accountstate.h"
#include "activityclock.h"
#include "activitywidget.h"
#include "qprogressindicator.h"

#include <QEvent>
#include <QLoggingCategory>
#include <QVBoxLayout>

namespace Brelo {

Q_DECLARE_LOGGING_CATEGORY(lcActivity)

ActivitySettings::ActivitySettings(AccountState *accountState, QWidget *parent)
    : QWidget(parent)
    , _layout(new QVBoxLayout(this))
    , _accountState(accountState)
{
    _activityPane = new ActivityWidget(accountState, this);
    _layout->addWidget(_activityPane);
    _spinner = new QProgressIndicator(this);

    connect(_activityPane, &ActivityWidget::guiLog, this, &ActivitySettings::guiLog);
    connect(&_refreshTimer, &QTimer::timeout, this, &ActivitySettings::slotRegularNotificationCheck);
    connect(_activityPane, &ActivityWidget::rowsInserted, _spinner, &QProgressIndicator::stopAnimation);
    connect(_activityPane, &ActivityWidget::rowsInserted, this, &ActivitySettings::slotDisplayActivities);
}

ActivitySettings::~ActivitySettings() = default;

void ActivitySettings::setNotificationRefreshInterval(std::chrono::milliseconds interval)
{
    qCDebug(lcActivity) << "Starting Notification refresh timer with "
                        << std::chrono::duration_cast<std::chrono::seconds>(interval).count() << " sec interval";
    _refreshTimer.start(int(interval.count()));
}

void ActivitySettings::slotRemoveAccount()
{
    _activityPane->slotRemoveAccount();
}

void ActivitySettings::slotRegularNotificationCheck()
{
    slotRefresh();
}

void ActivitySettings::slotDisplayActivities()
{
    _layout->removeWidget(_spinner);
}

void ActivitySettings::slotRefresh()
{
    AccountState *state = _accountState.data();
    const qint64 now = ActivityClock::nowMsecs();
    const auto last = _lastCheck.constFind(state);
    const bool checkedBefore = last != _lastCheck.constEnd();
    // Tested before the connection, but _lastCheck is written after a refresh has gone out, so an
    // offline attempt does not use up the gap: one made at 0 s while offline still lets a
    // connected one run at 3 s.
    if (checkedBefore && now - last.value() < minRefreshGapMsecs) {
        qCDebug(lcActivity) << "Do not check as last check is only secs ago: " << (now - last.value()) / 1000;
        return;
    }
    if (!state || !state->isConnected())
        return;
    // Activities are fetched for a visible page or on the account's first refresh; otherwise a
    // hidden page gets notifications alone.
    if (isVisible() || !checkedBefore) {
        if (_layout->indexOf(_spinner) < 0)
            _layout->insertWidget(0, _spinner, 0, Qt::AlignHCenter);
        _spinner->startAnimation();
        _activityPane->slotRefreshActivities();
    }
    _activityPane->slotRefreshNotifications();
    _lastCheck.insert(state, now);
}

bool ActivitySettings::event(QEvent *e)
{
    if (e->type() == QEvent::Show)
        slotRefresh();
    return QWidget::event(e);
}

}

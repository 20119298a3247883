#include "quotainfo.h"

#include "abstractcredentials.h"
#include "account.h"
#include "accountstate.h"
#include "networkjobs.h"
#include "theme.h"

#include <QtMath>

namespace Brelo {

namespace {
    int s_successIntervalMs = 30 * 1000;
    int s_failIntervalMs = 5 * 1000;

    // Servers may send fractional byte counts.
    qint64 bytesValue(const QVariantMap &result, const char *name)
    {
        return static_cast<qint64>(std::trunc(result.value(QLatin1String(name)).toDouble()));
    }
}

QuotaInfo::QuotaInfo(AccountState *accountState, QObject *parent)
    : QObject(parent)
    , _accountState(accountState)
{
    connect(accountState, &AccountState::stateChanged, this, &QuotaInfo::slotAccountStateChanged);
    connect(&_jobRestartTimer, &QTimer::timeout, this, &QuotaInfo::slotCheckQuota);
    _jobRestartTimer.setSingleShot(true);
}

void QuotaInfo::setIntervals(int successMs, int failureMs)
{
    s_successIntervalMs = successMs;
    s_failIntervalMs = failureMs;
}

void QuotaInfo::setActive(bool active)
{
    _active = active;
    slotAccountStateChanged();
}

void QuotaInfo::slotAccountStateChanged()
{
    if (!canGetQuota()) {
        _jobRestartTimer.stop();
        return;
    }

    const qint64 elapsed = _lastQuotaRecieved.isNull() ? -1 : _lastQuotaRecieved.msecsTo(QDateTime::currentDateTime());
    if (_lastQuotaRecieved.isNull() || elapsed >= s_successIntervalMs)
        slotCheckQuota();
    else
        _jobRestartTimer.start(static_cast<int>(s_successIntervalMs - elapsed));
}

void QuotaInfo::slotRequestFailed()
{
    _lastQuotaTotalBytes = 0;
    _lastQuotaUsedBytes = 0;
    _jobRestartTimer.start(s_failIntervalMs);
}

bool QuotaInfo::canGetQuota() const
{
    if (!_accountState || !_active)
        return false;
    AccountPtr account = _accountState->account();
    return _accountState->isConnected() && account->credentials() && account->credentials()->ready();
}

QString QuotaInfo::quotaBaseFolder() const
{
    return Theme::instance()->quotaBaseFolder();
}

void QuotaInfo::slotCheckQuota()
{
    if (!canGetQuota())
        return;

    // An unfinished request is abandoned for the new one.
    if (_job)
        _job->deleteLater();

    AccountPtr account = _accountState->account();
    _job = new PropfindJob(account, quotaBaseFolder(), this);
    _job->setProperties(QList<QByteArray>() << "quota-available-bytes"
                                            << "quota-used-bytes");
    connect(_job.data(), &PropfindJob::result, this, &QuotaInfo::slotUpdateLastQuota);
    connect(_job.data(), &AbstractNetworkJob::networkError, this, &QuotaInfo::slotRequestFailed);
    _job->start();
}

void QuotaInfo::slotUpdateLastQuota(const QVariantMap &result)
{
    const qint64 avail = bytesValue(result, "quota-available-bytes");
    _lastQuotaUsedBytes = bytesValue(result, "quota-used-bytes");
    // A negative value means the quota is unknown or unlimited; it is passed on as it is.
    _lastQuotaTotalBytes = avail >= 0 ? _lastQuotaUsedBytes + avail : avail;
    emit quotaUpdated(_lastQuotaTotalBytes, _lastQuotaUsedBytes);
    _jobRestartTimer.start(s_successIntervalMs);
    _lastQuotaRecieved = QDateTime::currentDateTime();
}

}

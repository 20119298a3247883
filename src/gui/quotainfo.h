#pragma once

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVariantMap>

namespace Brelo {

class AccountState;
class PropfindJob;

/**
 * Keeps one account's storage quota fresh while it is shown: a Depth-0 PROPFIND of the quota
 * properties every 30 s while active and connected, 5 s after a failed request.
 */
class QuotaInfo : public QObject {
    Q_OBJECT
public:
    explicit QuotaInfo(AccountState *accountState, QObject *parent = nullptr);

    // Polls only while active; the owner follows its own visibility with it.
    void setActive(bool active);

    qint64 lastQuotaTotalBytes() const { return _lastQuotaTotalBytes; }
    qint64 lastQuotaUsedBytes() const { return _lastQuotaUsedBytes; }
    QString quotaBaseFolder() const;

    // Test seam: the two intervals in milliseconds.
    static void setIntervals(int successMs, int failureMs);

signals:
    void quotaUpdated(qint64 total, qint64 used);

public slots:
    void slotCheckQuota();

private slots:
    void slotUpdateLastQuota(const QVariantMap &result);
    void slotAccountStateChanged();
    void slotRequestFailed();

private:
    bool canGetQuota() const;

    QPointer<AccountState> _accountState;
    qint64 _lastQuotaTotalBytes = 0;
    qint64 _lastQuotaUsedBytes = 0;
    QTimer _jobRestartTimer;
    QDateTime _lastQuotaRecieved;
    bool _active = false;
    QPointer<PropfindJob> _job;
};

}

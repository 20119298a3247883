#pragma once

#include "abstractnetworkjob.h"
#include "obrisksynclib.h"
#include "syncfileitem.h"

#include <QLoggingCategory>
#include <QString>
#include <QUrl>

namespace Brelo {

OBRISKSYNC_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcPollJob)

    class SyncJournalDb;

/**
 * Asks the server for the outcome of an upload it completes asynchronously, writes it into the
 * item and removes the journal's poll record once the outcome is definite. While the server is
 * still busy it asks again after a pause that grows with every attempt, and after a bounded
 * number of attempts it leaves the record for a later run instead of asking for ever.
 */
class OBRISKSYNC_EXPORT PollJob : public AbstractNetworkJob {
    Q_OBJECT
public:
    PollJob(AccountPtr account, const QString &path, const SyncFileItemPtr &item, SyncJournalDb *journal,
        const QString &localPath, QObject *parent);
    ~PollJob() override;

    bool finished() override;

    // The URL a poll path stands for: scheme and authority of the account URL, then the path.
    static QUrl pollUrl(const QUrl &accountUrl, const QString &pollPath);

    SyncFileItemPtr _item;

public slots:
    void start() override;

public:
    // Test seams: the first pause between polls (doubled up to the maximum) and the number of
    // polls after which the job gives up.
    static int s_initialPollIntervalMs;
    static int s_maxPollIntervalMs;
    static int s_maxPollCount;

signals:
    void finishedSignal();

private:
    // false: the job polls again later.
    bool pollAgainLater();
    void removePollInfo();

    SyncJournalDb *_journal;
    QString _localPath;
    int _pollCount = 0;
    int _nextIntervalMs = 0;
};

}

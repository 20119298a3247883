#pragma once

#include "obrisksynclib.h"

#include "abstractnetworkjob.h"

namespace Brelo {

/**
 * Any one request, as the caller built it; the answer is handed on untouched through
 * finishedSignal. Made by Account::sendRequest.
 */
class OBRISKSYNC_EXPORT SimpleNetworkJob : public AbstractNetworkJob {
    Q_OBJECT
public:
    explicit SimpleNetworkJob(AccountPtr account, QObject *parent = nullptr);

    // Sends at once and starts the time-out; the job is running when this returns.
    QNetworkReply *startRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest req = QNetworkRequest(),
        QIODevice *requestBody = nullptr);

signals:
    void finishedSignal(QNetworkReply *reply);

private slots:
    bool finished() override;
};

}

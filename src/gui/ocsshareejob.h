#pragma once

#include "ocsjob.h"

namespace Brelo {

// The sharee search: which users, groups and users of other servers match a text.
class OcsShareeJob : public OcsJob {
    Q_OBJECT
public:
    explicit OcsShareeJob(AccountPtr account);

    void getSharees(const QString &search, const QString &itemType, int page = 1, int perPage = 50);

signals:
    void shareeJobFinished(const QJsonDocument &reply);

private slots:
    void jobDone(const QJsonDocument &reply);
};

}

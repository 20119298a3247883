#pragma once

#include "ocsjob.h"

namespace Brelo {

// The server's list of web apps, for the tray menu; conditional through "If-None-Match".
class OcsNavigationAppsJob : public OcsJob {
    Q_OBJECT
public:
    explicit OcsNavigationAppsJob(AccountPtr account);

    void getNavigationApps();

signals:
    void appsJobFinished(const QJsonDocument &reply, int statusCode);

private slots:
    void jobDone(const QJsonDocument &reply, int statusCode);
};

}

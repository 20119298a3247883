#pragma once

#include "obrisksynclib.h"

#include <QPointer>

class QNetworkReply;
class QTimer;

namespace Brelo {

/**
 * Holds off the inactivity time-out of the job that owns a reply while it lives, e.g. while the
 * user is asked about a certificate. The job's timer travels on the reply as its "timer" property.
 */
class OBRISKSYNC_EXPORT NetworkJobTimeoutPauser
{
public:
    explicit NetworkJobTimeoutPauser(QNetworkReply *reply);
    ~NetworkJobTimeoutPauser();

    NetworkJobTimeoutPauser(const NetworkJobTimeoutPauser &) = delete;
    NetworkJobTimeoutPauser &operator=(const NetworkJobTimeoutPauser &) = delete;

private:
    QPointer<QTimer> _timer;
};

}

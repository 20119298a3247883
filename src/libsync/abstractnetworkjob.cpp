#include "abstractnetworkjob.h"

#include <QMetaType>
#include <QNetworkReply>
#include <QTimer>
#include <QVariant>

Q_DECLARE_METATYPE(QTimer *)

namespace Brelo {

NetworkJobTimeoutPauser::NetworkJobTimeoutPauser(QNetworkReply *reply)
{
    if (!reply)
        return;
    const QVariant v = reply->property("timer");
    QObject *object = nullptr;
    if (v.canConvert<QObject *>()) {
        object = v.value<QObject *>();
    } else {
        qRegisterMetaType<QTimer *>("QTimer *");
        if (v.canConvert<QTimer *>())
            object = v.value<QTimer *>();
    }
    _timer = qobject_cast<QTimer *>(object);
    if (_timer)
        _timer->stop();
}

NetworkJobTimeoutPauser::~NetworkJobTimeoutPauser()
{
    if (_timer)
        _timer->start();
}

}

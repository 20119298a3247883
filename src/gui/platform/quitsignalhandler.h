#pragma once

#include <QObject>

class QSocketNotifier;

namespace Brelo {

// Turns SIGTERM, SIGINT and SIGHUP (log-out, a terminal closing) into an ordinary quit of the
// event loop, so the shutdown saves and unloads as on any other quit.
class QuitSignalHandler : public QObject {
    Q_OBJECT
public:
    explicit QuitSignalHandler(QObject *parent = nullptr);
    ~QuitSignalHandler() override;

signals:
    void quitRequested(int signal);

private:
    void slotSignalArrived();

    QSocketNotifier *_notifier = nullptr;
};

} // namespace Brelo

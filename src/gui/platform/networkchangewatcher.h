#pragma once

#include <QObject>

namespace Brelo {

// Tells when the machine's network connectivity changed, so that accounts are checked again at
// once instead of at the next periodic check. On Linux this follows NetworkManager's state on
// the system bus; without that service nothing is reported.
class NetworkChangeWatcher : public QObject {
    Q_OBJECT
public:
    explicit NetworkChangeWatcher(QObject *parent = nullptr);

    void start();

    bool isWatching() const { return _watching; }

signals:
    // The new state is one in which the network may have become usable.
    void networkMayBeUsable();

private slots:
    void slotStateChanged(uint state);

private:
    bool _watching = false;
};

} // namespace Brelo

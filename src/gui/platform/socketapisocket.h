#pragma once

#include <QLocalSocket>

// One connection of a file-manager extension: a sequential byte stream that is read line by line
// and written one line per write. Its parent is the server that accepted it.
class SocketApiSocket : public QLocalSocket {
    Q_OBJECT
public:
    explicit SocketApiSocket(QObject *parent = nullptr);
    ~SocketApiSocket() override;
};

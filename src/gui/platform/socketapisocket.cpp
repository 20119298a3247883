#include "socketapisocket.h"

SocketApiSocket::SocketApiSocket(QObject *parent)
    : QLocalSocket(parent)
{
}

SocketApiSocket::~SocketApiSocket() = default;

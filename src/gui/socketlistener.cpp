/*
 * Sends one protocol message as a single newline-terminated UTF-8 line, and logs a warning when
 * the write falls short.
 */
#include "socketlistener.h"

#include <QLocalSocket>

namespace Brelo {

void SocketListener::sendMessage(const QString &message, bool doWait) const
{
    qCInfo(lcSocketApi) << "Sending SocketAPI message -->" << message << "to" << socket;
    QString line = message;
    if (!line.endsWith(QLatin1Char('\n')))
        line.append(QLatin1Char('\n'));
    // The short-write check needs the encoded length: "é" is one character but two bytes.
    const QByteArray bytes = line.toUtf8();
    const qint64 written = socket->write(bytes);
    if (doWait)
        socket->waitForBytesWritten(1000);
    if (written != bytes.size())
        qCWarning(lcSocketApi) << "Could not send all data on socket for " << line;
}

}

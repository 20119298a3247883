// Plays a file-manager extension on the socket API: connects to the socket given first, sends
// each further argument as one line, and prints every line it receives until the program closes
// the connection or nothing has come for --quiet-ms (default 2000) milliseconds.
// Exit codes: 0 the program kept the connection, 2 no connection, 3 the program closed it.
#include <QCoreApplication>
#include <QLocalSocket>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    int quietMs = 2000;
    if (args.size() >= 2 && args.first() == QLatin1String("--quiet-ms")) {
        quietMs = args.at(1).toInt();
        args = args.mid(2);
    }
    if (args.isEmpty()) {
        std::fprintf(stderr, "usage: helper_socketapiclient [--quiet-ms N] SOCKET [LINE...]\n");
        return 64;
    }
    QLocalSocket socket;
    socket.connectToServer(args.takeFirst());
    if (!socket.waitForConnected(5000)) {
        std::fprintf(stderr, "no connection: %s\n", qPrintable(socket.errorString()));
        return 2;
    }
    for (const QString &line : qAsConst(args))
        socket.write(line.toUtf8() + '\n');
    socket.waitForBytesWritten(5000);
    while (socket.state() == QLocalSocket::ConnectedState) {
        while (socket.canReadLine()) {
            std::fputs(socket.readLine().constData(), stdout);
            std::fflush(stdout);
        }
        if (!socket.waitForReadyRead(quietMs))
            break;
    }
    while (socket.canReadLine())
        std::fputs(socket.readLine().constData(), stdout);
    return socket.state() == QLocalSocket::ConnectedState ? 0 : 3;
}

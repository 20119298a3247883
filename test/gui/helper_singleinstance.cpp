// Test helper: one process of the single-instance application "ObriskTestApp".
//   serve          prints "ready" when it owns its peer (or "running" and exits 3 when another
//                  instance runs), then one line "msg:<base64>" per message; "quit" ends it.
//   send <text>    hands <text> to the running instance; exit 0 delivered, 1 not, 2 none running.
// OBRISK_PEER_WAIT_MS shortens the receiver's stall limits.
#include "qtlocalpeer.h"
#include "qtsingleapplication.h"

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc < 2)
        return 64;
    const QByteArray mode = argv[1];
    const QByteArray text = argc > 2 ? QByteArray(argv[2]) : QByteArray();
    SharedTools::QtSingleApplication app(QStringLiteral("ObriskTestApp"), argc, argv);

    if (mode == "send") {
        if (!app.isRunning())
            return 2;
        return app.sendMessage(QString::fromUtf8(text), 5000) ? 0 : 1;
    }
    if (mode != "serve")
        return 64;
    if (app.isRunning()) {
        std::printf("running\n");
        return 3;
    }
    bool ok = false;
    const int waitMs = qEnvironmentVariableIntValue("OBRISK_PEER_WAIT_MS", &ok);
    if (ok) {
        SharedTools::QtLocalPeer::s_headerWaitMs = waitMs;
        SharedTools::QtLocalPeer::s_bodyWaitMs = waitMs;
    }
    QObject::connect(
        &app, &SharedTools::QtSingleApplication::messageReceived, &app, [&app](const QString &message, QObject *) {
            std::printf("msg:%s\n", message.toUtf8().toBase64().constData());
            std::fflush(stdout);
            if (message == QLatin1String("quit"))
                app.quit();
        });
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}

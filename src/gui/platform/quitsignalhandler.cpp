/*
 * Turns termination signals into an orderly quit of the Qt event loop. The signal handler writes
 * the signal's number into a socket pair; the notifier on the other end wakes the event loop,
 * where slotSignalArrived() reads it and emits quitRequested(), which is connected to the
 * application's quit().
 */
#include "quitsignalhandler.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Brelo {

Q_LOGGING_CATEGORY(lcQuitSignal, "pellarin.gui.platform.quitsignal", QtInfoMsg)

namespace {
    // File-wide because a signal handler receives no object pointer; two QuitSignalHandler objects
    // at once would overwrite each other's descriptors.
    int s_pipe[2] = { -1, -1 };
    const int handledSignalsC[] = { SIGTERM, SIGINT, SIGHUP };

    // Only async-signal-safe work here: the event loop does the rest.
    void onSignal(int signal)
    {
        const unsigned char byte = static_cast<unsigned char>(signal);
        // The write end is non-blocking: with a full buffer the byte is dropped instead of hanging
        // the interrupted thread.
        const ssize_t written = ::write(s_pipe[0], &byte, 1);
        (void)written;
    }
}

QuitSignalHandler::QuitSignalHandler(QObject *parent)
    : QObject(parent)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s_pipe) != 0) {
        qCWarning(lcQuitSignal) << "No socket pair for signals; a termination signal ends the program at once";
        return;
    }
    ::fcntl(s_pipe[0], F_SETFL, O_NONBLOCK);
    _notifier = new QSocketNotifier(s_pipe[1], QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, &QuitSignalHandler::slotSignalArrived);
    connect(this, &QuitSignalHandler::quitRequested, qApp, &QCoreApplication::quit);

    // Installed last, once the descriptors and the notifier exist for onSignal() to use.
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int sig : handledSignalsC)
        ::sigaction(sig, &action, nullptr);
}

QuitSignalHandler::~QuitSignalHandler()
{
    // Without a notifier the constructor gave up before installing handlers, so there is nothing
    // to undo.
    if (!_notifier)
        return;
    // Default handling returns before the descriptors close, so a late signal does not write to a
    // closed one.
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (const int sig : handledSignalsC)
        ::sigaction(sig, &action, nullptr);
    ::close(s_pipe[0]);
    ::close(s_pipe[1]);
    s_pipe[0] = s_pipe[1] = -1;
}

void QuitSignalHandler::slotSignalArrived()
{
    unsigned char byte = 0;
    if (::read(s_pipe[1], &byte, 1) != 1)
        return;
    qCInfo(lcQuitSignal) << "Quitting on signal" << int(byte);
    emit quitRequested(int(byte));
}

} // namespace Brelo

#pragma once

#include "obrisksynclib.h"

#include "curltransfer.h"

#include <QObject>
#include <QTimer>

#include <curl/curl.h>

#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class QSocketNotifier;
class QThread;

namespace Brelo {

/**
 * A libcurl multi handle driven by one thread's event loop: socket notifiers for the descriptors
 * curl watches and one single-shot timer for its time-outs. Connections and TLS sessions are kept
 * alive across the transfers it carries.
 *
 * Downloads and listings go to the instance on a thread of its own, so that sockets, headers and
 * bodies are handled beside the thread that runs the jobs; an upload whose body is read from the
 * caller's device stays on the caller's thread's instance. Transfers are started, resumed and
 * cancelled from any thread through commands the multi's thread takes in one go.
 *
 * Nothing is told to a reply from inside a curl callback (curl forbids calling back into it from
 * there, and a slot may abort or start requests): callbacks only record, and once curl has
 * returned the transfers they touched go to their replies' inboxes in one batch.
 */
class OBRISKSYNC_EXPORT CurlMulti : public QObject {
    Q_OBJECT
public:
    // The instance of the calling thread, made on first use.
    static CurlMulti *forThisThread();
    // The instance on the transfer thread, started on first use and stopped with the application.
    static CurlMulti *transferThread();
    // Transfers that share slots run this many at once in one multi; more wait there and start
    // as soon as one ends, without a round trip through the thread that asked for them. As many
    // as the propagator runs jobs (VERDANE_MAX_PARALLEL, else 6).
    static int sharedSlots();
    // VERDANE_MAX_PARALLEL as the propagator and the shared slots both read it; 0 when unset.
    static int parallelFromEnvironment();
    ~CurlMulti() override;

    // From any thread. Resume goes through the event loop, outside any slot that may be reading.
    enum class Command { Start, Cancel, Resume };
    void command(Command what, const CurlTransferPtr &transfer);
    // The same for the transfer thread's instance, nothing once it has stopped.
    static void toTransferThread(Command what, const CurlTransferPtr &transfer);

    // The multi's thread only.
    void markDirty(CurlTransfer *transfer);
    CURLSH *share() const { return _share; }

private:
    CurlMulti();
    static int socketCallback(CURL *easy, curl_socket_t fd, int what, void *userp, void *socketp);
    static int timerCallback(CURLM *multi, long timeoutMs, void *userp);
    static void stopTransferThread();
    void runCommands();
    void doStart(const CurlTransferPtr &transfer);
    void removeTransfer(CurlTransfer *transfer);
    void watch(curl_socket_t fd, int what);
    void socketAction(curl_socket_t fd, int events);
    void collectDone();
    // Starts waiting transfers into free shared slots; whether it started any.
    bool startWaiting();
    // Collects finished transfers and fills the slots they freed, until nothing more ends.
    void collectAndRefill();
    void deliver();
    // An easy handle for a new transfer: one a finished transfer gave back, else a new one.
    // A handle kept for reuse keeps its buffers, so a run of small requests does not allocate
    // them afresh for each.
    CURL *takeEasy();
    void giveBackEasy(CURL *easy);

    struct Watch {
        QSocketNotifier *read = nullptr;
        QSocketNotifier *write = nullptr;
    };

    CURLM *_multi = nullptr;
    CURLSH *_share = nullptr;
    QTimer *_timer;
    std::unordered_map<curl_socket_t, Watch> _watches;
    std::unordered_map<CurlTransfer *, CurlTransferPtr> _active;
    std::vector<CurlTransferPtr> _dirty;
    std::vector<CURL *> _spareEasies;
    // Transfers in a shared slot, and those waiting for one in the order they came.
    std::unordered_set<CurlTransfer *> _inSharedSlot;
    std::deque<CurlTransferPtr> _waitingForSlot;

    std::mutex _commandMutex;
    std::vector<std::pair<Command, CurlTransferPtr>> _commands;
    bool _commandsPosted = false;
};

}

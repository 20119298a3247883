#pragma once

#include "obrisksynclib.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <curl/curl.h>

#include <unordered_map>
#include <vector>

class QSocketNotifier;

namespace Brelo {

class CurlNetworkReply;

/**
 * One libcurl multi handle per thread, driven by that thread's event loop: socket notifiers for
 * the descriptors curl watches and one single-shot timer for its time-outs. Connections and TLS
 * sessions are kept alive across the replies of the thread.
 *
 * Replies never emit from inside a curl callback (curl forbids calling back into it from there,
 * and a slot may abort or start requests): callbacks only record, and the replies they touched
 * emit their signals once curl has returned.
 */
class OBRISKSYNC_EXPORT CurlMulti : public QObject {
    Q_OBJECT
public:
    // The instance of the calling thread, made on first use.
    static CurlMulti *forThisThread();
    ~CurlMulti() override;

    void add(CurlNetworkReply *reply);
    void remove(CurlNetworkReply *reply);
    // The reply has something to emit once the current curl call returns.
    void markDirty(CurlNetworkReply *reply);
    // Resumes the paused reply from the event loop, outside any slot that may be reading it.
    void scheduleResume(CurlNetworkReply *reply);
    CURLSH *share() const { return _share; }
    // An easy handle for a new transfer: one a finished transfer gave back, else a new one.
    // A handle kept for reuse keeps its buffers, so a run of small requests does not allocate
    // them afresh for each.
    CURL *takeEasy();
    // Takes back a handle that is in no multi handle; its options are reset.
    void giveBackEasy(CURL *easy);

private:
    CurlMulti();
    static int socketCallback(CURL *easy, curl_socket_t fd, int what, void *userp, void *socketp);
    static int timerCallback(CURLM *multi, long timeoutMs, void *userp);
    void watch(curl_socket_t fd, int what);
    void socketAction(curl_socket_t fd, int events);
    void collectDone();
    void deliver();
    void runScheduled();

    struct Watch {
        QSocketNotifier *read = nullptr;
        QSocketNotifier *write = nullptr;
    };

    CURLM *_multi = nullptr;
    CURLSH *_share = nullptr;
    QTimer _timer;
    std::unordered_map<curl_socket_t, Watch> _watches;
    QList<QPointer<CurlNetworkReply>> _dirty;
    QList<QPointer<CurlNetworkReply>> _resume;
    std::vector<CURL *> _spareEasies;
    bool _scheduled = false;
};

}

#include "curlmulti.h"

#include "curlnetworkreply.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QSocketNotifier>
#include <QThread>

#include <mutex>

namespace Brelo {

Q_LOGGING_CATEGORY(lcCurlMulti, "pellarin.sync.curlmulti", QtInfoMsg)

namespace {
    thread_local CurlMulti *s_instance = nullptr;
}

CurlMulti *CurlMulti::forThisThread()
{
    if (!s_instance) {
        static std::once_flag once;
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        s_instance = new CurlMulti;
        // The main thread's instance lives as long as the process; a worker's goes with it.
        QThread *thread = QThread::currentThread();
        if (QCoreApplication::instance() && thread != QCoreApplication::instance()->thread()) {
            CurlMulti *instance = s_instance;
            QObject::connect(
                thread, &QThread::finished, instance,
                [instance] {
                    s_instance = nullptr;
                    delete instance;
                },
                Qt::DirectConnection);
        }
    }
    return s_instance;
}

CurlMulti::CurlMulti()
{
    _multi = curl_multi_init();
    curl_multi_setopt(_multi, CURLMOPT_SOCKETFUNCTION, &CurlMulti::socketCallback);
    curl_multi_setopt(_multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(_multi, CURLMOPT_TIMERFUNCTION, &CurlMulti::timerCallback);
    curl_multi_setopt(_multi, CURLMOPT_TIMERDATA, this);
    // One thread only: no locks for what the handles share.
    _share = curl_share_init();
    curl_share_setopt(_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    _timer.setSingleShot(true);
    connect(&_timer, &QTimer::timeout, this, [this] { socketAction(CURL_SOCKET_TIMEOUT, 0); });
}

CurlMulti::~CurlMulti()
{
    for (CURL *easy : _spareEasies)
        curl_easy_cleanup(easy);
    for (auto &entry : _watches) {
        delete entry.second.read;
        delete entry.second.write;
    }
    curl_multi_cleanup(_multi);
    curl_share_cleanup(_share);
}

namespace {
    // As many as transfers run at once, and some more.
    const size_t kMaxSpareEasies = 32;
}

CURL *CurlMulti::takeEasy()
{
    if (_spareEasies.empty())
        return curl_easy_init();
    CURL *easy = _spareEasies.back();
    _spareEasies.pop_back();
    return easy;
}

void CurlMulti::giveBackEasy(CURL *easy)
{
    if (!easy)
        return;
    if (_spareEasies.size() >= kMaxSpareEasies) {
        curl_easy_cleanup(easy);
        return;
    }
    // Nothing of the last request (headers, callbacks and their data, credentials) stays set.
    curl_easy_reset(easy);
    _spareEasies.push_back(easy);
}

void CurlMulti::add(CurlNetworkReply *reply)
{
    const CURLMcode code = curl_multi_add_handle(_multi, reply->easy());
    if (code != CURLM_OK)
        qCWarning(lcCurlMulti) << "Could not add a transfer:" << curl_multi_strerror(code);
}

void CurlMulti::remove(CurlNetworkReply *reply)
{
    curl_multi_remove_handle(_multi, reply->easy());
}

void CurlMulti::markDirty(CurlNetworkReply *reply)
{
    _dirty.append(reply);
}

void CurlMulti::scheduleResume(CurlNetworkReply *reply)
{
    _resume.append(reply);
    if (_scheduled)
        return;
    _scheduled = true;
    QMetaObject::invokeMethod(this, &CurlMulti::runScheduled, Qt::QueuedConnection);
}

void CurlMulti::runScheduled()
{
    _scheduled = false;
    const QList<QPointer<CurlNetworkReply>> resume = std::exchange(_resume, {});
    for (const auto &reply : resume) {
        if (reply)
            reply->resume();
    }
    collectDone();
    deliver();
}

int CurlMulti::socketCallback(CURL *, curl_socket_t fd, int what, void *userp, void *)
{
    static_cast<CurlMulti *>(userp)->watch(fd, what);
    return 0;
}

int CurlMulti::timerCallback(CURLM *, long timeoutMs, void *userp)
{
    auto *self = static_cast<CurlMulti *>(userp);
    if (timeoutMs < 0)
        self->_timer.stop();
    else
        self->_timer.start(int(qMin<long>(timeoutMs, 24L * 3600 * 1000)));
    return 0;
}

void CurlMulti::watch(curl_socket_t fd, int what)
{
    Watch &w = _watches[fd];
    // Called from inside a notifier's own signal too: notifiers are disabled, never deleted here.
    auto set = [this, fd](QSocketNotifier *&notifier, QSocketNotifier::Type type, bool on, int event) {
        if (on && !notifier) {
            notifier = new QSocketNotifier(fd, type, this);
            connect(notifier, &QSocketNotifier::activated, this, [this, fd, event] { socketAction(fd, event); });
        }
        if (notifier)
            notifier->setEnabled(on);
    };
    if (what == CURL_POLL_REMOVE) {
        for (QSocketNotifier *n : { w.read, w.write }) {
            if (n) {
                n->setEnabled(false);
                n->deleteLater();
            }
        }
        _watches.erase(fd);
        return;
    }
    set(w.read, QSocketNotifier::Read, what == CURL_POLL_IN || what == CURL_POLL_INOUT, CURL_CSELECT_IN);
    set(w.write, QSocketNotifier::Write, what == CURL_POLL_OUT || what == CURL_POLL_INOUT, CURL_CSELECT_OUT);
}

void CurlMulti::socketAction(curl_socket_t fd, int events)
{
    int running = 0;
    curl_multi_socket_action(_multi, fd, events, &running);
    collectDone();
    deliver();
}

void CurlMulti::collectDone()
{
    int left = 0;
    while (CURLMsg *msg = curl_multi_info_read(_multi, &left)) {
        if (msg->msg != CURLMSG_DONE)
            continue;
        CurlNetworkReply *reply = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &reply);
        const CURLcode result = msg->data.result;
        // The message lives in the multi handle only until the transfer is removed.
        if (reply)
            reply->transferDone(result);
    }
}

void CurlMulti::deliver()
{
    // A slot may start, abort or delete replies: each pass takes the list as it is then.
    while (!_dirty.isEmpty()) {
        const QList<QPointer<CurlNetworkReply>> dirty = std::exchange(_dirty, {});
        for (const auto &reply : dirty) {
            if (reply)
                reply->deliver();
        }
    }
}

}

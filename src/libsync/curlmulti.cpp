#include "curlmulti.h"

#include "curlinbox.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QSocketNotifier>
#include <QThread>

#include <algorithm>
#include <climits>
#include <map>

namespace Brelo {

Q_LOGGING_CATEGORY(lcCurlMulti, "pellarin.sync.curlmulti", QtInfoMsg)

namespace {
    thread_local CurlMulti *s_instance = nullptr;

    // The transfer thread and its instance; the mutex keeps a command from reaching an instance
    // that is being stopped.
    std::mutex s_transferMutex;
    QThread *s_transferThread = nullptr;
    CurlMulti *s_transferMulti = nullptr;

    void initCurlOnce()
    {
        static std::once_flag once;
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    }

    // As many as transfers run at once, and some more.
    const size_t kMaxSpareEasies = 32;
}

CurlMulti *CurlMulti::forThisThread()
{
    if (!s_instance) {
        initCurlOnce();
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

int CurlMulti::parallelFromEnvironment()
{
    static const int fromEnv = [] {
        bool ok = false;
        const qulonglong value = qEnvironmentVariable("VERDANE_MAX_PARALLEL").toULongLong(&ok);
        return ok ? int(qMin<qulonglong>(value, INT_MAX)) : 0;
    }();
    return fromEnv;
}

int CurlMulti::sharedSlots()
{
    const int fromEnv = parallelFromEnvironment();
    return fromEnv > 0 ? fromEnv : 6;
}

CurlMulti *CurlMulti::transferThread()
{
    std::lock_guard<std::mutex> lock(s_transferMutex);
    if (s_transferMulti)
        return s_transferMulti;
    if (!QCoreApplication::instance())
        return nullptr;
    initCurlOnce();
    auto *thread = new QThread;
    thread->setObjectName(QStringLiteral("curl transfers"));
    auto *multi = new CurlMulti;
    multi->moveToThread(thread);
    // Made and ended on its own thread, as its notifiers must be.
    QObject::connect(
        thread, &QThread::finished, multi, [multi] { delete multi; }, Qt::DirectConnection);
    thread->start();
    s_transferThread = thread;
    s_transferMulti = multi;
    qAddPostRoutine(&CurlMulti::stopTransferThread);
    return multi;
}

void CurlMulti::stopTransferThread()
{
    QThread *thread = nullptr;
    {
        std::lock_guard<std::mutex> lock(s_transferMutex);
        thread = std::exchange(s_transferThread, nullptr);
        s_transferMulti = nullptr;
    }
    if (!thread)
        return;
    thread->quit();
    thread->wait();
    delete thread;
}

CurlMulti::CurlMulti()
    : _timer(new QTimer(this))
{
    _multi = curl_multi_init();
    curl_multi_setopt(_multi, CURLMOPT_SOCKETFUNCTION, &CurlMulti::socketCallback);
    curl_multi_setopt(_multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(_multi, CURLMOPT_TIMERFUNCTION, &CurlMulti::timerCallback);
    curl_multi_setopt(_multi, CURLMOPT_TIMERDATA, this);
    // Used by the multi's thread only: no locks for what the handles share.
    _share = curl_share_init();
    curl_share_setopt(_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    _timer->setSingleShot(true);
    connect(_timer, &QTimer::timeout, this, [this] { socketAction(CURL_SOCKET_TIMEOUT, 0); });
}

CurlMulti::~CurlMulti()
{
    for (auto &entry : _active) {
        curl_multi_remove_handle(_multi, entry.first->easy());
        curl_easy_cleanup(entry.first->releaseEasy());
    }
    _active.clear();
    for (CURL *easy : _spareEasies)
        curl_easy_cleanup(easy);
    for (auto &entry : _watches) {
        delete entry.second.read;
        delete entry.second.write;
    }
    curl_multi_cleanup(_multi);
    curl_share_cleanup(_share);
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

void CurlMulti::toTransferThread(Command what, const CurlTransferPtr &transfer)
{
    std::lock_guard<std::mutex> lock(s_transferMutex);
    if (s_transferMulti)
        s_transferMulti->command(what, transfer);
}

void CurlMulti::command(Command what, const CurlTransferPtr &transfer)
{
    if (QThread::currentThread() == thread() && what != Command::Resume) {
        // On the multi's own thread (outside curl's callbacks, as every caller is) at once.
        if (what == Command::Start) {
            doStart(transfer);
        } else {
            removeTransfer(transfer.get());
            // A freed shared slot is filled from the event loop, outside the caller.
            if (!_waitingForSlot.empty())
                QMetaObject::invokeMethod(
                    this,
                    [this] {
                        collectAndRefill();
                        deliver();
                    },
                    Qt::QueuedConnection);
        }
        return;
    }
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(_commandMutex);
        _commands.emplace_back(what, transfer);
        wake = !std::exchange(_commandsPosted, true);
    }
    if (wake)
        QMetaObject::invokeMethod(this, &CurlMulti::runCommands, Qt::QueuedConnection);
}

void CurlMulti::runCommands()
{
    std::vector<std::pair<Command, CurlTransferPtr>> commands;
    {
        std::lock_guard<std::mutex> lock(_commandMutex);
        _commandsPosted = false;
        commands.swap(_commands);
    }
    bool started = false;
    for (const auto &entry : commands) {
        switch (entry.first) {
        case Command::Start:
            doStart(entry.second);
            started = true;
            break;
        case Command::Cancel:
            removeTransfer(entry.second.get());
            break;
        case Command::Resume:
            if (_active.count(entry.second.get()))
                entry.second->resume();
            break;
        }
    }
    if (started) {
        // New transfers are due at once: they go out now, not after a zero timer's round trip
        // through the event loop. curl acts on expired timers only.
        int running = 0;
        curl_multi_socket_action(_multi, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    collectAndRefill();
    deliver();
}

void CurlMulti::collectAndRefill()
{
    do {
        collectDone();
    } while (startWaiting());
}

bool CurlMulti::startWaiting()
{
    bool started = false;
    while (int(_inSharedSlot.size()) < sharedSlots() && !_waitingForSlot.empty()) {
        const CurlTransferPtr next = std::move(_waitingForSlot.front());
        _waitingForSlot.pop_front();
        doStart(next);
        started = true;
    }
    if (!started)
        return false;
    int running = 0;
    curl_multi_socket_action(_multi, CURL_SOCKET_TIMEOUT, 0, &running);
    return true;
}

void CurlMulti::doStart(const CurlTransferPtr &transfer)
{
    // Cancelled before it reached this thread: it never goes out.
    if (transfer->isCancelled())
        return;
    if (transfer->sharesSlot() && int(_inSharedSlot.size()) >= sharedSlots()) {
        _waitingForSlot.push_back(transfer);
        return;
    }
    CURL *easy = takeEasy();
    CURLMcode code = CURLM_OUT_OF_MEMORY;
    if (easy) {
        transfer->setUp(this, easy);
        code = curl_multi_add_handle(_multi, easy);
        if (code == CURLM_OK) {
            _active.emplace(transfer.get(), transfer);
            if (transfer->sharesSlot())
                _inSharedSlot.insert(transfer.get());
            return;
        }
        giveBackEasy(transfer->releaseEasy());
    } else {
        transfer->setUp(this, nullptr);
    }
    qCWarning(lcCurlMulti) << "Could not start a transfer:" << curl_multi_strerror(code);
    transfer->finish(CURLE_FAILED_INIT);
    // Told from the event loop: the caller may be the reply's constructor.
    QMetaObject::invokeMethod(this, &CurlMulti::deliver, Qt::QueuedConnection);
}

void CurlMulti::removeTransfer(CurlTransfer *transfer)
{
    auto it = _active.find(transfer);
    if (it == _active.end()) {
        // Cancelled while it waited for a slot.
        const auto waiting = std::find_if(_waitingForSlot.begin(), _waitingForSlot.end(),
            [transfer](const CurlTransferPtr &entry) { return entry.get() == transfer; });
        if (waiting != _waitingForSlot.end())
            _waitingForSlot.erase(waiting);
        return;
    }
    // The slot it frees is filled once curl has returned (see collectAndRefill).
    _inSharedSlot.erase(transfer);
    const CurlTransferPtr keep = std::move(it->second);
    _active.erase(it);
    curl_multi_remove_handle(_multi, transfer->easy());
    giveBackEasy(transfer->releaseEasy());
}

void CurlMulti::markDirty(CurlTransfer *transfer)
{
    _dirty.push_back(transfer->shared_from_this());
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
        self->_timer->stop();
    else
        self->_timer->start(int(qMin<long>(timeoutMs, 24L * 3600 * 1000)));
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
    collectAndRefill();
    deliver();
}

void CurlMulti::collectDone()
{
    int left = 0;
    while (CURLMsg *msg = curl_multi_info_read(_multi, &left)) {
        if (msg->msg != CURLMSG_DONE)
            continue;
        CurlTransfer *transfer = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &transfer);
        const CURLcode result = msg->data.result;
        // The message lives in the multi handle only until the transfer is removed.
        if (transfer && _active.count(transfer)) {
            transfer->finish(result);
            removeTransfer(transfer);
        }
    }
}

void CurlMulti::deliver()
{
    if (_dirty.empty())
        return;
    // One post per inbox for all it has news of in this pass.
    std::map<CurlInbox *, std::vector<CurlTransferPtr>> byInbox;
    for (CurlTransferPtr &transfer : _dirty) {
        transfer->takeDirty();
        if (transfer->markQueued())
            byInbox[transfer->inbox()].push_back(std::move(transfer));
    }
    _dirty.clear();
    for (auto &entry : byInbox)
        entry.first->post(std::move(entry.second));
}

}

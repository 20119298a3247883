#pragma once

#include "obrisksynclib.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace Brelo {

/**
 * The file system calls that put a new download's finished temporary at its place, made on a
 * thread of their own so that the thread that schedules transfers does not wait on directory
 * look-ups. Tasks run in the order they were given; each one's
 * result is handed back to the thread that made this object, and dropped there when the task's
 * context object is gone. Both directions go in batches: a thread is woken only when its queue
 * was empty, and the worker not before a short wait that gathers the tasks given meanwhile.
 * Tasks are given on the owner's thread. The destructor waits for the tasks that are running or
 * queued.
 */
class OBRISKSYNC_EXPORT DownloadFileWork {
public:
    // Of a finished temporary after its time was set; a rename keeps size and inode.
    struct StampedTemporary {
        bool haveStat = false; // else only modtime is known
        qint64 modtime = 0; // what the file system kept
        quint64 size = 0;
        quint64 inode = 0;
        unsigned mode = 0;
    };
    // Sets the temporary's time and takes one look at it.
    static StampedTemporary stampTemporary(const QString &tmpPath, time_t modtime);

    // What finishing a new file did.
    struct NewFileResult : StampedTemporary {
        bool renamed = false;
        // The rename was refused because something now stands at the target.
        bool targetExists = false;
        // Writing a body held in memory to its temporary failed (a full disk); nothing is left.
        bool writeFailed = false;
        // The task's record step ran after the rename (it runs only with the look at the
        // temporary), and whether it succeeded.
        bool recordStepRan = false;
        bool recorded = false;
        QString error;
    };
    // Run on the work thread right after the file took its place, with what the look at the
    // temporary found; true when it succeeded. A file's journal record is written here.
    using RecordStep = std::function<bool(const NewFileResult &)>;

    DownloadFileWork();
    ~DownloadFileWork();
    DownloadFileWork(const DownloadFileWork &) = delete;
    DownloadFileWork &operator=(const DownloadFileWork &) = delete;

    // Sets the temporary's time and write permission, then renames it to target without ever
    // replacing what is there.
    void finishNewFile(const QString &tmpPath, const QString &target, time_t modtime, bool readOnly, QObject *context,
        std::function<void(const NewFileResult &)> done, RecordStep record = RecordStep());

    // The same for a small body that was held in memory: written to a fresh hidden temporary in
    // the target's folder first, which goes again when anything fails. placed, when given, is
    // set as soon as the file is at its place (before the record step and the hand-back).
    void finishNewFileFromMemory(const QByteArray &body, const QString &target, time_t modtime, bool readOnly,
        QObject *context, std::function<void(const NewFileResult &)> done, RecordStep record = RecordStep(),
        std::shared_ptr<std::atomic<bool>> placed = nullptr);

    // Tasks given whose result has not been handed back yet (on the owner's thread).
    int unfinished() const { return _unfinished; }

    // Test seam: bodies held in memory go through a named temporary only.
    static void setUnnamedFilesEnabled(bool enabled) { s_unnamedFiles.store(enabled); }

    // Test seams: holds every task back until released, to look at the state in between; the
    // tasks not started yet.
    void setHeld(bool held);
    int queuedTasks();

private:
    static NewFileResult finishNewFileNow(const QString &tmpPath, const QString &target, time_t modtime, bool readOnly);
    // Places a body through a file without a name, linked to target; false when this file
    // system offers none, and nothing was done.
    static bool placeThroughUnnamedFile(
        const QByteArray &body, const QString &target, time_t modtime, bool readOnly, NewFileResult *result);
    static NewFileResult finishNewFileFromMemoryNow(
        const QByteArray &body, const QString &target, time_t modtime, bool readOnly, std::atomic<bool> *placed);
    void queue(std::function<NewFileResult()> work, QObject *context, std::function<void(const NewFileResult &)> done,
        RecordStep record);
    void run(std::function<void()> task);
    // In the worker: hands a result to the owner's thread.
    void post(std::function<void()> result);
    void work();
    void deliver();

    // Receives the batches in the owner's thread; results for it are dropped when it goes.
    QObject _inbox;
    // Wakes the sleeping worker for a batch; a wake is due.
    QTimer *_wakeTimer = nullptr;
    bool _wakeDue = false;
    int _unfinished = 0;
    std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<std::function<void()>> _tasks;
    std::deque<std::function<void()>> _results;
    bool _deliveryPosted = false;
    bool _held = false;
    bool _stop = false;
    static std::atomic<bool> s_unnamedFiles;
    bool _sleeping = false;
    std::thread _thread;
};

}

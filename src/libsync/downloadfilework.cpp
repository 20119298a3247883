#include "downloadfilework.h"

#include "filesystem.h"

#include <QFile>
#include <QMetaObject>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <utility>

namespace Brelo {

DownloadFileWork::DownloadFileWork()
    : _thread([this] { work(); })
{
}

DownloadFileWork::~DownloadFileWork()
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _held = false;
        _stop = true;
    }
    _wake.notify_one();
    _thread.join();
}

void DownloadFileWork::setHeld(bool held)
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _held = held;
    }
    _wake.notify_one();
}

int DownloadFileWork::queuedTasks()
{
    std::lock_guard<std::mutex> lock(_mutex);
    return int(_tasks.size());
}

void DownloadFileWork::run(std::function<void()> task)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _tasks.push_back(std::move(task));
        wake = _sleeping;
    }
    // A worker that is busy or still looking for more does not need the system call.
    if (wake)
        _wake.notify_one();
}

void DownloadFileWork::work()
{
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;) {
        if (_tasks.empty() && !_stop) {
            // Tasks come in quick runs while downloads finish: look again for a moment before
            // sleeping, so that the thread giving them seldom has to wake this one.
            lock.unlock();
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
            while (std::chrono::steady_clock::now() < until) {
                std::this_thread::yield();
                std::lock_guard<std::mutex> peek(_mutex);
                if (!_tasks.empty())
                    break;
            }
            lock.lock();
        }
        _sleeping = true;
        _wake.wait(lock, [this] { return _stop || (!_held && !_tasks.empty()); });
        _sleeping = false;
        if (_tasks.empty() || _held)
            return; // stopping, and nothing queued is left to run
        std::function<void()> task = std::move(_tasks.front());
        _tasks.pop_front();
        lock.unlock();
        task();
        lock.lock();
    }
}

void DownloadFileWork::post(std::function<void()> result)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _results.push_back(std::move(result));
    if (_deliveryPosted)
        return;
    _deliveryPosted = true;
    // The inbox lives until the worker has stopped, so it is whole here.
    QMetaObject::invokeMethod(
        &_inbox, [this] { deliver(); }, Qt::QueuedConnection);
}

void DownloadFileWork::deliver()
{
    std::deque<std::function<void()>> results;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        results.swap(_results);
        _deliveryPosted = false;
    }
    for (auto &result : results)
        result();
}

void DownloadFileWork::finishNewFile(const QString &tmpPath, const QString &target, time_t modtime, bool readOnly,
    QObject *context, std::function<void(const NewFileResult &)> done)
{
    QPointer<QObject> guard = context;
    run([this, tmpPath, target, modtime, readOnly, guard, done = std::move(done)]() {
        const NewFileResult result = finishNewFileNow(tmpPath, target, modtime, readOnly);
        post([guard, done, result]() {
            if (guard)
                done(result);
        });
    });
}

DownloadFileWork::StampedTemporary DownloadFileWork::stampTemporary(const QString &tmpPath, time_t modtime)
{
    StampedTemporary stamped;
    FileSystem::setModTime(tmpPath, modtime);
    // One look at the temporary gives what the file system kept of the time, and the size and
    // inode the file keeps through a rename.
    struct stat tmpStat;
    stamped.haveStat = ::lstat(QFile::encodeName(tmpPath).constData(), &tmpStat) == 0 && tmpStat.st_mtime != 0;
    if (stamped.haveStat) {
        stamped.modtime = qint64(tmpStat.st_mtime);
        stamped.size = quint64(tmpStat.st_size);
        stamped.inode = quint64(tmpStat.st_ino);
        stamped.mode = unsigned(tmpStat.st_mode);
    } else {
        stamped.modtime = qint64(FileSystem::getModTime(tmpPath));
    }
    return stamped;
}

DownloadFileWork::NewFileResult DownloadFileWork::finishNewFileNow(
    const QString &tmpPath, const QString &target, time_t modtime, bool readOnly)
{
    NewFileResult result;
    static_cast<StampedTemporary &>(result) = stampTemporary(tmpPath, modtime);
    if (result.haveStat)
        FileSystem::setFileReadOnlyWeak(tmpPath, readOnly, result.mode);
    else
        FileSystem::setFileReadOnlyWeak(tmpPath, readOnly);
    // Discovery found nothing at the target: the rename refuses to replace anything, so a file
    // made there since is never overwritten.
    result.renamed = FileSystem::rename(tmpPath, target, &result.error);
    if (!result.renamed)
        result.targetExists = FileSystem::fileExists(target);
    else if (!result.haveStat)
        result.size = quint64(FileSystem::getSize(target));
    return result;
}

}

#include "downloadfilework.h"

#include "filesystem.h"
#include "propagatedownload.h"

#include <QFile>
#include <QMetaObject>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace Brelo {

std::atomic<bool> DownloadFileWork::s_unnamedFiles { true };

namespace {
    // Putting a file in place is off the transfers' path (a transfer's slot is free once its body
    // is in), so a wait this short costs no throughput, while waking the worker for every small
    // file cost the scheduling thread more than the rest of handing the file over.
    constexpr int kWakeDelayMsec = 2;

    // Writes all of body to fd; the error, or 0.
    int writeWhole(int fd, const QByteArray &body)
    {
        const char *data = body.constData();
        qint64 left = body.size();
        while (left > 0) {
            const ssize_t written = ::write(fd, data, size_t(left));
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0) {
                // A short write carries no error; the next one says why (a full disk).
                return written < 0 ? errno : ENOSPC;
            }
            data += written;
            left -= written;
        }
        return 0;
    }

    // What one look at a file just stamped tells; false when the look failed or found no time.
    bool readStamp(int statResult, const struct stat &st, DownloadFileWork::StampedTemporary *stamped)
    {
        stamped->haveStat = statResult == 0 && st.st_mtime != 0;
        if (stamped->haveStat) {
            stamped->modtime = qint64(st.st_mtime);
            stamped->size = quint64(st.st_size);
            stamped->inode = quint64(st.st_ino);
            stamped->mode = unsigned(st.st_mode);
        }
        return stamped->haveStat;
    }
}

DownloadFileWork::DownloadFileWork()
    : _wakeTimer(new QTimer(&_inbox))
    , _thread([this] { work(); })
{
    _wakeTimer->setSingleShot(true);
    _wakeTimer->setInterval(kWakeDelayMsec);
    QObject::connect(_wakeTimer, &QTimer::timeout, &_inbox, [this] {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _wakeDue = false;
        }
        _wake.notify_one();
    });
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
        wake = _sleeping && !_wakeDue;
        if (wake)
            _wakeDue = true;
    }
    // A worker that is busy or still looking for more does not need the system call; a sleeping
    // one is woken once for what comes in the next moments.
    if (wake)
        _wakeTimer->start();
}

void DownloadFileWork::work()
{
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;) {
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
    for (auto &result : results) {
        --_unfinished;
        result();
    }
}

void DownloadFileWork::queue(std::function<NewFileResult()> work, QObject *context,
    std::function<void(const NewFileResult &)> done, RecordStep record)
{
    QPointer<QObject> guard = context;
    ++_unfinished;
    run([this, work = std::move(work), guard, done = std::move(done), record = std::move(record)]() {
        NewFileResult result = work();
        // Only a file in place is recorded, and only with its size and inode known.
        if (record && result.renamed && result.haveStat) {
            result.recordStepRan = true;
            result.recorded = record(result);
        }
        post([guard, done, result]() {
            if (guard)
                done(result);
        });
    });
}

void DownloadFileWork::finishNewFile(const QString &tmpPath, const QString &target, time_t modtime, bool readOnly,
    QObject *context, std::function<void(const NewFileResult &)> done, RecordStep record)
{
    queue([=] { return finishNewFileNow(tmpPath, target, modtime, readOnly); }, context, std::move(done),
        std::move(record));
}

void DownloadFileWork::finishNewFileFromMemory(const QByteArray &body, const QString &target, time_t modtime,
    bool readOnly, QObject *context, std::function<void(const NewFileResult &)> done, RecordStep record,
    std::shared_ptr<std::atomic<bool>> placed)
{
    queue([=] { return finishNewFileFromMemoryNow(body, target, modtime, readOnly, placed.get()); }, context,
        std::move(done), std::move(record));
}

DownloadFileWork::StampedTemporary DownloadFileWork::stampTemporary(const QString &tmpPath, time_t modtime)
{
    StampedTemporary stamped;
    FileSystem::setModTime(tmpPath, modtime);
    // One look at the temporary gives what the file system kept of the time, and the size and
    // inode the file keeps through a rename.
    struct stat tmpStat;
    if (!readStamp(::lstat(QFile::encodeName(tmpPath).constData(), &tmpStat), tmpStat, &stamped))
        stamped.modtime = qint64(FileSystem::getModTime(tmpPath));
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

bool DownloadFileWork::placeThroughUnnamedFile(
    const QByteArray &body, const QString &target, time_t modtime, bool readOnly, NewFileResult *result)
{
#ifdef O_TMPFILE
    // A file without a name in the target's folder, written and stamped, then linked to the
    // target: one directory change instead of a temporary's creation and its rename, and a
    // crash leaves nothing behind. Linking never replaces what is there.
    const QByteArray targetPath = QFile::encodeName(target);
    const int slash = targetPath.lastIndexOf('/');
    const QByteArray folder = slash > 0 ? targetPath.left(slash) : QByteArray(slash == 0 ? "/" : ".");
    const int fd = ::open(folder.constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0)
        return false; // not offered here: the named temporary does it, and tells any error
    const int error = writeWhole(fd, body);
    if (error != 0) {
        ::close(fd);
        result->writeFailed = true;
        result->error = qt_error_string(error);
        return true;
    }
    const struct timespec times[2] = { { modtime, 0 }, { modtime, 0 } };
    if (::futimens(fd, times) != 0) {
        ::close(fd);
        return false;
    }
    struct stat st;
    if (!readStamp(::fstat(fd, &st), st, result)) {
        ::close(fd);
        *result = NewFileResult();
        return false;
    }
    const mode_t wanted = mode_t(FileSystem::readOnlyWeakPermissions(result->mode, readOnly));
    if (wanted != (st.st_mode & 07777))
        ::fchmod(fd, wanted);
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
    const bool linked = ::linkat(AT_FDCWD, self.constData(), AT_FDCWD, targetPath.constData(), AT_SYMLINK_FOLLOW) == 0;
    const int linkError = errno;
    ::close(fd);
    if (linked) {
        result->renamed = true;
        return true;
    }
    if (linkError == EEXIST && FileSystem::fileExists(target)) {
        result->targetExists = true;
        return true;
    }
    // No /proc, or a file system that links no such file: the named temporary then.
    *result = NewFileResult();
    return false;
#else
    Q_UNUSED(body);
    Q_UNUSED(target);
    Q_UNUSED(modtime);
    Q_UNUSED(readOnly);
    Q_UNUSED(result);
    return false;
#endif
}

DownloadFileWork::NewFileResult DownloadFileWork::finishNewFileFromMemoryNow(
    const QByteArray &body, const QString &target, time_t modtime, bool readOnly, std::atomic<bool> *placed)
{
    NewFileResult result;
    if (s_unnamedFiles.load(std::memory_order_relaxed)
        && placeThroughUnnamedFile(body, target, modtime, readOnly, &result)) {
        if (result.renamed && placed)
            placed->store(true);
        return result;
    }
    // Never on top of a file that took the name: another name then.
    QString tmpPath;
    int fd = -1;
    for (int attempt = 0; attempt < 5 && fd < 0; ++attempt) {
        tmpPath = createDownloadTmpFileName(target);
        fd = ::open(QFile::encodeName(tmpPath).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        result.writeFailed = true;
        result.error = qt_error_string(errno);
        return result;
    }
    int error = writeWhole(fd, body);
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error != 0) {
        ::unlink(QFile::encodeName(tmpPath).constData());
        result.writeFailed = true;
        result.error = qt_error_string(error);
        return result;
    }
    result = finishNewFileNow(tmpPath, target, modtime, readOnly);
    // Nobody else knows the temporary: it must not stay when it did not take its place.
    if (!result.renamed)
        ::unlink(QFile::encodeName(tmpPath).constData());
    else if (placed)
        placed->store(true);
    return result;
}

}

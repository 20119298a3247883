/*
 * Keeps a list of the process ids running under one application id in shared memory, and gives the
 * process a local peer that others can message. The constructor attaches to the list, notes the
 * first other process that answers, adds its own id and starts its peer; the destructor writes the
 * list back without itself and without ids that no longer answer. Both take the write lock on the
 * same lock file before they touch the list. Queries and messages go through a short-lived
 * QtLocalPeer built for the target pid.
 */
#include "qtsingleapplication.h"
#include "qtlocalpeer.h"
#include "qtlockedfile.h"

#include <QDebug>
#include <QDir>
#include <QFileOpenEvent>
#include <QSharedMemory>
#include <QWidget>

namespace SharedTools {

namespace {
    const int instancesSizeC = 1024;
    // 1024 / 8 gives 128 slots. The list ends with a 0, so at most 127 ids fit.
    const int instanceSlotsC = instancesSizeC / int(sizeof(qint64));

    // TMPDIR belongs to the whole process, so the change lasts only for one scope. An unset
    // variable is unset again rather than left empty.
    class ScopedTempPath {
    public:
        explicit ScopedTempPath(const QString &path)
            : _saved(qgetenv("TMPDIR"))
            , _wasSet(qEnvironmentVariableIsSet("TMPDIR"))
        {
            qputenv("TMPDIR", QFile::encodeName(path));
        }
        ~ScopedTempPath()
        {
            if (_wasSet)
                qputenv("TMPDIR", _saved);
            else
                qunsetenv("TMPDIR");
        }

    private:
        QByteArray _saved;
        bool _wasSet;
    };
}

QtSingleApplication::QtSingleApplication(const QString &appId, int &argc, char **argv)
    : QApplication(argc, argv)
    , _appId(appId)
{
    const QString folder = QtLocalPeer::runtimeDirectory();
    if (folder.isEmpty()) {
        qWarning() << "Failed to initialize instances shared memory: no private folder for its key";
        return;
    }
    _instances = new QSharedMemory(this);
    bool created = false;
    {
        // The segment and its lock are found through key files made in the temporary folder.
        // In a shared folder another user could plant them and keep us out of the list, so
        // they are made in our private folder instead.
        const ScopedTempPath privateTemp(folder);
        _instances->setKey(QtLocalPeer::appSessionId(_appId));
        // create() fails when the segment already exists, and attach() then joins it. Only the
        // creator may empty the list below.
        created = _instances->create(instancesSizeC, QSharedMemory::ReadWrite);
        if (!created && !_instances->attach(QSharedMemory::ReadWrite)) {
            qWarning() << "Failed to initialize instances shared memory: " << _instances->errorString();
            delete _instances;
            _instances = nullptr;
            return;
        }
    }

    QtLockedFile lockfile(instancesLockFilename());
    lockfile.open(QtLockedFile::ReadWrite);
    lockfile.lock(QtLockedFile::WriteLock);

    auto *pids = static_cast<qint64 *>(_instances->data());
    if (created)
        pids[0] = 0;
    const qint64 ownPid = QCoreApplication::applicationPid();
    int slot = 0;
    // With 410 (dead), 522 (alive), 0 in the list, _firstPeer becomes 522, the own id goes into
    // slot 2 and the 0 into slot 3. Stopping at slot 127 keeps the write to slot + 1 inside the
    // segment.
    for (; slot < instanceSlotsC - 1 && pids[slot] != 0; ++slot) {
        // An entry with our own id is left over from an earlier process that had it.
        if (_firstPeer == -1 && !created && pids[slot] != ownPid && isRunning(pids[slot]))
            _firstPeer = pids[slot];
    }
    if (slot < instanceSlotsC - 1) {
        pids[slot] = ownPid;
        pids[slot + 1] = 0;
    } else {
        qWarning() << "The instance list is full; this process runs without being registered";
    }

    _pidPeer = new QtLocalPeer(this, _appId, ownPid);
    connect(_pidPeer, &QtLocalPeer::messageReceived, this, &QtSingleApplication::messageReceived);
    // Called for its effect, not its answer: it tries to take the name and listen. This happens
    // under the lock, so the next process to read the list finds this id answering.
    _pidPeer->isClient();

    lockfile.unlock();
}

QtSingleApplication::~QtSingleApplication()
{
    if (!_instances)
        return;
    const qint64 ownPid = QCoreApplication::applicationPid();
    QtLockedFile lockfile(instancesLockFilename());
    lockfile.open(QtLockedFile::ReadWrite);
    lockfile.lock(QtLockedFile::WriteLock);
    auto *pids = static_cast<qint64 *>(_instances->data());
    int kept = 0;
    for (int i = 0; i < instanceSlotsC - 1 && pids[i] != 0; ++i) {
        // Compacts in place: kept never runs ahead of i, so no unread entry is overwritten.
        if (pids[i] != ownPid && isRunning(pids[i]))
            pids[kept++] = pids[i];
    }
    pids[kept] = 0;
    lockfile.unlock();
}

QString QtSingleApplication::instancesLockFilename() const
{
    return QDir(QtLocalPeer::runtimeDirectory())
        .filePath(QtLocalPeer::appSessionId(_appId) + QLatin1String("-instances"));
}

bool QtSingleApplication::event(QEvent *event)
{
    if (event->type() == QEvent::FileOpen) {
        auto *foe = static_cast<QFileOpenEvent *>(event);
        emit fileOpenRequest(foe->file());
        return true;
    }
    return QApplication::event(event);
}

bool QtSingleApplication::isRunning(qint64 pid)
{
    if (pid == -1) {
        pid = _firstPeer;
        if (pid == -1)
            return false;
    }
    QtLocalPeer peer(this, _appId, pid);
    return peer.isClient();
}

bool QtSingleApplication::sendMessage(const QString &message, int timeout, qint64 pid)
{
    if (pid == -1) {
        pid = _firstPeer;
        if (pid == -1)
            return false;
    }
    QtLocalPeer peer(this, _appId, pid);
    return peer.sendMessage(message, timeout, _block);
}

QString QtSingleApplication::applicationId() const
{
    return _appId;
}

void QtSingleApplication::setBlock(bool value)
{
    _block = value;
}

// The window is remembered even without a peer, so direct calls of activateWindow() still work.
// The unique connection keeps repeated calls from activating the window several times per message.
void QtSingleApplication::setActivationWindow(QWidget *window, bool activateOnMessage)
{
    _actWin = window;
    if (!_pidPeer)
        return;
    if (activateOnMessage)
        connect(
            _pidPeer, &QtLocalPeer::messageReceived, this, &QtSingleApplication::activateWindow, Qt::UniqueConnection);
    else
        disconnect(_pidPeer, &QtLocalPeer::messageReceived, this, &QtSingleApplication::activateWindow);
}

QWidget *QtSingleApplication::activationWindow() const
{
    return _actWin;
}

void QtSingleApplication::activateWindow()
{
    if (!_actWin)
        return;
    // Clears only the minimized bit, so a maximized window comes back maximized.
    _actWin->setWindowState(_actWin->windowState() & ~Qt::WindowMinimized);
    _actWin->raise();
    _actWin->activateWindow();
}

} // namespace SharedTools

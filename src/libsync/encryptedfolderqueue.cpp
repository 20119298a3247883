#include "encryptedfolderqueue.h"

#include "account.h"
#include "clientsideencryptionjobs.h"
#include "faldraconstants.h"
#include "lscoljob.h"
#include "verdanepropagator.h"

#include <QHash>
#include <QTimer>

#include <deque>
#include <memory>

namespace Brelo {

namespace {
    struct Waiter {
        QPointer<QObject> owner;
        std::function<void()> go;
    };
    struct Slot {
        std::deque<Waiter> waiting;
    };
    // Only the GUI thread runs propagation jobs, so no mutex is needed.
    QHash<QString, Slot> &held()
    {
        static QHash<QString, Slot> s_held;
        return s_held;
    }
}

void EncryptedFolderQueue::acquire(const QString &key, QObject *owner, std::function<void()> go)
{
    auto it = held().find(key);
    if (it == held().end()) {
        held().insert(key, Slot());
        go();
        return;
    }
    it->waiting.push_back({ QPointer<QObject>(owner), std::move(go) });
}

void EncryptedFolderQueue::release(const QString &key)
{
    auto it = held().find(key);
    if (it == held().end())
        return;
    while (!it->waiting.empty()) {
        Waiter next = std::move(it->waiting.front());
        it->waiting.pop_front();
        if (!next.owner)
            continue;
        // The folder stays held for the next one; it starts from the event loop, not from
        // inside the finishing holder.
        QTimer::singleShot(0, next.owner.data(), [key, next]() {
            if (next.owner)
                next.go();
            else
                EncryptedFolderQueue::release(key);
        });
        return;
    }
    held().erase(it);
}

QString EncryptedFolderQueue::keyFor(VerdanePropagator *propagator, const QString &folderPath)
{
    return propagator->account()->id() + QLatin1Char('\n') + folderPath;
}

QString EncryptedFolderQueue::folderPath(const QString &remoteFolder, const QString &itemPath)
{
    QString path = remoteFolder;
    while (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    const int slash = itemPath.lastIndexOf(QLatin1Char('/'));
    if (slash > 0) {
        if (!path.isEmpty() && !path.endsWith(QLatin1Char('/')))
            path += QLatin1Char('/');
        path += itemPath.left(slash);
    }
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

void EncryptedFolderQueue::askIsEncrypted(VerdanePropagator *propagator, const QString &folderPath, QObject *receiver,
    std::function<void(bool)> onStatus, std::function<void(int)> onError)
{
    if (folderPath.isEmpty()) {
        // The WebDAV root itself is never an encrypted folder.
        QTimer::singleShot(0, receiver, [onStatus]() { onStatus(false); });
        return;
    }
    auto *job = new GetFolderEncryptStatusJob(propagator->account(), folderPath);
    const QString wanted = folderPath + QLatin1Char('/');
    QObject::connect(job, &GetFolderEncryptStatusJob::encryptStatusReceived, receiver,
        [wanted, onStatus, onError](const QMap<QString, bool> &status) {
            // Taking a missing answer for "plain" would send or store plain text.
            const auto it = status.constFind(wanted);
            if (it == status.constEnd()) {
                onError(207);
                return;
            }
            onStatus(it.value());
        });
    QObject::connect(job, &GetFolderEncryptStatusJob::encryptStatusError, receiver, onError);
    job->start();
}

void EncryptedFolderQueue::fetchFolderId(VerdanePropagator *propagator, const QString &folderPath, QObject *receiver,
    std::function<void(const QByteArray &, int)> onId, std::function<void()> onError)
{
    auto *job = new LsColJob(propagator->account(), folderPath, receiver);
    job->setProperties({ "resourcetype", QByteArray(kPrivateDavNamespace) + ":fileid" });
    auto entries = std::make_shared<int>(0);
    QObject::connect(job, &LsColJob::directoryListingIterated, receiver,
        [entries](const QString &, const QMap<QString, QString> &) { ++*entries; });
    QObject::connect(
        job, &LsColJob::directoryListingEntryLeftOut, receiver, [entries](const QByteArray &) { ++*entries; });
    QObject::connect(job, &LsColJob::directoryListingSubfolders, receiver,
        [job, entries, onId, onError](
            const QStringList &list, const QMap<QString, RemotePermissions> &, const QMap<QString, QString> &) {
            // The first entry is the listed folder itself.
            const QByteArray id = list.isEmpty() ? QByteArray() : job->_folderInfos.value(list.first()).fileId;
            if (id.isEmpty())
                onError();
            else
                onId(id, qMax(0, *entries - 1));
        });
    QObject::connect(job, &LsColJob::finishedWithError, receiver, [onError](QNetworkReply *) { onError(); });
    job->start();
}

int EncryptedFolderQueue::heldCount()
{
    return held().size();
}

}

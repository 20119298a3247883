/*
 * Runs a sharee search and turns its JSON reply into list rows. fetch() stores the search text and
 * the blacklist and starts a job; when the reply arrives, shareesFetched() parses it, drops the
 * blacklisted recipients and hands the rest to setNewSharees(), which swaps the rows and carries
 * the persistent indexes along. shareesReady is emitted after the swap, so its receivers already
 * read the new rows. Job errors are passed on through displayErrorMessage.
 */
#include "shareemodel.h"

#include "ocsshareejob.h"

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>

namespace Brelo {

bool FindShareeHelper::operator()(const QSharedPointer<Sharee> &candidate) const
{
    return _sharee && candidate && candidate->format() == _sharee->format()
        && candidate->displayName() == _sharee->displayName();
}

ShareeModel::ShareeModel(const AccountPtr &account, const QString &type, QObject *parent)
    : QAbstractListModel(parent)
    , _account(account)
    , _type(type)
{
    qRegisterMetaType<QSharedPointer<Sharee>>("QSharedPointer<Brelo::Sharee>");
}

void ShareeModel::fetch(const QString &search, const QVector<QSharedPointer<Sharee>> &blacklist)
{
    _search = search;
    // Kept until the reply arrives, because shareesFetched() filters only then.
    _shareeBlacklist = blacklist;
    auto *job = new OcsShareeJob(_account);
    connect(job, &OcsShareeJob::shareeJobFinished, this, &ShareeModel::shareesFetched);
    connect(job, &OcsJob::ocsError, this, &ShareeModel::displayErrorMessage);
    job->getSharees(_search, _type, 1, 50);
}

void ShareeModel::shareesFetched(const QJsonDocument &reply)
{
    const QJsonObject data
        = reply.object().value(QLatin1String("ocs")).toObject().value(QLatin1String("data")).toObject();
    const QJsonObject exact = data.value(QLatin1String("exact")).toObject();
    const QLatin1String kinds[] = { QLatin1String("users"), QLatin1String("groups"), QLatin1String("remotes") };

    QVector<QSharedPointer<Sharee>> found;
    // The entries under "exact" are read first and so take the top rows; within each source the
    // order is users, groups, remotes. A missing key yields an empty array and adds no rows.
    for (const QJsonObject &source : { exact, data }) {
        for (const auto &kind : kinds) {
            const QJsonArray entries = source.value(kind).toArray();
            for (const auto &entry : entries)
                found.append(parseSharee(entry.toObject()));
        }
    }

    QVector<QSharedPointer<Sharee>> filtered;
    for (const auto &sharee : qAsConst(found)) {
        const bool listed = std::any_of(
            _shareeBlacklist.cbegin(), _shareeBlacklist.cend(), [&sharee](const QSharedPointer<Sharee> &entry) {
                // Type and id must both match: a blacklisted user "sales" does not hide a group
                // "sales".
                return entry && entry->type() == sharee->type() && entry->shareWith() == sharee->shareWith();
            });
        if (!listed)
            filtered.append(sharee);
    }

    setNewSharees(filtered);
    emit shareesReady();
}

QSharedPointer<Sharee> ShareeModel::parseSharee(const QJsonObject &data)
{
    const QString displayName = data.value(QLatin1String("label")).toString();
    const QJsonObject value = data.value(QLatin1String("value")).toObject();
    const QString shareWith = value.value(QLatin1String("shareWith")).toString();
    const auto type = static_cast<Sharee::Type>(value.value(QLatin1String("shareType")).toInt());
    return QSharedPointer<Sharee>(new Sharee(shareWith, displayName, type));
}

void ShareeModel::setNewSharees(const QVector<QSharedPointer<Sharee>> &newSharees)
{
    emit layoutAboutToBeChanged();

    // Read after layoutAboutToBeChanged, because receivers may create persistent indexes in
    // response to it and those have to move too.
    const QModelIndexList oldPersistent = persistentIndexList();
    QVector<QSharedPointer<Sharee>> shown;
    shown.reserve(oldPersistent.size());
    // The sharees behind the old indexes are copied out first: data() reads _sharees, which is
    // replaced just below.
    for (const QModelIndex &index : oldPersistent)
        shown.append(index.data(Qt::UserRole).value<QSharedPointer<Sharee>>());

    _sharees = newSharees;

    QModelIndexList newPersistent;
    newPersistent.reserve(shown.size());
    for (const auto &sharee : qAsConst(shown)) {
        // Each old index gets one entry here, at the same position, as changePersistentIndexList
        // pairs the two lists by position. A sharee that went from row 4 to row 1 gets the index
        // of row 1; one that is gone gets an invalid index.
        const auto it = std::find_if(_sharees.cbegin(), _sharees.cend(), FindShareeHelper(sharee));
        newPersistent.append(it == _sharees.cend() ? QModelIndex() : index(int(it - _sharees.cbegin()), 0));
    }

    changePersistentIndexList(oldPersistent, newPersistent);
    emit layoutChanged();
}

int ShareeModel::rowCount(const QModelIndex &parent) const
{
    // A list: only the invisible root has rows.
    return parent.isValid() ? 0 : _sharees.size();
}

QVariant ShareeModel::data(const QModelIndex &index, int role) const
{
    if (index.row() < 0 || index.row() >= _sharees.size())
        return QVariant();
    const auto &sharee = _sharees.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return sharee->format();
    case Qt::EditRole:
        return QStringLiteral("%1 (%2)").arg(sharee->displayName(), sharee->shareWith());
    case Qt::UserRole:
        return QVariant::fromValue(sharee);
    default:
        return QVariant();
    }
}

QSharedPointer<Sharee> ShareeModel::getSharee(int at)
{
    if (at < 0 || at >= _sharees.size())
        return QSharedPointer<Sharee>();
    return _sharees.at(at);
}

}

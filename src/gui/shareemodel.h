#pragma once

#include "account.h"
#include "sharee.h"

#include <QAbstractListModel>
#include <QJsonDocument>
#include <QSharedPointer>
#include <QVector>

class QJsonObject;

namespace Brelo {

// Matches the sharee a view shows now against the rows of a new result.
class FindShareeHelper {
public:
    explicit FindShareeHelper(const QSharedPointer<Sharee> &sharee)
        : _sharee(sharee)
    {
    }
    bool operator()(const QSharedPointer<Sharee> &candidate) const;

private:
    const QSharedPointer<Sharee> &_sharee;
};

/**
 * The recipients found by the last sharee search, without those the caller names as already
 * shared with. A new result replaces the rows as one layout change, so that a view's current
 * entry follows its sharee to its new row.
 */
class ShareeModel : public QAbstractListModel {
    Q_OBJECT
public:
    ShareeModel(const AccountPtr &account, const QString &type, QObject *parent = nullptr);

    void fetch(const QString &search, const QVector<QSharedPointer<Sharee>> &blacklist);
    QString currentSearch() const { return _search; }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;

    QSharedPointer<Sharee> getSharee(int at);

signals:
    void shareesReady();
    void displayErrorMessage(int code, const QString &);

public slots:
    void shareesFetched(const QJsonDocument &reply);

private:
    QSharedPointer<Sharee> parseSharee(const QJsonObject &data);
    void setNewSharees(const QVector<QSharedPointer<Sharee>> &newSharees);

    AccountPtr _account;
    QString _search;
    QString _type;
    QVector<QSharedPointer<Sharee>> _sharees;
    QVector<QSharedPointer<Sharee>> _shareeBlacklist;
};

}

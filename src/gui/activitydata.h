#pragma once

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QPair>
#include <QString>
#include <QUrl>
#include <QVector>

namespace Brelo {

// One action a row offers: a button or a menu entry.
class ActivityLink {
public:
    QString _label;
    QString _link;
    // "GET", "PUT", "POST" or "DELETE"; empty for the local retry action.
    QByteArray _verb;
    bool _primary = false;
};

/**
 * One row of the activity page: a server activity, a server notification, a folder-level sync
 * error or the outcome of one synchronised file. Rows are told apart by type, id and account, so
 * local rows take their id from a process-wide counter (newLocalId()).
 */
class Activity {
public:
    enum Type {
        ServerActivity = 0,
        ServerNotification = 1,
        SyncError = 2,
        SyncFileEntry = 3,
    };

    using Identifier = QPair<qlonglong, QString>;

    Type _type = ServerActivity;
    qlonglong _id = 0;
    QString _objectType;
    QString _subject;
    QString _message;
    QString _folder;
    QString _file;
    QUrl _link;
    QString _dateText;
    QString _accountName;
    int _status = 0;
    QVector<ActivityLink> _links;

    Identifier ident() const;

    // A fresh id for a row made by this program; never 0, never handed out twice.
    static qlonglong newLocalId();
};

bool operator==(const Activity &a, const Activity &b);
// Newest first: a sorts before b when its date text is the greater one.
bool operator<(const Activity &a, const Activity &b);

using ActivityList = QList<Activity>;

}

Q_DECLARE_METATYPE(Brelo::Activity::Type)
Q_DECLARE_METATYPE(Brelo::ActivityLink)
Q_DECLARE_METATYPE(Brelo::Activity)
Q_DECLARE_METATYPE(Brelo::ActivityList)

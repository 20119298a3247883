#pragma once

#include <QMetaType>
#include <QSharedPointer>
#include <QString>

namespace Brelo {

// One possible recipient of a share: a user, a group or a user of another server.
class Sharee {
public:
    // The same numbers as the share types.
    enum Type { ShareeUser = 0, ShareeGroup = 1, ShareeRemote = 6 };

    Sharee(const QString &shareWith, const QString &displayName, Type type);

    QString shareWith() const { return _shareWith; }
    QString displayName() const { return _displayName; }
    Type type() const { return _type; }
    // The display name with the kind of recipient for groups and remote users.
    QString format() const;

private:
    QString _shareWith;
    QString _displayName;
    Type _type;
};

}

Q_DECLARE_METATYPE(QSharedPointer<Brelo::Sharee>)

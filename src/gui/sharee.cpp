/*
 * Builds the text a recipient is shown by: a group named Staff reads "Staff (group)", while a type
 * without its own case keeps the bare name.
 */
#include "sharee.h"

#include <QCoreApplication>

namespace Brelo {

Sharee::Sharee(const QString &shareWith, const QString &displayName, Type type)
    : _shareWith(shareWith)
    , _displayName(displayName)
    , _type(type)
{
}

QString Sharee::format() const
{
    switch (_type) {
    case ShareeGroup:
        return _displayName + QCoreApplication::translate("Brelo::Sharee", " (group)");
    case ShareeRemote:
        return _displayName + QCoreApplication::translate("Brelo::Sharee", " (remote)");
    default:
        return _displayName;
    }
}

}

#pragma once

// What the folder list tests share: a connected account state and a folder definition.

#include "accountstate.h"
#include "folderdefinition.h"

class ConnectedAccountState : public Brelo::AccountState {
public:
    using Brelo::AccountState::AccountState;
    void setConnected() { slotConnectionValidatorResult(Brelo::ConnectionValidator::Connected, QStringList()); }
};

inline Brelo::FolderDefinition folderDefinition(const QString &alias, const QString &localPath, const QString &target)
{
    Brelo::FolderDefinition def;
    def.alias = alias;
    def.localPath = localPath;
    def.targetPath = target;
    return def;
}

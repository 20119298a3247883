#pragma once

#include "accountstate.h"
#include "syncresult.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace Brelo {

class Folder;

// What the tray shows, computed from plain snapshots of the accounts and folders so that the
// rules can be checked without a running sync.
namespace TrayStatus {

    struct AccountSnapshot {
        QString displayName;
        AccountState::State state = AccountState::Disconnected;
        bool connected = false;
        bool signedOut = false;
        QStringList connectionErrors;
    };

    struct FolderSnapshot {
        QString shortGuiLocalPath;
        SyncResult::Status status = SyncResult::Undefined;
        bool unresolvedConflicts = false;
        bool paused = false;
    };

    struct Summary {
        // The offline icon, or else the sync state icon of iconStatus.
        bool offlineIcon = true;
        SyncResult::Status iconStatus = SyncResult::Undefined;
        QString toolTip;
        QString statusText;
    };

    AccountSnapshot snapshot(const AccountState &account);
    FolderSnapshot snapshot(const Folder &folder);

    // The summary of the folders' states (the folder manager's tray summary, kept here until it
    // has its own).
    void trayOverallStatus(const QList<FolderSnapshot> &folders, SyncResult::Status &status, bool &unresolvedConflicts);
    void trayOverallStatus(const QList<Folder *> &folders, SyncResult::Status &status, bool &unresolvedConflicts);
    QString trayTooltipStatusString(SyncResult::Status status, bool hasUnresolvedConflicts, bool paused);

    Summary compute(const QList<AccountSnapshot> &accounts, const QList<FolderSnapshot> &folders);
}

}

#include "traystatus.h"

#include "folder.h"

#include <QCoreApplication>

namespace Brelo {
namespace TrayStatus {

    namespace {
        QString trGui(const char *text)
        {
            return QCoreApplication::translate("Brelo::verdaneGui", text);
        }
        QString trFolderMan(const char *text)
        {
            return QCoreApplication::translate("Brelo::FolderMan", text);
        }
    }

    AccountSnapshot snapshot(const AccountState &account)
    {
        AccountSnapshot s;
        s.displayName = account.account()->displayName();
        s.state = account.state();
        s.connected = account.isConnected();
        s.signedOut = account.isSignedOut();
        s.connectionErrors = account.connectionErrors();
        return s;
    }

    FolderSnapshot snapshot(const Folder &folder)
    {
        const SyncResult result = folder.syncResult();
        FolderSnapshot s;
        s.shortGuiLocalPath = folder.shortGuiLocalPath();
        s.status = result.status();
        s.unresolvedConflicts = result.numNewConflictItems() + result.numOldConflictItems() > 0;
        s.paused = folder.syncPaused();
        return s;
    }

    void trayOverallStatus(const QList<FolderSnapshot> &folders, SyncResult::Status &status, bool &unresolvedConflicts)
    {
        status = SyncResult::Undefined;
        unresolvedConflicts = false;
        if (folders.size() == 1) {
            const FolderSnapshot &f = folders.first();
            unresolvedConflicts = f.unresolvedConflicts;
            if (f.paused) {
                status = SyncResult::Paused;
            } else if (f.status == SyncResult::Undefined) {
                status = SyncResult::Error;
            } else if (f.status == SyncResult::SuccessWithIgnored) {
                status = SyncResult::Success;
            } else {
                status = f.status;
            }
            return;
        }
        int abortOrPaused = 0, running = 0, good = 0, errors = 0;
        for (const FolderSnapshot &f : folders) {
            if (f.paused || f.status == SyncResult::AbortRequested || f.status == SyncResult::Paused)
                ++abortOrPaused;
            else if (f.status == SyncResult::SyncPrepare || f.status == SyncResult::SyncRunning)
                ++running;
            else if (f.status == SyncResult::Success || f.status == SyncResult::SuccessWithIgnored)
                ++good;
            else if (f.status == SyncResult::Error || f.status == SyncResult::SetupError)
                ++errors;
            if (f.unresolvedConflicts)
                unresolvedConflicts = true;
        }
        if (errors > 0)
            status = SyncResult::Error;
        else if (abortOrPaused > 0 && abortOrPaused == folders.size())
            status = SyncResult::Paused;
        else if (running > 0)
            status = SyncResult::SyncRunning;
        else if (good > 0)
            status = SyncResult::Success;
    }

    void trayOverallStatus(const QList<Folder *> &folders, SyncResult::Status &status, bool &unresolvedConflicts)
    {
        QList<FolderSnapshot> snapshots;
        for (const Folder *f : folders) {
            if (f)
                snapshots.append(snapshot(*f));
        }
        trayOverallStatus(snapshots, status, unresolvedConflicts);
    }

    QString trayTooltipStatusString(SyncResult::Status status, bool hasUnresolvedConflicts, bool paused)
    {
        QString text;
        switch (status) {
        case SyncResult::Undefined:
            text = trFolderMan("Undefined State.");
            break;
        case SyncResult::NotYetStarted:
            text = trFolderMan("Waiting to start syncing.");
            break;
        case SyncResult::SyncPrepare:
            text = trFolderMan("Preparing for sync.");
            break;
        case SyncResult::SyncRunning:
            text = trFolderMan("Sync is running.");
            break;
        case SyncResult::AbortRequested:
            text = trFolderMan("User Abort.");
            break;
        case SyncResult::Success:
        case SyncResult::SuccessWithIgnored:
            text = hasUnresolvedConflicts ? trFolderMan("Sync was successful, unresolved conflicts.")
                                          : trFolderMan("Last Sync was successful.");
            break;
        case SyncResult::SetupError:
            text = trFolderMan("Setup Error.");
            break;
        case SyncResult::Paused:
            text = trFolderMan("Sync is paused.");
            break;
        default:
            break;
        }
        if (paused)
            text = trFolderMan("%1 (Sync is paused)").arg(text);
        return text;
    }

    Summary compute(const QList<AccountSnapshot> &accounts, const QList<FolderSnapshot> &folders)
    {
        Summary s;
        bool allSignedOut = true;
        bool allDisconnected = true;
        QList<const AccountSnapshot *> problems;
        for (const AccountSnapshot &a : accounts) {
            if (!a.signedOut)
                allSignedOut = false;
            if (!a.connected)
                problems.append(&a);
            else
                allDisconnected = false;
        }
        bool allPaused = !folders.isEmpty();
        for (const FolderSnapshot &f : folders)
            allPaused = allPaused && f.paused;

        if (!problems.isEmpty()) {
            s.offlineIcon = true;
            s.statusText = allDisconnected ? trGui("Disconnected") : trGui("Disconnected from some accounts");
            QStringList lines { trGui("Disconnected from accounts:") };
            for (const AccountSnapshot *a : qAsConst(problems)) {
                QString entry = trGui("Account %1: %2").arg(a->displayName, AccountState::stateString(a->state));
                if (!a->connectionErrors.isEmpty())
                    entry += QLatin1Char('\n') + a->connectionErrors.join(QLatin1Char('\n'));
                lines.append(entry);
            }
            s.toolTip = lines.join(QStringLiteral("\n\n"));
            return s;
        }
        if (allSignedOut) {
            s.offlineIcon = true;
            s.toolTip = trGui("Please sign in");
            s.statusText = trGui("Signed out");
            return s;
        }
        if (allPaused) {
            s.offlineIcon = false;
            s.iconStatus = SyncResult::Paused;
            s.toolTip = trGui("Account synchronization is disabled");
            s.statusText = trGui("Synchronization is paused");
            return s;
        }

        SyncResult::Status overall = SyncResult::Undefined;
        bool conflicts = false;
        trayOverallStatus(folders, overall, conflicts);
        s.offlineIcon = false;
        s.iconStatus = overall;
        if ((overall == SyncResult::Success && conflicts) || overall == SyncResult::Undefined)
            s.iconStatus = SyncResult::SuccessWithIgnored;

        if (folders.isEmpty()) {
            s.toolTip = trGui("There are no sync folders configured.");
            s.statusText = trGui("No sync folders configured");
            return s;
        }
        QStringList lines;
        for (const FolderSnapshot &f : folders) {
            lines.append(
                trGui("Folder %1: %2")
                    .arg(f.shortGuiLocalPath, trayTooltipStatusString(f.status, f.unresolvedConflicts, f.paused)));
        }
        s.toolTip = lines.join(QLatin1Char('\n'));
        if (overall == SyncResult::Success || overall == SyncResult::SuccessWithIgnored)
            s.statusText = conflicts ? trGui("Unresolved conflicts") : trGui("Up to date");
        else if (overall == SyncResult::Paused)
            s.statusText = trGui("Synchronization is paused");
        else
            s.statusText = trGui("Error during synchronization");
        return s;
    }

}
}

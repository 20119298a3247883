#pragma once

#include "account.h"
#include "formatwarningswizardpage.h"
#include "remotepermissions.h"

#include <QMap>
#include <QNetworkReply>
#include <QTimer>

class QTreeWidgetItem;

namespace Ui {
class FolderWizardTargetPage;
}

namespace Brelo {

class LsColJob;

// The add-folder wizard's remote page: the account's server folders as a tree listed as the user
// expands it, a path entry looked up after a pause in typing, folder creation, and warnings for
// folders this account already syncs. Writes the wizard property "targetPath".
class FolderWizardRemotePath : public FormatWarningsWizardPage {
    Q_OBJECT
public:
    explicit FolderWizardRemotePath(const AccountPtr &account);
    ~FolderWizardRemotePath() override;

    void initializePage() override;
    void cleanupPage() override;
    bool isComplete() const override;

    // Test seam: the pause after the last key before a typed path is looked up.
    static void setTypingDelay(int ms);

protected slots:
    void showWarn(const QString &text = QString()) const;
    void slotAddRemoteFolder();
    void slotCreateRemoteFolder(const QString &name);
    void slotCreateRemoteFolderFinished(QNetworkReply::NetworkError error);
    void slotHandleMkdirNetworkError(QNetworkReply *reply);
    void slotHandleLsColNetworkError(QNetworkReply *reply);
    void slotUpdateDirectories(const QStringList &list, const QMap<QString, Brelo::RemotePermissions> &mapPermissions,
        const QMap<QString, QString> &mapOwners);
    void slotRefreshFolders();
    void slotItemExpanded(QTreeWidgetItem *item);
    void slotCurrentItemChanged(QTreeWidgetItem *item);
    void slotFolderEntryEdited(const QString &text);
    void slotLsColFolderEntry();
    void slotTypedPathFound(const QStringList &subpaths);
    void slotTypedPathError(QNetworkReply *reply);

private:
    LsColJob *runLsColJob(const QString &path);
    void recursiveInsert(QTreeWidgetItem *parent, QStringList pathTrail, const QString &path);
    QIcon getFolderIcon(const QString &path) const;
    bool selectByPath(QString path);
    // The decoded WebDAV root path, ending in "/".
    QString davPrefix() const;
    // False for the answer of a listing started before the last refresh.
    bool isCurrentListing() const;

    ::Ui::FolderWizardTargetPage *_ui;
    AccountPtr _account;
    QTimer _lscolTimer;
    QMap<QString, RemotePermissions> _mapPermissions;
    QMap<QString, QString> _mapOwners;
    // Raised by every refresh: listings of an earlier tree are dropped when they arrive late.
    int _generation = 0;
};

} // namespace Brelo

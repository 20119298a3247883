/*
 * Shows the server's folders in a tree that grows with each listing and keeps a path entry matched
 * to it. A refresh, an expanded item or a pause in typing starts a listing job, and
 * slotUpdateDirectories() merges the answer into the tree. The tree's current item is the choice
 * itself: selecting one rewrites the entry, and typing selects or clears it. A change of that item
 * emits completeChanged(), upon which the wizard calls isComplete(), and that stores the target
 * and renews the warnings.
 */
#include "folderwizardremotepath.h"
#include "ui_folderwizardtargetpage.h"

#include "abstractcredentials.h"
#include "asserts.h"
#include "folderman.h"
#include "lscoljob.h"
#include "networkjobs.h"
#include "theme.h"
#include "utility.h"
#include "wizardcommon.h"

#include <QDir>
#include <QHeaderView>
#include <QInputDialog>
#include <QLoggingCategory>
#include <QTreeWidgetItem>
#include <QWizard>

namespace Brelo {

namespace {
    const char generationProperty[] = "velk_generation";
    int s_typingDelayMs = 500;

    QTreeWidgetItem *findFirstChild(QTreeWidgetItem *parent, const QString &text)
    {
        for (int i = 0; i < parent->childCount(); ++i) {
            QTreeWidgetItem *child = parent->child(i);
            if (child->text(0) == text)
                return child;
        }
        return nullptr;
    }

    // Stored tree paths have no leading slash, except for the root's "/". So "Photos" becomes
    // "/Photos", and "/" stays as it is.
    QString withLeadingSlash(QString path)
    {
        if (!path.startsWith(QLatin1Char('/')))
            path.prepend(QLatin1Char('/'));
        return path;
    }
}

void FolderWizardRemotePath::setTypingDelay(int ms)
{
    s_typingDelayMs = ms;
}

FolderWizardRemotePath::FolderWizardRemotePath(const AccountPtr &account)
    : FormatWarningsWizardPage()
    , _ui(new ::Ui::FolderWizardTargetPage)
    , _account(account)
{
    _ui->setupUi(this);
    _ui->warnFrame->hide();

    _ui->folderTreeWidget->setSortingEnabled(true);
    _ui->folderTreeWidget->sortByColumn(0, Qt::AscendingOrder);
    _ui->folderTreeWidget->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    // Long names scroll sideways instead of being cut.
    _ui->folderTreeWidget->header()->setStretchLastSection(false);

    connect(_ui->addFolderButton, &QAbstractButton::clicked, this, &FolderWizardRemotePath::slotAddRemoteFolder);
    connect(_ui->refreshButton, &QAbstractButton::clicked, this, &FolderWizardRemotePath::slotRefreshFolders);
    connect(_ui->folderTreeWidget, &QTreeWidget::itemExpanded, this, &FolderWizardRemotePath::slotItemExpanded);
    connect(_ui->folderTreeWidget, &QTreeWidget::currentItemChanged, this,
        [this](QTreeWidgetItem *current) { slotCurrentItemChanged(current); });
    // textEdited reports only the user's typing. The setText() calls in this class do not raise
    // it, so writing a selected path into the entry starts no lookup.
    connect(_ui->folderEntry, &QLineEdit::textEdited, this, &FolderWizardRemotePath::slotFolderEntryEdited);

    _lscolTimer.setInterval(s_typingDelayMs);
    _lscolTimer.setSingleShot(true);
    connect(&_lscolTimer, &QTimer::timeout, this, &FolderWizardRemotePath::slotLsColFolderEntry);
}

FolderWizardRemotePath::~FolderWizardRemotePath()
{
    delete _ui;
}

void FolderWizardRemotePath::initializePage()
{
    showWarn();
    slotRefreshFolders();
}

void FolderWizardRemotePath::cleanupPage()
{
    showWarn();
}

void FolderWizardRemotePath::showWarn(const QString &text) const
{
    if (text.isEmpty()) {
        _ui->warnFrame->hide();
    } else {
        _ui->warnFrame->show();
        _ui->warnLabel->setText(text);
    }
}

QString FolderWizardRemotePath::davPrefix() const
{
    QString prefix = _account->davUrl().path(QUrl::FullyDecoded);
    // The closing slash keeps a root "/dav/u1" from matching "/dav/u10/x" in the prefix test.
    if (!prefix.endsWith(QLatin1Char('/')))
        prefix += QLatin1Char('/');
    return prefix;
}

bool FolderWizardRemotePath::isCurrentListing() const
{
    // sender() names the job only while its signal is being delivered to this page. With no
    // sender, as in a direct call, the listing counts as current.
    const QObject *job = sender();
    return !job || job->property(generationProperty).toInt() == _generation;
}

LsColJob *FolderWizardRemotePath::runLsColJob(const QString &path)
{
    auto *job = new LsColJob(_account, path, this);
    job->setProperties({ "resourcetype" });
    job->setProperty(generationProperty, _generation);
    connect(job, &LsColJob::directoryListingSubfolders, this, &FolderWizardRemotePath::slotUpdateDirectories);
    connect(job, &LsColJob::finishedWithError, this, &FolderWizardRemotePath::slotHandleLsColNetworkError);
    job->start();
    return job;
}

void FolderWizardRemotePath::slotRefreshFolders()
{
    // Raised before the job is made, so that the job is stamped with the new number. Going from 3
    // to 4, a listing still running with 3 is ignored and this one is accepted.
    ++_generation;
    runLsColJob(QStringLiteral("/"));
    _ui->folderTreeWidget->clear();
    // Without a current item set since the clear, the view makes its first item (the whole
    // account) current when it next gains focus, which would choose it without the user.
    _ui->folderTreeWidget->setCurrentItem(nullptr);
    _ui->folderEntry->clear();
}

void FolderWizardRemotePath::slotItemExpanded(QTreeWidgetItem *item)
{
    runLsColJob(item->data(0, Qt::UserRole).toString());
}

void FolderWizardRemotePath::slotUpdateDirectories(const QStringList &list,
    const QMap<QString, RemotePermissions> &mapPermissions, const QMap<QString, QString> &mapOwners)
{
    if (!isCurrentListing()) {
        qCInfo(lcWizard) << "Dropped a listing made before the last refresh";
        return;
    }
    // Replaced, not merged: getFolderIcon() reads these maps while items are created below, so
    // they must be set before the loop.
    _mapPermissions = mapPermissions;
    _mapOwners = mapOwners;

    const QString prefix = davPrefix();
    QTreeWidgetItem *root = _ui->folderTreeWidget->topLevelItem(0);
    if (!root) {
        root = new QTreeWidgetItem(_ui->folderTreeWidget);
        root->setText(0, Theme::instance()->appNameGUI());
        root->setIcon(0, Theme::instance()->applicationIcon());
        root->setToolTip(0, tr("Choose this to sync the entire account"));
        root->setData(0, Qt::UserRole, QStringLiteral("/"));
    }

    QStringList sorted = list;
    Utility::sortFilenames(sorted);
    for (const QString &listed : qAsConst(sorted)) {
        // Only the leading root is cut off: a folder below may repeat its name.
        if (!listed.startsWith(prefix)) {
            if (listed + QLatin1Char('/') != prefix)
                qCWarning(lcWizard) << "Listed path outside the WebDAV root left out:" << listed;
            continue;
        }
        // With the prefix "/dav/u1/", the listed "/dav/u1/Photos/2023/" gives "Photos/2023/",
        // which splits into "Photos", "2023" and an empty part that is dropped. The prefix itself
        // leaves no parts and inserts nothing.
        const QString path = listed.mid(prefix.size());
        QStringList parts = path.split(QLatin1Char('/'));
        if (!parts.isEmpty() && parts.last().isEmpty())
            parts.removeLast();
        recursiveInsert(root, parts, path);
    }
    root->setExpanded(true);
}

// Goes down one name per call, reusing an item that exists and creating one that does not. Missing
// parents are thus filled in, and listing a folder again makes no duplicates. For "Photos/2023"
// the stored paths are "Photos" and then "Photos/2023".
void FolderWizardRemotePath::recursiveInsert(QTreeWidgetItem *parent, QStringList pathTrail, const QString &path)
{
    if (pathTrail.isEmpty())
        return;

    const QString parentPath = parent->data(0, Qt::UserRole).toString();
    const QString folderPath
        = parentPath == QLatin1String("/") ? pathTrail.first() : parentPath + QLatin1Char('/') + pathTrail.first();

    QTreeWidgetItem *item = findFirstChild(parent, pathTrail.first());
    if (!item) {
        item = new QTreeWidgetItem(parent);
        item->setIcon(0, getFolderIcon(path));
        item->setText(0, pathTrail.first());
        item->setData(0, Qt::UserRole, folderPath);
        item->setToolTip(0, folderPath);
        // The expand arrow shows even though no children are known yet. Without it the user could
        // not open the folder, and slotItemExpanded() would not run to list it.
        item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
    }

    pathTrail.removeFirst();
    recursiveInsert(item, pathTrail, path);
}

QIcon FolderWizardRemotePath::getFolderIcon(const QString &path) const
{
    // Puts back the prefix that slotUpdateDirectories() cut off, because the maps are looked up by
    // the full listed path.
    const QString key = davPrefix() + path;
    const RemotePermissions permissions = _mapPermissions.value(key);
    if (permissions.hasPermission(RemotePermissions::IsShared)) {
        if (_mapOwners.value(key) == QLatin1String("admin"))
            return Theme::instance()->systemsharedFolderIcon();
        return Theme::instance()->sharedFolderIcon();
    }
    return Theme::instance()->personFolderIcon();
}

// Walks "/Photos/2023/" as "Photos" and then "2023"; "/" or an empty text means the root item. If
// a name is not in the tree, it returns false and leaves the selection alone.
bool FolderWizardRemotePath::selectByPath(QString path)
{
    if (path.startsWith(QLatin1Char('/')))
        path = path.mid(1);
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);

    QTreeWidgetItem *it = _ui->folderTreeWidget->topLevelItem(0);
    if (!path.isEmpty()) {
        const QStringList parts = path.split(QLatin1Char('/'));
        for (const QString &part : parts) {
            if (!it)
                return false;
            it = findFirstChild(it, part);
        }
    }
    if (!it)
        return false;

    _ui->folderTreeWidget->setCurrentItem(it);
    _ui->folderTreeWidget->scrollToItem(it, QAbstractItemView::EnsureVisible);
    return true;
}

void FolderWizardRemotePath::slotCurrentItemChanged(QTreeWidgetItem *item)
{
    // A null item leaves the entry as it is: slotFolderEntryEdited() clears the selection while
    // the user types, and the text must survive that.
    if (item)
        _ui->folderEntry->setText(withLeadingSlash(item->data(0, Qt::UserRole).toString()));
    emit completeChanged();
}

void FolderWizardRemotePath::slotFolderEntryEdited(const QString &text)
{
    if (selectByPath(text)) {
        _lscolTimer.stop();
        return;
    }
    // Clearing the choice makes the page incomplete until the folder is found. Starting a running
    // timer begins the pause anew, so a burst of keys leads to one lookup.
    _ui->folderTreeWidget->setCurrentItem(nullptr);
    _lscolTimer.setInterval(s_typingDelayMs);
    _lscolTimer.start();
}

void FolderWizardRemotePath::slotLsColFolderEntry()
{
    QString path = _ui->folderEntry->text();
    if (path.startsWith(QLatin1Char('/')))
        path = path.mid(1);

    // runLsColJob() has already connected the general slots. They are cut off before the
    // typed-path ones are attached, or an answer would be handled twice.
    LsColJob *job = runLsColJob(path);
    // The answer selects the typed folder; a missing one is no error while typing.
    disconnect(job, nullptr, this, nullptr);
    connect(job, &LsColJob::finishedWithError, this, &FolderWizardRemotePath::slotTypedPathError);
    // The context object is this page, so sender() still names the job when slotTypedPathFound()
    // checks its generation.
    connect(job, &LsColJob::directoryListingSubfolders, this,
        [this](const QStringList &subpaths) { slotTypedPathFound(subpaths); });
}

void FolderWizardRemotePath::slotTypedPathFound(const QStringList &subpaths)
{
    if (!isCurrentListing())
        return;
    // The folder must be in the tree before selectByPath() can find it. The entry is read again
    // afterwards, so text changed since the request decides what is selected.
    slotUpdateDirectories(subpaths, {}, {});
    selectByPath(_ui->folderEntry->text());
}

void FolderWizardRemotePath::slotTypedPathError(QNetworkReply *reply)
{
    if (!isCurrentListing())
        return;
    if (reply && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 404) {
        showWarn();
        return;
    }
    slotHandleLsColNetworkError(reply);
}

void FolderWizardRemotePath::slotHandleLsColNetworkError(QNetworkReply *)
{
    if (!isCurrentListing())
        return;
    auto *job = qobject_cast<LsColJob *>(sender());
    ASSERT(job);
    if (!job)
        return;
    showWarn(tr("Failed to list a folder. Error: %1").arg(job->errorStringParsingBody()));
}

void FolderWizardRemotePath::slotAddRemoteFolder()
{
    QTreeWidgetItem *current = _ui->folderTreeWidget->currentItem();
    const QString parent = current ? current->data(0, Qt::UserRole).toString() : QStringLiteral("/");

    auto *dialog = new QInputDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(tr("Create Remote Folder"));
    dialog->setLabelText(tr("Enter the name of the new folder to be created below '%1':").arg(parent));
    // open() returns at once, and the accepted name arrives later. The slot is given as a string,
    // so a wrong name shows up only at run time.
    dialog->open(this, SLOT(slotCreateRemoteFolder(QString)));
}

void FolderWizardRemotePath::slotCreateRemoteFolder(const QString &name)
{
    if (name.isEmpty())
        return;

    QTreeWidgetItem *current = _ui->folderTreeWidget->currentItem();
    QString fullPath;
    // The root's stored path is "/", and joining it like the others would give "//2023". Below
    // "Photos" the result is "Photos/2023".
    if (!current || current == _ui->folderTreeWidget->topLevelItem(0))
        fullPath = QLatin1Char('/') + name;
    else
        fullPath = current->data(0, Qt::UserRole).toString() + QLatin1Char('/') + name;

    auto *job = new MkColJob(_account, fullPath, this);
    connect(job, qOverload<QNetworkReply::NetworkError>(&MkColJob::finished), this,
        &FolderWizardRemotePath::slotCreateRemoteFolderFinished);
    connect(job, &AbstractNetworkJob::networkError, this, &FolderWizardRemotePath::slotHandleMkdirNetworkError);
    job->start();
}

void FolderWizardRemotePath::slotCreateRemoteFolderFinished(QNetworkReply::NetworkError error)
{
    // Failures get their message from slotHandleMkdirNetworkError().
    if (error != QNetworkReply::NoError)
        return;
    auto *job = qobject_cast<MkColJob *>(sender());
    qCDebug(lcWizard) << "webdav mkdir request finished";
    showWarn(tr("Folder was successfully created on %1.").arg(Theme::instance()->appNameGUI()));
    // The refresh comes first because it clears the entry and raises the generation; the path set
    // next then stays, and the lookup counts as current. That lookup is called directly, as
    // setText() does not start one.
    slotRefreshFolders();
    if (job)
        _ui->folderEntry->setText(job->path());
    slotLsColFolderEntry();
}

void FolderWizardRemotePath::slotHandleMkdirNetworkError(QNetworkReply *reply)
{
    qCWarning(lcWizard) << "webdav mkdir request failed:" << reply->error();
    AbstractCredentials *creds = _account->credentials();
    if (creds && !creds->stillValid(reply))
        showWarn(tr("Authentication failed accessing %1").arg(Theme::instance()->appNameGUI()));
    else
        showWarn(tr("Failed to create the folder on %1. Please check manually.").arg(Theme::instance()->appNameGUI()));
}

// Also stores the target and renews the warnings, although it is const. A current item is enough
// to go on: folders already synced only cause a warning.
bool FolderWizardRemotePath::isComplete() const
{
    QTreeWidgetItem *current = _ui->folderTreeWidget->currentItem();
    if (!current)
        return false;

    const QString dir = withLeadingSlash(current->data(0, Qt::UserRole).toString());
    if (wizard())
        wizard()->setProperty("targetPath", dir);

    QStringList warnings;
    if (FolderMan *folderMan = FolderMan::instance()) {
        const Folder::Map folders = folderMan->map();
        for (Folder *folder : folders) {
            if (!folder->accountState() || folder->accountState()->account() != _account)
                continue;
            const QString cur = withLeadingSlash(folder->remotePath());
            // cleanPath() drops a trailing slash, so "/Photos/" equals "/Photos". The slash added
            // in the next test keeps "/Photos2" from counting as a subfolder of "/Photos".
            if (QDir::cleanPath(dir) == QDir::cleanPath(cur)) {
                warnings.append(tr("This folder is already being synced."));
            } else if (dir.startsWith(cur + QLatin1Char('/'))) {
                warnings.append(tr("You are already syncing <i>%1</i>, which is a parent folder of <i>%2</i>.")
                                    .arg(Utility::escape(cur), Utility::escape(dir)));
            }
        }
    }
    // With no warnings the text is empty, which hides the frame and removes the message of an
    // earlier choice.
    showWarn(formatWarnings(warnings));
    return true;
}

} // namespace Brelo

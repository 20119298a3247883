#pragma once

#include "account.h"

#include <QSettings>
#include <QString>
#include <QUuid>

namespace Brelo {

/**
 * What survives a restart of one sync folder: its alias, local and remote paths, journal file
 * and flags. A plain value; stored inside the account's group of the configuration file, in a
 * child group named by the escaped alias.
 */
class FolderDefinition {
public:
    QString alias;
    // "/"-separated, with one trailing "/" once prepared.
    QString localPath;
    // Relative to localPath unless absolute.
    QString journalPath;
    // Leading "/", no trailing "/", "/" alone for the server root.
    QString targetPath;
    bool paused = false;
    bool ignoreHiddenFiles = false;
    QUuid navigationPaneClsid;

    // settings must be opened on the account's "Folders" or "Multifolders" group; alias is the
    // escaped child group name. Fields not stored keep what the record held. Always true.
    static bool load(QSettings &settings, const QString &alias, FolderDefinition *folder);
    // Writes below the group settings is opened on; the caller syncs.
    static void save(QSettings &settings, const FolderDefinition &folder);

    static QString prepareLocalPath(const QString &path);
    static QString prepareTargetPath(const QString &path);

    QString absoluteJournalPath() const;
    QString defaultJournalPath(AccountPtr account) const;

    // Settings group names of aliases; the folder manager uses the same two functions for its
    // own group handling and for importing folder files of old versions.
    static QString escapeAlias(const QString &alias);
    static QString unescapeAlias(const QString &alias);
};

}

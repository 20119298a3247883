/*
 * Reads and writes the stored settings of one sync folder and derives the paths that depend on
 * them. Loading takes the escaped group name, recovers the alias from it and then normalises both
 * folder paths, while saving escapes the alias again and writes the fields as they are held. Both
 * directions share one set of keys and one character table, so changing either affects
 * configurations already on disk. The journal helpers read localPath and targetPath, which must be
 * filled in first.
 */
#include "folderdefinition.h"

#include "abstractcredentials.h"
#include "syncjournaldb.h"

#include <QDir>

namespace Brelo {

namespace {

    const char localPathC[] = "localPath";
    const char journalPathC[] = "journalPath";
    const char targetPathC[] = "targetPath";
    const char pausedC[] = "paused";
    const char ignoreHiddenFilesC[] = "ignoreHiddenFiles";
    const char navigationPaneClsidC[] = "navigationPaneClsid";

    // Characters a settings group name cannot carry (or that some platform's settings backend
    // mangles), in the order they are replaced.
    struct AliasWord {
        QLatin1String character;
        QLatin1String word;
    };
    // No replacement word contains a listed character, so escaping never rewrites the output of an
    // earlier entry. No word occurs inside another either: "__BSLASH__" does not contain
    // "__SLASH__".
    const AliasWord aliasWords[] = {
        { QLatin1String("/"), QLatin1String("__SLASH__") },
        { QLatin1String("\\"), QLatin1String("__BSLASH__") },
        { QLatin1String("?"), QLatin1String("__QMARK__") },
        { QLatin1String("%"), QLatin1String("__PERCENT__") },
        { QLatin1String("*"), QLatin1String("__STAR__") },
        { QLatin1String(":"), QLatin1String("__COLON__") },
        { QLatin1String("|"), QLatin1String("__PIPE__") },
        { QLatin1String("\""), QLatin1String("__QUOTE__") },
        { QLatin1String("<"), QLatin1String("__LESS_THAN__") },
        { QLatin1String(">"), QLatin1String("__GREATER_THAN__") },
        { QLatin1String("["), QLatin1String("__PAR_OPEN__") },
        { QLatin1String("]"), QLatin1String("__PAR_CLOSE__") },
    };

}

bool FolderDefinition::load(QSettings &settings, const QString &alias, FolderDefinition *folder)
{
    settings.beginGroup(alias);
    folder->alias = unescapeAlias(alias);
    folder->localPath = settings.value(QLatin1String(localPathC)).toString();
    folder->journalPath = settings.value(QLatin1String(journalPathC)).toString();
    folder->targetPath = settings.value(QLatin1String(targetPathC)).toString();
    folder->paused = settings.value(QLatin1String(pausedC), false).toBool();
    // A group without this key reads as true, although a newly constructed definition starts with
    // false.
    folder->ignoreHiddenFiles = settings.value(QLatin1String(ignoreHiddenFilesC), QVariant(true)).toBool();
    folder->navigationPaneClsid = settings.value(QLatin1String(navigationPaneClsidC)).toUuid();
    settings.endGroup();

    folder->localPath = prepareLocalPath(folder->localPath);
    // A missing targetPath arrives here empty and becomes "/", the server root.
    folder->targetPath = prepareTargetPath(folder->targetPath);
    return true;
}

void FolderDefinition::save(QSettings &settings, const FolderDefinition &folder)
{
    settings.beginGroup(escapeAlias(folder.alias));
    settings.setValue(QLatin1String(localPathC), folder.localPath);
    settings.setValue(QLatin1String(journalPathC), folder.journalPath);
    settings.setValue(QLatin1String(targetPathC), folder.targetPath);
    settings.setValue(QLatin1String(pausedC), folder.paused);
    settings.setValue(QLatin1String(ignoreHiddenFilesC), folder.ignoreHiddenFiles);
    // A null id drops the key, so an id saved earlier does not linger; loading then yields a null
    // id again.
    if (!folder.navigationPaneClsid.isNull())
        settings.setValue(QLatin1String(navigationPaneClsidC), folder.navigationPaneClsid);
    else
        settings.remove(QLatin1String(navigationPaneClsidC));
    settings.endGroup();
}

QString FolderDefinition::prepareLocalPath(const QString &path)
{
    QString p = QDir::fromNativeSeparators(path);
    if (!p.endsWith(QLatin1Char('/')))
        p.append(QLatin1Char('/'));
    return p;
}

// Chopping comes before prepending: "/" shrinks to an empty string and grows back to "/", and
// "docs/" becomes "/docs". Swapping the two steps would turn "/" into an empty path.
QString FolderDefinition::prepareTargetPath(const QString &path)
{
    QString p = path;
    if (p.endsWith(QLatin1Char('/')))
        p.chop(1);
    if (!p.startsWith(QLatin1Char('/')))
        p.prepend(QLatin1Char('/'));
    return p;
}

QString FolderDefinition::absoluteJournalPath() const
{
    // A plain join: "." and ".." are kept as written.
    if (QDir::isAbsolutePath(journalPath))
        return journalPath;
    // An empty localPath gets no separator, since adding one would turn a relative journal name
    // into an absolute path.
    if (localPath.isEmpty() || localPath.endsWith(QLatin1Char('/')))
        return localPath + journalPath;
    return localPath + QLatin1Char('/') + journalPath;
}

QString FolderDefinition::defaultJournalPath(AccountPtr account) const
{
    // An account without credentials gets a name built with an empty user.
    const QString user = account->credentials() ? account->credentials()->user() : QString();
    return SyncJournalDb::makeDbName(account->url(), targetPath, user);
}

QString FolderDefinition::escapeAlias(const QString &alias)
{
    QString a = alias;
    for (const AliasWord &w : aliasWords)
        a.replace(w.character, w.word);
    return a;
}

QString FolderDefinition::unescapeAlias(const QString &alias)
{
    QString a = alias;
    for (const AliasWord &w : aliasWords)
        a.replace(w.word, w.character);
    return a;
}

}

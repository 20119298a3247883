#pragma once

#include "faldraexport.h"
#include "trevl.h"

#include <QByteArray>
#include <QReadWriteLock>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>

namespace Brelo {
struct ExcludePatternSet;
}

// The exclude lists of one sync folder: glob patterns read from list files, plus the client's own
// files (journal, download temporaries) that are always excluded.
//
// List files hold one pattern a line. "#" starts a comment, a leading "]" makes the matches
// deletable when they keep a folder from being removed, "\#" stands for a pattern that begins with
// "#", a trailing "/" limits a pattern to folders. A pattern with "/" is matched against the path
// relative to the folder, any other pattern against each name. "*" and "?" never match "/", and
// "[...]" is a character class ("!" or "^" negates).
//
// Patterns are compiled when the lists are loaded. The discovery thread's traversal test and the
// GUI thread's isExcluded() may run while the GUI thread reloads.
class FALDRA_EXPORT ExcludedFiles {
public:
    explicit ExcludedFiles(const QString &localPath = QStringLiteral("/"));
    ~ExcludedFiles();
    ExcludedFiles(const ExcludedFiles &) = delete;
    ExcludedFiles &operator=(const ExcludedFiles &) = delete;

    // Adds a list file; it is read by the next reloadExcludeFiles(). A duplicate is ignored.
    void addExcludeFilePath(const QString &path);

    // Re-reads every added file and replaces the pattern set. False when a file could not be read;
    // the readable ones are still loaded.
    bool reloadExcludeFiles();

    // While set, conflict copies are excluded.
    void setExcludeConflictFiles(bool exclude);

    // True when filePath, or one of its folders below basePath, is excluded: a pattern, one of
    // the client's own files, a conflict copy while those are excluded, or with excludeHidden a
    // name starting with ".". A trailing "/" marks a folder; otherwise the disk is asked. A path
    // outside basePath is not excluded.
    bool isExcluded(const QString &filePath, const QString &basePath, bool excludeHidden) const;

    // The test the sync core calls for each entry it meets. It checks the entry itself only,
    // because the core never descends into an excluded folder. Keep this object alive while the
    // function is in use.
    std::function<TrevlExcludeType(const QByteArray &relativePath, bool isDirectory)> trevlTraversalMatchFun() const;

    // The same test, called directly. relativePath is UTF-8, "/"-separated, without leading "/".
    TrevlExcludeType traversalMatch(const QByteArray &relativePath, bool isDirectory) const;

    QString localPath() const { return _localPath; }

private:
    TrevlExcludeType matchEntry(const QByteArray &relativePath, int nameStart, bool isDirectory) const;

    QString _localPath;
    QStringList _excludeFiles;
    std::shared_ptr<const Brelo::ExcludePatternSet> _patterns;
    mutable QReadWriteLock _lock;
    std::atomic<bool> _excludeConflictFiles { false };
};

/*
 * Decides whether an entry of the synced tree is left out, from pattern lists, built-in names and,
 * when switched on, conflict-copy names. reloadExcludeFiles() compiles the registered lists into a
 * fresh pattern set and swaps it in under the write lock; until it has run, the set is empty and
 * no list pattern matches. traversalMatch() judges one entry and isExcluded() a path together with
 * its parent folders; both hold the read lock and end in matchEntry(), where the first hit
 * decides. Matching works on UTF-8 bytes of paths relative to the root, without a leading "/".
 */
#include "excludedfiles.h"
#include "faldraconstants.h"
#include "utility.h"

#include <QFile>
#include <QHash>
#include <QLoggingCategory>
#include <QVector>

#include <sys/stat.h>

Q_LOGGING_CATEGORY(lcExclude, "pellarin.sync.exclude", QtInfoMsg)

namespace Brelo {

namespace {

    // Reads the length from the lead byte alone and caps it at size, so a sequence cut off at the
    // end is not read past. A stray continuation byte counts as one, so a scan always moves
    // forward. pos must be below size.
    int utf8Length(const char *s, int pos, int size)
    {
        const auto c = static_cast<unsigned char>(s[pos]);
        int len = 1;
        if (c >= 0xF0)
            len = 4;
        else if (c >= 0xE0)
            len = 3;
        else if (c >= 0xC0)
            len = 2;
        return qMin(len, size - pos);
    }

    // Expects len from utf8Length() and does not validate the bytes. For example 0xC3 0xA9 gives
    // (0x03 << 6) | 0x29 = 0xE9.
    uint decodeUtf8(const char *s, int pos, int len)
    {
        const auto *u = reinterpret_cast<const unsigned char *>(s + pos);
        switch (len) {
        case 2:
            return ((u[0] & 0x1Fu) << 6) | (u[1] & 0x3Fu);
        case 3:
            return ((u[0] & 0x0Fu) << 12) | ((u[1] & 0x3Fu) << 6) | (u[2] & 0x3Fu);
        case 4:
            return ((u[0] & 0x07u) << 18) | ((u[1] & 0x3Fu) << 12) | ((u[2] & 0x3Fu) << 6) | (u[3] & 0x3Fu);
        default:
            return u[0];
        }
    }

    // Matches the class starting at p[pi] == '[' against the character at s[si]. Returns false
    // when the class has no closing "]" (then "[" is an ordinary character). On success *end is
    // the index after the class.
    bool matchClass(
        const char *p, int pn, int pi, const char *s, int si, int sn, int *end, bool *matched, int *consumed)
    {
        int j = pi + 1;
        bool negate = false;
        if (j < pn && (p[j] == '!' || p[j] == '^')) {
            negate = true;
            ++j;
        }
        const int first = j;
        int close = -1;
        // A "]" in first place is a member, so the search for the end starts behind it: "[]a]"
        // holds "]" and "a", while "[]" has no end.
        for (int k = first + (first < pn && p[first] == ']' ? 1 : 0); k < pn; ++k) {
            if (p[k] == ']') {
                close = k;
                break;
            }
        }
        if (close < 0)
            return false;

        *consumed = utf8Length(s, si, sn);
        *end = close + 1;
        // Without this, a negated class such as "[!a]" would accept "/" and let a pattern step
        // across a folder boundary.
        if (s[si] == '/') {
            *matched = false;
            return true;
        }
        const uint ch = decodeUtf8(s, si, *consumed);
        bool in = false;
        for (int k = first; k < close;) {
            const int lowLen = utf8Length(p, k, close);
            const uint low = decodeUtf8(p, k, lowLen);
            k += lowLen;
            uint high = low;
            // "-" makes a range only when a character follows it inside the class. In "[a-]" k + 1
            // equals close, so the next round takes "-" as a plain member.
            if (k + 1 < close && p[k] == '-') {
                const int highLen = utf8Length(p, k + 1, close);
                high = decodeUtf8(p, k + 1, highLen);
                k += 1 + highLen;
            }
            // A reversed range such as "z-a" holds no character.
            if (ch >= low && ch <= high)
                in = true;
        }
        *matched = in != negate;
        return true;
    }

    // Glob match of a whole string: "*" is any run without "/", "?" one character except "/".
    bool globMatch(const char *p, int pn, const char *s, int sn)
    {
        // starP is the pattern position after the latest "*", starS the text position where that
        // star's run ends for now. "*ab" against "aab": "a" fits, "b" fails on the second "a", so
        // starS moves to 1 and the rest "ab" is tried again from there and fits.
        int pi = 0;
        int si = 0;
        int starP = -1;
        int starS = -1;
        while (si < sn) {
            if (pi < pn) {
                const char c = p[pi];
                if (c == '*') {
                    starP = ++pi;
                    starS = si;
                    continue;
                }
                if (c == '?') {
                    if (s[si] != '/') {
                        si += utf8Length(s, si, sn);
                        ++pi;
                        continue;
                    }
                } else if (c == '[') {
                    int end = 0;
                    int consumed = 0;
                    bool matched = false;
                    // A complete class that does not fit goes on to the retry below; only an
                    // unclosed "[" is compared as a literal.
                    if (matchClass(p, pn, pi, s, si, sn, &end, &matched, &consumed)) {
                        if (matched) {
                            pi = end;
                            si += consumed;
                            continue;
                        }
                    } else if (s[si] == '[') {
                        ++pi;
                        ++si;
                        continue;
                    }
                } else if (c == s[si]) {
                    ++pi;
                    ++si;
                    continue;
                }
            }
            // Mismatch: let the last "*" take one more character, unless that would cross a "/".
            if (starP >= 0 && s[starS] != '/') {
                // Moves by a whole character, so that a following "?" or class never starts in the
                // middle of one. starS is at most si, which is below sn here, so the read stays in
                // range.
                starS += utf8Length(s, starS, sn);
                si = starS;
                pi = starP;
                continue;
            }
            return false;
        }
        // Stars left over stand for empty runs: "abc*" matches "abc".
        while (pi < pn && p[pi] == '*')
            ++pi;
        return pi == pn;
    }

    bool hasWildcard(const QByteArray &text)
    {
        for (char c : text) {
            if (c == '*' || c == '?' || c == '[')
                return true;
        }
        return false;
    }

    // matches() does not look at dirOnly; PatternGroup::matches() tests it before calling.
    struct Glob {
        enum Kind { Suffix, Prefix, General };
        Kind kind = General;
        QByteArray text; // the whole pattern for General, the fixed part otherwise
        bool dirOnly = false;

        bool matches(const char *s, int sn) const
        {
            switch (kind) {
            case Suffix:
                // The size test comes first, since a shorter name would put the start of the
                // comparison before the name.
                return sn >= text.size() && memcmp(s + sn - text.size(), text.constData(), size_t(text.size())) == 0;
            case Prefix:
                return sn >= text.size() && memcmp(s, text.constData(), size_t(text.size())) == 0;
            case General:
                break;
            }
            return globMatch(text.constData(), text.size(), s, sn);
        }
    };

    // Name patterns may take shortcuts: within a name "*x" and "x*" need no backtracking. A path
    // pattern may not, because "*" stops at "/".
    Glob compileGlob(const QByteArray &pattern, bool dirOnly, bool isNamePattern)
    {
        Glob g;
        g.dirOnly = dirOnly;
        g.text = pattern;
        if (!isNamePattern)
            return g;
        // A lone "*" lands here with an empty fixed part and so matches every name.
        if (pattern.startsWith('*') && !hasWildcard(pattern.mid(1))) {
            g.kind = Glob::Suffix;
            g.text = pattern.mid(1);
        } else if (pattern.endsWith('*') && !hasWildcard(pattern.chopped(1))) {
            g.kind = Glob::Prefix;
            g.text = pattern.chopped(1);
        }
        return g;
    }

    // Patterns of one kind (deletable or not).
    struct PatternGroup {
        // Names without wildcards cost one lookup per entry, however many there are.
        QHash<QByteArray, bool> literalNames; // name -> folders only
        QVector<Glob> names;
        QVector<Glob> paths;

        bool isEmpty() const { return literalNames.isEmpty() && names.isEmpty() && paths.isEmpty(); }

        // The trailing "/" goes first, so it does not turn a name into a path: "build/" is a
        // folder-only name found at any depth, while "/build" and "a/build" are compared with the
        // whole path from the root.
        void add(QByteArray pattern)
        {
            bool dirOnly = false;
            if (pattern.endsWith('/')) {
                dirOnly = true;
                pattern.chop(1);
            }
            if (pattern.contains('/')) {
                if (pattern.startsWith('/'))
                    pattern.remove(0, 1);
                if (!pattern.isEmpty())
                    paths.append(compileGlob(pattern, dirOnly, false));
                return;
            }
            if (pattern.isEmpty())
                return;
            if (!hasWildcard(pattern)) {
                // Both a file and a folder-only entry for the same name: the wider one counts.
                auto it = literalNames.find(pattern);
                if (it == literalNames.end())
                    literalNames.insert(pattern, dirOnly);
                else
                    it.value() = it.value() && dirOnly;
                return;
            }
            names.append(compileGlob(pattern, dirOnly, true));
        }

        // nameStart is the index of the last component, 2 for "a/b.txt". Name patterns see the
        // bytes from there on, path patterns the whole path.
        bool matches(const QByteArray &relativePath, int nameStart, bool isDirectory) const
        {
            const char *name = relativePath.constData() + nameStart;
            const int nameLen = relativePath.size() - nameStart;
            if (!literalNames.isEmpty()) {
                // fromRawData() wraps the bytes without copying, which holds because the key is
                // needed only during the lookup.
                const auto it = literalNames.constFind(QByteArray::fromRawData(name, nameLen));
                // A folder-only entry that meets a file decides nothing; the globs below still get
                // their turn.
                if (it != literalNames.constEnd() && (isDirectory || !it.value()))
                    return true;
            }
            for (const Glob &g : names) {
                if ((isDirectory || !g.dirOnly) && g.matches(name, nameLen))
                    return true;
            }
            for (const Glob &g : paths) {
                if ((isDirectory || !g.dirOnly) && g.matches(relativePath.constData(), relativePath.size()))
                    return true;
            }
            return false;
        }
    };

    // The client's own files, whatever the lists say.
    struct BuiltinNames {
        QVector<Glob> rootJournal;

        BuiltinNames()
        {
            for (const QString &p : kJournalNamePatterns)
                rootJournal.append(compileGlob(p.toUtf8(), false, true));
        }

        static bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

        // "." + name + ".~" + 1 to 8 lower-case hex digits, also with "_dec" for the decrypted
        // copy of an end-to-end encrypted download.
        static bool isDownloadTemporary(const char *name, int len)
        {
            if (len < 4 || name[0] != '.')
                return false;
            int end = len;
            // Must precede the digit count: "d", "e" and "c" are hex digits themselves, and the
            // count would then stop at "_" instead of "~".
            if (end >= 4 && memcmp(name + end - 4, "_dec", 4) == 0)
                end -= 4;
            int digits = 0;
            while (digits < end && isHexDigit(name[end - 1 - digits]))
                ++digits;
            if (digits < 1 || digits > 8)
                return false;
            // In ".a.txt.~1f" end is 10 and digits is 2, so tilde is 7, the index of "~". The
            // shortest accepted name is ".a.~1", with tilde at 3.
            const int tilde = end - digits - 1;
            // At least one character of the original name between the leading "." and ".~".
            return tilde >= 3 && name[tilde] == '~' && name[tilde - 1] == '.';
        }

        bool matches(const QByteArray &relativePath, int nameStart) const
        {
            const char *name = relativePath.constData() + nameStart;
            const int nameLen = relativePath.size() - nameStart;
            // The journal patterns count only at the root; a file of such a name in a subfolder is
            // not caught by them.
            if (nameStart == 0) {
                for (const Glob &g : rootJournal) {
                    if (g.matches(name, nameLen))
                        return true;
                }
            }
            return isDownloadTemporary(name, nameLen);
        }
    };

    // Built on the first call, which C++ makes thread-safe for a local static, and constant
    // afterwards, so it needs no lock.
    const BuiltinNames &builtinNames()
    {
        static const BuiltinNames names;
        return names;
    }

    // A cheap byte search that spares other names the conversion to QString and the full conflict
    // test. A hit alone does not decide.
    bool mayBeConflictName(const char *name, int len)
    {
        static const QByteArray marker(" (conflicted copy ");
        return QByteArray::fromRawData(name, len).contains(marker);
    }

}

// Lines starting with "]" go to deletable, the others to strict. A set is filled before it is
// published and then replaced as a whole.
struct ExcludePatternSet {
    PatternGroup strict;
    PatternGroup deletable;
};

}

using namespace Brelo;

// The empty set lets matchEntry() dereference _patterns before the first reload.
ExcludedFiles::ExcludedFiles(const QString &localPath)
    : _localPath(localPath)
    , _patterns(std::make_shared<ExcludePatternSet>())
{
}

ExcludedFiles::~ExcludedFiles() = default;

// Only registers the list; its patterns count from the next reloadExcludeFiles(). A path added
// twice is read once.
void ExcludedFiles::addExcludeFilePath(const QString &path)
{
    QWriteLocker locker(&_lock);
    if (!_excludeFiles.contains(path))
        _excludeFiles.append(path);
}

// False means that at least one list could not be read. The new set is installed even then, with
// the patterns of the readable lists only.
bool ExcludedFiles::reloadExcludeFiles()
{
    QStringList files;
    {
        QReadLocker locker(&_lock);
        files = _excludeFiles;
    }

    // Compiled outside the lock, so the traversal is held up only for the swap.
    auto set = std::make_shared<ExcludePatternSet>();
    bool success = true;
    for (const QString &path : qAsConst(files)) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            qCWarning(lcExclude) << "Cannot read exclude list" << path << ":" << file.errorString();
            success = false;
            continue;
        }
        const QByteArray data = file.readAll();
        // readAll() can return part of the data on an error, so the error state is checked before
        // a line is used.
        if (file.error() != QFileDevice::NoError) {
            qCWarning(lcExclude) << "Reading exclude list" << path << "failed:" << file.errorString();
            success = false;
            continue;
        }
        int count = 0;
        for (QByteArray line : data.split('\n')) {
            // Conversion of a line stops at its first NUL, as the list editor reads it.
            const int nul = line.indexOf('\0');
            if (nul >= 0)
                line.truncate(nul);
            // With a Windows line ending the "\r" would otherwise become part of the pattern.
            if (line.endsWith('\r'))
                line.chop(1);
            if (line.isEmpty() || line.startsWith('#'))
                continue;
            // Comments are dropped before "]" is removed, so "]#a" is the deletable pattern "#a".
            // The escape is resolved after it, so "]\#a" gives the same.
            bool deletable = false;
            if (line.startsWith(']')) {
                deletable = true;
                line.remove(0, 1);
            }
            if (line.startsWith("\\#"))
                line.remove(0, 1);
            if (line.isEmpty())
                continue;
            (deletable ? set->deletable : set->strict).add(line);
            ++count;
        }
        qCInfo(lcExclude) << "Loaded" << count << "exclude patterns from" << path;
    }

    // Waits for running matches to release the read lock, so none of them sees the set change
    // midway.
    QWriteLocker locker(&_lock);
    _patterns = std::move(set);
    return success;
}

void ExcludedFiles::setExcludeConflictFiles(bool exclude)
{
    _excludeConflictFiles = exclude;
}

// Takes no lock itself: the caller must hold _lock, at least for reading, because _patterns may be
// swapped otherwise.
TrevlExcludeType ExcludedFiles::matchEntry(const QByteArray &relativePath, int nameStart, bool isDirectory) const
{
    if (builtinNames().matches(relativePath, nameStart))
        return TrevlExcludedSilent;

    // A pattern that blocks deletion wins over one that allows it.
    if (_patterns->strict.matches(relativePath, nameStart, isDirectory))
        return TrevlExcluded;
    if (_patterns->deletable.matches(relativePath, nameStart, isDirectory))
        return TrevlExcludedDeletable;

    // Comes last, so a conflict copy that a list pattern also matches gets the pattern's result.
    if (_excludeConflictFiles) {
        const char *name = relativePath.constData() + nameStart;
        const int nameLen = relativePath.size() - nameStart;
        if (mayBeConflictName(name, nameLen) && Utility::isConflictFile(QString::fromUtf8(name, nameLen)))
            return TrevlExcludedConflict;
    }
    return TrevlNotExcluded;
}

// Does not test the parent folders as entries of their own; isExcluded() does that. An empty path,
// the root, is not excluded.
TrevlExcludeType ExcludedFiles::traversalMatch(const QByteArray &relativePath, bool isDirectory) const
{
    if (relativePath.isEmpty())
        return TrevlNotExcluded;
    // Without a "/" lastIndexOf() gives -1, so the name starts at 0.
    const int nameStart = relativePath.lastIndexOf('/') + 1;
    QReadLocker locker(&_lock);
    return matchEntry(relativePath, nameStart, isDirectory);
}

// The function captures this, so the object must outlive it. Each call takes the lock anew and
// therefore sees patterns reloaded in the meantime.
std::function<TrevlExcludeType(const QByteArray &, bool)> ExcludedFiles::trevlTraversalMatchFun() const
{
    return
        [this](const QByteArray &relativePath, bool isDirectory) { return traversalMatch(relativePath, isDirectory); };
}

// Walks from the root down and stops at the first excluded component, so a file inside an excluded
// folder is excluded too. A path outside basePath, or basePath itself, gives false.
bool ExcludedFiles::isExcluded(const QString &filePath, const QString &basePath, bool excludeHidden) const
{
    QString base = basePath;
    // The closing "/" keeps "/data/sync2" from passing as a path below "/data/sync".
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    if (!filePath.startsWith(base))
        return false;

    QString relative = filePath.mid(base.size());
    bool isDirectory = false;
    // A trailing "/" marks a folder without a look at the disk, which also serves paths that do
    // not exist.
    if (relative.endsWith(QLatin1Char('/'))) {
        isDirectory = true;
        while (relative.endsWith(QLatin1Char('/')))
            relative.chop(1);
    } else if (!relative.isEmpty()) {
        // lstat() does not follow links, so a link to a folder counts as a file and folder-only
        // patterns leave it alone.
        struct stat st;
        // A missing path counts as a file.
        isDirectory = lstat(QFile::encodeName(filePath).constData(), &st) == 0 && S_ISDIR(st.st_mode);
    }

    const QList<QByteArray> segments = relative.toUtf8().split('/');
    QByteArray path;
    QReadLocker locker(&_lock);
    for (int i = 0; i < segments.size(); ++i) {
        const QByteArray &name = segments.at(i);
        // Doubled slashes give empty segments; skipping them turns "a//b" into "a/b", the form
        // path patterns expect.
        if (name.isEmpty())
            continue;
        if (excludeHidden && name.startsWith('.'))
            return true;
        if (!path.isEmpty())
            path += '/';
        // Taken after the separator and before the name is appended: for "a/b" it is 2.
        const int nameStart = path.size();
        path += name;
        // Whatever has a component after it must be a folder; only the last one depends on the
        // test above.
        const bool segmentIsDirectory = i < segments.size() - 1 || isDirectory;
        if (matchEntry(path, nameStart, segmentIsDirectory) != TrevlNotExcluded)
            return true;
    }
    return false;
}

#pragma once

#include <QByteArray>
#include <QString>

namespace TestUtils {

// Root of the source tree, for fixtures checked in under test/.
QString sourceDir();

// Path of a fixture file below test/data.
QString dataFile(const QString &relative);

// Writes a file (making its folders), returns false on failure.
bool writeFile(const QString &path, const QByteArray &content);

// Reads a whole file; an unreadable file gives an empty array.
QByteArray readFile(const QString &path);

// size bytes that do not compress and repeat nowhere, so that a chunk sent twice or out of
// place changes the result.
QByteArray randomBytes(int size);

// Runs the event loop until what is due now has happened: queued calls and posted events (also
// those they post in turn), zero-time timers and deferred deletions. For "nothing more happens"
// checks, instead of waiting out a guessed time.
void drainEventLoop();

// Sets (or with a null value unsets) an environment variable for the life of the object and
// puts back what was there before, so one test case cannot leak its environment into the next.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const QByteArray &value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    QByteArray _name;
    QByteArray _old;
    bool _wasSet;
};

}

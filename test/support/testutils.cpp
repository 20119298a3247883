/*
 * Shared helpers for locating fixtures, file access, random data, settling the event loop and
 * temporary environment changes.
 */
#include "testutils.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

namespace TestUtils {

QString sourceDir()
{
    // A run-time value wins over the path compiled in.
    const QByteArray env = qgetenv("OBRISK_TEST_SOURCE_DIR");
    return env.isEmpty() ? QStringLiteral(OBRISK_TEST_SOURCE_DIR) : QString::fromLocal8Bit(env);
}

QString dataFile(const QString &relative)
{
    return sourceDir() + QStringLiteral("/test/data/") + relative;
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(content) == content.size();
}

void drainEventLoop()
{
    // A few rounds: what one round runs may post more.
    for (int round = 0; round < 10; ++round) {
        QCoreApplication::sendPostedEvents();
        // Deferred deletions have to be requested by type, because the general call above leaves
        // them pending when no event loop encloses this one.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

QByteArray randomBytes(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char(QRandomGenerator::global()->bounded(256));
    return data;
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

// The old state is read before the body changes it. _wasSet separates a variable that was set but
// empty from one that was unset, which the destructor restores differently. Likewise a null value
// unsets the variable, while an empty one sets it to nothing.
ScopedEnv::ScopedEnv(const char *name, const QByteArray &value)
    : _name(name)
    , _old(qgetenv(name))
    , _wasSet(qEnvironmentVariableIsSet(name))
{
    if (value.isNull())
        qunsetenv(name);
    else
        qputenv(name, value);
}

ScopedEnv::~ScopedEnv()
{
    if (_wasSet)
        qputenv(_name.constData(), _old);
    else
        qunsetenv(_name.constData());
}

}

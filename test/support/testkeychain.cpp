/*
 * Each helper builds a keychain job on its own stack, under the application's name, and hands it
 * to run(), which blocks until the job has finished and answers its error code. Reads pass
 * pointers that run() fills from the job; writes reduce the code to a bool.
 */
#include "testkeychain.h"

#include "theme.h"

#include <QSignalSpy>

namespace {

QKeychain::Error run(QKeychain::Job *job, QString *text = nullptr, QByteArray *data = nullptr)
{
    // The callers own the jobs as local variables, so a job must not delete itself; it also has to
    // outlive finished() for the reads below.
    job->setAutoDelete(false);
    // Without a usable keychain the job then fails instead of storing the entry in plain text.
    job->setInsecureFallback(false);
    QSignalSpy done(job, &QKeychain::Job::finished);
    job->start();
    if (!done.wait(20000))
        return QKeychain::OtherError;
    if (auto readJob = qobject_cast<QKeychain::ReadPasswordJob *>(job)) {
        if (text)
            *text = readJob->textData();
        if (data)
            *data = readJob->binaryData();
    }
    return job->error();
}

}

namespace TestKeychain {

bool write(const QString &key, const QString &text)
{
    QKeychain::WritePasswordJob job(Brelo::Theme::instance()->appName());
    job.setKey(key);
    job.setTextData(text);
    return run(&job) == QKeychain::NoError;
}

QKeychain::Error read(const QString &key, QString *text)
{
    QKeychain::ReadPasswordJob job(Brelo::Theme::instance()->appName());
    job.setKey(key);
    return run(&job, text);
}

void remove(const QString &key)
{
    QKeychain::DeletePasswordJob job(Brelo::Theme::instance()->appName());
    job.setKey(key);
    run(&job);
}

}

KeychainEntry readKeychainEntry(const QString &key)
{
    QKeychain::ReadPasswordJob job(Brelo::Theme::instance()->appName());
    job.setKey(key);
    KeychainEntry entry;
    entry.error = run(&job, nullptr, &entry.data);
    return entry;
}

bool writeKeychainEntry(const QString &key, const QByteArray &data, bool binary)
{
    QKeychain::WritePasswordJob job(Brelo::Theme::instance()->appName());
    job.setKey(key);
    if (binary)
        job.setBinaryData(data);
    else
        job.setTextData(QString::fromUtf8(data));
    return run(&job) == QKeychain::NoError;
}

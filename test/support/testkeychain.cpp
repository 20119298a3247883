#include "testkeychain.h"

#include "theme.h"

#include <QSignalSpy>

namespace {

QKeychain::Error run(QKeychain::Job *job, QString *text = nullptr)
{
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    QSignalSpy done(job, &QKeychain::Job::finished);
    job->start();
    if (!done.wait(20000))
        return QKeychain::OtherError;
    if (text) {
        if (auto readJob = qobject_cast<QKeychain::ReadPasswordJob *>(job))
            *text = readJob->textData();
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

#include "keychainentries.h"

#include "theme.h"

#include <QSignalSpy>

KeychainEntry readKeychainEntry(const QString &key)
{
    QKeychain::ReadPasswordJob job(Brelo::Theme::instance()->appName());
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    job.setKey(key);
    QSignalSpy done(&job, &QKeychain::Job::finished);
    job.start();
    if (!done.wait(20000))
        return KeychainEntry();
    return KeychainEntry { job.error(), job.binaryData() };
}

bool writeKeychainEntry(const QString &key, const QByteArray &data, bool binary)
{
    QKeychain::WritePasswordJob job(Brelo::Theme::instance()->appName());
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    job.setKey(key);
    if (binary)
        job.setBinaryData(data);
    else
        job.setTextData(QString::fromUtf8(data));
    QSignalSpy done(&job, &QKeychain::Job::finished);
    job.start();
    return done.wait(20000) && job.error() == QKeychain::NoError;
}

#pragma once

#include <QLoggingCategory>
#include <QObject>
#include <QString>
#include <QUrlQuery>

namespace Brelo {

Q_DECLARE_LOGGING_CATEGORY(lcUpdater)

// Base of the update checkers; one process-wide instance, made on first use and kept to the end.
class Updater : public QObject {
    Q_OBJECT
public:
    class Helper {
    public:
        static qint64 versionToInt(qint64 major, qint64 minor, qint64 patch, qint64 build);
        static qint64 currentVersionToInt();
        static qint64 stringVersionToInt(const QString &version);
    };

    // Null when the feed address is not usable; a later call tries again.
    static Updater *instance();

    static QUrlQuery getQueryParams();
    static QString clientVersion();
    static QString getSystemInfo();

public slots:
    virtual void checkForUpdate() = 0;
    virtual void backgroundCheckForUpdate() = 0;
    virtual bool handleStartup() = 0;

protected:
    using QObject::QObject;

private:
    static QUrl updateUrl();
    static Updater *createUpdater();

    static Updater *s_instance;
};

}

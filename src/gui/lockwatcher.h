#pragma once

#include <QLoggingCategory>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

namespace Brelo {

Q_DECLARE_LOGGING_CATEGORY(lcLockWatcher)

/**
 * Files a sync run skipped because another program held them locked. Polled every 20 s; each
 * one is reported once when it is free again, so that its folder can sync soon.
 */
class LockWatcher : public QObject {
    Q_OBJECT
public:
    explicit LockWatcher(QObject *parent = nullptr);

    void addFile(const QString &path);
    bool contains(const QString &path) const { return _watchedPaths.contains(path); }
    int pollInterval() const { return _timer.interval(); }

public slots:
    void checkFiles();

signals:
    void fileUnlocked(const QString &path);

private:
    QSet<QString> _watchedPaths;
    QTimer _timer;
};

}

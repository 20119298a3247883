#pragma once

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>

#include <sys/stat.h>
#include <unistd.h>

// Makes one file impossible to delete for the life of the object, also for root (the immutable
// attribute; for an ordinary user its directory turns read-only). ok() is false where neither
// can be done.
class Undeletable {
public:
    explicit Undeletable(const QString &file)
        : _file(file)
        , _dir(QFileInfo(file).absolutePath())
    {
        if (geteuid() == 0)
            _ok = QProcess::execute(QStringLiteral("chattr"), { QStringLiteral("+i"), _file }) == 0;
        else
            _ok = chmod(QFile::encodeName(_dir).constData(), 0555) == 0;
    }
    ~Undeletable()
    {
        if (geteuid() == 0)
            QProcess::execute(QStringLiteral("chattr"), { QStringLiteral("-i"), _file });
        else
            chmod(QFile::encodeName(_dir).constData(), 0755);
    }
    Undeletable(const Undeletable &) = delete;
    Undeletable &operator=(const Undeletable &) = delete;
    bool ok() const { return _ok; }

private:
    QString _file;
    QString _dir;
    bool _ok = false;
};

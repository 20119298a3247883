#pragma once

#include <QFile>

namespace SharedTools {

// A file with a whole-file advisory lock. The lock belongs to this object's open file, so two
// objects in one process exclude each other and closing one never drops the other's lock.
class QtLockedFile : public QFile {
public:
    enum LockMode { NoLock = 0, ReadLock, WriteLock };

    QtLockedFile();
    explicit QtLockedFile(const QString &name);
    ~QtLockedFile() override;

    bool lock(LockMode mode, bool block = true);
    bool unlock();
    bool isLocked() const;
    LockMode lockMode() const;

private:
    LockMode _lockMode = NoLock;
};

} // namespace SharedTools

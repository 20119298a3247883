#pragma once

#include <QByteArray>
#include <QString>

#include <sqlite3.h>

#include <atomic>

namespace Brelo {

// Failed statements of every journal of the process. A journal that saw one no longer vouches,
// when it closes, for the file being sound.
inline std::atomic<quint64> s_journalQueryFailures { 0 };

// One use of a cached journal statement. Resets it and drops its bindings when done, so that no
// statement keeps a read open between calls. Private to the journal.
class JournalQuery {
public:
    explicit JournalQuery(sqlite3_stmt *stmt)
        : _stmt(stmt)
    {
        if (!_stmt)
            fail();
    }
    ~JournalQuery()
    {
        if (_stmt) {
            sqlite3_reset(_stmt);
            sqlite3_clear_bindings(_stmt);
        }
    }
    JournalQuery(const JournalQuery &) = delete;
    JournalQuery &operator=(const JournalQuery &) = delete;

    void bindBlob(int index, const QByteArray &value)
    {
        // A zero-length blob, never NULL: an empty path or ETag is still a value.
        if (_stmt)
            sqlite3_bind_blob(_stmt, index, value.constData() ? value.constData() : "", value.size(), SQLITE_TRANSIENT);
    }
    void bindText(int index, const QString &value)
    {
        const QByteArray utf8 = value.toUtf8();
        if (_stmt)
            sqlite3_bind_text(_stmt, index, utf8.constData(), utf8.size(), SQLITE_TRANSIENT);
    }
    void bindInt64(int index, qint64 value)
    {
        if (_stmt)
            sqlite3_bind_int64(_stmt, index, value);
    }

    // Steps to the next row; false at the end or on an error (then failed() is true).
    bool next()
    {
        if (!_stmt || _failed)
            return false;
        const int rc = sqlite3_step(_stmt);
        if (rc == SQLITE_ROW)
            return true;
        if (rc != SQLITE_DONE)
            fail();
        return false;
    }
    // Runs a statement that returns no rows of interest.
    bool exec()
    {
        next();
        return !_failed;
    }
    bool failed() const { return _failed; }

    QByteArray blobValue(int col) const
    {
        const auto *data = static_cast<const char *>(sqlite3_column_blob(_stmt, col));
        return QByteArray(data, sqlite3_column_bytes(_stmt, col));
    }
    QString textValue(int col) const
    {
        const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(_stmt, col));
        return QString::fromUtf8(data, sqlite3_column_bytes(_stmt, col));
    }
    qint64 int64Value(int col) const { return sqlite3_column_int64(_stmt, col); }
    int intValue(int col) const { return sqlite3_column_int(_stmt, col); }

private:
    void fail()
    {
        _failed = true;
        s_journalQueryFailures.fetch_add(1, std::memory_order_relaxed);
    }

    sqlite3_stmt *_stmt;
    bool _failed = false;
};

}

#pragma once

// Content checksums: the "TYPE:value" header form, streaming computation off the GUI thread and
// validation of downloads against the server's checksum.
//
// A failed computation (missing or unreadable file, unknown type) always yields an empty value,
// never a digest: every supported type gives a non-empty value even for an empty file, so an empty
// result cannot be mistaken for a real checksum.

#include "faldraexport.h"

#include <QByteArray>
#include <QFutureInterface>
#include <QObject>
#include <QString>

#include <memory>

struct evp_md_ctx_st;

template <typename T> class QFutureWatcher;

namespace Brelo {

// The type in which content checksums are recorded in the journal.
FALDRA_EXPORT QByteArray contentChecksumType();

// Whether uploads compute a transmission checksum.
FALDRA_EXPORT bool uploadChecksumEnabled();

// "TYPE:value"; empty when either part is empty.
FALDRA_EXPORT QByteArray makeChecksumHeader(const QByteArray &checksumType, const QByteArray &checksum);

// Splits at the first ":". An empty header gives true with both parts empty; a header without ":"
// gives false with both parts empty.
FALDRA_EXPORT bool parseChecksumHeader(const QByteArray &header, QByteArray *type, QByteArray *checksum);

// The text before the first ":", or empty.
FALDRA_EXPORT QByteArray parseChecksumHeaderType(const QByteArray &header);

// The strongest well-formed known checksum of a server's blank-separated list, in canonical form
// ("SHA1" > "MD5" > "Adler32", lower-case value), or empty.
FALDRA_EXPORT QByteArray findBestChecksum(const QByteArray &serverText);

// A checksum fed piece by piece, as the bytes pass (a download being written). Gives the same
// value as ComputeChecksum over a file holding exactly the bytes fed.
class FALDRA_EXPORT ChecksumCalculator {
public:
    // An unknown type gives an invalid calculator.
    explicit ChecksumCalculator(const QByteArray &checksumType);
    ~ChecksumCalculator();
    ChecksumCalculator(const ChecksumCalculator &) = delete;
    ChecksumCalculator &operator=(const ChecksumCalculator &) = delete;

    bool isValid() const { return !_failed; }
    // The canonical type ("SHA1", "MD5", "Adler32"), empty when unknown.
    QByteArray checksumType() const { return _type; }
    // Bytes fed so far.
    qint64 size() const { return _bytes; }

    // Ignored once result() was taken.
    void addData(const char *data, qint64 len);
    // Lower-case hex value, or empty on any failure.
    QByteArray result();

private:
    struct Adler32 {
        void update(const char *data, qint64 len);
        static constexpr quint32 kBase = 65521;
        quint32 a = 1;
        quint32 b = 0;
    };
    struct EvpDeleter {
        void operator()(evp_md_ctx_st *ctx) const;
    };

    QByteArray _type;
    std::unique_ptr<evp_md_ctx_st, EvpDeleter> _ctx;
    Adler32 _adler;
    qint64 _bytes = 0;
    bool _failed = false;
    bool _finished = false;
    QByteArray _result;
};

// Computes a file's checksum asynchronously in the global thread pool.
class FALDRA_EXPORT ComputeChecksum : public QObject {
    Q_OBJECT
public:
    explicit ComputeChecksum(QObject *parent = nullptr);
    ~ComputeChecksum() override;

    void setChecksumType(const QByteArray &type);
    QByteArray checksumType() const;

    // Emits done() exactly once, on this object's thread and after start() has returned. An empty
    // or unknown type, or a file that cannot be read to the end, gives an empty checksum.
    void start(const QString &filePath);

    // The synchronous form: lower-case hex value, or empty on any failure.
    static QByteArray computeNow(const QString &filePath, const QByteArray &checksumType);

signals:
    void done(const QByteArray &checksumType, const QByteArray &checksum);

private slots:
    void slotCalculationDone();

private:
    QByteArray _checksumType;
    QFutureWatcher<QByteArray> *_watcher = nullptr;
    QFutureInterface<QByteArray> _pending;
    bool _started = false;
};

// Checks a downloaded file against a checksum header.
class FALDRA_EXPORT ValidateChecksumHeader : public QObject {
    Q_OBJECT
public:
    explicit ValidateChecksumHeader(QObject *parent = nullptr);

    // Emits exactly one of validated() or validationFailed(), asynchronously. An empty header
    // gives validated("", "").
    void start(const QString &filePath, const QByteArray &checksumHeader);
    // The same check against a value already computed over the file's bytes (for example while
    // they were written), of the given type; a value of another type or an empty one reads the
    // file as start() does.
    void start(const QString &filePath, const QByteArray &checksumHeader, const QByteArray &computedType,
        const QByteArray &computed);

    enum Verdict {
        Matches, // validated(outcome type, outcome checksum); both empty for an empty header
        Differs, // validationFailed(outcome error)
        NeedsFile, // the file must be read: outcome holds the header's type and value
    };
    struct Outcome {
        QByteArray type;
        QByteArray checksum;
        QString error;
    };
    // The check start() makes, at once and without an object, where it needs no look at the
    // file: an empty or malformed header, or a computed value of the header's type.
    static Verdict checkNow(
        const QByteArray &checksumHeader, const QByteArray &computedType, const QByteArray &computed, Outcome *outcome);

signals:
    void validated(const QByteArray &checksumType, const QByteArray &checksum);
    void validationFailed(const QString &errMsg);

private slots:
    void slotChecksumCalculated(const QByteArray &checksumType, const QByteArray &checksum);

private:
    void failLater(const QString &message);
    // Whether checksum (hex, of type) is the header's expected value; else error says why.
    static bool compare(const QByteArray &expected, const QByteArray &type, const QByteArray &checksum, QString *error);

    QByteArray _expectedType;
    QByteArray _expectedChecksum;
};

// The sync core's checksum callback for local files.
class FALDRA_EXPORT TrevlChecksumHook {
public:
    TrevlChecksumHook();

    // Called on the discovery thread: the header of the local file in the type of the other
    // side's header, or empty (unknown type, unreadable file). Keeps no state.
    static QByteArray hook(const QByteArray &absolutePath, const QByteArray &otherChecksumHeader, void *userdata);
};

}

/*
 * Hashes files with SHA1, MD5 or Adler32 and checks them against headers of the form "type:value".
 * ChecksumCalculator does the arithmetic, computeFile feeds it a file piece by piece, and
 * ComputeChecksum wraps that in an asynchronous call that answers with done.
 * ValidateChecksumHeader first tries to decide from the header and an already computed value, and
 * reads the file only when it must. Type names go through canonicalType before they are compared,
 * and an empty checksum from a computation means that it failed.
 */
#include "checksums.h"
#include "trevl.h"

#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QRunnable>
#include <QThreadPool>

#include <openssl/evp.h>

#include <memory>

namespace Brelo {

Q_LOGGING_CATEGORY(lcChecksums, "pellarin.sync.checksums", QtInfoMsg)

namespace {

    const char kSHA1[] = "SHA1";
    const char kMD5[] = "MD5";
    const char kAdler32[] = "Adler32";

    constexpr qint64 kReadBufferSize = 256 * 1024;
    // Files up to this size are hashed on the calling thread.
    constexpr qint64 kHashAtOnceLimit = 64 * 1024;

    // Higher is stronger; 0 is unknown.
    int typeStrength(const QByteArray &canonicalType)
    {
        if (canonicalType == kSHA1)
            return 3;
        if (canonicalType == kMD5)
            return 2;
        if (canonicalType == kAdler32)
            return 1;
        return 0;
    }

    // Matching ignores case, so "sha1" and "SHA1" both give "SHA1". An unknown or empty type gives
    // an empty array, which callers take as "not supported".
    QByteArray canonicalType(const QByteArray &type)
    {
        for (const char *known : { kSHA1, kMD5, kAdler32 }) {
            if (qstricmp(type.constData(), known) == 0)
                return QByteArray(known);
        }
        return QByteArray();
    }

    int hexLength(const QByteArray &canonical)
    {
        // Two hex digits per byte: 20 bytes for SHA1, 16 for MD5, 4 for Adler32.
        if (canonical == kSHA1)
            return 40;
        if (canonical == kMD5)
            return 32;
        if (canonical == kAdler32)
            return 8;
        // No array has size -1, so isWellFormedValue refuses values of an unknown type.
        return -1;
    }

    bool isHex(const QByteArray &value)
    {
        for (char c : value) {
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
                return false;
        }
        return true;
    }

    bool isWellFormedValue(const QByteArray &canonical, const QByteArray &value)
    {
        return value.size() == hexLength(canonical) && isHex(value);
    }

    // Streams the file through the checksum of a canonical type. Empty on any failure, including a
    // cancellation seen between two reads.
    QByteArray computeFile(const QString &filePath, const QByteArray &type, const QFutureInterface<QByteArray> *fi)
    {
        ChecksumCalculator calculator(type);
        if (!calculator.isValid())
            return QByteArray();

        QFile file(filePath);
        if (!file.open(QIODevice::ReadOnly)) {
            qCWarning(lcChecksums) << "Cannot open" << filePath << "for a checksum:" << file.errorString();
            return QByteArray();
        }

        QByteArray buffer(int(kReadBufferSize), Qt::Uninitialized);
        for (;;) {
            if (fi && fi->isCanceled())
                return QByteArray();
            const qint64 n = file.read(buffer.data(), kReadBufferSize);
            if (n < 0) {
                qCWarning(lcChecksums) << "Reading" << filePath << "for a checksum failed:" << file.errorString();
                // A partial digest must not get out as if it covered the whole file.
                return QByteArray();
            }
            if (n == 0)
                break;
            calculator.addData(buffer.constData(), n);
        }
        return calculator.result();
    }

}

// Adler-32 as in RFC 1950, fed in pieces.
void ChecksumCalculator::Adler32::update(const char *data, qint64 len)
{
    const auto *p = reinterpret_cast<const unsigned char *>(data);
    while (len > 0) {
        // 5552 bytes is the longest run whose sums cannot overflow 32 bits before reduction.
        qint64 n = qMin<qint64>(len, 5552);
        len -= n;
        while (n--) {
            // The sum a adds up the bytes and b adds up the successive values of a, which makes b
            // depend on byte order. Both carry over between calls, so how the data is split has no
            // effect on the result.
            a += *p++;
            b += a;
        }
        a %= kBase;
        b %= kBase;
    }
}

void ChecksumCalculator::EvpDeleter::operator()(EVP_MD_CTX *ctx) const
{
    EVP_MD_CTX_free(ctx);
}

ChecksumCalculator::ChecksumCalculator(const QByteArray &checksumType)
    : _type(canonicalType(checksumType))
{
    // A digest named by EVP_sha1() is looked up in the providers at every init, which cost more
    // than hashing a small file; one fetched digest serves every calculator (kept for the process).
    static const EVP_MD *const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    static const EVP_MD *const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    // Stays null for Adler32; the missing _ctx is then what sends addData and result to the
    // Adler-32 sums. If a fetch failed, EVP_sha1() or EVP_md5() is used instead.
    const EVP_MD *md = nullptr;
    if (_type == kSHA1)
        md = sha1 ? sha1 : EVP_sha1();
    else if (_type == kMD5)
        md = md5 ? md5 : EVP_md5();
    else if (_type != kAdler32) {
        _failed = true;
        return;
    }
    if (md) {
        _ctx.reset(EVP_MD_CTX_new());
        if (!_ctx || EVP_DigestInit_ex(_ctx.get(), md, nullptr) != 1) {
            qCWarning(lcChecksums) << "Cannot set up the" << _type << "digest";
            _failed = true;
        }
    }
}

ChecksumCalculator::~ChecksumCalculator() = default;

void ChecksumCalculator::addData(const char *data, qint64 len)
{
    if (_failed || _finished || len <= 0)
        return;
    if (_ctx) {
        if (EVP_DigestUpdate(_ctx.get(), data, size_t(len)) != 1)
            _failed = true;
    } else {
        _adler.update(data, len);
    }
    _bytes += len;
}

// The digest is finished on the first call and kept, because a context can be finalised only once.
// Later calls return the stored text, and addData ignores whatever comes after.
QByteArray ChecksumCalculator::result()
{
    if (_failed)
        return QByteArray();
    if (!_finished) {
        _finished = true;
        if (!_ctx) {
            // b fills the upper 16 bits and a the lower. number() drops leading zeros, so b =
            // 0x24d and a = 0x127 give "24d0127", which is padded to "024d0127".
            _result = QByteArray::number((_adler.b << 16) | _adler.a, 16).rightJustified(8, '0');
        } else {
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned int digestLen = 0;
            if (EVP_DigestFinal_ex(_ctx.get(), digest, &digestLen) != 1) {
                _failed = true;
                return QByteArray();
            }
            _result = QByteArray(reinterpret_cast<const char *>(digest), int(digestLen)).toHex();
        }
    }
    return _result;
}

QByteArray contentChecksumType()
{
    return QByteArray(kSHA1);
}

bool uploadChecksumEnabled()
{
    return true;
}

QByteArray makeChecksumHeader(const QByteArray &checksumType, const QByteArray &checksum)
{
    // An empty half gives no header at all, so a failed computation cannot turn into something
    // like "SHA1:".
    if (checksumType.isEmpty() || checksum.isEmpty())
        return QByteArray();
    return checksumType + ':' + checksum;
}

// Splits at the first colon and checks neither half. An empty header succeeds with both outputs
// empty, text without a colon fails, and "SHA1:" succeeds with an empty checksum, so callers have
// to test what they get.
bool parseChecksumHeader(const QByteArray &header, QByteArray *type, QByteArray *checksum)
{
    Q_ASSERT(type && checksum);
    type->clear();
    checksum->clear();
    if (header.isEmpty())
        return true;
    const int idx = header.indexOf(':');
    if (idx < 0)
        return false;
    *type = header.left(idx);
    *checksum = header.mid(idx + 1);
    return true;
}

QByteArray parseChecksumHeaderType(const QByteArray &header)
{
    const int idx = header.indexOf(':');
    if (idx < 0)
        return QByteArray();
    return header.left(idx);
}

// Returns the strongest well-formed entry, with canonical type and lower-case value, or nothing.
// For a valid MD5 entry followed by a valid SHA1 entry, bestStrength goes from 0 to 2 to 3 and
// SHA1 wins; a SHA1 value of the wrong length is passed over and MD5 stays.
QByteArray findBestChecksum(const QByteArray &serverText)
{
    // Child elements of the property arrive as "<name>" text; they separate entries like blanks.
    QByteArray text = serverText;
    for (int open = text.indexOf('<'); open >= 0; open = text.indexOf('<', open + 1)) {
        const int close = text.indexOf('>', open);
        if (close < 0)
            break;
        for (int i = open; i <= close; ++i)
            text[i] = ' ';
    }

    QByteArray best;
    int bestStrength = 0;
    const QList<QByteArray> entries = text.simplified().split(' ');
    for (const QByteArray &entry : entries) {
        const int idx = entry.indexOf(':');
        if (idx <= 0)
            continue;
        const QByteArray type = canonicalType(entry.left(idx));
        const QByteArray value = entry.mid(idx + 1);
        const int strength = typeStrength(type);
        // Strictly greater, so the first of two valid entries of the same type is kept.
        if (strength > bestStrength && isWellFormedValue(type, value)) {
            bestStrength = strength;
            best = makeChecksumHeader(type, value.toLower());
        }
    }
    return best;
}

ComputeChecksum::ComputeChecksum(QObject *parent)
    : QObject(parent)
{
}

ComputeChecksum::~ComputeChecksum()
{
    // The worker stops at its next read; its result has nowhere to go.
    if (_watcher) {
        // Cut first, so that a finish after the cancellation cannot reach an object being
        // destroyed.
        _watcher->disconnect(this);
        _pending.cancel();
    }
}

void ComputeChecksum::setChecksumType(const QByteArray &type)
{
    _checksumType = type;
}

QByteArray ComputeChecksum::checksumType() const
{
    return _checksumType;
}

// One object serves one file: a second call is logged and ignored, and no done follows for it.
void ComputeChecksum::start(const QString &filePath)
{
    if (_started) {
        qCWarning(lcChecksums) << "ComputeChecksum started twice; ignoring" << filePath;
        return;
    }
    _started = true;

    const QByteArray type = canonicalType(_checksumType);
    if (type.isEmpty()) {
        if (!_checksumType.isEmpty())
            qCWarning(lcChecksums) << "Unknown checksum type" << _checksumType;
        // Still asynchronous, so callers see the same order of events for every type.
        QMetaObject::invokeMethod(
            this, [this]() { emit done(_checksumType, QByteArray()); }, Qt::QueuedConnection);
        return;
    }

    // A small regular file is hashed at once: handing it to a worker thread and back costs more
    // than reading it. The answer still comes from the event loop, like a worker's. Anything
    // else (a pipe could block its reader) stays with the worker.
    const QFileInfo info(filePath);
    // A file of exactly 65536 bytes is still hashed here; one byte more goes to the worker. A
    // missing file fails isFile() and takes the worker's way too, where opening it fails and gives
    // an empty checksum.
    if (info.isFile() && info.size() <= kHashAtOnceLimit) {
        const QByteArray result = computeFile(filePath, type, nullptr);
        QMetaObject::invokeMethod(
            this, [this, result]() { emit done(_checksumType, result); }, Qt::QueuedConnection);
        return;
    }

    _watcher = new QFutureWatcher<QByteArray>(this);
    connect(_watcher, &QFutureWatcherBase::finished, this, &ComputeChecksum::slotCalculationDone);
    _pending = QFutureInterface<QByteArray>();
    _pending.reportStarted();
    _watcher->setFuture(_pending.future());

    QFutureInterface<QByteArray> fi = _pending;
    // The copy fi shares its state with _pending, so the destructor's cancel() is seen by
    // computeFile. Path and type are copied and this is not captured, which lets the worker
    // outlive the object.
    QThreadPool::globalInstance()->start(QRunnable::create([fi, filePath, type]() mutable {
        const QByteArray result = computeFile(filePath, type, &fi);
        fi.reportResult(result);
        fi.reportFinished();
    }));
}

void ComputeChecksum::slotCalculationDone()
{
    const QFuture<QByteArray> future = _watcher->future();
    // A cancelled future may hold no result, and result() must not be called on it then.
    const QByteArray checksum = future.resultCount() > 0 ? future.result() : QByteArray();
    _watcher->deleteLater();
    // Cleared before done goes out: if a receiver deletes this object, the destructor finds no
    // watcher to cancel.
    _watcher = nullptr;
    emit done(_checksumType, checksum);
}

QByteArray ComputeChecksum::computeNow(const QString &filePath, const QByteArray &checksumType)
{
    const QByteArray type = canonicalType(checksumType);
    if (type.isEmpty())
        return QByteArray();
    return computeFile(filePath, type, nullptr);
}

ValidateChecksumHeader::ValidateChecksumHeader(QObject *parent)
    : QObject(parent)
{
}

void ValidateChecksumHeader::failLater(const QString &message)
{
    QMetaObject::invokeMethod(
        this, [this, message]() { emit validationFailed(message); }, Qt::QueuedConnection);
}

void ValidateChecksumHeader::start(const QString &filePath, const QByteArray &checksumHeader)
{
    start(filePath, checksumHeader, QByteArray(), QByteArray());
}

// Decides without touching the file where it can. After a comparison outcome->checksum holds the
// computed value, but for NeedsFile it holds the expected one, which start relies on. An empty
// header matches with empty type and checksum, as there is nothing to compare.
ValidateChecksumHeader::Verdict ValidateChecksumHeader::checkNow(
    const QByteArray &checksumHeader, const QByteArray &computedType, const QByteArray &computed, Outcome *outcome)
{
    *outcome = Outcome();
    if (checksumHeader.isEmpty())
        return Matches;

    QByteArray type;
    QByteArray expected;
    if (!parseChecksumHeader(checksumHeader, &type, &expected) || expected.isEmpty() || canonicalType(type).isEmpty()) {
        qCWarning(lcChecksums) << "Malformed checksum header" << checksumHeader;
        outcome->error = tr("The checksum header is malformed.");
        return Differs;
    }
    outcome->type = canonicalType(type);
    // A value computed earlier counts only if it is of the header's type: a SHA1 value cannot
    // answer an MD5 header.
    if (computed.isEmpty() || canonicalType(computedType) != outcome->type) {
        outcome->checksum = expected;
        return NeedsFile;
    }
    outcome->checksum = computed;
    return compare(expected, outcome->type, computed, &outcome->error) ? Matches : Differs;
}

bool ValidateChecksumHeader::compare(
    const QByteArray &expected, const QByteArray &type, const QByteArray &checksum, QString *error)
{
    // No value means the file could not be read (for example it vanished): never a match.
    if (checksum.isEmpty()) {
        *error = tr("The downloaded file could not be read to verify its checksum.");
        return false;
    }
    bool matches = qstricmp(expected.constData(), checksum.constData()) == 0;
    if (!matches && type == kMD5) {
        // "Content-MD5" carries the digest in Base64.
        const auto decoded = QByteArray::fromBase64Encoding(expected, QByteArray::AbortOnBase64DecodingErrors);
        // The 16 bytes of an MD5 digest take 24 Base64 characters but 32 hex digits, so both sides
        // are decoded to raw bytes before they are compared.
        matches = decoded && decoded.decoded.size() == 16 && decoded.decoded == QByteArray::fromHex(checksum);
    }
    if (!matches) {
        *error = tr("The downloaded file does not match the server's checksum (%1 expected, %2 computed).")
                     .arg(QString::fromLatin1(expected), QString::fromLatin1(checksum));
    }
    return matches;
}

void ValidateChecksumHeader::start(const QString &filePath, const QByteArray &checksumHeader,
    const QByteArray &computedType, const QByteArray &computed)
{
    Outcome outcome;
    switch (checkNow(checksumHeader, computedType, computed, &outcome)) {
    case Matches:
        // Queued even though the verdict is known, so the caller hears of it only after start()
        // has returned, as with a real computation.
        QMetaObject::invokeMethod(
            this, [this, outcome]() { emit validated(outcome.type, outcome.checksum); }, Qt::QueuedConnection);
        return;
    case Differs:
        failLater(outcome.error);
        return;
    case NeedsFile:
        break;
    }
    // Kept for slotChecksumCalculated, which runs after this call has returned; a second start()
    // before then would replace them.
    _expectedType = outcome.type;
    _expectedChecksum = outcome.checksum;

    auto *calculator = new ComputeChecksum(this);
    calculator->setChecksumType(_expectedType);
    connect(calculator, &ComputeChecksum::done, this, &ValidateChecksumHeader::slotChecksumCalculated);
    connect(calculator, &ComputeChecksum::done, calculator, &QObject::deleteLater);
    calculator->start(filePath);
}

void ValidateChecksumHeader::slotChecksumCalculated(const QByteArray &checksumType, const QByteArray &checksum)
{
    QString error;
    if (!compare(_expectedChecksum, _expectedType, checksum, &error)) {
        emit validationFailed(error);
        return;
    }
    emit validated(checksumType, checksum);
}

TrevlChecksumHook::TrevlChecksumHook() = default;

// Computes the same type of checksum as the other header names, so that the two can be compared.
// Empty when that type is unknown or the file cannot be read.
QByteArray TrevlChecksumHook::hook(const QByteArray &absolutePath, const QByteArray &otherChecksumHeader, void *)
{
    const QByteArray type = canonicalType(parseChecksumHeaderType(otherChecksumHeader));
    if (type.isEmpty())
        return QByteArray();
    const QByteArray checksum = ComputeChecksum::computeNow(QString::fromUtf8(absolutePath), type);
    return makeChecksumHeader(type, checksum);
}

}

// True only for SHA1 with exactly 40 hex digits; MD5 and Adler32 give false, as do an empty
// header, a missing colon and an unknown type.
bool trevl_is_collision_safe_hash(const QByteArray &checksumHeader)
{
    QByteArray type;
    QByteArray value;
    if (!Brelo::parseChecksumHeader(checksumHeader, &type, &value))
        return false;
    const QByteArray canonical = Brelo::canonicalType(type);
    return canonical == Brelo::kSHA1 && Brelo::isWellFormedValue(canonical, value);
}

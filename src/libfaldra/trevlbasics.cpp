// The context-free functions of the sync core: instruction names, local stat, remote name check,
// setting file times and parsing HTTP dates.

#include "trevl.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <sys/time.h>
#include <unordered_map>

namespace {
// The rare fields of the records that have any, by record address. A record is used by one thread
// at a time, and so is its block; the lock guards the table alone. A block's address stays the
// same while its record keeps it (a move hands over the table's node, not the block).
struct RareBlocks {
    std::mutex lock;
    std::unordered_map<const trevl_file_stat_s *, std::unique_ptr<trevl_file_stat_rare>> byRecord;
};
// The initialiser runs once, on the first call, even when several threads arrive together, so a
// record built before main finds the table ready.
RareBlocks &rareBlocks()
{
    // Never freed: records may still be freed while the program's statics are.
    static RareBlocks *blocks = new RareBlocks;
    return *blocks;
}
// The lock is gone once this returns, so the pointer relies on no other thread dropping or
// replacing this record's block meanwhile. Null when the record has no entry.
trevl_file_stat_rare *findRare(const trevl_file_stat_s *rec)
{
    RareBlocks &b = rareBlocks();
    std::lock_guard<std::mutex> guard(b.lock);
    const auto it = b.byRecord.find(rec);
    return it == b.byRecord.end() ? nullptr : it->second.get();
}
void putRare(const trevl_file_stat_s *rec, std::unique_ptr<trevl_file_stat_rare> block)
{
    RareBlocks &b = rareBlocks();
    std::lock_guard<std::mutex> guard(b.lock);
    b.byRecord[rec] = std::move(block);
}
void dropRare(const trevl_file_stat_s *rec)
{
    // Declared before the guard, so it is destroyed after it: the block's strings are freed with
    // the lock already released and other threads don't wait for that.
    std::unique_ptr<trevl_file_stat_rare> block;
    RareBlocks &b = rareBlocks();
    std::lock_guard<std::mutex> guard(b.lock);
    const auto it = b.byRecord.find(rec);
    if (it != b.byRecord.end()) {
        block = std::move(it->second);
        b.byRecord.erase(it);
    }
}
// Rekeys the entry in place: the extracted node goes back in under the new address, with no new
// node allocated and references into the block still good. Does nothing when from has no entry.
void moveRare(const trevl_file_stat_s *from, const trevl_file_stat_s *to)
{
    RareBlocks &b = rareBlocks();
    std::lock_guard<std::mutex> guard(b.lock);
    auto node = b.byRecord.extract(from);
    if (node.empty())
        return;
    node.key() = to;
    // An insert under a key that is already taken leaves the old entry and loses the node, so to
    // must have no block of its own by now.
    b.byRecord.insert(std::move(node));
}
}

trevl_file_stat_s::trevl_file_stat_s(const trevl_file_stat_s &other)
    : trevl_file_stat_common(other)
{
    // The base copy brought the flag along, but this address has no entry yet. It is set again
    // only once the record's own copy of the block is in the table.
    _rareHeld = 0;
    if (other._rareHeld) {
        const trevl_file_stat_rare *theirs = findRare(&other);
        if (theirs) {
            putRare(this, std::make_unique<trevl_file_stat_rare>(*theirs));
            _rareHeld = 1;
        }
    }
}

trevl_file_stat_s &trevl_file_stat_s::operator=(const trevl_file_stat_s &other)
{
    if (this != &other) {
        // The copy is complete before this record changes, so an allocation that throws leaves it
        // as it was. The move then drops the old block and takes over the new one.
        trevl_file_stat_s copy(other);
        *this = std::move(copy);
    }
    return *this;
}

trevl_file_stat_s::trevl_file_stat_s(trevl_file_stat_s &&other) noexcept
    : trevl_file_stat_common(std::move(other))
{
    // The flag came over with the base part. Clearing it in other keeps that record's destructor
    // from looking for an entry that now belongs to this one.
    if (_rareHeld) {
        moveRare(&other, this);
        other._rareHeld = 0;
    }
}

trevl_file_stat_s &trevl_file_stat_s::operator=(trevl_file_stat_s &&other) noexcept
{
    if (this != &other) {
        // Must come before the base assignment, which overwrites _rareHeld with the other record's
        // flag. Otherwise the old block would stay in the table under this address and moveRare
        // could not insert the new one.
        if (_rareHeld)
            dropRare(this);
        trevl_file_stat_common::operator=(std::move(other));
        if (_rareHeld) {
            moveRare(&other, this);
            other._rareHeld = 0;
        }
    }
    return *this;
}

trevl_file_stat_s::~trevl_file_stat_s()
{
    // An entry left behind would outlive the record and stand in the way of a later one moved to
    // the same address.
    if (_rareHeld)
        dropRare(this);
}

const trevl_file_stat_rare &trevl_file_stat_s::rare() const
{
    static const trevl_file_stat_rare none;
    // The flag spares records without rare fields the lock and the lookup. They all share one
    // empty block, so callers can read any field without a check. A reference to a record's own
    // block ends when setRare drops it.
    const trevl_file_stat_rare *r = _rareHeld ? findRare(this) : nullptr;
    return r ? *r : none;
}

// Creates the block on the first non-empty value and drops it when the last field is emptied:
// setting only owner makes an entry, and setting owner to empty removes it again. Clearing a field
// of a record without a block costs nothing.
void trevl_file_stat_s::setRare(QByteArray trevl_file_stat_rare::*field, const QByteArray &value)
{
    trevl_file_stat_rare *r = _rareHeld ? findRare(this) : nullptr;
    if (!r) {
        if (value.isEmpty())
            return;
        auto block = std::make_unique<trevl_file_stat_rare>();
        r = block.get();
        putRare(this, std::move(block));
        _rareHeld = 1;
    }
    (*r).*field = value;
    // Has to name every rare field: one missing here would be lost when the others are cleared. A
    // non-empty value ends the test at once.
    if (value.isEmpty() && r->rename_path.isEmpty() && r->owner.isEmpty() && r->direct_download_url.isEmpty()
        && r->direct_download_cookies.isEmpty() && r->e2e_name.isEmpty()) {
        dropRare(this);
        _rareHeld = 0;
    }
}

const char *trevl_instruction_str(trevl_instructions_e instr)
{
    switch (instr) {
    case INST_NONE:
        return "INST_NONE";
    case INST_EVAL:
        return "INST_EVAL";
    case INST_REMOVE:
        return "INST_REMOVE";
    case INST_RENAME:
        return "INST_RENAME";
    case INST_NEW:
        return "INST_NEW";
    case INST_CONFLICT:
        return "INST_CONFLICT";
    case INST_IGNORE:
        return "INST_IGNORE";
    case INST_SYNC:
        return "INST_SYNC";
    case INST_STAT_ERR:
        return "INST_STAT_ERR";
    case INST_ERROR:
        return "INST_ERROR";
    case INST_TYPE_CHANGE:
        return "INST_TYPE_CHANGE";
    case INST_METADATA:
        return "INST_METADATA";
    case INST_EVAL_RENAME:
        return "INST_EVAL_RENAME";
    }
    // Reached by a value that matches no case. Empty, not null, so the result can be printed as it
    // is. With no default label, compilers can warn when an enumerator is missing above.
    return "";
}

// Fills only type, size, modtime and inode; the record's other fields keep what they held. On
// failure it returns -1 with errno set and buf untouched.
int trevl_vio_local_stat(const char *path, trevl_file_stat_t *buf)
{
    if (!path || !buf) {
        errno = EINVAL;
        return -1;
    }
    struct stat sb;
    // lstat describes a symbolic link itself, not its target, so links end up in the skip branch
    // and a link to a folder is not taken for one.
    if (lstat(path, &sb) != 0)
        return -1;

    if (S_ISREG(sb.st_mode)) {
        buf->type = TREVL_FTW_TYPE_FILE;
        buf->size = sb.st_size;
    } else if (S_ISDIR(sb.st_mode)) {
        buf->type = TREVL_FTW_TYPE_DIR;
        buf->size = 0;
    } else {
        // Symbolic links, devices, sockets: never synced, so their size means nothing.
        buf->type = TREVL_FTW_TYPE_SKIP;
        buf->size = 0;
    }
    buf->modtime = sb.st_mtime;
    buf->inode = sb.st_ino;
    return 0;
}

bool trevl_is_valid_remote_name(const QByteArray &name)
{
    if (name.isEmpty() || name == "." || name == "..")
        return false;
    // Counts bytes, not characters: 128 two-byte UTF-8 letters make 256 and are refused.
    if (name.size() > 255)
        return false;
    // A slash would turn the name into several path components. A QByteArray can hold a zero byte,
    // at which C functions taking the path would cut it short.
    return !name.contains('/') && !name.contains('\0');
}

// times[0] is the access time, times[1] the modification time. A null times, which lutimes would
// take as the current time, is refused with EINVAL. On a symbolic link the link's own times
// change.
int c_utimes(const char *path, const struct timeval times[2])
{
    if (!path || !times) {
        errno = EINVAL;
        return -1;
    }
    return lutimes(path, times);
}

namespace {

const char *const kMonths[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
const char *const kShortDays[] = { "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun" };
const char *const kLongDays[] = { "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday" };

// A small cursor over the date text; every reader returns false on a mismatch.
struct DateReader {
    const char *p;

    void skipBlanks()
    {
        while (*p == ' ' || *p == '\t')
            ++p;
    }
    // Case-sensitive. strncmp stops at the terminating zero, so a text that ends early is a
    // mismatch and is not read past. p moves only on a match.
    bool literal(const char *text)
    {
        const size_t n = strlen(text);
        if (strncmp(p, text, n) != 0)
            return false;
        p += n;
        return true;
    }
    // Ignores case and takes the first word that matches as a prefix; what follows is for the next
    // reader to check. "Sunday" matches "Sun" here and then fails at the ", " that parseRfc1123
    // expects.
    bool oneOf(const char *const *words, int count, int *index)
    {
        for (int i = 0; i < count; ++i) {
            const size_t n = strlen(words[i]);
            if (strncasecmp(p, words[i], n) == 0) {
                p += n;
                *index = i;
                return true;
            }
        }
        return false;
    }
    // Between minDigits and maxDigits decimal digits.
    bool number(int minDigits, int maxDigits, int *value)
    {
        // A failed read may already have moved p, so the parsers give up at the first mismatch and
        // the next format starts again with its own reader.
        int digits = 0;
        int v = 0;
        while (digits < maxDigits && *p >= '0' && *p <= '9') {
            v = v * 10 + (*p - '0');
            ++p;
            ++digits;
        }
        if (digits < minDigits)
            return false;
        // More digits than allowed: the field is malformed.
        if (*p >= '0' && *p <= '9')
            return false;
        *value = v;
        return true;
    }
    bool time(struct tm *tm)
    {
        return number(2, 2, &tm->tm_hour) && literal(":") && number(2, 2, &tm->tm_min) && literal(":")
            && number(2, 2, &tm->tm_sec);
    }
    bool month(struct tm *tm)
    {
        int index = 0;
        if (!oneOf(kMonths, 12, &index))
            return false;
        tm->tm_mon = index;
        return true;
    }
    // Also requires the end of the text, trailing blanks aside. An offset such as "+0000" is
    // refused.
    bool zone()
    {
        skipBlanks();
        if (!literal("GMT") && !literal("UTC"))
            return false;
        skipBlanks();
        return *p == '\0';
    }
};

bool isLeap(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The readers accept any digits, so "31 Feb" or "25:00:00" gets this far and is refused here.
// Lower bounds for the time are not needed, as number() gives no negative values.
bool validDate(const struct tm &tm)
{
    static const int days[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    const int year = tm.tm_year + 1900;
    // The month is checked before it indexes days. Years from 1970 on keep the result from being
    // negative.
    if (year < 1970 || tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1)
        return false;
    const int maxDay = days[tm.tm_mon] + (tm.tm_mon == 1 && isLeap(year) ? 1 : 0);
    // Second 60 is a leap second; timegm carries it into the next minute.
    return tm.tm_mday <= maxDay && tm.tm_hour <= 23 && tm.tm_min <= 59 && tm.tm_sec <= 60;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool parseRfc1123(const char *text, struct tm *tm)
{
    DateReader r { text };
    int day = 0;
    int year = 0;
    if (!r.oneOf(kShortDays, 7, &day) || !r.literal(", "))
        return false;
    r.skipBlanks();
    if (!r.number(1, 2, &tm->tm_mday) || !r.literal(" ") || !r.month(tm) || !r.literal(" ") || !r.number(4, 4, &year)
        || !r.literal(" ") || !r.time(tm) || !r.zone())
        return false;
    tm->tm_year = year - 1900;
    return true;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
bool parseRfc850(const char *text, struct tm *tm)
{
    DateReader r { text };
    int day = 0;
    int year = 0;
    if (!r.oneOf(kLongDays, 7, &day) || !r.literal(", "))
        return false;
    // The year may have two or four digits, so "06-Nov-1994" passes too. The day needs both
    // digits, unlike in the other two formats.
    if (!r.number(2, 2, &tm->tm_mday) || !r.literal("-") || !r.month(tm) || !r.literal("-") || !r.number(2, 4, &year)
        || !r.literal(" ") || !r.time(tm) || !r.zone())
        return false;
    // Two-digit years: the old format's century is the one that keeps dates out of the far future.
    if (year < 100)
        year += year < 70 ? 2000 : 1900;
    // "94" became 1994 and is stored as 94; "05" became 2005 and is stored as 105. The turn lies
    // at 70: 69 gives 2069, 70 gives 1970.
    tm->tm_year = year - 1900;
    return true;
}

// "Sun Nov  6 08:49:37 1994"
bool parseAsctime(const char *text, struct tm *tm)
{
    DateReader r { text };
    int day = 0;
    int year = 0;
    if (!r.oneOf(kShortDays, 7, &day) || !r.literal(" ") || !r.month(tm) || !r.literal(" "))
        return false;
    // A one-digit day is padded with a second blank, as in "Nov  6": literal() took the first,
    // this takes the rest.
    r.skipBlanks();
    if (!r.number(1, 2, &tm->tm_mday) || !r.literal(" ") || !r.time(tm) || !r.literal(" ") || !r.number(4, 4, &year))
        return false;
    r.skipBlanks();
    if (*r.p != '\0')
        return false;
    tm->tm_year = year - 1900;
    return true;
}

}

// Tries the three formats in turn and returns seconds since 1970 in UTC, or 0 for null, unreadable
// or out-of-range text. "Sun, 06 Nov 1994 08:49:37 GMT" gives 784111777. The epoch itself also
// gives 0, so callers can't tell it from a failure.
time_t velk_httpdate_parse(const char *date)
{
    if (!date)
        return 0;
    while (*date == ' ' || *date == '\t')
        ++date;
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    bool ok = parseRfc1123(date, &tm);
    if (!ok) {
        // The failed attempt may have filled some fields, so each format starts from zeros.
        memset(&tm, 0, sizeof tm);
        ok = parseRfc850(date, &tm);
    }
    if (!ok) {
        memset(&tm, 0, sizeof tm);
        ok = parseAsctime(date, &tm);
    }
    if (!ok || !validDate(tm))
        return 0;
    // timegm reads the fields as UTC; mktime would apply the machine's time zone. The asctime form
    // names no zone and is taken as UTC as well.
    const time_t t = timegm(&tm);
    return t == static_cast<time_t>(-1) ? 0 : t;
}

// Directory scan, the kept-entry list and the page selection.
#include "reclist.h"

#include <logger.h>

#include <pcrecpp.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace reclist {

namespace {

// The paths of an entry were built in a fixed buffer of this size.
constexpr size_t kPathLimit = 260;

// The heap functions put the greatest entry under the comparison at the front, so this order has
// the newest on top. It serves the list that keeps the oldest.
bool dropFirstNewest(const FileEntry& a, const FileEntry& b) { return entryLess(a, b); }
// Swapped arguments put the oldest on top, for the list that keeps the newest.
bool dropFirstOldest(const FileEntry& a, const FileEntry& b) { return entryLess(b, a); }

// d_type where the file system gives it, else the status of the entry itself.
bool isRegular(int dirFd, const struct dirent* de)
{
    if (de->d_type == DT_REG)
        return true;
    // A link has its own type and is refused here without a status call.
    if (de->d_type != DT_UNKNOWN)
        return false;
    struct stat st;
    return fstatat(dirFd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// An unknown type passes without a status call, so the noted names may include one that is not a
// folder.
bool mayBeDir(const struct dirent* de) { return de->d_type == DT_DIR || de->d_type == DT_UNKNOWN; }

// Names of the files being recorded, from the ".tmp" markers in ".rec".
std::unordered_set<std::string> readMarkers(int dirFd)
{
    // A marker is the recording's name plus ".tmp": "VGA.1700000000.talk.ts.tmp" yields
    // "VGA.1700000000.talk.ts". Without a ".rec" folder the set stays empty and no file counts as
    // current.
    std::unordered_set<std::string> markers;
    int fd = openat(dirFd, ".rec", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return markers;
    // On success the stream owns the descriptor and closedir() closes it. On failure it still
    // belongs to this function, hence the close() below.
    DIR* d = fdopendir(fd);
    if (!d) {
        close(fd);
        return markers;
    }
    while (struct dirent* de = readdir(d)) {
        const char* name = de->d_name;
        if (name[0] == '.')
            continue;
        const char* dot = strrchr(name, '.');
        if (!dot || strcmp(dot, ".tmp") != 0)
            continue;
        if (!isRegular(dirfd(d), de))
            continue;
        markers.emplace(name, size_t(dot - name));
    }
    closedir(d);
    return markers;
}

} // namespace

// The source gives up its descriptor before this object stores it, so two objects do not close the
// same one.
UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept
{
    if (this != &o)
        reset(o.release());
    return *this;
}

UniqueFd::~UniqueFd() { reset(); }

int UniqueFd::release()
{
    int fd = fd_;
    fd_ = -1;
    return fd;
}

// Closes the held descriptor before storing the new one. Do not pass the descriptor already held:
// it would be closed and then kept.
void UniqueFd::reset(int fd)
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = fd;
}

EntryList::EntryList(bool unlimited, uint64_t capacity, bool keepNewest)
    : unlimited_(unlimited), capacity_(capacity), keepNewest_(keepNewest)
{
}

// A limited list with capacity 0 is full from the start.
bool EntryList::full() const { return !unlimited_ && entries_.size() >= capacity_; }

// The flag reports whether the list was full before the offer, whatever the result. In that case
// one entry is lost either way: the newcomer or the one it replaces. With capacity 3 and the
// newest kept, 50, 10 and 70 fill the list; 30 then beats the top, 10, and leaves 30, 50 and 70.
bool EntryList::offer(FileEntry&& entry, bool* wasFull)
{
    auto comp = keepNewest_ ? dropFirstOldest : dropFirstNewest;
    *wasFull = full();
    if (!*wasFull) {
        try {
            entries_.push_back(std::move(entry));
        } catch (const std::bad_alloc&) {
            // A failed allocation throws before the entry is moved from, so its name can still be
            // logged.
            logger::error("cannot allocate %zu bytes for file %s", sizeof(FileEntry) + entry.name.size() + 1,
                          entry.name.c_str());
            throw;
        }
        // A list that never fills needs no order until the page is sorted.
        if (!unlimited_)
            std::push_heap(entries_.begin(), entries_.end(), comp);
        return true;
    }
    // Only capacity 0 gets here with no entries, and front() needs at least one.
    if (entries_.empty())
        return false;
    const FileEntry& top = entries_.front();
    // The comparison is strict: an entry equal to the top does not displace it.
    bool better = keepNewest_ ? entryLess(top, entry) : entryLess(entry, top);
    if (!better)
        return false;
    // pop_heap moves the top to the back, where the new entry overwrites it, and push_heap then
    // restores the order. The size stays at the capacity.
    std::pop_heap(entries_.begin(), entries_.end(), comp);
    entries_.back() = std::move(entry);
    std::push_heap(entries_.begin(), entries_.end(), comp);
    return true;
}

namespace {

// strtoull/strtoll must use the whole text: an embedded NUL ends it early.
bool wholeText(const std::string& text, const char* end) { return end == text.c_str() + text.size(); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

} // namespace

bool parseUnsigned(const std::string& text, uint64_t* out)
{
    // strtoull would skip leading blanks and accept a minus sign, turning "-1" into the largest
    // value, so the first character must be a digit. On failure the output is left untouched.
    if (text.empty() || !isDigit(text[0]))
        return false;
    char* end = nullptr;
    // strtoull does not clear errno, and its overflow result is also a valid number, so only a
    // fresh ERANGE tells the two apart.
    errno = 0;
    unsigned long long v = strtoull(text.c_str(), &end, 0);
    // Base 0 reads "08" as octal and stops at the 8, so the whole-text test refuses it.
    if (errno == ERANGE || !wholeText(text, end))
        return false;
    *out = v;
    return true;
}

bool parseSigned(const std::string& text, int64_t* out)
{
    // One sign may stand before the first digit. A lone "-" or a blank after the sign fails here.
    size_t digit = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    if (text.size() <= digit || !isDigit(text[digit]))
        return false;
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(text.c_str(), &end, 0);
    if (errno == ERANGE || !wholeText(text, end))
        return false;
    *out = v;
    return true;
}

// Base 10 gives leading zeros no meaning: "0777" is 777. A NUL byte is not a digit and is refused
// by the first test.
bool parseDecimal(const std::string& text, uint64_t* out)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text.c_str(), &end, 10);
    if (errno == ERANGE || !wholeText(text, end))
        return false;
    *out = v;
    return true;
}

// Reads the digits after the first dot, which must be followed by another dot. The output is
// written only on success.
bool startTimeOfName(const char* name, uint64_t* start)
{
    const char* p = strchr(name, '.');
    if (!p)
        return false;
    ++p;
    uint64_t v = 0;
    size_t digits = 0;
    for (; *p >= '0' && *p <= '9'; ++p, ++digits) {
        unsigned d = unsigned(*p - '0');
        // Tests before multiplying, so the value cannot wrap. At 1844674407370955161 a next digit
        // of 5 still fits and gives the 64-bit maximum, while a 6 is refused.
        if (v > (kMax64 - d) / 10)
            return false;
        v = v * 10 + d;
    }
    if (digits < 2 || *p != '.')
        return false;
    *start = v;
    return true;
}

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes in one pass, so "%2541" becomes "%41" and no further. A percent sign without two
// hexadecimal digits after it is kept as text.
std::string decodeComponent(const std::string& in)
{
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < in.size() && hexValue(in[i + 1]) >= 0 && hexValue(in[i + 2]) >= 0) {
            // "%2e" gives 2 * 16 + 14 = 46, a dot. "%00" gives a NUL byte, so the result must be
            // handled by its length.
            out += char(hexValue(in[i + 1]) * 16 + hexValue(in[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace

// Yields one part more than there are "&" signs: an empty query gives one empty part, and "a=1&"
// ends with one.
std::vector<QueryParam> decodeQuery(const std::string& query)
{
    std::vector<QueryParam> params;
    size_t pos = 0;
    for (;;) {
        size_t amp = query.find('&', pos);
        std::string part = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        // Split before decoding, so an encoded "=" stays part of the value.
        size_t eq = part.find('=');
        QueryParam p;
        if (eq == std::string::npos) {
            // Text without "=" becomes a value with an empty name.
            p.value = decodeComponent(part);
        } else {
            // The first "=" divides the part: "a=b=c" has the name "a" and the value "b=c".
            p.name = decodeComponent(part.substr(0, eq));
            p.value = decodeComponent(part.substr(eq + 1));
        }
        params.push_back(std::move(p));
        if (amp == std::string::npos)
            break;
        pos = amp + 1;
    }
    return params;
}

namespace {

bool dirTooLong(const DirRecord& dir) { return dir.path.size() + 1 >= kPathLimit; }
// Counts the slash and leaves room for a closing NUL. With a folder path of 200 characters a name
// of 58 fits (259 in all), while one of 59 does not.
bool pathTooLong(const DirRecord& dir, const std::string& name)
{
    return dir.path.size() + 1 + name.size() >= kPathLimit;
}

} // namespace

bool fileStatus(const DirRecord& dir, const std::string& name, uint64_t* size, uint64_t* mtime)
{
    if (dirTooLong(dir)) {
        logger::error("directory name too long: %s", dir.path.c_str());
        return false;
    }
    if (pathTooLong(dir, name)) {
        logger::error("path name too long: %s/%s", dir.path.c_str(), name.c_str());
        return false;
    }
    // Relative to the scanned folder: no path walk per file. A link is
    // described as itself, never as its target.
    struct stat st;
    // The descriptor is -1 when the scan has not set it or could not duplicate it; the full path
    // is used then.
    int rc = dir.fd.get() >= 0 ? fstatat(dir.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW)
                               : lstat((dir.path + "/" + name).c_str(), &st);
    if (rc != 0) {
        logger::error("cannot stat: %s/%s: %s", dir.path.c_str(), name.c_str(), strerror(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode))
        return false;
    *size = uint64_t(st.st_size);
    *mtime = uint64_t(st.st_mtime);
    return true;
}

namespace {

// Window mode: true when the file lies outside the asked time range. One
// that started up to a day before the range counts while it ran into it.
bool outsideWindow(const DirRecord& dir, const std::string& name, uint64_t start, const Settings& s)
{
    // The order of the tests keeps the unsigned subtraction from wrapping. For a range from
    // 1700000000, a start of 1699913600 is exactly a day early and is examined further; one second
    // less is outside.
    if (start > s.to || (start < s.from && s.from - start > 86400))
        return true;
    if (start >= s.from)
        return false;
    uint64_t size = 0, mtime = 0;
    // A file whose status cannot be read counts as inside the range and stays in the list.
    if (!fileStatus(dir, name, &size, &mtime))
        return false;
    logger::debug("Considering file %s mt:%llu", name.c_str(), static_cast<unsigned long long>(mtime));
    // The last change stands for the end of the recording: one last written at or before the start
    // of the range does not reach into it.
    return mtime <= s.from;
}

} // namespace

void processDir(DirRecord& dir, const Settings& s, EntryList& list, Counters& counters)
{
    DIR* d = opendir(dir.path.c_str());
    // A folder that cannot be opened adds nothing and is not logged.
    if (!d)
        return;
    logger::debug("process_dir(%p, %lu, %s, %llu, %llx)", static_cast<void*>(&list),
                  static_cast<unsigned long>(list.entries().size()), dir.path.c_str(),
                  static_cast<unsigned long long>(s.from), static_cast<unsigned long long>(s.to));
    // The printing reads sizes and attributes after the directory is closed.
    dir.fd.reset(fcntl(dirfd(d), F_DUPFD_CLOEXEC, 0));
    if (dirTooLong(dir)) {
        // No file of it could be described.
        logger::error("directory name too long: %s", dir.path.c_str());
        closedir(d);
        return;
    }

    std::unordered_set<std::string> markers = readMarkers(dirfd(d));
    static const char kMeta[] = ".meta.";
    const size_t kMetaLen = sizeof kMeta - 1;

    while (struct dirent* de = readdir(d)) {
        const char* name = de->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        // Attributes are opened later only for the recordings noted here.
        if (strncmp(name, kMeta, kMetaLen) == 0 && name[kMetaLen] != '\0' && mayBeDir(de))
            dir.meta.emplace(name + kMetaLen);
        // The ignore pattern is applied after the ".meta." names are noted, so a pattern matching
        // those folders does not lose them.
        if (s.ignore && s.ignore->FullMatch(name)) {
            logger::debug("ignoring %s", name);
            continue;
        }
        uint64_t start = 0;
        if (!startTimeOfName(name, &start)) {
            // When accepted, a name without a time gets time 0. It sorts among the oldest and,
            // outside window mode, is offered only if the range starts at 0.
            if (!s.ignoreTs)
                continue;
            start = 0;
        }
        // Only what can be listed is counted: regular files whose path fits.
        if (!isRegular(dirfd(d), de))
            continue;
        std::string entryName(name);
        if (pathTooLong(dir, entryName)) {
            logger::error("path name too long: %s/%s", dir.path.c_str(), name);
            continue;
        }
        bool current = false;
        if (!markers.empty()) {
            auto it = markers.find(entryName);
            if (it != markers.end()) {
                current = true;
                // Names are unique within a folder, so a matched marker is not needed again. Once
                // the set is empty the lookups stop.
                markers.erase(it);
            }
        }
        // Files left out here do not enter the total either.
        if (current && s.noCurrent)
            continue;

        // The entry keeps the address of the folder record, so that record must neither move nor
        // be destroyed while the list is in use.
        FileEntry entry{&dir, uint64_t(de->d_ino), start, current, std::move(entryName)};
        bool wasFull = false;
        if (s.window) {
            if (outsideWindow(dir, entry.name, start, s))
                counters.skipped++;
            else
                list.offer(std::move(entry), &wasFull);
        } else if (start >= s.from) {
            // Here the list keeps the oldest, so what a full list loses is newer than what it
            // holds. Those files come first in newest-first order and must count towards the
            // page's position.
            list.offer(std::move(entry), &wasFull);
            if (wasFull)
                counters.skipped++;
        }
        counters.total++;
    }
    if (closedir(d) != 0)
        logger::error("cannot close directory %s: %s", dir.path.c_str(), strerror(errno));
}

// Sorts the entries in place, which ends their heap order: offers to a limited list must come
// before this call.
Page selectPage(std::vector<FileEntry>& entries, const Settings& s, const Counters& counters)
{
    std::sort(entries.begin(), entries.end(), [](const FileEntry& a, const FileEntry& b) { return entryLess(b, a); });

    const size_t n = entries.size();
    size_t pos = 0;
    // Stops at the first entry that is not newer than the anchor: the anchor itself or, if it is
    // gone, the next older one. The default anchor, the maximum in both fields, stops at index 0.
    while (pos < n) {
        const FileEntry& e = entries[pos];
        bool newer = e.start != s.anchorStart ? e.start > s.anchorStart : e.ino > s.anchorIno;
        if (!newer)
            break;
        ++pos;
    }
    const unsigned long long aIno = s.anchorIno, aStart = s.anchorStart;
    if (pos < n)
        logger::debug("found anchor %llx:%llu at position %ld\n", aIno, aStart, long(pos));
    else
        logger::debug("did not find anchor %llx:%llu\n", aIno, aStart);

    Page page;
    // Position plus offset without overflow; the list never holds 2^62 entries.
    __int128 idx = __int128(pos) + s.offset;
    // This also covers an empty list. With six entries, index 0 and offset 9 the page is empty and
    // starts at 6.
    if (idx >= __int128(n)) {
        logger::info("offset %ld uid %llu:%llx idx %ld exceeds number of files %lu", long(s.offset), aStart, aIno,
                     long(idx), static_cast<unsigned long>(n));
        page.first = n;
        page.count = 0;
    } else {
        if (idx < 0) {
            logger::info("offset %ld uid %llu:%llx idx %ld before start. Number of files %lu", long(s.offset),
                         aStart, aIno, long(idx), static_cast<unsigned long>(n));
            // An offset reaching before the newest entry starts at the newest, and the page length
            // is not shortened for it.
            idx = 0;
        }
        page.first = size_t(idx);
        page.count = n - page.first;
        if (s.haveMaxFiles && s.maxFiles < page.count) {
            page.count = size_t(s.maxFiles);
        } else if (s.haveMaxFiles && s.maxFiles > page.count) {
            logger::debug("offset %ld uid %llu:%llx maxfiles %lu nprint %ld exceeds number of files %lu",
                          long(s.offset), aStart, aIno, static_cast<unsigned long>(s.maxFiles),
                          long(page.count), static_cast<unsigned long>(n));
        }
    }
    page.position = uint64_t(page.first) + counters.skipped;
    // An empty page has no entry to read, so its anchor stays at the maximum values.
    if (page.count > 0) {
        page.anchorStart = entries[page.first].start;
        page.anchorIno = entries[page.first].ino;
    }
    return page;
}

} // namespace reclist

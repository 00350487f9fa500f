/*
 * Writes the list of recordings to a stream, as tab-separated lines or as one JSON object, which
 * also carries a title and flags read from a folder beside each recording. The caller sends the
 * header, then the entries one by one, then the footer; the JSON form needs that order because
 * header() resets the state that places commas and gap markers. Each entry is built in a reused
 * string and written with one call. Names and titles enter the JSON through one escaper, which
 * relies on a UTF-8 stepper that also trims a title cut in mid-character.
 */
#include "formatter.h"

#include <logger.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace reclist {

namespace {

// Up to `limit` bytes of an attribute file; empty unless it is a regular file.
// Neither a link (it could name any file of the system) nor a FIFO (it would
// block the answer) is read.
std::string readAttribute(int metaFd, const char* attr, size_t limit)
{
    std::string text;
    // O_NONBLOCK lets the open of a FIFO return at once, so the type check below can turn it away;
    // O_NOFOLLOW makes the open itself fail on a link.
    int fd = openat(metaFd, attr, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return text;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return text;
    }
    text.resize(limit);
    size_t got = 0;
    // read() may deliver less than asked, so this goes on to the limit or the end of the file. An
    // error other than EINTR ends it too and keeps what has arrived.
    while (got < limit) {
        ssize_t n = read(fd, &text[got], limit - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += size_t(n);
    }
    close(fd);
    text.resize(got);
    return text;
}

// The ".meta.<name>" folder of an entry, when the scan saw one.
UniqueFd openMeta(const FileEntry& e)
{
    const DirRecord& dir = *e.dir;
    if (!dir.meta.count(e.name))
        return UniqueFd();
    std::string rel = ".meta." + e.name;
    int base = dir.fd.get();
    // Without an open directory the folder is reached by its path instead.
    if (base < 0) {
        base = AT_FDCWD;
        rel = dir.path + "/" + rel;
    }
    return UniqueFd(openat(base, rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

void appendNumber(std::string& out, uint64_t v, int base = 10)
{
    // A 64-bit value takes at most 20 decimal or 16 hex digits. to_chars adds no final zero byte,
    // so the end comes from r.ptr.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v, base);
    out.append(buf, r.ptr);
}

void appendNumber(std::string& out, const char* before, uint64_t v)
{
    out += before;
    appendNumber(out, v);
}

// One step over UTF-8 text: a whole character, or the longest start of one
// that could still have been valid (replaced by one U+FFFD, as Unicode
// recommends). `truncated` when that start runs into the end of the text.
struct Utf8Step {
    size_t len;
    bool ok;
    bool truncated;
};

// Needs n of at least 1 and returns a len of at least 1, so the callers' loops advance. For e2 82
// at the end of the text it gives 2 with truncated set; for e2 28 it gives 1, and 28 is then read
// afresh as '('.
Utf8Step utf8Step(const unsigned char* p, size_t n)
{
    unsigned char c = p[0];
    if (c < 0x80)
        return {1, true, false};
    size_t len;
    unsigned char lo = 0x80, hi = 0xbf; // range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        if (c == 0xe0)
            lo = 0xa0; // overlong forms
        else if (c == 0xed)
            hi = 0x9f; // surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        if (c == 0xf0)
            lo = 0x90; // overlong forms
        else if (c == 0xf4)
            hi = 0x8f; // above U+10FFFF
    } else {
        return {1, false, false};
    }
    for (size_t i = 1; i < len; ++i) {
        if (i >= n)
            return {i, false, true};
        unsigned char b = p[i];
        if (i == 1 ? (b < lo || b > hi) : (b & 0xc0) != 0x80)
            return {i, false, false};
    }
    return {len, true, false};
}

std::string cutAtCharacterImpl(const std::string& text)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    // Invalid bytes in the middle are stepped over and kept; only a start that meets the end is
    // dropped, so "ab" plus e2 82 becomes "ab".
    for (size_t i = 0; i < n;) {
        Utf8Step st = utf8Step(p + i, n - i);
        if (st.truncated)
            return text.substr(0, i);
        i += st.len;
    }
    return text;
}

// Appends text as the inside of a JSON string.
void appendEscaped(std::string& out, const std::string& text)
{
    static const char kReplacement[] = "\xef\xbf\xbd"; // U+FFFD
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    // Everything before it is already in out. For a"b the quote flushes the a, appends the escape
    // and moves plain to the b, which the last append copies.
    size_t plain = 0; // start of the run of bytes copied as they are
    for (size_t i = 0; i < n;) {
        unsigned char c = p[i];
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            // Every answer is valid UTF-8, whatever bytes the names and titles hold.
            Utf8Step st = utf8Step(p + i, n - i);
            if (st.ok) {
                i += st.len;
                continue;
            }
            out.append(text, plain, i - plain);
            out += kReplacement;
            i += st.len;
            plain = i;
            continue;
        }
        out.append(text, plain, i - plain);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default: {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        }
        }
        ++i;
        plain = i;
    }
    out.append(text, plain, n - plain);
}

void appendFallbackName(std::string& out, const std::string& fileName, uint64_t start)
{
    // A missing dot passes npos on, so d3 is set only when the name has three.
    // "VGA.1700000000.bob.avi" gives "bob_" and the time, "VGA.1700000000..avi" gives "VGA_" and
    // the time, and a name with fewer dots gives just "_" and the time.
    size_t d1 = fileName.find('.');
    size_t d2 = d1 == std::string::npos ? d1 : fileName.find('.', d1 + 1);
    size_t d3 = d2 == std::string::npos ? d2 : fileName.find('.', d2 + 1);
    if (d3 != std::string::npos && d2 > d1 + 1) {
        size_t userLen = std::min<size_t>(d3 - d2 - 1, 127);
        if (userLen > 0)
            out.append(fileName, d2 + 1, userLen);
        else
            out.append(fileName, 0, std::min<size_t>(d1, 127));
    }
    out += '_';
    char when[64];
    time_t t = time_t(start);
    struct tm tm;
    if (localtime_r(&t, &tm))
        out.append(when, strftime(when, sizeof when, "%b%d_%H-%M-%S", &tm));
}

} // namespace

std::string cutAtCharacter(const std::string& text) { return cutAtCharacterImpl(text); }

std::string jsonEscape(const std::string& text)
{
    std::string out;
    appendEscaped(out, text);
    return out;
}

std::string fallbackName(const std::string& fileName, uint64_t start)
{
    std::string out;
    appendFallbackName(out, fileName, start);
    return out;
}

void TabFormatter::contentType(std::ostream& os) { os << "text/plain"; }

void TabFormatter::header(std::ostream& os, const std::string&, uint64_t total, uint64_t position, uint64_t count,
                          uint64_t anchorStart, uint64_t anchorIno)
{
    std::string line;
    appendNumber(line, total);
    appendNumber(line, "\t", position);
    appendNumber(line, "\t", count);
    appendNumber(line, "\t", anchorStart);
    // The same start:hex-inode form that --uid takes, so a script can pass it back as its next
    // anchor.
    line += ':';
    appendNumber(line, anchorIno, 16);
    line += '\n';
    os << line;
}

void TabFormatter::entry(std::ostream& os, const FileEntry& e)
{
    uint64_t size = 0, end = 0;
    if (!fileStatus(*e.dir, e.name, &size, &end)) {
        logger::warning("error getting file stats for %s/%s", e.dir->path.c_str(), e.name.c_str());
        return;
    }
    line_.clear();
    appendNumber(line_, e.ino, 16);
    line_ += '\t';
    line_ += e.dir->name;
    line_ += '/';
    line_ += e.name;
    appendNumber(line_, "\t", size);
    appendNumber(line_, "\t", e.start);
    appendNumber(line_, "\t", end);
    if (e.current)
        line_ += "\tcurrent";
    line_ += '\n';
    os.write(line_.data(), std::streamsize(line_.size()));
}

void JsonFormatter::contentType(std::ostream& os) { os << "application/json"; }

void JsonFormatter::header(std::ostream& os, const std::string& storageId, uint64_t total, uint64_t, uint64_t,
                           uint64_t, uint64_t)
{
    std::string text = "{\n  \"total_files\":";
    appendNumber(text, total);
    text += ",\n \"storage_id\":\"";
    appendEscaped(text, storageId);
    text += "\",\n  \"files\":[";
    os << text;
    first_ = true;
    prevStart_ = 0;
}

void JsonFormatter::footer(std::ostream& os) { os << "\n  ]\n}\n"; }

void JsonFormatter::entry(std::ostream& os, const FileEntry& e)
{
    // Nothing is changed before this check, so a file that cannot be examined leaves the comma and
    // gap state as the last printed entry set it.
    uint64_t size = 0, end = 0;
    if (!fileStatus(*e.dir, e.name, &size, &end))
        return;
    line_.clear();
    // With prevStart_ at 1000, an end of 998 puts an empty object between the two entries, while
    // 999 or later does not. Comparing first also keeps the unsigned difference from wrapping.
    if (!first_) {
        // Only a real hole between the older recording's end and the newer one's start;
        // overlapping recordings are neighbours.
        if (prevStart_ > end && prevStart_ - end > 1)
            line_ += ",\n  {}";
        line_ += ',';
    }
    line_ += '\n';
    first_ = false;
    prevStart_ = e.start;

    line_ += "  {\"filename\":\"";
    appendEscaped(line_, e.name);
    appendNumber(line_, "\",\"size\":", size);
    appendNumber(line_, ",\"start\":", e.start);
    appendNumber(line_, ",\"end\":", end);

    UniqueFd meta = openMeta(e);
    std::string title;
    bool downloaded = false;
    if (meta.get() >= 0) {
        const size_t kTitleLimit = 1023;
        title = readAttribute(meta.get(), "ATTR_NAME", kTitleLimit);
        size_t nul = title.find('\0');
        // A NUL ends the title. Without one, a full 1023 bytes may be the start of a longer file,
        // cut inside a character.
        if (nul != std::string::npos)
            title.resize(nul);
        else if (title.size() == kTitleLimit)
            title = cutAtCharacter(title);
        // Three bytes are asked for, so that a longer value such as "only" is not taken for "on";
        // a final newline also makes it differ.
        downloaded = readAttribute(meta.get(), "ATTR_D", 3) == "on";
    }
    if (title.empty())
        appendFallbackName(title, e.name, e.start);
    line_ += ",\"name\":\"";
    appendEscaped(line_, title);
    line_ += '"';

    if (downloaded)
        line_ += ",\"downloaded\":true";
    if (e.current)
        line_ += ",\"current\":true";
    line_ += '}';
    os.write(line_.data(), std::streamsize(line_.size()));
}

} // namespace reclist

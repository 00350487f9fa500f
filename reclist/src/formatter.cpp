#include "formatter.h"

#include <logger.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace reclist {

namespace {

// Up to `limit` bytes of a small attribute file; empty when it cannot be read.
std::string readAttribute(const std::string& path, size_t limit)
{
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    text.resize(limit);
    size_t got = 0;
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

std::string attributePath(const FileEntry& e, const char* attr)
{
    return e.dir->path + "/.meta." + e.name + "/" + attr;
}

std::string hex(uint64_t v)
{
    char buf[24];
    snprintf(buf, sizeof buf, "%" PRIx64, v);
    return buf;
}

} // namespace

std::string jsonEscape(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + 8);
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char buf[8];
                snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += char(c);
            }
        }
    }
    return out;
}

std::string fallbackName(const std::string& fileName, uint64_t start)
{
    std::string prefix, user;
    size_t d1 = fileName.find('.');
    size_t d2 = d1 == std::string::npos ? d1 : fileName.find('.', d1 + 1);
    size_t d3 = d2 == std::string::npos ? d2 : fileName.find('.', d2 + 1);
    if (d3 != std::string::npos && d2 > d1 + 1) {
        prefix = fileName.substr(0, d1).substr(0, 127);
        user = fileName.substr(d2 + 1, d3 - d2 - 1).substr(0, 127);
    }
    char when[64] = "";
    time_t t = time_t(start);
    struct tm tm;
    if (localtime_r(&t, &tm))
        strftime(when, sizeof when, "%b%d_%H-%M-%S", &tm);
    return (user.empty() ? prefix : user) + "_" + when;
}

void TabFormatter::contentType(std::ostream& os) { os << "text/plain"; }

void TabFormatter::header(std::ostream& os, const std::string&, uint64_t total, uint64_t position, uint64_t count,
                          uint64_t anchorStart, uint64_t anchorIno)
{
    os << total << '\t' << position << '\t' << count << '\t' << anchorStart << ':' << hex(anchorIno) << '\n';
}

void TabFormatter::entry(std::ostream& os, const FileEntry& e)
{
    uint64_t size = 0, end = 0;
    if (!fileStatus(*e.dir, e.name, &size, &end)) {
        logger::warning("error getting file stats for %s/%s", e.dir->path.c_str(), e.name.c_str());
        return;
    }
    os << hex(e.ino) << '\t' << e.dir->name << '/' << e.name << '\t' << size << '\t' << e.start << '\t' << end;
    if (e.current)
        os << "\tcurrent";
    os << '\n';
}

void JsonFormatter::contentType(std::ostream& os) { os << "application/json"; }

void JsonFormatter::header(std::ostream& os, const std::string& storageId, uint64_t total, uint64_t, uint64_t,
                           uint64_t, uint64_t)
{
    os << "{\n  \"total_files\":" << total << ",\n \"storage_id\":\"" << jsonEscape(storageId)
       << "\",\n  \"files\":[";
    first_ = true;
    prevStart_ = 0;
}

void JsonFormatter::footer(std::ostream& os) { os << "\n  ]\n}\n"; }

void JsonFormatter::entry(std::ostream& os, const FileEntry& e)
{
    uint64_t size = 0, end = 0;
    if (!fileStatus(*e.dir, e.name, &size, &end))
        return;
    if (!first_) {
        // Only a real hole between the older recording's end and the newer one's start;
        // overlapping recordings are neighbours.
        if (prevStart_ > end && prevStart_ - end > 1)
            os << ",\n  {}";
        os << ',';
    }
    os << '\n';
    first_ = false;
    prevStart_ = e.start;

    os << "  {\"filename\":\"" << jsonEscape(e.name) << "\",\"size\":" << size << ",\"start\":" << e.start
       << ",\"end\":" << end;

    std::string title = readAttribute(attributePath(e, "ATTR_NAME"), 1023);
    size_t nul = title.find('\0');
    if (nul != std::string::npos)
        title.resize(nul);
    if (title.empty())
        title = fallbackName(e.name, e.start);
    os << ",\"name\":\"" << jsonEscape(title) << '"';

    if (readAttribute(attributePath(e, "ATTR_D"), 3) == "on")
        os << ",\"downloaded\":true";
    if (e.current)
        os << ",\"current\":true";
    os << '}';
}

} // namespace reclist

// Recordings lister: records, settings and the scan shared by the program and its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace pcrecpp {
class RE;
}

namespace reclist {

constexpr uint64_t kMax64 = UINT64_MAX;
constexpr size_t kMaxDirs = 128;

// An owned file descriptor (-1 when none).
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();
    int get() const { return fd_; }
    int release();
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

struct DirRecord {
    DirRecord(std::string path, std::string name) : path(std::move(path)), name(std::move(name)) {}

    std::string path;
    std::string name; // display name: path without the omit suffix
    // Filled by the scan: the open folder (file status and attributes are read
    // relative to it) and the recordings that have a ".meta.<name>" folder.
    UniqueFd fd;
    std::unordered_set<std::string> meta;
};

struct FileEntry {
    const DirRecord* dir;
    uint64_t ino;
    uint64_t start;
    bool current;
    std::string name;
};

// Entry order: start time, then inode.
inline bool entryLess(const FileEntry& a, const FileEntry& b)
{
    return a.start != b.start ? a.start < b.start : a.ino < b.ino;
}

struct Settings {
    int logLevel = 4; // syslog numbering
    bool json = false;
    bool cgi = false;
    uint64_t from = 0;
    uint64_t to = kMax64;
    uint64_t anchorStart = kMax64;
    uint64_t anchorIno = kMax64;
    int64_t offset = 0;
    bool haveMaxFiles = false;
    uint64_t maxFiles = 0;
    std::string omit;
    std::shared_ptr<pcrecpp::RE> ignore;
    bool ignoreTs = false;
    bool noCurrent = false;
    bool window = false;
    bool createFiles = false;
};

struct Counters {
    uint64_t total = 0;
    uint64_t skipped = 0;
};

// Kept entries with a capacity; in window mode the newest are kept, else the oldest.
class EntryList {
public:
    EntryList(bool unlimited, uint64_t capacity, bool keepNewest);
    // Offers one entry; returns true when it was kept.
    bool offer(FileEntry&& entry, bool* replacedOrFull);
    bool full() const;
    std::vector<FileEntry>& entries() { return entries_; }

private:
    bool unlimited_;
    uint64_t capacity_;
    bool keepNewest_;
    std::vector<FileEntry> entries_; // a heap whose top is the entry to drop first
};

// Numbers as the options take them: decimal, 0x hexadecimal or 0 octal.
bool parseUnsigned(const std::string& text, uint64_t* out);
bool parseSigned(const std::string& text, int64_t* out);
// Numbers of the CGI query: decimal digits only.
bool parseDecimal(const std::string& text, uint64_t* out);

// Start time from a name "X.<digits>.…" (at least two digits); false when absent.
bool startTimeOfName(const char* name, uint64_t* start);

// One decoded part of a CGI query.
struct QueryParam {
    std::string name;
    std::string value;
};
std::vector<QueryParam> decodeQuery(const std::string& query);

// Status of a regular file of a directory (links are not followed), with the
// path limits; false (and logged) when unknown or not a regular file.
bool fileStatus(const DirRecord& dir, const std::string& name, uint64_t* size, uint64_t* mtime);

// Scans one directory into the shared list; keeps the folder open in `dir`.
void processDir(DirRecord& dir, const Settings& settings, EntryList& list, Counters& counters);

// The page selected from the kept entries, newest first.
struct Page {
    size_t first = 0;
    size_t count = 0;
    uint64_t position = 0;
    uint64_t anchorStart = kMax64;
    uint64_t anchorIno = kMax64;
};
Page selectPage(std::vector<FileEntry>& entries, const Settings& settings, const Counters& counters);

} // namespace reclist

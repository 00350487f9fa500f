// Recordings lister: records, settings and the scan shared by the program and its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pcrecpp {
class RE;
}

namespace reclist {

constexpr uint64_t kMax64 = UINT64_MAX;
constexpr size_t kMaxDirs = 128;

struct DirRecord {
    std::string path;
    std::string name; // display name: path without the omit suffix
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

// Start time from a name "X.<digits>.…" (at least two digits); false when absent.
bool startTimeOfName(const char* name, uint64_t* start);

// One decoded part of a CGI query.
struct QueryParam {
    std::string name;
    std::string value;
};
std::vector<QueryParam> decodeQuery(const std::string& query);

// Status of a file of a directory, with the path limits; false (and logged) when unknown.
bool fileStatus(const DirRecord& dir, const std::string& name, uint64_t* size, uint64_t* mtime);

void processDir(const DirRecord& dir, const Settings& settings, EntryList& list, Counters& counters);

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

// reclist: lists the recording files of channel directories, from the command line or as CGI.
#include "formatter.h"
#include "reclist.h"

#include <configdbapi.h>
#include <logger.h>

#include <pcrecpp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <getopt.h>
#include <iostream>
#include <memory>
#include <new>
#include <sys/time.h>
#include <unistd.h>

using namespace reclist;

namespace {

// Above the range of a char, so readOptions() gives this option no short letter.
enum { OPT_NO_CURRENT = 256 };

void usage(const char* prog)
{
    printf("Usage: %s [options] top-level dirs\n  Where options are:\n", prog);
    fputs("  --help        (-h)\n"
          "  --verbose     (-v)         log level\n"
          "  --format-json (-j)         output in JSON\n"
          "  --ignore-ts   (-I)         WTF\n"
          "  --uid         (-u)         uid of a anchor file skip and offset relative to\n"
          "  --offset      (-O)         offset from uid, negative for newer files\n"
          "  --maxfiles    (-n)         max number of files to print\n"
          "  --omit        (-o)         do not print dir name suffix\n"
          "  --ignore      (-i)         ignore file names matching regex (e.g \"(subset_.*)|(.*\\.tmp)\")\n"
          "  --from-ts     (-f)         from (timestamp)\n"
          "  --to-ts       (-t)         to (timestamp\n"
          "  --no-current               don't show currently recorded file\n",
          stdout);
}

void setLogLevel(uint64_t level)
{
    if (level > 7)
        level = 7;
    logger::setLevel(std::to_string(level).c_str());
}

// Takes "1700000000:1a2b" apart into anchorStart 1700000000 and anchorIno 6699 (hex 1a2b). The
// settings are written only after both halves have passed, so a bad uid leaves them as they were.
bool parseUid(const char* arg, Settings& s)
{
    const char* colon = strchr(arg, ':');
    uint64_t start = 0;
    if (!colon || !parseUnsigned(std::string(arg, size_t(colon - arg)), &start)) {
        logger::error("invalid uid ts %s", arg);
        return false;
    }
    const char* ino = colon + 1;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(ino, &end, 16);
    // strtoull alone would also take leading spaces, a sign or "0x"; the digit test refuses these
    // and an empty inode.
    bool hexOnly = *ino != '\0' && strspn(ino, "0123456789abcdefABCDEF") == strlen(ino);
    if (!hexOnly || errno == ERANGE || *end != '\0') {
        logger::error("invalid uid ino %s", arg);
        return false;
    }
    s.anchorStart = start;
    s.anchorIno = v;
    // The anchor's start becomes the upper time limit as well. Options apply in the order given,
    // so a --to-ts after --uid replaces it and one before is overwritten.
    s.to = start;
    return true;
}

struct OptionRow;
using OptionHandler = bool (*)(Settings&, const OptionRow&, const char* arg);

// One row per option: a switch, a number, or a handler of its own. A row with
// none of them has no handling.
struct OptionRow {
    const char* longName;
    int hasArg;
    int code;
    bool Settings::*flag = nullptr;       // set by the option (after a valid number)
    uint64_t Settings::*number = nullptr; // read as a number
    OptionHandler handler = nullptr;      // false ends option reading (it logs why)
};

bool invalidNumber(const OptionRow& row, const char* arg)
{
    logger::error("invalid number for --%s: %s", row.longName, arg);
    return false;
}

bool setVerbose(Settings& s, const OptionRow& row, const char* arg)
{
    uint64_t level = 0;
    if (!parseUnsigned(arg, &level))
        return invalidNumber(row, arg);
    // Clamped before the narrowing, so a huge value cannot wrap in the int.
    s.logLevel = int(level > 7 ? 7 : level);
    setLogLevel(level);
    return true;
}

bool setOffset(Settings& s, const OptionRow& row, const char* arg)
{
    if (!parseSigned(arg, &s.offset))
        return invalidNumber(row, arg);
    // A negative offset asks for files newer than the anchor; run() passes window on to the
    // EntryList, and sets it for CGI requests too.
    if (s.offset < 0)
        s.window = true;
    return true;
}

bool setUid(Settings& s, const OptionRow&, const char* arg) { return parseUid(arg, s); }

bool setOmit(Settings& s, const OptionRow&, const char* arg)
{
    s.omit = arg;
    return true;
}

bool setIgnore(Settings& s, const OptionRow&, const char* arg)
{
    // The line end closes a trailing "#" comment before the whole-match anchor is appended.
    auto re = std::make_shared<pcrecpp::RE>(std::string(arg) + "\n", pcrecpp::RE_Options().set_extended(true));
    // The pattern is compiled during option reading, so a bad one ends the run before any
    // directory is scanned. In extended mode, unescaped spaces outside a character class do not
    // count.
    if (!re->error().empty()) {
        logger::error("error in regex \"%s\": %s", arg, re->error().c_str());
        return false;
    }
    s.ignore = re;
    return true;
}

// The single source for getopt's two tables and for applyOption(), so a new option starts with a
// row here and its line in usage(). The codes must differ, since readOptions() finds the row by
// code. "help" needs no action because readOptions() answers it first.
const OptionRow kOptions[] = {
    {"help", no_argument, 'h'},
    {"verbose", required_argument, 'v', nullptr, nullptr, setVerbose},
    {"format-json", no_argument, 'j', &Settings::json},
    {"ignore-ts", no_argument, 'I', &Settings::ignoreTs},
    {"tst-create-files", no_argument, '1', &Settings::createFiles},
    {"uid", required_argument, 'u', nullptr, nullptr, setUid},
    {"offset", required_argument, 'O', nullptr, nullptr, setOffset},
    {"maxfiles", required_argument, 'n', &Settings::haveMaxFiles, &Settings::maxFiles},
    {"omit", required_argument, 'o', nullptr, nullptr, setOmit},
    {"ignore", required_argument, 'i', nullptr, nullptr, setIgnore},
    {"dbg-cgi", required_argument, 'c'},
    {"from-ts", required_argument, 'f', nullptr, &Settings::from},
    {"to-ts", required_argument, 't', nullptr, &Settings::to},
    {"no-current", no_argument, OPT_NO_CURRENT, &Settings::noCurrent},
};

// Applies one option; false ends option reading with status 1.
bool applyOption(const OptionRow& row, Settings& s, const char* arg)
{
    // The number is read before the flag below is set, so "-n 20" gives maxFiles 20 and
    // haveMaxFiles true, while a bad number returns without touching haveMaxFiles.
    if (row.number && !parseUnsigned(arg, &(s.*row.number)))
        return invalidNumber(row, arg);
    if (row.handler && !row.handler(s, row, arg))
        return false;
    if (!row.flag && !row.number && !row.handler) {
        logger::error("getopt returned character code 0x%0x.", unsigned(row.code));
        return false;
    }
    if (row.flag)
        s.*row.flag = true;
    return true;
}

// Reads the options; returns 0 to go on, -1 after the usage text, else the exit status.
int readOptions(int argc, char** argv, Settings& s)
{
    constexpr size_t kCount = sizeof kOptions / sizeof kOptions[0];
    struct option longOptions[kCount + 1];
    // Becomes "hv:jI1u:O:n:o:i:c:f:t:", where a colon marks an option that takes an argument.
    std::string shortOptions;
    for (size_t i = 0; i < kCount; ++i) {
        const OptionRow& row = kOptions[i];
        longOptions[i] = {row.longName, row.hasArg, nullptr, row.code};
        if (row.code < 256) {
            shortOptions += char(row.code);
            if (row.hasArg == required_argument)
                shortOptions += ':';
        }
    }
    longOptions[kCount] = {nullptr, 0, nullptr, 0};

    for (;;) {
        int c = getopt_long(argc, argv, shortOptions.c_str(), longOptions, nullptr);
        if (c == -1)
            return 0;
        if (c == 'h') {
            usage(argv[0]);
            return -1;
        }
        const OptionRow* row = nullptr;
        for (const OptionRow& r : kOptions)
            if (r.code == c)
                row = &r;
        if (!row)
            return 1; // unknown option or missing argument: getopt has said so
        if (!applyOption(*row, s, optarg))
            return 1;
    }
}

// Reads the CGI query; returns false when it names no directory that may be listed.
bool readQuery(const char* query, Settings& s, std::vector<DirRecord>& dirs)
{
    std::string channel;
    bool haveChannel = false, valid = true;
    for (const QueryParam& p : decodeQuery(query)) {
        logger::notice("query parameter: %s = '%s'", p.name.c_str(), p.value.c_str());
        // A repeated parameter takes its last value, yet one bad number refuses the query even if
        // a good one follows. The loop goes on after it, so the rest of the query is still logged.
        if (p.name == "from" || p.name == "to") {
            uint64_t v = 0;
            // Decimal only: a web page's "0777" is not octal.
            if (!parseDecimal(p.value, &v)) {
                logger::warning("invalid %s: '%s'", p.name.c_str(), p.value.c_str());
                valid = false;
                continue;
            }
            (p.name == "from" ? s.from : s.to) = v;
        } else if (p.name == "channelid") {
            channel = p.value;
            haveChannel = true;
        }
    }
    // Only plain digits may be joined into the path, so no query can reach another folder.
    if (!haveChannel || channel.empty() || channel.size() > 63 ||
        channel.find_first_not_of("0123456789") != std::string::npos) {
        if (haveChannel)
            logger::warning("invalid channelid '%s'", channel.c_str());
        return false;
    }
    if (!valid)
        return false;

    configdb_handle* db = configdb_open();
    std::string root = configdb_get(db, "tapenode", "REC_ROOT_PATH");
    configdb_close(db);
    // The digits stay text: with a root of /rec, channelid 12 gives /rec/video12 and 007 gives
    // /rec/video007.
    std::string path = root + "/video" + channel;
    if (path.size() > 255) {
        logger::error("directory name too long: %s", path.c_str());
        return false;
    }
    dirs.emplace_back(path, path);
    return true;
}

// Makes 1000 empty files; an existing file of the same name is emptied. With now at 1700000000 the
// first is VGA.1699999900.0.avi with its times set to 1699999950. Each next one starts 100 seconds
// earlier, which leaves 50 seconds between neighbours. A failure stops the loop and leaves the
// files made so far.
int createTestFiles(const DirRecord& dir)
{
    time_t now = time(nullptr);
    for (int j = 0; j < 1000; ++j) {
        long start = long(now) - 100L * (j + 1);
        std::string path = dir.path + "/VGA." + std::to_string(start) + "." + std::to_string(j) + ".avi";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            logger::error("cannot create %s: %s", path.c_str(), strerror(errno));
            return 1;
        }
        close(fd);
        struct timeval times[2] = {{start + 50, 0}, {start + 50, 0}};
        if (utimes(path.c_str(), times) != 0) {
            logger::error("cannot set times of %s: %s", path.c_str(), strerror(errno));
            return 1;
        }
    }
    return 0;
}

void printPage(Formatter& fmt, bool cgi, const std::string& storageId, std::vector<FileEntry>* entries,
               const Settings& s, const Counters& counters)
{
    std::ostream& os = std::cout;
    if (cgi) {
        os << "Content-type: ";
        fmt.contentType(os);
        // The blank line ends the CGI header, so nothing of the body may be written before it.
        os << "\n\n";
    }
    // A null pointer means an empty answer: counts of zero and both anchor fields at kMax64, with
    // no selection made.
    if (!entries) {
        fmt.header(os, storageId, 0, 0, 0, kMax64, kMax64);
    } else {
        // The range must lie within entries, since the loop indexes without a check. The header
        // takes its counts from this selection, before entry() has looked at the files.
        Page page = selectPage(*entries, s, counters);
        fmt.header(os, storageId, counters.total, page.position, page.count, page.anchorStart, page.anchorIno);
        for (size_t i = page.first; i < page.first + page.count; ++i)
            fmt.entry(os, (*entries)[i]);
    }
    fmt.footer(os);
}

int run(int argc, char** argv)
{
    Settings s;
    setLogLevel(uint64_t(s.logLevel));
    std::vector<DirRecord> dirs;

    // Its presence alone selects CGI mode, even when it is empty.
    const char* query = getenv("QUERY_STRING");
    if (query) {
        // The web server's arguments are not ours to interpret.
        s.cgi = true;
        s.json = true;
        s.window = true;
        // The web page still gets complete JSON with an empty file list, and the status is 0.
        if (!readQuery(query, s, dirs)) {
            JsonFormatter fmt;
            printPage(fmt, true, "", nullptr, s, Counters{});
            return 0;
        }
    } else {
        // The options are read before the first directory, since --omit must be known when the
        // names are made. getopt_long leaves optind at the first argument that is no option.
        int rc = readOptions(argc, argv, s);
        if (rc < 0)
            return 0;
        if (rc > 0)
            return rc;
        for (int i = optind; i < argc; ++i) {
            if (dirs.size() >= kMaxDirs) {
                logger::error("number of directories exceeds max (%zu)", kMaxDirs);
                return 1;
            }
            try {
                std::string path = argv[i];
                // Only the printed name loses the suffix; path stays whole for file access. With
                // --omit /rec, /data/cam1/rec is shown as /data/cam1.
                std::string name = path;
                if (!s.omit.empty() && name.size() >= s.omit.size() &&
                    name.compare(name.size() - s.omit.size(), s.omit.size(), s.omit) == 0)
                    name.resize(name.size() - s.omit.size());
                dirs.emplace_back(std::move(path), std::move(name));
            } catch (const std::bad_alloc&) {
                logger::error("cannot copy directory name %s", argv[i]);
                return 3;
            }
        }
    }

    if (dirs.empty()) {
        logger::warning("no directories specified");
        return 0;
    }
    if (s.createFiles)
        return createTestFiles(dirs.front());

    logger::debug("%u directories specified", unsigned(dirs.size()));

    bool unlimited = true;
    uint64_t capacity = 0;
    // The list needs room for the page and for the entries the offset passes over: 20 files at
    // offset -5 give 25. Subtracting from an unsigned zero gives the size of a negative offset
    // even for the lowest value, which has no positive counterpart. If the sum would not fit in 64
    // bits, the list stays unlimited, as it does without --maxfiles.
    if (s.haveMaxFiles) {
        uint64_t off = s.offset < 0 ? uint64_t(0) - uint64_t(s.offset) : uint64_t(s.offset);
        if (s.maxFiles <= kMax64 - off) {
            unlimited = false;
            capacity = s.maxFiles + off;
        }
    }
    EntryList list(unlimited, capacity, s.window);
    Counters counters;
    std::string storageId;
    // One list and one set of counters serve all directories, so selection and totals run over
    // them together. The storage id joins their paths, as in /rec/video1:/rec/video2.
    for (DirRecord& d : dirs) {
        processDir(d, s, list, counters);
        if (!storageId.empty())
            storageId += ':';
        storageId += d.path.substr(0, 254);
    }

    std::unique_ptr<Formatter> fmt;
    if (s.json)
        fmt.reset(new JsonFormatter);
    else
        fmt.reset(new TabFormatter);

    // From the command line an empty result prints nothing, not even a header; a CGI request must
    // still be answered.
    if (counters.total == 0) {
        logger::notice("no files found");
        if (s.cgi)
            printPage(*fmt, true, storageId, nullptr, s, counters);
    } else {
        printPage(*fmt, s.cgi, storageId, &list.entries(), s, counters);
    }
    // A failed write leaves cout in a failed state, so one check after the flush covers the whole
    // listing, for example when the disk is full.
    std::cout.flush();
    if (!std::cout) {
        logger::error("cannot write the listing: %s", strerror(errno));
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Must come before any output. cout then no longer keeps its order with stdio; usage() prints
    // through stdio, but a run that shows it writes nothing to cout.
    std::ios::sync_with_stdio(false);
    logger::openSyslog("reclist", false);
    int rc;
    // Memory failures that run() does not catch end with status 3, the same as for a directory
    // name, and still reach logger::close().
    try {
        rc = run(argc, argv);
    } catch (const std::bad_alloc&) {
        rc = 3;
    }
    logger::close();
    return rc;
}

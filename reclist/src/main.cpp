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
    bool hexOnly = *ino != '\0' && strspn(ino, "0123456789abcdefABCDEF") == strlen(ino);
    if (!hexOnly || errno == ERANGE || *end != '\0') {
        logger::error("invalid uid ino %s", arg);
        return false;
    }
    s.anchorStart = start;
    s.anchorIno = v;
    s.to = start;
    return true;
}

bool numberOption(const char* opt, const char* arg, uint64_t* out)
{
    if (parseUnsigned(arg, out))
        return true;
    logger::error("invalid number for --%s: %s", opt, arg);
    return false;
}

// Reads the options; returns 0 to go on, else the exit status.
int readOptions(int argc, char** argv, Settings& s)
{
    static const struct option longOptions[] = {
        {"help", no_argument, nullptr, 'h'},
        {"verbose", required_argument, nullptr, 'v'},
        {"format-json", no_argument, nullptr, 'j'},
        {"ignore-ts", no_argument, nullptr, 'I'},
        {"tst-create-files", no_argument, nullptr, '1'},
        {"uid", required_argument, nullptr, 'u'},
        {"offset", required_argument, nullptr, 'O'},
        {"maxfiles", required_argument, nullptr, 'n'},
        {"omit", required_argument, nullptr, 'o'},
        {"ignore", required_argument, nullptr, 'i'},
        {"dbg-cgi", required_argument, nullptr, 'c'},
        {"from-ts", required_argument, nullptr, 'f'},
        {"to-ts", required_argument, nullptr, 't'},
        {"no-current", no_argument, nullptr, OPT_NO_CURRENT},
        {nullptr, 0, nullptr, 0},
    };
    for (;;) {
        int c = getopt_long(argc, argv, "hv:jI1u:O:n:o:i:c:f:t:", longOptions, nullptr);
        if (c == -1)
            return 0;
        uint64_t number = 0;
        switch (c) {
        case 'h':
            usage(argv[0]);
            return -1;
        case 'v':
            if (!numberOption("verbose", optarg, &number))
                return 1;
            s.logLevel = int(number > 7 ? 7 : number);
            setLogLevel(number);
            break;
        case 'j':
            s.json = true;
            break;
        case 'I':
            s.ignoreTs = true;
            break;
        case '1':
            s.createFiles = true;
            break;
        case 'u':
            if (!parseUid(optarg, s))
                return 1;
            break;
        case 'O':
            if (!parseSigned(optarg, &s.offset)) {
                logger::error("invalid number for --offset: %s", optarg);
                return 1;
            }
            if (s.offset < 0)
                s.window = true;
            break;
        case 'n':
            if (!numberOption("maxfiles", optarg, &s.maxFiles))
                return 1;
            s.haveMaxFiles = true;
            break;
        case 'o':
            s.omit = optarg;
            break;
        case 'i': {
            // The line end closes a trailing "#" comment before the whole-match anchor is appended.
            auto re = std::make_shared<pcrecpp::RE>(std::string(optarg) + "\n",
                                                    pcrecpp::RE_Options().set_extended(true));
            if (!re->error().empty()) {
                logger::error("error in regex \"%s\": %s", optarg, re->error().c_str());
                return 1;
            }
            s.ignore = re;
            break;
        }
        case 'f':
            if (!numberOption("from-ts", optarg, &s.from))
                return 1;
            break;
        case 't':
            if (!numberOption("to-ts", optarg, &s.to))
                return 1;
            break;
        case OPT_NO_CURRENT:
            s.noCurrent = true;
            break;
        case '?':
            return 1;
        default:
            logger::error("getopt returned character code 0x%0x.", unsigned(c));
            return 1;
        }
    }
}

// Reads the CGI query; returns false when it names no directory that may be listed.
bool readQuery(const char* query, Settings& s, std::vector<DirRecord>& dirs)
{
    std::string channel;
    bool haveChannel = false, valid = true;
    for (const QueryParam& p : decodeQuery(query)) {
        logger::notice("query parameter: %s = '%s'", p.name.c_str(), p.value.c_str());
        if (p.name == "from" || p.name == "to") {
            uint64_t v = 0;
            if (!parseUnsigned(p.value, &v)) {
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
    std::string path = root + "/video" + channel;
    if (path.size() > 255) {
        logger::error("directory name too long: %s", path.c_str());
        return false;
    }
    dirs.push_back(DirRecord{path, path});
    return true;
}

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
        os << "\n\n";
    }
    if (!entries) {
        fmt.header(os, storageId, 0, 0, 0, kMax64, kMax64);
    } else {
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

    const char* query = getenv("QUERY_STRING");
    if (query) {
        // The web server's arguments are not ours to interpret.
        s.cgi = true;
        s.json = true;
        s.window = true;
        if (!readQuery(query, s, dirs)) {
            JsonFormatter fmt;
            printPage(fmt, true, "", nullptr, s, Counters{});
            return 0;
        }
    } else {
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
                std::string name = path;
                if (!s.omit.empty() && name.size() >= s.omit.size() &&
                    name.compare(name.size() - s.omit.size(), s.omit.size(), s.omit) == 0)
                    name.resize(name.size() - s.omit.size());
                dirs.push_back(DirRecord{std::move(path), std::move(name)});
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
    for (const DirRecord& d : dirs) {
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

    if (counters.total == 0) {
        logger::notice("no files found");
        if (s.cgi)
            printPage(*fmt, true, storageId, nullptr, s, counters);
    } else {
        printPage(*fmt, s.cgi, storageId, &list.entries(), s, counters);
    }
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
    std::ios::sync_with_stdio(false);
    logger::openSyslog("reclist", false);
    int rc;
    try {
        rc = run(argc, argv);
    } catch (const std::bad_alloc&) {
        rc = 3;
    }
    logger::close();
    return rc;
}

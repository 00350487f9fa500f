// The archive's pieces on real folders: file infos, masks and templates,
// the age classes, the id plan's limit and the one-channel view.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "UPnPArchive.h"
#include "UPnPArchiveChannel.h"
#include "UPnPBrowse.h"
#include "UtilsLog.h"
#include "cd_test_support.h"
#include "test_support.h"

namespace {

// Everything below error level stays out of the test's output (and never
// reaches the machine's syslog).
class QuietLog : public ::testing::Environment {
public:
    void SetUp() override { log_open("mediaserver-test", 3, 1); }
};
// googletest takes ownership of the environment and runs its SetUp before the first test.
// Registering it in a namespace variable's initializer makes this happen before main starts the
// tests.
const auto* quiet_log = ::testing::AddGlobalTestEnvironment(new QuietLog);

// Newest class first. With a channel at id 328 the containers get the ids 329 to 332 in this
// order, so "Older" is 332.
const char* const age_titles[ARCHIVE_AGE_COUNT] = {"Today", "This week", "This month", "Older"};

void set_mtime(const std::string& path, time_t when)
{
    // Access and modification time are both set, to whole seconds. The modification time matters
    // here, as the recording's end is taken from it.
    timespec times[2] = {{when, 0}, {when, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

class Archive : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Titles carry the start as a local date and time, so the expected texts hold only in a
        // fixed zone: 1700000000 is Nov14_22-13-20 in UTC. tzset makes the changed variable take
        // effect.
        setenv("TZ", "UTC", 1);
        tzset();
    }
    mstest::TempDir dir;
};

// A name has the form prefix.start.title.extension. The duration is the modification time less the
// start: 1700003725 - 1700000000 = 3725 seconds.
TEST_F(Archive, FileInfo)
{
    std::string path = dir.write("VGA.1700000000.lecture.ts", std::string(1234, 'x'));
    set_mtime(path, 1700003725);
    archive_file_info_t info;
    get_archive_file_info(path.c_str(), &info);
    EXPECT_STREQ(info.file_name, "VGA.1700000000.lecture.ts");
    EXPECT_STREQ(info.title, "lecture_Nov14_22-13-20");
    EXPECT_EQ(info.start_time, 1700000000);
    EXPECT_EQ(info.size, 1234);
    EXPECT_EQ(info.duration, 3725);

    // A recording's attributes lie beside it in a folder named ".meta." plus the whole file name.
    // ATTR_NAME replaces the title made from the name, without a date added.
    mkdir((dir.path() + "/.meta.VGA.1700000000.lecture.ts").c_str(), 0755);
    dir.write(".meta.VGA.1700000000.lecture.ts/ATTR_NAME", "Board meeting");
    get_archive_file_info(path.c_str(), &info);
    EXPECT_STREQ(info.title, "Board meeting");
    dir.write(".meta.VGA.1700000000.lecture.ts/ATTR_NAME", "");
    get_archive_file_info(path.c_str(), &info);
    EXPECT_STREQ(info.title, "lecture_Nov14_22-13-20") << "an empty ATTR_NAME falls back";
    // A long attribute is cut at 255 bytes instead of being refused.
    dir.write(".meta.VGA.1700000000.lecture.ts/ATTR_NAME", std::string(300, 'n'));
    get_archive_file_info(path.c_str(), &info);
    EXPECT_EQ(std::string(info.title), std::string(255, 'n'));

    // Two dots in a row still make four parts, the third being empty. The title then takes the
    // first part, "VGA", in its place.
    std::string empty_prefix = dir.write("VGA.1700000000..ts", "");
    set_mtime(empty_prefix, 1600000000); // earlier than the start: no duration
    get_archive_file_info(empty_prefix.c_str(), &info);
    EXPECT_STREQ(info.title, "VGA_Nov14_22-13-20");
    EXPECT_EQ(info.duration, 0);

    // Three parts only, so the name is not taken apart: the whole file name becomes the title and
    // the size stays 0, although the file holds three bytes.
    std::string short_name = dir.write("clip.final.ts", "abc");
    get_archive_file_info(short_name.c_str(), &info);
    EXPECT_STREQ(info.title, "clip.final.ts");
    EXPECT_EQ(info.start_time, 0);
    EXPECT_EQ(info.size, 0) << "nothing else is set for a name of fewer than four parts";

    // A FIFO where the title would be is not read, so the scan cannot stall.
    std::string other = dir.write("VGA.1700000000.talk.ts", "");
    mkdir((dir.path() + "/.meta.VGA.1700000000.talk.ts").c_str(), 0755);
    // A blocking open of a FIFO for reading waits for a writer, and none ever comes here. Code
    // that opened it that way would hang the test, not fail it.
    ASSERT_EQ(mkfifo((dir.path() + "/.meta.VGA.1700000000.talk.ts/ATTR_NAME").c_str(), 0644), 0);
    get_archive_file_info(other.c_str(), &info);
    EXPECT_STREQ(info.title, "talk_Nov14_22-13-20");
}

// Times read from names are used only when they are plain decimal seconds
// up to the year 9999; any other name is filed as the oldest, without a
// date, under its file name.
TEST_F(Archive, ExtremeStartTimesInNames)
{
    const int64_t now = 1700000000;
    // 253402300799 is the last second of the year 9999 and still accepted; one more is refused.
    // "0" is a valid time, so it gets a dated title, while refused names also report start 0 but
    // keep the file name as title. The empty time gives "VGA..x.ts", which still has four parts.
    const struct {
        const char* time;
        int64_t start;
        int age_class;
        const char* title; // null: the file name
    } cases[] = {
        {"-9223372036854775808", 0, ARCHIVE_AGE_OLDER, nullptr},
        {"9223372036854775807", 0, ARCHIVE_AGE_OLDER, nullptr},
        {"99999999999999999999999", 0, ARCHIVE_AGE_OLDER, nullptr},
        {"-1", 0, ARCHIVE_AGE_OLDER, nullptr},
        {"+1699999999", 0, ARCHIVE_AGE_OLDER, nullptr},
        {"1699999999x", 0, ARCHIVE_AGE_OLDER, nullptr},
        {" 1699999999", 0, ARCHIVE_AGE_OLDER, nullptr},
        {"", 0, ARCHIVE_AGE_OLDER, nullptr},
        {"253402300800", 0, ARCHIVE_AGE_OLDER, nullptr},
        {"253402300799", 253402300799, ARCHIVE_AGE_TODAY, "x_Dec31_23-59-59"},
        {"0", 0, ARCHIVE_AGE_OLDER, "x_Jan01_00-00-00"},
        {"1699999999", 1699999999, ARCHIVE_AGE_TODAY, "x_Nov14_22-13-19"},
    };
    for (const auto& c : cases) {
        std::string name = std::string("VGA.") + c.time + ".x.ts";
        std::string path = dir.write(name, "data");
        // For the name with time 0 the modification time lies after the start, and the duration is
        // expected to be 0 all the same.
        set_mtime(path, 1600000000); // before every usable start: no duration
        archive_file_info_t info;
        get_archive_file_info(path.c_str(), &info);
        EXPECT_EQ(info.start_time, c.start) << name;
        EXPECT_EQ(archive_age_class(info.start_time, now), c.age_class) << name;
        EXPECT_STREQ(info.title, c.title ? c.title : name.c_str()) << name;
        EXPECT_EQ(info.duration, 0) << name;
        // The size is filled in even when the time is refused; only a name with too few parts goes
        // without it.
        EXPECT_EQ(info.size, 4) << name;
    }
    // The classifier itself never overflows, whatever it is given.
    EXPECT_EQ(archive_age_class(INT64_MIN, now), ARCHIVE_AGE_OLDER);
    // A start in the future counts as today. Two of these four calls have a difference that does
    // not fit in 64 bits, such as INT64_MIN - (now - 100), so a bare now - start could not decide
    // the class.
    EXPECT_EQ(archive_age_class(INT64_MAX, now), ARCHIVE_AGE_TODAY);
    EXPECT_EQ(archive_age_class(now - 100, INT64_MIN), ARCHIVE_AGE_TODAY);
    EXPECT_EQ(archive_age_class(1, INT64_MAX), ARCHIVE_AGE_OLDER);
}

// Attributes are read as the recordings lister reads them: a link, at the
// attribute or at its folder, could name any file of the system.
TEST_F(Archive, AttributeLinksAreNotFollowed)
{
    // The link's target is an ordinary readable file, so a reader that followed the link would
    // show its text as the title and fail the comparison below.
    std::string secret = dir.write("secret", "the first bytes of a secret");
    mkdir((dir.path() + "/elsewhere").c_str(), 0755);
    dir.write("elsewhere/ATTR_NAME", "a title from elsewhere");
    std::string linked = dir.write("VGA.1700000000.linked.ts", "x");
    mkdir((dir.path() + "/.meta.VGA.1700000000.linked.ts").c_str(), 0755);
    ASSERT_EQ(symlink(secret.c_str(), (dir.path() + "/.meta.VGA.1700000000.linked.ts/ATTR_NAME").c_str()), 0);
    std::string folder = dir.write("VGA.1700000000.folder.ts", "x");
    // Here the folder is the link and the ATTR_NAME inside it is a regular file. Refusing links
    // only at the last part of the path would let this one through.
    ASSERT_EQ(symlink((dir.path() + "/elsewhere").c_str(), (dir.path() + "/.meta.VGA.1700000000.folder.ts").c_str()),
              0);
    std::string held = dir.write("VGA.1700000000.held.ts", "x");
    mkdir((dir.path() + "/.meta.VGA.1700000000.held.ts").c_str(), 0755);
    // A folder in the attribute's place can be opened for reading on Linux, but reading it fails;
    // the title must then come from the name.
    mkdir((dir.path() + "/.meta.VGA.1700000000.held.ts/ATTR_NAME").c_str(), 0755);
    const struct {
        std::string path;
        const char* title;
    } cases[] = {
        {linked, "linked_Nov14_22-13-20"},
        {folder, "folder_Nov14_22-13-20"},
        {held, "held_Nov14_22-13-20"},
    };
    // One struct serves all three files, so a call that left the title unset would show the
    // previous file's title.
    archive_file_info_t info;
    for (const auto& c : cases) {
        get_archive_file_info(c.path.c_str(), &info);
        EXPECT_STREQ(info.title, c.title) << c.path;
    }
}

// The limits are 1, 7 and 30 days in seconds, and an age exactly on a limit belongs to the older
// class: 86399 is today, 86400 is this week.
TEST_F(Archive, AgeClasses)
{
    const int64_t now = 1700000000;
    const struct {
        int64_t age;
        int age_class;
    } cases[] = {
        {-3600, ARCHIVE_AGE_TODAY},   {0, ARCHIVE_AGE_TODAY},       {86399, ARCHIVE_AGE_TODAY},
        {86400, ARCHIVE_AGE_WEEK},    {604799, ARCHIVE_AGE_WEEK},   {604800, ARCHIVE_AGE_MONTH},
        {2591999, ARCHIVE_AGE_MONTH}, {2592000, ARCHIVE_AGE_OLDER}, {now, ARCHIVE_AGE_OLDER},
    };
    // The start is now less the age, so -3600 is a recording starting in an hour, and the row with
    // age now is one that starts at 0.
    for (const auto& c : cases)
        EXPECT_EQ(archive_age_class(now - c.age, now), c.age_class) << c.age;
}

TEST_F(Archive, ParametersKeepTheTemplateAndTakeTenMasks)
{
    // The mask list is split at "+" and the blanks around each mask are dropped. The "&" of the
    // template must come back unchanged.
    archive_channel_params_t* p = archive_channel_params_create(
        "Cam", "/rec", " *.ts + *.mp4 ", "http://[ip]/cgi?a=1&file=[fname]", age_titles, 328);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->mask_count, 2);
    EXPECT_STREQ(p->masks[0], "*.ts");
    EXPECT_STREQ(p->masks[1], "*.mp4");
    EXPECT_STREQ(p->url_template, "http://[ip]/cgi?a=1&file=[fname]")
        << "escaped when written, not stored";
    archive_channel_params_free(p);

    // Twelve masks are given; the first ten are kept, "j" being the tenth, and "k" and "l" are
    // dropped without an error.
    p = archive_channel_params_create("Cam", "/rec", "a+b+c+d+e+f+g+h+i+j+k+l", "u", age_titles,
                                      328);
    ASSERT_EQ(p->mask_count, 10);
    EXPECT_STREQ(p->masks[9], "j");
    archive_channel_params_free(p);
}

// The archive over real folders with the list file given.
class ArchiveDirectory : public Archive {
protected:
    // Each line of the list is one channel: title, folder, masks and URL template, separated by
    // commas. The list file lies in the test's own folder.
    content_directory_t* load(const std::string& list)
    {
        return server.add(archive_cd_create(server.get(), "Archive", CD_ARCHIVE_BASE_ID,
                                            dir.write("archive.list", list).c_str()));
    }
    std::string browse(int id, int* returned = nullptr, int* total = nullptr,
                       int mode = UPNP_BROWSE_DIRECT_CHILDREN)
    {
        // The buffer is shared by all calls, but the return copies it into a string, so an earlier
        // answer survives the next browse.
        static char result[UPNP_RESULT_SIZE];
        int n, all;
        upnp_server_t* s = server.get();
        // Start 0 and count 0 ask for all children, as far as they fit the buffer. On a failure
        // the caller gets "error", in which no expected element is found, and its counters stay
        // unset.
        if (upnp_search(s->contentDirectories, s->contentDirectoryCount, id, 0, 0, mode, nullptr,
                        "*", "+dc:title", result, sizeof(result), &n, &all, nullptr)
            != 0)
            return "error";
        if (returned)
            *returned = n;
        if (total)
            *total = all;
        return result;
    }
    // Declared in the derived class, the server is destroyed before the base's folder, so the
    // files outlive the directories that read them.
    mstest::TestServer server;
};

// With a single channel the age containers hang directly below the archive's root 200, and no
// container for the channel, id 328, appears in between.
TEST_F(ArchiveDirectory, OneChannelLendsItsAgeContainers)
{
    mkdir((dir.path() + "/ch").c_str(), 0755);
    dir.write("ch/VGA.1700000000.a b&c.ts", "x");
    // The cast relies on base being the first member of archive_cd_t.
    auto* archive = reinterpret_cast<archive_cd_t*>(
        load("Cam, " + dir.path() + "/ch, *.ts, http://[ip]/[fname]\n"));
    ASSERT_EQ(archive->channel_count, 1);
    // The first round sees the tree as first built, the next two start with the outdated flag set
    // by the round before.
    for (int round = 0; round < 3; round++) {
        std::string root = browse(200);
        EXPECT_NE(
            root.find("<container id=\"332\" parentID=\"200\" restricted=\"1\" childCount=\"1\">"),
            std::string::npos)
            << root;
        archive_channel_cd_t* channel = archive->channels[0];
        EXPECT_EQ(channel->root->children, nullptr) << "no node stands in two trees";
        std::string older = browse(332);
        // The blank becomes %20 and the "&" becomes %26; a bare "&" would start a new parameter in
        // a template with a query.
        EXPECT_NE(older.find(">http://192.0.2.7/VGA.1700000000.a%20b%26c.ts</res>"),
                  std::string::npos)
            << "the file name cannot change what the URL means: " << older;
        channel->outdated = 1; // a rescan frees and rebuilds the lent containers
    }
    // The state is reached through a pointer, so the lock is held until the last read from it.
    archive->base.lock(&archive->base);
    cd_update_state_t* state = archive->base.get_update_state(&archive->base);
    EXPECT_EQ(state->count, 5) << "the root, then the four age containers";
    EXPECT_EQ(state->containers[0].id, 200);
    EXPECT_EQ(state->containers[4].id, 332);
    archive->base.unlock(&archive->base);
}

// Channel ids are 10000 apart, from 328: the third is 328 + 2 * 10000 = 20328. With several
// channels each keeps its own container, so the update state has 1 + 3 * (1 + 4) = 16 entries.
TEST_F(ArchiveDirectory, ChannelIdsAndUpdateEntries)
{
    std::string lines;
    for (int i = 0; i < 3; i++)
        lines += "Cam" + std::to_string(i) + ", " + dir.path() + "/missing" + std::to_string(i)
            + ",, u\n";
    auto* archive = reinterpret_cast<archive_cd_t*>(load(lines));
    ASSERT_EQ(archive->channel_count, 3);
    EXPECT_EQ(archive->channels[2]->params->channel_id, 20328);
    int returned = 0;
    std::string root = browse(200, &returned);
    EXPECT_EQ(returned, 3) << "missing folders show their empty age containers";
    EXPECT_NE(
        root.find("<container id=\"20328\" parentID=\"200\" restricted=\"1\" childCount=\"4\">"),
        std::string::npos);
    archive->base.lock(&archive->base);
    EXPECT_EQ(archive->base.get_update_state(&archive->base)->count, 16);
    archive->base.unlock(&archive->base);
}

TEST_F(ArchiveDirectory, IdPlanRefusesItemsBeyondTheChannelRange)
{
    mkdir((dir.path() + "/ch").c_str(), 0755);
    // Three files more than a channel may hold. The ids 333 to 10327, between the last age
    // container and the next channel, are 9995.
    const int files = CD_CHANNEL_MAX_ITEMS + 3;
    for (int i = 0; i < files; i++) {
        // These starts lie in January 1970, so every file falls into "Older", container 332.
        // Counting up keeps the names distinct.
        std::string name = dir.path() + "/ch/VGA." + std::to_string(1000000 + i) + ".r.ts";
        close(open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    }
    // The second channel has no folder, but it occupies id 10328 and so shows whether the first
    // channel's items run into it.
    load("One, " + dir.path() + "/ch, *.ts, u\nTwo, " + dir.path() + "/none, *.ts, u\n");
    int total = 0;
    // The total is checked, not the returned count, because the latter also depends on how many
    // entries fit the buffer.
    browse(332, nullptr, &total);
    EXPECT_EQ(total, CD_CHANNEL_MAX_ITEMS);
    EXPECT_NE(browse(10327, nullptr, nullptr, UPNP_BROWSE_METADATA)
                  .find("<item id=\"10327\" parentID=\"332\""),
              std::string::npos)
        << "the last id below the next channel";
    EXPECT_NE(browse(10328, nullptr, nullptr, UPNP_BROWSE_METADATA)
                  .find("<container id=\"10328\" parentID=\"200\""),
              std::string::npos)
        << "the next channel's root keeps its id";
}

} // namespace

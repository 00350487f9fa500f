// Inventory model classes: sources, groups, channels, publishers, recorders.
#include <sysinfo/avledger.h>
#include <sysinfo.h>

#include <gtest/gtest.h>

#include "inventory_helpers.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using Values = std::vector<std::pair<std::string, std::string>>;

// The root is fixed by the first status-board call, so set it before main.
struct Board {
    // Runs during static initialisation, as board is a namespace-scope object, and so ahead of
    // main and of each test body.
    Board()
    {
        // Must be a writable array, because mkdtemp replaces the X characters in place with the
        // name it picked.
        char tmpl[] = "/tmp/avledger-model-test-XXXXXX";
        if (!mkdtemp(tmpl))
            abort();
        top = tmpl;
        // The root is a subdirectory that is not created here. The last argument makes this value
        // replace one already set in the environment.
        setenv("SYSINFO_PROFILE", (top + "/board").c_str(), 1);
    }
    // Runs at program exit, after the tests. A failed removal is only reported and does not change
    // the test result.
    ~Board()
    {
        std::string cmd = "rm -rf '" + top + "'";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "cannot remove %s\n", top.c_str());
    }
    // Called before a case puts its keys, so that a case with an absent key does not find the one
    // left by the case before.
    void clear() const { sysinfo_remove(""); }
    std::string top;
} board;

// Unix time in whole seconds as text, the form of the board's time stamps. A negative argument
// gives a stamp in the future: secondsAgo(-100) is 100 seconds ahead.
std::string secondsAgo(long s)
{
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return std::to_string(now.count() - s);
}

// Turns paths such as "feednode1/publish/0/TYPE" into nested sections. Sections appear in the
// order in which they are first named, and several tests depend on that order.
cfg::Node tree(const Values& values)
{
    cfg::Node root("root");
    for (const auto& v : values)
        root.add(v.first, v.second);
    return root;
}

// Counts the node itself and all its descendants, so a leaf gives 1. Comparing the count before
// and after a call shows whether the call added nodes to the tree.
size_t countNodes(const cfg::Node& node)
{
    size_t n = 1;
    for (const auto& c : node.children)
        n += countNodes(*c);
    return n;
}

// ---- sources and groups ----

template <typename Source>
std::string nameAfterInit(const std::string& id, const cfg::Node& root)
{
    Source s(id);
    s.init(root);
    return s.name;
}

// A non-empty DISPLAYNAME wins, then a non-empty DEFAULTNAME, then a name made from the id. An
// empty DISPLAYNAME counts as missing, which is why RTSP3 becomes "Cam" and RTSP7 becomes "RTSP
// 7". Grabbers have no made-up name and stay empty, while an ALSA source shows its id.
TEST(Sources, DisplayNames)
{
    cfg::Node root = tree({
        {"sourceRTSP3/DISPLAYNAME", ""},
        {"sourceRTSP3/DEFAULTNAME", "Cam"},
        {"sourceNDI4/DISPLAYNAME", "Studio"},
        {"sourceNDI4/DEFAULTNAME", "ignored"},
        {"sourceRTSP7/DISPLAYNAME", ""},
        {"sourceS1.A/DEFAULTNAME", ""},
        // An id holding '/' must not reach into this section.
        {"sourceS2/x/DISPLAYNAME", "wrong"},
    });
    struct {
        std::string name;
        const char* expected;
    } cases[] = {
        {nameAfterInit<sysinfo::RTSPVideoSource>("RTSP3", root), "Cam"},
        {nameAfterInit<sysinfo::NDIAudioSource>("NDI4", root), "Studio"},
        {nameAfterInit<sysinfo::RTSPAudioSource>("RTSP7", root), "RTSP 7"},
        {nameAfterInit<sysinfo::NDIVideoSource>("NDI12", root), "NDI 12"},
        {nameAfterInit<sysinfo::USBVideoSource>("USBA1", root), "USB-A1"},
        {nameAfterInit<sysinfo::USBAudioSource>("USBCAM2", root), "USB-CAM2"},
        {nameAfterInit<sysinfo::CapkitVideoSource>("S1.A", root), ""},
        {nameAfterInit<sysinfo::CapkitVideoSource>("S2/x", root), ""},
        {nameAfterInit<sysinfo::ALSASource>("HRR9 Analog", root), "HRR9 Analog"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.name, c.expected);

    // init finds no hardware numbers in the configuration, so both stay at -1 in hwId, and mediaId
    // is the plain id.
    sysinfo::ALSASource alsa("HRR9 Analog");
    alsa.init(root);
    EXPECT_EQ(alsa.hwId(), "hw:-1,-1");
    EXPECT_EQ(alsa.deviceName, "");
    EXPECT_EQ(alsa.mediaId, "HRR9 Analog");
}

// The prefixes differ by class: audio sources sit under /api/sources, video sources and groups
// under /sources. A group's id gets a G in front, so "A" becomes "GA", as in its section name
// sourceGA.
TEST(Sources, RestPathsAndChannelLink)
{
    sysinfo::NDIAudioSource audio("NDI1");
    sysinfo::NDIVideoSource video("NDI1");
    sysinfo::AVSourceGroup group("A", "");
    EXPECT_EQ(audio.restApiUri("status"), "/api/sources/NDI1/status");
    EXPECT_EQ(video.restApiUri("status"), "/sources/NDI1/status");
    EXPECT_EQ(group.restApiUri("status"), "/sources/GA/status");
    // An empty last part still leaves the closing slash.
    EXPECT_EQ(video.restApiUri(""), "/sources/NDI1/");

    auto channel = std::make_shared<sysinfo::Channel>("3", sysinfo::Channel::LOCAL_ENCODER);
    channel->name = "Lecture";
    sysinfo::LocalChannelVideoSource out("CHANNEL3");
    out.init(cfg::Node::nullNode);
    // Set after init, so that the name seen after setChannel can only have come from the channel.
    out.name = "old";
    EXPECT_EQ(out.channelId, "3");
    out.setChannel(channel);
    EXPECT_EQ(out.name, "Lecture");
    EXPECT_EQ(out.channel.lock(), channel);
    // Passing null cuts the link but keeps the last name. The channel itself is still alive here,
    // so expired() proves that the link was reset.
    out.setChannel(nullptr);
    EXPECT_EQ(out.name, "Lecture");
    EXPECT_TRUE(out.channel.expired());
}

// The order of the ids matters, because an expression picks the first match. The 40 x characters
// make a nested repetition backtrack beyond what the matcher accepts, and "xxy", placed after
// them, would match that same expression.
struct GroupFixture : testing::Test {
    GroupFixture()
    {
        for (const std::string& id : {std::string("S1.A"), std::string("NDI1"), std::string("NDI2"),
                                      std::string(40, 'x'), std::string("xxy")})
            video.push_back(std::make_shared<sysinfo::CapkitVideoSource>(id));
        for (const char* id : {"HRR0 Analog", "NDI1", "NDI2"})
            audio.push_back(std::make_shared<sysinfo::ALSASource>(id));
    }
    // Initialises group A from the given keys and checks that reading did not create nodes in the
    // tree, as a lookup that inserts missing keys would. The tree is gone on return, so tests see
    // only what the group kept.
    sysinfo::AVSourceGroup group(const Values& values)
    {
        cfg::Node root = tree(values);
        size_t before = countNodes(root);
        sysinfo::AVSourceGroup g("A", "");
        g.init(root, audio, video);
        EXPECT_EQ(countNodes(root), before) << "the group wrote into the configuration";
        return g;
    }
    sysinfo::MMCollection<sysinfo::AudioSource> audio;
    sysinfo::MMCollection<sysinfo::VideoSource> video;
};

// Reduces each pair to its audio and video ids, with "-" for a missing half, so that whole groups
// can be compared at once.
std::vector<std::pair<std::string, std::string>> pairs(const sysinfo::AVSourceGroup& g)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& p : g.sources)
        out.emplace_back(p.audio ? p.audio->id : "-", p.video ? p.video->id : "-");
    return out;
}

// Subsections are numbered from 1 and reading stops at the first missing number, so section 4 is
// ignored because there is no 3. In section 2 the audio expression finds nothing, yet the pair is
// kept with its video half alone.
TEST_F(GroupFixture, SubsectionsUpToTheFirstGap)
{
    auto g = group({
        {"sourceGA/DEFAULTNAME", "Main"},
        {"sourceGA/1/AUDIOSOURCE", "NDI[0-9]+"},
        {"sourceGA/1/VIDEOSOURCE", "S1\\..*"},
        {"sourceGA/2/AUDIOSOURCE", "nothing"},
        {"sourceGA/2/VIDEOSOURCE", "NDI2"},
        {"sourceGA/4/VIDEOSOURCE", "NDI1"},
    });
    EXPECT_EQ(g.name, "Main");
    EXPECT_EQ(pairs(g),
              (std::vector<std::pair<std::string, std::string>>{{"NDI1", "S1.A"}, {"-", "NDI2"}}));
}

// An expression has to cover the whole id: "NDI" does not select "NDI1". One that cannot be
// compiled or matched selects nothing and is logged, whereas one that simply matches no id stays
// silent. The too complex one fails on the 40 x characters and does not go on to "xxy".
TEST_F(GroupFixture, ExpressionsSelectWholeIdsOrNothing)
{
    struct {
        const char* what;
        std::string expression;
        const char* expected; // video id, "-" for none
        bool logs;
    } cases[] = {
        {"prefix only", "NDI", "-", false},
        {"first in collection order", "NDI[0-9]+", "NDI1", false},
        {"not an expression", "(", "-", true},
        {"too complex to match", "(x+x+)+y", "-", true},
        {"matches nothing", "RTSP.*", "-", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sysinfo::AVSourceGroup g("", "");
        std::string log = logOf([&] {
            // The audio half is always found, so the pair exists even when the video expression
            // selects nothing and sources[0] can be examined.
            g = group({{"sourceGA/1/VIDEOSOURCE", c.expression},
                       {"sourceGA/1/AUDIOSOURCE", "HRR0 Analog"}});
        });
        ASSERT_EQ(g.sources.size(), 1u);
        EXPECT_EQ(g.sources[0].video ? g.sources[0].video->id : "-", c.expected);
        EXPECT_EQ(g.sources[0].audio->id, "HRR0 Analog");
        EXPECT_EQ(log.find("selects nothing") != std::string::npos, c.logs) << log;
    }
    // Neither member found: no pair at all.
    EXPECT_TRUE(group({{"sourceGA/1/VIDEOSOURCE", "("}, {"sourceGA/1/AUDIOSOURCE", "none"}})
                    .sources.empty());
}

TEST_F(GroupFixture, Names)
{
    EXPECT_EQ(group({{"sourceGA/DISPLAYNAME", "Shown"}, {"sourceGA/DEFAULTNAME", "Default"}}).name,
              "Shown");
    // With no usable name in an existing section the group falls back to its id.
    EXPECT_EQ(group({{"sourceGA/DISPLAYNAME", ""}}).name, "A");
    // Only group B has a section here. Without a section of its own, group A keeps the empty name
    // it was constructed with and does not fall back to its id.
    auto absent = group({{"sourceGB/1/VIDEOSOURCE", "S1.A"}});
    EXPECT_EQ(absent.name, "");
    EXPECT_TRUE(absent.sources.empty());
}

// ---- collections and the section selector ----

struct Item {
    // An id is all that the collection's find, exists and sort need from an element.
    explicit Item(std::string i) : id(std::move(i)) { }
    std::string id;
};

// Lookups return the first of several equal ids and compare case. On an empty collection find
// gives a null pointer.
TEST(MMCollection, FindExistsSort)
{
    sysinfo::MMCollection<Item> items;
    EXPECT_EQ(items.find("a"), nullptr);
    EXPECT_FALSE(items.exists("a"));
    for (const char* id : {"a", "b", "c", "b", "d"})
        items.push_back(std::make_shared<Item>(id));
    EXPECT_EQ(items.find("b"), items[1]);
    EXPECT_TRUE(items.exists("d"));
    EXPECT_FALSE(items.exists("B"));

    // "c" is listed twice, and the repeat must neither duplicate the item nor move it again.
    Ids order{"c", "a", "c"};
    items.sort(order.begin(), order.end());
    // Unlisted ids keep their order after the listed ones.
    EXPECT_EQ(ids(items), (Ids{"c", "a", "b", "b", "d"}));
    // Sorting moved the first "b" from index 1 to index 2, and lookups must follow the new order.
    EXPECT_EQ(items.find("b"), items[2]);
    // An empty order lists nothing, so all items count as unlisted and stay where they are.
    Ids none;
    items.sort(none.begin(), none.end());
    EXPECT_EQ(ids(items), (Ids{"c", "a", "b", "b", "d"}));

    // Many unlisted ids: still in their order (an unstable sort moves them).
    sysinfo::MMCollection<Item> many;
    Ids expected{"last"};
    // Library sorts often use a stable insertion sort for short ranges, so a handful of items
    // would not reveal an unstable one. Forty give the result last, l0, l1 up to l39.
    for (int i = 0; i < 40; ++i) {
        many.push_back(std::make_shared<Item>("l" + std::to_string(i)));
        expected.push_back(many.back()->id);
    }
    many.push_back(std::make_shared<Item>("last"));
    Ids first{"last"};
    many.sort(first.begin(), first.end());
    EXPECT_EQ(ids(many), expected);
}

// The expression must cover the whole name: "feednode" lacks the digit, "feednode1x" has a tail
// and "xfeednode3" a head. The hits come in the order the children were added, 2 before 1, not
// sorted.
TEST(SelectSubNodes, FullMatchesInChildOrder)
{
    cfg::Node root = tree({{"feednode2/x", ""},
                           {"feednode", ""},
                           {"feednode1x", ""},
                           {"xfeednode3", ""},
                           {"feednode1/x", ""}});
    Ids names;
    for (const cfg::Node& n : sysinfo::selectSubNodes(root, "feednode[0-9]+"))
        names.push_back(n.name);
    EXPECT_EQ(names, (Ids{"feednode2", "feednode1"}));

    // Building the view with a bad expression does not throw. The error comes from begin(), which
    // has to test the first child, and it arrives as std::invalid_argument.
    auto view = sysinfo::selectSubNodes(root, "(");
    EXPECT_THROW(view.begin(), std::invalid_argument);
    // Names are tested only while iterating.
    cfg::Node leaf("leaf");
    auto empty = sysinfo::selectSubNodes(leaf, "(");
    EXPECT_NO_THROW(EXPECT_EQ(empty.begin(), empty.end()));
}

// ---- channels ----

std::shared_ptr<sysinfo::LocalEncoderChannel> channel(const cfg::Node& root,
                                                      const std::string& id = "1")
{
    // Must be created by make_shared, since init hands out links to the channel itself. The
    // collections are empty, so this helper suits tests that do not care which sources a layout
    // names.
    auto ch = std::make_shared<sysinfo::LocalEncoderChannel>(id, sysinfo::Channel::LOCAL_ENCODER);
    sysinfo::MMCollection<sysinfo::AudioSource> audio;
    sysinfo::MMCollection<sysinfo::VideoSource> video;
    sysinfo::MMCollection<sysinfo::AVSourceGroup> groups;
    ch->init(root, audio, video, groups);
    return ch;
}

// Channel 1 from the keys of its section feednode1; `log` gets what it logged.
std::shared_ptr<sysinfo::LocalEncoderChannel> feedChannel(const Values& feed, std::string& log)
{
    // Keys are given relative to the section to keep the case tables short.
    Values values;
    for (const auto& v : feed)
        values.emplace_back("feednode1/" + v.first, v.second);
    cfg::Node root = tree(values);
    std::shared_ptr<sysinfo::LocalEncoderChannel> ch;
    // Only the init is wrapped, because that is where bad values are logged.
    log = logOf([&] { ch = channel(root); });
    return ch;
}

// VBITRATE is in kbit/s and stored in bit/s, so "2000" becomes 2000000. A bad value leaves its own
// field at 0 and is logged, while the others are still read: VBITRATE "-1" does not keep FPSLIMIT
// "25" from being used. FRAMESIZE is taken as a whole, so "1920" without a height sets neither
// width nor height.
TEST(EncoderChannel, VideoSettings)
{
    struct {
        Values feed;
        uint32_t bitrate;
        double fps;
        uint32_t width, height;
        bool logs;
    } cases[] = {
        // clang-format off
        // Without CODEC nothing else is read, not even bad values.
        {{{"VBITRATE", "2000"}, {"FPSLIMIT", "x"}, {"FRAMESIZE", "1x2x3"}}, 0, 0, 0, 0, false},
        {{{"CODEC", "h264"}, {"VBITRATE", "2000"}, {"FPSLIMIT", "29.97"}, {"FRAMESIZE", "1920x1080"}},
         2000000, 29.97, 1920, 1080, false},
        {{{"CODEC", "h264"}, {"VBITRATE", " 2000kbps"}, {"FRAMESIZE", "1280X720"}}, 2000000, 0, 1280, 720, false},
        {{{"CODEC", "h264"}, {"FRAMESIZE", "1920x1080x2"}}, 0, 0, 0, 0, true},
        {{{"CODEC", "h264"}, {"FRAMESIZE", "1920"}}, 0, 0, 0, 0, true},
        {{{"CODEC", "h264"}, {"FRAMESIZE", "x"}}, 0, 0, 0, 0, true},
        {{{"CODEC", "h264"}, {"FRAMESIZE", "-1920x1080"}}, 0, 0, 0, 0, true},
        {{{"CODEC", "h264"}, {"FRAMESIZE", "99999999999x1080"}}, 0, 0, 0, 0, true},
        {{{"CODEC", "h264"}, {"VBITRATE", "-1"}, {"FPSLIMIT", "25"}}, 0, 25, 0, 0, true},
        {{{"CODEC", "h264"}, {"VBITRATE", "5000000"}}, 0, 0, 0, 0, true}, // 5e9 bit/s does not fit
        {{{"CODEC", "h264"}, {"VBITRATE", "fast"}, {"FRAMESIZE", "640x480"}}, 0, 0, 640, 480, true},
        {{{"CODEC", "h264"}, {"FPSLIMIT", "1e999"}}, 0, 0, 0, 0, true},
        // clang-format on
    };
    for (const auto& c : cases) {
        // The table has no titles, so the keys themselves identify a failing case.
        SCOPED_TRACE(testing::PrintToString(c.feed));
        std::string log;
        auto ch = feedChannel(c.feed, log);
        EXPECT_EQ(ch->videoBitrate, c.bitrate);
        EXPECT_DOUBLE_EQ(ch->fpsLimit, c.fps);
        EXPECT_EQ(ch->width, c.width);
        EXPECT_EQ(ch->height, c.height);
        EXPECT_EQ(log.find("not a valid value") != std::string::npos, c.logs) << log;
    }
}

// AUDIO counts as on for "on" and "yes", but not for "ON" or "1". AUDIOPRESET holds codec and rate
// around a semicolon; without one the whole text serves as both, so "48000" is codec and rate at
// once. For PCM the bit rate is computed and AUDIOBITRATE is not even checked: 22050 Hz, 1
// channel, 16 bits give 352800, and 8000 Hz, 2 channels, 8 bits give 128000. An empty codec ends
// the reading, so the bad channel count after it is not logged.
TEST(EncoderChannel, AudioSettings)
{
    struct {
        Values feed;
        const char* codec;
        uint32_t rate, channels, bitrate;
        bool logs;
    } cases[] = {
        // clang-format off
        {{{"AUDIO", "ON"}, {"AUDIOPRESET", "libfaac;48000"}, {"AUDIOCHANNELS", "2"}}, "", 0, 0, 0, false},
        {{{"AUDIO", "1"}, {"AUDIOPRESET", "libfaac;48000"}}, "", 0, 0, 0, false},
        {{{"AUDIO", "on"}, {"AUDIOPRESET", "libfaac;48000"}, {"AUDIOCHANNELS", "2"}, {"AUDIOBITRATE", "128"}},
         "aac", 48000, 2, 128000, false},
        {{{"AUDIO", "yes"}, {"AUDIOPRESET", "pcm_s16le;0"}, {"AUDIOCHANNELS", "0"}, {"AUDIOBITRATE", "bad"}},
         "pcm", 22050, 1, 352800, false},
        {{{"AUDIO", "on"}, {"AUDIOPRESET", "pcm_alaw;8000"}, {"AUDIOCHANNELS", "1"}}, "pcma", 8000, 1, 64000, false},
        {{{"AUDIO", "on"}, {"AUDIOPRESET", "pcm_mulaw;8000"}, {"AUDIOCHANNELS", "2"}}, "pcmu", 8000, 2, 128000, false},
        {{{"AUDIO", "on"}, {"AUDIOPRESET", "libmp3lame;44100"}, {"AUDIOCHANNELS", "2"}, {"AUDIOBITRATE", "+96"}},
         "mp3", 44100, 2, 96000, false},
        {{{"AUDIO", "on"}, {"AUDIOPRESET", ";44100"}, {"AUDIOCHANNELS", "x"}}, "", 0, 0, 0, false},
        {{{"AUDIO", "on"}, {"AUDIOPRESET", "48000"}, {"AUDIOCHANNELS", "1"}, {"AUDIOBITRATE", "64"}},
         "48000", 48000, 1, 64000, false},
        // Bad values stay 0 instead of throwing; the rest is still read.
        {{{"AUDIO", "on"}, {"AUDIOPRESET", "aac"}, {"AUDIOCHANNELS", "2"}, {"AUDIOBITRATE", "128"}},
         "aac", 0, 2, 128000, true},
        {{{"AUDIO", "on"}, {"AUDIOPRESET", "libfaac;48000"}, {"AUDIOCHANNELS", "-2"}, {"AUDIOBITRATE", "128"}},
         "aac", 48000, 0, 128000, true},
        {{{"AUDIO", "on"}, {"AUDIOPRESET", "libfaac;48000"}, {"AUDIOCHANNELS", " 2"}, {"AUDIOBITRATE", ""}},
         "aac", 48000, 0, 0, true},
        {{{"AUDIO", "on"}, {"AUDIOPRESET", "libfaac;-48000"}, {"AUDIOCHANNELS", "2"}, {"AUDIOBITRATE", "4294968"}},
         "aac", 0, 2, 0, true},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.feed));
        // Without CODEC the section is not read any further, so each audio case needs it to reach
        // the audio keys.
        Values feed{{"CODEC", "h264"}};
        feed.insert(feed.end(), c.feed.begin(), c.feed.end());
        std::string log;
        auto ch = feedChannel(feed, log);
        EXPECT_EQ(ch->audioCodec, c.codec);
        EXPECT_EQ(ch->audioSampleRate, c.rate);
        EXPECT_EQ(ch->audioChannels, c.channels);
        EXPECT_EQ(ch->audioBitrate, c.bitrate);
        EXPECT_EQ(log.find("not a valid value") != std::string::npos, c.logs) << log;
    }
}

// A channel on the stack has no shared pointer that owns it, so init cannot make a link to itself
// and throws.
TEST(EncoderChannel, NotOwnedBySharedPointer)
{
    sysinfo::EncoderChannel ch("1", sysinfo::Channel::LOCAL_ENCODER);
    EXPECT_THROW(ch.init(cfg::Node::nullNode), std::bad_weak_ptr);
}

// Each entry has a name of its own, so a derived channel name shows which entry it came from.
// "Other channel" is there to prove that a channel output is not used for that.
struct NamedSources {
    NamedSources()
    {
        auto cam = std::make_shared<sysinfo::CapkitVideoSource>("S1.A");
        cam->name = "Front";
        video.push_back(cam);
        auto out = std::make_shared<sysinfo::LocalChannelVideoSource>("CHANNEL2");
        out->name = "Other channel";
        video.push_back(out);
        groups.push_back(std::make_shared<sysinfo::AVSourceGroup>("A", "Group A"));
    }
    sysinfo::MMCollection<sysinfo::AudioSource> audio;
    sysinfo::MMCollection<sysinfo::VideoSource> video;
    sysinfo::MMCollection<sysinfo::AVSourceGroup> groups;
};

// Settings text with exactly one video entry. The quotes are added here, so the argument is the
// bare id.
std::string layoutSource(const char* source)
{
    return std::string(R"({"video":[{"type":"source","settings":{"source":")") + source
        + R"("}}]})";
}

// A configured name wins. Otherwise the channel is named after its source or group only if it has
// a single layout, that layout is active and it names one grabber or group; in the other cases the
// name is "Channel 3". LAYOUT_ORDER "c,,x" shows that empty and unknown entries are skipped: c
// comes first, then b and a as configured. An ACTIVE_LAYOUT that matches no layout leaves
// activeLayout null.
TEST(LocalEncoderChannel, LayoutsAndDerivedName)
{
    struct {
        const char* what;
        Values feed;
        Ids layouts;
        const char* active;
        const char* name;
    } cases[] = {
        {"no layouts", {}, {}, "", "Channel 3"},
        {"configured name wins",
         {{"grid3/CHANNELNAME", "Lecture"},
          {"feednode3/layouts/a/SETTINGS", layoutSource("S1.A")},
          {"feednode3/ACTIVE_LAYOUT", "a"}},
         {"a"},
         "a",
         "Lecture"},
        {"one active layout with one group",
         {{"feednode3/layouts/a/SETTINGS", layoutSource("AutoA")},
          {"feednode3/ACTIVE_LAYOUT", "a"}},
         {"a"},
         "a",
         "Group A"},
        {"one active layout with one grabber",
         {{"feednode3/layouts/a/SETTINGS", layoutSource("S1.A")}, {"feednode3/ACTIVE_LAYOUT", "a"}},
         {"a"},
         "a",
         "Front"},
        {"a channel output gives no name",
         {{"feednode3/layouts/a/SETTINGS", layoutSource("CHANNEL2")},
          {"feednode3/ACTIVE_LAYOUT", "a"}},
         {"a"},
         "a",
         "Channel 3"},
        {"the only layout is not active",
         {{"feednode3/layouts/a/SETTINGS", layoutSource("AutoA")}},
         {"a"},
         "",
         "Channel 3"},
        {"two layouts",
         {{"feednode3/layouts/a/SETTINGS", layoutSource("AutoA")},
          {"feednode3/layouts/b/NAME", "B"},
          {"feednode3/ACTIVE_LAYOUT", "a"}},
         {"a", "b"},
         "a",
         "Channel 3"},
        {"ordered by LAYOUT_ORDER",
         {{"feednode3/layouts/a/NAME", ""},
          {"feednode3/layouts/b/NAME", ""},
          {"feednode3/layouts/c/NAME", ""},
          {"feednode3/LAYOUT_ORDER", "c,a"},
          {"feednode3/ACTIVE_LAYOUT", "zz"}},
         {"c", "a", "b"},
         "",
         "Channel 3"},
        {"unlisted layouts keep their order",
         {{"feednode3/layouts/b/NAME", ""},
          {"feednode3/layouts/a/NAME", ""},
          {"feednode3/layouts/c/NAME", ""},
          {"feednode3/LAYOUT_ORDER", "c,,x"}},
         {"c", "b", "a"},
         "",
         "Channel 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NamedSources inv;
        cfg::Node root = tree(c.feed);
        auto ch
            = std::make_shared<sysinfo::LocalEncoderChannel>("3", sysinfo::Channel::LOCAL_ENCODER);
        ch->init(root, inv.audio, inv.video, inv.groups);
        EXPECT_EQ(ids(ch->layouts), c.layouts);
        EXPECT_EQ(ch->activeLayout ? ch->activeLayout->id : "", c.active);
        EXPECT_EQ(ch->name, c.name);
        for (const auto& layout : ch->layouts) {
            // Each layout must link back to the channel that created it, whether active or not.
            EXPECT_EQ(layout->channel.lock(), ch);
            // Only the active layout is parsed.
            if (layout != ch->activeLayout) {
                EXPECT_TRUE(layout->videoSources.empty() && layout->sourceGroups.empty());
            }
        }
    }
}

// A second init must start from empty lists. If it appended, there would be two publishers and two
// layouts.
TEST(Channel, InitAgainReplacesEverything)
{
    cfg::Node root = tree({{"grid1/CHANNELNAME", "One"},
                           {"feednode1/publish/0/TYPE", "1"},
                           {"feednode1/layouts/a/NAME", "A"}});
    NamedSources inv;
    auto ch = std::make_shared<sysinfo::LocalEncoderChannel>("1", sysinfo::Channel::LOCAL_ENCODER);
    ch->init(root, inv.audio, inv.video, inv.groups);
    // Holding the first recorder keeps its memory in use, so the new one cannot get the same
    // address and the comparison below is meaningful.
    auto firstRecorder = ch->recorder;
    ch->init(root, inv.audio, inv.video, inv.groups);
    EXPECT_EQ(ch->publishers.size(), 1u);
    EXPECT_EQ(ch->layouts.size(), 1u);
    EXPECT_NE(ch->recorder, firstRecorder);
    EXPECT_EQ(ch->restApiUri("x"), "/channels/1/x");
}

// ---- publishers ----

TEST(Publisher, CreatedFromPublishChildren)
{
    // Entries whose TYPE is 3, empty, a word or starts with a blank create no publisher, while
    // "+8" is accepted. The others keep the order of the configuration.
    cfg::Node root = tree({
        {"feednode2/publish/0/TYPE", "6"},
        {"feednode2/publish/main/TYPE", "1"},
        {"feednode2/publish/x/TYPE", "3"},
        {"feednode2/publish/y/TYPE", ""},
        {"feednode2/publish/z/TYPE", "two"},
        {"feednode2/publish/w/TYPE", " 1"},
        {"feednode2/publish/5/TYPE", "9"},
        {"feednode2/publish/5/DISPLAYNAME", "Live"},
        {"feednode2/publish/7/TYPE", "+8"},
        {"feednode2/publish/99999999999/TYPE", "2"},
        {"feednode2/publish/2147483647/TYPE", "7"},
        {"feednode2/publish/-3/TYPE", "2"},
    });
    auto ch = channel(root, "2");
    // Types 1 and 2 give kind 0, types 6, 7 and 8 give kind 1, and type 9 gives kind 2. An id that
    // is a number is shown one higher: 0 as 1, -3 as -2, and 2147483647 as 2147483648, so the sum
    // must not be done in 32 bits. An id beyond that range, or not a number, is shown unchanged.
    struct {
        const char* id;
        const char* name;
        int kind;
    } expected[] = {
        {"0", "Stream 1", 1},
        {"main", "Stream main", 0},
        {"5", "Live", 2},
        {"7", "Stream 8", 1},
        {"99999999999", "Stream 99999999999", 0},
        {"2147483647", "Stream 2147483648", 1},
        {"-3", "Stream -2", 0},
    };
    // Stops the test on a wrong count, since the loop indexes both lists together.
    ASSERT_EQ(ch->publishers.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(ch->publishers[i]->id, expected[i].id);
        EXPECT_EQ(ch->publishers[i]->name, expected[i].name);
        EXPECT_EQ(ch->publishers[i]->kind, expected[i].kind);
        EXPECT_EQ(ch->publishers[i]->channel.lock(), ch);
    }
    EXPECT_EQ(ch->publishers[0]->restApiUri("status"), "/channels/2/publishers/0/status");
}

TEST(Publisher, RunStateFromTheBoard)
{
    board.clear();
    cfg::Node root = tree({{"feednode2/publish/0/TYPE", "6"}});
    auto ch = channel(root, "2");
    // A plain reference, so ch has to stay alive for the whole test.
    const auto& pub = *ch->publishers.at(0);
    const std::string state = "channels/2/publish/0/state",
                      stateTime = "channels/2/publish/0/statetime";
    // State words ignore case but must match exactly: "up\n" and " up" give 0. Text after "error:"
    // becomes the message with its blanks trimmed, and a state that is empty or starts with a
    // colon gives 4. Results 0 and 4 report no time even with a valid stamp. A stamp that is zero,
    // in the future, too large or not a number counts as 0 seconds, while a leading blank and a
    // trailing "s" are tolerated.
    struct {
        const char* value; // nullptr: key absent
        std::string time; // "": key absent
        int expected;
        long seconds;
        const char* message;
    } cases[] = {
        {nullptr, "", 1, 0, ""},
        {"up", secondsAgo(90), 3, 90, ""},
        {"UP", secondsAgo(5), 3, 5, ""},
        {"Up", "", 3, 0, ""},
        {"up\n", secondsAgo(5), 0, 0, ""},
        {" up", secondsAgo(5), 0, 0, ""},
        {"error: no route to host \n", secondsAgo(7), 5, 7, "no route to host"},
        {"error", secondsAgo(7), 5, 7, ""},
        {"error ", "", 0, 0, ""},
        {":x", secondsAgo(50), 4, 0, "x"},
        {"", secondsAgo(50), 4, 0, ""},
        {":", secondsAgo(50), 4, 0, ""},
        {"starting", "", 2, 0, ""},
        {"starting", "0", 2, 0, ""},
        {"starting", secondsAgo(-100), 2, 0, ""},
        {"starting", "99999999999999999999999", 2, 0, ""},
        {"starting", "9223372036854775807", 2, 0, ""},
        {"starting", "letters", 2, 0, ""},
        {"disabled", " " + secondsAgo(10) + "s", 1, 10, ""},
        {"down", secondsAgo(10), 0, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.value ? c.value : "(absent)") + " / " + c.time);
        board.clear();
        if (c.value)
            put(state, c.value);
        if (!c.time.empty())
            put(stateTime, c.time);
        // Planted so that the cases expecting an empty message show that getState clears the old
        // one.
        pub.stateMessage = "from an earlier call";
        // No case expects -1, so a getState that did not write the time would be noticed.
        std::chrono::seconds since(-1);
        int got = pub.getState(since);
        EXPECT_EQ(got, c.expected);
        // A second or so may pass between writing the stamp and reading it.
        EXPECT_GE(since.count(), c.seconds);
        // The allowance applies only where a time is expected. An expected 0 must be exactly 0.
        EXPECT_LE(since.count(), c.seconds + (c.seconds ? 2 : 0));
        EXPECT_EQ(pub.stateMessage, c.message);
        // The form without a time must give the same state.
        EXPECT_EQ(pub.getState(), c.expected);
    }
}

// The state key still says "up", but its path is built from the channel. With the channel gone the
// publisher reports 0, no time, no message and an empty path.
TEST(Publisher, ChannelGone)
{
    board.clear();
    put("channels/2/publish/0/state", "up");
    auto ch = channel(tree({{"feednode2/publish/0/TYPE", "1"}}), "2");
    // A copy of the pointer, because the channel's list goes away together with the channel.
    std::shared_ptr<sysinfo::Publisher> pub = ch->publishers.at(0);
    ch.reset();
    pub->stateMessage = "old";
    std::chrono::seconds since(5);
    EXPECT_EQ(pub->getState(since), 0);
    EXPECT_EQ(since.count(), 0);
    EXPECT_EQ(pub->stateMessage, "");
    EXPECT_EQ(pub->restApiUri("status"), "");
}

// ---- recorders ----

TEST(Recorder, FolderFromTheStorageKeys)
{
    // The folder is the storage path followed by /videos/video and the recorder's id, and a
    // closing slash in the path is kept, which gives a double one. The status must be exactly
    // "ready"; otherwise, or with an empty path, there is no folder. The prefix is read in either
    // case.
    cfg::Node root = tree({{"feednode1/CODEC", "h264"}, {"tapenode1/USER_PREFIX", "lec"}});
    struct {
        const char* status; // nullptr: absent
        const char* path;
        const char* folder1;
        const char* folderM2;
    } cases[] = {
        {"ready", "/mnt/disk", "/mnt/disk/videos/video1", "/mnt/disk/videos/videom2"},
        {"ready", "/mnt/disk/", "/mnt/disk//videos/video1", "/mnt/disk//videos/videom2"},
        {nullptr, "/mnt/disk", "", ""},
        {"READY", "/mnt/disk", "", ""},
        {"ready\n", "/mnt/disk", "", ""},
        {"ready", nullptr, "", ""},
        {"ready", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.status ? c.status : "(absent)") + " / "
                     + (c.path ? c.path : "(absent)"));
        board.clear();
        if (c.status)
            put("storage/status", c.status);
        if (c.path)
            put("storage/path", c.path);
        // Says "up" so that the state 1 expected below can only come from the missing folder.
        put("channels/1/recorder/state", "up");
        // Created after the keys are put, because init reads the storage keys.
        auto ch = channel(root, "1");
        EXPECT_EQ(ch->recorder->folder, c.folder1);
        EXPECT_EQ(ch->recorder->prefix, "lec");
        sysinfo::MMCollection<sysinfo::Channel> channels;
        sysinfo::MultiChannelRecorder multi("m2");
        multi.init(root, channels);
        EXPECT_EQ(multi.folder, c.folderM2);
        EXPECT_EQ(multi.type, 1);
        // An empty first folder marks the cases without usable storage. There the state is 1 and
        // the time is set back from 9 to 0.
        if (!*c.folder1) {
            std::chrono::seconds since(9);
            EXPECT_EQ(ch->recorder->getState(since), 1);
            EXPECT_EQ(since.count(), 0);
        }
    }
}

// init finds no storage and leaves the folder empty. getState looks for it again while it is
// empty, so a disk that becomes ready later needs no new init: the state goes from 1 to 4 and the
// folder is filled in.
TEST(Recorder, StorageReadyLaterIsPickedUpByGetState)
{
    board.clear();
    put("channels/1/recorder/state", "up");
    put("channels/1/recorder/starttime", secondsAgo(30));
    auto ch = channel(cfg::Node::nullNode, "1");
    EXPECT_EQ(ch->recorder->folder, "");
    EXPECT_EQ(ch->recorder->getState(), 1);
    put("storage/status", "ready");
    put("storage/path", "/data");
    std::chrono::seconds since(0);
    EXPECT_EQ(ch->recorder->getState(since), 4);
    EXPECT_GE(since.count(), 30);
    EXPECT_EQ(ch->recorder->folder, "/data/videos/video1");
    // The folder found is kept.
    put("storage/status", "busy");
    EXPECT_EQ(ch->recorder->getState(), 4);
}

// "up" takes its time from starttime and does not fall back to statetime; "starting", the empty
// state and errors use statetime. Errors are recognised differently than for a publisher: "error "
// and "error_" with a suffix give 5 in either case of letters, but a bare "error" or "error: disk
// full" gives 0.
TEST(Recorder, RunStateFromTheBoard)
{
    const std::string dir = "channels/1/recorder/";
    struct {
        const char* value; // nullptr: absent
        std::string start, stateTime;
        int expected;
        long seconds;
    } cases[] = {
        {nullptr, secondsAgo(8), secondsAgo(8), 1, 0},
        {"disabled", secondsAgo(8), secondsAgo(8), 1, 0},
        {"up", secondsAgo(3600), secondsAgo(5), 4, 3600},
        {"UP", "", secondsAgo(5), 4, 0},
        {"starting", secondsAgo(3600), secondsAgo(5), 3, 5},
        {"", secondsAgo(3600), secondsAgo(20), 2, 20},
        {"error ", "", secondsAgo(6), 5, 6},
        {"ERROR_NOSPACE", "", secondsAgo(6), 5, 6},
        {"Error_Access", "", "", 5, 0},
        {"error", "", secondsAgo(6), 0, 0},
        {"error: disk full", "", secondsAgo(6), 0, 0},
        {"up\n", secondsAgo(6), secondsAgo(6), 0, 0},
        {"up", "0", "", 4, 0},
        {"up", "letters", "", 4, 0},
        {"up", secondsAgo(-60), "", 4, 0},
        {"up", "99999999999999999999", "", 4, 0},
        {"starting", "", "9223372036854775807", 3, 0},
    };
    // One channel serves all cases, as its recorder reads the state from the board again at each
    // call.
    auto ch = channel(cfg::Node::nullNode, "1");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.value ? c.value : "(absent)") + " / " + c.start + " / "
                     + c.stateTime);
        board.clear();
        // Without a usable folder the state would be 1 whatever the state key says, so storage is
        // made ready for each case.
        put("storage/status", "ready");
        put("storage/path", "/data");
        if (c.value)
            put(dir + "state", c.value);
        if (!c.start.empty())
            put(dir + "starttime", c.start);
        if (!c.stateTime.empty())
            put(dir + "statetime", c.stateTime);
        std::chrono::seconds since(-1);
        EXPECT_EQ(ch->recorder->getState(since), c.expected);
        EXPECT_GE(since.count(), c.seconds);
        EXPECT_LE(since.count(), c.seconds + (c.seconds ? 2 : 0));
        EXPECT_EQ(ch->recorder->getState(), c.expected);
    }
}

// A multi-channel recorder without a CHANNELNAME is named after its id without the "m", so "m2"
// becomes "Recorder 2". A channel's own recorder has no such default.
TEST(Recorder, Names)
{
    board.clear();
    sysinfo::MMCollection<sysinfo::Channel> channels;
    sysinfo::MultiChannelRecorder m2("m2");
    m2.init(tree({{"gridm2/OTHER", "x"}}), channels);
    EXPECT_EQ(m2.name, "Recorder 2");
    sysinfo::MultiChannelRecorder named("m2");
    named.init(tree({{"gridm2/CHANNELNAME", "All rooms"}}), channels);
    EXPECT_EQ(named.name, "All rooms");
    EXPECT_EQ(named.restApiUri("control"), "/recorders/m2/control");

    // The channel's default name comes after its recorder took the name.
    auto unnamed = channel(cfg::Node::nullNode, "1");
    EXPECT_EQ(unnamed->name, "Channel 1");
    EXPECT_EQ(unnamed->recorder->name, "");
    EXPECT_EQ(unnamed->recorder->restApiUri("control"), "/recorders/1/control");
    auto named1 = channel(tree({{"grid1/CHANNELNAME", "Lecture"}}), "1");
    EXPECT_EQ(named1->recorder->name, "Lecture");
    // The recorder links back to its channel.
    EXPECT_EQ(named1->recorder->channel.lock(), named1);

    // A channel's name taken when the recorder is set up again.
    sysinfo::ChannelRecorder rec(named1);
    rec.init(cfg::Node::nullNode);
    EXPECT_EQ(rec.name, "Lecture");
    EXPECT_EQ(rec.id, "1");
    EXPECT_EQ(rec.type, 0);
    // ... and none once the channel is gone.
    std::weak_ptr<sysinfo::Channel> gone = named1;
    named1.reset();
    // Constructed on a living channel and then given the expired link. That channel is called
    // "Channel 1", so the empty name shows that init follows the link and not the channel passed
    // at construction.
    sysinfo::ChannelRecorder orphan(unnamed);
    orphan.channel = gone;
    orphan.init(cfg::Node::nullNode);
    EXPECT_EQ(orphan.name, "");
}

} // namespace

// Layouts: which sources and groups a SETTINGS text names.
#include <sysinfo/avledger.h>

#include <gtest/gtest.h>

#include "inventory_helpers.h"

#include <memory>
#include <string>
#include <vector>

namespace {

// Fixed inventory that Layout::parse looks ids up in. "S1.A" exists both as a video and as an
// audio source, so a mix-up of the two lists would show, and group "A" is what the text "AutoA"
// resolves to.
struct Inventory {
    Inventory()
    {
        // Ids that the JSON numbers 5, 2.5, 0.1, 1234567.0 and true read as.
        for (const char* id : {"S1.A", "5", "2.5", "0.1", "1.23457e+06", "1"})
            video.push_back(std::make_shared<sysinfo::CapkitVideoSource>(id));
        video.push_back(std::make_shared<sysinfo::LocalChannelVideoSource>("CHANNEL2"));
        audio.push_back(std::make_shared<sysinfo::NDIAudioSource>("NDI1"));
        audio.push_back(std::make_shared<sysinfo::NDIAudioSource>("S1.A"));
        groups.push_back(std::make_shared<sysinfo::AVSourceGroup>("A", ""));
    }
    sysinfo::MMCollection<sysinfo::AudioSource> audio;
    sysinfo::MMCollection<sysinfo::VideoSource> video;
    sysinfo::MMCollection<sysinfo::AVSourceGroup> groups;
};

// Builds one list entry. The source is pasted in raw, so the caller decides its JSON type:
// src("\"5\"") gives the string "5", src("5") gives the number 5. The type is quoted here and must
// be passed without quotes.
std::string src(const std::string& source, const std::string& type = "source")
{
    return R"({"type":")" + type + R"(","settings":{"source":)" + source + "}}";
}

// One settings text with the ids expected in each list, in order. parserMessage tells whether
// parse must write something to stderr.
struct Case {
    const char* what;
    std::string settings;
    Ids video, audio, groups;
    bool parserMessage;
};

// Broken input has two outcomes here. Malformed JSON leaves all lists empty and prints a message,
// while a wrong shape inside valid JSON is silent. A bad entry also drops the sources named before
// it, but not the groups: S1.A, AutoA and then a text as settings leave only group A.
TEST(Layout, SettingsNameSources)
{
    // clang-format off
    const Case cases[] = {
        {"empty text", "", {}, {}, {}, false},
        {"no bracket at all", "video audio", {}, {}, {}, false},
        {"opening brace only", "{", {}, {}, {}, false},
        {"same grabber twice", R"({"video":[)" + src("\"S1.A\"") + "," + src("\"S1.A\"") + "]}",
         {"S1.A"}, {}, {}, false},
        {"order of first naming",
         R"({"video":[)" + src("\"5\"") + "," + src("\"S1.A\"") + "," + src("\"5\"") + "]}",
         {"5", "S1.A"}, {}, {}, false},
        {"Auto and a known group", R"({"video":[)" + src("\"AutoA\"") + "]}", {}, {}, {"A"}, false},
        {"Auto and an unknown group", R"({"video":[)" + src("\"AutoZ\"") + "]}", {}, {}, {}, false},
        {"entries of another type", R"({"video":[)" + src("\"S1.A\"", "picture") + "]}", {}, {}, {}, false},
        {"numbers read as their text",
         R"({"video":[)" + src("5") + "," + src("2.5") + "," + src("0.1") + "," + src("1234567.0") + ","
             + src("true") + "]}",
         {"5", "2.5", "0.1", "1.23457e+06", "1"}, {}, {}, false},
        {"a channel output", R"({"video":[)" + src("\"CHANNEL2\"") + "]}", {"CHANNEL2"}, {}, {}, false},
        {"unknown ids and empty sources skipped",
         R"({"video":[)" + src("\"S9\"") + "," + src("\"\"") + "," + R"({"type":"source"}]})",
         {}, {}, {}, false},
        {"audio has no Auto form",
         R"({"audio":[)" + src("\"NDI1\"") + "," + src("\"AutoA\"") + "," + src("\"S1.A\"") + "]}",
         {}, {"NDI1", "S1.A"}, {}, false},
        {"video and audio lists are separate",
         R"({"video":[)" + src("\"S1.A\"") + R"(],"audio":[)" + src("\"S1.A\"") + "]}",
         {"S1.A"}, {"S1.A"}, {}, false},
        {"video not an array", R"({"video":{"type":"source"}})", {}, {}, {}, false},
        {"root is an array", R"([)" + src("\"S1.A\"") + "]", {}, {}, {}, false},
        {"an element that is not a map", R"({"video":[)" + src("\"S1.A\"") + ",5]}", {}, {}, {}, false},
        {"settings not a map, after a group and a source",
         R"({"video":[)" + src("\"S1.A\"") + "," + src("\"AutoA\"") + R"(,{"type":"source","settings":"x"}]})",
         {}, {}, {"A"}, false},
        {"malformed JSON", R"({"video":[] x})", {}, {}, {}, true},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Inventory inv;
        // The channel link is empty because parse takes all it needs from the settings text and
        // the three collections.
        sysinfo::Layout layout("1", {});
        layout.settings = c.settings;
        // Captured right around parse so that only its own output counts. The capture must be
        // ended by GetCapturedStderr before the next case starts another.
        testing::internal::CaptureStderr();
        layout.parse(inv.audio, inv.video, inv.groups);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ids(layout.videoSources), c.video);
        EXPECT_EQ(ids(layout.audioSources), c.audio);
        EXPECT_EQ(ids(layout.sourceGroups), c.groups);
        EXPECT_EQ(!err.empty(), c.parserMessage) << err;
    }
}

// Compares pointers, not ids: a layout must refer to the very objects of the inventory, so that a
// later change to a source is seen through both.
TEST(Layout, SharesTheInventorysObjects)
{
    Inventory inv;
    sysinfo::Layout layout("1", {});
    layout.settings = R"({"video":[)" + src("\"S1.A\"") + "," + src("\"AutoA\"") + R"(],"audio":[)"
        + src("\"NDI1\"") + "]}";
    layout.parse(inv.audio, inv.video, inv.groups);
    // Stops the test here if the size is wrong, since the next line indexes the list.
    ASSERT_EQ(layout.videoSources.size(), 1u);
    EXPECT_EQ(layout.videoSources[0], inv.video[0]);
    EXPECT_EQ(layout.audioSources[0], inv.audio[0]);
    EXPECT_EQ(layout.sourceGroups[0], inv.groups[0]);

    // A second parse replaces the sources instead of adding to them.
    layout.settings = R"({"video":[)" + src("\"5\"") + "]}";
    layout.parse(inv.audio, inv.video, inv.groups);
    EXPECT_EQ(ids(layout.videoSources), Ids{"5"});
    // The second text has no audio list at all, and NDI1 from the first parse must still be gone.
    EXPECT_TRUE(layout.audioSources.empty());
}

TEST(Layout, InitAndRestPath)
{
    auto channel = std::make_shared<sysinfo::Channel>("1", sysinfo::Channel::LOCAL_ENCODER);
    cfg::Node node("2");
    node.add("NAME", "Side by side");
    node.add("SETTINGS", "{}");
    sysinfo::Layout layout("2", channel);
    layout.init(node);
    EXPECT_EQ(layout.name, "Side by side");
    EXPECT_EQ(layout.settings, "{}");
    EXPECT_EQ(layout.restApiUri("preview"), "/channels/1/layouts/2/preview");

    // A node without NAME and SETTINGS gives empty texts, not an error.
    sysinfo::Layout bare("3", channel);
    bare.init(cfg::Node("3"));
    EXPECT_EQ(bare.name, "");
    EXPECT_EQ(bare.settings, "");

    // This was the last owner. The layout holds its channel weakly, so the path can no longer be
    // built and comes back empty.
    channel.reset();
    EXPECT_EQ(layout.restApiUri("preview"), "");
}

} // namespace

// The command line as the entry point reads it: feature bits, numbers that
// do not read, and QCommandLineParser's compacted short options.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "controller/screenscontroller.h"
#include "morscreenoptions.h"

namespace {

MorScreenOptions parse(const QStringList& arguments)
{
    return MorScreenOptions::parse(QStringList{"morscreen"} + arguments);
}

TEST(Options, FeatureBits)
{
    const struct {
        QStringList arguments;
        const char* bits; // bit 6 first, as std::bitset prints
    } cases[] = {
        {{}, "0000001"},
        {{"--showpreview"}, "0000000"},
        {{"-c"}, "0000000"},
        {{"--showinfo", "--switchlayouts", "--showsettings", "--recordcontrol"}, "0011111"},
        // Compacted short options: one dash, several switches.
        {{"-ilsr"}, "0011111"},
        {{"-ic"}, "0000010"},
        {{"--singletouch", "start"}, "0100001"},
        {{"-m", "locked"}, "1000001"},
        {{"-mstart"}, "0100001"},
        {{"--singletouch=Start"}, "0000001"},
        {{"--singletouch", "locke"}, "0000001"},
        // A long name behind one dash is read letter by letter: -showinfo is
        // -s -h -o -w -i -n -f -o, which sets settings and info.
        {{"-showinfo"}, "0001011"},
        // Unknown options and the help option never stop anything.
        {{"--bogus", "-h", "--help", "positional"}, "0000001"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse(c.arguments).features.to_string(), c.bits)
            << qPrintable(c.arguments.join(' '));
}

TEST(Options, Values)
{
    const MorScreenOptions defaults = parse({});
    EXPECT_EQ(defaults.timeoutMs, 0);
    EXPECT_EQ(defaults.rotate, 0);
    EXPECT_EQ(defaults.backlightLevel, 128);
    EXPECT_TRUE(defaults.backlightCtl.isEmpty());
    EXPECT_TRUE(defaults.audioOut.isEmpty());
    EXPECT_FALSE(defaults.waveformGiven);
    EXPECT_EQ(defaults.maxSyncDelay, 0);

    const struct {
        QStringList arguments;
        int timeoutMs;
    } timeouts[] = {
        {{"--timeout", "30"}, 30000},
        {{"-t", "30"}, 30000},
        {{"-t30"}, 30000},
        {{"--timeout=abc"}, 0},
        // One dash: "-timeout" is -t with the value "imeout".
        {{"-timeout", "30"}, 0},
        {{"--timeout", "-5"}, -5000},
        // Seconds that overflow as milliseconds stay at the timer's limit.
        {{"--timeout", "3000000"}, 2147483647},
        {{"--timeout"}, 0},
    };
    for (const auto& c : timeouts)
        EXPECT_EQ(parse(c.arguments).timeoutMs, c.timeoutMs) << qPrintable(c.arguments.join(' '));

    EXPECT_EQ(parse({"--rotate", "90"}).rotate, 90);
    EXPECT_EQ(parse({"--rotate", "abc"}).rotate, 0);
    EXPECT_EQ(parse({"-b", "77"}).backlightLevel, 77);
    EXPECT_EQ(parse({"--backlight", "x"}).backlightLevel, 0);

    const MorScreenOptions audio
        = parse({"-a", "hw:1", "--waveform", "/tmp/w.raw", "--max-sync-delay", "500",
                 "--backlight-ctl", "/usr/bin/bl"});
    EXPECT_EQ(audio.audioOut, "hw:1");
    EXPECT_TRUE(audio.waveformGiven);
    EXPECT_EQ(audio.waveform, "/tmp/w.raw");
    EXPECT_EQ(audio.maxSyncDelay, 500);
    EXPECT_EQ(audio.backlightCtl, "/usr/bin/bl");
    EXPECT_EQ(audio.backlightLevel, 128);
    EXPECT_TRUE(parse({"--waveform="}).waveformGiven);
}

TEST(Options, ControllerTestsTheBits)
{
    const ScreensController controller(parse({"-ir"}).features, nullptr);
    EXPECT_TRUE(controller.hasFeature(0));
    EXPECT_TRUE(controller.hasFeature(1));
    EXPECT_FALSE(controller.hasFeature(2));
    EXPECT_TRUE(controller.hasFeature(4));
    EXPECT_FALSE(controller.hasFeature(6));
    EXPECT_THROW(controller.hasFeature(7), std::out_of_range);
    EXPECT_THROW(controller.hasFeature(-1), std::out_of_range);
}

} // namespace

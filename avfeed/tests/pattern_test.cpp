// Test patterns: pictures, audio blocks, frame rate and thread control.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include <morcaps/capabilities.h>

#include "devices/capture_device.h"
#include "devices/pattern_input.h"

namespace {

const int W = PATTERN_WIDTH, H = PATTERN_HEIGHT;

std::vector<uint8_t> draw(int index, int odd)
{
    std::vector<uint8_t> p(size_t(W) * H * 3 / 2, 0x5a);
    pattern_table[index].draw(p.data(), W, H, odd);
    return p;
}

uint8_t luma(const std::vector<uint8_t>& p, int x, int y)
{
    return p[size_t(y) * W + x];
}

TEST(Pattern, Pictures)
{
    const size_t luma_size = size_t(W) * H, quarter = luma_size / 4;
    std::vector<uint8_t> black = draw(0, 0), white = draw(1, 0);
    EXPECT_EQ(std::set<uint8_t>(black.begin(), black.begin() + luma_size), std::set<uint8_t>{0});
    EXPECT_EQ(std::set<uint8_t>(white.begin(), white.begin() + luma_size), std::set<uint8_t>{255});
    EXPECT_EQ(std::set<uint8_t>(white.begin() + luma_size, white.end()), std::set<uint8_t>{128});

    std::vector<uint8_t> checker = draw(3, 0);
    EXPECT_EQ(luma(checker, 0, 0), 0);
    EXPECT_EQ(luma(checker, 16, 0), 255);
    EXPECT_EQ(luma(checker, 16, 16), 0);
    EXPECT_EQ(luma(checker, 31, 15), 255);

    // Odd second: tinted, even rows carry their row number; the line is at x = 0 at rest.
    std::vector<uint8_t> odd = draw(2, 1), even = draw(2, 0);
    EXPECT_EQ(luma(odd, 5, 1), 64);
    EXPECT_EQ(luma(odd, 5, 100), 100);
    EXPECT_EQ(odd[luma_size], 64);
    EXPECT_EQ(odd[luma_size + quarter], 191);
    EXPECT_EQ(luma(odd, 0, 7), 255);
    EXPECT_EQ(luma(even, 5, 100), 0);
    EXPECT_EQ(even[luma_size + quarter], 128);
    EXPECT_EQ(luma(even, 0, 7), 255);

    std::vector<uint8_t> n1 = draw(4, 0), n2 = draw(4, 0);
    EXPECT_NE(n1, n2); // the generator keeps its state from frame to frame
    EXPECT_GT(std::set<uint8_t>(n1.begin(), n1.begin() + luma_size).size(), 200u);
}

TEST(Pattern, AudioBlocksFillBothChannels)
{
    int16_t block[PATTERN_AUDIO_BLOCK * 2];
    int position = 0;
    pattern_audio_block(block, 0, &position); // first second: silence
    for (int16_t v : block)
        EXPECT_EQ(v, 0);

    pattern_audio_block(block, PATTERN_AUDIO_RATE, &position); // second second: tone
    const int16_t tone[9] = {0, 2587, 4011, 3631, 1617, -1123, -3359, -4084, -2972};
    for (int i = 0; i < PATTERN_AUDIO_BLOCK; i++) {
        EXPECT_EQ(block[2 * i], tone[i % 9]) << i;
        EXPECT_EQ(block[2 * i + 1], tone[i % 9]) << i;
    }
    EXPECT_EQ(position, PATTERN_AUDIO_BLOCK % 9);
    pattern_audio_block(block, 2 * PATTERN_AUDIO_RATE, &position);
    EXPECT_EQ(position, 0);
}

TEST(Pattern, FrameRateFromReaders)
{
    struct Case {
        int num, den, result, rate;
    } cases[] = {{25, 1, 0, 25}, {30000, 1001, 0, 29}, {1, 1, 1, 1}, {0, 1, 1, 1}, {25, 0, 1, 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(pattern_set_fps(c.num, c.den), c.result) << c.num << "/" << c.den;
        EXPECT_EQ(pattern_frame_rate(), c.rate) << c.num << "/" << c.den;
    }
}

struct Product37 : morcaps::IDeviceInfo {
    int productId() const override { return 37; }
};

TEST(Pattern, NamesAreExact)
{
    set_capability_model(std::make_unique<morcaps::Capabilities>(Product37()));
    struct Case {
        const char* url;
        const char* chosen;
    } cases[] = {{"fake:radar", "radar"}, {"fake:Black", "radar"}, {"fake:", "radar"}, {"fake:noise", "noise"}};
    for (const Case& c : cases) {
        EXPECT_EQ(pattern_open(c.url), 0);
        EXPECT_STREQ(pattern_current_name(), c.chosen) << c.url;
    }
    set_capability_model(nullptr);
}

TEST(Pattern, StopRightAfterStartEndsBothThreads)
{
    // A stop that comes before the threads ran must still end them (a hang fails the test).
    for (int i = 0; i < 20; i++) {
        EXPECT_EQ(pattern_start(), 0);
        pattern_stop();
    }
}

} // namespace

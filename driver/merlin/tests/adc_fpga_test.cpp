// The FPGA's video input block on a test card: signal statistics measured
// from a signal generator and decoded into capture parameters through the
// front end's digital measurement, statistics restarts on the virtual
// clock, the capture window programmed from the parameters, the
// sampling-phase correction, and the statistics comparison.
#include "merlin_fixture.h"
#include "testcard_regs.h"
#include "videoin.h"

#include <merlin/adc.h>
#include <merlin/board.h>
#include <merlin/fpga.h>
#include <merlin/vgrabber.h>
#include <merlin/videomode.h>

#include <cstring>
#include <vector>

namespace {

// Signals as a generator sends them (vertical porches per field).
const videoin_signal k1080p60 = { 148500000, 1920, 88, 44, 148, 1080, 4, 5, 36, 0, 2 };
// The line is 1280 + 110 + 40 + 220 = 1650 clocks and the frame 720 + 5 + 5 + 20 = 750 lines,
// which at 74.25 MHz makes 60 frames a second.
const videoin_signal k720p60 = { 74250000, 1280, 110, 40, 220, 720, 5, 5, 20, 0, 2 };
// The height is that of the frame but the porches are per field: 540 + 2 + 5 + 15 = 562 lines, and
// two fields with their half lines make 1125.
const videoin_signal k1080i60 = { 74250000, 1920, 88, 44, 148, 1080, 2, 5, 15, 1, 2 };
// 800 clocks by 525 lines is 420000 clocks a frame, so 25.175 MHz gives 59.94 Hz, not 60.
const videoin_signal k640x480 = { 25175000, 640, 16, 96, 48, 480, 10, 2, 33, 0, 2 };

// Plugs a card with two video inputs and leaves input 0 selected, which the tests rely on when
// they measure without selecting first.
class VideoInput : public MerlinTest {
protected:
    void SetUp() override
    {
        MerlinTest::SetUp();
        load();
        card_ = plug(0x3D00); // two video inputs, FPGA from the card's flash
        board_ = boardOf(card_);
        ASSERT_NE(nullptr, board_);
        ASSERT_EQ(2, board_->video_count);
        for (int i = 0; i < 2; i++)
            ASSERT_NE(nullptr, board_->video[i]->adc);
        select(0);
    }
    // The statistics calls take only the board, so the input they work on is whichever was
    // selected last. Select an input before measuring it.
    void select(int i)
    {
        vgrabber* g = board_->video[i];
        ASSERT_EQ(0, g->select_hook(g));
    }
    adc* front(int i = 0) { return board_->video[i]->adc; }
    videoin* block(int i = 0) { return testcard_video(card_, unsigned(i)); }
    // The count keeps growing over a test, so checks on single steps compare it with a value taken
    // beforehand.
    long writes(uint32_t reg, int i = 0) { return block(i)->writes[reg]; }

    testcard* card_ = nullptr;
    board* board_ = nullptr;
};

TEST_F(VideoInput, SignalsAreMeasuredThroughTheStatistics)
{
    // The starts are sync plus back porch: for 1080p60, 44 + 148 = 192 clocks and 5 + 36 = 41
    // lines. The interlaced signal differs from the others in flag 0x20, and its vertical start
    // counts the lines of one field, 5 + 15 = 20.
    struct {
        const char* what;
        videoin_signal s;
        int width, height, fields, hstart, vstart;
        uint32_t refresh; // nominal mHz, the field rate when interlaced
        uint32_t flags;
    } cases[] = {
        { "1080p60", k1080p60, 1920, 1080, 1, 192, 41, 60000, 0xD5 },
        { "720p60", k720p60, 1280, 720, 1, 260, 25, 60000, 0xD5 },
        { "1080i60", k1080i60, 1920, 1080, 2, 192, 20, 60000, 0xF5 },
        { "640x480@59.94", k640x480, 640, 480, 1, 144, 35, 59940, 0xD5 },
    };
    for (auto& c : cases) {
        testcard_set_signal(card_, 0, &c.s);
        vga_params p{};
        // Set by the caller beforehand and checked at the end of the loop: a measurement must
        // leave this field as it was.
        p.hsync_threshold = 128;
        ASSERT_EQ(1, adc_measure_mode(front(), &p)) << c.what;
        EXPECT_EQ(c.width, p.width) << c.what;
        EXPECT_EQ(c.height, p.height) << c.what;
        EXPECT_EQ(c.fields, p.vinterlace) << c.what;
        EXPECT_EQ(c.hstart, p.hstart) << c.what << ": sync and back porch";
        EXPECT_EQ(c.vstart, p.vstart) << c.what;
        EXPECT_EQ(c.flags, p.mode.flags) << c.what;
        // The whole line including blanking, 2200 for the 1080-line signals and 800 for 640x480.
        EXPECT_EQ(c.s.width + c.s.hfp + c.s.hsync + c.s.hbp, p.htotal) << c.what;
        // The rate comes from a 12-bit count of reference ticks: within a
        // few tenths of a hertz.
        EXPECT_NEAR(double(c.refresh), double(p.vfreq), 400.0) << c.what;
        EXPECT_EQ(ADC_MODE_DIGITAL, p.measure_status) << c.what;
        EXPECT_EQ(22, p.raw_length) << c.what;
        EXPECT_EQ(128, p.hsync_threshold) << c.what;
    }
}

TEST_F(VideoInput, NoSignalIsNoMediumAfterTheStatisticsTimeOut)
{
    vga_params p{};
    // A stale width, so that the 0 checked below proves the parameters were cleared and not merely
    // left alone.
    p.width = 640;
    int64_t t0 = ksim_clock_ns();
    EXPECT_EQ(-ENOMEDIUM, adc_measure_mode(front(), &p));
    EXPECT_EQ(0, p.width);
    int64_t waited = (ksim_clock_ns() - t0) / 1000000;
    // 10 ms, then 50 polls each a sleep of a millisecond, which is two
    // jiffies at 250 Hz.
    EXPECT_GE(waited, 60);
    // With 4 ms jiffies the waits add up to about 10 + 50 x 8 = 410 ms, so the limit leaves ample
    // room and still catches a loop that does not give up.
    EXPECT_LT(waited, 1000);
}

TEST_F(VideoInput, StatisticsOfANewSignalCompleteAFrameLater)
{
    testcard_set_signal(card_, 0, &k640x480);
    uint8_t s[ADC_DVI_STATS_SIZE];
    // Setting the signal does not produce statistics by itself. Until a measurement has completed,
    // the read succeeds and returns zeros.
    ASSERT_EQ(0, fpga_query_statistics(board_, s, sizeof s));
    EXPECT_EQ(std::vector<uint8_t>(sizeof s, 0), std::vector<uint8_t>(s, s + sizeof s)) << "not measured yet";
    int64_t t0 = ksim_clock_ns();
    ASSERT_EQ(0, fpga_reset_statistics(board_));
    int64_t waited = ksim_clock_ns() - t0;
    // 800 x 525 = 420000 clocks at 25.175 MHz take about 16.683 ms. The wait runs on the virtual
    // clock, so the bound does not depend on the speed of the host.
    EXPECT_GE(waited, 16683000) << "one frame of 800 x 525 at 25.175 MHz";
    EXPECT_LT(waited, 40000000) << "about as long as the frame takes";
    ASSERT_EQ(0, fpga_query_statistics(board_, s, sizeof s));
    uint8_t expected[VI_STATS_LAST + 1];
    // The card model computes the bytes straight from the signal, giving a reference that does not
    // pass through the driver.
    videoin_statistics(block(), expected);
    EXPECT_EQ(0, memcmp(expected, s, sizeof s));
    // Words are stored low byte first. The line has 800 pixels, and 800 / 2 = 400.
    EXPECT_EQ(400, s[2] | s[3] << 8) << "clocks a line at two pixels a clock";
    EXPECT_EQ(525, s[4] | s[5] << 8);
    EXPECT_EQ(0, block()->frozen) << "released after the read";
}

TEST_F(VideoInput, EachInputHasItsOwnBank)
{
    testcard_set_signal(card_, 0, &k1080p60);
    testcard_set_signal(card_, 1, &k720p60);
    vga_params p0{}, p1{};
    // Input 1 is measured before input 0, and the widths are compared after both, so a result
    // taken from the wrong bank would show.
    select(1);
    ASSERT_EQ(1, adc_measure_mode(front(1), &p1));
    select(0);
    ASSERT_EQ(1, adc_measure_mode(front(0), &p0));
    EXPECT_EQ(1280, p1.width);
    EXPECT_EQ(1920, p0.width);
    EXPECT_GT(writes(VI_STATS, 0), 0) << "each input's statistics restarted in its own bank";
    EXPECT_GT(writes(VI_STATS, 1), 0);
}

TEST_F(VideoInput, ChipRegistersAreReachedOverI2c)
{
    adc_io* chip = adc_io_default_create(board_, front()->io->type, nullptr, 0x4C);
    ASSERT_NE(nullptr, chip);
    EXPECT_EQ(0, adc_io_setreg(chip, 0x10, 0x5A));
    EXPECT_EQ(0, adc_io_setreg(chip, 0x11, 0xA5));
    uint8_t b[2] = { 0, 0 };
    // One read of two bytes starting at 0x10 must also return 0x11, which was written separately.
    EXPECT_EQ(0, adc_io_read(chip, 0x10, b, 2));
    EXPECT_EQ(0x5A, b[0]);
    EXPECT_EQ(0xA5, b[1]);
    // The address is looked up at each transfer, so changing it redirects the same io to a place
    // where no chip answers.
    chip->addr = 0x33; // nothing answers there
    // Filled with a value other than 0, since the zeros expected after the failure would otherwise
    // prove nothing.
    b[0] = b[1] = 0xEE;
    EXPECT_GT(0, adc_io_read(chip, 0x10, b, 2));
    EXPECT_EQ(0, b[0] | b[1]) << "zero-filled after a failed read";
    adc_io_free(chip);
}

// ---- the capture window

struct Window {
    // A snapshot of the window registers. windowOf fills it by position, so a change in the order
    // of the members must be made there too.
    uint32_t vstart, vend, hstart, hend, divider, capture, field_start, field_end, pixels, colour, phase, sampling;
};

Window windowOf(videoin* b)
{
    return { videoin_reg16(b, VI_VSTART), videoin_reg16(b, VI_VEND), videoin_reg16(b, VI_HSTART),
             videoin_reg16(b, VI_HEND), videoin_reg(b, VI_DIVIDER), videoin_reg(b, VI_CAPTURE),
             videoin_reg16(b, VI_FIELD_START), videoin_reg16(b, VI_FIELD_END), videoin_reg24(b, VI_PIXEL_COUNT),
             videoin_reg(b, VI_COLOUR), videoin_reg(b, VI_PHASE), videoin_reg(b, VI_SAMPLING) };
}

// Turning the window into one string lets a single comparison cover all the registers, and a
// failure prints them side by side.
std::string str(const Window& w)
{
    char b[256];
    snprintf(b, sizeof b,
             "v %u-%u h %u-%u divider %u capture 0x%02X fields %u-%u pixels %u colour %u phase 0x%02X sampling %u",
             w.vstart, w.vend, w.hstart, w.hend, w.divider, w.capture, w.field_start, w.field_end, w.pixels,
             w.colour, w.phase, w.sampling);
    return b;
}

// Crop holds the first pixel, the first line, the width and the height, in that order. At most
// four values may be given, and fields not named here stay 0.
vga_params paramsFor(uint32_t htotal, uint16_t hstart, uint8_t vstart, uint8_t hinterlace, uint16_t fields,
                     std::initializer_list<uint32_t> crop, uint8_t output = 0, uint8_t noise = 0)
{
    vga_params p{};
    p.htotal = uint16_t(htotal);
    p.hstart = hstart;
    p.vstart = vstart;
    p.hinterlace = hinterlace;
    p.vinterlace = fields;
    p.output_flags = output;
    p.noise_filter = noise;
    int i = 0;
    for (uint32_t v : crop)
        p.crop[i++] = v;
    return p;
}

TEST_F(VideoInput, CaptureWindowFollowsTheParameters)
{
    // Horizontal values are in clocks of two pixels. Whole frame: 192 / 2 = 96 and 96 + 1920 / 2 =
    // 1056. Cropped 1080i: (193 + 8) / 2 = 100 with the odd pixel left over, ending at 100 + 640 =
    // 740; its lines are halved per field, 20 + 2 / 2 = 21 to 21 + 360 = 381. The pixel count
    // remains that of the whole frame, 1280 x 720 = 921600.
    struct {
        const char* what;
        vga_params p;
        const char* window;
    } cases[] = {
        { "1080p, the whole frame", paramsFor(2200, 192, 41, 1, 1, { 0, 0, 1920, 1080 }),
          "v 41-1121 h 96-1056 divider 0 capture 0x00 fields 0-0 pixels 2073600 colour 0 phase 0x01 sampling 1" },
        { "1080i cropped, odd first pixel, YCbCr, noise filter 3",
          paramsFor(2200, 193, 20, 1, 2, { 8, 2, 1280, 720 }, 0x04, 3),
          "v 21-381 h 100-740 divider 1 capture 0x08 fields 137-685 pixels 921600 colour 1 phase 0x03 sampling 2" },
        { "interlaced with the field order inverted, control bit 1",
          paramsFor(2200, 192, 20, 1, 2, { 0, 0, 1920, 1080 }, 0x18),
          "v 20-560 h 96-1056 divider 1 capture 0x02 fields 137-685 pixels 2073600 colour 0 phase 0x01 sampling 1" },
        { "every second pixel", paramsFor(2200, 192, 41, 2, 1, { 0, 0, 960, 1080 }),
          "v 41-1121 h 48-288 divider 1 capture 0x00 fields 0-0 pixels 1036800 colour 0 phase 0x01 sampling 1" },
        { "a 3840x2160 source downscaled to 1920x1080",
          [] {
              // With flag 0x20 the window covers the source and not the cropped output: 82 + 2160
              // = 2242 lines, 192 + 3840 / 2 = 2112 clocks and 3840 x 2160 = 8294400 pixels.
              vga_params p = paramsFor(4400, 384, 82, 1, 1, { 0, 0, 1920, 1080 }, 0x20);
              p.source_width = 3840;
              p.source_height = 2160;
              return p;
          }(),
          "v 82-2242 h 192-2112 divider 0 capture 0x00 fields 0-0 pixels 8294400 colour 0 phase 0x01 sampling 1" },
    };
    for (auto& c : cases) {
        // A working copy, because the call takes a pointer it may write through and the table
        // should keep its values.
        vga_params p = c.p;
        int64_t t0 = ksim_clock_ns();
        ASSERT_EQ(0, adc_setparameters(front(), &p)) << c.what;
        EXPECT_GE(ksim_clock_ns() - t0, 50000000) << "settles";
        EXPECT_EQ(c.window, str(windowOf(block()))) << c.what;
        // Each case starts from the power-on phase register.
        videoin_write(block(), VI_PHASE, 0x01);
    }
}

TEST_F(VideoInput, CaptureWindowEdgeCases)
{
    // A start before the bias is 0, never negative.
    const adc_io_config biased = { 2, 1, 0x10000 + 200, 0 };
    // Built on the stack with a configuration of its own, so the card's real front end keeps its
    // settings.
    adc_io io;
    adc_io_default_init(&io, board_, front()->io->type, &biased, 0, nullptr);
    vga_params p = paramsFor(2200, 192, 41, 1, 1, { 0, 0, 1920, 1080 });
    // A marker value: sampling mode 0 must leave it standing, while a stray write would replace
    // it.
    videoin_write(block(), VI_SAMPLING, 5);
    ASSERT_EQ(0, analogchip_setparameters_fpga(&io, &p, 0));
    Window w = windowOf(block());
    EXPECT_EQ(0u, w.hstart) << "96 clocks less a bias of 200";
    // The start is limited to 0 before the width is added, giving 0 + 960. Adding the width to the
    // unlimited -104 would give 856 and cut the picture short.
    EXPECT_EQ(960u, w.hend);
    EXPECT_EQ(5u, w.sampling) << "sampling mode 0 leaves the register";

    // The control register is written only when it changes.
    long before = writes(VI_CAPTURE);
    // The same parameters again must cause no write to the control register, so the count stays
    // where it was.
    ASSERT_EQ(0, analogchip_setparameters_fpga(&io, &p, 0));
    EXPECT_EQ(before, writes(VI_CAPTURE));
    p.vinterlace = 2;
    // Two fields now change the control value, which must cost exactly one write. Sampling mode 3
    // is not 0, so this time that register is written as well.
    ASSERT_EQ(0, analogchip_setparameters_fpga(&io, &p, 3));
    EXPECT_EQ(before + 1, writes(VI_CAPTURE));
    EXPECT_EQ(3u, windowOf(block()).sampling);

    // The family's own pixel count, given the 1:1 ratios.
    io.pixel_count = [](adc_io*, const vga_params*, uint32_t wr, uint32_t hr) -> uint32_t {
        return wr == ADC_RATIO_ONE && hr == ADC_RATIO_ONE ? 0x123456 : 0;
    };
    // The hook answers 0 unless both ratios are 1:1, so finding 0x123456 in the register shows
    // both that it was used and what it was given.
    ASSERT_EQ(0, adc_fpga_io_setparameters(&io, &p, nullptr, 0));
    EXPECT_EQ(0x123456u, windowOf(block()).pixels);
    EXPECT_EQ(1u, windowOf(block()).sampling) << "the digital sampling mode";

    // A count beyond 24 bits keeps its low bytes; a frame's product is
    // taken in 64 bits.
    p = paramsFor(2200, 0, 0, 1, 1, { 0, 0, 0x10000, 0x10000 });
    // 0x10000 x 0x10000 is 2 to the power 32, whose low 24 bits are all 0.
    ASSERT_EQ(0, analogchip_setparameters_fpga(&io, &p, 0));
    EXPECT_EQ(0u, windowOf(block()).pixels);
    p.crop[2] = 4097;
    p.crop[3] = 4097;
    ASSERT_EQ(0, analogchip_setparameters_fpga(&io, &p, 0));
    // 4097 x 4097 = 16785409, or 0x1002001, of which 0x002001 remains. The hook is still set on
    // this io, so the result also shows that this function does not consult it.
    EXPECT_EQ((4097u * 4097u) & 0xFFFFFF, windowOf(block()).pixels);

    const adc_io_config zero = { 0, 1, 0, 0 };
    io.config = &zero;
    // Horizontal positions are divided by the pixels per clock, so a 0 there has to be refused
    // before any of that arithmetic.
    EXPECT_EQ(-EINVAL, analogchip_setparameters_fpga(&io, &p, 0)) << "no pixels per clock";
}

// ---- the sampling phase

TEST_F(VideoInput, PhaseCorrectionTriesTheOtherPhases)
{
    testcard_set_signal(card_, 0, &k1080p60);
    // Bit n of bad_phases marks phase n as bad: 0x5 means phases 0 and 2. Pattern 0x6 makes the
    // search begin at phase 2. The return value 1 says that the phase was changed, not that a good
    // one was found, as the last case shows.
    struct {
        const char* what;
        uint8_t bad_phases, pattern;
        int rc;
        int final_phase;
        long phase_writes;
    } cases[] = {
        { "no error: nothing written", 0x0, 0x6, 0, 0, 0 },
        { "the pattern points at phase 2, which samples well", 0x1, 0x6, 1, 2, 1 },
        { "phase 2 is bad too: then 3", 0x5, 0x6, 1, 3, 2 },
        { "every phase bad: 1, 2 and 3 are tried, not 0 again", 0xF, 0x0, 1, 3, 3 },
    };
    for (auto& c : cases) {
        // Bit 0 enables and the two bits above it hold the phase, so this starts at phase 0,
        // enabled. It comes before the counts are taken and is not included in them.
        videoin_write(block(), VI_PHASE, 0x01);
        long before = writes(VI_PHASE), restarts = writes(VI_STATS);
        block()->bad_phases = c.bad_phases;
        block()->error_pattern = c.pattern;
        EXPECT_EQ(c.rc, adc_io_adjust(front()->io)) << c.what;
        EXPECT_EQ(c.final_phase, (videoin_reg(block(), VI_PHASE) >> 1) & 3) << c.what;
        EXPECT_EQ(1, videoin_reg(block(), VI_PHASE) & 1) << c.what << ": still enabled";
        EXPECT_EQ(c.phase_writes, writes(VI_PHASE) - before) << c.what;
        // One restart writes the statistics register twice, hence the factor of 2.
        EXPECT_EQ(2 * c.phase_writes, writes(VI_STATS) - restarts) << c.what << ": a restart after each";
    }
}

// ---- statistics comparison

std::vector<uint8_t> stats(std::initializer_list<uint16_t> words)
{
    // Words that are not given stay 0. Each is stored low byte first, matching the layout read
    // from the card.
    std::vector<uint8_t> s(ADC_DVI_STATS_SIZE);
    int i = 0;
    for (uint16_t w : words) {
        s[2 * i] = uint8_t(w);
        s[2 * i + 1] = uint8_t(w >> 8);
        i++;
    }
    return s;
}

TEST(Statistics, ChangesBeyondTheirToleranceAreChanges)
{
    // The words are numbered w0 to w9 from the left. Word 0 may move by 2 and word 2 by 1. Words 7
    // and 8 may trade places, and so may 4 and 9, because the two fields can be reported in either
    // order. Word 4 becoming 43 while word 9 also stays 43 is no exchange, so it counts as a
    // change.
    auto base = stats({ 229, 1100, 1125, 96, 42, 960, 1080, 10, 600, 43 });
    struct {
        const char* what;
        std::vector<uint8_t> now;
        int changed;
    } cases[] = {
        { "the same", base, 0 },
        { "w0 by 2", stats({ 231, 1100, 1125, 96, 42, 960, 1080, 10, 600, 43 }), 0 },
        { "w0 by -2", stats({ 227, 1100, 1125, 96, 42, 960, 1080, 10, 600, 43 }), 0 },
        { "w0 by 3", stats({ 232, 1100, 1125, 96, 42, 960, 1080, 10, 600, 43 }), 1 },
        { "w2 by 1", stats({ 229, 1100, 1124, 96, 42, 960, 1080, 10, 600, 43 }), 0 },
        { "w2 by 2", stats({ 229, 1100, 1127, 96, 42, 960, 1080, 10, 600, 43 }), 1 },
        { "the fields' syncs swapped", stats({ 229, 1100, 1125, 96, 42, 960, 1080, 600, 10, 43 }), 0 },
        { "the fields' starts swapped", stats({ 229, 1100, 1125, 96, 43, 960, 1080, 10, 600, 42 }), 0 },
        { "w4 by 1", stats({ 229, 1100, 1125, 96, 43, 960, 1080, 10, 600, 43 }), 1 },
        { "w1 by 1", stats({ 229, 1101, 1125, 96, 42, 960, 1080, 10, 600, 43 }), 1 },
        { "w3 by 1", stats({ 229, 1100, 1125, 97, 42, 960, 1080, 10, 600, 43 }), 1 },
        { "w5 by 1", stats({ 229, 1100, 1125, 96, 42, 961, 1080, 10, 600, 43 }), 1 },
        { "w6 by 1", stats({ 229, 1100, 1125, 96, 42, 960, 1079, 10, 600, 43 }), 1 },
        { "upper bits of w1 and w6", stats({ 229, 0xF000 | 1100, 1125, 96, 42, 960, 0x3000 | 1080, 10, 600, 43 }),
          0 },
    };
    for (auto& c : cases)
        EXPECT_EQ(c.changed, analogchip_dvi_stats_changed(base.data(), c.now.data())) << c.what;
    // A difference of one across a 256 boundary changes the high byte.
    auto a = stats({ 229, 1100, 0x0FF }), b = stats({ 229, 1100, 0x100 });
    // The tolerance applies to the low byte alone: 0x0FF and 0x100 are one apart, but their high
    // bytes are 0 and 1.
    EXPECT_EQ(1, analogchip_dvi_stats_changed(a.data(), b.data()));
    auto c = stats({ 229, 1100, 0x1FF }), d = stats({ 229, 1100, 0x1FE });
    // 0x1FF and 0x1FE share their high byte and differ by 1 in the low one, which is within the
    // tolerance.
    EXPECT_EQ(0, analogchip_dvi_stats_changed(c.data(), d.data()));
    auto e = stats({ 229, 1100, 0xF1FF });
    // The upper bits ignored in words 1 and 6 are significant in word 2, so 0xF1FF is not taken
    // for 0x1FF.
    EXPECT_EQ(1, analogchip_dvi_stats_changed(c.data(), e.data())) << "the whole high byte counts";
}

} // namespace

// The analog tuner's control flow, against a stand-in analog front end on
// the placeholder card: a front end whose measurement is a fixed VGA mode,
// and test pictures made from the trial parameters it was given (a
// brightness from a fixed column on, noisy at every phase but one). The first run, the runs after it and their spacing on the
// virtual clock, a brightness jump, the user's overrides, a black picture
// and a failing trial.
#include "placeholder_fixture.h"

using namespace placeholder_test;

namespace {

const videomode kVga = { 59940, 640, 16, 96, 48, 480, 10, 2, 33, 0x03 };
const int kBestPhase = 12;
const int kPictureStart = 150; // the first lit column, counted from the sync

// What the stand-in chip was last programmed with, and its picture.
struct Chip {
    vga_params last;
    int programmed = 0;
    int level = 120;
    int reads = 0;
    bool fail = false;
    uint32_t noise = 1;
} g_chip;

int chipMeasure(adc* a, vga_params* p)
{
    int rc = VESA_compute_VGA_parameters(a->grabber, p, &kVga);
    p->measure_status = 0x1; // measured by an analog front end
    p->vfreq = kVga.refresh;
    return rc;
}

int chipSetParameters(adc_io*, vga_params* p, void*, uint32_t)
{
    g_chip.last = *p;
    g_chip.programmed++;
    return 0;
}

int chipRead(vgrabber*, vga_params* p, uint32_t format, void* buffer, uint32_t size)
{
    uint32_t w = p->crop[2], h = p->crop[3];
    uint64_t n = bytesOf(format, w, h);
    uint8_t* out = static_cast<uint8_t*>(buffer);

    g_chip.reads++;
    if (g_chip.fail)
        return -EIO;
    if (n > size)
        return -EFBIG;
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            bool lit = int(p->hstart + x) >= kPictureStart;
            int bytes = int(bytesOf(format, 1, 1));
            for (int k = 0; k < bytes; k++) {
                int v = lit ? g_chip.level : 0;
                if (v && p->phase != kBestPhase) {
                    g_chip.noise = g_chip.noise * 1103515245u + 12345u;
                    v += int(g_chip.noise >> 27) - 16;
                }
                out[(size_t(y) * w + x) * bytes + k] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
            }
        }
    return int(n);
}

class Tuning : public Placeholder {
protected:
    void SetUp() override
    {
        Placeholder::SetUp();
        g_chip = Chip();
        desc_.name = "stand-in analog";
        desc_.flags = 0x2 | 0x1; // analog RGB with fixed gains and offsets
        desc_.measure_mode = chipMeasure;
        const int16_t ranges[14] = { 10, 30, 2, -2, 2, 1, 100, 140, 4, -4, 4, 1, 0, 0 };
        std::memcpy(desc_.ranges, ranges, sizeof ranges);
        io_type_.name = "stand-in analog";
        io_type_.setparameters = chipSetParameters;
        io_.type = &io_type_;
        io_.config = g_->adc->io->config; // the family routes the input by it
        io_.board = b_;
        chip_.desc = &desc_;
        chip_.io = &io_;
        chip_.grabber = g_;
        own_adc_ = g_->adc;
        g_->adc = &chip_;

        own_type_ = b_->io->type;
        type_ = *own_type_;
        type_.read_image_kernel = chipRead;
        b_->io->type = &type_;

        g_->params.measure_time = INT64_MIN;
        g_->params_dirty = 1;
    }
    void TearDown() override
    {
        b_->io->type = own_type_;
        g_->adc = own_adc_;
        Placeholder::TearDown();
    }
    void grab()
    {
        Bytes buf(460800);
        KestrelGrab2 r;
        settle();
        ASSERT_EQ(0, grab2(buf, kI420, &r));
    }
    adc_desc desc_{};
    adc_io_type io_type_{};
    adc_io io_{};
    adc chip_{};
    adc* own_adc_ = nullptr;
    const grab_io_type* own_type_ = nullptr;
    grab_io_type type_{};
};

TEST_P(Tuning, TheFirstRunTunesEverythingThenTheRunsBackOff)
{
    grab();
    const vga_params& p = g_->params;
    EXPECT_EQ(kBestPhase, p.phase) << "the phase whose pictures are stable";
    EXPECT_EQ(kPictureStart, p.hstart) << "where the picture's first lit columns are";
    EXPECT_EQ(33, p.vstart) << "the mode's back porch (its sync is negative)";
    EXPECT_EQ(120, p.gain[0]) << "fixed levels: the middle of the gain bounds";
    EXPECT_EQ(20, p.offset[2]) << "and of the offset bounds";
    EXPECT_EQ(0x3, p.analog_flags);
    EXPECT_EQ(0u, p.adapt_flags & 0x72u) << "each step cleared its work";
    EXPECT_EQ(0, std::memcmp(&g_chip.last, &p, sizeof p)) << "the chip left with the grabber's own parameters";
    EXPECT_EQ(120000u, g_->adapt_period);
    int64_t next = g_->adapt_next;
    EXPECT_NEAR(double(nowMs() + 10000 - 120000), double(next), 200.0) << "again in 10 s";

    int reads = g_chip.reads;
    ksim_clock_advance(9000 * 1000000LL);
    grab();
    EXPECT_EQ(reads, g_chip.reads) << "not due yet";
    ksim_clock_advance(2000 * 1000000LL);
    grab();
    EXPECT_EQ(reads + 1, g_chip.reads) << "due: the fitness picture only, nothing left to work on";
    EXPECT_EQ(240000u, g_->adapt_period) << "the period doubles";
    EXPECT_NEAR(double(nowMs()), double(g_->adapt_next), 200.0);

    // A picture 60 brighter than when last scored is tuned again in full.
    g_chip.level = 190;
    reads = g_chip.reads;
    ksim_clock_advance(241000 * 1000000LL);
    grab();
    EXPECT_GE(g_chip.reads - reads, 1 + 16) << "the fitness, then two pictures at each of eight phases";
    EXPECT_EQ(kBestPhase, p.phase);
    EXPECT_EQ(480000u, g_->adapt_period);
}

TEST_P(Tuning, OverridesReachTheFrontEndWithoutTestPictures)
{
    CapkitGrabParams gp{};
    gp.flags = 0x1F;
    gp.hshift = 4;
    gp.phase = 3;
    gp.gain[0] = gp.gain[1] = gp.gain[2] = 90;
    gp.offset[0] = gp.offset[1] = gp.offset[2] = 40;
    gp.vshift = -2;
    gp.pll = 6;
    ASSERT_EQ(0, node_->ioctl(KESTREL_IOC_SETPARAMS, &gp));
    grab();
    EXPECT_EQ(0, g_chip.reads) << "every override on: no picture-based tuning";
    EXPECT_EQ(3, g_chip.last.phase);
    EXPECT_EQ(90, g_chip.last.gain[1]);
    EXPECT_EQ(40, g_chip.last.offset[0]);
    EXPECT_EQ(144 + 4, g_chip.last.hstart) << "the standard start and the user's shift";
    EXPECT_EQ(33 - 2, g_chip.last.vstart);
    EXPECT_EQ(800 + 6, g_chip.last.htotal);

    CapkitGrabParams read{};
    ASSERT_EQ(0, node_->ioctl(KESTREL_IOC_GETPARAMS, &read));
    EXPECT_EQ(0x3Fu, read.flags);
    EXPECT_EQ(4, read.hshift);
    EXPECT_EQ(-2, read.vshift);
    EXPECT_EQ(6, read.pll);
}

TEST_P(Tuning, ABlackFirstPictureTunesPhaseAndStartsButNotTheLevels)
{
    g_chip.level = 0;
    desc_.flags = 0x2; // levels searched, were they to be tuned
    grab();
    const vga_params& p = g_->params;
    EXPECT_EQ(120, p.gain[0]) << "the mode's default gains, untouched";
    EXPECT_EQ(28, p.phase) << "every phase as stable as the other: the last one tried";
    EXPECT_EQ(144, p.hstart) << "no lit column: the standard start stays";
    EXPECT_EQ(1 + 16 + 1, g_chip.reads) << "fitness, the phases, the start search: no level search";
}

TEST_P(Tuning, AFailingTrialIsTriedAgainInFiveSeconds)
{
    g_chip.fail = true;
    grab();
    EXPECT_EQ(1, g_chip.reads) << "the fitness picture failed, nothing else tried";
    EXPECT_EQ(120000u, g_->adapt_period);
    EXPECT_NEAR(double(nowMs() + 5000 - 120000), double(g_->adapt_next), 200.0);
    EXPECT_EQ(0, std::memcmp(&g_chip.last, &g_->params, sizeof(vga_params))) << "no trial parameters left behind";
}

TEST_P(Tuning, TheLevelSearchStaysInItsBoundsAndEnds)
{
    desc_.flags = 0x2;
    grab();
    const vga_params& p = g_->params;
    EXPECT_EQ(0x3, p.analog_flags);
    for (int c = 0; c < 3; c++) {
        EXPECT_GE(p.gain[c], 100 - 4) << c;
        EXPECT_LE(p.gain[c], 140 + 4) << c;
        EXPECT_GE(p.offset[c], 10 - 2) << c;
        EXPECT_LE(p.offset[c], 30 + 2) << c;
    }
    EXPECT_EQ(0u, p.adapt_flags & 0x2u);
    // Rounds of at most four pictures while the ranges halve, then a fine
    // search of at most 5 x 9 pairs.
    EXPECT_LT(g_chip.reads, 1 + 4 * 8 + 16 + 1 + 2 * 45);
    EXPECT_EQ(0, std::memcmp(&g_chip.last, &p, sizeof p));
}

PLACEHOLDER_CARDS(Tuning);

} // namespace

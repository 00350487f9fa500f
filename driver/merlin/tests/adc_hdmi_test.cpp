// The HDMI and DVI receiver front ends on a Gen2 card: the receivers'
// models on the card's I2C buses, the FPGA input block's statistics from
// the same signal. Set-up of chip and FPGA, measurement through the
// digital-mode computation, the quick read of unchanged statistics, the
// dual-link outputs, the ADV7619's three output modes with the FPGA format
// bit, its colour spaces and capture parameters with the 4K scaler.
#include "gen2_fixture.h"
#include "adv761x_model.h"

#include <merlin/adc.h>
#include <merlin/adc_hdmi.h>
#include <merlin/adv761x.h>
#include <merlin/vgrabber.h>

#include <cstring>

namespace {

constexpr int IO = ADV761X_MODEL_IO, HDMI = ADV761X_MODEL_HDMI, CP = ADV761X_MODEL_CP, DPLL = ADV761X_MODEL_DPLL;

// FPGA registers of the input block
constexpr uint8_t kCapture = 137, kFormat = 192, kPhase = 193, kAnalog = 197, kLink = 199, kSampling = 200;

// A source: the timings the FPGA counts and what the receiver reports.
struct Source {
    const char* what;
    // The height is that of the whole frame even when interlaced, while the vertical blanking
    // counts belong to one field. For 1080i that makes 540 + 2 + 5 + 15 = 562 lines per field.
    videoin_signal timing;
    // The clock on the link in kHz. It equals the pixel clock for 8-bit video, but 12-bit video
    // needs 1.5 times as much: 148500 becomes 222750 in k1080p60deep.
    uint32_t tmds_khz;
    uint8_t deep_color;
};

// Gen2 inputs take four pixels per clock.
const Source k1080p60 = { "1080p60", { 148500000, 1920, 88, 44, 148, 1080, 4, 5, 36, 0, 4 }, 148500, 0 };
const Source k720p60 = { "720p60", { 74250000, 1280, 110, 40, 220, 720, 5, 5, 20, 0, 4 }, 74250, 0 };
const Source k480p60 = { "480p60", { 27000000, 720, 16, 62, 60, 480, 9, 6, 30, 0, 4 }, 27000, 0 };
const Source k1080i60 = { "1080i60", { 74250000, 1920, 88, 44, 148, 1080, 2, 5, 15, 1, 4 }, 74250, 0 };
const Source k1080p60deep = { "1080p60 12-bit", { 148500000, 1920, 88, 44, 148, 1080, 4, 5, 36, 0, 4 }, 222750,
                              2 };
const Source k2160p30 = { "2160p30", { 297000000, 3840, 176, 88, 296, 2160, 8, 10, 72, 0, 4 }, 297000, 0 };
// The geometry of k1080p60 at a higher rate, 185600000 / (2200 x 1125), about 75 Hz. Since the
// picture is the same, a different result in a test can come from the clock alone.
const Source kFast1080p = { "1080p at 185.6 MHz", { 185600000, 1920, 88, 44, 148, 1080, 4, 5, 36, 0, 4 }, 185600, 0 };
// The clocks and frame size of k2160p30 but interlaced, so feed() reports 1080 lines per field
// instead of 2160. The pair shows that the FPGA's format bit can change while the output mode
// stays.
const Source k2160i = { "2160i at 297 MHz", { 297000000, 3840, 176, 88, 296, 2160, 4, 10, 36, 1, 4 }, 297000, 0 };

const adc_io_config kConfig = { 4, 2, 4, 0 };

// The receivers' models and the FPGA model do not know of each other: one answers over I2C, the
// other counts timings. feed() and unplug() set both sides together, and a test that sets one side
// alone describes a source that is locked but not counted, or the reverse.
class HdmiFrontEnd : public Gen2Test {
protected:
    void SetUp() override
    {
        Gen2Test::SetUp();
        rx_[0] = adv761x_model_new(bus(0), ADV761X_MODEL_7611, 0x4C);
        rx_[1] = adv761x_model_new(bus(1), ADV761X_MODEL_7611, 0x4C);
        grabber_ = gen2bench_video(board_, gen2_video_engine(&gen2_lanner_engines, "hdmi-a"));
        ASSERT_NE(nullptr, grabber_);
    }
    void TearDown() override
    {
        // The front end goes first, while the receivers and the board it works on still exist; the
        // base class takes the board down last.
        adc_free(adc_);
        for (auto* m : rx_)
            adv761x_model_free(m);
        Gen2Test::TearDown();
    }
    vgrabber* vg() { return &grabber_->base.base; }
    // The source on receiver i; the FPGA's bank 0 counts what comes in.
    void feed(const Source& s, int i = 0, int encrypted = 0, uint8_t colorspace = 1)
    {
        // Fields not assigned below stay 0. The colour space uses the receiver's codes: 1 is RGB,
        // 3 is BT.709 limited range.
        adv761x_signal r{};
        r.plugged = 1;
        r.tmds_khz = s.tmds_khz;
        // The receiver reports lines per field, so an interlaced 1080-line source gives 540 here
        // while the FPGA gets the full timing.
        r.field_height = uint16_t(s.timing.interlaced ? s.timing.height / 2 : s.timing.height);
        r.deep_color = s.deep_color;
        r.colorspace = colorspace;
        r.hdmi = 1;
        r.encrypted = encrypted;
        adv761x_model_set_signal(rx_[i], &r);
        // Bank 0 is set whichever receiver is fed, so the latest feed() or unplug() decides what
        // the FPGA counts. Tests with two receivers have to mind that order.
        gen2fpga_set_signal(fpga_, 0, &s.timing);
    }
    void unplug(int i = 0)
    {
        adv761x_signal r{};
        adv761x_model_set_signal(rx_[i], &r);
        videoin_signal none{};
        gen2fpga_set_signal(fpga_, 0, &none);
    }
    void make(adc* a)
    {
        ASSERT_NE(nullptr, a);
        // Stored before adc_init() is checked, so TearDown() frees the front end even when set-up
        // fails.
        adc_ = a;
        ASSERT_EQ(0, adc_init(adc_, &params_));
    }
    // Gives 1 for a new mode, 0 when the mode is the same as before, and a negative error without
    // a usable signal. params_ is kept between calls, so each result depends on the measurements
    // made earlier in the test.
    int measure() { return adc_measure_mode(adc_, &params_); }
    // Reads the io's record directly, below the mode computation, and takes the board's IO lock
    // that measure() leaves to the library. The record is cleared first so that two of them can be
    // compared byte by byte.
    int timings(uint8_t* record)
    {
        memset(record, 0, ADC_DVI_TIMINGS_SIZE);
        return underIoLock(board_, [&] { return adc_->io->type->get_timings(adc_->io, record, ADC_DVI_TIMINGS_SIZE); });
    }
    // A running total, so tests take the difference around a call. The number of writes tells the
    // paths apart: 2 for a quick frozen read, 4 for a full collection with its restart.
    long statsWrites() { return gen2fpga_video(fpga_, 0)->writes[VI_STATS]; }

    adv761x_model* rx_[2] = {};
    gen2_vgrabber* grabber_ = nullptr;
    adc* adc_ = nullptr;
    vga_params params_{};
};

TEST_F(HdmiFrontEnd, Adv7611SetUpProgramsChipAndFpga)
{
    // Both registers start with the bits set that set-up has to clear; on a fresh register the
    // zero checks at the end would pass without any write.
    gen2fpga_set_reg(fpga_, kAnalog, 0x03);
    gen2fpga_set_reg(fpga_, kCapture, 0x07);
    make(adc_ADV7611_create(vg(), adc_ADV7611_io_create(board_, &kConfig, &ext_->receiver_a)));
    EXPECT_STREQ("ADV7611", adc_->desc->name);
    EXPECT_EQ(0x04u, adc_->desc->flags);
    EXPECT_STREQ("ADV7611(video)", adc_->io->type->name);
    EXPECT_EQ(0x80, adc_->io->addr) << "the receiver's IO map id";

    adv761x_model* m = rx_[0];
    EXPECT_EQ(0x40, adv761x_model_reg(m, IO, 0x03));
    EXPECT_EQ(0x02, adv761x_model_reg(m, IO, 0x02) & 0x02) << "RGB out";
    EXPECT_EQ(0x00, adv761x_model_reg(m, IO, 0xBF) & 0x01);
    EXPECT_EQ(0x40, adv761x_model_reg(m, HDMI, 0x48) & 0x40);
    EXPECT_EQ(0x00, adv761x_model_reg(m, HDMI, 0x83) & 0x01) << "clock terminated";
    EXPECT_EQ(0x01, adv761x_model_reg(m, HDMI, 0x73) & 0x01);
    EXPECT_EQ(0x02, adv761x_model_reg(m, HDMI, 0x47) & 0x02);
    // These registers are compared whole, unlike the masked checks above, which look only at the
    // bits named by the mask and leave the rest of the register open.
    const struct {
        int map;
        uint8_t reg, value;
    } list[] = { { HDMI, 0x9B, 0x03 }, { HDMI, 0x6F, 0x08 }, { HDMI, 0x85, 0x1F }, { HDMI, 0x87, 0x70 },
                 { HDMI, 0x57, 0xDA }, { HDMI, 0x58, 0x01 }, { HDMI, 0x03, 0x98 }, { HDMI, 0x4C, 0x44 },
                 { CP, 0x6C, 0x00 },   { HDMI, 0x8D, 0x04 }, { HDMI, 0x8E, 0x1E } };
    for (auto& r : list)
        EXPECT_EQ(r.value, adv761x_model_reg(m, r.map, r.reg)) << std::hex << int(r.reg);
    EXPECT_EQ(0x00, adv761x_model_reg(m, CP, 0xBA) & 0x01) << "no free run";
    EXPECT_TRUE(adv761x_model_output_enabled(m));
    EXPECT_FALSE(adv761x_model_output_enabled(rx_[1])) << "the other receiver untouched";

    EXPECT_EQ(0, gen2fpga_reg(fpga_, kAnalog) & 0x03);
    // The low three bits are 1: bit 0 is set and the sampling phase in bits 1 and 2 is 0. The
    // phase correction starts from there.
    EXPECT_EQ(1, gen2fpga_reg(fpga_, kPhase) & 0x07);
    EXPECT_EQ(1, gen2fpga_reg(fpga_, kSampling));
    EXPECT_EQ(0, gen2fpga_reg(fpga_, kCapture) & 0x07);
}

TEST_F(HdmiFrontEnd, Adv7611MeasuresModesFromTheStatistics)
{
    make(adc_ADV7611_create(vg(), adc_ADV7611_io_create(board_, &kConfig, &ext_->receiver_a)));
    struct {
        const Source* s;
        int width, height, fields;
    } cases[] = { { &k1080p60, 1920, 1080, 1 }, { &k720p60, 1280, 720, 1 }, { &k480p60, 720, 480, 1 },
                  { &k1080i60, 1920, 1080, 2 } };
    // Each mode follows a different one, so the first measurement must report a change and the
    // second must not. The interlaced case gives the full 1080 lines with two fields, although the
    // receiver counts 540.
    for (auto& c : cases) {
        feed(*c.s);
        ASSERT_EQ(1, measure()) << c.s->what;
        EXPECT_EQ(c.width, params_.width) << c.s->what;
        EXPECT_EQ(c.height, params_.height) << c.s->what;
        EXPECT_EQ(c.fields, params_.vinterlace) << c.s->what;
        EXPECT_EQ(ADC_MODE_DIGITAL, params_.measure_status) << c.s->what;
        EXPECT_EQ(0, measure()) << c.s->what << ": unchanged";
    }
    // A return of 0 speaks for the geometry only. The status and the flags are still brought up to
    // date, so a caller that skips them on 0 would miss that the source became encrypted.
    feed(k1080i60, 0, 1, 3);
    EXPECT_EQ(0, measure()) << "the same mode, now encrypted YCbCr";
    EXPECT_EQ(ADC_MODE_DIGITAL | ADC_MODE_ENCRYPTED, params_.measure_status);
    EXPECT_TRUE(params_.gp_flags & GP_FLAG_YCRCB_SEEN);
}

TEST_F(HdmiFrontEnd, Adv7611ReportsNoSignalAboveItsClockOrUnplugged)
{
    make(adc_ADV7611_create(vg(), adc_ADV7611_io_create(board_, &kConfig, &ext_->receiver_a)));
    feed(kFast1080p);
    EXPECT_TRUE(adv761x_model_locked(rx_[0]));
    EXPECT_EQ(-ENOMEDIUM, measure()) << "185.6 MHz is beyond the ADV7611";
    // The clock limit belongs to the measurement, not to the sync query, which still answers 1.
    // The 7 is the default handed in for an io without a sync function, chosen so that it can't be
    // mistaken for a real answer.
    EXPECT_EQ(1u, underIoLock(board_, [&] { return adc_io_get_syncs(adc_->io, 7); })) << "the receiver is locked";

    feed(k1080p60);
    EXPECT_EQ(1, measure());
    unplug();
    EXPECT_EQ(-ENOMEDIUM, measure());
    EXPECT_EQ(0, params_.width);
    EXPECT_EQ(0u, underIoLock(board_, [&] { return adc_io_get_syncs(adc_->io, 7); }));
    uint8_t record[ADC_DVI_TIMINGS_SIZE];
    // At this level a missing signal is no error: the record comes back in full size with its sync
    // byte 0, and it is the measurement that turns this into -ENOMEDIUM. Only a buffer too small
    // for the record is refused, here by one byte.
    EXPECT_EQ(ADC_DVI_TIMINGS_SIZE, timings(record));
    EXPECT_EQ(0, record[ADC_DVI_SYNC]);
    EXPECT_EQ(-EINVAL, adc_->io->type->get_timings(adc_->io, record, ADC_DVI_TIMINGS_SIZE - 1));
}

TEST_F(HdmiFrontEnd, UnchangedStatisticsAreReadWithoutARestart)
{
    make(adc_ADV7611_create(vg(), adc_ADV7611_io_create(board_, &kConfig, &ext_->receiver_a)));
    feed(k1080p60);
    uint8_t first[ADC_DVI_TIMINGS_SIZE], again[ADC_DVI_TIMINGS_SIZE];
    // The first read has nothing to compare with, so it takes the full path: two writes restart
    // the counters, one freezes them for reading and one releases them.
    long w = statsWrites();
    ASSERT_EQ(ADC_DVI_TIMINGS_SIZE, timings(first));
    EXPECT_EQ(4, statsWrites() - w) << "restart (2, 0), freeze and release";
    EXPECT_EQ(1, first[ADC_DVI_SYNC]);

    w = statsWrites();
    ASSERT_EQ(ADC_DVI_TIMINGS_SIZE, timings(again));
    EXPECT_EQ(2, statsWrites() - w) << "a frozen read only: no restart and its settle";
    EXPECT_EQ(0, memcmp(first, again, sizeof first));

    // a phase the correction had to change: collected afresh
    gen2fpga_video(fpga_, 0)->bad_phases = 0x01;
    w = statsWrites();
    ASSERT_EQ(ADC_DVI_TIMINGS_SIZE, timings(again));
    EXPECT_EQ(1, (gen2fpga_reg(fpga_, kPhase) >> 1) & 3) << "moved off the bad phase";
    EXPECT_EQ(6, statsWrites() - w) << "the correction's restart, then a full collection";
    gen2fpga_video(fpga_, 0)->bad_phases = 0;

    // new timings with the same sync state: the quick read differs, so the
    // statistics are collected afresh
    feed(k720p60);
    ksim_clock_advance(50000000);
    w = statsWrites();
    ASSERT_EQ(ADC_DVI_TIMINGS_SIZE, timings(again));
    // The same total as for the bad phase but made up differently: 2 for the quick read that finds
    // a difference, then 4 for the full collection.
    EXPECT_EQ(6, statsWrites() - w);
    // Only the statistics at the start of the record are compared, so the difference must come
    // from the counted timings and not from the sync or flag bytes behind them.
    EXPECT_NE(0, memcmp(first, again, ADC_DVI_STATS_SIZE));
}

TEST_F(HdmiFrontEnd, DualLinkSwitchesLinksAndOutputs)
{
    make(adc_ADV7611_DL_create(vg(), adc_ADV7611_DL_io_create(board_, &kConfig, &ext_->receiver_a,
                                                               &ext_->receiver_b)));
    EXPECT_EQ(0x0Cu, adc_->desc->flags);
    // Unlike the single-link front end, which enables its output during set-up, this one waits for
    // the first timings to tell which links carry a signal.
    EXPECT_FALSE(adv761x_model_output_enabled(rx_[0])) << "both outputs off after set-up";
    EXPECT_FALSE(adv761x_model_output_enabled(rx_[1]));
    // The sync value has bit 0 for link A and bit 1 for link B, so both give 3. Link B without
    // link A counts as no signal and switches off both outputs. The last row shows that link A
    // recovers from that state.
    struct {
        const char* what;
        bool a, b;
        uint8_t sync, link;
        bool out_a, out_b;
    } cases[] = {
        { "link A only", true, false, 1, 2, true, false },
        { "both links", true, true, 3, 0, true, true },
        { "link B only: no signal", false, true, 0, 2, false, false },
        { "link A again", true, false, 1, 2, true, false },
    };
    for (auto& c : cases) {
        if (c.a)
            feed(k1080p60, 0);
        else
            unplug(0);
        if (c.b)
            feed(k1080p60, 1);
        else
            unplug(1);
        // unplug(1) has just cleared bank 0, which both links share, so link A's timing is put
        // back. With link B alone the bank still counts a picture, yet the expected sync is 0: the
        // receivers decide, not the statistics.
        if (c.a)
            gen2fpga_set_signal(fpga_, 0, &k1080p60.timing);
        ksim_clock_advance(50000000);
        uint8_t record[ADC_DVI_TIMINGS_SIZE];
        ASSERT_EQ(ADC_DVI_TIMINGS_SIZE, timings(record)) << c.what;
        EXPECT_EQ(c.sync, record[ADC_DVI_SYNC]) << c.what;
        EXPECT_EQ(c.link, gen2fpga_reg(fpga_, kLink)) << c.what;
        EXPECT_EQ(c.out_a, bool(adv761x_model_output_enabled(rx_[0]))) << c.what;
        EXPECT_EQ(c.out_b, bool(adv761x_model_output_enabled(rx_[1]))) << c.what;
        EXPECT_EQ(c.sync, underIoLock(board_, [&] { return adc_io_get_syncs(adc_->io, 7); })) << c.what;
    }
}

TEST_F(HdmiFrontEnd, InterfacesAreTheIosSlots)
{
    make(adc_ADV7611_create(vg(), adc_ADV7611_io_create(board_, &kConfig, &ext_->receiver_a)));
    // The cast relies on the generic io being the first part of the ADV761X io.
    auto* io = reinterpret_cast<ADV761X_adc_io*>(adc_->io);
    // The interface call returns the address of the slot inside the io, not the function in it. It
    // gives null for an unknown id and, as shown below, also for a known id whose slot is empty.
    EXPECT_EQ(&io->colorspace_fn, ADV761X_adc_io_interface(adc_->io, ADC_INTERFACE_COLORSPACE));
    EXPECT_EQ(&io->syncs_fn, ADV761X_adc_io_interface(adc_->io, ADC_INTERFACE_SYNC));
    EXPECT_EQ(nullptr, ADV761X_adc_io_interface(adc_->io, 2));
    io->syncs_fn = nullptr;
    EXPECT_EQ(nullptr, ADV761X_adc_io_interface(adc_->io, ADC_INTERFACE_SYNC));
    EXPECT_EQ(9u, adc_io_get_syncs(adc_->io, 9)) << "without the slot the caller's default";
    io->syncs_fn = ADV761X_adc_syncs;
    feed(k1080p60, 0, 0, 3);
    // The return value is the colour space actually delivered, which need not be the one asked
    // for. Here YCbCr comes in, 2 is requested and 2 is granted; bit 1 of IO register 0x02, set
    // for RGB, is clear.
    EXPECT_EQ(2u, underIoLock(board_, [&] { return adc_io_set_output_cs(adc_->io, 2); }));
    EXPECT_EQ(0, adv761x_model_reg(rx_[0], IO, 0x02) & 0x02) << "the receiver converts to YCbCr";
}

// ---- the ADV7619 on a 4K card

class Hdmi4kFrontEnd : public HdmiFrontEnd {
protected:
    const Gen2Family& family() const override { return kKite; }
    bool scaler4k() const override { return true; }
    void SetUp() override
    {
        // Calls Gen2Test directly and passes over HdmiFrontEnd::SetUp(), which would put two
        // ADV7611 on the buses and pick another card's video engine. The second receiver stays
        // null, so these tests use feed() and unplug() with receiver 0 only.
        Gen2Test::SetUp();
        rx_[0] = adv761x_model_new(bus(0), ADV761X_MODEL_7619, 0x4D);
        ADV7619_init(&chip_, board_);
        const uint8_t ids[] = { 0xA0, 0xA2, 0xA4, 0xA6 };
        // Written after ADV7619_init() and before the front end is created and set up on this
        // chip. chip_ is a member of the fixture, so it outlives the front end that holds its
        // address.
        memcpy(chip_.map_ids, ids, 4);
        grabber_ = gen2bench_video(board_, gen2_video_engine(&gen2_kite_engines, "hdmi4k-a"));
        ASSERT_NE(nullptr, grabber_);
        make(adc_ADV7619_create(vg(), adc_ADV7619_io_create(board_, &kConfig, &chip_)));
    }
    ADV761X_adc_io* io() { return reinterpret_cast<ADV761X_adc_io*>(adc_->io); }
    ADV761X chip_{};
};

TEST_F(Hdmi4kFrontEnd, SetUpStartsInTwoPixelMode)
{
    EXPECT_STREQ("ADV7619", adc_->desc->name);
    EXPECT_EQ(0x404u, adc_->desc->flags);
    EXPECT_STREQ("ADV7619(video)", adc_->io->type->name);
    // Mode 3 is the two-pixel mode; the DPLL values and the 5 in IO register 0x01 below belong to
    // it. The first timings may switch to another mode.
    EXPECT_EQ(3u, io()->mode);
    adv761x_model* m = rx_[0];
    EXPECT_EQ(0x80, adv761x_model_reg(m, DPLL, 0xC3));
    EXPECT_EQ(0x03, adv761x_model_reg(m, DPLL, 0xCF));
    EXPECT_EQ(5, adv761x_model_reg(m, IO, 0x01) & 0x0F);
    EXPECT_EQ(0x54, adv761x_model_reg(m, IO, 0x03));
    EXPECT_EQ(0x01, adv761x_model_reg(m, IO, 0xBF) & 0x01) << "converter bypassed";
    EXPECT_EQ(0x06, adv761x_model_reg(m, IO, 0x06) & 0x06) << "both syncs inverted";
    EXPECT_EQ(0x00, adv761x_model_reg(m, HDMI, 0x83) & 0x03) << "both clocks terminated";
    EXPECT_EQ(0x03, adv761x_model_reg(m, HDMI, 0x02) & 0x03);
    EXPECT_EQ(0xC1, adv761x_model_reg(m, HDMI, 0x48) & 0xC1);
    EXPECT_EQ(0x83, adv761x_model_reg(m, IO, 0x19) & 0xDF) << "DLL on, single rate, phase 3";
    EXPECT_EQ(0x40, adv761x_model_reg(m, IO, 0x33) & 0x40);
    EXPECT_EQ(0x00, adv761x_model_reg(m, HDMI, 0x9C)) << "the last of the list's three writes";
    // The register holds only the final value, so the count of writes is what shows that the two
    // earlier ones were made.
    EXPECT_EQ(3, adv761x_model_writes(m, HDMI, 0x9C));
    EXPECT_EQ(ADV761X_CP_REG_6C.def, adv761x_model_reg(m, CP, 0x6C));
    EXPECT_TRUE(adv761x_model_output_enabled(m));
    EXPECT_EQ(0, gen2fpga_reg(fpga_, kFormat) & 0x10) << "progressive until measured";
}

TEST_F(Hdmi4kFrontEnd, ModeFollowsClockDeepColourAndHeight)
{
    // The pixel clock decides, not the link clock: 12-bit 1080p runs the link at 222750 kHz, which
    // divided by 1.5 is 148500, so it stays in mode 2, while 185600 kHz at 8 bits needs mode 3.
    // The rows alternate between modes so that switches in both directions are covered. From 2160p
    // to 2160i the mode stays at 3 and just the frame bit changes.
    struct {
        const Source* s;
        uint32_t mode;
        uint8_t dpll_c3, prim, hdmi85;
        bool frame_bit; // FPGA register 192 bit 4
    } cases[] = {
        { &k1080p60, 2, 0x00, 6, 0x10, true },
        { &k480p60, 1, 0x00, 6, 0x11, true },
        { &kFast1080p, 3, 0x80, 5, 0x10, false },
        { &k1080p60deep, 2, 0x00, 6, 0x10, true },
        { &k2160p30, 3, 0x80, 5, 0x10, false },
        { &k2160i, 3, 0x80, 5, 0x10, true }, // interlaced: the frame bit stays
        { &k720p60, 2, 0x00, 6, 0x10, true },
    };
    for (auto& c : cases) {
        feed(*c.s);
        ksim_clock_advance(50000000);
        uint8_t record[ADC_DVI_TIMINGS_SIZE];
        ASSERT_EQ(ADC_DVI_TIMINGS_SIZE, timings(record)) << c.s->what;
        EXPECT_EQ(c.mode, io()->mode) << c.s->what;
        EXPECT_EQ(c.dpll_c3, adv761x_model_reg(rx_[0], DPLL, 0xC3)) << c.s->what;
        EXPECT_EQ(c.prim, adv761x_model_reg(rx_[0], IO, 0x01) & 0x0F) << c.s->what;
        EXPECT_EQ(c.hdmi85, adv761x_model_reg(rx_[0], HDMI, 0x85)) << c.s->what;
        EXPECT_EQ(c.frame_bit, bool(gen2fpga_reg(fpga_, kFormat) & 0x10)) << c.s->what;
        EXPECT_EQ(c.mode == 3 ? ADC_DVI_TWO_PIXELS : 0, record[ADC_DVI_FLAGS] & ADC_DVI_TWO_PIXELS) << c.s->what;
        EXPECT_EQ(1, record[ADC_DVI_SYNC]) << c.s->what;
        // the record came from a collection after the switch: a second read
        // finds it unchanged
        uint8_t again[ADC_DVI_TIMINGS_SIZE];
        // Had the statistics been taken before the switch, the next quick read would differ and
        // cost more than its 2 writes.
        long w = statsWrites();
        ASSERT_EQ(ADC_DVI_TIMINGS_SIZE, timings(again));
        EXPECT_EQ(2, statsWrites() - w) << c.s->what;
        EXPECT_EQ(0, memcmp(record, again, sizeof record)) << c.s->what;
    }
}

TEST_F(Hdmi4kFrontEnd, TwoPixelModeDeliversWhatComesIn)
{
    // Mode 3 does no colour conversion, so the call reports the source's own colour space whatever
    // is asked for: 3 when RGB is wanted, and further down 1 when YCbCr is wanted.
    feed(k2160p30, 0, 0, 3); // BT.709 limited
    ksim_clock_advance(50000000);
    uint8_t record[ADC_DVI_TIMINGS_SIZE];
    ASSERT_EQ(ADC_DVI_TIMINGS_SIZE, timings(record));
    ASSERT_EQ(3u, io()->mode);
    // Sets both bits of the mask 0x0A beforehand, so the 0x00 expected below proves that the call
    // clears them.
    adv761x_model_set_reg(rx_[0], IO, 0x02, 0xFA);
    EXPECT_EQ(3u, underIoLock(board_, [&] { return adc_io_set_output_cs(adc_->io, 1); })) << "no conversion";
    EXPECT_EQ(0x00, adv761x_model_reg(rx_[0], IO, 0x02) & 0x0A);
    feed(k2160p30, 0, 0, 1); // RGB
    EXPECT_EQ(1u, underIoLock(board_, [&] { return adc_io_set_output_cs(adc_->io, 2); }));
    EXPECT_EQ(0x02, adv761x_model_reg(rx_[0], IO, 0x02) & 0x0A);

    feed(k1080p60, 0, 0, 1);
    ksim_clock_advance(50000000);
    // The output mode changes while timings are read, so this read has to come before the colour
    // space call; without it the chip would still be in mode 3 and refuse to convert.
    ASSERT_EQ(ADC_DVI_TIMINGS_SIZE, timings(record));
    ASSERT_EQ(2u, io()->mode);
    EXPECT_EQ(2u, underIoLock(board_, [&] { return adc_io_set_output_cs(adc_->io, 2); })) << "the chip converts";
    EXPECT_EQ(0x08, adv761x_model_reg(rx_[0], IO, 0x02) & 0x0A);
}

TEST_F(Hdmi4kFrontEnd, ParametersReachTheScalerAndTheFieldBits)
{
    // Has to be set before measuring, because the measurement already reports the reduced width
    // and keeps the original one in source_width.
    vg()->downscale_mode = 1;
    feed(k2160p30);
    ksim_clock_advance(50000000);
    ASSERT_EQ(1, measure());
    EXPECT_EQ(1920, params_.width) << "reduced by the scaler";
    EXPECT_EQ(3840, params_.source_width);
    EXPECT_TRUE(params_.output_flags & 0x20);
    ASSERT_EQ(0, adc_setparameters(adc_, &params_));
    // The sizes are stored low byte first: 0x0F00 is the source width 3840 and 0x0870 its height
    // 2160. The 0x80 in 0x5F is the low byte of the reduced width, 1920 or 0x0780.
    EXPECT_EQ(0x00, gen2fpga_reg(fpga_, 0x5B));
    EXPECT_EQ(0x0F, gen2fpga_reg(fpga_, 0x5C));
    EXPECT_EQ(0x70, gen2fpga_reg(fpga_, 0x5D));
    EXPECT_EQ(0x08, gen2fpga_reg(fpga_, 0x5E));
    EXPECT_EQ(0x80, gen2fpga_reg(fpga_, 0x5F));
    EXPECT_EQ(0x0C, gen2fpga_reg(fpga_, kCapture) & 0x0C) << "progressive";

    // interlaced: bits 2-3 are 0x08, which the capture window leaves as
    // they are, so a second programming writes nothing to the register
    vg()->downscale_mode = 0;
    feed(k1080i60);
    ksim_clock_advance(50000000);
    ASSERT_EQ(1, measure());
    ASSERT_EQ(2, params_.vinterlace);
    ASSERT_EQ(0, adc_setparameters(adc_, &params_));
    EXPECT_EQ(0x08, gen2fpga_reg(fpga_, kCapture) & 0x0C);
    EXPECT_EQ(0x0C, gen2fpga_reg(fpga_, 0x67) & 0x0C) << "the scaler passes the picture through";
    long w = gen2fpga_reg_writes(fpga_, kCapture);
    ASSERT_EQ(0, adc_setparameters(adc_, &params_));
    EXPECT_EQ(0, gen2fpga_reg_writes(fpga_, kCapture) - w);
}

} // namespace

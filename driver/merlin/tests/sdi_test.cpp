// The SDI receiver front ends on the test card's first video input as an
// OSPREY design: format and rate decoding, measurement of every standard
// the generator sends, the record cache, capture set-up, the SI5324 clock
// chip lists by rate class, and the 4K inputs with the LMH1219 equaliser
// and the rate reference.
#include "frontend_fixture.h"
#include "lmh1219.h"
#include "osprey.h"
#include "si5324.h"

#include <merlin/adc_sdi.h>

#include <cstring>

namespace {

// Bus addresses at which the simulated chips answer. The clock chip's address is also what make()
// takes as clock_id, where 0 stands for a board without one.
constexpr uint8_t kClockChip = 0x68;
constexpr uint8_t kEqualiser = 0x5A;

// Puts a clock chip model on the bus for all tests, even those whose front end is told there is
// none, so that stray writes to it can be counted. A test calls make() and then init() before it
// measures; only then are adc_ and io() usable.
class Sdi : public FrontEnd {
protected:
    void SetUp() override
    {
        FrontEnd::SetUp();
        // A fatal assertion in the base SetUp() only returns from that function, so without this
        // check the set-up would go on with a fixture that is half built.
        if (HasFatalFailure())
            return;
        block()->sdi = VI_SDI;
        clock_ = si5324_model_new(bus_, kClockChip);
        atTearDown([this] { si5324_model_free(clock_); });
    }
    adc* make(uint8_t clock_id = 0)
    {
        return use(adc_OSPREY_create(&grabber_, adc_OSPREY_io_create(board_, &config_, 96, clock_id)));
    }
    void init()
    {
        vga_params none{};
        ASSERT_EQ(0, adc_init(adc_, &none));
    }
    // Feeds a named standard to the input, with the payload as RGB or YCbCr. It waits for the
    // input to settle, so that a measurement straight afterwards sees the new signal and not the
    // change-over.
    void send(const char* standard, bool rgb = false)
    {
        videoin_signal s;
        videoin_format f;
        ASSERT_EQ(0, osprey_signal(standard, 2, &s, &f)) << standard;
        f.sdi_rgb = rgb;
        setSignal(s, f);
        settle();
    }
    // The cast holds because the generic io is the leading part of the OSPREY one. It is valid
    // only while adc_ was made by one of the OSPREY constructors.
    OSPREY_io* io() { return reinterpret_cast<OSPREY_io*>(adc_->io); }

    adc_io_config config_{ 2, 1, 0, 0 };
    si5324_model* clock_ = nullptr;
};

TEST_F(Sdi, FormatAndRateCodes)
{
    // The low four bits of the code select the picture size and the high four the rate, in tenths
    // of a hertz. 0x59 is size 9, 720 x 576, and rate 5, which is 500 with no flags; flag 0x01 or
    // 0x10 halves it to 250. The last four rows fail on size 15, size 4, and rates 1 and 12.
    struct {
        uint8_t code, flags;
        int ok, width, height, rate;
    } cases[] = {
        { 0x59, 0x01, 1, 720, 576, 250 },   { 0x59, 0x00, 1, 720, 576, 500 },  { 0x59, 0x10, 1, 720, 576, 250 },
        { 0xA0, 0x00, 1, 1920, 1080, 1200 }, { 0x23, 0x01, 1, 1920, 1080, 240 }, { 0x31, 0x01, 1, 1280, 720, 240 },
        { 0x42, 0x01, 1, 2048, 1080, 480 },  { 0x88, 0x01, 1, 720, 486, 480 },  { 0x68, 0x00, 1, 720, 486, 600 },
        { 0x70, 0x01, 1, 1920, 1080, 300 },  { 0xB0, 0x01, 1, 1920, 1080, 600 }, { 0x9F, 0x01, 0, 0, 0, 0 },
        { 0x94, 0x01, 0, 0, 0, 0 },          { 0x10, 0x01, 0, 0, 0, 0 },        { 0xC0, 0x01, 0, 0, 0, 0 },
    };
    for (auto& c : cases) {
        // The fields start at -1, so one that the decoder forgot to fill in cannot pass for a
        // valid value.
        fpga_scaler_mode m{ -1, -1, -1 };
        EXPECT_EQ(c.ok, OSPREY_decode_format(c.code, c.flags, &m)) << std::hex << int(c.code);
        if (!c.ok)
            continue;
        EXPECT_EQ(c.width, m.width) << std::hex << int(c.code);
        EXPECT_EQ(c.height, m.height) << std::hex << int(c.code);
        EXPECT_EQ(c.rate, m.frequency) << std::hex << int(c.code) << "/" << int(c.flags);
    }

    uint8_t record[OSPREY_TIMINGS_SIZE] = {};
    // The same mode runs through all three adjustments. The first takes 1200 to 2400, the second
    // leaves it, and the 4K one doubles width and height but not the rate, which is why 2400 is
    // expected again at the end.
    fpga_scaler_mode m{ 1920, 1080, 1200 };
    record[OSPREY_FLAGS] = 0x18;
    adc_OSPREY_adjust_mode(nullptr, record, &m);
    EXPECT_EQ(2400, m.frequency) << "both bits of 0x18 double the rate";
    record[OSPREY_FLAGS] = 0x08;
    adc_OSPREY_adjust_mode(nullptr, record, &m);
    EXPECT_EQ(2400, m.frequency) << "one bit does not";
    record[OSPREY_FLAGS] = 0x40;
    adc_OSPREY_4K_adjust_mode(nullptr, record, &m);
    EXPECT_EQ(3840, m.width);
    EXPECT_EQ(2160, m.height);
    EXPECT_EQ(2400, m.frequency);
}

TEST_F(Sdi, MeasuresEveryStandard)
{
    make();
    init();
    bool rgb = false;
    for (const osprey_standard* st = osprey_standards; st->name; st++) {
        if (st->flags & 0x60)
            continue; // the 4K inputs' own
        {
            // the payload alternates; the record is re-read when the statistics change
            rgb = !rgb;
            send(st->name, rgb);
            vga_params p{};
            // The result 1 means a mode that differs from the last one measured, and 0 means the
            // same mode again. Every pass of this loop must therefore report a change.
            ASSERT_EQ(1, adc_measure_mode(adc_, &p)) << st->name;
            fpga_scaler_mode m;
            ASSERT_EQ(1, OSPREY_decode_format(st->code, st->flags, &m));
            // Decoding does not apply the doubling for the 0x18 flags, which is a separate
            // adjustment in the driver, so the expected rate has to be doubled here.
            if ((st->flags & 0x18) == 0x18)
                m.frequency *= 2;
            EXPECT_EQ(m.width, p.width) << st->name;
            EXPECT_EQ(m.height, p.height) << st->name;
            // The mode's rate is in tenths of a hertz and vfreq in thousandths, so 250 becomes
            // 25000.
            EXPECT_EQ(uint32_t(m.frequency) * 100, p.vfreq) << st->name;
            EXPECT_EQ(st->interlaced ? 2 : 1, p.vinterlace) << st->name;
            // The horizontal start is rounded down to an even pixel: a sum of 193 would give 192.
            // The vertical start below is taken as it is.
            EXPECT_EQ((st->hsync + st->hbp) / 2 * 2, p.hstart) << st->name;
            EXPECT_EQ(st->vsync + st->vbp, p.vstart) << st->name;
            EXPECT_EQ(uint32_t(ADC_MODE_DIGITAL), p.measure_status) << st->name;
            EXPECT_EQ(24, p.raw_length) << st->name;
            EXPECT_EQ(!rgb, (p.gp_flags & GP_FLAG_YCRCB) != 0) << st->name;
            EXPECT_EQ(rgb ? 6u : 5u, adc_io_set_output_cs(adc_->io, 1)) << st->name;
        }
    }
}

TEST_F(Sdi, NoSignalAndUnsupportedFormats)
{
    make();
    init();
    vga_params p{};
    // A width left over from before, so that the check below proves the failed measurement cleared
    // it.
    p.width = 1;
    long stats = fpgaWrites(VI_STATS);
    EXPECT_EQ(-ENOMEDIUM, adc_measure_mode(adc_, &p)) << "format 15: no signal";
    EXPECT_EQ(stats + 2, fpgaWrites(VI_STATS)) << "the quick read only";
    EXPECT_EQ(0, p.width);
    EXPECT_EQ(0, p.raw[OSPREY_CODE]) << "the record zeroed";

    videoin_signal s;
    videoin_format f;
    ASSERT_EQ(0, osprey_signal("1080i50", 2, &s, &f));
    f.sdi_code = 0x54; // format 4
    setSignal(s, f);
    settle();
    EXPECT_EQ(-ENOMEDIUM, adc_measure_mode(adc_, &p));
    uint8_t record[OSPREY_TIMINGS_SIZE];
    // A buffer one byte too short for the record is refused with an error, not filled in part.
    EXPECT_EQ(-EINVAL, OSPREY_adc_io_get_timings(adc_->io, record, OSPREY_TIMINGS_SIZE - 1));
}

TEST_F(Sdi, QuickReadsReuseTheRecord)
{
    make();
    init();
    send("720p60");
    vga_params p{};
    ASSERT_EQ(1, adc_measure_mode(adc_, &p));
    // The write counter serves as a probe of the path taken: a quick read costs two writes to
    // VI_STATS, while restarting the statistics costs more.
    long stats = fpgaWrites(VI_STATS);
    int64_t t0 = ksim_clock_ns();
    EXPECT_EQ(0, adc_measure_mode(adc_, &p));
    EXPECT_EQ(stats + 2, fpgaWrites(VI_STATS)) << "frozen read, no restart";
    EXPECT_LT(msSince(t0), 10);

    // a sampling error: the phase correction runs, the statistics again
    block()->bad_phases = 0x01;
    block()->error_pattern = 0x2;
    stats = fpgaWrites(VI_STATS);
    EXPECT_EQ(0, adc_measure_mode(adc_, &p));
    EXPECT_GT(fpgaWrites(VI_STATS), stats + 4);
    EXPECT_EQ(0x02, fpgaReg(VI_PHASE) & 0x06) << "a phase without errors";

    // another standard on the same input
    send("1080p25");
    EXPECT_EQ(1, adc_measure_mode(adc_, &p));
    EXPECT_EQ(1080, p.height);
    EXPECT_EQ(25000u, p.vfreq);
}

TEST_F(Sdi, InitAndParametersOfTheCapture)
{
    make();
    // The registers are filled with set bits first, so that the effect of init() can be seen:
    // VI_ANALOG is cleared completely, but VI_CAPTURE loses only its low three bits, 0xFF becoming
    // 0xF8.
    block()->regs[VI_ANALOG] = 0x03;
    block()->regs[VI_CAPTURE] = 0xFF;
    init();
    EXPECT_EQ(0, fpgaReg(VI_ANALOG));
    EXPECT_EQ(0xF8, fpgaReg(VI_CAPTURE));
    EXPECT_EQ(1, fpgaReg(VI_PHASE));
    EXPECT_EQ(1, fpgaReg(VI_SAMPLING));
    EXPECT_EQ(0, fpgaWrites(VI_SDI_CONTROL)) << "no clock chip";
    EXPECT_EQ(0, si5324_model_total_writes(clock_));

    send("1080i50");
    vga_params m{};
    ASSERT_EQ(1, adc_measure_mode(adc_, &m));
    vga_params p = windowParams(m);
    block()->regs[VI_CAPTURE] = 0x00;
    block()->regs[VI_SAMPLING] = 7;
    ASSERT_EQ(0, adc_setparameters(adc_, &p));
    EXPECT_EQ(0x0C, fpgaReg(VI_CAPTURE) & 0x0C) << "interlaced: 0x04, and the window's field bit";
    EXPECT_EQ(7, fpgaReg(VI_SAMPLING)) << "sampling mode 0 leaves it";
    // An interlaced frame of 1080 lines has 540 in each field, and the window starts 20 lines
    // down, so it ends at 560.
    EXPECT_EQ(540u + 20, videoin_reg16(block(), VI_VEND)) << "a field's lines";
    p.vinterlace = 1;
    p.output_flags |= 0x08; // the window leaves the interlace bit clear
    ASSERT_EQ(0, adc_setparameters(adc_, &p));
    EXPECT_EQ(0x0C, fpgaReg(VI_CAPTURE) & 0x0C) << "progressive: 0x0C or-ed in";
    block()->regs[VI_CAPTURE] = 0x08;
    p.vinterlace = 2;
    ASSERT_EQ(0, adc_setparameters(adc_, &p));
    EXPECT_EQ(0x04, fpgaReg(VI_CAPTURE) & 0x04) << "never cleared";
}

TEST_F(Sdi, ClockChipFollowsTheRateClass)
{
    // The signal is present before the front end is made, so init() already finds an HD rate and
    // loads two lists, each followed by a calibration of the chip.
    send("1080i59.94"); // HD
    make(kClockChip);
    int64_t t0 = ksim_clock_ns();
    init();
    EXPECT_GE(msSince(t0), 10);
    EXPECT_EQ(0x80, fpgaReg(VI_SDI_CONTROL));
    EXPECT_EQ(SI5324_LIST_PAIRS + SI5324_RATE_LIST_PAIRS, si5324_model_total_writes(clock_))
        << "the start-up list, then the HD list";
    EXPECT_EQ(0x14, si5324_model_reg(clock_, 0));
    EXPECT_EQ(SI5324_MODEL_HD, si5324_model_output(clock_));
    EXPECT_EQ(2, si5324_model_calibrations(clock_));
    EXPECT_EQ(4, io()->clock_rate);

    // Each step changes the standard and runs the periodic function once. A list is written only
    // when the rate class changes: going from 625i50 to 525i59.94 stays within SD and must cost no
    // writes, as reloading would disturb a running clock.
    struct {
        const char* standard;
        int output;
        long writes;
    } steps[] = {
        { "1080p60", SI5324_MODEL_3G, SI5324_RATE_LIST_PAIRS }, { "625i50", SI5324_MODEL_SD, SI5324_RATE_LIST_PAIRS },
        { "525i59.94", SI5324_MODEL_SD, 0 },                    { "720p50", SI5324_MODEL_HD, SI5324_RATE_LIST_PAIRS },
    };
    for (auto& s : steps) {
        send(s.standard);
        si5324_model_clear_writes(clock_);
        adc_->io->type->periodic(adc_->io);
        EXPECT_EQ(s.writes, si5324_model_total_writes(clock_)) << s.standard;
        EXPECT_EQ(s.output, si5324_model_output(clock_)) << s.standard;
    }
    // no signal: rate class 0, nothing written
    setSignal(videoin_signal{}, videoin_format{});
    si5324_model_clear_writes(clock_);
    OSPREY_adc_io_periodic(adc_->io);
    EXPECT_EQ(0, si5324_model_total_writes(clock_));
    EXPECT_EQ(0, io()->clock_rate);
    EXPECT_EQ(2000u, adc_->io->type->period);
}

TEST_F(Sdi, WithoutAClockChipNothingReachesIt)
{
    send("1080p60");
    make(0);
    init();
    OSPREY_adc_io_periodic(adc_->io);
    EXPECT_EQ(0, si5324_model_total_writes(clock_));
    // With clock id 0 the writes go to address 0, where no chip answers. The error is returned to
    // the caller.
    EXPECT_EQ(-EIO, SI5324_set_registers_n(adc_->io, SI5324_sd_list, 2)) << "the last failure: nobody at 0";
}

TEST_F(Sdi, GeneratorIos)
{
    use(adc_OSPREY_create(&grabber_, adc_OSPREY_gen_io_create(board_, &config_, 96, kClockChip)));
    EXPECT_STREQ("OSPREY(gen)", adc_->io->type->name);
    // A generator io has neither phase adjustment nor a periodic function, so its clock chip keeps
    // the list loaded by init() and does not follow an input.
    EXPECT_EQ(nullptr, adc_->io->adjust);
    EXPECT_EQ(nullptr, adc_->io->type->periodic);
    init();
    EXPECT_EQ(SI5324_LIST_PAIRS, si5324_model_total_writes(clock_)) << "the generator list only";
    EXPECT_EQ(0x74, si5324_model_reg(clock_, 0));
    EXPECT_EQ(0x12, si5324_model_reg(clock_, 2));
    adc_io* io4k = adc_OSPREY_4K_gen_io_create(board_, &config_, 96, kClockChip);
    EXPECT_STREQ("OSPREY_4K(gen)", io4k->type->name);
    // This io was never handed to an adc through use(), so the test has to free it itself.
    adc_io_free(io4k);
}

// ---- 4K inputs behind the equaliser

class Sdi4K : public Sdi {
protected:
    // The equaliser model goes on the bus before the front end is made and initialised, so that it
    // can answer from the first access. The clock id is 0, so these tests run without a clock
    // chip.
    void SetUp() override
    {
        Sdi::SetUp();
        if (HasFatalFailure())
            return;
        eq_ = lmh1219_model_new(bus_, kEqualiser, block());
        atTearDown([this] { lmh1219_model_free(eq_); });
        use(adc_OSPREY_4K_create(&grabber_, adc_OSPREY_4K_io_create(board_, &config_, 96, 0,
                                                                   adc_LMH1219_io_create_helper(board_, kEqualiser))));
        init();
    }
    lmh1219_model* eq_ = nullptr;
};

TEST_F(Sdi4K, TablesAndInterfaces)
{
    EXPECT_STREQ("OSPREY_4K", adc_->desc->name);
    EXPECT_EQ(0x500u, adc_flags(adc_));
    EXPECT_STREQ("OSPREY_4K(video)", adc_->io->type->name);
    EXPECT_EQ(adc_fpga_io_adjust_phase, adc_->io->adjust);
    adc_io* eq = io()->equaliser_io;
    ASSERT_NE(nullptr, eq);
    EXPECT_STREQ("LMH1219(helper)", eq->type->name);
    EXPECT_EQ(kEqualiser, eq->addr);
    EXPECT_EQ(nullptr, lmh1219_io_interface(eq, ADC_INTERFACE_COLORSPACE));
    // The OSPREY io passes this query on to its equaliser io, and returns null for an interface
    // that neither of them has.
    EXPECT_NE(nullptr, OSPREY_adc_io_interface(adc_->io, ADC_INTERFACE_SYNC)) << "the equaliser's";
    EXPECT_EQ(nullptr, OSPREY_adc_io_interface(adc_->io, 5));
    // The spare io is made before the fault is armed, so that the allocation that fails is the one
    // for the 4K io. Ownership passes with the call even when it fails, so the test must not free
    // spare afterwards.
    adc_io* spare = adc_LMH1219_io_create_helper(board_, 1);
    ksim_fault_arm(KSIM_FAULT_ALLOC, 1);
    EXPECT_EQ(nullptr, adc_OSPREY_4K_io_create(board_, &config_, 96, 0, spare)) << "the equaliser io released";
    ksim_fault_disarm();
}

TEST_F(Sdi4K, PictureOfTheLinks)
{
    struct {
        const char* standard;
        int rate;
        // The last two rows both report 600, since 59.94 Hz is given as its nominal 60. Only the
        // reference bit in VI_SDI_CONTROL tells them apart: 1 for the fractional rate, 0 for the
        // whole ones.
        uint8_t reference;
    } cases[] = { { "2160p30", 300, 0 }, { "2160p59.94", 600, 1 }, { "2160p60", 600, 0 } };
    for (auto& c : cases) {
        send(c.standard);
        vga_params p{};
        ASSERT_EQ(1, adc_measure_mode(adc_, &p)) << c.standard;
        EXPECT_EQ(3840, p.width) << c.standard << ": four 1920 x 1080 quarters";
        EXPECT_EQ(2160, p.height) << c.standard;
        EXPECT_EQ(uint32_t(c.rate) * 100, p.vfreq) << c.standard;
        EXPECT_EQ(c.reference, fpgaReg(VI_SDI_CONTROL) & 1) << c.standard << ": the reference that locked";
    }
}

TEST_F(Sdi4K, NoCarrierOrNoLockClearsTheRecord)
{
    send("2160p30");
    vga_params p{};
    ASSERT_EQ(1, adc_measure_mode(adc_, &p));
    // A count of lock_reads is the read on which the equaliser reports lock, and -1 means it never
    // does. The first row would lock on the second read, so there only the missing carrier can
    // fail it. The last row is one read beyond the limit of five.
    struct {
        const char* what;
        int unplugged, lock_reads;
    } cases[] = { { "cable out", 1, 2 }, { "never locks", 0, -1 }, { "locks on the sixth read", 0, 6 } };
    for (auto& c : cases) {
        lmh1219_model_unplug(eq_, c.unplugged);
        lmh1219_model_set_lock_reads(eq_, c.lock_reads);
        p.width = 3840;
        EXPECT_EQ(-ENOMEDIUM, adc_measure_mode(adc_, &p)) << c.what;
        EXPECT_EQ(0, p.width) << c.what;
        uint8_t zero[OSPREY_TIMINGS_SIZE] = {};
        EXPECT_EQ(0, memcmp(zero, io()->stats_cache, sizeof zero)) << c.what << ": the cache cleared";
    }
    lmh1219_model_unplug(eq_, 0);
    lmh1219_model_set_lock_reads(eq_, 5);
    // The standard is the one measured at the start, yet the result is 1 and not 0: clearing the
    // cache made the driver forget it, so it counts as a new mode.
    EXPECT_EQ(1, adc_measure_mode(adc_, &p)) << "locked on the fifth read";
    EXPECT_EQ(0x30, lmh1219_model_control(eq_) & 0xF0) << "the channel set back";
}

TEST_F(Sdi4K, WidthMustMatchTheLinks)
{
    videoin_signal s;
    videoin_format f;
    ASSERT_EQ(0, osprey_signal("2160p30", 2, &s, &f));
    // Without these flags the mode keeps its decoded size of 1920 x 1080 and is not doubled. The
    // driver compares this with the width measured on the links and reports no signal when the two
    // disagree.
    f.sdi_flags &= ~0x60; // the format code says 1920 wide, the links carry 3840
    setSignal(s, f);
    settle();
    vga_params p{};
    EXPECT_EQ(-ENOMEDIUM, adc_measure_mode(adc_, &p));
}

} // namespace

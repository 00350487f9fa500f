// The analog RGB front ends against the digitiser model in front of the
// test card's first video input: set-up of both chips, the sync type and
// its routing, mode measurement for each kind of sync, the parameters in
// chip and capture window, power, colour space, and what the model then
// samples as phase, gain, offset and line length change.
#include "frontend_fixture.h"
#include "isl9800x.h"

#include <merlin/adc_isl9800x.h>

#include <cstdlib>
#include <set>
#include <string>

namespace {

// Signal generator settings of table modes (vertical porches per field).
struct AnalogSignal {
    videoin_signal s;
    videoin_format f;
};

AnalogSignal analogSignal(uint32_t clock, uint16_t w, uint16_t hfp, uint16_t hs, uint16_t hbp, uint16_t h,
                          uint16_t vfp, uint16_t vs, uint16_t vbp, int interlaced, uint8_t kind, bool hpos, bool vpos)
{
    // Zeroed first, so format fields that are not set here hold 0 and not stack contents.
    AnalogSignal a{};
    a.s = { clock, w, hfp, hs, hbp, h, vfp, vs, vbp, interlaced, 2 };
    a.f.sync_kind = kind;
    a.f.hsync_positive = hpos;
    a.f.vsync_positive = vpos;
    return a;
}

// A line is 1280 + 36 + 112 + 260 = 1688 pixels and a frame 1024 + 1 + 3 + 37 = 1065 lines; the
// tests below use both totals as literals.
const AnalogSignal kSxga = analogSignal(108000000, 1280, 36, 112, 260, 1024, 1, 3, 37, 0, VI_SYNC_SEPARATE, 1, 1);
const AnalogSignal kVga = analogSignal(25175000, 640, 16, 96, 48, 480, 10, 2, 33, 0, VI_SYNC_SEPARATE, 0, 0);
const AnalogSignal kXgaComposite =
    analogSignal(65000000, 1024, 24, 136, 160, 768, 3, 6, 28, 0, VI_SYNC_COMPOSITE, 0, 0);
const AnalogSignal kSxgaGreen = analogSignal(108000000, 1280, 36, 112, 260, 1024, 1, 3, 37, 0, VI_SYNC_ON_GREEN, 1, 1);
const AnalogSignal k1080iComponent =
    analogSignal(74175824, 1920, 88, 44, 148, 1080, 2, 5, 15, 1, VI_SYNC_TRILEVEL, 0, 1);

// Fixture with an ISL98001 model at address 0x4C feeding the first video input. A test calls
// make() to build the front end, then init() to program it, and only then measures or sets
// parameters; these helpers work on adc_, and the captures read what the driver left in the chip
// model and the FPGA block.
class Analog : public FrontEnd {
protected:
    void SetUp() override
    {
        // A fatal assertion in the base set-up returns from that function alone, so it has to be
        // checked here before bus_ and block(0) are used.
        FrontEnd::SetUp();
        if (HasFatalFailure())
            return;
        chip_ = isl9800x_model_new(bus_, 0x4C, ISL9800X_MODEL_98001, block(0));
        atTearDown([this] { isl9800x_model_free(chip_); });
    }
    adc* make() { return use(adc_ISL98001_create_default(&grabber_, &config_)); }
    // Without an argument the set-up runs on zeroed parameters. The assertion leaves just this
    // helper, so a failed set-up is reported but the calling test goes on.
    void init(vga_params* p = nullptr)
    {
        vga_params none{};
        ASSERT_EQ(0, adc_init(adc_, p ? p : &none));
    }
    // Measures the signal and applies the parameters with a window of so
    // many lines from the top.
    vga_params measureAndApply(const AnalogSignal& a, uint32_t lines = 16)
    {
        setSignal(a.s, a.f);
        vga_params p{};
        EXPECT_EQ(1, adc_measure_mode(adc_, &p));
        p = windowParams(p);
        p.crop[1] = 8; // below the picture's top border
        p.crop[3] = lines;
        EXPECT_EQ(0, adc_setparameters(adc_, &p));
        return p;
    }
    std::vector<uint8_t> capture(uint32_t frame, uint32_t* w = nullptr, uint32_t* h = nullptr)
    {
        // Room for 64 lines of 4096 pixels at three bytes each, then cut to what was captured. If
        // the capture fails, width and lines stay 0 and the result is empty.
        std::vector<uint8_t> out(4096 * 64 * 3);
        uint32_t width = 0, lines = 0;
        EXPECT_EQ(0, isl9800x_model_capture(chip_, frame, out.data(), out.size(), &width, &lines));
        out.resize(size_t(width) * lines * 3);
        if (w)
            *w = width;
        if (h)
            *h = lines;
        return out;
    }
    uint8_t reg(uint8_t r) { return isl9800x_model_reg(chip_, r); }

    adc_io_config config_{ 2, 1, 0, 0 };
    isl9800x_model* chip_ = nullptr;
};

TEST_F(Analog, CreatorsAndDescriptor)
{
    adc* a = make();
    ASSERT_NE(nullptr, a);
    EXPECT_STREQ("ISL9800x", a->desc->name);
    EXPECT_EQ(0x282u, adc_flags(a));
    EXPECT_STREQ("ISL98001", a->io->type->name);
    EXPECT_EQ(0x4C, a->io->addr);
    EXPECT_EQ(24u, a->calib_addr);
    // The type starts at 4, which is also what the detection gives when it finds no usable sync,
    // so the first real sync counts as a change and restarts the statistics.
    EXPECT_EQ(4, reinterpret_cast<ISL9800x_io*>(a->io)->sync_type);
    const int16_t ranges[14] = { 0x1F, 0x1F, 0, 0, 0, 0, 0x8A, 0xCA, 3, -1, 1, 1, 0, 4 };
    for (int i = 0; i < 14; i++)
        EXPECT_EQ(ranges[i], a->desc->ranges[i]) << "word " << i;

    adc_io* io = adc_ISL98002_io_create(board_, &config_, 0x1234D);
    ASSERT_NE(nullptr, io);
    EXPECT_EQ(0x4D, io->addr) << "the low byte is the device id";
    EXPECT_STREQ("ISL98002", io->type->name);
    // The front end takes over the io, so adc_free(b) is the only release here.
    adc* b = adc_ISL9800x_create(&grabber_, io, 28);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(28u, b->calib_addr);
    adc_free(b);

    // Makes the first allocation fail; the creator must return null.
    ksim_fault_arm(KSIM_FAULT_ALLOC, 1);
    EXPECT_EQ(nullptr, adc_ISL98001_create_default(&grabber_, &config_));
    ksim_fault_disarm();
}

TEST_F(Analog, InitSetsUpChipAndFpga)
{
    make();
    // All bits are set beforehand so that the clearing of single bits by the set-up can be seen.
    block()->regs[VI_CAPTURE] = 0xFF;
    vga_params p{};
    p.hsync_threshold = 0x55;
    p.vsync_threshold = 0x66;
    init(&p);
    struct {
        uint8_t reg, value;
    } chip[] = { { 0x25, 0 },    { 0x1A, 0 },    { 0x1B, 0 },   { 0x13, 0x88 },
                 { 0x18, 0x41 }, { 0x19, 0x04 }, { 0x2B, 0x16 } };
    for (auto& c : chip) {
        EXPECT_EQ(c.value, reg(c.reg)) << "chip register " << int(c.reg);
        // The write count matters as well as the value: several of the expected values are 0,
        // which an untouched register might hold too.
        EXPECT_EQ(1, isl9800x_model_writes(chip_, c.reg)) << "chip register " << int(c.reg);
    }
    EXPECT_EQ(0xFC, fpgaReg(VI_CAPTURE)) << "bits 0-1 cleared";
    EXPECT_EQ(0x02, fpgaReg(VI_ANALOG) & 0x02);
    EXPECT_EQ(3, fpgaReg(VI_SAMPLING));
    EXPECT_EQ(0x55, fpgaReg(VI_HSYNC_THRESHOLD));
    EXPECT_EQ(0x66, fpgaReg(VI_VSYNC_THRESHOLD));
}

TEST_F(Analog, Isl98002WaitsForTheChipToLeaveReset)
{
    isl9800x_model* chip2 = isl9800x_model_new(bus_, 0x4D, ISL9800X_MODEL_98002, block(1));
    atTearDown([chip2] { isl9800x_model_free(chip2); });
    for (int held : { 0, 1 }) {
        // With reset held the id never becomes ready, so the driver runs out its ten tries and
        // still returns success from init.
        isl9800x_model_hold_reset(chip2, held);
        isl9800x_model_clear_writes(chip2);
        use(adc_ISL9800x_create_default(&grabber_, adc_ISL98002_io_create(board_, &config_, 0x4D)));
        selectInput(1);
        block(1)->regs[VI_CAPTURE] = 0xFF;
        // The bus counts reads and writes alike, so the fixed set-up traffic, six chip writes and
        // one EEPROM read, is subtracted below to leave the reads of the id.
        long before = ksim_i2c_transactions(bus_);
        int64_t t0 = ksim_clock_ns();
        init();
        int64_t waited = msSince(t0);
        // the set-up writes six chip registers (the ISL98002 has no 0x18),
        // the calibration word comes from the EEPROM
        long reads = ksim_i2c_transactions(bus_) - before - 7;
        if (held) {
            EXPECT_EQ(10, reads) << "ten reads of the id, then set-up all the same";
            EXPECT_GE(waited, 46);
        } else {
            EXPECT_EQ(1, reads);
            EXPECT_LT(waited, 40);
        }
        EXPECT_EQ(0x11, isl9800x_model_reg(chip2, 0x2B));
        EXPECT_EQ(0x04, isl9800x_model_reg(chip2, 0x19));
        EXPECT_EQ(3, fpgaReg(VI_ANALOG, 1));
        // The preset 0xFF comes down to 0xF8: bits 0 to 2 are cleared on this input, where the
        // ISL98001 test above loses just bits 0 and 1.
        EXPECT_EQ(0xF8, fpgaReg(VI_CAPTURE, 1));
        EXPECT_EQ(3, fpgaReg(VI_SAMPLING, 1));
    }
}

TEST_F(Analog, SyncTypesFromTheStatus)
{
    // Bit 0 of s1 is looked at first: with bit 2 it gives type 0, without it type 1. Bit 4 of s1
    // counts when bits 0 and 2 are both clear, and bit 4 of s2 then picks type 2 or 3. What
    // remains is type 4, as for 0x14, where bit 2 is set without bit 0.
    struct {
        uint8_t s1, s2, type;
    } cases[] = {
        { 0x05, 0x00, 0 }, { 0x15, 0x10, 0 }, { 0x01, 0x00, 1 }, { 0x11, 0x10, 1 }, { 0x10, 0x00, 2 },
        { 0x10, 0x10, 3 }, { 0x00, 0x00, 4 }, { 0x04, 0x10, 4 }, { 0x14, 0x10, 4 },
    };
    for (auto& c : cases)
        EXPECT_EQ(c.type, ISL98002_detect_sync_type(c.s1, c.s2)) << int(c.s1) << "/" << int(c.s2);
}

TEST_F(Analog, ModesOfEveryKindOfSync)
{
    struct {
        const char* what;
        AnalogSignal a;
        // hstart is the back porch plus the 4 programmed into chip register 0x19, so 264 for the
        // first row; a tri-level sync is counted from its start and adds the sync width, 4 + 148 +
        // 44 = 196. vstart is the vertical back porch, plus the sync width when the vertical sync
        // is positive: 37 + 3 = 40, but 33 for the negative syncs of 640x480.
        int width, height, fields, htotal, hstart, vstart;
        uint32_t status, state, input;
    } cases[] = {
        { "1280x1024@60 separate syncs", kSxga, 1280, 1024, 1, 1688, 4 + 260, 37 + 3, 0x01, 0, 0x00 },
        { "640x480@60 negative syncs", kVga, 640, 480, 1, 800, 4 + 48, 33, 0x01, 0, 0x00 },
        { "1024x768@60 composite sync", kXgaComposite, 1024, 768, 1, 1344, 4 + 160, 28, 0x01, 0, 0x18 },
        { "1280x1024@60 sync on green", kSxgaGreen, 1280, 1024, 1, 1688, 4 + 260, 40, 0x05, 0, 0x08 },
        { "1080i component", k1080iComponent, 1920, 1080, 2, 2200, 4 + 148 + 44, 20, 0x21, 1, 0x08 },
    };
    make();
    init();
    for (auto& c : cases) {
        const videoin_signal& s = c.a.s;
        setSignal(c.a.s, c.a.f);
        settle();
        vga_params p{};
        // Marks the high byte so that the check below can tell it was cleared by the measurement.
        p.reserved0 = 0xAB00;
        ASSERT_EQ(1, adc_measure_mode(adc_, &p)) << c.what;
        EXPECT_EQ(c.width, p.width) << c.what;
        EXPECT_EQ(c.height, p.height) << c.what;
        EXPECT_EQ(c.fields, p.vinterlace) << c.what;
        EXPECT_EQ(c.htotal, p.htotal) << c.what;
        EXPECT_EQ(c.hstart, p.hstart) << c.what;
        EXPECT_EQ(c.vstart, p.vstart) << c.what;
        EXPECT_EQ(c.status, p.measure_status) << c.what;
        EXPECT_EQ(c.state, adc_->state) << c.what;
        EXPECT_EQ(c.input, reg(0x05)) << c.what << ": the sync routed to the separator";
        EXPECT_EQ(0, p.reserved0 >> 8) << c.what;
        EXPECT_EQ(12, p.raw_length) << c.what;
        // the frame or field rate of the reference ticks, within a tenth of a hertz
        uint32_t htotal = s.width + s.hfp + s.hsync + s.hbp;
        // The porches are per field, so an interlaced frame counts them twice and has one odd line
        // more: 1080 + 2 * 22 + 1 = 1125.
        uint32_t lines = s.height + (s.interlaced ? 2 : 1) * (s.vfp + s.vsync + s.vbp) + s.interlaced;
        // Two fields make a frame, hence the doubling: 74175824 / 2200 / 1125 * 2 is about 59.94
        // Hz. vfreq is in thousandths of a hertz, so the tolerance of 100 is a tenth.
        double hz = double(s.pixel_clock_hz) / htotal / lines * (s.interlaced ? 2 : 1);
        EXPECT_NEAR(hz * 1000, double(p.vfreq), 100) << c.what;
    }
}

TEST_F(Analog, InterlacedComponentMarksItsFields)
{
    make();
    init();
    setSignal(k1080iComponent.s, k1080iComponent.f);
    vga_params p{};
    ASSERT_EQ(1, adc_measure_mode(adc_, &p));
    EXPECT_TRUE(p.mode.flags & VIDEOMODE_INTERLACED);
    EXPECT_EQ(0x08, p.output_flags & 0x08) << "fields of a tri-level sync";
    // p goes back in as the first call filled it; a result of 1 stands for a new mode and 0 for an
    // unchanged one.
    EXPECT_EQ(0, adc_measure_mode(adc_, &p)) << "the same mode again";
}

TEST_F(Analog, NoSignalAndSyncsTheFpgaDoesNotCount)
{
    make();
    init();
    vga_params p{};
    // Preset so that the clearing of p on failure shows.
    p.width = 640;
    EXPECT_EQ(-ENOMEDIUM, adc_measure_mode(adc_, &p)) << "nothing plugged";
    EXPECT_EQ(0, p.width) << "cleared";
    // the chip sees the signal, the FPGA's other input is routed
    setSignal(kSxga.s, kSxga.f);
    selectInput(1);
    p.width = 640;
    // The error differs from the unplugged case: the chip reports a signal, but the FPGA input
    // being looked at counts no syncs.
    EXPECT_EQ(-EHOSTDOWN, adc_measure_mode(adc_, &p));
    EXPECT_EQ(0, p.width);
    selectInput(0);
    EXPECT_EQ(1, adc_measure_mode(adc_, &p));
}

TEST_F(Analog, ANewSyncTypeRestartsTheStatisticsOnce)
{
    make();
    init();
    setSignal(kSxga.s, kSxga.f);
    uint8_t record[ISL9800X_TIMINGS_SIZE];
    // A buffer one byte short is refused; the write count is taken after this call, so it does not
    // enter the sums below.
    EXPECT_EQ(-EINVAL, ISL9800x_io_get_timings(adc_->io, record, sizeof record - 1));
    long restarts = fpgaWrites(VI_STATS);
    int64_t t0 = ksim_clock_ns();
    ASSERT_EQ(ISL9800X_TIMINGS_SIZE, ISL9800x_io_get_timings(adc_->io, record, sizeof record));
    EXPECT_GE(msSince(t0), 100);
    EXPECT_EQ(restarts + 4, fpgaWrites(VI_STATS)) << "restart, run, freeze, release";
    EXPECT_EQ(0, reinterpret_cast<ISL9800x_io*>(adc_->io)->sync_type);
    // The fields are little-endian, with the polarities above the line count: 1065 is 0x0429, and
    // with 0x3000 it is stored as 0x29, 0x34.
    EXPECT_EQ(1065 | 0x3000, record[0] | record[1] << 8) << "lines, both polarities positive";
    EXPECT_EQ(521, record[2] | record[3] << 8) << "reference ticks a line";
    EXPECT_EQ(0x00, record[8]);
    EXPECT_EQ(0x05, record[9]);

    // The stored sync type now matches the detected one, so the second call skips the restart, the
    // wait and the routing write.
    restarts = fpgaWrites(VI_STATS);
    t0 = ksim_clock_ns();
    ASSERT_EQ(ISL9800X_TIMINGS_SIZE, ISL9800x_io_get_timings(adc_->io, record, sizeof record));
    EXPECT_LT(msSince(t0), 50) << "no settling";
    EXPECT_EQ(restarts + 2, fpgaWrites(VI_STATS)) << "only the frozen read";
    EXPECT_EQ(0, isl9800x_model_writes(chip_, 0x05) - 1) << "the routing written once";
}

TEST_F(Analog, ParametersReachChipAndWindow)
{
    make();
    init();
    setSignal(kSxga.s, kSxga.f);
    vga_params m{};
    ASSERT_EQ(1, adc_measure_mode(adc_, &m));
    // Gains are inverted on the way to the chip, 0x80 becoming 0x7F. An offset becomes 0xFC - 4 *
    // offset, so 31 gives 0x80 and 0x10 gives 0xBC. With bit 0 of analog_flags clear the gains are
    // left alone, but the YCbCr row still writes them: green is the plain inverse, 0x40 to 0xBF,
    // while register 0x06 gets 0x55. Thresholds 84 and 85 sit on either side of a bandwidth step.
    struct {
        const char* what;
        uint8_t gain, offset, threshold, divider, flags, analog;
        uint8_t gain_reg, offset_reg, bandwidth, green_gain_reg;
    } cases[] = {
        { "gain 0, offset 0", 0, 0, 84, 1, 0, 0x03, 0xFF, 0xFC, 0x00, 0xFF },
        { "mid values", 0x80, 31, 85, 1, 0, 0x03, 0x7F, 0x80, 0x03, 0x7F },
        { "every second pixel", 0x80, 31, 170, 2, 0, 0x03, 0x7F, 0x80, 0x87, 0x7F },
        { "gains not valid", 0x10, 0x10, 84, 1, 0, 0x02, 0x80, 0xBC, 0x00, 0x80 },
        { "YCbCr", 0x40, 0x20, 84, 1, 0x04, 0x00, 0x55, 0x80, 0x00, 0xBF },
    };
    for (auto& c : cases) {
        // the power-on gains and offsets first
        for (uint8_t r = 0x06; r <= 0x0B; r++) {
            // Resetting all six registers for each row makes a gain that was not written show up
            // as 0x80 instead of the previous row's value.
            uint8_t v = 0x80;
            ASSERT_EQ(0, i2c_write(board_, 0x4C, r, &v, 1));
        }
        vga_params p = windowParams(m);
        memset(p.gain, c.gain, 3);
        memset(p.offset, c.offset, 3);
        // hinterlace carries the sampling divider: 2 samples every second pixel and 0 leaves the
        // sampling alone, as tested at the end.
        p.hinterlace = c.divider;
        p.hsync_threshold = c.threshold;
        p.output_flags = c.flags;
        p.analog_flags = c.analog;
        p.phase = 9;
        ASSERT_EQ(0, adc_setparameters(adc_, &p)) << c.what;
        EXPECT_EQ(c.gain_reg, reg(0x06)) << c.what;
        EXPECT_EQ(c.green_gain_reg, reg(0x07)) << c.what;
        EXPECT_EQ(c.offset_reg, reg(0x09)) << c.what;
        EXPECT_EQ(c.bandwidth, reg(0x03)) << c.what;
        EXPECT_EQ(c.flags ? 0x04 : 0x00, reg(0x05) & 0x04) << c.what;
        // The samples per line are split over two registers, six high bits in 0x0E: 1688 / 2 = 844
        // is 0x34C, stored as 0x03 and 0x4C.
        EXPECT_EQ(1688 / c.divider, (reg(0x0E) & 0x3F) << 8 | reg(0x0F)) << c.what;
        EXPECT_EQ(c.divider == 1 ? 0x88 : 0x80, reg(0x13)) << c.what;
        EXPECT_EQ(9, reg(0x10)) << c.what;
        EXPECT_EQ(p.clamp_placement, reg(0x15)) << c.what;
        EXPECT_EQ(p.clamp_duration, reg(0x16)) << c.what;
        EXPECT_EQ(c.threshold, fpgaReg(VI_HSYNC_THRESHOLD)) << c.what;
        EXPECT_EQ(3, fpgaReg(VI_SAMPLING)) << c.what;
        // The window counts clocks of two pixels, so the measured start of 264 becomes 132, and 66
        // when every second pixel is sampled.
        EXPECT_EQ(264 / 2 / c.divider, videoin_reg16(block(), VI_HSTART)) << c.what << ": the window";
        EXPECT_EQ(40, videoin_reg16(block(), VI_VSTART)) << c.what;
    }
    EXPECT_EQ(0x00, reg(0x05) & 0x18) << "the separate syncs stay routed";

    // without a sampling divider only the thresholds and the bandwidth
    isl9800x_model_clear_writes(chip_);
    vga_params p = windowParams(m);
    p.hinterlace = 0;
    p.noise_filter = 5;
    // Overwritten by hand after the set-up left 3 there, to show that this path does not put it
    // back.
    block()->regs[VI_SAMPLING] = 0;
    ASSERT_EQ(0, adc_setparameters(adc_, &p));
    EXPECT_EQ(0, isl9800x_model_writes(chip_, 0x0F));
    EXPECT_EQ(1, isl9800x_model_writes(chip_, 0x03));
    EXPECT_EQ(0, fpgaReg(VI_SAMPLING)) << "the override stands";
}

TEST_F(Analog, PowerResetsAndColourSpace)
{
    make();
    init();
    setSignal(kSxga.s, kSxga.f);
    vga_params p{};
    // Mode 1 is refused before the chip is touched, mode 2 powers down and mode 3 powers up again.
    EXPECT_EQ(-EINVAL, adc_reset(adc_, 1));
    EXPECT_EQ(1, isl9800x_model_writes(chip_, 0x1B)) << "only the set-up's";
    EXPECT_EQ(0, adc_reset(adc_, 2));
    EXPECT_EQ(0x0F, reg(0x1B));
    EXPECT_EQ(-ENOMEDIUM, adc_measure_mode(adc_, &p)) << "powered down";
    EXPECT_EQ(0, adc_reset(adc_, 3));
    EXPECT_EQ(0x00, reg(0x1B));
    EXPECT_EQ(1, adc_measure_mode(adc_, &p));

    EXPECT_EQ(uint32_t(ADC_CS_RGB_FULL), adc_io_set_output_cs(adc_->io, 2)) << "the ISL98001 reports none";
    // No video input is attached, as this part of the test uses nothing but the chip's registers.
    isl9800x_model* chip2 = isl9800x_model_new(bus_, 0x4D, ISL9800X_MODEL_98002, nullptr);
    atTearDown([chip2] { isl9800x_model_free(chip2); });
    adc_io* io = adc_ISL98002_io_create(board_, &config_, 0x4D);
    // The answer follows bit 2 of register 0x05 and not the value asked for: 0x0C has the bit and
    // gives 2, 0x08 lacks it and gives 1.
    for (uint8_t input : { 0x0C, 0x08 }) {
        ASSERT_EQ(0, i2c_write(board_, 0x4D, 0x05, &input, 1));
        EXPECT_EQ(input & 4 ? 2u : 1u, adc_io_set_output_cs(io, 1)) << int(input);
    }
    EXPECT_EQ(nullptr, ISL9800x_io_interface(io, ADC_INTERFACE_SYNC));
    // No front end has taken this io over, so it is freed directly.
    adc_io_free(io);
}

TEST_F(Analog, FrameRateArithmetic)
{
    make();
    uint8_t record[ISL9800X_TIMINGS_SIZE] = { 0x29, 0x34, 0x09, 0x02 }; // 1065 lines (polarity bits), 521 ticks
    EXPECT_EQ(60070u, ISL9800x_vfreq(adc_, record));
    uint32_t clock = board_->fpga->clock_hz;
    // 50000000 * 100 is 5000000000, above the 4294967295 that 32 bits hold, so a product kept in
    // 32 bits would wrap and give a wrong rate.
    board_->fpga->clock_hz = 50000000; // past 32 bits times 100
    EXPECT_EQ(90100u, ISL9800x_vfreq(adc_, record));
    board_->fpga->clock_hz = clock;
    // The line count is a divisor, so zero must be caught and reported as a rate of 0.
    record[0] = record[1] = 0;
    EXPECT_EQ(0u, ISL9800x_vfreq(adc_, record)) << "no lines counted";
}

// ---- what the model samples

// Neighbouring samples of a channel at least threshold apart.
int sharpEdges(const std::vector<uint8_t>& img, uint32_t width, uint32_t lines, uint32_t x0, uint32_t x1,
               int threshold = 128)
{
    // Each line gives x1 - x0 - 1 pairs: from 8 to 640 that is 631, so four lines of three
    // channels have at most 4 * 631 * 3 = 7572 edges.
    int n = 0;
    for (uint32_t l = 0; l < lines; l++)
        for (uint32_t x = x0; x + 1 < x1; x++)
            for (int c = 0; c < 3; c++)
                n += std::abs(img[(l * width + x) * 3 + c] - img[(l * width + x + 1) * 3 + c]) >= threshold;
    return n;
}

TEST_F(Analog, PhaseDecidesSharpAndSteadyEdges)
{
    make();
    init();
    vga_params p = measureAndApply(kSxga, 4);
    EXPECT_EQ(16, p.phase) << "the untuned phase";
    memset(p.gain, 170, 3);
    uint32_t w, h;
    int best = 0;
    for (int phase = 0; phase < 32; phase++) {
        p.phase = uint8_t(phase);
        ASSERT_EQ(0, adc_setparameters(adc_, &p));
        // The sampling jitter depends on the frame number, so two frames are equal only when the
        // jitter never reaches a ramp between pixels.
        auto a = capture(1, &w, &h), b = capture(2);
        ASSERT_EQ(1280u, w);
        ASSERT_EQ(4u, h);
        // The left half of the picture holds the one-pixel stripes; the right half holds grey
        // steps, which would not count as full edges.
        int edges = sharpEdges(a, w, h, 8, w / 2);
        bool steady = a == b;
        // The model samples mid-pixel at phase 13, and two steps either side still miss the ramps.
        // Phase 29 is 16 of 32 steps away, half a pixel, which puts the samples on the boundaries.
        int off = std::abs(phase - 13);
        EXPECT_EQ(off <= 2, steady) << "phase " << phase;
        if (off <= 2) {
            EXPECT_EQ(255, a[(1 * w + 5) * 3 + 1]) << "white stripe, phase " << phase;
            EXPECT_EQ(0, a[(1 * w + 6) * 3 + 1]) << "black stripe, phase " << phase;
        }
        if (phase == 29) {
            EXPECT_EQ(0, edges) << "samples on the pixel boundaries";
        }
        best = std::max(best, edges);
        if (off <= 2) {
            // best already includes this phase, so equality means that no earlier phase had more
            // edges; the check after the loop settles the absolute number.
            EXPECT_EQ(best, edges);
        }
    }
    EXPECT_EQ(4 * 631 * 3, best) << "every stripe edge";
}

TEST_F(Analog, GainClipsAndOffsetLiftsBlack)
{
    make();
    init();
    vga_params p = measureAndApply(kSxga, 4);
    // Samples mid-pixel, so the levels below depend on gain and offset and not on the ramps.
    p.phase = 13;
    struct {
        // A larger gain parameter amplifies less, since the chip value is its inverse. Offset 31
        // is neutral and one step moves the output by one code: 36 lifts black to 5, and 20 lowers
        // white by 11 to 244.
        uint8_t gain, offset;
        int white, black, greys;
    } cases[] = {
        { 170, 31, 255, 0, 32 }, // the untuned gain: white at the top, every grey step apart
        { 202, 31, 234, 0, 32 }, // the widest range: white short of the top
        { 138, 31, 255, 0, 30 }, // the narrowest: the top steps clip together
        { 170, 36, 255, 5, 32 },
        { 170, 20, 244, 0, 31 }, // the darkest steps clip to black
    };
    for (auto& c : cases) {
        memset(p.gain, c.gain, 3);
        memset(p.offset, c.offset, 3);
        ASSERT_EQ(0, adc_setparameters(adc_, &p));
        uint32_t w, h;
        auto img = capture(1, &w, &h);
        // A set keeps distinct codes, so steps that clip to the same value count once: 32 means
        // that every step survived.
        std::set<int> greys;
        for (uint32_t x = w / 2; x < w - 4; x++)
            greys.insert(img[(1 * w + x) * 3]);
        EXPECT_EQ(c.white, img[(1 * w + 5) * 3]) << int(c.gain) << "/" << int(c.offset);
        EXPECT_EQ(c.black, img[(1 * w + 6) * 3]) << int(c.gain) << "/" << int(c.offset);
        EXPECT_EQ(c.greys, int(greys.size())) << int(c.gain) << "/" << int(c.offset);
    }
}

TEST_F(Analog, LineLengthDriftsAcrossTheLine)
{
    make();
    init();
    vga_params p = measureAndApply(kSxga, 4);
    p.phase = 13;
    memset(p.gain, 170, 3);
    int edges[3];
    int i = 0;
    // Four samples too many or too few shift the sampling by about 904 * 4 / 1688, or 2.1 pixels,
    // at the right end of the counted stripes, so parts of the line fall onto ramps and lose their
    // full edges.
    for (int d : { 0, 4, -4 }) {
        vga_params q = p;
        q.htotal = uint16_t(1688 + d);
        ASSERT_EQ(0, adc_setparameters(adc_, &q));
        uint32_t w, h;
        auto img = capture(1, &w, &h);
        // five sixths of the range apart, as the line-length search counts
        edges[i++] = sharpEdges(img, w, h, 8, w / 2, 212);
    }
    EXPECT_EQ(4 * 631 * 3, edges[0]);
    EXPECT_LT(edges[1], edges[0] * 3 / 4);
    EXPECT_LT(edges[2], edges[0] * 3 / 4);
}

// The digitiser's samples one by one, as the model defines them: the
// level under each jittered sample, ramping between pixels, as each
// channel's code. The model works a frame out in bulk and must give the
// same bytes.
int32_t sampleNoise(uint32_t frame, uint32_t line, uint32_t sample)
{
    // Line and sample get 20 bits each below the frame number, so different positions give
    // different seeds while those ranges hold. The mixing steps that follow are those of
    // SplitMix64.
    uint64_t z = (uint64_t(frame) << 40) ^ (uint64_t(line) << 20) ^ sample;
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // Centred on zero, from -32768 to 32767, which is half a pixel either way in the 16.16 fixed
    // point used below.
    return int32_t(z & 0xFFFF) - 32768;
}

std::vector<uint8_t> sampledFrame(isl9800x_model* chip, videoin* vi, uint32_t frame)
{
    // Positions and levels are in 16.16 fixed point. The divisions truncate, so their order is
    // part of the expected result: the comparison is byte for byte.
    const int64_t one = 65536;
    const videoin_signal& s = vi->signal;
    isl9800x_analog a;
    isl9800x_model_get_analog(chip, &a);
    uint32_t ppc = videoin_pixels_per_clock(vi), hstart = videoin_reg16(vi, VI_HSTART);
    uint32_t vstart = videoin_reg16(vi, VI_VSTART), w = (videoin_reg16(vi, VI_HEND) - hstart) * ppc;
    uint32_t n = videoin_reg16(vi, VI_VEND) - vstart;
    // The geometry is read back from the chip and the window registers, so this reference follows
    // what the driver programmed and not the parameters it was given.
    uint32_t samples = uint32_t(isl9800x_model_reg(chip, 0x0E) & 0x3F) << 8 | isl9800x_model_reg(chip, 0x0F);
    // Pixels travelled per sample: exactly 65536 when the line length is right, and 65265 for 1695
    // samples on a 1688 pixel line.
    int64_t period = (int64_t(s.width) + s.hfp + s.hsync + s.hbp) * one / samples;
    int64_t first = int64_t(isl9800x_model_reg(chip, 0x19)) + s.hbp +
                    (vi->format.sync_kind == VI_SYNC_TRILEVEL ? s.hsync : 0);
    // Wraps the distance from the best phase into -16 to 15. Phase 29 against 13 gives -16, which
    // makes the shift below 0, a pixel boundary; phase 13 gives 0 and a shift of half a period.
    int32_t phase = ((isl9800x_model_reg(chip, 0x10) - a.best_phase + 16) & 31) - 16;
    int64_t shift = period / 2 + period * phase / 32, rise = a.rise * (one / 32), half = rise / 2;
    int32_t origin = s.vbp + (vi->format.vsync_positive ? s.vsync : 0), fields = s.interlaced ? 2 : 1;
    int32_t field = s.interlaced ? int32_t(frame & 1) : 0;
    auto level = [&](int64_t j, int32_t y) -> int64_t {
        // Left and right of the picture the level is black. The row is not checked here, so
        // callers must have y within the picture, as the loop below does.
        return j < 0 || j >= s.width ? 0 : int64_t(isl9800x_model_level(vi, uint32_t(j), uint32_t(y))) * one;
    };
    std::vector<uint8_t> out(size_t(w) * n * 3);
    for (uint32_t l = 0; l < n; l++) {
        // Rows of a field are two picture lines apart: with the window starting at the first
        // active line, even frames give 0, 2, 4 and odd frames 1, 3, 5.
        int32_t y = (int32_t(vstart + l) - origin) * fields + field;
        for (uint32_t i = 0; i < w; i++) {
            uint32_t k = (hstart + vi->hstart_bias) * ppc + i;
            int64_t x = int64_t(k) * period + shift + int64_t(sampleNoise(frame, vstart + l, k)) * a.jitter / 16;
            // Division truncates toward zero, so negative positions need the adjustment to round
            // down; otherwise the fraction f would fall outside 0 to one. For x = -1 the pixel is
            // -1 and f is 65535.
            int64_t p = x >= 0 ? x / one : (x - one + 1) / one, f = x - p * one, j = p - first, v = 0;
            if (y >= 0 && y < s.height) {
                v = level(j, y);
                // Half of the ramp lies on each side of a pixel boundary, starting from an even
                // mix at f = 0 and reaching the pixel's own level at f = half. A rise of 0 must
                // skip this, as it is the divisor. With a rise of 48, longer than a pixel, this
                // range and the next one overlap and this one is taken first.
                if (rise && f < half) {
                    int64_t t = f * one / rise + one / 2;
                    v = (level(j - 1, y) * (one - t) + v * t) / one;
                } else if (rise && f > one - half) {
                    // Mirrors the other half: t grows from 0 to one half at the right boundary,
                    // where it meets the next pixel's ramp.
                    int64_t t = (f - one) * one / rise + one / 2;
                    v = (v * (one - t) + level(j + 1, y) * t) / one;
                }
            }
            for (int c = 0; c < 3; c++)
                out[(size_t(l) * w + i) * 3 + c] = isl9800x_model_code(chip, c, int32_t(v * a.white_mv[c] / 255 / one));
        }
    }
    return out;
}

TEST_F(Analog, FramesMatchTheSampleBySampleModel)
{
    make();
    init();
    const isl9800x_analog standard{ { 700, 700, 700 }, 13, 20, 4 };
    struct {
        const char* what;
        const AnalogSignal* signal;
        isl9800x_analog analog;
        // Phase, gain and offset are set as given, while htotal, hstart and vstart are added to
        // the measured values, so 0 keeps the measurement.
        int phase, htotal, hstart, vstart, gain, offset;
    } cases[] = {
        { "tuned", &kSxga, standard, 13, 0, 0, 0, 170, 31 },
        { "samples on the pixel boundaries", &kSxga, standard, 29, 0, 0, 0, 170, 31 },
        { "sharp edges, no jitter", &kSxga, { { 700, 700, 700 }, 13, 0, 0 }, 7, 0, 0, 0, 170, 31 },
        { "ramps longer than a pixel, wide jitter", &kSxga, { { 700, 700, 700 }, 5, 48, 31 }, 20, 0, 0, 0, 170, 31 },
        { "uneven whites, clipping gain, lifted black", &kSxga, { { 650, 900, 300 }, 13, 20, 4 }, 13, 0, 0, 0, 138, 36 },
        { "a line too long, window from the blanking", &kSxga, standard, 13, 7, -200, -20, 170, 20 },
        { "a line too short, window past the right edge", &kVga, standard, 3, -9, 40, 0, 170, 31 },
        { "tri-level sync, fields", &k1080iComponent, standard, 13, 0, 0, 0, 170, 31 },
    };
    for (auto& c : cases) {
        setSignal(c.signal->s, c.signal->f);
        settle();
        vga_params p{};
        ASSERT_EQ(1, adc_measure_mode(adc_, &p)) << c.what;
        p = windowParams(p);
        isl9800x_model_set_analog(chip_, &c.analog);
        p.phase = uint8_t(c.phase);
        p.htotal = uint16_t(p.htotal + c.htotal);
        p.hstart = uint16_t(p.hstart + c.hstart);
        p.vstart = uint8_t(p.vstart + c.vstart);
        memset(p.gain, c.gain, 3);
        memset(p.offset, c.offset, 3);
        ASSERT_EQ(0, adc_setparameters(adc_, &p)) << c.what;
        // Two frames cover different jitter and, for the interlaced signal, both fields.
        for (uint32_t frame : { 1u, 2u }) {
            std::vector<uint8_t> got(size_t(4096) * 2048 * 3);
            uint32_t w = 0, h = 0;
            ASSERT_EQ(0, isl9800x_model_capture(chip_, frame, got.data(), got.size(), &w, &h)) << c.what;
            got.resize(size_t(w) * h * 3);
            std::vector<uint8_t> want = sampledFrame(chip_, block(0), frame);
            // The sizes must agree before the loop below, which indexes want up to the length of
            // got.
            ASSERT_EQ(want.size(), got.size()) << c.what;
            size_t at = 0;
            // Finds the first difference and reports it once, instead of one failure for each byte
            // of a large frame.
            while (at < got.size() && got[at] == want[at])
                at++;
            EXPECT_EQ(got.size(), at) << c.what << ", frame " << frame << ": first difference at sample " << at / 3
                                      << " of " << w << "x" << h;
        }
    }
}

TEST_F(Analog, CaptureNeedsAWindow)
{
    std::vector<uint8_t> out(16);
    uint32_t w, h;
    EXPECT_EQ(-1, isl9800x_model_capture(chip_, 1, out.data(), out.size(), &w, &h)) << "nothing programmed";
    make();
    init();
    measureAndApply(kSxga, 4);
    // The window needs 1280 * 4 * 3 = 15360 bytes and the buffer has 16.
    EXPECT_EQ(-1, isl9800x_model_capture(chip_, 1, out.data(), out.size(), &w, &h)) << "too small a buffer";
}

} // namespace

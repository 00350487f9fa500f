// The composite and S-Video decoder front end against the decoder model on
// the test card's bus: the firmware patch, lock and colour standards of
// composite and S-Video signals, the input property and the capture
// window of the built-in modes.
#include "frontend_fixture.h"
#include "tvp5150.h"

#include <merlin/adc_tvp5150.h>

namespace {

// Puts a decoder model at address 0x5D of the fixture's bus. A test first builds the front end
// with make(), mostly runs init(), then connects signals to the model's pins and looks at results
// through the adc calls, the model's registers or the FPGA's register block.
class Decoder : public FrontEnd {
protected:
    void SetUp() override
    {
        FrontEnd::SetUp();
        // A fatal assertion in the base's SetUp only returns from that function, so without this
        // check the model would be put on a bus that may not exist.
        if (HasFatalFailure())
            return;
        chip_ = tvp5150_model_new(bus_, 0x5D);
        // Registered as soon as the model exists, so it is freed even when the test stops at an
        // assertion.
        atTearDown([this] { tvp5150_model_free(chip_); });
    }
    adc* make() { return use(adc_TVP5150_create_default(&grabber_, &config_)); }
    void init()
    {
        vga_params none{};
        ASSERT_EQ(0, adc_init(adc_, &none));
    }
    // Writes register 0x00 past the property code, so a test can choose 2 (S-Video), a value that
    // property 0 does not write in these tests.
    void input(uint8_t value) { ASSERT_EQ(0, i2c_write(board_, 0x5D, 0x00, &value, 1)); }

    adc_io_config config_{ 2, 1, 0, 0 };
    tvp5150_model* chip_ = nullptr;
};

TEST_F(Decoder, CreatorsAndDescriptor)
{
    adc* a = make();
    ASSERT_NE(nullptr, a);
    EXPECT_STREQ("TVP5150", a->desc->name);
    EXPECT_EQ(0x10u, adc_flags(a));
    EXPECT_EQ(0u, a->desc->params_size);
    EXPECT_STREQ("TVP5150", a->io->type->name);
    EXPECT_EQ(0x5D, a->io->addr);
    EXPECT_EQ(&config_, a->io->config);
    // Only the low byte of the address counts, and a low byte of zero selects the default: 0 and
    // 0x100 both give 0x5D, while 0x15C below gives 0x5C.
    for (int32_t addr : { 0, 0x100 }) {
        adc_io* io = adc_TVP5150_io_create(board_, nullptr, addr);
        EXPECT_EQ(0x5D, io->addr) << addr;
        adc_io_free(io);
    }
    adc_io* io = adc_TVP5150_io_create(board_, nullptr, 0x15C);
    EXPECT_EQ(0x5C, io->addr);
    // The io is not freed on its own here, unlike in the loop above: it now belongs to the front
    // end and goes with it.
    adc_free(adc_TVP5150_create(&grabber_, io));
    EXPECT_EQ(nullptr, adc_TVP5150_create(&grabber_, nullptr));
}

TEST_F(Decoder, PreinitRestartsTheDecoder)
{
    make();
    int64_t t0 = ksim_clock_ns();
    adc_io_preinit(adc_->io);
    EXPECT_GE(msSince(t0), 10);
    EXPECT_EQ(1, tvp5150_model_restarts(chip_));
}

TEST_F(Decoder, InitSendsThePatchOnlyWhenItDoesNotRun)
{
    make();
    // Both registers start with bits set, to show what init keeps and clears: capture gains bit
    // 0x04 (0x11 becomes 0x15), analog goes from 0x03 to 0.
    block()->regs[VI_CAPTURE] = 0x11;
    block()->regs[VI_ANALOG] = 0x03;
    init();
    EXPECT_EQ(uint32_t(TVP5150_FIRMWARE_SIZE), tvp5150_model_patch_bytes(chip_));
    EXPECT_TRUE(tvp5150_model_patch_running(chip_)) << "a whole patch, its check passed";
    EXPECT_EQ(2, tvp5150_model_restarts(chip_));
    EXPECT_EQ(0x2D, tvp5150_model_reg(chip_, 0x03));
    EXPECT_EQ(0x15, fpgaReg(VI_CAPTURE));
    EXPECT_EQ(0, fpgaReg(VI_ANALOG));
    EXPECT_EQ(0x01, fpgaReg(VI_PHASE));
    EXPECT_EQ(2, fpgaWrites(VI_PHASE)) << "0, then 1";
    EXPECT_EQ(1, fpgaReg(VI_SAMPLING));

    // a decoder that runs the patch already (a warm start) gets none
    long bytes = tvp5150_model_writes(chip_, 0x7E);
    init();
    EXPECT_EQ(bytes, tvp5150_model_writes(chip_, 0x7E));
    // One write in each of the two inits: the warm start skips the patch but still sets this
    // register.
    EXPECT_EQ(2, tvp5150_model_writes(chip_, 0x03));
}

TEST_F(Decoder, StandardsOfCompositeAndSVideo)
{
    // A result of 1 means a new mode. A signal that locks with a standard outside the supported
    // ones gives -EMEDIUMTYPE, and no lock on the selected pin gives -ENOMEDIUM.
    struct {
        const char* what;
        uint8_t input;
        int pin_a, pin_b;
        uint8_t standard;
        int result, height;
        uint32_t vfreq;
    } cases[] = {
        { "composite, 525-line standard 1", 0, TVP5150_PIN_COMPOSITE, TVP5150_PIN_NONE, 1, 1, 480, 59940 },
        { "composite, 525-line standard 9", 0, TVP5150_PIN_COMPOSITE, TVP5150_PIN_NONE, 9, 1, 480, 59940 },
        { "composite, 625-line standard 3", 0, TVP5150_PIN_COMPOSITE, TVP5150_PIN_NONE, 3, 1, 576, 50000 },
        { "composite, 625-line standard 5", 0, TVP5150_PIN_COMPOSITE, TVP5150_PIN_NONE, 5, 1, 576, 50000 },
        { "composite, 625-line standard 7", 0, TVP5150_PIN_COMPOSITE, TVP5150_PIN_NONE, 7, 1, 576, 50000 },
        { "composite, 625-line standard 11", 0, TVP5150_PIN_COMPOSITE, TVP5150_PIN_NONE, 11, 1, 576, 50000 },
        { "composite on the second pin", 1, TVP5150_PIN_NONE, TVP5150_PIN_COMPOSITE, 11, 1, 576, 50000 },
        { "S-Video, 525 lines", 2, TVP5150_PIN_LUMA, TVP5150_PIN_CHROMA, 1, 1, 480, 59940 },
        { "S-Video, 625 lines", 2, TVP5150_PIN_LUMA, TVP5150_PIN_CHROMA, 3, 1, 576, 50000 },
        { "S-Video's luma decoded as composite", 0, TVP5150_PIN_LUMA, TVP5150_PIN_CHROMA, 3, -EMEDIUMTYPE, 0, 0 },
        { "an unsupported standard", 0, TVP5150_PIN_COMPOSITE, TVP5150_PIN_NONE, 2, -EMEDIUMTYPE, 0, 0 },
        { "no standard", 0, TVP5150_PIN_COMPOSITE, TVP5150_PIN_NONE, 0, -EMEDIUMTYPE, 0, 0 },
        { "nothing on the pin decoded", 1, TVP5150_PIN_COMPOSITE, TVP5150_PIN_NONE, 1, -ENOMEDIUM, 0, 0 },
    };
    make();
    init();
    for (auto& c : cases) {
        // Both pins are set for every case, with TVP5150_PIN_NONE where one is unused; otherwise
        // the signal of the case before would still be there.
        tvp5150_model_connect(chip_, 0, c.pin_a, c.standard);
        tvp5150_model_connect(chip_, 1, c.pin_b, c.standard);
        input(c.input);
        vga_params p{};
        // A stale width, so that the zero expected after a failed measurement proves the record
        // was cleared.
        p.width = 99;
        EXPECT_EQ(c.result, adc_measure_mode(adc_, &p)) << c.what;
        EXPECT_EQ(2, p.raw_length) << c.what;
        EXPECT_EQ(c.height, p.height) << c.what;
        if (c.result < 0) {
            EXPECT_EQ(0, p.width) << c.what << ": cleared";
            continue;
        }
        EXPECT_EQ(720, p.width) << c.what;
        EXPECT_EQ(2, p.vinterlace) << c.what;
        EXPECT_EQ(c.vfreq, p.vfreq) << c.what;
        EXPECT_EQ(uint32_t(ADC_MODE_DECODER), p.measure_status) << c.what;
        // The record still holds the mode just found, so measuring the same signal again returns 0
        // instead of 1.
        EXPECT_EQ(0, adc_measure_mode(adc_, &p)) << c.what << ": unchanged";
    }
}

TEST_F(Decoder, LockNeedsBothBits)
{
    make();
    init();
    tvp5150_model_connect(chip_, 0, TVP5150_PIN_COMPOSITE, 9);
    vga_params p{};
    ASSERT_EQ(1, adc_measure_mode(adc_, &p));
    // Lock takes both bits of 0x06 in the status byte: dropping 0x02 leaves 0x04, dropping 0x04
    // leaves 0x02, and neither is enough.
    for (uint8_t dropped : { 0x02, 0x04 }) {
        tvp5150_model_drop_lock(chip_, dropped);
        // The pass before cleared the width, so it is set again to make the check below mean
        // something.
        p.width = 720;
        EXPECT_EQ(-ENOMEDIUM, adc_measure_mode(adc_, &p)) << int(dropped);
        EXPECT_EQ(0, p.width);
        EXPECT_EQ(0x06 & ~dropped, p.raw[p.raw_length - 2]);
    }
}

TEST_F(Decoder, FailedReadsLeaveTheirErrorInTheRecord)
{
    make();
    uint8_t record[2];
    EXPECT_EQ(-EINVAL, TVP5150_io_get_timings(adc_->io, record, 1));
    ksim_i2c_set_nack(bus_, 0x5D, 1);
    EXPECT_EQ(2, TVP5150_io_get_timings(adc_->io, record, 2));
    // The read still returns its length of 2, and the error sits in the bytes: -EIO is -5, stored
    // as 0xFB. Masked with the lock bits 0x06 that leaves 0x02, so the measurement below sees no
    // lock.
    EXPECT_EQ(uint8_t(-EIO), record[0]);
    EXPECT_EQ(uint8_t(-EIO), record[1]);
    vga_params p{};
    EXPECT_EQ(-ENOMEDIUM, adc_measure_mode(adc_, &p));
    uint32_t v = 5;
    EXPECT_EQ(-EIO, adc_property_get(adc_, 0, &v));
    // A failed get overwrites the caller's 5 with all ones rather than leaving it.
    EXPECT_EQ(0xFFFFFFFFu, v);
    ksim_i2c_set_nack(bus_, 0x5D, 0);
}

TEST_F(Decoder, InputProperty)
{
    make();
    EXPECT_EQ(7u, adc_property_support(adc_, 0)) << "read, write, route the board first";
    EXPECT_EQ(3u, adc_property_support(adc_, 2));
    EXPECT_EQ(0u, adc_property_support(adc_, 1));
    struct {
        uint8_t reg;
        uint32_t value;
    } reads[] = { { 1, 0 }, { 0, 1 }, { 2, 1 } };
    // Register and property values run opposite ways: register 1 reads as 0, while registers 0 and
    // 2 both read as 1. Setting the property to 1 therefore writes register 0, as checked below.
    for (auto& r : reads) {
        input(r.reg);
        uint32_t v = 9;
        EXPECT_EQ(0, adc_property_get(adc_, 0, &v)) << int(r.reg);
        EXPECT_EQ(r.value, v) << int(r.reg);
    }
    uint32_t v = 0;
    EXPECT_EQ(0, adc_property_get(adc_, 2, &v));
    EXPECT_EQ(3u, v);
    EXPECT_EQ(-EINVAL, adc_property_get(adc_, 1, &v));
    EXPECT_EQ(-EINVAL, adc_property_get(adc_, 0, nullptr));

    EXPECT_EQ(0, adc_property_set(adc_, 0, 0));
    EXPECT_EQ(1, tvp5150_model_reg(chip_, 0x00));
    EXPECT_EQ(0, adc_property_set(adc_, 0, 1));
    EXPECT_EQ(0, tvp5150_model_reg(chip_, 0x00));
    long writes = tvp5150_model_writes(chip_, 0x00);
    EXPECT_EQ(-EINVAL, adc_property_set(adc_, 0, 2));
    EXPECT_EQ(-EINVAL, adc_property_set(adc_, 2, 3));
    EXPECT_EQ(writes, tvp5150_model_writes(chip_, 0x00)) << "refused values write nothing";
}

TEST_F(Decoder, ParametersProgramTheFieldWindow)
{
    make();
    init();
    tvp5150_model_connect(chip_, 0, TVP5150_PIN_COMPOSITE, 1);
    vga_params m{};
    ASSERT_EQ(1, adc_measure_mode(adc_, &m));
    EXPECT_EQ(858, m.htotal);
    EXPECT_EQ(134, m.hstart);
    EXPECT_EQ(20, m.vstart);
    vga_params p = windowParams(m);
    // Cleared after init has set it, so the 1 expected at the end must come from
    // adc_setparameters.
    block()->regs[VI_SAMPLING] = 0;
    ASSERT_EQ(0, adc_setparameters(adc_, &p));
    // Horizontal positions are in units of two pixels: start 134 / 2 = 67, and the width of 720
    // adds 360. Vertically a field has half of the 480 lines, so the end is 20 + 240 = 260.
    EXPECT_EQ(67u, videoin_reg16(block(), VI_HSTART));
    EXPECT_EQ(67u + 360, videoin_reg16(block(), VI_HEND));
    EXPECT_EQ(20u, videoin_reg16(block(), VI_VSTART));
    EXPECT_EQ(260u, videoin_reg16(block(), VI_VEND)) << "a field's lines";
    EXPECT_EQ(53u, videoin_reg16(block(), VI_FIELD_START));
    EXPECT_EQ(265u, videoin_reg16(block(), VI_FIELD_END));
    EXPECT_EQ(1, fpgaReg(VI_SAMPLING));
}

} // namespace

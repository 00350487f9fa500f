// The TLV320 codec io against the chip's model on the board's I2C bus:
// set-up, rates and the PLL, the DC filter, sample codes, the stored
// format, gain maps, mute, input routing, mixing and the filter switch.
#include "audio_fixture.h"
#include "tlv320.h"

#include <merlin/acodec_tlv320.h>

#include <memory>
#include <vector>

namespace {

using Io = std::unique_ptr<acodec_io, IoDeleter>;

// The tests create an io on the model's address, call it through acodec_io, and compare the
// model's registers, write counts and log lines with the expected values. All ios of a test talk
// to the same chip, so initialising a second one resets what the first had set up. The helpers
// full() and basic() choose between the two gain maps: the full map combines attenuator and gain
// register, the basic one uses the gain register alone. Programming a format switches the ADCs
// off, sets dividers, PLL and word length, and loads the filter last, and several tests depend on
// that order.
const uint8_t kAddr = 0x18;

// Keeps the chip model and the helpers that read levels back out of its registers.
class Tlv320 : public AudioBoard {
protected:
    void SetUp() override
    {
        AudioBoard::SetUp();
        chip_ = tlv320_model_new(bus_, kAddr);
    }
    void TearDown() override
    {
        tlv320_model_free(chip_);
        AudioBoard::TearDown();
    }
    uint8_t reg(uint8_t r, int page = 0) const { return tlv320_model_reg(chip_, page, r); }
    long writes(uint8_t r, int page = 0) const { return tlv320_model_writes(chip_, page, r); }
    // Sums the writes over both pages, to prove that a call touched nothing beyond the registers
    // counted singly.
    long allWrites() const
    {
        long n = 0;
        for (int page = 0; page < 2; page++)
            for (int r = 0; r < 128; r++)
                n += tlv320_model_writes(chip_, page, uint8_t(r));
        return n;
    }
    Io full(const ainput_list& inputs = ainputs_tlv320_bi)
    {
        Io io(acodec_io_create_TLV320_full(board_, kAddr, &inputs));
        EXPECT_EQ(0, acodec_io_init(io.get()));
        return io;
    }
    Io basic(const ainput_list& inputs = ainputs_tlv320)
    {
        Io io(acodec_io_create_TLV320(board_, kAddr, &inputs));
        EXPECT_EQ(0, acodec_io_init(io.get()));
        return io;
    }
    int setFormat(acodec_io* io, uint32_t rate, uint32_t code = 3, uint32_t channels = 2)
    {
        aformat f{ channels, rate, code };
        return acodec_io_set_format(io, &f);
    }
    // The channel's level in half decibels on the line path (attenuator
    // in 1.5 dB steps, then the gain register).
    int lineHalfDb(int channel) const
    {
        return (reg(channel ? 16 : 15) & 0x7F) - 3 * ((reg(channel ? 22 : 19) >> 3) & 0xF);
    }
    // As on the line pins, but the attenuators sit in other registers: the left one in the high
    // nibble of 17, the right one in the low nibble of 18. A nibble of 8 with gain 0 gives -24,
    // which is -12 dB.
    int mic3HalfDb(int channel) const
    {
        int att = channel ? reg(18) & 0xF : reg(17) >> 4;
        return (reg(channel ? 16 : 15) & 0x7F) - 3 * att;
    }

    tlv320_model* chip_ = nullptr;
};

TEST_F(Tlv320, InitResetsTheChipAndSetsItUpWithTheAdcsDown)
{
    verbose();
    // A mute bit and a gain left over from before, so that the 0x00 expected below shows they are
    // really cleared.
    tlv320_model_set_reg(chip_, 0, 15, 0x9F);
    int64_t t0 = ksim_clock_ns();
    Io io(acodec_io_create_TLV320(board_, kAddr, &ainputs_tlv320));
    ASSERT_TRUE(io);
    EXPECT_STREQ("TLV320", acodec_io_name(io.get()));
    EXPECT_EQ(ACODEC_IO_ANY_FORMAT, io->caps);
    EXPECT_EQ(0, acodec_io_init(io.get()));
    EXPECT_GE(ksim_clock_ns() - t0, 10000000) << "10 ms after the reset";
    EXPECT_EQ(1u, tlv320_model_resets(chip_));

    const struct {
        uint8_t reg, value;
    } want[] = {
        { 8, 0xC0 }, { 19, 0xFB }, { 24, 0xF8 }, { 21, 0xF8 }, { 22, 0xFB }, { 17, 0xFF }, { 18, 0xFF },
        { 25, 0x00 }, { 15, 0x00 }, { 16, 0x00 }, { 107, 0xC0 }, { 12, 0x50 },
    };
    for (auto w : want)
        EXPECT_EQ(w.value, reg(w.reg)) << "register " << int(w.reg);
    // The ADCs stay down until an input or a format is set.
    EXPECT_FALSE(tlv320_model_adc_powered(chip_, 0));
    EXPECT_FALSE(tlv320_model_adc_powered(chip_, 1));
    EXPECT_TRUE(logged("TLV320[0x18]: init\n"));
    EXPECT_TRUE(logged("TLV320[0x18]: tlv320_i2c_setreg: input 0 reg 01 <- 80\n"));
}

TEST_F(Tlv320, EachRateGetsItsDividerAndPllAndTheAdcRunsAtIt)
{
    struct Case {
        uint32_t rate;
        int result;
        uint8_t divider; // register 2
        bool fsref44;
        bool dual;
    } cases[] = {
        { 8000, 0, 0xAA, false, false },   { 11025, 0, 0x66, true, false },   { 16000, -22, 0x44, false, false },
        { 22050, 0, 0x22, true, false },   { 32000, -22, 0x11, false, false }, { 44100, 0, 0x00, true, false },
        { 48000, 0, 0x00, false, false },  { 88200, -22, 0x00, true, true },   { 96000, -22, 0x00, false, true },
    };
    Io io = full();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        // The filter comes last, so a rate without a row fails with clocks, word length and power
        // already set. That is why the checks below hold for those rates as well.
        EXPECT_EQ(c.result, setFormat(io.get(), c.rate)) << "no filter row for the rates outside the list";
        EXPECT_EQ(c.divider, reg(2));
        EXPECT_EQ(c.fsref44, (reg(7) & 0x80) != 0);
        EXPECT_EQ(c.dual, (reg(7) & 0x60) == 0x60);
        EXPECT_EQ(0, reg(101));
        // 16 MHz * J.D / P * R = 2048 fsref: 6.144 for 48 kHz, 5.6448 for 44.1 kHz.
        EXPECT_EQ(0x81, reg(3) & 0x87) << "PLL on, P 1";
        EXPECT_EQ(1, reg(11));
        EXPECT_EQ(c.fsref44 ? 5 : 6, reg(4) >> 2);
        // The fraction has 14 bits, the upper eight in register 5 and the lower six in bits 2 to 7
        // of register 6. 1440 is 22 * 64 + 32, so the registers hold 22 and 0x80. With it 16 MHz *
        // 6.1440 = 98.304 MHz, which is 2048 * 48000.
        EXPECT_EQ(c.fsref44 ? 6448 : 1440, reg(5) << 6 | reg(6) >> 2);
        EXPECT_EQ(c.rate, tlv320_model_adc_rate(chip_));
        EXPECT_TRUE(tlv320_model_adc_powered(chip_, 0) && tlv320_model_adc_powered(chip_, 1));
        EXPECT_EQ(16, tlv320_model_word_bits(chip_));
        // A failed call must not leave page 1 selected, or the next register access would go to
        // the wrong page.
        EXPECT_EQ(0, tlv320_model_page(chip_));
    }
}

TEST_F(Tlv320, TheDcFilterRowOfTheRateGoesToBothChannelsOnPage1)
{
    struct Row {
        uint32_t rate;
        uint16_t n0, n1, d1;
    } rows[] = {
        { 8000, 0x7F7E, 0x8082, 0x7EFE },  { 11025, 0x7FA1, 0x805F, 0x7F44 }, { 22050, 0x7FD0, 0x8030, 0x7FA1 },
        { 44100, 0x7FE7, 0x8019, 0x7FD0 }, { 48000, 0x7FE9, 0x8017, 0x7FD4 },
    };
    verbose();
    Io io = full();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.rate);
        ASSERT_EQ(0, setFormat(io.get(), r.rate));
        const uint16_t words[3] = { r.n0, r.n1, r.d1 };
        for (int ch = 0; ch < 2; ch++)
            for (int k = 0; k < 3; k++) {
                // High byte first, six registers to a channel: left from 65, right from 71. The d1
                // word of the right channel is at 65 + 6 + 4 = 75 and 76.
                EXPECT_EQ(words[k] >> 8, reg(uint8_t(65 + 6 * ch + 2 * k), 1));
                EXPECT_EQ(words[k] & 0xFF, reg(uint8_t(66 + 6 * ch + 2 * k), 1));
            }
        EXPECT_EQ(0, tlv320_model_page(chip_)) << "back on page 0";
    }
    EXPECT_TRUE(logged("TLV320[0x18]: io_set_filter 48000Hz N0=0x7fe9 N1=0x8017 D1=0x7fd4\n"));

    tlv320_model_clear_writes(chip_);
    EXPECT_EQ(-22, setFormat(io.get(), 32000));
    // Register 0 selects the page, so no write to it means the row is looked up before the page is
    // changed.
    EXPECT_EQ(0, writes(0)) << "no page change for a rate without a row";
    EXPECT_EQ(0, writes(65, 1));
}

TEST_F(Tlv320, SampleCodesSetTheWordLengthAndOthersAreRefused)
{
    Io io = full();
    // Bits outside the word length field, to be found again after each change.
    tlv320_model_set_reg(chip_, 0, 9, 0x05);
    const struct {
        uint32_t code;
        int bits;
    } cases[] = { { 3, 16 }, { 7, 24 }, { 11, 32 }, { 3, 16 } };
    // The list returns to code 3 at the end to show that the field is cleared before it is set,
    // not just added to.
    for (auto c : cases) {
        EXPECT_EQ(0, setFormat(io.get(), 48000, c.code)) << c.code;
        EXPECT_EQ(c.bits, tlv320_model_word_bits(chip_));
        EXPECT_EQ(0x05, reg(9) & 0xCF) << "the other bits kept";
    }
    ASSERT_EQ(0, setFormat(io.get(), 48000, 7));
    // The length is in bits 4 and 5; 24 bits is the value 2 there.
    EXPECT_EQ(0x20, reg(9) & 0x30);

    tlv320_model_clear_writes(chip_);
    for (uint32_t code : { 1u, 5u, 0u }) {
        EXPECT_EQ(-22, setFormat(io.get(), 48000, code)) << code;
        // The ADCs ran after the format above. They are switched off before the code is checked,
        // so a refused format stops capture too.
        EXPECT_FALSE(tlv320_model_adc_powered(chip_, 0)) << "the ADCs stay off";
    }
    EXPECT_EQ(0, writes(9));
    EXPECT_EQ(0, writes(4)) << "nothing programmed";
}

TEST_F(Tlv320, ARepeatedFormatOnlyPowersTheAdcsBackOn)
{
    verbose();
    Io io = full();
    ASSERT_EQ(0, setFormat(io.get(), 44100));
    tlv320_model_clear_writes(chip_);
    EXPECT_EQ(0, setFormat(io.get(), 44100));
    // One write for power off and one for power on, for each channel's register.
    EXPECT_EQ(2, writes(19));
    EXPECT_EQ(2, writes(22));
    EXPECT_EQ(4, allWrites()) << "off and on again, nothing else";

    EXPECT_EQ(0, acodec_io_set_format(io.get(), nullptr));
    EXPECT_FALSE(tlv320_model_adc_powered(chip_, 0));
    EXPECT_FALSE(tlv320_model_adc_powered(chip_, 1));
    EXPECT_TRUE(logged("TLV320[0x18]: stopped\n"));
    aformat zero{ 2, 0, 3 };
    EXPECT_EQ(0, acodec_io_set_format(io.get(), &zero)) << "rate 0 stops too";
    tlv320_model_clear_writes(chip_);
    EXPECT_EQ(0, setFormat(io.get(), 44100));
    // The power-off writes are made even though the ADCs are already down, so the count is the
    // same four.
    EXPECT_EQ(4, allWrites()) << "a stop keeps the programmed format";
    EXPECT_EQ(44100u, tlv320_model_adc_rate(chip_));
    EXPECT_TRUE(logged("TLV320[0x18]: format 44100 Hz, 2 ch\n"));
}

TEST_F(Tlv320, AFormatIsKeptOnlyOnceTheChipTookAllOfIt)
{
    verbose();
    Io io = full();
    // The page select fails: the coefficients never reach the chip.
    tlv320_model_stick_page(chip_, 1);
    EXPECT_EQ(-22, setFormat(io.get(), 48000));
    EXPECT_TRUE(logged("TLV320[0x18]: Failed to select page 1 register\n"));
    tlv320_model_stick_page(chip_, 0);
    tlv320_model_clear_writes(chip_);
    EXPECT_EQ(0, setFormat(io.get(), 48000)) << "programmed again, not just powered up";
    // The counters were cleared after the failure, so this write belongs to the second attempt.
    EXPECT_EQ(1, writes(65, 1));
    EXPECT_EQ(0x7F, reg(71, 1));

    // A rate without a filter row fails every time.
    EXPECT_EQ(-22, setFormat(io.get(), 16000));
    // Had the first failure been remembered as the current format, the repeat would take the short
    // way and return 0.
    EXPECT_EQ(-22, setFormat(io.get(), 16000));

    // A failed change leaves nothing stored: the earlier format is
    // programmed again in full.
    ASSERT_EQ(0, setFormat(io.get(), 48000));
    // The two failures differ: code 5 is refused before anything is written, while 16000 is
    // programmed and fails only at the filter.
    EXPECT_EQ(-22, setFormat(io.get(), 8000, 5));
    EXPECT_EQ(-22, setFormat(io.get(), 16000));
    EXPECT_EQ(16000u, tlv320_model_adc_rate(chip_));
    // The chip is at 16000 now. If the io still believed in its earlier 48000, it would only power
    // up and capture at the wrong rate.
    EXPECT_EQ(0, setFormat(io.get(), 48000));
    EXPECT_EQ(48000u, tlv320_model_adc_rate(chip_));

    // The reset of a new init forgets the chip's set-up, and so does the io.
    EXPECT_EQ(0, acodec_io_init(io.get()));
    EXPECT_EQ(0u, tlv320_model_adc_rate(chip_));
    // After the reset a plain power-up would leave the chip without a rate, so init has to drop
    // the stored format.
    EXPECT_EQ(0, setFormat(io.get(), 48000));
    EXPECT_EQ(48000u, tlv320_model_adc_rate(chip_));
}

TEST_F(Tlv320, TheFullMapSpendsTheAttenuatorBelow0dBAndTheGainAbove)
{
    verbose();
    Io io = full(); // Balanced, Unbalanced: the line pins
    ASSERT_EQ(0, acodec_io_set_input(io.get(), 0));
    const struct {
        int value;
        uint8_t pga, att;
    } cases[] = { { 12000, 0x00, 0 }, { 11999, 0x02, 1 }, { 0, 0x00, 8 }, { 71500, 0x77, 0 }, { 6000, 0x00, 4 },
                  { 2000, 0x01, 7 } };
    for (auto c : cases) {
        SCOPED_TRACE(c.value);
        ASSERT_EQ(0, acodec_io_set_volume(io.get(), 0, c.value));
        EXPECT_EQ(c.pga, reg(15));
        EXPECT_EQ(c.att, (reg(19) >> 3) & 0xF);
        // The mask leaves out the attenuator in bits 3 to 6: bit 7 marks the differential input
        // and bit 2 the ADC power.
        EXPECT_EQ(0x87, reg(19) & 0x87) << "differential, powered and the rest kept";
    }
    EXPECT_TRUE(logged("TLV320[0x18]: volume 11999, input 0 (Left)\n"));
    EXPECT_TRUE(logged("TLV320[0x18]: attenuation: pga 0xf val 0x2\n"));
    // Register 0x13 is 19: 0x87 with one attenuator step, 1 << 3, added is 0x8f.
    EXPECT_TRUE(logged("TLV320[0x18]: attenuation: reg 0x13 val 0x8f\n"));
    EXPECT_TRUE(logged("TLV320[0x18]: gain: pga 0xf val 0x77\n"));
    // Turned back before the sweeps, which would log several lines for each of their 287 values.
    kslcom_log_level = logLevel_;
    // Every value: -12 dB plus 0.5 dB per 500, on either pin pair.
    for (int value = 0; value <= 71500; value += 250) {
        ASSERT_EQ(0, acodec_io_set_volume(io.get(), 1, value));
        ASSERT_EQ(-24 + value / 500, lineHalfDb(1)) << value;
    }
    // Its init resets the shared chip, so the earlier io is not used after this.
    Io mic = full(ainputs_tlv320); // Line: the MIC3 pins
    ASSERT_EQ(0, acodec_io_set_input(mic.get(), 0));
    for (int value = 0; value <= 71500; value += 250) {
        ASSERT_EQ(0, acodec_io_set_volume(mic.get(), 0, value));
        ASSERT_EQ(-24 + value / 500, mic3HalfDb(0)) << value;
    }
}

TEST_F(Tlv320, EachChannelKeepsItsOwnLevel)
{
    Io io = full();
    ASSERT_EQ(0, acodec_io_set_input(io.get(), 0));
    ASSERT_EQ(0, acodec_io_set_volume(io.get(), 0, 0));
    ASSERT_EQ(0, acodec_io_set_volume(io.get(), 1, 12000));
    EXPECT_EQ(-24, lineHalfDb(0)) << "left at -12 dB";
    EXPECT_EQ(0, lineHalfDb(1)) << "right at 0 dB";
    // A new input selection keeps them.
    ASSERT_EQ(0, acodec_io_set_input(io.get(), 1));
    EXPECT_EQ(-24, lineHalfDb(0));
    EXPECT_EQ(0, lineHalfDb(1));

    Io mic = full(ainputs_tlv320);
    ASSERT_EQ(0, acodec_io_set_input(mic.get(), 1)); // Microphone
    ASSERT_EQ(0, acodec_io_set_volume(mic.get(), 1, 3000));
    ASSERT_EQ(0, acodec_io_set_volume(mic.get(), 0, 12000));
    EXPECT_EQ(0, mic3HalfDb(0));
    // 3000 / 500 - 24 = -18. The right channel is set first here, so a left change that spilled
    // over would show.
    EXPECT_EQ(-18, mic3HalfDb(1));
}

TEST_F(Tlv320, TheBasicMapIsTheGainRegisterInHalfDecibels)
{
    verbose();
    Io io = basic();
    // Muted first, so that the row for channel 1 can show that a volume change keeps bit 7.
    ASSERT_EQ(0, acodec_io_set_mute(io.get(), 1, 1));
    const struct {
        int channel, value;
        uint8_t reg, want;
    } cases[] = { { 0, 0, 15, 0x00 }, { 0, 499, 15, 0x00 }, { 0, 20000, 15, 40 }, { 1, 10500, 16, 0x80 | 21 } };
    for (auto c : cases) {
        EXPECT_EQ(0, acodec_io_set_volume(io.get(), c.channel, c.value));
        EXPECT_EQ(c.want, reg(c.reg)) << c.value;
    }
    EXPECT_TRUE(logged("TLV320[0x18]: volume 10500, reg 0x95 (Right)\n"));
    EXPECT_EQ(0xFB, reg(19)) << "no attenuator on the basic map";

    Io offset(acodec_io_create_TLV320_custom(board_, kAddr, &ainputs_tlv320, 1000, 0));
    EXPECT_EQ(0, acodec_io_set_volume(offset.get(), 0, 0));
    // The offset of 1000 is in the same units as the volume, so it comes to two steps.
    EXPECT_EQ(2, reg(15)) << "the gain offset is added";

    // Tried above and below the two channels, as the index is signed.
    for (int channel : { 2, -1 }) {
        EXPECT_EQ(-22, acodec_io_set_volume(io.get(), channel, 0));
        EXPECT_EQ(-22, acodec_io_set_mute(io.get(), channel, 0));
    }
    EXPECT_TRUE(logged("TLV320[0x18]: invalid volume channel 2\n"));
    EXPECT_TRUE(logged("TLV320[0x18]: invalid mute channel -1\n"));
}

TEST_F(Tlv320, MuteIsBit7OfTheChannelsGainRegister)
{
    Io io = full();
    ASSERT_EQ(0, acodec_io_set_volume(io.get(), 0, 20000));
    ASSERT_EQ(0, acodec_io_set_volume(io.get(), 1, 30000));
    EXPECT_EQ(0, acodec_io_set_mute(io.get(), 0, 1));
    // On the full map 20000 is 40 - 24 = 16 half decibels, all in the gain register; 30000 gives
    // 36 and 25000 gives 26.
    EXPECT_EQ(0x80 | 16, reg(15));
    EXPECT_EQ(36, reg(16)) << "the other channel untouched";
    // Any value other than 0 mutes; it is not written into the register as it is.
    EXPECT_EQ(0, acodec_io_set_mute(io.get(), 1, 5));
    EXPECT_EQ(0x80 | 36, reg(16));
    EXPECT_EQ(0, acodec_io_set_volume(io.get(), 0, 25000));
    EXPECT_EQ(0x80 | 26, reg(15)) << "a volume change keeps the mute";
    EXPECT_EQ(0, acodec_io_set_mute(io.get(), 0, 0));
    EXPECT_EQ(26, reg(15));
}

TEST_F(Tlv320, EachInputKindIsRoutedToItsPins)
{
    struct Case {
        const ainput_list* list;
        int index;
        std::vector<std::pair<uint8_t, uint8_t>> regs;
    } cases[] = {
        { &ainputs_tlv320, 0, { { 17, 0x0F }, { 18, 0xF0 }, { 19, 0xFF }, { 22, 0xFF }, { 25, 0x00 } } }, // Line
        { &ainputs_tlv320, 1, { { 17, 0x0F }, { 18, 0xF0 }, { 25, 0x80 } } },                           // Microphone
        { &ainputs_tlv320, 2, { { 19, 0xC7 }, { 22, 0xC7 }, { 24, 0xF8 }, { 21, 0xF8 }, { 17, 0xFF }, { 25, 0 } } },
        { &ainputs_tlv320_bi, 1, { { 19, 0x47 }, { 22, 0x47 }, { 24, 0x78 }, { 21, 0x78 } } },        // Unbalanced
    };
    for (const Case& c : cases) {
        // A new io for every row, whose init resets the chip, so no routing is carried over from
        // the row before.
        Io io = basic(*c.list);
        SCOPED_TRACE(c.index);
        EXPECT_EQ(0, acodec_io_set_input(io.get(), c.index));
        for (auto r : c.regs)
            EXPECT_EQ(r.second, reg(r.first)) << "register " << int(r.first);
    }
    Io flat(acodec_io_create_TLV320_custom(board_, kAddr, &ainputs_tlv320_bo, 0, TLV320_FLAG_LINE_0DB));
    EXPECT_EQ(0, acodec_io_set_input(flat.get(), 0));
    // Same input kind as the 0xC7 row, with the attenuator bits at zero.
    EXPECT_EQ(0x87, reg(19)) << "no -12 dB step";
    Io mux(acodec_io_create_TLV320_full_mux(board_, kAddr, &ainputs_tlv320_bo));
    EXPECT_EQ(0, acodec_io_set_input(mux.get(), 0));
    EXPECT_EQ(0x0F, reg(17)) << "the mux variant leaves the MIC3 pins routed";

    verbose();
    Io io = basic();
    // The list has entries 0 to 2, so 3 is the first index past its end.
    EXPECT_EQ(-22, acodec_io_set_input(io.get(), 3));
    EXPECT_EQ(-22, acodec_io_set_input(io.get(), -1));
    // The index is valid here, but the entry is of a kind for which this chip has no pins.
    Io hdmi = basic(ainputs_adv761x);
    EXPECT_EQ(-22, acodec_io_set_input(hdmi.get(), 0));
    EXPECT_TRUE(logged("TLV320[0x18]: input input 3\n"));
    EXPECT_TRUE(logged("TLV320[0x18]: unsupported type 3\n"));
}

TEST_F(Tlv320, MixingFeedsBothPinPairsAndSwitchesTheBias)
{
    // Both flags are needed: mixing for the calls that switch single pin pairs, the full map for
    // the attenuator check further down.
    Io io(acodec_io_create_TLV320_custom(board_, kAddr, &ainputs_tlv320_ubo, 0,
                                         TLV320_FLAG_MIXING | TLV320_FLAG_FULL_MAP));
    ASSERT_EQ(0, acodec_io_init(io.get()));
    ASSERT_EQ(0, acodec_io_set_input(io.get(), 0)); // Unbalanced
    EXPECT_EQ(0x07, reg(19)) << "line pins at 0 dB, single-ended, powered";
    EXPECT_EQ(0x78, reg(21));
    EXPECT_EQ(0x0F, reg(17));
    EXPECT_EQ(0xF0, reg(18));
    EXPECT_EQ(0x00, reg(25));

    EXPECT_EQ(0, acodec_io_tlv320_enable_bias(io.get(), 1));
    EXPECT_EQ(0x80, reg(25));
    EXPECT_EQ(1, acodec_io_tlv320_enabled_bias(io.get()));
    // Pair 0 is the line pins, pair 1 the MIC3 pins.
    EXPECT_EQ(0, acodec_io_tlv320_enable_input(io.get(), 0, 0));
    // All four attenuator bits set disconnect the pins, while the ADC power in bit 2 stays on for
    // the other pair.
    EXPECT_EQ(0x7F, reg(19)) << "line pins off";
    EXPECT_EQ(0, acodec_io_tlv320_enabled_input(io.get(), 0));
    EXPECT_EQ(1, acodec_io_tlv320_enabled_input(io.get(), 1));
    EXPECT_EQ(0x80, reg(25)) << "the bias stays";
    ASSERT_EQ(0, acodec_io_set_volume(io.get(), 0, 6000));
    // 6000 is 12 - 24 = -12 half decibels, four attenuator steps, in the high nibble. A write to
    // register 19 would connect the disabled line pins again.
    EXPECT_EQ(0x4F, reg(17)) << "only the MIC3 attenuator of the enabled pins";
    EXPECT_EQ(0x7F, reg(19));
    EXPECT_EQ(0, acodec_io_tlv320_enable_input(io.get(), 1, 0));
    EXPECT_EQ(0xFF, reg(17));
    EXPECT_EQ(0xFF, reg(18));

    // Only pairs 0 and 1 exist; another index gives -ERANGE.
    EXPECT_EQ(-34, acodec_io_tlv320_enable_input(io.get(), 2, 1));
    EXPECT_EQ(-34, acodec_io_tlv320_enabled_input(io.get(), -1));
    Io plain = full();
    // The same bad index as above gives -EINVAL here, so the mixing flag is checked before the
    // range.
    EXPECT_EQ(-22, acodec_io_tlv320_enable_input(plain.get(), 2, 1)) << "no mixing comes first";
    EXPECT_EQ(-22, acodec_io_tlv320_enable_bias(plain.get(), 1));
    // The lock wrapper has a type of its own and does not pass these chip calls through, so they
    // must be made on the TLV320 io itself.
    Io locked(acodec_io_lock_create(nullptr, acodec_io_create_TLV320(board_, kAddr, &ainputs_tlv320)));
    EXPECT_EQ(-14, acodec_io_tlv320_enable_input(locked.get(), 0, 1)) << "not a TLV320 io";
    EXPECT_EQ(-14, acodec_io_tlv320_enabled_bias(nullptr));
}

TEST_F(Tlv320, TheDcFilterSwitchIsRegister12)
{
    verbose();
    Io io = full();
    const char* const* ids = acodec_io_control_ids(io.get());
    ASSERT_EQ(1, acodec_ids_count(ids));
    EXPECT_STREQ("DCFilter Capture Switch", ids[0]);
    acodec_control_info info{};
    EXPECT_EQ(0, acodec_io_control_info(io.get(), 0, &info));
    EXPECT_EQ(uint32_t(ACODEC_CTL_BOOLEAN), info.kind);

    // Neither 0 nor 1, so that the check shows the value was really written.
    uint64_t on = 9;
    EXPECT_EQ(0, acodec_io_control_get(io.get(), 0, &on));
    EXPECT_EQ(1u, on) << "on after init";
    EXPECT_EQ(0, acodec_io_control_set(io.get(), 0, 0));
    EXPECT_EQ(0, reg(12));
    EXPECT_EQ(0, acodec_io_control_get(io.get(), 0, &on));
    EXPECT_EQ(0u, on);
    // The low 32 bits and a higher one are set: anything but zero counts as on, and the register
    // gets the fixed 0x50.
    EXPECT_EQ(0, acodec_io_control_set(io.get(), 0, 0x1FFFFFFFFull));
    EXPECT_EQ(0x50, reg(12));
    EXPECT_TRUE(logged("TLV320[0x18]: Digital filter on!\n"));
    EXPECT_TRUE(logged("TLV320[0x18]: Digital filter is off\n"));

    EXPECT_EQ(-22, acodec_io_control_get(io.get(), 1, &on));
    EXPECT_TRUE(logged("TLV320[0x18]: No such switch: 1\n"));
    ksim_i2c_set_nack(bus_, kAddr, 1);
    EXPECT_EQ(-5, acodec_io_control_set(io.get(), 0, 1));
    EXPECT_TRUE(logged("TLV320[0x18]: Failed to set digital filter on\n"));
    // The register still holds 0x50 from the last good write, so this 0 comes from the failed
    // read, and the call itself reports no error.
    EXPECT_EQ(0, acodec_io_control_get(io.get(), 0, &on));
    EXPECT_EQ(0u, on) << "off when the register cannot be read";
    // Cleared so that the tear-down finds a bus that answers.
    ksim_i2c_set_nack(bus_, kAddr, 0);
}

TEST_F(Tlv320, ReadErrorsOfTheChipAreReturned)
{
    Io io = full();
    // With no acknowledge from the chip each call must return -EIO; a volume or mute change cannot
    // keep the other bits of a register it failed to read.
    ksim_i2c_set_nack(bus_, kAddr, 1);
    EXPECT_EQ(-5, acodec_io_set_volume(io.get(), 0, 1000));
    EXPECT_EQ(-5, acodec_io_set_mute(io.get(), 0, 1));
    EXPECT_EQ(-5, setFormat(io.get(), 48000));
    // Stopping writes to the chip too, so it can fail like the rest.
    EXPECT_EQ(-5, acodec_io_set_format(io.get(), nullptr));
    ksim_i2c_set_nack(bus_, kAddr, 0);
}

TEST_F(Tlv320, TheCodecOffersFiveStereo16BitRatesAndRefusesOthers)
{
    aformat* list = nullptr;
    // With no place for the list only the number of formats is returned and nothing is allocated.
    EXPECT_EQ(5, acodec_tlv320.get_formats(nullptr, nullptr));
    ASSERT_EQ(5, acodec_tlv320_full.get_formats(nullptr, &list));
    const uint32_t rates[] = { 8000, 11025, 22050, 44100, 48000 };
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(2u, list[i].channels);
        EXPECT_EQ(rates[i], list[i].rate);
        EXPECT_EQ(3u, list[i].format);
    }
    // The list is allocated for the caller, who has to free it.
    mt_kfree(list);
    acodec_io* chip = acodec_io_create_TLV320_full(board_, kAddr, &ainputs_tlv320_bo);
    // The codec takes over the chip io, so its free at the end is the only release.
    acodec* codec = acodec_default_create_locked(nullptr, chip, &ainputs_tlv320_bo, &acodec_tlv320_full);
    ASSERT_TRUE(codec);
    const struct {
        aformat f;
        int ok;
    } cases[] = { { { 2, 44100, 3 }, 1 }, { { 2, 32000, 3 }, 0 }, { { 1, 48000, 3 }, 0 }, { { 2, 48000, 7 }, 0 } };
    for (auto c : cases)
        EXPECT_EQ(c.ok, acodec_supports_format(codec, &c.f)) << c.f.channels << " " << c.f.rate << " " << c.f.format;
    EXPECT_EQ(-14, acodec_get_formats_from_io(codec, nullptr)) << "the chip io has no list of its own";
    codec->free(codec);
    // Makes the next allocation fail, which is the one for the list, so the result is -ENOMEM.
    ksim_fault_arm(KSIM_FAULT_ALLOC, 1);
    EXPECT_EQ(-12, acodec_tlv320.get_formats(nullptr, &list));
}

} // namespace

// ADV761X register access against the receiver model on a Gen2 card's I2C
// bus: the one-time set-up with its map addresses, the bit-field
// operations (what each reads and writes), failed transfers, and the
// chip-level operations (TMDS clock, colour spaces, syncs, timing flags).
#include "gen2_fixture.h"
#include "adv761x_model.h"

#include <merlin/adc.h>
#include <merlin/adv761x.h>

#include <ksim/hw/i2c.h>

#include <cstring>

namespace {

// The chip spreads its registers over several maps, each answering at an I2C address of its own,
// so the model needs the map as well as the register number.
constexpr int IO = ADV761X_MODEL_IO, HDMI = ADV761X_MODEL_HDMI, CP = ADV761X_MODEL_CP, DPLL = ADV761X_MODEL_DPLL;

// Puts a receiver model at 0x4C on the card's first I2C bus. The driver side, chip_, belongs to
// the card extension and is only borrowed, while rx_ is owned here. Tests act through chip_ and
// check the outcome in rx_.
class Adv761x : public Gen2Test {
protected:
    void SetUp() override
    {
        Gen2Test::SetUp();
        rx_ = adv761x_model_new(bus(0), ADV761X_MODEL_7611, 0x4C);
        chip_ = &ext_->receiver_a;
    }
    void TearDown() override
    {
        // Taken off before the base class tears down, because the model sits on that fixture's
        // bus.
        adv761x_model_free(rx_);
        Gen2Test::TearDown();
    }
    // Power, maps and the clock termination as the front ends' set-up
    // leaves them.
    void initChip()
    {
        // Has to come first: until it has run, the HDMI and CP maps have no address and accesses
        // to them reach nothing. The counts are cleared at the end so that a test sees only its
        // own transfers.
        ADV761X_init_hw(chip_);
        ADV761X_clear_bit(chip_, &ADV761X_CLOCK_TERMA_DISABLE);
        adv761x_model_clear_counts(rx_);
    }
    // Plugs in a source with the given properties, replacing the whole previous signal; members
    // not set here are zero. The default colour space, code 1, is full-range RGB.
    void signal(uint32_t tmds_khz, uint16_t height = 1080, uint8_t colorspace = 1, int encrypted = 0)
    {
        adv761x_signal s{};
        s.plugged = 1;
        s.tmds_khz = tmds_khz;
        s.field_height = height;
        s.colorspace = colorspace;
        s.hdmi = 1;
        s.encrypted = encrypted;
        adv761x_model_set_signal(rx_, &s);
    }

    adv761x_model* rx_ = nullptr;
    ADV761X* chip_ = nullptr;
};

TEST_F(Adv761x, SetUpRunsOnceUntilDeinit)
{
    EXPECT_EQ(0u, adv761x_model_map_address(rx_, HDMI)) << "the maps answer only once programmed";
    ADV761X_init_hw(chip_);
    EXPECT_EQ(1u, chip_->hw_initialised);
    EXPECT_EQ(1, adv761x_model_resets(rx_));
    EXPECT_EQ(0x34, adv761x_model_map_address(rx_, HDMI));
    EXPECT_EQ(0x22, adv761x_model_map_address(rx_, CP));
    EXPECT_EQ(0, adv761x_model_reg(rx_, IO, 0x0C) & 0x20) << "powered up";
    EXPECT_EQ(0, adv761x_model_reads(rx_, IO, 0xFF)) << "the reset register is write-only";
    EXPECT_EQ(0x80, adv761x_model_written(rx_, IO, 0xFF));

    adv761x_model_clear_counts(rx_);
    // The second set-up must skip both the reset (0xFF) and the map addresses (0xFB); a repeated
    // reset would drop the maps of a running receiver.
    ADV761X_init_hw(chip_);
    EXPECT_EQ(0, adv761x_model_writes(rx_, IO, 0xFF) + adv761x_model_writes(rx_, IO, 0xFB));
    // Clears the flag, so the next set-up goes through the reset again. The model's reset count is
    // not touched by clear_counts, which is why 2 is expected below.
    ADV761X_deinit_hw(chip_);
    EXPECT_EQ(0u, chip_->hw_initialised);
    ADV761X_init_hw(chip_);
    EXPECT_EQ(2, adv761x_model_resets(rx_));
    EXPECT_EQ(0x34, adv761x_model_map_address(rx_, HDMI));
}

TEST_F(Adv761x, DefaultMapIdsOfBothChips)
{
    ADV761X a{}, b{};
    // Init fills in the software state only: hw_initialised stays 0 and the chip is programmed
    // later by ADV761X_init_hw().
    ADV7611_init(&a, board_);
    ADV7619_init(&b, board_);
    EXPECT_STREQ("ADV7611", a.chip->name);
    EXPECT_STREQ("ADV7619", b.chip->name);
    EXPECT_EQ(0u, a.hw_initialised);
    // In the order IO, HDMI, CP, DPLL. The ADV7611 entry for DPLL is 0.
    const uint8_t ids7611[] = { 0x4C, 0x34, 0x22, 0 }, ids7619[] = { 0x4D, 0x35, 0x23, 0x31 };
    EXPECT_EQ(0, memcmp(ids7611, a.map_ids, 4));
    EXPECT_EQ(0, memcmp(ids7619, b.map_ids, 4));
}

// One field operation on a register holding a value: what it reads and
// what (if anything) it writes.
TEST_F(Adv761x, FieldOperationsReadAndWriteAsTheirMasksSay)
{
    initChip();
    enum Op { SET_BIT, CLEAR_BIT, SET_BITS, CLEAR_BITS, WRITE_BITS };
    struct {
        // The reads and writes are transfer counts, and after is the byte written, checked only if
        // there was a write. For DCFIFO_CONTROL the field is bits 2 to 4: 0xFF without them is
        // 0xE3, and 2 shifted left by two adds 8, giving 0xEB. For the slave address, 0x34 shifted
        // left by one is 0x68, and the kept bit 0 makes it 0x69.
        const char* what;
        Op op;
        const ADV761X_field* field;
        int map;
        uint8_t reg, before, value;
        int reads, writes;
        uint8_t after;
    } cases[] = {
        { "clear_bit of a clear bit reads only", CLEAR_BIT, &ADV761X_RGB_OUT, IO, 0x02, 0xF0, 0, 1, 0, 0xF0 },
        { "clear_bit of a set bit", CLEAR_BIT, &ADV761X_RGB_OUT, IO, 0x02, 0xF2, 0, 1, 1, 0xF0 },
        { "set_bit writes even when set", SET_BIT, &ADV761X_RGB_OUT, IO, 0x02, 0xF2, 0, 1, 1, 0xF2 },
        { "set_bit", SET_BIT, &ADV761X_ALT_GAMMA, IO, 0x02, 0xF0, 0, 1, 1, 0xF8 },
        { "write_bits replaces the field", WRITE_BITS, &ADV761X_DCFIFO_CONTROL, HDMI, 0x1B, 0xFF, 2, 1, 1, 0xEB },
        { "write_bits of a whole register", WRITE_BITS, &ADV761X_OP_FORMAT_SEL, IO, 0x03, 0x12, 0x40, 0, 1, 0x40 },
        { "write_bits shifts into the field", WRITE_BITS, &ADV761X_HDMI_SLAVE_ADDR, IO, 0xFB, 0x01, 0x34, 1, 1,
          0x69 },
        { "set_bits already set", SET_BITS, &ADV761X_TRISTATE_VIDEO_PINS, IO, 0x15, 0xBE, 0, 1, 0, 0xBE },
        { "set_bits", SET_BITS, &ADV761X_TRISTATE_VIDEO_PINS, IO, 0x15, 0xB0, 0, 1, 1, 0xBE },
        { "set_bits of a whole register", SET_BITS, &ADV761X_EQ_DYN1_LF, HDMI, 0x8D, 0x04, 0, 0, 1, 0xFF },
        { "clear_bits already clear", CLEAR_BITS, &ADV761X_TRISTATE_VIDEO_PINS, IO, 0x15, 0xB0, 0, 1, 0, 0xB0 },
        { "clear_bits", CLEAR_BITS, &ADV761X_TRISTATE_VIDEO_PINS, IO, 0x15, 0xBE, 0, 1, 1, 0xB0 },
        { "clear_bits of a whole register", CLEAR_BITS, &ADV761X_EQ_DYN1_HF, HDMI, 0x8E, 0x1E, 0, 0, 1, 0x00 },
    };
    for (auto& c : cases) {
        // The register is set before the counts are cleared, so that preparing a case cannot show
        // up in its result.
        adv761x_model_set_reg(rx_, c.map, c.reg, c.before);
        adv761x_model_clear_counts(rx_);
        int rc = 0;
        switch (c.op) {
        case SET_BIT:
            rc = ADV761X_set_bit(chip_, c.field);
            break;
        case CLEAR_BIT:
            rc = ADV761X_clear_bit(chip_, c.field);
            break;
        case SET_BITS:
            rc = ADV761X_set_bits(chip_, c.field);
            break;
        case CLEAR_BITS:
            rc = ADV761X_clear_bits(chip_, c.field);
            break;
        case WRITE_BITS:
            rc = ADV761X_write_bits(chip_, c.field, c.value);
            break;
        }
        // Success is reported even when the register already held the wanted value and no write
        // was made.
        EXPECT_EQ(1, rc) << c.what;
        EXPECT_EQ(c.reads, adv761x_model_reads(rx_, c.map, c.reg)) << c.what;
        EXPECT_EQ(c.writes, adv761x_model_writes(rx_, c.map, c.reg)) << c.what;
        if (c.writes) {
            EXPECT_EQ(c.after, adv761x_model_written(rx_, c.map, c.reg)) << c.what;
        }
    }
}

TEST_F(Adv761x, WriteOnlyRegistersAreWrittenWithoutARead)
{
    initChip();
    // With no read to merge from, the other bits go out as zero: the written byte is exactly the
    // field's mask, 0x08 here and 0x80 for the next one.
    EXPECT_EQ(1, ADV761X_set_bit(chip_, &ADV761X_NEW_SAMP_RT_CLR));
    EXPECT_EQ(0x08, adv761x_model_written(rx_, IO, 0x85));
    EXPECT_EQ(1, ADV761X_set_bits(chip_, &ADV761X_CS_DATA_VALID_CLR));
    EXPECT_EQ(0x80, adv761x_model_written(rx_, IO, 0x67));
    EXPECT_EQ(0, adv761x_model_reads(rx_, IO, 0x85) + adv761x_model_reads(rx_, IO, 0x67));
    // the main reset is one too, and takes the maps away
    EXPECT_EQ(1, ADV761X_set_bit(chip_, &ADV761X_MAIN_RESET));
    EXPECT_EQ(0u, adv761x_model_map_address(rx_, HDMI));
}

TEST_F(Adv761x, ReadsOfFieldsAndWholeRegisters)
{
    initChip();
    signal(148500);
    adv761x_signal s{};
    s.plugged = 1;
    s.tmds_khz = 148500;
    s.deep_color = 2;
    // Replaces the signal set just above with one that has a deep colour code of 2.
    adv761x_model_set_signal(rx_, &s);
    EXPECT_EQ(2, ADV761X_read_bits(chip_, &ADV761X_DEEP_COLOR_MODE));
    // Gives 1 for a field that is not zero, whatever its value; read_bits on the same field
    // returns the 2.
    EXPECT_EQ(1, ADV761X_read_bit(chip_, &ADV761X_DEEP_COLOR_MODE));
    adv761x_model_set_reg(rx_, IO, 0xFB, 0x69);
    EXPECT_EQ(0x34, ADV761X_read_bits(chip_, &ADV761X_HDMI_SLAVE_ADDR));
    // The last argument is the value to return if the transfer fails. It succeeds here, so the raw
    // 0x69 comes back, without the shift that read_bits applies to give 0x34.
    EXPECT_EQ(0x69, ADV761X_read_reg(chip_, ADV761X_MAP_IO, 0xFB, 0x11));
    EXPECT_EQ(0, ADV761X_read_bit(chip_, &ADV761X_HDMI_CONTENT_ENCRYPTED));
}

TEST_F(Adv761x, ResetAndBulkWritesGoInOrder)
{
    initChip();
    // Moved away from its default first, so that the reset has something visible to do.
    adv761x_model_set_reg(rx_, CP, 0x6C, 0x00);
    EXPECT_EQ(1, ADV761X_reset_reg(chip_, &ADV761X_CP_REG_6C));
    EXPECT_EQ(ADV761X_CP_REG_6C.def, adv761x_model_reg(rx_, CP, 0x6C)) << "the chip's own power-on value";
    const ADV761X_setting list[] = {
        { &ADV761X_HDMI_REG_9B, 0x03 }, { &ADV761X_HDMI_REG_57, 0xDA }, { &ADV761X_HDMI_REG_57, 0x11 },
        { &ADV761X_CP_REG_6C, 0x00 },
    };
    ADV761X_bulk_write(chip_, list, 4);
    EXPECT_EQ(0x03, adv761x_model_reg(rx_, HDMI, 0x9B));
    // Entries for the same register are not merged; each one is sent, in list order.
    EXPECT_EQ(2, adv761x_model_writes(rx_, HDMI, 0x57));
    EXPECT_EQ(0x11, adv761x_model_reg(rx_, HDMI, 0x57)) << "later entries win";
    EXPECT_EQ(0x00, adv761x_model_reg(rx_, CP, 0x6C));
}

TEST_F(Adv761x, FailedTransfersGiveDefaultsAndZero)
{
    initChip();
    adv761x_model_set_reg(rx_, HDMI, 0x1B, 0x00);
    // Only the address of the HDMI map stops answering. The IO and CP maps go on working, which
    // the bulk write below depends on.
    ksim_i2c_set_nack(bus(0), 0x34, 1);
    EXPECT_EQ(0x5A, ADV761X_read_reg(chip_, ADV761X_MAP_HDMI, 0x1B, 0x5A));
    // a read-modify-write carries on from the default
    EXPECT_EQ(0, ADV761X_write_bits(chip_, &ADV761X_DCFIFO_CONTROL, 0));
    EXPECT_EQ(0, ADV761X_set_bit(chip_, &ADV761X_QZERO_RGB_FULL));
    // With a count of zero there is no entry to look at, so a null list is accepted.
    ADV761X_bulk_write(chip_, nullptr, 0);
    const ADV761X_setting list[] = { { &ADV761X_HDMI_REG_9B, 0x03 }, { &ADV761X_CP_REG_6C, 0x00 } };
    // Given a value other than the one in the list, so that the check below proves the second
    // entry was written.
    adv761x_model_set_reg(rx_, CP, 0x6C, 0x10);
    ADV761X_bulk_write(chip_, list, 2); // the failure of the first does not stop the second
    EXPECT_EQ(0x00, adv761x_model_reg(rx_, CP, 0x6C));
    ksim_i2c_set_nack(bus(0), 0x34, 0);
    EXPECT_EQ(0x00, adv761x_model_reg(rx_, HDMI, 0x1B)) << "nothing reached the chip";
}

TEST_F(Adv761x, TmdsClockFromItsTwoRegisters)
{
    initChip();
    struct {
        uint32_t khz, expected;
    } cases[] = {
        { 148500, 148500 }, // 0x4A, 0x40
        { 74176, 74171 },   // in 1/128 MHz steps
        { 27000, 27000 },
        { 297000, 297000 },
        { 185600, 185593 },
    };
    for (auto& c : cases) {
        signal(c.khz);
        EXPECT_EQ(c.expected, ADV761X_get_tmds_freq(chip_)) << c.khz;
    }
    signal(148500);
    EXPECT_EQ(0x4A, adv761x_model_reg(rx_, HDMI, 0x51));
    EXPECT_EQ(0x40, adv761x_model_reg(rx_, HDMI, 0x52));
}

TEST_F(Adv761x, InputColourSpaces)
{
    initChip();
    // Indexed by the code in the HDMI map. Codes 11 to 15 give 0 and are logged; code 10 is the
    // last one accepted without a message.
    const uint32_t expected[16] = { 6, 1, 5, 3, 4, 2, 4, 2, 4, 4, 1, 0, 0, 0, 0, 0 };
    for (uint8_t code = 0; code < 16; code++) {
        signal(148500, 1080, code);
        // Cleared each round, so that a message found below was logged for this code.
        ksim_printk_clear();
        EXPECT_EQ(expected[code], ADV761X_get_input_colorspace(chip_)) << int(code);
        EXPECT_EQ(code >= 11, logged(("Unexpected HDMI colorspace " + std::to_string(code)).c_str())) << int(code);
    }
}

TEST_F(Adv761x, OutputColourSpaceIsConvertedByTheChip)
{
    initChip();
    struct {
        uint8_t input; // the HDMI map's code
        uint32_t wanted;
        // The expected bits 1 and 3 of IO register 0x02. With YCbCr output wanted (2), the
        // alternate gamma bit is clear only for BT.709 input and set for RGB and BT.601.
        uint8_t rgb_out, alt_gamma;
    } cases[] = {
        { 3, 1, 1, 0 }, { 3, 6, 1, 0 }, // RGB wanted: the chip outputs RGB
        { 1, 2, 0, 1 },                 // RGB full in
        { 4, 2, 0, 1 },                 // BT.601 full
        { 2, 2, 0, 1 },                 // BT.601 limited
        { 0, 2, 0, 1 },                 // RGB limited
        { 5, 2, 0, 0 },                 // BT.709 full
        { 3, 2, 0, 0 },                 // BT.709 limited
    };
    for (auto& c : cases) {
        signal(148500, 1080, c.input);
        // both bits the opposite of what is wanted
        adv761x_model_set_reg(rx_, IO, 0x02, uint8_t(0xF0 | (c.rgb_out ? 0 : 2) | (c.alt_gamma ? 0 : 8)));
        // Returns the colour space the chip delivers. As the chip converts by itself, that is
        // always the wanted one in these cases.
        EXPECT_EQ(c.wanted, ADV761X_set_output_colorspace(chip_, c.wanted));
        uint8_t v = adv761x_model_reg(rx_, IO, 0x02);
        EXPECT_EQ(c.rgb_out, (v >> 1) & 1) << int(c.input) << " " << c.wanted;
        // With RGB output the gamma bit is not checked, so its column means nothing in those rows.
        if (!c.rgb_out) {
            EXPECT_EQ(c.alt_gamma, (v >> 3) & 1) << int(c.input) << " " << c.wanted;
        }
    }
}

TEST_F(Adv761x, SyncsAndTimingFlags)
{
    initChip();
    EXPECT_EQ(0, ADV761X_get_syncs(chip_)) << "no cable";
    signal(148500, 1080, 3, 1);
    EXPECT_EQ(1, ADV761X_get_syncs(chip_));
    uint8_t record[ADC_DVI_TIMINGS_SIZE] = {};
    ADV761X_update_timings(chip_, record);
    EXPECT_EQ(ADC_DVI_YCBCR | ADC_DVI_ENCRYPTED, record[ADC_DVI_FLAGS]);
    signal(148500, 1080, 1, 0);
    // The record is wiped so that flags left from the encrypted YCbCr signal cannot be mistaken
    // for new ones.
    memset(record, 0, sizeof record);
    ADV761X_update_timings(chip_, record);
    EXPECT_EQ(0, record[ADC_DVI_FLAGS]) << "RGB, not encrypted";

    // a powered-down or unterminated receiver does not lock
    adv761x_model_set_reg(rx_, HDMI, 0x83, 0x01);
    EXPECT_EQ(0, ADV761X_get_syncs(chip_));
    // Switching the video output is independent of the lock: the receiver has just lost its syncs
    // and the call still takes effect.
    ADV761X_enable_video_output(chip_, 1);
    EXPECT_TRUE(adv761x_model_output_enabled(rx_));
    ADV761X_enable_video_output(chip_, 0);
    EXPECT_FALSE(adv761x_model_output_enabled(rx_));
}

// Runs on the kKite card. The receiver model and chip state of the other fixture are not available
// here, so the test makes its own.
class Adv7619 : public Gen2Test {
protected:
    const Gen2Family& family() const override { return kKite; }
};

TEST_F(Adv7619, SetUpProgramsAllThreeMaps)
{
    adv761x_model* rx = adv761x_model_new(bus(0), ADV761X_MODEL_7619, 0x4D);
    ADV761X chip{};
    ADV7619_init(&chip, board_);
    // Values that match none of the chip's addresses. Set-up must still reach the receiver at 0x4D
    // and program 0x35, 0x23 and 0x31, so the result does not depend on what map_ids held before.
    const uint8_t ids[] = { 0xA0, 0xA2, 0xA4, 0xA6 };
    memcpy(chip.map_ids, ids, 4);
    ADV761X_init_hw(&chip);
    EXPECT_EQ(0x35, adv761x_model_map_address(rx, HDMI));
    EXPECT_EQ(0x23, adv761x_model_map_address(rx, CP));
    EXPECT_EQ(0x31, adv761x_model_map_address(rx, DPLL));
    EXPECT_EQ(0x00, adv761x_model_reg(rx, DPLL, 0xC3));
    adv761x_model_free(rx);
}

} // namespace

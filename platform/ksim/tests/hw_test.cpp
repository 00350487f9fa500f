// The generic hardware models: register banks, the interrupt line, the I2C
// bus with its switch and bit-level decoder, the 24Cxx EEPROM, the SPI
// shift register and the quad-SPI NOR flash.
#include "kshim.h"
#include "ksim_gtest.h"

#include <ksim/hw/eeprom24.h>
#include <ksim/hw/i2c.h>
#include <ksim/hw/irqline.h>
#include <ksim/hw/regbank.h>
#include <ksim/hw/spi.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Drives the hardware models the way a driver would and compares their registers, counters and
// fault reports with the expected ones. The fixtures build on KsimTest, whose teardown fails a
// test that leaves a report behind, so a test that provokes a fault takes its report with
// takeReports. Where a test watches a busy chip, the write time is set to an hour and the clock is
// stepped by hand, so the busy state ends exactly when the test wants.
const int64_t kMs = 1000000;

// ---- register banks

struct Counter {
    int reads = 0;
    uint64_t last_write = 0;
};

// Returns a fixed value that is never stored, so a read through the bank can be told from
// ksim_regbank_get. ctx must point to a Counter; the test that passes a null ctx keeps away from
// this register.
uint64_t countedRead(ksim_regbank* b, const ksim_reg* r)
{
    static_cast<Counter*>(b->ctx)->reads++;
    return 0x1234;
}

void recordedWrite(ksim_regbank* b, const ksim_reg* r, uint64_t v)
{
    static_cast<Counter*>(b->ctx)->last_write = v;
    ksim_regbank_set(b, r->offset, v | 0x80);
}

// The columns are offset, width in bytes, access flags, name, power-on value, read hook and write
// hook. Nothing lies at 0x14, which the fault test uses.
const ksim_reg kRegs[] = {
    { 0x00, 4, KSIM_REG_RO, "ID", 0xABCD0001, nullptr, nullptr },
    { 0x04, 4, 0, "CTRL", 0x10, nullptr, nullptr },
    { 0x08, 4, KSIM_REG_W1C, "STATUS", 0x7, nullptr, nullptr },
    { 0x0C, 2, 0, "HOOKED", 0, countedRead, recordedWrite },
    { 0x10, 1, KSIM_REG_WO, "KICK", 0, nullptr, nullptr },
};

class RegBank : public KsimTest {};

TEST_F(RegBank, PowerOnValuesHooksAndWriteOneToClear)
{
    Counter c;
    ksim_regbank b;
    ksim_regbank_init(&b, "chip", kRegs, 5, &c);
    EXPECT_EQ(0xABCD0001u, ksim_regbank_read(&b, 0x00, 4));
    ksim_regbank_write(&b, 0x04, 4, 0x55);
    EXPECT_EQ(0x55u, ksim_regbank_read(&b, 0x04, 4));
    // STATUS powers on as 0x7; writing 0x5 clears bits 0 and 2, so 0x7 & ~0x5 leaves 0x2.
    ksim_regbank_write(&b, 0x08, 4, 0x5);
    EXPECT_EQ(0x2u, ksim_regbank_read(&b, 0x08, 4)) << "ones written cleared their bits";
    EXPECT_EQ(0x1234u, ksim_regbank_read(&b, 0x0C, 2));
    ksim_regbank_write(&b, 0x0C, 2, 0x1FFFF);
    EXPECT_EQ(0xFFFFu, c.last_write) << "cut to the register's width";
    EXPECT_EQ(0xFFFFu, ksim_regbank_get(&b, 0x0C)) << "the hook stored its own value";
    ksim_regbank_write(&b, 0x10, 1, 1);
    ksim_regbank_reset(&b);
    EXPECT_EQ(0x10u, ksim_regbank_get(&b, 0x04));
    EXPECT_EQ(0x7u, ksim_regbank_get(&b, 0x08));
    EXPECT_EQ(0, ksim_reports());
    ksim_regbank_destroy(&b);
}

TEST_F(RegBank, AccessesTheTableDoesNotAllowAreDriverFaults)
{
    ksim_regbank b;
    ksim_regbank_init(&b, "chip", kRegs, 5, nullptr);
    EXPECT_EQ(0xFFFFFFFFu, ksim_regbank_read(&b, 0x14, 4));
    EXPECT_EQ(0xFFu, ksim_regbank_read(&b, 0x04, 1));
    ksim_regbank_write(&b, 0x00, 4, 0);
    EXPECT_EQ(0xFFu, ksim_regbank_read(&b, 0x10, 1));
    EXPECT_EQ(0xABCD0001u, ksim_regbank_get(&b, 0x00)) << "the refused write was dropped";
    // takeReports clears the whole list, not just the matching text, so the other three faults are
    // provoked again one at a time below.
    EXPECT_EQ(1, takeReports("no register"));
    ksim_regbank_read(&b, 0x04, 1);
    EXPECT_EQ(1, takeReports("1-byte read of the 4-byte register CTRL"));
    ksim_regbank_write(&b, 0x00, 4, 0);
    EXPECT_EQ(1, takeReports("write of the read-only register ID"));
    ksim_regbank_read(&b, 0x10, 1);
    EXPECT_EQ(1, takeReports("read of the write-only register KICK"));
    ksim_regbank_destroy(&b);
}

// ---- the interrupt line

uint64_t noRead(void*, int, uint64_t, int)
{
    return 0;
}

void noWrite(void*, int, uint64_t, int, uint64_t) {}

const ksim_pci_ops kNoOps = { noRead, noWrite };

class IrqLine : public KsimTest {};

TEST_F(IrqLine, TheLineIsHighWhileAnEnabledCauseIsPending)
{
    const int irq = 44;
    ksim_pci_desc d{};
    d.vendor = 0x1234;
    d.device = 0x9100;
    d.irq = irq;
    d.bars[0].size = 4096;
    d.ops = &kNoOps;
    ksim_pci_function* f = ksim_pci_add(&d);
    ks_irq_cookie cookie{ 1, 0, 0, 0, nullptr, nullptr };
    ASSERT_EQ(0, ks_request_irq(irq, &cookie, 1));

    ksim_irqline line;
    ksim_irqline_init(&line, f);
    ksim_irqline_raise(&line, 0x4);
    EXPECT_EQ(0, ksim_irqline_level(&line)) << "pending but not enabled";
    ASSERT_EQ(0, ksim_irq_wait_idle(irq, 2000));
    EXPECT_EQ(0, cookie.calls);
    // 0x4 is already pending and 0x6 includes it, so enabling alone raises the line; no new cause
    // is needed.
    ksim_irqline_set_enable(&line, 0x6);
    EXPECT_EQ(1, ksim_irqline_level(&line));
    ASSERT_TRUE(waitFor([&] { return cookie.calls > 0; }));
    ksim_irqline_ack(&line, 0x4);
    EXPECT_EQ(0, ksim_irqline_level(&line));
    ASSERT_EQ(0, ksim_irq_wait_idle(irq, 2000));
    // Sampled only after the acknowledge has lowered the line and the interrupt is idle, since the
    // test relies on no more than at least one call while it was high.
    long calls = cookie.calls;
    ksim_irqline_raise(&line, 0x1);
    EXPECT_EQ(0x1u, ksim_irqline_status(&line));
    EXPECT_EQ(0, ksim_irqline_level(&line)) << "0x1 is not enabled";
    ASSERT_EQ(0, ksim_irq_wait_idle(irq, 2000));
    EXPECT_EQ(calls, cookie.calls);

    ks_free_irq(irq, &cookie);
    ksim_irqline_destroy(&line);
    ksim_pci_destroy(f);
}

// ---- I2C

// A chip of 256 byte registers with an auto-incrementing pointer; the
// addresses it answers each see their own bank half (addr & 1).
struct RegChip {
    uint8_t regs[2][256] = {};
    uint8_t pointer = 0;
    // False after a start for writing: the next byte is then the register number, not data.
    bool have_pointer = false;
    int starts = 0, stops = 0;
};

// A start for reading keeps the pointer, so a write of the register number followed by a repeated
// start reads from that register. Returning 0 acknowledges the address.
int chipStart(void* c, uint8_t addr, int read)
{
    auto* r = static_cast<RegChip*>(c);
    r->starts++;
    r->have_pointer = read;
    return 0;
}

// With 0x10, 1, 2, 3 on the bus the first byte sets the pointer and the others land at 0x10 to
// 0x12, the pointer ending at 0x13.
int chipWrite(void* c, uint8_t addr, uint8_t byte)
{
    auto* r = static_cast<RegChip*>(c);
    if (!r->have_pointer) {
        r->pointer = byte;
        r->have_pointer = true;
    } else {
        r->regs[addr & 1][r->pointer++] = byte;
    }
    return 0;
}

uint8_t chipRead(void* c, uint8_t addr)
{
    auto* r = static_cast<RegChip*>(c);
    return r->regs[addr & 1][r->pointer++];
}

void chipStop(void* c, uint8_t)
{
    static_cast<RegChip*>(c)->stops++;
}

const ksim_i2c_chip_ops kChipOps = { chipStart, chipWrite, chipRead, chipStop };

class I2c : public KsimTest {
protected:
    void SetUp() override
    {
        KsimTest::SetUp();
        bus_ = ksim_i2c_bus_new("test");
    }
    void TearDown() override
    {
        ksim_i2c_bus_free(bus_);
        KsimTest::TearDown();
    }
    ksim_i2c_bus* bus_ = nullptr;
};

TEST_F(I2c, ChipsAnswerTheirAddressesAndTheRestIsNacked)
{
    RegChip chip;
    ASSERT_EQ(0, ksim_i2c_attach(bus_, 0x4C, &kChipOps, &chip));
    ASSERT_EQ(0, ksim_i2c_attach(bus_, 0x4D, &kChipOps, &chip)) << "one chip at two addresses";
    EXPECT_EQ(-1, ksim_i2c_attach(bus_, 0x4C, &kChipOps, &chip)) << "taken";
    EXPECT_EQ(-1, ksim_i2c_attach(bus_, 0x80, &kChipOps, &chip)) << "not a 7-bit address";

    uint8_t out[3] = { 1, 2, 3 }, in[3] = {};
    ASSERT_EQ(0, ksim_i2c_xfer(bus_, 0x4C, 0x10, out, 3, 0));
    ASSERT_EQ(0, ksim_i2c_xfer(bus_, 0x4D, 0x10, in, 3, 1));
    EXPECT_EQ(0, in[0]) << "the other address has its own registers";
    ASSERT_EQ(0, ksim_i2c_xfer(bus_, 0x4C, 0x10, in, 3, 1));
    EXPECT_EQ(0, std::memcmp(out, in, 3));
    EXPECT_EQ(3, chip.stops);

    long nacks = ksim_i2c_address_nacks(bus_);
    EXPECT_EQ(-1, ksim_i2c_xfer(bus_, 0x50, 0, in, 1, 1)) << "nobody there";
    ksim_i2c_set_nack(bus_, 0x4C, 1);
    EXPECT_EQ(-1, ksim_i2c_xfer(bus_, 0x4C, 0, in, 1, 1)) << "the chip's fault switch";
    EXPECT_EQ(nacks + 1, ksim_i2c_address_nacks(bus_));
    ksim_i2c_set_nack(bus_, 0x4C, 0);
    EXPECT_EQ(0, ksim_i2c_xfer(bus_, 0x4C, 0, in, 1, 1));
    // Failed transfers count too: three that worked, two refused and one after the fault was
    // cleared.
    EXPECT_EQ(6, ksim_i2c_transactions(bus_));
}

TEST_F(I2c, ASwitchReachesTheChipsOfItsSelectedChannels)
{
    ksim_i2c_switch* sw = ksim_i2c_switch_new(bus_, 0x70, 4);
    ASSERT_TRUE(sw);
    RegChip a, b;
    ASSERT_EQ(0, ksim_i2c_attach(ksim_i2c_switch_channel(sw, 1), 0x20, &kChipOps, &a));
    ASSERT_EQ(0, ksim_i2c_attach(ksim_i2c_switch_channel(sw, 2), 0x20, &kChipOps, &b));
    uint8_t v = 0x5A;
    EXPECT_EQ(-1, ksim_i2c_xfer(bus_, 0x20, 0, &v, 1, 0)) << "no channel selected";

    ASSERT_EQ(0, ksim_i2c_start(bus_, 0x70, 0));
    // The control byte is a mask of channels: 0x04 is bit 2, so channel 2 is connected and the
    // next transfer reaches chip b alone.
    ASSERT_EQ(0, ksim_i2c_write(bus_, 0x04));
    ksim_i2c_stop(bus_);
    EXPECT_EQ(0x04, ksim_i2c_switch_selected(sw));
    ASSERT_EQ(0, ksim_i2c_xfer(bus_, 0x20, 7, &v, 1, 0));
    EXPECT_EQ(0x5A, b.regs[0][7]);
    EXPECT_EQ(0, a.regs[0][7]);
    ASSERT_EQ(0, ksim_i2c_start(bus_, 0x70, 1));
    EXPECT_EQ(0x04, ksim_i2c_read(bus_)) << "the control byte reads back";
    ksim_i2c_stop(bus_);
    ksim_i2c_switch_free(sw);
}

// A master that bit-bangs the two lines, as a driver does through GPIO
// register bits.
struct BitMaster {
    ksim_i2c_bits* d;
    int sda = 1;
    void set(int scl, int s)
    {
        sda = s;
        ksim_i2c_bits_drive(d, scl, s);
    }
    // SDA falling while SCL is high is a start. Both lines must be high first, which also makes a
    // repeated start possible after a byte; the last step leaves SCL low for the first bit.
    void start()
    {
        set(1, 1);
        set(1, 0);
        set(0, 0);
    }
    // SDA rising while SCL is high is a stop, so SDA must first be brought low, and that happens
    // while SCL is low, where a change means nothing.
    void stop()
    {
        set(0, 0);
        set(1, 0);
        set(1, 1);
    }
    // SDA changes only while SCL is low and is held until the clock has fallen; a change during
    // the high phase would be taken for a start or stop. The line is sampled while SCL is high.
    int bit(int out)
    {
        set(0, out);
        set(1, out);
        int in = ksim_i2c_bits_sda(d);
        set(0, out);
        return in;
    }
    // Sends eight bits, highest first, then releases SDA with a 1 for the ninth clock, in which
    // the chip pulls it low to acknowledge.
    bool write(uint8_t byte)
    {
        for (int i = 7; i >= 0; i--)
            bit((byte >> i) & 1);
        return bit(1) == 0; // the chip's acknowledge
    }
    // Keeps SDA released with 1 bits so that the chip can drive it. Afterwards a 0 asks for
    // another byte, while a 1 tells the chip that this was the last.
    uint8_t read(bool ack)
    {
        uint8_t v = 0;
        for (int i = 0; i < 8; i++)
            v = uint8_t(v << 1 | bit(1));
        bit(ack ? 0 : 1);
        return v;
    }
};

TEST_F(I2c, TheBitLevelDecoderTurnsLineLevelsIntoBusTransfers)
{
    RegChip chip;
    ASSERT_EQ(0, ksim_i2c_attach(bus_, 0x3A, &kChipOps, &chip));
    ksim_i2c_bits* d = ksim_i2c_bits_new(bus_);
    BitMaster m{ d };

    m.start();
    // The address byte holds the 7-bit address shifted left with the direction in bit 0: 0x74
    // writes to 0x3A, 0x75 reads from it.
    EXPECT_TRUE(m.write(0x3A << 1));
    EXPECT_TRUE(m.write(0x20)); // register
    EXPECT_TRUE(m.write(0xC3));
    EXPECT_TRUE(m.write(0x3C));
    m.stop();
    EXPECT_EQ(0xC3, chip.regs[0][0x20]);
    EXPECT_EQ(0x3C, chip.regs[0][0x21]);

    m.start();
    EXPECT_TRUE(m.write(0x3A << 1));
    EXPECT_TRUE(m.write(0x20));
    m.start(); // repeated start
    EXPECT_TRUE(m.write(0x3A << 1 | 1));
    EXPECT_EQ(0xC3, m.read(true));
    EXPECT_EQ(0x3C, m.read(false));
    m.stop();
    EXPECT_EQ(1, ksim_i2c_bits_sda(d)) << "released after the stop";

    m.start();
    EXPECT_FALSE(m.write(0x51 << 1)) << "an absent chip leaves SDA high in the ninth clock";
    m.stop();

    struct ksim_i2c_bits_counts c;
    ksim_i2c_bits_get_counts(d, &c);
    // Three plain starts and the repeated one. The written bytes are 0x20, 0xC3, 0x3C and the
    // second 0x20; the one NACK is the absent chip's, so the master's own closing NACK of a read
    // is not counted.
    EXPECT_EQ(4, c.starts);
    EXPECT_EQ(3, c.stops);
    EXPECT_EQ(4, c.bytes_written) << "data bytes after the address";
    EXPECT_EQ(2, c.bytes_read);
    EXPECT_EQ(1, c.nacks);
    EXPECT_EQ(2, chip.stops) << "the repeated start stayed one transaction";
    ksim_i2c_bits_free(d);
}

// ---- the 24Cxx EEPROM

class Eeprom : public I2c {};

TEST_F(Eeprom, PageWritesWrapInsideThePageAndLandWhenTheCycleEnds)
{
    ksim_eeprom24* e = ksim_eeprom24_new(bus_, 0x50, KSIM_24C02);
    ASSERT_TRUE(e);
    ksim_eeprom24_set_write_time(e, 3600 * 1000 * kMs); // ends only when the test steps the clock
    EXPECT_EQ(256u, ksim_eeprom24_size(e));
    EXPECT_EQ(8u, ksim_eeprom24_page_size(e));

    uint8_t data[10] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9 };
    ASSERT_EQ(0, ksim_i2c_xfer(bus_, 0x50, 0x14, data, 10, 0));
    EXPECT_TRUE(ksim_eeprom24_busy(e));
    EXPECT_EQ(0xFF, ksim_eeprom24_data(e)[0x14]) << "not yet in the array";
    uint8_t in[8] = {};
    EXPECT_EQ(-1, ksim_i2c_xfer(bus_, 0x50, 0x10, in, 8, 1)) << "busy: the address is NACKed";
    EXPECT_EQ(1, ksim_eeprom24_busy_nacks(e));

    ksim_clock_advance(3600 * 1000 * kMs);
    EXPECT_FALSE(ksim_eeprom24_busy(e));
    EXPECT_EQ(1, ksim_eeprom24_write_cycles(e));
    ASSERT_EQ(0, ksim_i2c_xfer(bus_, 0x50, 0x10, in, 8, 1));
    // 0x14..0x17 got 0..3, then the page wrapped to 0x10: 4..9 (8 and 9
    // over 0 and 1).
    const uint8_t want[8] = { 4, 5, 6, 7, 8, 9, 2, 3 };
    EXPECT_EQ(0, std::memcmp(want, in, 8));
    ksim_eeprom24_free(e);
}

TEST_F(Eeprom, SequentialReadsWrapAndAddressingFollowsTheSize)
{
    ksim_eeprom24* small = ksim_eeprom24_new(bus_, 0x50, KSIM_24C16);
    // A 24C16 holds 2048 bytes as eight blocks of 256, one bus address each from 0x50 to 0x57, so
    // 0x58 is the first address free for the second chip.
    ksim_eeprom24* big = ksim_eeprom24_new(bus_, 0x58, KSIM_24C64);
    ASSERT_TRUE(small && big);
    EXPECT_FALSE(ksim_eeprom24_new(bus_, 0x57, KSIM_24C02)) << "the 24C16 answers 0x50 to 0x57";
    for (int i = 0; i < 2048; i++)
        ksim_eeprom24_data(small)[i] = uint8_t(i * 7);
    // The value changes every 32 bytes, and 8192 / 32 gives 256 stretches, so each stretch has its
    // own value and a read from the wrong one shows up.
    for (int i = 0; i < 8192; i++)
        ksim_eeprom24_data(big)[i] = uint8_t(i >> 5);

    uint8_t in[4] = {};
    ASSERT_EQ(0, ksim_i2c_xfer(bus_, 0x53, 0x10, in, 2, 1)) << "block 3 of the 24C16";
    EXPECT_EQ(uint8_t((3 * 256 + 0x10) * 7), in[0]);
    // Block 7, offset 0xFE is byte 2046; the four bytes read are 2046, 2047, 0 and 1, giving 0 and
    // 7 after the wrap.
    ASSERT_EQ(0, ksim_i2c_xfer(bus_, 0x57, 0xFE, in, 4, 1)) << "wraps from the end to the start";
    EXPECT_EQ(uint8_t(2047 * 7), in[1]);
    EXPECT_EQ(0, in[2]);
    EXPECT_EQ(7, in[3]);

    // Two address bytes: high, then low.
    ASSERT_EQ(0, ksim_i2c_start(bus_, 0x58, 0));
    ASSERT_EQ(0, ksim_i2c_write(bus_, 0x12));
    ASSERT_EQ(0, ksim_i2c_write(bus_, 0x40));
    // The repeated start turns the transfer to reading at 0x1240, where the pattern holds 0x1240
    // >> 5, or 0x92. With no data byte sent there is nothing to program.
    ASSERT_EQ(0, ksim_i2c_start(bus_, 0x58, 1));
    EXPECT_EQ(0x1240 >> 5, ksim_i2c_read(bus_));
    ksim_i2c_stop(bus_);
    EXPECT_FALSE(ksim_eeprom24_busy(big)) << "a dummy write starts no cycle";
    ksim_eeprom24_free(small);
    ksim_eeprom24_free(big);
}

// ---- SPI

class Spi : public KsimTest {
protected:
    static const unsigned kBase = 300;
    enum { kClock = kBase, kMosi, kMiso, kCs };
    void SetUp() override
    {
        KsimTest::SetUp();
        ASSERT_EQ(0, ksim_gpio_add_lines(kBase, 4));
    }
    void TearDown() override
    {
        ksim_gpio_remove_lines(kBase, 4);
        KsimTest::TearDown();
    }
    void request()
    {
        ASSERT_EQ(0, ks_gpio_request_one(kClock, 0, "clk"));
        ASSERT_EQ(0, ks_gpio_request_one(kMosi, 0, "mosi"));
        ASSERT_EQ(0, ks_gpio_request_one(kMiso, 1, "miso"));
        ASSERT_EQ(0, ks_gpio_request_one(kCs, 2, "cs")); // starts high: not selected
    }
    void release()
    {
        for (unsigned l : { kClock, kMosi, kMiso, kCs })
            ks_gpio_free(l);
    }
    // One byte, mode 0, most significant bit first; what came back.
    static uint8_t byte(uint8_t out)
    {
        uint8_t in = 0;
        for (int i = 7; i >= 0; i--) {
            // Data is set while the clock is low and both sides sample after it rises; changing it
            // while the clock is high is reported as a fault.
            ks_gpio_set_raw(kMosi, (out >> i) & 1);
            ks_gpio_set_raw(kClock, 1);
            in = uint8_t(in << 1 | ks_gpio_get_raw(kMiso));
            ks_gpio_set_raw(kClock, 0);
        }
        return in;
    }
};

TEST_F(Spi, TheShiftRegisterSamplesOnRisingEdgesAndLatchesAtDeselection)
{
    ksim_spi_shift_lines lines{ kClock, kMosi, int(kMiso), kCs, 0 };
    ksim_spi_shift* s = ksim_spi_shift_new(&lines, 16);
    request();
    ksim_spi_shift_set_out(s, 0xBEEF);
    ks_gpio_set_raw(kCs, 0);
    EXPECT_EQ(0xBE, byte(0x5A));
    EXPECT_EQ(0xEF, byte(0x01));
    ks_gpio_set_raw(kCs, 1);
    EXPECT_EQ(0x5A01u, ksim_spi_shift_latched(s));
    ASSERT_EQ(1u, ksim_spi_shift_frames(s));
    uint8_t levels[32];
    ASSERT_EQ(16, ksim_spi_shift_frame_levels(s, 0, levels, 32));
    const uint8_t want[8] = { 0, 1, 0, 1, 1, 0, 1, 0 };
    EXPECT_EQ(0, std::memcmp(want, levels, 8));

    // Leaves MOSI high after its last 1 bit, which is what makes the later write of 0 a real
    // change while the clock is high.
    byte(0xFF);
    EXPECT_EQ(8, ksim_spi_shift_stray_clocks(s)) << "clocks while not selected";
    EXPECT_EQ(0x5A01u, ksim_spi_shift_latched(s));
    ks_gpio_set_raw(kCs, 0);
    ks_gpio_set_raw(kClock, 1);
    ks_gpio_set_raw(kMosi, 0);
    EXPECT_EQ(1, takeReports("data changed while the clock was high"));
    ks_gpio_set_raw(kClock, 0);
    ks_gpio_set_raw(kCs, 1);
    release();
    ksim_spi_shift_free(s);
}

class QspiFlash : public KsimTest {
protected:
    void SetUp() override
    {
        KsimTest::SetUp();
        ksim_qspi_nor_params p{};
        p.size = 1 << 20;
        p.id[0] = 0xEF;
        p.id[1] = 0x40;
        p.id[2] = 0x14;
        p.page_program_ns = 3600 * 1000 * kMs; // ends when the test steps
        p.sector_erase_ns = 3600 * 1000 * kMs;
        p.status_write_ns = 3600 * 1000 * kMs;
        n_ = ksim_qspi_nor_new(&p);
    }
    void TearDown() override
    {
        ksim_qspi_nor_free(n_);
        KsimTest::TearDown();
    }
    // Runs one command from select to deselect. The first one_lane bytes go out on one lane and
    // the rest on data_lanes; 0 for one_lane keeps the whole of out on one lane. Reply bytes are
    // clocked in on data_lanes.
    std::vector<uint8_t> cmd(std::vector<uint8_t> out, size_t in_bytes = 0, int data_lanes = 1, size_t one_lane = 0)
    {
        std::vector<uint8_t> in;
        ksim_qspi_nor_select(n_);
        for (size_t i = 0; i < out.size(); i++)
            ksim_qspi_nor_xfer(n_, out[i], i < (one_lane ? one_lane : out.size()) ? 1 : data_lanes);
        for (size_t i = 0; i < in_bytes; i++)
            in.push_back(ksim_qspi_nor_xfer(n_, 0, data_lanes));
        ksim_qspi_nor_deselect(n_);
        return in;
    }
    // Steps by the same hour that SetUp gives to programming, erasing and status writes, so one
    // call ends whichever is running.
    void settle() { ksim_clock_advance(3600 * 1000 * kMs); }
    ksim_qspi_nor* n_ = nullptr;
};

TEST_F(QspiFlash, ProgramsNeedWriteEnableClearBitsAndKeepTheFlashBusy)
{
    EXPECT_EQ((std::vector<uint8_t>{ 0xEF, 0x40, 0x14 }), cmd({ 0x9F }, 3));
    cmd({ 0x02, 0x00, 0x10, 0x00, 0x12 });
    EXPECT_EQ(0xFF, ksim_qspi_nor_data(n_)[0x1000]) << "without write enable nothing happens";
    struct ksim_qspi_nor_counts c;
    ksim_qspi_nor_get_counts(n_, &c);
    EXPECT_EQ(1, c.ignored);

    cmd({ 0x06 });
    EXPECT_EQ(0x02, cmd({ 0x05 }, 1)[0]) << "write enable latch";
    // Starts 2 bytes before the page end: the rest wraps to the page start.
    cmd({ 0x02, 0x00, 0x10, 0xFE, 0xF0, 0x0F, 0x3C });
    // 0x01 is busy and 0x02 the write enable latch; both are clear once the program ends, so each
    // further program or erase needs a new 0x06.
    EXPECT_EQ(0x03, cmd({ 0x05 }, 1)[0]) << "busy, latch still set";
    cmd({ 0x03, 0, 0, 0 }, 1);
    EXPECT_EQ(1, takeReports("command 03 while busy"));
    settle();
    EXPECT_EQ(0x00, cmd({ 0x05 }, 1)[0]);
    const uint8_t* d = ksim_qspi_nor_data(n_);
    // The program began at 0x10FE in the 256-byte page 0x1000 to 0x10FF: two bytes fit and the
    // third wraps to 0x1000.
    EXPECT_EQ(0xF0, d[0x10FE]);
    EXPECT_EQ(0x0F, d[0x10FF]);
    EXPECT_EQ(0x3C, d[0x1000]);
    cmd({ 0x06 });
    // 0xF0 is already there, and 0xF0 & 0x0F leaves 0x00, because a program cannot turn a 0 back
    // into a 1.
    cmd({ 0x02, 0x00, 0x10, 0xFE, 0x0F });
    settle();
    EXPECT_EQ(0x00, d[0x10FE]) << "programming only clears bits";
    EXPECT_EQ((std::vector<uint8_t>{ 0x00, 0x0F }), cmd({ 0x0B, 0x00, 0x10, 0xFE, 0x00 }, 2)) << "fast read";

    cmd({ 0x06 });
    cmd({ 0x20, 0x00, 0x10, 0x44 });
    settle();
    EXPECT_EQ(0xFF, d[0x1000]) << "the 4 KB sector around the address";
    EXPECT_EQ(0xFF, d[0x10FE]);
    ksim_qspi_nor_get_counts(n_, &c);
    EXPECT_EQ(2, c.programs);
    EXPECT_EQ(1, c.erases);
}

TEST_F(QspiFlash, QuadCommandsNeedQuadEnableAndFourLanesForTheirData)
{
    // Command, three address bytes and one dummy byte go on one lane, hence 5; only the data uses
    // four.
    cmd({ 0x6B, 0, 0, 0, 0 }, 1, 4, 5);
    EXPECT_EQ(1, takeReports("without quad enable"));
    cmd({ 0x06 });
    cmd({ 0x01, 0x00, 0x02 }); // status 2: quad enable
    settle();
    EXPECT_EQ(0x02, cmd({ 0x35 }, 1)[0]);
    cmd({ 0x06 });
    cmd({ 0x32, 0x00, 0x20, 0x00, 0xA5, 0x5A }, 0, 4, 4);
    settle();
    EXPECT_EQ((std::vector<uint8_t>{ 0xA5, 0x5A }), cmd({ 0x6B, 0x00, 0x20, 0x00, 0x00 }, 2, 4, 5));
    cmd({ 0x6B, 0x00, 0x20, 0x00, 0x00 }, 1, 1, 5);
    EXPECT_EQ(1, takeReports("on 1 lanes, not 4"));
    cmd({ 0xAB });
    EXPECT_EQ(1, takeReports("unknown command AB"));
}

} // namespace

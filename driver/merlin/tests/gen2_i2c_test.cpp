// The Gen2 I2C transport: the families' device maps (the first row with an
// id wins), transfers bit-banged through the FPGA model's GPIO registers and
// decoded at line level by ksim's decoder, the GPIO side effects of a row,
// address retries, zero-length reads, bit modification, a clock held low,
// and the refusal while the FPGA is absent.
#include "gen2_fixture.h"

#include <ksim/hw/i2c.h>

#include <cstring>

namespace {

// A chip of 256 registers with an auto-incrementing pointer.
struct RegChip {
    uint8_t regs[256] = {};
    // The pointer moves on with each data byte, so pointer_written keeps the register number as it
    // was sent. Being 8 bits wide, the pointer wraps from 255 to 0 and stays inside regs.
    uint8_t pointer = 0, pointer_written = 0;
    bool have_pointer = false;
    int write_starts = 0, read_starts = 0, writes = 0;

    static RegChip* of(void* c) { return static_cast<RegChip*>(c); }
    static int start(void* c, uint8_t, int read)
    {
        // A write start makes the next byte a register number. A read start leaves the pointer
        // alone, so a read after a repeated start begins at the register just selected.
        of(c)->have_pointer = read;
        (read ? of(c)->read_starts : of(c)->write_starts)++;
        return 0;
    }
    // The first byte after a write start selects the register and the rest are data. Only data
    // bytes count in writes, so selecting a register for a read leaves the count as it was.
    static int write(void* c, uint8_t, uint8_t byte)
    {
        RegChip* r = of(c);
        if (!r->have_pointer) {
            r->pointer = r->pointer_written = byte;
            r->have_pointer = true;
        } else {
            r->regs[r->pointer++] = byte;
            r->writes++;
        }
        return 0;
    }
    static uint8_t read(void* c, uint8_t) { return of(c)->regs[of(c)->pointer++]; }
};
const ksim_i2c_chip_ops kRegChipOps = { RegChip::start, RegChip::write, RegChip::read, nullptr };

// Runs on the Lanner board unless a subclass overrides family(). Bus 0 of the model carries the
// lines of gen2_i2c_bus_A and bus 1 those of gen2_i2c_bus_B.
class Gen2I2c : public Gen2Test {
protected:
    // The chip belongs to chips_ and the returned pointer is only borrowed. Each chip has its own
    // allocation, so the address handed to the simulator stays valid when the vector grows.
    RegChip* attach(unsigned b, uint8_t address)
    {
        chips_.emplace_back(new RegChip);
        EXPECT_EQ(0, ksim_i2c_attach(bus(b), address, &kRegChipOps, chips_.back().get()));
        return chips_.back().get();
    }
    // Returns the driver's result unchanged: the number of data bytes on success, negative on
    // failure.
    int access(uint8_t id, uint8_t reg, uint8_t* buf, uint32_t n, int read)
    {
        return underIoLock(board_, [&] { return gen2_hw_i2c_access(board_, id, reg, buf, n, read); });
    }
    // The counts run from the creation of the model, so a test that wants a single transfer takes
    // the difference of two snapshots.
    ksim_i2c_bits_counts counts(unsigned b)
    {
        ksim_i2c_bits_counts c;
        ksim_i2c_bits_get_counts(gen2fpga_bits(fpga_, b), &c);
        return c;
    }
    // Virtual time one access takes.
    int64_t timed(uint8_t id)
    {
        uint8_t v = 0;
        int64_t t = ksim_clock_ns();
        EXPECT_EQ(1, access(id, 0, &v, 1, 1)) << std::hex << int(id);
        return ksim_clock_ns() - t;
    }
    // Counts the writes to one register since the log was last cleared; reads and other offsets
    // are skipped. Clear the log first, or the accesses of SetUp may be counted too.
    long mmioWrites(uint32_t offset)
    {
        ksim_pci_function* f = gen2fpga_function(fpga_);
        long n = 0;
        for (int i = 0; i < ksim_pci_log_count(f); i++) {
            ksim_mmio_access a;
            if (ksim_pci_log_get(f, i, &a) == 0 && a.write && a.offset == offset)
                n++;
        }
        return n;
    }
    std::vector<std::unique_ptr<RegChip>> chips_;
};

// Needs no board, because it looks only at the constant tables. The row counts are pinned so that
// an added or dropped row shows up here even when no listed case uses it.
TEST(Gen2I2cMaps, IdsRouteToBusAddressAndGpioByTheFirstRow)
{
    EXPECT_EQ(8u, harrier2_hw.map_rows);
    EXPECT_EQ(21u, lanner_hw.map_rows);
    EXPECT_EQ(15u, saker_hw.map_rows);
    EXPECT_EQ(31u, kite_hw.map_rows);
    struct {
        const gen2_hw* hw;
        uint8_t id;
        const i2c_bus* bus;
        uint8_t address;
        uint32_t set_before, clear_before, delay_ms, set_after, clear_after;
    } cases[] = {
        { &harrier2_hw, 0x81, &gen2_i2c_bus_main, 0x4C, 0x80000000, 0, 0, 0, 0 },
        { &harrier2_hw, 0x84, &gen2_i2c_bus_main, 0x22, 0, 0x80000000, 0, 0, 0 },
        { &harrier2_hw, 0x54, &gen2_i2c_bus_main, 0x54, 0x80, 0, 0, 0, 0x80 },
        { &lanner_hw, 0x88, &gen2_i2c_bus_A, 0x4D, 0, 0, 0, 0, 0 },
        { &lanner_hw, 0x8B, &gen2_i2c_bus_B, 0x18, 0, 0, 0, 0, 0 },
        { &lanner_hw, 0x93, &gen2_i2c_bus_B, 0x53, 0x80000, 0, 1, 0, 0x80000 },
        { &lanner_hw, 0x53, &gen2_i2c_bus_A, 0x53, 0x10000, 0, 0, 0, 0x10000 },
        { &saker_hw, 0x8B, &gen2_i2c_bus_A, 0x19, 0, 0, 0, 0, 0 },
        { &saker_hw, 0x97, &gen2_i2c_bus_B, 0x53, 0x20000, 0, 1, 0, 0x20000 },
        { &kite_hw, 0xA6, &gen2_i2c_bus_A, 0x31, 0, 0, 0, 0, 0 },
        { &kite_hw, 0xB1, &gen2_i2c_bus_B, 0x27, 0, 0, 0, 0, 0 },
        { &kite_hw, 0x90, &gen2_i2c_bus_A, 0x54, 0x40000, 0, 1, 0, 0x40000 },
        { &kite_hw, 0x70, &gen2_i2c_bus_A, 0x70, 0, 0, 0, 0, 0 },
    };
    for (auto& c : cases) {
        const i2c_map_entry* e = gen2_i2c_map_lookup(c.hw, c.id);
        ASSERT_NE(nullptr, e) << c.hw->name << " " << std::hex << int(c.id);
        EXPECT_EQ(c.bus, e->bus) << c.hw->name << " " << std::hex << int(c.id);
        EXPECT_EQ(c.address, e->address) << c.hw->name << " " << std::hex << int(c.id);
        EXPECT_EQ(c.set_before, e->set_before) << c.hw->name << " " << std::hex << int(c.id);
        EXPECT_EQ(c.clear_before, e->clear_before) << c.hw->name << " " << std::hex << int(c.id);
        EXPECT_EQ(c.delay_ms, e->delay_ms) << c.hw->name << " " << std::hex << int(c.id);
        EXPECT_EQ(c.set_after, e->set_after) << c.hw->name << " " << std::hex << int(c.id);
        EXPECT_EQ(c.clear_after, e->clear_after) << c.hw->name << " " << std::hex << int(c.id);
    }
    // of two rows with the id, the first
    const i2c_map_entry* first = gen2_i2c_map_lookup(&lanner_hw, 0x53);
    // Lanner has 21 rows, so index 19 is the last but one and the other row for 0x53 can only be
    // the last. Reordering the two would change which GPIO handling the id gets.
    EXPECT_EQ(&lanner_hw.map[19], first);
    for (uint8_t id : { 0x60, 0x61, 0x56 })
        EXPECT_EQ(nullptr, gen2_i2c_map_lookup(&kite_hw, id)) << "board chips on the default bus";
    EXPECT_EQ(&gen2_i2c_bus_A, kite_hw.default_bus);
    EXPECT_EQ(&gen2_i2c_bus_main, harrier2_hw.default_bus);
}

// Both buses carry a chip at 0x4C, so only the bus chosen by the map tells 0x80 from 0x81. A
// transfer sent to the wrong bus would still be acknowledged, which is why the contents of both
// chips are checked.
TEST_F(Gen2I2c, TransfersReachTheMappedChipThroughTheGpioLines)
{
    RegChip* a = attach(0, 0x4C);
    RegChip* b = attach(1, 0x4C);
    RegChip* eeprom = attach(0, 0x56);
    uint8_t out[3] = { 0x11, 0x22, 0x33 }, in[3] = {};

    EXPECT_EQ(3, access(0x81, 0x10, out, 3, 0)) << "receiver B's IO map";
    EXPECT_EQ(0, memcmp(out, &b->regs[0x10], 3));
    EXPECT_EQ(0, a->writes);
    ksim_i2c_bits_counts before = counts(1);
    EXPECT_EQ(3, access(0x81, 0x10, in, 3, 1));
    EXPECT_EQ(0, memcmp(out, in, 3));
    ksim_i2c_bits_counts after = counts(1);
    EXPECT_EQ(2, after.starts - before.starts) << "a start and a repeated start";
    EXPECT_EQ(1, after.stops - before.stops);
    EXPECT_EQ(3, after.bytes_read - before.bytes_read);

    // Set directly in the chip on bus 0; the one on bus 1 still holds 0 there, so reading 0xA5
    // proves which chip answered.
    a->regs[0x07] = 0xA5;
    EXPECT_EQ(1, access(0x80, 0x07, in, 1, 1));
    EXPECT_EQ(0xA5, in[0]);
    eeprom->regs[8] = 0x42;
    EXPECT_EQ(1, access(0x56, 8, in, 1, 1)) << "an id without a row: the default bus, the id as address";
    EXPECT_EQ(0x42, in[0]);
    EXPECT_EQ(0, counts(0).nacks + counts(1).nacks);
}

TEST_F(Gen2I2c, GatedRowsRaiseTheirGpioForTheTransferAndWait)
{
    attach(0, 0x53);
    attach(0, 0x54);
    // The result is dropped on purpose: reading it starts a new collection, so the next call
    // reports only the GPIO levels seen during the starts in between.
    gen2fpga_gpio_during_starts(fpga_, 0);
    int64_t gated = timed(0x95); // 0x53 with 0x10000 and 1 ms
    EXPECT_TRUE(gen2fpga_gpio_during_starts(fpga_, 0) & 0x10000);
    EXPECT_FALSE(gen2fpga_gpio_out(fpga_) & 0x10000) << "cleared after";
    // 1 ms is 1000000 ns of virtual time. It is a lower bound, since the clocked bits add their
    // own time.
    EXPECT_GE(gated, 1000000) << "the row's pause";
    timed(0x53); // the same chip through the row without a pause
    EXPECT_TRUE(gen2fpga_gpio_during_starts(fpga_, 0) & 0x10000);
    EXPECT_FALSE(gen2fpga_gpio_out(fpga_) & 0x10000);
    timed(0x90); // 0x54 with 0x40000
    // The mask covers both gates, 0x10000 and 0x40000, so this also proves that the gate of the
    // previous row stayed low.
    EXPECT_EQ(0x40000u, gen2fpga_gpio_during_starts(fpga_, 0) & 0x50000);
}

class Gen2I2cHarrier2 : public Gen2I2c {
protected:
    const Gen2Family& family() const override { return kHarrier2; }
};

// The rows for bit 31 have no action after the transfer, so the level stays until another row
// changes it. The single chip at 0x4C answers both ids; the test looks at the select line, not at
// the data.
TEST_F(Gen2I2cHarrier2, Bit31PicksTheReceiverAndStaysAsLeft)
{
    attach(0, 0x4C);
    attach(0, 0x54);
    uint8_t v;
    ASSERT_EQ(1, access(0x81, 0, &v, 1, 1));
    EXPECT_TRUE(gen2fpga_gpio_during_starts(fpga_, 0) & 0x80000000u);
    EXPECT_TRUE(gen2fpga_gpio_out(fpga_) & 0x80000000u) << "left set";
    ASSERT_EQ(1, access(0x80, 0, &v, 1, 1));
    EXPECT_FALSE(gen2fpga_gpio_during_starts(fpga_, 0) & 0x80000000u);
    EXPECT_FALSE(gen2fpga_gpio_out(fpga_) & 0x80000000u) << "left clear";

    ASSERT_EQ(1, access(0x54, 0, &v, 1, 1)) << "the EDID memory";
    EXPECT_TRUE(gen2fpga_gpio_during_starts(fpga_, 0) & 0x80);
    EXPECT_FALSE(gen2fpga_gpio_out(fpga_) & 0x80) << "for the transfer only";
}

TEST_F(Gen2I2c, AnAddressNotAcknowledgedIsTriedFourTimes)
{
    attach(0, 0x56);
    ksim_i2c_set_nack(bus(0), 0x56, 1);
    uint8_t v = 0x5A;
    long nacks = ksim_i2c_address_nacks(bus(0));
    EXPECT_EQ(-1, access(0x56, 0, &v, 1, 0));
    EXPECT_EQ(4, ksim_i2c_address_nacks(bus(0)) - nacks);
    // A read fails while addressing the chip to send the register number, so it too costs four
    // address attempts and not eight.
    nacks = ksim_i2c_address_nacks(bus(0));
    EXPECT_EQ(-1, access(0x56, 0, &v, 1, 1));
    EXPECT_EQ(4, ksim_i2c_address_nacks(bus(0)) - nacks);
    ksim_i2c_set_nack(bus(0), 0x56, 0);
    EXPECT_EQ(1, access(0x56, 0, &v, 1, 0)) << "the bus is usable again";
}

TEST_F(Gen2I2c, AZeroLengthReadSendsRegisterAndAddress)
{
    RegChip* c = attach(0, 0x56);
    uint8_t v = 0x77;
    EXPECT_EQ(0, access(0x56, 0x23, &v, 0, 1));
    // pointer_written is compared and not pointer, which would have moved on if a data byte had
    // been read.
    EXPECT_EQ(0x23, c->pointer_written);
    EXPECT_EQ(1, c->write_starts);
    EXPECT_EQ(1, c->read_starts);
    EXPECT_EQ(0x77, v);
}

TEST_F(Gen2I2c, ModifyBitsWritesOnlyAChange)
{
    RegChip* c = attach(0, 0x70);
    c->regs[2] = 0x0F;
    // The third argument holds the bits to set and the fourth the bits to clear. 0x0F with 0x01
    // set is still 0x0F, so nothing is written, and that is reported as -EINVAL.
    EXPECT_EQ(-EINVAL, underIoLock(board_, [&] { return gen2_i2c_modify_bits(board_, 0x70, 2, 0x01, 0x00); }));
    EXPECT_EQ(0, c->writes) << "already as wanted";
    // 0x0F with 0x30 set is 0x3F, and clearing 0x03 leaves 0x3C.
    EXPECT_EQ(0, underIoLock(board_, [&] { return gen2_i2c_modify_bits(board_, 0x70, 2, 0x30, 0x03); }));
    EXPECT_EQ(0x3C, c->regs[2]);
    ksim_i2c_set_nack(bus(0), 0x70, 1);
    // Setting 0x40 in 0x3C would be a real change, so here -EINVAL comes from the missing
    // acknowledge and not from an unchanged value.
    EXPECT_EQ(-EINVAL, underIoLock(board_, [&] { return gen2_i2c_modify_bits(board_, 0x70, 2, 0x40, 0x00); }));
    ksim_i2c_set_nack(bus(0), 0x70, 0);
}

TEST_F(Gen2I2c, AClockHeldLowEndsTheTransfer)
{
    RegChip* c = attach(1, 0x4C);
    uint8_t v = 1;
    gen2fpga_hold_scl(fpga_, 1, 1);
    EXPECT_EQ(-1, access(0x81, 0, &v, 1, 0));
    EXPECT_EQ(-1, access(0x81, 0, &v, 1, 1));
    // The chip saw no start at all: the transfer gave up before any address reached it.
    EXPECT_EQ(0, c->write_starts + c->read_starts);
    gen2fpga_hold_scl(fpga_, 1, 0);
    EXPECT_EQ(1, access(0x81, 0, &v, 1, 0));
    EXPECT_EQ(1, c->regs[0]);
}

TEST_F(Gen2I2c, AnAbsentFpgaIsNotTouched)
{
    uint8_t v;
    ext_->fpga_absent = 1;
    ksim_pci_log_clear(gen2fpga_function(fpga_));
    EXPECT_EQ(-EFAULT, access(0x80, 0, &v, 1, 1));
    EXPECT_EQ(-EFAULT, access(0x90, 0, &v, 1, 0)) << "a gated row too";
    EXPECT_EQ(-EFAULT, gen2_i2c_bus_reset(board_, &gen2_i2c_bus_A));
    EXPECT_EQ(-EFAULT, gen2_i2c_bus_read(board_, &gen2_i2c_bus_A, 0x4C, 0, &v, 1));
    EXPECT_EQ(-EFAULT, gen2_i2c_bus_write(board_, &gen2_i2c_bus_A, 0x4C, 0, &v, 1));
    // The log holds reads as well as writes, so a count of zero means that not even a status or
    // GPIO register was read. That includes the gated row, whose GPIO would otherwise be raised
    // before the transfer.
    EXPECT_EQ(0, ksim_pci_log_count(gen2fpga_function(fpga_)));
    ext_->fpga_absent = 0;
}

TEST_F(Gen2I2c, GpioRegistersAreRewrittenOnlyOnAChange)
{
    ksim_pci_log_clear(gen2fpga_function(fpga_));
    gen2_gpio_out(board_, 0, 0);
    EXPECT_EQ(0, ksim_pci_log_count(gen2fpga_function(fpga_))) << "nothing to change";
    gen2_gpio_out(board_, 0x100, 0);
    gen2_gpio_out(board_, 0x100, 0);
    EXPECT_EQ(1, mmioWrites(GEN2_GPIO_OUT));
    EXPECT_EQ(0x100u, gen2fpga_gpio_out(fpga_));
    // A clear direction bit drives the pin and a set one makes it an input. Only 0x200 is released
    // further down, so 0x100 must still read as an output there.
    gen2_gpio_direction_output(board_, 0x300, 1);
    EXPECT_EQ(0x300u, gen2fpga_gpio_out(fpga_));
    EXPECT_EQ(0u, gen2fpga_gpio_dir(fpga_) & 0x300);
    gen2_gpio_direction_output(board_, 0x300, 0);
    EXPECT_EQ(0u, gen2fpga_gpio_out(fpga_) & 0x300);
    gen2_gpio_direction_input(board_, 0x200);
    gen2_gpio_direction_input(board_, 0x200);
    EXPECT_EQ(0x200u, gen2fpga_gpio_dir(fpga_) & 0x300);
    // Driving the pins low needs no direction write, as they are outputs already, and the repeated
    // release changes nothing.
    EXPECT_EQ(2, mmioWrites(GEN2_GPIO_DIR)) << "one to drive, one to release";
}

} // namespace

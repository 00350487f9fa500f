// I2C access through the board io, with and without the board lock held,
// and the bit-banged SPI controller over ksim GPIO lines and a shift
// register model.
#include "ksim_gtest.h"
#include "shim.h"

#include <ksim/hw/spi.h>
#include <merlin/board.h>
#include <merlin/grab_io.h>
#include <merlin/i2c.h>
#include <merlin/os.h>
#include <merlin/spi.h>

#include <cstring>

namespace {

// Drives the board's I2C calls into a recording io, and the SPI controller into simulated GPIO
// lines with a shift register on them. The I2C hook is a plain function pointer, so it reaches the
// running test's record through g_i2c, which has to be set before the first access. The SPI
// fixture owns the pins and the register model; controllers borrow the pins and are freed by the
// test that made them. A second controller type built from lambdas injects byte errors without
// using the lines.
struct I2cIo {
    grab_io io{};
    grab_io_type type{};
    int calls = 0;
    bool locked = false;
    uint8_t device = 0, reg = 0;
    uint32_t count = 0;
    int read = -1;
};
I2cIo* g_i2c;

int recordI2c(grab_io* io, uint8_t device, uint8_t reg, uint8_t* buf, uint32_t count, int read)
{
    g_i2c->calls++;
    // Sampled while the access is running, because a check after i2c_read returns would miss a
    // lock held just for the call.
    g_i2c->locked = os_have_io_lock(io->board);
    g_i2c->device = device;
    g_i2c->reg = reg;
    g_i2c->count = count;
    g_i2c->read = read;
    if (read)
        std::memset(buf, 0xA5, count);
    // Neither zero nor one of the byte counts used below, so a 3 at the caller shows that the io's
    // own result was passed through.
    return 3;
}

class I2c : public KsimTest {};

TEST_F(I2c, AccessTakesTheBoardLockUnlessTheCallerHoldsIt)
{
    I2cIo t;
    g_i2c = &t;
    t.type.i2c_access = recordI2c;
    t.io.type = &t.type;
    board* b = mt_fake_board(nullptr);
    t.io.board = b;
    b->io = &t.io;

    uint8_t buf[4] = {};
    EXPECT_EQ(3, i2c_read(b, 0x4C, 0x10, buf, 4));
    EXPECT_TRUE(t.locked);
    EXPECT_EQ(0x4C, t.device);
    EXPECT_EQ(0x10, t.reg);
    EXPECT_EQ(4u, t.count);
    EXPECT_EQ(1, t.read);
    EXPECT_EQ(0xA5, buf[3]);
    EXPECT_EQ(3, i2c_write(b, 0x4D, 0x11, buf, 2));
    EXPECT_EQ(0, t.read);

    mt_board_set_status(b, 0x2);
    EXPECT_EQ(-19, i2c_read(b, 0x4C, 0, buf, 1)) << "an unusable board";
    // Still the two calls from before: the refused read returned without reaching the io.
    EXPECT_EQ(2, t.calls);
    // With the lock held: straight to the io, whatever the board's status.
    os_board_lock(b);
    EXPECT_EQ(3, i2c_read(b, 0x4C, 0, buf, 1));
    os_board_unlock(b);
    EXPECT_EQ(3, t.calls);
    mt_board_set_status(b, 0);

    t.type.i2c_access = nullptr;
    EXPECT_EQ(-22, i2c_write(b, 0x4C, 0, buf, 1));
    EXPECT_EQ(-22, i2c_read(nullptr, 0x4C, 0, buf, 1));
    // The io is a local of this test, so it is detached before the board is freed.
    b->io = nullptr;
    mt_fake_board_free(b);
}

class Spi : public KsimTest {
protected:
    static const unsigned kBase = 200;
    enum { kClock = kBase, kIn, kOut, kCs0, kCs1 };
    void SetUp() override
    {
        KsimTest::SetUp();
        ASSERT_EQ(0, ksim_gpio_add_lines(kBase, 5));
        ksim_spi_shift_lines lines{ kClock, kOut, int(kIn), kCs0, 0 };
        shift_ = ksim_spi_shift_new(&lines, 16);
        // Counted after the shift register model is made and checked in TearDown before it is
        // freed, which keeps the model out of the leak balance.
        ksim_counts_get(&before_);
        clock_ = os_gpio_create_out(kClock, 1, 0);
        in_ = os_gpio_create_in(kIn, 0);
        out_ = os_gpio_create_out(kOut, 1, 0);
        cs0_ = os_gpio_create_out(kCs0, 1, 0);
        cs1_ = os_gpio_create_out(kCs1, 1, 0);
    }
    void TearDown() override
    {
        for (os_gpio* g : { clock_, in_, out_, cs0_, cs1_ })
            os_gpio_delete(g);
        EXPECT_EQ("", leaks());
        ksim_spi_shift_free(shift_);
        ksim_gpio_remove_lines(kBase, 5);
        KsimTest::TearDown();
    }
    ksim_spi_shift* shift_ = nullptr;
    os_gpio *clock_ = nullptr, *in_ = nullptr, *out_ = nullptr, *cs0_ = nullptr, *cs1_ = nullptr;
};

TEST_F(Spi, TheBitBangedControllerRunsMode0MostSignificantBitFirst)
{
    spi_controller* c = spi_controller_create_bitbang(clock_, in_, out_, cs0_, cs1_, nullptr);
    ASSERT_TRUE(c);
    EXPECT_STREQ("SPI Bitbang", c->type->name);
    EXPECT_EQ(2u, c->cs_count);
    EXPECT_EQ(0, ksim_gpio_level(kClock)) << "the clock idles low";
    EXPECT_EQ(0, ksim_gpio_level(kOut));

    // The register is 16 bits wide: the one-byte write clocks out 0xC3, which is dropped, and the
    // read that follows gets 0xA5.
    ksim_spi_shift_set_out(shift_, 0xC3A5);
    EXPECT_EQ(0, spi_cs_assert(c, -1, 0)) << "every chip select";
    EXPECT_EQ(0, ksim_gpio_level(kCs0));
    EXPECT_EQ(0, ksim_gpio_level(kCs1));
    const uint8_t out[2] = { 0x5A, 0x0F };
    uint8_t in[2] = {};
    EXPECT_EQ(0, spi_write(c, out, 1));
    EXPECT_EQ(0, spi_read(c, in, 1)); // the register's second byte comes out while the next goes in
    EXPECT_EQ(0, spi_cs_assert(c, 0, 1));
    EXPECT_EQ(1, ksim_gpio_level(kCs0));
    EXPECT_EQ(0, ksim_gpio_level(kCs1)) << "only the one asked for";
    EXPECT_EQ(0, spi_cs_assert(c, 1, 1));

    // Chip select 0 stays low from the write through the read, so both bytes land in one frame of
    // 16 clocks.
    uint8_t levels[32];
    ASSERT_EQ(16, ksim_spi_shift_frame_levels(shift_, 0, levels, 32));
    const uint8_t want[8] = { 0, 1, 0, 1, 1, 0, 1, 0 };
    EXPECT_EQ(0, std::memcmp(want, levels, 8)) << "0x5A on eight clock pulses";
    EXPECT_EQ(0xA5, in[0]);

    EXPECT_EQ(0, spi_read(c, nullptr, 0));
    EXPECT_EQ(0, spi_write(c, nullptr, 0));
    EXPECT_EQ(-22, spi_read(c, nullptr, 1));
    EXPECT_EQ(-22, spi_write(c, out, -1));
    EXPECT_EQ(-22, spi_cs_assert(c, 2, 0));
    EXPECT_EQ(-22, spi_cs_assert(nullptr, 0, 0));
    EXPECT_EQ(-22, spi_write(nullptr, out, 1));
    // Freeing the controller leaves the pins alone: the next one is built on them and TearDown
    // deletes them.
    c->free(c);

    // The chip selects are a list ended by nullptr, so an immediate nullptr gives a controller
    // with none.
    spi_controller* none = spi_controller_create_bitbang(clock_, in_, out_, nullptr);
    ASSERT_TRUE(none);
    EXPECT_EQ(-22, spi_cs_assert(none, -1, 0)) << "no chip selects";
    none->free(none);
    EXPECT_FALSE(spi_controller_create_bitbang(clock_, nullptr, out_, cs0_, nullptr));
}

int g_reads;
// Writes fail at once and the second read fails, so a transfer of four bytes must stop with one
// byte stored. The counter is global and has to be reset before use.
const spi_controller_type kFailingType = {
    "failing", nullptr, [](spi_controller*, uint8_t) { return -5; },
    [](spi_controller*) { return ++g_reads == 2 ? -110 : 0x42; },
};

TEST_F(Spi, TheFirstFailingByteEndsATransfer)
{
    spi_controller c{ &kFailingType, 0, nullptr };
    uint8_t buf[4] = {};
    g_reads = 0;
    EXPECT_EQ(-110, spi_read(&c, buf, 4));
    EXPECT_EQ(2, g_reads);
    EXPECT_EQ(0x42, buf[0]);
    EXPECT_EQ(0, buf[1]);
    EXPECT_EQ(-5, spi_write(&c, buf, 4));
    EXPECT_EQ(-22, spi_cs_assert(&c, 0, 0)) << "a type without cs_assert";
}

} // namespace

// The front ends at chip level: the module loaded, a test card plugged,
// chip models on the card's I2C bus in front of its FPGA video input
// blocks, and a video grabber record of the front ends' own (the board's
// grabbers keep their test front ends). Chip and FPGA accesses go through
// the board io and the test family's FPGA access, as the core makes them.
#ifndef MERLIN_FRONTEND_FIXTURE_H
#define MERLIN_FRONTEND_FIXTURE_H

#include "merlin_fixture.h"
#include "testcard_regs.h"
#include "videoin.h"

#include <ksim/hw/i2c.h>
#include <merlin/adc.h>
#include <merlin/board.h>
#include <merlin/fpga.h>
#include <merlin/i2c.h>
#include <merlin/vgrabber.h>
#include <merlin/videomode.h>

#include <cerrno>
#include <functional>
#include <vector>

class FrontEnd : public MerlinTest {
protected:
    void SetUp() override
    {
        MerlinTest::SetUp();
        load();
        card_ = plug(0x3D00); // two video inputs, FPGA from the card's flash
        board_ = boardOf(card_);
        ASSERT_NE(nullptr, board_);
        bus_ = testcard_i2c(card_);
        // The card's own register chip answers where the analog chips sit.
        ksim_i2c_detach(bus_, 0x4C);
        modes_.assign(videomodes, videomodes + VIDEOMODE_COUNT);
        grabber_.base.board = board_;
        grabber_.modes = modes_.data();
        grabber_.mode_count = VIDEOMODE_COUNT;
        selectInput(0);
    }
    void TearDown() override
    {
        adc_free(adc_);
        adc_ = nullptr;
        for (auto it = cleanups_.rbegin(); it != cleanups_.rend(); ++it)
            (*it)();
        cleanups_.clear();
        MerlinTest::TearDown();
    }
    // Runs at tear-down before the card goes, the last registered first.
    void atTearDown(std::function<void()> f) { cleanups_.push_back(std::move(f)); }

    void selectInput(int i) { ASSERT_EQ(0, fpga_writeb(board_, TC_FPGA_INPUT, uint8_t(i))); }
    videoin* block(int i = 0) { return testcard_video(card_, unsigned(i)); }
    void setSignal(const videoin_signal& s, int i = 0) { testcard_set_signal(card_, unsigned(i), &s); }
    void setSignal(const videoin_signal& s, const videoin_format& f, int i = 0)
    {
        videoin_set_format(block(i), &f);
        setSignal(s, i);
    }
    // A frame or two of the signal, for the FPGA's statistics to complete.
    static void settle() { ksim_clock_advance(50000000); }
    uint8_t fpgaReg(uint32_t reg, int i = 0) { return videoin_reg(block(i), reg); }
    long fpgaWrites(uint32_t reg, int i = 0) { return block(i)->writes[reg]; }
    // The front end under test, also the grabber's current one.
    adc* use(adc* a)
    {
        adc_free(adc_);
        adc_ = a;
        grabber_.adc = a;
        return a;
    }
    static int64_t msSince(int64_t t0) { return (ksim_clock_ns() - t0) / 1000000; }

    testcard* card_ = nullptr;
    board* board_ = nullptr;
    ksim_i2c_bus* bus_ = nullptr;
    std::vector<videomode> modes_;
    vgrabber grabber_{};
    adc* adc_ = nullptr;
    std::vector<std::function<void()>> cleanups_;
};

// Capture parameters with the window's crop set to the picture.
inline vga_params windowParams(const vga_params& measured)
{
    vga_params p = measured;
    p.crop[0] = 0;
    p.crop[1] = 0;
    p.crop[2] = p.width;
    p.crop[3] = p.height;
    return p;
}

#endif

// The merlin card on its model, probed by the module: bring-up with the
// sequencer's program loaded and the sequencer held, the one "VGA" input
// measured and grabbed (colour bars and a counter of the source's time,
// frames taken as the source sends them), an NV12
// grab captured as YUY2 by the FPGA, a 1,000-page transfer in two fills,
// transfers that end with the sequencer's error word set, the program loaded
// again at a reset, and the EDID bridge of FPGA register 197 around
// transfers to the EDID memories.
#include "card_frames.h"
#include "card_nodes.h"
#include "eeprom_range.h"
#include "ksim_gtest.h"
#include "shim.h"
#include "gen2card.h"
#include "gn4124card.h"
#include "isl9800x.h"
#include "merlincard.h"
#include "merlinfpga.h"

#include <merlin/board.h>
#include <merlin/dma.h>
#include <merlin/gn4124.h>
#include <merlin/grab_io.h>
#include <merlin/i2c.h>
#include <merlin/merlin_vdma.h>
#include <merlin/os.h>
#include <merlin/vgrabber.h>
#include <kestrel_ioctl.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kI420 = 0xA00, kNV12 = 0xC00, kYUY2 = 0x100, kY8 = 0x500;
constexpr uint32_t kWidth = 1024, kHeight = 768;

struct CardDeleter {
    void operator()(merlincard* c) const { merlincard_destroy(c); }
};

int barLuma(int bar)
{
    uint8_t rgb[3];
    gen2card_colour(0, 8, 1, bar, 0, rgb);
    return 16 + (47 * rgb[0] + 157 * rgb[1] + 16 * rgb[2] + 128) / 256;
}

class MerlinCard : public CardModuleTest<merlincard, CardDeleter> {
protected:
    void make(uint16_t device = 0x3A00, bool plugged = true)
    {
        merlincard_options o{};
        o.device = device;
        o.irq = 12;
        o.serial = 321;
        o.probe = 1;
        card_.reset(merlincard_create(&o));
        ASSERT_NE(nullptr, card_);
        if (plugged)
            merlincard_plug(card_.get(), &merlincard_xga, &merlincard_xga_format);
        b_ = mt_board_of(ksim_pci_dev(merlincard_function(card_.get())));
        ASSERT_NE(nullptr, b_);
    }
    merlinfpga* fpga() { return merlincard_fpga(card_.get()); }
    merlinfpga_stats stats()
    {
        merlinfpga_stats s;
        merlinfpga_get_stats(fpga(), &s);
        return s;
    }
    // The luma plane's bars at mid height; "" when all match.
    static std::string barsOf(const uint8_t* y, uint32_t w, uint32_t h)
    {
        std::string out;
        for (int bar = 0; bar < 8; bar++) {
            uint32_t x = w * uint32_t(bar) / 8 + w / 16;
            int got = y[size_t(h / 2) * w + x], want = barLuma(bar);
            if (got < want - 2 || got > want + 2)
                out += "bar " + std::to_string(bar) + ": " + std::to_string(got) + " not " + std::to_string(want) + "; ";
        }
        return out;
    }
    // The frame a grab took started on the virtual clock after the grab was
    // called and by the time it returned: the one the source sent next, or
    // a later one where a loaded machine ran the transfer late.
    ::testing::AssertionResult startedDuring(uint32_t n, int64_t called, int64_t returned)
    {
        int64_t at = merlincard_frame_ns(card_.get(), n);
        if (at > called && at <= returned)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "frame " << n << " starts at " << at << " ns, the grab ran from "
                                             << called << " to " << returned;
    }
    // A transfer straight through the family's path, under the io lock.
    int doGrab(Pages& p, uint32_t bytes)
    {
        dma_list* list = mem_dma(b_, mem_ptr_user(p.data), bytes, DMA_DIR_FROM_DEVICE);
        EXPECT_NE(nullptr, list);
        os_board_lock(b_);
        int rc = gn4124_do_grab(b_, list, 1000);
        os_board_unlock(b_);
        dma_list_free(list);
        return rc;
    }
};

TEST_F(MerlinCard, ComesUpWithItsVgaInputAndTheSequencerHeld)
{
    for (uint16_t device : { 0x3A00, 0x4000 }) {
        SCOPED_TRACE(device);
        make(device);
        EXPECT_STREQ("merlin", b_->model_name);
        EXPECT_EQ(0x3A00u, mt_board_product(b_));
        EXPECT_STREQ("MRL00321", b_->serial);
        ASSERT_EQ(1, b_->video_count);
        EXPECT_EQ(0, b_->audio_count);
        vgrabber* vga = b_->video[0];
        EXPECT_STREQ("VGA", vga->base.label);
        EXPECT_STREQ("ISL9800x", vga->adc->desc->name);
        EXPECT_STREQ("GN4124", b_->io->type->name);
        EXPECT_EQ(&fpga_merlin, gn4124_ext_of(b_)->ops);
        EXPECT_EQ(0x3200u, merlinfpga_word(fpga(), MERLIN_VDMA_EVENT_STATE)) << "held after the initialisation";
        EXPECT_EQ(merlin_vdma_code[0], merlinfpga_word(fpga(), MERLIN_VDMA_CODE));
        EXPECT_EQ(0u, merlinfpga_word(fpga(), MERLIN_VDMA_RUN));
        card_.reset();
    }
}

// The VGA input keeps its calibration word in the EEPROM too.
TEST_F(MerlinCard, EepromRangesPastTheEndAreRefusedAndItsWritesNeedSysAdmin)
{
    make();
    expectEepromGuarded<NodeFile>(b_->node_name);
}

TEST_F(MerlinCard, VgaFramesCarryTheBarsAndACounterOfTheSourcesTime)
{
    make();
    open();
    CapkitMode mode{};
    ASSERT_EQ(0, node_->ioctl(KESTREL_IOC_VIDEOMODE, &mode));
    EXPECT_EQ(int(kWidth), mode.width);
    EXPECT_EQ(int(kHeight), mode.height);
    // grabbed one after the other and compared after: each the frame the
    // source sent while its grab ran (the next, on a machine that keeps up)
    std::vector<std::unique_ptr<Pages>> frames;
    std::vector<int64_t> called, returned;
    KestrelGrab2 r;
    for (int i = 0; i < 3; i++) {
        frames.push_back(std::make_unique<Pages>(kWidth * kHeight * 3 / 2));
        called.push_back(ksim_clock_ns());
        ASSERT_EQ(0, grab(*frames.back(), kI420, &r)) << "grab " << i;
        returned.push_back(ksim_clock_ns());
    }
    uint32_t last = 0;
    for (size_t i = 0; i < frames.size(); i++) {
        uint32_t n = frameCounter(frames[i]->data, kWidth);
        // every plane, within the YUY2 to I420 conversion's rounding
        EXPECT_EQ("", frameDiffI420(frames[i]->data,
                                    frameBarsPicture(n, int(kWidth), int(kHeight), int(kWidth), int(kHeight)), 2));
        EXPECT_TRUE(startedDuring(n, called[i], returned[i])) << "grab " << i;
        if (i) {
            EXPECT_GT(n, last) << "grab " << i;
        }
        last = n;
    }
    EXPECT_EQ(7, merlinfpga_reg(fpga(), 0xC0) & 0x0F) << "I420 is moved as YUY2";
}

// The store holds one frame: a transfer waits for the frame the source
// sends next, so back-to-back grabs come at the source's rate, and frames
// are numbered by the source's time, so a grab after a pause skips those
// the source sent meanwhile. Each grab's frame is checked against the
// virtual clock: one that a loaded machine runs late takes a later frame.
TEST_F(MerlinCard, TransfersTakeTheFramesTheSourceSendsAtItsRate)
{
    make();
    open();
    const int64_t period = int64_t(1344) * 806 * 1000000000 / 65000000; // merlincard_xga
    Pages p(kWidth * kHeight);
    KestrelGrab2 r;
    // the first grab also has the analog tuner's first run
    ASSERT_EQ(0, grab(p, kY8, &r));
    uint32_t last = frameCounter(p.data, kWidth);
    const int count = 5;
    int64_t t0 = ksim_clock_ns();
    for (int i = 0; i < count; i++) {
        int64_t called = ksim_clock_ns();
        ASSERT_EQ(0, grab(p, kY8, &r)) << "grab " << i;
        int64_t returned = ksim_clock_ns();
        uint32_t n = frameCounter(p.data, kWidth);
        EXPECT_GT(n, last) << "grab " << i;
        EXPECT_TRUE(startedDuring(n, called, returned)) << "grab " << i;
        last = n;
    }
    // from after a frame came in to after the fifth after it did
    int64_t t1 = ksim_clock_ns();
    EXPECT_GE(t1 - t0, (count - 1) * period) << count << " grabs in " << (t1 - t0) / 1000 << " us";

    const int64_t pause = 1000000000;
    ksim_clock_advance(pause);
    int64_t called = ksim_clock_ns();
    ASSERT_EQ(0, grab(p, kY8, &r));
    int64_t returned = ksim_clock_ns();
    uint32_t n = frameCounter(p.data, kWidth);
    // the frames the source sent during the pause are gone
    EXPECT_GE(n - last, uint32_t(pause / period)) << "frame " << n << " after " << last;
    EXPECT_TRUE(startedDuring(n, called, returned));
    EXPECT_EQ(n, merlincard_frames(card_.get()));
}

// A source whose mode changes under a capture set up for the old one: the
// store gets no frame laid out for it, the transfer never ends and the
// grab fails, rather than bringing the old layout filled from the new
// signal.
TEST_F(MerlinCard, ASignalOfAnotherModeGivesNoFrameOfTheOldLayout)
{
    // 800x600 at 60 Hz, separate positive syncs
    const videoin_signal svga = { 40000000, 800, 40, 128, 88, 600, 1, 4, 23, 0, 2 };
    const videoin_format positive = { VI_SYNC_SEPARATE, 1, 1, 0, 0, 0, 0 };
    make();
    open();
    Pages p(kWidth * kHeight * 3 / 2);
    KestrelGrab2 r;
    ASSERT_EQ(0, grab(p, kI420, &r));
    EXPECT_EQ("", barsOf(p.data, kWidth, kHeight));

    merlincard_plug(card_.get(), &svga, &positive);
    long rc = grab(p, kI420, &r);
    EXPECT_NE(0, rc) << "a frame of " << r.crop.width << "x" << r.crop.height << " from an 800x600 source";
    EXPECT_NE(0u, r.status);
}

TEST_F(MerlinCard, AnNv12GrabIsCapturedAsYuy2)
{
    make();
    open();
    Pages p(kWidth * kHeight * 3 / 2);
    KestrelGrab2 r;
    ASSERT_EQ(0, grab(p, kNV12, &r));
    EXPECT_EQ(7, merlinfpga_reg(fpga(), 0xC0) & 0x0F) << "the FPGA's YUY2";
    EXPECT_EQ(uint64_t(kWidth) * kHeight * 2, stats().bytes) << "a YUY2 frame moved";
    EXPECT_EQ("", barsOf(p.data, kWidth, kHeight)) << "converted to NV12 by the core";
    Pages q(kWidth * kHeight * 2);
    ASSERT_EQ(0, grab(q, kYUY2, &r));
    EXPECT_EQ(7, merlinfpga_reg(fpga(), 0xC0) & 0x0F);
}

TEST_F(MerlinCard, AThousandPagesMoveInTwoFills)
{
    make();
    Pages p(1000 * 4096);
    ASSERT_EQ(1000 * 4096, doGrab(p, 1000 * 4096));
    merlinfpga_stats s = stats();
    ASSERT_EQ(2u, s.segment_count);
    EXPECT_EQ(652u, s.entries[0]);
    EXPECT_EQ(348u, s.entries[1]);
    EXPECT_EQ(0u, merlinfpga_word(fpga(), MERLIN_VDMA_RUN)) << "stopped";
    EXPECT_EQ(0x3200u, merlinfpga_word(fpga(), MERLIN_VDMA_EVENT_STATE) & 0x3201u) << "held again";
}

TEST_F(MerlinCard, ATransferEndingWithTheErrorWordSetFails)
{
    make();
    struct {
        uint32_t word;
        int rc;
    } cases[] = { { 0x1, -ENXIO }, { 0x5, -ENXIO }, { 0x2, -EIO } };
    Pages p(8 * 4096);
    for (auto& c : cases) {
        merlinfpga_fail_next(fpga(), c.word);
        EXPECT_EQ(c.rc, doGrab(p, 8 * 4096)) << "error word " << c.word;
        EXPECT_EQ(0u, merlinfpga_word(fpga(), MERLIN_VDMA_ERROR)) << "cleared by the stop";
    }
    EXPECT_EQ(8 * 4096, doGrab(p, 8 * 4096)) << "the next transfer runs";

    // a segment that never ends: the wait times out with the sequencer busy
    merlinfpga_hang(fpga(), 1);
    EXPECT_EQ(-EIO, doGrab(p, 8 * 4096));
    EXPECT_EQ(0u, merlinfpga_word(fpga(), MERLIN_VDMA_RUN)) << "halted by the stop";
    merlinfpga_hang(fpga(), 0);
    EXPECT_EQ(8 * 4096, doGrab(p, 8 * 4096));
}

// The FPGA is loaded again at a reset, and with it the sequencer's program.
TEST_F(MerlinCard, AResetLoadsTheProgramAgain)
{
    make();
    os_pci_writel(gn4124_ext_of(b_)->bar0, MERLIN_VDMA_CODE + 4 * 10, ~merlin_vdma_code[10]);
    Pages p(8 * 4096);
    EXPECT_EQ(-EIO, doGrab(p, 8 * 4096)) << "the sequencer refuses another program";
    EXPECT_EQ(1, stats().program_errors);
    os_board_lock(b_);
    int rc = gn4124_reset(b_);
    os_board_unlock(b_);
    ASSERT_EQ(0, rc);
    EXPECT_EQ(merlin_vdma_code[10], merlinfpga_word(fpga(), MERLIN_VDMA_CODE + 4 * 10));
    EXPECT_EQ(0x3200u, merlinfpga_word(fpga(), MERLIN_VDMA_EVENT_STATE)) << "held after the initialisation";
    EXPECT_EQ(8 * 4096, doGrab(p, 8 * 4096));
}

TEST_F(MerlinCard, TheEdidBridgeFollowsTransfersToTheEdidMemories)
{
    make();
    auto locked = [&](auto fn) {
        os_board_lock(b_);
        auto r = fn();
        os_board_unlock(b_);
        return r;
    };
    EXPECT_EQ(0, merlinfpga_edid_bridge(fpga())) << "off after the bus set-up";
    EXPECT_NE(0, merlinfpga_reg(fpga(), 197) & 0x08) << "bit 3 set at the bus set-up";
    long writes = merlinfpga_reg_writes(fpga(), 197);
    EXPECT_EQ(0, locked([&] { return merlin_hw.set_edid_bridge_enabled(b_, 1); }));
    EXPECT_EQ(1, merlinfpga_edid_bridge(fpga()));
    EXPECT_EQ(0, locked([&] { return merlin_hw.set_edid_bridge_enabled(b_, 1); }));
    EXPECT_EQ(writes + 1, merlinfpga_reg_writes(fpga(), 197)) << "written only when it changes";

    struct {
        uint32_t id;
        int on, bridge;
    } cases[] = { { 0x54, 0, 0 }, { 0x53, 1, 1 }, { 0x53, 0, 0 }, { 0x50, 1, 0 }, { 0x60, 1, 0 } };
    for (auto& c : cases) {
        EXPECT_EQ(c.id, locked([&] { return merlin_hw.enable_i2c_addr(b_, c.id, c.on); }));
        EXPECT_EQ(c.bridge, merlinfpga_edid_bridge(fpga())) << "id " << std::hex << c.id;
        EXPECT_NE(0, merlinfpga_reg(fpga(), 197) & 0x08) << "the other bits stay";
    }

    // the memories answer through the bridge only; the io switches it on
    // around a transfer, as the core reads an EDID memory
    uint8_t edid[8] = {};
    EXPECT_EQ(-EIO, locked([&] { return gn4124_i2c_read(b_, 0x54, 0, edid, sizeof edid); }));
    EXPECT_EQ(0, locked([&] { return i2c_access(b_, 0x54, 0, edid, sizeof edid, 1); }));
    EXPECT_EQ(0, locked([&] { return i2c_access(b_, 0x53, 0, edid, sizeof edid, 1); }));
    EXPECT_EQ(0, merlinfpga_edid_bridge(fpga())) << "off again after it";
    EXPECT_GT(merlinfpga_reg_writes(fpga(), 197), writes + 3);

    gn4124card_twi_fail(merlincard_bridge(card_.get()), 1000);
    EXPECT_GT(0, locked([&] { return merlin_hw.set_edid_bridge_enabled(b_, 1); })) << "a failed read is returned";
    gn4124card_twi_fail(merlincard_bridge(card_.get()), 0);
}

} // namespace

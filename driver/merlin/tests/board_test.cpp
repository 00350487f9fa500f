// Boards brought up from probed test cards: every model's board, io, FPGA
// and grabbers; inputs left out; an FPGA to upgrade; tear-down in order;
// the board io through the test family (I2C, EEPROM, image DMA in bounce
// mode, the capture reset, the PCI hooks); iteration over the grabbers.
#include "merlin_fixture.h"
#include "testcard_regs.h"

#include <ksim/hw/eeprom24.h>
#include <merlin/agrabber.h>
#include <merlin/board.h>
#include <merlin/fpga.h>
#include <merlin/grab_io.h>
#include <merlin/i2c.h>
#include <merlin/os.h>
#include <merlin/vgrabber.h>

#include <sys/mman.h>
#include <zlib.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Whole-string comparisons against this check the order and the number of tear-down events at
// once, so a test first clears whatever earlier steps left in the trace.
std::string trace()
{
    char buf[1024];
    mt_family_trace(buf, sizeof buf);
    return buf;
}

// The cast is only good for grabbers of a PCI board, whose vgrabber sits at the very start of a
// pci_vgrabber.
pci_vgrabber* pciOf(vgrabber* g)
{
    return reinterpret_cast<pci_vgrabber*>(g);
}

// CRC-32 of an image as inflated.
uint32_t imageCrc(const fpga_firmware* f)
{
    // Keyed by descriptor address, since two rows of the model table share the harrier image and
    // it need be inflated only once.
    static std::map<const fpga_firmware*, uint32_t> done;
    auto it = done.find(f);
    if (it != done.end())
        return it->second;
    // The buffer has exactly the declared image size. n goes into uncompress as the capacity and
    // comes back as the length produced, so a longer image fails with an error instead of
    // overrunning, and the CRC covers just the bytes produced.
    std::vector<uint8_t> out(f->image_size);
    uLongf n = out.size();
    EXPECT_EQ(Z_OK, uncompress(out.data(), &n, f->segments[0].data, f->segments[0].stored_size));
    return done[f] = uint32_t(crc32(0, out.data(), uInt(n)));
}

class Board : public MerlinTest {
protected:
    void SetUp() override
    {
        MerlinTest::SetUp();
        load("loglevel=3");
        // Cleared after the driver is loaded, so a test's trace starts with its own first card.
        mt_family_trace_clear();
    }
};

TEST_F(Board, ProbeBringsEachModelUpWithItsIoFpgaAndGrabbers)
{
    // One row per model. Of the flags, 0x400 goes with the second video grabber: 0x3B00 and 0x3D00
    // have 0x100 | 0x400 = 0x500, while 0x3A00 with its single video input stays at 0x100.
    // downloads tells whether the driver sends the image to the card or the card loads it by
    // itself.
    struct {
        uint16_t device;
        const char* model;
        uint32_t flags;
        int videos, audios;
        bool downloads;
        const fpga_firmware* image;
    } models[] = {
        { 0x3A00, "merlin", 0x100, 1, 1, true, &fpga_firmware_merlin },
        { 0x3B00, "harrier", 0x500, 2, 2, true, &fpga_firmware_harrier },
        { 0x3B10, "harrier std", 0, 1, 0, true, &fpga_firmware_harrier },
        { 0x3D00, "harrier gen2", 0x500, 2, 1, false, &fpga_firmware_harrier2 },
        { 0x3E00, "harrier lanner", 0, 1, 1, false, &fpga_firmware_lanner },
        { 0x3F00, "harrier kite", 0, 1, 0, false, &fpga_firmware_kite },
        { 0x6000, "harrier saker", 0, 1, 2, false, &fpga_firmware_saker },
    };
    for (auto& m : models) {
        SCOPED_TRACE(m.model);
        testcard* c = plug(m.device);
        // Fatal on failure, because what follows dereferences the board that only a successful
        // probe leaves behind.
        ASSERT_EQ(0, ksim_pci_probe_result(fn(c)));
        board* b = boardOf(c);
        EXPECT_STREQ(m.model, b->model_name);
        EXPECT_EQ(m.device, b->product_id);
        EXPECT_EQ(m.flags, b->flags) << "the model's flags, and 0x400 with two video grabbers";
        EXPECT_EQ(0u, b->status);
        EXPECT_EQ(256u, b->eeprom_size);
        EXPECT_TRUE(b->deinit == pci_board_deinit_fn);
        EXPECT_TRUE(b->ioctl == pci_board_ioctl);
        EXPECT_TRUE(b->get_property == pci_board_get_property);
        EXPECT_TRUE(b->set_property == board_common_set_property);
        EXPECT_TRUE(b->spinlock && b->event);
        ASSERT_TRUE(b->io);
        EXPECT_STREQ("TESTIO", b->io->type->name);
        EXPECT_EQ(2u, b->io->type->kind);
        EXPECT_EQ(3u, b->io->type->flags);
        ASSERT_TRUE(b->fpga);
        EXPECT_EQ(m.image, b->fpga->firmware);
        EXPECT_EQ(33333333u, b->fpga->clock_hz);
        EXPECT_EQ(m.downloads ? 1u : 0u, b->fpga->loaded);
        EXPECT_EQ(uint32_t(TESTCARD_FPGA_VERSION), mt_family_fpga_version(b)) << "read in the hardware init";
        struct testcard_config cfg;
        testcard_get_config(c, &cfg);
        if (m.downloads) {
            EXPECT_TRUE(cfg.configured);
            EXPECT_EQ(m.image->image_size, cfg.declared);
            EXPECT_EQ(m.image->image_size, cfg.bytes);
            // Widened before the multiplication, so that eight times the image size can't wrap in
            // 32 bits.
            EXPECT_EQ(uint64_t(m.image->image_size) * 8, cfg.bits);
            EXPECT_EQ(imageCrc(m.image), cfg.crc) << "the image as the card received it";
        } else {
            EXPECT_EQ(0u, cfg.packets) << "loaded from the card's flash";
        }
        EXPECT_EQ(TC_IRQ_ALL, testcard_enabled(c));
        char serial[32];
        mt_board_serial(b, serial, sizeof serial);
        // Only the five-character prefix is compared; the rest of the serial is left open.
        EXPECT_EQ(0, std::strncmp("SIM00", serial, 5));

        // Fatal on a mismatch, as the loop indexes the grabber array up to this count.
        ASSERT_EQ(m.videos, b->video_count);
        for (int i = 0; i < m.videos; i++) {
            vgrabber* g = b->video[i];
            EXPECT_EQ(b, g->base.board);
            EXPECT_STREQ(i ? "video1" : "video0", g->base.id);
            EXPECT_STREQ(i ? "DVI" : "Input 1", g->base.label)
                << "the descriptor's label when it has one, else the front end's kind";
            EXPECT_EQ(0x10u, g->base.caps & 0x10u);
            EXPECT_EQ(1000u, g->base.io_timeout);
            EXPECT_EQ(8u, g->edid_chunk);
            EXPECT_EQ(1u, g->edid_write_delay);
            EXPECT_EQ(1920u, g->max_width);
            EXPECT_EQ(1200u, g->max_height);
            EXPECT_EQ(0x50, g->edid_addr[0]);
            EXPECT_TRUE(g->setparams_hook == pci_board_setgp_fn);
            EXPECT_TRUE(g->pre_detect_hook == pci_measure_vm_start);
            EXPECT_TRUE(g->detect_hook == pci_measure_vm_done);
            EXPECT_TRUE(g->protocol && g->adc);
            // Reads as an equivalence: video0 must have a hook other than the default one, and
            // video1 must have the default.
            EXPECT_EQ(i != 0, g->base.init_hw == vgrabber_default_init_hw) << "the descriptor's hardware-init hook";
            // -1 stands for no FPGA format set; pci_board_setgp_fn and pci_board_reset_grabbers
            // both bring the field back to it.
            EXPECT_EQ(-1, pciOf(g)->fpga_format);
            EXPECT_EQ(1000u, pciOf(g)->fpga_format_refresh);
        }
        ASSERT_EQ(m.audios, b->audio_count);
        for (int i = 0; i < m.audios; i++) {
            agrabber* g = b->audio[i];
            EXPECT_STREQ(i ? "audio1" : "audio0", g->base.id);
            EXPECT_STREQ(i ? "audio1" : "Line in", g->base.label);
            EXPECT_EQ(0x800u, g->base.caps & 0x800u);
            EXPECT_EQ(500u, g->base.io_timeout);
            EXPECT_TRUE(g->codec && g->desc);
        }
        // Each card goes before the next model is plugged, so every row is probed without the
        // previous row's card.
        unplugAll();
    }
}

TEST_F(Board, InputsTheCardLacksAreLeftOutAndNoneAtAllFails)
{
    testcard_options opt{};
    // The low byte of the mask selects video inputs and the next byte audio inputs, one bit each.
    // This model otherwise comes up with two of both kinds, so the counts below fall from 2 to 1.
    opt.inputs = 0x0101; // first video and first audio input only
    testcard* c = plug(0x3B00, 10, opt);
    ASSERT_EQ(0, ksim_pci_probe_result(fn(c)));
    board* b = boardOf(c);
    EXPECT_EQ(1, b->video_count);
    EXPECT_EQ(1, b->audio_count);
    EXPECT_FALSE(b->flags & 0x400u) << "one video grabber";
    unplugAll();

    opt.inputs = 0x0100; // audio only
    c = plug(0x3A00, 10, opt);
    ASSERT_EQ(0, ksim_pci_probe_result(fn(c)));
    EXPECT_EQ(0, boardOf(c)->video_count);
    EXPECT_EQ(1, boardOf(c)->audio_count);
    unplugAll();

    // The two cards above were torn down by unplugAll; their entries would otherwise precede those
    // of the failing probe.
    mt_family_trace_clear();
    opt.inputs = 0x8000; // none the family has
    c = plug(0x3A00, 10, opt);
    EXPECT_EQ(-14, ksim_pci_probe_result(fn(c)));
    // The failed probe must leave no device node behind.
    EXPECT_EQ(0, ksim_devnode_count());
    EXPECT_EQ("video free;family free;io delete;", trace())
        << "the grabber whose front end failed, then the family, then what the board holds";
}

TEST_F(Board, AnFpgaThatMustBeUpgradedGetsNoAudioGrabbers)
{
    testcard_options opt{};
    // One below the version the card model normally reports. The board still comes up with both
    // video grabbers, but with status 0x4 and no audio.
    opt.fpga_version = TESTCARD_FPGA_VERSION - 1;
    testcard* old = plug(0x3D00, 10, opt);
    ASSERT_EQ(0, ksim_pci_probe_result(fn(old)));
    EXPECT_EQ(0x4u, boardOf(old)->status);
    EXPECT_EQ(2, boardOf(old)->video_count);
    EXPECT_EQ(0, boardOf(old)->audio_count);
    // The same model with the normal version, as a control: status 0 and its one audio grabber.
    // Both cards are plugged at the same time, hence a second argument other than 10.
    testcard* current = plug(0x3D00, 11);
    EXPECT_EQ(0u, boardOf(current)->status);
    EXPECT_EQ(1, boardOf(current)->audio_count);
}

// A failed bring-up: the hardware init undone at once, the family state
// freed, then the board's grabbers, its FPGA and its io.
TEST_F(Board, AFailedHardwareInitIsUndoneFirst)
{
    testcard_options opt{};
    opt.fail_init = 1;
    testcard* c = plug(0x3A00, 10, opt);
    EXPECT_EQ(-14, ksim_pci_probe_result(fn(c)));
    // This model has one video and one audio grabber, so each kind of free appears once. The
    // family state goes before the grabbers here, whereas a normal removal frees it last.
    EXPECT_EQ("deinit_hw;family free;adc free;video free;codec free;io delete;", trace());
}

// Removal leaves the board to its last open file; the release then takes it
// down: the hardware, the grabbers in order, the io, the family.
TEST_F(Board, RemovalThenTheLastReleaseTearDownInOrder)
{
    testcard* c = plug(0x3B00);
    ksim_file* file = nullptr;
    ASSERT_EQ(0, ksim_open("morvaneboard4", 2, &file));
    // Cleared once the file is open, so bring-up and open leave nothing in the strings compared
    // below.
    mt_family_trace_clear();
    ksim_pci_unplug(fn(c));
    // Still empty after the unplug: the open file keeps the whole board alive, and the close below
    // sets off the tear-down.
    EXPECT_EQ("", trace());
    ksim_close(file);
    // Two video grabbers give two adc and video pairs, each front end freed before its grabber,
    // then come the two codecs.
    EXPECT_EQ("deinit_hw;adc free;video free;adc free;video free;codec free;codec free;io delete;family free;",
              trace());
}

// ---- the board io

class BoardIo : public Board {
protected:
    // Bounce mode is switched on and the fault count taken only after the probe, so TearDown
    // judges just the transfers a test makes itself.
    void SetUp() override
    {
        Board::SetUp();
        card_ = plug(0x3A00);
        ASSERT_EQ(0, ksim_pci_probe_result(fn(card_)));
        b_ = boardOf(card_);
        g_ = b_->video[0];
        ksim_dma_set_bounce(1);
        faults_ = ksim_dma_faults();
    }
    void TearDown() override
    {
        // Compared before anything is unmapped or unplugged, so the tear-down can't add to the
        // count.
        EXPECT_EQ(faults_, ksim_dma_faults()) << "the card reached memory only through live mappings";
        ksim_dma_set_bounce(0);
        // Bounce mode and clock rate belong to the simulated kernel, not to this fixture, so they
        // are put back for whichever test runs next.
        ksim_clock_set_rate(1);
        for (auto& m : maps_)
            munmap(m.first, m.second);
        Board::TearDown();
    }
    // Anonymous pages start zero-filled, which lets a test spot bytes written outside its buffer.
    // The mapping is remembered and released in TearDown.
    char* userPages(int n, int prot = PROT_READ | PROT_WRITE)
    {
        void* p = mmap(nullptr, size_t(n) * 4096, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        maps_.push_back({ p, size_t(n) * 4096 });
        return static_cast<char*>(p);
    }
    // The expected byte depends on the frame number and on the offset within the frame, so a stale
    // frame or a misplaced page fails as well as corrupt data.
    static bool isFrame(const uint8_t* p, uint32_t n, uint32_t frame)
    {
        for (uint32_t k = 0; k < n; k++)
            if (p[k] != testcard_pattern(frame, k))
                return false;
        return true;
    }
    testcard* card_ = nullptr;
    board* b_ = nullptr;
    vgrabber* g_ = nullptr;
    long faults_ = 0;
    std::vector<std::pair<void*, size_t>> maps_;
};

TEST_F(BoardIo, I2cReachesTheCardsChipsAndReadsComeBackThroughASync)
{
    uint8_t out[3] = { 0x11, 0x22, 0x33 }, in[3] = {};
    EXPECT_EQ(0, i2c_write(b_, 0x4C, 0x20, out, 3));
    EXPECT_EQ(0, std::memcmp(out, testcard_chip_regs(card_) + 0x20, 3));
    // Only register 0x40 is set and the read starts at 0x3F, so the value must turn up in the
    // second byte; landing in the first would mean the start register was off by one.
    testcard_chip_regs(card_)[0x40] = 0x99;
    EXPECT_EQ(0, i2c_read(b_, 0x4C, 0x3F, in, 3)) << "the card writes the data by DMA";
    EXPECT_EQ(0, in[0]);
    EXPECT_EQ(0x99, in[1]);
    EXPECT_EQ(-5, i2c_read(b_, 0x33, 0, in, 1)) << "nobody at 0x33";
    // One transfer can't carry 65 bytes; the call is refused with -22 instead of being split.
    uint8_t big[65] = {};
    EXPECT_EQ(-22, i2c_write(b_, 0x4C, 0, big, 65));
}

TEST_F(BoardIo, TheEepromIsWrittenPageByPageWithoutBusyNacks)
{
    uint8_t data[20], back[20] = {};
    for (int i = 0; i < 20; i++)
        data[i] = uint8_t(0xC0 + i);
    ksim_eeprom24* e = testcard_eeprom(card_);
    // Twenty bytes from offset 5 end at 24. With 8-byte pages that makes writes of 3, 8, 8 and 1
    // bytes, hence four write cycles.
    EXPECT_EQ(0, grab_io_eeprom_access(b_->io, 5, 1, data, 20, 0));
    EXPECT_EQ(4, ksim_eeprom24_write_cycles(e)) << "5-7, 8-15, 16-23, 24";
    EXPECT_EQ(0, ksim_eeprom24_busy_nacks(e)) << "the pause covers each write cycle";
    EXPECT_EQ(0, std::memcmp(data, ksim_eeprom24_data(e) + 5, 20));
    EXPECT_EQ(0, grab_io_eeprom_access(b_->io, 5, 0, back, 20, 1));
    EXPECT_EQ(0, std::memcmp(data, back, 20));
    EXPECT_EQ(-14, grab_io_eeprom_access(b_->io, -1, 1, back, 2, 1));
    // 250 + 10 = 260 runs over the end, and the whole access is refused, not shortened.
    EXPECT_EQ(-14, grab_io_eeprom_access(b_->io, 250, 1, back, 10, 1)) << "past the 256 bytes";
}

TEST_F(BoardIo, FramesArriveByDmaIntoUserAndKernelBuffersInBounceMode)
{
    char* user = userPages(5);
    // 12788 bytes placed 100 bytes into the mapping end at offset 12888, so the transfer touches
    // four pages, with a partial first and last one.
    const uint32_t size = 3 * 4096 + 500;
    EXPECT_EQ(int(size), grab_io_read_image_user(g_, &g_->params, 0x100, user + 100, size));
    EXPECT_TRUE(isFrame(reinterpret_cast<uint8_t*>(user + 100), size, 1));
    // The bytes just before and just after the frame must keep their zeros.
    EXPECT_EQ(0, user[99]);
    EXPECT_EQ(0, user[100 + size]);

    void* kbuf = os_mem_alloc_dma(8192);
    EXPECT_EQ(8192, grab_io_read_image_kernel(g_, &g_->params, 0x100, kbuf, 8192));
    EXPECT_TRUE(isFrame(static_cast<uint8_t*>(kbuf), 8192, 2));
    os_mem_free_dma(kbuf, 8192);
    EXPECT_EQ(2u, testcard_frames(card_));
    EXPECT_GE(mt_board_dpc_count(b_), 2u) << "each frame came with its interrupt";

    // The card would have to write into these pages, so a read-only mapping is refused with -14.
    char* readonly = userPages(1, PROT_READ);
    EXPECT_EQ(-14, grab_io_read_image_user(g_, &g_->params, 0x100, readonly, 100));
}

TEST_F(BoardIo, ATransferThatStopsHalfWayResetsTheEngineOnce)
{
    char* user = userPages(2);
    // The card stops after 1000 of the 6000 bytes, so the read fails part way, with -32.
    testcard_stop_dma_after(card_, 1000);
    EXPECT_EQ(-32, grab_io_read_image_user(g_, &g_->params, 0x100, user, 6000));
    EXPECT_EQ(1u, testcard_image_resets(card_));
    EXPECT_EQ(1u, g_->reset_mark);
    // -1 lifts the limit. The next read succeeds and clears reset_mark, while the card's reset
    // count stays at 1, showing that recovery needed no second reset.
    testcard_stop_dma_after(card_, -1);
    EXPECT_EQ(6000, grab_io_read_image_user(g_, &g_->params, 0x100, user, 6000));
    EXPECT_EQ(1u, testcard_image_resets(card_));
    EXPECT_EQ(0u, g_->reset_mark);
}

TEST_F(BoardIo, AnImageWaitWithoutAFrameEndsAfter500Milliseconds)
{
    // The simulated clock runs faster so the test needn't sit through the timeout. Both bounds are
    // in simulated time, the upper one leaving room for scheduling delays.
    ksim_clock_set_rate(100);
    int64_t v0 = ksim_clock_ns();
    EXPECT_EQ(-110, grab_io_image_wait(g_, 0));
    int64_t waited = ksim_clock_ns() - v0;
    EXPECT_GE(waited, 500000000LL);
    EXPECT_LT(waited, 2000000000LL);
}

TEST_F(BoardIo, TheCaptureResetAndThePciHooksWriteTheFpgaRegisters)
{
    EXPECT_EQ(0, grab_io_fpga_reset_capture(b_->io));
    EXPECT_EQ(2, testcard_fpga_writes(card_, TC_FPGA_CAPTURE)) << "bit 0 was set: cleared, then set";
    EXPECT_EQ(0x01, testcard_fpga_reg(card_, TC_FPGA_CAPTURE));

    // Any value but -1 will do: it makes the reset to -1 by the hook visible.
    pciOf(g_)->fpga_format = 5;
    vga_params p{};
    // The value is split over two byte registers: 0x34 goes to the low one and 0x02 to the high
    // one.
    p.crop[2] = 0x0234;
    pci_board_setgp_fn(g_, &p);
    EXPECT_EQ(0x34, testcard_fpga_reg(card_, TC_FPGA_GP_LOW));
    EXPECT_EQ(0x02, testcard_fpga_reg(card_, TC_FPGA_GP_HIGH));
    EXPECT_EQ(-1, pciOf(g_)->fpga_format);
    pci_measure_vm_start(g_);
    EXPECT_EQ(0xFF, testcard_fpga_reg(card_, TC_FPGA_MEASURE));
    pci_measure_vm_done(g_, 1);
    EXPECT_EQ(0x00, testcard_fpga_reg(card_, TC_FPGA_MEASURE));

    // Every field gets a value that differs from its reset state, so each check below fails if
    // pci_board_reset_grabbers skips that field.
    g_->params.measure_time = 5;
    g_->adapt_next = 5;
    g_->adapt_fitness = 9;
    g_->params_dirty = 0;
    pciOf(g_)->fpga_format = 3;
    pci_board_reset_grabbers(b_);
    EXPECT_EQ(INT64_MIN, g_->params.measure_time);
    EXPECT_EQ(INT64_MIN, g_->adapt_next);
    EXPECT_EQ(0, g_->adapt_fitness);
    EXPECT_EQ(1u, g_->params_dirty);
    EXPECT_EQ(-1, pciOf(g_)->fpga_format);
    EXPECT_EQ(b_->fpga, board_fpga(b_));
    EXPECT_EQ(b_->fpga, vgrabber_fpga(g_));
    EXPECT_FALSE(board_fpga(nullptr));
}

// The mapping depends on its argument alone, so this needs neither the fixture nor a card.
TEST(PciFpgaFormat, GrabFormatsMapToTheFpgasNumbers)
{
    struct {
        uint32_t format;
        // Bits from 16 up don't matter: 0x10018 maps like 0x18 and 0x300A00 like 0xA00. Formats
        // without a number, 0 among them, give -1.
        int fpga;
    } cases[] = { { 0x18, 0 }, { 0x10, 1 }, { 0x800, 2 }, { 0x400, 3 }, { 0x08, 4 }, { 0x300, 6 }, { 0x100, 7 },
                  { 0x500, 8 }, { 0xA00, 9 }, { 0x200, 10 }, { 0xB00, 11 }, { 0xC00, 12 }, { 0x10018, 0 },
                  { 0x300A00, 9 }, { 0x600, -1 }, { 0, -1 }, { 0x900, -1 } };
    for (auto& c : cases)
        EXPECT_EQ(c.fpga, pci_fpga_grab_format(c.format)) << std::hex << c.format;
}

// ---- iteration over the grabbers

struct Visit {
    std::string ids;
    // seen counts up from 1 and so never equals -1: by default the walk goes through to the end.
    int stop_after = -1;
    int seen = 0;
};

// Nonzero asks the iteration to go on, 0 ends it after the current grabber, whose id has already
// been recorded.
int visit(grabber* g, void* arg)
{
    auto* v = static_cast<Visit*>(arg);
    v->ids += std::string(g->id) + ",";
    return ++v->seen != v->stop_after;
}

// The hooks receive nothing but the grabber, so their findings go into globals; a test zeroes the
// counters before use.
int g_wakeups, g_failing_inits;
bool g_wakeup_locked, g_init_locked;

// Records whether the caller holds the grabber's own lock during the call.
void countWakeup(grabber* g)
{
    g_wakeups++;
    g_wakeup_locked = os_lock_is_locked(g->lock);
}

// Records whether the board's io lock is held, then fails so that the caller has an error to pass
// on.
int failingInit(grabber* g)
{
    g_failing_inits++;
    g_init_locked = os_have_io_lock(g->board);
    return -5;
}

TEST_F(Board, TheIterationFunctionsVisitVideoThenAudioGrabbers)
{
    testcard* c = plug(0x3B00);
    board* b = boardOf(c);
    Visit all;
    // 1 means the walk was completed; a callback that stops it, or a null board, gives 0.
    EXPECT_EQ(1, board_foreach_grabber(b, visit, &all));
    EXPECT_EQ("video0,video1,audio0,audio1,", all.ids);
    Visit two;
    two.stop_after = 2;
    EXPECT_EQ(0, board_foreach_grabber(b, visit, &two));
    EXPECT_EQ("video0,video1,", two.ids);
    EXPECT_EQ(0, board_foreach_grabber(nullptr, visit, &all));

    EXPECT_EQ(1, board_lock_grabbers(b));
    for (int i = 0; i < 2; i++)
        EXPECT_TRUE(os_lock_is_locked(b->video[i]->base.lock) && os_lock_is_locked(b->audio[i]->base.lock));
    EXPECT_EQ(1, board_unlock_grabbers(b));
    EXPECT_FALSE(os_lock_is_locked(b->video[0]->base.lock));

    // Taken beforehand because the count runs on from earlier activity; only the difference of
    // two, one per video grabber, matters.
    int resets = mt_family_adc_resets();
    g_wakeups = 0;
    b->audio[0]->base.wakeup = countWakeup;
    EXPECT_EQ(1, board_wakeup_grabbers(b));
    EXPECT_EQ(1, g_wakeups);
    EXPECT_TRUE(g_wakeup_locked) << "under the grabber's lock";
    EXPECT_EQ(resets + 2, mt_family_adc_resets()) << "each video front end's reset";

    // Either an open grabber or a nonzero client count on the board is enough, so each is tried
    // with the other at zero.
    EXPECT_EQ(0, board_has_active_clients(b));
    b->video[1]->base.open_count = 1;
    EXPECT_EQ(1, board_has_active_clients(b));
    b->video[1]->base.open_count = 0;
    b->clients = 1;
    EXPECT_EQ(1, board_has_active_clients(b));
    b->clients = 0;

    EXPECT_EQ(1, board_preinit_grabber_hw(b));
    // video1 has the default hook, so the family's count rises by one, not two.
    int inits = mt_family_grabber_inits();
    EXPECT_EQ(0, board_init_grabber_hw(b));
    EXPECT_EQ(inits + 1, mt_family_grabber_inits()) << "the first video grabber's hook";
    g_failing_inits = 0;
    // Both audio grabbers get the failing hook, so a count of 1 proves that the second was not
    // tried after the first returned -5.
    b->audio[0]->base.init_hw = failingInit;
    b->audio[1]->base.init_hw = failingInit;
    EXPECT_EQ(-5, board_init_grabber_hw(b));
    EXPECT_EQ(1, g_failing_inits) << "stops at the first failure";
    EXPECT_TRUE(g_init_locked) << "under the board lock";
    b->audio[0]->base.init_hw = nullptr;
    b->audio[1]->base.init_hw = nullptr;
    b->audio[0]->base.wakeup = nullptr;

    // Returns 1 when none of the masked bits is set in the status. With status 0x40, the mask 0x42
    // overlaps and gives 0, while 0x2 doesn't and gives 1.
    EXPECT_EQ(1, board_check_status(b, 0x42));
    mt_board_set_status(b, 0x40);
    EXPECT_EQ(0, board_check_status(b, 0x42));
    EXPECT_EQ(1, board_check_status(b, 0x2));
    mt_board_set_status(b, 0);
}

} // namespace

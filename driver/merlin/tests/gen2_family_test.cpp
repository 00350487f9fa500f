// The Gen2 board family on the Gen2 card model, probed by the module: the
// FPGA version check and what follows from it, the board's name and
// interrupt, the HDMI inputs measured and grabbed by DMA into user pages
// (the card's bars and its frame counter), unplugging and a new mode, the
// routing register, the image read's bounce page, kite's 4K scaler, an
// input grabbing while another's grab is scaled, the EEPROM's range and
// rights, and harrier2's inputs with its dual-link DVI.
#include "card_frames.h"
#include "card_nodes.h"
#include "eeprom_range.h"
#include "ksim_gtest.h"
#include "shim.h"
#include "gen2card.h"
#include "gen2fpga.h"
#include "adv761x_model.h"
#include "osprey.h"

#include <ksim/hw/i2c.h>

#include <merlin/adc_switch.h>
#include <merlin/board.h>
#include <merlin/fakeio.h>
#include <merlin/gen2.h>
#include <merlin/grab_io.h>
#include <merlin/os.h>
#include <merlin/vgrabber.h>
#include <kestrel_ioctl.h>

#include <linux/userfaultfd.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kI420 = 0xA00, kYV12 = 0x200, kYUY2 = 0x100, kBGR24 = 0x800, kRGB24 = 0x18;

struct CardDeleter {
    void operator()(gen2card* c) const { gen2card_destroy(c); }
};

struct InTurnPair;

class Gen2Family : public CardModuleTest<gen2card, CardDeleter> {
protected:
    void TearDown() override
    {
        CardModuleTest::TearDown();
        ksim_dma_set_bounce(0);
    }
    void make(uint16_t device, uint32_t version = 0, uint32_t serial = 4242, uint32_t caps = 0)
    {
        gen2card_options o{};
        o.caps = caps;
        o.device = device;
        o.irq = 11;
        o.serial = serial;
        o.fpga_version = version;
        o.probe = 1;
        card_.reset(gen2card_create(&o));
        ASSERT_NE(nullptr, card_);
        b_ = mt_board_of(ksim_pci_dev(gen2card_function(card_.get())));
    }
    // The node of a grabber of the card (the first is kestrel8).
    std::string nodeOf(const char* id)
    {
        for (int i = 0; b_ && i < b_->video_count; i++)
            if (!std::strcmp(b_->video[i]->base.id, id))
                return "kestrel" + std::to_string(8 + i);
        return "";
    }
    vgrabber* video(const char* id)
    {
        for (int i = 0; b_ && i < b_->video_count; i++)
            if (!std::strcmp(b_->video[i]->base.id, id))
                return b_->video[i];
        return nullptr;
    }
    gen2fpga* fpga() { return gen2card_fpga(card_.get()); }
    // Plugs a source into input: mode is a gen2card_mode, else an SDI
    // standard, whose payload may be RGB (bank 2 is sdi-a's).
    void plugSource(const char* input, const char* mode, bool rgb_payload)
    {
        if (const videoin_signal* t = gen2card_mode(mode)) {
            ASSERT_EQ(0, gen2card_plug(card_.get(), input, t));
            return;
        }
        ASSERT_EQ(0, gen2card_plug_sdi(card_.get(), input, mode));
        if (rgb_payload) {
            videoin_signal s;
            videoin_format f;
            ASSERT_EQ(0, osprey_signal(mode, 4, &s, &f));
            f.sdi_rgb = 1;
            gen2fpga_set_format(fpga(), 2, &f);
        }
        os_sleep(200); // the receiver locks
    }
    // fn under the board's hardware-access lock, as the grab paths run.
    template <class F> int underLock(F fn)
    {
        os_board_lock(b_);
        int r = fn();
        os_board_unlock(b_);
        return r;
    }
    // Two inputs of a card, with their sources, grabbed in turn (A, B, A, B).
    void grabInTurn(const InTurnPair& c);
    // An SDI input's node measures 1920x1080 at 30 Hz routed to code 0x02,
    // and an I420 grab from it carries the bars.
    static void expectSdiHd(const char* node, Pages& p)
    {
        NodeFile n(node);
        ASSERT_EQ(0, n.rc());
        CapkitMode mode{};
        ASSERT_EQ(0, n.ioctl(KESTREL_IOC_VIDEOMODE, &mode));
        EXPECT_EQ(1920, mode.width);
        EXPECT_EQ(1080, mode.height);
        EXPECT_NEAR(30000, mode.rate, 500);
        KestrelGrab2 r;
        ASSERT_EQ(0, grabInto(n, p, kI420, &r));
        EXPECT_EQ(1920u * 1080 * 3 / 2, r.image_length);
        EXPECT_EQ("", frameBars(p.data, 1920, 1080, FrameLevels::FullFromSdi));
    }
    // Plugs an SDI standard over the source of input (the node open): from
    // the plug on, each look judged by when it ended, one that ended inside
    // the re-lock time (however few a loaded machine makes) may find no mode,
    // no frame grabbed into p and none the card made. Returns once the new
    // mode has had a few of its frames to be measured in after the re-lock.
    void reLockTo(const char* input, const char* standard, Pages& p)
    {
        const int64_t relock = 300000000; // a fixed 300 ms of the virtual clock
        const int64_t before = ksim_clock_ns();
        ASSERT_EQ(0, gen2card_plug_sdi(card_.get(), input, standard));
        const int64_t after = ksim_clock_ns();
        const uint32_t made = gen2card_frames(card_.get(), input);
        int looks = 0;
        auto inside = [&](const char* what, bool found) {
            const bool none_made = gen2card_frames(card_.get(), input) == made;
            const int64_t at = ksim_clock_ns() - before;
            if (at >= relock)
                return false;
            looks++;
            EXPECT_FALSE(found) << what << " " << at / 1000000 << " ms into the re-lock";
            EXPECT_TRUE(none_made) << "a frame made " << at / 1000000 << " ms into the re-lock";
            return true;
        };
        for (;;) {
            CapkitMode mode{};
            KestrelGrab2 r;
            ASSERT_EQ(0, node_->ioctl(KESTREL_IOC_VIDEOMODE, &mode));
            if (!inside("a mode", mode.width || mode.height))
                break;
            if (!inside("a frame grabbed", grab(p, kI420, &r) == 0))
                break;
            os_sleep(1);
        }
        EXPECT_GT(looks, 0);
        // A timed sleep ends once the model's events due by then have run:
        // the new mode is there however late the machine ran them.
        os_sleep(uint32_t(std::max<int64_t>(after + relock - ksim_clock_ns(), 0) / 1000000 + 100));
    }
    // The counter the card drew into an I420 or BGR24 frame of width w.
    static uint32_t counter(const uint8_t* f, uint32_t w, uint32_t format)
    {
        uint32_t v = 0;
        const uint32_t cell = GEN2CARD_CELL, y = cell + cell / 2;
        for (uint32_t bit = 0; bit < GEN2CARD_BITS; bit++) {
            uint32_t x = cell * (bit + 1) + cell / 2;
            uint8_t level = format == kI420 ? f[size_t(y) * w + x] : f[(size_t(y) * w + x) * 3 + 1];
            v = v << 1 | (level > 128 ? 1u : 0u);
        }
        return v;
    }
};

TEST_F(Gen2Family, LannerComesUpWithItsInputsAndName)
{
    make(0x3E00, 0, 1234567);
    ASSERT_NE(nullptr, b_);
    EXPECT_STREQ("LANNER", b_->model_name);
    EXPECT_STREQ("HRR999999", b_->serial) << "a serial beyond six digits is cut to 999,999";
    EXPECT_EQ(0u, b_->status & BOARD_STATUS_UPGRADE_REQUIRED);
    EXPECT_NE(0u, b_->flags & GEN2_BOARD_CAPS);
    ASSERT_EQ(6, b_->video_count);
    EXPECT_STREQ("HDMI-A", video("hdmi-a")->base.label);
    EXPECT_STREQ("Gen2", b_->io->type->name);
    gen2_ext* ext = gen2_ext_of(b_);
    EXPECT_EQ(0u, ext->fpga_absent);
    EXPECT_EQ(0x7E00u | 0x1F8000u, ext->irq_bits) << "every video input's and the six audio inputs'";
    EXPECT_EQ(GEN2_IRQ_ENABLE_INIT, gen2fpga_irq_enable(fpga()));
    EXPECT_EQ(0x20, gen2fpga_reg(fpga(), 0x41));
    EXPECT_EQ((void*)gen2_fpga_mapped_readb, (void*)ext->readb) << "the register window after the set-up";
    EXPECT_EQ(0, ksim_printk_find("FPGA Version driver=0x02549490 fpga=0x02549490 (ok)", 0) < 0);

    open("morvaneboard12");
    CapkitProperty p{};
    p.id = BOARD_KEY_UNIQUE_ID;
    ASSERT_EQ(0, node_->ioctl(KESTREL_IOC_GET_PROPERTY, &p)) << "shifted out of FPGA register 0xCF";
    uint64_t id = gen2card_unique_id(card_.get(), 0);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(uint8_t(id >> (56 - 8 * i)), p.value.bytes[i]) << "byte " << i;
}

// What the SDK lists: the grabber nodes and their ids under the class.
TEST_F(Gen2Family, TheLannersGrabbersAreListedInTheClass)
{
    make(0x3E00, 0, 77);
    ASSERT_NE(nullptr, b_);
    std::vector<std::string> names;
    ASSERT_EQ(0, ksim_sysfs_list("class/merlin",
                                 [](void* ctx, const char* name, unsigned) {
                                     static_cast<std::vector<std::string>*>(ctx)->push_back(name);
                                     return 0;
                                 },
                                 &names));
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{ "kestrel10", "kestrel11", "kestrel12", "kestrel13", "kestrel8", "kestrel9",
                                         "morvaneaudio14", "morvaneaudio15", "morvaneaudio16", "morvaneaudio17",
                                         "morvaneaudio18", "morvaneaudio19", "morvaneboard12" }),
              names);
    auto attr = [](const std::string& node, const char* a) {
        char buf[128] = {};
        long n = ksim_sysfs_read(("class/merlin/" + node + "/" + a).c_str(), buf, sizeof buf - 1);
        return n > 0 ? std::string(buf, size_t(n)) : std::string();
    };
    const char* ids[] = { "vga-a", "hdmi-a", "sdi-a", "vga-b", "hdmi-b", "sdi-b" };
    for (int i = 0; i < 6; i++)
        EXPECT_EQ("HRR000077." + std::string(ids[i]) + "\n", attr("kestrel" + std::to_string(8 + i), "id"));
    EXPECT_EQ("HRR000077.analog-a\n", attr("morvaneaudio14", "id"));
    EXPECT_EQ("HRR000077\n", attr("morvaneboard12", "id"));
}

TEST_F(Gen2Family, AnotherVersionServesThePlaceholderAndAnAbsentFpgaIsLeftAlone)
{
    struct Case {
        uint32_t version;
        uint32_t absent;
        const char* serial;
    } cases[] = { { 0x02549491, 0, "HRR004242" }, { 0x80000000, 1, "HRR000000" } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        make(0x3E00, c.version);
        ASSERT_NE(nullptr, b_);
        gen2_ext* ext = gen2_ext_of(b_);
        EXPECT_NE(0u, b_->status & BOARD_STATUS_UPGRADE_REQUIRED);
        EXPECT_EQ(c.absent, ext->fpga_absent);
        EXPECT_EQ(1u, ext->replace_needed);
        EXPECT_TRUE(fake_image_io_is(b_->io)) << "grabs are served from the placeholder";
        EXPECT_STREQ(c.serial, b_->serial);
        EXPECT_EQ(0u, gen2fpga_irq_enable(fpga())) << "the capture design is not set up";
        CapkitProperty p{};
        p.id = GEN2_PROPERTY_41;
        EXPECT_EQ(-EFAULT, underLock([&] { return b_->get_property(b_, &p); }));
        long routing = gen2fpga_reg_writes(fpga(), GEN2_FPGA_INPUT);
        gen2_select_adc(b_->video[0], GEN2_ROUTE_MASK, 0x83);
        if (c.absent) {
            EXPECT_EQ(routing, gen2fpga_reg_writes(fpga(), GEN2_FPGA_INPUT)) << "no routing without the FPGA";
        }
        card_.reset();
        b_ = nullptr;
    }
}

// saker: no serial in its EEPROM, crossed HDMI labels, and an FPGA of
// another version kept for capture.
TEST_F(Gen2Family, SakerCapturesWithTheFpgaItHasAndCrossesItsLabels)
{
    make(0x6000, 0x039293A6);
    ASSERT_NE(nullptr, b_);
    EXPECT_STREQ("HRR0", b_->serial) << "no EEPROM serial";
    EXPECT_EQ(BOARD_STATUS_UPGRADE_DONE, b_->status);
    EXPECT_FALSE(fake_image_io_is(b_->io));
    ASSERT_EQ(3, b_->video_count);
    // the grabber record begins with the video grabber
    auto* a = reinterpret_cast<gen2_vgrabber*>(video("hdmi-a"));
    EXPECT_EQ(0x83u, a->front_end->code) << "HDMI-A is receiver B's";
    EXPECT_EQ(0x81, a->base.base.adc->io->addr);
    EXPECT_EQ(0x02u, a->ready) << "the input's own engine words";
    ASSERT_EQ(0, gen2card_plug(card_.get(), "hdmi-a", &gen2card_1080p60));
    open();
    CapkitMode mode{};
    ASSERT_EQ(0, node_->ioctl(KESTREL_IOC_VIDEOMODE, &mode));
    EXPECT_EQ(1920, mode.width);
    EXPECT_EQ(0x83, gen2fpga_reg(fpga(), GEN2_FPGA_INPUT) & GEN2_ROUTE_MASK);
    Pages p(1920 * 1080 * 3 / 2);
    KestrelGrab2 r;
    ASSERT_EQ(0, grab(p, kI420, &r));
    EXPECT_EQ("", frameBars(p.data, 1920, 1080, FrameLevels::FullFromRgb)) << "two pixels a clock, the window's bias of 5";

    // Its SDI input: the FPGA's receiver, code 0x02.
    vgrabber* sdi = video("sdi");
    ASSERT_NE(nullptr, sdi);
    EXPECT_STREQ("OSPREY", sdi->adc->desc->name);
    ASSERT_EQ(0, gen2card_plug_sdi(card_.get(), "sdi", "1080p30"));
    os_sleep(200); // the receiver locks
    expectSdiHd("kestrel10", p);
    EXPECT_EQ(0x02, gen2fpga_reg(fpga(), GEN2_FPGA_INPUT) & GEN2_ROUTE_MASK);
}

// The board EEPROM: writes in pieces within its 8-byte pages, reads whole;
// the serial's reader sees 12 bytes.
TEST_F(Gen2Family, TheEepromIsWrittenByPageAndReadBack)
{
    make(0x3E00, 0, 0x00123456);
    ASSERT_NE(nullptr, b_);
    const uint8_t data[10] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 };
    uint8_t back[10] = {};
    EXPECT_EQ(0, underLock([&] { return grab_io_eeprom_access(b_->io, 37, 0, const_cast<uint8_t*>(data), 10, 0); }));
    EXPECT_EQ(0, underLock([&] { return grab_io_eeprom_access(b_->io, 37, 0, back, 10, 1); }));
    EXPECT_EQ(0, std::memcmp(data, back, sizeof data)) << "across the page at 40";
    uint8_t serial[8];
    EXPECT_EQ(0, underLock([&] { return gen2_eeprom_read(b_, 8, serial, sizeof serial); }));
    EXPECT_EQ(0x56, serial[0]);
    EXPECT_EQ(0x34, serial[1]);
    EXPECT_EQ(0x12, serial[2]);
    EXPECT_EQ(0x00, serial[3]);
    for (int i = 4; i < 8; i++)
        EXPECT_EQ(0xFF, serial[i]) << "byte " << 8 + i << " is past the readable 12";
}

// The io's 8-bit EEPROM addresses never wrap onto the serial at 8.
TEST_F(Gen2Family, EepromRangesPastTheEndAreRefusedAndItsWritesNeedSysAdmin)
{
    make(0x3E00, 0, 1000);
    ASSERT_NE(nullptr, b_);
    ASSERT_NO_FATAL_FAILURE(expectEepromGuarded<NodeFile>(b_->node_name));
    uint8_t serial[4];
    EXPECT_EQ(0, underLock([&] { return gen2_eeprom_read(b_, 8, serial, sizeof serial); }));
    EXPECT_EQ(1000u, serial[0] | serial[1] << 8 | serial[2] << 16 | uint32_t(serial[3]) << 24);
}

TEST_F(Gen2Family, RoutingWritesOnlyAChangedCode)
{
    make(0x3E00);
    ASSERT_NE(nullptr, b_);
    vgrabber* a = video("hdmi-a");
    gen2fpga_set_reg(fpga(), GEN2_FPGA_INPUT, 0x74);
    underLock([&] { gen2_select_adc(a, GEN2_ROUTE_MASK, 0x83); return 0; });
    EXPECT_EQ(0xF7, gen2fpga_reg(fpga(), GEN2_FPGA_INPUT)) << "the bits outside the mask are kept";
    long writes = gen2fpga_reg_writes(fpga(), GEN2_FPGA_INPUT);
    underLock([&] { gen2_select_adc(a, GEN2_ROUTE_MASK, 0x83); return 0; });
    EXPECT_EQ(writes, gen2fpga_reg_writes(fpga(), GEN2_FPGA_INPUT)) << "the code already stands";
    underLock([&] { kite_select_adc(b_, 0x00); return 0; });
    EXPECT_EQ(0x74, gen2fpga_reg(fpga(), GEN2_FPGA_INPUT));
}

TEST_F(Gen2Family, HdmiFramesCarryTheBarsAndACounterGoingUpByOne)
{
    make(0x3E00);
    ASSERT_NE(nullptr, b_);
    ASSERT_EQ(0, gen2card_plug(card_.get(), "hdmi-a", &gen2card_1080p60));
    open(nodeOf("hdmi-a").c_str());
    CapkitMode mode{};
    ASSERT_EQ(0, node_->ioctl(KESTREL_IOC_VIDEOMODE, &mode));
    EXPECT_EQ(1920, mode.width);
    EXPECT_EQ(1080, mode.height);
    EXPECT_NEAR(60000, mode.rate, 500);
    EXPECT_EQ(0x03, gen2fpga_reg(fpga(), GEN2_FPGA_INPUT) & GEN2_ROUTE_MASK) << "routed to HDMI-A";

    Pages p(1920 * 1080 * 3 / 2);
    ksim_counts before;
    ksim_counts_get(&before);
    KestrelGrab2 r;
    uint32_t last = 0;
    // In bounce mode a sync the driver misses leaves the bounce copy stale.
    for (int i = 0; i < 6; i++) {
        ksim_dma_set_bounce(i >= 3);
        ASSERT_EQ(0, grab(p, kI420, &r)) << i;
        ASSERT_EQ(1920u * 1080 * 3 / 2, r.image_length);
        EXPECT_EQ("", frameBars(p.data, 1920, 1080, FrameLevels::FullFromRgb)) << i;
        uint32_t n = counter(p.data, 1920, kI420);
        if (i) {
            EXPECT_EQ(last + 1, n) << "one frame on";
        }
        last = n;
    }
    ksim_dma_set_bounce(0);
    ksim_counts after;
    ksim_counts_get(&after);
    EXPECT_EQ(before.pinned_pages, after.pinned_pages) << "pages pinned only during a grab";
    gen2fpga_dma_stats s;
    gen2fpga_get_dma_stats(fpga(), &s);
    EXPECT_EQ(0, s.errors);
    EXPECT_EQ(0, s.late_writes);
}

TEST_F(Gen2Family, UnpluggingGivesNoSignalAndANewModeIsMeasuredAndGrabbed)
{
    make(0x3E00);
    ASSERT_NE(nullptr, b_);
    ASSERT_EQ(0, gen2card_plug(card_.get(), "hdmi-a", &gen2card_1080p60));
    open(nodeOf("hdmi-a").c_str());
    Pages p(1920 * 1080 * 3);
    KestrelGrab2 r;
    ASSERT_EQ(0, grab(p, kI420, &r));

    // Measured again, the input has no mode; grabs answer without a signal.
    gen2card_unplug(card_.get(), "hdmi-a");
    CapkitMode mode{};
    EXPECT_EQ(0, node_->ioctl(KESTREL_IOC_VIDEOMODE, &mode));
    EXPECT_EQ(0, mode.width | mode.height);
    EXPECT_EQ(-ENOMEDIUM, grab(p, kI420, &r));
    EXPECT_EQ(5, r.status);

    ASSERT_EQ(0, gen2card_plug(card_.get(), "hdmi-a", &gen2card_720p50));
    ASSERT_EQ(0, node_->ioctl(KESTREL_IOC_VIDEOMODE, &mode));
    EXPECT_EQ(1280, mode.width);
    EXPECT_EQ(720, mode.height);
    EXPECT_NEAR(50000, mode.rate, 100);
    ASSERT_EQ(0, grab(p, kBGR24, &r));
    EXPECT_EQ(1280u * 720 * 3, r.image_length);
    uint8_t want[3];
    gen2card_colour(0, 1280, 720, 1280 * 5 / 8 + 40, 360, want); // the red bar
    const uint8_t* px = p.data + (size_t(360) * 1280 + 1280 * 5 / 8 + 40) * 3;
    EXPECT_EQ(want[2], px[0]);
    EXPECT_EQ(want[1], px[1]);
    EXPECT_EQ(want[0], px[2]);
    uint32_t n = counter(p.data, 1280, kBGR24);
    ASSERT_EQ(0, grab(p, kBGR24, &r));
    EXPECT_EQ(n + 1, counter(p.data, 1280, kBGR24));
}

// A size that is not whole pages ends in the io's bounce page.
TEST_F(Gen2Family, ThePartOfAPageComesThroughTheBouncePage)
{
    make(0x3E00);
    ASSERT_NE(nullptr, b_);
    ASSERT_EQ(0, gen2card_plug(card_.get(), "hdmi-a", &gen2card_1080p60));
    open(nodeOf("hdmi-a").c_str());
    CapkitMode mode{};
    ASSERT_EQ(0, node_->ioctl(KESTREL_IOC_VIDEOMODE, &mode));
    vgrabber* g = video("hdmi-a");
    for (uint32_t size : { 5000u, 8192u }) {
        SCOPED_TRACE(size);
        Pages p(8192 + 4096);
        std::memset(p.data, 0xEE, p.len);
        int rc = -1;
        for (int tries = 0; tries < 20 && rc < 0; tries++) {
            rc = underLock([&] {
                return gen2_io_read_image(g, &g->params, kI420, mem_ptr_user(p.data), size);
            });
            if (rc == -EAGAIN)
                os_sleep(20);
        }
        ASSERT_EQ(int(size), rc);
        gen2fpga_dma_stats s;
        gen2fpga_get_dma_stats(fpga(), &s);
        if (size % 4096) {
            EXPECT_EQ(2, s.descriptors) << "one page of the caller's and the bounce page";
        }
        EXPECT_EQ(8192u, s.bytes) << "whole pages, the bounce page a full one";
        EXPECT_EQ(0xEE, p.data[size]) << "nothing past the caller's size";
        EXPECT_NE(0xEE, p.data[size - 1]);
    }
}

TEST_F(Gen2Family, KiteScalesItsFourKInputsToHd)
{
    make(0x3F00);
    ASSERT_NE(nullptr, b_);
    ASSERT_EQ(6, b_->video_count);
    ASSERT_EQ(0, gen2card_plug(card_.get(), "hdmi4k-a", &gen2card_2160p30));
    vgrabber* g = video("hdmi4k-a");
    ASSERT_NE(nullptr, g);
    EXPECT_STREQ("ADV7619", g->adc->desc->name);
    g->downscale_mode = 1;
    open();
    CapkitMode mode{};
    ASSERT_EQ(0, node_->ioctl(KESTREL_IOC_VIDEOMODE, &mode));
    EXPECT_EQ(1920, mode.width) << "the scaler's output";
    EXPECT_EQ(1080, mode.height);
    EXPECT_NEAR(30000, mode.rate, 500);
    EXPECT_EQ(0x00, gen2fpga_reg(fpga(), GEN2_FPGA_INPUT) & GEN2_ROUTE_MASK);
    Pages p(1920 * 1080 * 3 / 2);
    KestrelGrab2 r;
    ASSERT_EQ(0, grab(p, kI420, &r));
    EXPECT_EQ(1920u * 1080 * 3 / 2, r.image_length);
    EXPECT_EQ("", frameBars(p.data, 1920, 1080, FrameLevels::FullFromRgb));
    EXPECT_EQ(3840, gen2fpga_reg(fpga(), 0x5B) | gen2fpga_reg(fpga(), 0x5C) << 8) << "the scaler's input";

    // A 4K SDI input behind its equaliser, scaled the same way.
    vgrabber* sdi = video("sdi4k-a");
    ASSERT_NE(nullptr, sdi);
    EXPECT_STREQ("OSPREY_4K", sdi->adc->desc->name);
    sdi->downscale_mode = 1;
    ASSERT_EQ(0, gen2card_plug_sdi(card_.get(), "sdi4k-a", "2160p30"));
    os_sleep(200); // the equaliser and the receiver lock
    expectSdiHd("kestrel10", p);
    EXPECT_EQ(0x02, gen2fpga_reg(fpga(), GEN2_FPGA_INPUT) & GEN2_ROUTE_MASK);
}

// The board lock covers a grab's hardware steps only. One input's grab
// scaled in software to 3840x2160 is held in its copy to the caller, whose
// pages fault into a userfaultfd; meanwhile another input of the board
// grabs its frames one after another, each the next one.
TEST_F(Gen2Family, AnotherInputGrabsWhileOneIsScaledToFourK)
{
    int uffd = int(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK));
    if (uffd < 0)
        GTEST_SKIP() << "no userfaultfd here: " << std::strerror(errno);
    uffdio_api api = {};
    api.api = UFFD_API;
    ASSERT_EQ(0, ioctl(uffd, UFFDIO_API, &api)) << std::strerror(errno);

    make(0x3E00);
    ASSERT_NE(nullptr, b_);
    ASSERT_EQ(0, gen2card_plug(card_.get(), "hdmi-a", &gen2card_1080p60));
    ASSERT_EQ(0, gen2card_plug(card_.get(), "hdmi-b", &gen2card_720p50));
    NodeFile big(nodeOf("hdmi-a").c_str()), other(nodeOf("hdmi-b").c_str());
    ASSERT_EQ(0, big.rc());
    ASSERT_EQ(0, other.rc());
    CapkitMode mode{};
    ASSERT_EQ(0, big.ioctl(KESTREL_IOC_VIDEOMODE, &mode));
    ASSERT_EQ(1920, mode.width);
    ASSERT_EQ(0, other.ioctl(KESTREL_IOC_VIDEOMODE, &mode));
    ASSERT_EQ(1280, mode.width);

    Pages held(3840 * 2160), small(1280 * 720 * 3 / 2);
    ASSERT_NE(nullptr, held.data);
    uffdio_register reg = {};
    reg.range.start = uintptr_t(held.data);
    reg.range.len = held.len;
    reg.mode = UFFDIO_REGISTER_MODE_MISSING;
    ASSERT_EQ(0, ioctl(uffd, UFFDIO_REGISTER, &reg)) << std::strerror(errno);

    KestrelGrab2 scaled{};
    scaled.buffer = held.data;
    scaled.buffer_size = uint32_t(held.len);
    scaled.format = 0x500 | GRAB_FORMAT_SCALE_FILTER; // Y8: a 4K picture within the input's largest frame
    scaled.crop.width = 3840;
    scaled.crop.height = 2160;
    long scaled_rc = 1;
    std::atomic<bool> scaled_done{ false };
    std::thread scaler([&] {
        scaled_rc = big.ioctl(KESTREL_IOC_GRABFRAME2, &scaled);
        scaled_done = true;
    });

    // The scaling grab is in its copy-out once its first page faults.
    pollfd pfd = { uffd, POLLIN, 0 };
    int faulted = 0;
    for (int i = 0; i < 1200 && !faulted && !scaled_done; i++)
        faulted = poll(&pfd, 1, 100);
    std::vector<uint32_t> counters;
    std::vector<long> results;
    std::atomic<bool> grabbed{ false };
    std::thread grabber;
    if (faulted == 1) {
        grabber = std::thread([&] {
            KestrelGrab2 r;
            for (int i = 0; i < 3; i++) {
                results.push_back(grabInto(other, small, kI420, &r));
                counters.push_back(frameCounter(small.data, 1280));
            }
            grabbed = true;
        });
        for (int i = 0; i < 600 && !grabbed; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const bool in_time = grabbed;
    close(uffd); // the held copy goes on
    scaler.join();
    if (grabber.joinable())
        grabber.join();

    ASSERT_EQ(1, faulted) << "the scaling grab never reached its caller's pages: " << scaled_rc << ", status "
                          << scaled.status;
    EXPECT_TRUE(in_time) << "the other input waited for the scaling grab";
    EXPECT_EQ(0, scaled_rc);
    EXPECT_EQ(3840u * 2160, scaled.image_length);
    EXPECT_EQ("", frameBars(held.data, 3840, 2160, FrameLevels::FullFromRgb)) << "the scaled frame";
    ASSERT_EQ(std::vector<long>(3, 0), results);
    EXPECT_EQ(counters[0] + 1, counters[1]) << "one frame on";
    EXPECT_EQ(counters[1] + 1, counters[2]) << "one frame on";
}

} // namespace

namespace {

// Dual link: twice a single link's 165 MHz is needed.
const videoin_signal k1600p60 = { 268500000, 2560, 48, 32, 80, 1600, 3, 6, 37, 0, 4 };

std::vector<std::string> videoIds(board* b)
{
    std::vector<std::string> ids;
    for (int i = 0; b && i < b->video_count; i++)
        ids.push_back(b->video[i]->base.id);
    return ids;
}

} // namespace

TEST_F(Gen2Family, Harrier2HasItsVideoInputOnlyWithTheDecoderFitted)
{
    struct {
        uint32_t caps;
        std::vector<std::string> ids;
    } cases[] = {
        { 0, { "vga", "sdi" } },
        { GEN2CARD_CAP_DECODER, { "video", "vga", "sdi" } },
    };
    for (auto& c : cases) {
        make(0x3D00, 0, 4242, c.caps);
        ASSERT_NE(nullptr, b_) << c.caps;
        EXPECT_STREQ("Gen2", b_->model_name);
        EXPECT_EQ(0u, b_->status & BOARD_STATUS_UPGRADE_REQUIRED);
        EXPECT_EQ(c.ids, videoIds(b_)) << c.caps;
        ASSERT_NE(nullptr, video("vga"));
        EXPECT_STREQ("VGA/DVI", video("vga")->base.label);
        EXPECT_EQ(2u, adc_switch_get_count(video("vga")->adc)) << "DVI and VGA";
        EXPECT_STREQ("ADV7611(DL)", adc_switch_get_at(video("vga")->adc, 0)->desc->name);
        EXPECT_STREQ("ISL9800x", adc_switch_get_at(video("vga")->adc, 1)->desc->name);
        EXPECT_STREQ("SD/HD/3G SDI", video("sdi")->base.label);
        EXPECT_EQ(1u, adc_switch_get_count(video("sdi")->adc));
        node_.reset();
        card_.reset();
        b_ = nullptr;
    }
}

// Register 0xC3: bits 0-1 the group (0 VGA/DVI, 1 video, 2 SDI), bit 2 DVI.
TEST_F(Gen2Family, Harrier2RoutesItsGroupsAndVgaOrDvi)
{
    make(0x3D00, 0, 4242, GEN2CARD_CAP_DECODER);
    ASSERT_NE(nullptr, b_);
    vgrabber* vga = video("vga");
    vgrabber* sdi = video("sdi");
    vgrabber* composite = video("video");
    ASSERT_NE(nullptr, composite);
    auto reg = [&] { return gen2fpga_reg(fpga(), GEN2_FPGA_INPUT); };
    auto writes = [&] { return gen2fpga_reg_writes(fpga(), GEN2_FPGA_INPUT); };
    // each member's routing, as the core asks it of the grabber's front end
    auto route = [&](vgrabber* g) { return underLock([&] { return adc_reselect(g->adc, 0); }); };

    gen2fpga_set_reg(fpga(), GEN2_FPGA_INPUT, 0x72);
    route(vga);
    EXPECT_EQ(0x74, reg()) << "DVI, the high bits kept";
    long w = writes();
    route(vga);
    EXPECT_EQ(w, writes()) << "DVI already routed";

    auto* pv = reinterpret_cast<pci_vgrabber*>(vga); // its head
    pv->fpga_format = 3;
    ASSERT_EQ(1, underLock([&] { return adc_switch_select(vga->adc, 1); }));
    EXPECT_EQ(0x70, reg()) << "VGA";
    EXPECT_EQ(-1, pv->fpga_format) << "VGA's image format is set up again";

    underLock([&] { return composite->select_hook(composite); });
    EXPECT_EQ(0x71, reg()) << "video";
    route(sdi);
    EXPECT_EQ(0x72, reg()) << "SDI";
    w = writes();
    route(sdi);
    EXPECT_EQ(w, writes()) << "SDI already routed";
    pv->fpga_format = 3;
    route(vga);
    EXPECT_EQ(0x70, reg()) << "back to VGA from SDI";
    EXPECT_EQ(3, pv->fpga_format) << "VGA stood in the bits already";
}

TEST_F(Gen2Family, Harrier2MeasuresAndGrabsDualLinkDvi)
{
    make(0x3D00);
    ASSERT_NE(nullptr, b_);
    ASSERT_EQ(0, gen2card_plug(card_.get(), "vga", &k1600p60));
    open();
    CapkitMode mode{};
    ASSERT_EQ(0, node_->ioctl(KESTREL_IOC_VIDEOMODE, &mode));
    EXPECT_EQ(2560, mode.width);
    EXPECT_EQ(1600, mode.height);
    EXPECT_NEAR(60000, mode.rate, 500);
    EXPECT_EQ(0x04, gen2fpga_reg(fpga(), GEN2_FPGA_INPUT) & 0x07) << "routed to DVI";

    Pages p(2560 * 1600 * 3 / 2);
    KestrelGrab2 r;
    ASSERT_EQ(0, grab(p, kI420, &r));
    ASSERT_EQ(2560u * 1600 * 3 / 2, r.image_length);
    EXPECT_EQ("", frameBars(p.data, 2560, 1600, FrameLevels::FullFromRgb));
    uint32_t n = counter(p.data, 2560, kI420);
    ASSERT_EQ(0, grab(p, kI420, &r));
    EXPECT_EQ(n + 1, counter(p.data, 2560, kI420));
}

// ---- lanner's analog inputs: the digitiser's picture through the card

#include "isl9800x.h"
#include "tvp5150.h"
#include <merlin/videomode.h>

namespace {

// What the card's source draws at an active pixel of 1280x1024.
int sourceLevel(uint32_t x, uint32_t y)
{
    videoin vi{};
    vi.signal = gen2card_1280x1024p60;
    return isl9800x_model_level(&vi, x, y);
}

} // namespace

// The tuner's own search (phases in steps of 4, the range block's gains)
// finds where the digitiser samples steadily and the widest input range
// whose white still reaches the top: 700 mV at the middle of the gain
// range, a stronger signal higher. The tuned picture is the source's,
// every sample of the frame at its level (the grey scale's steps k * 255
// / 31 too), none clipped early.
TEST_F(Gen2Family, TheTunerFindsTheDigitisersPhaseAndGainOnLannersVga)
{
    struct {
        uint8_t best_phase;
        uint16_t white_mv;
        int gain; // whose input range is the white
    } cases[] = { { 20, 700, 170 }, { 6, 760, 200 } };
    for (auto& c : cases) {
        SCOPED_TRACE(c.white_mv);
        make(0x3E00);
        ASSERT_NE(nullptr, b_);
        isl9800x_model* d = gen2card_digitiser(card_.get(), "vga-a");
        ASSERT_NE(nullptr, d);
        isl9800x_analog a;
        isl9800x_model_get_analog(d, &a);
        a.best_phase = c.best_phase;
        a.white_mv[0] = a.white_mv[1] = a.white_mv[2] = c.white_mv;
        isl9800x_model_set_analog(d, &a);
        ASSERT_EQ(0, gen2card_plug(card_.get(), "vga-a", &gen2card_1280x1024p60));
        open(nodeOf("vga-a").c_str());
        CapkitMode mode{};
        ASSERT_EQ(0, node_->ioctl(KESTREL_IOC_VIDEOMODE, &mode));
        EXPECT_EQ(1280, mode.width);
        EXPECT_EQ(1024, mode.height);
        EXPECT_NEAR(60020, mode.rate, 100) << "the table's row";
        EXPECT_EQ(0x00, gen2fpga_reg(fpga(), GEN2_FPGA_INPUT) & GEN2_ROUTE_MASK) << "routed to VGA-A";

        Pages p(1280 * 1024 * 3);
        KestrelGrab2 r;
        ASSERT_EQ(0, grab(p, kBGR24, &r)); // the first grab tunes
        const vga_params& q = video("vga-a")->params;
        EXPECT_LE(std::abs(int(q.phase) - c.best_phase), 2) << "phase " << int(q.phase);
        EXPECT_EQ(q.phase, isl9800x_model_reg(d, 0x10)) << "in the chip";
        for (int ch = 0; ch < 3; ch++) {
            EXPECT_LE(std::abs(q.gain[ch] - c.gain), 2) << ch << ": gain " << int(q.gain[ch]);
            EXPECT_EQ(31, q.offset[ch]) << "the range block's only offset";
        }
        EXPECT_EQ(1688, q.htotal) << "the line length stands";
        // The search for the picture's start stays where the window can
        // begin (four clocks of four pixels into the line), so it finds the
        // border where it is: HSOUT width 4 + back porch 260.
        EXPECT_EQ(264, q.hstart);

        // The tuned picture: steady, and every sample at the source's level.
        ASSERT_EQ(0, grab(p, kBGR24, &r));
        std::vector<uint8_t> first(p.data, p.data + 1280 * 1024 * 3);
        ASSERT_EQ(0, grab(p, kBGR24, &r));
        EXPECT_EQ(0, std::memcmp(first.data(), p.data, first.size())) << "steady samples";
        long off = 0;
        int most = 0;
        std::string where;
        for (uint32_t y = 0; y < 1024; y++)
            for (uint32_t x = 0; x < 1280; x++)
                for (int ch = 0; ch < 3; ch++) {
                    int got = p.data[(size_t(y) * 1280 + x) * 3 + ch], d = std::abs(got - sourceLevel(x, y));
                    if (d <= 2)
                        continue;
                    if (!off++)
                        where = std::to_string(x) + "," + std::to_string(y) + ": " + std::to_string(got) +
                                " not " + std::to_string(sourceLevel(x, y));
                    most = std::max(most, d);
                }
        EXPECT_EQ(0, off) << "samples off their level, the first at " << where << ", by up to " << most;
        node_.reset();
        card_.reset();
        b_ = nullptr;
    }
}

// A source whose line is six pixels longer than the table's row, its white
// (640 mV) short of the top at the untuned gain: the first run measures
// its edges before the gain is tuned and finds too few to search the line
// length; the second, ten seconds on, finds the source's length and the
// picture's start after its longer back porch.
TEST_F(Gen2Family, TheTunersSecondRunFindsALongerLine)
{
    make(0x3E00);
    ASSERT_NE(nullptr, b_);
    videoin_signal signal = gen2card_1280x1024p60;
    signal.hbp = 266;
    isl9800x_model* d = gen2card_digitiser(card_.get(), "vga-a");
    ASSERT_NE(nullptr, d);
    isl9800x_analog a;
    isl9800x_model_get_analog(d, &a);
    a.white_mv[0] = a.white_mv[1] = a.white_mv[2] = 640;
    isl9800x_model_set_analog(d, &a);
    ASSERT_EQ(0, gen2card_plug(card_.get(), "vga-a", &signal));
    open(nodeOf("vga-a").c_str());
    Pages p(1280 * 1024 * 3);
    KestrelGrab2 r;
    ASSERT_EQ(0, grab(p, kBGR24, &r));
    const vga_params& q = video("vga-a")->params;
    EXPECT_EQ(1688, q.htotal) << "the table's";
    EXPECT_EQ(0u, video("vga-a")->pll_tuned);
    ksim_clock_set_rate(20); // ten seconds of the virtual clock in a half
    os_sleep(11000);
    ksim_clock_set_rate(1);
    ASSERT_EQ(0, grab(p, kBGR24, &r));
    EXPECT_EQ(1694, q.htotal) << "the source's";
    EXPECT_EQ(1u, video("vga-a")->pll_tuned);
    EXPECT_EQ(4 + 266, q.hstart);
}

// Every family's grabbers as the class lists them, and the code each
// input's selection routes (saker's crossed HDMI inputs included).
TEST_F(Gen2Family, EveryFamilyListsItsInputsAndRoutesEachOnesCode)
{
    struct Route {
        const char* id;
        uint8_t mask, code;
    };
    struct {
        uint16_t device;
        uint32_t caps;
        std::vector<Route> inputs;
    } cases[] = {
        { 0x3E00, 0,
          { { "vga-a", 0x83, 0x00 }, { "hdmi-a", 0x83, 0x03 }, { "sdi-a", 0x83, 0x02 }, { "vga-b", 0x83, 0x80 },
            { "hdmi-b", 0x83, 0x83 }, { "sdi-b", 0x83, 0x82 } } },
        { 0x6000, 0, { { "hdmi-a", 0x83, 0x83 }, { "hdmi-b", 0x83, 0x03 }, { "sdi", 0x83, 0x02 } } },
        { 0x3F00, 0,
          { { "hdmi4k-a", 0x83, 0x00 }, { "hdmi-a", 0x83, 0x03 }, { "sdi4k-a", 0x83, 0x02 },
            { "hdmi4k-b", 0x83, 0x80 }, { "hdmi-b", 0x83, 0x83 }, { "sdi4k-b", 0x83, 0x82 } } },
        // the group in bits 0-1; the VGA/DVI group starts on its DVI member
        { 0x3D00, GEN2CARD_CAP_DECODER, { { "video", 0x03, 0x01 }, { "vga", 0x07, 0x04 }, { "sdi", 0x03, 0x02 } } },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.device);
        make(c.device, 0, 4242, c.caps);
        ASSERT_NE(nullptr, b_);
        ASSERT_EQ(int(c.inputs.size()), b_->video_count);
        for (size_t i = 0; i < c.inputs.size(); i++) {
            char buf[128] = {};
            std::string node = "class/merlin/kestrel" + std::to_string(8 + i) + "/id";
            long n = ksim_sysfs_read(node.c_str(), buf, sizeof buf - 1);
            std::string id = n > 0 ? std::string(buf, size_t(n)) : "";
            EXPECT_EQ(std::string(".") + c.inputs[i].id + "\n", id.substr(id.find('.'))) << node;
        }
        // each input in turn, and back to the first
        for (size_t k = 0; k <= c.inputs.size(); k++) {
            const Route& want = c.inputs[k % c.inputs.size()];
            vgrabber* g = video(want.id);
            ASSERT_NE(nullptr, g) << want.id;
            underLock([&] {
                vgrabber_select(g);
                return 0;
            });
            EXPECT_EQ(want.code, gen2fpga_reg(fpga(), GEN2_FPGA_INPUT) & want.mask) << want.id;
        }
        card_.reset();
        b_ = nullptr;
    }
}

// A plug over a plugged input is the source changing its mode: from the
// plug on, the input reports no signal and gives no frame of either mode for
// the re-lock time of the virtual clock, and the new mode comes after it. A
// frame store whose input has no signal sends nothing, even when the driver
// finds its ready bit: the transfer never ends and the grab fails, where it
// used to bring the FPGA memory's pattern as a frame.
TEST_F(Gen2Family, AModeChangeReLocksAndAStoreWithoutASignalSendsNoFrame)
{
    make(0x3E00);
    ASSERT_NE(nullptr, b_);
    ASSERT_EQ(0, gen2card_plug_sdi(card_.get(), "sdi-a", "1080p30"));
    os_sleep(200); // the receiver locks
    open(nodeOf("sdi-a").c_str());
    Pages p(1920 * 1080 * 3 / 2);
    KestrelGrab2 r;
    ASSERT_EQ(0, grab(p, kI420, &r));

    ASSERT_NO_FATAL_FAILURE(reLockTo("sdi-a", "720p50", p));
    CapkitMode mode{};
    ASSERT_EQ(0, node_->ioctl(KESTREL_IOC_VIDEOMODE, &mode));
    EXPECT_EQ(1280, mode.width) << "the new mode, once re-locked";
    EXPECT_EQ(720, mode.height);
    ASSERT_EQ(0, grab(p, kI420, &r));
    ASSERT_EQ(1280u * 720 * 3 / 2, r.image_length);
    EXPECT_EQ("", frameBars(p.data, 1280, 720, FrameLevels::FullFromSdi));

    // the source gone between the driver's look at the ready bit and the
    // transfer
    gen2card_unplug(card_.get(), "sdi-a");
    gen2fpga_set_ready(fpga(), 0x10);
    EXPECT_NE(0, grab(p, kI420, &r));
    EXPECT_NE(0u, r.status);
    gen2fpga_dma_stats s;
    gen2fpga_get_dma_stats(fpga(), &s);
    EXPECT_EQ(1, s.stalls);
}

// The SD/HD/3G SDI inputs (lanner's, saker's, harrier2's) do not lock to a
// 4K standard: their source gives no signal, no mode and no frame, where the
// FPGA used to hand on a quarter of the 4K picture as HD. A standard they
// take comes after a re-lock, as from any source changing its mode.
TEST_F(Gen2Family, AnHdSdiInputDoesNotLockToAFourKStandard)
{
    struct {
        uint16_t device;
        const char* input;
        const char* standard;
    } cases[] = {
        { 0x3E00, "sdi-a", "2160p30" },
        { 0x3E00, "sdi-b", "2160p60" },
        { 0x6000, "sdi", "2160p59.94" },
        { 0x3D00, "sdi", "2160p30" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.standard) + " on " + c.input + " of " + std::to_string(c.device));
        make(c.device);
        ASSERT_NE(nullptr, b_);
        ASSERT_EQ(0, gen2card_plug_sdi(card_.get(), c.input, c.standard));
        os_sleep(200); // what a receiver takes to lock
        open(nodeOf(c.input).c_str());
        CapkitMode mode{};
        ASSERT_EQ(0, node_->ioctl(KESTREL_IOC_VIDEOMODE, &mode));
        EXPECT_EQ(0, mode.width | mode.height);
        Pages p(1920 * 1080 * 3 / 2);
        KestrelGrab2 r;
        EXPECT_NE(0, grab(p, kI420, &r));
        EXPECT_EQ(0u, gen2card_frames(card_.get(), c.input));

        ASSERT_NO_FATAL_FAILURE(reLockTo(c.input, "1080p30", p));
        node_.reset();
        expectSdiHd(nodeOf(c.input).c_str(), p);
        card_.reset();
        b_ = nullptr;
    }
}

// The SDI receiver's format and rate on lanner's SDI-A, and the decoder's
// colour standard on harrier2's composite and S-Video input, each grabbed
// as its whole picture.
TEST_F(Gen2Family, SdiFormatAndDecoderStandardsAreDetectedOnTheCard)
{
    make(0x3E00);
    ASSERT_NE(nullptr, b_);
    ASSERT_EQ(0, gen2card_plug_sdi(card_.get(), "sdi-a", "1080i60"));
    os_sleep(200); // the receiver locks
    open(nodeOf("sdi-a").c_str());
    CapkitMode mode{};
    ASSERT_EQ(0, node_->ioctl(KESTREL_IOC_VIDEOMODE, &mode));
    EXPECT_EQ(1920, mode.width);
    EXPECT_EQ(1080, mode.height);
    EXPECT_NEAR(60000, mode.rate, 100) << "fields";
    EXPECT_NE(0u, video("sdi-a")->params.mode.flags & VIDEOMODE_INTERLACED);
    EXPECT_EQ(0x02, gen2fpga_reg(fpga(), GEN2_FPGA_INPUT) & GEN2_ROUTE_MASK);
    Pages p(1920 * 1080 * 3 / 2);
    KestrelGrab2 r;
    ASSERT_EQ(0, grab(p, kI420, &r));
    ASSERT_EQ(1920u * 1080 * 3 / 2, r.image_length);
    EXPECT_EQ("", frameDiffI420(p.data,
                                frameBarsPicture(frameCounter(p.data, 1920), 1920, 1080, 1920, 1080,
                                                 FrameLevels::FullFromSdi),
                                1))
        << "both fields, within the converter's rounding";
    node_.reset();
    card_.reset();

    make(0x3D00, 0, 4242, GEN2CARD_CAP_DECODER);
    ASSERT_NE(nullptr, b_);
    tvp5150_model* dec = gen2card_decoder(card_.get());
    ASSERT_NE(nullptr, dec);
    open(nodeOf("video").c_str());
    // The front end's property 0 picks the decoder's input: 0 the
    // composite signal on pin B (decoder register 0x00 = 1), 1 pin A (0).
    struct {
        u32 input;
        uint8_t standard;
        int32_t width, height, rate;
    } cases[] = {
        { 0, 1, 720, 480, 59940 }, // NTSC
        { 0, 3, 720, 576, 50000 }, // PAL
        { 1, 9, 720, 480, 59940 }, // another 525-line standard
        { 1, 11, 720, 576, 50000 }, // another 625-line standard
        { 1, 0, 0, 0, 0 },           // no standard the driver takes
    };
    vgrabber* g = video("video");
    ASSERT_NE(nullptr, g);
    for (auto& c : cases) {
        SCOPED_TRACE(int(c.standard));
        tvp5150_model_connect(dec, 1 - int(c.input), TVP5150_PIN_COMPOSITE, c.standard);
        tvp5150_model_connect(dec, int(c.input), TVP5150_PIN_NONE, 0);
        EXPECT_LE(0, underLock([&] { return adc_property_set(g->adc, 0, c.input); }));
        EXPECT_EQ(c.input ? 0 : 1, tvp5150_model_reg(dec, 0x00));
        ASSERT_EQ(0, node_->ioctl(KESTREL_IOC_VIDEOMODE, &mode));
        EXPECT_EQ(c.width, mode.width);
        EXPECT_EQ(c.height, mode.height);
        EXPECT_EQ(c.rate, mode.rate);
        if (!c.width)
            continue;
        // the decoder's picture in BT.601 limited range, both fields woven
        // by the driver
        Pages frame(size_t(c.width) * size_t(c.height) * 3 / 2);
        ASSERT_EQ(0, grab(frame, kI420, &r));
        ASSERT_EQ(uint32_t(c.width * c.height * 3 / 2), r.image_length);
        EXPECT_EQ("", frameDiffI420(frame.data,
                                    frameBarsPicture(frameCounter(frame.data, uint32_t(c.width)), c.width, c.height,
                                                     c.width, c.height, FrameLevels::Limited601),
                                    0));
    }
    EXPECT_EQ(0x01, gen2fpga_reg(fpga(), GEN2_FPGA_INPUT) & 0x03) << "the video group";
}

// An interlaced SDI signal is grabbed as the whole woven frame in every
// plane: by the driver from both fields in one transfer where the FPGA has
// no weave (lanner), planar and packed, and by the FPGA that weaves planar
// YUV (saker).
TEST_F(Gen2Family, InterlacedSdiIsGrabbedAsTheWholeWovenFrame)
{
    struct {
        uint16_t device;
        const char* input;
        uint32_t format;
    } cases[] = {
        { 0x3E00, "sdi-a", kI420 },
        { 0x3E00, "sdi-a", kYV12 },
        { 0x3E00, "sdi-a", kYUY2 },
        { 0x6000, "sdi", kI420 },
        { 0x6000, "sdi", kYUY2 },
    };
    const int w = 1920, h = 1080;
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " " + std::to_string(c.device) + " format " + std::to_string(c.format));
        make(c.device);
        ASSERT_NE(nullptr, b_);
        ASSERT_EQ(0, gen2card_plug_sdi(card_.get(), c.input, "1080i60"));
        os_sleep(200); // the receiver locks
        open(nodeOf(c.input).c_str());
        Pages p(size_t(w) * h * 2);
        KestrelGrab2 r;
        ASSERT_EQ(0, grab(p, c.format, &r));
        std::vector<uint8_t> i420(size_t(w) * h * 3 / 2);
        uint8_t* y = i420.data();
        uint8_t* u = y + size_t(w) * h;
        uint8_t* v = u + size_t(w / 2) * (h / 2);
        if (c.format == kYUY2) {
            ASSERT_EQ(uint32_t(w) * h * 2, r.image_length);
            // the chroma of each even line's pixel pairs
            for (int row = 0; row < h; row++)
                for (int x = 0; x < w; x += 2) {
                    const uint8_t* q = p.data + (size_t(row) * w + size_t(x)) * 2;
                    y[size_t(row) * w + size_t(x)] = q[0];
                    y[size_t(row) * w + size_t(x) + 1] = q[2];
                    if (!(row & 1)) {
                        u[size_t(row / 2) * (w / 2) + size_t(x / 2)] = q[1];
                        v[size_t(row / 2) * (w / 2) + size_t(x / 2)] = q[3];
                    }
                }
        } else {
            ASSERT_EQ(uint32_t(w) * h * 3 / 2, r.image_length);
            std::memcpy(i420.data(), p.data, i420.size());
            if (c.format == kYV12)
                std::swap_ranges(u, v, v);
        }
        EXPECT_EQ("", frameDiffI420(i420.data(),
                                    frameBarsPicture(frameCounter(y, w), w, h, w, h, FrameLevels::FullFromSdi), 1))
            << "within the converter's rounding";
        node_.reset();
        card_.reset();
        b_ = nullptr;
    }
}

// What a YUV grab of each converting input carries: BT.709 full range in
// every sample, within the converter's rounding, whether its receiver
// converts (the ADV7611s, the ADV7619 below its two-pixel mode) or the
// FPGA's converter does with the matrix the driver loaded for what the front
// end delivers (the SDI inputs' BT.709 limited range, or their RGB payload;
// the ADV7619 at 2160p30, which hands on its RGB input).
TEST_F(Gen2Family, YuvGrabsCarryFullRangeBt709)
{
    const uint8_t white[3] = { 255, 255, 255 }, black[3] = { 0, 0, 0 };
    for (FrameLevels l : { FrameLevels::FullFromRgb, FrameLevels::FullFromSdi, FrameLevels::FullFromSdiRgb }) {
        uint8_t w[3], b[3];
        frameYuv(l, white, w);
        frameYuv(l, black, b);
        EXPECT_EQ((std::vector<int>{ 255, 128, 128, 0, 128, 128 }), (std::vector<int>{ w[0], w[1], w[2], b[0], b[1], b[2] }))
            << "white and black of levels " << int(l);
    }
    struct {
        uint16_t device;
        const char* input;
        const char* mode; // a gen2card_mode, else an SDI standard
        bool rgb_payload, downscale;
        int width, height, src_width, src_height;
        FrameLevels levels;
    } cases[] = {
        { 0x3E00, "hdmi-a", "1920x1080p60", false, false, 1920, 1080, 1920, 1080, FrameLevels::FullFromRgb },
        { 0x6000, "hdmi-b", "1280x720p50", false, false, 1280, 720, 1280, 720, FrameLevels::FullFromRgb },
        { 0x3D00, "vga", "1920x1080p60", false, false, 1920, 1080, 1920, 1080, FrameLevels::FullFromRgb },
        { 0x3F00, "hdmi4k-a", "1920x1080p60", false, false, 1920, 1080, 1920, 1080, FrameLevels::FullFromRgb },
        { 0x3F00, "hdmi4k-a", "3840x2160p30", false, true, 1920, 1080, 3840, 2160, FrameLevels::FullFromRgb },
        { 0x3E00, "sdi-a", "1080p30", false, false, 1920, 1080, 1920, 1080, FrameLevels::FullFromSdi },
        { 0x3E00, "sdi-a", "1080p30", true, false, 1920, 1080, 1920, 1080, FrameLevels::FullFromSdiRgb },
        { 0x3D00, "sdi", "720p60", false, false, 1280, 720, 1280, 720, FrameLevels::FullFromSdi },
        { 0x3F00, "sdi4k-a", "2160p30", false, true, 1920, 1080, 3840, 2160, FrameLevels::FullFromSdi },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " of " + std::to_string(c.device) + " at " + c.mode +
                     (c.rgb_payload ? ", RGB payload" : ""));
        make(c.device);
        ASSERT_NE(nullptr, b_);
        plugSource(c.input, c.mode, c.rgb_payload);
        if (HasFatalFailure())
            return;
        video(c.input)->downscale_mode = c.downscale;
        open(nodeOf(c.input).c_str());
        CapkitMode mode{};
        ASSERT_EQ(0, node_->ioctl(KESTREL_IOC_VIDEOMODE, &mode));
        ASSERT_EQ(c.width, mode.width);
        Pages p(size_t(c.width) * size_t(c.height) * 3 / 2);
        KestrelGrab2 r;
        ASSERT_EQ(0, grab(p, kI420, &r));
        ASSERT_EQ(uint32_t(c.width * c.height * 3 / 2), r.image_length);
        // the counter's cells where the scaler put them
        uint32_t n = 0;
        const int cell = GEN2CARD_CELL, y = (cell + cell / 2) * c.height / c.src_height;
        for (int bit = 0; bit < GEN2CARD_BITS; bit++) {
            const int x = (cell * (bit + 1) + cell / 2) * c.width / c.src_width;
            n = n << 1 | (p.data[size_t(y) * size_t(c.width) + size_t(x)] > 128 ? 1u : 0u);
        }
        EXPECT_EQ("", frameDiffI420(p.data,
                                    frameBarsPicture(n, c.width, c.height, c.src_width, c.src_height, c.levels), 1));
        node_.reset();
        card_.reset();
        b_ = nullptr;
    }
}

// An RGB grab of a converting input, every pixel within the converter's
// rounding: the SDI inputs' YCbCr or RGB payload through
// "YPbPr709(Clamp)->RGB" or "RGB(Clamp)->RGB", the ADV7619's RGB output the
// source's colours (the identity).
TEST_F(Gen2Family, RgbGrabsThroughTheConverterGiveTheSourceColours)
{
    struct {
        uint16_t device;
        const char* input;
        const char* mode; // a gen2card_mode, else an SDI standard
        bool rgb_payload;
        const FrameMatrix* matrix; // null: the source's colours
    } cases[] = {
        { 0x3E00, "sdi-a", "1080p30", false, &k709ClampToRgb },
        { 0x3E00, "sdi-a", "1080p30", true, &kRgbClampToRgb },
        { 0x3F00, "hdmi4k-a", "1920x1080p60", false, nullptr },
    };
    const int w = 1920, h = 1080;
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " of " + std::to_string(c.device) + (c.rgb_payload ? ", RGB payload" : ""));
        make(c.device);
        ASSERT_NE(nullptr, b_);
        plugSource(c.input, c.mode, c.rgb_payload);
        if (HasFatalFailure())
            return;
        open(nodeOf(c.input).c_str());
        Pages p(size_t(w) * h * 3);
        KestrelGrab2 r;
        ASSERT_EQ(0, grab(p, kBGR24, &r));
        ASSERT_EQ(uint32_t(w * h * 3), r.image_length);
        const uint32_t n = counter(p.data, w, kBGR24);
        long bad = 0;
        std::string first;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                uint8_t rgb[3];
                gen2card_colour(n, w, h, x, y, rgb);
                if (c.matrix) {
                    double lanes[3];
                    frameSdiLanes(c.rgb_payload, rgb, lanes);
                    frameConvert(*c.matrix, lanes, rgb);
                }
                const uint8_t* px = p.data + (size_t(y) * w + size_t(x)) * 3;
                if (std::abs(px[2] - rgb[0]) > 1 || std::abs(px[1] - rgb[1]) > 1 || std::abs(px[0] - rgb[2]) > 1) {
                    if (!bad++)
                        first = std::to_string(x) + "," + std::to_string(y) + ": BGR " + std::to_string(px[0]) + " " +
                                std::to_string(px[1]) + " " + std::to_string(px[2]);
                }
            }
        EXPECT_EQ(0, bad) << "the first at " << first;
        node_.reset();
        card_.reset();
        b_ = nullptr;
    }
}

// What a grab of a converting input carries, w x h of a src_w x src_h
// source: for a YUV format the bars at those levels, for RGB24 the SDI
// signal's colours through the matrix.
struct ConvertedPicture {
    uint32_t format;
    int w, h, src_w, src_h;
    FrameLevels levels;
    const FrameMatrix* rgb_matrix;
};

// Every sample of an I420, YUY2 or RGB24 frame against the card's picture
// of the frame number its cells carry, within the converter's rounding;
// "" when all match.
std::string convertedDiff(const uint8_t* f, const ConvertedPicture& c)
{
    const size_t bpp = c.format == kRGB24 ? 3 : c.format == kYUY2 ? 2 : 1;
    const size_t luma = c.format == kRGB24 ? 1 : 0; // a cell is black or white in every lane
    uint32_t n = 0;
    const int cell = GEN2CARD_CELL, cy = (cell + cell / 2) * c.h / c.src_h;
    for (int bit = 0; bit < GEN2CARD_BITS; bit++) {
        const int cx = (cell * (bit + 1) + cell / 2) * c.w / c.src_w;
        n = n << 1 | (f[(size_t(cy) * size_t(c.w) + size_t(cx)) * bpp + luma] > 128 ? 1u : 0u);
    }
    if (c.format == kI420)
        return frameDiffI420(f, frameBarsPicture(n, c.w, c.h, c.src_w, c.src_h, c.levels), 1);
    // the source's colour at a pixel of the frame
    auto source = [&](int x, int y, uint8_t rgb[3]) {
        gen2card_colour(n, uint32_t(c.src_w), uint32_t(c.src_h), int32_t(int64_t(x) * c.src_w / c.w),
                        int32_t(int64_t(y) * c.src_h / c.h), rgb);
    };
    long bad = 0;
    std::string first;
    for (int y = 0; y < c.h; y++)
        for (int x = 0; x < c.w; x++) {
            const uint8_t* px = f + (size_t(y) * size_t(c.w) + size_t(x)) * bpp;
            uint8_t rgb[3], want[3];
            source(x, y, rgb);
            if (c.format == kRGB24) {
                double sdi[3];
                frameSdiLanes(false, rgb, sdi);
                frameConvert(*c.rgb_matrix, sdi, want);
            } else {
                // YUY2: the pixel's Y, then U (even pixel) or V (odd) of the pair's first
                uint8_t yuv[3], first_of_pair[3];
                frameYuv(c.levels, rgb, yuv);
                source(x & ~1, y, rgb);
                frameYuv(c.levels, rgb, first_of_pair);
                want[0] = yuv[0];
                want[1] = first_of_pair[(x & 1) ? 2 : 1];
            }
            for (size_t i = 0; i < bpp; i++)
                if (std::abs(px[i] - want[i]) > 1 && !bad++)
                    first = std::to_string(x) + "," + std::to_string(y) + " byte " + std::to_string(i) + ": " +
                            std::to_string(px[i]) + " not " + std::to_string(want[i]);
        }
    return bad ? std::to_string(bad) + " samples differ, the first at " + first : "";
}

namespace {

// An input of a pair grabbed in turn and what its grabs carry.
struct InTurnInput {
    const char* id;
    const char* mode; // a gen2card_mode, else an SDI standard
    bool downscale;
    ConvertedPicture picture;
};
struct InTurnPair {
    uint16_t device;
    InTurnInput inputs[2];
};

} // namespace

// Every pixel of every grab against its input's picture; then the input
// grabbed last, grabbed again, sets nothing up (FPGA register 0x8A), its
// refresh interval pushed out of reach.
void Gen2Family::grabInTurn(const InTurnPair& c)
{
    SCOPED_TRACE(std::string(c.inputs[0].id) + " and " + c.inputs[1].id + " of " + std::to_string(c.device));
    make(c.device);
    ASSERT_NE(nullptr, b_);
    std::unique_ptr<NodeFile> nodes[2];
    for (int i = 0; i < 2; i++) {
        const InTurnInput& in = c.inputs[i];
        plugSource(in.id, in.mode, false);
        if (HasFatalFailure())
            return;
        video(in.id)->downscale_mode = in.downscale;
        nodes[i] = std::make_unique<NodeFile>(nodeOf(in.id).c_str());
        ASSERT_EQ(0, nodes[i]->rc());
        CapkitMode mode{};
        ASSERT_EQ(0, nodes[i]->ioctl(KESTREL_IOC_VIDEOMODE, &mode));
        ASSERT_EQ(in.picture.w, mode.width) << in.id;
    }
    Pages p(1920 * 1080 * 3);
    KestrelGrab2 r;
    for (int k = 0; k < 4; k++) {
        const InTurnInput& in = c.inputs[k % 2];
        ASSERT_EQ(0, grabInto(*nodes[k % 2], p, in.picture.format, &r)) << "grab " << k << " of " << in.id;
        EXPECT_EQ("", convertedDiff(p.data, in.picture)) << "grab " << k << " of " << in.id;
    }
    const InTurnInput& last = c.inputs[1];
    reinterpret_cast<pci_vgrabber*>(video(last.id))->fpga_format_refresh = UINT32_MAX;
    const long setups = gen2fpga_reg_writes(fpga(), GEN2_FPGA_FORMAT_CHANGED);
    ASSERT_EQ(0, grabInto(*nodes[1], p, last.picture.format, &r));
    EXPECT_EQ("", convertedDiff(p.data, last.picture)) << "grab 4 of " << last.id;
    EXPECT_EQ(setups, gen2fpga_reg_writes(fpga(), GEN2_FPGA_FORMAT_CHANGED)) << last.id << " again";
    nodes[0].reset();
    nodes[1].reset();
    card_.reset();
    b_ = nullptr;
}

// The board has one colour converter, which every converting input's grab
// loads: two such inputs grabbed in turn (A, B, A, B) each get their own
// colours in every pixel, whatever the other's grab loaded last (kite's
// 4K HDMI input hands on its RGB at 2160p30).
TEST_F(Gen2Family, ConvertingInputsGrabbedInTurnEachGetTheirOwnColours)
{
    const InTurnPair cases[] = {
        { 0x3F00,
          { { "hdmi4k-a", "3840x2160p30", true, { kI420, 1920, 1080, 3840, 2160, FrameLevels::FullFromRgb, nullptr } },
            { "sdi4k-a", "2160p30", true, { kI420, 1920, 1080, 3840, 2160, FrameLevels::FullFromSdi, nullptr } } } },
        { 0x3E00,
          { { "sdi-a", "1080p30", false, { kYUY2, 1920, 1080, 1920, 1080, FrameLevels::FullFromSdi, nullptr } },
            { "sdi-b", "1080p30", false,
              { kRGB24, 1920, 1080, 1920, 1080, FrameLevels::FullFromSdi, &k709ClampToRgb } } } },
    };
    for (auto& c : cases) {
        grabInTurn(c);
        if (HasFatalFailure())
            return;
    }
}

// The FPGA's output format (register 0xC0) is one per board too: two
// inputs grabbed in turn in different formats each get their own layout,
// when neither loads the converter (lanner's HDMI inputs, whose receivers
// convert) and when one does but the other's grab left its matrix alone.
TEST_F(Gen2Family, InputsGrabbedInTurnInTwoFormatsEachGetTheirOwnLayout)
{
    const InTurnPair cases[] = {
        { 0x3E00,
          { { "hdmi-a", "1920x1080p60", false, { kYUY2, 1920, 1080, 1920, 1080, FrameLevels::FullFromRgb, nullptr } },
            { "hdmi-b", "1920x1080p60", false,
              { kI420, 1920, 1080, 1920, 1080, FrameLevels::FullFromRgb, nullptr } } } },
        { 0x3E00,
          { { "sdi-a", "1080p30", false, { kI420, 1920, 1080, 1920, 1080, FrameLevels::FullFromSdi, nullptr } },
            { "hdmi-a", "1920x1080p60", false,
              { kYUY2, 1920, 1080, 1920, 1080, FrameLevels::FullFromRgb, nullptr } } } },
    };
    for (auto& c : cases) {
        grabInTurn(c);
        if (HasFatalFailure())
            return;
    }
}

// A load the converter does not take is tried again at the next converting
// grab, once: a converter that answers again has the matrix then, one that
// never answers is not loaded at every grab. A change of the grabber's own
// colour spaces loads as always.
TEST_F(Gen2Family, AFailedConverterLoadIsRetriedOnce)
{
    make(0x3E00);
    ASSERT_NE(nullptr, b_);
    plugSource("sdi-a", "1080p30", false);
    if (HasFatalFailure())
        return;
    open(nodeOf("sdi-a").c_str());
    const ConvertedPicture yuv = { kI420, 1920, 1080, 1920, 1080, FrameLevels::FullFromSdi, nullptr };
    const ConvertedPicture rgb = { kRGB24, 1920, 1080, 1920, 1080, FrameLevels::FullFromSdi, &k709ClampToRgb };
    ksim_i2c_bus* bus = gen2fpga_i2c(fpga(), 0);
    const long nacks = ksim_i2c_address_nacks(bus);
    Pages p(1920 * 1080 * 3);
    KestrelGrab2 r;

    ksim_i2c_set_nack(bus, GEN2FPGA_CSC_I2C, 1);
    ASSERT_EQ(0, grab(p, yuv.format, &r));
    const long per_load = ksim_i2c_address_nacks(bus) - nacks; // the bus's tries at the address
    ASSERT_LT(0, per_load) << "the converter did not take the load";
    ksim_i2c_set_nack(bus, GEN2FPGA_CSC_I2C, 0);
    ASSERT_EQ(0, grab(p, yuv.format, &r));
    EXPECT_EQ("", convertedDiff(p.data, yuv)) << "the retry loaded the matrix";

    ksim_i2c_set_nack(bus, GEN2FPGA_CSC_I2C, 1);
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(0, grab(p, rgb.format, &r)) << i;
    EXPECT_EQ(nacks + 3 * per_load, ksim_i2c_address_nacks(bus)) << "the new colour space's load and one retry";
    ksim_i2c_set_nack(bus, GEN2FPGA_CSC_I2C, 0);
    ASSERT_EQ(0, grab(p, yuv.format, &r));
    EXPECT_EQ("", convertedDiff(p.data, yuv));
}

// ---- the analog picture's transfer

#include "picture.h"

// An analog frame's lines are rendered once for a run of lines whose
// samples repeat: a transfer in one piece gives every format's bytes as
// when each line is rendered on its own.
TEST(AnalogTransfer, RepeatedLinesGiveTheBytesOfLinesRenderedAlone)
{
    const uint32_t w = 64, h = 20;
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    for (uint32_t y = 0; y < h; y++) {
        // runs of equal lines; lines 9 and 13 differ from their run in one
        // odd pixel, which only the luma and packed formats sample
        uint32_t run = y < 5 ? 0 : y < 12 ? 1 : y < 16 ? 0 : 2;
        for (uint32_t x = 0; x < w; x++)
            for (int c = 0; c < 3; c++)
                rgb[(size_t(y) * w + x) * 3 + c] = uint8_t((x * 7 + c * 50 + run * 91) & 0xFF);
        if (y == 9 || y == 13)
            rgb[(size_t(y) * w + 17) * 3] ^= 0x80;
    }
    struct {
        uint32_t format;
        size_t bytes;
    } cases[] = {
        { FMT_I420, w * h * 3 / 2 }, { FMT_YV12, w * h * 3 / 2 }, { FMT_NV12, w * h * 3 / 2 },
        { FMT_YUY2, w * h * 2 },     { FMT_2VUY, w * h * 2 },     { FMT_BGR24, w * h * 3 },
        { FMT_RGB24, w * h * 3 },    { FMT_ARGB32, w * h * 4 },   { FMT_Y8, w * h },
    };
    auto t = std::make_unique<picture_transfer>();
    for (auto& c : cases) {
        SCOPED_TRACE(c.format);
        auto start = [&] {
            *t = picture_transfer{};
            t->valid = 1;
            t->format = c.format;
            t->width = t->src_width = w;
            t->height = t->src_height = h;
            t->analog = rgb.data();
            for (auto& l : t->analog_line)
                l = -1;
        };
        start();
        std::vector<uint8_t> whole(c.bytes), alone(c.bytes);
        ASSERT_EQ(1, picture_fill(t.get(), 0, whole.data(), uint32_t(c.bytes)));
        // a fresh transfer for every 16 bytes renders every line it touches
        for (size_t at = 0; at < c.bytes; at += 16) {
            start();
            ASSERT_EQ(1, picture_fill(t.get(), at, alone.data() + at, uint32_t(std::min<size_t>(16, c.bytes - at))));
        }
        size_t diff = 0;
        while (diff < c.bytes && whole[diff] == alone[diff])
            diff++;
        EXPECT_EQ(c.bytes, diff) << "first difference at byte " << diff;
    }
}

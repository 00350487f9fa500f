// The GN4124 bridge family with the harrier FPGA on the harrier card model,
// probed by the module: the FPGA loaded bit by bit through the bridge's
// loader, the EEPROM's records, the board io's EEPROM view, the TWI
// transport's retries, the dual-link DVI input measured and grabbed by DMA,
// and the engine's refusals.
#include "card_frames.h"
#include "card_nodes.h"
#include "eeprom_range.h"
#include "ksim_gtest.h"
#include "shim.h"
#include "audio_capture.h"
#include "gen2card.h"
#include "gn4124card.h"
#include "tvp5150.h"

#include <ksim/hw/eeprom24.h>
#include <ksim/sound.h>

#include <merlin/board.h>
#include <merlin/fpga.h>
#include <merlin/gn4124.h>
#include <merlin/grab_io.h>
#include <merlin/i2c.h>
#include <merlin/os.h>
#include <merlin/vgrabber.h>
#include <kestrel_ioctl.h>

#include <cstring>
#include <vector>
#include <memory>
#include <string>

namespace {

constexpr uint32_t kI420 = 0xA00, kYUY2 = 0x100, kNV12 = 0xC00;

const videoin_signal k1080p60 = { 148500000, 1920, 88, 44, 148, 1080, 4, 5, 36, 0, 4 };
const videoin_signal k1600p60 = { 268500000, 2560, 48, 32, 80, 1600, 3, 6, 37, 0, 4 };
const videoin_signal k720p60 = { 74250000, 1280, 110, 40, 220, 720, 5, 5, 20, 0, 4 };

struct CardDeleter {
    void operator()(gn4124card* c) const { gn4124card_destroy(c); }
};

class Gn4124Family : public CardModuleTest<gn4124card, CardDeleter> {
protected:
    void make(gn4124card_options o = {}, bool probe = true)
    {
        if (!o.device)
            o.device = 0x3B00;
        o.irq = 12;
        if (!o.serial)
            o.serial = 4242;
        card_.reset(gn4124card_create(&o));
        ASSERT_NE(nullptr, card_);
        if (probe)
            ksim_pci_probe(gn4124card_function(card_.get()));
        b_ = mt_board_of(ksim_pci_dev(gn4124card_function(card_.get())));
    }
    vgrabber* video(const char* id)
    {
        for (int i = 0; b_ && i < b_->video_count; i++)
            if (!std::strcmp(b_->video[i]->base.id, id))
                return b_->video[i];
        return nullptr;
    }
    template <class F> int underLock(F fn)
    {
        os_board_lock(b_);
        int r = fn();
        os_board_unlock(b_);
        return r;
    }
    uint8_t* rom() { return ksim_eeprom24_data(gn4124card_eeprom(card_.get())); }
};

TEST_F(Gn4124Family, HarrierComesUpWithItsImageLoadedBitByBit)
{
    struct Case {
        uint16_t device;
        int videos;
        const char* serial;
    } cases[] = { { 0x3B00, 2, "HRR04242" }, { 0x3B10, 1, "MRL04242" } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        gn4124card_options o{};
        o.device = c.device;
        make(o);
        ASSERT_NE(nullptr, b_);
        EXPECT_EQ(0u, b_->status & BOARD_STATUS_UNUSABLE);
        EXPECT_STREQ("harrier", b_->model_name);
        EXPECT_STREQ(c.serial, b_->serial) << "the prefix names 0x3B00 only";
        EXPECT_STREQ("GN4124", b_->io->type->name);
        gn4124card_loads loads;
        gn4124card_get_loads(card_.get(), &loads);
        EXPECT_EQ(1, loads.good);
        EXPECT_EQ(0, loads.bad);
        EXPECT_EQ(uint64_t(fpga_firmware_harrier.image_size) * 8, loads.bits)
            << "one clock a bit, the clocks after the image's end not counted";
        ASSERT_EQ(c.videos, b_->video_count);
        EXPECT_NE(nullptr, video("vga"));
        EXPECT_EQ(c.videos == 2, video("video") != nullptr);
        EXPECT_EQ(1, b_->audio_count);
        EXPECT_EQ(0, gn4124card_edid_bridge(card_.get())) << "off after the set-up";
        uint8_t edid[2] = {};
        EXPECT_EQ(0, i2c_read(b_, 0x54, 0, edid, 2)) << "the EDID memory behind the bridge, switched on for it";
        EXPECT_EQ(0xFF, edid[0]);
        EXPECT_EQ(0, gn4124card_edid_bridge(card_.get())) << "and off again";
        EXPECT_EQ(-EIO, underLock([&] { return gn4124_i2c_read(b_, 0x54, 0, edid, 1); })) << "not reachable without";
        card_.reset();
        b_ = nullptr;
    }
}

// The SiI7181 on both links: the mode measured from the FPGA's statistics,
// frames by DMA through the descriptor chain from frame stores A and B.
TEST_F(Gn4124Family, DualLinkDviIsMeasuredAndGrabbed)
{
    make();
    ASSERT_NE(nullptr, b_);
    ASSERT_EQ(0, gn4124card_plug_dvi(card_.get(), &k1600p60, 1));
    open("kestrel9");
    CapkitMode mode{};
    ASSERT_EQ(0, node_->ioctl(KESTREL_IOC_VIDEOMODE, &mode));
    EXPECT_EQ(2560, mode.width);
    EXPECT_EQ(1600, mode.height);
    EXPECT_NEAR(60000, mode.rate, 500);
    EXPECT_EQ(0x04, gn4124card_fpga_reg(card_.get(), 195) & 0x05) << "routed to DVI";
    EXPECT_EQ(3, harrier_hw_get_SiI7181_syncs(b_)) << "both links on the bridge's GPIO";

    Pages p(2560 * 1600 * 3 / 2);
    KestrelGrab2 r;
    uint32_t counters[3];
    for (uint32_t& n : counters) {
        ASSERT_EQ(0, grab(p, kI420, &r));
        ASSERT_EQ(2560u * 1600 * 3 / 2, r.image_length);
        EXPECT_EQ("", frameBars(p.data, 2560, 1600));
        n = frameCounter(p.data, 2560);
    }
    EXPECT_EQ(counters[0] + 1, counters[1]);
    EXPECT_EQ(counters[1] + 1, counters[2]);
    uint32_t sources[8];
    unsigned n = gn4124card_dma_sources(card_.get(), sources, 8);
    ASSERT_GE(n, 3u);
    EXPECT_EQ(0x00000000u, sources[n - 3]) << "buffer A after the format set-up";
    EXPECT_EQ(0x02000000u, sources[n - 2]);
    EXPECT_EQ(0x00000000u, sources[n - 1]);
}

// Every sample of a grab of the card's picture, w x h, in I420 or YUY2
// (each pixel's Y, the U and V of its pair's first pixel) against the
// picture of the frame number its luma carries; "" when all match.
std::string pictureDiff(const uint8_t* f, uint32_t format, int w, int h, FrameLevels levels)
{
    if (format == kI420)
        return frameDiffI420(f, frameBarsPicture(frameCounter(f, uint32_t(w)), w, h, w, h, levels), 0);
    std::vector<uint8_t> luma(size_t(w) * size_t(h));
    for (size_t i = 0; i < luma.size(); i++)
        luma[i] = f[2 * i];
    const uint32_t n = frameCounter(luma.data(), uint32_t(w));
    long bad = 0;
    std::string first;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint8_t rgb[3], yuv[3], pair[3];
            gen2card_colour(n, uint32_t(w), uint32_t(h), x, y, rgb);
            frameYuv(levels, rgb, yuv);
            gen2card_colour(n, uint32_t(w), uint32_t(h), x & ~1, y, rgb);
            frameYuv(levels, rgb, pair);
            const uint8_t want[2] = { yuv[0], pair[(x & 1) ? 2 : 1] };
            const uint8_t* px = f + (size_t(y) * size_t(w) + size_t(x)) * 2;
            for (int i = 0; i < 2; i++)
                if (px[i] != want[i] && !bad++)
                    first = std::to_string(x) + "," + std::to_string(y) + " byte " + std::to_string(i) + ": " +
                            std::to_string(px[i]) + " not " + std::to_string(want[i]);
        }
    return bad ? std::to_string(bad) + " samples differ, the first at " + first : "";
}

// The FPGA's output format (register 192) is one for both inputs: "vga"
// (the DVI source) and "video" (the decoder's NTSC or PAL picture, woven
// by the driver) grabbed in turn in two formats (A, B, A, B) each get
// their own layout in every sample; then the input grabbed last, grabbed
// again, sets nothing up (register 138). The refresh intervals are out of
// reach throughout, so only a change of format sets a grabber up.
TEST_F(Gn4124Family, InputsGrabbedInTurnInTwoFormatsEachGetTheirOwnLayout)
{
    struct Input {
        const char* id;
        uint32_t format;
        int width, height;
        FrameLevels levels; // the decoder's BT.601, the DVI source's fixed BT.709
    };
    struct Case {
        uint8_t standard; // the decoder's
        Input inputs[2];
    } cases[] = {
        { 1, { { "vga", kI420, 1920, 1080, FrameLevels::Limited709 },
               { "video", kYUY2, 720, 480, FrameLevels::Limited601 } } },
        { 3, { { "video", kI420, 720, 576, FrameLevels::Limited601 },
               { "vga", kYUY2, 1920, 1080, FrameLevels::Limited709 } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.inputs[0].id) + " then " + c.inputs[1].id);
        make();
        ASSERT_NE(nullptr, b_);
        ASSERT_EQ(0, gn4124card_plug_dvi(card_.get(), &k1080p60, 0));
        // the front end's default input: composite on pin A
        tvp5150_model_connect(gn4124card_decoder(card_.get()), 0, TVP5150_PIN_COMPOSITE, c.standard);
        std::unique_ptr<NodeFile> nodes[2];
        for (int i = 0; i < 2; i++) {
            const Input& in = c.inputs[i];
            vgrabber* g = video(in.id);
            ASSERT_NE(nullptr, g);
            reinterpret_cast<pci_vgrabber*>(g)->fpga_format_refresh = UINT32_MAX;
            nodes[i] = std::make_unique<NodeFile>(g->base.node_name);
            ASSERT_EQ(0, nodes[i]->rc());
            CapkitMode mode{};
            ASSERT_EQ(0, nodes[i]->ioctl(KESTREL_IOC_VIDEOMODE, &mode));
            ASSERT_EQ(in.width, mode.width) << in.id;
            ASSERT_EQ(in.height, mode.height) << in.id;
        }
        Pages p(1920 * 1080 * 2);
        KestrelGrab2 r;
        for (int k = 0; k < 5; k++) {
            const int i = k == 4 ? 1 : k % 2;
            const Input& in = c.inputs[i];
            const long setups = gn4124card_fpga_reg_writes(card_.get(), 138);
            ASSERT_EQ(0, grabInto(*nodes[i], p, in.format, &r)) << "grab " << k << " of " << in.id;
            EXPECT_EQ("", pictureDiff(p.data, in.format, in.width, in.height, in.levels)) << "grab " << k << " of " << in.id;
            if (k == 4) {
                EXPECT_EQ(setups, gn4124card_fpga_reg_writes(card_.get(), 138)) << in.id << " again";
            }
        }
        nodes[0].reset();
        nodes[1].reset();
        card_.reset();
        b_ = nullptr;
    }
}

// A reported TWI error is tried once more; a second one gives up.
TEST_F(Gn4124Family, TwiErrorsAreRetriedOnce)
{
    make();
    ASSERT_NE(nullptr, b_);
    const uint8_t v = 0x5A;
    struct Case {
        int errors, rc;
        bool gives_up;
    } cases[] = { { 1, 0, false }, { 2, -EIO, true } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.errors);
        ksim_printk_clear();
        gn4124card_twi_fail(card_.get(), c.errors);
        EXPECT_EQ(c.rc, underLock([&] { return gn4124_i2c_write(b_, 0x60, 0x42, &v, 1); }));
        EXPECT_EQ(c.gives_up, ksim_printk_find("Giving up...", 0) >= 0);
        EXPECT_EQ(c.gives_up, ksim_printk_find("gn4124_i2c_write(60,42) failed at offset 0", 0) >= 0);
        if (!c.gives_up) {
            EXPECT_EQ(0x5A, gn4124card_fpga_reg(card_.get(), 0x42));
        }
    }
    gn4124card_twi_fail(card_.get(), 2);
    EXPECT_EQ(-EIO, underLock([&] { return gn4124_i2c_writeb(b_, 0x60, 0x42, 1); }));
    EXPECT_GE(ksim_printk_find("gn4124_i2c_writeb(60,42) failed", 0), 0);
}

// The EEPROM: what is there already is not written again; a product record
// of another card is put right at start-up, and the user area gets the
// product and serial words.
TEST_F(Gn4124Family, EepromRecordsAndWritesOfWhatIsThere)
{
    gn4124card_options o{};
    o.eeprom_device = 0x3A00;
    o.serial = 0x00012345;
    make(o);
    ASSERT_NE(nullptr, b_);
    EXPECT_EQ(0x00, rom()[4]);
    EXPECT_EQ(0x3B, rom()[5]) << "the device id of the 0xF000 record, low byte first";
    const uint8_t user[8] = { 0x55, 0x55, 0x00, 0x3B, 0x45, 0x23, 0x01, 0x00 };
    EXPECT_EQ(0, std::memcmp(user, rom() + 15, 4)) << "product at user area + 1";
    EXPECT_EQ(0, std::memcmp(user + 4, rom() + 22, 4)) << "serial at user area + 8";
    EXPECT_STREQ("HRR74565", b_->serial);
    EXPECT_EQ(14u, gn4124_ext_of(b_)->eeprom_user);

    long writes = gn4124card_eeprom_writes(card_.get());
    uint8_t same[10];
    std::memcpy(same, rom() + 100, sizeof same);
    EXPECT_EQ(0, underLock([&] { return gn4124_eeprom_write(b_, 100, same, sizeof same); }));
    EXPECT_EQ(writes, gn4124card_eeprom_writes(card_.get())) << "equal bytes: no I2C write";
    const uint8_t data[10] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 };
    EXPECT_EQ(0, underLock([&] { return gn4124_eeprom_write(b_, 100, data, sizeof data); }));
    EXPECT_EQ(writes + 2, gn4124card_eeprom_writes(card_.get())) << "pieces within the 8-byte pages: 100-103, 104-109";
    EXPECT_EQ(0, std::memcmp(data, rom() + 100, sizeof data));
}

// The io's EEPROM view: the user area from view address 0, a hole up to
// 215, the physical bytes from 216; refused without a sound user area.
TEST_F(Gn4124Family, IoEepromViewMapsTheUserAreaAndRefusesTheRest)
{
    make();
    ASSERT_NE(nullptr, b_);
    gn4124_ext* ext = gn4124_ext_of(b_);
    auto access = [&](int16_t at, int area, uint8_t* buf, uint32_t n, int read) {
        return underLock([&] { return grab_io_eeprom_access(b_->io, at, area, buf, n, read); });
    };
    uint8_t buf[8] = {};
    ASSERT_EQ(14u, ext->eeprom_user);
    const uint8_t data[4] = { 9, 8, 7, 6 };
    EXPECT_EQ(0, access(40, 0, const_cast<uint8_t*>(data), 4, 0));
    EXPECT_EQ(0, std::memcmp(data, rom() + 54, 4)) << "view 40 is physical 54";
    EXPECT_EQ(-EINVAL, access(200, 0, const_cast<uint8_t*>(data), 4, 0)) << "into the hole from 202";
    rom()[216] = 0xAB;
    EXPECT_EQ(0, access(200, 0, buf, 1, 1));
    EXPECT_EQ(rom()[214], buf[0]);
    EXPECT_EQ(0, access(212, 0, buf, 5, 1));
    EXPECT_EQ(0xFF, buf[0]) << "the hole reads as 0xFF";
    EXPECT_EQ(0xAB, buf[4]);
    EXPECT_EQ(-EFAULT, access(250, 0, buf, 8, 1)) << "past 256";
    EXPECT_EQ(-EFAULT, access(-1, 1, buf, 1, 1));
    for (uint32_t u : { 0u, 216u }) {
        SCOPED_TRACE(u);
        ext->eeprom_user = u;
        EXPECT_EQ(-EFAULT, access(0, 1, buf, 1, 1));
        EXPECT_EQ(-EFAULT, access(0, 0, buf, 1, 1));
    }
    ext->eeprom_user = 14;
}

TEST_F(Gn4124Family, EepromRangesPastTheEndAreRefusedAndItsWritesNeedSysAdmin)
{
    make();
    ASSERT_NE(nullptr, b_);
    expectEepromGuarded<NodeFile>(b_->node_name);
}

TEST_F(Gn4124Family, AnEepromWithoutItsEndRecordHasNoUserArea)
{
    make({}, false);
    std::memset(rom() + 12, 0, 256 - 12);
    ksim_pci_probe(gn4124card_function(card_.get()));
    b_ = mt_board_of(ksim_pci_dev(gn4124card_function(card_.get())));
    ASSERT_NE(nullptr, b_);
    EXPECT_EQ(0u, gn4124_ext_of(b_)->eeprom_user);
    uint8_t b = 0;
    EXPECT_EQ(-EFAULT, underLock([&] { return grab_io_eeprom_access(b_->io, 0, 1, &b, 1, 1); }));
}

// Records that reach the memory's end: the user area's product and serial
// words would lie past byte 255, and are not written onto its start.
TEST_F(Gn4124Family, RecordsAtTheEndWriteNothingPastIt)
{
    make({}, false);
    uint8_t* r = rom();
    for (int at = 12; at < 246; at += 6) {
        const uint8_t other[6] = { 0x01, 0x00, 0, 0, 0, 0 };
        std::memcpy(r + at, other, sizeof other);
    }
    r[246] = r[247] = 0xFF;
    uint8_t head[16];
    std::memcpy(head, r, sizeof head);
    ksim_pci_probe(gn4124card_function(card_.get()));
    b_ = mt_board_of(ksim_pci_dev(gn4124card_function(card_.get())));
    ASSERT_NE(nullptr, b_);
    EXPECT_EQ(248u, gn4124_ext_of(b_)->eeprom_user);
    EXPECT_EQ(0, std::memcmp(head, rom(), sizeof head)) << "the first records stay as they were";
    EXPECT_EQ(0, std::memcmp(head + 2, rom() + 249, 4)) << "the product word at user area + 1, within the memory";
}

// Start-up refusals: a bridge of revision 0, a DDR controller that never
// reports ready (after one reset pulse); one that comes up after it.
TEST_F(Gn4124Family, StartUpFailsOnRevisionZeroAndOnAnUnreadyDdr)
{
    struct Case {
        const char* what;
        int revision_zero, ddr;
        bool up;
        long pulses;
        const char* line;
    } cases[] = {
        { "revision 0", 1, GN4124CARD_DDR_READY, false, 0, "Gennum revision 1 not supported" },
        { "DDR never ready", 0, GN4124CARD_DDR_NEVER, false, 1, nullptr },
        { "DDR ready after its reset", 0, GN4124CARD_DDR_AFTER_RESET, true, 1, nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ksim_printk_clear();
        gn4124card_options o{};
        o.revision_zero = c.revision_zero;
        o.ddr = c.ddr;
        make(o);
        bool up = b_ && !(b_->status & BOARD_STATUS_UNUSABLE) &&
                  ksim_pci_probe_result(gn4124card_function(card_.get())) == 0;
        EXPECT_EQ(c.up, up);
        EXPECT_EQ(c.pulses, gn4124card_ddr_pulses(card_.get()));
        if (c.line) {
            EXPECT_GE(ksim_printk_find(c.line, 0), 0);
        }
        card_.reset();
        b_ = nullptr;
        ksim_reports_clear();
    }
}

// A source whose mode changes under a capture set up for the old one:
// the frame store gets no frame laid out for it, so the transfer never
// ends and the grab fails, rather than bringing the old mode's layout
// filled from the new signal. Measured again, the new mode is grabbed.
TEST_F(Gn4124Family, ASignalOfAnotherModeGivesNoFrameOfTheOldLayout)
{
    make();
    ASSERT_NE(nullptr, b_);
    ASSERT_EQ(0, gn4124card_plug_dvi(card_.get(), &k1080p60, 0));
    open("kestrel9");
    Pages p(1920 * 1080 * 3 / 2);
    KestrelGrab2 r;
    ASSERT_EQ(0, grab(p, kI420, &r));
    EXPECT_EQ("", frameBars(p.data, 1920, 1080));

    ASSERT_EQ(0, gn4124card_plug_dvi(card_.get(), &k720p60, 0));
    long rc = grab(p, kI420, &r);
    EXPECT_NE(0, rc) << "a frame of " << r.crop.width << "x" << r.crop.height << " from a 1280x720 source";
    EXPECT_NE(0u, r.status);

    // the source as a new one: measured, set up for, grabbed
    gn4124card_unplug(card_.get());
    CapkitMode mode{};
    ASSERT_EQ(0, node_->ioctl(KESTREL_IOC_VIDEOMODE, &mode));
    EXPECT_EQ(0, mode.width | mode.height);
    ASSERT_EQ(0, gn4124card_plug_dvi(card_.get(), &k720p60, 0));
    os_sleep(200); // the receiver locks
    ASSERT_EQ(0, node_->ioctl(KESTREL_IOC_VIDEOMODE, &mode));
    EXPECT_EQ(1280, mode.width);
    EXPECT_EQ(720, mode.height);
    ASSERT_EQ(0, grab(p, kI420, &r));
    EXPECT_EQ(1280u * 720 * 3 / 2, r.image_length);
    EXPECT_EQ("", frameBars(p.data, 1280, 720));
}

// NV12 is taken from the FPGA as YUY2 and converted by the core; the
// interrupt mask is refused while a transfer runs.
TEST_F(Gn4124Family, Nv12ComesAsYuy2AndTheMaskWaitsForTheTransfer)
{
    make();
    ASSERT_NE(nullptr, b_);
    ASSERT_EQ(0, gn4124card_plug_dvi(card_.get(), &k1080p60, 0));
    open("kestrel9");
    Pages p(1920 * 1080 * 2);
    KestrelGrab2 r;
    ASSERT_EQ(0, grab(p, kNV12, &r));
    EXPECT_EQ(1920u * 1080 * 3 / 2, r.image_length);
    EXPECT_EQ(7, gn4124card_fpga_reg(card_.get(), 0xC0) & 0x0F) << "the FPGA's YUY2";
    EXPECT_EQ("", frameBars(p.data, 1920, 1080)) << "the luma plane";
    (void)kYUY2;

    gn4124_ext* ext = gn4124_ext_of(b_);
    u32 mask = 0;
    ASSERT_EQ(0, b_->type->irq_mask_set(b_, 0x25));
    EXPECT_EQ(0x25u, gn4124card_irq_mask(card_.get()));
    gn4124card_dma_hang(card_.get(), 1);
    underLock([&] {
        EXPECT_EQ(0, fpga_harrier.image_dma_setup(ext->context, video("vga")));
        EXPECT_EQ(1, fpga_harrier.start(ext->context));
        return 0;
    });
    EXPECT_EQ(-EBUSY, b_->type->irq_mask_set(b_, 0x01));
    EXPECT_EQ(-EBUSY, b_->type->irq_mask_get(b_, &mask));
    EXPECT_EQ(0x25u, gn4124card_irq_mask(card_.get()));
    underLock([&] {
        fpga_harrier.stop(ext->context);
        return 0;
    });
    EXPECT_EQ(0, b_->type->irq_mask_get(b_, &mask));
    EXPECT_EQ(0x25u, mask);
    gn4124card_dma_hang(card_.get(), 0);
}

// The analog audio input: the ring's pages by DMA from the FPGA's memory,
// through the sound card, carrying the card's tone.
TEST_F(Gn4124Family, AnalogAudioCarriesTheTone)
{
    make();
    ASSERT_NE(nullptr, b_);
    gn4124card_set_tone(card_.get(), 440, -30);
    ASSERT_EQ(1, ksim_snd_card_count());
    ksim_snd_pcm* s = nullptr;
    ASSERT_EQ(0, ksim_snd_pcm_open(0, 0, KSIM_SND_CAPTURE, &s));
    ksim_snd_hw_params p;
    ksim_snd_hw_any(&p);
    ksim_snd_hw_set(&p.rate, 48000);
    ksim_snd_hw_set(&p.channels, 2);
    ksim_snd_hw_set(&p.period_bytes, 8192);
    ksim_snd_hw_set(&p.buffer_bytes, 0x40000);
    ASSERT_EQ(0, ksim_snd_pcm_hw_params(s, &p));
    ASSERT_EQ(0, ksim_snd_pcm_prepare(s));
    std::vector<uint8_t> all(48000 * 4);
    EXPECT_EQ(48000, ksim_snd_pcm_read(s, all.data(), 48000, 10000));
    ksim_snd_pcm_close(s);
    all.erase(all.begin(), all.begin() + 2 * 4096);
    for (auto& ch : measureTone(all, 2, 2, 48000)) {
        EXPECT_NEAR(440, ch.freqHz, 5);
        EXPECT_GT(ch.levelDbfs, -60) << "not silence";
    }
}

// The loader's sequencer mode, beside the GPIO mode the io uses: the image
// in 32-bit words through the FIFO; a damaged one is refused. A reset
// loads the FPGA again the io's way.
TEST_F(Gn4124Family, SequencerModeLoadsTheImageAndAResetReloadsIt)
{
    make();
    ASSERT_NE(nullptr, b_);
    const fpga_firmware_seg& seg = fpga_firmware_harrier.segments[0];
    std::vector<uint32_t> words((fpga_firmware_harrier.image_size + 3) / 4);
    decompressor* d = decompress_alloc(seg.compression, seg.data, seg.stored_size);
    ASSERT_NE(nullptr, d);
    uint8_t* out = reinterpret_cast<uint8_t*>(words.data());
    for (uint32_t got = 0; got < fpga_firmware_harrier.image_size;) {
        int n = decompress_next(d, out + got, fpga_firmware_harrier.image_size - got);
        ASSERT_GT(n, 0);
        got += uint32_t(n);
    }
    decompress_free(d);
    const uint32_t bytes = fpga_firmware_harrier.image_size;

    gn4124card_loads before, after;
    gn4124card_get_loads(card_.get(), &before);
    EXPECT_EQ(0, underLock([&] { return gn4124_fcl_fsm_init(b_, bytes); }));
    EXPECT_EQ(int(bytes), underLock([&] { return gn4124_fcl_fsm_transfer(b_, words.data(), bytes); }));
    EXPECT_EQ(0, underLock([&] { return gn4124_fcl_fsm_shutdown(b_); }));
    gn4124card_get_loads(card_.get(), &after);
    EXPECT_EQ(before.good + 1, after.good);

    words[1000] ^= 1;
    ksim_printk_clear();
    EXPECT_EQ(0, underLock([&] { return gn4124_fcl_fsm_init(b_, bytes); }));
    EXPECT_EQ(-ENXIO, underLock([&] { return gn4124_fcl_fsm_transfer(b_, words.data(), bytes); }));
    EXPECT_GE(ksim_printk_find("merlin FPGA programming error at byte", 0), 0);
    EXPECT_EQ(-ENXIO, underLock([&] { return gn4124_fcl_fsm_shutdown(b_); }));
    gn4124card_get_loads(card_.get(), &after);
    EXPECT_EQ(before.bad + 1, after.bad);

    EXPECT_EQ(0, underLock([&] { return b_->type->reset(b_); }));
    gn4124card_get_loads(card_.get(), &after);
    EXPECT_EQ(before.good + 2, after.good) << "the reset's GPIO-mode load";
    ASSERT_EQ(0, gn4124card_plug_dvi(card_.get(), &k1080p60, 0));
    open("kestrel9");
    CapkitMode mode{};
    // the reloaded FPGA lost the routing: the first detection routes DVI again
    for (int i = 0; i < 3 && mode.width != 1920; i++)
        ASSERT_EQ(0, node_->ioctl(KESTREL_IOC_VIDEOMODE, &mode));
    EXPECT_EQ(1920, mode.width);
    Pages p(1920 * 1080 * 3 / 2);
    KestrelGrab2 r;
    ASSERT_EQ(0, grab(p, kI420, &r));
    EXPECT_EQ("", frameBars(p.data, 1920, 1080)) << "the board captures after the reset";
}
}

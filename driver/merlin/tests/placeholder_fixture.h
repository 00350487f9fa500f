// Shared by the grab tests: a card whose FPGA must be upgraded with its
// first grabber's node open, the placeholder picture it shows, and
// kslcom's own results to compare grabs with. Every test runs on two such
// cards: the test family's Gen2 card (one video input) and a lanner of the
// Gen2 card model, whose FPGA answers with another version than the Gen2
// family expects (six inputs, all behind the synthetic source).
#ifndef PLACEHOLDER_FIXTURE_H
#define PLACEHOLDER_FIXTURE_H

#include "merlin_fixture.h"
#include "testcard_regs.h"
#include "gen2card.h"
#include "gen2fpga.h"

#include <merlin/adc.h>
#include <merlin/board.h>
#include <merlin/fakeio.h>
#include <merlin/gen2.h>
#include <merlin/grab_protocol.h>
#include <merlin/grab_io.h>
#include <merlin/grabber.h>
#include <merlin/os.h>
#include <merlin/vgrabber.h>
#include <kslcom.h>

#include <zlib.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <vector>

// Found by argument lookup: the record is global.
inline bool operator==(const CapkitRect& a, const CapkitRect& b)
{
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

inline std::ostream& operator<<(std::ostream& o, const CapkitRect& r)
{
    return o << "(" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << ")";
}

namespace placeholder_test {

constexpr uint32_t kI420 = 0xA00, kYV12 = 0x200, kBGR24 = 0x800, kYUY2 = 0x100, kY8 = 0x500;
constexpr uint32_t kFilter = 0x80000;

using Bytes = std::vector<uint8_t>;

inline uint64_t bytesOf(uint32_t format, uint64_t w, uint64_t h)
{
    return w * h * uint64_t(kslcom_format_bpp(format)) / 8;
}

// The placeholder as the module carries it, inflated here with zlib.
inline const Bytes& placeholder()
{
    static Bytes picture = [] {
        Bytes out(640 * 480 * 3);
        uLongf n = out.size();
        if (uncompress(out.data(), &n, gen2_fake_image.data, gen2_fake_image.stored_size) != Z_OK || n != out.size())
            out.clear();
        return out;
    }();
    return picture;
}

inline Bytes converted(uint32_t format)
{
    Bytes out(bytesOf(format, 640, 480));
    if (format == kBGR24)
        return placeholder();
    EXPECT_EQ(1, kslcom_convert(out.data(), format, placeholder().data(), kBGR24, 640, 480, 1));
    return out;
}

inline Bytes scaled(const Bytes& src, uint32_t format, int sw, int sh, int dw, int dh)
{
    Bytes out(bytesOf(format, dw, dh));
    kslcom_scaler* s = kslcom_scaler_create();
    kslcom_image from = { const_cast<uint8_t*>(src.data()), uint32_t(src.size()), sw, sh, format };
    kslcom_image to = { out.data(), uint32_t(out.size()), dw, dh, format & 0xFFFF };
    EXPECT_EQ(1, kslcom_scale(s, &from, &to));
    kslcom_scaler_destroy(s);
    return out;
}

inline Bytes rotated90(const Bytes& src, uint32_t format, int w, int h, int clockwise)
{
    Bytes out(src.size());
    kslcom_image from = { const_cast<uint8_t*>(src.data()), uint32_t(src.size()), w, h, format };
    kslcom_image to = { out.data(), uint32_t(out.size()), 0, 0, format };
    EXPECT_EQ(1, kslcom_rotate90(&to, &from, clockwise));
    return out;
}

inline Bytes rotated180(Bytes img, uint32_t format, int w, int h)
{
    kslcom_image i = { img.data(), uint32_t(img.size()), w, h, format };
    EXPECT_EQ(1, kslcom_rotate180(&i));
    return img;
}

// Lines of every plane in reverse order.
inline Bytes flipped(const Bytes& src, uint32_t format, int w, int h)
{
    Bytes out(src.size());
    auto plane = [&](size_t at, size_t line, int lines) {
        for (int i = 0; i < lines; i++)
            std::memcpy(&out[at + size_t(lines - 1 - i) * line], &src[at + size_t(i) * line], line);
    };
    if (format == kI420 || format == kYV12) {
        plane(0, w, h);
        plane(size_t(w) * h, w / 2, h / 2);
        plane(size_t(w) * h + size_t(w / 2) * (h / 2), w / 2, h / 2);
    } else {
        plane(0, bytesOf(format, w, 1), h);
    }
    return out;
}

// The stamp's value read back: row r is byte r, column c its bit c.
inline uint64_t readStamp(const uint8_t* luma, uint32_t pitch, uint32_t x, uint32_t y, uint32_t cell)
{
    uint64_t v = 0;
    for (int r = 0; r < 8; r++)
        for (int c = 0; c < 8; c++)
            v |= uint64_t(luma[size_t(y + r * cell) * pitch + x + c * cell] & 1) << (8 * r + c);
    return v;
}

inline int64_t nowMs()
{
    return ksim_clock_ns() / 1000000;
}

// What the two cards differ in.
struct PlaceholderCard {
    const char* name;
    bool gen2;
    uint16_t product;
    int videos;
    const char* board_node;
    int nodes;              // the card's device nodes
    const char* front_ends[6]; // each grabber's real front end behind the synthetic one
    const char* protocols[6];
    int edid_grabber;          // the first grabber with an EDID memory
    uint32_t io_flags;      // the real io's without DMA buffers, with the synthetic bit
};

inline const PlaceholderCard kTestFamilyCard = { "TestFamily", false, 0x3D00, 1, "morvaneboard1", 2, { "TESTADC" },
                                                 { "FAST" }, 0, 0x6 };
inline const PlaceholderCard kLannerCard = {
    "Lanner",
    true,
    0x3E00,
    6,
    "morvaneboard6",
    7,
    { "ISL9800x", "ADV7611", "OSPREY", "ISL9800x", "ADV7611", "OSPREY" },
    { "FAST", "FAST", "SDI", "FAST", "FAST", "SDI" },
    1,
    0x6,
};

struct Gen2CardDeleter {
    void operator()(gen2card* c) const { gen2card_destroy(c); }
};

class Placeholder : public MerlinTest, public ::testing::WithParamInterface<const PlaceholderCard*> {
protected:
    void SetUp() override
    {
        MerlinTest::SetUp();
        ASSERT_EQ(640u * 480 * 3, placeholder().size()) << "the generated picture inflates";
        load("loglevel=3");
        ksim_pci_function* f = plugUpgradeCard(10);
        ASSERT_NE(nullptr, f);
        ASSERT_EQ(0, ksim_pci_probe_result(f));
        b_ = mt_board_of(ksim_pci_dev(f));
        ASSERT_NE(nullptr, b_);
        ASSERT_EQ(card().videos, b_->video_count);
        g_ = b_->video[0];
        node_ = std::make_unique<Node>("kestrel8");
        ASSERT_EQ(0, node_->openResult());
    }
    void TearDown() override
    {
        node_.reset();
        gen2_.clear();
        ksim_task_set_caps(~0ULL);
        ksim_clock_set_rate(1);
        MerlinTest::TearDown();
    }
    const PlaceholderCard& card() const { return *GetParam(); }
    // Another card of the kind with an FPGA to upgrade (the first is the
    // fixture's), every input fitted.
    ksim_pci_function* plugUpgradeCard(int irq)
    {
        if (!card().gen2) {
            testcard_options opt{};
            opt.fpga_version = TESTCARD_FPGA_VERSION - 1;
            if (!card_)
                opt.inputs = 0x0101;
            testcard* c = plug(0x3D00, irq, opt);
            if (!card_)
                card_ = c;
            return fn(c);
        }
        gen2card_options o{};
        o.device = card().product;
        o.irq = irq;
        o.serial = 1000 + uint32_t(gen2_.size());
        o.fpga_version = gen2_board_lanner.expected_version - 1;
        o.probe = 1;
        gen2_.emplace_back(gen2card_create(&o));
        return gen2_.back() ? gen2card_function(gen2_.back().get()) : nullptr;
    }
    // A board of the kind with two video grabbers.
    board* twoGrabbers()
    {
        if (b_->video_count >= 2)
            return b_;
        ksim_pci_function* f = plugUpgradeCard(11);
        return f ? mt_board_of(ksim_pci_dev(f)) : nullptr;
    }
    long fpgaWrites(uint8_t reg) const
    {
        return card().gen2 ? gen2fpga_reg_writes(gen2card_fpga(gen2_[0].get()), reg) : testcard_fpga_writes(card_, reg);
    }
    uint64_t uniqueId() const
    {
        return card().gen2 ? gen2card_unique_id(gen2_[0].get(), 0) : testcard_unique_id(card_, 0);
    }
    // The first input's EDID memory and the bus it is on.
    ksim_eeprom24* edidMemory() const { return card().gen2 ? gen2card_edid(gen2_[0].get()) : testcard_edid(card_); }
    ksim_i2c_bus* edidBus() const
    {
        return card().gen2 ? gen2fpga_i2c(gen2card_fpga(gen2_[0].get()), 0) : testcard_i2c(card_);
    }
    // One GRABFRAME2; waits out the frame period first unless told not to.
    long grab2(Bytes& buf, uint32_t format, KestrelGrab2* r, CapkitRect crop = {})
    {
        std::memset(r, 0, sizeof *r);
        r->buffer = buf.data();
        r->buffer_size = uint32_t(buf.size());
        r->format = format;
        r->crop = crop;
        return node_->ioctl(KESTREL_IOC_GRABFRAME2, r);
    }
    long grab3(Bytes& buf, KestrelGrab3* r)
    {
        r->buffer = buf.data();
        r->buffer_size = uint32_t(buf.size());
        return node_->ioctl(KESTREL_IOC_GRABFRAME3, r);
    }
    static void settle() { os_sleep(45); }

    testcard* card_ = nullptr;
    std::vector<std::unique_ptr<gen2card, Gen2CardDeleter>> gen2_;
    board* b_ = nullptr;
    vgrabber* g_ = nullptr;
    std::unique_ptr<Node> node_;
};

inline std::string cardName(const ::testing::TestParamInfo<const PlaceholderCard*>& info)
{
    return info.param->name;
}

} // namespace placeholder_test

// Runs a suite of the fixture on both cards.
#define PLACEHOLDER_CARDS(suite) \
    INSTANTIATE_TEST_SUITE_P(Cards, suite, \
                             ::testing::Values(&placeholder_test::kTestFamilyCard, &placeholder_test::kLannerCard), \
                             placeholder_test::cardName)

#endif

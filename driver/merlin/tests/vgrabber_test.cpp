// The video grabber's ioctls and properties: grab parameters read and set
// with their overrides, capture parameters, RGB calibration, front-end
// ranges and protocol information, short payloads, the property keys with
// their bounds, and the input's EDID memory (verified writes, writes that
// only read, CAP_SYS_ADMIN). On a card with a real signal path: no signal,
// a mode that cannot be captured, and broken transfers retried after a
// new measurement.
#include "placeholder_fixture.h"
#include "videoin.h"

#include <ksim/hw/eeprom24.h>
#include <ksim/hw/i2c.h>
#include <linux/capability.h>

#include <cstdlib>

using namespace placeholder_test;

namespace {

// Every capability but CAP_SYS_ADMIN, so a refusal under this mask can only come from that one.
const unsigned long long kNoAdmin = ~(1ULL << CAP_SYS_ADMIN);

// The record is cleared first, so after a failed call a value of zero means that nothing was
// written. The index travels in the first four value bytes, where a table key such as 14 looks for
// its entry number.
long getProperty(const Node& n, uint32_t id, CapkitProperty* p, uint32_t index = 0)
{
    std::memset(p, 0, sizeof *p);
    p->id = id;
    std::memcpy(p->value.bytes, &index, 4);
    return n.ioctl(KESTREL_IOC_GET_PROPERTY, p);
}

// The size must not exceed the value field, as nothing checks it here. The handler does not learn
// it either: it gets the whole record, with zeros after the copied bytes.
long setProperty(const Node& n, uint32_t id, const void* value, size_t size)
{
    CapkitProperty p{};
    p.id = id;
    std::memcpy(p.value.bytes, value, size);
    return n.ioctl(KESTREL_IOC_SET_PROPERTY, &p);
}

long setWord(const Node& n, uint32_t id, uint32_t value)
{
    return setProperty(n, id, &value, 4);
}

// The offset counts from the start of the record, not of the value, which begins at 4. Copying is
// needed because some fields, such as those at 14 and 18, are not aligned to four bytes.
uint32_t word(const CapkitProperty& p, int at)
{
    uint32_t v;
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(&p) + at, 4);
    return v;
}

// Every test starts after one successful grab, so the grabber's parameters hold a measured mode
// and the measuring and tuning intervals have just begun.
class VideoGrabber : public Placeholder {
protected:
    void SetUp() override
    {
        Placeholder::SetUp();
        Bytes buf(460800);
        KestrelGrab2 r;
        ASSERT_EQ(0, grab2(buf, kI420, &r)) << "measured and tuned once";
    }
    // The handler itself, for payload sizes the node layer never passes.
    long direct(unsigned cmd, void* payload, uint32_t size) { return g_->base.ioctl(&g_->base, cmd, payload, size); }
};

TEST_P(VideoGrabber, GrabParametersAreReadAndSetWithTheirOverrides)
{
    CapkitGrabParams gp{};
    ASSERT_EQ(0, node_->ioctl(KESTREL_IOC_GETPARAMS, &gp));
    EXPECT_EQ(KESTREL_GP_GRAB_FLAGS, gp.flags) << "no overrides";
    EXPECT_EQ(0xF0000u, gp.grab_flags_mask);
    EXPECT_EQ(0, gp.hshift) << "a digital mode starts where it says";
    EXPECT_EQ(0, gp.vshift);
    EXPECT_EQ(0, gp.pll);

    // A marker value: a restart of tuning would replace it with INT64_MIN, so finding it unchanged
    // shows that the three sets below restarted nothing.
    g_->adapt_next = 12345;
    // A phase above 31 voids the whole record, the shift beside it too.
    CapkitGrabParams bad{};
    bad.flags = KESTREL_GP_PHASE | KESTREL_GP_HSHIFT;
    bad.phase = 32;
    bad.hshift = 7;
    ASSERT_EQ(0, node_->ioctl(KESTREL_IOC_SETPARAMS, &bad));
    bad = {};
    bad.flags = KESTREL_GP_GAINS_OFFSETS;
    // One channel out of range is enough to void the record, although the other gains and offsets
    // are zero.
    bad.offset[2] = 64;
    ASSERT_EQ(0, node_->ioctl(KESTREL_IOC_SETPARAMS, &bad));
    // Only the grab flags, none to change: nothing changes.
    bad = {};
    bad.flags = KESTREL_GP_GRAB_FLAGS;
    ASSERT_EQ(0, node_->ioctl(KESTREL_IOC_SETPARAMS, &bad));
    EXPECT_EQ(12345, g_->adapt_next) << "tuning did not restart";
    EXPECT_EQ(0u, g_->params.gp_flags & 0x1F00u);

    CapkitGrabParams set{};
    set.flags = KESTREL_GP_HSHIFT | KESTREL_GP_PHASE | KESTREL_GP_VSHIFT | KESTREL_GP_PLL | KESTREL_GP_GRAB_FLAGS;
    set.hshift = 5;
    set.phase = 9;
    set.vshift = -3;
    set.pll = 11;
    set.grab_flags = 0x20000;
    // The mask names the grab flags to change. With a mask of zero, as in the record before, the
    // flags stay as they are.
    set.grab_flags_mask = 0x20000;
    g_->params_dirty = 0;
    ASSERT_EQ(0, node_->ioctl(KESTREL_IOC_SETPARAMS, &set));
    EXPECT_EQ(INT64_MIN, g_->adapt_next) << "tuning restarts";
    EXPECT_EQ(1u, g_->params_dirty);
    // The overrides are kept in gp_flags shifted up by eight bits: all but the gains and offsets
    // make 0x1B, stored as 0x1B00, next to the grab flag 0x20000. Reading them back gives 0x1B
    // with the grab flags' own 0x20, hence 0x3B.
    EXPECT_EQ(0x1B00u | 0x20000u, g_->params.gp_flags & 0x21F00u);

    ASSERT_EQ(0, node_->ioctl(KESTREL_IOC_GETPARAMS, &gp));
    EXPECT_EQ(0x3Bu, gp.flags);
    EXPECT_EQ(5, gp.hshift);
    EXPECT_EQ(9, gp.phase);
    EXPECT_EQ(-3, gp.vshift);
    EXPECT_EQ(11, gp.pll);
    EXPECT_EQ(0x20000u, gp.grab_flags);
}

TEST_P(VideoGrabber, CapturePartsOfTheGrabberAreReadAndChecked)
{
    uint8_t vga[199];
    ASSERT_EQ(0, node_->ioctl(KESTREL_IOC_GET_VGAPARAMS, vga));
    EXPECT_EQ(0, std::memcmp(vga, &g_->params, sizeof vga));
    vga_params mine;
    std::memcpy(&mine, vga, sizeof mine);
    EXPECT_EQ(640, mine.width);
    EXPECT_EQ(480, mine.height);
    EXPECT_EQ(0xD5u, mine.mode.flags);

    vga_params other = mine;
    other.phase = 7;
    ASSERT_EQ(0, node_->ioctl(KESTREL_IOC_SET_VGAPARAMS, &other)) << "the front end took it";
    ASSERT_EQ(0, node_->ioctl(KESTREL_IOC_GET_VGAPARAMS, vga));
    EXPECT_EQ(0, std::memcmp(vga, &mine, sizeof vga)) << "the grabber's own record, not the one set";
    other.crop[3] = 0x7FFFFFFF;
    EXPECT_EQ(-EINVAL, node_->ioctl(KESTREL_IOC_SET_VGAPARAMS, &other)) << "a crop beyond the largest frame";

    uint32_t calib = 0xFFFFFFFF;
    ASSERT_EQ(0, node_->ioctl(KESTREL_IOC_GET_RGBCALIB, &calib));
    EXPECT_EQ(0u, calib);
    // Remembers where the log stands, so the search below sees only messages printed after this
    // point.
    int from = ksim_printk_count();
    g_->params_dirty = 0;
    calib = 0x80808001;
    EXPECT_EQ(-EINVAL, node_->ioctl(KESTREL_IOC_SET_RGBCALIB, &calib)) << "the front end keeps no calibration";
    EXPECT_TRUE(logged("cannot write RGB calibration data, error -22", from));
    // The parameters are left marked dirty even though the call itself failed.
    EXPECT_EQ(1u, g_->params_dirty);

    KestrelAdcRanges ranges;
    // Filled with a pattern, so the zero ranges below must have been written by the call.
    std::memset(&ranges, 0xAA, sizeof ranges);
    ASSERT_EQ(0, node_->ioctl(KESTREL_IOC_GET_ADC_RANGES, &ranges));
    EXPECT_EQ(0x4u, ranges.flags) << "a DVI input";
    for (uint16_t r : ranges.ranges)
        EXPECT_EQ(0, r);

    uint8_t info[10];
    ASSERT_EQ(0, node_->ioctl(KESTREL_IOC_GET_PROTOCOL_INFO, info));
    const uint8_t fast[10] = { 0, 0, 0, 0, 1, 0, 0, 0, 0, 255 };
    EXPECT_EQ(0, std::memcmp(fast, info, 10)) << "FAST: no flags, one retry, levels 0 and 255";

    struct {
        unsigned cmd;
        uint32_t size;
    } codes[] = {
        { KESTREL_IOC_GETPARAMS, 32 },   { KESTREL_IOC_SETPARAMS, 32 },      { KESTREL_IOC_VIDEOMODE, 12 },
        { KESTREL_IOC_GRABFRAME, 24 },   { KESTREL_IOC_GRABFRAME2, 52 },     { KESTREL_IOC_GRABFRAME3, 84 },
        { KESTREL_IOC_GRABFRAME_GP, 220 }, { KESTREL_IOC_GRABFRAME_GPX, 223 }, { KESTREL_IOC_GET_VGAPARAMS, 199 },
        { KESTREL_IOC_SET_VGAPARAMS, 199 }, { KESTREL_IOC_SET_RGBCALIB, 4 },   { KESTREL_IOC_GET_PROTOCOL_INFO, 10 },
    };
    // Larger than the biggest size in the table (223) and all zero. Each call goes straight to the
    // handler, which has to refuse on the size alone before it looks at the contents.
    uint8_t payload[256] = {};
    for (auto& c : codes)
        EXPECT_EQ(-EINVAL, direct(c.cmd, payload, c.size - 1)) << std::hex << c.cmd << ": one byte short";
}

TEST_P(VideoGrabber, PropertiesAnswerWithinTheirBounds)
{
    CapkitProperty p;
    ASSERT_EQ(0, getProperty(*node_, 5, &p));
    // Checked by byte offset: the value starts at 4 and its fixed part takes 18 bytes, so the raw
    // timings fill 22 to 43, the status 44 to 47 and the id 48 to 55. The length at offset 4
    // covers all of that, 52 bytes.
    const uint8_t* rec = reinterpret_cast<const uint8_t*>(&p);
    EXPECT_EQ(3, rec[5]);
    EXPECT_EQ(31, rec[6]);
    EXPECT_EQ(1, rec[7]);
    EXPECT_EQ(card().product, rec[8] | rec[9] << 8);
    EXPECT_EQ(640, rec[10] | rec[11] << 8);
    EXPECT_EQ(480, rec[12] | rec[13] << 8);
    EXPECT_EQ(25000u, word(p, 14));
    EXPECT_EQ(0x2u, word(p, 18)) << "a digital measurement";
    EXPECT_EQ(18 + 22 + 4 + 8, rec[4]) << "the raw timings, the board status and the unique id";
    // Read as a little-endian word, so the bytes are 0, 0, 0, 4 and the status itself is 4.
    EXPECT_EQ(0x04000000u, word(p, 44)) << "status, most significant byte first";
    uint64_t uid = uniqueId();
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(uint8_t(uid >> (56 - 8 * i)), rec[48 + i]) << "the card's id, byte " << i;

    struct {
        uint32_t key;
        long rc;
        uint32_t value;
    } gets[] = {
        { 8, 0, 0 },            // no noise filter
        { 16, 0, 10000 },       // modemeasure_interval in ms
        { 19, 0, 120000 },      // tune_interval in ms
        { 22, 0, 2 },           // measure_status
        { 23, -EINVAL, 0 },     // DVI mode selection: no such front-end control
        { 24, -EINVAL, 0 },     // noise filter
        { 25, -EINVAL, 0 },     // sync thresholds of an input without them
        { 26, -EINVAL, 0 },
        { 31, -EINVAL, 0xFFFFFFFF },
        { 44, -EINVAL, 0 },
    };
    // The value is checked after failures too. It stays at the zero getProperty put there, except
    // for key 31, which fails but still returns all ones.
    for (auto& g : gets) {
        ASSERT_EQ(g.rc, getProperty(*node_, g.key, &p)) << g.key;
        EXPECT_EQ(g.value, p.value.u32) << g.key;
    }
    ASSERT_EQ(0, getProperty(*node_, 30, &p));
    EXPECT_STREQ(g_->base.id, p.value.text) << "the base's: the grabber's id";

    ASSERT_EQ(0, getProperty(*node_, 9, &p));
    for (int i = 0; i < 32; i++)
        EXPECT_EQ(0, p.value.bytes[i]) << "no adjustable timing of a digital input";
    ASSERT_EQ(0, getProperty(*node_, 15, &p));
    EXPECT_EQ(0, std::memcmp(p.value.bytes, &g_->params.mode, 24));

    // The mode table: read, replaced, and its end.
    ASSERT_EQ(0, getProperty(*node_, 14, &p, 3));
    EXPECT_EQ(0, std::memcmp(p.value.bytes + 4, &videomodes[3], 24));
    // The count is the first index past the table's end.
    EXPECT_EQ(-EINVAL, getProperty(*node_, 14, &p, g_->mode_count));
    uint8_t slot[28];
    uint32_t index = 3;
    videomode entry = videomodes[3];
    // Differs from the built-in entry, so the grabber's table can only match it if the set took
    // effect.
    entry.hfp += 2;
    std::memcpy(slot, &index, 4);
    std::memcpy(slot + 4, &entry, 24);
    ASSERT_EQ(0, setProperty(*node_, 14, slot, sizeof slot));
    EXPECT_EQ(entry.hfp, g_->modes[3].hfp);

    struct {
        uint32_t key, value;
        long rc;
    } sets[] = {
        { 6, 0, -EINVAL }, // a front end without a reset
        { 23, 3, -EINVAL }, { 24, 6, -EINVAL }, { 31, 2, -EINVAL }, { 44, 1, -EINVAL },
    };
    for (auto& s : sets)
        EXPECT_EQ(s.rc, setWord(*node_, s.key, s.value)) << s.key;
    g_->params_dirty = 0;
    // 5 is accepted where 6 was refused above. The set succeeds although reading this key fails,
    // because the value goes into the grabber's parameters and marks them dirty.
    ASSERT_EQ(0, setWord(*node_, 24, 5));
    EXPECT_EQ(5, g_->params.noise_filter);
    EXPECT_EQ(1u, g_->params_dirty);

    // The tuning interval restarts tuning only once the period backed off.
    g_->adapt_next = 777;
    ASSERT_EQ(0, setWord(*node_, 19, 60000));
    EXPECT_EQ(777, g_->adapt_next) << "the period was still the interval";
    // Stands for a period that has backed off: 240000 is above the 60000 just set as the interval.
    // The next set then restarts tuning and brings the period back to the new interval.
    g_->adapt_period = 240000;
    ASSERT_EQ(0, setWord(*node_, 19, 30000));
    EXPECT_EQ(INT64_MIN, g_->adapt_next);
    EXPECT_EQ(30000u, g_->adapt_period);

    // Sync thresholds once the input has them: a change is applied at once.
    g_->base.caps |= 0x1000;
    // With this capability bit set, key 25, refused with -EINVAL earlier in this test, answers
    // with the threshold. The bit is taken away again afterwards.
    ASSERT_EQ(0, getProperty(*node_, 25, &p));
    EXPECT_EQ(128, p.value.u8);
    uint8_t level = 100;
    ASSERT_EQ(0, setProperty(*node_, 25, &level, 1));
    EXPECT_EQ(100, g_->params.hsync_threshold);
    // The noise filter above had left the parameters dirty; the threshold is written to the front
    // end at once, which clears the mark.
    EXPECT_EQ(0u, g_->params_dirty) << "the front end took the parameters";
    g_->base.caps &= ~0x1000u;

    // Measurement every interval: 0 measures at every grab.
    long before = fpgaWrites(0x42);
    Bytes buf(460800);
    KestrelGrab2 r;
    settle();
    ASSERT_EQ(0, grab2(buf, kI420, &r));
    EXPECT_EQ(before, fpgaWrites(0x42)) << "within the interval";
    ASSERT_EQ(0, setWord(*node_, 16, 0));
    settle();
    ASSERT_EQ(0, grab2(buf, kI420, &r));
    EXPECT_EQ(before + 2, fpgaWrites(0x42)) << "start and end of a measurement";
}

TEST_P(VideoGrabber, TheTimeStampGridIsBoundedByTheLargestFrame)
{
    // The third case is there for 32-bit arithmetic: 0x20000000 times the last word, 8, is 2^32,
    // which wraps to 0 and would seem to fit. In the fourth, 0xFFFFFFF0 plus a grid of 4 x 8 = 32
    // would wrap to 16.
    struct {
        const char* what;
        uint32_t words[9];
        long rc;
    } cases[] = {
        { "a grid that fits", { 1, 1, 41, 16, 16, 4, 1, 1, 8 }, 0 },
        { "cells beyond the frame", { 1, 1, 0, 0, 0, 151, 1, 0, 8 }, -EINVAL },
        { "cells whose grid would wrap 32 bits", { 1, 1, 0, 0, 0, 0x20000000, 1, 0, 8 }, -EINVAL },
        { "a corner beyond the frame", { 1, 1, 0, 0xFFFFFFF0u, 0, 4, 1, 0, 8 }, -EINVAL },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.rc, setProperty(*node_, 43, c.words, sizeof c.words));
    }
    // The accepted grid came first and three refused ones followed, so reading the first back
    // shows that a refused set leaves the stored grid alone.
    CapkitProperty p;
    ASSERT_EQ(0, getProperty(*node_, 43, &p));
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(cases[0].words[i], word(p, 4 + 4 * i)) << i << ": the one that fitted";
    // The 64-bit value follows the nine words, at 9 x 4 = 36 bytes, and starts out as the third
    // word of the grid.
    uint64_t value;
    std::memcpy(&value, p.value.bytes + 36, 8);
    EXPECT_EQ(41u, value) << "the start";
}

class Edid : public VideoGrabber {
protected:
    void SetUp() override
    {
        VideoGrabber::SetUp();
        ksim_clock_set_rate(20);
        edid_ = edidMemory();
        // On cards whose EDID memory belongs to another input, the tests move to that grabber and
        // its node; the nodes are numbered from 8, so input 1 is kestrel9. Zero keeps the first
        // input.
        if (card().edid_grabber) {
            g_ = b_->video[card().edid_grabber];
            node_ = std::make_unique<Node>(("kestrel" + std::to_string(8 + card().edid_grabber)).c_str());
            ASSERT_EQ(0, node_->openResult());
        }
    }
    ksim_eeprom24* edid_ = nullptr;
};

TEST_P(Edid, WritesAreVerifiedAndNeedTheAdministrator)
{
    uint8_t data[256];
    // As 7 is odd, i * 7 + 3 takes each of the 256 byte values once, so a chunk written to the
    // wrong place cannot go unnoticed.
    for (int i = 0; i < 256; i++)
        data[i] = uint8_t(i * 7 + 3);
    ASSERT_EQ(0, setProperty(*node_, 34, data, 256));
    EXPECT_EQ(0, std::memcmp(data, ksim_eeprom24_data(edid_), 256));
    long cycles = ksim_eeprom24_write_cycles(edid_);
    EXPECT_EQ(32, cycles) << "eight bytes a chunk";

    CapkitProperty p;
    ASSERT_EQ(0, getProperty(*node_, 34, &p));
    EXPECT_EQ(0, std::memcmp(data, p.value.bytes, 256));
    ASSERT_EQ(0, getProperty(*node_, 11, &p));
    EXPECT_EQ(0, std::memcmp(data, p.value.bytes, 128));

    ASSERT_EQ(0, setProperty(*node_, 34, data, 256));
    EXPECT_EQ(cycles, ksim_eeprom24_write_cycles(edid_)) << "data that matches is only read";

    // The second half of the data differs from what the memory holds at its start, so this write
    // must really change it. The upper 128 bytes, which this key does not carry, are filled with
    // 0xFF.
    ASSERT_EQ(0, setProperty(*node_, 11, data + 128, 128)) << "128 bytes, then 0xFF";
    EXPECT_EQ(0, std::memcmp(data + 128, ksim_eeprom24_data(edid_), 128));
    for (int i = 128; i < 256; i++)
        ASSERT_EQ(0xFF, ksim_eeprom24_data(edid_)[i]) << i;

    cycles = ksim_eeprom24_write_cycles(edid_);
    ksim_task_set_caps(kNoAdmin);
    // The memory no longer holds this data, so a write that got through would show in the cycle
    // count as well as in the result.
    EXPECT_EQ(-EPERM, setProperty(*node_, 34, data, 256));
    EXPECT_EQ(-EPERM, setProperty(*node_, 11, data, 128));
    EXPECT_EQ(cycles, ksim_eeprom24_write_cycles(edid_));
    ASSERT_EQ(0, getProperty(*node_, 34, &p)) << "reading stays open";
    // Restored before the next sets, which would otherwise fail with -EPERM and never reach the
    // bus.
    ksim_task_set_caps(~0ULL);

    ksim_i2c_set_nack(edidBus(), 0x50, 1);
    EXPECT_EQ(-EIO, setProperty(*node_, 34, data, 256)) << "a memory that does not answer, not a refusal";
    EXPECT_EQ(-EIO, getProperty(*node_, 34, &p));
    ksim_i2c_set_nack(edidBus(), 0x50, 0);

    // A zero address marks an input without EDID memory: both directions are refused with -EINVAL,
    // unlike the -EIO of a memory that is there but silent.
    g_->edid_addr[0] = 0;
    EXPECT_EQ(-EINVAL, getProperty(*node_, 34, &p)) << "an input without EDID";
    EXPECT_EQ(-EINVAL, setProperty(*node_, 34, data, 256));
    g_->edid_addr[0] = 0x50;
}

PLACEHOLDER_CARDS(VideoGrabber);
PLACEHOLDER_CARDS(Edid);

// A card with the real signal path: the test family's digital receiver
// over the FPGA's video input and its image engine.
class SignalPath : public MerlinTest {
protected:
    void SetUp() override
    {
        MerlinTest::SetUp();
        load("loglevel=3");
        ksim_clock_set_rate(100);
        card_ = plug(0x3A00);
        ASSERT_EQ(0, ksim_pci_probe_result(fn(card_)));
        b_ = boardOf(card_);
        g_ = b_->video[0];
        node_ = std::make_unique<Node>("kestrel8");
    }
    void TearDown() override
    {
        // The node is closed before the base's teardown, so no open file is left on the card when
        // that runs. The clock rate goes back to 1 for the tests that follow.
        node_.reset();
        ksim_clock_set_rate(1);
        MerlinTest::TearDown();
    }
    // The last argument is the position in the card's frame that the first byte came from, so a
    // plane that was moved in the buffer can be compared with its original place.
    static bool isFrame(const uint8_t* p, uint32_t n, uint32_t frame, uint32_t from = 0)
    {
        for (uint32_t k = 0; k < n; k++)
            if (p[k] != testcard_pattern(frame, from + k))
                return false;
        return true;
    }
    testcard* card_ = nullptr;
    board* b_ = nullptr;
    vgrabber* g_ = nullptr;
    std::unique_ptr<Node> node_;
};

// 640 + 16 + 96 + 48 = 800 clocks a line and 480 + 10 + 2 + 33 = 525 lines, so 25175000 / (800 x
// 525) gives about 59.94 frames a second.
const videoin_signal k640x480 = { 25175000, 640, 16, 96, 48, 480, 10, 2, 33, 0, 2 };

TEST_F(SignalPath, NoSignalAndAModeThatCannotBeCaptured)
{
    Bytes buf(460800);
    // Width and height start at 7, so the zeros below show that a grab without a signal clears
    // them.
    KestrelGrab g{ buf.data(), uint32_t(buf.size()), 7, 7, kI420 };
    EXPECT_EQ(-ENOMEDIUM, node_->ioctl(KESTREL_IOC_GRABFRAME, &g));
    EXPECT_EQ(0u, g.width);
    EXPECT_EQ(0u, g.height);
    KestrelGrab2 r{};
    r.buffer = buf.data();
    r.buffer_size = uint32_t(buf.size());
    r.format = kI420;
    EXPECT_EQ(-ENOMEDIUM, node_->ioctl(KESTREL_IOC_GRABFRAME2, &r));
    EXPECT_EQ(5, r.status);
    EXPECT_EQ(0u, r.mode_width | r.mode_height | r.mode_vfreq);
    CapkitMode mode{ 1, 1, 1 };
    EXPECT_EQ(0, node_->ioctl(KESTREL_IOC_VIDEOMODE, &mode)) << "no signal is no error here";
    EXPECT_EQ(0, mode.width | mode.height | mode.rate);

    testcard_set_signal(card_, 0, &k640x480);
    ASSERT_EQ(0, node_->ioctl(KESTREL_IOC_VIDEOMODE, &mode));
    ASSERT_EQ(640, mode.width);
    // Measured, but marked as beyond what the card captures.
    g_->params.mode.flags &= ~VIDEOMODE_CAPTURABLE;
    // The flag was taken from the grabber's own record, not from the signal, so this relies on the
    // grab using the mode measured just before. Unlike the case without a signal, the answer still
    // carries the mode's size.
    EXPECT_EQ(-EMEDIUMTYPE, node_->ioctl(KESTREL_IOC_GRABFRAME2, &r));
    EXPECT_EQ(6, r.status);
    EXPECT_EQ(640u, r.mode_width);
    EXPECT_EQ(480u, r.mode_height);
    EXPECT_EQ(0u, r.image_length);
}

TEST_F(SignalPath, FramesComeByDmaAndBrokenTransfersAreRetriedOnce)
{
    testcard_set_signal(card_, 0, &k640x480);
    // aligned_alloc wants a size that is a multiple of the alignment: the frame's 460800 bytes are
    // 112.5 pages, rounded up to 113, or 462848.
    uint8_t* buf = static_cast<uint8_t*>(aligned_alloc(4096, 462848));
    KestrelGrab2 r{};
    r.buffer = buf;
    r.buffer_size = 462848;
    r.format = kI420;
    ASSERT_EQ(0, node_->ioctl(KESTREL_IOC_GRABFRAME2, &r));
    EXPECT_EQ(460800u, r.image_length);
    EXPECT_TRUE(isFrame(buf, 460800, testcard_frames(card_))) << "the card's frame, straight into the buffer";

    uint32_t resets = testcard_image_resets(card_);
    long measures = testcard_fpga_writes(card_, 0x42);
    testcard_stop_dma_after(card_, 1000);
    EXPECT_EQ(-EPIPE, node_->ioctl(KESTREL_IOC_GRABFRAME2, &r));
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(0u, r.image_length);
    EXPECT_EQ(resets + 2, testcard_image_resets(card_)) << "tried and once more, the engine reset after each";
    // Two writes are one measurement, its start and its end. It happens once, between the two
    // attempts, and not again after the second failure.
    EXPECT_EQ(measures + 2, testcard_fpga_writes(card_, 0x42)) << "the mode measured again between";
    testcard_stop_dma_after(card_, -1);

    // A retry whose new measurement finds no mode answers as without a
    // signal.
    adc_desc lost = *g_->adc->desc;
    const adc_desc* own = g_->adc->desc;
    // Returns success with an empty mode, so the retry has to look at the mode itself. The grab
    // then ends with -ENOMEDIUM and status 5, not with the -EPIPE of the broken transfer.
    lost.measure_mode = [](adc*, vga_params* p) {
        std::memset(&p->mode, 0, sizeof p->mode);
        return 0;
    };
    g_->adc->desc = &lost;
    testcard_stop_dma_after(card_, 1000);
    EXPECT_EQ(-ENOMEDIUM, node_->ioctl(KESTREL_IOC_GRABFRAME2, &r));
    EXPECT_EQ(5, r.status);
    EXPECT_EQ(0u, r.mode_width);
    testcard_stop_dma_after(card_, -1);
    g_->adc->desc = own;
    std::free(buf);
}

TEST_F(SignalPath, PlanesTheCardAlignsAreClosedUp)
{
    testcard_set_signal(card_, 0, &k640x480);
    // The family finds the input behind the configuration words.
    struct {
        adc_io_config config;
        uint32_t input;
    } words = { *g_->adc->io->config, 0 };
    const adc_io_config* own = g_->adc->io->config;
    // With page alignment U still starts where Y ends, as 640 x 480 = 307200 is exactly 75 pages.
    // U ends at 384000, inside a page, so V starts 1024 bytes later at 385024.
    words.config.plane_alignment = 4096;
    g_->adc->io->config = &words.config;
    Bytes buf(460800);
    KestrelGrab2 r{};
    r.buffer = buf.data();
    r.buffer_size = uint32_t(buf.size());
    r.format = kI420;
    ASSERT_EQ(0, node_->ioctl(KESTREL_IOC_GRABFRAME2, &r));
    uint32_t n = testcard_frames(card_);
    // Y (75 pages), U from 307200, V from the next page boundary 385024.
    EXPECT_TRUE(isFrame(buf.data(), 384000, n)) << "Y and U where they were";
    // V is compared with the card's bytes from 385024 on, although it now lies at 384000: the 1024
    // bytes of padding are gone and the image is a plain 460800 bytes.
    EXPECT_TRUE(isFrame(buf.data() + 384000, 76800, n, 385024)) << "V moved down to follow U";
    // The replacement words live on this stack, so the front end gets its own configuration back
    // before they go.
    g_->adc->io->config = own;
}

} // namespace

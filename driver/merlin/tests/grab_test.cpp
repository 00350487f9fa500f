// The grab path on a card whose FPGA must be upgraded (the test family's
// Gen2 card and the Gen2 family's lanner, placeholder_fixture.h): its
// synthetic source delivers the
// placeholder picture through every grab request form, converted, capped,
// scaled, cropped, rotated and flipped as kslcom does it, one frame per
// 40 ms with time stamps on the virtual clock; the board is free for other
// work while a grab waits.
#include "placeholder_fixture.h"

#include <sys/mman.h>

#include <atomic>
#include <thread>

using namespace placeholder_test;

namespace {

// Checks what the driver set up before any grab: the nodes, the wrapped io and front ends, and the
// mode. The expected values come from card(), so the same body serves every card the suite is run
// with.
TEST_P(Placeholder, TheCardsVideoGrabbersAreBehindTheSyntheticSource)
{
    EXPECT_TRUE(b_->status & BOARD_STATUS_UPGRADE_REQUIRED);
    EXPECT_EQ(0, b_->audio_count) << "no audio while the FPGA must be upgraded";
    EXPECT_EQ(0, ksim_devnode_find("kestrel8", nullptr, nullptr));
    EXPECT_EQ(0, ksim_devnode_find(card().board_node, nullptr, nullptr));
    EXPECT_EQ(card().nodes, ksim_devnode_count());
    EXPECT_STREQ("FakeIO", b_->io->type->name);
    EXPECT_EQ(card().io_flags, b_->io->type->flags) << "the real io's flags without DMA buffers, with the synthetic bit";
    for (int i = 0; i < b_->video_count; i++) {
        // The synthetic front end carries the real one's name in brackets, while the protocol
        // keeps its own name.
        EXPECT_EQ("FakeADC(" + std::string(card().front_ends[i]) + ")", b_->video[i]->adc->desc->name) << i;
        EXPECT_STREQ(card().protocols[i], b_->video[i]->protocol->type->name) << i;
    }

    CapkitMode mode{};
    // The rate is in thousandths of a frame per second, so 25 frames a second read as 25000.
    ASSERT_EQ(0, node_->ioctl(KESTREL_IOC_VIDEOMODE, &mode));
    EXPECT_EQ(640, mode.width);
    EXPECT_EQ(480, mode.height);
    EXPECT_EQ(25000, mode.rate) << "25 frames a second from the FPGA clock";
}

TEST_P(Placeholder, AnI420GrabIsThePlaceholderConvertedByKslcom)
{
    // I420 takes 640 x 480 x 3 / 2 = 460800 bytes. The buffer is filled with 0xEE first, so bytes
    // the driver did not write show up in the comparison.
    Bytes buf(460800, 0xEE);
    // A width and height of 0 ask for the size of the mode, which the driver writes back into the
    // record.
    KestrelGrab r{ buf.data(), uint32_t(buf.size()), 0, 0, kI420 };
    ASSERT_EQ(0, node_->ioctl(KESTREL_IOC_GRABFRAME, &r));
    EXPECT_EQ(640u, r.width) << "the mode's size without scaling bits";
    EXPECT_EQ(480u, r.height);
    EXPECT_TRUE(buf == converted(kI420));
}

TEST_P(Placeholder, EveryFormatIsThePlaceholderConvertedByKslcom)
{
    for (uint32_t format : { kI420, kYV12, 0xC00u, kYUY2, 0x300u, kBGR24, 24u, 0xB00u, kY8 }) {
        SCOPED_TRACE(format);
        settle();
        // The buffer has exactly the size of the format, so a driver that counted more bytes for
        // it would refuse the grab.
        Bytes buf(bytesOf(format, 640, 480));
        KestrelGrab2 r;
        ASSERT_EQ(0, grab2(buf, format, &r));
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(buf.size(), r.image_length);
        EXPECT_EQ((CapkitRect{ 0, 0, 640, 480 }), r.crop) << "the whole frame for a crop of zeros";
        EXPECT_EQ(640u, r.mode_width);
        EXPECT_EQ(25000u, r.mode_vfreq);
        EXPECT_TRUE(buf == converted(format));
    }
    settle();
    // Three bytes per pixel, because an unknown format falls back to BGR24. That is also the
    // placeholder's own format, so the comparison needs no conversion.
    Bytes buf(640 * 480 * 3);
    KestrelGrab2 r;
    ASSERT_EQ(0, grab2(buf, 0xE00, &r)) << "a format outside the list";
    EXPECT_TRUE(buf == placeholder()) << "grabbed as BGR24";
}

TEST_P(Placeholder, LargerRequestsAreCappedAtTheFrameUnlessScaled)
{
    // Room for 1280 x 720 in I420, 1382400 bytes, so the cap in the first grab comes from the
    // frame and not from the buffer.
    Bytes buf(1280 * 720 * 3 / 2);
    KestrelGrab2 r;
    ASSERT_EQ(0, grab2(buf, kI420, &r, { 0, 0, 1280, 720 }));
    EXPECT_EQ(460800u, r.image_length) << "640 x 480 without scaling bits";
    EXPECT_EQ((CapkitRect{ 0, 0, 640, 480 }), r.crop);
    EXPECT_TRUE(Bytes(buf.begin(), buf.begin() + 460800) == converted(kI420));

    settle();
    // The same size as before, now with scaling bits: the picture is enlarged to it and fills the
    // buffer to its last byte.
    KestrelGrab g{ buf.data(), uint32_t(buf.size()), 1280, 720, kI420 | kFilter };
    ASSERT_EQ(0, node_->ioctl(KESTREL_IOC_GRABFRAME, &g));
    EXPECT_EQ(1280u, g.width) << "the caller's size stays with scaling bits";
    EXPECT_EQ(720u, g.height);
    EXPECT_EQ(1382400u, buf.size());
    EXPECT_TRUE(buf == scaled(converted(kI420), kI420 | kFilter, 640, 480, 1280, 720));

    settle();
    ASSERT_EQ(0, grab2(buf, kI420 | kFilter, &r, { 0, 0, 640, 480 }));
    EXPECT_EQ(460800u, r.image_length) << "scaling bits with the frame's own size are no scaling";

    struct {
        uint32_t width, height, size;
        long rc;
        uint32_t status;
    } bad[] = {
        { 1280, 720, 1382399, -EFBIG, 3 },        // one byte short of the scaled picture
        { 8000, 8000, 1382400, -EINVAL, 2 },      // beyond the largest frame, refused before any buffer
        { 0x10000, 0x10000, 1382400, -EINVAL, 2 }, // whose 32-bit size would wrap to 0
    };
    for (auto& c : bad) {
        SCOPED_TRACE(c.width);
        settle();
        Bytes small(c.size);
        // A size beyond the largest frame is judged before the buffer's length. 0x10000 x 0x10000
        // is 2^32, which is 0 in 32 bits, so a check of the length alone could let it through.
        ASSERT_EQ(c.rc, grab2(small, kI420 | kFilter, &r, { 0, 0, int32_t(c.width), int32_t(c.height) }));
        EXPECT_EQ(c.status, uint32_t(r.status));
        EXPECT_EQ(0u, r.image_length);
        // The two kinds of refusal differ in the record: -EFBIG still tells the caller the mode,
        // from which a large enough buffer can be worked out, while -EINVAL leaves it at 0.
        EXPECT_EQ(c.rc == -EFBIG ? 640u : 0u, r.mode_width) << "a buffer too small reports the mode";
    }
}

// Each case names the crop asked for, the crop reported back and a function that makes the
// expected picture. Bits 20 and 21 of the format select the turn: 0x100000 and 0x200000 are the
// quarter turns and 0x300000 is the half turn.
TEST_P(Placeholder, TheOrdinaryGrabRotatesFlipsAndCrops)
{
    struct {
        const char* what;
        uint32_t format;
        CapkitRect crop;
        CapkitRect reported;
        // Held as functions, so that a picture is only worked out when its case runs. For the
        // BGR24 crop the left edge moves from 101 up to 104 and the width from 203 down to 200,
        // while the lines stay. I420 also needs even lines, as its chroma has half the height: 51
        // becomes 52 and 99 becomes 98.
        std::function<Bytes()> expected;
    } cases[] = {
        { "90 counter-clockwise", kI420 | 0x100000, {}, { 0, 0, 480, 640 },
          [] { return rotated90(converted(kI420), kI420, 640, 480, 0); } },
        { "90 clockwise", kBGR24 | 0x200000, {}, { 0, 0, 480, 640 },
          [] { return rotated90(placeholder(), kBGR24, 640, 480, 1); } },
        { "180", kYUY2 | 0x300000, {}, { 0, 0, 640, 480 },
          [] { return rotated180(converted(kYUY2), kYUY2, 640, 480); } },
        // The synthetic source makes the whole picture into one of the
        // crop's size; the crop itself is normalised as on any card.
        { "a crop", kBGR24, { 101, 51, 203, 99 }, { 104, 51, 200, 99 },
          [] { return scaled(placeholder(), kBGR24 | kFilter, 640, 480, 200, 99); } },
        { "a planar crop on even lines", kI420, { 100, 51, 200, 99 }, { 100, 52, 200, 98 },
          [] { return scaled(converted(kI420), kI420 | kFilter, 640, 480, 200, 98); } },
        { "scaled and rotated", kI420 | kFilter | 0x300000, { 0, 0, 320, 240 }, { 0, 0, 320, 240 },
          [] { return rotated180(scaled(converted(kI420), kI420 | kFilter, 640, 480, 320, 240), kI420, 320, 240); } },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        settle();
        Bytes want = c.expected();
        Bytes buf(want.size());
        KestrelGrab2 r;
        ASSERT_EQ(0, grab2(buf, c.format, &r, c.crop));
        // A quarter turn swaps the reported size to 480 x 640, whereas a half turn keeps it. With
        // scaling and a turn together, the picture is scaled first.
        EXPECT_EQ(c.reported, r.crop);
        EXPECT_TRUE(buf == want);
    }

    // The card's vertical flip asked for through the grab flags.
    CapkitGrabParams gp{};
    gp.flags = KESTREL_GP_GRAB_FLAGS;
    // The mask names the bits to change and the flags give their new values, so other grab flags
    // stay as they are.
    gp.grab_flags = 0x10000;
    gp.grab_flags_mask = 0x10000;
    ASSERT_EQ(0, node_->ioctl(KESTREL_IOC_SETPARAMS, &gp));
    for (uint32_t format : { kI420, kBGR24 }) {
        settle();
        Bytes buf(bytesOf(format, 640, 480));
        KestrelGrab2 r;
        ASSERT_EQ(0, grab2(buf, format, &r));
        EXPECT_TRUE(buf == flipped(converted(format), format, 640, 480)) << format;
    }
    // The mask still covers the bit, so this turns the flip off again. Otherwise the last grab
    // could not show that bit 31 alone flips the picture.
    gp.grab_flags = 0;
    ASSERT_EQ(0, node_->ioctl(KESTREL_IOC_SETPARAMS, &gp));
    settle();
    Bytes buf(640 * 480 * 3);
    KestrelGrab2 r;
    ASSERT_EQ(0, grab2(buf, kBGR24 | 0x80000000u, &r));
    EXPECT_TRUE(buf == flipped(placeholder(), kBGR24, 640, 480)) << "bit 31 of the format flips too";
}

TEST_P(Placeholder, ASecondGrabWithinTheFramePeriodWaitsAndStampsFollowTheClock)
{
    CapkitProperty p{};
    p.id = 43;
    // The property is nine 32-bit words. The second chooses between the time (0) and a counter
    // (1), the third is the counter's start, the next two are the position and the sixth is the
    // cell size.
    const uint32_t stamp[9] = { 1, 0, 0, 8, 8, 4, 1, 1, 1 }; // ms, at (8, 8), cells of 4, filled, grey chroma
    std::memcpy(p.value.bytes, stamp, sizeof stamp);
    ASSERT_EQ(0, node_->ioctl(KESTREL_IOC_SET_PROPERTY, &p));

    Bytes a(460800), b(460800);
    KestrelGrab2 r;
    // The first stamp has to lie between t0 and t1. No settling comes before the second grab, so
    // it arrives inside the first one's frame period and has to be held back instead of failing.
    int64_t t0 = nowMs();
    ASSERT_EQ(0, grab2(a, kYV12, &r));
    int64_t t1 = nowMs();
    ASSERT_EQ(0, grab2(b, kYV12, &r)) << "the frame that was not ready yet is waited for";
    int64_t t2 = nowMs();
    uint64_t s1 = readStamp(a.data(), 640, 8, 8, 4), s2 = readStamp(b.data(), 640, 8, 8, 4);
    EXPECT_LE(t0, int64_t(s1));
    EXPECT_GE(t1, int64_t(s1)) << "the virtual clock's milliseconds";
    EXPECT_GE(int64_t(s2), t0 + FAKE_IMAGE_FRAME_MS) << "one frame per 40 ms";
    EXPECT_GT(s2, s1);
    EXPECT_GE(t2, int64_t(s2));
    // The first chroma plane follows the 640 x 480 luma bytes with 320 bytes a line. Its sample
    // (4, 4) belongs to luma (8, 8), the corner of the grid.
    EXPECT_EQ(128, a[640 * 480 + 4 * 320 + 4]) << "the chroma under the grid is grey";
    Bytes plain = converted(kYV12);
    EXPECT_EQ(plain[640 * 100], a[640 * 100]) << "nothing outside the grid";

    // A counter from start 41 on; not drawn where the grid does not fit,
    // nor into other formats.
    const uint32_t counter[9] = { 1, 1, 41, 0, 0, 1, 0, 0, 8 };
    std::memcpy(p.value.bytes, counter, sizeof counter);
    ASSERT_EQ(0, node_->ioctl(KESTREL_IOC_SET_PROPERTY, &p));
    ASSERT_EQ(0, grab2(a, kYV12, &r));
    EXPECT_EQ(42u, readStamp(a.data(), 640, 0, 0, 1));
    ASSERT_EQ(0, grab2(a, kYV12, &r));
    EXPECT_EQ(43u, readStamp(a.data(), 640, 0, 0, 1));
    ASSERT_EQ(0, node_->ioctl(KESTREL_IOC_GET_PROPERTY, &p));
    uint64_t value;
    // The counter's current value is 64 bits wide and follows the nine words, at 9 x 4 = 36. It is
    // the number last drawn, not the next one.
    std::memcpy(&value, p.value.bytes + 36, 8);
    EXPECT_EQ(43u, value);
    ASSERT_EQ(0, grab2(a, kI420, &r));
    EXPECT_TRUE(a == converted(kI420)) << "I420 is not stamped";
    const uint32_t outside[9] = { 1, 1, 0, 600, 0, 8, 1, 0, 8 };
    std::memcpy(p.value.bytes, outside, sizeof outside);
    ASSERT_EQ(0, node_->ioctl(KESTREL_IOC_SET_PROPERTY, &p));
    ASSERT_EQ(0, grab2(a, kYV12, &r));
    EXPECT_TRUE(a == plain) << "600 + 8 x 8 is past the width";
}

// The extended grab takes a crop, a placement and an output frame, and zeros fill in from one to
// the next: no crop means the whole picture, no placement takes the crop's size and no frame takes
// the placement's size.
TEST_P(Placeholder, TheExtendedGrabPlacesCropsScalesAndRotates)
{
    struct {
        const char* what;
        uint32_t format;
        uint32_t crop[4], place[4], frame[2];
        // The frame size reported back. It stays as it was before a quarter turn, 640 x 480 for a
        // whole picture, unlike the ordinary grab, which reports the sizes swapped.
        uint32_t out_frame[2];
        // A placement of another size scales the picture even without scaling bits, and the bits
        // then only change how. In the last case the zero size is filled up to the frame's edge:
        // 340 - 20 = 320 wide and 250 - 10 = 240 high.
        std::function<Bytes()> expected;
    } cases[] = {
        { "the whole picture", kI420, {}, {}, {}, { 640, 480 }, [] { return converted(kI420); } },
        { "a crop", kBGR24, { 100, 50, 200, 100 }, {}, {}, { 200, 100 },
          [] { return scaled(placeholder(), kBGR24 | kFilter, 640, 480, 200, 100); } },
        { "scaled into the placement", kYUY2 | kFilter, {}, { 0, 0, 320, 240 }, {}, { 320, 240 },
          [] { return scaled(converted(kYUY2), kYUY2 | kFilter, 640, 480, 320, 240); } },
        { "scaled without scaling bits", kBGR24, {}, { 0, 0, 320, 240 }, {}, { 320, 240 },
          [] { return scaled(placeholder(), kBGR24, 640, 480, 320, 240); } },
        { "90 clockwise", kI420 | 0x200000, {}, {}, {}, { 640, 480 },
          [] { return rotated90(converted(kI420), kI420, 640, 480, 1); } },
        { "180 of a crop", kBGR24 | 0x300000, { 0, 0, 320, 240 }, {}, {}, { 320, 240 },
          [] { return rotated180(scaled(placeholder(), kBGR24 | kFilter, 640, 480, 320, 240), kBGR24, 320, 240); } },
        { "scaled up, then 90 counter-clockwise", kI420 | kFilter | 0x100000, {}, { 0, 0, 800, 600 }, {},
          { 800, 600 },
          [] { return rotated90(scaled(converted(kI420), kI420 | kFilter, 640, 480, 800, 600), kI420, 800, 600, 0); } },
        { "flipped", kI420 | 0x80000000u, {}, {}, {}, { 640, 480 },
          [] { return flipped(converted(kI420), kI420, 640, 480); } },
        { "in a larger frame", kBGR24, {}, { 16, 8, 640, 480 }, { 700, 500 }, { 700, 500 },
          [] { return placeholder(); } },
        { "a placement reaching the frame's edge", kBGR24, {}, { 20, 10, 0, 0 }, { 340, 250 }, { 340, 250 },
          [] { return scaled(placeholder(), kBGR24, 640, 480, 320, 240); } },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        settle();
        Bytes want = c.expected();
        // Sized for the output frame and not for the picture. For the 700 x 500 frame in BGR24
        // that is 1050000 bytes, of which the picture takes 921600.
        uint64_t frame_bytes = bytesOf(c.format, c.out_frame[0], c.out_frame[1]);
        Bytes buf(frame_bytes);
        KestrelGrab3 r{};
        r.format = c.format;
        std::memcpy(&r.crop, c.crop, sizeof c.crop);
        std::memcpy(&r.place, c.place, sizeof c.place);
        r.frame_width = c.frame[0];
        r.frame_height = c.frame[1];
        int64_t t0 = nowMs();
        long rc = grab3(buf, &r);
        // Success is any result that is not negative here, where the ordinary grabs are checked
        // for 0.
        ASSERT_LE(0, rc);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(c.out_frame[0], r.frame_width);
        EXPECT_EQ(c.out_frame[1], r.frame_height);
        EXPECT_EQ(frame_bytes, r.image_length) << "the output frame's bytes";
        EXPECT_EQ(640u, r.mode_width);
        uint64_t ts;
        std::memcpy(&ts, r.timestamp, 8);
        EXPECT_LE(t0, int64_t(ts));
        EXPECT_GE(nowMs(), int64_t(ts));
        // The placement's left and top do not move the picture within the buffer: it starts at
        // byte 0 in every case, and what follows it in a larger frame is not compared.
        EXPECT_TRUE(Bytes(buf.begin(), buf.begin() + want.size()) == want) << "the picture from the buffer's start";
    }

    struct {
        const char* what;
        uint32_t place[4], frame[2], size;
        // The sizes are chosen so that one thing is wrong at a time. 30000 bytes do hold a 100 x
        // 100 frame, so only the placement is at fault. 0xFFFFFF00 + 256 is 2^32 and would wrap to
        // 0, which must not pass as a small right edge. 921599 is one byte short of 640 x 480 x 3.
        long rc;
        uint32_t status;
    } bad[] = {
        { "a frame smaller than the placement", { 0, 0, 200, 200 }, { 100, 100 }, 30000, -EINVAL, 2 },
        { "a placement right of the frame", { 700, 0, 0, 0 }, { 640, 480 }, 921600, -EINVAL, 2 },
        { "a placement beyond the largest frame", { 0xFFFFFF00u, 0, 256, 0 }, {}, 921600, -EINVAL, 2 },
        { "a buffer smaller than the frame", {}, {}, 921599, -EFBIG, 3 },
    };
    for (auto& c : bad) {
        SCOPED_TRACE(c.what);
        settle();
        Bytes buf(c.size);
        KestrelGrab3 r{};
        r.format = kBGR24;
        std::memcpy(&r.place, c.place, sizeof c.place);
        r.frame_width = c.frame[0];
        r.frame_height = c.frame[1];
        EXPECT_EQ(c.rc, grab3(buf, &r));
        EXPECT_EQ(c.status, uint32_t(r.status));
        EXPECT_EQ(0u, r.image_length);
        EXPECT_EQ((CapkitRect{}), r.place) << "cleared";
        EXPECT_EQ(0xFFFFFFFFu, r.timestamp[0]) << "left as preset";
    }
}

// The synthetic io itself: frame slots, the picture in each format and
// size, and what it refuses.
TEST_P(Placeholder, TheSyntheticIoServesOneFramePerSlot)
{
    // A copy, so the crops tried below do not change the grabber's own parameters.
    vga_params p = g_->params;
    p.crop[0] = p.crop[1] = 0;
    p.crop[2] = 640;
    p.crop[3] = 480;
    Bytes buf(1280 * 720 * 3 / 2);
    settle();
    // These reads go to the io directly and not through an ioctl, so the test has to hold the
    // board's lock itself.
    os_board_lock(b_);
    int64_t t0 = ksim_clock_ns();
    int first = grab_io_read_image_kernel(g_, &p, kBGR24, buf.data(), uint32_t(buf.size()));
    int second = grab_io_read_image_kernel(g_, &p, kBGR24, buf.data(), uint32_t(buf.size()));
    int64_t elapsed = ksim_clock_ns() - t0;
    os_board_unlock(b_);
    EXPECT_EQ(921600, first);
    EXPECT_TRUE(Bytes(buf.begin(), buf.begin() + 921600) == placeholder()) << "byte for byte";
    // The second read has to be refused only if both fell into one slot. If the clock moved on by
    // 40 ms or more in between, a new frame may be due, and nothing is checked.
    if (elapsed < FAKE_IMAGE_FRAME_MS * 1000000LL) {
        EXPECT_EQ(-EAGAIN, second) << "within 40 ms of the first";
    }
    settle();
    // For the synthetic source the crop's size is the size of the picture to make, so a crop
    // larger than the 640 x 480 original enlarges it.
    p.crop[2] = 1280;
    p.crop[3] = 720;
    os_board_lock(b_);
    EXPECT_EQ(1382400, grab_io_read_image_kernel(g_, &p, kI420, buf.data(), uint32_t(buf.size())));
    os_board_unlock(b_);
    EXPECT_TRUE(buf == scaled(converted(kI420), kI420 | kFilter, 640, 480, 1280, 720)) << "converted, then scaled";

    settle();
    // A crop without width and one beyond the largest frame are refused one after the other with
    // no pause. Both give -EINVAL and not -EAGAIN, so a refused read does not use up the frame
    // slot.
    p.crop[2] = 0;
    os_board_lock(b_);
    EXPECT_EQ(-EINVAL, grab_io_read_image_kernel(g_, &p, kI420, buf.data(), uint32_t(buf.size())));
    p.crop[2] = 4096;
    p.crop[3] = 4096;
    EXPECT_EQ(-EINVAL, grab_io_read_image_kernel(g_, &p, kI420, buf.data(), uint32_t(buf.size())))
        << "larger than the largest frame";
    os_board_unlock(b_);

    // A damaged picture gives solid blue.
    static const uint8_t junk[16] = { 0x78, 0x01, 1, 2, 3 };
    static const fake_image damaged = { junk, sizeof junk, 2, 0x800, 640, 480 };
    grab_io* real = b_->io;
    os_board_lock(b_);
    // The synthetic io is wrapped once more around the one in place. The swap and the way back
    // happen under one hold of the lock, so other work that takes it does not meet the temporary
    // io.
    b_->io = fake_image_io_create(real, &damaged);
    ASSERT_NE(nullptr, b_->io);
    p.crop[2] = 64;
    p.crop[3] = 2;
    // Noted before the read, so that only messages logged from here on are searched.
    int from = ksim_printk_count();
    Bytes blue(64 * 2 * 3);
    // The damaged picture is not an error to the caller: the read returns the full 64 x 2 x 3 =
    // 384 bytes and only the log tells of the failure.
    EXPECT_EQ(int(blue.size()), grab_io_read_image_kernel(g_, &p, kBGR24, blue.data(), uint32_t(blue.size())));
    EXPECT_TRUE(logged("fake_io: failed to decompress fake image", from));
    b_->io = fake_image_io_restore(b_->io);
    os_board_unlock(b_);
    EXPECT_EQ(real, b_->io) << "the real io back, the wrapper gone";
    // In BGR24 the first byte of each pixel is blue.
    for (size_t i = 0; i < blue.size(); i += 3)
        ASSERT_EQ(255, blue[i]) << i;
    EXPECT_EQ(0, blue[1] | blue[2]);

    static grab_io_type plain{};
    plain.name = "plain";
    grab_io* other = grab_io_default_create(b_, &plain);
    EXPECT_EQ(other, fake_image_io_restore(other)) << "another io stays as it is";
    grab_io_default_delete(other);
}

// While a grab waits for the next frame, the board's lock is free: another
// task's board work runs before the frame is due. The io is wrapped to say
// when a read found the frame not ready and when the next one is due.
std::atomic<int> g_not_ready;
// Atomic because the grabbing thread and the other task both use them. The times are all on the
// virtual clock, so they can be compared with each other.
std::atomic<int64_t> g_last_frame, g_due, g_other_ran;
int (*g_read_lines)(vgrabber*, vga_params*, uint32_t, grab_io_progress_fn, void*, lines_buf*);

int watchReads(vgrabber* g, vga_params* p, uint32_t f, grab_io_progress_fn progress, void* ctx, lines_buf* out)
{
    // Taken before the read, so the frame's time is never put too late. The due time worked out
    // from it is then at most the real one, which makes the test's bound the stricter one.
    int64_t at = ksim_clock_ns();
    int rc = g_read_lines(g, p, f, progress, ctx, out);
    if (rc >= 0)
        g_last_frame = at;
    else if (rc == -EAGAIN && g_not_ready++ == 0)
        g_due = g_last_frame + FAKE_IMAGE_FRAME_MS * 1000000LL;
    return rc;
}

TEST_P(Placeholder, WaitsForAFrameLeaveTheBoardToOthers)
{
    const grab_io_type* own = b_->io->type;
    // A copy of the type with only the line read replaced, so all else behaves as before. The copy
    // lives on the stack, so the io has to get its own type back before the test ends.
    grab_io_type wrapped = *own;
    g_read_lines = own->read_image_lines;
    wrapped.read_image_lines = watchReads;
    b_->io->type = &wrapped;

    Bytes buf(460800);
    KestrelGrabGpx gp{};
    auto gpGrab = [&] {
        // The parameters are copied anew for each grab, and the format travels inside them, as
        // this request has no separate field for it.
        vga_params p = g_->params;
        p.last_format = kI420;
        std::memcpy(gp.vga_params, &p, sizeof p);
        gp.buffer_size = uint32_t(buf.size());
        gp.buffer = uint64_t(uintptr_t(buf.data()));
        return node_->ioctl(KESTREL_IOC_GRABFRAME_GPX, &gp);
    };
    KestrelGrab2 r;
    ASSERT_EQ(0, grab2(buf, kI420, &r)) << "the mode measured";
    for (int with_params = 0; with_params < 2; with_params++) {
        SCOPED_TRACE(with_params ? "the grab with the caller's parameters" : "the ordinary grab");
        settle();
        // Takes the current frame slot, so the grab under test right after it finds no frame ready
        // and has to wait. The counters are cleared only after it, so they tell about that second
        // grab alone.
        ASSERT_EQ(0, grab2(buf, kI420, &r));
        g_not_ready = 0;
        g_other_ran = 0;
        std::thread other([&] {
            // The task does nothing until a read has been refused, so its board work falls into
            // the wait and not before the grab.
            if (waitFor([] { return g_not_ready > 0; }))
                board_perform_io([](board*, void*) { g_other_ran = ksim_clock_ns(); return 0; }, b_, nullptr);
        });
        long rc = with_params ? gpGrab() : grab2(buf, kI420, &r);
        other.join();
        EXPECT_EQ(0, rc);
        ASSERT_GT(g_not_ready, 0) << "the frame was not ready at first";
        // Had the grab kept the lock while waiting, the other task could have run only after the
        // frame was read, which is not before the due time.
        EXPECT_LT(g_other_ran, g_due) << "the board lock was free while the grab waited";
        EXPECT_TRUE(buf == converted(kI420));
    }
    EXPECT_EQ(460800u, gp.image_length);
    b_->io->type = own;
}

TEST_P(Placeholder, GrabsWithTheCallersParametersInBothLayouts)
{
    vga_params p = g_->params;
    Bytes buf(460800);
    KestrelGrab2 r;
    ASSERT_EQ(0, grab2(buf, kI420, &r));
    // Copied again after the first grab, so that the record holds the measured mode.
    p = g_->params;
    p.last_format = kI420;

    settle();
    KestrelGrabGpx x{};
    std::memcpy(x.vga_params, &p, sizeof p);
    x.buffer_size = uint32_t(buf.size());
    x.buffer = uint64_t(uintptr_t(buf.data()));
    // The buffer still holds the same picture from the first grab, so it is cleared. Otherwise a
    // request that wrote nothing would pass.
    std::fill(buf.begin(), buf.end(), 0);
    ASSERT_EQ(0, node_->ioctl(KESTREL_IOC_GRABFRAME_GPX, &x));
    EXPECT_EQ(0, x.result);
    EXPECT_EQ(460800u, x.image_length);
    EXPECT_TRUE(buf == converted(kI420));

    // The 32-bit layout takes a 32-bit address.
    uint8_t* low = static_cast<uint8_t*>(
        mmap(nullptr, 460800, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
    ASSERT_NE(MAP_FAILED, low);
    settle();
    KestrelGrabGp g32{};
    std::memcpy(g32.vga_params, &p, sizeof p);
    g32.buffer_size = 460800;
    // MAP_32BIT keeps the mapping in the low part of the address space, so narrowing the pointer
    // to 32 bits loses nothing. The requests from 32-bit callers further down use the same buffer.
    g32.buffer = uint32_t(uintptr_t(low));
    ASSERT_EQ(0, node_->ioctl(KESTREL_IOC_GRABFRAME_GP, &g32));
    EXPECT_EQ(0, g32.result);
    EXPECT_EQ(460800u, g32.image_length);
    EXPECT_EQ(0, std::memcmp(low, converted(kI420).data(), 460800));

    // Records whose sizes are not the grabber's are refused before any
    // size is worked out from them.
    struct {
        const char* what;
        std::function<void(vga_params&)> change;
    } bad[] = {
        { "a crop wider than the largest frame", [](vga_params& v) { v.crop[2] = 4096; } },
        { "a crop past the edge", [](vga_params& v) { v.crop[0] = 0xFFFFFF00u; } },
        { "a huge transfer rectangle", [](vga_params& v) { v.grab_width = v.grab_height = 0x10000; } },
    };
    for (auto& c : bad) {
        SCOPED_TRACE(c.what);
        // Each case starts again from the good record, so it has a single fault. With a width of
        // 640, a left edge of 0xFFFFFF00 would wrap to a right edge of 384, and a 0x10000 square
        // has 2^32 pixels, which is 0 in 32 bits.
        vga_params q = p;
        c.change(q);
        std::memcpy(x.vga_params, &q, sizeof q);
        EXPECT_EQ(-EINVAL, node_->ioctl(KESTREL_IOC_GRABFRAME_GPX, &x));
        EXPECT_EQ(-EINVAL, x.result);
        // The record still held 460800 from the successful grab, so the driver has to clear the
        // length when it refuses.
        EXPECT_EQ(0u, x.image_length);
    }

    // GRABFRAME and GRABFRAME2 from 32-bit callers.
    settle();
    KestrelGrab32 s32{ uint32_t(uintptr_t(low)), 460800, 0, 0, kI420 };
    // Cleared because the earlier grab left the same picture here.
    std::memset(low, 0, 460800);
    ASSERT_EQ(0, node_->ioctl(KESTREL_IOC_GRABFRAME_32, &s32));
    EXPECT_EQ(640u, s32.width);
    EXPECT_EQ(0, std::memcmp(low, converted(kI420).data(), 460800));
    settle();
    KestrelGrab2_32 c32{ uint32_t(uintptr_t(low)), 460800, kI420, {}, 0, 0, 0, 0, -1 };
    ASSERT_EQ(0, node_->ioctl(KESTREL_IOC_GRABFRAME2_32, &c32));
    EXPECT_EQ(0, c32.status);
    EXPECT_EQ(460800u, c32.image_length);
    EXPECT_EQ(480u, c32.mode_height);
    munmap(low, 460800);
}

TEST_P(Placeholder, EachGrabberOfTheBoardHasItsOwnFrameSlot)
{
    board* two = twoGrabbers();
    ASSERT_NE(nullptr, two);
    ASSERT_LE(2, two->video_count);
    // Each grabber gets its own copy of its parameters, since only the crop's size is set for the
    // reads.
    vga_params p[2] = { two->video[0]->params, two->video[1]->params };
    Bytes buf(640 * 480 * 3);
    settle();
    os_board_lock(two);
    int64_t t0 = ksim_clock_ns();
    for (int i = 0; i < 2; i++) {
        p[i].crop[2] = 640;
        p[i].crop[3] = 480;
        // Cleared for each grabber, so the second comparison cannot succeed on the picture of the
        // first.
        std::fill(buf.begin(), buf.end(), 0);
        // Both reads follow each other without settling. With one slot for the whole board, the
        // second grabber would get -EAGAIN.
        EXPECT_EQ(921600, grab_io_read_image_kernel(two->video[i], &p[i], kBGR24, buf.data(), 921600)) << i;
        EXPECT_TRUE(buf == placeholder()) << i;
    }
    int again = grab_io_read_image_kernel(two->video[0], &p[0], kBGR24, buf.data(), 921600);
    int64_t elapsed = ksim_clock_ns() - t0;
    os_board_unlock(two);
    // As with a single grabber, the refusal is certain only if all three reads fell within one
    // frame period.
    if (elapsed < FAKE_IMAGE_FRAME_MS * 1000000LL) {
        EXPECT_EQ(-EAGAIN, again) << "the first grabber's slot is still taken";
    }
}

TEST_P(Placeholder, TheSyntheticFrontEndReportsThePictureSize)
{
    // A size with a zero in it is refused just like a missing one, and no front end is created.
    fake_adc_size none = { 640, 0 };
    EXPECT_EQ(nullptr, fake_adc_create(nullptr, &none));
    EXPECT_EQ(nullptr, fake_adc_create(nullptr, nullptr));
    fake_adc_size size = { 640, 480 };
    adc* a = fake_adc_create(nullptr, &size);
    ASSERT_NE(nullptr, a);
    EXPECT_STREQ("FakeADC", a->desc->name) << "without a real front end";
    uint8_t record[22];
    // The record is 22 bytes long. A buffer one byte shorter is refused, and on success the length
    // is returned.
    EXPECT_EQ(-EINVAL, fake_adc_get_timings(a->io, record, 21));
    ASSERT_EQ(22, fake_adc_get_timings(a->io, record, 22));
    // The record is read as 16-bit words with the low byte first: word 5 is bytes 10 and 11.
    auto word = [&](int i) { return record[2 * i] | record[2 * i + 1] << 8; };
    // In integer steps: 33333333 / 640 = 52083, x 1024 / 480 = 111110, / 25 = 4444, and half of
    // that is 2222. Two pixels a clock halve this value and also word 5, which is 320 for a width
    // of 640. The divisions have to keep this order, as each one drops its remainder.
    EXPECT_EQ(((33333333 / 640) * 1024 / 480 / 25) / 2, word(0)) << "two pixels a clock without an interface record";
    EXPECT_EQ(640, word(1));
    EXPECT_EQ(480, word(2));
    EXPECT_EQ(320, word(5));
    EXPECT_EQ(480, word(6));
    EXPECT_EQ(1, record[20]);
    adc_free(a);
}

PLACEHOLDER_CARDS(Placeholder);

} // namespace

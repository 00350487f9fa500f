// Frames and audio into a real channel, read back by a real reader.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include <kslcom.h>
#include <libshm.h>

#include "core/options.h"
#include "devices/frame_path.h"
#include "devices/pattern_input.h"
#include "tests/option_words.h"

namespace {

// Fills a picture of w*h*3/2 bytes with a pattern that shows shifted or swapped lines. In rows of
// 8 bytes, a byte and the one below it differ by 56 or 57 modulo 251, so a line copied from the
// wrong place does not compare equal.
std::vector<uint8_t> ramp(int w, int h)
{
    std::vector<uint8_t> p(size_t(w) * h * 3 / 2);
    for (size_t i = 0; i < p.size(); i++)
        p[i] = uint8_t((i * 7 + i / 13) % 251);
    return p;
}

// Drives the frame path through its process-wide settings. A test sets options, opens a channel,
// configures the deinterlacer for the device's size, then calls commit() and compares newest()
// with a picture built by hand. Since the writer, sizes, delays, deinterlacer and options outlive
// a test, TearDown() must put them back.
class ChannelTest : public ::testing::Test {
protected:
    void open_channel(int w, int h, int audio_rate = 0, int slots = 4)
    {
        // The counter outlives the fixture, so a test that opens a second channel after TearDown()
        // gets a new name; the process id separates test programs running at once.
        static int counter = 0;
        name_ = "avfut" + std::to_string(getpid()) + "_" + std::to_string(counter++);
        writer_ = shm_writer_create(name_.c_str(), slots, 32, 4);
        ASSERT_NE(writer_, nullptr);
        ASSERT_EQ(shm_writer_open(writer_, w, h, SHM_PIXEL_FORMAT_I420, audio_rate), 0);
        set_channel_writer(writer_);
        set_channel_video_size(w, h);
        reader_ = shm_reader_open(name_.c_str());
        ASSERT_NE(reader_, nullptr);
        width_ = w;
        height_ = h;
    }

    // Also called in the middle of tests that need a fresh channel, and then again by the
    // framework. Pointers are reset to null so that the second call does not release a channel
    // twice. Tests that open no channel come here with null pointers as well.
    void TearDown() override
    {
        shm_reader_close(reader_);
        reader_ = nullptr;
        // The frame path must let go of the writer before it is destroyed, or it would keep a
        // dangling pointer.
        set_channel_writer(nullptr);
        shm_writer_destroy(writer_);
        writer_ = nullptr;
        set_video_delay(0);
        set_audio_delay(0);
        set_channel_video_size(0, 0);
        release_deinterlacer();
        configure_deinterlacer(0, 0, -1);
        release_rotation_buffer();
        reset_options();
    }

    // Writes one picture of the device's size (before rotation).
    int commit(const std::vector<uint8_t>& picture, int w, int h, int64_t ts = 1000)
    {
        VideoFrameBuffer b{};
        b.width = w;
        b.height = h;
        // The two failures stay apart in the result: a refused open gives 100 plus its code, so
        // 101 means that no buffer was handed out, while a plain 1 comes from close_video_frame()
        // after the picture was copied.
        int r = open_video_frame(&b);
        if (r != 0)
            return 100 + r;
        // Copies all three planes in one go from data[0], so the planes must lie tightly behind
        // each other in the buffer.
        memcpy(b.data[0], picture.data(), picture.size());
        return close_video_frame(&b, 1, ts);
    }

    // The newest frame as a tight I420 picture.
    std::vector<uint8_t> newest(int64_t* ts = nullptr)
    {
        // EXPECT, not ASSERT, because the function returns a value; on a failed lock the width
        // stays 0 and the caller gets an empty picture.
        shm_video_buffer_t f{};
        EXPECT_EQ(shm_reader_lock_video(reader_, &f, SHM_VIDEO_LOOKUP_NEWEST), 0);
        std::vector<uint8_t> out;
        if (f.width <= 0)
            return out;
        const int rows[3] = {f.height, f.height / 2, f.height / 2};
        const int cols[3] = {f.width, f.width / 2, f.width / 2};
        for (int p = 0; p < 3; p++)
            for (int y = 0; y < rows[p]; y++)
                out.insert(out.end(), f.data[p] + size_t(y) * f.linesize[p],
                           f.data[p] + size_t(y) * f.linesize[p] + cols[p]);
        if (ts)
            *ts = f.timestamp;
        // The slot is given back after the copy; its lines must not be read once it is unlocked.
        shm_reader_unlock_video(reader_, &f);
        return out;
    }

    std::string name_;
    shm_writer_t* writer_ = nullptr;
    shm_reader_t* reader_ = nullptr;
    int width_ = 0, height_ = 0;
};

TEST_F(ChannelTest, RotationMatchesTheImageLibrary)
{
    const int w = 320, h = 160;
    for (unsigned rotation : {ROTATION_R0, ROTATION_R90, ROTATION_R180, ROTATION_R270}) {
        SCOPED_TRACE(rotation);
        use_options({"-vr", std::to_string(rotation)});
        const bool sideways = rotation == ROTATION_R90 || rotation == ROTATION_R270;
        // The channel has the size after rotation, 160x320 for a quarter turn, while the
        // deinterlacer below gets the device's 320x160, as it works on the picture before it is
        // turned.
        open_channel(sideways ? h : w, sideways ? w : h);
        configure_deinterlacer(w, h, DEINTERLACE_DUMMY);

        std::vector<uint8_t> src(size_t(w) * h * 3 / 2);
        pattern_table[3].draw(src.data(), w, h, 0); // checker
        std::vector<uint8_t> chroma = ramp(w, h);   // tell the chroma planes apart
        std::copy(chroma.begin() + w * h, chroma.end(), src.begin() + w * h);

        ASSERT_EQ(commit(src, w, h), 0);
        std::vector<uint8_t> expected = src;
        // The expected picture comes from the library directly: a half turn works in place on the
        // copy, a quarter turn needs separate source and target, and no rotation leaves the copy
        // as it is.
        kslcom_image in{src.data(), uint32_t(src.size()), w, h, KSLCOM_I420};
        kslcom_image out{expected.data(), uint32_t(expected.size()), w, h, KSLCOM_I420};
        if (rotation == ROTATION_R180) {
            ASSERT_EQ(kslcom_rotate180(&out), 1);
        } else if (sideways) {
            ASSERT_EQ(kslcom_rotate90(&out, &in, rotation == ROTATION_R90), 1);
        }
        std::vector<uint8_t> got = newest();
        EXPECT_EQ(got, expected);
        // Checks the direction without the library: the turned picture is 160 wide, so the
        // source's first pixel must be byte 159, the end of the first line.
        if (rotation == ROTATION_R90) { // clockwise: top-left ends top-right
            EXPECT_EQ(got[size_t(h) - 1], src[0]);
        }
        TearDown();
    }
}

// A grabber on a mode of an odd line count delivers its even part into the
// frame of the next even height: every slot of the channel held an older
// frame, and none of its lines may show through.
TEST_F(ChannelTest, ShortGrabbedFrameLeavesNoStaleLines)
{
    const int w = 8, h = 6, rows = 4; // 1082 asked, 1080 delivered, in small
    open_channel(w, h, 0, 2);
    configure_deinterlacer(w, h, DEINTERLACE_DUMMY);
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(commit(std::vector<uint8_t>(size_t(w) * h * 3 / 2, 0xEE), w, h), 0);

    const std::vector<uint8_t> grabbed = ramp(w, rows); // a tight 8x4 I420 picture
    VideoFrameBuffer b{};
    b.width = w;
    b.height = h;
    ASSERT_EQ(open_video_frame(&b), 0);
    memcpy(b.data[0], grabbed.data(), grabbed.size());
    // Must run between the copy and the close. The tight 48 bytes have their chroma planes at 32
    // and 40, but the 8x6 frame reads them at 48 and 60, so they have to move before the gaps are
    // blackened.
    ASSERT_TRUE(fit_grabbed_i420(&b, grabbed.size()));
    ASSERT_EQ(close_video_frame(&b, 1, 1000), 0);

    std::vector<uint8_t> expected;
    // Here y is 32, c is 8 and line is 4: 32 luma bytes and 16 of black, then for each chroma
    // plane 8 bytes and one line of 4 neutral ones, 72 in all.
    const size_t y = size_t(w) * rows, c = size_t(w / 2) * (rows / 2), line = w / 2;
    expected.insert(expected.end(), grabbed.begin(), grabbed.begin() + y);
    expected.insert(expected.end(), size_t(w) * (h - rows), 16);
    for (size_t plane = 0; plane < 2; plane++) {
        expected.insert(expected.end(), grabbed.begin() + y + plane * c, grabbed.begin() + y + (plane + 1) * c);
        expected.insert(expected.end(), line * (h - rows) / 2, 128);
    }
    EXPECT_EQ(newest(), expected);

    // The whole frame is left alone; one longer than the frame is refused.
    VideoFrameBuffer whole{};
    whole.width = w;
    whole.height = h;
    std::vector<uint8_t> data = ramp(w, h);
    whole.data[0] = data.data();
    // The full 72 bytes are accepted unchanged; 73 would run past the frame.
    EXPECT_TRUE(fit_grabbed_i420(&whole, data.size()));
    EXPECT_EQ(data, ramp(w, h));
    EXPECT_FALSE(fit_grabbed_i420(&whole, data.size() + 1));
}

TEST_F(ChannelTest, DuplicateFieldsKeepsTheFirstFieldInsideThePlanes)
{
    // Six lines: three chroma lines, so the last one has no partner.
    const int w = 8, h = 6;
    for (unsigned rotation : {ROTATION_R0, ROTATION_R90}) {
        SCOPED_TRACE(rotation);
        use_options({"-vr", std::to_string(rotation)});
        const bool sideways = rotation == ROTATION_R90;
        open_channel(sideways ? h : w, sideways ? w : h);
        configure_deinterlacer(w, h, DEINTERLACE_DUPLICATE_FIELDS);
        ASSERT_STREQ(deinterlacer_method_name(), "Duplicate fields");

        const std::vector<uint8_t> src = ramp(w, h);
        ASSERT_EQ(commit(src, w, h), 0);

        std::vector<uint8_t> expected = src;
        for (int y = 1; y < h; y += 2)
            memcpy(&expected[size_t(y) * w], &src[size_t(y - 1) * w], w);
        const size_t luma = size_t(w) * h, cw = w / 2, chroma = cw * (h / 2);
        for (int p = 0; p < 2; p++)
            memcpy(&expected[luma + p * chroma + cw], &src[luma + p * chroma], cw); // line 1 := line 0
        // Rotation is applied to the expected picture last, since lines doubled after a quarter
        // turn would be columns of the source.
        if (sideways) {
            std::vector<uint8_t> rotated(expected.size());
            kslcom_image in{expected.data(), uint32_t(expected.size()), w, h, KSLCOM_I420};
            kslcom_image out{rotated.data(), uint32_t(rotated.size()), w, h, KSLCOM_I420};
            ASSERT_EQ(kslcom_rotate90(&out, &in, 1), 1);
            expected = rotated;
        }
        EXPECT_EQ(newest(), expected);
        TearDown();
    }
}

TEST_F(ChannelTest, ReconfiguringKeepsOneBuffer)
{
    configure_deinterlacer(64, 32, DEINTERLACE_DUPLICATE_FIELDS);
    configure_deinterlacer(128, 64, DEINTERLACE_DUPLICATE_FIELDS); // the first buffer must go (LeakSanitizer)
    EXPECT_STREQ(deinterlacer_method_name(), "Duplicate fields");
    configure_deinterlacer(128, 64, DEINTERLACE_DUMMY);
    EXPECT_STREQ(deinterlacer_method_name(), "Dummy");
    // An unknown method leaves no name, rather than that of the method before it.
    configure_deinterlacer(128, 64, 7);
    EXPECT_EQ(deinterlacer_method_name(), nullptr);
}

TEST_F(ChannelTest, FramesThatDoNotFitTheChannelAreRefused)
{
    open_channel(32, 16);
    configure_deinterlacer(32, 16, DEINTERLACE_DUMMY);
    EXPECT_EQ(commit(ramp(64, 32), 64, 32), 101);
    // 16x32 takes the same 768 bytes as the channel's 32x16, so the refusal must come from
    // comparing width and height, not the byte count.
    EXPECT_EQ(commit(ramp(16, 32), 16, 32), 101);
    use_options({"-vr", "r90"}); // 32x16 would arrive as 16x32
    EXPECT_EQ(commit(ramp(32, 16), 32, 16), 101);
    use_options({"-vr", "r0"});
    EXPECT_EQ(commit(ramp(32, 16), 32, 16), 0);

    // A deinterlacer left at another size (a refused mode change) refuses too.
    configure_deinterlacer(64, 32, DEINTERLACE_DUPLICATE_FIELDS);
    // Picture and channel agree here, so the deinterlacer's size alone causes the refusal, and at
    // open, before anything is copied.
    EXPECT_EQ(commit(ramp(32, 16), 32, 16), 101);
}

TEST_F(ChannelTest, FailedRotationAndCancelGiveTheSlotBack)
{
    // Odd width: the image library refuses to turn it.
    use_options({"-vr", "r180"});
    open_channel(33, 16, 0, 3);
    configure_deinterlacer(33, 16, DEINTERLACE_DUMMY);
    // Twice as many tries as slots: if a failed close kept its slot, the fourth open would find
    // none and give 101.
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(commit(ramp(33, 16), 33, 16), 1) << i; // 1: rotation failed, not 101: no slot
    TearDown();

    use_options({"-vr", "r90"});
    open_channel(16, 32, 0, 3);
    configure_deinterlacer(32, 16, DEINTERLACE_DUMMY);
    for (int i = 0; i < 6; i++) {
        VideoFrameBuffer b{};
        b.width = 32;
        b.height = 16;
        ASSERT_EQ(open_video_frame(&b), 0) << i;
        // The 0 in the second argument drops the frame instead of publishing it, and this counts
        // as success.
        EXPECT_EQ(close_video_frame(&b, 0, 0), 0);
    }
}

TEST_F(ChannelTest, DelaysShiftTimestamps)
{
    open_channel(32, 16, 11025);
    configure_deinterlacer(32, 16, DEINTERLACE_DUMMY);
    set_video_delay(100000);
    set_audio_delay(-50000);
    const int64_t t = 5000000000000;
    ASSERT_EQ(commit(ramp(32, 16), 32, 16, t), 0);
    int64_t ts = 0;
    newest(&ts);
    EXPECT_EQ(ts, t + 100000);

    // 441 stereo frames are 882 samples; write_audio_block() takes the count in frames.
    std::vector<int16_t> samples(2 * 441, 1000);
    EXPECT_EQ(write_audio_block(samples.data(), 441, t), 0);
    shm_audio_status_t status{};
    ASSERT_EQ(shm_reader_get_audio_status(reader_, 0, &status), 0);
    EXPECT_EQ(status.frames_written, 441);
    EXPECT_EQ(status.oldest_timestamp, t - 50000);

    // A time that the delay would carry out of range is refused; the slot
    // goes back, so the next frame still fits a channel of 4 slots.
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(commit(ramp(32, 16), 32, 16, INT64_MAX - 10), 1) << i;
    EXPECT_EQ(write_audio_block(samples.data(), 441, INT64_MIN + 10), 1);
    ASSERT_EQ(commit(ramp(32, 16), 32, 16, t + 40000), 0);
    newest(&ts);
    EXPECT_EQ(ts, t + 140000);
}

// No channel is opened, so both paths must report 1 without a writer to hand the data to.
TEST_F(ChannelTest, NoWriterNoFrame)
{
    VideoFrameBuffer b{};
    b.width = 32;
    b.height = 16;
    EXPECT_EQ(open_video_frame(&b), 1);
    int16_t samples[4] = {};
    EXPECT_EQ(write_audio_block(samples, 2, 0), 1);
}

} // namespace

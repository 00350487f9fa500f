// The frame-grabber kind on a scripted local grabber node (the SDK's node
// layer replaced at link time): avfeed's callbacks as the SDK's streaming
// thread calls them, into a real channel.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <libshm.h>
#include <morcaps/capabilities.h>

#include "core/input_stats.h"
#include "core/options.h"
#include "devices/capture_device.h"
#include "devices/frame_path.h"
#include "netns_lab.h"
#include "scripted_node.h"

namespace {

struct ProductInfo : morcaps::IDeviceInfo {
    int productId() const override { return 37; }
};

template <class P> bool eventually(P pred)
{
    for (int i = 0; i < 3000; i++) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void begin_input(const char *stats)
{
    set_capability_model(std::make_unique<morcaps::Capabilities>(ProductInfo()));
    set_input_stats(InputStats::create(stats));
}

// Every slot of the channel holds an older frame: 0xEE in every plane,
// stamped 1000 + its slot.
void fill_stale(shm_writer_t *writer, int w, int h, int slots)
{
    for (int i = 0; i < slots; i++) {
        shm_video_buffer_t b{};
        b.width = w;
        b.height = h;
        ASSERT_EQ(shm_writer_open_video_buffer(writer, &b), 0);
        for (int p = 0; p < 3; p++)
            memset(b.data[p], 0xEE, size_t(b.linesize[p]) * (p ? h / 2 : h));
        b.timestamp = 1000 + i;
        ASSERT_EQ(shm_writer_close_video_buffer(writer, &b), 0);
    }
}

// The supervision loop's part once the device has announced its mode.
void attach_channel(shm_writer_t *writer, int w, int h)
{
    set_channel_writer(writer);
    set_channel_video_size(w, h);
    apply_video_format();
}

// Locks the newest frame of the channel once it is one `good` takes.
template <class P> bool lock_newest(shm_reader_t *reader, shm_video_buffer_t *f, P good)
{
    return eventually([&] {
        if (shm_reader_lock_video(reader, f, SHM_VIDEO_LOOKUP_NEWEST) != 0)
            return false;
        if (good(*f))
            return true;
        shm_reader_unlock_video(reader, f);
        return false;
    });
}

size_t count_of(const std::string &said, const char *line)
{
    size_t n = 0;
    for (size_t at = said.find(line); at != std::string::npos; at = said.find(line, at + 1))
        n++;
    return n;
}

void end_input(shm_writer_t *writer, shm_reader_t *reader)
{
    stop_capture_device();
    close_capture_device();
    set_channel_writer(nullptr);
    set_channel_video_size(0, 0);
    if (reader)
        shm_reader_close(reader);
    shm_writer_destroy(writer);
    InputStats *stats = &input_stats();
    set_input_stats(nullptr);
    if (stats->prefix())
        stats->destroy();
    set_capability_model(nullptr);
}

// A mode of 9 lines is asked for as 10 (I420 wants pairs) and delivered as
// its even part, 8 lines, packed: the channel frame must show those 8 lines,
// black below them, and the chroma where the channel reads it, with nothing
// of the older frame in the slot.
TEST(GrabberInput, OddLineModeLeavesNoStaleLines)
{
    const int w = 64, rows = 8, h = 10;
    scripted::reset();
    scripted::FakeNode &n = scripted::add("/dev/kestrel8", "SIM000001");
    n.mode = {w, 9, 25000};
    n.fill = [](CapkitFrame *f) {
        const uint32_t y = w * rows, c = (w / 2) * (rows / 2);
        memset(f->data, 0x40, y);
        memset(f->data + y, 0x50, c);
        memset(f->data + y + c, 0x60, c);
        return y + 2 * c;
    };
    begin_input("grabtest");

    // Every slot of the channel holds an older frame.
    const std::string name = "avfgrab" + std::to_string(getpid());
    shm_writer_t *writer = shm_writer_create(name.c_str(), 2, 32, 4);
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(shm_writer_open(writer, w, h, SHM_PIXEL_FORMAT_I420, 0), 0);
    ASSERT_NO_FATAL_FAILURE(fill_stale(writer, w, h, 2));
    shm_reader_t *reader = shm_reader_open(name.c_str());
    ASSERT_NE(reader, nullptr);

    ASSERT_EQ(open_capture_device("local:"), 0);
    set_capture_fps(50, 1);
    ASSERT_EQ(start_capture_device(), 0);
    // The supervision loop's part: the channel opened with the mode asked for.
    int fw = 0, fh = 0, refresh = 0;
    unsigned size = 0;
    ASSERT_TRUE(eventually([&] {
        get_video_format(&fw, &fh, &size, &refresh);
        return fw == w;
    }));
    EXPECT_EQ(fh, h);
    attach_channel(writer, w, h);

    shm_video_buffer_t f{};
    ASSERT_TRUE(lock_newest(reader, &f, [&](const shm_video_buffer_t &g) { return g.data[0][0] == 0x40; }));
    const int lines[3] = {h, h / 2, h / 2}, good[3] = {rows, rows / 2, rows / 2};
    const uint8_t value[3] = {0x40, 0x50, 0x60}, black[3] = {16, 128, 128};
    for (int p = 0; p < 3; p++) {
        for (int y = 0; y < lines[p]; y++) {
            const uint8_t want = y < good[p] ? value[p] : black[p];
            for (int x = 0; x < (p ? w / 2 : w); x++)
                ASSERT_EQ(f.data[p][size_t(y) * f.linesize[p] + x], want) << "plane " << p << " line " << y;
        }
    }
    shm_reader_unlock_video(reader, &f);

    end_input(writer, reader);
    scripted::reset();
}

// A grabber whose mode no channel frame holds (an I420 height that would
// round up past INT_MAX, a width of INT_MIN) is refused in the size
// callback: no mode is announced, the line comes at most once a second,
// and frames flow as soon as the mode is one a channel can take.
TEST(GrabberInput, AModeNoChannelHoldsIsRefusedAndTheInputRecovers)
{
    scripted::reset();
    scripted::FakeNode &n = scripted::add("/dev/kestrel8", "SIM000002");
    n.mode = {64, 10, 25000};
    begin_input("grabbad");
    const std::string name = "avfgrabbad" + std::to_string(getpid());
    shm_writer_t *writer = shm_writer_create(name.c_str(), 2, 32, 4);
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(shm_writer_open(writer, 64, 10, SHM_PIXEL_FORMAT_I420, 0), 0);
    ASSERT_EQ(open_capture_device("local:"), 0);
    set_capture_fps(50, 1);
    ASSERT_EQ(start_capture_device(), 0);
    int fw = -1, fh = -1, refresh = 0;
    unsigned size = 0;
    ASSERT_TRUE(eventually([&] {
        get_video_format(&fw, &fh, &size, &refresh);
        return fw == 64 && fh == 10;
    }));
    attach_channel(writer, 64, 10);
    ASSERT_TRUE(scripted::wait_node("kestrel8", [](scripted::FakeNode &f) { return f.grabs >= 3; }));

    // A refused size fails the grab before the node is asked; the mode is
    // read again meanwhile.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int reads = scripted::with_node("kestrel8", [](scripted::FakeNode &f) {
        f.mode = {64, 2147483647, 25000};
        return f.mode_reads;
    });
    bool waited = scripted::wait_node("kestrel8", [&](scripted::FakeNode &f) { return f.mode_reads >= reads + 5; });
    reads = scripted::with_node("kestrel8", [](scripted::FakeNode &f) {
        f.mode = {-2147483647 - 1, 10, 25000};
        return f.mode_reads;
    });
    waited = scripted::wait_node("kestrel8", [&](scripted::FakeNode &f) { return f.mode_reads >= reads + 5; }) && waited;
    get_video_format(&fw, &fh, &size, &refresh);
    const std::string said = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_TRUE(waited);
    EXPECT_EQ(fw, 64) << "the channel's format stays:\n" << said;
    EXPECT_EQ(fh, 10);
    EXPECT_NE(said.find("bad frame size 64x2147483648, frame skipped"), std::string::npos) << said;
    EXPECT_LE(count_of(said, "bad frame size"), 3u) << "at most once a second:\n" << said;

    const int grabs = scripted::with_node("kestrel8", [](scripted::FakeNode &f) {
        f.mode = {64, 10, 25000};
        return f.grabs;
    });
    EXPECT_TRUE(scripted::wait_node("kestrel8", [&](scripted::FakeNode &f) { return f.grabs >= grabs + 5; }))
        << "frames flow again";

    end_input(writer, nullptr);
    scripted::reset();
}

// A network grabber on loopback sends frames no channel frame can take: an
// I420 header of the channel's mode whose message carries 8 MiB (the SDK
// asks for the larger of the two), modes of -1x-1, INT_MIN and INT_MAX x 2,
// and a format avfeed does not take. None of
// them may touch the channel or its format; the good frame that follows
// arrives whole, and every other frame of the channel is as it was.
TEST(GrabberInput, HostileFramesLeaveTheChannelAsItWas)
{
    const int w = 64, h = 10, slots = 4;
    const size_t luma = size_t(w) * h, chroma = luma / 4;
    PeerProcess peer;
    ASSERT_TRUE(peer.start("", {"--port", "0", "--no-discovery", "--fps", "0", "--mode", "64x10@25000"}));
    std::string line;
    ASSERT_TRUE(peer.wait_line("listening tcp ", 1000, 0, &line));
    const std::string port = line.substr(line.find("tcp ") + 4);

    begin_input("grabnet");
    const std::string name = "avfgrabnet" + std::to_string(getpid());
    shm_writer_t *writer = shm_writer_create(name.c_str(), slots, 32, 4);
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(shm_writer_open(writer, w, h, SHM_PIXEL_FORMAT_I420, 0), 0);
    ASSERT_NO_FATAL_FAILURE(fill_stale(writer, w, h, slots));
    shm_reader_t *reader = shm_reader_open(name.c_str());
    ASSERT_NE(reader, nullptr);

    ASSERT_EQ(open_capture_device(("net:127.0.0.1:" + port).c_str()), 0);
    ASSERT_EQ(start_capture_device(), 0);
    ASSERT_TRUE(peer.wait_line("stream started", 5000));
    // The first good frame announces the mode; the channel already has it.
    ASSERT_TRUE(peer.command("raw-frame 64 10 960"));
    int fw = 0, fh = 0, refresh = 0;
    unsigned size = 0;
    ASSERT_TRUE(eventually([&] {
        get_video_format(&fw, &fh, &size, &refresh);
        return fw == w;
    }));
    attach_channel(writer, w, h);

    for (const char *hostile : {"raw-frame 64 10 8388608", "raw-frame -1 -1 960", "raw-frame -2147483648 10 960",
                                "raw-frame 2147483647 2 960", "raw-frame 64 10 960 0xB00"}) {
        SCOPED_TRACE(hostile);
        ASSERT_TRUE(peer.command(hostile));
    }
    // A peer that repeats a frame avfeed refuses does not set the log's rate.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 30; i++)
        ASSERT_TRUE(peer.command("raw-frame 64 10 960 0xB00"));
    const std::string said = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_LE(count_of(said, "Format 2816 not supported"), 2u) << said;

    size_t since = peer.mark();
    ASSERT_TRUE(peer.command("raw-frame 64 10 960"));
    ASSERT_TRUE(peer.wait_line("raw frame sent ", 2000, since, &line));
    const unsigned k = unsigned(strtoul(line.c_str() + strlen("raw frame sent "), nullptr, 10));

    shm_video_buffer_t f{};
    ASSERT_TRUE(lock_newest(reader, &f, [&](const shm_video_buffer_t &g) { return g.timestamp > 2000 && g.data[0][0] == uint8_t(k); })) << "the good frame after the hostile ones";
    const size_t offset[3] = {0, luma, luma + chroma};
    for (int p = 0; p < 3; p++)
        for (int y = 0; y < (p ? h / 2 : h); y++)
            for (int x = 0; x < (p ? w / 2 : w); x++)
                ASSERT_EQ(f.data[p][size_t(y) * f.linesize[p] + x],
                          uint8_t(k + offset[p] + size_t(y) * (p ? w / 2 : w) + x))
                    << "plane " << p << " line " << y;
    shm_reader_unlock_video(reader, &f);
    get_video_format(&fw, &fh, &size, &refresh);
    EXPECT_EQ(fw, w);
    EXPECT_EQ(fh, h);

    // The older frames: the good one took a slot (the first came before the
    // channel was the device's), the rest are untouched.
    int untouched = 0;
    for (int i = 0; i < slots; i++) {
        shm_video_buffer_t old{};
        old.timestamp = 1000 + i;
        if (shm_reader_lock_video(reader, &old, SHM_VIDEO_LOOKUP_NEAREST) != 0)
            continue;
        if (old.timestamp == 1000 + i) {
            untouched++;
            for (int p = 0; p < 3; p++)
                for (int y = 0; y < (p ? h / 2 : h); y++)
                    for (int x = 0; x < (p ? w / 2 : w); x++)
                        ASSERT_EQ(old.data[p][size_t(y) * old.linesize[p] + x], 0xEE)
                            << "frame " << i << " plane " << p << " line " << y;
        }
        shm_reader_unlock_video(reader, &old);
    }
    EXPECT_EQ(untouched, slots - 1);
    EXPECT_TRUE(peer.count("closed") == 0) << "the connection stays";

    end_input(writer, reader);
    EXPECT_TRUE(peer.stop());
}

} // namespace

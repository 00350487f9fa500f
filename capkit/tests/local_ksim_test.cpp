// The local backend against the capture-card module: run inside
// tools/ksim-run with the card "placeholder" plugged (tests/local_test.py),
// whose one grabber node is kestrel8 on the board node morvaneboard1, shows
// the placeholder picture (640x480 BGR24, zlib) at 25 frames a second.
#include <gtest/gtest.h>

#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "capkit/capkit.h"
#include "kslcom.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Expected both from the grabber and from its board record. The location cases spell it out again,
// whole, shortened and altered.
const char *kSerial = "SIM001000";

// Builds the picture that grabbed frames are compared with: the packed BGR24 image is inflated,
// then turned into I420 by the same kslcom_convert the library offers. An empty result means that
// the file could not be read, unpacked or converted, so a caller has to tell it from a picture.
Bytes placeholderI420()
{
    std::ifstream in(PLACEHOLDER_BIN, std::ios::binary);
    Bytes z((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Bytes bgr(640 * 480 * 3);
    // uncompress takes the room in n and leaves the real length there. Data that is too long fails
    // the call itself; data that is too short is caught by the comparison after it.
    uLongf n = bgr.size();
    if (uncompress(bgr.data(), &n, z.data(), z.size()) != Z_OK || n != bgr.size())
        return {};
    // I420 holds one full-size luma plane and two chroma planes of a quarter each: 307200 + 2 *
    // 76800 = 460800 bytes.
    Bytes out(640 * 480 * 3 / 2);
    if (kslcom_convert(out.data(), KSLCOM_I420, bgr.data(), KSLCOM_BGR24, 640, 480, 1) != 1)
        return {};
    return out;
}

class Local : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip here leaves out the test body, but TearDown still runs. Hence its own IsSkipped
        // check, which keeps capkit_init and capkit_deinit paired.
        if (access("/dev/kestrel8", F_OK) != 0)
            GTEST_SKIP() << "no simulated card: run through tools/ksim-run --card placeholder";
        capkit_init();
    }
    void TearDown() override
    {
        if (!IsSkipped())
            capkit_deinit();
    }
};

TEST_F(Local, LocationsOpenTheGrabberAndRefuseWhatIsNotThere)
{
    // Serials match by their beginning: SIM00 opens SIM001000, while SIM001001 differs in its last
    // digit and opens nothing. Numbers may be decimal or hexadecimal and must name the existing
    // node, 8; a negative or absent number is refused. Blank text and a bare prefix both take the
    // first local grabber.
    const struct {
        const char *location;
        bool found;
    } cases[] = {
        {"local:", true},          {"", true},
        {"  ", true},              {"LOCAL:", true},
        {"id:8", true},            {"id:0x8", true},
        {"local:SIM001000", true}, {"local: SIM001000 ", true},
        {"SIM001000", true},       {"sn:SIM001000", true},
        {"local:SIM00", true},     {"local:SIM001000.any", true}, // one grabber: the name part says nothing
        {"local:SIM001001", false}, {"local:NOPE", false},
        {"id:9", false},           {"id:7", false},
        {"id:-1", false},          {"id:", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.location);
        CapkitGrabber *g = capkit_open_location(c.location);
        // Not an ASSERT, so one wrong location does not hide the results of those after it and the
        // handle still gets closed.
        EXPECT_EQ(g != nullptr, c.found);
        if (g) {
            EXPECT_STREQ(capkit_get_serial(g), kSerial);
            // The std::string on the right makes this a comparison of text, not of pointers.
            EXPECT_EQ(capkit_node_get_name(capkit_local_get_node(g)), std::string("kestrel8"));
        }
        // Also reached with a null handle, for the locations that are refused.
        capkit_close(g);
    }
}

TEST_F(Local, TheGrabberDescribesItself)
{
    CapkitGrabber *g = capkit_open_location("id:8");
    ASSERT_NE(g, nullptr);
    EXPECT_STREQ(capkit_get_product_name(g), "Morvane Harrier Gen2");
    // Two values share this word: the product type in the low 16 bits and the kind of attachment,
    // which CAPKIT_KIND takes out.
    const uint32_t caps = capkit_get_caps(g);
    EXPECT_EQ(caps & 0xFFFF, 26u) << "product type of the Gen2 model";
    // The test does not fix the kind of attachment. It accepts the three known ones and then
    // demands that the bus name agrees with the one reported.
    const uint32_t kind = CAPKIT_KIND(caps);
    EXPECT_TRUE(kind == CAPKIT_KIND_PCI || kind == CAPKIT_KIND_USB || kind == CAPKIT_KIND_BUILTIN) << kind;
    EXPECT_STREQ(capkit_get_bus_name(g),
                 kind == CAPKIT_KIND_PCI ? "PCI" : kind == CAPKIT_KIND_USB ? "USB" : "Built-in");
    EXPECT_TRUE(capkit_is_alive(g));
    CapkitMode mode;
    // Must stop the test on failure, since mode has no initial value and is read next.
    ASSERT_TRUE(capkit_detect_video_mode(g, &mode));
    EXPECT_EQ(mode.width, 640);
    EXPECT_EQ(mode.height, 480);
    // Rates are in thousandths of a frame per second, so 25 frames a second read as 25000.
    EXPECT_EQ(mode.rate, 25000);

    // Reopening leaves the first handle open. The two are separate handles on one device, and each
    // needs its own close.
    CapkitGrabber *again = capkit_reopen(g);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(capkit_same_device(g, again));
    capkit_close(again);
    capkit_close(g);
}

TEST_F(Local, BoardRecordsAreSharedByDeviceName)
{
    CapkitGrabber *g = capkit_open_location("local:");
    ASSERT_NE(g, nullptr);
    // Borrowed from the grabber: there is no release for it here, and it stays usable until g is
    // closed.
    CapkitBoard *board = capkit_get_board(g);
    ASSERT_NE(board, nullptr);
    EXPECT_STREQ(capkit_board_get_serial(board), kSerial);
    EXPECT_STREQ(capkit_board_get_product_name(board), "Morvane Harrier Gen2");
    EXPECT_EQ(capkit_board_video_count(board), 1);
    EXPECT_EQ(capkit_board_audio_count(board), 0);
    // The hash is made from the device name, not from the serial.
    EXPECT_EQ(capkit_board_get_hash(board), capkit_string_hash("morvaneboard1"));
    uint32_t status = 0;
    EXPECT_TRUE(capkit_board_get_status(board, &status));
    EXPECT_EQ(capkit_get_board(g), board) << "fetched once";

    // By name: the registered record; by index: a new one, the registry
    // keeping the first.
    CapkitBoard *named = capkit_board_open_name("morvaneboard1");
    // The same pointer, yet a reference of its own. Each successful open by name below is paired
    // with one release, and board stays valid after them because the grabber still holds it.
    EXPECT_EQ(named, board);
    CapkitBoard *indexed = capkit_board_open_index(1);
    ASSERT_NE(indexed, nullptr);
    EXPECT_NE(indexed, board);
    // Sameness goes by the device, not by the address of the record, so two separate records still
    // count as one board.
    EXPECT_TRUE(capkit_board_same(indexed, board));
    CapkitBoard *third = capkit_board_open_name("morvaneboard1");
    // Asked again after the open by index, to show that the newer record did not displace the
    // registered one.
    EXPECT_EQ(third, board);
    capkit_board_release(third);
    capkit_board_release(indexed);
    capkit_board_release(named);

    EXPECT_EQ(capkit_board_open_name("../dev/morvaneboard1"), nullptr) << "a name, not a path";
    // Board numbers follow the device names and start at 1, so 0 finds nothing.
    EXPECT_EQ(capkit_board_open_index(0), nullptr);
    EXPECT_EQ(capkit_board_count(), 1);
    // Room for four, though one is expected: a surplus entry would show in the returned count. The
    // entries belong to the caller and are released like opened boards.
    CapkitBoard *all[4] = {};
    ASSERT_EQ(capkit_board_enumerate(all, 4), 1);
    EXPECT_TRUE(capkit_board_same(all[0], board));
    capkit_board_release(all[0]);

    CapkitGrabber *video = capkit_board_open_video_grabber(board, 0);
    ASSERT_NE(video, nullptr);
    EXPECT_TRUE(capkit_same_device(video, g));
    capkit_close(video);
    // Positions count from 0. With one video grabber and no audio grabber, video position 1 and
    // audio position 0 are both past the end.
    EXPECT_EQ(capkit_board_open_video_grabber(board, 1), nullptr);
    EXPECT_EQ(capkit_board_open_audio_grabber(board, 0), nullptr);
    capkit_close(g); // releases the cached board record

    EXPECT_EQ(capkit_local_count(), 1);
    CapkitGrabber *grabbers[4] = {};
    ASSERT_EQ(capkit_local_enumerate(grabbers, 4), 1);
    // Enumeration hands out open handles, which the caller has to close.
    capkit_close(grabbers[0]);
}

TEST_F(Local, SingleGrabsDeliverThePlaceholder)
{
    const Bytes expected = placeholderI420();
    ASSERT_FALSE(expected.empty()) << "the placeholder from " << PLACEHOLDER_BIN;
    CapkitGrabber *g = capkit_open_location("local:");
    ASSERT_NE(g, nullptr);
    for (int i = 0; i < 2; i++) { // the second one from the pool
        // Without a crop rectangle the whole picture is delivered. This grab may wait for a frame,
        // unlike the extended one further down, so it needs no retry loop.
        CapkitFrame *f = capkit_grab_frame(g, KSLCOM_I420, nullptr);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->status, 0);
        EXPECT_EQ(f->mode.width, 640);
        EXPECT_EQ(f->mode.height, 480);
        // Checked before the contents, and fatal, so that the comparison below runs over the
        // expected 460800 bytes.
        ASSERT_EQ(f->length, expected.size());
        EXPECT_EQ(reinterpret_cast<uintptr_t>(f->data) % 4096, 0u) << "page-aligned default buffers";
        EXPECT_TRUE(Bytes(f->data, f->data + f->length) == expected);
        capkit_release_frame(g, f);
    }
    EXPECT_EQ(capkit_grab_frame(g, 0x7700, nullptr), nullptr) << "a format without bits per pixel";

    // The extended grab does not wait for the next frame: asked too soon it
    // fails and leaves the handle as it was.
    uint64_t stamp = ~0ull;
    CapkitFrame *f = nullptr;
    // Up to 100 tries 10 ms apart, about one second in all, against a new frame every 40 ms.
    for (int i = 0; i < 100 && !f; i++) {
        f = capkit_grab_frame_ext(g, KSLCOM_I420, nullptr, nullptr, 0, 0, &stamp);
        if (!f)
            usleep(10000);
    }
    ASSERT_NE(f, nullptr);
    // stamp began with all bits set, so a grab that did not write it would be noticed.
    EXPECT_NE(stamp, ~0ull) << "the kernel's 64-bit value handed on";
    EXPECT_EQ(f->mode.width, 640);
    EXPECT_TRUE(Bytes(f->data, f->data + expected.size()) == expected);
    capkit_release_frame(g, f);

    // One-shot grabs on the node itself, outside any handle.
    CapkitNode *node = capkit_local_get_node(g);
    // Node grabs do not belong to the handle's pool. They go back through capkit_node_free_grab,
    // not capkit_release_frame.
    KestrelGrab *plain = capkit_node_grab(node, KSLCOM_I420);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->buffer_size, expected.size());
    EXPECT_TRUE(Bytes(plain->buffer, plain->buffer + expected.size()) == expected);
    capkit_node_free_grab(plain);
    const CapkitRect quarter{0, 0, 320, 240};
    KestrelGrab2 *cropped = nullptr;
    // An attempt can fall short in two ways, with no result at all or with a result of non-zero
    // status. Both lead to another try.
    for (int i = 0; i < 100 && !(cropped && cropped->status == 0); i++) {
        // Frees the previous attempt before its pointer is overwritten; on the first pass that
        // pointer is null.
        capkit_node_free_grab(cropped);
        cropped = capkit_node_grab2(node, &quarter, KSLCOM_I420);
        usleep(10000);
    }
    ASSERT_NE(cropped, nullptr);
    EXPECT_EQ(cropped->status, 0);
    EXPECT_EQ(cropped->buffer_size, 320u * 240 * 3 / 2);
    EXPECT_EQ(cropped->crop.width, 320);
    // Only one row can be compared directly. The crop's luma rows are 320 bytes apart and the full
    // picture's 640, so from the second row on equal offsets mean different pixels.
    EXPECT_TRUE(Bytes(cropped->buffer, cropped->buffer + 320) == Bytes(expected.begin(), expected.begin() + 320))
        << "the first line of the picture's top-left quarter";
    capkit_node_free_grab(cropped);
    EXPECT_EQ(capkit_node_grab(node, 0x7700), nullptr);
    capkit_close(g);
}

// The caller's allocator and callbacks, as avfeed installs them.
struct Consumer {
    // Guards the fields that the callbacks change, since those run on the streaming thread while
    // the test waits on its own.
    std::mutex lock;
    std::condition_variable changed;
    // Buffers handed out by alloc and not yet given back through release.
    std::set<void *> live;
    // foreign counts frames whose data did not come from alloc; refuse is how many coming
    // allocations are still to be turned down.
    int allocs = 0, frees = 0, frames = 0, modes = 0, foreign = 0, refuse = 0;
    CapkitMode last{};
    CapkitGrabber *grabber = nullptr;
    Bytes expected;
    int mismatches = 0;

    static void *alloc(void *user, uint32_t size)
    {
        auto *c = static_cast<Consumer *>(user);
        std::lock_guard<std::mutex> l(c->lock);
        // Refused requests are left out of allocs, since no release follows them and the two
        // counts are compared at the end.
        if (c->refuse > 0) {
            c->refuse--;
            return nullptr;
        }
        void *p = malloc(size);
        c->live.insert(p);
        c->allocs++;
        return p;
    }
    static void release(void *user, void *buffer)
    {
        auto *c = static_cast<Consumer *>(user);
        std::lock_guard<std::mutex> l(c->lock);
        // Erased before the memory is freed, and under the lock: otherwise malloc could hand the
        // same address to another alloc, whose new entry would then be erased.
        c->live.erase(buffer);
        c->frees++;
        free(buffer);
    }
    static uint32_t size(void *, const CapkitRect *, int32_t w, int32_t h, uint32_t format)
    {
        return capkit_image_size(nullptr, w, h, format);
    }
    static void mode(void *user, const CapkitMode *m)
    {
        auto *c = static_cast<Consumer *>(user);
        std::lock_guard<std::mutex> l(c->lock);
        c->modes++;
        // Copied, so the test can read the mode after the callback has returned.
        c->last = *m;
        c->changed.notify_all();
    }
    static int frame(void *user, CapkitFrame *f)
    {
        auto *c = static_cast<Consumer *>(user);
        {
            // The lock must end before capkit_release_frame below. That call can come straight
            // back into release(), which takes the same non-recursive mutex and would deadlock.
            std::lock_guard<std::mutex> l(c->lock);
            c->frames++;
            if (!c->live.count(f->data))
                c->foreign++;
            if (Bytes(f->data, f->data + f->length) != c->expected)
                c->mismatches++;
            c->changed.notify_all();
        }
        capkit_release_frame(c->grabber, f); // from inside the callback
        return 1;
    }
    // Waits up to 30 seconds and returns false if pred still does not hold. pred runs with the
    // lock held, so it may read the counters but must not lock again.
    template <class Pred> bool wait(Pred pred)
    {
        std::unique_lock<std::mutex> l(lock);
        return changed.wait_for(l, std::chrono::seconds(30), pred);
    }
};

TEST_F(Local, StreamingUsesTheCallersAllocator)
{
    Consumer c;
    c.expected = placeholderI420();
    c.refuse = 2; // a full channel: those grabs are skipped, not fatal
    CapkitGrabber *g = capkit_open_location("local:");
    ASSERT_NE(g, nullptr);
    // Set before the start, because the frame callback needs the handle to give frames back.
    c.grabber = g;
    const CapkitAllocCallbacks alloc = {Consumer::alloc, Consumer::release, Consumer::size};
    capkit_set_alloc(g, &alloc, &c);
    const CapkitGrabCallbacks grab = {Consumer::mode, Consumer::frame, nullptr};
    ASSERT_TRUE(capkit_set_grab_callbacks(g, &grab, &c));
    ASSERT_TRUE(capkit_set_max_fps(g, 100.0));
    ASSERT_TRUE(capkit_start(g, KSLCOM_I420, nullptr));
    // The refused second start must leave the running stream alone: the frames awaited below still
    // come from the first.
    EXPECT_FALSE(capkit_start(g, KSLCOM_I420, nullptr)) << "one streaming thread";
    EXPECT_TRUE(c.wait([&] { return c.frames >= 5; }));
    capkit_set_max_fps(g, 0); // takes effect at once
    // The count runs on from the first wait, so this asks for a total of ten, not ten more.
    EXPECT_TRUE(c.wait([&] { return c.frames >= 10; }));
    capkit_stop(g);
    {
        std::lock_guard<std::mutex> l(c.lock);
        EXPECT_GE(c.modes, 1);
        EXPECT_EQ(c.last.width, 640);
        EXPECT_EQ(c.last.height, 480);
        EXPECT_EQ(c.foreign, 0) << "every frame in a buffer of the caller";
        EXPECT_EQ(c.mismatches, 0);
        // Holds right after the stop only if no frame is still outstanding by then.
        EXPECT_EQ(c.allocs, c.frees) << "caller-allocated frames are never pooled";
        EXPECT_TRUE(c.live.empty());
    }
    // A second start after a stop streams again.
    const int before = c.frames;
    // Neither the allocator nor the callbacks are set again; they outlast the stop.
    ASSERT_TRUE(capkit_start(g, KSLCOM_I420, nullptr));
    EXPECT_TRUE(c.wait([&] { return c.frames >= before + 2; }));
    capkit_close(g); // stops first
    // Read without the lock, as closing has already ended the streaming thread.
    EXPECT_EQ(c.allocs, c.frees);
}

} // namespace

// The local backend over scripted nodes (scripted_node.h, in place of the
// node layer's system side), so the library's node calls, board
// records, grabber handles, grab path and streaming thread run against
// nodes whose every answer a test sets: retries on status 3, no signal,
// other statuses, buffer sizes, the frame pool, mode changes, the mode table,
// opening by serial and grabber name, and answers out of bounds.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "capkit/capkit.h"
#include "kslcom.h"
#include "scripted_node.h"

using namespace scripted;

namespace {

class Scripted : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Cleared on both sides of a test, so nodes, scripts and counters of one never reach the
        // next. The library is shut down before its nodes are taken away in TearDown.
        reset();
        capkit_init();
    }
    void TearDown() override
    {
        capkit_deinit();
        reset();
    }
};

// Each row scripts the statuses of successive grabs and counts how many the library asked for.
// Status 3 is tried again at most twice, so {3, 3, 3, 0} ends after three grabs and its 0 is never
// reached.
TEST_F(Scripted, SingleGrabsRetryBusyTwiceAndPassOtherStatusesOn)
{
    const struct {
        const char *what;
        std::vector<int32_t> statuses;
        bool delivered;
        int grabs;
    } cases[] = {
        {"good at once", {0}, true, 1},
        {"busy, then good", {3, 0}, true, 2},
        {"busy twice, then good", {3, 3, 0}, true, 3},
        {"busy three times: given up", {3, 3, 3, 0}, false, 3},
        {"another status: no retry", {6, 0}, false, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FakeNode &n = add("/dev/kestrel5", "SER1");
        for (int32_t s : c.statuses)
            n.script.push_back(Outcome{s});
        CapkitGrabber *g = capkit_open_location("id:5");
        ASSERT_NE(g, nullptr);
        CapkitFrame *f = capkit_grab_frame(g, KSLCOM_I420, nullptr);
        EXPECT_EQ(f != nullptr, c.delivered);
        EXPECT_EQ(with_node("kestrel5", [](FakeNode &x) { return x.grabs; }), c.grabs);
        if (f) {
            // I420 takes 12 bits a pixel, so 640 x 480 gives 460800 bytes.
            EXPECT_EQ(f->length, 640u * 480 * 3 / 2);
            EXPECT_EQ(f->status, 0);
        }
        capkit_release_frame(g, f);
        capkit_close(g);
        // The next row adds the same path again, and its grab count has to start from zero.
        reset();
    }
}

// A busy status is retried only while the source still has a mode. Here the mode read fails after
// the first status 3, so the grab ends there, with a count of 1 instead of 3.
TEST_F(Scripted, BusyWithoutAModeAnyMoreIsNoSignal)
{
    FakeNode &n = add("/dev/kestrel5", "SER1");
    n.script = {Outcome{3}};
    CapkitGrabber *g = capkit_open_location("id:5");
    ASSERT_NE(g, nullptr);
    CapkitMode m;
    capkit_get_video_mode(g, &m); // cached
    // Made to fail only after the mode was read once, so a grab that relied on the remembered mode
    // would go on retrying and show in the count.
    with_node("kestrel5", [](FakeNode &x) { return x.mode_fails = true; });
    EXPECT_EQ(capkit_grab_frame(g, KSLCOM_I420, nullptr), nullptr);
    EXPECT_EQ(with_node("kestrel5", [](FakeNode &x) { return x.grabs; }), 1);
    capkit_close(g);
}

TEST_F(Scripted, OutOfBoundsAnswersAreNotTaken)
{
    // A serial of 32 bytes without its NUL, a product name of 256.
    FakeNode &n = add("/dev/kestrel5", "");
    memset(n.serial, 'S', sizeof(n.serial));
    memset(n.props[CAPKIT_PROPERTY_PRODUCT_NAME].text, 'N', 256);
    // A length beyond the buffer the grab was given.
    n.script = {Outcome{0, 64 * 1024 * 1024}};
    CapkitGrabber *g = capkit_open_location("id:5");
    ASSERT_NE(g, nullptr);
    // The last of the 32 bytes gives way to the terminator, which leaves 31 characters. The
    // product name loses one of its 256 in the same way.
    EXPECT_EQ(std::string(capkit_get_serial(g)), std::string(31, 'S'));
    EXPECT_EQ(std::string(capkit_get_product_name(g)), std::string(255, 'N'));
    // The status is 0, yet the claimed 64 MiB is far more than a 640 x 480 buffer holds, so the
    // frame is refused. That uses up the script, and the next grab succeeds on the same handle.
    EXPECT_EQ(capkit_grab_frame(g, KSLCOM_I420, nullptr), nullptr);
    CapkitFrame *f = capkit_grab_frame(g, KSLCOM_I420, nullptr);
    ASSERT_NE(f, nullptr) << "the next grab is good";
    capkit_release_frame(g, f);
    capkit_close(g);

    // Boards: a count beyond any board, a name without its NUL.
    FakeNode &b = add("/dev/morvaneboard0", "SER1");
    b.video_count = 1u << 30;
    // The count alone makes the open fail. The same node is then given a count of 1, which opens.
    EXPECT_EQ(capkit_board_open_index(0), nullptr);
    with_node("morvaneboard0", [](FakeNode &x) {
        x.video_count = 1;
        x.video_names = {std::string(32, 'k')};
        return 0;
    });
    CapkitBoard *board = capkit_board_open_index(0);
    ASSERT_NE(board, nullptr);
    EXPECT_EQ(capkit_board_video_count(board), 1);
    // The board itself opens with such a name. Only the grabber behind it cannot be opened, as 32
    // characters leave no room for a terminator.
    EXPECT_EQ(capkit_board_open_video_grabber(board, 0), nullptr);
    capkit_board_release(board);
}

TEST_F(Scripted, MissingNodesOpenNothing)
{
    EXPECT_EQ(capkit_open_location("local:"), nullptr);
    EXPECT_EQ(capkit_open_location("id:3"), nullptr);
    EXPECT_EQ(capkit_local_count(), 0);
    add("/dev/kestrel3", ""); // no serial: no handle
    EXPECT_EQ(capkit_open_location("id:3"), nullptr);
}

// The buffer the default rule asks for, seen by a caller's allocator that
// gives no size of its own.
struct SizeSeen {
    // Stays 0 when the allocator is not called. No row expects 0, so a grab that bypassed it would
    // fail the comparison.
    uint32_t last = 0;
    static void *alloc(void *user, uint32_t size)
    {
        static_cast<SizeSeen *>(user)->last = size;
        // A request for 0 bytes still gets a pointer, so null can only mean that memory ran out.
        return malloc(size ? size : 1);
    }
    static void release(void *, void *buffer) { free(buffer); }
};

TEST_F(Scripted, DefaultSizeRuleByKind)
{
    const CapkitRect crop{10, 10, 100, 50};
    const struct {
        const char *what;
        uint32_t transfer; // property 29; 0: not answered
        uint32_t format;
        CapkitMode mode;
        const CapkitRect *crop;
        // Bytes the allocator must be asked for. Tight: 641 * 481 * 12 / 8 is 462481, rounded
        // down. Whole pages: 461520 bytes need 113 pages of 4096, which is 462848. Built-in: 481
        // lines become 512, and 641 pixels become 672 in steps of 32 or 656 in steps of 16. The
        // crop's width of 100 becomes 96.
        uint32_t size;
    } cases[] = {
        {"USB: tight", 1, KSLCOM_I420, {641, 481, 0}, nullptr, 641u * 481 * 12 / 8},
        {"PCI: whole pages", 2, KSLCOM_I420, {641, 480, 0}, nullptr, 462848},
        {"built-in, 12 bits: 32 lines, 32 pixels", 3, KSLCOM_I420, {641, 481, 0}, nullptr, 672u * 512 * 12 / 8},
        {"built-in, 16 bits: 32 lines, 16 pixels", 3, KSLCOM_YUY2, {641, 481, 0}, nullptr, 656u * 512 * 2},
        {"compressed", 1, KSLCOM_COMPRESSED_YUY2, {640, 480, 0}, nullptr, 1379u * 1028 + 64},
        // Also on a handle that has not read its mode yet.
        {"crop normalised against the mode", 1, KSLCOM_I420, {640, 480, 0}, &crop, 96u * 50 * 12 / 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FakeNode &n = add("/dev/kestrel5", "SER1", c.transfer);
        n.mode = c.mode;
        CapkitGrabber *g = capkit_open_location("id:5");
        ASSERT_NE(g, nullptr);
        SizeSeen seen;
        // The null third callback leaves the size to the library's default rule, which is what the
        // table checks.
        const CapkitAllocCallbacks alloc = {SizeSeen::alloc, SizeSeen::release, nullptr};
        capkit_set_alloc(g, &alloc, &seen);
        CapkitFrame *f = capkit_grab_frame(g, c.format, c.crop);
        EXPECT_EQ(seen.last, c.size);
        capkit_release_frame(g, f);
        capkit_close(g);
        reset();
    }
}

TEST_F(Scripted, PoolReusesFramesOfTheSameSizeOnly)
{
    add("/dev/kestrel5", "SER1");
    CapkitGrabber *g = capkit_open_location("id:5");
    ASSERT_NE(g, nullptr);
    CapkitFrame *a = capkit_grab_frame(g, KSLCOM_I420, nullptr);
    ASSERT_NE(a, nullptr);
    // The address is kept before the release, because the frame must not be touched through a
    // afterwards.
    uint8_t *data = a->data;
    capkit_release_frame(g, a);
    CapkitFrame *b = capkit_grab_frame(g, KSLCOM_I420, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->data, data) << "taken from the pool";
    EXPECT_EQ(b->length, 640u * 480 * 3 / 2) << "header filled anew";
    capkit_release_frame(g, b);
    capkit_close(g); // the pool is freed (the sanitizers see a leak otherwise)
}

// The streaming thread's view, recorded.
struct Stream {
    // Guards all the fields below: the callbacks write them on the streaming thread while the test
    // reads them on its own.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<CapkitMode> modes;
    std::vector<int> errors;
    int frames = 0;
    static void mode(void *user, const CapkitMode *m)
    {
        auto *s = static_cast<Stream *>(user);
        std::lock_guard<std::mutex> l(s->lock);
        s->modes.push_back(*m);
        s->changed.notify_all();
    }
    // Only counts. The frame is not kept, so its pointer is not used after the return.
    static int frame(void *user, CapkitFrame *)
    {
        auto *s = static_cast<Stream *>(user);
        std::lock_guard<std::mutex> l(s->lock);
        s->frames++;
        s->changed.notify_all();
        return 0; // the SDK gives it back
    }
    static void error(void *user, int status)
    {
        auto *s = static_cast<Stream *>(user);
        std::lock_guard<std::mutex> l(s->lock);
        s->errors.push_back(status);
        s->changed.notify_all();
    }
    // Waits until pred holds, for at most 30 seconds, and returns whether it did, so a stalled
    // stream fails a test instead of hanging it. pred runs with lock held: it may read the fields
    // directly but must not lock again.
    template <class P> bool wait(P pred)
    {
        std::unique_lock<std::mutex> l(lock);
        return changed.wait_for(l, std::chrono::seconds(30), pred);
    }
};

// Opens location and streams I420 into s, or returns null with nothing left open. The callbacks
// are set before the start so that the first mode report is not missed. s must outlive the stream,
// as they write to it.
CapkitGrabber *start_stream(Stream &s, const char *location)
{
    CapkitGrabber *g = capkit_open_location(location);
    if (!g)
        return nullptr;
    const CapkitGrabCallbacks cb = {Stream::mode, Stream::frame, Stream::error};
    capkit_set_grab_callbacks_ex(g, &cb, &s);
    if (!capkit_start(g, KSLCOM_I420, nullptr)) {
        capkit_close(g);
        return nullptr;
    }
    return g;
}

// The stream allows one retry more than a single grab: 3, 3, 3, 0 delivers a frame, while a fourth
// 3 in a row is reported once as error 3. Status 6 is reported without a retry, which makes the
// errors 3 and then 6.
TEST_F(Scripted, StreamRetriesBusyThreeTimesAndReportsWhatFails)
{
    FakeNode &n = add("/dev/kestrel5", "SER1");
    n.script = {Outcome{3}, Outcome{3}, Outcome{3}, Outcome{0}, // three retries: delivered
                Outcome{3}, Outcome{3}, Outcome{3}, Outcome{3}, // four: given up with 3
                Outcome{6}};                                    // another status, as it is
    Stream s;
    CapkitGrabber *g = start_stream(s, "id:5");
    ASSERT_NE(g, nullptr);
    EXPECT_TRUE(s.wait([&] { return s.errors.size() >= 2; }));
    // Stopped before the lock is taken, because the callbacks need that same lock to finish.
    capkit_stop(g);
    std::lock_guard<std::mutex> l(s.lock);
    ASSERT_GE(s.errors.size(), 2u);
    EXPECT_EQ(s.errors[0], 3);
    EXPECT_EQ(s.errors[1], 6);
    EXPECT_GE(s.frames, 1);
    ASSERT_FALSE(s.modes.empty());
    EXPECT_EQ(s.modes[0].width, 640) << "the mode known at the start";
    capkit_close(g);
}

// A mode of zero size stands for no signal. It is announced like any other mode, so the list ends
// up with width 0 and then 800, and the error list stays empty.
TEST_F(Scripted, NoSignalIsPolledQuietlyUntilAModeComes)
{
    FakeNode &n = add("/dev/kestrel5", "SER1");
    n.mode = {0, 0, 0};
    Stream s;
    CapkitGrabber *g = start_stream(s, "id:5");
    ASSERT_NE(g, nullptr);
    // Several mode reads with no grab show that the thread keeps polling. This has to be seen
    // before the mode is set, since grabs begin then.
    EXPECT_TRUE(wait_node("kestrel5", [](FakeNode &x) { return x.mode_reads >= 4; }));
    EXPECT_EQ(with_node("kestrel5", [](FakeNode &x) { return x.grabs; }), 0) << "no grab without a mode";
    with_node("kestrel5", [](FakeNode &x) { return x.mode = {800, 600, 60000}; });
    EXPECT_TRUE(s.wait([&] { return s.frames >= 2; }));
    capkit_stop(g);
    std::lock_guard<std::mutex> l(s.lock);
    EXPECT_TRUE(s.errors.empty()) << "no signal is never an error";
    ASSERT_EQ(s.modes.size(), 2u);
    EXPECT_EQ(s.modes[0].width, 0);
    EXPECT_EQ(s.modes[1].width, 800);
    capkit_close(g);
}

TEST_F(Scripted, ModeChangesNeedARateDifferenceOf500)
{
    FakeNode &n = add("/dev/kestrel5", "SER1");
    const CapkitMode base{640, 480, 25000};
    n.mode = base;
    // The step back to 25000 matters: straight after 25499, a rate of 25500 would be only 1 away
    // from the frame before. This way it is 500 away from both the last frame and the last
    // reported mode.
    n.script = {Outcome{0, -1, base}, Outcome{0, -1, {640, 480, 25499}}, Outcome{0, -1, {640, 480, 25000}},
                Outcome{0, -1, {640, 480, 25500}}};
    Stream s;
    CapkitGrabber *g = start_stream(s, "id:5");
    ASSERT_NE(g, nullptr);
    EXPECT_TRUE(s.wait([&] { return s.frames >= 4; }));
    capkit_stop(g);
    std::lock_guard<std::mutex> l(s.lock);
    // At least two, because the stream runs on past the script and may report further modes. Only
    // the first two are fixed.
    ASSERT_GE(s.modes.size(), 2u);
    EXPECT_EQ(s.modes[0].rate, 25000);
    EXPECT_EQ(s.modes[1].rate, 25500) << "499 is the same mode, 500 another";
    capkit_close(g);
}

// A source going from 1080i60 to 1080p60 keeps the mode's size and rate:
// the scan type in the node's current-mode details makes it a new mode, so
// the consumer reads them again.
TEST_F(Scripted, AChangeOfScanTypeAloneIsAModeChange)
{
    FakeNode &n = add("/dev/kestrel5", "SER1");
    n.mode = {1920, 1080, 60000};
    n.props[CAPKIT_PROPERTY_CURRENT_MODE].mode_entry.flags = CAPKIT_MODE_ENTRY_INTERLACED;
    Stream s;
    CapkitGrabber *g = start_stream(s, "id:5");
    ASSERT_NE(g, nullptr);
    // Frames must arrive while the flag is still set, so that the interlaced mode is the one
    // announced first.
    EXPECT_TRUE(s.wait([&] { return s.frames >= 2; }));
    with_node("kestrel5", [](FakeNode &x) { return x.props[CAPKIT_PROPERTY_CURRENT_MODE].mode_entry.flags = 0; });
    EXPECT_TRUE(s.wait([&] { return s.modes.size() >= 2; }));
    // The count is copied under the lock, as the stream is still running. Three more frames are
    // then awaited, so an announcement repeated for every frame would break the exact count of two
    // below.
    const int frames = [&] {
        std::lock_guard<std::mutex> l(s.lock);
        return s.frames;
    }();
    EXPECT_TRUE(s.wait([&] { return s.frames >= frames + 3; }));
    capkit_stop(g);
    std::lock_guard<std::mutex> l(s.lock);
    ASSERT_EQ(s.modes.size(), 2u) << "announced once more, once";
    // Size and rate compare equal, so the second announcement can only come from the scan type.
    EXPECT_TRUE(capkit_mode_equal(&s.modes[0], &s.modes[1]));
    EXPECT_EQ(s.modes[1].width, 1920);
    capkit_close(g);
}

TEST_F(Scripted, RateChangeEndsAPacingWait)
{
    add("/dev/kestrel5", "SER1");
    Stream s;
    // Opened by hand instead of through start_stream, because the rate limit has to be in place
    // before the first grab.
    CapkitGrabber *g = capkit_open_location("id:5");
    ASSERT_NE(g, nullptr);
    const CapkitGrabCallbacks cb = {Stream::mode, Stream::frame, Stream::error};
    capkit_set_grab_callbacks_ex(g, &cb, &s);
    capkit_set_max_fps(g, 0.001); // the second grab is due in 1000 s
    ASSERT_TRUE(capkit_start(g, KSLCOM_I420, nullptr));
    EXPECT_TRUE(s.wait([&] { return s.frames >= 1; }));
    EXPECT_TRUE(wait_node("kestrel5", [](FakeNode &x) { return x.grabs == 1; }));
    capkit_set_max_fps(g, 0); // wakes the wait: back to back from now
    // Stream::wait gives up after 30 seconds, far less than the 1000 second interval, so these
    // frames arrive only if the pacing wait was cut short.
    EXPECT_TRUE(s.wait([&] { return s.frames >= 3; }));
    // Slowed down again so that the stop can meet a thread in a long wait.
    capkit_set_max_fps(g, 0.001);
    capkit_stop(g); // also ends a wait at once
    capkit_close(g);
}

// Indices 0 to 7 are user entries and those from 8 on are standard ones. Reading keeps only
// entries in use and ends the standard part at the first index that is not there. Writing always
// fills all eight user places.
TEST_F(Scripted, ModeTableReadAndWrittenEntryByEntry)
{
    FakeNode &n = add("/dev/kestrel5", "SER1");
    auto entry = [](uint16_t w, bool used) {
        CapkitModeEntry e{};
        e.width = w;
        e.flags = used ? CAPKIT_MODE_ENTRY_IN_USE : 0;
        return e;
    };
    // Only 1 and 6 are in use, so the table read back has two user entries and user[1] is the one
    // of width 106.
    for (uint32_t i = 0; i < 8; i++)
        n.mode_table[i] = entry(uint16_t(100 + i), i == 1 || i == 6);
    // Entry 9 is there but not in use: it is skipped without ending the list. This leaves 8, 10
    // and 11, so standard[2] has width 1011.
    for (uint32_t i = 8; i < 12; i++)
        n.mode_table[i] = entry(uint16_t(1000 + i), i != 9);
    n.mode_table[13] = entry(2000, true); // after the gap: not read
    CapkitGrabber *g = capkit_open_location("id:5");
    ASSERT_NE(g, nullptr);
    CapkitModeTable *t = capkit_get_mode_table(g);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->user_count, 2);
    ASSERT_EQ(t->standard_count, 3);
    EXPECT_EQ(t->user[1].width, 106);
    EXPECT_EQ(t->standard[2].width, 1011);

    CapkitModeEntry users[3] = {entry(1, true), entry(2, true), entry(3, true)};
    CapkitModeEntry standards[2] = {entry(10, true), entry(11, true)};
    const CapkitModeTable mine{users, standards, 3, 2};
    EXPECT_TRUE(capkit_set_mode_table(g, &mine));
    with_node("kestrel5", [](FakeNode &x) {
        // Three users, five cleared places and two standards make ten writes. The standards start
        // at 8, which puts the second one, of width 11, at index 9.
        EXPECT_EQ(x.written.size(), 10u);
        EXPECT_EQ(x.written[2].width, 3);
        for (uint32_t i = 3; i < 8; i++)
            EXPECT_EQ(x.written[i].width | x.written[i].flags, 0u) << i;
        EXPECT_EQ(x.written[9].width, 11);
        return 0;
    });
    capkit_free(t);
    // A missing index among the first eight is an error, unlike the gap at 12, which merely ended
    // the standard entries.
    with_node("kestrel5", [](FakeNode &x) { return x.mode_table.erase(3); });
    EXPECT_EQ(capkit_get_mode_table(g), nullptr) << "a user entry that cannot be read fails the table";
    capkit_close(g);
}

TEST_F(Scripted, SerialAndGrabberName)
{
    // Makes a node one of several grabbers on a device: the capability bit is what gives the name
    // part of a location its meaning.
    auto multi = [](FakeNode &n, const char *name) {
        CapkitPropertyValue caps{}, v{};
        caps.u32 = CAPKIT_CAP_MULTI_GRABBER;
        strcpy(v.text, name);
        n.props[CAPKIT_PROPERTY_CAPABILITIES] = caps;
        n.props[CAPKIT_PROPERTY_GRABBER_NAME] = v;
    };
    multi(add("/dev/kestrel9", "MRL0042"), "A");
    multi(add("/dev/kestrel8", "MRL0042"), "B");
    add("/dev/kestrel2", "VGA0007");
    const struct {
        const char *location;
        const char *node; // null: none
    } cases[] = {
        {"local:MRL0042", "kestrel9"}, // from 63 down
        {"local:MRL0042.B", "kestrel8"},
        {"local:MRL0042.C", nullptr},
        {"local:MRL", "kestrel9"},       // a prefix of the serial
        {"local:VGA0007.X", "kestrel2"}, // one grabber: the name part is ignored
        {"local:VGA0008", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.location);
        CapkitGrabber *g = capkit_open_location(c.location);
        // Checks both ways: a handle where a node is expected, and none where the table holds
        // null.
        ASSERT_EQ(g != nullptr, c.node != nullptr);
        if (!g)
            continue;
        EXPECT_STREQ(capkit_node_get_name(capkit_local_get_node(g)), c.node);
        capkit_close(g);
    }
    // Kinds by serial when the transfer kind is not answered.
    CapkitGrabber *pci = capkit_open_location("local:MRL0042.B");
    CapkitGrabber *builtin = capkit_open_location("local:VGA0007");
    // Neither node was given a transfer kind, so it follows from the serial: MRL0042 counts as PCI
    // and VGA0007 as built-in.
    EXPECT_EQ(CAPKIT_KIND(capkit_get_caps(pci)), unsigned(CAPKIT_KIND_PCI));
    // The grabber name is part of the id, as both MRL0042 nodes share one serial.
    EXPECT_STREQ(capkit_get_unique_id(pci), "MRL0042.B");
    EXPECT_EQ(CAPKIT_KIND(capkit_get_caps(builtin)), unsigned(CAPKIT_KIND_BUILTIN));
    EXPECT_STREQ(capkit_get_bus_name(builtin), "Built-in");
    capkit_close(pci);
    capkit_close(builtin);
}

} // namespace

/*
 * Runs the shared-memory library end to end: a writer publishes frames and sound under a channel
 * name, and readers open that name, lock frames and query audio. A Channel object creates and
 * opens the writer and hands out readers, and the channel lasts as long as that writer. Frame
 * bytes follow from the commit and audio samples from their position, so a result shows which data
 * it came from. One test forks a reader and kills it; the last group maps the segment directly and
 * spoils its header and tables.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../src/segment.h"
#include "libshm.h"

namespace {

// Process id and counter keep names apart, both between test runs going on at once and between
// channels of one run, for example test-video-4711-0.
std::string unique_name(const char* what)
{
    static int counter = 0;
    return std::string("test-") + what + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

// These deleters let the smart pointers below end handles through the library, so a test that
// stops at a failed ASSERT still removes its channel and leaves the reader table.
struct WriterDeleter {
    void operator()(shm_writer_t* w) const { shm_writer_destroy(w); }
};
struct ReaderDeleter {
    void operator()(shm_reader_t* r) const { shm_reader_close(r); }
};
using Writer = std::unique_ptr<shm_writer_t, WriterDeleter>;
using Reader = std::unique_ptr<shm_reader_t, ReaderDeleter>;

// A channel of small frames with audio; removed when the writer goes.
struct Channel {
    // Must stay declared before writer: members are initialised in this order, and the writer is
    // created from the finished name.
    std::string name;
    Writer writer;
    // Must match the size of the latest open, because commit() fills by it. A test that reopens
    // with another size and goes on committing has to update them.
    int width, height, rate;

    // The final 4 passed to create is the size of the reader table, which ReaderTableIsBounded
    // fills. A width and height of 0 give a channel without video, and a rate of 0 one without
    // audio.
    explicit Channel(const char* what, int w = 64, int h = 48, int queue = 4, int r = 48000)
        : name(unique_name(what)), writer(shm_writer_create(name.c_str(), queue, 10, 4)), width(w), height(h),
          rate(r)
    {
        // EXPECT is used because ASSERT returns from the function, which a constructor does not
        // allow.
        EXPECT_TRUE(writer);
        EXPECT_EQ(0, shm_writer_open(writer.get(), w, h, SHM_PIXEL_FORMAT_I420, r));
    }

    // Makes a new handle, and so a new entry in the reader table, on each call. The pointer is
    // empty when the open fails.
    Reader reader() const { return Reader(shm_reader_open(name.c_str())); }

    // Commits one frame whose bytes are all `fill`.
    int commit(int64_t ts, uint8_t fill)
    {
        shm_video_buffer_t f{};
        f.width = width;
        f.height = height;
        // A positive result means no slot is free and a negative one is an error; both go back to
        // the caller unchanged, with nothing left open.
        int rc = shm_writer_open_video_buffer(writer.get(), &f);
        if (rc != 0)
            return rc;
        memset(f.data[0], fill, size_t(width) * height * 3 / 2);
        // Set before the close, because closing is what publishes the record with its stamp.
        f.timestamp = ts;
        return shm_writer_close_video_buffer(writer.get(), &f);
    }
};

// Reads the three planes as one run from data[0], 4608 bytes for 64 by 48. An empty record has no
// bytes to compare and gives true, so callers first assert its width or timestamp.
bool all_bytes(const shm_video_buffer_t& f, uint8_t value)
{
    size_t n = size_t(f.width) * f.height * 3 / 2;
    for (size_t i = 0; i < n; i++)
        if (f.data[0][i] != value)
            return false;
    return true;
}

// The return code is dropped: when nothing was locked the record stays zeroed, and tests see that
// as width 0. On success the caller holds a lock and has to release it or close the reader.
shm_video_buffer_t lock(shm_reader_t* r, shm_video_lookup_mode_t mode, int64_t wanted = 0)
{
    shm_video_buffer_t f{};
    f.timestamp = wanted;
    shm_reader_lock_video(r, &f, mode);
    return f;
}

// The -1 defaults cannot pass for a real count, rate or time, so an output left unwritten shows
// up.
struct Check {
    int fps = -1, consumers = -1, value = 0;
    int64_t access = -1;
};

// For writers whose check should succeed. Tests that expect a failure call shm_writer_check
// themselves.
Check check(shm_writer_t* w)
{
    Check c;
    EXPECT_EQ(0, shm_writer_check(w, &c.fps, &c.consumers, &c.access, &c.value));
    return c;
}

} // namespace

TEST(ShmNames, OnlySafeNamesBecomeChannels)
{
    // The length limit is tried on both sides: exactly SHM_MAX_NAME_LENGTH characters pass and one
    // more is refused.
    const struct {
        std::string name;
        bool ok;
    } cases[] = {
        {"cam1", true},
        {"channel-3_preview", true},
        {std::string(SHM_MAX_NAME_LENGTH, 'n'), true},
        {"", false},
        {"a/b", false},
        {"/abs", false},
        {"..", false},
        {"x..y", false},
        {std::string(SHM_MAX_NAME_LENGTH + 1, 'n'), false},
    };
    for (const auto& c : cases) {
        // Goes out of scope at the end of each pass, so an accepted name does not stay behind.
        Writer w(shm_writer_create(c.name.c_str(), 4, 10, 4));
        EXPECT_EQ(c.ok, bool(w)) << c.name;
        // The reader has to refuse the same names by itself, as it can be called without a writer.
        if (!c.ok) {
            EXPECT_EQ(nullptr, shm_reader_open(c.name.c_str())) << c.name;
        }
    }
    EXPECT_EQ(nullptr, shm_writer_create(nullptr, 4, 10, 4));
    EXPECT_EQ(nullptr, shm_reader_open(nullptr));
}

TEST(ShmVideo, ReaderSeesFormatFramesAndTimestamps)
{
    Channel ch("video", 64, 48, 4);
    Reader r = ch.reader();
    ASSERT_TRUE(r);
    EXPECT_TRUE(shm_reader_is_ready(r.get()));

    shm_reader_format_t fmt;
    ASSERT_EQ(0, shm_reader_get_format(r.get(), &fmt));
    EXPECT_EQ(1, fmt.valid);
    EXPECT_EQ(1, fmt.has_video);
    EXPECT_EQ(64, fmt.width);
    EXPECT_EQ(48, fmt.height);
    EXPECT_EQ(4, fmt.timestamp_count);
    EXPECT_EQ(1, fmt.has_audio);
    EXPECT_EQ(48000, fmt.sample_rate);
    EXPECT_EQ(2, fmt.channels);

    // Nothing committed yet: nothing to lock, status not meaningful.
    shm_video_buffer_t none = lock(r.get(), SHM_VIDEO_LOOKUP_NEWEST);
    EXPECT_EQ(0, none.width);
    EXPECT_EQ(nullptr, none.data[0]);
    shm_video_status_t st;
    shm_reader_get_video_status(r.get(), &st);
    EXPECT_EQ(0, st.valid);

    // Six frames go into four slots, so those at 1000000 and 1040000 are overwritten. What is left
    // runs from 1080000 to 1200000, with fill bytes 12 to 15.
    for (int i = 0; i < 6; i++)
        ASSERT_EQ(0, ch.commit(1000000 + i * 40000, uint8_t(10 + i)));

    int64_t ts[8];
    // There is room for eight stamps but just the four in the ring come back, oldest first.
    ASSERT_EQ(4, shm_reader_get_video_timestamps(r.get(), ts, 8));
    EXPECT_EQ((std::vector<int64_t>{1080000, 1120000, 1160000, 1200000}), std::vector<int64_t>(ts, ts + 4));
    // With too little room the newest stamps are kept, still in rising order.
    ASSERT_EQ(2, shm_reader_get_video_timestamps(r.get(), ts, 2));
    EXPECT_EQ(1160000, ts[0]);
    EXPECT_EQ(1200000, ts[1]);

    shm_reader_get_video_status(r.get(), &st);
    EXPECT_EQ(1, st.valid);
    // The four stamps left are all 40000 apart, so the interval is exact and the jitter is 0.
    EXPECT_EQ(40000, st.frame_interval);
    EXPECT_EQ(0, st.interval_jitter);
    EXPECT_EQ(4, st.frame_count);

    // NEWEST ignores the wanted time. NEAREST goes by distance: 1125000 is 5000 from 1120000 and
    // 35000 from 1160000, so the earlier frame wins. Times outside the ring give its first or last
    // frame.
    const struct {
        shm_video_lookup_mode_t mode;
        int64_t wanted;
        int64_t got;
    } lookups[] = {
        {SHM_VIDEO_LOOKUP_NEWEST, 0, 1200000},
        {SHM_VIDEO_LOOKUP_NEWEST, 1080000, 1200000},
        {SHM_VIDEO_LOOKUP_NEAREST, 1125000, 1120000},
        {SHM_VIDEO_LOOKUP_NEAREST, 1150000, 1160000},
        {SHM_VIDEO_LOOKUP_NEAREST, 1140000, 1160000}, // a tie goes to the newer frame
        {SHM_VIDEO_LOOKUP_NEAREST, 1, 1080000},
        {SHM_VIDEO_LOOKUP_NEAREST, 9000000, 1200000},
    };
    for (const auto& l : lookups) {
        shm_video_buffer_t f = lock(r.get(), l.mode, l.wanted);
        ASSERT_EQ(64, f.width) << l.wanted;
        EXPECT_EQ(48, f.height);
        EXPECT_EQ(l.got, f.timestamp) << l.wanted;
        EXPECT_EQ(64, f.linesize[0]);
        EXPECT_EQ(32, f.linesize[1]);
        EXPECT_EQ(32, f.linesize[2]);
        // The planes are packed without gaps: 3072 luma bytes, then 32 * 24 = 768 bytes for each
        // chroma plane. The fills and comparisons that use data[0] alone depend on this.
        EXPECT_EQ(f.data[0] + 64 * 48, f.data[1]);
        EXPECT_EQ(f.data[1] + 32 * 24, f.data[2]);
        EXPECT_EQ(nullptr, f.data[3]);
        // Works the fill byte back from the stamp: 1120000 gives 10 + 120000 / 40000 = 13, the
        // value committed with i = 3.
        EXPECT_TRUE(all_bytes(f, uint8_t(10 + (l.got - 1000000) / 40000)));
        EXPECT_EQ(0, shm_reader_unlock_video(r.get(), &f));
    }
}

TEST(ShmVideo, LockedFramesAreNeverOverwritten)
{
    // Three slots, so two held frames leave exactly one for the writer.
    Channel ch("locks", 32, 16, 3);
    Reader r = ch.reader();
    ASSERT_TRUE(r);
    ASSERT_EQ(0, ch.commit(100, 1));
    ASSERT_EQ(0, ch.commit(200, 2));
    ASSERT_EQ(0, ch.commit(300, 3));
    shm_video_buffer_t a = lock(r.get(), SHM_VIDEO_LOOKUP_NEAREST, 100);
    shm_video_buffer_t b = lock(r.get(), SHM_VIDEO_LOOKUP_NEAREST, 200);
    ASSERT_EQ(100, a.timestamp);
    ASSERT_EQ(200, b.timestamp);

    // One slot left: the writer cycles through it and never touches the held two.
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(0, ch.commit(400 + i, uint8_t(50 + i)));
    EXPECT_TRUE(all_bytes(a, 1));
    EXPECT_TRUE(all_bytes(b, 2));

    // Locking the last free frame leaves the writer nothing: it is told so, not blocked.
    shm_video_buffer_t c = lock(r.get(), SHM_VIDEO_LOOKUP_NEWEST);
    // The last of the twenty commits, 400 + 19; its fill byte is 50 + 19 = 69.
    ASSERT_EQ(419, c.timestamp);
    shm_video_buffer_t f{};
    // The 1 tells "nothing free now" apart from the negative error codes.
    EXPECT_EQ(1, shm_writer_open_video_buffer(ch.writer.get(), &f));

    ASSERT_EQ(0, shm_reader_unlock_video(r.get(), &a));
    EXPECT_EQ(-EINVAL, shm_reader_unlock_video(r.get(), &a)); // a second unlock is refused
    // Only the slot of a is free, so this frame must land there and leave b and c as they were.
    ASSERT_EQ(0, ch.commit(500, 9));
    EXPECT_TRUE(all_bytes(b, 2));
    EXPECT_TRUE(all_bytes(c, uint8_t(50 + 19)));

    // A frame locked twice stays until both locks are gone.
    shm_video_buffer_t d = lock(r.get(), SHM_VIDEO_LOOKUP_NEWEST);
    ASSERT_EQ(500, d.timestamp);
    shm_video_buffer_t c2 = lock(r.get(), SHM_VIDEO_LOOKUP_NEAREST, 419);
    ASSERT_EQ(419, c2.timestamp);
    // The frame at 419 is still held through c2, the one at 200 through b and the one at 500
    // through d, so all three slots stay taken.
    ASSERT_EQ(0, shm_reader_unlock_video(r.get(), &c));
    EXPECT_EQ(1, shm_writer_open_video_buffer(ch.writer.get(), &f));
    ASSERT_EQ(0, shm_reader_unlock_video(r.get(), &c2));
    ASSERT_EQ(0, shm_reader_unlock_video(r.get(), &b));
    ASSERT_EQ(0, shm_reader_unlock_video(r.get(), &d));
    EXPECT_EQ(0, ch.commit(600, 7));

    // Records that were not locked through this handle are refused.
    shm_video_buffer_t bogus = a;
    bogus.data[0] += 1;
    EXPECT_EQ(-EINVAL, shm_reader_unlock_video(r.get(), &bogus));
    // A record like the one a failed lock leaves behind; unlocking it gives an error and releases
    // nothing.
    shm_video_buffer_t empty{};
    EXPECT_EQ(-EINVAL, shm_reader_unlock_video(r.get(), &empty));
}

TEST(ShmVideo, ClosingAReaderReleasesItsLocks)
{
    // With two slots and both of them locked, a later commit can succeed only if the locks are
    // really gone.
    Channel ch("closelocks", 32, 16, 2);
    ASSERT_EQ(0, ch.commit(1, 1));
    ASSERT_EQ(0, ch.commit(2, 2));
    {
        // Ends with the block, without a single unlock. The two returned records are dropped on
        // purpose, so closing is the one thing that can free the slots.
        Reader r = ch.reader();
        lock(r.get(), SHM_VIDEO_LOOKUP_NEAREST, 1);
        lock(r.get(), SHM_VIDEO_LOOKUP_NEAREST, 2);
        shm_video_buffer_t f{};
        // Shows that both locks were taken; without this the commit below would prove nothing.
        EXPECT_EQ(1, shm_writer_open_video_buffer(ch.writer.get(), &f));
    }
    EXPECT_EQ(0, ch.commit(3, 3));
}

TEST(ShmVideo, WriterRejectsMisuse)
{
    Channel ch("misuse", 32, 16, 2);
    shm_video_buffer_t f{};
    EXPECT_EQ(-EINVAL, shm_writer_close_video_buffer(ch.writer.get(), &f));
    ASSERT_EQ(0, shm_writer_open_video_buffer(ch.writer.get(), &f));
    // The record must come back with the pointer it was given. A refused close leaves the buffer
    // open, which is why the cancel with the true record still works.
    shm_video_buffer_t shifted = f;
    shifted.data[0] += 16;
    EXPECT_EQ(-EINVAL, shm_writer_close_video_buffer(ch.writer.get(), &shifted));
    EXPECT_EQ(0, shm_writer_cancel_video_buffer(ch.writer.get(), &f));
    EXPECT_EQ(-EINVAL, shm_writer_close_video_buffer(ch.writer.get(), &f)); // cancelled, no longer open

    // A cancelled frame is never shown.
    Reader r = ch.reader();
    EXPECT_EQ(0, lock(r.get(), SHM_VIDEO_LOOKUP_NEWEST).width);

    // Each row has a single wrong value: negative width, zero height beside a real width, too
    // large a width, another format, a rate too low, a negative rate. Width and height both 0 are
    // accepted further down and mean no video.
    const struct {
        int w, h, fmt, rate;
    } bad[] = {{-1, 10, 0, 0}, {10, 0, 0, 0}, {20000, 10, 0, 0}, {16, 16, 1, 0}, {16, 16, 0, 999}, {16, 16, 0, -1}};
    for (const auto& b : bad)
        EXPECT_EQ(-EINVAL, shm_writer_open(ch.writer.get(), b.w, b.h, b.fmt, b.rate)) << b.w << "x" << b.h;

    // Audio-only channel: no frames to take; video-only: no audio to write.
    ASSERT_EQ(0, shm_writer_open(ch.writer.get(), 0, 0, 0, 48000));
    EXPECT_NE(0, shm_writer_open_video_buffer(ch.writer.get(), &f));
    ASSERT_EQ(0, shm_writer_open(ch.writer.get(), 32, 16, 0, 0));
    int16_t s[4] = {};
    EXPECT_NE(0, shm_writer_write_audio_buffer(ch.writer.get(), s, 2, 1));

    // Closing ends the channel but not the handle: a new reader finds nothing, while the writer
    // can still be checked. The handle r was opened before the reopens and does not count as a
    // consumer.
    shm_writer_close(ch.writer.get());
    EXPECT_NE(0, shm_writer_open_video_buffer(ch.writer.get(), &f));
    EXPECT_EQ(nullptr, ch.reader());
    Check c = check(ch.writer.get());
    EXPECT_EQ(0, c.consumers);

    // Destroying or closing a null handle does nothing; checking one returns an error.
    shm_writer_destroy(nullptr);
    shm_reader_close(nullptr);
    EXPECT_LT(shm_writer_check(nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST(ShmVideo, RingKeepsItsPromisesWhileFreshSlotsFaultIn)
{
    // Big enough that its slots are faulted in by a background thread after
    // the open returns; the checks start at once, while it is still running.
    constexpr int kSlots = 64;
    // A frame is 460800 bytes, so the 64 slots take about 29 MB. The rate of 0 leaves audio out.
    Channel ch("faultin", 640, 480, kSlots, 0);
    Reader r = ch.reader();
    ASSERT_TRUE(r);
    // A reader holding every frame: the writer still gets all the slots,
    // faulted in or not, and is told when none is left.
    std::vector<shm_video_buffer_t> held;
    // Each frame is locked right after its commit, so no slot can be reused and the 64 commits
    // must find 64 different ones.
    for (int i = 0; i < kSlots; i++) {
        ASSERT_EQ(0, ch.commit(1000 + i, uint8_t(i)));
        held.push_back(lock(r.get(), SHM_VIDEO_LOOKUP_NEWEST));
        ASSERT_EQ(1000 + i, held.back().timestamp);
    }
    shm_video_buffer_t f{};
    EXPECT_EQ(1, shm_writer_open_video_buffer(ch.writer.get(), &f));
    for (int i = 0; i < kSlots; i++) {
        // Compared after all the commits, so a slot overwritten later, by the writer or by the
        // fault-in, would show.
        EXPECT_TRUE(all_bytes(held[size_t(i)], uint8_t(i))) << i;
        shm_reader_unlock_video(r.get(), &held[size_t(i)]);
    }

    // Once the fault-in is over the ring holds all its frames again.
    int64_t stamps[kSlots];
    int64_t ts = 10000;
    bool full = false;
    // The end of the fault-in cannot be seen from here, so full rounds of 64 commits are repeated
    // with 10 ms pauses until all 64 stamps are present. After 200 rounds the test gives up.
    for (int attempt = 0; attempt < 200 && !full; attempt++) {
        for (int i = 0; i < kSlots; i++)
            ASSERT_EQ(0, ch.commit(ts++, 7));
        full = shm_reader_get_video_timestamps(r.get(), stamps, kSlots) == kSlots;
        if (!full)
            usleep(10000);
    }
    EXPECT_TRUE(full);

    // A reopen and a close while a fault-in runs stop it cleanly.
    ASSERT_EQ(0, shm_writer_open(ch.writer.get(), 1280, 720, SHM_PIXEL_FORMAT_I420, 0));
    shm_writer_close(ch.writer.get());
}

TEST(ShmVideo, ReopenMakesReadersReopenAndKeepsHeldFrames)
{
    Channel ch("reopen", 64, 32, 3);
    ASSERT_EQ(0, ch.commit(10, 0x42));
    Reader old_reader = ch.reader();
    ASSERT_TRUE(old_reader);
    shm_video_buffer_t held = lock(old_reader.get(), SHM_VIDEO_LOOKUP_NEWEST);
    ASSERT_EQ(64, held.width);

    // Size and rate both change. The old handle does not follow: it reports not ready and an
    // invalid format, which tells its owner to open the channel again.
    ASSERT_EQ(0, shm_writer_open(ch.writer.get(), 32, 16, 0, 44100));
    EXPECT_FALSE(shm_reader_is_ready(old_reader.get()));
    shm_reader_format_t fmt;
    shm_reader_get_format(old_reader.get(), &fmt);
    EXPECT_EQ(0, fmt.valid);
    EXPECT_EQ(0, lock(old_reader.get(), SHM_VIDEO_LOOKUP_NEWEST).width);

    Reader fresh = ch.reader();
    ASSERT_TRUE(fresh);
    shm_reader_get_format(fresh.get(), &fmt);
    EXPECT_EQ(32, fmt.width);
    EXPECT_EQ(16, fmt.height);
    EXPECT_EQ(44100, fmt.sample_rate);
    // commit() fills by these, and a slot now holds 32 by 16 pixels.
    ch.width = 32;
    ch.height = 16;
    // Ten commits go round the three new slots more than three times, so a slot shared with the
    // old picture would be overwritten.
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(0, ch.commit(20 + i, 0x11));

    // The frame locked before the reopen is still the old picture.
    EXPECT_TRUE(all_bytes(held, 0x42));
    // The old handle can still give back its frame although the channel has moved on.
    EXPECT_EQ(0, shm_reader_unlock_video(old_reader.get(), &held));
    // Leaving through the old handle must not disturb the reader of the new segment.
    old_reader.reset();
    EXPECT_TRUE(shm_reader_is_ready(fresh.get()));
}

TEST(ShmCheck, ReportsReadersAndTheirRates)
{
    Channel ch("check", 32, 16, 2);
    Check c = check(ch.writer.get());
    // Without readers the rate is 1 and not 0, because 0 already means that somebody wants every
    // frame.
    EXPECT_EQ(1, c.fps); // nobody reads
    EXPECT_EQ(0, c.consumers);
    EXPECT_EQ(0, c.access);
    // The check value has no meaning by itself. The test only compares it with earlier ones, to
    // see whether a change among the readers is noticed.
    const int v0 = c.value;

    Reader a = ch.reader();
    c = check(ch.writer.get());
    EXPECT_EQ(1, c.consumers);
    EXPECT_EQ(0, c.fps); // asked for no particular rate: every frame
    EXPECT_GT(c.access, 0);
    EXPECT_NE(v0, c.value);
    const int v1 = c.value;

    shm_reader_set_fps(a.get(), 25, 1);
    c = check(ch.writer.get());
    EXPECT_EQ(25, c.fps);
    EXPECT_NE(v1, c.value);
    const int v2 = c.value;
    shm_reader_set_fps(a.get(), 25, 1);
    EXPECT_EQ(v2, check(ch.writer.get()).value); // same rate again changes nothing

    Reader b = ch.reader();
    // 30000 / 1001 is about 29.97. The result has to cover the fastest reader, so the 30 from b
    // wins over the 25 from a.
    shm_reader_set_fps(b.get(), 30000, 1001);
    c = check(ch.writer.get());
    EXPECT_EQ(2, c.consumers);
    EXPECT_EQ(30, c.fps); // 29.97 rounds up

    // A denominator of 0 means no particular rate, so b wants every frame again and the total
    // becomes 0 in spite of the 25 from a.
    shm_reader_set_fps(b.get(), 30, 0);
    EXPECT_EQ(0, check(ch.writer.get()).fps);

    // The wish of b goes with its handle, and the 25 of a counts again.
    b.reset();
    c = check(ch.writer.get());
    EXPECT_EQ(1, c.consumers);
    EXPECT_EQ(25, c.fps);
    a.reset();
    c = check(ch.writer.get());
    EXPECT_EQ(0, c.consumers);
    EXPECT_EQ(1, c.fps);
    EXPECT_GT(c.access, 0); // the last access stays known after the readers left

    // A reopen keeps the last access and still moves the check value on.
    int before = c.value;
    // The readers have left by now, so the access time seen below can only have been carried over
    // from before the reopen.
    ASSERT_EQ(0, shm_writer_open(ch.writer.get(), 16, 16, 0, 0));
    c = check(ch.writer.get());
    EXPECT_GT(c.access, 0);
    EXPECT_NE(before, c.value);
}

TEST(ShmCheck, ReaderTableIsBounded)
{
    Channel ch("full", 16, 16, 2); // four reader entries
    std::vector<Reader> readers;
    for (int i = 0; i < 4; i++) {
        readers.push_back(ch.reader());
        ASSERT_TRUE(readers.back());
    }
    // The fifth open finds no entry and fails at once.
    EXPECT_EQ(nullptr, ch.reader());
    // One closed handle gives its entry back immediately, so the next open succeeds.
    readers.pop_back();
    EXPECT_TRUE(ch.reader());
}

// A forked child locks both slots and is killed, so nothing on its side can release them. The
// writer has to find that out and take the locks back.
TEST(ShmCheck, DeadReaderLocksAreReclaimed)
{
    Channel ch("dead", 32, 16, 2);
    ASSERT_EQ(0, ch.commit(1, 1));
    ASSERT_EQ(0, ch.commit(2, 2));
    // Lets the parent wait until the child holds its locks, without guessing a delay.
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t child = fork();
    if (child == 0) {
        // The child opens its own handle after the fork, so its entry belongs to its own process.
        shm_reader_t* r = shm_reader_open(ch.name.c_str());
        shm_reader_set_fps(r, 50, 1);
        shm_video_buffer_t a{}, b{};
        a.timestamp = 1;
        b.timestamp = 2;
        shm_reader_lock_video(r, &a, SHM_VIDEO_LOOKUP_NEAREST);
        shm_reader_lock_video(r, &b, SHM_VIDEO_LOOKUP_NEAREST);
        char ok = a.width > 0 && b.width > 0 ? 'y' : 'n';
        (void)!write(ready[1], &ok, 1);
        // Stays here until it is killed, so the child never unlocks and never returns into the
        // test framework.
        for (;;)
            pause();
    }
    // With the parent's copy of the write end closed, a child that dies early makes the read
    // return 0 instead of blocking for good.
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(1, read(ready[0], &ok, 1));
    close(ready[0]);
    ASSERT_EQ('y', ok);

    shm_video_buffer_t f{};
    // While the child lives its locks count: both slots are taken.
    EXPECT_EQ(1, shm_writer_open_video_buffer(ch.writer.get(), &f));
    Check c = check(ch.writer.get());
    EXPECT_EQ(1, c.consumers);
    EXPECT_EQ(50, c.fps);

    kill(child, SIGKILL);
    // Not reaped yet: a zombie keeps its pid but will never unlock.
    siginfo_t info;
    // Waits until the child is dead but leaves it unreaped, so its pid still exists and a plain
    // test for the pid would find it.
    ASSERT_EQ(0, waitid(P_PID, id_t(child), &info, WEXITED | WNOWAIT));
    usleep(150000); // past the writer's reclaim interval
    // Both slots were held by the child, so this works only after a lock has been taken back.
    EXPECT_EQ(0, ch.commit(3, 3));
    c = check(ch.writer.get());
    EXPECT_EQ(0, c.consumers);
    EXPECT_EQ(1, c.fps);
    // Now the zombie is collected, so it does not outlast the test.
    waitpid(child, nullptr, 0);
}

// Two writers use one name. Opening the second puts its segment behind the name, and the first
// must learn this from its check.
TEST(ShmCheck, TakeoverByAnotherWriterIsReported)
{
    Channel first("takeover", 16, 16, 2);
    Writer second(shm_writer_create(first.name.c_str(), 2, 10, 4));
    ASSERT_EQ(0, shm_writer_open(second.get(), 16, 16, 0, 0));
    usleep(1100000); // the name is looked at once a second
    int fps = 0;
    EXPECT_LT(shm_writer_check(first.writer.get(), &fps, nullptr, nullptr, nullptr), 0);
    // The first writer leaving must not remove the second one's channel.
    first.writer.reset();
    Reader r(shm_reader_open(first.name.c_str()));
    EXPECT_TRUE(r);
    EXPECT_EQ(0, shm_writer_check(second.get(), &fps, nullptr, nullptr, nullptr));
}

// ---- audio ----

namespace {

// Frames whose both samples hold their absolute position, so a copy shows where it came from.
std::vector<int16_t> ramp_audio(uint64_t from, int frames)
{
    std::vector<int16_t> s(size_t(frames) * 2);
    // Keeping 15 bits makes each sample non-negative: position 43200 is stored as 43200 - 32768 =
    // 10432. The values repeat every 32768 frames, so expected positions have to be masked in the
    // same way.
    for (int i = 0; i < frames; i++)
        s[size_t(i) * 2] = s[size_t(i) * 2 + 1] = int16_t((from + uint64_t(i)) & 0x7fff);
    return s;
}

int16_t first_sample(const std::vector<int16_t>& s) { return s[0]; }

} // namespace

TEST(ShmAudio, StatusAndBothQueryShapes)
{
    Channel ch("audio", 16, 16, 2, 48000); // ring of 1 s
    Reader r = ch.reader();
    ASSERT_TRUE(r);
    shm_audio_status_t st;
    ASSERT_EQ(0, shm_reader_get_audio_status(r.get(), 0, &st));
    // A channel with no audio yet is not an error; it reports zero frames.
    EXPECT_EQ(0u, st.frames);
    EXPECT_EQ(0, st.newest_timestamp);

    // 100 blocks of 10 ms, stamped with a little jitter: one seamless timeline.
    const int64_t t0 = 5000000000;
    // The stamps are off by 0, 700 or 1400 microseconds in turn, little enough for the blocks to
    // be joined. The end is therefore exactly t0 + 1000000 and does not follow the last stamp.
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(0, shm_writer_write_audio_buffer(ch.writer.get(), ramp_audio(uint64_t(i) * 480, 480).data(), 480,
                                                   t0 + i * 10000 + (i % 3) * 700));
    ASSERT_EQ(0, shm_reader_get_audio_status(r.get(), 0, &st));
    // 100 blocks of 480 frames fill the ring exactly, so nothing has been dropped yet.
    EXPECT_EQ(48000u, st.frames);
    EXPECT_EQ(t0, st.oldest_timestamp);
    EXPECT_EQ(t0 + 1000000, st.newest_timestamp);
    EXPECT_EQ(48000u, st.capacity);

    std::vector<int16_t> buf(4800 * 2);
    // Buffer shape: all or nothing, from exactly the timestamp.
    const struct {
        // One millisecond is 48 frames, so t0 + 250000 is position 12000, and 100 ms before the
        // end is 48000 - 4800 = 43200.
        int64_t at;
        long result;
        int first; // ring position of the first frame
    } blocks[] = {
        {t0 + 1000000 - 100000, 1, 43200}, // the newest 100 ms
        {t0, 1, 0},                        // the oldest
        {t0 + 250000, 1, 12000},
        {t0 + 1000000 - 99000, 0, 0}, // reaches past the newest
        {t0 - 10000, 0, 0},           // starts before the oldest
    };
    for (const auto& b : blocks) {
        // The ramp holds no negative samples, so -1 marks places the query did not write.
        std::fill(buf.begin(), buf.end(), -1);
        EXPECT_EQ(b.result, shm_reader_query_audio(r.get(), 0, buf.data(), 1, 4800, b.at)) << b.at - t0;
        if (b.result == 1) {
            EXPECT_EQ(int16_t(b.first & 0x7fff), first_sample(buf)) << b.at - t0;
            // The second sample of the last frame shows that the whole block was copied.
            EXPECT_EQ(int16_t((b.first + 4799) & 0x7fff), buf[4799 * 2 + 1]);
        }
    }
    // Raw shape: what is there, up to the count.
    const struct {
        // A late start gives a short result: at 990 ms the position is 47520 and 480 frames are
        // left. Too early a start moves up to the oldest audio instead of failing.
        int64_t at;
        long result;
        int first;
    } raws[] = {
        {t0 + 990000, 480, 47520},      // only 10 ms left
        {t0 - 500000, 4800, 0},         // older than everything: from the oldest
        {t0 + 1000000, 0, 0},           // nothing yet
        {t0 + 500000, 4800, 24000},
    };
    for (const auto& rw : raws) {
        EXPECT_EQ(rw.result, shm_reader_query_audio(r.get(), 3, buf.data(), 4800, 1, rw.at)) << rw.at - t0;
        if (rw.result > 0) {
            EXPECT_EQ(int16_t(rw.first & 0x7fff), first_sample(buf)) << rw.at - t0;
        }
    }
    EXPECT_EQ(-EINVAL, shm_reader_query_audio(r.get(), 7, buf.data(), 1, 4800, t0));
    EXPECT_EQ(-EINVAL, shm_reader_get_audio_status(r.get(), -1, &st));
    // The buffer has room for 4800 frames, so the call has to turn the request down before it
    // copies anything.
    EXPECT_EQ(0, shm_reader_query_audio(r.get(), 0, buf.data(), 1, 96000, t0)); // more than the ring holds
}

TEST(ShmAudio, RingWrapsAndTimelineFollowsGapsAndJumps)
{
    Channel ch("audiowrap", 0, 0, 2, 48000); // audio only, 1 s ring
    Reader r = ch.reader();
    ASSERT_TRUE(r);
    const int64_t t0 = 7000000000;
    uint64_t pos = 0;
    // 1.5 s: the ring has wrapped; the oldest half second is gone.
    for (int i = 0; i < 150; i++, pos += 480)
        shm_writer_write_audio_buffer(ch.writer.get(), ramp_audio(pos, 480).data(), 480, t0 + i * 10000);
    shm_audio_status_t st;
    ASSERT_EQ(0, shm_reader_get_audio_status(r.get(), 0, &st));
    EXPECT_EQ(48000u, st.frames);
    EXPECT_EQ(t0 + 500000, st.oldest_timestamp);
    EXPECT_EQ(t0 + 1500000, st.newest_timestamp);
    std::vector<int16_t> buf(9600 * 2);
    // Across the wrap point of the ring.
    ASSERT_EQ(1, shm_reader_query_audio(r.get(), 0, buf.data(), 1, 9600, t0 + 950000));
    // 950 ms is position 45600. The 9600 frames run to 55199 and so pass 48000, where the ring
    // starts over.
    for (int i = 0; i < 9600; i++)
        ASSERT_EQ(int16_t((45600 + i) & 0x7fff), buf[size_t(i) * 2]) << i;

    // A gap of a second beyond the threshold: the new audio keeps its own time.
    const int64_t t1 = t0 + 2500000;
    // Positions go on from 72000 although the time jumps: the earlier audio ended at t0 + 1500000,
    // a full second before t1.
    for (int i = 0; i < 10; i++, pos += 480)
        shm_writer_write_audio_buffer(ch.writer.get(), ramp_audio(pos, 480).data(), 480, t1 + i * 10000);
    ASSERT_EQ(0, shm_reader_get_audio_status(r.get(), 0, &st));
    EXPECT_EQ(t1 + 100000, st.newest_timestamp);
    ASSERT_EQ(1, shm_reader_query_audio(r.get(), 0, buf.data(), 1, 480, t1 + 50000));
    // 50 ms into the new part is 2400 frames past 72000. Counting the silent second as frames
    // would give another position.
    EXPECT_EQ(int16_t((72000 + 2400) & 0x7fff), buf[0]);

    // Time going back before the last block: the older audio is dropped, the new one is found.
    const int64_t t2 = t0 - 60000000;
    // The stamp lies a minute before t0. One timeline cannot hold both, so 480 frames are all that
    // is left afterwards.
    shm_writer_write_audio_buffer(ch.writer.get(), ramp_audio(pos, 480).data(), 480, t2);
    ASSERT_EQ(0, shm_reader_get_audio_status(r.get(), 0, &st));
    EXPECT_EQ(480u, st.frames);
    EXPECT_EQ(t2, st.oldest_timestamp);
    ASSERT_EQ(1, shm_reader_query_audio(r.get(), 0, buf.data(), 1, 480, t2));
    EXPECT_EQ(int16_t(pos & 0x7fff), buf[0]);

    // More than the ring in one block keeps its newest part.
    std::vector<int16_t> big = ramp_audio(0, 60000);
    // Of 60000 frames the first 12000 do not fit. They last 250 ms, so the oldest stamp moves on
    // by 250000 and the first sample kept is 12000.
    shm_writer_write_audio_buffer(ch.writer.get(), big.data(), 60000, t0 + 100000000);
    ASSERT_EQ(0, shm_reader_get_audio_status(r.get(), 0, &st));
    EXPECT_EQ(48000u, st.frames);
    EXPECT_EQ(t0 + 100000000 + 250000, st.oldest_timestamp);
    ASSERT_EQ(1, shm_reader_query_audio(r.get(), 0, buf.data(), 1, 480, st.oldest_timestamp));
    EXPECT_EQ(int16_t(12000), buf[0]);

    // A null pointer is an error when frames are announced, but with a count of 0 the call
    // succeeds.
    EXPECT_EQ(-EINVAL, shm_writer_write_audio_buffer(ch.writer.get(), nullptr, 10, 1));
    EXPECT_EQ(0, shm_writer_write_audio_buffer(ch.writer.get(), nullptr, 0, 1));
}

TEST(ShmAudio, ThresholdDecidesWhatIsSeamless)
{
    Channel ch("threshold", 0, 0, 2, 48000);
    Reader r = ch.reader();
    shm_writer_set_audio_threshold(ch.writer.get(), -5); // sign ignored: 5 ms
    const int64_t t0 = 9000000000;
    shm_writer_write_audio_buffer(ch.writer.get(), ramp_audio(0, 480).data(), 480, t0);
    shm_writer_write_audio_buffer(ch.writer.get(), ramp_audio(480, 480).data(), 480, t0 + 14000); // 4 ms late
    shm_writer_write_audio_buffer(ch.writer.get(), ramp_audio(960, 480).data(), 480, t0 + 40000); // 16 ms late
    shm_audio_status_t st;
    ASSERT_EQ(0, shm_reader_get_audio_status(r.get(), 0, &st));
    // The third block starts at its own stamp, t0 + 40000, and lasts 10 ms.
    EXPECT_EQ(t0 + 50000, st.newest_timestamp);
    std::vector<int16_t> buf(2);
    // The first block ends at t0 + 10000 and the second follows directly, so this time finds
    // position 480 although the stamp said 14000.
    ASSERT_EQ(1, shm_reader_query_audio(r.get(), 0, buf.data(), 1, 1, t0 + 10000));
    EXPECT_EQ(480, buf[0]); // the late block was placed seamlessly
    ASSERT_EQ(1, shm_reader_query_audio(r.get(), 0, buf.data(), 1, 1, t0 + 40000));
    EXPECT_EQ(960, buf[0]); // the later one kept its own stamp
    // The joined audio ends at t0 + 20000 and the next starts at t0 + 40000. A time between the
    // two gives the later block, not silence.
    ASSERT_EQ(1, shm_reader_query_audio(r.get(), 0, buf.data(), 1, 1, t0 + 25000));
    EXPECT_EQ(960, buf[0]); // inside the gap: the audio after it
}

// ---- segments that lie ----

namespace {

// Unmaps when the test leaves, also after a failed ASSERT. It starts as MAP_FAILED and not null
// because that is how mmap reports failure. It is handed on by pointer, since a copy would unmap
// the same range twice.
struct Mapped {
    void* p = MAP_FAILED;
    size_t size = 0;
    shmseg::Header* h() { return static_cast<shmseg::Header*>(p); }
    ~Mapped()
    {
        if (p != MAP_FAILED)
            munmap(p, size);
    }
};

// The writer's segment, mapped as someone with write access could.
void map_segment(const std::string& name, Mapped* m)
{
    // Goes round the library, which gives readers no way to change the header.
    int fd = shm_open(shmseg::object_name(name.c_str()).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(0, fstat(fd, &st));
    m->size = size_t(st.st_size);
    m->p = mmap(nullptr, m->size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    // A failed ASSERT returns from this function only, which is also why it is void and hands its
    // result back through m.
    ASSERT_NE(MAP_FAILED, m->p);
}

} // namespace

TEST(ShmHostile, MalformedHeadersAreRefused)
{
    using Mutate = std::function<void(shmseg::Header*)>;
    // Each entry spoils a valid header in one respect. The reader table case, for example, claims
    // 64 entries but starts them 64 bytes before the end, where they cannot fit.
    const struct {
        const char* what;
        Mutate mutate;
    } cases[] = {
        {"magic", [](shmseg::Header* h) { h->magic ^= 1; }},
        {"total size", [](shmseg::Header* h) { h->total_size += 4096; }},
        {"slot size", [](shmseg::Header* h) { h->slot_size *= 64; }},
        {"queue length", [](shmseg::Header* h) { h->queue_length = 255; }},
        {"plane offset", [](shmseg::Header* h) { h->plane_offset[2] = h->slot_size - 8; }},
        {"stride", [](shmseg::Header* h) { h->plane_stride[0] = 1 << 20; }},
        {"width", [](shmseg::Header* h) { h->width = 1 << 20; }},
        {"slots offset", [](shmseg::Header* h) { h->slots_offset = ~uint64_t(0) - 4095; }},
        {"misaligned table", [](shmseg::Header* h) { h->readers_offset += 1; }},
        {"reader table", [](shmseg::Header* h) { h->max_readers = 64; h->readers_offset = h->total_size - 64; }},
        {"audio capacity", [](shmseg::Header* h) { h->audio_capacity *= 100; }},
        {"audio offset", [](shmseg::Header* h) { h->audio_offset = h->total_size; }},
        {"audio index", [](shmseg::Header* h) { h->index_offset = h->total_size - 8; }},
        {"channels", [](shmseg::Header* h) { h->channels = 8; }},
        {"not ready", [](shmseg::Header* h) { h->state = shmseg::StateInit; }},
        {"writer gone", [](shmseg::Header* h) { h->writer_pid = 0x3ffffff0; }},
    };
    for (const auto& c : cases) {
        // A fresh channel for each case, so that an earlier change cannot be the reason for the
        // refusal.
        Channel ch("hostile", 64, 32, 4);
        Mapped m;
        map_segment(ch.name, &m);
        // Changed before a reader exists, so it is the check at opening that has to notice.
        c.mutate(m.h());
        EXPECT_EQ(nullptr, ch.reader()) << c.what;
    }
}

TEST(ShmHostile, ChangingFieldsCannotLeadOutsideTheMapping)
{
    Channel ch("hostile-live", 64, 32, 4);
    for (int i = 0; i < 4; i++)
        ch.commit(1000 + i, 1);
    std::vector<int16_t> audio = ramp_audio(0, 4800);
    shm_writer_write_audio_buffer(ch.writer.get(), audio.data(), 4800, 1000000);
    // Opened while the header is still good; the changes below come after its checks.
    Reader r = ch.reader();
    ASSERT_TRUE(r);
    Mapped m;
    map_segment(ch.name, &m);
    shmseg::Header* h = m.h();

    // Geometry rewritten after the reader checked it is not looked at again.
    h->slot_size = uint64_t(1) << 40;
    h->plane_offset[0] = uint64_t(1) << 40;
    h->width = 1 << 14;
    shm_video_buffer_t f = lock(r.get(), SHM_VIDEO_LOOKUP_NEWEST);
    // The width is the one taken at the open, not the 16384 now in the header.
    ASSERT_EQ(64, f.width);
    EXPECT_TRUE(all_bytes(f, 1));
    shm_reader_unlock_video(r.get(), &f);

    // Audio bookkeeping full of lies: results stay inside the ring.
    auto* index = reinterpret_cast<shmseg::AudioBlock*>(static_cast<uint8_t*>(m.p) + h->index_offset);
    // Write position, first index and end index. The rows give a range of almost 2^64 blocks, a
    // range whose end lies before its start, and an empty range at a huge index.
    const uint64_t lies[][3] = {
        {~uint64_t(0), 0, ~uint64_t(0)},
        {uint64_t(1) << 62, 5, 3},
        {3, uint64_t(1) << 40, uint64_t(1) << 40},
    };
    std::vector<int16_t> buf(48000 * 2);
    for (const auto& lie : lies) {
        h->audio_write_pos = lie[0];
        h->index_first = lie[1];
        h->index_end = lie[2];
        for (int i = 0; i < 8; i++) {
            // Unsigned arithmetic wraps, so with a write position of 3 the second entry lands just
            // below 2^64. The stamps change sign from entry to entry, which leaves them out of
            // order.
            index[i].position = lie[0] - uint64_t(i) * 977;
            index[i].frames = lie[2];
            index[i].timestamp = int64_t(lie[1]) * (i % 2 ? -1 : 1);
        }
        shm_audio_status_t st;
        shm_reader_get_audio_status(r.get(), 0, &st);
        EXPECT_LE(st.frames, st.capacity);
        // The two extreme times make a plain difference between times overflow.
        for (int64_t t : {INT64_MIN, int64_t(0), int64_t(1000000), INT64_MAX}) {
            // Errors and empty results are fine here; what counts is that no more than the buffer
            // holds is ever reported.
            EXPECT_LE(shm_reader_query_audio(r.get(), 3, buf.data(), 48000, 1, t), 48000);
            EXPECT_LE(shm_reader_query_audio(r.get(), 0, buf.data(), 1, 4800, t), 1);
        }
    }
    // A seqlock that never settles fails the call instead of hanging it.
    h->audio_seq = 1;
    shm_audio_status_t st;
    EXPECT_EQ(-EAGAIN, shm_reader_get_audio_status(r.get(), 0, &st));
    EXPECT_EQ(-EAGAIN, shm_reader_query_audio(r.get(), 0, buf.data(), 1, 10, 0));
}

// The file grabber: recorded streams (written by the test encoder, and by
// netgrabber_peer's recorder) played frame by frame from a file and from
// standard input, in the formats asked for, and damaged records.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "capkit/capkit.h"
#include "clib/mem.h"
#include "frame_pattern.h"
#include "ksl_encoder.h"
#include "kslcom.h"
#include "stream_expect.h"

#ifndef NETGRABBER_PEER
#error "NETGRABBER_PEER names the peer program"
#endif

namespace {

// The largest block the library asked for while watching; requests past
// 256 MiB are refused so a regression fails without taking the memory.
std::atomic<size_t> largest_request{0};
// Gates the measurement, not the limit: watched_alloc refuses oversized requests whether or not
// this is set. DamagedRecords raises it around a single grab, so what the library allocates
// elsewhere does not move largest_request.
std::atomic<bool> watching{false};

// Keeps a running maximum without a lock, because the hook can be entered from any thread that
// allocates through the library. Requests past the limit are recorded before they are refused, so
// the test still sees their size.
void *watched_alloc(void *, size_t size)
{
    if (watching) {
        size_t seen = largest_request;
        // A failed exchange reloads seen, so the loop ends once another thread has stored
        // something at least as large. With size 5000 and seen 4000, a rival store of 6000 makes
        // seen 6000 and the 6000 stays.
        while (size > seen && !largest_request.compare_exchange_weak(seen, size)) {
        }
    }
    // The comparison is strict: exactly 268435456 bytes still goes to malloc, one more returns
    // null.
    return size > (256u << 20) ? nullptr : malloc(size);
}

// Before the library's first allocation, as the chain requires.
const bool watch_hooks_ready = [] {
    const MemHooks hooks = {nullptr, watched_alloc, nullptr, nullptr, nullptr, nullptr};
    // The outcome is kept so DamagedRecords can assert it. Without the hook largest_request would
    // stay 0 and the size check there would pass without testing anything.
    return mem_push_hooks(&hooks, nullptr) != nullptr;
}();

// One frame before and after encoding: grabs in the stored format are compared with record,
// decoded grabs with a conversion of source.
struct Recorded {
    int w, h;
    CapkitMode mode;
    Bytes record; // header and payload as stored
    Bytes source; // the natural picture
};

// A stream of frames: kinds cycling, the size changing after six.
std::vector<Recorded> record_stream(uint32_t stream_format, int frames = 8)
{
    std::vector<Recorded> out;
    KslEncoder *enc = ksl_encoder_create(stream_format, 1, false);
    // Indexed by i % 4, so frames 0 and 4 are key frames. The smaller picture therefore first
    // appears at frame 6 as a mixed frame and is followed by a delta at frame 7.
    const int kinds[] = {KSL_ENCODE_KEY, KSL_ENCODE_DELTA, KSL_ENCODE_MIXED, KSL_ENCODE_DELTA};
    for (int i = 0; i < frames; i++) {
        Recorded r;
        // Frames 0 to 5 are 64x24 at rate 60000, later ones 48x16 at 50000. Tests that ask for 2,
        // 4 or 5 frames never reach the change; only the default of 8 does.
        r.w = i < 6 ? 64 : 48;
        r.h = i < 6 ? 24 : 16;
        r.mode = {r.w, r.h, i < 6 ? 60000 : 50000};
        r.source.resize(frame_pattern_size(ksl_encoder_natural_format(enc), r.w, r.h));
        frame_pattern_fill(r.source.data(), ksl_encoder_natural_format(enc), r.w, r.h, uint32_t(i));
        size_t size;
        // One encoder serves the whole loop, so the records form one stream and belong in the
        // order they were made. The returned block is the caller's: it is copied into record, then
        // freed.
        uint8_t *f = ksl_encoder_frame(enc, r.source.data(), r.w, r.h, 0, 0, &r.mode, kinds[i % 4], i % 2 == 0,
                                       uint64_t(i), &size);
        r.record.assign(f, f + size);
        free(f);
        out.push_back(r);
    }
    ksl_encoder_destroy(enc);
    return out;
}

// Gives each test its own temporary folder and an initialised library. Files made through write
// are listed for removal; a test that has a file created some other way must add its path to files
// itself.
class FileGrabber : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char dir[] = "/tmp/capkit-file-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        folder = dir;
        capkit_init();
    }
    void TearDown() override
    {
        capkit_deinit();
        for (const std::string &f : files)
            unlink(f.c_str());
        // rmdir removes only an empty directory, which is why the listed files are unlinked first.
        rmdir(folder.c_str());
    }
    // Inside the fixture this name hides the system call, so tests that want the latter spell it
    // ::write.
    std::string write(const std::string &name, const Bytes &bytes)
    {
        std::string path = folder + "/" + name;
        FILE *f = fopen(path.c_str(), "wb");
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        files.push_back(path);
        return path;
    }
    // Records are laid end to end with no separator; a reader finds the next one from the sizes in
    // each header.
    static Bytes joined(const std::vector<Recorded> &frames)
    {
        Bytes all;
        for (const Recorded &r : frames)
            all.insert(all.end(), r.record.begin(), r.record.end());
        return all;
    }
    std::string folder;
    std::vector<std::string> files;
};

// Every frame in I420 with its own mode, then the end of the stream.
void expect_played(CapkitGrabber *g, const std::vector<Recorded> &frames, uint32_t natural)
{
    for (size_t i = 0; i < frames.size(); i++) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const Recorded &r = frames[i];
        CapkitMode m = {};
        // Detecting reads the header of the next record but must not use the record up: the get
        // below and the grab after it still have to report this same frame. Skipping one would
        // show at frame 5, where 60000 would become 50000.
        ASSERT_TRUE(capkit_detect_video_mode(g, &m));
        EXPECT_EQ(m.width, r.mode.width);
        EXPECT_EQ(m.rate, r.mode.rate);
        CapkitMode again = {};
        capkit_get_video_mode(g, &again);
        EXPECT_EQ(again.rate, r.mode.rate) << "the header is read once";
        CapkitFrame *f = capkit_grab_frame(g, KSLCOM_I420, nullptr);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->format, uint32_t(KSLCOM_I420));
        EXPECT_EQ(f->mode.height, r.mode.height);
        EXPECT_EQ(f->mode.rate, r.mode.rate);
        EXPECT_EQ(f->crop.width, r.w);
        EXPECT_EQ(f->status, 0);
        // The reference is converted from the picture that was encoded, not from the record, so
        // natural must be the natural format of the stream being played.
        Bytes want = expected(natural, KSLCOM_I420, r.source, r.w, r.h, false);
        ASSERT_EQ(f->length, want.size());
        EXPECT_EQ(Bytes(f->data, f->data + f->length), want);
        capkit_release_frame(g, f);
    }
    EXPECT_EQ(capkit_grab_frame(g, KSLCOM_I420, nullptr), nullptr) << "the end";
    EXPECT_EQ(capkit_grab_frame(g, KSLCOM_I420, nullptr), nullptr) << "still the end";
    // Seeded with ones so that the zero width checked below can only come from the call writing
    // it.
    CapkitMode none = {1, 1, 1};
    capkit_get_video_mode(g, &none);
    EXPECT_EQ(none.width, 0);
}

TEST_F(FileGrabber, PlaysARecordedStreamFrameByFrame)
{
    std::vector<Recorded> frames = record_stream(KSLCOM_COMPRESSED_YUY2);
    std::string path = write("yuy2.rec", joined(frames));
    CapkitGrabber *g = capkit_open_location(("file:" + path).c_str());
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(CAPKIT_KIND(capkit_get_caps(g)), uint32_t(CAPKIT_KIND_FILE));
    EXPECT_STREQ(capkit_get_product_name(g), "File");
    EXPECT_STREQ(capkit_get_bus_name(g), path.c_str());
    CapkitProperty p = {};
    p.id = CAPKIT_PROPERTY_PRODUCT_NAME;
    ASSERT_TRUE(capkit_get_property(g, &p));
    EXPECT_STREQ(p.value.text, "Simulation");
    p = {};
    p.id = 10;
    ASSERT_TRUE(capkit_get_property(g, &p));
    EXPECT_EQ(p.value.words[1], 31);
    p.id = 19;
    EXPECT_FALSE(capkit_get_property(g, &p)) << "ids above 18 are not answered";
    EXPECT_EQ(capkit_get_capabilities(g), 0x20u) << "bit 0x20 from property 8";

    // Reopened before anything is played, then left idle while g runs to its end. If the two
    // handles shared a file position, the grab from again would find nothing.
    CapkitGrabber *again = capkit_reopen(g);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(capkit_same_device(g, again));
    expect_played(g, frames, KSLCOM_YUY2);
    // The reopened handle reads the file from its start.
    CapkitFrame *first = capkit_grab_frame(again, KSLCOM_COMPRESSED_YUY2, nullptr);
    ASSERT_NE(first, nullptr);
    // Asking for the stream's own compressed format returns header and payload untouched, hence
    // the comparison with record.
    EXPECT_EQ(Bytes(first->data, first->data + first->length), frames[0].record);
    capkit_release_frame(again, first);
    capkit_close(again);
    capkit_close(g);
}

TEST_F(FileGrabber, FormatsAsStoredDecodedOrKept)
{
    std::vector<Recorded> yuy2 = record_stream(KSLCOM_COMPRESSED_YUY2, 4);
    std::vector<Recorded> bgr = record_stream(KSLCOM_COMPRESSED_BGR24, 2);
    CapkitGrabber *g = capkit_open_location(("file:" + write("f.rec", joined(yuy2))).c_str());
    ASSERT_NE(g, nullptr);
    // Each row is a requested format, then the format and byte count that must come back. A 64x24
    // picture takes 3072 bytes at two bytes a pixel and 1536 at one.
    struct Case {
        uint32_t asked;
        uint32_t format;
        size_t length;
    } cases[] = {
        {KSLCOM_COMPRESSED_YUY2, KSLCOM_COMPRESSED_YUY2, yuy2[0].record.size()}, // as stored
        {KSLCOM_RGB24, KSLCOM_YUY2, 64 * 24 * 2},   // no in-place change from YUY2 to RGB24
        {KSLCOM_RGB16, KSLCOM_RGB16, 64 * 24 * 2},  // YUY2 changed in place
        {KSLCOM_Y8 | 0x80000000u, KSLCOM_Y8 | 0x80000000u, 64 * 24}, // the whole word asked for
    };
    // All rows share one handle and each grab uses up a record, so row i plays frame i. That is
    // why four frames are recorded and why row 0 can be compared with yuy2[0].
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        SCOPED_TRACE(i);
        CapkitFrame *f = capkit_grab_frame(g, cases[i].asked, nullptr);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->format, cases[i].format);
        EXPECT_EQ(f->length, cases[i].length);
        if (i == 0) {
            EXPECT_EQ(Bytes(f->data, f->data + f->length), yuy2[0].record);
        }
        capkit_release_frame(g, f);
    }
    capkit_close(g);

    g = capkit_open_location(("file:" + write("b.rec", joined(bgr))).c_str());
    ASSERT_NE(g, nullptr);
    CapkitFrame *f = capkit_grab_frame(g, KSLCOM_ARGB32, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->format, uint32_t(KSLCOM_ARGB32));
    EXPECT_EQ(Bytes(f->data, f->data + f->length), expected(KSLCOM_BGR24, KSLCOM_ARGB32, bgr[0].source, 64, 24, false));
    capkit_release_frame(g, f);
    // The second record of the same stream. A conversion that is not available yields the natural
    // format instead of null, so callers have to look at f->format.
    f = capkit_grab_frame(g, KSLCOM_I420, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->format, uint32_t(KSLCOM_BGR24)) << "an RGB stream does not decode to I420";
    capkit_release_frame(g, f);
    capkit_close(g);
}

TEST_F(FileGrabber, DamagedRecords)
{
    std::vector<Recorded> frames = record_stream(KSLCOM_COMPRESSED_YUY2, 2);
    {
        SCOPED_TRACE("a header without its mark is passed over");
        Bytes bytes = frames[0].record;
        // The junk is exactly one header long. The failing grab steps over those 64 bytes and the
        // next one starts on the real header; another count would leave the reader out of step.
        bytes.insert(bytes.begin(), 64, uint8_t(0x5A));
        CapkitGrabber *g = capkit_open_location(("file:" + write("bad.rec", bytes)).c_str());
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(capkit_grab_frame(g, KSLCOM_I420, nullptr), nullptr);
        CapkitFrame *f = capkit_grab_frame(g, KSLCOM_I420, nullptr);
        ASSERT_NE(f, nullptr);
        capkit_release_frame(g, f);
        capkit_close(g);
    }
    {
        SCOPED_TRACE("a payload size beyond any image is not allocated");
        Bytes bytes = frames[0].record;
        // Bytes 40 to 43 hold the payload size. The damage is done to a copy, since the blocks
        // below still need the intact record.
        for (int i = 0; i < 4; i++)
            bytes[40 + size_t(i)] = 0xFF; // 4 GiB less one
        CapkitGrabber *g = capkit_open_location(("file:" + write("huge.rec", bytes)).c_str());
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(capkit_grab_frame(g, KSLCOM_I420, nullptr), nullptr);
        capkit_close(g);
    }
    {
        SCOPED_TRACE("a region beyond any image is refused before anything is sized by it");
        ASSERT_TRUE(watch_hooks_ready);
        Bytes bytes = frames[0].record;
        // Words 3 and 4 start at bytes 12 and 16. Each becomes FF 7F 00 00, little-endian 32767,
        // and the two multiply to 1073676289 pixels, about 1 GiB at a single byte each.
        for (int word : {3, 4}) // the region's width and height
            for (int i = 0; i < 4; i++)
                bytes[size_t(4 * word + i)] = i == 0 ? 0xFF : i == 1 ? 0x7F : 0;
        // The damaged header keeps its true payload size, so the reader can still step over that
        // payload and reach the good record appended here.
        bytes.insert(bytes.end(), frames[0].record.begin(), frames[0].record.end());
        CapkitGrabber *g = capkit_open_location(("file:" + write("region.rec", bytes)).c_str());
        ASSERT_NE(g, nullptr);
        // Reset after the open and just before the grab, so the maximum covers that one call.
        largest_request = 0;
        watching = true;
        EXPECT_EQ(capkit_grab_frame(g, KSLCOM_I420, nullptr), nullptr);
        watching = false;
        EXPECT_LT(largest_request.load(), size_t(1) << 20) << "32767x32767 sized an allocation";
        CapkitFrame *f = capkit_grab_frame(g, KSLCOM_I420, nullptr);
        ASSERT_NE(f, nullptr) << "the next record plays";
        Bytes want = expected(KSLCOM_YUY2, KSLCOM_I420, frames[0].source, frames[0].w, frames[0].h, false);
        EXPECT_EQ(Bytes(f->data, f->data + f->length), want);
        capkit_release_frame(g, f);
        capkit_close(g);
    }
    {
        SCOPED_TRACE("a record cut short gives nothing, and so does every later grab");
        Bytes bytes = frames[0].record;
        // The header still promises the full payload, so the read runs into the end of the file
        // ten bytes early.
        bytes.resize(bytes.size() - 10);
        CapkitGrabber *g = capkit_open_location(("file:" + write("cut.rec", bytes)).c_str());
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(capkit_grab_frame(g, KSLCOM_I420, nullptr), nullptr);
        EXPECT_EQ(capkit_grab_frame(g, KSLCOM_COMPRESSED_YUY2, nullptr), nullptr);
        CapkitMode m;
        EXPECT_FALSE(capkit_detect_video_mode(g, &m));
        capkit_close(g);
    }
}

TEST_F(FileGrabber, StandardInput)
{
    std::vector<Recorded> frames = record_stream(KSLCOM_COMPRESSED_2VUY, 5);
    Bytes all = joined(frames);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    // Keeps the real standard input alive while the pipe takes descriptor 0.
    int saved = dup(0);
    ASSERT_EQ(dup2(pipe_fds[0], 0), 0);
    close(pipe_fds[0]);
    // An end-of-file mark left on the stream from earlier would otherwise stop reads from the new
    // pipe.
    clearerr(stdin);
    // The writer sends in small pieces: reads must gather whole records.
    std::thread writer([&] {
        for (size_t at = 0; at < all.size(); at += 700)
            (void)!::write(pipe_fds[1], all.data() + at, std::min<size_t>(700, all.size() - at));
        // Closing the write end is what lets the reader see the end of the stream; without it the
        // last grabs of expect_played would wait forever.
        close(pipe_fds[1]);
    });
    CapkitGrabber *g = capkit_open_location("file:-");
    ASSERT_NE(g, nullptr);
    EXPECT_STREQ(capkit_get_bus_name(g), "stdin");
    expect_played(g, frames, KSLCOM_2VUY);
    capkit_close(g);
    writer.join();
    // Puts the original input back for later tests and clears the end-of-file mark the pipe left.
    // This needs stdin to be still open after capkit_close.
    dup2(saved, 0);
    close(saved);
    clearerr(stdin);
}

TEST_F(FileGrabber, PlaysWhatThePeerRecorded)
{
    std::string path = folder + "/peer.rec";
    files.push_back(path);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        execl(NETGRABBER_PEER, NETGRABBER_PEER, "--record", path.c_str(), "--record-frames", "5", "--record-format",
              "0x700", "--mode", "64x24@50000", (char *)nullptr);
        // Reached only when execl fails. _exit leaves without running the test program's exit
        // handlers in the child, and the parent sees status 127 and fails.
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    // Waiting for the peer to exit guarantees the recording is complete before it is opened.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    CapkitGrabber *g = capkit_open_location(("file:" + path).c_str());
    ASSERT_NE(g, nullptr);
    for (uint32_t i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        CapkitFrame *f = capkit_grab_frame(g, KSLCOM_YUY2, nullptr);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->mode.rate, 50000);
        Bytes source(frame_pattern_size(KSLCOM_YUY2, 64, 24));
        // The peer draws picture i with the same generator, so the frame number alone is enough to
        // rebuild the expected bytes.
        frame_pattern_fill(source.data(), KSLCOM_YUY2, 64, 24, i);
        EXPECT_EQ(Bytes(f->data, f->data + f->length), source);
        capkit_release_frame(g, f);
    }
    EXPECT_EQ(capkit_grab_frame(g, KSLCOM_YUY2, nullptr), nullptr);
    capkit_close(g);
}

} // namespace

// The network backend through the SDK's public calls, against
// netgrabber_peer in network namespaces the test makes: opening by every
// location form, streamed compressed frames decoded into each format,
// grabs cropped, rotated and flipped, single grabs, logins, callbacks on
// the reader thread, lost connections and the SDK's own reconnection.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "capkit/capkit.h"
#include "frame_pattern.h"
#include "kslcom.h"
#include "net_grabber.h"
#include "netns_lab.h"
#include "stream_expect.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// One lab serves the whole suite: SetUpTestSuite makes it and TearDownTestSuite deletes it. It
// takes its address and peer hosts from here, so a test must not keep anything derived from it
// past the suite.
NetLab *lab;
// Empty while the lab is usable. Any text here makes SetUp skip the test with that text as the
// reason and makes TearDown return before it touches the SDK.
std::string lab_problem;

// The size that picture() draws at. Tests that compare pixels with picture() start their peer with
// --mode 96x40@60000; changing one without the other makes the comparisons fail.
const int W = 96, H = 40;

// Frames handed to the frame callback, copied.
struct Got {
    uint32_t format;
    CapkitRect crop;
    CapkitMode mode;
    Bytes data;
};

// Filled by the SDK's callbacks on its own threads and read by the test thread. The mutex m guards
// the three vectors; the counters are atomics, so they can be changed without it. A test must take
// m before it reads frames, modes or audio directly.
struct Sink {
    CapkitGrabber *g = nullptr;
    std::mutex m;
    std::condition_variable cv;
    std::vector<Got> frames;
    std::vector<CapkitMode> modes;
    // lost counts each loss and lost_reconnecting just those reported with a nonzero flag, so a
    // test can tell a final loss (1 and 0) from one the SDK is mending (1 and 1).
    std::atomic<int> lost{0}, lost_reconnecting{0}, reconnected{0}, audio_stopped{0}, audio_formats{0};
    std::vector<Bytes> audio;
    // What a callback on the reader thread got from a property read, and how long it took.
    std::atomic<int> property_answer{-1};
    std::atomic<long> property_ms{-1};
    bool read_property_in_callback = false;

    // Returns false when fewer than n frames have come within t. The count is of frames held, so a
    // test that wants n new ones clears the vector first or adds to the present size.
    bool wait_frames(size_t n, std::chrono::milliseconds t = 10s)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, t, [&] { return frames.size() >= n; });
    }
    // The condition runs with m held: it may read the vectors as they are, but locking m inside it
    // would deadlock.
    template <class F> bool wait_until(F done, std::chrono::milliseconds t = 10s)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, t, done);
    }
    // Counters change outside m. Taking m before the notification closes the gap between a waiter
    // finding its condition false and going to sleep; without it the wake-up could fall into that
    // gap and the wait would last until its time-out.
    void poke()
    {
        std::lock_guard<std::mutex> l(m);
        cv.notify_all();
    }
};

// The pixels are copied because the frame goes back to the SDK before the callback returns. The
// release comes after the lock is dropped, so a waiting test thread isn't held up by it.
int on_frame(void *user, CapkitFrame *f)
{
    Sink *s = static_cast<Sink *>(user);
    {
        std::lock_guard<std::mutex> l(s->m);
        s->frames.push_back({f->format, f->crop, f->mode, Bytes(f->data, f->data + f->length)});
        s->cv.notify_all();
    }
    capkit_release_frame(s->g, f);
    return 1;
}

void on_mode(void *user, const CapkitMode *mode)
{
    Sink *s = static_cast<Sink *>(user);
    // The read is done without m, so a slow answer would not block the test thread. Both results
    // are stored before the mode is added below: a test that sees modes filled can rely on
    // property_answer and property_ms being set.
    if (s->read_property_in_callback) {
        CapkitProperty p = {};
        p.id = CAPKIT_PROPERTY_CURRENT_MODE;
        auto start = Clock::now();
        // Stored as 1 or 0, which leaves -1 to mean that the callback made no read at all.
        s->property_answer = capkit_get_property(s->g, &p) ? 1 : 0;
        s->property_ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    }
    std::lock_guard<std::mutex> l(s->m);
    s->modes.push_back(*mode);
    s->cv.notify_all();
}

void on_lost(void *user, int reconnecting)
{
    Sink *s = static_cast<Sink *>(user);
    s->lost++;
    // The comparison yields 0 or 1, so the sum counts calls whatever nonzero value is passed.
    s->lost_reconnecting += reconnecting != 0;
    s->poke();
}

void on_reconnected(void *user)
{
    Sink *s = static_cast<Sink *>(user);
    s->reconnected++;
    s->poke();
}

void on_audio_data(void *user, CapkitAudioRead *read, uint32_t length)
{
    Sink *s = static_cast<Sink *>(user);
    Bytes b(length);
    // A failed read still adds an entry, but an empty one, so the test sees a wrong length and not
    // a buffer of zeros that might pass for samples.
    if (!capkit_net_read_audio(read, b.data(), length))
        b.clear();
    std::lock_guard<std::mutex> l(s->m);
    s->audio.push_back(b);
    s->cv.notify_all();
}

void on_audio_format(void *user, const CapkitAudioFormat *)
{
    static_cast<Sink *>(user)->audio_formats++;
}

void on_audio_stopped(void *user)
{
    static_cast<Sink *>(user)->audio_stopped++;
}

// The decoded picture of peer frame k in an output format, cut to a region,
// from a stream whose natural format is given.
Bytes picture(uint32_t format, uint32_t k, kslcom_rect cut = {0, 0, W, H}, uint32_t natural = KSLCOM_YUY2)
{
    // The whole frame is drawn in the stream's natural format, cut there, and converted last. This
    // is the order in which a cropped stream is made, so chroma shared between neighbouring pixels
    // comes out as it does for a region.
    Bytes whole(frame_pattern_size(natural, W, H));
    frame_pattern_fill(whole.data(), natural, W, H, k);
    // Bytes per pixel, which holds for packed formats alone: YUY2 gives 7680 / 3840 = 2 and BGR24
    // gives 3. A planar natural format can't be cut with this arithmetic. For YUY2 cut.x and
    // cut.width must be even too, as two pixels share their chroma.
    const int pixel = int(whole.size()) / (W * H);
    Bytes part;
    // For the cut {16, 8, 32, 16} in YUY2, row 8 gives bytes (8 * 96 + 16) * 2 = 1568 up to 1632,
    // which is 64 bytes; the 16 rows 8 to 23 make 1024.
    for (int y = cut.y; y < cut.y + cut.height; y++)
        part.insert(part.end(), whole.begin() + (y * W + cut.x) * pixel,
                    whole.begin() + (y * W + cut.x + cut.width) * pixel);
    return expected(natural, format, part, cut.width, cut.height, false);
}

// An allocation record whose buffers are counted; each must come back once.
struct Counted {
    std::mutex m;
    // Buffers handed out and not yet given back. allocs, in contrast, only grows, so a test takes
    // its value before and after a grab to learn how many buffers that grab asked for.
    std::set<void *> live;
    int allocs = 0;

    int count()
    {
        std::lock_guard<std::mutex> l(m);
        return allocs;
    }
    size_t outstanding()
    {
        std::lock_guard<std::mutex> l(m);
        return live.size();
    }
};

void *counted_alloc(void *user, uint32_t size)
{
    Counted *c = static_cast<Counted *>(user);
    // malloc(0) may return null, and two nulls would be a single entry in the set. Asking for at
    // least one byte gives each successful allocation an address of its own.
    void *p = malloc(size ? size : 1);
    std::lock_guard<std::mutex> l(c->m);
    c->live.insert(p);
    c->allocs++;
    return p;
}

void counted_free(void *user, void *p)
{
    Counted *c = static_cast<Counted *>(user);
    {
        std::lock_guard<std::mutex> l(c->m);
        // erase returns 0 for an address that isn't listed. The entry has to go before the free
        // below: once freed, the same address can be handed to another thread, whose insert would
        // then meet the old entry and be lost.
        EXPECT_EQ(c->live.erase(p), 1u) << "a buffer the record did not give, or given back twice";
    }
    free(p);
}

// Each test gets a fresh fixture: its own two peers, sink, buffer record and temporary folder.
// Handles made through open() are closed by TearDown; a handle obtained in another way must be
// added to grabbers by the test that got it.
class Net : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        lab = new NetLab;
        // If start succeeds and enter fails, lab_problem may still be empty, and an empty text
        // would let the tests run outside the namespace. That is why a text is filled in below.
        // The tests use the two peer hosts 0 and 1.
        if (!lab->start(2, &lab_problem) || !lab->enter()) {
            if (lab_problem.empty())
                lab_problem = "cannot enter the namespace";
            lab->stop();
        }
    }
    static void TearDownTestSuite()
    {
        delete lab;
        lab = nullptr;
    }
    void SetUp() override
    {
        // The skip leaves SetUp before capkit_init. GoogleTest still calls TearDown after it, so
        // TearDown makes the same check to keep init and deinit in pairs.
        if (!lab_problem.empty())
            GTEST_SKIP() << lab_problem;
        capkit_init();
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char dir[] = "/tmp/capkit-netgrab-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        folder = dir;
    }
    void TearDown() override
    {
        if (!lab_problem.empty())
            return;
        // Handles are closed first, while the peers still run, the SDK is still initialised, and
        // sink and counted still exist for callbacks and buffers that come back during the close.
        for (CapkitGrabber *g : grabbers)
            capkit_close(g);
        // Both are stopped in each test, including those that started just one. An unclean end
        // fails the test and prints what the peer wrote.
        for (PeerProcess *p : {&peer, &peer2})
            EXPECT_TRUE(p->stop()) << "the peer did not end cleanly:\n" << p->output();
        capkit_deinit();
        // rmdir removes only an empty folder, so the password file goes first. In tests that wrote
        // none, the unlink fails and its result is ignored.
        unlink((folder + "/password").c_str());
        rmdir(folder.c_str());
    }

    std::string password_file(const std::string &password)
    {
        // The name is fixed, so a second call in the same test replaces the password a peer may
        // still be pointed at. Tests with two protected peers share one file.
        std::string path = folder + "/password";
        FILE *f = fopen(path.c_str(), "w");
        fprintf(f, "%s\n", password.c_str());
        fclose(f);
        return path;
    }
    std::string address(int i, const char *prefix = "net:") { return prefix + NetLab::text(NetLab::grabber_address(i)); }
    CapkitGrabber *open(const std::string &location)
    {
        // Null is passed on to the caller, since many tests expect an opening to fail; it is kept
        // out of the list so that TearDown closes real handles only.
        CapkitGrabber *g = capkit_open_location(location.c_str());
        if (g)
            grabbers.push_back(g);
        return g;
    }
    void close(CapkitGrabber *g)
    {
        // Taken off the list before it is closed, or TearDown would close the same handle a second
        // time.
        grabbers.erase(std::remove(grabbers.begin(), grabbers.end(), g), grabbers.end());
        capkit_close(g);
    }
    // Installs the sink's callbacks on g.
    void attach(CapkitGrabber *g, Sink &s)
    {
        // Set before the callbacks are installed, because one may run at once and on_frame and
        // on_mode use s.g. A failed ASSERT below leaves attach alone; the calling test goes on.
        s.g = g;
        CapkitGrabCallbacks grab = {on_mode, on_frame, nullptr};
        ASSERT_TRUE(capkit_set_grab_callbacks(g, &grab, &s));
        CapkitNetCallbacks net = {on_reconnected, on_lost};
        ASSERT_TRUE(capkit_net_set_callbacks(g, &net, &s));
    }
    // A grab the peer answers with exactly one frame (frames on command
    // only); *k is the frame's number. wait_for: a peer line to see first.
    CapkitFrame *grab_one(CapkitGrabber *g, uint32_t format, const CapkitRect *rect, const char *wait_for, uint32_t *k)
    {
        // Marked before the grab starts, so that lines the peer writes as soon as the request
        // reaches it are not missed, and lines from an earlier grab are not taken for this one's.
        size_t since = peer.mark();
        // capkit_grab_frame blocks until a frame comes, and with --fps 0 one comes only when this
        // thread sends the command. Called directly, the grab would wait for a frame that nobody
        // has asked the peer for.
        auto grab = std::async(std::launch::async, [&] { return capkit_grab_frame(g, format, rect); });
        if (wait_for && !peer.wait_line(wait_for, 5000, since))
            ADD_FAILURE() << "no '" << wait_for << "'";
        // A mark of its own for the number line: "frame sent 7" after it sets *k to 7, and
        // picture() then draws pattern 7 for the comparison.
        size_t before = peer.mark();
        std::string line;
        if (!peer.command("frame") || !peer.wait_line("frame sent ", 5000, before, &line))
            ADD_FAILURE() << "no frame sent";
        *k = uint32_t(strtoul(line.c_str() + strlen("frame sent "), nullptr, 10));
        // The failure is recorded, but get() still waits for the grab to end. Returning early
        // would gain nothing: the destructor of a future from std::async waits as well, and the
        // thread uses this function's locals.
        if (grab.wait_for(8s) != std::future_status::ready) {
            ADD_FAILURE() << "the grab did not return";
            return grab.get();
        }
        return grab.get();
    }

    // The peer's lines holding text reach n within the time (its output is
    // read on a thread of its own).
    static size_t count_reaching(PeerProcess &p, const std::string &text, size_t n)
    {
        // It checks nothing itself: after three seconds it returns whatever the count is, and the
        // caller compares. Since it returns as soon as n is reached, a line that comes later than
        // that is not seen.
        auto until = Clock::now() + 3s;
        // Each wait looks for a new line for at most 100 ms, then the count is taken afresh. A
        // line that arrives between count and mark therefore costs one short slice and not the
        // whole time.
        while (p.count(text) < n && Clock::now() < until)
            p.wait_line(text, 100, p.mark());
        return p.count(text);
    }

    std::string folder;
    PeerProcess peer, peer2;
    Sink sink; // outlives the handles, whose callbacks may run until they close
    Counted counted; // likewise, for the buffers they give back
    std::vector<CapkitGrabber *> grabbers;
};

// OpensByEveryLocationForm reads these back through the SDK's getters: the product id, for
// instance, is expected in the low 16 bits of the capabilities.
const std::vector<std::string> described = {"--serial", "SN-NET1", "--product-id", "9", "--name", "Peer One",
                                            "--mode", "96x40@60000"};

TEST_F(Net, OpensByEveryLocationForm)
{
    ASSERT_TRUE(peer.start(lab->grabber(0), described));
    const std::string host = NetLab::text(NetLab::grabber_address(0));
    CapkitGrabber *g = open(address(0));
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(CAPKIT_KIND(capkit_get_caps(g)), uint32_t(CAPKIT_KIND_NETWORK));
    EXPECT_EQ(capkit_get_caps(g) & 0xFFFF, 9u);
    EXPECT_STREQ(capkit_get_product_name(g), "Peer One");
    // The bus name is the bare address, without the net: prefix or a port.
    EXPECT_STREQ(capkit_get_bus_name(g), host.c_str());
    EXPECT_STREQ(capkit_get_serial(g), "SN-NET1");
    EXPECT_EQ(capkit_get_id_hash(g), capkit_string_hash("SN-NET1"));
    CapkitMode m;
    capkit_get_video_mode(g, &m);
    EXPECT_EQ(m.width, W);
    EXPECT_TRUE(capkit_is_alive(g));
    EXPECT_FALSE(capkit_net_is_protected(g));
    EXPECT_EQ(capkit_net_auth_credentials(g, "x", "y"), CAPKIT_AUTH_NOT_NEEDED);

    // The prefix is taken in either case and may be absent, blanks around a serial are dropped,
    // and a port may be hexadecimal: 0x15b5 is 5557. Ports 0 and 70000 lie outside 1 to 65535;
    // 6000 is a proper port, but no grabber is reached there.
    struct Case {
        std::string location;
        bool opens;
    } cases[] = {
        {"net://" + host + ":5557", true}, {"NET:" + host + ":0x15b5", true}, {host, true}, {"sn:SN-NET1", true},
        {"Sn: SN-NET1 ", true},            {"net:" + host + ":0", false},      {"net:" + host + ":70000", false},
        {"net:" + host + ":6000", false},  {"net:", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.location);
        CapkitGrabber *other = open(c.location);
        EXPECT_EQ(other != nullptr, c.opens);
        if (other) {
            // g stays open throughout, so each form that opens is a second connection to the same
            // peer, and the two handles must be recognised as one device.
            EXPECT_TRUE(capkit_same_device(g, other));
            close(other);
        }
    }
    // Serial numbers nobody answers for; the second device kind; a grabber
    // the SDK does not take (no capabilities, no product id, not protected).
    EXPECT_EQ(open("sn:NOSUCH"), nullptr);
    ASSERT_TRUE(peer2.start(lab->grabber(1), {"--flags", "9", "--serial", "SN-KIND3"}));
    CapkitGrabber *k3 = open(address(1));
    ASSERT_NE(k3, nullptr);
    EXPECT_EQ(CAPKIT_KIND(capkit_get_caps(k3)), uint32_t(CAPKIT_KIND_NETWORK2));
    // Without a name of its own (property 18) a grabber goes by its product id's model.
    EXPECT_STREQ(capkit_get_product_name(k3), "Kestrel DVI USB 2");
    EXPECT_FALSE(capkit_same_device(g, k3));
    // Closed before peer2 is started again with other arguments, so that no open handle is left on
    // the process being replaced.
    close(k3);
    ASSERT_TRUE(peer2.start(lab->grabber(1), {"--product-id", "0"}));
    EXPECT_EQ(open(address(1)), nullptr);
}

// Any host that saw the broadcast cookie can answer a discovery: a name is
// taken only when it is the serial asked for, and the grabber must then
// report that serial itself.
TEST_F(Net, ASerialIsOpenedOnlyOnTheGrabberThatHasIt)
{
    // In the first two cases no grabber has REAL123, so the open must fail although a discovery
    // answer arrives. In the third the real one answers too, and the wrong answer must not keep
    // the search from reaching it.
    struct Case {
        const char *what;
        std::vector<std::string> hostile;
        bool real_one_too;
    } cases[] = {
        {"an answer for any name", {"--discovery-any"}, false},
        {"an answer that claims the name", {"--discovery-name", "REAL123"}, false},
        {"an answer for any name beside the real one", {"--discovery-any"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The serial the peer reports once connected. It differs from the name asked for in all
        // three cases, whatever the discovery answer claims.
        std::vector<std::string> args = {"--serial", "HOSTILE01"};
        args.insert(args.end(), c.hostile.begin(), c.hostile.end());
        ASSERT_TRUE(peer.start(lab->grabber(0), args));
        if (c.real_one_too)
            ASSERT_TRUE(peer2.start(lab->grabber(1), {"--serial", "REAL123"}));
        else
            peer2.stop();
        CapkitGrabber *g = open("sn:REAL123");
        // Without this check a null handle would prove little: it could also mean that no answer
        // came back at all.
        EXPECT_GE(peer.count("discovery answered"), 1u) << "the hostile one did answer";
        if (c.real_one_too) {
            ASSERT_NE(g, nullptr);
            EXPECT_STREQ(capkit_get_serial(g), "REAL123");
        } else {
            // GoogleTest evaluates the streamed text only when the comparison fails, so the serial
            // is read from a handle that is not null.
            EXPECT_EQ(g, nullptr) << capkit_get_serial(g);
        }
        if (g)
            close(g);
    }
}

// Each handle passed in becomes the test's to close. The vector behind user must outlive the
// enumeration.
int take(void *user, CapkitGrabber *g)
{
    static_cast<std::vector<CapkitGrabber *> *>(user)->push_back(g);
    return 1;
}

TEST_F(Net, RequestsOfTheOtherSlots)
{
    // Eleven entries are eight user slots, of which the leading two are in use, and three standard
    // ones from index 8. This is where the counts 2 and 3 below come from.
    ASSERT_TRUE(peer.start(lab->grabber(0), {"--mode-entries", "11", "--serial", "SN-A"}));
    CapkitGrabber *g = open(address(0));
    ASSERT_NE(g, nullptr);
    {
        SCOPED_TRACE("the mode table: leading in-use entries, then every one from index 8");
        CapkitModeTable *t = capkit_get_mode_table(g);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->user_count, 2);
        ASSERT_EQ(t->standard_count, 3);
        EXPECT_EQ(t->standard[0].width, 648);
        CapkitModeEntry user[3] = {t->user[0], t->user[1], t->user[1]};
        // back borrows the standard entries of t, so t may be freed only after
        // capkit_set_mode_table. Three user entries are padded to eight and one standard entry
        // follows, hence the nine that the peer reports.
        CapkitModeTable back = {user, t->standard, 3, 1};
        size_t since = peer.mark();
        EXPECT_TRUE(capkit_set_mode_table(g, &back));
        EXPECT_TRUE(peer.wait_line("mode table 9", 5000, since)) << "padded to 8 user entries";
        capkit_free(t);
        t = capkit_get_mode_table(g);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->user_count, 3);
        EXPECT_EQ(t->standard_count, 1);
        capkit_free(t);
    }
    CapkitGrabParams p = {}, q;
    p.bytes[8] = 0xB1;
    EXPECT_TRUE(capkit_set_params(g, &p));
    EXPECT_TRUE(capkit_get_params(g, &q));
    EXPECT_EQ(q.bytes[8], 0xB1);
    // Code 7 with two data bytes, 9 and 8, which the peer prints in hexadecimal as 0908.
    CapkitPs2 ps2 = {7, 2, {9, 8}};
    EXPECT_TRUE(capkit_send_ps2(g, &ps2));
    EXPECT_TRUE(peer.wait_line("ps2 code=7 data=0908", 5000));
    // The rate travels as 16.16 fixed point: 29.97 * 65536 = 1964113.92, cut to 1964113, which is
    // 0x001df851. The upper half, 0x1d, is the 29.
    EXPECT_TRUE(capkit_set_max_fps(g, 29.97));
    EXPECT_TRUE(peer.wait_line("max rate 0x001df851", 5000));
    EXPECT_TRUE(capkit_net_set_text(g, "note"));
    char *text = capkit_net_get_text(g);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "note");
    capkit_free(text);
    int64_t written = 0, read = 0;
    EXPECT_TRUE(capkit_net_traffic(g, &written, &read));
    EXPECT_GT(written, 0);
    EXPECT_GT(read, 0);
    struct sockaddr_in in;
    ASSERT_TRUE(capkit_net_address_ipv4(g, &in));
    // sin_addr is in network byte order and the lab's address in host order, so one must be
    // converted before they are compared.
    EXPECT_EQ(ntohl(in.sin_addr.s_addr), NetLab::grabber_address(0));
    uint8_t small[4];
    EXPECT_EQ(capkit_net_address(g, small, sizeof(small)), 0u) << "a buffer too short";
    EXPECT_FALSE(capkit_net_is_audio_capable(g));

    // Every network grabber a sweep finds, opened; a refusal of the login ends the open.
    ASSERT_TRUE(peer2.start(lab->grabber(1), {"--serial", "SN-B", "--flags", "0", "--refuse-login",
                                              "--password-file", password_file("x")}));
    std::vector<CapkitGrabber *> found;
    // The sweep counts both peers, the protected one included: opening it needs no login. The
    // handles are then added to grabbers so that TearDown closes them.
    EXPECT_EQ(capkit_net_enumerate(take, &found, 1000), 2);
    for (CapkitGrabber *f : found)
        grabbers.push_back(f);
    int result = -1;
    // A port of 0 given as a number still reaches the grabber, as the refused login shows, whereas
    // ":0" in a location string does not open. result starts at -1 so that a call which leaves it
    // alone is noticed.
    EXPECT_EQ(capkit_net_open_login(NetLab::grabber_address(1), 0, nullptr, nullptr, &result), nullptr);
    EXPECT_EQ(result, CAPKIT_AUTH_REFUSED);
    CapkitGrabber *plain = capkit_net_open_login(NetLab::grabber_address(0), 5557, nullptr, nullptr, &result);
    ASSERT_NE(plain, nullptr);
    grabbers.push_back(plain);
    EXPECT_EQ(result, CAPKIT_AUTH_NOT_NEEDED);
}

TEST_F(Net, StreamsFramesDecodedIntoEveryFormat)
{
    ASSERT_TRUE(peer.start(lab->grabber(0), {"--mode", "96x40@60000", "--fps", "100"}));
    CapkitGrabber *g = open(address(0));
    ASSERT_NE(g, nullptr);
    Sink &s = sink;
    attach(g, s);
    // Ten frames each: the key frame, deltas and a mixed one, no frame lost.
    // BGR24 comes from a BGR stream, ARGB32 from an RGB one, the rest from YUY2.
    const struct {
        uint32_t format, natural;
    } cases[] = {{KSLCOM_I420, KSLCOM_YUY2}, {KSLCOM_YUY2, KSLCOM_YUY2},   {KSLCOM_YV12, KSLCOM_YUY2},
                 {KSLCOM_2VUY, KSLCOM_YUY2}, {KSLCOM_Y8, KSLCOM_YUY2},     {KSLCOM_BGR24, KSLCOM_BGR24},
                 {KSLCOM_ARGB32, KSLCOM_RGB24}};
    for (const auto &c : cases) {
        const uint32_t format = c.format;
        SCOPED_TRACE(format);
        {
            // Cleared between two streams, so that index k in the vector is also the peer's frame
            // number k: the numbers start at 0 again with each stream, and a single lost frame
            // would shift all that follow.
            std::lock_guard<std::mutex> l(s.m);
            s.frames.clear();
        }
        ASSERT_TRUE(capkit_start(g, format, nullptr));
        ASSERT_TRUE(s.wait_frames(10));
        capkit_stop(g);
        std::lock_guard<std::mutex> l(s.m);
        for (uint32_t k = 0; k < 10; k++) {
            const Got &f = s.frames[k];
            EXPECT_EQ(f.format, format);
            EXPECT_EQ(f.crop.width, W);
            EXPECT_EQ(f.mode.rate, 60000);
            EXPECT_EQ(f.data, picture(format, k, {0, 0, W, H}, c.natural)) << "frame " << k;
        }
    }
    // Asked for the stream's own format, frames come as the grabber sent them.
    {
        std::lock_guard<std::mutex> l(s.m);
        s.frames.clear();
    }
    ASSERT_TRUE(capkit_start(g, KSLCOM_COMPRESSED_YUY2, nullptr));
    ASSERT_TRUE(s.wait_frames(2));
    capkit_stop(g);
    std::lock_guard<std::mutex> l(s.m);
    EXPECT_EQ(s.frames[0].format, uint32_t(KSLCOM_COMPRESSED_YUY2));
    ASSERT_GE(s.frames[0].data.size(), 64u);
    EXPECT_EQ(s.frames[0].data[0], 0x00);
    EXPECT_EQ(s.frames[0].data[1], 0x01) << "a compressed frame's header mark";
}

TEST_F(Net, StartingAgainResendsTheRegionOnly)
{
    ASSERT_TRUE(peer.start(lab->grabber(0), {"--mode", "96x40@60000", "--fps", "0"}));
    CapkitGrabber *g = open(address(0));
    ASSERT_NE(g, nullptr);
    ASSERT_TRUE(capkit_start(g, KSLCOM_I420, nullptr));
    EXPECT_TRUE(peer.wait_line("stream started format=0x700", 5000));
    size_t since = peer.mark();
    CapkitRect r = {8, 4, 32, 16};
    // Y8 is decoded from the same YUY2 stream as I420, so the change of output format needs
    // nothing from the peer and the new rectangle is all that is sent.
    ASSERT_TRUE(capkit_start(g, KSLCOM_Y8, &r));
    EXPECT_TRUE(peer.wait_line("region 8 4 32 16", 5000, since));
    // Waits 300 ms for a line that must not come. The search starts at the mark, so a stream line
    // written before the region line would be found too.
    EXPECT_FALSE(peer.wait_line("stream", 300, since)) << "the stream goes on";
    // BGR24 needs another stream format, so this start can't reuse the running stream. As no
    // stream line has followed the mark so far, the first one found below belongs to this call.
    ASSERT_TRUE(capkit_start(g, KSLCOM_BGR24, nullptr));
    std::string line;
    EXPECT_TRUE(peer.wait_line("stream ", 5000, since, &line));
    EXPECT_EQ(line, "stream stopped") << "the old stream is stopped first";
    EXPECT_TRUE(peer.wait_line("stream started format=0x900", 5000, since));
}

// Luma of an I420 frame of w x h at (x, y).
uint8_t luma(const Bytes &i420, int w, int x, int y)
{
    // An I420 image begins with its luma plane, one byte per pixel without gaps. w is the row
    // length of the image at hand, which is H and not W after a quarter turn.
    return i420[size_t(y) * size_t(w) + size_t(x)];
}

TEST_F(Net, GrabsCroppedRotatedAndFlipped)
{
    ASSERT_TRUE(peer.start(lab->grabber(0), {"--mode", "96x40@60000", "--fps", "0"}));
    CapkitGrabber *g = open(address(0));
    ASSERT_NE(g, nullptr);
    ASSERT_TRUE(capkit_flush_frames(g)); // grabs may stream from now on
    uint32_t k;
    {
        SCOPED_TRACE("the first grab starts the stream in the format's stream format");
        CapkitFrame *f = grab_one(g, KSLCOM_I420, nullptr, "stream started format=0x700", &k);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->format, uint32_t(KSLCOM_I420));
        EXPECT_EQ(Bytes(f->data, f->data + f->length), picture(KSLCOM_I420, k));
        capkit_release_frame(g, f);
    }
    {
        SCOPED_TRACE("a rectangle is the grabber's region");
        CapkitRect r = {16, 8, 32, 16};
        // Waiting for the region line before the frame is ordered makes sure that the peer has the
        // new region when it draws the frame.
        CapkitFrame *f = grab_one(g, KSLCOM_I420, &r, "region 16 8 32 16", &k);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->crop.x, 16);
        EXPECT_EQ(f->crop.y, 8);
        EXPECT_EQ(f->crop.width, 32);
        EXPECT_EQ(f->crop.height, 16);
        EXPECT_EQ(Bytes(f->data, f->data + f->length), picture(KSLCOM_I420, k, {16, 8, 32, 16}));
        capkit_release_frame(g, f);
    }
    Bytes whole;
    {
        SCOPED_TRACE("90 degrees clockwise");
        // The region 0 0 0 0 stands for the whole picture and takes back the rectangle of the grab
        // before. Ordering the frame before the peer has it could give a 32x16 image.
        CapkitFrame *f = grab_one(g, KSLCOM_I420 | (KSLCOM_ROTATE_CW << KSLCOM_ROTATE_SHIFT), nullptr, "region 0 0 0 0", &k);
        ASSERT_NE(f, nullptr);
        whole = picture(KSLCOM_I420, k);
        EXPECT_EQ(f->crop.width, H);
        EXPECT_EQ(f->crop.height, W);
        ASSERT_EQ(f->length, whole.size());
        Bytes got(f->data, f->data + f->length);
        int mismatches = 0;
        // Clockwise, the pixel at (x, y) comes from (y, H - 1 - x) of the original: the top left
        // corner is the old bottom left one, (0, 39). Differences are summed so that a wrong turn
        // gives one failure and not thousands.
        for (int y = 0; y < W; y++)
            for (int x = 0; x < H; x++)
                mismatches += luma(got, H, x, y) != luma(whole, W, y, H - 1 - x);
        EXPECT_EQ(mismatches, 0);
        capkit_release_frame(g, f);
    }
    {
        SCOPED_TRACE("180 degrees");
        CapkitFrame *f = grab_one(g, KSLCOM_I420 | (KSLCOM_ROTATE_180 << KSLCOM_ROTATE_SHIFT), nullptr, nullptr, &k);
        ASSERT_NE(f, nullptr);
        whole = picture(KSLCOM_I420, k);
        Bytes got(f->data, f->data + f->length);
        int mismatches = 0;
        // Both axes are reversed: (0, 0) comes from (95, 39). Only luma is compared here and in
        // the quarter turn above.
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                mismatches += luma(got, W, x, y) != luma(whole, W, W - 1 - x, H - 1 - y);
        EXPECT_EQ(mismatches, 0);
        capkit_release_frame(g, f);
    }
    {
        SCOPED_TRACE("bottom-up: each plane's rows reversed");
        CapkitFrame *f = grab_one(g, KSLCOM_I420 | KSLCOM_BOTTOM_UP, nullptr, nullptr, &k);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->format, uint32_t(KSLCOM_I420 | KSLCOM_BOTTOM_UP));
        whole = picture(KSLCOM_I420, k);
        Bytes got(f->data, f->data + f->length);
        EXPECT_EQ(luma(got, W, 5, 0), luma(whole, W, 5, H - 1));
        // The U plane starts at 96 * 40 = 3840 and has 20 rows of 48 bytes, so its last row starts
        // at 3840 + 19 * 48 = 4752. Reversing the image as one block would put V data here
        // instead.
        EXPECT_EQ(got[size_t(W * H)], whole[size_t(W * H + (H / 2 - 1) * (W / 2))]) << "the U plane";
        capkit_release_frame(g, f);
    }
}

TEST_F(Net, CropsWhatTheGrabberSendsWhole)
{
    // With --ignore-region the peer sends full frames although it was given a rectangle. The
    // result must be the same as if it had cropped, so the cut has to happen in the SDK.
    ASSERT_TRUE(peer.start(lab->grabber(0), {"--mode", "96x40@60000", "--fps", "0", "--ignore-region"}));
    CapkitGrabber *g = open(address(0));
    ASSERT_NE(g, nullptr);
    ASSERT_TRUE(capkit_flush_frames(g));
    uint32_t k;
    CapkitRect r = {16, 8, 32, 16};
    CapkitFrame *f = grab_one(g, KSLCOM_YUY2, &r, "stream started", &k);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->crop.x, 16);
    EXPECT_EQ(f->crop.width, 32);
    // YUY2 takes two bytes per pixel: 32 * 16 * 2 = 1024, against 7680 for the whole frame.
    EXPECT_EQ(f->length, 32u * 16 * 2);
    EXPECT_EQ(Bytes(f->data, f->data + f->length), picture(KSLCOM_YUY2, k, {16, 8, 32, 16}));
    capkit_release_frame(g, f);
}

// Sizes every image from its mode, whatever rectangle comes with it.
uint32_t mode_size(void *, const CapkitRect *, int32_t w, int32_t h, uint32_t format)
{
    return capkit_image_size(nullptr, w, h, format);
}
void *plain_alloc(void *, uint32_t size)
{
    return malloc(size);
}
void plain_free(void *, void *p)
{
    free(p);
}

TEST_F(Net, RowsOfAnOddLayoutAreNotFlipped)
{
    // 642 is 4 * 160 + 2. At such a width the rows are left as they are, and the returned format
    // lacks the bottom-up flag, so a caller has to look at f->format to learn the row order.
    ASSERT_TRUE(peer.start(lab->grabber(0), {"--mode", "642x4@60000", "--fps", "0"}));
    CapkitGrabber *g = open(address(0));
    ASSERT_NE(g, nullptr);
    CapkitAllocCallbacks a = {plain_alloc, plain_free, mode_size};
    capkit_set_alloc(g, &a, nullptr);
    ASSERT_TRUE(capkit_flush_frames(g));
    uint32_t k;
    CapkitFrame *f = grab_one(g, KSLCOM_I420 | KSLCOM_BOTTOM_UP, nullptr, "stream started", &k);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->format, uint32_t(KSLCOM_I420)) << "642 is no multiple of 4";
    EXPECT_EQ(f->crop.width, 642);
    capkit_release_frame(g, f);
}

// kslcom's scaling of a w x h image to tw x th, the mode in bits 16-19 of format.
Bytes scaled(const Bytes &from, uint32_t format, int w, int h, int tw, int th)
{
    // The reference comes from calling kslcom directly. The test therefore checks that the SDK
    // passes the right image, mode and sizes to the scaler, not whether the scaler's pixels are
    // good.
    Bytes out(capkit_image_size(nullptr, tw, th, format));
    kslcom_scaler *scaler = kslcom_scaler_create();
    // kslcom_image holds a plain pointer for source and target alike, so the const of the source
    // has to be cast away.
    kslcom_image src = {const_cast<uint8_t *>(from.data()), uint32_t(from.size()), w, h, format};
    kslcom_image dst = {out.data(), uint32_t(out.size()), tw, th, 0};
    EXPECT_EQ(kslcom_scale(scaler, &src, &dst), 1) << "the reference scaling";
    kslcom_scaler_destroy(scaler);
    return out;
}

// kslcom's rotation of a w x h image by the rotation field's turn.
Bytes turned(Bytes image, uint32_t format, int w, int h, uint32_t rotation)
{
    // image is taken by value because a half turn is done in place and the caller's copy must stay
    // whole. A quarter turn needs a second buffer, of equal size since only width and height
    // change places.
    kslcom_image src = {image.data(), uint32_t(image.size()), w, h, format};
    if (rotation == KSLCOM_ROTATE_180) {
        EXPECT_EQ(kslcom_rotate180(&src), 1);
        return image;
    }
    Bytes out(image.size());
    kslcom_image dst = {out.data(), uint32_t(out.size()), 0, 0, format};
    EXPECT_EQ(kslcom_rotate90(&dst, &src, rotation == KSLCOM_ROTATE_CW), 1);
    return out;
}

uint32_t scale_mode(uint32_t mode)
{
    // Mode 4, for example, becomes 0x40000 and can be combined with a format code and a rotation
    // by a plain OR.
    return mode << KSLCOM_SCALE_SHIFT;
}

TEST_F(Net, GrabsScaledToATargetSize)
{
    ASSERT_TRUE(peer.start(lab->grabber(0), {"--mode", "96x40@60000", "--fps", "0"}));
    CapkitGrabber *g = open(address(0));
    ASSERT_NE(g, nullptr);
    CapkitAllocCallbacks record = {counted_alloc, counted_free, nullptr};
    capkit_set_alloc(g, &record, &counted);
    ASSERT_TRUE(capkit_flush_frames(g));
    // Several kinds of scaler (nearest pixel, box average, filters), shrinking
    // and enlarging; then scaled frames turned, a 90-degree turn taking its
    // image from the work buffer, which grows for a larger target and is
    // reused for a smaller one.
    const struct {
        // width and height are the size before the turn. The case 48x20 with a clockwise turn must
        // come back as 20 wide and 48 high.
        uint32_t code, natural, mode, rotation;
        int width, height;
    } cases[] = {
        {KSLCOM_I420, KSLCOM_YUY2, 4, 0, 48, 20},
        {KSLCOM_YUY2, KSLCOM_YUY2, 1, 0, 128, 60},
        {KSLCOM_Y8, KSLCOM_YUY2, 2, 0, 40, 17},
        {KSLCOM_BGR24, KSLCOM_BGR24, 2, 0, 64, 30},
        {KSLCOM_ARGB32, KSLCOM_RGB24, 5, 0, 120, 50},
        {KSLCOM_I420, KSLCOM_YUY2, 4, KSLCOM_ROTATE_CW, 48, 20},
        {KSLCOM_I420, KSLCOM_YUY2, 4, KSLCOM_ROTATE_CW, 80, 36},
        {KSLCOM_I420, KSLCOM_YUY2, 3, KSLCOM_ROTATE_CCW, 32, 16},
        {KSLCOM_I420, KSLCOM_YUY2, 4, KSLCOM_ROTATE_180, 64, 24},
        {KSLCOM_ARGB32, KSLCOM_RGB24, 8, KSLCOM_ROTATE_CCW, 100, 44},
    };
    uint32_t code = 0;
    for (const auto &c : cases) {
        const uint32_t a = c.code | scale_mode(c.mode) | (c.rotation << KSLCOM_ROTATE_SHIFT);
        SCOPED_TRACE(testing::Message() << std::hex << "format 0x" << a << std::dec << " to " << c.width << "x"
                                        << c.height);
        // The decoder's reference image is in its output format: a new format
        // starts a new stream, from a key frame.
        const char *started = nullptr;
        // code starts at 0, so the first case always takes this branch. Cases that follow with the
        // same code go on with the running stream and have no line to wait for.
        if (c.code != code) {
            code = c.code;
            capkit_stop(g);
            ASSERT_TRUE(capkit_flush_frames(g));
            started = "stream started";
        }
        int allocs = counted.count();
        // With a scaling mode in the format, a rectangle at 0,0 is the size to scale to and not a
        // region to cut, so the peer still sends the full 96x40.
        CapkitRect target = {0, 0, c.width, c.height};
        uint32_t k;
        CapkitFrame *f = grab_one(g, a, &target, started, &k);
        ASSERT_NE(f, nullptr);
        // Scaled first and turned after, as the order matters for the pixels a filter or average
        // mixes.
        Bytes want = scaled(picture(c.code, k, {0, 0, W, H}, c.natural), a, W, H, c.width, c.height);
        bool quarter = c.rotation == KSLCOM_ROTATE_CW || c.rotation == KSLCOM_ROTATE_CCW;
        if (c.rotation)
            want = turned(want, c.code, c.width, c.height, c.rotation);
        EXPECT_EQ(f->format & KSLCOM_FORMAT_CODE_MASK, c.code);
        EXPECT_EQ(f->crop.width, quarter ? c.height : c.width);
        EXPECT_EQ(f->crop.height, quarter ? c.width : c.height);
        ASSERT_EQ(f->length, want.size());
        // Compared inside EXPECT_TRUE so that a difference prints the frame number and not the
        // bytes of two images.
        EXPECT_TRUE(Bytes(f->data, f->data + f->length) == want) << "frame " << k << " differs";
        // The count is 2 for quarter turns as well: the scaled image in between lies in the work
        // buffer, which is not taken from the record.
        EXPECT_EQ(counted.count() - allocs, 2) << "the decoded frame and one new image from the record";
        EXPECT_EQ(counted.outstanding(), 1u) << "only the frame's own buffer is held";
        capkit_release_frame(g, f);
        EXPECT_EQ(counted.outstanding(), 0u);
    }
    EXPECT_EQ(peer.count("grab format="), 0u) << "every frame came from the stream";
}

TEST_F(Net, ScalingGrabsWithoutATargetOrWithAnOffset)
{
    ASSERT_TRUE(peer.start(lab->grabber(0), {"--mode", "96x40@60000", "--fps", "0"}));
    CapkitGrabber *g = open(address(0));
    ASSERT_NE(g, nullptr);
    CapkitAllocCallbacks record = {counted_alloc, counted_free, nullptr};
    capkit_set_alloc(g, &record, &counted);
    ASSERT_TRUE(capkit_flush_frames(g));
    const uint32_t a = KSLCOM_I420 | scale_mode(4);
    const CapkitRect same = {0, 0, W, H}, no_height = {0, 0, 48, 0};
    const struct {
        const char *what;
        const CapkitRect *rect;
    } unscaled[] = {{"no rectangle", nullptr}, {"the frame's own size", &same}, {"no target height", &no_height}};
    // Only the first grab starts the stream. It is set to null after that, since the later ones
    // would wait in vain for a second start line.
    const char *started = "stream started format=0x700";
    for (const auto &c : unscaled) {
        SCOPED_TRACE(c.what);
        int allocs = counted.count();
        uint32_t k;
        CapkitFrame *f = grab_one(g, a, c.rect, started, &k);
        started = nullptr;
        ASSERT_NE(f, nullptr);
        // The scaling mode stays in the reported format even though nothing was scaled, so the
        // size in crop is what tells a caller about the image.
        EXPECT_EQ(f->format, a);
        EXPECT_EQ(f->crop.width, W);
        EXPECT_EQ(f->crop.height, H);
        EXPECT_TRUE(Bytes(f->data, f->data + f->length) == picture(KSLCOM_I420, k)) << "frame " << k;
        EXPECT_EQ(counted.count() - allocs, 1) << "the decoded frame as it is";
        capkit_release_frame(g, f);
    }
    EXPECT_EQ(peer.count("grab format="), 0u);

    // A target with an offset: the streamed frame goes back and one is grabbed singly.
    const CapkitRect offsets[] = {{8, 0, 48, 20}, {0, 4, 48, 20}};
    char single[64];
    snprintf(single, sizeof(single), "grab format=0x%x", a);
    for (const CapkitRect &r : offsets) {
        SCOPED_TRACE(testing::Message() << "offset " << r.x << "," << r.y);
        size_t since = peer.mark();
        int allocs = counted.count();
        uint32_t k;
        // The grab takes a streamed frame before it turns to a single one, so the peer must still
        // be told to send a frame here.
        CapkitFrame *f = grab_one(g, a, &r, nullptr, &k);
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(peer.wait_line(single, 5000, since)) << "no single grab";
        EXPECT_EQ(counted.count() - allocs, 1) << "the streamed frame was decoded";
        // Zero while f is still held: the image from the single grab has a buffer that did not
        // come from the record.
        EXPECT_EQ(counted.outstanding(), 0u) << "and given back";
        EXPECT_EQ(f->length, capkit_image_size(nullptr, W, H, KSLCOM_I420)) << "the grabber's own picture";
        capkit_release_frame(g, f);
    }
}

TEST_F(Net, SingleGrabsFallBackToNV12)
{
    ASSERT_TRUE(peer.start(lab->grabber(0), {"--flags", "5", "--mode", "64x32@60000", "--refuse-grab", "0x800"}));
    CapkitGrabber *g = open(address(0));
    ASSERT_NE(g, nullptr);
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        size_t since = peer.mark();
        // Called directly and not through grab_one, because the peer answers a single grab request
        // without being told to send a frame.
        CapkitFrame *f = capkit_grab_frame(g, KSLCOM_BGR24, nullptr);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->format & 0xFFFF, uint32_t(KSLCOM_BGR24)) << "converted here";
        EXPECT_EQ(f->length, 64u * 32 * 3);
        capkit_release_frame(g, f);
        EXPECT_TRUE(peer.wait_line("grab format=0xc00", 5000, since));
        // The count covers both rounds. It stays at 1 in the second, so the handle remembers the
        // refusal of 0x800 and asks for 0xc00 straight away.
        EXPECT_EQ(count_reaching(peer, "grab format=0x800", 1), 1u) << "asked once, then NV12 at once";
    }
}

TEST_F(Net, CallbacksOnTheReaderThreadDoNotWaitForRequests)
{
    ASSERT_TRUE(peer.start(lab->grabber(0), {"--property", "15=0x20"}));
    CapkitGrabber *g = open(address(0));
    ASSERT_NE(g, nullptr);
    CapkitProperty p = {};
    p.id = CAPKIT_PROPERTY_CURRENT_MODE;
    ASSERT_TRUE(capkit_get_property(g, &p)) << "from any other thread it is answered";
    EXPECT_EQ(p.value.mode_entry.flags & 0x20, 0x20u);
    Sink &s = sink;
    // Set before attach, as the mode callback may run as soon as it is installed.
    s.read_property_in_callback = true;
    attach(g, s);
    ASSERT_TRUE(peer.command("notify mode 800 600 60000"));
    ASSERT_TRUE(s.wait_until([&] { return !s.modes.empty(); }));
    EXPECT_EQ(s.property_answer, 0) << "refused on the reader thread";
    // A read that waited for its answer would hold up the very thread that receives it. The short
    // time shows that the call is turned down at once and not after a time-out.
    EXPECT_LT(s.property_ms, 1000);
    std::lock_guard<std::mutex> l(s.m);
    EXPECT_EQ(s.modes[0].width, 800);
    // The connection goes on.
    EXPECT_TRUE(capkit_is_alive(g));
}

TEST_F(Net, ALostGrabberWithoutReconnection)
{
    ASSERT_TRUE(peer.start(lab->grabber(0), {}));
    CapkitGrabber *g = open(address(0));
    ASSERT_NE(g, nullptr);
    Sink &s = sink;
    attach(g, s);
    ASSERT_TRUE(peer.command("drop"));
    ASSERT_TRUE(s.wait_until([&] { return s.lost > 0; }));
    EXPECT_EQ(s.lost_reconnecting, 0);
    // With reconnection off the loss is final: a grab returns null and does not wait for a frame.
    EXPECT_EQ(capkit_grab_frame(g, KSLCOM_I420, nullptr), nullptr);
    EXPECT_FALSE(capkit_is_alive(g));
    CapkitMode m;
    EXPECT_FALSE(capkit_detect_video_mode(g, &m));
}

TEST_F(Net, AFrameBeyondTheCeilingEndsTheConnection)
{
    // It claims 3 GiB: taken at its word, the SDK would allocate that and wait for it.
    ASSERT_TRUE(peer.start(lab->grabber(0), {"--fps", "0"}));
    CapkitGrabber *g = open(address(0));
    ASSERT_NE(g, nullptr);
    Sink &s = sink;
    attach(g, s);
    ASSERT_TRUE(capkit_start(g, KSLCOM_I420, nullptr));
    // Capturing starts before the command so that the line printed on the reader thread can't slip
    // out ahead of it.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(peer.command("oversized-frame"));
    ASSERT_TRUE(s.wait_until([&] { return s.lost > 0; }));
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("connection dropped"), std::string::npos) << "it says why";
    std::lock_guard<std::mutex> l(s.m);
    EXPECT_TRUE(s.frames.empty());
}

// The script for give(): what to answer on each call, and what the SDK passed in. An empty list
// stands for a user who cancels.
struct Given {
    std::vector<std::pair<std::string, std::string>> answers; // in turn; the last repeats
    int calls = 0;
    bool user_buffer = true;
};

int give(void *user, char *name, size_t name_size, char *password, size_t password_size)
{
    Given *g = static_cast<Given *>(user);
    // Giving up is not counted, which is why the case without answers expects zero calls.
    if (g->answers.empty())
        return 0;
    // The index stops at the last answer. With one answer, calls 0 and 1 both use entry 0; with
    // three answers, calls 0, 1 and 2 use one each.
    auto &a = g->answers[std::min<size_t>(size_t(g->calls), g->answers.size() - 1)];
    g->calls++;
    g->user_buffer = name != nullptr;
    // name is null when the grabber wants a password only. snprintf cuts an answer that is too
    // long and still ends it with a zero byte.
    if (name)
        snprintf(name, name_size, "%s", a.first.c_str());
    snprintf(password, password_size, "%s", a.second.c_str());
    return 1;
}

TEST_F(Net, LoginsEndWithTheirResult)
{
    const std::string file = password_file("s3cret");
    ASSERT_TRUE(peer.start(lab->grabber(0), {"--flags", "0", "--user", "admin", "--password-file", file}));
    CapkitGrabber *g = open(address(0));
    ASSERT_NE(g, nullptr);
    EXPECT_TRUE(capkit_net_is_protected(g));
    // challenges counts the login attempts that reach the peer. In the first case the callback is
    // asked twice but one challenge is sent: getting the refused pair again ends the login without
    // another try. In the third each pair is new, so three calls make three challenges.
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> answers;
        int result;
        int calls;
        size_t challenges;
    } cases[] = {
        {"a wrong password, given the same each time, ends refused", {{"admin", "wrong"}}, CAPKIT_AUTH_REFUSED, 2, 1},
        {"a callback that gives up", {}, CAPKIT_AUTH_GAVE_UP, 0, 0},
        {"new credentials after a refusal", {{"admin", "wrong"}, {"guest", "s3cret"}, {"admin", "s3cret"}},
         CAPKIT_AUTH_GRANTED, 3, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The peer keeps running from case to case and its output grows, so each case looks at the
        // increase and not at the total.
        size_t before = peer.count("challenge sent");
        Given given{c.answers};
        auto start = Clock::now();
        EXPECT_EQ(capkit_net_auth(g, give, &given), c.result);
        EXPECT_LT(Clock::now() - start, 5s);
        EXPECT_EQ(given.calls, c.calls);
        EXPECT_TRUE(given.user_buffer);
        EXPECT_EQ(count_reaching(peer, "challenge sent", before + c.challenges) - before, c.challenges);
    }
    EXPECT_EQ(capkit_net_auth_credentials(g, "admin", "wrong"), CAPKIT_AUTH_REFUSED);
    EXPECT_EQ(capkit_net_auth_credentials(g, "admin", "s3cret"), CAPKIT_AUTH_GRANTED);
    // The peer's output is printed when a test fails, so the password must not appear in it.
    EXPECT_EQ(peer.output().find("s3cret"), std::string::npos);
    // A reopened handle is logged in with what the first one kept.
    size_t granted = count_reaching(peer, "login granted", 1);
    CapkitGrabber *again = capkit_reopen(g);
    ASSERT_NE(again, nullptr);
    grabbers.push_back(again);
    EXPECT_EQ(count_reaching(peer, "login granted", granted + 1), granted + 1);
    // A grabber that needs no user name: the callback gets no buffer for one.
    ASSERT_TRUE(peer2.start(lab->grabber(1), {"--flags", "2", "--password-file", file}));
    CapkitGrabber *h = open(address(1));
    ASSERT_NE(h, nullptr);
    // One answer with an empty name; give() leaves the name alone when it gets no buffer for it
    // and records that in user_buffer.
    Given given{{{"", "s3cret"}}};
    EXPECT_EQ(capkit_net_auth(h, give, &given), CAPKIT_AUTH_GRANTED);
    EXPECT_FALSE(given.user_buffer);
}

TEST_F(Net, ReconnectsByItselfWithLoginAudioAndStream)
{
    const std::string file = password_file("s3cret");
    ASSERT_TRUE(peer.start(lab->grabber(0), {"--flags", "16", "--user", "admin", "--password-file", file, "--mode",
                                             "96x40@60000", "--fps", "50"}));
    CapkitGrabber *g = open(address(0));
    ASSERT_NE(g, nullptr);
    // The login comes before audio and stream. The SDK has to repeat all three by itself after the
    // loss, and the checks further down look for each in the peer's output.
    ASSERT_EQ(capkit_net_auth_credentials(g, "admin", "s3cret"), CAPKIT_AUTH_GRANTED);
    Sink &s = sink;
    attach(g, s);
    ASSERT_TRUE(capkit_net_is_audio_capable(g));
    CapkitAudioCallbacks audio = {on_audio_data, on_audio_format, on_audio_stopped};
    ASSERT_TRUE(capkit_net_set_audio_callbacks(g, &audio, &s));
    CapkitAudioFormat format = {0, 12, 2, 16, 48000, 1};
    ASSERT_TRUE(capkit_net_set_audio_format(g, &format));
    EXPECT_EQ(format.rate, 48000u);
    ASSERT_TRUE(capkit_net_set_auto_reconnect(g, true));
    ASSERT_TRUE(capkit_start(g, KSLCOM_I420, nullptr));
    ASSERT_TRUE(s.wait_frames(3));
    // The grabber announces the format in effect; its samples follow.
    ASSERT_TRUE(peer.command("notify audio-format"));
    // Frames arrive at 50 per second meanwhile, and each one's notification makes this wait look
    // at audio_formats again.
    ASSERT_TRUE(s.wait_until([&] { return s.audio_formats > 0; }));
    ASSERT_TRUE(peer.command("notify audio-data 6"));
    ASSERT_TRUE(s.wait_until([&] { return !s.audio.empty(); }));
    {
        std::lock_guard<std::mutex> l(s.m);
        EXPECT_EQ(s.audio[0], (Bytes{0, 1, 2, 3, 4, 5}));
        // Frames of the old stream may still be added until the drop, but its frame 0 was among
        // the first ones received. A picture 0 found after this point therefore belongs to the new
        // stream.
        s.frames.clear();
    }

    size_t since = peer.mark();
    ASSERT_TRUE(peer.command("drop"));
    ASSERT_TRUE(s.wait_until([&] { return s.reconnected > 0; }));
    EXPECT_EQ(s.lost_reconnecting, 1);
    EXPECT_TRUE(capkit_is_alive(g)) << "reconnecting counts as alive";
    EXPECT_TRUE(peer.wait_line("login granted user=admin", 5000, since)) << "logged in with the kept digest";
    EXPECT_TRUE(peer.wait_line("audio format on=0 pcm", 5000, since));
    EXPECT_TRUE(peer.wait_line("stream started format=0x700", 5000, since));
    EXPECT_GE(s.audio_stopped, 1);
    // The stream goes on in its old format without a new start, from the new stream's key frame.
    ASSERT_TRUE(s.wait_until([&] {
        for (const Got &f : s.frames)
            if (f.data == picture(KSLCOM_I420, 0))
                return true;
        return false;
    }));
    {
        // Whatever precedes the new stream's frame 0 is removed, so that index k matches frame
        // number k again. The search needs no bound, because the wait above has just found that
        // frame.
        std::lock_guard<std::mutex> l(s.m);
        size_t first = 0;
        while (s.frames[first].data != picture(KSLCOM_I420, 0))
            first++;
        s.frames.erase(s.frames.begin(), s.frames.begin() + long(first));
    }
    ASSERT_TRUE(s.wait_frames(10));
    std::lock_guard<std::mutex> l(s.m);
    for (uint32_t k = 0; k < 10; k++)
        EXPECT_EQ(s.frames[k].data, picture(KSLCOM_I420, k)) << "frame " << k << " after the reconnection";
    EXPECT_EQ(s.reconnected, 1);
}

// A grabber that stops answering keep-alives is dropped once one went
// unanswered for the reply time-out, with a line saying so; an idle one that
// answers them stays however long nothing else happens.
TEST_F(Net, Slow_AKeepAliveWithoutAnAnswerDropsTheConnection)
{
    ASSERT_TRUE(peer.start(lab->grabber(0), {"--silent-keep-alive", "--fps", "0"}));
    ASSERT_TRUE(peer2.start(lab->grabber(1), {"--fps", "0"}));
    CapkitGrabber *g = open(address(0));
    ASSERT_NE(g, nullptr);
    CapkitGrabber *idle = open(address(1));
    ASSERT_NE(idle, nullptr);
    Sink &s = sink;
    attach(g, s);
    testing::internal::CaptureStderr();
    auto opened = Clock::now();
    // The default of 10 s would be too short, as the drop is expected after about 20.
    EXPECT_TRUE(s.wait_until([&] { return s.lost > 0; }, 30s));
    auto took = Clock::now() - opened;
    // The clock starts a little after the connection was made, so the span measured can be
    // somewhat under 20 s; 19 leaves room for that.
    EXPECT_GE(took, 19s) << "the first keep-alive leaves after 10 s, its answer is due 10 s later";
    EXPECT_LT(took, 28s);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("keep-alive not answered within 10000 ms, connection dropped"), std::string::npos) << said;
    EXPECT_GE(peer.count("keep-alive ignored"), 1u);
    // About 20 s have gone by, enough for two keep-alives at 10 s intervals, and this peer
    // answered them.
    EXPECT_GE(count_reaching(peer2, "request type=19", 2), 2u) << "the idle one got its keep-alives";
    EXPECT_TRUE(capkit_is_alive(idle));
}

TEST_F(Net, Slow_ReconnectionRetriesEveryTenSeconds)
{
    ASSERT_TRUE(peer.start(lab->grabber(0), {"--mode", "96x40@60000", "--fps", "50", "--restart-delay", "1000"}));
    CapkitGrabber *g = open(address(0));
    ASSERT_NE(g, nullptr);
    Sink &s = sink;
    attach(g, s);
    ASSERT_TRUE(capkit_net_set_auto_reconnect(g, true));
    ASSERT_TRUE(capkit_start(g, KSLCOM_I420, nullptr));
    ASSERT_TRUE(s.wait_frames(3));
    size_t since = peer.mark();
    auto lost_at = Clock::now();
    ASSERT_TRUE(peer.command("restart", 5000)); // the grabber is away for a second
    ASSERT_TRUE(s.wait_until([&] { return s.lost > 0; }));
    // The peer is away for a second, so an attempt made right after the loss can't succeed.
    EXPECT_EQ(s.reconnected, 0);
    CapkitMode m = {1, 1, 1};
    EXPECT_TRUE(capkit_detect_video_mode(g, &m)) << "a grabber away has no mode";
    ASSERT_TRUE(s.wait_until([&] { return s.reconnected > 0; }, 20s));
    auto took = Clock::now() - lost_at;
    // The peer is back after about 1 s, yet the next attempt comes 10 s after the first. Less than
    // 9 s would mean a shorter pause, and 16 s or more a second failed attempt.
    EXPECT_GE(took, 9s) << "the first attempt failed; the next came after the pause";
    EXPECT_LT(took, 16s);
    EXPECT_TRUE(peer.wait_line("stream started format=0x700", 5000, since));
    size_t frames = 0;
    {
        std::lock_guard<std::mutex> l(s.m);
        frames = s.frames.size();
    }
    // Counted from the frames already held, so five more must come from the resumed stream without
    // another capkit_start.
    EXPECT_TRUE(s.wait_frames(frames + 5));
    // Switched off, the thread ends and a loss is final.
    ASSERT_TRUE(capkit_net_set_auto_reconnect(g, false));
    ASSERT_TRUE(peer.command("drop"));
    ASSERT_TRUE(s.wait_until([&] { return s.lost > 1; }));
    // Still 1 from the first loss, while lost is now 2: the second loss was reported as one
    // without reconnection.
    EXPECT_EQ(s.lost_reconnecting, 1);
    EXPECT_EQ(capkit_grab_frame(g, KSLCOM_I420, nullptr), nullptr);
}

} // namespace

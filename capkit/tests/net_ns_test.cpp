// The client connection and discovery against netgrabber_peer processes in
// network namespaces the test makes: connect, hello and login, every
// request type, notifications, drops, time-outs, waiting for a grabber to
// connect, the compressed transport, and discovery sweeps and queries.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "clib/md5.h"
#include "clib/mem.h"
#include "ksn_client.h"
#include "ksn_discovery.h"
#include "net_recorder.h"
#include "netns_lab.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Made once for each suite, not for each test, because SetUpTestSuite and TearDownTestSuite are
// static. Discovery inherits both functions, so its suite builds and removes a lab of its own.
NetLab *lab;
// Empty means the lab is usable. SetUp and TearDown both test it, so a machine where the
// namespaces cannot be made skips the tests instead of failing them.
std::string lab_problem;

class Grabbers : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        lab = new NetLab;
        // enter() runs only if start() succeeded. start() is given lab_problem for its reason, but
        // enter() is not, so the text below is filled in for it. Without some text SetUp would
        // take the lab as usable.
        if (!lab->start(2, &lab_problem) || !lab->enter()) {
            if (lab_problem.empty())
                lab_problem = "cannot enter the namespace";
            lab->stop();
        }
    }
    static void TearDownTestSuite()
    {
        delete lab; // leaves the namespace and removes them all
        lab = nullptr;
    }
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp at once, so neither module is initialised and no folder
        // exists. TearDown still runs after a skip and has to make the same test before it undoes
        // anything.
        if (!lab_problem.empty())
            GTEST_SKIP() << lab_problem;
        ksn_client_module_init();
        ksn_discovery_module_init();
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char dir[] = "/tmp/capkit-net-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        folder = dir;
    }
    void TearDown() override
    {
        if (!lab_problem.empty())
            return;
        // The order is the reverse of SetUp: the connection goes first, while the recorder it
        // reports to and the client module still exist. In tests that never connected, client is
        // still null here.
        ksn_client_close(client);
        client = nullptr;
        // stop() is also called on a peer that was never started, or that the test already
        // stopped, and has to return true for those too.
        for (PeerProcess *p : {&peer, &peer2})
            EXPECT_TRUE(p->stop()) << "the peer did not end cleanly:\n" << p->output();
        ksn_discovery_module_deinit();
        ksn_client_module_deinit();
        // rmdir removes only an empty directory, so the password file goes first. In tests that
        // wrote none, unlink just fails and the result is ignored.
        unlink((folder + "/password").c_str());
        rmdir(folder.c_str());
    }

    // A file holding the password, for the peer's --password-file.
    std::string password_file(const std::string &password)
    {
        std::string path = folder + "/password";
        FILE *f = fopen(path.c_str(), "w");
        fprintf(f, "%s\n", password.c_str());
        fclose(f);
        return path;
    }

    // Returns the new connection without storing it. A test assigns it to client if TearDown is to
    // close it. Every connection made here reports to the one recorder, so events of successive
    // connections in a test pile up there.
    KSNClient *connect_to(int grabber, uint16_t port = 0, bool compressed = false, int timeout_ms = 5000)
    {
        return ksn_client_connect_ipv4(NetLab::grabber_address(grabber), port, compressed, &recorder_handlers,
                                       &recorder, timeout_ms);
    }

    std::string folder;
    PeerProcess peer, peer2;
    Recorder recorder;
    KSNClient *client = nullptr;
};

// The tests below depend on these values: 64x48 at two bytes a pixel gives the 6144-byte images,
// property 27 is read back as 0x40, and the three mode entries are the ones fetched and rewritten.
const std::vector<std::string> described = {
    "--serial", "SN-ONE", "--product-id", "9", "--name", "Peer One", "--mode", "64x48@60000",
    "--state", "3", "--property", "27=0x40", "--mode-entries", "3", "--fps", "50"};

TEST_F(Grabbers, EveryRequestHasItsReply)
{
    ASSERT_TRUE(peer.start(lab->grabber(0), described));
    client = connect_to(0); // port 0: the protocol's port
    ASSERT_NE(client, nullptr);
    // This peer runs with its default flags. Logins starts its peers with --flags 0 instead, which
    // is what makes the client log in.
    EXPECT_EQ(ksn_client_hello_flags(client), 1u);
    uint16_t values[3];
    ksn_client_hello_values(client, values);
    EXPECT_EQ(values[1], 2);
    struct sockaddr_in peer_address;
    ASSERT_TRUE(ksn_client_peer_address_ipv4(client, &peer_address));
    EXPECT_EQ(ntohl(peer_address.sin_addr.s_addr), NetLab::grabber_address(0));
    EXPECT_EQ(ntohs(peer_address.sin_port), 5557);

    const CapkitMode mode = {64, 48, 60000};
    auto same_mode = [&](const CapkitMode &m) { return m.width == mode.width && m.height == mode.height && m.rate == mode.rate; };
    uint32_t u = 0;
    uint8_t state = 0;
    CapkitMode m = {};
    {
        SCOPED_TRACE("region, values and modes");
        CapkitRect region = {1, 2, 3, 4};
        // The nonzero result alone does not show that the rectangle arrived, so the peer's own
        // output is awaited. The region stays set for the connection: the streamed frames further
        // down are expected with crop=1,2,3,4.
        EXPECT_NE(ksn_client_set_region(client, &region), 0u);
        EXPECT_TRUE(peer.wait_line("region 1 2 3 4", 5000));
        EXPECT_EQ(ksn_client_query_value4(client, 41, &u), 1);
        EXPECT_EQ(u, 42u);
        EXPECT_EQ(ksn_client_query_value5(client, &u), 1);
        EXPECT_EQ(u, 0x05050505u);
        // The three calls share one signature, so one loop can cover them. Clearing m and state
        // each time makes sure a call that fills in nothing cannot pass on the values of the one
        // before.
        for (auto call : {ksn_client_query_value6, ksn_client_get_video_mode, ksn_client_detect_video_mode}) {
            m = {};
            state = 0;
            EXPECT_EQ(call(client, &m, &state), 1);
            EXPECT_TRUE(same_mode(m));
            EXPECT_EQ(state, 3);
        }
    }
    {
        SCOPED_TRACE("parameters, serial, product, rate, keep-alive, login state");
        // A few marked bytes among zeros show a shifted or swapped field when the whole block is
        // compared after the round trip. The four bytes copied to offset 16 are alike, so the
        // host's byte order makes no difference.
        CapkitGrabParams p = {}, back;
        CapkitGrabParamsEx ex;
        uint32_t c3 = 0x33333333;
        memcpy(p.bytes + 16, &c3, 4);
        p.bytes[8] = 0xB1;
        p.bytes[14] = 0xB7;
        EXPECT_EQ(ksn_client_set_params(client, &p), 1);
        EXPECT_EQ(ksn_client_get_params(client, &back, &ex), 1);
        EXPECT_EQ(memcmp(back.bytes, p.bytes, sizeof(p.bytes)), 0);
        char serial[KSN_SERIAL_SIZE + 1];
        EXPECT_EQ(ksn_client_get_serial(client, serial), 1);
        EXPECT_STREQ(serial, "SN-ONE");
        EXPECT_EQ(ksn_client_get_product_id(client, &u), 1);
        EXPECT_EQ(u, 9u);
        double rate = 0;
        // The rate travels as a 16.16 fixed-point number: 29.97 * 65536 = 1964113.92, cut to
        // 1964113, which is 0x001df851. Cutting loses less than one unit, hence the tolerance of
        // 1/65536 on the rate that comes back.
        EXPECT_EQ(ksn_client_set_max_rate(client, 29.97, &rate), 1);
        EXPECT_NEAR(rate, 29.97, 1.0 / 65536);
        EXPECT_TRUE(peer.wait_line("max rate 0x001df851", 5000));
        EXPECT_EQ(ksn_client_keep_alive(client), 1);
        EXPECT_NE(ksn_client_keep_alive_async(client), 0u);
        EXPECT_EQ(ksn_client_authorisation_state(client, &u), 1);
        EXPECT_EQ(u, 2u);
    }
    {
        SCOPED_TRACE("properties");
        CapkitProperty p = {};
        p.id = 18;
        EXPECT_EQ(ksn_client_get_property(client, &p), 1);
        EXPECT_STREQ(p.value.text, "Peer One");
        p = {};
        p.id = 27;
        EXPECT_EQ(ksn_client_get_property(client, &p), 1);
        EXPECT_EQ(p.value.u32, 0x40u);
        // Property 3 is unknown to the peer until it is set, so the failing get has to come first.
        // The value is zeroed before the second get, so the 77 can only have come from the reply.
        p = {};
        p.id = 3;
        EXPECT_EQ(ksn_client_get_property(client, &p), 0) << "not found";
        p.value.i32 = 77;
        EXPECT_EQ(ksn_client_set_property(client, &p), 1);
        p.value.i32 = 0;
        EXPECT_EQ(ksn_client_get_property(client, &p), 1);
        EXPECT_EQ(p.value.i32, 77);
        p = {};
        p.id = 2; // a type without a network encoding: nothing is sent
        // Requests on one connection arrive in order. Once the request for property 14 shows up
        // after this mark, one for property 2 would already be in the output, so the count of zero
        // at the end is conclusive. The space after the 2 there keeps the earlier request for
        // property 27 from matching.
        size_t since = peer.mark();
        EXPECT_EQ(ksn_client_get_property(client, &p), 0);
        EXPECT_EQ(ksn_client_set_property(client, &p), 0);
        // Property 14 asks with its table index (request 22).
        p = {};
        p.id = 14;
        p.value.mode_slot.index = 1;
        EXPECT_EQ(ksn_client_get_property(client, &p), 1);
        // The peer numbers its entries by index: slot 1 has width 641, and slot 2, read in the
        // next block, has width 642, height 482 and frequency 60002. An answer for the wrong slot
        // would therefore show.
        EXPECT_EQ(p.value.mode_slot.entry.width, 641);
        EXPECT_TRUE(peer.wait_line("request type=22", 5000, since));
        EXPECT_EQ(peer.count("property get 2 "), 0u);
    }
    {
        SCOPED_TRACE("mode table, PS/2, text");
        Vector entries;
        // The vector owns its elements and frees them with vector_free_element, so pointers from
        // vector_get are only borrowed.
        vector_init(&entries, 0, nullptr, vector_free_element);
        EXPECT_EQ(ksn_client_get_mode_entries(client, &entries), 1);
        ASSERT_EQ(vector_size(&entries), 3);
        auto *e = static_cast<CapkitModeEntry *>(vector_get(&entries, 2));
        EXPECT_EQ(e->frequency, 60002u);
        EXPECT_EQ(e->height, 482);
        EXPECT_EQ(e->v_timing[2], 6);
        // A null pointer stands for an empty slot. It still counts as an entry: two come back, the
        // second with width 0.
        const CapkitModeEntry *table[2] = {e, nullptr};
        EXPECT_EQ(ksn_client_set_mode_entries(client, table, 2), 1);
        // This frees the entry e points to, so it has to come after the table holding e has been
        // sent. e must not be used from here on.
        vector_clear(&entries);
        EXPECT_EQ(ksn_client_get_mode_entries(client, &entries), 1);
        ASSERT_EQ(vector_size(&entries), 2);
        EXPECT_EQ(static_cast<CapkitModeEntry *>(vector_get(&entries, 0))->width, 642);
        EXPECT_EQ(static_cast<CapkitModeEntry *>(vector_get(&entries, 1))->width, 0) << "an absent entry";
        vector_destroy(&entries);
        CapkitPs2 ps2 = {7, 3, {1, 2, 3}};
        EXPECT_NE(ksn_client_send_ps2(client, &ps2), 0u);
        EXPECT_TRUE(peer.wait_line("ps2 code=7 data=010203", 5000));
        ps2.count = 65;
        EXPECT_EQ(ksn_client_send_ps2(client, &ps2), 0u) << "more bytes than the record holds";
        EXPECT_EQ(ksn_client_set_text(client, "hello there"), 1);
        // The call allocates the text and the caller releases it with mem_free.
        char *text = nullptr;
        EXPECT_EQ(ksn_client_get_text(client, &text), 1);
        EXPECT_STREQ(text, "hello there");
        mem_free(text);
    }
    {
        SCOPED_TRACE("audio and names");
        Vector v;
        vector_init(&v, 0, nullptr, vector_free_element);
        EXPECT_EQ(ksn_client_get_audio_formats(client, &v), 1);
        ASSERT_EQ(vector_size(&v), 2) << "the list ends at the record of another kind";
        EXPECT_EQ(static_cast<KsnAudioFormat *>(vector_get(&v, 1))->rate, 44100u);
        vector_destroy(&v);
        KsnAudioFormat want = {0, 8, 1, 2, 16, 32000}, got = {};
        // Starting from 9 shows that the call really writes the 0 expected below.
        uint8_t value = 9;
        EXPECT_EQ(ksn_client_set_audio_format(client, 0, &want, &value, &got), 1);
        EXPECT_EQ(value, 0);
        EXPECT_EQ(got.rate, 32000u);
        EXPECT_EQ(got.byte_order, 2);
        // A null format is allowed here: the peer reports it as "none".
        EXPECT_NE(ksn_client_set_audio_format_async(client, 1, nullptr), 0u);
        EXPECT_TRUE(peer.wait_line("audio format on=1 none", 5000));
        EXPECT_EQ(ksn_client_stop_audio(client), 1);
        EXPECT_NE(ksn_client_stop_audio_async(client), 0u);
        vector_init(&v, 0, nullptr, vector_free_element);
        EXPECT_EQ(ksn_client_get_name_list(client, &v), 1);
        ASSERT_EQ(vector_size(&v), 2);
        EXPECT_STREQ(static_cast<KsnNameEntry *>(vector_get(&v, 1))->name, "second");
        vector_destroy(&v);
    }
    {
        SCOPED_TRACE("streams and grabs");
        // Has to be set before the stream starts, since frames reach the recorder while this
        // thread goes on. The awaited lines contain "pattern ok" and would not match frames
        // recorded without the check. The image size is 64 * 48 * 2 = 6144 bytes.
        recorder.check_pattern = true;
        uint8_t status = 9;
        EXPECT_EQ(ksn_client_start_stream(client, 0x100, &status, &m, &state), 1);
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(same_mode(m));
        EXPECT_GE(recorder.wait_prefix("frame format=0x100 crop=1,2,3,4 mode=64x48@60000 image=6144 pattern ok", 2, 10s), 2u);
        EXPECT_EQ(ksn_client_stop_stream(client), 1);
        EXPECT_TRUE(peer.wait_line("stream stopped", 5000));
        // The result 1 says only that a reply came. The grabber's verdict is in status, so a
        // refused format gives result 1 and status 1. Callers have to look at both.
        EXPECT_EQ(ksn_client_start_stream(client, 0xE00, &status, &m, &state), 1);
        EXPECT_EQ(status, 1) << "a format this peer cannot stream";
        EXPECT_NE(ksn_client_stop_stream_async(client), 0u);
        CapkitFrame frame = {};
        // With no region given the grab covers the whole 64x48 picture, whatever region was set
        // earlier. The caller owns frame.data and frees it.
        EXPECT_EQ(ksn_client_grab_frame(client, 0x100, nullptr, &frame), 1);
        ASSERT_NE(frame.data, nullptr);
        EXPECT_EQ(frame.length, 64u * 48 * 2);
        EXPECT_EQ(frame.status, 0);
        // Each byte of the test picture is one more than the byte before, modulo 256. The cast is
        // needed because the sum is an int: a first byte of 200 gives 300, which has to be
        // compared as 44.
        EXPECT_EQ(frame.data[100], uint8_t(frame.data[0] + 100));
        mem_free(frame.data);
    }
    // Besides frames only the replies to async requests sent without a callback.
    for (const std::string &e : recorder.snapshot())
        EXPECT_TRUE(e.rfind("frame", 0) == 0 || (e.rfind("reply ", 0) == 0 && e.back() == '0')) << e;
    // The two streamed images awaited above already make 2 * 6144 = 12288 bytes, before the single
    // grab and the replies.
    EXPECT_GT(ksn_client_bytes_read(client), 12000);
    EXPECT_GT(ksn_client_bytes_written(client), 200);
}

TEST_F(Grabbers, NotificationsReachTheOwner)
{
    ASSERT_TRUE(peer.start(lab->grabber(0), {"--mode", "8x2@50000"}));
    client = connect_to(0);
    ASSERT_NE(client, nullptr);
    // Each command produces exactly one event, so the eight commands match the eight events
    // awaited below.
    for (const char *c : {"notify state 3", "notify mode 800 600 60000", "notify audio-format",
                          "notify audio-data 4", "notify audio-stopped", "notify type 9 0102", "frame",
                          "notify state 0"})
        ASSERT_TRUE(peer.command(c)) << c;
    ASSERT_TRUE(recorder.wait_events(8));
    // Comparing the whole list also checks the order and that nothing extra arrived. A
    // notification line holds type, length and payload in hex, with numbers in big-endian order:
    // 800, 600 and 60000 become 00000320, 00000258 and 0000ea60. The frame is 8 * 2 * 2 = 32
    // bytes.
    EXPECT_EQ(recorder.snapshot(),
              (std::vector<std::string>{"notification 0 1 03", "notification 1 12 00000320000002580000ea60",
                                        "notification 6 12 00000008020100100000bb80",
                                        "notification 5 4 00010203", "notification 7 0",
                                        "notification 9 2 0102",
                                        "frame format=0x100 crop=0,0,0,0 mode=8x2@50000 image=32",
                                        "notification 0 1 00"}));
}

// One row of the table in Logins: how the peer is started, what the client sends, and what both
// ends should report. peer_line is awaited in the peer's output, so the verdict is checked on the
// grabber's side as well as in the result.
struct Login {
    const char *what;
    std::vector<std::string> peer_args;
    const char *user;
    const char *password; // "*digest": the right password's digest
    int timeout_ms;
    int result;
    const char *peer_line;
};

TEST_F(Grabbers, Logins)
{
    const Login cases[] = {
        {"the right password", {}, "admin", "s3cret", 5000, KSN_AUTHORISE_GRANTED, "login granted user=admin"},
        {"a wrong password", {}, "admin", "wrong", 5000, KSN_AUTHORISE_REJECTED, "login rejected user=admin"},
        {"the password's digest", {}, "admin", "*digest", 5000, KSN_AUTHORISE_GRANTED, "login granted"},
        {"another user", {}, "guest", "s3cret", 5000, KSN_AUTHORISE_REJECTED, "login rejected user=guest"},
        {"a grabber that refuses", {"--refuse-login"}, "admin", "s3cret", 5000, KSN_AUTHORISE_REJECTED,
         "login rejected"},
        {"a grabber that never answers", {"--silent-auth"}, "admin", "s3cret", 500, KSN_AUTHORISE_FAILED,
         "auth silent"},
    };
    const std::string file = password_file("s3cret");
    for (const Login &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"--flags", "0", "--user", "admin", "--password-file", file};
        args.insert(args.end(), c.peer_args.begin(), c.peer_args.end());
        // Every case gets a new peer process and a new connection, so no login state carries over
        // from the row before. That is why the loop closes and stops both itself and leaves client
        // null for TearDown.
        ASSERT_TRUE(peer.start(lab->grabber(0), args));
        client = connect_to(0);
        ASSERT_NE(client, nullptr);
        uint8_t digest[16];
        md5_digest("s3cret", 6, digest);
        bool as_digest = strcmp(c.password, "*digest") == 0;
        // The secret field takes either kind of data, and the last field tells the library which
        // it is. The cast gives both branches of the conditional a common pointer type.
        KsnCredentials cr = {c.user, as_digest ? static_cast<const void *>(digest) : c.password, as_digest};
        auto start = Clock::now();
        EXPECT_EQ(ksn_client_authorise(client, &cr, c.timeout_ms), c.result);
        // Only the silent grabber ends in FAILED, and it must have used its full 500 ms. A
        // rejection is an answer and may come at once.
        if (c.result == KSN_AUTHORISE_FAILED) {
            EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(c.timeout_ms));
        }
        EXPECT_TRUE(peer.wait_line(c.peer_line, 5000));
        uint32_t state = 0;
        EXPECT_EQ(ksn_client_authorisation_state(client, &state), 1) << "the connection goes on";
        // A rejected or unanswered login leaves the connection open in state 1, and a granted one
        // moves it to 2. The state request works without a login, which is what makes this check
        // possible.
        EXPECT_EQ(state, c.result == KSN_AUTHORISE_GRANTED ? 2u : 1u);
        EXPECT_EQ(peer.output().find("s3cret"), std::string::npos);
        ksn_client_close(client);
        client = nullptr;
        EXPECT_TRUE(peer.stop());
    }
    // Without the login flag there is nothing to ask.
    ASSERT_TRUE(peer.start(lab->grabber(0), {}));
    client = connect_to(0);
    ASSERT_NE(client, nullptr);
    // Null credentials do no harm here because the answer is NOT_NEEDED without looking at them.
    EXPECT_EQ(ksn_client_authorise(client, nullptr, 5000), KSN_AUTHORISE_NOT_NEEDED);
}

TEST_F(Grabbers, OpeningFailsWithoutAHello)
{
    ASSERT_TRUE(peer.start(lab->grabber(0), {"--silent-hello"}));
    auto start = Clock::now();
    // The result is not kept, since null is expected. The peer counts this attempt as its
    // connection 1, so the next one is connection 2.
    EXPECT_EQ(connect_to(0, 0, false, 500), nullptr);
    EXPECT_GE(Clock::now() - start, 500ms);
    EXPECT_TRUE(peer.wait_line("closed 1", 5000)) << "the socket was closed";
    // A grabber that hangs up before its hello: the connection comes back
    // closed, and its first request fails.
    auto opening = std::async(std::launch::async, [&] { return connect_to(0); });
    // Opening blocks until the hello, so it runs on its own thread while this one plays the
    // grabber. The drop may be sent only once the peer has the connection, or there would be
    // nothing to drop.
    ASSERT_TRUE(peer.wait_line("connection 2", 5000));
    ASSERT_TRUE(peer.command("drop"));
    // Waiting with a limit before get() turns a hang into a test failure. If this returns early,
    // the future of std::async still waits for its thread in its destructor, so the task does not
    // outlive the fixture it uses.
    ASSERT_EQ(opening.wait_for(5s), std::future_status::ready);
    client = opening.get();
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(recorder.wait_lost());
    EXPECT_EQ(ksn_client_keep_alive(client), 0);
    start = Clock::now();
    // client is left alone here: it still holds the dropped connection, which TearDown closes. A
    // refused port has to fail early, not after the full 5 s allowed.
    EXPECT_EQ(connect_to(0, 6001, false, 5000), nullptr) << "nobody listens there";
    EXPECT_LT(Clock::now() - start, 4s);
}

TEST_F(Grabbers, ALostConnectionEndsItsRequestsAndAReconnectionWorks)
{
    ASSERT_TRUE(peer.start(lab->grabber(0), {"--restart-delay", "300"}));
    client = connect_to(0);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(peer.command("stall on"));
    auto start = Clock::now();
    uint32_t id = 0;
    auto pending = std::async(std::launch::async, [&] { return ksn_client_get_product_id(client, &id); });
    // The drop has to hit a request that is already under way. The stalled peer logs the request
    // but does not answer it, so this line shows that the client is now waiting for a reply.
    ASSERT_TRUE(peer.wait_line("request type=17", 5000));
    ASSERT_TRUE(peer.command("drop"));
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(pending.get(), 0);
    EXPECT_LT(Clock::now() - start, 5s) << "well before the reply time-out";
    EXPECT_TRUE(recorder.wait_lost());
    EXPECT_EQ(ksn_client_keep_alive(client), 0);
    ksn_client_close(client);
    // The same peer process serves the later connections, and the product id request at the end
    // would get no answer if it were still stalled.
    ASSERT_TRUE(peer.command("stall off"));

    // Garbage on the wire ends the reading as well.
    recorder.lost = false;
    client = connect_to(0);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(peer.command("garbage"));
    EXPECT_TRUE(recorder.wait_lost());
    ksn_client_close(client);

    // A restarted grabber takes a new connection.
    recorder.lost = false;
    // The flag was cleared after the old connection was closed and before this one was opened.
    // Otherwise wait_lost would return at once on the earlier loss.
    client = connect_to(0);
    ASSERT_NE(client, nullptr);
    // The peer already printed "listening tcp" when it first started. Searching from this mark
    // makes sure the line found is from the restart, which comes 300 ms late because of
    // --restart-delay.
    size_t since = peer.mark();
    ASSERT_TRUE(peer.command("restart"));
    EXPECT_TRUE(recorder.wait_lost());
    ASSERT_TRUE(peer.wait_line("listening tcp", 5000, since));
    ksn_client_close(client);
    client = connect_to(0);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(ksn_client_get_product_id(client, &id), 1);
}

TEST_F(Grabbers, WaitingForAGrabberToConnect)
{
    // The call blocks until a grabber connects, so it waits on another thread while this one
    // starts the peer that dials in. Once accepted, the connection is used just like one the
    // client opened itself.
    auto waiting = std::async(std::launch::async, [&] {
        return ksn_client_accept(6100, false, &recorder_handlers, &recorder, 10000);
    });
    const std::string address = NetLab::text(NetLab::sdk_address()) + ":6100";
    ASSERT_TRUE(peer.start(lab->grabber(1),
                           {"--connect", address, "--flags", "0", "--user", "admin", "--password-file",
                            password_file("s3cret"), "--serial", "SN-DIAL"},
                           "connected"));
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    client = waiting.get();
    ASSERT_NE(client, nullptr);
    struct sockaddr_in from;
    ASSERT_TRUE(ksn_client_peer_address_ipv4(client, &from));
    EXPECT_EQ(ntohl(from.sin_addr.s_addr), NetLab::grabber_address(1));
    KsnCredentials cr = {"admin", "s3cret", false};
    EXPECT_EQ(ksn_client_authorise(client, &cr, 5000), KSN_AUTHORISE_GRANTED);
    char serial[KSN_SERIAL_SIZE + 1];
    EXPECT_EQ(ksn_client_get_serial(client, serial), 1);
    EXPECT_STREQ(serial, "SN-DIAL");
    ASSERT_TRUE(peer.command("notify state 3"));
    EXPECT_TRUE(recorder.wait_events(1));

    auto start = Clock::now();
    // Nobody dials port 6101, so this has to wait out its 300 ms and return null.
    EXPECT_EQ(ksn_client_accept(6101, false, &recorder_handlers, &recorder, 300), nullptr);
    EXPECT_GE(Clock::now() - start, 300ms);
}

TEST_F(Grabbers, CompressedTransport)
{
    ASSERT_TRUE(peer.start(lab->grabber(0), {"--compressed", "--mode", "64x48@60000", "--serial", "SN-ZIP"}));
    client = connect_to(0, 0, true); // port 0: the compressed transport's port
    ASSERT_NE(client, nullptr);
    char serial[KSN_SERIAL_SIZE + 1];
    EXPECT_EQ(ksn_client_get_serial(client, serial), 1);
    EXPECT_STREQ(serial, "SN-ZIP");
    recorder.check_pattern = true;
    uint8_t status = 9, state;
    CapkitMode m;
    EXPECT_EQ(ksn_client_start_stream(client, 0x100, &status, &m, &state), 1);
    EXPECT_EQ(status, 0);
    // The image size is that of the unpacked picture, the same 6144 bytes as without compression.
    // The crop is all zeros because this connection sets no region.
    EXPECT_GE(recorder.wait_prefix("frame format=0x100 crop=0,0,0,0 mode=64x48@60000 image=6144 pattern ok", 3, 10s), 3u);
    EXPECT_EQ(ksn_client_stop_stream(client), 1);
}

TEST_F(Grabbers, Slow_ASilentGrabberTimesOutAndTheConnectionLivesOn)
{
    ASSERT_TRUE(peer.start(lab->grabber(0), {}));
    client = connect_to(0);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(peer.command("stall on"));
    size_t since = peer.mark();
    auto start = Clock::now();
    uint32_t id = 0;
    // This call takes no time-out argument, so the bounds below measure the library's own: at
    // least 10 s. The lost-connection test relies on it being that long.
    EXPECT_EQ(ksn_client_get_product_id(client, &id), 0);
    auto waited = Clock::now() - start;
    EXPECT_GE(waited, 10s);
    EXPECT_LT(waited, 15s);
    // The watchdog's keep-alive reached the grabber, unanswered, and nothing
    // gave the connection up.
    EXPECT_TRUE(peer.wait_line("request type=19", 5000, since));
    EXPECT_EQ(peer.count("closed"), 0u);
    ASSERT_TRUE(peer.command("stall off"));
    // The same connection has to work again after the time-out, without reconnecting. The 3 is the
    // peer's default product id, as none was given at the start.
    EXPECT_EQ(ksn_client_get_product_id(client, &id), 1);
    EXPECT_EQ(id, 3u);
    EXPECT_FALSE(recorder.lost);
}

// ---- Discovery ------------------------------------------------------------

struct Found {
    // Guards replies while a background discovery may be adding to them. Tests that use the
    // blocking calls read the list without it once the call has returned.
    std::mutex m;
    std::vector<KsnDiscoveryReply> replies;
};

int collect_reply(void *user, const KsnDiscoveryReply *r)
{
    auto *f = static_cast<Found *>(user);
    std::lock_guard<std::mutex> l(f->m);
    // Stores a copy, so nothing depends on how long the record behind r lives. Returning 1 lets
    // the discovery go on to further grabbers.
    f->replies.push_back(*r);
    return 1;
}

std::string name_of(const KsnDiscoveryReply &r)
{
    char name[KSN_DISCOVERY_NAME_SIZE + 1];
    ksn_discovery_reply_name(&r, name);
    return name;
}

class Discovery : public Grabbers {
protected:
    // Two grabbers: SN-ONE (type 3, port 5557) and SN-TWO (type 18, port 6000).
    void two_grabbers(const std::vector<std::string> &second_extra = {})
    {
        // A failed ASSERT returns from this helper only, not from the test that called it.
        ASSERT_TRUE(peer.start(lab->grabber(0), {"--serial", "SN-ONE", "--product-type", "3"}));
        std::vector<std::string> args = {"--serial", "SN-TWO", "--product-type", "18", "--port", "6000"};
        args.insert(args.end(), second_extra.begin(), second_extra.end());
        ASSERT_TRUE(peer2.start(lab->grabber(1), args));
    }
};

TEST_F(Discovery, ASweepFindsEveryGrabberOnce)
{
    two_grabbers();
    Found found;
    // 4.5 s: sweeps at 0, 2 and 4 s, each answered by both.
    EXPECT_EQ(ksn_discovery_enumerate(0, 0, collect_reply, &found, 4500), 2);
    ASSERT_EQ(found.replies.size(), 2u);
    EXPECT_GE(peer.count("discovery answered"), 2u);
    EXPECT_GE(peer2.count("discovery answered"), 2u);
    // Either grabber may answer first, so the replies are sorted by address before they are
    // checked by position.
    std::sort(found.replies.begin(), found.replies.end(),
              [](const KsnDiscoveryReply &a, const KsnDiscoveryReply &b) { return a.address < b.address; });
    const KsnDiscoveryReply &one = found.replies[0], &two = found.replies[1];
    EXPECT_EQ(one.address, NetLab::grabber_address(0));
    EXPECT_EQ(one.port, 5557);
    EXPECT_EQ(one.product_type, 3u);
    EXPECT_EQ(name_of(one), "SN-ONE");
    EXPECT_EQ(two.address, NetLab::grabber_address(1));
    EXPECT_EQ(two.port, 6000);
    EXPECT_EQ(two.product_type, 18u);
    EXPECT_EQ(name_of(two), "SN-TWO");
    // The four bytes differ, so a value read in the wrong byte order would show.
    EXPECT_EQ(one.value, 0x01020304u);
    EXPECT_EQ(one.values[2], 3);
    EXPECT_EQ(one.last_value, 0x0707);

    // The list is a single allocation, released with one mem_free. 1000 ms ends before the second
    // sweep at 2 s, so the first has to find both.
    KsnDiscoveryList *list = ksn_discovery_collect(0, 0, nullptr, 1000);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, 2u);
    mem_free(list);
}

TEST_F(Discovery, FiltersByNameAndProductType)
{
    two_grabbers();
    KsnDiscoveryReply r;
    // The two filters work at different ends. The name travels in the request and SN-ONE itself
    // stays silent, while the product type is checked by the client on the answers it receives.
    ASSERT_TRUE(ksn_discovery_find_first(0, 0, "SN-TWO", &r, 5000));
    EXPECT_EQ(r.address, NetLab::grabber_address(1));
    EXPECT_TRUE(peer.wait_line("discovery ignored", 5000)) << "the name went out in the request";
    ASSERT_TRUE(ksn_discovery_find_first(0, 18, nullptr, &r, 5000));
    EXPECT_EQ(name_of(r), "SN-TWO") << "the type-3 answer does not pass the filter";
    // Fills the record with a known byte so that an untouched 16-bit port reads 0x5A5A afterwards.
    memset(&r, 0x5A, sizeof(r));
    EXPECT_FALSE(ksn_discovery_find_first(0, 9, nullptr, &r, 800));
    EXPECT_EQ(r.port, 0x5A5A) << "nothing found leaves the record as it was";
    KsnDiscovery d;
    EXPECT_FALSE(ksn_discovery_create(&d, 0, 0, std::string(33, 'n').c_str(), nullptr, nullptr))
        << "a name the request cannot carry";
}

TEST_F(Discovery, QueryOneAddress)
{
    two_grabbers();
    KsnDiscoveryReply r;
    ASSERT_TRUE(ksn_discovery_query(NetLab::grabber_address(1), &r, 5000));
    EXPECT_EQ(name_of(r), "SN-TWO");
    EXPECT_EQ(r.port, 6000);
    // Counted over the peer's whole output, so a query that went out as a broadcast would show up
    // here.
    EXPECT_EQ(peer.count("discovery answered"), 0u) << "sent to that address alone";
    auto start = Clock::now();
    // The lab was started with two grabbers, so address 5 belongs to nobody and the query has to
    // use its full 500 ms.
    EXPECT_FALSE(ksn_discovery_query(NetLab::grabber_address(5), &r, 500)) << "nobody there";
    EXPECT_GE(Clock::now() - start, 500ms);
}

TEST_F(Discovery, AnswersThatAreNotOneAreIgnored)
{
    // Each decoy leaves before the real answer and carries port 1111.
    for (const char *decoy : {"short", "marker", "cookie"}) {
        SCOPED_TRACE(decoy);
        ASSERT_TRUE(peer.start(lab->grabber(0), {"--serial", "SN-ONE", "--discovery-decoy", decoy}));
        KsnDiscoveryReply r;
        ASSERT_TRUE(ksn_discovery_find_first(0, 0, nullptr, &r, 5000));
        EXPECT_EQ(r.port, 5557);
        // Without this line the port check would prove nothing, since the decoy might never have
        // been sent.
        EXPECT_TRUE(peer.wait_line(std::string("discovery decoy ") + decoy, 5000));
        // The next round starts the same peer again at the same address with another decoy.
        EXPECT_TRUE(peer.stop());
    }
    // A longer answer is read for its 55 bytes.
    ASSERT_TRUE(peer.start(lab->grabber(0), {"--serial", "SN-ONE", "--discovery-size", "64"}));
    KsnDiscoveryReply r;
    ASSERT_TRUE(ksn_discovery_find_first(0, 0, nullptr, &r, 5000));
    EXPECT_EQ(r.port, 5557);
    EXPECT_EQ(r.last_value, 0x0707);
    EXPECT_EQ(name_of(r), "SN-ONE");
}

TEST_F(Discovery, ABackgroundDiscoveryStopsAtOnce)
{
    two_grabbers();
    Found found;
    // The callback runs on the discovery's own thread and writes to found, a local variable. The
    // discovery therefore has to be stopped before this function returns.
    KsnDiscovery *d = ksn_discovery_start_background(0, 0, nullptr, collect_reply, 0, &found);
    ASSERT_NE(d, nullptr);
    for (auto until = Clock::now() + 5s; Clock::now() < until;) {
        {
            // The lock is held for the check only. Holding it through the sleep as well would keep
            // the callback from adding its reply.
            std::lock_guard<std::mutex> l(found.m);
            if (found.replies.size() == 2)
                break;
        }
        std::this_thread::sleep_for(20ms);
    }
    auto start = Clock::now();
    ksn_discovery_stop_background(d);
    EXPECT_LT(Clock::now() - start, 1s) << "woken, not left to its 2 s wait";
    // Read without the lock because the discovery has been stopped and no callback should be
    // running any more.
    EXPECT_EQ(found.replies.size(), 2u);
}

} // namespace

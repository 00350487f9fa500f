// The client connection against a grabber played byte by byte over a
// socketpair: the hello, request ids and replies, time-outs, the login
// exchange, the grabber's own requests and the notifications.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>

#include "clib/md5.h"
#include "ksn_client.h"
#include "net_recorder.h"
#include "wire_peer.h"

using namespace std::chrono_literals;

namespace {

// A reference to the shared set. A test that needs another handler changes a copy of it and passes
// that to open().
const KsnHandlers &all_handlers = recorder_handlers;

// A client over the peer's pair, reporting to the recorder; with
// hello_flags >= 0 the hello is done.
void connect_client(WirePeer &peer, Recorder &recorder, KSNClient **client, int64_t hello_flags,
                    const KsnHandlers &handlers = all_handlers)
{
    // A failed ASSERT leaves only this helper, so callers outside the fixture wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_GE(peer.client_fd(), 0);
    *client = ksn_client_create(peer.client_fd(), false, &handlers, &recorder);
    ASSERT_NE(*client, nullptr);
    // Done only once the client exists and has taken over the descriptor.
    peer.release_client();
    // A negative value leaves the hello to the test. The parameter is 64 bits wide so that any
    // 32-bit flags value still fits beside that marker.
    if (hello_flags < 0)
        return;
    ASSERT_TRUE(peer.send(hello_message(77, uint32_t(hello_flags))));
    WireMessage m;
    ASSERT_TRUE(peer.receive(m));
    // Kind 1 is a reply, and it must carry the id of the hello it answers.
    ASSERT_EQ(m.kind, 1u);
    ASSERT_EQ(m.id(), 77u);
}

// SetUp only prepares the module. A test calls open() itself, as the hello's flags and the
// handlers differ between tests.
class Client : public ::testing::Test {
protected:
    void SetUp() override { ksn_client_module_init(); }
    void TearDown() override
    {
        // The client goes first: it needs the module, and its handlers report to the recorder,
        // which is destroyed only after TearDown.
        ksn_client_close(client);
        ksn_client_module_deinit();
    }

    // A connection over the pair; with hello_flags >= 0 the hello is done.
    void open(int64_t hello_flags = 0x01, const KsnHandlers &handlers = all_handlers)
    {
        connect_client(peer, recorder, &client, hello_flags, handlers);
    }

    // The next message must be a request of this type; returns its id.
    uint32_t expect_request(uint32_t type, Bytes *payload = nullptr)
    {
        WireMessage m;
        EXPECT_TRUE(peer.receive(m));
        EXPECT_EQ(m.kind, 0u);
        // A body starts with four bytes of id and four of type, so a shorter one has neither. The
        // 0 returned then matches no real request, as ids start at 1. EXPECT is used throughout
        // because ASSERT cannot leave a function that returns a value.
        if (m.kind != 0 || m.body.size() < 8)
            return 0;
        EXPECT_EQ(m.type(), type);
        if (payload)
            *payload = m.payload();
        return m.id();
    }

    WirePeer peer;
    Recorder recorder;
    KSNClient *client = nullptr;
};

TEST_F(Client, HelloIsAnsweredByteForByte)
{
    open(-1);
    ASSERT_TRUE(peer.send(hello_message(7, 0x12)));
    WireMessage m;
    ASSERT_TRUE(peer.receive(m));
    // Length 10, kind 1, then the ten bytes of the body: id 7, status 0 and five bytes of payload.
    // The length leaves out the 8-byte header, so the whole message has 18 bytes.
    EXPECT_EQ(message(m.kind, m.body),
              (Bytes{0, 0, 0, 10, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 1, 0, 0, 1}));
    EXPECT_EQ(ksn_client_hello_flags(client), 0x12u);
    uint16_t values[3];
    ksn_client_hello_values(client, values);
    EXPECT_EQ(values[0], 1);
    EXPECT_EQ(values[1], 2);
    EXPECT_EQ(values[2], 3);
}

TEST(ClientHello, MalformedHellosEndTheConnection)
{
    ksn_client_module_init();
    Bytes nonzero = hello_message(1, 0);
    // The offset skips the 8-byte header and the 8 bytes of id and type, then 14 bytes of payload.
    nonzero[8 + 8 + 14] = 1; // the byte after the three values
    Bytes cut = hello_message(1, 0);
    cut.pop_back();
    // The length is corrected to match, so the client gets a complete message that is one byte
    // short. With the old length it would wait for the missing byte instead.
    cut[3] = uint8_t(cut.size() - 8);
    for (const Bytes &hello : {nonzero, cut}) {
        WirePeer peer;
        Recorder recorder;
        KSNClient *c = nullptr;
        // No regular hello is exchanged, so the malformed one is the first thing the client reads.
        ASSERT_NO_FATAL_FAILURE(connect_client(peer, recorder, &c, -1));
        ASSERT_TRUE(peer.send(hello));
        EXPECT_TRUE(recorder.wait_lost());
        auto start = std::chrono::steady_clock::now();
        // By now the loss has been reported. The request must fail without waiting for a reply
        // that cannot come.
        EXPECT_EQ(ksn_client_keep_alive(c), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "a closed connection fails at once";
        ksn_client_close(c);
    }
    ksn_client_module_deinit();
}

TEST_F(Client, RequestsAreNumberedFromOneAndMatchedToTheirReplies)
{
    open();
    uint32_t product = 0;
    // The call blocks until its reply arrives, so it runs on another thread while this one plays
    // the grabber.
    auto first = std::async(std::launch::async, [&] { return ksn_client_get_product_id(client, &product); });
    Bytes payload;
    EXPECT_EQ(expect_request(17, &payload), 1u);
    EXPECT_TRUE(payload.empty());
    // A reply to nobody first: it goes to the reply handler.
    ASSERT_TRUE(peer.send(reply_message(99, 0, be32_bytes(1))));
    ASSERT_TRUE(peer.send(reply_message(1, 0, be32_bytes(0x1234))));
    EXPECT_EQ(first.get(), 1);
    EXPECT_EQ(product, 0x1234u);

    double in_effect = 0;
    auto second = std::async(std::launch::async, [&] { return ksn_client_set_max_rate(client, 29.97, &in_effect); });
    EXPECT_EQ(expect_request(18, &payload), 2u);
    // The rate travels as 16.16 fixed point, cut off and not rounded: 29.97 * 65536 = 1964113.92
    // becomes 1964113, or 0x001DF851.
    EXPECT_EQ(payload, (Bytes{0x00, 0x1D, 0xF8, 0x51}));
    // 25 * 65536: the grabber may answer with another rate than the one asked for, and the caller
    // gets that one.
    ASSERT_TRUE(peer.send(reply_message(2, 0, be32_bytes(0x00190000))));
    EXPECT_EQ(second.get(), 1);
    EXPECT_DOUBLE_EQ(in_effect, 25.0);

    // A non-zero status fails the request without its payload being read.
    auto third = std::async(std::launch::async, [&] { return ksn_client_get_product_id(client, &product); });
    EXPECT_EQ(expect_request(17), 3u);
    ASSERT_TRUE(peer.send(reply_message(3, 1, be32_bytes(5))));
    EXPECT_EQ(third.get(), 0);
    // Still the value of the first request; the 5 in the failed reply was not stored.
    EXPECT_EQ(product, 0x1234u);
    // Only the reply without a waiting request got here. Matched replies, even the failed one, go
    // to their callers alone.
    EXPECT_EQ(recorder.snapshot(), (std::vector<std::string>{"reply 99 0"}));
}

TEST_F(Client, AReplyAfterItsTimeOutIsIgnoredAndTheConnectionGoesOn)
{
    open();
    ksn_client_set_reply_timeout(client, 300);
    auto start = std::chrono::steady_clock::now();
    auto late = std::async(std::launch::async, [&] { return ksn_client_keep_alive(client); });
    uint32_t id = expect_request(19);
    // Waits for the request to give up before the reply is sent, which makes that reply late for
    // certain.
    EXPECT_EQ(late.get(), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    ASSERT_TRUE(peer.send(reply_message(id, 0)));
    ASSERT_TRUE(recorder.wait_events(1));
    // With no one waiting for the id any more, the late reply is treated like one that was never
    // asked for.
    EXPECT_EQ(recorder.snapshot()[0], "reply " + std::to_string(id) + " 0");

    auto next = std::async(std::launch::async, [&] { return ksn_client_keep_alive(client); });
    uint32_t id2 = expect_request(19);
    // Numbering goes on after a time-out. If the id were used again, the late reply could be taken
    // for the answer to the new request.
    EXPECT_EQ(id2, id + 1);
    ASSERT_TRUE(peer.send(reply_message(id2, 0)));
    EXPECT_EQ(next.get(), 1);
}

TEST_F(Client, ARequestInProgressFailsAtOnceWhenTheConnectionDrops)
{
    open();
    auto start = std::chrono::steady_clock::now();
    auto pending = std::async(std::launch::async, [&] { return ksn_client_keep_alive(client); });
    // Reading the request first makes sure that the call is already waiting when the connection
    // drops.
    expect_request(19);
    peer.close_end();
    // Bounds the wait, as get() alone would block for as long as the call does.
    ASSERT_EQ(pending.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(pending.get(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_TRUE(recorder.wait_lost());
}

// Once a reply's first byte came, the rest of it is due within the reply
// time-out: a grabber that stops half-way, or drips it, cannot hold the
// caller, and the connection goes with a line that says why. Between
// messages a grabber may stay silent as long as it likes.
TEST_F(Client, AStartedReplyMustEndWithinTheReplyTimeOut)
{
    struct Case {
        const char *what;
        size_t sent_at_once; // bytes of the reply sent at once
        int drip_ms;         // then one more byte every so often; 0: nothing more
    } cases[] = {
        {"header and 10 bytes, then nothing", 8 + 10, 0},
        {"one byte at a time", 1, 150},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WirePeer p;
        Recorder r;
        KSNClient *k = nullptr;
        ASSERT_NO_FATAL_FAILURE(connect_client(p, r, &k, 0x01));
        ksn_client_set_reply_timeout(k, 600);
        // 900 ms of silence is longer than the 600 ms limit, which shows that the limit does not
        // run between messages.
        EXPECT_TRUE(p.quiet(900)) << "idle past the time-out";
        EXPECT_FALSE(ksn_client_is_closed(k)) << "an idle grabber is not dropped";

        // Capturing starts before the request, so the line written when the connection drops is
        // caught.
        testing::internal::CaptureStderr();
        auto start = std::chrono::steady_clock::now();
        char serial[KSN_SERIAL_SIZE + 1];
        auto asked = std::async(std::launch::async, [&] { return ksn_client_get_serial(k, serial); });
        WireMessage m;
        ASSERT_TRUE(p.receive(m));
        // An otherwise valid reply: header, id, status and a full-length serial. Only its slow
        // delivery can make the request fail.
        Bytes reply = reply_message(m.id(), 0, Bytes(KSN_SERIAL_SIZE, 'S'));
        // The first byte comes at once, so only the rest is timed.
        ASSERT_TRUE(p.send(Bytes(reply.begin(), reply.begin() + long(c.sent_at_once))));
        // The wait on the future both spaces the bytes 150 ms apart and ends the loop once the
        // request has failed. Header, id and status alone are 13 bytes and would take 1.8 seconds,
        // well past 600 ms. A limit that started again with each byte would not fire.
        for (size_t i = c.sent_at_once; c.drip_ms && i < reply.size() && asked.wait_for(std::chrono::milliseconds(
                                                                             c.drip_ms)) != std::future_status::ready;
             i++)
            p.send(Bytes{reply[i]});
        // Without this way out a request that hangs would block get() for good. Shutting the
        // client down lets the test fail and go on.
        if (asked.wait_for(3s) != std::future_status::ready) {
            ADD_FAILURE() << "the request still waits";
            ksn_client_shutdown(k);
        }
        EXPECT_EQ(asked.get(), 0);
        auto took = std::chrono::steady_clock::now() - start;
        // Leaves 50 ms of tolerance below the limit of 600 ms.
        EXPECT_GE(took, 550ms);
        EXPECT_LT(took, 3s);
        EXPECT_TRUE(r.wait_lost());
        ksn_client_close(k);
        // Read after the client is closed, so its output up to that point is included.
        EXPECT_NE(testing::internal::GetCapturedStderr().find("message not finished within 600 ms, connection dropped"),
                  std::string::npos);
    }
}

const Bytes challenge16 = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

TEST_F(Client, LoginWithoutNameOrPasswordAnswersWithTheDigestAndAsksForTheState)
{
    open(0); // protected
    auto result = std::async(std::launch::async, [&] { return ksn_client_authorise(client, nullptr, 5000); });
    // Request 20 opens the login. Its reply only says whether a challenge will follow; the
    // challenge comes as a request of the grabber's own.
    uint32_t begin = expect_request(20);
    // A keep-alive of the grabber is answered while the login waits.
    ASSERT_TRUE(peer.send(request_message(50, 19)));
    WireMessage m;
    ASSERT_TRUE(peer.receive(m));
    // The answer to the keep-alive must be the very next message, so the login may not hold up the
    // reading of others.
    EXPECT_EQ(message(m.kind, m.body), reply_message(50, 0));

    ASSERT_TRUE(peer.send(reply_message(begin, 0, {0})));
    // A zero byte precedes the 16 challenge bytes. It is not part of the digest computed below.
    Bytes challenge = {0};
    challenge.insert(challenge.end(), challenge16.begin(), challenge16.end());
    ASSERT_TRUE(peer.send(request_message(51, 1, challenge)));
    ASSERT_TRUE(peer.receive(m));
    ASSERT_EQ(m.kind, 1u);
    EXPECT_EQ(m.id(), 51u);
    EXPECT_EQ(m.status(), 0);
    Bytes answer = m.payload();
    ASSERT_EQ(answer.size(), 17u) << "the NUL of the empty name, then the digest";
    EXPECT_EQ(answer[0], 0);
    // The digest is built in two steps: MD5 of the password, here empty, is appended to the
    // challenge bytes, and MD5 of the 32 bytes joined is the answer.
    Bytes joined = challenge16;
    uint8_t p[16], d[16];
    md5_digest("", 0, p);
    joined.insert(joined.end(), p, p + 16);
    md5_digest(joined.data(), joined.size(), d);
    EXPECT_EQ(Bytes(answer.begin() + 1, answer.end()), Bytes(d, d + 16));

    // Sending the digest does not settle the login. The client asks for the state with request 21,
    // and only the value 2 there means granted.
    uint32_t state = expect_request(21);
    ASSERT_TRUE(peer.send(reply_message(state, 0, be32_bytes(2))));
    EXPECT_EQ(result.get(), KSN_AUTHORISE_GRANTED);
}

TEST(ClientLogin, ResultsOfTheExchange)
{
    struct Case {
        const char *what;
        Bytes begin_answer; // payload of the reply to request 20
        // False where the first reply already decides the result; the client must then return
        // without a challenge.
        bool challenge;
        uint8_t state_status;
        Bytes state_answer;
        int result;
    };
    // The first reply decides between 1, no login needed, 0, a challenge follows, and other
    // values, which fail. For the state, 2 is granted and 1 rejected. Any other value, a non-zero
    // status or fewer than four bytes is a failed exchange, not a rejection.
    const Case cases[] = {
        {"not needed", {1}, false, 0, {}, KSN_AUTHORISE_NOT_NEEDED},
        {"begin refused", {5}, false, 0, {}, KSN_AUTHORISE_FAILED},
        {"granted", {0}, true, 0, be32_bytes(2), KSN_AUTHORISE_GRANTED},
        {"rejected", {0}, true, 0, be32_bytes(1), KSN_AUTHORISE_REJECTED},
        {"state of another value", {0}, true, 0, be32_bytes(7), KSN_AUTHORISE_FAILED},
        {"state with a non-zero status", {0}, true, 1, be32_bytes(2), KSN_AUTHORISE_FAILED},
        {"state without its value", {0}, true, 0, {0, 2}, KSN_AUTHORISE_FAILED},
    };
    ksn_client_module_init();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WirePeer peer;
        Recorder recorder;
        KSNClient *client = nullptr;
        ASSERT_NO_FATAL_FAILURE(connect_client(peer, recorder, &client, 0));
        WireMessage m;
        KsnCredentials cr = {"admin", "pw", false};
        auto result = std::async(std::launch::async, [&] { return ksn_client_authorise(client, &cr, 5000); });
        ASSERT_TRUE(peer.receive(m));
        ASSERT_EQ(m.type(), 20u);
        ASSERT_TRUE(peer.send(reply_message(m.id(), 0, c.begin_answer)));
        if (c.challenge) {
            // Three challenge bytes after the leading zero: the challenge has no fixed length.
            Bytes ch = {0, 9, 9, 9};
            ASSERT_TRUE(peer.send(request_message(2, 1, ch)));
            ASSERT_TRUE(peer.receive(m)); // the answer
            // The name "admin", its NUL and the 16-byte digest make 22 bytes.
            EXPECT_EQ(m.payload().size(), 5u + 1 + 16);
            ASSERT_TRUE(peer.receive(m));
            ASSERT_EQ(m.type(), 21u);
            ASSERT_TRUE(peer.send(reply_message(m.id(), c.state_status, c.state_answer)));
        }
        // Waits for the login thread to finish, since the client it uses is closed next.
        EXPECT_EQ(result.get(), c.result);
        ksn_client_close(client);
    }
    ksn_client_module_deinit();
}

TEST_F(Client, AnUnprotectedGrabberNeedsNoLoginAndHearsNothing)
{
    open(0x01);
    EXPECT_EQ(ksn_client_authorise(client, nullptr, 5000), KSN_AUTHORISE_NOT_NEEDED);
    // The result came from the hello's flags alone, so no request may have been sent.
    EXPECT_TRUE(peer.quiet(200));
}

TEST_F(Client, TheGrabbersOwnRequests)
{
    open();
    Bytes challenge = {0, 1, 2, 3};
    ASSERT_TRUE(peer.send(request_message(60, 1, challenge))); // nobody waits to answer it
    ASSERT_TRUE(peer.send(request_message(61, 40, {1, 2})));     // a type nobody handles
    WireMessage m;
    ASSERT_TRUE(peer.receive(m));
    // Status 1 refuses a challenge when no login is in progress, status 3 a type without a
    // handler. Both are still answered, in the order received.
    EXPECT_EQ(message(m.kind, m.body), reply_message(60, 1));
    ASSERT_TRUE(peer.receive(m));
    EXPECT_EQ(message(m.kind, m.body), reply_message(61, 3));
}

TEST_F(Client, ARequestHandlerAnswersWhatTheConnectionDoesNot)
{
    // A copy, so the handler added here does not reach the set that other tests share.
    KsnHandlers h = all_handlers;
    h.request = recorder_request;
    recorder.answer_requests = true;
    open(0x01, h);
    ASSERT_TRUE(peer.send(request_message(61, 40, {1, 2})));
    WireMessage m;
    ASSERT_TRUE(peer.receive(m));
    // The same request gets status 3 without a handler; the 0 shows that the handler's answer was
    // used.
    EXPECT_EQ(message(m.kind, m.body), reply_message(61, 0));
    EXPECT_EQ(recorder.snapshot(), (std::vector<std::string>{"request 40 2"}));
}

TEST_F(Client, NotificationsReachTheirHandlers)
{
    open();
    Bytes frame;
    // Eight values of four bytes make the 32-byte frame header. The four bytes after it are the
    // image.
    for (uint32_t v : {0x100u, 64u, 48u, 60000u, 1u, 2u, 30u, 40u}) // format, mode, crop
        append_be32(frame, v);
    frame.insert(frame.end(), {9, 8, 7, 6});
    ASSERT_TRUE(peer.send(notification_message(2, frame)));
    ASSERT_TRUE(peer.send(notification_message(0, {3})));
    ASSERT_TRUE(peer.send(notification_message(9)));
    // The client must pass over all 100 bytes by the length given, or it would read notification 7
    // from the wrong place.
    ASSERT_TRUE(peer.send(message(5, Bytes(100, 1)))); // an unknown kind, skipped
    ASSERT_TRUE(peer.send(notification_message(7)));
    // Five messages were sent but four events are due, as the unknown kind reports nothing.
    ASSERT_TRUE(recorder.wait_events(4));
    EXPECT_EQ(recorder.snapshot(),
              (std::vector<std::string>{"frame format=0x100 crop=1,2,30,40 mode=64x48@60000 image=4",
                                        "notification 0 1 03", "notification 9 0", "notification 7 0"}));
    // A frame without its whole header ends the reading.
    ASSERT_TRUE(peer.send(notification_message(2, Bytes(31))));
    // 31 bytes are one short of the frame header, and that costs the whole connection, not just
    // the message.
    EXPECT_TRUE(recorder.wait_lost());
}

TEST_F(Client, PropertyReplies)
{
    open();
    struct Case {
        const char *what;
        // There are two statuses: the reply's own, which stays 0 in these cases, and this first
        // byte, which tells whether the property was found.
        Bytes answer; // status byte, type code, encoded value
        int result;
        uint32_t value;
    };
    // The code 15 fits the property asked for, so its four bytes become the value. Code 99 still
    // counts as success but stores nothing. A value of two bytes instead of four fails.
    const Case cases[] = {
        {"found", {0, 15, 0, 0, 0x12, 0x34}, 1, 0x1234},
        {"another type: the value stays", {0, 99, 0, 0, 0x12, 0x34}, 1, 0xAAAA},
        {"not found", {1}, 0, 0xAAAA},
        {"a value cut short", {0, 15, 0, 0}, 0, 0xAAAA},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CapkitProperty p = {};
        p.id = 27; // a 32-bit value
        // A known value, so the cases that must leave the property alone can show that they did.
        p.value.u32 = 0xAAAA;
        auto get = std::async(std::launch::async, [&] { return ksn_client_get_property(client, &p); });
        Bytes payload;
        uint32_t id = expect_request(13, &payload);
        EXPECT_EQ(payload, be32_bytes(27));
        ASSERT_TRUE(peer.send(reply_message(id, 0, c.answer)));
        EXPECT_EQ(get.get(), c.result);
        EXPECT_EQ(p.value.u32, c.value);
    }
}

TEST_F(Client, AnImageLargerThanTheCallersBufferIsSkippedAndTheConnectionGoesOn)
{
    open();
    uint8_t area[8];
    CapkitFrame frame = {};
    frame.data = area;
    frame.size = sizeof(area);
    CapkitRect crop = {0, 0, 4, 2};
    auto grab = std::async(std::launch::async, [&] { return ksn_client_grab_frame(client, 0x300100, &crop, &frame); });
    Bytes payload;
    uint32_t id = expect_request(16, &payload);
    Bytes expected = be32_bytes(0x100); // the rotation bits stay ours
    for (uint32_t v : {0u, 0u, 4u, 2u})
        append_be32(expected, v);
    // The format is sent as 0x100 although 0x300100 was asked for, followed by the crop rectangle
    // as four values.
    EXPECT_EQ(payload, expected);
    Bytes reply;
    for (uint32_t v : {0x100u, 4u, 2u, 60000u, 0u, 0u, 4u, 2u, 0u})
        append_be32(reply, v);
    // 16 bytes of image for a buffer of 8.
    reply.insert(reply.end(), 16, 0x5A);
    ASSERT_TRUE(peer.send(reply_message(id, 0, reply)));
    // The request itself succeeds. That the image did not fit shows only in the frame, as status 3
    // and length 0, so a caller has to check both.
    EXPECT_EQ(grab.get(), 1);
    EXPECT_EQ(frame.status, 3);
    EXPECT_EQ(frame.length, 0u);

    auto next = std::async(std::launch::async, [&] { return ksn_client_keep_alive(client); });
    // This works only if the skipped image was read off the connection; bytes left behind would be
    // taken for the header of the next reply.
    ASSERT_TRUE(peer.send(reply_message(expect_request(19), 0)));
    EXPECT_EQ(next.get(), 1);
}

} // namespace

// Sockets on loopback, readiness waits, resolution and address text.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "clib/socket.h"

namespace {

using Clock = std::chrono::steady_clock;

// Exercises socket streams over real loopback connections, together with readiness waits, host
// resolution and the text form of addresses. The fixture holds both ends of a connection in one
// process: it listens on a port the kernel picks, the stream under test connects to it, and the
// test plays the remote side through the accepted descriptor. That lets a test choose how the peer
// behaves, for example sending slowly, closing in order or resetting. The address tests need no
// connection and work on filled-in address structures.
long elapsed_ms(Clock::time_point since)
{
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// A listening loopback socket; connect() gives our Stream, accept() the peer.
class Loopback : public testing::Test {
protected:
    int listener = -1;
    uint16_t port = 0;
    // -1 means there is no peer to close; close_peer sets it back so that TearDown does not close
    // the same number twice.
    int peer = -1;
    Stream *stream = nullptr;

    void SetUp() override
    {
        // Port 0 lets the kernel pick a free port, which getsockname reads back below; a fixed
        // number could clash with another process.
        ASSERT_TRUE(socket_create_bound(SOCKET_STREAM, INADDR_LOOPBACK, 0, &listener));
        ASSERT_EQ(listen(listener, 4), 0);
        sockaddr_in in{};
        socklen_t len = sizeof(in);
        ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&in), &len), 0);
        port = ntohs(in.sin_port);
    }
    void TearDown() override
    {
        // The stream is still null here if a test stopped before connecting.
        stream_delete(stream);
        if (peer >= 0)
            close(peer);
        close(listener);
    }
    void connect_stream()
    {
        // The kernel completes the connection into the listen queue, so connecting before accept
        // on the same thread does not deadlock.
        stream = stream_open_tcp(INADDR_LOOPBACK, port);
        ASSERT_NE(stream, nullptr);
        peer = accept(listener, nullptr, nullptr);
        ASSERT_GE(peer, 0);
    }
    void close_peer(bool reset)
    {
        if (reset) {
            // Lingering for zero seconds makes close discard the connection with a reset instead
            // of the orderly end that a plain close sends.
            linger l{1, 0};
            setsockopt(peer, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        }
        close(peer);
        peer = -1;
    }
};

// Turns IPv6 text into a socket address and formats it back, with the port when endpoint is true
// and without it otherwise. The returned text lives in sb, so it has to be used before the next
// call on that buffer.
const char *format_ipv6(StrBuf *sb, const char *text, uint16_t port, bool endpoint)
{
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET6, text, &in6.sin6_addr), 1) << text;
    auto *sa = reinterpret_cast<sockaddr *>(&in6);
    return endpoint ? inet_format_endpoint(sb, sa, sizeof(in6)) : inet_format_addr(sb, sa, sizeof(in6));
}

}  // namespace

TEST(AddressText, Ipv6Forms)
{
    struct Case {
        const char *address, *text;
    } cases[] = {
        {"1:0:2:3:4:5:6:7", "1::2:3:4:5:6:7"},  // a single zero group is a run too
        {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},      // the longest run
        {"fe80:0:0:0:1:0:0:0", "fe80::1:0:0:0"}, // the first of two equal runs
        {"0:0:1:0:0:0:0:1", "0:0:1::1"},
        {"::1", "::1"},
        {"::", "::"},
        {"1::", "1::"},
        {"2001:db8:0:0:0:0:0:1", "2001:db8::1"},
        {"2001:DB8:AB:CDEF:1:2:3:4", "2001:db8:ab:cdef:1:2:3:4"},
        {"::ffff:192.168.1.2", "::ffff:192.168.1.2"},
        {"::10.0.0.1", "::10.0.0.1"},
        {"::0.0.0.2", "::0.0.0.2"},
    };
    StrBuf sb;
    strbuf_init_empty(&sb);
    for (const Case &c : cases)
        EXPECT_STREQ(format_ipv6(&sb, c.address, 0, false), c.text) << c.address;
    strbuf_destroy(&sb);
}

TEST(AddressText, EndpointsAndRefusals)
{
    StrBuf sb;
    strbuf_init_empty(&sb);
    sockaddr_in in{};
    auto *sa = reinterpret_cast<sockaddr *>(&in);
    // The address is passed in host byte order: c0, a8, 01 and 02 are 192, 168, 1 and 2.
    sockaddr_set_ipv4(sa, 0xc0a80102, 5557);
    EXPECT_STREQ(inet_format_endpoint(&sb, sa, sizeof(in)), "192.168.1.2:5557");
    EXPECT_STREQ(inet_format_addr(&sb, sa, sizeof(in)), "192.168.1.2");
    // Port 0 counts as no port, so the colon is left out; for IPv6 the brackets go with it.
    sockaddr_set_ipv4(sa, 0x7f000001, 0);
    EXPECT_STREQ(inet_format_endpoint(&sb, sa, sizeof(in)), "127.0.0.1");
    EXPECT_STREQ(format_ipv6(&sb, "2001:db8::1", 80, true), "[2001:db8::1]:80");
    EXPECT_STREQ(format_ipv6(&sb, "::1", 0, true), "::1");

    // An IPv4 socket address takes 16 bytes, so 15 is one short. The refusal also empties the
    // buffer, so the previous text cannot be mistaken for a result.
    EXPECT_EQ(inet_format_addr(&sb, sa, 15), nullptr);  // too short for IPv4
    EXPECT_EQ(strbuf_length(&sb), 0u);
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    // One byte less than the 28 of an IPv6 socket address.
    EXPECT_EQ(inet_format_addr(&sb, reinterpret_cast<sockaddr *>(&in6), 27), nullptr);
    in.sin_family = AF_UNIX;
    EXPECT_EQ(inet_format_endpoint(&sb, sa, sizeof(in)), nullptr);
    EXPECT_EQ(inet_format_addr(nullptr, sa, sizeof(in)), nullptr);
    strbuf_destroy(&sb);
}

TEST(Resolve, DottedNamesAndRefusals)
{
    uint32_t address = 0;
    EXPECT_TRUE(inet_resolve("   10.0.0.1", &address));
    EXPECT_EQ(address, 0x0a000001u);
    EXPECT_TRUE(inet_resolve("localhost", &address));
    EXPECT_EQ(address >> 24, 127u);
    EXPECT_FALSE(inet_resolve("", &address));
    EXPECT_FALSE(inet_resolve(" \t", &address));
    EXPECT_FALSE(inet_resolve(nullptr, &address));
    // The .invalid top-level domain is reserved and never names a real host.
    EXPECT_FALSE(inet_resolve("no-such-host.invalid", &address));
}

TEST_F(Loopback, OpenByTextChecksThePortFirst)
{
    // Zero, values beyond 16 bits, a sign, trailing letters and empty text are all refused as
    // ports, although the host itself is valid.
    for (const char *text : {"0", "65536", "-1", "80x", ""})
        EXPECT_EQ(stream_open("127.0.0.1", text, &stream_socket_ops), nullptr) << text;
    std::string port_text = std::to_string(port);
    stream = stream_open("localhost", port_text.c_str(), &stream_socket_ops);
    ASSERT_NE(stream, nullptr);
    EXPECT_STREQ(stream_name(stream), "localhost");
    peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(stream_write_all(stream, "hi", 2));
    char got[2];
    // MSG_WAITALL keeps recv waiting for the full count, so a split delivery does not fail the
    // test.
    ASSERT_EQ(recv(peer, got, 2, MSG_WAITALL), 2);

    // Reopening connects anew under the host text.
    close(peer);
    ASSERT_TRUE(stream_reopen(stream, "127.0.0.1", port_text.c_str()));
    EXPECT_STREQ(stream_name(stream), "127.0.0.1");
    peer = accept(listener, nullptr, nullptr);
    ASSERT_TRUE(stream_write_all(stream, "again", 5));
    char again[5];
    ASSERT_EQ(recv(peer, again, 5, MSG_WAITALL), 5);
    EXPECT_EQ(std::string(again, 5), "again");
}

TEST_F(Loopback, ConnectedStreamIsNamedByItsAddress)
{
    connect_stream();
    // A stream opened from a numeric address is named address:port, while one opened from host
    // text keeps just that text.
    EXPECT_EQ(std::string(stream_name(stream)), "127.0.0.1:" + std::to_string(port));
    EXPECT_FALSE(stream_flags(stream) & STREAM_ATTACHED);
    EXPECT_GE(stream_fd(stream), 0);
}

TEST_F(Loopback, SlowSenderIsReadInFull)
{
    connect_stream();
    // Ten single bytes about 15 ms apart: a read that returned after the first arrival would give
    // 1 instead of 10.
    std::thread sender([this] {
        for (char c = 'a'; c < 'k'; c++) {
            send(peer, &c, 1, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
    });
    char got[10];
    EXPECT_EQ(stream_read(stream, got, 10), 10);
    sender.join();
    EXPECT_EQ(std::string(got, 10), "abcdefghij");
    EXPECT_EQ(stream_bytes_read(stream), 10);
}

TEST_F(Loopback, CleanCloseEndsWithoutError)
{
    connect_stream();
    send(peer, "xyz", 3, 0);
    close_peer(false);
    char got[8];
    EXPECT_EQ(stream_read(stream, got, 8), 3);  // what came before the close
    // An orderly close first gives a short count and then 0. stream_eof stays false here and turns
    // true in the reset test, so it marks a failed stream and not the plain end of data.
    EXPECT_EQ(stream_read(stream, got, 8), 0);
    EXPECT_FALSE(stream_eof(stream));
    EXPECT_TRUE(stream_flush(stream));
}

TEST_F(Loopback, ResetIsAnError)
{
    connect_stream();
    close_peer(true);
    // Waiting until the reset has arrived makes the next read meet it for certain; a reset counts
    // as readable.
    ASSERT_EQ(socket_wait(stream_fd(stream), SOCKET_READABLE, 2000), SOCKET_READABLE);
    char got[8];
    EXPECT_EQ(stream_read(stream, got, 8), -1);
    EXPECT_TRUE(stream_eof(stream));
    EXPECT_FALSE(stream_flush(stream));
}

TEST_F(Loopback, WriterSurvivesAClosedPeer)
{
    connect_stream();
    close_peer(false);
    std::string block(65536, 'w');
    int64_t result = 0;
    // The first writes can succeed, since the kernel buffers them before the peer's reset comes
    // back, so the loop goes on until a write fails.
    for (int i = 0; i < 1000 && result >= 0; i++)
        result = stream_write(stream, block.data(), int64_t(block.size()));
    EXPECT_EQ(result, -1);  // and no SIGPIPE ended the test
    EXPECT_TRUE(stream_eof(stream));
}

TEST_F(Loopback, DetachLeavesTheSocketOpen)
{
    connect_stream();
    int fd = stream_fd(stream);
    Stream *other = stream_open_socket(fd);
    ASSERT_NE(other, nullptr);
    EXPECT_STREQ(stream_name(other), "socket");
    // Both streams share one descriptor. Detaching first keeps the delete from closing it, which
    // the fcntl probe and the write on the first stream confirm.
    stream_detach(other);
    stream_delete(other);
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    EXPECT_TRUE(stream_write_all(stream, "ok", 2));
}

TEST_F(Loopback, WaitOnAHighDescriptor)
{
    rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < 1400)
        GTEST_SKIP() << "the descriptor limit is below 1400";
    rlimit raised = limit;
    // The soft limit must exceed 1300 for the duplicate below to be possible, and it may not go
    // above the hard limit.
    raised.rlim_cur = limit.rlim_max < 4096 ? limit.rlim_max : 4096;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    connect_stream();
    // F_DUPFD returns the lowest free number from 1300 up. That is beyond the 1024 descriptors an
    // fd_set holds on Linux, so a wait built on select could not handle it.
    int high = fcntl(stream_fd(stream), F_DUPFD, 1300);
    ASSERT_GE(high, 1300);

    auto start = Clock::now();
    EXPECT_EQ(socket_wait(high, SOCKET_READABLE, 50), 0);
    long waited = elapsed_ms(start);
    // A little under the 50 ms asked for, which leaves room for clock rounding.
    EXPECT_GE(waited, 45);
    EXPECT_LT(waited, 1000);
    // The peer has sent nothing, so of the two conditions asked for just the writable one is
    // reported.
    EXPECT_EQ(socket_wait(high, SOCKET_WRITABLE | SOCKET_READABLE, 50), SOCKET_WRITABLE);

    std::thread sender([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        send(peer, "!", 1, 0);
    });
    start = Clock::now();
    EXPECT_EQ(socket_wait(high, SOCKET_READABLE, 0), SOCKET_READABLE);  // 0: no limit
    EXPECT_GE(elapsed_ms(start), 90);
    sender.join();
    close(high);
    // The number no longer names an open descriptor, which gives a negative result and not the 0
    // of a timeout.
    EXPECT_LT(socket_wait(high, SOCKET_READABLE, 10), 0);
    // The limit belongs to the whole process, so it is put back for the tests that follow.
    setrlimit(RLIMIT_NOFILE, &limit);
}

TEST(Sockets, BindAndConnectFailures)
{
    int fd = -1;
    EXPECT_FALSE(socket_create(SOCKET_STREAM, nullptr));
    ASSERT_TRUE(socket_create(SOCKET_DATAGRAM, &fd));
    EXPECT_TRUE(socket_set_blocking(fd, false));
    EXPECT_TRUE(socket_set_blocking(fd, true));
    EXPECT_TRUE(socket_close(fd));
    EXPECT_FALSE(socket_close(fd));

    // A port nobody listens on: connecting is refused. It stays bound
    // (not listening) until then, so no other test can listen there meanwhile.
    int listener;
    ASSERT_TRUE(socket_create_bound(SOCKET_STREAM, INADDR_LOOPBACK, 0, &listener));
    sockaddr_in in{};
    socklen_t len = sizeof(in);
    getsockname(listener, reinterpret_cast<sockaddr *>(&in), &len);
    uint16_t port = ntohs(in.sin_port);
    int taken = -1;
    // The port is still bound by listener, so a second bind fails and leaves the output descriptor
    // untouched.
    EXPECT_FALSE(socket_create_bound(SOCKET_STREAM, INADDR_LOOPBACK, port, &taken));
    EXPECT_EQ(taken, -1);
    EXPECT_EQ(socket_last_error(), EADDRINUSE);  // kept through the trace message
    EXPECT_EQ(stream_open_tcp(INADDR_LOOPBACK, port), nullptr);
    close(listener);
}

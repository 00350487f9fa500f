// The web client against loopback peers of the test: the callback protocol,
// framing, failures, time-outs, ordering per destination and cancelling.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "UPnPWebClient.h"
#include "test_support.h"

namespace {

// Runs the web client against small loopback servers and checks each call its callback receives.
// The fixture creates the client on a chain whose loop has its own thread; tests queue requests
// with a Recorder as second user value, and on_response stores one Event per call in it. Peer
// scripts the server side on another thread. A call with done -1 is the last for its request, so
// tests wait for it before judging the result. Recorders are locals of the test while the loop
// belongs to the fixture, so a request must be finished before its Recorder goes out of scope.
struct Event {
    bool packet;
    int status;
    uint32_t local;
    std::string data;
    int begin;
    int done;
    double at;
};

// How much of the offered data the callback takes: everything, nothing, or half rounded down.
enum Consume { ALL, NONE, HALF };

// Written by the callback and read by the test's thread, so events is reached only under m. Set
// mode before queueing the request, since on_response reads it from then on.
struct Recorder {
    std::mutex m;
    std::vector<Event> events;
    Consume mode = ALL;
    bool slot_given = true;

    // Returns a copy, so the test can look through the events while the loop adds more.
    std::vector<Event> get()
    {
        std::lock_guard<std::mutex> lock(m);
        return events;
    }
    // A count rather than a flag, so that a second final call for one request is noticed.
    int finals()
    {
        std::lock_guard<std::mutex> lock(m);
        int n = 0;
        for (const Event& e : events)
            n += e.done == -1;
        return n;
    }
    // Goes through get() and must not hold m itself, because a std::mutex cannot be locked twice
    // by one thread.
    std::string data()
    {
        std::string all;
        for (const Event& e : get())
            all += e.data;
        return all;
    }
};

// Stores the call first and consumes afterwards, so the Event shows the data as offered. Moving
// *begin forward is how the callback tells the client what it has taken.
void on_response(WebClientSlot* slot, HTTPPacket* packet, char* data, int* begin, int end, int done,
                 void* user1, void* user2)
{
    auto* r = static_cast<Recorder*>(user2);
    std::lock_guard<std::mutex> lock(r->m);
    // Large unread data is summarised: the hoarding case would copy it on every call.
    size_t unread = data ? size_t(end - *begin) : 0;
    // A null packet marks a failure and is stored as status 0 and address 0. The address keeps
    // network byte order.
    Event e{packet != nullptr, packet ? packet->statusCode : 0, packet ? packet->localAddress : 0,
            unread <= 4096 ? std::string(data ? data + *begin : "", unread) : "<" + std::to_string(unread) + ">",
            *begin, done, mstest::now_seconds()};
    r->events.push_back(e);
    if (r->mode == ALL)
        *begin = end;
    else if (r->mode == HALF)
        *begin += (end - *begin) / 2;
}

// A loopback peer that serves `connections` connections in turn: it reads
// each request head, then runs serve on the socket.
class Peer {
public:
    using Serve = std::function<void(int fd, int index)>;
    // The socket listens before the thread starts, so the port is known and clients can connect as
    // soon as the constructor returns. Connections are served strictly one after another.
    Peer(int connections, Serve serve) : serve_(std::move(serve))
    {
        listen_fd_ = mstest::listen_loopback(&port_);
        thread_ = std::thread([this, connections] {
            for (int i = 0; i < connections; i++) {
                pollfd p{listen_fd_, POLLIN, 0};
                // Gives up after 8 seconds without a connection, so that the join in the
                // destructor cannot hang when a client never comes.
                if (poll(&p, 1, 8000) <= 0)
                    return;
                int fd = accept(listen_fd_, nullptr, nullptr);
                {
                    std::lock_guard<std::mutex> lock(m_);
                    accepted_.push_back(mstest::now_seconds());
                }
                std::string head;
                char c;
                // Reading byte by byte stops exactly at the blank line; a client that closes early
                // ends the loop as well.
                while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1)
                    head += c;
                {
                    std::lock_guard<std::mutex> lock(m_);
                    // The request line is stored before serve runs, so a test can wait for it and
                    // know that this request has started and is still unanswered.
                    requests_.push_back(head.substr(0, head.find("\r\n")));
                }
                // Runs without the lock, because serve may block while the test calls requests().
                serve_(fd, i);
                close(fd);
                std::lock_guard<std::mutex> lock(m_);
                closed_.push_back(mstest::now_seconds());
            }
        });
    }
    // Waits until all connections are served or the wait for one has run out. Whatever serve
    // captures by reference must therefore be declared before the Peer.
    ~Peer()
    {
        thread_.join();
        close(listen_fd_);
    }
    int port() const { return port_; }
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> lock(m_);
        return requests_;
    }
    std::vector<double> accepted()
    {
        std::lock_guard<std::mutex> lock(m_);
        return accepted_;
    }
    std::vector<double> closed()
    {
        std::lock_guard<std::mutex> lock(m_);
        return closed_;
    }

private:
    Serve serve_;
    int listen_fd_ = -1, port_ = 0;
    std::thread thread_;
    std::mutex m_;
    std::vector<std::string> requests_;
    std::vector<double> accepted_, closed_;
};

// Waits for the client to close its side (it does so a second after the answer).
void until_client_closes(int fd)
{
    // The 3 second limit lets the peer go on even if the client keeps its side open. Meanwhile the
    // open connection shows that an answer ended by its framing, not by the peer closing.
    mstest::read_until_close(fd, 3.0);
}

// Each test gets a new fixture, and so a chain and a client of its own. The client is added to the
// chain before the loop starts running.
class WebClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        client = WebClientCreate(loop.chain(), 5);
        ASSERT_NE(client, nullptr);
        loop.start();
    }
    void get(int port, const std::string& path, Recorder* r, void* tag = nullptr)
    {
        std::string text = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        // The header is passed as a heap copy and is not freed here. The tag becomes the first
        // user value, by which requests are cancelled; the Recorder is the second.
        char* header = strdup(text.c_str());
        sockaddr_in to = mstest::loopback_address(port);
        ASSERT_EQ(WebClientQueueRequest(client, header, int(text.size()), nullptr, 0, &to, on_response,
                                        tag, r),
                  0);
    }
    mstest::LoopThread loop;
    WebClient* client = nullptr;
};

TEST_F(WebClientTest, ContentLengthBodyInPieces)
{
    Peer peer(1, [](int fd, int) {
        // Five of the ten bytes come with the head and five 200 ms later, so the callback must be
        // called at least twice.
        mstest::send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234");
        usleep(200000);
        mstest::send_text(fd, "56789");
        until_client_closes(fd);
    });
    Recorder r;
    double queued = mstest::now_seconds();
    get(peer.port(), "/pieces", &r);
    ASSERT_TRUE(mstest::wait_until([&] { return r.finals() == 1; }));
    auto events = r.get();
    ASSERT_GE(events.size(), 2u);
    EXPECT_LT(events[0].at - queued, 1.0) << "queueing wakes the sleeping loop";
    for (const Event& e : events) {
        EXPECT_TRUE(e.packet);
        EXPECT_EQ(e.status, 200);
        EXPECT_EQ(e.local, htonl(INADDR_LOOPBACK));
    }
    EXPECT_EQ(events.back().done, -1);
    EXPECT_EQ(r.data(), "0123456789");
    EXPECT_EQ(peer.requests(), std::vector<std::string>{"GET /pieces HTTP/1.0"});
}

TEST_F(WebClientTest, FramingWithoutLengthAndWithZero)
{
    // Three ways to end an answer on one destination: a length of zero with the connection kept
    // open, no length so that the peer's close is the end, and chunks.
    Peer peer(3, [](int fd, int index) {
        if (index == 0) {
            mstest::send_text(fd, "HTTP/1.1 204 Empty\r\nContent-Length: 0\r\n\r\n");
            until_client_closes(fd);
        } else if (index == 1) {
            mstest::send_text(fd, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\npart1");
            usleep(150000);
            mstest::send_text(fd, "part2");
        } else {
            mstest::send_text(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
            usleep(100000);
            mstest::send_text(fd, "0\r\n\r\n");
        }
    });
    Recorder zero, open_ended, chunked;
    get(peer.port(), "/zero", &zero);
    get(peer.port(), "/open", &open_ended);
    get(peer.port(), "/chunked", &chunked);
    // Waiting for the last is enough, as requests to one destination are answered in queue order.
    ASSERT_TRUE(mstest::wait_until([&] { return chunked.finals() == 1; }, 6.0));

    auto z = zero.get();
    ASSERT_EQ(z.size(), 1u) << "Content-Length 0: one call";
    EXPECT_TRUE(z[0].packet);
    EXPECT_EQ(z[0].status, 204);
    EXPECT_EQ(z[0].done, -1);

    auto o = open_ended.get();
    ASSERT_GE(o.size(), 2u);
    for (size_t i = 0; i + 1 < o.size(); i++)
        EXPECT_EQ(o[i].done, 0);
    EXPECT_EQ(o.back().done, -1);
    EXPECT_TRUE(o.back().packet) << "the end of the connection ends the answer";
    EXPECT_EQ(open_ended.data(), "part1part2");

    EXPECT_EQ(chunked.data(), "5\r\nhello\r\n0\r\n\r\n") << "chunks arrive as sent, not decoded";
    EXPECT_EQ(chunked.finals(), 1);
}

TEST_F(WebClientTest, FailuresCallBackOnceWithoutAResponse)
{
    // Listening briefly and closing again yields a port number that refuses connections.
    int closed_port;
    close(mstest::listen_loopback(&closed_port)); // nobody listens there now

    // The four broken answers are a body cut after 10 of 100 bytes, a head cut in the middle of a
    // field name, a head of over 3000 bytes that never ends, and a length that does not fit in 32
    // bits.
    Peer peer(4, [](int fd, int index) {
        if (index == 0) {
            mstest::send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
        } else if (index == 1) {
            mstest::send_text(fd, "HTTP/1.1 200 OK\r\nCont");
        } else if (index == 2) {
            mstest::send_text(fd, "HTTP/1.1 200 OK\r\nX: " + std::string(3000, 'x'));
            until_client_closes(fd);
        } else {
            mstest::send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n");
            until_client_closes(fd);
        }
    });
    Recorder refused, early, half_head, long_head, huge;
    get(closed_port, "/", &refused);
    get(peer.port(), "/early", &early);
    get(peer.port(), "/half", &half_head);
    get(peer.port(), "/long", &long_head);
    get(peer.port(), "/huge", &huge);
    for (Recorder* r : {&refused, &early, &half_head, &long_head, &huge}) {
        ASSERT_TRUE(mstest::wait_until([&] { return r->finals() >= 1; }, 6.0));
        // Leaves time for a wrong second final call to arrive before counting.
        usleep(50000);
        EXPECT_EQ(r->finals(), 1);
        EXPECT_FALSE(r->get().back().packet) << "a failure has no response";
    }
    auto cut = early.get();
    // One call with the ten bytes and one for the failure. The data already handed over is not
    // taken back, so a callback must wait for the final call to know whether the body is whole.
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_TRUE(cut[0].packet);
    EXPECT_EQ(cut[0].done, 0) << "the bytes that came were handed over as they came";
    EXPECT_EQ(cut[0].data, "0123456789");
    EXPECT_FALSE(cut[1].packet) << "a body cut short is not delivered as a success";
}

TEST_F(WebClientTest, SilentPeerTimesOut)
{
    WebClientSetTimeout(client, 1);
    // The peer reads the request, says nothing and holds the connection for up to 3 seconds. The
    // upper bound of 2.5 below is shorter, so the failure must come from the client's time-out and
    // not from the peer's close.
    Peer peer(1, [](int fd, int) { mstest::read_until_close(fd, 3.0); });
    Recorder r;
    double start = mstest::now_seconds();
    get(peer.port(), "/silent", &r);
    ASSERT_TRUE(mstest::wait_until([&] { return r.finals() == 1; }, 4.0));
    double took = r.get().back().at - start;
    // The lower bound shows that the client did wait and did not fail at once.
    EXPECT_GT(took, 0.3);
    EXPECT_LT(took, 2.5);
    EXPECT_FALSE(r.get().back().packet);
    usleep(300000);
    EXPECT_EQ(r.get().size(), 1u);
}

TEST_F(WebClientTest, OneDestinationServesInQueueOrderOnNewConnections)
{
    // The peer closes after every answer, so each request needs a connection of its own.
    Peer peer(3, [](int fd, int) { mstest::send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); });
    Recorder r1, r2, r3;
    get(peer.port(), "/1", &r1);
    get(peer.port(), "/2", &r2);
    get(peer.port(), "/3", &r3);
    ASSERT_TRUE(mstest::wait_until([&] { return r3.finals() == 1; }, 6.0));
    EXPECT_EQ(peer.requests(), (std::vector<std::string>{"GET /1 HTTP/1.0", "GET /2 HTTP/1.0", "GET /3 HTTP/1.0"}));
    // The third close may not be recorded yet when r3 is finished, so only the first two entries
    // of closed are used.
    auto accepted = peer.accepted(), closed = peer.closed();
    ASSERT_EQ(accepted.size(), 3u);
    for (int i = 0; i < 2; i++)
        EXPECT_GE(accepted[size_t(i) + 1], closed[size_t(i)]) << "the next waits for the one before";
    for (Recorder* r : {&r1, &r2, &r3})
        EXPECT_EQ(r->data(), "ok");
}

TEST_F(WebClientTest, DifferentDestinationsRunAtTheSameTime)
{
    // Changed by both peer threads, hence atomic, and declared before the peers so that it
    // outlives them.
    std::atomic<int> arrived{0};
    auto serve = [&](int fd, int) {
        ++arrived;
        // Neither peer answers before both have a request. If the client ran them one by one, the
        // first would give up after 3 seconds and answer "1" instead of "2".
        mstest::wait_until([&] { return arrived == 2; }, 3.0);
        mstest::send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n" + std::to_string(arrived.load()));
    };
    Peer a(1, serve), b(1, serve);
    Recorder ra, rb;
    get(a.port(), "/a", &ra);
    get(b.port(), "/b", &rb);
    ASSERT_TRUE(mstest::wait_until([&] { return ra.finals() == 1 && rb.finals() == 1; }, 5.0));
    EXPECT_EQ(ra.data(), "2") << "both requests were out before either answer";
    EXPECT_EQ(rb.data(), "2");
}

TEST_F(WebClientTest, CancelRemovesOnlyQueuedRequestsOfThatUser)
{
    // Holds back the first answer, so that the requests queued after it stay queued while the test
    // cancels.
    std::atomic<bool> release{false};
    Peer peer(2, [&](int fd, int index) {
        if (index == 0)
            mstest::wait_until([&] { return release.load(); }, 5.0);
        mstest::send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n" + std::to_string(index));
    });
    // Only their addresses matter, as tags that tell two users apart.
    int mine = 0, other = 0;
    Recorder running, queued1, queued2, kept;
    get(peer.port(), "/running", &running, &mine);
    // Once the peer has the request line, the request has started and is beyond cancelling.
    ASSERT_TRUE(mstest::wait_until([&] { return peer.requests().size() == 1; }));
    get(peer.port(), "/q1", &queued1, &mine);
    get(peer.port(), "/kept", &kept, &other);
    get(peer.port(), "/q2", &queued2, &mine);
    // The cancelled requests get their final call before this returns, which is why the Recorders
    // are checked without waiting.
    WebClientCancelRequests(client, &mine);
    for (Recorder* r : {&queued1, &queued2}) {
        ASSERT_EQ(r->get().size(), 1u);
        EXPECT_FALSE(r->get()[0].packet);
        EXPECT_EQ(r->get()[0].done, -1);
    }
    EXPECT_TRUE(running.get().empty()) << "a started request is not cancelled";
    release = true;
    ASSERT_TRUE(mstest::wait_until([&] { return kept.finals() == 1; }, 5.0));
    EXPECT_EQ(running.data(), "0");
    // The body is the number of the connection, so "1" shows that the kept request came directly
    // after the running one.
    EXPECT_EQ(kept.data(), "1");
    EXPECT_EQ(peer.requests(), (std::vector<std::string>{"GET /running HTTP/1.0", "GET /kept HTTP/1.0"}));
}

// The wanted check: asked once per queued request when its turn comes, in the
// loop thread; its user values are the request's own.
struct Wanted {
    std::atomic<int> asked{0};
    std::atomic<bool> answer{true};
};

// Runs in the loop thread while the test reads the counters, hence the atomics. Returning 0 drops
// the request, which then ends with the same final call as a failure.
int wanted_check(void* user1, void* user2)
{
    auto* w = static_cast<Wanted*>(user1);
    (void)user2;
    ++w->asked;
    return w->answer ? 1 : 0;
}

TEST_F(WebClientTest, RequestsNoLongerWantedAreDroppedBeforeTheyStart)
{
    std::atomic<bool> release{false};
    Peer peer(2, [&](int fd, int index) {
        if (index == 0)
            mstest::wait_until([&] { return release.load(); }, 5.0);
        mstest::send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n" + std::to_string(index));
    });
    Wanted stay, leave;
    leave.answer = false;
    Recorder running, dropped1, kept, dropped2;
    // Here the first user value is the Wanted for the check, while the Recorder stays second, so
    // on_response works unchanged.
    auto queue = [&](const char* path, Recorder* r, Wanted* w) {
        std::string text = std::string("GET ") + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        sockaddr_in to = mstest::loopback_address(peer.port());
        ASSERT_EQ(WebClientQueueCheckedRequest(client, strdup(text.c_str()), int(text.size()), nullptr, 0, &to,
                                               on_response, wanted_check, w, r),
                  0);
    };
    sockaddr_in to = mstest::loopback_address(peer.port());
    queue("/running", &running, &stay);
    ASSERT_TRUE(mstest::wait_until([&] { return peer.requests().size() == 1; }));
    EXPECT_EQ(WebClientQueuedTo(client, &to), 0) << "a started request is not queued";
    queue("/d1", &dropped1, &leave);
    queue("/kept", &kept, &stay);
    queue("/d2", &dropped2, &leave);
    EXPECT_EQ(WebClientQueuedTo(client, &to), 3);
    // The same address with another port is another destination. The highest port has no
    // successor, so 1 is used in that case.
    sockaddr_in other = mstest::loopback_address(peer.port() == 65535 ? 1 : peer.port() + 1);
    EXPECT_EQ(WebClientQueuedTo(client, &other), 0) << "counted per destination";
    // Gives the loop time to ask too early, if it were going to.
    usleep(200000);
    EXPECT_EQ(leave.asked.load(), 0) << "asked only when its turn comes, not while the destination is busy";
    release = true;
    // dropped2 is behind kept in the queue, so its final call may come later and needs its own
    // wait.
    ASSERT_TRUE(mstest::wait_until([&] { return kept.finals() == 1 && dropped2.finals() == 1; }, 5.0));
    EXPECT_EQ(kept.data(), "1");
    for (Recorder* r : {&dropped1, &dropped2}) {
        ASSERT_EQ(r->get().size(), 1u);
        EXPECT_FALSE(r->get()[0].packet);
        EXPECT_EQ(r->get()[0].done, -1);
    }
    // One question for each dropped request. The other two belong to the running request, asked
    // although nothing was ahead of it, and the kept one.
    EXPECT_EQ(leave.asked.load(), 2);
    EXPECT_EQ(stay.asked.load(), 2);
    EXPECT_EQ(peer.requests(), (std::vector<std::string>{"GET /running HTTP/1.0", "GET /kept HTTP/1.0"}))
        << "the dropped ones never reached the peer";
    EXPECT_EQ(WebClientQueuedTo(client, &to), 0);
}

TEST_F(WebClientTest, UnconsumedDataStaysAndIsCapped)
{
    Peer peer(2, [](int fd, int index) {
        if (index == 0) {
            mstest::send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nabcdefgh");
            until_client_closes(fd);
        } else {
            mstest::send_text(fd, "HTTP/1.1 200 OK\r\n\r\n");
            // Twenty blocks make 1310720 bytes, sent without a length and never consumed. When the
            // client closes, send_text returns on the failed send, so the peer does not get stuck.
            std::string block(65536, 'z');
            for (int i = 0; i < 20; i++)
                mstest::send_text(fd, block);
            until_client_closes(fd);
        }
    });
    Recorder half, hoard;
    half.mode = HALF;
    hoard.mode = NONE;
    get(peer.port(), "/half", &half);
    get(peer.port(), "/hoard", &hoard);
    ASSERT_TRUE(mstest::wait_until([&] { return half.finals() >= 1; }));
    usleep(100000);
    std::vector<std::string> seen;
    for (const Event& e : half.get()) {
        seen.push_back(e.data);
        EXPECT_EQ(e.begin, 0) << "the rest moves to the front";
    }
    // All eight bytes are sent at once, yet the callback is called again while it makes progress:
    // it takes 4, then 2, then 1. Half of the last byte rounds down to 0, nothing is taken, and
    // the calls end.
    EXPECT_EQ(seen, (std::vector<std::string>{"abcdefgh", "efgh", "gh", "h"}));

    ASSERT_TRUE(mstest::wait_until([&] { return hoard.finals() == 1; }, 6.0));
    EXPECT_FALSE(hoard.get().back().packet) << "an answer larger than the cap fails";
}

} // namespace

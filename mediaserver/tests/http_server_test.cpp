// The HTTP server: dispatch, exact answers, framing by Content-Length, the
// five slots, the head timer and the overall deadline, refused descriptors.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "UPnPHttpServer.h"
#include "test_support.h"

namespace {

std::atomic<int> posts{0};
std::mutex body_mutex;
std::string last_body;

const char* document(void*, const char* name, int* length)
{
    const char* text = nullptr;
    if (strcmp(name, "") == 0)
        text = "<root/>";
    else if (strcmp(name, "ContentDir.xml") == 0)
        text = "<scpd/>";
    if (text)
        *length = int(strlen(text));
    return text;
}

std::string path_of(const HTTPPacket* request)
{
    return std::string(request->path, size_t(request->pathLength));
}

void post(HTTPReader* connection, HTTPPacket* request)
{
    {
        std::lock_guard<std::mutex> lock(body_mutex);
        last_body.assign(request->body ? request->body : "", size_t(request->bodyLength));
    }
    ++posts;
    if (path_of(request) == "/echo")
        HTTPSendOKResponse(connection, "text/plain", request->body, size_t(request->bodyLength), 1);
}

int web(HTTPReader* connection, HTTPPacket* request)
{
    std::string path = path_of(request);
    if (path == "/json")
        HTTPSendJSONResponse(connection, nullptr, 1);
    else if (path == "/jsonerr")
        HTTPSendJSONErrorCode(connection, 701, 1);
    else if (path != "/wait")
        return 0;
    return 1; // "/wait" is answered later, which here means never
}

void subscribe(HTTPReader* connection, HTTPPacket*)
{
    HTTPSendSIDResponse(connection, "uuid:1", 7200, 1);
}

void unsubscribe(HTTPReader* connection, HTTPPacket*)
{
    HTTPSendError(connection, 200, "OK", 1);
}

const HTTPServerOps ops = {document, post, subscribe, unsubscribe, web};

const char icon_bytes[] = "\x89PNG-ish\0bytes";

class HTTPServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        posts = 0;
        icon = dir.write("icon.png", std::string(icon_bytes, sizeof(icon_bytes) - 1));
        big = dir.write("big.bin", std::string(8 << 20, 'x'));
        set_icon(0, "icon.png", icon, "image/png");
        set_icon(1, "gone.jpg", dir.path() + "/missing.jpg", "image/jpeg");
        set_icon(2, "big.bin", big, "application/octet-stream");
        config.iconCount = 3;
        server = HTTPServerCreate(loop.chain(), nullptr, 0, &config, &ops, this, this);
        ASSERT_NE(server, nullptr);
        HTTPServerSetDeadline(server, 5);
        port = HTTPServerGetPort(server);
        loop.start();
    }
    void TearDown() override
    {
        loop.stop();
        for (int i = 0; i < config.iconCount; i++) {
            free(config.icons[i].url);
            free(config.icons[i].path);
            free(config.icons[i].mimetype);
        }
    }
    void set_icon(int i, const char* url, const std::string& path, const char* type)
    {
        config.icons[i].url = strdup(url);
        config.icons[i].path = strdup(path.c_str());
        config.icons[i].mimetype = strdup(type);
    }
    mstest::Received exchange(const std::string& request, double seconds = 3.0)
    {
        int fd = mstest::connect_loopback(port);
        EXPECT_GE(fd, 0);
        mstest::send_text(fd, request);
        mstest::Received r = mstest::read_until_close(fd, seconds);
        close(fd);
        return r;
    }
    std::string curl(const std::string& path)
    {
        std::string cmd = "curl -si --max-time 5 http://127.0.0.1:" + std::to_string(port) + path;
        std::string out;
        FILE* p = popen(cmd.c_str(), "r");
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
            out.append(buf, n);
        pclose(p);
        return out;
    }

    mstest::TempDir dir;
    std::string icon, big;
    ServerConfig config{};
    mstest::LoopThread loop;
    HTTPServer* server = nullptr;
    int port = 0;
};

std::string generic(const std::string& type, const std::string& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: " + type +
           "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nServer: POSIX, UPnP/1.0, Morvane/1.0\r\n\r\n" + body;
}

TEST_F(HTTPServerTest, ExactAnswersAndEveryOneCloses)
{
    const std::string xml = "text/xml; charset=\"utf-8\"";
    const std::string json = "application/json; charset=\"utf-8\"";
    const std::string icon_answer = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nConnection: close\r\n"
                                    "Content-Length: 14\r\nServer: POSIX, UPnP/1.0, Morvane/1.0\r\n\r\n" +
                                    std::string(icon_bytes, 14);
    struct Case {
        std::string request;
        std::string answer;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", generic(xml, "<root/>")},
        {"GET /ContentDir.xml HTTP/1.0\r\n\r\n", generic(xml, "<scpd/>")},
        {"GET /icon.png HTTP/1.1\r\n\r\n", icon_answer},
        {"GET /gone.jpg HTTP/1.1\r\n\r\n", "HTTP/1.0 404 File not found\r\n\r\n"},
        {"GET /nothing HTTP/1.1\r\n\r\n", "HTTP/1.0 404 File Not Found\r\n\r\n"},
        {"GET /json HTTP/1.1\r\n\r\n", generic(json, "[]")},
        {"GET /jsonerr HTTP/1.1\r\n\r\n", generic(json, "{\"ErrorCode\":701}")},
        {"HEAD / HTTP/1.1\r\n\r\n", "HTTP/1.0 400 Bad Request\r\n\r\n"},
        {"OPTIONS / HTTP/1.1\r\n\r\n", "HTTP/1.0 400 Bad Request\r\n\r\n"},
        {"get / HTTP/1.1\r\n\r\n", "HTTP/1.0 400 Bad Request\r\n\r\n"},
        {"SUBSCRIBE /ev HTTP/1.1\r\nNT: upnp:event\r\n\r\n",
         "HTTP/1.1 200 OK\r\nSERVER: POSIX, UPnP/1.0, Morvane/1.0\r\nSID: uuid:1\r\n"
         "TIMEOUT: Second-7200\r\nContent-Length: 0\r\n\r\n"},
        {"UNSUBSCRIBE /ev HTTP/1.1\r\nSID: uuid:1\r\n\r\n", "HTTP/1.0 200 OK\r\n\r\n"},
        {"POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", generic("text/plain", "hello")},
        {"POST /echo HTTP/1.1\r\ncontent-length:0\r\n\r\n", generic("text/plain", "")},
        {"POST /echo HTTP/1.1\r\nContent-Length: abc\r\n\r\n", "HTTP/1.0 400 Bad Request\r\n\r\n"},
        {"POST /echo HTTP/1.1\r\nContent-Length: -5\r\n\r\n", "HTTP/1.0 400 Bad Request\r\n\r\n"},
        {"POST /echo HTTP/1.1\r\nContent-Length: 100000\r\n\r\n",
         "HTTP/1.0 413 Request Entity Too Large\r\n\r\n"},
        {"POST /echo HTTP/1.1\r\nContent-LengthX: 5\r\n\r\nhello", generic("text/plain", "")},
        {"POST /echo HTTP/1.1\r\nX-Content-Length: 5\r\nContent-Length: 2\r\n\r\nhello",
         generic("text/plain", "he")},
        {"GET /web HTTP/1.1\r\n\r\n", "HTTP/1.0 404 File Not Found\r\n\r\n"},
        {"GET /x HTTP/1.1\r\nNo colon\r\n\r\n", "HTTP/1.0 400 Bad Request\r\n\r\n"},
        {"GET /" + std::string(2100, 'a'), "HTTP/1.0 400 Bad Request\r\n\r\n"},
    };
    for (const Case& c : cases) {
        mstest::Received r = exchange(c.request);
        EXPECT_EQ(r.data, c.answer) << c.request.substr(0, 60);
        EXPECT_TRUE(r.closed) << "the answer closes the connection: " << c.request.substr(0, 60);
    }
}

// An owner that serves only some methods still answers every request.
TEST_F(HTTPServerTest, MethodsWithoutAHandlerAreAnswered)
{
    mstest::LoopThread bare_loop;
    HTTPServer* bare = HTTPServerCreate(bare_loop.chain(), nullptr, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(bare, nullptr);
    int bare_port = HTTPServerGetPort(bare);
    bare_loop.start();
    struct Case {
        const char* request;
        const char* answer;
    } cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.0 404 File Not Found\r\n\r\n"},
        {"POST /control HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", "HTTP/1.0 404 File Not Found\r\n\r\n"},
        {"SUBSCRIBE /event HTTP/1.1\r\n\r\n", "HTTP/1.0 412 Invalid Service Name\r\n\r\n"},
        {"UNSUBSCRIBE /event HTTP/1.1\r\nSID: uuid:1\r\n\r\n", "HTTP/1.0 412 Invalid Service Name\r\n\r\n"},
    };
    for (const Case& c : cases) {
        int fd = mstest::connect_loopback(bare_port);
        mstest::send_text(fd, c.request);
        mstest::Received r = mstest::read_until_close(fd, 3.0);
        close(fd);
        EXPECT_EQ(r.data, c.answer) << c.request;
        EXPECT_TRUE(r.closed) << c.request;
    }
}

TEST_F(HTTPServerTest, CurlSeesTheHeadersInOrder)
{
    EXPECT_EQ(curl("/"), generic("text/xml; charset=\"utf-8\"", "<root/>"));
    EXPECT_EQ(curl("/json"), generic("application/json; charset=\"utf-8\"", "[]"));
    std::string icon_answer = curl("/icon.png");
    EXPECT_EQ(icon_answer.substr(0, icon_answer.find("\r\n\r\n") + 4),
              "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nConnection: close\r\n"
              "Content-Length: 14\r\nServer: POSIX, UPnP/1.0, Morvane/1.0\r\n\r\n");
}

TEST_F(HTTPServerTest, BodyInTwoSegmentsIsDispatchedOnce)
{
    int fd = mstest::connect_loopback(port);
    mstest::send_text(fd, "POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\n01234");
    usleep(300000);
    EXPECT_EQ(posts, 0) << "not before the whole body";
    mstest::send_text(fd, "56789");
    mstest::Received r = mstest::read_until_close(fd);
    close(fd);
    EXPECT_EQ(r.data, generic("text/plain", "0123456789"));
    EXPECT_EQ(posts, 1);

    // A POST whose handler answers nothing keeps its body and the connection.
    mstest::Received quiet = exchange("POST /hold HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 0.4);
    EXPECT_EQ(quiet.data, "");
    EXPECT_FALSE(quiet.closed);
    std::lock_guard<std::mutex> lock(body_mutex);
    EXPECT_EQ(last_body, "abc");
}

// Five slots taken: a sixth connection waits for one that is working on a
// request, but gets at once one whose connection has sent nothing.
TEST_F(HTTPServerTest, SixthConnectionAndTheFiveSlots)
{
    const struct {
        const char* name;
        const char* five_send;
        bool served_at_once;
    } cases[] = {
        {"five half heads", "GET / HTTP/1.1\r\nHost", false},
        {"five silent", "", true},
    };
    const std::string description = generic("text/xml; charset=\"utf-8\"", "<root/>");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> five;
        for (int i = 0; i < 5; i++) {
            five.push_back(mstest::connect_loopback(port));
            mstest::send_text(five.back(), c.five_send);
        }
        usleep(200000); // all five accepted
        int sixth = mstest::connect_loopback(port);
        ASSERT_GE(sixth, 0) << "the listen backlog takes it";
        mstest::send_text(sixth, "GET / HTTP/1.1\r\n\r\n");
        // Well before the 3-second head timer frees any slot.
        mstest::Received early = mstest::read_until_close(sixth, c.served_at_once ? 2.0 : 0.5);
        if (c.served_at_once) {
            EXPECT_EQ(early.data, description);
            EXPECT_TRUE(early.closed);
            mstest::Received first = mstest::read_until_close(five[0], 0.5);
            EXPECT_TRUE(first.closed) << "the slot accepted first is the one given up";
            EXPECT_EQ(first.data, "");
        } else {
            EXPECT_EQ(early.data, "") << "no slot yet";
            close(five[0]);
            five[0] = -1;
            mstest::Received later = mstest::read_until_close(sixth, 2.0);
            EXPECT_EQ(later.data, description);
            EXPECT_TRUE(later.closed);
        }
        close(sixth);
        for (int fd : five)
            if (fd >= 0)
                close(fd);
        usleep(100000); // the slots see their peers leave
    }
}

// One host keeps 60 connections open that send nothing, reopening each one
// the server closes; requests from another host are answered all the same,
// long before a head timer could free a slot.
TEST_F(HTTPServerTest, SilentConnectionsOfOneHostDoNotKeepOthersOut)
{
    const int held = 60;
    std::atomic<bool> stop{false};
    std::atomic<int> reopened{0}, refused{0};
    std::vector<int> idle;
    for (int i = 0; i < held; i++)
        idle.push_back(mstest::connect_loopback(port, "127.0.0.2"));
    ASSERT_EQ(std::count(idle.begin(), idle.end(), -1), 0) << "127.0.0.2 is a loopback address";
    std::thread holder([&] {
        while (!stop) {
            std::vector<pollfd> fds;
            for (int fd : idle)
                fds.push_back({fd, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            for (size_t i = 0; i < fds.size(); i++) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                close(idle[i]);
                idle[i] = mstest::connect_loopback(port, "127.0.0.2");
                if (idle[i] < 0)
                    ++refused;
                ++reopened;
            }
        }
    });
    usleep(300000);
    const std::string description = generic("text/xml; charset=\"utf-8\"", "<root/>");
    for (int i = 0; i < 10; i++) {
        SCOPED_TRACE(i);
        double start = mstest::now_seconds();
        mstest::Received r = exchange("GET / HTTP/1.1\r\n\r\n", 2.5);
        EXPECT_EQ(r.data, description) << "answered after " << mstest::now_seconds() - start << " s";
        EXPECT_TRUE(r.closed);
    }
    stop = true;
    holder.join();
    EXPECT_GT(reopened, 0);
    EXPECT_EQ(refused, 0) << "the silent host's connections are held, not refused";
    for (int fd : idle)
        if (fd >= 0)
            close(fd);
}

// A connection whose request follows its connect a little later keeps its
// slot while others wait: only a silence past the grace gives a slot away.
TEST_F(HTTPServerTest, RequestSoonAfterTheConnectKeepsItsSlot)
{
    std::vector<int> late, waiting;
    for (int i = 0; i < 5; i++)
        late.push_back(mstest::connect_loopback(port));
    usleep(20000); // the five have the slots
    for (int i = 0; i < 10; i++) {
        waiting.push_back(mstest::connect_loopback(port, "127.0.0.2"));
        mstest::send_text(waiting.back(), "GET / HTTP/1.1\r\n\r\n");
    }
    usleep(HTTP_SILENT_GRACE_MS * 1000 / 5);
    for (int fd : late)
        mstest::send_text(fd, "GET / HTTP/1.1\r\n\r\n");
    const std::string description = generic("text/xml; charset=\"utf-8\"", "<root/>");
    for (std::vector<int>* group : {&late, &waiting}) {
        for (int fd : *group) {
            mstest::Received r = mstest::read_until_close(fd, 2.0);
            EXPECT_EQ(r.data, description) << (group == &late ? "late sender" : "waiting");
            close(fd);
        }
    }
}

TEST_F(HTTPServerTest, HeadTimerBodyTimerAndDeadline)
{
    HTTPServerSetDeadline(server, HTTP_BODY_TIMEOUT + 3);
    double start = mstest::now_seconds();
    int half = mstest::connect_loopback(port);
    mstest::send_text(half, "GET / HTTP/1.1\r\nHost");
    int silent = mstest::connect_loopback(port);
    int body = mstest::connect_loopback(port);
    mstest::send_text(body, "POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\n01234");
    int waiting = mstest::connect_loopback(port);
    mstest::send_text(waiting, "GET /wait HTTP/1.1\r\n\r\n");

    // The 3-second head timer drops the first two without an answer...
    for (int fd : {half, silent}) {
        mstest::Received r = mstest::read_until_close(fd, 3.6 - (mstest::now_seconds() - start));
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(r.data, "");
    }
    EXPECT_GT(mstest::now_seconds() - start, 1.5);
    for (int fd : {body, waiting}) {
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0) << "still open after the head timer";
    }
    // ...a body that stops coming has a timer of its own, far short of the
    // deadline, and is told so...
    mstest::Received late = mstest::read_until_close(body, HTTP_BODY_TIMEOUT + 2.5 - (mstest::now_seconds() - start));
    EXPECT_TRUE(late.closed);
    EXPECT_EQ(late.data, "HTTP/1.0 408 Request Timeout\r\n\r\n");
    EXPECT_EQ(posts, 0) << "never dispatched";
    // ...and a request whose answer never comes lasts until the deadline.
    mstest::Received r = mstest::read_until_close(waiting, HTTP_BODY_TIMEOUT + 4.5 - (mstest::now_seconds() - start));
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.data, "");
    EXPECT_GT(mstest::now_seconds() - start, HTTP_BODY_TIMEOUT + 1.9);
    for (int fd : {half, silent, body, waiting})
        close(fd);
}

TEST_F(HTTPServerTest, WaitingConnectionsQueueInTheKernel)
{
    // The listen queue is the kernel's own limit, not five.
    std::string out;
    std::string cmd = "ss -Hltn 'sport = :" + std::to_string(port) + "'";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    unsigned recvq = 0, backlog = 0;
    ASSERT_EQ(sscanf(out.c_str(), "LISTEN %u %u", &recvq, &backlog), 2) << out;
    unsigned somaxconn = 0;
    FILE* f = fopen("/proc/sys/net/core/somaxconn", "r");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fscanf(f, "%u", &somaxconn), 1);
    fclose(f);
    EXPECT_EQ(backlog, std::min(somaxconn, unsigned(SOMAXCONN)));
}

TEST_F(HTTPServerTest, WaitingSlotIsFreedWhenThePeerLeaves)
{
    std::vector<int> fds;
    for (int i = 0; i < 5; i++) {
        fds.push_back(mstest::connect_loopback(port));
        mstest::send_text(fds.back(), "GET /wait HTTP/1.1\r\n\r\n");
    }
    usleep(200000);
    for (int fd : fds)
        close(fd);
    // Far sooner than the deadline, all five slots serve again.
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(exchange("GET / HTTP/1.1\r\n\r\n", 2.0).data, generic("text/xml; charset=\"utf-8\"", "<root/>"));
}

TEST_F(HTTPServerTest, PeerResetDuringALongAnswerDoesNotRaiseSigpipe)
{
    // Reset while the server is between sends, and a plain close before
    // the answer: either way a later send meets a broken pipe.
    for (int round = 0; round < 6; round++) {
        int fd = mstest::connect_loopback(port);
        int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        mstest::send_text(fd, "GET /big.bin HTTP/1.1\r\n\r\n");
        if (round % 2) {
            char buf[1024];
            ASSERT_GT(recv(fd, buf, sizeof(buf), 0), 0);
            linger reset{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        }
        close(fd);
        usleep(100000);
    }
    EXPECT_EQ(exchange("GET / HTTP/1.1\r\n\r\n").data, generic("text/xml; charset=\"utf-8\"", "<root/>"));
}

TEST_F(HTTPServerTest, DescriptorsAboveTheSelectLimitAreRefused)
{
    rlimit old_limit;
    getrlimit(RLIMIT_NOFILE, &old_limit);
    rlimit wide = old_limit;
    if (wide.rlim_max < FD_SETSIZE + 64)
        GTEST_SKIP() << "descriptor limit too low";
    wide.rlim_cur = FD_SETSIZE + 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &wide), 0);
    std::vector<int> fillers;
    for (;;) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            break;
        if (fd >= FD_SETSIZE) {
            close(fd);
            break;
        }
        fillers.push_back(fd);
    }
    // Every descriptor select can carry is taken: the server must refuse.
    mstest::Received refused = exchange("GET / HTTP/1.1\r\n\r\n", 2.0);
    EXPECT_TRUE(refused.closed);
    EXPECT_EQ(refused.data, "");
    // Two low descriptors free: one for the client, one for the server's side.
    close(fillers.back());
    fillers.pop_back();
    close(fillers.back());
    fillers.pop_back();
    EXPECT_EQ(exchange("GET / HTTP/1.1\r\n\r\n", 2.0).data, generic("text/xml; charset=\"utf-8\"", "<root/>"));
    for (int fd : fillers)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &old_limit);
}

} // namespace

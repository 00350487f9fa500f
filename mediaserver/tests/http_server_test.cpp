// The HTTP server: dispatch, exact answers, framing by Content-Length, the
// five slots, the head timer and the overall deadline, refused descriptors,
// answers that go out as slow peers read them and the send timeout, the
// dispatched connections and their bounds, and the close after an answer.
#include <gtest/gtest.h>

#include <netinet/tcp.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "UPnPHttpServer.h"
#include "UtilsLog.h"
#include "test_support.h"

namespace {

std::atomic<int> posts{0};
std::atomic<int> waits{0}; // "/wait" requests dispatched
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

// A body that shows a lost, doubled or reordered piece.
std::string large_body()
{
    std::string body;
    for (int i = 0; body.size() < (8u << 20); i++)
        body += std::to_string(i) + ",";
    return body;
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
    else if (path == "/large") {
        // Freed as soon as the sender returns, as a SOAP fault's is.
        char* body = strdup(large_body().c_str());
        HTTPSendOKResponse(connection, "text/plain", body, strlen(body), 1);
        free(body);
    }
    else if (path == "/six") {
        // 6 MiB composed and handed over: 2 of a host and 10 in all fit the
        // server's 16 and 64 MiB, one more does not.
        const size_t size = 6u << 20;
        char* body = static_cast<char*>(malloc(size));
        memset(body, 'z', size);
        HTTPSendResponseTaking(connection, 200, "OK", "text/plain", body, size, 1);
    }
    else if (path != "/wait")
        return 0;
    ++waits;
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

// The fixture server's, short of the server's own, so tests of it are quick.
const int send_timeout = 5;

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
        HTTPServerSetSendTimeout(server, send_timeout);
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

// What the server logs at debug level: standard output goes to a pipe whose
// lines a test waits on, so it waits for what the server did rather than
// for a while. On a failure the test's own messages and the last server
// lines are shown.
class ServerLog {
public:
    ServerLog()
    {
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) == 0) {
            dup2(ends[1], STDOUT_FILENO);
            close(ends[1]);
            reader_ = std::thread([this, fd = ends[0]] { read_lines(fd); });
        }
        log_open("mediaserver-test", 7, 1);
    }
    ~ServerLog()
    {
        log_open("mediaserver-test", 3, 1);
        fflush(stdout);
        dup2(saved_, STDOUT_FILENO); // the pipe's last writer goes: the reader ends
        close(saved_);
        if (reader_.joinable())
            reader_.join();
        if (!::testing::Test::HasFailure())
            return;
        std::vector<std::string> server_lines;
        for (const std::string& line : lines_) {
            if (line.rfind("HTTP ", 0) == 0)
                server_lines.push_back(line);
            else
                printf("%s\n", line.c_str());
        }
        size_t from = server_lines.size() > 80 ? server_lines.size() - 80 : 0;
        printf("last server lines:\n");
        for (size_t i = from; i < server_lines.size(); i++)
            printf("  %s\n", server_lines[i].c_str());
        fflush(stdout);
    }
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // Until `times` lines holding text have been logged.
    bool wait_for(const std::string& text, int times = 1, double seconds = 15.0)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        auto enough = [&] {
            return std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
                       return line.find(text) != std::string::npos;
                   }) >= times;
        };
        return changed_.wait_for(lock, std::chrono::duration<double>(seconds), enough);
    }
    // The first line holding both texts, or lines.size().
    static size_t find(const std::vector<std::string>& lines, const std::string& text,
                       const std::string& also = "")
    {
        for (size_t i = 0; i < lines.size(); i++)
            if (lines[i].find(text) != std::string::npos && lines[i].find(also) != std::string::npos)
                return i;
        return lines.size();
    }

private:
    void read_lines(int fd)
    {
        std::string partial;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof(buf))) > 0) {
            partial.append(buf, size_t(n));
            std::lock_guard<std::mutex> lock(mutex_);
            size_t end;
            while ((end = partial.find('\n')) != std::string::npos) {
                lines_.push_back(partial.substr(0, end));
                partial.erase(0, end + 1);
            }
            changed_.notify_all();
        }
        close(fd);
    }
    int saved_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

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
        {"UNSUBSCRIBE /ev HTTP/1.1\r\nSID: uuid:1\r\n\r\n", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"},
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

// A server of its own on a loop of its own, for tests that count slots.
// places: of the waiting list, 0 for all it has.
struct OwnServer {
    explicit OwnServer(int deadline = HTTP_CONNECTION_DEADLINE, int places = 0, const ServerConfig* config = nullptr,
                       const std::function<void(HTTPServer*)>& before = nullptr)
    {
        server = HTTPServerCreate(loop.chain(), nullptr, 0, config, &ops, nullptr, nullptr);
        if (server && before)
            before(server);
        if (server)
            HTTPServerSetDeadline(server, deadline);
        if (server && places)
            HTTPServerSetWaitPlaces(server, places);
        port = server ? HTTPServerGetPort(server) : 0;
        loop.start();
    }
    mstest::LoopThread loop;
    HTTPServer* server = nullptr;
    int port = 0;
};

const std::string taken_line = "taken for a waiting connection";
const std::string head_timer_line = "no complete head in time";
const std::string body_timer_line = "body not complete in time";
const std::string stalled_body = "POST /echo HTTP/1.1\r\nContent-Length: 1000\r\n\r\n";
const std::string timeout_answer = "HTTP/1.0 408 Request Timeout\r\n\r\n";

// The five slots of 127.0.0.1 held, each connection having sent text;
// true once the server has given them all.
bool hold_five_slots(int port, const std::string& text, ServerLog& log, std::vector<int>& five)
{
    for (int i = 0; i < 5; i++) {
        five.push_back(mstest::connect_loopback(port));
        mstest::send_text(five.back(), text);
    }
    return log.wait_for("HTTP connection from 127.0.0.1: slot ", 5);
}

// Five slots held by one host: a sixth connection of that host waits until
// a slot frees (by the head timer or the body timer), while one of another
// host gets the slot accepted first, as its own timer would end it.
TEST_F(HTTPServerTest, SixthConnectionAndTheFiveSlots)
{
    const struct {
        const char* name;
        std::string five_send;
        const char* sixth_host;
        bool taken;
        std::string taken_answer; // what the connection that lost its slot is told
        const std::string& end_line;
        int deadline;
    } cases[] = {
        {"five half heads, sixth of the same host", "GET / HTTP/1.1\r\nHost", "127.0.0.1", false, "",
         head_timer_line, HTTP_CONNECTION_DEADLINE},
        {"five silent, sixth of the same host", "", "127.0.0.1", false, "", head_timer_line,
         HTTP_CONNECTION_DEADLINE},
        {"five half heads, sixth of another host", "GET / HTTP/1.1\r\nHost", "127.0.0.2", true, "",
         head_timer_line, HTTP_CONNECTION_DEADLINE},
        {"five silent, sixth of another host", "", "127.0.0.2", true, "", head_timer_line,
         HTTP_CONNECTION_DEADLINE},
        {"five stalled bodies, sixth of the same host", stalled_body, "127.0.0.1", false, "", body_timer_line,
         HTTP_CONNECTION_DEADLINE},
        {"five stalled bodies, sixth of another host", stalled_body, "127.0.0.2", true, timeout_answer,
         body_timer_line, HTTP_CONNECTION_DEADLINE},
    };
    const std::string description = generic("text/xml; charset=\"utf-8\"", "<root/>");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerLog log;
        OwnServer own(c.deadline);
        ASSERT_NE(own.server, nullptr);
        std::vector<int> five;
        ASSERT_TRUE(hold_five_slots(own.port, c.five_send, log, five));
        int sixth = mstest::connect_loopback(own.port, c.sixth_host);
        ASSERT_GE(sixth, 0);
        mstest::send_text(sixth, "GET / HTTP/1.1\r\n\r\n");
        mstest::Received answer = mstest::read_until_close(sixth, 10.0);
        // Logged before the answer went out; the test's reader may lag.
        log.wait_for("given to a waiting connection");
        std::vector<std::string> seen = log.lines();
        EXPECT_EQ(answer.data, description);
        EXPECT_TRUE(answer.closed);
        std::string given = std::string("HTTP connection from ") + c.sixth_host + ": slot ";
        size_t given_at = ServerLog::find(seen, given, "given to a waiting connection");
        ASSERT_LT(given_at, seen.size()) << "the sixth waited for its slot";
        size_t timer_at = ServerLog::find(seen, c.end_line);
        size_t taken_at = ServerLog::find(seen, taken_line);
        if (c.taken) {
            ASSERT_LT(taken_at, given_at);
            EXPECT_GT(timer_at, given_at) << "before any timer of the five ran out";
            EXPECT_EQ(seen[taken_at], "HTTP connection from 127.0.0.1: slot 0 " + taken_line + " of 127.0.0.2")
                << "the slot accepted first";
            mstest::Received first = mstest::read_until_close(five[0], 1.0);
            EXPECT_TRUE(first.closed);
            EXPECT_EQ(first.data, c.taken_answer);
        } else {
            EXPECT_EQ(taken_at, seen.size()) << "no slot is taken";
            EXPECT_LT(timer_at, given_at) << "only a slot that ended goes to the sixth";
        }
        close(sixth);
        for (int fd : five)
            close(fd);
    }
}

// One host alone is served oldest first: with its five slots held, its
// sixth and seventh connections get the slots in the order they came.
TEST_F(HTTPServerTest, OneHostsWaitingConnectionsAreServedInTheirOrder)
{
    ServerLog log;
    OwnServer own;
    ASSERT_NE(own.server, nullptr);
    waits = 0;
    // Heads that are not done hold the slots until the test closes them
    // (a host's slots are never taken for its own connections).
    std::vector<int> five;
    ASSERT_TRUE(hold_five_slots(own.port, "GET /wait HTTP/1.1\r\n", log, five));
    int sixth = mstest::connect_loopback(own.port);
    mstest::send_text(sixth, "GET /wait HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(log.wait_for("waiting for a slot (1 waiting)"));
    int seventh = mstest::connect_loopback(own.port);
    mstest::send_text(seventh, "GET /ContentDir.xml HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(log.wait_for("waiting for a slot (2 waiting)"));
    ASSERT_TRUE(log.wait_for("its whole request waits", 2)) << "both alike";
    // The seventh is answered only once the sixth has had the freed slot
    // and left it, its request waiting for its handler: were the seventh
    // served first, it would be answered at once, the sixth still waiting.
    std::atomic<int> waits_when_answered{-1};
    std::string seventh_answer;
    std::thread reader([&] {
        seventh_answer = mstest::read_until_close(seventh, 10.0).data;
        waits_when_answered = waits.load();
    });
    close(five[0]);
    EXPECT_TRUE(mstest::wait_until([] { return waits == 1; })) << "the sixth has the freed slot";
    reader.join();
    EXPECT_EQ(seventh_answer, generic("text/xml; charset=\"utf-8\"", "<scpd/>"));
    EXPECT_EQ(waits_when_answered, 1) << "the seventh was answered after the sixth was read";
    close(sixth);
    close(seventh);
    for (size_t i = 1; i < five.size(); i++)
        close(five[i]);
}

// Busy hosts keep connections open that send nothing, a byte a second of a
// head that never ends, or a whole head whose body never comes, reopening
// each one the server closes (in some rows more than the waiting list
// holds); requests from other hosts, one at a time or from parallel
// clients, are answered all the same, long before a timer of the busy
// connections could free a slot for each. Many hosts with one such
// connection each hold a slot each by turns: a host whose requests are
// quick is served ahead of them, within two head timers, and a whole
// request ahead of them all even while they are new. And a burst of
// parallel clients, each asking again at once, past the slots and far past
// the old list of 64, is served whole.
TEST_F(HTTPServerTest, BusyHostsCannotKeepOthersOut)
{
    enum Kind { idle, drip, stalled, mixed }; // mixed: drip from even hosts, stalled bodies from odd ones
    const struct {
        const char* name;
        int busy_hosts; // 127.0.0.2 up
        int per_host;
        Kind kind;
        int client_hosts; // 127.0.1.1 up
        int loops;        // parallel clients per client host
        int tries;        // requests per client
        double within;    // seconds for every answer
        double p90_within; // of all answers; 0: not asked
        int places;        // of the waiting list, 0 for all
        bool fresh = false; // the clients start before every busy host has had a slot
    } cases[] = {
        {"60 idle", 1, 60, idle, 1, 1, 20, 2.0, 0, 0},
        {"60 one byte a second", 1, 60, drip, 1, 1, 20, 2.0, 0, 0},
        {"80 idle, 64 places", 1, 80, idle, 1, 1, 20, 2.0, 0, 64},
        {"65 stalled bodies", 1, 65, stalled, 1, 1, 5, 3.0, 0, 0},
        {"10 hosts of 10 one byte a second", 10, 10, drip, 1, 1, 5, 6.0, 0, 0},
        {"5 hosts of 13 one byte a second", 5, 13, drip, 1, 1, 5, 4.0, 0, 0},
        {"3 hosts of 4 parallel clients beside 60 one byte a second", 1, 60, drip, 3, 4, 8, 6.0, 1.5, 0},
        {"60 hosts of one byte a second", 60, 1, drip, 1, 1, 8, 7.0, 0, 0},
        {"80 hosts of one byte a second, 64 places", 80, 1, drip, 1, 1, 8, 7.0, 0, 64},
        {"20 hosts of one byte a second and 20 of a stalled body", 40, 1, mixed, 1, 1, 5, 10.0, 0, 0},
        {"4 hosts of 4 parallel clients beside 10 hosts of 10 one byte a second", 10, 10, drip, 4, 4, 4, 20.0, 7.0,
         0},
        {"128 parallel clients of one host", 0, 0, idle, 1, 128, 4, 20.0, 0, 0},
        {"128 parallel clients of four hosts", 0, 0, idle, 4, 32, 4, 20.0, 0, 0},
        // Hosts that all come at once, one connection each: a request that
        // has come whole goes before them all, every time, however many have
        // yet to be served once; it waits for the next slot to end, by the
        // head timer (3 s) or the body timer (5 s), where waiting for each
        // host's turn took 44 s and more. The bounds are twice those.
        {"80 fresh hosts of one byte a second", 80, 1, drip, 1, 1, 4, 6.0, 0, 0, true},
        {"80 fresh hosts of a stalled body", 80, 1, stalled, 1, 1, 4, 10.0, 0, 0, true},
    };
    const std::string echo = generic("text/plain", "<Browse/>");
    const std::string drip_text = "GET / HTTP/1.1\r\nX-Drip: " + std::string(HTTP_HEADER_SIZE, 'x');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerLog log;
        OwnServer own(HTTP_CONNECTION_DEADLINE, c.places);
        ASSERT_NE(own.server, nullptr);
        const int places = c.places ? c.places : HTTP_WAIT_COUNT;
        struct Held {
            int fd;
            std::string host;
            Kind kind;
            double next_byte;
            size_t sent;
        };
        std::atomic<bool> stop{false};
        std::atomic<int> refused{0};
        std::vector<Held> held;
        auto open_one = [&](const std::string& host, Kind kind) {
            Held h{mstest::connect_loopback(own.port, host.c_str()), host, kind, mstest::now_seconds() + 1.0, 0};
            if (h.fd < 0) {
                ++refused;
            } else if (kind == drip) {
                mstest::send_text(h.fd, drip_text.substr(0, 1));
                h.sent = 1;
            } else if (kind == stalled) {
                mstest::send_text(h.fd, stalled_body);
            }
            return h;
        };
        for (int b = 0; b < c.busy_hosts; b++)
            for (int i = 0; i < c.per_host; i++)
                held.push_back(open_one("127.0.0." + std::to_string(2 + b),
                                        c.kind != mixed ? c.kind : b % 2 ? stalled : drip));
        ASSERT_EQ(refused, 0) << "127.0.0.2 and up are loopback addresses";
        std::thread holder([&] {
            while (!stop) {
                std::vector<pollfd> fds;
                for (const Held& h : held)
                    fds.push_back({h.fd, POLLIN, 0});
                poll(fds.data(), fds.size(), 20);
                double now = mstest::now_seconds();
                for (size_t i = 0; i < fds.size(); i++) {
                    if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                        close(held[i].fd);
                        held[i] = open_one(held[i].host, held[i].kind);
                    } else if (held[i].kind == drip && now >= held[i].next_byte) {
                        mstest::send_text(held[i].fd, drip_text.substr(held[i].sent++, 1));
                        held[i].next_byte += 1.0;
                    }
                }
            }
        });
        // Stopped and joined before anything may end the row, so a failure
        // keeps its messages.
        auto release = [&] {
            stop = true;
            if (holder.joinable())
                holder.join();
        };
        // Every busy host has come and had a slot, so none of them is still
        // one never given a slot, which would come before the others.
        int total = c.busy_hosts * c.per_host;
        // Many hosts of one connection each have a slot by turns, a few
        // every head timer: that takes a while.
        bool ready = log.wait_for("waiting for a slot", std::min(total - HTTP_SLOT_COUNT, places));
        for (int b = 0; ready && !c.fresh && b < c.busy_hosts; b++)
            ready = log.wait_for("HTTP connection from 127.0.0." + std::to_string(2 + b) + ": slot ", 1, 120.0);
        if (!ready) {
            release();
            FAIL() << "the busy hosts' connections did not all come and have a slot";
        }
        std::vector<double> latencies;
        std::vector<std::string> failures;
        std::mutex results;
        std::vector<std::thread> clients;
        for (int h = 0; h < c.client_hosts; h++) {
            for (int l = 0; l < c.loops; l++) {
                clients.emplace_back([&, host = "127.0.1." + std::to_string(1 + h)] {
                    for (int i = 0; i < c.tries; i++) {
                        double start = mstest::now_seconds();
                        int fd = mstest::connect_loopback(own.port, host.c_str());
                        mstest::send_text(fd, "POST /echo HTTP/1.1\r\nContent-Length: 9\r\n\r\n<Browse/>");
                        mstest::Received r = mstest::read_until_close(fd, c.within);
                        close(fd);
                        double took = mstest::now_seconds() - start;
                        std::lock_guard<std::mutex> lock(results);
                        latencies.push_back(took);
                        if (r.data != echo || !r.closed)
                            failures.push_back(host + " try " + std::to_string(i) + ": \"" + r.data.substr(0, 40) +
                                               "\" after " + std::to_string(took) + " s");
                    }
                });
            }
        }
        for (std::thread& t : clients)
            t.join();
        release();
        EXPECT_EQ(failures, std::vector<std::string>{}) << "every request answered within " << c.within << " s";
        if (c.p90_within > 0) {
            std::sort(latencies.begin(), latencies.end());
            double p50 = latencies[latencies.size() / 2];
            double p90 = latencies[(latencies.size() * 9 + 9) / 10 - 1];
            EXPECT_LT(p90, c.p90_within) << "p50 " << p50 << " s";
        }
        EXPECT_EQ(refused, 0) << "the busy hosts' connections are closed, never refused by the kernel";
        for (const Held& h : held)
            if (h.fd >= 0)
                close(h.fd);
        if (total > HTTP_SLOT_COUNT + places) {
            EXPECT_TRUE(log.wait_for("closed at accept")) << "past a full list";
        }
    }
}

// A connection whose request follows its connect a little later keeps its
// slot while others wait.
TEST_F(HTTPServerTest, RequestSoonAfterTheConnectKeepsItsSlot)
{
    ServerLog log;
    std::vector<int> late, waiting;
    for (int i = 0; i < 5; i++)
        late.push_back(mstest::connect_loopback(port));
    ASSERT_TRUE(log.wait_for("HTTP connection from 127.0.0.1: slot ", 5));
    for (int i = 0; i < 10; i++) {
        waiting.push_back(mstest::connect_loopback(port, "127.0.0.2"));
        mstest::send_text(waiting.back(), "GET / HTTP/1.1\r\n\r\n");
    }
    ASSERT_TRUE(log.wait_for("HTTP connection from 127.0.0.2: waiting for a slot", 10));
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

// A connection of another host that got its slot from a busy host keeps it
// while it takes its time over the request: a host's only slot is not
// taken for the other host's waiting connections.
TEST_F(HTTPServerTest, SlotGotFromABusyHostIsKeptWhileTheRequestComes)
{
    ServerLog log;
    std::vector<int> busy;
    for (int i = 0; i < 15; i++)
        busy.push_back(mstest::connect_loopback(port, "127.0.0.2"));
    // The 127.0.0.2 connections wait without sending, but none takes the slot.
    ASSERT_TRUE(log.wait_for("HTTP connection from 127.0.0.2: waiting for a slot", 10));
    int slow = mstest::connect_loopback(port, "127.0.0.3");
    ASSERT_TRUE(log.wait_for("HTTP connection from 127.0.0.3: slot "));
    for (int i = 0; i < 8; i++)
        busy.push_back(mstest::connect_loopback(port, "127.0.0.2"));
    ASSERT_TRUE(log.wait_for("HTTP connection from 127.0.0.2: waiting for a slot", 18));
    usleep(600000); // a slow client, not a wait for the server
    mstest::send_text(slow, "GET / HTTP/1.1\r\n\r\n");
    mstest::Received r = mstest::read_until_close(slow, 3.0);
    EXPECT_EQ(r.data, generic("text/xml; charset=\"utf-8\"", "<root/>"));
    close(slow);
    for (int fd : busy)
        close(fd);
}

// Hosts that share the slots about evenly keep them: a slot is taken only
// from a host with two more than the waiting connection's host, so no two
// hosts take slots from each other in turn.
TEST_F(HTTPServerTest, HostsSharingTheSlotsDoNotTakeThemFromEachOther)
{
    const char* const hosts[] = {"127.0.0.3", "127.0.0.4", "127.0.0.5"};
    const struct {
        const char* name;
        int held[3];
        int waiting_order[3]; // hosts, in the order their sixth-and-later connections come
        const char* taken;    // the one take expected, or null
    } cases[] = {
        {"two, two and one", {2, 2, 1}, {0, 1, 2}, nullptr},
        {"three, one and one", {3, 1, 1}, {1, 2, 0},
         "HTTP connection from 127.0.0.3: slot 0 taken for a waiting connection of 127.0.0.4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerLog log;
        OwnServer own;
        ASSERT_NE(own.server, nullptr);
        std::vector<int> fds;
        int slot = 0;
        for (int h = 0; h < 3; h++) {
            for (int i = 0; i < c.held[h]; i++, slot++) {
                fds.push_back(mstest::connect_loopback(own.port, hosts[h]));
                mstest::send_text(fds.back(), "GET / HTTP/1.1\r\nHost");
                ASSERT_TRUE(log.wait_for(std::string("HTTP connection from ") + hosts[h] + ": slot " +
                                         std::to_string(slot)));
            }
        }
        for (int n = 0; n < 3; n++) {
            const char* host = hosts[c.waiting_order[n]];
            fds.push_back(mstest::connect_loopback(own.port, host));
            mstest::send_text(fds.back(), "GET / HTTP/1.1\r\nHost");
            ASSERT_TRUE(log.wait_for(std::string("HTTP connection from ") + host + ": waiting for a slot"));
        }
        // A take is due a second after the slots were given; the first head
        // timer runs out later.
        ASSERT_TRUE(log.wait_for(head_timer_line));
        std::vector<std::string> seen = log.lines();
        size_t timer_at = ServerLog::find(seen, head_timer_line);
        std::vector<std::string> takes;
        for (size_t i = 0; i < timer_at; i++)
            if (seen[i].find(taken_line) != std::string::npos)
                takes.push_back(seen[i]);
        if (c.taken)
            EXPECT_EQ(takes, std::vector<std::string>{c.taken});
        else
            EXPECT_EQ(takes, std::vector<std::string>{});
        for (int fd : fds)
            close(fd);
    }
}

// Connections of one host, each opened again at once when the server
// closes it, on a thread of their own until stop().
class Reconnector {
public:
    Reconnector(int port, std::string host, int count, std::string send = "")
        : port_(port), host_(std::move(host)), send_(std::move(send))
    {
        for (int i = 0; i < count; i++)
            fds_.push_back(open_one());
        thread_ = std::thread([this] { run(); });
    }
    ~Reconnector() { stop(); }
    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        for (int& fd : fds_)
            if (fd >= 0)
                close(fd);
        fds_.clear();
    }
    int failed() const { return failed_; } // connects the kernel refused

private:
    int open_one()
    {
        int fd = mstest::connect_loopback(port_, host_.c_str());
        if (fd < 0)
            ++failed_;
        else
            mstest::send_text(fd, send_);
        return fd;
    }
    void run()
    {
        while (!stop_) {
            std::vector<pollfd> fds;
            for (int fd : fds_)
                fds.push_back({fd, POLLIN, 0});
            poll(fds.data(), fds.size(), 20);
            for (size_t i = 0; i < fds.size(); i++) {
                if (fds_[i] < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                    if (fds_[i] >= 0)
                        close(fds_[i]);
                    fds_[i] = open_one();
                }
            }
        }
    }
    int port_;
    std::string host_, send_;
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::atomic<int> failed_{0};
    std::thread thread_;
};

size_t count_lines(const std::vector<std::string>& lines, const std::string& text)
{
    return size_t(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

// With the list full, a host that reconnects as fast as it is closed at
// accept is read again only after a pause: it costs the loop at most one
// accept per connection per pause, not one per reconnect.
TEST_F(HTTPServerTest, ListenSocketRestsAfterClosesAtAccept)
{
    ServerLog log;
    const int places = 4, extra = 16;
    OwnServer own(HTTP_CONNECTION_DEADLINE, places);
    ASSERT_NE(own.server, nullptr);
    const std::string closed = "HTTP connection from 127.0.0.2: closed at accept";
    Reconnector flood(own.port, "127.0.0.2", HTTP_SLOT_COUNT + places + extra);
    ASSERT_TRUE(log.wait_for(closed, 2 * extra));
    size_t before = count_lines(log.lines(), closed);
    double start = mstest::now_seconds();
    usleep(1000000);
    size_t after = count_lines(log.lines(), closed);
    double window = mstest::now_seconds() - start;
    flood.stop();
    // A pass takes at most the extra connections off the listen queue; a
    // few more passes come when a head timer frees a place.
    double passes = window * 1000 / HTTP_ACCEPT_PAUSE_MS + 4;
    EXPECT_LE(double(after - before), extra * passes)
        << after - before << " closed at accept in " << window << " s";
    EXPECT_EQ(flood.failed(), 0) << "closed by the server, never refused by the kernel";
}

// With no descriptor free, a connection stays in the listen queue: the
// listen socket rests between tries rather than waking the loop at once,
// and the connection is served once a descriptor frees.
TEST_F(HTTPServerTest, ListenSocketRestsWhileNoDescriptorIsFree)
{
    ServerLog log;
    OwnServer own;
    ASSERT_NE(own.server, nullptr);
    rlimit old_limit;
    getrlimit(RLIMIT_NOFILE, &old_limit);
    rlimit narrow = old_limit;
    narrow.rlim_cur = std::min<rlim_t>(old_limit.rlim_cur, 512);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &narrow), 0);
    std::vector<int> fillers;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        fillers.push_back(fd);
    if (fillers.empty()) {
        setrlimit(RLIMIT_NOFILE, &old_limit);
        GTEST_SKIP() << "512 descriptors already open";
    }
    close(fillers.back()); // for the client's end alone
    fillers.pop_back();
    int client = mstest::connect_loopback(own.port);
    EXPECT_GE(client, 0);
    mstest::send_text(client, "GET / HTTP/1.1\r\n\r\n");
    const std::string rests = "the listen socket rests";
    bool rested = log.wait_for(rests);
    size_t before = count_lines(log.lines(), rests);
    double start = mstest::now_seconds();
    usleep(1000000);
    size_t after = count_lines(log.lines(), rests);
    double window = mstest::now_seconds() - start;
    for (int fd : fillers)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &old_limit);
    ASSERT_TRUE(rested) << "the accept found no descriptor";
    EXPECT_LE(double(after - before), window * 1000 / HTTP_ACCEPT_PAUSE_MS + 2)
        << after - before << " tries in " << window << " s";
    EXPECT_EQ(mstest::read_until_close(client, 3.0).data, generic("text/xml; charset=\"utf-8\"", "<root/>"));
    close(client);
}

// Two hosts fill the list, each opening again at once whatever is closed:
// with an odd number of places one has a connection more, and the other,
// one fewer, does not take a place of it (nor it back, in turn); places go
// from a host only to one with two fewer.
TEST_F(HTTPServerTest, HostsWithFullQueuesDoNotTakePlacesFromEachOther)
{
    ServerLog log;
    const int places = 7;
    OwnServer own(HTTP_CONNECTION_DEADLINE, places);
    ASSERT_NE(own.server, nullptr);
    // The slots are held by bodies that do not come, of five hosts with one
    // slot each (never taken for a host with none): nothing frees or is
    // taken while the two hosts fill the list, short of the body timer.
    std::vector<int> held;
    for (int i = 0; i < HTTP_SLOT_COUNT; i++) {
        held.push_back(mstest::connect_loopback(own.port, ("127.0.0." + std::to_string(4 + i)).c_str()));
        mstest::send_text(held.back(), stalled_body);
        ASSERT_TRUE(log.wait_for("slot " + std::to_string(i)));
    }
    {
        Reconnector a(own.port, "127.0.0.2", 6), b(own.port, "127.0.0.3", 6);
        ASSERT_TRUE(log.wait_for("127.0.0.2: closed at accept", 40));
        ASSERT_TRUE(log.wait_for("127.0.0.3: closed at accept", 40));
    }
    // Each place that changes hands narrows the gap between the two hosts:
    // a few while the list fills, then none.
    std::vector<std::string> seen = log.lines();
    size_t changes = count_lines(seen, "closed while waiting");
    EXPECT_LE(changes, size_t(places)) << changes << " places changed hands";
    for (int fd : held)
        close(fd);
}

// The list holds half the descriptors the process may open at most (and
// select can carry), so waiting connections never run the process out.
TEST_F(HTTPServerTest, WaitingListFitsTheDescriptorLimit)
{
    ServerLog log;
    rlimit old_limit;
    getrlimit(RLIMIT_NOFILE, &old_limit);
    if (old_limit.rlim_max < 1024)
        GTEST_SKIP() << "descriptor limit too low";
    const int limit = 128, places = limit / 2 - HTTP_SLOT_COUNT;
    rlimit narrow = old_limit;
    narrow.rlim_cur = limit;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &narrow), 0);
    OwnServer own;
    setrlimit(RLIMIT_NOFILE, &old_limit); // the test's own connections need more
    ASSERT_NE(own.server, nullptr);
    std::vector<int> fds;
    for (int i = 0; i < HTTP_SLOT_COUNT + places + 1; i++)
        fds.push_back(mstest::connect_loopback(own.port));
    EXPECT_TRUE(log.wait_for("waiting for a slot (" + std::to_string(places) + " waiting)"));
    EXPECT_TRUE(log.wait_for("closed at accept, " + std::to_string(places) + " of its connections wait"));
    for (int fd : fds)
        close(fd);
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

namespace {

// A client whose receive buffer is small, so the kernel cannot take an
// answer of megabytes off the server's hands; from a loopback address of
// the 127/8 network when source is given.
int connect_small_window(int port, const char* source = nullptr)
{
    return mstest::connect_loopback(port, source, 4096);
}

// Reads what has come, up to limit bytes, within seconds; false when the
// peer closed.
bool read_some(int fd, std::string& into, size_t limit, double seconds)
{
    double end = mstest::now_seconds() + seconds;
    while (into.size() < limit) {
        int left = int((end - mstest::now_seconds()) * 1000);
        if (left <= 0)
            return true;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0)
            continue;
        char buf[65536];
        ssize_t n = recv(fd, buf, std::min(sizeof(buf), limit - into.size()), 0);
        if (n <= 0)
            return false;
        into.append(buf, size_t(n));
    }
    return true;
}

} // namespace

// An answer of megabytes to a peer that reads nothing for a while, then
// reads in bursts with pauses: other hosts' requests are answered
// meanwhile, and the peer gets every byte though it takes longer than the
// connection deadline (5 s here).
TEST_F(HTTPServerTest, AnswerGoesOutAsItsPeerReads)
{
    const std::string answers[] = {"/large", "/big.bin"};
    const std::string large = generic("text/plain", large_body());
    const std::string file = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n"
                             "Content-Length: 8388608\r\nServer: POSIX, UPnP/1.0, Morvane/1.0\r\n\r\n" +
                             std::string(8 << 20, 'x');
    const std::string description = generic("text/xml; charset=\"utf-8\"", "<root/>");
    for (const std::string& path : answers) {
        SCOPED_TRACE(path);
        const std::string& expected = path == "/large" ? large : file;
        double start = mstest::now_seconds();
        int slow = connect_small_window(port);
        ASSERT_GE(slow, 0);
        mstest::send_text(slow, "GET " + path + " HTTP/1.1\r\n\r\n");
        usleep(200000);
        // A send that waited on the slow peer would hold these for seconds.
        for (int i = 0; i < 3; i++) {
            double asked = mstest::now_seconds();
            int other = mstest::connect_loopback(port, "127.0.0.2");
            mstest::send_text(other, "GET / HTTP/1.1\r\n\r\n");
            mstest::Received r = mstest::read_until_close(other, 2.0);
            close(other);
            EXPECT_EQ(r.data, description) << "request " << i << " after " << mstest::now_seconds() - asked << " s";
        }
        std::string got;
        usleep(useconds_t(std::max(0.0, 1.5 - (mstest::now_seconds() - start)) * 1e6));
        // Half a megabyte now and then, pauses short of the send timeout,
        // until past the deadline: far less than the answer and than the
        // kernel's buffers hold, so the server still has most to send.
        bool open = true;
        while (open && mstest::now_seconds() - start < 6.5) {
            open = read_some(slow, got, got.size() + (512u << 10), 10.0);
            usleep(1500000);
        }
        mstest::Received rest = mstest::read_until_close(slow, 30.0);
        got += rest.data;
        close(slow);
        EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size() << " bytes, "
                                     << (got == expected.substr(0, got.size()) ? "a cut" : "not a prefix");
        EXPECT_TRUE(rest.closed) << "closed once all is out";
    }
}

// A reader that takes its answer steadily keeps it, though the socket
// takes nothing new for longer than the send timeout (it does once a third
// of its buffer is free, a loopback's buffer being megabytes): progress is
// what the peer acknowledged, not what was sent.
TEST_F(HTTPServerTest, SteadyReaderKeepsItsAnswer)
{
    int fd = mstest::connect_loopback(port);
    mstest::send_text(fd, "GET /large HTTP/1.1\r\n\r\n");
    std::string got;
    double start = mstest::now_seconds();
    bool open = true;
    // 150 KB a second for twice the send timeout, then the rest at once.
    while (open && mstest::now_seconds() - start < 2 * send_timeout) {
        size_t target = size_t((mstest::now_seconds() - start) * 150000);
        if (got.size() < target)
            open = read_some(fd, got, target, 1.0);
        usleep(20000);
    }
    mstest::Received rest = mstest::read_until_close(fd, 30.0);
    got += rest.data;
    close(fd);
    const std::string expected = generic("text/plain", large_body());
    EXPECT_TRUE(open) << "cut after " << got.size() << " bytes";
    EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size() << " bytes";
}

// A peer that stops reading is cut off the send timeout after the last of
// the answer it took, never sooner; what it got is shorter than the
// announced length.
TEST_F(HTTPServerTest, PeerThatTakesNothingIsCutAfterTheSendTimeout)
{
    const size_t reads[] = {0, 300000}; // bytes read before it stops
    for (size_t before : reads) {
        SCOPED_TRACE(before);
        ServerLog log;
        int fd = connect_small_window(port);
        ASSERT_GE(fd, 0);
        mstest::send_text(fd, "GET /big.bin HTTP/1.1\r\n\r\n");
        double stopped = mstest::now_seconds();
        std::string got;
        if (before > 0) {
            ASSERT_TRUE(read_some(fd, got, before, 5.0));
            stopped = mstest::now_seconds();
        }
        // Neither read nor closed by the client until the server ends it.
        pollfd p{fd, 0, 0};
        ASSERT_EQ(poll(&p, 1, 15000), 1) << "the server ends the connection";
        double ended = mstest::now_seconds() - stopped;
        EXPECT_GE(ended, send_timeout - 0.3) << "not before the send timeout";
        EXPECT_TRUE(log.wait_for("answer not taken for 5 s"));
        mstest::Received rest = mstest::read_until_close(fd, 5.0);
        got += rest.data;
        close(fd);
        EXPECT_TRUE(rest.closed);
        EXPECT_LT(got.size(), size_t(8 << 20)) << "the cut shows against Content-Length";
    }
}

namespace {

// How a connection ended, read to its end within seconds.
struct Ending {
    std::string data;
    std::string how; // "closed", "reset" or "open"
};

Ending read_to_end(int fd, double seconds)
{
    Ending e;
    double end = mstest::now_seconds() + seconds;
    for (;;) {
        int left = int((end - mstest::now_seconds()) * 1000);
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0) {
            if (left <= 0) {
                e.how = "open";
                return e;
            }
            continue;
        }
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == ECONNRESET) {
            e.how = "reset";
            return e;
        }
        if (n <= 0) {
            e.how = "closed";
            return e;
        }
        e.data.append(buf, size_t(n));
    }
}

std::string host_address(int host)
{
    return "127.0.0." + std::to_string(2 + host);
}

} // namespace

// Answers going out, at whatever pace their readers take them, and requests
// waiting for their handler hold no slot once dispatched: another host's
// requests are answered at once beside five of them, from one host or from
// five, and beside 40 waiting requests of one host (their slots would hold
// them out for the whole test: 8 MB at 8 KB/s, or the 30-second deadline).
TEST_F(HTTPServerTest, DispatchedConnectionsHoldNoSlot)
{
    const struct {
        const char* name;
        int hosts;
        int per_host;
        bool trickle; // readers of an 8 MB file taking 8 KB/s; else requests of /wait
    } cases[] = {
        {"five readers of one host taking 8 KB a second", 1, 5, true},
        {"five hosts of one such reader", 5, 1, true},
        {"40 requests of one host waiting for their handler", 1, 40, false},
        {"five hosts of one such request", 5, 1, false},
    };
    const std::string echo = generic("text/plain", "<Browse/>");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerLog log;
        OwnServer own(HTTP_CONNECTION_DEADLINE, 0, &config);
        ASSERT_NE(own.server, nullptr);
        waits = 0;
        std::vector<int> fds;
        for (int h = 0; h < c.hosts; h++) {
            for (int i = 0; i < c.per_host; i++) {
                fds.push_back(connect_small_window(own.port, host_address(h).c_str()));
                ASSERT_GE(fds.back(), 0);
                mstest::send_text(fds.back(), c.trickle ? "GET /big.bin HTTP/1.1\r\n\r\n" : "GET /wait HTTP/1.1\r\n\r\n");
            }
        }
        const int total = c.hosts * c.per_host;
        if (c.trickle)
            ASSERT_TRUE(log.wait_for("the answer waits for the peer", total));
        else
            ASSERT_TRUE(mstest::wait_until([&] { return waits == total; }, 15.0));
        std::atomic<bool> stop{false};
        std::thread reader([&] {
            while (c.trickle && !stop) {
                for (int fd : fds) {
                    char buf[2048];
                    recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
                }
                usleep(250000);
            }
        });
        std::vector<std::string> slow;
        for (int i = 0; i < 3; i++) {
            double start = mstest::now_seconds();
            int fd = mstest::connect_loopback(own.port, "127.0.1.1");
            mstest::send_text(fd, "POST /echo HTTP/1.1\r\nContent-Length: 9\r\n\r\n<Browse/>");
            mstest::Received r = mstest::read_until_close(fd, 10.0);
            close(fd);
            double took = mstest::now_seconds() - start;
            // A send or a wait in a slot held it far longer; 2 s leaves room
            // for a loaded machine and the sanitizers.
            if (r.data != echo || took > 2.0)
                slow.push_back("try " + std::to_string(i) + ": " + std::to_string(took) + " s, \"" +
                               r.data.substr(0, 40) + "\"");
        }
        stop = true;
        reader.join();
        EXPECT_EQ(slow, std::vector<std::string>{});
        for (int fd : fds)
            close(fd);
    }
}

namespace {

// The connections but gives_way are as they were: the answers that stay
// have their first bytes waiting, unread, and the requests that stay have
// nothing. A second cut, made on a later pass, shows within the wait.
void expect_the_others_stay(const std::vector<int>& fds, size_t gives_way, bool answers, ServerLog& log)
{
    std::vector<pollfd> rest;
    for (size_t i = 0; i < fds.size(); i++)
        if (i != gives_way)
            rest.push_back(pollfd{fds[i], short(answers ? POLLRDHUP : POLLIN | POLLRDHUP), 0});
    poll(rest.data(), rest.size(), 1500);
    for (size_t i = 0; i < fds.size(); i++) {
        if (i == gives_way)
            continue;
        pollfd p{fds[i], short(POLLIN | POLLRDHUP), 0};
        poll(&p, 1, 0);
        EXPECT_EQ(p.revents, answers ? POLLIN : 0) << "connection " << i << " is as it was";
    }
    EXPECT_EQ(count_lines(log.lines(), "gives way"), 1u);
}

// Connections of `hosts` come one after the other ("oldest" is the order
// they came), each asking `answer` (of `size` bytes, which its reader does
// not take) or, without one, /wait. The one the rules name gives way: an
// answer cut with a reset, a waiting request answered {"ErrorCode":-1}; the
// others stay.
void expect_one_gives_way(int port, const std::vector<int>& hosts, const char* answer, size_t size,
                          size_t gives_way, ServerLog& log)
{
    waits = 0;
    std::vector<int> fds;
    const std::string request = std::string("GET ") + (answer ? answer : "/wait") + " HTTP/1.1\r\n\r\n";
    for (size_t i = 0; i < hosts.size(); i++) {
        fds.push_back(connect_small_window(port, host_address(hosts[i]).c_str()));
        ASSERT_GE(fds.back(), 0);
        mstest::send_text(fds.back(), request);
        if (answer)
            ASSERT_TRUE(log.wait_for("the answer waits for the peer", int(i) + 1));
        else
            ASSERT_TRUE(mstest::wait_until([&] { return waits == int(i) + 1; }));
    }
    Ending cut = read_to_end(fds[gives_way], 5.0);
    if (answer) {
        EXPECT_EQ(cut.how, "reset");
        EXPECT_LT(cut.data.size(), size) << "a cut";
    } else {
        EXPECT_EQ(cut.how, "closed");
        EXPECT_EQ(cut.data, generic("application/json; charset=\"utf-8\"", "{\"ErrorCode\":-1}"));
    }
    expect_the_others_stay(fds, gives_way, answer != nullptr, log);
    for (int fd : fds)
        close(fd);
}

} // namespace

// The dispatched set's bounds, narrowed but one: at a host's bound its own
// oldest connection gives way, at a bound in all the oldest of the host
// with the most there (connections, or bytes of answers held: a file goes
// out through a piece of FILE_CHUNK, 32 KiB); an answer going out is cut
// with a reset, a request waiting for its handler is answered
// {"ErrorCode":-1}. The others stay as they were.
TEST_F(HTTPServerTest, DispatchedSetGivesWayAtItsBounds)
{
    const size_t KiB = 1024;
    const struct {
        const char* name;
        int connections, host_connections; // 0: the server's own
        size_t bytes, host_bytes;
        std::vector<int> hosts; // of the connections, in the order they come
        bool answers;           // readers of an 8 MB file that take nothing; else requests of /wait
        size_t gives_way;       // the connection that does
    } cases[] = {
        {"connections of a host", 8, 3, 0, 0, {1, 0, 0, 0, 0}, false, 1},
        // The host with the most gives way, not the oldest connection's.
        {"connections in all", 5, 3, 0, 0, {1, 0, 0, 0, 2, 3}, false, 1},
        {"bytes of a host", 0, 0, 0, 48 * KiB, {1, 0, 0}, true, 1},
        {"bytes in all", 0, 0, 80 * KiB, 70 * KiB, {1, 0, 0}, true, 1},
        {"connections of a host at the server's bound", 0, 0, 0, 0,
         std::vector<int>(HTTP_DISPATCHED_HOST_COUNT + 1, 0), false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerLog log;
        OwnServer own(HTTP_CONNECTION_DEADLINE, 0, &config, [&](HTTPServer* s) {
            HTTPServerSetDispatchBounds(s, c.connections, c.host_connections, c.bytes, c.host_bytes);
        });
        ASSERT_NE(own.server, nullptr);
        expect_one_gives_way(own.port, c.hosts, c.answers ? "/big.bin" : nullptr, 8 << 20, c.gives_way, log);
    }
}

namespace {

// Resident and peak resident memory of this process, in bytes.
size_t status_bytes(const char* field)
{
    FILE* f = fopen("/proc/self/status", "r");
    char line[256];
    size_t kib = 0;
    while (f && fgets(line, sizeof(line), f))
        if (strncmp(line, field, strlen(field)) == 0)
            kib = strtoull(line + strlen(field), nullptr, 10);
    if (f)
        fclose(f);
    return kib << 10;
}

// Whether the peak can be set back to what is resident now.
bool reset_peak_memory()
{
    FILE* f = fopen("/proc/self/clear_refs", "w");
    bool done = f && fputs("5", f) >= 0;
    if (f)
        done = fclose(f) == 0 && done;
    return done;
}

#if defined(__SANITIZE_ADDRESS__)
const bool memory_is_the_servers = false; // freed memory sits in quarantine
#else
const bool memory_is_the_servers = true;
#endif

} // namespace

// The dispatched set's bounds as the server has them, unnarrowed: 32
// connections in all under a descriptor limit of 256 (an eighth), 16 MiB
// of answers a host and 64 MiB in all (answers of 6 MiB that their readers
// do not take). At each, the connection the rules name gives way and the
// others stay.
TEST_F(HTTPServerTest, DispatchedSetHoldsItsOwnBounds)
{
    const struct {
        const char* name;
        rlim_t descriptors; // 0: as the test runs
        std::vector<int> hosts; // of the connections, in the order they come
        bool answers;           // readers of /six that take nothing; else requests of /wait
        size_t gives_way;
    } cases[] = {
        // 33 of two hosts: past 32 in all, short of a host's 32.
        {"32 in all for a descriptor limit of 256", 256,
         [] {
             std::vector<int> h(17, 0);
             h.insert(h.end(), 16, 1);
             return h;
         }(),
         false, 0},
        {"16 MiB of a host", 0, {0, 0, 0}, true, 0},
        // Five hosts of two and a sixth: the oldest of those with the most.
        {"64 MiB in all", 0, {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5}, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerLog log;
        rlimit old_limit;
        getrlimit(RLIMIT_NOFILE, &old_limit);
        if (c.descriptors) {
            rlimit narrow = old_limit;
            narrow.rlim_cur = c.descriptors;
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &narrow), 0);
        }
        OwnServer own(HTTP_CONNECTION_DEADLINE, 0, &config);
        setrlimit(RLIMIT_NOFILE, &old_limit); // the test's own connections need more
        ASSERT_NE(own.server, nullptr);
        expect_one_gives_way(own.port, c.hosts, c.answers ? "/six" : nullptr, 6 << 20, c.gives_way, log);
    }
}

// Twice as much as 64 MiB asked for by readers that take nothing: the
// memory the answers hold stays within the bound in all, plus what
// composing one answer and the rest of the process take.
TEST_F(HTTPServerTest, AnswersHeldStayWithinTheBoundInMemory)
{
    if (!memory_is_the_servers)
        GTEST_SKIP() << "the sanitizers keep freed memory";
    if (!reset_peak_memory())
        GTEST_SKIP() << "no clear_refs";
    ServerLog log;
    OwnServer own(HTTP_CONNECTION_DEADLINE, 0, &config);
    ASSERT_NE(own.server, nullptr);
    const size_t MiB = 1u << 20;
    const size_t before = status_bytes("VmRSS:");
    const int answers = 24; // of 6 MiB, 144 MiB in all: two a host, short of a host's 16 MiB
    std::vector<int> fds;
    for (int i = 0; i < answers; i++) {
        fds.push_back(connect_small_window(own.port, host_address(i / 2).c_str()));
        ASSERT_GE(fds.back(), 0);
        mstest::send_text(fds.back(), "GET /six HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(log.wait_for("the answer waits for the peer", i + 1));
    }
    const size_t peak = status_bytes("VmHWM:");
    EXPECT_GT(count_lines(log.lines(), "gives way"), 0u);
    EXPECT_LT(peak - before, 64 * MiB + 24 * MiB)
        << "peak " << peak / MiB << " MiB, " << before / MiB << " MiB before the answers";
    for (int fd : fds)
        close(fd);
}

// A slot that frees goes to a waiting connection whose whole request has
// come, its body too, before an older one whose head is still arriving,
// however large that body is: a Browse or an action whose DIDL-Lite
// metadata passes the 2 KiB of a head.
TEST_F(HTTPServerTest, WholeRequestWithALargeBodyGoesFirst)
{
    for (size_t size : {size_t(8) << 10, size_t(HTTP_MAX_BODY)}) {
        SCOPED_TRACE(std::to_string(size) + " bytes of body");
        ServerLog log;
        OwnServer own;
        ASSERT_NE(own.server, nullptr);
        posts = 0;
        // One host alone: its slots are never taken for its own connections.
        std::vector<int> five;
        ASSERT_TRUE(hold_five_slots(own.port, "GET /wait HTTP/1.1\r\n", log, five));
        int arriving = mstest::connect_loopback(own.port);
        mstest::send_text(arriving, "GET /wait HTTP/1.1\r\n");
        ASSERT_TRUE(log.wait_for("waiting for a slot (1 waiting)"));
        std::string body;
        for (int i = 0; body.size() < size; i++)
            body += std::to_string(i) + ",";
        body.resize(size);
        int whole = mstest::connect_loopback(own.port);
        std::thread sender([&] {
            mstest::send_text(whole, "POST /echo HTTP/1.1\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
                                         body);
        });
        ASSERT_TRUE(log.wait_for("waiting for a slot (2 waiting)"));
        sender.join();
        log.wait_for("its whole request waits");
        close(five[0]);
        mstest::Received answer = mstest::read_until_close(whole, 10.0);
        EXPECT_EQ(answer.data, generic("text/plain", body));
        // The slot that freed went to the whole request, and the one it
        // left to the other, both long before a head timer freed another.
        ASSERT_TRUE(log.wait_for("given to a waiting connection", 2));
        std::vector<std::string> seen = log.lines();
        size_t second = 0;
        for (size_t i = 0, given = 0; i < seen.size() && given < 2; i++)
            if (seen[i].find("given to a waiting connection") != std::string::npos && ++given == 2)
                second = i;
        EXPECT_LT(second, ServerLog::find(seen, head_timer_line)) << "the whole request waited for a timer";
        close(arriving);
        close(whole);
        for (size_t i = 1; i < five.size(); i++)
            close(five[i]);
    }
}

// One host's connections whose requests are still arriving are served
// oldest first too: with its five slots held, the first of three waiting
// gets the slot that frees, and the others are served after it.
TEST_F(HTTPServerTest, ConnectionsStillArrivingAreServedInTheirOrder)
{
    ServerLog log;
    OwnServer own;
    ASSERT_NE(own.server, nullptr);
    waits = 0;
    std::vector<int> five;
    ASSERT_TRUE(hold_five_slots(own.port, "GET /wait HTTP/1.1\r\n", log, five));
    // The first asks for /wait, which parks it; the others for an answer.
    const char* paths[] = {"/wait", "/ContentDir.xml", "/ContentDir.xml"};
    std::vector<int> waiting;
    for (int i = 0; i < 3; i++) {
        waiting.push_back(mstest::connect_loopback(own.port));
        mstest::send_text(waiting.back(), std::string("GET ") + paths[i] + " HTTP/1.1\r\n");
        ASSERT_TRUE(log.wait_for("waiting for a slot (" + std::to_string(i + 1) + " waiting)"));
    }
    close(five[0]);
    ASSERT_TRUE(log.wait_for("given to a waiting connection"));
    // Now their heads end: the one with the slot is read at once, the
    // others wait for a slot that its leaving frees.
    std::atomic<int> waits_when_answered[2] = {{-1}, {-1}};
    std::string answers[2];
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; i++)
        readers.emplace_back([&, i] {
            answers[i] = mstest::read_until_close(waiting[1 + i], 10.0).data;
            waits_when_answered[i] = waits.load();
        });
    for (int fd : waiting)
        mstest::send_text(fd, "\r\n");
    for (auto& r : readers)
        r.join();
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(answers[i], generic("text/xml; charset=\"utf-8\"", "<scpd/>"));
        EXPECT_EQ(waits_when_answered[i], 1) << "connection " << 1 + i << " was answered after the first was read";
    }
    for (int fd : waiting)
        close(fd);
    for (size_t i = 1; i < five.size(); i++)
        close(five[i]);
}

// After an answer to a request not read whole, the server reads and drops
// what its peer still sends until the peer closes, for 2 s at most and
// 64 KiB at most, then closes: a peer that sits after its 400 is closed
// (its next send is reset) within the 2 s, one that keeps sending is
// closed after a small part of what it sends.
TEST_F(HTTPServerTest, LingeringAfterAnAnswerIsBounded)
{
    const std::string overlong = "GET /" + std::string(2100, 'a');
    const std::string bad_request = "HTTP/1.0 400 Bad Request\r\n\r\n";
    {
        SCOPED_TRACE("sits after its 400");
        int fd = mstest::connect_loopback(port);
        mstest::send_text(fd, overlong);
        EXPECT_EQ(read_to_end(fd, 5.0).data, bad_request);
        // The server's side is closed once a byte is answered with a reset;
        // a server lingering on would take bytes for ever (10 s here).
        double start = mstest::now_seconds();
        bool reset = false;
        while (!reset && mstest::now_seconds() - start < 10.0) {
            usleep(200000);
            reset = send(fd, "x", 1, MSG_NOSIGNAL) < 0;
        }
        EXPECT_TRUE(reset) << "still taken after " << mstest::now_seconds() - start << " s";
        close(fd);
    }
    {
        SCOPED_TRACE("keeps sending after its 400");
        int fd = mstest::connect_loopback(port);
        mstest::send_text(fd, overlong);
        EXPECT_EQ(read_to_end(fd, 5.0).data, bad_request);
        timeval limit{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
        const std::string chunk(65536, 'y');
        const size_t all = 16u << 20;
        size_t taken = 0;
        while (taken < all) {
            ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            taken += size_t(n);
        }
        // A server reading on for its 2 s drops all 16 MB in far less.
        EXPECT_LT(taken, all) << "all taken: nothing bounded what was read";
        close(fd);
    }
}

// A close with input unread resets the connection, and the peer's kernel
// drops what it has not read of the answer. A pipelining client sends its
// second request while its first waits for a slot (its request read with
// the connect or once it waited), or while the answer waits for the client
// to read: it gets the whole answer, as the request alone gets it, and a
// plain close.
TEST_F(HTTPServerTest, InputAfterAWaitingRequestCutsNoAnswer)
{
    const struct {
        const char* name;
        const char* path;
        bool waits_for_slot;
        bool sent_with_connect;
    } cases[] = {
        {"waits for a slot, request sent with the connect", "/", true, true},
        {"waits for a slot, request sent once it waits", "/", true, false},
        {"answer waits for its reader", "/large", false, false},
    };
    const std::string next = "GET /ContentDir.xml HTTP/1.1\r\n\r\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerLog log;
        OwnServer own;
        ASSERT_NE(own.server, nullptr);
        const std::string request = std::string("GET ") + c.path + " HTTP/1.1\r\n\r\n";
        int lone = mstest::connect_loopback(own.port);
        mstest::send_text(lone, request);
        Ending alone = read_to_end(lone, 30.0);
        close(lone);
        ASSERT_EQ(alone.how, "closed");
        ASSERT_NE(alone.data, "");
        std::vector<int> five;
        int client = -1;
        if (c.waits_for_slot) {
            // The host's own slots: none is taken for its waiting connection.
            for (int i = 0; i < HTTP_SLOT_COUNT; i++) {
                five.push_back(mstest::connect_loopback(own.port));
                mstest::send_text(five.back(), stalled_body);
            }
            ASSERT_TRUE(log.wait_for("HTTP connection from 127.0.0.1: slot ", 1 + HTTP_SLOT_COUNT));
            client = mstest::connect_loopback(own.port);
            if (c.sent_with_connect)
                mstest::send_text(client, request);
            ASSERT_TRUE(log.wait_for("waiting for a slot (1 waiting)"));
            if (!c.sent_with_connect)
                mstest::send_text(client, request);
            ASSERT_TRUE(log.wait_for("its whole request waits"));
            mstest::send_text(client, next);
            usleep(100000); // the server has had the bytes
            close(five[0]);
        } else {
            const std::string waits = "the answer waits for the peer to read";
            int before = int(count_lines(log.lines(), waits));
            client = connect_small_window(own.port);
            mstest::send_text(client, request);
            ASSERT_TRUE(log.wait_for(waits, before + 1));
            mstest::send_text(client, next);
            usleep(100000);
        }
        ASSERT_GE(client, 0);
        Ending got = read_to_end(client, 30.0);
        close(client);
        EXPECT_EQ(got.how, "closed");
        EXPECT_TRUE(got.data == alone.data) << got.data.size() << " of " << alone.data.size() << " bytes";
        for (int fd : five)
            close(fd);
    }
}

// A slot taken from a stalled body is answered 408 and closed at once: that
// answer does not join the dispatched set, so at either of its bounds no
// parked request gives way for it, the stalled host's own (at the host's
// bound) nor another host's (at the bound in all).
TEST_F(HTTPServerTest, ATakenSlotMakesNobodyGiveWay)
{
    const struct {
        const char* name;
        std::vector<int> parked_hosts; // each parks HTTP_DISPATCHED_HOST_COUNT requests of /wait
        int stalled_host;              // holds the five slots with stalled bodies
    } cases[] = {
        {"the stalled host at its own bound", {0}, 0},
        {"four other hosts fill the set", {0, 1, 2, 3}, 4},
    };
    const std::string echo = generic("text/plain", "<Browse/>");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerLog log;
        OwnServer own(HTTP_CONNECTION_DEADLINE, 0, &config);
        ASSERT_NE(own.server, nullptr);
        waits = 0;
        std::vector<int> parked;
        for (int h : c.parked_hosts) {
            for (int i = 0; i < HTTP_DISPATCHED_HOST_COUNT; i++) {
                parked.push_back(mstest::connect_loopback(own.port, host_address(h).c_str()));
                ASSERT_GE(parked.back(), 0);
                mstest::send_text(parked.back(), "GET /wait HTTP/1.1\r\n\r\n");
            }
        }
        ASSERT_TRUE(mstest::wait_until([&] { return waits == int(parked.size()); }, 30.0));
        const std::string stalled_host = host_address(c.stalled_host);
        int before = int(count_lines(log.lines(), "HTTP connection from " + stalled_host + ": slot "));
        std::vector<int> five;
        for (int i = 0; i < HTTP_SLOT_COUNT; i++) {
            five.push_back(mstest::connect_loopback(own.port, stalled_host.c_str()));
            mstest::send_text(five.back(), stalled_body);
        }
        ASSERT_TRUE(log.wait_for("HTTP connection from " + stalled_host + ": slot ", before + HTTP_SLOT_COUNT));
        int newcomer = mstest::connect_loopback(own.port, "127.0.1.1");
        mstest::send_text(newcomer, "POST /echo HTTP/1.1\r\nContent-Length: 9\r\n\r\n<Browse/>");
        EXPECT_EQ(mstest::read_until_close(newcomer, 10.0).data, echo);
        close(newcomer);
        // Looked at before the stalled bodies' own timers (5 s) answer them.
        size_t answered = 0;
        for (int fd : parked) {
            pollfd p{fd, short(POLLIN | POLLRDHUP), 0};
            if (poll(&p, 1, 0) > 0)
                answered++;
        }
        EXPECT_EQ(answered, 0u) << "parked requests answered early";
        ASSERT_TRUE(log.wait_for("HTTP connection from 127.0.1.1: slot "));
        std::vector<std::string> seen = log.lines();
        size_t given_at = ServerLog::find(seen, "HTTP connection from 127.0.1.1: slot ");
        ASSERT_LT(ServerLog::find(seen, taken_line), given_at);
        EXPECT_EQ(count_lines(std::vector<std::string>(seen.begin(), seen.begin() + long(given_at)), "gives way"), 0u);
        Ending cut = read_to_end(five[0], 5.0);
        EXPECT_EQ(cut.data, timeout_answer);
        for (int fd : five)
            close(fd);
        for (int fd : parked)
            close(fd);
    }
}

// A burst of 600 honest clients, each with one whole request, from one
// host or from 600: the list holds 500 and the kernel's listen queue the
// rest, until places free. The slots are held by stalled bodies until the
// list is full and the rest have come, so the burst meets a full list.
TEST_F(HTTPServerTest, ABurstTheListenQueueHoldsIsServedWhole)
{
    const int burst = 600;
    const struct {
        const char* name;
        bool many_hosts;
    } cases[] = {
        {"one host", false},
        {"600 hosts", true},
    };
    const std::string echo = generic("text/plain", "<Browse/>");
    const std::string request = "POST /echo HTTP/1.1\r\nContent-Length: 9\r\n\r\n<Browse/>";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerLog log;
        OwnServer own;
        ASSERT_NE(own.server, nullptr);
        std::vector<int> stalled;
        for (int i = 0; i < HTTP_SLOT_COUNT; i++) {
            stalled.push_back(mstest::connect_loopback(own.port, "127.0.0.2"));
            mstest::send_text(stalled.back(), stalled_body);
        }
        ASSERT_TRUE(log.wait_for("HTTP connection from 127.0.0.2: slot ", HTTP_SLOT_COUNT));
        // The clients' descriptors are kept high: the server, in this
        // process, needs low ones select can carry.
        std::vector<int> clients;
        for (int i = 0; i < burst; i++) {
            std::string host = c.many_hosts ? "127.0." + std::to_string(2 + i / 250) + "." + std::to_string(1 + i % 250)
                                            : "127.0.1.1";
            int fd = mstest::connect_loopback(own.port, host.c_str());
            ASSERT_GE(fd, 0);
            mstest::send_text(fd, request);
            int high = fcntl(fd, F_DUPFD_CLOEXEC, 4096);
            ASSERT_GE(high, 0);
            close(fd);
            clients.push_back(high);
        }
        ASSERT_TRUE(log.wait_for("(" + std::to_string(HTTP_WAIT_COUNT) + " waiting)"));
        // The server has met the full list: it holds, or closes, the next.
        ASSERT_TRUE(mstest::wait_until([&] {
            std::vector<std::string> seen = log.lines();
            return count_lines(seen, "at accept") > 0;
        }, 15.0));
        for (int fd : stalled)
            close(fd);
        std::vector<std::string> answers(clients.size());
        std::vector<bool> ended(clients.size(), false);
        size_t left = clients.size();
        double end = mstest::now_seconds() + 60.0;
        while (left > 0 && mstest::now_seconds() < end) {
            std::vector<pollfd> fds;
            std::vector<size_t> which;
            for (size_t i = 0; i < clients.size(); i++) {
                if (!ended[i]) {
                    fds.push_back({clients[i], POLLIN, 0});
                    which.push_back(i);
                }
            }
            if (poll(fds.data(), fds.size(), 1000) <= 0)
                continue;
            for (size_t k = 0; k < fds.size(); k++) {
                if (!fds[k].revents)
                    continue;
                char buf[4096];
                ssize_t n = recv(fds[k].fd, buf, sizeof(buf), 0);
                if (n > 0) {
                    answers[which[k]].append(buf, size_t(n));
                } else {
                    ended[which[k]] = true;
                    left--;
                }
            }
        }
        size_t whole = size_t(std::count(answers.begin(), answers.end(), echo));
        EXPECT_EQ(whole, clients.size()) << count_lines(log.lines(), "closed at accept") << " closed at accept";
        for (int fd : clients)
            close(fd);
    }
}

// The close at accept of a held connection reads the kernel's TCP_INFO: a
// connection that has sent nothing counts its silence from its connect,
// however long it sat in the listen queue, and one that sent counts from
// its last segment.
TEST(HTTPServerKernel, SilenceCountsFromTheConnect)
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(addr);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length), 0);
    int silent = mstest::connect_loopback(ntohs(addr.sin_port));
    int talking = mstest::connect_loopback(ntohs(addr.sin_port));
    ASSERT_GE(silent, 0);
    ASSERT_GE(talking, 0);
    usleep(300000);
    mstest::send_text(talking, "GET / HTTP/1.1\r\n\r\n");
    double sent = mstest::now_seconds();
    auto silence = [](int fd) {
        tcp_info info{};
        socklen_t size = sizeof(info);
        EXPECT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size), 0);
        return info.tcpi_last_data_recv;
    };
    int first = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    int second = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    EXPECT_GE(silence(first), 290u) << "milliseconds since the connect (in jiffies)";
    EXPECT_LE(silence(second), unsigned((mstest::now_seconds() - sent) * 1000) + 10) << "since the request";
    for (int fd : {silent, talking, first, second, listener})
        close(fd);
}

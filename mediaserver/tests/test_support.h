// Helpers of the mediaserver tests: a private temporary folder, a select
// loop running on its own thread, and plain loopback sockets.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "UPnPChain.h"

namespace mstest {

inline double now_seconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Polls cond until it holds or the deadline passes.
inline bool wait_until(const std::function<bool()>& cond, double seconds = 5.0)
{
    double end = now_seconds() + seconds;
    while (!cond()) {
        if (now_seconds() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/mediaserver-test-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& path() const { return path_; }
    std::string write(const std::string& name, const std::string& content) const
    {
        std::string p = path_ + "/" + name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

private:
    std::string path_;
};

// A Chain whose loop runs on a thread of its own; the destructor stops it.
class LoopThread {
public:
    LoopThread() : chain_(ChainCreate()) {}
    ~LoopThread() { stop(); }
    Chain* chain() { return chain_; }
    void start()
    {
        thread_ = std::thread([this] { ChainStart(chain_); });
    }
    void stop()
    {
        if (thread_.joinable()) {
            ChainStop(chain_);
            thread_.join();
        } else if (chain_) {
            ChainDestroy(chain_);
        }
        chain_ = nullptr;
    }

private:
    Chain* chain_;
    std::thread thread_;
};

// source: a loopback address of the 127/8 network to connect from, as another host would;
// receive_buffer: the socket's, when not 0 (set before the connect, so it bounds the window).
inline int connect_loopback(int port, const char* source = nullptr, int receive_buffer = 0)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    if (source) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source, &from.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) < 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline void send_text(int fd, const std::string& text)
{
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        off += size_t(n);
    }
}

struct Received {
    std::string data;
    bool closed = false; // the peer closed (EOF or reset) within the time
};

// Reads until the peer closes or `seconds` pass.
inline Received read_until_close(int fd, double seconds = 5.0)
{
    Received r;
    double end = now_seconds() + seconds;
    for (;;) {
        int left = int((end - now_seconds()) * 1000);
        if (left <= 0)
            return r;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0)
            continue;
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            r.closed = true;
            return r;
        }
        r.data.append(buf, size_t(n));
    }
}

// A listening loopback socket on a port of the kernel's choice.
inline int listen_loopback(int* port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(fd, 16);
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    *port = ntohs(addr.sin_port);
    return fd;
}

inline sockaddr_in loopback_address(int port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

} // namespace mstest

// Network namespaces made by a test, so no packet reaches a real network:
// the SDK's namespace holds a bridge (198.51.100.1/24, the default route)
// and each grabber namespace one end of a veth pair on it (198.51.100.2,
// .3, ...). Names carry the test's pid; they go when the lab stops, and
// ones left by a killed test go when the next lab starts. Peers are
// netgrabber_peer processes started inside a grabber namespace.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

class NetLab {
public:
    ~NetLab() { stop(); }
    // False (with the reason) when namespaces cannot be made here.
    bool start(int grabbers, std::string *why);
    void stop();
    // The calling thread (and threads it starts later) into the SDK's
    // namespace, and back.
    bool enter();
    void leave();
    const std::string &grabber(int i) const { return names_[size_t(i) + 1]; }
    // Host order.
    static uint32_t sdk_address() { return 0xC6336401; }
    static uint32_t grabber_address(int i) { return 0xC6336402u + uint32_t(i); }
    static std::string text(uint32_t address);

private:
    std::vector<std::string> names_; // [0] the SDK's
    int home_ = -1;
};

class PeerProcess {
public:
    ~PeerProcess() { stop(); }
    // Starts the peer in the namespace (none: the caller's) and waits for
    // the line that says it is ready ("listening tcp" or "connected").
    bool start(const std::string &ns, const std::vector<std::string> &args,
               const char *ready = "listening tcp");
    // Sends a command and waits for its "ok".
    bool command(const std::string &line, int timeout_ms = 5000);
    // The first line from index since on that holds text, within the time.
    bool wait_line(const std::string &text, int timeout_ms, size_t since = 0, std::string *line = nullptr);
    size_t count(const std::string &text);
    size_t mark();
    std::string output();
    // Ends it (quit, then a kill after a deadline); true when it exited 0.
    bool stop();

private:
    void read_lines();
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::thread reader_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    bool ended_ = false;
};

// A port a C++ test hands to a program it runs, reserved the way testkit.py
// reserves them (one flock'ed file a port in the folder every test shares),
// so that no other test of the run is given it until this one lets go.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testkit {

class ReservedPort {
public:
    // Below the kernel's ephemeral range, as testkit.py's PORT_FIRST/PORT_LAST.
    static constexpr int first = 20000;
    static constexpr int last = 31999;

    explicit ReservedPort(int kind = SOCK_STREAM)
    {
        std::mt19937 rng(unsigned(getpid()) * 104729u + unsigned(std::chrono::steady_clock::now().time_since_epoch().count()));
        std::uniform_int_distribution<int> pick(first, last);
        for (int i = 0; i < 500 && port_ == 0; ++i) {
            const int p = pick(rng);
            if (lock(p) && !bindable(p, kind))
                release();
        }
    }
    ~ReservedPort() { release(); }
    ReservedPort(const ReservedPort&) = delete;
    ReservedPort& operator=(const ReservedPort&) = delete;

    // 0 when none could be had.
    int port() const { return port_; }

private:
    static std::string folder()
    {
        const char* env = std::getenv("MORVANE_PORT_LOCKS");
        return env && *env ? env : "/tmp/morvane-port-locks";
    }

    bool lock(int p)
    {
        const std::string dir = folder();
        if (mkdir(dir.c_str(), 01777) == 0)
            chmod(dir.c_str(), 01777);
        path_ = dir + "/" + std::to_string(p);
        for (;;) {
            const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (fd < 0)
                return false;
            if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
                close(fd);
                return false;
            }
            // Its last holder removes the file before it lets go.
            struct stat atPath {}, held {};
            if (stat(path_.c_str(), &atPath) == 0 && fstat(fd, &held) == 0 && atPath.st_ino == held.st_ino) {
                fd_ = fd;
                port_ = p;
                return true;
            }
            close(fd);
        }
    }

    static bool bindable(int p, int kind)
    {
        const int fd = socket(AF_INET, kind | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(p));
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        return ok;
    }

    void release()
    {
        if (fd_ < 0)
            return;
        unlink(path_.c_str());
        close(fd_);
        fd_ = -1;
        port_ = 0;
    }

    int fd_ = -1;
    int port_ = 0;
    std::string path_;
};

} // namespace testkit

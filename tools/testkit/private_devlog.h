// For C++ tests of syslog output: call in a forked child (as root). Moves the
// child into a private mount namespace whose /dev is a fresh tmpfs holding
// the null, zero, random and urandom nodes and /dev/shm, and binds a datagram
// socket at /dev/log there. Returns the socket, or -1 with *failed naming the
// step that failed (errno tells why). Uses only system calls.
#pragma once

#include <cstring>
#include <string>

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testkit {

inline int privateDevLog(const char** failed)
{
    if (unshare(CLONE_NEWNS) != 0)
        return *failed = "unshare", -1;
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return *failed = "private", -1;
    if (mount("tmpfs", "/dev", "tmpfs", 0, "size=1m") != 0)
        return *failed = "tmpfs", -1;
    const struct {
        const char* path;
        unsigned minor;
    } nodes[] = {{"/dev/null", 3}, {"/dev/zero", 5}, {"/dev/random", 8}, {"/dev/urandom", 9}};
    for (const auto& n : nodes)
        if (mknod(n.path, S_IFCHR | 0666, makedev(1, n.minor)) != 0)
            return *failed = "mknod", -1;
    if (mkdir("/dev/shm", 01777) != 0)
        return *failed = "mkdir", -1;
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return *failed = "bind", -1;
    return s;
}

// In the parent: everything the child writes to readFd until it closes it,
// then the child's wait status in *status.
inline std::string drainAndReap(int readFd, pid_t pid, int* status)
{
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(readFd, buf, sizeof buf)) > 0)
        got.append(buf, size_t(n));
    close(readFd);
    *status = 0;
    waitpid(pid, status, 0);
    return got;
}

} // namespace testkit

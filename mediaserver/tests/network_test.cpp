// Random-port sockets and the local interface list (in a network namespace
// of the test's own).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "UPnPConfig.h"
#include "UPnPNetwork.h"

namespace {

// Checks the socket openers, the interface listing and the two-piece send against real kernel
// sockets and interfaces. The two interface tests give in_network_namespace a shell setup and a
// plain function; a forked child runs both in its own namespace and sends the resulting text back
// through a pipe, where the parent compares it. That keeps the made-up links away from the host,
// and a host that refuses the namespace skips the test. The send test needs no network: it pushes
// data through a local socket pair while a thread drains the other end.
TEST(RandomPortTest, BindsInTheUpperRange)
{
    for (int kind = 0; kind < 2; kind++) {
        int sock = -1;
        int port = kind ? OpenDatagramSocket(htonl(INADDR_LOOPBACK), &sock)
                        : OpenStreamSocket(htonl(INADDR_LOOPBACK), &sock);
        ASSERT_GE(sock, 0);
        EXPECT_GE(port, 50000);
        EXPECT_LE(port, 64999);
        sockaddr_in addr{};
        socklen_t len = sizeof(addr);
        getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
        EXPECT_EQ(ntohs(addr.sin_port), port);
        EXPECT_EQ(addr.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
        close(sock);
    }
    // Starts at -1, so the second check fails if the refused call leaves a descriptor behind in
    // it.
    int sock = -1;
    EXPECT_EQ(OpenStreamSocket(inet_addr("192.0.2.1"), &sock), -1) << "an address that is not ours";
    EXPECT_EQ(sock, -1);
}

// Runs body in a child inside a fresh network namespace; its stdout text
// comes back. Empty optional when namespaces are not available.
bool in_network_namespace(const std::string& setup, std::string (*body)(), std::string* out)
{
    int fds[2];
    if (pipe(fds) < 0)
        return false;
    // unshare changes only the calling process, so the fork keeps the test runner in its own
    // namespace.
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // Status 77 is the only one the parent turns into a skip; a failed setup (78) or write
        // (79) fails the test.
        if (unshare(CLONE_NEWNET) < 0)
            _exit(77);
        if (std::system(setup.c_str()) != 0)
            _exit(78);
        std::string result = body();
        if (write(fds[1], result.data(), result.size()) < 0)
            _exit(79);
        // _exit leaves without running the exit handlers or flushing the stdio buffers copied from
        // the parent.
        _exit(0);
    }
    // While the parent held a write end, read would never report end of file and the loop below
    // would hang.
    close(fds[1]);
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0)
        out->append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    // Waits only after draining the pipe, so a child with much output can't block on a full pipe
    // while the parent waits for it.
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        return false;
    // The raw status is printed: exit code 78 shows as 78 * 256 = 19968.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return true;
}

std::string list_named_interfaces()
{
    ServerConfig config{};
    char names[][8] = {"wan0", "lan0", "down0"};
    config.networkInterface[0] = names[0];
    config.networkInterface[1] = names[1];
    config.networkInterface[2] = names[2];
    config.networkInterfaceCount = 3;
    uint32_t* addresses = nullptr;
    int count = GetLocalInterfaceAddresses(&config, &addresses);
    std::string out;
    for (int i = 0; i < count; i++) {
        in_addr a{addresses[i]};
        // inet_ntoa reuses one static buffer, so each result is copied into a string before the
        // next call.
        out += std::string(inet_ntoa(a)) + " ";
    }
    // The caller owns the address list and releases it with free.
    free(addresses);
    return out;
}

TEST(LocalInterfacesTest, OnlyNamedInterfacesThatAreUp)
{
    // wan0 and lan0 named and up (lan0 created first, so it is listed first),
    // other0 up but not named, down0 named but down, lo never used.
    const std::string setup =
        "ip link set lo up && "
        "ip link add lan0 type veth peer name other0 && "
        "ip link add wan0 type veth peer name down0 && "
        "ip addr add 10.77.2.1/24 dev lan0 && ip addr add 10.77.9.1/24 dev other0 && "
        "ip addr add 10.77.1.1/24 dev wan0 && ip addr add 10.77.3.1/24 dev down0 && "
        "ip link set lan0 up && ip link set other0 up && ip link set wan0 up";
    std::string out;
    if (!in_network_namespace(setup, list_named_interfaces, &out))
        GTEST_SKIP() << "no network namespaces here (needs root)";
    EXPECT_EQ(out, "10.77.2.1 10.77.1.1 ");
}

std::string list_unnamed()
{
    // Zero-initialised, so it names no interface; the count must be 0 although only0 is up and has
    // an address.
    ServerConfig config{};
    uint32_t* addresses = nullptr;
    int count = GetLocalInterfaceAddresses(&config, &addresses);
    free(addresses);
    return std::to_string(count);
}

TEST(LocalInterfacesTest, AnUnnamedInterfaceIsNeverUsed)
{
    std::string out;
    if (!in_network_namespace("ip link add only0 type veth peer name only1 && "
                              "ip addr add 10.78.0.1/24 dev only0 && ip link set only0 up",
                              list_unnamed, &out))
        GTEST_SKIP() << "no network namespaces here (needs root)";
    EXPECT_EQ(out, "0");
}

// Head and body sent as one arrive whole and in order, also when the
// socket takes them a part at a time, and either may be empty.
TEST(SendAllTwoTest, BothPiecesArriveWholeAndInOrder)
{
    // The body is 1048576 + 7 bytes of a repeating 26-letter pattern, so a lost or repeated part
    // changes the text unless its length is a multiple of 26.
    std::string head(300, 'h'), body;
    for (int i = 0; i < (1 << 20) + 7; i++)
        body.push_back(char('a' + i % 26));
    struct Case {
        std::string first, second;
    } cases[] = {{head, body}, {head, ""}, {"", body}, {"", ""}};
    for (auto& c : cases) {
        int pair[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
        // A small send buffer against a body of over a megabyte makes the socket take the data in
        // parts.
        int small = 4096;
        setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        std::string got;
        // The reader has to run alongside the send, which would otherwise block once the buffers
        // fill.
        std::thread reader([&] {
            char buf[1000];
            ssize_t n;
            while ((n = read(pair[1], buf, sizeof(buf))) > 0)
                got.append(buf, size_t(n));
        });
        EXPECT_EQ(0, SendAllTwo(pair[0], c.first.data(), c.first.size(), c.second.data(), c.second.size()));
        // Closing the sending end stops the reader's loop; the join then makes got usable here
        // without a lock.
        close(pair[0]);
        reader.join();
        close(pair[1]);
        EXPECT_TRUE(got == c.first + c.second) << c.first.size() << " + " << c.second.size() << " bytes, got "
                                               << got.size();
    }
}

} // namespace

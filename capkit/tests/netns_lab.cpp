/*
 * Builds a private bridged network by running the ip tool, and drives peer programs inside it over
 * pipes. NetLab::start records the namespaces it creates in names_, the SDK's first, and enter and
 * stop work from that list. PeerProcess forks the peer into a namespace opened by name, so the lab
 * has to be up first unless the peer stays in the caller's own. A reader thread turns the peer's
 * output into lines_ under m_ and signals cv_; waiting, counting and command replies are answered
 * from those stored lines.
 */
#include "netns_lab.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef NETGRABBER_PEER
#error "NETGRABBER_PEER names the peer program"
#endif

namespace {

const char PREFIX[] = "cknet-";

// Runs a program with its output discarded; true when it exited 0.
bool run(const std::vector<std::string> &argv)
{
    // The child is reaped here before returning, so commands run strictly one after another and a
    // later ip call can rely on what an earlier one made.
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached when execvp fails, for example with no ip on the PATH. _exit ends the child
        // without running the test's exit handlers, and the non-zero status makes run return
        // false.
        _exit(127);
    }
    int status = 0;
    // A signal can interrupt the wait before the child has ended; retrying keeps status from being
    // read while it is still unset.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool ip(std::vector<std::string> args)
{
    args.insert(args.begin(), "ip");
    return run(args);
}

// Names are collected during the directory scan and deleted after closedir, so the directory does
// not change under readdir.
void remove_stale()
{
    DIR *d = opendir("/run/netns");
    if (!d)
        return;
    std::vector<std::string> stale;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.rfind(PREFIX, 0) != 0)
            continue;
        // strtol stops at the dash after the pid: "cknet-1234-sdk" gives 1234. A name without a
        // number gives 0 and is left alone.
        long pid = strtol(name.c_str() + strlen(PREFIX), nullptr, 10);
        // Signal 0 sends nothing and just tests for the process. ESRCH means it is gone; another
        // error, such as EPERM, means it still exists, so its namespace stays.
        if (pid > 0 && kill(pid_t(pid), 0) != 0 && errno == ESRCH)
            stale.push_back(name);
    }
    closedir(d);
    for (const std::string &name : stale)
        ip({"netns", "del", name});
}

int open_namespace(const std::string &name)
{
    return open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
}

} // namespace

// Takes the address in host order, top byte first: 0xC6336401 gives 198.51.100.1.
std::string NetLab::text(uint32_t a)
{
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
           std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

bool NetLab::start(int grabbers, std::string *why)
{
    remove_stale();
    std::string base = PREFIX + std::to_string(getpid()) + "-";
    auto made = [&](const std::string &name) {
        if (!ip({"netns", "add", name}))
            return false;
        // Recorded as soon as the namespace exists, before the loopback step, so stop() also
        // removes it when that step fails.
        names_.push_back(name);
        return ip({"-n", name, "link", "set", "lo", "up"});
    };
    const std::string sdk = base + "sdk";
    // The order matters: the bridge needs its address and must be up before the default route,
    // because the kernel refuses a route over a link that is down. The chain ends at the first
    // command that fails.
    if (!made(sdk) || !ip({"-n", sdk, "link", "add", "br0", "type", "bridge"}) ||
        !ip({"-n", sdk, "addr", "add", text(sdk_address()) + "/24", "dev", "br0"}) ||
        !ip({"-n", sdk, "link", "set", "br0", "up"}) ||
        !ip({"-n", sdk, "route", "add", "default", "dev", "br0"})) {
        *why = "cannot make network namespaces here (needs root and ip)";
        stop();
        return false;
    }
    for (int i = 0; i < grabbers; i++) {
        std::string g = base + "g" + std::to_string(i);
        std::string port = "vg" + std::to_string(i);
        // One command makes both ends of the cable: vg0 stays beside the bridge and eth0 appears
        // inside the grabber's namespace. Grabber i lands at names_[i + 1], which is where
        // grabber(i) looks.
        if (!made(g) || !ip({"-n", sdk, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", g}) ||
            !ip({"-n", sdk, "link", "set", port, "master", "br0"}) ||
            !ip({"-n", sdk, "link", "set", port, "up"}) ||
            !ip({"-n", g, "addr", "add", text(grabber_address(i)) + "/24", "dev", "eth0"}) ||
            !ip({"-n", g, "link", "set", "eth0", "up"})) {
            *why = "cannot link the grabber namespaces";
            stop();
            return false;
        }
    }
    return true;
}

// Leaves first, so the calling thread is not sitting in a namespace that is being deleted. A
// second call finds home_ at -1 and names_ empty and does nothing.
void NetLab::stop()
{
    leave();
    for (const std::string &name : names_)
        ip({"netns", "del", name});
    names_.clear();
}

bool NetLab::enter()
{
    if (names_.empty())
        return false;
    // setns moves one thread, so the way back is taken from the calling thread's own entry.
    // leave() has to run on the thread that called enter().
    home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = open_namespace(names_[0]);
    bool ok = fd >= 0 && home_ >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0)
        close(fd);
    // When entering fails, home_ may still be open; leave() closes it.
    return ok;
}

void NetLab::leave()
{
    if (home_ < 0)
        return;
    setns(home_, CLONE_NEWNET);
    close(home_);
    home_ = -1;
}

bool PeerProcess::start(const std::string &ns, const std::vector<std::string> &args, const char *ready)
{
    // Ends an earlier peer and joins its reader, which is why lines_ and ended_ can be reset
    // without the lock.
    stop();
    lines_.clear();
    ended_ = false;
    int to_child[2], from_child[2];
    // No namespace: the caller's own (a peer on loopback).
    int nsfd = ns.empty() ? -2 : open_namespace(ns);
    if (nsfd == -1 || pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0)
        return false;
    // The argument list is built before the fork because other threads may hold the allocator's
    // lock at that moment; the child then makes plain system calls until execv.
    std::vector<std::string> argv = {NETGRABBER_PEER};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> cargs;
    for (const std::string &a : argv)
        cargs.push_back(const_cast<char *>(a.c_str()));
    cargs.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        if (nsfd >= 0 && setns(nsfd, CLONE_NEWNET) != 0)
            _exit(126);
        // dup2 clears close-on-exec on the copies, so descriptors 0 to 2 survive execv while the
        // pipe ends themselves do not.
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        dup2(from_child[1], 2);
        close_range(3, ~0u, 0); // the SDK's sockets stay the test's
        execv(cargs[0], cargs.data());
        _exit(127);
    }
    if (nsfd >= 0)
        close(nsfd);
    // The parent drops the child's ends. If it kept from_child[1], the pipe would still have a
    // writer after the peer exits, and read_lines would not see its end.
    close(to_child[0]);
    close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
    if (pid_ < 0)
        return false;
    reader_ = std::thread([this] { read_lines(); });
    return wait_line(ready, 10000);
}

// Runs on reader_ until the pipe ends. A read may stop mid-line, so the tail waits in partial:
// "ab\ncd" stores "ab" and keeps "cd" for the next read.
void PeerProcess::read_lines()
{
    std::string partial;
    char buf[4096];
    for (;;) {
        ssize_t n = read(out_, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        partial.append(buf, size_t(n));
        size_t nl;
        while ((nl = partial.find('\n')) != std::string::npos) {
            std::lock_guard<std::mutex> l(m_);
            lines_.push_back(partial.substr(0, nl));
            partial.erase(0, nl + 1);
            cv_.notify_all();
        }
    }
    std::lock_guard<std::mutex> l(m_);
    // Output cut off without a final newline still counts as a line, so a crashing peer's last
    // words are kept.
    if (!partial.empty())
        lines_.push_back(partial);
    ended_ = true;
    cv_.notify_all();
}

bool PeerProcess::wait_line(const std::string &text, int timeout_ms, size_t since, std::string *line)
{
    std::unique_lock<std::mutex> l(m_);
    auto found = [&] {
        for (size_t i = since; i < lines_.size(); i++)
            if (lines_[i].find(text) != std::string::npos) {
                if (line)
                    *line = lines_[i];
                return true;
            }
        return false;
    };
    // The wait also ends when the peer has exited, so a dead peer does not cost the whole timeout.
    // The last found() decides the result, because ended_ alone is no match.
    return cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return found() || ended_; }) && found();
}

size_t PeerProcess::count(const std::string &text)
{
    std::lock_guard<std::mutex> l(m_);
    size_t n = 0;
    // Adds 1 per line that holds the text, however often it occurs there.
    for (const std::string &line : lines_)
        n += line.find(text) != std::string::npos;
    return n;
}

// The index the next line will get; passed as since, it hides everything printed so far.
size_t PeerProcess::mark()
{
    std::lock_guard<std::mutex> l(m_);
    return lines_.size();
}

std::string PeerProcess::output()
{
    std::lock_guard<std::mutex> l(m_);
    std::string all;
    for (const std::string &line : lines_)
        all += line + "\n";
    return all;
}

bool PeerProcess::command(const std::string &line, int timeout_ms)
{
    // Marked before the write, so an "ok" from an earlier command of the same name cannot match.
    size_t since = mark();
    std::string text = line + "\n";
    if (in_ < 0 || write(in_, text.data(), text.size()) != ssize_t(text.size()))
        return false;
    // The reply repeats just the first word: "send 5" waits for "ok send". Without a space, find
    // gives npos and the whole line is used.
    return wait_line("ok " + line.substr(0, line.find(' ')), timeout_ms, since);
}

bool PeerProcess::stop()
{
    if (pid_ <= 0)
        return true;
    if (in_ >= 0) {
        (void)!write(in_, "quit\n", 5);
        close(in_);
        in_ = -1;
    }
    int status = 0;
    bool exited = false;
    // Polls up to 100 times, 50 ms apart, so the peer has about five seconds to quit.
    for (int i = 0; i < 100 && !exited; i++) {
        pid_t r = waitpid(pid_, &status, WNOHANG);
        exited = r == pid_;
        if (!exited)
            usleep(50000);
    }
    // A killed peer is still reaped, but exited stays false, so stop() reports failure.
    if (!exited) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    // The reader ends once the peer's side of the pipe is closed. out_ is closed after the join,
    // since the thread reads from it until then.
    if (reader_.joinable())
        reader_.join();
    close(out_);
    out_ = -1;
    return exited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Relay figures of the real tidecast binary beside a plain TCP relay of the
// same packets: the same producer double, its stream demuxed by a thread per
// producer and every packet written with the same 12-byte header (and a
// 4-byte length in place of the WebSocket frame header) to a TCP socket.
//
//   tidecast_relay_bench [seconds [sessions]]
//
// Phases, each run for both paths: one flooding producer (messages/s), one
// producer at 1000 packets/s (latency), 100 and 500 producers at 75 packets/s
// of 8 KiB (messages/s, losses, CPU per message, memory per session,
// latency). Rates, CPU and latency are taken over a window of `seconds` that
// opens once every stream of the phase has delivered its first packet;
// losses count over the whole run, from the packet numbers in the payload.
// The receivers (WebSocket clients, TCP readers) are not part of the figures.
// With `sessions`, only the phases of that many sessions run.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QWebSocket>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <mmffmpeg/formatcontext.h>

namespace {

const int headerSize = 12;
const int receiverThreads = 8;

int64_t wallMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool portFree(int port)
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, quint16(port));
}

int freeRange(int size, int from)
{
    for (int first = from; first + size < 32000; first += size) {
        bool all = true;
        for (int p = first; p < first + size && all; ++p)
            all = portFree(p);
        if (all)
            return first;
    }
    return -1;
}

int freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// utime + stime of a process, seconds.
double processCpu(qint64 pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::stoul(field);
        if (i == 15)
            stime = std::stoul(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

long rssKiB(qint64 pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

struct Load {
    int sessions;
    int rate; // packets per second per producer, 0: as fast as possible
    int size;
};

// What the receivers of one run have seen; shared by their threads.
struct Run {
    explicit Run(int sessions) : sessions(sessions), received(size_t(sessions)), highest(size_t(sessions)) {}

    const int sessions;
    std::atomic<int> started{0};
    std::atomic<int64_t> windowFrom{INT64_MAX};
    std::atomic<int64_t> windowTo{INT64_MAX};
    std::atomic<uint64_t> messages{0};
    std::vector<std::atomic<uint64_t>> received;
    std::vector<std::atomic<int64_t>> highest;
    std::mutex lock;
    std::vector<int64_t> latencies;

    // One message of session `index`: its payload carries the send time and the packet number.
    void record(int index, const char* payload, int size, std::vector<int64_t>& mine)
    {
        const int64_t now = wallMicros();
        if (received[size_t(index)]++ == 0)
            ++started;
        ++messages;
        if (size < 16)
            return;
        int64_t sent, number;
        std::memcpy(&sent, payload, 8);
        std::memcpy(&number, payload + 8, 8);
        int64_t seen = highest[size_t(index)].load();
        while (number + 1 > seen && !highest[size_t(index)].compare_exchange_weak(seen, number + 1)) {
        }
        if (sent >= windowFrom && sent <= windowTo)
            mine.push_back(now - sent);
    }

    void keep(const std::vector<int64_t>& mine)
    {
        std::lock_guard<std::mutex> hold(lock);
        latencies.insert(latencies.end(), mine.begin(), mine.end());
    }

    uint64_t lost() const
    {
        uint64_t total = 0;
        for (int i = 0; i < sessions; ++i)
            total += uint64_t(std::max<int64_t>(0, highest[size_t(i)] - int64_t(received[size_t(i)])));
        return total;
    }
};

struct Figures {
    double seconds = 0;
    uint64_t messages = 0; // in the window
    uint64_t total = 0;
    uint64_t lost = 0;
    double cpu = 0; // seconds of the relaying side in the window
    double rssPerSession = -1; // KiB
    std::vector<int64_t> latencies;
    bool complete = true; // every stream started within the ramp allowance
};

QStringList producerQuery(const Load& load, double duration)
{
    // end=wait: the stream ends before the process, so a session's last
    // packets are not lost to the close code of the producer's exit.
    return {QStringLiteral("mode=flood"), QStringLiteral("tracks=va"), QStringLiteral("duration=%1").arg(duration),
            QStringLiteral("rate=%1").arg(load.rate), QStringLiteral("size=%1").arg(load.size),
            QStringLiteral("end=wait")};
}

// Starting hundreds of producers takes a while; the window opens after it.
double rampAllowance(const Load& load)
{
    return 3.0 + load.sessions / 50.0;
}

// Waits until every stream has started, then measures over the window.
template <typename CpuReader>
void measureWindow(Run& run, double seconds, double ramp, CpuReader cpu, Figures& f)
{
    QElapsedTimer clock;
    clock.start();
    while (run.started < run.sessions && clock.elapsed() < qint64(ramp * 1000))
        QThread::msleep(5);
    f.complete = run.started == run.sessions;
    const double cpuFrom = cpu();
    const uint64_t messagesFrom = run.messages;
    run.windowFrom = wallMicros();
    QElapsedTimer window;
    window.start();
    QThread::msleep(static_cast<unsigned long>(seconds * 1000));
    run.windowTo = wallMicros();
    f.seconds = window.elapsed() / 1000.0;
    f.messages = run.messages - messagesFrom;
    f.cpu = cpu() - cpuFrom;
}

// The WebSocket clients of a run, spread over a few threads of their own so
// that receiving is not what limits the relay.
class Receivers : public QObject {
public:
    Receivers(Run& run, const QString& url, int first, int count, std::atomic<int>& done)
        : run(run), url(url), first(first), count(count), done(done)
    {
    }
    ~Receivers() override { run.keep(latencies); }

    void open()
    {
        for (int i = 0; i < count; ++i) {
            auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
            const int index = first + i;
            socket->setReadBufferSize(0);
            QObject::connect(socket, &QWebSocket::binaryMessageReceived, this, [this, index](const QByteArray& m) {
                run.record(index, m.constData() + headerSize, m.size() - headerSize, latencies);
            });
            QObject::connect(socket, &QWebSocket::disconnected, this, [this] {
                if (++closed == count)
                    ++done;
            });
            socket->open(QUrl(url));
        }
    }

private:
    Run& run;
    QString url;
    int first;
    int count;
    int closed = 0;
    std::atomic<int>& done;
    std::vector<int64_t> latencies;
};

Figures throughTidecast(qint64 pid, int port, const Load& load, double seconds)
{
    Figures f;
    Run run(load.sessions);
    const double ramp = rampAllowance(load);
    const QString url = QStringLiteral("ws://127.0.0.1:%1/preview/bench?%2")
                            .arg(port)
                            .arg(producerQuery(load, ramp + seconds + 1).join(QLatin1Char('&')));
    const long rssBefore = rssKiB(pid);
    std::vector<std::unique_ptr<QThread>> threads;
    std::vector<Receivers*> groups;
    std::atomic<int> done{0};
    const int perThread = (load.sessions + receiverThreads - 1) / receiverThreads;
    for (int first = 0; first < load.sessions; first += perThread) {
        auto thread = std::make_unique<QThread>();
        auto* group = new Receivers(run, url, first, std::min(perThread, load.sessions - first), done);
        group->moveToThread(thread.get());
        thread->start();
        QMetaObject::invokeMethod(group, [group] { group->open(); });
        threads.push_back(std::move(thread));
        groups.push_back(group);
    }
    measureWindow(run, seconds, ramp, [pid] { return processCpu(pid); }, f);
    f.rssPerSession = double(rssKiB(pid) - rssBefore) / load.sessions;
    QElapsedTimer clock;
    clock.start();
    while (done < int(groups.size()) && clock.elapsed() < 30000)
        QThread::msleep(10);
    if (done < int(groups.size()))
        std::fprintf(stderr, "WebSocket receivers still open\n");
    // Each group and its sockets are deleted on their own thread as it ends.
    for (size_t i = 0; i < groups.size(); ++i) {
        QMetaObject::invokeMethod(groups[i], [group = groups[i]] {
            group->deleteLater();
            group->thread()->quit();
        });
        threads[i]->wait();
    }
    f.total = run.messages;
    f.lost = run.lost();
    f.latencies = std::move(run.latencies);
    return f;
}

double threadCpu(clockid_t clock)
{
    timespec t{};
    if (clock_gettime(clock, &t) != 0)
        return 0;
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

bool writeAll(int fd, iovec* parts, int count)
{
    while (count > 0) {
        const ssize_t n = writev(fd, parts, count);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        size_t done = size_t(n);
        while (count > 0 && done >= parts->iov_len) {
            done -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char*>(parts->iov_base) + done;
            parts->iov_len -= done;
        }
    }
    return true;
}

bool readAll(int fd, char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = read(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// The peer: per producer, a relay thread (demuxer in, TCP out) and, outside
// the figures, a reader of what it writes.
Figures throughTcpRelay(const QString& producer, int firstPort, const Load& load, double seconds)
{
    Figures f;
    Run run(load.sessions);
    const double ramp = rampAllowance(load);
    std::mutex lock;
    std::vector<clockid_t> relayClocks;
    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<QProcess>> producers;
    for (int i = 0; i < load.sessions; ++i) {
        const int producerPort = firstPort + i;
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            std::perror("relay listener");
            std::exit(1);
        }
        threads.emplace_back([&run, listener, i] {
            const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            close(listener);
            std::vector<int64_t> mine;
            std::vector<char> message;
            uint32_t size = 0;
            while (fd >= 0 && readAll(fd, reinterpret_cast<char*>(&size), 4)) {
                message.resize(size);
                if (!readAll(fd, message.data(), size))
                    break;
                run.record(i, message.data() + headerSize, int(size) - headerSize, mine);
            }
            if (fd >= 0)
                close(fd);
            run.keep(mine);
        });
        threads.emplace_back([&run, &lock, &relayClocks, producerPort, address] {
            clockid_t clock;
            pthread_getcpuclockid(pthread_self(), &clock);
            {
                std::lock_guard<std::mutex> hold(lock);
                relayClocks.push_back(clock);
            }
            const int out = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int on = 1;
            setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            if (connect(out, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                std::perror("relay connect");
                close(out);
                return;
            }
            try {
                mmffmpeg::FormatContext input;
                input.setUrl("tcp://localhost:" + std::to_string(producerPort) + "?listen&listen_timeout=10000");
                input.open("rawpacket", false);
                while (auto packet = input.readPacket()) {
                    unsigned char header[4 + headerSize];
                    const uint32_t size = uint32_t(headerSize + packet->size());
                    std::memcpy(header, &size, 4);
                    const int16_t headerLength = htons(headerSize);
                    std::memcpy(header + 4, &headerLength, 2);
                    header[6] = packet->streamIndex() == 0 ? 1 : 65;
                    header[7] = uint8_t(packet->streamIndex() & 0xff);
                    const uint64_t pts = htobe64(uint64_t(packet->pts()));
                    std::memcpy(header + 8, &pts, 8);
                    iovec parts[2] = {{header, sizeof header}, {packet->data, size_t(packet->size())}};
                    if (!writeAll(out, parts, 2))
                        break;
                }
            } catch (const std::exception& e) {
                std::fprintf(stderr, "relay: %s\n", e.what());
            }
            close(out);
            // Its CPU clock is read once the window has closed.
            while (run.windowTo == INT64_MAX)
                usleep(10000);
        });
        QStringList args;
        for (const QString& item : producerQuery(load, ramp + seconds + 1))
            args << "--" + item;
        args << QStringLiteral("--port=%1").arg(producerPort);
        auto process = std::make_unique<QProcess>();
        process->setProcessChannelMode(QProcess::ForwardedChannels);
        process->start(producer, args);
        producers.push_back(std::move(process));
    }
    auto relayCpu = [&] {
        std::lock_guard<std::mutex> hold(lock);
        double total = 0;
        for (clockid_t clock : relayClocks)
            total += threadCpu(clock);
        return total;
    };
    measureWindow(run, seconds, ramp, relayCpu, f);
    // The streams end by themselves; the producers then wait for SIGTERM, as
    // tidecast's sessions send it.
    for (auto& t : threads)
        t.join();
    for (auto& p : producers) {
        p->terminate();
        p->waitForFinished(5000);
    }
    f.total = run.messages;
    f.lost = run.lost();
    f.latencies = std::move(run.latencies);
    return f;
}

double percentile(std::vector<int64_t>& v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return double(v[std::min(v.size() - 1, size_t(p * double(v.size())))]) / 1000.0;
}

double microsPerMessage(const Figures& f)
{
    return f.messages ? 1e6 * f.cpu / double(f.messages) : 0;
}

void print(const char* path, const Load& load, Figures& f)
{
    std::printf("  %-16s %9.0f msg/s  lost %7llu of %9llu  p50 %8.3f ms  p99 %8.3f ms  CPU %6.1f %%  %7.1f us/msg",
                path, double(f.messages) / f.seconds, static_cast<unsigned long long>(f.lost),
                static_cast<unsigned long long>(f.total + f.lost), percentile(f.latencies, 0.5),
                percentile(f.latencies, 0.99), 100.0 * f.cpu / f.seconds, microsPerMessage(f));
    if (f.rssPerSession >= 0)
        std::printf("  RSS/session %8.1f KiB", f.rssPerSession);
    std::printf("%s\n", f.complete ? "" : "  (not every stream started in time)");
    if (load.rate > 0)
        std::printf("  %-16s %9d msg/s offered\n", "", load.sessions * load.rate);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    const int only = argc > 2 ? std::atoi(argv[2]) : 0;
    const int maxSessions = 500;

    // Hundreds of sessions: sockets, threads and processes on both paths.
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }

    const int first = freeRange(maxSessions, 12000 + (getpid() % 97) * 10);
    const int peerFirst = first < 0 ? -1 : freeRange(maxSessions, first + maxSessions);
    const int port = freePort();
    if (first < 0 || peerFirst < 0) {
        std::fprintf(stderr, "no free port range\n");
        return 1;
    }

    QProcess server;
    server.setProcessChannelMode(QProcess::ForwardedChannels);
    server.start(TIDECAST, {"--noauth", "-p", QString::number(port), "-m", QString::number(maxSessions), "-r",
                            QStringLiteral("%1:%2").arg(first).arg(first + maxSessions - 1), "--producer",
                            PRODUCER_DOUBLE, "-v", "warning", "--vstd"});
    if (!server.waitForStarted(5000)) {
        std::fprintf(stderr, "tidecast did not start\n");
        return 1;
    }
    for (int i = 0; i < 100; ++i) {
        QTcpSocket probe;
        probe.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
        if (probe.waitForConnected(100))
            break;
        QThread::msleep(50);
    }

    const struct {
        const char* name;
        Load load;
    } phases[] = {
        {"1 session, flood, 1 KiB packets", {1, 0, 1024}},
        {"1 session, 1000 packets/s, 8 KiB", {1, 1000, 8192}},
        {"100 sessions, 75 packets/s each, 8 KiB", {100, 75, 8192}},
        {"500 sessions, 75 packets/s each, 8 KiB", {maxSessions, 75, 8192}},
    };
    for (const auto& phase : phases) {
        if (only > 0 && phase.load.sessions != only)
            continue;
        std::printf("%s (%.1f s window)\n", phase.name, seconds);
        Figures relayed = throughTidecast(server.processId(), port, phase.load, seconds);
        print("tidecast relay", phase.load, relayed);
        // The sessions' teardown and the ports' return before the next run.
        QThread::msleep(1000);
        Figures plain = throughTcpRelay(PRODUCER_DOUBLE, peerFirst, phase.load, seconds);
        print("plain TCP relay", phase.load, plain);
        if (microsPerMessage(plain) > 0)
            std::printf("  CPU per message: tidecast %.2fx the plain relay\n",
                        microsPerMessage(relayed) / microsPerMessage(plain));
        std::fflush(stdout);
    }
    server.terminate();
    server.waitForFinished(15000);
    return 0;
}

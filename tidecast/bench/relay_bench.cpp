// Relay figures of the real tidecast binary beside tidecast_epoll_relay, a
// single-threaded epoll relay doing the same WebSocket fan-out: the same
// producer double, one producer per session, every packet one binary
// WebSocket message with the same 12-byte header, to the same WebSocket
// clients.
//
//   tidecast_relay_bench [seconds [sessions [rounds]]]
//
// Levels of 10, 100, 500 and 1000 sessions, each producer sending 25
// pictures/s of 8 KiB. Each round runs every level on both relays in turn;
// per level it prints messages/s, losses, delay (p50, p99), CPU per message
// and memory (the process's RSS, and its growth per session), then the median
// over the rounds of the per-round CPU ratio. Rates, CPU and delay are taken
// over a window of `seconds` that opens once every stream of the level has
// delivered its first packet; losses count over the whole run, from the
// packet numbers in the payload. The clients are not part of the figures.
// With `sessions`, only that level runs.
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
    std::atomic<int> connected{0};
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
    long rss = 0;              // KiB, the whole process at the window's end
    std::vector<int64_t> latencies;
    bool complete = true; // every stream started within the ramp allowance
};

QStringList producerQuery(const Load& load, double duration)
{
    // end=wait: the stream ends before the process, so a session's last
    // packets are not lost to the close code of the producer's exit.
    return {QStringLiteral("mode=flood"), QStringLiteral("tracks=v"), QStringLiteral("duration=%1").arg(duration),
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
            QObject::connect(socket, &QWebSocket::connected, this, [this] { ++run.connected; });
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

// One level through a relay process: tidecast starts the producers itself;
// for the epoll relay (producerPort > 0) they are started here, once its
// clients are connected.
Figures throughRelay(qint64 pid, int port, int producerPort, const Load& load, double seconds)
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
    std::vector<std::unique_ptr<QProcess>> producers;
    if (producerPort > 0) {
        while (run.connected < load.sessions)
            QThread::msleep(5);
        QStringList args;
        for (const QString& item : producerQuery(load, ramp + seconds + 1))
            args << "--" + item;
        args << QStringLiteral("--port=%1").arg(producerPort);
        for (int i = 0; i < load.sessions; ++i) {
            auto process = std::make_unique<QProcess>();
            process->setProcessChannelMode(QProcess::ForwardedChannels);
            process->start(QStringLiteral(PRODUCER_DOUBLE), args);
            producers.push_back(std::move(process));
        }
    }
    measureWindow(run, seconds, ramp, [pid] { return processCpu(pid); }, f);
    f.rss = rssKiB(pid);
    f.rssPerSession = double(f.rss - rssBefore) / load.sessions;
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
    // The streams end by themselves; the producers then wait for SIGTERM, as
    // tidecast's sessions send it.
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
    std::printf("  %-14s %6.0f msg/s  lost %7llu of %9llu  p50 %8.3f ms  p99 %8.3f ms  CPU %6.1f %%  %7.1f us/msg",
                path, double(f.messages) / f.seconds, static_cast<unsigned long long>(f.lost),
                static_cast<unsigned long long>(f.total + f.lost), percentile(f.latencies, 0.5),
                percentile(f.latencies, 0.99), 100.0 * f.cpu / f.seconds, microsPerMessage(f));
    std::printf("  RSS %7.1f MB, +%6.1f KiB/session", f.rss / 1024.0, f.rssPerSession);
    std::printf("%s\n", f.complete ? "" : "  (not every stream started in time)");
}

struct Server {
    QProcess process;
    int port = 0;

    bool start(const QString& program, const QStringList& args, int listenPort)
    {
        port = listenPort;
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start(program, args);
        if (!process.waitForStarted(5000))
            return false;
        for (int i = 0; i < 100; ++i) {
            QTcpSocket probe;
            probe.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
            if (probe.waitForConnected(100))
                return true;
            QThread::msleep(50);
        }
        return false;
    }
    ~Server()
    {
        process.terminate();
        process.waitForFinished(15000);
    }
};

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    const int only = argc > 2 ? std::atoi(argv[2]) : 0;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    const int maxSessions = 1000;

    // Thousands of sockets and processes on both paths.
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }

    const int first = freeRange(maxSessions, 12000 + (getpid() % 97) * 10);
    if (first < 0) {
        std::fprintf(stderr, "no free port range\n");
        return 1;
    }
    // Fresh processes for every run: tidecast ends itself after 1000
    // sessions (its supervisor starts it again), and the memory figures then
    // start from the same point on both sides.
    auto startTidecast = [&](Server& server) {
        const int port = freePort();
        return server.start(TIDECAST,
                            {"--noauth", "-p", QString::number(port), "-m", QString::number(maxSessions), "-r",
                             QStringLiteral("%1:%2").arg(first).arg(first + maxSessions - 1), "--producer",
                             PRODUCER_DOUBLE, "-v", "warning", "--vstd"},
                            port);
    };
    int relayProducerPort = 0;
    auto startRelay = [&](Server& server) {
        const int port = freePort();
        relayProducerPort = freePort();
        return server.start(EPOLL_RELAY, {QString::number(port), QString::number(relayProducerPort)}, port);
    };

    std::vector<Load> levels;
    for (int sessions : {10, 100, 500, maxSessions}) {
        if (only <= 0 || only == sessions)
            levels.push_back({sessions, 25, 8192});
    }
    std::vector<std::vector<double>> ratios(levels.size());
    for (int round = 1; round <= rounds; ++round) {
        for (size_t i = 0; i < levels.size(); ++i) {
            const Load& load = levels[i];
            std::printf("round %d: %d sessions, %d pictures/s of %d bytes each (%.1f s window, %d msg/s offered)\n",
                        round, load.sessions, load.rate, load.size, seconds, load.sessions * load.rate);
            Figures ours, anchor;
            {
                Server tidecast;
                if (!startTidecast(tidecast)) {
                    std::fprintf(stderr, "tidecast did not start\n");
                    return 1;
                }
                ours = throughRelay(tidecast.process.processId(), tidecast.port, 0, load, seconds);
                print("tidecast", load, ours);
            }
            {
                Server relay;
                if (!startRelay(relay)) {
                    std::fprintf(stderr, "the epoll relay did not start\n");
                    return 1;
                }
                anchor = throughRelay(relay.process.processId(), relay.port, relayProducerPort, load, seconds);
                print("epoll relay", load, anchor);
            }
            if (microsPerMessage(anchor) > 0)
                ratios[i].push_back(microsPerMessage(ours) / microsPerMessage(anchor));
            std::fflush(stdout);
        }
    }
    std::printf("CPU per message, tidecast against the epoll relay, median of %d rounds:\n", rounds);
    for (size_t i = 0; i < levels.size(); ++i)
        std::printf("  %4d sessions: %.2fx\n", levels[i].sessions, median(ratios[i]));
    return 0;
}

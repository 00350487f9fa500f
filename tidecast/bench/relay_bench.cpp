// Relay figures of the real tidecast binary beside the plain path a user
// would otherwise take: the same producer double writing to a TCP sink that
// demuxes its stream directly (one reader thread per producer, no WebSocket).
//
//   tidecast_relay_bench [seconds]
//
// Phases, each run for both paths: one flooding producer (messages/s), one
// producer at 1000 packets/s (latency), 100 producers at 75 packets/s of
// 8 KiB (CPU, memory per session, latency). Latency is the wall-clock time
// from the producer's write to the receiver, carried in the payload, for the
// packets sent once every stream of the phase is flowing.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <mmffmpeg/formatcontext.h>

namespace {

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

int freeRange(int size)
{
    for (int first = 12000 + (getpid() % 97) * 100; first + size < 32000; first += size) {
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
    double seconds;
    int rate; // packets per second per producer, 0: as fast as possible
    int size;
};

struct Figures {
    uint64_t messages = 0;
    double seconds = 0;
    std::vector<int64_t> latencies;
    double cpu = 0;        // seconds of the relaying process (tidecast, or the sink threads)
    double rssPerSession = 0; // KiB
};

QStringList producerQuery(const Load& load)
{
    return {QStringLiteral("mode=flood"), QStringLiteral("tracks=va"),
            QStringLiteral("duration=%1").arg(load.seconds), QStringLiteral("rate=%1").arg(load.rate),
            QStringLiteral("size=%1").arg(load.size)};
}

// Packets sent before every stream has delivered its first packet are
// counted but not timed: starting 100 producers is not relay latency.
std::atomic<int64_t> g_timedFrom{0};
std::atomic<int> g_streamsStarted{0};

void streamStarted(int streams)
{
    if (++g_streamsStarted == streams)
        g_timedFrom = wallMicros();
}

void resetTiming()
{
    g_timedFrom = INT64_MAX;
    g_streamsStarted = 0;
}

void record(Figures& f, const char* payload, int size, int64_t now)
{
    ++f.messages;
    if (size < 8)
        return;
    int64_t sent;
    std::memcpy(&sent, payload, 8);
    if (sent >= g_timedFrom)
        f.latencies.push_back(now - sent);
}

Figures throughTidecast(qint64 pid, int port, const Load& load)
{
    Figures f;
    std::vector<std::unique_ptr<QWebSocket>> sockets;
    int open = load.sessions;
    QEventLoop loop;
    const double cpuBefore = processCpu(pid);
    const long rssBefore = rssKiB(pid);
    long rssDuring = rssBefore;
    QElapsedTimer clock;
    clock.start();
    const QString url = QStringLiteral("ws://127.0.0.1:%1/preview/bench?%2")
                            .arg(port)
                            .arg(producerQuery(load).join(QLatin1Char('&')));
    for (int i = 0; i < load.sessions; ++i) {
        auto socket = std::make_unique<QWebSocket>();
        QObject::connect(socket.get(), &QWebSocket::binaryMessageReceived,
                         [&f, &load, first = true](const QByteArray& m) mutable {
                             if (first)
                                 streamStarted(load.sessions);
                             first = false;
                             record(f, m.constData() + 12, m.size() - 12, wallMicros());
                         });
        QObject::connect(socket.get(), &QWebSocket::disconnected, [&] {
            if (--open == 0)
                loop.quit();
        });
        socket->open(QUrl(url));
        sockets.push_back(std::move(socket));
    }
    QTimer sample;
    QObject::connect(&sample, &QTimer::timeout, [&] { rssDuring = std::max(rssDuring, rssKiB(pid)); });
    sample.start(200);
    QTimer::singleShot(int(load.seconds * 1000) + 20000, &loop, &QEventLoop::quit);
    loop.exec();
    f.seconds = clock.elapsed() / 1000.0;
    f.cpu = processCpu(pid) - cpuBefore;
    f.rssPerSession = double(rssDuring - rssBefore) / load.sessions;
    return f;
}

Figures throughTcpSink(const QString& producer, const Load& load)
{
    Figures f;
    std::mutex lock;
    std::atomic<double> sinkCpu{0};
    std::vector<std::thread> sinks;
    std::vector<std::unique_ptr<QProcess>> producers;
    const long rssBefore = rssKiB(getpid());
    std::atomic<long> rssDuring{rssBefore};
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < load.sessions; ++i) {
        const int port = freePort();
        sinks.emplace_back([&, port] {
            Figures mine;
            try {
                mmffmpeg::FormatContext input;
                input.setUrl("tcp://localhost:" + std::to_string(port) + "?listen&listen_timeout=10000");
                input.open("rawpacket", false);
                for (bool first = true; auto packet = input.readPacket(); first = false) {
                    if (first)
                        streamStarted(load.sessions);
                    record(mine, reinterpret_cast<const char*>(packet->data), packet->size(), wallMicros());
                }
            } catch (const std::exception& e) {
                std::fprintf(stderr, "sink: %s\n", e.what());
            }
            rusage usage{};
            getrusage(RUSAGE_THREAD, &usage);
            sinkCpu = sinkCpu + usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                      usage.ru_stime.tv_usec / 1e6;
            rssDuring = std::max(rssDuring.load(), rssKiB(getpid()));
            std::lock_guard<std::mutex> hold(lock);
            f.messages += mine.messages;
            f.latencies.insert(f.latencies.end(), mine.latencies.begin(), mine.latencies.end());
        });
        QStringList args;
        for (const QString& item : producerQuery(load))
            args << "--" + item;
        args << QStringLiteral("--port=%1").arg(port);
        auto process = std::make_unique<QProcess>();
        process->setProcessChannelMode(QProcess::ForwardedChannels);
        process->start(producer, args);
        producers.push_back(std::move(process));
    }
    for (auto& p : producers)
        p->waitForFinished(int(load.seconds * 1000) + 20000);
    for (auto& t : sinks)
        t.join();
    f.seconds = clock.elapsed() / 1000.0;
    f.cpu = sinkCpu;
    f.rssPerSession = double(rssDuring - rssBefore) / load.sessions;
    return f;
}

double percentile(std::vector<int64_t>& v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return double(v[std::min(v.size() - 1, size_t(p * double(v.size())))]) / 1000.0;
}

void print(const char* path, const Load& load, Figures f)
{
    std::printf("  %-16s %10.0f msg/s  p50 %8.3f ms  p99 %8.3f ms  CPU %6.1f %%  RSS/session %8.1f KiB\n", path,
                double(f.messages) / load.seconds, percentile(f.latencies, 0.5), percentile(f.latencies, 0.99),
                100.0 * f.cpu / f.seconds, f.rssPerSession);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    const int maxSessions = 100;
    const int first = freeRange(maxSessions);
    const int port = freePort();
    if (first < 0) {
        std::fprintf(stderr, "no free port range\n");
        return 1;
    }

    QProcess server;
    server.setProcessChannelMode(QProcess::ForwardedChannels);
    server.start(TIDECAST, {"--noauth", "-p", QString::number(port), "-m", QString::number(maxSessions), "-r",
                            QStringLiteral("%1:%2").arg(first).arg(first + maxSessions - 1), "--producer",
                            PRODUCER_DOUBLE, "-v", "warning"});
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
        {"1 session, flood, 1 KiB packets", {1, seconds, 0, 1024}},
        {"1 session, 1000 packets/s, 8 KiB", {1, seconds, 1000, 8192}},
        {"100 sessions, 75 packets/s each, 8 KiB", {maxSessions, seconds, 75, 8192}},
    };
    for (const auto& phase : phases) {
        std::printf("%s (%.1f s)\n", phase.name, seconds);
        resetTiming();
        print("tidecast relay", phase.load, throughTidecast(server.processId(), port, phase.load));
        resetTiming();
        print("plain TCP sink", phase.load, throughTcpSink(PRODUCER_DOUBLE, phase.load));
        // The sessions' teardown and the ports' return before the next phase.
        QThread::msleep(500);
    }
    server.terminate();
    server.waitForFinished(15000);
    return 0;
}

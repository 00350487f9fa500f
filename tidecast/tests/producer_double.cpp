// Stands in for the appliance's producer in the tests: takes the producer's
// command line, connects to the session's port on the local host and streams
// "rawpacket" packets with a payload the tests can recompute.
//
// Behaviour from the query items the server passes on:
//   --mode=stream (default) | exit | crash | noconnect | garbage | corrupt | flood
//   --tracks=va      one letter per stream: v MJPEG video, a preview audio, h H.264 video
//   --packets=N      packets to send (stream, corrupt), default 6
//   --size=N         payload bytes of packet n: N + n (default 100)
//   --end=exit|wait|hold|reset   after streaming: exit, close the connection
//                    and wait for SIGTERM, keep the connection open until
//                    SIGTERM, or reset the connection and wait for SIGTERM
//   --code=N         exit status for mode exit and end exit
//   --ignoreterm=1   ignore SIGTERM
//   --termdefault=1  leave SIGTERM at its default action: it kills the double
//   --interval=MS    pause between packets (stream), default 0
//   --detach=N       stream: after N packets the double exits (status from
//                    code) and a child of it sends the rest of the stream
//   --origin=US      the stream's real-time start, default 1700000000000000
//   --reset=1        stream: the connection is reset, not closed, when the
//                    double ends (also when it is killed): the server's read fails
//   --picture=jpeg   stream: MJPEG packets are real 320x240 JPEG pictures,
//                    picture n of one colour: red, green, blue, white in turn
//   --duration=S     flood: seconds to run, default 2
//   --rate=N         flood: packets per second, default as fast as possible
//   --report=1       flood: "producer double: flooded N packets" on standard
//                    error at its end
//   --pattern=1      flood: packets a test can recompute byte for byte
//                    (producer_payload::floodByte) instead of the send time
//                    and a constant filling
// With TIDECAST_PRODUCER_LOG set, one line per start is appended to that
// file: the pid and the arguments, tab-separated.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/time.h>
}

#include <ffext.h>

#include "producer_payload.h"

namespace {

std::atomic<bool> g_term{false};

void onTerm(int)
{
    g_term = true;
}

void recordStart(int argc, char** argv)
{
    const char* path = std::getenv("TIDECAST_PRODUCER_LOG");
    if (!path || !*path)
        return;
    std::string line = std::to_string(getpid());
    for (int i = 1; i < argc; ++i)
        line += std::string("\t") + argv[i];
    line += "\n";
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    flock(fd, LOCK_EX);
    ssize_t n = write(fd, line.data(), line.size());
    (void)n;
    close(fd);
}

void waitForTerm()
{
    while (!g_term)
        usleep(10000);
}

[[noreturn]] void crash()
{
    // A signal death, without a core file and past any sanitizer handler.
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    signal(SIGABRT, SIG_DFL);
    raise(SIGKILL);
    std::abort();
}

struct Output {
    AVFormatContext* context = nullptr;
    ~Output()
    {
        if (!context)
            return;
        avio_closep(&context->pb);
        ffext_free_context(context);
    }
};

// Set by the flood: a write blocked on a session that no longer reads then
// ends at SIGTERM (FFmpeg retries an interrupted write otherwise), so the
// flood's report is still printed.
std::atomic<bool> g_term_ends_writes{false};

int writeInterrupted(void*)
{
    return g_term_ends_writes && g_term ? 1 : 0;
}

// The connection FFmpeg opened, the double's only TCP socket, is reset at
// its close rather than ended.
void resetAtClose()
{
    for (int fd = 3; fd < 1024; ++fd) {
        int type = 0;
        socklen_t size = sizeof type;
        sockaddr_storage peer {};
        socklen_t peerSize = sizeof peer;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_STREAM &&
            getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) == 0) {
            const linger abort = {1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
    }
}

bool openOutput(Output& out, int port, const std::string& tracks, int64_t origin)
{
    const std::string url = "tcp://localhost:" + std::to_string(port);
    if (ffext_alloc_output_context2(&out.context, nullptr, FFEXT_RAWPACKET_NAME, url.c_str()) < 0)
        return false;
    for (char kind : tracks) {
        AVStream* st = avformat_new_stream(out.context, nullptr);
        if (!st)
            return false;
        AVCodecParameters* par = st->codecpar;
        if (kind == 'a') {
            par->codec_type = AVMEDIA_TYPE_AUDIO;
            par->codec_id = FFEXT_CODEC_ID_RAWPACKET_AUDIO;
            par->sample_rate = 48000;
            av_channel_layout_default(&par->ch_layout, 2);
            st->time_base = AVRational{1, 1000};
        } else {
            par->codec_type = AVMEDIA_TYPE_VIDEO;
            par->codec_id = kind == 'h' ? AV_CODEC_ID_H264 : AV_CODEC_ID_MJPEG;
            par->width = 320;
            par->height = 240;
            st->time_base = AVRational{1, 90000};
        }
    }
    // Several attempts: the session's listener may come up a moment after us.
    int ret = -1;
    for (int attempt = 0; attempt < 100 && !g_term; ++attempt) {
        const AVIOInterruptCB interrupt = {writeInterrupted, nullptr};
        ret = avio_open2(&out.context->pb, url.c_str(), AVIO_FLAG_WRITE, &interrupt, nullptr);
        if (ret >= 0)
            break;
        usleep(50000);
    }
    if (ret < 0)
        return false;
    out.context->start_time_realtime = origin;
    return ffext_write_header(out.context, nullptr) >= 0;
}

int writePacket(Output& out, int stream, int n, int baseSize, const std::vector<uint8_t>* payload = nullptr)
{
    AVStream* st = out.context->streams[stream];
    const bool audio = st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
    std::vector<uint8_t> data = payload ? *payload : producer_payload::bytes(stream, n, baseSize);
    AVPacket* pkt = av_packet_alloc();
    if (!pkt || av_new_packet(pkt, int(data.size())) < 0)
        return -1;
    if (!data.empty())
        std::memcpy(pkt->data, data.data(), data.size());
    pkt->stream_index = stream;
    const int64_t us = producer_payload::ptsMicroseconds(audio, n);
    pkt->pts = pkt->dts = av_rescale_q(us, AVRational{1, 1000000}, st->time_base);
    pkt->flags = AV_PKT_FLAG_KEY;
    const int ret = ffext_write_frame(out.context, pkt);
    av_packet_free(&pkt);
    return ret;
}

// Picture n for a browser to draw: one colour, in turn red, green, blue, white.
class PictureMaker {
public:
    ~PictureMaker()
    {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&encoder);
    }

    bool open()
    {
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
        encoder = codec ? avcodec_alloc_context3(codec) : nullptr;
        frame = av_frame_alloc();
        packet = av_packet_alloc();
        if (!encoder || !frame || !packet)
            return false;
        encoder->width = frame->width = 320;
        encoder->height = frame->height = 240;
        encoder->pix_fmt = AV_PIX_FMT_YUVJ420P;
        frame->format = AV_PIX_FMT_YUVJ420P;
        encoder->time_base = AVRational{1, 25};
        return avcodec_open2(encoder, codec, nullptr) >= 0 && av_frame_get_buffer(frame, 0) >= 0;
    }

    std::vector<uint8_t> jpeg(int n)
    {
        static const int colours[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
        const int* rgb = colours[n % 4];
        // Full-range BT.601, as JPEG has it.
        const double y = 0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2];
        const int planes[3] = {clamp(y), clamp(128 + (rgb[2] - y) * 0.564), clamp(128 + (rgb[0] - y) * 0.713)};
        if (av_frame_make_writable(frame) < 0)
            return {};
        for (int p = 0; p < 3; ++p) {
            const int rows = p == 0 ? frame->height : frame->height / 2;
            for (int row = 0; row < rows; ++row)
                std::memset(frame->data[p] + row * frame->linesize[p], planes[p], size_t(frame->linesize[p]));
        }
        frame->pts = n;
        std::vector<uint8_t> out;
        if (avcodec_send_frame(encoder, frame) < 0 || avcodec_receive_packet(encoder, packet) < 0)
            return out;
        out.assign(packet->data, packet->data + packet->size);
        av_packet_unref(packet);
        return out;
    }

private:
    static int clamp(double v) { return v < 0 ? 0 : v > 255 ? 255 : int(v + 0.5); }

    AVCodecContext* encoder = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
};

// The stream of a session, packets of every track in turn.
int stream(Output& out, int packets, int baseSize, int intervalMs, PictureMaker* pictures, int detach, int code)
{
    const int tracks = int(out.context->nb_streams);
    for (int i = 0; i < packets && !g_term; ++i) {
        // The connection stays open in the child.
        if (i == detach && fork() != 0)
            _exit(code);
        const int index = i % tracks;
        const AVCodecParameters* par = out.context->streams[index]->codecpar;
        if (pictures && par->codec_id == AV_CODEC_ID_MJPEG) {
            const std::vector<uint8_t> jpeg = pictures->jpeg(i / tracks);
            if (jpeg.empty() || writePacket(out, index, i / tracks, 0, &jpeg) < 0)
                return -1;
        } else if (writePacket(out, index, i / tracks, baseSize) < 0) {
            return -1;
        }
        if (intervalMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
    }
    return 0;
}

// Benchmark load: packets carry their wall-clock send time in their first
// 8 bytes and their number (from 0, over all tracks) in the next 8; with a
// rate, paced at that many packets per second.
int flood(Output& out, int size, double seconds, int rate, bool report, bool pattern)
{
    const int tracks = int(out.context->nb_streams);
    const int64_t start = av_gettime_relative();
    const int64_t end = start + int64_t(seconds * 1e6);
    std::vector<uint8_t> data(size_t(size < 16 ? 16 : size), 0x5a);
    // One period of the pattern more than a packet: packet n's bytes are a
    // slice of it from n * 7 mod 251.
    std::vector<uint8_t> ramp;
    if (pattern) {
        ramp.resize(data.size() + 251);
        for (size_t i = 0; i < ramp.size(); ++i)
            ramp[i] = producer_payload::floodByte(0, i);
    }
    int packets = 0;
    int ret = 0;
    g_term_ends_writes = true;
    for (int i = 0; !g_term; ++i) {
        int64_t now = av_gettime_relative();
        if (now >= end)
            break;
        if (rate > 0) {
            const int64_t due = start + int64_t(i) * 1000000 / rate;
            if (due > now)
                av_usleep(unsigned(due - now));
        }
        const int64_t sentAt = pattern ? 0 : av_gettime();
        const int64_t number = i;
        std::memcpy(data.data(), &sentAt, 8);
        std::memcpy(data.data() + 8, &number, 8);
        if (pattern)
            std::memcpy(data.data() + 16, ramp.data() + (number * 7) % 251 + 16, data.size() - 16);
        if (writePacket(out, i % tracks, i / tracks, 0, &data) < 0) {
            ret = -1;
            break;
        }
        ++packets;
    }
    if (report)
        std::fprintf(stderr, "producer double: flooded %d packets\n", packets);
    return ret;
}

} // namespace

int main(int argc, char** argv)
{
    recordStart(argc, argv);

    std::map<std::string, std::string> opt;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strncmp(a, "--", 2) != 0)
            continue;
        const char* eq = std::strchr(a, '=');
        if (eq)
            opt[std::string(a + 2, eq)] = eq + 1;
        else
            opt[a + 2] = "1";
    }
    auto get = [&](const char* key, const char* fallback) {
        auto it = opt.find(key);
        return it == opt.end() ? std::string(fallback) : it->second;
    };
    const std::string mode = get("mode", "stream");
    const int port = std::atoi(get("port", "0").c_str());
    const int code = std::atoi(get("code", "0").c_str());

    if (get("termdefault", "0") != "1") {
        struct sigaction sa = {};
        sa.sa_handler = get("ignoreterm", "0") == "1" ? SIG_IGN : onTerm;
        sigaction(SIGTERM, &sa, nullptr);
    }

    if (mode == "exit")
        return code;
    if (mode == "crash")
        crash();
    if (mode == "noconnect") {
        waitForTerm();
        return 0;
    }
    if (mode == "garbage") {
        // Connects and sends what is not a rawpacket stream.
        AVIOContext* io = nullptr;
        const std::string url = "tcp://localhost:" + std::to_string(port);
        if (avio_open2(&io, url.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr) < 0)
            return 3;
        static const char junk[] = "this is not a rawpacket stream, only words, and more of them to fill a probe";
        for (int i = 0; i < 64; ++i)
            avio_write(io, reinterpret_cast<const unsigned char*>(junk), sizeof junk);
        avio_flush(io);
        waitForTerm();
        avio_closep(&io);
        return 0;
    }

    std::unique_ptr<PictureMaker> pictures;
    if (get("picture", "") == "jpeg") {
        pictures = std::make_unique<PictureMaker>();
        if (!pictures->open()) {
            std::fprintf(stderr, "producer double: no JPEG encoder\n");
            return 5;
        }
    }
    Output out;
    const int64_t origin = std::strtoll(get("origin", "1700000000000000").c_str(), nullptr, 10);
    if (!openOutput(out, port, get("tracks", "va"), origin)) {
        std::fprintf(stderr, "producer double: cannot reach port %d\n", port);
        return 3;
    }
    if (get("reset", "0") == "1")
        resetAtClose();
    const int packets = std::atoi(get("packets", "6").c_str());
    const int size = std::atoi(get("size", "100").c_str());
    int ret;
    if (mode == "flood")
        ret = flood(out, size, std::atof(get("duration", "2").c_str()), std::atoi(get("rate", "0").c_str()),
                    get("report", "0") == "1", get("pattern", "0") == "1");
    else
        ret = stream(out, packets, size, std::atoi(get("interval", "0").c_str()), pictures.get(),
                     std::atoi(get("detach", "-1").c_str()), code);
    if (ret < 0)
        return 4;
    if (mode == "corrupt") {
        // Lost sync: the next packet header is not one.
        static const unsigned char junk[64] = {'X', 'X', 'X', 'X'};
        avio_write(out.context->pb, junk, sizeof junk);
        avio_flush(out.context->pb);
        waitForTerm();
        return 0;
    }
    const std::string end = get("end", "exit");
    if (end == "hold") {
        waitForTerm();
    } else if (end == "wait" || end == "reset") {
        if (end == "reset")
            resetAtClose();
        avio_closep(&out.context->pb);
        waitForTerm();
    }
    return code;
}

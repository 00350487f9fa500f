// The stream kind driven as the supervision loop drives it, on inputs made
// by the ffmpeg CLI, with the channel read back in the same process.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavutil/time.h>
}

#include <ffext.h>

#include <morcaps/capabilities.h>

#include "core/options.h"
#include "devices/capture_device.h"
#include "devices/frame_path.h"
#include "tests/option_words.h"
#include "portlock.h"

extern char** environ;

namespace {

struct Product14 : morcaps::IDeviceInfo {
    int productId() const override { return 14; }
};

int run(const std::string& command)
{
    return system(command.c_str());
}

pid_t spawn(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    return pid;
}

// A rawpacket file of 16x16 grey rawvideo pictures (time base 1/1000) whose
// stream starts at `origin` and whose packets carry the times `pts`.
void write_rawpacket(const std::string& path, int64_t origin, const std::vector<int64_t>& pts)
{
    AVFormatContext* oc = nullptr;
    ASSERT_GE(ffext_alloc_output_context2(&oc, nullptr, FFEXT_RAWPACKET_NAME, path.c_str()), 0);
    AVStream* st = avformat_new_stream(oc, nullptr);
    ASSERT_NE(st, nullptr);
    st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    st->codecpar->codec_id = AV_CODEC_ID_RAWVIDEO;
    st->codecpar->format = AV_PIX_FMT_YUV420P;
    st->codecpar->width = 16;
    st->codecpar->height = 16;
    st->time_base = AVRational{1, 1000};
    ASSERT_GE(avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
    oc->start_time_realtime = origin;
    ASSERT_GE(ffext_write_header(oc, nullptr), 0);
    // Packets as a hostile sender writes them, past FFmpeg's muxing checks:
    // "RPKT", stream, flags (key), size, pts, dts, duration, payload.
    const uint8_t picture[16 * 16 * 3 / 2] = {};
    for (int64_t t : pts) {
        avio_wl32(oc->pb, MKTAG('R', 'P', 'K', 'T'));
        avio_wl32(oc->pb, 0);
        avio_wl32(oc->pb, 1);
        avio_wl32(oc->pb, sizeof picture);
        avio_wl64(oc->pb, uint64_t(t));
        avio_wl64(oc->pb, uint64_t(t));
        avio_wl64(oc->pb, 40);
        avio_write(oc->pb, picture, sizeof picture);
    }
    avio_closep(&oc->pb);
    ffext_free_context(oc);
}

class StreamDeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        avdevice_register_all();
        reset_options();
        set_capability_model(std::make_unique<morcaps::Capabilities>(Product14{}));
        char dir[] = "/tmp/avf2-device-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        tmp_ = dir;
        channel_ = "avf2dev" + std::to_string(getpid());
        writer_ = shm_writer_create(channel_.c_str(), 8, 32, 4);
        ASSERT_NE(writer_, nullptr);
        set_channel_writer(writer_);
    }

    void TearDown() override
    {
        shm_reader_close(reader_);
        close_capture_device();
        set_channel_writer(nullptr);
        shm_writer_destroy(writer_);
        writer_ = nullptr;
        set_capability_model(nullptr);
        reset_options();
        run("rm -rf " + tmp_);
    }

    // What the supervision loop does between opening and starting a device.
    void open_channel()
    {
        int width = 0, height = 0, refresh = 0, rate = 0;
        unsigned frame_size = 0;
        get_video_format(&width, &height, &frame_size, &refresh);
        get_audio_rate(&rate);
        ASSERT_EQ(shm_writer_open(writer_, width, height, SHM_PIXEL_FORMAT_I420, rate), 0);
        set_channel_video_size(width, height);
        apply_video_format();
        apply_audio_format();
        ASSERT_EQ(start_capture_device(), 0);
    }

    // Locks the newest frame, waiting up to `seconds` for one.
    bool lock_frame(shm_video_buffer_t* frame, int seconds = 10)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            if (!reader_)
                reader_ = shm_reader_open(channel_.c_str());
            *frame = shm_video_buffer_t{};
            if (reader_ && shm_reader_lock_video(reader_, frame, SHM_VIDEO_LOOKUP_NEWEST) == 0 && frame->width > 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::string tmp_;
    std::string channel_;
    shm_writer_t* writer_ = nullptr;
    shm_reader_t* reader_ = nullptr;
};

} // namespace

TEST_F(StreamDeviceTest, RotatedPicturesFillEveryPlane)
{
    struct Case {
        const char* size;
        int channel_w, channel_h; // after r90, odd sizes cut to even
    } cases[] = {{"64x48", 48, 64}, {"63x47", 46, 62}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // A flat colour whose chroma lies far from mid-grey and from 0xbe fill.
        std::string clip = tmp_ + "/clip-" + c.size + ".mkv";
        ASSERT_EQ(run(std::string("ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i color=c=0xC0C020:size=") +
                      c.size + ":rate=25 -t 4 -c:v ffv1 -pix_fmt yuv420p " + clip),
                  0);
        std::string ref = tmp_ + "/ref.yuv";
        ASSERT_EQ(run("ffmpeg -hide_banner -nostdin -loglevel error -y -i " + clip +
                      " -frames:v 1 -vf scale=out_range=full -pix_fmt yuv420p -f rawvideo " + ref),
                  0);
        FILE* f = fopen(ref.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        std::vector<uint8_t> want(1 << 16);
        size_t got = fread(want.data(), 1, want.size(), f);
        fclose(f);
        ASSERT_GT(got, 0u);
        // Y, U and V of the flat picture: first byte of each plane.
        int w = atoi(c.size), h = atoi(strchr(c.size, 'x') + 1);
        int ref_y = want[0], ref_u = want[size_t(w) * h], ref_v = want[got - 1];

        use_options({"-vr", "r90"});
        ASSERT_EQ(open_capture_device(("file://" + clip).c_str()), 0);
        open_channel();
        shm_video_buffer_t frame{};
        ASSERT_TRUE(lock_frame(&frame));
        EXPECT_EQ(frame.width, c.channel_w);
        EXPECT_EQ(frame.height, c.channel_h);
        int bad = 0;
        for (int plane = 0; plane < 3; ++plane) {
            int pw = plane ? frame.width / 2 : frame.width, ph = plane ? frame.height / 2 : frame.height;
            int expected = plane == 0 ? ref_y : plane == 1 ? ref_u : ref_v;
            for (int y = 0; y < ph; ++y)
                for (int x = 0; x < pw; ++x)
                    bad += std::abs(frame.data[plane][y * frame.linesize[plane] + x] - expected) > 3;
        }
        EXPECT_EQ(bad, 0) << "want Y " << ref_y << " U " << ref_u << " V " << ref_v << ", got Y "
                          << int(frame.data[0][0]) << " U " << int(frame.data[1][0]) << " V "
                          << int(frame.data[2][0]);
        shm_reader_unlock_video(reader_, &frame);
        shm_reader_close(reader_);
        reader_ = nullptr;
        stop_capture_device();
        shm_writer_close(writer_);
        close_capture_device();
    }
}

TEST_F(StreamDeviceTest, StopEndsABlockedReadPromptly)
{
    testkit::ReservedPort reserved;
    ASSERT_NE(reserved.port(), 0);
    const int port = reserved.port();
    std::string url = "http://127.0.0.1:" + std::to_string(port);
    pid_t server = spawn({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                          "testsrc2=size=320x240:rate=25", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25",
                          "-f", "mpegts", "-listen", "1", url});
    ASSERT_GT(server, 0);
    int opened = 1;
    for (int i = 0; i < 50 && opened != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        opened = open_capture_device(url.c_str());
    }
    ASSERT_EQ(opened, 0);
    open_channel();
    shm_video_buffer_t frame{};
    ASSERT_TRUE(lock_frame(&frame));
    shm_reader_unlock_video(reader_, &frame);

    // The server stalls: the reader thread now waits inside FFmpeg's read.
    kill(server, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto started = std::chrono::steady_clock::now();
    auto stopped = std::async(std::launch::async, [] { stop_capture_device(); });
    bool prompt = stopped.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    kill(server, SIGKILL);
    kill(server, SIGCONT);
    stopped.wait();
    waitpid(server, nullptr, 0);
    EXPECT_TRUE(prompt) << "stop waited for the stalled read";
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(capture_device_disconnected(), 0);
}

TEST_F(StreamDeviceTest, HostileTimesAreDroppedNotWrapped)
{
    std::vector<int64_t> steady;
    for (int64_t t = 0; t < 2000; t += 40)
        steady.push_back(t);
    std::vector<int64_t> jumps = steady;
    // Beyond 64 bits once in microseconds, beyond them with the origin added,
    // and as far back as they go.
    jumps.insert(jumps.begin() + 10, {int64_t(1) << 60, 9223372036854775, INT64_MIN + 2, -(int64_t(1) << 60)});
    struct Case {
        const char* what;
        int64_t origin; // 0: now
        std::vector<int64_t> pts;
    } cases[] = {
        {"origin near INT64_MIN", INT64_MIN + 1, steady},
        {"packet times that jump", 0, jumps},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string clip = tmp_ + "/clip.rawpacket";
        write_rawpacket(clip, c.origin ? c.origin : av_gettime(), c.pts);
        testing::internal::CaptureStderr();
        ASSERT_EQ(open_capture_device(("file://" + clip).c_str()), 0);
        open_channel();
        // Every frame that reaches the channel carries a time near the clock;
        // the first pass of the hostile origin gives none, its loops do.
        int near = 0, far = 0;
        int64_t last = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        while (std::chrono::steady_clock::now() < until) {
            shm_video_buffer_t frame{};
            if (lock_frame(&frame, 1)) {
                if (frame.timestamp != last) {
                    last = frame.timestamp;
                    (std::llabs(frame.timestamp - av_gettime()) < 10000000 ? near : far)++;
                }
                shm_reader_unlock_video(reader_, &frame);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        stop_capture_device();
        shm_writer_close(writer_);
        close_capture_device();
        shm_reader_close(reader_);
        reader_ = nullptr;
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_GT(near, 10);
        EXPECT_EQ(far, 0);
        EXPECT_NE(log.find("Video frame time cannot be represented"), std::string::npos) << log;
    }
}

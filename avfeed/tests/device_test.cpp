// The device layer with recording device kinds in place of the real ones.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <unistd.h>

#include <morcaps/capabilities.h>
#include <sysinfo.h>

#include "core/input_stats.h"
#include "core/options.h"
#include "devices/capture_device.h"
#include "devices/frame_path.h"
#include "stream/stream_counters.h"
#include "supervisor/supervision_stats.h"
#include "tests/option_words.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

namespace {

// Supplies a product id of the test's choice, which decides the capability table and so the
// largest accepted resolution.
struct ProductInfo : morcaps::IDeviceInfo {
    explicit ProductInfo(int id) : id(id) {}
    int productId() const override { return id; }
    int id;
};

// What the fake devices below were asked to do and how they should answer. It is global because
// the device table holds plain function pointers, which cannot carry state; SetUp() resets it for
// each test.
struct Recorder {
    int opened_kind = 0;
    int open_result = 0;
    int closed = 0;
    int width = 0, height = 0; // 0: size unknown
} g_rec;

// Each N makes a distinct function, so the recorded number tells which kind was opened.
template <int N>
int rec_open(const char*)
{
    g_rec.opened_kind = N;
    return g_rec.open_result;
}
int rec_start()
{
    return 0;
}
void rec_stop() {}
void rec_close()
{
    g_rec.closed++;
}
int rec_yes()
{
    return 1;
}
// Returns 1, meaning the size is not known, as long as the test has set no width.
int rec_size(int* w, int* h)
{
    if (!g_rec.width)
        return 1;
    *w = g_rec.width;
    *h = g_rec.height;
    return 0;
}

// The prefix lists come from the real device types, so the choice by url is tested as in the
// program while nothing real is opened.
const CaptureDeviceType k_kinds[3] = {
    {CAPTURE_DEVICE_GRABBER, "grabber", grabber_device_type.prefixes, rec_open<1>, rec_start, rec_stop, rec_close,
     rec_yes, rec_yes, nullptr, nullptr, rec_size, nullptr},
    {CAPTURE_DEVICE_STREAM, "stream", stream_device_type.prefixes, rec_open<2>, rec_start, rec_stop, rec_close, rec_yes,
     rec_yes, nullptr, nullptr, rec_size, nullptr},
    {CAPTURE_DEVICE_PATTERN, "pattern", pattern_device_type.prefixes, rec_open<3>, rec_start, rec_stop, rec_close,
     rec_yes, rec_yes, nullptr, nullptr, rec_size, nullptr},
};

const CaptureDeviceType* const k_kind_list[] = {&k_kinds[0], &k_kinds[1], &k_kinds[2], nullptr};

std::string board(const char* key)
{
    char* v = sysinfo_get_string((std::string("inputs/devtest/") + key).c_str(), nullptr);
    std::string s = v ? v : "<none>";
    free(v);
    return s;
}

// Gives each test fresh fake devices, product 37 and its own status board, and undoes all
// process-wide settings afterwards so that tests do not affect each other.
class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_capture_device_kinds(k_kind_list);
        g_rec = Recorder{};
        product(37);
        set_input_stats(InputStats::create("devtest"));
    }

    void TearDown() override
    {
        // Comes first, while the fake kinds and the board are still in place for the close to use.
        close_capture_device();
        set_capture_device_kinds(nullptr);
        InputStats* stats = &input_stats();
        set_input_stats(nullptr);
        if (stats->prefix())
            stats->destroy();
        set_capability_model(nullptr);
        // The frame path lets go of the writer before it is destroyed.
        set_channel_writer(nullptr);
        shm_writer_destroy(writer_);
        writer_ = nullptr;
        set_channel_video_size(0, 0);
        release_rotation_buffer();
        reset_options();
    }

    static void product(int id) { set_capability_model(std::make_unique<morcaps::Capabilities>(ProductInfo(id))); }

    // Stays null unless a test creates a channel; TearDown() destroys it.
    shm_writer_t* writer_ = nullptr;
};

// The match is case-sensitive, so "FAKE:radar" finds nothing, and a bare device path without
// "v4l2:" has no kind either. In both cases the open returns 1 and no device becomes current.
TEST_F(DeviceTest, KindByPrefix)
{
    struct Case {
        const char* url;
        int kind; // 0: no kind
    } cases[] = {
        {"rtsp://10.0.0.5/live", 2}, {"fake:radar", 3}, {"net:10.0.0.5", 1}, {"sn:ABC123", 1},
        {"local:", 1},               {"alsa:hw:0", 2},  {"v4l2:/dev/video0", 2}, {"/dev/video0", 0},
        {"FAKE:radar", 0},
    };
    for (const Case& c : cases) {
        g_rec.opened_kind = 0;
        EXPECT_EQ(open_capture_device(c.url), c.kind ? 0 : 1) << c.url;
        EXPECT_EQ(g_rec.opened_kind, c.kind) << c.url;
        EXPECT_EQ(current_capture_device() != nullptr, c.kind != 0) << c.url;
        close_capture_device();
    }
    // The last two urls matched no kind, yet the state remains that of the successful opens before
    // them.
    EXPECT_EQ(board("state"), "up");
}

// The caller sees only 1, while the reason appears on the board as text. A refused connection may
// be retried, but -28 sets the no-retry flag, on which run_device_once() gives up.
TEST_F(DeviceTest, OpenFailureIsTheInputState)
{
    g_rec.open_result = AVERROR(ECONNREFUSED);
    EXPECT_EQ(open_capture_device("rtsp://h/x"), 1);
    char text[64];
    av_strerror(AVERROR(ECONNREFUSED), text, sizeof text);
    EXPECT_EQ(board("state"), std::string("error: ") + text);
    EXPECT_EQ(current_capture_device(), nullptr);
    EXPECT_EQ(capture_device_no_retry(), 0);

    g_rec.open_result = -28;
    EXPECT_EQ(open_capture_device("rtsp://h/x"), 1);
    EXPECT_EQ(capture_device_no_retry(), 1);
}

TEST_F(DeviceTest, TooLargeAtOpenIsRefusedWithTheModelsReason)
{
    product(44); // at most 1920x1200
    g_rec.width = 3840;
    g_rec.height = 2160;
    EXPECT_EQ(open_capture_device("fake:radar"), 1);
    // The size is known only once the device is open, so refusing it must include closing it
    // again.
    EXPECT_EQ(g_rec.closed, 1);
    EXPECT_EQ(current_capture_device(), nullptr);
    EXPECT_EQ(board("state"), "error: Unsupported input resolution: maximum capture resolution is 1920x1200.");
    EXPECT_EQ(board("video/0/resolution"), "<none>");

    char* message = nullptr;
    // The limit itself is accepted. 1921x1080 is refused although it has fewer pixels than
    // 1920x1200, so each side counts, not the area. A message is allocated only on refusal, and
    // the caller frees it.
    EXPECT_EQ(check_capture_resolution(1920, 1200, &message), 1);
    EXPECT_EQ(message, nullptr);
    EXPECT_EQ(check_capture_resolution(1921, 1080, &message), 0);
    ASSERT_NE(message, nullptr);
    free(message);
}

// A device that knows its size when opened gets it published without waiting for a mode change.
// Closing removes the video and audio keys again.
TEST_F(DeviceTest, KnownSizeIsShownAtOpen)
{
    g_rec.width = 320;
    g_rec.height = 160;
    ASSERT_EQ(open_capture_device("fake:radar"), 0);
    EXPECT_EQ(board("video/0/resolution"), "320x160");
    EXPECT_EQ(board("video/0/fps"), "0.000");
    close_capture_device();
    EXPECT_EQ(board("video/0/resolution"), "<none>");
    EXPECT_EQ(board("audio/0/levels"), "<none>");
}

// Follows a mode change from report to use: it is pending until get_video_format() and
// apply_video_format() have both run, the same order run_channel_loop() uses.
TEST_F(DeviceTest, ModeChangesWaitForTheChannel)
{
    use_options({"-vr", "r90"});
    ASSERT_EQ(open_capture_device("fake:radar"), 0);
    // The refresh rate is given in thousandths, so 60000 is shown as 60.0.
    EXPECT_EQ(on_video_mode_changed(1920, 1080, 1920 * 1080 * 3 / 2, 60000, 0), 0);
    EXPECT_EQ(board("video/0/resolution"), "1920x1080");
    EXPECT_EQ(board("video/0/vrr"), "60.0");
    EXPECT_EQ(video_format_current(), 0);
    // A second change before the channel is reopened is dropped.
    EXPECT_EQ(on_video_mode_changed(1280, 720, 1280 * 720 * 3 / 2, 0, 0), 1);

    int w = 0, h = 0, refresh = 0;
    unsigned size = 0;
    get_video_format(&w, &h, &size, &refresh);
    // Rotation by 90 degrees swaps the sides, 1920x1080 becoming 1080x1920, while the buffer size
    // stays at 3110400 bytes.
    EXPECT_EQ(w, 1080);
    EXPECT_EQ(h, 1920);
    EXPECT_EQ(size, 1920u * 1080 * 3 / 2);
    apply_video_format();
    EXPECT_EQ(video_format_current(), 1);

    // A change that comes between reading the format and applying it stays pending.
    get_video_format(&w, &h, &size, &refresh);
    EXPECT_EQ(on_video_mode_changed(1280, 720, 1280 * 720 * 3 / 2, 0, 0), 0);
    apply_video_format();
    EXPECT_EQ(video_format_current(), 0);
    get_video_format(&w, &h, &size, &refresh);
    apply_video_format();
    EXPECT_EQ(video_format_current(), 1);
    // The second change was kept rather than lost: 1280x720 rotated is 720 wide.
    EXPECT_EQ(w, 720);
}

// While a new format waits to be applied, frames and audio must be refused, because the open
// channel may still have the old layout. Video and audio wait separately, and each needs its own
// read and apply.
TEST_F(DeviceTest, PendingFormatsRefuseFramesAndAudio)
{
    ASSERT_EQ(open_capture_device("fake:radar"), 0);
    // The process id keeps test runs at the same time from sharing a channel.
    const std::string name = "avfdev" + std::to_string(getpid());
    writer_ = shm_writer_create(name.c_str(), 4, 32, 4);
    ASSERT_EQ(shm_writer_open(writer_, 32, 16, SHM_PIXEL_FORMAT_I420, 8000), 0);
    set_channel_writer(writer_);
    set_channel_video_size(32, 16);
    on_video_mode_changed(32, 16, 32 * 16 * 3 / 2, 0, 0);
    on_audio_rate_changed(8000);
    // Repeating the pending rate is accepted, but a different one is refused until the first has
    // been applied.
    EXPECT_EQ(on_audio_rate_changed(8000), 0);
    EXPECT_EQ(on_audio_rate_changed(16000), 1);

    VideoFrameBuffer b{};
    b.width = 32;
    b.height = 16;
    int16_t samples[8] = {};
    EXPECT_EQ(open_video_frame(&b), 1);
    EXPECT_EQ(write_audio_block(samples, 4, 0), 1);

    int w, h, refresh, rate;
    unsigned size;
    get_video_format(&w, &h, &size, &refresh);
    apply_video_format();
    EXPECT_EQ(write_audio_block(samples, 4, 0), 1); // the audio rate still waits
    get_audio_rate(&rate);
    apply_audio_format();
    EXPECT_EQ(rate, 8000);
    EXPECT_EQ(write_audio_block(samples, 4, 0), 0);
    ASSERT_EQ(open_video_frame(&b), 0);
    EXPECT_EQ(close_video_frame(&b, 0, 0), 0);
}

// Fields are duplicated only when the option is set and the mode is interlaced; with either
// missing, the dummy method is used.
TEST_F(DeviceTest, DeinterlacerFollowsTheMode)
{
    struct Case {
        int option;
        int interlaced;
        const char* method;
    } cases[] = {{1, 1, "Duplicate fields"}, {1, 0, "Dummy"}, {0, 1, "Dummy"}};
    for (const Case& c : cases) {
        use_options(c.option ? std::vector<std::string>{"-deinterlace"} : std::vector<std::string>{});
        ASSERT_EQ(open_capture_device("fake:radar"), 0);
        on_video_mode_changed(64, 32, 64 * 32 * 3 / 2, 0, c.interlaced);
        EXPECT_STREQ(deinterlacer_method_name(), c.method);
        close_capture_device();
    }
}

// During capture, a mode beyond the model's limit shows up as a disconnected device, which makes
// the supervision loop leave and the program reopen it. Opening again clears the flag; otherwise
// the new device would count as lost at once.
TEST_F(DeviceTest, TooLargeModeChangeDisconnects)
{
    product(44);
    ASSERT_EQ(open_capture_device("fake:radar"), 0);
    EXPECT_EQ(capture_device_disconnected(), 0);
    on_video_mode_changed(3840, 2160, 3840 * 2160 * 3 / 2, 0, 0);
    EXPECT_EQ(capture_device_disconnected(), 1);
    close_capture_device();
    ASSERT_EQ(open_capture_device("fake:radar"), 0);
    EXPECT_EQ(capture_device_disconnected(), 0);
}

// Packets are counted for both media, but the bare context has no RTP source, so publish_rtp()
// must return before it writes anything.
TEST_F(DeviceTest, RtspWithoutRtpCountersPublishesNoStatistics)
{
    ASSERT_EQ(open_capture_device("rtsp://127.0.0.1/live"), 0);
    AVFormatContext* input = avformat_alloc_context();
    ASSERT_NE(avformat_new_stream(input, nullptr), nullptr);
    ASSERT_NE(avformat_new_stream(input, nullptr), nullptr);
    stream_counters_start(true, true, true);
    stream_counters_packet(STREAM_VIDEO, 1000, 1, input, 0);
    stream_counters_packet(STREAM_AUDIO, 100, 1, input, 1);
    publish_rtp_statistics();
    // This FFmpeg gives no RTP counters: zeros would read as perfect reception.
    EXPECT_EQ(board("video/0/statistics"), "<none>");
    EXPECT_EQ(board("audio/0/statistics"), "<none>");
    // Shows that the board itself can be read, so the two missing keys above really are absent.
    EXPECT_NE(board("state"), "<none>");
    stream_counters_stop();
    avformat_free_context(input);
}

// The statement runs in a child process, as it ends the program. It sets its own model with a
// product id that has no table, so the fixture is not needed.
TEST(DeviceDeathTest, ModelWithoutTableEndsTheProgram)
{
    EXPECT_EXIT(
        {
            set_capability_model(std::make_unique<morcaps::Capabilities>(ProductInfo(-1)));
            check_capture_resolution(320, 160, nullptr);
        },
        ::testing::ExitedWithCode(255), "avfeed critical error: Capability not found");
}

} // namespace

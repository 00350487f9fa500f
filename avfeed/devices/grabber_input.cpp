// The frame-grabber kind ("local:", "net:", "sn:"): a grabber of the SDK,
// whose frames it grabs straight into the channel's frames. The SDK calls
// back from a thread of its own (a local grabber's grab thread, a network
// grabber's connection reader) for a buffer, its size, mode changes, each
// grabbed frame and the buffer's return.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <capkit/capkit.h>

#include "core/avfeed_log.h"
#include "core/options.h"
#include "devices/capture_device.h"
#include "devices/frame_path.h"
#include "supervisor/avfeed.h"

extern "C" {
#include <libavutil/time.h>
}

namespace {

const char* const k_grabber_prefixes[] = {"local:", "net:", "sn:", nullptr};

const uint32_t k_i420 = 0xA00;
const uint32_t k_yuy2 = 0x100;
// Bit of the current-mode record's last word (property 15) that marks interlacing.
const uint32_t k_interlaced_bit = 0x20;
// The longest side of a channel's frame.
const int64_t k_channel_side_max = 16384;

// A line a grabber's frames can make: said at most once a second, with how
// many times it came meanwhile, so a peer does not set the log's rate.
class PeerLine {
public:
    // True when the line is to be said now; *unsaid: repeats since it last was.
    bool due(unsigned* unsaid)
    {
        const int64_t now = av_gettime_relative();
        std::lock_guard<std::mutex> l(lock_);
        if (said_ && now - said_ < 1000000) {
            unsaid_++;
            return false;
        }
        *unsaid = unsaid_;
        unsaid_ = 0;
        said_ = now;
        return true;
    }

private:
    std::mutex lock_;
    int64_t said_ = 0;
    unsigned unsaid_ = 0;
};

void say_repeats(AvfeedLogLevel level, unsigned unsaid)
{
    if (unsaid)
        log_message(level, "Previous line repeated %u times\n", unsaid);
}

// Every member is trivially destroyed: threads of the SDK that outlive the
// program's end find nothing freed under them.
struct GrabberState {
    CapkitGrabber* grabber = nullptr;
    bool network = false;
    char url[512] = ""; // for messages, credentials masked
    std::atomic<int> disconnected{0};
    // Written by the SDK's thread, cleared by the main thread while stopped.
    std::atomic<int> mode_width{0};
    std::atomic<int> mode_height{0};
    std::atomic<int> refresh{0};
    std::atomic<int> interlaced{2};
    // The size callback refused the geometry of the frame it was asked about.
    std::atomic<bool> size_refused{false};
    // The frame in flight, between the buffer's allocation and its return.
    std::mutex frame_lock;
    int frame_ok = 0;
    int64_t alloc_time = 0;
    bool frame_open = false;
    // Cleared when the video stops: no channel frame is handed out until it
    // starts again, and the one out comes back before the channel closes.
    bool accepting = true;
    std::condition_variable frame_back;
    VideoFrameBuffer buffer{};
};

GrabberState g_state;
PeerLine g_format_line, g_size_line, g_slot_line;

const char* url()
{
    return g_state.url;
}

// ---- SDK calls that wait on the network ----------------------------------

// Calls of the main thread that may wait on a grabber (for as long as the
// SDK's time-outs allow) run on a thread of their own, so that a stop
// signal is heard at once. Threads still running are counted.
std::atomic<int> g_calls{0};

struct CallState {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    bool abandoned = false;
};

// False when a stop signal came first: the work goes on by itself and
// then runs if_abandoned (on its own thread) to undo what it made.
bool run_call(std::function<void()> work, std::function<void()> if_abandoned = nullptr)
{
    auto c = std::make_shared<CallState>();
    g_calls++;
    std::thread([c, work, if_abandoned] {
        work();
        bool abandoned;
        {
            std::lock_guard<std::mutex> l(c->lock);
            c->finished = true;
            abandoned = c->abandoned;
        }
        c->done.notify_all();
        if (abandoned && if_abandoned)
            if_abandoned();
        g_calls--;
    }).detach();
    std::unique_lock<std::mutex> l(c->lock);
    while (!c->finished) {
        if (stop_signal_seen()) {
            c->abandoned = true;
            return false;
        }
        c->done.wait_for(l, std::chrono::milliseconds(20));
    }
    return true;
}

// A call on the open grabber, which it keeps alive until it returns.
bool run_grabber_call(const std::function<void(CapkitGrabber*)>& work)
{
    CapkitGrabber* g = capkit_retain(g_state.grabber);
    return run_call([g, work] {
        work(g);
        capkit_release(g);
    });
}

// Waits a little for calls still running once the grabber was closed under
// them (closing makes their requests fail at once).
void wait_for_calls()
{
    for (int i = 0; i < 50 && g_calls.load() > 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

bool is_network(CapkitGrabber* g)
{
    const uint32_t kind = CAPKIT_KIND(capkit_get_caps(g));
    return kind == CAPKIT_KIND_NETWORK || kind == CAPKIT_KIND_NETWORK2;
}

// Interlacing from the grabber's current-mode details; false when not answered.
bool read_interlacing(CapkitGrabber* g)
{
    CapkitProperty p;
    memset(&p, 0, sizeof(p));
    p.id = CAPKIT_PROPERTY_CURRENT_MODE;
    if (!capkit_get_property(g, &p)) {
        log_message(AVF_LOG_WARNING, "Capkit '%s', can't get current videomode property\n", url());
        return false;
    }
    g_state.interlaced = (p.value.mode_entry.flags & k_interlaced_bit) ? 1 : 0;
    return true;
}

void log_video_mode(const CapkitMode& mode)
{
    log_message(AVF_LOG_NOTICE, "Capkit '%s', Video mode %dx%d@%d%s\n", url(), mode.width, mode.height, mode.rate,
                g_state.interlaced.load() == 1 ? "i" : "p");
}

// A network grabber's mode notifications come on its connection's reader,
// which alone could bring the property's answer: this thread reads the
// current-mode details for the newest mode instead, and has the mode
// announced again when they change the interlacing it was announced with.
class ModeDetails {
public:
    void start(CapkitGrabber* g)
    {
        grabber_ = capkit_retain(g);
        quit_ = false;
        pending_ = false;
        thread_ = std::thread([this] { run(); });
    }
    // The main thread, after the grabber was closed (its request fails at once).
    void stop()
    {
        if (!thread_.joinable())
            return;
        {
            std::lock_guard<std::mutex> l(lock_);
            quit_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    void ask(const CapkitMode& mode)
    {
        {
            std::lock_guard<std::mutex> l(lock_);
            mode_ = mode;
            pending_ = true;
        }
        wake_.notify_all();
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> l(lock_);
        for (;;) {
            wake_.wait(l, [this] { return quit_ || pending_; });
            if (quit_)
                break;
            pending_ = false;
            const CapkitMode mode = mode_;
            l.unlock();
            const int before = g_state.interlaced.load();
            read_interlacing(grabber_);
            log_video_mode(mode);
            // The size callback announces the mode again with the flag read.
            if (g_state.interlaced.load() != before)
                g_state.mode_width = 0;
            l.lock();
        }
        l.unlock();
        capkit_release(grabber_);
        grabber_ = nullptr;
    }

    std::thread thread_;
    std::mutex lock_;
    std::condition_variable wake_;
    CapkitGrabber* grabber_ = nullptr;
    CapkitMode mode_{};
    bool pending_ = false;
    bool quit_ = false;
};

ModeDetails g_mode_details;

// ---- Callbacks given to the SDK ----------------------------------------

int credentials_cb(void*, char* user_name, size_t user_name_size, char* password, size_t password_size)
{
    const AvfeedOptions& o = options();
    if (user_name) {
        if (!o.user_name) {
            log_message(AVF_LOG_ERR, "Capkit '%s' device requires username for connect\n", url());
            return 0;
        }
        snprintf(user_name, user_name_size, "%s", o.user_name);
    }
    if (password) {
        if (!o.password) {
            log_message(AVF_LOG_ERR, "Capkit '%s' device requires password for connect\n", url());
            return 0;
        }
        snprintf(password, password_size, "%s", o.password);
    }
    return 1;
}

void disconnect_cb(void*, int)
{
    log_message(AVF_LOG_WARNING, "Capkit '%s' device disconnected\n", url());
    g_state.disconnected = 1;
}

void mode_cb(void*, const CapkitMode* mode)
{
    g_state.refresh = 0;
    g_state.mode_width = 0;
    g_state.mode_height = 0;
    g_state.interlaced = 2;
    if (int64_t(mode->width) * mode->height == 0) {
        log_message(AVF_LOG_NOTICE, "Capkit '%s', No signal\n", url());
        on_video_mode_changed(0, 0, 0, 0, 2);
        return;
    }
    g_state.refresh = mode->rate;
    if (g_state.network) {
        g_mode_details.ask(*mode);
        return;
    }
    read_interlacing(g_state.grabber);
    log_video_mode(*mode);
}

uint32_t size_cb(void*, const CapkitRect* crop, int32_t width, int32_t height, uint32_t format)
{
    const uint32_t code = format & 0xFFFF;
    unsigned unsaid = 0;
    if (code != k_yuy2 && code != k_i420) {
        g_state.size_refused = true;
        if (g_format_line.due(&unsaid)) {
            say_repeats(AVF_LOG_ERR, unsaid);
            log_message(AVF_LOG_ERR, "Format %d not supported\n", int(format));
        }
        return 0;
    }
    const int64_t want_w = crop && crop->width > 0 ? crop->width : width;
    const int64_t want_h = crop && crop->height > 0 ? crop->height : (int64_t(height) + 1) & ~int64_t(1);
    // No frame of the channel holds it: the frame is skipped, the mode kept.
    if (want_w < 1 || want_h < 1 || want_w > k_channel_side_max || want_h > k_channel_side_max) {
        g_state.size_refused = true;
        if (g_size_line.due(&unsaid)) {
            say_repeats(AVF_LOG_ERR, unsaid);
            log_message(AVF_LOG_ERR, "Capkit '%s', bad frame size %lldx%lld, frame skipped\n", url(),
                        (long long)want_w, (long long)want_h);
        }
        return 0;
    }
    g_state.size_refused = false;
    const int w = int(want_w), h = int(want_h);
    const uint32_t size = capkit_image_size(nullptr, w, h, format);
    if (w != g_state.mode_width.load() || h != g_state.mode_height.load()) {
        g_state.mode_width = w;
        g_state.mode_height = h;
        on_video_mode_changed(w, h, size, g_state.refresh.load(), g_state.interlaced.load());
    }
    return size;
}

void* video_alloc_cb(void*, uint32_t size)
{
    std::lock_guard<std::mutex> l(g_state.frame_lock);
    if (!g_state.accepting)
        return nullptr;
    g_state.frame_ok = 0;
    g_state.alloc_time = av_gettime();
    g_state.buffer = VideoFrameBuffer{};
    g_state.buffer.width = g_state.mode_width.load();
    g_state.buffer.height = g_state.mode_height.load();
    log_message(AVF_LOG_DEBUG, "Capkit '%s', video_alloc_cb %d\n", url(), int(size));
    if (g_state.size_refused.exchange(false))
        return nullptr;
    // The SDK asks for the larger of a message and its geometry: what does
    // not fit one frame of the channel would run over the frames beside it.
    const uint64_t slot = uint64_t(g_state.buffer.width) * uint64_t(g_state.buffer.height) * 3 / 2;
    if (size > slot) {
        unsigned unsaid = 0;
        if (g_slot_line.due(&unsaid)) {
            say_repeats(AVF_LOG_ERR, unsaid);
            log_message(AVF_LOG_ERR, "Capkit '%s', frame of %u bytes does not fit the channel's %llu, skipped\n",
                        url(), unsigned(size), (unsigned long long)slot);
        }
        return nullptr;
    }
    if (open_video_frame(&g_state.buffer) != 0) {
        log_message(AVF_LOG_DEBUG, "Capkit '%s', waiting for memory - requested %d, got %d\n", url(), int(size),
                    int(size));
        return nullptr;
    }
    g_state.frame_open = true;
    return g_state.buffer.data[0];
}

void video_free_cb(void*, void* pointer)
{
    std::lock_guard<std::mutex> l(g_state.frame_lock);
    log_message(AVF_LOG_DEBUG, "Capkit '%s', video_free_cb %p\n", url(), pointer);
    if (!g_state.frame_open)
        return;
    g_state.frame_open = false;
    close_video_frame(&g_state.buffer, g_state.frame_ok, g_state.alloc_time);
    g_state.frame_back.notify_all();
}

int frame_cb(void*, CapkitFrame* frame)
{
    const uint32_t palette = frame->format & 0xFFFF;
    if (palette != k_i420) {
        log_message(AVF_LOG_ERR, "Capkit '%s', wrong palette in grabbed frame: 0x%x, needed 0x%x\n", url(), palette,
                    k_i420);
        return 0;
    }
    {
        std::lock_guard<std::mutex> l(g_state.frame_lock);
        // A mode of an odd line count arrives one line short of the even
        // frame asked for: its planes are put where the channel reads them.
        g_state.frame_ok = g_state.frame_open && fit_grabbed_i420(&g_state.buffer, frame->length) ? 1 : 0;
        if (!g_state.frame_ok)
            log_message(AVF_LOG_ERR, "Capkit '%s', grabbed frame of %u bytes does not fit %dx%d\n", url(),
                        unsigned(frame->length), g_state.buffer.width, g_state.buffer.height);
    }
    capkit_release_frame(g_state.grabber, frame);
    return 1;
}

// ---- The kind's operations ----------------------------------------------

// The grabber of a location, logged in when it is protected; null when it
// cannot be had.
CapkitGrabber* open_and_log_in(const char* location)
{
    CapkitGrabber* g = capkit_open_location(location);
    if (!g) {
        log_message(AVF_LOG_ERR, "Capkit '%s' device isn't found\n", url());
        return nullptr;
    }
    if (capkit_net_is_protected(g)) {
        const int r = capkit_net_auth(g, credentials_cb, nullptr);
        bool ok = false;
        switch (r) {
        case CAPKIT_AUTH_NOT_NEEDED:
            log_message(AVF_LOG_NOTICE, "Capkit '%s', authorization on device isn't needed\n", url());
            ok = true;
            break;
        case CAPKIT_AUTH_GRANTED:
            ok = true;
            break;
        case CAPKIT_AUTH_FAILED:
            log_message(AVF_LOG_ERR, "Capkit '%s', connection to device failed\n", url());
            break;
        case CAPKIT_AUTH_REFUSED:
        case CAPKIT_AUTH_GAVE_UP:
            log_message(AVF_LOG_ERR, "Capkit '%s', authorization on device failed\n", url());
            break;
        default:
            log_message(AVF_LOG_NOTICE, "Capkit '%s', unknown authorization error %d\n", url(), r);
            break;
        }
        if (!ok) {
            capkit_close(g);
            return nullptr;
        }
    }
    return g;
}

int grabber_open(const char* location)
{
    if (g_state.grabber)
        return 0;
    snprintf(g_state.url, sizeof(g_state.url), "%s", masked_url(location).c_str());
    g_state.disconnected = 0;
    g_state.size_refused = false;
    capkit_init();
    struct Opened {
        std::string location;
        CapkitGrabber* grabber = nullptr;
    };
    auto opened = std::make_shared<Opened>();
    opened->location = location;
    const bool heard = run_call([opened] { opened->grabber = open_and_log_in(opened->location.c_str()); },
                                [opened] {
                                    capkit_close(opened->grabber);
                                    capkit_deinit();
                                });
    CapkitGrabber* g = heard ? opened->grabber : nullptr;
    if (!g) {
        if (heard)
            capkit_deinit();
        return 1;
    }
    g_state.grabber = g;
    // Both network kinds lose connections; only they take the callback.
    g_state.network = is_network(g);
    if (g_state.network) {
        const CapkitNetCallbacks net = {nullptr, disconnect_cb};
        capkit_net_set_callbacks(g, &net, nullptr);
        g_mode_details.start(g);
    }
    const CapkitAllocCallbacks alloc = {video_alloc_cb, video_free_cb, size_cb};
    capkit_set_alloc(g, &alloc, nullptr);
    const CapkitGrabCallbacks grab = {mode_cb, frame_cb, nullptr};
    capkit_set_grab_callbacks(g, &grab, nullptr);
    log_message(AVF_LOG_INFO, "Capkit '%s', device is opened\n", url());
    return 0;
}

int grabber_start()
{
    if (!g_state.grabber)
        return 1;
    {
        std::lock_guard<std::mutex> l(g_state.frame_lock);
        g_state.accepting = true;
    }
    auto started = std::make_shared<bool>(false);
    const bool network = g_state.network;
    const bool heard = run_grabber_call([started, network](CapkitGrabber* g) {
        if (network)
            read_interlacing(g);
        *started = capkit_start(g, k_i420, nullptr);
    });
    if (!heard || !*started) {
        log_message(AVF_LOG_ERR, "Capkit '%s', failed to start video\n", url());
        return 1;
    }
    log_message(AVF_LOG_INFO, "Capkit '%s', video started\n", url());
    return 0;
}

void grabber_stop()
{
    if (!g_state.grabber)
        return;
    {
        std::lock_guard<std::mutex> l(g_state.frame_lock);
        g_state.accepting = false;
    }
    // Closing stops too, without waiting for a request in progress.
    if (!stop_signal_seen())
        capkit_stop(g_state.grabber);
    {
        // The SDK's reader may still be writing into the frame it was
        // given; the channel closes after this. Its reads end within the
        // protocol's reply time-out.
        std::unique_lock<std::mutex> l(g_state.frame_lock);
        if (!g_state.frame_back.wait_for(l, std::chrono::seconds(25), [] { return !g_state.frame_open; }))
            log_message(AVF_LOG_ERR, "Capkit '%s', a frame was not given back\n", url());
    }
    log_message(AVF_LOG_INFO, "Capkit '%s', video stopped\n", url());
    g_state.mode_width = 0;
    g_state.mode_height = 0;
    log_message(AVF_LOG_INFO, "Capkit '%s', device stopped\n", url());
}

void grabber_close()
{
    if (!g_state.grabber)
        return;
    log_message(AVF_LOG_INFO, "Capkit '%s', device closed\n", url());
    capkit_close(g_state.grabber);
    g_mode_details.stop();
    wait_for_calls();
    g_state.grabber = nullptr;
    capkit_deinit();
}

int grabber_has_video()
{
    return 1;
}

int grabber_has_audio()
{
    return 0;
}

int grabber_set_fps(int numerator, int denominator)
{
    if (!g_state.grabber)
        return 1;
    const double rate = denominator ? double(numerator) / double(denominator) : 0.0;
    run_grabber_call([rate](CapkitGrabber* g) { capkit_set_max_fps(g, rate); });
    return 0;
}

int grabber_disconnected()
{
    return g_state.disconnected.load();
}

int grabber_video_size(int* width, int* height)
{
    if (!g_state.grabber)
        return 1;
    auto mode = std::make_shared<CapkitMode>();
    auto found = std::make_shared<bool>(false);
    if (!run_grabber_call([mode, found](CapkitGrabber* g) { *found = capkit_detect_video_mode(g, mode.get()); }) ||
        !*found || mode->width <= 0 || mode->height <= 0)
        return 1;
    *width = mode->width;
    *height = mode->height;
    return 0;
}

} // namespace

const CaptureDeviceType grabber_device_type = {
    CAPTURE_DEVICE_GRABBER, "Capkit input", k_grabber_prefixes, grabber_open, grabber_start, grabber_stop,
    grabber_close, grabber_has_video, grabber_has_audio, grabber_set_fps, grabber_disconnected, grabber_video_size,
    nullptr,
};

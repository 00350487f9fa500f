// The frame-grabber kind ("local:", "net:", "sn:"): a grabber of the SDK,
// whose frames it grabs straight into the channel's frames. The SDK calls
// back from a thread of its own (a local grabber's grab thread, a network
// grabber's connection reader) for a buffer, its size, mode changes, each
// grabbed frame and the buffer's return.
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include <capkit/capkit.h>

#include "core/avfeed_log.h"
#include "core/options.h"
#include "devices/capture_device.h"
#include "devices/frame_path.h"

extern "C" {
#include <libavutil/time.h>
}

namespace {

const char* const k_grabber_prefixes[] = {"local:", "net:", "sn:", nullptr};

const uint32_t k_i420 = 0xA00;
const uint32_t k_yuy2 = 0x100;
// Bit of the current-mode record's last word (property 15) that marks interlacing.
const uint32_t k_interlaced_bit = 0x20;

struct GrabberState {
    CapkitGrabber* grabber = nullptr;
    bool network = false;
    std::string url; // for messages, credentials masked
    std::atomic<int> disconnected{0};
    // Written by the SDK's thread, cleared by the main thread while stopped.
    std::atomic<int> mode_width{0};
    std::atomic<int> mode_height{0};
    std::atomic<int> refresh{0};
    std::atomic<int> interlaced{2};
    // The frame in flight, between the buffer's allocation and its return.
    std::mutex frame_lock;
    int frame_ok = 0;
    int64_t alloc_time = 0;
    bool frame_open = false;
    VideoFrameBuffer buffer{};
};

GrabberState g_state;

const char* url()
{
    return g_state.url.c_str();
}

bool is_network(CapkitGrabber* g)
{
    const uint32_t kind = CAPKIT_KIND(capkit_get_caps(g));
    return kind == CAPKIT_KIND_NETWORK || kind == CAPKIT_KIND_NETWORK2;
}

// Interlacing from the grabber's current-mode details; false when not answered.
bool read_interlacing()
{
    CapkitProperty p;
    memset(&p, 0, sizeof(p));
    p.id = CAPKIT_PROPERTY_CURRENT_MODE;
    if (!capkit_get_property(g_state.grabber, &p)) {
        log_message(AVF_LOG_WARNING, "Capkit '%s', can't get current videomode property\n", url());
        return false;
    }
    g_state.interlaced = (p.value.mode_entry.flags & k_interlaced_bit) ? 1 : 0;
    return true;
}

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
    // A network grabber calls back from the reader of its connection, which
    // alone could bring the property's answer: it is read when the device
    // starts again instead (grabber_start, on the main thread).
    if (!g_state.network)
        read_interlacing();
    log_message(AVF_LOG_NOTICE, "Capkit '%s', Video mode %dx%d@%d%s\n", url(), mode->width, mode->height, mode->rate,
                g_state.interlaced.load() == 1 ? "i" : "p");
    g_state.refresh = mode->rate;
}

uint32_t size_cb(void*, const CapkitRect* crop, int32_t width, int32_t height, uint32_t format)
{
    const uint32_t code = format & 0xFFFF;
    if (code != k_yuy2 && code != k_i420) {
        log_message(AVF_LOG_ERR, "Format %d not supported\n", int(format));
        return 0;
    }
    const int w = crop && crop->width > 0 ? crop->width : width;
    const int h = crop && crop->height > 0 ? crop->height : (height + 1) & ~1;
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
    g_state.frame_ok = 0;
    g_state.alloc_time = av_gettime();
    g_state.buffer = VideoFrameBuffer{};
    g_state.buffer.width = g_state.mode_width.load();
    g_state.buffer.height = g_state.mode_height.load();
    log_message(AVF_LOG_DEBUG, "Capkit '%s', video_alloc_cb %d\n", url(), int(size));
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

int grabber_open(const char* location)
{
    if (g_state.grabber)
        return 0;
    g_state.url = masked_url(location);
    g_state.disconnected = 0;
    capkit_init();
    CapkitGrabber* g = capkit_open_location(location);
    if (!g) {
        log_message(AVF_LOG_ERR, "Capkit '%s' device isn't found\n", url());
        capkit_deinit();
        return 1;
    }
    g_state.grabber = g;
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
            g_state.grabber = nullptr;
            capkit_deinit();
            return 1;
        }
    }
    // Both network kinds lose connections; only they take the callback.
    g_state.network = is_network(g);
    if (g_state.network) {
        const CapkitNetCallbacks net = {nullptr, disconnect_cb};
        capkit_net_set_callbacks(g, &net, nullptr);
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
    if (g_state.network)
        read_interlacing();
    if (!capkit_start(g_state.grabber, k_i420, nullptr)) {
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
    capkit_stop(g_state.grabber);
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
    capkit_set_max_fps(g_state.grabber, denominator ? double(numerator) / double(denominator) : 0.0);
    return 0;
}

int grabber_disconnected()
{
    return g_state.disconnected.load();
}

int grabber_video_size(int* width, int* height)
{
    CapkitMode mode;
    if (!g_state.grabber || !capkit_detect_video_mode(g_state.grabber, &mode) || mode.width <= 0 || mode.height <= 0)
        return 1;
    *width = mode.width;
    *height = mode.height;
    return 0;
}

} // namespace

const CaptureDeviceType grabber_device_type = {
    CAPTURE_DEVICE_GRABBER, "Capkit input", k_grabber_prefixes, grabber_open, grabber_start, grabber_stop,
    grabber_close, grabber_has_video, grabber_has_audio, grabber_set_fps, grabber_disconnected, grabber_video_size,
    nullptr,
};

/*
 * Picks a device kind by URL prefix, opens it, and keeps the one format state shared by the
 * device's threads and the main thread. Calls go open, start, stop, close, and are passed on to
 * the function table of the open kind. Device threads report a new video mode or audio rate, which
 * counts up a requested generation; the main thread reads the format, opens the channel with it
 * and applies it, and until then the change counts as pending. Sizes are checked against a
 * capability model that is built on first use and guarded by its own mutex.
 */
#include "devices/capture_device.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include <morcaps/capabilities.h>

#include "core/avfeed_log.h"
#include "core/input_stats.h"
#include "core/options.h"
#include "devices/format_state.h"
#include "devices/frame_path.h"

extern "C" {
#include <libavutil/error.h>
}

namespace {

const CaptureDeviceType* const k_builtin_kinds[] = {&grabber_device_type, &stream_device_type, &pattern_device_type,
                                                    nullptr};
const CaptureDeviceType* const* g_kinds = k_builtin_kinds;

FormatState g_format;

std::mutex g_model_mutex;
std::unique_ptr<morcaps::Capabilities> g_model;
// Why a model built here has no table, told beside the critical error.
std::string g_model_reason;

const char k_versions_file[] = "/etc/VERSIONS";

// Tells an unreadable versions file from a product without a table. The file is only opened, not
// read: product id 7 gives either the strerror text or "its product id 7 has no capability table".
std::string no_table_reason(int product_id)
{
    std::string need = "the capture-resolution check needs the product id from the line "
                       "DEVICEID=\"<id>\" of ";
    need += k_versions_file;
    FILE* f = fopen(k_versions_file, "r");
    if (!f)
        return need + ", which cannot be read: " + strerror(errno);
    fclose(f);
    return need + "; its product id " + std::to_string(product_id) + " has no capability table";
}

bool has_prefix(const char* url, const char* prefix)
{
    return strncmp(url, prefix, strlen(prefix)) == 0;
}

} // namespace

const FormatState& format_state()
{
    return g_format;
}

void set_capture_device_kinds(const CaptureDeviceType* const* kinds)
{
    g_kinds = kinds ? kinds : k_builtin_kinds;
}

const CaptureDeviceType* current_capture_device()
{
    return g_format.device.load();
}

int capture_device_no_retry()
{
    return g_format.no_retry.load();
}

// Returns 0 with the device stored in g_format, or 1 with none stored, except that a second open
// is refused and leaves the first device in place.
int open_capture_device(const char* url)
{
    if (g_format.device.load()) {
        log_message(AVF_LOG_ERR, "Capture device already opened!\n");
        return 1;
    }
    // Cleared before the kind's open, so a mode or rate reported while it runs is not wiped
    // afterwards.
    g_format.width = 0;
    g_format.height = 0;
    g_format.refresh = 0;
    g_format.audio_rate = 0;
    g_format.video.reset();
    g_format.audio.reset();
    g_format.unsupported_mode = 0;

    const std::string shown = masked_url(url);
    const CaptureDeviceType* chosen = nullptr;
    for (const CaptureDeviceType* const* k = g_kinds; *k; k++) {
        log_message(AVF_LOG_DEBUG, "Trying %s\n", (*k)->name);
        for (const char* const* p = (*k)->prefixes; p && *p; p++) {
            // The break leaves only the prefix loop, so if prefixes of two kinds match, the later
            // kind in the list is used.
            if (has_prefix(url, *p)) {
                chosen = *k;
                break;
            }
        }
    }
    if (!chosen) {
        log_message(AVF_LOG_ERR, "Unknown video device type for '%s'\n", shown.c_str());
        return 1;
    }

    // Stored before open because on_video_mode_changed looks the kind up here; a failed open takes
    // it back.
    g_format.device = chosen;
    log_message(AVF_LOG_DEBUG, "Device in use: '%s'\n", chosen->name);
    int r = chosen->open(url);
    if (r != 0) {
        char text[64];
        av_strerror(r, text, sizeof text);
        input_stats().set_state(INPUT_STATE_ERROR, text);
        log_message(AVF_LOG_DEBUG, "Cannot open device '%s'\n", shown.c_str());
        g_format.device = nullptr;
        if (r == -28)
            g_format.no_retry = 1;
        return 1;
    }

    log_message(AVF_LOG_DEBUG, "Device '%s' opened\n", chosen->name);
    // The size is asked once, and only of a kind that has video and fills the optional slot; it
    // serves both the board and the check below.
    int width = 0, height = 0;
    const bool size_known = chosen->has_video() && chosen->get_video_size &&
                            chosen->get_video_size(&width, &height) == 0;
    if (chosen->has_video()) {
        log_message(AVF_LOG_DEBUG, "Device '%s' has video\n", chosen->name);
        input_stats().video_present();
        if (chosen->type != CAPTURE_DEVICE_STREAM)
            input_stats().set_refresh(0);
        // video_present() resets the resolution; show the size the device knows.
        if (size_known)
            input_stats().set_resolution(width, height);
    } else {
        input_stats().video_absent();
    }
    if (chosen->has_audio()) {
        log_message(AVF_LOG_DEBUG, "Device '%s' has audio\n", chosen->name);
        input_stats().audio_present();
    } else {
        input_stats().audio_absent();
    }

    // A kind reporting 3840x2160 under a 1920x1080 maximum ends here: the board gets the message
    // before it is freed, the device is closed and the caller gets 1.
    if (size_known) {
        char* message = nullptr;
        if (!check_capture_resolution(width, height, &message)) {
            log_message(AVF_LOG_NOTICE, "Resolution %dx%d is not supported. %s\n", width, height, message ? message : "");
            input_stats().set_state(INPUT_STATE_ERROR, message);
            free(message);
            chosen->close();
            // Nothing of the refused device stays on the board but the reason.
            input_stats().video_absent();
            input_stats().audio_absent();
            release_deinterlacer();
            g_format.device = nullptr;
            return 1;
        }
    }
    input_stats().set_state(INPUT_STATE_UP, nullptr);
    return 0;
}

int start_capture_device()
{
    const CaptureDeviceType* d = g_format.device.load();
    if (!d) {
        log_message(AVF_LOG_ERR, "Capture device was not opened!\n");
        return 1;
    }
    if (d->start() != 0) {
        log_message(AVF_LOG_ERR, "Cannot start device '%s'\n", d->name);
        return 1;
    }
    log_message(AVF_LOG_DEBUG, "Device started\n");
    return 0;
}

void stop_capture_device()
{
    const CaptureDeviceType* d = g_format.device.load();
    if (!d)
        return;
    log_message(AVF_LOG_DEBUG, "Stopping device '%s'...\n", d->name);
    d->stop();
    log_message(AVF_LOG_DEBUG, "Device '%s' stopped\n", d->name);
}

void close_capture_device()
{
    const CaptureDeviceType* d = g_format.device.load();
    if (!d)
        return;
    input_stats().video_absent();
    input_stats().audio_absent();
    log_message(AVF_LOG_DEBUG, "Closing device '%s'...\n", d->name);
    // The kind closes while still registered, so a late report from its threads finds it; the
    // deinterlacer's buffer goes only after that, as frames may use it until the device has
    // closed.
    d->close();
    log_message(AVF_LOG_DEBUG, "Device '%s' closed\n", d->name);
    g_format.device = nullptr;
    release_deinterlacer();
    // Left set, this would make capture_device_disconnected go on returning 1 with no device open.
    g_format.unsupported_mode = 0;
}

int capture_device_disconnected()
{
    // Looked at first, so a mode above the maximum counts as a disconnect whatever the kind itself
    // says.
    if (g_format.unsupported_mode.load())
        return 1;
    const CaptureDeviceType* d = g_format.device.load();
    if (d && d->is_disconnected)
        return d->is_disconnected() ? 1 : 0;
    return 0;
}

int set_capture_fps(int numerator, int denominator)
{
    const CaptureDeviceType* d = g_format.device.load();
    if (!d) {
        log_message(AVF_LOG_ERR, "Device isn't opened\n");
        return 1;
    }
    if (!d->set_fps)
        return 0;
    log_message(AVF_LOG_DEBUG, "opened_video_device->avfd_fg_set_fps %d/%d\n", numerator, denominator);
    return d->set_fps(numerator, denominator);
}

void notify_check_value(int value)
{
    const CaptureDeviceType* d = g_format.device.load();
    if (d && d->notify)
        d->notify(value);
}

int on_video_mode_changed(int width, int height, unsigned frame_size, int refresh, int interlaced)
{
    const CaptureDeviceType* d = g_format.device.load();
    input_stats().set_resolution(width, height);
    input_stats().set_interlaced(interlaced);
    if (!d || d->type != CAPTURE_DEVICE_STREAM)
        input_stats().set_refresh(refresh);

    // Done on every report, even with an unchanged size, because interlacing can change by itself.
    configure_deinterlacer(width, height,
                           options().deinterlace && interlaced ? DEINTERLACE_DUPLICATE_FIELDS : DEINTERLACE_DUMMY);

    // The channel carries the picture after rotation: 1920x1080 turned by 90 or 270 degrees
    // becomes 1080x1920, while the board keeps the source's size.
    const bool sideways = options().video_rotation == ROTATION_R90 || options().video_rotation == ROTATION_R270;
    const int cw = sideways ? height : width;
    const int ch = sideways ? width : height;
    log_message(AVF_LOG_INFO, "%s: video mode changed %dx%d -> %dx%d\n", d ? d->name : "", g_format.width.load(),
                g_format.height.load(), cw, ch);

    if (cw != g_format.width.load() || ch != g_format.height.load() || frame_size != g_format.frame_size.load()) {
        // Only one change may be outstanding: with requested 3 and applied 2 the new mode is
        // refused and the stored format stays that of generation 3.
        if (g_format.video.pending()) {
            log_message(AVF_LOG_ERR, "Device: previous video size was not formatted\n");
            return 1;
        }
        g_format.width = cw;
        g_format.height = ch;
        g_format.frame_size = frame_size;
        // Counted up after the fields are stored, so a reader that sees the new generation also
        // sees its format.
        g_format.video.requested.fetch_add(1);
        release_rotation_buffer();
        if (!check_capture_resolution(cw, ch, nullptr))
            g_format.unsupported_mode = 1;
    }
    g_format.refresh = refresh;
    return 0;
}

int on_audio_rate_changed(int rate)
{
    const int old = g_format.audio_rate.load();
    if (rate == old)
        return 0;
    log_message(AVF_LOG_INFO, "Audio rate changed: %d -> %d\n", old, rate);
    if (g_format.audio.pending()) {
        log_message(AVF_LOG_ERR, "Audio was not formatted for new sampling rate %d:%d\n", int(g_format.audio.applied.load()),
                    int(g_format.audio.requested.load()));
        return 1;
    }
    g_format.audio_rate = rate;
    g_format.audio.requested.fetch_add(1);
    return 0;
}

void apply_video_format()
{
    // Only up to the generation whose format the channel was opened with:
    // a change that came in between stays pending.
    const unsigned read = g_format.video.read.load();
    // With read 2 and requested already 3, applied becomes 2 and video_waits() stays true. The
    // comparison keeps applied from going back.
    if (g_format.has_video() && g_format.video.applied.load() < read)
        g_format.video.applied = read;
}

void apply_audio_format()
{
    const unsigned read = g_format.audio.read.load();
    if (g_format.has_audio() && g_format.audio.applied.load() < read)
        g_format.audio.applied = read;
}

int video_format_current()
{
    return g_format.video_waits() ? 0 : 1;
}

int audio_format_current()
{
    return g_format.audio_waits() ? 0 : 1;
}

void get_video_format(int* width, int* height, unsigned* frame_size, int* refresh)
{
    // The generation is taken before the fields: a change in between gives newer fields under an
    // older number and stays pending, whereas the other order could mark a change as read with its
    // old size.
    g_format.video.read = g_format.video.requested.load();
    if (width)
        *width = g_format.width.load();
    if (height)
        *height = g_format.height.load();
    if (frame_size)
        *frame_size = g_format.frame_size.load();
    if (refresh)
        *refresh = g_format.refresh.load();
}

void get_audio_rate(int* rate)
{
    g_format.audio.read = g_format.audio.requested.load();
    if (rate)
        *rate = g_format.audio_rate.load();
}

void set_capability_model(std::unique_ptr<morcaps::Capabilities> model)
{
    std::lock_guard<std::mutex> lock(g_model_mutex);
    g_model = std::move(model);
    // The reason belongs to a model built here, so it goes with the old one; after a null the next
    // check builds the model anew.
    g_model_reason.clear();
}

int check_capture_resolution(int width, int height, char** message)
{
    if (message)
        *message = nullptr;
    std::lock_guard<std::mutex> lock(g_model_mutex);
    try {
        // Built under the lock, so two threads on their first check cannot both build it. An empty
        // name list is explained now, while the product id is at hand.
        if (!g_model) {
            morcaps::DeviceInfo info("");
            g_model = std::make_unique<morcaps::Capabilities>(info);
            if (g_model->names().empty())
                g_model_reason = no_table_reason(info.productId());
        }
        g_model->check(morcaps::Capabilities::CAPTURE_MAXIMUM_RESOLUTION,
                       morcaps::Resolution{width, height});
        return 1;
    } catch (const morcaps::Capabilities::NotSupported& e) {
        // The exception's text ends with this block, so the caller gets its own copy.
        if (message)
            *message = strdup(e.what());
        return 0;
    } catch (const morcaps::Capabilities::NotFound& e) {
        if (g_model_reason.empty())
            log_message(AVF_LOG_CRIT, "avfeed critical error: %s\n", e.what());
        else
            log_message(AVF_LOG_CRIT, "avfeed critical error: %s (%s)\n", e.what(),
                        g_model_reason.c_str());
        exit(-1);
    } catch (const std::exception& e) {
        // The model's own texts of a VERSIONS file it cannot read name the file.
        log_message(AVF_LOG_CRIT, "avfeed critical error: %s\n", e.what());
        exit(-1);
    }
}

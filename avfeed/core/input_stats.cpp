#include "core/input_stats.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <jansson.h>
#include <sysinfo.h>

#include "core/avfeed_log.h"

extern "C" {
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/time.h>
}

namespace {

const int k_prefix_size = 255;
const int k_prefix_max = 248; // leaves room for the suffixes
// The longest prefix plus the longest suffix ("audio/0/channel_layout").
const size_t k_key_size = 512;

InputStats* g_stats = nullptr;

// Writes a compact JSON text and frees it.
void set_json(const char* key, json_t* value)
{
    if (!key || !value)
        return;
    char* text = json_dumps(value, JSON_COMPACT);
    if (text)
        sysinfo_set_string(key, text);
    free(text);
    json_decref(value);
}

json_t* rtp_json(const RtpCounters* r)
{
    json_t* o = json_object();
    json_object_set_new(o, "rtp_packet_expected", json_integer(r->expected_packets));
    json_object_set_new(o, "rtp_packet_received", json_integer(r->received_packets));
    json_object_set_new(o, "rtp_jitter", json_integer(r->jitter));
    json_object_set_new(o, "rtp_packet_loss_ratio", json_real(rtp_loss_ratio(r)));
    return o;
}

} // namespace

double rtp_loss_ratio(const RtpCounters* r)
{
    return r->expected_packets ? 1.0 - double(r->received_packets) / double(r->expected_packets) : 0.0;
}

InputStats& input_stats()
{
    static InputStats inert;
    return g_stats ? *g_stats : inert;
}

void set_input_stats(InputStats* stats)
{
    g_stats = stats;
}

InputStats* InputStats::create(const char* instance)
{
    if (!instance)
        return nullptr;
    InputStats* s = new (std::nothrow) InputStats;
    if (!s)
        return nullptr;
    s->prefix_ = static_cast<char*>(malloc(k_prefix_size));
    if (!s->prefix_) {
        delete s;
        return nullptr;
    }
    int n = snprintf(s->prefix_, k_prefix_size, "inputs/%s/", instance);
    if (n < 0 || n > k_prefix_max) {
        delete s;
        return nullptr;
    }
    s->prefix_length_ = n;
    return s;
}

InputStats::~InputStats()
{
    free(prefix_);
    av_free(level_buffer_);
}

void InputStats::destroy()
{
    if (prefix_) {
        video_absent();
        audio_absent();
        sysinfo_remove(key("state"));
        // The instance's folder itself: the key without its trailing "/".
        std::string folder(prefix_, size_t(prefix_length_ - 1));
        sysinfo_remove(folder.c_str());
    }
    delete this;
}

void InputStats::put(const char* suffix, const char* format, ...)
{
    if (!prefix_)
        return;
    const char* k = key(suffix);
    if (!k)
        return;
    va_list args;
    va_start(args, format);
    char* text = nullptr;
    const int n = vasprintf(&text, format, args);
    va_end(args);
    if (n >= 0)
        sysinfo_set_format(k, "%s", text);
    free(text);
}

const char* InputStats::key(const char* suffix) const
{
    static thread_local char buffer[k_key_size];
    int n = snprintf(buffer, sizeof buffer, "%s%s", prefix_, suffix);
    if (n < 0 || size_t(n) >= sizeof buffer)
        return nullptr;
    return buffer;
}

void InputStats::set_state(int kind, const char* reason)
{
    if (!prefix_)
        return;
    const char* k = key("state");
    if (!k)
        return;
    const char* word = kind == INPUT_STATE_UP ? "up" : kind == INPUT_STATE_ERROR ? "error" : nullptr;
    if (!word) {
        sysinfo_remove(k);
        return;
    }
    if (reason && *reason)
        sysinfo_set_format(k, "%s: %s", word, reason);
    else
        sysinfo_set_string(k, word);
}

void InputStats::video_present()
{
    if (!prefix_)
        return;
    sysinfo_set_string(key("video/0/resolution"), "0x0");
    sysinfo_set_string(key("video/0/fps"), "0.000");
}

void InputStats::video_absent()
{
    if (!prefix_)
        return;
    static const char* const keys[] = {"video/0/vrr",   "video/0/resolution", "video/0/fps",
                                       "video/0/input_fps", "video/0/codec", "video/0/bitrate",
                                       "video/0/statistics", "video/0/interlaced", "video/0", "video"};
    for (const char* k : keys)
        sysinfo_remove(key(k));
}

void InputStats::audio_absent()
{
    if (!prefix_)
        return;
    static const char* const keys[] = {"audio/0/codec",  "audio/0/bitrate",        "audio/0/statistics",
                                       "audio/0/levels", "audio/0/channel_layout", "audio/0/sample_rate",
                                       "audio/0",        "audio"};
    for (const char* k : keys)
        sysinfo_remove(key(k));
    // The level fields go with the buffer, so the next block starts afresh.
    clear_levels();
}

void InputStats::clear_levels()
{
    av_freep(&level_buffer_);
    window_ = 0;
    filled_ = 0;
    rate_ = 0;
    channels_ = 0;
}

void InputStats::audio_present()
{
    if (!prefix_)
        return;
    if (rate_ != 0 || channels_ != 2) {
        clear_levels();
        write_levels(nullptr, 0, 2);
    }
    if (level_buffer_ && window_ > 0 && filled_ >= window_) {
        measure(level_buffer_, int(window_), channels_);
        filled_ = 0;
    }
}

void InputStats::set_resolution(int width, int height)
{
    put("video/0/resolution", "%dx%d", width, height);
}

void InputStats::set_fps(double value)
{
    put("video/0/fps", "%2.3f", value);
}

void InputStats::set_input_fps(double value)
{
    put("video/0/input_fps", "%2.3f", value);
}

void InputStats::set_refresh(int value)
{
    put("video/0/vrr", "%2.1f", value / 1000.0);
}

void InputStats::set_interlaced(int value)
{
    put("video/0/interlaced", "%d", value);
}

void InputStats::set_video_codec(const char* name)
{
    if (prefix_)
        sysinfo_set_string(key("video/0/codec"), name ? name : "");
}

void InputStats::set_video_bitrate(int value)
{
    put("video/0/bitrate", "%d", value);
}

void InputStats::set_audio_bitrate(int value)
{
    put("audio/0/bitrate", "%d", value);
}

void InputStats::set_video_statistics(const RtpCounters* counters)
{
    if (prefix_ && counters)
        set_json(key("video/0/statistics"), rtp_json(counters));
}

void InputStats::set_audio_statistics(const RtpCounters* counters)
{
    if (prefix_ && counters)
        set_json(key("audio/0/statistics"), rtp_json(counters));
}

void InputStats::set_audio_stream(const char* codec, int sample_rate, const char* channel_layout)
{
    if (!prefix_)
        return;
    sysinfo_set_string(key("audio/0/codec"), codec ? codec : "");
    sysinfo_set_string(key("audio/0/channel_layout"), channel_layout ? channel_layout : "");
    sysinfo_set_integer(key("audio/0/sample_rate"), sample_rate);
}

void InputStats::set_clock_sync(int synchronised, long offset)
{
    if (!prefix_)
        return;
    sysinfo_set_string(key("clock_sync"), (synchronised & 0xff) ? "true" : "false");
    sysinfo_set_format(key("clock_offset"), "%ld", offset);
}

void InputStats::write_levels(const int16_t* samples, int frames, int channels)
{
    float values[2 * AV_AUDIO_LEVEL_MAX_CHANNELS];
    json_t* o = json_object();
    if (channels > 0 && av_audio_level_calc(samples, frames, channels, AV_AUDIO_LEVEL_S16, values) == 0) {
        json_t* rms = json_array();
        json_t* peak = json_array();
        const int n = std::min(channels, int(AV_AUDIO_LEVEL_MAX_CHANNELS));
        for (int c = 0; c < n; c++) {
            json_array_append_new(rms, json_real(values[c]));
            json_array_append_new(peak, json_real(values[AV_AUDIO_LEVEL_MAX_CHANNELS + c]));
        }
        json_object_set_new(o, "rms", rms);
        json_object_set_new(o, "peak", peak);
    }
    set_json(key("audio/0/levels"), o);
}

void InputStats::measure(const int16_t* samples, int frames, int channels)
{
    write_levels(samples, frames, channels);
}

void InputStats::add_audio_samples(const int16_t* samples, int64_t frames, int rate, int channels)
{
    if (!prefix_ || !samples || frames < 0)
        return;
    if (rate != rate_ || channels != channels_) {
        clear_levels();
        const int64_t window = rate > 0 && channels > 0 ? av_rescale(200000, rate, 1000000) : 0;
        if (window > 0)
            level_buffer_ = static_cast<int16_t*>(av_calloc(size_t(window) * size_t(channels), sizeof(int16_t)));
        if (level_buffer_) {
            window_ = window;
            rate_ = rate;
            channels_ = channels;
        } else {
            write_levels(nullptr, 0, channels);
            return;
        }
    }
    const size_t ch = size_t(channels);
    if (frames >= window_ && filled_ == 0) {
        measure(samples + size_t(frames - window_) * ch, int(window_), channels);
        return;
    }
    int64_t n = std::min(window_ - filled_, frames);
    memcpy(level_buffer_ + size_t(filled_) * ch, samples, size_t(n) * ch * sizeof(int16_t));
    samples += size_t(n) * ch;
    frames -= n;
    filled_ += n;
    if (filled_ < window_)
        return;
    measure(level_buffer_, int(window_), channels);
    filled_ = 0;
    n = std::min(frames, window_);
    memcpy(level_buffer_, samples, size_t(n) * ch * sizeof(int16_t));
    filled_ = n;
}

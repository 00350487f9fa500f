/*
 * Carries pictures from the device into shared-memory channel slots and publishes them.
 * open_video_frame takes a slot and points the buffer at where the device must write;
 * close_video_frame then deinterlaces, rotates, adds the configured delay to the time and
 * publishes the slot or gives it back, so each successful open needs its close. Between the two,
 * the slot, the rotation buffer and the deinterlacer are file-level state, so one video frame is
 * in work at a time. Audio blocks take a shorter way, held back by the same pending format
 * changes. Rate counters live under their own mutex.
 */
#include "devices/frame_path.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include <ffext.h>
#include <kslcom.h>

#include "core/avfeed_log.h"
#include "core/input_stats.h"
#include "core/options.h"
#include "core/timestamps.h"
#include "devices/format_state.h"

extern "C" {
#include <libavutil/mem.h>
}

namespace {

struct DeinterlaceMethod;

struct Deinterlacer {
    int width;
    int height;
    uint8_t* input;
    unsigned frame_size;
    uint8_t* output;
    unsigned output_size;
    uint8_t* own_buffer;
    unsigned own_buffer_size;
    const DeinterlaceMethod* method;
};

// Null slots are skipped by the callers. Per frame the order is prepare, which may redirect the
// data pointer, then set_output unless the picture is turned sideways, then process.
struct DeinterlaceMethod {
    const char* name;
    void (*init)(Deinterlacer* d, int width, int height);
    void (*prepare)(Deinterlacer* d, uint8_t** data, unsigned size, uint8_t* target, unsigned target_size);
    void (*process)(Deinterlacer* d);
    void (*deinit)(Deinterlacer* d);
    void (*set_output)(Deinterlacer* d, uint8_t* pointer, unsigned size);
};

Deinterlacer g_deinterlacer;

// The device writes straight to the target: the channel slot, or the rotation buffer for a
// sideways turn. The output is recorded because close_video_frame takes it as the source of that
// turn.
void dummy_prepare(Deinterlacer* d, uint8_t** data, unsigned, uint8_t* target, unsigned target_size)
{
    d->output = target;
    d->output_size = target_size;
    *data = target;
}

void duplicate_init(Deinterlacer* d, int width, int height)
{
    if (width == 0 && height == 0)
        return;
    d->width = width;
    d->height = height;
    // An I420 picture is a full luma plane and two quarter-size chroma planes, so 720x576 takes
    // 720 * 3 * 576 / 2 = 622080 bytes.
    d->frame_size = unsigned(width) * 3u * unsigned(height) / 2u;
    d->own_buffer = static_cast<uint8_t*>(av_mallocz(d->frame_size));
    d->own_buffer_size = d->own_buffer ? d->frame_size : 0;
}

// The target is ignored: the device keeps writing to the channel slot, and the result goes to the
// own buffer unless set_output later points it at the slot itself.
void duplicate_prepare(Deinterlacer* d, uint8_t** data, unsigned, uint8_t*, unsigned)
{
    d->input = *data;
    d->output = d->own_buffer;
    d->output_size = d->own_buffer_size;
}

// Keeps the first field and shows each of its lines twice.
void duplicate_process(Deinterlacer* d)
{
    if (!d->input || !d->output || d->output_size != d->frame_size)
        return;
    const size_t w = size_t(d->width), h = size_t(d->height);
    const size_t half = h / 2, cw = w / 2;
    const uint8_t* in = d->input;
    uint8_t* out = d->output;
    // With 8 lines, 0, 2, 4 and 6 are copied to 0-1, 2-3, 4-5 and 6-7. The output may be the input
    // itself; the even lines then stay, and memmove copes with equal addresses.
    for (size_t i = 0; i < half; i++) {
        memmove(out + 2 * i * w, in + 2 * i * w, w);
        memmove(out + (2 * i + 1) * w, in + 2 * i * w, w);
    }
    const size_t luma = w * h, chroma = cw * half;
    for (int plane = 0; plane < 2; plane++) {
        const uint8_t* cin = in + luma + size_t(plane) * chroma;
        uint8_t* cout = out + luma + size_t(plane) * chroma;
        for (size_t i = 0; i < half; i += 2) {
            memmove(cout + i * cw, cin + i * cw, cw);
            // With an odd number of chroma lines the last one has no partner.
            if (i + 1 < half)
                memmove(cout + (i + 1) * cw, cin + i * cw, cw);
        }
    }
}

void duplicate_deinit(Deinterlacer* d)
{
    av_freep(&d->own_buffer);
    d->own_buffer_size = 0;
}

// Used for 0 and 180 degrees, so the work is done in place in the slot; a sideways turn keeps the
// own buffer, as it needs a source apart from the slot.
void duplicate_set_output(Deinterlacer* d, uint8_t* pointer, unsigned size)
{
    d->output = pointer;
    d->output_size = size;
}

const DeinterlaceMethod k_dummy = {"Dummy", nullptr, dummy_prepare, nullptr, nullptr, nullptr};
const DeinterlaceMethod k_duplicate_fields = {"Duplicate fields", duplicate_init, duplicate_prepare,
                                              duplicate_process, duplicate_deinit, duplicate_set_output};

// The slot of the frame in work, kept because prepare may point data[0] elsewhere.
uint8_t* g_channel_frame = nullptr;
uint8_t* g_rotation_buffer = nullptr;
std::atomic<int> g_channel_width{0};
std::atomic<int> g_channel_height{0};

shm_writer_t* g_writer = nullptr;
// Added to every video / audio timestamp, microseconds.
std::atomic<int64_t> g_video_delay{0};
std::atomic<int64_t> g_audio_delay{0};

std::mutex g_rate_mutex;
AVRateCounter* g_output_rate = nullptr;
AVRateCounter* g_input_rate = nullptr;

bool rotated_sideways()
{
    return options().video_rotation == ROTATION_R90 || options().video_rotation == ROTATION_R270;
}

unsigned frame_bytes(const VideoFrameBuffer* buffer)
{
    return unsigned(buffer->width) * unsigned(buffer->height) * 3u / 2u;
}

kslcom_image i420_image(uint8_t* data, unsigned size, const VideoFrameBuffer* buffer)
{
    kslcom_image image;
    image.data = data;
    image.size = size;
    image.width = buffer->width;
    image.height = buffer->height;
    image.format = KSLCOM_I420;
    return image;
}

// Gives the slot back unpublished; data[0] must point at the slot again.
void cancel_frame(VideoFrameBuffer* buffer)
{
    if (g_channel_frame)
        buffer->data[0] = g_channel_frame;
    g_channel_frame = nullptr;
    shm_writer_cancel_video_buffer(g_writer, buffer);
}

} // namespace

void set_channel_writer(shm_writer_t* writer)
{
    g_writer = writer;
}

void set_video_delay(int64_t microseconds)
{
    g_video_delay = microseconds;
}

void set_audio_delay(int64_t microseconds)
{
    g_audio_delay = microseconds;
}

void configure_deinterlacer(int width, int height, int mode)
{
    // The old method must free its buffer before the struct is wiped, since the pointer would be
    // lost.
    release_deinterlacer();
    g_deinterlacer = Deinterlacer{};
    // Any other mode leaves no method, and frames then go the way of k_dummy.
    if (mode == DEINTERLACE_DUMMY)
        g_deinterlacer.method = &k_dummy;
    else if (mode == DEINTERLACE_DUPLICATE_FIELDS)
        g_deinterlacer.method = &k_duplicate_fields;
    if (g_deinterlacer.method && g_deinterlacer.method->init)
        g_deinterlacer.method->init(&g_deinterlacer, width, height);
}

void release_deinterlacer()
{
    if (g_deinterlacer.method && g_deinterlacer.method->deinit)
        g_deinterlacer.method->deinit(&g_deinterlacer);
}

const char* deinterlacer_method_name()
{
    return g_deinterlacer.method ? g_deinterlacer.method->name : nullptr;
}

// Needed when the size changes: open_video_frame allocates only when there is no buffer, so one
// left from a smaller size would be overrun.
void release_rotation_buffer()
{
    av_freep(&g_rotation_buffer);
}

void set_channel_video_size(int width, int height)
{
    g_channel_width.store(width);
    g_channel_height.store(height);
}

// Spreads a grab with fewer lines than the buffer into full-height planes, in place; false only
// when length exceeds the frame. For 1920x1088 and 3110400 bytes, pair is 5760 and rows 1080, so 8
// luma lines and 4 lines of each chroma plane are filled.
bool fit_grabbed_i420(VideoFrameBuffer* buffer, uint64_t length)
{
    const uint64_t w = uint64_t(buffer->width > 0 ? buffer->width : 0);
    const uint64_t h = uint64_t(buffer->height > 0 ? buffer->height : 0);
    const uint64_t full = frame_bytes(buffer);
    if (length == full)
        return true;
    if (length > full)
        return false;
    const uint64_t pair = w * 3; // two lines of luma and one of each chroma plane
    // Another short layout is not one this can place: it goes as it came.
    if (w == 0 || w % 2 || h % 2 || length % pair)
        return true;
    const uint64_t rows = length / pair * 2, cw = w / 2, rc = rows / 2, hc = h / 2;
    uint8_t* p = buffer->data[0];
    // V first: its place is the farthest, and moving it frees U's.
    memmove(p + w * h + cw * hc, p + w * rows + cw * rc, cw * rc);
    memmove(p + w * h, p + w * rows, cw * rc);
    // Filled after the moves, because this stretch held chroma until then; 16 and 128 give black
    // in limited-range YUV.
    memset(p + w * rows, 16, w * (h - rows));
    memset(p + w * h + cw * rc, 128, cw * (hc - rc));
    memset(p + w * h + cw * hc + cw * rc, 128, cw * (hc - rc));
    return true;
}

// Returns 0 with a slot taken and data[0] set for the device, or non-zero with no slot held, in
// which case close_video_frame must not follow.
int open_video_frame(VideoFrameBuffer* buffer)
{
    if (format_state().video_waits()) {
        log_message(AVF_LOG_INFO, "Video is not formatted\n");
        return 1;
    }
    if (!g_writer) {
        log_message(AVF_LOG_WARNING, "SHM writer does not exist\n");
        return 1;
    }
    // A frame of another size than the open channel would not fit its slot.
    int cw = rotated_sideways() ? buffer->height : buffer->width;
    int ch = rotated_sideways() ? buffer->width : buffer->height;
    if (buffer->width <= 0 || buffer->height <= 0 || cw != g_channel_width.load() || ch != g_channel_height.load()) {
        log_message(AVF_LOG_INFO, "Video frame %dx%d does not fit the channel %dx%d\n", buffer->width, buffer->height,
                    g_channel_width.load(), g_channel_height.load());
        return 1;
    }
    // Its own buffer has the size of the last mode, which may have been refused.
    if (g_deinterlacer.method == &k_duplicate_fields &&
        (g_deinterlacer.width != buffer->width || g_deinterlacer.height != buffer->height)) {
        log_message(AVF_LOG_INFO, "Video frame %dx%d does not fit the deinterlacer %dx%d\n", buffer->width, buffer->height,
                    g_deinterlacer.width, g_deinterlacer.height);
        return 1;
    }
    int r = shm_writer_open_video_buffer(g_writer, buffer);
    if (r != 0)
        return r;

    const unsigned size = frame_bytes(buffer);
    g_channel_frame = buffer->data[0];
    uint8_t* target = g_channel_frame;
    if (rotated_sideways()) {
        if (!g_rotation_buffer)
            g_rotation_buffer = static_cast<uint8_t*>(av_malloc(size));
        if (!g_rotation_buffer) {
            log_message(AVF_LOG_ERR, "Cannot allocate the rotation buffer\n");
            cancel_frame(buffer);
            return 1;
        }
        target = g_rotation_buffer;
    }
    const DeinterlaceMethod* method = g_deinterlacer.method ? g_deinterlacer.method : &k_dummy;
    if (method->prepare)
        method->prepare(&g_deinterlacer, &buffer->data[0], size, target, size);
    return 0;
}

// With ok 0 the slot is given back and the result is still 0; 1 means a finished frame was not
// published.
int close_video_frame(VideoFrameBuffer* buffer, int ok, int64_t timestamp)
{
    if (!ok) {
        cancel_frame(buffer);
        return 0;
    }
    const unsigned size = frame_bytes(buffer);
    const DeinterlaceMethod* method = g_deinterlacer.method ? g_deinterlacer.method : &k_dummy;
    switch (options().video_rotation) {
    case ROTATION_R0:
    case ROTATION_R180:
        if (method->set_output)
            method->set_output(&g_deinterlacer, buffer->data[0], size);
        if (method->process)
            method->process(&g_deinterlacer);
        if (options().video_rotation == ROTATION_R180) {
            kslcom_image image = i420_image(buffer->data[0], size, buffer);
            if (!kslcom_rotate180(&image)) {
                log_message(AVF_LOG_ERR, "Device can't rotate image on 180\n");
                cancel_frame(buffer);
                return 1;
            }
        }
        break;
    default: {
        if (method->process)
            method->process(&g_deinterlacer);
        // This is the rotation buffer with the dummy method and the own buffer with field
        // doubling, so source and slot differ. It is null if the own buffer could not be
        // allocated, which the test below catches.
        uint8_t* source = g_deinterlacer.output;
        kslcom_image src = i420_image(source, size, buffer);
        kslcom_image dst = i420_image(g_channel_frame, size, buffer);
        buffer->data[0] = g_channel_frame;
        if (!source || !kslcom_rotate90(&dst, &src, options().video_rotation == ROTATION_R90)) {
            log_message(AVF_LOG_ERR, "Device can't rotate image on 90\n");
            cancel_frame(buffer);
            return 1;
        }
        break;
    }
    }
    int64_t stamped;
    // Checked before anything is published: 1000000 with a delay of -40000 is stamped 960000,
    // while a sum outside the usable range drops the frame.
    if (!combine_timestamp(timestamp, g_video_delay.load(), 0, &stamped)) {
        log_message(AVF_LOG_INFO, "Video frame time %lld with the delay cannot be represented, frame dropped\n",
                    (long long)timestamp);
        cancel_frame(buffer);
        return 1;
    }
    // From here on the slot goes back to the writer by closing, so it must no longer be cancelled.
    g_channel_frame = nullptr;
    tick_output_rate(stamped);
    buffer->timestamp = stamped;
    return shm_writer_close_video_buffer(g_writer, buffer) != 0 ? 1 : 0;
}

int write_audio_block(const int16_t* samples, int frames, int64_t timestamp)
{
    // A pending video change holds sound back too, since the channel waits to be reopened.
    if (format_state().video_waits())
        return 1;
    if (format_state().audio_waits())
        return 1;
    if (!g_writer)
        return 1;
    int64_t stamped;
    if (!combine_timestamp(timestamp, g_audio_delay.load(), 0, &stamped)) {
        log_message(AVF_LOG_INFO, "Audio block time %lld with the delay cannot be represented, block dropped\n",
                    (long long)timestamp);
        return 1;
    }
    input_stats().add_audio_samples(samples, frames, format_state().audio_rate.load(), 2);
    shm_writer_write_audio_buffer(g_writer, samples, frames, stamped);
    return 0;
}

void open_rate_counters()
{
    // Called before the lock is taken: close_rate_counters locks the same mutex, and one thread
    // may not lock a std::mutex twice.
    close_rate_counters();
    std::lock_guard<std::mutex> lock(g_rate_mutex);
    g_output_rate = av_rate_counter_alloc(150);
    g_input_rate = av_rate_counter_alloc(150);
}

void close_rate_counters()
{
    // Counters are destroyed and their pointers nulled under one lock, so a tick or a read from
    // another thread finds a live counter or none.
    std::lock_guard<std::mutex> lock(g_rate_mutex);
    av_rate_counter_destroy(g_output_rate);
    av_rate_counter_destroy(g_input_rate);
    g_output_rate = nullptr;
    g_input_rate = nullptr;
}

void tick_output_rate(int64_t timestamp)
{
    std::lock_guard<std::mutex> lock(g_rate_mutex);
    if (g_output_rate)
        av_rate_counter_add_tick(g_output_rate, timestamp);
}

void tick_input_rate(int64_t timestamp)
{
    std::lock_guard<std::mutex> lock(g_rate_mutex);
    if (g_input_rate)
        av_rate_counter_add_tick(g_input_rate, timestamp);
}

double output_rate()
{
    std::lock_guard<std::mutex> lock(g_rate_mutex);
    return g_output_rate ? av_rate_counter_get_interval(g_output_rate, 5000000) : 0.0;
}

double input_rate()
{
    std::lock_guard<std::mutex> lock(g_rate_mutex);
    return g_input_rate ? av_rate_counter_get_interval(g_input_rate, 5000000) : 0.0;
}

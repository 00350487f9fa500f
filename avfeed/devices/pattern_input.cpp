/*
 * Generates test pictures and a tone that alternates with silence, each on its own thread, and
 * hands them to the shared frame path. pattern_open picks a table entry, pattern_start launches
 * the threads, and pattern_stop clears their flags and joins them. The two are tied by
 * g_audio_time, a count of samples: the audio thread advances it, and the video thread derives the
 * radar line and the odd or even second from it.
 */
#include "devices/pattern_input.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include <unistd.h>

#include "core/avfeed_log.h"
#include "devices/capture_device.h"
#include "devices/frame_path.h"

extern "C" {
#include <libavutil/time.h>
}

namespace {

// One full swing of the tone: nine samples at 11025 Hz repeat 1225 times a second.
const int16_t k_tone[9] = {0, 2587, 4011, 3631, 1617, -1123, -3359, -4084, -2972};

std::atomic<int> g_pattern{3}; // checker
std::atomic<int> g_frame_rate{1};
std::atomic<int> g_video_running{0};
std::atomic<int> g_audio_running{0};
std::atomic<uint64_t> g_audio_time{0};
uint64_t g_noise[3] = {123456789, 362436069, 521288629};
int g_wait_count = 0;

std::thread g_video_thread;
std::thread g_audio_thread;

// The chroma planes follow the luma directly, each a quarter of its size: 320x160 gives 51200 luma
// bytes, then 12800 and 12800. 128 in both means no colour.
void fill_chroma(uint8_t* picture, int width, int height, uint8_t u, uint8_t v)
{
    const size_t luma = size_t(width) * size_t(height), quarter = luma / 4;
    memset(picture + luma, u, quarter);
    memset(picture + luma + quarter, v, quarter);
}

void draw_black(uint8_t* picture, int width, int height, int)
{
    memset(picture, 0, size_t(width) * size_t(height));
    fill_chroma(picture, width, height, 128, 128);
}

void draw_white(uint8_t* picture, int width, int height, int)
{
    memset(picture, 255, size_t(width) * size_t(height));
    fill_chroma(picture, width, height, 128, 128);
}

void draw_radar(uint8_t* picture, int width, int height, int odd_second)
{
    const size_t w = size_t(width);
    if (odd_second) {
        for (int y = 0; y < height; y++)
            memset(picture + size_t(y) * w, (y % 2 == 0) ? uint8_t(y) : 64, w);
        fill_chroma(picture, width, height, 64, 191);
    } else {
        memset(picture, 0, w * size_t(height));
        fill_chroma(picture, width, height, 128, 128);
    }
    // A line that crosses the picture once a second.
    const uint64_t x = uint64_t(width) * (g_audio_time.load() % PATTERN_AUDIO_RATE) / PATTERN_AUDIO_RATE;
    // The column stays inside the row: the remainder is at most 11024, and 320 * 11024 / 11025
    // gives 319.
    for (int y = 0; y < height; y++)
        picture[size_t(y) * w + x] = 255;
}

void draw_checker(uint8_t* picture, int width, int height, int)
{
    // Bit 4 of x ^ y makes squares of 16 pixels: (16, 0) gives 16 and is white, (16, 16) gives 0
    // and is black.
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            picture[size_t(y) * size_t(width) + size_t(x)] = ((x ^ y) & 0x10) ? 255 : 0;
    fill_chroma(picture, width, height, 128, 128);
}

void draw_noise(uint8_t* picture, int width, int height, int)
{
    // References, so the state outlives the call and the next picture continues the sequence
    // instead of repeating this one.
    uint64_t& x = g_noise[0];
    uint64_t& y = g_noise[1];
    uint64_t& z = g_noise[2];
    const size_t n = size_t(width) * size_t(height);
    for (size_t i = 0; i < n; i++) {
        x ^= x << 16;
        x ^= x >> 5;
        const uint64_t t = x ^ (x << 1);
        const uint64_t nz = t ^ y ^ z;
        x = y;
        y = z;
        z = nz;
        picture[i] = uint8_t(z);
    }
    fill_chroma(picture, width, height, 128, 128);
}

// Sleeps up to `us` microseconds, waking early once `flag` is cleared.
void sleep_while(const std::atomic<int>& flag, int64_t us)
{
    const int64_t until = av_gettime_relative() + us;
    // Slices of at most 50 ms bound how late a cleared flag is noticed, and so how long
    // pattern_stop waits for this sleep.
    while (flag.load()) {
        const int64_t left = until - av_gettime_relative();
        if (left <= 0)
            break;
        av_usleep(unsigned(left > 50000 ? 50000 : left));
    }
}

void video_thread()
{
    log_message(AVF_LOG_INFO, "fake frames generator thread started\n");
    VideoFrameBuffer buffer{};
    while (g_video_running.load()) {
        buffer.width = PATTERN_WIDTH;
        buffer.height = PATTERN_HEIGHT;
        if (open_video_frame(&buffer) != 0) {
            sleep_while(g_video_running, 200000);
            continue;
        }
        const int odd = int((g_audio_time.load() / PATTERN_AUDIO_RATE) % 2);
        pattern_table[g_pattern.load()].draw(buffer.data[0], PATTERN_WIDTH, PATTERN_HEIGHT, odd);
        if (close_video_frame(&buffer, 1, av_gettime()) != 0)
            break;
        const int rate = g_frame_rate.load() > 0 ? g_frame_rate.load() : 1;
        sleep_while(g_video_running, 1000000 / rate);
        // Without an audio thread the clock would stand still, and the radar line with it. At 25
        // frames a second each picture adds 11025 / 25 = 441 samples.
        if (!g_audio_running.load())
            g_audio_time += PATTERN_AUDIO_RATE / rate;
    }
}

void audio_thread()
{
    const int64_t start = av_gettime_relative();
    g_audio_time = 0;
    int tone_position = 0;
    int16_t block[PATTERN_AUDIO_BLOCK * 2];
    // Pacing compares the time generated with the time elapsed. After one block of 200 samples the
    // clock stands at 18140 us, so the next waits until more than that has passed; a thread that
    // fell behind writes without sleeping until it has caught up.
    while (g_audio_running.load()) {
        const uint64_t time = g_audio_time.load();
        const int64_t now = av_gettime_relative();
        // Ahead of real time: compare in microseconds, not whole seconds.
        if (int64_t(time * 1000000 / PATTERN_AUDIO_RATE) >= now - start) {
            if (++g_wait_count >= 50) {
                printf("audio sleeps too long: audio_time=%lu, now=%lu, start_time=%lu, real_time=%0.3f\n",
                       (unsigned long)time, (unsigned long)now, (unsigned long)start, (now - start) / 1000000.0);
                fflush(stdout);
                g_wait_count = 0;
            }
            av_usleep(10000);
            continue;
        }
        g_wait_count = 0;
        pattern_audio_block(block, time, &tone_position);
        g_audio_time = time + PATTERN_AUDIO_BLOCK;
        write_audio_block(block, PATTERN_AUDIO_BLOCK, av_gettime());
    }
}

void start_generator(std::thread& thread, std::atomic<int>& running, void (*body)(), const char* kind)
{
    // A thread that ended by itself is still joinable, so a new one starts only after pattern_stop
    // has joined it.
    if (thread.joinable())
        return;
    // Raised here, not in the thread, so a stop that comes first is not lost.
    running = 1;
    try {
        thread = std::thread(body);
    } catch (const std::exception&) {
        // Lowered again so that the video thread moves the clock itself when the audio thread
        // could not start.
        running = 0;
        log_message(AVF_LOG_ERR, "can't start thread for fake %s stream\n", kind);
    }
}

int pattern_has_media()
{
    return 1;
}

void pattern_close() {}

int pattern_video_size(int* width, int* height)
{
    *width = PATTERN_WIDTH;
    *height = PATTERN_HEIGHT;
    return 0;
}

const char* const k_pattern_prefixes[] = {"fake:", nullptr};

} // namespace

// g_pattern is an index into this table, and its initial 3 must keep pointing at checker if the
// order changes.
const PatternEntry pattern_table[5] = {
    {"black", draw_black}, {"white", draw_white}, {"radar", draw_radar}, {"checker", draw_checker},
    {"noise", draw_noise},
};

void pattern_audio_block(int16_t* block, uint64_t audio_time, int* tone_position)
{
    // Decided once per block, from its first sample: the block at 11000 is silent throughout
    // although it reaches into second 1, and the one at 11200 starts the tone.
    const bool tone = (audio_time / PATTERN_AUDIO_RATE) % 2 == 1;
    if (!tone)
        *tone_position = 0;
    // Both channels carry the same signal: the block holds all the frames it announces.
    for (int i = 0; i < PATTERN_AUDIO_BLOCK; i++) {
        int16_t value = 0;
        if (tone) {
            value = k_tone[*tone_position];
            *tone_position = (*tone_position + 1) % 9;
        }
        block[2 * i] = value;
        block[2 * i + 1] = value;
    }
}

int pattern_open(const char* url)
{
    const char prefix[] = "fake:";
    if (strlen(url) < 7)
        log_message(AVF_LOG_ERR, "Please specify pattern name: %s<pattern name>\n", prefix);
    const char* name = url + (strncmp(url, prefix, 5) == 0 ? 5 : 0);
    bool found = false;
    for (int i = 0; i < 5; i++) {
        if (strcmp(name, pattern_table[i].name) == 0) {
            g_pattern = i;
            found = true;
            break;
        }
    }
    // An unknown name does not fail the open: the pattern selected before stays, checker at first,
    // and the result is still 0.
    if (!found)
        log_message(AVF_LOG_ERR, "Unknown pattern %s\n", url);
    on_video_mode_changed(PATTERN_WIDTH, PATTERN_HEIGHT, PATTERN_WIDTH * PATTERN_HEIGHT * 3 / 2,
                          g_frame_rate.load() * 1000, 0);
    on_audio_rate_changed(PATTERN_AUDIO_RATE);
    return 0;
}

int pattern_start()
{
    start_generator(g_video_thread, g_video_running, video_thread, "video");
    start_generator(g_audio_thread, g_audio_running, audio_thread, "audio");
    return 0;
}

void pattern_stop()
{
    // The flag must fall before the join, which would otherwise wait on a loop that keeps running.
    g_video_running = 0;
    if (g_video_thread.joinable())
        g_video_thread.join();
    g_audio_running = 0;
    if (g_audio_thread.joinable())
        g_audio_thread.join();
}

int pattern_set_fps(int numerator, int denominator)
{
    // The fraction is dropped: 30000/1001 gives 29. A zero denominator, or one not below the
    // numerator as in 1/1, sets one frame a second and returns 1.
    if (denominator != 0 && denominator < numerator) {
        g_frame_rate = numerator / denominator;
        return 0;
    }
    g_frame_rate = 1;
    return 1;
}

const char* pattern_current_name()
{
    return pattern_table[g_pattern.load()].name;
}

int pattern_frame_rate()
{
    return g_frame_rate.load();
}

const CaptureDeviceType pattern_device_type = {
    CAPTURE_DEVICE_PATTERN, "fake stream", k_pattern_prefixes, pattern_open, pattern_start, pattern_stop,
    pattern_close, pattern_has_media, pattern_has_media, pattern_set_fps, nullptr, pattern_video_size, nullptr,
};

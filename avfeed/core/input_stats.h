// The input's state and statistics under "inputs/<instance>/" on the
// status board.
#pragma once

#include <cstdint>

#include <ffext.h>

// Filled by av_get_stream_statistics.
typedef AVStreamStatistics RtpCounters;

// 1 - received / expected, or 0 when nothing was expected.
double rtp_loss_ratio(const RtpCounters* counters);

enum InputState { INPUT_STATE_UP = 1, INPUT_STATE_ERROR = 2 };

class InputStats {
public:
    // Null when the instance is null, memory runs out or the prefix does not fit.
    static InputStats* create(const char* instance);
    // Removes the instance's subtree and frees the object.
    void destroy();

    void set_state(int kind, const char* reason);
    void video_present();
    void video_absent();
    void audio_present();
    void audio_absent();
    void set_resolution(int width, int height);
    void set_fps(double value);
    void set_input_fps(double value);
    void set_refresh(int value);
    void set_interlaced(int value);
    void set_video_codec(const char* name);
    void set_video_bitrate(int value);
    void set_audio_bitrate(int value);
    void set_video_statistics(const RtpCounters* counters);
    void set_audio_statistics(const RtpCounters* counters);
    void set_audio_stream(const char* codec, int sample_rate, const char* channel_layout);
    void set_clock_sync(int synchronised, long offset);
    void add_audio_samples(const int16_t* samples, int64_t frames, int rate, int channels);

    const char* prefix() const { return prefix_; }

    InputStats() = default;
    ~InputStats();
    InputStats(const InputStats&) = delete;
    InputStats& operator=(const InputStats&) = delete;

private:
    const char* key(const char* suffix) const;
    // Writes the formatted value under the prefix; nothing without a prefix.
    void put(const char* suffix, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void write_levels(const int16_t* samples, int frames, int channels);
    void clear_levels();
    void measure(const int16_t* samples, int frames, int channels);

    char* prefix_ = nullptr;
    int prefix_length_ = 0;
    int16_t* level_buffer_ = nullptr;
    int64_t window_ = 0;
    int64_t filled_ = 0;
    int channels_ = 0;
    int rate_ = 0;
};

// The program's statistics object, or an inert one (no prefix) that writes
// nothing when there is no instance name. Never null.
InputStats& input_stats();
// Installs the object created at start-up (null: back to the inert one).
void set_input_stats(InputStats* stats);

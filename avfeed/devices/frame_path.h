// Video frames and audio blocks on their way into the channel.
#pragma once

#include <cstdint>

#include <libshm.h>

// The frame record exchanged with libshm. A device sets width and height to
// the picture it delivers (before rotation); libshm fills data and linesize.
typedef shm_video_buffer_t VideoFrameBuffer;

enum DeinterlaceMode {
    DEINTERLACE_DUMMY = 0,
    DEINTERLACE_DUPLICATE_FIELDS = 1,
};

// The writer frames and audio go into (the program's, or a test's); null: none.
void set_channel_writer(shm_writer_t* writer);

// 0, or non-zero when no frame is available (1 for our own refusals).
int open_video_frame(VideoFrameBuffer* buffer);
// Commits (ok non-zero) or cancels the frame. 0 on success, 1 on failure.
int close_video_frame(VideoFrameBuffer* buffer, int ok, int64_t timestamp);
// Interleaved signed 16-bit stereo. 0, or 1 when refused.
int write_audio_block(const int16_t* samples, int frames, int64_t timestamp);

// A grabbed I420 picture of length bytes at buffer->data[0], written for a
// frame of buffer->width x buffer->height: when the device delivered fewer
// lines (the even part of an odd-line mode), its planes are moved to the
// frame's and the missing lines made black, so no line of an older frame
// stays in the slot. False when length is more than the frame holds.
bool fit_grabbed_i420(VideoFrameBuffer* buffer, uint64_t length);

void set_video_delay(int64_t microseconds);
void set_audio_delay(int64_t microseconds);

void configure_deinterlacer(int width, int height, int mode);
void release_deinterlacer();
// Name of the configured method ("Dummy", "Duplicate fields") or null.
const char* deinterlacer_method_name();

// Dropped at every accepted video mode change.
void release_rotation_buffer();

// The size the channel was opened with (0x0 while closed); frames of another
// size are refused.
void set_channel_video_size(int width, int height);

// The output (committed frames) and input (stream packets) rate counters,
// from start-up to clean-up.
void open_rate_counters();
void close_rate_counters();
void tick_output_rate(int64_t timestamp);
void tick_input_rate(int64_t timestamp);
// Rates over the last 5 seconds.
double output_rate();
double input_rate();

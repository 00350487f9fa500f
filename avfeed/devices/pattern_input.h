// The "fake:" test-pattern kind: 320x160 video and 11025 Hz tone/silence.
#pragma once

#include <cstdint>

enum { PATTERN_WIDTH = 320, PATTERN_HEIGHT = 160, PATTERN_AUDIO_RATE = 11025, PATTERN_AUDIO_BLOCK = 200 };

typedef void (*pattern_fn)(uint8_t* picture, int width, int height, int odd_second);

struct PatternEntry {
    const char* name;
    pattern_fn draw;
};

// black, white, radar, checker, noise
extern const PatternEntry pattern_table[5];

int pattern_open(const char* url);
int pattern_start();
void pattern_stop();
int pattern_set_fps(int numerator, int denominator);

// Name of the selected pattern and the frame rate in use.
const char* pattern_current_name();
int pattern_frame_rate();

// Fills one audio block of PATTERN_AUDIO_BLOCK stereo frames for the given
// audio time (samples since start); tone_position carries across blocks.
void pattern_audio_block(int16_t* block, uint64_t audio_time, int* tone_position);

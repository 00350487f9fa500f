// avfeed's command line: the option table, its parser and the settings.
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/rational.h>
}

#include "core/avfeed_log.h"

// Flags of an option row.
enum {
    OPT_HAS_ARG = 0x1,
    OPT_BOOL = 0x2,
    OPT_STRING = 0x8,
    OPT_INT = 0x80,
    OPT_FLOAT = 0x100,
    OPT_FUNC2 = 0x400,
    OPT_INT64 = 0x800,
    OPT_EXIT = 0x1000,
};

struct OptionDef {
    const char* name;
    unsigned flags;
    union {
        void* dst_ptr;
        int (*func_arg)(const char* arg);
        int (*func2_arg)(const char* name, const char* arg);
    } u;
    const char* help;
    const char* argname;
};

enum VideoRotation { ROTATION_R0 = 0, ROTATION_R90 = 1, ROTATION_R180 = 2, ROTATION_R270 = 3 };

struct AvfeedOptions {
    char* input_url = nullptr;          // -i, kept as given
    char* user_name = nullptr;          // -u
    char* password = nullptr;           // -p; never printed or logged
    unsigned video_rotation = ROTATION_R0;  // -vr
    unsigned audio_out_size = 50;       // -as, 1/10 s
    unsigned video_out_size = 60;       // -vs, frames
    char* instance_name = nullptr;      // -in
    unsigned consumer_count = 16;       // -cn
    unsigned last_consumer_timeout = 0; // -lct, ms; 0 = off
    char* force_in_format = nullptr;    // -force-in-format
    int deinterlace = 0;                // -deinterlace
    int log_stdout = 0;                 // -vstd
    AvfeedLogLevel verbose_level = AVF_LOG_NOTICE; // -v
    int show_parameters = 0;            // -e
    unsigned audio_sample_rate = 48000; // -ar
    int64_t video_delay = 0;            // -vdelay, microseconds
    int64_t audio_delay = 0;            // -adelay, microseconds
    int rtsp_prefer_tcp = 0;            // -rtsp_prefer_tcp
    int64_t clock_offset_min = 0;       // -clock_offset, ms
    int64_t clock_offset_max = 0;
    unsigned stimeout = 5000;           // -stimeout, ms
    int64_t realtime_offset_min = 0;    // -realtime_offset, microseconds
    int64_t realtime_offset_max = 0;
    long max_frame_width = 0;           // -max_frame_size
    long max_frame_height = 0;
    int camera_width = 640;             // -camera_resolution
    int camera_height = 480;
    AVRational camera_fps = {0, 0};     // -camera_fps
    int v4l2_ignore_device_ts = 0;      // -v4l2_ignore_device_ts
    unsigned skip_frames = 0;           // -skip_frames
    int handle_empty_frames = 0;        // -handle_empty_frames
    int hw_dec = 0;                     // -hw_dec: -1 auto, 0 off, 1 on
    unsigned audio_threshold = 50;      // -audio_threshold
    int clock_skew_compensation = 0;    // -csc
    int enable_pg_detection = 1;        // -enable_pg_detection
    int dump_ndi_frame = 0;             // -dump_ndi_frame

    // Positional output "shm://name".
    char* output_text = nullptr;
    int output_length = 0;
    char* channel_name = nullptr;       // the part after "shm://"

    int option_error = 0;
};

// The settings, read-only: the parser below is their only writer.
const AvfeedOptions& options();

// The table of avfeed's options (ended by a row with an empty name).
extern const OptionDef avfeed_options[];

// Resets every setting to its default and frees what the parser stored.
void reset_options();

void parse_options(int argc, char** argv, const OptionDef* table, int (*positional)(const char* text));
void print_option_rows(const OptionDef* table, const char* title, unsigned mask, unsigned value);
int print_usage(const char* arg);
// 0 on success, 1 on error (message printed, error flag set).
int parse_listed_value(const char* text, const char* field, unsigned* index, const char* const* names,
                       unsigned count);
int set_output_channel(const char* text);
// The parameter list of -e (and of verbosity above 5).
void print_parameters();

// Names used as status-board paths and channel names: no "/", not ".", "..", empty.
bool is_safe_name(const char* name);

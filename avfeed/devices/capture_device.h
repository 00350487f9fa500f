// Capture-device layer: device kinds chosen by URL prefix, the wrappers the
// supervision loop drives, and the format state that ties device threads to
// the channel.
#pragma once

#include <memory>

#include <morcaps/capabilities.h>

enum CaptureDeviceKind {
    CAPTURE_DEVICE_GRABBER = 1,
    CAPTURE_DEVICE_STREAM = 2,
    CAPTURE_DEVICE_PATTERN = 3,
};

// One constant descriptor per kind. Optional slots may be null.
struct CaptureDeviceType {
    int type;
    const char* name;               // up to 60 characters
    const char* const* prefixes;    // ended by a null entry
    int (*open)(const char* url);   // 0, or an error code (FFmpeg's where FFmpeg fails)
    int (*start)();                 // 0 on success
    void (*stop)();
    void (*close)();
    int (*has_video)();
    int (*has_audio)();
    int (*set_fps)(int numerator, int denominator);  // optional
    int (*is_disconnected)();                        // optional
    int (*get_video_size)(int* width, int* height);  // 0 and the input size, non-zero when unknown
    void (*notify)(int check_value);                 // optional
};

extern const CaptureDeviceType grabber_device_type;
extern const CaptureDeviceType stream_device_type;
extern const CaptureDeviceType pattern_device_type;

// The kinds in the order they are tried, ended by null. Tests may swap an entry.
extern const CaptureDeviceType* capture_device_types[4];

// The open kind, or null.
const CaptureDeviceType* current_capture_device();

int open_capture_device(const char* url);
int start_capture_device();
void stop_capture_device();
void close_capture_device();
int capture_device_disconnected();
int set_capture_fps(int numerator, int denominator);
void notify_check_value(int value);
// Set once an open failed with -28; the open loop then stops retrying.
int capture_device_no_retry();

// Called by device threads. 0, or 1 when the change was refused.
int on_video_mode_changed(int width, int height, unsigned frame_size, int refresh, int interlaced);
int on_audio_rate_changed(int rate);

// For the supervision loop.
void apply_video_format();
void apply_audio_format();
int video_format_current();
int audio_format_current();
void get_video_format(int* width, int* height, unsigned* frame_size, int* refresh);
void get_audio_rate(int* rate);
// The current audio rate, for device threads (get_* are the loop's reads).
int audio_rate_now();
// True while the open device has video / audio (false without a device).
int device_has_video();
int device_has_audio();
// True while a video / audio change waits for the channel to be reopened.
int video_format_pending();
int audio_format_pending();

// 1 when allowed, 0 when not (reason in *message when given; free() it).
// An unexpected error of the capability model ends the process (status 255).
int check_capture_resolution(int width, int height, char** message);
// Replaces (or with null drops) the capability model; it is otherwise
// built from /etc/VERSIONS on first use.
void set_capability_model(std::unique_ptr<morcaps::Capabilities> model);

// The descriptor of a capture-device kind: one constant table of operations
// per kind, chosen by the prefix of the input URL.
#pragma once

enum CaptureDeviceKind {
    CAPTURE_DEVICE_GRABBER = 1,
    CAPTURE_DEVICE_STREAM = 2,
    CAPTURE_DEVICE_PATTERN = 3,
};

// Optional slots may be null.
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

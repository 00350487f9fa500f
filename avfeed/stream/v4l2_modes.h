// Choice of a V4L2 camera mode close to the wanted size and frame rate.
#ifndef AVFEED_V4L2_MODES_H
#define AVFEED_V4L2_MODES_H

#include <cstddef>
#include <cstdint>

#include <linux/videodev2.h>

extern "C" {
#include <libavutil/rational.h>
}

struct CameraMode {
    v4l2_fmtdesc format;
    v4l2_frmsizeenum frame_size;
    v4l2_frmivalenum frame_interval;
    double size_distance;
    double rate_difference;
    double aspect_difference;
};

// Device access, so the enumeration runs against a table in tests; the
// default goes through libv4l2.
struct CameraDeviceOps {
    int (*open)(const char* path, int flags);
    int (*close)(int fd);
    int (*ioctl)(int fd, unsigned long request, void* arg);
};

extern const CameraDeviceOps v4l2_camera_ops;

// Rank of an accepted pixel format (1 is preferred), 0 when not accepted.
int camera_format_rank(uint32_t pixelformat);
// FFmpeg input-format name of an accepted pixel format, or nullptr.
const char* camera_format_name(uint32_t pixelformat);

// Fills the three distances of a mode against the wanted size and rate.
void camera_mode_measure(CameraMode* mode, int width, int height, AVRational fps);
// Best mode first: by rate for fps <= 30, by aspect and size above.
void sort_camera_modes(CameraMode* modes, size_t count, double fps);

// 0 and the chosen size, rate and input-format name; 1 on failure.
int adjust_camera_settings(AVRational* fps, int* width, int* height, const char** input_format,
                           const char* device_path);
int adjust_camera_settings_with(const CameraDeviceOps* ops, AVRational* fps, int* width, int* height,
                                const char** input_format, const char* device_path);

#endif

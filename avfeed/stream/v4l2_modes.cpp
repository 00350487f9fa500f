/*
 * Picks, from the modes a camera reports, the one closest to a wanted size and frame rate, and
 * returns it through the caller's own variables. Device access goes through a table of function
 * pointers, by default filled with libv4l2 calls. The search walks pixel formats, then frame
 * sizes, then frame intervals, measures each accepted combination against the request, sorts them
 * and takes the first. The caller's values are overwritten only after a mode was found, so a
 * failed call leaves them as they were.
 */
#include "stream/v4l2_modes.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <new>
#include <vector>

#include <libv4l2.h>

extern "C" {
#include <libavutil/error.h>
}

#include "core/avfeed_log.h"

namespace {

struct FormatEntry {
    uint32_t code;
    int rank;
    const char* name;
};

// Ranks start at 1 because camera_format_rank() returns 0 for a code that is not in this table. A
// lower rank wins, but only between modes whose three distances are all equal.
const FormatEntry accepted_formats[] = {
    {V4L2_PIX_FMT_YUV420, 1, "yuv420p"},
    {V4L2_PIX_FMT_NV12, 2, "nv12"},
    {V4L2_PIX_FMT_YUYV, 3, "yuyv422"},
    {V4L2_PIX_FMT_H264, 4, "h264"},
    {V4L2_PIX_FMT_MJPEG, 5, "mjpeg"},
};

const FormatEntry* find_format(uint32_t code)
{
    for (const FormatEntry& f : accepted_formats)
        if (f.code == code)
            return &f;
    return nullptr;
}

int lib_open(const char* path, int flags) { return v4l2_open(path, flags); }
int lib_close(int fd) { return v4l2_close(fd); }
int lib_ioctl(int fd, unsigned long request, void* arg) { return v4l2_ioctl(fd, request, arg); }

// V4L2 gives the time per frame, so the rate is the inverse: an interval of 1/30 s yields 30.0. A
// zero numerator yields 0.0 instead of a division by zero.
double mode_fps(const CameraMode& m)
{
    const v4l2_fract& f = m.frame_interval.discrete;
    return f.numerator ? double(f.denominator) / f.numerator : 0.0;
}

} // namespace

const CameraDeviceOps v4l2_camera_ops = {
    .open = lib_open,
    .close = lib_close,
    .ioctl = lib_ioctl,
};

int camera_format_rank(uint32_t pixelformat)
{
    const FormatEntry* f = find_format(pixelformat);
    return f ? f->rank : 0;
}

const char* camera_format_name(uint32_t pixelformat)
{
    const FormatEntry* f = find_format(pixelformat);
    return f ? f->name : nullptr;
}

// The height must not be 0, since it divides the wanted width; adjust_camera_settings_with()
// refuses such input before it gets here. For a wanted 1920x1080, a 640x480 mode gets a size
// distance of about 1413.6 pixels and an aspect difference of 1.778 - 1.333 = 0.444.
void camera_mode_measure(CameraMode* mode, int width, int height, AVRational fps)
{
    double w = mode->frame_size.discrete.width, h = mode->frame_size.discrete.height;
    mode->size_distance = std::sqrt((width - w) * (width - w) + (height - h) * (height - h));
    mode->aspect_difference = std::fabs(double(width) / height - (h > 0 ? w / h : 0.0));
    mode->rate_difference = std::fabs(av_q2d(fps) - mode_fps(*mode));
}

// Compares by one distance after another and moves to the next only on an exact tie. With 1280x720
// at 25 fps wanted, a 640x480 mode at 25 fps beats 1280x720 at 30 fps, because rate differences of
// 0 and 5 decide before the size is looked at. With 60 fps wanted, the aspect would decide first.
void sort_camera_modes(CameraMode* modes, size_t count, double fps)
{
    using Distance = double CameraMode::*;
    static const Distance rate_first[] = {&CameraMode::rate_difference, &CameraMode::aspect_difference,
                                          &CameraMode::size_distance};
    static const Distance aspect_first[] = {&CameraMode::aspect_difference, &CameraMode::size_distance,
                                            &CameraMode::rate_difference};
    const Distance* order = fps <= 30 ? rate_first : aspect_first;
    // The stable sort keeps modes that tie on everything, rank included, in the order the camera
    // listed them.
    std::stable_sort(modes, modes + count, [order](const CameraMode& a, const CameraMode& b) {
        for (int k = 0; k < 3; ++k)
            if (a.*order[k] != b.*order[k])
                return a.*order[k] < b.*order[k];
        return camera_format_rank(a.format.pixelformat) < camera_format_rank(b.format.pixelformat);
    });
}

// Returns 0 with all four outputs set, or 1 with none of them changed. The name stored in
// *input_format points into the static format table, so it stays valid and must not be freed.
int adjust_camera_settings_with(const CameraDeviceOps* ops, AVRational* fps, int* width, int* height,
                                const char** input_format, const char* device_path)
{
    if (!fps || !width || !height || !input_format || !device_path || fps->num == 0 || fps->den == 0 ||
        *width == 0 || *height == 0) {
        log_message(AVF_LOG_ERR, "adjust_camera_settings: one or more input parameters are empty");
        return 1;
    }
    int fd = ops->open(device_path, O_RDONLY);
    if (fd < 0) {
        // Saved at once, as later calls may overwrite errno.
        int err = errno;
        char text[AV_ERROR_MAX_STRING_SIZE];
        av_strerror(AVERROR(err), text, sizeof(text));
        log_message(AVF_LOG_ERR, "adjust_camera_settings: cannot open video device %s: %s\n", device_path, text);
        return 1;
    }

    std::vector<CameraMode> modes;
    try {
        // Each of the three nested enumerations counts its index up from 0 until the ioctl fails,
        // which is how V4L2 signals the end of a list.
        for (uint32_t fi = 0;; ++fi) {
            v4l2_fmtdesc fmt{};
            fmt.index = fi;
            fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            if (ops->ioctl(fd, VIDIOC_ENUM_FMT, &fmt) < 0)
                break;
            // libv4l2 adds converted formats; only the camera's own are wanted.
            if (fmt.flags == V4L2_FMT_FLAG_EMULATED)
                continue;
            for (uint32_t si = 0;; ++si) {
                v4l2_frmsizeenum size{};
                size.index = si;
                size.pixel_format = fmt.pixelformat;
                if (ops->ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) < 0)
                    break;
                // The discrete width and height read below are valid only for this type; stepwise
                // and continuous ranges share the same union.
                if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE)
                    continue;
                for (uint32_t ii = 0;; ++ii) {
                    v4l2_frmivalenum ival{};
                    ival.index = ii;
                    ival.pixel_format = fmt.pixelformat;
                    ival.width = size.discrete.width;
                    ival.height = size.discrete.height;
                    if (ops->ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &ival) < 0)
                        break;
                    // Keeps unlisted formats out of the result, so camera_format_name() is not
                    // null for any stored mode.
                    if (!camera_format_rank(fmt.pixelformat))
                        continue;
                    if (modes.size() == modes.capacity())
                        modes.reserve(modes.size() + 32);
                    CameraMode m{};
                    m.format = fmt;
                    m.frame_size = size;
                    m.frame_interval = ival;
                    camera_mode_measure(&m, *width, *height, *fps);
                    modes.push_back(m);
                }
            }
        }
    } catch (const std::bad_alloc&) {
        // Dropping the partial list sends an allocation failure down the same path as a camera
        // without usable modes, which also closes the device.
        modes.clear();
        modes.shrink_to_fit();
    }
    if (modes.empty()) {
        log_message(AVF_LOG_ERR, "adjust_camera_settings: cannot query video modes for video device %s\n", device_path);
        ops->close(fd);
        return 1;
    }

    sort_camera_modes(modes.data(), modes.size(), av_q2d(*fps));
    for (size_t i = 0; i < modes.size(); ++i) {
        const CameraMode& m = modes[i];
        log_message(AVF_LOG_DEBUG, " %d: '%s'(%x) - '%s'\n\tResolution: %dx%d\n\tFPS: %3f\n", int(i),
                    reinterpret_cast<const char*>(m.format.description), m.format.pixelformat,
                    camera_format_name(m.format.pixelformat), int(m.frame_size.discrete.width),
                    int(m.frame_size.discrete.height), mode_fps(m));
    }

    const CameraMode& best = modes.front();
    *width = int(best.frame_size.discrete.width);
    *height = int(best.frame_size.discrete.height);
    // Numerator and denominator swap places here to turn seconds per frame into frames per second:
    // 1/30 becomes 30/1.
    fps->num = int(best.frame_interval.discrete.denominator);
    fps->den = int(best.frame_interval.discrete.numerator);
    *input_format = camera_format_name(best.format.pixelformat);
    ops->close(fd);
    return 0;
}

int adjust_camera_settings(AVRational* fps, int* width, int* height, const char** input_format,
                           const char* device_path)
{
    return adjust_camera_settings_with(&v4l2_camera_ops, fps, width, height, input_format, device_path);
}

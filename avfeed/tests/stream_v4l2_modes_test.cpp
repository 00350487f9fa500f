// Camera mode choice over tables of advertised modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "stream/v4l2_modes.h"

namespace {

// One row of a fake camera's table: a pixel format at one size and one frame interval. A format
// with several sizes or rates takes several rows.
struct Advertised {
    uint32_t code;
    uint32_t flags; // V4L2_FMT_FLAG_*
    uint32_t width, height;
    // An interval is the inverse of a rate: 1/30 of a second means 30 fps, and 1001/30000 means
    // 30000/1001 fps.
    uint32_t num, den; // frame interval
};

// A camera answering the enumeration ioctls from a table.
struct FakeCamera {
    std::vector<Advertised> modes;
    bool open_fails = false;
    // Counts calls of fake_close, so a test can tell whether the device was released exactly once.
    int closes = 0;

    // Lists each pixel format once, in the order of its first row. That position is the index
    // VIDIOC_ENUM_FMT is answered by, so table order is the order in which the code under test
    // sees the formats.
    std::vector<uint32_t> formats() const
    {
        std::vector<uint32_t> out;
        for (const Advertised& m : modes)
            if (std::find(out.begin(), out.end(), m.code) == out.end())
                out.push_back(m.code);
        return out;
    }
};

// The ops are plain function pointers without a context argument, so the fakes reach their table
// through this global. It must be set before any of them runs, which choose() does.
FakeCamera* camera = nullptr;

int fake_open(const char*, int)
{
    if (camera->open_fails) {
        errno = ENOENT;
        return -1;
    }
    // An arbitrary non-negative descriptor; the other fakes ignore it.
    return 42;
}

int fake_close(int)
{
    ++camera->closes;
    return 0;
}

// Answers three enumeration requests from the table. As with a real driver, the caller raises the
// index from 0 until -1 says there are no more entries; any other request fails too.
int fake_ioctl(int, unsigned long request, void* arg)
{
    if (request == VIDIOC_ENUM_FMT) {
        auto* f = static_cast<v4l2_fmtdesc*>(arg);
        std::vector<uint32_t> codes = camera->formats();
        if (f->index >= codes.size())
            return -1;
        f->pixelformat = codes[f->index];
        // The loop runs on after a match, so the last row of a format supplies its flags. Rows
        // sharing a format should therefore carry the same flags.
        for (const Advertised& m : camera->modes)
            if (m.code == f->pixelformat)
                f->flags = m.flags;
        snprintf(reinterpret_cast<char*>(f->description), sizeof(f->description), "fmt%u", f->index);
        return 0;
    }
    if (request == VIDIOC_ENUM_FRAMESIZES) {
        auto* s = static_cast<v4l2_frmsizeenum*>(arg);
        // Collects the distinct sizes of the requested format, so two rows that differ only in
        // rate count as one size and their rates are left to the interval request.
        std::vector<std::pair<uint32_t, uint32_t>> sizes;
        for (const Advertised& m : camera->modes)
            if (m.code == s->pixel_format &&
                std::find(sizes.begin(), sizes.end(), std::make_pair(m.width, m.height)) == sizes.end())
                sizes.emplace_back(m.width, m.height);
        if (s->index >= sizes.size())
            return -1;
        s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
        s->discrete.width = sizes[s->index].first;
        s->discrete.height = sizes[s->index].second;
        return 0;
    }
    if (request == VIDIOC_ENUM_FRAMEINTERVALS) {
        auto* iv = static_cast<v4l2_frmivalenum*>(arg);
        uint32_t n = 0;
        for (const Advertised& m : camera->modes) {
            if (m.code != iv->pixel_format || m.width != iv->width || m.height != iv->height)
                continue;
            // Only rows matching format and size advance the count. With YUYV 640x480 listed at
            // 1001/30000 and then 1/15, index 0 gives the first, index 1 the second, and index 2
            // falls through to -1.
            if (n++ == iv->index) {
                iv->type = V4L2_FRMIVAL_TYPE_DISCRETE;
                iv->discrete.numerator = m.num;
                iv->discrete.denominator = m.den;
                return 0;
            }
        }
        return -1;
    }
    return -1;
}

// Initialised by position, so the order must stay open, close, ioctl.
const CameraDeviceOps fake_ops = {fake_open, fake_close, fake_ioctl};

struct Choice {
    int result;
    int width, height;
    AVRational fps;
    std::string format;
};

// Runs the mode choice against the given table. Size and rate go in as the request and are
// overwritten through the pointers with the chosen mode, so the returned Choice shows either the
// pick or, on failure, what was left of the request.
Choice choose(FakeCamera& cam, int width, int height, AVRational fps)
{
    camera = &cam;
    Choice c{};
    c.width = width;
    c.height = height;
    c.fps = fps;
    const char* name = nullptr;
    c.result = adjust_camera_settings_with(&fake_ops, &c.fps, &c.width, &c.height, &name, "/dev/video0");
    // A name still null after the call becomes an empty string, which the failure tests compare
    // against.
    c.format = name ? name : "";
    return c;
}

// Short names for the table rows. The choice reports FFmpeg's names instead: YU12 comes back as
// "yuv420p" and YUYV as "yuyv422".
const uint32_t YUYV = V4L2_PIX_FMT_YUYV, MJPG = V4L2_PIX_FMT_MJPEG, H264 = V4L2_PIX_FMT_H264,
               NV12 = V4L2_PIX_FMT_NV12, YU12 = V4L2_PIX_FMT_YUV420;

} // namespace

TEST(CameraModeChoice, PicksBestModeOfTable)
{
    // The same trade-off is tested on both sides of 30 fps. Asked for 1280x720 at 60, 640x360 at
    // 15 fps beats 1280x960 at 30 because its aspect is 16:9. Asked for 30, 640x480 at 30 fps
    // beats 1280x720 at 15 because its rate matches.
    struct Case {
        const char* what;
        std::vector<Advertised> modes;
        int width, height;
        AVRational fps;
        int want_w, want_h, want_num, want_den;
        const char* want_format;
    } cases[] = {
        {"rates tie, aspect decides",
         {{YUYV, 0, 640, 480, 1, 30}, {MJPG, 0, 1920, 1080, 1, 30}},
         1920, 1080, {30, 1}, 1920, 1080, 30, 1, "mjpeg"},
        {"above 30 fps aspect comes before rate",
         {{YUYV, 0, 1280, 960, 1, 30}, {MJPG, 0, 640, 360, 1, 15}},
         1280, 720, {60, 1}, 640, 360, 15, 1, "mjpeg"},
        {"at 30 fps or less the rate comes first",
         {{MJPG, 0, 1280, 720, 1, 15}, {YUYV, 0, 640, 480, 1, 30}},
         1280, 720, {30, 1}, 640, 480, 30, 1, "yuyv422"},
        {"equal distances: YUYV before MJPG",
         {{MJPG, 0, 1280, 720, 1, 30}, {YUYV, 0, 1280, 720, 1, 30}},
         1280, 720, {30, 1}, 1280, 720, 30, 1, "yuyv422"},
        {"format ranking YU12 < NV12 < YUYV < H264 < MJPG",
         {{MJPG, 0, 640, 480, 1, 30}, {H264, 0, 640, 480, 1, 30}, {NV12, 0, 640, 480, 1, 30},
          {YU12, 0, 640, 480, 1, 30}, {YUYV, 0, 640, 480, 1, 30}},
         640, 480, {30, 1}, 640, 480, 30, 1, "yuv420p"},
        {"ranking without YU12 gives NV12",
         {{MJPG, 0, 640, 480, 1, 30}, {H264, 0, 640, 480, 1, 30}, {NV12, 0, 640, 480, 1, 30}},
         640, 480, {30, 1}, 640, 480, 30, 1, "nv12"},
        {"emulated formats are never chosen",
         {{YU12, V4L2_FMT_FLAG_EMULATED, 1280, 720, 1, 30}, {MJPG, 0, 640, 480, 1, 30}},
         1280, 720, {30, 1}, 640, 480, 30, 1, "mjpeg"},
        {"unaccepted formats are ignored",
         {{V4L2_PIX_FMT_RGB24, 0, 1280, 720, 1, 30}, {YUYV, 0, 320, 240, 1, 30}},
         1280, 720, {30, 1}, 320, 240, 30, 1, "yuyv422"},
        {"frame rate comes back as a rational",
         {{YUYV, 0, 640, 480, 1001, 30000}, {YUYV, 0, 640, 480, 1, 15}},
         640, 480, {30000, 1001}, 640, 480, 30000, 1001, "yuyv422"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeCamera cam;
        cam.modes = c.modes;
        Choice got = choose(cam, c.width, c.height, c.fps);
        ASSERT_EQ(got.result, 0);
        EXPECT_EQ(got.width, c.want_w);
        EXPECT_EQ(got.height, c.want_h);
        EXPECT_EQ(got.fps.num, c.want_num);
        EXPECT_EQ(got.fps.den, c.want_den);
        EXPECT_EQ(got.format, c.want_format);
        // The device must be released once after a successful choice.
        EXPECT_EQ(cam.closes, 1);
    }
}

TEST(CameraModeChoice, FailuresLeaveSettingsAlone)
{
    struct Case {
        const char* what;
        std::vector<Advertised> modes;
        bool open_fails;
        int width, height;
        AVRational fps;
        // A table without a usable mode is discovered only after opening, so one close is due. A
        // failed open, an empty rate and an empty size expect none.
        int closes;
    } cases[] = {
        {"no usable mode", {{V4L2_PIX_FMT_RGB24, 0, 640, 480, 1, 30}}, false, 640, 480, {30, 1}, 1},
        {"only emulated modes", {{YUYV, V4L2_FMT_FLAG_EMULATED, 640, 480, 1, 30}}, false, 640, 480, {30, 1}, 1},
        {"device does not open", {{YUYV, 0, 640, 480, 1, 30}}, true, 640, 480, {30, 1}, 0},
        {"empty rate", {{YUYV, 0, 640, 480, 1, 30}}, false, 640, 480, {30, 0}, 0},
        {"empty size", {{YUYV, 0, 640, 480, 1, 30}}, false, 0, 480, {30, 1}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeCamera cam;
        cam.modes = c.modes;
        cam.open_fails = c.open_fails;
        Choice got = choose(cam, c.width, c.height, c.fps);
        // Failure is reported as 1, and width, height and rate numerator must still be those of
        // the request, so a caller can carry on with its own settings.
        EXPECT_EQ(got.result, 1);
        EXPECT_EQ(got.width, c.width);
        EXPECT_EQ(got.height, c.height);
        EXPECT_EQ(got.fps.num, c.fps.num);
        EXPECT_EQ(got.format, "");
        EXPECT_EQ(cam.closes, c.closes);
    }
}

TEST(CameraModeChoice, SortKeysOnManyModes)
{
    // More modes than one growth step of the list.
    FakeCamera cam;
    // Makes 40 modes, 160 to 784 wide in steps of 16. The widths are multiples of 4, so w * 3 / 4
    // is exact and the aspect stays 4:3.
    for (uint32_t w = 160; w < 160 + 40 * 16; w += 16)
        cam.modes.push_back({YUYV, 0, w, w * 3 / 4, 1, 30});
    // Rate, format and aspect are equal throughout, which leaves size to decide. The exact match,
    // 640 = 160 + 30 * 16, is the 31st mode, well inside the list.
    Choice got = choose(cam, 640, 480, {30, 1});
    ASSERT_EQ(got.result, 0);
    EXPECT_EQ(got.width, 640);
    EXPECT_EQ(got.height, 480);
}

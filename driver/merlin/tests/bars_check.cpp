// merlin_bars_check CHANNEL COUNT [KIND [SOURCE]]: waits (up to 20 s) until
// the channel holds COUNT video frames committed since it attached as a
// reader taking every frame (those before may have come at the rate another
// reader asked for), then reads the newest COUNT of them oldest first and
// compares every sample of every plane of each with the picture the card
// model generated, within the converter's rounding. Prints "size WxH", one
// "frame N" line each, what differs, and at the end "frames match" when all
// did; exits 0 then, else 1. With -l first (a card that numbers its frames
// by the source's time), a frame numbered more than one higher is a grab that
// came too late for the next frame ("late read: frame N after M"), and the
// end says "frames match, numbers rising: N missed by M late reads".
// KIND "bars" (the default): the card models' colour bars with the frame
// number in sixteen black or white cells (gen2card.h), which is read back
// from each frame and must go up by one ("frames match, counter +1");
// SOURCE "WxH" is the source picture's size when the card scaled it (the
// frame's size without), at the models' fixed BT.709 limited range; KIND
// "bars-601" the same in BT.601 limited range (an SD video decoder's); KIND
// "bars-full" the same in BT.709 full range, converted from the RGB source
// (HDMI and DVI receivers, the 4K HDMI input), "bars-sdi" converted to it
// from an SDI's BT.709 limited range; in both white is Y 255, black Y 0,
// their chroma 128. KIND "stripes": the analog digitiser's picture
// (isl9800x.h), sampled sharply, its luma within 2 % of the source's
// levels. KIND "placeholder" with SOURCE the placeholder picture's file
// (one zlib stream of 640x480 BGR24): the picture a card shows while its
// FPGA must be upgraded, through the driver's converter.
// merlin_bars_check -f SECONDS CHANNEL [bars|bars-601|bars-full|bars-sdi [SOURCE]]
// follows the channel instead, as a reader taking every frame, for SECONDS
// from once it attached: every frame that comes in is compared as above and
// carries the number after the last one's ("frames match, counter +1"), or
// where the card numbers its frames by the source's time and a grab came
// too late for the next one, a higher one ("late read: frame N after M";
// "frames match, numbers rising: N missed by M late reads"). Prints besides
// "second N: F frames" by the frames' timestamps, "F frames in S s: R a
// second" and how far the frames' numbers went up over that time, "numbers
// up N in S s: R a second" (a card numbering its frames by the source's
// time: the source's rate, however many frames a late reader missed).
// merlin_bars_check -c SECONDS CHANNEL bars|bars-601|bars-full|bars-sdi|stripes
// follows the channel through its source's changes of mode for SECONDS, as
// a reader taking every frame, reading each channel the input's mode opens
// again from its first frame: every frame is compared with the picture at
// its own size, one line each, "frame STAMP WxH ok" or "frame STAMP WxH
// bad: WHAT"; the frame numbers are not followed. Ends with "N frames".
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <kslcom.h>
#include <libshm.h>
#include <zlib.h>

#include "card_frames.h"

namespace {

// The bars' levels a KIND names.
FrameLevels levelsOf(const std::string& kind)
{
    return kind == "bars-full"  ? FrameLevels::FullFromRgb
           : kind == "bars-sdi" ? FrameLevels::FullFromSdi
           : kind == "bars-601" ? FrameLevels::Limited601
                                : FrameLevels::Limited709;
}

// Whether those levels reach Y 0 and 255 (the converters' full range).
bool fullRange(FrameLevels levels)
{
    return levels != FrameLevels::Limited709 && levels != FrameLevels::Limited601;
}

// The converters' rounding of a colour (RGB to YUV in the FPGA or the
// driver, 4:4:4 to 4:2:0).
const int k_tolerance = 2;

// The counter the card drew into the luma plane, its cells scaled by the
// frame's size against the source's.
unsigned counter(const shm_video_buffer_t& f, int src_w, int src_h)
{
    const int cell = GEN2CARD_CELL;
    const int y = (cell + cell / 2) * f.height / src_h;
    unsigned v = 0;
    for (int bit = 0; bit < GEN2CARD_BITS; bit++) {
        int x = (cell * (bit + 1) + cell / 2) * f.width / src_w;
        v = v << 1 | (f.data[0][size_t(y) * size_t(f.linesize[0]) + size_t(x)] > 128 ? 1u : 0u);
    }
    return v;
}

// A full-range frame's white and black bars at mid height, against the
// levels full range gives them; "" when both hold.
std::string fullRangeEnds(const shm_video_buffer_t& f)
{
    struct End {
        const char* name;
        int x, y;
    };
    const End ends[2] = { { "white", f.width / 16, 255 }, { "black", f.width * 15 / 16, 0 } };
    std::string out;
    for (const End& e : ends) {
        const int row = f.height / 2;
        const int got[3] = { f.data[0][size_t(row) * size_t(f.linesize[0]) + size_t(e.x)],
                             f.data[1][size_t(row / 2) * size_t(f.linesize[1]) + size_t(e.x / 2)],
                             f.data[2][size_t(row / 2) * size_t(f.linesize[2]) + size_t(e.x / 2)] };
        const int want[3] = { e.y, 128, 128 };
        for (int p = 0; p < 3; p++)
            if (std::abs(got[p] - want[p]) > 1)
                out += std::string(e.name) + " " + "YUV"[p] + " " + std::to_string(got[p]) + " not " +
                       std::to_string(want[p]) + "; ";
    }
    return out;
}

// The placeholder picture from its file; width 0 when it cannot be read.
FramePicture placeholder(const char* path)
{
    const int w = 640, h = 480;
    std::vector<uint8_t> packed, bgr(size_t(w) * h * 3);
    FILE* f = fopen(path, "rb");
    if (!f)
        return {};
    uint8_t buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
        packed.insert(packed.end(), buf, buf + n);
    fclose(f);
    uLongf size = uLongf(bgr.size());
    if (uncompress(bgr.data(), &size, packed.data(), uLong(packed.size())) != Z_OK || size != bgr.size())
        return {};
    // the driver's own converter makes the frames of it
    std::vector<uint8_t> i420(size_t(w) * h * 3 / 2);
    if (!kslcom_convert(i420.data(), KSLCOM_I420, bgr.data(), KSLCOM_BGR24, w, h, 0))
        return {};
    FramePicture p;
    p.width = w;
    p.height = h;
    p.planes[0].assign(i420.begin(), i420.begin() + w * h);
    p.planes[1].assign(i420.begin() + w * h, i420.begin() + w * h * 5 / 4);
    p.planes[2].assign(i420.begin() + w * h * 5 / 4, i420.end());
    return p;
}

// Frames committed before a reader attached may have been taken at the
// rate of other readers, or of none; the newest of them once the writer
// has taken up this reader's want of every frame (its loop checks the
// readers every 10 ms), INT64_MIN when there is none.
int64_t settled(shm_reader_t* reader)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    shm_reader_format_t format{};
    if (shm_reader_get_format(reader, &format) != 0 || format.timestamp_count <= 0)
        return INT64_MIN;
    std::vector<int64_t> all(size_t(format.timestamp_count));
    int held = shm_reader_get_video_timestamps(reader, all.data(), format.timestamp_count);
    return held > 0 ? all[size_t(held - 1)] : INT64_MIN;
}

// The newest frames committed after since, at most count of them, into
// stamps; how many there are.
int framesAfter(shm_reader_t* reader, int64_t since, int count, std::vector<int64_t>& stamps)
{
    shm_reader_format_t format{};
    if (shm_reader_get_format(reader, &format) != 0 || format.timestamp_count <= 0)
        return 0;
    std::vector<int64_t> all(size_t(format.timestamp_count));
    int held = shm_reader_get_video_timestamps(reader, all.data(), format.timestamp_count);
    int first = 0;
    while (first < held && all[size_t(first)] <= since)
        first++;
    int after = held - first;
    stamps.assign(all.begin() + std::max(first, held - count), all.begin() + std::max(held, 0));
    return after;
}

// The bars of every frame number without rendering each: frames differ
// only in the counter's cells, so a sample is frame 0's or, in the cell of
// a bit that is set, the one of a frame with every bit set.
class BarsSeries {
public:
    // false when the pictures do not differ by cells of one bit each
    bool init(int w, int h, int src_w, int src_h, FrameLevels levels)
    {
        const uint32_t all = (1u << GEN2CARD_BITS) - 1;
        zero_ = frameBarsPicture(0, w, h, src_w, src_h, levels);
        ones_ = frameBarsPicture(all, w, h, src_w, src_h, levels);
        cells_.clear();
        std::vector<int8_t> owner[3];
        for (int p = 0; p < 3; p++)
            owner[p].assign(zero_.planes[p].size(), -1);
        for (int bit = 0; bit < GEN2CARD_BITS; bit++) {
            FramePicture one = frameBarsPicture(1u << bit, w, h, src_w, src_h, levels);
            for (int p = 0; p < 3; p++)
                for (size_t i = 0; i < one.planes[p].size(); i++) {
                    if (one.planes[p][i] == zero_.planes[p][i])
                        continue;
                    if (owner[p][i] >= 0 || one.planes[p][i] != ones_.planes[p][i])
                        return false;
                    owner[p][i] = int8_t(bit);
                    cells_.push_back({ p, i, uint32_t(1) << bit });
                }
        }
        for (int p = 0; p < 3; p++)
            for (size_t i = 0; i < zero_.planes[p].size(); i++)
                if (owner[p][i] < 0 && ones_.planes[p][i] != zero_.planes[p][i])
                    return false;
        return true;
    }
    const FramePicture& of(uint32_t n)
    {
        want_ = zero_;
        for (const Cell& c : cells_)
            if (n & c.bit)
                want_.planes[c.plane][c.at] = ones_.planes[c.plane][c.at];
        return want_;
    }

private:
    struct Cell {
        int plane;
        size_t at;
        uint32_t bit;
    };
    FramePicture zero_, ones_, want_;
    std::vector<Cell> cells_;
};

int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// -f: every frame that comes in for seconds, against the bars.
int follow(const char* channel, int seconds, FrameLevels levels, int src_w, int src_h)
{
    shm_reader_t* reader = nullptr;
    shm_reader_format_t format{};
    for (int64_t until = steadyMs() + 20000; steadyMs() < until;) {
        reader = shm_reader_open(channel);
        if (reader && shm_reader_get_format(reader, &format) == 0 && format.valid && format.width > 0)
            break;
        shm_reader_close(reader);
        reader = nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!reader) {
        printf("no channel %s\n", channel);
        return 1;
    }
    const int w = format.width, h = format.height;
    const int sw = src_w ? src_w : w, sh = src_h ? src_h : h;
    printf("size %dx%d\n", w, h);
    BarsSeries series;
    if (!series.init(w, h, sw, sh, levels)) {
        fprintf(stderr, "merlin_bars_check: the bars' counter cells overlap at %dx%d\n", w, h);
        shm_reader_close(reader);
        return 2;
    }
    std::vector<int64_t> stamps(size_t(std::max(1, format.timestamp_count)));
    int64_t last = settled(reader), first_stamp = 0, last_stamp = 0;
    int held;
    std::vector<int> per_second;
    long frames = 0;
    unsigned prev = 0;
    long missed = 0, late = 0, advanced = 0;
    int status = 0;
    const uint32_t mask = (1u << GEN2CARD_BITS) - 1;
    int problems = 0;
    auto problem = [&](const std::string& what) {
        // the first few say enough
        if (problems++ < 20)
            printf("%s\n", what.c_str());
        status = 1;
    };
    bool gone = false;
    for (int64_t until = steadyMs() + int64_t(seconds) * 1000; steadyMs() < until && !gone;) {
        if (!shm_reader_is_ready(reader)) {
            problem("the channel was opened again");
            break;
        }
        held = shm_reader_get_video_timestamps(reader, stamps.data(), int(stamps.size()));
        bool any = false;
        for (int k = 0; k < held && !gone; k++) {
            if (stamps[size_t(k)] <= last)
                continue;
            any = true;
            shm_video_buffer_t f{};
            f.timestamp = stamps[size_t(k)];
            if (shm_reader_lock_video(reader, &f, SHM_VIDEO_LOOKUP_NEAREST) || f.width <= 0 ||
                f.timestamp != stamps[size_t(k)]) {
                if (f.width > 0)
                    shm_reader_unlock_video(reader, &f);
                problem("frame at " + std::to_string(stamps[size_t(k)]) + " is gone");
                gone = true;
                break;
            }
            last = f.timestamp;
            if (!frames)
                first_stamp = f.timestamp;
            last_stamp = f.timestamp;
            size_t second = size_t((f.timestamp - first_stamp) / 1000000);
            if (per_second.size() <= second)
                per_second.resize(second + 1);
            per_second[second]++;
            unsigned n = counter(f, sw, sh);
            const unsigned step = (n - prev) & mask;
            if (frames)
                advanced += step;
            if (frames && step >= 2 && step < 256) {
                // a grab that came too late for the next frame
                printf("late read: frame %u after %u\n", n, prev);
                late++;
                missed += step - 1;
            } else if (frames && step != 1) {
                problem("frame " + std::to_string(n) + " after " + std::to_string(prev));
            }
            const uint8_t* planes[3] = { f.data[0], f.data[1], f.data[2] };
            const size_t pitches[3] = { size_t(f.linesize[0]), size_t(f.linesize[1]), size_t(f.linesize[2]) };
            std::string why = f.width == w && f.height == h ? frameDiff(planes, pitches, series.of(n), k_tolerance)
                                                            : "not the channel's size";
            if (fullRange(levels) && why.empty())
                why = fullRangeEnds(f);
            shm_reader_unlock_video(reader, &f);
            if (!why.empty())
                problem("frame " + std::to_string(n) + ": " + why);
            prev = n;
            frames++;
        }
        if (!any)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    shm_reader_close(reader);
    for (size_t k = 0; k < per_second.size(); k++)
        printf("second %zu: %d frames\n", k, per_second[k]);
    const double span = double(last_stamp - first_stamp) / 1e6;
    printf("%ld frames in %.3f s: %.2f a second\n", frames, span, span > 0 ? double(frames - 1) / span : 0.0);
    printf("numbers up %ld in %.3f s: %.2f a second\n", advanced, span, span > 0 ? double(advanced) / span : 0.0);
    if (frames < 2)
        status = 1;
    if (!status && !late)
        printf("frames match, counter +1\n");
    else if (!status)
        printf("frames match, numbers rising: %ld missed by %ld late reads\n", missed, late);
    return status;
}

// -c: every frame of every channel the input opens, against the picture
// at the frame's own size.
int followChanges(const char* channel, int seconds, const std::string& kind)
{
    const FrameLevels levels = levelsOf(kind);
    struct Size {
        int w, h;
        BarsSeries series;
        FramePicture stripes;
    };
    std::vector<Size> sizes;
    auto picture = [&](int w, int h) -> Size* {
        for (Size& s : sizes)
            if (s.w == w && s.h == h)
                return &s;
        sizes.push_back(Size{ w, h, {}, {} });
        Size& s = sizes.back();
        if (kind == "stripes")
            s.stripes = frameStripesPicture(w, h);
        else if (!s.series.init(w, h, w, h, levels))
            return nullptr;
        return &s;
    };
    shm_reader_t* reader = nullptr;
    int64_t last = INT64_MIN;
    long frames = 0;
    std::vector<int64_t> stamps;
    for (int64_t until = steadyMs() + int64_t(seconds) * 1000; steadyMs() < until;) {
        if (reader && !shm_reader_is_ready(reader)) {
            // opened again in the new mode: its frames from the first
            shm_reader_close(reader);
            reader = nullptr;
        }
        shm_reader_format_t format{};
        if (!reader) {
            reader = shm_reader_open(channel);
            if (!reader || shm_reader_get_format(reader, &format) != 0 || !format.valid || format.width <= 0) {
                shm_reader_close(reader);
                reader = nullptr;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            last = INT64_MIN;
        } else if (shm_reader_get_format(reader, &format) != 0) {
            continue;
        }
        stamps.resize(size_t(std::max(1, format.timestamp_count)));
        const int held = shm_reader_get_video_timestamps(reader, stamps.data(), int(stamps.size()));
        bool any = false;
        for (int k = 0; k < held; k++) {
            if (stamps[size_t(k)] <= last)
                continue;
            any = true;
            shm_video_buffer_t f{};
            f.timestamp = stamps[size_t(k)];
            last = stamps[size_t(k)];
            if (shm_reader_lock_video(reader, &f, SHM_VIDEO_LOOKUP_NEAREST) || f.width <= 0 ||
                f.timestamp != stamps[size_t(k)]) {
                if (f.width > 0)
                    shm_reader_unlock_video(reader, &f);
                printf("frame %lld gone\n", (long long)stamps[size_t(k)]);
                continue;
            }
            const uint8_t* planes[3] = { f.data[0], f.data[1], f.data[2] };
            const size_t pitches[3] = { size_t(f.linesize[0]), size_t(f.linesize[1]), size_t(f.linesize[2]) };
            Size* s = picture(f.width, f.height);
            std::string why;
            if (!s) {
                why = "the bars' counter cells overlap at this size";
            } else if (kind == "stripes") {
                double gain = frameLumaGain(f.data[0], pitches[0], s->stripes);
                if (gain < 0.98 || gain > 1.02)
                    why = "the luma is off by a gain of " + std::to_string(gain);
                else
                    why = frameDiff(planes, pitches, s->stripes, k_tolerance, gain);
            } else {
                why = frameDiff(planes, pitches, s->series.of(counter(f, f.width, f.height)), k_tolerance);
                if (levels != FrameLevels::Limited709 && why.empty())
                    why = fullRangeEnds(f);
            }
            shm_reader_unlock_video(reader, &f);
            printf("frame %lld %dx%d %s%s\n", (long long)f.timestamp, f.width, f.height, why.empty() ? "ok" : "bad: ",
                   why.c_str());
            frames++;
        }
        if (!any)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    shm_reader_close(reader);
    printf("%ld frames\n", frames);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && !strcmp(argv[1], "-c")) {
        const std::string kind = argv[4];
        if (atoi(argv[2]) <= 0 || (kind != "bars" && kind != "bars-full" && kind != "bars-sdi" && kind != "stripes")) {
            fprintf(stderr, "usage: merlin_bars_check -c SECONDS CHANNEL bars|bars-full|bars-sdi|stripes\n");
            return 2;
        }
        return followChanges(argv[3], atoi(argv[2]), kind);
    }
    if (argc >= 4 && !strcmp(argv[1], "-f")) {
        const std::string kind = argc >= 5 ? argv[4] : "bars";
        int seconds = atoi(argv[2]), src_w = 0, src_h = 0;
        const bool ok = kind == "bars" || kind == "bars-601" || kind == "bars-full" || kind == "bars-sdi";
        if (argc > 6 || !ok || seconds <= 0 ||
            (argc == 6 && (sscanf(argv[5], "%dx%d", &src_w, &src_h) != 2 || src_w <= 0 || src_h <= 0))) {
            fprintf(stderr,
                    "usage: merlin_bars_check -f SECONDS CHANNEL [bars|bars-601|bars-full|bars-sdi [SOURCE_WxH]]\n");
            return 2;
        }
        return follow(argv[3], seconds, levelsOf(kind), src_w, src_h);
    }
    const bool lateOk = argc >= 2 && !strcmp(argv[1], "-l");
    if (lateOk) {
        argc--;
        argv++;
    }
    const std::string kind = argc >= 4 ? argv[3] : "bars";
    int src_w = 0, src_h = 0;
    FramePicture still;
    const bool bars = kind == "bars" || kind == "bars-601" || kind == "bars-full" || kind == "bars-sdi";
    const FrameLevels levels = levelsOf(kind);
    const bool sized = argc == 5 && bars;
    if (argc < 3 || argc > 5 || (!bars && kind != "stripes" && kind != "placeholder") ||
        (argc == 5 && kind == "stripes") || (kind == "placeholder" && argc != 5) ||
        (sized && (sscanf(argv[4], "%dx%d", &src_w, &src_h) != 2 || src_w <= 0 || src_h <= 0))) {
        fprintf(stderr, "usage: merlin_bars_check [-l] CHANNEL COUNT [bars|bars-601|bars-full|bars-sdi [SOURCE_WxH] | "
                        "stripes | placeholder FILE]\n");
        return 2;
    }
    if (kind == "placeholder") {
        still = placeholder(argv[4]);
        if (!still.width) {
            fprintf(stderr, "merlin_bars_check: cannot read the placeholder picture %s\n", argv[4]);
            return 2;
        }
    }
    const int want = atoi(argv[2]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    shm_reader_t* reader = nullptr;
    std::vector<int64_t> stamps;
    int64_t since = INT64_MIN;
    int held = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!reader) {
            reader = shm_reader_open(argv[1]);
            if (reader)
                since = settled(reader);
        }
        if (reader && shm_reader_is_ready(reader)) {
            held = framesAfter(reader, since, want, stamps);
            if (held >= want)
                break;
        } else if (reader) {
            // a channel reopened in the input's mode: read the new one, so
            // the writer keeps a reader taking every frame
            shm_reader_close(reader);
            reader = nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (held < want || want <= 0) {
        printf("%d frames in %s, not %d\n", held, argv[1], want);
        shm_reader_close(reader);
        return 1;
    }
    std::vector<unsigned> numbers;
    long missed = 0, late = 0;
    int status = 0;
    // All of them locked before any is compared: at the card's rate the
    // writer would otherwise reuse the later ones' slots while a slow build
    // compares the first.
    std::vector<shm_video_buffer_t> locked(static_cast<size_t>(want));
    int taken = 0;
    for (; taken < want; taken++) {
        shm_video_buffer_t& f = locked[size_t(taken)];
        f.timestamp = stamps[size_t(taken)];
        if (shm_reader_lock_video(reader, &f, SHM_VIDEO_LOOKUP_NEAREST) || f.width <= 0 ||
            f.timestamp != stamps[size_t(taken)]) {
            if (f.width > 0)
                shm_reader_unlock_video(reader, &f);
            printf("frame at %lld is gone\n", (long long)stamps[size_t(taken)]);
            status = 1;
            break;
        }
    }
    for (int i = 0; i < taken; i++) {
        shm_video_buffer_t& f = locked[size_t(i)];
        if (i == 0)
            printf("size %dx%d\n", f.width, f.height);
        const uint8_t* planes[3] = { f.data[0], f.data[1], f.data[2] };
        const size_t pitches[3] = { size_t(f.linesize[0]), size_t(f.linesize[1]), size_t(f.linesize[2]) };
        std::string why;
        if (kind == "placeholder") {
            printf("frame %d\n", i);
            if (f.width != still.width || f.height != still.height)
                why = "not the placeholder's size";
            else
                why = frameDiff(planes, pitches, still, k_tolerance);
        } else if (kind == "stripes") {
            if (still.width != f.width || still.height != f.height)
                still = frameStripesPicture(f.width, f.height);
            // the gain the tuner left the digitiser at: the grey scale's
            // steps where the source has them, the top ones not clipped
            double gain = frameLumaGain(f.data[0], pitches[0], still);
            printf("frame %d gain %.3f\n", i, gain);
            if (gain < 0.98 || gain > 1.02)
                why = "the luma is off by a gain of " + std::to_string(gain);
            else
                why = frameDiff(planes, pitches, still, k_tolerance, gain);
        } else {
            const int sw = src_w ? src_w : f.width, sh = src_h ? src_h : f.height;
            unsigned n = counter(f, sw, sh);
            printf("frame %u\n", n);
            why = frameDiff(planes, pitches, frameBarsPicture(n, f.width, f.height, sw, sh, levels), k_tolerance);
            if (fullRange(levels)) {
                std::string ends = fullRangeEnds(f);
                if (!ends.empty())
                    why += (why.empty() ? "" : "; ") + ends;
            }
            const unsigned step = numbers.empty() ? 1 : (n - numbers.back()) & ((1u << GEN2CARD_BITS) - 1);
            if (lateOk && step >= 2 && step < 256) {
                printf("late read: frame %u after %u\n", n, numbers.back());
                late++;
                missed += step - 1;
            } else if (step != 1) {
                printf("frame %u after %u\n", n, numbers.back());
                status = 1;
            }
            numbers.push_back(n);
        }
        if (!why.empty()) {
            printf("%s\n", why.c_str());
            status = 1;
        }
    }
    for (int i = 0; i < taken; i++)
        shm_reader_unlock_video(reader, &locked[size_t(i)]);
    shm_reader_close(reader);
    if (!status && late)
        printf("frames match, numbers rising: %ld missed by %ld late reads\n", missed, late);
    else if (!status)
        printf(bars ? "frames match, counter +1\n" : "frames match\n");
    return status;
}

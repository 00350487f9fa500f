// merlin_bars_check CHANNEL COUNT [KIND [SOURCE]]: waits (up to 20 s) until
// the channel holds COUNT video frames, then reads them oldest first and
// compares every sample of every plane of each with the picture the card
// model generated, within the converter's rounding. Prints "size WxH", one
// "frame N" line each, what differs, and at the end "frames match" when all
// did; exits 0 then, else 1.
// KIND "bars" (the default): the card models' colour bars with the frame
// number in sixteen black or white cells (gen2card.h), which is read back
// from each frame and must go up by one ("frames match, counter +1");
// SOURCE "WxH" is the source picture's size when the card scaled it (the
// frame's size without), at the models' fixed BT.709 limited range; KIND
// "bars-full" the same in BT.709 full range, converted from the RGB source
// (HDMI and DVI receivers, the 4K HDMI input), "bars-sdi" converted to it
// from an SDI's BT.709 limited range; in both white is Y 255, black Y 0,
// their chroma 128. KIND "stripes": the analog digitiser's picture
// (isl9800x.h), sampled sharply, its luma within 2 % of the source's
// levels. KIND "placeholder" with SOURCE the placeholder picture's file
// (one zlib stream of 640x480 BGR24): the picture a card shows while its
// FPGA must be upgraded, through the driver's converter.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <kslcom.h>
#include <libshm.h>
#include <zlib.h>

#include "card_frames.h"

namespace {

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

} // namespace

int main(int argc, char** argv)
{
    const std::string kind = argc >= 4 ? argv[3] : "bars";
    int src_w = 0, src_h = 0;
    FramePicture still;
    const bool bars = kind == "bars" || kind == "bars-full" || kind == "bars-sdi";
    const FrameLevels levels = kind == "bars-full"  ? FrameLevels::FullFromRgb
                               : kind == "bars-sdi" ? FrameLevels::FullFromSdi
                                                    : FrameLevels::Limited709;
    const bool sized = argc == 5 && bars;
    if (argc < 3 || argc > 5 || (!bars && kind != "stripes" && kind != "placeholder") ||
        (argc == 5 && kind == "stripes") || (kind == "placeholder" && argc != 5) ||
        (sized && (sscanf(argv[4], "%dx%d", &src_w, &src_h) != 2 || src_w <= 0 || src_h <= 0))) {
        fprintf(stderr, "usage: merlin_bars_check CHANNEL COUNT [bars|bars-full|bars-sdi [SOURCE_WxH] | stripes | "
                        "placeholder FILE]\n");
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
    std::vector<int64_t> stamps(size_t(want > 0 ? want : 1));
    int held = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!reader)
            reader = shm_reader_open(argv[1]);
        if (reader && shm_reader_is_ready(reader)) {
            held = shm_reader_get_video_timestamps(reader, stamps.data(), want);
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
            if (levels != FrameLevels::Limited709) {
                std::string ends = fullRangeEnds(f);
                if (!ends.empty())
                    why += (why.empty() ? "" : "; ") + ends;
            }
            if (!numbers.empty() && n != numbers.back() + 1) {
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
    if (!status)
        printf(bars ? "frames match, counter +1\n" : "frames match\n");
    return status;
}

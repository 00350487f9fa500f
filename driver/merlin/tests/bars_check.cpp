// merlin_bars_check CHANNEL COUNT: waits (up to 20 s) until the channel holds
// COUNT video frames, then reads them oldest first and checks each for the
// Gen2 card model's picture: eight colour bars at mid height and the frame
// number in sixteen black or white cells (32 pixels square from (32, 32),
// most significant bit first). Prints "size WxH", one "frame N" line each and
// "bars ok, counter +1" when every frame has the bars and each number is one
// more than the last; exits 0 then, else 1 with what differs.
// merlin_bars_check CHANNEL COUNT stripes: checks instead for the analog
// digitiser's picture, sampled sharply: one-pixel black and white stripes in
// the left half and a rising grey scale in the right; prints "stripes ok".
// With "fields" the frames are two woven fields of the picture, each line
// twice: the counter is read at twice its height.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <libshm.h>

namespace {

// BT.709 limited-range luma of the bars: white, yellow, cyan, green,
// magenta, red, blue, black.
const int k_bar_luma[8] = { 235, 219, 188, 172, 79, 63, 32, 16 };

int luma(const shm_video_buffer_t& f, int x, int y)
{
    return f.data[0][size_t(y) * f.linesize[0] + x];
}

unsigned counter(const shm_video_buffer_t& f, int y)
{
    unsigned v = 0;
    for (int bit = 0; bit < 16; bit++)
        v = v << 1 | (luma(f, 32 * (bit + 1) + 16, y) > 128 ? 1u : 0u);
    return v;
}

bool bars(const shm_video_buffer_t& f, int* bad, int* got)
{
    for (int b = 0; b < 8; b++) {
        int y = luma(f, f.width * b / 8 + f.width / 16, f.height / 2);
        if (std::abs(y - k_bar_luma[b]) > 2) {
            *bad = b;
            *got = y;
            return false;
        }
    }
    return true;
}

// Rows at a quarter, half and three quarters: every neighbouring pair of
// the stripes (past the border) black and white apart, the grey scale
// rising in at least 28 steps.
bool stripes(const shm_video_buffer_t& f, std::string* why)
{
    for (int q = 1; q <= 3; q++) {
        int y = f.height * q / 4, steps = 0;
        for (int x = 8; x + 9 < f.width / 2; x++)
            if (std::abs(luma(f, x, y) - luma(f, x + 1, y)) < 180) {
                *why = "soft edge at " + std::to_string(x) + "," + std::to_string(y) + ": " +
                       std::to_string(luma(f, x, y)) + " " + std::to_string(luma(f, x + 1, y));
                return false;
            }
        for (int x = f.width / 2 + 8; x + 8 < f.width; x++) {
            int d = luma(f, x + 1, y) - luma(f, x, y);
            if (d < 0) {
                *why = "grey scale falls at " + std::to_string(x) + "," + std::to_string(y);
                return false;
            }
            steps += d > 0;
        }
        if (steps < 28) {
            *why = std::to_string(steps) + " grey steps at line " + std::to_string(y);
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const bool analog = argc == 4 && std::string(argv[3]) == "stripes";
    const bool fields = argc == 4 && std::string(argv[3]) == "fields";
    if (argc != 3 && !analog && !fields) {
        fprintf(stderr, "usage: merlin_bars_check CHANNEL COUNT [stripes|fields]\n");
        return 2;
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
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (held < want || want <= 0) {
        printf("%d frames in %s, not %d\n", held, argv[1], want);
        return 1;
    }
    std::vector<unsigned> numbers;
    int status = 0;
    for (int i = 0; i < want; i++) {
        shm_video_buffer_t f{};
        f.timestamp = stamps[size_t(i)];
        if (shm_reader_lock_video(reader, &f, SHM_VIDEO_LOOKUP_NEAREST) || f.width <= 0) {
            printf("frame at %lld is gone\n", (long long)stamps[size_t(i)]);
            status = 1;
            break;
        }
        if (i == 0)
            printf("size %dx%d\n", f.width, f.height);
        if (analog) {
            std::string why;
            if (!stripes(f, &why)) {
                printf("frame %d: %s\n", i, why.c_str());
                status = 1;
            }
            shm_reader_unlock_video(reader, &f);
            continue;
        }
        int bad = 0, got = 0;
        unsigned n = counter(f, fields ? 96 : 48);
        printf("frame %u\n", n);
        if (!bars(f, &bad, &got)) {
            printf("bar %d has luma %d, not %d\n", bad, got, k_bar_luma[bad]);
            status = 1;
        }
        if (!numbers.empty() && n != numbers.back() + 1) {
            printf("frame %u after %u\n", n, numbers.back());
            status = 1;
        }
        numbers.push_back(n);
        shm_reader_unlock_video(reader, &f);
    }
    shm_reader_close(reader);
    if (!status)
        printf(analog ? "stripes ok\n" : "bars ok, counter +1\n");
    return status;
}

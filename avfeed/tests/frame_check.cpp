// avfeed_frame_check CHANNEL PICTURE: waits (up to 20 s) for a video frame in
// the channel and compares it with PICTURE, a 640x480 BGR24 picture stored as
// one zlib stream (the placeholder of a card whose FPGA must be upgraded),
// converted to I420 by the image library. Prints "match WxH" and exits 0, or
// says how they differ and exits 1.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include <zlib.h>

#include <kslcom.h>
#include <libshm.h>

namespace {

const int k_width = 640, k_height = 480;

std::vector<uint8_t> expected_i420(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> z((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<uint8_t> bgr(size_t(k_width) * k_height * 3);
    uLongf n = bgr.size();
    if (z.empty() || uncompress(bgr.data(), &n, z.data(), z.size()) != Z_OK || n != bgr.size())
        return {};
    std::vector<uint8_t> out(size_t(k_width) * k_height * 3 / 2);
    if (kslcom_convert(out.data(), KSLCOM_I420, bgr.data(), KSLCOM_BGR24, k_width, k_height, 1) != 1)
        return {};
    return out;
}

// The frame as a tight I420 picture.
std::vector<uint8_t> tight(const shm_video_buffer_t& f)
{
    std::vector<uint8_t> out;
    const int rows[3] = {f.height, f.height / 2, f.height / 2};
    const int cols[3] = {f.width, f.width / 2, f.width / 2};
    for (int p = 0; p < 3; p++)
        for (int y = 0; y < rows[p]; y++)
            out.insert(out.end(), f.data[p] + size_t(y) * f.linesize[p], f.data[p] + size_t(y) * f.linesize[p] + cols[p]);
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: avfeed_frame_check CHANNEL PICTURE\n");
        return 2;
    }
    const std::vector<uint8_t> expected = expected_i420(argv[2]);
    if (expected.empty()) {
        fprintf(stderr, "cannot read the picture %s\n", argv[2]);
        return 2;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        shm_reader_t* reader = shm_reader_open(argv[1]);
        if (!reader) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        shm_video_buffer_t f{};
        while (shm_reader_is_ready(reader) && std::chrono::steady_clock::now() < deadline) {
            if (shm_reader_lock_video(reader, &f, SHM_VIDEO_LOOKUP_NEWEST) == 0 && f.width > 0)
                break;
            f = shm_video_buffer_t{};
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (f.width <= 0) {
            shm_reader_close(reader);
            continue;
        }
        const std::vector<uint8_t> got = tight(f);
        const int w = f.width, h = f.height;
        shm_reader_unlock_video(reader, &f);
        shm_reader_close(reader);
        if (w != k_width || h != k_height) {
            printf("size %dx%d, not %dx%d\n", w, h, k_width, k_height);
            return 1;
        }
        for (size_t i = 0; i < got.size(); i++) {
            if (got[i] != expected[i]) {
                printf("differs at byte %zu: %u, not %u\n", i, got[i], expected[i]);
                return 1;
            }
        }
        printf("match %dx%d\n", w, h);
        return 0;
    }
    printf("no frame in %s\n", argv[1]);
    return 1;
}

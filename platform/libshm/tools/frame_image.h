// Saves one I420 frame as an RGB picture a viewer opens: PNG or binary PPM,
// chosen by the file name's ending.
#pragma once

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>

#include "libshm.h"

namespace frameimage {

enum class Kind { None, Png, Ppm };

inline Kind kind_of(const std::string& path)
{
    auto ends = [&](const char* tail) {
        size_t n = strlen(tail);
        if (path.size() <= n)
            return false;
        for (size_t i = 0; i < n; i++)
            if (tolower(static_cast<unsigned char>(path[path.size() - n + i])) != tail[i])
                return false;
        return true;
    };
    if (ends(".png"))
        return Kind::Png;
    if (ends(".ppm"))
        return Kind::Ppm;
    return Kind::None;
}

inline uint8_t clamp8(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// Full range with BT.601 coefficients, as the display converts channel
// frames, so a saved picture looks as the screen does; each chroma sample
// covers its 2x2 block. A tight odd width has one chroma sample fewer than it
// needs (the last column takes its left neighbour's), a width of 1 none.
inline std::vector<uint8_t> to_rgb(const shm_video_buffer_t& f)
{
    const int w = f.width, h = f.height;
    const int last = std::min((w + 1) / 2, int(f.linesize[1])) - 1;
    std::vector<uint8_t> rgb(size_t(w) * size_t(h) * 3);
    uint8_t* out = rgb.data();
    for (int y = 0; y < h; y++) {
        const uint8_t* Y = f.data[0] + size_t(y) * size_t(f.linesize[0]);
        const uint8_t* U = f.data[1] + size_t(y / 2) * size_t(f.linesize[1]);
        const uint8_t* V = f.data[2] + size_t(y / 2) * size_t(f.linesize[2]);
        for (int x = 0; x < w; x++) {
            const int cx = std::min(x / 2, last);
            const int c = int(Y[x]) << 16;
            const int d = cx < 0 ? 0 : int(U[cx]) - 128, e = cx < 0 ? 0 : int(V[cx]) - 128;
            *out++ = clamp8((c + 91881 * e + 32768) >> 16);
            *out++ = clamp8((c - 22554 * d - 46802 * e + 32768) >> 16);
            *out++ = clamp8((c + 116130 * d + 32768) >> 16);
        }
    }
    return rgb;
}

inline void put32(std::string& s, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        s.push_back(char((v >> shift) & 0xff));
}

inline void png_chunk(std::string& file, const char* type, const std::string& data)
{
    put32(file, uint32_t(data.size()));
    std::string body(type, 4);
    body += data;
    file += body;
    put32(file, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
}

inline bool encode_png(const std::vector<uint8_t>& rgb, int w, int h, std::string* file, std::string* error)
{
    const size_t row = size_t(w) * 3;
    std::vector<uint8_t> raw;
    raw.reserve((row + 1) * size_t(h));
    for (int y = 0; y < h; y++) {
        raw.push_back(0); // no filter
        raw.insert(raw.end(), rgb.begin() + long(row * size_t(y)), rgb.begin() + long(row * size_t(y + 1)));
    }
    uLongf packed_size = compressBound(uLong(raw.size()));
    std::string packed(packed_size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(&packed[0]), &packed_size, raw.data(), uLong(raw.size()), 6) != Z_OK) {
        *error = "compression failed";
        return false;
    }
    packed.resize(packed_size);
    std::string header;
    put32(header, uint32_t(w));
    put32(header, uint32_t(h));
    header += std::string("\x08\x02\x00\x00\x00", 5); // 8 bits, RGB, deflate, no filter set, no interlace
    *file = "\x89PNG\r\n\x1a\n";
    png_chunk(*file, "IHDR", header);
    png_chunk(*file, "IDAT", packed);
    png_chunk(*file, "IEND", std::string());
    return true;
}

// Writes the frame to path; false with the reason in error.
inline bool save(const shm_video_buffer_t& f, const std::string& path, std::string* error)
{
    if (f.width < 1 || f.height < 1) {
        *error = "the frame is empty";
        return false;
    }
    const std::vector<uint8_t> rgb = to_rgb(f);
    std::string file;
    if (kind_of(path) == Kind::Png) {
        if (!encode_png(rgb, f.width, f.height, &file, error))
            return false;
    } else {
        file = "P6\n" + std::to_string(f.width) + " " + std::to_string(f.height) + "\n255\n";
        file.append(reinterpret_cast<const char*>(rgb.data()), rgb.size());
    }
    FILE* out = fopen(path.c_str(), "wb");
    if (!out) {
        *error = strerror(errno);
        return false;
    }
    bool ok = fwrite(file.data(), 1, file.size(), out) == file.size();
    int write_errno = errno;
    if (fclose(out) != 0 && ok) {
        ok = false;
        write_errno = errno;
    }
    if (!ok) {
        *error = strerror(write_errno);
        remove(path.c_str());
    }
    return ok;
}

} // namespace frameimage

// What a decoded frame must hold: a natural image of the stream, as the
// stream carries it, turned into an output format by the format's rules
// (written here, apart from the decoder).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

using Bytes = std::vector<uint8_t>;

// The image as carried: interlaced frames hold their first field's rows,
// then the second's.
Bytes carried(const Bytes &source, size_t row, int height, bool interlaced);
// A carried natural image (YUY2, 2VUY, RGB24, BGR24) in an output format,
// woven back when interlaced (planes of I420 and YV12 each by itself).
Bytes expected(uint32_t natural, uint32_t out, const Bytes &image, int w, int h, bool interlaced);

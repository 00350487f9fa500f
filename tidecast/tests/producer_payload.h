// The double producer's packets, shared with the tests that check them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace producer_payload {

// Packet n of a stream: video every 40 ms, audio every 20 ms, from 0.
inline int64_t ptsMicroseconds(bool audio, int n)
{
    return int64_t(n) * (audio ? 20000 : 40000);
}

// baseSize + n bytes; byte i is (stream * 64 + n * 7 + i) mod 256.
inline std::vector<uint8_t> bytes(int stream, int n, int baseSize)
{
    std::vector<uint8_t> data(size_t(baseSize + n));
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(stream * 64 + n * 7 + int(i));
    return data;
}

// A flood packet with the pattern on: no send time (8 zero bytes), its
// number (little-endian, 8 bytes), then from byte 16 on byte i is
// (number * 7 + i) mod 251, so that a shifted or repeated part shows.
inline uint8_t floodByte(int64_t number, size_t i)
{
    return uint8_t((number * 7 + int64_t(i)) % 251);
}

} // namespace producer_payload

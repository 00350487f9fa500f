// For tests of grabs from the card models: the frame counter and the colour
// bars of the Gen2 card's pattern, read back from a frame's luma plane.
#ifndef MERLIN_CARD_FRAMES_H
#define MERLIN_CARD_FRAMES_H

#include "gen2card.h"

#include <cstddef>
#include <cstdint>
#include <string>

// The counter the card drew into a luma plane of width w.
inline uint32_t frameCounter(const uint8_t* y, uint32_t w)
{
    uint32_t v = 0;
    const uint32_t cell = GEN2CARD_CELL, row = cell + cell / 2;
    for (uint32_t bit = 0; bit < GEN2CARD_BITS; bit++)
        v = v << 1 | (y[size_t(row) * w + cell * (bit + 1) + cell / 2] > 128 ? 1u : 0u);
    return v;
}

// Each bar's luma at mid height against the card's colours; "" when all match.
inline std::string frameBars(const uint8_t* y, uint32_t w, uint32_t h)
{
    std::string out;
    for (int bar = 0; bar < 8; bar++) {
        uint32_t x = w * uint32_t(bar) / 8 + w / 16;
        uint8_t rgb[3];
        gen2card_colour(0, w, h, int32_t(x), int32_t(h / 2), rgb);
        int want = 16 + (47 * rgb[0] + 157 * rgb[1] + 16 * rgb[2] + 128) / 256;
        int got = y[size_t(h / 2) * w + x];
        if (got < want - 2 || got > want + 2)
            out += "bar " + std::to_string(bar) + ": " + std::to_string(got) + " not " + std::to_string(want) + "; ";
    }
    return out;
}

#endif

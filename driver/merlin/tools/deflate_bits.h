/* The bit writer of the build-time tools' deflate streams: bits least
 * significant first, as deflate packs them, Huffman codes most significant
 * first, and the fixed-Huffman symbols and matches. It only counts when
 * out is NULL. */
#ifndef MERLIN_TOOLS_DEFLATE_BITS_H
#define MERLIN_TOOLS_DEFLATE_BITS_H

#include <stdint.h>
#include <string.h>

struct bits {
    uint8_t *out;
    uint64_t pos; /* bits */
};

static inline void put_bits(struct bits *b, uint32_t value, int n)
{
    for (int i = 0; i < n; i++, b->pos++)
        if (b->out && ((value >> i) & 1))
            b->out[b->pos / 8] |= (uint8_t)(1u << (b->pos % 8));
}

static inline void put_code(struct bits *b, uint32_t code, int n)
{
    for (int i = n - 1; i >= 0; i--)
        put_bits(b, (code >> i) & 1, 1);
}

static inline void align_bits(struct bits *b)
{
    b->pos = (b->pos + 7) & ~7ull;
}

static inline void put_bytes(struct bits *b, const uint8_t *data, uint32_t n)
{
    if (b->out)
        memcpy(b->out + b->pos / 8, data, n);
    b->pos += 8ull * n;
}

/* A literal (0..255), the end of a block (256) or a length code. */
static inline void put_symbol(struct bits *b, unsigned v)
{
    if (v < 144)
        put_code(b, 0x30 + v, 8);
    else if (v < 256)
        put_code(b, 0x190 + (v - 144), 9);
    else if (v < 280)
        put_code(b, v - 256, 7);
    else
        put_code(b, 0xC0 + (v - 280), 8);
}

/* A match of length 3..258 at a distance of 1..6144. */
static inline void put_match(struct bits *b, unsigned length, unsigned distance)
{
    static const unsigned lbase[] = { 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31,
                                      35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258 };
    static const int lextra[] = { 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0 };
    static const unsigned dbase[] = { 1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129,
                                      193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097 };
    static const int dextra[] = { 0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11 };
    int l = 28, d = 24;

    while (lbase[l] > length)
        l--;
    put_symbol(b, 257 + (unsigned)l);
    put_bits(b, length - lbase[l], lextra[l]);
    while (dbase[d] > distance)
        d--;
    put_code(b, (uint32_t)d, 5);
    put_bits(b, distance - dbase[d], dextra[d]);
}

#endif

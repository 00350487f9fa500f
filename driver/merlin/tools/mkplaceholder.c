/* Writes the placeholder picture a card shows while its FPGA must be
 * upgraded: 640 x 480 BGR24 (a framed notice over shaded bands, with
 * colour bars), as one zlib stream of exactly the stored size the module's
 * record gives, and the C source of that record.
 *
 * The stream is one fixed-Huffman block (greedy matches against the pixel
 * to the left and the line above) for the head of the picture and stored
 * blocks for its tail; the split is searched so that the stream comes out
 * at the stored size to the byte. Deterministic: the same bytes on every
 * machine.
 *
 *   merlin_mkplaceholder OUTDIR   writes OUTDIR/placeholder.bin and
 *                                 OUTDIR/placeholder.c */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "deflate_bits.h"

#define WIDTH 640
#define HEIGHT 480
#define BPP 3
#define LINE (WIDTH * BPP)
#define BYTES (LINE * HEIGHT)
#define STORED_SIZE 13026u
#define STORED_MAX 65535u

/* ---- the picture */

static uint8_t picture[BYTES];

static void pixel(int x, int y, uint8_t b, uint8_t g, uint8_t r)
{
    uint8_t *p = picture + (size_t)y * LINE + (size_t)x * BPP;
    p[0] = b;
    p[1] = g;
    p[2] = r;
}

static void box(int x0, int y0, int x1, int y1, uint8_t b, uint8_t g, uint8_t r)
{
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++)
            pixel(x, y, b, g, r);
}

/* 5 x 7 capitals, one row a byte, bit 4 leftmost. */
static const struct glyph {
    char c;
    uint8_t rows[7];
} font[] = {
    { 'A', { 0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11 } }, { 'C', { 0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E } },
    { 'D', { 0x1E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1E } }, { 'E', { 0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F } },
    { 'F', { 0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10 } }, { 'G', { 0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F } },
    { 'H', { 0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11 } }, { 'I', { 0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E } },
    { 'M', { 0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11 } }, { 'N', { 0x11, 0x19, 0x15, 0x13, 0x11, 0x11, 0x11 } },
    { 'P', { 0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10 } }, { 'Q', { 0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D } },
    { 'R', { 0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11 } }, { 'S', { 0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E } },
    { 'T', { 0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04 } }, { 'U', { 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E } },
    { 'W', { 0x11, 0x11, 0x11, 0x15, 0x15, 0x1B, 0x11 } },
};

static const struct glyph *glyph_of(char c)
{
    for (size_t i = 0; i < sizeof font / sizeof font[0]; i++)
        if (font[i].c == c)
            return &font[i];
    return NULL;
}

static void text(const char *s, int y, int scale, uint8_t b, uint8_t g, uint8_t r)
{
    int advance = 6 * scale, x0 = (WIDTH - (int)strlen(s) * advance + scale) / 2;

    for (int i = 0; s[i]; i++) {
        const struct glyph *gl = glyph_of(s[i]);
        for (int row = 0; gl && row < 7; row++)
            for (int col = 0; col < 5; col++)
                if (gl->rows[row] & (0x10 >> col))
                    box(x0 + i * advance + col * scale, y + row * scale, x0 + i * advance + (col + 1) * scale,
                        y + (row + 1) * scale, b, g, r);
    }
}

static void draw(void)
{
    static const uint8_t bars[8][3] = { { 0xC0, 0xC0, 0xC0 }, { 0x00, 0xC0, 0xC0 }, { 0xC0, 0xC0, 0x00 },
                                        { 0x00, 0xC0, 0x00 }, { 0xC0, 0x00, 0xC0 }, { 0x00, 0x00, 0xC0 },
                                        { 0xC0, 0x00, 0x00 }, { 0x10, 0x10, 0x10 } };

    /* shaded bands, 16 lines each */
    for (int y = 0; y < HEIGHT; y++)
        box(0, y, WIDTH, y + 1, (uint8_t)(0x50 + y / 16), (uint8_t)(0x30 + y / 32), 0x20);
    /* the frame */
    box(24, 24, WIDTH - 24, 28, 0xF0, 0xF0, 0xF0);
    box(24, HEIGHT - 28, WIDTH - 24, HEIGHT - 24, 0xF0, 0xF0, 0xF0);
    box(24, 24, 28, HEIGHT - 24, 0xF0, 0xF0, 0xF0);
    box(WIDTH - 28, 24, WIDTH - 24, HEIGHT - 24, 0xF0, 0xF0, 0xF0);
    text("FPGA UPGRADE REQUIRED", 140, 4, 0x40, 0xD0, 0xF8);
    text("THE CARD NEEDS NEW FIRMWARE", 220, 2, 0xE0, 0xE0, 0xE0);
    for (int i = 0; i < 8; i++)
        box(48 + i * 68, 320, 48 + (i + 1) * 68, 400, bars[i][0], bars[i][1], bars[i][2]);
}

/* ---- the deflate stream */

static unsigned match_at(const uint8_t *data, uint32_t at, uint32_t end, uint32_t distance)
{
    unsigned n = 0;
    if (at < distance)
        return 0;
    while (n < 258 && at + n < end && data[at + n] == data[at + n - distance])
        n++;
    return n;
}

/* The stream with the first head bytes compressed and the rest stored:
 * its length, written to out when given. */
static uint64_t encode(uint32_t head, uint8_t *out)
{
    struct bits b = { out, 0 };
    static const uint8_t zhead[2] = { 0x78, 0x01 };
    uint32_t at = 0, a = 1, s = 0;

    put_bytes(&b, zhead, 2);
    put_bits(&b, 0, 1);
    put_bits(&b, 1, 2);
    while (at < head) {
        unsigned left = match_at(picture, at, head, BPP), up = match_at(picture, at, head, LINE);
        unsigned n = left > up ? left : up;
        if (n >= 3) {
            put_match(&b, n, left >= up ? BPP : LINE);
            at += n;
        } else {
            put_symbol(&b, picture[at++]);
        }
    }
    put_symbol(&b, 256);
    do {
        uint32_t n = BYTES - at > STORED_MAX ? STORED_MAX : BYTES - at;
        uint8_t len[4] = { (uint8_t)n, (uint8_t)(n >> 8), (uint8_t)~n, (uint8_t)(~n >> 8) };
        put_bits(&b, at + n == BYTES, 1);
        put_bits(&b, 0, 2);
        align_bits(&b);
        put_bytes(&b, len, 4);
        put_bytes(&b, picture + at, n);
        at += n;
    } while (at < BYTES);
    for (uint32_t i = 0; i < BYTES; i++) {
        a = (a + picture[i]) % 65521;
        s = (s + a) % 65521;
    }
    {
        uint32_t adler = s << 16 | a;
        uint8_t tail[4] = { (uint8_t)(adler >> 24), (uint8_t)(adler >> 16), (uint8_t)(adler >> 8), (uint8_t)adler };
        put_bytes(&b, tail, 4);
    }
    return b.pos / 8;
}

/* The longest compressed head whose stream is exactly the stored size. */
static long find_split(void)
{
    uint32_t lo = 0, hi = BYTES;

    if (encode(BYTES, NULL) > STORED_SIZE)
        return -1;
    /* The stream grows as the stored tail does: find where it reaches the
     * size, then look around for the exact length. */
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (encode(BYTES - mid, NULL) >= STORED_SIZE)
            hi = mid;
        else
            lo = mid + 1;
    }
    for (long d = 0; d < 4096; d++)
        for (int sign = -1; sign <= 1; sign += 2) {
            long k = (long)lo + sign * d;
            if (k >= 0 && k <= BYTES && encode((uint32_t)(BYTES - k), NULL) == STORED_SIZE)
                return BYTES - k;
        }
    return -1;
}

int main(int argc, char **argv)
{
    char path[4096];
    uint8_t *stream;
    long head;
    FILE *f;

    if (argc != 2) {
        fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    draw();
    head = find_split();
    if (head < 0) {
        fprintf(stderr, "placeholder: no split gives %u stored bytes\n", STORED_SIZE);
        return 1;
    }
    stream = calloc(1, STORED_SIZE);
    if (!stream || encode((uint32_t)head, stream) != STORED_SIZE)
        return 1;
    snprintf(path, sizeof path, "%s/placeholder.bin", argv[1]);
    f = fopen(path, "wb");
    if (!f || fwrite(stream, 1, STORED_SIZE, f) != STORED_SIZE || fclose(f)) {
        perror(path);
        return 1;
    }
    snprintf(path, sizeof path, "%s/placeholder.c", argv[1]);
    f = fopen(path, "w");
    if (!f) {
        perror(path);
        return 1;
    }
    fprintf(f, "/* Generated by merlin_mkplaceholder: the placeholder picture, %d x %d BGR24,\n"
               " * %u bytes of zlib stream. Do not edit. */\n"
               "#include <merlin/fakeio.h>\n\n"
               "static const u8 placeholder[%u] = {",
            WIDTH, HEIGHT, STORED_SIZE, STORED_SIZE);
    for (uint32_t i = 0; i < STORED_SIZE; i++)
        fprintf(f, "%s0x%02x,", i % 16 ? " " : "\n    ", stream[i]);
    fprintf(f, "\n};\n\nconst struct fake_image gen2_fake_image = { placeholder, %uu, 2, 0x800, %d, %d };\n",
            STORED_SIZE, WIDTH, HEIGHT);
    if (fclose(f)) {
        perror(path);
        return 1;
    }
    free(stream);
    return 0;
}

/* Writes the card models' FPGA images: opaque configuration data of the
 * sizes the module's image records give, each as one zlib stream of
 * exactly its stored size, and the C source of the records over them.
 *
 * An image is sections of pseudo-random bytes (stored deflate blocks) and
 * runs of zeros (fixed-Huffman blocks of length-258 matches); the share of
 * zeros is searched so that the stream comes out at the stored size to the
 * byte. Everything is deterministic: the same images on every machine.
 *
 *   merlin_mkfpga OUTDIR    writes OUTDIR/<name>.bin and OUTDIR/fpga_images.c */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "deflate_bits.h"

static const struct image {
    const char *name;
    uint32_t image_bytes;
    uint32_t stored_bytes;
} images[] = {
    { "merlin", 638840, 198669 },    { "harrier", 1484684, 316816 }, { "harrier2", 2276100, 999754 },
    { "lanner", 2123816, 1101201 },  { "saker", 1629872, 793885 },   { "kite", 4921892, 2365814 },
};

#define SECTIONS 8
#define STORED_MAX 65535u

static void stored_blocks(struct bits *b, const uint8_t *data, uint32_t n, uint32_t blocks, int last)
{
    uint32_t per = (n + blocks - 1) / blocks;
    for (uint32_t k = 0; k < blocks; k++) {
        uint32_t len = k + 1 < blocks ? per : n - per * (blocks - 1);
        uint8_t head[4] = { (uint8_t)len, (uint8_t)(len >> 8), (uint8_t)~len, (uint8_t)(~len >> 8) };
        put_bits(b, last && k + 1 == blocks, 1);
        put_bits(b, 0, 2);
        align_bits(b);
        put_bytes(b, head, 4);
        put_bytes(b, data, len);
        data += len;
    }
}

static void zero_block(struct bits *b, uint32_t zeros, int last)
{
    put_bits(b, last, 1);
    put_bits(b, 1, 2); /* fixed Huffman */
    if (zeros) {
        uint32_t left = zeros - 1;
        put_symbol(b, 0);
        while (left >= 258) {
            put_match(b, 258, 1);
            left -= 258;
        }
        if (left >= 3)
            put_match(b, left, 1);
        else
            while (left--)
                put_symbol(b, 0);
    }
    put_symbol(b, 256);
}

struct layout {
    uint32_t random[SECTIONS], zeros[SECTIONS], blocks[SECTIONS];
};

static void make_layout(struct layout *l, uint32_t image, uint32_t zeros, uint32_t extra_blocks)
{
    uint32_t random = image - zeros;
    for (int s = 0; s < SECTIONS; s++) {
        l->random[s] = random / SECTIONS + (s == SECTIONS - 1 ? random % SECTIONS : 0);
        l->zeros[s] = zeros / SECTIONS + (s == SECTIONS - 1 ? zeros % SECTIONS : 0);
        l->blocks[s] = (l->random[s] + STORED_MAX - 1) / STORED_MAX;
        if (!l->blocks[s])
            l->blocks[s] = 1;
    }
    l->blocks[0] += extra_blocks;
}

/* The stream for a layout: its length, written to out when given. */
static uint64_t encode(const struct layout *l, const uint8_t *image, uint8_t *out)
{
    struct bits b = { out, 0 };
    uint32_t at = 0, adler_a = 1, adler_b = 0, total = 0;
    uint8_t head[2] = { 0x78, 0x01 };

    put_bytes(&b, head, 2);
    for (int s = 0; s < SECTIONS; s++) {
        stored_blocks(&b, image + at, l->random[s], l->blocks[s], 0);
        at += l->random[s];
        zero_block(&b, l->zeros[s], s == SECTIONS - 1);
        at += l->zeros[s];
    }
    align_bits(&b);
    if (out) {
        total = at;
        for (uint32_t i = 0; i < total; i++) {
            adler_a = (adler_a + image[i]) % 65521;
            adler_b = (adler_b + adler_a) % 65521;
        }
        uint32_t adler = adler_b << 16 | adler_a;
        uint8_t tail[4] = { (uint8_t)(adler >> 24), (uint8_t)(adler >> 16), (uint8_t)(adler >> 8), (uint8_t)adler };
        put_bytes(&b, tail, 4);
    } else {
        b.pos += 32;
    }
    return b.pos / 8;
}

static uint64_t next_random(uint64_t *s)
{
    *s ^= *s >> 12;
    *s ^= *s << 25;
    *s ^= *s >> 27;
    return *s * 0x2545F4914F6CDD1DULL;
}

/* The image itself: the random sections, and zeros where the layout has them. */
static void fill(uint8_t *image, const struct layout *l, const char *name)
{
    uint64_t seed = 0x9E3779B97F4A7C15ULL;
    uint32_t at = 0;
    for (const char *c = name; *c; c++)
        seed = (seed ^ (uint8_t)*c) * 0x100000001B3ULL;
    for (int s = 0; s < SECTIONS; s++) {
        for (uint32_t i = 0; i < l->random[s]; i++)
            image[at++] = (uint8_t)(next_random(&seed) >> 56);
        memset(image + at, 0, l->zeros[s]);
        at += l->zeros[s];
    }
}

static int find_layout(const struct image *im, struct layout *l)
{
    /* Each zero saves a stored byte and costs 13/2064 of a byte. */
    double per_zero = 1.0 - 13.0 / (258.0 * 8.0);
    long guess = (long)((double)(im->image_bytes - im->stored_bytes) / per_zero);
    for (uint32_t extra = 0; extra < 16; extra++) {
        for (long d = 0; d < 20000; d++) {
            for (int sign = -1; sign <= 1; sign += 2) {
                long z = guess + sign * d;
                if (z < SECTIONS || z >= (long)im->image_bytes)
                    continue;
                make_layout(l, im->image_bytes, (uint32_t)z, extra);
                if (encode(l, NULL, NULL) == im->stored_bytes)
                    return 0;
            }
        }
    }
    return -1;
}

int main(int argc, char **argv)
{
    char path[4096];
    FILE *src;

    if (argc != 2) {
        fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    snprintf(path, sizeof path, "%s/fpga_images.c", argv[1]);
    src = fopen(path, "w");
    if (!src) {
        perror(path);
        return 1;
    }
    fprintf(src, "/* Generated by merlin_mkfpga: the card models' FPGA images, one zlib\n"
                 " * segment each, stored beside the module. Do not edit. */\n"
                 "#include <merlin/fpga.h>\n\n");
    for (size_t i = 0; i < sizeof images / sizeof images[0]; i++) {
        const struct image *im = &images[i];
        struct layout l;
        uint8_t *image, *stream;
        uint32_t adler;
        FILE *bin;

        if (find_layout(im, &l)) {
            fprintf(stderr, "%s: no layout gives %u stored bytes\n", im->name, im->stored_bytes);
            return 1;
        }
        image = malloc(im->image_bytes);
        stream = calloc(1, im->stored_bytes);
        if (!image || !stream)
            return 1;
        fill(image, &l, im->name);
        if (encode(&l, image, stream) != im->stored_bytes) {
            fprintf(stderr, "%s: the stream came out at another size\n", im->name);
            return 1;
        }
        adler = (uint32_t)stream[im->stored_bytes - 4] << 24 | (uint32_t)stream[im->stored_bytes - 3] << 16 |
                (uint32_t)stream[im->stored_bytes - 2] << 8 | stream[im->stored_bytes - 1];
        snprintf(path, sizeof path, "%s/%s.bin", argv[1], im->name);
        bin = fopen(path, "wb");
        if (!bin || fwrite(stream, 1, im->stored_bytes, bin) != im->stored_bytes || fclose(bin)) {
            perror(path);
            return 1;
        }
        /* The sizes and checksum are in the source, so a changed image is a changed file. */
        fprintf(src,
                "/* %s: %u bytes, %u stored, Adler-32 %08x */\n"
                "__asm__(\".section .rodata\\n.balign 16\\n.globl fpga_image_%s\\n.hidden fpga_image_%s\\n"
                "fpga_image_%s:\\n.incbin \\\"%s\\\"\\n.previous\\n\");\n"
                "extern const u8 fpga_image_%s[];\n"
                "static const struct fpga_firmware_seg seg_%s = { %uu * 8, 0, fpga_image_%s, %uu, FPGA_COMPRESSION_ZLIB };\n"
                "const struct fpga_firmware fpga_firmware_%s = { (struct fpga_firmware_seg *)&seg_%s, 1, 8, %uu };\n\n",
                im->name, im->image_bytes, im->stored_bytes, adler, im->name, im->name, im->name, path, im->name,
                im->name, im->image_bytes, im->name, im->stored_bytes, im->name, im->name, im->image_bytes);
        free(image);
        free(stream);
    }
    if (fclose(src)) {
        perror("fpga_images.c");
        return 1;
    }
    return 0;
}

/* MD5 message digest, RFC 1321. */
#include "clib/md5.h"

#include <string.h>

#include "clib/mem.h"

/* Computes MD5 digests, either in one call or piece by piece. A context goes through md5_init, any
   number of md5_update calls and one md5_final; md5_digest does this with a context on the stack.
   Input is cut into 64-byte blocks for transform, and the context holds the running state, the
   total length and any incomplete block. The wrappers and md5_ops offer the same steps through the
   generic DigestOps table. */
static void init_op(void *context) { md5_init(context); }
static void update_op(void *context, const void *bytes, size_t length) { md5_update(context, bytes, length); }
static void final_op(void *context, uint8_t *digest) { md5_final(context, digest); }
static void free_op(void *context) { md5_delete(context); }

static const DigestOps md5_ops = {
    .name = "MD-5",
    .length = MD5_DIGEST_LENGTH,
    .init = init_op,
    .update = update_op,
    .final = final_op,
    .free = free_op,
};

/* n must be from 1 to 31, since shifting a 32-bit value by 32 is undefined; the shifts table stays
   within 4 to 23. */
static uint32_t rotate_left(uint32_t x, unsigned n)
{
    return (x << n) | (x >> (32 - n));
}

static uint32_t load_le32(const uint8_t *p)
{
    /* Built byte by byte, so neither the alignment of p nor the machine's byte order matters. The
       casts keep p[3] << 24 out of signed int. */
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* Per-round shifts and the sine-derived constants of RFC 1321. */
static const uint8_t shifts[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9, 14, 20, 5, 9, 14, 20, 5, 9, 14, 20, 5, 9, 14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
};

static const uint32_t sines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

static void transform(uint32_t state[4], const uint8_t block[64])
{
    uint32_t x[16];
    for (int i = 0; i < 16; i++)
        x[i] = load_le32(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; i++) {
        uint32_t f;
        int g;
        /* Each group of 16 steps has its own mixing function and its own order g for reading the
           words: 0, 1, 2 at first, then 1, 6, 11, then 5, 8, 11, and finally 0, 7, 14. */
        switch (i / 16) {
        case 0:
            f = (b & c) | (~b & d);
            g = i;
            break;
        case 1:
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
            break;
        case 2:
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
            break;
        default:
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
            break;
        }
        /* The sums rely on uint32_t wrapping modulo 2^32. The new value goes into b while the
           other three move along one place. */
        uint32_t next = b + rotate_left(a + f + sines[i] + x[g], shifts[i]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    /* Adding to the old state instead of replacing it chains each block to those before it. */
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

const DigestOps *md5_init(Md5Context *context)
{
    context->ops = &md5_ops;
    context->length = 0;
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
    return &md5_ops;
}

Md5Context *md5_new(void)
{
    Md5Context *context = mem_alloc(sizeof(*context));
    if (context)
        md5_init(context);
    return context;
}

void md5_update(Md5Context *context, const void *bytes, size_t length)
{
    if (!context || !bytes)
        return;
    const uint8_t *p = bytes;
    /* The fill of block follows from the total length, so no separate counter is kept. Between
       calls block holds at most 63 bytes. */
    size_t used = (size_t)(context->length % 64);
    context->length += length;
    if (used) {
        /* Tops up the waiting block first: with 60 bytes held and 10 new ones, 4 complete it and 6
           are left for the end. */
        size_t take = 64 - used < length ? 64 - used : length;
        memcpy(context->block + used, p, take);
        p += take;
        length -= take;
        if (used + take < 64)
            return;
        transform(context->state, context->block);
    }
    /* Whole blocks are hashed straight from the input without copying. */
    for (; length >= 64; p += 64, length -= 64)
        transform(context->state, p);
    memcpy(context->block, p, length);
}

void md5_final(Md5Context *context, uint8_t digest[MD5_DIGEST_LENGTH])
{
    if (!context || !digest)
        return;
    /* Saved before padding, because the md5_update calls below raise context->length. */
    uint64_t bits = context->length * 8;
    static const uint8_t padding[64] = {0x80};
    size_t used = (size_t)(context->length % 64);
    /* Pads to 56 bytes modulo 64, leaving room for the 8-byte length. A 3-byte message gets 53
       bytes; with 60 used it takes 60 more, into a second block. The count runs from 1 to 64,
       which the padding array just covers. */
    md5_update(context, padding, used < 56 ? 56 - used : 120 - used);
    uint8_t tail[8];
    for (int i = 0; i < 8; i++)
        tail[i] = (uint8_t)(bits >> (8 * i));
    md5_update(context, tail, 8);
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            digest[4 * i + j] = (uint8_t)(context->state[i] >> (8 * j));
}

void md5_delete(Md5Context *context)
{
    mem_free(context);
}

void md5_digest(const void *bytes, size_t length, uint8_t digest[MD5_DIGEST_LENGTH])
{
    Md5Context context;
    md5_init(&context);
    md5_update(&context, length ? bytes : "", length);
    md5_final(&context, digest);
}

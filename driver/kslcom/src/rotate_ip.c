/* In-place rotation by 90 degrees. Square images rotate by 4-cycles; other
 * shapes follow the permutation's cycles, whose starts are cached in the
 * scratch object per geometry. */
#include "kslcom_priv.h"

/* Zero marks a format this rotation does not handle. No result exceeds 3, which the three-byte
   pixel temporaries below rely on. */
static size_t pixel_bytes(uint32_t format)
{
    switch (KSLCOM_FORMAT_CODE(format)) {
    case KSLCOM_RGB8:
    case KSLCOM_Y8:
        return 1;
    case KSLCOM_RGB16:
    case KSLCOM_BGR16:
        return 2;
    case KSLCOM_RGB24:
    case KSLCOM_BGR24:
        return 3;
    default:
        return 0;
    }
}

/* Where the pixel at index i goes. */
static inline uint64_t next_index(uint64_t i, uint64_t w, uint64_t h, int cw)
{
    /* A 3 x 2 image turned clockwise sends index 0 to 0 x 2 + 1 = 1, the top right of the 2 x 3
       result; the other way it goes to 2 x 2 + 0 = 4, the bottom left. */
    uint64_t y = i / w, x = i % w;
    return cw ? x * h + (h - 1 - y) : (w - 1 - x) * h + y;
}

/* Visits one quadrant and moves each of its pixels together with the three it trades places with:
   n = 4 takes 4 rounds for 16 pixels. n must be even, or the middle row and column would be
   skipped. */
static void rotate_square(uint8_t *d, size_t n, size_t pb, int cw)
{
    for (size_t r = 0; r < n / 2; r++) {
        for (size_t c = 0; c < n / 2; c++) {
            uint8_t *p0 = d + (r * n + c) * pb;
            uint8_t *p1 = d + (c * n + (n - 1 - r)) * pb;
            uint8_t *p2 = d + ((n - 1 - r) * n + (n - 1 - c)) * pb;
            uint8_t *p3 = d + ((n - 1 - c) * n + r) * pb;
            uint8_t t[3];
            __builtin_memcpy(t, p0, pb);
            if (cw) {
                /* p0 -> p1 -> p2 -> p3 -> p0 */
                __builtin_memcpy(p0, p3, pb);
                __builtin_memcpy(p3, p2, pb);
                __builtin_memcpy(p2, p1, pb);
                __builtin_memcpy(p1, t, pb);
            } else {
                __builtin_memcpy(p0, p1, pb);
                __builtin_memcpy(p1, p2, pb);
                __builtin_memcpy(p2, p3, pb);
                __builtin_memcpy(p3, t, pb);
            }
        }
    }
}

static void find_cycles(kslcom_rotate90ip_scratch *s, int32_t width, int32_t height, uint32_t direction)
{
    uint64_t w = (uint64_t)width, h = (uint64_t)height, total = w * h;
    uint64_t words = (total + 31) / 32, visited = 0, search = 0;
    int cw = direction != 0;

    s->width = width;
    s->height = height;
    s->direction = direction;
    s->cycle_count = 0;
    if (total == 0 || words > (size_t)-1 / 4)
        return;

    uint32_t *todo = kslcom_malloc((size_t)words * 4);
    if (!todo)
        return;
    memset(todo, 0xFF, (size_t)words * 4);
    /* Clears the bits past the last pixel, so that the search cannot start a cycle outside the
       image: 6 pixels leave 0x3F. */
    if (total % 32)
        todo[words - 1] = (1u << (total % 32)) - 1;

    int count = 0;
    while (visited < total) {
        while (search < words && !todo[search])
            search++;
        if (search == words)
            break;
        uint64_t start = search * 32 + (uint64_t)__builtin_ctz(todo[search]);
        /* Too many cycles for the scratch leaves a count of 0 under the stored geometry, so later
           calls with that geometry are refused without a new search. */
        if (count == KSLCOM_ROTATE90IP_MAX_CYCLES) {
            count = 0;
            break;
        }
        s->cycle_start[count++] = (int32_t)start;
        uint64_t i = start;
        /* The mapping is a permutation, so the walk comes back to its start. For 3 x 2 clockwise
           it finds 0, 1, 3 and then 2, 5, 4: two cycles, with starts 0 and 2. */
        do {
            todo[i / 32] &= ~(1u << (i % 32));
            visited++;
            i = next_index(i, w, h, cw);
        } while (i != start);
    }
    s->cycle_count = count;
    kslcom_free(todo);
}

static void rotate_cycles(uint8_t *d, const kslcom_rotate90ip_scratch *s, size_t pb, int cw)
{
    uint64_t w = (uint64_t)s->width, h = (uint64_t)s->height;

    for (int c = 0; c < s->cycle_count; c++) {
        uint64_t start = (uint64_t)s->cycle_start[c], i = start;
        uint8_t carry[3], next[3];
        __builtin_memcpy(carry, d + start * pb, pb);
        for (;;) {
            uint64_t n = next_index(i, w, h, cw);
            /* The start's own pixel was lifted into carry first, so its slot is free for the last
               pixel of the cycle; a cycle of one pixel just writes itself back. */
            if (n == start) {
                __builtin_memcpy(d + start * pb, carry, pb);
                break;
            }
            __builtin_memcpy(next, d + n * pb, pb);
            __builtin_memcpy(d + n * pb, carry, pb);
            __builtin_memcpy(carry, next, pb);
            i = n;
        }
    }
}

int kslcom_rotate90ip(kslcom_rotate90ip_scratch *scratch, kslcom_image *image, int clockwise)
{
    uint64_t bytes;
    int cw = clockwise != 0;

    if (!image || !kslcom_image_bytes(image->format, image->width, image->height, &bytes))
        return 0;
    if (bytes > image->size || (bytes && !image->data))
        return 0;
    size_t pb = pixel_bytes(image->format);
    if (!pb)
        return 0;

    if (image->width == image->height) {
        if (image->width & 1)
            return 0;
        rotate_square(image->data, (size_t)image->width, pb, cw);
        return 1;
    }

    if (!scratch)
        return 0;
    uint32_t direction = cw ? 1u : 0u;
    /* Cycles are counted in pixels, so the cache holds for every pixel size and only shape and
       direction matter. The search rewrites the scratch: calls running at the same time need one
       each. */
    if (scratch->width != image->width || scratch->height != image->height || scratch->direction != direction)
        find_cycles(scratch, image->width, image->height, direction);
    if (scratch->cycle_count < 1 || scratch->cycle_count > KSLCOM_ROTATE90IP_MAX_CYCLES)
        return 0;

    rotate_cycles(image->data, scratch, pb, cw);
    int32_t t = image->width;
    image->width = image->height;
    image->height = t;
    return 1;
}

kslcom_rotate90ip_scratch *kslcom_rotate90ip_new(void)
{
    kslcom_rotate90ip_scratch *s = kslcom_malloc(sizeof(*s));
    if (!s)
        return NULL;
    s->width = -1;
    s->height = -1;
    /* The direction is 0 or 1 in a real call, so this value forces a search on first use. */
    s->direction = 0xFFFFFFFFu;
    s->cycle_count = 0;
    return s;
}

void kslcom_rotate90ip_free(kslcom_rotate90ip_scratch *scratch)
{
    kslcom_free(scratch);
}

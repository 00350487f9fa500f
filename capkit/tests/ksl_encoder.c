#include "ksl_encoder.h"

#include <stdlib.h>
#include <string.h>

#include "kslcom.h"

#define HEADER 64
#define BLOCK 1024
#define PACKET_RAW 3
#define PACKET_END 13

struct KslEncoder {
    uint32_t stream_format;
    uint32_t natural;
    int sweeps;
    bool interlaced;
    int width, height;
    uint8_t *previous; /* the image as carried (fields apart when interlaced) */
    size_t size;
};

/* A growing byte array. */
typedef struct Bytes {
    uint8_t *data;
    size_t size, capacity;
    bool failed;
} Bytes;

static void bytes_add(Bytes *b, const void *p, size_t n)
{
    if (b->failed)
        return;
    if (b->size + n > b->capacity) {
        size_t c = b->capacity ? b->capacity : 4096;
        while (c < b->size + n)
            c *= 2;
        uint8_t *grown = realloc(b->data, c);
        if (!grown) {
            b->failed = true;
            return;
        }
        b->data = grown;
        b->capacity = c;
    }
    memcpy(b->data + b->size, p, n);
    b->size += n;
}

static void bytes_byte(Bytes *b, uint8_t v)
{
    bytes_add(b, &v, 1);
}

static void put_le32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

KslEncoder *ksl_encoder_create(uint32_t stream_format, int sweeps, bool interlaced)
{
    uint32_t natural;
    switch (stream_format & KSLCOM_FORMAT_CODE_MASK) {
    case KSLCOM_COMPRESSED_RGB24:
        natural = KSLCOM_RGB24;
        break;
    case KSLCOM_COMPRESSED_YUY2:
        natural = KSLCOM_YUY2;
        break;
    case KSLCOM_COMPRESSED_BGR24:
        natural = KSLCOM_BGR24;
        break;
    case KSLCOM_COMPRESSED_2VUY:
        natural = KSLCOM_2VUY;
        break;
    default:
        return NULL;
    }
    if (sweeps != 1 && sweeps != 2)
        return NULL;
    KslEncoder *e = calloc(1, sizeof(*e));
    if (!e)
        return NULL;
    e->stream_format = stream_format & KSLCOM_FORMAT_CODE_MASK;
    e->natural = natural;
    e->sweeps = sweeps;
    e->interlaced = interlaced;
    return e;
}

void ksl_encoder_destroy(KslEncoder *e)
{
    if (!e)
        return;
    free(e->previous);
    free(e);
}

uint32_t ksl_encoder_natural_format(const KslEncoder *e)
{
    return e->natural;
}

static size_t frame_row_bytes(uint32_t natural, int width)
{
    return (size_t)width * (natural == KSLCOM_YUY2 || natural == KSLCOM_2VUY ? 2 : 3);
}

static bool is_yuv(const KslEncoder *e)
{
    return e->natural == KSLCOM_YUY2 || e->natural == KSLCOM_2VUY;
}

/* Byte offsets of the components in a natural pixel (pair for YUV). */
static void component_layout(const KslEncoder *e, size_t offset[3], size_t step[3])
{
    if (e->natural == KSLCOM_YUY2) {
        /* Y0 U Y1 V: components V, Y, U. */
        offset[0] = 3, offset[1] = 0, offset[2] = 1;
        step[0] = 4, step[1] = 2, step[2] = 4;
    } else if (e->natural == KSLCOM_2VUY) {
        /* U Y0 V Y1. */
        offset[0] = 2, offset[1] = 1, offset[2] = 0;
        step[0] = 4, step[1] = 2, step[2] = 4;
    } else {
        /* Third, second and first byte of a pixel. */
        offset[0] = 2, offset[1] = 1, offset[2] = 0;
        step[0] = step[1] = step[2] = 3;
    }
}

/* The positions a component's deltas visit, in order: every step-th byte
 * from the offset; with two sweeps the second starts half a step on, past
 * where the first overshot the end. */
static size_t visit_order(size_t n, size_t offset, size_t step, int sweeps, size_t *out)
{
    size_t count = 0, pos = offset;
    int left = sweeps;
    if (pos >= n)
        return 0;
    for (;;) {
        out[count++] = pos;
        pos += step;
        if (pos < n)
            continue;
        if (left <= 1)
            break;
        left--;
        pos = (pos - n) + step / 2;
        if (pos >= n)
            break;
    }
    return count;
}

/* Run-length codes one component's differences: a byte is a delta, two
 * equal ones in a row are followed by how many more samples take it. */
static void code_deltas(const uint8_t *deltas, size_t n, Bytes *out)
{
    while (n > 0 && deltas[n - 1] == 0)
        n--; /* samples left alone keep their value */
    size_t i = 0;
    while (i < n) {
        uint8_t v = deltas[i];
        size_t run = 1;
        while (i + run < n && deltas[i + run] == v && run < 257)
            run++;
        if (run >= 2) {
            bytes_byte(out, v);
            bytes_byte(out, v);
            bytes_byte(out, (uint8_t)(run - 2));
            i += run;
        } else {
            bytes_byte(out, v);
            i++;
        }
    }
}

/* The image as the stream carries it: interlaced frames hold their first
 * field's rows, then the second's. */
static void carried_image(const KslEncoder *e, const uint8_t *image, int width, int height, uint8_t *out)
{
    size_t row = frame_row_bytes(e->natural, width);
    if (!e->interlaced) {
        memcpy(out, image, row * (size_t)height);
        return;
    }
    int first = height - height / 2;
    for (int y = 0; y < height; y++) {
        int to = y % 2 == 0 ? y / 2 : first + y / 2;
        memcpy(out + (size_t)to * row, image + (size_t)y * row, row);
    }
}

/* Pixel of the k-th raw triple. */
static size_t raw_pixel(const KslEncoder *e, size_t k, size_t pixels)
{
    if (e->sweeps == 1)
        return k;
    size_t first = (pixels + 1) / 2;
    return k < first ? 2 * k : 2 * (k - first) + 1;
}

/* Raw triples: the natural pixel bytes for RGB streams; U, Y, V for YUV
 * streams, chroma picked the way a decoder places it for each pixel. */
static void raw_triples(const KslEncoder *e, const uint8_t *img, size_t pixels, uint8_t *out)
{
    bool yuy2 = e->natural == KSLCOM_YUY2;
    for (size_t k = 0; k < pixels; k++) {
        size_t p = raw_pixel(e, k, pixels);
        uint8_t *t = out + 3 * k;
        if (!is_yuv(e)) {
            memcpy(t, img + 3 * p, 3);
            continue;
        }
        /* chroma(q): the chroma byte of pixel q (U for even q, V for odd). */
#define LUMA(q) img[2 * (q) + (yuy2 ? 0 : 1)]
#define CHROMA(q) img[2 * (q) + (yuy2 ? 1 : 0)]
        size_t even = p & ~(size_t)1, odd = even + 1 < pixels ? even + 1 : even;
        uint8_t u = CHROMA(even), v = CHROMA(odd);
        if (e->sweeps == 2) {
            if (p % 4 == 1 && p + 1 < pixels)
                u = CHROMA(p + 1);
            if (p % 4 == 2)
                v = CHROMA(p - 1);
        }
        t[0] = u;
        t[1] = LUMA(p);
        t[2] = v;
#undef LUMA
#undef CHROMA
    }
}

typedef struct Packet {
    int id;
    uint16_t block;
    const uint8_t *data;
    size_t length;
} Packet;

static void emit_packet(Bytes *payload, const Packet *p, bool last_short)
{
    size_t n = p->length > BLOCK ? BLOCK : p->length;
    size_t count = last_short ? n : BLOCK;
    uint8_t head[4] = {(uint8_t)count, (uint8_t)((p->id << 4) | ((count >> 8) & 0x0F)), (uint8_t)p->block,
                       (uint8_t)(p->block >> 8)};
    bytes_add(payload, head, sizeof(head));
    bytes_add(payload, p->data, n);
    /* Every packet but a frame's last is full: zero deltas and raw bytes
     * beyond the image change nothing. */
    for (size_t i = n; i < count; i++)
        bytes_byte(payload, 0);
}

uint8_t *ksl_encoder_frame(KslEncoder *e, const uint8_t *image, int width, int height, int region_x,
                           int region_y, const CapkitMode *mode, int kind, bool end_packet, uint64_t value,
                           size_t *size)
{
    if (!e || !image || width <= 0 || height <= 0 || !size)
        return NULL;
    size_t n = frame_row_bytes(e->natural, width) * (size_t)height;
    size_t pixels = (size_t)width * (size_t)height;
    if (width != e->width || height != e->height || !e->previous) {
        free(e->previous);
        e->previous = calloc(1, n);
        if (!e->previous)
            return NULL;
        e->width = width;
        e->height = height;
        e->size = n;
        kind = KSL_ENCODE_KEY;
    }
    uint8_t *now = malloc(n);
    uint8_t *triples = malloc(3 * pixels);
    size_t *order = malloc(sizeof(size_t) * (n + 1));
    uint8_t *deltas = malloc(n + 1);
    Bytes coded[3] = {{0}}, raw = {0}, payload = {0}, frame = {0};
    Packet *packets = NULL;
    size_t packet_count = 0;
    uint8_t *result = NULL;
    if (!now || !triples || !order || !deltas)
        goto done;
    carried_image(e, image, width, height, now);

    if (kind != KSL_ENCODE_DELTA) {
        raw_triples(e, now, pixels, triples);
        bytes_add(&raw, triples, 3 * pixels);
    }
    if (kind != KSL_ENCODE_KEY) {
        size_t offset[3], step[3];
        component_layout(e, offset, step);
        for (int c = 0; c < 3; c++) {
            size_t count = visit_order(n, offset[c], step[c] * (size_t)e->sweeps, e->sweeps, order);
            for (size_t i = 0; i < count; i++)
                deltas[i] = (uint8_t)(now[order[i]] - e->previous[order[i]]);
            code_deltas(deltas, count, &coded[c]);
        }
    }
    size_t raw_blocks = (raw.size + BLOCK - 1) / BLOCK;
    if (kind == KSL_ENCODE_MIXED && raw_blocks > 1)
        raw_blocks = 1;
    size_t most = raw_blocks + 3 * (n / BLOCK + 2) + 3;
    packets = calloc(most, sizeof(Packet));
    if (!packets)
        goto done;
    /* Raw blocks first, backwards on even values so block numbers place them. */
    for (size_t i = 0; i < raw_blocks; i++) {
        size_t b = (value % 2 == 0) ? raw_blocks - 1 - i : i;
        size_t left = raw.size - b * BLOCK;
        packets[packet_count++] = (Packet){PACKET_RAW, (uint16_t)b, raw.data + b * BLOCK,
                                           left < BLOCK ? left : BLOCK};
    }
    /* Deltas of the three components taken in turn, a packet at a time: the
     * run state of each carries over from one of its packets to the next. */
    size_t at[3] = {0, 0, 0};
    for (bool more = true; more;) {
        more = false;
        for (int c = 0; c < 3; c++) {
            if (at[c] >= coded[c].size)
                continue;
            size_t left = coded[c].size - at[c];
            packets[packet_count++] = (Packet){c, (uint16_t)(at[c] / BLOCK), coded[c].data + at[c],
                                               left < BLOCK ? left : BLOCK};
            at[c] += BLOCK;
            more = true;
        }
    }
    for (size_t i = 0; i < packet_count; i++)
        emit_packet(&payload, &packets[i], !end_packet && i + 1 == packet_count);
    if (end_packet) {
        uint8_t end[4] = {0, (uint8_t)(PACKET_END << 4), 0, 0};
        bytes_add(&payload, end, sizeof(end));
    }
    if (payload.failed || raw.failed || coded[0].failed || coded[1].failed || coded[2].failed)
        goto done;

    uint8_t header[HEADER] = {0};
    uint32_t flags = (uint32_t)e->sweeps | (e->interlaced ? 0x04u : 0) | (kind == KSL_ENCODE_KEY ? 0x10u : 0);
    uint32_t words[11] = {0x100,
                          (uint32_t)region_x,
                          (uint32_t)region_y,
                          (uint32_t)width,
                          (uint32_t)height,
                          (uint32_t)mode->width,
                          (uint32_t)mode->height,
                          (uint32_t)mode->rate,
                          flags,
                          e->stream_format,
                          (uint32_t)payload.size};
    for (int w = 0; w < 11; w++)
        put_le32(header + 4 * w, words[w]);
    put_le32(header + 48, (uint32_t)value);
    put_le32(header + 52, (uint32_t)(value >> 32));
    bytes_add(&frame, header, sizeof(header));
    bytes_add(&frame, payload.data, payload.size);
    if (frame.failed)
        goto done;
    memcpy(e->previous, now, n);
    result = frame.data;
    frame.data = NULL;
    *size = frame.size;
done:
    free(frame.data);
    free(payload.data);
    free(raw.data);
    for (int c = 0; c < 3; c++)
        free(coded[c].data);
    free(packets);
    free(deltas);
    free(order);
    free(triples);
    free(now);
    return result;
}


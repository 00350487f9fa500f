/* KslDecoder: decodes the compressed frame stream (see ksl_decoder.h) in
 * two passes over a frame's packets: deltas of the three colour components
 * first, raw pixels second. */
#include <string.h>

#include "clib/mem.h"
#include "kslcom.h"
#include "ksl_decoder.h"

/* Run state of a component's delta bytes. */
enum {
    RUN_FRESH,  /* no previous byte */
    RUN_PAIRED, /* prev holds the byte read before */
    RUN_COUNT   /* two equal bytes in a row: a repeat count comes next */
};

/* A cursor over the bytes of one colour component. Delta bytes carry no addresses: each one
   applies to the sample at pos, so the order of the visits is part of the stream format. The run
   state is kept here rather than in a local because a run may continue in a later packet of the
   same component. */
typedef struct Component {
    uint32_t start, end; /* the area its samples lie in */
    uint32_t pos;        /* next sample */
    /* Distance between visited samples, with the number of sweeps already multiplied in. */
    uint32_t step;
    /* Counts the sweep in progress too. */
    int sweeps_left;
    bool complete; /* further deltas are ignored */
    int run;
    /* The delta that a following repeat count repeats. */
    uint8_t prev;
    /* Chroma planes of YV12 and I420: the samples are those of the 4:2:2
     * stream (row_length a row), of which the plane keeps the even rows. */
    bool row_rule;
    uint32_t row_length;
    /* Output offsets of the plane's first byte and of the byte behind its last. */
    uint32_t plane, plane_end;
} Component;

/* Holds the state that lasts between frames (output_format, reference, the field buffer) next to
   the state of the current decode call. payload and out point into the caller's buffers and mean
   something only during that call. */
struct KslDecoder {
    uint32_t output_format; /* 0: the stream's natural output */
    uint8_t header[KSL_HEADER_SIZE];
    /* The picture as last decoded, to which the next frame's deltas are added. For an interlaced
       frame it stays in field order, since weaving touches out alone. */
    uint8_t *reference;
    uint32_t reference_size;
    uint8_t *out;
    uint32_t image_size; /* n: bytes of the image in out and reference */
    const uint8_t *payload;
    uint32_t payload_length;
    uint32_t position; /* offset into the payload */
    uint32_t remaining;
    int pass;
    /* The packet being read. */
    bool packet_open;
    int packet_id;
    int32_t block; /* -1 until read */
    /* Data bytes of the open packet dealt with so far; the packet is finished at KSL_PACKET_DATA. */
    uint32_t consumed;
    uint32_t packet_offset;
    /* The frame. */
    uint32_t format; /* output format of this frame */
    uint32_t stream_format;
    uint32_t width, height, pixels;
    uint32_t flags;
    uint32_t sweeps;
    Component component[3];
    /* Scratch space for the second field while weaving. It grows when needed and is kept for later
       frames. */
    uint8_t *field;
    size_t field_size;
};

static uint32_t le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static uint32_t header_word(const KslDecoder *d, int word)
{
    return le32(d->header + 4 * word);
}

/* header_word reads this copy, so a function has to call this before asking for a word. The query
   functions below do so and thereby replace the header seen last; frame must have KSL_HEADER_SIZE
   readable bytes. */
static void copy_header(KslDecoder *d, const void *frame)
{
    memcpy(d->header, frame, KSL_HEADER_SIZE);
}

static bool is_planar(uint32_t code)
{
    return code == KSLCOM_YV12 || code == KSLCOM_I420;
}

/* width x height x bits / 8 in 64 bits; false when a side is negative. */
static bool image_bytes(uint32_t format, int32_t width, int32_t height, uint64_t *bytes)
{
    if (width < 0 || height < 0)
        return false;
    /* An unknown format counts as zero bits and so gives an empty image. */
    int bpp = kslcom_format_bpp(format);
    *bytes = (uint64_t)width * (uint64_t)height * (uint64_t)(bpp > 0 ? bpp : 0) / 8u;
    return true;
}

/* ---- Packets ----------------------------------------------------------- */

/* Adds d to the next sample of c (d 0 only moves past it). */
static void visit_sample(KslDecoder *d, Component *c, uint8_t delta)
{
    if (c->complete)
        return;
    uint32_t at = c->pos;
    bool apply = true;
    if (c->row_rule) {
        uint32_t row = c->pos / c->row_length, column = c->pos % c->row_length;
        /* With 4 samples a row, sample 9 is row 2, column 1 and lands at plane + 5. Sample 5 lies
           in row 1: it is passed over, but still uses up its delta. */
        at = c->plane + (row / 2) * c->row_length + column;
        apply = row % 2 == 0 && at < c->plane_end;
    }
    if (apply && delta) {
        /* Addition wraps at 256, which lets one byte also lower a value: a delta of 255 subtracts
           1. */
        uint8_t v = (uint8_t)(d->out[at] + delta);
        d->out[at] = v;
        d->reference[at] = v;
    }
    c->pos += c->step;
    if (c->pos < c->end)
        return;
    if (c->sweeps_left > 1) {
        c->sweeps_left--;
        /* The second sweep starts half a step in and keeps the overshoot, which carries the
           component's offset. With 16 bytes, offset 3 and step 8, the first sweep visits 3 and 11
           and reaches 19; 0 + 3 + 4 = 7 then starts the second, which visits 7 and 15. */
        c->pos = c->start + (c->pos - c->end) + c->step / 2;
        if (c->pos < c->end)
            return;
    }
    c->complete = true;
}

/* Two equal bytes announce a repeat count. The bytes 5 5 3 7 add 5 to five samples, two directly
   and three by the count, and then 7 to the next; 5 5 0 stands for just two. */
static void apply_deltas(KslDecoder *d, Component *c, const uint8_t *bytes, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) {
        uint8_t b = bytes[i];
        if (c->run == RUN_COUNT) {
            for (uint32_t k = 0; k < b && !c->complete; k++)
                visit_sample(d, c, c->prev);
            /* The byte after a count starts afresh, so it takes two more equal bytes to announce
               the next count. */
            c->run = RUN_FRESH;
            continue;
        }
        visit_sample(d, c, b);
        c->run = c->run == RUN_PAIRED && b == c->prev ? RUN_COUNT : RUN_PAIRED;
        c->prev = b;
    }
}

/* Pixel of triple k: in order, or even pixels first with two sweeps. */
static uint32_t triple_pixel(const KslDecoder *d, uint32_t k)
{
    if (d->sweeps == 1)
        return k;
    /* Rounded up, as an odd count has one more even pixel: 5 pixels come in the order 0, 2, 4, 1,
       3. */
    uint32_t first = (d->pixels + 1) / 2;
    return k < first ? 2 * k : 2 * (k - first) + 1;
}

/* The one place raw bytes are stored, in out and reference alike so that later deltas build on
   them. The index is 64 bits wide so that a position past the image is dropped here and does not
   wrap into it. */
static void put(KslDecoder *d, uint64_t index, uint8_t value)
{
    if (index < d->image_size) {
        d->out[index] = value;
        d->reference[index] = value;
    }
}

/* The pixel whose chroma byte a raw byte fills with two sweeps, or -1. */
static int64_t two_sweep_chroma(uint32_t pixel, uint32_t j)
{
    switch (pixel % 4) {
    case 0:
        return j == 0 ? (int64_t)pixel : -1;
    case 1:
        return j == 0 ? (int64_t)pixel + 1 : -1;
    case 2:
        return j == 2 ? (int64_t)pixel - 1 : -1;
    default:
        return j == 2 ? (int64_t)pixel : -1;
    }
}

/* Byte 1 of a triple is luma, bytes 0 and 2 are U and V. In YUY2 with one sweep, pixel 3 puts byte
   1 at offset 6 and byte 2 at offset 7, and its byte 0 is dropped. 2VUY swaps the two offsets of
   each pixel. */
static void raw_packed_yuv(KslDecoder *d, uint32_t p, uint32_t j, uint8_t b)
{
    bool yuy2 = d->format == KSLCOM_YUY2;
    uint64_t luma = 2 * (uint64_t)p + (yuy2 ? 0 : 1);
    if (j == 1) {
        put(d, luma, b);
        return;
    }
    int64_t owner;
    if (d->sweeps == 1)
        owner = (j == 0 && p % 2 == 0) || (j == 2 && p % 2 == 1) ? (int64_t)p : -1;
    else
        owner = two_sweep_chroma(p, j);
    /* With two sweeps the owner can be the pixel after p, which does not exist at the very end of
       the image. */
    if (owner >= 0 && (uint64_t)owner < d->pixels)
        put(d, 2 * (uint64_t)owner + (yuy2 ? 1 : 0), b);
}

/* Luma goes to offset p; chroma is kept from even rows, as the planes have half the height. In an
   8 x 4 image pixel 18 is row 2, column 2, so its chroma index is 1 * 4 + 1 = 5. I420 puts U at 32
   + 5 = 37 and V at 45, YV12 the other way round. */
static void raw_planar(KslDecoder *d, uint32_t p, uint32_t j, uint8_t b)
{
    if (j == 1) {
        put(d, p, b);
        return;
    }
    if (d->format == KSLCOM_Y8 || d->width == 0)
        return;
    uint32_t row = p / d->width, column = p % d->width;
    if (row % 2)
        return;
    bool to_u;
    int64_t col;
    if (d->sweeps == 1) {
        if (column % 2)
            return;
        col = column;
        to_u = j == 0;
    } else {
        int64_t owner = two_sweep_chroma(p, j);
        if (owner < 0)
            return;
        /* The owner may be a neighbour of p, so the column moves along with it; a step out of the
           row is dropped. */
        col = (int64_t)column + (owner - (int64_t)p);
        if (col < 0 || col >= d->width)
            return;
        to_u = owner % 2 == 0;
    }
    uint64_t luma = (uint64_t)d->pixels;
    uint64_t plane = luma / 4;
    uint64_t at = (uint64_t)(row / 2) * (d->width / 2) + (uint64_t)col / 2;
    if (at >= plane)
        return;
    /* I420 stores U first, YV12 V first. */
    bool u_first = d->format == KSLCOM_I420;
    uint64_t base = luma + ((to_u == u_first) ? 0 : plane);
    put(d, base + at, b);
}

/* first is a position in a stream of three bytes a pixel, whatever the output format. Index 10 is
   byte 1 of triple 3, and triple_pixel turns the triple into a pixel. */
static void write_raw(KslDecoder *d, const uint8_t *bytes, uint32_t n, uint64_t first)
{
    for (uint32_t i = 0; i < n; i++) {
        uint64_t index = first + i;
        uint32_t k = (uint32_t)(index / 3), j = (uint32_t)(index % 3);
        uint8_t b = bytes[i];
        if (index / 3 >= d->pixels)
            return; /* beyond the image */
        uint32_t p = triple_pixel(d, k);
        if (p >= d->pixels)
            continue;
        switch (d->format) {
        case KSLCOM_YUY2:
        case KSLCOM_2VUY:
            raw_packed_yuv(d, p, j, b);
            break;
        case KSLCOM_YV12:
        case KSLCOM_I420:
        case KSLCOM_Y8:
            raw_planar(d, p, j, b);
            break;
        case KSLCOM_ARGB32: {
            bool bgr = d->stream_format == KSLCOM_COMPRESSED_BGR24;
            uint64_t at = 4 * (uint64_t)p;
            /* The first byte of each pixel is made opaque, since the stream carries no alpha. The
               index below reverses a BGR triple, so both stream orders end in the same byte order. */
            put(d, at, 255);
            put(d, at + (bgr ? 3 - j : 1 + j), b);
            break;
        }
        default: {
            if (d->sweeps == 1) {
                put(d, index, b);
            } else {
                /* In the second sweep, triples no longer lie at their own offset: of 5 pixels,
                   index 9 starts triple 3, which is pixel 1 and goes to byte 3. */
                uint32_t bytes_per_pixel = (uint32_t)kslcom_format_bpp(d->format) / 8;
                if (j < bytes_per_pixel)
                    put(d, (uint64_t)p * bytes_per_pixel + j, b);
            }
            break;
        }
        }
    }
}

/* One step of the running pass: at most the rest of the current packet.
 * The bytes consumed, 0 when fewer than 2 are left, KSL_END_OF_PASS or
 * KSL_ERROR. */
static int64_t run_packet(KslDecoder *d)
{
    if (d->remaining < 2)
        return 0;
    /* Taken before position moves, so used counts from here while the packet head is read. */
    const uint8_t *p = d->payload + d->position;
    uint32_t used = 0;
    if (!d->packet_open) {
        d->packet_offset = d->position;
        /* The high four bits of the second byte are the id: 0x30 gives 3. */
        d->packet_id = p[1] >> 4;
        d->block = -1;
        d->consumed = 0;
        d->packet_open = true;
        used = 2;
    }
    /* The block number follows the first two bytes, low byte first. It places raw data; delta
       packets carry one as well, but their position comes from the component. */
    if (d->block < 0 && d->remaining - used >= 2) {
        d->block = (int32_t)(p[used] | (uint32_t)p[used + 1] << 8);
        used += 2;
    }
    d->position += used;
    d->remaining -= used;
    if (d->block < 0)
        return used; /* a head cut short: the pass ends with the next step */

    uint32_t n = d->remaining < KSL_PACKET_DATA - d->consumed ? d->remaining : KSL_PACKET_DATA - d->consumed;
    const uint8_t *data = d->payload + d->position;
    int id = d->packet_id;
    if (id <= 2) {
        /* Both passes walk all packets up to the end packet. Each skips the data of the other's
           packets but still counts it, or the next packet head would be looked for in the wrong
           place. */
        if (d->pass == 1)
            apply_deltas(d, &d->component[id], data, n);
    } else if (id == KSL_PACKET_RAW) {
        if (d->pass == 2)
            write_raw(d, data, n, (uint64_t)d->block * KSL_PACKET_DATA + d->consumed);
    } else if (id == KSL_PACKET_END) {
        /* Nothing behind this packet is read; the next pass starts again at the beginning of the
           payload. */
        d->packet_open = false;
        return KSL_END_OF_PASS;
    } else {
        kslcom_log(3, "KSLDEC: unknown packet id (%d) at offset 0x%lx\n", id, (unsigned long)d->packet_offset);
        return KSL_ERROR;
    }
    d->consumed += n;
    d->position += n;
    d->remaining -= n;
    if (d->consumed == KSL_PACKET_DATA)
        d->packet_open = false;
    else if (d->consumed > KSL_PACKET_DATA) {
        kslcom_log(3, "KSLDEC: payload offset too large (%d)\n", (int)d->consumed);
        return KSL_ERROR;
    }
    return used + n;
}

/* ---- Passes ------------------------------------------------------------ */

uint32_t ksl_decoder_natural_output(uint32_t format)
{
    switch (format & KSLCOM_FORMAT_CODE_MASK) {
    case KSLCOM_COMPRESSED_RGB24:
        return KSLCOM_RGB24;
    case KSLCOM_COMPRESSED_YUY2:
        return KSLCOM_YUY2;
    case KSLCOM_COMPRESSED_BGR24:
        return KSLCOM_BGR24;
    case KSLCOM_COMPRESSED_2VUY:
        return KSLCOM_2VUY;
    default:
        return 0;
    }
}

/* Reads the header copy, so copy_header must have run for the frame in question. */
static uint32_t chosen_output(const KslDecoder *d)
{
    return d->output_format ? d->output_format : ksl_decoder_natural_output(header_word(d, KSL_WORD_FORMAT));
}

/* The offset goes into pos and not into start, because visit_sample recovers it from the
   overshoot. An empty area is complete at once, so its deltas are read and ignored. */
static void set_component(Component *c, uint32_t start, uint32_t end, uint32_t offset, uint32_t step)
{
    memset(c, 0, sizeof(*c));
    c->start = start;
    c->end = end;
    c->pos = start + offset;
    c->step = step;
    c->complete = c->pos >= end;
}

/* Where each component's samples lie in the output, per its format. */
static void place_components(KslDecoder *d)
{
    uint32_t n = d->image_size, s = d->sweeps;
    Component *c = d->component;
    /* In each layout components 0, 1 and 2 match bytes 2, 1 and 0 of a raw triple. YUY2 stores Y U
       Y V, so V starts at 3 and U at 1 with a step of 4, and luma at 0 with a step of 2. A change
       here needs its counterpart in write_raw. */
    switch (d->format) {
    case KSLCOM_YUY2:
        set_component(&c[0], 0, n, 3, 4 * s);
        set_component(&c[1], 0, n, 0, 2 * s);
        set_component(&c[2], 0, n, 1, 4 * s);
        break;
    case KSLCOM_2VUY:
        set_component(&c[0], 0, n, 2, 4 * s);
        set_component(&c[1], 0, n, 1, 2 * s);
        set_component(&c[2], 0, n, 0, 4 * s);
        break;
    case KSLCOM_YV12:
    case KSLCOM_I420: {
        uint32_t luma = d->pixels, plane = luma / 4, half = d->width / 2;
        uint32_t u = d->format == KSLCOM_I420 ? luma : luma + plane;
        uint32_t v = d->format == KSLCOM_I420 ? luma + plane : luma;
        /* Chroma visits every row of the stream; only even rows reach the plane. */
        uint64_t stream_samples = (uint64_t)half * d->height;
        /* The range counts samples of the stream, not output bytes; visit_sample adds the plane.
           An 8 x 4 image has 4 * 4 = 16 of them for each chroma component, and 8 reach the plane. */
        set_component(&c[0], 0, (uint32_t)stream_samples, 0, s);
        set_component(&c[1], 0, luma, 0, s);
        set_component(&c[2], 0, (uint32_t)stream_samples, 0, s);
        c[0].plane = v;
        c[2].plane = u;
        for (int i = 0; i < 3; i += 2) {
            c[i].row_rule = true;
            c[i].row_length = half;
            c[i].plane_end = c[i].plane + plane;
        }
        break;
    }
    case KSLCOM_Y8:
        /* Y8 has no chroma, so both chroma components get an empty area. */
        set_component(&c[0], 0, 0, 0, s);
        set_component(&c[1], 0, n, 0, s);
        set_component(&c[2], 0, 0, 0, s);
        break;
    case KSLCOM_ARGB32: {
        bool bgr = d->stream_format == KSLCOM_COMPRESSED_BGR24;
        set_component(&c[0], 0, n, bgr ? 1 : 3, 4 * s);
        set_component(&c[1], 0, n, 2, 4 * s);
        set_component(&c[2], 0, n, bgr ? 3 : 1, 4 * s);
        break;
    }
    default: {
        uint32_t p = (uint32_t)kslcom_format_bpp(d->format) / 8;
        set_component(&c[0], 0, n, 2, p * s);
        set_component(&c[1], 0, n, 1, p * s);
        set_component(&c[2], 0, n, 0, p * s);
        break;
    }
    }
    /* Must come after set_component, which clears the whole component. */
    for (int i = 0; i < 3; i++)
        c[i].sweeps_left = (int)s;
}

/* Rewinds to the start of the payload and resets the cursors and run states, so nothing of an
   earlier pass or frame carries over. */
static int setup_pass(KslDecoder *d, int pass)
{
    d->pass = pass;
    d->remaining = d->payload_length;
    d->position = 0;
    d->packet_open = false;
    d->packet_id = -1;
    d->block = -1;
    d->consumed = 0;
    if (!d->format)
        return KSL_ERROR;
    /* One sweep or two; anything else has no defined sample order. */
    if (d->sweeps != 1 && d->sweeps != 2)
        return KSL_ERROR;
    place_components(d);
    return 0;
}

/* A payload that ends without an end packet, even within a packet, is a normal end; only a refused
   setup or a broken packet gives a negative result. */
static int run_pass(KslDecoder *d, int pass)
{
    int r = setup_pass(d, pass);
    if (r < 0)
        return r;
    while (d->remaining > 0) {
        int64_t step = run_packet(d);
        if (step == KSL_END_OF_PASS || step == 0)
            return 0;
        if (step < 0)
            return (int)step;
    }
    return 0;
}

/* ---- Interlaced frames ------------------------------------------------- */

/* Rows of the first field to the even rows, the second field to the odd. */
static bool weave_plane(KslDecoder *d, uint8_t *plane, uint32_t rows, uint32_t row_bytes)
{
    /* The first field has the extra row when the count is odd. Five rows stored as A0 A1 A2 B0 B1
       become A0 B0 A1 B1 A2. */
    uint32_t second = rows / 2, first = rows - second;
    size_t need = (size_t)second * row_bytes;
    if (second == 0 || row_bytes == 0)
        return true;
    if (d->field_size < need) {
        uint8_t *grown = mem_realloc(d->field, need);
        if (!grown)
            return false;
        d->field = grown;
        d->field_size = need;
    }
    /* Saved first, because spreading the first field overwrites these rows. */
    memcpy(d->field, plane + (size_t)first * row_bytes, need);
    /* From the last row down: row 2 goes to 4 before row 1 goes to 2. Upwards, row 2 would be lost
       before it was moved. Row 0 is already in place. */
    for (uint32_t i = first; i-- > 1;)
        memcpy(plane + (size_t)2 * i * row_bytes, plane + (size_t)i * row_bytes, row_bytes);
    for (uint32_t i = 0; i < second; i++)
        memcpy(plane + ((size_t)2 * i + 1) * row_bytes, d->field + (size_t)i * row_bytes, row_bytes);
    return true;
}

/* Each plane of a planar image holds both fields by itself, so it is woven with its own height and
   row size. */
static bool weave(KslDecoder *d)
{
    if (is_planar(d->format)) {
        uint32_t luma = d->pixels, plane = luma / 4;
        return weave_plane(d, d->out, d->height, d->width) &&
               weave_plane(d, d->out + luma, d->height / 2, d->width / 2) &&
               weave_plane(d, d->out + luma + plane, d->height / 2, d->width / 2);
    }
    uint32_t row = d->height ? d->image_size / d->height : 0;
    return weave_plane(d, d->out, d->height, row);
}

/* ---- Frames ------------------------------------------------------------ */

static int64_t decode(KslDecoder *d, const uint8_t *frame, size_t length, const uint8_t *base,
                      size_t base_length, bool with_base, uint8_t *output, size_t output_length)
{
    if (!d || !frame || length < KSL_HEADER_SIZE)
        return 0;
    copy_header(d, frame);
    uint32_t o = chosen_output(d);
    int32_t width = (int32_t)header_word(d, KSL_WORD_REGION + 2);
    int32_t height = (int32_t)header_word(d, KSL_WORD_REGION + 3);
    uint64_t n;
    /* Checked in 64 bits before anything is compared or allocated. */
    if (!image_bytes(o, width, height, &n) || n >= KSL_IMAGE_MAX || output_length < n || (n && !output))
        return 0;
    /* A new image size starts from a zeroed reference, against which the deltas are the sample
       values themselves. */
    if (d->reference_size != n || (n && !d->reference)) {
        mem_free(d->reference);
        d->reference = NULL;
        d->reference_size = 0;
        if (n) {
            d->reference = mem_alloc_zeroed((size_t)n);
            if (!d->reference)
                return 0;
        }
        d->reference_size = (uint32_t)n;
    }
    uint32_t declared = header_word(d, KSL_WORD_PAYLOAD);
    uint64_t available = length - KSL_HEADER_SIZE;
    d->payload = frame + KSL_HEADER_SIZE;
    /* The shorter of the two lengths counts, so a cut-off frame is decoded as far as it goes
       without reading past the buffer. */
    d->payload_length = declared < available ? declared : (uint32_t)available;
    d->out = output;
    d->image_size = (uint32_t)n;
    d->format = o;
    d->stream_format = header_word(d, KSL_WORD_FORMAT) & KSLCOM_FORMAT_CODE_MASK;
    d->width = (uint32_t)width;
    d->height = (uint32_t)height;
    d->pixels = (uint32_t)((uint64_t)width * (uint64_t)height > UINT32_MAX ? UINT32_MAX
                                                                          : (uint64_t)width * (uint64_t)height);
    d->flags = header_word(d, KSL_WORD_FLAGS);
    d->sweeps = d->flags & KSL_FLAG_SWEEPS;

    if (with_base) {
        /* Copies no more than both the base and the image hold; output bytes beyond a short base
           keep what the caller had there. Base and output must not overlap. */
        size_t copy = base ? (base_length < n ? base_length : (size_t)n) : 0;
        if (copy)
            memcpy(output, base, copy);
    } else if (n) {
        /* Pass 1 adds its deltas to out, so out has to begin as the previous picture. */
        memcpy(output, d->reference, (size_t)n);
    }
    int r;
    /* Skipped with a base: only raw pixels are laid over it, and the deltas, which refer to the
       decoder's own reference, are left out. */
    if (!with_base && (r = run_pass(d, 1)) < 0)
        return r;
    if ((r = run_pass(d, 2)) < 0)
        return r;
    if ((d->flags & KSL_FLAG_INTERLACED) && n && !weave(d))
        return 0;
    uint64_t used = (uint64_t)KSL_HEADER_SIZE + declared;
    /* Header plus declared payload, but no more than was passed in, so a caller can step to a
       frame stored right behind this one. */
    return used < length ? (int64_t)used : (int64_t)length;
}

int64_t ksl_decoder_decode(KslDecoder *d, const void *frame, size_t length, void *output,
                           size_t output_length)
{
    return decode(d, frame, length, NULL, 0, false, output, output_length);
}

int64_t ksl_decoder_decode_onto(KslDecoder *d, const void *frame, size_t length, const void *base,
                                size_t base_length, void *output, size_t output_length)
{
    return decode(d, frame, length, base, base_length, true, output, output_length);
}

/* ---- Context and header ---------------------------------------------- */

KslDecoder *ksl_decoder_create(void)
{
    /* All zero is a valid start: natural output, no reference picture and no field buffer. */
    return mem_alloc_zeroed(sizeof(KslDecoder));
}

void ksl_decoder_destroy(KslDecoder *d)
{
    if (!d)
        return;
    mem_free(d->reference);
    mem_free(d->field);
    mem_free(d);
}

int ksl_decoder_header_size(void)
{
    return KSL_HEADER_SIZE;
}

/* Compares just the first four bytes with the mark, and answers the header size or 0 so that the
   result also serves as a yes or no. */
int ksl_decoder_check_header(const void *bytes)
{
    return bytes && le32(bytes) == KSL_HEADER_MARK ? KSL_HEADER_SIZE : 0;
}

uint32_t ksl_decoder_payload_format(KslDecoder *d, const void *frame)
{
    copy_header(d, frame);
    return header_word(d, KSL_WORD_FORMAT);
}

uint32_t ksl_decoder_payload_length(KslDecoder *d, const void *frame)
{
    copy_header(d, frame);
    return header_word(d, KSL_WORD_PAYLOAD);
}

void ksl_decoder_region(KslDecoder *d, const void *frame, CapkitRect *region)
{
    copy_header(d, frame);
    region->x = (int32_t)header_word(d, KSL_WORD_REGION);
    region->y = (int32_t)header_word(d, KSL_WORD_REGION + 1);
    region->width = (int32_t)header_word(d, KSL_WORD_REGION + 2);
    region->height = (int32_t)header_word(d, KSL_WORD_REGION + 3);
}

int32_t ksl_decoder_mode(KslDecoder *d, const void *frame, CapkitMode *mode)
{
    copy_header(d, frame);
    mode->width = (int32_t)header_word(d, KSL_WORD_MODE);
    mode->height = (int32_t)header_word(d, KSL_WORD_MODE + 1);
    mode->rate = (int32_t)header_word(d, KSL_WORD_MODE + 2);
    return mode->rate;
}

bool ksl_decoder_is_key_frame(KslDecoder *d, const void *frame)
{
    copy_header(d, frame);
    return (header_word(d, KSL_WORD_FLAGS) & KSL_FLAG_KEY) != 0;
}

bool ksl_decoder_flag5(KslDecoder *d, const void *frame)
{
    copy_header(d, frame);
    return (header_word(d, KSL_WORD_FLAGS) & KSL_FLAG_BIT5) != 0;
}

uint64_t ksl_decoder_value48(KslDecoder *d, const void *frame)
{
    copy_header(d, frame);
    /* Two little-endian words, the low one first. The offset counts bytes, unlike the KSL_WORD
       constants. */
    return (uint64_t)le32(d->header + KSL_VALUE48_OFFSET) |
           (uint64_t)le32(d->header + KSL_VALUE48_OFFSET + 4) << 32;
}

/* Depends on the output format chosen before the call. Zero stands for an empty image as well as
   for a negative side or a size beyond 32 bits. */
uint32_t ksl_decoder_output_size(KslDecoder *d, const void *frame)
{
    copy_header(d, frame);
    uint64_t n;
    if (!image_bytes(chosen_output(d), (int32_t)header_word(d, KSL_WORD_REGION + 2),
                     (int32_t)header_word(d, KSL_WORD_REGION + 3), &n) ||
        n > UINT32_MAX)
        return 0;
    return (uint32_t)n;
}

/* RGB and YUV are not converted into each other here: an RGB stream gives its own order or ARGB32,
   a YUV stream one of the YUV layouts or luma alone. */
bool ksl_decoder_can_output(uint32_t stream_format, uint32_t format)
{
    uint32_t code = format & KSLCOM_FORMAT_CODE_MASK;
    switch (stream_format & KSLCOM_FORMAT_CODE_MASK) {
    case KSLCOM_COMPRESSED_RGB24:
        return code == KSLCOM_RGB24 || code == KSLCOM_ARGB32;
    case KSLCOM_COMPRESSED_BGR24:
        return code == KSLCOM_BGR24 || code == KSLCOM_ARGB32;
    case KSLCOM_COMPRESSED_YUY2:
    case KSLCOM_COMPRESSED_2VUY:
        return code == KSLCOM_YUY2 || code == KSLCOM_YV12 || code == KSLCOM_2VUY || code == KSLCOM_Y8 ||
               code == KSLCOM_I420;
    default:
        return false;
    }
}

void ksl_decoder_use_natural_output(KslDecoder *d)
{
    d->output_format = 0;
}

/* The choice holds for later frames until it is changed. A refusal leaves the earlier choice in
   force, which is why decode_record then asks for the natural output explicitly. */
bool ksl_decoder_set_output_format(KslDecoder *d, const void *frame, uint32_t format)
{
    copy_header(d, frame);
    if (!ksl_decoder_can_output(header_word(d, KSL_WORD_FORMAT), format))
        return false;
    d->output_format = format & KSLCOM_FORMAT_CODE_MASK;
    return true;
}

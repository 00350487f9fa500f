/* The card models' test picture (see picture.h). */
#include "picture.h"
#include "gen2card.h"
#include "videoin.h"

#include <string.h>


/* Computes the test picture pixel by pixel and delivers it as the byte stream of a transfer.
   picture_set_window, then picture_set_fields for an interlaced source, fix the geometry in the
   picture_transfer; picture_fill then maps each byte offset to a plane and line, renders that line
   if it is not cached, and copies from it. Rendering goes from output pixel to source colour to
   lanes to packed bytes. The cached rows belong to one frame and geometry, and picture_set_window
   is what drops them. */
static const uint8_t bars[8][3] = {
    { 255, 255, 255 }, { 255, 255, 0 }, { 0, 255, 255 }, { 0, 255, 0 },
    { 255, 0, 255 },   { 255, 0, 0 },   { 0, 0, 255 },   { 0, 0, 0 },
};

/* The colour depends on y only through three cases: outside the picture, in the counter's band, or
   elsewhere. line_kind and the row cache rely on this, so a pattern that varies with y in another
   way needs more kinds there. */
void gen2card_colour(uint32_t frame, uint32_t width, uint32_t height, int32_t x, int32_t y, uint8_t rgb[3])
{
    if (x < 0 || y < 0 || (uint32_t)x >= width || (uint32_t)y >= height || !width) {
        memset(rgb, 0, 3);
        return;
    }
    if (y >= GEN2CARD_CELL && y < 2 * GEN2CARD_CELL && x >= GEN2CARD_CELL &&
        x < GEN2CARD_CELL * (GEN2CARD_BITS + 1)) {
        /* The leftmost cell is the highest bit: x / GEN2CARD_CELL is 1 there, giving bit
           GEN2CARD_BITS - 1, and the last cell gives bit 0. Higher bits of the frame number are
           not drawn. */
        int bit = GEN2CARD_BITS - 1 - (x / GEN2CARD_CELL - 1);
        memset(rgb, ((frame >> bit) & 1) ? 255 : 0, 3);
        return;
    }
    /* x is below width here, so the index stays within 0 to 7; at width 1920 each bar is 240
       pixels wide. */
    memcpy(rgb, bars[(uint64_t)x * 8 / width], 3);
}

/* BT.709, limited range */
static uint8_t luma(const uint8_t *c)
{
    /* White gives 16 + (220 * 255 + 128) / 256 = 235, black 16. */
    return (uint8_t)(16 + (47 * c[0] + 157 * c[1] + 16 * c[2] + 128) / 256);
}

static uint8_t cb(const uint8_t *c)
{
    /* The division truncates towards zero, so white's sum of -255 still gives a neutral 128. */
    return (uint8_t)(128 + (-26 * c[0] - 87 * c[1] + 112 * c[2]) / 256);
}

static uint8_t cr(const uint8_t *c)
{
    return (uint8_t)(128 + (112 * c[0] - 102 * c[1] - 10 * c[2]) / 256);
}

void picture_ycbcr(const uint8_t rgb[3], uint8_t ycbcr[3])
{
    ycbcr[0] = luma(rgb);
    ycbcr[1] = cb(rgb);
    ycbcr[2] = cr(rgb);
}

static uint8_t saturate(double v)
{
    return (uint8_t)(v <= 0 ? 0 : v >= 255 ? 255 : (int)(v + 0.5));
}

/* lanes Cr, Y, Cb of luma weights kr, kb, in full or limited range */
static void encode_ycbcr(const uint8_t *c, double kr, double kb, int limited, uint8_t *lanes)
{
    double y = kr * c[0] + (1 - kr - kb) * c[1] + kb * c[2];
    double luma_gain = limited ? 219.0 / 255 : 1, chroma_gain = limited ? 224.0 / 255 : 1;

    /* May run in place, as lanes_of does: y is taken beforehand, and each chroma lane reads only
       the component it is about to overwrite. */
    lanes[0] = saturate(128 + (c[0] - y) / (2 * (1 - kr)) * chroma_gain);
    lanes[1] = saturate((limited ? 16 : 0) + y * luma_gain);
    lanes[2] = saturate(128 + (c[2] - y) / (2 * (1 - kb)) * chroma_gain);
}

/* The receivers convert RGB to BT.709 full range with the coefficients
 * the driver gives the FPGA's converter for it. */
static const int32_t rgb_to_709_full[12] = { 16744, -15208, -1544, 6976,    23432, 2360,
                                             -3832, -12912, 16744, 4194304, 0,     4194304 };

void picture_encode(int colorspace, const uint8_t rgb[3], uint8_t lanes[3])
{
    switch (colorspace) {
    case 2:
        /* Goes through the integer matrix instead of encode_ycbcr, so the rounding is that of
           picture_convert. */
        picture_convert(rgb_to_709_full, rgb, lanes);
        break;
    case 3:
        encode_ycbcr(rgb, 0.2126, 0.0722, 1, lanes);
        break;
    case 4:
        encode_ycbcr(rgb, 0.299, 0.114, 0, lanes);
        break;
    case 5:
        encode_ycbcr(rgb, 0.299, 0.114, 1, lanes);
        break;
    case 6:
        for (int i = 0; i < 3; i++)
            lanes[i] = saturate(16 + rgb[i] * 219.0 / 255);
        break;
    default:
        memcpy(lanes, rgb, 3);
    }
}

void picture_convert(const int32_t matrix[12], const uint8_t in[3], uint8_t out[3])
{
    uint8_t v[3];

    /* The copy lets in and out be the same array, since every row needs all three inputs. */
    memcpy(v, in, 3);
    for (int row = 0; row < 3; row++) {
        /* Adding 16384, half of 32768, makes the shift round to nearest. Red through the first row
           of rgb_to_709_full gives (16744 * 255 + 4194304 + 16384) >> 15 = 258, which is clamped
           to 255. */
        int64_t acc = matrix[9 + row] + 16384;
        for (int col = 0; col < 3; col++)
            acc += (int64_t)matrix[3 * row + col] * v[col];
        acc >>= 15; /* arithmetic: rounds the negative ones down too */
        out[row] = (uint8_t)(acc < 0 ? 0 : acc > 255 ? 255 : acc);
    }
}

void picture_matrix(const uint8_t bytes[48], int32_t matrix[12])
{
    for (int i = 0; i < 12; i++) {
        const uint8_t *b = bytes + 4 * i;
        /* Widened to unsigned before shifting, so a top byte of 0x80 or more does not overflow;
           bytes 08 F1 FF FF give -3832. */
        matrix[i] = (int32_t)((uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24);
    }
}

/* A source colour as the FPGA packs it: lanes R|Cr, G|Y, B|Cb. */
static void lanes_of(const struct picture_transfer *t, int yuv, uint8_t c[3])
{
    /* Code 0 converts only for YUV output formats. With any other code yuv is ignored, and the
       lanes are whatever the encoding and the optional matrix leave. */
    if (!t->colorspace) {
        uint8_t rgb[3];

        memcpy(rgb, c, 3);
        if (yuv) {
            c[0] = cr(rgb);
            c[1] = luma(rgb);
            c[2] = cb(rgb);
        }
        return;
    }
    picture_encode(t->colorspace, c, c);
    if (t->convert)
        picture_convert(t->csc, c, c);
}

/* The source pixel behind an output pixel. */
static void pixel(const struct picture_transfer *t, uint32_t x, uint32_t y, uint8_t rgb[3])
{
    uint64_t sx = x, sy = y;

    /* Analog samples are already laid out in output pixels, so neither the scaler nor the window
       offset applies to them. */
    if (t->analog) {
        if (x < t->width && y < t->height)
            memcpy(rgb, t->analog + ((size_t)y * t->width + x) * 3, 3);
        else
            memset(rgb, 0, 3);
        return;
    }

    if (t->out_w && t->out_h) {
        /* Nearest source pixel, rounded down: with 1920 scaled to 960, output 100 reads source
           200. The window offset is in source pixels and so is added after scaling. */
        sx = sx * t->in_w / t->out_w;
        sy = sy * t->in_h / t->out_h;
    }
    gen2card_colour(t->frame, t->src_width, t->src_height, (int32_t)sx + t->x0, (int32_t)sy + t->y0, rgb);
}

/* Plane layout: the plane and line of a byte offset; bytes per line. */
static int locate(const struct picture_transfer *t, uint64_t offset, int *plane, int64_t *line, uint32_t *col,
                  uint32_t *line_bytes)
{
    /* Planes are numbered 0 for luma or packed pixels, 1 and 2 for the separate chroma planes in
       stored order, 3 for NV12's interleaved chroma. For I420 at 1920x1080, y is 2073600 and c
       518400, so offset 2592000 is the first byte of plane 2. */
    uint64_t w = t->width, h = t->height, y = w * h, c = (w / 2) * (h / 2);
    uint32_t bpp;

    switch (t->format) {
    case FMT_I420:
    case FMT_YV12:
        if (offset < y) {
            *plane = 0;
            *line_bytes = (uint32_t)w;
        } else if (offset < y + 2 * c) {
            *plane = offset < y + c ? 1 : 2;
            offset -= *plane == 1 ? y : y + c;
            *line_bytes = (uint32_t)(w / 2);
        } else {
            return 0;
        }
        break;
    case FMT_NV12:
        if (offset < y) {
            *plane = 0;
        } else if (offset < y + 2 * c) {
            *plane = 3;
            offset -= y;
        } else {
            return 0;
        }
        *line_bytes = (uint32_t)w;
        break;
    default:
        bpp = t->format == FMT_BGR24 || t->format == FMT_RGB24 ? 3 : t->format == FMT_ARGB32 ? 4 : t->format == FMT_Y8 ? 1 : 2;
        *plane = 0;
        *line_bytes = (uint32_t)w * bpp;
        if (offset >= (uint64_t)*line_bytes * h)
            return 0;
    }
    if (!*line_bytes)
        return 0;
    *line = (int64_t)(offset / *line_bytes);
    *col = (uint32_t)(offset % *line_bytes);
    return 1;
}

/* The picture's line behind a line of a plane of L lines in the transfer. */
static int64_t frame_line(const struct picture_transfer *t, int64_t line, int64_t lines)
{
    int64_t first = (lines + 1) / 2;

    if (!t->interlaced)
        return line;
    if (t->woven)
        return t->odd_first ? line ^ 1 : line;
    if (!t->both_fields)
        return 2 * line + t->odd_first;
    return line < first ? 2 * line + t->odd_first : 2 * (line - first) + !t->odd_first;
}

/* Which kind of line the source row of an output line is. */
static int line_kind(const struct picture_transfer *t, int plane, int64_t line)
{
    /* Has to follow the same scaling and offset as pixel, or a line would be served from the
       cached row of another kind. */
    uint64_t y = (uint64_t)(plane == 0 ? line : line * 2);
    int64_t sy;

    if (t->out_w && t->out_h)
        y = y * t->in_h / t->out_h;
    sy = (int64_t)y + t->y0;
    if (sy < 0 || sy >= (int64_t)t->src_height)
        return 0;
    return sy >= GEN2CARD_CELL && sy < 2 * GEN2CARD_CELL ? 1 : 2;
}

static void render_line(struct picture_transfer *t, int plane, int64_t line, uint8_t *row)
{
    uint8_t *o = row, a[3], b[3];
    int yuv = t->format != FMT_BGR24 && t->format != FMT_RGB24 && t->format != FMT_ARGB32;

    for (uint32_t x = 0; x < t->width; x++) {
        if (plane && (x & 1))
            continue; /* a chroma sample is taken from every second pixel */
        pixel(t, x, (uint32_t)(plane == 0 ? line : line * 2), a);
        lanes_of(t, yuv, a);
        switch (t->format) {
        case FMT_BGR24:
            *o++ = a[2];
            *o++ = a[1];
            *o++ = a[0];
            break;
        case FMT_RGB24:
            *o++ = a[0];
            *o++ = a[1];
            *o++ = a[2];
            break;
        case FMT_ARGB32:
            *o++ = a[2];
            *o++ = a[1];
            *o++ = a[0];
            *o++ = 255;
            break;
        case FMT_Y8:
            *o++ = a[1];
            break;
        case FMT_YUY2:
        case FMT_2VUY:
            if (x & 1)
                break;
            /* Both packed formats carry two pixels in four bytes: the second adds only its luma,
               the chroma being the first one's. */
            pixel(t, x + 1, (uint32_t)line, b);
            lanes_of(t, yuv, b);
            if (t->format == FMT_YUY2) {
                *o++ = a[1];
                *o++ = a[2];
                *o++ = b[1];
                *o++ = a[0];
            } else {
                *o++ = a[2];
                *o++ = a[1];
                *o++ = a[0];
                *o++ = b[1];
            }
            break;
        default:
            if (plane == 0) {
                *o++ = a[1];
            } else if (!(x & 1)) {
                /* Plane 1 holds Cb for I420 and Cr for YV12, plane 2 the other one. */
                int u_first = t->format != FMT_YV12;
                if (plane == 3) {
                    *o++ = a[2];
                    *o++ = a[0];
                } else {
                    *o++ = ((plane == 1) == u_first) ? a[2] : a[0];
                }
            }
        }
    }
}

/* An analog line whose samples are those of the line last rendered for
 * the plane renders the same. */
static int same_analog_row(const struct picture_transfer *t, int plane, int64_t line)
{
    int64_t last = t->analog_line[plane], y = plane == 0 ? line : 2 * line, z = plane == 0 ? last : 2 * last;
    size_t bytes = (size_t)t->width * 3;

    /* A negative last line means that no row is there to reuse. */
    if (last < 0 || y >= t->height || z >= t->height)
        return 0;
    return !memcmp(t->analog + (size_t)y * bytes, t->analog + (size_t)z * bytes, bytes);
}

int picture_fill(struct picture_transfer *t, uint64_t offset, uint8_t *out, uint32_t n)
{

    if (!t->valid)
        return 0;
    while (n) {
        int plane;
        int64_t line;
        uint32_t col, line_bytes, k;
        int kind;

        /* Past the picture's end, or with a line too long for a cached row, the rest of the
           request is zeros and still counts as filled. */
        if (!locate(t, offset, &plane, &line, &col, &line_bytes) || line_bytes > PICTURE_ROW_MAX) {
            memset(out, 0, n);
            return 1;
        }
        /* Translated before the kind is chosen, so that line_kind and render_line both see rows of
           the picture, not stored lines. */
        if (!t->analog)
            line = frame_line(t, line, plane == 0 ? t->height : t->height / 2);
        kind = t->analog ? 0 : line_kind(t, plane, line);
        if (t->analog ? t->analog_line[plane] != line && !same_analog_row(t, plane, line) : !t->have[plane][kind]) {
            render_line(t, plane, line, t->rows[plane][kind]);
            t->have[plane][kind] = 1;
            t->analog_line[plane] = line;
        }
        /* Copies at most to the end of the line: 100 bytes from column 5700 of a 5760-byte line
           take 60 here and 40 on the next turn. */
        k = line_bytes - col < n ? line_bytes - col : n;
        memcpy(out, t->rows[plane][kind] + col, k);
        out += k;
        offset += k;
        n -= k;
    }
    return 1;
}


void picture_set_window(struct picture_transfer *t, struct videoin *vi, const struct videoin_signal *timing,
                        uint32_t pixels_per_clock, uint32_t hstart_bias)
{
    uint32_t hs = videoin_reg16(vi, VI_HSTART), he = videoin_reg16(vi, VI_HEND);
    uint32_t vs = videoin_reg16(vi, VI_VSTART), ve = videoin_reg16(vi, VI_VEND);

    /* Horizontal registers count clocks, vertical ones lines, both from the start of sync. For
       1080p60 at 4 pixels a clock without bias, 48 to 528 gives width 1920 and x0 = 192 - 192 = 0.
       An empty window falls back to src_width and src_height, which must be set by then. */
    if (he > hs && ve > vs) {
        t->width = (he - hs) * pixels_per_clock;
        t->height = ve - vs;
        t->x0 = (int32_t)((hs + hstart_bias) * pixels_per_clock) - (int32_t)(timing->hsync + timing->hbp);
        t->y0 = (int32_t)vs - (int32_t)(timing->vsync + timing->vbp);
    } else {
        t->width = t->src_width;
        t->height = t->src_height;
        t->x0 = t->y0 = 0;
    }
    /* Scaler and field settings are cleared here, so they have to be made after this call. */
    t->in_w = t->in_h = t->out_w = t->out_h = 0;
    t->interlaced = t->both_fields = t->odd_first = t->woven = 0;
    memset(t->have, 0, sizeof t->have);
}

void picture_set_fields(struct picture_transfer *t, struct videoin *vi, int bottom_first)
{
    uint8_t capture = videoin_reg(vi, VI_CAPTURE);

    t->interlaced = 1;
    /* A field line spans two frame rows. Doubling also keeps y0 even, so odd_first still selects
       the odd rows. */
    t->y0 *= 2;
    /* without a window: one field of the whole picture */
    if (videoin_reg16(vi, VI_VEND) <= videoin_reg16(vi, VI_VSTART) ||
        videoin_reg16(vi, VI_HEND) <= videoin_reg16(vi, VI_HSTART))
        t->height = t->src_height / 2;
    t->both_fields = videoin_reg(vi, VI_DIVIDER) == 1;
    /* Odd rows come first when the bottom field leads and order is kept, or when the top field
       leads and the order is swapped. */
    t->odd_first = !!(capture & VI_CAPTURE_IN_ORDER) == !!bottom_first;
    if (t->both_fields)
        t->height *= 2;
    /* Needs t->format already set; other formats, NV12 included, keep the fields one after the
       other. */
    t->woven = t->both_fields && (capture & VI_CAPTURE_WEAVE) && (t->format == FMT_I420 || t->format == FMT_YV12);
}

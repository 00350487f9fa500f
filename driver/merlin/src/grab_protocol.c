/* The grab protocols FAST and SDI: a frame request turned into board io
 * reads and the software steps that make the card's raw transfer into the
 * picture asked for (horizontal weaving of two sampling passes, vertical
 * weaving of fields, flipping, closing the gaps between aligned planes,
 * format conversion). SDI differs only in the chroma weaving of 486-line
 * pictures. */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/math64.h>
#include <merlin/board.h>
#include <merlin/grabber.h>
#include <merlin/vgrabber.h>
#include <merlin/adc.h>
#include <merlin/grab_buf.h>
#include <merlin/grab_io.h>
#include <merlin/grab_protocol.h>
#include <merlin/os.h>
#include <merlin/log.h>
#include <kslcom.h>

/* A retrieval compares the format asked for with the one the card transfers and reads straight
   into the caller's buffer when no step is needed. Otherwise the raw picture lands in the transfer
   buffer, the gaps between planes are closed, one weave or flip writes it to the destination or to
   the work buffer, and a conversion follows if the formats differ. The steps come from a table row
   chosen by the transfer format. User retrievals that cannot go direct run the kernel retrieval
   into a third buffer and copy out. Buffers are kept between frames and released by cleanup once
   the grabber has no opener. */
#define PAGE_BYTES 4096u
#define CHUNK_BYTES 0x10000u
#define PARAMS_DOUBLE_SPLIT 0x10u /* in the first byte of the reserved word */
#define GP_FLIP 0x10000u
#define SDI_SPLIT_HEIGHT 486

/* One row of operations for a family of formats. The weaves and the flip return the bytes written,
   or 0 when the destination is too small, and write nothing in that case; source and destination
   must not overlap. move_planes works in place and is NULL for packed formats, which have a single
   plane. */
struct fast_steps {
    u64 (*hdeinterlace)(struct vga_params *params, const u8 *src, u8 *dst, u64 dst_size, u32 format, int flip);
    u64 (*vdeinterlace)(const u8 *src, u8 *dst, u64 dst_size, u32 format, u32 width, u32 height, int flip);
    u64 (*flip)(const u8 *src, u8 *dst, u64 dst_size, u32 format, u32 width, u32 height);
    void (*move_planes)(u8 *buf, u64 size, u32 width, u32 height, u32 format, u32 align);
};

struct fast_protocol {
    struct grab_protocol base;
    grab_format_hook format_hook;
    grab_flags_hook flags_hook;
    /* Receives the card's raw picture. It is separate from base.buf, because a user retrieval
       already uses base.buf as the kernel retrieval's destination. */
    struct grab_buf transfer;
    /* Holds the woven or flipped picture only when a format conversion still has to follow. */
    struct grab_buf work;
    const struct fast_steps *steps; /* rows: planar, packed, NV12 */
};

static struct fast_protocol *fast_of(struct grab_protocol *p)
{
    /* Valid only for a protocol made by fast_create. grab_protocol_default_create allocates the
       bare base, so the FAST and SDI types must not be given to it. */
    return container_of(p, struct fast_protocol, base);
}

static u64 picture_bytes(u64 width, u64 height, u32 format)
{
    /* Multiplying before dividing keeps formats with a fraction of a byte per pixel exact: 2 x 2
       pixels at 12 bits give 6 bytes. The 64-bit arguments keep the product from wrapping at 32
       bits. */
    return div_u64(width * height * (u64)grab_format_bpp(format), 8);
}

static u64 round_up_to(u64 v, u64 align)
{
    /* Works for alignments that are not powers of two; 0 and 1 leave the value alone. Example:
       1000 at 64 gives 1063 / 64 = 16, so 1024. */
    return align > 1 ? div64_u64(v + align - 1, align) * align : v;
}

/* ---- the base */

int grab_protocol_init(struct grab_protocol *protocol, struct vgrabber *grabber, const struct grab_protocol_type *type)
{
    memset(protocol, 0, sizeof(*protocol));
    protocol->type = type;
    protocol->grabber = grabber;
    protocol->spinlock = os_spinlock_create();
    /* Returns nonzero for success, not an errno. The spinlock made here is also the one the
       default kernel read uses for its copy state. */
    return protocol->spinlock != NULL;
}

void grab_protocol_destroy(struct grab_protocol *protocol)
{
    /* Releases what the base owns but not the structure itself, which the deleting function frees
       afterwards. */
    grab_buf_free(&protocol->buf);
    os_spinlock_delete(protocol->spinlock);
    protocol->spinlock = NULL;
}

struct grab_protocol *grab_protocol_default_create(struct vgrabber *grabber, const struct grab_protocol_type *type)
{
    struct grab_protocol *p = kzalloc(sizeof(*p), GFP_KERNEL);

    if (p && !grab_protocol_init(p, grabber, type)) {
        kfree(p);
        p = NULL;
    }
    return p;
}

void grab_protocol_default_delete(struct grab_protocol *protocol)
{
    grab_protocol_destroy(protocol);
    kfree(protocol);
}

static int grabber_unused(struct grab_protocol *protocol)
{
    return !protocol->grabber || protocol->grabber->base.open_count == 0;
}

void grab_protocol_default_cleanup(struct grab_protocol *protocol)
{
    /* While someone has the grabber open the buffer stays, so that the next frame can use it
       again. */
    if (grabber_unused(protocol))
        grab_buf_free(&protocol->buf);
}

void grab_protocol_delete(struct grab_protocol *protocol)
{
    if (protocol && protocol->type && protocol->type->MERLIN_DELETE_SLOT)
        protocol->type->MERLIN_DELETE_SLOT(protocol);
}

int grab_protocol_check_buf_size(struct grab_protocol *protocol, struct vga_params *params, u32 size)
{
    u32 rect[4] = { 0, 0, params->grab_width, params->grab_height };
    u64 count;

    /* If either grab dimension is zero, both are taken from the crop rectangle. */
    if (!params->grab_width || !params->grab_height) {
        rect[2] = params->crop[2];
        rect[3] = params->crop[3];
    }
    /* The board's own byte count wins when it gives one. Otherwise 1280 x 720 at 16 bits per pixel
       needs 1843200 bytes, and a buffer one byte smaller gets -EFBIG. */
    count = (u32)grab_io_get_grab_rect(protocol->grabber, rect, params->last_format);
    if (!count)
        count = picture_bytes(rect[2], rect[3], params->last_format);
    return size < count ? -EFBIG : 0;
}

/* The size check before either retrieval: 0 to go on. */
static int retrieval_refused(struct grab_protocol *protocol, struct vga_params *params, u32 size, const void *slot)
{
    int rc;

    if (!protocol)
        return -EINVAL;
    rc = grab_protocol_check_buf_size(protocol, params, size);
    /* The size error takes precedence over a missing operation. slot is only tested for NULL,
       never called. */
    return rc ? rc : slot ? 0 : -EINVAL;
}

int grab_protocol_retrieve_frame_kernel(struct grab_protocol *protocol, struct vga_params *params, void *buffer,
                                        u32 size, u32 *length)
{
    int rc = retrieval_refused(protocol, params, size, protocol ? protocol->type->retrieve_frame_kernel : NULL);
    return rc ? rc : protocol->type->retrieve_frame_kernel(protocol, params, buffer, size, length);
}

int grab_protocol_retrieve_frame_user(struct grab_protocol *protocol, struct vga_params *params,
                                      void __user *buffer, u32 size, u32 *length)
{
    int rc = retrieval_refused(protocol, params, size, protocol ? protocol->type->retrieve_frame_user : NULL);
    return rc ? rc : protocol->type->retrieve_frame_user(protocol, params, buffer, size, length);
}

int grab_protocol_default_retrieve_frame_user(struct grab_protocol *protocol, struct vga_params *params,
                                              void __user *buffer, u32 size, u32 *length)
{
    u8 *bounce = grab_protocol_alloc_buf(protocol, &protocol->buf, size);
    int rc;

    if (!bounce)
        return -ENOMEM;
    if (!protocol->type->retrieve_frame_kernel)
        return -EFAULT;
    /* The kernel retrieval is told the bounce buffer's size, not the caller's, so its length may
       exceed size and is cut back before the copy. */
    rc = protocol->type->retrieve_frame_kernel(protocol, params, bounce, protocol->buf.size, length);
    if (rc < 0)
        return rc;
    if (*length > size)
        *length = size;
    return os_copyout(bounce, buffer, *length);
}

/* ---- plane layout */

int fast_plane_get_info(u32 width, u32 height, u32 format, u64 *sizes)
{
    /* sizes must have room for three entries; only as many as the return value are filled. 1920 x
       1080 gives 2073600, 518400 and 518400 for I420, and 2073600 and 1036800 for NV12. */
    u64 pixels = (u64)width * height;

    switch (format & GRAB_FORMAT_CODE_MASK) {
    case KSLCOM_I420:
    case KSLCOM_YV12:
        sizes[0] = pixels;
        sizes[1] = sizes[2] = pixels / 4;
        return 3;
    case KSLCOM_NV12:
        sizes[0] = pixels;
        sizes[1] = pixels / 2;
        return 2;
    }
    sizes[0] = picture_bytes(width, height, format);
    return 1;
}

static u32 plane_alignment(struct vgrabber *g)
{
    const struct adc_io *io = g && g->adc ? g->adc->io : NULL;
    u32 a = io && io->config ? io->config->plane_alignment : 0;
    /* An alignment of 1 asks for nothing, so it becomes 0 and callers can test for plain nonzero. */
    return a > 1 ? a : 0;
}

/* The planes' total with each plane's end rounded up to the alignment. */
static u64 aligned_total(u32 width, u32 height, u32 format, u32 align, u64 *plain)
{
    u64 sizes[3], total = 0, sum = 0;
    int n = fast_plane_get_info(width, height, format, sizes);

    for (int i = 0; i < n; i++) {
        sum += sizes[i];
        /* Each plane starts at the rounded end of the one before. 720 x 486 I420 at 4096: 349920
           becomes 352256, adding 87480 gives 442368, adding 87480 again gives 532480, against a
           plain sum of 524880. */
        total = round_up_to(total + sizes[i], align);
    }
    if (plain)
        *plain = sum;
    return n > 1 && align ? total : sum;
}

static int fast_planes_sizes(struct vgrabber *g, u32 width, u32 height, u32 format, u64 *aligned)
{
    u64 sizes[3], plain;
    int n = fast_plane_get_info(width, height, format, sizes);

    *aligned = aligned_total(width, height, format, plane_alignment(g), &plain);
    /* Also true when only the last plane's end is padded. fast_move_planes then has nothing to
       shift, but the transfer still needs the larger buffer and cannot go straight to the caller. */
    return n > 1 && plain < *aligned;
}

static void fast_move_planes(u8 *buf, u64 size, u32 width, u32 height, u32 format, u32 align)
{
    u64 sizes[3], plain = 0, src_end, dst_end;
    int n = fast_plane_get_info(width, height, format, sizes);

    for (int i = 0; i < n; i++)
        plain += sizes[i];
    /* A single plane, or a buffer with no room beyond the plain planes, has no gaps to close. */
    if (n < 2 || plain >= size)
        return;
    src_end = dst_end = sizes[0];
    for (int i = 1; i < n; i++) {
        /* The source position is rounded up, the destination is not. In 720 x 486 I420 at 4096 the
           second plane moves from 352256 to 349920 and the third from 442368 to 437400. */
        u64 src = round_up_to(src_end, align), dst = dst_end;
        u64 count = src < size ? min(sizes[i], size - src) : 0;
        /* The ranges can overlap, hence memmove. Going from the first plane to the last matters:
           every destination lies at or below its source, so no plane is overwritten before it has
           been moved. */
        if (src != dst && count)
            memmove(buf + dst, buf + src, (size_t)count);
        src_end = src + sizes[i];
        dst_end = dst + sizes[i];
    }
}

/* ---- horizontal weaving: two half-width passes into full lines */

static u32 split_factor(const struct vga_params *p)
{
    return (p->reserved0 & PARAMS_DOUBLE_SPLIT) ? p->hinterlace * 2u : p->hinterlace;
}

/* lines transfer lines of count samples each: the first half of them are
 * the even samples of the output lines, the second half the odd ones. */
static u64 weave(const u8 *src, u8 *dst, u64 dst_size, u32 sample, u64 count, u64 lines, int flip)
{
    u64 half = lines / 2, in_line = count * sample, out_line = 2 * in_line;

    /* Checked before the first write, so a refusal leaves the destination untouched. */
    if (out_line * half > dst_size)
        return 0;
    for (u64 j = 0; j < half; j++) {
        /* With one-byte samples, two per line, the transfer lines ac, eg, bd, fh become abcd and
           efgh. When flipping, the output line is counted from the bottom and the samples keep
           their order. */
        const u8 *a = src + j * in_line, *b = src + (half + j) * in_line;
        u8 *d = dst + (flip ? half - 1 - j : j) * out_line;
        for (u64 i = 0; i < count; i++) {
            memcpy(d + 2 * i * sample, a + i * sample, sample);
            memcpy(d + (2 * i + 1) * sample, b + i * sample, sample);
        }
    }
    return out_line * half;
}

/* 4:2:2: of two pixels from each pass the luma alternates, the first
 * chroma sample comes from the second pass and the other from the first. */
static u64 weave_422(const u8 *src, u8 *dst, u64 dst_size, u64 count, u64 lines, int flip, int uyvy)
{
    u64 half = lines / 2, in_line = count * 2, out_line = 2 * in_line;

    if (out_line * half > dst_size)
        return 0;
    for (u64 j = 0; j < half; j++) {
        const u8 *f = src + j * in_line, *s = src + (half + j) * in_line;
        u8 *d = dst + (flip ? half - 1 - j : j) * out_line;
        /* Two pixels from each pass make four output pixels, 8 bytes, so count must be even to
           fill the line. d is set afresh for each line, which is why it may advance here. */
        for (u64 i = 0; i + 1 < count; i += 2, f += 4, s += 4, d += 8) {
            if (!uyvy) {
                /* Both output pairs carry the same chroma, s[1] and f[3]; only the luma at the
                   even positions differs. The 2VUY case does the same with luma and chroma bytes
                   swapped. */
                const u8 o[8] = { f[0], s[1], s[0], f[3], f[2], s[1], s[2], f[3] };
                memcpy(d, o, 8);
            } else {
                const u8 o[8] = { s[0], f[1], f[2], s[1], s[0], f[3], f[2], s[3] };
                memcpy(d, o, 8);
            }
        }
    }
    return out_line * half;
}

struct hgeometry {
    u64 count; /* pixels per transfer line */
    u64 lines; /* transfer lines */
};

static int hgeometry_of(const struct vga_params *p, struct hgeometry *h)
{
    u32 f = split_factor(p);

    if (!f)
        return 0;
    /* The transfer is narrower and taller than the picture by the same factor: 1920 x 1080 at
       factor 2 arrives as 2160 lines of 960 pixels. */
    h->count = p->crop[2] / f;
    h->lines = (u64)p->crop[3] * f;
    /* The passes are the two halves of the transfer, so an odd number of lines cannot be split and
       is refused. That needs both the height and the factor to be odd. */
    return !(h->lines & 1);
}

static u64 fast_hdeinterlace_packed(struct vga_params *params, const u8 *src, u8 *dst, u64 dst_size, u32 format,
                                    int flip)
{
    int bits = grab_format_bpp(format);
    struct hgeometry h;

    /* weave copies whole bytes, so a format whose pixels do not fill whole bytes is refused. */
    if (!hgeometry_of(params, &h) || bits % 8 || !bits)
        return 0;
    /* These two share chroma between neighbouring pixels, so interleaving whole pixels would pair
       luma with the wrong chroma bytes; they get their own weave. */
    switch (format & GRAB_FORMAT_CODE_MASK) {
    case KSLCOM_YUY2:
        return weave_422(src, dst, dst_size, h.count, h.lines, flip, 0);
    case KSLCOM_2VUY:
        return weave_422(src, dst, dst_size, h.count, h.lines, flip, 1);
    }
    return weave(src, dst, dst_size, (u32)bits / 8, h.count, h.lines, flip);
}

static u64 fast_hdeinterlace_planar(struct vga_params *params, const u8 *src, u8 *dst, u64 dst_size, u32 format,
                                    int flip)
{
    struct hgeometry h;
    u64 y_in, c_in, y_out, c_out, n;

    if (!hgeometry_of(params, &h))
        return 0;
    /* The two passes lie within each plane, not one after the other as whole pictures, so each
       plane is woven separately. 720 x 480 at factor 2 has 360 pixels in 960 lines: 345600 luma
       bytes and 86400 for each chroma plane, both in and out. */
    y_in = h.count * h.lines;
    c_in = (h.count / 2) * (h.lines / 2);
    y_out = 2 * h.count * (h.lines / 2);
    c_out = 2 * (h.count / 2) * (h.lines / 4);
    if (y_out + 2 * c_out > dst_size)
        return 0;
    n = weave(src, dst, y_out, 1, h.count, h.lines, flip);
    n += weave(src + y_in, dst + y_out, c_out, 1, h.count / 2, h.lines / 2, flip);
    n += weave(src + y_in + c_in, dst + y_out + c_out, c_out, 1, h.count / 2, h.lines / 2, flip);
    return n;
}

static u64 fast_hdeinterlace_nv12(struct vga_params *params, const u8 *src, u8 *dst, u64 dst_size, u32 format,
                                  int flip)
{
    struct hgeometry h;
    u64 y_in, y_out, c_out;

    if (!hgeometry_of(params, &h))
        return 0;
    y_in = h.count * h.lines;
    y_out = 2 * h.count * (h.lines / 2);
    c_out = 2 * (h.count / 2) * 2 * (h.lines / 4);
    if (y_out + c_out > dst_size)
        return 0;
    /* The chroma plane is woven in samples of two bytes, which keeps each chroma pair together. */
    return weave(src, dst, y_out, 1, h.count, h.lines, flip) +
           weave(src + y_in, dst + y_out, c_out, 2, h.count / 2, h.lines / 2, flip);
}

/* ---- vertical weaving: the first field's lines, then the second's */

static u64 vweave(const u8 *src, u8 *dst, u64 dst_size, u64 line, u64 lines, int flip, int odd_from_second)
{
    /* With an odd count the first field holds the extra line, so the second field starts at lines
       - half. */
    u64 half = lines / 2, second = lines - half, at = 0;

    if (line * lines > dst_size)
        return 0;
    if (lines & 1) {
        memcpy(dst, src + (odd_from_second ? half + 1 : half) * line, (size_t)line);
        at = line;
    }
    for (u64 i = 0; i < half; i++) {
        /* Four lines stored as 0, 1 and 2, 3 come out as 0, 2, 1, 3. Flipping walks the pairs
           backwards and also swaps each pair, giving 3, 1, 2, 0. */
        u64 k = flip ? half - 1 - i : i;
        const u8 *first = src + k * line, *other = src + (second + k) * line;
        memcpy(dst + at, flip ? other : first, (size_t)line);
        memcpy(dst + at + line, flip ? first : other, (size_t)line);
        at += 2 * line;
    }
    return line * lines;
}

static u64 fast_vdeinterlace_packed(const u8 *src, u8 *dst, u64 dst_size, u32 format, u32 width, u32 height, int flip)
{
    return vweave(src, dst, dst_size, picture_bytes(width, 1, format), height, flip, 0);
}

static u64 vdeinterlace_planar(const u8 *src, u8 *dst, u64 dst_size, u32 width, u32 height, int flip, int sdi)
{
    u64 y = (u64)width * height, c = (u64)(width / 2) * (height / 2);
    /* Halving 486 lines leaves 243 chroma lines, an odd count, so the choice of the unpaired line
       matters. The luma has an even count and always passes 0. */
    int split = sdi && height == SDI_SPLIT_HEIGHT;

    if (y + 2 * c > dst_size)
        return 0;
    return vweave(src, dst, y, width, height, flip, 0) +
           vweave(src + y, dst + y, c, width / 2, height / 2, flip, split) +
           vweave(src + y + c, dst + y + c, c, width / 2, height / 2, flip, split);
}

static u64 vdeinterlace_nv12(const u8 *src, u8 *dst, u64 dst_size, u32 width, u32 height, int flip, int sdi)
{
    /* A chroma line holds width / 2 pairs of two bytes, so it is taken as long as a luma line,
       with half as many lines. */
    u64 y = (u64)width * height, c = (u64)width * (height / 2);
    int split = sdi && height == SDI_SPLIT_HEIGHT;

    if (y + c > dst_size)
        return 0;
    return vweave(src, dst, y, width, height, flip, 0) + vweave(src + y, dst + y, c, width, height / 2, flip, split);
}

static u64 fast_vdeinterlace_planar(const u8 *src, u8 *dst, u64 dst_size, u32 format, u32 width, u32 height, int flip)
{
    return vdeinterlace_planar(src, dst, dst_size, width, height, flip, 0);
}

static u64 sdi_vdeinterlace_planar(const u8 *src, u8 *dst, u64 dst_size, u32 format, u32 width, u32 height, int flip)
{
    return vdeinterlace_planar(src, dst, dst_size, width, height, flip, 1);
}

static u64 fast_vdeinterlace_nv12(const u8 *src, u8 *dst, u64 dst_size, u32 format, u32 width, u32 height, int flip)
{
    return vdeinterlace_nv12(src, dst, dst_size, width, height, flip, 0);
}

static u64 sdi_vdeinterlace_nv12(const u8 *src, u8 *dst, u64 dst_size, u32 format, u32 width, u32 height, int flip)
{
    return vdeinterlace_nv12(src, dst, dst_size, width, height, flip, 1);
}

/* ---- flipping */

static u64 flip_plane(const u8 *src, u8 *dst, u64 line, u64 lines)
{
    for (u64 i = 0; i < lines; i++)
        memcpy(dst + (lines - 1 - i) * line, src + i * line, (size_t)line);
    return line * lines;
}

static u64 fast_flip_packed(const u8 *src, u8 *dst, u64 dst_size, u32 format, u32 width, u32 height)
{
    u64 line = picture_bytes(width, 1, format);

    if (line * height > dst_size)
        return 0;
    return flip_plane(src, dst, line, height);
}

static u64 fast_flip_planar(const u8 *src, u8 *dst, u64 dst_size, u32 format, u32 width, u32 height)
{
    u64 y = (u64)width * height, c = (u64)(width / 2) * (height / 2);

    if (y + 2 * c > dst_size)
        return 0;
    /* Each plane is turned over within its own range, because flipping the buffer as a whole would
       put the chroma ahead of the luma. */
    return flip_plane(src, dst, width, height) + flip_plane(src + y, dst + y, width / 2, height / 2) +
           flip_plane(src + y + c, dst + y + c, width / 2, height / 2);
}

static u64 fast_flip_nv12(const u8 *src, u8 *dst, u64 dst_size, u32 format, u32 width, u32 height)
{
    u64 y = (u64)width * height;

    if (y + (u64)width * (height / 2) > dst_size)
        return 0;
    return flip_plane(src, dst, width, height) + flip_plane(src + y, dst + y, width, height / 2);
}

/* The order of the rows is fixed by the indices in steps_row: planar, packed, NV12. */
static const struct fast_steps fast_steps[3] = {
    { fast_hdeinterlace_planar, fast_vdeinterlace_planar, fast_flip_planar, fast_move_planes },
    { fast_hdeinterlace_packed, fast_vdeinterlace_packed, fast_flip_packed, NULL },
    { fast_hdeinterlace_nv12, fast_vdeinterlace_nv12, fast_flip_nv12, fast_move_planes },
};

/* The packed vertical weave is the same for SDI. */
static const struct fast_steps sdi_steps[3] = {
    { fast_hdeinterlace_planar, sdi_vdeinterlace_planar, fast_flip_planar, fast_move_planes },
    { fast_hdeinterlace_packed, fast_vdeinterlace_packed, fast_flip_packed, NULL },
    { fast_hdeinterlace_nv12, sdi_vdeinterlace_nv12, fast_flip_nv12, fast_move_planes },
};

static const struct fast_steps *steps_row(const struct fast_protocol *f, u32 format)
{
    switch (format & GRAB_FORMAT_CODE_MASK) {
    case KSLCOM_I420:
    case KSLCOM_YV12:
        return &f->steps[0];
    case KSLCOM_NV12:
        return &f->steps[2];
    }
    /* Every format that is not one of the three above is treated as packed. */
    return &f->steps[1];
}

/* ---- the FAST operations */

static u32 transfer_format(struct fast_protocol *f, struct vga_params *params)
{
    /* The hook lets the card deliver a format other than the one asked for. The mask drops the
       flag bits, which is why wants_flip looks at last_format itself. */
    if (f->format_hook)
        return f->format_hook(f->base.grabber, params) & GRAB_FORMAT_CODE_MASK;
    return params->last_format & GRAB_FORMAT_CODE_MASK;
}

static u32 fast_protocol_bufsize_total(struct grab_protocol *protocol, struct vga_params *params)
{
    struct fast_protocol *f = fast_of(protocol);
    u32 factor = split_factor(params), w = params->crop[2], h = params->crop[3], t;
    u64 sizes[3], total;
    int n;

    /* A zero crop or a zero factor gives 0, which bufsize and bufcount pass on; it also keeps the
       division below from dividing by zero. */
    if (!w || !h || !factor)
        return 0;
    t = transfer_format(f, params);
    w /= factor;
    h *= factor;
    n = fast_plane_get_info(w, h, t, sizes);
    if (n > 1 && plane_alignment(protocol->grabber))
        total = aligned_total(w, h, t, plane_alignment(protocol->grabber), NULL);
    else
        total = picture_bytes(w, 1, t) * h;
    /* Capped so that the result also fits a signed 32-bit integer. */
    return (u32)min_t(u64, total, 0x7FFFFFFFu);
}

static u64 chunked_total(struct grab_protocol *protocol, struct vga_params *params)
{
    u64 total = fast_protocol_bufsize_total(protocol, params);
    /* Rounds up to 64 KiB and adds one more chunk: 4147200 becomes 4194304, then 4259840. Zero
       stays zero, so an invalid request does not turn into a single chunk. */
    return total ? (total + 0x1FFFF) & ~(u64)(CHUNK_BYTES - 1) : 0;
}

static u32 fast_protocol_bufsize(struct grab_protocol *protocol, struct vga_params *params)
{
    u64 p = chunked_total(protocol, params);
    struct board *board = protocol->grabber ? protocol->grabber->base.board : NULL;

    if (!p)
        return 0;
    /* One buffer never exceeds what the board can move in a single transfer. */
    return (u32)min_t(u64, p, grab_io_max_transfer_size(board ? board->io : NULL));
}

static u32 fast_protocol_bufcount(struct grab_protocol *protocol, struct vga_params *params)
{
    u64 p = chunked_total(protocol, params);
    u32 size = fast_protocol_bufsize(protocol, params);

    /* Rounded up so that the buffers together hold the padded total: 4259840 bytes in buffers of
       1048576 need 5. Testing size first avoids a division by zero. */
    return size ? (u32)div_u64(p + size - 1, size) : 0;
}

static int direct_ok(struct vgrabber *g, unsigned long address)
{
    struct board *board = g->base.board;
    u32 align = grab_io_align(board ? board->io : NULL);
    return !align || address % align == 0;
}

static int wants_flip(const struct vga_params *p)
{
    /* Either the parameters or the format can ask for the flip; setting both still flips once. */
    return (p->gp_flags & GP_FLIP) || (p->last_format & GRAB_FORMAT_FLIP);
}

static void free_buffers(struct fast_protocol *f)
{
    grab_buf_free(&f->transfer);
    grab_buf_free(&f->work);
}

static int short_read(struct vgrabber *g, const char *what, int count)
{
    kslcom_log(3, "%s: short read (%d bytes)\n", what, count);
    /* The read itself returned a count rather than an error, so grab_io has not reset the engine;
       it has to be done here. */
    grab_io_image_reset(g);
    return -EPIPE;
}

static int fast_protocol_retrieve_frame_kernel(struct grab_protocol *protocol, struct vga_params *params,
                                               void *buffer, u32 size, u32 *length)
{
    struct fast_protocol *f = fast_of(protocol);
    struct vgrabber *g = protocol->grabber;
    struct board *board = g->base.board;
    u32 w = params->crop[2], h = params->crop[3], F = params->last_format & GRAB_FORMAT_CODE_MASK;
    /* F is the format asked for and T the one transferred; R and X are the picture's bytes in
       each. Without a flags hook nothing counts as already done by the card. */
    u32 T = transfer_format(f, params), flags = f->flags_hook ? f->flags_hook(g, F) : 0, factor = split_factor(params);
    u64 R = picture_bytes(w, h, F), X = picture_bytes(w, h, T), S, n = 0;
    /* A weave is needed only if the picture was split or interlaced and the hook does not report
       that the card has already woven it. */
    int hde = factor > 1 && !(flags & GRAB_DONE_HDEINTERLACE);
    int vde = (params->mode.flags & VIDEOMODE_INTERLACED) && !(flags & GRAB_DONE_VDEINTERLACE);
    int flip = wants_flip(params), step = hde || vde || flip, moving;
    const struct fast_steps *row;
    u8 *transfer, *out;
    u64 out_size = 0;
    int rc;

    *length = 0;
    /* Never more into the destination than it holds, whatever the
     * parameters changed to since the size check. */
    if ((F == T ? X : R) > size)
        return -EFBIG;
    moving = fast_planes_sizes(g, w, h, T, &S);
    /* The direct path needs everything at once: no step, equal formats, no padding between planes
       and an address the board accepts. The intermediate buffers are not needed then and are given
       back. */
    if (!step && F == T && !moving && direct_ok(g, (unsigned long)buffer)) {
        free_buffers(f);
        rc = grab_io_read_image_kernel(g, params, T, buffer, size);
        if (rc < 0)
            return rc;
        if ((u64)rc < R)
            return short_read(g, "fast_retrieve_frame_kernel", rc);
        *length = (u32)R;
        return 0;
    }

    if (!moving)
        S = X;
    /* Boards with this flag get whole pages: 4147200 bytes become 4149248, which is 1013 pages. */
    if (board && board->io && (board->io->type->flags & GRAB_IO_FLAG_DMA_BUFFERS))
        S = round_up_to(S, PAGE_BYTES);
    /* The buffer sizes are 32 bits wide, so a larger value would be cut off in the casts below. */
    if (S > 0xFFFFFFFFull) {
        free_buffers(f);
        return -ENOMEM;
    }
    transfer = grab_protocol_alloc_buf(protocol, &f->transfer, (u32)S);
    if (!transfer) {
        free_buffers(f);
        return -ENOMEM;
    }
    /* Chooses where the step writes: with equal formats straight into the caller's buffer, before
       a conversion into the work buffer, and nowhere when the conversion can read the transfer
       itself. */
    if (F == T) {
        grab_buf_free(&f->work);
        out = buffer;
        out_size = size;
    } else if (step) {
        out = grab_protocol_alloc_buf(protocol, &f->work, (u32)S);
        if (!out) {
            free_buffers(f);
            return -ENOMEM;
        }
        out_size = f->work.size;
    } else {
        grab_buf_free(&f->work);
        out = NULL;
    }

    rc = grab_io_read_image_kernel(g, params, T, transfer, (u32)S);
    /* Fewer bytes than the plain picture in the transfer format cannot be processed. Both buffers
       are dropped, and only a short count needs the reset in short_read. */
    if (rc < 0 || (u64)rc < X) {
        free_buffers(f);
        return rc < 0 ? rc : short_read(g, "fast_retrieve_frame_kernel", rc);
    }

    row = steps_row(f, T);
    /* Must come before the weaves and the flip, which compute plane offsets as if there were no
       gaps. */
    if (moving && row->move_planes)
        row->move_planes(transfer, S, w, h, T, plane_alignment(g));
    /* Only one step runs, and the horizontal weave takes precedence over the vertical one. The
       flip is folded into either weave, so the separate flip is needed only when neither applies. */
    if (hde)
        n = row->hdeinterlace(params, transfer, out, out_size, T, flip);
    else if (vde)
        n = row->vdeinterlace(transfer, out, out_size, T, w, h, flip);
    else if (flip)
        n = row->flip(transfer, out, out_size, T, w, h);
    else if (out)
        memcpy(out, transfer, (size_t)(n = X));
    else
        n = X;
    /* A step that could not write its picture leaves nothing to deliver. */
    if (step && !n)
        return -EINVAL;
    *length = (u32)n;

    if (F != T) {
        /* Reads the step's output if there was one, otherwise the raw transfer. A zero result is a
           failure, so the length set just above is taken back. */
        if (!kslcom_convert(buffer, F, step ? out : transfer, T, (int)w, (int)h, 0)) {
            *length = 0;
            return -EFAULT;
        }
        *length = (u32)R;
    }
    return 0;
}

static int fast_protocol_retrieve_frame_user(struct grab_protocol *protocol, struct vga_params *params,
                                             void __user *buffer, u32 size, u32 *length)
{
    struct fast_protocol *f = fast_of(protocol);
    struct vgrabber *g = protocol->grabber;
    u32 w = params->crop[2], h = params->crop[3], F = params->last_format & GRAB_FORMAT_CODE_MASK;
    u32 T = transfer_format(f, params);
    u64 R = picture_bytes(w, h, F), aligned;
    int rc;

    /* Any picture that may need a step takes the bounce path, since the steps write through kernel
       pointers. */
    if (!wants_flip(params) && !(params->mode.flags & VIDEOMODE_INTERLACED) && split_factor(params) != 2 && F == T &&
        !fast_planes_sizes(g, w, h, T, &aligned) && direct_ok(g, (unsigned long)buffer)) {
        rc = grab_io_read_image_user(g, params, F, buffer, size);
        *length = 0;
        if (rc < 0)
            return rc;
        if ((u64)rc < R)
            return short_read(g, "fast_retrieve_frame_user", rc);
        *length = (u32)R;
        return 0;
    }
    return grab_protocol_default_retrieve_frame_user(protocol, params, buffer, size, length);
}

static void fast_protocol_delete(struct grab_protocol *protocol)
{
    struct fast_protocol *f = fast_of(protocol);

    /* The structure goes last, because the buffers and the base being released are part of it. */
    free_buffers(f);
    grab_protocol_destroy(protocol);
    kfree(f);
}

static void fast_protocol_cleanup(struct grab_protocol *protocol)
{
    grab_protocol_default_cleanup(protocol);
    /* The same condition as for the base's buffer, so all three buffers go together. */
    if (grabber_unused(protocol))
        free_buffers(fast_of(protocol));
}

const struct grab_protocol_type grab_protocol_fast_type = {
    .name = "FAST",
    .black_level = 0,
    .white_level = 255,
    .retries = 1,
    .MERLIN_DELETE_SLOT = fast_protocol_delete,
    .cleanup = fast_protocol_cleanup,
    .bufsize = fast_protocol_bufsize,
    .bufcount = fast_protocol_bufcount,
    .bufsize_total = fast_protocol_bufsize_total,
    .retrieve_frame_kernel = fast_protocol_retrieve_frame_kernel,
    .retrieve_frame_user = fast_protocol_retrieve_frame_user,
};

/* The operations are the same as for FAST. The different chroma weaving comes from the steps table
   handed to fast_create, not from this type. */
const struct grab_protocol_type grab_protocol_sdi_type = {
    .name = "SDI",
    .black_level = 0,
    .white_level = 255,
    .retries = 1,
    .MERLIN_DELETE_SLOT = fast_protocol_delete,
    .cleanup = fast_protocol_cleanup,
    .bufsize = fast_protocol_bufsize,
    .bufcount = fast_protocol_bufcount,
    .bufsize_total = fast_protocol_bufsize_total,
    .retrieve_frame_kernel = fast_protocol_retrieve_frame_kernel,
    .retrieve_frame_user = fast_protocol_retrieve_frame_user,
};

static struct grab_protocol *fast_create(struct vgrabber *grabber, const struct grab_protocol_type *type,
                                         const struct fast_steps *steps, grab_format_hook format_hook,
                                         grab_flags_hook flags_hook)
{
    struct fast_protocol *f = kzalloc(sizeof(*f), GFP_KERNEL);

    if (!f)
        return NULL;
    if (!grab_protocol_init(&f->base, grabber, type)) {
        /* A failed init has left no lock or buffer behind, so freeing the allocation is enough. */
        kfree(f);
        return NULL;
    }
    f->format_hook = format_hook;
    f->flags_hook = flags_hook;
    /* Needed before the first retrieval, as steps_row indexes it without a check. The caller gets
       the embedded base and gives it back through grab_protocol_delete. */
    f->steps = steps;
    return &f->base;
}

struct grab_protocol *grab_protocol_fast(struct vgrabber *grabber, grab_format_hook format_hook)
{
    /* With no flags hook, splits and interlacing are always woven in software. */
    return fast_create(grabber, &grab_protocol_fast_type, fast_steps, format_hook, NULL);
}

struct grab_protocol *grab_protocol_sdi(struct vgrabber *grabber, grab_format_hook format_hook,
                                        grab_flags_hook flags_hook)
{
    return fast_create(grabber, &grab_protocol_sdi_type, sdi_steps, format_hook, flags_hook);
}

/* Work buffers of the grab paths (frame buffers that are also images,
 * the protocols' byte buffers, reference-counted line lists) and the
 * extended grab, which places a cropped, scaled and rotated picture of the
 * input inside an output frame of the caller's choosing. */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>
#include <linux/string.h>
#include <linux/bug.h>
#include <linux/atomic.h>
#include <linux/math64.h>
#include <merlin/board.h>
#include <merlin/grabber.h>
#include <merlin/vgrabber.h>
#include <merlin/grab_buf.h>
#include <merlin/grab_io.h>
#include <merlin/grab_protocol.h>
#include <merlin/os.h>
#include <kslcom.h>

/* Manages the work memory of the grab paths and runs the extended grab on top of it. Buffers
   remember how to release their memory, so they can move between plain and DMA memory, and line
   lists are freed by the last reference. The extended grab detects the mode and applies the crop
   under the board lock, lets the tuner run outside it, then takes the lock again to transfer a
   frame. The frame goes straight to the destination where possible, else through the grabber's
   capture and transform buffers for scaling and rotation. The outcome is left in the request's
   status. */
#define PAGE_BYTES 4096u
#define LINES_ENTRY_MIN 24u
/* What a frame buffer's u32 size can describe. */
#define FRAME_BYTES_MAX 0x7FFFFFFFull
#define STATUS_UNSET 0xFFFFFFFFu

static void *plain_alloc(size_t bytes)
{
    return vmalloc(bytes);
}

static void plain_free(void *p, size_t bytes)
{
    vfree(p);
}

/* ---- frame buffers */

void grab_frame_init(struct grab_frame_buf *buf)
{
    /* Whatever the buffer held is forgotten, not freed, so this is for fresh memory only. */
    memset(buf, 0, sizeof(*buf));
    buf->alloc = plain_alloc;
    buf->free = plain_free;
}

void grab_frame_init_dma(struct grab_frame_buf *buf)
{
    /* Only the allocator pair changes. It has to be set while the buffer is empty, since a block
       is handed to whichever release function is stored at the time it is freed. */
    buf->alloc = os_mem_alloc_dma;
    buf->free = os_mem_free_dma;
}

static void frame_empty(struct grab_frame_buf *buf)
{
    buf->data = 0;
    buf->size = 0;
    buf->width = 0;
    buf->height = 0;
    buf->format = 0;
    buf->capacity = 0;
}

void grab_frame_buf_free(struct grab_frame_buf *buf)
{
    /* The release function gets the capacity, which is what was allocated, and not the possibly
       smaller size in use. */
    if (buf->data && buf->free)
        buf->free((void *)(unsigned long)buf->data, buf->capacity);
    frame_empty(buf);
}

/* Makes the buffer describe a width by height picture, growing the memory only when the capacity
   is too small; old pixels are not carried over on growth. Returns 1 on success and 0 on failure.
   A refused size leaves the buffer as it was, while a failed allocation leaves it empty. */
int grab_frame_buf_realloc(struct board *board, struct grab_frame_buf *buf, s32 width, s32 height, u32 format)
{
    u32 align = grab_io_align(board ? board->io : NULL);
    u64 bytes;
    void *p;

    if (width < 1 || height < 1)
        return 0;
    bytes = div_u64((u64)width * (u64)height * (u64)grab_format_bpp(format), 8);
    /* Rounded up to the board io's alignment: 1920 x 1080 at 16 bits per pixel is 4147200 bytes,
       which with an alignment of 4096 becomes 1013 * 4096 = 4149248. An alignment of 0 skips the
       step and so avoids a division by zero. */
    if (bytes && align)
        bytes = div_u64(bytes + align - 1, align) * align;
    if (bytes > FRAME_BYTES_MAX)
        return 0;
    if (bytes > buf->capacity) {
        if (buf->data && buf->free)
            buf->free((void *)(unsigned long)buf->data, buf->capacity);
        frame_empty(buf);
        p = buf->alloc ? buf->alloc((size_t)bytes) : NULL;
        if (!p)
            return 0;
        buf->data = (u64)(unsigned long)p;
        buf->capacity = (u32)bytes;
    }
    buf->size = (u32)bytes;
    buf->width = (u32)width;
    buf->height = (u32)height;
    buf->format = format;
    return 1;
}

/* ---- the protocols' byte buffers */

static void *buf_realloc(struct grab_buf *buf, u32 size, int *changed, void *(*alloc)(size_t),
                         void (*release)(void *, size_t))
{
    if (changed)
        *changed = 0;
    /* A block is reused only at exactly this size and with the same release function, so a switch
       between plain and DMA memory forces a new one even at an equal size. */
    if (buf->data && buf->size == size && buf->free == release)
        return buf->data;
    grab_buf_free(buf);
    /* Size 0 frees the old block and yields NULL, the same answer as a failed allocation;
       grab_buf_free has already reset the fields. */
    buf->data = size ? alloc(size) : NULL;
    if (!buf->data)
        return NULL;
    buf->size = size;
    buf->free = release;
    if (changed)
        *changed = 1;
    return buf->data;
}

void *grab_buf_realloc(struct grab_buf *buf, u32 size, int *changed)
{
    return buf_realloc(buf, size, changed, plain_alloc, plain_free);
}

void *grab_buf_realloc_dma(struct grab_buf *buf, u32 size, int *changed)
{
    /* Whole pages are requested and recorded as the size: 5000 becomes 9095 & ~4095 = 8192. The
       sum is made in 64 bits because sizes above 0xFFFFF000 round up to 2^32, which the check
       below refuses. */
    u64 rounded = ((u64)size + PAGE_BYTES - 1) & ~(u64)(PAGE_BYTES - 1);

    if (rounded > 0xFFFFFFFFull) {
        grab_buf_free(buf);
        if (changed)
            *changed = 0;
        return NULL;
    }
    return buf_realloc(buf, (u32)rounded, changed, os_mem_alloc_dma, os_mem_free_dma);
}

void grab_buf_free(struct grab_buf *buf)
{
    if (buf->data && buf->free)
        buf->free(buf->data, buf->size);
    buf->data = NULL;
    buf->size = 0;
    buf->free = NULL;
}

static int io_wants_dma(struct vgrabber *grabber)
{
    struct board *board = grabber ? grabber->base.board : NULL;
    return board && board->io && (board->io->type->flags & GRAB_IO_FLAG_DMA_BUFFERS);
}

void *grab_protocol_alloc_buf(struct grab_protocol *protocol, struct grab_buf *buf, u32 size)
{
    if (io_wants_dma(protocol->grabber))
        return grab_buf_realloc_dma(buf, size, NULL);
    return grab_buf_realloc(buf, size, NULL);
}

/* ---- line lists */

struct lines_buf *lines_buf_alloc_helper(s32 count, u32 entry_size)
{
    struct lines_buf *lb;
    size_t head, bytes;
    u8 *entries;

    if (count < 0)
        return NULL;
    if (entry_size < LINES_ENTRY_MIN)
        entry_size = LINES_ENTRY_MIN;
    /* Each entry's size is a multiple of 8, which keeps the entries aligned: 30 becomes 32, and
       anything below 24 has already become 24. */
    entry_size = (entry_size + 7) & ~7u;
    head = ALIGN(sizeof(*lb) + (size_t)count * sizeof(lb->entries[0]), 8);
    bytes = head + (size_t)count * entry_size;
    /* Header, pointer table and entries share one zeroed block, which is why a single kfree in
       lines_buf_release is enough. The caller starts with one reference; the data pointers and
       free_entry start out null and are for the caller to fill. */
    lb = kzalloc(bytes, GFP_KERNEL);
    if (!lb)
        return NULL;
    lb->count = count;
    lb->refs = 1;
    lb->entries = (struct lines_buf_entry **)(lb + 1);
    entries = (u8 *)lb + head;
    for (s32 i = 0; i < count; i++) {
        lb->entries[i] = (struct lines_buf_entry *)(entries + (size_t)i * entry_size);
        lb->entries[i]->index = (u32)i;
    }
    return lb;
}

struct lines_buf *lines_buf_retain(struct lines_buf *lb)
{
    /* refs is a plain field treated as atomic_t, so once the list is shared it must be changed
       only through atomic operations. */
    if (lb)
        atomic_inc((atomic_t *)&lb->refs);
    return lb;
}

void lines_buf_release(struct lines_buf *lb)
{
    /* Only the call that drops the last reference goes on; the others must not touch the list
       afterwards. */
    if (!lb || !atomic_dec_and_test((atomic_t *)&lb->refs))
        return;
    /* Entry data is released only if free_entry was set, and entries that never got data are
       passed over. */
    if (lb->free_entry)
        for (s32 i = 0; i < lb->count; i++)
            if (lb->entries[i]->data)
                lb->free_entry(lb->entries[i]);
    kfree(lb);
}

/* Empties the list for reuse: lengths and the fill count go to zero while data and capacity stay
   allocated. */
s32 lines_buf_clear(struct lines_buf *lb)
{
    for (s32 i = 0; i < lb->count; i++)
        lb->entries[i]->length = 0;
    lb->filled = 0;
    return lb->count;
}

u64 lines_buf_total(const struct lines_buf *lb)
{
    u64 total = 0;
    for (s32 i = 0; lb && i < lb->filled && i < lb->count; i++)
        total += lb->entries[i]->length;
    return total;
}

/* Tells whether the list still matches what the protocol asks for with these parameters. Without a
   mode the right list is no list at all. */
int lines_buf_ok(const struct lines_buf *lb, struct vgrabber *grabber, struct vga_params *params)
{
    struct grab_protocol *p = grabber->protocol;
    /* Stays at -EINVAL when the protocol has no such hook, which no list's count can equal, as
       lists are allocated with a count of zero or more. */
    s64 count = -EINVAL, size = -EINVAL;

    if (!params->mode.width || !params->mode.height)
        return lb == NULL;
    if (!lb)
        return 0;
    if (p && p->type->bufcount)
        count = p->type->bufcount(p, params);
    if (p && p->type->bufsize)
        size = p->type->bufsize(p, params);
    if (lb->count != count)
        return 0;
    for (s32 i = 0; i < lb->count; i++)
        if ((s64)lb->entries[i]->capacity != size)
            return 0;
    return 1;
}

/* ---- the extended grab */

static kslcom_image *image_of(struct grab_frame_buf *buf)
{
    /* A frame buffer is reinterpreted as an image, so data, size, width, height and format must
       sit at the same offsets in both; the build stops if format moves. */
    BUILD_BUG_ON(offsetof(struct grab_frame_buf, format) != offsetof(kslcom_image, format));
    return (kslcom_image *)buf;
}

static void ext_clear(struct grab_request_ext *r)
{
    memset(r->place, 0, sizeof r->place);
    r->mode_width = 0;
    r->mode_height = 0;
    r->mode_vfreq = 0;
    r->image_length = 0;
}

static void ext_report_mode(struct vgrabber *g, struct grab_request_ext *r)
{
    r->mode_width = g->params.width;
    r->mode_height = g->params.height;
    r->mode_vfreq = g->params.vfreq;
}

/* Turns an error code into the request's status and hands the same code back, so callers can
   return it directly. Earlier results are cleared first, then the mode is filled in again for out
   of range and for no frame. */
static int ext_fail(struct vgrabber *g, struct grab_request_ext *r, int rc)
{
    ext_clear(r);
    switch (rc) {
    case -EFBIG:
        r->status = GRAB_STATUS_TOO_SMALL;
        break;
    case -EMEDIUMTYPE:
        r->status = GRAB_STATUS_OUT_OF_RANGE;
        ext_report_mode(g, r);
        break;
    case -ENOMEDIUM:
        r->status = GRAB_STATUS_NO_SIGNAL;
        break;
    case -ENOMEM:
        r->status = GRAB_STATUS_NO_MEMORY;
        break;
    case -EAGAIN:
        r->status = GRAB_STATUS_NO_FRAME;
        ext_report_mode(g, r);
        break;
    case -EINVAL:
        r->status = GRAB_STATUS_BAD_ARGUMENT;
        break;
    default:
        r->status = GRAB_STATUS_FAILED;
        break;
    }
    return rc;
}

static int has_mode(const struct vga_params *p)
{
    return p->mode.width && p->mode.height;
}

static int capturable(const struct vga_params *p)
{
    return has_mode(p) && (p->mode.flags & VIDEOMODE_CAPTURABLE);
}

struct ext_grab {
    struct grab_request_ext *r;
    void __user *user;
    u8 *kernel;
    s64 now;
    u32 crop[4];  /* N, the applied crop */
    u32 place[4]; /* the placement */
    int rc;
};

/* Steps up to the crop, under the board lock. */
static int ext_prepare(struct vgrabber *g, void *arg)
{
    struct ext_grab *e = arg;
    struct grab_request_ext *r = e->r;
    struct vga_params *p = &g->params;
    const struct grab_protocol_type *t = g->protocol ? g->protocol->type : NULL;

    grabber_select(&g->base);
    /* A stored mode is reused for measure_interval after its measurement; past that, or without a
       mode, it is measured again. */
    if (!has_mode(p) || e->now - p->measure_time > (s64)g->measure_interval) {
        int rc = vgrabber_detect_video_mode(g);
        /* A failed detection is let through when the stored mode is one that cannot be captured,
           so the check below can report it as out of range, with its size, instead of as a bare
           error. */
        if (rc < 0 && !(has_mode(p) && !(p->mode.flags & VIDEOMODE_CAPTURABLE)))
            return ext_fail(g, r, rc);
    }
    if (!capturable(p)) {
        ext_clear(r);
        ext_report_mode(g, r);
        r->status = GRAB_STATUS_OUT_OF_RANGE;
        return -EMEDIUMTYPE;
    }
    if (!e->kernel && !e->user) {
        ext_clear(r);
        r->status = GRAB_STATUS_FAILED;
        return -EFAULT;
    }
    memcpy(e->crop, r->crop, sizeof e->crop);
    if (gp_crop_apply(p, e->crop, r->format))
        g->params_dirty = 1;
    memcpy(e->crop, p->crop, sizeof e->crop);
    /* request_rect remembers the last applied crop, so the protocol is told only when it changes.
       The forced branch below repeats the call for protocols with a noise filter although the crop
       is the same. */
    if (memcmp(e->crop, p->request_rect, sizeof e->crop)) {
        g->params_dirty = 1;
        memcpy(p->request_rect, e->crop, sizeof e->crop);
        if (t && t->set_params)
            t->set_params(g->protocol, p);
    } else if ((r->format & GRAB_FORMAT_FORCE_PARAMS) && t && (t->flags & GRAB_PROTOCOL_NOISE_FILTER) &&
               t->set_params) {
        t->set_params(g->protocol, p);
    }
    return 0;
}

static int transfer_to(struct vgrabber *g, struct grab_request_ext *r, u8 *kernel, void __user *user, u32 capacity)
{
    u32 length = 0;
    int rc = kernel ? grab_protocol_retrieve_frame_kernel(g->protocol, &g->params, kernel, capacity, &length)
                    : grab_protocol_retrieve_frame_user(g->protocol, &g->params, user, capacity, &length);
    r->image_length = length;
    return rc;
}

static int retriable(int rc)
{
    return rc == -ETIMEDOUT || rc == -EPIPE;
}

/* The placement, the output frame, the work buffers, the transfer and the
 * transforms, under the board lock. */
static int ext_transfer(struct vgrabber *g, void *arg)
{
    struct ext_grab *e = arg;
    struct grab_request_ext *r = e->r;
    struct vga_params *p = &g->params;
    struct board *board = g->base.board;
    const struct grab_protocol_type *t = g->protocol ? g->protocol->type : NULL;
    u32 format = r->format, rotation = format & GRAB_FORMAT_ROTATE_MASK, scale_bits = format & GRAB_FORMAT_SCALE_MASK;
    u32 code = format & GRAB_FORMAT_CODE_MASK, *place = e->place;
    /* r90 covers both quarter turns, whose output swaps width and height; a half turn can be done
       in place. */
    int bpp = grab_format_bpp(format), card, soft, r90 = rotation && rotation != GRAB_FORMAT_ROTATE_180;
    u64 frame_w, frame_h, frame_bytes, bytes, count;
    u32 rect[4], capacity;
    struct grab_frame_buf *cap = &g->capture_buf, *trans = &g->transform_buf;
    struct grab_frame_buf *target = NULL; /* a work buffer receiving the transfer */
    kslcom_image out;
    int rc, copied = 0;

    /* Placement: a width or height of 0 reaches the frame's edge; an edge
     * outside the frame is refused rather than wrapped. */
    memcpy(place, r->place, sizeof r->place);
    if (!place[2]) {
        if (r->frame_width && place[0] > r->frame_width)
            return ext_fail(g, r, -EINVAL);
        /* For example, a frame 1920 wide with the picture at 100 gives a width of 1820. A left
           edge exactly at the frame's width gives 0 here and is refused by the checks further
           down. */
        place[2] = r->frame_width ? r->frame_width - place[0] : e->crop[2];
    }
    if (!place[3]) {
        if (r->frame_height && place[1] > r->frame_height)
            return ext_fail(g, r, -EINVAL);
        place[3] = r->frame_height ? r->frame_height - place[1] : e->crop[3];
    }
    memcpy(rect, place, sizeof rect);
    /* This works on a copy: the io may move the corner, and only the corner is taken back. */
    grab_io_get_grab_rect(g, rect, format);
    place[0] = rect[0];
    place[1] = rect[1];

    /* A frame size of 0 means just large enough for the placed picture. The sums are made in 64
       bits so that a huge offset cannot wrap around to a small one. */
    frame_w = r->frame_width ? r->frame_width : (u64)place[0] + place[2];
    frame_h = r->frame_height ? r->frame_height : (u64)place[1] + place[3];
    if (frame_w < (u64)place[0] + place[2] || frame_h < (u64)place[1] + place[3])
        return ext_fail(g, r, -EINVAL);
    if (!vgrabber_frame_fits(g, frame_w, frame_h, format, NULL) ||
        !vgrabber_frame_fits(g, e->crop[2], e->crop[3], format, NULL) || !place[2] || !place[3])
        return ext_fail(g, r, -EINVAL);

    /* The card scales when no method or a card method was asked for and the protocol can do it;
       otherwise a size difference is left to kslcom_scale. */
    card = (scale_bits == 0 || scale_bits >= GRAB_FORMAT_SCALE_CARD) && t && (t->flags & GRAB_PROTOCOL_CARD_SCALES);
    soft = (e->crop[2] != place[2] || e->crop[3] != place[3]) && !card;

    /* Work buffers; the kernel destination, when there is one, takes the
     * place of the last buffer a transform writes. */
    if (!soft) {
        /* Without software scaling, a quarter turn is captured to a work buffer first, because
           source and result differ in shape. A half turn needs one only for a user destination; in
           kernel memory the picture is turned in place. */
        if (rotation && (!e->kernel || r90)) {
            if (!grab_frame_buf_realloc(board, cap, (s32)e->crop[2], (s32)e->crop[3], code))
                return ext_fail(g, r, -ENOMEM);
            target = cap;
        }
        if (r90 && !e->kernel && !grab_frame_buf_realloc(board, trans, (s32)place[2], (s32)place[3], code))
            return ext_fail(g, r, -ENOMEM);
    } else {
        u64 crop_area = (u64)e->crop[2] * e->crop[3], place_area = (u64)place[2] * place[3];
        /* A card method that ends up here falls back to the filter method, a software method is
           kept, and 0 stays 0. The choice travels in the capture buffer's format, which is part of
           the image kslcom_scale is given. */
        u32 alg = scale_bits && scale_bits < GRAB_FORMAT_SCALE_CARD ? scale_bits : scale_bits ? GRAB_FORMAT_SCALE_FILTER : 0;
        int ok;

        /* The capture buffer serves twice here: it holds the cropped input, then receives the
           turned picture. It is sized for the larger of the two, so for the place when a 640 x 480
           crop is enlarged to 1280 x 960. */
        if (r90 && !e->kernel && place_area > crop_area)
            ok = grab_frame_buf_realloc(board, cap, (s32)place[2], (s32)place[3], code | alg);
        else
            ok = grab_frame_buf_realloc(board, cap, (s32)e->crop[2], (s32)e->crop[3], code | alg);
        if (!ok)
            return ext_fail(g, r, -ENOMEM);
        if ((r90 || !e->kernel) && !grab_frame_buf_realloc(board, trans, (s32)place[2], (s32)place[3], code))
            return ext_fail(g, r, -ENOMEM);
        target = cap;
    }

    if ((format & ~GRAB_FORMAT_FORCE_PARAMS) != p->last_format)
        p->last_format = format & ~GRAB_FORMAT_FORCE_PARAMS;

    /* The output frame's byte count; the destination must hold it. */
    rect[0] = rect[1] = 0;
    rect[2] = (u32)frame_w;
    rect[3] = (u32)frame_h;
    count = (u64)(u32)grab_io_get_grab_rect(g, rect, format);
    /* Written before the size check, so a request refused as too small still carries the frame's
       size back to the caller. */
    r->frame_width = rect[2];
    r->frame_height = rect[3];
    frame_bytes = div_u64((u64)rect[2] * rect[3] * (u64)bpp, 8);
    if (!count)
        count = frame_bytes;
    if ((u64)r->buffer_size < frame_bytes)
        return ext_fail(g, r, -EFBIG);

    /* What the protocol's size check measures: the output frame when the
     * picture goes to the destination, the picture itself when it lands
     * in a work buffer first. */
    if (target) {
        capacity = target->size;
        p->grab_width = e->crop[2];
        p->grab_height = e->crop[3];
    } else {
        capacity = (u32)min_t(u64, count, r->buffer_size);
        p->grab_width = rect[2];
        p->grab_height = rect[3];
    }
    memcpy(p->grab_rect, place, sizeof p->grab_rect);

    {
        u8 *kernel = target ? (u8 *)(unsigned long)target->data : e->kernel;
        void __user *user = target || e->kernel ? NULL : e->user;

        rc = transfer_to(g, r, kernel, user, capacity);
        /* With retries at 2 there are up to three transfers, each repeat preceded by a new mode
           detection. */
        for (u32 left = t ? t->retries : 0; retriable(rc) && left; left--) {
            int d = vgrabber_detect_video_mode(g);
            if (d < 0 || !has_mode(p)) {
                p->grab_width = rect[2];
                p->grab_height = rect[3];
                if (d < 0)
                    return ext_fail(g, r, d);
                /* No mode any more: a success without a frame. */
                rc = d;
                goto results;
            }
            rc = transfer_to(g, r, kernel, user, capacity);
        }
    }
    /* The frame's size goes back in before any return, so the work buffer's dimensions do not
       outlast the transfer. */
    p->grab_width = rect[2];
    p->grab_height = rect[3];
    if (rc < 0)
        return ext_fail(g, r, rc);

    if (target) {
        target->width = e->crop[2];
        target->height = e->crop[3];
        target->size = (u32)div_u64((u64)e->crop[2] * e->crop[3] * (u64)bpp, 8);
    } else {
        memcpy(r->crop, e->crop, sizeof e->crop);
    }

    /* Transforms: the last one writes into the kernel destination when
     * there is one, else into a work buffer that is copied out. */
    out = (kslcom_image){ e->kernel, r->buffer_size, (s32)place[2], (s32)place[3], code };
    if (soft) {
        /* Scaling ends in the kernel destination only if no quarter turn follows; otherwise it
           ends in the transform buffer. */
        kslcom_image *dst = !r90 && e->kernel ? &out : image_of(trans);
        if (!kslcom_scale(g->scaler, image_of(cap), dst))
            return ext_fail(g, r, -EINVAL);
        if (rotation == GRAB_FORMAT_ROTATE_180) {
            if (!kslcom_rotate180(dst))
                return ext_fail(g, r, -EINVAL);
        } else if (r90) {
            kslcom_image *to = e->kernel ? &out : image_of(cap);
            /* The capture buffer was sized for the rotated picture too. */
            cap->size = cap->capacity;
            if (!kslcom_rotate90(to, image_of(trans), rotation == GRAB_FORMAT_ROTATE_90_SET))
                return ext_fail(g, r, -EINVAL);
            dst = to;
        }
        if (!e->kernel) {
            bytes = div_u64((u64)(u32)dst->width * (u32)dst->height * (u64)bpp, 8);
            rc = os_copyout(dst->data, e->user, (size_t)min_t(u64, bytes, r->buffer_size));
            copied = 1;
        }
    } else if (rotation == GRAB_FORMAT_ROTATE_180) {
        kslcom_image *img = target ? image_of(cap) : &out;
        if (!target)
            out = (kslcom_image){ e->kernel, r->buffer_size, (s32)e->crop[2], (s32)e->crop[3], code };
        if (!kslcom_rotate180(img))
            return ext_fail(g, r, -EINVAL);
        if (target) {
            rc = os_copyout(img->data, e->user, min(cap->size, r->buffer_size));
            copied = 1;
        }
    } else if (r90) {
        kslcom_image *to = e->kernel ? &out : image_of(trans);
        if (!kslcom_rotate90(to, image_of(cap), rotation == GRAB_FORMAT_ROTATE_90_SET))
            return ext_fail(g, r, -EINVAL);
        if (!e->kernel) {
            bytes = div_u64((u64)(u32)to->width * (u32)to->height * (u64)bpp, 8);
            rc = os_copyout(to->data, e->user, (size_t)min_t(u64, bytes, r->buffer_size));
            copied = 1;
        }
    }
    if (copied && rc < 0)
        return ext_fail(g, r, rc);

results:
    ext_report_mode(g, r);
    /* Reports the whole output frame, replacing the byte count that transfer_to stored. */
    r->image_length = (u32)frame_bytes;
    memcpy(r->place, place, sizeof r->place);
    r->status = GRAB_STATUS_OK;
    r->timestamp = (u64)grab_io_get_timestamp(&g->base, NULL);
    return rc;
}

int kslcom_grab_frame_user_ext(struct vgrabber *grabber, struct grab_request_ext *request, void __user *user_buffer)
{
    struct ext_grab e = {
        .r = request,
        .user = user_buffer,
        .kernel = (u8 *)(unsigned long)request->kernel_buffer,
        .now = os_get_time(),
    };
    int rc;

    /* Every step reports a status; one that is still unset afterwards
     * means the board refused the lock. */
    request->status = STATUS_UNSET;
    rc = vgrabber_perform_io(ext_prepare, grabber, &e);
    if (rc >= 0) {
        /* The tuner takes the board lock per trial, and waits without it. */
        vgrabber_adjust_grab_params(grabber, e.now);
        /* The crop is read again after the tuner, so the second step and the caller both get the
           grabber's current one. */
        memcpy(request->crop, grabber->params.crop, sizeof request->crop);
        memcpy(e.crop, grabber->params.crop, sizeof e.crop);
        rc = vgrabber_perform_io(ext_transfer, grabber, &e);
    }
    if (request->status == STATUS_UNSET)
        ext_fail(grabber, request, rc);
    return rc;
}

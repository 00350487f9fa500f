/* The grab path of the ordinary grab requests: the mode brought up to
 * date, the tuner when due, the transfer through the protocol (straight
 * into the caller's buffer when no transform follows), one wait for a
 * frame that is not ready, one retry after a broken transfer, scaling and
 * rotation through the work buffers, and the frame time stamp. */
#include <linux/kernel.h>
#include <linux/vmalloc.h>
#include <linux/string.h>
#include <linux/math64.h>
#include <merlin/board.h>
#include <merlin/grabber.h>
#include <merlin/vgrabber.h>
#include <merlin/grab_io.h>
#include <merlin/grab_protocol.h>
#include <merlin/os.h>
#include <kslcom.h>

/* Takes a grab request to a finished frame in user memory. ioctl_grabframe_user holds the
   grabber's lock around vgrabber_capture, which runs vgrabber_grab, repeats it after
   vgrabber_wait_image when no frame was ready, and stamps the result. The board lock is taken
   inside the grabber's lock and for shorter stretches, so that order has to be kept. The request
   is both input and result: its crop is what is asked for going in and what was delivered coming
   out. The insert and extract functions at the end share one grid layout and have to be changed
   together. */
#define IMAGE_WAIT_MS 500
#define PAGE_BYTES 4096u
#define STAMP_FORMAT KSLCOM_YV12
#define STAMP_CELLS 8
#define STAMP_COUNTER 1
#define CHROMA_GREY 128

/* The work buffers reach the kslcom routines by a plain cast, so both structs have to agree in the
   layout of the members those routines use. */
static kslcom_image *image_of(struct grab_frame_buf *buf)
{
    return (kslcom_image *)buf;
}

static int has_mode(const struct vga_params *p)
{
    return p->mode.width && p->mode.height;
}

static void clear_results(struct grab_request *r)
{
    memset(&r->crop, 0, sizeof r->crop);
    r->mode_width = 0;
    r->mode_height = 0;
    r->mode_vfreq = 0;
    r->image_length = 0;
}

static void report_mode(struct vgrabber *g, struct grab_request *r)
{
    r->mode_width = g->params.width;
    r->mode_height = g->params.height;
    r->mode_vfreq = g->params.vfreq;
}

/* Gives the crop held in the parameters, which can differ from the one requested. */
static void report_crop(struct vgrabber *g, struct grab_request *r)
{
    r->crop.x = (s32)g->params.crop[0];
    r->crop.y = (s32)g->params.crop[1];
    r->crop.width = g->params.crop[2];
    r->crop.height = g->params.crop[3];
}

/* Turns an error into a request status and hands rc back unchanged, so callers can return it
   directly. The results are cleared first and refilled only as far as the error leaves them
   meaningful. This overwrites r->crop, so a second attempt with the same request needs a saved
   copy. */
static int fail(struct vgrabber *g, struct grab_request *r, int rc)
{
    clear_results(r);
    switch (rc) {
    case -EFBIG:
        r->status = GRAB_STATUS_TOO_SMALL;
        report_mode(g, r);
        break;
    case -EMEDIUMTYPE:
        r->status = GRAB_STATUS_OUT_OF_RANGE;
        report_mode(g, r);
        break;
    case -EAGAIN:
        r->status = GRAB_STATUS_NO_FRAME;
        report_mode(g, r);
        report_crop(g, r);
        break;
    case -ENOMEDIUM:
        r->status = GRAB_STATUS_NO_SIGNAL;
        break;
    case -EINVAL:
        r->status = GRAB_STATUS_BAD_ARGUMENT;
        break;
    case -ENOMEM:
        r->status = GRAB_STATUS_NO_MEMORY;
        break;
    default:
        r->status = GRAB_STATUS_FAILED;
        break;
    }
    return rc;
}

/* The board lock for the grab's hardware steps, refused like every other io
 * of a board that cannot be used. */
static int hw_lock(struct vgrabber *g)
{
    struct board *board = g->base.board;

    if (!board || !board->os)
        return -EINVAL;
    os_board_lock(board);
    /* The lock is dropped again for a refused board, so a nonzero return means that it is not
       held. */
    if (board->status & OS_IO_REFUSED_MASK) {
        os_board_unlock(board);
        return -ENODEV;
    }
    return 0;
}

static void hw_unlock(struct vgrabber *g)
{
    os_board_unlock(g->base.board);
}

/* For failures while the board lock is held; calling fail alone there would leave the board
   locked. */
static int unlock_fail(struct vgrabber *g, struct grab_request *r, int rc)
{
    hw_unlock(g);
    return fail(g, r, rc);
}

/* Other errors end the retry loop at once. -EAGAIN is one of them, because vgrabber_capture has to
   wait for a frame before it asks again. */
static int retriable(int rc)
{
    return rc == -ETIMEDOUT || rc == -EPIPE;
}

/* The length of compressed data does not follow from width, height and depth, so the grab does not
   narrow the capacity for these codes. */
static int is_compressed(u32 code)
{
    return code == KSLCOM_COMPRESSED_RGB24 || code == KSLCOM_COMPRESSED_YUY2 || code == KSLCOM_COMPRESSED_BGR24 ||
           code == KSLCOM_COMPRESSED_2VUY;
}

/* The size is checked while it is still 64 bits wide, before the casts to s32 could change it. */
static int realloc_buf(struct vgrabber *g, struct grab_frame_buf *buf, u64 width, u64 height, u32 format)
{
    if (!vgrabber_frame_fits(g, width, height, format, NULL))
        return -EINVAL;
    return grab_frame_buf_realloc(g->base.board, buf, (s32)width, (s32)height, format) ? 0 : -ENOMEM;
}

/* Copies at most buffer_size bytes: a larger picture is cut here, not refused. */
static int copy_out(const void *data, void __user *user, u64 bytes, u32 buffer_size)
{
    return os_copyout(data, user, (size_t)min_t(u64, bytes, buffer_size));
}

static int transfer(struct vgrabber *g, struct grab_request *r, struct grab_frame_buf *target, void __user *user,
                    u32 capacity)
{
    if (target)
        return grab_protocol_retrieve_frame_kernel(g->protocol, &g->params, (void *)(unsigned long)target->data,
                                                   capacity, &r->image_length);
    return grab_protocol_retrieve_frame_user(g->protocol, &g->params, user, capacity, &r->image_length);
}

/* cap receives the frame when a software step follows, trans is the second work buffer, and target
   stays NULL for a transfer straight to the user. Exits before the common hw_unlock have to
   release the board lock themselves. The result is negative on failure. */
int vgrabber_grab(struct vgrabber *grabber, struct grab_request *r, void __user *user_buffer)
{
    struct vga_params *p = &grabber->params;
    const struct grab_protocol_type *t = grabber->protocol ? grabber->protocol->type : NULL;
    struct board *board = grabber->base.board;
    u32 format = r->format, code = format & GRAB_FORMAT_CODE_MASK, scale_bits = format & GRAB_FORMAT_SCALE_MASK;
    u32 rotation = format & GRAB_FORMAT_ROTATE_MASK, fw = p->width, fh = p->height, W, H, alg = 0;
    int bpp = grab_format_bpp(format), scaling, card = 0, soft = 0, changed, rc;
    /* True for both quarter turns, which need a second buffer and swap width and height. A half
       turn is done in place. */
    int r90 = rotation && rotation != GRAB_FORMAT_ROTATE_180;
    struct grab_frame_buf *cap = &grabber->capture_buf, *trans = &grabber->transform_buf, *target = NULL;
    u32 rect[4], capacity;
    u64 count, out_bytes;

    /* Held for the hardware steps up to the transfer only: the board's
     * other grabbers go on while this one scales, rotates and copies out. */
    rc = hw_lock(grabber);
    if (rc)
        return fail(grabber, r, rc);
    if (!user_buffer) {
        hw_unlock(grabber);
        return -EFAULT;
    }
    if (!has_mode(p)) {
        hw_unlock(grabber);
        clear_results(r);
        r->status = GRAB_STATUS_NO_SIGNAL;
        return -ENOMEDIUM;
    }
    if (!(p->mode.flags & VIDEOMODE_CAPTURABLE)) {
        hw_unlock(grabber);
        clear_results(r);
        report_mode(grabber, r);
        r->status = GRAB_STATUS_OUT_OF_RANGE;
        return -EMEDIUMTYPE;
    }

    /* The output size and the transforms. */
    scaling = scale_bits && (s32)r->crop.width > 0 && (s32)r->crop.height > 0 &&
              (r->crop.width != fw || r->crop.height != fh);
    /* With scale bits the crop size is the output size and the source is the full frame. For a
       1920x1080 mode, a crop of 960x540 gives the whole picture at half size; without scale bits
       it gives a 960x540 window at crop.x, crop.y. */
    if (scaling) {
        W = r->crop.width;
        H = r->crop.height;
        rect[0] = rect[1] = 0;
        rect[2] = fw;
        rect[3] = fh;
        card = scale_bits == GRAB_FORMAT_SCALE_CARD && t && (t->flags & GRAB_PROTOCOL_CARD_SCALES);
        soft = !card;
        /* A request for card scaling that the protocol cannot serve is done in software with the
           filter; lower values name their own algorithm. */
        alg = scale_bits >= GRAB_FORMAT_SCALE_CARD ? GRAB_FORMAT_SCALE_FILTER : scale_bits;
    } else {
        /* A size of zero, or one that is negative as a signed number, means the full frame, and a
           larger one is cut to the mode. */
        W = (s32)r->crop.width > 0 ? min(r->crop.width, fw) : fw;
        H = (s32)r->crop.height > 0 ? min(r->crop.height, fh) : fh;
        rect[0] = (u32)r->crop.x;
        rect[1] = (u32)r->crop.y;
        rect[2] = W;
        rect[3] = H;
    }
    /* Every size is bounded by the largest frame before any buffer is
     * made, scaled or rotated. */
    if (!vgrabber_frame_fits(grabber, W, H, format, &out_bytes))
        return unlock_fail(grabber, r, -EINVAL);

    /* The frame is captured into cap and scaled into trans. A quarter turn then goes back from
       trans into cap, so cap has to hold the larger of both: a 640x480 mode scaled to 800x600
       makes it 800x600. */
    if (soft) {
        rc = r90 ? realloc_buf(grabber, cap, max(fw, W), max(fh, H), code | alg)
                 : realloc_buf(grabber, cap, fw, fh, code | alg);
        if (!rc)
            rc = realloc_buf(grabber, trans, W, H, code);
        target = cap;
    } else if (rotation) {
        /* Without software scaling the frame arrives in cap. Only a quarter turn needs trans as
           its destination. */
        rc = card ? realloc_buf(grabber, cap, W, H, code) : realloc_buf(grabber, cap, fw, fh, code);
        if (!rc && r90)
            rc = realloc_buf(grabber, trans, W, H, code);
        target = cap;
    } else {
        rc = 0;
    }
    if (rc)
        return unlock_fail(grabber, r, rc);

    /* The force bit is masked out on both sides, so setting or dropping it alone does not count as
       a new format. */
    changed = (format & ~GRAB_FORMAT_FORCE_PARAMS) != p->last_format;
    if (changed)
        p->last_format = format & ~GRAB_FORMAT_FORCE_PARAMS;
    if (gp_crop_apply(p, rect, format))
        grabber->params_dirty = 1;
    /* request_rect remembers the crop last handed to the protocol. A new crop calls set_params
       here; otherwise only a new format, or the force bit on a protocol with a noise filter, does.
       The two branches exclude each other, so it runs at most once per grab. */
    if (memcmp(p->crop, p->request_rect, sizeof p->crop)) {
        grabber->params_dirty = 1;
        memcpy(p->request_rect, p->crop, sizeof p->crop);
        if (t && t->set_params)
            t->set_params(grabber->protocol, p);
    } else if (t && t->set_params &&
               (changed || ((format & GRAB_FORMAT_FORCE_PARAMS) && (t->flags & GRAB_PROTOCOL_NOISE_FILTER)))) {
        t->set_params(grabber->protocol, p);
    }
    p->grab_rect[0] = 0;
    p->grab_rect[1] = 0;
    p->grab_rect[2] = W;
    p->grab_rect[3] = H;

    /* What the transfer brings: the scaled rectangle when the card scales,
     * else the applied crop. */
    memcpy(rect, card ? p->grab_rect : p->crop, sizeof rect);
    capacity = target ? target->size : r->buffer_size;
    /* Narrows the transfer to what the picture needs, so that a large user buffer is not offered
       in full. */
    if (!is_compressed(code)) {
        count = (u32)grab_io_get_grab_rect(grabber, rect, format);
        /* A count of 0 falls back to the plain picture size: 1920x1080 at 12 bits per pixel is
           3110400 bytes. */
        if (!count)
            count = div_u64((u64)rect[2] * rect[3] * (u64)bpp, 8);
        /* With DMA buffers the count is rounded up to whole pages, 3110400 becoming 3112960. The
           minimum below keeps the rounded count from going past the end of the buffer. */
        if ((count % PAGE_BYTES) && board && board->io && (board->io->type->flags & GRAB_IO_FLAG_DMA_BUFFERS))
            count = (count + PAGE_BYTES - 1) & ~(u64)(PAGE_BYTES - 1);
        capacity = (u32)min_t(u64, count, capacity);
    }
    p->grab_width = rect[2];
    p->grab_height = rect[3];

    vgrabber_apply_vga_params(grabber);
    rc = transfer(grabber, r, target, user_buffer, capacity);
    /* The number of retries comes from the protocol type and is 0 without one, so t is not
       dereferenced when NULL. Unless the type forbids it, the mode is detected again first, since
       a mode change can be what broke the transfer. */
    for (u32 left = t ? t->retries : 0; retriable(rc) && left; left--) {
        if (!(t->flags & GRAB_PROTOCOL_NO_REDETECT)) {
            int d = vgrabber_detect_video_mode(grabber);
            if (d < 0)
                return unlock_fail(grabber, r, d);
            /* The mode went away: answered as a grab without a signal. */
            if (!has_mode(p))
                return unlock_fail(grabber, r, -ENOMEDIUM);
            /* A new detection can change the parameters, so they are applied again before the next
               transfer. */
            vgrabber_apply_vga_params(grabber);
        }
        rc = transfer(grabber, r, target, user_buffer, capacity);
    }
    hw_unlock(grabber);
    if (rc < 0)
        return fail(grabber, r, rc);

    if (target) {
        target->width = p->crop[2];
        target->height = p->crop[3];
        target->size = (u32)div_u64((u64)p->crop[2] * p->crop[3] * (u64)bpp, 8);
    } else {
        /* Done here for a direct grab; with a work buffer the crop is reported after the
           transforms. */
        report_crop(grabber, r);
    }

    if (soft) {
        /* An unrotated picture that does not fit is refused before the work of scaling it. */
        if (!r90 && !rotation && out_bytes > r->buffer_size)
            return fail(grabber, r, -EFBIG);
        /* The source comes first and the destination second here, the reverse of kslcom_rotate90
           below. */
        if (!kslcom_scale(grabber->scaler, image_of(cap), image_of(trans)))
            return fail(grabber, r, -EINVAL);
        if (rotation == GRAB_FORMAT_ROTATE_180) {
            if (!kslcom_rotate180(image_of(trans)))
                return fail(grabber, r, -EINVAL);
            rc = copy_out((void *)(unsigned long)trans->data, user_buffer, out_bytes, r->buffer_size);
        } else if (r90) {
            /* The capture buffer was sized for the rotated picture too. */
            cap->size = cap->capacity;
            /* The destination is the first image: the scaled picture in trans is turned back into
               cap, whose captured frame is no longer needed. */
            if (!kslcom_rotate90(image_of(cap), image_of(trans), rotation == GRAB_FORMAT_ROTATE_90_SET))
                return fail(grabber, r, -EINVAL);
            rc = copy_out((void *)(unsigned long)cap->data, user_buffer, out_bytes, r->buffer_size);
        } else {
            rc = copy_out((void *)(unsigned long)trans->data, user_buffer, out_bytes, r->buffer_size);
        }
    } else if (rotation == GRAB_FORMAT_ROTATE_180) {
        if (!kslcom_rotate180(image_of(cap)))
            return fail(grabber, r, -EINVAL);
        rc = copy_out((void *)(unsigned long)cap->data, user_buffer, cap->size, r->buffer_size);
    } else if (r90) {
        if (!kslcom_rotate90(image_of(trans), image_of(cap), rotation == GRAB_FORMAT_ROTATE_90_SET))
            return fail(grabber, r, -EINVAL);
        rc = copy_out((void *)(unsigned long)trans->data, user_buffer,
                      div_u64((u64)trans->width * trans->height * (u64)bpp, 8), r->buffer_size);
    }
    if (rc < 0)
        return fail(grabber, r, rc);

    report_mode(grabber, r);
    if (scaling) {
        /* A scaled picture has no offset in the source, so it is reported at 0,0. The length the
           protocol gave is that of the transfer, not of the scaled output, and is replaced. */
        r->crop = (struct grab_crop){ 0, 0, W, H };
        r->image_length = (u32)out_bytes;
    } else if (target) {
        report_crop(grabber, r);
    }
    /* The caller gets the size as it lies in memory: a 640x480 picture turned by 90 degrees is
       reported as 480x640. The mode size stays unturned. */
    if (r90) {
        u32 w = r->crop.width;
        r->crop.width = r->crop.height;
        r->crop.height = w;
    }
    r->status = GRAB_STATUS_OK;
    return rc;
}

/* ---- the capture */

static int wait_start_io(struct vgrabber *g, void *arg)
{
    *(struct grab_io_waiter **)arg = grab_io_image_wait_start(g, IMAGE_WAIT_MS);
    return 0;
}

/* The waiter is started under the board lock and waited for without it,
 * so the board's other grabbers and requests go on meanwhile. */
int vgrabber_wait_image(struct vgrabber *g)
{
    struct grab_io_waiter *waiter = NULL;
    int rc = vgrabber_perform_io(wait_start_io, g, &waiter);

    if (rc < 0)
        return rc;
    /* No waiter means there is nothing to wait on, which is answered like a wait that ran out. */
    if (!waiter)
        return -ETIMEDOUT;
    rc = waiter->ops->wait(waiter, IMAGE_WAIT_MS);
    /* Freed whatever the wait returned; the result is kept in rc because the waiter is gone
       afterwards. */
    waiter->ops->free(waiter);
    return rc;
}

static void stamp_frame(struct vgrabber *g, struct grab_request *r, void __user *user)
{
    struct frame_stamp *s = &g->stamp;
    u32 w = r->crop.width, h = r->crop.height;
    u64 luma = (u64)w * h;
    u8 __user *planes[3];
    u32 pitches[3] = { w, w / 2, w / 2 };

    /* The whole format word is compared, so a request with rotation, scale or force bits set gets
       no stamp. */
    if (!s->enable || r->format != STAMP_FORMAT)
        return;
    /* The grid is 8 cells wide and high and has to fit in the frame: cells of 4 at x = 16 need a
       width of 48. The sums are made in 64 bits so that large settings cannot wrap and pass the
       test. */
    if ((u64)w < (u64)s->x + (u64)STAMP_CELLS * s->cell || (u64)h < (u64)s->y + (u64)STAMP_CELLS * s->cell)
        return;
    /* Only the low 32 bits count, and they wrap without a carry: 0x1FFFFFFFF is followed by
       0x100000000. The upper half stays as it was set. */
    if (s->mode == STAMP_COUNTER)
        s->value = (s->value & ~0xFFFFFFFFull) | (u32)(s->value + 1);
    else
        s->value = (u64)os_get_time();
    planes[0] = user;
    /* The planes lie one behind the other without padding. At 640x480 the luma takes 307200 bytes,
       so the chroma planes start at 307200 and 384000. */
    planes[1] = (u8 __user *)user + luma;
    planes[2] = (u8 __user *)user + luma + luma / 4;
    /* The result is not looked at: a stamp that fails does not turn a good grab into an error. */
    insert_timestamp_user(s->value, planes, pitches, s->x, s->y, r->format, s->cell, s->fill, s->grey_chroma,
                          s->bits);
}

int vgrabber_capture(struct vgrabber *grabber, struct grab_request *r, void __user *user_buffer)
{
    /* Kept for the second attempt, because the first one clears or replaces r->crop when it fails. */
    struct grab_crop saved = r->crop;
    u32 vm[3];
    int rc;

    vgrabber_get_vm(grabber, vm);
    vgrabber_adjust_grab_params(grabber, os_get_time());

    r->status = GRAB_STATUS_OK;
    rc = vgrabber_grab(grabber, r, user_buffer);
    if (rc == -EAGAIN) {
        int w = vgrabber_wait_image(grabber);
        if (w == 0) {
            r->crop = saved;
            r->status = GRAB_STATUS_OK;
            rc = vgrabber_grab(grabber, r, user_buffer);
            /* Still no frame after a wait that reported one. The caller gets -ETIMEDOUT, so
               -EAGAIN from a grab does not leave this function. */
            if (rc == -EAGAIN) {
                r->status = GRAB_STATUS_NO_FRAME;
                return -ETIMEDOUT;
            }
        } else if (w == -EAGAIN) {
            r->status = GRAB_STATUS_NO_FRAME;
            return -ETIMEDOUT;
        } else {
            /* The status is still the NO_FRAME that the first grab set. */
            return w;
        }
    }
    if (rc >= 0)
        stamp_frame(grabber, r, user_buffer);
    return rc;
}

static int known_format(u32 code)
{
    switch (code) {
    case 0x100: case 0x200: case 0x300: case 0x400: case 0x500: case 0x600: case 0x700:
    case 0x800: case 0x900: case 0xA00: case 0xB00: case 0xC00: case 0xD00:
        return 1;
    }
    return 0;
}

/* Works on a copy and writes back the result fields only, so the caller's buffer, buffer size and
   format stay as given even when the format was replaced. */
int ioctl_grabframe_user(struct vgrabber *grabber, struct grab_request *request)
{
    struct grab_request r = *request;
    int rc;

    /* A code that is not in the list, with the low five bits all zero, becomes BGR24; the bits
       outside the code mask are kept. */
    if (!(r.format & 0x1F) && !known_format(r.format & GRAB_FORMAT_CODE_MASK))
        r.format = (r.format & ~GRAB_FORMAT_CODE_MASK) | KSLCOM_BGR24;
    /* Held across the grab, the wait and the second grab, so that no other request taking this
       lock changes the parameters or work buffers in between. */
    os_lock_lock(grabber->base.lock);
    rc = vgrabber_capture(grabber, &r, (void __user *)(unsigned long)request->buffer);
    os_lock_unlock(grabber->base.lock);
    request->crop = r.crop;
    request->mode_width = r.mode_width;
    request->mode_height = r.mode_height;
    request->mode_vfreq = r.mode_vfreq;
    request->image_length = r.image_length;
    request->status = r.status;
    return rc;
}

/* ---- time stamps: the value's bytes as rows, their bits as columns */

static u8 stamp_mask(u32 bits)
{
    if (bits == 0)
        bits = 1;
    /* Masks the low bits of a sample: 1 gives 0x01, 2 gives 0x03, and 8 or more gives 0xFF. */
    return bits >= 8 ? 0xFF : (u8)((1u << bits) - 1);
}

/* Row 0 is the lowest byte and column 0 its lowest bit. The value 0x0102 sets column 1 in row 0
   and column 0 in row 1. */
static int stamp_bit(u64 value, u32 row, u32 column)
{
    return (value >> (8 * row + column)) & 1;
}

/* One luma row of the grid: samples x .. x + 8 cell - 1 of grid row gr,
 * written in place in seg. */
static void stamp_row(u8 *seg, u64 value, u32 gr, u32 cell, int top, u32 fill, u8 mask)
{
    for (u32 c = 0; c < STAMP_CELLS; c++) {
        u8 on = stamp_bit(value, gr, c) ? mask : 0;
        /* With fill the whole width of the cell is written, otherwise a single sample on the
           cell's top line. */
        u32 n = fill ? cell : (top ? 1 : 0);
        for (u32 k = 0; k < n; k++) {
            u8 *s = seg + c * cell + k;
            *s = (u8)((*s & ~mask) | on);
        }
    }
}

/* The grid as worked out by stamp_setup. chroma_cell is half a luma cell, as the chroma planes
   have half the resolution, but at least 1. */
struct stamp_geometry {
    u32 cell, chroma_cell;
    u8 mask;
};

/* Returns 1 to go on, 0 for a format without stamps and -1 for a zero cell, which would otherwise
   be a divisor later. g is filled in only for 1, so callers leave on anything else. */
static int stamp_setup(u32 format, u32 cell, u32 bits, struct stamp_geometry *g)
{
    if (format != STAMP_FORMAT)
        return 0;
    if (!cell)
        return -1;
    g->cell = cell;
    g->chroma_cell = cell / 2 ? cell / 2 : 1;
    g->mask = stamp_mask(bits);
    return 1;
}

/* Changes only the masked low bits of the luma, so the picture stays visible under the stamp: with
   mask 0x03 a sample of 0x80 becomes 0x83 for a set bit. Planes 1 and 2 are used only when
   grey_chroma is exactly 1. The caller has to make sure that the grid fits, as no frame size is
   passed in. */
int insert_timestamp(u64 value, u8 *const *planes, const u32 *pitches, u32 x, u32 y, u32 format, u32 cell, u32 fill,
                     u32 grey_chroma, u32 bits)
{
    struct stamp_geometry g;
    int rc = stamp_setup(format, cell, bits, &g);

    if (rc <= 0)
        return rc;
    if (!planes || !planes[0] || (grey_chroma == 1 && (!planes[1] || !planes[2])))
        return -1;
    for (u32 line = 0; line < STAMP_CELLS * g.cell; line++) {
        u32 gr = line / g.cell;
        int top = line % g.cell == 0;
        /* Without fill only the first line of each cell carries a sample, so the others are left
           untouched. */
        if (!fill && !top)
            continue;
        stamp_row(planes[0] + (size_t)(y + line) * pitches[0] + x, value, gr, g.cell, top, fill, g.mask);
    }
    if (grey_chroma == 1)
        for (int p = 1; p < 3; p++)
            for (u32 line = 0; line < STAMP_CELLS * g.chroma_cell; line++)
                memset(planes[p] + (size_t)(y / 2 + line) * pitches[p] + x / 2, CHROMA_GREY,
                       STAMP_CELLS * g.chroma_cell);
    return 0;
}

/* The same stamp for planes in user memory, which cannot be written directly: each luma line goes
   through a kernel buffer. An error stops the work and gives -1, with the lines before it already
   stamped. */
int insert_timestamp_user(u64 value, u8 __user *const *planes, const u32 *pitches, u32 x, u32 y, u32 format, u32 cell,
                          u32 fill, u32 grey_chroma, u32 bits)
{
    struct stamp_geometry g;
    u32 width;
    u8 *row;
    int rc = stamp_setup(format, cell, bits, &g);

    if (rc <= 0)
        return rc;
    if (!planes || !planes[0] || (grey_chroma == 1 && (!planes[1] || !planes[2])))
        return -1;
    width = STAMP_CELLS * g.cell;
    row = vmalloc(width);
    if (!row)
        return -1;
    rc = 0;
    for (u32 line = 0; line < width && rc == 0; line++) {
        u8 __user *at = planes[0] + (size_t)(y + line) * pitches[0] + x;
        int top = line % g.cell == 0;
        if (!fill && !top)
            continue;
        /* The line is read first because the bits outside the mask, and the samples between the
           stamped ones, have to go back unchanged. */
        rc = os_copyin(at, row, width);
        if (!rc) {
            stamp_row(row, value, line / g.cell, g.cell, top, fill, g.mask);
            rc = os_copyout(row, at, width);
        }
    }
    if (grey_chroma == 1 && rc == 0) {
        u32 cw = STAMP_CELLS * g.chroma_cell;
        /* The row buffer is reused for the grey. cw is at most width: both are 8 for a cell of 1,
           and cw is no more than half of width from 2 on. */
        memset(row, CHROMA_GREY, min(cw, width));
        for (int p = 1; p < 3 && rc == 0; p++)
            for (u32 line = 0; line < cw && rc == 0; line++)
                rc = os_copyout(row, planes[p] + (size_t)(y / 2 + line) * pitches[p] + x / 2, cw);
    }
    vfree(row);
    return rc ? -1 : 0;
}

/* Reads back what the insert functions wrote and needs the same position, cell, fill and bits.
   *value is set only when the whole grid was read; for another format the result is 0 and *value
   is untouched. */
int extract_timestamp(u64 *value, const u8 *const *planes, const u32 *pitches, u32 x, u32 y, u32 format, u32 cell,
                      u32 fill, u32 bits)
{
    struct stamp_geometry g;
    u64 v = 0, threshold;
    int rc = stamp_setup(format, cell, bits, &g);

    if (rc <= 0)
        return rc;
    if (!planes || !planes[0] || !value)
        return -1;
    /* A set cell sums to cell * cell * (2^bits - 1), and the threshold is cell * cell * 2^(bits -
       1). With cells of 4 and 2 bits that is 48 against 32, which leaves room for some damage.
       With 1 bit both are 16, so every sample of the cell has to be set. */
    threshold = (u64)g.cell * g.cell << ((bits ? min(bits, 8u) : 1) - 1);
    for (u32 gr = 0; gr < STAMP_CELLS; gr++)
        for (u32 c = 0; c < STAMP_CELLS; c++) {
            const u8 *top = planes[0] + (size_t)(y + gr * g.cell) * pitches[0] + x + c * g.cell;
            int on;
            if (fill) {
                u64 sum = 0;
                for (u32 i = 0; i < g.cell; i++)
                    for (u32 k = 0; k < g.cell; k++)
                        sum += top[(size_t)i * pitches[0] + k] & g.mask;
                on = sum >= threshold;
            } else {
                /* Without fill only the top left sample was written, and its lowest bit is enough,
                   since the mask sets or clears all its bits together. */
                on = top[0] & 1;
            }
            /* The inverse of stamp_bit: row gr supplies byte gr, and column c its bit c. */
            v |= (u64)on << (8 * gr + c);
        }
    *value = v;
    return 0;
}

/* The local grab path: frame buffers (the caller's allocator or page-aligned
 * defaults, a small pool of released frames), one grab with retries across
 * mode changes, the extended grab, and the streaming thread that paces grabs
 * and hands frames to the consumer. */
#include <math.h>
#include <string.h>

#include "clib/mem.h"
#include "clib/str.h"
#include "kslcom.h"
#include "local_backend.h"

#define PAGE 4096u
/* Waits after a failed grab: a known mode comes back soon, no signal less so. */
#define RETRY_WITH_MODE_MS 200
#define RETRY_WITHOUT_MODE_MS 500
/* Extra tries after a busy status, not total tries: the stream may issue four grabs in one turn, a
   single grab three. */
#define STREAM_RETRIES 3
#define SINGLE_RETRIES 2

/* ---- Buffers ---------------------------------------------------------- */

void *capkit_local_page_alloc(void *user, uint32_t size)
{
    (void)user;
    /* The extra page covers both the shift to a page boundary and the hidden pointer in front of
       it. A block at 0x10010 gives a buffer at 0x11000, with the block's own address kept at
       0x10FF8. */
    uint8_t *block = mem_alloc((size_t)size + PAGE);
    if (!block)
        return NULL;
    uintptr_t at = ((uintptr_t)block + sizeof(void *) + PAGE - 1) & ~(uintptr_t)(PAGE - 1);
    memcpy((uint8_t *)at - sizeof(void *), &block, sizeof(void *));
    return (void *)at;
}

/* Takes just what capkit_local_page_alloc returned: the block's real address is read from the
   bytes right before the buffer, so any other pointer would free garbage. Null is accepted. */
void capkit_local_page_free(void *user, void *buffer)
{
    (void)user;
    if (!buffer)
        return;
    void *block;
    memcpy(&block, (uint8_t *)buffer - sizeof(void *), sizeof(void *));
    mem_free(block);
}

/* Rounds v up to a multiple of to, which must not be zero and need not be a power of two: 1080 to
   a multiple of 32 gives 1088. */
static uint64_t round_up(uint64_t v, uint64_t to)
{
    return (v + to - 1) / to * to;
}

/* Bytes for one image, worked out in 64 bits. Zero means no usable size: empty dimensions, a
   format without a depth, or a result that does not fit 32 bits. The grab functions treat zero as
   failure. */
static uint32_t default_size(CapkitLocalGrabber *l, const CapkitRect *crop, int32_t width, int32_t height,
                             uint32_t format)
{
    int64_t w = width, h = height;
    if (crop && crop->width > 0 && crop->height > 0) {
        kslcom_rect r = {crop->x, crop->y, crop->width, crop->height};
        /* An uncompressed format with scale bits has its rectangle normalised against the
           rectangle's own size, not the mode's; the others are held against the width and height
           passed in. */
        if ((format & KSLCOM_SCALE_MASK) && !capkit_format_is_compressed(format))
            kslcom_crop_normalize_rect(&r, r.width, r.height, format);
        else
            kslcom_crop_normalize_rect(&r, width, height, format);
        w = r.width;
        h = r.height;
    }
    if (w <= 0 || h <= 0)
        return 0;
    uint64_t size;
    if (capkit_format_is_compressed(format)) {
        /* The estimate is 4.5 bytes a pixel plus 3/32, then 1028 bytes for each started 1024, plus
           64. For 1920x1080, n is 9525600, which is 9303 blocks and 9563548 bytes. */
        uint64_t n = (uint64_t)w * (uint64_t)h * 9 / 2 + (uint64_t)w * (uint64_t)h * 3 / 32;
        size = (n + 1023) / 1024 * 1028 + 64;
    } else {
        int b = kslcom_format_bpp(format);
        if (b <= 0)
            return 0;
        /* This kind gets padded lines and rows: 1366x1080 at 16 bits counts as 1376x1088, or
           2994176 bytes. Below 16 bits the width goes to a multiple of 32 instead. */
        if (CAPKIT_KIND(l->common.kind) == CAPKIT_KIND_BUILTIN && b >= 8)
            size = round_up((uint64_t)h, 32) * round_up((uint64_t)w, b < 16 ? 32 : 16) * (uint64_t)b / 8;
        else
            size = (uint64_t)w * (uint64_t)h * (uint64_t)b / 8;
    }
    if (CAPKIT_KIND(l->common.kind) == CAPKIT_KIND_PCI)
        size = round_up(size, PAGE);
    return size > UINT32_MAX ? 0 : (uint32_t)size;
}

uint32_t capkit_local_default_size(void *user, const CapkitRect *crop, int32_t width, int32_t height,
                                   uint32_t format)
{
    /* The user pointer has to be the handle itself, which is what capkit_local_default_alloc
       stores. When it is not a local grabber the size is 0. */
    CapkitLocalGrabber *l = capkit_local_of(user);
    return l ? default_size(l, crop, width, height, format) : 0;
}

void capkit_local_default_alloc(CapkitLocalGrabber *l)
{
    l->alloc = (CapkitAllocRecord){
        .alloc = capkit_local_page_alloc,
        .size = capkit_local_default_size,
        .free = capkit_local_page_free,
    };
    l->alloc_user = l;
}

/* Under the lock. The default rule is taken directly: the user data given
 * with a caller's record is not our handle. */
static uint32_t buffer_size(CapkitLocalGrabber *l, const CapkitRect *crop, int32_t width, int32_t height,
                            uint32_t format)
{
    if (l->alloc.size == capkit_local_default_size)
        return default_size(l, crop, width, height, format);
    if (l->alloc.size)
        return l->alloc.size(l->alloc_user, crop, width, height, format);
    /* This callback is not told the crop; it sees just the width and height. A record with neither
       size callback falls back to the default rule while still using its own allocator. */
    if (l->alloc.size_by_dims)
        return l->alloc.size_by_dims(l->alloc_user, width, height, format);
    return default_size(l, crop, width, height, format);
}

/* Frees through the functions stored in the frame, not those in the handle, because the handle's
   allocator may have been replaced since. The sized form wins when both are set; with neither,
   just the record is freed. */
static void frame_free(CapkitLocalFrame *f)
{
    if (f->free_sized)
        f->free_sized(f->alloc_user, f->buffer, f->buffer_size);
    else if (f->free)
        f->free(f->alloc_user, f->buffer);
    mem_free(f);
}

/* Under the lock. */
void capkit_local_free_pool(CapkitLocalGrabber *l)
{
    for (int i = 0; i < CAPKIT_FRAME_POOL_SIZE; i++) {
        if (l->frame_pool[i])
            frame_free(l->frame_pool[i]);
        l->frame_pool[i] = NULL;
    }
}

/* Under the lock: a pooled frame of n bytes, or a new one. */
static CapkitLocalFrame *take_frame(CapkitLocalGrabber *l, uint32_t n)
{
    /* One pass both finds a match and drops every pooled frame of another size, so after a mode
       change the old buffers go at the next grab. Further matches stay in their slots. */
    CapkitLocalFrame *f = NULL;
    for (int i = 0; i < CAPKIT_FRAME_POOL_SIZE; i++) {
        CapkitLocalFrame *p = l->frame_pool[i];
        if (!p)
            continue;
        if (p->buffer_size != n) {
            frame_free(p);
            l->frame_pool[i] = NULL;
        } else if (!f) {
            f = p;
            l->frame_pool[i] = NULL;
        }
    }
    if (f) {
        /* A reused frame gets a clean header, or the last grab's status, length and mode would
           show through. The pixels are left as they were. */
        memset(&f->header, 0, sizeof(f->header));
    } else {
        f = mem_alloc_zeroed(sizeof(*f));
        if (!f)
            return NULL;
        f->buffer = l->alloc.alloc ? l->alloc.alloc(l->alloc_user, n) : NULL;
        if (!f->buffer) {
            mem_free(f);
            return NULL;
        }
        f->owner = l;
        /* The allocator is copied into the frame so that it can still be released correctly after
           capkit_local_set_alloc_callbacks has changed the handle's record. */
        f->free = l->alloc.free;
        f->free_sized = l->alloc.free_sized;
        f->alloc_user = l->alloc_user;
        f->buffer_size = n;
    }
    f->header.data = f->buffer;
    f->header.size = f->buffer_size;
    return f;
}

/* Under the lock: into the pool when it is a default buffer and a slot is
 * free, else back to its allocator. */
static void give_back(CapkitLocalGrabber *l, CapkitLocalFrame *f)
{
    /* Both tests matter. Under a caller's allocator, a pooled default buffer would be handed out
       in place of the caller's own; under the default one, a caller's buffer returned late must go
       back to its own free function. */
    if (l->alloc.alloc == capkit_local_page_alloc && f->free == capkit_local_page_free) {
        for (int i = 0; i < CAPKIT_FRAME_POOL_SIZE; i++) {
            if (!l->frame_pool[i]) {
                l->frame_pool[i] = f;
                return;
            }
        }
    }
    frame_free(f);
}

/* For callers not holding the lock. The frame may be freed here, so nothing in it may be read
   afterwards. */
static void give_back_locked(CapkitLocalGrabber *l, CapkitLocalFrame *f)
{
    bool locked = capkit_grabber_lock(&l->common);
    give_back(l, f);
    if (locked)
        capkit_grabber_unlock(&l->common);
}

void capkit_local_set_alloc_callbacks(CapkitGrabber *g, const CapkitAllocRecord *record, void *user)
{
    CapkitLocalGrabber *l = capkit_local_of(g);
    if (!l)
        return;
    bool locked = capkit_grabber_lock(g);
    /* The pool has to be empty before the record changes: take_frame matches by size alone and
       would hand out buffers of the old allocator. Frames still with the consumer are unaffected,
       as they carry their own free functions. */
    capkit_local_free_pool(l);
    if (record) {
        l->alloc = *record;
        l->alloc_user = user;
    } else {
        capkit_local_default_alloc(l);
    }
    if (locked)
        capkit_grabber_unlock(g);
}

void capkit_local_release_frame(CapkitGrabber *g, CapkitFrame *frame)
{
    CapkitLocalGrabber *l = capkit_local_of(g);
    if (!l || !frame)
        return;
    /* The cast holds because the header is the first member of CapkitLocalFrame, so frame must be
       one this backend handed out. */
    give_back_locked(l, (CapkitLocalFrame *)frame);
}

/* ---- One grab --------------------------------------------------------- */

static void set_cached_mode(CapkitLocalGrabber *l, const CapkitMode *mode)
{
    bool locked = capkit_grabber_lock(&l->common);
    if (mode)
        l->mode = *mode;
    else
        memset(&l->mode, 0, sizeof(l->mode));
    if (locked)
        capkit_grabber_unlock(&l->common);
}

/* Each pass reads the mode, sizes and takes a buffer, then asks the node to fill it. On success
   the caller owns the frame and must give it back; on the failing returns any buffer taken has
   already gone back. */
CapkitLocalFrame *capkit_local_grab(CapkitLocalGrabber *l, uint32_t format, const CapkitRect *crop, int retries,
                                    int *status, CapkitMode *mode_out)
{
    CapkitGrabber *g = &l->common;
    for (;;) {
        if (kslcom_format_bpp(format) <= 0) {
            *status = CAPKIT_GRAB_FAILED;
            return NULL;
        }
        /* A crop without area counts as no crop, which is how the stream asks for the whole
           picture: it passes a zeroed rectangle, not null. */
        bool with_crop = crop && crop->width > 0 && crop->height > 0;
        int32_t width, height;
        if (with_crop) {
            /* The rectangle is normalised against the mode: one not cached
             * yet (a fresh handle, or after a failed grab) is read, or the
             * buffer would be sized by the rectangle's own edges. */
            CapkitMode m;
            capkit_local_current_mode(g, &m);
            width = crop->width;
            height = crop->height;
            if (m.width != 0 && m.height != 0) {
                width = m.width;
                height = m.height;
            }
        } else {
            CapkitMode m;
            capkit_local_current_mode(g, &m);
            if (mode_out)
                *mode_out = m;
            if (m.width == 0 || m.height == 0) {
                *status = CAPKIT_GRAB_NO_SIGNAL;
                return NULL;
            }
            width = m.width;
            height = m.height;
        }

        /* Size, buffer and node are taken in one hold of the lock, so the allocator cannot change
           between sizing and allocating. The grab itself runs unlocked and does not hold up other
           calls on the handle. */
        bool locked = capkit_grabber_lock(g);
        uint32_t size = buffer_size(l, with_crop ? crop : NULL, width, height, format);
        CapkitLocalFrame *f = size ? take_frame(l, size) : NULL;
        CapkitNode *node = l->node;
        if (locked)
            capkit_grabber_unlock(g);
        if (size == 0) {
            *status = CAPKIT_GRAB_FAILED;
            return NULL;
        }
        if (!f) {
            *status = CAPKIT_GRAB_NO_BUFFER;
            return NULL;
        }

        f->header.format = format;
        if (crop)
            f->header.crop = *crop;
        /* Set beforehand, so that a call which leaves the header untouched does not read as the
           zero status of a good grab. */
        f->header.status = CAPKIT_GRAB_FAILED;
        bool ok = capkit_node_ioctl(node, KESTREL_IOC_GRABFRAME2, &f->header);
        /* Copied out now because the frame may be freed by give_back_locked below, while the
           status still decides what happens next. */
        int st = f->header.status;
        /* The kernel's length is trusted no further than the buffer. */
        if (ok && st == 0 && f->header.length != 0 && f->header.length <= f->header.size) {
            set_cached_mode(l, &f->header.mode);
            if (mode_out)
                *mode_out = f->header.mode;
            *status = CAPKIT_GRAB_OK;
            return f;
        }
        give_back_locked(l, f);
        /* The call itself failed without giving a status, which says nothing about the mode, so
           the cached one is kept. */
        if (!ok && st == 0) {
            *status = CAPKIT_GRAB_FAILED;
            return NULL;
        }
        /* The call succeeded but the length was zero or larger than the buffer. The cached mode is
           dropped so that the next grab does not size by it. */
        if (st == 0) {
            set_cached_mode(l, NULL);
            *status = CAPKIT_GRAB_FAILED;
            return NULL;
        }
        /* The mode is detected again and the loop restarts from the top, because the buffer just
           returned may have the wrong size for the new mode. Once the retries are used up, busy is
           returned like any other status. */
        if (st == CAPKIT_GRAB_BUSY && retries > 0) {
            CapkitMode again;
            if (!capkit_local_detect_mode(g, &again)) {
                *status = CAPKIT_GRAB_NO_SIGNAL;
                return NULL;
            }
            if (mode_out)
                *mode_out = again;
            retries--;
            continue;
        }
        set_cached_mode(l, NULL);
        *status = st;
        return NULL;
    }
}

CapkitFrame *capkit_local_grab_frame(CapkitGrabber *g, uint32_t format, const CapkitRect *crop)
{
    CapkitLocalGrabber *l = capkit_local_of(g);
    if (!l)
        return NULL;
    int status;
    /* The status is dropped here: the caller gets null for no signal, no buffer and failure alike. */
    CapkitLocalFrame *f = capkit_local_grab(l, format, crop, SINGLE_RETRIES, &status, NULL);
    return f ? &f->header : NULL;
}

/* A single attempt with a source crop and a placement inside a target frame. The caller owns the
   returned frame; value is written on success and otherwise left alone. */
CapkitFrame *capkit_local_grab_frame_ext(CapkitGrabber *g, uint32_t format, const CapkitRect *crop,
                                         const CapkitRect *target, int32_t target_width,
                                         int32_t target_height, uint64_t *value)
{
    CapkitLocalGrabber *l = capkit_local_of(g);
    if (!l || kslcom_format_bpp(format) <= 0)
        return NULL;
    CapkitMode mode;
    capkit_local_current_mode(g, &mode);
    CapkitRect c = crop ? *crop : (CapkitRect){0, 0, 0, 0};
    CapkitRect t = target ? *target : (CapkitRect){0, 0, 0, 0};
    int64_t tw = target_width, th = target_height;
    /* A missing target width is taken from the right edge of the target rectangle, then the crop's
       width, then the mode's: x 100 and width 640 give 740. The 64-bit sum keeps large edges from
       overflowing before the range check below. */
    if (tw <= 0)
        tw = (int64_t)t.x + t.width > 0 ? (int64_t)t.x + t.width : c.width > 0 ? c.width : mode.width;
    if (th <= 0)
        th = (int64_t)t.y + t.height > 0 ? (int64_t)t.y + t.height : c.height > 0 ? c.height : mode.height;
    if (tw <= 0 || th <= 0 || tw > INT32_MAX || th > INT32_MAX)
        return NULL;

    bool locked = capkit_grabber_lock(g);
    uint32_t size = buffer_size(l, target, (int32_t)tw, (int32_t)th, format);
    CapkitLocalFrame *f = size ? take_frame(l, size) : NULL;
    CapkitNode *node = l->node;
    if (locked)
        capkit_grabber_unlock(g);
    if (!f)
        return NULL;
    f->header.format = format;

    KestrelGrab3 r;
    memset(&r, 0, sizeof(r));
    r.buffer = f->header.data;
    r.buffer_size = f->header.size;
    r.frame_width = (uint32_t)tw;
    r.frame_height = (uint32_t)th;
    r.format = format;
    r.crop = c;
    r.place = t;
    /* If the node does not fill in the timestamp, value comes out with all bits set, which a
       caller can tell from a time of zero. */
    r.timestamp[0] = r.timestamp[1] = 0xFFFFFFFFu;
    r.status = CAPKIT_GRAB_FAILED;
    bool ok = capkit_node_ioctl(node, KESTREL_IOC_GRABFRAME3, &r);
    /* The results come back in r, not in the frame, so they are copied into the header to make
       this frame read like one from capkit_local_grab. */
    f->header.status = r.status;
    f->header.crop = r.crop;
    f->header.mode = (CapkitMode){(int32_t)r.mode_width, (int32_t)r.mode_height, (int32_t)r.mode_vfreq};
    f->header.length = r.image_length;
    if (ok && r.status == 0 && r.image_length <= f->header.size) {
        set_cached_mode(l, &f->header.mode);
        if (value) {
            uint64_t v;
            memcpy(&v, r.timestamp, sizeof(v));
            *value = v;
        }
        return &f->header;
    }
    give_back_locked(l, f);
    set_cached_mode(l, NULL);
    return NULL;
}

/* ---- Streaming -------------------------------------------------------- */

bool capkit_local_set_grab_callbacks(CapkitGrabber *g, const CapkitGrabCallbacks *callbacks, void *user)
{
    /* The stream copies the callbacks and their user pointer together once per turn. A change
       therefore applies from the next turn, and a call with the old pair may still be running when
       this returns. */
    CapkitLocalGrabber *l = capkit_local_of(g);
    if (!l)
        return false;
    bool locked = capkit_grabber_lock(g);
    if (callbacks) {
        l->callbacks = *callbacks;
        l->callbacks_user = user;
    } else {
        memset(&l->callbacks, 0, sizeof(l->callbacks));
        l->callbacks_user = NULL;
    }
    if (locked)
        capkit_grabber_unlock(g);
    return true;
}

bool capkit_local_set_max_fps(CapkitGrabber *g, double fps)
{
    CapkitLocalGrabber *l = capkit_local_of(g);
    if (!l)
        return false;
    bool locked = capkit_grabber_lock(g);
    /* Setting the same rate again does nothing, so it does not restart the stream's pacing. */
    if (fps != l->max_fps || isnan(fps) || isnan(l->max_fps)) {
        l->max_fps = fps;
        /* The flag tells the stream that its wait ended for a new rate and not by timeout. It is
           set together with the event, under the lock. */
        l->wake_flag = 1;
        event_set(&l->wake);
    }
    if (locked)
        capkit_grabber_unlock(g);
    return true;
}

/* NaN counts as changed even against itself. In the stream, such a rate restarts the count each
   turn and runs unpaced, since NaN > 0 is false. */
static bool fps_changed(double a, double b)
{
    return a != b || isnan(a) || isnan(b);
}

/* The scan type of the node's current mode, from its details (property 15):
 * 1 interlaced, 0 progressive, -1 not told. CapkitMode has none, and a
 * source going from 1080i60 to 1080p60 keeps its size and its rate. */
static int scan_type(CapkitLocalGrabber *l)
{
    CapkitGrabber *g = &l->common;
    CapkitPropertyValue v;
    memset(&v, 0, sizeof(v));
    bool locked = capkit_grabber_lock(g);
    CapkitNode *node = l->node;
    if (locked)
        capkit_grabber_unlock(g);
    if (!node || !capkit_node_get_property(node, CAPKIT_PROPERTY_CURRENT_MODE, &v))
        return -1;
    return (v.mode_entry.flags & CAPKIT_MODE_ENTRY_INTERLACED) ? 1 : 0;
}

/* Under the lock: whether this thread is still the handle's. */
static bool still_mine(CapkitLocalGrabber *l)
{
    /* The flag alone is not enough: after a stop and a new start it is true again, but for another
       thread. The old one must see that it has been replaced and leave. */
    return l->has_thread && thread_is_self(l->thread);
}

/* The lock is held whenever the loop condition is tested and released around waits, grabs and
   callbacks. m is the mode last reported to the consumer, and scan the scan type known for it. */
static void *stream_thread(void *arg)
{
    CapkitLocalGrabber *l = arg;
    CapkitGrabber *g = &l->common;

    CapkitMode m;
    capkit_local_current_mode(g, &m);
    int scan = scan_type(l);
    bool locked = capkit_grabber_lock(g);
    /* A stop may have come before the thread got this far; it then leaves without calling the
       consumer. */
    if (!still_mine(l)) {
        if (locked)
            capkit_grabber_unlock(g);
        return NULL;
    }
    double fps = l->max_fps;
    void (*mode_changed)(void *, const CapkitMode *) = l->callbacks.mode_changed;
    void *user = l->callbacks_user;
    if (locked)
        capkit_grabber_unlock(g);
    /* The starting mode is reported once before the first frame, even when it is all zeros for no
       signal. */
    if (mode_changed)
        mode_changed(user, &m);

    int64_t t0 = time_millis();
    /* n counts the frames delivered since t0, and failed grabs do not add to it. Both restart
       together when the rate changes or a signal appears. */
    int64_t n = 0;
    locked = capkit_grabber_lock(g);
    while (still_mine(l)) {
        if (l->wake_flag) {
            l->wake_flag = 0;
            /* Without this reset the event would stay set, and the waits below would return at
               once. */
            event_reset(&l->wake);
        }
        if (fps_changed(l->max_fps, fps)) {
            fps = l->max_fps;
            n = 0;
            t0 = time_millis();
        }
        if (fps > 0) {
            /* Deadlines are counted from t0, not from the last frame, so rounding does not add up:
               at 30 fps they fall at 0, 33, 66 and 100 ms. A late turn skips the wait and catches
               up. */
            int64_t deadline = t0 + (int64_t)((double)n * 1000.0 / fps);
            int64_t now = time_millis();
            if (now < deadline) {
                if (locked)
                    capkit_grabber_unlock(g);
                event_timed_wait(&l->wake, (long)(deadline - now));
                locked = capkit_grabber_lock(g);
                /* A new rate starts the turn again; a stop ends the loop. */
                if (l->wake_flag || !still_mine(l))
                    continue;
            }
        }
        /* Copied under the lock so that the whole turn works with one consistent set, even if the
           callbacks are replaced while the grab runs. */
        CapkitGrabCallbacks cb = l->callbacks;
        user = l->callbacks_user;
        uint32_t format = l->start_format;
        CapkitRect crop = l->start_crop;
        if (locked)
            capkit_grabber_unlock(g);

        int status;
        CapkitMode fm = {0, 0, 0};
        CapkitLocalFrame *f = capkit_local_grab(l, format, &crop, STREAM_RETRIES, &status, &fm);
        if (f) {
            CapkitMode frame_mode = f->header.mode;
            if (!capkit_mode_equal(&frame_mode, &m)) {
                /* With no mode before, pacing starts afresh at this frame, which counts as the
                   first. Otherwise the time spent without signal would make every deadline overdue
                   and the stream would rush to catch up. */
                if (m.width == 0 || m.height == 0) {
                    n = 1;
                    t0 = time_millis();
                } else {
                    n++;
                }
                m = frame_mode;
                scan = scan_type(l);
                if (cb.mode_changed)
                    cb.mode_changed(user, &m);
            } else {
                n++;
                /* the same size and rate in another scan type: a new mode
                 * (a read that failed tells nothing) */
                int now = scan_type(l);
                if (now >= 0 && scan >= 0 && now != scan && cb.mode_changed)
                    cb.mode_changed(user, &m);
                /* The last known type survives a failed read, so a source read as interlaced, then
                   unreadable, then progressive is still reported as changed. */
                if (now >= 0)
                    scan = now;
            }
            /* A zero return gives the buffer back at once. After any other value the consumer
               keeps the frame and must hand it to capkit_local_release_frame. */
            if (!cb.frame || cb.frame(user, &f->header) == 0)
                give_back_locked(l, f);
        } else {
            /* Loss of signal is not passed on as an error; the consumer sees it as a change to a
               zeroed mode below. A status of 0 is sent as 1, so the error callback does not
               receive a success code. */
            if (cb.error && status != CAPKIT_GRAB_NO_SIGNAL)
                cb.error(user, status == 0 ? 1 : status);
            CapkitMode m2;
            if (!capkit_local_detect_mode(g, &m2))
                memset(&m2, 0, sizeof(m2));
            if (!capkit_mode_equal(&m2, &m)) {
                if (m.width == 0 || m.height == 0) {
                    t0 = time_millis();
                    n = 0;
                }
                m = m2;
                scan = scan_type(l);
                if (cb.mode_changed)
                    cb.mode_changed(user, &m);
            }
            /* Waiting on the event rather than sleeping lets a stop or a new rate cut the pause
               short. */
            event_timed_wait(&l->wake, m.width && m.height ? RETRY_WITH_MODE_MS : RETRY_WITHOUT_MODE_MS);
        }
        locked = capkit_grabber_lock(g);
    }
    if (locked)
        capkit_grabber_unlock(g);
    return NULL;
}

bool capkit_local_start(CapkitGrabber *g, uint32_t format, const CapkitRect *crop)
{
    CapkitLocalGrabber *l = capkit_local_of(g);
    if (!l)
        return false;
    bool locked = capkit_grabber_lock(g);
    bool started = false;
    /* Fails without touching the running stream's format or crop when a thread already exists, and
       also when the handle has no node. */
    if (!l->has_thread && l->node) {
        /* capkit_local_stop leaves the event set, which would end the new thread's first wait
           early. */
        event_reset(&l->wake);
        l->wake_flag = 0;
        l->start_format = format;
        l->start_crop = crop ? *crop : (CapkitRect){0, 0, 0, 0};
        /* The thread takes the lock first thing, so it sees its handle stored. */
        started = thread_create(&l->thread, stream_thread, l);
        l->has_thread = started;
    }
    if (locked)
        capkit_grabber_unlock(g);
    return started;
}

void capkit_local_stop(CapkitGrabber *g)
{
    CapkitLocalGrabber *l = capkit_local_of(g);
    if (!l)
        return;
    bool locked = capkit_grabber_lock(g);
    /* The thread is claimed under the lock by copying its handle and clearing has_thread, so of
       two stops just one joins it. */
    bool had = l->has_thread;
    pthread_t thread = l->thread;
    l->has_thread = false;
    l->wake_flag = 0;
    if (had)
        event_set(&l->wake);
    if (locked)
        capkit_grabber_unlock(g);
    /* Joined after the lock is released: the thread needs that lock to see that it has been
       stopped, and waiting while holding it would deadlock. A grab or callback under way is
       finished first. */
    if (had)
        thread_join(thread);
}

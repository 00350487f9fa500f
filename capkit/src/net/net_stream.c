/* The network backend's frames: streamed frames arriving on the reader
 * thread (decoded when another format was asked for, queued or handed to
 * the frame callback), starting and stopping the stream, and grabs from the
 * stream or one by one, cropped, rotated and flipped as asked. */
#include <string.h>
#include <time.h>

#include "clib/mem.h"
#include "clib/thread.h"
#include "clib/util.h"
#include "ksn_wire.h"
#include "kslcom.h"
#include "net_backend_priv.h"

static void lock(CapkitNetGrabber *n)
{
    capkit_grabber_lock(&n->common);
}

static void unlock(CapkitNetGrabber *n)
{
    capkit_grabber_unlock(&n->common);
}

static uint32_t le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static bool is_planar(uint32_t format)
{
    uint32_t code = format & KSLCOM_FORMAT_CODE_MASK;
    return code == KSLCOM_I420 || code == KSLCOM_YV12;
}

/* ---- Frame records ------------------------------------------------------ */

NetFrame *net_frame_new(CapkitNetGrabber *n, const NetBuffer *b)
{
    NetFrame *f = mem_alloc_zeroed(sizeof(*f));
    if (!f)
        return NULL;
    queue_entry_init(&f->link);
    f->owner = n;
    f->frame.data = b->data;
    f->frame.size = b->size;
    f->free = b->free;
    f->free_sized = b->free_sized;
    f->free_user = b->user;
    f->buffer_size = b->size;
    return f;
}

static void frame_buffer(const NetFrame *f, NetBuffer *b)
{
    *b = (NetBuffer){.data = f->frame.data, .size = f->buffer_size, .free = f->free,
                     .free_sized = f->free_sized, .user = f->free_user};
}

/* The frame's image becomes b's; the old buffer goes back. */
static void replace_buffer(NetFrame *f, const NetBuffer *b)
{
    NetBuffer old;
    frame_buffer(f, &old);
    if (old.data != b->data)
        net_buffer_release(&old);
    f->frame.data = b->data;
    f->frame.size = b->size;
    f->free = b->free;
    f->free_sized = b->free_sized;
    f->free_user = b->user;
    f->buffer_size = b->size;
}

void net_frame_release(NetFrame *f)
{
    if (!f)
        return;
    queue_entry_remove(&f->link);
    NetBuffer b;
    frame_buffer(f, &b);
    net_buffer_release(&b);
    mem_free(f);
}

void net_release_queued(CapkitNetGrabber *n)
{
    QueueEntry *e;
    while ((e = queue_pop(&n->frames)) != NULL)
        net_frame_release((NetFrame *)(void *)((char *)e - offsetof(NetFrame, link)));
}

void net_release_frame(CapkitGrabber *g, CapkitFrame *frame)
{
    CapkitNetGrabber *n = net_of(g);
    if (!n || !frame)
        return;
    NetFrame *f = (NetFrame *)frame;
    if (f->owner != n)
        return;
    lock(n);
    net_frame_release(f);
    unlock(n);
}

bool net_flush_frames(CapkitGrabber *g)
{
    CapkitNetGrabber *n = net_of(g);
    if (!n)
        return true;
    lock(n);
    n->flags |= NET_STREAM_MODE;
    net_release_queued(n);
    unlock(n);
    return true;
}

/* ---- Streamed frames (reader thread) ---------------------------------- */

/* Under the lock: frame in as a decoded image of another format, or as it
 * came when it cannot be decoded. */
static void decode_frame(CapkitNetGrabber *n, const KsnFrameHeader *h, NetBuffer *image, uint32_t *length,
                         uint32_t *format)
{
    KslDecoder *d = n->decoder;
    const uint8_t *frame = image->data;
    uint32_t out_format = n->requested_format;
    if (!ksl_decoder_set_output_format(d, frame, out_format)) {
        ksl_decoder_use_natural_output(d);
        out_format = ksl_decoder_natural_output(ksl_decoder_payload_format(d, frame));
    }
    uint32_t size = net_buffer_size(&n->alloc, n->alloc_user, &h->crop, h->mode.width, h->mode.height, out_format);
    NetBuffer out;
    if (size == 0 || !net_buffer_alloc(&n->alloc, n->alloc_user, size, &out))
        return;
    uint32_t decoded = ksl_decoder_output_size(d, frame);
    if (ksl_decoder_decode(d, frame, *length, out.data, out.size) <= 0) {
        net_buffer_release(&out);
        return;
    }
    net_buffer_release(image);
    *image = out;
    *length = decoded;
    *format = out_format;
}

/* A picture that a frame can hold: a mode of 1 to KSN_DIMENSION_MAX on each
 * side, and no crop, or one inside the mode. */
static bool frame_geometry_fits(const KsnFrameHeader *h)
{
    const CapkitMode *m = &h->mode;
    const CapkitRect *r = &h->crop;
    if (m->width < 1 || m->height < 1 || m->width > KSN_DIMENSION_MAX || m->height > KSN_DIMENSION_MAX)
        return false;
    if (r->x == 0 && r->y == 0 && r->width == 0 && r->height == 0)
        return true;
    return r->x >= 0 && r->y >= 0 && r->width > 0 && r->height > 0 &&
           (int64_t)r->x + r->width <= m->width && (int64_t)r->y + r->height <= m->height;
}

/* Under the lock: a line a grabber's frames can make is said at most once
 * a second, with how many went unsaid. */
static void refuse_frame(CapkitNetGrabber *n, const char *why, const KsnFrameHeader *h, uint32_t length)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    int64_t now = (int64_t)t.tv_sec * 1000000 + t.tv_nsec / 1000;
    if (n->refused_said_us && now - n->refused_said_us < 1000000) {
        n->refused_unsaid++;
        return;
    }
    trace_error("capkit: frame of %dx%d (crop %d,%d %dx%d, %u bytes) %s, skipped (%u more since)\n",
                h->mode.width, h->mode.height, h->crop.x, h->crop.y, h->crop.width, h->crop.height, length, why,
                n->refused_unsaid);
    n->refused_said_us = now;
    n->refused_unsaid = 0;
}

int net_on_frame(KSNClient *c, const KsnFrameHeader *h, uint32_t length, Stream *payload)
{
    CapkitNetGrabber *n = ksn_client_owner(c);
    if (!n || length == 0)
        return 1;
    /* The frame is allocated at the length it claims: beyond the protocol's
     * ceiling the grabber is broken, and the connection goes. */
    if (length > KSN_IMAGE_MAX) {
        trace_error("KSNClient: frame of %u bytes over the ceiling of %u, connection dropped\n", length,
                    KSN_IMAGE_MAX);
        return 0;
    }
    net_set_delivering(n);
    int result = 1;
    lock(n);
    /* Nothing is sized from a picture no frame can hold: the body is skipped. */
    if (!frame_geometry_fits(h)) {
        refuse_frame(n, "outside what a frame can hold", h, length);
        unlock(n);
        goto done;
    }
    if (c != n->connection || n->stream_format == 0) {
        unlock(n);
        goto done;
    }
    uint32_t code = h->format & KSLCOM_FORMAT_CODE_MASK;
    bool compressed = capkit_format_is_compressed(code);
    bool as_is = !compressed || n->requested_format == code;
    NetBuffer image = {0};
    if (as_is) {
        uint32_t want = net_buffer_size(&n->alloc, n->alloc_user, &h->crop, h->mode.width, h->mode.height, h->format);
        net_buffer_alloc(&n->alloc, n->alloc_user, want > length ? want : length, &image);
    } else {
        net_library_buffer(mem_alloc(length), length, &image);
    }
    n->frame_in_flight = image.data != NULL;
    unlock(n);
    if (!image.data)
        goto done; /* no memory for it now: the frame is skipped */
    bool read = stream_read_all(payload, image.data, length);

    lock(n);
    /* Stopped meanwhile: nothing more is allocated or handed on. */
    if (!read || c != n->connection || n->stream_format == 0) {
        net_buffer_release(&image);
        n->frame_in_flight = false;
        unlock(n);
        result = read;
        goto done;
    }
    uint32_t image_length = length, format = h->format;
    if (!as_is) {
        if (length >= KSL_HEADER_SIZE)
            decode_frame(n, h, &image, &image_length, &format);
        net_release_queued(n);
    } else if (!compressed || (length > 35 && (le32(image.data + 4 * KSL_WORD_FLAGS) & KSL_FLAG_KEY))) {
        /* The newest frames win: a whole picture makes the older ones stale. */
        net_release_queued(n);
    }
    bool callback = n->grab.frame != NULL;
    if (callback || n->frames.count < CAPKIT_NET_QUEUE_MAX) {
        NetFrame *f = net_frame_new(n, &image);
        if (!f) {
            net_buffer_release(&image);
        } else {
            f->frame.format = format;
            f->frame.crop = h->crop;
            f->frame.mode = h->mode;
            f->frame.length = image_length;
            if (!callback || !n->grab.frame(n->grab_user, &f->frame)) {
                if (n->frames.count < CAPKIT_NET_QUEUE_MAX)
                    queue_push(&n->frames, &f->link);
                else
                    net_frame_release(f);
            }
        }
    } else {
        net_buffer_release(&image);
    }
    n->frame_in_flight = false;
    event_set(&n->frame_event);
    unlock(n);
done:
    net_set_delivering(NULL);
    return result;
}

/* ---- Start and stop ----------------------------------------------------- */

uint32_t net_stream_format_for(uint32_t code)
{
    switch (code & KSLCOM_FORMAT_CODE_MASK) {
    case KSLCOM_RGB4:
    case KSLCOM_RGB8:
    case KSLCOM_RGB16:
    case KSLCOM_YUY2:
    case KSLCOM_YV12:
    case KSLCOM_2VUY:
    case KSLCOM_BGR16:
    case KSLCOM_Y8:
    case KSLCOM_I420:
    case KSLCOM_COMPRESSED_YUY2:
        return KSLCOM_COMPRESSED_YUY2;
    case KSLCOM_COMPRESSED_RGB24:
        return KSLCOM_COMPRESSED_RGB24;
    case KSLCOM_COMPRESSED_BGR24:
    case KSLCOM_BGR24:
        return KSLCOM_COMPRESSED_BGR24;
    default:
        return KSLCOM_COMPRESSED_RGB24;
    }
}

typedef struct StartReply {
    CapkitNetGrabber *n;
    uint32_t format;
    uint8_t status;
} StartReply;

/* On the reader thread, before any frame behind the reply is read: frames
 * of the new stream must not be taken for strays of no stream (the first
 * is a key frame, every later one builds on it). */
static int start_reply(void *user, Stream *payload, uint32_t length)
{
    StartReply *r = user;
    CapkitMode mode;
    uint8_t state;
    if (!ksn_decode_start(payload, length, &r->status, &mode, &state))
        return 0;
    if (r->status == 0) {
        lock(r->n);
        r->n->stream_format = r->format;
        unlock(r->n);
    }
    return 1;
}

bool net_start_stream(CapkitNetGrabber *n, KSNClient *c, uint32_t format)
{
    uint8_t payload[4] = {(uint8_t)(format >> 24), (uint8_t)(format >> 16), (uint8_t)(format >> 8), (uint8_t)format};
    StartReply r = {n, format, 1};
    return ksn_client_request(c, KSN_REQ_START_STREAM, payload, sizeof(payload), start_reply, &r) == 1 &&
           r.status == 0;
}

bool net_start(CapkitGrabber *g, uint32_t format, const CapkitRect *crop)
{
    CapkitNetGrabber *n = net_of(g);
    if (!n || !net_begin_request(n))
        return false;
    static const CapkitRect whole;
    CapkitRect region = crop ? *crop : whole;
    lock(n);
    net_release_queued(n);
    n->requested_format = (uint16_t)(format & KSLCOM_FORMAT_CODE_MASK);
    uint32_t s = net_stream_format_for(format);
    KSNClient *c = n->connection;
    bool started = false;
    if (s == n->stream_format) {
        unlock(n);
        ksn_client_set_region(c, &region);
        lock(n);
        started = n->stream_format == s;
    } else {
        bool running = n->stream_format != 0;
        n->stream_format = 0;
        unlock(n);
        if (running)
            ksn_client_stop_stream(c);
        started = net_start_stream(n, c, s);
        if (started)
            ksn_client_set_region(c, &region);
        lock(n);
        if (started) {
            n->flags |= NET_STREAM_MODE;
            n->stream_format = s;
        }
    }
    n->region = region;
    unlock(n);
    net_end_request(n);
    return started;
}

void net_stop(CapkitGrabber *g)
{
    CapkitNetGrabber *n = net_of(g);
    if (!n)
        return;
    bool requests = net_begin_request(n);
    lock(n);
    n->flags &= ~NET_STREAM_MODE;
    if (n->stream_format) {
        n->stream_format = 0;
        ksn_client_stop_stream_async(n->connection);
    }
    net_release_queued(n);
    /* The reader finishes the frame it holds buffers for (its read is
     * bounded by the reply time-out); its own callbacks cannot wait. */
    while (n->frame_in_flight && !net_is_delivering(n)) {
        unlock(n);
        thread_sleep(1);
        lock(n);
    }
    unlock(n);
    if (requests)
        net_end_request(n);
}

/* ---- Grabs -------------------------------------------------------------- */

/* The frame's image size: its crop size, else its mode's. */
static void frame_size(const CapkitFrame *f, int32_t *w, int32_t *h)
{
    if (f->crop.width > 0 && f->crop.height > 0) {
        *w = f->crop.width;
        *h = f->crop.height;
    } else {
        *w = f->mode.width;
        *h = f->mode.height;
    }
}

/* Crops the frame in place to rect (in mode coordinates); false when
 * nothing of it remains. */
static bool crop_frame(NetFrame *f, const CapkitRect *rect)
{
    CapkitFrame *fr = &f->frame;
    kslcom_rect r = {rect->x, rect->y, rect->width, rect->height};
    kslcom_crop_normalize_rect(&r, fr->mode.width, fr->mode.height, fr->format);
    int32_t w, h;
    frame_size(fr, &w, &h);
    /* The frame carries only its own region of the mode. */
    kslcom_rect in_frame = {r.x - fr->crop.x, r.y - fr->crop.y, r.width, r.height};
    kslcom_rect whole = {0, 0, w, h}, inside;
    if (!kslcom_rect_intersect(&inside, &in_frame, &whole))
        return false;
    kslcom_image src = {fr->data, fr->length, w, h, fr->format};
    kslcom_image dst = {fr->data, fr->size, 0, 0, fr->format};
    if (!kslcom_crop(&src, &dst, &inside))
        return false;
    fr->crop.x += inside.x;
    fr->crop.y += inside.y;
    fr->crop.width = dst.width;
    fr->crop.height = dst.height;
    fr->length = capkit_image_size(NULL, dst.width, dst.height, fr->format);
    return true;
}

/* Turns the image of from (the frame itself, or its scaled image held
 * elsewhere) by 90 degrees into a new buffer that becomes the frame's, or
 * the frame by 180 degrees in place. */
static bool rotate_frame(NetFrame *f, const CapkitFrame *from, uint32_t rotation, const CapkitAllocRecord *record,
                         void *user)
{
    CapkitFrame *fr = &f->frame;
    if (rotation == KSLCOM_ROTATE_180)
        return kslcom_rotate180_ext(fr) != 0;
    int32_t w, h;
    frame_size(from, &w, &h);
    uint32_t bytes = capkit_image_size(NULL, h, w, from->format);
    NetBuffer out;
    if (bytes == 0 || !net_buffer_alloc(record, user, bytes, &out))
        return false;
    CapkitFrame turned = *from;
    turned.data = out.data;
    turned.size = out.size;
    if (!kslcom_rotate90_ext(&turned, from, rotation == KSLCOM_ROTATE_CW)) {
        net_buffer_release(&out);
        return false;
    }
    replace_buffer(f, &out);
    fr->crop.width = turned.crop.width;
    fr->crop.height = turned.crop.height;
    fr->length = bytes;
    return true;
}

/* Scales the frame to width x height: into a new buffer that becomes the
 * frame's, or, when a 90-degree turn is to follow and make a buffer of its
 * own, into the work buffer, described by *scaled (the frame keeps its
 * buffer until the turn replaces it). */
static bool scale_frame(CapkitNetGrabber *n, NetFrame *f, int32_t width, int32_t height, bool turn_follows,
                        const CapkitAllocRecord *record, void *user, CapkitFrame *scaled)
{
    CapkitFrame *fr = &f->frame;
    int32_t w, h;
    frame_size(fr, &w, &h);
    uint32_t bytes = capkit_image_size(NULL, width, height, fr->format);
    if (bytes == 0)
        return false;
    NetBuffer out = {0};
    kslcom_image dst = {NULL, bytes, width, height, 0};
    if (turn_follows) {
        if (n->work_size < bytes) {
            uint8_t *grown = mem_alloc(bytes);
            if (!grown)
                return false;
            mem_free(n->work_buffer);
            n->work_buffer = grown;
            n->work_size = bytes;
        }
        dst.data = n->work_buffer;
    } else {
        if (!net_buffer_alloc(record, user, bytes, &out))
            return false;
        dst.data = out.data;
    }
    kslcom_image src = {fr->data, fr->length, w, h, fr->format};
    if (!kslcom_scale(n->scaler, &src, &dst)) {
        net_buffer_release(&out);
        return false;
    }
    CapkitFrame *image = fr;
    if (turn_follows) {
        *scaled = *fr;
        image = scaled;
    } else {
        replace_buffer(f, &out);
    }
    image->data = dst.data;
    image->size = dst.size;
    image->crop.width = width;
    image->crop.height = height;
    image->length = bytes;
    return true;
}

/* Bottom-up rows; false when the layout does not allow it. */
static bool flip_frame(CapkitFrame *fr)
{
    int32_t w, h;
    frame_size(fr, &w, &h);
    if (w <= 0 || h <= 0)
        return false;
    if (is_planar(fr->format)) {
        if (w % 4 || h % 2)
            return false;
        uint8_t *y = fr->data, *u = y + (size_t)w * (size_t)h, *v = u + (size_t)(w / 2) * (size_t)(h / 2);
        capkit_flip_rows(y, (uint32_t)w, (uint32_t)h);
        capkit_flip_rows(u, (uint32_t)w / 2, (uint32_t)h / 2);
        capkit_flip_rows(v, (uint32_t)w / 2, (uint32_t)h / 2);
        return true;
    }
    uint64_t row = (uint64_t)w * (uint64_t)kslcom_format_bpp(fr->format) / 8;
    if (row == 0 || row % 4 || row > UINT32_MAX)
        return false;
    capkit_flip_rows(fr->data, (uint32_t)row, (uint32_t)h);
    return true;
}

/* A streamed frame made what the caller asked for, or null (dropped). */
static NetFrame *finish_streamed(CapkitNetGrabber *n, NetFrame *f, uint32_t a, const CapkitRect *rect)
{
    CapkitFrame *fr = &f->frame;
    uint32_t code = a & KSLCOM_FORMAT_CODE_MASK;
    if ((fr->format & KSLCOM_FORMAT_CODE_MASK) != code && !capkit_frame_convert_in_place(fr, a))
        goto drop;
    fr->format = a;
    if (capkit_format_is_compressed(code))
        return f;
    lock(n);
    CapkitAllocRecord record = n->alloc;
    void *user = n->alloc_user;
    unlock(n);
    uint32_t rotation = KSLCOM_FORMAT_ROTATION(a);
    bool turn = rotation == KSLCOM_ROTATE_CCW || rotation == KSLCOM_ROTATE_CW;
    const CapkitFrame *image = fr;
    CapkitFrame scaled;
    if (a & KSLCOM_SCALE_MASK) {
        if (rect && (rect->x != 0 || rect->y != 0))
            goto drop;
        int32_t w, h;
        frame_size(fr, &w, &h);
        if (rect && rect->width > 0 && rect->height > 0 && (rect->width != w || rect->height != h)) {
            if (!scale_frame(n, f, rect->width, rect->height, turn, &record, user, &scaled))
                goto drop;
            image = turn ? &scaled : fr;
        }
    } else if (rect && (rect->x >= 1 || rect->y >= 1 || (rect->width > 0 && rect->height > 0))) {
        if (!crop_frame(f, rect))
            goto drop;
    }
    if (rotation && !rotate_frame(f, image, rotation, &record, user))
        goto drop;
    if (a & KSLCOM_BOTTOM_UP) {
        if (flip_frame(fr))
            fr->format |= KSLCOM_BOTTOM_UP;
        else
            fr->format &= ~KSLCOM_BOTTOM_UP;
    }
    return f;
drop:
    lock(n);
    net_frame_release(f);
    unlock(n);
    return NULL;
}

/* One frame asked for by request 16, in the caller's format or, when the
 * grabber will not give that, in NV12 converted here. */
static NetFrame *single_grab(CapkitNetGrabber *n, KSNClient *c, uint32_t a, const CapkitRect *rect)
{
    uint32_t nv12 = (a & 0xFFFF0000u) | KSLCOM_NV12;
    CapkitFrame got = {0};
    bool ok;
    if (n->ask_nv12) {
        ok = ksn_client_grab_frame(c, nv12, rect, &got) == 1;
    } else {
        ok = ksn_client_grab_frame(c, a, rect, &got) == 1;
        if (!ok) {
            memset(&got, 0, sizeof(got));
            ok = ksn_client_grab_frame(c, nv12, rect, &got) == 1;
            if (ok)
                n->ask_nv12 = 1;
        }
    }
    if (!ok) {
        mem_free(got.data);
        return NULL;
    }
    NetBuffer b;
    net_library_buffer(got.data, got.size, &b);
    NetFrame *f = net_frame_new(n, &b);
    if (!f) {
        mem_free(got.data);
        return NULL;
    }
    CapkitFrame *fr = &f->frame;
    fr->format = got.format;
    fr->crop = got.crop;
    fr->mode = got.mode;
    fr->length = got.length;
    fr->status = got.status;
    uint32_t code = a & KSLCOM_FORMAT_CODE_MASK;
    if ((got.format & KSLCOM_FORMAT_CODE_MASK) != code && got.data) {
        int32_t w, h;
        frame_size(fr, &w, &h);
        uint32_t bytes = capkit_image_size(NULL, w, h, code);
        uint8_t *converted = bytes ? mem_alloc(bytes) : NULL;
        if (converted && kslcom_convert(converted, code, got.data, got.format, w, h, 0)) {
            NetBuffer nb;
            net_library_buffer(converted, bytes, &nb);
            replace_buffer(f, &nb);
            fr->format = (got.format & ~KSLCOM_FORMAT_CODE_MASK) | code;
            fr->length = bytes;
        } else {
            mem_free(converted);
        }
    }
    lock(n);
    if (n->stream_state == 1)
        n->stream_state = KSN_STREAM_STATE_SIGNAL;
    unlock(n);
    return f;
}

/* Under the request lock: a frame of the running stream, started or
 * switched to the format asked for, or null. */
static NetFrame *streamed_grab(CapkitNetGrabber *n, uint32_t a, const CapkitRect *rect)
{
    static const CapkitRect whole;
    lock(n);
    uint32_t s = (a & 0xF0000000u) | net_stream_format_for(a);
    if (capkit_format_is_compressed(s))
        s &= ~KSLCOM_BOTTOM_UP;
    bool must_start = false, stop_old = false;
    if (s != n->stream_format) {
        event_reset(&n->frame_event);
        stop_old = n->stream_format != 0;
        n->stream_format = 0;
        must_start = true;
    }
    CapkitRect want = (!(a & KSLCOM_SCALE_MASK) && rect) ? *rect : whole;
    bool region_differs = memcmp(&want, &n->region, sizeof(want)) != 0;
    KSNClient *c = n->connection;
    unlock(n);
    if (stop_old)
        ksn_client_stop_stream(c);
    bool running = !must_start || net_start_stream(n, c, s);
    if (running) {
        if (region_differs)
            ksn_client_set_region(c, &want);
        lock(n);
        n->stream_format = s;
        event_reset(&n->frame_event);
    } else {
        lock(n);
    }
    NetFrame *f = NULL;
    if (n->stream_format == s) {
        n->region = want;
        if (queue_is_empty(&n->frames)) {
            int timeout = n->frame_timeout;
            unlock(n);
            event_timed_wait(&n->frame_event, timeout);
            lock(n);
        }
        QueueEntry *e = queue_pop(&n->frames);
        if (e) {
            f = (NetFrame *)(void *)((char *)e - offsetof(NetFrame, link));
            f->frame.format |= a & KSLCOM_SCALE_MASK;
            event_reset(&n->frame_event);
        }
    }
    unlock(n);
    return f ? finish_streamed(n, f, a, rect) : NULL;
}

CapkitFrame *net_grab_frame(CapkitGrabber *g, uint32_t a, const CapkitRect *rect)
{
    CapkitNetGrabber *n = net_of(g);
    if (!n)
        return NULL;
    lock(n);
    bool gone = n->lost && !(n->flags & NET_RECONNECT);
    unlock(n);
    if (gone || !net_begin_request(n))
        return NULL;
    lock(n);
    n->requested_format = (uint16_t)(a & KSLCOM_FORMAT_CODE_MASK);
    bool streamed = !n->single_grabs && (n->flags & NET_STREAM_MODE) && !(a & 0x40000000u) &&
                    n->stream_state == KSN_STREAM_STATE_SIGNAL;
    KSNClient *c = n->connection;
    unlock(n);
    NetFrame *f = streamed ? streamed_grab(n, a, rect) : NULL;
    if (!f)
        f = single_grab(n, c, a, rect);
    net_end_request(n);
    return f ? &f->frame : NULL;
}

/* The file backend: plays a recorded compressed frame stream, frame by
 * frame, from a file or standard input, as the product "Simulation". No
 * streaming thread: frames come from capkit_grab_frame only. */
#include <stdio.h>
#include <string.h>

#include "capkit_backend.h"
#include "clib/mem.h"
#include "clib/str.h"
#include "ksl_decoder.h"
#include "kslcom.h"

/* A record larger than this is taken for a damaged stream, not allocated. */
#define FILE_PAYLOAD_MAX (64u * 1024u * 1024u)

/* The common part has to stay the first member: file_of casts a CapkitGrabber pointer to this
   type, and capkit_file_open hands out &f->common as the handle. The decoder lives as long as the
   handle because it keeps the previous picture, to which the deltas of the next record are added. */
typedef struct CapkitFileGrabber {
    CapkitGrabber common;
    Stream *stream;
    uint8_t *header;
    /* True while header holds a record head whose payload is still unread in the stream. Detecting
       the mode sets it and grabbing a frame clears it, so asking for the mode does not cost a
       frame. */
    bool header_ready;
    KslDecoder *decoder;
    char *file_name;
} CapkitFileGrabber;

/* Declared ahead of its contents because file_of needs its address. */
static const CapkitBackendOps file_ops;

/* Each byte is widened before its shift; as a plain int, p[3] << 24 could run into the sign bit.
   The bytes 80 07 00 00 give 0x780, which is 1920. */
static uint32_t le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* The address of the ops table serves as the type tag. A null handle and a handle of another
   backend both give null, so the slots refuse them with one test. */
static CapkitFileGrabber *file_of(CapkitGrabber *g)
{
    return g && g->ops == &file_ops ? (CapkitFileGrabber *)g : NULL;
}

static void header_mode(const uint8_t *header, CapkitMode *mode)
{
    /* The KSL_WORD constants count 32-bit words, hence the factor 4; width, height and rate are
       three words in a row. */
    mode->width = (int32_t)le32(header + 4 * KSL_WORD_MODE);
    mode->height = (int32_t)le32(header + 4 * KSL_WORD_MODE + 4);
    mode->rate = (int32_t)le32(header + 4 * KSL_WORD_MODE + 8);
}

/* Under the lock: the next header, read unless one waits. */
static bool ensure_header(CapkitFileGrabber *f)
{
    /* A waiting header must not be read over: its payload comes next in the stream, and a second
       read would take payload bytes for a header. */
    if (f->header_ready)
        return true;
    if (!stream_read_all(f->stream, f->header, KSL_HEADER_SIZE))
        return false;
    f->header_ready = true;
    return true;
}

/* ---- Slots ------------------------------------------------------------- */

static CapkitGrabber *file_reopen(CapkitGrabber *g)
{
    CapkitFileGrabber *f = file_of(g);
    return f ? capkit_file_open(f->file_name) : NULL;
}

static bool file_same_device(CapkitGrabber *a, CapkitGrabber *b)
{
    CapkitFileGrabber *fa = file_of(a), *fb = file_of(b);
    return fa && fb && strcmp(fa->file_name, fb->file_name) == 0;
}

static const char *file_product_name(CapkitGrabber *g)
{
    return file_of(g) ? "File" : NULL;
}

static const char *file_bus_name(CapkitGrabber *g)
{
    CapkitFileGrabber *f = file_of(g);
    return f ? f->file_name : NULL;
}

static uint16_t file_product_type(CapkitGrabber *g)
{
    (void)g;
    return 0;
}

/* Looks at the next record without consuming it, so repeated calls give the same mode until a grab
   moves on. The lock covers the copy as well as the read, since a grab on another thread replaces
   the same header buffer. */
static bool file_detect_mode(CapkitGrabber *g, CapkitMode *mode)
{
    CapkitFileGrabber *f = file_of(g);
    if (!f)
        return false;
    bool locked = capkit_grabber_lock(g);
    bool ok = ensure_header(f);
    if (ok)
        header_mode(f->header, mode);
    if (locked)
        capkit_grabber_unlock(g);
    return ok;
}

static void file_current_mode(CapkitGrabber *g, CapkitMode *mode)
{
    if (!file_detect_mode(g, mode))
        memset(mode, 0, sizeof(*mode));
}

static bool file_get_property(CapkitGrabber *g, CapkitProperty *property, uint32_t id)
{
    if (!file_of(g))
        return false;
    CapkitPropertyValue *v = &property->value;
    switch (id) {
    case CAPKIT_PROPERTY_PRODUCT_ID:
        v->u16 = 0;
        return true;
    case 1:
    case 13:
    case 17:
        v->i32 = 0;
        return true;
    case 8:
        v->u32 = 1;
        return true;
    case 10:
        v->words[0] = 3;
        v->words[1] = 31;
        v->words[2] = 1;
        v->words[3] = 0;
        return true;
    case CAPKIT_PROPERTY_PRODUCT_NAME:
        /* The whole field is cleared first, so nothing of an earlier value stays behind the ten
           letters and their NUL. */
        memset(v->text, 0, sizeof(v->text));
        strcpy(v->text, "Simulation");
        return true;
    default:
        return false;
    }
}

/* A stored record decoded into m, or null (the record is then freed). */
static CapkitFrame *decode_record(CapkitFileGrabber *f, CapkitFrame *stored, uint32_t wanted)
{
    KslDecoder *d = f->decoder;
    uint32_t m = wanted & KSLCOM_FORMAT_CODE_MASK;
    /* When the decoder cannot produce the wanted format itself, it goes back to the stream's own
       layout and the caller converts afterwards. A compressed YUY2 stream asked for RGB16 becomes
       YUY2 here and RGB16 in capkit_frame_convert_in_place. */
    if (!ksl_decoder_set_output_format(d, stored->data, m)) {
        ksl_decoder_use_natural_output(d);
        m = ksl_decoder_natural_output(ksl_decoder_payload_format(d, stored->data));
    }
    /* The recorded region sets the size; the full mode is used when the region gives zero bytes. */
    uint32_t bytes = capkit_image_size(NULL, stored->crop.width, stored->crop.height, m);
    if (bytes == 0)
        bytes = capkit_image_size(NULL, stored->mode.width, stored->mode.height, m);
    /* The decoder refuses such a region anyway: refuse it before the header
     * sizes an allocation. */
    if (bytes >= KSL_IMAGE_MAX) {
        mem_free(stored);
        return NULL;
    }
    /* Frame and pixels share one block, with the pixels right behind the struct, so a single
       mem_free releases both. */
    CapkitFrame *out = mem_alloc_zeroed(sizeof(CapkitFrame) + bytes);
    if (!out) {
        mem_free(stored);
        return NULL;
    }
    out->data = (uint8_t *)(out + 1);
    out->size = bytes;
    out->crop = stored->crop;
    out->mode = stored->mode;
    out->status = stored->status;
    int64_t used = ksl_decoder_decode(d, stored->data, stored->length, out->data, bytes);
    /* Not earlier: the decoder reads the payload straight from the stored record. */
    mem_free(stored);
    /* Zero means the decoder refused the frame, a negative value that its packets were broken. */
    if (used <= 0) {
        mem_free(out);
        return NULL;
    }
    out->format = m;
    out->length = bytes;
    return out;
}

/* Takes the waiting or next header, reads its payload behind a copy of it, then decodes or
   converts towards the requested format. The recorded region is delivered whatever crop was asked
   for. The lock is held throughout, because stream position, header and decoder must advance
   together. */
static CapkitFrame *file_grab_frame(CapkitGrabber *g, uint32_t format, const CapkitRect *crop)
{
    (void)crop;
    CapkitFileGrabber *f = file_of(g);
    if (!f)
        return NULL;
    bool locked = capkit_grabber_lock(g);
    CapkitFrame *frame = NULL;
    if (!ensure_header(f))
        goto done;
    if (ksl_decoder_check_header(f->header) == 0) {
        f->header_ready = false; /* the next grab reads on */
        goto done;
    }
    uint32_t payload = le32(f->header + 4 * KSL_WORD_PAYLOAD);
    /* Tested before the sum below, which therefore stays small enough for 32 bits. */
    if (payload > FILE_PAYLOAD_MAX) {
        f->header_ready = false;
        goto done;
    }
    uint32_t record = KSL_HEADER_SIZE + payload;
    frame = mem_alloc_zeroed(sizeof(CapkitFrame) + record);
    /* header_ready stays set here, so the next grab tries the same record again. */
    if (!frame)
        goto done;
    frame->data = (uint8_t *)(frame + 1);
    frame->size = record;
    frame->format = le32(f->header + 4 * KSL_WORD_FORMAT);
    header_mode(f->header, &frame->mode);
    frame->crop.x = (int32_t)le32(f->header + 4 * KSL_WORD_REGION);
    frame->crop.y = (int32_t)le32(f->header + 4 * KSL_WORD_REGION + 4);
    frame->crop.width = (int32_t)le32(f->header + 4 * KSL_WORD_REGION + 8);
    frame->crop.height = (int32_t)le32(f->header + 4 * KSL_WORD_REGION + 12);
    frame->length = record;
    memcpy(frame->data, f->header, KSL_HEADER_SIZE);
    bool read = stream_read_all(f->stream, frame->data + KSL_HEADER_SIZE, payload);
    frame->status = read ? 0 : 1;
    /* The payload read has moved the stream on, so this header is spent whether or not the read
       succeeded. */
    f->header_ready = false;
    if (!read) {
        mem_free(frame);
        frame = NULL;
        goto done;
    }
    /* A caller that asks for a compressed format gets the record as stored, header included. */
    if (capkit_format_is_compressed(frame->format) && !capkit_format_is_compressed(format)) {
        frame = decode_record(f, frame, format);
        if (!frame)
            goto done;
    }
    /* Only the format codes are compared, without the flag bits. If the conversion is refused too,
       the frame is still delivered and its format field tells what it really holds. */
    if ((frame->format & KSLCOM_FORMAT_CODE_MASK) == (format & KSLCOM_FORMAT_CODE_MASK))
        frame->format = format;
    else if (capkit_frame_convert_in_place(frame, format))
        frame->format = format;
done:
    if (locked)
        capkit_grabber_unlock(g);
    return frame;
}

static void file_release_frame(CapkitGrabber *g, CapkitFrame *frame)
{
    if (file_of(g))
        mem_free(frame);
}

static void file_destroy(CapkitGrabber *g)
{
    CapkitFileGrabber *f = file_of(g);
    if (!f)
        return;
    /* The members go first and the common part after them; f itself must be last, since the lock
       and caches that capkit_grabber_deinit tears down lie inside it. */
    mem_free(f->header);
    stream_detach(f->stream);
    stream_delete(f->stream);
    ksl_decoder_destroy(f->decoder);
    mem_free(f->file_name);
    capkit_grabber_deinit(g);
    mem_free(f);
}

static const CapkitBackendOps file_ops = {
    .reopen = file_reopen,
    .same_device = file_same_device,
    .product_name = file_product_name,
    .bus_name = file_bus_name,
    .product_type = file_product_type,
    .current_mode = file_current_mode,
    .detect_mode = file_detect_mode,
    .get_property = file_get_property,
    .grab_frame = file_grab_frame,
    .release_frame = file_release_frame,
    .destroy = file_destroy,
};

/* ---- Opening ----------------------------------------------------------- */

CapkitGrabber *capkit_file_open(const char *path)
{
    if (!path)
        return NULL;
    bool is_stdin = strcmp(path, "-") == 0;
    const char *name = is_stdin ? "stdin" : path;
    Stream *stream = is_stdin ? stream_open_stdio(stdin, "stdin") : stream_open(path, "r", NULL);
    if (!stream)
        return NULL;
    CapkitFileGrabber *f = mem_alloc_zeroed(sizeof(*f));
    if (!f)
        goto err_handle;
    if (!capkit_grabber_init(&f->common, &file_ops, CAPKIT_KIND_FILE))
        goto err_common;
    /* Has to follow capkit_grabber_init, which clears the common part. With a nonzero hash stored
       here, capkit_get_id_hash answers from it and does not form a unique id. */
    f->common.id_hash = capkit_string_hash(name);
    f->stream = stream;
    f->file_name = str_dup(name);
    f->decoder = ksl_decoder_create();
    f->header = mem_alloc_zeroed(KSL_HEADER_SIZE);
    /* One test covers three allocations. The struct was zeroed and each field is assigned by now,
       so the error path can free all three, null or not. */
    if (!f->file_name || !f->decoder || !f->header)
        goto err_members;
    return &f->common;

/* The labels undo the steps in reverse order and fall through. The stream is released through the
   local variable, which also serves the exits taken before f->stream was set. */
err_members:
    mem_free(f->header);
    ksl_decoder_destroy(f->decoder);
    mem_free(f->file_name);
    capkit_grabber_deinit(&f->common);
err_common:
    mem_free(f);
err_handle:
    stream_detach(stream);
    stream_delete(stream);
    return NULL;
}

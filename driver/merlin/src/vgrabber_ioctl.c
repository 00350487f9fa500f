/* The video grabber's ioctls (grab parameters, the mode, every grab
 * request form, capture parameters, RGB calibration, front-end ranges and
 * protocol information), its property keys and the input's EDID memory. */
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/capability.h>
#include <linux/bug.h>
#include <merlin/board.h>
#include <merlin/grabber.h>
#include <merlin/vgrabber.h>
#include <merlin/videomode.h>
#include <merlin/adc.h>
#include <merlin/grab_io.h>
#include <merlin/grab_protocol.h>
#include <merlin/i2c.h>
#include <merlin/os.h>
#include <merlin/log.h>
#include <kestrel_ioctl.h>

/* The override bits live in vga_params.gp_flags. While one is set, the matching user_ value
   replaces the computed one; clearing it goes back to the computed value. */
#define GP_OVERRIDE_HSHIFT 0x100u
#define GP_OVERRIDE_PHASE 0x200u
#define GP_OVERRIDE_LEVELS 0x400u
#define GP_OVERRIDE_VSHIFT 0x800u
#define GP_OVERRIDE_PLL 0x1000u
/* The four bits a caller may flip through grab_flags. GP_INVERT_FIELDS is one of them; the
   override bits lie outside this mask. */
#define GP_USER_FLAGS 0xF0000u
#define GP_INVERT_FIELDS 0x80000u
#define OUTPUT_YCRCB 0x4u
#define OUTPUT_FIELDS_INVERTED 0x8u
#define CAP_HSYNC_THRESHOLD 0x1000u
#define CAP_VSYNC_THRESHOLD 0x2000u
#define CAP_DOWNSCALER 0x40000u
#define MEASURE_NEVER S64_MIN
/* Smallest s64, so it compares as earlier than any clock reading. It is a marker to compare with,
   not a time to subtract: a non-negative time minus S64_MIN overflows. */
#define TUNE_NOW S64_MIN
#define GP_RETRY_MS 250
#define EDID_BYTES 256
#define EDID_HALF 128
/* Also the size of the stack buffer in edid_write_one, so edid_chunk must not return more than
   this. */
#define EDID_CHUNK_MAX 8
#define EDID_READ_BUDGET_MS 50
#define EDID_WRITE_TRIES 4
#define PHASE_MAX 31
#define OFFSET_MAX 63
#define NOISE_FILTER_MAX 5
#define REPORT_VERSION { 3, 31, 1 }

/* Property keys of the video grabber. */
enum {
    KEY_MEASUREMENT = 5,
    KEY_RESET = 6,
    KEY_NOISE_FILTER_PRESENT = 8,
    KEY_RANGES = 9,
    KEY_EDID_128 = 11,
    KEY_MODE_ENTRY = 14,
    KEY_CURRENT_MODE = 15,
    KEY_MEASURE_INTERVAL = 16,
    KEY_TUNE_INTERVAL = 19,
    KEY_MEASURE_STATUS = 22,
    KEY_DVI_MODE = 23,
    KEY_NOISE_FILTER = 24,
    KEY_HSYNC_THRESHOLD = 25,
    KEY_VSYNC_THRESHOLD = 26,
    KEY_VIDEO_FORMAT = 31,
    KEY_EDID_256 = 34,
    KEY_TIMESTAMP = 43,
    KEY_DOWNSCALER = 44,
};

/* Front-end controls. */
#define CONTROL_VIDEO_FORMAT 0
#define CONTROL_DVI_MODE 1
#define CONTROL_ALL_FORMATS 2

/* Valid only for a grabber embedded as the base of a struct vgrabber; nothing here checks that. */
static struct vgrabber *vgrabber_of(struct grabber *g)
{
    return container_of(g, struct vgrabber, base);
}

/* A capability counts when either the grabber or its board has it. A grabber without a board
   contributes only its own bits. */
static u32 combined_caps(struct vgrabber *g)
{
    return g->base.caps | (g->base.board ? g->base.board->flags : 0);
}

/* NULL when no protocol is attached, so callers test the result before reading its fields. */
static const struct grab_protocol_type *protocol_type(struct vgrabber *g)
{
    return g->protocol ? g->protocol->type : NULL;
}

/* The put and get helpers go byte by byte, low byte first, because record fields can sit at odd
   offsets such as 199. 0x0280 is stored as 80 02. */
static void put16(u8 *p, u16 v)
{
    p[0] = (u8)v;
    p[1] = (u8)(v >> 8);
}

static void put32(u8 *p, u32 v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (u8)(v >> (8 * i));
}

static u32 get32(const u8 *p)
{
    /* The casts come before the shifts so that a top byte of 0x80 or more is not shifted into the
       sign bit of an int. */
    return p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}

static u64 get64(const u8 *p)
{
    return get32(p) | (u64)get32(p + 4) << 32;
}

static void put64(u8 *p, u64 v)
{
    put32(p, (u32)v);
    put32(p + 4, (u32)(v >> 32));
}

/* ---- grab parameters */

s32 vgrabber_standard_hstart(struct vgrabber *g, const struct videomode *m, s32 *sbase, s32 *lead)
{
    /* A non-zero entry 13 in the converter's ranges replaces the sync width as the base of the
       horizontal start. */
    s16 fixed = g->adc && g->adc->desc ? g->adc->desc->ranges[13] : 0;

    *sbase = fixed ? fixed : m->hsync;
    *lead = g->adc && g->adc->state ? m->hsync : 0;
    /* With hsync 96, hbp 48, no fixed base and no converter state this gives 96 + 48 + 0 = 144;
       with converter state the lead adds another 96, giving 240. Base and lead are also handed
       back because adjustment_ranges needs them separately. */
    return *sbase + m->hbp + *lead;
}

/* The sync lines count only for positive vsync: with vbp 33 and vsync 2 the result is 35,
   otherwise 33. */
static s32 standard_vstart(const struct videomode *m)
{
    return m->vbp + ((m->flags & VIDEOMODE_VSYNC_POSITIVE) ? m->vsync : 0);
}

/* Fits detection to the callback form vgrabber_perform_io takes; the argument is unused. */
static int refresh_io(struct vgrabber *g, void *arg)
{
    return vgrabber_detect_video_mode(g);
}

/* Reports each parameter as the user's override if its bit is set, otherwise as the distance of
   the current value from the mode's standard timing. A non-zero refresh measures and tunes first
   when needed. */
int vgrabber_get_grabparams(struct vgrabber *g, CapkitGrabParams *gp, int refresh)
{
    struct vga_params *p = &g->params;
    const struct videomode *m = &p->mode;
    u32 gf;
    s32 sbase, lead;

    if (refresh) {
        if (vgrabber_mode_detection_needed(g)) {
            /* Only these two errors end the call. After any other detection failure the answer is
               built from the parameters already held. */
            int rc = vgrabber_perform_io(refresh_io, g, NULL);
            if (rc == -ENXIO || rc == -ENODEV)
                return rc;
        }
        vgrabber_adjust_grab_params(g, os_get_time());
    }
    /* Read after the refresh, so that it shows the flags as detection and tuning left them. */
    gf = p->gp_flags;
    /* The ioctl copies the whole structure to the caller, so no byte may keep old stack contents. */
    memset(gp, 0, sizeof(*gp));
    if (gf & GP_OVERRIDE_LEVELS) {
        memcpy(gp->gain, p->user_gain, 3);
        memcpy(gp->offset, p->user_offset, 3);
    } else {
        memcpy(gp->gain, p->gain, 3);
        memcpy(gp->offset, p->offset, 3);
    }
    gp->phase = (gf & GP_OVERRIDE_PHASE) ? p->user_phase : p->phase;
    /* The PLL value is the difference between the sampled line and the mode's nominal one. For 640
       + 16 + 96 + 48 = 800, an htotal of 802 gives 2; the signed cast lets 798 give -2. */
    gp->pll = (gf & GP_OVERRIDE_PLL) ? p->user_pll : (s32)p->htotal - (m->width + m->hfp + m->hsync + m->hbp);
    /* With a standard start of 144, an hstart of 150 is reported as a shift of 6. */
    gp->hshift = (gf & GP_OVERRIDE_HSHIFT) ? p->user_hshift
                                           : (s32)p->hstart - vgrabber_standard_hstart(g, m, &sbase, &lead);
    gp->vshift = (gf & GP_OVERRIDE_VSHIFT) ? p->user_vshift : (s32)p->vstart - standard_vstart(m);
    /* The flags name the overrides in force, so handing this structure back to
       vgrabber_set_grabparams keeps the same set instead of dropping them. */
    gp->flags = KESTREL_GP_GRAB_FLAGS | ((gf & GP_OVERRIDE_HSHIFT) ? KESTREL_GP_HSHIFT : 0) |
                ((gf & GP_OVERRIDE_PHASE) ? KESTREL_GP_PHASE : 0) |
                ((gf & GP_OVERRIDE_LEVELS) ? KESTREL_GP_GAINS_OFFSETS : 0) |
                ((gf & GP_OVERRIDE_VSHIFT) ? KESTREL_GP_VSHIFT : 0) | ((gf & GP_OVERRIDE_PLL) ? KESTREL_GP_PLL : 0);
    gp->grab_flags = gf & GP_USER_FLAGS;
    gp->grab_flags_mask = GP_USER_FLAGS;
    return 0;
}

/* One override: 1 when it changed. */
static int set_override(u32 *gf, u32 bit, int wanted, s32 *stored, s32 value)
{
    /* Setting a clear bit counts as a change even if the stored value is equal, because the
       parameter then moves from its computed value to the user's. */
    if (wanted && (!(*gf & bit) || *stored != value)) {
        *stored = value;
        *gf |= bit;
        return 1;
    }
    /* Only the bit goes; the stored value remains but has no effect while the bit is clear. */
    if (!wanted && (*gf & bit)) {
        *gf &= ~bit;
        return 1;
    }
    return 0;
}

/* A request describes the full set of overrides: a parameter whose flag is absent loses its
   override rather than keeping it. Only the grab flags are left alone when their flag is absent. */
void vgrabber_set_grabparams(struct vgrabber *g, const CapkitGrabParams *gp)
{
    struct vga_params *p = &g->params;
    u32 gf = p->gp_flags, f = gp->flags;
    int changed = 0, levels_changed = 0;
    /* Working copies in s32, since set_override takes an s32 pointer and user_phase is a single
       byte. */
    s32 hshift = p->user_hshift, vshift = p->user_vshift, phase = p->user_phase, pll = p->user_pll;

    /* Both range checks stand before the first store, so a request with a bad phase or offset
       changes nothing at all. */
    if ((f & KESTREL_GP_PHASE) && gp->phase > PHASE_MAX)
        return;
    if (f & KESTREL_GP_GAINS_OFFSETS)
        for (int i = 0; i < 3; i++)
            if (gp->offset[i] > OFFSET_MAX)
                return;

    changed |= set_override(&gf, GP_OVERRIDE_HSHIFT, f & KESTREL_GP_HSHIFT, &hshift, gp->hshift);
    changed |= set_override(&gf, GP_OVERRIDE_VSHIFT, f & KESTREL_GP_VSHIFT, &vshift, gp->vshift);
    changed |= set_override(&gf, GP_OVERRIDE_PHASE, f & KESTREL_GP_PHASE, &phase, gp->phase);
    changed |= set_override(&gf, GP_OVERRIDE_PLL, f & KESTREL_GP_PLL, &pll, gp->pll);
    p->user_hshift = hshift;
    p->user_vshift = vshift;
    p->user_phase = (u8)phase;
    p->user_pll = pll;

    if (f & KESTREL_GP_GAINS_OFFSETS) {
        /* Gains and offsets share one override bit, so the six bytes are compared and replaced as
           a unit. */
        if (!(gf & GP_OVERRIDE_LEVELS) || memcmp(p->user_gain, gp->gain, 3) || memcmp(p->user_offset, gp->offset, 3)) {
            memcpy(p->user_gain, gp->gain, 3);
            memcpy(p->user_offset, gp->offset, 3);
            gf |= GP_OVERRIDE_LEVELS;
            levels_changed = 1;
        }
    } else if (gf & GP_OVERRIDE_LEVELS) {
        gf &= ~GP_OVERRIDE_LEVELS;
        levels_changed = 1;
    }
    changed |= levels_changed;
    p->gp_flags = gf;

    if (f & KESTREL_GP_GRAB_FLAGS) {
        /* The XOR keeps only the permitted bits that really differ. With flags 0x10000, a request
           of 0x80000 and a mask of 0x80000, the result is 0x80000 and the flags become 0x90000;
           bit 0x10000 stays because the mask does not cover it. */
        u32 mask = gp->grab_flags_mask & GP_USER_FLAGS & (gp->grab_flags ^ gf);
        if (mask) {
            p->gp_flags = gf = (gf & ~mask) | (gp->grab_flags & mask);
            changed = 1;
        }
        gp_update_ycrgb_flags(p);
        if (p->mode.flags & VIDEOMODE_INTERLACED) {
            /* The detected field order and the user's inversion cancel out: the output is marked
               inverted when exactly one of them is set. */
            int inverted = !!(p->mode.flags & VIDEOMODE_FIELD_ORDER) ^ !!(gf & GP_INVERT_FIELDS);
            p->output_flags = (u8)((p->output_flags & ~OUTPUT_FIELDS_INVERTED) | (inverted ? OUTPUT_FIELDS_INVERTED : 0));
        }
    }
    /* Tuning state reached with the old values no longer applies, so it is dropped along with
       marking the parameters dirty. An identical request leaves a finished tuning in place. */
    if (changed) {
        g->params_dirty = 1;
        g->pll_tuned = 0;
        g->adapt_next = TUNE_NOW;
        g->adapt_fitness = 0;
    }
}

/* ---- EDID */

static int edid_chunk(struct vgrabber *g)
{
    u32 n = g->edid_chunk;
    /* Clamped to 1..8. A chunk of 0 would keep the EDID loops from advancing, and one above 8
       would overrun the compare buffer in edid_write_one. */
    return n < 1 ? 1 : n > EDID_CHUNK_MAX ? EDID_CHUNK_MAX : (int)n;
}

/* Reads from the first EDID address only, without retries; a failure part way leaves the earlier
   bytes in the buffer. The memory offset is one byte, so a length above 256 would start again from
   offset 0. */
int vgrabber_get_EDID(struct vgrabber *g, u8 *buffer, u32 length)
{
    u8 addr = g->edid_addr[0];
    u32 chunk = (u32)edid_chunk(g);

    if (!addr)
        return -EINVAL;
    vgrabber_select(g);
    for (u32 at = 0; at < length; at += chunk) {
        /* The last read is cut to what is left: with a chunk of 3 and a length of 128, the read at
           126 takes 2 bytes. */
        int rc = i2c_read(g->base.board, addr, (u8)at, buffer + at, min(chunk, length - at));
        if (rc < 0)
            return rc;
    }
    return 0;
}

/* A read that may meet the memory busy with its write cycle. */
static int edid_read_retry(struct vgrabber *g, u8 addr, u32 at, u8 *out, u32 n)
{
    s64 start = os_get_time();
    u32 delay = g->edid_write_delay ? g->edid_write_delay : 1;
    int rc;

    /* The clock is looked at only after a failed read, so at least one attempt is made. The last
       pause and read may run past the budget. */
    while ((rc = i2c_read(g->base.board, addr, (u8)at, out, n)) < 0 && os_get_time() - start < EDID_READ_BUDGET_MS)
        os_sleep(delay);
    return rc;
}

/* Works chunk by chunk: read, compare, write only on a difference, then read back. Writing
   contents the memory already holds causes no write cycle. */
static int edid_write_one(struct vgrabber *g, u8 addr, const u8 *data)
{
    u32 chunk = (u32)edid_chunk(g), delay = g->edid_write_delay ? g->edid_write_delay : 1;
    u8 now[EDID_CHUNK_MAX];

    for (u32 at = 0; at < EDID_BYTES; at += chunk) {
        u32 n = min(chunk, (u32)EDID_BYTES - at);
        int rc = edid_read_retry(g, addr, at, now, n), tries;

        if (rc < 0)
            return rc;
        /* Allows four writes per chunk, each checked by reading back. If the data still differs
           after the fourth, the write ends with -EPIPE and earlier chunks stay changed. */
        for (tries = 0; memcmp(now, data + at, n); tries++) {
            if (tries == EDID_WRITE_TRIES)
                return -EPIPE;
            memcpy(now, data + at, n);
            rc = i2c_write(g->base.board, addr, (u8)at, now, n);
            if (rc < 0)
                return rc;
            /* Gives the memory time for its write cycle before the read back; edid_read_retry
               covers a cycle that takes longer. */
            os_sleep(delay);
            rc = edid_read_retry(g, addr, at, now, n);
            if (rc < 0)
                return rc;
        }
    }
    return 0;
}

/* Puts the same EDID_BYTES bytes into each memory present, so data must always hold the full 256
   bytes. A zero address means there is no memory at that place. */
int vgrabber_write_EDID(struct vgrabber *g, const u8 *data)
{
    int rc = 0;

    if (!g->edid_addr[0] && !g->edid_addr[1])
        return -EINVAL;
    vgrabber_select(g);
    if (g->edid_addr[0])
        rc = edid_write_one(g, g->edid_addr[0], data);
    /* The second memory is touched only if the first succeeded. An error here leaves the first one
       already updated. */
    if (rc >= 0 && g->edid_addr[1])
        rc = edid_write_one(g, g->edid_addr[1], data);
    return rc;
}

/* ---- properties */

static int ensure_mode(struct vgrabber *g)
{
    /* Measures only when the held mode is out of date, unlike KEY_MEASUREMENT, which measures on
       every call. */
    return vgrabber_mode_detection_needed(g) ? vgrabber_detect_video_mode(g) : 0;
}

/* Builds a packed record: fixed fields up to byte 21, the raw measurement from 22, then the
   optional board status and unique id. The position after the last part decides the length byte. */
static void measurement_report(struct vgrabber *g, CapkitProperty *record)
{
    static const u8 version[3] = REPORT_VERSION;
    struct vga_params *p = &g->params;
    struct board *board = g->base.board;
    u8 *rec = (u8 *)record, id[8];
    /* raw_length is limited to the array, so the copy below cannot read past it. */
    u32 n = min_t(u32, p->raw_length, sizeof p->raw), at;

    memcpy(rec + 5, version, sizeof version);
    put16(rec + 8, (u16)board->product_id);
    put16(rec + 10, p->mode.width);
    put16(rec + 12, p->mode.height);
    put32(rec + 14, p->vfreq);
    put32(rec + 18, p->measure_status);
    memcpy(rec + 22, p->raw, n);
    at = 22 + n;
    /* At the limit of n = 233 the status word fills bytes 255 to 258, and with it the length comes
       to 255, the most the length byte can hold. */
    if ((board->flags & BOARD_FLAG_UNIQUE_ID) && n < 234) {
        /* High byte first, unlike the other numbers in the record: 0x12345678 becomes 12 34 56 78. */
        for (int i = 0; i < 4; i++)
            rec[at + i] = (u8)(board->status >> (24 - 8 * i));
        at += 4;
        /* An id that does not fit or cannot be read is left out, and the length then does not
           count it. */
        if (at + sizeof id <= sizeof(*record) && board_read_unique_id(board, id, 0) == 0) {
            memcpy(rec + at, id, sizeof id);
            at += sizeof id;
        }
    }
    /* Counts from this byte itself: with no raw data and no board fields, at is 22 and the length
       is 18. */
    rec[4] = (u8)(at - 4);
}

/* Adds a tenth as margin and truncates toward zero, so 35 becomes 38 and -35 becomes -38. */
static s16 widened(s32 v)
{
    return (s16)(v * 110 / 100);
}

static void put_range(u8 *rec, u32 at, s32 lo, s32 hi)
{
    put16(rec + at, (u16)widened(lo));
    put16(rec + at + 2, (u16)widened(hi));
}

static void adjustment_ranges(struct vgrabber *g, CapkitProperty *record)
{
    struct vga_params *p = &g->params;
    const struct videomode *m = &p->mode;
    u8 *rec = (u8 *)record;

    /* A digital input returns straight after this, so its ranges read as zeros. */
    memset(record->value.bytes, 0, 32);
    if (p->measure_status & ADC_MODE_DIGITAL)
        return;
    /* 31 and 63 are the limits vgrabber_set_grabparams enforces as PHASE_MAX and OFFSET_MAX;
       change them together. */
    put32(rec + 8, 31);
    put16(rec + 16, 0);
    put16(rec + 18, 31);
    put16(rec + 20, 0);
    put16(rec + 22, 63);
    put16(rec + 24, 0);
    put16(rec + 26, 255);
    /* Without a mode size there is no timing to derive limits from, and the division below could
       be by zero, so fixed ranges are given. */
    if (!m->width || !m->height) {
        put16(rec + 12, (u16)-100);
        put16(rec + 14, 100);
        put16(rec + 28, (u16)-80);
        put16(rec + 30, 80);
        put16(rec + 32, (u16)-100);
        put16(rec + 34, 100);
        return;
    }
    {
        s32 blank = m->hfp + m->hsync + m->hbp, vstd = standard_vstart(m), sbase, lead;
        s32 hstd = vgrabber_standard_hstart(g, m, &sbase, &lead);
        /* The blanking scaled by its own share of the line: 16 + 96 + 48 = 160 blank pixels beside
           640 active ones give 160 * 160 / 800 = 32. */
        s32 q = blank * blank / (blank + m->width);

        put_range(rec, 28, -vstd, vstd);
        put_range(rec, 32, -blank, blank);
        /* Continuing that mode with a standard start of 144, a base of 96 and no lead, the range
           is -(32 + 144) = -176 to 96 + 16 + 32 - 96 = 48, which put_range widens to -193 and 52. */
        put_range(rec, 12, -(q + hstd), m->hsync + m->hfp + q - sbase - lead);
    }
}

static int edid_get(struct vgrabber *g, CapkitProperty *record, u32 length)
{
    return vgrabber_get_EDID(g, record->value.bytes, length);
}

static int edid_set(struct vgrabber *g, CapkitProperty *record, u32 length)
{
    u8 data[EDID_BYTES];

    /* It changes what the input tells every source plugged into it. */
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    /* vgrabber_write_EDID takes 256 bytes, so after a 128-byte request the upper half of the
       memory holds 0xFF. */
    memset(data, 0xFF, sizeof data);
    memcpy(data, record->value.bytes, length);
    return vgrabber_write_EDID(g, data);
}

int vgrabber_get_all_video_formats(struct vgrabber *g, u32 *formats)
{
    return adc_property_get(g->adc, CONTROL_ALL_FORMATS, formats);
}

/* Keys not handled here go on to the common grabber code. Plain values sit in record->value;
   structured ones are laid out by byte offset from the start of the record. */
int vgrabber_get_property_fn(struct grabber *grabber, CapkitProperty *record)
{
    struct vgrabber *g = vgrabber_of(grabber);
    const struct grab_protocol_type *t = protocol_type(g);
    struct vga_params *p = &g->params;
    u8 *rec = (u8 *)record;
    u32 v, index;
    int rc;

    switch (record->id) {
    case KEY_MEASUREMENT:
        /* The result is ignored on purpose of the report: it is filled from the held parameters
           even when detection fails, with measure_status among them. */
        vgrabber_detect_video_mode(g);
        measurement_report(g, record);
        return 0;
    case KEY_NOISE_FILTER_PRESENT:
        record->value.u32 = t && (t->flags & GRAB_PROTOCOL_NOISE_FILTER) ? 1 : 0;
        return 0;
    case KEY_RANGES:
        adjustment_ranges(g, record);
        return 0;
    case KEY_EDID_128:
        return edid_get(g, record, EDID_HALF);
    case KEY_EDID_256:
        return edid_get(g, record, EDID_BYTES);
    case KEY_MODE_ENTRY:
        index = get32(rec + 4);
        /* The index comes from the caller, so it is checked against the table before use. */
        if (!g->modes || index >= g->mode_count)
            return -EINVAL;
        memcpy(rec + 8, &g->modes[index], sizeof(struct videomode));
        return 0;
    case KEY_CURRENT_MODE:
        memcpy(rec + 4, &p->mode, sizeof p->mode);
        return 0;
    case KEY_MEASURE_INTERVAL:
        record->value.u32 = g->measure_interval;
        return 0;
    case KEY_TUNE_INTERVAL:
        record->value.u32 = g->tune_interval;
        return 0;
    case KEY_MEASURE_STATUS:
        ensure_mode(g);
        record->value.u32 = p->measure_status;
        return 0;
    case KEY_DVI_MODE:
        rc = adc_property_get(g->adc, CONTROL_DVI_MODE, &v);
        /* v is copied only on success, because a failed read may not have set it. */
        if (rc >= 0)
            record->value.u32 = v;
        return rc;
    case KEY_NOISE_FILTER:
        /* Refused where KEY_NOISE_FILTER_PRESENT answers 0, so a caller can ask that key first. */
        if (!t || !(t->flags & GRAB_PROTOCOL_NOISE_FILTER))
            return -EINVAL;
        record->value.u32 = p->noise_filter;
        return 0;
    case KEY_HSYNC_THRESHOLD:
    case KEY_VSYNC_THRESHOLD: {
        int h = record->id == KEY_HSYNC_THRESHOLD;
        if (!(combined_caps(g) & (h ? CAP_HSYNC_THRESHOLD : CAP_VSYNC_THRESHOLD)))
            return -EINVAL;
        record->value.u8 = h ? p->hsync_threshold : p->vsync_threshold;
        return 0;
    }
    case KEY_VIDEO_FORMAT:
        rc = adc_property_get(g->adc, CONTROL_VIDEO_FORMAT, &v);
        /* On failure the record gets all ones as well as the error being returned. */
        record->value.u32 = rc < 0 ? 0xFFFFFFFFu : v;
        return rc < 0 ? rc : 0;
    case KEY_TIMESTAMP: {
        const struct frame_stamp *s = &g->stamp;
        const u32 words[9] = { s->enable, s->mode, s->start, s->x, s->y, s->cell, s->fill, s->grey_chroma, s->bits };
        /* The nine words fill bytes 4 to 39, which is why the 64-bit value follows at 40.
           set_timestamp reads the same nine words back. */
        for (int i = 0; i < 9; i++)
            put32(rec + 4 + 4 * i, words[i]);
        put64(rec + 40, s->value);
        return 0;
    }
    case KEY_DOWNSCALER:
        if (!(combined_caps(g) & CAP_DOWNSCALER))
            return -EINVAL;
        record->value.u32 = g->downscale_mode;
        return 0;
    }
    return grabber_common_get_property(grabber, record);
}

static int set_timestamp(struct vgrabber *g, const u8 *rec)
{
    struct frame_stamp s;
    u32 w, h, words[9];

    for (int i = 0; i < 9; i++)
        words[i] = get32(rec + 4 + 4 * i);
    /* words[2] is used twice: as the start and, at the end, as the first running value, so setting
       the stamp restarts its count. */
    s = (struct frame_stamp){ words[0], words[1], words[2], words[3], words[4], words[5], words[6], words[7],
                              words[8], words[2] };
    /* The grid must be able to lie inside a frame: its cells and corner
     * stay in the largest frame, so no edge or row buffer can wrap. */
    vgrabber_get_max_frame(g, &w, &h);
    /* The product is formed in 64 bits: a cell of 0x20000000 times 8 would wrap to 0 in 32 bits
       and pass. In a 1920 by 1200 frame the largest cell is 150. The old stamp stays in force on a
       refusal. */
    if ((u64)s.cell * 8 > min(w, h) || s.x > w || s.y > h)
        return -EINVAL;
    g->stamp = s;
    return 0;
}

int vgrabber_set_property_fn(struct grabber *grabber, CapkitProperty *record)
{
    struct vgrabber *g = vgrabber_of(grabber);
    struct vga_params *p = &g->params;
    u8 *rec = (u8 *)record;
    u32 v = record->value.u32;
    int rc;

    switch (record->id) {
    case KEY_RESET:
        if (!g->adc || !g->adc->desc || !g->adc->desc->reset)
            return -EINVAL;
        return adc_reset(g->adc, v);
    case KEY_EDID_128:
        return edid_set(g, record, EDID_HALF);
    case KEY_EDID_256:
        return edid_set(g, record, EDID_BYTES);
    case KEY_MODE_ENTRY: {
        struct videomode entry;
        /* Same layout as the read side: the index at byte 4 and the mode from byte 8. */
        memcpy(&entry, rec + 8, sizeof entry);
        return vgrabber_set_vgamode(g, get32(rec + 4), &entry);
    }
    case KEY_MEASURE_INTERVAL:
        g->measure_interval = v;
        return 0;
    case KEY_TUNE_INTERVAL:
        if (v == g->tune_interval)
            return 0;
        /* If the running period had moved away from the configured interval, the next tuning is
           made due at once; otherwise its planned time is kept. */
        if (g->adapt_period != g->tune_interval)
            g->adapt_next = TUNE_NOW;
        g->tune_interval = v;
        g->adapt_period = v;
        return 0;
    case KEY_DVI_MODE:
        if (v > 2)
            return -EINVAL;
        rc = adc_property_set(g->adc, CONTROL_DVI_MODE, v);
        if (rc < 0)
            return rc;
        g->params_dirty = 1;
        /* A result of 1 with a digital mode active discards the time of the last measurement, so
           the held mode no longer passes for a recent one. */
        if (rc == 1 && (p->mode.flags & VIDEOMODE_DIGITAL))
            p->measure_time = MEASURE_NEVER;
        return 0;
    case KEY_NOISE_FILTER:
        if (v > NOISE_FILTER_MAX)
            return -EINVAL;
        p->noise_filter = (u8)v;
        g->params_dirty = 1;
        return 0;
    case KEY_HSYNC_THRESHOLD:
    case KEY_VSYNC_THRESHOLD: {
        int h = record->id == KEY_HSYNC_THRESHOLD;
        /* The pointer picks the field, so both thresholds share the check, the comparison and the
           update. */
        u8 *at = h ? &p->hsync_threshold : &p->vsync_threshold;
        if (!(combined_caps(g) & (h ? CAP_HSYNC_THRESHOLD : CAP_VSYNC_THRESHOLD)))
            return -EINVAL;
        if (*at != record->value.u8) {
            *at = record->value.u8;
            g->params_dirty = 1;
            /* A changed threshold is applied at once instead of only being marked dirty; an
               unchanged one does not touch the parameters. */
            vgrabber_apply_vga_params(g);
        }
        return 0;
    }
    case KEY_VIDEO_FORMAT:
        if (v > 1)
            return -EINVAL;
        rc = adc_property_set(g->adc, CONTROL_VIDEO_FORMAT, v);
        /* Positive results, which KEY_DVI_MODE makes use of, are turned into plain success here. */
        return rc < 0 ? rc : 0;
    case KEY_TIMESTAMP:
        return set_timestamp(g, rec);
    case KEY_DOWNSCALER:
        if (!(combined_caps(g) & CAP_DOWNSCALER))
            return -EINVAL;
        g->downscale_mode = v;
        return 0;
    }
    return grabber_common_set_property(grabber, record);
}

/* ---- the ioctls */

static int grab_plain(struct vgrabber *g, void *payload, int wide)
{
    struct grab_request r = { 0 };
    KestrelGrab32 *n = payload;
    KestrelGrab *w = payload;
    /* Both record forms are served by one body; only the width of the buffer address sets them
       apart. */
    u32 *width = wide ? &w->width : &n->width, *height = wide ? &w->height : &n->height;
    int rc;

    r.buffer = wide ? (u64)(unsigned long)w->buffer : n->buffer;
    r.buffer_size = wide ? w->buffer_size : n->buffer_size;
    r.format = wide ? w->format : n->format;
    /* With scaling, width and height are input, the wanted size; without it they are output and
       receive the mode's size after the grab. */
    if (r.format & GRAB_FORMAT_SCALE_MASK) {
        r.crop.width = *width;
        r.crop.height = *height;
    }
    rc = ioctl_grabframe_user(g, &r);
    /* A non-zero status zeroes the size too, even when the call itself returned no error. */
    if (rc < 0 || r.status) {
        *width = 0;
        *height = 0;
    } else if (!(r.format & GRAB_FORMAT_SCALE_MASK)) {
        *width = r.mode_width;
        *height = r.mode_height;
    }
    return rc;
}

static int grab_crop(struct vgrabber *g, void *payload, int wide)
{
    struct grab_request r = { 0 };
    KestrelGrab2_32 *n = payload;
    u8 *w = payload; /* the 52-byte record: the address, then n's fields from buffer_size on */
    /* The wide address takes 8 bytes instead of 4, so the fields start at 8 rather than 4 and the
       record grows from 48 to 52 bytes. From here on both forms share the same offsets. */
    u8 *fields = wide ? w + 8 : (u8 *)payload + 4;
    int rc;

    BUILD_BUG_ON(sizeof(KestrelGrab2_32) != 48);
    r.buffer = wide ? get64(w) : n->buffer;
    r.buffer_size = get32(fields);
    r.format = get32(fields + 4);
    r.crop.x = (s32)get32(fields + 8);
    r.crop.y = (s32)get32(fields + 12);
    r.crop.width = get32(fields + 16);
    r.crop.height = get32(fields + 20);
    rc = ioctl_grabframe_user(g, &r);
    /* Written back on failure too, so the caller can see the status and the crop as the grab left
       it. */
    put32(fields + 8, (u32)r.crop.x);
    put32(fields + 12, (u32)r.crop.y);
    put32(fields + 16, r.crop.width);
    put32(fields + 20, r.crop.height);
    put32(fields + 24, r.mode_width);
    put32(fields + 28, r.mode_height);
    put32(fields + 32, r.mode_vfreq);
    put32(fields + 36, r.image_length);
    put32(fields + 40, r.status);
    return rc;
}

static int grab_ext(struct vgrabber *g, u8 *payload)
{
    struct grab_request_ext r;
    void __user *user;
    int rc;

    /* The payload is copied over the structure whole, so its size must equal the record's. */
    BUILD_BUG_ON(sizeof(r) != KESTREL_GRAB3_SIZE);
    memcpy(&r, payload, sizeof r);
    user = (void __user *)(unsigned long)r.kernel_buffer;
    /* The caller's address travels only as the separate user pointer; the field is cleared so that
       it cannot be taken for a kernel buffer. */
    r.kernel_buffer = 0;
    r.timestamp = ~0ull;
    os_lock_lock(g->base.lock);
    rc = kslcom_grab_frame_user_ext(g, &r, user);
    os_lock_unlock(g->base.lock);
    /* The first 12 bytes of the caller's record are left as sent; everything after them is
       returned. */
    memcpy(payload + 12, (u8 *)&r + 12, sizeof r - 12);
    return rc;
}

/* Carries the request through the single void pointer of vgrabber_perform_io and brings the image
   length back. */
struct gp_grab {
    struct vga_params params;
    void __user *user;
    u32 buffer_size;
    u32 image_length;
};

static int gp_grab_io(struct vgrabber *g, void *arg)
{
    struct gp_grab *c = arg;

    if (!grab_io_can_grab_frame(&g->base, NULL))
        return -ENXIO;
    vgrabber_select(g);
    return grab_protocol_retrieve_frame_user(g->protocol, &c->params, c->user, c->buffer_size, &c->image_length);
}

/* The caller's own parameters: no detection, tuning or transforms. The
 * board lock is held per attempt only, not across the pauses. */
static int grab_with_params(struct vgrabber *g, const u8 *params, struct gp_grab *c)
{
    s64 start;
    int rc;

    memcpy(&c->params, params, sizeof c->params);
    /* Both callers report the length even when the check below refuses the parameters, so it must
       be set before that return. */
    c->image_length = 0;
    rc = vgrabber_check_user_params(g, &c->params);
    if (rc)
        return rc;
    /* The grabber's own lock stays held over all attempts and the pauses between them. */
    os_lock_lock(g->base.lock);
    start = os_get_time();
    rc = vgrabber_perform_io(gp_grab_io, g, c);
    while (rc == -EAGAIN && os_get_time() - start < GP_RETRY_MS) {
        os_sleep(1);
        /* An attempt works on c->params directly, so each retry starts again from the caller's
           values. */
        memcpy(&c->params, params, sizeof c->params);
        rc = vgrabber_perform_io(gp_grab_io, g, c);
    }
    os_lock_unlock(g->base.lock);
    return rc;
}

static int grab_gpx(struct vgrabber *g, u8 *payload)
{
    struct gp_grab c;
    /* Here the 199 parameter bytes are followed directly by the size at 199, the length at 203,
       the result at 207 and the 64-bit address at 215, which ends the record at 223. */
    u64 address = get64(payload + 215);
    int rc;

    c.user = (void __user *)(unsigned long)address;
    c.buffer_size = get32(payload + 199);
    rc = grab_with_params(g, payload, &c);
    put32(payload + 203, c.image_length);
    put32(payload + 207, (u32)rc);
    return rc;
}

static int grab_gp(struct vgrabber *g, u8 *payload)
{
    struct gp_grab c;
    int rc;

    /* In this form the fields start at 200, one byte later than in grab_gpx, and the address is 32
       bits wide at 216. */
    c.user = (void __user *)(unsigned long)get32(payload + 216);
    c.buffer_size = get32(payload + 200);
    rc = grab_with_params(g, payload, &c);
    /* This form also returns the parameters as the grab left them; grab_gpx leaves the caller's
       copy alone. */
    memcpy(payload, &c.params, sizeof c.params);
    put32(payload + 204, c.image_length);
    put32(payload + 208, (u32)rc);
    return rc;
}

static int set_vga_params_io(struct vgrabber *g, void *arg)
{
    vgrabber_select(g);
    return adc_setparameters(g->adc, arg);
}

static int write_calib_io(struct vgrabber *g, void *arg)
{
    return adc_write_rgb_calib(g->adc, *(u32 *)arg);
}

struct ioctl_size {
    unsigned int cmd;
    u32 size;
};

/* Decides both which commands are handled here and how many payload bytes each needs. A command
   without a row goes to the common code, so a new case in the switches below needs one too. */
static const struct ioctl_size sizes[] = {
    { KESTREL_IOC_GETPARAMS, 32 },          { KESTREL_IOC_SETPARAMS, 32 },
    { KESTREL_IOC_VIDEOMODE, 12 },          { KESTREL_IOC_GRABFRAME_32, 20 },
    { KESTREL_IOC_GRABFRAME, 24 },          { KESTREL_IOC_GRABFRAME2_32, 48 },
    { KESTREL_IOC_GRABFRAME2, 52 },         { KESTREL_IOC_GRABFRAME3, KESTREL_GRAB3_SIZE },
    { KESTREL_IOC_GRABFRAME_GP, 220 },      { KESTREL_IOC_GRABFRAME_GPX, 223 },
    { KESTREL_IOC_GET_VGAPARAMS, 199 },     { KESTREL_IOC_SET_VGAPARAMS, 199 },
    { KESTREL_IOC_GET_RGBCALIB, 4 },        { KESTREL_IOC_SET_RGBCALIB, 4 },
    { KESTREL_IOC_GET_ADC_RANGES, 32 },     { KESTREL_IOC_GET_PROTOCOL_INFO, 10 },
};

int vgrabber_ioctl_fn(struct grabber *grabber, unsigned int cmd, void *payload, u32 size)
{
    struct vgrabber *g = vgrabber_of(grabber);
    const struct grab_protocol_type *t;
    u8 *bytes = payload;
    int rc = -ENOIOCTLCMD;
    u32 need = 0, word;

    for (unsigned i = 0; i < ARRAY_SIZE(sizes); i++)
        if (sizes[i].cmd == cmd)
            need = sizes[i].size;
    if (!need)
        return grabber_common_ioctl(grabber, cmd, payload, size);
    /* The handlers use fixed offsets without further checks and rely on this test. A larger
       payload is accepted. */
    if (!payload || size < need)
        return -EINVAL;

    /* The grab requests are dispatched before the lock is taken, because grab_ext and
       grab_with_params take it themselves. */
    switch (cmd) {
    case KESTREL_IOC_GRABFRAME_32:
    case KESTREL_IOC_GRABFRAME:
        return grab_plain(g, payload, cmd == KESTREL_IOC_GRABFRAME);
    case KESTREL_IOC_GRABFRAME2_32:
    case KESTREL_IOC_GRABFRAME2:
        return grab_crop(g, payload, cmd == KESTREL_IOC_GRABFRAME2);
    case KESTREL_IOC_GRABFRAME3:
        return grab_ext(g, payload);
    case KESTREL_IOC_GRABFRAME_GP:
        return grab_gp(g, payload);
    case KESTREL_IOC_GRABFRAME_GPX:
        return grab_gpx(g, payload);
    }

    /* Held for the whole switch, so each case must leave with break; a return would keep the lock. */
    os_lock_lock(grabber->lock);
    switch (cmd) {
    case KESTREL_IOC_GETPARAMS: {
        CapkitGrabParams gp;
        rc = vgrabber_get_grabparams(g, &gp, 1);
        if (!rc)
            memcpy(payload, &gp, sizeof gp);
        break;
    }
    case KESTREL_IOC_SETPARAMS: {
        CapkitGrabParams gp;
        memcpy(&gp, payload, sizeof gp);
        vgrabber_set_grabparams(g, &gp);
        rc = 0;
        break;
    }
    case KESTREL_IOC_VIDEOMODE: {
        u32 vm[3];
        rc = vgrabber_detect_vm(g, vm);
        for (int i = 0; i < 3; i++)
            put32(bytes + 4 * i, vm[i]);
        break;
    }
    case KESTREL_IOC_GET_VGAPARAMS:
        memcpy(payload, &g->params, sizeof g->params);
        rc = 0;
        break;
    case KESTREL_IOC_SET_VGAPARAMS: {
        struct vga_params p;
        memcpy(&p, payload, sizeof p);
        /* Checked values go to the converter only; g->params is not replaced by them. */
        rc = vgrabber_check_user_params(g, &p);
        if (!rc)
            rc = vgrabber_perform_io(set_vga_params_io, g, &p);
        break;
    }
    case KESTREL_IOC_GET_RGBCALIB:
        /* Without a converter four zero bytes are returned: three in the literal plus its
           terminator. */
        memcpy(payload, g->adc ? g->adc->rgb_calib : (const u8 *)"\0\0\0", 4);
        rc = 0;
        break;
    case KESTREL_IOC_SET_RGBCALIB:
        /* The word is stored in the board's EEPROM. */
        if (!capable(CAP_SYS_ADMIN)) {
            rc = -EPERM;
            break;
        }
        word = get32(bytes);
        rc = vgrabber_perform_io(write_calib_io, g, &word);
        if (rc < 0)
            kslcom_log(3, "cannot write RGB calibration data, error %d\n", rc);
        /* Set after a failed write as well as after a successful one. */
        g->params_dirty = 1;
        break;
    case KESTREL_IOC_GET_ADC_RANGES: {
        const s16 *r = g->adc && g->adc->desc ? g->adc->desc->ranges : NULL;
        put32(bytes, adc_flags(g->adc));
        /* Fourteen 16-bit values after the flags word fill the 32 bytes exactly; without a
           converter description they are zero. */
        for (int i = 0; i < 14; i++)
            put16(bytes + 4 + 2 * i, r ? (u16)r[i] : 0);
        rc = 0;
        break;
    }
    case KESTREL_IOC_GET_PROTOCOL_INFO:
        t = protocol_type(g);
        put32(bytes, t ? t->flags : 0);
        put32(bytes + 4, t ? t->retries : 0);
        bytes[8] = t ? t->black_level : 0;
        bytes[9] = t ? t->white_level : 0;
        rc = 0;
        break;
    }
    os_lock_unlock(grabber->lock);
    return rc;
}

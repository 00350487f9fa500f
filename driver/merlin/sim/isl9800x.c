/* The ISL9800x model. Positions along a line are kept in 1/65536 of a
 * source pixel, from the origin where the chip's sync output starts. */
#include "isl9800x.h"
#include "regchip.h"
#include "videoin.h"

#include <ksim/sim.h>

#include <stdlib.h>
#include <string.h>

/* Registers written over I2C are only stored; the sync status, the syncs passed to the FPGA and
   the captured picture are worked out from them when asked for. All three go through signal_of, so
   a missing input, a zero pixel clock or a nonzero power register silences them together. A
   capture turns registers, video timing and analog settings into a sampling geometry, builds one
   set of codes per kind of line, then copies it line by line and recomputes only the samples that
   jitter can change. */
#define R_ID 0x00
#define R_STATUS1 0x01
#define R_STATUS2 0x02
#define R_BANDWIDTH 0x03
#define R_INPUT 0x05
#define R_GAIN 0x06
#define R_OFFSET 0x09
#define R_PLL_HIGH 0x0E
#define R_PLL_LOW 0x0F
#define R_PHASE 0x10
#define R_CLAMP_MODE 0x13
#define R_CLAMP_PLACEMENT 0x15
#define R_CLAMP_DURATION 0x16
#define R_SYNC_SLICER 0x18 /* ISL98001 only */
#define R_HSOUT_WIDTH 0x19
#define R_OUTPUT 0x1A
#define R_POWER 0x1B
#define R_25 0x25
#define R_2B 0x2B

/* Bits 3 and 4 of the input register. Only 0x00 and 0x08 are named; fpga_syncs takes both other
   values, 0x10 and 0x18, as composite sync. */
#define INPUT_SOURCE 0x18
#define SOURCE_SEPARATE 0x00
#define SOURCE_GREEN 0x08

/* One source pixel in fixed point. Levels and ramp weights use the same scale, so a full white
   level is 255 * ONE. */
#define ONE 65536

struct isl9800x_model {
    struct regchip chip;
    int variant;
    struct videoin *vi;
    struct isl9800x_analog analog;
    uint8_t regs[256];
    /* Accepted bus writes per register; a write that faults is not counted. */
    long writes[256];
    int hold_reset;
};

/* Decides which registers the bus may touch; any other raises a model fault. The gain-to-offset
   range covers 0x06 to 0x0B, three gains followed by three offsets. */
static int known(const struct isl9800x_model *m, uint8_t reg)
{
    switch (reg) {
    case R_ID:
    case R_STATUS1:
    case R_STATUS2:
    case R_BANDWIDTH:
    case R_INPUT:
    case R_GAIN ... R_OFFSET + 2:
    case R_PLL_HIGH:
    case R_PLL_LOW:
    case R_PHASE:
    case R_CLAMP_MODE:
    case R_CLAMP_PLACEMENT:
    case R_CLAMP_DURATION:
    case R_HSOUT_WIDTH:
    case R_OUTPUT:
    case R_POWER:
    case R_25:
    case R_2B:
        return 1;
    case R_SYNC_SLICER:
        return m->variant == ISL9800X_MODEL_98001;
    }
    return 0;
}

/* Leaves the chip powered, as the power register is 0, with a PLL total of 0x320 = 800 samples per
   line. The write counts, the analog settings and the hold_reset switch are not touched. */
static void reset(struct isl9800x_model *m)
{
    memset(m->regs, 0, sizeof m->regs);
    for (int i = 0; i < 3; i++) {
        m->regs[R_GAIN + i] = 0x80;
        m->regs[R_OFFSET + i] = 0x80;
    }
    m->regs[R_PLL_HIGH] = 0x03;
    m->regs[R_PLL_LOW] = 0x20;
    m->regs[R_CLAMP_PLACEMENT] = 0x08;
    m->regs[R_CLAMP_DURATION] = 0x14;
    m->regs[R_HSOUT_WIDTH] = 0x10;
}

static int powered(const struct isl9800x_model *m)
{
    return m->regs[R_POWER] == 0;
}

static const struct videoin_signal *signal_of(const struct isl9800x_model *m)
{
    return m->vi && m->vi->signal.pixel_clock_hz && powered(m) ? &m->vi->signal : NULL;
}

/* Reports what arrives whichever source the input register selects, unlike fpga_syncs. The default
   case takes in tri-level sync as well as sync on green. */
uint8_t isl9800x_model_status1(struct isl9800x_model *m)
{
    const struct videoin_signal *s = signal_of(m);

    if (!s)
        return 0;
    switch (m->vi->format.sync_kind) {
    case VI_SYNC_SEPARATE:
        return 0x05; /* activity on the horizontal and vertical inputs */
    case VI_SYNC_COMPOSITE:
        return 0x01;
    default:
        return 0x10; /* sync on green */
    }
}

/* The polarity bits are set for negative syncs. f is NULL only without a video input, and then
   signal_of has already led to the early return. */
uint8_t isl9800x_model_status2(struct isl9800x_model *m)
{
    const struct videoin_signal *s = signal_of(m);
    const struct videoin_format *f = m->vi ? &m->vi->format : NULL;

    if (!s)
        return 0;
    return (uint8_t)((f->hsync_positive ? 0 : 0x01) | (f->vsync_positive ? 0 : 0x04) |
                     (f->sync_kind == VI_SYNC_TRILEVEL ? 0x10 : 0));
}

/* The syncs the chip's separator passes to the FPGA. */
static unsigned fpga_syncs(void *chip)
{
    struct isl9800x_model *m = chip;
    const struct videoin_signal *s = signal_of(m);
    int on_lines, on_green, kind;

    if (!s)
        return 0;
    kind = m->vi->format.sync_kind;
    on_lines = kind == VI_SYNC_SEPARATE || kind == VI_SYNC_COMPOSITE;
    on_green = kind == VI_SYNC_ON_GREEN || kind == VI_SYNC_TRILEVEL;
    /* A source that does not match the signal can still pass half of it: separate source with
       composite sync gives H without V, and so does composite source with separate syncs. */
    switch (m->regs[R_INPUT] & INPUT_SOURCE) {
    case SOURCE_SEPARATE:
        return (on_lines ? VI_SYNCS_H : 0) | (kind == VI_SYNC_SEPARATE ? VI_SYNCS_V : 0);
    case SOURCE_GREEN:
        return on_green ? VI_SYNCS_H | VI_SYNCS_V : 0;
    default: /* composite sync from the horizontal input */
        return (on_lines ? VI_SYNCS_H : 0) | (kind == VI_SYNC_COMPOSITE ? VI_SYNCS_V : 0);
    }
}

static const struct videoin_frontend isl_frontend = { fpga_syncs, NULL };

static uint8_t reg_read(void *model, uint8_t reg)
{
    struct isl9800x_model *m = model;

    if (!known(m, reg)) {
        ksim_model_fault("ISL9800x: read of register 0x%02x", reg);
        return 0xFF;
    }
    switch (reg) {
    case R_ID:
        /* Reads 0x11 for the ISL98001 and 0x12 for the ISL98002. hold_reset changes only this
           register; the others go on answering and taking writes. */
        return m->hold_reset ? 0x00 : (uint8_t)(0x10 | m->variant);
    case R_STATUS1:
        return isl9800x_model_status1(m);
    case R_STATUS2:
        return isl9800x_model_status2(m);
    }
    return m->regs[reg];
}

static void reg_write(void *model, uint8_t reg, uint8_t value)
{
    struct isl9800x_model *m = model;

    /* known() admits registers 0 to 2 for reading, so the second test is what keeps them
       read-only. A refused write changes nothing. */
    if (!known(m, reg) || reg <= R_STATUS2) {
        ksim_model_fault("ISL9800x: write 0x%02x to register 0x%02x", value, reg);
        return;
    }
    m->regs[reg] = value;
    m->writes[reg]++;
}

/* Never returns NULL: a failed allocation or bus attach aborts. The registers get their reset
   values before the chip goes on the bus. vi may be NULL, which leaves a register model whose
   captures return -1. */
struct isl9800x_model *isl9800x_model_new(struct ksim_i2c_bus *bus, uint8_t addr, int variant, struct videoin *vi)
{
    struct isl9800x_model *m = calloc(1, sizeof *m);

    if (!m)
        abort();
    m->variant = variant;
    m->vi = vi;
    m->analog = (struct isl9800x_analog){ { 700, 700, 700 }, 13, 20, 4 };
    reset(m);
    if (regchip_attach(&m->chip, bus, addr, m, reg_read, reg_write))
        abort();
    if (vi)
        videoin_attach(vi, &isl_frontend, m);
    return m;
}

void isl9800x_model_free(struct isl9800x_model *m)
{
    if (!m)
        return;
    regchip_detach(&m->chip);
    /* Another chip may have become the input's front end since, and its attachment must stay. If
       it is still this one, it has to go before the memory does. */
    if (m->vi && m->vi->frontend_chip == m)
        videoin_attach(m->vi, NULL, NULL);
    free(m);
}

/* Takes effect at the next capture, which rebuilds its tables from these values. */
void isl9800x_model_set_analog(struct isl9800x_model *m, const struct isl9800x_analog *analog)
{
    m->analog = *analog;
}

void isl9800x_model_get_analog(struct isl9800x_model *m, struct isl9800x_analog *analog)
{
    *analog = m->analog;
}

uint8_t isl9800x_model_reg(struct isl9800x_model *m, uint8_t reg)
{
    /* The stored byte, not the bus reading: registers 0 to 2 give 0 here because reg_read computes
       them. */
    return m->regs[reg];
}

long isl9800x_model_writes(struct isl9800x_model *m, uint8_t reg)
{
    return m->writes[reg];
}

void isl9800x_model_clear_writes(struct isl9800x_model *m)
{
    memset(m->writes, 0, sizeof m->writes);
}

void isl9800x_model_hold_reset(struct isl9800x_model *m, int on)
{
    m->hold_reset = on;
}

/* ---- the picture */

uint8_t isl9800x_model_level(const struct videoin *vi, uint32_t x, uint32_t y)
{
    uint32_t w = vi->signal.width, h = vi->signal.height, half = w / 2;

    if (x >= w || y >= h)
        return 0;
    if (x < 4 || x + 4 >= w || y < 2 || y + 2 >= h)
        return 255;
    if (x < half)
        return (x & 1) ? 255 : 0;
    /* The step 0..31 is formed first, then scaled to 0..255. With w = 640, x = 330 gives 10 * 32 /
       320 = 1, so level 8, and x = 635 gives step 31, so 255. */
    return (uint8_t)((x - half) * 32 / (w - half) * 255 / 31);
}

uint8_t isl9800x_model_code(struct isl9800x_model *m, int channel, int32_t mv)
{
    /* A higher register narrows the input range; 0x55 spans 700 mV. */
    int64_t range = 870 - 2 * (int64_t)m->regs[R_GAIN + channel];
    /* Adding range before dividing by 2 * range rounds to the nearest code. With gain 0x55 and
       offset 0x80, 350 mV gives (178500 + 700) / 1400 = 128, plus 32 - 32. The range is at least
       870 - 510 = 360, so the divisor stays positive. */
    int64_t code = ((int64_t)mv * 255 * 2 + range) / (2 * range) + 32 - m->regs[R_OFFSET + channel] / 4;

    return (uint8_t)(code < 0 ? 0 : code > 255 ? 255 : code);
}

/* -1..1 in 1/32768, the same for the same frame, line and sample. */
static int32_t noise(uint32_t frame, uint32_t line, uint32_t sample)
{
    /* Line and sample numbers below 2^20 keep to their own bits before the mixing. Only the low 24
       bits of frame survive the shift, so the pattern repeats after 2^24 frames. */
    uint64_t z = ((uint64_t)frame << 40) ^ ((uint64_t)line << 20) ^ sample;
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return (int32_t)(z & 0xFFFF) - 32768;
}

/* The source picture's levels depend on the line only through whether it
 * is outside the picture, in its top or bottom border, or between. */
static int line_kind(const struct videoin *vi, int32_t y)
{
    int32_t h = vi->signal.height;

    /* The result indexes forms[] in the capture. The two-line border must match the one in
       isl9800x_model_level, or lines would be drawn with another kind's levels. */
    return y < 0 || y >= h ? 0 : y < 2 || y + 2 >= h ? 1 : 2;
}

/* A level of the row, blank outside the line. */
static int64_t row_level(const uint8_t *row, uint32_t width, int64_t j)
{
    /* The cast turns a negative j into a huge number, so one comparison rejects both sides. */
    return (uint64_t)j < width ? (int64_t)row[j] * ONE : 0;
}

/* The picture of one kind of line: its source levels, and for each
 * sample the codes it gives when the jitter cannot change them. */
struct line_form {
    uint8_t *levels, *codes;
    uint32_t *jittered, count; /* the samples that must be worked out */
};

/* period, shift, jitter_max, rise and half are in 1/65536 of a source pixel; source_width and
   first are whole pixels, and k0 counts samples. */
struct sampling {
    uint32_t source_width, k0;
    int64_t period, shift, first, jitter_max;
    int32_t rise, half;
    uint16_t white[3];
    size_t stride;
    uint8_t *codes; /* [channel][mV] */
};

/* The level at position x of a line: between pixels it ramps from the one
 * to the other. *steady is set when no position within jitter_max of x
 * gives another level. */
static int64_t level_at(const struct sampling *a, const uint8_t *row, int64_t x, int *steady)
{
    /* Rounds down for negative x too, where plain division would round towards zero: x = -1 gives
       p = -1 and f = 65535. f thus stays within 0..65535. */
    int64_t p = x >= 0 ? x / ONE : (x - ONE + 1) / ONE, f = x - p * ONE, j = p - a->first;
    int64_t level = row_level(row, a->source_width, j), left, right, t;

    /* With no rise time the level changes abruptly at the pixel boundary. */
    if (!a->rise) {
    } else if (f < a->half) {
        left = row_level(row, a->source_width, j - 1);
        if (left != level) {
            /* t is the weight of this pixel's own level, one half at the boundary. With rise 20/32
               (40960), f = 10240 gives 16384 + 32768 = 49152, three quarters. The product is taken
               in unsigned 32 bits, which f below 65536 cannot overflow. */
            t = (uint32_t)f * (uint32_t)ONE / (uint32_t)a->rise + ONE / 2;
            level = (left * (ONE - t) + level * t) / ONE;
        }
    } else if (f > ONE - a->half) {
        right = row_level(row, a->source_width, j + 1);
        if (right != level) {
            t = ONE / 2 - (int64_t)((uint32_t)(ONE - f) * (uint32_t)ONE / (uint32_t)a->rise);
            level = (level * (ONE - t) + right * t) / ONE;
        }
    }
    if (steady) {
        /* The whole jitter span must stay inside this pixel, and any ramp it reaches must join
           equal levels. With the default rise and jitter (half 20480, jitter_max 8192), a pixel
           that differs from both neighbours is steady only for f from 28672 to 36864. */
        int64_t lo = f - a->jitter_max, hi = f + a->jitter_max;
        int64_t here = row_level(row, a->source_width, j);

        *steady = !a->jitter_max ||
                  (lo >= 0 && hi < ONE &&
                   (!a->rise || ((lo >= a->half || row_level(row, a->source_width, j - 1) == here) &&
                                 (hi <= ONE - a->half || row_level(row, a->source_width, j + 1) == here))));
    }
    return level;
}

/* Converts the level to whole millivolts of each channel and looks the code up. Level 255 at 700
   mV white gives index 700, the last entry of that channel's table. */
static void put_codes(const struct sampling *a, uint8_t *out, int64_t level)
{
    for (int c = 0; c < 3; c++)
        out[c] = a->codes[c * a->stride + (size_t)((uint64_t)level * a->white[c] / 255 / ONE)];
}

int isl9800x_model_capture(struct isl9800x_model *m, uint32_t frame, uint8_t *rgb, size_t size, uint32_t *width,
                           uint32_t *lines)
{
    struct videoin *vi = m->vi;
    const struct videoin_signal *s = vi ? &vi->signal : NULL;
    uint32_t ppc, samples, hstart, hend, vstart, vend, w, n;
    int32_t origin, fields, field, phase;
    struct sampling a = { 0 };
    struct line_form forms[3];
    uint8_t *work;
    uint32_t *jittered;

    if (!vi)
        return -1;
    ppc = videoin_pixels_per_clock(vi);
    samples = (uint32_t)(m->regs[R_PLL_HIGH] & 0x3F) << 8 | m->regs[R_PLL_LOW];
    hstart = videoin_reg16(vi, VI_HSTART);
    hend = videoin_reg16(vi, VI_HEND);
    vstart = videoin_reg16(vi, VI_VSTART);
    vend = videoin_reg16(vi, VI_VEND);
    /* These checks also keep the unsigned subtractions below from wrapping. Every -1 return comes
       before rgb, *width or *lines is written. */
    if (!samples || hend <= hstart || vend <= vstart)
        return -1;
    w = (hend - hstart) * ppc;
    n = vend - vstart;
    if ((size_t)w * n * 3 > size)
        return -1;
    *width = w;
    *lines = n;
    /* No signal counts as a successful capture of a black window. */
    if (!signal_of(m)) {
        memset(rgb, 0, (size_t)w * n * 3);
        return 0;
    }

    a.source_width = s->width;
    a.k0 = (hstart + vi->hstart_bias) * ppc;
    /* A line of 800 source pixels sampled 800 times gives 65536, one pixel per sample; 1600
       samples give half a pixel each. */
    a.period = ((int64_t)s->width + s->hfp + s->hsync + s->hbp) * ONE / samples; /* source pixels per sample */
    a.first = (int64_t)m->regs[R_HSOUT_WIDTH] + s->hbp + (vi->format.sync_kind == VI_SYNC_TRILEVEL ? s->hsync : 0);
    /* Wraps the distance from the best phase to -16..15. With best_phase 13, register 13 gives 0,
       register 0 gives -13 and register 31 gives -14 rather than 18. */
    phase = ((m->regs[R_PHASE] - m->analog.best_phase + 16) & 31) - 16;
    /* Half a period puts sample 0 at the centre of its period. With a period of 65536, phase -13
       moves it from 32768 to 6144. */
    a.shift = a.period / 2 + a.period * phase / 32;
    a.jitter_max = (int64_t)32768 * m->analog.jitter / 16;
    a.rise = m->analog.rise * (ONE / 32);
    a.half = a.rise / 2;
    origin = s->vbp + (vi->format.vsync_positive ? s->vsync : 0);
    fields = s->interlaced ? 2 : 1;
    field = s->interlaced ? (int32_t)(frame & 1) : 0;

    /* Each channel's code for every voltage up to its white; for each kind
     * of line its levels, the codes of its steady samples and which
     * samples the jitter may move: worked out once a frame, so that a
     * line is a copy of its kind's codes and its jittered samples. */
    a.stride = 1;
    for (int c = 0; c < 3; c++) {
        a.white[c] = m->analog.white_mv[c];
        /* One stride serves all channels: the largest white plus one, so 701 for 700 mV, since the
           tables include both 0 and white. */
        a.stride = a.white[c] >= a.stride ? a.white[c] + 1u : a.stride;
    }
    /* One block holds the three code tables, then for each kind of line w * 3 code bytes followed
       by the source levels. */
    work = malloc(3 * a.stride + 3 * ((size_t)s->width + (size_t)w * 3));
    jittered = malloc(3 * (size_t)w * sizeof *jittered);
    if (!work || !jittered)
        abort();
    a.codes = work;
    for (int c = 0; c < 3; c++)
        for (int32_t mv = 0; mv <= a.white[c]; mv++)
            a.codes[c * a.stride + (size_t)mv] = isl9800x_model_code(m, c, mv);
    for (int kind = 0; kind < 3; kind++) {
        forms[kind].jittered = jittered + (size_t)kind * w;
        forms[kind].codes = work + 3 * a.stride + (size_t)kind * ((size_t)s->width + (size_t)w * 3);
        forms[kind].levels = forms[kind].codes + (size_t)w * 3;
        forms[kind].count = UINT32_MAX; /* not yet worked out */
    }

    for (uint32_t l = 0; l < n; l++) {
        /* An interlaced frame takes every second picture line: three lines past the origin is y =
           6 in an even frame and 7 in an odd one. */
        int32_t y = ((int32_t)(vstart + l) - origin) * fields + field;
        int kind = line_kind(vi, y);
        struct line_form *form = &forms[kind];
        uint8_t *row = rgb + (size_t)l * w * 3;

        /* Built at the first line of its kind, so kinds outside the window cost nothing. Any line
           of the kind gives the same levels, so the y at hand will do. */
        if (form->count == UINT32_MAX) {
            form->count = 0;
            for (uint32_t j = 0; j < s->width; j++)
                form->levels[j] = kind ? isl9800x_model_level(vi, j, (uint32_t)y) : 0;
            for (uint32_t i = 0; i < w; i++) {
                int steady;
                int64_t level = level_at(&a, form->levels, (int64_t)(a.k0 + i) * a.period + a.shift, &steady);

                put_codes(&a, form->codes + (size_t)i * 3, level);
                if (!steady)
                    form->jittered[form->count++] = i;
            }
        }
        memcpy(row, form->codes, (size_t)w * 3);
        for (uint32_t c = 0; c < form->count; c++) {
            uint32_t i = form->jittered[c], k = a.k0 + i;
            /* The noise is keyed by line and sample counted from the sync origin, not from the
               window's corner, so moving the window does not change the jitter of a given sample. */
            int64_t x = (int64_t)k * a.period + a.shift + (int64_t)noise(frame, vstart + l, k) * m->analog.jitter / 16;

            put_codes(&a, row + (size_t)i * 3, level_at(&a, form->levels, x, NULL));
        }
    }
    free(work);
    free(jittered);
    return 0;
}

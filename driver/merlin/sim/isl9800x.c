/* The ISL9800x model. Positions along a line are kept in 1/65536 of a
 * source pixel, from the origin where the chip's sync output starts. */
#include "isl9800x.h"
#include "regchip.h"
#include "videoin.h"

#include <ksim/sim.h>

#include <stdlib.h>
#include <string.h>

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

#define INPUT_SOURCE 0x18
#define SOURCE_SEPARATE 0x00
#define SOURCE_GREEN 0x08

#define ONE 65536

struct isl9800x_model {
    struct regchip chip;
    int variant;
    struct videoin *vi;
    struct isl9800x_analog analog;
    uint8_t regs[256];
    long writes[256];
    int hold_reset;
};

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

    if (!known(m, reg) || reg <= R_STATUS2) {
        ksim_model_fault("ISL9800x: write 0x%02x to register 0x%02x", value, reg);
        return;
    }
    m->regs[reg] = value;
    m->writes[reg]++;
}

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
    if (m->vi && m->vi->frontend_chip == m)
        videoin_attach(m->vi, NULL, NULL);
    free(m);
}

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
    return (uint8_t)((x - half) * 32 / (w - half) * 255 / 31);
}

uint8_t isl9800x_model_code(struct isl9800x_model *m, int channel, int32_t mv)
{
    int64_t range = 560 + 2 * (int64_t)m->regs[R_GAIN + channel];
    int64_t code = ((int64_t)mv * 255 * 2 + range) / (2 * range) + 32 - m->regs[R_OFFSET + channel] / 4;

    return (uint8_t)(code < 0 ? 0 : code > 255 ? 255 : code);
}

static int64_t pixel_level(const struct videoin *vi, int64_t x, int32_t y)
{
    if (x < 0 || x >= vi->signal.width)
        return 0;
    return (int64_t)isl9800x_model_level(vi, (uint32_t)x, (uint32_t)y) * ONE;
}

/* Level in 1/65536 at a position of an active line, or blank outside. */
static int64_t level_at(const struct videoin *vi, int64_t first, int64_t x, int32_t y, int32_t rise)
{
    int64_t p = x >= 0 ? x / ONE : (x - ONE + 1) / ONE, f = x - p * ONE, j = p - first;
    int64_t half = rise / 2, here, other, t;

    if (y < 0 || y >= vi->signal.height)
        return 0;
    here = pixel_level(vi, j, y);
    if (rise && f < half) {
        other = pixel_level(vi, j - 1, y);
        t = f * ONE / rise + ONE / 2;
        return (other * (ONE - t) + here * t) / ONE;
    }
    if (rise && f > ONE - half) {
        other = pixel_level(vi, j + 1, y);
        t = (f - ONE) * ONE / rise + ONE / 2;
        return (here * (ONE - t) + other * t) / ONE;
    }
    return here;
}

/* -1..1 in 1/32768, the same for the same frame, line and sample. */
static int32_t noise(uint32_t frame, uint32_t line, uint32_t sample)
{
    uint64_t z = ((uint64_t)frame << 40) ^ ((uint64_t)line << 20) ^ sample;
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return (int32_t)(z & 0xFFFF) - 32768;
}

int isl9800x_model_capture(struct isl9800x_model *m, uint32_t frame, uint8_t *rgb, size_t size, uint32_t *width,
                           uint32_t *lines)
{
    struct videoin *vi = m->vi;
    const struct videoin_signal *s = vi ? &vi->signal : NULL;
    uint32_t ppc, samples, hstart, hend, vstart, vend, w, n;
    int64_t total, period, first, shift;
    int32_t origin, fields, field, phase;

    if (!vi)
        return -1;
    ppc = videoin_pixels_per_clock(vi);
    samples = (uint32_t)(m->regs[R_PLL_HIGH] & 0x3F) << 8 | m->regs[R_PLL_LOW];
    hstart = videoin_reg16(vi, VI_HSTART);
    hend = videoin_reg16(vi, VI_HEND);
    vstart = videoin_reg16(vi, VI_VSTART);
    vend = videoin_reg16(vi, VI_VEND);
    if (!samples || hend <= hstart || vend <= vstart)
        return -1;
    w = (hend - hstart) * ppc;
    n = vend - vstart;
    if ((size_t)w * n * 3 > size)
        return -1;
    *width = w;
    *lines = n;
    if (!signal_of(m)) {
        memset(rgb, 0, (size_t)w * n * 3);
        return 0;
    }

    total = (int64_t)s->width + s->hfp + s->hsync + s->hbp;
    period = total * ONE / samples; /* source pixels per sample */
    first = (int64_t)m->regs[R_HSOUT_WIDTH] + s->hbp + (vi->format.sync_kind == VI_SYNC_TRILEVEL ? s->hsync : 0);
    phase = ((m->regs[R_PHASE] - m->analog.best_phase + 16) & 31) - 16;
    shift = period / 2 + period * phase / 32;
    origin = s->vbp + (vi->format.vsync_positive ? s->vsync : 0);
    fields = s->interlaced ? 2 : 1;
    field = s->interlaced ? (int32_t)(frame & 1) : 0;

    for (uint32_t l = 0; l < n; l++) {
        int32_t y = ((int32_t)(vstart + l) - origin) * fields + field;
        uint8_t *row = rgb + (size_t)l * w * 3;

        for (uint32_t i = 0; i < w; i++) {
            uint32_t k = (hstart + vi->hstart_bias) * ppc + i;
            int64_t x = (int64_t)k * period + shift + (int64_t)noise(frame, vstart + l, k) * m->analog.jitter / 16;
            int64_t level = level_at(vi, first, x, y, m->analog.rise * (ONE / 32));

            for (int c = 0; c < 3; c++)
                row[i * 3 + c] = isl9800x_model_code(m, c, (int32_t)(level * m->analog.white_mv[c] / 255 / ONE));
        }
    }
    return 0;
}

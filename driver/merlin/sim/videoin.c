/* The FPGA's video input block. Statistics follow the digital receivers'
 * record: w0 reference-clock ticks per 1024 input clocks, w1 clocks per
 * line, w2 lines from one vertical sync to the next (a field when
 * interlaced), w3 clocks from the sync to the first active pixel, w4 the
 * first active line of the first field counted from 1 at the sync, w5
 * active clocks, w6 active lines per field, w7 and w8 where in the line
 * each field's vertical sync starts, w9 w4 of the other field. */
#include "videoin.h"

#include <ksim/sim.h>

#include <string.h>

#define STATS_RUN 0
#define STATS_FREEZE 1
#define STATS_RESTART 2

#define PHASE_WRITABLE 0x07
#define PHASE_ENABLE 0x01
#define PHASE_ERROR 0x08

static uint32_t ppc(const struct videoin_signal *s)
{
    return s->pixels_per_clock ? s->pixels_per_clock : 2;
}

static uint32_t frame_lines(const struct videoin_signal *s)
{
    uint32_t blank = (uint32_t)s->vfp + s->vsync + s->vbp;
    return s->interlaced ? s->height + 2 * blank + 1 : s->height + blank;
}

static int64_t frame_ns(const struct videoin_signal *s)
{
    uint64_t htotal = (uint64_t)s->width + s->hfp + s->hsync + s->hbp;
    return s->pixel_clock_hz ? (int64_t)(htotal * frame_lines(s) * 1000000000ull / s->pixel_clock_hz) : 0;
}

static void put_word(uint8_t *out, int index, uint32_t value)
{
    out[2 * index] = (uint8_t)value;
    out[2 * index + 1] = (uint8_t)((value >> 8) & 0x0F);
}

void videoin_statistics(const struct videoin *vi, uint8_t *out)
{
    const struct videoin_signal *s = &vi->signal;
    uint32_t m = ppc(s), line, start;

    memset(out, 0, VI_STATS_LAST + 1);
    if (!s->pixel_clock_hz)
        return;
    line = ((uint32_t)s->width + s->hfp + s->hsync + s->hbp) / m;
    start = (uint32_t)s->vsync + s->vbp + 1;
    put_word(out, 0, (uint32_t)(1024ull * VI_FPGA_CLOCK_HZ / s->pixel_clock_hz));
    put_word(out, 1, line);
    put_word(out, 2, s->interlaced ? frame_lines(s) / 2 : frame_lines(s));
    put_word(out, 3, ((uint32_t)s->hsync + s->hbp) / m);
    put_word(out, 4, start);
    put_word(out, 5, s->width / m);
    put_word(out, 6, s->interlaced ? s->height / 2 : s->height);
    put_word(out, 7, 0);
    put_word(out, 8, s->interlaced ? line / 2 : 0);
    put_word(out, 9, s->interlaced ? start + 1 : start);
}

int videoin_has(uint32_t reg)
{
    switch (reg) {
    case VI_STATS ... VI_STATS_LAST:
    case VI_VSTART ... VI_CAPTURE:
    case VI_FIELD_START ... VI_PIXEL_COUNT + 2:
    case VI_COLOUR:
    case VI_PHASE:
    case VI_VSYNC_THRESHOLD:
    case VI_ANALOG:
    case VI_HSYNC_THRESHOLD:
    case VI_LINK:
    case VI_SAMPLING:
        return 1;
    }
    return 0;
}

void videoin_reset(struct videoin *vi)
{
    memset(&vi->signal, 0, sizeof vi->signal);
    memset(vi->regs, 0, sizeof vi->regs);
    memset(vi->writes, 0, sizeof vi->writes);
    memset(vi->latched, 0, sizeof vi->latched);
    vi->frozen = 0;
    vi->measured_at = INT64_MIN;
    vi->bad_phases = 0;
    vi->error_pattern = 0;
    vi->regs[VI_PHASE] = PHASE_ENABLE;
    vi->regs[VI_VSYNC_THRESHOLD] = 128;
    vi->regs[VI_HSYNC_THRESHOLD] = 128;
    vi->regs[VI_LINK] = 2;
}

void videoin_init(struct videoin *vi, const char *name)
{
    vi->name = name;
    videoin_reset(vi);
}

void videoin_set_signal(struct videoin *vi, const struct videoin_signal *signal)
{
    vi->signal = *signal;
    vi->measured_at = ksim_clock_ns() + frame_ns(signal);
}

static void live_statistics(const struct videoin *vi, uint8_t *out)
{
    if (ksim_clock_ns() < vi->measured_at)
        memset(out, 0, VI_STATS_LAST + 1);
    else
        videoin_statistics(vi, out);
}

static uint8_t phase_read(const struct videoin *vi)
{
    uint8_t v = vi->regs[VI_PHASE] & PHASE_WRITABLE;
    unsigned phase = (v >> 1) & 3;

    if (vi->signal.pixel_clock_hz && (v & PHASE_ENABLE) && (vi->bad_phases & (1u << phase)))
        v |= PHASE_ERROR | (uint8_t)(vi->error_pattern << 4);
    return v;
}

static uint8_t peek(struct videoin *vi, uint32_t reg)
{
    uint8_t stats[VI_STATS_LAST + 1];

    switch (reg) {
    case VI_STATS ... VI_STATS_LAST:
        if (vi->frozen)
            return vi->latched[reg];
        live_statistics(vi, stats);
        return stats[reg];
    case VI_PHASE:
        return phase_read(vi);
    default:
        return vi->regs[reg];
    }
}

uint8_t videoin_read(struct videoin *vi, uint32_t reg)
{
    if (!videoin_has(reg)) {
        ksim_model_fault("%s: read of unknown register 0x%02x", vi->name, reg);
        return 0xFF;
    }
    return peek(vi, reg);
}

void videoin_write(struct videoin *vi, uint32_t reg, uint8_t value)
{
    if (!videoin_has(reg)) {
        ksim_model_fault("%s: write 0x%02x to unknown register 0x%02x", vi->name, value, reg);
        return;
    }
    switch (reg) {
    case VI_STATS:
        if (value == STATS_FREEZE) {
            live_statistics(vi, vi->latched);
            vi->frozen = 1;
        } else if (value == STATS_RESTART) {
            vi->frozen = 0;
            vi->measured_at = ksim_clock_ns() + frame_ns(&vi->signal);
        } else if (value == STATS_RUN) {
            vi->frozen = 0;
        } else {
            ksim_model_fault("%s: statistics command %u", vi->name, value);
            return;
        }
        break;
    case VI_STATS + 1 ... VI_STATS_LAST:
        ksim_model_fault("%s: write 0x%02x to statistics byte 0x%02x", vi->name, value, reg);
        return;
    case VI_PHASE:
        vi->regs[reg] = value & PHASE_WRITABLE;
        break;
    case VI_COLOUR:
        vi->regs[reg] = value & 0x01;
        break;
    default:
        vi->regs[reg] = value;
    }
    vi->writes[reg]++;
}

uint8_t videoin_reg(struct videoin *vi, uint32_t reg)
{
    return peek(vi, reg);
}

uint32_t videoin_reg16(struct videoin *vi, uint32_t reg)
{
    return peek(vi, reg) | (uint32_t)peek(vi, reg + 1) << 8;
}

uint32_t videoin_reg24(struct videoin *vi, uint32_t reg)
{
    return videoin_reg16(vi, reg) | (uint32_t)peek(vi, reg + 2) << 16;
}

/* The FPGA's video input block. Statistics follow the digital receivers'
 * record: w0 reference-clock ticks per 1024 input clocks, w1 clocks per
 * line, w2 lines from one vertical sync to the next (a field when
 * interlaced), w3 clocks from the sync to the first active pixel, w4 the
 * first active line of the first field counted from 1 at the sync, w5
 * active clocks, w6 active lines per field, w7 and w8 where in the line
 * each field's vertical sync starts, w9 w4 of the other field. A
 * dual-link signal comes at half the pixel clock on each link; with the
 * single-link select the block sees link A's half of every line.
 *
 * The analog statistics count reference-clock ticks: w0 lines per field
 * with the measured sync polarities in bits 12 and 13, w1 ticks per line,
 * at registers 8 and 10 each field's vertical sync position within the
 * line, at 12 the vertical sync's width in units of 4 ticks. A tri-level
 * sync's broad pulses count as lines: three sync widths more a field
 * when interlaced (its field sync early in the line), one more when not
 * (late in the line). */
#include "videoin.h"

#include <ksim/sim.h>

#include <string.h>

#define STATS_RUN 0
#define STATS_FREEZE 1
#define STATS_RESTART 2
#define STATS_RESTART_FROZEN 3 /* the harrier FPGA's */

#define PHASE_WRITABLE 0x07
#define PHASE_ENABLE 0x01
#define PHASE_ERROR 0x08

static uint32_t ppc(const struct videoin_signal *s)
{
    return s->pixels_per_clock ? s->pixels_per_clock : 2;
}

uint32_t videoin_pixels_per_clock(const struct videoin *vi)
{
    return ppc(&vi->signal);
}

static unsigned frontend_syncs(const struct videoin *vi)
{
    const struct videoin_frontend *f = vi->frontend;
    return f && f->syncs ? f->syncs(vi->frontend_chip) : VI_SYNCS_H | VI_SYNCS_V;
}

static int dual_link(const struct videoin *vi)
{
    return vi->format.links == 2;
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

static void put_word16(uint8_t *out, int at, uint32_t value)
{
    out[at] = (uint8_t)value;
    out[at + 1] = (uint8_t)(value >> 8);
}

static void analog_statistics(const struct videoin *vi, uint8_t *out)
{
    const struct videoin_signal *s = &vi->signal;
    const struct videoin_format *f = &vi->format;
    unsigned syncs = frontend_syncs(vi);
    uint64_t htotal = (uint64_t)s->width + s->hfp + s->hsync + s->hbp;
    uint32_t ticks, lines, w0;

    if (!(syncs & VI_SYNCS_H))
        return;
    ticks = (uint32_t)((htotal * VI_FPGA_CLOCK_HZ + s->pixel_clock_hz / 2) / s->pixel_clock_hz);
    put_word16(out, 2, ticks & 0xFFF);
    w0 = (f->hsync_positive ? 0x1000u : 0) | (f->vsync_positive ? 0x2000u : 0);
    if (syncs & VI_SYNCS_V) {
        uint32_t first = 0, second = 0;

        lines = s->interlaced ? frame_lines(s) / 2 : frame_lines(s);
        if (f->sync_kind == VI_SYNC_TRILEVEL)
            lines += (s->interlaced ? 3u : 1u) * s->vsync;
        if (s->interlaced)
            second = ticks / 2;
        else if (f->sync_kind == VI_SYNC_TRILEVEL)
            first = second = ticks * 3 / 4;
        w0 |= lines & 0xFFF;
        put_word16(out, 8, first & 0xFFF);
        put_word16(out, 10, second & 0xFFF);
        put_word16(out, 12, (uint32_t)s->vsync * ticks / 4);
    }
    put_word16(out, 0, w0);
}

void videoin_statistics(const struct videoin *vi, uint8_t *out)
{
    const struct videoin_signal *s = &vi->signal;
    uint32_t m = ppc(s), line, start, active, clock = s->pixel_clock_hz;

    memset(out, 0, VI_STATS_LAST + 1);
    if (vi->sdi) {
        out[VI_SDI_CODE] = s->pixel_clock_hz ? vi->format.sdi_code : 0x0F;
        out[VI_SDI_FLAGS] = s->pixel_clock_hz ? vi->format.sdi_flags : 0;
        out[VI_SDI_LOCKS] = vi->sdi_locks;
    }
    if (!s->pixel_clock_hz || !frontend_syncs(vi))
        return;
    if (vi->regs[VI_ANALOG] & 0x02) {
        analog_statistics(vi, out);
        return;
    }
    line = (uint32_t)s->width + s->hfp + s->hsync + s->hbp;
    start = (uint32_t)s->hsync + s->hbp;
    active = s->width;
    if (dual_link(vi)) {
        clock /= 2;
        if (vi->regs[VI_LINK] == 2) {
            line /= 2;
            start /= 2;
            active /= 2;
        }
    }
    line /= m;
    put_word(out, 0, (uint32_t)(1024ull * VI_FPGA_CLOCK_HZ / clock));
    put_word(out, 1, line);
    put_word(out, 2, s->interlaced ? frame_lines(s) / 2 : frame_lines(s));
    put_word(out, 3, start / m);
    start = (uint32_t)s->vsync + s->vbp + 1;
    put_word(out, 4, start);
    put_word(out, 5, active / m);
    put_word(out, 6, s->interlaced ? s->height / 2 : s->height);
    put_word(out, 7, 0);
    put_word(out, 8, s->interlaced ? line / 2 : 0);
    put_word(out, 9, s->interlaced ? start + 1 : start);
}

int videoin_has(uint32_t reg)
{
    switch (reg) {
    case VI_STATS ... VI_SDI_CONTROL:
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
    memset(&vi->format, 0, sizeof vi->format);
    memset(vi->regs, 0, sizeof vi->regs);
    memset(vi->writes, 0, sizeof vi->writes);
    memset(vi->latched, 0, sizeof vi->latched);
    vi->frozen = 0;
    vi->window_set = 0;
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
    memset(vi, 0, sizeof *vi);
    vi->name = name;
    videoin_reset(vi);
}

void videoin_attach(struct videoin *vi, const struct videoin_frontend *frontend, void *chip)
{
    vi->frontend = frontend;
    vi->frontend_chip = chip;
}

void videoin_set_signal(struct videoin *vi, const struct videoin_signal *signal)
{
    vi->signal = *signal;
    vi->measured_at = ksim_clock_ns() + frame_ns(signal);
    if (signal->pixel_clock_hz)
        vi->sdi_locks++;
}

void videoin_set_format(struct videoin *vi, const struct videoin_format *format)
{
    vi->format = *format;
}

static void restart(struct videoin *vi)
{
    vi->frozen = 0;
    vi->measured_at = ksim_clock_ns() + frame_ns(&vi->signal);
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
    case VI_COLOUR:
        return (uint8_t)(vi->regs[reg] | (vi->sdi && vi->signal.pixel_clock_hz && vi->format.sdi_rgb ? 0x02 : 0));
    case VI_LINK:
        if (vi->frontend && vi->frontend->link_syncs)
            return (uint8_t)vi->frontend->link_syncs(vi->frontend_chip);
        return vi->regs[reg];
    default:
        return vi->regs[reg];
    }
}

uint8_t videoin_read(struct videoin *vi, uint32_t reg)
{
    if (!videoin_has(reg) || (reg == VI_SDI_CONTROL && !vi->sdi)) {
        ksim_model_fault("%s: read of unknown register 0x%02x", vi->name, reg);
        return 0xFF;
    }
    return peek(vi, reg);
}

void videoin_write(struct videoin *vi, uint32_t reg, uint8_t value)
{
    if (!videoin_has(reg) || (reg == VI_SDI_CONTROL && !vi->sdi)) {
        ksim_model_fault("%s: write 0x%02x to unknown register 0x%02x", vi->name, value, reg);
        return;
    }
    switch (reg) {
    case VI_VSTART ... VI_DIVIDER:
    case VI_FIELD_START ... VI_FIELD_END + 1:
        /* the capture is set up for the signal there is */
        if (vi->signal.pixel_clock_hz) {
            vi->window_signal = vi->signal;
            vi->window_set = 1;
        }
        vi->regs[reg] = value;
        break;
    case VI_STATS:
        if (value == STATS_FREEZE) {
            live_statistics(vi, vi->latched);
            vi->frozen = 1;
        } else if (value == STATS_RESTART || value == STATS_RESTART_FROZEN) {
            restart(vi);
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
    case VI_LINK:
        /* a dual-link signal looks different through the other select */
        if (value != vi->regs[reg] && dual_link(vi))
            restart(vi);
        vi->regs[reg] = value;
        break;
    default:
        vi->regs[reg] = value;
    }
    vi->writes[reg]++;
}

int videoin_frames_fit(const struct videoin *vi)
{
    const struct videoin_signal *s = &vi->signal, *w = &vi->window_signal;

    if (!s->pixel_clock_hz)
        return 0;
    if (!vi->window_set)
        return 1;
    /* the pixel clock aside: the same lines at another rate fill the
     * same frame */
    return s->width == w->width && s->hfp == w->hfp && s->hsync == w->hsync && s->hbp == w->hbp &&
           s->height == w->height && s->vfp == w->vfp && s->vsync == w->vsync && s->vbp == w->vbp &&
           !s->interlaced == !w->interlaced;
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

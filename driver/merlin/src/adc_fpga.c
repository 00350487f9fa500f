/* The FPGA block behind each front end, reached through the board's FPGA
 * registers (the selected input's bank): the signal statistics, the
 * capture window cut out of the incoming picture, and the sampling-phase
 * correction of the digital inputs. */
#include <linux/kernel.h>
#include <linux/math64.h>
#include <linux/string.h>
#include <merlin/adc.h>
#include <merlin/fpga.h>
#include <merlin/os.h>
#include <merlin/vgrabber.h>

/* Written, this register takes the STATS_ commands below; read, it is the start of the statistics. */
#define REG_STATS 0
#define REG_STATS_DONE 18 /* and 19: non-zero once a set is complete */
#define REG_VSTART 128
#define REG_VEND 130
#define REG_HSTART 132
#define REG_HEND 134
#define REG_DIVIDER 136
#define REG_CAPTURE 137
#define REG_FIELD_START 140
#define REG_FIELD_END 142
#define REG_PIXEL_COUNT 144
#define REG_COLOUR 148
#define REG_PHASE 193
#define REG_SAMPLING 200

/* A reading goes freeze, read, run; a new measurement goes restart, run, then a wait for the done
   registers. */
#define STATS_RUN 0
#define STATS_FREEZE 1
#define STATS_RESTART 2

#define PHASE_ENABLE 0x01
#define PHASE_MASK 0x06
#define PHASE_ERROR 0x08

#define CAPTURE_BIT1 0x02
#define CAPTURE_INTERLACED 0x08

/* vga_params.output_flags */
#define OUT_YCRCB 0x04
/* The capture register is told about interlacing only while this flag is clear. */
#define OUT_FIELDS_INVERTED 0x08
#define OUT_CAPTURE_BIT1 0x10
#define OUT_DOWNSCALED 0x20

#define RESET_SETTLE_MS 10
#define RESET_POLLS 50
#define WINDOW_SETTLE_MS 50

/* With OUT_DOWNSCALED set, the crop is given in a 1920 by 1080 picture and has to be scaled to the
   source size. */
#define DOWNSCALE_WIDTH 1920
#define DOWNSCALE_HEIGHT 1080

/* Keeps the first error of a sequence that carries on regardless. */
static void keep(int *rc, int r)
{
    /* Only negative values count as errors, and a later success does not clear an earlier one. */
    if (r < 0 && *rc >= 0)
        *rc = r;
}

static int write16(struct board *board, u32 reg, u32 value)
{
    /* The registers take the low byte first; bits above 16 are dropped. */
    u8 b[2] = { (u8)value, (u8)(value >> 8) };
    return fpga_write(board, reg, b, sizeof b);
}

/* ---- statistics */

int fpga_reset_statistics(struct board *board)
{
    int rc = fpga_writeb(board, REG_STATS, STATS_RESTART);

    if (rc >= 0)
        rc = fpga_writeb(board, REG_STATS, STATS_RUN);
    if (rc < 0)
        return rc;
    /* The fixed wait comes before the first poll, and the polls then add a sleep of 1 ms each, up
       to 50 times. */
    os_sleep(RESET_SETTLE_MS);
    for (int i = 0; i < RESET_POLLS; i++) {
        int a = fpga_readb(board, REG_STATS_DONE), b;
        if (a < 0)
            return a;
        if (a)
            break;
        /* Either done byte is enough, so the second is read only when the first is zero. */
        b = fpga_readb(board, REG_STATS_DONE + 1);
        if (b < 0)
            return b;
        if (b)
            break;
        os_sleep(1);
    }
    /* Running out of polls also returns 0, so success means that the registers could be reached,
       not that a set is complete. */
    return 0;
}

int fpga_query_statistics(struct board *board, u8 *buffer, u32 length)
{
    /* Freezing keeps the counters from moving while they are read, so that all words belong to the
       same set. */
    int rc = fpga_writeb(board, REG_STATS, STATS_FREEZE);

    if (rc >= 0)
        rc = fpga_read(board, REG_STATS, buffer, length);
    /* Zeros read as "no signal" further up, where stale bytes could pass for a mode. */
    if (rc < 0)
        memset(buffer, 0, length);
    /* The counters are set running again even after a failed read, otherwise they could stay
       frozen. The first error is still the one returned. */
    keep(&rc, fpga_writeb(board, REG_STATS, STATS_RUN));
    return rc < 0 ? rc : 0;
}

int fpga_collect_dvi_statistics(struct board *board, u8 *buffer, u32 length)
{
    int rc = fpga_reset_statistics(board);
    if (rc < 0) {
        memset(buffer, 0, length);
        return rc;
    }
    return fpga_query_statistics(board, buffer, length);
}

static u32 stat_word(const u8 *s, int index)
{
    return (s[2 * index] | (u32)s[2 * index + 1] << 8) & 0xFFF;
}

static int same_pair(const u8 *a, const u8 *b, int i, int j)
{
    u32 ai = stat_word(a, i), aj = stat_word(a, j), bi = stat_word(b, i), bj = stat_word(b, j);
    /* the two fields may come in either order */
    return (ai == bi && aj == bj) || (ai == bj && aj == bi);
}

int analogchip_dvi_stats_changed(const u8 *old_stats, const u8 *new_stats)
{
    /* These words must match exactly; words 0 and 2 may jitter a little, and the field pairs may
       swap. */
    static const int exact[] = { 1, 3, 5, 6 };
    s32 dw0 = (s32)stat_word(new_stats, 0) - (s32)stat_word(old_stats, 0);
    s32 dw2 = (s32)stat_word(old_stats, 2) - (s32)stat_word(new_stats, 2);

    /* Word 0 may move by up to two counts either way without being taken for a new signal. */
    if (dw0 < -2 || dw0 > 2)
        return 1;
    if (dw2 < -1 || dw2 > 1 || old_stats[5] != new_stats[5])
        return 1;
    /* Words 7 and 8, and words 4 and 9, hold one value per field. A set of 20 and 21 equals 21 and
       20, since a measurement may begin with either field. */
    if (!same_pair(old_stats, new_stats, 7, 8) || !same_pair(old_stats, new_stats, 4, 9))
        return 1;
    for (unsigned i = 0; i < ARRAY_SIZE(exact); i++)
        if (stat_word(old_stats, exact[i]) != stat_word(new_stats, exact[i]))
            return 1;
    return 0;
}

/* ---- the capture window */

static u32 ratio(u32 numerator, u32 denominator)
{
    /* Numerator in the low half, denominator in the high half: 3840 over 1920 packs as 0x07800F00. */
    return (numerator & 0xFFFF) | denominator << 16;
}

static u64 apply_ratio(u64 value, u32 r)
{
    u32 den = r >> 16;
    /* A zero denominator also leaves the value as it is, which avoids the division. */
    if (r == ADC_RATIO_ONE || !den)
        return value;
    /* The product is formed in 64 bits before dividing and the remainder is dropped: 1000 at
       3840/1920 becomes 2000. */
    return div_u64(value * (r & 0xFFFF), den);
}

static u32 pixel_count_divisor(const struct adc_io *io)
{
    /* a configuration without a divisor counts every pixel */
    return io->config && io->config->pixel_count_divisor ? io->config->pixel_count_divisor : 1;
}

u32 analogchip_setparameters_fpga_pixcnt_default(struct adc_io *io, const struct vga_params *params,
                                                 u32 width_ratio, u32 height_ratio)
{
    /* The crop's height and width are brought to source pixels one by one and then multiplied:
       1920 by 1080 with no scaling and divisor 1 counts 2073600. */
    u64 pixels = apply_ratio(params->crop[3], height_ratio) * apply_ratio(params->crop[2], width_ratio);
    return (u32)div64_u64(pixels, pixel_count_divisor(io));
}

int analogchip_setparameters_fpga_pixcnt(struct adc_io *io, struct vga_params *params, u32 sampling_mode,
                                         adc_pixel_count_fn pixel_count)
{
    struct board *board = io->board;
    u32 m = adc_io_pixels_per_clock(io);
    u32 bias = io->config ? io->config->hstart_bias & 0xFFFF : 0;
    u32 s = params->hinterlace, fields = params->vinterlace;
    u32 wr = ADC_RATIO_ONE, hr = ADC_RATIO_ONE, count, control;
    u64 base = params->crop[0];
    u8 b[3];
    int phase, old, rc = 0;

    if (!m)
        return -EINVAL;
    /* The phase is read before anything is written, so a failure here leaves the window untouched.
       The value is needed for the last write, because the register is cleared next. */
    phase = fpga_readb(board, REG_PHASE);
    if (phase < 0)
        return phase;
    /* The phase correction is off while the window changes and comes back as the last register
       write. Errors from here on are collected and the sequence runs to its end, so the correction
       is not left off halfway. */
    keep(&rc, fpga_writeb(board, REG_PHASE, 0));

    if (params->output_flags & OUT_DOWNSCALED) {
        wr = ratio(params->source_width, DOWNSCALE_WIDTH);
        hr = ratio(params->source_height, DOWNSCALE_HEIGHT);
        /* The left edge in source pixels decides the phase below: crop 100 on a source 3840 wide
           starts at 200. */
        base = div_u64((u64)params->source_width * params->crop[0], DOWNSCALE_WIDTH);
    }
    /* an odd first pixel is sampled one phase on */
    if (((base + params->hstart) & 1) && !(phase & PHASE_MASK))
        phase = PHASE_ENABLE | 1 << 1;
    else
        phase |= PHASE_ENABLE;

    /* The filter setting is stored one higher than the register value, so that 0 can mean "not
       set". It wins over the sampling mode, and with both at 0 the register keeps its value. */
    if (params->noise_filter)
        keep(&rc, fpga_writeb(board, REG_SAMPLING, (u8)(params->noise_filter - 1)));
    else if (sampling_mode >= 1)
        keep(&rc, fpga_writeb(board, REG_SAMPLING, (u8)sampling_mode));
    /* The register holds the divider minus one: no horizontal repeat and two fields write 1. */
    keep(&rc, fpga_writeb(board, REG_DIVIDER, (u8)(s * (fields & 0xFF) - 1)));

    count = pixel_count ? pixel_count(io, params, wr, hr)
                        : analogchip_setparameters_fpga_pixcnt_default(io, params, wr, hr);
    /* The count register is 24 bits wide, low byte first. */
    b[0] = (u8)count;
    b[1] = (u8)(count >> 8);
    b[2] = (u8)(count >> 16);
    keep(&rc, fpga_write(board, REG_PIXEL_COUNT, b, sizeof b));

    /* A zero repeat count cannot be divided by, so the horizontal registers then keep their
       earlier values. */
    if (s) {
        u64 per = (u64)m * s;
        /* Positions are in units of m * s pixels, less the chip's fixed offset: hstart 192, two
           pixels per clock, s = 1 and bias 4 give 96 - 4 = 92. */
        s64 h0 = (s64)div64_u64(apply_ratio(params->crop[0], wr) + params->hstart, per) - bias;
        u64 hend;

        if (h0 < 0)
            h0 = 0;
        /* The end is counted from the clamped start, so clamping moves the window without changing
           its width: 1920 pixels from 92 end at 92 + 960 = 1052. */
        hend = div64_u64(apply_ratio(params->crop[2], wr), per) + (u64)h0;
        keep(&rc, write16(board, REG_HSTART, (u32)h0));
        keep(&rc, write16(board, REG_HEND, (u32)hend));
        if (fields >= 2) {
            /* An eighth of the line in input clocks; the pair marks one eighth and five eighths,
               half a line apart. For htotal 2200, s = 1 and m = 2 that is 137 and 685. */
            u32 q = params->htotal / s / 8 / m;
            keep(&rc, write16(board, REG_FIELD_START, q));
            keep(&rc, write16(board, REG_FIELD_END, 5 * q));
        } else {
            keep(&rc, write16(board, REG_FIELD_START, 0));
            keep(&rc, write16(board, REG_FIELD_END, 0));
        }
    }
    if (fields) {
        u64 vs = params->vstart + div_u64(apply_ratio(params->crop[1], hr), fields);
        /* The lower edge is divided as a whole, not as top plus height. With top 1, height 3 and
           two fields it lies 4 / 2 = 2 lines down, while separate divisions would give 1. */
        u64 ve = div_u64(apply_ratio((u64)params->crop[3] + params->crop[1], hr), fields) + params->vstart;
        keep(&rc, write16(board, REG_VSTART, (u32)vs));
        keep(&rc, write16(board, REG_VEND, (u32)ve));
    }

    old = fpga_readb(board, REG_CAPTURE);
    keep(&rc, old);
    /* The other bits of the register are carried over. If it could not be read they start from 0,
       and the write below is then forced. */
    control = (old < 0 ? 0 : (u32)old) & ~(u32)(CAPTURE_BIT1 | CAPTURE_INTERLACED);
    if (fields >= 2 && !(params->output_flags & OUT_FIELDS_INVERTED))
        control |= CAPTURE_INTERLACED;
    if (params->output_flags & OUT_CAPTURE_BIT1)
        control |= CAPTURE_BIT1;
    if (old < 0 || control != (u32)old)
        keep(&rc, fpga_writeb(board, REG_CAPTURE, (u8)control));
    keep(&rc, fpga_writeb(board, REG_COLOUR, (params->output_flags & OUT_YCRCB) ? 1 : 0));

    /* Written last, so the correction restarts on the finished window. */
    keep(&rc, fpga_writeb(board, REG_PHASE, (u8)phase));
    os_sleep(WINDOW_SETTLE_MS);
    return rc;
}

int analogchip_setparameters_fpga(struct adc_io *io, struct vga_params *params, u32 sampling_mode)
{
    return analogchip_setparameters_fpga_pixcnt(io, params, sampling_mode, NULL);
}

/* The front end's own pixel counter is used if it has one; the chip-specific block plays no part
   here. */
int adc_fpga_io_setparameters(struct adc_io *io, struct vga_params *params, void *block, u32 length)
{
    return analogchip_setparameters_fpga_pixcnt(io, params, 1, io->pixel_count);
}

/* ---- sampling phase */

int adc_fpga_io_adjust_phase(struct adc_io *io)
{
    struct board *board = io->board;
    int v = fpga_readb(board, REG_PHASE), current, candidate, written = 0;

    if (v < 0)
        return v;
    /* No error shown means nothing to do; 0 tells the caller that its cached statistics still
       hold. */
    if (!(v & PHASE_ERROR))
        return 0;
    current = (v & PHASE_MASK) >> 1;
    /* the error pattern hints at the phase to try first */
    candidate = !!(v & 0x20) + !!(v & 0x40) + !!(v & 0x80);
    /* The four phases are tried in turn from the hint, leaving out the one in force at the start.
       With two hint bits set and phase 2 active, the order is 3, 0, 1. */
    for (int round = 0; round < 4; round++, candidate = (candidate + 1) % 4) {
        int rc;

        if (candidate == current)
            continue;
        rc = fpga_writeb(board, REG_PHASE, (u8)((v & ~PHASE_MASK) | candidate << 1));
        if (rc < 0)
            return rc;
        written = 1;
        /* Restarting the statistics also gives the new phase time to show its effect before the
           error bit is read again. */
        rc = fpga_reset_statistics(board);
        if (rc < 0)
            return rc;
        v = fpga_readb(board, REG_PHASE);
        if (v < 0)
            return v;
        if (!(v & PHASE_ERROR))
            return 1;
    }
    /* If no phase clears the error, the last one tried stays set; the result is still 1, because
       the statistics were restarted under a changed phase. */
    return written;
}

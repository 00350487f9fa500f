/* Mode matching and the capture parameters derived from a mode: an analog
 * measurement (lines per field, vertical frequency, polarities, vertical
 * sync width) is scored against the grabber's copy of the mode table and,
 * when no row fits, against CVT timings generated around it; a digital
 * receiver's active size is taken as it is. */
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/math64.h>
#include <merlin/videomode.h>
#include <merlin/vgrabber.h>
#include <merlin/adc.h>
#include <merlin/log.h>

/* The highest score that still counts as a match, itself included. Differences are squared, so a
   row that is off by 54 lines alone scores 2916 and passes, while one off by 55 scores 3025 and
   fails. */
#define SCORE_LIMIT 2999
/* A wider pulse is set to 0, which stands for not measured; the search then runs without it. */
#define VSYNC_WIDTH_MAX 39

/* measure_status bits read here */
#define MEASURE_SYNC_KIND_A 0x4u
#define MEASURE_SYNC_KIND_B 0x20u

#define OUTPUT_FROM_MEASURE 0x2u
#define OUTPUT_YCRCB 0x4u
#define OUTPUT_FIELDS_INVERTED 0x8u

#define ANALOG_GAIN_VALID 0x1u
#define ANALOG_OFFSET_VALID 0x2u

#define MEASURE_NEVER S64_MIN

const struct videomode *VESA_get_vesamodes_table(u32 *count)
{
    if (count)
        *count = VIDEOMODE_COUNT;
    return videomodes;
}

static int interlaced(const struct videomode *m)
{
    return (m->flags & VIDEOMODE_INTERLACED) != 0;
}

/* ---- clearing */

void VESA_clear_gp(struct vga_params *p)
{
    /* gp_flags and the measurement fields are left as they are: VESA_compute_VGA_parameters clears
       first and reads gp_flags and measure_status afterwards. */
    p->htotal = 0;
    p->reserved0 = 0;
    p->clamp_placement = 0;
    p->clamp_duration = 0;
    p->phase = 0;
    memset(p->gain, 0, sizeof p->gain);
    memset(p->offset, 0, sizeof p->offset);
    p->analog_flags = 0;
    p->width = 0;
    p->height = 0;
    p->vinterlace = 0;
    p->field_height = 0;
    p->hstart = 0;
    p->vstart = 0;
    p->vinterlace8 = 0;
    p->hinterlace = 0;
    p->output_flags = 0;
    /* A zeroed mode no longer equals a real one in same_mode, so the next
       VESA_compute_VGA_parameters call computes everything again. */
    memset(&p->mode, 0, sizeof p->mode);
}

void VESA_clear_vmeasurments(struct vga_params *p)
{
    p->measure_status = 0;
    p->vfreq = 0;
    p->raw_length = 0;
    memset(p->raw, 0, sizeof p->raw);
    p->measure_time = MEASURE_NEVER;
}

/* Sets or clears just the one output bit, so it can run again whenever gp_flags changes without
   disturbing the rest of output_flags. */
void gp_update_ycrgb_flags(struct vga_params *p)
{
    if (p->gp_flags & (GP_FLAG_YCRCB_SEEN | GP_FLAG_YCRCB))
        p->output_flags |= OUTPUT_YCRCB;
    else
        p->output_flags &= ~OUTPUT_YCRCB;
}

/* ---- scoring */

s64 VESA_videomode_metrics(const struct videomode *m, int lines, int vfreq, int vsync_width, int prefer_wide)
{
    /* refresh is a hundred times finer than vfreq and is rounded, with an exact half going down:
       59940 gives 599, 59951 gives 600. */
    s64 df = (s64)div_u64((u64)m->refresh + 49, 100) - vfreq;
    s32 vblank = m->vfp + m->vsync + m->vbp;
    /* lines counts one field. The blanking belongs to each field, so an interlaced frame holds it
       twice plus one line: height 1080 with a blanking of 22 gives (1080 + 44 + 1) / 2 = 562. */
    s32 expected = interlaced(m) ? (m->height + vblank + vblank + 1) / 2 : m->height + vblank;
    s64 dl = (s64)expected - lines;
    /* A sync width of 0 was not measured and must not count against any row. */
    s64 dv = vsync_width > 0 ? ((s64)vsync_width - m->vsync) * ((s64)vsync_width - m->vsync) : 0;
    s64 score = dl * dl + df * df + dv;

    if (prefer_wide && m->height) {
        /* 99 for 4:3, 75 for 5:4, 180 for 16:10, 231 for 16:9 */
        s32 b = 3 * (m->width * 100 / m->height) - 300;
        /* The bonus is taken off only where the score stays at 0 or above: 300 for a 16:9 mode
           becomes 69. For a mode taller than wide b is negative and the score rises. */
        if (score >= b)
            score -= b;
    }
    return score;
}

/* Scores a generated mode like a table row, then adds 2 for a size that is no multiple of 1024, 4
   for 512 and so on up to 18 for 4, separately for width and height. 1024x768 pays 2 + 4 = 6, all
   of it for the height. The penalties can lift the result above SCORE_LIMIT, so the caller has to
   test it again. */
s64 VESA_autodetect_step(const struct cvt_candidate *candidate, int lines, int vfreq, int vsync_width,
                         int prefer_wide, const struct videomode *mode)
{
    s64 score = VESA_videomode_metrics(mode, lines, vfreq, vsync_width, prefer_wide);
    int penalty = 2;

    if (score > SCORE_LIMIT)
        return SCORE_LIMIT + 1;
    /* sizes off the usual alignments are less likely */
    for (s32 divisor = 1024; divisor >= 4; divisor /= 2, penalty += 2) {
        if (candidate->width % divisor)
            score += penalty;
        if (candidate->height % divisor)
            score += penalty;
    }
    return score;
}

/* ---- the table search */

struct match_filter {
    /* Only the value 2 filters, and then it demands interlaced rows; with other values both kinds
       pass. */
    int interlace;
    int polarity; /* compare polarity bits and the CVT sync width */
    u32 polarity_bits;
    int vsync_code; /* 0: none */
};

static int row_passes(const struct videomode *m, const struct match_filter *f)
{
    if (f->interlace == 2 && !interlaced(m))
        return 0;
    if (!f->polarity)
        return 1;
    if ((m->flags & (VIDEOMODE_HSYNC_POSITIVE | VIDEOMODE_VSYNC_POSITIVE)) != f->polarity_bits)
        return 0;
    return !f->vsync_code || m->vsync == f->vsync_code;
}

/* Returns the analog row with the lowest score, or NULL if none is good enough or there is no
   table. On equal scores the earlier row wins, so the order of the table matters. The result
   points into the grabber's table. */
static const struct videomode *search(struct vgrabber *g, int lines, int vfreq, int vsync_width, int prefer_wide,
                                      const struct match_filter *f)
{
    const struct videomode *best = NULL;
    s64 best_score = SCORE_LIMIT + 2;

    for (u32 i = 0; g && g->modes && i < g->mode_count; i++) {
        const struct videomode *m = &g->modes[i];
        s64 score;

        if ((m->flags & VIDEOMODE_KIND_MASK) != VIDEOMODE_KIND_ANALOG)
            continue;
        /* A field must have room for the active lines and at least 6 more: a progressive row of
           768 lines needs 774 measured lines, an interlaced one of 1080 needs 543. */
        if (lines < ((s32)m->height + 6) / (interlaced(m) ? 2 : 1) || !row_passes(m, f))
            continue;
        score = VESA_videomode_metrics(m, lines, vfreq, vsync_width, prefer_wide);
        if (score < best_score && score <= SCORE_LIMIT) {
            best = m;
            best_score = score;
        }
    }
    return best;
}

const struct videomode *VESA_find_match(struct vgrabber *grabber, int lines, int vfreq, int interlace, int hpol,
                                        int vpol, int vsync_width, int prefer_wide)
{
    struct match_filter f = { .interlace = interlace };
    const struct videomode *m;

    /* A pulse longer than half the field is the inverted one. */
    if (lines / 2 < vsync_width && lines > vsync_width)
        vsync_width = lines - vsync_width;
    if (vsync_width > VSYNC_WIDTH_MAX) {
        kslcom_log(3, "invalid vsync_width %u\n", vsync_width);
        vsync_width = 0;
    }
    /* Only unlike polarities tell something here, as CVT uses negative/positive for normal and
       positive/negative for reduced blanking. Equal ones do not filter at all. */
    if (!hpol != !vpol) {
        f.polarity = 1;
        f.polarity_bits = (hpol ? VIDEOMODE_HSYNC_POSITIVE : 0) | (vpol ? VIDEOMODE_VSYNC_POSITIVE : 0);
        /* CVT codes the aspect ratio in the sync width */
        if (vsync_width >= 4 && vsync_width <= 7)
            f.vsync_code = vsync_width;
    }
    m = search(grabber, lines, vfreq, vsync_width, prefer_wide, &f);
    /* The second pass drops the polarity and sync width filters together, but keeps the interlace
       one; the sync width still counts in the score. */
    if (!m && f.polarity) {
        f.polarity = 0;
        m = search(grabber, lines, vfreq, vsync_width, prefer_wide, &f);
    }
    return m;
}

/* ---- CVT candidates around a measurement */

static const struct {
    s32 n, d;
} wide_ratios[] = { { 16, 9 }, { 16, 10 }, { 15, 9 } }, plain_ratios[] = { { 4, 3 }, { 5, 4 } };

/* Tries each even height that could fit the measured lines, with normal and with reduced blanking,
   and keeps the best score. interlace must be at least 1, because it is used as a divisor. out is
   written only when 1 is returned. */
static int generate(int lines, int vfreq, int interlace, int vsync_width, int prefer_wide, struct videomode *out)
{
    s32 total, hmax, hmin;
    s64 best = SCORE_LIMIT + 1;
    int found = 0;

    /* no entry holds a taller mode */
    if (lines <= 0 || lines > 65535 || interlace > 2)
        return 0;
    total = lines * interlace;
    /* For 806 progressive lines the heights run from 644 to 800. With very few lines hmax can be 0
       or negative, and then the loop below does not run. */
    hmax = (total - 6) & ~1;
    hmin = (total * 4 / 5) & ~1;
    if (hmin > hmax)
        hmin = hmax;
    for (s32 h = hmin > 0 ? hmin : 2; h <= hmax; h += 2) {
        /* vfreq counts fields and the candidate wants frames: 600 with interlace 2 becomes 30000. */
        struct cvt_candidate c = { 0, h, (s32)div_s64((s64)vfreq * 100, interlace) };
        unsigned n = prefer_wide ? ARRAY_SIZE(wide_ratios) : ARRAY_SIZE(plain_ratios);

        /* The first ratio that gives a whole, even width wins. With the wide ratios 1080 becomes
           1920 by 16:9, 1050 fails there and becomes 1680 by 16:10, and 768 reaches 1280 by 15:9. */
        for (unsigned i = 0; i < n && !c.width; i++) {
            s32 num = prefer_wide ? wide_ratios[i].n : plain_ratios[i].n;
            s32 den = prefer_wide ? wide_ratios[i].d : plain_ratios[i].d;
            if ((num * h) % den == 0 && ((num * h / den) & 1) == 0)
                c.width = num * h / den;
        }
        if (!c.width)
            continue;
        for (int reduced = 0; reduced <= 1; reduced++) {
            struct videomode m;
            s64 score;

            kslcom_cvt(&c, interlace > 1, reduced, &m);
            score = VESA_autodetect_step(&c, lines, vfreq, vsync_width, prefer_wide, &m);
            if (score <= SCORE_LIMIT && score < best) {
                best = score;
                *out = m;
                found = 1;
            }
        }
    }
    return found;
}

/* ---- capture parameters */

static int same_mode(const struct videomode *a, const struct videomode *b)
{
    /* The two masked flags are left out because VESA_compute_VGA_parameters changes
       VIDEOMODE_CAPTURABLE in its stored copy; comparing it would make an unchanged mode look new. */
    return a->width == b->width && a->height == b->height && a->refresh == b->refresh &&
           (a->flags & ~(VIDEOMODE_CAPTURABLE | VIDEOMODE_STATE)) == (b->flags & ~(VIDEOMODE_CAPTURABLE | VIDEOMODE_STATE));
}

/* Returns 1 after computing new parameters, 0 when the mode is the stored one and p stays
   untouched, and -EINVAL without a mode. The grabber, its adc and the range table may each be
   absent; fixed defaults then take their place. */
int VESA_compute_VGA_parameters(struct vgrabber *grabber, struct vga_params *p, const struct videomode *mode)
{
    const struct adc *adc = grabber ? grabber->adc : NULL;
    const struct adc_desc *desc = adc ? adc->desc : NULL;
    const s16 *r = desc ? desc->ranges : NULL;
    struct videomode *m = &p->mode;
    s32 hsync_width, w, duration;
    int hint, wide;

    if (!mode)
        return -EINVAL;
    if (same_mode(m, mode))
        return 0;
    /* Clearing has to come before the copy, since it also zeroes p->mode. A caller passing
       &p->mode itself has already left through same_mode. */
    VESA_clear_gp(p);
    *m = *mode;

    if (grabber && grabber->max_height && grabber->max_height < m->height) {
        hint = 1;
        m->flags &= ~VIDEOMODE_CAPTURABLE;
    } else {
        /* The hook's answer later divides the width, so a 0 is turned into 1 and recorded as not
           capturable instead. The parameters are still computed in that case. */
        hint = grabber && grabber->interlace_hook ? grabber->interlace_hook(grabber, m) : 1;
        if (hint == 0) {
            hint = 1;
            m->flags &= ~VIDEOMODE_CAPTURABLE;
        } else {
            m->flags |= VIDEOMODE_CAPTURABLE;
        }
    }
    p->hinterlace = (u8)hint;
    p->htotal = (u16)(m->width + m->hfp + m->hsync + m->hbp);
    p->phase = desc && desc->default_phase ? desc->default_phase : 16;

    /* Three zeros mean that no range is given. Otherwise the gain starts halfway between r[6] and
       r[7]: 0 and 255 give 127. */
    if (r && (r[6] || r[7] || r[8]))
        p->gain[0] = (u8)((r[6] + r[7]) / 2);
    else
        p->gain[0] = 128;
    p->gain[1] = p->gain[2] = p->gain[0];
    p->offset[0] = r && (r[0] || r[1] || r[2]) ? (u8)((r[0] + r[1]) / 2) : 0;
    p->offset[1] = p->offset[2] = p->offset[0];
    p->analog_flags |= ANALOG_GAIN_VALID | ANALOG_OFFSET_VALID;

    p->width = m->width;
    p->height = m->height;
    p->vinterlace = interlaced(m) ? 2 : 1;
    p->vinterlace8 = (u8)p->vinterlace;
    p->field_height = p->height / p->vinterlace;

    /* With a positive vertical sync the pulse is counted in: vbp 15 and vsync 5 give 20, with a
       negative one 15. */
    p->vstart = (u8)(m->vbp + ((m->flags & VIDEOMODE_VSYNC_POSITIVE) ? m->vsync : 0));
    hsync_width = r && r[13] ? r[13] : m->hsync;
    p->hstart = (u16)(hsync_width + m->hbp + (adc && adc->state ? m->hsync : 0));

    /* Set when exactly one of the two flags is set, so an inversion request on a mode with the
       field order flag cancels out. */
    if (interlaced(m) && !(m->flags & VIDEOMODE_FIELD_ORDER) != !(p->gp_flags & GP_FLAG_INVERT_FIELDS))
        p->output_flags |= OUTPUT_FIELDS_INVERTED;
    if (p->measure_status & MEASURE_SYNC_KIND_A)
        p->output_flags |= OUTPUT_FROM_MEASURE;
    gp_update_ycrgb_flags(p);

    w = m->width / hint;
    wide = (p->measure_status & MEASURE_SYNC_KIND_B) ? w >= 1280 : w >= 1366;
    if (wide) {
        /* The duration follows the back porch within 16 to 32: hbp 136 gives 24, 248 gives 32 and
           80 gives 16. The narrow branch does the same within 8 to 20. */
        duration = (s32)m->hbp - 112;
        p->clamp_placement = 56;
        p->clamp_duration = (u8)(duration >= 16 ? min(duration, 32) : 16);
    } else {
        duration = (s32)m->hbp - 16;
        p->clamp_placement = 8;
        p->clamp_duration = (u8)(duration >= 8 ? min(duration, 20) : 8);
    }
    return 1;
}

/* Prefers a table row and generates a mode only when none matches. If both fail, the old
   parameters are cleared and -EMEDIUMTYPE is returned; otherwise the result is that of
   VESA_compute_VGA_parameters. */
int VESA_find_and_compute_VGA_parameters(struct vgrabber *grabber, struct vga_params *p, int lines, int vfreq,
                                         int interlace, int hpol, int vpol, int vsync_width)
{
    int prefer_wide = (p->gp_flags & GP_FLAG_PREFER_WIDE) != 0;
    const struct videomode *row = VESA_find_match(grabber, lines, vfreq, interlace, hpol, vpol, vsync_width,
                                                  prefer_wide);
    struct videomode mode;

    if (row)
        mode = *row;
    else if (interlace < 1 || !generate(lines, vfreq, interlace, vsync_width, prefer_wide, &mode)) {
        VESA_clear_gp(p);
        return -EMEDIUMTYPE;
    }
    /* The measured polarities replace those of the row, in a local copy so that the table stays
       intact. They take part in same_mode, so a change of polarity alone leads to new parameters,
       which vstart needs. */
    mode.flags &= ~(VIDEOMODE_HSYNC_POSITIVE | VIDEOMODE_VSYNC_POSITIVE);
    mode.flags |= (hpol ? VIDEOMODE_HSYNC_POSITIVE : 0) | (vpol ? VIDEOMODE_VSYNC_POSITIVE : 0);
    return VESA_compute_VGA_parameters(grabber, p, &mode);
}

int VESA_fill_DVI_parameters(struct vga_params *p, int width, int height, int vfreq, int hstart, int vstart,
                             int interlace)
{
    /* Rounding comes before the comparison below, because the stored width is already rounded:
       1366 is kept as 1364. A width under 4 becomes 0 and is refused. */
    width &= ~3;
    if (height < 100 || vfreq <= 0 || width < 1) {
        VESA_clear_gp(p);
        return -ENOMEDIUM;
    }
    if (interlace < 1)
        interlace = 1;
    /* Small jitter in the frequency is ignored: against a stored 600, 595 is still the same signal
       and 594 is a new one. The stored value is not moved on a return of 0, so a slow drift is
       noticed in the end. */
    if (p->width == width && p->height == height && abs(vfreq - (int)(p->mode.refresh / 100)) < 6 &&
        (p->mode.flags & VIDEOMODE_DIGITAL) && p->hstart == hstart && p->vstart == vstart &&
        p->vinterlace == interlace && p->hinterlace == 1)
        return 0;

    VESA_clear_gp(p);
    p->width = (u16)width;
    p->height = (u16)height;
    p->vinterlace = (u16)interlace;
    p->vinterlace8 = (u8)interlace;
    p->field_height = (u16)(height / interlace);
    p->hstart = (u16)hstart;
    p->vstart = (u8)vstart;
    p->hinterlace = 1;
    p->output_flags = (p->gp_flags & GP_FLAG_INVERT_FIELDS ? OUTPUT_FIELDS_INVERTED : 0) |
                      (p->gp_flags & GP_FLAG_YCRCB ? OUTPUT_YCRCB : 0);
    p->mode.width = (u16)width;
    p->mode.height = (u16)height;
    p->mode.hbp = (u16)hstart;
    p->mode.vbp = (u16)vstart;
    p->mode.refresh = (u32)vfreq * 100;
    p->mode.flags = interlace > 1 ? 0xF5 : 0xD5;
    return 1;
}

/* ---- the grabber's table */

static int usable_entry(const struct videomode *e)
{
    u32 lo = interlaced(e) ? 28000 : 14000, hi = interlaced(e) ? 242000 : 121000;

    /* Widths must be multiples of four, as in VESA_fill_DVI_parameters, and the total of at most
       3840 fits the 16 bits of htotal. */
    return e->refresh >= lo && e->refresh <= hi && e->height >= 100 && e->height <= 2048 && e->vsync >= 1 &&
           e->vsync <= 2048 && e->vfp <= 2048 && e->vbp <= 2048 &&
           (u32)e->height + e->vfp + e->vsync + e->vbp <= 3072 && e->width >= 100 && e->width <= 2560 &&
           !(e->width & 3) && e->hsync >= 1 && e->hsync <= 2560 && e->hfp <= 2560 && e->hbp <= 2560 &&
           (u32)e->width + e->hfp + e->hsync + e->hbp <= 3840;
}

/* Only analog entries are checked, as search looks at no others; other kinds are stored as given.
   On an error the old row stays. */
int vgrabber_set_vgamode(struct vgrabber *grabber, u32 index, const struct videomode *entry)
{
    if (!grabber || !entry || !grabber->modes || index >= grabber->mode_count)
        return -EINVAL;
    if ((entry->flags & VIDEOMODE_KIND_MASK) == VIDEOMODE_KIND_ANALOG && !usable_entry(entry))
        return -EMEDIUMTYPE;
    grabber->modes[index] = *entry;
    return 0;
}

/* ---- clock settings */

u32 clock_gen_lookup(const u32 (*rows)[4], u32 count, u32 hz)
{
    u32 k = hz / 1000;
    u32 i;

    /* Interpolation needs a row and its predecessor. The rows must be sorted by rising first
       column, in thousands of hz. */
    if (!rows || count < 2)
        return 0;
    if (k < rows[0][0])
        k = rows[0][0];
    if (k > rows[count - 1][0])
        k = rows[count - 1][0];
    /* Stops at the last row at the latest, so i and i - 1 are both valid below. */
    for (i = 1; i < count - 1 && rows[i][0] < k; i++)
        ;
    /* Equal thresholds or a zero third column would divide by zero, so the row's base value is
       returned alone. */
    if (rows[i][0] == rows[i - 1][0] || !rows[i][2])
        return rows[i][3];
    /* With a previous threshold of 100 and a row of 200, 50, 5, 7, a k of 150 gives 50 * 50 / 100
       = 25, then 25 / 5 + 7 = 12. Both divisions round down. */
    return (u32)div_u64((u64)(k - rows[i - 1][0]) * rows[i][1], rows[i][0] - rows[i - 1][0]) / rows[i][2] +
           rows[i][3];
}

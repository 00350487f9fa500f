/* Analog picture tuning: the line length, sampling phase, picture start
 * and the channels' gain and offset of an analog input refined by grabbing
 * small test pictures with trial parameters and scoring them, and the
 * user's overrides folded into the capture parameters. It runs inside the
 * grab and parameter calls when it is due; every trial takes the board
 * lock for itself. */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>
#include <linux/string.h>
#include <linux/math64.h>
#include <merlin/board.h>
#include <merlin/grabber.h>
#include <merlin/vgrabber.h>
#include <merlin/videomode.h>
#include <merlin/adc.h>
#include <merlin/fixmath.h>
#include <merlin/grab_io.h>
#include <merlin/grab_protocol.h>
#include <merlin/os.h>
#include <kslcom.h>

/* Decides when an analog input needs tuning and carries it out by grabbing small pictures with
   trial settings. vgrabber_adjust_grab_params is the entry: it applies the user's overrides,
   measures the picture, builds a mask of work from the change in brightness, and runs the
   automatic step and the line length search. Each search works on a private copy of the parameters
   in an adapt_ctx and writes its winner to the grabber's live ones. adapt_deinit then loads the
   live set into the hardware again, so results must be stored before it runs. */
#define TUNE_NOW S64_MIN
#define FIRST_RUN_AGAIN_MS 10000
#define FAILED_RUN_AGAIN_MS 5000
#define FITNESS_JUMP 50
#define SAMPLE_LINES 200
#define SAMPLE_RGB 24
#define SAMPLE_LUMA KSLCOM_Y8
/* Ends a search whose range no longer shrinks: between 10 and 11 the halved width is 0, so a
   winner at the high end leaves both ends where they are. */
#define SEARCH_ROUNDS_MAX 32
/* The best adapt_colordistribution can give: 32 filled brightness buckets plus 2 for each of three
   channels that reach white. */
#define COLOUR_SCORE_MAX 38
/* Every fourth of the 32 phases is tried, so a search scores 8 of them: 0, 4 and so on up to 28. */
#define PHASE_STEP 4
#define PHASE_COUNT 32
#define OFFSET_LIMIT_WIDTH 799

/* adapt_flags and the step masks */
#define WORK_LEVELS_APPLY 0x01u
#define WORK_LEVELS 0x02u /* apply when outside the tolerance window */
#define WORK_LEVELS_NEW 0x04u
#define WORK_LEVEL_MODES 0x07u
#define WORK_PHASE 0x10u
#define WORK_HSTART 0x20u
#define WORK_VSTART 0x40u
#define WORK_PLL 0x80u
#define WORK_STARTS_AND_PHASE 0x70u

/* gp_flags */
#define GP_NO_WARMUP 0x4u
#define GP_SHARPNESS 0x8u
#define GP_LEVELS_DIRECT 0x20u
#define GP_OVERRIDE_HSHIFT 0x100u
#define GP_OVERRIDE_PHASE 0x200u
#define GP_OVERRIDE_LEVELS 0x400u
#define GP_OVERRIDE_VSHIFT 0x800u
#define GP_OVERRIDE_PLL 0x1000u
#define GP_OVERRIDES 0x1F00u

#define ANALOG_LEVELS_VALID 0x3u

/* range block words */
enum { R_OLO, R_OHI, R_ORES, R_ODLO, R_ODHI, R_OSTEP, R_GLO, R_GHI, R_GRES, R_GDLO, R_GDHI, R_GSTEP, R_OLIMIT };

struct adapt_ctx {
    struct vgrabber *grabber;
    struct vga_params work; /* the trial parameters */
    struct vga_params orig;
    /* Set once trial parameters may have reached the hardware; adapt_deinit reloads the live ones
       only then. */
    int sent;
    u8 *sample;
    u32 size;
    u32 pixels;
    u32 width, lines;
    /* Tells which allocator the sample came from, so that free_sample uses the matching call. */
    int dma;
};

/* Without a converter description all ranges read as zero. The coarse search then has nothing to
   narrow and keeps the current levels. */
static const s16 *ranges_of(struct vgrabber *g)
{
    static const s16 none[14];
    return g->adc && g->adc->desc ? g->adc->desc->ranges : none;
}

/* The whole line in pixels, blanking included: 640 + 16 + 96 + 48 = 800 for the usual 640x480
   mode. */
static s32 standard_total(const struct videomode *m)
{
    return m->width + m->hfp + m->hsync + m->hbp;
}

/* With a back porch of 33 lines and a sync of 2, the start is 35 for positive sync and 33 for
   negative. */
static s32 standard_vstart(const struct videomode *m)
{
    return m->vbp + ((m->flags & VIDEOMODE_VSYNC_POSITIVE) ? m->vsync : 0);
}

static s32 standard_hstart(struct vgrabber *g)
{
    s32 sbase, lead;
    return vgrabber_standard_hstart(g, &g->params.mode, &sbase, &lead);
}

static void apply(struct vgrabber *g)
{
    g->params_dirty = 1;
    vgrabber_apply_vga_params(g);
}

static u8 black_level(struct vgrabber *g)
{
    return g->protocol ? g->protocol->type->black_level : 0;
}

static u8 white_level(struct vgrabber *g)
{
    return g->protocol ? g->protocol->type->white_level : 255;
}

/* ---- scores */

int adapt_colordistribution(const u8 *pixels, u32 count, int *clipped)
{
    /* Scores how much of the brightness scale the picture uses. Bytes fall into 32 buckets of 8
       values, and a bucket counts once it holds 8 bytes. The limits for white and black grow with
       the picture: 1024x200 pixels are 614400 bytes, so a channel needs 3 white bytes and 48 black
       ones. */
    u32 hist[32] = { 0 }, black[3] = { 0 }, white[3] = { 0 }, bytes = count * 3, wthr, bthr;
    int score = 0, sixth, saturated = 0;

    for (u32 i = 0; i < bytes; i++) {
        u8 v = pixels[i];
        hist[v >> 3]++;
        if (v <= 1)
            black[i % 3]++;
        if (v > 249)
            white[i % 3]++;
    }
    for (int b = 0; b < 32; b++)
        score += hist[b] >= 8;
    wthr = max(bytes / 160000, 2u);
    for (int c = 0; c < 3; c++)
        if (white[c] >= wthr) {
            score += 2;
            saturated++;
        }
    /* Each channel without enough black costs a sixth of the score: 38 falls to 32 for one channel
       and to 20 for all three. At most half is taken off, so the score does not go below 0. */
    sixth = score / 6;
    bthr = max(bytes / 12800, 32u);
    for (int c = 0; c < 3; c++)
        if (black[c] < bthr)
            score -= sixth;
    if (clipped)
        *clipped = saturated >= 2;
    return score;
}

u32 adapt_sharpness(const u8 *pixels, u32 count)
{
    u32 n = 0;
    /* Compares bytes three apart, which is the same channel of neighbouring pixels. The test on
       count keeps count - 1 from wrapping when there are no pixels. */
    for (u64 i = 0; count && i < 3 * (u64)(count - 1); i++)
        n += abs((int)pixels[i] - (int)pixels[i + 3]) >= 128;
    return n;
}

/* Identical pictures score length * 256, and every difference lowers that, so higher means
   steadier. A stride of 0 is taken as 1, since the loop would not advance otherwise. */
s64 adapt_stability(const u8 *first, const u8 *second, u32 length, u32 stride)
{
    s64 sum = 0;
    for (u32 i = 0; i < length; i += stride ? stride : 1)
        sum += abs((int)first[i] - (int)second[i]);
    return (s64)length * 256 - sum;
}

/* log2 in fixed point with ten fraction bits; -1024 for 0. */
static s32 log2_fix(u32 v)
{
    int n;
    u32 m;
    s32 r;

    if (!v)
        return -1024;
    /* n is the whole part of the logarithm, and m is v scaled into 1 to 2 with 15 fraction bits.
       Squaring m doubles its logarithm, so each round yields one more fraction bit: 1 if the
       square reaches 2, which is then halved. 8 gives 3072, exactly 3 * 1024, and 3 gives 1622,
       about 1.58 * 1024. */
    n = MATH_BitLen((s32)min(v, 0x7FFFFFFFu)) - 1;
    m = n >= 15 ? v >> (n - 15) : v << (15 - n);
    r = n << 10;
    for (int i = 9; i >= 0; i--) {
        m = (u32)(((u64)m * m) >> 15);
        if (m >= 0x10000u) {
            m >>= 1;
            r |= 1 << i;
        }
    }
    return r;
}

/* With levels 0 and 255 a step between neighbours must reach 212 to count as an edge, so just
   jumps close to full contrast do. */
static u32 edge_threshold(struct vgrabber *g)
{
    u32 k = black_level(g), w = white_level(g);
    return (w - k) * 5 / 6 + k;
}

/* Expects one byte per pixel and lines packed without padding. Each line starts at its second
   pixel, so line ends are not compared with the next line. */
static u32 count_edges(const u8 *s, u32 width, u32 lines, u32 thr)
{
    u32 n = 0;
    for (u32 y = 0; y < lines; y++)
        for (u32 x = 1; x < width; x++)
            n += (u32)abs((int)s[y * width + x] - (int)s[y * width + x - 1]) >= thr;
    return n;
}

/* ---- test pictures */

static void free_sample(struct adapt_ctx *c)
{
    if (!c->sample)
        return;
    if (c->dma)
        os_mem_free_dma(c->sample, c->size);
    else
        vfree(c->sample);
    c->sample = NULL;
}

void adapt_crop_apply(struct vgrabber *g, struct vga_params *params, u32 *rect, u32 format)
{
    gp_crop_apply(params, rect, format);
    /* Works on the crop as gp_crop_apply left it in params, not as the caller asked.
       grab_io_get_grab_rect then adjusts rect, so crop keeps the wanted picture, grab_rect the
       transferred one, and the caller's rect ends as the latter. */
    memcpy(rect, params->crop, 4 * sizeof(u32));
    grab_io_get_grab_rect(g, rect, format);
    params->grab_width = rect[2];
    params->grab_height = rect[3];
    memcpy(params->grab_rect, rect, sizeof params->grab_rect);
}

u32 adapt_calc_pixbuflen(struct vgrabber *g, struct vga_params *params)
{
    /* A copy, because the call below can change the rectangle and params->crop must stay. */
    u32 rect[4] = { params->crop[0], params->crop[1], params->crop[2], params->crop[3] };
    struct board *board = g->base.board;
    u64 n = (u32)grab_io_get_grab_rect(g, rect, params->last_format);
    u32 align = grab_io_align(board ? board->io : NULL);

    /* Without a size from the I/O side it is worked out from the crop: 640 x 200 at 24 bits is
       384000 bytes. Rounded up to an alignment of 4096 that becomes 385024. */
    if (!n)
        n = div_u64((u64)params->crop[2] * params->crop[3] * (u64)grab_format_bpp(params->last_format), 8);
    if (align > 1)
        n = div_u64(n + align - 1, align) * align;
    return (u32)min_t(u64, n, 0x7FFFFFFFu);
}

/* The sample buffer for the working copy's crop. */
static int sample_alloc(struct adapt_ctx *c)
{
    struct board *board = c->grabber->base.board;

    /* Frees the old buffer first, so a search that widens its window can call this again. It must
       do so after set_sample_window, as the size comes from the crop set there. */
    free_sample(c);
    c->size = adapt_calc_pixbuflen(c->grabber, &c->work);
    c->width = c->work.crop[2];
    c->lines = c->work.crop[3];
    c->pixels = c->width * c->lines;
    c->dma = board && board->io && (board->io->type->flags & GRAB_IO_FLAG_DMA_BUFFERS);
    if (!c->size)
        return -ENOMEM;
    c->sample = c->dma ? os_mem_alloc_dma(c->size) : vmalloc(c->size);
    return c->sample ? 0 : -ENOMEM;
}

/* Takes a window from the top left corner, at most 200 lines high, which keeps each trial short. */
static void set_sample_window(struct adapt_ctx *c, u32 width, u32 format)
{
    const struct grab_protocol_type *t = c->grabber->protocol ? c->grabber->protocol->type : NULL;
    u32 rect[4] = { 0, 0, width, min_t(u32, SAMPLE_LINES, c->work.height) };

    c->work.last_format = format | (t && (t->flags & GRAB_PROTOCOL_NOISE_FILTER) ? GRAB_FORMAT_FORCE_PARAMS : 0);
    adapt_crop_apply(c->grabber, &c->work, rect, format);
}

/* Starts from a copy of the live parameters, so values stored there by an earlier step count in
   this one. The line start is set to the mode's standard, not to the tuned value. NULL means out
   of memory, with nothing left to free. */
struct adapt_ctx *adapt_init(struct vgrabber *g, u32 format)
{
    struct adapt_ctx *c = kzalloc(sizeof(*c), GFP_KERNEL);

    if (!c)
        return NULL;
    c->grabber = g;
    c->work = g->params;
    c->orig = g->params;
    c->work.hstart = (u16)max(standard_hstart(g), 0);
    /* progressive, from the top */
    c->work.vinterlace = 1;
    c->work.vinterlace8 = 1;
    c->work.field_height = c->work.height;
    c->work.mode.flags &= ~VIDEOMODE_INTERLACED;
    set_sample_window(c, c->work.width, format);
    if (sample_alloc(c)) {
        kfree(c);
        return NULL;
    }
    return c;
}

void adapt_deinit(struct adapt_ctx *c)
{
    if (!c)
        return;
    if (c->sent)
        vgrabber_set_vga_params(c->grabber, &c->grabber->params);
    free_sample(c);
    kfree(c);
}

struct retrieve_call {
    struct adapt_ctx *c;
    u32 length;
};

static int retrieve_io(struct vgrabber *g, void *arg)
{
    struct retrieve_call *r = arg;
    /* Selects the input again on each transfer, because the board lock is dropped between trials
       and another input may have been used since. */
    vgrabber_select(g);
    return grab_protocol_retrieve_frame_kernel(g->protocol, &r->c->work, r->c->sample, r->c->size, &r->length);
}

int adapt_retrieve_image(struct adapt_ctx *c)
{
    struct vgrabber *g = c->grabber;
    const struct grab_protocol_type *t = g->protocol ? g->protocol->type : NULL;
    struct retrieve_call r = { c, 0 };
    u32 retries = t ? t->retries : 0;
    int rc;

    /* Set before the parameters are sent, so that a send failing halfway is also undone by
       adapt_deinit. */
    c->sent = 1;
    rc = vgrabber_set_vga_params(g, &c->work);
    if (rc < 0)
        return rc;
    rc = vgrabber_perform_io(retrieve_io, g, &r);
    /* A picture that is not ready is waited for once and tried again. Broken or timed-out
       transfers are repeated up to the protocol's own count, and any other error ends the trial at
       once. */
    if (rc == -EAGAIN && vgrabber_wait_image(g) == 0)
        rc = vgrabber_perform_io(retrieve_io, g, &r);
    while ((rc == -EPIPE || rc == -ETIMEDOUT) && retries--)
        rc = vgrabber_perform_io(retrieve_io, g, &r);
    return rc;
}

/* ---- the manual step: the user's overrides */

void adapt_video_params_manual(struct vgrabber *g, u32 mask)
{
    /* Copies the user's values over the tuned ones where mask and override flag agree, and loads
       the hardware at most once per call. The adapt_flags bits set for levels, phase and starts
       stay set while the override holds, since the automatic step skips those values; once the
       user drops it, a later run tunes them afresh. */
    struct vga_params *p = &g->params;
    const struct videomode *m = &p->mode;
    u32 gf = p->gp_flags;
    int changed = 0;

    if ((mask & WORK_LEVEL_MODES) && (gf & GP_OVERRIDE_LEVELS) &&
        (memcmp(p->gain, p->user_gain, 3) || memcmp(p->offset, p->user_offset, 3) ||
         (p->analog_flags & ANALOG_LEVELS_VALID) != ANALOG_LEVELS_VALID)) {
        memcpy(p->gain, p->user_gain, 3);
        memcpy(p->offset, p->user_offset, 3);
        p->analog_flags |= ANALOG_LEVELS_VALID;
        p->adapt_flags |= WORK_LEVELS;
        changed = 1;
    }
    if ((mask & WORK_PHASE) && (gf & GP_OVERRIDE_PHASE) && p->phase != p->user_phase) {
        p->phase = p->user_phase;
        p->adapt_flags |= WORK_PHASE;
        changed = 1;
    }
    if ((mask & WORK_PLL) && (gf & GP_OVERRIDE_PLL)) {
        /* The user's value is an offset from the standard line, not from the tuned one: 800 with
           -2 gives 798. */
        u16 total = (u16)(standard_total(m) + p->user_pll);
        if (total != p->htotal) {
            p->htotal = total;
            p->adapt_flags |= WORK_PLL;
            changed = 1;
        }
    }
    if ((mask & WORK_VSTART) && (gf & GP_OVERRIDE_VSHIFT)) {
        s32 v = clamp(standard_vstart(m) + p->user_vshift, 0, 255);
        if (v != p->vstart) {
            p->vstart = (u8)v;
            p->adapt_flags |= WORK_VSTART;
            /* The horizontal start may still change below, so loading waits for it; otherwise the
               hardware is loaded here. */
            if (!((mask & WORK_HSTART) && (gf & GP_OVERRIDE_HSHIFT))) {
                apply(g);
                return;
            }
            changed = 1;
        }
    }
    if ((mask & WORK_HSTART) && (gf & GP_OVERRIDE_HSHIFT)) {
        s32 h = max(standard_hstart(g) + p->user_hshift, 0);
        if (h != p->hstart) {
            p->hstart = (u16)h;
            p->adapt_flags |= WORK_HSTART;
            apply(g);
            return;
        }
    }
    if (changed)
        apply(g);
}

/* ---- the automatic step */

static int grab_sample(struct adapt_ctx *c)
{
    int rc = adapt_retrieve_image(c);
    return rc < 0 ? rc : 0;
}

static void set_levels(struct vga_params *p, u8 gain, u8 offset)
{
    memset(p->gain, gain, 3);
    memset(p->offset, offset, 3);
}

/* 1 to go on (with *fine set when the fine search is to follow), 0 when
 * a score below 1 ends the step, that score in *fine. */
static int coarse_levels(struct adapt_ctx *c, u32 mask, int *fine)
{
    struct vgrabber *g = c->grabber;
    struct vga_params *p = &g->params;
    const s16 *r = ranges_of(g);
    /* Bit 0 of a combination picks the high gain and bit 1 the high offset. Order 0, 2, 3, 1
       changes one of the two at a time, and on equal scores the later one wins. */
    static const int order[4] = { 0, 2, 3, 1 };
    s32 glo = r[R_GLO], ghi = r[R_GHI], olo = r[R_OLO], ohi = r[R_OHI];
    s32 best_gain = p->gain[0], best_offset = p->offset[0], best = -1, previous = -1;
    u8 vstart = c->work.vstart;
    int failed = 0, rounds = 0, clipped;

    if (r[R_OLIMIT] > 0 && p->width <= OFFSET_LIMIT_WIDTH)
        ohi = min_t(s32, ohi, r[R_OLIMIT]);
    /* The vertical blanking in the picture gives the black reference. */
    c->work.vstart = min_t(u8, vstart, 2);

    /* Scores the four corners of the gain and offset ranges, then halves both ranges towards the
       best corner until they are within the converter's resolution. */
    while ((ohi - olo > r[R_ORES] || ghi - glo > r[R_GRES]) && rounds++ < SEARCH_ROUNDS_MAX) {
        s32 round_best = -1, winner = -1, wg = 0, wo = 0, half;

        for (int k = 0; k < 4; k++) {
            int comb = order[k], score;
            s32 gain = (comb & 1) ? ghi : glo, offset = (comb & 2) ? ohi : olo;

            /* Skips a corner whose range has closed, and the previous winner: narrowing keeps that
               corner in place, so it has already been scored. */
            if (((comb & 2) && olo >= ohi) || comb == previous || ((comb & 1) && glo >= ghi))
                continue;
            set_levels(&c->work, (u8)clamp(gain, 0, 255), (u8)clamp(offset, 0, 255));
            if (grab_sample(c)) {
                failed = 1;
                break;
            }
            score = adapt_colordistribution(c->sample, c->pixels, &clipped);
            if (score < 1) {
                c->work.vstart = vstart;
                *fine = score;
                return 0;
            }
            if (score >= round_best) {
                round_best = score;
                winner = comb;
                wg = gain;
                wo = offset;
            }
        }
        if (failed || winner < 0)
            break;
        if (round_best >= best) {
            best = round_best;
            best_gain = wg;
            best_offset = wo;
        }
        half = (ghi - glo) / 2;
        if (winner & 1) {
            /* At full score the gain may still go higher, so the range moves up instead of
               shrinking: 0 to 128 becomes 128 to 192, within the converter's limit. The winning
               point is now the low end, hence its bit is cleared for the skip above. */
            if (best == COLOUR_SCORE_MAX) {
                glo = ghi;
                ghi = min_t(s32, ghi + half, r[R_GHI]);
                winner &= ~1;
            } else {
                glo += half;
            }
        } else {
            ghi -= half;
        }
        if (winner & 2)
            olo = (olo + ohi) / 2;
        else
            ohi = (olo + ohi) / 2;
        previous = winner;
    }
    c->work.vstart = vstart;

    *fine = 0;
    /* After a failed grab the best levels so far are stored just in WORK_LEVELS_APPLY mode. The
       result is still 1, so the caller goes on with phase and start. */
    if (failed) {
        if (mask & WORK_LEVELS_APPLY) {
            set_levels(p, (u8)clamp(best_gain, 0, 255), (u8)clamp(best_offset, 0, 255));
            p->analog_flags |= ANALOG_LEVELS_VALID;
        }
        return 1;
    }
    {
        s32 cg = p->gain[0], co = p->offset[0];
        int inside = best_gain + r[R_GDHI] <= cg && (best_gain <= r[R_GDLO] || cg <= best_gain + r[R_GDLO]) &&
                     best_offset + r[R_ODHI] <= co && (best_offset <= r[R_ODLO] || co <= best_offset + r[R_ODLO]);

        /* WORK_LEVELS_NEW takes the levels found and asks for the fine search whatever the present
           ones are. WORK_LEVELS_APPLY alone stores them without a fine search. */
        if (((mask & WORK_LEVELS) && !inside) || (mask & WORK_LEVELS_NEW))
            *fine = 1;
        else if (!(mask & WORK_LEVELS_APPLY))
            return 1;
        set_levels(p, (u8)clamp(best_gain, 0, 255), (u8)clamp(best_offset, 0, 255));
        p->analog_flags |= ANALOG_LEVELS_VALID;
        return 1;
    }
}

static int fine_levels(struct adapt_ctx *c, u8 *second)
{
    struct vgrabber *g = c->grabber;
    struct vga_params *p = &g->params;
    const s16 *r = ranges_of(g);
    s32 og = p->gain[0], oo = p->offset[0], olimit = 63;
    s64 best[3] = { S64_MIN, S64_MIN, S64_MIN };
    u8 gains[3], offsets[3];

    /* Winners are collected here and stored after the last trial, so an error on the way leaves
       the coarse levels untouched. */
    memcpy(gains, p->gain, 3);
    memcpy(offsets, p->offset, 3);
    if (r[R_OLIMIT] > 0 && p->width <= OFFSET_LIMIT_WIDTH)
        olimit = min_t(s32, olimit, r[R_OLIMIT]);
    /* Tries a grid around the coarse result and grabs two pictures at each point. The channels
       share the trials, but each keeps the levels at which it flickered least. A step of 0 in the
       ranges is taken as 1 so that the loops end. */
    for (s32 off = max(oo + r[R_ODLO], 0); off <= min(oo + r[R_ODHI], olimit); off += max_t(s32, r[R_OSTEP], 1))
        for (s32 gain = max(og + r[R_GDLO], 0); gain <= min(og + r[R_GDHI], 255); gain += max_t(s32, r[R_GSTEP], 1)) {
            int rc;

            set_levels(&c->work, (u8)gain, (u8)off);
            rc = grab_sample(c);
            if (rc)
                return rc;
            memcpy(second, c->sample, c->size);
            rc = grab_sample(c);
            if (rc)
                return rc;
            for (int ch = 0; ch < 3; ch++) {
                s64 score = (s64)c->pixels * 256;
                for (u32 i = (u32)ch; i < 3 * c->pixels; i += 3)
                    score -= abs((int)second[i] - (int)c->sample[i]);
                /* A byte differs by at most 255 and each pixel adds 256, so this is reached just
                   for an empty picture. */
                if (score <= 0)
                    return (int)max_t(s64, score, S32_MIN);
                /* samples come blue, green, red */
                if (score > best[ch]) {
                    best[ch] = score;
                    gains[2 - ch] = (u8)gain;
                    offsets[2 - ch] = (u8)off;
                }
            }
        }
    memcpy(p->gain, gains, 3);
    memcpy(p->offset, offsets, 3);
    return 0;
}

static int tune_phase(struct adapt_ctx *c, u8 *second)
{
    struct vgrabber *g = c->grabber;
    struct vga_params *p = &g->params;
    s64 best = S64_MIN;
    int winner = p->phase, rc;

    /* One round over all phases whose pictures are thrown away, before the round that is scored. */
    if (!(p->gp_flags & GP_NO_WARMUP) && p->hinterlace == 2)
        for (int ph = 0; ph < PHASE_COUNT; ph += PHASE_STEP) {
            c->work.phase = (u8)ph;
            grab_sample(c);
        }
    for (int ph = 0; ph < PHASE_COUNT; ph += PHASE_STEP) {
        s64 score;

        c->work.phase = (u8)ph;
        rc = grab_sample(c);
        if (rc)
            return rc;
        if (p->gp_flags & GP_SHARPNESS) {
            /* Dividing by 16 makes close counts equal: 100 and 111 both give 6, and the later
               phase then wins. */
            score = adapt_sharpness(c->sample, c->pixels) / 16;
        } else {
            memcpy(second, c->sample, c->size);
            score = grab_sample(c) ? best - 1 : adapt_stability(second, c->sample, c->pixels * 3, 1);
        }
        if (score >= best) {
            best = score;
            winner = ph;
        }
    }
    /* Stored after all phases have been scored. An error before this keeps the old phase and
       leaves WORK_PHASE set, so the work stays pending. */
    p->phase = (u8)winner;
    c->work.phase = (u8)winner;
    p->adapt_flags &= ~WORK_PHASE;
    return 0;
}

/* The first pixel a capture window can take: its start register counts
 * from hstart_bias clocks into the line and a start before that is
 * clamped, so a search window placed earlier would shift every column. */
static s32 earliest_hstart(struct vgrabber *g)
{
    const struct adc_io *io = g->adc ? g->adc->io : NULL;
    u32 bias = io && io->config ? io->config->hstart_bias & 0xFFFF : 0;

    return (s32)(bias * adc_io_pixels_per_clock(io) * max_t(u32, g->params.hinterlace, 1));
}

int adapt_hskip(struct vgrabber *g)
{
    struct vga_params *p = &g->params;
    const struct videomode *m = &p->mode;
    struct adapt_ctx *c = adapt_init(g, SAMPLE_LUMA);
    s32 hs, margin, range, cols, b = 0, thr;
    u32 k = black_level(g), w = white_level(g);
    int found = 0;

    if (!c)
        return 0;
    hs = c->work.hstart;
    /* Looks up to the back porch less 8 pixels to the left of the standard start. With a start of
       144, a porch of 48, a line of 800 and a width of 640, the margin is 40 and the range 12 + 40
       = 52. That gives 60 columns from pixel 104, if the hardware can start that early. */
    margin = m->hbp > 8 ? min_t(s32, hs, m->hbp - 8) : 0;
    margin = clamp_t(s32, hs - earliest_hstart(g), 0, margin);
    range = max_t(s32, p->htotal - p->width - 4 - hs, 0) + margin;
    cols = (range + 7 + 3) & ~3;
    c->work.hstart = (u16)(hs - margin);
    c->work.width = (u16)max_t(s32, cols, c->work.width);
    set_sample_window(c, (u32)cols, SAMPLE_LUMA);
    if (sample_alloc(c) || grab_sample(c))
        goto out;
    /* The brightest pixel of the first column stands for the noise of the blanking. The first two
       and last two lines are left out. */
    for (u32 y = 2; y + 3 <= c->lines; y++)
        b = max_t(s32, b, c->sample[y * c->width]);
    thr = max_t(s32, b - (s32)k, 0) + 12;
    /* A first column this bright is picture, not blanking, so no edge can be found. With levels 0
       and 255 the limit is 48, passed once the column is brighter than 36. */
    if (thr > (s32)((w - k) * 48 / 255 + k) || range < 0)
        goto out;
    /* A column is lit when at least 5 lines exceed the threshold. The picture starts at a lit
       column followed by at least 4 lit ones among the next 7, so a lone noisy column is passed
       over. */
    for (s32 x = 0; x <= range && !found; x += 2) {
        int lit[8];
        for (int d = 0; d < 8; d++) {
            int n = 0;
            for (u32 y = 2; y + 3 <= c->lines && (u32)(x + d) < c->width; y++)
                n += c->sample[y * c->width + (u32)(x + d)] > thr + (s32)k;
            lit[d] = n >= 5;
        }
        if (lit[0] && lit[1] + lit[2] + lit[3] + lit[4] + lit[5] + lit[6] + lit[7] > 3) {
            p->hstart = (u16)(hs - margin + x);
            found = 1;
        }
    }
out:
    adapt_deinit(c);
    return found;
}

static s32 pll_score(struct vgrabber *g, const u8 *s, u32 width, u32 lines)
{
    u32 k = black_level(g), edges = count_edges(s, width, lines, edge_threshold(g)), dark = 0;

    for (u32 y = 0; y < lines; y++)
        for (u32 x = 1; x < width; x++)
            dark += s[y * width + x] <= k;
    /* Rewards sharp edges and punishes dark pixels twice as strongly. Width 1025 with 1023 edges
       and 255 dark pixels gives 10240 + 10240 - 16384 = 4096. Adding 1 keeps a count of zero at
       logarithm 0. */
    return log2_fix(width - 1) + log2_fix(edges + 1) - 2 * log2_fix(dark + 1);
}

static int pll_trial(struct adapt_ctx *c, s32 total, s32 *score)
{
    struct vgrabber *g = c->grabber;
    int rc;

    c->work.htotal = (u16)total;
    /* Changes the live line length too, so adapt_pll must write a final value on every way out. */
    g->params.htotal = (u16)total;
    set_sample_window(c, (u32)total, SAMPLE_LUMA);
    rc = grab_sample(c);
    /* The sizes come from the trial's crop, since c->width still holds the widest window the
       buffer was allocated for. */
    if (!rc)
        *score = pll_score(g, c->sample, c->work.crop[2], c->work.crop[3]);
    return rc;
}

int adapt_pll(struct vgrabber *g)
{
    struct vga_params *p = &g->params;
    s32 T = standard_total(&p->mode), range, coarse, fine, best = 0, best_score = S32_MIN, score = 0;
    u16 hstart = p->hstart;
    struct adapt_ctx *c;
    int rc = 0;

    if (!(p->measure_status & ADC_MODE_ANALOG) || (p->gp_flags & GP_OVERRIDE_PLL))
        return 0;
    /* Long lines get steps in proportion: 9000 pixels are searched 30 to either side in steps of
       3. A line of 800 is tried from 780 to 820 in steps of 2, then one pixel either side of the
       best. */
    if (T > 5999) {
        range = T / 300;
        coarse = T / 3000;
        fine = T / 6000;
    } else {
        range = 20;
        coarse = 2;
        fine = 1;
    }
    c = adapt_init(g, SAMPLE_LUMA);
    if (!c)
        return -ENOMEM;
    /* Starting at pixel 0 with the widest line takes the blanking into the picture, which
       pll_score needs, and one buffer then serves all trials. */
    c->work.hstart = 0;
    p->hstart = 0;
    c->work.width = (u16)(p->htotal + range);
    set_sample_window(c, c->work.width, SAMPLE_LUMA);
    if (sample_alloc(c)) {
        rc = -ENOMEM;
        goto fail;
    }
    /* Coarse steps over the range, then fine ones around the best. */
    for (int pass = 0; pass < 2; pass++) {
        s32 centre = best, step = pass ? fine : coarse;
        s32 from = pass ? max(best - fine, -range) : -range, to = pass ? min(best + fine, range) : range;

        for (s32 d = from; d <= to; d += step) {
            /* The first pass has already scored the centre. */
            if (pass && d == centre)
                continue;
            rc = pll_trial(c, T + d, &score);
            if (rc)
                goto fail;
            if (score >= best_score) {
                best_score = score;
                best = d;
            }
        }
    }
    p->htotal = (u16)(T + best);
    p->adapt_flags &= ~WORK_PLL;
    g->pll_tuned = 1;
    /* The saved start must be back before adapt_deinit, which loads the live parameters. The start
       search comes after that, because it copies them with the new line length. */
    p->hstart = hstart;
    adapt_deinit(c);
    if (!(p->gp_flags & GP_OVERRIDE_HSHIFT))
        adapt_hskip(g);
    return 0;
fail:
    /* Falls back to the standard line length and clears pll_tuned, so a later run can search
       again. */
    p->htotal = (u16)T;
    g->pll_tuned = 0;
    p->hstart = hstart;
    adapt_deinit(c);
    return rc;
}

/* Returns the mean brightness, 0 to 255, or a negative error; 0 also stands for an input that is
   not analog or has every override set. edges is written just on success, so the caller sets it
   beforehand. It gives edges per 512 pixel pairs: 749 edges in 640x200 pixels make 3. */
int adapt_picture_fitness(struct vgrabber *g, s32 *edges)
{
    struct vga_params *p = &g->params;
    struct adapt_ctx *c;
    u64 sum = 0;
    int rc;

    if (!(p->measure_status & ADC_MODE_ANALOG) || (p->gp_flags & GP_OVERRIDES) == GP_OVERRIDES)
        return 0;
    c = adapt_init(g, SAMPLE_LUMA);
    if (!c)
        return -ENOMEM;
    rc = grab_sample(c);
    if (!rc && c->pixels) {
        for (u32 i = 0; i < c->pixels; i++)
            sum += c->sample[i];
        rc = (int)div_u64(sum, c->pixels);
        if (edges && c->width > 1 && c->lines)
            *edges = (s32)div_u64((u64)count_edges(c->sample, c->width, c->lines, edge_threshold(g)) * 512,
                                  (u64)(c->width - 1) * c->lines);
    }
    adapt_deinit(c);
    return rc;
}

/* For digital and composite inputs, which get the given starts without any test picture. The
   hardware is loaded just when a value changed. */
static int starts_only(struct vgrabber *g, u32 mask, s32 hstart, s32 vstart)
{
    struct vga_params *p = &g->params;
    int changed = 0;

    if ((mask & WORK_HSTART) && !(p->gp_flags & GP_OVERRIDE_HSHIFT)) {
        changed |= p->hstart != (u16)hstart;
        p->hstart = (u16)max(hstart, 0);
        p->adapt_flags &= ~WORK_HSTART;
    }
    if ((mask & WORK_VSTART) && !(p->gp_flags & GP_OVERRIDE_VSHIFT)) {
        changed |= p->vstart != (u8)vstart;
        p->vstart = (u8)clamp(vstart, 0, 255);
        p->adapt_flags &= ~WORK_VSTART;
    }
    if (changed)
        apply(g);
    return 0;
}

int adapt_video_params_auto(struct vgrabber *g, u32 mask)
{
    struct vga_params *p = &g->params;
    const struct videomode *m = &p->mode;
    struct adapt_ctx *c;
    u8 *second;
    int fine = 0, rc = 0;

    if (!mask)
        return 0;
    if (p->measure_status & ADC_MODE_DIGITAL)
        return starts_only(g, mask, m->hbp, m->vbp);
    if (adc_flags(g->adc) & ADC_FLAG_COMPOSITE)
        return starts_only(g, mask, standard_hstart(g), standard_vstart(m));

    /* From here the steps build on each other: start line and levels first, then the phase with
       those levels, then the horizontal start, then the fine levels. Each finished step clears its
       flag, so after an error the rest stays pending. */
    c = adapt_init(g, SAMPLE_RGB);
    if (!c)
        return -ENOMEM;
    /* Holds the first of two pictures being compared, so it has the size of the sample buffer. */
    second = vmalloc(c->size);
    if (!second) {
        adapt_deinit(c);
        return -ENOMEM;
    }
    if ((mask & WORK_VSTART) && !(p->gp_flags & GP_OVERRIDE_VSHIFT)) {
        p->vstart = (u8)clamp(standard_vstart(m), 0, 255);
        c->work.vstart = p->vstart;
        p->adapt_flags &= ~WORK_VSTART;
    }
    if ((mask & WORK_LEVEL_MODES) && !(p->gp_flags & GP_OVERRIDE_LEVELS)) {
        const s16 *r = ranges_of(g);
        if (adc_flags(g->adc) & ADC_FLAG_FIXED_LEVELS) {
            /* Such converters get the middle of each range without a search: 0 to 255 gives 127. */
            set_levels(p, (u8)clamp((r[R_GLO] + r[R_GHI]) / 2, 0, 255), (u8)clamp((r[R_OLO] + r[R_OHI]) / 2, 0, 255));
            p->analog_flags |= ANALOG_LEVELS_VALID;
        } else {
            if (!coarse_levels(c, mask, &fine)) {
                rc = fine;
                goto out;
            }
        }
        memcpy(c->work.gain, p->gain, 3);
        memcpy(c->work.offset, p->offset, 3);
        p->adapt_flags &= ~WORK_LEVELS;
    }
    if ((mask & WORK_PHASE) && !(p->gp_flags & GP_OVERRIDE_PHASE)) {
        rc = tune_phase(c, second);
        if (rc)
            goto out;
    }
    if ((mask & WORK_HSTART) && !(p->gp_flags & GP_OVERRIDE_HSHIFT) && adapt_hskip(g))
        p->adapt_flags &= ~WORK_HSTART;
    if (fine > 0)
        rc = fine_levels(c, second);
out:
    vfree(second);
    adapt_deinit(c);
    return rc;
}

/* ---- the scheduler */

void vgrabber_adjust_grab_params(struct vgrabber *g, s64 now)
{
    struct vga_params *p = &g->params;
    s32 edges = 0, fitness;
    u32 m, mask, gain_mode;
    int first, rc = 0;
    s64 t;

    /* adapt_next holds the time of the last run, and the next is due once adapt_period has passed
       since. A period of 0 turns repeats off until TUNE_NOW is set. Testing TUNE_NOW first also
       keeps the subtraction from overflowing. */
    if (!(g->adapt_next == TUNE_NOW || (g->adapt_period && now - g->adapt_next > (s64)g->adapt_period)))
        return;
    /* Leaves adapt_next alone, so the run stays due until the picture has a size. */
    if (!p->width || !p->height)
        return;
    first = g->adapt_next == TUNE_NOW;
    m = g->mode_new ? WORK_LEVELS_NEW : WORK_LEVELS;
    g->mode_new = 0;
    vgrabber_apply_vga_params(g);
    if (!g->pll_tuned && !(p->gp_flags & GP_OVERRIDE_PLL))
        p->htotal = (u16)standard_total(&p->mode);

    adapt_video_params_manual(g, (p->gp_flags & GP_LEVELS_DIRECT) ? 0xF1 : m | 0xF0);
    /* Edges are counted while the line length is untuned. Otherwise edges stays 0, and the line
       length search below is skipped. */
    fitness = adapt_picture_fitness(g, g->pll_tuned ? NULL : &edges);
    if (first) {
        p->adapt_flags |= WORK_STARTS_AND_PHASE;
        /* A black picture on the first run still gets its starts and phase tuned; on later runs a
           fitness of 0 skips the work. */
        if (fitness == 0)
            fitness = 1;
    }

    gain_mode = (p->gp_flags & GP_LEVELS_DIRECT) ? WORK_LEVELS_APPLY : m;
    /* With 60 at the last tuning, 120 brings on everything, levels included. A drop to 5 redoes
       starts and phase, and 80 just the work still pending in adapt_flags. */
    if (fitness < 0 || (fitness == 0 && !first))
        mask = 0;
    else if (fitness > g->adapt_fitness + FITNESS_JUMP || (first && fitness >= 2))
        mask = (p->adapt_flags & ~WORK_LEVELS) | WORK_STARTS_AND_PHASE | gain_mode;
    else
        mask = (p->adapt_flags & ~WORK_LEVELS) | (fitness < g->adapt_fitness - FITNESS_JUMP ? WORK_STARTS_AND_PHASE : 0) |
               ((p->adapt_flags & WORK_LEVELS) ? gain_mode : 0);

    if (fitness < 0)
        rc = fitness;
    if (mask)
        rc = adapt_video_params_auto(g, mask);
    if (edges >= 3) {
        int pll = adapt_pll(g);
        /* An error from the steps before is kept in preference to this one. */
        if (pll < 0 && rc >= 0)
            rc = pll;
    }
    /* Stored just when work was done, so slow drift adds up against the last tuning: from 60, a
       reading of 90 changes nothing, but 115 later counts as a jump. */
    if (mask)
        g->adapt_fitness = fitness;

    t = os_get_time();
    if (rc < 0) {
        g->adapt_period = g->tune_interval;
        /* Dates the last run back so that the next is due 5 seconds from now: with an interval of
           60000 it becomes t - 55000. The first run uses the same sum for 10 seconds. */
        g->adapt_next = t - (s64)g->tune_interval + FAILED_RUN_AGAIN_MS;
    } else if (first) {
        g->adapt_period = g->tune_interval;
        g->adapt_next = t + FIRST_RUN_AGAIN_MS - (s64)g->tune_interval;
    } else {
        /* Each good run doubles the wait, 60000 to 120000 and on, and the test stops the doubling
           at the largest 32-bit value instead of letting it wrap. */
        g->adapt_period = g->adapt_period > 0x7FFFFFFFu ? 0xFFFFFFFFu : g->adapt_period * 2;
        g->adapt_next = t;
    }
}

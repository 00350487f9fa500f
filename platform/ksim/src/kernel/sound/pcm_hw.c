/* Hardware parameter spaces: the constraints of an open substream (its
 * hardware description, the relations between parameters, the driver's own
 * rules), refinement to a fixed point and the kernel's choice of one
 * configuration. Intervals are of unsigned integers with open or closed
 * ends; a non-integer interval stands for the reals between its ends. */
#include <linux/string.h>
#include "sound.h"

/* Both ends of each range are parameters themselves, hence the + 1. These counts size the loops
   over the masks and intervals arrays, whose index is the parameter number less the first of its
   kind. */
#define PARAM_MASKS (SNDRV_PCM_HW_PARAM_LAST_MASK - SNDRV_PCM_HW_PARAM_FIRST_MASK + 1)
#define PARAM_INTERVALS (SNDRV_PCM_HW_PARAM_LAST_INTERVAL - SNDRV_PCM_HW_PARAM_FIRST_INTERVAL + 1)
/* Upper bound on passes in ksim_snd_hw_refine. Rules can narrow an interval by as little as one
   unit per pass, so a wide interval could otherwise keep the loop busy for a very long time. */
#define REFINE_PASSES_MAX 1000

/* ---- formats */

int ksim_snd_format_physical_width(snd_pcm_format_t format)
{
    /* Indexed by format number, so the order of the entries must follow the SNDRV_PCM_FORMAT
       numbering. These are widths in memory: a 24-bit sample held in four bytes counts as 32. */
    static const signed char widths[] = {
        8, 8,                   /* S8, U8 */
        16, 16, 16, 16,         /* S16, U16 */
        32, 32, 32, 32,         /* S24, U24 in four bytes */
        32, 32, 32, 32,         /* S32, U32 */
        32, 32, 64, 64,         /* FLOAT, FLOAT64 */
        32, 32,                 /* IEC958 subframes */
    };
    /* Format numbers past the table get -EINVAL. rule_format and rule_sample_bits skip a width
       that is not positive, so such formats drop out of the space during refinement. */
    if (format < 0 || format >= (int)ARRAY_SIZE(widths))
        return -EINVAL;
    return widths[format];
}

/* ---- interval arithmetic */

static int interval_is_empty(const struct snd_interval *i)
{
    /* Equal ends hold one value, and an open end removes it: (5, 5] is empty. (5, 6) is not empty
       here, since reals lie between; for an integer interval, refinement first closes the ends to
       6 and 5, and min > max then reports it. */
    return i->empty || i->min > i->max || (i->min == i->max && (i->openmin || i->openmax));
}

/* Looks at the ends alone and not at the empty flag, so callers pass an interval that has already
   come through refinement. */
static int interval_test(const struct snd_interval *i, unsigned v)
{
    return !(i->min > v || (i->min == v && i->openmin) || i->max < v || (i->max == v && i->openmax));
}

/* Narrows i to its intersection with v and leaves v alone. Returns 1 if i changed, 0 if not and
   -EINVAL if nothing is left; the rules pass this result on, and the loop in ksim_snd_hw_refine
   relies on it to know when to stop. Example: integer [10, 20] with (15, 30] first becomes (15,
   20], then [16, 20], and returns 1. */
int ksim_snd_interval_refine(struct snd_interval *i, const struct snd_interval *v)
{
    int changed = 0;

    if (i->empty || v->empty) {
        /* The flag stays set, so later refinements of this interval fail as well. */
        i->empty = 1;
        return -EINVAL;
    }
    /* The tighter bound brings its own open or closed state with it. With equal bounds, an open
       end wins over a closed one, because it excludes the bound itself. */
    if (i->min < v->min) {
        i->min = v->min;
        i->openmin = v->openmin;
        changed = 1;
    } else if (i->min == v->min && !i->openmin && v->openmin) {
        i->openmin = 1;
        changed = 1;
    }
    if (i->max > v->max) {
        i->max = v->max;
        i->openmax = v->openmax;
        changed = 1;
    } else if (i->max == v->max && !i->openmax && v->openmax) {
        i->openmax = 1;
        changed = 1;
    }
    if (!i->integer && v->integer) {
        i->integer = 1;
        changed = 1;
    }
    /* Integer intervals are kept with closed ends, so open ones move inwards by one. This must
       follow the intersection, which may have just taken an open end from v. The move alone does
       not count as a change, as the set of integers stays the same. */
    if (i->integer) {
        if (i->openmin) {
            /* An increment here would wrap to 0 and turn an empty interval into a full one; the
               check on max == 0 below guards the other end in the same way. */
            if (i->min == UINT_MAX)
                goto empty;
            i->min++;
            i->openmin = 0;
        }
        if (i->openmax) {
            if (i->max == 0)
                goto empty;
            i->max--;
            i->openmax = 0;
        }
    } else if (!i->openmin && !i->openmax && i->min == i->max) {
        /* The ends are unsigned integers, so a single closed value is an integer whatever the flag
           said before. */
        i->integer = 1;
    }
    if (interval_is_empty(i))
        goto empty;
    return changed;
empty:
    i->empty = 1;
    return -EINVAL;
}

/* Brings a 64-bit bound back to 32 bits. An overflowing bound becomes a closed UINT_MAX, so the
   largest representable value remains in the interval: 65536 * 65536 gives 4294967295, closed. A
   bound that fits leaves *open as the caller set it. */
static unsigned saturate(u64 v, unsigned *open)
{
    if (v > UINT_MAX) {
        *open = 0;
        return UINT_MAX;
    }
    return (unsigned)v;
}

/* Nothing is negative, so the product of the lower ends is the lowest result and that of the upper
   ends the highest. An end is open if either factor's end is: [2, 4] * (8, 16] gives (16, 64]. The
   products are formed in 64 bits before saturation. */
static void interval_mul(const struct snd_interval *a, const struct snd_interval *b, struct snd_interval *c)
{
    unsigned open;
    memset(c, 0, sizeof(*c));
    if (a->empty || b->empty) {
        c->empty = 1;
        return;
    }
    open = a->openmin || b->openmin;
    c->min = saturate((u64)a->min * b->min, &open);
    c->openmin = open;
    open = a->openmax || b->openmax;
    c->max = saturate((u64)a->max * b->max, &open);
    c->openmax = open;
    c->integer = a->integer && b->integer;
}

/* c = a * k / b (b == NULL: a * bk / k where the caller passes both). */
static void interval_div_common(u64 lo_num, int lo_open, u64 hi_num, int hi_open, const struct snd_interval *b,
                                struct snd_interval *c)
{
    unsigned open;
    memset(c, 0, sizeof(*c));
    /* Division by a divisor that can only be 0 has no result, hence the empty interval. */
    if (b->empty || b->max == 0) {
        c->empty = 1;
        return;
    }
    /* The lowest quotient comes from the largest divisor. It is rounded down and marked open if
       there was a remainder, so no reachable value is lost. Example: 1000 / [3, 7] has the lower
       end 142 (remainder 6) and the upper end 333 rounded up to 334, giving (142, 334); refining
       an integer parameter with it yields [143, 333]. */
    open = lo_open || b->openmax || lo_num % b->max != 0;
    c->min = saturate(lo_num / b->max, &open);
    c->openmin = open;
    /* A divisor that may reach 0 puts no upper limit on the quotient, and dividing by it here
       would trap. */
    if (b->min == 0) {
        c->max = UINT_MAX;
        c->openmax = 0;
    } else {
        u64 q = hi_num / b->min;
        open = hi_open || b->openmin;
        /* Rounds up and opens the end, the mirror image of the lower bound. */
        if (hi_num % b->min) {
            q++;
            open = 1;
        }
        c->max = saturate(q, &open);
        c->openmax = open;
    }
}

static void interval_div(const struct snd_interval *a, const struct snd_interval *b, struct snd_interval *c)
{
    /* interval_div_common sees only the numerator's bounds, so an empty numerator has to be caught
       before the call. */
    if (a->empty) {
        memset(c, 0, sizeof(*c));
        c->empty = 1;
        return;
    }
    interval_div_common(a->min, a->openmin, a->max, a->openmax, b, c);
}

/* c = a * k / b. The widening to u64 matters: 8192 frames * 1000000 already exceeds 32 bits. */
static void interval_mulkdiv(const struct snd_interval *a, unsigned k, const struct snd_interval *b,
                             struct snd_interval *c)
{
    if (a->empty) {
        memset(c, 0, sizeof(*c));
        c->empty = 1;
        return;
    }
    interval_div_common((u64)a->min * k, a->openmin, (u64)a->max * k, a->openmax, b, c);
}

static void interval_muldivk(const struct snd_interval *a, const struct snd_interval *b, unsigned k,
                             struct snd_interval *c)
{
    /* The constant becomes a one-value interval so that the common division can be reused.
       Example: a period time of 21333 and a rate of 48000 with k = 1000000 give 1023.984, stored
       as (1023, 1024). */
    struct snd_interval kk = { .min = k, .max = k, .integer = 1 };
    u64 lo, hi;
    memset(c, 0, sizeof(*c));
    if (a->empty || b->empty) {
        c->empty = 1;
        return;
    }
    /* Both products fit in 64 bits; the quotient is then saturated. */
    lo = (u64)a->min * b->min;
    hi = (u64)a->max * b->max;
    interval_div_common(lo, a->openmin || b->openmin, hi, a->openmax || b->openmax, &kk, c);
}

/* Shrinks i to the multiples of step inside it, returning 1, 0 or -EINVAL as
   ksim_snd_interval_refine does. Example with step 64: [100, 1000] becomes [128, 960]. */
static int interval_step(struct snd_interval *i, unsigned step)
{
    int changed = 0;
    unsigned n;

    if (step == 0)
        return 0;
    n = i->min % step;
    /* A closed end on a multiple stays where it is. An open one excludes that multiple, so with n
       == 0 it moves a whole step: (128, 960) becomes [192, 896]. */
    if (n || i->openmin) {
        u64 m = (u64)i->min + (step - n);
        /* The next multiple may lie beyond 32 bits, in which case no allowed value is left. */
        if (m > UINT_MAX)
            goto empty;
        i->min = (unsigned)m;
        i->openmin = 0;
        changed = 1;
    }
    n = i->max % step;
    if (n || i->openmax) {
        unsigned down = n ? n : step;
        /* Holds only for an open end at 0, where n is 0 and a whole step is to be taken off; the
           subtraction would wrap. */
        if (i->max < down)
            goto empty;
        i->max -= down;
        i->openmax = 0;
        changed = 1;
    }
    if (interval_is_empty(i))
        goto empty;
    return changed;
empty:
    i->empty = 1;
    return -EINVAL;
}

/* Intersection of two masks, with the same return convention as for intervals. Masks have no empty
   flag: having no bit set is what marks them as empty. */
static int mask_refine(struct snd_mask *m, const struct snd_mask *v)
{
    int changed = 0;
    for (int i = 0; i < SNDRV_MASK_WORDS; i++) {
        u32 old = m->bits[i];
        m->bits[i] &= v->bits[i];
        changed |= old != m->bits[i];
    }
    if (snd_mask_empty(m))
        return -EINVAL;
    return changed;
}

/* ---- rules */

static struct snd_interval *param_iv(struct snd_pcm_hw_params *params, int var)
{
    return hw_param_interval(params, var);
}

/* var = deps[0] * deps[1]. A rule narrows its target and leaves the inputs alone; the inverse
   relations are separate rules in the table of ksim_snd_hw_constraints_init. */
static int rule_mul(struct snd_pcm_hw_params *params, struct snd_pcm_hw_rule *rule)
{
    struct snd_interval t;
    interval_mul(param_iv(params, rule->deps[0]), param_iv(params, rule->deps[1]), &t);
    return ksim_snd_interval_refine(param_iv(params, rule->var), &t);
}

/* var = deps[0] / deps[1], so the order of the dependencies matters, unlike in rule_mul. */
static int rule_div(struct snd_pcm_hw_params *params, struct snd_pcm_hw_rule *rule)
{
    struct snd_interval t;
    interval_div(param_iv(params, rule->deps[0]), param_iv(params, rule->deps[1]), &t);
    return ksim_snd_interval_refine(param_iv(params, rule->var), &t);
}

/* var = deps[0] * deps[1] / k, where k is a number stored in the private pointer and not an
   address. */
static int rule_muldivk(struct snd_pcm_hw_params *params, struct snd_pcm_hw_rule *rule)
{
    struct snd_interval t;
    interval_muldivk(param_iv(params, rule->deps[0]), param_iv(params, rule->deps[1]),
                     (unsigned)(unsigned long)rule->private, &t);
    return ksim_snd_interval_refine(param_iv(params, rule->var), &t);
}

/* var = deps[0] * k / deps[1], with k stored as in rule_muldivk. */
static int rule_mulkdiv(struct snd_pcm_hw_params *params, struct snd_pcm_hw_rule *rule)
{
    struct snd_interval t;
    interval_mulkdiv(param_iv(params, rule->deps[0]), (unsigned)(unsigned long)rule->private,
                     param_iv(params, rule->deps[1]), &t);
    return ksim_snd_interval_refine(param_iv(params, rule->var), &t);
}

/* Formats whose sample width the sample-bits interval allows. */
static int rule_format(struct snd_pcm_hw_params *params, struct snd_pcm_hw_rule *rule)
{
    struct snd_mask *mask = hw_param_mask(params, SNDRV_PCM_HW_PARAM_FORMAT);
    const struct snd_interval *bits = param_iv(params, SNDRV_PCM_HW_PARAM_SAMPLE_BITS);
    struct snd_mask m;

    /* Collects the formats that are still allowed and have a fitting width. If none fits, m stays
       empty and mask_refine fails the whole refinement. */
    snd_mask_none(&m);
    for (unsigned k = 0; k <= (unsigned)SNDRV_PCM_FORMAT_LAST; k++) {
        int w;
        if (!snd_mask_test(mask, k))
            continue;
        w = ksim_snd_format_physical_width((snd_pcm_format_t)k);
        if (w > 0 && interval_test(bits, (unsigned)w))
            snd_mask_set(&m, k);
    }
    return mask_refine(mask, &m);
}

static int rule_sample_bits(struct snd_pcm_hw_params *params, struct snd_pcm_hw_rule *rule)
{
    const struct snd_mask *mask = hw_param_mask(params, SNDRV_PCM_HW_PARAM_FORMAT);
    /* Starts inside out (min above max), so the first width found sets both ends. If no format has
       a known width it stays that way, and the refinement reports it as empty. */
    struct snd_interval t = { .min = UINT_MAX, .max = 0, .integer = 1 };

    for (unsigned k = 0; k <= (unsigned)SNDRV_PCM_FORMAT_LAST; k++) {
        int w;
        if (!snd_mask_test(mask, k))
            continue;
        w = ksim_snd_format_physical_width((snd_pcm_format_t)k);
        if (w <= 0)
            continue;
        /* The result is only the span of the widths: with U8 and S32 allowed it is [8, 32], and 16
           stays inside although no format has it. rule_format removes the formats once the
           interval narrows. */
        t.min = min(t.min, (unsigned)w);
        t.max = max(t.max, (unsigned)w);
    }
    return ksim_snd_interval_refine(param_iv(params, SNDRV_PCM_HW_PARAM_SAMPLE_BITS), &t);
}

static const unsigned known_rates[] = {
    5512, 8000, 11025, 16000, 22050, 32000, 44100, 48000, 64000, 88200, 96000, 176400, 192000,
};

/* The rate is one of those of the hardware's rate bits. */
static int rule_rate_bits(struct snd_pcm_hw_params *params, struct snd_pcm_hw_rule *rule)
{
    /* Bit k stands for known_rates[k], so the table's order has to match the SNDRV_PCM_RATE bits. */
    unsigned bits = (unsigned)(unsigned long)rule->private;
    struct snd_interval *rate = param_iv(params, SNDRV_PCM_HW_PARAM_RATE);
    struct snd_interval t = { .min = UINT_MAX, .max = 0 };

    for (unsigned k = 0; k < ARRAY_SIZE(known_rates); k++) {
        /* Only listed rates still within the interval count. With 44100 and 48000 allowed, [45000,
           50000] becomes 48000, while [8000, 192000] becomes [44100, 48000]. Rates between the
           ends stay in, but both ends are rates the hardware has, so taking the lowest, as
           ksim_snd_hw_choose does, gives a real one. */
        if (!(bits & (1U << k)) || !interval_test(rate, known_rates[k]))
            continue;
        t.min = min(t.min, known_rates[k]);
        t.max = max(t.max, known_rates[k]);
    }
    return ksim_snd_interval_refine(rate, &t);
}

/* No buffer beyond what was preallocated for the substream. */
static int rule_buffer_bytes_max(struct snd_pcm_hw_params *params, struct snd_pcm_hw_rule *rule)
{
    /* The limit is read from the substream on each run, so refinement uses the value current at
       that time. */
    struct snd_pcm_substream *substream = rule->private;
    struct snd_interval t = { .min = 0, .max = UINT_MAX, .integer = 1 };
    if (substream->buffer_bytes_max < UINT_MAX)
        t.max = (unsigned)substream->buffer_bytes_max;
    return ksim_snd_interval_refine(param_iv(params, rule->var), &t);
}

static int rule_step(struct snd_pcm_hw_params *params, struct snd_pcm_hw_rule *rule)
{
    return interval_step(param_iv(params, rule->var), (unsigned)(unsigned long)rule->private);
}

/* Appends to the fixed table in the runtime and gives -ENOMEM when it is full. The dependencies
   serve as inputs to the rule functions; they do not schedule anything, since refinement runs the
   whole table on each pass. */
static int rule_add(struct snd_pcm_runtime *runtime, unsigned cond, int var, snd_pcm_hw_rule_func_t func,
                    void *private, int dep0, int dep1)
{
    struct snd_pcm_hw_constraints *c = &runtime->hw_constraints;
    struct snd_pcm_hw_rule *r;
    if (c->rules_num >= ARRAY_SIZE(c->rules))
        return -ENOMEM;
    r = &c->rules[c->rules_num++];
    r->cond = cond;
    r->var = var;
    r->func = func;
    r->private = private;
    r->deps[0] = dep0;
    r->deps[1] = dep1;
    r->deps[2] = -1;
    r->deps[3] = -1;
    return 0;
}

/* Refers to the limits of the open substream, which each later refinement applies, whereas
   param_iv refers to the space being refined. */
static struct snd_interval *constr_iv(struct snd_pcm_runtime *runtime, int var)
{
    return &runtime->hw_constraints.intervals[var - SNDRV_PCM_HW_PARAM_FIRST_INTERVAL];
}

static struct snd_mask *constr_mask(struct snd_pcm_runtime *runtime, int var)
{
    return &runtime->hw_constraints.masks[var - SNDRV_PCM_HW_PARAM_FIRST_MASK];
}

/* ---- what drivers call at open */

static int valid_interval_var(snd_pcm_hw_param_t var)
{
    /* constr_iv indexes an array with var unchecked, so a mask parameter or a number out of range
       must be refused first. */
    return var >= SNDRV_PCM_HW_PARAM_FIRST_INTERVAL && var <= SNDRV_PCM_HW_PARAM_LAST_INTERVAL;
}

/* Returns 1 if the parameter was not yet limited to integers and 0 if it was, so callers should
   test for a negative value to detect failure. */
int snd_pcm_hw_constraint_integer(struct snd_pcm_runtime *runtime, snd_pcm_hw_param_t var)
{
    struct snd_interval *i;
    struct snd_interval any;
    if (!runtime || !valid_interval_var(var))
        return -EINVAL;
    i = constr_iv(runtime, var);
    snd_interval_any(&any);
    any.integer = 1;
    return ksim_snd_interval_refine(i, &any);
}
EXPORT_SYMBOL(snd_pcm_hw_constraint_integer);

/* Both ends are inclusive. The new range is intersected with the earlier limits and cannot widen
   them; min > max or no overlap gives -EINVAL. A return of 1 is success. */
int snd_pcm_hw_constraint_minmax(struct snd_pcm_runtime *runtime, snd_pcm_hw_param_t var, unsigned int min,
                                 unsigned int max)
{
    struct snd_interval t = { .min = min, .max = max };
    if (!runtime || !valid_interval_var(var))
        return -EINVAL;
    return ksim_snd_interval_refine(constr_iv(runtime, var), &t);
}
EXPORT_SYMBOL(snd_pcm_hw_constraint_minmax);

/* Unlike the two functions above, this adds a rule instead of narrowing the constraint at once,
   because the multiples must be found again whenever the interval moves. The step travels in the
   private pointer and must fit in 32 bits; a nonzero cond limits the rule to params with one of
   those flags. */
int snd_pcm_hw_constraint_step(struct snd_pcm_runtime *runtime, unsigned int cond, snd_pcm_hw_param_t var,
                               unsigned long step)
{
    if (!runtime || !valid_interval_var(var) || step == 0 || step > UINT_MAX)
        return -EINVAL;
    return rule_add(runtime, cond, var, rule_step, (void *)step, -1, -1);
}
EXPORT_SYMBOL(snd_pcm_hw_constraint_step);

/* Derives the rate range from the lowest and highest rate bits; with none of the listed bits set,
   both fields keep their values. To have an effect it must run before
   ksim_snd_hw_constraints_complete, which reads them. */
int snd_pcm_limit_hw_rates(struct snd_pcm_runtime *runtime)
{
    for (unsigned k = 0; k < ARRAY_SIZE(known_rates); k++) {
        if (runtime->hw.rates & (1U << k)) {
            runtime->hw.rate_min = known_rates[k];
            break;
        }
    }
    /* k is signed here so that the downward loop can end below 0. */
    for (int k = (int)ARRAY_SIZE(known_rates) - 1; k >= 0; k--) {
        if (runtime->hw.rates & (1U << k)) {
            runtime->hw.rate_max = known_rates[k];
            break;
        }
    }
    return 0;
}
EXPORT_SYMBOL(snd_pcm_limit_hw_rates);

/* A rate outside the table maps to SNDRV_PCM_RATE_KNOT, whose presence in hw.rates makes
   ksim_snd_hw_constraints_complete leave out the table rule. */
unsigned int snd_pcm_rate_to_rate_bit(unsigned int rate)
{
    for (unsigned k = 0; k < ARRAY_SIZE(known_rates); k++)
        if (known_rates[k] == rate)
            return 1U << k;
    return SNDRV_PCM_RATE_KNOT;
}
EXPORT_SYMBOL(snd_pcm_rate_to_rate_bit);

/* ---- the constraints of an open substream */

int ksim_snd_hw_constraints_init(struct snd_pcm_substream *substream)
{
    struct snd_pcm_runtime *runtime = substream->runtime;
    /* Each relation appears once for every parameter it can be solved for, so that fixing any of
       them narrows the others. The factor 8 converts between bits and bytes, and 1000000 between
       seconds and microseconds. Example: 4096 period bytes * 8 / 1024 frames gives 32 frame bits. */
    static const struct {
        int var;
        snd_pcm_hw_rule_func_t func;
        unsigned long k;
        int dep0, dep1;
    } rules[] = {
        { SNDRV_PCM_HW_PARAM_FORMAT, rule_format, 0, SNDRV_PCM_HW_PARAM_SAMPLE_BITS, -1 },
        { SNDRV_PCM_HW_PARAM_SAMPLE_BITS, rule_sample_bits, 0, SNDRV_PCM_HW_PARAM_FORMAT, -1 },
        { SNDRV_PCM_HW_PARAM_SAMPLE_BITS, rule_div, 0, SNDRV_PCM_HW_PARAM_FRAME_BITS,
          SNDRV_PCM_HW_PARAM_CHANNELS },
        { SNDRV_PCM_HW_PARAM_FRAME_BITS, rule_mul, 0, SNDRV_PCM_HW_PARAM_SAMPLE_BITS,
          SNDRV_PCM_HW_PARAM_CHANNELS },
        { SNDRV_PCM_HW_PARAM_FRAME_BITS, rule_mulkdiv, 8, SNDRV_PCM_HW_PARAM_PERIOD_BYTES,
          SNDRV_PCM_HW_PARAM_PERIOD_SIZE },
        { SNDRV_PCM_HW_PARAM_FRAME_BITS, rule_mulkdiv, 8, SNDRV_PCM_HW_PARAM_BUFFER_BYTES,
          SNDRV_PCM_HW_PARAM_BUFFER_SIZE },
        { SNDRV_PCM_HW_PARAM_CHANNELS, rule_div, 0, SNDRV_PCM_HW_PARAM_FRAME_BITS,
          SNDRV_PCM_HW_PARAM_SAMPLE_BITS },
        { SNDRV_PCM_HW_PARAM_RATE, rule_mulkdiv, 1000000, SNDRV_PCM_HW_PARAM_PERIOD_SIZE,
          SNDRV_PCM_HW_PARAM_PERIOD_TIME },
        { SNDRV_PCM_HW_PARAM_RATE, rule_mulkdiv, 1000000, SNDRV_PCM_HW_PARAM_BUFFER_SIZE,
          SNDRV_PCM_HW_PARAM_BUFFER_TIME },
        { SNDRV_PCM_HW_PARAM_PERIODS, rule_div, 0, SNDRV_PCM_HW_PARAM_BUFFER_SIZE,
          SNDRV_PCM_HW_PARAM_PERIOD_SIZE },
        { SNDRV_PCM_HW_PARAM_PERIOD_SIZE, rule_div, 0, SNDRV_PCM_HW_PARAM_BUFFER_SIZE,
          SNDRV_PCM_HW_PARAM_PERIODS },
        { SNDRV_PCM_HW_PARAM_PERIOD_SIZE, rule_mulkdiv, 8, SNDRV_PCM_HW_PARAM_PERIOD_BYTES,
          SNDRV_PCM_HW_PARAM_FRAME_BITS },
        { SNDRV_PCM_HW_PARAM_PERIOD_SIZE, rule_muldivk, 1000000, SNDRV_PCM_HW_PARAM_PERIOD_TIME,
          SNDRV_PCM_HW_PARAM_RATE },
        { SNDRV_PCM_HW_PARAM_BUFFER_SIZE, rule_mul, 0, SNDRV_PCM_HW_PARAM_PERIOD_SIZE,
          SNDRV_PCM_HW_PARAM_PERIODS },
        { SNDRV_PCM_HW_PARAM_BUFFER_SIZE, rule_mulkdiv, 8, SNDRV_PCM_HW_PARAM_BUFFER_BYTES,
          SNDRV_PCM_HW_PARAM_FRAME_BITS },
        { SNDRV_PCM_HW_PARAM_BUFFER_SIZE, rule_muldivk, 1000000, SNDRV_PCM_HW_PARAM_BUFFER_TIME,
          SNDRV_PCM_HW_PARAM_RATE },
        { SNDRV_PCM_HW_PARAM_PERIOD_BYTES, rule_muldivk, 8, SNDRV_PCM_HW_PARAM_PERIOD_SIZE,
          SNDRV_PCM_HW_PARAM_FRAME_BITS },
        { SNDRV_PCM_HW_PARAM_BUFFER_BYTES, rule_muldivk, 8, SNDRV_PCM_HW_PARAM_BUFFER_SIZE,
          SNDRV_PCM_HW_PARAM_FRAME_BITS },
        { SNDRV_PCM_HW_PARAM_PERIOD_TIME, rule_mulkdiv, 1000000, SNDRV_PCM_HW_PARAM_PERIOD_SIZE,
          SNDRV_PCM_HW_PARAM_RATE },
        { SNDRV_PCM_HW_PARAM_BUFFER_TIME, rule_mulkdiv, 1000000, SNDRV_PCM_HW_PARAM_BUFFER_SIZE,
          SNDRV_PCM_HW_PARAM_RATE },
    };
    /* The times are left out because they are seldom whole microseconds. 1024 frames at 48000 give
       a period time of (21333, 21334), from which the rules get back (1023, 1025), that is 1024
       frames. As an integer interval that time would be empty and the configuration refused. */
    static const int integers[] = {
        SNDRV_PCM_HW_PARAM_SAMPLE_BITS, SNDRV_PCM_HW_PARAM_FRAME_BITS, SNDRV_PCM_HW_PARAM_CHANNELS,
        SNDRV_PCM_HW_PARAM_PERIOD_SIZE, SNDRV_PCM_HW_PARAM_PERIOD_BYTES, SNDRV_PCM_HW_PARAM_BUFFER_SIZE,
        SNDRV_PCM_HW_PARAM_BUFFER_BYTES,
    };
    int err;

    /* Wipes the rule table too, so this has to run before the driver adds constraints of its own;
       those are then appended after the rules below. */
    memset(&runtime->hw_constraints, 0, sizeof(runtime->hw_constraints));
    for (int k = 0; k < PARAM_MASKS; k++)
        snd_mask_any(&runtime->hw_constraints.masks[k]);
    for (int k = 0; k < PARAM_INTERVALS; k++)
        snd_interval_any(&runtime->hw_constraints.intervals[k]);
    for (unsigned k = 0; k < ARRAY_SIZE(integers); k++)
        constr_iv(runtime, integers[k])->integer = 1;
    for (unsigned k = 0; k < ARRAY_SIZE(rules); k++) {
        err = rule_add(runtime, 0, rules[k].var, rules[k].func, (void *)rules[k].k, rules[k].dep0, rules[k].dep1);
        if (err < 0)
            return err;
    }
    return 0;
}

/* Takes the low 64 bits of the mask as the allowed set; values from 64 upwards are excluded, since
   the remaining words of m are zero. */
static int constrain_mask(struct snd_pcm_runtime *runtime, int var, u64 bits)
{
    struct snd_mask m;
    snd_mask_none(&m);
    m.bits[0] = (u32)bits;
    m.bits[1] = (u32)(bits >> 32);
    return mask_refine(constr_mask(runtime, var), &m);
}

/* After the driver's open: what its hardware description allows. */
int ksim_snd_hw_constraints_complete(struct snd_pcm_substream *substream)
{
    /* Works on top of whatever the driver has already constrained, so a hardware description that
       contradicts those limits fails here with -EINVAL. The minmax calls return 1 when they narrow
       something, hence the tests for err < 0. */
    struct snd_pcm_runtime *runtime = substream->runtime;
    struct snd_pcm_hardware *hw = &runtime->hw;
    u64 access = 0;
    int err;

    if (hw->info & SNDRV_PCM_INFO_MMAP) {
        if (hw->info & SNDRV_PCM_INFO_INTERLEAVED)
            access |= 1 << SNDRV_PCM_ACCESS_MMAP_INTERLEAVED;
        if (hw->info & SNDRV_PCM_INFO_NONINTERLEAVED)
            access |= 1 << SNDRV_PCM_ACCESS_MMAP_NONINTERLEAVED;
        if (hw->info & SNDRV_PCM_INFO_COMPLEX)
            access |= 1 << SNDRV_PCM_ACCESS_MMAP_COMPLEX;
    }
    if (hw->info & SNDRV_PCM_INFO_INTERLEAVED)
        access |= 1 << SNDRV_PCM_ACCESS_RW_INTERLEAVED;
    if (hw->info & SNDRV_PCM_INFO_NONINTERLEAVED)
        access |= 1 << SNDRV_PCM_ACCESS_RW_NONINTERLEAVED;
    /* If the info flags name no usable layout, access is 0, the mask becomes empty and the call
       fails. */
    err = constrain_mask(runtime, SNDRV_PCM_HW_PARAM_ACCESS, access);
    if (err < 0)
        return err;
    err = constrain_mask(runtime, SNDRV_PCM_HW_PARAM_FORMAT, hw->formats);
    if (err < 0)
        return err;
    err = constrain_mask(runtime, SNDRV_PCM_HW_PARAM_SUBFORMAT, 1 << SNDRV_PCM_SUBFORMAT_STD);
    if (err < 0)
        return err;
    err = snd_pcm_hw_constraint_minmax(runtime, SNDRV_PCM_HW_PARAM_CHANNELS, hw->channels_min, hw->channels_max);
    if (err < 0)
        return err;
    err = snd_pcm_hw_constraint_minmax(runtime, SNDRV_PCM_HW_PARAM_RATE, hw->rate_min, hw->rate_max);
    if (err < 0)
        return err;
    err = snd_pcm_hw_constraint_minmax(runtime, SNDRV_PCM_HW_PARAM_PERIOD_BYTES, (unsigned)hw->period_bytes_min,
                                       (unsigned)hw->period_bytes_max);
    if (err < 0)
        return err;
    err = snd_pcm_hw_constraint_minmax(runtime, SNDRV_PCM_HW_PARAM_PERIODS, hw->periods_min, hw->periods_max);
    if (err < 0)
        return err;
    /* The lower limit is the smallest period, as a buffer has to hold at least one. */
    err = snd_pcm_hw_constraint_minmax(runtime, SNDRV_PCM_HW_PARAM_BUFFER_BYTES, (unsigned)hw->period_bytes_min,
                                       (unsigned)hw->buffer_bytes_max);
    if (err < 0)
        return err;
    /* Added as a rule and not as a fixed limit, so that the preallocated size is looked up at each
       refinement. */
    err = rule_add(runtime, 0, SNDRV_PCM_HW_PARAM_BUFFER_BYTES, rule_buffer_bytes_max, substream,
                   SNDRV_PCM_HW_PARAM_BUFFER_BYTES, -1);
    if (err < 0)
        return err;
    /* With a knot or continuous rates the table does not describe what the hardware can do, and
       the range from rate_min to rate_max is the limit. Otherwise the rate bits are copied into
       the rule now, and later changes to hw->rates have no effect on it. */
    if (!(hw->rates & (SNDRV_PCM_RATE_KNOT | SNDRV_PCM_RATE_CONTINUOUS))) {
        err = rule_add(runtime, 0, SNDRV_PCM_HW_PARAM_RATE, rule_rate_bits, (void *)(unsigned long)hw->rates,
                       SNDRV_PCM_HW_PARAM_RATE, -1);
        if (err < 0)
            return err;
    }
    return 0;
}

/* ---- refinement */

static int ops_ioctl(struct snd_pcm_substream *substream, unsigned cmd, void *arg)
{
    if (substream->ops->ioctl)
        return substream->ops->ioctl(substream, cmd, arg);
    return snd_pcm_lib_ioctl(substream, cmd, arg);
}

/* Narrows params in place: first by the fixed limits, then by the rules, and finally fills in the
   fields that follow from the result. On failure params may be left partly narrowed, so a caller
   that wants to try again needs its own copy. */
int ksim_snd_hw_refine(struct snd_pcm_substream *substream, struct snd_pcm_hw_params *params)
{
    struct snd_pcm_runtime *runtime = substream->runtime;
    struct snd_pcm_hw_constraints *c = &runtime->hw_constraints;
    int changed, err;

    params->info = 0;
    params->fifo_size = 0;
    params->msbits = 0;
    params->rate_num = params->rate_den = 0;

    for (int k = 0; k < PARAM_MASKS; k++)
        if (mask_refine(&params->masks[k], &c->masks[k]) < 0)
            return -EINVAL;
    for (int k = 0; k < PARAM_INTERVALS; k++)
        if (ksim_snd_interval_refine(&params->intervals[k], &c->intervals[k]) < 0)
            return -EINVAL;

    /* Every rule again until none narrows anything. */
    for (int pass = 0;; pass++) {
        /* At the limit the space reached so far is used, with a warning, and the call goes on. */
        if (pass == REFINE_PASSES_MAX) {
            printk(KERN_WARNING "ALSA: hw_params refinement of %s did not settle\n", substream->pcm->id);
            break;
        }
        changed = 0;
        /* A rule sees what earlier rules did in the same pass. With 2 channels, 16 sample bits and
           1024 frames per period, frame bits become 32 and, further down the table, period bytes
           become 1024 * 32 / 8 = 4096. A result that matters to a rule higher up takes another
           pass. */
        for (unsigned r = 0; r < c->rules_num; r++) {
            struct snd_pcm_hw_rule *rule = &c->rules[r];
            /* A rule with cond 0 runs for everyone; otherwise one shared flag bit is enough. */
            if (rule->cond && !(rule->cond & params->flags))
                continue;
            err = rule->func(params, rule);
            if (err < 0)
                return -EINVAL;
            /* Rules return 0 or 1 here, so a single change is enough to ask for another pass. */
            changed |= err;
        }
        if (!changed)
            break;
    }

    {
        const struct snd_interval *bits = hw_param_interval(params, SNDRV_PCM_HW_PARAM_SAMPLE_BITS);
        const struct snd_interval *rate = hw_param_interval(params, SNDRV_PCM_HW_PARAM_RATE);
        if (snd_interval_single(bits))
            params->msbits = snd_interval_value(bits);
        /* A settled rate is reported as the exact fraction rate / 1; while it is still a range,
           both fields remain 0. */
        if (snd_interval_single(rate)) {
            params->rate_num = snd_interval_value(rate);
            params->rate_den = 1;
        }
    }
    params->info = runtime->hw.info & ~(SNDRV_PCM_INFO_FIFO_IN_FRAMES | SNDRV_PCM_INFO_DRAIN_TRIGGER);
    /* The FIFO size is asked for once format and channel count are settled, because together they
       determine the size of a frame. */
    if (snd_mask_single(hw_param_mask(params, SNDRV_PCM_HW_PARAM_FORMAT)) &&
        snd_interval_single(hw_param_interval(params, SNDRV_PCM_HW_PARAM_CHANNELS))) {
        err = ops_ioctl(substream, SNDRV_PCM_IOCTL1_FIFO_SIZE, params);
        if (err < 0)
            return err;
    }
    params->rmask = 0;
    return 0;
}

static int refine_first(struct snd_pcm_hw_params *params, int var)
{
    /* Masks are numbered below the intervals, so one comparison tells the two kinds apart. */
    if (var <= SNDRV_PCM_HW_PARAM_LAST_MASK) {
        struct snd_mask *m = hw_param_mask(params, var);
        unsigned v = snd_mask_min(m);
        if (snd_mask_empty(m))
            return -EINVAL;
        snd_mask_none(m);
        snd_mask_set(m, v);
        return 0;
    } else {
        struct snd_interval *i = hw_param_interval(params, var);
        if (i->empty)
            return -EINVAL;
        if (snd_interval_single(i))
            return 0;
        /* Keeps the lowest value. For an open lower end there is no lowest real, so the unit above
           it is kept instead: (5, 9] becomes (5, 6). An integer interval has closed ends after
           refinement and becomes a single number. */
        i->max = i->min;
        i->openmax = i->openmin;
        if (i->openmax)
            i->max++;
        return 0;
    }
}

/* The counterpart for the highest value of an interval: [1024, 4096] becomes 4096 and [1000, 4096)
   becomes (4095, 4096). */
static int refine_last(struct snd_pcm_hw_params *params, int var)
{
    struct snd_interval *i = hw_param_interval(params, var);
    if (i->empty)
        return -EINVAL;
    if (snd_interval_single(i))
        return 0;
    i->min = i->max;
    i->openmin = i->openmax;
    if (i->openmin)
        i->min--;
    return 0;
}

/* One configuration out of a refined space, parameter by parameter, with
 * a refinement after each choice. */
int ksim_snd_hw_choose(struct snd_pcm_substream *substream, struct snd_pcm_hw_params *params)
{
    /* The order decides the outcome, since each choice narrows what is left for the next: lowest
       format, channels and rate, then the shortest period, and the largest buffer that still fits
       with it. Period size, byte counts and the number of periods follow through the rules. */
    static const int order[] = {
        SNDRV_PCM_HW_PARAM_ACCESS, SNDRV_PCM_HW_PARAM_FORMAT, SNDRV_PCM_HW_PARAM_SUBFORMAT,
        SNDRV_PCM_HW_PARAM_CHANNELS, SNDRV_PCM_HW_PARAM_RATE, SNDRV_PCM_HW_PARAM_PERIOD_TIME,
        SNDRV_PCM_HW_PARAM_BUFFER_SIZE,
    };
    for (unsigned k = 0; k < ARRAY_SIZE(order); k++) {
        int err = order[k] == SNDRV_PCM_HW_PARAM_BUFFER_SIZE ? refine_last(params, order[k])
                                                              : refine_first(params, order[k]);
        if (err < 0)
            return err;
        /* Carries the choice over to the other parameters before the next one is made. There is no
           going back: if a choice leaves nothing, the error is returned with params partly chosen. */
        err = ksim_snd_hw_refine(substream, params);
        if (err < 0)
            return err;
    }
    return 0;
}

/* ---- the test side's form of a space */

static const size_t test_fields[PARAM_INTERVALS] = {
    offsetof(struct ksim_snd_hw_params, sample_bits), offsetof(struct ksim_snd_hw_params, frame_bits),
    offsetof(struct ksim_snd_hw_params, channels), offsetof(struct ksim_snd_hw_params, rate),
    offsetof(struct ksim_snd_hw_params, period_time), offsetof(struct ksim_snd_hw_params, period_size),
    offsetof(struct ksim_snd_hw_params, period_bytes), offsetof(struct ksim_snd_hw_params, periods),
    offsetof(struct ksim_snd_hw_params, buffer_time), offsetof(struct ksim_snd_hw_params, buffer_size),
    offsetof(struct ksim_snd_hw_params, buffer_bytes), (size_t)-1,
};

/* Builds the kernel's form of a space. Masks that the test form lacks, such as the subformat, are
   left fully open. An access or format mask of 0 is taken as it is and makes the refinement fail. */
void ksim_snd_hw_params_from_test(struct snd_pcm_hw_params *params, const struct ksim_snd_hw_params *p)
{
    memset(params, 0, sizeof(*params));
    for (int k = 0; k < PARAM_MASKS; k++)
        snd_mask_any(&params->masks[k]);
    snd_mask_none(&params->masks[SNDRV_PCM_HW_PARAM_ACCESS]);
    params->masks[SNDRV_PCM_HW_PARAM_ACCESS].bits[0] = (u32)p->access;
    params->masks[SNDRV_PCM_HW_PARAM_ACCESS].bits[1] = (u32)(p->access >> 32);
    snd_mask_none(&params->masks[SNDRV_PCM_HW_PARAM_FORMAT]);
    params->masks[SNDRV_PCM_HW_PARAM_FORMAT].bits[0] = (u32)p->formats;
    params->masks[SNDRV_PCM_HW_PARAM_FORMAT].bits[1] = (u32)(p->formats >> 32);
    for (int k = 0; k < PARAM_INTERVALS; k++) {
        struct snd_interval *i = &params->intervals[k];
        /* The mark -1 stands for the last interval, which has no field in the test form. The
           entries of test_fields must follow the numbering of the interval parameters. */
        if (test_fields[k] == (size_t)-1) {
            snd_interval_any(i);
            continue;
        }
        const struct ksim_snd_interval *t = (const void *)((const char *)p + test_fields[k]);
        i->min = t->min;
        i->max = t->max;
        /* The flags are one-bit fields in the kernel's struct, so !! is needed: a plain 2 would be
           cut to 0. */
        i->openmin = !!t->openmin;
        i->openmax = !!t->openmax;
        i->integer = !!t->integer;
        i->empty = !!t->empty;
    }
    params->rmask = ~0U;
}

/* The reverse conversion, covering the masks and intervals the test form has plus the results of
   refinement. The subformat is not passed back. */
void ksim_snd_hw_params_to_test(struct ksim_snd_hw_params *p, const struct snd_pcm_hw_params *params)
{
    /* The cast comes before the shift, as shifting a 32-bit word by 32 is undefined. */
    p->access = params->masks[SNDRV_PCM_HW_PARAM_ACCESS].bits[0] |
                (u64)params->masks[SNDRV_PCM_HW_PARAM_ACCESS].bits[1] << 32;
    p->formats = params->masks[SNDRV_PCM_HW_PARAM_FORMAT].bits[0] |
                 (u64)params->masks[SNDRV_PCM_HW_PARAM_FORMAT].bits[1] << 32;
    for (int k = 0; k < PARAM_INTERVALS; k++) {
        const struct snd_interval *i = &params->intervals[k];
        if (test_fields[k] == (size_t)-1)
            continue;
        struct ksim_snd_interval *t = (void *)((char *)p + test_fields[k]);
        t->min = i->min;
        t->max = i->max;
        t->openmin = i->openmin;
        t->openmax = i->openmax;
        t->integer = i->integer;
        t->empty = i->empty;
    }
    p->info = params->info;
    p->msbits = params->msbits;
    p->rate_num = params->rate_num;
    p->rate_den = params->rate_den;
    p->fifo_size = params->fifo_size;
}

/* The widest space the test form can express: all mask bits set and each interval closed from 0 to
   UINT_MAX, with the lower ends and flags zeroed by the memset. */
void ksim_snd_hw_any(struct ksim_snd_hw_params *p)
{
    memset(p, 0, sizeof(*p));
    p->access = ~0ULL;
    p->formats = ~0ULL;
    for (int k = 0; k < PARAM_INTERVALS; k++) {
        if (test_fields[k] == (size_t)-1)
            continue;
        struct ksim_snd_interval *t = (void *)((char *)p + test_fields[k]);
        t->max = UINT_MAX;
    }
}

/* The integer flag is left as it was; ksim_snd_interval_refine sets it for a closed single value. */
void ksim_snd_hw_set(struct ksim_snd_interval *i, unsigned value)
{
    i->min = i->max = value;
    i->openmin = i->openmax = 0;
    i->empty = 0;
}

/* Reading a hardware parameter space: masks of access types and formats,
 * intervals of the numeric parameters. After refinement a driver's hw_params
 * reads each chosen value as the interval's minimum or the mask's lowest bit. */
#ifndef _SOUND_PCM_PARAMS_H
#define _SOUND_PCM_PARAMS_H

#include <linux/kernel.h>
#include <sound/asound.h>

/* Operates on the two kinds of set that make up a parameter space: bit masks kept in 32-bit words,
   and ranges whose ends may be open. The word count is rounded up so that a partly used last word
   is still covered. The hw_param_ functions turn a parameter number into its array slot, and the
   params_ readers take the lowest value from that slot. Those readers do not check that just one
   value is left, so before refinement they return only a lower bound. */
#define SNDRV_MASK_WORDS ((SNDRV_MASK_MAX + 31) / 32)

static inline void snd_mask_none(struct snd_mask *mask)
{
    for (int i = 0; i < SNDRV_MASK_WORDS; i++)
        mask->bits[i] = 0;
}

static inline void snd_mask_any(struct snd_mask *mask)
{
    for (int i = 0; i < SNDRV_MASK_WORDS; i++)
        mask->bits[i] = ~0U;
}

static inline int snd_mask_empty(const struct snd_mask *mask)
{
    for (int i = 0; i < SNDRV_MASK_WORDS; i++)
        if (mask->bits[i])
            return 0;
    return 1;
}

/* The range check comes first, so a number past the end gives 0 without reading outside the array.
   Value 37 is looked up as bit 5 of word 1. */
static inline int snd_mask_test(const struct snd_mask *mask, unsigned int val)
{
    return val < SNDRV_MASK_MAX && (mask->bits[val / 32] >> (val % 32)) & 1;
}

/* Does no range check, unlike snd_mask_test; val must be below SNDRV_MASK_MAX. The same holds for
   snd_mask_reset. */
static inline void snd_mask_set(struct snd_mask *mask, unsigned int val)
{
    mask->bits[val / 32] |= 1U << (val % 32);
}

static inline void snd_mask_reset(struct snd_mask *mask, unsigned int val)
{
    mask->bits[val / 32] &= ~(1U << (val % 32));
}

/* Lowest and highest member; 0 for an empty mask. */
static inline unsigned int snd_mask_min(const struct snd_mask *mask)
{
    for (unsigned int v = 0; v < SNDRV_MASK_MAX; v++)
        if (snd_mask_test(mask, v))
            return v;
    return 0;
}

static inline unsigned int snd_mask_max(const struct snd_mask *mask)
{
    /* The counter is signed because the loop ends by going below zero; an unsigned one would wrap
       and never stop. */
    for (int v = SNDRV_MASK_MAX - 1; v >= 0; v--)
        if (snd_mask_test(mask, (unsigned)v))
            return (unsigned)v;
    return 0;
}

static inline int snd_mask_single(const struct snd_mask *mask)
{
    /* The empty test is needed because minimum and maximum are both 0 for an empty mask, which
       would otherwise pass as holding just 0. */
    return !snd_mask_empty(mask) && snd_mask_min(mask) == snd_mask_max(mask);
}

static inline void snd_interval_any(struct snd_interval *i)
{
    i->min = 0;
    i->openmin = 0;
    i->max = UINT_MAX;
    i->openmax = 0;
    i->integer = 0;
    i->empty = 0;
}

/* Reads only the flag and does not compare the bounds, so code that narrows an interval has to set
   empty itself. */
static inline int snd_interval_empty(const struct snd_interval *i)
{
    return i->empty;
}

/* Neighbouring bounds count as one value when an end is open: above 4 up to and including 5 leaves
   just 5. The empty flag is not looked at. */
static inline int snd_interval_single(const struct snd_interval *i)
{
    return i->min == i->max || (i->min + 1 == i->max && (i->openmin || i->openmax));
}

/* Meaningful only for a single interval. Above 4 up to 5 gives 5, while from 4 to below 5 gives 4. */
static inline unsigned int snd_interval_value(const struct snd_interval *i)
{
    return i->openmin && !i->openmax ? i->max : i->min;
}

/* Returns the stored bound even when openmin is set, while snd_interval_max steps below an open
   end: from 4 to below 8 has a maximum of 7. */
static inline unsigned int snd_interval_min(const struct snd_interval *i)
{
    return i->min;
}

static inline unsigned int snd_interval_max(const struct snd_interval *i)
{
    return i->openmax ? i->max - 1 : i->max;
}

/* var must be a mask parameter, as the index is not checked; interval parameters go through
   hw_param_interval. */
static inline struct snd_mask *hw_param_mask(struct snd_pcm_hw_params *params, snd_pcm_hw_param_t var)
{
    return &params->masks[var - SNDRV_PCM_HW_PARAM_FIRST_MASK];
}

static inline struct snd_interval *hw_param_interval(struct snd_pcm_hw_params *params, snd_pcm_hw_param_t var)
{
    return &params->intervals[var - SNDRV_PCM_HW_PARAM_FIRST_INTERVAL];
}

static inline const struct snd_mask *hw_param_mask_c(const struct snd_pcm_hw_params *params,
                                                     snd_pcm_hw_param_t var)
{
    return &params->masks[var - SNDRV_PCM_HW_PARAM_FIRST_MASK];
}

static inline const struct snd_interval *hw_param_interval_c(const struct snd_pcm_hw_params *params,
                                                             snd_pcm_hw_param_t var)
{
    return &params->intervals[var - SNDRV_PCM_HW_PARAM_FIRST_INTERVAL];
}

/* An empty mask reads as 0, the same as a mask that holds only value 0. */
#define params_access(p) ((snd_pcm_access_t)snd_mask_min(hw_param_mask_c((p), SNDRV_PCM_HW_PARAM_ACCESS)))
#define params_format(p) ((snd_pcm_format_t)snd_mask_min(hw_param_mask_c((p), SNDRV_PCM_HW_PARAM_FORMAT)))
#define params_subformat(p) \
    ((snd_pcm_subformat_t)snd_mask_min(hw_param_mask_c((p), SNDRV_PCM_HW_PARAM_SUBFORMAT)))

static inline unsigned int params_channels(const struct snd_pcm_hw_params *p)
{
    return hw_param_interval_c(p, SNDRV_PCM_HW_PARAM_CHANNELS)->min;
}

static inline unsigned int params_rate(const struct snd_pcm_hw_params *p)
{
    return hw_param_interval_c(p, SNDRV_PCM_HW_PARAM_RATE)->min;
}

static inline unsigned int params_period_size(const struct snd_pcm_hw_params *p)
{
    return hw_param_interval_c(p, SNDRV_PCM_HW_PARAM_PERIOD_SIZE)->min;
}

static inline unsigned int params_period_bytes(const struct snd_pcm_hw_params *p)
{
    return hw_param_interval_c(p, SNDRV_PCM_HW_PARAM_PERIOD_BYTES)->min;
}

static inline unsigned int params_periods(const struct snd_pcm_hw_params *p)
{
    return hw_param_interval_c(p, SNDRV_PCM_HW_PARAM_PERIODS)->min;
}

static inline unsigned int params_buffer_size(const struct snd_pcm_hw_params *p)
{
    return hw_param_interval_c(p, SNDRV_PCM_HW_PARAM_BUFFER_SIZE)->min;
}

/* Read from its own interval, not computed from the buffer size in frames, so the two agree only
   once refinement has tied them together. */
static inline unsigned int params_buffer_bytes(const struct snd_pcm_hw_params *p)
{
    return hw_param_interval_c(p, SNDRV_PCM_HW_PARAM_BUFFER_BYTES)->min;
}

#endif

/* The test module "ksimsnd": a small capture sound card on a PCI device,
 * written as a driver would write one against ksim's ALSA surface. */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/pci.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/delay.h>
#include <linux/kthread.h>
#include <linux/wait.h>
#include <linux/spinlock.h>
#include <sound/core.h>
#include <sound/pcm.h>
#include <sound/pcm_params.h>
#include <sound/control.h>
#include "ksnd.h"

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("ksim test sound card");

/* Upper limit on PCM devices per card; ksnd_create clamps the configured count to it. */
#define KSND_STREAMS 4
/* Size of the per-stream volume array. The volume callbacks loop up to cfg.channels_max, so a
   configuration must not ask for more channels than this. */
#define CHANNELS_MAX 8

/* State of one capture PCM device. The ALSA callbacks, the simulated hardware functions and the
   producer thread all work on it; it lives inside struct ksnd and so goes away with the card. */
struct ksnd_stream {
    struct ksnd *k;
    int index;
    struct snd_pcm *pcm;
    spinlock_t lock; /* the fields below */
    struct snd_pcm_substream *substream; /* open */
    /* Unlike substream, this is not cleared by close. It is NULL until the first open. */
    struct snd_pcm_substream *kept;      /* the last one opened */
    /* Next frame to write, always below the runtime's buffer_size; the pointer callback reports
       it. */
    snd_pcm_uframes_t pos;
    /* Number stamped into the next frame. It does not wrap with the buffer, so a reader can spot
       lost or repeated frames. */
    u32 serial;
    int running;
    /* Makes the pointer callback report an overrun until the next prepare clears it. */
    int xrun;
    int in_flight; /* period reports under way */
    wait_queue_head_t idle;
    struct ksnd_counts counts;
    struct task_struct *thread;
    unsigned long thread_frames;
    unsigned tick_ms;
    long periods;
    /* Periods the thread may still produce: zero pauses it, a positive value is used up one by
       one, a negative value never runs out. */
    long credit;
    long volume[CHANNELS_MAX];
    /* Stored inverted from the "Capture Switch" control, so a zeroed stream reads as switched on. */
    long mute;
    unsigned input;
};

/* One card. It is allocated as the private data of the snd_card, so it must not be touched once
   the card has been freed. */
struct ksnd {
    struct snd_card *card;
    struct ksnd_config cfg;
    int nstreams;
    struct ksnd_stream streams[KSND_STREAMS];
};

/* Order in which the parts of each card were freed, by card number. It is static because it has to
   be readable after the card and its private data are gone. */
static char freed_log[SNDRV_CARDS][64];
/* Counts over all cards and is never reset, so compare two readings rather than relying on the
   absolute value. */
static int control_frees;

/* Appends one name to the card's log, with a comma between entries: "ctl" followed by "pcm" gives
   "ctl,pcm". Text past the 64-byte slot is cut off. The card must still be valid, since its number
   picks the slot. */
static void log_free(struct ksnd *k, const char *what)
{
    char *log = freed_log[k->card->number];
    if (log[0])
        strlcat(log, ",", sizeof freed_log[0]);
    strlcat(log, what, sizeof freed_log[0]);
}

/* ---- PCM operations */

static int ksnd_open(struct snd_pcm_substream *ss)
{
    struct ksnd_stream *st = snd_pcm_substream_chip(ss);
    struct ksnd_config *cfg = &st->k->cfg;
    struct snd_pcm_runtime *runtime = ss->runtime;
    unsigned long flags;
    int err;

    runtime->hw.info = cfg->info ? cfg->info : SNDRV_PCM_INFO_INTERLEAVED | SNDRV_PCM_INFO_BLOCK_TRANSFER;
    runtime->hw.formats = cfg->formats;
    runtime->hw.rates = cfg->rates;
    runtime->hw.channels_min = cfg->channels_min;
    runtime->hw.channels_max = cfg->channels_max;
    runtime->hw.buffer_bytes_max = cfg->buffer_bytes_max;
    runtime->hw.period_bytes_min = cfg->period_bytes_min;
    runtime->hw.period_bytes_max = cfg->period_bytes_max;
    runtime->hw.periods_min = cfg->periods_min;
    runtime->hw.periods_max = cfg->periods_max;
    /* Derives the minimum and maximum rate from the rates mask, so the mask has to be set first. */
    snd_pcm_limit_hw_rates(runtime);
    if (cfg->integer_periods) {
        /* The buffer must hold a whole number of periods: with 300-frame periods, 900 frames is
           accepted and 1000 is not. */
        err = snd_pcm_hw_constraint_integer(runtime, SNDRV_PCM_HW_PARAM_PERIODS);
        if (err < 0)
            return err;
    }
    if (cfg->byte_step) {
        /* Both sizes must be multiples of byte_step. With a step of 64, 128 and 192 bytes pass but
           160 does not. */
        err = snd_pcm_hw_constraint_step(runtime, 0, SNDRV_PCM_HW_PARAM_PERIOD_BYTES, cfg->byte_step);
        if (err < 0)
            return err;
        err = snd_pcm_hw_constraint_step(runtime, 0, SNDRV_PCM_HW_PARAM_BUFFER_BYTES, cfg->byte_step);
        if (err < 0)
            return err;
    }
    spin_lock_irqsave(&st->lock, flags);
    st->substream = ss;
    st->kept = ss;
    st->counts.open++;
    spin_unlock_irqrestore(&st->lock, flags);
    return 0;
}

/* No period report may be under way once the stream is stopped. */
static void wait_idle(struct ksnd_stream *st)
{
    /* The count is read without the lock. That works because ksnd_period_elapsed lowers it before
       waking this queue, and the condition is checked again after each wakeup. */
    wait_event(st->idle, READ_ONCE(st->in_flight) == 0);
}

static int ksnd_close(struct snd_pcm_substream *ss)
{
    struct ksnd_stream *st = snd_pcm_substream_chip(ss);
    unsigned long flags;
    /* Wait before clearing substream, as a report still under way is using it. The wait can sleep,
       so it must come before the spinlock. */
    wait_idle(st);
    spin_lock_irqsave(&st->lock, flags);
    st->substream = NULL;
    st->counts.close++;
    spin_unlock_irqrestore(&st->lock, flags);
    return 0;
}

static int ksnd_hw_params(struct snd_pcm_substream *ss, struct snd_pcm_hw_params *params)
{
    struct ksnd_stream *st = snd_pcm_substream_chip(ss);
    st->counts.hw_params++;
    st->counts.last_buffer_bytes = params_buffer_bytes(params);
    /* Returns a negative error, 0, or 1 when the buffer was changed; ALSA accepts all three from
       hw_params. */
    return snd_pcm_lib_malloc_pages(ss, params_buffer_bytes(params));
}

static int ksnd_hw_free(struct snd_pcm_substream *ss)
{
    struct ksnd_stream *st = snd_pcm_substream_chip(ss);
    st->counts.hw_free++;
    /* A report under way may still look at the runtime, so the pages are released only after it
       has finished. */
    wait_idle(st);
    return snd_pcm_lib_free_pages(ss);
}

/* Rewinds the stream so that frame 0 of the next capture carries serial 0 and sits at the start of
   the buffer. It also ends a simulated overrun. */
static int ksnd_prepare(struct snd_pcm_substream *ss)
{
    struct ksnd_stream *st = snd_pcm_substream_chip(ss);
    unsigned long flags;
    spin_lock_irqsave(&st->lock, flags);
    st->pos = 0;
    st->serial = 0;
    st->xrun = 0;
    st->counts.prepare++;
    spin_unlock_irqrestore(&st->lock, flags);
    return 0;
}

static int ksnd_trigger(struct snd_pcm_substream *ss, int cmd)
{
    struct ksnd_stream *st = snd_pcm_substream_chip(ss);
    int err = 0;

    if (st->k->cfg.sleep_in_trigger)
        msleep(1);
    /* The plain lock variant leaves the interrupt state as the caller set it, so the check below
       sees whether ALSA called with interrupts off. */
    spin_lock(&st->lock);
    if (irqs_disabled() && in_atomic())
        st->counts.trigger_atomic++;
    switch (cmd) {
    case SNDRV_PCM_TRIGGER_START:
        /* A configured error is returned as it is; running stays as it was and the start is not
           counted. */
        if (st->k->cfg.fail_start) {
            err = st->k->cfg.fail_start;
            break;
        }
        st->running = 1;
        st->counts.start++;
        break;
    case SNDRV_PCM_TRIGGER_STOP:
        /* Once this is cleared under the lock, ksnd_produce writes no more frames and
           ksnd_period_elapsed begins no new report. Only reports already counted in in_flight
           remain, and wait_idle covers those. */
        st->running = 0;
        st->counts.stop++;
        break;
    default:
        err = -EINVAL;
    }
    spin_unlock(&st->lock);
    return err;
}

/* Reports the write position in frames, or the special overrun position while xrun is set. It is
   reached from snd_pcm_period_elapsed, which is why that must not be called with st->lock held. */
static snd_pcm_uframes_t ksnd_pointer(struct snd_pcm_substream *ss)
{
    struct ksnd_stream *st = snd_pcm_substream_chip(ss);
    snd_pcm_uframes_t pos;
    spin_lock(&st->lock);
    pos = st->xrun ? SNDRV_PCM_POS_XRUN : st->pos;
    st->counts.pointer_calls++;
    spin_unlock(&st->lock);
    return pos;
}

static const struct snd_pcm_ops ksnd_ops = {
    .open = ksnd_open,
    .close = ksnd_close,
    .ioctl = snd_pcm_lib_ioctl,
    .hw_params = ksnd_hw_params,
    .hw_free = ksnd_hw_free,
    .prepare = ksnd_prepare,
    .trigger = ksnd_trigger,
    .pointer = ksnd_pointer,
};

/* ---- the hardware */

long ksnd_produce(struct ksnd *k, int pcm, unsigned long frames)
{
    struct ksnd_stream *st = &k->streams[pcm];
    unsigned long flags;
    long done = 0;

    spin_lock_irqsave(&st->lock, flags);
    /* Holding the lock over the whole copy keeps a stop from completing halfway, so the buffer
       cannot be freed during the writes. */
    if (st->running && st->substream) {
        struct snd_pcm_runtime *runtime = st->substream->runtime;
        unsigned frame_bytes = runtime->frame_bits / 8;
        for (; (unsigned long)done < frames; done++) {
            unsigned char *f = runtime->dma_area + st->pos * frame_bytes;
            u32 serial = st->serial++;
            memset(f, 0, frame_bytes);
            /* The serial goes in low byte first: 0x01020304 is stored as 04 03 02 01. Frames
               shorter than four bytes keep only the low bytes, and longer ones are zero after the
               fourth. */
            for (unsigned b = 0; b < 4 && b < frame_bytes; b++)
                f[b] = (unsigned char)(serial >> (8 * b));
            /* With a buffer of 1024 frames, position 1023 is followed by 0, so serial 1024 lands
               where serial 0 was. */
            st->pos = (st->pos + 1) % runtime->buffer_size;
        }
    }
    spin_unlock_irqrestore(&st->lock, flags);
    return done;
}

/* Tells ALSA that a period has passed, if the stream is running. The in_flight count keeps the
   substream in use while the lock is dropped. */
void ksnd_period_elapsed(struct ksnd *k, int pcm)
{
    struct ksnd_stream *st = &k->streams[pcm];
    struct snd_pcm_substream *ss;
    unsigned long flags;

    spin_lock_irqsave(&st->lock, flags);
    ss = st->running ? st->substream : NULL;
    if (ss)
        st->in_flight++;
    spin_unlock_irqrestore(&st->lock, flags);
    if (!ss)
        return;
    /* Called without st->lock because ALSA calls back into ksnd_pointer, and on an overrun into
       ksnd_trigger, and both take that lock. */
    snd_pcm_period_elapsed(ss);
    spin_lock_irqsave(&st->lock, flags);
    st->in_flight--;
    spin_unlock_irqrestore(&st->lock, flags);
    wake_up(&st->idle);
}

void ksnd_pointer_xrun(struct ksnd *k, int pcm)
{
    struct ksnd_stream *st = &k->streams[pcm];
    unsigned long flags;
    spin_lock_irqsave(&st->lock, flags);
    st->xrun = 1;
    spin_unlock_irqrestore(&st->lock, flags);
}

/* Thread body: one batch of thread_frames per tick while there is credit. The stop request is
   checked once per tick, so stopping can take up to about tick_ms. */
static int producer(void *data)
{
    struct ksnd_stream *st = data;
    while (!kthread_should_stop()) {
        msleep(st->tick_ms);
        if (!__atomic_load_n(&st->credit, __ATOMIC_SEQ_CST))
            continue;
        /* Nothing is produced while the stream is stopped, and then neither the credit nor the
           period count changes. */
        if (ksnd_produce(st->k, st->index, st->thread_frames) > 0) {
            ksnd_period_elapsed(st->k, st->index);
            /* Counted after the report has returned, so a reader that sees N knows N reports are
               complete. */
            __atomic_add_fetch(&st->periods, 1, __ATOMIC_SEQ_CST);
            /* Only positive credit is spent. Starting with 3 gives three periods and then a pause;
               starting with -1 stays at -1 and runs on. */
            if (__atomic_load_n(&st->credit, __ATOMIC_SEQ_CST) > 0)
                __atomic_sub_fetch(&st->credit, 1, __ATOMIC_SEQ_CST);
        }
    }
    return 0;
}

/* Adds to the credit, so a thread paused at 0 resumes on its next tick. Adding 1 to an unlimited
   credit of -1 gives 0 and pauses it. */
void ksnd_thread_credit(struct ksnd *k, int pcm, long more)
{
    __atomic_add_fetch(&k->streams[pcm].credit, more, __ATOMIC_SEQ_CST);
}

/* Starts the producer for one stream. There is room for a single thread handle, so stop a previous
   thread before starting another. */
int ksnd_thread_start(struct ksnd *k, int pcm, unsigned long frames, unsigned tick_ms, long credit)
{
    struct ksnd_stream *st = &k->streams[pcm];
    struct task_struct *t;
    /* The thread may run before kthread_run returns, so its settings have to be in place first. */
    st->thread_frames = frames;
    st->tick_ms = tick_ms;
    st->periods = 0;
    st->credit = credit;
    t = kthread_run(producer, st, "ksnd%d", pcm);
    if (IS_ERR(t))
        return (int)PTR_ERR(t);
    st->thread = t;
    return 0;
}

/* Returns only after the producer has exited; does nothing if no thread was started. */
void ksnd_thread_stop(struct ksnd *k, int pcm)
{
    struct ksnd_stream *st = &k->streams[pcm];
    if (st->thread)
        kthread_stop(st->thread);
    st->thread = NULL;
}

long ksnd_thread_periods(struct ksnd *k, int pcm)
{
    return __atomic_load_n(&k->streams[pcm].periods, __ATOMIC_SEQ_CST);
}

void ksnd_elapsed_under_lock(struct ksnd *k, int pcm)
{
    struct snd_pcm_substream *ss = k->streams[pcm].kept;
    unsigned long flags;
    snd_pcm_stream_lock_irqsave(ss, flags);
    snd_pcm_period_elapsed(ss);
    snd_pcm_stream_unlock_irqrestore(ss, flags);
}

void ksnd_stop_unlocked(struct ksnd *k, int pcm)
{
    snd_pcm_stop(k->streams[pcm].kept, SNDRV_PCM_STATE_SETUP);
}

void ksnd_elapsed_on_kept(struct ksnd *k, int pcm)
{
    snd_pcm_period_elapsed(k->streams[pcm].kept);
}

void ksnd_counts_get(struct ksnd *k, int pcm, struct ksnd_counts *out)
{
    struct ksnd_stream *st = &k->streams[pcm];
    unsigned long flags;
    spin_lock_irqsave(&st->lock, flags);
    *out = st->counts;
    spin_unlock_irqrestore(&st->lock, flags);
}

/* ---- controls */

static void control_free(struct snd_kcontrol *kctl)
{
    struct ksnd *k = kctl->private_value ? (struct ksnd *)kctl->private_value : NULL;
    __atomic_add_fetch(&control_frees, 1, __ATOMIC_SEQ_CST);
    if (k && k->card)
        log_free(k, "ctl");
}

int ksnd_control_frees(void)
{
    return __atomic_load_n(&control_frees, __ATOMIC_SEQ_CST);
}

static int volume_info(struct snd_kcontrol *kctl, struct snd_ctl_elem_info *uinfo)
{
    struct ksnd_stream *st = snd_kcontrol_chip(kctl);
    uinfo->type = SNDRV_CTL_ELEM_TYPE_INTEGER;
    uinfo->count = st->k->cfg.channels_max;
    uinfo->value.integer.min = 0;
    uinfo->value.integer.max = 100;
    uinfo->value.integer.step = 1;
    return 0;
}

static int volume_get(struct snd_kcontrol *kctl, struct snd_ctl_elem_value *v)
{
    struct ksnd_stream *st = snd_kcontrol_chip(kctl);
    might_sleep();
    /* One value per configured channel, matching the count given by volume_info. */
    for (unsigned c = 0; c < st->k->cfg.channels_max; c++)
        v->value.integer.value[c] = st->volume[c];
    return 0;
}

static int volume_put(struct snd_kcontrol *kctl, struct snd_ctl_elem_value *v)
{
    struct ksnd_stream *st = snd_kcontrol_chip(kctl);
    int changed = 0;
    /* All channels are checked before any is stored, so a bad value leaves the volumes as they
       were: writing 50 and 101 returns -EINVAL and the 50 is not kept. */
    for (unsigned c = 0; c < st->k->cfg.channels_max; c++)
        if (v->value.integer.value[c] < 0 || v->value.integer.value[c] > 100)
            return -EINVAL;
    for (unsigned c = 0; c < st->k->cfg.channels_max; c++) {
        changed |= st->volume[c] != v->value.integer.value[c];
        st->volume[c] = v->value.integer.value[c];
    }
    /* Returns 1 if at least one channel differs from before, which is how ALSA learns that it
       should notify listeners. */
    return changed;
}

static int switch_get(struct snd_kcontrol *kctl, struct snd_ctl_elem_value *v)
{
    struct ksnd_stream *st = snd_kcontrol_chip(kctl);
    v->value.integer.value[0] = !st->mute;
    return 0;
}

static int switch_put(struct snd_kcontrol *kctl, struct snd_ctl_elem_value *v)
{
    struct ksnd_stream *st = snd_kcontrol_chip(kctl);
    /* Any nonzero value counts as on, giving mute 0, so writing 1 and then 2 reports no change the
       second time. */
    long mute = !v->value.integer.value[0];
    int changed = mute != st->mute;
    st->mute = mute;
    return changed;
}

static const char *const input_names[] = { "Line", "Microphone", "Digital" };

static int input_info(struct snd_kcontrol *kctl, struct snd_ctl_elem_info *uinfo)
{
    return snd_ctl_enum_info(uinfo, 1, ARRAY_SIZE(input_names), input_names);
}

static int input_get(struct snd_kcontrol *kctl, struct snd_ctl_elem_value *v)
{
    struct ksnd_stream *st = snd_kcontrol_chip(kctl);
    v->value.enumerated.item[0] = st->input;
    return 0;
}

static int input_put(struct snd_kcontrol *kctl, struct snd_ctl_elem_value *v)
{
    struct ksnd_stream *st = snd_kcontrol_chip(kctl);
    /* The item is an index into input_names, so valid values are 0 to 2. */
    if (v->value.enumerated.item[0] >= ARRAY_SIZE(input_names))
        return -EINVAL;
    st->input = v->value.enumerated.item[0];
    return 0;
}

static int rate_info(struct snd_kcontrol *kctl, struct snd_ctl_elem_info *uinfo)
{
    uinfo->type = SNDRV_CTL_ELEM_TYPE_INTEGER64;
    uinfo->count = 1;
    uinfo->value.integer64.min = 0;
    uinfo->value.integer64.max = 768000;
    uinfo->value.integer64.step = 1;
    return 0;
}

static int rate_get(struct snd_kcontrol *kctl, struct snd_ctl_elem_value *v)
{
    /* A fixed value, independent of the rate a stream was opened with. */
    v->value.integer64.value[0] = 48000;
    return 0;
}

/* Creates a control and hands it to the card. The chip is what the callbacks get from
   snd_kcontrol_chip, while private_value holds the card state for control_free. */
static int add_control(struct ksnd *k, const struct snd_kcontrol_new *tmpl, void *chip)
{
    struct snd_kcontrol *kctl = snd_ctl_new1(tmpl, chip);
    if (!kctl)
        return -ENOMEM;
    kctl->private_value = (unsigned long)k;
    /* Set before snd_ctl_add, because ALSA frees a control it refuses and that free is to be
       counted too. */
    kctl->private_free = control_free;
    return snd_ctl_add(k->card, kctl);
}

/* Every stream uses the same three names; the index tells them apart, so stream 1 has "Capture
   Volume" with index 1. Stops at the first failure and leaves the controls already added to be
   freed with the card. */
static int add_stream_controls(struct ksnd *k, struct ksnd_stream *st)
{
    struct snd_kcontrol_new volume = {
        .iface = SNDRV_CTL_ELEM_IFACE_MIXER, .name = "Capture Volume", .index = (unsigned)st->index,
        .info = volume_info, .get = volume_get, .put = volume_put,
    };
    struct snd_kcontrol_new sw = {
        .iface = SNDRV_CTL_ELEM_IFACE_MIXER, .name = "Capture Switch", .index = (unsigned)st->index,
        .info = snd_ctl_boolean_mono_info, .get = switch_get, .put = switch_put,
    };
    struct snd_kcontrol_new input = {
        .iface = SNDRV_CTL_ELEM_IFACE_MIXER, .name = "Input Source", .index = (unsigned)st->index,
        .info = input_info, .get = input_get, .put = input_put,
    };
    int err = add_control(k, &volume, st);
    if (!err)
        err = add_control(k, &sw, st);
    if (!err)
        err = add_control(k, &input, st);
    return err;
}

/* Uses the same interface, name and index as the volume of stream 0, so that the two clash. */
int ksnd_add_duplicate_control(struct ksnd *k)
{
    struct snd_kcontrol_new volume = {
        .iface = SNDRV_CTL_ELEM_IFACE_MIXER, .name = "Capture Volume", .index = 0,
        .info = volume_info, .get = volume_get, .put = volume_put,
    };
    return add_control(k, &volume, &k->streams[0]);
}

/* ---- the card */

static void pcm_private_free(struct snd_pcm *pcm)
{
    struct ksnd_stream *st = pcm->private_data;
    log_free(st->k, "pcm");
}

/* Nothing is released here, as the card state belongs to the card's own allocation; the callback
   just records its place in the order. */
static int lowlevel_free(struct snd_device *dev)
{
    log_free(dev->device_data, "lowlevel");
    return 0;
}

static struct snd_device_ops lowlevel_ops = {
    .dev_free = lowlevel_free,
};

/* The card state is still readable at this point, since it is part of the memory that goes with
   the card. */
static void card_private_free(struct snd_card *card)
{
    log_free(card->private_data, "card");
}

/* Gives an empty string for a number out of range. The text stays until ksnd_create makes another
   card with the same number. */
const char *ksnd_freed(int number)
{
    return number >= 0 && number < SNDRV_CARDS ? freed_log[number] : "";
}

int ksnd_card_number(struct ksnd *k)
{
    return k->card->number;
}

int ksnd_register(struct ksnd *k)
{
    return snd_card_register(k->card);
}

int ksnd_disconnect(struct ksnd *k)
{
    return snd_card_disconnect(k->card);
}

/* Frees the card, either waiting for open files to close or leaving the release to the last close.
   In both cases the caller must not use k afterwards. */
int ksnd_free(struct ksnd *k, int wait)
{
    struct snd_card *card = k->card;
    /* The producers work on streams stored in the card's memory, so they must be gone before it
       can be released. */
    for (int i = 0; i < k->nstreams; i++)
        ksnd_thread_stop(k, i);
    return wait ? snd_card_free(card) : snd_card_free_when_closed(card);
}

/* Attaches all devices and controls to the card. Errors return without undoing anything, because
   ksnd_create then frees the card and everything attached to it. */
static int build(struct ksnd *k, struct pci_dev *pdev)
{
    struct snd_card *card = k->card;
    struct snd_kcontrol_new rate = {
        .iface = SNDRV_CTL_ELEM_IFACE_CARD, .name = "Sample Rate",
        .access = SNDRV_CTL_ELEM_ACCESS_READ | SNDRV_CTL_ELEM_ACCESS_VOLATILE,
        .info = rate_info, .get = rate_get,
    };
    int err = snd_device_new(card, SNDRV_DEV_LOWLEVEL, k, &lowlevel_ops);
    if (err < 0)
        return err;
    for (int i = 0; i < k->nstreams; i++) {
        struct ksnd_stream *st = &k->streams[i];
        char id[16];
        snprintf(id, sizeof id, "ksnd.%d", i);
        /* No playback substreams, only the configured number of capture ones. */
        err = snd_pcm_new(card, id, i, 0, k->cfg.substreams, &st->pcm);
        if (err < 0)
            return err;
        st->pcm->private_data = st;
        /* Set only once the PCM exists, so a PCM that could not be created leaves no "pcm" entry
           in the log. */
        st->pcm->private_free = pcm_private_free;
        st->pcm->info_flags = SNDRV_PCM_INFO_BLOCK_TRANSFER;
        snprintf(st->pcm->name, sizeof st->pcm->name, "Test capture %d", i);
        snd_pcm_set_ops(st->pcm, SNDRV_PCM_STREAM_CAPTURE, &ksnd_ops);
        /* Without preallocation, the buffer is allocated when hw_params asks for it. */
        if (k->cfg.prealloc)
            snd_pcm_lib_preallocate_pages_for_all(st->pcm, SNDRV_DMA_TYPE_DEV, snd_dma_pci_data(pdev),
                                                  k->cfg.prealloc, k->cfg.prealloc);
        err = add_stream_controls(k, st);
        if (err < 0)
            return err;
    }
    if (k->cfg.duplicate_device) {
        struct snd_pcm *pcm;
        /* Device number 0 already belongs to the first stream, so this asks for a second PCM with
           the same number. */
        err = snd_pcm_new(card, "dup", 0, 0, 1, &pcm);
        if (err < 0)
            return err;
        snd_pcm_set_ops(pcm, SNDRV_PCM_STREAM_CAPTURE, &ksnd_ops);
    }
    return add_control(k, &rate, k);
}

/* Builds a card from cfg and registers it unless no_register is set, in which case ksnd_register
   does that later. On failure it returns NULL with the error in *errp, and a partly built card has
   already been freed. */
struct ksnd *ksnd_create(void *pdev_arg, const struct ksnd_config *cfg, int no_register, int *errp)
{
    struct pci_dev *pdev = pdev_arg;
    struct snd_card *card;
    struct ksnd *k;
    int err;

    err = snd_card_new(&pdev->dev, cfg->index, cfg->id, THIS_MODULE, sizeof(struct ksnd), &card);
    if (err < 0) {
        *errp = err;
        return NULL;
    }
    k = card->private_data;
    k->card = card;
    /* The configuration is copied because the callbacks keep reading it long after this call. */
    k->cfg = *cfg;
    if (k->cfg.substreams <= 0)
        k->cfg.substreams = 1;
    /* Between 1 and KSND_STREAMS: asking for 6 gives 4, and 0 or less gives 1. */
    k->nstreams = cfg->pcms > 0 ? min(cfg->pcms, KSND_STREAMS) : 1;
    for (int i = 0; i < k->nstreams; i++) {
        k->streams[i].k = k;
        k->streams[i].index = i;
        spin_lock_init(&k->streams[i].lock);
        init_waitqueue_head(&k->streams[i].idle);
    }
    /* Card numbers are reused, so the log of an earlier card is dropped here. This must come
       before build, whose failure would already add entries. */
    freed_log[card->number][0] = 0;
    card->private_free = card_private_free;
    strlcpy(card->driver, "ksnd", sizeof card->driver);
    strlcpy(card->shortname, cfg->shortname ? cfg->shortname : "Test Card", sizeof card->shortname);
    snprintf(card->longname, sizeof card->longname, "%s at %s", card->shortname, pci_name(pdev));
    strlcpy(card->mixername, card->longname, sizeof card->mixername);

    err = build(k, pdev);
    if (!err && !no_register)
        err = snd_card_register(card);
    if (err < 0) {
        /* Also frees k, which is inside the card, and runs the free callbacks, so the log shows
           what a failed creation released. */
        snd_card_free(card);
        *errp = err;
        return NULL;
    }
    *errp = 0;
    return k;
}

/* Loading the module creates no card; cards come from calls to ksnd_create. */
static int __init ksnd_init(void)
{
    return 0;
}

static void __exit ksnd_exit(void)
{
}

module_init(ksnd_init);
module_exit(ksnd_exit);

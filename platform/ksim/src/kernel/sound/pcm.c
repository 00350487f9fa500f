/* PCM devices and the PCM state machine: substreams, open and release,
 * hw_params, prepare, start and stop, the hardware pointer that periods and
 * reads bring up to date, overruns, draining and reads of captured frames. */
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/module.h>
#include <linux/jiffies.h>
#include <linux/wait.h>
#include <linux/timekeeping.h>
#include <linux/poll.h>
#include "sound.h"

/* ---- the stream lock */

static void check_runtime(struct snd_pcm_substream *substream, const char *fn)
{
    /* Several lock functions share this check, so the caller passes its own name for the report. A
       substream without a runtime passes, because the lock lives in the substream and is usable
       before open and after close. */
    if (!substream)
        ksim_report("%s with no substream", fn);
}

/* The lock is reached through substream->group, which new_stream() points at the substream's own
   self_group. The lock therefore exists for as long as the substream does, not just while a
   runtime is attached. */
void snd_pcm_stream_lock(struct snd_pcm_substream *substream)
{
    check_runtime(substream, __func__);
    spin_lock(&substream->group->lock);
}
EXPORT_SYMBOL(snd_pcm_stream_lock);

void snd_pcm_stream_unlock(struct snd_pcm_substream *substream)
{
    spin_unlock(&substream->group->lock);
}
EXPORT_SYMBOL(snd_pcm_stream_unlock);

/* Most entry points that run in process context use this variant and pair it with the
   unconditional unlock below. That unlock turns interrupts back on, so callers must not arrive
   with interrupts already off. */
void snd_pcm_stream_lock_irq(struct snd_pcm_substream *substream)
{
    check_runtime(substream, __func__);
    spin_lock_irq(&substream->group->lock);
}
EXPORT_SYMBOL(snd_pcm_stream_lock_irq);

void snd_pcm_stream_unlock_irq(struct snd_pcm_substream *substream)
{
    spin_unlock_irq(&substream->group->lock);
}
EXPORT_SYMBOL(snd_pcm_stream_unlock_irq);

/* Returns the saved interrupt flags for the matching unlock_irqrestore call.
   snd_pcm_period_elapsed() takes the lock with saved flags because a driver may report a period
   with interrupts on or off. */
unsigned long _snd_pcm_stream_lock_irqsave(struct snd_pcm_substream *substream)
{
    unsigned long flags;
    check_runtime(substream, __func__);
    spin_lock_irqsave(&substream->group->lock, flags);
    return flags;
}
EXPORT_SYMBOL(_snd_pcm_stream_lock_irqsave);

void snd_pcm_stream_unlock_irqrestore(struct snd_pcm_substream *substream, unsigned long flags)
{
    spin_unlock_irqrestore(&substream->group->lock, flags);
}
EXPORT_SYMBOL(snd_pcm_stream_unlock_irqrestore);

/* Compares the lock's owner with the current task, so a lock held by another task counts as not
   held. It serves two opposite checks: snd_pcm_stop() needs the lock held,
   snd_pcm_period_elapsed() needs it free. */
static int stream_lock_held(struct snd_pcm_substream *substream)
{
    return substream->group->lock.owner == current;
}

/* ---- PCM devices */

static int new_stream(struct snd_pcm *pcm, int stream, int count)
{
    struct snd_pcm_str *pstr = &pcm->streams[stream];
    struct snd_pcm_substream *prev = NULL;

    pstr->stream = stream;
    pstr->pcm = pcm;
    /* A count of zero or less gives a direction without substreams: the loop below does not run,
       and open and get_info later answer -ENOENT for it. */
    pstr->substream_count = count > 0 ? (unsigned)count : 0;
    for (int idx = 0; idx < count; idx++) {
        struct snd_pcm_substream *s = kzalloc(sizeof(*s), GFP_KERNEL);
        /* The substreams made so far are already linked from pstr, so the caller can clean up
           after a failure with pcm_free() and nothing is freed here. */
        if (!s)
            return -ENOMEM;
        s->pcm = pcm;
        s->pstr = pstr;
        s->number = idx;
        s->stream = stream;
        snprintf(s->name, sizeof s->name, "subdevice #%i", idx);
        /* Starts without a limit on the buffer size; UINT_MAX is the largest value the field is
           given here. */
        s->buffer_bytes_max = UINT_MAX;
        ksim_spin_lock_init(&s->self_group.lock, "PCM stream lock");
        INIT_LIST_HEAD(&s->self_group.substreams);
        s->self_group.count = 1;
        /* The group pointer has to be set before the first lock call, since all the stream lock
           functions go through it. */
        s->group = &s->self_group;
        atomic_set(&s->mmap_count, 0);
        /* Appends at the tail, so the list runs in the order of the numbers and open hands out the
           lowest free subdevice first. The zeroed next pointer of the last one ends the list. */
        if (prev)
            prev->next = s;
        else
            pstr->substream = s;
        prev = s;
    }
    return 0;
}

static void free_stream(struct snd_pcm_str *pstr)
{
    struct snd_pcm_substream *s = pstr->substream;
    while (s) {
        /* The next pointer is read before kfree(), as the substream's memory must not be touched
           afterwards. */
        struct snd_pcm_substream *next = s->next;
        kfree(s);
        s = next;
    }
    pstr->substream = NULL;
}

/* Runs both for a failed snd_pcm_new() and as the device's free operation. The driver's
   private_free goes first, while the PCM is still whole, and the preallocated buffers go before
   the substreams they belong to. */
static void pcm_free(struct snd_pcm *pcm)
{
    if (pcm->private_free)
        pcm->private_free(pcm);
    snd_pcm_lib_preallocate_free_for_all(pcm);
    free_stream(&pcm->streams[SNDRV_PCM_STREAM_PLAYBACK]);
    free_stream(&pcm->streams[SNDRV_PCM_STREAM_CAPTURE]);
    kfree(pcm);
}

/* The registered PCM of the card with that device number, or NULL. */
static struct snd_pcm *find_pcm(struct snd_card *card, int device)
{
    struct snd_device *dev;
    list_for_each_entry(dev, &card->devices, list) {
        struct snd_pcm *pcm = dev->device_data;
        /* The type is tested first: device_data of another kind of device is not a snd_pcm, and
           its fields must not be read through this pointer. PCMs not yet registered, or
           disconnected, are passed over. */
        if (dev->type == SNDRV_DEV_PCM && pcm->ksim_registered && pcm->device == device)
            return pcm;
    }
    return NULL;
}

static int pcm_dev_register(struct snd_device *device)
{
    struct snd_pcm *pcm = device->device_data;
    /* The PCM being registered still has ksim_registered false, so the search does not find the
       PCM itself, just another one that already holds the same device number on this card. */
    if (find_pcm(pcm->card, pcm->device))
        return -EBUSY;
    pcm->ksim_registered = true;
    return 0;
}

static void set_state_locked(struct snd_pcm_runtime *runtime, snd_pcm_state_t state)
{
    /* DISCONNECTED is kept: a setup call that was under way when the card went away must not bring
       the stream back to SETUP or PREPARED when it ends. */
    if (runtime->status->state != SNDRV_PCM_STATE_DISCONNECTED)
        runtime->status->state = state;
}

/* Open streams only learn of it: their state becomes DISCONNECTED, waiting
 * readers wake, the driver's trigger is not called. */
static int pcm_dev_disconnect(struct snd_device *device)
{
    struct snd_pcm *pcm = device->device_data;
    /* open_mutex keeps opens and closes out during the walk, and clearing ksim_registered under it
       hides the PCM from later find_pcm() calls. */
    mutex_lock(&pcm->open_mutex);
    wake_up(&pcm->open_wait);
    pcm->ksim_registered = false;
    for (int stream = 0; stream < 2; stream++) {
        for (struct snd_pcm_substream *s = pcm->streams[stream].substream; s; s = s->next) {
            /* The runtime pointer is looked at under the stream lock, the same lock under which
               attach() sets it and detach() clears it. Both queues are woken so that pollers and
               blocked readers see the new state. */
            snd_pcm_stream_lock_irq(s);
            if (s->runtime) {
                s->runtime->status->state = SNDRV_PCM_STATE_DISCONNECTED;
                wake_up(&s->runtime->sleep);
                wake_up(&s->runtime->tsleep);
            }
            snd_pcm_stream_unlock_irq(s);
        }
    }
    mutex_unlock(&pcm->open_mutex);
    return 0;
}

static int pcm_dev_free(struct snd_device *device)
{
    pcm_free(device->device_data);
    return 0;
}

static struct snd_device_ops pcm_dev_ops = {
    .dev_free = pcm_dev_free,
    .dev_register = pcm_dev_register,
    .dev_disconnect = pcm_dev_disconnect,
};

/* Builds the PCM with its substreams and hands it to the card as a device. Once snd_device_new()
   has succeeded, the PCM is freed through pcm_dev_ops; until then this function frees it. Opening
   becomes possible after pcm_dev_register() has run, and needs the driver's operations set by
   snd_pcm_set_ops(). */
int snd_pcm_new(struct snd_card *card, const char *id, int device, int playback_count, int capture_count,
                struct snd_pcm **rpcm)
{
    struct snd_pcm *pcm;
    int err;

    if (!card)
        return -ENXIO;
    /* Cleared early so that a later failure leaves the caller with NULL instead of a stale
       pointer. With a NULL card the function has already returned and *rpcm is untouched. */
    if (rpcm)
        *rpcm = NULL;
    might_sleep();
    pcm = kzalloc(sizeof(*pcm), GFP_KERNEL);
    if (!pcm) {
        if (card->dev)
            dev_err(card->dev, "Cannot allocate PCM\n");
        return -ENOMEM;
    }
    pcm->card = card;
    pcm->device = device;
    if (id)
        strlcpy(pcm->id, id, sizeof(pcm->id));
    mutex_init(&pcm->open_mutex);
    init_waitqueue_head(&pcm->open_wait);
    INIT_LIST_HEAD(&pcm->list);
    err = new_stream(pcm, SNDRV_PCM_STREAM_PLAYBACK, playback_count);
    if (!err)
        err = new_stream(pcm, SNDRV_PCM_STREAM_CAPTURE, capture_count);
    if (!err)
        err = snd_device_new(card, SNDRV_DEV_PCM, pcm, &pcm_dev_ops);
    if (err) {
        /* pcm_free() copes with a half-built PCM: the structure was zeroed, so private_free is
           NULL and a direction that was not reached has an empty list. */
        pcm_free(pcm);
        return err;
    }
    if (rpcm)
        *rpcm = pcm;
    return 0;
}
EXPORT_SYMBOL(snd_pcm_new);

void snd_pcm_set_ops(struct snd_pcm *pcm, int direction, const struct snd_pcm_ops *ops)
{
    /* The pointer to the table is stored, not a copy, so the table must outlive the PCM. All
       substreams of the direction share it. */
    for (struct snd_pcm_substream *s = pcm->streams[direction].substream; s; s = s->next)
        s->ops = ops;
}
EXPORT_SYMBOL(snd_pcm_set_ops);

/* ---- the hardware pointer */

static snd_pcm_uframes_t capture_avail(struct snd_pcm_runtime *runtime)
{
    snd_pcm_sframes_t avail = (snd_pcm_sframes_t)(runtime->status->hw_ptr - runtime->control->appl_ptr);
    if (avail < 0)
        avail += runtime->boundary;
    return (snd_pcm_uframes_t)avail;
}

/* Frames of free room for the application to write. With buffer 1024, hw_ptr 0 and appl_ptr 300,
   it is 724. If appl_ptr has wrapped first, the sum is too large: with boundary 4096, hw_ptr 4000
   and appl_ptr 100 it gives 4924, less 4096 is 828, which matches 196 frames queued. */
static snd_pcm_uframes_t playback_avail(struct snd_pcm_runtime *runtime)
{
    snd_pcm_sframes_t avail =
        (snd_pcm_sframes_t)(runtime->status->hw_ptr + runtime->buffer_size - runtime->control->appl_ptr);
    if (avail < 0)
        avail += runtime->boundary;
    else if ((snd_pcm_uframes_t)avail >= runtime->boundary)
        avail -= runtime->boundary;
    return (snd_pcm_uframes_t)avail;
}

static snd_pcm_uframes_t stream_avail(struct snd_pcm_substream *substream)
{
    return substream->stream == SNDRV_PCM_STREAM_CAPTURE ? capture_avail(substream->runtime)
                                                          : playback_avail(substream->runtime);
}

/* When the stream last started or stopped (an overrun too): user space
 * measures from it, as arecord does an overrun's length. */
static void trigger_tstamp(struct snd_pcm_runtime *runtime)
{
    runtime->trigger_tstamp = ns_to_timespec(ktime_get_ns());
}

/* The common way out of a running stream, used for drop, drain, overruns and driver stops. The
   caller holds the stream lock, so the driver's trigger runs under it and must neither sleep nor
   take it again. */
static int stop_locked(struct snd_pcm_substream *substream, snd_pcm_state_t state)
{
    struct snd_pcm_runtime *runtime = substream->runtime;
    if (runtime->status->state == SNDRV_PCM_STATE_OPEN)
        return -EBADFD;
    /* The driver is told to stop just when this substream was the one started and it is still
       running; stopping a stopped stream sends no second STOP. */
    if (runtime->trigger_master == substream && snd_pcm_running(substream))
        substream->ops->trigger(substream, SNDRV_PCM_TRIGGER_STOP);
    /* Repeating a stop with the same state keeps the first timestamp, so the time of an overrun is
       not moved by later calls. */
    if (runtime->status->state != state) {
        trigger_tstamp(runtime);
        runtime->status->state = state;
    }
    /* Woken even if the state did not change. Pollers sleep on the first queue and blocked readers
       on the second, and both have to look at the state again. */
    wake_up(&runtime->sleep);
    wake_up(&runtime->tsleep);
    return 0;
}

int snd_pcm_stop(struct snd_pcm_substream *substream, snd_pcm_state_t state)
{
    if (!substream || !substream->runtime) {
        ksim_report("snd_pcm_stop on a substream that is not open");
        return -ENXIO;
    }
    /* A missing lock is reported, and the stop is carried out all the same. */
    if (!stream_lock_held(substream))
        ksim_report("snd_pcm_stop on %s without the stream lock", substream->pcm->id);
    return stop_locked(substream, state);
}
EXPORT_SYMBOL(snd_pcm_stop);

/* Overruns (the reader left a whole buffer unread) stop the stream; frames
 * waited for wake the reader. */
static int update_state(struct snd_pcm_substream *substream)
{
    struct snd_pcm_runtime *runtime = substream->runtime;
    snd_pcm_uframes_t avail = stream_avail(substream);

    /* Keeps the high-water mark that ksim_snd_pcm_get_status() hands out and resets. */
    if (avail > runtime->avail_max)
        runtime->avail_max = avail;
    /* With the default stop_threshold, which equals the buffer size, a capture stream stops as
       soon as unread frames fill the buffer: at 1024 of 1024. A draining stream is exempt, because
       its remaining frames are still to be read. */
    if (runtime->status->state != SNDRV_PCM_STATE_DRAINING && avail >= runtime->stop_threshold) {
        stop_locked(substream, SNDRV_PCM_STATE_XRUN);
        return -EPIPE;
    }
    /* While a reader waits, twake holds the number of frames it needs and just its queue is woken.
       With twake 0, the wake goes to the pollers once avail_min is reached. */
    if (runtime->twake) {
        if (avail >= runtime->twake)
            wake_up(&runtime->tsleep);
    } else if (avail >= runtime->control->avail_min) {
        wake_up(&runtime->sleep);
    }
    return 0;
}

/* Brings hw_ptr up to the driver's pointer, with the stream lock held. The
 * pointer is a place in the buffer; a place before the last one means the
 * buffer wrapped. From a period report, a place short of the next period
 * boundary after more than half a buffer's time also counts as a wrap (the
 * pointer went round the whole buffer). */
static int update_hw_ptr(struct snd_pcm_substream *substream, int from_period)
{
    struct snd_pcm_runtime *runtime = substream->runtime;
    snd_pcm_uframes_t pos, old_hw_ptr, new_hw_ptr, hw_base;
    snd_pcm_sframes_t delta;
    unsigned long now = jiffies;

    /* The driver's pointer operation is called with the stream lock held. It gives a place within
       the buffer in frames, or SNDRV_PCM_POS_XRUN if the driver itself has seen an overrun. */
    pos = substream->ops->pointer(substream);
    old_hw_ptr = runtime->status->hw_ptr;
    if (pos == SNDRV_PCM_POS_XRUN) {
        stop_locked(substream, SNDRV_PCM_STATE_XRUN);
        return -EPIPE;
    }
    if (pos >= runtime->buffer_size) {
        printk(KERN_ERR "ALSA: %s: invalid position: pos = %ld, buffer size = %ld, period size = %ld\n",
               substream->pcm->id, (long)pos, (long)runtime->buffer_size, (long)runtime->period_size);
        /* A place outside the buffer is logged and taken as the buffer's start, so the arithmetic
           below can rely on pos being less than buffer_size. */
        pos = 0;
    }
    /* Rounds down to a frame that starts on a whole byte. This matters for frames smaller than a
       byte: with min_align 2, place 7 becomes 6. */
    pos -= pos % runtime->min_align;
    hw_base = runtime->hw_ptr_base;
    new_hw_ptr = hw_base + pos;
    /* The plain comparison further down misses a full turn. With buffer 1024, period 256,
       hw_ptr_interrupt 0 and hw_ptr 100, a place of 120 looks like 20 new frames. If more than
       half a buffer's time has passed, 256 > 120 makes it a wrap, and the new pointer is 1144. */
    if (from_period && runtime->hw_ptr_interrupt + runtime->period_size > new_hw_ptr &&
        now - runtime->hw_ptr_jiffies > runtime->hw_ptr_buffer_jiffies / 2 + 1) {
        hw_base += runtime->buffer_size;
        if (hw_base >= runtime->boundary)
            hw_base = 0;
        new_hw_ptr = hw_base + pos;
    } else if (new_hw_ptr < old_hw_ptr) {
        hw_base += runtime->buffer_size;
        /* boundary is a multiple of buffer_size, so the base meets it exactly and can restart at 0
           without losing its place in the buffer. */
        if (hw_base >= runtime->boundary)
            hw_base = 0;
        new_hw_ptr = hw_base + pos;
    }
    delta = (snd_pcm_sframes_t)(new_hw_ptr - old_hw_ptr);
    if (delta < 0)
        delta += runtime->boundary;
    /* A jump of a buffer plus a period or more is taken as a bad reading: it is logged and the
       stored pointers stay as they were. */
    if ((snd_pcm_uframes_t)delta >= runtime->buffer_size + runtime->period_size) {
        printk(KERN_ERR "ALSA: %s: unexpected hw_ptr (pos=%ld, new_hw_ptr=%ld, old_hw_ptr=%ld)\n",
               substream->pcm->id, (long)pos, (long)new_hw_ptr, (long)old_hw_ptr);
        return 0;
    }
    /* Nothing has moved, so the update ends without update_state(): no one is woken and no
       threshold is checked. A caller that has changed a threshold must call update_state() itself. */
    if (runtime->status->hw_ptr == new_hw_ptr)
        return 0;
    /* Moves hw_ptr_interrupt on by whole periods, so that it stays on a period boundary even if
       the report came late. With period 256, a mark of 768 and a new pointer of 1124, d is 356,
       cut to 256, and the mark becomes 1024. */
    if (from_period) {
        snd_pcm_sframes_t d = (snd_pcm_sframes_t)(new_hw_ptr - runtime->hw_ptr_interrupt);
        if (d < 0)
            d += runtime->boundary;
        d -= d % (snd_pcm_sframes_t)runtime->period_size;
        runtime->hw_ptr_interrupt += d;
        if (runtime->hw_ptr_interrupt >= runtime->boundary)
            runtime->hw_ptr_interrupt -= runtime->boundary;
    }
    /* The base, the pointer and the time are stored together, after all the checks, so a rejected
       reading leaves no half-updated state behind. */
    runtime->hw_ptr_base = hw_base;
    runtime->status->hw_ptr = new_hw_ptr;
    runtime->hw_ptr_jiffies = now;
    return update_state(substream);
}

/* The driver calls this when the hardware has finished a period. It takes the stream lock itself,
   so a driver has to drop that lock first; if it has not, the call is reported and ignored instead
   of deadlocking. */
void snd_pcm_period_elapsed(struct snd_pcm_substream *substream)
{
    unsigned long flags;

    if (!substream || !substream->runtime) {
        ksim_report("snd_pcm_period_elapsed on a substream that is not open");
        return;
    }
    if (stream_lock_held(substream)) {
        ksim_report("snd_pcm_period_elapsed on %s with the stream lock held", substream->pcm->id);
        return;
    }
    snd_pcm_stream_lock_irqsave(substream, flags);
    /* Closing clears the runtime under the lock. */
    if (!substream->runtime)
        ksim_report("snd_pcm_period_elapsed on a substream that was closed meanwhile");
    else if (snd_pcm_running(substream))
        update_hw_ptr(substream, 1);
    snd_pcm_stream_unlock_irqrestore(substream, flags);
}
EXPORT_SYMBOL(snd_pcm_period_elapsed);

static int lib_ioctl_reset(struct snd_pcm_substream *substream)
{
    struct snd_pcm_runtime *runtime = substream->runtime;
    unsigned long flags;
    snd_pcm_stream_lock_irqsave(substream, flags);
    /* A running stream keeps its place within the buffer: with buffer 1024, hw_ptr 5000 becomes
       904. A stopped stream, or one that overran during the update, starts again at 0. */
    if (snd_pcm_running(substream) && update_hw_ptr(substream, 0) >= 0)
        runtime->status->hw_ptr %= runtime->buffer_size;
    else
        runtime->status->hw_ptr = 0;
    snd_pcm_stream_unlock_irqrestore(substream, flags);
    return 0;
}

/* The default for the driver's ioctl operation; ops_ioctl() also comes here when a driver has
   none. Commands not listed give -ENXIO. */
int snd_pcm_lib_ioctl(struct snd_pcm_substream *substream, unsigned int cmd, void *arg)
{
    switch (cmd) {
    case SNDRV_PCM_IOCTL1_INFO:
        return 0;
    case SNDRV_PCM_IOCTL1_RESET:
        return lib_ioctl_reset(substream);
    case SNDRV_PCM_IOCTL1_FIFO_SIZE: {
        struct snd_pcm_hw_params *params = arg;
        struct snd_pcm_runtime *runtime = substream->runtime;
        params->fifo_size = runtime->hw.fifo_size;
        /* The hardware states its FIFO in bytes unless the flag says frames. For 16-bit stereo a
           frame is 16 * 2 / 8 = 4 bytes, so 64 bytes become 16 frames. A frame that comes to 0
           whole bytes leaves the value undivided, which avoids a division by zero. */
        if (!(runtime->hw.info & SNDRV_PCM_INFO_FIFO_IN_FRAMES)) {
            int width = ksim_snd_format_physical_width(params_format(params));
            unsigned frame = width > 0 ? (unsigned)width * params_channels(params) / 8 : 0;
            if (frame > 0)
                params->fifo_size /= frame;
        }
        return 0;
    }
    }
    return -ENXIO;
}
EXPORT_SYMBOL(snd_pcm_lib_ioctl);

static int ops_ioctl(struct snd_pcm_substream *substream, unsigned cmd, void *arg)
{
    if (substream->ops->ioctl)
        return substream->ops->ioctl(substream, cmd, arg);
    return snd_pcm_lib_ioctl(substream, cmd, arg);
}

/* ---- the test side: devices */

int ksim_snd_pcm_next_device(int number, int device)
{
    struct snd_card *card = ksim_snd_card_get(number);
    struct snd_device *dev;
    int next = -1;
    if (!card)
        return -1;
    list_for_each_entry(dev, &card->devices, list) {
        struct snd_pcm *pcm = dev->device_data;
        if (dev->type == SNDRV_DEV_PCM && pcm->ksim_registered && pcm->device > device &&
            (next < 0 || pcm->device < next))
            next = pcm->device;
    }
    ksim_snd_card_put(card);
    return next;
}

/* On an error, out is left untouched. The card reference taken at the top covers all use of the
   PCM and is dropped on both the good and the failing path. */
int ksim_snd_pcm_get_info(int number, int device, int stream, struct ksim_snd_pcm_info *out)
{
    struct snd_card *card = ksim_snd_card_get(number);
    struct snd_pcm *pcm;
    int err = 0;

    if (!card)
        return -ENODEV;
    pcm = find_pcm(card, device);
    if (!pcm) {
        err = -ENXIO;
    } else if (stream < 0 || stream > SNDRV_PCM_STREAM_LAST || !pcm->streams[stream].substream_count) {
        err = -ENOENT;
    } else {
        struct snd_pcm_str *pstr = &pcm->streams[stream];
        memset(out, 0, sizeof(*out));
        out->device = pcm->device;
        out->stream = stream;
        strlcpy(out->id, pcm->id, sizeof out->id);
        strlcpy(out->name, pcm->name, sizeof out->name);
        /* Takes the name of the first substream, which exists because a zero substream_count has
           already been turned away. */
        strlcpy(out->subname, pstr->substream->name, sizeof out->subname);
        /* substream_opened changes under open_mutex, so the number of free subdevices is worked
           out under it too. */
        mutex_lock(&pcm->open_mutex);
        out->subdevices = (int)pstr->substream_count;
        out->subdevices_avail = (int)(pstr->substream_count - pstr->substream_opened);
        mutex_unlock(&pcm->open_mutex);
    }
    ksim_snd_card_put(card);
    return err;
}

/* ---- the test side: open and release */

static void detach(struct snd_pcm_substream *substream)
{
    struct snd_pcm_runtime *runtime = substream->runtime;
    if (runtime->private_free)
        runtime->private_free(runtime);
    /* The pointer is cleared under the stream lock before the memory is freed. A late
       snd_pcm_period_elapsed() then either finishes its work first or finds NULL. */
    snd_pcm_stream_lock_irq(substream);
    substream->runtime = NULL;
    snd_pcm_stream_unlock_irq(substream);
    kfree(runtime->status);
    kfree(runtime->control);
    kfree(runtime);
    substream->ref_count = 0;
    substream->pstr->substream_opened--;
}

static int attach(struct snd_pcm_substream *substream)
{
    struct snd_pcm_runtime *runtime = kzalloc(sizeof(*runtime), GFP_KERNEL);
    if (!runtime)
        return -ENOMEM;
    runtime->status = kzalloc(sizeof(*runtime->status), GFP_KERNEL);
    runtime->control = kzalloc(sizeof(*runtime->control), GFP_KERNEL);
    /* Either allocation may have failed; kfree() accepts NULL, so one path serves both cases. */
    if (!runtime->status || !runtime->control) {
        kfree(runtime->status);
        kfree(runtime->control);
        kfree(runtime);
        return -ENOMEM;
    }
    init_waitqueue_head(&runtime->sleep);
    init_waitqueue_head(&runtime->tsleep);
    runtime->status->state = SNDRV_PCM_STATE_OPEN;
    substream->private_data = substream->pcm->private_data;
    substream->ref_count = 1;
    substream->f_flags = 0;
    /* The runtime is published last, with its queues and state already set up, so that whoever
       takes the stream lock sees either no runtime or a usable one. */
    snd_pcm_stream_lock_irq(substream);
    substream->runtime = runtime;
    snd_pcm_stream_unlock_irq(substream);
    substream->pstr->substream_opened++;
    return 0;
}

static int drop(struct snd_pcm_substream *substream);

/* Called with the PCM's open_mutex held. */
static void release_substream(struct snd_pcm_substream *substream)
{
    /* Stops the hardware before its buffers are freed. The result is ignored, as drop() refuses
       streams that are OPEN, disconnected or suspended, and these are released as well. */
    drop(substream);
    if (substream->hw_opened) {
        /* In OPEN there is no setup to undo, or hw_free has already run. A disconnected stream is
           not OPEN, so its driver still gets both hw_free and close. */
        if (substream->ops->hw_free && substream->runtime->status->state != SNDRV_PCM_STATE_OPEN)
            substream->ops->hw_free(substream);
        substream->ops->close(substream);
        substream->hw_opened = 0;
    }
    detach(substream);
}

/* Opens the first free substream of a direction. The steps build on one another: card reference,
   module reference, runtime, constraints, the driver's open. A failure undoes the ones already
   taken, in reverse. On success both references stay held until ksim_snd_pcm_close(). */
int ksim_snd_pcm_open(int number, int device, int stream, struct ksim_snd_pcm **out)
{
    struct snd_card *card;
    struct snd_pcm *pcm;
    struct snd_pcm_substream *substream = NULL;
    struct ksim_snd_pcm *s;
    int err;

    might_sleep();
    *out = NULL;
    card = ksim_snd_card_get(number);
    if (!card)
        return -ENODEV;
    pcm = find_pcm(card, device);
    if (!pcm) {
        err = -ENXIO;
        goto put_card;
    }
    if (stream < 0 || stream > SNDRV_PCM_STREAM_LAST || !pcm->streams[stream].substream_count) {
        err = -ENOENT;
        goto put_card;
    }
    if (!try_module_get(card->module)) {
        err = -EFAULT;
        goto put_card;
    }
    mutex_lock(&pcm->open_mutex);
    /* A substream is free when it has no runtime. open_mutex keeps two opens from picking the same
       one. */
    for (substream = pcm->streams[stream].substream; substream; substream = substream->next)
        if (!substream->runtime)
            break;
    if (!substream) {
        err = -EBUSY;
        goto unlock;
    }
    /* These four operations are later called without a test for NULL, so a driver lacking one is
       refused here. The others are optional and tested at each use. */
    if (!substream->ops || !substream->ops->open || !substream->ops->close || !substream->ops->trigger ||
        !substream->ops->pointer) {
        ksim_report("PCM %s opened without open, close, trigger and pointer operations", pcm->id);
        err = -ENXIO;
        goto unlock;
    }
    err = attach(substream);
    if (err)
        goto unlock;
    /* The constraints are set up before the driver's open, which may add rules of its own, and
       completed after it, when those rules are known. */
    err = ksim_snd_hw_constraints_init(substream);
    if (!err)
        err = substream->ops->open(substream);
    if (err) {
        /* The driver's open failed, so its close is not called; just the runtime is taken away. */
        detach(substream);
        goto unlock;
    }
    /* From here on, release_substream() has to call the driver's close, which it does when this
       flag is set. */
    substream->hw_opened = 1;
    err = ksim_snd_hw_constraints_complete(substream);
    if (err) {
        release_substream(substream);
        goto unlock;
    }
    s = host_malloc(sizeof(*s));
    s->substream = substream;
    s->card = card;
    mutex_init(&s->setup_lock);
    init_waitqueue_head(&s->idle);
    substream->ksim = s;
    mutex_unlock(&pcm->open_mutex);
    ksim_snd_card_streams(card, 1);
    *out = s;
    return 0; /* the card reference stays with the stream */

unlock:
    mutex_unlock(&pcm->open_mutex);
    module_put(card->module);
put_card:
    ksim_snd_card_put(card);
    return err;
}

/* Ends readers first, then setup calls, then the stream. The locks nest as setup_lock, open_mutex,
   stream lock; taking them in another order elsewhere could deadlock. */
int ksim_snd_pcm_close(struct ksim_snd_pcm *s)
{
    struct snd_pcm_substream *substream = s->substream;
    struct snd_pcm *pcm = substream->pcm;
    struct snd_card *card = s->card;

    might_sleep();
    snd_pcm_stream_lock_irq(substream);
    /* Set under the stream lock, so a read either sees the flag and refuses, or has already
       counted itself in readers and is waited for below. The wake-ups make sleeping readers look
       at the flag. */
    s->closing = 1;
    wake_up(&substream->runtime->sleep);
    wake_up(&substream->runtime->tsleep);
    snd_pcm_stream_unlock_irq(substream);
    /* The last reader wakes idle with the stream lock held. detach() takes that lock before the
       runtime is freed, so the reader has let go of it by then. */
    wait_event(s->idle, READ_ONCE(s->readers) == 0);
    mutex_lock(&s->setup_lock);
    mutex_lock(&pcm->open_mutex);
    release_substream(substream);
    substream->ksim = NULL;
    mutex_unlock(&pcm->open_mutex);
    /* Tells waiters on open_wait that a substream has become free. */
    wake_up(&pcm->open_wait);
    mutex_unlock(&s->setup_lock);
    host_free(s);
    module_put(card->module);
    ksim_snd_card_streams(card, -1);
    ksim_snd_card_put(card);
    return 0;
}

/* ---- the test side: the state machine */

static struct snd_pcm_runtime *rt(struct ksim_snd_pcm *s)
{
    return s->substream->runtime;
}

/* The caller holds the stream lock. On failure the state remains PREPARED, so a start can be tried
   again. */
static int start_locked(struct snd_pcm_substream *substream)
{
    struct snd_pcm_runtime *runtime = substream->runtime;
    int err;
    if (runtime->status->state != SNDRV_PCM_STATE_PREPARED)
        return -EBADFD;
    /* Set before the trigger, because stop_locked() sends STOP just to the substream recorded
       here. */
    runtime->trigger_master = substream;
    err = substream->ops->trigger(substream, SNDRV_PCM_TRIGGER_START);
    if (err) {
        /* The driver may have started in part before it failed, so it is told to stop. */
        substream->ops->trigger(substream, SNDRV_PCM_TRIGGER_STOP);
        return err;
    }
    /* update_hw_ptr() compares the time since hw_ptr_jiffies with half the buffer's time. For 4800
       frames at 48000 Hz the buffer lasts HZ / 10 jiffies. A rate of 0 gives 0 instead of a
       division by zero. */
    runtime->hw_ptr_jiffies = jiffies;
    runtime->hw_ptr_buffer_jiffies = runtime->rate ? runtime->buffer_size * HZ / runtime->rate : 0;
    trigger_tstamp(runtime);
    runtime->status->state = SNDRV_PCM_STATE_RUNNING;
    return 0;
}

static int drop(struct snd_pcm_substream *substream)
{
    struct snd_pcm_runtime *runtime = substream->runtime;
    snd_pcm_state_t state = runtime->status->state;
    if (state == SNDRV_PCM_STATE_OPEN || state == SNDRV_PCM_STATE_DISCONNECTED ||
        state == SNDRV_PCM_STATE_SUSPENDED)
        return -EBADFD;
    snd_pcm_stream_lock_irq(substream);
    stop_locked(substream, SNDRV_PCM_STATE_SETUP);
    snd_pcm_stream_unlock_irq(substream);
    return 0;
}

/* Marks a setup call (hw_params, hw_free, prepare) under way: none may run
 * while a read copies from the buffer. */
static int setup_begin(struct ksim_snd_pcm *s, int (*allowed)(snd_pcm_state_t))
{
    struct snd_pcm_substream *substream = s->substream;
    int err = 0;
    snd_pcm_stream_lock_irq(substream);
    if (ksim_snd_card_gone(s->card))
        err = -ENODEV;
    else if (s->readers)
        err = -EBUSY;
    else
        err = allowed(rt(s)->status->state);
    if (!err)
        s->setup_busy = 1;
    snd_pcm_stream_unlock_irq(substream);
    return err;
}

/* The new state and the end of the setup are set under one hold of the lock, so a read cannot slip
   in between and see the old state. A failed prepare passes set_state 0 and keeps the state it
   had. */
static void setup_end(struct ksim_snd_pcm *s, int set_state, snd_pcm_state_t state)
{
    snd_pcm_stream_lock_irq(s->substream);
    if (set_state)
        set_state_locked(rt(s), state);
    s->setup_busy = 0;
    snd_pcm_stream_unlock_irq(s->substream);
}

static int hw_params_allowed(snd_pcm_state_t state)
{
    return state == SNDRV_PCM_STATE_OPEN || state == SNDRV_PCM_STATE_SETUP || state == SNDRV_PCM_STATE_PREPARED
               ? 0
               : -EBADFD;
}

static int hw_free_allowed(snd_pcm_state_t state)
{
    return state == SNDRV_PCM_STATE_SETUP || state == SNDRV_PCM_STATE_PREPARED ? 0 : -EBADFD;
}

/* Lets a stream be prepared again from XRUN, which is how a reader gets going after an overrun. A
   running stream has to be stopped first. */
static int prepare_allowed(snd_pcm_state_t state)
{
    if (state == SNDRV_PCM_STATE_OPEN || state == SNDRV_PCM_STATE_DISCONNECTED)
        return -EBADFD;
    if (state == SNDRV_PCM_STATE_RUNNING)
        return -EBUSY;
    return 0;
}

int ksim_snd_pcm_refine_params(struct ksim_snd_pcm *s, struct snd_pcm_hw_params *params)
{
    int err;

    might_sleep();
    if (ksim_snd_card_gone(s->card))
        return -ENODEV;
    /* Keeps refinement from running during a setup call or a close. The state is not checked, as
       nothing in the stream is configured here. */
    mutex_lock(&s->setup_lock);
    err = ksim_snd_hw_refine(s->substream, params);
    mutex_unlock(&s->setup_lock);
    return err;
}

int ksim_snd_pcm_hw_refine(struct ksim_snd_pcm *s, struct ksim_snd_hw_params *p)
{
    struct snd_pcm_hw_params *params;
    int err;

    might_sleep();
    if (ksim_snd_card_gone(s->card))
        return -ENODEV;
    params = kmalloc(sizeof(*params), GFP_KERNEL);
    if (!params)
        return -ENOMEM;
    ksim_snd_hw_params_from_test(params, p);
    err = ksim_snd_pcm_refine_params(s, params);
    /* Copied back even when refining failed, unlike ksim_snd_pcm_hw_params(), which leaves the
       caller's structure alone on an error. */
    ksim_snd_hw_params_to_test(p, params);
    kfree(params);
    return err;
}

/* Narrows the parameters to one configuration, has the driver accept it, and then fills the
   runtime. The order matters: the runtime fields are written after the driver has agreed, and the
   state becomes SETUP last, so a reader does not get to use half-set sizes. */
int ksim_snd_pcm_set_params(struct ksim_snd_pcm *s, struct snd_pcm_hw_params *params)
{
    struct snd_pcm_substream *substream = s->substream;
    struct snd_pcm_runtime *runtime;
    unsigned bits, frames;
    int err;

    might_sleep();
    mutex_lock(&s->setup_lock);
    err = setup_begin(s, hw_params_allowed);
    if (err) {
        mutex_unlock(&s->setup_lock);
        return err;
    }
    runtime = rt(s);
    err = ksim_snd_hw_refine(substream, params);
    if (!err)
        err = ksim_snd_hw_choose(substream, params);
    /* The pointer code divides by the period and buffer sizes, so zero values are refused before
       the driver sees them. */
    if (!err && (!params_period_size(params) || !params_buffer_size(params) || !params_rate(params)))
        err = -EINVAL;
    if (!err && substream->ops->hw_params)
        err = substream->ops->hw_params(substream, params);
    if (err < 0) {
        /* As the kernel does: back to OPEN, and the driver frees what it set up. */
        setup_end(s, 1, SNDRV_PCM_STATE_OPEN);
        if (substream->ops->hw_free)
            substream->ops->hw_free(substream);
        mutex_unlock(&s->setup_lock);
        return err;
    }
    runtime->access = params_access(params);
    runtime->format = params_format(params);
    runtime->subformat = params_subformat(params);
    runtime->channels = params_channels(params);
    runtime->rate = params_rate(params);
    runtime->period_size = params_period_size(params);
    runtime->periods = params_periods(params);
    runtime->buffer_size = params_buffer_size(params);
    runtime->info = params->info;
    runtime->rate_num = params->rate_num;
    runtime->rate_den = params->rate_den;
    bits = (unsigned)ksim_snd_format_physical_width(runtime->format);
    runtime->sample_bits = bits;
    bits *= runtime->channels;
    runtime->frame_bits = bits;
    /* Finds the smallest number of frames that fills whole bytes. A mono 4-bit format has 4 bits a
       frame; one doubling gives 8 bits, so byte_align is 1 and min_align 2. For 16-bit stereo, 32
       bits need no doubling and min_align is 1. frame_bits keeps the undoubled value. */
    frames = 1;
    while (bits % 8) {
        bits *= 2;
        frames *= 2;
    }
    runtime->byte_align = bits / 8;
    runtime->min_align = frames;
    /* Defaults that ksim_snd_pcm_sw_params() can change: pollers wake once a period is there, a
       read of one frame is enough to start the stream, and a full capture buffer stops it. */
    runtime->control->avail_min = runtime->period_size;
    runtime->start_threshold = 1;
    runtime->stop_threshold = runtime->buffer_size;
    /* Doubles the buffer size while there is room below LONG_MAX. It thus stays a multiple of the
       buffer, so a pointer modulo buffer_size is still right after a wrap, and leaves space to add
       a buffer without overflow. With 1024 frames and a 64-bit long it ends at 2 to the power 62. */
    runtime->boundary = runtime->buffer_size;
    while (runtime->boundary * 2 <= LONG_MAX - runtime->buffer_size)
        runtime->boundary *= 2;
    setup_end(s, 1, SNDRV_PCM_STATE_SETUP);
    mutex_unlock(&s->setup_lock);
    return 0;
}

int ksim_snd_pcm_hw_params(struct ksim_snd_pcm *s, struct ksim_snd_hw_params *p)
{
    struct snd_pcm_hw_params *params;
    int err;

    might_sleep();
    params = kmalloc(sizeof(*params), GFP_KERNEL);
    if (!params)
        return -ENOMEM;
    ksim_snd_hw_params_from_test(params, p);
    err = ksim_snd_pcm_set_params(s, params);
    if (!err)
        ksim_snd_hw_params_to_test(p, params);
    kfree(params);
    return err;
}

int ksim_snd_pcm_hw_free(struct ksim_snd_pcm *s)
{
    struct snd_pcm_substream *substream = s->substream;
    int err;

    might_sleep();
    mutex_lock(&s->setup_lock);
    err = setup_begin(s, hw_free_allowed);
    if (!err) {
        if (substream->ops->hw_free)
            err = substream->ops->hw_free(substream);
        /* The state goes to OPEN even if the driver's hw_free returned an error; the error is
           still passed on to the caller. */
        setup_end(s, 1, SNDRV_PCM_STATE_OPEN);
    }
    mutex_unlock(&s->setup_lock);
    return err;
}

int ksim_snd_pcm_prepare(struct ksim_snd_pcm *s)
{
    struct snd_pcm_substream *substream = s->substream;
    struct snd_pcm_runtime *runtime;
    int err;

    might_sleep();
    mutex_lock(&s->setup_lock);
    err = setup_begin(s, prepare_allowed);
    if (err) {
        mutex_unlock(&s->setup_lock);
        return err;
    }
    runtime = rt(s);
    if (substream->ops->prepare)
        err = substream->ops->prepare(substream);
    /* Goes through the driver's ioctl if it has one. The default sets hw_ptr to 0 for a stream
       that is not running. */
    if (!err)
        err = ops_ioctl(substream, SNDRV_PCM_IOCTL1_RESET, NULL);
    if (!err) {
        snd_pcm_stream_lock_irq(substream);
        /* Restarts all the pointers from the reset hw_ptr. With appl_ptr equal to hw_ptr, a
           capture stream has nothing to read and a playback stream has the whole buffer free. The
           period mark is hw_ptr rounded down to a period. */
        runtime->hw_ptr_base = 0;
        runtime->hw_ptr_interrupt = runtime->status->hw_ptr - runtime->status->hw_ptr % runtime->period_size;
        runtime->control->appl_ptr = runtime->status->hw_ptr;
        snd_pcm_stream_unlock_irq(substream);
    }
    setup_end(s, !err, SNDRV_PCM_STATE_PREPARED);
    mutex_unlock(&s->setup_lock);
    return err;
}

int ksim_snd_pcm_start(struct ksim_snd_pcm *s)
{
    int err;
    snd_pcm_stream_lock_irq(s->substream);
    err = ksim_snd_card_gone(s->card) ? -ENODEV : start_locked(s->substream);
    snd_pcm_stream_unlock_irq(s->substream);
    return err;
}

int ksim_snd_pcm_drop(struct ksim_snd_pcm *s)
{
    if (ksim_snd_card_gone(s->card))
        return -ENODEV;
    return drop(s->substream);
}

/* For capture, draining stops the hardware at once and leaves the captured frames readable. With
   frames left the state is DRAINING, and the read that finds the buffer empty moves it to SETUP;
   with none left it goes straight to SETUP. The call does not wait for that. */
int ksim_snd_pcm_drain(struct ksim_snd_pcm *s)
{
    struct snd_pcm_substream *substream = s->substream;
    struct snd_pcm_runtime *runtime = rt(s);
    snd_pcm_state_t state;
    int err = 0;

    if (ksim_snd_card_gone(s->card))
        return -ENODEV;
    if (substream->stream != SNDRV_PCM_STREAM_CAPTURE)
        return -EINVAL; /* playback is not modelled */
    snd_pcm_stream_lock_irq(substream);
    state = runtime->status->state;
    if (state == SNDRV_PCM_STATE_OPEN || state == SNDRV_PCM_STATE_DISCONNECTED ||
        state == SNDRV_PCM_STATE_SUSPENDED)
        err = -EBADFD;
    else if (state == SNDRV_PCM_STATE_RUNNING)
        stop_locked(substream, capture_avail(runtime) > 0 ? SNDRV_PCM_STATE_DRAINING : SNDRV_PCM_STATE_SETUP);
    snd_pcm_stream_unlock_irq(substream);
    return err;
}

/* REWIND (back) and FORWARD of the application pointer, as far as the
 * buffer allows: back over frames the hardware has not taken over again,
 * on over frames not read (or, for playback, with room). The frames moved. */
static long move_appl_ptr(struct ksim_snd_pcm *s, unsigned long frames, int back)
{
    struct snd_pcm_substream *substream = s->substream;
    struct snd_pcm_runtime *runtime = rt(s);
    snd_pcm_uframes_t room;
    long ret = 0;

    if (ksim_snd_card_gone(s->card))
        return -ENODEV;
    if (frames == 0)
        return 0;
    snd_pcm_stream_lock_irq(substream);
    switch (runtime->status->state) {
    case SNDRV_PCM_STATE_PREPARED:
    case SNDRV_PCM_STATE_PAUSED:
    case SNDRV_PCM_STATE_DRAINING:
        break;
    case SNDRV_PCM_STATE_RUNNING:
        if (update_hw_ptr(substream, 0) >= 0)
            break;
        ret = -EPIPE;
        goto out;
    case SNDRV_PCM_STATE_XRUN:
        ret = -EPIPE;
        goto out;
    default:
        ret = -EBADFD;
        goto out;
    }
    /* Forward may go as far as the available frames. Back gets the rest of the buffer: with 1024
       frames and 300 unread, up to 724 already read frames can be read again. If a whole buffer or
       more is available, there is no room to go back. */
    room = stream_avail(substream);
    if (back)
        room = room < runtime->buffer_size ? runtime->buffer_size - room : 0;
    /* A longer move is shortened, not refused, so the caller must look at the returned number. */
    if (frames > room)
        frames = room;
    if (back) {
        /* Lifts the pointer by boundary before subtracting, so that it does not drop below 0: from
           100 back by 300 ends at boundary - 200. */
        runtime->control->appl_ptr += runtime->control->appl_ptr < frames ? runtime->boundary : 0;
        runtime->control->appl_ptr -= frames;
    } else {
        runtime->control->appl_ptr += frames;
        if (runtime->control->appl_ptr >= runtime->boundary)
            runtime->control->appl_ptr -= runtime->boundary;
    }
    ret = (long)frames;
out:
    snd_pcm_stream_unlock_irq(substream);
    return ret;
}

long ksim_snd_pcm_rewind(struct ksim_snd_pcm *s, unsigned long frames)
{
    return move_appl_ptr(s, frames, 1);
}

long ksim_snd_pcm_forward(struct ksim_snd_pcm *s, unsigned long frames)
{
    return move_appl_ptr(s, frames, 0);
}

/* Waits, with the stream lock held (dropped while asleep), until twake
 * frames can be read, the state ends the wait, or the deadline passes. */
static int wait_for_avail(struct ksim_snd_pcm *s, snd_pcm_uframes_t *availp, unsigned long deadline)
{
    struct snd_pcm_substream *substream = s->substream;
    struct snd_pcm_runtime *runtime = substream->runtime;
    DECLARE_WAITQUEUE(wait, current);
    snd_pcm_uframes_t avail = 0;
    int err = 0;

    /* The task state is set before the conditions are checked. A wake-up that arrives after the
       check, once the lock is dropped, then makes schedule_timeout() return at once instead of
       being lost. */
    set_current_state(TASK_INTERRUPTIBLE);
    add_wait_queue(&runtime->tsleep, &wait);
    for (;;) {
        long left;
        if (signal_pending(current)) {
            err = -ERESTARTSYS;
            break;
        }
        if (s->closing) {
            err = -EBADFD;
            break;
        }
        /* Frames are checked before the deadline, so a read with a timeout of 0 still gets what is
           already there. */
        avail = capture_avail(runtime);
        if (avail >= runtime->twake)
            break;
        /* The signed difference stays right when jiffies wraps around. */
        left = (long)(deadline - jiffies);
        if (left <= 0) {
            err = -EIO;
            break;
        }
        snd_pcm_stream_unlock_irq(substream);
        schedule_timeout(left);
        snd_pcm_stream_lock_irq(substream);
        /* Waking has set the task back to running, so the state is set again before the next round
           of checks. */
        set_current_state(TASK_INTERRUPTIBLE);
        switch (runtime->status->state) {
        case SNDRV_PCM_STATE_XRUN:
            err = -EPIPE;
            goto out;
        case SNDRV_PCM_STATE_DRAINING:
            avail = 0; /* what is left gets read, then the stream stops */
            goto out;
        case SNDRV_PCM_STATE_OPEN:
        case SNDRV_PCM_STATE_SETUP:
        case SNDRV_PCM_STATE_DISCONNECTED:
            err = -EBADFD;
            goto out;
        default:
            break;
        }
    }
out:
    set_current_state(TASK_RUNNING);
    remove_wait_queue(&runtime->tsleep, &wait);
    *availp = avail;
    return err;
}

/* Copies frames out piece by piece, waiting when there are none. The stream lock is held except
   while copying and sleeping; counting itself in readers is what keeps the buffer in place during
   those gaps. It returns the frames copied if there are any, and otherwise the error or 0. */
long ksim_snd_pcm_read(struct ksim_snd_pcm *s, void *buf, unsigned long frames, int timeout_ms)
{
    struct snd_pcm_substream *substream = s->substream;
    struct snd_pcm_runtime *runtime = rt(s);
    unsigned long deadline;
    snd_pcm_uframes_t xfer = 0;
    int err = 0;

    might_sleep();
    if (ksim_snd_card_gone(s->card))
        return -ENODEV;
    if (substream->stream != SNDRV_PCM_STREAM_CAPTURE)
        return -EINVAL;
    if (runtime->status->state == SNDRV_PCM_STATE_OPEN)
        return -EBADFD;
    /* The copy treats the buffer as a row of whole frames, which holds for interleaved access.
       With a single channel both layouts are the same, so that is let through. */
    if (runtime->access != SNDRV_PCM_ACCESS_RW_INTERLEAVED && runtime->channels > 1)
        return -EINVAL;
    if (frames == 0)
        return 0;
    /* One deadline for the whole read, not for each wait. A negative timeout counts as 0, so the
       read takes what is there and does not sleep. */
    deadline = jiffies + msecs_to_jiffies(timeout_ms < 0 ? 0 : (unsigned)timeout_ms);

    snd_pcm_stream_lock_irq(substream);
    if (s->setup_busy || s->closing) {
        snd_pcm_stream_unlock_irq(substream);
        return s->closing ? -EBADFD : -EBUSY;
    }
    s->readers++;
    switch (runtime->status->state) {
    case SNDRV_PCM_STATE_PREPARED:
        /* A read shorter than start_threshold does not start the stream; it goes on to wait, and
           gets frames if someone else starts it before the deadline. */
        if (frames >= runtime->start_threshold)
            err = start_locked(substream);
        break;
    case SNDRV_PCM_STATE_DRAINING:
    case SNDRV_PCM_STATE_RUNNING:
    case SNDRV_PCM_STATE_PAUSED:
        break;
    case SNDRV_PCM_STATE_XRUN:
        err = -EPIPE;
        break;
    default:
        err = -EBADFD;
        break;
    }
    while (!err && frames > 0) {
        snd_pcm_uframes_t avail, n, ofs;
        if (s->closing) {
            err = -EBADFD;
            break;
        }
        /* The result can be ignored: an overrun shows as state XRUN, which is checked below both
           when no frames are left and after the copy. */
        if (runtime->status->state == SNDRV_PCM_STATE_RUNNING)
            update_hw_ptr(substream, 0);
        avail = capture_avail(runtime);
        if (!avail) {
            if (runtime->status->state == SNDRV_PCM_STATE_DRAINING) {
                stop_locked(substream, SNDRV_PCM_STATE_SETUP);
                break;
            }
            if (runtime->status->state == SNDRV_PCM_STATE_XRUN) {
                err = -EPIPE;
                break;
            }
            /* Waits for avail_min frames or for the rest of the request, whichever is less;
               otherwise a short read could wait for frames it does not need. At least 1 is used,
               since 0 means that no reader is waiting. */
            runtime->twake = min_t(snd_pcm_uframes_t, frames,
                                   runtime->control->avail_min ? runtime->control->avail_min : 1);
            err = wait_for_avail(s, &avail, deadline);
            if (err < 0)
                break;
            /* A wait ended by draining reports 0 frames without an error. The next round counts
               again and either reads what is left or moves the stream to SETUP. */
            if (!avail)
                continue; /* draining */
        }
        n = min_t(snd_pcm_uframes_t, frames, avail);
        ofs = runtime->control->appl_ptr % runtime->buffer_size;
        /* Stops at the end of the buffer, so each copy is one straight piece. With buffer 1024,
           offset 1000 and 100 frames wanted, this round copies 24 and the next one 76 from offset
           0. */
        n = min_t(snd_pcm_uframes_t, n, runtime->buffer_size - ofs);
        /* The copy may be long or fault on the destination, so it runs without the lock, and
           periods can still be reported. hw_params and hw_free are held off by readers. */
        snd_pcm_stream_unlock_irq(substream);
        memcpy((char *)buf + frames_to_bytes(runtime, (snd_pcm_sframes_t)xfer),
               runtime->dma_area + frames_to_bytes(runtime, (snd_pcm_sframes_t)ofs),
               (size_t)frames_to_bytes(runtime, (snd_pcm_sframes_t)n));
        snd_pcm_stream_lock_irq(substream);
        if (runtime->status->state == SNDRV_PCM_STATE_XRUN) {
            /* The hardware overtook the copy: those frames are not trusted. */
            err = -EPIPE;
            break;
        }
        /* Moved after the copy, so that until then the frames still count as unread and the
           overrun check protects them. */
        runtime->control->appl_ptr += n;
        if (runtime->control->appl_ptr >= runtime->boundary)
            runtime->control->appl_ptr -= runtime->boundary;
        frames -= n;
        xfer += n;
    }
    /* Lets update_state() wake pollers again. While twake was set they were passed over, so the
       check is repeated here for a stream still running. */
    runtime->twake = 0;
    if (xfer > 0 && err >= 0 && runtime->status->state == SNDRV_PCM_STATE_RUNNING)
        update_state(substream);
    if (--s->readers == 0)
        wake_up(&s->idle);
    snd_pcm_stream_unlock_irq(substream);
    /* An error after some frames is not returned now. An overrun stays in the state, so the next
       read reports it. */
    return xfer > 0 ? (long)xfer : err;
}

/* As the kernel's PCM polls: a prepared, running or paused stream is ready
 * once avail_min frames can be moved, a draining capture while frames are
 * left, and every other state at once with POLLERR, so that the caller
 * finds out what happened. The queue is the one the stream's sleepers are
 * woken on (periods, stops, overruns, disconnection). */
unsigned int ksim_snd_pcm_poll(struct ksim_snd_pcm *s, struct file *file, poll_table *wait)
{
    struct snd_pcm_substream *substream = s->substream;
    struct snd_pcm_runtime *runtime = rt(s);
    int capture = substream->stream == SNDRV_PCM_STREAM_CAPTURE;
    unsigned int ready = capture ? POLLIN | POLLRDNORM : POLLOUT | POLLWRNORM;
    unsigned int mask;

    /* Registered before the state is read, so a change that comes after the check still wakes the
       poller. */
    poll_wait(file, &runtime->sleep, wait);
    snd_pcm_stream_lock_irq(substream);
    switch (runtime->status->state) {
    case SNDRV_PCM_STATE_RUNNING:
    case SNDRV_PCM_STATE_PREPARED:
    case SNDRV_PCM_STATE_PAUSED:
        /* A prepared capture stream has no frames yet, so it is not ready until it is started;
           polling does not start it. */
        mask = stream_avail(substream) >= runtime->control->avail_min ? ready : 0;
        break;
    case SNDRV_PCM_STATE_DRAINING:
        if (!capture) {
            mask = 0;
            break;
        }
        mask = capture_avail(runtime) ? ready : ready | POLLERR;
        break;
    default:
        mask = ready | POLLERR;
        break;
    }
    snd_pcm_stream_unlock_irq(substream);
    return mask;
}

int ksim_snd_pcm_sw_params(struct ksim_snd_pcm *s, struct snd_pcm_sw_params *params)
{
    struct snd_pcm_substream *substream = s->substream;
    struct snd_pcm_runtime *runtime = rt(s);
    int err = 0;

    if (ksim_snd_card_gone(s->card))
        return -ENODEV;
    /* An avail_min of 0 is refused, as any amount of frames would satisfy it and pollers would be
       ready without data. */
    if (params->tstamp_mode < 0 || params->tstamp_mode > SNDRV_PCM_TSTAMP_ENABLE || params->avail_min == 0)
        return -EINVAL;
    /* The timestamp type is looked at from protocol 2.0.12 on; for an older caller it is neither
       checked nor stored. */
    if (params->proto >= SNDRV_PROTOCOL_VERSION(2, 0, 12) && params->tstamp_type > SNDRV_PCM_TSTAMP_TYPE_LAST)
        return -EINVAL;
    snd_pcm_stream_lock_irq(substream);
    if (runtime->status->state == SNDRV_PCM_STATE_OPEN) {
        err = -EBADFD;
    } else if (params->silence_size < runtime->boundary &&
               (params->silence_size > params->silence_threshold ||
                params->silence_threshold > runtime->buffer_size)) {
        err = -EINVAL;
    } else if (params->silence_size >= runtime->boundary && params->silence_threshold) {
        err = -EINVAL;
    } else {
        runtime->control->avail_min = params->avail_min;
        if (params->proto >= SNDRV_PROTOCOL_VERSION(2, 0, 12))
            runtime->tstamp_type = (int)params->tstamp_type;
        runtime->start_threshold = params->start_threshold;
        runtime->stop_threshold = params->stop_threshold;
        /* Handed back because the caller may need it: a stop_threshold equal to boundary turns off
           the stop on overrun, since the available frames stay below boundary. */
        params->boundary = runtime->boundary;
        if (snd_pcm_running(substream)) {
            update_hw_ptr(substream, 0);
            /* Called separately because update_hw_ptr() returns early when the pointer has not
               moved, and the new thresholds may already be met. */
            update_state(substream);
        }
    }
    snd_pcm_stream_unlock_irq(substream);
    return err;
}

int ksim_snd_pcm_sync_ptr(struct ksim_snd_pcm *s, struct snd_pcm_sync_ptr *sp)
{
    struct snd_pcm_substream *substream = s->substream;
    struct snd_pcm_runtime *runtime = rt(s);
    struct snd_pcm_mmap_control *control = &sp->c.control;
    struct snd_pcm_mmap_status *status = &sp->s.status;
    int err = 0;

    if (ksim_snd_card_gone(s->card))
        return -ENODEV;
    snd_pcm_stream_lock_irq(substream);
    if ((sp->flags & SNDRV_PCM_SYNC_PTR_HWSYNC) && snd_pcm_running(substream))
        update_hw_ptr(substream, 0);
    /* Without the flag the caller's appl_ptr is written to the stream; with it the stream's value
       is just read back. The avail_min flag below works the same way. A refused appl_ptr gives
       -EINVAL, yet the rest is still exchanged and filled in. */
    if (!(sp->flags & SNDRV_PCM_SYNC_PTR_APPL)) {
        /* Only a place the pointers can hold. */
        if (control->appl_ptr < runtime->boundary || (!runtime->boundary && !control->appl_ptr))
            runtime->control->appl_ptr = control->appl_ptr;
        else
            err = -EINVAL;
    }
    control->appl_ptr = runtime->control->appl_ptr;
    if (!(sp->flags & SNDRV_PCM_SYNC_PTR_AVAIL_MIN))
        runtime->control->avail_min = control->avail_min;
    control->avail_min = runtime->control->avail_min;
    status->state = runtime->status->state;
    status->hw_ptr = runtime->status->hw_ptr;
    /* for the device file: in the caller's clock, as its status ioctl */
    status->tstamp = ns_to_timespec(host_user_time_ns(runtime->tstamp_type, ktime_get_ns()));
    status->suspended_state = runtime->status->suspended_state;
    snd_pcm_stream_unlock_irq(substream);
    return err;
}

int ksim_snd_pcm_get_status(struct ksim_snd_pcm *s, struct ksim_snd_pcm_status *out)
{
    struct snd_pcm_substream *substream = s->substream;
    struct snd_pcm_runtime *runtime = rt(s);

    if (ksim_snd_card_gone(s->card))
        return -ENODEV;
    memset(out, 0, sizeof(*out));
    snd_pcm_stream_lock_irq(substream);
    if (runtime->status->state == SNDRV_PCM_STATE_RUNNING)
        update_hw_ptr(substream, 0);
    out->state = runtime->status->state;
    out->hw_ptr = runtime->status->hw_ptr;
    out->appl_ptr = runtime->control->appl_ptr;
    /* In OPEN there is no valid configuration to measure against, so these fields keep the 0 from
       memset(). */
    if (runtime->status->state != SNDRV_PCM_STATE_OPEN) {
        out->avail = stream_avail(substream);
        out->avail_max = max(runtime->avail_max, out->avail);
    }
    /* Each call starts a new measuring span, so avail_max is the highest value since the last
       status call. The current avail was included above, in case the mark had not been brought up
       to it. */
    runtime->avail_max = 0;
    out->access = runtime->access;
    out->format = runtime->format;
    out->channels = runtime->channels;
    out->rate = runtime->rate;
    out->frame_bits = runtime->frame_bits;
    out->period_size = runtime->period_size;
    out->buffer_size = runtime->buffer_size;
    out->boundary = runtime->boundary;
    out->periods = runtime->periods;
    out->dma_bytes = runtime->dma_bytes;
    out->readers = s->readers;
    if (runtime->status->state != SNDRV_PCM_STATE_OPEN)
        out->trigger_ns = timespec_to_ns(&runtime->trigger_tstamp);
    out->tstamp_type = runtime->tstamp_type;
    snd_pcm_stream_unlock_irq(substream);
    return 0;
}

/* Just stores the choice of clock; stored times are not converted. ksim_snd_pcm_sync_ptr() applies
   it when it fills in tstamp. */
int ksim_snd_pcm_set_tstamp_type(struct ksim_snd_pcm *s, int type)
{
    if (ksim_snd_card_gone(s->card))
        return -ENODEV;
    if (type < 0 || type > SNDRV_PCM_TSTAMP_TYPE_LAST)
        return -EINVAL;
    snd_pcm_stream_lock_irq(s->substream);
    rt(s)->tstamp_type = type;
    snd_pcm_stream_unlock_irq(s->substream);
    return 0;
}

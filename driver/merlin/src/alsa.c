/* The board's sound card: one capture PCM per audio grabber with its mixer
 * controls, and per PCM a thread that captures the audio grabber's pages
 * straight into the PCM's buffer.
 *
 * ALSA's callbacks only post a request (requested) and read the position;
 * the thread takes each request (state), acknowledges it and does the
 * work. The acknowledgement is reset whenever a new request is posted, so
 * waiting on it waits for the thread to have taken the latest one. */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/module.h>
#include <linux/atomic.h>
#include <sound/core.h>
#include <sound/pcm.h>
#include <sound/pcm_params.h>
#include <sound/control.h>
#include <merlin/merlin.h>
#include <merlin/board.h>
#include <merlin/os_board.h>
#include <merlin/agrabber.h>
#include <merlin/acodec.h>
#include <merlin/dma.h>
#include <merlin/os.h>
#include <merlin/os_types.h>
#include <merlin/log.h>

#define DRIVER_NAME "MorvaneAudio"
/* A buffer up to 256 KiB reuses the preallocated pages; a larger one, up to the 2 MiB in
   capture_hardware, is allocated in pcm_hw_params. */
#define PREALLOC_BYTES 0x40000
/* Applied to both period and buffer size in pcm_open, and equal to the smallest period in
   capture_hardware. */
#define PERIOD_STEP_BYTES 8192
/* Bounds only the idle sleep of the capture thread; when it runs out, the loop looks at the
   request again. */
#define REQUEST_WAIT_MS 10000

/* Used both for what is requested and for what the thread has taken. CAPTURE_DRIVER_STOPPED comes
   only from capture_once, when a capture brings no page. CAPTURE_EXIT is final: once requested,
   nothing replaces it. */
enum capture_state {
    CAPTURE_STOPPED = 0,
    CAPTURE_RUNNING = 1,
    CAPTURE_DRIVER_STOPPED = 2,
    CAPTURE_EXIT = 3,
};

/* Lives in the sound card's private data, so it goes away with the card. The creator holds one
   reference and each capture another; dropping the last one frees the card. */
struct alsa_board {
    struct board *board;
    struct snd_card *card;
    /* Numbers the captures; the number serves as PCM device and as mixer control index. Still 0
       means that there is nothing to register. */
    u32 next_device;
    atomic_t refs;
};

/* The spinlock guards requested, state, position and buffer_frames. The substream pointer is read
   without it, through READ_ONCE. The DMA list may be replaced only after wait_thread_off_buffer.
   The PCM owns the object and frees it in alsa_grabber_pcm_free. */
struct alsa_capture {
    struct alsa_board *card;
    struct agrabber *agrabber;
    u32 device;
    char name[64];
    struct snd_pcm *pcm;
    struct snd_pcm_substream *substream;
    struct driver_thread *thread;
    struct os_event *request_event;
    struct os_event *ack_event;
    struct os_spinlock lock;
    u32 requested;
    u32 state;
    /* In frames, not bytes: where the next captured page goes, and what pcm_pointer reports. */
    u64 position;
    u64 buffer_frames;
    void *dma_area;
    /* Describes the PCM buffer to the card; built in pcm_prepare and freed there on the next
       prepare, in pcm_hw_free or with the PCM. */
    struct dma_list *dma;
    u32 exited; /* under the grabber lock: the thread has ended */
};

/* A codec control's state: its index in the codec's list and the kind its
 * last info gave (-1 before the first). */
struct codec_control {
    /* These controls have the codec_control as their chip, not the capture, so agrabber_of_control
       must not be used on them. */
    struct alsa_capture *capture;
    int index;
    int kind;
};

/* Rates, formats and channels are left at zero on purpose: offer_formats fills them in the
   runtime's copy at each open, and its list path ORs bits into the zeros. */
static const struct snd_pcm_hardware capture_hardware = {
    .info = SNDRV_PCM_INFO_INTERLEAVED | SNDRV_PCM_INFO_BLOCK_TRANSFER,
    .buffer_bytes_max = 0x200000,
    .period_bytes_min = 8192,
    .period_bytes_max = 0x100000,
    .periods_min = 2,
    .periods_max = 256,
    .fifo_size = 0,
};

/* Kept in step with rate_values: rate_get finds an index there and ALSA shows the string at the
   same index here. */
static const char *const rate_items[] = { "0", "32000", "44100", "48000", "88200", "96000", "176000", "192000",
                                          "768000" };
static const u32 rate_values[] = { 0, 32000, 44100, 48000, 88200, 96000, 176000, 192000, 768000 };

static struct agrabber *agrabber_of_control(struct snd_kcontrol *k)
{
    return ((struct alsa_capture *)snd_kcontrol_chip(k))->agrabber;
}

static struct acodec_io *codec_io(struct agrabber *g)
{
    return g->codec ? g->codec->io : NULL;
}

static struct board *board_of(struct alsa_capture *c)
{
    return c->card->board;
}

/* ---- requests and their acknowledgement */

static void post_request(struct alsa_capture *c, u32 want)
{
    int changed = 0;

    os_spinlock_lock(&c->lock);
    /* An exit request sticks, and repeating the current request does nothing, so an
       acknowledgement already given for it stays set. */
    if (c->requested != CAPTURE_EXIT && c->requested != want) {
        c->requested = want;
        /* Reset under the same lock as the change, so the thread cannot acknowledge the new
           request before the old acknowledgement is cleared. */
        os_event_reset(c->ack_event);
        changed = 1;
    }
    os_spinlock_unlock(&c->lock);
    /* Setting the event after the unlock loses no wakeup: the thread clears it only under the
       lock, after seeing that no request is pending. */
    if (changed)
        os_event_set(c->request_event);
}

/* Returns once the thread no longer writes the buffer. A capture still
 * asked to run here lost its stop (a card disconnected under a running
 * stream stops without a trigger), so it is asked to stop first. */
static void wait_thread_off_buffer(struct alsa_capture *c)
{
    u32 state, requested;

    os_spinlock_lock(&c->lock);
    state = c->state;
    requested = c->requested;
    os_spinlock_unlock(&c->lock);
    if (state == CAPTURE_RUNNING && requested == CAPTURE_RUNNING)
        post_request(c, CAPTURE_STOPPED);
    /* Only the thread changes the state, and it does so between captures, so a stopped or exited
       state means that no capture is under way. For CAPTURE_DRIVER_STOPPED the event was set when
       the thread took that state. */
    if (state != CAPTURE_STOPPED && state != CAPTURE_EXIT)
        os_event_wait(c->ack_event, -1);
}

/* ---- the capture thread */

static int substream_running(struct alsa_capture *c, u32 *frame_bits)
{
    struct snd_pcm_substream *ss = READ_ONCE(c->substream);
    unsigned long flags;
    int running = 0;

    if (!ss)
        return 0;
    /* The stream lock is taken outside the capture's spinlock, since ALSA calls pcm_trigger and
       pcm_pointer with it held and both take the spinlock. The thread must therefore not hold the
       spinlock when it comes here. */
    snd_pcm_stream_lock_irqsave(ss, flags);
    if (ss->runtime && snd_pcm_running(ss)) {
        running = 1;
        /* Copied under the stream lock together with the running check, so the frame size belongs
           to the stream found running. */
        if (frame_bits)
            *frame_bits = ss->runtime->frame_bits;
    }
    snd_pcm_stream_unlock_irqrestore(ss, flags);
    return running;
}

static void stop_disconnected(struct alsa_capture *c)
{
    struct snd_pcm_substream *ss = READ_ONCE(c->substream);
    unsigned long flags;

    if (!ss)
        return;
    snd_pcm_stream_lock_irqsave(ss, flags);
    /* snd_pcm_stop calls pcm_trigger with a stop, which posts CAPTURE_STOPPED and so moves the
       thread on from CAPTURE_DRIVER_STOPPED. The spinlock must be free here, because post_request
       takes it. */
    if (ss->runtime && snd_pcm_running(ss))
        snd_pcm_stop(ss, SNDRV_PCM_STATE_DISCONNECTED);
    snd_pcm_stream_unlock_irqrestore(ss, flags);
}

/* Takes the grabber lock itself; the thread calls it after releasing the spinlock. */
static void set_active(struct alsa_capture *c, int on)
{
    struct agrabber *g = c->agrabber;
    os_lock_lock(g->base.lock);
    agrabber_set_active(g, on);
    os_lock_unlock(g->base.lock);
}

/* From the page holding the position to the buffer's end in one request;
 * the position moves by what came, and ALSA hears of it. */
static void capture_once(struct alsa_capture *c, u32 frame_bits)
{
    struct agrabber *g = c->agrabber;
    struct snd_pcm_substream *ss;
    struct dma_list *sub = NULL;
    u64 position, frames;
    u32 first;
    /* Stands as the result when there is no list, the position lies past its end or no sub-list
       could be made; all of these end like a failed capture. */
    int pages = -ENOMEM;

    os_spinlock_lock(&c->lock);
    position = c->position;
    frames = c->buffer_frames;
    os_spinlock_unlock(&c->lock);

    /* Turns frames into a page index. If a page is 4096 bytes, position 6144 with 32-bit frames is
       byte 24576, hence page 6; of an 8-page buffer, pages 6 and 7 are then requested. */
    first = (u32)(position * frame_bits / 8 / AGRABBER_PAGE);
    if (c->dma && first < c->dma->count)
        sub = dma_subbuf(c->dma, first, c->dma->count - first);
    if (sub) {
        os_lock_lock(g->base.lock);
        pages = agrabber_capture_pages(g, sub);
        os_lock_unlock(g->base.lock);
        /* The card wrote the buffer: the CPU sees it only after the sync. */
        if (pages > 0)
            dma_list_sync_for_cpu(sub);
        dma_list_free(sub);
    }
    /* Zero pages count as failure too. The driver's stop replaces only a running request, so a
       stop or exit posted during the capture wins. */
    if (pages < 1) {
        os_spinlock_lock(&c->lock);
        if (c->requested == CAPTURE_RUNNING) {
            c->requested = CAPTURE_DRIVER_STOPPED;
            os_event_reset(c->ack_event);
        }
        os_spinlock_unlock(&c->lock);
        return;
    }
    os_spinlock_lock(&c->lock);
    /* A position changed meanwhile, as by pcm_prepare, is left alone, and the test of frames keeps
       the modulo from dividing by zero. With 4096-byte pages and 32-bit frames, 2 pages are 2048
       frames: 6144 becomes 8192, which wraps to 0 in a buffer of 8192 frames. */
    if (c->position == position && frames)
        c->position = (position + (u64)pages * AGRABBER_PAGE * 8 / frame_bits) % frames;
    os_spinlock_unlock(&c->lock);
    /* Closing waits for this thread to leave the running state first. */
    ss = READ_ONCE(c->substream);
    /* snd_pcm_period_elapsed takes the stream lock and calls pcm_pointer, so neither the stream
       lock nor the spinlock may be held at this point. */
    if (ss && substream_running(c, NULL))
        snd_pcm_period_elapsed(ss);
}

/* Each pass takes a pending request, sleeps when stopped with nothing pending, or captures once.
   The work for a change of state is done after the locks are dropped, and last remembers the state
   it was done for. */
static int capture_thread(struct driver_thread *thread, void *arg)
{
    struct alsa_capture *c = arg;
    u32 last = CAPTURE_STOPPED, state, frame_bits = 0;

    while (!os_event_is_set(driver_thread_stop_event(thread))) {
        os_spinlock_lock(&c->lock);
        /* Only the latest request is taken; one overwritten before the thread looked is skipped.
           The acknowledgement is given before the work that follows the change. */
        if (c->state != c->requested) {
            c->state = c->requested;
            if (c->state == CAPTURE_RUNNING)
                c->position = 0;
            os_event_set(c->ack_event);
        } else if (c->state == CAPTURE_STOPPED || c->state == CAPTURE_DRIVER_STOPPED) {
            /* Cleared while the lock still shows that nothing is pending; a request posted after
               the unlock sets it again and ends the wait. */
            os_event_reset(c->request_event);
            os_spinlock_unlock(&c->lock);
            os_event_wait(c->request_event, REQUEST_WAIT_MS);
            continue;
        }
        state = c->state;
        os_spinlock_unlock(&c->lock);

        if (state == CAPTURE_EXIT)
            break;
        /* Compared with the last state handled, so that activation and stopping happen once per
           change and not on every pass. */
        if (state != last) {
            if (state == CAPTURE_STOPPED && last == CAPTURE_RUNNING)
                set_active(c, 0);
            else if (state == CAPTURE_RUNNING && last == CAPTURE_STOPPED)
                set_active(c, 1);
            else if (state == CAPTURE_DRIVER_STOPPED)
                stop_disconnected(c);
            last = state;
        }
        /* The start trigger posts its request before ALSA marks the stream running, so a pass may
           find it not running yet and simply goes round again. A frame size of 0 must not reach
           capture_once, which divides by it. */
        if (last == CAPTURE_RUNNING && substream_running(c, &frame_bits) && frame_bits)
            capture_once(c, frame_bits);
    }

    /* An open stream may still use its buffer (the card was disconnected
     * under it): its close frees the buffers then. */
    os_lock_lock(c->agrabber->base.lock);
    /* Setting this and then looking at the substream under the grabber lock pairs with pcm_close,
       which clears the substream and then looks at this under the same lock. So at least one of
       the two frees the preallocated buffers. */
    c->exited = 1;
    if (!READ_ONCE(c->substream))
        snd_pcm_lib_preallocate_free_for_all(c->pcm);
    os_lock_unlock(c->agrabber->base.lock);
    os_event_reset(c->request_event);
    os_spinlock_lock(&c->lock);
    /* When the loop ended through the stop event, no exit request was taken; the state and
       acknowledgement are set here so that alsa_grabber_delete does not wait in vain. */
    if (c->state != CAPTURE_EXIT) {
        c->state = CAPTURE_EXIT;
        os_event_set(c->ack_event);
    }
    os_spinlock_unlock(&c->lock);
    return 0;
}

/* ---- PCM operations */

static u64 format_bit(u32 code)
{
    /* The driver's format codes are one above ALSA's, with 0 for none. Code 3 gives bit 2, which
       is SNDRV_PCM_FORMAT_S16_LE; codes outside 1 to 18 give no bit. */
    return code >= 1 && code <= 18 ? 1ull << (code - 1) : 0;
}

/* What the input gives: the detected format when there is a signal the
 * codec takes, else the union of the codec's list. */
static int offer_formats(struct agrabber *g, struct snd_pcm_hardware *hw, struct aformat *start)
{
    struct acodec_io *io = codec_io(g);
    struct aformat *list = NULL;
    struct amode mode;
    int detected = -EFAULT, n;

    if (io && io->type->detect_mode) {
        memset(&mode, 0, sizeof(mode));
        detected = agrabber_detect_mode(g, &mode);
        /* With a usable signal the hardware description is narrowed to exactly this one format, so
           an application cannot negotiate another. */
        if (detected >= 0 && (mode.flags & AMODE_SIGNAL) && acodec_supports_format(g->codec, &mode.format)) {
            hw->rates = snd_pcm_rate_to_rate_bit(mode.format.rate);
            hw->formats = format_bit(mode.format.format);
            hw->channels_min = hw->channels_max = mode.format.channels;
            *start = mode.format;
            return 0;
        }
    }
    /* Without a usable signal the codec's list decides, and its last entry becomes the format the
       grabber is started with. */
    n = g->codec && g->codec->desc->get_formats ? g->codec->desc->get_formats(g->codec, &list) : -EFAULT;
    if (n <= 0) {
        kfree(list);
        /* With no list either, a detection error is passed on. Detection that worked but found
           nothing usable gives -EAGAIN, and a codec without detection keeps the initial -EFAULT. */
        if (detected < 0)
            return detected;
        return -EAGAIN;
    }
    /* Seeded from the first entry because the template's minimum is 0, which min() would keep.
       Entries with 2 and 8 channels give the range 2 to 8, so a count between them can be
       negotiated though no entry has it. */
    hw->channels_min = list[0].channels;
    hw->channels_max = list[0].channels;
    for (int i = 0; i < n; i++) {
        hw->rates |= snd_pcm_rate_to_rate_bit(list[i].rate);
        hw->formats |= format_bit(list[i].format);
        hw->channels_min = min(hw->channels_min, list[i].channels);
        hw->channels_max = max(hw->channels_max, list[i].channels);
    }
    *start = list[n - 1];
    kfree(list);
    return 0;
}

/* The formats and constraints are settled first and the grabber is started last, so the early
   error returns have nothing to undo. */
static int pcm_open(struct snd_pcm_substream *ss)
{
    struct alsa_capture *c = snd_pcm_substream_chip(ss);
    struct agrabber *g = c->agrabber;
    struct snd_pcm_runtime *runtime = ss->runtime;
    struct aformat start = { 0, 0, 0 };
    int rc;

    runtime->hw = capture_hardware;
    rc = offer_formats(g, &runtime->hw, &start);
    if (rc < 0)
        return rc;
    snd_pcm_limit_hw_rates(runtime);
    /* The buffer must hold a whole number of periods. */
    rc = snd_pcm_hw_constraint_integer(runtime, SNDRV_PCM_HW_PARAM_PERIODS);
    if (rc >= 0)
        rc = snd_pcm_hw_constraint_step(runtime, 0, SNDRV_PCM_HW_PARAM_PERIOD_BYTES, PERIOD_STEP_BYTES);
    if (rc >= 0)
        rc = snd_pcm_hw_constraint_step(runtime, 0, SNDRV_PCM_HW_PARAM_BUFFER_BYTES, PERIOD_STEP_BYTES);
    if (rc < 0)
        return rc;

    os_lock_lock(g->base.lock);
    /* The capture object's address is the owner token here; pcm_close must pass the same one to
       stop. */
    rc = agrabber_start(g, &start, (u64)(unsigned long)c, 1);
    if (rc == 0) {
        /* Published only after a successful start and under the grabber lock, where the ending
           thread checks it before freeing the buffers. */
        WRITE_ONCE(c->substream, ss);
        g->base.open_count++;
        if (g->base.open)
            g->base.open(&g->base);
        /* Held for as long as the stream is open; pcm_close drops it. */
        os_board_get(board_of(c)->os);
    }
    os_lock_unlock(g->base.lock);
    return rc;
}

static int pcm_close(struct snd_pcm_substream *ss)
{
    struct alsa_capture *c = snd_pcm_substream_chip(ss);
    struct agrabber *g = c->agrabber;
    struct os_board *os = board_of(c)->os;

    /* Cleared before the grabber lock is taken, so the thread finds no stream from here on. */
    WRITE_ONCE(c->substream, NULL);
    os_lock_lock(g->base.lock);
    agrabber_stop(g, (u64)(unsigned long)c);
    g->base.open_count--;
    grabber_cleanup(&g->base);
    /* The thread ended while this stream was open and may have left the buffers for this close to
       free. */
    if (c->exited)
        snd_pcm_lib_preallocate_free_for_all(c->pcm);
    os_lock_unlock(g->base.lock);
    /* Dropped last, once the grabber and its lock are no longer used. */
    os_board_put(os);
    return 0;
}

static int pcm_hw_params(struct snd_pcm_substream *ss, struct snd_pcm_hw_params *params)
{
    struct alsa_capture *c = snd_pcm_substream_chip(ss);
    struct agrabber *g = c->agrabber;
    u32 code = (u32)params_format(params);
    /* The reverse of format_bit: SNDRV_PCM_FORMAT_S16_LE is 2 and becomes code 3. ALSA formats
       above 17 have no code and become 0. */
    struct aformat f = { params_channels(params), params_rate(params), code <= 17 ? code + 1 : 0 };
    int rc;

    os_lock_lock(g->base.lock);
    /* Done before the allocation, so a refused format returns without allocating buffer pages. */
    rc = agrabber_set_format(g, &f);
    os_lock_unlock(g->base.lock);
    if (rc < 0) {
        kslcom_log(3, "Unable to set audio format: %d\n", rc);
        return rc;
    }
    return snd_pcm_lib_malloc_pages(ss, params_buffer_bytes(params));
}

static int pcm_hw_free(struct snd_pcm_substream *ss)
{
    struct alsa_capture *c = snd_pcm_substream_chip(ss);

    /* Must come before the list and pages are freed, since the thread may still be capturing into
       them. */
    wait_thread_off_buffer(c);
    dma_list_free(c->dma);
    /* Cleared because pcm_prepare and alsa_grabber_pcm_free free whatever list is still here. */
    c->dma = NULL;
    return snd_pcm_lib_free_pages(ss);
}

static int pcm_prepare(struct snd_pcm_substream *ss)
{
    struct alsa_capture *c = snd_pcm_substream_chip(ss);
    struct snd_pcm_runtime *runtime = ss->runtime;
    u64 bytes = (u64)runtime->frame_bits * runtime->buffer_size / 8;

    /* Captures are made in whole pages, so the buffer must end on a page boundary. A buffer of
       8192 frames of 32 bits is 32768 bytes, which is 8 pages if a page is 4096 bytes. */
    if (bytes % AGRABBER_PAGE)
        return -EINVAL;
    /* After an overrun the thread may still be finishing a capture into
     * the list about to go. */
    wait_thread_off_buffer(c);
    os_spinlock_lock(&c->lock);
    c->position = 0;
    c->buffer_frames = runtime->buffer_size;
    c->dma_area = runtime->dma_area;
    os_spinlock_unlock(&c->lock);
    dma_list_free(c->dma);
    /* Covers the whole buffer, for the card to write; capture_once cuts its sub-lists from it. */
    c->dma = os_dma_kernel(board_of(c), c->dma_area, (u32)bytes, DMA_DIR_FROM_DEVICE);
    return c->dma ? 0 : -EFAULT;
}

/* ALSA calls this with the stream lock held, where sleeping is not allowed, so it only posts the
   request and does not wait for the thread. */
static int pcm_trigger(struct snd_pcm_substream *ss, int cmd)
{
    struct alsa_capture *c = snd_pcm_substream_chip(ss);

    switch (cmd) {
    case SNDRV_PCM_TRIGGER_START:
        post_request(c, CAPTURE_RUNNING);
        return 0;
    case SNDRV_PCM_TRIGGER_STOP:
        post_request(c, CAPTURE_STOPPED);
        return 0;
    }
    return -EINVAL;
}

static snd_pcm_uframes_t pcm_pointer(struct snd_pcm_substream *ss)
{
    struct alsa_capture *c = snd_pcm_substream_chip(ss);
    snd_pcm_uframes_t pos;

    os_spinlock_lock(&c->lock);
    /* SNDRV_PCM_POS_XRUN makes ALSA treat a capture that failed in the driver as an overrun
       instead of waiting for data. */
    pos = c->state == CAPTURE_DRIVER_STOPPED ? SNDRV_PCM_POS_XRUN : (snd_pcm_uframes_t)c->position;
    os_spinlock_unlock(&c->lock);
    return pos;
}

static const struct snd_pcm_ops capture_ops = {
    .open = pcm_open,
    .close = pcm_close,
    .ioctl = snd_pcm_lib_ioctl,
    .hw_params = pcm_hw_params,
    .hw_free = pcm_hw_free,
    .prepare = pcm_prepare,
    .trigger = pcm_trigger,
    .pointer = pcm_pointer,
};

/* ---- mixer controls */

static s32 volume_step(struct agrabber *g)
{
    /* At least 1, so the volume controls can divide by it even without a codec. */
    return g->codec && g->codec->desc->volume_step > 0 ? g->codec->desc->volume_step : 1;
}

static int volume_info(struct snd_kcontrol *k, struct snd_ctl_elem_info *info)
{
    struct agrabber *g = agrabber_of_control(k);
    s32 step = volume_step(g);

    info->type = SNDRV_CTL_ELEM_TYPE_INTEGER;
    info->count = (unsigned int)g->channel_count;
    /* The control counts in steps, not in codec units: a maximum of 10000 with a step of 100 is
       shown as 100. */
    info->value.integer.min = g->codec ? g->codec->desc->volume_min / step : 0;
    info->value.integer.max = g->codec ? g->codec->desc->volume_max / step : 0;
    info->value.integer.step = 1;
    return 0;
}

static int volume_get(struct snd_kcontrol *k, struct snd_ctl_elem_value *v)
{
    struct agrabber *g = agrabber_of_control(k);
    s32 step = volume_step(g);
    u32 volume;

    os_lock_lock(g->base.lock);
    /* A channel whose volume cannot be read keeps the value it had in the record, and the others
       are still read. */
    for (int ch = 0; ch < g->channel_count; ch++)
        if (agrabber_get_volume(g, ch, &volume) == 0)
            v->value.integer.value[ch] = (long)volume / step;
    os_lock_unlock(g->base.lock);
    return 0;
}

static int volume_put(struct snd_kcontrol *k, struct snd_ctl_elem_value *v)
{
    struct agrabber *g = agrabber_of_control(k);
    s32 step = volume_step(g);
    int rc = 0;

    os_lock_lock(g->base.lock);
    /* The inverse of volume_get: 50 with a step of 100 sets 5000. The loop ends at the first
       failure, and channels already set keep their new volume. */
    for (int ch = 0; ch < g->channel_count && rc >= 0; ch++)
        rc = agrabber_set_volume(g, ch, (int)(v->value.integer.value[ch] * step));
    os_lock_unlock(g->base.lock);
    return rc < 0 ? rc : 0;
}

static int input_info(struct snd_kcontrol *k, struct snd_ctl_elem_info *info)
{
    struct agrabber *g = agrabber_of_control(k);
    unsigned int items = g->codec && g->codec->input_count > 0 ? (unsigned int)g->codec->input_count : 0;

    info->type = SNDRV_CTL_ELEM_TYPE_ENUMERATED;
    info->count = 1;
    info->value.enumerated.items = items;
    if (!items)
        return 0;
    /* An item past the end is answered with the last one, so the name lookup stays within the
       codec's inputs. */
    if (info->value.enumerated.item >= items)
        info->value.enumerated.item = items - 1;
    strlcpy(info->value.enumerated.name, acodec_input_name(g->codec, (int)info->value.enumerated.item),
            sizeof info->value.enumerated.name);
    return 0;
}

/* The item last put lives in the control's private value. */
static int input_get(struct snd_kcontrol *k, struct snd_ctl_elem_value *v)
{
    v->value.enumerated.item[0] = (unsigned int)k->private_value;
    return 0;
}

static int input_put(struct snd_kcontrol *k, struct snd_ctl_elem_value *v)
{
    struct agrabber *g = agrabber_of_control(k);
    unsigned int item = v->value.enumerated.item[0];
    int rc;

    if (!g->codec || item >= (unsigned int)g->codec->input_count)
        return -EINVAL;
    os_lock_lock(g->base.lock);
    rc = agrabber_set_input(g, item);
    os_lock_unlock(g->base.lock);
    if (rc < 0)
        return rc;
    /* Remembered only after the switch succeeded, so input_get goes on reporting the previous item
       after a failure. */
    k->private_value = item;
    return 0;
}

static int switch_info(struct snd_kcontrol *k, struct snd_ctl_elem_info *info)
{
    info->type = SNDRV_CTL_ELEM_TYPE_BOOLEAN;
    info->count = (unsigned int)agrabber_of_control(k)->channel_count;
    info->value.integer.min = 0;
    info->value.integer.max = 1;
    return 0;
}

static int switch_get(struct snd_kcontrol *k, struct snd_ctl_elem_value *v)
{
    struct agrabber *g = agrabber_of_control(k);
    u32 mute;

    os_lock_lock(g->base.lock);
    /* ALSA's switch is 1 when sound passes, the opposite of mute, hence the negation here and in
       switch_put. */
    for (int ch = 0; ch < g->channel_count; ch++)
        if (agrabber_get_mute(g, ch, &mute) == 0)
            v->value.integer.value[ch] = !mute;
    os_lock_unlock(g->base.lock);
    return 0;
}

static int switch_put(struct snd_kcontrol *k, struct snd_ctl_elem_value *v)
{
    struct agrabber *g = agrabber_of_control(k);
    int rc = 0;

    os_lock_lock(g->base.lock);
    for (int ch = 0; ch < g->channel_count && rc >= 0; ch++)
        rc = agrabber_set_mute(g, ch, !v->value.integer.value[ch]);
    os_lock_unlock(g->base.lock);
    return rc < 0 ? rc : 0;
}

static int rate_info(struct snd_kcontrol *k, struct snd_ctl_elem_info *info)
{
    return snd_ctl_enum_info(info, 1, ARRAY_SIZE(rate_items), rate_items);
}

static int rate_get(struct snd_kcontrol *k, struct snd_ctl_elem_value *v)
{
    struct agrabber *g = agrabber_of_control(k);
    u32 rate, item = 0;

    os_lock_lock(g->base.lock);
    rate = (u32)agrabber_read_sample_rate(g);
    os_lock_unlock(g->base.lock);
    /* Item 0 is left for a rate that is not in the table, so the search starts at 1; 48000 gives
       item 3. */
    for (u32 i = 1; i < ARRAY_SIZE(rate_values); i++)
        if (rate_values[i] == rate)
            item = i;
    v->value.enumerated.item[0] = item;
    return 0;
}

static struct codec_control *codec_control_of(struct snd_kcontrol *k)
{
    return snd_kcontrol_chip(k);
}

/* Asks the codec about the control, translates the answer for ALSA and keeps the kind, on which
   codec_get and codec_put choose the value's member. */
static int codec_info(struct snd_kcontrol *k, struct snd_ctl_elem_info *info)
{
    struct codec_control *cc = codec_control_of(k);
    struct agrabber *g = cc->capture->agrabber;
    struct acodec_control_info ci;
    int rc;

    memset(&ci, 0, sizeof(ci));
    /* The item ALSA asks for means something only once the control is known to be enumerated;
       before that the query goes out with index 0. */
    if (cc->kind == ACODEC_CTL_ENUMERATED)
        ci.item.index = info->value.enumerated.item;
    os_lock_lock(g->base.lock);
    rc = agrabber_control_info(g, cc->index, &ci);
    os_lock_unlock(g->base.lock);
    if (rc < 0)
        return rc;
    cc->kind = (int)ci.kind;
    info->count = 1;
    switch (ci.kind) {
    case ACODEC_CTL_BOOLEAN:
        info->type = SNDRV_CTL_ELEM_TYPE_BOOLEAN;
        info->value.integer.min = 0;
        info->value.integer.max = 1;
        return 0;
    case ACODEC_CTL_ENUMERATED:
        info->type = SNDRV_CTL_ELEM_TYPE_ENUMERATED;
        info->value.enumerated.items = ci.item.count;
        strlcpy(info->value.enumerated.name, ci.item.name, sizeof info->value.enumerated.name);
        return 0;
    case ACODEC_CTL_INTEGER:
        /* Integers are declared as 64-bit, so codec_get and codec_put must use the integer64
           member for them. */
        info->type = SNDRV_CTL_ELEM_TYPE_INTEGER64;
        info->value.integer64.min = ci.range.min;
        info->value.integer64.max = ci.range.max;
        info->value.integer64.step = ci.range.step;
        return 0;
    }
    return -EINVAL;
}

/* A value read or written before any info learns the kind first. */
static int codec_kind(struct snd_kcontrol *k)
{
    struct codec_control *cc = codec_control_of(k);
    struct snd_ctl_elem_info info;

    /* Stays negative if the query fails; the callers then treat the value as a plain integer. */
    if (cc->kind < 0) {
        memset(&info, 0, sizeof(info));
        codec_info(k, &info);
    }
    return cc->kind;
}

static int codec_get(struct snd_kcontrol *k, struct snd_ctl_elem_value *v)
{
    struct codec_control *cc = codec_control_of(k);
    struct agrabber *g = cc->capture->agrabber;
    /* Learned before the grabber lock is taken, because codec_info takes that lock itself. */
    int kind = codec_kind(k), rc;
    u64 word = 0;

    os_lock_lock(g->base.lock);
    rc = agrabber_control_get(g, cc->index, &word);
    os_lock_unlock(g->base.lock);
    if (rc < 0)
        return rc;
    if (kind == ACODEC_CTL_ENUMERATED)
        v->value.enumerated.item[0] = (u32)word;
    else if (kind == ACODEC_CTL_INTEGER)
        v->value.integer64.value[0] = (long long)word;
    else
        v->value.integer.value[0] = (u32)word;
    return 0;
}

static int codec_put(struct snd_kcontrol *k, struct snd_ctl_elem_value *v)
{
    struct codec_control *cc = codec_control_of(k);
    struct agrabber *g = cc->capture->agrabber;
    int kind = codec_kind(k), rc;
    u64 word;

    if (kind == ACODEC_CTL_ENUMERATED)
        word = v->value.enumerated.item[0];
    else if (kind == ACODEC_CTL_INTEGER)
        word = (u64)v->value.integer64.value[0];
    else
        word = (u32)v->value.integer.value[0];
    os_lock_lock(g->base.lock);
    rc = agrabber_control_set(g, cc->index, word);
    os_lock_unlock(g->base.lock);
    return rc < 0 ? rc : 0;
}

/* ALSA calls this when the control is destroyed; the codec_control belongs to its control. */
static void codec_control_free(struct snd_kcontrol *k)
{
    kfree(k->private_data);
}

/* With a private_free, ownership of private_data passes here even on failure: it is freed below if
   no control is made, and by ALSA if snd_ctl_add fails. With NULL, the data is the shared capture
   and is left alone. */
static int add_control(struct alsa_capture *c, const struct snd_kcontrol_new *tmpl, void *private_data,
                       void (*private_free)(struct snd_kcontrol *))
{
    struct snd_kcontrol *k = snd_ctl_new1(tmpl, private_data);
    if (!k) {
        if (private_free)
            kfree(private_data);
        return -ENOMEM;
    }
    k->private_free = private_free;
    return snd_ctl_add(c->card->card, k);
}

static void add_codec_controls(struct alsa_capture *c, struct acodec_io *io)
{
    const char *const *ids = acodec_io_control_ids(io);

    /* The list of names ends with a NULL, and a name's place in it is the index given to the
       codec. */
    for (int i = 0; ids && ids[i]; i++) {
        struct codec_control *cc = kzalloc(sizeof(*cc), GFP_KERNEL);
        /* Using the device number as the index keeps equal control names of several captures on
           one card apart. */
        struct snd_kcontrol_new tmpl = {
            .iface = SNDRV_CTL_ELEM_IFACE_MIXER, .name = ids[i], .index = c->device,
            .info = codec_info, .get = codec_get, .put = codec_put,
        };
        if (!cc)
            return;
        cc->capture = c;
        cc->index = i;
        cc->kind = -1;
        /* On failure the codec_control is already freed, so it must not be touched here; the loop
           goes on with the next name. */
        if (add_control(c, &tmpl, cc, codec_control_free) < 0)
            kslcom_log(3, "Unable to add control %s\n", ids[i]);
    }
}

static void alsa_grabber_init_mixer(struct alsa_capture *c)
{
    struct acodec_io *io = codec_io(c->agrabber);
    const struct acodec_io_type *t = io ? io->type : NULL;
    /* One template is reused for all the fixed controls, so a field set for one carries over to
       the next unless it is set again. */
    struct snd_kcontrol_new tmpl = { .iface = SNDRV_CTL_ELEM_IFACE_MIXER, .index = c->device };

    if (!t)
        return;
    if (t->set_volume) {
        tmpl.name = "Capture Volume";
        tmpl.access = SNDRV_CTL_ELEM_ACCESS_READWRITE;
        tmpl.info = volume_info;
        tmpl.get = volume_get;
        tmpl.put = volume_put;
        add_control(c, &tmpl, c, NULL);
    }
    if (t->set_input) {
        tmpl.name = "Input Source";
        tmpl.info = input_info;
        tmpl.get = input_get;
        tmpl.put = input_put;
        add_control(c, &tmpl, c, NULL);
    }
    if (t->set_mute) {
        tmpl.name = "Capture Switch";
        tmpl.info = switch_info;
        tmpl.get = switch_get;
        tmpl.put = switch_put;
        add_control(c, &tmpl, c, NULL);
    }
    /* Comes last of the fixed controls because its read-only access would otherwise carry over in
       the template. It is volatile since the rate follows the input and can change without a
       write. */
    if (t->detect_mode) {
        tmpl.name = "Sample Rate Capture Switch";
        tmpl.access = SNDRV_CTL_ELEM_ACCESS_READ | SNDRV_CTL_ELEM_ACCESS_VOLATILE;
        tmpl.info = rate_info;
        tmpl.get = rate_get;
        tmpl.put = NULL;
        add_control(c, &tmpl, c, NULL);
    }
    if (t->control_ids)
        add_codec_controls(c, io);
}

/* ---- the card and its capture streams */

static void alsa_board_private_free(struct snd_card *card)
{
}

static int lowlevel_free(struct snd_device *device)
{
    return 0;
}

static struct snd_device_ops lowlevel_ops = {
    .dev_free = lowlevel_free,
};

struct alsa_board *alsa_board_create(struct board *board)
{
    struct snd_card *card;
    struct alsa_board *ab;
    int rc;

    /* A NULL board is a valid result: the other functions taking an alsa_board accept it and do
       nothing. */
    if (!alsa_enable)
        return NULL;
    rc = snd_card_new(board->os->parent, alsa_index, alsa_id, THIS_MODULE, sizeof(*ab), &card);
    if (rc < 0) {
        kslcom_log(3, "Unable to create sound card: %d\n", rc);
        return NULL;
    }
    /* The object is part of the card's own allocation, so snd_card_free below releases it too. */
    ab = card->private_data;
    ab->board = board;
    ab->card = card;
    ab->next_device = 0;
    atomic_set(&ab->refs, 1);
    card->private_free = alsa_board_private_free;
    strlcpy(card->driver, DRIVER_NAME, sizeof card->driver);
    strlcpy(card->shortname, board->model_name ? board->model_name : "", sizeof card->shortname);
    /* Built from the short name and then copied to the mixer name, so the three must be filled in
       this order. */
    snprintf(card->longname, sizeof card->longname, "%s - %s", card->shortname, board->serial);
    strlcpy(card->mixername, card->longname, sizeof card->mixername);
    rc = snd_device_new(card, SNDRV_DEV_LOWLEVEL, ab, &lowlevel_ops);
    if (rc < 0) {
        kslcom_log(3, "Unable to create sound device: %d\n", rc);
        snd_card_free(card);
        return NULL;
    }
    return ab;
}

struct alsa_board *alsa_board_retain(struct alsa_board *ab)
{
    if (ab)
        atomic_inc(&ab->refs);
    return ab;
}

void alsa_board_release(struct alsa_board *ab)
{
    /* Does not wait for open files; the card, and this object with it, goes once the last is
       closed. The caller must not use it after releasing its reference. */
    if (ab && atomic_dec_and_test(&ab->refs))
        snd_card_free_when_closed(ab->card);
}

void alsa_board_register(struct alsa_board *ab)
{
    int rc;

    /* A card without any capture is not registered, so the captures must be created before this
       call. */
    if (!ab || !ab->next_device)
        return;
    rc = snd_card_register(ab->card);
    if (rc < 0)
        kslcom_log(3, "Unable to register sound card: %d\n", rc);
}

int alsa_board_disconnect(struct alsa_board *ab)
{
    struct board *board;
    int rc;

    if (!ab)
        return 0;
    /* The card is cut off first, which stops new opens, and then its threads are asked to exit.
       Their end is not awaited here; alsa_grabber_delete does that. */
    rc = snd_card_disconnect(ab->card);
    board = ab->board;
    for (s32 i = 0; i < board->audio_count; i++) {
        struct agrabber *g = board->audio[i];
        struct os_grabber *og = g ? g->base.os : NULL;
        struct alsa_capture *c = og ? og->attached : NULL;
        if (c && c->card == ab)
            post_request(c, CAPTURE_EXIT);
    }
    return rc;
}

/* ALSA calls this when the PCM is destroyed with its card, which can be long after
   alsa_grabber_delete if a file is still open. The capture and its events have to last until then. */
static void alsa_grabber_pcm_free(struct snd_pcm *pcm)
{
    struct alsa_capture *c = pcm->private_data;

    dma_list_free(c->dma);
    os_event_delete(c->request_event);
    os_event_delete(c->ack_event);
    kfree(c);
}

struct alsa_capture *alsa_grabber_create(struct alsa_board *ab, struct agrabber *g)
{
    struct alsa_capture *c;
    struct snd_pcm *pcm;
    int rc;

    if (!ab || !g)
        return NULL;
    c = kzalloc(sizeof(*c), GFP_KERNEL);
    if (!c)
        return NULL;
    /* Each capture keeps the card alive; alsa_grabber_delete or a failure below gives the
       reference back. */
    c->card = alsa_board_retain(ab);
    c->agrabber = g;
    c->device = ab->next_device++;
    snprintf(c->name, sizeof c->name, "%s.%s", ab->board->serial, g->base.id);
    linux_spinlock_init(&c->lock);

    /* No playback stream and one capture substream, so a capture has at most one stream at a time. */
    rc = snd_pcm_new(ab->card, c->name, (int)c->device, 0, 1, &pcm);
    if (rc < 0) {
        /* The PCM does not own the capture yet, so it is freed by hand here, unlike in the failure
           after the thread start. */
        alsa_board_release(ab);
        kfree(c);
        return NULL;
    }
    c->pcm = pcm;
    pcm->private_data = c;
    pcm->private_free = alsa_grabber_pcm_free;
    pcm->info_flags = SNDRV_PCM_INFO_BLOCK_TRANSFER;
    strlcpy(pcm->name, g->base.label, sizeof pcm->name);
    snd_pcm_set_ops(pcm, SNDRV_PCM_STREAM_CAPTURE, &capture_ops);
    snd_pcm_lib_preallocate_pages_for_all(pcm, SNDRV_DMA_TYPE_DEV, board_of(c)->os->parent, PREALLOC_BYTES,
                                          PREALLOC_BYTES);

    /* From here on the PCM owns the capture object. */
    alsa_grabber_init_mixer(c);
    c->request_event = os_event_create(c);
    c->ack_event = os_event_create(c);
    /* The thread uses both events from its first pass, so it is started only when both exist;
       otherwise the thread pointer stays NULL from kzalloc. */
    if (c->request_event && c->ack_event) {
        c->state = CAPTURE_STOPPED;
        c->thread = os_driver_thread_start(c, c->name, capture_thread, c);
    }
    if (!c->thread) {
        /* Only the reference is dropped: the capture is left to alsa_grabber_pcm_free, as the PCM
           and the mixer controls still point to it. */
        alsa_board_release(ab);
        return NULL;
    }
    return c;
}

void alsa_grabber_delete(struct alsa_capture *c)
{
    struct alsa_board *ab;
    u32 state;

    if (!c)
        return;
    ab = c->card;
    /* Set before the exit request, whose event wakes a sleeping thread; the thread then leaves its
       loop by whichever of the two it sees first. */
    os_event_set(driver_thread_stop_event(c->thread));
    post_request(c, CAPTURE_EXIT);
    os_spinlock_lock(&c->lock);
    state = c->state;
    os_spinlock_unlock(&c->lock);
    /* A thread that has already ended may have given its acknowledgement before the request reset
       it, so the state is checked before waiting. */
    if (state != CAPTURE_EXIT)
        os_event_wait(c->ack_event, -1);
    os_driver_thread_stop(c->thread);
    driver_thread_release(c->thread);
    c->thread = NULL;
    /* Done last, since dropping the final reference can free the card and with it the PCM and this
       capture. */
    alsa_board_release(ab);
}

/* The audio grabber: selection, hardware init, volume, mute and input,
 * the audio path's activation, the capture format and its check, start and
 * stop with the capture owner, page captures and the read path.
 *
 * Hardware work runs under the board's hardware-access lock with the
 * grabber selected first; the codec is reached through its locked io,
 * which takes that lock itself. */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/sched.h>
#include <merlin/merlin.h>
#include <merlin/board.h>
#include <merlin/agrabber.h>
#include <merlin/acodec.h>
#include <merlin/grab_io.h>
#include <merlin/dma.h>
#include <merlin/os.h>
#include <merlin/log.h>

/* Stored in base.io_timeout; it bounds the wait between the two capture attempts in
   agrabber_capture_pages. */
#define AGRABBER_IO_TIMEOUT_MS 500
/* Taken off the codec's maximum volume for the starting level of each channel, then limited to the
   codec's range. */
#define DEFAULT_VOLUME_BELOW_MAX 6000
#define DEFAULT_CHANNELS 2
#define READ_BUFFER_DIVISOR 8192 /* bytes a second over it: half a second in pages */
/* Used when the byte rate is so low that the division gives 0 pages. */
#define READ_BUFFER_MIN_PAGES 8

/* Carries the function and its argument through os_perform_io to perform_proc. It lives on the
   stack of agrabber_perform_io, so it is valid only during that call. */
struct agrabber_call {
    agrabber_io_fn fn;
    void *arg;
};

/* Valid only for a grabber embedded as base in a struct agrabber, as the callbacks installed by
   agrabber_init receive it. */
static struct agrabber *agrabber_of(struct grabber *g)
{
    return container_of(g, struct agrabber, base);
}

static struct acodec_io *io_of(struct agrabber *g)
{
    return g->codec ? g->codec->io : NULL;
}

/* NULL when the codec or its io is missing, so callers can test for an optional operation with one
   check. */
static const struct acodec_io_type *type_of(struct agrabber *g)
{
    struct acodec_io *io = io_of(g);
    return io ? io->type : NULL;
}

/* The codec stopped, when its io can be. */
static void stop_codec(struct agrabber *g)
{
    /* A NULL format is the stop request to the codec; without a set_format operation nothing is
       done. */
    const struct acodec_io_type *t = type_of(g);
    if (t && t->set_format)
        acodec_io_set_format(io_of(g), NULL);
}

/* The cleared pointer makes the next agrabber_read allocate a new buffer. */
static void free_capture_pages(struct agrabber *g)
{
    dma_memory_free(g->pages);
    g->pages = NULL;
}

/* Gives back the task reference taken by agrabber_start_task. An owner set through agrabber_start
   alone has no task, and then just the number is cleared. */
static void owner_clear(struct agrabber *g)
{
    g->owner = 0;
    if (g->owner_task) {
        put_task_struct(g->owner_task);
        g->owner_task = NULL;
    }
}

/* ---- selection and locked work */

int agrabber_select(struct agrabber *g)
{
    struct board *board;

    if (!g || !(board = g->base.board))
        return 0;
    /* The board remembers the last selected audio grabber, so the select hook runs on a change and
       not for each piece of work. */
    if (board->audio_selected == g)
        return 0;
    /* Recorded before the hook runs, so a nested call for the same grabber returns above instead
       of recursing. */
    board->audio_selected = g;
    if (g->select)
        g->select(g);
    return 0;
}

int agrabber_select_fn(struct grabber *grabber)
{
    return agrabber_select(agrabber_of(grabber));
}

/* Selection and the work happen inside the same locked call, so another grabber cannot be selected
   between them by work that takes the same path. */
static int perform_proc(struct board *board, void *a, void *b, void *c)
{
    struct agrabber_call *call = a;
    struct agrabber *g = b;

    agrabber_select(g);
    return call->fn(g, call->arg);
}

int agrabber_perform_io(agrabber_io_fn fn, struct agrabber *g, void *arg)
{
    struct agrabber_call call = { fn, arg };
    if (!fn || !g)
        return -EINVAL;
    return os_perform_io(OS_IO_REFUSED_MASK, perform_proc, g->base.board, &call, g, NULL);
}

/* ---- volume and mute */

static s32 volume_on_grid(const struct acodec_desc *d, s64 v)
{
    /* A step of zero or less is treated as 1, which keeps the remainder below from dividing by
       zero. */
    s64 step = d->volume_step > 0 ? d->volume_step : 1;

    if (v < d->volume_min)
        v = d->volume_min;
    if (v > d->volume_max)
        v = d->volume_max;
    /* Rounds up to the next step counted from the minimum: with minimum 0 and step 10, 34 becomes
       10 * (3 + 1) = 40. The limits are applied first, so the difference is not negative here. */
    if ((v - d->volume_min) % step)
        v = d->volume_min + step * ((v - d->volume_min) / step + 1);
    return (s32)v;
}

/* Returns 1 for a change, 0 when the level was already there, or a negative code. While the path
   is inactive the level is just stored, and activate sends it later. */
static int set_channel_volume(struct agrabber *g, int channel, int volume)
{
    struct agrabber_level *l = &g->channel_levels[channel];
    s32 v = g->codec ? volume_on_grid(g->codec->desc, volume) : volume;
    int rc;

    /* Compared after the rounding, so a request that lands on the present step costs no codec
       access. */
    if ((u32)v == l->volume)
        return 0;
    if (g->active) {
        rc = acodec_io_set_volume(io_of(g), channel, v);
        if (rc < 0)
            return rc;
    }
    /* Stored after the codec accepted it, so a refused level is not reported by
       agrabber_get_volume and can be tried again. */
    l->volume = (u32)v;
    return 1;
}

static int set_channel_mute(struct agrabber *g, int channel, int mute)
{
    struct agrabber_level *l = &g->channel_levels[channel];
    /* Any nonzero request becomes 1, so the comparison below works for callers that pass other
       true values. */
    u32 m = mute != 0;
    int rc;

    if (m == l->mute)
        return 0;
    if (g->active) {
        rc = acodec_io_set_mute(io_of(g), channel, (int)m);
        if (rc < 0)
            return rc;
    }
    l->mute = m;
    return 1;
}

/* A negative channel stands for all channels; value is a volume or a mute state depending on the
   function that receives it. */
struct level_call {
    int channel;
    int value;
};

static int set_volume_io(struct agrabber *g, void *arg)
{
    struct level_call *c = arg;
    int changed = 0, rc;

    if (c->channel >= g->channel_count) {
        kslcom_log(3, "agrabber_set_volume: invalid channel %d\n", c->channel);
        return -EINVAL;
    }
    if (c->channel >= 0)
        return set_channel_volume(g, c->channel, c->value);
    /* Stops at the first failure, with the channels before it already changed. On success the
       result is the number of channels whose level changed. */
    for (int ch = 0; ch < g->channel_count; ch++) {
        rc = set_channel_volume(g, ch, c->value);
        if (rc < 0)
            return rc;
        changed += rc;
    }
    return changed;
}

int agrabber_set_volume(struct agrabber *g, int channel, int volume)
{
    struct level_call c = { channel, volume };
    return agrabber_perform_io(set_volume_io, g, &c);
}

static int set_mute_io(struct agrabber *g, void *arg)
{
    struct level_call *c = arg;
    int changed = 0, first = 0, rc;

    if (c->channel >= g->channel_count) {
        kslcom_log(3, "agrabber_set_mute: invalid channel %d\n", c->channel);
        return -EINVAL;
    }
    if (c->channel >= 0)
        return set_channel_mute(g, c->channel, c->value);
    /* Unlike the volume loop, this goes on after a failure so that the remaining channels are
       still muted or unmuted. The first error is returned, otherwise 1 if something changed. */
    for (int ch = 0; ch < g->channel_count; ch++) {
        rc = set_channel_mute(g, ch, c->value);
        if (rc < 0 && !first)
            first = rc;
        else if (rc > 0)
            changed = 1;
    }
    return first ? first : changed;
}

int agrabber_set_mute(struct agrabber *g, int channel, int mute)
{
    struct level_call c = { channel, mute };
    return agrabber_perform_io(set_mute_io, g, &c);
}

/* Answers from the stored levels without the lock or the codec. A NULL out just checks the
   channel; a negative channel is refused here, not taken as all. */
int agrabber_get_volume(struct agrabber *g, int channel, u32 *out)
{
    if (channel < 0 || channel >= g->channel_count) {
        kslcom_log(3, "agrabber_get_volume: invalid channel %d\n", channel);
        return -EINVAL;
    }
    if (out)
        *out = g->channel_levels[channel].volume;
    return 0;
}

int agrabber_get_mute(struct agrabber *g, int channel, u32 *out)
{
    if (channel < 0 || channel >= g->channel_count) {
        kslcom_log(3, "agrabber_get_mute: invalid channel %d\n", channel);
        return -EINVAL;
    }
    if (out)
        *out = g->channel_levels[channel].mute;
    return 0;
}

/* ---- input */

static int set_input_io(struct agrabber *g, void *arg)
{
    u32 input = *(u32 *)arg;
    int rc;

    /* An unchanged input needs no codec, so this succeeds even without one. */
    if (input == g->input)
        return 0;
    if (!g->codec)
        return -EFAULT;
    rc = acodec_io_set_input(io_of(g), (int)input);
    /* Kept only when the codec took it. Unlike volume and mute, the input is sent even while the
       path is inactive. */
    if (rc >= 0)
        g->input = input;
    return rc;
}

int agrabber_set_input(struct agrabber *g, u32 input)
{
    return agrabber_perform_io(set_input_io, g, &input);
}

/* ---- the audio path */

static int audio_reset(struct agrabber *g, int active)
{
    return grab_io_audio_reset(&g->base, active, NULL);
}

/* Brings the stored state to the codec: input, levels, the card's audio reset, and last the
   format, which sets the codec going. Changes made while inactive take effect here. */
static int activate(struct agrabber *g)
{
    struct acodec_io *io = io_of(g);
    int rc;

    if (!g->codec)
        return -EFAULT;
    rc = acodec_io_set_input(io, (int)g->input);
    if (rc < 0)
        return rc;
    for (int ch = 0; rc == 0 && ch < g->channel_count; ch++) {
        rc = acodec_io_set_volume(io, ch, (int)g->channel_levels[ch].volume);
        if (rc < 0)
            return rc;
        /* The walk goes on only while set_mute gives 0. */
        rc = acodec_io_set_mute(io, ch, (int)g->channel_levels[ch].mute);
        if (rc < 0)
            return rc;
    }
    /* Done before the codec gets its format, so the card's side is ready when the codec is
       started. */
    rc = audio_reset(g, 1);
    if (rc < 0)
        return rc;
    rc = acodec_io_set_format(io, &g->format);
    /* The card was already reset to active, so both sides are put back before the error is
       returned. */
    if (rc < 0) {
        stop_codec(g);
        audio_reset(g, 0);
        return rc;
    }
    /* Set last: after a failed activation the flag is still 0, and another agrabber_set_active
       runs the whole sequence again. */
    g->active = 1;
    return 0;
}

static int set_active_io(struct agrabber *g, void *arg)
{
    int on = *(int *)arg != 0, rc;

    /* A request for the present state does nothing, so re-sending the settings takes a switch off
       and on, as agrabber_init_hw_fn does. */
    if (on == (int)g->active)
        return 0;
    if (on)
        return activate(g);
    /* Cleared first, so the grabber counts as inactive even if stopping the codec fails. That
       failure is returned; the card's reset result is not. */
    g->active = 0;
    rc = acodec_io_set_format(io_of(g), NULL);
    audio_reset(g, 0);
    return rc;
}

int agrabber_set_active(struct agrabber *g, int on)
{
    return agrabber_perform_io(set_active_io, g, &on);
}

/* ---- format */

static int audio_reset_io(struct agrabber *g, void *arg)
{
    return audio_reset(g, 1);
}

int agrabber_set_format(struct agrabber *g, const struct aformat *format)
{
    int rc;

    if (!format)
        return -EINVAL;
    /* An unchanged format succeeds at once, with no support check and no reset of a running path. */
    if (aformat_equal(format, &g->format))
        return 0;
    if (!format->channels || !format->rate || !format->format)
        return -EINVAL;
    if (!acodec_supports_format(g->codec, format))
        return -EINVAL;
    /* While inactive the format is only stored; activate passes it to the codec. */
    if (!g->active) {
        g->format = *format;
        g->last_check = AGRABBER_NEVER;
        return 0;
    }
    /* Kept only once the codec took it, so a refused format is not
     * reported as the capture format. */
    rc = acodec_io_set_format(io_of(g), format);
    if (rc < 0)
        return rc;
    g->format = *format;
    /* Makes the next capture check the format again instead of relying on a check of the old one. */
    g->last_check = AGRABBER_NEVER;
    return agrabber_perform_io(audio_reset_io, g, NULL);
}

static int detect_io(struct agrabber *g, void *arg)
{
    struct amode *mode = arg;
    struct acodec_io *io = io_of(g);
    int rc;

    if (!io)
        return -EFAULT;
    /* A codec that can measure its input fills in the mode itself; what follows is the substitute
       for one that cannot. */
    if (io->type->detect_mode)
        return acodec_io_detect_mode(io, (int)g->input, mode);
    memset(mode, 0, sizeof(*mode));
    /* A jack result of 0 or an error is returned with the mode still zeroed, so 0 means success
       without a signal. When the codec has no jack detection either, a signal is assumed. */
    if (io->type->get_jack_state) {
        rc = acodec_io_get_jack_state(io, (int)g->input);
        if (rc <= 0)
            return rc;
    }
    mode->flags |= AMODE_SIGNAL;
    return 0;
}

int agrabber_detect_mode(struct agrabber *g, struct amode *mode)
{
    return agrabber_perform_io(detect_io, g, mode);
}

/* Gives 0 for a failed detection, for no signal, and for codecs that report a signal without
   measuring a rate. */
int agrabber_read_sample_rate(struct agrabber *g)
{
    struct amode mode = { { 0, 0, 0 }, 0 };
    if (agrabber_detect_mode(g, &mode) < 0 || !(mode.flags & AMODE_SIGNAL))
        return 0;
    return (int)mode.format.rate;
}

static int format_check_io(struct agrabber *g, void *arg)
{
    struct acodec_io *io = io_of(g);
    struct amode mode;

    /* Zeroed so that a codec without detection leaves the rate at 0 and the decision falls to the
       list of supported formats. */
    memset(&mode, 0, sizeof(mode));
    if (io && io->type->detect_mode)
        acodec_io_detect_mode(io, (int)g->input, &mode);
    /* With a measured rate and a codec io that takes any format, the list need not be asked. */
    if (mode.format.rate && io && (io->caps & ACODEC_IO_ANY_FORMAT))
        return 0;
    return acodec_supports_format(g->codec, &g->format) ? 0 : -EMEDIUMTYPE;
}

int agrabber_format_check(struct agrabber *g)
{
    return agrabber_perform_io(format_check_io, g, NULL);
}

/* ---- start and stop */

int agrabber_start(struct agrabber *g, const struct aformat *format, u64 owner, int restart)
{
    int rc;

    /* One capture at a time: a second start is refused until the stop, even for the same owner. */
    if (g->owner)
        return -EPERM;
    if (!owner)
        return -EINVAL;
    if (restart) {
        agrabber_set_active(g, 0);
        rc = agrabber_set_format(g, format);
        if (rc < 0)
            return rc;
    } else {
        /* The format goes first, since activate sends the stored one to the codec. */
        rc = agrabber_set_format(g, format);
        if (rc < 0)
            return rc;
        rc = agrabber_set_active(g, 1);
        if (rc < 0) {
            stop_codec(g);
            return rc;
        }
    }
    /* Drops what an earlier capture left. The zero offset also lets agrabber_read choose the
       buffer size for the new format. */
    g->page_fill = 0;
    g->read_offset = 0;
    g->owner = owner;
    return 0;
}

/* Starts with the calling task's address as the owner number, the same identity that
   agrabber_read_fn derives from the lock's holder. */
int agrabber_start_task(struct agrabber *g, const struct aformat *format)
{
    struct task_struct *task = current;
    int rc = agrabber_start(g, format, (u64)(unsigned long)task, 0);

    if (rc == 0) {
        /* Keeps the task structure in place while its address serves as the owner, so a new task
           cannot appear at that address and pass for it. owner_clear gives the reference back. */
        get_task_struct(task);
        g->owner_task = task;
    }
    return rc;
}

int agrabber_stop(struct agrabber *g, u64 owner)
{
    if (!owner)
        return -EINVAL;
    /* Stopping when nobody captures is a success; stopping someone else's capture is refused. */
    if (owner != g->owner)
        return g->owner ? -EPERM : 0;
    /* Ownership ends before the path is shut down, so a failing codec does not keep the grabber
       occupied. */
    owner_clear(g);
    return agrabber_set_active(g, 0);
}

/* ---- captures */

static int read_audio_io(struct agrabber *g, void *arg)
{
    return grab_io_audio_read(&g->base, arg, NULL);
}

static int try_capture(struct agrabber *g, struct dma_list *list)
{
    int rc;

    /* Each attempt fills the list from the start, which matters for the second attempt of one
       capture. */
    dma_list_reset(list);
    rc = agrabber_perform_io(read_audio_io, g, list);
    if (rc < 0)
        return rc;
    /* Bytes become whole pages; a remainder below one page is not counted. */
    return rc / AGRABBER_PAGE;
}

/* Returns the number of pages filled, 0 if there is still nothing after one wait, or a negative
   code. */
int agrabber_capture_pages(struct agrabber *g, struct dma_list *list)
{
    s64 now;
    int rc;

    /* An interval of 0 turns the periodic check off. Otherwise the format is checked on the first
       capture after a change and again once the interval has passed. */
    if (g->check_interval) {
        now = os_get_time();
        if (g->last_check == AGRABBER_NEVER || now - g->last_check > (s64)g->check_interval) {
            rc = agrabber_format_check(g);
            if (rc < 0) {
                /* A failed check is not remembered as done, so the next capture checks again at
                   once. */
                g->last_check = AGRABBER_NEVER;
                return rc;
            }
            g->last_check = now;
        }
    }
    rc = try_capture(g, list);
    if (rc)
        return rc;
    /* Reached when the first attempt gave no pages: wait for the card once, then take whatever is
       there. */
    rc = grab_io_audio_wait(&g->base, (int)g->base.io_timeout, NULL);
    if (rc < 0)
        return rc;
    return try_capture(g, list);
}

static u32 read_buffer_pages(const struct aformat *f)
{
    /* Sample sizes are rounded up to bytes, so 20 bits count as (20 + 7) / 8 = 3. The 64-bit
       product avoids overflow for high rates with many channels. */
    u64 bytes = (u64)f->channels * f->rate * (u32)((aformat_bits_per_sample(f->format) + 7) / 8);
    /* Two channels of 16 bits at 48000 give 192000 / 8192 = 23 pages; one channel of 8 bits at
       8000 gives 0 and falls back to 8. */
    u64 pages = bytes / READ_BUFFER_DIVISOR;
    return pages ? (u32)min_t(u64, pages, U32_MAX) : READ_BUFFER_MIN_PAGES;
}

/* Hands out the captured pages piece by piece and captures again when they are used up. It returns
   the bytes copied, 0 when the card had nothing, or a negative code. */
long agrabber_read(struct agrabber *g, struct mem_ptr destination, u32 length, u64 owner)
{
    u32 filled, n;
    int rc;

    if (owner != g->owner)
        return -EPERM;
    /* The buffer is replaced only at offset 0, so a partly read one is not lost. A format with
       another page count makes it the wrong size. */
    if (g->read_offset == 0) {
        u32 pages = read_buffer_pages(&g->format);
        if (g->pages && g->pages->list->count != pages)
            free_capture_pages(g);
        if (!g->pages) {
            /* A new buffer holds no data, so the count is cleared to force a capture below. */
            g->page_fill = 0;
            g->pages = dma_memory_alloc(g->base.board, pages, DMA_DIR_FROM_DEVICE);
            if (!g->pages)
                return -ENOMEM;
        }
    }
    /* Everything captured was handed out, or nothing has been captured yet: 0 >= 0 holds for a
       fresh buffer. */
    if ((u32)g->read_offset >= g->page_fill * AGRABBER_PAGE) {
        g->read_offset = 0;
        dma_list_reset(g->pages->list);
        rc = agrabber_capture_pages(g, g->pages->list);
        if (rc < 0) {
            /* Nothing in the buffer is valid after a failed capture, so the next read starts with
               a new one. */
            g->page_fill = 0;
            dma_list_reset(g->pages->list);
            return rc;
        }
        g->page_fill = (u32)rc;
        if (!rc)
            return 0;
        /* The card wrote the pages: the CPU sees them only after the sync. */
        dma_memory_sync_for_cpu(g->pages);
    }
    filled = g->page_fill * AGRABBER_PAGE;
    /* A read ends at the end of the captured data, so a caller asking for more gets a short count
       and has to call again. */
    n = min(length, filled - (u32)g->read_offset);
    /* On a failed copy the offset stays put, and the next read offers the same bytes again. */
    rc = mem_copyout((u8 *)g->pages->buffer + g->read_offset, destination, n);
    if (rc)
        return rc < 0 ? rc : -EFAULT;
    g->read_offset += (s32)n;
    return (long)n;
}

long agrabber_read_fn(struct grabber *grabber, struct mem_ptr destination, u32 count)
{
    /* The reader is identified by the task that holds the grabber's lock, which must be the one
       that started the capture. */
    struct task_struct *owner = os_lock_owner(grabber->lock);
    return agrabber_read(agrabber_of(grabber), destination, count, (u64)(unsigned long)owner);
}

/* ---- the codec's jack state and controls */

static int plug_io(struct agrabber *g, void *arg)
{
    return acodec_io_get_jack_state(io_of(g), *(int *)arg);
}

int agrabber_get_plug_state(struct agrabber *g, int input)
{
    /* Without jack detection the answer is unknown rather than an error, and neither the lock nor
       the hardware is touched. */
    const struct acodec_io_type *t = type_of(g);
    if (!t || !t->get_jack_state)
        return ACODEC_JACK_UNKNOWN;
    return agrabber_perform_io(plug_io, g, &input);
}

/* One carrier for three operations: info uses the info pointer, get uses out, and set uses value.
   The unused members stay NULL or 0. */
struct control_call {
    int index;
    struct acodec_control_info *info;
    u64 *out;
    u64 value;
};

static int control_info_io(struct agrabber *g, void *arg)
{
    struct control_call *c = arg;
    return acodec_io_control_info(io_of(g), c->index, c->info);
}

static int control_get_io(struct agrabber *g, void *arg)
{
    struct control_call *c = arg;
    return acodec_io_control_get(io_of(g), c->index, c->out);
}

static int control_set_io(struct agrabber *g, void *arg)
{
    struct control_call *c = arg;
    return acodec_io_control_set(io_of(g), c->index, c->value);
}

int agrabber_control_info(struct agrabber *g, int index, struct acodec_control_info *info)
{
    /* The optional operation is looked up before the locked call, so an unsupported request ends
       here with -EINVAL. */
    const struct acodec_io_type *t = type_of(g);
    struct control_call c = { index, info, NULL, 0 };
    if (!t || !t->control_info)
        return -EINVAL;
    return agrabber_perform_io(control_info_io, g, &c);
}

int agrabber_control_get(struct agrabber *g, int index, u64 *value)
{
    const struct acodec_io_type *t = type_of(g);
    struct control_call c = { index, NULL, value, 0 };
    if (!t || !t->control_get)
        return -EINVAL;
    return agrabber_perform_io(control_get_io, g, &c);
}

int agrabber_control_set(struct agrabber *g, int index, u64 value)
{
    const struct acodec_io_type *t = type_of(g);
    struct control_call c = { index, NULL, NULL, value };
    if (!t || !t->control_set)
        return -EINVAL;
    return agrabber_perform_io(control_set_io, g, &c);
}

/* ---- creation, hardware init, clean-up and tear-down */

int agrabber_init(struct agrabber *g, struct board *board, const char *name, struct acodec *codec)
{
    int rc = grabber_init(&g->base, board, name);
    if (rc)
        return rc;
    g->base.caps |= AGRABBER_CAP;
    g->base.io_timeout = AGRABBER_IO_TIMEOUT_MS;
    g->base.read = agrabber_read_fn;
    g->base.ioctl = agrabber_ioctl_fn;
    g->base.get_property = agrabber_get_property_fn;
    g->base.set_property = agrabber_set_property_fn;
    g->base.cleanup = agrabber_cleanup_fn;
    g->base.select = agrabber_select_fn;
    g->base.init_hw = agrabber_init_hw_fn;
    g->base.deinit = agrabber_deinit_fn;
    /* Scaled to the unit in which agrabber_capture_pages compares os_get_time values; a setting of
       0 stays 0 and turns the check off. */
    g->check_interval = kslcom_audio_format_check_interval * 1000;
    g->input = 0;
    g->last_check = AGRABBER_NEVER;
    g->codec = codec;
    return 0;
}

static void pick_format_and_channels(struct agrabber *g)
{
    const struct acodec_desc *d = g->codec->desc;
    struct aformat *list = NULL;
    /* The list is allocated by get_formats and belongs to this function, which frees it at the
       end; it stays NULL when there is no such operation. */
    int n = d->get_formats ? d->get_formats(g->codec, &list) : 0;

    if (n > 0) {
        /* A negative index means no suitable default, and the present format is then kept. */
        int k = aformat_pick_default(list, n);
        if (k >= 0)
            g->format = list[k];
        if (d->channels > 0) {
            g->channel_count = d->channels;
        } else {
            /* Without a fixed count from the codec, the widest format decides: entries with 2, 8
               and 6 channels raise the count to 8. It only grows, so a larger earlier count stays. */
            for (int i = 0; i < n; i++)
                if ((s32)list[i].channels > g->channel_count)
                    g->channel_count = (s32)list[i].channels;
        }
    } else if (d->channels > 0) {
        g->channel_count = d->channels;
    }
    kfree(list);
}

/* An error from the codec's init is kept and returned at the end, while the set-up goes on so that
   the format and channel levels exist anyway. */
int agrabber_init_hw_fn(struct grabber *grabber)
{
    struct agrabber *g = agrabber_of(grabber);
    struct acodec_io *io = io_of(g);
    const struct acodec_desc *d;
    struct amode mode;
    int rc = 0;

    agrabber_select(g);
    if (!g->codec)
        return -EFAULT;
    if (io && io->type->init)
        rc = acodec_io_init(io);
    if (g->codec->input_count > 0)
        acodec_io_set_input(io, (int)g->input);
    if (io && io->type->detect_mode)
        acodec_io_detect_mode(io, (int)g->input, &mode);
    pick_format_and_channels(g);
    /* The levels array needs at least one entry, so a codec that gives no count is treated as
       stereo. */
    if (g->channel_count <= 0)
        g->channel_count = DEFAULT_CHANNELS;

    /* The channel count may have changed, so the array is made anew and earlier levels give way to
       the defaults. */
    kfree(g->channel_levels);
    g->channel_levels = kcalloc((size_t)g->channel_count, sizeof(*g->channel_levels), GFP_KERNEL);
    if (!g->channel_levels) {
        /* The count must match the array: with 0 the channel checks and loops do not reach the
           missing levels. */
        g->channel_count = 0;
        return -ENOMEM;
    }
    d = g->codec->desc;
    /* With a maximum of 0, a minimum of -9600 and a step of 100, this gives -6000. A codec with a
       smaller range ends at its minimum. The subtraction is done in 64 bits so it cannot wrap. */
    for (s32 ch = 0; ch < g->channel_count; ch++)
        g->channel_levels[ch].volume = (u32)volume_on_grid(d, (s64)d->volume_max - DEFAULT_VOLUME_BELOW_MAX);

    if (g->active) {
        /* Switched off and on because a plain activation of an active path returns at once; this
           way the codec gets its input, levels and format again after the init. */
        agrabber_set_active(g, 0);
        agrabber_set_active(g, 1);
    } else {
        stop_codec(g);
    }
    return rc;
}

/* Ends a capture left running when the last user has closed the grabber, whoever started it, and
   releases the read buffer. */
void agrabber_cleanup_fn(struct grabber *grabber)
{
    struct agrabber *g = agrabber_of(grabber);

    if (grabber->open_count)
        return;
    if (g->owner) {
        owner_clear(g);
        agrabber_set_active(g, 0);
    }
    free_capture_pages(g);
    g->page_fill = 0;
    g->read_offset = 0;
}

void agrabber_deinit(struct agrabber *g)
{
    struct board *board = g->base.board;

    /* The node side first: its capture thread may still use the lock and
     * the codec until it has ended. */
    if (g->base.os && g->base.os_release) {
        g->base.os_release(g->base.os);
        g->base.os = NULL;
    }
    /* An unusable board is not accessed any more, but the codec object is still freed below. */
    if (g->codec && board && !(board->status & BOARD_STATUS_UNUSABLE))
        stop_codec(g);
    if (g->codec && g->codec->free)
        g->codec->free(g->codec);
    /* Cleared with the free, so later lookups through io_of give NULL instead of a freed codec. */
    g->codec = NULL;
    kfree(g->channel_levels);
    g->channel_levels = NULL;
    g->channel_count = 0;
    free_capture_pages(g);
    g->last_check = AGRABBER_NEVER;
    /* A capture may still be owned at tear-down; this gives back its task reference. */
    owner_clear(g);
    /* A grabber made later at the same address must still be selected. */
    if (board && board->audio_selected == g)
        board->audio_selected = NULL;
    grabber_common_deinit(&g->base);
}

void agrabber_deinit_fn(struct grabber *grabber)
{
    agrabber_deinit(agrabber_of(grabber));
}

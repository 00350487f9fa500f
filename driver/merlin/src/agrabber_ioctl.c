/* The audio grabber's ioctls (start, stop, reset, the format list) and its
 * property keys (volume range, volume, mute, the detected mode); the rest
 * go to the grabber base. The capture owner of an ioctl is the calling
 * task. */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/sched.h>
#include <merlin/agrabber.h>
#include <merlin/acodec.h>
#include <merlin/grab_io.h>
#include <merlin/os.h>

/* This works only for a grabber that is the base member embedded in an agrabber; container_of
   steps back from that member to the object around it. */
static struct agrabber *agrabber_of(struct grabber *g)
{
    return container_of(g, struct agrabber, base);
}

/* The token is the address of the calling thread's task_struct, so two threads of one process get
   different tokens. */
static u64 caller_token(void)
{
    return (u64)(unsigned long)current;
}

/* Runs as the callback that ioctl_reset hands to agrabber_perform_io; arg is unused. */
static int reset_io(struct agrabber *g, void *arg)
{
    return grab_io_audio_reset(&g->base, (int)g->active, NULL);
}

static int ioctl_reset(struct agrabber *g)
{
    /* Owner 0 means nobody captures; that case and a capture held under another token, such as a
       PCM stream's, are both refused. */
    if (!g->owner || g->owner != caller_token())
        return -EPERM;
    return agrabber_perform_io(reset_io, g, NULL);
}

static int ioctl_formats(struct agrabber *g, KestrelAudioFormats *out)
{
    struct aformat *list = NULL;
    int n;

    /* Cleared first, so that a failing return leaves a count of 0 in the payload. */
    out->count = 0;
    if (!g->codec || !g->codec->desc->get_formats)
        return -EFAULT;
    n = g->codec->desc->get_formats(g->codec, &list);
    if (n < 0)
        return n;
    /* A longer list is cut to its first KESTREL_AUDIO_FORMATS_MAX entries, which keeps the loop
       inside the payload's array. */
    out->count = (u32)min(n, KESTREL_AUDIO_FORMATS_MAX);
    for (u32 i = 0; i < out->count; i++) {
        out->formats[i].channels = list[i].channels;
        out->formats[i].rate = list[i].rate;
        out->formats[i].format = list[i].format;
    }
    /* The codec hands the list over, so it is freed here once it has been copied. */
    kfree(list);
    return 0;
}

/* The four audio commands run under the grabber lock; those that use the payload check its size
   before taking it. */
int agrabber_ioctl(struct agrabber *g, unsigned int cmd, void *payload, u32 size)
{
    int rc;

    switch (cmd) {
    case KESTREL_IOC_AUDIO_START:
        if (size < sizeof(struct aformat))
            return -EINVAL;
        os_lock_lock(g->base.lock);
        rc = agrabber_start_task(g, payload);
        os_lock_unlock(g->base.lock);
        return rc;
    case KESTREL_IOC_AUDIO_STOP:
        os_lock_lock(g->base.lock);
        rc = agrabber_stop(g, caller_token());
        os_lock_unlock(g->base.lock);
        return rc;
    case KESTREL_IOC_AUDIO_RESET:
        os_lock_lock(g->base.lock);
        rc = ioctl_reset(g);
        os_lock_unlock(g->base.lock);
        return rc;
    case KESTREL_IOC_AUDIO_FORMATS:
        if (size < sizeof(KestrelAudioFormats))
            return -EINVAL;
        os_lock_lock(g->base.lock);
        rc = ioctl_formats(g, payload);
        os_lock_unlock(g->base.lock);
        return rc;
    }
    /* The base handler is entered without the grabber lock. */
    return grabber_common_ioctl(&g->base, cmd, payload, size);
}

int agrabber_ioctl_fn(struct grabber *grabber, unsigned int cmd, void *payload, u32 size)
{
    return agrabber_ioctl(agrabber_of(grabber), cmd, payload, size);
}

/* The record carries both question and answer: for volume and mute, word 0 names the channel and
   word 1 receives the value. */
int agrabber_get_property(struct agrabber *g, CapkitProperty *record)
{
    s32 *v = record->value.words;

    switch (record->id) {
    case AGRABBER_KEY_VOLUME_RANGE:
        if (!g->codec)
            return -EFAULT;
        v[0] = g->codec->desc->volume_min;
        v[1] = g->codec->desc->volume_max;
        v[2] = g->codec->desc->volume_step;
        return 0;
    case AGRABBER_KEY_VOLUME:
        return agrabber_get_volume(g, v[0], (u32 *)&v[1]);
    case AGRABBER_KEY_MUTE:
        return agrabber_get_mute(g, v[0], (u32 *)&v[1]);
    case AGRABBER_KEY_MODE:
        /* The mode is written directly over the record's value bytes. */
        return agrabber_detect_mode(g, (struct amode *)record->value.bytes);
    }
    return grabber_common_get_property(&g->base, record);
}

int agrabber_get_property_fn(struct grabber *grabber, CapkitProperty *record)
{
    return agrabber_get_property(agrabber_of(grabber), record);
}

/* Word 0 is the channel and word 1 the new value. The volume range and the mode have no case here,
   so setting them goes to the base. */
int agrabber_set_property(struct agrabber *g, CapkitProperty *record)
{
    s32 *v = record->value.words;

    switch (record->id) {
    case AGRABBER_KEY_VOLUME:
        return agrabber_set_volume(g, v[0], v[1]);
    case AGRABBER_KEY_MUTE:
        return agrabber_set_mute(g, v[0], v[1]);
    }
    return grabber_common_set_property(&g->base, record);
}

int agrabber_set_property_fn(struct grabber *grabber, CapkitProperty *record)
{
    return agrabber_set_property(agrabber_of(grabber), record);
}

/* The cards' device files, as /dev/snd has them: controlC<card> and
 * pcmC<card>D<device>c (or p), on ALSA's major with its fixed minors, in the
 * class "sound". Their ioctls are the ones alsa-lib's hw plugin issues;
 * records come and go through the caller's memory. No mmap of the status
 * and control pages (alsa-lib then keeps them with SYNC_PTR); the PCM file
 * polls as the kernel's, the control file has no poll (no events come). */
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/fs.h>
#include <linux/device.h>
#include <linux/uaccess.h>
#include <linux/vmalloc.h>
#include <linux/timekeeping.h>
#include "sound.h"

/* Gives each registered card its device files and turns system calls on them into calls on the
   card and its PCM streams. The first card brings up the major and the class, and the last takes
   them down. snd_open picks the control or PCM operations by minor and hands the file over to
   them. Their ioctls copy the caller's record in, call the ksim_snd functions and copy the result
   back. A control file holds a card reference and a PCM file an open stream, until release. */
#define SOUND_MAJOR 116
/* Card n owns minors n * 32 to n * 32 + 31. Capture on device 2 of card 1 is 32 + 24 + 2 = 58. */
#define MINORS_PER_CARD 32
#define MINOR_CONTROL 0
#define MINOR_PLAYBACK 16
#define MINOR_CAPTURE 24
/* The room between the playback and capture bases, and from the capture base to the end of the
   card's range. Raising it alone would make them run into each other. */
#define PCM_DEVICES 8

/* A read blocked for frames gives up after this long, as the kernel's does. */
#define READ_TIMEOUT_MS 10000

struct ctl_file {
    struct snd_card *card;
};

struct pcm_file {
    struct ksim_snd_pcm *stream;
    int card, device, dir;
};

/* Guards node_cards, sound_class and each card's nodes flag. card.c calls in after it has dropped
   cards_mutex. */
static DEFINE_MUTEX(nodes_mutex);
static struct class *sound_class;
static int node_cards; /* cards with nodes; the major and class live while any has */

/* ---- the control file */

static int ctl_open(struct inode *inode, struct file *file)
{
    struct ctl_file *cf;
    /* Finds only registered cards not yet disconnected. The reference it takes passes to cf. */
    struct snd_card *card = ksim_snd_card_get((int)(iminor(inode) / MINORS_PER_CARD));

    if (!card)
        return -ENODEV;
    cf = kzalloc(sizeof(*cf), GFP_KERNEL);
    if (!cf) {
        ksim_snd_card_put(card);
        return -ENOMEM;
    }
    cf->card = card; /* held until the release, as the kernel holds an open card */
    file->private_data = cf;
    return 0;
}

static int ctl_release(struct inode *inode, struct file *file)
{
    struct ctl_file *cf = file->private_data;
    /* This may be the last reference of a released card, in which case the card is freed here. */
    ksim_snd_card_put(cf->card);
    kfree(cf);
    return 0;
}

/* A nonzero numid wins and is not looked up here. With 0 the element is found by interface,
   device, name and index, and the result is a negative error if there is none. */
static int ctl_numid(int card, const struct snd_ctl_elem_id *id)
{
    char name[SNDRV_CTL_ELEM_ID_NAME_MAXLEN + 1];
    if (id->numid)
        return (int)id->numid;
    /* The caller's name may fill its field with no terminator, so one is added in the extra byte. */
    memcpy(name, id->name, SNDRV_CTL_ELEM_ID_NAME_MAXLEN);
    name[SNDRV_CTL_ELEM_ID_NAME_MAXLEN] = 0;
    return ksim_snd_ctl_find(card, id->iface, id->device, name, id->index);
}

static void ctl_id_out(struct snd_ctl_elem_id *id, const struct ksim_snd_ctl_id *k)
{
    /* The whole struct goes to the caller, so the bytes past the name and any padding must be zero
       and not old stack contents. */
    memset(id, 0, sizeof(*id));
    id->numid = k->numid;
    id->iface = k->iface;
    id->device = k->device;
    id->subdevice = k->subdevice;
    id->index = k->index;
    strlcpy((char *)id->name, k->name, sizeof id->name);
}

static long ctl_card_info(int number, void __user *arg)
{
    struct ksim_snd_card_info k;
    struct snd_ctl_card_info *info;
    long err = ksim_snd_card_get_info(number, &k);

    if (err)
        return err;
    info = kzalloc(sizeof(*info), GFP_KERNEL);
    if (!info)
        return -ENOMEM;
    info->card = k.number;
    strlcpy((char *)info->id, k.id, sizeof info->id);
    strlcpy((char *)info->driver, k.driver, sizeof info->driver);
    strlcpy((char *)info->name, k.shortname, sizeof info->name);
    strlcpy((char *)info->longname, k.longname, sizeof info->longname);
    strlcpy((char *)info->mixername, k.mixername, sizeof info->mixername);
    err = copy_to_user(arg, info, sizeof(*info)) ? -EFAULT : 0;
    kfree(info);
    return err;
}

/* count is the card's total and used the number of ids written, so a caller can ask with space 0
   first to learn how much room it needs. With 10 elements, offset 8 and space 4, the ids at 8 and
   9 are written, used is 2 and count 10. */
static long ctl_elem_list(int card, struct snd_ctl_elem_list __user *arg)
{
    struct snd_ctl_elem_list list;
    struct ksim_snd_ctl_id k;
    struct snd_ctl_elem_id id;
    int count = ksim_snd_ctl_count(card);

    if (count < 0)
        return count;
    if (copy_from_user(&list, arg, sizeof list))
        return -EFAULT;
    list.used = 0;
    list.count = (unsigned)count;
    for (unsigned i = 0; i < list.space && list.offset + i < (unsigned)count; i++) {
        int err = ksim_snd_ctl_list(card, (int)(list.offset + i), &k);
        if (err)
            return err;
        ctl_id_out(&id, &k);
        if (copy_to_user(list.pids + i, &id, sizeof id))
            return -EFAULT;
        list.used++;
    }
    return copy_to_user(arg, &list, sizeof list) ? -EFAULT : 0;
}

/* The record works both ways: the id and the enumerated item come in, and the element's full id,
   type and limits go out. */
static long ctl_elem_info(int card, void __user *arg)
{
    struct snd_ctl_elem_info *info = kzalloc(sizeof(*info), GFP_KERNEL);
    struct ksim_snd_ctl_info *k = kzalloc(sizeof(*k), GFP_KERNEL);
    long err = -ENOMEM;
    int numid;

    if (!info || !k)
        goto out;
    err = -EFAULT;
    if (copy_from_user(info, arg, sizeof(*info)))
        goto out;
    numid = ctl_numid(card, &info->id);
    err = numid < 0 ? numid : ksim_snd_ctl_get_info(card, (unsigned)numid, info->value.enumerated.item, k);
    if (err)
        goto out;
    /* Saved because the record is cleared before it is filled in again. */
    unsigned item = info->value.enumerated.item;
    memset(info, 0, sizeof(*info));
    ctl_id_out(&info->id, &k->id);
    info->type = k->type;
    info->access = k->access;
    info->count = k->count;
    switch (k->type) {
    case SNDRV_CTL_ELEM_TYPE_BOOLEAN:
    case SNDRV_CTL_ELEM_TYPE_INTEGER:
        info->value.integer.min = (long)k->min;
        info->value.integer.max = (long)k->max;
        info->value.integer.step = (long)k->step;
        break;
    case SNDRV_CTL_ELEM_TYPE_INTEGER64:
        info->value.integer64.min = k->min;
        info->value.integer64.max = k->max;
        info->value.integer64.step = k->step;
        break;
    case SNDRV_CTL_ELEM_TYPE_ENUMERATED:
        info->value.enumerated.items = k->items;
        info->value.enumerated.item = item;
        strlcpy(info->value.enumerated.name, k->item_name, sizeof info->value.enumerated.name);
        break;
    }
    err = copy_to_user(arg, info, sizeof(*info)) ? -EFAULT : 0;
out:
    kfree(k);
    kfree(info);
    return err;
}

static long ctl_elem_value(int card, void __user *arg, int write)
{
    struct snd_ctl_elem_value *value = kzalloc(sizeof(*value), GFP_KERNEL);
    struct ksim_snd_ctl_value *k = kzalloc(sizeof(*k), GFP_KERNEL);
    struct ksim_snd_ctl_info *info = kzalloc(sizeof(*info), GFP_KERNEL);
    long err = -ENOMEM;
    int numid;

    if (!value || !k || !info)
        goto out;
    BUILD_BUG_ON(sizeof(k->value) != sizeof(value->value));
    err = -EFAULT;
    if (copy_from_user(value, arg, sizeof(*value)))
        goto out;
    numid = ctl_numid(card, &value->id);
    /* The info call fails for a numid that doesn't exist before the driver's get or put can run.
       It also gives the full id to send back when the caller named only a numid. */
    err = numid < 0 ? numid : ksim_snd_ctl_get_info(card, (unsigned)numid, 0, info);
    if (err)
        goto out;
    if (write) {
        memcpy(&k->value, &value->value, sizeof(k->value));
        err = ksim_snd_ctl_write(card, (unsigned)numid, k);
    } else {
        err = ksim_snd_ctl_read(card, (unsigned)numid, k);
        memcpy(&value->value, &k->value, sizeof(value->value));
    }
    /* A positive result from put counts as success, and the ioctl then returns 0. */
    if (err < 0)
        goto out;
    ctl_id_out(&value->id, &info->id);
    err = copy_to_user(arg, value, sizeof(*value)) ? -EFAULT : 0;
out:
    kfree(info);
    kfree(k);
    kfree(value);
    return err;
}

/* What snd_pcm_info says of one substream of a card's PCM. */
static void pcm_info_fill(struct snd_pcm_info *info, int card, unsigned subdevice,
                          const struct ksim_snd_pcm_info *k)
{
    memset(info, 0, sizeof(*info));
    info->card = card;
    info->device = (unsigned)k->device;
    info->subdevice = subdevice;
    info->stream = k->stream;
    strlcpy((char *)info->id, k->id, sizeof info->id);
    strlcpy((char *)info->name, k->name, sizeof info->name);
    strlcpy((char *)info->subname, k->subname, sizeof info->subname);
    info->dev_class = SNDRV_PCM_CLASS_GENERIC;
    info->subdevices_count = (unsigned)k->subdevices;
    info->subdevices_avail = (unsigned)k->subdevices_avail;
}

static long ctl_pcm_info(int card, struct snd_pcm_info __user *arg)
{
    struct snd_pcm_info *info = kzalloc(sizeof(*info), GFP_KERNEL);
    struct ksim_snd_pcm_info k;
    long err = -ENOMEM;

    if (!info)
        return err;
    err = -EFAULT;
    if (copy_from_user(info, arg, sizeof(*info)))
        goto out;
    err = ksim_snd_pcm_get_info(card, (int)info->device, info->stream, &k);
    if (err)
        goto out;
    if (info->subdevice >= (unsigned)k.subdevices) {
        err = -ENXIO;
        goto out;
    }
    /* pcm_info_fill clears info, but the subdevice is passed by value and so is read before that. */
    pcm_info_fill(info, card, info->subdevice, &k);
    err = copy_to_user(arg, info, sizeof(*info)) ? -EFAULT : 0;
out:
    kfree(info);
    return err;
}

static long ctl_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    struct ctl_file *cf = file->private_data;
    void __user *argp = (void __user *)arg;
    int card = cf->card->number;
    int v;

    /* The open file keeps the card in memory but not its number, which is free for a new card
       after the disconnect. The helpers below look the card up by number, so without this check an
       old file could reach the new card. */
    if (ksim_snd_card_gone(cf->card))
        return -ENODEV;
    switch (cmd) {
    case SNDRV_CTL_IOCTL_PVERSION:
        return put_user(SNDRV_CTL_VERSION, (int __user *)argp) ? -EFAULT : 0;
    case SNDRV_CTL_IOCTL_CARD_INFO:
        return ctl_card_info(card, argp);
    case SNDRV_CTL_IOCTL_ELEM_LIST:
        return ctl_elem_list(card, argp);
    case SNDRV_CTL_IOCTL_ELEM_INFO:
        return ctl_elem_info(card, argp);
    case SNDRV_CTL_IOCTL_ELEM_READ:
        return ctl_elem_value(card, argp, 0);
    case SNDRV_CTL_IOCTL_ELEM_WRITE:
        return ctl_elem_value(card, argp, 1);
    case SNDRV_CTL_IOCTL_SUBSCRIBE_EVENTS:
        /* No events are sent: a query says none are subscribed. */
        if (get_user(v, (int __user *)argp))
            return -EFAULT;
        /* Only a negative argument is a query and gets an answer. Any other is a request to
           subscribe or unsubscribe, accepted without effect. */
        return v < 0 ? (put_user(0, (int __user *)argp) ? -EFAULT : 0) : 0;
    case SNDRV_CTL_IOCTL_PCM_NEXT_DEVICE:
        if (get_user(v, (int __user *)argp))
            return -EFAULT;
        /* The same int carries the caller's device number in and the next one out, so a client
           walks the devices by repeating the call. */
        v = ksim_snd_pcm_next_device(card, v);
        return put_user(v, (int __user *)argp) ? -EFAULT : 0;
    case SNDRV_CTL_IOCTL_PCM_INFO:
        return ctl_pcm_info(card, argp);
    case SNDRV_CTL_IOCTL_PCM_PREFER_SUBDEVICE:
        /* A PCM open takes the first free substream whatever the preference. */
        return get_user(v, (int __user *)argp) ? -EFAULT : 0;
    case SNDRV_CTL_IOCTL_POWER_STATE:
        return put_user(0, (int __user *)argp) ? -EFAULT : 0; /* D0 */
    }
    return -ENOTTY;
}

static const struct file_operations ctl_fops = {
    .open = ctl_open,
    .release = ctl_release,
    .unlocked_ioctl = ctl_ioctl,
    .llseek = no_llseek,
};

/* ---- the PCM file */

static int pcm_open(struct inode *inode, struct file *file)
{
    unsigned minor = iminor(inode) % MINORS_PER_CARD;
    struct pcm_file *pf = kzalloc(sizeof(*pf), GFP_KERNEL);
    int err;

    if (!pf)
        return -ENOMEM;
    pf->card = (int)(iminor(inode) / MINORS_PER_CARD);
    /* For minor 58, 58 % 32 = 26 is past the capture base, so it is capture on device 2 of card 1.
       snd_open sends only minors from the playback base up here, so the subtraction can't go below
       0. */
    pf->dir = minor >= MINOR_CAPTURE ? SNDRV_PCM_STREAM_CAPTURE : SNDRV_PCM_STREAM_PLAYBACK;
    pf->device = (int)(minor - (pf->dir == SNDRV_PCM_STREAM_CAPTURE ? MINOR_CAPTURE : MINOR_PLAYBACK));
    err = ksim_snd_pcm_open(pf->card, pf->device, pf->dir, &pf->stream);
    if (err) {
        kfree(pf);
        /* To the caller of open both errors mean that nothing is behind the node; others pass
           unchanged. */
        return err == -ENXIO || err == -ENOENT ? -ENODEV : err;
    }
    file->private_data = pf;
    return 0;
}

static int pcm_release(struct inode *inode, struct file *file)
{
    struct pcm_file *pf = file->private_data;
    ksim_snd_pcm_close(pf->stream);
    kfree(pf);
    return 0;
}

/* Unlike the control file's version this reads nothing from the caller: the open stream says which
   device, direction and substream are meant. */
static long pcm_info(struct pcm_file *pf, struct snd_pcm_info __user *arg)
{
    struct snd_pcm_info *info = kzalloc(sizeof(*info), GFP_KERNEL);
    struct ksim_snd_pcm_info k;
    long err;

    if (!info)
        return -ENOMEM;
    err = ksim_snd_pcm_get_info(pf->card, pf->device, pf->dir, &k);
    if (!err) {
        pcm_info_fill(info, pf->card, (unsigned)pf->stream->substream->number, &k);
        err = copy_to_user(arg, info, sizeof(*info)) ? -EFAULT : 0;
    }
    kfree(info);
    return err;
}

/* set chooses between fixing the parameters and only narrowing them. The stream changes params in
   place, and they go back to the caller only if it succeeds. */
static long pcm_hw_params(struct pcm_file *pf, void __user *arg, int set)
{
    struct snd_pcm_hw_params *params = kmalloc(sizeof(*params), GFP_KERNEL);
    long err;

    if (!params)
        return -ENOMEM;
    if (copy_from_user(params, arg, sizeof(*params))) {
        kfree(params);
        return -EFAULT;
    }
    err = set ? ksim_snd_pcm_set_params(pf->stream, params) : ksim_snd_pcm_refine_params(pf->stream, params);
    if (!err && copy_to_user(arg, params, sizeof(*params)))
        err = -EFAULT;
    kfree(params);
    return err;
}

static long pcm_sw_params(struct pcm_file *pf, void __user *arg)
{
    struct snd_pcm_sw_params params;
    long err;

    if (copy_from_user(&params, arg, sizeof params))
        return -EFAULT;
    err = ksim_snd_pcm_sw_params(pf->stream, &params);
    if (!err && copy_to_user(arg, &params, sizeof params))
        err = -EFAULT;
    return err;
}

/* A time of ksim's clock as the caller reads its own clock of the stream's
 * type: ksim's clock is virtual, so the caller's clock would make nothing
 * of it (arecord measures an overrun from the trigger time). */
static struct timespec user_ts(int type, s64 ns)
{
    return ns_to_timespec(host_user_time_ns(type, ns));
}

static long pcm_status(struct pcm_file *pf, void __user *arg)
{
    struct ksim_snd_pcm_status k;
    struct snd_pcm_status st;
    long err = ksim_snd_pcm_get_status(pf->stream, &k);

    if (err)
        return err;
    /* The record goes out whole, so its reserved and padding bytes must not carry stack contents. */
    memset(&st, 0, sizeof st);
    st.state = k.state;
    st.tstamp = user_ts(k.tstamp_type, ktime_get_ns());
    /* Zero means there is no trigger time. Converting it would make one up, so the field stays
       zero. */
    if (k.trigger_ns)
        st.trigger_tstamp = user_ts(k.tstamp_type, k.trigger_ns);
    st.appl_ptr = k.appl_ptr;
    st.hw_ptr = k.hw_ptr;
    st.avail = k.avail;
    st.avail_max = k.avail_max;
    /* Captured frames not read yet: the capture's delay. */
    if (k.state == SNDRV_PCM_STATE_RUNNING || k.state == SNDRV_PCM_STATE_DRAINING)
        st.delay = (snd_pcm_sframes_t)k.avail;
    return copy_to_user(arg, &st, sizeof st) ? -EFAULT : 0;
}

/* DELAY and HWSYNC: the pointer brought up to date, in the states that
 * have one. */
static long pcm_delay(struct pcm_file *pf, snd_pcm_sframes_t *delay)
{
    struct ksim_snd_pcm_status k;
    long err = ksim_snd_pcm_get_status(pf->stream, &k);

    if (err)
        return err;
    /* PREPARED counts here, though pcm_status leaves its delay 0 in that state. An overrun is
       -EPIPE, which tells the client to prepare the stream again. */
    switch (k.state) {
    case SNDRV_PCM_STATE_RUNNING:
    case SNDRV_PCM_STATE_DRAINING:
    case SNDRV_PCM_STATE_PREPARED:
        *delay = (snd_pcm_sframes_t)k.avail;
        return 0;
    case SNDRV_PCM_STATE_XRUN:
        return -EPIPE;
    }
    return -EBADFD;
}

/* One record in both directions: the stream works on sp in place, and the caller sees the result
   only if that succeeds. */
static long pcm_sync_ptr(struct pcm_file *pf, void __user *arg)
{
    struct snd_pcm_sync_ptr sp;
    long err;

    if (copy_from_user(&sp, arg, sizeof sp))
        return -EFAULT;
    err = ksim_snd_pcm_sync_ptr(pf->stream, &sp);
    if (!err && copy_to_user(arg, &sp, sizeof sp))
        err = -EFAULT;
    return err;
}

/* The frames asked for in, the frames moved (or the error) back. */
static long pcm_move(struct pcm_file *pf, snd_pcm_uframes_t __user *arg, int back)
{
    snd_pcm_uframes_t frames;
    long moved;

    /* Writing 0 first proves the address writable before the stream moves; otherwise a bad pointer
       would show only after the move. */
    if (get_user(frames, arg) || put_user(0, arg))
        return -EFAULT;
    moved = back ? ksim_snd_pcm_rewind(pf->stream, frames) : ksim_snd_pcm_forward(pf->stream, frames);
    if (put_user((snd_pcm_sframes_t)moved, (snd_pcm_sframes_t __user *)arg))
        return -EFAULT;
    /* The count goes back through arg, not the return value: 60 frames moved writes 60 and returns
       0, while an error is both written and returned. */
    return moved < 0 ? moved : 0;
}

/* Reads through a buffer of the kernel's, a buffer's worth at a time. */
static long pcm_readi(struct pcm_file *pf, struct file *file, struct snd_xferi __user *arg)
{
    struct ksim_snd_pcm_status k;
    struct snd_xferi x;
    snd_pcm_sframes_t done = 0;
    long err;
    int nonblock = (ksim_file_flags(file) & O_NONBLOCK) != 0;

    if (copy_from_user(&x, arg, sizeof x))
        return -EFAULT;
    err = ksim_snd_pcm_get_status(pf->stream, &k);
    if (err)
        return err;
    /* The state is checked before the direction, so a playback stream not set up yet gives -EBADFD
       and one that is gives -EINVAL. */
    if (k.state == SNDRV_PCM_STATE_OPEN)
        return -EBADFD;
    if (pf->dir != SNDRV_PCM_STREAM_CAPTURE)
        return -EINVAL;
    size_t frame_bytes = k.frame_bits / 8;
    /* Capped at the stream's buffer, so a huge request doesn't need a huge allocation. With a
       buffer of 4096, 10000 frames are read as 4096, 4096 and 1808. A request for 0 allocates
       nothing and skips the loop. */
    unsigned long chunk = min_t(unsigned long, x.frames, k.buffer_size);
    char *buf = chunk ? vmalloc(chunk * frame_bytes) : NULL;
    if (chunk && !buf)
        return -ENOMEM;
    while ((unsigned long)done < x.frames) {
        unsigned long want = min_t(unsigned long, x.frames - (unsigned long)done, chunk);
        /* The timeout is for each buffer's worth, not for the whole request. */
        long n = ksim_snd_pcm_read(pf->stream, buf, want, nonblock ? 0 : READ_TIMEOUT_MS);
        /* For a nonblocking file -EIO from the read becomes -EAGAIN, the usual answer when nothing
           is ready yet. */
        if (n == -EIO && nonblock)
            n = -EAGAIN;
        if (n <= 0) {
            /* Frames already delivered win over a later error: 4096 frames and then a failure give
               4096, and err stays 0. */
            if (!done)
                err = n;
            break;
        }
        if (copy_to_user((char __user *)x.buf + (size_t)done * frame_bytes, buf, (size_t)n * frame_bytes)) {
            err = -EFAULT;
            break;
        }
        done += n;
        /* A short read ends the call with what there is, instead of waiting again for the rest. */
        if ((unsigned long)n < want)
            break;
    }
    vfree(buf);
    /* The result field holds the error too when nothing was read. A copy fault is reported there
       even after earlier chunks were delivered. */
    if (err < 0 && err != -EFAULT)
        done = err;
    if (put_user(err == -EFAULT ? (snd_pcm_sframes_t)-EFAULT : done, &arg->result))
        return -EFAULT;
    return err < 0 ? err : 0;
}

static long pcm_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    struct pcm_file *pf = file->private_data;
    void __user *argp = (void __user *)arg;
    snd_pcm_sframes_t delay;
    long err;
    int v;

    switch (cmd) {
    case SNDRV_PCM_IOCTL_PVERSION:
        return put_user(SNDRV_PCM_VERSION, (int __user *)argp) ? -EFAULT : 0;
    case SNDRV_PCM_IOCTL_INFO:
        return pcm_info(pf, argp);
    case SNDRV_PCM_IOCTL_TSTAMP:
        if (get_user(v, (int __user *)argp))
            return -EFAULT;
        /* The mode is checked but not stored: pcm_status fills in the current time whichever is
           chosen. */
        return v < 0 || v > SNDRV_PCM_TSTAMP_ENABLE ? -EINVAL : 0;
    case SNDRV_PCM_IOCTL_TTSTAMP:
        if (get_user(v, (int __user *)argp))
            return -EFAULT;
        return ksim_snd_pcm_set_tstamp_type(pf->stream, v);
    case SNDRV_PCM_IOCTL_HW_REFINE:
        return pcm_hw_params(pf, argp, 0);
    case SNDRV_PCM_IOCTL_HW_PARAMS:
        return pcm_hw_params(pf, argp, 1);
    case SNDRV_PCM_IOCTL_HW_FREE:
        return ksim_snd_pcm_hw_free(pf->stream);
    case SNDRV_PCM_IOCTL_SW_PARAMS:
        return pcm_sw_params(pf, argp);
    case SNDRV_PCM_IOCTL_STATUS:
        return pcm_status(pf, argp);
    case SNDRV_PCM_IOCTL_DELAY:
        err = pcm_delay(pf, &delay);
        if (err)
            return err;
        return put_user(delay, (snd_pcm_sframes_t __user *)argp) ? -EFAULT : 0;
    case SNDRV_PCM_IOCTL_HWSYNC:
        /* Only the updated pointer and the state's error matter here, so the delay is thrown away. */
        return pcm_delay(pf, &delay);
    case SNDRV_PCM_IOCTL_SYNC_PTR:
        return pcm_sync_ptr(pf, argp);
    case SNDRV_PCM_IOCTL_PREPARE:
        return ksim_snd_pcm_prepare(pf->stream);
    case SNDRV_PCM_IOCTL_START:
        return ksim_snd_pcm_start(pf->stream);
    case SNDRV_PCM_IOCTL_DROP:
        return ksim_snd_pcm_drop(pf->stream);
    case SNDRV_PCM_IOCTL_DRAIN:
        return ksim_snd_pcm_drain(pf->stream);
    case SNDRV_PCM_IOCTL_REWIND:
    case SNDRV_PCM_IOCTL_FORWARD:
        return pcm_move(pf, argp, cmd == SNDRV_PCM_IOCTL_REWIND);
    case SNDRV_PCM_IOCTL_READI_FRAMES:
        return pcm_readi(pf, file, argp);
    }
    return -ENOTTY;
}

static unsigned int pcm_poll(struct file *file, poll_table *wait)
{
    struct pcm_file *pf = file->private_data;
    return ksim_snd_pcm_poll(pf->stream, file, wait);
}

static const struct file_operations pcm_fops = {
    .open = pcm_open,
    .release = pcm_release,
    .poll = pcm_poll,
    .unlocked_ioctl = pcm_ioctl,
    .llseek = no_llseek,
};

/* ---- the major: one region, the minor chooses the kind */

static int snd_open(struct inode *inode, struct file *file)
{
    unsigned minor = iminor(inode) % MINORS_PER_CARD;

    /* Minors 1 to 15 have no kind and give -ENODEV. Replacing f_op sends later calls on this file
       straight to the chosen table. */
    if (minor == MINOR_CONTROL)
        file->f_op = &ctl_fops;
    else if (minor >= MINOR_PLAYBACK)
        file->f_op = &pcm_fops;
    else
        return -ENODEV;
    /* The kernel has already made its one open call, to snd_open, so the chosen table's open has
       to be called by hand. */
    return file->f_op->open(inode, file);
}

static const struct file_operations snd_fops = {
    .open = snd_open,
    .llseek = no_llseek,
};

/* Puts the nodes in the snd directory, so controlC0 becomes /dev/snd/controlC0. The string is
   allocated for the device core, which frees it. mode is NULL when only the name is wanted. */
static char *sound_devnode(struct device *dev, umode_t *mode)
{
    if (mode)
        *mode = 0660;
    return kasprintf(GFP_KERNEL, "snd/%s", dev_name(dev));
}

/* Called with nodes_mutex held, for a card counted in node_cards. It tries all 32 minors since no
   record is kept of which were made, so it also cleans up when ksim_snd_nodes_add stops halfway. */
static void nodes_remove_locked(struct snd_card *card)
{
    for (unsigned m = 0; m < MINORS_PER_CARD; m++)
        device_destroy(sound_class, MKDEV(SOUND_MAJOR, (unsigned)card->number * MINORS_PER_CARD + m));
    if (--node_cards == 0) {
        class_destroy(sound_class);
        sound_class = NULL;
        unregister_chrdev(SOUND_MAJOR, "alsa");
    }
}

static int node_add(struct snd_card *card, unsigned minor, const char *name)
{
    struct device *dev = device_create(sound_class, card->dev,
                                       MKDEV(SOUND_MAJOR, (unsigned)card->number * MINORS_PER_CARD + minor), NULL,
                                       "%s", name);
    return IS_ERR(dev) ? (int)PTR_ERR(dev) : 0;
}

int ksim_snd_nodes_add(struct snd_card *card)
{
    struct snd_device *dev;
    char name[32];
    int err = 0;

    mutex_lock(&nodes_mutex);
    if (node_cards++ == 0) {
        err = register_chrdev(SOUND_MAJOR, "alsa", &snd_fops);
        if (err < 0) {
            /* Here and below the failure is undone step by step, as nodes_remove_locked needs a
               class, and there is none yet. */
            node_cards--;
            goto out;
        }
        sound_class = class_create(NULL, "sound");
        if (IS_ERR(sound_class)) {
            err = (int)PTR_ERR(sound_class);
            sound_class = NULL;
            unregister_chrdev(SOUND_MAJOR, "alsa");
            node_cards--;
            goto out;
        }
        /* Set before the first device is created, so that every node gets its path from it. */
        sound_class->devnode = sound_devnode;
    }
    snprintf(name, sizeof name, "controlC%d", card->number);
    err = node_add(card, MINOR_CONTROL, name);
    list_for_each_entry(dev, &card->devices, list) {
        /* Only a PCM's device_data is a snd_pcm. For other types the pointer is not followed,
           because the type test below comes first. */
        struct snd_pcm *pcm = dev->device_data;
        if (err < 0)
            break;
        if (dev->type != SNDRV_DEV_PCM || !pcm->ksim_registered)
            continue;
        /* Playback on device 8 would get 16 + 8 = 24, the minor of capture device 0. Such a PCM
           goes without a node, and the card's other nodes are still made. */
        if (pcm->device < 0 || pcm->device >= PCM_DEVICES) {
            printk(KERN_WARNING "ALSA: card %d: PCM device %d has no minor\n", card->number, pcm->device);
            continue;
        }
        for (int stream = 0; stream <= SNDRV_PCM_STREAM_LAST && err >= 0; stream++) {
            /* A direction without substreams gets no node, so a capture-only device 0 of card 0
               has just pcmC0D0c. */
            if (!pcm->streams[stream].substream_count)
                continue;
            snprintf(name, sizeof name, "pcmC%dD%d%c", card->number, pcm->device,
                     stream == SNDRV_PCM_STREAM_CAPTURE ? 'c' : 'p');
            err = node_add(card,
                           (unsigned)pcm->device + (stream == SNDRV_PCM_STREAM_CAPTURE ? MINOR_CAPTURE : MINOR_PLAYBACK),
                           name);
        }
    }
    /* All or nothing: one failed node takes down the card's others and its place in node_cards,
       and the flag stays unset. */
    if (err < 0)
        nodes_remove_locked(card);
    else
        card->ksim->nodes = 1;
out:
    mutex_unlock(&nodes_mutex);
    return err < 0 ? err : 0;
}

/* snd_card_disconnect calls this for a card that was never registered too. The flag keeps such a
   card from lowering node_cards, which could take the class away from cards still using it. */
void ksim_snd_nodes_remove(struct snd_card *card)
{
    mutex_lock(&nodes_mutex);
    if (card->ksim->nodes)
        nodes_remove_locked(card);
    card->ksim->nodes = 0;
    mutex_unlock(&nodes_mutex);
}

/* Controls: the card's control device, adding controls, and their info,
 * get and put as a client calls them. */
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/rwsem.h>
#include "sound.h"

/* Builds controls from driver templates, keeps them on the card, and lets clients list, find, read
   and write them. Each added control takes a run of numids, one per element, and clients name an
   element by card number and numid. A client call takes a card reference, locks controls_rwsem,
   finds the control and runs the driver's callback if it needs one, then lets go of both. The lock
   is held across info, get and put, so these must not call snd_ctl_add for the same card. */
struct snd_kcontrol *snd_ctl_new1(const struct snd_kcontrol_new *ncontrol, void *private_data)
{
    struct snd_kcontrol *kctl;
    unsigned int count, access;

    if (!ncontrol || !ncontrol->info)
        return NULL;
    /* Zero in the template means the default: one element, and read and write access. Access bits
       outside the mask below are dropped. */
    count = ncontrol->count ? ncontrol->count : 1;
    access = ncontrol->access ? ncontrol->access : SNDRV_CTL_ELEM_ACCESS_READWRITE;
    access &= SNDRV_CTL_ELEM_ACCESS_READWRITE | SNDRV_CTL_ELEM_ACCESS_VOLATILE | SNDRV_CTL_ELEM_ACCESS_INACTIVE |
              SNDRV_CTL_ELEM_ACCESS_TLV_READWRITE | SNDRV_CTL_ELEM_ACCESS_TLV_COMMAND |
              SNDRV_CTL_ELEM_ACCESS_TLV_CALLBACK;
    /* One vd record per element follows the control in the same allocation, so elements have
       access bits of their own. */
    kctl = kzalloc(sizeof(*kctl) + count * sizeof(struct snd_kcontrol_volatile), GFP_KERNEL);
    if (!kctl) {
        printk(KERN_ERR "ALSA: Cannot allocate control instance\n");
        return NULL;
    }
    for (unsigned int i = 0; i < count; i++)
        kctl->vd[i].access = access;
    kctl->id.iface = ncontrol->iface;
    kctl->id.device = ncontrol->device;
    kctl->id.subdevice = ncontrol->subdevice;
    if (ncontrol->name) {
        strlcpy((char *)kctl->id.name, ncontrol->name, sizeof(kctl->id.name));
        if (strlen(ncontrol->name) >= sizeof(kctl->id.name))
            printk(KERN_WARNING "ALSA: Control name '%s' truncated to '%s'\n", ncontrol->name, kctl->id.name);
    }
    kctl->id.index = ncontrol->index;
    kctl->count = count;
    kctl->info = ncontrol->info;
    kctl->get = ncontrol->get;
    kctl->put = ncontrol->put;
    kctl->tlv.p = ncontrol->tlv.p;
    kctl->private_value = ncontrol->private_value;
    kctl->private_data = private_data;
    return kctl;
}
EXPORT_SYMBOL(snd_ctl_new1);

void snd_ctl_free_one(struct snd_kcontrol *kcontrol)
{
    if (!kcontrol)
        return;
    if (kcontrol->private_free)
        kcontrol->private_free(kcontrol);
    kfree(kcontrol);
}
EXPORT_SYMBOL(snd_ctl_free_one);

static int same_name(const struct snd_ctl_elem_id *a, const struct snd_ctl_elem_id *b)
{
    /* Index and numid are left out, as find_overlap compares index ranges itself. The bound on
       strncmp lets a name fill its whole field without a terminator. */
    return a->iface == b->iface && a->device == b->device && a->subdevice == b->subdevice &&
           !strncmp((const char *)a->name, (const char *)b->name, sizeof(a->name));
}

/* A control whose indices overlap [index, index + count) under the same name. */
static struct snd_kcontrol *find_overlap(struct snd_card *card, const struct snd_ctl_elem_id *id, unsigned count)
{
    struct snd_kcontrol *k;
    list_for_each_entry(k, &card->controls, list) {
        if (!same_name(&k->id, id))
            continue;
        /* Two ranges overlap when each starts before the other ends. A control at index 2 with 4
           elements covers 2 to 5, so index 5 clashes (2 < 6 and 5 < 6) and index 6 does not. */
        if (k->id.index < id->index + count && id->index < k->id.index + k->count)
            return k;
    }
    return NULL;
}

/* Takes over the control whatever the result: on failure it is freed here, so the caller must not
   touch or free it after an error. */
int snd_ctl_add(struct snd_card *card, struct snd_kcontrol *kcontrol)
{
    int err = -EINVAL;

    if (!kcontrol)
        return -EINVAL;
    if (!card || !kcontrol->info)
        goto error;
    /* Keeps index + count from wrapping, which find_overlap relies on. */
    if (kcontrol->id.index > UINT_MAX - kcontrol->count)
        goto error;
    down_write(&card->controls_rwsem);
    /* Checked under the same write lock as the insert, so two adds of one name can't both pass.
       The lock is dropped before the error path, where private_free runs. */
    if (find_overlap(card, &kcontrol->id, kcontrol->count)) {
        up_write(&card->controls_rwsem);
        if (card->dev)
            dev_err(card->dev, "control %i:%i:%i:%s:%i is already present\n", kcontrol->id.iface,
                    kcontrol->id.device, kcontrol->id.subdevice, kcontrol->id.name, kcontrol->id.index);
        err = -EBUSY;
        goto error;
    }
    list_add_tail(&kcontrol->list, &card->controls);
    card->controls_count += kcontrol->count;
    /* Numids run on from the last one given: after 4, a control of 3 elements gets 5, 6 and 7, and
       last_numid becomes 7. The first is 1, as the card starts zeroed, which leaves 0 free to mean
       that no numid was given. */
    kcontrol->id.numid = card->last_numid + 1;
    card->last_numid += kcontrol->count;
    up_write(&card->controls_rwsem);
    return 0;

error:
    snd_ctl_free_one(kcontrol);
    return err;
}
EXPORT_SYMBOL(snd_ctl_add);

int snd_ctl_boolean_mono_info(struct snd_kcontrol *kcontrol, struct snd_ctl_elem_info *uinfo)
{
    uinfo->type = SNDRV_CTL_ELEM_TYPE_BOOLEAN;
    uinfo->count = 1;
    uinfo->value.integer.min = 0;
    uinfo->value.integer.max = 1;
    return 0;
}
EXPORT_SYMBOL(snd_ctl_boolean_mono_info);

/* A helper for info callbacks. On entry item holds the choice the client asks about, and that
   choice's name is returned. An item past the end is pulled back to the last, so 7 out of 3
   becomes 2. names must have items entries. */
int snd_ctl_enum_info(struct snd_ctl_elem_info *info, unsigned int channels, unsigned int items,
                      const char *const names[])
{
    info->type = SNDRV_CTL_ELEM_TYPE_ENUMERATED;
    info->count = channels;
    info->value.enumerated.items = items;
    /* With no items there is no name to copy, and items - 1 would wrap. */
    if (!items)
        return 0;
    if (info->value.enumerated.item >= items)
        info->value.enumerated.item = items - 1;
    if (strlen(names[info->value.enumerated.item]) >= sizeof(info->value.enumerated.name))
        ksim_report("control item name '%s' is too long", names[info->value.enumerated.item]);
    strlcpy(info->value.enumerated.name, names[info->value.enumerated.item], sizeof(info->value.enumerated.name));
    return 0;
}
EXPORT_SYMBOL(snd_ctl_enum_info);

/* ---- the control device */

static int ctl_dev_free(struct snd_device *device)
{
    /* Run by card_do_free when the control device goes, so a control's private_free comes before
       the card's own. */
    struct snd_card *card = device->device_data;
    down_write(&card->controls_rwsem);
    while (!list_empty(&card->controls)) {
        struct snd_kcontrol *k = list_first_entry(&card->controls, struct snd_kcontrol, list);
        list_del(&k->list);
        card->controls_count -= k->count;
        snd_ctl_free_one(k);
    }
    up_write(&card->controls_rwsem);
    return 0;
}

static struct snd_device_ops ctl_dev_ops = {
    .dev_free = ctl_dev_free,
};

int ksim_snd_ctl_create(struct snd_card *card)
{
    return snd_device_new(card, SNDRV_DEV_CONTROL, card, &ctl_dev_ops);
}

/* ---- the test side */

/* The control holding numid, and the element's offset in it. Called with
 * controls_rwsem held. */
static struct snd_kcontrol *find_numid(struct snd_card *card, unsigned numid, unsigned *offset)
{
    struct snd_kcontrol *k;
    list_for_each_entry(k, &card->controls, list) {
        /* A control with numid 5 and 3 elements holds 7 at offset 2. The offset is left unset when
           nothing is found. */
        if (numid >= k->id.numid && numid < k->id.numid + k->count) {
            *offset = numid - k->id.numid;
            return k;
        }
    }
    return NULL;
}

static void element_id(struct ksim_snd_ctl_id *out, const struct snd_kcontrol *k, unsigned offset)
{
    memset(out, 0, sizeof(*out));
    out->numid = k->id.numid + offset;
    out->iface = k->id.iface;
    out->device = k->id.device;
    out->subdevice = k->id.subdevice;
    out->index = k->id.index + offset;
    strlcpy(out->name, (const char *)k->id.name, sizeof out->name);
}

/* Driver callbacks get the id of the element asked for, not of the control's first, so they can
   tell which one is meant. */
static void kernel_id(struct snd_ctl_elem_id *id, const struct snd_kcontrol *k, unsigned offset)
{
    *id = k->id;
    id->numid += offset;
    id->index += offset;
}

int ksim_snd_ctl_count(int number)
{
    struct snd_card *card = ksim_snd_card_get(number);
    int n;
    if (!card)
        return -ENODEV;
    down_read(&card->controls_rwsem);
    n = card->controls_count;
    up_read(&card->controls_rwsem);
    ksim_snd_card_put(card);
    return n;
}

/* The offset counts elements in the order the controls were added. With controls of 1 and 3
   elements, offset 2 passes the first, becomes 1 and gives the second control's element 1. Past
   the end it is -ENOENT. */
int ksim_snd_ctl_list(int number, int offset, struct ksim_snd_ctl_id *out)
{
    struct snd_card *card = ksim_snd_card_get(number);
    struct snd_kcontrol *k;
    int err = -ENOENT;
    if (!card)
        return -ENODEV;
    down_read(&card->controls_rwsem);
    list_for_each_entry(k, &card->controls, list) {
        if (offset >= 0 && (unsigned)offset < k->count) {
            element_id(out, k, (unsigned)offset);
            err = 0;
            break;
        }
        offset -= (int)k->count;
    }
    up_read(&card->controls_rwsem);
    ksim_snd_card_put(card);
    return err;
}

/* Returns the numid or a negative error. The id's subdevice stays 0, so only controls of subdevice
   0 match. */
int ksim_snd_ctl_find(int number, int iface, unsigned device, const char *name, unsigned index)
{
    struct snd_card *card = ksim_snd_card_get(number);
    struct snd_ctl_elem_id id = { .iface = iface, .device = device };
    struct snd_kcontrol *k;
    int numid = -ENOENT;
    if (!card)
        return -ENODEV;
    strlcpy((char *)id.name, name, sizeof id.name);
    id.index = index;
    down_read(&card->controls_rwsem);
    k = find_overlap(card, &id, 1);
    /* The match may hold several elements: with numid 10 at index 0, index 2 gives numid 12. */
    if (k)
        numid = (int)(k->id.numid + (index - k->id.index));
    up_read(&card->controls_rwsem);
    ksim_snd_card_put(card);
    return numid;
}

/* Checks what a driver's info callback filled in. A type out of range, no values, or more than 64
   (64-bit integers) or 128 (other types) is reported and fails the call. */
static int info_sane(const struct snd_kcontrol *k, const struct snd_ctl_elem_info *info)
{
    unsigned max = info->type == SNDRV_CTL_ELEM_TYPE_INTEGER64 ? 64 : 128;
    if (info->type < SNDRV_CTL_ELEM_TYPE_BOOLEAN || info->type > SNDRV_CTL_ELEM_TYPE_LAST ||
        info->count < 1 || info->count > max) {
        ksim_report("control '%s': info gave type %d with %u values", k->id.name, info->type, info->count);
        return 0;
    }
    return 1;
}

/* out is written only after the driver's info has passed the check, so an error leaves it
   unchanged. */
int ksim_snd_ctl_get_info(int number, unsigned numid, unsigned item, struct ksim_snd_ctl_info *out)
{
    struct snd_card *card = ksim_snd_card_get(number);
    struct snd_ctl_elem_info *info;
    struct snd_kcontrol *k;
    unsigned offset;
    int err;

    if (!card)
        return -ENODEV;
    info = kzalloc(sizeof(*info), GFP_KERNEL);
    if (!info) {
        ksim_snd_card_put(card);
        return -ENOMEM;
    }
    down_read(&card->controls_rwsem);
    k = find_numid(card, numid, &offset);
    if (!k) {
        err = -ENOENT;
        goto out;
    }
    kernel_id(&info->id, k, offset);
    /* Set before the callback, since snd_ctl_enum_info reads it to choose the name. */
    info->value.enumerated.item = item;
    err = k->info(k, info);
    if (err < 0)
        goto out;
    if (!info_sane(k, info)) {
        err = -EINVAL;
        goto out;
    }
    memset(out, 0, sizeof(*out));
    element_id(&out->id, k, offset);
    out->type = info->type;
    out->access = k->vd[offset].access;
    out->count = info->count;
    if (info->type == SNDRV_CTL_ELEM_TYPE_INTEGER64) {
        out->min = info->value.integer64.min;
        out->max = info->value.integer64.max;
        out->step = info->value.integer64.step;
    } else if (info->type == SNDRV_CTL_ELEM_TYPE_ENUMERATED) {
        out->items = info->value.enumerated.items;
        strlcpy(out->item_name, info->value.enumerated.name, sizeof out->item_name);
    } else {
        out->min = info->value.integer.min;
        out->max = info->value.integer.max;
        out->step = info->value.integer.step;
    }
    /* The callback may have returned a positive value, which is not an error. */
    err = 0;
out:
    up_read(&card->controls_rwsem);
    kfree(info);
    ksim_snd_card_put(card);
    return err;
}

/* elem_access copies one value union over the other as raw bytes, which works only while both are
   the same size. */
BUILD_BUG_ON(sizeof(((struct ksim_snd_ctl_value *)0)->value) !=
             sizeof(((struct snd_ctl_elem_value *)0)->value));

/* Shared by read and write. A put has the card's controls to itself under the write lock, while
   gets may run side by side under the read lock. A positive result of put passes through to the
   caller. */
static int elem_access(int number, unsigned numid, struct ksim_snd_ctl_value *val, int write)
{
    struct snd_card *card = ksim_snd_card_get(number);
    struct snd_ctl_elem_value *v;
    struct snd_kcontrol *k;
    unsigned offset;
    int err;

    if (!card)
        return -ENODEV;
    v = kzalloc(sizeof(*v), GFP_KERNEL);
    if (!v) {
        ksim_snd_card_put(card);
        return -ENOMEM;
    }
    if (write) {
        memcpy(&v->value, &val->value, sizeof(v->value));
        down_write(&card->controls_rwsem);
    } else {
        down_read(&card->controls_rwsem);
    }
    k = find_numid(card, numid, &offset);
    if (!k) {
        err = -ENOENT;
    } else if (write ? !(k->vd[offset].access & SNDRV_CTL_ELEM_ACCESS_WRITE) || !k->put
                     : !(k->vd[offset].access & SNDRV_CTL_ELEM_ACCESS_READ) || !k->get) {
        err = -EPERM;
    } else {
        kernel_id(&v->id, k, offset);
        err = write ? k->put(k, v) : k->get(k, v);
    }
    if (write) {
        up_write(&card->controls_rwsem);
    } else {
        up_read(&card->controls_rwsem);
        if (err >= 0)
            memcpy(&val->value, &v->value, sizeof(v->value));
    }
    kfree(v);
    ksim_snd_card_put(card);
    return err;
}

int ksim_snd_ctl_read(int number, unsigned numid, struct ksim_snd_ctl_value *out)
{
    return elem_access(number, numid, out, 0);
}

int ksim_snd_ctl_write(int number, unsigned numid, const struct ksim_snd_ctl_value *in)
{
    /* The cast drops const, but the write path only reads from val. */
    return elem_access(number, numid, (struct ksim_snd_ctl_value *)in, 1);
}

/* Sound cards: numbers, ids, devices, registration, disconnection and the
 * free that waits for the last user. */
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/ctype.h>
#include <linux/module.h>
#include "sound.h"

/* Keeps the set of sound cards and carries each from creation through registration and
   disconnection to its free. Registration gives a card its final id and device files,
   disconnection takes the files away, and the memory goes when the reference count falls to zero.
   cards_mutex guards the number bitmap, the card list and the per-card reference count and flags.
   It is not held while device callbacks, node changes or the final free run. */
static DEFINE_MUTEX(cards_mutex);
static LIST_HEAD(live_cards);
static unsigned long numbers_used; /* bit per card number, cleared at disconnect */

#define card_err(card, fmt, ...) \
    do { \
        if ((card)->dev) \
            dev_err((card)->dev, fmt, ##__VA_ARGS__); \
        else \
            printk(KERN_ERR "ALSA: " fmt, ##__VA_ARGS__); \
    } while (0)

/* List order is the order of registration, and backwards that of disconnection and free. With
   types 1 and 3 listed, a new 2 goes between them; equal types keep the order they were added in.
   The card frees the snd_device itself, so dev_free only has to deal with device_data. */
int snd_device_new(struct snd_card *card, enum snd_device_type type, void *device_data, struct snd_device_ops *ops)
{
    struct snd_device *dev;
    struct list_head *p;

    if (!card || !device_data || !ops)
        return -ENXIO;
    dev = kzalloc(sizeof(*dev), GFP_KERNEL);
    if (!dev) {
        card_err(card, "Cannot allocate device, type=%d\n", type);
        return -ENOMEM;
    }
    dev->card = card;
    dev->type = type;
    dev->state = SNDRV_DEV_BUILD;
    dev->device_data = device_data;
    dev->ops = ops;
    /* Kept in type order: after the last device of this or a lower type. */
    for (p = card->devices.prev; p != &card->devices; p = p->prev)
        if (list_entry(p, struct snd_device, list)->type <= type)
            break;
    list_add(&dev->list, p);
    return 0;
}
EXPORT_SYMBOL(snd_device_new);

/* The number is reserved early and given back if a later step fails. The new card starts with one
   reference, the creator's, which snd_card_free_when_closed drops. */
int snd_card_new(struct device *parent, int idx, const char *xid, struct module *module, int extra_size,
                 struct snd_card **card_ret)
{
    struct snd_card *card;
    int err = 0;

    if (!card_ret)
        return -EINVAL;
    *card_ret = NULL;
    if (extra_size < 0)
        extra_size = 0;
    card = kzalloc(sizeof(*card) + extra_size, GFP_KERNEL);
    if (!card)
        return -ENOMEM;
    /* The extra bytes are the tail of the card's own allocation and go with kfree(card), so a
       driver must not free them by itself. */
    if (extra_size > 0)
        card->private_data = (char *)card + sizeof(*card);
    if (xid)
        strlcpy(card->id, xid, sizeof(card->id));

    mutex_lock(&cards_mutex);
    /* A negative idx takes the lowest free number, so with 0 and 1 used it gives 2. Test and set
       happen under one lock, so two creators can't get the same number. */
    if (idx < 0) {
        for (idx = 0; idx < SNDRV_CARDS; idx++)
            if (!test_bit(idx, &numbers_used))
                break;
        if (idx == SNDRV_CARDS)
            err = -ENODEV;
    } else if (idx >= SNDRV_CARDS) {
        err = -ENODEV;
    } else if (test_bit(idx, &numbers_used)) {
        err = -EBUSY;
    }
    if (!err)
        set_bit(idx, &numbers_used);
    mutex_unlock(&cards_mutex);
    if (err) {
        if (parent)
            dev_err(parent, "cannot find the slot for index %d (range 0-%i), error: %d\n", idx,
                    SNDRV_CARDS - 1, err);
        else
            printk(KERN_ERR "ALSA: cannot find the slot for index %d (range 0-%i), error: %d\n", idx,
                   SNDRV_CARDS - 1, err);
        kfree(card);
        return err;
    }

    card->number = idx;
    card->module = module;
    card->dev = parent;
    INIT_LIST_HEAD(&card->devices);
    INIT_LIST_HEAD(&card->controls);
    init_rwsem(&card->controls_rwsem);
    card->ksim = host_malloc(sizeof(*card->ksim));
    card->ksim->owner = card;
    card->ksim->refs = 1;
    err = ksim_snd_ctl_create(card);
    if (err < 0) {
        card_err(card, "unable to register control minors\n");
        mutex_lock(&cards_mutex);
        clear_bit(idx, &numbers_used);
        mutex_unlock(&cards_mutex);
        host_free(card->ksim);
        kfree(card);
        return err;
    }
    mutex_lock(&cards_mutex);
    list_add_tail(&card->ksim->node, &live_cards);
    mutex_unlock(&cards_mutex);
    *card_ret = card;
    return 0;
}
EXPORT_SYMBOL(snd_card_new);

/* Called with cards_mutex held. Only visible cards count, so the id of a disconnected card can be
   used again. */
static int id_taken(struct snd_card *card, const char *id)
{
    struct ksim_snd_card_state *s;
    list_for_each_entry(s, &live_cards, node)
        if (s != card->ksim && s->visible && !strcmp(s->owner->id, id))
            return 1;
    return 0;
}

/* An id of letters and digits (a leading digit gets a letter before it),
 * "Default" when nothing is left, made unique with a "_N" suffix. Called
 * with cards_mutex held. */
static void choose_id(struct snd_card *card, const char *src)
{
    /* Built in a local buffer because src may be card->id itself, which is overwritten below.
       "2nd-mic" gives "D2ndmic". */
    char id[sizeof(card->id)];
    size_t n = 0;

    while (*src && !isalnum(*src))
        src++;
    if (isdigit(*src))
        id[n++] = 'D';
    for (; *src && n < sizeof(id) - 1; src++)
        if (isalnum(*src))
            id[n++] = *src;
    id[n] = 0;
    if (!id[0] || !strncmp(id, "card", 4))
        strcpy(id, "Default");
    strcpy(card->id, id);
    /* Each round tests the id written last: if "Default" is taken it tries "Default_1", then
       "Default_2", and stops after "_99". */
    for (int k = 1; id_taken(card, card->id) && k < 100; k++) {
        char sfx[8];
        size_t len = strlen(id);
        snprintf(sfx, sizeof sfx, "_%d", k);
        /* The base is cut so that the suffix fits: with a 16-byte id and a 15-character base, "_1"
           leaves 13 characters of it. */
        if (len + strlen(sfx) > sizeof(card->id) - 1)
            len = sizeof(card->id) - 1 - strlen(sfx);
        snprintf(card->id, sizeof card->id, "%.*s%s", (int)len, id, sfx);
    }
}

/* The last word of the short name, as the id of a card made without one. */
static const char *name_last_word(const char *name)
{
    /* Returns a pointer into name, not a copy. Only a space followed by a letter or digit starts a
       word, so "USB Audio " gives "Audio ". */
    const char *word = name;
    for (const char *p = name; *p; p++)
        if (isspace(*p) && isalnum(p[1]))
            word = p + 1;
    return word;
}

/* May be called again after more devices were added: only those in the BUILD state are registered
   then. If a dev_register fails, the earlier devices stay REGISTERED, for snd_card_disconnect to
   undo. */
int snd_card_register(struct snd_card *card)
{
    struct snd_device *dev;
    int err;

    if (!card)
        return -EINVAL;
    might_sleep();
    if (card->shutdown)
        return -ENODEV;
    card->registered = true;
    list_for_each_entry(dev, &card->devices, list) {
        if (dev->state != SNDRV_DEV_BUILD)
            continue;
        if (dev->ops->dev_register) {
            err = dev->ops->dev_register(dev);
            if (err < 0)
                return err;
        }
        dev->state = SNDRV_DEV_REGISTERED;
    }
    mutex_lock(&cards_mutex);
    int first = !card->ksim->visible;
    if (first) {
        const char *src = card->shortname[0] ? card->shortname : card->longname;
        choose_id(card, card->id[0] ? card->id : name_last_word(src));
        /* Set before the nodes appear: opening a control node goes through ksim_snd_card_get,
           which refuses a card that isn't visible. */
        card->ksim->visible = 1;
    }
    mutex_unlock(&cards_mutex);
    return first ? ksim_snd_nodes_add(card) : 0;
}
EXPORT_SYMBOL(snd_card_register);

int snd_card_disconnect(struct snd_card *card)
{
    struct snd_device *dev;

    if (!card)
        return -EINVAL;
    mutex_lock(&cards_mutex);
    if (card->shutdown) {
        mutex_unlock(&cards_mutex);
        return 0;
    }
    /* From here ksim_snd_card_get gives no new references and the number can go to a new card.
       Users who hold the card keep it in memory. */
    card->shutdown = 1;
    card->ksim->visible = 0;
    clear_bit(card->number, &numbers_used);
    mutex_unlock(&cards_mutex);
    ksim_snd_nodes_remove(card);

    for (struct list_head *p = card->devices.prev; p != &card->devices; p = p->prev) {
        dev = list_entry(p, struct snd_device, list);
        if (dev->state != SNDRV_DEV_REGISTERED)
            continue;
        if (dev->ops->dev_disconnect && dev->ops->dev_disconnect(dev))
            card_err(card, "device disconnect failure\n");
        dev->state = SNDRV_DEV_DISCONNECTED;
    }
    card->registered = false;
    return 0;
}
EXPORT_SYMBOL(snd_card_disconnect);

/* Devices go in reverse order (PCMs before the controls, the driver's
 * low-level devices last), then the driver's private data. */
static void card_do_free(struct snd_card *card)
{
    struct completion *freed;

    while (!list_empty(&card->devices)) {
        struct snd_device *dev = list_last_entry(&card->devices, struct snd_device, list);
        list_del(&dev->list);
        if (dev->state == SNDRV_DEV_REGISTERED && dev->ops->dev_disconnect)
            dev->ops->dev_disconnect(dev);
        if (dev->ops->dev_free && dev->ops->dev_free(dev))
            card_err(card, "device free failure\n");
        kfree(dev);
    }
    if (card->private_free)
        card->private_free(card);
    mutex_lock(&cards_mutex);
    list_del(&card->ksim->node);
    /* Copied out because card->ksim is freed before the completion is signalled. Signalling comes
       last, as it lets snd_card_free return, and the completion lives on that caller's stack. */
    freed = card->ksim->freed;
    mutex_unlock(&cards_mutex);
    host_free(card->ksim);
    kfree(card);
    if (freed)
        complete(freed);
}

/* Drops a reference; the last one of a released card frees it. */
static void card_unref(struct snd_card *card)
{
    int last;
    mutex_lock(&cards_mutex);
    last = --card->ksim->refs == 0;
    mutex_unlock(&cards_mutex);
    /* Done after the unlock, as card_do_free takes cards_mutex itself. */
    if (last)
        card_do_free(card);
}

/* Does not wait for users. With one control file open refs is 2: this call makes it 1, and closing
   the file makes it 0 and frees the card. The caller must not use the card afterwards. */
int snd_card_free_when_closed(struct snd_card *card)
{
    int err;

    if (!card)
        return 0;
    might_sleep();
    err = snd_card_disconnect(card);
    if (err)
        return err;
    mutex_lock(&cards_mutex);
    /* The creator's reference may be dropped only once; a second drop would take one that belongs
       to an open file. */
    if (card->ksim->released) {
        mutex_unlock(&cards_mutex);
        ksim_report("sound card %d freed twice", card->number);
        return -EINVAL;
    }
    card->ksim->released = 1;
    mutex_unlock(&cards_mutex);
    card_unref(card);
    return 0;
}
EXPORT_SYMBOL(snd_card_free_when_closed);

/* Sleeps until the last reference is gone, so a caller that still holds one from ksim_snd_card_get
   would wait forever. */
int snd_card_free(struct snd_card *card)
{
    struct completion freed;
    int err;

    if (!card)
        return 0;
    might_sleep();
    init_completion(&freed);
    mutex_lock(&cards_mutex);
    /* Set before the release, since that may already drop the last reference and signal. */
    card->ksim->freed = &freed;
    mutex_unlock(&cards_mutex);
    err = snd_card_free_when_closed(card);
    if (err) {
        mutex_lock(&cards_mutex);
        card->ksim->freed = NULL;
        mutex_unlock(&cards_mutex);
        return err;
    }
    /* Until the last user closed the card. */
    wait_for_completion(&freed);
    return 0;
}
EXPORT_SYMBOL(snd_card_free);

/* ---- the test side */

struct snd_card *ksim_snd_card_get(int number)
{
    /* The reference is taken under the same lock as the search, so the card can't be freed in
       between. The caller gives it back with ksim_snd_card_put. */
    struct ksim_snd_card_state *s;
    struct snd_card *found = NULL;

    mutex_lock(&cards_mutex);
    list_for_each_entry(s, &live_cards, node) {
        struct snd_card *card = s->owner;
        if (card->number == number && s->visible && !card->shutdown) {
            found = card;
            s->refs++;
            break;
        }
    }
    mutex_unlock(&cards_mutex);
    return found;
}

/* May free the card and run its device callbacks, so the caller must not hold the card's locks or
   touch it afterwards. */
void ksim_snd_card_put(struct snd_card *card)
{
    card_unref(card);
}

/* Also counts cards not yet registered and those disconnected but still in use, so it falls only
   when a card is freed. */
int ksim_snd_card_count(void)
{
    struct ksim_snd_card_state *s;
    int n = 0;
    mutex_lock(&cards_mutex);
    list_for_each_entry(s, &live_cards, node)
        n++;
    mutex_unlock(&cards_mutex);
    return n;
}

int ksim_snd_card_get_info(int number, struct ksim_snd_card_info *out)
{
    struct ksim_snd_card_state *s;
    struct snd_card *found = NULL;

    mutex_lock(&cards_mutex);
    list_for_each_entry(s, &live_cards, node) {
        struct snd_card *card = s->owner;
        if (card->number != number)
            continue;
        /* Two cards can have this number when an old one is disconnected but still open. The live
           one wins wherever it stands in the list. */
        if (!found || (found->shutdown && !card->shutdown))
            found = card;
    }
    if (found) {
        memset(out, 0, sizeof(*out));
        out->number = found->number;
        strlcpy(out->id, found->id, sizeof out->id);
        strlcpy(out->driver, found->driver, sizeof out->driver);
        strlcpy(out->shortname, found->shortname, sizeof out->shortname);
        strlcpy(out->longname, found->longname, sizeof out->longname);
        strlcpy(out->mixername, found->mixername, sizeof out->mixername);
        out->registered = found->ksim->visible;
        out->disconnected = found->shutdown;
        out->open_streams = found->ksim->open_streams;
    }
    mutex_unlock(&cards_mutex);
    return found ? 0 : -ENODEV;
}

void ksim_snd_card_streams(struct snd_card *card, int delta)
{
    mutex_lock(&cards_mutex);
    card->ksim->open_streams += delta;
    mutex_unlock(&cards_mutex);
}

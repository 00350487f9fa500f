/* The locked io: every operation of the io it wraps runs under the board's
 * hardware-access lock with the owning audio grabber selected first, so
 * chip traffic of one board never interleaves and a shared audio path is
 * switched to the right input before each access. */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <merlin/acodec.h>
#include <merlin/agrabber.h>
#include <merlin/os.h>

/* Serialises access to another io. Each slot packs its arguments into a lock_call and hands it to
   lock_run, which has os_perform_io call lock_proc; that selects the grabber and dispatches on the
   operation code to the wrapped io. The wrapper has its own slot table, built at creation and
   again after the target's init, because the target may gain slots or capabilities there. It owns
   the target and frees it, while the grabber is only borrowed. */
struct acodec_io_lock {
    struct acodec_io head;
    struct acodec_io *target;
    struct acodec_io_type table;
    struct agrabber *grabber;
    const char **ids; /* copied at the first control_ids */
};

enum lock_op {
    LOCK_INIT,
    LOCK_JACK,
    LOCK_FORMATS,
    LOCK_SET_FORMAT,
    LOCK_INPUT,
    LOCK_VOLUME,
    LOCK_MUTE,
    LOCK_DETECT,
    LOCK_IDS,
    LOCK_INFO,
    LOCK_GET,
    LOCK_SET,
};

/* Carries one operation's arguments through the generic pointers of os_perform_io. It lives on the
   calling slot's stack, so it must not be used after that call returns. Which fields count depends
   on op. */
struct lock_call {
    enum lock_op op;
    int index;
    int value;
    /* Control values are 64 bits wide and would be cut short in value, so LOCK_SET has its own
       field. */
    u64 word;
    void *arg;
};

static struct acodec_io_lock *lock_of(struct acodec_io *io)
{
    return container_of(io, struct acodec_io_lock, head);
}

static void lock_update_table(struct acodec_io_lock *l);

/* Here a is the wrapper and b the lock_call; c is unused. The result goes back as the slot's
   return value. */
static int lock_proc(struct board *board, void *a, void *b, void *c)
{
    struct acodec_io_lock *l = a;
    struct lock_call *call = b;
    struct acodec_io *t = l->target;
    int rc;

    agrabber_select(l->grabber);
    switch (call->op) {
    case LOCK_INIT:
        /* Calls the slot directly, so lock_init must have checked that the target, its type and
           the slot exist. */
        rc = t->type->init(t);
        /* The capabilities are copied even when init fails, but the slot table is rebuilt only
           after success. */
        l->head.caps = t->caps;
        if (rc >= 0)
            lock_update_table(l);
        return rc;
    case LOCK_JACK:
        return acodec_io_get_jack_state(t, call->index);
    case LOCK_FORMATS:
        return acodec_io_get_formats(t, call->arg);
    case LOCK_SET_FORMAT:
        return acodec_io_set_format(t, call->arg);
    case LOCK_INPUT:
        return acodec_io_set_input(t, call->index);
    case LOCK_VOLUME:
        return acodec_io_set_volume(t, call->index, call->value);
    case LOCK_MUTE:
        return acodec_io_set_mute(t, call->index, call->value);
    case LOCK_DETECT:
        return acodec_io_detect_mode(t, call->index, call->arg);
    case LOCK_IDS:
        /* Joining with NULL makes a private copy, which can be handed out later without entering
           the lock again. */
        l->ids = acodec_ids_concat(acodec_io_control_ids(t), NULL);
        return 0;
    case LOCK_INFO:
        return acodec_io_control_info(t, call->index, call->arg);
    case LOCK_GET:
        return acodec_io_control_get(t, call->index, call->arg);
    case LOCK_SET:
        return acodec_io_control_set(t, call->index, call->word);
    }
    /* Reached only by an op that is not in the enum. */
    return -EINVAL;
}

static int lock_run(struct acodec_io *io, struct lock_call *call)
{
    struct acodec_io_lock *l = lock_of(io);
    /* Two fields share the name target: l->head.target is the board whose access is locked, while
       l->target is the wrapped io. */
    return os_perform_io(OS_IO_REFUSED_MASK, lock_proc, l->head.target, l, call, NULL);
}

/* A target without an init slot counts as set up: the result is 0, no lock is taken and the table
   stays as it was built at creation. */
static int lock_init(struct acodec_io *io)
{
    struct acodec_io *t = lock_of(io)->target;
    struct lock_call call = { .op = LOCK_INIT };
    if (!t || !t->type)
        return -EFAULT;
    if (!t->type->init)
        return 0;
    return lock_run(io, &call);
}

static int lock_get_jack_state(struct acodec_io *io, int input)
{
    /* The slots here follow one pattern: fill the call, refuse a missing target before any lock is
       taken, then run it. Fields not named in the initializer are zero. */
    struct lock_call call = { .op = LOCK_JACK, .index = input };
    if (!lock_of(io)->target)
        return -EFAULT;
    return lock_run(io, &call);
}

static int lock_get_formats(struct acodec_io *io, struct aformat **list)
{
    struct lock_call call = { .op = LOCK_FORMATS, .arg = list };
    if (!lock_of(io)->target)
        return -EFAULT;
    return lock_run(io, &call);
}

static int lock_set_format(struct acodec_io *io, const struct aformat *format)
{
    /* The cast drops const only to fit the shared arg field; lock_proc passes the pointer on to
       acodec_io_set_format, which takes it as const. */
    struct lock_call call = { .op = LOCK_SET_FORMAT, .arg = (void *)format };
    if (!lock_of(io)->target)
        return -EFAULT;
    return lock_run(io, &call);
}

static int lock_set_input(struct acodec_io *io, int index)
{
    struct lock_call call = { .op = LOCK_INPUT, .index = index };
    if (!lock_of(io)->target)
        return -EFAULT;
    return lock_run(io, &call);
}

static int lock_set_volume(struct acodec_io *io, int channel, int value)
{
    struct lock_call call = { .op = LOCK_VOLUME, .index = channel, .value = value };
    if (!lock_of(io)->target)
        return -EFAULT;
    return lock_run(io, &call);
}

static int lock_set_mute(struct acodec_io *io, int channel, int on)
{
    struct lock_call call = { .op = LOCK_MUTE, .index = channel, .value = on };
    if (!lock_of(io)->target)
        return -EFAULT;
    return lock_run(io, &call);
}

static int lock_detect_mode(struct acodec_io *io, int input, struct amode *mode)
{
    struct lock_call call = { .op = LOCK_DETECT, .index = input, .arg = mode };
    if (!lock_of(io)->target)
        return -EFAULT;
    return lock_run(io, &call);
}

/* The names do not change once the target is set up, so later calls need
 * no lock. */
static const char *const *lock_control_ids(struct acodec_io *io)
{
    struct acodec_io_lock *l = lock_of(io);
    struct lock_call call = { .op = LOCK_IDS };
    if (!l->target)
        return NULL;
    /* After a failed run ids is still NULL, so NULL is returned and the next call tries again. */
    if (!l->ids)
        lock_run(io, &call);
    return l->ids;
}

static int lock_control_info(struct acodec_io *io, int index, struct acodec_control_info *info)
{
    struct lock_call call = { .op = LOCK_INFO, .index = index, .arg = info };
    /* The info, get and set control slots report a missing target as -EINVAL, where the other
       operations give -EFAULT. */
    if (!lock_of(io)->target)
        return -EINVAL;
    return lock_run(io, &call);
}

static int lock_control_get(struct acodec_io *io, int index, u64 *value)
{
    struct lock_call call = { .op = LOCK_GET, .index = index, .arg = value };
    if (!lock_of(io)->target)
        return -EINVAL;
    return lock_run(io, &call);
}

static int lock_control_set(struct acodec_io *io, int index, u64 value)
{
    struct lock_call call = { .op = LOCK_SET, .index = index, .word = value };
    if (!lock_of(io)->target)
        return -EINVAL;
    return lock_run(io, &call);
}

/* The optional slots follow the target's table, which a chip io may
 * complete only in its init. */
static void lock_update_table(struct acodec_io_lock *l)
{
    const struct acodec_io_type *t = l->target ? l->target->type : NULL;
    struct acodec_io_type *m = &l->table;

    m->name = t && t->name ? t->name : "";
    m->init = lock_init;
    m->get_formats = lock_get_formats;
    /* Formats and input selection are installed whatever the target offers, so a caller cannot
       tell from these slots whether the target supports them; the answer comes from the call's
       result. */
    m->set_format = lock_set_format;
    m->set_input = lock_set_input;
    /* From here on a slot the target lacks stays NULL, so callers that test for it see the
       target's own abilities. */
    m->get_jack_state = t && t->get_jack_state ? lock_get_jack_state : NULL;
    m->set_volume = t && t->set_volume ? lock_set_volume : NULL;
    m->set_mute = t && t->set_mute ? lock_set_mute : NULL;
    m->detect_mode = t && t->detect_mode ? lock_detect_mode : NULL;
    m->control_ids = t && t->control_ids ? lock_control_ids : NULL;
    m->control_info = t && t->control_info ? lock_control_info : NULL;
    m->control_get = t && t->control_get ? lock_control_get : NULL;
    m->control_set = t && t->control_set ? lock_control_set : NULL;
}

/* Releases the wrapped io as well, so once wrapped, a target must not be freed separately. */
void acodec_io_lock_free(struct acodec_io *io)
{
    struct acodec_io_lock *l;
    if (!io)
        return;
    l = lock_of(io);
    acodec_io_free(l->target);
    acodec_ids_free(l->ids);
    kfree(l);
}

struct acodec_io *acodec_io_lock_create(struct agrabber *grabber, struct acodec_io *target)
{
    /* On failure the target is not freed and NULL is returned, so the caller still owns it. */
    struct acodec_io_lock *l = kzalloc(sizeof(*l), GFP_KERNEL);
    if (!l)
        return NULL;
    l->target = target;
    l->grabber = grabber;
    l->head.type = &l->table;
    l->head.free = acodec_io_lock_free;
    /* A missing target is allowed: the wrapper is still created, its optional slots stay empty and
       its init returns -EFAULT. */
    if (target) {
        l->head.target = target->target;
        l->head.address = target->address;
        /* Provisional, since LOCK_INIT copies the capabilities again once the target has run its
           init. */
        l->head.caps = target->caps;
    }
    lock_update_table(l);
    return &l->head;
}

struct acodec_io *acodec_io_lock_target(struct acodec_io *io)
{
    /* The free callback identifies a locked io, so container_of is applied only to an io made by
       acodec_io_lock_create. Any other io, or NULL, gives NULL. The wrapper keeps ownership of the
       returned target. */
    return io && io->free == acodec_io_lock_free ? lock_of(io)->target : NULL;
}

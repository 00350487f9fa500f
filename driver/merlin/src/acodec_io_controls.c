/* The control-table io: a board's own mixer controls in front of the
 * controls of the io it wraps; everything else goes to that io. */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <merlin/acodec.h>

/* Puts a table of extra controls in front of another io and passes the remaining operations on to
   it. The slot table is built per instance, so optional operations appear only where the parent
   has them, and it is rebuilt after the parent's init. Control indexes form one range: the table's
   controls come first and the parent's follow, in the same order as the joined list of names. The
   wrapper owns its parent and frees it along with itself, while the control table and context are
   only borrowed. */
struct acodec_io_controls {
    struct acodec_io head;
    struct acodec_io_type table;
    struct acodec_io *parent;
    char *name; /* "parent+table"; null: the parent's name is used */
    const struct acodec_control_table *controls;
    void *context;
    const char **ids;
    int count; /* the table's controls */
};

static struct acodec_io_controls *controls_of(struct acodec_io *io)
{
    return container_of(io, struct acodec_io_controls, head);
}

static void controls_update_table(struct acodec_io_controls *c);

/* The parent goes first, because its init may change its capabilities and slots; both are then
   copied here. If it fails, the error is returned and the wrapper keeps its earlier state. */
static int controls_init(struct acodec_io *io)
{
    struct acodec_io_controls *c = controls_of(io);
    int rc;

    if (!c->parent)
        return -EFAULT;
    rc = acodec_io_init(c->parent);
    if (rc < 0)
        return rc;
    c->head.caps = c->parent->caps;
    controls_update_table(c);
    return rc;
}

/* This and the similar forwarders pass their arguments on unchanged. Apart from get_formats, they
   are installed only when the parent has the matching slot. */
static int controls_get_jack_state(struct acodec_io *io, int input)
{
    return acodec_io_get_jack_state(controls_of(io)->parent, input);
}

static int controls_get_formats(struct acodec_io *io, struct aformat **list)
{
    return acodec_io_get_formats(controls_of(io)->parent, list);
}

static int controls_set_format(struct acodec_io *io, const struct aformat *format)
{
    return acodec_io_set_format(controls_of(io)->parent, format);
}

static int controls_set_input(struct acodec_io *io, int index)
{
    return acodec_io_set_input(controls_of(io)->parent, index);
}

static int controls_set_volume(struct acodec_io *io, int channel, int value)
{
    return acodec_io_set_volume(controls_of(io)->parent, channel, value);
}

static int controls_set_mute(struct acodec_io *io, int channel, int on)
{
    return acodec_io_set_mute(controls_of(io)->parent, channel, on);
}

static int controls_detect_mode(struct acodec_io *io, int input, struct amode *mode)
{
    return acodec_io_detect_mode(controls_of(io)->parent, input, mode);
}

/* The joined list is built on the first call and kept until the io is freed, so names the parent
   adds after that call do not appear. If no list results, the next call tries again. */
static const char *const *controls_control_ids(struct acodec_io *io)
{
    struct acodec_io_controls *c = controls_of(io);
    if (!c->ids)
        c->ids = acodec_ids_concat(c->controls->ids, acodec_io_control_ids(c->parent));
    return c->ids;
}

static int controls_control_info(struct acodec_io *io, int index, struct acodec_control_info *info)
{
    struct acodec_io_controls *c = controls_of(io);
    /* A negative index has to be refused first: it is below count and would otherwise reach the
       table's callback. */
    if (index < 0)
        return -EINVAL;
    if (index < c->count)
        return c->controls->info ? c->controls->info(c->context, index, info) : -EINVAL;
    /* With three table controls, indexes 0 to 2 belong to the table and index 3 becomes the
       parent's control 0. The get and set functions below split the range in the same way. */
    return acodec_io_control_info(c->parent, index - c->count, info);
}

static int controls_control_get(struct acodec_io *io, int index, u64 *value)
{
    struct acodec_io_controls *c = controls_of(io);
    if (index < 0)
        return -EINVAL;
    /* A table control without a get callback gives -EINVAL and is not passed to the parent, whose
       control at that index would be a different one. */
    if (index < c->count)
        return c->controls->get ? c->controls->get(c->context, index, value) : -EINVAL;
    return acodec_io_control_get(c->parent, index - c->count, value);
}

static int controls_control_set(struct acodec_io *io, int index, u64 value)
{
    struct acodec_io_controls *c = controls_of(io);
    if (index < 0)
        return -EINVAL;
    if (index < c->count)
        return c->controls->set ? c->controls->set(c->context, index, value) : -EINVAL;
    return acodec_io_control_set(c->parent, index - c->count, value);
}

/* Fills the table in place; head.type already points at it, so a rebuild takes effect without
   touching the io. */
static void controls_update_table(struct acodec_io_controls *c)
{
    const struct acodec_io_type *p = c->parent ? c->parent->type : NULL;
    struct acodec_io_type *m = &c->table;

    /* The joined name is missing when its allocation failed, and the parent's name then stands in. */
    m->name = c->name ? c->name : acodec_io_name(c->parent);
    m->init = controls_init;
    m->get_formats = controls_get_formats;
    m->control_ids = controls_control_ids;
    m->control_info = controls_control_info;
    m->control_get = controls_control_get;
    m->control_set = controls_control_set;
    /* From here on an empty parent slot stays empty, so a caller that tests a slot sees what the
       parent can really do. */
    m->get_jack_state = p && p->get_jack_state ? controls_get_jack_state : NULL;
    m->set_format = p && p->set_format ? controls_set_format : NULL;
    m->set_input = p && p->set_input ? controls_set_input : NULL;
    m->set_volume = p && p->set_volume ? controls_set_volume : NULL;
    m->set_mute = p && p->set_mute ? controls_set_mute : NULL;
    m->detect_mode = p && p->detect_mode ? controls_detect_mode : NULL;
}

/* Frees the parent too, so after a successful wrap only the outer io may be freed. */
void acodec_io_control_free(struct acodec_io *io)
{
    struct acodec_io_controls *c;
    if (!io)
        return;
    c = controls_of(io);
    acodec_io_free(c->parent);
    acodec_ids_free(c->ids);
    kfree(c->name);
    kfree(c);
}

struct acodec_io *acodec_io_controls_create(struct acodec_io *parent, const struct acodec_control_table *table,
                                            void *context)
{
    struct acodec_io_controls *c;

    /* Without a table there is nothing to add, so the parent itself is returned; a NULL parent
       gives NULL. */
    if (!parent || !table)
        return parent;
    c = kzalloc(sizeof(*c), GFP_KERNEL);
    if (!c)
        return parent;
    c->parent = parent;
    c->controls = table;
    c->context = context;
    /* Counted once here; this number is the border between the table's indexes and the parent's. */
    c->count = acodec_ids_count(table->ids);
    c->name = kasprintf(GFP_KERNEL, "%s+%s", acodec_io_name(parent), table->name ? table->name : "");
    c->head.type = &c->table;
    c->head.target = parent->target;
    c->head.address = parent->address;
    c->head.caps = parent->caps;
    c->head.free = acodec_io_control_free;
    /* Comes after the name and parent are set, because the table takes its name and its optional
       slots from them. */
    controls_update_table(c);
    return &c->head;
}

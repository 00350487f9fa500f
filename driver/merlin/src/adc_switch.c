/* The composite front end: members behind one connector, one of them
 * current. Its descriptor, io and io type are its own copies of the
 * current member's, with the slots that need the composite replaced;
 * while a member works, the grabber's current front end is that member. */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <merlin/adc.h>
#include <merlin/adc_switch.h>
#include <merlin/vgrabber.h>

/* The number of leading bytes of struct vga_params that are kept; the two offsets below count from
   the start of that copy. */
#define SAVED_PARAMS 52
#define SAVED_FIELDS 18 /* u16 field count */
#define SAVED_DIVIDER 26

struct adc_switch_member {
    struct adc *adc;
    adc_switch_select_fn select;
    u32 pending; /* the saved parameters have not reached it yet */
};

/* One allocation holds the composite and its member array. The head and io are embedded, so
   switch_of and switch_of_io can get from either pointer back to the whole. */
struct adc_switch {
    struct adc head;
    struct adc_io io;
    struct adc_desc desc;
    struct adc_io_type io_type;
    void (*preinit)(struct adc_io *io);
    u32 flags;
    char *name;
    u32 count;
    /* Index into members, or -1 until the first selection during creation. */
    s32 current;
    /* Set once adc_switch_io_init has gone through the members. Until then selecting only changes
       the index and the copied slots, and no member is routed or initialised by it. */
    u32 initialised;
    u8 saved_params[SAVED_PARAMS];
    struct adc_switch_member members[];
};

/* A composite is recognised by its measure_mode slot, so that slot must hold
   adc_switch_measure_mode for as long as the composite is to be accepted. Other front ends and
   NULL give NULL. */
static struct adc_switch *switch_of(struct adc *adc)
{
    if (!adc || !adc->desc || adc->desc->measure_mode != adc_switch_measure_mode)
        return NULL;
    return container_of(adc, struct adc_switch, head);
}

static struct adc_switch *switch_of_io(struct adc_io *io)
{
    if (!io || !io->type || io->type->init != adc_switch_io_init)
        return NULL;
    return container_of(io, struct adc_switch, io);
}

/* NULL before initialisation even though current is already 0; the callers turn that into an error
   or an empty answer. */
static struct adc_switch_member *current_member(struct adc_switch *sw)
{
    return sw->initialised && sw->current >= 0 ? &sw->members[sw->current] : NULL;
}

/* The grabber's current front end for the time a member works. */
static struct adc *enter(struct adc_switch *sw, struct adc *member)
{
    struct vgrabber *g = sw->head.grabber;
    struct adc *old = g ? g->adc : NULL;

    if (g)
        g->adc = member;
    return old;
}

static void leave(struct adc_switch *sw, struct adc *old)
{
    if (sw->head.grabber)
        sw->head.grabber->adc = old;
}

/* Asks a member's select function to route the board to it. Nonzero means accepted, and a member
   without such a function needs no routing and counts as accepted. The function also learns
   whether the composite is already initialised. */
static int route(struct adc_switch *sw, s32 index, u32 argument)
{
    struct adc_switch_member *m = &sw->members[index];
    struct adc *old;
    int rc;

    if (!m->select)
        return 1;
    old = enter(sw, m->adc);
    rc = m->select(m->adc, argument, sw->initialised);
    leave(sw, old);
    return rc;
}

static int usable(const u8 *params)
{
    /* Both the divider and the field count must be nonzero. The count's two bytes are only ORed,
       so byte order does not matter: 0 and 1 pass, 0 and 0 do not. */
    return params[SAVED_DIVIDER] && (params[SAVED_FIELDS] | params[SAVED_FIELDS + 1]);
}

static int member_set_ioparams(struct adc_switch *sw, struct adc_switch_member *m, struct vga_params *params)
{
    struct adc *old = enter(sw, m->adc);
    int rc = adc_set_ioparams(m->adc, params);

    leave(sw, old);
    return rc;
}

/* Must follow every change of current. The member's descriptor is copied whole and then
   overridden, so slots not named here, such as params_size, remain the member's own. */
static void rebuild(struct adc_switch *sw)
{
    struct adc *a = sw->members[sw->current].adc;
    struct adc_io *io = a->io;

    sw->desc = *a->desc;
    sw->desc.name = sw->name;
    sw->desc.flags = sw->flags;
    sw->desc.measure_mode = adc_switch_measure_mode;
    sw->desc.reset = adc_switch_reset;
    sw->desc.reselect = adc_switch_reselect;
    sw->desc.getparams = adc_switch_getparams;
    sw->desc.property_support = adc_switch_property_support;
    sw->desc.property_get = adc_switch_property_get;
    sw->desc.property_set = adc_switch_property_set;

    sw->io.type = &sw->io_type;
    sw->io.config = io ? io->config : NULL;
    sw->io.board = io ? io->board : NULL;
    sw->io.addr = io ? io->addr : 0;
    sw->io.adjust = io ? io->adjust : NULL;
    sw->io.pixel_count = io ? io->pixel_count : NULL;
    /* The io lives inside the composite and goes with kfree(sw), so it has no release function of
       its own. */
    sw->io.free = NULL;

    /* The calibration is a copy, so a later change in the member shows here only after the next
       rebuild. */
    memcpy(sw->head.rgb_calib, a->rgb_calib, sizeof sw->head.rgb_calib);
    sw->head.calib_addr = a->calib_addr;
    sw->head.state = a->state;
}

/* Returns 0 only for a bad composite or index. A refused routing also returns 1 but leaves current
   as it was, so a caller that needs to know must compare current afterwards. */
int adc_switch_select(struct adc *adc, s32 index)
{
    struct adc_switch *sw = switch_of(adc);
    struct adc_switch_member *m;
    struct vgrabber *g;

    if (!sw || index < 0 || (u32)index >= sw->count)
        return 0;
    if (index == sw->current)
        return 1;
    m = &sw->members[index];
    g = sw->head.grabber;
    /* Routing is tried before current changes, so a refusal leaves the old member and its copied
       slots in force. */
    if (sw->initialised && m->select && !route(sw, index, (u32)index))
        return 1;
    sw->current = index;
    /* A newly selected member is initialised again with the grabber's parameters, while the
       grabber points at it. */
    if (sw->initialised && m->adc->io && m->adc->io->type && m->adc->io->type->init) {
        struct adc *old = enter(sw, m->adc);
        adc_init(m->adc, &g->params);
        leave(sw, old);
    }
    rebuild(sw);
    /* Parameters that arrived while another member was current are delivered now, unless the
       grabber's own are marked dirty. Without a usable mode they go only to a member that accepts
       parameters without one. */
    if (sw->initialised && m->pending && !g->params_dirty &&
        (usable(sw->saved_params) || (m->adc->desc->flags & ADC_FLAG_PARAMS_WITHOUT_MODE))) {
        /* The saved bytes are laid over a local copy, so the grabber's parameters stay unchanged. */
        struct vga_params p = g->params;

        memcpy(&p, sw->saved_params, SAVED_PARAMS);
        member_set_ioparams(sw, m, &p);
        m->pending = 0;
    }
    return 1;
}

/* ---- creation and release */

static void free_members(struct adc *first, va_list ap)
{
    struct adc *a = first;

    /* The list must be freshly started: ap then stands behind the first member's select function,
       and each round takes the next front end and, unless that is the closing NULL, skips its
       select function. */
    while (a) {
        adc_free(a);
        a = va_arg(ap, struct adc *);
        if (a)
            va_arg(ap, adc_switch_select_fn);
    }
}

/* Takes pairs of front end and select function, closed by a NULL front end, as in a, select_a, b,
   select_b, NULL. The members belong to the composite from here on, and a missing grabber or
   failed allocation frees them all before NULL is returned. */
struct adc *adc_switch_create(struct vgrabber *grabber, struct adc *first, adc_switch_select_fn select, ...)
{
    struct adc_switch *sw;
    struct adc *a;
    size_t name_length = 0;
    u32 count = 0;
    va_list ap;

    if (!first)
        return NULL;
    va_start(ap, select);
    for (a = first; a; count++) {
        /* The extra byte per member pays for a slash or, for the last one, the terminator: two
           names of 7 characters need 16 bytes, 15 for the joined text and 1 for the zero. */
        name_length += strlen(a->desc->name) + 1;
        a = va_arg(ap, struct adc *);
        if (a)
            va_arg(ap, adc_switch_select_fn);
    }
    va_end(ap);

    sw = grabber ? kzalloc(sizeof(*sw) + count * sizeof(sw->members[0]), GFP_KERNEL) : NULL;
    if (sw)
        sw->name = kmalloc(name_length, GFP_KERNEL);
    if (!sw || !sw->name) {
        if (sw)
            kfree(sw);
        va_start(ap, select);
        free_members(first, ap);
        va_end(ap);
        return NULL;
    }

    sw->count = count;
    sw->name[0] = 0;
    va_start(ap, select);
    for (u32 i = 0; i < count; i++) {
        struct adc_switch_member *m = &sw->members[i];

        /* The front end must be fetched before its select function, in the order of the arguments. */
        m->adc = i ? va_arg(ap, struct adc *) : first;
        m->select = i ? va_arg(ap, adc_switch_select_fn) : select;
        if (i)
            strcat(sw->name, "/");
        strcat(sw->name, m->adc->desc->name);
        /* The flags are the union over the members and stay the same whichever is current; rebuild
           puts them back after each copy. */
        sw->flags |= m->adc->desc->flags;
        if (m->adc->io && m->adc->io->type && m->adc->io->type->preinit)
            sw->preinit = adc_switch_preinit;
    }
    va_end(ap);

    /* These slots are filled once. rebuild does not touch io_type, so switch_of_io can rely on
       init. */
    sw->io_type.name = sw->name;
    sw->io_type.preinit = sw->preinit;
    sw->io_type.init = adc_switch_io_init;
    sw->io_type.get_timings = adc_switch_io_get_timings;
    sw->io_type.setparameters = adc_switch_io_setparameters;
    sw->io_type.interface = adc_switch_io_interface;
    sw->head.desc = &sw->desc;
    sw->head.io = &sw->io;
    sw->head.grabber = grabber;
    sw->head.free = adc_switch_free;
    /* so that the first selection counts as a change */
    sw->desc.measure_mode = adc_switch_measure_mode;
    sw->current = -1;
    /* As initialised is still 0, this picks member 0 and fills the copied slots without routing or
       initialising anything. */
    adc_switch_select(&sw->head, 0);
    return &sw->head;
}

void adc_switch_free(struct adc *adc)
{
    struct adc_switch *sw = switch_of(adc);

    if (!sw)
        return;
    /* With the slot cleared, switch_of no longer accepts the composite while its members are being
       released. */
    sw->desc.measure_mode = NULL;
    for (u32 i = 0; i < sw->count; i++)
        adc_free(sw->members[i].adc);
    kfree(sw->name);
    kfree(sw);
}

/* ---- queries */

u32 adc_switch_get_count(struct adc *adc)
{
    struct adc_switch *sw = switch_of(adc);
    return sw ? sw->count : 0;
}

s32 adc_switch_get_current_index(struct adc *adc)
{
    struct adc_switch *sw = switch_of(adc);
    return sw ? sw->current : -1;
}

struct adc *adc_switch_get_at(struct adc *adc, s32 index)
{
    struct adc_switch *sw = switch_of(adc);
    return sw && index >= 0 && (u32)index < sw->count ? sw->members[index].adc : NULL;
}

struct adc_io *adc_switch_io_get_at(struct adc_io *io, s32 index)
{
    struct adc_switch *sw = switch_of_io(io);
    return sw && index >= 0 && (u32)index < sw->count ? sw->members[index].adc->io : NULL;
}

/* ---- descriptor slots */

static int measure_member(struct adc_switch *sw, s32 index, struct vga_params *params)
{
    struct adc *a = sw->members[index].adc, *old;
    int rc;

    /* This error is negative like a failed measurement, so adc_switch_measure_mode moves on to the
       next member. */
    if (!a->desc->measure_mode)
        return -EFAULT;
    old = enter(sw, a);
    rc = a->desc->measure_mode(a, params);
    leave(sw, old);
    /* the core reads the current member's state through the composite */
    sw->head.state = a->state;
    return rc;
}

/* Tries the current member first and then the others by index until one succeeds: with three
   members and current 1 the order is 1, 0, 2. The member that succeeds stays current; if none
   does, the last one that could be selected stays. */
int adc_switch_measure_mode(struct adc *adc, struct vga_params *params)
{
    struct adc_switch *sw = switch_of(adc);
    s32 failed;
    int rc;

    if (!sw || !current_member(sw))
        return -EINVAL;
    /* Kept apart because the selections in the loop change current. */
    failed = sw->current;
    rc = measure_member(sw, failed, params);
    for (s32 i = 0; rc < 0 && (u32)i < sw->count; i++) {
        if (i == failed)
            continue;
        adc_switch_select(adc, i);
        if (sw->current != i)
            continue; /* its routing refused */
        rc = measure_member(sw, i, params);
    }
    return rc;
}

/* Kind 0 only goes back to member 0. Other kinds reset each member that has a reset slot, routing
   to it first where it has a select function and skipping it if that refuses. */
int adc_switch_reset(struct adc *adc, u32 kind)
{
    struct adc_switch *sw = switch_of(adc);
    s32 routed = -1;

    if (!sw)
        return -EINVAL;
    if (kind == 0) {
        adc_switch_select(adc, 0);
        return 0;
    }
    for (u32 i = 0; i < sw->count; i++) {
        struct adc_switch_member *m = &sw->members[i];
        struct adc *old;

        if (m->select) {
            if (!route(sw, (s32)i, i))
                continue;
            routed = (s32)i;
        }
        if (!m->adc->desc->reset)
            continue;
        old = enter(sw, m->adc);
        m->adc->desc->reset(m->adc, kind);
        leave(sw, old);
    }
    /* the board stays routed to the current member */
    if (routed >= 0 && routed != sw->current && sw->current >= 0)
        route(sw, sw->current, 1);
    return 0;
}

int adc_switch_reselect(struct adc *adc, u32 argument)
{
    struct adc_switch *sw = switch_of(adc);

    if (!sw)
        return -EINVAL;
    /* Without a current member this is -1, which callers see as a failure. */
    if (sw->current < 0)
        return sw->current;
    if (!sw->members[sw->current].select)
        return 0;
    return route(sw, sw->current, argument);
}

int adc_switch_getparams(struct adc *adc, void *block, u32 size)
{
    struct adc_switch *sw = switch_of(adc);
    struct adc_switch_member *m = sw ? current_member(sw) : NULL;
    struct adc *old;
    int rc;

    if (!m)
        return -EINVAL;
    /* No slot means no parameter bytes, which is a valid result and not an error. */
    if (!m->adc->desc->getparams)
        return 0;
    old = enter(sw, m->adc);
    rc = m->adc->desc->getparams(m->adc, block, size);
    leave(sw, old);
    return rc;
}

/* The union over all members, so a property counts as supported even if the current member lacks
   it. */
u32 adc_switch_property_support(struct adc *adc, u32 property)
{
    struct adc_switch *sw = switch_of(adc);
    u32 support = 0;

    for (u32 i = 0; sw && i < sw->count; i++)
        support |= adc_property_support(sw->members[i].adc, property);
    return support;
}

/* A property read or written on every member that has it, the others
 * first (routed to when they ask for it), the current one last. */
static int property_walk(struct adc_switch *sw, u32 property, u32 *value, int write)
{
    int any = 0, routed = 0, rc;
    struct adc *old;

    /* Refused until the composite is initialised, because the walk may have to route the board. */
    if (!current_member(sw))
        return -EINVAL;
    for (u32 i = 0; i < sw->count; i++) {
        struct adc_switch_member *m = &sw->members[i];
        u32 support;

        if ((s32)i == sw->current)
            continue;
        support = adc_property_support(m->adc, property);
        if (!support)
            continue;
        /* Bit 4 asks for the board to be routed to the member before the access. A member that
           refuses is left out and the walk goes on. */
        if ((support & 4) && m->select) {
            if (!route(sw, (s32)i, i))
                continue;
            routed = 1;
        }
        old = enter(sw, m->adc);
        rc = write ? adc_property_set(m->adc, property, *value) : adc_property_get(m->adc, property, value);
        leave(sw, old);
        any |= rc >= 0;
    }
    /* The board must be back on the current member before that one is accessed. */
    if (routed)
        route(sw, sw->current, 1);
    {
        struct adc *a = sw->members[sw->current].adc;

        /* Being last, the current member's value overwrites what the others put in *value on a
           read. If it lacks the property, the value of the last other member that supplied one
           remains. A write is offered to it without asking for support first. */
        if (write || adc_property_support(a, property)) {
            old = enter(sw, a);
            rc = write ? adc_property_set(a, property, *value) : adc_property_get(a, property, value);
            leave(sw, old);
            any |= rc >= 0;
        }
    }
    /* One member that succeeded is enough, and failures of the others are not reported. */
    return any ? 0 : -EINVAL;
}

int adc_switch_property_get(struct adc *adc, u32 property, u32 *value)
{
    struct adc_switch *sw = switch_of(adc);
    return sw ? property_walk(sw, property, value, 0) : -EINVAL;
}

int adc_switch_property_set(struct adc *adc, u32 property, u32 value)
{
    struct adc_switch *sw = switch_of(adc);
    return sw ? property_walk(sw, property, &value, 1) : -EINVAL;
}

/* ---- io slots */

void adc_switch_preinit(struct adc_io *io)
{
    struct adc_switch *sw = switch_of_io(io);

    /* Goes through all members without routing and without changing the grabber's front end. */
    for (u32 i = 0; sw && i < sw->count; i++)
        adc_io_preinit(sw->members[i].adc->io);
}

int adc_switch_io_init(struct adc_io *io, struct vga_params *params)
{
    struct adc_switch *sw = switch_of_io(io);
    s32 first;

    if (!sw)
        return -EINVAL;
    /* the current member last, so that the board stays routed to it */
    first = sw->current + 1;
    /* Starts behind the current member and wraps round: with three members and current 1 the order
       is 2, 0, 1. */
    for (u32 k = 0; k < sw->count; k++) {
        s32 i = (s32)((first + k) % sw->count);
        struct adc_switch_member *m = &sw->members[i];
        struct adc *old;

        route(sw, i, (u32)i);
        old = enter(sw, m->adc);
        adc_init(m->adc, params);
        leave(sw, old);
    }
    /* Set after the loop, so on the first pass the select functions are told 0, and on a repeated
       initialisation 1. */
    sw->initialised = 1;
    return 0;
}

int adc_switch_io_get_timings(struct adc_io *io, void *buffer, u32 size)
{
    struct adc_switch *sw = switch_of_io(io);
    struct adc_switch_member *m = sw ? current_member(sw) : NULL;
    const struct adc_io_type *t = m && m->adc->io ? m->adc->io->type : NULL;
    struct adc *old;
    int rc;

    /* Covers a composite that is not initialised as well as a member without an io or without this
       slot. */
    if (!t || !t->get_timings)
        return -EINVAL;
    old = enter(sw, m->adc);
    rc = t->get_timings(m->adc->io, buffer, size);
    leave(sw, old);
    return rc;
}

void *adc_switch_io_interface(struct adc_io *io, u32 kind)
{
    struct adc_switch *sw = switch_of_io(io);
    struct adc_switch_member *m = sw ? current_member(sw) : NULL;
    const struct adc_io_type *t = m && m->adc->io ? m->adc->io->type : NULL;

    return t && t->interface ? t->interface(m->adc->io, kind) : NULL;
}

/* Hands the parameters to the current member and remembers them for the rest, which get them from
   adc_switch_select when chosen. Only the leading bytes of params are remembered; block goes to
   the current member alone. */
int adc_switch_io_setparameters(struct adc_io *io, struct vga_params *params, void *block, u32 length)
{
    struct adc_switch *sw = switch_of_io(io);
    struct adc_switch_member *m = sw ? current_member(sw) : NULL;
    const struct adc_io_type *t = m && m->adc->io ? m->adc->io->type : NULL;
    struct adc *old;
    int rc;

    if (!t || !t->setparameters)
        return -EINVAL;
    memcpy(sw->saved_params, params, SAVED_PARAMS);
    /* All are marked, the current one too; its mark is taken back below once its setparameters has
       been called. */
    for (u32 i = 0; i < sw->count; i++)
        sw->members[i].pending = 1;
    /* An unusable mode is saved but not passed on, and this still counts as success. The current
       member keeps its pending mark. */
    if (!usable(sw->saved_params) && !(m->adc->desc->flags & ADC_FLAG_PARAMS_WITHOUT_MODE))
        return 0;
    old = enter(sw, m->adc);
    rc = t->setparameters(m->adc->io, params, block, length);
    leave(sw, old);
    m->pending = 0;
    return rc;
}

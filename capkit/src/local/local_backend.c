/* The local backend: grabber handles over the video-grabber nodes of the
 * capture-card module and of the USB grabber driver, how they are found and
 * made, and every slot but the grab path (local_grab.c). */
#include <stdio.h>
#include <string.h>

#include "clib/mem.h"
#include "clib/str.h"
#include "local_backend.h"

/* Indexes of property 14: user entries, then the standard table. */
#define MODE_TABLE_USER_ENTRIES 8
#define MODE_TABLE_LAST_INDEX 998

/* Wraps a grabber node in a handle and answers the backend slots by sending requests to that node.
   The open functions find a node and pass it through open_or_close to capkit_local_open_node,
   which reads the identity once for the name, bus and type slots to reuse. Slots recover the
   handle through capkit_local_of, which gives null for a null handle or one of another backend;
   its cast holds only while common is the first member. The mode cache is shared between calls and
   guarded by the grabber lock. Close stops grabbing and gives up the node, and destroy frees what
   remains. */
CapkitLocalGrabber *capkit_local_of(CapkitGrabber *g)
{
    return g && g->ops == &capkit_local_ops ? (CapkitLocalGrabber *)g : NULL;
}

/* ---- Creating handles ------------------------------------------------- */

CapkitGrabber *capkit_local_open_node(CapkitNode *node)
{
    if (!node)
        return NULL;
    CapkitLocalGrabber *l = mem_alloc_zeroed(sizeof(*l));
    if (!l)
        return NULL;
    CapkitNodeIdentity id;
    if (!capkit_node_identity(node, &id)) {
        mem_free(l);
        return NULL;
    }
    if (!capkit_grabber_init(&l->common, &capkit_local_ops, id.kind))
        goto err_identity;
    if (!event_init(&l->wake))
        goto err_common;
    l->product_type = id.product_type;
    /* The handle takes over this string and local_destroy frees it; up to this point the error
       path below has to free it. */
    l->product_name = id.product_name;
    l->bus_name = id.bus_name;
    memcpy(l->common.serial, id.serial, sizeof(l->common.serial));
    /* The node changes owner only here, after the last step that can fail. When null is returned
       it still belongs to the caller. */
    l->node = node;
    capkit_local_default_alloc(l);
    return &l->common;

/* The labels fall through and undo the steps in reverse order: a failed event_init also undoes the
   common part, while a failed capkit_grabber_init starts at the second label. */
err_common:
    capkit_grabber_deinit(&l->common);
err_identity:
    mem_free(id.product_name);
    mem_free(l);
    return NULL;
}

/* Gives the open functions a single ownership rule: the node ends up either inside the returned
   handle or closed. */
static CapkitGrabber *open_or_close(CapkitNode *node)
{
    CapkitGrabber *g = capkit_local_open_node(node);
    if (!g)
        capkit_node_close(node);
    return g;
}

CapkitGrabber *capkit_local_open_first(void)
{
    return open_or_close(capkit_node_open_first());
}

CapkitGrabber *capkit_local_open_serial(const char *serial)
{
    return open_or_close(capkit_node_open_serial(serial));
}

CapkitGrabber *capkit_local_open_path(const char *path)
{
    return open_or_close(capkit_node_open(path));
}

CapkitGrabber *capkit_local_open_index(int index)
{
    if (index < 0)
        return NULL;
    return open_or_close(capkit_node_open_index(index));
}

int capkit_local_count(void)
{
    return capkit_node_enumerate(NULL, CAPKIT_NODE_LAST + 1);
}

int capkit_local_enumerate(CapkitGrabber **grabbers, int count)
{
    if (!grabbers || count <= 0)
        return 0;
    /* The nodes array below has room for this many, so a larger request is cut down before it is
       passed on as the array's limit. */
    if (count > CAPKIT_NODE_LAST + 1)
        count = CAPKIT_NODE_LAST + 1;
    CapkitNode *nodes[CAPKIT_NODE_LAST + 1];
    int opened = capkit_node_enumerate(nodes, count);
    int made = 0;
    for (int i = 0; i < opened; i++) {
        /* Nodes that cannot become handles are closed and leave no gap: if the second of three
           fails, grabbers[0] and grabbers[1] are filled and 2 is returned. */
        CapkitGrabber *g = open_or_close(nodes[i]);
        if (g)
            grabbers[made++] = g;
    }
    return made;
}

CapkitNode *capkit_local_get_node(CapkitGrabber *g)
{
    CapkitLocalGrabber *l = capkit_local_of(g);
    return l ? l->node : NULL;
}

int capkit_local_get_fd(CapkitGrabber *g)
{
    return capkit_node_get_fd(capkit_local_get_node(g));
}

/* ---- Slots ------------------------------------------------------------ */

static CapkitGrabber *local_reopen(CapkitGrabber *g)
{
    /* Opens a second, independent handle by the serial stored at creation; the old handle is not
       touched. */
    return capkit_local_of(g) ? capkit_local_open_serial(g->serial) : NULL;
}

static CapkitBoard *local_get_board(CapkitGrabber *g)
{
    CapkitLocalGrabber *l = capkit_local_of(g);
    CapkitPropertyValue name;
    memset(&name, 0, sizeof(name));
    if (!l || !capkit_node_get_property(l->node, CAPKIT_PROPERTY_BOARD_DEVICE, &name))
        return NULL;
    /* A name that does not fit a device name is not one. */
    if (strnlen(name.text, 32) >= 32)
        return NULL;
    /* Going by name lets grabbers on one board share its registered record. The caller gets a
       reference and must release it. */
    return capkit_board_open_name(name.text);
}

static bool local_is_alive(CapkitGrabber *g)
{
    CapkitLocalGrabber *l = capkit_local_of(g);
    CapkitProperty record;
    memset(&record, 0, sizeof(record));
    record.id = CAPKIT_PROPERTY_PRODUCT_ID;
    /* Only the success of the request matters, so the product id that comes back is dropped. */
    return l && capkit_node_ioctl(l->node, KESTREL_IOC_GET_PROPERTY, &record);
}

static const char *local_product_name(CapkitGrabber *g)
{
    CapkitLocalGrabber *l = capkit_local_of(g);
    return l ? l->product_name : NULL;
}

static const char *local_bus_name(CapkitGrabber *g)
{
    CapkitLocalGrabber *l = capkit_local_of(g);
    return l ? l->bus_name : NULL;
}

static uint16_t local_product_type(CapkitGrabber *g)
{
    CapkitLocalGrabber *l = capkit_local_of(g);
    /* Keeps the low 16 bits, as the board's type word does. */
    return l ? (uint16_t)l->product_type : 0;
}

/* Answers from the cached mode when there is one and asks the node otherwise. The result is zeroed
   first, so a foreign handle or a failed read yields an all-zero mode. */
void capkit_local_current_mode(CapkitGrabber *g, CapkitMode *mode)
{
    CapkitLocalGrabber *l = capkit_local_of(g);
    memset(mode, 0, sizeof(*mode));
    if (!l)
        return;
    /* The lock can fail, so its result decides whether to unlock. It covers just the copy and is
       not held during the request to the node. */
    bool locked = capkit_grabber_lock(g);
    CapkitMode cached = l->mode;
    if (locked)
        capkit_grabber_unlock(g);
    /* A zero width or height marks the cache as empty. A mode read with either at zero is still
       stored and returned, but the next call asks the node again. */
    if (cached.width != 0 && cached.height != 0) {
        *mode = cached;
        return;
    }
    CapkitMode read;
    if (!capkit_node_videomode(l->node, &read))
        return;
    locked = capkit_grabber_lock(g);
    l->mode = read;
    if (locked)
        capkit_grabber_unlock(g);
    *mode = read;
}

/* Unlike capkit_local_current_mode, this asks the node on each call and refreshes the cache that
   the other reads. On failure both the cache and the caller's mode keep their old values. */
bool capkit_local_detect_mode(CapkitGrabber *g, CapkitMode *mode)
{
    CapkitLocalGrabber *l = capkit_local_of(g);
    CapkitMode read;
    if (!l || !capkit_node_videomode(l->node, &read))
        return false;
    bool locked = capkit_grabber_lock(g);
    l->mode = read;
    if (locked)
        capkit_grabber_unlock(g);
    *mode = read;
    return true;
}

static bool local_get_params(CapkitGrabber *g, CapkitGrabParams *params, CapkitGrabParamsEx *extended)
{
    CapkitLocalGrabber *l = capkit_local_of(g);
    if (!l)
        return false;
    bool ok = capkit_node_get_params(l->node, params);
    if (extended) {
        CapkitPropertyValue value;
        memset(&value, 0, sizeof(value));
        /* The extended part is optional: if the node does not supply it, the caller gets zeros and
           the return value still reports the basic parameters alone. */
        if (capkit_node_get_property(l->node, CAPKIT_PROPERTY_GRAB_PARAMS_EX, &value))
            *extended = value.params_ex;
        else
            memset(extended, 0, sizeof(*extended));
    }
    return ok;
}

static bool local_set_params(CapkitGrabber *g, const CapkitGrabParams *params)
{
    CapkitLocalGrabber *l = capkit_local_of(g);
    return l && capkit_node_set_params(l->node, params);
}

static bool local_get_property(CapkitGrabber *g, CapkitProperty *property, uint32_t id)
{
    CapkitLocalGrabber *l = capkit_local_of(g);
    (void)id;
    return l && capkit_node_ioctl(l->node, KESTREL_IOC_GET_PROPERTY, property);
}

static bool local_set_property(CapkitGrabber *g, const CapkitProperty *property, uint32_t id)
{
    CapkitLocalGrabber *l = capkit_local_of(g);
    (void)id;
    if (!l)
        return false;
    /* The request takes a writable record, so a copy is passed and the caller's const one cannot
       be changed. */
    CapkitProperty copy = *property;
    return capkit_node_ioctl(l->node, KESTREL_IOC_SET_PROPERTY, &copy);
}

/* The index travels to the node inside the same value that brings the entry back, so it has to be
   set before the request. */
static bool read_mode_slot(CapkitLocalGrabber *l, uint32_t index, CapkitModeEntry *entry)
{
    CapkitPropertyValue value;
    memset(&value, 0, sizeof(value));
    value.mode_slot.index = index;
    if (!capkit_node_get_property(l->node, CAPKIT_PROPERTY_MODE_TABLE_ENTRY, &value))
        return false;
    *entry = value.mode_slot.entry;
    return true;
}

/* A null entry sends a zeroed one. Its in-use flag is clear, so local_get_mode_table will skip the
   slot. */
static bool write_mode_slot(CapkitLocalGrabber *l, uint32_t index, const CapkitModeEntry *entry)
{
    CapkitPropertyValue value;
    memset(&value, 0, sizeof(value));
    value.mode_slot.index = index;
    if (entry)
        value.mode_slot.entry = *entry;
    return capkit_node_set_property(l->node, CAPKIT_PROPERTY_MODE_TABLE_ENTRY, &value);
}

static CapkitModeTable *local_get_mode_table(CapkitGrabber *g)
{
    CapkitLocalGrabber *l = capkit_local_of(g);
    if (!l)
        return NULL;
    /* At most 8 user and 991 standard entries: one fixed scratch table. */
    enum { CAPACITY = MODE_TABLE_LAST_INDEX + 1 };
    /* Holds 8 + 991 = 999 entries, enough for every slot, so the loops below need no bounds check. */
    CapkitModeEntry *entries = mem_alloc_array(CAPACITY, sizeof(CapkitModeEntry));
    if (!entries)
        return NULL;
    int32_t users = 0, standards = 0;
    /* The user slots must all be readable; one failure gives up the whole table. */
    for (uint32_t i = 0; i < MODE_TABLE_USER_ENTRIES; i++) {
        CapkitModeEntry e;
        if (!read_mode_slot(l, i, &e)) {
            mem_free(entries);
            return NULL;
        }
        if (e.flags & CAPKIT_MODE_ENTRY_IN_USE)
            entries[users++] = e;
    }
    /* Standard entries follow the user ones in the scratch array, which works because users no
       longer changes here. A failed read ends the list instead of failing the call. */
    for (uint32_t i = MODE_TABLE_USER_ENTRIES; i <= MODE_TABLE_LAST_INDEX; i++) {
        CapkitModeEntry e;
        if (!read_mode_slot(l, i, &e))
            break;
        if (e.flags & CAPKIT_MODE_ENTRY_IN_USE)
            entries[users + standards++] = e;
    }
    size_t count = (size_t)users + (size_t)standards;
    /* The header and its entries share one block, so a single free releases both. */
    CapkitModeTable *table = mem_alloc_zeroed(sizeof(*table) + count * sizeof(CapkitModeEntry));
    if (table) {
        CapkitModeEntry *body = (CapkitModeEntry *)(table + 1);
        memcpy(body, entries, count * sizeof(CapkitModeEntry));
        /* With 2 user and 3 standard entries, user points at body[0] and standard at body[2]. An
           empty part gets a null pointer, which local_set_mode_table accepts together with a zero
           count. */
        table->user = users ? body : NULL;
        table->standard = standards ? body + users : NULL;
        table->user_count = users;
        table->standard_count = standards;
    }
    mem_free(entries);
    return table;
}

static bool local_set_mode_table(CapkitGrabber *g, const CapkitModeTable *table)
{
    CapkitLocalGrabber *l = capkit_local_of(g);
    /* A part may have a null pointer only when its count is zero; this is checked before any slot
       is written. */
    if (!l || table->user_count < 0 || table->standard_count < 0 ||
        (table->user_count && !table->user) || (table->standard_count && !table->standard))
        return false;
    bool ok = true;
    /* Runs over all eight user slots whatever the count: with user_count 3, slots 0 to 2 are
       written and slots 3 to 7 are cleared. A failed write is remembered but does not stop the
       rest, so false can mean a partly written table. */
    for (int32_t i = 0; i < MODE_TABLE_USER_ENTRIES; i++) {
        const CapkitModeEntry *e = i < table->user_count ? &table->user[i] : NULL;
        if (!write_mode_slot(l, (uint32_t)i, e))
            ok = false;
    }
    /* Standard entry 0 goes to slot 8, right after the user slots. */
    for (int32_t i = 0; i < table->standard_count; i++)
        if (!write_mode_slot(l, (uint32_t)(MODE_TABLE_USER_ENTRIES + i), &table->standard[i]))
            ok = false;
    return ok;
}

static bool local_send_ps2(CapkitGrabber *g, const CapkitPs2 *record)
{
    CapkitLocalGrabber *l = capkit_local_of(g);
    if (!l)
        return false;
    CapkitPs2 copy = *record;
    return capkit_node_ioctl(l->node, KESTREL_IOC_SENDPS2, &copy);
}

/* Gives up the node but keeps the handle's memory, which local_destroy frees later. */
static void local_close(CapkitGrabber *g)
{
    CapkitLocalGrabber *l = capkit_local_of(g);
    if (!l)
        return;
    /* Grabbing is stopped while the handle still has its node. */
    capkit_local_stop(g);
    bool locked = capkit_grabber_lock(g);
    CapkitNode *node = l->node;
    /* Cleared under the lock so that local_destroy does not close the same node a second time. The
       close itself runs after the unlock, on the local copy. */
    l->node = NULL;
    if (locked)
        capkit_grabber_unlock(g);
    capkit_node_close(node);
}

static void local_destroy(CapkitGrabber *g)
{
    CapkitLocalGrabber *l = capkit_local_of(g);
    if (!l)
        return;
    /* The pool is released while the handle still holds its node, the reverse of the order in
       which they were acquired. */
    capkit_local_free_pool(l);
    capkit_node_close(l->node);
    mem_free(l->product_name);
    event_destroy(&l->wake);
    /* g is the start of the same block as l, so the common part has to be torn down before the
       block is freed. */
    capkit_grabber_deinit(g);
    mem_free(l);
}

/* The address of this table also identifies the backend: capkit_local_of compares a handle's ops
   with it, so a copy of the table would not be recognised. */
const CapkitBackendOps capkit_local_ops = {
    .set_alloc_callbacks = capkit_local_set_alloc_callbacks,
    .reopen = local_reopen,
    .get_board = local_get_board,
    .is_alive = local_is_alive,
    .product_name = local_product_name,
    .bus_name = local_bus_name,
    .product_type = local_product_type,
    .current_mode = capkit_local_current_mode,
    .detect_mode = capkit_local_detect_mode,
    .get_params = local_get_params,
    .set_params = local_set_params,
    .get_property = local_get_property,
    .set_property = local_set_property,
    .get_mode_table = local_get_mode_table,
    .set_mode_table = local_set_mode_table,
    .send_ps2 = local_send_ps2,
    .set_max_fps = capkit_local_set_max_fps,
    .start = capkit_local_start,
    .set_grab_callbacks = capkit_local_set_grab_callbacks,
    .stop = capkit_local_stop,
    .grab_frame = capkit_local_grab_frame,
    .grab_frame_ext = capkit_local_grab_frame_ext,
    .release_frame = capkit_local_release_frame,
    .close = local_close,
    .destroy = local_destroy,
};

/* Device nodes of boards and grabbers: names and minors, registration and
 * removal, the file operations, and the marshalling of every ioctl between
 * the caller and the handlers.
 *
 * Minors are shared by grabber and board nodes (a minor is free when both
 * tables are empty there) and taken lowest first at each registration.
 * Grabber nodes are named with minor + 8, board nodes with the minor. An
 * open file holds its board; a board removed meanwhile answers -ENODEV. */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/fs.h>
#include <linux/device.h>
#include <linux/rwsem.h>
#include <linux/err.h>
#include <linux/ioctl.h>
#include <linux/sched.h>
#include <linux/module.h>
#include <merlin/merlin.h>
#include <merlin/board.h>
#include <merlin/os_board.h>
#include <merlin/grabber.h>
#include <merlin/vgrabber.h>
#include <merlin/agrabber.h>
#include <merlin/os.h>
#include <merlin/log.h>

/* Connects user space to grabbers and boards through one character-device region. Registration
   enters an object in a g_mod table at a free minor. Open turns that minor into a node_file_ctx,
   whose node_fops then route read, write and ioctl to the object. table_lock guards both tables:
   registration and removal hold it for writing, lookups for reading. Removal empties the table
   entry first and destroys the device afterwards, outside the lock. */
#define IOCTL_STACK_PAYLOAD 52 /* larger payloads are allocated */

/* One table per node kind; the object is a grabber or a board. */
struct node_fops {
    const char *name;
    /* Hooks may be NULL: a missing open or release is skipped, while a missing ioctl, read or
       write makes the call answer -EINVAL. */
    int (*open)(void *object);
    void (*release)(void *object);
    long (*ioctl)(void *object, unsigned int cmd, unsigned long arg);
    ssize_t (*read)(void *object, char __user *buf, size_t count, loff_t *pos);
    ssize_t (*write)(void *object, const char __user *buf, size_t count, loff_t *pos);
};

/* An open file's private data. */
struct node_file_ctx {
    const struct node_fops *fops;
    void *object;
    u32 minor;
    struct board *board; /* a reference held for the file's lifetime */
};

/* ---- registration */

int linux_board_init(struct os_board *os, struct board *board, struct device *parent)
{
    os->board = board;
    os_lock_init(&os->hw_lock);
    /* The first reference belongs to whoever sets the board up; each open file adds two more. */
    atomic_set(&os->refcount, 1);
    os->parent = parent;
    os->node_device = NULL;
    os->alsa_card = NULL;
    /* Minor -1 means no node, so linux_board_unregister on a board that never got one only clears
       its name. */
    os->major = -1;
    os->minor = -1;
    board->os = os;
    return 0;
}

void linux_board_deinit(struct os_board *os)
{
    linux_board_unregister(os);
}

/* The caller holds table_lock and passes 0 to MERLIN_MINORS - 1; the index is not checked here. */
static int minor_free(int m)
{
    return !g_mod.grabbers[m] && !g_mod.boards[m];
}

/* Returns 1 once the grabber has a node and 0 if no minor worked. The write lock is held from the
   search to the table entry, so two registrations cannot pick the same minor, and an open that
   arrives as soon as the node appears waits until the entry is filled in. */
int linux_fsdev_register(struct grabber *grabber, const char *word)
{
    struct os_grabber *og = grabber->os;
    struct device *parent = grabber->board->os->parent;

    down_write(&g_mod.table_lock);
    for (int m = 0; m < MERLIN_MINORS; m++) {
        struct device *dev;
        if (!minor_free(m))
            continue;
        /* The offset changes only the name, not the minor: with the offset of 8, minor 0 gives
           "kestrel8" and minor 3 gives "kestrel11". */
        snprintf(grabber->node_name, sizeof grabber->node_name, "%s%d", word, m + g_mod.node_number_offset);
        dev = device_create(g_mod.class, parent, MKDEV((unsigned)g_mod.major, (unsigned)m), NULL, "%s",
                            grabber->node_name);
        /* A refused device does not end the search. The name is cleared, so a grabber that ends up
           without a node also has no name, and the next free minor is tried. */
        if (IS_ERR(dev)) {
            grabber->node_name[0] = 0;
            continue;
        }
        g_mod.grabbers[m] = grabber;
        og->node_device = dev;
        og->major = g_mod.major;
        og->minor = m;
        up_write(&g_mod.table_lock);
        return 1;
    }
    og->minor = -1;
    up_write(&g_mod.table_lock);
    kslcom_log(3, "failed to register grabber: too many devices\n");
    return 0;
}

/* Runs when the last reference to the device goes, which can be later than device_unregister if
   someone still holds one. Nothing else may free the device. */
static void board_node_release(struct device *dev)
{
    kfree(dev);
}

/* Builds the device by hand instead of with device_create, so that the caller's attribute groups
   are in place before device_add and appear together with the node. Search, locking and return
   values are as in linux_fsdev_register. */
int linux_board_register(struct os_board *os, const struct attribute_group **groups)
{
    struct board *board = os->board;

    down_write(&g_mod.table_lock);
    for (int m = 0; m < MERLIN_MINORS; m++) {
        struct device *dev;
        if (!minor_free(m))
            continue;
        snprintf(board->node_name, sizeof board->node_name, "morvaneboard%d", m);
        dev = kzalloc(sizeof(*dev), GFP_KERNEL);
        if (!dev) {
            board->node_name[0] = 0;
            continue;
        }
        /* From here on the device is reference counted: a failure must end in put_device, which
           frees the name as well and calls board_node_release. A direct kfree would leak the name. */
        device_initialize(dev);
        dev->devt = MKDEV((unsigned)g_mod.major, (unsigned)m);
        dev->parent = os->parent;
        dev->groups = groups;
        dev->class = g_mod.class;
        dev->release = board_node_release;
        dev_set_name(dev, "morvaneboard%d", m);
        if (device_add(dev)) {
            put_device(dev);
            board->node_name[0] = 0;
            continue;
        }
        g_mod.boards[m] = board;
        os->node_device = dev;
        os->major = g_mod.major;
        os->minor = m;
        up_write(&g_mod.table_lock);
        return 1;
    }
    os->minor = -1;
    up_write(&g_mod.table_lock);
    kslcom_log(3, "failed to register board: too many devices\n");
    return 0;
}

/* Links the grabber and its new record both ways and stores the function that will later tear the
   record down. Minor -1 lets that teardown run even if no node was ever registered. */
static struct os_grabber *os_grabber_create(struct grabber *grabber, void (*release)(void *os))
{
    struct os_grabber *og = kzalloc(sizeof(*og), GFP_KERNEL);
    if (!og)
        return NULL;
    og->major = -1;
    og->minor = -1;
    og->grabber = grabber;
    grabber->os = og;
    grabber->os_release = release;
    return og;
}

int linux_create_grabbers(struct os_board *os)
{
    /* Returns 1 when every grabber has its record and 0 when an allocation failed; records made
       before the failure stay attached to their grabbers. A grabber that merely got no node does
       not count as a failure. */
    struct board *board = os->board;
    struct alsa_board *card;
    s32 i;

    for (i = 0; i < board->video_count; i++) {
        struct vgrabber *g = board->video[i];
        struct os_grabber *og = os_grabber_create(&g->base, linux_vgrabber_deinit_fn);
        if (!og)
            break;
        g->os_link = og;
        linux_fsdev_register(&g->base, "kestrel");
    }
    /* The loop stops short only when a record could not be allocated, so an index below the count
       is the failure test. The audio loop uses the same one. */
    if (i < board->video_count)
        return 0;
    if (!board->audio_count)
        return 1;

    /* Sound is optional: without a card the audio grabbers still get their records and nodes, just
       no stream. */
    card = alsa_board_create(board);
    for (i = 0; i < board->audio_count; i++) {
        struct agrabber *g = board->audio[i];
        struct os_grabber *og = os_grabber_create(&g->base, linux_agrabber_deinit_fn);
        if (!og)
            break;
        linux_fsdev_register(&g->base, "morvaneaudio");
        if (card)
            og->attached = alsa_grabber_create(card, g);
    }
    if (i < board->audio_count) {
        alsa_board_release(card);
        return 0;
    }
    /* Comes after the loop, so the card is registered only once all audio grabbers have been
       through alsa_grabber_create. */
    if (card)
        alsa_board_register(card);
    os->alsa_card = card;
    return 1;
}

/* ---- removal */

void linux_grabber_unregister(struct os_grabber *og)
{
    /* Kept in a local because the record's copy is reset to -1 below, while device_destroy still
       needs the number. That reset also makes a second call return at once, as happens when the
       deinit function follows linux_board_remove. */
    int minor = og->minor;

    if (minor < 0)
        return;
    down_write(&g_mod.table_lock);
    og->grabber->node_name[0] = 0;
    og->node_device = NULL;
    og->major = -1;
    og->minor = -1;
    g_mod.grabbers[minor] = NULL;
    up_write(&g_mod.table_lock);
    /* Outside the lock: removal waits for running attribute calls, which
     * take it. */
    device_destroy(g_mod.class, MKDEV((unsigned)g_mod.major, (unsigned)minor));
}

int linux_grabber_remove(struct grabber *grabber, void *arg)
{
    /* A grabber whose record was never created has nothing to remove. */
    if (grabber->os)
        linux_grabber_unregister(grabber->os);
    return 1;
}

void linux_board_unregister(struct os_board *os)
{
    /* A board whose registration failed has minor -1. */
    if (os->minor >= 0 && os->minor < MERLIN_MINORS) {
        struct device *dev;
        down_write(&g_mod.table_lock);
        /* The entry is cleared only if it still belongs to this board, so another board's entry at
           that minor would be left alone. */
        if (g_mod.boards[os->minor] == os->board)
            g_mod.boards[os->minor] = NULL;
        os->minor = -1;
        os->major = -1;
        /* The pointer is taken under the lock but unregistered after it, for the same reason as in
           linux_grabber_unregister: an attribute call in progress may be waiting for table_lock. */
        dev = os->node_device;
        os->node_device = NULL;
        up_write(&g_mod.table_lock);
        if (dev)
            device_unregister(dev);
    }
    os->board->node_name[0] = 0;
}

/* Setting the flag under the hardware lock waits for a running os_perform_io call to finish. Later
   ioctls then fail with -ENODEV, and so does hardware access whose mask includes the flag. Only
   after that do the streams, the grabber nodes and finally the board node go. */
void linux_board_remove(struct board *board)
{
    os_board_lock(board);
    board->status |= BOARD_STATUS_UNUSABLE;
    os_board_unlock(board);
    /* Its streams' users learn of it, and their capture threads end. */
    alsa_board_disconnect(board->os->alsa_card);
    board_foreach_grabber(board, linux_grabber_remove, NULL);
    linux_board_unregister(board->os);
}

void linux_vgrabber_deinit_fn(void *os)
{
    struct os_grabber *og = os;
    struct os_attached *attached = og->attached;

    /* The attached object goes first, while the record and its grabber are still whole. */
    if (attached)
        attached->destroy(attached);
    og->attached = NULL;
    linux_grabber_unregister(og);
    /* Clears the vgrabber's second pointer to the record before the record is freed. */
    container_of(og->grabber, struct vgrabber, base)->os_link = NULL;
    kfree(og);
}

/* Same order as for video: stream, node, record. Audio grabbers have no os_link to clear. */
void linux_agrabber_deinit_fn(void *os)
{
    struct os_grabber *og = os;

    if (og->attached)
        alsa_grabber_delete(og->attached);
    og->attached = NULL;
    linux_grabber_unregister(og);
    kfree(og);
}

/* ---- accessors */

struct board *linux_board_from_file(struct file *file)
{
    struct node_file_ctx *ctx = file->private_data;
    /* Gives NULL for a file whose open never completed or that was already released. */
    return ctx ? ctx->board : NULL;
}

/* Works for the nodes of both kinds, since a grabber leads to its board. The minor is checked
   before it indexes the tables, and a minor with no entry gives NULL. */
struct os_board *dev2board_linux(struct device *dev)
{
    unsigned minor = MINOR(dev->devt);
    struct os_board *os = NULL;

    if (minor >= MERLIN_MINORS)
        return NULL;
    down_read(&g_mod.table_lock);
    if (g_mod.boards[minor])
        os = g_mod.boards[minor]->os;
    else if (g_mod.grabbers[minor])
        os = g_mod.grabbers[minor]->board->os;
    up_read(&g_mod.table_lock);
    return os;
}

/* Unlike dev2board_linux, this finds grabber nodes only; a board's minor gives NULL. */
struct os_grabber *dev2grabber_linux(struct device *dev)
{
    unsigned minor = MINOR(dev->devt);
    struct os_grabber *og = NULL;

    if (minor >= MERLIN_MINORS)
        return NULL;
    down_read(&g_mod.table_lock);
    if (g_mod.grabbers[minor])
        og = g_mod.grabbers[minor]->os;
    up_read(&g_mod.table_lock);
    return og;
}

/* ---- ioctl marshalling */

static long linux_ioctl_helper(struct grabber *grabber, struct board *board, unsigned int cmd, unsigned long arg)
{
    /* Rounds up to whole u64 words, which also aligns the record for 64-bit fields: (52 + 7) / 8
       is 7 words, or 56 bytes. A payload of 52 bytes stays here, one of 53 is allocated. */
    u64 stack[(IOCTL_STACK_PAYLOAD + 7) / 8];
    u32 size = _IOC_SIZE(cmd), dir = _IOC_DIR(cmd);
    void __user *user = (void __user *)arg;
    void *payload = stack;
    long rc;

    /* Checked on every call, because a file can stay open after its card has been removed. */
    if (!board || (board->status & BOARD_STATUS_UNUSABLE))
        return -ENODEV;
    if (size > IOCTL_STACK_PAYLOAD) {
        payload = kmalloc(size, GFP_KERNEL);
        if (!payload)
            return -ENOMEM;
    }
    /* The size and direction come from the command number itself. A request that sends nothing in
       gets a zeroed record, so bytes the handler leaves untouched go back as zeros and not as old
       kernel memory. */
    if (size && (dir & _IOC_WRITE)) {
        if (os_copyin(user, payload, size)) {
            rc = -EFAULT;
            goto out;
        }
    } else {
        memset(payload, 0, size);
    }

    /* A grabber, when given, takes the request; the board's handler is used only for board nodes. */
    if (grabber)
        rc = grabber->ioctl ? grabber->ioctl(grabber, cmd, payload, size) : -EINVAL;
    else
        rc = board->ioctl ? board->ioctl(board, 1, cmd, payload, size) : -EINVAL;

    /* Whatever the handler returned: a failed read request still hands its
     * record back. */
    if (size && (dir & _IOC_READ) && os_copyout(payload, user, size))
        rc = -EFAULT;
out:
    if (payload != stack)
        kfree(payload);
    return rc;
}

long linux_ioctl(struct grabber *grabber, unsigned int cmd, unsigned long arg)
{
    return linux_ioctl_helper(grabber, grabber->board, cmd, arg);
}

long linux_board_ioctl(struct board *board, unsigned int cmd, unsigned long arg)
{
    return linux_ioctl_helper(NULL, board, cmd, arg);
}

/* ---- the node kinds */

static int linux_grabber_fops_open(void *object)
{
    struct grabber *g = object;
    int rc = 0;

    /* The grabber's lock makes opening, reading and releasing exclude each other, so the count and
       the state change together. */
    os_lock_lock(g->lock);
    if (g->open)
        rc = g->open(g);
    g->open_count++;
    os_lock_unlock(g->lock);
    return rc;
}

static void linux_grabber_fops_release(void *object)
{
    struct grabber *g = object;

    os_lock_lock(g->lock);
    /* The count drops before the cleanup, which therefore sees how many users remain. */
    g->open_count--;
    grabber_cleanup(g);
    os_lock_unlock(g->lock);
    /* Gives back the object's reference. The file's own one still holds the board until
       linux_fops_release drops it. */
    os_board_put(g->board->os);
}

static long linux_grabber_fops_ioctl(void *object, unsigned int cmd, unsigned long arg)
{
    int nice = task_nice(current);
    long rc;

    /* The request runs at the highest normal priority, and the caller's own nice value is put back
       whatever the result. */
    set_user_nice(current, MIN_NICE);
    rc = linux_ioctl(object, cmd, arg);
    set_user_nice(current, nice);
    return rc;
}

static ssize_t linux_grabber_fops_read(void *object, char __user *buf, size_t count, loff_t *pos)
{
    struct grabber *g = object;
    ssize_t rc;

    if (!g->read)
        return -EINVAL;
    os_lock_lock(g->lock);
    /* The handler takes a 32-bit length, so a larger request is cut to 4294967295 bytes instead of
       wrapping to a small number. */
    rc = g->read(g, mem_ptr_user(buf), (u32)min_t(size_t, count, U32_MAX));
    os_lock_unlock(g->lock);
    return rc;
}

static void linux_board_fops_release(void *object)
{
    struct board *board = object;
    os_board_put(board->os);
}

static long linux_board_fops_ioctl(void *object, unsigned int cmd, unsigned long arg)
{
    return linux_board_ioctl(object, cmd, arg);
}

/* Neither kind has a write hook, so writing to any node answers -EINVAL. */
static const struct node_fops grabber_fops = {
    .name = "grabber",
    .open = linux_grabber_fops_open,
    .release = linux_grabber_fops_release,
    .ioctl = linux_grabber_fops_ioctl,
    .read = linux_grabber_fops_read,
};

static const struct node_fops board_fops = {
    .name = "board",
    .release = linux_board_fops_release,
    .ioctl = linux_board_fops_ioctl,
};

/* ---- the file operations */

int linux_fops_open(struct inode *inode, struct file *file)
{
    unsigned minor = iminor(inode);
    int major = (int)imajor(inode);
    const struct node_fops *fops = NULL;
    struct node_file_ctx *ctx;
    struct board *board = NULL;
    void *object = NULL;

    if (minor >= MERLIN_MINORS)
        goto fail;
    /* Held until the references are taken: removal needs the write lock to clear an entry, so the
       object found here cannot be unregistered in between. */
    down_read(&g_mod.table_lock);
    if (minor_free((int)minor)) {
        up_read(&g_mod.table_lock);
        goto fail;
    }
    ctx = kzalloc(sizeof(*ctx), GFP_KERNEL);
    if (ctx) {
        struct board *b = g_mod.boards[minor];
        struct grabber *g = g_mod.grabbers[minor];
        struct os_grabber *og = g ? g->os : NULL;
        /* The record must agree with the node being opened, so an entry whose numbers do not match
           counts as absent. */
        if (b && b->os->major == major && b->os->minor == (int)minor) {
            board = b;
            object = b;
            fops = &board_fops;
        } else if (og && og->major == major && og->minor == (int)minor) {
            board = g->board;
            object = g;
            fops = &grabber_fops;
        }
        /* One for the object, one for the file. */
        if (board) {
            os_board_get(board->os);
            os_board_get(board->os);
        }
    }
    up_read(&g_mod.table_lock);
    /* Covers both a failed allocation and an entry that did not match; kfree accepts the NULL of
       the first case. */
    if (!board) {
        kfree(ctx);
        goto fail;
    }

    ctx->fops = fops;
    ctx->object = object;
    ctx->minor = minor;
    ctx->board = board;
    file->private_data = ctx;
    __module_get(THIS_MODULE);
    if (fops->open)
        fops->open(object);
    return 0;

fail:
    kslcom_log(3, "%s open(%d) ERROR\n", g_mod.name, (int)minor);
    return -ENOENT;
}

int linux_fops_release(struct inode *inode, struct file *file)
{
    struct node_file_ctx *ctx = file->private_data;

    if (!ctx)
        return 0;
    /* The kind's hook runs first because it still uses the object; the file's reference, which
       keeps the board alive meanwhile, is dropped after it. */
    if (ctx->fops->release)
        ctx->fops->release(ctx->object);
    os_board_put(ctx->board->os);
    file->private_data = NULL;
    memset(ctx, 0, sizeof(*ctx));
    kfree(ctx);
    module_put(THIS_MODULE);
    return 0;
}

ssize_t linux_fops_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
    struct node_file_ctx *ctx = file->private_data;
    if (!ctx || !ctx->fops->read)
        return -EINVAL;
    return ctx->fops->read(ctx->object, buf, count, pos);
}

ssize_t linux_fops_write(struct file *file, const char __user *buf, size_t count, loff_t *pos)
{
    struct node_file_ctx *ctx = file->private_data;
    if (!ctx || !ctx->fops->write)
        return -EINVAL;
    return ctx->fops->write(ctx->object, buf, count, pos);
}

long linux_fops_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    struct node_file_ctx *ctx = file->private_data;
    if (!ctx || !ctx->fops->ioctl)
        return -EINVAL;
    return ctx->fops->ioctl(ctx->object, cmd, arg);
}

/* Gives new nodes read and write access for owner and group only. Returning NULL keeps the
   device's own name as the path. */
char *linux_devnode(struct device *dev, umode_t *mode)
{
    if (mode)
        *mode = 0660;
    return NULL;
}

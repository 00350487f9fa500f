/* Stand-in for the node layer, the sysfs attribute groups and the sound
 * card: nodes named as the node layer names them ("kestrel" + minor + 8
 * for a video grabber, "morvaneboard" + minor for the board, the lowest
 * minor free in both tables), files that hold a board reference, ioctls
 * that fail with -ENODEV on an unusable board. */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/fs.h>
#include <linux/device.h>
#include <linux/rwsem.h>
#include <linux/err.h>
#include <merlin/merlin.h>
#include <merlin/board.h>
#include <merlin/os_board.h>
#include <merlin/log.h>
#include <merlin/grabber.h>
#include <merlin/vgrabber.h>
#include "standin.h"

/* Board and grabber nodes share one pool of minors, kept in the two tables of g_mod under
   table_lock. Registration takes the lowest free minor, creates the device and then fills the
   table entry and the os fields. An open looks the minor up in the tables and takes a board
   reference, which the file holds until release. Removal first marks the board unusable, then
   clears the entries and destroys the devices, so files that are still open get errors from ioctl
   while new opens fail. A minor of -1 means "no node" throughout. */
const struct attribute_group *linux_grabber_groups[] = { NULL };
const struct attribute_group *linux_board_groups[] = { NULL };

struct standin_file {
    struct board *board;
};

/* The caller must hold table_lock for writing from this search until the entry is stored, or two
   registrations could pick the same minor. A minor is free only if both tables are empty there:
   with a grabber at 0 and a board at 1 the result is 2. Returns -1 when all MERLIN_MINORS are
   taken. */
static int free_minor(void)
{
    for (int m = 0; m < MERLIN_MINORS; m++)
        if (!g_mod.grabbers[m] && !g_mod.boards[m])
            return m;
    return -1;
}

int linux_board_init(struct os_board *os, struct board *board, struct device *parent)
{
    os->board = board;
    os_lock_init(&os->hw_lock);
    /* The count starts at one for the board's own reference; each open file adds another. */
    atomic_set(&os->refcount, 1);
    os->parent = parent;
    os->node_device = NULL;
    os->alsa_card = NULL;
    os->major = -1;
    os->minor = -1;
    board->os = os;
    return 0;
}

/* Safe to repeat for the node part: the first pass sets the minor to -1, and a later one only
   clears the name again. Both removal and deinit come through here. */
static void linux_board_unregister(struct os_board *os)
{
    if (os->minor >= 0 && os->minor < MERLIN_MINORS) {
        /* Copied because the fields are reset under the lock, while device_destroy still needs the
           numbers after it. */
        int minor = os->minor, major = os->major;
        down_write(&g_mod.table_lock);
        if (g_mod.boards[minor] == os->board)
            g_mod.boards[minor] = NULL;
        os->minor = -1;
        os->major = -1;
        up_write(&g_mod.table_lock);
        if (os->node_device)
            device_destroy(g_mod.class, MKDEV((unsigned)major, (unsigned)minor));
        os->node_device = NULL;
    }
    os->board->node_name[0] = 0;
}

void linux_board_deinit(struct os_board *os)
{
    linux_board_unregister(os);
}

/* A failure is not reported to the caller: the grabber then stays without a node, with an empty
   name or none set and its minor still -1. */
static void grabber_register(struct board *board, struct grabber *g)
{
    struct os_grabber *og = g->os;
    struct device *dev;
    int m;

    down_write(&g_mod.table_lock);
    m = free_minor();
    if (m < 0) {
        up_write(&g_mod.table_lock);
        kslcom_log(3, "failed to register grabber: too many devices\n");
        return;
    }
    /* The offset goes into the name only; the device number uses the plain minor. With an offset
       of 8, minor 1 becomes "kestrel9". */
    snprintf(g->node_name, sizeof g->node_name, "kestrel%d", m + g_mod.node_number_offset);
    dev = device_create(g_mod.class, board->os->parent, MKDEV((unsigned)g_mod.major, (unsigned)m), NULL, "%s",
                        g->node_name);
    if (IS_ERR(dev)) {
        g->node_name[0] = 0;
    } else {
        g_mod.grabbers[m] = g;
        og->node_device = dev;
        og->major = g_mod.major;
        og->minor = m;
    }
    up_write(&g_mod.table_lock);
}

/* Does nothing for a grabber without a node, so board removal followed by the grabber's own
   release destroys the device just once. */
void standin_grabber_unregister(struct os_grabber *og)
{
    int minor = og->minor;
    if (minor < 0)
        return;
    og->grabber->node_name[0] = 0;
    down_write(&g_mod.table_lock);
    g_mod.grabbers[minor] = NULL;
    up_write(&g_mod.table_lock);
    device_destroy(g_mod.class, MKDEV((unsigned)og->major, (unsigned)minor));
    og->node_device = NULL;
    og->major = -1;
    og->minor = -1;
}

/* The grabber's deinit releases its node side. */
static void grabber_os_release(void *os)
{
    /* Removal of the board only unregisters; the os_grabber itself is freed here. */
    struct os_grabber *og = os;
    standin_grabber_unregister(og);
    kfree(og);
}

/* Returns 1 on success and 0 when an allocation fails. Grabbers set up before the failure keep
   their os part, which their os_release hook frees. */
int linux_create_grabbers(struct os_board *os)
{
    struct board *board = os->board;
    for (int i = 0; i < board->video_count; i++) {
        struct grabber *g = &board->video[i]->base;
        struct os_grabber *og = kzalloc(sizeof(*og), GFP_KERNEL);
        if (!og)
            return 0;
        og->grabber = g;
        /* Set before registration, so that a failed one leaves the "no node" mark rather than
           minor 0 from kzalloc. */
        og->major = -1;
        og->minor = -1;
        g->os = og;
        g->os_release = grabber_os_release;
        grabber_register(board, g);
    }
    return 1;
}

/* Returns 1 when the node exists and 0 otherwise, not an errno. The table entry and the os fields
   are filled only after the device was created, so a failure leaves nothing to undo. */
int linux_board_register(struct os_board *os, const struct attribute_group **groups)
{
    struct board *board = os->board;
    struct device *dev;
    int m, ok = 0;

    down_write(&g_mod.table_lock);
    m = free_minor();
    if (m < 0) {
        up_write(&g_mod.table_lock);
        kslcom_log(3, "failed to register board: too many devices\n");
        return 0;
    }
    dev = device_create_with_groups(g_mod.class, os->parent, MKDEV((unsigned)g_mod.major, (unsigned)m), board,
                                    groups, "morvaneboard%d", m);
    if (!IS_ERR(dev)) {
        g_mod.boards[m] = board;
        os->node_device = dev;
        os->major = g_mod.major;
        os->minor = m;
        snprintf(board->node_name, sizeof board->node_name, "morvaneboard%d", m);
        ok = 1;
    }
    up_write(&g_mod.table_lock);
    return ok;
}

void linux_board_remove(struct board *board)
{
    /* The flag is set before any node goes, so an ioctl on an open file already gets -ENODEV while
       the nodes are being taken down. */
    os_board_lock(board);
    board->status |= BOARD_STATUS_UNUSABLE;
    os_board_unlock(board);
    for (int i = 0; i < board->video_count; i++)
        if (board->video[i]->base.os)
            standin_grabber_unregister(board->video[i]->base.os);
    linux_board_unregister(board->os);
}

int linux_fops_open(struct inode *inode, struct file *file)
{
    unsigned minor = iminor(inode), major = imajor(inode);
    struct board *board = NULL;
    struct standin_file *ctx;

    if (minor < MERLIN_MINORS) {
        down_read(&g_mod.table_lock);
        struct board *b = g_mod.boards[minor];
        struct grabber *g = g_mod.grabbers[minor];
        /* The entry must also agree with the numbers stored in the os part, so a node of another
           major with the same minor is not accepted. */
        if (b && b->os->minor == (int)minor && b->os->major == (int)major)
            board = b;
        else if (g && ((struct os_grabber *)g->os)->minor == (int)minor &&
                 ((struct os_grabber *)g->os)->major == (int)major)
            board = g->board;
        /* The reference is taken while the table lock is held: unregistering needs it for writing,
           so the entry cannot be cleared between lookup and get. */
        if (board)
            os_board_get(board->os);
        up_read(&g_mod.table_lock);
    }
    if (!board)
        goto fail;
    ctx = kzalloc(sizeof(*ctx), GFP_KERNEL);
    if (!ctx) {
        /* Gives back the reference from the lookup, as no file will be there to release it. */
        os_board_put(board->os);
        goto fail;
    }
    ctx->board = board;
    file->private_data = ctx;
    return 0;
fail:
    kslcom_log(3, "%s open(%d) ERROR\n", g_mod.name, (int)minor);
    return -ENOENT;
}

int linux_fops_release(struct inode *inode, struct file *file)
{
    struct standin_file *ctx = file->private_data;
    if (ctx) {
        file->private_data = NULL;
        /* Pairs with the get in open. The board is reached through ctx, so ctx is freed last. */
        os_board_put(ctx->board->os);
        kfree(ctx);
    }
    return 0;
}

ssize_t linux_fops_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
    return -EINVAL;
}

ssize_t linux_fops_write(struct file *file, const char __user *buf, size_t count, loff_t *pos)
{
    return -EINVAL;
}

long linux_fops_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    struct standin_file *ctx = file->private_data;
    if (!ctx)
        return -EINVAL;
    if (ctx->board->status & BOARD_STATUS_UNUSABLE)
        return -ENODEV;
    /* The kernel's ioctl path turns this into -ENOTTY for user space. */
    return -ENOIOCTLCMD;
}

char *linux_devnode(struct device *dev, umode_t *mode)
{
    if (mode)
        *mode = 0660;
    /* NULL keeps the default node name; only the mode is changed. The kernel may pass a null mode
       when it asks for the name alone. */
    return NULL;
}

void alsa_board_release(struct alsa_board *card)
{
}

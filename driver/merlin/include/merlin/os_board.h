/* The operating-system side of a board (stored right behind its board
 * record) and of a grabber, and the node layer the frame calls. */
#ifndef MERLIN_OS_BOARD_H
#define MERLIN_OS_BOARD_H

#include <linux/types.h>
#include <linux/atomic.h>
#include <linux/list.h>
#include <linux/fs.h>
#include <linux/device.h>
#include <merlin/os_types.h>

struct board;
struct grabber;
struct alsa_board;
struct pci_dev;

struct os_board {
    struct board *board;
    struct os_lock hw_lock;
    atomic_t refcount;
    struct device *parent;
    struct device *node_device;
    struct alsa_board *alsa_card;
    int major;
    int minor;
    void (*release)(struct os_board *os);
    int (*bus_info)(struct os_board *os, char *buf, int size);
    struct pci_dev *pci_dev;
    struct list_head bars; /* BAR mappings of the card, revoked at removal */
};

struct os_grabber {
    struct device *node_device;
    int major;
    int minor;
    struct grabber *grabber;
    void *attached;
};

/* References of a board: open files hold them, the last one releases it. */
void os_board_get(struct os_board *os);
void os_board_put(struct os_board *os);

/* The node layer. */
int linux_board_init(struct os_board *os, struct board *board, struct device *parent);
void linux_board_deinit(struct os_board *os);
int linux_create_grabbers(struct os_board *os);
int linux_board_register(struct os_board *os, const struct attribute_group **groups);
void linux_board_remove(struct board *board);
int linux_fops_open(struct inode *inode, struct file *file);
int linux_fops_release(struct inode *inode, struct file *file);
ssize_t linux_fops_read(struct file *file, char __user *buf, size_t count, loff_t *pos);
ssize_t linux_fops_write(struct file *file, const char __user *buf, size_t count, loff_t *pos);
long linux_fops_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
char *linux_devnode(struct device *dev, umode_t *mode);

/* Attribute groups: every node's (the class default) and the board node's. */
extern const struct attribute_group *linux_grabber_groups[];
extern const struct attribute_group *linux_board_groups[];

/* The board's sound card. */
void alsa_board_release(struct alsa_board *card);

#endif

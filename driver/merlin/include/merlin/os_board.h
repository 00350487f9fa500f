/* The operating-system side of a board (stored right behind its board
 * record) and of a grabber, and the node layer: device nodes of boards and
 * grabbers, their registration and removal, the file operations and the
 * marshalling of every ioctl. */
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
struct agrabber;
struct alsa_board;
struct alsa_capture;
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

/* An object a video grabber's node side owns; destroyed through its first
 * field. */
struct os_attached {
    void (*destroy)(struct os_attached *self);
};

struct os_grabber {
    struct device *node_device;
    int major;
    int minor;
    struct grabber *grabber;
    void *attached; /* audio: the ALSA capture stream; video: an os_attached */
};

/* References of a board: open files hold them, the last one releases it. */
void os_board_get(struct os_board *os);
void os_board_put(struct os_board *os);

/* Registration: 1 registered (or, for linux_create_grabbers, every grabber
 * has its node side), 0 not. A node that fails leaves its object without a
 * node and without a name. */
int linux_board_init(struct os_board *os, struct board *board, struct device *parent);
void linux_board_deinit(struct os_board *os);
int linux_create_grabbers(struct os_board *os);
int linux_fsdev_register(struct grabber *grabber, const char *word);
int linux_board_register(struct os_board *os, const struct attribute_group **groups);

/* Removal. */
void linux_grabber_unregister(struct os_grabber *og);
int linux_grabber_remove(struct grabber *grabber, void *arg); /* a board iteration callback */
void linux_board_unregister(struct os_board *os);
void linux_board_remove(struct board *board);
void linux_vgrabber_deinit_fn(void *os_grabber);
void linux_agrabber_deinit_fn(void *os_grabber);

/* The ioctl marshalling of a grabber node and of a board node. */
long linux_ioctl(struct grabber *grabber, unsigned int cmd, unsigned long arg);
long linux_board_ioctl(struct board *board, unsigned int cmd, unsigned long arg);

/* Accessors: the board of an open file; the node side behind a device's
 * minor (the board's, or else that of the grabber's board; the grabber's). */
struct board *linux_board_from_file(struct file *file);
struct os_board *dev2board_linux(struct device *dev);
struct os_grabber *dev2grabber_linux(struct device *dev);

/* The file operations of every node. */
int linux_fops_open(struct inode *inode, struct file *file);
int linux_fops_release(struct inode *inode, struct file *file);
ssize_t linux_fops_read(struct file *file, char __user *buf, size_t count, loff_t *pos);
ssize_t linux_fops_write(struct file *file, const char __user *buf, size_t count, loff_t *pos);
long linux_fops_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
char *linux_devnode(struct device *dev, umode_t *mode);

/* Attribute groups: every node's (the class default) and the board node's. */
extern const struct attribute_group *linux_grabber_groups[];
extern const struct attribute_group *linux_board_groups[];

/* The board's sound card and its capture streams. */
struct alsa_board *alsa_board_create(struct board *board);
struct alsa_board *alsa_board_retain(struct alsa_board *card);
void alsa_board_register(struct alsa_board *card);
void alsa_board_release(struct alsa_board *card);
int alsa_board_disconnect(struct alsa_board *card);
struct alsa_capture *alsa_grabber_create(struct alsa_board *card, struct agrabber *grabber);
void alsa_grabber_delete(struct alsa_capture *capture);

#endif

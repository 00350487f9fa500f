/* Files and character devices. A file of a character device is opened
 * through the file operations its region was registered with. */
#ifndef _LINUX_FS_H
#define _LINUX_FS_H

#include <linux/kernel.h>
#include <linux/kdev_t.h>
#include <linux/stat.h>

/* Declared only, so that pointers to these types can be used without including their headers. */
struct module;
struct file;
struct inode;
struct vm_area_struct;
struct poll_table_struct;
typedef void *fl_owner_t;

/* The access mode is a two-bit number, not a set of flags. O_RDONLY is 0 and cannot be tested with
   &; compare f_flags & O_ACCMODE instead. */
#define O_ACCMODE 00000003
#define O_RDONLY 00000000
#define O_WRONLY 00000001
#define O_RDWR 00000002
#define O_APPEND 00002000
#define O_NONBLOCK 00004000
#define O_DIRECT 00040000
#define O_NOATIME 01000000
#define O_CLOEXEC 02000000
/* Unlike the O_ values these are separate bits. Adding one to the access mode gives them: O_RDONLY
   0 becomes 1, O_WRONLY 1 becomes 2 and O_RDWR 2 becomes 3, both bits. */
#define FMODE_READ 0x1
#define FMODE_WRITE 0x2

#define CHRDEV_MAJOR_HASH_SIZE 255

/* A driver's entry points for its device files. The table is used through a pointer, so it must
   outlive the registration and every file opened through it. */
struct file_operations {
    struct module *owner;
    loff_t (*llseek)(struct file *file, loff_t offset, int whence);
    /* The buffer belongs to user space and is reached with the uaccess copy functions. The
       position comes by pointer so that the handler can advance it. */
    ssize_t (*read)(struct file *file, char __user *buf, size_t count, loff_t *pos);
    ssize_t (*write)(struct file *file, const char __user *buf, size_t count, loff_t *pos);
    unsigned int (*poll)(struct file *file, struct poll_table_struct *wait);
    long (*unlocked_ioctl)(struct file *file, unsigned int cmd, unsigned long arg);
    long (*compat_ioctl)(struct file *file, unsigned int cmd, unsigned long arg);
    int (*mmap)(struct file *file, struct vm_area_struct *vma);
    int (*open)(struct inode *inode, struct file *file);
    /* Belongs to the closing of a descriptor and can run several times for one file, while release
       runs once, after the last reference. */
    int (*flush)(struct file *file, fl_owner_t id);
    int (*release)(struct inode *inode, struct file *file);
    int (*fsync)(struct file *file, loff_t start, loff_t end, int datasync);
    int (*fasync)(int fd, struct file *file, int on);
};

struct inode {
    umode_t i_mode;
    dev_t i_rdev;
    void *i_private;
};

/* One open of a device. Descriptors made by dup or fork share it, and with it the position, flags
   and private_data, where a driver's open usually keeps its state. */
struct file {
    const struct file_operations *f_op;
    struct inode *f_inode;
    unsigned int f_flags;
    fmode_t f_mode;
    loff_t f_pos;
    void *private_data;
};

static inline struct inode *file_inode(const struct file *f)
{
    return f->f_inode;
}

/* The minor number tells a driver which of its devices was opened. */
static inline unsigned iminor(const struct inode *inode)
{
    return MINOR(inode->i_rdev);
}

static inline unsigned imajor(const struct inode *inode)
{
    return MAJOR(inode->i_rdev);
}

int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
                      const struct file_operations *fops);
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name);

/* Claims minors 0 to 255 of the major. A major of 0 asks for a free one, which is then the
   positive return value; a negative value is an error. */
static inline int register_chrdev(unsigned int major, const char *name, const struct file_operations *fops)
{
    return __register_chrdev(major, 0, 256, name, fops);
}

/* Releases the same 256 minors, so it pairs with register_chrdev(); a region of another size needs
   __unregister_chrdev() with its own range. */
static inline void unregister_chrdev(unsigned int major, const char *name)
{
    __unregister_chrdev(major, 0, 256, name);
}

loff_t no_llseek(struct file *file, loff_t offset, int whence);
loff_t noop_llseek(struct file *file, loff_t offset, int whence);
int nonseekable_open(struct inode *inode, struct file *filp);

/* ksim: f_flags taken again first from where the file's user keeps them (a
 * daemon serving the file for another process, whose fcntl(F_SETFL) it
 * cannot see). A handler that reads the flags calls this. */
unsigned int ksim_file_flags(struct file *file);

#endif

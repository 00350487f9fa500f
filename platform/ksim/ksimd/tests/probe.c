/* The probe: a small test module ksimd's tests load beside the capture-card
 * module. Its node and attributes answer with what the driver side saw:
 * the calling task's identity and capabilities, user memory reached through
 * pointers in a record, a wait only a wake or a signal ends, pinned pages,
 * the file's status flags (also once another file was released). */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/fs.h>
#include <linux/device.h>
#include <linux/slab.h>
#include <linux/mm.h>
#include <linux/highmem.h>
#include <linux/uaccess.h>
#include <linux/wait.h>
#include <linux/mutex.h>
#include <linux/sched.h>
#include <linux/cred.h>
#include <linux/capability.h>
#include <linux/string.h>
#include "probe_ioctl.h"

/* Registers one character device with a class and sysfs attributes, and serves almost all requests
   in probe_ioctl, in the context of the calling task. Each open gets its own probe_file for pinned
   pages, while the data buffer, the value and the counters are shared by every open. Blocking
   calls sleep on probe_wq and recheck a counter, generation for a wake or releases for a closed
   file, so each waker changes its counter before it calls wake_up_all. A client learns through
   PROBE_IOC_STATS when another thread has entered a wait or a file has been released. */
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("ksimd's probe device");

struct probe_file {
    struct page *pages[PROBE_PIN_PAGES];
    /* Entries of pages in use; 0 means nothing is pinned, and only then does pin() accept a
       request. */
    int npages;
};

static int major;
static struct class *probe_class;
static DEFINE_MUTEX(probe_lock); /* data, value, counters */
static DECLARE_WAIT_QUEUE_HEAD(probe_wq);
/* Bumped by each PROBE_IOC_WAKE. A waiter sleeps until it differs from the number it noted on
   entry. */
static unsigned long generation;
static char data[PROBE_DATA_SIZE];
static size_t data_len;
static int value_attr = 7;
/* waiters counts both kinds of blocked call, PROBE_IOC_WAIT and PROBE_IOC_LATE_FLAGS; releases
   only grows. */
static unsigned open_files, pinned_pages, waiters, releases;

/* ---- attributes */

static ssize_t value_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%d\n", value_attr);
}

static ssize_t value_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t n)
{
    /* Base 0 takes the base from the prefix: "16", "0x10" and "020" all store 16. A trailing
       newline, as echo adds, is accepted. */
    int v, rc = kstrtoint(buf, 0, &v);
    if (rc)
        return rc;
    value_attr = v;
    /* Claims the whole input; a smaller count would make many writers send the rest as a second
       write. */
    return (ssize_t)n;
}

static ssize_t secret_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t n)
{
    /* Writes the same variable as value, so what is stored through this write-only attribute can
       be read back there. */
    return value_store(dev, attr, buf, n);
}

/* Shown for whoever reads it. */
static ssize_t whoami_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%d %u %d\n", task_pid_nr(current), __kuid_val(current_uid()), capable(CAP_SYS_ADMIN));
}

static ssize_t opens_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%u\n", open_files);
}

static DEVICE_ATTR(value, 0644, value_show, value_store);
static DEVICE_ATTR(secret, 0200, NULL, secret_store);
static DEVICE_ATTR(whoami, 0444, whoami_show, NULL);
static DEVICE_ATTR(opens, 0444, opens_show, NULL);
static struct attribute *probe_attrs[] = { &dev_attr_value.attr, &dev_attr_secret.attr, &dev_attr_whoami.attr, NULL };
static struct attribute *stats_attrs[] = { &dev_attr_opens.attr, NULL };
static const struct attribute_group probe_group = { .attrs = probe_attrs };
/* A named group becomes a subdirectory, so opens appears as stats/opens, while the unnamed group's
   files sit directly in the device's directory. */
static const struct attribute_group stats_group = { .name = "stats", .attrs = stats_attrs };
static const struct attribute_group *probe_groups[] = { &probe_group, &stats_group, NULL };

static char *probe_devnode(struct device *dev, umode_t *mode)
{
    /* The driver core may ask for the name alone, with a null mode. */
    if (mode)
        *mode = 0666;
    /* NULL keeps the device's own name for the node. */
    return NULL;
}

/* ---- the node */

static int probe_open(struct inode *inode, struct file *file)
{
    /* Zeroed memory gives npages 0, so a release without any pin finds nothing to drop. */
    struct probe_file *pf = kzalloc(sizeof(*pf), GFP_KERNEL);
    if (!pf)
        return -ENOMEM;
    file->private_data = pf;
    mutex_lock(&probe_lock);
    open_files++;
    mutex_unlock(&probe_lock);
    return 0;
}

static int unpin(struct probe_file *pf)
{
    /* Returns how many pages were dropped. With none pinned the loop is skipped and the result is
       0. */
    int n = pf->npages;
    for (int i = 0; i < n; i++) {
        /* The driver wrote to the page through its own mapping, so it must be marked dirty while
           the reference is still held; after put_page the page may be gone. */
        set_page_dirty_lock(pf->pages[i]);
        kunmap(pf->pages[i]);
        put_page(pf->pages[i]);
    }
    pf->npages = 0;
    mutex_lock(&probe_lock);
    pinned_pages -= (unsigned)n;
    mutex_unlock(&probe_lock);
    return n;
}

static int probe_release(struct inode *inode, struct file *file)
{
    struct probe_file *pf = file->private_data;
    /* Pins go before open_files drops, so whoever sees the lower count also sees this file's pages
       gone from pinned_pages. */
    unpin(pf);
    kfree(pf);
    mutex_lock(&probe_lock);
    open_files--;
    releases++;
    mutex_unlock(&probe_lock);
    /* Ends the waits in PROBE_IOC_LATE_FLAGS. Sleepers in PROBE_IOC_WAIT wake too, find generation
       unchanged and sleep again. */
    wake_up_all(&probe_wq);
    return 0;
}

static ssize_t probe_read(struct file *file, char __user *buf, size_t n, loff_t *pos)
{
    ssize_t rc;
    mutex_lock(&probe_lock);
    /* The position is ignored, so each read starts at the first byte: after a 14-byte write, a
       large read gives 14 and a following read of 4 gives the first 4 again. */
    size_t c = min(n, data_len);
    rc = copy_to_user(buf, data, c) ? -EFAULT : (ssize_t)c;
    mutex_unlock(&probe_lock);
    return rc;
}

static ssize_t probe_write(struct file *file, const char __user *buf, size_t n, loff_t *pos)
{
    ssize_t rc;
    /* A longer write is cut to the buffer, and the short count tells the caller so. */
    size_t c = min(n, sizeof data);
    mutex_lock(&probe_lock);
    if (copy_from_user(data, buf, c)) {
        rc = -EFAULT;
    } else {
        data_len = c;
        rc = (ssize_t)c;
    }
    mutex_unlock(&probe_lock);
    return rc;
}

static long xfer(unsigned long arg)
{
    struct probe_xfer x;
    u8 *buf, *rev;
    long rc;

    if (copy_from_user(&x, (void __user *)arg, sizeof x))
        return -EFAULT;
    /* Checked before the allocation, which needs twice this length. */
    if (x.len > PROBE_XFER_MAX)
        return -EINVAL;
    /* One block holds the source and its reversed copy; the extra byte keeps the size above zero
       when len is 0. */
    buf = kmalloc(x.len * 2 + 1, GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    rev = buf + x.len;
    rc = -EFAULT;
    if (copy_from_user(buf, (const void __user *)(unsigned long)x.src, x.len))
        goto out;
    x.sum = 0;
    /* With the bytes 1, 2, 3 the sum is 6 and rev becomes 3, 2, 1. */
    for (u32 i = 0; i < x.len; i++) {
        x.sum += buf[i];
        rev[i] = buf[x.len - 1 - i];
    }
    if (copy_to_user((void __user *)(unsigned long)x.dst, rev, x.len))
        goto out;
    /* The whole record goes back, since sum is returned inside it. */
    if (copy_to_user((void __user *)arg, &x, sizeof x))
        goto out;
    rc = (long)x.len;
out:
    kfree(buf);
    return rc;
}

static long pin(struct probe_file *pf, unsigned long arg)
{
    struct probe_pin p;
    unsigned long first, last;
    long n;

    if (copy_from_user(&p, (void __user *)arg, sizeof p))
        return -EFAULT;
    /* A second pin would overwrite the page pointers still held. A zero len would make the last
       address fall before the first, and a zero stride would never advance the loop below. */
    if (pf->npages || !p.len || !p.stride)
        return -EINVAL;
    first = p.addr >> PAGE_SHIFT;
    /* Counts pages touched, not len divided by the page size: with 4096-byte pages, 8192 bytes
       from offset 100 end at offset 8291, in the third page. */
    last = (p.addr + p.len - 1) >> PAGE_SHIFT;
    if (last - first + 1 > PROBE_PIN_PAGES)
        return -EINVAL;
    /* get_user_pages needs the caller's address space held steady. Asking for write access gives a
       private mapping its own copy of each page, and without force a read-only mapping is refused. */
    down_read(&current->mm->mmap_sem);
    n = get_user_pages(current, current->mm, p.addr, last - first + 1, 1, 0, pf->pages, NULL);
    up_read(&current->mm->mmap_sem);
    if (n < 0)
        return n;
    pf->npages = (int)n;
    for (u32 off = 0; off < p.len; off += p.stride) {
        unsigned long at = p.addr + off;
        unsigned long page = (at >> PAGE_SHIFT) - first;
        /* Fewer pages than asked for may have been pinned; the writes stop at the last one held. */
        if (page >= (unsigned long)n)
            break;
        u8 *k = kmap(pf->pages[page]);
        /* From offset 100 with stride 64, off 4032 gives address offset 4132, which is byte 36 of
           the second page. */
        k[at & ~PAGE_MASK] = (u8)p.value;
    }
    mutex_lock(&probe_lock);
    pinned_pages += (unsigned)n;
    mutex_unlock(&probe_lock);
    return n;
}

static long probe_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    struct probe_file *pf = file->private_data;
    long rc;

    switch (cmd) {
    case PROBE_IOC_IDENTITY: {
        struct probe_identity id = {
            .pid = task_pid_nr(current),
            .tgid = task_tgid_nr(current),
            .uid = __kuid_val(current_uid()),
            .euid = __kuid_val(current_euid()),
            .gid = __kgid_val(current_gid()),
            .egid = __kgid_val(current_egid()),
            .admin = capable(CAP_SYS_ADMIN),
        };
        return copy_to_user((void __user *)arg, &id, sizeof id) ? -EFAULT : 0;
    }
    case PROBE_IOC_ADMIN:
        return capable(CAP_SYS_ADMIN) ? 0 : -EPERM;
    case PROBE_IOC_XFER:
        return xfer(arg);
    case PROBE_IOC_WAIT: {
        unsigned long seen;
        mutex_lock(&probe_lock);
        /* Noted in the same locked section that counts the waiter, so a wake that counts this call
           also changes generation after this point, and the wait ends even if the task was not yet
           asleep. */
        seen = generation;
        waiters++;
        mutex_unlock(&probe_lock);
        rc = wait_event_interruptible(probe_wq, READ_ONCE(generation) != seen);
        mutex_lock(&probe_lock);
        waiters--;
        mutex_unlock(&probe_lock);
        return rc;
    }
    case PROBE_IOC_WAKE:
        mutex_lock(&probe_lock);
        /* The number of calls blocked at this moment; they lower waiters themselves once they run. */
        rc = waiters;
        WRITE_ONCE(generation, generation + 1);
        mutex_unlock(&probe_lock);
        wake_up_all(&probe_wq);
        return rc;
    case PROBE_IOC_PIN:
        return pin(pf, arg);
    case PROBE_IOC_UNPIN:
        return unpin(pf);
    case PROBE_IOC_FLAGS:
        return put_user(ksim_file_flags(file), (__u32 __user *)arg) ? -EFAULT : 0;
    case PROBE_IOC_LATE_FLAGS: {
        unsigned seen;
        mutex_lock(&probe_lock);
        /* Any file's release after this point ends the wait, not just one by the same process. */
        seen = releases;
        waiters++;
        mutex_unlock(&probe_lock);
        rc = wait_event_interruptible_timeout(probe_wq, READ_ONCE(releases) != seen, 10 * HZ);
        mutex_lock(&probe_lock);
        waiters--;
        mutex_unlock(&probe_lock);
        if (rc < 0)
            return rc;
        /* Zero means ten seconds passed without a release; a positive result is the time that was
           left. */
        if (rc == 0)
            return -ETIMEDOUT;
        /* Asked for only after the wait, so the caller's other threads can change or close
           descriptors first. */
        return put_user(ksim_file_flags(file), (__u32 __user *)arg) ? -EFAULT : 0;
    }
    case PROBE_IOC_STATS: {
        struct probe_stats st;
        /* One locked section makes the four counters a picture of a single moment. */
        mutex_lock(&probe_lock);
        st.open_files = open_files;
        st.pinned_pages = pinned_pages;
        st.waiters = waiters;
        st.releases = releases;
        mutex_unlock(&probe_lock);
        return copy_to_user((void __user *)arg, &st, sizeof st) ? -EFAULT : 0;
    }
    }
    /* The kernel's ioctl layer turns this into ENOTTY for the caller. */
    return -ENOIOCTLCMD;
}

static const struct file_operations probe_fops = {
    .owner = THIS_MODULE,
    .open = probe_open,
    .release = probe_release,
    .read = probe_read,
    .write = probe_write,
    .unlocked_ioctl = probe_ioctl,
};

static int __init probe_init(void)
{
    struct device *dev;
    int rc;

    /* Major 0 asks for a free number, which is returned; one minor is claimed. */
    major = __register_chrdev(0, 0, 1, "ksimdprobe", &probe_fops);
    if (major < 0)
        return major;
    probe_class = class_create(THIS_MODULE, "ksimdprobe");
    if (IS_ERR(probe_class)) {
        rc = (int)PTR_ERR(probe_class);
        goto err_class;
    }
    /* Set before device_create, so the attributes and node mode are in place when the device
       appears. */
    probe_class->dev_groups = probe_groups;
    probe_class->devnode = probe_devnode;
    dev = device_create(probe_class, NULL, MKDEV(major, 0), NULL, PROBE_NODE);
    if (IS_ERR(dev)) {
        rc = (int)PTR_ERR(dev);
        goto err_device;
    }
    return 0;
/* The labels undo the finished steps in reverse order, each falling through to the next. */
err_device:
    class_destroy(probe_class);
err_class:
    __unregister_chrdev(major, 0, 1, "ksimdprobe");
    return rc;
}

static void __exit probe_exit(void)
{
    /* The device goes before its class, and the number is given up last. */
    device_destroy(probe_class, MKDEV(major, 0));
    class_destroy(probe_class);
    __unregister_chrdev(major, 0, 1, "ksimdprobe");
}

module_init(probe_init);
module_exit(probe_exit);

/* Kernel-side code of ksim's tests: the test module "ksimtest" (parameters,
 * a PCI driver) and thin calls into the kernel API for the C++ tests. */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>
#include <linux/mm.h>
#include <linux/highmem.h>
#include <linux/uaccess.h>
#include <linux/pci.h>
#include <linux/dma-mapping.h>
#include <linux/delay.h>
#include <linux/wait.h>
#include <linux/ktime.h>
#include <linux/timer.h>
#include <linux/mutex.h>
#include <linux/completion.h>
#include <linux/kthread.h>
#include <linux/fs.h>
#include <linux/device.h>
#include <linux/interrupt.h>
#include <linux/zlib.h>
#include <linux/gpio.h>
#include <linux/rwsem.h>
#include <linux/semaphore.h>
#include <linux/math64.h>
#include <linux/cred.h>
#include <linux/capability.h>
#include "kshim.h"

/* Wraps kernel calls one by one in plain C functions, so that callers can handle pages, locks,
   tasks and PCI functions as void pointers. Most wrappers pass the kernel's own result through, so
   zero, a count or a negative errno means what it does there. Some keep file-level state and need
   an order of calls: the timer is armed before it is polled, the character device is set up before
   use and then torn down, and the BAR accessors work only while the PCI driver is bound. The
   module's init and exit code registers and unregisters that driver. */
static int count = 3;
module_param(count, int, 0644);
MODULE_PARM_DESC(count, "A number");
static char *label;
module_param(label, charp, 0444);
static bool flag = true;
module_param(flag, bool, 0644);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("ksim test module");

/* Reads the live variable: mode 0644 lets root change count through sysfs after loading, so the
   result need not be the value given at load time. */
int ks_param_count(void)
{
    return count;
}

/* ---- user memory */

unsigned long ks_copy_from_user(void *kbuf, unsigned long uaddr, unsigned long n)
{
    /* The result is the number of bytes left uncopied, so 0 means success and a fault midway gives
       a positive number, not an errno. */
    return copy_from_user(kbuf, (const void __user *)uaddr, n);
}

unsigned long ks_copy_to_user(unsigned long uaddr, const void *kbuf, unsigned long n)
{
    return copy_to_user((void __user *)uaddr, kbuf, n);
}

int ks_get_user_u32(unsigned long uaddr, uint32_t *out)
{
    /* The pointer type sets the access width, here four bytes. The result is 0 or -EFAULT. */
    return get_user(*out, (u32 __user *)uaddr);
}

int ks_put_user_u32(unsigned long uaddr, uint32_t value)
{
    return put_user(value, (u32 __user *)uaddr);
}

int ks_access_ok(unsigned long addr, unsigned long n)
{
    /* Checks only that the range lies within the current address limit. An unmapped address can
       pass and still fault when copied. */
    return access_ok(VERIFY_READ, addr, n);
}

void ks_set_kernel_ds(int on)
{
    /* The limit belongs to the calling thread and stays changed after return, so each call with 1
       needs a later call with 0 on the same thread. */
    set_fs(on ? KERNEL_DS : USER_DS);
}

/* Pins user pages of the calling process and returns how many were pinned, which can be fewer than
   npages, or a negative errno. With take_mmap_sem zero the caller must already hold mmap_sem. Each
   pinned page holds a reference that has to be dropped later. */
long ks_gup(unsigned long start, unsigned long npages, int write, int take_mmap_sem, void **pages)
{
    long n;
    if (take_mmap_sem)
        down_read(&current->mm->mmap_sem);
    n = get_user_pages(current, current->mm, start, npages, write, 0, (struct page **)pages, NULL);
    if (take_mmap_sem)
        up_read(&current->mm->mmap_sem);
    return n;
}

void *ks_kmap(void *page)
{
    return kmap(page);
}

void *ks_page_address(void *page)
{
    return page_address(page);
}

void ks_put_page(void *page)
{
    /* Undoes ks_kmap as well as the pin, so the page must have been mapped first. The mapping goes
       before the reference, since the page may be freed once the last reference is dropped. */
    kunmap(page);
    put_page(page);
}

void ks_set_page_dirty(void *page)
{
    /* The _lock variant takes the page lock itself and may sleep, so it cannot be called from
       atomic context. */
    set_page_dirty_lock(page);
}

/* ---- heap */

void *ks_kmalloc(size_t n, int atomic)
{
    return kmalloc(n, atomic ? GFP_ATOMIC : GFP_KERNEL);
}

void ks_kfree(const void *p)
{
    kfree(p);
}

void *ks_vmalloc(size_t n)
{
    return vmalloc(n);
}

void ks_vfree(const void *p)
{
    vfree(p);
}

/* Returns 2^order contiguous pages, so order 2 gives four, or 0 on failure. ks_free_pages must get
   the same order. */
unsigned long ks_get_free_pages(unsigned order, int nowarn)
{
    return __get_free_pages(GFP_KERNEL | (nowarn ? __GFP_NOWARN : 0), order);
}

void ks_free_pages(unsigned long addr, unsigned order)
{
    free_pages(addr, order);
}

void *ks_page_of(const void *kaddr)
{
    /* vmalloc memory is contiguous only in virtual addresses, so its page is found through the
       page tables. virt_to_page does plain arithmetic and is valid only for directly mapped memory
       such as kmalloc's. */
    return is_vmalloc_addr(kaddr) ? vmalloc_to_page(kaddr) : virt_to_page(kaddr);
}

/* ---- DMA */

uint64_t ks_dma_map(void *pdev, void *kaddr, size_t len, int dir)
{
    struct pci_dev *p = pdev;
    /* Splits the address into page and offset: with 4 KiB pages, an address ending in 0x1234 gives
       offset 0x234. Only the first page is looked up, so a vmalloc buffer must not cross a page
       boundary here. */
    return dma_map_page(&p->dev, ks_page_of(kaddr), offset_in_page(kaddr), len, dir);
}

uint64_t ks_dma_map_page(void *pdev, void *page, size_t offset, size_t len, int dir)
{
    struct pci_dev *p = pdev;
    return dma_map_page(&p->dev, page, offset, len, dir);
}

void ks_dma_unmap(void *pdev, uint64_t bus, size_t len, int dir)
{
    struct pci_dev *p = pdev;
    /* Length and direction must equal those given when mapping. */
    dma_unmap_page(&p->dev, bus, len, dir);
}

void ks_dma_sync_for_cpu(void *pdev, uint64_t bus, size_t len, int dir)
{
    struct pci_dev *p = pdev;
    dma_sync_single_for_cpu(&p->dev, bus, len, dir);
}

int ks_dma_set_mask(void *pdev, int bits)
{
    struct pci_dev *p = pdev;
    return dma_set_mask(&p->dev, DMA_BIT_MASK(bits));
}

int ks_pci_enable(void *pdev)
{
    return pci_enable_device(pdev);
}

void ks_pci_disable(void *pdev)
{
    pci_disable_device(pdev);
}

void ks_pci_set_master(void *pdev)
{
    pci_set_master(pdev);
}

/* ---- time */

void ks_msleep(unsigned ms)
{
    msleep(ms);
}

void ks_udelay(unsigned long us)
{
    udelay(us);
}

unsigned long ks_jiffies(void)
{
    return jiffies;
}

unsigned long ks_msecs_to_jiffies(unsigned ms)
{
    return msecs_to_jiffies(ms);
}

/* Nothing wakes this queue, and the waits on it test a constant 0, so they end only by timeout or
   signal. */
static DECLARE_WAIT_QUEUE_HEAD(never_wq);

long ks_wait_event_timeout_false(unsigned ms)
{
    return wait_event_timeout(never_wq, 0, msecs_to_jiffies(ms));
}

int ks_wait_interruptible(void)
{
    /* Returns -ERESTARTSYS once a signal is pending; there is no other way out. */
    return wait_event_interruptible(never_wq, 0);
}

long ks_wait_interruptible_timeout(unsigned ms)
{
    return wait_event_interruptible_timeout(never_wq, 0, msecs_to_jiffies(ms));
}

int ks_completion_interruptible(void)
{
    struct completion never;
    init_completion(&never);
    return wait_for_completion_interruptible(&never);
}

int ks_down_interruptible_busy(void)
{
    struct semaphore sem;
    sema_init(&sem, 0);
    /* The count starts at 0 and nobody can reach this local semaphore to raise it, so only a
       signal ends the wait, with -EINTR. */
    return down_interruptible(&sem);
}

unsigned long ks_msleep_interruptible(unsigned ms)
{
    return msleep_interruptible(ms);
}

/* do_div is a macro that overwrites n with the quotient and yields the remainder: 7 by 2 stores 1
   in rem and returns 3. The base must not be zero. */
uint64_t ks_do_div(uint64_t n, uint32_t base, uint32_t *rem)
{
    *rem = do_div(n, base);
    return n;
}

int64_t ks_div64_s64(int64_t a, int64_t b)
{
    return div64_s64(a, b);
}

uint64_t ks_div64_u64_rem(uint64_t a, uint64_t b, uint64_t *rem)
{
    return div64_u64_rem(a, b, rem);
}

int64_t ks_ktime_ms(void)
{
    struct timespec ts;
    ktime_get_ts(&ts);
    /* Monotonic time cut down to whole milliseconds: 2 s and 345678901 ns give 2345. The cast
       comes before the multiplication so that a 32-bit tv_sec cannot overflow. */
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static struct timer_list test_timer;
static int timer_ran, timer_in_softirq;

static void timer_fn(unsigned long data)
{
    /* Recorded before timer_ran is set, as ks_timer_fired looks at it only after seeing that flag. */
    timer_in_softirq = in_softirq() && !in_irq();
    WRITE_ONCE(timer_ran, 1);
}

int ks_timer_fire_in(unsigned ms)
{
    /* Cleared before arming, so that an earlier run is not taken for this one. */
    timer_ran = 0;
    setup_timer(&test_timer, timer_fn, 0);
    mod_timer(&test_timer, jiffies + msecs_to_jiffies(ms));
    return 0;
}

/* Polls without blocking: 0 while the timer has not run, 1 when it ran in soft-interrupt context,
   -1 when it ran in another. */
int ks_timer_fired(void)
{
    if (!READ_ONCE(timer_ran))
        return 0;
    /* Waits for a handler still running on another CPU, so test_timer can be set up again
       afterwards. */
    del_timer_sync(&test_timer);
    return timer_in_softirq ? 1 : -1;
}

/* ---- context and locks */

void ks_sleep_briefly(void)
{
    msleep(1);
}

void *ks_spinlock_new(void)
{
    spinlock_t *l = kmalloc(sizeof(*l), GFP_KERNEL);
    spin_lock_init(l);
    return l;
}

void ks_spin_cycle(void *lock, int irqsave)
{
    /* Holds the saved interrupt state for the matching restore, so lock and unlock stay in one
       function. */
    unsigned long flags;
    if (irqsave) {
        spin_lock_irqsave((spinlock_t *)lock, flags);
        spin_unlock_irqrestore((spinlock_t *)lock, flags);
    } else {
        spin_lock(lock);
        spin_unlock(lock);
    }
}

void ks_spinlock_free(void *lock)
{
    kfree(lock);
}

static DEFINE_SPINLOCK(outer_lock);
static DEFINE_MUTEX(inner_mutex);

void ks_sleep_under_spinlock(void)
{
    spin_lock(&outer_lock);
    mutex_lock(&inner_mutex);
    mutex_unlock(&inner_mutex);
    spin_unlock(&outer_lock);
}

static DEFINE_MUTEX(shared_mutex);
static DECLARE_COMPLETION(mutex_taken);

static int unlock_other(void *arg)
{
    mutex_unlock(&shared_mutex);
    complete(&mutex_taken);
    return 0;
}

/* Takes the mutex in the calling task and has a second thread release it. Each run uses up the one
   completion it signals, so the function can be called again. */
void ks_mutex_unlock_by_other(void)
{
    mutex_lock(&shared_mutex);
    struct task_struct *t = kthread_create(unlock_other, NULL, "ks-unlock");
    /* The thread ends by itself: hold the task for kthread_stop. */
    get_task_struct(t);
    wake_up_process(t);
    wait_for_completion(&mutex_taken);
    /* Returns only after the thread has exited, even if it finished before this call. */
    kthread_stop(t);
    put_task_struct(t);
}

void *ks_rwsem_new(void)
{
    struct rw_semaphore *sem = kmalloc(sizeof(*sem), GFP_KERNEL);
    init_rwsem(sem);
    return sem;
}

void ks_rwsem_down(void *sem, int write)
{
    if (write)
        down_write(sem);
    else
        down_read(sem);
}

/* The write flag must match the one given to ks_rwsem_down, because readers and writers are
   released differently. */
void ks_rwsem_up(void *sem, int write)
{
    if (write)
        up_write(sem);
    else
        up_read(sem);
}

int ks_down_timeout_busy(unsigned ms)
{
    struct semaphore sem;
    int rc;
    sema_init(&sem, 1);
    down(&sem);
    /* The only count was taken just above by this same task, so the wait runs its full time and
       gives -ETIME. */
    rc = down_timeout(&sem, (long)msecs_to_jiffies(ms));
    up(&sem);
    return rc;
}

static int counter_thread(void *arg)
{
    volatile long *counter = arg;
    while (!kthread_should_stop()) {
        (*counter)++;
        msleep(1);
    }
    /* Becomes the result of ks_kthread_stop. A thread stopped before it first ran never gets here,
       and the stop then gives -EINTR. */
    return 42;
}

/* The thread writes through counter until it is stopped, so that memory must outlive
   ks_kthread_stop. Returns NULL if no thread could be created. */
void *ks_kthread_start(volatile long *counter)
{
    struct task_struct *t = kthread_create(counter_thread, (void *)counter, "ks-%s", "counter");
    if (IS_ERR(t))
        return NULL;
    wake_up_process(t);
    return t;
}

int ks_kthread_stop(void *task)
{
    return kthread_stop(task);
}

/* ---- a class, a character device and a node */

static struct class *test_class;
static int test_major;
static int value_attr = 7;
static DECLARE_COMPLETION(slow_release);
static int slow_entered;

static ssize_t value_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return scnprintf(buf, PAGE_SIZE, "%d\n", value_attr);
}

static ssize_t value_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t n)
{
    int v;
    /* Base 0 takes the base from the prefix, so "0x10" stores 16; one trailing newline is
       accepted. Bad input leaves value_attr as it was. */
    int rc = kstrtoint(buf, 0, &v);
    if (rc)
        return rc;
    value_attr = v;
    return (ssize_t)n;
}

static ssize_t slow_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    /* Set before blocking, so a caller can poll ks_dev_slow_entered until the read is inside, then
       let it go with ks_dev_slow_release. */
    WRITE_ONCE(slow_entered, 1);
    wait_for_completion(&slow_release);
    return scnprintf(buf, PAGE_SIZE, "done\n");
}

static DEVICE_ATTR(value, 0644, value_show, value_store);
static DEVICE_ATTR(slow, 0444, slow_show, NULL);
static struct attribute *test_attrs[] = { &dev_attr_value.attr, &dev_attr_slow.attr, NULL };
ATTRIBUTE_GROUPS(test);

static char *test_devnode(struct device *dev, umode_t *mode)
{
    /* The driver core passes NULL when it wants only the name. */
    if (mode)
        *mode = 0660;
    /* The caller frees this string. For the device made in ks_dev_setup it reads "ksim/ksimnode0". */
    return kasprintf(GFP_KERNEL, "ksim/%s", dev_name(dev));
}

static int test_open(struct inode *inode, struct file *file)
{
    file->private_data = (void *)(unsigned long)iminor(inode);
    /* Four minors are registered but only minor 0 opens; 1 to 3 give -ENODEV. */
    return iminor(inode) == 0 ? 0 : -ENODEV;
}

static ssize_t test_read(struct file *file, char __user *buf, size_t n, loff_t *pos)
{
    static const char text[] = "ksim";
    /* sizeof counts the closing NUL, so a read returns at most 5 bytes. */
    size_t c = min(n, sizeof text);
    if (copy_to_user(buf, text, c))
        return -EFAULT;
    return (ssize_t)c;
}

static long test_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    if (cmd == 1)
        return put_user(value_attr, (int __user *)arg);
    if (cmd == 3)
        return put_user(ksim_file_flags(file), (unsigned __user *)arg);
    return -ENOIOCTLCMD;
}

static int test_release(struct inode *inode, struct file *file)
{
    return 0;
}

static const struct file_operations test_fops = {
    .owner = THIS_MODULE,
    .read = test_read,
    .unlocked_ioctl = test_ioctl,
    .open = test_open,
    .release = test_release,
};

int ks_dev_setup(void)
{
    struct device *dev;
    /* Major 0 asks for a free number, which comes back as the positive result. */
    test_major = __register_chrdev(0, 0, 4, "ksimtest", &test_fops);
    if (test_major < 0)
        return test_major;
    test_class = class_create(THIS_MODULE, "ksimtest");
    if (IS_ERR(test_class))
        return (int)PTR_ERR(test_class);
    /* Groups and devnode must be in place before device_create, which uses them to make the
       attributes and name the node. */
    test_class->dev_groups = test_groups;
    test_class->devnode = test_devnode;
    /* complete_all leaves the completion done for good, so without this a second setup would have
       slow reads that do not block. */
    reinit_completion(&slow_release);
    slow_entered = 0;
    dev = device_create(test_class, NULL, MKDEV(test_major, 0), NULL, "ksimnode%d", 0);
    return IS_ERR(dev) ? (int)PTR_ERR(dev) : 0;
}

/* A read blocked in slow_show holds up the removal of its attribute, so call ks_dev_slow_release
   first. The device goes before the class it belongs to. */
void ks_dev_teardown(void)
{
    device_destroy(test_class, MKDEV(test_major, 0));
    class_destroy(test_class);
    __unregister_chrdev(test_major, 0, 4, "ksimtest");
}

int ks_dev_major(void)
{
    return test_major;
}

void ks_dev_slow_release(void)
{
    complete_all(&slow_release);
}

int ks_dev_slow_entered(void)
{
    return READ_ONCE(slow_entered);
}

int ks_dev_value(void)
{
    return value_attr;
}

/* ---- interrupts */

static irqreturn_t cookie_handler(int irq, void *dev_id)
{
    struct ks_irq_cookie *c = dev_id;
    c->calls++;
    /* Context is sampled before the during callback, which therefore cannot alter what is
       recorded. */
    c->saw_hardirq = in_irq() != 0;
    c->saw_irqs_off = irqs_disabled();
    if (c->during)
        c->during(c->arg);
    return c->claim ? IRQ_HANDLED : IRQ_NONE;
}

int ks_request_irq(int irq, struct ks_irq_cookie *cookie, int shared)
{
    /* The cookie doubles as dev_id, which identifies this handler on a shared line, so it must be
       non-NULL and unique there. */
    return request_irq((unsigned)irq, cookie_handler, shared ? IRQF_SHARED : 0, "kshim", cookie);
}

void ks_free_irq(int irq, struct ks_irq_cookie *cookie)
{
    /* Waits for running handlers, so the cookie may be released only after this returns, and the
       during callback must not call it. */
    free_irq((unsigned)irq, cookie);
}

/* ---- inflate */

long ks_inflate(const void *in, size_t inlen, void *out, size_t outcap)
{
    z_stream s = { 0 };
    long rc;
    /* The kernel's zlib allocates nothing itself; the caller supplies the work area and frees it. */
    s.workspace = vmalloc((unsigned long)zlib_inflate_workspacesize());
    if (!s.workspace)
        return -ENOMEM;
    rc = zlib_inflateInit2(&s, MAX_WBITS);
    if (rc == Z_OK) {
        s.next_in = in;
        s.avail_in = inlen;
        s.next_out = out;
        s.avail_out = outcap;
        /* Small steps, as a decompressor feeding 512-byte packets would. */
        do {
            rc = zlib_inflate(&s, Z_NO_FLUSH);
        } while (rc == Z_OK && s.avail_in && s.avail_out);
        zlib_inflateEnd(&s);
    }
    vfree(s.workspace);
    /* Z_OK means the input ended early or the output filled up first; the bytes produced so far
       are still returned. */
    return rc == Z_STREAM_END || rc == Z_OK ? (long)s.total_out : rc;
}

/* ---- GPIO */

int ks_gpio_request_one(unsigned gpio, unsigned long flags, const char *label)
{
    return gpio_request_one(gpio, flags, label);
}

int ks_gpio_get_raw(unsigned gpio)
{
    /* Raw access gives the physical line level, ignoring any active-low setting. */
    return gpiod_get_raw_value(gpio_to_desc(gpio));
}

void ks_gpio_set_raw(unsigned gpio, int value)
{
    gpiod_set_raw_value(gpio_to_desc(gpio), value);
}

void ks_gpio_free(unsigned gpio)
{
    gpio_free(gpio);
}

/* ---- PCI functions without a driver */

void ks_pci_intx(void *pdev, int enable)
{
    pci_intx(pdev, enable);
}

void *ks_map_bar(void *pdev, int bar, unsigned long maxlen)
{
    return (void __force *)pci_iomap(pdev, bar, maxlen);
}

void ks_unmap(void *addr)
{
    iounmap((void __iomem *)addr);
}

uint32_t ks_readl(void *addr, unsigned offset)
{
    /* The char cast makes offset count bytes. */
    return readl((char __iomem *)addr + offset);
}

/* Sizes 1 and 2 are widened to 32 bits with zeros; any other size reads a full dword. */
int ks_config_read(void *pdev, int where, int size, uint32_t *val)
{
    u8 b;
    u16 w;
    int rc;
    if (size == 1) {
        rc = pci_read_config_byte(pdev, where, &b);
        *val = b;
    } else if (size == 2) {
        rc = pci_read_config_word(pdev, where, &w);
        *val = w;
    } else {
        rc = pci_read_config_dword(pdev, where, val);
    }
    return rc;
}

int ks_request_regions(void *pdev, const char *name)
{
    return pci_request_regions(pdev, name);
}

void ks_release_regions(void *pdev)
{
    pci_release_regions(pdev);
}

void ks_printk_levels(void)
{
    printk(KERN_ERR "level three\n");
    printk("no level\n");
    printk(KERN_DEFAULT "default level\n");
    printk(KERN_DEBUG "level seven\n");
}

/* ---- the PCI driver */

static const struct pci_device_id ks_ids[] = {
    { PCI_DEVICE(0x1234, 0x5678) },
    { 0 },
};
MODULE_DEVICE_TABLE(pci, ks_ids);

/* One mapping for the whole driver, set by probe and cleared by remove. ks_bar_readl and
   ks_bar_writel do not check it, so use them only while a device is bound. */
static void __iomem *ks_bar;
static int ks_probes;

static int ks_probe(struct pci_dev *pdev, const struct pci_device_id *id)
{
    int rc = pci_enable_device(pdev);
    if (rc)
        return rc;
    rc = pci_request_regions(pdev, "ksimtest");
    if (rc)
        goto err_disable;
    ks_bar = pci_ioremap_bar(pdev, 0);
    if (!ks_bar) {
        rc = -ENOMEM;
        goto err_regions;
    }
    /* Reached only when every step succeeded, so failed probes are not counted. */
    ks_probes++;
    return 0;
/* The labels undo in reverse order and fall through: a failed mapping releases regions and
   disables the device, while failed regions only disable it. */
err_regions:
    pci_release_regions(pdev);
err_disable:
    pci_disable_device(pdev);
    return rc;
}

static void ks_remove(struct pci_dev *pdev)
{
    iounmap(ks_bar);
    ks_bar = NULL;
    pci_release_regions(pdev);
    pci_disable_device(pdev);
}

static struct pci_driver ks_driver = {
    .name = "ksimtest",
    .id_table = ks_ids,
    .probe = ks_probe,
    .remove = ks_remove,
};

int ks_pci_probes(void)
{
    return ks_probes;
}

uint32_t ks_bar_readl(unsigned offset)
{
    return readl((char __iomem *)ks_bar + offset);
}

void ks_bar_writel(unsigned offset, uint32_t value)
{
    writel(value, (char __iomem *)ks_bar + offset);
}

static int __init ks_init(void)
{
    /* Devices already present that match ks_ids can be probed before this returns. */
    return pci_register_driver(&ks_driver);
}

static void __exit ks_exit(void)
{
    pci_unregister_driver(&ks_driver);
}

module_init(ks_init);
module_exit(ks_exit);

/* ---- the calling task */

void ks_current_ids(int out[6])
{
    /* Threads of one process differ in this number but share the next one, the tgid. */
    out[0] = task_pid_nr(current);
    out[1] = task_tgid_nr(current);
    /* These are the kernel's global ids, not translated into the caller's user namespace. */
    out[2] = (int)__kuid_val(current_uid());
    out[3] = (int)__kuid_val(current_euid());
    out[4] = (int)__kgid_val(current_gid());
    out[5] = (int)__kgid_val(current_egid());
}

int ks_capable(int cap)
{
    return capable(cap);
}

/* Plain-C entry points into kernel-side test code (kshim.c), for the C++
 * tests: kernel objects appear as opaque pointers. */
#ifndef KSHIM_H
#define KSHIM_H

#if defined(__KERNEL__)
#include <linux/types.h>
#else
#include <stddef.h>
#include <stdint.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* user memory */
unsigned long ks_copy_from_user(void *kbuf, unsigned long uaddr, unsigned long n);
unsigned long ks_copy_to_user(unsigned long uaddr, const void *kbuf, unsigned long n);
int ks_get_user_u32(unsigned long uaddr, uint32_t *out);
int ks_put_user_u32(unsigned long uaddr, uint32_t value);
int ks_access_ok(unsigned long addr, unsigned long n);
void ks_set_kernel_ds(int on);
long ks_gup(unsigned long start, unsigned long npages, int write, int take_mmap_sem, void **pages);
void *ks_kmap(void *page);
void *ks_page_address(void *page); /* without kmap */
void ks_put_page(void *page);
void ks_set_page_dirty(void *page);

/* heap and pages */
void *ks_kmalloc(size_t n, int atomic);
void ks_kfree(const void *p);
void *ks_vmalloc(size_t n);
void ks_vfree(const void *p);
unsigned long ks_get_free_pages(unsigned order, int nowarn);
void ks_free_pages(unsigned long addr, unsigned order);
void *ks_page_of(const void *kaddr);

/* DMA through a PCI function's device */
uint64_t ks_dma_map(void *pdev, void *kaddr, size_t len, int dir);
uint64_t ks_dma_map_page(void *pdev, void *page, size_t offset, size_t len, int dir);
void ks_dma_unmap(void *pdev, uint64_t bus, size_t len, int dir);
void ks_dma_sync_for_cpu(void *pdev, uint64_t bus, size_t len, int dir);
int ks_dma_set_mask(void *pdev, int bits);
int ks_pci_enable(void *pdev);
void ks_pci_disable(void *pdev);
void ks_pci_set_master(void *pdev);

/* time */
void ks_msleep(unsigned ms);
void ks_udelay(unsigned long us);
unsigned long ks_jiffies(void);
unsigned long ks_msecs_to_jiffies(unsigned ms);
long ks_wait_event_timeout_false(unsigned ms);
int64_t ks_ktime_ms(void);
int ks_timer_fire_in(unsigned ms); /* arms a timer; 1 when it ran in soft-interrupt context */
int ks_timer_fired(void);

/* signals */
int ks_wait_interruptible(void);                  /* on an event that never comes */
long ks_wait_interruptible_timeout(unsigned ms);
int ks_completion_interruptible(void);
int ks_down_interruptible_busy(void);             /* on a semaphore nobody releases */
unsigned long ks_msleep_interruptible(unsigned ms);

/* 64-bit division */
uint64_t ks_do_div(uint64_t n, uint32_t base, uint32_t *rem);
int64_t ks_div64_s64(int64_t a, int64_t b);
uint64_t ks_div64_u64_rem(uint64_t a, uint64_t b, uint64_t *rem);

/* context and locks */
void ks_sleep_briefly(void); /* msleep(1): may sleep */
void *ks_spinlock_new(void);
void ks_spin_cycle(void *lock, int irqsave);
void ks_spinlock_free(void *lock);
void ks_sleep_under_spinlock(void);
void ks_mutex_unlock_by_other(void);
void *ks_rwsem_new(void);
void ks_rwsem_down(void *sem, int write);
void ks_rwsem_up(void *sem, int write);
int ks_down_timeout_busy(unsigned ms);
void *ks_kthread_start(volatile long *counter);
int ks_kthread_stop(void *task);

/* a class, a character device and a node with attributes */
int ks_dev_setup(void);
void ks_dev_teardown(void); /* waits for a running attribute call */
int ks_dev_major(void);
void ks_dev_slow_release(void);
int ks_dev_slow_entered(void);
int ks_dev_value(void);

/* interrupts */
struct ks_irq_cookie {
    int claim;
    long calls;
    int saw_hardirq;
    int saw_irqs_off;
    void (*during)(void *arg); /* run inside the handler when set */
    void *arg;
};
int ks_request_irq(int irq, struct ks_irq_cookie *cookie, int shared);
void ks_free_irq(int irq, struct ks_irq_cookie *cookie);

/* inflate */
long ks_inflate(const void *in, size_t inlen, void *out, size_t outcap);

/* GPIO */
int ks_gpio_request_one(unsigned gpio, unsigned long flags, const char *label);
int ks_gpio_get_raw(unsigned gpio);
void ks_gpio_set_raw(unsigned gpio, int value);
void ks_gpio_free(unsigned gpio);

/* PCI functions without a driver */
void ks_pci_intx(void *pdev, int enable);
void *ks_map_bar(void *pdev, int bar, unsigned long maxlen);
void ks_unmap(void *addr);
uint32_t ks_readl(void *addr, unsigned offset);
int ks_config_read(void *pdev, int where, int size, uint32_t *val);
int ks_request_regions(void *pdev, const char *name);
void ks_release_regions(void *pdev);

/* log */
void ks_printk_levels(void);

/* the calling task: pid, tgid, uid, euid, gid, egid */
void ks_current_ids(int out[6]);
int ks_capable(int cap);

/* the test module's PCI driver (vendor 0x1234, device 0x5678) */
int ks_pci_probes(void);
uint32_t ks_bar_readl(unsigned offset);
void ks_bar_writel(unsigned offset, uint32_t value);
int ks_param_count(void);

#ifdef __cplusplus
}
#endif

#endif

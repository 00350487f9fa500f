/* The module's operating-system services: locks, events, threads, time,
 * memory, user copies, GPIO lines and PCI register access. The portable
 * parts of the module reach the kernel only through these. Plain types
 * only, so tests include this header too. */
#ifndef MERLIN_OS_H
#define MERLIN_OS_H

#if defined(__KERNEL__)
#include <linux/types.h>
#else
#include <stddef.h>
#include <stdint.h>
#define __user
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct board;
struct os_board;
struct os_lock;
struct os_spinlock;
struct os_event;
struct driver_thread;
struct os_gpio;
struct os_pci_bar;
struct task_struct;

/* Status bits of a board that refuse hardware access (unusable, blocked). */
#define OS_IO_REFUSED_MASK 0x42u

/* ---- locks */
struct os_lock *os_lock_create(void);
void os_lock_delete(struct os_lock *lock);
void os_lock_init(struct os_lock *lock);
void os_lock_lock(struct os_lock *lock);
void os_lock_unlock(struct os_lock *lock);
struct task_struct *os_lock_owner(struct os_lock *lock);
int os_lock_is_locked(struct os_lock *lock);

void os_board_lock(struct board *board);
void os_board_unlock(struct board *board);
int os_have_io_lock(struct board *board);
typedef int (*os_io_fn)(struct board *board, void *a, void *b, void *c);
int os_perform_io(uint32_t mask, os_io_fn fn, struct board *board, void *a, void *b, void *c);

struct os_spinlock *os_spinlock_create(void);
void os_spinlock_delete(struct os_spinlock *lock);
void os_spinlock_lock(struct os_spinlock *lock);
void os_spinlock_unlock(struct os_spinlock *lock);
void linux_spinlock_init(struct os_spinlock *lock);

/* ---- events (manual reset) */
struct os_event *os_event_create(void *context);
void os_event_set(struct os_event *event);
void os_event_reset(struct os_event *event);
int os_event_is_set(struct os_event *event);
int os_event_wait(struct os_event *event, int timeout_ms);
void os_event_delete(struct os_event *event);

/* ---- threads */
typedef int (*driver_thread_fn)(struct driver_thread *thread, void *arg);
struct driver_thread *os_driver_thread_start(void *context, const char *name, driver_thread_fn fn, void *arg);
/* Sets the stop event and returns once the kernel thread has ended. */
void os_driver_thread_stop(struct driver_thread *thread);
struct driver_thread *driver_thread_retain(struct driver_thread *thread);
void driver_thread_release(struct driver_thread *thread);
int driver_thread_init(struct driver_thread *thread, void *context);
void driver_thread_deinit(struct driver_thread *thread);
struct os_event *driver_thread_stop_event(struct driver_thread *thread);
struct os_event *driver_thread_exit_event(struct driver_thread *thread);

/* ---- time */
void os_sleep(uint32_t ms);
void os_udelay(uint32_t us);
int64_t os_get_time(void);

/* ---- memory (kslcom_malloc and kslcom_free are declared in kslcom.h) */
void *os_mem_alloc_irqsafe(size_t size);
void os_mem_free_irqsafe(void *p, size_t size);
/* Largest block order the page allocator grants (4.1 refuses 11). */
#define KSL_MAX_PAGE_ORDER 10
int ksl_size2order(size_t size);
#define KSL_SIZE2ORDER(size) ksl_size2order(size)
void *os_mem_alloc_pages(size_t size);
void os_mem_free_pages(void *p, size_t size);
void *os_mem_alloc_dma(size_t size);
void os_mem_free_dma(void *p, size_t size);
int os_copyin(const void __user *user, void *kernel, size_t n);
int os_copyout(const void *kernel, void __user *user, size_t n);

/* ---- GPIO lines */
struct os_gpio *os_gpio_create_in(uint32_t number, uint32_t active_low);
struct os_gpio *os_gpio_create_out(uint32_t number, uint32_t value, uint32_t active_low);
int os_gpio_get(struct os_gpio *gpio);
void os_gpio_set(struct os_gpio *gpio, uint32_t value);
void os_gpio_delete(struct os_gpio *gpio);

/* ---- PCI BARs */
struct os_pci_bar *os_pci_bar_map(struct board *board, int bar, uint32_t max_length);
void os_pci_bar_unmap(struct os_pci_bar *bar);
uint32_t os_pci_bar_length(const struct os_pci_bar *bar);
uint8_t os_pci_readb(struct os_pci_bar *bar, uint32_t offset);
uint16_t os_pci_readw(struct os_pci_bar *bar, uint32_t offset);
uint32_t os_pci_readl(struct os_pci_bar *bar, uint32_t offset);
void os_pci_writeb(struct os_pci_bar *bar, uint32_t offset, uint8_t value);
void os_pci_writew(struct os_pci_bar *bar, uint32_t offset, uint16_t value);
void os_pci_writel(struct os_pci_bar *bar, uint32_t offset, uint32_t value);
/* Unmaps every BAR mapped for the board at once (the card is gone); later
 * reads give all-ones and writes are dropped. */
void os_pci_bars_revoke(struct os_board *os);

#ifdef __cplusplus
}
#endif

#endif

/* Shared by ksim's kernel-side files. */
#ifndef KSIM_INTERNAL_H
#define KSIM_INTERNAL_H

#include <linux/kernel.h>
#include <linux/export.h>
#include <linux/sched.h>
#include <ksim/sim.h>
#include "../host/host.h"

struct device;

/* A fault the tests fail on: logged as "BUG: ..." and kept for ksim_reports. */
void ksim_report(const char *fmt, ...) __printf(1, 2);

/* Fault injection: 1 when this call of the given kind must fail. */
int ksim_fault_should_fail(unsigned kind, const char *what);

/* Resource counters (the ksim_counts fields). */
enum ksim_counter {
    KC_IOREMAPS, KC_IRQS, KC_REGIONS, KC_CHRDEVS, KC_CLASSES, KC_DEVICES, KC_KTHREADS, KC_TIMERS,
    KC_DMA_MAPS, KC_COHERENT, KC_PINNED, KC_GPIOS, KC_PCI_ENABLED, KC_PCI_DEVS, KC_FILES, KC_MODULE_REFS,
    KC_COUNT
};
void ksim_count(enum ksim_counter c, long delta);
long ksim_counter(enum ksim_counter c);
void ksim_heap_counts(struct ksim_counts *out);

/* The calling task, created on first use for threads ksim did not start. */
struct task_struct *ksim_current(void);
/* A kernel-side service thread (interrupt lines, timers): not counted. */
struct task_struct *ksim_service_thread(int (*fn)(void *), void *data, const char *name);
/* Waits for the model events due by then (virtual ns). */
void ksim_events_settle_until(int64_t at);
void ksim_irqs_settle(void);
int ksim_in_service_thread(void);

/* Held sleeping locks of the calling task (for ownership checks). */
void ksim_held_push(void *lock);
void ksim_held_pop(void *lock);
int ksim_held_by_current(void *lock);

/* Kernel pages registry. */
struct page *ksim_page_lookup(unsigned long addr, int create, int user);

/* Per-process memory of user tasks. */
extern struct mm_struct ksim_init_mm;
/* The pid behind an mm for process_vm_readv/writev, -1 once a caller's
 * process has ended (this process's for none). */
int ksim_mm_pid(struct mm_struct *mm);
void ksim_caller_mm_hold(struct mm_struct *mm);
void ksim_caller_mm_put(struct mm_struct *mm);
void ksim_task_release_caller(struct task_struct *t);
void ksim_page_forget(unsigned long addr);

/* Shadow pages of another process's pinned pages (shadow.c). */
long ksim_shadow_pin(struct mm_struct *mm, unsigned long start, unsigned long nr_pages, int write,
                     struct page **pages);
void ksim_shadow_dirty(struct page *page);
/* The CPU is to reach the page (kmap): what it writes from now on is found. */
void ksim_shadow_kmap(struct page *page);
void ksim_shadow_get(struct page *page);
void ksim_shadow_put(struct page *page);
/* A device's copies to and from kernel memory (dma.c): shadow pages among
 * them are marked, or filled first. */
void ksim_shadow_device_write(unsigned long kaddr, const void *src, unsigned long len);
void ksim_shadow_device_read(void *dst, unsigned long kaddr, unsigned long len);

/* Interrupt lines and the PCI functions that drive them. */
int ksim_pci_line_asserted(int irq);
void ksim_irq_line_changed(int irq);

/* Devices: whether dev is a PCI function's, and which. */
struct ksim_pci_function *ksim_pci_of_device(struct device *dev);
void ksim_device_mark_pci(struct device *dev, struct ksim_pci_function *f);
/* The function may master DMA for dev (present, bus master, its device). */
int ksim_pci_function_dma_ok(struct ksim_pci_function *f, struct device *dev);

#endif

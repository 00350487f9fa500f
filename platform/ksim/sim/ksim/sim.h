/* ksim's test-facing interface: simulated PCI functions and interrupt lines,
 * the virtual clock, fault injection, resource accounting, the kernel log,
 * module loading and the user side of device files. Plain C types only, so
 * C++ tests include it; kernel-side code may include it too. */
#ifndef KSIM_SIM_H
#define KSIM_SIM_H

#if defined(__KERNEL__)
#include <linux/types.h>
#else
#include <stddef.h>
#include <stdint.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Reported faults (sleeping in atomic context, inconsistent lock use,
 * WARN, bad frees, MMIO to unmapped addresses, ...). A test fails on any. */
int ksim_reports(void);
int ksim_report_get(int index, char *buf, size_t size);
void ksim_reports_clear(void);
/* A fault of the driver seen by a hardware model (an access to a register
 * the model does not know, a command it does not take): reported as above. */
void ksim_model_fault(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* ---- The kernel log ring. Records are numbered from 0 since the last
 * clear; level is 0-7, or -1 for a message without a level. */
int ksim_printk_count(void);
int ksim_printk_get(int index, int *level, char *buf, size_t size);
int ksim_printk_find(const char *text, int from);
void ksim_printk_clear(void);

/* ---- The virtual clock behind jiffies, ktime and every timed sleep. It
 * runs at rate times real time and can be stepped forward; a step returns
 * once every model event it made due has run. */
int64_t ksim_clock_ns(void);
void ksim_clock_advance(int64_t ns);
void ksim_clock_set_rate(unsigned rate);
/* The clock stands from a hold to its release (holds nest, from any
 * thread): a model wraps work the hardware does in no time (a whole frame's
 * pixels computed at a transfer's start), so that its cost in real time
 * does not pass on the clock and run out a driver's deadline. */
void ksim_clock_hold(void);
void ksim_clock_release(void);
/* How far delays have moved the clock ahead of its own run (2 ms at most). */
int64_t ksim_clock_lead_ns(void);

/* ---- Model events: a callback run once the virtual clock reaches a time.
 * Callbacks run one at a time, in time order and for equal times in the
 * order they were scheduled, on a thread of their own; they may schedule
 * events again. Scheduling a queued event moves it. Cancel and free wait
 * for a running callback of the event (unless called from it). */
struct ksim_event;
struct ksim_event *ksim_event_new(void (*fn)(void *ctx), void *ctx);
void ksim_event_schedule(struct ksim_event *e, int64_t at_ns);
void ksim_event_schedule_in(struct ksim_event *e, int64_t delay_ns);
/* From a periodic event's callback: due one period after it was due, so a
 * card's clock keeps its phase however late the callback ran (rescheduling
 * from now adds every run's lateness to the period); one period from now
 * when that has passed already (a stepped clock, a callback a period late). */
void ksim_event_schedule_period(struct ksim_event *e, int64_t period_ns);
int ksim_event_cancel(struct ksim_event *e); /* 1 when it was queued */
int ksim_event_pending(const struct ksim_event *e);
int64_t ksim_event_time(const struct ksim_event *e); /* -1 when not queued */
void ksim_event_free(struct ksim_event *e);
/* Returns once no event is running and none is due by now. */
void ksim_events_settle(void);

/* ---- Fault injection: the nth fallible call (1 = the next) of the armed
 * kinds fails, once. */
enum {
    KSIM_FAULT_ALLOC = 0x1,      /* kmalloc, vmalloc, pages, coherent memory */
    KSIM_FAULT_REGION = 0x2,     /* PCI regions and resource claims */
    KSIM_FAULT_IRQ = 0x4,        /* request_irq */
    KSIM_FAULT_MAP = 0x8,        /* ioremap and DMA mappings */
    KSIM_FAULT_PCI_ENABLE = 0x10,
    KSIM_FAULT_DEVICE = 0x20,    /* class_create, device_add, driver registration */
    KSIM_FAULT_THREAD = 0x40,    /* kthread_create */
    KSIM_FAULT_GPIO = 0x80,      /* gpio_request */
    KSIM_FAULT_DMA_MASK = 0x100, /* dma_set_mask */
    KSIM_FAULT_CHRDEV = 0x200,   /* character-device regions */
    KSIM_FAULT_ALL = 0xffff
};
void ksim_fault_arm(unsigned kinds, long nth);
void ksim_fault_disarm(void);
long ksim_fault_calls(void);
int ksim_fault_hit(unsigned *kind, char *what, size_t size);

/* ---- Accounting of everything a module can leave behind. */
struct ksim_counts {
    long kmalloc, vmalloc, pages;
    long kmalloc_bytes, vmalloc_bytes, pages_bytes;
    long ioremaps, irqs, regions, chrdevs, classes, devices, kthreads, timers;
    long dma_maps, coherent, pinned_pages, gpios, pci_enabled, pci_devs, files, module_refs;
};
void ksim_counts_get(struct ksim_counts *out);
/* Number of fields that differ; their names and values go to buf. */
int ksim_counts_diff(const struct ksim_counts *before, const struct ksim_counts *after, char *buf, size_t size);
/* Live kernel allocations with their call sites. */
size_t ksim_leaks_describe(char *buf, size_t size);

/* ---- Simulated PCI functions. */
struct ksim_pci_function;

struct ksim_pci_ops {
    uint64_t (*read)(void *model, int bar, uint64_t offset, int width);
    void (*write)(void *model, int bar, uint64_t offset, int width, uint64_t value);
};

struct ksim_bar_desc {
    uint64_t size; /* 0: no BAR */
    int io;        /* an I/O-port BAR instead of memory */
    int prefetch;
    int mem64;
};

struct ksim_pci_desc {
    uint16_t vendor, device, subvendor, subdevice;
    uint32_t class_code;
    uint8_t revision;
    int irq; /* the INTx line; functions may share one */
    int pcie;
    struct ksim_bar_desc bars[6];
    const struct ksim_pci_ops *ops;
    void *model;
};

/* Plugs a function into the bus; registered drivers probe it at once. */
struct ksim_pci_function *ksim_pci_add(const struct ksim_pci_desc *desc);
/* The same in two steps, for models that need their function before a
 * driver touches them. */
struct ksim_pci_function *ksim_pci_create(const struct ksim_pci_desc *desc);
void ksim_pci_probe(struct ksim_pci_function *f);
/* 0 bound, the probe's negative result, or 1 when no driver matched. */
int ksim_pci_probe_result(const struct ksim_pci_function *f);
int ksim_pci_bound(const struct ksim_pci_function *f);
/* Hot-unplug: the driver's remove runs, then the function is gone (its
 * mappings read all-ones). */
void ksim_pci_unplug(struct ksim_pci_function *f);
/* Frees the simulation object; unplugs it first when needed. */
void ksim_pci_destroy(struct ksim_pci_function *f);
void *ksim_pci_dev(struct ksim_pci_function *f);
const char *ksim_pci_name(const struct ksim_pci_function *f);
uint16_t ksim_pci_command(const struct ksim_pci_function *f);
uint64_t ksim_pci_dma_mask(const struct ksim_pci_function *f);
int ksim_pci_enable_count(const struct ksim_pci_function *f);
/* Name the BAR's region was claimed with, or NULL. */
const char *ksim_pci_region_owner(const struct ksim_pci_function *f, int bar);
int ksim_pci_mappings(const struct ksim_pci_function *f);
/* The function's INTx output (level): the line carries it unless the
 * function's command register disables INTx. */
void ksim_pci_intx(struct ksim_pci_function *f, int level);

struct ksim_mmio_access {
    int bar;
    uint64_t offset;
    int width;
    int write;
    uint64_t value;
    int dead; /* answered with all-ones: function gone or decoding off */
};
int ksim_pci_log_count(const struct ksim_pci_function *f);
int ksim_pci_log_get(const struct ksim_pci_function *f, int index, struct ksim_mmio_access *out);
void ksim_pci_log_clear(struct ksim_pci_function *f);

/* DMA as the device does it: through the IOMMU table, 0 or -14 (a fault). */
int ksim_dma_write(struct ksim_pci_function *f, uint64_t bus, const void *data, size_t len);
int ksim_dma_read(struct ksim_pci_function *f, uint64_t bus, void *data, size_t len);
void ksim_dma_set_bounce(int on);
long ksim_dma_faults(void);

/* ---- Interrupt lines. */
struct ksim_irq_stats {
    long deliveries; /* handler rounds run */
    long unhandled;  /* rounds no handler claimed */
    int actions;     /* handlers registered */
    int disabled;    /* disable depth (1 after "nobody cared") */
};
void ksim_irq_pulse(int irq);
/* Fault switch: the line's thread starts each round real_ns late, as a
 * thread a loaded machine keeps off the CPU (0: none). */
void ksim_irq_thread_delay(int irq, long long real_ns);
int ksim_irq_wait_idle(int irq, int timeout_ms);
void ksim_irq_stats_get(int irq, struct ksim_irq_stats *out);
int ksim_irq_action_stats(int irq, int index, long *calls, long *handled);
/* Runs fn on the calling thread as if in a hard-interrupt handler. */
void ksim_run_in_irq(void (*fn)(void *arg), void *arg);

/* ---- Modules and their parameters. */
int ksim_module_load(const char *name, const char *args);
int ksim_module_unload(const char *name);
int ksim_module_refcount(const char *name);
int ksim_modinfo(const char *module, const char *tag, int index, char *buf, size_t size);
int ksim_param_get(const char *module, const char *param, char *buf, size_t size);
int ksim_param_set(const char *module, const char *param, const char *value);
int ksim_param_mode(const char *module, const char *param);
int ksim_pci_driver_registered(const char *name);

/* ---- Character devices, classes, device nodes, sysfs and files. */
int ksim_chrdev_find(const char *name, unsigned *major, unsigned *baseminor, unsigned *count);
int ksim_class_exists(const char *name);
int ksim_devnode_find(const char *name, uint32_t *devt, unsigned *mode);
int ksim_devnode_count(void);
/* The nth node of the /dev table (from 0), or -ENOENT past its end. */
int ksim_devnode_get(int index, char *name, size_t size, uint32_t *devt, unsigned *mode);

struct ksim_file;
int ksim_open(const char *devnode, int flags, struct ksim_file **out);
int ksim_open_devt(uint32_t devt, int flags, struct ksim_file **out);
long ksim_ioctl(struct ksim_file *f, unsigned cmd, unsigned long arg);
long ksim_compat_ioctl(struct ksim_file *f, unsigned cmd, unsigned long arg);
long ksim_read(struct ksim_file *f, void *buf, size_t count);
long ksim_write(struct ksim_file *f, const void *buf, size_t count);
/* As fcntl(F_SETFL): the file's O_APPEND, O_NONBLOCK, O_DIRECT and O_NOATIME
 * from flags, the rest of its flags kept (O_ASYNC is not modelled). */
void ksim_file_set_flags(struct ksim_file *f, int flags);
/* Where the file's status flags are kept when a change of them may not reach
 * this process (the fcntl(F_SETFL) of a caller a daemon serves): a handler
 * that reads them (the PCM's READI_FRAMES) first calls get in its own task,
 * which fills *flags and returns 1, or returns 0 to keep them as they are.
 * Set before the file's first call; NULL for none. */
void ksim_file_flags_source(struct ksim_file *f, int (*get)(void *ctx, int *flags), void *ctx);
/* As poll(2) of the file: the events ready now, in poll(2)'s numbers; a file
 * whose driver has no poll is readable and writable. With wake, the first
 * such call hooks wake(ctx) on the queues the driver's poll waits on, as
 * epoll does: until the file is closed it is called wherever the driver
 * wakes them, from any context and with the driver's locks held, so it must
 * neither block nor call ksim. */
unsigned ksim_poll(struct ksim_file *f, void (*wake)(void *ctx), void *ctx);
int ksim_close(struct ksim_file *f);

/* Paths as under /sys: "class/<class>/<device>/<attribute>". */
long ksim_sysfs_read(const char *path, char *buf, size_t size);
long ksim_sysfs_write(const char *path, const char *buf, size_t len);
/* Lists a folder: "class", "class/<class>", "class/<class>/<device>" (its
 * attributes, its named groups as folders, and "dev" for a device with a
 * number) or a group folder in it. fn gets each entry's name and mode
 * (S_IFDIR | 0755, or S_IFREG | the attribute's mode) until it returns
 * non-zero; it runs under ksim's device lock and must not call ksim. 0 or
 * -ENOENT. */
int ksim_sysfs_list(const char *path, int (*fn)(void *ctx, const char *name, unsigned mode), void *ctx);

/* ---- GPIO lines of simulated chips. */
struct ksim_gpio_hooks {
    int (*get)(void *ctx, unsigned line);
    void (*set)(void *ctx, unsigned line, int level);
};
int ksim_gpio_add_lines(unsigned base, unsigned count);
void ksim_gpio_remove_lines(unsigned base, unsigned count);
void ksim_gpio_attach(unsigned line, const struct ksim_gpio_hooks *hooks, void *ctx);
int ksim_gpio_level(unsigned line);
void ksim_gpio_drive(unsigned line, int level);
int ksim_gpio_requested(unsigned line, char *label, size_t size);
int ksim_gpio_is_output(unsigned line);
int ksim_gpio_active_low(unsigned line);

/* ---- The calling task and memory. */
void ksim_task_set_caps(unsigned long long caps);
int ksim_task_nice(void);
/* Signals: one pending flag per task, set by id and cleared by the task
 * itself. An interruptible wait of a task with a signal pending ends at
 * once (-ERESTARTSYS; -EINTR for mutexes and semaphores), as does one
 * already asleep when the signal comes. */
int ksim_task_id(void);
int ksim_task_signal(int id); /* 0, or -ESRCH for no such task */
void ksim_task_clear_signal(void);
int ksim_task_signal_pending(void);

/* Acting for a thread of another process (a daemon serving the device files
 * to other programs): from now on the calling thread's task has the
 * caller's thread and process ids, credentials and capabilities, and user
 * addresses name the caller's memory: user copies through
 * process_vm_readv/writev, get_user_pages through shadow pages (filled when
 * pinned, written back where bytes changed at set_page_dirty and the last
 * put_page). Tasks acting for threads of one process share its mm. Once the
 * process has ended its memory is gone, whatever its pid names later. NULL
 * makes the task this process's again. */
struct ksim_caller {
    int tid, pid;
    unsigned uid, euid, gid, egid;
    unsigned long long caps; /* effective capabilities */
};
void ksim_task_act_for(const struct ksim_caller *caller);
/* While acting for a caller, user addresses name this process's memory
 * instead (1) or the caller's again (0): for data the daemon carries itself. */
void ksim_task_own_memory(int own);
int ksim_shadow_pages(void); /* shadow pages pinned now */

int ksim_kernel_address(const void *addr);
int ksim_page_reserved(const void *addr);
int ksim_page_dirty(const void *addr);
int ksim_page_pins(const void *addr);

#ifdef __cplusplus
}
#endif

#endif

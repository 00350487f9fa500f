/* Interrupt lines. A line has a thread of its own while handlers are
 * registered; it runs every handler in hard-interrupt context for as long as
 * a device holds the line asserted (or once per pulse), counts rounds no
 * handler claimed, and after 1000 of them in a row disables the line as the
 * kernel's "nobody cared" check does. */
#include <linux/interrupt.h>
#include <linux/wait.h>
#include <linux/mutex.h>
#include <linux/kthread.h>
#include <linux/string.h>
#include "internal.h"

#define MAX_ACTIONS 16
#define NOBODY_CARED 1000
#define STORM_ROUNDS 100000

struct irq_action {
    struct irq_action *next;
    irq_handler_t handler;
    irq_handler_t thread_fn;
    unsigned long flags;
    const char *name;
    void *dev_id;
    long calls;
    long handled;
};

struct irq_line {
    int irq;
    struct mutex request_mutex;
    spinlock_t lock;
    wait_queue_head_t wq;
    wait_queue_head_t idle_wq;
    struct irq_action *actions;
    struct task_struct *thread;
    int stop;
    long pulses;
    int depth;
    int in_handler;
    long deliveries;
    long unhandled;
    long unhandled_run;
    long streak;
    long long thread_delay_ns; /* test switch: a thread late to the CPU */
};

static struct irq_line lines[NR_IRQS];

static struct irq_line *line_get(unsigned irq)
{
    static int ready;
    static struct host_mutex *init_lock;
    if (!__atomic_load_n(&ready, __ATOMIC_ACQUIRE)) {
        host_mutex_lock_lazy(&init_lock);
        if (!ready) {
            for (int i = 0; i < NR_IRQS; i++) {
                lines[i].irq = i;
                __mutex_init(&lines[i].request_mutex, "irq request_mutex");
                ksim_spin_lock_init(&lines[i].lock, "irq line");
                init_waitqueue_head(&lines[i].wq);
                init_waitqueue_head(&lines[i].idle_wq);
            }
            __atomic_store_n(&ready, 1, __ATOMIC_RELEASE);
        }
        host_mutex_unlock(init_lock);
    }
    return irq < NR_IRQS ? &lines[irq] : NULL;
}

static int deliverable(struct irq_line *l)
{
    unsigned long flags;
    int yes;
    spin_lock_irqsave(&l->lock, flags);
    yes = l->actions && l->depth == 0 && (l->pulses > 0 || ksim_pci_line_asserted(l->irq));
    spin_unlock_irqrestore(&l->lock, flags);
    return yes;
}

static void deliver(struct irq_line *l)
{
    struct irq_action *snap[MAX_ACTIONS];
    int n = 0, wake_thread[MAX_ACTIONS];
    irqreturn_t all = IRQ_NONE;
    unsigned long flags;

    spin_lock_irqsave(&l->lock, flags);
    if (l->pulses)
        l->pulses--;
    for (struct irq_action *a = l->actions; a && n < MAX_ACTIONS; a = a->next)
        snap[n++] = a;
    l->in_handler = 1;
    spin_unlock_irqrestore(&l->lock, flags);

    struct task_struct *t = current;
    unsigned long irqflags = arch_local_irq_save();
    /* The hard handlers run at one instant of the hardware's time, as their
     * few microseconds on a real CPU: they find the devices as the events
     * due by then left them, and no event comes due between two of their
     * register accesses however long the host keeps this thread off the
     * CPU. */
    ksim_clock_hold();
    t->ksim_hardirq_clock = 1;
    ksim_events_settle();
    t->ksim_preempt += HARDIRQ_OFFSET;
    for (int i = 0; i < n; i++) {
        irqreturn_t r = snap[i]->handler(l->irq, snap[i]->dev_id);
        snap[i]->calls++;
        if (r & IRQ_HANDLED)
            snap[i]->handled++;
        wake_thread[i] = (r & IRQ_WAKE_THREAD) && snap[i]->thread_fn;
        all |= r;
    }
    t->ksim_preempt -= HARDIRQ_OFFSET;
    t->ksim_hardirq_clock = 0;
    ksim_clock_release();
    arch_local_irq_restore(irqflags);

    /* Threaded handlers run next, in process context, with the line
     * masked meanwhile (one thread serves the line). */
    for (int i = 0; i < n; i++) {
        if (wake_thread[i] && snap[i]->thread_fn(l->irq, snap[i]->dev_id) & IRQ_HANDLED)
            snap[i]->handled++;
    }

    spin_lock_irqsave(&l->lock, flags);
    l->deliveries++;
    l->streak++;
    if (all == IRQ_NONE) {
        l->unhandled++;
        if (++l->unhandled_run >= NOBODY_CARED) {
            l->depth++;
            spin_unlock_irqrestore(&l->lock, flags);
            ksim_report("irq %d: nobody cared; disabling the line", l->irq);
            spin_lock_irqsave(&l->lock, flags);
        }
    } else {
        l->unhandled_run = 0;
    }
    if (l->streak >= STORM_ROUNDS && l->depth == 0) {
        l->depth++;
        spin_unlock_irqrestore(&l->lock, flags);
        ksim_report("irq %d: interrupt storm (the line never deasserts); disabling it", l->irq);
        spin_lock_irqsave(&l->lock, flags);
    }
    /* Idle once what the round found is reported too. */
    l->in_handler = 0;
    spin_unlock_irqrestore(&l->lock, flags);
    wake_up_all(&l->idle_wq);
}

static int line_thread(void *arg)
{
    struct irq_line *l = arg;
    for (;;) {
        if (!deliverable(l)) {
            l->streak = 0;
            wake_up_all(&l->idle_wq);
        }
        wait_event(l->wq, READ_ONCE(l->stop) || deliverable(l));
        if (READ_ONCE(l->stop))
            break;
        if (READ_ONCE(l->thread_delay_ns))
            host_usleep_real(READ_ONCE(l->thread_delay_ns) / 1000);
        deliver(l);
    }
    return 0;
}

static irqreturn_t default_primary_handler(int irq, void *dev_id)
{
    return IRQ_WAKE_THREAD;
}

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn, unsigned long flags,
                         const char *name, void *dev)
{
    struct irq_line *l = line_get(irq);
    struct irq_action *a, **tail;
    unsigned long lf;

    might_sleep();
    if (!l || (!handler && !thread_fn))
        return -EINVAL;
    if ((flags & IRQF_SHARED) && !dev)
        return -EINVAL;
    if (ksim_fault_should_fail(KSIM_FAULT_IRQ, "request_irq"))
        return -ENOMEM;
    a = host_malloc(sizeof(*a));
    a->handler = handler ? handler : default_primary_handler;
    a->thread_fn = thread_fn;
    a->flags = flags;
    a->name = name;
    a->dev_id = dev;

    mutex_lock(&l->request_mutex);
    spin_lock_irqsave(&l->lock, lf);
    if (l->actions && !((l->actions->flags & IRQF_SHARED) && (flags & IRQF_SHARED))) {
        spin_unlock_irqrestore(&l->lock, lf);
        mutex_unlock(&l->request_mutex);
        host_free(a);
        printk(KERN_ERR "genirq: Flags mismatch irq %u. %08lx (%s) vs. %08lx (%s)\n", irq, flags, name,
               l->actions->flags, l->actions->name);
        return -EBUSY;
    }
    for (tail = &l->actions; *tail; tail = &(*tail)->next)
        ;
    *tail = a;
    spin_unlock_irqrestore(&l->lock, lf);
    if (!l->thread) {
        char comm[TASK_COMM_LEN];
        snprintf(comm, sizeof comm, "irq/%u", irq);
        l->thread = ksim_service_thread(line_thread, l, comm);
    }
    ksim_count(KC_IRQS, 1);
    mutex_unlock(&l->request_mutex);
    wake_up(&l->wq);
    return 0;
}
EXPORT_SYMBOL(request_threaded_irq);

static void wait_idle(struct irq_line *l)
{
    wait_event(l->idle_wq, !READ_ONCE(l->in_handler));
}

void free_irq(unsigned int irq, void *dev_id)
{
    struct irq_line *l = line_get(irq);
    struct irq_action *a = NULL, **pa;
    unsigned long lf;

    might_sleep();
    if (!l) {
        ksim_report("free_irq of irq %u, which does not exist", irq);
        return;
    }
    if (current == l->thread) {
        ksim_report("free_irq(%u) from the line's own handler", irq);
        return;
    }
    mutex_lock(&l->request_mutex);
    spin_lock_irqsave(&l->lock, lf);
    for (pa = &l->actions; *pa; pa = &(*pa)->next) {
        if ((*pa)->dev_id == dev_id) {
            a = *pa;
            *pa = a->next;
            break;
        }
    }
    spin_unlock_irqrestore(&l->lock, lf);
    if (!a) {
        mutex_unlock(&l->request_mutex);
        ksim_report("trying to free already-free IRQ %u", irq);
        return;
    }
    /* A handler that is running finishes before the action goes. */
    wait_idle(l);
    host_free(a);
    ksim_count(KC_IRQS, -1);
    if (!l->actions && l->thread) {
        struct task_struct *thread = l->thread;
        /* Woken with stop set, the thread may end and drop its own
         * reference before kthread_stop takes one: hold it meanwhile. */
        get_task_struct(thread);
        WRITE_ONCE(l->stop, 1);
        wake_up_all(&l->wq);
        kthread_stop(thread);
        put_task_struct(thread);
        l->thread = NULL;
        WRITE_ONCE(l->stop, 0);
    }
    mutex_unlock(&l->request_mutex);
}
EXPORT_SYMBOL(free_irq);

void disable_irq_nosync(unsigned int irq)
{
    struct irq_line *l = line_get(irq);
    unsigned long lf;
    if (!l)
        return;
    spin_lock_irqsave(&l->lock, lf);
    l->depth++;
    spin_unlock_irqrestore(&l->lock, lf);
}
EXPORT_SYMBOL(disable_irq_nosync);

void synchronize_irq(unsigned int irq)
{
    struct irq_line *l = line_get(irq);
    might_sleep();
    if (l && current != l->thread)
        wait_idle(l);
}
EXPORT_SYMBOL(synchronize_irq);

void disable_irq(unsigned int irq)
{
    disable_irq_nosync(irq);
    synchronize_irq(irq);
}
EXPORT_SYMBOL(disable_irq);

void enable_irq(unsigned int irq)
{
    struct irq_line *l = line_get(irq);
    unsigned long lf;
    if (!l)
        return;
    spin_lock_irqsave(&l->lock, lf);
    if (l->depth == 0) {
        spin_unlock_irqrestore(&l->lock, lf);
        ksim_report("unbalanced enable for irq %u", irq);
        return;
    }
    l->depth--;
    spin_unlock_irqrestore(&l->lock, lf);
    wake_up(&l->wq);
}
EXPORT_SYMBOL(enable_irq);

/* After a timed sleep ran its course and the model events due by its end
 * have run: the hard handlers of the lines those events raised have run
 * too, so a driver whose wait timed out sees the completion its device
 * signalled in time, however late the line's thread gets the CPU. Bounded
 * in real time: briefly once the line's thread runs, for a line that is
 * held (a storm, a handler that never clears its source); longer while the
 * thread has not run at all, as on a loaded machine. */
#define IRQ_SETTLE_REAL_NS 20000000LL
#define IRQ_STARVED_REAL_NS 2000000000LL

void ksim_irqs_settle(void)
{
    long long until = 0;

    for (int i = 0; i < NR_IRQS; i++) {
        struct irq_line *l = line_get((unsigned)i);
        struct task_struct *t = READ_ONCE(l->thread);
        long rounds = READ_ONCE(l->deliveries);
        int ran = 0;

        if (!t || t == current)
            continue;
        while (READ_ONCE(l->in_handler) || deliverable(l)) {
            long long now = host_real_ns();
            if (!until)
                until = now + IRQ_STARVED_REAL_NS;
            if (!ran && (READ_ONCE(l->in_handler) || READ_ONCE(l->deliveries) != rounds)) {
                ran = 1;
                if (until > now + IRQ_SETTLE_REAL_NS)
                    until = now + IRQ_SETTLE_REAL_NS;
            }
            if (now > until)
                return;
            host_yield();
        }
    }
}

void ksim_irq_line_changed(int irq)
{
    struct irq_line *l = line_get((unsigned)irq);
    if (l)
        wake_up(&l->wq);
}

void ksim_irq_thread_delay(int irq, long long real_ns)
{
    struct irq_line *l = line_get((unsigned)irq);
    if (l)
        WRITE_ONCE(l->thread_delay_ns, real_ns);
}

void ksim_irq_pulse(int irq)
{
    struct irq_line *l = line_get((unsigned)irq);
    unsigned long lf;
    if (!l)
        return;
    spin_lock_irqsave(&l->lock, lf);
    l->pulses++;
    spin_unlock_irqrestore(&l->lock, lf);
    wake_up(&l->wq);
}

int ksim_irq_wait_idle(int irq, int timeout_ms)
{
    struct irq_line *l = line_get((unsigned)irq);
    long long deadline = host_real_ns() + (long long)timeout_ms * 1000000;
    if (!l)
        return -1;
    for (;;) {
        if (!READ_ONCE(l->in_handler) && !deliverable(l)) {
            /* Settle: a round may be about to start. */
            host_usleep_real(200);
            if (!READ_ONCE(l->in_handler) && !deliverable(l))
                return 0;
        }
        if (host_real_ns() > deadline)
            return -1;
        host_usleep_real(200);
    }
}

void ksim_irq_stats_get(int irq, struct ksim_irq_stats *out)
{
    struct irq_line *l = line_get((unsigned)irq);
    unsigned long lf;
    memset(out, 0, sizeof(*out));
    if (!l)
        return;
    spin_lock_irqsave(&l->lock, lf);
    out->deliveries = l->deliveries;
    out->unhandled = l->unhandled;
    out->disabled = l->depth;
    for (struct irq_action *a = l->actions; a; a = a->next)
        out->actions++;
    spin_unlock_irqrestore(&l->lock, lf);
}

int ksim_irq_action_stats(int irq, int index, long *calls, long *handled)
{
    struct irq_line *l = line_get((unsigned)irq);
    unsigned long lf;
    int rc = -1, i = 0;
    if (!l)
        return -1;
    spin_lock_irqsave(&l->lock, lf);
    for (struct irq_action *a = l->actions; a; a = a->next, i++) {
        if (i == index) {
            *calls = a->calls;
            *handled = a->handled;
            rc = 0;
            break;
        }
    }
    spin_unlock_irqrestore(&l->lock, lf);
    return rc;
}

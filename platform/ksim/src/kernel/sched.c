/* Tasks, the calling context, sleeping and kernel threads. */
#include <linux/kernel.h>
#include <linux/sched.h>
#include <linux/kthread.h>
#include <linux/completion.h>
#include <linux/capability.h>
#include <linux/uaccess.h>
#include <linux/mm_types.h>
#include <linux/string.h>
#include <linux/time.h>
#include <linux/list.h>
#include "internal.h"

/* Backs the kernel's task, sleep and kthread calls with host threads. Most calls start at
   ksim_current, which returns the calling thread's task and makes one on first use. That task
   holds the simulated preempt count, interrupt flag, pending signal and held locks, so context
   checks such as __might_sleep look at the caller alone. Sleeping sets t->state and then waits in
   host_sleep, while wake_up_state acts on the same field through the host handle. A kernel thread
   is created asleep, runs its function after the first wake-up, and publishes its exit code before
   completing ksim_done, on which kthread_stop waits. */
#define PF_KSIM_SERVICE 0x80000000u
#define JIFFY_NS (NSEC_PER_SEC / HZ)

struct ksim_kthread_done {
    struct completion exited;
};

struct mm_struct ksim_init_mm = {
    .mmap_sem = __RWSEM_INITIALIZER(ksim_init_mm.mmap_sem),
    .mm_users = ATOMIC_INIT(1),
};

/* Every live task, so a test can signal one by its id. */
static struct host_mutex *tasks_lock;
static LIST_HEAD(tasks);

static void task_thread_ended(void *task)
{
    struct task_struct *t = task;
    /* Cleared before the reference goes, since the put may free the task and ksim_current would
       otherwise still find it. */
    host_set_current_task(NULL);
    put_task_struct(t);
}

static struct task_struct *task_alloc(const char *comm)
{
    struct task_struct *t = host_malloc(sizeof(*t));
    t->pid = host_gettid();
    t->tgid = host_getpid();
    strlcpy(t->comm, comm, sizeof t->comm);
    /* This first reference belongs to the thread itself: task_thread_ended drops it for an adopted
       thread, kthread_entry for a kernel thread. */
    atomic_set(&t->usage, 1);
    /* All 64 capability bits start set, so capable() grants 0 to 63 until ksim_task_set_caps
       narrows them. */
    t->ksim_caps = ~0ULL;
    host_mutex_lock_lazy(&tasks_lock);
    list_add_tail(&t->ksim_tasks, &tasks);
    host_mutex_unlock(tasks_lock);
    return t;
}

struct task_struct *ksim_current(void)
{
    /* The fast path: after the first call on a thread its task is already recorded with the host. */
    struct task_struct *t = host_current_task();
    if (likely(t))
        return t;
    /* A thread of the test program: a task of the user process. */
    char name[TASK_COMM_LEN];
    host_thread_name(name, sizeof name);
    t = task_alloc(name);
    t->mm = &ksim_init_mm;
    if (!ksim_init_mm.ksim_pid)
        ksim_init_mm.ksim_pid = host_getpid();
    t->addr_limit = USER_DS;
    t->ksim_host = host_thread_adopt();
    /* The task holds a reference on its host thread, which __put_task_struct gives back with
       host_thread_put. */
    host_thread_get(t->ksim_host);
    host_set_thread_exit_hook(task_thread_ended);
    host_set_current_task(t);
    return t;
}

struct task_struct *get_current(void)
{
    return ksim_current();
}
EXPORT_SYMBOL(get_current);

void __put_task_struct(struct task_struct *t)
{
    host_mutex_lock_lazy(&tasks_lock);
    /* The list node lies inside the task, so it must be unlinked before the task is freed. */
    list_del(&t->ksim_tasks);
    host_mutex_unlock(tasks_lock);
    ksim_task_release_caller(t);
    host_thread_put(t->ksim_host);
    host_free(t->ksim_done);
    host_free(t);
}
EXPORT_SYMBOL(__put_task_struct);

/* ---- the calling context */

unsigned int ksim_preempt_count(void)
{
    return ksim_current()->ksim_preempt;
}
EXPORT_SYMBOL(ksim_preempt_count);

void ksim_preempt_count_add(int val)
{
    struct task_struct *t = ksim_current();
    /* The count is unsigned, so it is widened to long before the sum. With a count of 0 and val -1
       this gives -1, which is reported and leaves the count at 0 instead of wrapping. */
    if ((long)t->ksim_preempt + val < 0) {
        ksim_report("preempt count underflow in %s", t->comm);
        return;
    }
    t->ksim_preempt += val;
}
EXPORT_SYMBOL(ksim_preempt_count_add);

unsigned long arch_local_irq_save(void)
{
    struct task_struct *t = ksim_current();
    /* Returns the earlier state, so pairs nest: the outer save returns X86_EFLAGS_IF and the inner
       one 0. Restoring 0 keeps interrupts off, and only the outer restore turns them on again. */
    unsigned long flags = t->ksim_irqs_off ? 0 : X86_EFLAGS_IF;
    t->ksim_irqs_off = 1;
    return flags;
}
EXPORT_SYMBOL(arch_local_irq_save);

void arch_local_irq_restore(unsigned long flags)
{
    ksim_current()->ksim_irqs_off = !(flags & X86_EFLAGS_IF);
}
EXPORT_SYMBOL(arch_local_irq_restore);

unsigned long arch_local_save_flags(void)
{
    return ksim_current()->ksim_irqs_off ? 0 : X86_EFLAGS_IF;
}
EXPORT_SYMBOL(arch_local_save_flags);

void arch_local_irq_disable(void)
{
    ksim_current()->ksim_irqs_off = 1;
}
EXPORT_SYMBOL(arch_local_irq_disable);

void arch_local_irq_enable(void)
{
    ksim_current()->ksim_irqs_off = 0;
}
EXPORT_SYMBOL(arch_local_irq_enable);

int ksim_irqs_disabled(void)
{
    return ksim_current()->ksim_irqs_off;
}
EXPORT_SYMBOL(ksim_irqs_disabled);

void __might_sleep(const char *file, int line, int preempt_offset)
{
    struct task_struct *t = ksim_current();
    /* The preempt count must equal the offset the caller expects, not merely be zero: with an
       offset of 1, a count of 1 passes and 0 or 2 is reported. */
    if ((t->ksim_preempt == (unsigned)preempt_offset) && !t->ksim_irqs_off)
        return;
    ksim_report("sleeping function called from invalid context at %s:%d (in_atomic(): %d, irqs_disabled(): %d, "
                "in_irq(): %d, name: %s)",
                file, line, t->ksim_preempt != 0, t->ksim_irqs_off, (t->ksim_preempt & HARDIRQ_MASK) != 0,
                t->comm);
}
EXPORT_SYMBOL(__might_sleep);

void ksim_run_in_irq(void (*fn)(void *arg), void *arg)
{
    /* Runs fn on the calling thread, dressed up as a hard interrupt: with HARDIRQ_OFFSET added and
       interrupts off, a might_sleep inside fn is reported. The saved flags keep interrupts off
       afterwards if the caller had them off. */
    struct task_struct *t = ksim_current();
    unsigned long flags = arch_local_irq_save();
    t->ksim_preempt += HARDIRQ_OFFSET;
    fn(arg);
    t->ksim_preempt -= HARDIRQ_OFFSET;
    arch_local_irq_restore(flags);
}

/* ---- sleeping */

/* As the kernel's scheduler: a task about to sleep interruptibly with a
 * signal pending stays running. */
static int signal_ends_sleep(struct task_struct *t)
{
    /* The pending mark is not consumed here, so later interruptible sleeps also return at once
       until ksim_task_clear_signal. An uninterruptible sleep ignores it. */
    if (!(t->state & TASK_INTERRUPTIBLE) || !signal_pending(t))
        return 0;
    __set_current_state(TASK_RUNNING);
    return 1;
}

void schedule(void)
{
    struct task_struct *t = ksim_current();
    /* Only reported; the call goes on to sleep as asked. */
    if (t->ksim_preempt || t->ksim_irqs_off)
        ksim_report("scheduling while atomic: %s (preempt count %#x, irqs off %d)", t->comm, t->ksim_preempt,
                    t->ksim_irqs_off);
    if (signal_ends_sleep(t))
        return;
    host_sleep(t->ksim_host, &t->state, -1);
}
EXPORT_SYMBOL(schedule);

long schedule_timeout(long timeout)
{
    struct task_struct *t = ksim_current();
    /* No deadline is computed for this value; the sleep lasts until a wake-up or signal, and the
       same value is returned. */
    if (timeout == MAX_SCHEDULE_TIMEOUT) {
        schedule();
        return timeout;
    }
    if (timeout < 0) {
        ksim_report("schedule_timeout: wrong timeout value %lx", (unsigned long)timeout);
        __set_current_state(TASK_RUNNING);
        return 0;
    }
    if (t->ksim_preempt || t->ksim_irqs_off)
        ksim_report("scheduling while atomic: %s", t->comm);
    if (signal_ends_sleep(t))
        return timeout;
    unsigned long expire = jiffies + (unsigned long)timeout;
    /* Turns the expiry tick into nanoseconds counted from INITIAL_JIFFIES. If HZ were 250, a tick
       would be 4,000,000 ns, so a timeout of 5 begun 100 ticks after the start gives 105 ticks, or
       420 ms. */
    long long deadline = (long long)(expire - INITIAL_JIFFIES) * JIFFY_NS;
    /* Zero is taken as the deadline having passed; no waker has then set the state, so the task
       does it itself. */
    if (!host_sleep(t->ksim_host, &t->state, deadline)) {
        __set_current_state(TASK_RUNNING);
        /* A sleep that ran its course sees the hardware as it is by then:
         * the model events due meanwhile have run, and the interrupts
         * they raised been handled, however far the event thread and the
         * lines' threads lag behind a fast clock. */
        ksim_events_settle_until(deadline);
        ksim_irqs_settle();
    }
    /* The signed difference survives a wrap of jiffies. Woken 2 ticks early, the caller gets 2;
       running 3 ticks late gives -3, returned as 0. */
    long left = (long)(expire - jiffies);
    return left < 0 ? 0 : left;
}
EXPORT_SYMBOL(schedule_timeout);

long schedule_timeout_interruptible(long timeout)
{
    /* The state must be set before the call, because both the signal check and host_sleep look at
       it. */
    __set_current_state(TASK_INTERRUPTIBLE);
    return schedule_timeout(timeout);
}
EXPORT_SYMBOL(schedule_timeout_interruptible);

long schedule_timeout_uninterruptible(long timeout)
{
    __set_current_state(TASK_UNINTERRUPTIBLE);
    return schedule_timeout(timeout);
}
EXPORT_SYMBOL(schedule_timeout_uninterruptible);

long io_schedule_timeout(long timeout)
{
    return schedule_timeout(timeout);
}
EXPORT_SYMBOL(io_schedule_timeout);

int wake_up_state(struct task_struct *p, unsigned int state)
{
    /* The host thread is set before the creator can hand the task out. */
    struct host_thread *h = __atomic_load_n((struct host_thread **)&p->ksim_host, __ATOMIC_ACQUIRE);
    return h ? host_wake(h, &p->state, (long)state) : 0;
}
EXPORT_SYMBOL(wake_up_state);

int wake_up_process(struct task_struct *p)
{
    return wake_up_state(p, TASK_NORMAL);
}
EXPORT_SYMBOL(wake_up_process);

void yield(void)
{
    host_yield();
}
EXPORT_SYMBOL(yield);

int _cond_resched(void)
{
    might_sleep();
    host_yield();
    return 0;
}
EXPORT_SYMBOL(_cond_resched);

void set_user_nice(struct task_struct *p, long nice)
{
    /* Out-of-range values are clamped, not refused: -30 is stored as -20. */
    if (nice < MIN_NICE)
        nice = MIN_NICE;
    if (nice > MAX_NICE)
        nice = MAX_NICE;
    p->nice = (int)nice;
}
EXPORT_SYMBOL(set_user_nice);

int task_nice(const struct task_struct *p)
{
    return p->nice;
}
EXPORT_SYMBOL(task_nice);

bool capable(int cap)
{
    /* The range test comes first, as shifting a 64-bit value by a negative count or by 64 and more
       is undefined. */
    return cap >= 0 && cap < 64 && ((ksim_current()->ksim_caps >> cap) & 1);
}
EXPORT_SYMBOL(capable);

void ksim_task_set_caps(unsigned long long caps)
{
    ksim_current()->ksim_caps = caps;
}

int ksim_task_nice(void)
{
    return ksim_current()->nice;
}

/* ---- signals */

int ksim_task_id(void)
{
    return ksim_current()->pid;
}

int ksim_task_signal(int id)
{
    struct task_struct *t, *found = NULL;
    host_mutex_lock_lazy(&tasks_lock);
    list_for_each_entry(t, &tasks, ksim_tasks) {
        if (t->pid == id) {
            found = t;
            get_task_struct(found);
            break;
        }
    }
    host_mutex_unlock(tasks_lock);
    if (!found)
        return -ESRCH;
    /* Set before the wake-up, so a sleeper that wakes finds the signal pending. */
    __atomic_store_n(&found->ksim_sigpending, 1, __ATOMIC_SEQ_CST);
    /* An interruptible sleeper wakes; signal_ends_sleep keeps a task that
     * is only about to sleep from doing so. */
    wake_up_state(found, TASK_INTERRUPTIBLE);
    put_task_struct(found);
    return 0;
}

void ksim_task_clear_signal(void)
{
    __atomic_store_n(&ksim_current()->ksim_sigpending, 0, __ATOMIC_SEQ_CST);
}

int ksim_task_signal_pending(void)
{
    return signal_pending(ksim_current());
}

/* ---- held sleeping locks */

void ksim_held_push(void *lock)
{
    struct task_struct *t = ksim_current();
    /* Locks beyond the array are counted but not recorded, so ksim_held_by_current cannot find
       them. */
    if (t->ksim_held_count < (int)ARRAY_SIZE(t->ksim_held))
        t->ksim_held[t->ksim_held_count] = lock;
    t->ksim_held_count++;
}

void ksim_held_pop(void *lock)
{
    struct task_struct *t = ksim_current();
    int n = min(t->ksim_held_count, (int)ARRAY_SIZE(t->ksim_held));
    /* Searched from the newest entry, so of two entries for one lock the later goes first. Closing
       the gap keeps the rest in order. */
    for (int i = n - 1; i >= 0; i--) {
        if (t->ksim_held[i] == lock) {
            for (int k = i; k + 1 < n; k++)
                t->ksim_held[k] = t->ksim_held[k + 1];
            t->ksim_held_count--;
            return;
        }
    }
    /* A lock not found is taken for one of the unrecorded ones if there are any; otherwise the
       count stays as it is. */
    if (t->ksim_held_count > (int)ARRAY_SIZE(t->ksim_held))
        t->ksim_held_count--;
}

int ksim_held_by_current(void *lock)
{
    struct task_struct *t = ksim_current();
    int n = min(t->ksim_held_count, (int)ARRAY_SIZE(t->ksim_held));
    for (int i = 0; i < n; i++)
        if (t->ksim_held[i] == lock)
            return 1;
    return 0;
}

/* ---- kernel threads */

static void kthread_entry(void *arg)
{
    struct task_struct *t = arg;
    int ret = -EINTR;

    /* The creator stores the same handle after the spawn, but this thread may get here first and
       needs it for host_sleep below. */
    __atomic_store_n((struct host_thread **)&t->ksim_host, host_thread_self(), __ATOMIC_RELEASE);
    t->pid = host_gettid(); /* its own thread's, not its creator's */
    host_set_current_task(t);
    /* A new kernel thread sleeps until it is first woken. */
    while (__atomic_load_n(&t->state, __ATOMIC_SEQ_CST) != TASK_RUNNING)
        host_sleep(t->ksim_host, &t->state, -1);
    /* A thread stopped before it ran never calls its function, and kthread_stop then returns
       -EINTR. */
    if (!t->ksim_should_stop)
        ret = t->ksim_threadfn(t->ksim_data);
    if (t->ksim_preempt || t->ksim_irqs_off)
        ksim_report("kernel thread %s ended in atomic context", t->comm);
    t->ksim_exit_code = ret;
    t->ksim_exited = 1;
    if (!(t->flags & PF_KSIM_SERVICE))
        ksim_count(KC_KTHREADS, -1);
    /* Comes after the exit code and the thread count, so whoever waits in kthread_stop sees both
       settled. */
    complete_all(&t->ksim_done->exited);
    host_set_current_task(NULL);
    put_task_struct(t);
}

static struct task_struct *kthread_new(int (*threadfn)(void *), void *data, const char *comm, unsigned flags)
{
    struct task_struct *t = task_alloc(comm);
    struct host_thread *h;

    /* Holds the new thread in kthread_entry until wake_up_process. A signal wakes only
       interruptible sleepers, so it does not start the thread. */
    t->state = TASK_UNINTERRUPTIBLE;
    t->flags = PF_KTHREAD | flags;
    t->addr_limit = KERNEL_DS;
    t->ksim_threadfn = threadfn;
    t->ksim_data = data;
    t->ksim_done = host_malloc(sizeof(*t->ksim_done));
    init_completion(&t->ksim_done->exited);
    /* The thread's own reference; kthread_stop takes one of its own, and a
     * caller that lets the thread end by itself must hold one too. */
    atomic_set(&t->usage, 1);
    if (!(flags & PF_KSIM_SERVICE))
        ksim_count(KC_KTHREADS, 1);
    if (host_thread_spawn(kthread_entry, t, &h) != 0) {
        if (!(flags & PF_KSIM_SERVICE))
            ksim_count(KC_KTHREADS, -1);
        host_free(t->ksim_done);
        host_free(t);
        return ERR_PTR(-EAGAIN);
    }
    __atomic_store_n((struct host_thread **)&t->ksim_host, h, __ATOMIC_RELEASE);
    return t;
}

struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node, const char namefmt[],
                                           ...)
{
    char comm[TASK_COMM_LEN];
    va_list args;

    might_sleep();
    if (ksim_fault_should_fail(KSIM_FAULT_THREAD, "kthread_create"))
        return ERR_PTR(-ENOMEM);
    va_start(args, namefmt);
    /* Names longer than TASK_COMM_LEN - 1 characters are cut. */
    vsnprintf(comm, sizeof comm, namefmt, args);
    va_end(args);
    return kthread_new(threadfn, data, comm, 0);
}
EXPORT_SYMBOL(kthread_create_on_node);

struct task_struct *ksim_service_thread(int (*fn)(void *), void *data, const char *name)
{
    /* The flag keeps such threads out of the KC_KTHREADS count, and unlike kthread_create_on_node
       this wakes the thread at once. */
    struct task_struct *t = kthread_new(fn, data, name, PF_KSIM_SERVICE);
    if (!IS_ERR(t))
        wake_up_process(t);
    return t;
}

int ksim_in_service_thread(void)
{
    return (ksim_current()->flags & PF_KSIM_SERVICE) != 0;
}

int kthread_stop(struct task_struct *k)
{
    int ret;
    might_sleep();
    /* The thread drops its own reference as it ends, so this one keeps the completion and exit
       code readable after the wait. The caller must pass a task that is still live. */
    get_task_struct(k);
    /* Must precede the wake-up, or the thread could check kthread_should_stop, see 0 and go back
       to sleep with nobody left to wake it. */
    __atomic_store_n(&k->ksim_should_stop, 1, __ATOMIC_SEQ_CST);
    wake_up_process(k);
    wait_for_completion(&k->ksim_done->exited);
    ret = k->ksim_exit_code;
    put_task_struct(k);
    return ret;
}
EXPORT_SYMBOL(kthread_stop);

bool kthread_should_stop(void)
{
    return __atomic_load_n(&ksim_current()->ksim_should_stop, __ATOMIC_SEQ_CST) != 0;
}
EXPORT_SYMBOL(kthread_should_stop);

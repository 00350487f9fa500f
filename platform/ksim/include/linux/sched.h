/* Tasks. Every thread that runs kernel code has one: kernel threads, the
 * interrupt threads, and each test thread standing for a user process. */
#ifndef _LINUX_SCHED_H
#define _LINUX_SCHED_H

#include <linux/kernel.h>
#include <linux/atomic.h>
#include <linux/preempt.h>
#include <linux/irqflags.h>
#include <linux/jiffies.h>
#include <linux/uidgid.h>

/* Sleeping states are separate bits so that a wake-up can name several in one mask: TASK_NORMAL is
   1 | 2 = 3 and matches both kinds of sleeper, while TASK_INTERRUPTIBLE alone leaves
   uninterruptible ones asleep. */
#define TASK_RUNNING 0
#define TASK_INTERRUPTIBLE 1
#define TASK_UNINTERRUPTIBLE 2
#define __TASK_STOPPED 4
#define TASK_WAKEKILL 0x80
#define TASK_KILLABLE (TASK_WAKEKILL | TASK_UNINTERRUPTIBLE)
#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)
#define TASK_COMM_LEN 16

#define PF_EXITING 0x00000004
#define PF_KTHREAD 0x00200000

/* As a timeout this means to sleep with no time limit. */
#define MAX_SCHEDULE_TIMEOUT LONG_MAX
#define MAX_NICE 19
#define MIN_NICE -20
#define NUMA_NO_NODE (-1)

typedef struct {
    unsigned long seg;
} mm_segment_t;

struct mm_struct;
struct completion;

struct task_struct {
    /* Written by the task itself before it sleeps and by whoever wakes it, hence volatile. */
    volatile long state;
    unsigned int flags;
    pid_t pid;
    pid_t tgid;
    char comm[TASK_COMM_LEN];
    struct mm_struct *mm;
    /* The highest address user copies may reach for this task; get_fs() and set_fs() in
       linux/uaccess.h read and change it. */
    mm_segment_t addr_limit;
    int nice;
    /* Reference count; the put that brings it to zero releases the task through
       __put_task_struct(). */
    atomic_t usage;
    /* ksim's own: calling-context state and kernel-thread bookkeeping. */
    unsigned int ksim_preempt;
    int ksim_irqs_off;
    int ksim_hardirq_clock; /* holds the virtual clock while its hard handlers run */
    int ksim_sigpending;
    unsigned long long ksim_caps;
    kuid_t ksim_uid, ksim_euid; /* the credentials (linux/cred.h) */
    kgid_t ksim_gid, ksim_egid;
    struct mm_struct *ksim_caller_mm; /* while acting for another process */
    int ksim_own_memory;
    struct list_head ksim_tasks; /* every live task, for signals by id */
    void *ksim_host;
    void *ksim_held[8];
    int ksim_held_count;
    int (*ksim_threadfn)(void *data);
    void *ksim_data;
    int ksim_should_stop;
    int ksim_exit_code;
    int ksim_exited;
    struct ksim_kthread_done *ksim_done;
};

struct task_struct *get_current(void);
#define current get_current()

/* A plain store with no ordering. It suits a return to TASK_RUNNING, where no later check of a
   wait condition depends on it. */
#define __set_current_state(state_value) do { current->state = (state_value); } while (0)
/* The sequentially consistent store makes the new state visible before the caller re-checks its
   condition. With a weaker store, the waker could see a running task while the sleeper still saw
   the old condition, and the wake-up would be lost. */
#define set_current_state(state_value) \
    do { __atomic_store_n(&current->state, (state_value), __ATOMIC_SEQ_CST); } while (0)

void schedule(void);
/* The caller sets its task state first. The result is the number of jiffies left, or 0 once the
   time has run out, so a loop can pass it back in as the next timeout. */
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_uninterruptible(long timeout);
long io_schedule_timeout(long timeout);
void yield(void);
int _cond_resched(void);
#define cond_resched() _cond_resched()

int wake_up_process(struct task_struct *tsk);
int wake_up_state(struct task_struct *tsk, unsigned int state);

void set_user_nice(struct task_struct *p, long nice);
int task_nice(const struct task_struct *p);

static inline pid_t task_pid_nr(struct task_struct *tsk)
{
    return tsk->pid;
}

static inline pid_t task_tgid_nr(struct task_struct *tsk)
{
    return tsk->tgid;
}

static inline int signal_pending(struct task_struct *p)
{
    /* Loaded atomically because the flag can be set from another thread. */
    return __atomic_load_n(&p->ksim_sigpending, __ATOMIC_SEQ_CST);
}

static inline int fatal_signal_pending(struct task_struct *p)
{
    /* Signals are not told apart here: whatever makes signal_pending() true also counts as fatal. */
    return signal_pending(p);
}

void __put_task_struct(struct task_struct *t);

static inline void get_task_struct(struct task_struct *t)
{
    atomic_inc(&t->usage);
}

static inline void put_task_struct(struct task_struct *t)
{
    /* After this call the caller must not touch t unless it holds another reference. */
    if (atomic_dec_and_test(&t->usage))
        __put_task_struct(t);
}

static inline char *get_task_comm(char *buf, struct task_struct *tsk)
{
    /* Copies the full 16 bytes however short the name is, so buf must have room for TASK_COMM_LEN. */
    __builtin_memcpy(buf, tsk->comm, TASK_COMM_LEN);
    return buf;
}

#endif

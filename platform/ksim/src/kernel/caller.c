/* Tasks acting for a thread of another process: its ids, credentials and
 * capabilities, and its process's memory behind user addresses. Tasks of
 * one process share one mm (one mmap_sem), as threads do. */
#include <linux/kernel.h>
#include <linux/sched.h>
#include <linux/mm_types.h>
#include <linux/list.h>
#include <linux/uaccess.h>
#include "internal.h"

/* Keeps reference-counted mm records that tasks acting for the same live process share, and
   switches the current task between its own identity and a caller's. ksim_task_act_for sets the
   ids and capabilities and takes an mm from the list under callers_lock; set_memory then picks the
   mm the task uses. The last put unlinks a record, closes its process handle and frees it. */
struct caller_mm {
    struct list_head node;
    struct mm_struct mm;
    int refs;
};

static struct host_mutex *callers_lock;
static LIST_HEAD(caller_mms);

/* Returns the mm with a reference the caller must put. A record whose handle is -1 does not count
   as alive, so it is not shared and the next get for that pid makes a new one. */
static struct mm_struct *caller_mm_get(int pid)
{
    struct caller_mm *c;

    host_mutex_lock_lazy(&callers_lock);
    list_for_each_entry(c, &caller_mms, node) {
        /* A pid used again by a new process gets an mm of its own. */
        if (c->mm.ksim_pid == pid && host_process_alive(c->mm.ksim_pidfd)) {
            c->refs++;
            host_mutex_unlock(callers_lock);
            return &c->mm;
        }
    }
    c = host_malloc(sizeof(*c));
    init_rwsem(&c->mm.mmap_sem);
    atomic_set(&c->mm.mm_users, 1);
    c->mm.ksim_pid = pid;
    c->mm.ksim_other = 1;
    c->mm.ksim_pidfd = host_process_open(pid);
    c->refs = 1;
    list_add(&c->node, &caller_mms);
    host_mutex_unlock(callers_lock);
    return &c->mm;
}

void ksim_caller_mm_hold(struct mm_struct *mm)
{
    struct caller_mm *c = container_of(mm, struct caller_mm, mm);
    host_mutex_lock_lazy(&callers_lock);
    c->refs++;
    host_mutex_unlock(callers_lock);
}

void ksim_caller_mm_put(struct mm_struct *mm)
{
    struct caller_mm *c;
    int last;

    if (!mm)
        return;
    c = container_of(mm, struct caller_mm, mm);
    host_mutex_lock_lazy(&callers_lock);
    /* The record leaves the list under the lock, so no later lookup can find it; closing and
       freeing can then wait until the lock is dropped. */
    last = --c->refs == 0;
    if (last)
        list_del(&c->node);
    host_mutex_unlock(callers_lock);
    if (last) {
        host_process_close(mm->ksim_pidfd);
        host_free(c);
    }
}

int ksim_mm_pid(struct mm_struct *mm)
{
    /* A null mm stands for ksim's own process. */
    if (!mm)
        return host_getpid();
    if (mm->ksim_other && !host_process_alive(mm->ksim_pidfd))
        return -1;
    return mm->ksim_pid;
}

static void set_memory(struct task_struct *t)
{
    t->mm = t->ksim_caller_mm && !t->ksim_own_memory ? t->ksim_caller_mm : &ksim_init_mm;
}

void ksim_task_act_for(const struct ksim_caller *caller)
{
    struct task_struct *t = ksim_current();
    struct mm_struct *old = t->ksim_caller_mm;

    if (t->flags & PF_KTHREAD) {
        ksim_report("a kernel thread cannot act for a caller");
        return;
    }
    if (!caller) {
        t->pid = host_gettid();
        t->tgid = host_getpid();
        t->ksim_uid = t->ksim_euid = GLOBAL_ROOT_UID;
        t->ksim_gid = t->ksim_egid = GLOBAL_ROOT_GID;
        t->ksim_caps = ~0ULL;
        t->ksim_caller_mm = NULL;
    } else {
        t->pid = caller->tid;
        t->tgid = caller->pid;
        t->ksim_uid.val = caller->uid;
        t->ksim_euid.val = caller->euid;
        t->ksim_gid.val = caller->gid;
        t->ksim_egid.val = caller->egid;
        t->ksim_caps = caller->caps;
        /* An mm already held for the same live process is kept, and old is cleared so that the put
           below does not drop the reference still in use. */
        if (!old || old->ksim_pid != caller->pid || !host_process_alive(old->ksim_pidfd))
            t->ksim_caller_mm = caller_mm_get(caller->pid);
        else
            old = NULL;
    }
    /* The task has to point at its new memory before the old mm is put, because that put may free
       it. */
    set_memory(t);
    ksim_caller_mm_put(old);
}

void ksim_task_own_memory(int own)
{
    struct task_struct *t = ksim_current();
    t->ksim_own_memory = own;
    set_memory(t);
}

void ksim_task_release_caller(struct task_struct *t)
{
    ksim_caller_mm_put(t->ksim_caller_mm);
    t->ksim_caller_mm = NULL;
}

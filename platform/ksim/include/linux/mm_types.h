#ifndef _LINUX_MM_TYPES_H
#define _LINUX_MM_TYPES_H

#include <linux/types.h>
#include <linux/atomic.h>
#include <linux/rwsem.h>

/* One 4 KB page, of the kernel's heap or of a process. */
struct page {
    unsigned long flags;
    atomic_t _count;
    unsigned long ksim_vaddr;
    int ksim_user;
    int ksim_pins;
    struct ksim_shadow *ksim_shadow; /* a copy standing for another process's page */
};

struct mm_struct {
    struct rw_semaphore mmap_sem;
    atomic_t mm_users;
    int ksim_pid; /* the process whose memory user addresses name */
    /* Another process's memory (a caller's): a handle on that process, so
     * that a pid used again after it ended names nothing. */
    int ksim_other;
    int ksim_pidfd;
};

struct vm_area_struct {
    unsigned long vm_start;
    unsigned long vm_end;
    unsigned long vm_flags;
    struct mm_struct *vm_mm;
};

#endif

#ifndef _LINUX_KREF_H
#define _LINUX_KREF_H

#include <linux/bug.h>
#include <linux/atomic.h>

struct kref {
    atomic_t refcount;
};

static inline void kref_init(struct kref *kref)
{
    atomic_set(&kref->refcount, 1);
}

static inline void kref_get(struct kref *kref)
{
    /* A reference taken on a count that was zero is a use after release. */
    WARN_ON_ONCE(atomic_inc_return(&kref->refcount) < 2);
}

static inline int kref_put(struct kref *kref, void (*release)(struct kref *kref))
{
    if (atomic_dec_and_test(&kref->refcount)) {
        release(kref);
        return 1;
    }
    return 0;
}

#endif

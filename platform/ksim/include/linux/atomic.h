/* Atomic counters on the compiler's atomics (sequentially consistent where
 * the kernel's are fully ordered). */
#ifndef _LINUX_ATOMIC_H
#define _LINUX_ATOMIC_H

#include <linux/types.h>

/* The braces fill the struct's single counter, so this works only as an initializer; atomic_set()
   changes a live counter. */
#define ATOMIC_INIT(i) { (i) }
#define ATOMIC64_INIT(i) { (i) }

static inline int atomic_read(const atomic_t *v)
{
    return __atomic_load_n(&v->counter, __ATOMIC_RELAXED);
}

static inline void atomic_set(atomic_t *v, int i)
{
    __atomic_store_n(&v->counter, i, __ATOMIC_RELAXED);
}

/* Indivisible but unordered: no update is lost, yet the add does not order the memory accesses
   around it. Use atomic_add_return() or a barrier where order matters. */
static inline void atomic_add(int i, atomic_t *v)
{
    __atomic_fetch_add(&v->counter, i, __ATOMIC_RELAXED);
}

static inline void atomic_sub(int i, atomic_t *v)
{
    __atomic_fetch_sub(&v->counter, i, __ATOMIC_RELAXED);
}

static inline void atomic_inc(atomic_t *v)
{
    atomic_add(1, v);
}

static inline void atomic_dec(atomic_t *v)
{
    atomic_sub(1, v);
}

/* Returns the value after the add and is sequentially consistent, so the result can decide who
   acts next. */
static inline int atomic_add_return(int i, atomic_t *v)
{
    return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST);
}

static inline int atomic_sub_return(int i, atomic_t *v)
{
    return __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST);
}

#define atomic_inc_return(v) atomic_add_return(1, (v))
#define atomic_dec_return(v) atomic_sub_return(1, (v))
/* True for the one caller whose decrement reaches zero: from 2, two racing callers see 1 and 0,
   and only the second gets true. */
#define atomic_dec_and_test(v) (atomic_sub_return(1, (v)) == 0)
#define atomic_inc_and_test(v) (atomic_add_return(1, (v)) == 0)
#define atomic_sub_and_test(i, v) (atomic_sub_return((i), (v)) == 0)

static inline int atomic_cmpxchg(atomic_t *v, int old, int new_value)
{
    /* On failure the builtin writes the value it found into old; on success old already equals it.
       Either way old ends up as the previous value, so the caller knows it swapped when the result
       equals what it passed in. */
    __atomic_compare_exchange_n(&v->counter, &old, new_value, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return old;
}

static inline int atomic_xchg(atomic_t *v, int new_value)
{
    return __atomic_exchange_n(&v->counter, new_value, __ATOMIC_SEQ_CST);
}

/* Adds a unless the counter is u; returns non-zero when it added. */
static inline int atomic_add_unless(atomic_t *v, int a, int u)
{
    int c = atomic_read(v);
    /* With v at 3, a 1 and u 0, the swap to 4 returns 3 and the add is done. If another thread had
       set v to 0 first, the swap returns 0, c becomes 0 and the loop ends without adding. */
    while (c != u) {
        int old = atomic_cmpxchg(v, c, c + a);
        if (old == c)
            return 1;
        c = old;
    }
    return 0;
}

/* Takes a reference only while one is still held; a count that has reached zero stays there. */
#define atomic_inc_not_zero(v) atomic_add_unless((v), 1, 0)

static inline long atomic64_read(const atomic64_t *v)
{
    return __atomic_load_n(&v->counter, __ATOMIC_RELAXED);
}

static inline void atomic64_set(atomic64_t *v, long i)
{
    __atomic_store_n(&v->counter, i, __ATOMIC_RELAXED);
}

static inline void atomic64_add(long i, atomic64_t *v)
{
    __atomic_fetch_add(&v->counter, i, __ATOMIC_RELAXED);
}

static inline long atomic64_add_return(long i, atomic64_t *v)
{
    return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST);
}

#define atomic64_inc(v) atomic64_add(1, (v))
#define atomic64_dec(v) atomic64_add(-1, (v))
#define atomic64_inc_return(v) atomic64_add_return(1, (v))

#define smp_mb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define smp_rmb() __atomic_thread_fence(__ATOMIC_ACQUIRE)
#define smp_wmb() __atomic_thread_fence(__ATOMIC_RELEASE)
#define mb() smp_mb()
#define rmb() smp_rmb()
#define wmb() smp_wmb()
/* The relaxed operations above carry no ordering, so code that needs it around them adds these
   full fences. */
#define smp_mb__before_atomic() smp_mb()
#define smp_mb__after_atomic() smp_mb()
#define smp_store_mb(var, value) do { WRITE_ONCE(var, value); smp_mb(); } while (0)
/* Yields the value found, as atomic_cmpxchg() does, for an object of any type the builtin accepts. */
#define cmpxchg(ptr, old, new_value) ({ \
    __typeof__(*(ptr)) __old = (old); \
    __atomic_compare_exchange_n((ptr), &__old, (new_value), 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST); \
    __old; })
#define xchg(ptr, v) __atomic_exchange_n((ptr), (v), __ATOMIC_SEQ_CST)

#endif

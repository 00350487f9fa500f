/* User-space services of ksim. */
#define _GNU_SOURCE
#include "host.h"

#include <errno.h>
#include <linux/futex.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

/* ---- heap and mutexes */

void *host_malloc(unsigned long size)
{
    /* calloc hands back zeroed memory, and callers rely on it: thread_new sets few fields, and
       region_init takes a zero bitmap as all pages free. A size of 0 becomes 1, so that NULL can
       mean nothing but failure, which aborts. */
    void *p = calloc(1, size ? size : 1);
    if (!p) {
        host_log("ksim: out of host memory\n");
        abort();
    }
    return p;
}

void host_free(void *p)
{
    free(p);
}

char *host_strdup(const char *s)
{
    size_t n = strlen(s) + 1;
    char *p = host_malloc(n);
    memcpy(p, s, n);
    return p;
}

struct host_mutex {
    pthread_mutex_t m;
};

struct host_mutex *host_mutex_new(void)
{
    struct host_mutex *m = host_malloc(sizeof(*m));
    pthread_mutex_init(&m->m, NULL);
    return m;
}

void host_mutex_lock(struct host_mutex *m)
{
    pthread_mutex_lock(&m->m);
}

void host_mutex_unlock(struct host_mutex *m)
{
    pthread_mutex_unlock(&m->m);
}

/* Makes the mutex on first use. Several threads may find the slot empty and each make one, but the
   compare-exchange lets a single one into the slot; the losers free theirs and lock the winner's. */
void host_mutex_lock_lazy(struct host_mutex **slot)
{
    struct host_mutex *m = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (!m) {
        struct host_mutex *fresh = host_mutex_new(), *expected = NULL;
        if (__atomic_compare_exchange_n(slot, &expected, fresh, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            m = fresh;
        } else {
            host_mutex_free(fresh);
            /* The failed exchange left the winner's pointer in expected, so the slot need not be
               read again. */
            m = expected;
        }
    }
    host_mutex_lock(m);
}

void host_mutex_free(struct host_mutex *m)
{
    if (m) {
        pthread_mutex_destroy(&m->m);
        free(m);
    }
}

/* ---- threads */

struct host_thread {
    /* Held while a sleeper checks its state word and starts to wait, and while a waker clears it,
       so a wake cannot fall between the two. */
    pthread_mutex_t m;
    pthread_cond_t c;
    /* At 0 the record is freed. An adopted thread starts with one reference, a spawned one with
       two. */
    int refs;
    void *task;
    /* Links of the sleepers' list, guarded by timed_lock and not by m. */
    struct host_thread *timed_next, *timed_prev;
    long long timed_at; /* its deadline while on the sleepers' list */
    int timed_held;     /* its wait reckoned while the clock stood */
    int timed;
};

static __thread struct host_thread *tls_thread;
static pthread_key_t exit_key;
static pthread_once_t exit_key_once = PTHREAD_ONCE_INIT;
static void (*exit_hook)(void *task);

/* Runs at the end of an adopted thread. The hook comes before the put, while the record is still
   held. Spawned threads set tls_thread themselves, so host_thread_adopt returns early for them and
   this key stays unset. */
static void thread_exit_destructor(void *p)
{
    struct host_thread *t = p;
    if (exit_hook && t->task)
        exit_hook(t->task);
    host_thread_put(t);
}

static void make_exit_key(void)
{
    pthread_key_create(&exit_key, thread_exit_destructor);
}

static struct host_thread *thread_new(void)
{
    struct host_thread *t = host_malloc(sizeof(*t));
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    /* host_sleep builds its absolute timeouts from real_mono_ns, so the condition variable must
       measure on the same clock. */
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&t->c, &ca);
    pthread_condattr_destroy(&ca);
    pthread_mutex_init(&t->m, NULL);
    t->refs = 1;
    return t;
}

struct host_thread *host_thread_self(void)
{
    return tls_thread;
}

/* Gives a thread that ksim did not spawn its record on the first call and returns the same one
   afterwards. The caller gets no reference of its own. */
struct host_thread *host_thread_adopt(void)
{
    if (tls_thread)
        return tls_thread;
    pthread_once(&exit_key_once, make_exit_key);
    tls_thread = thread_new();
    /* The key's reference goes when the thread ends. */
    pthread_setspecific(exit_key, tls_thread);
    return tls_thread;
}

void host_set_thread_exit_hook(void (*hook)(void *task))
{
    exit_hook = hook;
}

void host_thread_get(struct host_thread *t)
{
    __atomic_add_fetch(&t->refs, 1, __ATOMIC_SEQ_CST);
}

void host_thread_put(struct host_thread *t)
{
    if (t && __atomic_sub_fetch(&t->refs, 1, __ATOMIC_SEQ_CST) == 0) {
        pthread_cond_destroy(&t->c);
        pthread_mutex_destroy(&t->m);
        free(t);
    }
}

void *host_current_task(void)
{
    return tls_thread ? tls_thread->task : NULL;
}

void host_set_current_task(void *task)
{
    host_thread_adopt()->task = task;
}

struct spawn_start {
    void (*fn)(void *);
    void *arg;
    struct host_thread *t;
};

/* Body of a spawned thread. The record goes into tls_thread before fn runs, so that fn finds
   itself through host_thread_self, and the thread's own reference is dropped after it. */
static void *spawn_entry(void *p)
{
    struct spawn_start s = *(struct spawn_start *)p;
    free(p);
    tls_thread = s.t;
    s.fn(s.arg);
    tls_thread = NULL;
    host_thread_put(s.t);
    return NULL;
}

/* Starts a detached thread, so nobody joins it; the caller holds a reference through *out and must
   put it. *out is filled before pthread_create because the new thread may run at once. Returns 0
   or a negative errno value. */
int host_thread_spawn(void (*fn)(void *arg), void *arg, struct host_thread **out)
{
    struct spawn_start *s = host_malloc(sizeof(*s));
    pthread_attr_t attr;
    pthread_t tid;
    int rc;

    s->fn = fn;
    s->arg = arg;
    s->t = thread_new();
    s->t->refs = 2; /* the thread's own and the caller's */
    *out = s->t;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    rc = pthread_create(&tid, &attr, spawn_entry, s);
    pthread_attr_destroy(&attr);
    if (rc) {
        /* No thread came up to drop its own reference, so both go here, the second freeing the
           record. */
        host_thread_put(s->t);
        host_thread_put(s->t);
        free(s);
        *out = NULL;
        return -rc;
    }
    return 0;
}

int host_gettid(void)
{
    return (int)syscall(SYS_gettid);
}

int host_getpid(void)
{
    return (int)getpid();
}

void host_thread_name(char *buf, unsigned long size)
{
    if (pthread_getname_np(pthread_self(), buf, size) != 0)
        snprintf(buf, size, "task");
}

/* ---- the virtual clock */

static pthread_mutex_t clock_lock = PTHREAD_MUTEX_INITIALIZER;
/* Real time at which the current stretch of the clock began; -1 until inner_locked first reads the
   clock. clock_lock guards this and the rest of the clock's state. */
static long long clock_base_real = -1;
/* The clock's value at clock_base_real. The first reading therefore gives 100 s, whatever the real
   clock shows. */
static long long clock_base_virt = 100LL * 1000000000LL; /* "uptime" at start */
/* Virtual ns per real ns, at least 1. */
static unsigned clock_rate = 1;
/* A count, so holds nest: the clock runs again when the last one is released. */
static unsigned clock_holds; /* the clock stands while a model holds it */
static long long hold_start_real;
/* The time the clock stood, made up afterwards at twice its rate, so that
 * a card's frames keep their rate in real time however long the model took
 * to compute them; beyond a second it is let go. */
static long long clock_debt;
/* In real ns; host_vclock_release multiplies it by the rate, as the debt itself is kept in virtual
   ns. */
#define DEBT_MAX_REAL 1000000000LL

static long long real_mono_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

/* Of the debt, what the clock made up since its base. */
static long long repaid_locked(long long real)
{
    /* With 300 ms owed at rate 1, 100 ms after the base 100 ms are made up; from 300 ms on it
       stays at the whole 300 ms. */
    long long run = (real - clock_base_real) * (long long)clock_rate;
    return run < clock_debt ? run : clock_debt;
}

/* A delay passes its time at once by moving the clock up to its end: the
 * clock reads at least this floor, and runs on from it only once real time
 * has caught up, so it runs ahead of real time by at most the delays of
 * one burst of them. */
static long long clock_floor;

/* The clock as real time and the holds make it, without the floor. */
static long long inner_locked(long long real)
{
    if (clock_base_real < 0)
        clock_base_real = real;
    /* Every hold rebases first, so the base is the value at which the clock stopped. */
    if (clock_holds)
        return clock_base_virt;
    /* The repaid part doubles the speed while a debt lasts. From a base of 100 s with 300 ms owed
       at rate 1, the clock reads 100.2 s after 100 ms and 100.8 s after 500 ms. */
    return clock_base_virt + (real - clock_base_real) * (long long)clock_rate + repaid_locked(real);
}

static long long vclock_locked(long long real)
{
    long long v = inner_locked(real);
    return v < clock_floor ? clock_floor : v;
}

/* The clock goes on from real, where it stands now. */
static void rebase_locked(long long real)
{
    /* The old reading has to be taken before the base moves. It already contains the repaid part,
       which therefore comes off the debt, or it would be counted twice. A held clock repays
       nothing, so its debt stays whole. */
    long long v = inner_locked(real);
    if (!clock_holds)
        clock_debt -= repaid_locked(real);
    clock_base_virt = v;
    clock_base_real = real;
}

/* Real ns until the clock, at now, reaches vdeadline. */
static long long real_wait_locked(long long real, long long now, long long vdeadline)
{
    /* Until the debt is gone the clock runs at twice its rate, then at its rate, and divisions
       round up so a sleeper does not wake early. At rate 1 with 100 ms to go, 300 ms owed gives a
       wait of 50 ms; 20 ms owed gives 20 ms at double speed, covering 40, and 60 ms more, 80 in
       all. */
    long long rate = clock_rate, ahead = vdeadline - now;
    /* A held clock gets an estimate as if it ran without debt; clock_ran_on wakes its sleepers to
       reckon anew. */
    long long owed = clock_holds ? 0 : clock_debt - repaid_locked(real);
    if (2 * owed >= ahead)
        return (ahead + 2 * rate - 1) / (2 * rate);
    return (owed + rate - 1) / rate + (ahead - 2 * owed + rate - 1) / rate;
}

long long host_real_ns(void)
{
    return real_mono_ns();
}

long long host_vclock_ns(void)
{
    long long real = real_mono_ns();
    pthread_mutex_lock(&clock_lock);
    long long v = vclock_locked(real);
    pthread_mutex_unlock(&clock_lock);
    return v;
}

long long host_realtime_ns(void)
{
    struct timespec ts;
    long long real = real_mono_ns();
    clock_gettime(CLOCK_REALTIME, &ts);
    pthread_mutex_lock(&clock_lock);
    long long ahead = vclock_locked(real) - clock_base_virt - (real - clock_base_real);
    pthread_mutex_unlock(&clock_lock);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec + ahead;
}

/* Puts a past virtual time on one of the user's clocks by stepping back from that clock's present
   reading. If the virtual clock is at 105 s and vns is 103 s, the result lies 2 s before now. A
   clock number outside 0 to 2 is taken as 0. */
long long host_user_time_ns(int clock, long long vns)
{
    static const clockid_t ids[] = { CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_MONOTONIC_RAW };
    long long v = host_vclock_ns();
    struct timespec ts;

    clock_gettime(ids[clock >= 0 && clock < 3 ? clock : 0], &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec - (v - vns);
}

/* Timed sleepers, woken to re-read their deadline when the clock changes. */
static pthread_mutex_t timed_lock = PTHREAD_MUTEX_INITIALIZER;
static struct host_thread *timed_head;
/* No later than the earliest deadline of the sleepers (it may lag behind
 * ones that left), so a delay moving the clock wakes only when one is due. */
static long long timed_first = LLONG_MAX;

/* Wakes every timed sleeper after a jump or a change of rate. The lock order is timed_lock, then a
   thread's m; host_sleep takes clock_lock under m, so callers must have let go of clock_lock
   before they come here. */
static void clock_changed(void)
{
    pthread_mutex_lock(&timed_lock);
    for (struct host_thread *t = timed_head; t; t = t->timed_next) {
        pthread_mutex_lock(&t->m);
        pthread_cond_broadcast(&t->c);
        pthread_mutex_unlock(&t->m);
    }
    pthread_mutex_unlock(&timed_lock);
}

/* The held clock runs again: the sleepers that reckoned their wait while it
 * stood wake to reckon it again. */
static void clock_ran_on(void)
{
    pthread_mutex_lock(&timed_lock);
    for (struct host_thread *t = timed_head; t; t = t->timed_next) {
        pthread_mutex_lock(&t->m);
        /* Written by host_sleep under the same m, so a sleeper seen with the flag set has already
           begun its wait and gets the broadcast. */
        if (t->timed_held)
            pthread_cond_broadcast(&t->c);
        pthread_mutex_unlock(&t->m);
    }
    pthread_mutex_unlock(&timed_lock);
}

/* The clock moved up to v: the sleepers due by then wake. */
static void clock_reached(long long v)
{
    /* Read without the lock to keep short delays cheap. A sleeper lowers timed_first before it
       reads the clock, and the clock is moved before this check, so either the sleeper sees the
       new time or this sees its deadline. */
    if (v < __atomic_load_n(&timed_first, __ATOMIC_SEQ_CST))
        return;
    pthread_mutex_lock(&timed_lock);
    /* The walk also works out the earliest deadline afresh from the sleepers not yet due, which
       clears out values left by threads that have gone. */
    long long first = LLONG_MAX;
    for (struct host_thread *t = timed_head; t; t = t->timed_next) {
        if (t->timed_at <= v) {
            pthread_mutex_lock(&t->m);
            pthread_cond_broadcast(&t->c);
            pthread_mutex_unlock(&t->m);
        } else if (t->timed_at < first) {
            first = t->timed_at;
        }
    }
    __atomic_store_n(&timed_first, first, __ATOMIC_SEQ_CST);
    pthread_mutex_unlock(&timed_lock);
}

/* Jumps the clock forward by ns, even while it is held. Zero and negative amounts do nothing, so
   it cannot be turned back this way. */
void host_vclock_advance(long long ns)
{
    if (ns <= 0)
        return;
    pthread_mutex_lock(&clock_lock);
    /* Called for its side effect: on the very first use it sets clock_base_real. */
    inner_locked(real_mono_ns());
    clock_base_virt += ns;
    /* A floor in force moves along, or a clock reading the floor would advance by less than ns. */
    if (clock_floor)
        clock_floor += ns;
    pthread_mutex_unlock(&clock_lock);
    clock_changed();
}

/* From now on when ns >= 0, else to vdeadline. */
static int vclock_pass(long long vdeadline, long long ns, long long max_ahead, long long *out)
{
    /* Returns 1 if the deadline is already reached or the floor could be raised to it, and 0 with
       the clock left alone if it is held or the deadline lies too far ahead. */
    long long real = real_mono_ns();
    int passed = 0, moved = 0;
    pthread_mutex_lock(&clock_lock);
    long long inner = inner_locked(real);
    /* Reading the clock and adding ns under one lock means successive delays add up from the
       floor, not from the slower running clock. */
    if (ns >= 0)
        *out = vdeadline = (inner < clock_floor ? clock_floor : inner) + ns;
    /* The lead is measured from the running clock, not the floor, so a burst of delays cannot
       creep past max_ahead. With the clock at 100.000 s, the floor at 100.002 s and a delay of 3
       ms, the deadline is 5 ms ahead: a limit of 10 ms lets it pass, one of 4 ms does not. */
    if (inner >= vdeadline || clock_floor >= vdeadline) {
        passed = 1;
    } else if (!clock_holds && vdeadline - inner <= max_ahead) {
        clock_floor = vdeadline;
        passed = moved = 1;
    }
    pthread_mutex_unlock(&clock_lock);
    if (moved)
        clock_reached(vdeadline);
    return passed;
}

/* How far the floor stands above the running clock, or 0 once real time has caught up. */
long long host_vclock_lead(void)
{
    long long real = real_mono_ns();
    pthread_mutex_lock(&clock_lock);
    long long lead = clock_floor - inner_locked(real);
    pthread_mutex_unlock(&clock_lock);
    return lead > 0 ? lead : 0;
}

int host_vclock_pass(long long vdeadline, long long max_ahead)
{
    return vclock_pass(vdeadline, -1, max_ahead, NULL);
}

/* A negative ns is raised to 0 because vclock_pass takes a negative value as the sign of an
   absolute deadline. The deadline reckoned is stored in either outcome. */
int host_vclock_pass_in(long long ns, long long max_ahead, long long *deadline)
{
    return vclock_pass(0, ns < 0 ? 0 : ns, max_ahead, deadline);
}

void host_vclock_set_rate(unsigned rate)
{
    long long real = real_mono_ns();
    if (rate == 0)
        rate = 1;
    pthread_mutex_lock(&clock_lock);
    /* The time up to now must be settled at the old rate before the new one is set, or the whole
       stretch since the base would be reckoned anew and the clock would jump. */
    rebase_locked(real);
    clock_rate = rate;
    pthread_mutex_unlock(&clock_lock);
    clock_changed();
}

void host_vclock_hold(void)
{
    long long real = real_mono_ns();
    pthread_mutex_lock(&clock_lock);
    /* Must come before the count goes up: with the clock already marked as held, inner_locked
       would return the old base and lose the time run since. */
    rebase_locked(real);
    if (clock_holds++ == 0)
        hold_start_real = real;
    pthread_mutex_unlock(&clock_lock);
}

void host_vclock_release(void)
{
    long long real = real_mono_ns();
    int ran = 0;
    pthread_mutex_lock(&clock_lock);
    /* runs on from where it stood, and makes the time up */
    if (clock_holds && --clock_holds == 0) {
        /* Without a new base the time the clock stood would be added in one jump instead of
           through the debt. */
        clock_base_real = real;
        /* A hold of 200 ms at rate 1 adds 200 ms of debt, made up over the next 200 ms of real
           time. A hold of 3 s leaves 1 s, and the rest is dropped. */
        clock_debt += (real - hold_start_real) * (long long)clock_rate;
        if (clock_debt > DEBT_MAX_REAL * (long long)clock_rate)
            clock_debt = DEBT_MAX_REAL * (long long)clock_rate;
        ran = 1;
    }
    pthread_mutex_unlock(&clock_lock);
    /* Made up at twice the rate, the time it stood brings no deadline
     * sooner than a running clock had it: only the sleepers that reckoned
     * while it stood can be late. */
    if (ran)
        clock_ran_on();
}

/* Puts t at the head of the list, which is unsorted. The deadline and timed_first are set before
   host_sleep looks at the clock, as clock_reached needs. */
static void timed_add(struct host_thread *t, long long vdeadline)
{
    pthread_mutex_lock(&timed_lock);
    t->timed_at = vdeadline;
    if (vdeadline < timed_first)
        __atomic_store_n(&timed_first, vdeadline, __ATOMIC_SEQ_CST);
    t->timed_prev = NULL;
    t->timed_next = timed_head;
    if (timed_head)
        timed_head->timed_prev = t;
    timed_head = t;
    pthread_mutex_unlock(&timed_lock);
}

/* Leaves timed_first alone, so it may be too early for a while; that costs a needless walk and no
   missed wake. */
static void timed_remove(struct host_thread *t)
{
    pthread_mutex_lock(&timed_lock);
    if (t->timed_prev)
        t->timed_prev->timed_next = t->timed_next;
    else
        timed_head = t->timed_next;
    if (t->timed_next)
        t->timed_next->timed_prev = t->timed_prev;
    pthread_mutex_unlock(&timed_lock);
}

/* Sleeps until *state is 0 or the virtual clock reaches vdeadline; a negative deadline means no
   limit. Returns 1 if woken and 0 if the time ran out. The caller sets *state non-zero beforehand,
   and a wake that comes before the sleep is kept, as the loop tests the word first. */
int host_sleep(struct host_thread *t, volatile long *state, long long vdeadline)
{
    int woken;

    if (vdeadline >= 0)
        timed_add(t, vdeadline);
    pthread_mutex_lock(&t->m);
    while (__atomic_load_n(state, __ATOMIC_SEQ_CST) != 0) {
        if (vdeadline < 0) {
            pthread_cond_wait(&t->c, &t->m);
            continue;
        }
        long long real = real_mono_ns();
        pthread_mutex_lock(&clock_lock);
        long long now = vclock_locked(real);
        /* a floor stands: the rest of the way is the clock's own run */
        long long wait = real_wait_locked(real, inner_locked(real), vdeadline);
        /* Noted under clock_lock with the reckoning itself, so it tells truly whether this wait
           was worked out on a standing clock. */
        t->timed_held = clock_holds != 0;
        pthread_mutex_unlock(&clock_lock);
        /* This test includes the floor, so a deadline passed by another thread's delay ends the
           sleep although the running clock is not there yet. */
        if (now >= vdeadline)
            break;
        /* The clock is read again at least once a second, whatever the estimate said. */
        if (wait > 1000000000LL)
            wait = 1000000000LL;
        long long until = real + wait;
        struct timespec ts = { (time_t)(until / 1000000000LL), (long)(until % 1000000000LL) };
        pthread_cond_timedwait(&t->c, &t->m, &ts);
    }
    /* Looked at again under m, so a wake that arrives together with the deadline counts as a wake. */
    woken = __atomic_load_n(state, __ATOMIC_SEQ_CST) == 0;
    pthread_mutex_unlock(&t->m);
    if (vdeadline >= 0)
        timed_remove(t);
    return woken;
}

/* Wakes t if its state has a bit in common with mask: a state of 2 is left asleep by mask 1 and
   woken by mask 3. The word is cleared under t->m, so of several wakers one gets 1 and the others
   0. */
int host_wake(struct host_thread *t, volatile long *state, long mask)
{
    int woke = 0;
    pthread_mutex_lock(&t->m);
    if (__atomic_load_n(state, __ATOMIC_SEQ_CST) & mask) {
        __atomic_store_n(state, 0, __ATOMIC_SEQ_CST);
        pthread_cond_broadcast(&t->c);
        woke = 1;
    }
    pthread_mutex_unlock(&t->m);
    return woke;
}

void host_yield(void)
{
    sched_yield();
}

void host_cpu_relax(void)
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

/* real_ns is a length of real time, not a virtual deadline. The kernel returns at once if *word no
   longer equals value. The reason for returning is not reported, so callers must look at the word
   again. */
void host_futex_wait(volatile int *word, int value, long long real_ns)
{
    struct timespec ts = { (time_t)(real_ns / 1000000000LL), (long)(real_ns % 1000000000LL) };
    syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, value, &ts, NULL, 0);
}

void host_futex_wake_all(volatile int *word)
{
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, INT_MAX, NULL, NULL, 0);
}

void host_usleep_real(unsigned long usecs)
{
    usleep(usecs);
}

/* ---- the kernel region */

#define AREA_BYTES_LINEAR (16UL << 30)
#define AREA_BYTES_VMALLOC (8UL << 30)
#define AREA_BYTES_IOMEM (4UL << 30)
#define PAGE 4096UL

struct area {
    unsigned long base;
    unsigned long pages;
    /* One bit per page, set while the page or the guard behind a block is taken; area_lock guards
       it and the cursor. */
    unsigned long *bitmap;
    unsigned long cursor;
};

static struct area areas[HOST_AREA_COUNT];
static unsigned long region_base, region_end;
static pthread_mutex_t area_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_once_t region_once = PTHREAD_ONCE_INIT;

/* Reserves address space for all areas in one piece, so host_in_kernel_region needs a single range
   test. PROT_NONE makes any touch fault until host_area_alloc opens pages. */
static void region_init(void)
{
    unsigned long sizes[HOST_AREA_COUNT] = { AREA_BYTES_LINEAR, AREA_BYTES_VMALLOC, AREA_BYTES_IOMEM };
    unsigned long total = AREA_BYTES_LINEAR + AREA_BYTES_VMALLOC + AREA_BYTES_IOMEM;
    void *base = mmap(NULL, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) {
        host_log("ksim: cannot reserve the kernel region\n");
        abort();
    }
    region_base = (unsigned long)base;
    region_end = region_base + total;
    unsigned long at = region_base;
    for (int i = 0; i < HOST_AREA_COUNT; i++) {
        areas[i].base = at;
        areas[i].pages = sizes[i] / PAGE;
        /* One byte for 8 pages: 16 GiB are 4194304 pages and take 524288 bytes of bitmap. */
        areas[i].bitmap = host_malloc(areas[i].pages / 8);
        at += sizes[i];
    }
}

static int bit_get(struct area *a, unsigned long i)
{
    return (a->bitmap[i / 64] >> (i % 64)) & 1;
}

static void bits_set(struct area *a, unsigned long i, unsigned long n, int v)
{
    for (unsigned long k = i; k < i + n; k++) {
        if (v)
            a->bitmap[k / 64] |= 1UL << (k % 64);
        else
            a->bitmap[k / 64] &= ~(1UL << (k % 64));
    }
}

/* Next fit from the cursor, so freed pages are not handed out again soon. */
static long find_run(struct area *a, unsigned long need)
{
    unsigned long start = a->cursor, scanned = 0, run = 0, i = start;
    /* Goes need pages beyond one full round, so that a free run lying across the starting point is
       still found whole. */
    while (scanned < a->pages + need) {
        if (i >= a->pages) {
            i = 0;
            /* The last and the first page of an area are not neighbours, so a run cannot go on
               over the wrap. */
            run = 0;
        }
        /* Skips 64 taken pages in one step. */
        if (run == 0 && (i % 64) == 0 && a->bitmap[i / 64] == ~0UL) {
            i += 64;
            scanned += 64;
            continue;
        }
        /* With need 3, page 4 taken and 5 to 7 free, the run reaches 3 at page 7 and 7 + 1 - 3 = 5
           is returned. */
        if (bit_get(a, i))
            run = 0;
        else if (++run == need)
            return (long)(i + 1 - need);
        i++;
        scanned++;
    }
    return -1;
}

/* Returns the start of the block, or NULL if no run is long enough or the pages cannot be opened.
   The guard page is marked taken but left out of the mprotect, so running off the end of the block
   faults. */
void *host_area_alloc(int area, unsigned long pages, int accessible)
{
    pthread_once(&region_once, region_init);
    struct area *a = &areas[area];
    unsigned long need = pages + 1; /* guard page behind */
    pthread_mutex_lock(&area_lock);
    long first = find_run(a, need);
    if (first < 0) {
        pthread_mutex_unlock(&area_lock);
        return NULL;
    }
    bits_set(a, (unsigned long)first, need, 1);
    /* May come to equal the number of pages; find_run then wraps to 0. */
    a->cursor = (unsigned long)first + need;
    pthread_mutex_unlock(&area_lock);
    void *p = (void *)(a->base + (unsigned long)first * PAGE);
    if (accessible && mprotect(p, pages * PAGE, PROT_READ | PROT_WRITE) != 0) {
        host_area_free(area, p, pages);
        return NULL;
    }
    return p;
}

/* pages must be the count given to host_area_alloc, as the guard's bit behind them is cleared too. */
void host_area_free(int area, void *start, unsigned long pages)
{
    struct area *a = &areas[area];
    unsigned long first = ((unsigned long)start - a->base) / PAGE;
    if (area != HOST_AREA_IOMEM) {
        /* Closed and emptied before the bits are cleared: once they are, another thread may be
           given these pages, and would lose its access and data. Dropped pages read as zeros when
           next opened. */
        mprotect(start, pages * PAGE, PROT_NONE);
        madvise(start, pages * PAGE, MADV_DONTNEED);
    }
    pthread_mutex_lock(&area_lock);
    bits_set(a, first, pages + 1, 0);
    pthread_mutex_unlock(&area_lock);
}

/* The index of the area holding addr, whether or not that page is allocated, or -1 outside them
   all. */
int host_area_of(unsigned long addr)
{
    pthread_once(&region_once, region_init);
    for (int i = 0; i < HOST_AREA_COUNT; i++)
        if (addr >= areas[i].base && addr < areas[i].base + areas[i].pages * PAGE)
            return i;
    return -1;
}

/* True if even one byte of the range overlaps the region; a length of 0 is tested as one byte. */
int host_in_kernel_region(unsigned long addr, unsigned long len)
{
    pthread_once(&region_once, region_init);
    unsigned long end = addr + len;
    if (len == 0)
        end = addr + 1;
    return addr < region_end && end > region_base;
}

/* ---- user memory */

long host_user_read(int pid, void *dst, unsigned long src, unsigned long n)
{
    unsigned long done = 0;
    /* A transfer may come back short, so it goes on from there until nothing more moves. The
       result is the bytes copied, less than n if the rest could not be reached. */
    while (done < n) {
        struct iovec local = { (char *)dst + done, n - done };
        struct iovec remote = { (void *)(src + done), n - done };
        ssize_t r = process_vm_readv(pid, &local, 1, &remote, 1, 0);
        if (r <= 0)
            break;
        done += (unsigned long)r;
    }
    return (long)done;
}

long host_user_write(int pid, unsigned long dst, const void *src, unsigned long n)
{
    unsigned long done = 0;
    while (done < n) {
        struct iovec local = { (char *)src + done, n - done };
        struct iovec remote = { (void *)(dst + done), n - done };
        ssize_t r = process_vm_writev(pid, &local, 1, &remote, 1, 0);
        if (r <= 0)
            break;
        done += (unsigned long)r;
    }
    return (long)done;
}

/* Writes many spans with few system calls and sets ok for each to 1 if it landed whole, else 0. A
   span's off applies to both src and dst. */
void host_user_write_spans(int pid, unsigned long dst, const void *src, const struct host_span *spans, int n,
                           unsigned char *ok)
{
    enum { BATCH = 1024 }; /* IOV_MAX */
    struct iovec local[BATCH], remote[BATCH];

    for (int first = 0; first < n;) {
        int k = n - first < BATCH ? n - first : BATCH;
        unsigned long want = 0;
        for (int i = 0; i < k; i++) {
            const struct host_span *sp = &spans[first + i];
            local[i] = (struct iovec){ (char *)src + sp->off, sp->len };
            remote[i] = (struct iovec){ (void *)(dst + sp->off), sp->len };
            want += sp->len;
        }
        ssize_t r = process_vm_writev(pid, local, (unsigned long)k, remote, (unsigned long)k, 0);
        unsigned long got = r > 0 ? (unsigned long)r : 0;
        if (got == want) {
            memset(ok + first, 1, (size_t)k);
            first += k;
            continue;
        }
        /* Stopped at a span it could not write whole: the ones before it
         * landed, that one and the rest go one by one. */
        int i = 0;
        /* Finds from the byte count which spans were finished. With three spans of 8 bytes and 12
           written, the first is done, 4 bytes are left over, and the second is written again from
           its start. */
        for (; i < k && got >= spans[first + i].len; i++) {
            got -= spans[first + i].len;
            ok[first + i] = 1;
        }
        for (; i < k; i++) {
            const struct host_span *sp = &spans[first + i];
            ok[first + i] = host_user_write(pid, dst + sp->off, (const char *)src + sp->off, sp->len) == (long)sp->len;
        }
        first += k;
    }
}

/* Counts the bytes from addr on that can be read (and written, if asked) without a gap, at most
   len. The maps list is in address order, so one pass will do. If 0x1000 to 0x2000 is mapped with
   nothing behind, addr 0x1800 and len 0x1000 give 0x800. */
unsigned long host_user_accessible(int pid, unsigned long addr, unsigned long len, int write)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/maps", pid);
    FILE *f = fopen(path, "r");
    if (!f)
        return 0;
    unsigned long at = addr, end = addr + len;
    char line[512];
    while (at < end && fgets(line, sizeof line, f)) {
        unsigned long lo, hi;
        char perms[8];
        if (sscanf(line, "%lx-%lx %7s", &lo, &hi, perms) != 3)
            continue;
        if (hi <= at)
            continue;
        /* The next mapping starts beyond the point reached, so there is a hole. */
        if (lo > at)
            break;
        if (perms[0] != 'r' || (write && perms[1] != 'w'))
            break;
        at = hi;
    }
    fclose(f);
    if (at > end)
        at = end;
    return at > addr ? at - addr : 0;
}

int host_process_open(int pid)
{
    return (int)syscall(SYS_pidfd_open, pid, 0);
}

/* A pidfd turns readable when its process ends, so a poll without waiting that finds nothing means
   it still runs. A negative handle, as from a failed open, counts as not alive. */
int host_process_alive(int handle)
{
    struct pollfd p = { .fd = handle, .events = POLLIN };
    return handle >= 0 && poll(&p, 1, 0) == 0;
}

void host_process_close(int handle)
{
    if (handle >= 0)
        close(handle);
}

/* ---- misc */

void host_log(const char *text)
{
    fputs(text, stderr);
}

/* Unset, empty and "0" are off; anything else is on, even "no" or "00". */
int host_env_flag(const char *name)
{
    const char *v = getenv(name);
    return v && *v && strcmp(v, "0") != 0;
}

void host_abort(void)
{
    fflush(stderr);
    abort();
}

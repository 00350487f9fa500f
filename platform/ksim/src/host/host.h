/* The user-space half of ksim: threads and sleeping, the virtual clock, the
 * kernel region's pages, the process's own memory for user copies. Plain C
 * types only, so the kernel half (built without libc headers) can call it. */
#ifndef KSIM_HOST_H
#define KSIM_HOST_H

struct host_thread;
struct host_mutex;

/* Heap for ksim's own records (never counted as kernel memory); zeroed.
 * Never NULL: ksim ends (abort) when the host is out of memory. */
void *host_malloc(unsigned long size);
void host_free(void *p);
char *host_strdup(const char *s);

struct host_mutex *host_mutex_new(void);
void host_mutex_lock(struct host_mutex *m);
void host_mutex_unlock(struct host_mutex *m);
void host_mutex_free(struct host_mutex *m);
/* Locks the mutex in *slot, creating it on first use (for file-scope locks). */
void host_mutex_lock_lazy(struct host_mutex **slot);

/* Threads. Each carries the kernel task it runs as. */
struct host_thread *host_thread_self(void);
struct host_thread *host_thread_adopt(void);
int host_thread_spawn(void (*fn)(void *arg), void *arg, struct host_thread **out);
void host_thread_get(struct host_thread *t);
void host_thread_put(struct host_thread *t);
void *host_current_task(void);
void host_set_current_task(void *task);
/* Called when a thread that was never spawned by ksim ends. */
void host_set_thread_exit_hook(void (*hook)(void *task));
int host_gettid(void);
int host_getpid(void);
void host_thread_name(char *buf, unsigned long size);

/* Sleeps until *state is 0 (a waker cleared it) or the virtual clock
 * reaches vdeadline (none when negative); 1 when woken. */
int host_sleep(struct host_thread *t, volatile long *state, long long vdeadline);
/* Clears *state and wakes t when *state has a bit of mask; 1 when it did. */
int host_wake(struct host_thread *t, volatile long *state, long mask);
void host_yield(void);
void host_cpu_relax(void); /* in a busy-wait */
void host_usleep_real(unsigned long usecs);
/* Sleeps while *word holds value, for real_ns of real time at most. */
void host_futex_wait(volatile int *word, int value, long long real_ns);
void host_futex_wake_all(volatile int *word);

long long host_vclock_ns(void);
void host_vclock_advance(long long ns);
void host_vclock_set_rate(unsigned rate);
void host_vclock_hold(void); /* nests; the clock stands until the last release */
void host_vclock_release(void);
/* 1 when the clock has reached vdeadline, or has been moved up to it: not
 * while held, nor further than max_ahead beyond where real time has it. */
int host_vclock_pass(long long vdeadline, long long max_ahead);
/* How far such moves have put the clock ahead of its own run. */
long long host_vclock_lead(void);
/* The same for the clock ns on from now, that time in *deadline. */
int host_vclock_pass_in(long long ns, long long max_ahead, long long *deadline);
long long host_realtime_ns(void);
long long host_real_ns(void); /* real monotonic time */
/* A time of the virtual clock in this process's clock `clock` (0
 * CLOCK_REALTIME, 1 CLOCK_MONOTONIC, 2 CLOCK_MONOTONIC_RAW): as long before
 * that clock's now as it is before the virtual clock's, so a program
 * comparing it with its own clock finds the virtual time since. */
long long host_user_time_ns(int clock, long long vns);

/* The kernel region: areas of pages, each block followed by a guard page. */
enum { HOST_AREA_LINEAR, HOST_AREA_VMALLOC, HOST_AREA_IOMEM, HOST_AREA_COUNT };
void *host_area_alloc(int area, unsigned long pages, int accessible);
void host_area_free(int area, void *start, unsigned long pages);
int host_area_of(unsigned long addr);
int host_in_kernel_region(unsigned long addr, unsigned long len);

/* A process's memory, as process_vm_readv/writev see it: bytes copied. */
long host_user_read(int pid, void *dst, unsigned long src, unsigned long n);
long host_user_write(int pid, unsigned long dst, const void *src, unsigned long n);
/* Spans of one range, local at src + off and remote at dst + off, written
 * with as few calls as they allow; ok[i] is 1 for each span written whole. */
struct host_span {
    unsigned long off, len;
};
void host_user_write_spans(int pid, unsigned long dst, const void *src, const struct host_span *spans, int n,
                           unsigned char *ok);
/* Bytes from addr on that are mapped (and writable when write is set). */
unsigned long host_user_accessible(int pid, unsigned long addr, unsigned long len, int write);

/* A handle that stays with one process (a pidfd), -1 when none can be had
 * (no such process); alive is 1 until that process has ended, whatever its
 * pid names later, and 0 for -1. */
int host_process_open(int pid);
int host_process_alive(int handle);
void host_process_close(int handle);

/* Inflate inside a caller-supplied workspace (see zlib.c). */
unsigned long host_zlib_workspace_size(void);
int host_zlib_init(void *workspace, int window_bits);
int host_zlib_inflate(void *workspace, const unsigned char **next_in, unsigned long *avail_in,
                      unsigned char **next_out, unsigned long *avail_out, int flush, unsigned long *total_in,
                      unsigned long *total_out, unsigned long *adler);
void host_zlib_end(void *workspace);
int host_zlib_reset(void *workspace);

void host_log(const char *text);
int host_env_flag(const char *name);
void host_abort(void) __attribute__((noreturn));

#endif

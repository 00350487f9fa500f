/* Callers and their workers: each client thread's requests run on a worker
 * thread of its own, whose ksim task acts for that client thread (its ids,
 * credentials, capabilities and memory) for as long as the thread lives. A
 * FUSE interrupt becomes the task's pending signal. */
#define _GNU_SOURCE
#include "ksimd.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* One client thread's worker, in the workers list until reap_ended_locked joins and frees it. The
   lock guards its queue, flags and task_id. */
struct worker {
    struct worker *next;
    int tid;
    /* With tid this names one thread for good: a thread id can be reused, but not with the same
       start time. */
    unsigned long long start_time;
    pthread_t thread;
    pthread_cond_t cond;
    /* Waiting jobs, oldest first, linked through job->queued; the job's next and prev belong to
       the in_flight list instead. */
    struct job *head, *tail;
    /* Set from the moment a job is taken until job_finish, so the reaper sees the worker as busy
       before the job runs, too. */
    struct job *running;
    /* Holds the current job's task only once that job is JOB_RUNNING; signallers check the state
       first. */
    int task_id;
    /* stopping turns new jobs away, though queued ones are still gone through; ended is the
       thread's last access to this struct, after which it can be joined and freed. */
    int stopping, ended;
};

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static struct worker *workers;
/* Every dispatched job not yet finished, queued or running, so that on_interrupt can find it by
   its request. */
static struct job *in_flight;
static int stopping;
static pthread_t reaper;
static pthread_cond_t reaper_cond;
static int reaper_started;
static dev_t ns_dev;
static ino_t ns_ino;
static __thread const struct job *running_job; /* on a worker, the job it runs */
/* Called without the lock between taking a job and looking at its interrupted flag; NULL for none. */
void (*job_taken_hook)(const struct job *job);

/* ---- callers */

int callers_init(void)
{
    struct stat st;
    if (stat("/proc/self/ns/mnt", &st) != 0)
        return -errno;
    /* Device and inode together identify a namespace; in_namespace compares callers with this
       pair, so it must be set before the first request is checked. */
    ns_dev = st.st_dev;
    ns_ino = st.st_ino;
    return 0;
}

static int in_namespace(int tid)
{
    char path[64];
    struct stat st;
    snprintf(path, sizeof path, "/proc/%d/ns/mnt", tid);
    return stat(path, &st) == 0 && st.st_dev == ns_dev && st.st_ino == ns_ino;
}

int caller_check(fuse_req_t req)
{
    int tid = fuse_req_ctx(req)->pid;
    /* FUSE gives 0 for a caller that has no id in the daemon's pid namespace; such a caller cannot
       be looked up in /proc and is refused. */
    return tid > 0 && in_namespace(tid) ? 0 : -EPERM;
}

/* Field 22 of /proc/<tid>/stat, counted after the command's parenthesis. */
static int read_start_time(int tid, unsigned long long *out)
{
    char path[64], buf[1024];
    snprintf(path, sizeof path, "/proc/%d/stat", tid);
    FILE *f = fopen(path, "re");
    if (!f)
        return -1;
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    /* The command may itself hold spaces and parentheses, so the last parenthesis is the one that
       ends it. */
    char *p = strrchr(buf, ')');
    if (!p)
        return -1;
    p++;
    /* p stands on the space before field 3, and each round moves it to the space before the next
       field: 19 rounds lead to the one before field 22. */
    for (int field = 3; field < 22; field++) {
        p = strchr(p + 1, ' ');
        if (!p)
            return -1;
    }
    return sscanf(p, " %llu", out) == 1 ? 0 : -1;
}

static int read_status(int tid, struct ksim_caller *id)
{
    char path[64], line[256];
    /* One bit for each line found (1, 2, 4, 8); only 15, all four, counts as success, so a partly
       read identity is never used. */
    int have = 0;
    unsigned r, e, s, fs;

    snprintf(path, sizeof path, "/proc/%d/status", tid);
    FILE *f = fopen(path, "re");
    if (!f)
        return -1;
    while (fgets(line, sizeof line, f)) {
        /* The thread group's id is what user space calls the process id, hence pid here and tid
           for the thread. */
        if (sscanf(line, "Tgid: %d", &id->pid) == 1) {
            have |= 1;
        } else if (sscanf(line, "Uid: %u %u %u %u", &r, &e, &s, &fs) == 4) {
            id->uid = r;
            id->euid = e;
            have |= 2;
        } else if (sscanf(line, "Gid: %u %u %u %u", &r, &e, &s, &fs) == 4) {
            id->gid = r;
            id->egid = e;
            have |= 4;
        } else if (sscanf(line, "CapEff: %llx", &id->caps) == 1) {
            have |= 8;
        }
    }
    fclose(f);
    return have == 15 ? 0 : -1;
}

int caller_process_start(const struct caller *c, unsigned long long *out)
{
    /* A process's first thread has the process's id, so its start time is already known. */
    if (c->id.tid == c->id.pid) {
        *out = c->start_time;
        return 0;
    }
    return read_start_time(c->id.pid, out);
}

int caller_identify(fuse_req_t req, struct caller *out)
{
    int tid = fuse_req_ctx(req)->pid;

    memset(out, 0, sizeof *out);
    if (tid <= 0 || !in_namespace(tid))
        return -EPERM;
    out->id.tid = tid;
    if (read_status(tid, &out->id) != 0 || read_start_time(tid, &out->start_time) != 0)
        return -EPERM;
    return 0;
}

/* ---- jobs */

struct job *job_new(fuse_req_t req, const struct caller *caller, void (*run)(struct job *),
                    void (*reply)(struct job *))
{
    struct job *j = calloc(1, sizeof *j);
    if (!j)
        return NULL;
    j->req = req;
    /* A copy, so the caller's struct need not outlive this call. */
    j->caller = *caller;
    j->run = run;
    j->reply = reply;
    return j;
}

void job_free(struct job *job)
{
    if (job) {
        if (job->poll)
            fuse_pollhandle_destroy(job->poll);
        free(job->data);
        free(job);
    }
}

const struct caller *job_caller(void)
{
    /* Set only around run: NULL on other threads, and also while a job's reply runs. */
    return running_job ? &running_job->caller : NULL;
}

int job_interrupted(const struct job *job)
{
    pthread_mutex_lock(&lock);
    int interrupted = job->interrupted;
    pthread_mutex_unlock(&lock);
    return interrupted;
}

int job_errno(long result)
{
    if (result >= 0)
        return 0;
    /* The restart codes: the caller was interrupted. */
    if (result <= -512 && result >= -516)
        return result == -515 ? ENOTTY : EINTR;
    /* Kernel error codes end at 4095; anything below is no errno. An ordinary -11 gives 11. */
    if (result < -4095)
        return EIO;
    return (int)-result;
}

static void flight_remove_locked(struct job *j)
{
    if (j->prev)
        j->prev->next = j->next;
    else
        in_flight = j->next;
    if (j->next)
        j->next->prev = j->prev;
    j->next = j->prev = NULL;
}

/* Called by libfuse (possibly from within fuse_req_interrupt_func). */
static void on_interrupt(fuse_req_t req, void *data)
{
    pthread_mutex_lock(&lock);
    for (struct job *j = in_flight; j; j = j->next) {
        if (j->req != req)
            continue;
        j->interrupted = 1;
        /* A job not yet running has no task to signal: the flag alone is enough, as worker_main
           reads it before the run. */
        if (j->state == JOB_RUNNING)
            ksim_task_signal(j->worker->task_id);
        break;
    }
    pthread_mutex_unlock(&lock);
}

static void job_finish(struct job *j, int interrupted_before_run)
{
    pthread_mutex_lock(&lock);
    /* Off the list before the reply, which ends the request: a later interrupt must not match a
       request pointer that is no longer this job's. */
    flight_remove_locked(j);
    if (j->worker->running == j)
        j->worker->running = NULL;
    pthread_mutex_unlock(&lock);
    /* Its reply also lets go of what the job holds (an open's handle). */
    if (interrupted_before_run)
        j->result = -EINTR;
    j->reply(j);
    job_free(j);
}

static void *worker_main(void *arg)
{
    struct worker *w = arg;
    char name[16];

    snprintf(name, sizeof name, "ksimd-%d", w->tid);
    pthread_setname_np(pthread_self(), name);
    for (;;) {
        pthread_mutex_lock(&lock);
        /* A stopping worker leaves only once its queue is empty, so each queued job still gets its
           reply. */
        while (!w->head && !w->stopping)
            pthread_cond_wait(&w->cond, &lock);
        struct job *j = w->head;
        if (!j) {
            pthread_mutex_unlock(&lock);
            break;
        }
        w->head = j->queued;
        if (!w->head)
            w->tail = NULL;
        j->state = JOB_TAKEN;
        w->running = j;
        pthread_mutex_unlock(&lock);

        /* Done for each job, as the thread's credentials and capabilities may have changed since
           its last request. */
        ksim_task_act_for(&j->caller.id);
        /* A signal can still come after the previous job's clear, until job_finish takes that job
           off the list; it must not end this job's waits. */
        ksim_task_clear_signal();
        if (job_taken_hook)
            job_taken_hook(j);
        pthread_mutex_lock(&lock);
        /* Reading the flag and setting JOB_RUNNING under one lock loses no interrupt: it either
           came before and is seen here, or comes later and signals the task. */
        int skip = j->interrupted;
        w->task_id = ksim_task_id();
        j->state = JOB_RUNNING;
        /* Stopping: interruptible waits end at once. */
        if (j->interrupted || stopping)
            ksim_task_signal(w->task_id);
        pthread_mutex_unlock(&lock);
        if (!skip) {
            running_job = j;
            j->run(j);
            running_job = NULL;
        }
        ksim_task_clear_signal();
        job_finish(j, skip);
    }
    pthread_mutex_lock(&lock);
    w->ended = 1;
    pthread_mutex_unlock(&lock);
    pthread_cond_signal(&reaper_cond);
    return NULL;
}

static struct worker *worker_for_locked(const struct caller *c)
{
    struct worker *w;
    for (w = workers; w; w = w->next) {
        if (w->tid != c->id.tid || w->stopping)
            continue;
        if (w->start_time == c->start_time)
            return w;
        /* That thread has ended and its id is someone else's now. */
        w->stopping = 1;
        pthread_cond_signal(&w->cond);
    }
    w = calloc(1, sizeof *w);
    if (!w)
        return NULL;
    w->tid = c->id.tid;
    w->start_time = c->start_time;
    pthread_cond_init(&w->cond, NULL);
    /* The new thread may start at once but waits for the lock, which the caller holds. */
    if (pthread_create(&w->thread, NULL, worker_main, w) != 0) {
        pthread_cond_destroy(&w->cond);
        free(w);
        return NULL;
    }
    w->next = workers;
    workers = w;
    return w;
}

void job_dispatch(struct job *j)
{
    pthread_mutex_lock(&lock);
    struct worker *w = stopping ? NULL : worker_for_locked(&j->caller);
    if (!w) {
        /* No worker: -EINTR when the daemon is stopping, -EAGAIN when none could be made. The
           reply then runs on the dispatching thread. */
        j->result = stopping ? -EINTR : -EAGAIN;
        pthread_mutex_unlock(&lock);
        j->reply(j);
        job_free(j);
        return;
    }
    j->worker = w;
    j->state = JOB_QUEUED;
    j->next = in_flight;
    if (in_flight)
        in_flight->prev = j;
    in_flight = j;
    /* on_interrupt takes this same lock, so holding it across fuse_req_interrupt_func would
       deadlock. */
    pthread_mutex_unlock(&lock);
    /* May call on_interrupt at once, which finds the job in flight. */
    fuse_req_interrupt_func(j->req, on_interrupt, NULL);
    pthread_mutex_lock(&lock);
    if (w->tail)
        w->tail->queued = j;
    else
        w->head = j;
    w->tail = j;
    pthread_cond_signal(&w->cond);
    pthread_mutex_unlock(&lock);
}

/* ---- reaping the workers of ended threads */

static int thread_alive(const struct worker *w)
{
    unsigned long long start;
    /* A reused id shows a different start time, so it counts as ended as well. */
    return read_start_time(w->tid, &start) == 0 && start == w->start_time;
}

static void reap_ended_locked(void)
{
    for (struct worker **pw = &workers; *pw;) {
        struct worker *w = *pw;
        if (!w->ended) {
            pw = &w->next;
            continue;
        }
        *pw = w->next;
        /* Unlinked first, so nobody finds it while the lock is dropped for the join. Callers must
           not keep a worker pointer across this function. */
        pthread_mutex_unlock(&lock);
        pthread_join(w->thread, NULL);
        pthread_cond_destroy(&w->cond);
        free(w);
        pthread_mutex_lock(&lock);
        /* The list may have changed during the join, so the walk starts over. */
        pw = &workers;
    }
}

static void *reaper_main(void *arg)
{
    pthread_setname_np(pthread_self(), "ksimd-reaper");
    pthread_mutex_lock(&lock);
    while (!stopping) {
        struct timespec until;
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_sec += 1;
        /* Wakes each second to look for ended client threads, or sooner when a worker ends or
           workers_stop signals. */
        pthread_cond_timedwait(&reaper_cond, &lock, &until);
        for (struct worker *w = workers; w; w = w->next) {
            /* Only idle workers are stopped here; one with work is looked at again on a later
               round. */
            if (!w->stopping && !w->head && !w->running && !thread_alive(w)) {
                w->stopping = 1;
                pthread_cond_signal(&w->cond);
            }
        }
        reap_ended_locked();
    }
    pthread_mutex_unlock(&lock);
    return NULL;
}

void workers_start(void)
{
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    /* The waits on reaper_cond use deadlines from the monotonic clock, so setting the wall clock
       does not move them. */
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&reaper_cond, &ca);
    pthread_condattr_destroy(&ca);
    reaper_started = pthread_create(&reaper, NULL, reaper_main, NULL) == 0;
}

int workers_stop(int timeout_ms)
{
    struct timespec until;
    int left;

    pthread_mutex_lock(&lock);
    stopping = 1;
    for (struct worker *w = workers; w; w = w->next) {
        w->stopping = 1;
        /* Queued jobs are answered with -EINTR without running. A job just taken is not in this
           queue; its worker sees the global flag and signals itself. */
        for (struct job *j = w->head; j; j = j->queued)
            j->interrupted = 1;
        if (w->running && w->running->state == JOB_RUNNING)
            ksim_task_signal(w->task_id);
        pthread_cond_signal(&w->cond);
    }
    pthread_cond_signal(&reaper_cond);
    pthread_mutex_unlock(&lock);
    /* With the reaper gone, this thread alone waits on reaper_cond and reaps. */
    if (reaper_started)
        pthread_join(reaper, NULL);

    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += timeout_ms / 1000;
    until.tv_nsec += (long)(timeout_ms % 1000) * 1000000L;
    /* Keeps tv_nsec below one second: 2500 ms from 10.7 s gives 12 s and 1200000000 ns, carried to
       13.2 s. */
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&lock);
    for (;;) {
        reap_ended_locked();
        left = 0;
        for (struct worker *w = workers; w; w = w->next)
            left++;
        if (!left || pthread_cond_timedwait(&reaper_cond, &lock, &until) == ETIMEDOUT)
            break;
    }
    /* A worker may have ended just as the wait timed out; it is not to be counted as left. */
    reap_ended_locked();
    left = 0;
    for (struct worker *w = workers; w; w = w->next)
        left++;
    pthread_mutex_unlock(&lock);
    if (left)
        ksimd_log("%d client calls still running in the driver at exit", left);
    return left ? -1 : 0;
}

/* ksimd: ksim, the capture-card module and simulated cards in one daemon that
 * serves their device nodes and sysfs class folders to unmodified programs
 * through FUSE, inside a mount namespace of its own. */
#ifndef KSIMD_H
#define KSIMD_H

#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>
#include <ksim/sim.h>

struct merlin_sim_card;

/* Where the FUSE file system is mounted while the nodes are bound from it. */
#define KSIMD_STAGE "/dev/.ksimd"

/* ---- callers (workers.c) */

/* Who sent a request: the thread's identity for ksim, and the thread's start
 * time so that a thread id used again is not taken for the old thread. */
struct caller {
    struct ksim_caller id;
    unsigned long long start_time;
};

/* Remembers this process's mount namespace; callers must be in it. */
int callers_init(void);
/* 0, or -EPERM for a caller outside the namespace or one FUSE could not name. */
int caller_check(fuse_req_t req);
int caller_identify(fuse_req_t req, struct caller *out);
/* The start time of the caller's process (its thread group leader). */
int caller_process_start(const struct caller *c, unsigned long long *out);

/* ---- jobs: requests that run kernel code, each on the worker of its
 * caller's thread, as a ksim task acting for that thread */

struct worker;

struct job {
    struct job *next, *prev; /* in flight */
    struct job *queued;      /* in its worker's queue */
    fuse_req_t req;
    struct caller caller;
    struct worker *worker;
    int state;       /* JOB_QUEUED, JOB_TAKEN, JOB_RUNNING */
    int interrupted; /* FUSE interrupt, or the daemon stopping */
    void (*run)(struct job *job);   /* the kernel call, on the worker */
    /* After the job has left the flight list; also for one that never ran
     * (result -EINTR, or -EAGAIN with no worker), so it frees what the job
     * holds. */
    void (*reply)(struct job *job);
    void *handle;
    long result;
    unsigned cmd;       /* ioctl */
    unsigned long arg;  /* ioctl argument (the caller's pointer) */
    int compat;
    int flags;          /* open */
    unsigned devt;      /* open */
    size_t size;        /* read and write */
    long long offset;
    char *data;         /* read and write: the bytes carried */
    struct fuse_pollhandle *poll; /* poll: where to say the file is ready (or NULL) */
};

enum { JOB_QUEUED, JOB_TAKEN, JOB_RUNNING };

struct job *job_new(fuse_req_t req, const struct caller *caller, void (*run)(struct job *),
                    void (*reply)(struct job *));
/* Queues the job on its caller's worker; on failure its reply gets the error. */
void job_dispatch(struct job *job);
void job_free(struct job *job);
/* Whether a FUSE interrupt or the daemon's stop came for the job. */
int job_interrupted(const struct job *job);
/* A test's hold on a job its worker has taken, before the worker looks
 * whether the job was interrupted; NULL but in ksimd_probe. */
extern void (*job_taken_hook)(const struct job *job);
/* On a worker, the caller of the job it runs; NULL elsewhere. */
const struct caller *job_caller(void);
/* A kernel result as the errno FUSE replies with (0 for none). */
int job_errno(long result);

void workers_start(void);
/* Ends every worker: running calls get a pending signal, queued ones are
 * answered EINTR. 0 when all ended within the deadline. */
int workers_stop(int timeout_ms);

/* ---- the file system (fs.c) */

int fs_start(const char *mountpoint);
void fs_stop(void);
/* Releases the files programs left open (their release runs as the opener). */
void fs_close_all(void);
void fs_destroy(void);

/* ---- the namespace (mounts.c) */

int ns_enter(void);
/* A tmpfs over /dev and over /sys/class with the real entries bound back,
 * except the names ksim has (its nodes and classes). */
int ns_mask(void);
/* The daemon's nodes and class folders bound from the FUSE mount at stage,
 * which is then detached. */
int ns_add_files(const char *stage);
void ns_free(void);

/* ---- the control socket, a test aid (control.c) */

/* Makes the socket at path (refused when the path exists) and serves it. */
int control_start(const char *path);
/* Ends the serving (a command under way finishes first), removes the socket. */
void control_stop(void);

/* ---- the daemon (ksimd.c) */

/* The first plugged card of that name and its model, or NULL. */
const struct merlin_sim_card *ksimd_plugged_card(const char *name, void **model);

/* Runs the daemon with the modules linked into this program, the first of
 * which drives the simulated cards. */
int ksimd_main(int argc, char **argv, const char *const *modules);

void ksimd_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#endif

/* A client of ksimd's nodes, as an unmodified program would be: plain open,
 * ioctl, read, write and close on /dev and /sys/class paths. Each argument
 * names a check; each prints "<check>: ok" or what went wrong (exit 1), and
 * "identity" prints what the driver saw beside what this thread is. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <linux/sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "kestrel_ioctl.h"
#include "probe_ioctl.h"

#define PROBE "/dev/" PROBE_NODE
#define PROBE_ATTRS "/sys/class/ksimdprobe/" PROBE_NODE
#define DEADLINE_MS 20000

static const char *check;
static int failures;

static void fail(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    fprintf(stdout, "%s: FAIL: ", check);
    vfprintf(stdout, fmt, args);
    fputc('\n', stdout);
    va_end(args);
    fflush(stdout);
    failures++;
}

#define EXPECT(cond, ...) \
    do { \
        if (!(cond)) \
            fail(__VA_ARGS__); \
    } while (0)

static int open_probe(void)
{
    int fd = open(PROBE, O_RDWR);
    if (fd < 0) {
        fail("open %s: %s", PROBE, strerror(errno));
        exit(1);
    }
    return fd;
}

static long long now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

static struct probe_stats stats(int fd)
{
    struct probe_stats st = { 0 };
    if (ioctl(fd, PROBE_IOC_STATS, &st) != 0)
        fail("stats: %s", strerror(errno));
    return st;
}

/* Polls the probe's counters until cond holds; 0 when it did in time. */
static int wait_stats(int fd, int (*cond)(const struct probe_stats *))
{
    long long end = now_ms() + DEADLINE_MS;
    for (;;) {
        struct probe_stats st = stats(fd);
        if (cond(&st))
            return 0;
        if (now_ms() > end)
            return -1;
        usleep(1000);
    }
}

static int one_waiter(const struct probe_stats *st)
{
    return st->waiters == 1;
}

static int no_waiter(const struct probe_stats *st)
{
    return st->waiters == 0;
}

static const char *errname(int e)
{
    switch (e) {
    case 0: return "0";
    case EPERM: return "EPERM";
    case EACCES: return "EACCES";
    case EFAULT: return "EFAULT";
    case EINVAL: return "EINVAL";
    case EINTR: return "EINTR";
    case ENOTTY: return "ENOTTY";
    case ENOENT: return "ENOENT";
    default: return strerror(e);
    }
}

/* ---- checks */

static void *identity_thread(void *arg)
{
    struct probe_identity id;
    int fd = *(int *)arg;
    EXPECT(ioctl(fd, PROBE_IOC_IDENTITY, &id) == 0, "from a thread: %s", strerror(errno));
    EXPECT(id.pid == (int)syscall(SYS_gettid) && id.tgid == getpid(), "a thread seen as %d of %d", id.pid, id.tgid);
    return NULL;
}

static void check_identity(void)
{
    int fd = open_probe();
    struct probe_identity id;
    pthread_t t;

    if (ioctl(fd, PROBE_IOC_IDENTITY, &id) != 0) {
        fail("%s", strerror(errno));
        return;
    }
    printf("identity: driver pid=%d tgid=%d uid=%u euid=%u gid=%u egid=%u admin=%u\n", id.pid, id.tgid, id.uid,
           id.euid, id.gid, id.egid, id.admin);
    printf("identity: self pid=%ld tgid=%d uid=%u euid=%u gid=%u egid=%u\n", (long)syscall(SYS_gettid), getpid(),
           getuid(), geteuid(), getgid(), getegid());
    pthread_create(&t, NULL, identity_thread, &fd);
    pthread_join(t, NULL);
    close(fd);
}

/* Waits in the driver until woken or interrupted. */
static void check_wait(void)
{
    int fd = open_probe();
    int rc = ioctl(fd, PROBE_IOC_WAIT);
    printf("wait: %s\n", errname(rc == 0 ? 0 : errno));
    close(fd);
}

static void check_await_waiter(void)
{
    int fd = open_probe();
    EXPECT(wait_stats(fd, one_waiter) == 0, "no waiter came");
    close(fd);
}

static void check_admin(void)
{
    int fd = open_probe();
    int rc = ioctl(fd, PROBE_IOC_ADMIN);
    printf("admin: %s\n", errname(rc == 0 ? 0 : errno));
    close(fd);
}

static void check_xfer(void)
{
    int fd = open_probe();
    long page = sysconf(_SC_PAGESIZE);
    size_t big = PROBE_XFER_MAX;
    unsigned char *src = malloc(big), *dst = malloc(big + 1);
    char *readonly = mmap(NULL, (size_t)page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    /* Two pages, the second unmapped: "gone" is a hole, "edge" runs into it. */
    char *edge = mmap(NULL, (size_t)page * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    char *gone = edge + page;
    munmap(gone, (size_t)page);

    for (size_t i = 0; i < big; i++)
        src[i] = (unsigned char)(i * 7 + 3);
    /* Sizes within a page and across many. */
    static const uint32_t sizes[] = { 1, 1000, 4097, PROBE_XFER_MAX };
    for (size_t k = 0; k < sizeof sizes / sizeof sizes[0]; k++) {
        uint32_t n = sizes[k], sum = 0;
        struct probe_xfer x = { (uintptr_t)src, (uintptr_t)dst, n, 0 };
        memset(dst, 0, big + 1);
        for (uint32_t i = 0; i < n; i++)
            sum += src[i];
        int rc = ioctl(fd, PROBE_IOC_XFER, &x);
        EXPECT(rc == (int)n, "%u bytes: returned %d (%s)", n, rc, strerror(errno));
        EXPECT(x.sum == sum, "%u bytes: sum %u, expected %u (the record's copy out)", n, x.sum, sum);
        int same = 1;
        for (uint32_t i = 0; i < n; i++)
            same &= dst[i] == src[n - 1 - i];
        EXPECT(same, "%u bytes: not reversed into the destination", n);
        EXPECT(dst[n] == 0, "%u bytes: written past the end", n);
    }
    /* Pointers the driver's copies refuse, and the record itself. */
    struct {
        const char *what;
        uint64_t src, dst;
        uint32_t len;
        int err;
    } bad[] = {
        { "unmapped source", (uintptr_t)gone, (uintptr_t)dst, 16, EFAULT },
        { "read-only destination", (uintptr_t)src, (uintptr_t)readonly, 16, EFAULT },
        { "source running into a hole", (uintptr_t)gone - 8, (uintptr_t)dst, 16, EFAULT },
        { "destination running into a hole", (uintptr_t)src, (uintptr_t)gone - 8, 16, EFAULT },
        { "too long", (uintptr_t)src, (uintptr_t)dst, PROBE_XFER_MAX + 1, EINVAL },
    };
    for (size_t k = 0; k < sizeof bad / sizeof bad[0]; k++) {
        struct probe_xfer x = { bad[k].src, bad[k].dst, bad[k].len, 0 };
        int rc = ioctl(fd, PROBE_IOC_XFER, &x);
        EXPECT(rc == -1 && errno == bad[k].err, "%s: %d %s, expected %s", bad[k].what, rc, errname(errno),
               errname(bad[k].err));
    }
    int rc = ioctl(fd, PROBE_IOC_XFER, (void *)gone);
    EXPECT(rc == -1 && errno == EFAULT, "unmapped record: %d %s", rc, errname(errno));
    rc = ioctl(fd, _IOR('P', 99, int), dst);
    EXPECT(rc == -1 && errno == ENOTTY, "unknown code: %d %s", rc, errname(errno));
    munmap(readonly, (size_t)page);
    munmap(edge, (size_t)page);
    free(src);
    free(dst);
    close(fd);
}

static void check_rw(void)
{
    int fd = open_probe();
    static const char text[] = "through ksimd";
    char buf[PROBE_DATA_SIZE * 2];

    EXPECT(write(fd, text, sizeof text) == (ssize_t)sizeof text, "write: %s", strerror(errno));
    memset(buf, 0, sizeof buf);
    EXPECT(read(fd, buf, sizeof buf) == (ssize_t)sizeof text && !strcmp(buf, text), "read back: \"%s\"", buf);
    EXPECT(read(fd, buf, 4) == 4 && !memcmp(buf, text, 4), "a short read");
    memset(buf, 'x', sizeof buf);
    EXPECT(write(fd, buf, sizeof buf) == PROBE_DATA_SIZE, "a long write takes what the driver takes");
    int ro = open(PROBE, O_RDONLY);
    EXPECT(ro >= 0 && write(ro, text, 1) == -1 && errno == EBADF, "writing a read-only file: %s", errname(errno));
    if (ro >= 0)
        close(ro);
    close(fd);
}

static void check_attrs(void)
{
    char buf[128] = { 0 };
    int fd = open(PROBE_ATTRS "/whoami", O_RDONLY);
    ssize_t n = fd < 0 ? -1 : read(fd, buf, sizeof buf - 1);
    int pid = 0, admin = -1;
    unsigned uid = 99;
    EXPECT(n > 0 && sscanf(buf, "%d %u %d", &pid, &uid, &admin) == 3, "whoami: %s", buf);
    EXPECT(pid == (int)syscall(SYS_gettid) && uid == getuid(), "shown for %d (uid %u), read by %ld (uid %u)", pid,
           uid, (long)syscall(SYS_gettid), getuid());
    /* A read from the start shows the attribute again. */
    EXPECT(pread(fd, buf, sizeof buf - 1, 0) == n, "read again from 0");
    if (fd >= 0)
        close(fd);
}

struct waiter {
    int fd, rc, err;
};

static void *waiter_main(void *arg)
{
    struct waiter *w = arg;
    w->rc = ioctl(w->fd, PROBE_IOC_WAIT);
    w->err = errno;
    return NULL;
}

static void check_threads(void)
{
    int fd = open_probe();
    struct waiter w = { fd, 99, 0 };
    pthread_t t;

    pthread_create(&t, NULL, waiter_main, &w);
    /* Another thread's calls are served while the first waits in the driver. */
    if (wait_stats(fd, one_waiter) != 0) {
        fail("the waiter never reached the driver");
        exit(1);
    }
    struct probe_identity id;
    EXPECT(ioctl(fd, PROBE_IOC_IDENTITY, &id) == 0 && id.pid == (int)syscall(SYS_gettid),
           "this thread is served as itself (%d)", id.pid);
    int woke = ioctl(fd, PROBE_IOC_WAKE);
    pthread_join(t, NULL);
    EXPECT(woke == 1, "woke %d", woke);
    EXPECT(w.rc == 0, "the waiter's call gave %d %s", w.rc, errname(w.err));
    close(fd);
}

static void on_signal(int sig)
{
}

/* A signal to a thread blocked in the driver ends its call with EINTR,
 * with SA_RESTART too (FUSE cannot restart it). */
static void check_eintr(void)
{
    int fd = open_probe();
    for (int restart = 0; restart < 2; restart++) {
        struct sigaction sa = { .sa_handler = on_signal, .sa_flags = restart ? SA_RESTART : 0 };
        struct waiter w = { fd, 99, 0 };
        pthread_t t;
        sigaction(SIGUSR1, &sa, NULL);
        pthread_create(&t, NULL, waiter_main, &w);
        if (wait_stats(fd, one_waiter) != 0) {
            fail("the waiter never reached the driver");
            exit(1);
        }
        pthread_kill(t, SIGUSR1);
        pthread_join(t, NULL);
        EXPECT(w.rc == -1 && w.err == EINTR, "%s: %d %s", restart ? "SA_RESTART" : "plain", w.rc, errname(w.err));
        EXPECT(wait_stats(fd, no_waiter) == 0, "the driver's wait did not end");
    }
    close(fd);
}

/* A client killed while it waits in the driver holding pinned pages: its
 * file is released and its pins dropped, and the next client is served. */
static int all_released(const struct probe_stats *st)
{
    return st->open_files == 1 && st->pinned_pages == 0 && st->waiters == 0;
}

static void check_kill(void)
{
    int fd = open_probe();
    struct probe_stats before = stats(fd);
    pid_t child = fork();
    if (child == 0) {
        int cfd = open_probe();
        long page = sysconf(_SC_PAGESIZE);
        char *buf = mmap(NULL, (size_t)page * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        struct probe_pin p = { (uintptr_t)buf, (uint32_t)page * 2, 512, 'K' };
        if (ioctl(cfd, PROBE_IOC_PIN, &p) != 2)
            _exit(2);
        ioctl(cfd, PROBE_IOC_WAIT);
        _exit(3);
    }
    long long end = now_ms() + DEADLINE_MS;
    struct probe_stats st;
    do {
        st = stats(fd);
        usleep(1000);
    } while ((st.waiters != 1 || st.pinned_pages != 2) && now_ms() < end);
    EXPECT(st.waiters == 1 && st.pinned_pages == 2, "the child never waited with its pins (%u, %u)", st.waiters,
           st.pinned_pages);
    kill(child, SIGKILL);
    int status;
    waitpid(child, &status, 0);
    EXPECT(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL, "the child ended by itself (%#x)", status);
    EXPECT(wait_stats(fd, all_released) == 0, "the killed client's file was not released");
    st = stats(fd);
    EXPECT(st.releases == before.releases + 1, "releases %u, expected %u", st.releases, before.releases + 1);
    EXPECT(ioctl(fd, PROBE_IOC_WAKE) == 0, "waiters left behind");
    close(fd);
}

/* Clients killed at their open, many times: first where ksimd_probe kills
 * a thread named "killed-opener", its open taken by the worker and not yet
 * run (answered EINTR: the daemon must let go of the file it made for it),
 * then at whatever point of the open the kill finds. Every file the driver
 * opened is released, and the next client is served. */
static int only_mine(const struct probe_stats *st)
{
    return st->open_files == 1;
}

static void check_kill_open(void)
{
    int fd = open_probe();
    for (int i = 0; i < 200; i++) {
        int held = i < 100;
        pid_t child = fork();
        if (child == 0) {
            if (held) {
                prctl(PR_SET_NAME, "killed-opener");
                int cfd = open(PROBE, O_RDWR);
                _exit(cfd < 0 && errno == EINTR ? 3 : 2);
            }
            for (;;)
                close(open(PROBE, O_RDWR));
        }
        if (!held) {
            usleep((useconds_t)(i * 37 % 2000));
            kill(child, SIGKILL);
        }
        int status;
        waitpid(child, &status, 0);
        EXPECT(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL, "opener %d ended with %#x", i, status);
    }
    EXPECT(wait_stats(fd, only_mine) == 0, "the killed openers' files were not all released (%u open)",
           stats(fd).open_files);
    int again = open(PROBE, O_RDWR);
    EXPECT(again >= 0, "the next open: %s", strerror(errno));
    if (again >= 0)
        close(again);
    close(fd);
}

/* Pages pinned by the driver: its writes come back, the process's own
 * writes elsewhere in the same pages survive. */
static void check_pin(void)
{
    int fd = open_probe();
    long page = sysconf(_SC_PAGESIZE);
    size_t size = (size_t)page * 3;
    unsigned char *buf = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    const size_t start = 100, len = (size_t)page * 2, stride = 64;

    memset(buf, 'a', size);
    struct probe_pin p = { (uintptr_t)buf + start, (uint32_t)len, (uint32_t)stride, 'K' };
    int n = ioctl(fd, PROBE_IOC_PIN, &p);
    EXPECT(n == 3, "pinned %d pages", n);
#define DRIVERS(i) ((i) >= start && (i) < start + len && ((i) - start) % stride == 0)
    /* The process writes between the driver's bytes while they are pinned. */
    for (size_t i = 0; i < size; i += 7)
        if (!DRIVERS(i))
            buf[i] = 'p';
    EXPECT(stats(fd).pinned_pages == 3, "pins counted");
    EXPECT(ioctl(fd, PROBE_IOC_UNPIN) == 3, "unpin");
    size_t wrong = 0, first = 0;
    for (size_t i = 0; i < size; i++) {
        unsigned char want = 'a';
        if (DRIVERS(i))
            want = 'K';
        else if (i % 7 == 0)
            want = 'p';
        if (buf[i] != want && !wrong++)
            first = i;
    }
    EXPECT(!wrong, "%zu bytes wrong, the first at %zu ('%c')", wrong, first, buf[first]);
    EXPECT(stats(fd).pinned_pages == 0, "pins left");
    munmap(buf, size);
    close(fd);
}

/* O_NONBLOCK of the file as the driver sees it through fd, or -1. */
static int driver_nonblock(int fd)
{
    __u32 flags = 0;
    if (ioctl(fd, PROBE_IOC_FLAGS, &flags) != 0) {
        fail("PROBE_IOC_FLAGS: %s", strerror(errno));
        return -1;
    }
    return (flags & O_NONBLOCK) != 0;
}

static void *nonblock_thread(void *arg)
{
    return (void *)(intptr_t)driver_nonblock(*(int *)arg);
}

/* The descriptor's O_NONBLOCK as fcntl leaves it reaches the driver, through
 * a descriptor found again after the one it was seen on closed, from another
 * thread and from a child holding the descriptor. */
static void check_flags(void)
{
    int fd = open(PROBE, O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        fail("open %s: %s", PROBE, strerror(errno));
        return;
    }
    EXPECT(driver_nonblock(fd) == 1, "opened O_NONBLOCK: not seen so");
    struct {
        const char *what;
        int nonblock;
        int how; /* 0: this thread, 1: a dup on a new number, 2: another thread, 3: a child */
    } cases[] = {
        { "cleared with fcntl", 0, 0 },
        { "set again", 1, 0 },
        { "cleared, then moved to another number", 0, 1 },
        { "set, called from another thread", 1, 2 },
        { "cleared, called from a child", 0, 3 },
        { "set, called from a child", 1, 3 },
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        int seen = -1;
        fcntl(fd, F_SETFL, (fcntl(fd, F_GETFL) & ~O_NONBLOCK) | (cases[i].nonblock ? O_NONBLOCK : 0));
        if (cases[i].how == 1) {
            int moved = fcntl(fd, F_DUPFD, fd + 40);
            close(fd);
            fd = moved;
        }
        if (cases[i].how == 2) {
            pthread_t t;
            void *r;
            pthread_create(&t, NULL, nonblock_thread, &fd);
            pthread_join(t, &r);
            seen = (int)(intptr_t)r;
        } else if (cases[i].how == 3) {
            pid_t child = fork();
            if (child == 0)
                _exit(driver_nonblock(fd) == cases[i].nonblock ? 0 : 1);
            int status = 0;
            waitpid(child, &status, 0);
            seen = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? cases[i].nonblock : !cases[i].nonblock;
        } else {
            seen = driver_nonblock(fd);
        }
        EXPECT(seen == cases[i].nonblock, "%s: the driver sees O_NONBLOCK %s", cases[i].what, seen ? "set" : "clear");
    }
    close(fd);
}

static int is_node(const char *name, const char *prefix)
{
    return !strncmp(name, prefix, strlen(prefix));
}

/* Every node of the merlin class: a regular file under /dev that opens and
 * answers as the driver does. */
static void check_merlin(int as_root)
{
    DIR *d = opendir("/sys/class/merlin");
    struct dirent *e;
    int nodes = 0;
    char path[300];

    if (!d) {
        fail("no /sys/class/merlin: %s", strerror(errno));
        return;
    }
    while ((e = readdir(d))) {
        if (e->d_name[0] == '.')
            continue;
        struct stat st;
        snprintf(path, sizeof path, "/dev/%s", e->d_name);
        EXPECT(stat(path, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0660, "%s: mode %o", path,
               st.st_mode);
        nodes++;
        int fd = open(path, O_RDWR);
        if (!as_root) {
            EXPECT(fd < 0 && errno == EACCES, "%s opened without root (%s)", path, errname(errno));
            if (fd >= 0)
                close(fd);
            continue;
        }
        if (fd < 0) {
            fail("open %s: %s", path, strerror(errno));
            continue;
        }
        uint32_t word = 0;
        char buf[16];
        EXPECT(ioctl(fd, KESTREL_IOC_CODE(KESTREL_IOC_DIR_READ, 99, 4), &word) == -1 && errno == ENOTTY,
               "%s: a code no handler knows: %s", path, errname(errno));
        EXPECT(write(fd, "x", 1) == -1 && errno == EINVAL, "%s: write: %s", path, errname(errno));
        if (is_node(e->d_name, "morvaneboard"))
            EXPECT(read(fd, buf, sizeof buf) == -1 && errno == EINVAL, "%s: read: %s", path, errname(errno));
        close(fd);
    }
    closedir(d);
    EXPECT(nodes >= 2, "%d nodes", nodes);
    EXPECT(open("/dev/kestrel63", O_RDWR) == -1 && errno == ENOENT, "a node no card has: %s", errname(errno));
}

/* A node whose driver has no poll and an attribute file are readable and
 * writable at once, also for a poll that would wait. */
static void check_ready(void)
{
    const char *paths[] = { PROBE, PROBE_ATTRS "/value" };
    for (size_t i = 0; i < sizeof paths / sizeof paths[0]; i++) {
        int fd = open(paths[i], O_RDWR);
        if (fd < 0) {
            fail("open %s: %s", paths[i], strerror(errno));
            continue;
        }
        for (int timeout = 0; timeout <= 10000; timeout += 10000) {
            struct pollfd p = { .fd = fd, .events = POLLIN | POLLOUT };
            long long start = now_ms();
            int n = poll(&p, 1, timeout);
            EXPECT(n == 1 && p.revents == (POLLIN | POLLOUT), "%s, timeout %d: poll gave %d, revents %#x", paths[i],
                   timeout, n, p.revents);
            EXPECT(now_ms() - start < 5000, "%s: poll waited", paths[i]);
        }
        close(fd);
    }
}

struct late {
    int fd, rc, err;
    __u32 flags;
};

static void *late_main(void *arg)
{
    struct late *l = arg;
    l->rc = ioctl(l->fd, PROBE_IOC_LATE_FLAGS, &l->flags);
    l->err = errno;
    return NULL;
}

static int send_fd(int sock, int fd)
{
    char byte = 'f', control[CMSG_SPACE(sizeof(int))] = { 0 };
    struct iovec iov = { &byte, 1 };
    struct msghdr m = { .msg_iov = &iov, .msg_iovlen = 1, .msg_control = control, .msg_controllen = sizeof control };
    struct cmsghdr *c = CMSG_FIRSTHDR(&m);

    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
    return sendmsg(sock, &m, 0) == 1 ? 0 : -1;
}

static int receive_fd(int sock)
{
    char byte, control[CMSG_SPACE(sizeof(int))] = { 0 };
    struct iovec iov = { &byte, 1 };
    struct msghdr m = { .msg_iov = &iov, .msg_iovlen = 1, .msg_control = control, .msg_controllen = sizeof control };
    int fd = -1;

    if (recvmsg(sock, &m, 0) != 1)
        return -1;
    struct cmsghdr *c = CMSG_FIRSTHDR(&m);
    if (c && c->cmsg_type == SCM_RIGHTS)
        memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
}

/* A handler reading the flags after its caller closed every descriptor of
 * the node finds none and keeps them as they were; that miss is this
 * process's: a child holding the file on another number gets its own. The
 * process is not looked through again for that file, even once it holds a
 * descriptor of it again (passed back by the child, which cleared the
 * flag): the driver keeps the flags the child's call gave it. */
static void check_miss(void)
{
    int fd = open_probe(), sync[2], sv[2];
    EXPECT(driver_nonblock(fd) == 0, "opened blocking: not seen so");
    if (pipe(sync) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        fail("pipe, socketpair: %s", strerror(errno));
        return;
    }
    pid_t child = fork();
    if (child == 0) {
        char c;
        close(sync[1]);
        close(sv[0]);
        if (read(sync[0], &c, 1) != 1)
            _exit(2);
        int moved = fcntl(fd, F_DUPFD, fd + 40);
        close(fd);
        int seen = driver_nonblock(moved);
        fcntl(moved, F_SETFL, fcntl(moved, F_GETFL) & ~O_NONBLOCK);
        _exit(send_fd(sv[1], moved) != 0 ? 3 : seen == 1 ? 0 : 1);
    }
    close(sync[0]);
    close(sv[1]);
    int monitor = open_probe();
    /* The child shares the open file and so its flags. */
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    struct late l = { fd, 99, 0, 0 };
    pthread_t t;
    pthread_create(&t, NULL, late_main, &l);
    if (wait_stats(monitor, one_waiter) != 0) {
        fail("the late call never reached the driver");
        exit(1);
    }
    close(fd);
    close(monitor); /* its release lets the late call go on */
    pthread_join(t, NULL);
    EXPECT(l.rc == 0, "the late call gave %d %s", l.rc, errname(l.err));
    EXPECT(!(l.flags & O_NONBLOCK), "no descriptor left, yet the flags were taken again");
    EXPECT(write(sync[1], "x", 1) == 1, "to the child: %s", strerror(errno));
    close(sync[1]);
    int back = receive_fd(sv[0]);
    close(sv[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the child's O_NONBLOCK did not reach the driver (%d)",
           status);
    if (back < 0) {
        fail("the child's descriptor did not come back");
        return;
    }
    EXPECT(!(fcntl(back, F_GETFL) & O_NONBLOCK), "the child cleared O_NONBLOCK");
    EXPECT(driver_nonblock(back) == 1, "this process was looked through again after its miss");
    close(back);
}

/* A miss is its process's, not its pid's: a process given the pid of one
 * that missed (clone3's set_tid) is looked through. Start times differ by
 * a clock tick (10 ms) at least. */
static void check_reused_pid(void)
{
    int fd = open_probe();
    pid_t first = fork();
    if (first == 0) {
        int monitor = open_probe();
        struct late l = { fd, 99, 0, 0 };
        pthread_t t;
        pthread_create(&t, NULL, late_main, &l);
        if (wait_stats(monitor, one_waiter) != 0)
            _exit(2);
        close(fd);
        close(monitor);
        pthread_join(t, NULL);
        _exit(l.rc == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(first, &status, 0);
    EXPECT(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the missing process ended with %d", status);
    usleep(50000);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    pid_t tid = first;
    struct clone_args args = { .exit_signal = SIGCHLD, .set_tid = (uintptr_t)&tid, .set_tid_size = 1 };
    long second = syscall(SYS_clone3, &args, sizeof args);
    if (second == 0)
        _exit(driver_nonblock(fd) == 1 ? 0 : 1);
    if (second < 0) {
        fail("clone3 with pid %d: %s", (int)first, strerror(errno));
        close(fd);
        return;
    }
    waitpid((pid_t)second, &status, 0);
    EXPECT(WIFEXITED(status) && WEXITSTATUS(status) == 0,
           "a process with the pid of one that missed was taken for it (%d)", status);
    close(fd);
}

/* A descriptor of another file system whose inode has the node's number,
 * ahead of the node's in the table, lends it nothing: its flags are not
 * the node's. The inode is found on a fresh tmpfs in dir. */
static void check_other_device(const char *dir)
{
    struct stat node;
    char mnt[512], path[600];

    if (!dir || stat(PROBE, &node) != 0) {
        fail("no folder (DIR) or no %s", PROBE);
        return;
    }
    snprintf(mnt, sizeof mnt, "%s/other-device", dir);
    if (mkdir(mnt, 0700) != 0 || mount("none", mnt, "tmpfs", 0, "size=1m") != 0) {
        fail("tmpfs on %s: %s", mnt, strerror(errno));
        return;
    }
    int other = -1;
    for (int i = 0; other < 0 && i < 100000; i++) {
        struct stat st;
        snprintf(path, sizeof path, "%s/%d", mnt, i);
        int f = open(path, O_RDWR | O_CREAT | O_NONBLOCK, 0600);
        if (f < 0 || fstat(f, &st) != 0 || st.st_ino > node.st_ino) {
            if (f >= 0)
                close(f);
            break;
        }
        if (st.st_ino == node.st_ino)
            other = f;
        else
            close(f);
    }
    if (other < 0) {
        fail("no file of inode %lu on %s", (unsigned long)node.st_ino, mnt);
    } else {
        int fd = open_probe();
        EXPECT(other < fd, "the other file's descriptor comes first");
        EXPECT(driver_nonblock(fd) == 0, "the flags of inode %lu of another device were taken",
               (unsigned long)node.st_ino);
        close(fd);
        close(other);
    }
    umount2(mnt, MNT_DETACH);
    rmdir(mnt);
}

int main(int argc, char **argv)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    /* A call that never comes back ends the client instead of the test run. */
    alarm(120);
    for (int i = 1; i < argc; i++) {
        int before = failures;
        check = argv[i];
        if (!strcmp(check, "identity"))
            check_identity();
        else if (!strcmp(check, "admin"))
            check_admin();
        else if (!strcmp(check, "xfer"))
            check_xfer();
        else if (!strcmp(check, "rw"))
            check_rw();
        else if (!strcmp(check, "attrs"))
            check_attrs();
        else if (!strcmp(check, "threads"))
            check_threads();
        else if (!strcmp(check, "eintr"))
            check_eintr();
        else if (!strcmp(check, "kill"))
            check_kill();
        else if (!strcmp(check, "kill-open"))
            check_kill_open();
        else if (!strcmp(check, "pin"))
            check_pin();
        else if (!strcmp(check, "flags"))
            check_flags();
        else if (!strcmp(check, "miss"))
            check_miss();
        else if (!strcmp(check, "reused-pid"))
            check_reused_pid();
        else if (!strcmp(check, "other-device"))
            check_other_device(getenv("DIR"));
        else if (!strcmp(check, "ready"))
            check_ready();
        else if (!strcmp(check, "wait"))
            check_wait();
        else if (!strcmp(check, "await-waiter"))
            check_await_waiter();
        else if (!strcmp(check, "merlin"))
            check_merlin(1);
        else if (!strcmp(check, "merlin-denied"))
            check_merlin(0);
        else {
            fail("no such check");
            continue;
        }
        if (failures == before && strcmp(check, "admin") && strcmp(check, "wait"))
            printf("%s: ok\n", check);
    }
    return failures ? 1 : 0;
}

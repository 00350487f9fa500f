/* Whether the kernel's FUSE answers a statx with AT_STATX_DONT_SYNC from its
 * cache, as ksimd relies on when it looks at its callers' descriptors (a
 * getattr would come back to the daemon): a file system of one file counts
 * its getattr requests while this process stats its own descriptor of the
 * file through /proc, with the flag and without. Needs root and /dev/fuse;
 * mounts in a mount namespace of its own. Prints "dont-sync: ok" or what
 * went wrong (exit 1). */
#define _GNU_SOURCE
#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#define FILE_INO 2

static int getattrs;

static void fill(fuse_ino_t ino, struct stat *st)
{
    memset(st, 0, sizeof *st);
    st->st_ino = ino;
    st->st_mode = ino == FILE_INO ? S_IFREG | 0644 : S_IFDIR | 0755;
    st->st_nlink = 1;
}

static void op_lookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    struct fuse_entry_param e;

    if (parent != FUSE_ROOT_ID || strcmp(name, "f")) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    memset(&e, 0, sizeof e);
    e.ino = FILE_INO;
    fill(FILE_INO, &e.attr);
    fuse_reply_entry(req, &e);
}

static void op_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
    struct stat st;

    __atomic_add_fetch(&getattrs, 1, __ATOMIC_SEQ_CST);
    fill(ino, &st);
    fuse_reply_attr(req, &st, 0); /* never cached: every stat would ask */
}

static void op_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
    fuse_reply_open(req, fi);
}

static const struct fuse_lowlevel_ops ops = {
    .lookup = op_lookup,
    .getattr = op_getattr,
    .open = op_open,
};

static void *loop_main(void *arg)
{
    fuse_session_loop(arg);
    return NULL;
}

int main(void)
{
    char *argv[] = { "statx_check", NULL };
    struct fuse_args args = FUSE_ARGS_INIT(1, argv);
    char dir[] = "/tmp/statx_check.XXXXXX", path[64], name[64];
    struct statx stx;
    struct stat st;
    pthread_t loop;
    int ok = 1;

    if (unshare(CLONE_NEWNS) != 0 || mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0 || !mkdtemp(dir)) {
        printf("dont-sync: FAIL: a namespace of its own: %s\n", strerror(errno));
        return 1;
    }
    struct fuse_session *se = fuse_session_new(&args, &ops, sizeof ops, NULL);
    fuse_opt_free_args(&args);
    if (!se || fuse_session_mount(se, dir) != 0 || pthread_create(&loop, NULL, loop_main, se) != 0) {
        printf("dont-sync: FAIL: cannot mount on %s\n", dir);
        rmdir(dir);
        return 1;
    }
    snprintf(name, sizeof name, "%s/f", dir);
    int fd = open(name, O_RDONLY);
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    int before = __atomic_load_n(&getattrs, __ATOMIC_SEQ_CST);
    if (fd < 0 || statx(AT_FDCWD, path, AT_STATX_DONT_SYNC, STATX_INO, &stx) != 0 || stx.stx_ino != FILE_INO) {
        printf("dont-sync: FAIL: statx of %s: %s\n", path, strerror(errno));
        ok = 0;
    } else if (__atomic_load_n(&getattrs, __ATOMIC_SEQ_CST) != before) {
        printf("dont-sync: FAIL: AT_STATX_DONT_SYNC sent a getattr\n");
        ok = 0;
    } else if (stat(path, &st) != 0 || __atomic_load_n(&getattrs, __ATOMIC_SEQ_CST) == before) {
        printf("dont-sync: FAIL: a plain stat sent no getattr: nothing was counted\n");
        ok = 0;
    }
    if (fd >= 0)
        close(fd);
    fuse_session_exit(se);
    fuse_session_unmount(se);
    pthread_join(loop, NULL);
    fuse_session_destroy(se);
    rmdir(dir);
    if (ok)
        printf("dont-sync: ok\n");
    return ok ? 0 : 1;
}

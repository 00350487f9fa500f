/* The FUSE file system: "dev/<node>" for every node of ksim's /dev table
 * (nodes in a subfolder, such as ALSA's "snd/controlC0", in folders) and
 * "class/..." for its sysfs classes. Nodes are regular files whose open,
 * read, write, ioctl and release go to the driver's file operations; class
 * folders list the devices, their attributes and named groups.
 *
 * Ioctls use the restricted form regular FUSE files have: the kernel hands
 * over the caller's argument as it was passed, the driver's own user copies
 * reach the caller's memory through ksim (process_vm_readv/writev), and the
 * reply carries no data, so the kernel copies nothing back over what the
 * driver wrote.
 *
 * Every file answers poll (a single ENOSYS would turn poll off for the whole
 * mount): a node as its driver's poll does, and the driver's wakes become
 * FUSE poll notifications. */
#define _GNU_SOURCE
#include "ksimd.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#define SYSFS_PAGE 4096
/* What a file without poll answers: readable and writable. */
#define READY_MASK (POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM)
#define MISSES 8

enum { K_ROOT, K_DEVDIR, K_NODE, K_SYSDIR, K_ATTR };

struct inode_rec {
    fuse_ino_t parent;
    int kind;
    char *name;
    char *path; /* node name, folder of the /dev table ("" or "snd"), or sysfs path ("class/merlin/kestrel8/id") */
};

/* A process none of whose descriptors was the node when a handler wanted
 * its flags: not looked for again. */
struct fd_miss {
    int pid;
    unsigned long long start;
};

/* An open node or attribute file. */
struct handle {
    struct handle *next, *prev;
    int kind;
    struct ksim_file *file; /* node */
    struct ksim_caller opener;
    char *path; /* attribute: its sysfs path */
    fuse_ino_t ino; /* node: its inode, which every path to it shares */
    int fd_hint; /* node: the caller's descriptor of it found last */
    struct fuse_pollhandle *ph; /* node: the last poll's, until the driver wakes it */
    pthread_mutex_t lock; /* attribute: text and len; node: misses */
    struct fd_miss misses[MISSES];
    unsigned nmisses; /* ever remembered; the oldest give way */
    char text[SYSFS_PAGE + 1];
    long len; /* what the last show gave; -1 before the first */
};

struct dir_entry {
    char *name;
    fuse_ino_t ino;
    unsigned mode;
};

struct dir_listing {
    struct dir_entry *entries;
    size_t count;
};

static struct fuse_session *session;
static int fuse_fd = -1;
static pthread_t loop_thread;
static int loop_running;
static pthread_mutex_t inode_lock = PTHREAD_MUTEX_INITIALIZER;
static struct inode_rec *inodes; /* ino n at index n - 1 */
static size_t inode_count, inode_cap;
static pthread_mutex_t handles_lock = PTHREAD_MUTEX_INITIALIZER;
static struct handle *handles;
static struct timespec started;
static dev_t fs_dev; /* the mount's, seen on every path to its files */
static pthread_mutex_t notify_lock = PTHREAD_MUTEX_INITIALIZER; /* the session while drivers wake polls */
static int notify_off;

/* ---- inodes */

static fuse_ino_t inode_add_locked(fuse_ino_t parent, int kind, const char *name, const char *path)
{
    if (inode_count == inode_cap) {
        size_t cap = inode_cap ? inode_cap * 2 : 64;
        struct inode_rec *n = realloc(inodes, cap * sizeof *n);
        if (!n)
            return 0;
        inodes = n;
        inode_cap = cap;
    }
    struct inode_rec *r = &inodes[inode_count];
    r->parent = parent;
    r->kind = kind;
    r->name = strdup(name);
    r->path = strdup(path);
    if (!r->name || !r->path) {
        free(r->name);
        free(r->path);
        return 0;
    }
    return ++inode_count;
}

/* The child's inode, made on first sight; 0 when out of memory. */
static fuse_ino_t inode_child(fuse_ino_t parent, int kind, const char *name, const char *path)
{
    fuse_ino_t ino = 0;
    pthread_mutex_lock(&inode_lock);
    for (size_t i = 0; i < inode_count; i++) {
        if (inodes[i].parent == parent && inodes[i].kind == kind && !strcmp(inodes[i].name, name)) {
            ino = i + 1;
            break;
        }
    }
    if (!ino)
        ino = inode_add_locked(parent, kind, name, path);
    pthread_mutex_unlock(&inode_lock);
    return ino;
}

/* A copy of the record (names stay valid: records are never removed). */
static int inode_get(fuse_ino_t ino, struct inode_rec *out)
{
    int ok = 0;
    pthread_mutex_lock(&inode_lock);
    if (ino >= 1 && ino <= inode_count) {
        *out = inodes[ino - 1];
        ok = 1;
    }
    pthread_mutex_unlock(&inode_lock);
    return ok;
}

/* ---- what ksim has */

struct find_ctx {
    const char *name;
    unsigned mode;
    int found;
};

static int find_entry(void *ctx, const char *name, unsigned mode)
{
    struct find_ctx *f = ctx;
    if (strcmp(name, f->name))
        return 0;
    f->mode = mode;
    f->found = 1;
    return 1;
}

/* The mode of the sysfs entry name in folder path, or 0. */
static unsigned sysfs_mode(const char *path, const char *name)
{
    struct find_ctx f = { name, 0, 0 };
    if (ksim_sysfs_list(path, find_entry, &f) != 0 || !f.found)
        return 0;
    return f.mode;
}

/* Whether a node of the /dev table lies under folder. */
static int devnode_folder(const char *folder)
{
    char name[256];
    size_t len = strlen(folder);
    for (int i = 0; ksim_devnode_get(i, name, sizeof name, NULL, NULL) == 0; i++)
        if (!strncmp(name, folder, len) && name[len] == '/')
            return 1;
    return 0;
}

static unsigned sysfs_mode_of(const char *path)
{
    char parent[256];
    const char *slash = strrchr(path, '/');
    if (!slash || (size_t)(slash - path) >= sizeof parent)
        return !strcmp(path, "class") ? (S_IFDIR | 0755) : 0;
    memcpy(parent, path, (size_t)(slash - path));
    parent[slash - path] = 0;
    return sysfs_mode(parent, slash + 1);
}

static int fill_stat(fuse_ino_t ino, const struct inode_rec *r, struct stat *st)
{
    uint32_t devt;
    unsigned mode;

    memset(st, 0, sizeof *st);
    st->st_ino = ino;
    st->st_atim = st->st_mtim = st->st_ctim = started;
    st->st_blksize = SYSFS_PAGE;
    switch (r->kind) {
    case K_ROOT:
    case K_DEVDIR:
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    case K_NODE:
        if (ksim_devnode_find(r->path, &devt, &mode) != 0)
            return -ENOENT;
        st->st_mode = S_IFREG | (mode & 07777);
        st->st_nlink = 1;
        return 0;
    default:
        mode = sysfs_mode_of(r->path);
        if (!mode || S_ISDIR(mode) != (r->kind == K_SYSDIR))
            return -ENOENT;
        st->st_mode = mode;
        st->st_nlink = S_ISDIR(mode) ? 2 : 1;
        st->st_size = S_ISDIR(mode) ? 0 : SYSFS_PAGE;
        return 0;
    }
}

/* ---- directories */

static int listing_add(struct dir_listing *l, const char *name, fuse_ino_t ino, unsigned mode)
{
    struct dir_entry *n = realloc(l->entries, (l->count + 1) * sizeof *n);
    if (!n)
        return -ENOMEM;
    l->entries = n;
    n[l->count].name = strdup(name);
    if (!n[l->count].name)
        return -ENOMEM;
    n[l->count].ino = ino;
    n[l->count].mode = mode;
    l->count++;
    return 0;
}

static void listing_free(struct dir_listing *l)
{
    if (!l)
        return;
    for (size_t i = 0; i < l->count; i++)
        free(l->entries[i].name);
    free(l->entries);
    free(l);
}

/* A folder's entries, copied while ksim holds its device lock; their
 * inodes come after. */
static int collect_entry(void *ctx, const char *name, unsigned mode)
{
    struct dir_listing *l = ctx;
    return listing_add(l, name, 0, mode) != 0;
}

static int build_listing(fuse_ino_t ino, const struct inode_rec *r, struct dir_listing *l)
{
    char name[256], path[512];
    int rc = 0;

    if (listing_add(l, ".", ino, S_IFDIR) || listing_add(l, "..", r->parent ? r->parent : ino, S_IFDIR))
        return -ENOMEM;
    if (r->kind == K_ROOT) {
        if (listing_add(l, "dev", inode_child(ino, K_DEVDIR, "dev", ""), S_IFDIR) ||
            listing_add(l, "class", inode_child(ino, K_SYSDIR, "class", "class"), S_IFDIR))
            return -ENOMEM;
        return 0;
    }
    if (r->kind == K_DEVDIR) {
        size_t plen = strlen(r->path);
        for (int i = 0; ksim_devnode_get(i, name, sizeof name, NULL, NULL) == 0; i++) {
            const char *rel = name;
            if (plen && (strncmp(name, r->path, plen) || name[plen] != '/'))
                continue;
            if (plen)
                rel += plen + 1;
            char *slash = strchr(rel, '/');
            if (!slash) {
                if (listing_add(l, rel, inode_child(ino, K_NODE, rel, name), S_IFREG))
                    return -ENOMEM;
                continue;
            }
            /* A subfolder, listed once. */
            *slash = 0;
            int seen = 0;
            for (size_t k = 0; k < l->count && !seen; k++)
                seen = !strcmp(l->entries[k].name, rel);
            if (seen)
                continue;
            snprintf(path, sizeof path, "%s%s%s", r->path, plen ? "/" : "", rel);
            if (listing_add(l, rel, inode_child(ino, K_DEVDIR, rel, path), S_IFDIR))
                return -ENOMEM;
        }
        return 0;
    }
    size_t first = l->count;
    rc = ksim_sysfs_list(r->path, collect_entry, l);
    for (size_t i = first; !rc && i < l->count; i++) {
        struct dir_entry *e = &l->entries[i];
        int kind = S_ISDIR(e->mode) ? K_SYSDIR : K_ATTR;
        if ((size_t)snprintf(path, sizeof path, "%s/%s", r->path, e->name) >= sizeof path)
            return -ENAMETOOLONG;
        e->ino = inode_child(ino, kind, e->name, path);
        if (!e->ino)
            rc = -ENOMEM;
    }
    return rc;
}

static void fs_opendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
    struct inode_rec r;
    struct stat st;
    int rc = caller_check(req);

    if (rc)
        goto fail;
    if (!inode_get(ino, &r) || fill_stat(ino, &r, &st) != 0) {
        rc = -ENOENT;
        goto fail;
    }
    if (!S_ISDIR(st.st_mode)) {
        rc = -ENOTDIR;
        goto fail;
    }
    struct dir_listing *l = calloc(1, sizeof *l);
    if (!l) {
        rc = -ENOMEM;
        goto fail;
    }
    rc = build_listing(ino, &r, l);
    if (rc) {
        listing_free(l);
        goto fail;
    }
    fi->fh = (uintptr_t)l;
    fuse_reply_open(req, fi);
    return;
fail:
    fuse_reply_err(req, -rc);
}

static void fs_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info *fi)
{
    struct dir_listing *l = (struct dir_listing *)(uintptr_t)fi->fh;
    char *buf = malloc(size);
    size_t used = 0;

    if (!buf) {
        fuse_reply_err(req, ENOMEM);
        return;
    }
    for (size_t i = (size_t)off; i < l->count; i++) {
        struct stat st = { .st_ino = l->entries[i].ino, .st_mode = l->entries[i].mode };
        size_t n = fuse_add_direntry(req, buf + used, size - used, l->entries[i].name, &st, (off_t)(i + 1));
        if (n > size - used)
            break;
        used += n;
    }
    fuse_reply_buf(req, buf, used);
    free(buf);
}

static void fs_releasedir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
    listing_free((struct dir_listing *)(uintptr_t)fi->fh);
    fuse_reply_err(req, 0);
}

/* ---- lookups and attributes */

static void fs_lookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    struct inode_rec r;
    struct fuse_entry_param e;
    char path[512];
    fuse_ino_t ino = 0;
    int rc = caller_check(req);

    if (rc) {
        fuse_reply_err(req, -rc);
        return;
    }
    if (!inode_get(parent, &r)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    switch (r.kind) {
    case K_ROOT:
        if (!strcmp(name, "dev"))
            ino = inode_child(parent, K_DEVDIR, "dev", "");
        else if (!strcmp(name, "class"))
            ino = inode_child(parent, K_SYSDIR, "class", "class");
        break;
    case K_DEVDIR:
        snprintf(path, sizeof path, "%s%s%s", r.path, r.path[0] ? "/" : "", name);
        if (ksim_devnode_find(path, NULL, NULL) == 0)
            ino = inode_child(parent, K_NODE, name, path);
        else if (devnode_folder(path))
            ino = inode_child(parent, K_DEVDIR, name, path);
        break;
    case K_SYSDIR: {
        unsigned mode = sysfs_mode(r.path, name);
        snprintf(path, sizeof path, "%s/%s", r.path, name);
        if (mode)
            ino = inode_child(parent, S_ISDIR(mode) ? K_SYSDIR : K_ATTR, name, path);
        break;
    }
    default:
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    memset(&e, 0, sizeof e);
    if (!ino || !inode_get(ino, &r) || fill_stat(ino, &r, &e.attr) != 0) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    e.ino = ino;
    fuse_reply_entry(req, &e);
}

static void fs_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
    struct inode_rec r;
    struct stat st;
    int rc = caller_check(req);

    if (!rc && !inode_get(ino, &r))
        rc = -ENOENT;
    if (!rc)
        rc = fill_stat(ino, &r, &st);
    if (rc)
        fuse_reply_err(req, -rc);
    else
        fuse_reply_attr(req, &st, 0);
}

/* Truncation (O_TRUNC, or a shell's ">") means nothing to a node or an
 * attribute, as for the kernel's own files; nothing else may change. */
static void fs_setattr(fuse_req_t req, fuse_ino_t ino, struct stat *attr, int to_set, struct fuse_file_info *fi)
{
    if (to_set & ~(FUSE_SET_ATTR_SIZE | FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_ATIME_NOW |
                   FUSE_SET_ATTR_MTIME_NOW | FUSE_SET_ATTR_CTIME)) {
        fuse_reply_err(req, EPERM);
        return;
    }
    fs_getattr(req, ino, fi);
}

/* ---- open files */

static void handle_track(struct handle *h)
{
    pthread_mutex_lock(&handles_lock);
    h->next = handles;
    if (handles)
        handles->prev = h;
    handles = h;
    pthread_mutex_unlock(&handles_lock);
}

static void handle_untrack(struct handle *h)
{
    pthread_mutex_lock(&handles_lock);
    if (h->prev)
        h->prev->next = h->next;
    else
        handles = h->next;
    if (h->next)
        h->next->prev = h->prev;
    pthread_mutex_unlock(&handles_lock);
}

static struct handle *handle_new(int kind, const struct ksim_caller *opener)
{
    struct handle *h = calloc(1, sizeof *h);
    if (!h)
        return NULL;
    h->kind = kind;
    h->opener = *opener;
    h->len = -1;
    h->fd_hint = -1;
    pthread_mutex_init(&h->lock, NULL);
    return h;
}

static void handle_free(struct handle *h)
{
    if (h->ph)
        fuse_pollhandle_destroy(h->ph);
    pthread_mutex_destroy(&h->lock);
    free(h->path);
    free(h);
}

static int handle_flags(void *ctx, int *flags);

static void run_open(struct job *j)
{
    struct handle *h = j->handle;
    j->result = ksim_open_devt(j->devt, j->flags, &h->file);
    if (j->result == 0)
        ksim_file_flags_source(h->file, handle_flags, h);
}

static void reply_open(struct job *j)
{
    struct handle *h = j->handle;
    struct fuse_file_info fi = { 0 };

    if (j->result < 0) {
        handle_free(h);
        fuse_reply_err(j->req, job_errno(j->result));
        return;
    }
    fi.fh = (uintptr_t)h;
    fi.flags = j->flags;
    fi.direct_io = 1;
    fi.nonseekable = 1;
    fi.noflush = 1;
    handle_track(h);
    if (fuse_reply_open(j->req, &fi) != 0) {
        /* The caller is gone: the file was never its. */
        handle_untrack(h);
        ksim_close(h->file);
        handle_free(h);
    }
}

static void fs_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
    struct inode_rec r;
    struct caller c;
    uint32_t devt;
    unsigned mode;
    int rc = caller_identify(req, &c);

    if (rc) {
        fuse_reply_err(req, -rc);
        return;
    }
    if (!inode_get(ino, &r)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    int acc = fi->flags & O_ACCMODE;
    if (r.kind == K_ATTR) {
        mode = sysfs_mode_of(r.path);
        if (!mode) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        /* As sysfs: no reading an attribute without show, nor writing one without store. */
        if ((acc != O_WRONLY && !(mode & 0444)) || (acc != O_RDONLY && !(mode & 0222))) {
            fuse_reply_err(req, EACCES);
            return;
        }
        struct handle *h = handle_new(K_ATTR, &c.id);
        if (!h || !(h->path = strdup(r.path))) {
            if (h)
                handle_free(h);
            fuse_reply_err(req, ENOMEM);
            return;
        }
        fi->fh = (uintptr_t)h;
        fi->direct_io = 1;
        fi->noflush = 1;
        handle_track(h);
        if (fuse_reply_open(req, fi) != 0) {
            handle_untrack(h);
            handle_free(h);
        }
        return;
    }
    if (r.kind != K_NODE) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    if (ksim_devnode_find(r.path, &devt, &mode) != 0) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct handle *h = handle_new(K_NODE, &c.id);
    if (h)
        h->ino = ino;
    struct job *j = h ? job_new(req, &c, run_open, reply_open) : NULL;
    if (!j) {
        if (h)
            handle_free(h);
        fuse_reply_err(req, ENOMEM);
        return;
    }
    j->handle = h;
    j->devt = devt;
    j->flags = fi->flags & ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
    job_dispatch(j);
}

/* The last close of a file (FUSE names no caller for it): the driver's
 * release runs for the opener, here, so that whatever comes after the
 * close finds the file released. */
static void close_handle(struct handle *h)
{
    handle_untrack(h);
    if (h->kind == K_NODE) {
        ksim_task_act_for(&h->opener);
        ksim_close(h->file);
        ksim_task_act_for(NULL);
    }
    handle_free(h);
}

static void fs_release(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
    close_handle((struct handle *)(uintptr_t)fi->fh);
    fuse_reply_err(req, 0);
}

static void fs_flush(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
    fuse_reply_err(req, 0);
}

static void fs_fsync(fuse_req_t req, fuse_ino_t ino, int datasync, struct fuse_file_info *fi)
{
    fuse_reply_err(req, 0);
}

/* ---- reads and writes: the daemon carries the bytes, so the driver's user
 * copies reach the daemon's buffer */

static void run_read(struct job *j)
{
    struct handle *h = j->handle;

    if (h->kind == K_NODE) {
        ksim_task_own_memory(1);
        j->result = ksim_read(h->file, j->data, j->size);
        ksim_task_own_memory(0);
        if (j->result > (long)j->size)
            j->result = -EIO;
        return;
    }
    pthread_mutex_lock(&h->lock);
    /* A read from the start shows the attribute again, as sysfs does. */
    if (j->offset == 0 || h->len < 0)
        h->len = ksim_sysfs_read(h->path, h->text, sizeof h->text);
    if (h->len > SYSFS_PAGE)
        h->len = SYSFS_PAGE;
    if (h->len < 0) {
        j->result = h->len;
    } else if (j->offset >= h->len) {
        j->result = 0;
    } else {
        j->result = h->len - (long)j->offset;
        if (j->result > (long)j->size)
            j->result = (long)j->size;
        memcpy(j->data, h->text + j->offset, (size_t)j->result);
    }
    pthread_mutex_unlock(&h->lock);
}

static void reply_read(struct job *j)
{
    if (j->result < 0)
        fuse_reply_err(j->req, job_errno(j->result));
    else
        fuse_reply_buf(j->req, j->data, (size_t)j->result);
}

static void fs_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info *fi)
{
    struct caller c;
    int rc = caller_identify(req, &c);
    struct job *j = rc ? NULL : job_new(req, &c, run_read, reply_read);

    if (rc || !j || !(j->data = malloc(size ? size : 1))) {
        job_free(j);
        fuse_reply_err(req, rc ? -rc : ENOMEM);
        return;
    }
    j->handle = (void *)(uintptr_t)fi->fh;
    j->size = size;
    j->offset = off;
    job_dispatch(j);
}

static void run_write(struct job *j)
{
    struct handle *h = j->handle;

    if (h->kind == K_NODE) {
        ksim_task_own_memory(1);
        j->result = ksim_write(h->file, j->data, j->size);
        ksim_task_own_memory(0);
    } else {
        j->result = ksim_sysfs_write(h->path, j->data, j->size);
    }
    if (j->result > (long)j->size)
        j->result = (long)j->size;
}

static void reply_write(struct job *j)
{
    if (j->result < 0)
        fuse_reply_err(j->req, job_errno(j->result));
    else
        fuse_reply_write(j->req, (size_t)j->result);
}

static void fs_write(fuse_req_t req, fuse_ino_t ino, const char *buf, size_t size, off_t off,
                     struct fuse_file_info *fi)
{
    struct caller c;
    int rc = caller_identify(req, &c);
    struct job *j = rc ? NULL : job_new(req, &c, run_write, reply_write);

    /* The request's buffer is the session's and is reused for the next one. */
    if (rc || !j || !(j->data = malloc(size ? size : 1))) {
        job_free(j);
        fuse_reply_err(req, rc ? -rc : ENOMEM);
        return;
    }
    memcpy(j->data, buf, size);
    j->handle = (void *)(uintptr_t)fi->fh;
    j->size = size;
    j->offset = off;
    job_dispatch(j);
}

/* ---- the caller's status flags: fcntl(F_SETFL) does not reach a FUSE file
 * system, so a handler that reads them gets them from the caller's own
 * descriptor of the node */

/* Whether the caller's descriptor at dir and name (in /proc/<tid>/fd) is the
 * node: its target's device and inode, which a bind mount shares. Cached
 * attributes only: a getattr would come back to this daemon, and another
 * FUSE server may not answer at all. */
static int fd_is_node(int dir, const char *name, const struct handle *h)
{
    struct statx stx;

    if (statx(dir, name, AT_STATX_DONT_SYNC, STATX_INO, &stx) != 0)
        return 0;
    return makedev(stx.stx_dev_major, stx.stx_dev_minor) == fs_dev && stx.stx_ino == h->ino;
}

static int fd_flags(int tid, int fd, int *flags)
{
    char path[64], line[128];
    unsigned value;
    int found = 0;

    snprintf(path, sizeof path, "/proc/%d/fdinfo/%d", tid, fd);
    FILE *f = fopen(path, "re");
    if (!f)
        return 0;
    while (!found && fgets(line, sizeof line, f))
        found = sscanf(line, "flags: %o", &value) == 1;
    fclose(f);
    if (found)
        *flags = (int)value;
    return found;
}

/* The first descriptor of the caller's that is the node, skipping skip; -1. */
static int find_fd(int tid, const struct handle *h, int skip)
{
    char path[64];
    int found = -1;

    snprintf(path, sizeof path, "/proc/%d/fd", tid);
    DIR *d = opendir(path);
    if (!d)
        return -1;
    for (struct dirent *e; found < 0 && (e = readdir(d));) {
        char *end;
        long fd = strtol(e->d_name, &end, 10);
        if (*end || end == e->d_name || fd == skip)
            continue;
        if (fd_is_node(dirfd(d), e->d_name, h))
            found = (int)fd;
    }
    closedir(d);
    return found;
}

static int missed_locked(const struct handle *h, int pid, unsigned long long start)
{
    for (unsigned i = 0; i < MISSES && i < h->nmisses; i++)
        if (h->misses[i].pid == pid && h->misses[i].start == start)
            return 1;
    return 0;
}

/* Remembered per process: a file shared by fork or passed to another
 * process is looked for in that one's descriptors. */
static void remember_miss(struct handle *h, int pid, unsigned long long start)
{
    pthread_mutex_lock(&h->lock);
    unsigned at = MISSES;
    for (unsigned i = 0; i < MISSES && i < h->nmisses; i++)
        if (h->misses[i].pid == pid)
            at = i; /* that pid's earlier process */
    if (at == MISSES)
        at = h->nmisses++ % MISSES;
    h->misses[at] = (struct fd_miss){ pid, start };
    pthread_mutex_unlock(&h->lock);
}

/* The flags source of a node's file, called by a handler that reads them:
 * the descriptor found last is tried first, then the caller's others, once
 * per process. */
static int handle_flags(void *ctx, int *flags)
{
    struct handle *h = ctx;
    const struct caller *c = job_caller();
    char path[64];
    unsigned long long start;

    if (!c)
        return 0;
    int tid = c->id.tid, hint = __atomic_load_n(&h->fd_hint, __ATOMIC_RELAXED);
    if (hint >= 0) {
        snprintf(path, sizeof path, "/proc/%d/fd/%d", tid, hint);
        if (fd_is_node(AT_FDCWD, path, h) && fd_flags(tid, hint, flags))
            return 1;
    }
    if (caller_process_start(c, &start) != 0)
        return 0;
    pthread_mutex_lock(&h->lock);
    int missed = missed_locked(h, c->id.pid, start);
    pthread_mutex_unlock(&h->lock);
    if (missed)
        return 0;
    int fd = find_fd(tid, h, hint);
    if (fd >= 0 && fd_flags(tid, fd, flags)) {
        __atomic_store_n(&h->fd_hint, fd, __ATOMIC_RELAXED);
        return 1;
    }
    if (fd < 0)
        remember_miss(h, c->id.pid, start);
    return 0;
}

/* ---- ioctls */

static void run_ioctl(struct job *j)
{
    struct handle *h = j->handle;

    if (j->compat)
        j->result = ksim_compat_ioctl(h->file, j->cmd, j->arg);
    else
        j->result = ksim_ioctl(h->file, j->cmd, j->arg);
}

static void reply_ioctl(struct job *j)
{
    if (j->result < 0)
        fuse_reply_err(j->req, job_errno(j->result));
    else
        fuse_reply_ioctl(j->req, j->result > 0x7fffffffL ? 0x7fffffff : (int)j->result, NULL, 0);
}

static void fs_ioctl(fuse_req_t req, fuse_ino_t ino, unsigned int cmd, void *arg, struct fuse_file_info *fi,
                     unsigned flags, const void *in_buf, size_t in_bufsz, size_t out_bufsz)
{
    struct handle *h = (struct handle *)(uintptr_t)fi->fh;
    struct caller c;
    int rc;

    if ((flags & FUSE_IOCTL_DIR) || !h || h->kind != K_NODE) {
        fuse_reply_err(req, ENOTTY);
        return;
    }
    rc = caller_identify(req, &c);
    struct job *j = rc ? NULL : job_new(req, &c, run_ioctl, reply_ioctl);
    if (!j) {
        fuse_reply_err(req, rc ? -rc : ENOMEM);
        return;
    }
    j->handle = h;
    j->cmd = cmd;
    j->arg = (unsigned long)(uintptr_t)arg;
    j->compat = (flags & FUSE_IOCTL_COMPAT) != 0;
    job_dispatch(j);
}

/* ---- poll */

/* The driver woke the queues the node's poll waits on (any context, its
 * locks held): the kernel polls again on the notification. */
static void handle_woken(void *ctx)
{
    struct handle *h = ctx;
    struct fuse_pollhandle *ph = __atomic_exchange_n(&h->ph, NULL, __ATOMIC_ACQ_REL);

    if (!ph)
        return;
    pthread_mutex_lock(&notify_lock);
    if (!notify_off)
        fuse_lowlevel_notify_poll(ph);
    pthread_mutex_unlock(&notify_lock);
    fuse_pollhandle_destroy(ph);
}

static void run_poll(struct job *j)
{
    struct handle *h = j->handle;
    int wait = j->poll != NULL;

    /* Kept before the driver looks, so that a wake from then on tells. */
    if (j->poll) {
        struct fuse_pollhandle *old = __atomic_exchange_n(&h->ph, j->poll, __ATOMIC_ACQ_REL);
        j->poll = NULL;
        if (old)
            fuse_pollhandle_destroy(old);
    }
    j->result = ksim_poll(h->file, wait ? handle_woken : NULL, h);
}

static void reply_poll(struct job *j)
{
    if (j->result < 0)
        fuse_reply_err(j->req, job_errno(j->result));
    else
        fuse_reply_poll(j->req, (unsigned)j->result);
}

static void fs_poll(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi, struct fuse_pollhandle *ph)
{
    struct handle *h = (struct handle *)(uintptr_t)fi->fh;
    struct caller c;
    int rc;

    if (h->kind != K_NODE) {
        if (ph)
            fuse_pollhandle_destroy(ph);
        fuse_reply_poll(req, READY_MASK);
        return;
    }
    rc = caller_identify(req, &c);
    struct job *j = rc ? NULL : job_new(req, &c, run_poll, reply_poll);
    if (!j) {
        if (ph)
            fuse_pollhandle_destroy(ph);
        fuse_reply_err(req, rc ? -rc : ENOMEM);
        return;
    }
    j->handle = h;
    j->poll = ph;
    job_dispatch(j);
}

static void fs_init(void *userdata, struct fuse_conn_info *conn)
{
    if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC)
        conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
}

static const struct fuse_lowlevel_ops ops = {
    .init = fs_init,
    .lookup = fs_lookup,
    .getattr = fs_getattr,
    .setattr = fs_setattr,
    .open = fs_open,
    .read = fs_read,
    .write = fs_write,
    .flush = fs_flush,
    .release = fs_release,
    .fsync = fs_fsync,
    .opendir = fs_opendir,
    .readdir = fs_readdir,
    .releasedir = fs_releasedir,
    .ioctl = fs_ioctl,
    .poll = fs_poll,
};

/* ---- the session */

static void wake_handler(int sig)
{
}

static void *loop_main(void *arg)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR2);
    pthread_sigmask(SIG_UNBLOCK, &set, NULL);
    pthread_setname_np(pthread_self(), "ksimd-fuse");
    fuse_session_loop(session);
    return NULL;
}

/* The daemon mounts the connection itself and hands libfuse its descriptor,
 * so that libfuse keeps no mount point of its own to unmount: the stage is
 * gone once the files are bound. Callers of other users may open the files;
 * the kernel checks their modes. */
int fs_start(const char *mountpoint)
{
    char *argv[] = { "ksimd", NULL };
    struct fuse_args args = FUSE_ARGS_INIT(1, argv);
    struct sigaction sa = { .sa_handler = wake_handler };
    char opts[160], dev[32];

    clock_gettime(CLOCK_REALTIME, &started);
    pthread_mutex_lock(&inode_lock);
    int ok = inode_add_locked(0, K_ROOT, "", "") == FUSE_ROOT_ID;
    pthread_mutex_unlock(&inode_lock);
    if (!ok)
        return -ENOMEM;
    session = fuse_session_new(&args, &ops, sizeof ops, NULL);
    fuse_opt_free_args(&args);
    if (!session)
        return -EINVAL;
    fuse_fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse_fd < 0)
        return -errno;
    snprintf(opts, sizeof opts, "fd=%d,rootmode=40000,user_id=0,group_id=0,allow_other,default_permissions", fuse_fd);
    if (mount("ksimd", mountpoint, "fuse.ksimd", MS_NOSUID | MS_NODEV, opts) != 0)
        return -errno;
    snprintf(dev, sizeof dev, "/dev/fd/%d", fuse_fd);
    if (fuse_session_mount(session, dev) != 0)
        return -EIO;
    /* Without SA_RESTART: the signal ends the loop's wait for requests. */
    sigaction(SIGUSR2, &sa, NULL);
    if (pthread_create(&loop_thread, NULL, loop_main, NULL) != 0)
        return -EAGAIN;
    loop_running = 1;
    struct statx stx;
    if (statx(AT_FDCWD, mountpoint, AT_STATX_DONT_SYNC, STATX_INO, &stx) != 0)
        return -errno;
    fs_dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    return 0;
}

void fs_stop(void)
{
    if (!loop_running)
        return;
    fuse_session_exit(session);
    /* Again until it ends: the signal may come just before the loop waits. */
    for (;;) {
        struct timespec until;
        pthread_kill(loop_thread, SIGUSR2);
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += 100 * 1000000L;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec++;
            until.tv_nsec -= 1000000000L;
        }
        if (pthread_timedjoin_np(loop_thread, NULL, &until) == 0)
            break;
    }
    loop_running = 0;
}

void fs_close_all(void)
{
    for (;;) {
        pthread_mutex_lock(&handles_lock);
        struct handle *h = handles;
        pthread_mutex_unlock(&handles_lock);
        if (!h)
            break;
        close_handle(h);
    }
}

void fs_destroy(void)
{
    /* Files left open (a driver call that did not end) may still be woken. */
    pthread_mutex_lock(&notify_lock);
    notify_off = 1;
    pthread_mutex_unlock(&notify_lock);
    if (session)
        fuse_session_destroy(session);
    else if (fuse_fd >= 0)
        close(fuse_fd);
    session = NULL;
    fuse_fd = -1;
    for (size_t i = 0; i < inode_count; i++) {
        free(inodes[i].name);
        free(inodes[i].path);
    }
    free(inodes);
    inodes = NULL;
    inode_count = inode_cap = 0;
}

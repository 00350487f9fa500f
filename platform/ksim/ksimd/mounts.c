/* The daemon's mount namespace: private, with a tmpfs over /dev and over
 * /sys/class into which the real entries are bound back and the daemon's
 * nodes and class folders are bound from its FUSE mount. Nothing of it is
 * seen outside the namespace. */
#define _GNU_SOURCE
#include "ksimd.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

struct names {
    char **name;
    int count;
    int failed;
};

/* Filled by ns_mask() and read again by ns_add_files(), so the names hidden and the names added
   are the same. ns_free() drops them. */
static struct names nodes, folders, classes; /* folders: the top ones of nodes in subfolders */

int ns_enter(void)
{
    if (unshare(CLONE_NEWNS) != 0) {
        ksimd_log("cannot make a mount namespace of its own: %s (needs root)", strerror(errno));
        return -1;
    }
    /* A new namespace copies the mounts together with their sharing. Where the root is shared, as
       is common, the tmpfs mounts below would otherwise spread back to the rest of the machine. */
    if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0) {
        ksimd_log("cannot make the mounts private: %s", strerror(errno));
        return -1;
    }
    return 0;
}

static int add_name(struct names *n, const char *name)
{
    /* The grown array is stored before the copy is made, and the count rises only if strdup()
       succeeded. After a failure free_names() can still free the list. */
    char **grown = realloc(n->name, (size_t)(n->count + 1) * sizeof *grown);
    if (!grown)
        return -1;
    n->name = grown;
    n->name[n->count] = strdup(name);
    return n->name[n->count] ? (n->count++, 0) : -1;
}

static int add_class(void *ctx, const char *name, unsigned mode)
{
    struct names *n = ctx;
    n->failed = add_name(n, name) != 0;
    return n->failed;
}

static void free_names(struct names *n)
{
    for (int i = 0; i < n->count; i++)
        free(n->name[i]);
    free(n->name);
    n->name = NULL;
    n->count = 0;
}

void ns_free(void)
{
    free_names(&nodes);
    free_names(&folders);
    free_names(&classes);
}

static int named(const struct names *n, const char *name)
{
    for (int i = 0; i < n->count; i++)
        if (!strcmp(n->name[i], name))
            return 1;
    return 0;
}

static int collect_names(void)
{
    char name[256];
    for (int i = 0; ksim_devnode_get(i, name, sizeof name, NULL, NULL) == 0; i++) {
        /* For "snd/x" the list of nodes gets the full name, and cutting at the slash then gives
           "snd" for folders, entered once however many nodes share it. add_name() copies, so the
           cut does not reach the stored name. */
        char *slash = strchr(name, '/');
        if (add_name(&nodes, name) != 0)
            return -1;
        /* The machine's own folder of that name ("snd") is covered whole. */
        if (slash) {
            *slash = 0;
            if (!named(&folders, name) && add_name(&folders, name) != 0)
                return -1;
        }
    }
    return ksim_sysfs_list("class", add_class, &classes) != 0 || classes.failed ? -1 : 0;
}

/* An empty file serves as the mount point, since a bind needs an existing target. O_EXCL makes a
   name that is already there an error. */
static int make_file(const char *path)
{
    int fd = open(path, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    close(fd);
    return 0;
}

/* The folders above path, made in the new /dev as needed. */
static int make_parents(const char *path)
{
    char dir[PATH_MAX];
    snprintf(dir, sizeof dir, "%s", path);
    /* For "/dev/snd/x" this tries "/dev", which exists, then makes "/dev/snd". The last part is
       left to make_file(). */
    for (char *p = strchr(dir + 1, '/'); p; p = strchr(p + 1, '/')) {
        *p = 0;
        if (mkdir(dir, 0755) != 0 && errno != EEXIST)
            return -1;
        *p = '/';
    }
    return 0;
}

/* MS_REC brings along whatever is mounted inside the folder, which a plain bind would leave out. */
static int bind_over(const char *from, const char *to)
{
    return mount(from, to, NULL, MS_BIND | MS_REC, NULL);
}

/* A tmpfs over folder with its entries bound back, except those in skip
 * and skip_too (may be NULL). */
static int mask_folder(const char *folder, unsigned long flags, const struct names *skip,
                       const struct names *skip_too)
{
    char from[PATH_MAX], to[PATH_MAX], target[PATH_MAX];
    /* Opened before the tmpfs covers the folder. The descriptor goes on reaching the real entries,
       while the path leads to the tmpfs from then on. */
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct dirent *e;
    struct stat st;
    DIR *d;

    if (fd < 0) {
        ksimd_log("cannot open %s: %s", folder, strerror(errno));
        return -1;
    }
    /* closedir() closes the descriptor it was given, so the listing gets a duplicate and fd stays
       usable for the lookups in the loop. */
    d = fdopendir(dup(fd));
    if (!d || mount("tmpfs", folder, "tmpfs", flags, "mode=755") != 0) {
        ksimd_log("cannot mount a tmpfs over %s: %s", folder, strerror(errno));
        if (d)
            closedir(d);
        close(fd);
        return -1;
    }
    while ((e = readdir(d))) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..") || named(skip, e->d_name) ||
            (skip_too && named(skip_too, e->d_name)))
            continue;
        if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        /* The real entry is hidden under the tmpfs, so the bind's source is named through the open
           descriptor. */
        snprintf(from, sizeof from, "/proc/self/fd/%d/%s", fd, e->d_name);
        snprintf(to, sizeof to, "%s/%s", folder, e->d_name);
        int rc;
        if (S_ISLNK(st.st_mode)) {
            /* A link is made anew because a bind mount would follow it to its target. readlinkat()
               adds no ending zero, so one byte is kept free for it. */
            ssize_t n = readlinkat(fd, e->d_name, target, sizeof target - 1);
            rc = n < 0 ? -1 : 0;
            if (!rc) {
                target[n] = 0;
                rc = symlink(target, to);
            }
        } else if (S_ISDIR(st.st_mode)) {
            rc = mkdir(to, st.st_mode & 07777);
            rc = rc ? rc : bind_over(from, to);
        } else {
            rc = make_file(to);
            rc = rc ? rc : bind_over(from, to);
        }
        /* One entry that cannot be brought back is logged and the others go on, so the function
           still gives 0. */
        if (rc != 0)
            ksimd_log("cannot bind %s back: %s", to, strerror(errno));
    }
    closedir(d);
    close(fd);
    return 0;
}

int ns_mask(void)
{
    /* Must run after ns_enter(), or the mounts would cover the machine's own /dev and /sys/class. */
    if (collect_names() != 0) {
        ksimd_log("out of memory");
        return -1;
    }
    if (mask_folder("/dev", MS_NOSUID, &nodes, &folders) != 0)
        return -1;
    if (mask_folder("/sys/class", MS_NOSUID | MS_NODEV | MS_NOEXEC, &classes, NULL) != 0)
        return -1;
    /* Made once /dev is covered, so the folder lies in the tmpfs and not in the machine's /dev. */
    if (mkdir(KSIMD_STAGE, 0700) != 0) {
        ksimd_log("cannot make %s: %s", KSIMD_STAGE, strerror(errno));
        return -1;
    }
    return 0;
}

int ns_add_files(const char *stage)
{
    char from[PATH_MAX], to[PATH_MAX];
    int rc = 0;

    /* The first failure ends both loops, but the stage is still taken away below and the error is
       kept in rc. */
    for (int i = 0; i < nodes.count && !rc; i++) {
        snprintf(from, sizeof from, "%s/dev/%s", stage, nodes.name[i]);
        snprintf(to, sizeof to, "/dev/%s", nodes.name[i]);
        rc = make_parents(to);
        rc = rc ? rc : make_file(to);
        rc = rc ? rc : bind_over(from, to);
        if (rc)
            ksimd_log("cannot make %s: %s", to, strerror(errno));
    }
    for (int i = 0; i < classes.count && !rc; i++) {
        snprintf(from, sizeof from, "%s/class/%s", stage, classes.name[i]);
        snprintf(to, sizeof to, "/sys/class/%s", classes.name[i]);
        /* mask_folder() left these names out, so there is no real class folder in the way. */
        rc = mkdir(to, 0755);
        rc = rc ? rc : bind_over(from, to);
        if (rc)
            ksimd_log("cannot make %s: %s", to, strerror(errno));
    }
    /* The stage goes; the binds keep the connection. /sys/class is read-only
     * as sysfs is. */
    if (umount2(stage, MNT_DETACH) != 0 || rmdir(stage) != 0) {
        ksimd_log("cannot remove %s: %s", stage, strerror(errno));
        rc = -1;
    }
    /* Comes last because the class folders above need a writable tmpfs. With MS_BIND the remount
       changes this mount's flags alone, and the other flags are given again so that they are not
       dropped. */
    if (!rc && mount(NULL, "/sys/class", NULL, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
                     NULL) != 0) {
        ksimd_log("cannot make /sys/class read-only: %s", strerror(errno));
        rc = -1;
    }
    return rc;
}

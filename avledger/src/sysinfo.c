/* Status-board client. Keys come from outside text (instance names,
 * interface names, ids), so every key is checked and the board is walked one
 * folder at a time without following symbolic links. */
#define _GNU_SOURCE
#include "sysinfo.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#define MAX_PATH_LEN 254
#define DEFAULT_ROOT "/tmp/sysinfo"

static char board_root[4096];
static pthread_once_t root_once = PTHREAD_ONCE_INIT;

static void find_root(void)
{
    const char *env = getenv("SYSINFO_PROFILE");
    const char *root = (env && *env) ? env : DEFAULT_ROOT;
    size_t len = strlen(root);
    if (len >= sizeof(board_root))
        len = 0; /* unusable: every key is then refused as too long */
    memcpy(board_root, root, len);
    board_root[len] = '\0';
}

static const char *root_path(void)
{
    pthread_once(&root_once, find_root);
    return board_root;
}

/* A relative path of non-empty components other than "." and "..", short
 * enough that root + '/' + key fits the limit. A long key is refused rather
 * than cut, since a cut key names another entry. */
static int key_valid(const char *key, int allow_empty)
{
    if (!key)
        return 0;
    const char *root = root_path();
    if (!*root)
        return 0;
    if (!*key)
        return allow_empty && strlen(root) <= MAX_PATH_LEN;
    if (strlen(root) + 1 + strlen(key) > MAX_PATH_LEN)
        return 0;
    const char *p = key;
    for (;;) {
        const char *slash = strchr(p, '/');
        size_t len = slash ? (size_t)(slash - p) : strlen(p);
        if (len == 0)
            return 0; /* absolute, doubled or trailing '/' */
        if ((len == 1 && p[0] == '.') || (len == 2 && p[0] == '.' && p[1] == '.'))
            return 0;
        if (!slash)
            return 1;
        p = slash + 1;
    }
}

/* Creates the folders leading to the root, like mkdir -p; their modes are
 * not touched. */
static int make_root(const char *root)
{
    char path[MAX_PATH_LEN + 1];
    size_t len = strlen(root);
    if (len > MAX_PATH_LEN)
        return 0;
    memcpy(path, root, len + 1);
    for (size_t i = 1; i <= len; i++) {
        if (path[i] != '/' && path[i] != '\0')
            continue;
        char saved = path[i];
        path[i] = '\0';
        if (mkdir(path, 0777) != 0 && errno != EEXIST)
            return 0;
        path[i] = saved;
    }
    return 1;
}

/* Opens the folder that holds the key's last component, creating missing
 * folders when asked; *leaf points at that component inside `key`. */
static int open_parent(const char *key, int create, const char **leaf)
{
    const char *root = root_path();
    if (create && !make_root(root))
        return -1;
    int fd = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    /* Other programs, running as other users, write the board too. A folder
     * another user owns cannot be chmod'ed; it was made 0777 by its owner. */
    if (create)
        (void)fchmod(fd, 0777);

    const char *p = key;
    const char *slash;
    while ((slash = strchr(p, '/')) != NULL) {
        char name[MAX_PATH_LEN + 1];
        size_t len = (size_t)(slash - p);
        memcpy(name, p, len);
        name[len] = '\0';
        if (create && mkdirat(fd, name, 0777) != 0 && errno != EEXIST)
            goto err_close;
        int sub = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0)
            goto err_close;
        close(fd);
        fd = sub;
        if (create)
            (void)fchmod(fd, 0777);
        p = slash + 1;
    }
    *leaf = p;
    return fd;

err_close:
    close(fd);
    return -1;
}

/* Only regular files are keys: a folder would report a bogus length and a
 * FIFO would block. Opened with O_NONBLOCK for that check, then cleared. */
static int open_key_file(int dir, const char *leaf, int flags)
{
    int fd = openat(dir, leaf, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fcntl(fd, F_SETFL, flags & O_APPEND) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static int lock_file(int fd)
{
    int rc;
    do
        rc = flock(fd, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    return rc == 0;
}

/* A key's file under an exclusive lock. A writer empties it only under the
 * lock, so a reader never sees half a value. */
static FILE *open_locked(const char *key, int write)
{
    const char *leaf;
    if (!key_valid(key, 0))
        return NULL;
    int dir = open_parent(key, write, &leaf);
    if (dir < 0)
        return NULL;
    int fd = open_key_file(dir, leaf, write ? O_WRONLY | O_APPEND | O_CREAT : O_RDONLY);
    close(dir);
    if (fd < 0)
        return NULL;
    if (!lock_file(fd))
        goto err_close;
    if (write && (ftruncate(fd, 0) != 0 || fchmod(fd, 0666) != 0))
        goto err_unlock;
    FILE *f = fdopen(fd, write ? "a" : "r");
    if (!f)
        goto err_unlock;
    return f;

err_unlock:
    flock(fd, LOCK_UN);
err_close:
    close(fd);
    return NULL;
}

FILE *sysinfo_open_write(const char *key)
{
    return open_locked(key, 1);
}

FILE *sysinfo_open_read(const char *key)
{
    return open_locked(key, 0);
}

int sysinfo_close(FILE *stream)
{
    if (!stream)
        return EOF;
    int flushed = fflush(stream);
    flock(fileno(stream), LOCK_UN);
    int rc = fclose(stream);
    return flushed != 0 ? EOF : rc;
}

static char *copy_default(const char *def)
{
    return def ? strdup(def) : NULL;
}

char *sysinfo_get_string(const char *key, const char *def)
{
    FILE *f = sysinfo_open_read(key);
    if (!f)
        return copy_default(def);
    char *text = NULL;
    if (fseek(f, 0, SEEK_END) != 0)
        goto fail;
    long length = ftell(f);
    if (length < 0 || fseek(f, 0, SEEK_SET) != 0)
        goto fail;
    text = malloc((size_t)length + 1);
    if (!text)
        goto fail;
    if (fread(text, 1, (size_t)length, f) != (size_t)length)
        goto fail;
    text[length] = '\0';
    sysinfo_close(f);
    return text;

fail:
    free(text);
    sysinfo_close(f);
    return copy_default(def);
}

int sysinfo_get_format(const char *key, const char *format, ...)
{
    FILE *f = sysinfo_open_read(key);
    if (!f)
        return 0;
    va_list args;
    va_start(args, format);
    int rc = vfscanf(f, format, args);
    va_end(args);
    sysinfo_close(f);
    return rc;
}

int sysinfo_set_string(const char *key, const char *text)
{
    if (!text)
        return 0;
    FILE *f = sysinfo_open_write(key);
    if (!f)
        return 0;
    size_t len = strlen(text);
    int ok = fwrite(text, 1, len, f) == len;
    /* Bytes still buffered are written by the close. */
    if (sysinfo_close(f) != 0)
        ok = 0;
    return ok;
}

int sysinfo_set_integer(const char *key, long value)
{
    char text[32];
    snprintf(text, sizeof(text), "%ld", value);
    return sysinfo_set_string(key, text);
}

int sysinfo_set_format(const char *key, const char *format, ...)
{
    FILE *f = sysinfo_open_write(key);
    if (!f)
        return 0;
    va_list args;
    va_start(args, format);
    int ok = vfprintf(f, format, args) >= 0;
    va_end(args);
    if (sysinfo_close(f) != 0)
        ok = 0;
    return ok;
}

/* Depth first, deepest entries first; symbolic links are removed, never
 * followed. `follow` is set only for the root itself. */
static int remove_entry(int dir, const char *name, int follow)
{
    struct stat st;
    if (fstatat(dir, name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
        return 0;
    if (!S_ISDIR(st.st_mode))
        return unlinkat(dir, name, 0) == 0;

    int fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0)
        return 0;
    DIR *d = fdopendir(fd);
    if (!d) {
        close(fd);
        return 0;
    }
    int ok = 1;
    struct dirent *entry;
    while (ok && (entry = readdir(d)) != NULL) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        ok = remove_entry(fd, entry->d_name, 0);
    }
    closedir(d);
    return ok && unlinkat(dir, name, AT_REMOVEDIR) == 0;
}

int sysinfo_remove(const char *key)
{
    if (!key_valid(key, 1))
        return 0;
    if (!*key)
        return remove_entry(AT_FDCWD, root_path(), 1);
    const char *leaf;
    int dir = open_parent(key, 0, &leaf);
    if (dir < 0)
        return 0;
    int ok = remove_entry(dir, leaf, 0);
    close(dir);
    return ok;
}

int sysinfo_list(const char *key)
{
    if (!key_valid(key, 1))
        return 0;
    int fd;
    if (!*key) {
        fd = open(root_path(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else {
        const char *leaf;
        int dir = open_parent(key, 0, &leaf);
        if (dir < 0)
            return 0;
        fd = openat(dir, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(dir);
    }
    if (fd < 0)
        return 0;
    DIR *d = fdopendir(fd);
    if (!d) {
        close(fd);
        return 0;
    }
    struct dirent *entry;
    while ((entry = readdir(d)) != NULL) {
        if (entry->d_type != DT_DIR)
            continue;
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        printf("%s\n", entry->d_name);
    }
    fflush(stdout);
    closedir(d);
    return 1;
}

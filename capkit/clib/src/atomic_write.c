/* Unique names and the file writer that replaces its target in one rename. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "clib/file.h"
#include "clib/mem.h"
#include "clib/random.h"
#include "clib/util.h"

#define NAME_LETTERS 8
#define NAME_ATTEMPTS 100

char *random_letters(char *array, size_t n)
{
    if (!array)
        return NULL;
    Random *random = random_default();
    for (size_t i = 0; i < n; i++) {
        int32_t r = random_next_int(random, 52);
        array[i] = (char)(r < 26 ? 'a' + r : 'A' + r - 26);
    }
    array[n] = '\0';
    return array;
}

bool make_unique_name(char *path, size_t length, size_t n)
{
    if (!path)
        return false;
    for (int attempt = 0; attempt < NAME_ATTEMPTS; attempt++) {
        random_letters(path + length, n);
        if (path_is_missing(path))
            return true;
    }
    return false;
}

/* A new temporary file next to the target (O_EXCL: never one that exists). */
static int create_temporary(char *name, size_t length)
{
    for (int attempt = 0; attempt < NAME_ATTEMPTS; attempt++) {
        if (!make_unique_name(name, length, NAME_LETTERS))
            return -1;
        int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

/* The stdio kind writes through our own descriptor so that the flush and
 * the close, where a full disk shows, are checked. */
static bool write_stdio(int fd, const char *name, const char *path, FileWriter writer, void *user)
{
    FILE *file = fdopen(fd, "w");
    if (!file) {
        close(fd);
        return false;
    }
    Stream *s = stream_open_stdio(file, name);
    bool ok = s && writer(s, path, user);
    stream_detach(s);
    stream_delete(s);
    ok = fflush(file) == 0 && ok;
    ok = fclose(file) == 0 && ok;
    return ok;
}

static bool write_kind(int fd, const char *name, const char *path, FileWriter writer, void *user,
                       const StreamOps *kind)
{
    close(fd);
    Stream *s = stream_open(name, "w", kind);
    if (!s)
        return false;
    bool ok = writer(s, path, user);
    ok = stream_flush(s) && ok;
    stream_delete(s);
    return ok;
}

bool file_write_atomic(const char *path, FileWriter writer, void *user, const StreamOps *kind)
{
    if (!path || !*path || !writer)
        return false;
    char *name = path_dir_dup(path, NAME_LETTERS);
    if (!name)
        return false;
    size_t length = strlen(name);
    bool ok = false;
    if (length > 0 && !mkdir_p(name))
        goto out;
    int fd = create_temporary(name, length);
    if (fd < 0)
        goto out;
    if (!kind || kind == &stream_stdio_ops)
        ok = write_stdio(fd, name, path, writer, user);
    else
        ok = write_kind(fd, name, path, writer, user, kind);
    if (!ok) {
        file_remove(name);
        goto out;
    }
    /* One rename replaces the target: there is no moment without it. */
    trace_debug("Renaming %s into %s\n", name, path);
    ok = file_rename(name, path);
out:
    mem_free(name);
    return ok;
}

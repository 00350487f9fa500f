/* Path tests, file and directory changes, the terminal's size. */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "clib/file.h"
#include "clib/mem.h"
#include "clib/str.h"

/* Asks the system about paths and changes files and directories, mostly reducing the outcome to a
   bool. The existence, type and size queries use stat, which follows symbolic links, so a link is
   judged by its target. mkdir_p is built on dir_create, and file_can_open uses path_dir_dup to
   find the directory to test. */
static bool stat_of(const char *path, struct stat *st)
{
    return path && stat(path, st) == 0;
}

bool path_exists(const char *path)
{
    struct stat st;
    return stat_of(path, &st);
}

bool path_is_missing(const char *path)
{
    struct stat st;
    if (!path)
        return false;
    /* Not the opposite of path_exists: when stat fails for another reason, such as EACCES, both
       return false. ENOTDIR means that a leading component is not a directory. */
    return stat(path, &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

bool path_is_file(const char *path)
{
    struct stat st;
    return stat_of(path, &st) && S_ISREG(st.st_mode);
}

bool path_is_dir(const char *path)
{
    struct stat st;
    return stat_of(path, &st) && S_ISDIR(st.st_mode);
}

bool path_is_absolute(const char *path)
{
    return path && path[0] == '/';
}

bool path_is_separator(int c)
{
    return c == '/';
}

long path_first_separator(const char *path)
{
    return str_index_of(path, '/');
}

const char *path_basename(const char *path)
{
    if (!path)
        return NULL;
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

char *path_dir_dup(const char *path, size_t extra)
{
    if (!path)
        return NULL;
    const char *slash = strrchr(path, '/');
    /* Keeps the slash: "a/b.txt" with extra 5 gives "a/" in a block of 2 + 5 + 1 = 8 bytes.
       Without a slash the result is an empty string. The caller releases it with mem_free. */
    size_t length = slash ? (size_t)(slash - path) + 1 : 0;
    /* Arranged as a subtraction so that length + extra + 1 cannot wrap. */
    if (extra > SIZE_MAX - length - 1)
        return NULL;
    char *dir = mem_alloc(length + extra + 1);
    if (!dir)
        return NULL;
    memcpy(dir, path, length);
    dir[length] = '\0';
    return dir;
}

int64_t file_size(const char *path)
{
    struct stat st;
    return stat_of(path, &st) && S_ISREG(st.st_mode) ? (int64_t)st.st_size : -1;
}

/* Opens without O_CREAT or O_TRUNC, so asking never changes the file; a
 * missing file can be made when its directory is writable. */
bool file_can_open(const char *path, const char *mode)
{
    if (!path || !mode || !strchr("rwa", mode[0]))
        return false;
    bool write = mode[0] != 'r' || strchr(mode, '+');
    bool read = mode[0] == 'r' || strchr(mode, '+');
    /* O_NONBLOCK keeps the open from waiting for the other end of a FIFO, and O_NOCTTY keeps a
       terminal from becoming the controlling one. */
    int fd = open(path, (read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
        close(fd);
        return true;
    }
    if (errno != ENOENT || mode[0] == 'r')
        return false;
    /* The extra byte leaves room for the "." written below when the path names no directory. */
    char *dir = path_dir_dup(path, 1);
    if (!dir)
        return false;
    if (!*dir)
        strcpy(dir, ".");
    bool ok = access(dir, W_OK | X_OK) == 0;
    mem_free(dir);
    return ok;
}

bool file_remove(const char *path)
{
    return path && unlink(path) == 0;
}

bool file_rename(const char *from, const char *to)
{
    return from && to && rename(from, to) == 0;
}

bool dir_create(const char *path)
{
    if (!path)
        return false;
    if (mkdir(path, 0777) == 0)
        return true;
    /* Something already there counts as success only if it is a directory, which also covers
       another process creating it first. */
    return errno == EEXIST && path_is_dir(path);
}

bool mkdir_p(const char *path)
{
    if (!path || !*path)
        return false;
    char *copy = str_dup(path);
    if (!copy)
        return false;
    size_t length = strlen(copy);
    /* Stops at one character so that "/" survives. */
    while (length > 1 && copy[length - 1] == '/')
        copy[--length] = '\0';
    bool ok = path_is_dir(copy) || dir_create(copy);
    if (!ok) {
        /* Starts at 1 to pass over a leading slash. For "/a/b/c" the loop makes "/a" and "/a/b",
           and the call after it makes the full path. */
        for (size_t i = 1; i < length; i++) {
            if (copy[i] != '/')
                continue;
            copy[i] = '\0';
            bool made = dir_create(copy);
            copy[i] = '/';
            if (!made)
                break;
        }
        ok = dir_create(copy);
    }
    mem_free(copy);
    return ok;
}

bool terminal_size(int *rows, int *columns)
{
    struct winsize size;
    /* A terminal may report zero rows or columns when its size is not known, so zeros count as
       failure. */
    if (!isatty(STDOUT_FILENO) || ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 ||
        size.ws_col == 0)
        return false;
    if (rows)
        *rows = size.ws_row;
    if (columns)
        *columns = size.ws_col;
    return true;
}

/* Port file writing and removal. */
#define _GNU_SOURCE
#include "UPnPPortFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* An empty environment value counts as unset. The text belongs to the environment or is a
   constant, so callers do not free it. */
const char *upnp_runtime_dir(void)
{
    const char *dir = getenv(UPNP_RUNTIME_DIR_ENV);
    return dir && *dir ? dir : UPNP_RUNTIME_DIR;
}

static int open_runtime_dir(int create)
{
    const char *dir = upnp_runtime_dir();
    if (create && mkdir(dir, 0755) < 0 && errno != EEXIST)
        return -1;
    /* O_NOFOLLOW makes the open fail when the directory's own name is a symbolic link. */
    return open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int upnp_port_file_write(int port)
{
    int dir = open_runtime_dir(1);
    if (dir < 0)
        return -1;
    char temp[64];
    snprintf(temp, sizeof(temp), "." UPNP_PORT_FILE ".%ld", (long)getpid());
    /* A file left over from the same process id would make the O_EXCL creation below fail. */
    unlinkat(dir, temp, 0);
    int fd = openat(dir, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        int saved = errno;
        close(dir);
        errno = saved;
        return -1;
    }
    char text[16];
    int n = snprintf(text, sizeof(text), "%d", port);
    int ok = write(fd, text, (size_t)n) == n;
    /* The close stands first in the test so that the descriptor is closed even after a failed
       write. */
    ok = close(fd) == 0 && ok;
    ok = ok && renameat(dir, temp, dir, UPNP_PORT_FILE) == 0;
    /* The cleanup below may change errno. */
    int saved = errno;
    if (!ok)
        unlinkat(dir, temp, 0);
    close(dir);
    errno = saved;
    return ok ? 0 : -1;
}

int upnp_port_file_remove(void)
{
    int dir = open_runtime_dir(0);
    if (dir < 0)
        return -1;
    int result = unlinkat(dir, UPNP_PORT_FILE, 0);
    close(dir);
    return result;
}

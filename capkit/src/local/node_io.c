/* The system side of a device node: open, ioctl and close, nothing else,
 * so that tests can put a scripted node in its place at link time. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "clib/mem.h"
#include "clib/str.h"
#include "local_backend.h"

CapkitNode *capkit_node_open(const char *path)
{
    if (!path)
        return NULL;
    CapkitNode *node = mem_alloc_zeroed(sizeof(*node));
    if (!node)
        return NULL;
    int fd;
    do
        fd = open(path, O_RDWR | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        mem_free(node);
        return NULL;
    }
    node->fd = fd;
    const char *name = str_starts_with(path, "/dev/") ? path + 5 : path;
    snprintf(node->name, sizeof(node->name), "%s", name);
    return node;
}

void capkit_node_close(CapkitNode *node)
{
    if (!node)
        return;
    close(node->fd);
    mem_free(node);
}

bool capkit_node_ioctl(CapkitNode *node, unsigned long request, void *record)
{
    if (!node)
        return false;
    return ioctl(node->fd, request, record) >= 0;
}

int capkit_node_get_fd(CapkitNode *node)
{
    return node ? node->fd : -1;
}

const char *capkit_node_get_name(CapkitNode *node)
{
    return node ? node->name : NULL;
}

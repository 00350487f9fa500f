/* For the black-box clients: the lowest-numbered node of a kind ("morvaneaudio",
 * "morvaneboard") in /sys/class/merlin, its name into name. 0 or -1. */
#ifndef MERLIN_TESTS_CLASS_NODE_H
#define MERLIN_TESTS_CLASS_NODE_H

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int first_class_node(const char *kind, char *name, size_t size)
{
    DIR *d = opendir("/sys/class/merlin");
    struct dirent *e;
    size_t len = strlen(kind);
    long best = -1;

    if (!d)
        return -1;
    while ((e = readdir(d))) {
        char *end;
        long n;
        if (strncmp(e->d_name, kind, len))
            continue;
        n = strtol(e->d_name + len, &end, 10);
        if (*end || end == e->d_name + len)
            continue;
        if (best < 0 || n < best)
            best = n;
    }
    closedir(d);
    if (best < 0)
        return -1;
    snprintf(name, size, "%s%ld", kind, best);
    return 0;
}

/* That node opened read-write, its name into name; the descriptor, or -1
 * with the reason on stderr. */
static int open_class_node(const char *kind, char *name, size_t size)
{
    char path[96];
    int fd;

    if (first_class_node(kind, name, size)) {
        fprintf(stderr, "no %s node in /sys/class/merlin\n", kind);
        return -1;
    }
    snprintf(path, sizeof path, "/dev/%s", name);
    fd = open(path, O_RDWR);
    if (fd < 0)
        fprintf(stderr, "open %s: %s\n", path, strerror(errno));
    return fd;
}

#endif

/* A program upgrading a card's FPGA as a maintenance tool would: the first
 * board node found in /sys/class/merlin, its status, the upgrade start and
 * the progress requests until the upgrade has ended. Prints what it saw;
 * exits 1 when a request fails or the bytes written go down or off steps
 * of 8 before the end. */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "class_node.h"
#include "kestrel_ioctl.h"

#define POLL_NS 5000000L
#define POLLS_MAX 120000 /* ten minutes */

int main(void)
{
    char name[64];
    uint32_t status = 0, started = 0, last = 0;
    KestrelUpgradeProgress p = { 0 };
    struct timespec pause = { 0, POLL_NS };
    int fd, ordered = 1, steps = 0;

    fd = open_class_node("morvaneboard", name, sizeof name);
    if (fd < 0)
        return 1;
    if (ioctl(fd, KESTREL_IOC_GET_BOARD_STATUS, &status) < 0) {
        fprintf(stderr, "status: %s\n", strerror(errno));
        return 1;
    }
    printf("node %s status %u\n", name, status);
    if (ioctl(fd, KESTREL_IOC_UPGRADE_START, &started) < 0) {
        fprintf(stderr, "start: %s\n", strerror(errno));
        return 1;
    }
    printf("started\n");
    for (int i = 0; i < POLLS_MAX; i++) {
        if (ioctl(fd, KESTREL_IOC_UPGRADE_PROGRESS, &p) < 0) {
            fprintf(stderr, "progress: %s\n", strerror(errno));
            return 1;
        }
        if (p.written != last) {
            steps++;
            if (p.written < last || (p.written != p.total && p.written % 8))
                ordered = 0;
            last = p.written;
        }
        if (!(p.status & 8))
            break;
        nanosleep(&pause, NULL);
    }
    printf("end status %u written %u total %u steps %d %s\n", p.status, p.written, p.total, steps,
           ordered ? "ordered" : "disordered");
    close(fd);
    return ordered ? 0 : 1;
}

/* A program reading a card's first audio node as an application would:
 * the node found in /sys/class/merlin, the start request and the reads on
 * one thread. Prints the node and, per channel, the tone's frequency (zero
 * crossings) and level (dBFS from the RMS); exits 1 on any failure. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "class_node.h"
#include "kestrel_ioctl.h"

#define RATE 48000
#define FRAMES (RATE / 2)
#define SKIP_BYTES 8192 /* pages written while the codec was being programmed */

static int read_all(int fd, uint8_t *buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, buf + got, n - got);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            fprintf(stderr, "read: %s\n", strerror(errno));
            return -1;
        }
        if (r == 0) {
            fprintf(stderr, "read: no data\n");
            return -1;
        }
        got += (size_t)r;
    }
    return 0;
}

int main(void)
{
    static uint8_t data[FRAMES * 4], skip[SKIP_BYTES];
    KestrelAudioFormat format = { 2, RATE, 3 };
    char node[64];
    int fd;

    fd = open_class_node("morvaneaudio", node, sizeof node);
    if (fd < 0)
        return 1;
    if (ioctl(fd, KESTREL_IOC_AUDIO_START, &format) != 0) {
        fprintf(stderr, "start: %s\n", strerror(errno));
        return 1;
    }
    if (read_all(fd, skip, sizeof skip) || read_all(fd, data, sizeof data))
        return 1;
    printf("node %s\n", node);
    for (int ch = 0; ch < 2; ch++) {
        double sum = 0, prev = 0;
        long crossings = 0;
        for (long f = 0; f < FRAMES; f++) {
            const uint8_t *p = data + (f * 2 + ch) * 2;
            double x = (int16_t)(p[0] | p[1] << 8) / 32768.0;
            sum += x * x;
            if (f && ((prev < 0) != (x < 0)))
                crossings++;
            prev = x;
        }
        printf("channel %d freq=%.1f level=%.2f\n", ch, crossings / 2.0 * RATE / FRAMES,
               20 * log10(sqrt(sum / FRAMES) * sqrt(2.0) + 1e-12));
    }
    if (ioctl(fd, KESTREL_IOC_AUDIO_STOP, 0) != 0) {
        fprintf(stderr, "stop: %s\n", strerror(errno));
        return 1;
    }
    close(fd);
    return 0;
}

/* An ALSA program on a card's capture device through alsa-lib, 16-bit
 * stereo at 48 kHz, one check an argument:
 *   block     opened blocking: one second read in reads of 100 ms, each of
 *             which must return all it asked for (no -EAGAIN);
 *   nonblock  opened SND_PCM_NONBLOCK: one second read as it comes, with
 *             -EAGAIN while nothing is ready;
 *   seek      after 100 ms read, snd_pcm_rewind and snd_pcm_forward say how
 *             far they moved, and a read after a rewind gives the frames
 *             read before again;
 *   poll      opened SND_PCM_NONBLOCK: one second read a period at a time,
 *             each read after snd_pcm_wait, which must end because a period
 *             came and leave the whole period to read. A wait that timed
 *             out also returns 1 (the kernel polls once more at the
 *             deadline), so each has a long timeout (10 s) and must end
 *             within a period and a margin (3 s) that a loaded machine
 *             keeps well inside: a wake-up that never comes waits it out.
 * Prints "CHECK: ok ..." or "CHECK: FAILED ..." per check; exits 1 on a
 * failure. */
#include <alsa/asoundlib.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define RATE 48000
#define CHUNK (RATE / 10)
#define BUFFER_FRAMES 65536 /* 256 KB: no overrun while the moves run */

static snd_pcm_t *open_pcm(const char *device, int mode)
{
    snd_pcm_t *pcm;
    snd_pcm_hw_params_t *hw;
    snd_pcm_uframes_t buffer = BUFFER_FRAMES;
    int err = snd_pcm_open(&pcm, device, SND_PCM_STREAM_CAPTURE, mode);

    if (err < 0) {
        fprintf(stderr, "open %s: %s\n", device, snd_strerror(err));
        return NULL;
    }
    snd_pcm_hw_params_alloca(&hw);
    if ((err = snd_pcm_hw_params_any(pcm, hw)) < 0 ||
        (err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
        (err = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE)) < 0 ||
        (err = snd_pcm_hw_params_set_channels(pcm, hw, 2)) < 0 ||
        (err = snd_pcm_hw_params_set_rate(pcm, hw, RATE, 0)) < 0 ||
        (err = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer)) < 0 ||
        (err = snd_pcm_hw_params(pcm, hw)) < 0 || (err = snd_pcm_prepare(pcm)) < 0) {
        fprintf(stderr, "set up %s: %s\n", device, snd_strerror(err));
        snd_pcm_close(pcm);
        return NULL;
    }
    return pcm;
}

static int check_block(const char *device)
{
    static int16_t buf[CHUNK * 2];
    snd_pcm_t *pcm = open_pcm(device, 0);
    long total = 0;

    if (!pcm)
        return 1;
    for (int i = 0; i < 10; i++) {
        snd_pcm_sframes_t n = snd_pcm_readi(pcm, buf, CHUNK);
        if (n != CHUNK) {
            printf("block: FAILED read %d gave %ld (%s)\n", i, (long)n, n < 0 ? snd_strerror((int)n) : "short");
            snd_pcm_close(pcm);
            return 1;
        }
        total += n;
    }
    snd_pcm_close(pcm);
    printf("block: ok frames=%ld\n", total);
    return 0;
}

static int check_nonblock(const char *device)
{
    static int16_t buf[CHUNK * 2];
    snd_pcm_t *pcm = open_pcm(device, SND_PCM_NONBLOCK);
    long total = 0, eagain = 0;

    if (!pcm)
        return 1;
    while (total < RATE) {
        snd_pcm_sframes_t n = snd_pcm_readi(pcm, buf, CHUNK);
        if (n == -EAGAIN) {
            eagain++;
            snd_pcm_wait(pcm, 100);
            continue;
        }
        if (n < 0) {
            printf("nonblock: FAILED read gave %s\n", snd_strerror((int)n));
            snd_pcm_close(pcm);
            return 1;
        }
        total += n;
    }
    snd_pcm_close(pcm);
    if (!eagain) {
        printf("nonblock: FAILED no -EAGAIN in %ld frames\n", total);
        return 1;
    }
    printf("nonblock: ok frames=%ld eagain=%ld\n", total, eagain);
    return 0;
}

static int check_seek(const char *device)
{
    static int16_t first[CHUNK * 2], again[1000 * 2];
    snd_pcm_t *pcm = open_pcm(device, 0);
    snd_pcm_sframes_t n;
    int bad = 0;

    if (!pcm)
        return 1;
    n = snd_pcm_readi(pcm, first, CHUNK);
    if (n != CHUNK) {
        printf("seek: FAILED first read gave %ld\n", (long)n);
        snd_pcm_close(pcm);
        return 1;
    }
    /* The 1000 frames just read are still in the buffer, so these moves
     * go all the way; forward goes no further than what was captured. */
    struct {
        const char *what;
        int back;
        snd_pcm_uframes_t asked;
        snd_pcm_sframes_t min, max;
    } steps[] = {
        { "rewind over the last frames read", 1, 1000, 1000, 1000 },
        { "forward over them again", 0, 1000, 1000, 1000 },
        { "rewind once more", 1, 1000, 1000, 1000 },
        { "forward past all captured", 0, 4 * BUFFER_FRAMES, 1000, BUFFER_FRAMES },
    };
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; i++) {
        n = steps[i].back ? snd_pcm_rewind(pcm, steps[i].asked) : snd_pcm_forward(pcm, steps[i].asked);
        if (n < steps[i].min || n > steps[i].max) {
            printf("seek: FAILED %s: %ld of %lu frames moved, not %ld to %ld\n", steps[i].what, (long)n,
                   (unsigned long)steps[i].asked, (long)steps[i].min, (long)steps[i].max);
            bad = 1;
        }
    }
    snd_pcm_sframes_t forward = n;
    if (!bad && (n = snd_pcm_rewind(pcm, (snd_pcm_uframes_t)forward)) != forward) {
        printf("seek: FAILED rewind back over the forward: %ld of %ld frames moved\n", (long)n, (long)forward);
        bad = 1;
    }
    if (!bad) {
        n = snd_pcm_readi(pcm, again, 1000);
        if (n != 1000 || memcmp(again, first + (CHUNK - 1000) * 2, sizeof again)) {
            printf("seek: FAILED the read after the rewind is not the last 1000 frames read before (%ld)\n",
                   (long)n);
            bad = 1;
        }
    }
    snd_pcm_close(pcm);
    if (!bad)
        printf("seek: ok forward=%ld\n", (long)forward);
    return bad;
}

#define WAIT_TIMEOUT_MS 10000
#define WAIT_MARGIN_MS 3000

static long long now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static int check_poll(const char *device)
{
    static int16_t buf[BUFFER_FRAMES * 2];
    snd_pcm_t *pcm = open_pcm(device, SND_PCM_NONBLOCK);
    snd_pcm_uframes_t buffer = 0, period = 0;
    long total = 0, waits = 0;
    int err;

    if (!pcm)
        return 1;
    if ((err = snd_pcm_get_params(pcm, &buffer, &period)) < 0 || !period || period > BUFFER_FRAMES ||
        (err = snd_pcm_start(pcm)) < 0) {
        printf("poll: FAILED start (period %lu): %s\n", (unsigned long)period, snd_strerror(err));
        snd_pcm_close(pcm);
        return 1;
    }
    const long long bound_ms = (long long)period * 1000 / RATE + WAIT_MARGIN_MS;
    long long longest = 0;
    while (total < RATE) {
        long long start = now_ms();
        int w = snd_pcm_wait(pcm, WAIT_TIMEOUT_MS);
        long long took = now_ms() - start;
        waits++;
        /* (waited out, the buffer may have overrun meanwhile) */
        if (took > bound_ms) {
            printf("poll: FAILED wait %ld took %lld ms (timeout %d ms, a period %lu frames; gave %d): no wake-up "
                   "came\n",
                   waits, took, WAIT_TIMEOUT_MS, (unsigned long)period, w);
            snd_pcm_close(pcm);
            return 1;
        }
        if (w != 1) {
            printf("poll: FAILED wait %ld gave %d (%s)\n", waits, w, w < 0 ? snd_strerror(w) : "timeout");
            snd_pcm_close(pcm);
            return 1;
        }
        if (took > longest)
            longest = took;
        snd_pcm_sframes_t n = snd_pcm_readi(pcm, buf, period);
        if (n != (snd_pcm_sframes_t)period) {
            printf("poll: FAILED the read after wait %ld gave %ld of %lu frames (%s)\n", waits, (long)n,
                   (unsigned long)period, n < 0 ? snd_strerror((int)n) : "short");
            snd_pcm_close(pcm);
            return 1;
        }
        total += n;
    }
    snd_pcm_close(pcm);
    printf("poll: ok frames=%ld waits=%ld period=%lu longest=%lldms\n", total, waits, (unsigned long)period, longest);
    return 0;
}

int main(int argc, char **argv)
{
    int rc = 0;

    if (argc < 3) {
        fprintf(stderr, "usage: %s DEVICE block|nonblock|seek|poll...\n", argv[0]);
        return 2;
    }
    for (int i = 2; i < argc; i++) {
        if (!strcmp(argv[i], "block"))
            rc |= check_block(argv[1]);
        else if (!strcmp(argv[i], "nonblock"))
            rc |= check_nonblock(argv[1]);
        else if (!strcmp(argv[i], "seek"))
            rc |= check_seek(argv[1]);
        else if (!strcmp(argv[i], "poll"))
            rc |= check_poll(argv[1]);
        else {
            fprintf(stderr, "unknown check %s\n", argv[i]);
            rc = 1;
        }
        fflush(stdout);
    }
    return rc;
}

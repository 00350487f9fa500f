/* A small sound card for ksim's own ALSA tests (ksnd.c, the test module
 * "ksimsnd"): capture PCMs with a buffer the "hardware" fills on request,
 * a few mixer controls, and counters of what ALSA called. */
#ifndef KSND_H
#define KSND_H

#if defined(__KERNEL__)
#include <linux/types.h>
#else
#include <stddef.h>
#include <stdint.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct ksnd_config {
    int index;             /* snd_card_new's index (-1: the first free) */
    const char *id;        /* NULL: ALSA chooses */
    const char *shortname; /* "Test Card" when NULL */
    int pcms;              /* capture PCM devices 0..pcms-1 (1 when 0) */
    int substreams;        /* capture substreams of each (1 when 0) */
    int duplicate_device;  /* a second PCM with device 0 */
    /* The hardware description given at open. */
    uint64_t formats;
    unsigned rates;
    unsigned channels_min, channels_max;
    unsigned long buffer_bytes_max, period_bytes_min, period_bytes_max;
    unsigned periods_min, periods_max;
    unsigned info;
    unsigned byte_step;   /* period and buffer bytes in steps of this (0: none) */
    int integer_periods;
    unsigned long prealloc; /* bytes per substream; 0: none */
    /* Misbehaviour on request. */
    int fail_start;        /* trigger START returns this */
    int sleep_in_trigger;  /* trigger calls msleep(1) */
};

struct ksnd;

/* Builds the card on the PCI device (card, low-level device, PCMs with
 * preallocated buffers, controls) and registers it unless no_register;
 * on failure everything is freed and *err says why. */
struct ksnd *ksnd_create(void *pdev, const struct ksnd_config *cfg, int no_register, int *err);
int ksnd_card_number(struct ksnd *k);
int ksnd_register(struct ksnd *k);
int ksnd_disconnect(struct ksnd *k);
/* snd_card_free (waits for the last close) or snd_card_free_when_closed;
 * the handle is gone afterwards, except for ksnd_freed. */
int ksnd_free(struct ksnd *k, int wait);
/* What the free ran, in order: "pcm" (the PCMs' private_free), "ctl" (each
 * control's private_free), "lowlevel" (the device), "card" (the card's
 * private_free); "" while not freed. Kept per card number until the next
 * ksnd_create on that number. */
const char *ksnd_freed(int number);

struct ksnd_counts {
    int open, close, hw_params, hw_free, prepare, start, stop;
    int trigger_atomic;     /* trigger calls with the stream lock held and interrupts off */
    long pointer_calls;
    unsigned long last_buffer_bytes;
};
void ksnd_counts_get(struct ksnd *k, int pcm, struct ksnd_counts *out);

/* The hardware: writes frames (each starting with its 32-bit serial number
 * since the start) at the buffer position and advances it; 0 when not
 * running. Runs in any context. */
long ksnd_produce(struct ksnd *k, int pcm, unsigned long frames);
/* snd_pcm_period_elapsed from the calling context. */
void ksnd_period_elapsed(struct ksnd *k, int pcm);
/* The pointer reports an overrun from now on (until the next prepare). */
void ksnd_pointer_xrun(struct ksnd *k, int pcm);

/* A kernel thread that, every tick_ms of virtual time while the stream
 * runs and it has credit, produces frames and reports a period (one credit
 * each; credit -1 is unlimited). Stopping waits for it. */
int ksnd_thread_start(struct ksnd *k, int pcm, unsigned long frames, unsigned tick_ms, long credit);
void ksnd_thread_credit(struct ksnd *k, int pcm, long more);
void ksnd_thread_stop(struct ksnd *k, int pcm);
/* Periods the thread reported. */
long ksnd_thread_periods(struct ksnd *k, int pcm);

/* Misuse, for the checks: period_elapsed under the stream lock, stop
 * without it, period_elapsed on the substream kept from the last open. */
void ksnd_elapsed_under_lock(struct ksnd *k, int pcm);
void ksnd_stop_unlocked(struct ksnd *k, int pcm);
void ksnd_elapsed_on_kept(struct ksnd *k, int pcm);

/* Adds a second "Capture Volume" of PCM 0; snd_ctl_add's result. */
int ksnd_add_duplicate_control(struct ksnd *k);
/* private_free calls of controls so far. */
int ksnd_control_frees(void);

#ifdef __cplusplus
}
#endif

#endif

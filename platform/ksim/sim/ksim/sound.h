/* ksim's sound cards as an ALSA client sees them, for in-process tests:
 * cards, their PCM devices, a capture (or playback) stream driven through
 * hardware parameters, prepare, start, reads and stop, and the controls.
 * Plain C types only. Results are 0 or more on success and negative errno
 * values as the ALSA ioctls give them (-EBADFD (-77) for a call the stream's
 * state does not allow, -EPIPE (-32) after an overrun, -ENODEV (-19) once the
 * card was disconnected). Calls may sleep: not for interrupt context. */
#ifndef KSIM_SOUND_H
#define KSIM_SOUND_H

#if defined(__KERNEL__)
#include <linux/types.h>
#else
#include <stddef.h>
#include <stdint.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum {
    KSIM_SND_PLAYBACK = 0,
    KSIM_SND_CAPTURE = 1,
};

/* PCM states, as ALSA numbers them. */
enum {
    KSIM_SND_STATE_OPEN = 0,
    KSIM_SND_STATE_SETUP,
    KSIM_SND_STATE_PREPARED,
    KSIM_SND_STATE_RUNNING,
    KSIM_SND_STATE_XRUN,
    KSIM_SND_STATE_DRAINING,
    KSIM_SND_STATE_PAUSED,
    KSIM_SND_STATE_SUSPENDED,
    KSIM_SND_STATE_DISCONNECTED,
};

/* A few PCM format numbers (bit n of a format mask is format n). */
enum {
    KSIM_SND_FORMAT_S8 = 0,
    KSIM_SND_FORMAT_U8 = 1,
    KSIM_SND_FORMAT_S16_LE = 2,
    KSIM_SND_FORMAT_S24_LE = 6,
    KSIM_SND_FORMAT_S32_LE = 10,
};

enum { KSIM_SND_ACCESS_RW_INTERLEAVED = 3 };

/* ---- cards: every card made and not yet freed, registered or not */
struct ksim_snd_card_info {
    int number;
    char id[16];
    char driver[16];
    char shortname[32];
    char longname[80];
    char mixername[80];
    int registered;
    int disconnected;
    int open_streams;
};
int ksim_snd_card_count(void);
/* The live card holding number (a disconnected one only when no other
 * does); -ENODEV when none. */
int ksim_snd_card_get_info(int number, struct ksim_snd_card_info *out);

/* ---- PCM devices of a registered card */
/* The next device number above device (-1 to start), or -1 at the end. */
int ksim_snd_pcm_next_device(int card, int device);
struct ksim_snd_pcm_info {
    int device;
    int stream;
    char id[64];
    char name[80];
    char subname[32];
    int subdevices;
    int subdevices_avail;
};
/* -ENXIO without such a device, -ENOENT when it has no such stream. */
int ksim_snd_pcm_get_info(int card, int device, int stream, struct ksim_snd_pcm_info *out);

/* ---- streams */
struct ksim_snd_pcm;
/* Opens a free substream (-EBUSY when none); the card must be registered. */
int ksim_snd_pcm_open(int card, int device, int stream, struct ksim_snd_pcm **out);
/* Stops, frees the hardware parameters and closes; a read blocked in
 * another thread returns -EBADFD first. */
int ksim_snd_pcm_close(struct ksim_snd_pcm *s);

/* A parameter space: a mask per choice and an interval per number. */
struct ksim_snd_interval {
    unsigned min, max;
    int openmin, openmax, integer, empty;
};
struct ksim_snd_hw_params {
    uint64_t access;  /* bit per access type */
    uint64_t formats; /* bit per format number (formats up to 63) */
    struct ksim_snd_interval sample_bits, frame_bits, channels, rate, period_time, period_size, period_bytes,
        periods, buffer_time, buffer_size, buffer_bytes;
    unsigned info, msbits, rate_num, rate_den;
    unsigned long fifo_size;
};
/* The whole space (every mask bit, every interval [0, UINT_MAX]). */
void ksim_snd_hw_any(struct ksim_snd_hw_params *p);
/* Narrows an interval to one value. */
void ksim_snd_hw_set(struct ksim_snd_interval *i, unsigned value);
/* Refines p against the open stream's hardware and constraints: -EINVAL
 * when nothing in p is possible. */
int ksim_snd_pcm_hw_refine(struct ksim_snd_pcm *s, struct ksim_snd_hw_params *p);
/* Refines p, chooses one configuration in it as the kernel does (first
 * access, format, channels and rate, shortest period, longest buffer) and
 * hands it to the driver; p is left holding the chosen values. */
int ksim_snd_pcm_hw_params(struct ksim_snd_pcm *s, struct ksim_snd_hw_params *p);
int ksim_snd_pcm_hw_free(struct ksim_snd_pcm *s);
int ksim_snd_pcm_prepare(struct ksim_snd_pcm *s);
int ksim_snd_pcm_start(struct ksim_snd_pcm *s);
/* Stops at once (SNDRV_PCM_IOCTL_DROP). */
int ksim_snd_pcm_drop(struct ksim_snd_pcm *s);
/* A capture stream stops and keeps what was captured for reading. */
int ksim_snd_pcm_drain(struct ksim_snd_pcm *s);
/* Moves the application pointer back over frames read and still in the
 * buffer (rewind) or on over frames not read yet (forward), at most as far
 * as there are: the frames moved (0 for none), -EPIPE after an overrun,
 * -EBADFD in a state without a running pointer (OPEN, SETUP). */
long ksim_snd_pcm_rewind(struct ksim_snd_pcm *s, unsigned long frames);
long ksim_snd_pcm_forward(struct ksim_snd_pcm *s, unsigned long frames);
/* Reads up to frames frames of a capture stream into buf, starting a
 * prepared stream first; blocks until all came, the stream stopped, or
 * timeout_ms of virtual time passed. The frames read, or -EPIPE after an
 * overrun, -EIO when the deadline passed with none, -EBADFD when the state
 * allows no reading. */
long ksim_snd_pcm_read(struct ksim_snd_pcm *s, void *buf, unsigned long frames, int timeout_ms);

struct ksim_snd_pcm_status {
    int state;
    unsigned long hw_ptr, appl_ptr; /* frames, modulo the boundary */
    unsigned long avail;            /* captured frames not yet read */
    unsigned long avail_max;        /* the most seen since the last status */
    /* The configuration from hw_params (0 before). */
    int access, format;
    unsigned channels, rate, frame_bits;
    unsigned long period_size, buffer_size, boundary;
    unsigned periods;
    unsigned long dma_bytes;
    int readers; /* reads in progress (blocked or copying) */
    /* When the stream last started or stopped (an overrun, a drop, a
     * drain's end), in ksim's clock (ksim_clock_ns); 0 before the first
     * start. The clock the device files report times in (0 the time of
     * day, 1 monotonic, 2 monotonic raw: TTSTAMP, or sw_params). */
    long long trigger_ns;
    int tstamp_type;
};
/* Brings the hardware pointer up to date (the pointer callback) when the
 * stream runs. */
int ksim_snd_pcm_get_status(struct ksim_snd_pcm *s, struct ksim_snd_pcm_status *out);
/* TTSTAMP: the clock of the times the device file reports. */
int ksim_snd_pcm_set_tstamp_type(struct ksim_snd_pcm *s, int type);

/* ---- controls */
enum {
    KSIM_SND_CTL_IFACE_CARD = 0,
    KSIM_SND_CTL_IFACE_MIXER = 2,
    KSIM_SND_CTL_IFACE_PCM = 3,
};
enum {
    KSIM_SND_CTL_BOOLEAN = 1,
    KSIM_SND_CTL_INTEGER = 2,
    KSIM_SND_CTL_ENUMERATED = 3,
    KSIM_SND_CTL_INTEGER64 = 6,
};
enum {
    KSIM_SND_CTL_READ = 1,
    KSIM_SND_CTL_WRITE = 2,
};
struct ksim_snd_ctl_id {
    unsigned numid;
    int iface;
    unsigned device, subdevice, index;
    char name[44];
};
/* Elements (one per value of a control with a count), -ENODEV without the
 * card. */
int ksim_snd_ctl_count(int card);
/* The element at offset in the card's list (0 to count - 1). */
int ksim_snd_ctl_list(int card, int offset, struct ksim_snd_ctl_id *out);
/* The element's numid, or -ENOENT. */
int ksim_snd_ctl_find(int card, int iface, unsigned device, const char *name, unsigned index);

struct ksim_snd_ctl_info {
    struct ksim_snd_ctl_id id;
    int type;
    unsigned access;
    unsigned count; /* values */
    long long min, max, step; /* integer and 64-bit integer controls */
    unsigned items;           /* enumerated controls */
    char item_name[64];       /* the name of the item asked for */
};
/* item: the enumerated item whose name is wanted. */
int ksim_snd_ctl_get_info(int card, unsigned numid, unsigned item, struct ksim_snd_ctl_info *out);

/* Values as the control's type has them: booleans and integers in
 * integer[], 64-bit integers in integer64[], items in enumerated[]. */
struct ksim_snd_ctl_value {
    union {
        long integer[128];
        long long integer64[64];
        unsigned enumerated[128];
        unsigned char bytes[512];
    } value;
};
int ksim_snd_ctl_read(int card, unsigned numid, struct ksim_snd_ctl_value *out);
/* The put callback's result (1 when it changed something), -EPERM for a
 * read-only element. */
int ksim_snd_ctl_write(int card, unsigned numid, const struct ksim_snd_ctl_value *in);

#ifdef __cplusplus
}
#endif

#endif

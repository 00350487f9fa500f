/* PCM devices: substreams with the driver's operations, the runtime of an
 * open substream (hardware description, constraints, buffer, pointers) and
 * the calls a driver makes from its interrupt or thread. The stream lock is
 * a spinlock taken with interrupts off; trigger and pointer run under it. */
#ifndef _SOUND_PCM_H
#define _SOUND_PCM_H

#include <linux/kernel.h>
#include <linux/list.h>
#include <linux/mutex.h>
#include <linux/wait.h>
#include <linux/spinlock.h>
#include <linux/atomic.h>
#include <sound/asound.h>
#include <sound/memalloc.h>

/* Links a PCM device to its stream directions, their substreams and the runtime that each open
   substream points to. A driver states its limits in bytes and rate or format bits through
   snd_pcm_hardware and may narrow them with constraint rules, while the runtime keeps the period
   and buffer sizes in frames. The inline helpers at the end turn one unit into the other with the
   runtime's frame_bits. They follow substream->runtime without a check, so they may be called only
   while a runtime is attached and, for the conversions, once frame_bits is set. */
struct snd_card;
struct snd_pcm;
struct snd_pcm_substream;
struct ksim_snd_pcm;

/* Expands to the field itself, so it can be assigned as well as read. The substream, its runtime
   and the PCM each have a separate private_data; setting one leaves the others as they were. */
#define snd_pcm_substream_chip(substream) ((substream)->private_data)
#define snd_pcm_chip(pcm) ((pcm)->private_data)

/* Sizes here are in bytes, unlike period_size and buffer_size of the runtime, which are in frames.
   The same byte limit therefore allows fewer frames as channels or sample width grow: 65536 bytes
   hold 16384 frames of 16-bit stereo but 8192 frames of 32-bit stereo. */
struct snd_pcm_hardware {
    unsigned int info;
    u64 formats;
    unsigned int rates;
    unsigned int rate_min;
    unsigned int rate_max;
    unsigned int channels_min;
    unsigned int channels_max;
    size_t buffer_bytes_max;
    size_t period_bytes_min;
    size_t period_bytes_max;
    unsigned int periods_min;
    unsigned int periods_max;
    size_t fifo_size;
};

struct snd_pcm_ops {
    int (*open)(struct snd_pcm_substream *substream);
    int (*close)(struct snd_pcm_substream *substream);
    int (*ioctl)(struct snd_pcm_substream *substream, unsigned int cmd, void *arg);
    int (*hw_params)(struct snd_pcm_substream *substream, struct snd_pcm_hw_params *params);
    int (*hw_free)(struct snd_pcm_substream *substream);
    int (*prepare)(struct snd_pcm_substream *substream);
    int (*trigger)(struct snd_pcm_substream *substream, int cmd);
    snd_pcm_uframes_t (*pointer)(struct snd_pcm_substream *substream);
};

#define SNDRV_PCM_IOCTL1_RESET 0
#define SNDRV_PCM_IOCTL1_INFO 1
#define SNDRV_PCM_IOCTL1_CHANNEL_INFO 2
#define SNDRV_PCM_IOCTL1_GSTATE 3
#define SNDRV_PCM_IOCTL1_FIFO_SIZE 4

/* The numbers are not contiguous, as 2 is not defined here, so a table indexed by command needs a
   slot for the gap. */
#define SNDRV_PCM_TRIGGER_STOP 0
#define SNDRV_PCM_TRIGGER_START 1
#define SNDRV_PCM_TRIGGER_PAUSE_PUSH 3
#define SNDRV_PCM_TRIGGER_PAUSE_RELEASE 4
#define SNDRV_PCM_TRIGGER_SUSPEND 5
#define SNDRV_PCM_TRIGGER_RESUME 6
#define SNDRV_PCM_TRIGGER_DRAIN 7

/* What a pointer callback returns when the hardware lost its place. */
#define SNDRV_PCM_POS_XRUN ((snd_pcm_uframes_t)-1)

/* One bit for each fixed rate, in ascending order, so a set of rates is the OR of its bits. The
   top two bits are no fixed rates but flags, and code walking the rates must stop before them. */
#define SNDRV_PCM_RATE_5512 (1 << 0)
#define SNDRV_PCM_RATE_8000 (1 << 1)
#define SNDRV_PCM_RATE_11025 (1 << 2)
#define SNDRV_PCM_RATE_16000 (1 << 3)
#define SNDRV_PCM_RATE_22050 (1 << 4)
#define SNDRV_PCM_RATE_32000 (1 << 5)
#define SNDRV_PCM_RATE_44100 (1 << 6)
#define SNDRV_PCM_RATE_48000 (1 << 7)
#define SNDRV_PCM_RATE_64000 (1 << 8)
#define SNDRV_PCM_RATE_88200 (1 << 9)
#define SNDRV_PCM_RATE_96000 (1 << 10)
#define SNDRV_PCM_RATE_176400 (1 << 11)
#define SNDRV_PCM_RATE_192000 (1 << 12)
#define SNDRV_PCM_RATE_CONTINUOUS (1 << 30)
/* Unsigned because shifting a signed 1 into bit 31 overflows int; the rates field of
   snd_pcm_hardware is unsigned as well. */
#define SNDRV_PCM_RATE_KNOT (1U << 31)
#define SNDRV_PCM_RATE_8000_44100 \
    (SNDRV_PCM_RATE_8000 | SNDRV_PCM_RATE_11025 | SNDRV_PCM_RATE_16000 | SNDRV_PCM_RATE_22050 | \
     SNDRV_PCM_RATE_32000 | SNDRV_PCM_RATE_44100)
/* Each range extends the one before it: up to 44100 is bits 1 to 6 (0x7e), and adding 48000 gives
   0xfe. The 5512 bit lies below all these ranges and has to be added by hand. */
#define SNDRV_PCM_RATE_8000_48000 (SNDRV_PCM_RATE_8000_44100 | SNDRV_PCM_RATE_48000)
#define SNDRV_PCM_RATE_8000_96000 (SNDRV_PCM_RATE_8000_48000 | SNDRV_PCM_RATE_64000 | SNDRV_PCM_RATE_88200 | \
                                   SNDRV_PCM_RATE_96000)
#define SNDRV_PCM_RATE_8000_192000 (SNDRV_PCM_RATE_8000_96000 | SNDRV_PCM_RATE_176400 | SNDRV_PCM_RATE_192000)

/* Pastes the suffix onto SNDRV_PCM_FORMAT_ and shifts in 64 bits to match the u64 formats field; a
   plain int shift would break for format numbers of 31 and above. The outcome is a bit set, not a
   format number, so it must not be stored in the runtime's format. */
#define _SNDRV_PCM_FMTBIT(fmt) (1ULL << (int)SNDRV_PCM_FORMAT_##fmt)
#define SNDRV_PCM_FMTBIT_S8 _SNDRV_PCM_FMTBIT(S8)
#define SNDRV_PCM_FMTBIT_U8 _SNDRV_PCM_FMTBIT(U8)
#define SNDRV_PCM_FMTBIT_S16_LE _SNDRV_PCM_FMTBIT(S16_LE)
#define SNDRV_PCM_FMTBIT_S16_BE _SNDRV_PCM_FMTBIT(S16_BE)
#define SNDRV_PCM_FMTBIT_U16_LE _SNDRV_PCM_FMTBIT(U16_LE)
#define SNDRV_PCM_FMTBIT_U16_BE _SNDRV_PCM_FMTBIT(U16_BE)
#define SNDRV_PCM_FMTBIT_S24_LE _SNDRV_PCM_FMTBIT(S24_LE)
#define SNDRV_PCM_FMTBIT_S24_BE _SNDRV_PCM_FMTBIT(S24_BE)
#define SNDRV_PCM_FMTBIT_U24_LE _SNDRV_PCM_FMTBIT(U24_LE)
#define SNDRV_PCM_FMTBIT_U24_BE _SNDRV_PCM_FMTBIT(U24_BE)
#define SNDRV_PCM_FMTBIT_S32_LE _SNDRV_PCM_FMTBIT(S32_LE)
#define SNDRV_PCM_FMTBIT_S32_BE _SNDRV_PCM_FMTBIT(S32_BE)
#define SNDRV_PCM_FMTBIT_U32_LE _SNDRV_PCM_FMTBIT(U32_LE)
#define SNDRV_PCM_FMTBIT_U32_BE _SNDRV_PCM_FMTBIT(U32_BE)
#define SNDRV_PCM_FMTBIT_FLOAT_LE _SNDRV_PCM_FMTBIT(FLOAT_LE)
#define SNDRV_PCM_FMTBIT_FLOAT_BE _SNDRV_PCM_FMTBIT(FLOAT_BE)
#define SNDRV_PCM_FMTBIT_FLOAT64_LE _SNDRV_PCM_FMTBIT(FLOAT64_LE)
#define SNDRV_PCM_FMTBIT_FLOAT64_BE _SNDRV_PCM_FMTBIT(FLOAT64_BE)
/* The names without a suffix mean little-endian samples, which is the native order only on a
   little-endian CPU. */
#define SNDRV_PCM_FMTBIT_S16 SNDRV_PCM_FMTBIT_S16_LE
#define SNDRV_PCM_FMTBIT_S24 SNDRV_PCM_FMTBIT_S24_LE
#define SNDRV_PCM_FMTBIT_S32 SNDRV_PCM_FMTBIT_S32_LE

/* ---- constraints */

struct snd_pcm_hw_rule;
typedef int (*snd_pcm_hw_rule_func_t)(struct snd_pcm_hw_params *params, struct snd_pcm_hw_rule *rule);

/* One relation between parameters. The rule keeps the private pointer as given, so what it points
   to must live as long as the rule can run. The field name is a C++ keyword, which keeps this
   header to C sources. */
struct snd_pcm_hw_rule {
    unsigned int cond;
    int var;
    int deps[4];
    snd_pcm_hw_rule_func_t func;
    void *private;
};

/* The standard relations between parameters and those a driver adds at
 * open; more than this many rules make the open fail with -ENOMEM. */
#define KSIM_SND_HW_RULES_MAX 40

/* Both arrays are indexed by parameter number minus the first number of its kind, the same layout
   hw_param_mask and hw_param_interval use. The rules sit inside the structure, so adding one needs
   no allocation; rules_num tells how many entries are in use. */
struct snd_pcm_hw_constraints {
    struct snd_mask masks[SNDRV_PCM_HW_PARAM_LAST_MASK - SNDRV_PCM_HW_PARAM_FIRST_MASK + 1];
    struct snd_interval intervals[SNDRV_PCM_HW_PARAM_LAST_INTERVAL - SNDRV_PCM_HW_PARAM_FIRST_INTERVAL + 1];
    unsigned int rules_num;
    struct snd_pcm_hw_rule rules[KSIM_SND_HW_RULES_MAX];
};

/* ---- the runtime of an open substream */

struct snd_pcm_runtime {
    /* status */
    struct snd_pcm_substream *trigger_master;
    struct timespec trigger_tstamp; /* the last start or stop, in ksim's clock */
    snd_pcm_uframes_t avail_max;
    snd_pcm_uframes_t hw_ptr_base;      /* where the buffer's position 0 is */
    snd_pcm_uframes_t hw_ptr_interrupt; /* position at the last period boundary */
    unsigned long hw_ptr_jiffies;
    unsigned long hw_ptr_buffer_jiffies;

    /* hardware parameters */
    snd_pcm_access_t access;
    snd_pcm_format_t format;
    snd_pcm_subformat_t subformat;
    unsigned int rate;
    unsigned int channels;
    snd_pcm_uframes_t period_size;
    unsigned int periods;
    snd_pcm_uframes_t buffer_size;
    snd_pcm_uframes_t min_align;
    size_t byte_align;
    /* Bits of one frame over all channels, for example 32 for 16-bit stereo. The conversions below
       multiply and divide by it, so a zero here makes bytes_to_frames divide by zero. */
    unsigned int frame_bits;
    unsigned int sample_bits;
    unsigned int info;
    unsigned int rate_num;
    unsigned int rate_den;

    /* software parameters */
    snd_pcm_uframes_t start_threshold;
    snd_pcm_uframes_t stop_threshold;
    snd_pcm_uframes_t boundary;
    int tstamp_type; /* the clock of the records user space reads (SNDRV_PCM_TSTAMP_TYPE_*) */

    /* snd_pcm_running reads the stream state through this pointer, so it has to be set before that
       helper is used. */
    struct snd_pcm_mmap_status *status;
    struct snd_pcm_mmap_control *control;

    snd_pcm_uframes_t twake; /* frames a reader waits for */
    wait_queue_head_t sleep;
    wait_queue_head_t tsleep;

    void *private_data;
    void (*private_free)(struct snd_pcm_runtime *runtime);

    struct snd_pcm_hardware hw;
    struct snd_pcm_hw_constraints hw_constraints;

    /* Copies of the buffer's fields as they were when snd_pcm_set_runtime_buffer ran. Changing the
       snd_dma_buffer afterwards does not update them. */
    unsigned char *dma_area;
    dma_addr_t dma_addr;
    size_t dma_bytes;
    struct snd_dma_buffer *dma_buffer_p;
};

struct snd_pcm_group {
    spinlock_t lock;
    struct list_head substreams;
    int count;
};

struct snd_pcm_str;

struct snd_pcm_substream {
    struct snd_pcm *pcm;
    struct snd_pcm_str *pstr;
    void *private_data;
    int number;
    char name[32];
    int stream;
    size_t buffer_bytes_max;
    struct snd_dma_buffer dma_buffer;
    size_t dma_max;
    const struct snd_pcm_ops *ops;
    struct snd_pcm_runtime *runtime;
    struct snd_pcm_substream *next;
    struct snd_pcm_group self_group;
    /* A pointer next to the embedded self_group lets the substream work with its own group or with
       one shared by several. The embedded group lives only as long as its substream. */
    struct snd_pcm_group *group;
    /* A plain int, unlike the atomic mmap_count, so concurrent changes need a lock around them. */
    int ref_count;
    atomic_t mmap_count;
    unsigned int f_flags;
    /* One bit wide: only the lowest bit of an assigned value is kept, so storing 2 gives 0. */
    unsigned int hw_opened : 1;
    struct ksim_snd_pcm *ksim;
};

/* Substreams of one direction form a singly linked list that starts at substream and goes on
   through each one's next. */
struct snd_pcm_str {
    int stream;
    struct snd_pcm *pcm;
    unsigned int substream_count;
    unsigned int substream_opened;
    struct snd_pcm_substream *substream;
};

struct snd_pcm {
    struct snd_card *card;
    struct list_head list;
    int device;
    unsigned int info_flags;
    unsigned short dev_class;
    unsigned short dev_subclass;
    char id[64];
    char name[80];
    /* One entry for each direction, embedded in the PCM, so a substream's pstr becomes invalid
       when the PCM is freed. */
    struct snd_pcm_str streams[2];
    struct mutex open_mutex;
    wait_queue_head_t open_wait;
    void *private_data;
    void (*private_free)(struct snd_pcm *pcm);
    bool internal;
    bool nonatomic;
    bool ksim_registered;
};

int snd_pcm_new(struct snd_card *card, const char *id, int device, int playback_count, int capture_count,
                struct snd_pcm **rpcm);
void snd_pcm_set_ops(struct snd_pcm *pcm, int direction, const struct snd_pcm_ops *ops);

/* Has the signature of the ioctl operation, so a driver can put it straight into its snd_pcm_ops. */
int snd_pcm_lib_ioctl(struct snd_pcm_substream *substream, unsigned int cmd, void *arg);
void snd_pcm_period_elapsed(struct snd_pcm_substream *substream);
/* Called with the stream lock held. */
int snd_pcm_stop(struct snd_pcm_substream *substream, snd_pcm_state_t status);

int snd_pcm_hw_constraint_integer(struct snd_pcm_runtime *runtime, snd_pcm_hw_param_t var);
int snd_pcm_hw_constraint_minmax(struct snd_pcm_runtime *runtime, snd_pcm_hw_param_t var, unsigned int min,
                                 unsigned int max);
int snd_pcm_hw_constraint_step(struct snd_pcm_runtime *runtime, unsigned int cond, snd_pcm_hw_param_t var,
                               unsigned long step);
int snd_pcm_limit_hw_rates(struct snd_pcm_runtime *runtime);
unsigned int snd_pcm_rate_to_rate_bit(unsigned int rate);

int snd_pcm_lib_preallocate_pages_for_all(struct snd_pcm *pcm, int type, void *data, size_t size, size_t max);
int snd_pcm_lib_preallocate_free_for_all(struct snd_pcm *pcm);
int snd_pcm_lib_malloc_pages(struct snd_pcm_substream *substream, size_t size);
int snd_pcm_lib_free_pages(struct snd_pcm_substream *substream);

/* The plain pair leaves the interrupt state alone and suits callers that already have interrupts
   off. By kernel convention the _irq unlock turns them on whatever they were before, so where they
   may already be off the irqsave pair is the one to use. */
void snd_pcm_stream_lock(struct snd_pcm_substream *substream);
void snd_pcm_stream_unlock(struct snd_pcm_substream *substream);
void snd_pcm_stream_lock_irq(struct snd_pcm_substream *substream);
void snd_pcm_stream_unlock_irq(struct snd_pcm_substream *substream);
unsigned long _snd_pcm_stream_lock_irqsave(struct snd_pcm_substream *substream);
void snd_pcm_stream_unlock_irqrestore(struct snd_pcm_substream *substream, unsigned long flags);
/* The function returns the saved state and the macro stores it, so flags must be a variable, not
   an expression. typecheck makes the compiler complain when it is not an unsigned long, and the
   do-while keeps the macro one statement after an if. */
#define snd_pcm_stream_lock_irqsave(substream, flags) \
    do { typecheck(unsigned long, flags); flags = _snd_pcm_stream_lock_irqsave(substream); } while (0)

/* A draining playback stream counts as running because the hardware still plays what is queued. A
   draining capture stream does not: its hardware has stopped and only recorded frames are left to
   read. */
static inline int snd_pcm_running(struct snd_pcm_substream *substream)
{
    return substream->runtime->status->state == SNDRV_PCM_STATE_RUNNING ||
           (substream->runtime->status->state == SNDRV_PCM_STATE_DRAINING &&
            substream->stream == SNDRV_PCM_STREAM_PLAYBACK);
}

/* Multiplies before dividing so that frames smaller than a byte work: with 4-bit mono, 2 frames
   give 8 / 8 = 1 byte. For 16-bit stereo, 1024 frames give 1024 * 32 / 8 = 4096 bytes. */
static inline ssize_t frames_to_bytes(struct snd_pcm_runtime *runtime, snd_pcm_sframes_t size)
{
    return size * runtime->frame_bits / 8;
}

/* Rounds a partial frame away: with 32-bit frames, 4098 bytes give 32784 / 32 = 1024 frames and
   the last 2 bytes are dropped. */
static inline snd_pcm_sframes_t bytes_to_frames(struct snd_pcm_runtime *runtime, ssize_t size)
{
    return size * 8 / runtime->frame_bits;
}

static inline size_t snd_pcm_lib_buffer_bytes(struct snd_pcm_substream *substream)
{
    return frames_to_bytes(substream->runtime, substream->runtime->buffer_size);
}

static inline size_t snd_pcm_lib_period_bytes(struct snd_pcm_substream *substream)
{
    return frames_to_bytes(substream->runtime, substream->runtime->period_size);
}

/* Attaches a buffer to the runtime or, with NULL, detaches it. Nothing is allocated or freed: the
   former buffer stays with its owner, and bufp must outlive its use by the runtime. */
static inline void snd_pcm_set_runtime_buffer(struct snd_pcm_substream *substream, struct snd_dma_buffer *bufp)
{
    struct snd_pcm_runtime *runtime = substream->runtime;
    if (bufp) {
        runtime->dma_buffer_p = bufp;
        runtime->dma_area = bufp->area;
        runtime->dma_addr = bufp->addr;
        runtime->dma_bytes = bufp->bytes;
    } else {
        /* All four fields are cleared together, so no stale address or size remains beside a NULL
           buffer. */
        runtime->dma_buffer_p = NULL;
        runtime->dma_area = NULL;
        runtime->dma_addr = 0;
        runtime->dma_bytes = 0;
    }
}

#endif

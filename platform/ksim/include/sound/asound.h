/* The numbers and records ALSA shares with user space: PCM formats, states,
 * access types, hardware parameter spaces and control elements. */
#ifndef _SOUND_ASOUND_H
#define _SOUND_ASOUND_H

#include <linux/types.h>
#include <linux/ioctl.h>
#include <linux/time.h>

/* Counts frames, not bytes: a frame is one sample for each channel, so 16-bit stereo has 4 bytes
   per frame. The signed twin carries delays and negative error codes. */
typedef unsigned long snd_pcm_uframes_t;
typedef signed long snd_pcm_sframes_t;

enum {
    SNDRV_PCM_STREAM_PLAYBACK = 0,
    SNDRV_PCM_STREAM_CAPTURE,
    /* The last valid value, not a count, so an array indexed by stream needs SNDRV_PCM_STREAM_LAST
       + 1 = 2 entries. */
    SNDRV_PCM_STREAM_LAST = SNDRV_PCM_STREAM_CAPTURE,
};

typedef int snd_pcm_access_t;
/* Interleaved data stores the channels of a frame side by side; non-interleaved data keeps each
   channel in an area of its own. The numbers double as bit positions in the access mask of the
   hardware parameters. */
#define SNDRV_PCM_ACCESS_MMAP_INTERLEAVED ((snd_pcm_access_t)0)
#define SNDRV_PCM_ACCESS_MMAP_NONINTERLEAVED ((snd_pcm_access_t)1)
#define SNDRV_PCM_ACCESS_MMAP_COMPLEX ((snd_pcm_access_t)2)
#define SNDRV_PCM_ACCESS_RW_INTERLEAVED ((snd_pcm_access_t)3)
#define SNDRV_PCM_ACCESS_RW_NONINTERLEAVED ((snd_pcm_access_t)4)
#define SNDRV_PCM_ACCESS_LAST SNDRV_PCM_ACCESS_RW_NONINTERLEAVED

typedef int snd_pcm_format_t;
#define SNDRV_PCM_FORMAT_S8 ((snd_pcm_format_t)0)
#define SNDRV_PCM_FORMAT_U8 ((snd_pcm_format_t)1)
#define SNDRV_PCM_FORMAT_S16_LE ((snd_pcm_format_t)2)
#define SNDRV_PCM_FORMAT_S16_BE ((snd_pcm_format_t)3)
#define SNDRV_PCM_FORMAT_U16_LE ((snd_pcm_format_t)4)
#define SNDRV_PCM_FORMAT_U16_BE ((snd_pcm_format_t)5)
/* The 24 significant bits sit in the low three bytes of a 4-byte sample, so buffer sizes must
   count 4 bytes, not 3. */
#define SNDRV_PCM_FORMAT_S24_LE ((snd_pcm_format_t)6)
#define SNDRV_PCM_FORMAT_S24_BE ((snd_pcm_format_t)7)
#define SNDRV_PCM_FORMAT_U24_LE ((snd_pcm_format_t)8)
#define SNDRV_PCM_FORMAT_U24_BE ((snd_pcm_format_t)9)
#define SNDRV_PCM_FORMAT_S32_LE ((snd_pcm_format_t)10)
#define SNDRV_PCM_FORMAT_S32_BE ((snd_pcm_format_t)11)
#define SNDRV_PCM_FORMAT_U32_LE ((snd_pcm_format_t)12)
#define SNDRV_PCM_FORMAT_U32_BE ((snd_pcm_format_t)13)
#define SNDRV_PCM_FORMAT_FLOAT_LE ((snd_pcm_format_t)14)
#define SNDRV_PCM_FORMAT_FLOAT_BE ((snd_pcm_format_t)15)
#define SNDRV_PCM_FORMAT_FLOAT64_LE ((snd_pcm_format_t)16)
#define SNDRV_PCM_FORMAT_FLOAT64_BE ((snd_pcm_format_t)17)
#define SNDRV_PCM_FORMAT_IEC958_SUBFRAME_LE ((snd_pcm_format_t)18)
#define SNDRV_PCM_FORMAT_IEC958_SUBFRAME_BE ((snd_pcm_format_t)19)
/* An upper bound rather than the next number after 19, so a loop up to it meets values with no
   name here. */
#define SNDRV_PCM_FORMAT_LAST ((snd_pcm_format_t)52)
/* The names without a byte order stand for the CPU's own, fixed here as little-endian. */
#define SNDRV_PCM_FORMAT_S16 SNDRV_PCM_FORMAT_S16_LE
#define SNDRV_PCM_FORMAT_S24 SNDRV_PCM_FORMAT_S24_LE
#define SNDRV_PCM_FORMAT_S32 SNDRV_PCM_FORMAT_S32_LE

typedef int snd_pcm_subformat_t;
#define SNDRV_PCM_SUBFORMAT_STD ((snd_pcm_subformat_t)0)
#define SNDRV_PCM_SUBFORMAT_LAST SNDRV_PCM_SUBFORMAT_STD

/* These flags are single bits that a driver combines to describe what its hardware and buffer
   support. */
#define SNDRV_PCM_INFO_MMAP 0x00000001
#define SNDRV_PCM_INFO_MMAP_VALID 0x00000002
#define SNDRV_PCM_INFO_DOUBLE 0x00000004
#define SNDRV_PCM_INFO_BATCH 0x00000010
#define SNDRV_PCM_INFO_INTERLEAVED 0x00000100
#define SNDRV_PCM_INFO_NONINTERLEAVED 0x00000200
#define SNDRV_PCM_INFO_COMPLEX 0x00000400
#define SNDRV_PCM_INFO_BLOCK_TRANSFER 0x00010000
#define SNDRV_PCM_INFO_OVERRANGE 0x00020000
#define SNDRV_PCM_INFO_RESUME 0x00040000
#define SNDRV_PCM_INFO_PAUSE 0x00080000
#define SNDRV_PCM_INFO_HALF_DUPLEX 0x00100000
#define SNDRV_PCM_INFO_JOINT_DUPLEX 0x00200000
#define SNDRV_PCM_INFO_SYNC_START 0x00400000
#define SNDRV_PCM_INFO_NO_PERIOD_WAKEUP 0x00800000
#define SNDRV_PCM_INFO_DRAIN_TRIGGER 0x40000000
#define SNDRV_PCM_INFO_FIFO_IN_FRAMES 0x80000000

typedef int snd_pcm_state_t;
/* A stream normally moves from OPEN to SETUP when parameters are set, to PREPARED and then to
   RUNNING. XRUN means that the application fell behind, and the stream must be prepared again
   before it can restart. */
#define SNDRV_PCM_STATE_OPEN ((snd_pcm_state_t)0)
#define SNDRV_PCM_STATE_SETUP ((snd_pcm_state_t)1)
#define SNDRV_PCM_STATE_PREPARED ((snd_pcm_state_t)2)
#define SNDRV_PCM_STATE_RUNNING ((snd_pcm_state_t)3)
#define SNDRV_PCM_STATE_XRUN ((snd_pcm_state_t)4)
#define SNDRV_PCM_STATE_DRAINING ((snd_pcm_state_t)5)
#define SNDRV_PCM_STATE_PAUSED ((snd_pcm_state_t)6)
#define SNDRV_PCM_STATE_SUSPENDED ((snd_pcm_state_t)7)
#define SNDRV_PCM_STATE_DISCONNECTED ((snd_pcm_state_t)8)
#define SNDRV_PCM_STATE_LAST SNDRV_PCM_STATE_DISCONNECTED

/* ---- hardware parameter spaces */

typedef int snd_pcm_hw_param_t;
/* Parameters 0 to 2 are sets of choices held as bit masks, and 8 to 19 are numeric ranges held as
   intervals. Subtract the matching FIRST value to index the arrays: RATE is 11, so its range is
   intervals[11 - 8], that is intervals[3]. */
#define SNDRV_PCM_HW_PARAM_ACCESS 0
#define SNDRV_PCM_HW_PARAM_FORMAT 1
#define SNDRV_PCM_HW_PARAM_SUBFORMAT 2
#define SNDRV_PCM_HW_PARAM_FIRST_MASK SNDRV_PCM_HW_PARAM_ACCESS
#define SNDRV_PCM_HW_PARAM_LAST_MASK SNDRV_PCM_HW_PARAM_SUBFORMAT

#define SNDRV_PCM_HW_PARAM_SAMPLE_BITS 8
#define SNDRV_PCM_HW_PARAM_FRAME_BITS 9
#define SNDRV_PCM_HW_PARAM_CHANNELS 10
#define SNDRV_PCM_HW_PARAM_RATE 11
#define SNDRV_PCM_HW_PARAM_PERIOD_TIME 12
#define SNDRV_PCM_HW_PARAM_PERIOD_SIZE 13
#define SNDRV_PCM_HW_PARAM_PERIOD_BYTES 14
#define SNDRV_PCM_HW_PARAM_PERIODS 15
#define SNDRV_PCM_HW_PARAM_BUFFER_TIME 16
#define SNDRV_PCM_HW_PARAM_BUFFER_SIZE 17
#define SNDRV_PCM_HW_PARAM_BUFFER_BYTES 18
#define SNDRV_PCM_HW_PARAM_TICK_TIME 19
#define SNDRV_PCM_HW_PARAM_FIRST_INTERVAL SNDRV_PCM_HW_PARAM_SAMPLE_BITS
#define SNDRV_PCM_HW_PARAM_LAST_INTERVAL SNDRV_PCM_HW_PARAM_TICK_TIME

#define SNDRV_PCM_HW_PARAMS_NORESAMPLE (1 << 0)

/* A range of allowed values. An open bound excludes its end: min 44100 and max 48000 with openmax
   set allows 47999 but not 48000. The integer bit limits the range to whole numbers, and empty
   means that no value is left. */
struct snd_interval {
    unsigned int min, max;
    unsigned int openmin : 1, openmax : 1, integer : 1, empty : 1;
};

#define SNDRV_MASK_MAX 256

struct snd_mask {
    /* 256 bits in eight 32-bit words. Value n is bit n % 32 of word n / 32, so 52 is bit 20 of
       word 1. */
    __u32 bits[(SNDRV_MASK_MAX + 31) / 32];
};

/* Describes a whole space of configurations, which refinement narrows until one value is left for
   each parameter. Programs share this layout, so the sizes and order of its members must stay as
   they are. */
struct snd_pcm_hw_params {
    unsigned int flags;
    struct snd_mask masks[SNDRV_PCM_HW_PARAM_LAST_MASK - SNDRV_PCM_HW_PARAM_FIRST_MASK + 1];
    /* Spare masks that bring the total to 8, matching the gap between the last mask parameter, 2,
       and the first interval parameter, 8. */
    struct snd_mask mres[5];
    struct snd_interval intervals[SNDRV_PCM_HW_PARAM_LAST_INTERVAL - SNDRV_PCM_HW_PARAM_FIRST_INTERVAL + 1];
    struct snd_interval ires[9];
    /* rmask has a bit for each parameter to be refined, and cmask returns a bit for each one that
       changed. */
    unsigned int rmask;
    unsigned int cmask;
    unsigned int info;
    unsigned int msbits;
    unsigned int rate_num;
    unsigned int rate_den;
    snd_pcm_uframes_t fifo_size;
    unsigned char reserved[64];
};

/* ---- control elements */

typedef int snd_ctl_elem_type_t;
#define SNDRV_CTL_ELEM_TYPE_NONE ((snd_ctl_elem_type_t)0)
#define SNDRV_CTL_ELEM_TYPE_BOOLEAN ((snd_ctl_elem_type_t)1)
#define SNDRV_CTL_ELEM_TYPE_INTEGER ((snd_ctl_elem_type_t)2)
#define SNDRV_CTL_ELEM_TYPE_ENUMERATED ((snd_ctl_elem_type_t)3)
#define SNDRV_CTL_ELEM_TYPE_BYTES ((snd_ctl_elem_type_t)4)
#define SNDRV_CTL_ELEM_TYPE_IEC958 ((snd_ctl_elem_type_t)5)
#define SNDRV_CTL_ELEM_TYPE_INTEGER64 ((snd_ctl_elem_type_t)6)
#define SNDRV_CTL_ELEM_TYPE_LAST SNDRV_CTL_ELEM_TYPE_INTEGER64

typedef int snd_ctl_elem_iface_t;
#define SNDRV_CTL_ELEM_IFACE_CARD ((snd_ctl_elem_iface_t)0)
#define SNDRV_CTL_ELEM_IFACE_HWDEP ((snd_ctl_elem_iface_t)1)
#define SNDRV_CTL_ELEM_IFACE_MIXER ((snd_ctl_elem_iface_t)2)
#define SNDRV_CTL_ELEM_IFACE_PCM ((snd_ctl_elem_iface_t)3)
#define SNDRV_CTL_ELEM_IFACE_RAWMIDI ((snd_ctl_elem_iface_t)4)
#define SNDRV_CTL_ELEM_IFACE_TIMER ((snd_ctl_elem_iface_t)5)
#define SNDRV_CTL_ELEM_IFACE_SEQUENCER ((snd_ctl_elem_iface_t)6)
#define SNDRV_CTL_ELEM_IFACE_LAST SNDRV_CTL_ELEM_IFACE_SEQUENCER

#define SNDRV_CTL_ELEM_ACCESS_READ (1 << 0)
#define SNDRV_CTL_ELEM_ACCESS_WRITE (1 << 1)
#define SNDRV_CTL_ELEM_ACCESS_READWRITE (SNDRV_CTL_ELEM_ACCESS_READ | SNDRV_CTL_ELEM_ACCESS_WRITE)
/* The value can change without a notification, so a program must read it afresh instead of relying
   on a cached copy. */
#define SNDRV_CTL_ELEM_ACCESS_VOLATILE (1 << 2)
#define SNDRV_CTL_ELEM_ACCESS_TIMESTAMP (1 << 3)
#define SNDRV_CTL_ELEM_ACCESS_TLV_READ (1 << 4)
#define SNDRV_CTL_ELEM_ACCESS_TLV_WRITE (1 << 5)
#define SNDRV_CTL_ELEM_ACCESS_TLV_READWRITE (SNDRV_CTL_ELEM_ACCESS_TLV_READ | SNDRV_CTL_ELEM_ACCESS_TLV_WRITE)
#define SNDRV_CTL_ELEM_ACCESS_TLV_COMMAND (1 << 6)
#define SNDRV_CTL_ELEM_ACCESS_INACTIVE (1 << 8)
#define SNDRV_CTL_ELEM_ACCESS_LOCK (1 << 9)
#define SNDRV_CTL_ELEM_ACCESS_OWNER (1 << 10)
#define SNDRV_CTL_ELEM_ACCESS_TLV_CALLBACK (1 << 28)
#define SNDRV_CTL_ELEM_ACCESS_USER (1 << 29)

#define SNDRV_CTL_ELEM_ID_NAME_MAXLEN 44

/* Names a control either by numid or, when numid is 0, by the other fields taken together; index
   separates controls that otherwise share a name. */
struct snd_ctl_elem_id {
    unsigned int numid;
    snd_ctl_elem_iface_t iface;
    unsigned int device;
    unsigned int subdevice;
    unsigned char name[SNDRV_CTL_ELEM_ID_NAME_MAXLEN];
    unsigned int index;
};

struct snd_ctl_elem_info {
    struct snd_ctl_elem_id id;
    /* Selects the member of the value union that applies. */
    snd_ctl_elem_type_t type;
    unsigned int access;
    /* The number of values in the element, for example 2 for a stereo volume. */
    unsigned int count;
    int owner;
    union {
        struct {
            long min;
            long max;
            long step;
        } integer;
        struct {
            long long min;
            long long max;
            long long step;
        } integer64;
        struct {
            unsigned int items;
            /* Set by the caller to ask for the name of one choice; the reply puts that name in
               name and the number of choices in items. */
            unsigned int item;
            char name[64];
            __u64 names_ptr;
            unsigned int names_length;
        } enumerated;
        /* Fixes the union at 128 bytes, so a new member that fits within that leaves the struct's
           size unchanged. */
        unsigned char reserved[128];
    } value;
    unsigned short dimen[4];
    /* Together with the 8 bytes of dimen this makes 64, so the tail keeps its size. */
    unsigned char reserved[64 - 4 * sizeof(unsigned short)];
};

struct snd_ctl_elem_value {
    struct snd_ctl_elem_id id;
    unsigned int indirect : 1;
    /* The element's type decides which member holds the data, and the array lengths cap its count:
       128 integers, 64 64-bit integers, 128 enumerated items or 512 bytes. */
    union {
        union {
            long value[128];
            long *value_ptr;
        } integer;
        union {
            long long value[64];
            long long *value_ptr;
        } integer64;
        union {
            unsigned int item[128];
            unsigned int *item_ptr;
        } enumerated;
        union {
            unsigned char data[512];
            unsigned char *data_ptr;
        } bytes;
    } value;
    unsigned char reserved[128];
};

/* ---- the device files' protocol (64-bit layouts) */

#define SNDRV_PROTOCOL_VERSION(major, minor, subminor) (((major) << 16) | ((minor) << 8) | (subminor))
/* Major, minor and subminor are packed into one number, here 0x2000c, so that a program can
   compare versions. */
#define SNDRV_PCM_VERSION SNDRV_PROTOCOL_VERSION(2, 0, 12)
#define SNDRV_CTL_VERSION SNDRV_PROTOCOL_VERSION(2, 0, 7)

#define SNDRV_PCM_CLASS_GENERIC 0
#define SNDRV_PCM_TSTAMP_ENABLE 1
enum {
    SNDRV_PCM_TSTAMP_TYPE_GETTIMEOFDAY = 0,
    SNDRV_PCM_TSTAMP_TYPE_MONOTONIC,
    SNDRV_PCM_TSTAMP_TYPE_MONOTONIC_RAW,
    SNDRV_PCM_TSTAMP_TYPE_LAST = SNDRV_PCM_TSTAMP_TYPE_MONOTONIC_RAW,
};

struct snd_pcm_info {
    unsigned int device;
    unsigned int subdevice;
    int stream;
    int card;
    unsigned char id[64];
    unsigned char name[80];
    unsigned char subname[32];
    int dev_class;
    int dev_subclass;
    unsigned int subdevices_count;
    unsigned int subdevices_avail;
    unsigned char sync[16];
    unsigned char reserved[64];
};

/* Sizes and thresholds are in frames. Playback starts by itself once start_threshold frames are
   queued, and a running stream stops when the available frames reach stop_threshold. A waiting
   program is woken when avail_min frames are available. */
struct snd_pcm_sw_params {
    int tstamp_mode;
    unsigned int period_step;
    unsigned int sleep_min;
    snd_pcm_uframes_t avail_min;
    snd_pcm_uframes_t xfer_align;
    snd_pcm_uframes_t start_threshold;
    snd_pcm_uframes_t stop_threshold;
    snd_pcm_uframes_t silence_threshold;
    snd_pcm_uframes_t silence_size;
    /* The stream positions wrap to zero here instead of at the buffer's end. It is a multiple of
       the buffer size, so a position modulo the buffer size still gives the right offset. */
    snd_pcm_uframes_t boundary;
    unsigned int proto;
    unsigned int tstamp_type;
    unsigned char reserved[56];
};

struct snd_pcm_status {
    snd_pcm_state_t state;
    int pad1;
    struct timespec trigger_tstamp;
    struct timespec tstamp;
    /* Positions of the application and the hardware, counted past the end of the buffer. For
       playback the free space is hw_ptr + buffer size - appl_ptr: 3000 + 1024 - 3600 leaves 424
       frames. */
    snd_pcm_uframes_t appl_ptr;
    snd_pcm_uframes_t hw_ptr;
    snd_pcm_sframes_t delay;
    snd_pcm_uframes_t avail;
    snd_pcm_uframes_t avail_max;
    snd_pcm_uframes_t overrange;
    snd_pcm_state_t suspended_state;
    __u32 audio_tstamp_data;
    struct timespec audio_tstamp;
    struct timespec driver_tstamp;
    __u32 audio_tstamp_accuracy;
    /* Timestamps added above are paid for from this padding: with a 16-byte timespec, 52 - 32
       leaves 20 bytes. */
    unsigned char reserved[52 - 2 * sizeof(struct timespec)];
};

/* Written on the kernel side and read by the program, while snd_pcm_mmap_control holds the fields
   that the program writes. */
struct snd_pcm_mmap_status {
    snd_pcm_state_t state;
    int pad1;
    snd_pcm_uframes_t hw_ptr;
    struct timespec tstamp;
    snd_pcm_state_t suspended_state;
    struct timespec audio_tstamp;
};

struct snd_pcm_mmap_control {
    snd_pcm_uframes_t appl_ptr;
    snd_pcm_uframes_t avail_min;
};

#define SNDRV_PCM_SYNC_PTR_HWSYNC (1 << 0)
/* When set, the kernel's appl_ptr is returned to the caller; when clear, the caller's value is
   taken over. The avail_min flag works the same way. */
#define SNDRV_PCM_SYNC_PTR_APPL (1 << 1)
#define SNDRV_PCM_SYNC_PTR_AVAIL_MIN (1 << 2)

struct snd_pcm_sync_ptr {
    unsigned int flags;
    union {
        struct snd_pcm_mmap_status status;
        /* Pads each half to 64 bytes, so the request keeps its size, and with it its ioctl number,
           if the records grow within that. */
        unsigned char reserved[64];
    } s;
    union {
        struct snd_pcm_mmap_control control;
        unsigned char reserved[64];
    } c;
};

struct snd_xferi {
    /* Receives the number of frames moved, which can be less than the frames requested. */
    snd_pcm_sframes_t result;
    void __user *buf;
    snd_pcm_uframes_t frames;
};

/* Each number encodes the direction, the letter, the command and the size of the argument.
   Changing a struct's size therefore changes the number, and programs built with the old layout no
   longer match it. */
#define SNDRV_PCM_IOCTL_PVERSION _IOR('A', 0x00, int)
#define SNDRV_PCM_IOCTL_INFO _IOR('A', 0x01, struct snd_pcm_info)
#define SNDRV_PCM_IOCTL_TSTAMP _IOW('A', 0x02, int)
#define SNDRV_PCM_IOCTL_TTSTAMP _IOW('A', 0x03, int)
#define SNDRV_PCM_IOCTL_HW_REFINE _IOWR('A', 0x10, struct snd_pcm_hw_params)
#define SNDRV_PCM_IOCTL_HW_PARAMS _IOWR('A', 0x11, struct snd_pcm_hw_params)
#define SNDRV_PCM_IOCTL_HW_FREE _IO('A', 0x12)
#define SNDRV_PCM_IOCTL_SW_PARAMS _IOWR('A', 0x13, struct snd_pcm_sw_params)
#define SNDRV_PCM_IOCTL_STATUS _IOR('A', 0x20, struct snd_pcm_status)
#define SNDRV_PCM_IOCTL_DELAY _IOR('A', 0x21, snd_pcm_sframes_t)
#define SNDRV_PCM_IOCTL_HWSYNC _IO('A', 0x22)
#define SNDRV_PCM_IOCTL_SYNC_PTR _IOWR('A', 0x23, struct snd_pcm_sync_ptr)
#define SNDRV_PCM_IOCTL_PREPARE _IO('A', 0x40)
#define SNDRV_PCM_IOCTL_RESET _IO('A', 0x41)
#define SNDRV_PCM_IOCTL_START _IO('A', 0x42)
#define SNDRV_PCM_IOCTL_DROP _IO('A', 0x43)
#define SNDRV_PCM_IOCTL_DRAIN _IO('A', 0x44)
#define SNDRV_PCM_IOCTL_REWIND _IOW('A', 0x46, snd_pcm_uframes_t)
#define SNDRV_PCM_IOCTL_XRUN _IO('A', 0x48)
#define SNDRV_PCM_IOCTL_FORWARD _IOW('A', 0x49, snd_pcm_uframes_t)
#define SNDRV_PCM_IOCTL_READI_FRAMES _IOR('A', 0x51, struct snd_xferi)

struct snd_ctl_card_info {
    int card;
    int pad;
    unsigned char id[16];
    unsigned char driver[16];
    unsigned char name[32];
    unsigned char longname[80];
    unsigned char reserved_[16];
    unsigned char mixername[80];
    unsigned char components[128];
};

/* A program can call first with space 0 to learn count, then allocate pids and call again. With 50
   controls, offset 40 and space 20, used comes back as 10. */
struct snd_ctl_elem_list {
    unsigned int offset;
    unsigned int space;
    unsigned int used;
    unsigned int count;
    struct snd_ctl_elem_id __user *pids;
    unsigned char reserved[50];
};

#define SNDRV_CTL_IOCTL_PVERSION _IOR('U', 0x00, int)
#define SNDRV_CTL_IOCTL_CARD_INFO _IOR('U', 0x01, struct snd_ctl_card_info)
#define SNDRV_CTL_IOCTL_ELEM_LIST _IOWR('U', 0x10, struct snd_ctl_elem_list)
#define SNDRV_CTL_IOCTL_ELEM_INFO _IOWR('U', 0x11, struct snd_ctl_elem_info)
#define SNDRV_CTL_IOCTL_ELEM_READ _IOWR('U', 0x12, struct snd_ctl_elem_value)
#define SNDRV_CTL_IOCTL_ELEM_WRITE _IOWR('U', 0x13, struct snd_ctl_elem_value)
#define SNDRV_CTL_IOCTL_SUBSCRIBE_EVENTS _IOWR('U', 0x16, int)
/* Takes the previous device number and returns the next one; start from -1, and -1 coming back
   marks the end. */
#define SNDRV_CTL_IOCTL_PCM_NEXT_DEVICE _IOR('U', 0x30, int)
#define SNDRV_CTL_IOCTL_PCM_INFO _IOWR('U', 0x31, struct snd_pcm_info)
#define SNDRV_CTL_IOCTL_PCM_PREFER_SUBDEVICE _IOW('U', 0x32, int)
#define SNDRV_CTL_IOCTL_POWER_STATE _IOR('U', 0xd1, int)

#endif

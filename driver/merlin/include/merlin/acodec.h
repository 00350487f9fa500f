/* Audio codecs: the audio format record, the audio mode record, the codec
 * object an audio grabber owns, the codec io every chip driver fills (a
 * head and an operation table), the dispatchers that supply each absent
 * slot's default, and the two generic io wrappers (locked io, control
 * table). Codec ios own the io they wrap, so wrappers nest. */
#ifndef MERLIN_ACODEC_H
#define MERLIN_ACODEC_H

#include <merlin/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct acodec;
struct acodec_io;
struct agrabber;
struct board;

/* Channels, rate in Hz, sample format code (ALSA format number + 1); all
 * zero for none. Also the payload of the audio ioctls. */
struct aformat {
    u32 channels;
    u32 rate;
    u32 format;
};

#define AFORMAT_S8 1u
#define AFORMAT_S16_LE 3u
#define AFORMAT_S24 7u
#define AFORMAT_S32 11u

/* What a codec detects on its input. */
#define AMODE_SIGNAL 0x1u      /* signal present (valid linear PCM on a digital input) */
#define AMODE_NATIVE_RATE 0x8u /* the rate is the source's own */

struct amode {
    struct aformat format;
    u32 flags;
};

/* Input kinds, named by acodec_input_names. */
enum ainput_kind {
    AINPUT_LINE = 0,
    AINPUT_BALANCED = 1,
    AINPUT_MICROPHONE = 2,
    AINPUT_HDMI = 3,
    AINPUT_SDI = 4,
    AINPUT_UNBALANCED = 5,
};

struct ainput_list {
    s32 count;
    const u32 *kinds;
};

extern const struct ainput_list ainputs_tlv320;      /* Line, Microphone, Balanced */
extern const struct ainput_list ainputs_tlv320_bi;   /* Balanced, Unbalanced */
extern const struct ainput_list ainputs_tlv320_nb;   /* Line, Microphone */
extern const struct ainput_list ainputs_tlv320_binb; /* Line */
extern const struct ainput_list ainputs_tlv320_ubo;  /* Unbalanced */
extern const struct ainput_list ainputs_tlv320_bo;   /* Balanced */
extern const struct ainput_list ainputs_adv761x;     /* HDMI */
extern const struct ainput_list ainputs_osprey;      /* SDI */

/* One per codec kind. Volumes are thousandths of a decibel of gain. */
struct acodec_desc {
    const char *name;
    u32 reserved;
    s32 volume_min;
    s32 volume_max;
    s32 volume_step; /* never 0 */
    s32 channels;    /* 0: from the format list */
    /* Count and a new list (the caller frees it), or a negative error; a
     * null out pointer asks for the count only. */
    int (*get_formats)(struct acodec *codec, struct aformat **list);
};

extern const struct acodec_desc acodec_adv7611;
extern const struct acodec_desc acodec_adv7619;
extern const struct acodec_desc acodec_osprey;
extern const struct acodec_desc acodec_tlv320;
extern const struct acodec_desc acodec_tlv320_full;
extern const struct acodec_desc acodec_that5263;

struct acodec {
    const struct acodec_desc *desc;
    struct acodec_io *io;
    struct agrabber *grabber;
    s32 input_count;
    const u32 *inputs;
    void (*free)(struct acodec *codec);
};

/* ---- codec ios */

#define ACODEC_IO_ANY_FORMAT 0x1u /* the io delivers any requested format itself */
#define ACODEC_JACK_UNKNOWN 0x7FFFFFFF

struct acodec_io {
    const struct acodec_io_type *type;
    struct board *target; /* register access */
    u8 address;           /* I2C address, or the block's identifier */
    u32 caps;
    void (*free)(struct acodec_io *io); /* this io and what it owns */
};

enum acodec_control_kind {
    ACODEC_CTL_INTEGER = 0,
    ACODEC_CTL_BOOLEAN = 1,
    ACODEC_CTL_ENUMERATED = 2,
};

#define ACODEC_CTL_ITEM_NAME 64

struct acodec_control_range {
    s64 min, max, step;
};

struct acodec_control_item {
    u32 count;
    u32 index; /* set by the caller: the item whose name it wants */
    char name[ACODEC_CTL_ITEM_NAME];
};

struct acodec_control_info {
    u32 kind;
    union {
        struct acodec_control_range range;
        struct acodec_control_item item;
    };
};

/* Booleans and enumerated items travel in the low 32 bits of a control
 * value, integers in all 64. */
struct acodec_io_type {
    const char *name;
    int (*init)(struct acodec_io *io);
    int (*get_jack_state)(struct acodec_io *io, int input);
    int (*get_formats)(struct acodec_io *io, struct aformat **list);
    /* A null format or rate 0 stops. */
    int (*set_format)(struct acodec_io *io, const struct aformat *format);
    int (*set_input)(struct acodec_io *io, int index);
    int (*set_volume)(struct acodec_io *io, int channel, int value);
    int (*set_mute)(struct acodec_io *io, int channel, int on);
    int (*detect_mode)(struct acodec_io *io, int input, struct amode *mode);
    const char *const *(*control_ids)(struct acodec_io *io);
    int (*control_info)(struct acodec_io *io, int index, struct acodec_control_info *info);
    int (*control_get)(struct acodec_io *io, int index, u64 *value);
    int (*control_set)(struct acodec_io *io, int index, u64 value);
    /* The FPGA-side ios' own. */
    int (*get_silence_formats)(struct acodec_io *io, struct aformat **list);
    int (*detect)(struct acodec_io *io, struct amode *mode);
    int (*mute)(struct acodec_io *io, const struct aformat *format);
    int (*unmute)(struct acodec_io *io);
};

/* Board-specific mixer controls; index = position in ids. */
struct acodec_control_table {
    const char *name;
    const char *const *ids; /* null-terminated */
    int (*info)(void *context, int index, struct acodec_control_info *info);
    int (*get)(void *context, int index, u64 *value);
    int (*set)(void *context, int index, u64 value);
};

/* ---- formats */

int aformat_equal(const struct aformat *a, const struct aformat *b);
int aformat_find(const struct aformat *format, const struct aformat *list, int count);
int aformat_pick_default(const struct aformat *list, int count);
int aformat_bits_per_sample(u32 code);

/* ---- codec objects */

extern const char *const acodec_input_names[];
const char *acodec_input_name(const struct acodec *codec, int index);

struct acodec *acodec_default_create(struct agrabber *grabber, const struct acodec_desc *desc,
                                     const struct ainput_list *inputs, struct acodec_io *io);
void acodec_default_free(struct acodec *codec);
/* Over a locked io made from io; on any failure io is freed too. */
struct acodec *acodec_default_create_locked(struct agrabber *grabber, struct acodec_io *io,
                                            const struct ainput_list *inputs, const struct acodec_desc *desc);
int acodec_get_formats_from_io(struct acodec *codec, struct aformat **list);
int acodec_supports_format(struct acodec *codec, const struct aformat *format);

/* Control-name lists: null-terminated arrays of names. */
int acodec_ids_count(const char *const *list);
const char **acodec_ids_concat(const char *const *a, const char *const *b);
void acodec_ids_free(const char **list);

/* ---- the dispatchers: a null io gives -EFAULT (-EINVAL for the control
 * calls, null for control_ids); an absent slot its default. */
const char *acodec_io_name(const struct acodec_io *io);
int acodec_io_init(struct acodec_io *io);                            /* absent: 0 */
int acodec_io_get_jack_state(struct acodec_io *io, int input);       /* absent: ACODEC_JACK_UNKNOWN */
int acodec_io_get_formats(struct acodec_io *io, struct aformat **list);      /* absent: -EFAULT */
int acodec_io_set_format(struct acodec_io *io, const struct aformat *format); /* absent: -EFAULT */
int acodec_io_set_input(struct acodec_io *io, int index);            /* absent: 0 for index 0, else -EINVAL */
int acodec_io_set_volume(struct acodec_io *io, int channel, int value); /* absent: 0 for 0, else -EINVAL */
int acodec_io_set_mute(struct acodec_io *io, int channel, int on);      /* absent: 0 for 0, else -EINVAL */
int acodec_io_detect_mode(struct acodec_io *io, int input, struct amode *mode); /* absent: -EFAULT */
const char *const *acodec_io_control_ids(struct acodec_io *io);     /* absent: null */
int acodec_io_control_info(struct acodec_io *io, int index, struct acodec_control_info *info); /* absent: -EINVAL */
int acodec_io_control_get(struct acodec_io *io, int index, u64 *value);
int acodec_io_control_set(struct acodec_io *io, int index, u64 value);
void acodec_io_free(struct acodec_io *io);

/* Every call under the board's hardware-access lock, the owning audio
 * grabber selected first. Owns target. */
struct acodec_io *acodec_io_lock_create(struct agrabber *grabber, struct acodec_io *target);
struct acodec_io *acodec_io_lock_target(struct acodec_io *io);
void acodec_io_lock_free(struct acodec_io *io);

/* Adds the table's controls in front of the parent's; owns parent. Gives
 * parent itself when parent or table is null or memory is short. */
struct acodec_io *acodec_io_controls_create(struct acodec_io *parent, const struct acodec_control_table *table,
                                            void *context);
void acodec_io_control_free(struct acodec_io *io);

#ifdef __cplusplus
}
#endif

#endif

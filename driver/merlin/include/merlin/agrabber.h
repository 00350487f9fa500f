/* The audio grabber: one audio input of a card behind its "morvaneaudio"
 * node and its capture stream of the board's sound card. It owns the
 * input's codec, keeps the capture format, the codec input and a volume and
 * mute per channel, starts and stops the codec and the board's audio path,
 * checks now and then that the input still gives the format, and hands
 * captured audio out in whole 4 KB pages. */
#ifndef MERLIN_AGRABBER_H
#define MERLIN_AGRABBER_H

#include <merlin/types.h>
#include <merlin/grabber.h>
#include <merlin/acodec.h>

#ifdef __cplusplus
extern "C" {
#endif

struct dma_list;
struct dma_memory;
struct agrabber_desc;
struct task_struct;

struct agrabber_level {
    u32 volume;
    u32 mute;
};

#define AGRABBER_NEVER ((s64)0x8000000000000000ull) /* last_check before any check */
#define AGRABBER_PAGE 4096

struct agrabber {
    struct grabber base;
    struct aformat format;
    u32 input;
    struct acodec *codec;
    struct agrabber_level *channel_levels;
    s32 channel_count;
    u32 active;
    s64 last_check;
    u32 check_interval; /* ms; 0: no format check */
    u64 owner;          /* capture owner's token, 0 for none */
    struct dma_memory *pages;
    u32 page_fill;
    s32 read_offset;
    int (*select)(struct agrabber *grabber);
    const struct agrabber_desc *desc;
    /* The task behind an owner token that is one, held so that no later
     * task can be given the same token. */
    struct task_struct *owner_task;
};

/* Audio grabber property keys. */
#define AGRABBER_KEY_VOLUME_RANGE 10006 /* value[0..2]: minimum, maximum, step */
#define AGRABBER_KEY_VOLUME 10007       /* value[0] channel, value[1] volume */
#define AGRABBER_KEY_MUTE 10008         /* value[0] channel, value[1] mute */
#define AGRABBER_KEY_MODE 10009         /* the audio mode record of the current input */

#define AGRABBER_CAP 0x800u

/* ---- creation and tear-down (the board's bring-up) */

/* The codec is taken over only on success. */
int agrabber_init(struct agrabber *grabber, struct board *board, const char *name, struct acodec *codec);
int agrabber_init_hw_fn(struct grabber *grabber);
void agrabber_cleanup_fn(struct grabber *grabber);
void agrabber_deinit(struct agrabber *grabber);
void agrabber_deinit_fn(struct grabber *grabber);

/* ---- selection: with the board lock held */

/* Makes the grabber its board's selected audio input, running its select
 * hook when another one was selected last. */
int agrabber_select(struct agrabber *grabber);
int agrabber_select_fn(struct grabber *grabber);

/* ---- locked operations: each under the board lock, the grabber selected */

typedef int (*agrabber_io_fn)(struct agrabber *grabber, void *arg);
int agrabber_perform_io(agrabber_io_fn fn, struct agrabber *grabber, void *arg);
int agrabber_set_active(struct agrabber *grabber, int on);
/* A negative channel is every channel. */
int agrabber_set_volume(struct agrabber *grabber, int channel, int volume);
int agrabber_set_mute(struct agrabber *grabber, int channel, int mute);
int agrabber_set_input(struct agrabber *grabber, u32 input);
int agrabber_get_plug_state(struct agrabber *grabber, int input);
int agrabber_control_info(struct agrabber *grabber, int index, struct acodec_control_info *info);
int agrabber_control_get(struct agrabber *grabber, int index, u64 *value);
int agrabber_control_set(struct agrabber *grabber, int index, u64 value);
int agrabber_detect_mode(struct agrabber *grabber, struct amode *mode);
/* The detected rate when a signal is there, else 0. */
int agrabber_read_sample_rate(struct agrabber *grabber);

/* ---- the rest take the board lock only where they need it */

int agrabber_get_volume(struct agrabber *grabber, int channel, u32 *out);
int agrabber_get_mute(struct agrabber *grabber, int channel, u32 *out);
int agrabber_set_format(struct agrabber *grabber, const struct aformat *format);
/* With restart the audio path stays inactive until set active. */
int agrabber_start(struct agrabber *grabber, const struct aformat *format, u64 owner, int restart);
int agrabber_stop(struct agrabber *grabber, u64 owner);
int agrabber_format_check(struct agrabber *grabber);
/* Whole pages captured into list, or a negative error. */
int agrabber_capture_pages(struct agrabber *grabber, struct dma_list *list);
long agrabber_read(struct agrabber *grabber, struct mem_ptr destination, u32 length, u64 owner);
long agrabber_read_fn(struct grabber *grabber, struct mem_ptr destination, u32 count);

int agrabber_ioctl(struct agrabber *grabber, unsigned int cmd, void *payload, u32 size);
int agrabber_ioctl_fn(struct grabber *grabber, unsigned int cmd, void *payload, u32 size);
int agrabber_get_property(struct agrabber *grabber, struct CapkitProperty *record);
int agrabber_get_property_fn(struct grabber *grabber, struct CapkitProperty *record);
int agrabber_set_property(struct agrabber *grabber, struct CapkitProperty *record);
int agrabber_set_property_fn(struct grabber *grabber, struct CapkitProperty *record);

/* The owner token of the calling task, with a reference that keeps it
 * from being reused while it owns a capture. */
int agrabber_start_task(struct agrabber *grabber, const struct aformat *format);

#ifdef __cplusplus
}
#endif

#endif

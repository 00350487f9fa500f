/* The audio grabber record. Its behaviour belongs to the audio grabber
 * layer; the board's bring-up creates audio grabbers through it. */
#ifndef MERLIN_AGRABBER_H
#define MERLIN_AGRABBER_H

#include <merlin/types.h>
#include <merlin/grabber.h>
#include <merlin/acodec.h>

#ifdef __cplusplus
extern "C" {
#endif

struct dma_memory;
struct agrabber_desc;

struct agrabber_level {
    u32 volume;
    u32 mute;
};

struct agrabber {
    struct grabber base;
    struct aformat format;
    u32 input;
    struct acodec *codec;
    struct agrabber_level *channel_levels;
    s32 channel_count;
    u32 active;
    s64 last_check;
    u32 check_interval;
    u64 owner;
    struct dma_memory *pages;
    u32 page_fill;
    s32 read_offset;
    int (*select)(struct agrabber *grabber);
    const struct agrabber_desc *desc;
};

/* The audio grabber layer's. */
int agrabber_init(struct agrabber *grabber, struct board *board, const char *name, struct acodec *codec);
/* Makes the grabber its board's selected audio input (under the board
 * lock), running its select hook when another one was selected. */
int agrabber_select(struct agrabber *grabber);

#ifdef __cplusplus
}
#endif

#endif

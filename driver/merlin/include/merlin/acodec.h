/* The audio format record and an audio input's codec object as the board
 * and grabber layers see it. */
#ifndef MERLIN_ACODEC_H
#define MERLIN_ACODEC_H

#include <merlin/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct acodec;
struct acodec_io;
struct agrabber;

struct aformat {
    u32 channels;
    u32 rate;
    u32 format;
};

struct acodec_desc {
    const char *name;
    u32 reserved;
    s32 volume_min;
    s32 volume_max;
    s32 volume_step;
    s32 channels;
    int (*get_formats)(struct acodec *codec, struct aformat **list);
};

struct acodec {
    const struct acodec_desc *desc;
    struct acodec_io *io;
    struct agrabber *grabber;
    s32 input_count;
    const u32 *inputs;
    void (*free)(struct acodec *codec);
};

#ifdef __cplusplus
}
#endif

#endif

/* Work buffers of the grab paths: frame buffers that are also image
 * records, plain byte buffers of the protocols, and line lists through
 * which an io hands over an image piece by piece. */
#ifndef MERLIN_GRAB_BUF_H
#define MERLIN_GRAB_BUF_H

#include <merlin/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The first five fields form a kslcom_image. */
struct grab_frame_buf {
    u64 data;
    u32 size;
    u32 width;
    u32 height;
    u32 format;
    u32 capacity;
    void *(*alloc)(size_t bytes);
    void (*free)(void *p, size_t bytes);
};

struct grab_buf {
    void *data;
    u32 size;
    void (*free)(void *p, size_t bytes);
};

struct lines_buf_entry {
    u32 index;
    u32 capacity;
    u32 length;
    u32 reserved;
    void *data; /* at byte 16 */
};

struct lines_buf {
    s32 count;
    s32 filled;
    s32 refs;
    struct lines_buf_entry **entries;
    void (*free_entry)(struct lines_buf_entry *entry);
};

#ifdef __cplusplus
}
#endif

#endif

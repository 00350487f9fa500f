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

struct board;
struct grab_protocol;
struct vgrabber;
struct vga_params;

void grab_frame_init(struct grab_frame_buf *buf);
void grab_frame_init_dma(struct grab_frame_buf *buf);
/* 1 when buf describes a width x height picture of the format (memory
 * grown when needed), 0 when refused or out of memory. */
int grab_frame_buf_realloc(struct board *board, struct grab_frame_buf *buf, s32 width, s32 height, u32 format);
void grab_frame_buf_free(struct grab_frame_buf *buf);

void *grab_buf_realloc(struct grab_buf *buf, u32 size, int *changed);
void *grab_buf_realloc_dma(struct grab_buf *buf, u32 size, int *changed);
void grab_buf_free(struct grab_buf *buf);
void *grab_protocol_alloc_buf(struct grab_protocol *protocol, struct grab_buf *buf, u32 size);

struct lines_buf *lines_buf_alloc_helper(s32 count, u32 entry_size);
struct lines_buf *lines_buf_retain(struct lines_buf *lb);
void lines_buf_release(struct lines_buf *lb);
s32 lines_buf_clear(struct lines_buf *lb);
u64 lines_buf_total(const struct lines_buf *lb);
int lines_buf_ok(const struct lines_buf *lb, struct vgrabber *grabber, struct vga_params *params);

#ifdef __cplusplus
}
#endif

#endif

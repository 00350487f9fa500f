/* A video grabber's frame transfer protocol: the base every kind begins
 * with and its operation table. The kinds and their functions belong to
 * the protocol layer. */
#ifndef MERLIN_GRAB_PROTOCOL_H
#define MERLIN_GRAB_PROTOCOL_H

#include <merlin/types.h>
#include <merlin/grab_buf.h>

#ifdef __cplusplus
extern "C" {
#endif

struct grab_protocol;
struct vgrabber;
struct vga_params;
struct os_spinlock;

struct grab_protocol_type {
    const char *name;
    u32 flags;
    u8 black_level;
    u8 white_level;
    u32 retries;
    void (*MERLIN_DELETE_SLOT)(struct grab_protocol *protocol);
    void (*cleanup)(struct grab_protocol *protocol);
    u32 (*bufsize)(struct grab_protocol *protocol, struct vga_params *params);
    u32 (*bufcount)(struct grab_protocol *protocol, struct vga_params *params);
    u32 (*bufsize_total)(struct grab_protocol *protocol, struct vga_params *params);
    int (*retrieve_frame_kernel)(struct grab_protocol *protocol, struct vga_params *params, void *buffer, u32 size,
                                 u32 *length);
    int (*retrieve_frame_user)(struct grab_protocol *protocol, struct vga_params *params, void __user *buffer,
                               u32 size, u32 *length);
    void (*set_params)(struct grab_protocol *protocol, struct vga_params *params);
};

struct grab_protocol {
    const struct grab_protocol_type *type;
    struct vgrabber *grabber;
    struct grab_buf buf;
    struct os_spinlock *spinlock;
};

#ifdef __cplusplus
}
#endif

#endif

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

#define GRAB_PROTOCOL_NOISE_FILTER 0x1u /* set_params may be forced with format bit 30 */
#define GRAB_PROTOCOL_CARD_SCALES 0x2u
#define GRAB_PROTOCOL_NO_REDETECT 0x4u  /* no mode detection between transfer retries */

/* The format the card transfers for the requested one. */
typedef u32 (*grab_format_hook)(struct vgrabber *grabber, struct vga_params *params);
/* Steps the card already did: bit 0 vertical, bit 1 horizontal de-interlacing. */
typedef u32 (*grab_flags_hook)(struct vgrabber *grabber, u32 format);
#define GRAB_DONE_VDEINTERLACE 0x1u
#define GRAB_DONE_HDEINTERLACE 0x2u

/* 1, or 0 when the spinlock cannot be made. */
int grab_protocol_init(struct grab_protocol *protocol, struct vgrabber *grabber, const struct grab_protocol_type *type);
void grab_protocol_destroy(struct grab_protocol *protocol);
struct grab_protocol *grab_protocol_default_create(struct vgrabber *grabber, const struct grab_protocol_type *type);
void grab_protocol_default_delete(struct grab_protocol *protocol);
void grab_protocol_default_cleanup(struct grab_protocol *protocol);
void grab_protocol_delete(struct grab_protocol *protocol);
int grab_protocol_default_retrieve_frame_user(struct grab_protocol *protocol, struct vga_params *params,
                                              void __user *buffer, u32 size, u32 *length);
int grab_protocol_retrieve_frame_kernel(struct grab_protocol *protocol, struct vga_params *params, void *buffer,
                                        u32 size, u32 *length);
int grab_protocol_retrieve_frame_user(struct grab_protocol *protocol, struct vga_params *params,
                                      void __user *buffer, u32 size, u32 *length);
int grab_protocol_check_buf_size(struct grab_protocol *protocol, struct vga_params *params, u32 size);

/* The FAST protocol of the card families, and SDI (FAST with the SDI
 * vertical de-interlacing); NULL when memory or the spinlock is short. */
struct grab_protocol *grab_protocol_fast(struct vgrabber *grabber, grab_format_hook format_hook);
struct grab_protocol *grab_protocol_sdi(struct vgrabber *grabber, grab_format_hook format_hook,
                                        grab_flags_hook flags_hook);
extern const struct grab_protocol_type grab_protocol_fast_type;
extern const struct grab_protocol_type grab_protocol_sdi_type;

/* Plane layout of a picture: the count and up to three plane sizes. */
int fast_plane_get_info(u32 width, u32 height, u32 format, u64 *sizes);

#ifdef __cplusplus
}
#endif

#endif

/* The constant descriptions of card models and their inputs, which the
 * card families supply and the board's bring-up reads. */
#ifndef MERLIN_BOARD_DESC_H
#define MERLIN_BOARD_DESC_H

#include <merlin/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct board;
struct board_type;
struct fpga;
struct fpga_firmware;
struct grab_io;
struct grab_protocol;
struct adc;
struct acodec;
struct vgrabber;
struct agrabber;

struct vgrabber_desc {
    const char *id;
    const char *label;
    const void *front_end; /* handed to create_front_end */
    u32 max_width;
    u32 max_height;
    u32 flags;
    u8 edid_addr[2];
    u32 fpga_format_refresh; /* ms */
    struct vgrabber *(*alloc)(const struct vgrabber_desc *desc);
    struct grab_protocol *(*create_protocol)(struct vgrabber *grabber);
    struct adc *(*create_front_end)(struct vgrabber *grabber, const void *front_end);
    int (*select)(struct vgrabber *grabber);
    int (*init_hw)(struct grabber *grabber);
};

struct agrabber_desc {
    const char *id;
    const char *label;
    struct agrabber *(*alloc)(const struct agrabber_desc *desc);
    struct acodec *(*create_codec)(struct agrabber *grabber);
    int (*select)(struct agrabber *grabber);
};

struct board_desc {
    const char *model_name;
    u32 flags;
    const struct vgrabber_desc *const *video;
    s32 video_count;
    const struct agrabber_desc *const *audio;
    s32 audio_count;
    const struct fpga_firmware *firmware;
    struct grab_io *(*io_create)(struct board *board);
    struct fpga *(*fpga_create)(const struct board_desc *desc);
    void *(*family_create)(struct board *board, const struct board_desc *desc);
    const struct board_type *board_type;
};

/* A simulation's own card models, asked before the table (NULL: none). */
extern const struct board_desc *(*pci_board_desc_hook)(struct board *board, u32 product_id);

#ifdef __cplusplus
}
#endif

#endif

/* The board record of one capture card, its family's operation table and
 * its status bits. Bring-up and the board operations are the board
 * layer's; the module frame uses the record as laid out here. */
#ifndef MERLIN_BOARD_H
#define MERLIN_BOARD_H

#include <merlin/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct fpga;
struct fpga_firmware;
struct grab_io;
struct vgrabber;
struct agrabber;
struct os_board;
struct os_pci_bar;
struct os_spinlock;
struct os_event;
struct CapkitProperty;

#define BOARD_STATUS_UNUSABLE 0x2u
#define BOARD_STATUS_UPGRADE_REQUIRED 0x4u
#define BOARD_STATUS_BLOCKED 0x40u

#define BOARD_FLAG_UNIQUE_ID 0x100u
#define BOARD_FLAG_MULTI_VIDEO 0x400u

struct board;

struct board_type {
    int (*init_hw)(struct board *board);
    void (*deinit_hw)(struct board *board);
    struct os_pci_bar *(*bar)(struct board *board, int index);
    int (*irq_filter)(struct board *board);
    int (*irq_handler)(struct board *board);
    void (*dpc_handler)(struct board *board);
    int (*reset)(struct board *board);
    void (*free)(void *family_state);
    int (*irq_mask_get)(struct board *board, u32 *mask);
    int (*irq_mask_set)(struct board *board, u32 mask);
};

struct board {
    u32 product_id;
    u32 eeprom_size;
    const char *model_name;
    char serial[32];
    char node_name[32];
    struct fpga *fpga;
    struct fpga_firmware *firmware;
    struct grab_io *io;
    u32 status;
    u32 flags;
    s32 clients;
    s32 video_count;
    struct vgrabber **video;
    s32 audio_count;
    struct agrabber **audio;
    struct os_board *os;
    int (*ioctl)(struct board *board, int board_node, unsigned int cmd, void *payload, u32 size);
    int (*get_property)(struct board *board, struct CapkitProperty *record);
    int (*set_property)(struct board *board, struct CapkitProperty *record);
    int (*upgrade_start)(struct board *board);
    int (*upgrade_progress)(struct board *board, void *record);
    void (*deinit)(struct board *board);
    const struct board_type *type;
    void *family_state;
    struct os_spinlock *spinlock;
    struct os_event *event;
};

/* Bring-up from the card model of the product id: 0 or a negative error. */
int pci_board_init(struct board *board, u32 product_id);

#ifdef __cplusplus
}
#endif

#endif

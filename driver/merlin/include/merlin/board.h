/* The board record of one capture card, its family's operation table, its
 * status bits, its bring-up from the card model's description and the
 * board-level operations over its grabbers. */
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
struct grabber;
struct vga_params;
struct agrabber_desc;

#define BOARD_STATUS_UNUSABLE 0x2u
#define BOARD_STATUS_UPGRADE_REQUIRED 0x4u
#define BOARD_STATUS_UPGRADE_RUNNING 0x8u
#define BOARD_STATUS_UPGRADE_DONE 0x10u
#define BOARD_STATUS_UPGRADE_FAILED 0x20u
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
    struct agrabber *audio_selected; /* under the board lock */
    struct vgrabber *video_selected; /* the video grabber the board's input is routed to */
};

/* Bring-up from the card model of the product id: 0 or a negative error;
 * a failed bring-up leaves the board unusable with everything freed. */
int pci_board_init(struct board *board, u32 product_id);
int board_init(struct board *board, u32 product_id, const char *model_name, s32 video_max, s32 audio_max,
               struct grab_io *io, struct fpga *fpga);
void board_common_deinit(struct board *board);
void pci_board_deinit_fn(struct board *board);

typedef int (*board_io_fn)(struct board *board, void *arg);
/* fn(board, arg) under the board's hardware-access lock, or -ENODEV for an
 * unusable board. */
int board_perform_io(board_io_fn fn, struct board *board, void *arg);
/* 1 when no bit of mask is set in the status word. */
int board_check_status(struct board *board, u32 mask);

typedef int (*board_grabber_fn)(struct grabber *grabber, void *arg);
/* fn on every video grabber, then every audio grabber, while it returns
 * non-zero: 1 when it did for all, 0 at the first zero or for no board. */
int board_foreach_grabber(struct board *board, board_grabber_fn fn, void *arg);
int board_preinit_grabber_hw(struct board *board);
int board_init_grabber_hw(struct board *board);
int board_deinit_grabbers_io(struct board *board);
void board_deinit_grabber(struct grabber *grabber);
int board_lock_grabbers(struct board *board);
int board_unlock_grabbers(struct board *board);
int board_wakeup_grabbers(struct board *board);
int board_has_active_clients(struct board *board);

/* Shared by the PCI card families. */
void pci_board_reset_grabbers(struct board *board);
void pci_board_setgp_fn(struct vgrabber *grabber, struct vga_params *params);
void pci_measure_vm_start(struct vgrabber *grabber);
void pci_measure_vm_done(struct vgrabber *grabber, int result);
int pci_fpga_grab_format(u32 format);
struct agrabber *agrabber_pci_alloc(const struct agrabber_desc *desc);

struct fpga *board_fpga(struct board *board);
struct fpga *vgrabber_fpga(struct vgrabber *grabber);

/* Board property keys. */
#define BOARD_KEY_PRODUCT_ID 0
#define BOARD_KEY_PRODUCT_TYPE 1
#define BOARD_KEY_DRIVER_VERSION 10
#define BOARD_KEY_PRODUCT_NAME 18
#define BOARD_KEY_USER_DATA 20 /* 8 bytes of the EEPROM's user area */
#define BOARD_KEY_SERIAL 21
#define BOARD_KEY_IO_KIND 29
#define BOARD_KEY_LOG_LEVEL 35
#define BOARD_KEY_36 36
#define BOARD_KEY_BUILD_DATE 38
#define BOARD_KEY_BUILD_TIME 39
#define BOARD_KEY_NODE_NAME 40
#define BOARD_KEY_UNIQUE_ID 10004
#define BOARD_KEY_EEPROM_SIZE 10010

#define BOARD_USER_DATA_ADDRESS 36
#define BOARD_USER_DATA_SIZE 8

/* The board's ioctl and property hooks, which bring-up installs; the
 * board-node mark is 1 for a request on the board node, 0 for one passed on
 * by a grabber node. */
int board_common_ioctl(struct board *board, int board_node, unsigned int cmd, void *payload, u32 size);
int pci_board_ioctl(struct board *board, int board_node, unsigned int cmd, void *payload, u32 size);
int board_common_get_property(struct board *board, struct CapkitProperty *record);
int pci_board_get_property(struct board *board, struct CapkitProperty *record);
int board_common_set_property(struct board *board, struct CapkitProperty *record);
/* The maker's model name of a product id, "" for one without. */
const char *board_product_name(u32 product_id);
/* The card's 8-byte unique id from FPGA register 0xCF (which picks one of
 * two): 0 or the FPGA access error. */
int board_read_unique_id(struct board *board, u8 *out, int which);

#ifdef __cplusplus
}
#endif

#endif

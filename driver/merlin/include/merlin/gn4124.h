/* The cards behind the GN4124 PCIe bridge (merlin, harrier): the bridge's
 * registers, the family's operation table over its FPGA, the bridge
 * hardware table, the family record, the two-wire (TWI) I2C transport,
 * FPGA loading through the bridge's configuration loader and the EEPROM
 * with its configuration records. */
#ifndef MERLIN_GN4124_H
#define MERLIN_GN4124_H

#include <merlin/types.h>
#include <merlin/board_desc.h>
#include <merlin/gen2.h>
#include <merlin/grab_io.h>

#ifdef __cplusplus
extern "C" {
#endif

struct board;
struct dma_list;
struct os_pci_bar;
struct vgrabber;
struct agrabber;
struct grabber;
struct grab_io_waiter;
struct fpga;
struct vga_params;

/* ---- bridge registers (BAR 4) */
#define GN4124_BAR4_SIZE 4096
#define GN4124_REVISION 0x008 /* byte */
#define GN4124_LB_CTL 0x800
#define GN4124_LB_804 0x804
#define GN4124_LB_SETUP 0x808
#define GN4124_LB_810 0x810
#define GN4124_INT_STAT 0x814
#define GN4124_INT_ROUTE 0x820
#define GN4124_INT_CFG0 0x824 /* seven words, up to 0x83C */
#define GN4124_TWI_CTRL 0x900
#define GN4124_TWI_STATUS 0x904
#define GN4124_TWI_ADDR 0x908
#define GN4124_TWI_DATA 0x90C
#define GN4124_TWI_IRT_STATUS 0x910
#define GN4124_TWI_TR_SIZE 0x914
#define GN4124_TWI_IRT_MASK 0x91C
#define GN4124_GPIO_BYPASS 0xA00
#define GN4124_GPIO_DIR 0xA04
#define GN4124_GPIO_OE 0xA08
#define GN4124_GPIO_OUT 0xA0C
#define GN4124_GPIO_IN 0xA10
#define GN4124_GPIO_INT_MASK_CLR 0xA18
#define GN4124_GPIO_INT_MASK_SET 0xA1C
#define GN4124_GPIO_INT_STATUS 0xA20
#define GN4124_GPIO_INT_TYPE 0xA24
#define GN4124_GPIO_INT_VALUE 0xA28
#define GN4124_FCL_CTRL 0xB00
#define GN4124_FCL_STATUS 0xB04
#define GN4124_FCL_PINS 0xB0C /* GPIO mode: bit 0 clock, bit 1 data, bit 2 program */
#define GN4124_FCL_B10 0xB10
#define GN4124_FCL_B14 0xB14
#define GN4124_FCL_B18 0xB18
#define GN4124_FCL_B1C 0xB1C
#define GN4124_FCL_IRQ 0xB20 /* bit 2 error, bit 3 done */
#define GN4124_FCL_B24 0xB24
#define GN4124_FCL_B2C 0xB2C
#define GN4124_FCL_B30 0xB30
#define GN4124_FCL_FIFO 0xE00

#define GN4124_INT_CARD 0x8000u       /* 0x814: the card is interrupting */
#define GN4124_INT_CLEAR_BITS 0x7F00u /* 0x814: written back to clear */
#define GN4124_TWI_BUS_ACTIVE 0x100u
#define GN4124_TWI_IRT_DONE 0x1u
#define GN4124_TWI_IRT_ERROR 0x4u
#define GN4124_TWI_ENABLE 0x4000u
#define GN4124_FCL_SPRI_STATUS 0x20u
#define GN4124_FCL_SPRI_DONE 0x08u
#define GN4124_FCL_IRQ_ERROR 0x4u
#define GN4124_FCL_IRQ_DONE 0x8u
#define GN4124_GPIO_FPGA_IRQ 0x1u       /* line 0: the FPGA's interrupt */
#define GN4124_GPIO_SYNC_A 0x100u       /* harrier: SiI7181 link syncs */
#define GN4124_GPIO_SYNC_B 0x200u
#define GN4124_GPIO_EDID_BRIDGE 0x1000u /* harrier */
#define GN4124_GPIO_LB_READY 0x8000u    /* output: bus set-up; input: harrier DMA done */

#define GN4124_EEPROM_DEVICE 0x56
#define GN4124_EEPROM_SIZE 256
#define GN4124_FPGA_I2C_DEVICE 0x60
#define GN4124_EEPROM_TAG_PRODUCT 0xF000
#define GN4124_EEPROM_TAG_SERIAL 0xF06C
#define GN4124_EEPROM_TAG_END 0xFFFF
#define GN4124_EEPROM_HOLE 216 /* the view's addresses from here up are physical */
#define GN4124_MAX_TRANSFER_SIZE 0x7FFFFFFFu
#define GN4124_FPGA_CLOCK_HZ 33333333u
#define GN4124_AUDIO_TIMEOUT_MS 250

/* FPGA registers the family touches (8-bit, I2C device 0x60) */
#define GN4124_FPGA_DMA_BUSY 0x40
#define GN4124_FPGA_REG_41 0x41
#define GN4124_FPGA_REG_42 0x42
#define GN4124_FPGA_FORMAT_CHANGED 0x8A
#define GN4124_FPGA_FORMAT 0xC0
#define GN4124_FPGA_CONTROL 0xC5 /* bit 3 set at bus set-up */

/* ---- the FPGA operations (each card family's interface to its FPGA) */
struct gn4124_fpga_ops {
    u32 dma_align;
    u32 bar0_length;
    u32 third_word; /* bit 0 into 0xA24, bit 1 into 0xA28 */
    void *(*create)(struct board *board);
    void (*MERLIN_DELETE_SLOT)(void *context);
    int (*preinit)(void *context);
    int (*init)(void *context);
    void (*deinit)(void *context);
    int (*readb)(void *context, u32 reg);
    int (*read)(void *context, u32 reg, u8 *buffer, u32 count);
    int (*writeb)(void *context, u32 reg, u8 value);
    int (*write)(void *context, u32 reg, const u8 *buffer, u32 count);
    u32 (*format_map)(void *context, u32 format);
    void (*audio_reset)(void *context, struct agrabber *grabber);
    int (*image_ready)(void *context, struct vgrabber *grabber);
    int (*audio_pages_ready)(void *context, struct agrabber *grabber);
    struct grab_io_waiter *(*image_wait)(void *context, struct vgrabber *grabber);
    struct grab_io_waiter *(*audio_wait)(void *context, struct agrabber *grabber);
    int (*image_dma_setup)(void *context, struct vgrabber *grabber);
    int (*audio_dma_setup)(void *context, struct agrabber *grabber);
    int (*fill_sg_table)(void *context, struct dma_list *list, struct gen2_sg_counts *counts);
    int (*start)(void *context);
    void (*int_ack)(void *context);
    int (*int_dpc)(void *context);
    void (*continue_dma)(void *context);
    void (*stop)(void *context);
    int (*status)(void *context);
    int (*irq_mask_get)(void *context, u32 *mask);
    int (*irq_mask_set)(void *context, u32 mask);
};

/* ---- the bridge hardware table */
struct gn4124_hw {
    const char *name;
    u32 i2c_clock_hz;
    u32 local_bus;
    u32 max_transfer_speed;
    u32 gpio_dir, gpio_oe, gpio_out1, gpio_out2;
    u16 config_word; /* read by the merlin FPGA engine */
    u16 event_word;
    int (*init)(struct board *board);
    int (*set_edid_bridge_enabled)(struct board *board, int on);
    u32 (*enable_i2c_addr)(struct board *board, u32 id, int on);
};

/* ---- the family record (board->family_state) */
struct gn4124_ext {
    struct board *board;
    const struct gn4124_hw *hw;
    void (*release)(struct gn4124_ext *ext);
    const struct gn4124_fpga_ops *ops;
    void *context;
    struct os_pci_bar *bar0;
    struct os_pci_bar *bar4;
    u32 twi_enable;
    u32 twi_divider;
    u32 fcl_done;
    u32 eeprom_user; /* offset of the EEPROM's user area, 0: none */
    struct pending_grab *pending_grab; /* under the board spinlock */
    const struct fpga_firmware *firmware;
    /* The FPGA output format in register 192's low nibble, one for all the
     * inputs, as the image read last wrote it; -1 when not known (since
     * the FPGA was loaded, or a write that failed). Board io lock. */
    s32 format_loaded;
};

struct gn4124_ext *gn4124_ext_of(struct board *board);

/* A model's descriptor: the core's part, then the family's tail. */
struct gn4124_board_desc {
    struct board_desc base;
    struct gn4124_ext *(*alloc_ext)(void);
    const struct gn4124_fpga_ops *fpga_ops;
    const struct gn4124_hw *hw;
};

/* The family's audio grabber: the ring position is a 16-bit page count
 * that is never wrapped. */
struct gn4124_agrabber {
    struct agrabber base;
    u16 consumed;
    u32 input; /* index of the audio input */
};

extern const struct board_type gn4124_board_type;
extern const struct grab_io_type gn4124_io_type;

struct grab_io *gn4124_io_create(struct board *board);
struct fpga *gn4124_fpga_create(const struct board_desc *desc);
void *gn4124_board_init(struct board *board, const struct board_desc *desc);
struct grab_protocol *gn4124_protocol(struct vgrabber *grabber);

int gn4124_init_hw(struct board *board);
void gn4124_deinit_hw(struct board *board);
struct os_pci_bar *gn4124_ext_bar(struct board *board, int index);
int gn4124_irq_filter(struct board *board);
int gn4124_irq_handler(struct board *board);
void gn4124_dpc_handler(struct board *board);
int gn4124_reset(struct board *board);
void gn4124_free(void *record);
int gn4124_app_layer_init(struct board *board);

/* Bridge register access (BAR 4). */
u32 gn4124_readl(struct board *board, u32 offset);
void gn4124_writel(struct board *board, u32 offset, u32 value);

/* ---- TWI I2C transport (7-bit addresses, 8-bit registers) */
int gn4124_i2c_read(struct board *board, u8 address, u8 reg, u8 *buffer, u32 length);
int gn4124_i2c_readb(struct board *board, u8 address, u8 reg);
int gn4124_i2c_write(struct board *board, u8 address, u8 reg, const u8 *data, u32 length);
int gn4124_i2c_writeb(struct board *board, u8 address, u8 reg, u8 value);

/* ---- FPGA loading: GPIO mode (the io's programming slots) and sequencer mode */
int gn4124_fcl_gpio_init(struct board *board);
int gn4124_fcl_gpio_transfer(struct board *board, const u8 *data, u32 length);
int gn4124_fcl_gpio_shutdown(struct board *board);
int gn4124_fcl_fsm_init(struct board *board, u32 length);
int gn4124_fcl_fsm_transfer(struct board *board, const u32 *words, u32 bytes);
int gn4124_fcl_fsm_shutdown(struct board *board);

/* ---- the EEPROM (device 0x56, 256 bytes) */
int gn4124_eeprom_init(struct board *board);
int gn4124_eeprom_read(struct board *board, u32 address, u8 *buffer, u32 length);
int gn4124_eeprom_write(struct board *board, u32 address, const u8 *data, u32 length);
int gn4124_io_eeprom_access(struct grab_io *io, s16 address, int area, u8 *buffer, u32 length, int read);

/* ---- transfers (board io lock held) */
int gn4124_do_grab(struct board *board, struct dma_list *list, int timeout_ms);
int gn4124_io_read_image(struct vgrabber *grabber, struct vga_params *params, u32 format,
                         struct mem_ptr destination, u32 size);
int gn4124_grab_audio(struct agrabber *grabber, struct dma_list *pages);

/* The family's video grabber is struct gen2_vgrabber (gen2.h): the image
 * read sets its restart flag; harrier also uses its engine words and buffer
 * counter. */

/* ---- the two families' tables */
extern const struct gn4124_fpga_ops fpga_harrier;
extern const struct gn4124_fpga_ops fpga_merlin;
extern const struct gn4124_hw harrier_hw;
extern const struct gn4124_hw merlin_hw;
struct gn4124_ext *harrier_alloc_ext(void);
struct gn4124_ext *merlin_alloc_ext(void);
int harrier_hw_get_SiI7181_syncs(struct board *board);
extern const struct gn4124_board_desc gn4124_board_harrier;     /* 0x3B00 */
extern const struct gn4124_board_desc gn4124_board_harrier_std; /* 0x3B10 */

/* The family's audio grabber allocator (zeroed, released with the board). */
struct agrabber *gn4124_agrabber_alloc(const struct agrabber_desc *desc);

#ifdef __cplusplus
}
#endif

#endif

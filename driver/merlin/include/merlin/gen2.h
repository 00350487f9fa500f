/* The Gen2 cards (harrier2, lanner, saker, kite), whose FPGA is the PCIe
 * device: its BAR 0 registers, the family record the board keeps, the
 * hardware table with its I2C device map, the engine words of each input,
 * the scatter-gather DMA engine with its data waiters, and the bit-banged
 * I2C transport over the FPGA's GPIO registers. */
#ifndef MERLIN_GEN2_H
#define MERLIN_GEN2_H

#include <merlin/types.h>
#include <merlin/adc.h>
#include <merlin/adv761x.h>
#include <merlin/agrabber.h>
#include <merlin/board_desc.h>
#include <merlin/grab_io.h>
#include <merlin/vgrabber.h>

#ifdef __cplusplus
extern "C" {
#endif

struct board;
struct dma_list;
struct dma_memory;
struct driver_thread;
struct fpga_firmware;
struct os_event;
struct os_pci_bar;
struct os_spinlock;
struct fpga_dma_context;
struct fpga;
struct fpga_access;
struct adc;
struct adc_io_config;
struct grab_protocol;
struct CapkitProperty;
struct pcsc_matrix;

/* ---- BAR 0 (32-bit registers) */
#define GEN2_VERSION 0x000
#define GEN2_IRQ_STATUS 0x008
#define GEN2_IRQ_ENABLE 0x010
#define GEN2_DMA_DESC 0x02C /* the first descriptor's eight words, up to 0x048 */
#define GEN2_DMA_CONTROL 0x048
#define GEN2_DMA_STATUS 0x04C
#define GEN2_IRQ_ACK 0x080
#define GEN2_DMA_SOURCE_LOAD 0x090
#define GEN2_GPIO_DIR 0x0B0 /* bit set: input */
#define GEN2_GPIO_OUT 0x0B4
#define GEN2_GPIO_IN 0x0B8
#define GEN2_DMA_SOURCE 0x0BC
#define GEN2_READY 0x0C4
#define GEN2_SPI_CONTROL 0x0CC /* quad-SPI flash controller: bit 0 busy; 1 starts */
#define GEN2_SPI_DATA0 0x0D0   /* one word per data line IO0..IO3 */
#define GEN2_SPI_DATA1 0x0D4
#define GEN2_SPI_DATA2 0x0D8
#define GEN2_SPI_DATA3 0x0DC
#define GEN2_SPI_SELECT 0x0E0 /* a bit per clock: chip select released */
#define GEN2_SPI_DRIVE 0x0E4  /* a bit per clock: the controller drives */
#define GEN2_ICAP 0x0F0       /* configuration port */
#define GEN2_FPGA_REG 0x104 /* FPGA register window: number, bit 31 write */
#define GEN2_FPGA_DATA 0x108
#define GEN2_BAR0_SIZE 0x200

#define GEN2_IRQ_ACTIVE 0x80000000u /* status: the card interrupts; pending: DMA done */
#define GEN2_IRQ_DMA 0x00000001u
#define GEN2_IRQ_ACK_ALL 0xF0u
#define GEN2_DMA_ABORT 0x0200000Au
#define GEN2_DMA_SOURCE_GO 0x0Au
#define GEN2_DMA_ERROR 0x10u
#define GEN2_DMA_RUNNING 0x02u
#define GEN2_DMA_DONE 0x01u

/* Scatter-gather descriptors: eight little-endian words, 128 a page. */
#define GEN2_SG_DESC_SIZE 32
#define GEN2_SG_PER_PAGE (4096 / GEN2_SG_DESC_SIZE)
#define GEN2_SG_CONTROL 0x02020000u
#define GEN2_SG_LAST 0x01000000u

/* FPGA registers (8-bit, through the window or I2C device 0x60) */
#define GEN2_FPGA_AUDIO_SELECT 0x18
#define GEN2_FPGA_DMA_BUSY 0x40 /* 0xFF while a transfer is in flight */
#define GEN2_FPGA_WEAVE 0x89    /* bit 5: weave interlaced planar YUV */
#define GEN2_FPGA_FORMAT_CHANGED 0x8A
#define GEN2_FPGA_FORMAT 0xC0   /* low nibble: the FPGA output format */
#define GEN2_FPGA_INPUT 0xC3    /* input routing */
#define GEN2_FPGA_WEAVE_BIT 0x20

#define GEN2_CAP_WEAVE 0x80000u /* grabber capability: the FPGA weaves this input */
#define GEN2_NO_IRQ 0xFFFFFFFFu /* a waiter that arms no interrupt */
#define GEN2_AUDIO_PAGE 4096
#define GEN2_AUDIO_RING_PAGES 256
#define GEN2_AUDIO_TIMEOUT_MS 250

/* ---- I2C buses over the GPIO registers, and the device map */
struct i2c_bus {
    const char *name;
    u32 sda;
    u32 scl;
};

extern const struct i2c_bus gen2_i2c_bus_main;
extern const struct i2c_bus gen2_i2c_bus_A;
extern const struct i2c_bus gen2_i2c_bus_B;

struct i2c_map_entry {
    u8 id;      /* logical device id */
    u8 address; /* 7-bit address on the bus */
    const struct i2c_bus *bus;
    u32 set_before;
    u32 clear_before;
    u32 delay_ms;
    u32 set_after;
    u32 clear_after;
};

struct gen2_hw {
    const char *name;
    u32 gpio_dir1, gpio_out1, gpio_dir2, gpio_out2;
    int (*init)(struct board *board);
    const struct i2c_bus *default_bus; /* ids without a row, at the id */
    const struct i2c_map_entry *map;
    u32 map_rows;
};

extern const struct gen2_hw harrier2_hw;
extern const struct gen2_hw lanner_hw;
extern const struct gen2_hw saker_hw;
extern const struct gen2_hw kite_hw;
int gen2_hw_default_init(struct board *board);

/* ---- the family record (board->family_state) */
struct pending_grab;
struct gen2_front_end;

struct gen2_ext {
    struct board *board;
    const struct gen2_hw *hw;
    struct os_pci_bar *bar0;
    struct ADV761X receiver_a;
    struct ADV761X receiver_b;
    const struct fpga_firmware *firmware;
    u32 fpga_absent;
    u32 expected_version;
    struct pending_grab *pending_grab; /* under the board spinlock */
    struct fpga_dma_context *dma;
    u32 pending_irq; /* under the board spinlock */
    u32 fpga_caps;
    u32 ready_bits;
    u32 irq_bits;
    /* the FPGA-register transport in force */
    int (*readb)(struct board *board, u32 reg);
    int (*read)(struct board *board, u32 reg, u8 *buffer, u32 count);
    int (*writeb)(struct board *board, u32 reg, u8 value);
    int (*write)(struct board *board, u32 reg, const u8 *buffer, u32 count);
    void (*hw_deinit)(struct board *board);
    void (*release)(struct gen2_ext *ext);
    struct driver_thread *upgrade_thread;
    u32 upgrade_done_bytes;
    u32 upgrade_state;
    u32 replace_needed;
    u32 tail_flags;
    /* The board's one colour converter (device 0x61), which every
     * converting input loads: the matrix it holds, NULL when none is known
     * (since the FPGA was set up, or after a failed load); csc_failed 1
     * after a failed load, 2 when its retry failed too. Board io lock. */
    const struct pcsc_matrix *csc_loaded;
    u32 csc_failed;
    /* The FPGA output format in register 0xC0's low nibble, one for all the
     * inputs, as the image-format set-up last wrote it; -1 when not known
     * (since the FPGA was set up, or a set-up that could not write it).
     * Board io lock. */
    s32 format_loaded;
};

struct gen2_ext *gen2_ext_of(struct board *board);

/* ---- engine words of the inputs */
struct gen2_video_engine {
    const char *input;
    u32 refresh_ms; /* image-format refresh interval */
    u32 ready;      /* bit in GEN2_READY */
    u32 irq;        /* bit in GEN2_IRQ_ENABLE */
    u32 buffer_a;   /* frame buffers in FPGA memory */
    u32 buffer_b;
    u32 converter;  /* bit 0: a converter matrix is loaded for the input */
    u32 caps;       /* GEN2_CAP_WEAVE or 0 */
};

/* fields: bits 0-5 the page counter's position, 6-11 its width, 12-16 the
 * ring's reset bit, 18-23 the end of the bits a reset clears. */
struct gen2_audio_engine {
    const char *input;
    u32 reg; /* page-counter register (BAR 0) */
    u32 ready;
    u32 irq;
    u32 fields;
    u32 ring_base; /* 256 pages of 4 KB in FPGA memory */
};

struct gen2_engine_table {
    const char *family;
    const struct gen2_video_engine *video;
    u32 video_count;
    const struct gen2_audio_engine *audio;
    u32 audio_count;
};

/* The video rows by family, in the order of the wiring's inputs. */
extern const struct gen2_video_engine gen2_harrier2_video[3];
extern const struct gen2_video_engine gen2_lanner_video[6];
extern const struct gen2_video_engine gen2_saker_video[3];
extern const struct gen2_video_engine gen2_kite_video[6];
/* The audio rows, in the order of the wiring's audio inputs. */
extern const struct gen2_audio_engine gen2_harrier2_audio[3];
extern const struct gen2_audio_engine gen2_lanner_audio[6];
extern const struct gen2_audio_engine gen2_saker_audio[5];
extern const struct gen2_audio_engine gen2_kite_audio[8];

extern const struct gen2_engine_table gen2_harrier2_engines;
extern const struct gen2_engine_table gen2_lanner_engines;
extern const struct gen2_engine_table gen2_saker_engines;
extern const struct gen2_engine_table gen2_kite_engines;
/* NULL for an input the table does not have. */
const struct gen2_video_engine *gen2_video_engine(const struct gen2_engine_table *table, const char *input);
const struct gen2_audio_engine *gen2_audio_engine(const struct gen2_engine_table *table, const char *input);

/* The grabbers and their descriptors carry the words. */
struct gen2_vgrabber_desc {
    struct vgrabber_desc base;
    const struct gen2_video_engine *engine;
};

struct gen2_agrabber_desc {
    struct agrabber_desc base;
    const struct gen2_audio_engine *engine;
};

struct gen2_vgrabber {
    struct pci_vgrabber base;
    u32 ready;
    u32 irq;
    u32 buffer_a;
    u32 buffer_b;
    u32 converter;
    u32 restart; /* the next transfer starts from buffer A */
    u32 buffer_count;
    u32 delivered_cs;
    u32 wanted_cs;
    u32 grab_timeout; /* ms */
    const struct gen2_front_end *front_end; /* the wiring's words */
};

struct gen2_agrabber {
    struct agrabber base;
    u16 consumed; /* pages of the ring taken, modulo 256 */
};

const struct gen2_audio_engine *gen2_agrabber_engine(struct agrabber *grabber);

/* ---- the DMA engine */
struct fpga_dma_context_ops {
    void (*MERLIN_DELETE_SLOT)(struct fpga_dma_context *context);
};

struct data_waiter;

struct fpga_dma_context {
    const struct fpga_dma_context_ops *ops;
    struct board *board;
    struct os_spinlock *lock; /* waiters, active, and every change of GEN2_IRQ_ENABLE */
    struct dma_memory *table;
    u32 table_pages;
    struct data_waiter *waiters;
    u32 active;
};

struct data_waiter {
    struct grab_io_waiter base; /* wait, free */
    struct os_event *event;
    u32 ready_bit;
    u32 irq_bit; /* GEN2_NO_IRQ: none is armed */
    struct data_waiter *prev;
    struct data_waiter *next;
    struct fpga_dma_context *owner; /* NULL once the context is gone */
};

/* On the stack of the caller while it waits; published under the board
 * spinlock. */
struct pending_grab {
    struct board *board;
    struct dma_list *list;
    u32 total;
    u32 transferred;
    u32 done;
    int timeout;
};

struct gen2_sg_counts {
    u32 descriptors;
    u32 bytes;
};

struct fpga_dma_context *gen2_fpga_context(struct board *board);
void harrier2_fpga_delete(struct fpga_dma_context *context);
void fpga_dma_context_delete(struct fpga_dma_context *context); /* through its table; NULL ignored */

/* Every read-modify-write of GEN2_IRQ_ENABLE goes through these, under the
 * context lock (the _locked form with it held): the interrupt handler, the
 * deferred handler and the waiters change it from different contexts.
 * The register is written only when it changes; the old value is returned. */
u32 gen2_fpga_irq_enable_update(struct fpga_dma_context *context, u32 set, u32 clear);
u32 gen2_fpga_irq_enable_update_locked(struct fpga_dma_context *context, u32 set, u32 clear);

int gen2_fpga_image_ready(struct fpga_dma_context *context, struct gen2_vgrabber *grabber);
struct data_waiter *gen2_fpga_image_wait(struct fpga_dma_context *context, struct gen2_vgrabber *grabber);
struct data_waiter *gen2_fpga_audio_wait(struct fpga_dma_context *context, struct agrabber *grabber);
struct data_waiter *harrier2_fpga_wait_for(struct fpga_dma_context *context, u32 ready_bit, u32 irq_bit);
int harrier2_data_waiter_wait(struct grab_io_waiter *waiter, int timeout_ms);
/* For engines of other register sets: a waiter not yet linked (NULL for no
 * ready bit or no memory), linking under the context lock, and the
 * descriptor table memory (32-byte descriptors, 128 a page; grows only). */
struct data_waiter *fpga_dma_waiter_new(struct fpga_dma_context *context, u32 ready_bit, u32 irq_bit);
void fpga_dma_waiter_link_locked(struct fpga_dma_context *context, struct data_waiter *w);
void fpga_dma_waiter_unlink_locked(struct fpga_dma_context *context, struct data_waiter *w);
int fpga_dma_table_reserve(struct fpga_dma_context *context, u32 entries);
u8 *fpga_dma_descriptor(struct fpga_dma_context *context, u32 n);
u64 fpga_dma_descriptor_bus(struct fpga_dma_context *context, u32 n);
void harrier2_data_waiter_free(struct grab_io_waiter *waiter);
/* Context lock held: wakes the waiters whose input is ready; with rearm 1,
 * the interrupt bits of those that stay. */
u32 harrier2_check_waiters(struct fpga_dma_context *context, int rearm);

int harrier2_fpga_dma_status(struct fpga_dma_context *context); /* 0, 1 done, 2 running, 16 error */
int harrier2_fpga_dma_idle(struct fpga_dma_context *context);
void harrier2_fpga_dma_setup(struct fpga_dma_context *context, u32 fpga_address);
int gen2_fpga_image_dma_setup(struct fpga_dma_context *context, struct gen2_vgrabber *grabber);
int gen2_fpga_audio_dma_setup(struct fpga_dma_context *context, struct agrabber *grabber);
int gen2_fpga_dma_fill_sg_table(struct fpga_dma_context *context, struct dma_list *list,
                                struct gen2_sg_counts *counts);
int gen2_fpga_dma_start(struct fpga_dma_context *context);
void gen2_fpga_dma_stop(struct fpga_dma_context *context);
int gen2_fpga_dma_status(struct fpga_dma_context *context); /* 0 idle or done, 1 running, 2 error */
int gen2_fpga_dma_int_dpc(struct fpga_dma_context *context);

/* Under the board io lock. */
int gen2_do_grab(struct board *board, struct dma_list *list, int timeout_ms);
/* From the deferred handler, board spinlock held. */
int gen2_grab_done(struct board *board);
int gen2_grab_image(struct gen2_vgrabber *grabber, struct dma_list *list);
int gen2_grab_audio(struct agrabber *grabber, struct dma_list *pages);

void gen2_fpga_audio_reset(struct fpga_dma_context *context, struct agrabber *grabber);
int gen2_fpga_audio_pages_ready(struct fpga_dma_context *context, struct agrabber *grabber);
int gen2_fpga_set_image_format(struct fpga_dma_context *context, struct gen2_vgrabber *grabber, u32 format);
int gen2_fpga_deinterlace_flags(struct vgrabber *grabber, u32 format);

/* ---- the I2C transport (under the board's hardware-access lock) */
int gen2_hw_i2c_access(struct board *board, u8 id, u8 reg, u8 *buffer, u32 length, int read);
/* The first row with the id, or NULL. */
const struct i2c_map_entry *gen2_i2c_map_lookup(const struct gen2_hw *hw, u8 id);
int gen2_i2c_bus_read(struct board *board, const struct i2c_bus *bus, u8 address, u8 reg, u8 *buffer, u32 length);
int gen2_i2c_bus_write(struct board *board, const struct i2c_bus *bus, u8 address, u8 reg, const u8 *buffer,
                       u32 length);
int gen2_i2c_bus_reset(struct board *board, const struct i2c_bus *bus);
int gen2_i2c_modify_bits(struct board *board, u8 id, u8 reg, u8 set, u8 clear);
void gen2_gpio_out(struct board *board, u32 set, u32 clear);
void gen2_gpio_direction_output(struct board *board, u32 bits, int level);
void gen2_gpio_direction_input(struct board *board, u32 bits);


/* ---- the flash upgrade (the configuration flash and port) */
#define GEN2_FLASH_BASE 0x400000u /* the upgraded image; nothing below is written */

void gen2_spi4x_wrap_4x(const u8 message[16], u32 words[4]);
void gen2_spi4x_unwrap_4x(const u32 words[4], u8 message[16]);
/* 0 once condition(board) held, -ENXIO after about 2 s. */
int gen2_spi4x_wait(struct board *board, int (*condition)(struct board *board));
int gen2_spi4x_send(struct board *board, const u32 words[4], u32 select, u32 drive);
int gen2_spi4x_check_bus(struct board *board);  /* 1: the controller is not busy */
int gen2_spi4x_check_idle(struct board *board); /* 1: the flash is not writing */
int gen2_spi4x_set_writeenable(struct board *board);
int gen2_spi4x_reset(struct board *board);
int gen2_spi4x_setup(struct board *board);
/* From GEN2_FLASH_BASE + *counter (or the base without one) on. */
int gen2_spi4x_flash(struct board *board, const u8 *data, u32 length, u32 *counter);
void gen2_icap_disable_watchdog(struct board *board);
void gen2_icap_fpga_reconfigure(struct board *board);
int gen2_upgrade_start(struct board *board);
int gen2_upgrade_progress(struct board *board, void *out); /* status, bytes written, total */
/* Asks a running upgrade to stop and waits until its thread has ended;
 * without the board lock. */
void gen2_upgrade_stop(struct gen2_ext *ext);
int gen2_io_fpga_prog_start(struct grab_io *io, u32 image_size);
int gen2_io_fpga_prog_pkt(struct grab_io *io, const u8 *data, u32 length, u32 bits);
int gen2_io_fpga_prog_end(struct grab_io *io);

/* ---- the board family */
#define GEN2_TAIL_NO_SERIAL 0x1u /* the EEPROM holds no serial number */
#define GEN2_BOARD_CAPS 0x20000u
#define GEN2_IRQ_ENABLE_INIT 0x80000001u
#define GEN2_EEPROM_DEVICE 0x56
#define GEN2_EEPROM_READABLE 12
#define GEN2_FPGA_I2C_DEVICE 0x60
#define GEN2_PROPERTY_41 41
#define GEN2_ROUTE_MASK 0x83u
#define GEN2_GRAB_FLAG_RAW_CS 0x40000u /* take the receiver's colour space as it comes */

/* A Gen2 model's descriptor: the core's part, then the family's tail. */
struct gen2_board_desc {
    struct board_desc base;
    u32 tail_flags;
    u32 expected_version;
    const struct fpga_firmware *image; /* for the flash upgrade */
    struct fpga_dma_context *(*context)(struct board *board);
    const struct gen2_hw *hw;
};

#define GEN2_RX_A 0
#define GEN2_RX_B 1
#define GEN2_RX_4K_A 2 /* kite's ADV7619s */
#define GEN2_RX_4K_B 3

/* The routing code of a video input and its creator's arguments. */
struct gen2_front_end {
    struct adc_io_config config;
    u32 code;
    u32 receiver;   /* GEN2_RX_* */
    u32 equaliser;  /* 4K SDI: the LMH1219's device id */
    u32 analog;     /* analog RGB: the digitiser's device id */
    u32 calib;      /* and the EEPROM address of its calibration word */
};

/* kite: two ADV7619 receivers after the family record */
struct kite_ext {
    struct gen2_ext head;
    struct ADV761X adv7619[2];
};

/* Receiver A, B or one of kite's (GEN2_RX_*). */
struct ADV761X *gen2_receiver(struct board *board, u32 receiver);

extern const struct board_type gen2_board_type;
extern const struct gen2_board_desc gen2_board_harrier2;
extern const struct gen2_board_desc gen2_board_lanner;
extern const struct gen2_board_desc gen2_board_saker;
extern const struct gen2_board_desc gen2_board_kite;
extern const struct grab_io_type gen2_io_type;

void *gen2_board_init(struct board *board, const struct board_desc *desc);
int gen2_board_init2(struct board *board, struct gen2_ext *ext, const struct board_desc *desc);
void *saker_board_init(struct board *board, const struct board_desc *desc);
void *kite_board_init(struct board *board, const struct board_desc *desc);
struct fpga *gen2_fpga_create(const struct board_desc *desc);
struct fpga *kite_fpga_create(const struct board_desc *desc);
struct fpga_access *gen2_fpga_access_create(void);
struct grab_io *gen2_io_create(struct board *board);

int gen2_init_hw(struct board *board);
void gen2_deinit_hw(struct board *board);
struct os_pci_bar *gen2_bar(struct board *board, int index);
int gen_irq_filter(struct board *board);
int gen2_irq_handler(struct board *board);
void gen2_dpc_handler(struct board *board);
void gen2_free_ext(void *record);
int gen2_board_get_property(struct board *board, struct CapkitProperty *record);
int gen2_eeprom_read(struct board *board, u32 address, u8 *buffer, u32 length);

/* FPGA-register transports: the register window and I2C device 0x60 */
int gen2_fpga_mapped_readb(struct board *board, u32 reg);
int gen2_fpga_mapped_read(struct board *board, u32 reg, u8 *buffer, u32 count);
int gen2_fpga_mapped_writeb(struct board *board, u32 reg, u8 value);
int gen2_fpga_mapped_write(struct board *board, u32 reg, const u8 *buffer, u32 count);
int gen2_fpga_i2c_readb(struct board *board, u32 reg);
int gen2_fpga_i2c_read(struct board *board, u32 reg, u8 *buffer, u32 count);
int gen2_fpga_i2c_writeb(struct board *board, u32 reg, u8 value);
int gen2_fpga_i2c_write(struct board *board, u32 reg, const u8 *buffer, u32 count);

/* The image read of every frame (board io lock held). */
int gen2_io_read_image(struct vgrabber *grabber, struct vga_params *params, u32 format, struct mem_ptr destination,
                       u32 size);

/* For the input wiring */
struct vgrabber *gen2_grabber_alloc(const struct vgrabber_desc *desc);
int gen2_init_vgrabber_hw(struct grabber *grabber);
struct grab_protocol *gen2_create_protocol(struct vgrabber *grabber);
struct adc *gen2_create_adc(struct vgrabber *grabber, struct adc *front_end);
struct adc *gen2_ADV7611_io_create(struct vgrabber *grabber, const struct adc_io_config *config,
                                   struct ADV761X *receiver);
void gen2_select_adc(struct vgrabber *grabber, u32 mask, u32 value);
void kite_select_adc(struct board *board, u32 code);
void gen2_select_audio_codec(struct agrabber *grabber, u32 input);
/* The analog codec: fpga_caps bits 19 and 20 pick list A (both), the
 * balanced-only list (19) or list B (20); neither, or no FPGA, none. */
struct acodec *gen2_TLV320_create(struct agrabber *grabber, u8 device, const struct ainput_list *list_a,
                                  const struct ainput_list *list_b, int full, const struct acodec_control_table *table,
                                  void *owner);
struct acodec *gen2_sdi_create_audio_codec(struct agrabber *grabber);

/* The audio inputs of each model's descriptor. */
extern const struct agrabber_desc *const gen2_board_harrier2_audio[3];
extern const struct agrabber_desc *const gen2_board_lanner_audio[6];
extern const struct agrabber_desc *const gen2_board_saker_audio[5];
extern const struct agrabber_desc *const gen2_board_kite_audio[8];

#ifdef __cplusplus
}
#endif

#endif

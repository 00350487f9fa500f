/* A harrier card (0x3B00: "video" and "vga" inputs; 0x3B10: "vga" only):
 * the GN4124 bridge in BAR 4 and the harrier FPGA behind it in BAR 0.
 *
 * The bridge: its revision byte, the local-bus set-up handshake, the
 * interrupt status and routing, the two-wire (TWI) I2C master in front of
 * the card's bus (the 24C02 EEPROM at 0x56 with its configuration records
 * 0xF000 product, 0xF06C serial and 0xFFFF end, the FPGA's register device
 * at 0x60, the decoder, the DVI receiver, the digitiser, the audio codec
 * and the EDID memory at 0x54 behind the EDID bridge bit 12 of the GPIO
 * output), the FPGA configuration loader in GPIO mode taking the image bit
 * by bit, or in sequencer mode in 32-bit words through its FIFO (either
 * way it must be the driver's harrier image: its length and its
 * checksum), and the GPIO lines: the receiver's link syncs (bits 8, 9), the
 * FPGA's DMA-done line (15), and line 0, the FPGA's interrupt, latched in
 * the GPIO interrupt status and raised on INTx while unmasked.
 *
 * The FPGA: its 8-bit registers over I2C (the video input blocks routed by
 * register 195: bit 0 video, else bit 2 DVI, else VGA; the DDR controller's
 * ready bit 0 of register 244), the window of registers 256 up in BAR 0,
 * the frame stores A and B of each input at the buffer addresses with the
 * test picture of picture.h (on "vga" the DVI source's, on "video" the
 * decoder's while it decodes a colour standard: 525 or 625 lines
 * interlaced), the ready and pending bits, and the DMA engine
 * that walks the descriptor chain (first descriptor in its registers) one
 * 4 KB page per descriptor through ksim's DMA mappings on the virtual
 * clock. The analog audio input's ring of 4 KB pages at 126 MB fills one
 * page per page time once the driver resets it, at the TLV320's rate and
 * word size, with the tone (tone.h) at each channel's gain; its page
 * counter reads the pages written (16 bits), a write sets the count the
 * driver has taken, and ready bit 2 stands while more are there. */
#ifndef GN4124CARD_H
#define GN4124CARD_H

#include <stdint.h>

#include "videoin.h"

#ifdef __cplusplus
extern "C" {
#endif

struct gn4124card;
struct ksim_pci_function;
struct ksim_i2c_bus;
struct ksim_eeprom24;
struct tvp5150_model;

#define GN4124CARD_DDR_READY 0       /* the DDR controller is ready */
#define GN4124CARD_DDR_AFTER_RESET 1 /* ready once pulsed through register 244 */
#define GN4124CARD_DDR_NEVER 2

/* Another FPGA behind the bridge (the merlin card's), in place of the
 * harrier FPGA and its chips: the driver's image record the loader must
 * take, its BAR 0 (called without the card's lock), and a call when a load
 * begins (0) or completes (1), with the card's lock held. It answers on the
 * bus itself; its interrupt is gn4124card_fpga_interrupt. */
struct gn4124card_fpga {
    const void *image;
    uint32_t bar0_size;
    uint64_t (*bar0_read)(void *ctx, uint64_t offset, int width);
    void (*bar0_write)(void *ctx, uint64_t offset, int width, uint64_t value);
    void (*configured)(void *ctx, int on);
    void *ctx;
};

struct gn4124card_options {
    uint16_t device; /* 0x3B00 or 0x3B10 */
    int irq;
    uint32_t serial;
    uint16_t eeprom_device; /* the product id of the 0xF000 record; 0: the device */
    int revision_zero;      /* the bridge reports revision 0 */
    int ddr;                /* GN4124CARD_DDR_* */
    int probe;
    const struct gn4124card_fpga *fpga; /* NULL: the harrier FPGA (then device 0x3B00 or 0x3B10) */
};

/* NULL for a device it does not model. */
struct gn4124card *gn4124card_create(const struct gn4124card_options *options);
void gn4124card_destroy(struct gn4124card *card);
struct ksim_pci_function *gn4124card_function(struct gn4124card *card);
struct ksim_i2c_bus *gn4124card_i2c(struct gn4124card *card);
struct ksim_eeprom24 *gn4124card_eeprom(struct gn4124card *card);

/* GPIO line 0 rises: the other FPGA interrupts. */
void gn4124card_fpga_interrupt(struct gn4124card *card);

/* A DVI source (colour bars) on the "vga" input, on one link or both. */
int gn4124card_plug_dvi(struct gn4124card *card, const struct videoin_signal *timing, int dual_link);
void gn4124card_unplug(struct gn4124card *card);
uint32_t gn4124card_frames(struct gn4124card *card);

/* The configuration loader: images it took whole (right length and
 * checksum), and bit clocks of the last load. */
struct gn4124card_loads {
    long good, bad;
    uint64_t bits;
};
void gn4124card_get_loads(struct gn4124card *card, struct gn4124card_loads *out);

/* The analog audio input's tone (1 kHz at -20 dBFS by default). */
void gn4124card_set_tone(struct gn4124card *card, double freq_hz, double level_dbfs);

/* Fault switches: the next n TWI transfers report an error; the DMA
 * engine never finishes. */
void gn4124card_twi_fail(struct gn4124card *card, int n);
void gn4124card_dma_hang(struct gn4124card *card, int on);
/* TWI transfers started so far; EEPROM writes among them. */
long gn4124card_twi_transfers(struct gn4124card *card);
long gn4124card_eeprom_writes(struct gn4124card *card);
/* The interrupt mask bits (16-21 of the ready register), the EDID bridge. */
uint32_t gn4124card_irq_mask(struct gn4124card *card);
int gn4124card_edid_bridge(struct gn4124card *card);
/* The source addresses of the transfers started so far, oldest first. */
unsigned gn4124card_dma_sources(struct gn4124card *card, uint32_t *out, unsigned max);
/* Pulses of the DDR controller's reset (register 244 bit 0 set, then clear). */
long gn4124card_ddr_pulses(struct gn4124card *card);
/* FPGA register r (0..255) as the driver would read it; the writes to it
 * so far. */
uint8_t gn4124card_fpga_reg(struct gn4124card *card, uint8_t reg);
long gn4124card_fpga_reg_writes(struct gn4124card *card, uint8_t reg);
/* The "video" input's decoder (its input pins, tvp5150.h), NULL on 0x3B10. */
struct tvp5150_model *gn4124card_decoder(struct gn4124card *card);

#ifdef __cplusplus
}
#endif

#endif

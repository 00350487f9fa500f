/* The test card: a PCI function with vendor 0x5555 and the driver's product
 * ids, whose BAR 0 (testcard_regs.h) has an interrupt status and enable,
 * an FPGA configuration port, FPGA registers, an I2C controller with a
 * 24C02 EEPROM at 0x56, a 24C02 EDID memory at 0x50 and a register chip at
 * 0x4C on its bus, a scatter-gather image engine writing frames through
 * ksim's DMA mappings, and audio: the FPGA's audio rings and audio
 * registers with the chips in front of each audio input.
 * Its switches make the hardware init fail, leave inputs out, give another
 * FPGA version or stop a transfer half-way. */
#ifndef TESTCARD_H
#define TESTCARD_H

#include <ksim/sim.h>

#ifdef __cplusplus
extern "C" {
#endif

struct testcard;
struct ksim_i2c_bus;
struct ksim_eeprom24;
struct videoin;
struct videoin_signal;

struct testcard_options {
    uint16_t vendor;        /* 0: 0x5555 */
    uint16_t device;
    int irq;
    int bar0_io;            /* BAR 0 as an I/O BAR */
    int fail_init;          /* the hardware init reports a failure */
    uint32_t serial;
    uint32_t pending;       /* interrupts pending from the start */
    uint32_t inputs;        /* inputs present; 0: all */
    uint8_t fpga_version;   /* 0: TESTCARD_FPGA_VERSION */
    uint64_t unique_id[2];  /* 0: made from the serial */
};

struct testcard *testcard_create(const struct testcard_options *options);
void testcard_destroy(struct testcard *card);
struct ksim_pci_function *testcard_function(struct testcard *card);

/* Interrupts (the line follows pending AND enabled). */
void testcard_raise(struct testcard *card, uint32_t causes);
uint32_t testcard_pending(struct testcard *card);
uint32_t testcard_enabled(struct testcard *card);
/* Whether the driver enabled interrupts while the function's INTx was not
 * masked (before its handler was registered). */
int testcard_enabled_unmasked(struct testcard *card);

/* The FPGA: configured, and what the configuration port took. */
struct testcard_config {
    int configured;
    uint32_t declared;   /* the size given at the start */
    uint32_t bytes;      /* bytes fetched */
    uint64_t bits;       /* bits announced with the packets */
    uint32_t packets;
    uint32_t crc;        /* CRC-32 of the bytes fetched */
    uint32_t last_bytes, last_bits;
};
void testcard_get_config(struct testcard *card, struct testcard_config *out);
/* Registers of the video input bank are the selected input's. */
uint8_t testcard_fpga_reg(struct testcard *card, uint8_t reg);
/* The unique id the card shifts out (0 or 1). */
uint64_t testcard_unique_id(struct testcard *card, int which);
long testcard_fpga_writes(struct testcard *card, uint8_t reg);

/* The FPGA's video input blocks (videoin.h), one per input: the signal
 * each one receives, and the block itself to inspect or to set its fault
 * switches while the driver is not running on another thread. */
void testcard_set_signal(struct testcard *card, unsigned input, const struct videoin_signal *signal);
struct videoin *testcard_video(struct testcard *card, unsigned input);

struct ksim_i2c_bus *testcard_i2c(struct testcard *card);
struct ksim_eeprom24 *testcard_eeprom(struct testcard *card);
/* The video inputs' EDID memory at 0x50. */
struct ksim_eeprom24 *testcard_edid(struct testcard *card);
/* The register chip at 0x4C. */
uint8_t *testcard_chip_regs(struct testcard *card);

/* The image engine: frame n's byte k is testcard_pattern(n, k), n counting
 * from 1. A switch makes the next transfers stop after so many bytes
 * (-1: never). */
static inline uint8_t testcard_pattern(uint32_t frame, uint32_t offset)
{
    return (uint8_t)(offset * 31u + frame * 7u + (offset >> 8));
}
uint32_t testcard_frames(struct testcard *card);
uint32_t testcard_image_resets(struct testcard *card);
void testcard_stop_dma_after(struct testcard *card, long bytes);
/* Virtual time from a start to the frame interrupt. */
void testcard_set_frame_time(struct testcard *card, int64_t ns);

/* Audio (testcard_audio_kind in testcard_regs.h says what each input
 * carries): the FPGA's audio rings, each input's tone, the FPGA's audio
 * registers and the chips in front, for tests to set and inspect. A chip
 * the model's inputs lack is NULL. */
struct audioring_block;
struct fpga_audio_model;
struct tlv320_model;
struct that5263_model;
struct adv761x_model;
struct audioring_block *testcard_audio(struct testcard *card);
void testcard_set_tone(struct testcard *card, unsigned input, double freq_hz, double level_dbfs);
struct fpga_audio_model *testcard_fpga_audio(struct testcard *card);
struct tlv320_model *testcard_tlv320(struct testcard *card, unsigned input);
struct that5263_model *testcard_preamp(struct testcard *card);
struct adv761x_model *testcard_hdmi(struct testcard *card);

#ifdef __cplusplus
}
#endif

#endif

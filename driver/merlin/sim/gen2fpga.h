/* The Gen2 FPGA, which is the card's PCIe function: its BAR 0 register
 * window (version, interrupt status and enable, the scatter-gather DMA
 * engine, GPIO, input ready bits, audio page counters, the window onto the
 * FPGA's 8-bit registers), the video input blocks (videoin.h) whose bank the
 * routing register selects, and I2C buses driven bit by bit through the
 * GPIO registers, on the first of which the FPGA answers itself (0x60) and
 * its colour converter (0x61).
 *
 * The DMA engine copies from the FPGA's memory, whose byte at an address is
 * gen2fpga_memory(address), through the descriptor chain into host memory
 * by ksim's DMA mappings, and raises its interrupt on the virtual clock.
 * Fault switches: an engine that stops with an error after so many bytes,
 * one that never finishes, a bus whose clock a chip holds low. */
#ifndef GEN2FPGA_H
#define GEN2FPGA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct gen2fpga;
struct ksim_pci_function;
struct ksim_i2c_bus;
struct videoin;
struct videoin_signal;
struct videoin_format;

#define GEN2FPGA_MAX_BUSES 3
#define GEN2FPGA_MAX_INPUTS 16
#define GEN2FPGA_BANKS 8
#define GEN2FPGA_FPGA_I2C 0x60
#define GEN2FPGA_CSC_I2C 0x61
#define GEN2FPGA_CSC_BYTES 48

struct gen2fpga_bus {
    uint32_t sda, scl; /* GPIO bits */
};

/* A bus behind a GPIO-driven gate sees its lines only while the output
 * bits of mask equal value (mask 0: always); buses may then share lines. */
struct gen2fpga_gate {
    uint32_t mask, value;
};

/* An input's ready bit and the interrupt-enable bit that raises the line
 * while it is set. */
struct gen2fpga_input {
    uint32_t ready, irq;
};

struct gen2fpga_options {
    uint16_t vendor; /* 0: 0x5555 */
    uint16_t device;
    int irq;
    uint32_t version;
    uint32_t fitting; /* high bits of the ready register */
    uint64_t unique_id[2]; /* what FPGA register 0xCF shifts out (bit 1 of its control picks) */
    struct gen2fpga_bus buses[GEN2FPGA_MAX_BUSES];
    unsigned bus_count; /* 0: buses A and B of the two-bus cards */
    struct gen2fpga_gate gates[GEN2FPGA_MAX_BUSES];
    struct gen2fpga_input inputs[GEN2FPGA_MAX_INPUTS];
    unsigned input_count;
    int probe; /* let registered drivers probe the function */
};

struct gen2fpga *gen2fpga_create(const struct gen2fpga_options *options);
void gen2fpga_destroy(struct gen2fpga *g);
struct ksim_pci_function *gen2fpga_function(struct gen2fpga *g);
uint64_t gen2fpga_unique_id(struct gen2fpga *g, int which);
struct ksim_i2c_bus *gen2fpga_i2c(struct gen2fpga *g, unsigned bus);

static inline uint8_t gen2fpga_memory(uint32_t address)
{
    return (uint8_t)(address * 97u + (address >> 8) * 13u + (address >> 20));
}

/* ---- inputs and interrupts */
void gen2fpga_set_ready(struct gen2fpga *g, uint32_t bits);
/* Sets ready bits once the virtual clock has gone on so far. */
void gen2fpga_ready_in(struct gen2fpga *g, uint32_t bits, int64_t delay_ns);
uint32_t gen2fpga_ready(struct gen2fpga *g);
void gen2fpga_ready_update(struct gen2fpga *g, uint32_t set, uint32_t clear);

/* What the FPGA's memory holds where a card model draws its pictures. Both
 * hooks run with the FPGA's lock held: they may read its registers with
 * gen2fpga_reg_held, the converter's with gen2fpga_csc_held and the banks'
 * with gen2fpga_video, nothing else of it.
 * start: a transfer from source begins; the ready bits it takes, and in
 * *stalls whether the source's frame store gets no frame to send (the
 * input has no signal, or one its capture was not set up for): the
 * transfer then never ends. fill: n bytes of the transfer from offset on;
 * 0 leaves them to the plain memory pattern. */
struct gen2fpga_picture {
    uint32_t (*start)(void *ctx, struct gen2fpga *g, uint32_t source, int *stalls);
    int (*fill)(void *ctx, uint64_t offset, uint8_t *out, uint32_t n);
};
void gen2fpga_set_picture(struct gen2fpga *g, const struct gen2fpga_picture *picture, void *ctx);
uint8_t gen2fpga_reg_held(struct gen2fpga *g, uint8_t reg);
void gen2fpga_csc_held(struct gen2fpga *g, uint8_t *out); /* the converter's GEN2FPGA_CSC_BYTES */
uint32_t gen2fpga_irq_enable(struct gen2fpga *g);
int gen2fpga_irq_level(struct gen2fpga *g);
long gen2fpga_irq_enable_writes(struct gen2fpga *g);

/* ---- the DMA engine */
struct gen2fpga_dma_stats {
    long starts, aborts, aborts_running, completions, errors;
    long stalls; /* transfers whose frame store had no frame to send */
    long descriptors; /* of the last transfer */
    uint64_t bytes;   /* written by the last transfer */
    uint32_t source;  /* FPGA address of the last transfer */
    long late_writes; /* writes the engine could not make (no live mapping) */
};
void gen2fpga_get_dma_stats(struct gen2fpga *g, struct gen2fpga_dma_stats *out);
/* The sources of the transfers started so far, oldest first; how many. */
unsigned gen2fpga_dma_sources(struct gen2fpga *g, uint32_t *out, unsigned max);
void gen2fpga_set_dma_time(struct gen2fpga *g, int64_t ns); /* start to end; default 1 ms */
void gen2fpga_dma_fail_after(struct gen2fpga *g, long bytes); /* -1: never */
void gen2fpga_dma_hang(struct gen2fpga *g, int on);
int gen2fpga_dma_running(struct gen2fpga *g);

/* ---- FPGA registers and the video input banks */
unsigned gen2fpga_bank_of(uint8_t routing);
uint8_t gen2fpga_reg(struct gen2fpga *g, uint8_t reg); /* bank registers: the routed bank's */
void gen2fpga_set_reg(struct gen2fpga *g, uint8_t reg, uint8_t value);
long gen2fpga_reg_writes(struct gen2fpga *g, uint8_t reg);
struct videoin *gen2fpga_video(struct gen2fpga *g, unsigned bank);
void gen2fpga_set_signal(struct gen2fpga *g, unsigned bank, const struct videoin_signal *signal);
void gen2fpga_set_format(struct gen2fpga *g, unsigned bank, const struct videoin_format *format);
void gen2fpga_csc(struct gen2fpga *g, uint8_t *out); /* GEN2FPGA_CSC_BYTES */
long gen2fpga_csc_loads(struct gen2fpga *g);

/* ---- GPIO and the buses */
uint32_t gen2fpga_gpio_out(struct gen2fpga *g);
uint32_t gen2fpga_gpio_dir(struct gen2fpga *g);
/* Output bits that were ever set while a transfer's address went out on
 * the bus (cleared on read). */
uint32_t gen2fpga_gpio_during_starts(struct gen2fpga *g, unsigned bus);
void gen2fpga_hold_scl(struct gen2fpga *g, unsigned bus, int on);
struct ksim_i2c_bits *gen2fpga_bits(struct gen2fpga *g, unsigned bus);

/* ---- audio page counters (BAR 0 registers 0x0C0, 0x0C8, 0x0F4, 0x0F8,
 * 0x0FC, 0x100) */
void gen2fpga_set_counter(struct gen2fpga *g, uint32_t reg, uint32_t value);
uint32_t gen2fpga_counter(struct gen2fpga *g, uint32_t reg);
/* The values the driver wrote, oldest first; how many (at most 16 kept). */
unsigned gen2fpga_counter_writes(struct gen2fpga *g, uint32_t reg, uint32_t *out, unsigned max);

/* ---- the configuration flash's quad-SPI controller (BAR 0 0x0CC..0x0E4)
 * and the configuration port (0x0F0): a model of them (gen2flash.h) takes
 * every access, with the FPGA's lock held; without one they are plain
 * registers. */
struct gen2fpga_port {
    uint32_t (*read)(void *ctx, struct gen2fpga *g, uint32_t offset);
    void (*write)(void *ctx, struct gen2fpga *g, uint32_t offset, uint32_t value);
};
void gen2fpga_set_port(struct gen2fpga *g, const struct gen2fpga_port *port, void *ctx);
/* From a port's hooks: the version the FPGA reports from now on. */
void gen2fpga_set_version_held(struct gen2fpga *g, uint32_t version);
uint32_t gen2fpga_version(struct gen2fpga *g);

/* The card's audio behind the FPGA (a card model's): the page counters'
 * values and the driver's writes to them, the FPGA's audio registers in
 * the register window, the rings' ready bits and their pages in FPGA
 * memory. Every hook runs with the FPGA's lock held. Without one the
 * counters are plain registers. */
struct gen2fpga_audio {
    uint32_t (*counter_read)(void *ctx, uint32_t reg, uint32_t stored);
    void (*counter_write)(void *ctx, uint32_t reg, uint32_t old, uint32_t value);
    int (*has_reg)(void *ctx, uint8_t reg);
    uint8_t (*reg_read)(void *ctx, uint8_t reg);
    void (*reg_write)(void *ctx, uint8_t reg, uint8_t value);
    uint32_t (*ready)(void *ctx);
    /* n bytes of FPGA memory from address on; 0: not the audio's memory */
    int (*fill)(void *ctx, uint32_t address, uint8_t *out, uint32_t n);
};
void gen2fpga_set_audio(struct gen2fpga *g, const struct gen2fpga_audio *audio, void *ctx);
/* The audio's ready bits changed (a page came): the line follows. */
void gen2fpga_audio_changed(struct gen2fpga *g);

#ifdef __cplusplus
}
#endif

#endif

/* The merlin card's FPGA and the bridge's DMA sequencer in front of it:
 *
 * - BAR 0 of the bridge: the sequencer's registers (events, run control,
 *   configuration, request sizes) and its memory at 0x4000 (73 code words,
 *   18 data words, then the scatter table of 12-byte entries from 0x4168).
 *   The sequencer is modelled by what it does, not by running its program:
 *   at run it checks that the loaded program is the one the driver ships
 *   (else it stops with its error word set); the first segment waits for
 *   the next frame to come in; each segment then moves the next bytes of
 *   the frame store into the host pages of the table through
 *   ksim's DMA mappings, clears its work word, raises event 1 (the bridge's
 *   GPIO line 0) and waits for the driver to clear event 2 (continue) with
 *   a new table.
 * - The FPGA's 8-bit registers on the bridge's two-wire bus (device 0x60):
 *   the one video input block (videoin.h), the grab format (0xC0), its
 *   change flag (0x8A), the transfer marks (0x40..0x42), the general-purpose
 *   word (0xC9, 0xCA); register 0xC5 (bit 2) gates the EDID bridge.
 *
 * Fault switches: a segment that ends with the error word set, a sequencer
 * that never ends its segment. Locked: any thread. The interrupt callback
 * runs on ksim's event thread without the model's lock, so that a bridge
 * model may call into this one under its own lock. */
#ifndef MERLINFPGA_H
#define MERLINFPGA_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct merlinfpga;
struct ksim_i2c_bus;
struct ksim_pci_function;
struct videoin;
struct videoin_signal;
struct videoin_format;

#define MERLINFPGA_BAR0_SIZE 0x6000
#define MERLINFPGA_I2C 0x60
#define MERLINFPGA_CODE_WORDS 73
#define MERLINFPGA_DATA_WORDS 18
#define MERLINFPGA_TABLE 0x4168
#define MERLINFPGA_TABLE_MAX ((MERLINFPGA_BAR0_SIZE - MERLINFPGA_TABLE) / 12)

/* The program the driver ships (generated with it). */
extern const uint32_t merlinfpga_vdma_code[MERLINFPGA_CODE_WORDS];
extern const uint32_t merlinfpga_vdma_data[MERLINFPGA_DATA_WORDS];

/* What the frame store holds. start: a transfer begins (at run); returns
 * the time until the frame it takes starts to come in, which the first
 * segment waits for (the store holds one frame, so a transfer moves the
 * next), or MERLINFPGA_NO_FRAME when none comes (no signal, or one the
 * capture was not set up for): the segments then never end. fill: n bytes of it from offset on; 0 leaves zeros. Called with
 * the model's lock held: they may read its registers with
 * merlinfpga_reg_held and its input block, nothing else of it. */
#define MERLINFPGA_NO_FRAME (-1)
struct merlinfpga_picture {
    int64_t (*start)(void *ctx, struct merlinfpga *m);
    int (*fill)(void *ctx, uint64_t offset, uint8_t *out, uint32_t n);
};

struct merlinfpga_options {
    struct ksim_i2c_bus *bus; /* the FPGA registers answer at 0x60 here */
    /* The level of the bridge's GPIO line 0 (event 1 of the sequencer). */
    void (*irq)(void *ctx, int level);
    /* The EDID bridge (register 0xC5 bit 2) switched on or off: with the
     * model's lock held, in the middle of a bus transfer (optional). */
    void (*edid)(void *ctx, int on);
    void *ctx;
};

struct merlinfpga *merlinfpga_create(const struct merlinfpga_options *options);
void merlinfpga_destroy(struct merlinfpga *m);
/* The function whose DMA mappings the sequencer writes through. */
void merlinfpga_set_function(struct merlinfpga *m, struct ksim_pci_function *f);
void merlinfpga_set_picture(struct merlinfpga *m, const struct merlinfpga_picture *picture, void *ctx);
/* The FPGA is loaded again: every register at its power-on value (the
 * input's signal stays). */
void merlinfpga_reset(struct merlinfpga *m);

/* BAR 0 as the driver reaches it (32-bit accesses). */
uint64_t merlinfpga_bar0_read(struct merlinfpga *m, uint64_t offset, int width);
void merlinfpga_bar0_write(struct merlinfpga *m, uint64_t offset, int width, uint64_t value);

/* The signal the input block sees (NULL or a pixel clock of 0: none). */
void merlinfpga_set_signal(struct merlinfpga *m, const struct videoin_signal *signal,
                           const struct videoin_format *format);

/* ---- the model's view */
struct videoin *merlinfpga_video(struct merlinfpga *m);
uint8_t merlinfpga_reg(struct merlinfpga *m, uint8_t reg);
uint8_t merlinfpga_reg_held(struct merlinfpga *m, uint8_t reg);
long merlinfpga_reg_writes(struct merlinfpga *m, uint8_t reg);
uint32_t merlinfpga_word(struct merlinfpga *m, uint32_t offset); /* a BAR 0 register or memory word */
int merlinfpga_irq_level(struct merlinfpga *m);
int merlinfpga_edid_bridge(struct merlinfpga *m);

#define MERLINFPGA_SEGMENTS 16
struct merlinfpga_stats {
    long runs, halts, steps, program_errors, errors;
    long segments;                          /* ended, over every transfer */
    uint32_t entries[MERLINFPGA_SEGMENTS]; /* per segment of the last transfer */
    unsigned segment_count;                 /* of the last transfer */
    uint64_t bytes;                         /* written by the last transfer */
    long late_writes;                       /* writes without a live mapping */
};
void merlinfpga_get_stats(struct merlinfpga *m, struct merlinfpga_stats *out);

/* Start of a segment to its end (default 1 ms), the first from when its
 * frame starts to come in. */
void merlinfpga_set_segment_time(struct merlinfpga *m, int64_t ns);
/* The next segment ends with the error word set to word (0: none). */
void merlinfpga_fail_next(struct merlinfpga *m, uint32_t word);
/* Segments never end. */
void merlinfpga_hang(struct merlinfpga *m, int on);

#ifdef __cplusplus
}
#endif

#endif

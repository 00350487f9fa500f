/* The FPGA's audio rings: per audio input a ring of 4 KB pages in the
 * card's memory that the FPGA fills on the virtual clock, one page per page
 * time at the rate the input runs, with the input's tone in two interleaved
 * channels, each scaled by its gain from the chips in front (0 silences
 * it). A full ring drops its oldest page. The driver starts and resets a
 * ring, reads how many pages are ready, copies them to host memory through
 * a table of descriptors {u64 bus, u32 length, u32 0} by DMA, and arms an
 * interrupt for the next page: the ring's pending bit is set and the
 * card's audio interrupt raised. The registers are in audioring_regs.h;
 * an access to any other offset, or against a register's direction, is a
 * driver fault. */
#ifndef SIM_AUDIORING_H
#define SIM_AUDIORING_H

#include <stdint.h>

#include "audioring_regs.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What an input gives now, asked before each page. */
struct audioring_input {
    uint32_t rate;  /* frames per second; 0: no sample clock, nothing is written */
    int bytes;      /* per sample: 2 (signed 16-bit) or 4 (signed 32-bit), little-endian */
    double gain[2]; /* linear, per channel */
};

struct ksim_pci_function;
struct audioring_block;

struct audioring_ops {
    /* The input's state; called from the model's event thread without any
     * lock of the block held. */
    void (*input)(void *ctx, unsigned ring, struct audioring_input *out);
    /* An armed ring wrote a page: raise the card's interrupt. */
    void (*interrupt)(void *ctx);
    /* Optional: a ring wrote a page (armed or not); no lock of the block
     * held. */
    void (*written)(void *ctx, unsigned ring);
};

struct audioring_block *audioring_new(struct ksim_pci_function *f, unsigned rings, const struct audioring_ops *ops,
                                      void *ctx);
/* Stops every ring's page writes first. */
void audioring_free(struct audioring_block *b);

/* The driver's accesses, at offsets in the block. */
uint64_t audioring_read(struct audioring_block *b, uint64_t offset, int width);
void audioring_write(struct audioring_block *b, uint64_t offset, int width, uint64_t value);

/* The test's view. */
void audioring_set_tone(struct audioring_block *b, unsigned ring, double freq_hz, double level_dbfs);
int audioring_running(struct audioring_block *b, unsigned ring);
int audioring_armed(struct audioring_block *b, unsigned ring);
uint64_t audioring_pages_written(struct audioring_block *b, unsigned ring);
uint64_t audioring_dropped(struct audioring_block *b, unsigned ring); /* pages a full ring lost */
/* n bytes of a ring's memory from offset on (modulo the ring's size), for
 * a card whose FPGA copies the pages itself. */
void audioring_peek(struct audioring_block *b, unsigned ring, uint64_t offset, uint8_t *out, uint32_t n);
/* Empties a ring and starts it (a card that runs its rings itself). */
void audioring_restart(struct audioring_block *b, unsigned ring);
/* Fault switch: the ring writes no more pages (its input went quiet). */
void audioring_stall(struct audioring_block *b, unsigned ring, int on);

#ifdef __cplusplus
}
#endif

#endif

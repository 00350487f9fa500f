/* A board over the Gen2 FPGA model outside any probe, for the chip-level
 * tests of the Gen2 DMA engine, I2C transport and receiver front ends: the
 * family record with its hardware table and DMA context, BAR 0,
 * a board io whose I2C goes through the Gen2 transport, an FPGA object over
 * the register window (optionally with the 4K scaler), the two ADV7611
 * receivers and the card's interrupt, whose handler and deferred part follow
 * the family's. Kernel side; the tests include it for the prototypes. */
#ifndef GEN2BENCH_H
#define GEN2BENCH_H

#include <merlin/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct board;
struct gen2_hw;
struct gen2_engine_table;
struct gen2_vgrabber;
struct gen2_agrabber;
struct gen2_video_engine;
struct gen2_audio_engine;

struct board *gen2bench_create(void *pdev, const struct gen2_hw *hw, const struct gen2_engine_table *engines,
                               int scaler_4k);
void gen2bench_free(struct board *board);
/* Interrupts the bench's handler claimed, and deferred runs. */
u32 gen2bench_irqs(struct board *board);

/* Grabbers over an input's engine words (zeroed, freed by gen2bench_free). */
struct gen2_vgrabber *gen2bench_video(struct board *board, const struct gen2_video_engine *engine);
struct gen2_agrabber *gen2bench_audio(struct board *board, const struct gen2_audio_engine *engine);

#ifdef __cplusplus
}
#endif

#endif

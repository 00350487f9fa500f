/* A merlin board outside any probe, for the merlin FPGA operations until
 * the GN4124 family lands: the family record with the merlin operations and
 * hardware tables, its context, BAR 0 (the sequencer) and BAR 4 (the
 * bridge) mapped, and stand-ins of the family's bridge-register and
 * two-wire calls (the latter through a test's hook). Kernel side; the tests
 * include it for the prototypes. */
#ifndef MERLINBENCH_H
#define MERLINBENCH_H

#include <merlin/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct board;

struct board *merlinbench_create(void *pdev);
void merlinbench_free(struct board *board);

/* The two-wire transfers of the stand-in transport: 0, or negative. */
extern int (*merlinbench_i2c)(u8 address, u8 reg, u8 *buffer, u32 length, int read);

#ifdef __cplusplus
}
#endif

#endif

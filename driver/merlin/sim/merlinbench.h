/* A merlin board outside any probe, for the merlin FPGA operations on the
 * sequencer model alone: the family record with the merlin operations and
 * hardware tables, its context, BAR 0 (the sequencer) and BAR 4 (the
 * bridge) mapped. Kernel side; the tests include it for the prototypes. */
#ifndef MERLINBENCH_H
#define MERLINBENCH_H

#include <merlin/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct board;

struct board *merlinbench_create(void *pdev);
void merlinbench_free(struct board *board);

#ifdef __cplusplus
}
#endif

#endif

/* The merlin cards (GN4124 bridge family): the FPGA operations that drive
 * the bridge's microcoded DMA sequencer (the VDMA in BAR 0), its program,
 * and the board functions of the bridge hardware table. */
#ifndef MERLIN_MERLIN_VDMA_H
#define MERLIN_MERLIN_VDMA_H

#include <merlin/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct board;
struct dma_list;
struct vgrabber;
struct gn4124_board_desc;
struct gn4124_fpga_ops;

/* The merlin card's model (product 0x3A00; 0x4000 is taken as 0x3A00). */
extern const struct gn4124_board_desc gn4124_board_merlin;

/* The sequencer's program, shipped with the driver. */
#define MERLIN_VDMA_CODE_WORDS 73
#define MERLIN_VDMA_DATA_WORDS 18
extern const u32 merlin_vdma_code[MERLIN_VDMA_CODE_WORDS];
extern const u32 merlin_vdma_data[MERLIN_VDMA_DATA_WORDS];

/* ---- BAR 0 of the bridge: the sequencer */
#define MERLIN_VDMA_CONTROL 0x000
#define MERLIN_VDMA_SETUP 0x004
#define MERLIN_VDMA_EVENT_SET 0x008
#define MERLIN_VDMA_EVENT_CLEAR 0x00C
#define MERLIN_VDMA_EVENT_STATE 0x010
#define MERLIN_VDMA_CONFIG 0x014
#define MERLIN_VDMA_START 0x020
#define MERLIN_VDMA_RUN 0x030
#define MERLIN_VDMA_REQUEST 0x034
#define MERLIN_VDMA_038 0x038
#define MERLIN_VDMA_CODE 0x4000
#define MERLIN_VDMA_DATA 0x4124
#define MERLIN_VDMA_MODE 0x413C  /* data word 6 */
#define MERLIN_VDMA_COUNT 0x4140 /* data word 7 */
#define MERLIN_VDMA_WORK 0x4148  /* data word 9 */
#define MERLIN_VDMA_ERROR 0x4164 /* data word 16 */
#define MERLIN_VDMA_TABLE 0x4168 /* 12 bytes an entry */
#define MERLIN_VDMA_ENTRY_SIZE 12
#define MERLIN_BAR0_SIZE 0x6000

#define MERLIN_VDMA_RUNNING 0x1u
#define MERLIN_VDMA_BUSY 0x2u /* halt or single step in progress */
#define MERLIN_VDMA_GO 1
#define MERLIN_VDMA_HALT 2
#define MERLIN_VDMA_STEP 3

#define MERLIN_EVENT_IRQ 0x0001u
#define MERLIN_EVENT_CONTINUE 0x0002u
#define MERLIN_EVENT_HOLD_A 0x0200u
#define MERLIN_EVENT_HOLD_B 0x1000u
#define MERLIN_EVENT_HOLD_C 0x2000u

#define MERLIN_VDMA_MODE_SCATTER 90
#define MERLIN_VDMA_ENTRY_FLAG 0x10000u
#define MERLIN_VDMA_MAX_ENTRIES 652
#define MERLIN_VDMA_POLLS 1000

/* The operations context: the table, the board, the entries a fill takes. */
struct merlin_fpga_context {
    const struct gn4124_fpga_ops *ops;
    struct board *board;
    u32 max_entries;
};

/* The sequencer's operations beside the table (not on the driver's paths). */
u32 merlin_vdma_get_event(struct board *board);
u32 merlin_vdma_resume(struct board *board);
u32 merlin_vdma_exec(struct board *board, u32 steps);

#ifdef __cplusplus
}
#endif

#endif

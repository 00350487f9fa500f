/* Registers of the FPGA audio rings (audioring.h), 32-bit, at offsets in
 * the block: per ring r at r * AR_STRIDE the ones below, and AR_PENDING
 * after the rings. Shared by the model and the family that drives it. */
#ifndef SIM_AUDIORING_REGS_H
#define SIM_AUDIORING_REGS_H

#define AR_PAGE 4096
#define AR_PAGES 256

#define AR_STRIDE 0x20
#define AR_CONTROL 0x00    /* bit 0 run; a write with bit 1 empties the ring first */
#define AR_READY 0x04      /* read only: pages written and not yet copied */
#define AR_DESC_LO 0x08
#define AR_DESC_HI 0x0C
#define AR_DESC_COUNT 0x10
#define AR_XFER 0x14       /* write only: 1 copies ready pages through the table */
#define AR_DONE 0x18       /* read only: bytes the last copy moved; AR_DONE_ERROR on a fault */
#define AR_ARM 0x1C        /* write only: 1 arms the interrupt for the next page */
#define AR_PENDING(rings) ((rings) * AR_STRIDE) /* a bit per ring; write ones to clear */

#define AR_CONTROL_RUN 0x1u
#define AR_CONTROL_RESET 0x2u
#define AR_DONE_ERROR 0x80000000u
#define AR_DESC_SIZE 16
#define AR_BLOCK_SIZE(rings) (AR_PENDING(rings) + 4)

#endif

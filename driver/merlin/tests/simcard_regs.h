/* Registers of the minimal simulated card, shared by its model and by the
 * stand-in family that drives it. */
#ifndef SIMCARD_REGS_H
#define SIMCARD_REGS_H

#define SIMCARD_BAR0_SIZE 0x1000
#define SIMCARD_BAR4_SIZE 0x100

#define SIMCARD_REG_ID 0x00         /* vendor << 16 | device */
#define SIMCARD_REG_SERIAL 0x04     /* board serial number */
#define SIMCARD_REG_IRQ_STATUS 0x08 /* pending interrupts; write 1 to clear */
#define SIMCARD_REG_IRQ_ENABLE 0x10
#define SIMCARD_REG_CONTROL 0x14    /* bit 0: the hardware init fails */
#define SIMCARD_REG_SCRATCH 0x20

#define SIMCARD_IRQ_FRAME 0x1u
#define SIMCARD_IRQ_AUDIO 0x2u
#define SIMCARD_IRQ_ALL 0x3u

#define SIMCARD_CONTROL_FAIL_INIT 0x1u

#endif

/* The minimal simulated capture card: a PCI function with vendor 0x5555
 * and the driver's product ids, BAR 0 with the registers of
 * simcard_regs.h and BAR 4, raising its INTx line while an enabled
 * interrupt is pending. */
#ifndef SIMCARD_H
#define SIMCARD_H

#include <ksim/sim.h>

#ifdef __cplusplus
extern "C" {
#endif

struct simcard;

struct simcard_options {
    uint16_t vendor;     /* 0: 0x5555 */
    uint16_t device;
    int irq;
    int bar0_io;         /* BAR 0 as an I/O BAR */
    int fail_init;       /* the hardware init reports a failure */
    uint32_t serial;
    uint32_t pending;    /* interrupts pending from the start */
};

struct simcard *simcard_create(const struct simcard_options *options);
struct ksim_pci_function *simcard_function(struct simcard *card);
/* Marks interrupts pending (the line follows pending & enabled). */
void simcard_raise(struct simcard *card, uint32_t bits);
uint32_t simcard_pending(struct simcard *card);
uint32_t simcard_enabled(struct simcard *card);
/* Whether the driver enabled interrupts while the function's INTx was not
 * masked (before its handler was registered). */
int simcard_enabled_unmasked(struct simcard *card);
void simcard_destroy(struct simcard *card);

#ifdef __cplusplus
}
#endif

#endif

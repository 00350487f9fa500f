/* The interrupt output of a simulated card: a status word of pending
 * causes, an enable mask, and the function's INTx level kept at
 * (status AND enable) != 0. Safe from any thread. */
#ifndef KSIM_HW_IRQLINE_H
#define KSIM_HW_IRQLINE_H

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ksim_pci_function;

struct ksim_irqline {
    pthread_mutex_t lock;
    struct ksim_pci_function *f; /* may be attached after creation */
    uint32_t status;
    uint32_t enable;
    int level;
};

void ksim_irqline_init(struct ksim_irqline *line, struct ksim_pci_function *f);
void ksim_irqline_attach(struct ksim_irqline *line, struct ksim_pci_function *f);
void ksim_irqline_destroy(struct ksim_irqline *line);
void ksim_irqline_raise(struct ksim_irqline *line, uint32_t causes);
/* Clears causes (a write-one-to-clear status register). */
void ksim_irqline_ack(struct ksim_irqline *line, uint32_t causes);
void ksim_irqline_set_enable(struct ksim_irqline *line, uint32_t mask);
uint32_t ksim_irqline_status(struct ksim_irqline *line);
uint32_t ksim_irqline_enabled(struct ksim_irqline *line);
int ksim_irqline_level(struct ksim_irqline *line);

#ifdef __cplusplus
}
#endif

#endif

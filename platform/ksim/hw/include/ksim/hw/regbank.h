/* Register banks of simulated chips: a table of named registers with their
 * power-on values, read and write hooks, and the driver's accesses checked
 * against the table. Not locked: the owning model serialises. */
#ifndef KSIM_HW_REGBANK_H
#define KSIM_HW_REGBANK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KSIM_REG_RO 0x1  /* a write by the driver is a fault */
#define KSIM_REG_WO 0x2  /* a read by the driver is a fault */
#define KSIM_REG_W1C 0x4 /* written ones clear bits (without a write hook) */

struct ksim_regbank;

struct ksim_reg {
    uint32_t offset;
    uint8_t width; /* bytes: 1, 2, 4 or 8 */
    uint32_t flags;
    const char *name;
    uint64_t reset;
    /* Both optional: without read the stored value is read; without write
     * the value is stored (W1C applied). A hook stores with ksim_regbank_set. */
    uint64_t (*read)(struct ksim_regbank *bank, const struct ksim_reg *reg);
    void (*write)(struct ksim_regbank *bank, const struct ksim_reg *reg, uint64_t value);
};

struct ksim_regbank {
    const char *name;
    const struct ksim_reg *regs;
    unsigned count;
    uint64_t *values;
    void *ctx; /* the model's */
    uint32_t *by_offset; /* indexes of regs in offset order */
    uint16_t *at;        /* by byte offset, below span: index + 1, 0 for none */
    uint32_t span;
};

void ksim_regbank_init(struct ksim_regbank *bank, const char *name, const struct ksim_reg *regs, unsigned count,
                       void *ctx);
void ksim_regbank_destroy(struct ksim_regbank *bank);
/* Every register back at its power-on value. */
void ksim_regbank_reset(struct ksim_regbank *bank);

/* The driver's accesses. An offset no register has, another width than
 * the register's or an access its flags refuse is reported as a driver
 * fault (ksim_model_fault); such a read gives all-ones, such a write is
 * dropped. */
uint64_t ksim_regbank_read(struct ksim_regbank *bank, uint64_t offset, int width);
void ksim_regbank_write(struct ksim_regbank *bank, uint64_t offset, int width, uint64_t value);

/* The model's own view, without hooks or checks (an unknown offset is a
 * fault of the model and aborts). */
uint64_t ksim_regbank_get(const struct ksim_regbank *bank, uint32_t offset);
void ksim_regbank_set(struct ksim_regbank *bank, uint32_t offset, uint64_t value);
const struct ksim_reg *ksim_regbank_find(const struct ksim_regbank *bank, uint64_t offset);

#ifdef __cplusplus
}
#endif

#endif

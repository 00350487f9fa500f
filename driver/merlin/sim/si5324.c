/* The SI5324 model. */
#include "si5324.h"
#include "regchip.h"

#include <ksim/sim.h>

#include <stdlib.h>
#include <string.h>

/* Bus accesses reach reg_read and reg_write through regchip; both refuse registers outside known()
   and otherwise work on one byte array. Writes that pass are counted per register and in total,
   and calibration starts apart. The accessor functions look at the same array and counters
   directly, without the known() check. */
#define R_CALIBRATE 136
#define CALIBRATE_START 0x40

struct si5324_model {
    struct regchip chip;
    uint8_t regs[256];
    long writes[256];
    long total;
    long calibrations;
};

static int known(uint8_t reg)
{
    switch (reg) {
    case 0 ... 11:
    case 19 ... 25:
    case 31 ... 36:
    case 40 ... 48:
    case 55:
    case 131:
    case 132:
    case 136 ... 139:
    case 142:
    case 143:
        return 1;
    }
    return 0;
}

static uint8_t reg_read(void *model, uint8_t reg)
{
    struct si5324_model *m = model;

    if (!known(reg)) {
        ksim_model_fault("SI5324: read of register %u", reg);
        return 0xFF;
    }
    return m->regs[reg];
}

static void reg_write(void *model, uint8_t reg, uint8_t value)
{
    struct si5324_model *m = model;

    if (!known(reg)) {
        ksim_model_fault("SI5324: write 0x%02x to register %u", value, reg);
        return;
    }
    m->writes[reg]++;
    m->total++;
    /* Writing 0x41 counts one calibration and stores 0x01, so a read back does not show the start
       bit. */
    if (reg == R_CALIBRATE && (value & CALIBRATE_START)) {
        m->calibrations++;
        value &= ~CALIBRATE_START; /* clears itself */
    }
    m->regs[reg] = value;
}

struct si5324_model *si5324_model_new(struct ksim_i2c_bus *bus, uint8_t addr)
{
    struct si5324_model *m = calloc(1, sizeof *m);

    if (!m)
        abort();
    if (regchip_attach(&m->chip, bus, addr, m, reg_read, reg_write))
        abort();
    return m;
}

void si5324_model_free(struct si5324_model *m)
{
    if (!m)
        return;
    regchip_detach(&m->chip);
    free(m);
}

uint8_t si5324_model_reg(struct si5324_model *m, uint8_t reg)
{
    return m->regs[reg];
}

long si5324_model_writes(struct si5324_model *m, uint8_t reg)
{
    return m->writes[reg];
}

long si5324_model_total_writes(struct si5324_model *m)
{
    return m->total;
}

/* Only the counters restart; the register contents stay, so the selected output does not change. */
void si5324_model_clear_writes(struct si5324_model *m)
{
    memset(m->writes, 0, sizeof m->writes);
    m->total = 0;
    m->calibrations = 0;
}

int si5324_model_output(struct si5324_model *m)
{
    uint8_t hi = m->regs[41], lo = m->regs[42];

    /* Both bytes must match: 0x02 with 0xAB is HD, but 0x02 with 0xFB is SI5324_MODEL_NONE, as are
       the zeroed registers of a new model. */
    if (hi == 0x00 && lo == 0xFB)
        return SI5324_MODEL_SD;
    if (hi == 0x02 && lo == 0xAB)
        return SI5324_MODEL_HD;
    if (hi == 0x01 && lo == 0x55)
        return SI5324_MODEL_3G;
    return SI5324_MODEL_NONE;
}

long si5324_model_calibrations(struct si5324_model *m)
{
    return m->calibrations;
}

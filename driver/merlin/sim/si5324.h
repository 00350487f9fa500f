/* An SI5324 clock multiplier on a simulated I2C bus: the registers the
 * SDI receivers write, the output the dividers in registers 41 and 42
 * select (the SD, HD or 3G clock of the SDI rate classes), and the
 * calibrations started through register 136 bit 6. An access to another
 * register is a driver fault. */
#ifndef SIM_SI5324_H
#define SIM_SI5324_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ksim_i2c_bus;
struct si5324_model;

#define SI5324_MODEL_NONE 0
#define SI5324_MODEL_SD 1
#define SI5324_MODEL_HD 2
#define SI5324_MODEL_3G 3

struct si5324_model *si5324_model_new(struct ksim_i2c_bus *bus, uint8_t addr);
void si5324_model_free(struct si5324_model *m);

uint8_t si5324_model_reg(struct si5324_model *m, uint8_t reg);
long si5324_model_writes(struct si5324_model *m, uint8_t reg);
long si5324_model_total_writes(struct si5324_model *m);
void si5324_model_clear_writes(struct si5324_model *m);
/* SI5324_MODEL_*: the clock the dividers make. */
int si5324_model_output(struct si5324_model *m);
long si5324_model_calibrations(struct si5324_model *m);

#ifdef __cplusplus
}
#endif

#endif

/* A 24Cxx serial EEPROM on a simulated I2C bus: one or two address bytes
 * by size, block bits in the device address for the 4 to 16 kbit parts
 * (which answer two, four or eight addresses), page writes that wrap inside
 * their page, sequential reads that wrap at the end, and a write cycle on
 * the virtual clock during which the chip NACKs its address. Written bytes
 * reach the array when the cycle ends. */
#ifndef KSIM_HW_EEPROM24_H
#define KSIM_HW_EEPROM24_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ksim_i2c_bus;

enum ksim_eeprom24_kind {
    KSIM_24C01, KSIM_24C02, KSIM_24C04, KSIM_24C08, KSIM_24C16,
    KSIM_24C32, KSIM_24C64, KSIM_24C128, KSIM_24C256,
};

struct ksim_eeprom24;
/* Attached at addr (the first block address); the array starts erased
 * (0xFF). The write cycle is 5 ms unless set otherwise. */
struct ksim_eeprom24 *ksim_eeprom24_new(struct ksim_i2c_bus *bus, uint8_t addr, enum ksim_eeprom24_kind kind);
void ksim_eeprom24_free(struct ksim_eeprom24 *e);
uint8_t *ksim_eeprom24_data(struct ksim_eeprom24 *e);
size_t ksim_eeprom24_size(const struct ksim_eeprom24 *e);
unsigned ksim_eeprom24_page_size(const struct ksim_eeprom24 *e);
void ksim_eeprom24_set_write_time(struct ksim_eeprom24 *e, int64_t ns);
int ksim_eeprom24_busy(struct ksim_eeprom24 *e);
long ksim_eeprom24_write_cycles(struct ksim_eeprom24 *e);
long ksim_eeprom24_busy_nacks(struct ksim_eeprom24 *e);

#ifdef __cplusplus
}
#endif

#endif

/* A chip on the byte-level I2C bus addressed by register: the first byte
 * of a write sets the register pointer, later bytes are written there and
 * reads come from there, the pointer moving on after each byte. The
 * owning model answers each register through its two hooks. */
#ifndef SIM_REGCHIP_H
#define SIM_REGCHIP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ksim_i2c_bus;

struct regchip {
    struct ksim_i2c_bus *bus;
    uint8_t addr;
    uint8_t pointer;
    int have_pointer;
    void *model;
    uint8_t (*read)(void *model, uint8_t reg);
    void (*write)(void *model, uint8_t reg, uint8_t value);
};

/* 0, or -1 when the address is taken. */
int regchip_attach(struct regchip *c, struct ksim_i2c_bus *bus, uint8_t addr, void *model,
                   uint8_t (*read)(void *model, uint8_t reg), void (*write)(void *model, uint8_t reg, uint8_t value));
void regchip_detach(struct regchip *c);

#ifdef __cplusplus
}
#endif

#endif

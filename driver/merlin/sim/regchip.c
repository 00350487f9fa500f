/* Register-addressed chips on the byte-level bus. */
#include "regchip.h"

#include <ksim/hw/i2c.h>

#include <stddef.h>

/* Turns bus bytes into calls of the owning model's read and write hooks. chip_start decides
   whether the next written byte is a register number, and chip_write and chip_read pass on the
   pointer and advance it. The pointer outlives a transfer, so a read continues where the previous
   one stopped; being 8 bits wide, it wraps from 255 to 0. */
static int chip_start(void *chip, uint8_t addr, int read)
{
    struct regchip *c = chip;
    /* a write starts with the register, a read goes on from it */
    c->have_pointer = read;
    return 0;
}

static int chip_write(void *chip, uint8_t addr, uint8_t byte)
{
    struct regchip *c = chip;
    if (!c->have_pointer) {
        c->pointer = byte;
        c->have_pointer = 1;
    } else {
        c->write(c->model, c->pointer++, byte);
    }
    return 0;
}

static uint8_t chip_read(void *chip, uint8_t addr)
{
    struct regchip *c = chip;
    return c->read(c->model, c->pointer++);
}

static const struct ksim_i2c_chip_ops regchip_ops = { chip_start, chip_write, chip_read, NULL };

int regchip_attach(struct regchip *c, struct ksim_i2c_bus *bus, uint8_t addr, void *model,
                   uint8_t (*read)(void *model, uint8_t reg), void (*write)(void *model, uint8_t reg, uint8_t value))
{
    c->bus = bus;
    c->addr = addr;
    c->pointer = 0;
    c->have_pointer = 0;
    c->model = model;
    c->read = read;
    c->write = write;
    /* The bus keeps c as the chip's context, so it must stay in place until regchip_detach. */
    return ksim_i2c_attach(bus, addr, &regchip_ops, c);
}

void regchip_detach(struct regchip *c)
{
    if (c->bus)
        ksim_i2c_detach(c->bus, c->addr);
    c->bus = NULL;
}

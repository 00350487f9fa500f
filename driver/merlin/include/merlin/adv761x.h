/* The HDMI receivers (ADV7611, ADV7619): the chip object, its register and
 * bit-field descriptors and the field operations over I2C, one device id
 * per register map. */
#ifndef MERLIN_ADV761X_H
#define MERLIN_ADV761X_H

#include <merlin/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct board;
struct ADV761X;

enum adv761x_map {
    ADV761X_MAP_IO = 0,
    ADV761X_MAP_HDMI = 1,
    ADV761X_MAP_CP = 2,
    ADV761X_MAP_DPLL = 3,
};

enum adv761x_access {
    ADV761X_READ_ONLY = 0,
    ADV761X_READ_WRITE = 1,
    ADV761X_WRITE_ONLY = 2,
};

struct adv761x_chip {
    const char *name;
    void (*init_chip)(struct ADV761X *chip);
};

struct ADV761X {
    const struct adv761x_chip *chip;
    struct board *board;
    u32 hw_initialised;
    u8 map_ids[4]; /* IO, HDMI, CP, DPLL */
};

struct adv761x_reg {
    u32 map;
    u32 access;
    u8 reg;
    u8 def; /* what a failed read gives */
};

/* Mask 0xFF: the whole register. */
struct adv761x_field {
    const struct adv761x_reg *reg;
    u8 mask;
    u8 shift;
};

/* The chip's one-time set-up; later calls do nothing. */
void ADV761X_init_hw(struct ADV761X *chip);
/* 1 when the write succeeded (or none was needed), else 0. */
int ADV761X_set_bit(struct ADV761X *chip, const struct adv761x_field *field);
int ADV761X_clear_bit(struct ADV761X *chip, const struct adv761x_field *field);
int ADV761X_read_bit(struct ADV761X *chip, const struct adv761x_field *field);
u8 ADV761X_read_bits(struct ADV761X *chip, const struct adv761x_field *field);
int ADV761X_write_bits(struct ADV761X *chip, const struct adv761x_field *field, u8 value);

#ifdef __cplusplus
}
#endif

#endif

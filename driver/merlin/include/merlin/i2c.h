/* I2C access to the card's chips through the board io, callable with or
 * without the board's hardware-access lock held. */
#ifndef MERLIN_I2C_H
#define MERLIN_I2C_H

#include <merlin/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct board;

int i2c_access(struct board *board, u8 device, u8 reg, u8 *buffer, u32 count, int read);
int i2c_read(struct board *board, u8 device, u8 reg, u8 *buffer, u32 count);
int i2c_write(struct board *board, u8 device, u8 reg, u8 *buffer, u32 count);

#ifdef __cplusplus
}
#endif

#endif

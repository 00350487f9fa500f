/* SPI controllers, and the bit-banged one over GPIO lines: mode 0 (clock
 * idle low, data changes while it is low, sampled on its rising edge),
 * most significant bit first, no delays but the GPIO calls. Not locked:
 * the users serialise. The controller does not own its lines. */
#ifndef MERLIN_SPI_H
#define MERLIN_SPI_H

#include <merlin/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct os_gpio;
struct spi_controller;

struct spi_controller_type {
    const char *name;
    int (*cs_assert)(struct spi_controller *controller, int index, u32 level);
    int (*writeb)(struct spi_controller *controller, u8 byte);
    int (*readb)(struct spi_controller *controller);
};

struct spi_controller {
    const struct spi_controller_type *type;
    u32 cs_count;
    void (*free)(struct spi_controller *controller);
};

extern const struct spi_controller_type bitbang_type;

/* The chip-select lines follow data_out, ended by a null. */
struct spi_controller *spi_controller_create_bitbang(struct os_gpio *clock, struct os_gpio *data_in,
                                                     struct os_gpio *data_out, ...);
int spi_cs_assert(struct spi_controller *controller, int index, u32 level);
int spi_write(struct spi_controller *controller, const u8 *buffer, int length);
int spi_read(struct spi_controller *controller, u8 *buffer, int length);

int spi_bitbang_cs_assert(struct spi_controller *controller, int index, u32 level);
int spi_bitbang_writeb(struct spi_controller *controller, u8 byte);
int spi_bitbang_readb(struct spi_controller *controller);

#ifdef __cplusplus
}
#endif

#endif

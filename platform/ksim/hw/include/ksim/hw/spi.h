/* Simulated SPI peripherals.
 *
 * A bit-banged shift register hangs on four GPIO lines of ksim (clock,
 * data in, data out, chip select) and runs SPI mode 0: the clock idles
 * low, data changes while it is low and is sampled on its rising edge,
 * most significant bit first. While selected it shifts in what the master
 * drives and shifts out a preset word; at deselection the last `bits` bits
 * shifted in are latched, as a serial-in parallel-out register latches its
 * outputs. Data changing while the clock is high is a driver fault. */
#ifndef KSIM_HW_SPI_H
#define KSIM_HW_SPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ksim_spi_shift_lines {
    unsigned clock;
    unsigned mosi;  /* master out (the register's data in) */
    int miso;       /* master in, or -1 */
    unsigned cs;
    int cs_active;  /* the level that selects: 0 or 1 */
};

struct ksim_spi_shift;
/* The lines must exist (ksim_gpio_add_lines); the model hooks them. */
struct ksim_spi_shift *ksim_spi_shift_new(const struct ksim_spi_shift_lines *lines, unsigned bits);
void ksim_spi_shift_free(struct ksim_spi_shift *s);
/* What the register shifts out, most significant of its bits first, in
 * each following frame. */
void ksim_spi_shift_set_out(struct ksim_spi_shift *s, uint64_t word);
uint64_t ksim_spi_shift_latched(struct ksim_spi_shift *s);
unsigned ksim_spi_shift_frames(struct ksim_spi_shift *s);
/* The data-in levels sampled in frame index (0 = the first), one per
 * rising clock edge: how many, up to max stored in out. */
int ksim_spi_shift_frame_levels(struct ksim_spi_shift *s, unsigned index, uint8_t *out, int max);
/* Rising clock edges seen while not selected. */
long ksim_spi_shift_stray_clocks(struct ksim_spi_shift *s);

/* A quad-SPI NOR flash at the byte level: the controller model selects it,
 * moves one byte at a time on 1 or 4 lanes and deselects it. Commands:
 * 06 write enable, 04 write disable, 05/35 status 1/2 (35: bit 1 quad
 * enable), 01 write status (1 or 2 bytes), 9F JEDEC id, 03 read, 0B fast
 * read (one dummy byte), 6B quad output read (one dummy byte on one lane,
 * data on four; needs quad enable), 02 page program and 32 quad page
 * program (data on four lanes; needs quad enable) inside a 256-byte page,
 * 20 4 KB sector, D8 64 KB block and C7/60 chip erase. Programs and erases
 * need the write enable latch, run when the flash is deselected and keep
 * it busy (status bit 0) on the virtual clock; programming only clears
 * bits. An unknown command, a phase on the wrong lane count, a quad
 * command without quad enable or any command but a status read while busy
 * is a driver fault. */
struct ksim_qspi_nor_params {
    uint32_t size;            /* bytes, a power of two up to 16 MB */
    uint8_t id[3];            /* JEDEC manufacturer, type, capacity */
    int64_t page_program_ns;  /* 0: 700 us */
    int64_t sector_erase_ns;  /* 0: 45 ms */
    int64_t block_erase_ns;   /* 0: 150 ms */
    int64_t chip_erase_ns;    /* 0: 10 s */
    int64_t status_write_ns;  /* 0: 10 ms */
};

struct ksim_qspi_nor;
struct ksim_qspi_nor *ksim_qspi_nor_new(const struct ksim_qspi_nor_params *params);
void ksim_qspi_nor_free(struct ksim_qspi_nor *n);
void ksim_qspi_nor_select(struct ksim_qspi_nor *n);
uint8_t ksim_qspi_nor_xfer(struct ksim_qspi_nor *n, uint8_t out, int lanes);
void ksim_qspi_nor_deselect(struct ksim_qspi_nor *n);
uint8_t *ksim_qspi_nor_data(struct ksim_qspi_nor *n);
uint8_t ksim_qspi_nor_status(struct ksim_qspi_nor *n, int which); /* 1 or 2 */
int ksim_qspi_nor_busy(struct ksim_qspi_nor *n);
struct ksim_qspi_nor_counts {
    long programs, erases, ignored; /* ignored: programs or erases without write enable */
};
void ksim_qspi_nor_get_counts(struct ksim_qspi_nor *n, struct ksim_qspi_nor_counts *out);

#ifdef __cplusplus
}
#endif

#endif

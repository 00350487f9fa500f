/* The Gen2 card's configuration flash behind the FPGA's quad-SPI controller,
 * and the FPGA's configuration port.
 *
 * The controller (BAR 0 0x0CC..0x0E4) runs 32 clocks a transfer from one
 * word per data line, a select mask (1: chip select released during that
 * clock) and a drive mask (1: the controller drives the lines); clock k
 * uses bit 31 - k. Lines nobody drives read as 1 (pull-ups); the words read
 * back hold what the flash drove. The controller stays busy (0x0CC bit 0)
 * for the transfer's clocks on the virtual clock; touching its words or
 * masks while busy is a driver fault.
 *
 * The flash: a NOR flash of JEDEC id 20 BA 18 that starts on one line
 * (command, address and data on DQ0, its answers on DQ1) until a write of
 * its volatile configuration (0x61, bit 7 clear) switches it to its quad
 * I/O protocol (everything on four lines, a byte in two clocks, high nibble
 * first), or that starts in quad mode. Commands: 06 write enable, 04 write
 * disable, 05 status (bit 0 write in progress, bit 1 write enable latch),
 * AF and 9F read id, 61 volatile configuration, D8 64 KB sector erase (to
 * 0xFF), 02 page program (ANDs its bytes in, inside a 256-byte page); FF
 * (all lines high, the recovery sequence) and unknown commands are
 * ignored. Erase, program and configuration writes need the write enable
 * latch and run when the chip select is released on a byte boundary; erase
 * and program keep the flash busy on the virtual clock. A command other
 * than a status read while busy, and an erase or program below the
 * protected boundary (0x400000), are driver faults.
 *
 * The configuration port (0x0F0) takes configuration packet words (bits of
 * each byte reversed): the sync word, no-ops, writes of TIMER, WBSTAR and
 * CMD, the IPROG and DESYNC commands; anything else is a driver fault. A
 * TIMER of 0 in a synced sequence switches the watchdog off; IPROG reloads
 * the FPGA: when the flash holds a design at 0x400000 the FPGA reports the
 * design's version from then on. */
#ifndef GEN2FLASH_H
#define GEN2FLASH_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct gen2fpga;
struct gen2flash;

#define GEN2FLASH_IMAGE_BASE 0x400000u

struct gen2flash_options {
    uint32_t size;           /* bytes, a power of two; 0: 16 MB */
    uint8_t id[3];           /* all 0: 20 BA 18 */
    int quad;                /* starts in its quad I/O protocol */
    int64_t erase_ns;        /* 64 KB sector erase; 0: 20 ms */
    int64_t program_ns;      /* page program; 0: 20 us */
    uint32_t design_version; /* what a reload of the design at 0x400000 reports; 0: no change */
};

struct gen2flash *gen2flash_new(const struct gen2flash_options *options);
void gen2flash_free(struct gen2flash *f);
/* Behind this FPGA's controller and configuration port. */
void gen2flash_attach(struct gen2flash *f, struct gen2fpga *g);

/* What the flash holds, from address on (n bytes). */
void gen2flash_read(struct gen2flash *f, uint32_t address, uint8_t *out, size_t n);

struct gen2flash_stats {
    long erases, programs;
    uint64_t programmed; /* data bytes of the programs that ran */
    long config_writes;  /* volatile configuration writes that ran */
    long ignored;        /* erases, programs and configuration writes without write enable */
    long watchdog_offs, reconfigures;
    int quad;
};
void gen2flash_get_stats(struct gen2flash *f, struct gen2flash_stats *out);

/* The erases and programs in order ('E' or 'P' and the address), the first
 * max of them; how many there were. */
struct gen2flash_op {
    char kind;
    uint32_t address;
};
long gen2flash_ops(struct gen2flash *f, struct gen2flash_op *out, long max);

/* Fault switch: the controller's next transfer never ends (its busy bit
 * stays set). */
void gen2flash_jam(struct gen2flash *f);

#ifdef __cplusplus
}
#endif

#endif

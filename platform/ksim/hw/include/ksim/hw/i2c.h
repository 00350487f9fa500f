/* An I2C bus of simulated chips at the byte level, bus switches, and a
 * bit-level decoder for a master that drives SCL and SDA itself (card
 * models map their GPIO register bits onto it).
 *
 * A chip answers the addresses it is attached at (a multi-address chip
 * attaches several with the same context). A switch is a chip of its
 * parent bus whose control byte selects child buses; addresses nobody on a
 * bus answers are looked for on the selected children. */
#ifndef KSIM_HW_I2C_H
#define KSIM_HW_I2C_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ksim_i2c_chip_ops {
    /* The address phase (also after a repeated start): 0 ACK, else NACK. */
    int (*start)(void *chip, uint8_t addr, int read);
    /* A byte from the master: 0 ACK, else NACK. */
    int (*write)(void *chip, uint8_t addr, uint8_t byte);
    /* The next byte to the master. */
    uint8_t (*read)(void *chip, uint8_t addr);
    void (*stop)(void *chip, uint8_t addr);
};

struct ksim_i2c_bus;
struct ksim_i2c_bus *ksim_i2c_bus_new(const char *name);
void ksim_i2c_bus_free(struct ksim_i2c_bus *bus);
/* 0, or -1 when the address is taken or not a 7-bit address. */
int ksim_i2c_attach(struct ksim_i2c_bus *bus, uint8_t addr, const struct ksim_i2c_chip_ops *ops, void *chip);
void ksim_i2c_detach(struct ksim_i2c_bus *bus, uint8_t addr);
/* Fault switch: the chip at addr stops answering (its address is NACKed). */
void ksim_i2c_set_nack(struct ksim_i2c_bus *bus, uint8_t addr, int on);

/* The master's side, one transaction at a time (the bus is locked from the
 * start to the stop). 0 ACK, -1 NACK; reads without a chip give 0xFF. */
int ksim_i2c_start(struct ksim_i2c_bus *bus, uint8_t addr, int read);
int ksim_i2c_write(struct ksim_i2c_bus *bus, uint8_t byte);
uint8_t ksim_i2c_read(struct ksim_i2c_bus *bus);
void ksim_i2c_stop(struct ksim_i2c_bus *bus);
/* A register-addressed transfer as chip drivers make one: write the
 * register, then write n bytes, or restart and read n bytes. 0, or -1 at
 * the first NACK (the transfer then stops). */
int ksim_i2c_xfer(struct ksim_i2c_bus *bus, uint8_t addr, uint8_t reg, uint8_t *buf, unsigned n, int read);
/* Transactions the bus has seen, and how many a chip NACKed at its address. */
long ksim_i2c_transactions(struct ksim_i2c_bus *bus);
long ksim_i2c_address_nacks(struct ksim_i2c_bus *bus);

/* A bus switch (one control byte, bit i selects child i) at addr on parent. */
struct ksim_i2c_switch;
struct ksim_i2c_switch *ksim_i2c_switch_new(struct ksim_i2c_bus *parent, uint8_t addr, unsigned channels);
struct ksim_i2c_bus *ksim_i2c_switch_channel(struct ksim_i2c_switch *sw, unsigned index);
uint8_t ksim_i2c_switch_selected(struct ksim_i2c_switch *sw);
void ksim_i2c_switch_free(struct ksim_i2c_switch *sw);

/* The bit-level decoder: the master's drive of SCL and SDA (1 released,
 * pulled up; 0 pulled low) becomes starts, bytes and stops on the bus; the
 * addressed chip's acknowledge and data bits come back on SDA. Data may
 * change only while SCL is low; SDA changing while SCL is high is a start
 * (falling) or a stop (rising). */
struct ksim_i2c_bits;
struct ksim_i2c_bits *ksim_i2c_bits_new(struct ksim_i2c_bus *bus);
void ksim_i2c_bits_free(struct ksim_i2c_bits *d);
void ksim_i2c_bits_drive(struct ksim_i2c_bits *d, int scl, int sda);
/* The lines as the master reads them back (SDA: the master's AND the chip's). */
int ksim_i2c_bits_scl(struct ksim_i2c_bits *d);
int ksim_i2c_bits_sda(struct ksim_i2c_bits *d);
struct ksim_i2c_bits_counts {
    long starts, stops, bytes_written, bytes_read, nacks;
};
void ksim_i2c_bits_get_counts(struct ksim_i2c_bits *d, struct ksim_i2c_bits_counts *out);

#ifdef __cplusplus
}
#endif

#endif

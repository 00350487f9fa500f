/* An LMH1219 SDI cable equaliser on a simulated I2C bus, in front of an
 * FPGA video input block (videoin.h) whose signal it carries. Register
 * 0xFF selects the page: page 5's register 0x02 bit 6 is carrier detect;
 * page 4 holds the channel, whose clock recovery runs while register 0x0C
 * bits 4-7 are 0 (each such write starts it over) and reports lock in
 * register 0x02 bits 3 and 4 once it has run for lock_reads reads of that
 * register. An access to another
 * register or page is a driver fault. */
#ifndef SIM_LMH1219_H
#define SIM_LMH1219_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ksim_i2c_bus;
struct videoin;
struct lmh1219_model;

struct lmh1219_model *lmh1219_model_new(struct ksim_i2c_bus *bus, uint8_t addr, struct videoin *vi);
void lmh1219_model_free(struct lmh1219_model *m);

/* The channel's register 0x0C. */
uint8_t lmh1219_model_control(struct lmh1219_model *m);
int lmh1219_model_page(struct lmh1219_model *m);
long lmh1219_model_status_reads(struct lmh1219_model *m);

/* Fault switches: the cable is out (no carrier); the clock recovery
 * locks after that many status reads (default 2; -1: never). */
void lmh1219_model_unplug(struct lmh1219_model *m, int on);
void lmh1219_model_set_lock_reads(struct lmh1219_model *m, int reads);

#ifdef __cplusplus
}
#endif

#endif

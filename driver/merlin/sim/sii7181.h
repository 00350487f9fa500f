/* A SiI7181 dual-link DVI receiver on a simulated I2C bus, in front of an
 * FPGA video input block (videoin.h) whose signal it receives. It passes
 * the picture on only while powered (register 0x06 = 0x3F); its link
 * syncs (bit 0 link A, bit 1 link B) are what its sync-detect pins show:
 * link A for any signal, link B too for a dual-link one. Wired to the
 * FPGA (link_syncs_to_fpga), reads of the block's link register answer
 * them. An access to a register the model does not know is a driver
 * fault. */
#ifndef SIM_SII7181_H
#define SIM_SII7181_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ksim_i2c_bus;
struct videoin;
struct sii7181_model;

struct sii7181_model *sii7181_model_new(struct ksim_i2c_bus *bus, uint8_t addr, struct videoin *vi,
                                        int link_syncs_to_fpga);
void sii7181_model_free(struct sii7181_model *m);

uint8_t sii7181_model_reg(struct sii7181_model *m, uint8_t reg);
long sii7181_model_writes(struct sii7181_model *m, uint8_t reg);
unsigned sii7181_model_link_syncs(struct sii7181_model *m);

#ifdef __cplusplus
}
#endif

#endif

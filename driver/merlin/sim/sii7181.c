/* The SiI7181 model. */
#include "sii7181.h"
#include "regchip.h"
#include "videoin.h"

#include <ksim/sim.h>

#include <stdlib.h>
#include <string.h>

/* The receiver is a register array behind regchip plus a front end hooked into a videoin block. No
   sync state is stored: sii7181_model_link_syncs works it out on each call from the power register
   and the block's current signal, and both front-end hooks build on that result. */
#define R_POWER 0x06
#define POWER_ON 0x3F

struct sii7181_model {
    struct regchip chip;
    struct videoin *vi;
    struct videoin_frontend frontend;
    uint8_t regs[256];
    long writes[256];
};

static int known(uint8_t reg)
{
    switch (reg) {
    case 0x05:
    case 0x06:
    case 0x07:
    case 0x0B:
    case 0x0C:
    case 0x26:
    case 0x3A:
    case 0x46:
    case 0x5A:
        return 1;
    }
    return 0;
}

static uint8_t reg_read(void *model, uint8_t reg)
{
    struct sii7181_model *m = model;

    if (!known(reg)) {
        ksim_model_fault("SiI7181: read of register 0x%02x", reg);
        return 0xFF;
    }
    return m->regs[reg];
}

static void reg_write(void *model, uint8_t reg, uint8_t value)
{
    struct sii7181_model *m = model;

    if (!known(reg)) {
        ksim_model_fault("SiI7181: write 0x%02x to register 0x%02x", value, reg);
        return;
    }
    m->regs[reg] = value;
    m->writes[reg]++;
}

unsigned sii7181_model_link_syncs(struct sii7181_model *m)
{
    const struct videoin_signal *s = m->vi ? &m->vi->signal : NULL;

    /* The power register must equal 0x3F exactly; 0x3E counts as off. With a pixel clock present,
       two links give 3 and any other link count gives 1. */
    if (!s || !s->pixel_clock_hz || m->regs[R_POWER] != POWER_ON)
        return 0;
    return m->vi->format.links == 2 ? 3 : 1;
}

static unsigned fpga_syncs(void *chip)
{
    return sii7181_model_link_syncs(chip) ? VI_SYNCS_H | VI_SYNCS_V : 0;
}

static unsigned link_syncs(void *chip)
{
    return sii7181_model_link_syncs(chip);
}

struct sii7181_model *sii7181_model_new(struct ksim_i2c_bus *bus, uint8_t addr, struct videoin *vi,
                                        int link_syncs_to_fpga)
{
    struct sii7181_model *m = calloc(1, sizeof *m);

    if (!m)
        abort();
    m->vi = vi;
    m->frontend.syncs = fpga_syncs;
    /* Without the wiring the hook stays NULL, though sii7181_model_link_syncs still answers
       callers that hold the model. */
    m->frontend.link_syncs = link_syncs_to_fpga ? link_syncs : NULL;
    if (regchip_attach(&m->chip, bus, addr, m, reg_read, reg_write))
        abort();
    if (vi)
        videoin_attach(vi, &m->frontend, m);
    return m;
}

void sii7181_model_free(struct sii7181_model *m)
{
    if (!m)
        return;
    regchip_detach(&m->chip);
    /* Detach only while this model is still the block's front end, so that a chip attached later
       keeps its place. It comes before the free because the block was given pointers into m. */
    if (m->vi && m->vi->frontend_chip == m)
        videoin_attach(m->vi, NULL, NULL);
    free(m);
}

uint8_t sii7181_model_reg(struct sii7181_model *m, uint8_t reg)
{
    return m->regs[reg];
}

long sii7181_model_writes(struct sii7181_model *m, uint8_t reg)
{
    return m->writes[reg];
}

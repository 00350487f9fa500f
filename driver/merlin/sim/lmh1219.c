/* The LMH1219 model. */
#include "lmh1219.h"
#include "regchip.h"
#include "videoin.h"

#include <ksim/sim.h>

#include <stdlib.h>

/* Accesses from the bus arrive at reg_read and reg_write, which first check the register against
   the page last written to 0xFF and report a model fault for one that page lacks. Status answers
   are worked out at each read from the input block's present signal, the unplug switch and a count
   of reads that stands in for the clock recovery's time. The remaining functions let a test
   inspect or set that state. */
#define R_STATUS 0x02
#define R_CONTROL 0x0C
#define R_PAGE 0xFF
#define PAGE_CHANNEL 4
#define PAGE_SHARED 5

#define CARRIER 0x40
#define LOCKED 0x18

struct lmh1219_model {
    struct regchip chip;
    struct videoin *vi;
    uint8_t page;
    uint8_t control;
    int unplugged;
    int lock_reads;
    int running_reads; /* status reads since the clock recovery started */
    long status_reads;
};

static int carrier(const struct lmh1219_model *m)
{
    return !m->unplugged && m->vi && m->vi->signal.pixel_clock_hz;
}

/* The page register is reachable whatever page is selected, so a driver can leave page 0, where a
   new model starts and which has nothing else. */
static int page_of(const struct lmh1219_model *m, uint8_t reg)
{
    if (reg == R_PAGE)
        return 1;
    if (m->page == PAGE_SHARED)
        return reg == R_STATUS;
    if (m->page == PAGE_CHANNEL)
        return reg == R_STATUS || reg == R_CONTROL;
    return 0;
}

static uint8_t reg_read(void *model, uint8_t reg)
{
    struct lmh1219_model *m = model;

    if (!page_of(m, reg)) {
        ksim_model_fault("LMH1219: read of page %u register 0x%02x", m->page, reg);
        return 0xFF;
    }
    if (reg == R_PAGE)
        return m->page;
    if (reg == R_CONTROL)
        return m->control;
    m->status_reads++;
    if (m->page == PAGE_SHARED)
        return carrier(m) ? CARRIER : 0;
    if (!carrier(m))
        return 0;
    /* The read counts before it is compared: with lock_reads 2 the first read gives 0x20 and the
       second 0x38. A negative lock_reads never locks. */
    if (!(m->control & 0xF0))
        m->running_reads++;
    return m->lock_reads >= 0 && m->running_reads >= m->lock_reads ? LOCKED | 0x20 : 0x20;
}

static void reg_write(void *model, uint8_t reg, uint8_t value)
{
    struct lmh1219_model *m = model;

    if (!page_of(m, reg) || reg == R_STATUS) {
        ksim_model_fault("LMH1219: write 0x%02x to page %u register 0x%02x", value, m->page, reg);
        return;
    }
    if (reg == R_PAGE) {
        m->page = value;
        return;
    }
    /* the clock recovery starts over whenever it is let run */
    if ((value & 0xF0) == 0)
        m->running_reads = 0;
    m->control = value;
}

struct lmh1219_model *lmh1219_model_new(struct ksim_i2c_bus *bus, uint8_t addr, struct videoin *vi)
{
    struct lmh1219_model *m = calloc(1, sizeof *m);

    if (!m)
        abort();
    m->vi = vi;
    /* Bits 4-7 are not 0, so no read counts towards lock until the driver clears them. */
    m->control = 0x30;
    m->lock_reads = 2;
    if (regchip_attach(&m->chip, bus, addr, m, reg_read, reg_write))
        abort();
    return m;
}

void lmh1219_model_free(struct lmh1219_model *m)
{
    if (!m)
        return;
    regchip_detach(&m->chip);
    free(m);
}

uint8_t lmh1219_model_control(struct lmh1219_model *m)
{
    return m->control;
}

int lmh1219_model_page(struct lmh1219_model *m)
{
    return m->page;
}

long lmh1219_model_status_reads(struct lmh1219_model *m)
{
    return m->status_reads;
}

void lmh1219_model_unplug(struct lmh1219_model *m, int on)
{
    m->unplugged = on;
}

void lmh1219_model_set_lock_reads(struct lmh1219_model *m, int reads)
{
    m->lock_reads = reads;
}

/* The ADV761X audio registers' model. */
#include "adv761x_audio.h"

#include <ksim/hw/i2c.h>
#include <ksim/sim.h>

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

/* Answers I2C traffic for two register maps that share one model, and lets a test set the audio
   source behind them. A bus byte passes through chip_write or chip_read, which keep a register
   pointer per map, to reg_write or reg_read, where access_of decides whether the access is
   allowed. Status registers are computed from the source at the moment of the read, while settings
   and latched interrupt bits live in the regs array. The bus callbacks and the test's calls both
   take the model's lock around this state. */
enum { MAP_IO, MAP_HDMI };

/* IO map. */
#define IO_TRISTATE 0x15     /* bit 4: audio outputs tristated */
#define IO_INTRQ 0x40        /* bits 1..0: interrupt pin mode */
#define IO_CS_RAW 0x65       /* bit 7: channel status valid */
#define IO_CS_ST 0x66        /* bit 7 latched */
#define IO_CS_CLR 0x67       /* write-only */
#define IO_CS_MB1 0x69
#define IO_SAMP_RT_ST 0x84   /* bit 3 latched: new sample rate */
#define IO_SAMP_RT_CLR 0x85  /* write-only */
#define IO_SAMP_RT_MB1 0x87
/* HDMI map. */
#define HDMI_AUDIO_SETUP 0x0F /* mute speed 4..0, delay line bypass 6, manual 7 */
#define HDMI_PACKETS 0x18     /* bits 3..0: packet types detected */
#define HDMI_MUTE 0x1A        /* bit 4: audio muted */
#define HDMI_CS_FORMAT 0x36   /* bit 1: not linear PCM */
#define HDMI_CS_FREQ 0x39     /* bits 3..0 */

#define CS_BIT 0x80
#define SAMP_RT_BIT 0x08

/* The arrays of two are indexed by map, IO first. bus and addr are set before the chip is attached
   and do not change afterwards, so model_of can read addr before the lock is taken. */
struct adv761x_audio_model {
    pthread_mutex_t lock;
    struct ksim_i2c_bus *bus;
    uint8_t addr[2];
    uint8_t regs[2][256];
    long writes[2][256];
    struct adv761x_audio_source source;
    uint8_t pointer[2];
    int have_pointer[2];
};

enum access { UNKNOWN, RO, RW, WO };

/* A register without a case here is UNKNOWN, and both reg_read and reg_write report it as a fault,
   so a register added to the model needs its direction here first. */
static enum access access_of(int map, uint8_t reg)
{
    if (map == MAP_IO) {
        switch (reg) {
        case IO_TRISTATE:
        case IO_INTRQ:
        case IO_CS_MB1:
        case IO_SAMP_RT_MB1:
            return RW;
        case IO_CS_RAW:
        case IO_CS_ST:
        case IO_SAMP_RT_ST:
            return RO;
        case IO_CS_CLR:
        case IO_SAMP_RT_CLR:
            return WO;
        }
        return UNKNOWN;
    }
    switch (reg) {
    case HDMI_AUDIO_SETUP:
    case HDMI_MUTE:
        return RW;
    case HDMI_PACKETS:
    case HDMI_CS_FORMAT:
    case HDMI_CS_FREQ:
        return RO;
    }
    return UNKNOWN;
}

static const char *map_name(int map)
{
    return map == MAP_IO ? "IO" : "HDMI";
}

/* Called with the lock held. The latched status registers have no case below and come from the
   stored bytes, as the settings do. */
static uint8_t reg_read(struct adv761x_audio_model *m, int map, uint8_t reg)
{
    enum access a = access_of(map, reg);
    if (a == UNKNOWN || a == WO) {
        ksim_model_fault("ADV761X: read of %s register 0x%02x", map_name(map), reg);
        return 0xFF;
    }
    if (map == MAP_IO) {
        switch (reg) {
        case IO_CS_RAW:
            return m->source.cs_valid ? CS_BIT : 0;
        }
    } else {
        switch (reg) {
        case HDMI_PACKETS:
            return m->source.packets & 0x0F;
        case HDMI_CS_FORMAT:
            return m->source.compressed ? 0x02 : 0;
        case HDMI_CS_FREQ:
            return m->source.freq_code & 0x0F;
        }
    }
    return m->regs[map][reg];
}

static void reg_write(struct adv761x_audio_model *m, int map, uint8_t reg, uint8_t value)
{
    enum access a = access_of(map, reg);
    if (a == UNKNOWN || a == RO) {
        ksim_model_fault("ADV761X: write of %s register 0x%02x", map_name(map), reg);
        return;
    }
    /* Counted after the direction check, so a refused write leaves the count as it was. */
    m->writes[map][reg]++;
    if (map == MAP_IO) {
        switch (reg) {
        case IO_CS_CLR:
            /* A one clears the latch and a zero keeps it. Only the modelled bit takes part:
               writing 0xFF clears bit 7 alone. The clear register itself stores nothing. */
            m->regs[MAP_IO][IO_CS_ST] &= (uint8_t)~(value & CS_BIT);
            return;
        case IO_SAMP_RT_CLR:
            m->regs[MAP_IO][IO_SAMP_RT_ST] &= (uint8_t)~(value & SAMP_RT_BIT);
            return;
        }
    }
    m->regs[map][reg] = value;
}

/* Leaves the source, the pointers and the write counts alone. The audio outputs start tristated
   (0x10 is bit 4) but not muted. */
static void reset(struct adv761x_audio_model *m)
{
    memset(m->regs, 0, sizeof m->regs);
    m->regs[MAP_IO][IO_TRISTATE] = 0x10;
    m->regs[MAP_HDMI][HDMI_AUDIO_SETUP] = 0x1F;
    m->regs[MAP_HDMI][HDMI_MUTE] = 0x00;
}

/* ---- the I2C side: one chip at two addresses, one per map */

static struct adv761x_audio_model *model_of(void *c, uint8_t addr, int *map)
{
    /* Both addresses are attached with the same context, so the address alone tells the map. */
    struct adv761x_audio_model *m = c;
    *map = addr == m->addr[MAP_IO] ? MAP_IO : MAP_HDMI;
    return m;
}

static int chip_start(void *c, uint8_t addr, int read)
{
    int map;
    struct adv761x_audio_model *m = model_of(c, addr, &map);
    pthread_mutex_lock(&m->lock);
    /* After a write start the next byte is a register number. A read start keeps the pointer, so
       writing 0x39 and then starting a read returns register 0x39. */
    m->have_pointer[map] = read;
    pthread_mutex_unlock(&m->lock);
    return 0;
}

static int chip_write(void *c, uint8_t addr, uint8_t byte)
{
    int map;
    struct adv761x_audio_model *m = model_of(c, addr, &map);
    pthread_mutex_lock(&m->lock);
    if (!m->have_pointer[map]) {
        m->pointer[map] = byte;
        m->have_pointer[map] = 1;
    } else {
        /* The pointer advances even when the write is refused, and wraps from 0xFF to 0. */
        reg_write(m, map, m->pointer[map]++, byte);
    }
    pthread_mutex_unlock(&m->lock);
    return 0;
}

static uint8_t chip_read(void *c, uint8_t addr)
{
    int map;
    struct adv761x_audio_model *m = model_of(c, addr, &map);
    pthread_mutex_lock(&m->lock);
    uint8_t v = reg_read(m, map, m->pointer[map]++);
    pthread_mutex_unlock(&m->lock);
    return v;
}

static const struct ksim_i2c_chip_ops chip_ops = { chip_start, chip_write, chip_read, NULL };

struct adv761x_audio_model *adv761x_audio_new(struct ksim_i2c_bus *bus, uint8_t io_addr, uint8_t hdmi_addr)
{
    struct adv761x_audio_model *m = calloc(1, sizeof(*m));
    if (!m)
        abort();
    pthread_mutex_init(&m->lock, NULL);
    m->bus = bus;
    m->addr[MAP_IO] = io_addr;
    m->addr[MAP_HDMI] = hdmi_addr;
    reset(m);
    if (ksim_i2c_attach(bus, io_addr, &chip_ops, m) || ksim_i2c_attach(bus, hdmi_addr, &chip_ops, m))
        abort();
    return m;
}

void adv761x_audio_free(struct adv761x_audio_model *m)
{
    if (!m)
        return;
    ksim_i2c_detach(m->bus, m->addr[MAP_IO]);
    ksim_i2c_detach(m->bus, m->addr[MAP_HDMI]);
    pthread_mutex_destroy(&m->lock);
    free(m);
}

void adv761x_audio_set_source(struct adv761x_audio_model *m, const struct adv761x_audio_source *source)
{
    pthread_mutex_lock(&m->lock);
    /* Compared before the source is replaced, since only a change latches. Both directions count,
       valid to invalid too; the double negation makes any two nonzero values equal. */
    if (!!source->cs_valid != !!m->source.cs_valid)
        m->regs[MAP_IO][IO_CS_ST] |= CS_BIT;
    if (source->freq_code != m->source.freq_code)
        m->regs[MAP_IO][IO_SAMP_RT_ST] |= SAMP_RT_BIT;
    m->source = *source;
    pthread_mutex_unlock(&m->lock);
}

void adv761x_audio_get_source(struct adv761x_audio_model *m, struct adv761x_audio_source *out)
{
    pthread_mutex_lock(&m->lock);
    *out = m->source;
    pthread_mutex_unlock(&m->lock);
}

uint32_t adv761x_audio_code_rate(uint8_t freq_code)
{
    static const uint32_t rates[16] = { [0] = 44100, [2] = 48000, [3] = 32000, [8] = 88200, [9] = 768000,
                                        [10] = 96000, [12] = 176400, [14] = 192000 };
    return rates[freq_code & 0xF];
}

/* Gives the stored byte without a direction check or a fault. Registers computed from the source
   are never stored, so they read 0 here; use adv761x_audio_get_source for them. */
uint8_t adv761x_audio_reg(struct adv761x_audio_model *m, int map, uint8_t reg)
{
    pthread_mutex_lock(&m->lock);
    uint8_t v = m->regs[map ? MAP_HDMI : MAP_IO][reg];
    pthread_mutex_unlock(&m->lock);
    return v;
}

long adv761x_audio_writes(struct adv761x_audio_model *m, int map, uint8_t reg)
{
    pthread_mutex_lock(&m->lock);
    long v = m->writes[map ? MAP_HDMI : MAP_IO][reg];
    pthread_mutex_unlock(&m->lock);
    return v;
}

int adv761x_audio_muted(struct adv761x_audio_model *m)
{
    /* The lock is taken inside adv761x_audio_reg, so it must not be held here. */
    return (adv761x_audio_reg(m, MAP_HDMI, HDMI_MUTE) & 0x10) != 0;
}

/* The TLV320 model. */
#include "tlv320.h"

#include <ksim/hw/i2c.h>
#include <ksim/sim.h>

#include <math.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

/* Page 0. */
#define P0_PAGE 0
#define P0_RESET 1
#define P0_RATE 2 /* ADC divider code in bits 7..4, DAC's in 3..0 */
#define P0_PLL_A 3 /* bit 7 PLL on, bits 6..3 Q, bits 2..0 P (0: 8) */
#define P0_PLL_J 4 /* J in bits 7..2 */
#define P0_PLL_D_MSB 5
#define P0_PLL_D_LSB 6 /* D bits 5..0 in bits 7..2 */
#define P0_DATAPATH 7  /* bit 7 fsref 44.1 kHz, bit 6 ADC dual rate */
#define P0_IFACE_A 8
#define P0_IFACE_B 9 /* word length in bits 5..4 */
#define P0_PLL_R 11  /* R in bits 3..0 (0: 16) */
#define P0_FILTER 12
#define P0_LEFT_PGA 15
#define P0_RIGHT_PGA 16
#define P0_MIC3_LEFT 17
#define P0_MIC3_RIGHT 18
#define P0_LINE1L_LEFT 19 /* bit 2: left ADC powered */
#define P0_LINE1R_LEFT 21
#define P0_LINE1R_RIGHT 22 /* bit 2: right ADC powered */
#define P0_LINE1L_RIGHT 24
#define P0_MICBIAS 25
#define P0_CLKIN 101 /* bit 0: the codec clock from the divider, not the PLL */
#define P0_ADC_PATH 107
/* Page 1: the ADC filters' coefficients, left then right. */
#define P1_FILTER_FIRST 65
#define P1_FILTER_LAST 76

#define MCLK 16000000ull

struct tlv320_model {
    pthread_mutex_t lock;
    struct ksim_i2c_bus *bus;
    uint8_t addr;
    uint8_t regs[2][128];
    /* Accepted writes per register, page selects and resets included. A software reset leaves the
       counts alone. */
    long writes[2][128];
    int page;
    int stuck_page;
    unsigned resets;
    uint8_t pointer;
    /* Zero after a write start until the first byte has set the register pointer. */
    int have_pointer;
};

/* Gates both bus reads and bus writes. Page 1 has only the page select and the coefficient
   registers 65 to 76. */
static int known(int page, uint8_t reg)
{
    if (page == 1)
        return reg == P0_PAGE || (reg >= P1_FILTER_FIRST && reg <= P1_FILTER_LAST);
    switch (reg) {
    case P0_PAGE:
    case P0_RESET:
    case P0_RATE:
    case P0_PLL_A:
    case P0_PLL_J:
    case P0_PLL_D_MSB:
    case P0_PLL_D_LSB:
    case P0_DATAPATH:
    case P0_IFACE_A:
    case P0_IFACE_B:
    case P0_PLL_R:
    case P0_FILTER:
    case P0_LEFT_PGA:
    case P0_RIGHT_PGA:
    case P0_MIC3_LEFT:
    case P0_MIC3_RIGHT:
    case P0_LINE1L_LEFT:
    case P0_LINE1R_LEFT:
    case P0_LINE1R_RIGHT:
    case P0_LINE1L_RIGHT:
    case P0_MICBIAS:
    case P0_CLKIN:
    case P0_ADC_PATH:
        return 1;
    }
    return 0;
}

/* Power-on values: PLL off with Q 2, J 1, R 1; the PGAs muted; every
 * input disconnected, ADCs down. */
static void reset(struct tlv320_model *m)
{
    /* Only the registers and the page go back; the write counts, reset count, register pointer and
       stuck-page switch survive. */
    memset(m->regs, 0, sizeof m->regs);
    m->regs[0][P0_PLL_A] = 0x10;
    m->regs[0][P0_PLL_J] = 0x04;
    m->regs[0][P0_PLL_R] = 0x01;
    m->regs[0][P0_LEFT_PGA] = 0x80;
    m->regs[0][P0_RIGHT_PGA] = 0x80;
    m->regs[0][P0_MIC3_LEFT] = 0xFF;
    m->regs[0][P0_MIC3_RIGHT] = 0xFF;
    m->regs[0][P0_LINE1L_LEFT] = 0x78;
    m->regs[0][P0_LINE1R_LEFT] = 0x78;
    m->regs[0][P0_LINE1R_RIGHT] = 0x78;
    m->regs[0][P0_LINE1L_RIGHT] = 0x78;
    m->page = 0;
}

static uint8_t reg_read(struct tlv320_model *m, uint8_t reg)
{
    /* The range test comes first and keeps both known and the array index within 128 registers. */
    if (reg >= 128 || !known(m->page, reg)) {
        ksim_model_fault("TLV320: read of page %d register %u", m->page, reg);
        return 0xFF;
    }
    /* The page select answers from m->page on either page, because bus writes to it are not kept
       in regs. */
    switch (reg) {
    case P0_PAGE:
        return (uint8_t)m->page;
    case P0_RESET:
        if (m->page == 0)
            return 0; /* the reset bit clears itself */
        break;
    }
    return m->regs[m->page][reg];
}

static void reg_write(struct tlv320_model *m, uint8_t reg, uint8_t value)
{
    if (reg >= 128 || !known(m->page, reg)) {
        ksim_model_fault("TLV320: write of page %d register %u", m->page, reg);
        return;
    }
    /* Counted before the write takes effect, so a switch from page 0 to page 1 counts as a write
       on page 0. */
    m->writes[m->page][reg]++;
    switch (reg) {
    case P0_PAGE:
        /* A value above 1 is a fault and leaves the page as it was, even while the page is stuck;
           a valid select on a stuck page is dropped silently. */
        if (value > 1)
            ksim_model_fault("TLV320: page select %u", value);
        else if (!m->stuck_page)
            m->page = value;
        return;
    case P0_RESET:
        if (m->page == 0) {
            /* Only bit 7 resets. Other values are counted but not stored. */
            if (value & 0x80) {
                reset(m);
                m->resets++;
            }
            return;
        }
        break;
    }
    m->regs[m->page][reg] = value;
}

/* ---- the I2C side */

static int chip_start(void *c, uint8_t addr, int read)
{
    struct tlv320_model *m = c;
    pthread_mutex_lock(&m->lock);
    /* A write start expects a pointer byte next. A read start keeps the pointer left by the
       transfer before it, so write-pointer-then-read works. */
    m->have_pointer = read;
    pthread_mutex_unlock(&m->lock);
    return 0;
}

static int chip_write(void *c, uint8_t addr, uint8_t byte)
{
    struct tlv320_model *m = c;
    pthread_mutex_lock(&m->lock);
    if (!m->have_pointer) {
        m->pointer = byte;
        m->have_pointer = 1;
    } else {
        /* Bytes 3, 0x91, 0x20 put 0x91 in register 3 and 0x20 in register 4. The pointer moves on
           after a rejected write as well. */
        reg_write(m, m->pointer++, byte);
    }
    pthread_mutex_unlock(&m->lock);
    return 0;
}

static uint8_t chip_read(void *c, uint8_t addr)
{
    struct tlv320_model *m = c;
    pthread_mutex_lock(&m->lock);
    uint8_t v = reg_read(m, m->pointer++);
    pthread_mutex_unlock(&m->lock);
    return v;
}

static const struct ksim_i2c_chip_ops chip_ops = { chip_start, chip_write, chip_read, NULL };

struct tlv320_model *tlv320_model_new(struct ksim_i2c_bus *bus, uint8_t addr)
{
    struct tlv320_model *m = calloc(1, sizeof(*m));
    if (!m)
        abort();
    pthread_mutex_init(&m->lock, NULL);
    m->bus = bus;
    m->addr = addr;
    reset(m);
    /* The chip joins the bus only once its lock and power-on registers are ready. */
    if (ksim_i2c_attach(bus, addr, &chip_ops, m))
        abort();
    return m;
}

void tlv320_model_free(struct tlv320_model *m)
{
    if (!m)
        return;
    /* Off the bus first, so that no transfer finds a destroyed lock or freed memory. */
    ksim_i2c_detach(m->bus, m->addr);
    pthread_mutex_destroy(&m->lock);
    free(m);
}

/* ---- the test's view */

uint8_t tlv320_model_reg(struct tlv320_model *m, int page, uint8_t reg)
{
    pthread_mutex_lock(&m->lock);
    /* Raw storage, with page and register masked into range. The current page is not visible at
       register 0 here; tlv320_model_page gives it. */
    uint8_t v = m->regs[page & 1][reg & 127];
    pthread_mutex_unlock(&m->lock);
    return v;
}

/* Bypasses the bus rules: no check for a known register, no write count, and no page switch or
   reset when registers 0 or 1 are set. */
void tlv320_model_set_reg(struct tlv320_model *m, int page, uint8_t reg, uint8_t value)
{
    pthread_mutex_lock(&m->lock);
    m->regs[page & 1][reg & 127] = value;
    pthread_mutex_unlock(&m->lock);
}

long tlv320_model_writes(struct tlv320_model *m, int page, uint8_t reg)
{
    pthread_mutex_lock(&m->lock);
    long v = m->writes[page & 1][reg & 127];
    pthread_mutex_unlock(&m->lock);
    return v;
}

void tlv320_model_clear_writes(struct tlv320_model *m)
{
    pthread_mutex_lock(&m->lock);
    memset(m->writes, 0, sizeof m->writes);
    pthread_mutex_unlock(&m->lock);
}

int tlv320_model_page(struct tlv320_model *m)
{
    pthread_mutex_lock(&m->lock);
    int v = m->page;
    pthread_mutex_unlock(&m->lock);
    return v;
}

unsigned tlv320_model_resets(struct tlv320_model *m)
{
    pthread_mutex_lock(&m->lock);
    unsigned v = m->resets;
    pthread_mutex_unlock(&m->lock);
    return v;
}

/* fsref = MCLK * J.D * R / (2048 * P); the ADC runs at fsref divided by
 * 1 + code / 2, or at twice fsref in dual rate. */
static uint32_t adc_rate(const struct tlv320_model *m)
{
    const uint8_t *r = m->regs[0];
    /* A zero field stands for the largest divider, 8; R below likewise reads 0 as 16. */
    unsigned p = r[P0_PLL_A] & 7 ? r[P0_PLL_A] & 7 : 8;
    /* D is split 8 and 6 bits: 1440 is 22 in the high register and 32 << 2 = 128 in the low one. */
    unsigned j = r[P0_PLL_J] >> 2, d = (unsigned)r[P0_PLL_D_MSB] << 6 | r[P0_PLL_D_LSB] >> 2;
    unsigned rr = r[P0_PLL_R] & 0xF ? r[P0_PLL_R] & 0xF : 16;
    unsigned code = r[P0_RATE] >> 4, dual = (r[P0_DATAPATH] >> 6) & 1;
    uint64_t num, den, fsref, fs2;

    if (!(r[P0_PLL_A] & 0x80) || (r[P0_CLKIN] & 1))
        return 0;
    /* J must be 4 to 55; a fractional part is accepted only with J up to 11 and R of 1. */
    if (j < 4 || j > 55 || d > 9999 || (d && (j > 11 || rr != 1)))
        return 0;
    /* Scaled by 10000 to keep D whole. With P 1, J 6, D 1440 and R 1 this is 16000000 * 61440 over
       20480000, exactly 48000. The largest product, about 1.4e14, fits 64 bits. */
    num = MCLK * (j * 10000ull + d) * rr;
    den = 2048ull * p * 10000;
    if (num % den)
        return 0;
    fsref = num / den;
    /* The fsref flag must be set for 44100 and clear for 48000. */
    if ((fsref != 44100 && fsref != 48000) || ((r[P0_DATAPATH] >> 7) != (fsref == 44100)))
        return 0;
    if (code > 10 || (dual && code))
        return 0;
    /* Doubling turns the half-step divider into whole numbers: 48000 with code 4 gives 96000 / 6 =
       16000. Code 5 would give 96000 / 7, which is not whole, so the result is 0. */
    fs2 = fsref * 2 * (dual ? 2 : 1);
    return fs2 % (code + 2) ? 0 : (uint32_t)(fs2 / (code + 2));
}

uint32_t tlv320_model_adc_rate(struct tlv320_model *m)
{
    pthread_mutex_lock(&m->lock);
    uint32_t v = adc_rate(m);
    pthread_mutex_unlock(&m->lock);
    return v;
}

int tlv320_model_word_bits(struct tlv320_model *m)
{
    static const int bits[] = { 16, 20, 24, 32 };
    pthread_mutex_lock(&m->lock);
    int v = bits[(m->regs[0][P0_IFACE_B] >> 4) & 3];
    pthread_mutex_unlock(&m->lock);
    return v;
}

int tlv320_model_adc_powered(struct tlv320_model *m, int channel)
{
    pthread_mutex_lock(&m->lock);
    /* Each channel's power bit sits in the register that routes its own LINE1 pin: 19 for left, 22
       for right. */
    int v = (m->regs[0][channel ? P0_LINE1R_RIGHT : P0_LINE1L_LEFT] >> 2) & 1;
    pthread_mutex_unlock(&m->lock);
    return v;
}

#define PGA_MAX_STEPS 119 /* 59.5 dB */
#define LEVEL_OFF 8         /* level codes above 8 leave the pin unrouted */

/* A pin's routing level field: 0 dB for code 0, -1.5 dB a step. */
static double pin_gain(unsigned code)
{
    /* An unrouted pin returns a factor of 0, so it adds nothing to the sum; code 8, the last
       routed one, gives -12 dB, about 0.25. */
    return code > LEVEL_OFF ? 0 : pow(10.0, -1.5 * code / 20.0);
}

/* Runs with the lock held. With both LINE1 pins at 0 dB, MIC3 unrouted and 40 PGA steps (20 dB),
   the pins sum to 2 and the result is 2 * 10 = 20. */
static double channel_gain(const struct tlv320_model *m, int channel)
{
    const uint8_t *r = m->regs[0];
    uint8_t pga = r[channel ? P0_RIGHT_PGA : P0_LEFT_PGA];
    uint8_t line_own = r[channel ? P0_LINE1R_RIGHT : P0_LINE1L_LEFT];
    /* The opposite side's LINE1 pin, which can be mixed into this channel. */
    uint8_t line_cross = r[channel ? P0_LINE1L_RIGHT : P0_LINE1R_LEFT];
    uint8_t mic3 = r[channel ? P0_MIC3_RIGHT : P0_MIC3_LEFT];
    unsigned steps = pga & 0x7F;
    double pins;

    if (!((line_own >> 2) & 1) || (pga & 0x80))
        return 0;
    /* The MIC3 register carries two level fields, one per nibble, each for a pin of its own. */
    pins = pin_gain((line_own >> 3) & 0xF) + pin_gain((line_cross >> 3) & 0xF) + pin_gain(mic3 >> 4) +
           pin_gain(mic3 & 0xF);
    /* The 7-bit field reaches 127; codes 120 to 127 all act as 59.5 dB. */
    if (steps > PGA_MAX_STEPS)
        steps = PGA_MAX_STEPS;
    return pins * pow(10.0, steps * 0.5 / 20.0);
}

double tlv320_model_channel_gain(struct tlv320_model *m, int channel)
{
    pthread_mutex_lock(&m->lock);
    double v = channel_gain(m, channel & 1);
    pthread_mutex_unlock(&m->lock);
    return v;
}

/* A software reset still returns a stuck chip to page 0, since reset sets the page directly. */
void tlv320_model_stick_page(struct tlv320_model *m, int on)
{
    pthread_mutex_lock(&m->lock);
    m->stuck_page = on;
    pthread_mutex_unlock(&m->lock);
}

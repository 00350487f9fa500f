/* The FPGA audio registers' model. */
#include "fpga_audio.h"
#include "adv761x_model.h"
#include "audioring.h"

#include <ksim/hw/regbank.h>

#include <pthread.h>
#include <stdlib.h>

/* Models an FPGA's 8-bit audio registers on a ksim register bank and works out from them what a
   digital input receives. fpga_audio_read and fpga_audio_write go through the bank and its
   handlers, while fpga_audio_reg and fpga_audio_set_reg reach the stored values. One lock guards
   the bank and the counters. fpga_audio_digital_input combines the control, SDI and capability
   registers with an HDMI receiver's state, where there is one, into a rate, a sample width and a
   gain. */
#define CONTROL_MUTE 0x01
#define CONTROL_CAPTURE 0x02
#define CONTROL_RESET 0x04

/* The register handlers change resets and strobes without taking lock, because fpga_audio_write
   already holds it. */
struct fpga_audio_model {
    pthread_mutex_t lock;
    struct ksim_regbank regs;
    /* Indexed by register offset; a write at 256 or above counts in all_writes alone. */
    long writes[256];
    long all_writes;
    unsigned resets, strobes;
};

static struct fpga_audio_model *model_of(struct ksim_regbank *b)
{
    return b->ctx;
}

/* The reset bit runs the reset and reads back clear. */
static void control_write(struct ksim_regbank *b, const struct ksim_reg *r, uint64_t v)
{
    /* Writing 0x06 counts one reset and stores 0x02, so capture stays on. */
    if (v & CONTROL_RESET)
        model_of(b)->resets++;
    ksim_regbank_set(b, r->offset, v & ~(uint64_t)CONTROL_RESET);
}

/* The value is neither looked at nor stored: writing 0 counts as a strobe too. */
static void reset_write(struct ksim_regbank *b, const struct ksim_reg *r, uint64_t v)
{
    model_of(b)->strobes++;
}

static const struct ksim_reg audio_regs[] = {
    { FPGA_AUDIO_SDI_CONTROL, 1, 0, "SDI_CONTROL", 0x01, NULL, NULL },
    { FPGA_AUDIO_SDI_STATUS, 1, KSIM_REG_RO, "SDI_STATUS", 0, NULL, NULL },
    { FPGA_AUDIO_SDI_RATE, 1, 0, "SDI_RATE", 0, NULL, NULL },
    { FPGA_AUDIO_CONTROL, 1, 0, "AUDIO_CONTROL", 0, NULL, control_write },
    { FPGA_AUDIO_PAUSE, 1, 0, "PAUSE", 0, NULL, NULL },
    { FPGA_AUDIO_CAPS, 1, KSIM_REG_RO, "AUDIO_CAPS", 0, NULL, NULL },
    { FPGA_AUDIO_RESET, 1, KSIM_REG_WO, "AUDIO_RESET", 0, NULL, reset_write },
    { FPGA_AUDIO_SAMPLE_SIZE, 1, 0, "SAMPLE_SIZE", 0, NULL, NULL },
};

int fpga_audio_has(uint32_t reg)
{
    for (size_t i = 0; i < sizeof audio_regs / sizeof audio_regs[0]; i++)
        if (audio_regs[i].offset == reg)
            return 1;
    return 0;
}

struct fpga_audio_model *fpga_audio_new(uint8_t caps)
{
    struct fpga_audio_model *m = calloc(1, sizeof(*m));
    if (!m)
        abort();
    pthread_mutex_init(&m->lock, NULL);
    ksim_regbank_init(&m->regs, "FPGA audio", audio_regs, sizeof audio_regs / sizeof audio_regs[0], m);
    /* The register is read-only to the driver, so its value goes in with ksim_regbank_set rather
       than a bank write. */
    ksim_regbank_set(&m->regs, FPGA_AUDIO_CAPS, caps);
    return m;
}

void fpga_audio_free(struct fpga_audio_model *m)
{
    if (!m)
        return;
    ksim_regbank_destroy(&m->regs);
    pthread_mutex_destroy(&m->lock);
    free(m);
}

uint8_t fpga_audio_read(struct fpga_audio_model *m, uint32_t reg)
{
    pthread_mutex_lock(&m->lock);
    uint8_t v = (uint8_t)ksim_regbank_read(&m->regs, reg, 1);
    pthread_mutex_unlock(&m->lock);
    return v;
}

void fpga_audio_write(struct fpga_audio_model *m, uint32_t reg, uint8_t value)
{
    pthread_mutex_lock(&m->lock);
    if (reg < 256)
        m->writes[reg]++;
    m->all_writes++;
    ksim_regbank_write(&m->regs, reg, 1, value);
    pthread_mutex_unlock(&m->lock);
}

uint8_t fpga_audio_reg(struct fpga_audio_model *m, uint32_t reg)
{
    pthread_mutex_lock(&m->lock);
    uint8_t v = (uint8_t)ksim_regbank_get(&m->regs, reg);
    pthread_mutex_unlock(&m->lock);
    return v;
}

/* Leaves the write counters alone, so a test can place a value without disturbing
   fpga_audio_writes. */
void fpga_audio_set_reg(struct fpga_audio_model *m, uint32_t reg, uint8_t value)
{
    pthread_mutex_lock(&m->lock);
    ksim_regbank_set(&m->regs, reg, value);
    pthread_mutex_unlock(&m->lock);
}

long fpga_audio_writes(struct fpga_audio_model *m, uint32_t reg)
{
    pthread_mutex_lock(&m->lock);
    long v = reg < 256 ? m->writes[reg] : 0;
    pthread_mutex_unlock(&m->lock);
    return v;
}

long fpga_audio_all_writes(struct fpga_audio_model *m)
{
    pthread_mutex_lock(&m->lock);
    long v = m->all_writes;
    pthread_mutex_unlock(&m->lock);
    return v;
}

unsigned fpga_audio_resets(struct fpga_audio_model *m)
{
    pthread_mutex_lock(&m->lock);
    unsigned v = m->resets;
    pthread_mutex_unlock(&m->lock);
    return v;
}

unsigned fpga_audio_strobes(struct fpga_audio_model *m)
{
    pthread_mutex_lock(&m->lock);
    unsigned v = m->strobes;
    pthread_mutex_unlock(&m->lock);
    return v;
}

int fpga_audio_muted(struct fpga_audio_model *m)
{
    return fpga_audio_reg(m, FPGA_AUDIO_CONTROL) & CONTROL_MUTE;
}

int fpga_audio_capturing(struct fpga_audio_model *m)
{
    return (fpga_audio_reg(m, FPGA_AUDIO_CONTROL) & CONTROL_CAPTURE) != 0;
}

void fpga_audio_set_sdi(struct fpga_audio_model *m, uint8_t status, uint8_t rate_code)
{
    pthread_mutex_lock(&m->lock);
    ksim_regbank_set(&m->regs, FPGA_AUDIO_SDI_STATUS, status);
    ksim_regbank_set(&m->regs, FPGA_AUDIO_SDI_RATE, rate_code);
    pthread_mutex_unlock(&m->lock);
}

#define CAPS_48K 0x02
#define SILENCE_RATE 48000

/* Takes the lock anew for each register it reads, so it must not be called with the lock held. */
void fpga_audio_digital_input(struct fpga_audio_model *m, struct adv761x_model *hdmi, int bytes,
                              struct audioring_input *out)
{
    static const uint32_t sdi_rates[] = { 48000, 44100, 32000 };
    uint32_t rate = 0;
    int muted;

    /* With capture off, out keeps whatever the caller had in it. */
    if (!fpga_audio_capturing(m))
        return;
    muted = fpga_audio_muted(m);
    if (hdmi) {
        struct adv761x_audio src;
        adv761x_model_get_audio(hdmi, &src);
        if ((src.packets & 1) && src.cs_valid) {
            /* Compressed audio leaves the rate at 0, which ends as gain 0, or as 48000 Hz silence
               if muted. */
            if (!src.compressed)
                rate = adv761x_model_audio_rate(src.freq_code);
        } else {
            /* a source gone away: the receiver's clock runs on, sending zeros */
            rate = adv761x_model_audio_kept_rate(hdmi);
            muted = 1;
        }
        muted |= adv761x_model_audio_muted(hdmi);
    } else {
        uint8_t code = fpga_audio_reg(m, FPGA_AUDIO_SDI_RATE);
        /* Code 1 with either status bit set gives 44100; a code of 3 or more, or neither bit,
           leaves the rate at 0. */
        if ((fpga_audio_reg(m, FPGA_AUDIO_SDI_STATUS) & 3) && code < 3)
            rate = sdi_rates[code];
    }
    /* A rate of 0 is not replaced here, so the capability bit does not make up a source. */
    if (rate && (fpga_audio_reg(m, FPGA_AUDIO_CAPS) & CAPS_48K))
        rate = SILENCE_RATE;
    if (!rate && muted)
        rate = SILENCE_RATE;
    out->bytes = bytes;
    out->rate = rate;
    out->gain[0] = out->gain[1] = rate && !muted ? 1.0 : 0.0;
}

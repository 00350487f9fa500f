/* The Gen2 card's audio model (see gen2audio.h). */
#include "gen2audio.h"
#include "adv761x_model.h"
#include "audioring.h"
#include "fpga_audio.h"
#include "gen2fpga.h"
#include "regchip.h"
#include "that5263.h"
#include "tlv320.h"
#include "tone.h"

#include <ksim/hw/i2c.h>
#include <ksim/sim.h>

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

/* Ties a Gen2 card's audio together: it builds the converter, preamplifier and register models a
   card type needs and runs one page ring for each audio input, as the models table lays down. The
   FPGA model calls in through fpga_ops for counters, audio registers, ready bits and ring
   contents; the ring block calls in through ring_ops for an input's rate, width and gain and to
   report progress. A page written makes a ring's counter differ from what the driver wrote back,
   which holds its ready bit up until the driver catches up. */
#define MAX_RINGS 8
#define RING_BYTES ((uint32_t)AR_PAGES * AR_PAGE)
/* A digital ring with this value is served whatever the audio select register holds. */
#define NO_ROUTE 0xFF
#define FPGA_AUDIO_SELECT 0x18
#define FPGA_SAMPLE_SIZE 0xC0
#define CAPS_VALID 0x01
#define THAT5263_STEP_DB 3.0
#define PAD_ADDRESS 0x70
#define PAD_REGS 4

/* saker's preamplifier lines */
#define GPIO_CLOCK 418
#define GPIO_LINES 5 /* 418 to 422 */
#define GPIO_CS 419
#define GPIO_DATA 422

/* PREAMP is an analog input with the THAT5263 ahead of its converter, so code that tests for
   ANALOG has to consider PREAMP as well. */
enum { ANALOG, PREAMP, HDMI, SDI };

/* A ring is known by its position in audio_desc.rings: the same index selects its ring_state and
   its ring in the audioring block. */
struct ring_desc {
    const char *input;
    /* reg holds the page counter, ready is the ring's bit in what ready() returns, fields packs
       the counter's layout within reg, and base starts the ring's RING_BYTES of address space. */
    uint32_t reg, ready, irq, fields, base;
    int kind;
    unsigned chip;    /* analog: the TLV320's index; HDMI: the receiver's */
    uint8_t route;    /* digital: the audio select code that serves it */
    uint8_t size_bit; /* HDMI: 16-bit samples while set in FPGA register 0xC0 */
};

struct tlv320_place {
    unsigned bus;
    uint8_t address;
};

struct audio_desc {
    uint16_t device;
    struct ring_desc rings[MAX_RINGS];
    unsigned count;
    struct tlv320_place tlv320[2];
    unsigned tlv320_count;
    int pad;    /* lanner's pad expander on bus 0 */
    int preamp; /* saker's THAT5263 in front of TLV320 0 */
};

/* Position 0, width (0x00618400 >> 6) & 0x3F = 16, reset bit (0x00618400 >> 12) & 0x1F = 24. */
#define LANNER_FIELDS 0x00618400u
/* For two rings in one register: this one has 8 bits at position 0 and reset bit 15, KITE_HIGH 8
   bits at position 16 and reset bit 31. */
#define KITE_LOW 0x003CF200u
#define KITE_HIGH 0x007DF210u

/* Rings that share a reg need fields that do not overlap, since counter_read merges them into one
   value. count must match the rings filled in. */
static const struct audio_desc models[] = {
    { 0x3D00,
      { { "analog", 0x0C0, 0x08, 0x1000, LANNER_FIELDS, 0x0FE00000, ANALOG, 0, NO_ROUTE, 0 },
        { "hdmi-audio", 0x0C8, 0x10, 0x2000, LANNER_FIELDS, 0x0FF00000, HDMI, 0, NO_ROUTE, 0x80 },
        { "sdi-audio", 0x0F4, 0x20, 0x4000, LANNER_FIELDS, 0x0FD00000, SDI, 0, NO_ROUTE, 0 } },
      3, { { 0, 0x18 } }, 1, 0, 0 },
    { 0x3E00,
      { { "analog-a", 0x0C0, 0x010000, 0x008000, LANNER_FIELDS, 0x0FF00000, ANALOG, 0, NO_ROUTE, 0 },
        { "analog-b", 0x0C8, 0x020000, 0x010000, LANNER_FIELDS, 0x0FE00000, ANALOG, 1, NO_ROUTE, 0 },
        { "hdmi-a-audio", 0x0F4, 0x040000, 0x020000, LANNER_FIELDS, 0x0FD00000, HDMI, 0, 2, 0x80 },
        { "hdmi-b-audio", 0x0F8, 0x080000, 0x040000, LANNER_FIELDS, 0x0FC00000, HDMI, 1, 3, 0x20 },
        { "sdi-a-audio", 0x0FC, 0x100000, 0x080000, LANNER_FIELDS, 0x0FB00000, SDI, 0, 0, 0 },
        { "sdi-b-audio", 0x100, 0x200000, 0x100000, LANNER_FIELDS, 0x0FA00000, SDI, 0, 1, 0 } },
      6, { { 0, 0x18 }, { 1, 0x18 } }, 2, 1, 0 },
    /* saker's HDMI-A is receiver B, as for video */
    { 0x6000,
      { { "analog-a", 0x0C0, 0x010000, 0x1000, LANNER_FIELDS, 0x07F00000, PREAMP, 0, NO_ROUTE, 0 },
        { "analog-b", 0x0C8, 0x020000, 0x2000, LANNER_FIELDS, 0x07E00000, ANALOG, 1, NO_ROUTE, 0 },
        { "hdmi-a-audio", 0x0F8, 0x080000, 0x8000, LANNER_FIELDS, 0x07C00000, HDMI, 1, 3, 0x20 },
        { "hdmi-b-audio", 0x0F4, 0x040000, 0x4000, LANNER_FIELDS, 0x07D00000, HDMI, 0, 2, 0x80 },
        { "sdi-audio", 0x0FC, 0x100000, 0x10000, LANNER_FIELDS, 0x07B00000, SDI, 0, 0, 0 } },
      5, { { 0, 0x18 }, { 0, 0x19 } }, 2, 0, 1 },
    { 0x3F00,
      { { "hdmi4k-a-audio", 0x100, 0x400000, 0x200000, KITE_LOW, 0x1F900000, HDMI, 2, 4, 0x80 },
        { "hdmi4k-b-audio", 0x100, 0x800000, 0x400000, KITE_HIGH, 0x1F800000, HDMI, 3, 5, 0x20 },
        { "hdmi-a-audio", 0x0F8, 0x040000, 0x020000, KITE_LOW, 0x1FD00000, HDMI, 0, 2, 0x80 },
        { "hdmi-b-audio", 0x0F8, 0x080000, 0x040000, KITE_HIGH, 0x1FC00000, HDMI, 1, 3, 0x20 },
        { "sdi4k-a-audio", 0x0FC, 0x100000, 0x080000, KITE_LOW, 0x1FB00000, SDI, 0, 0, 0 },
        { "sdi4k-b-audio", 0x0FC, 0x200000, 0x100000, KITE_HIGH, 0x1FA00000, SDI, 0, 1, 0 },
        { "analog-a", 0x0F4, 0x010000, 0x008000, KITE_LOW, 0x1FF00000, ANALOG, 0, NO_ROUTE, 0 },
        { "analog-b", 0x0F4, 0x020000, 0x010000, KITE_HIGH, 0x1FE00000, ANALOG, 1, NO_ROUTE, 0 } },
      8, { { 0, 0x18 }, { 1, 0x18 } }, 2, 0, 0 },
};

struct ring_state {
    uint8_t read_to; /* what the driver last wrote into the counter field */
    uint8_t sdi_status, sdi_rate; /* SDI: what its source gives the SDI block */
};

/* lock guards state and pad; the pointers are set up in gen2audio_create. The fpga and the
   receivers are borrowed, while the other models are freed with this one. */
struct gen2audio {
    pthread_mutex_t lock;
    const struct audio_desc *d;
    struct gen2fpga *fpga;
    struct audioring_block *rings;
    struct ring_state state[MAX_RINGS];
    struct fpga_audio_model *fpga_audio;
    struct adv761x_model *receivers[4];
    struct tlv320_model *tlv320[2];
    struct that5263_model *preamp;
    int gpio;
    struct regchip pad_chip;
    struct ksim_i2c_bus *pad_bus;
    uint8_t pad[PAD_REGS];
};

/* ksim's GPIO lines are the process's: one saker at a time has them. */
static pthread_mutex_t gpio_lock = PTHREAD_MUTEX_INITIALIZER;
static int gpio_taken;

/* Returns 1 only to the caller that got the lines; 0 means another card has them or ksim did not
   add them. */
static int gpio_take(void)
{
    int took = 0;

    pthread_mutex_lock(&gpio_lock);
    if (!gpio_taken && ksim_gpio_add_lines(GPIO_CLOCK, GPIO_LINES) == 0)
        gpio_taken = took = 1;
    pthread_mutex_unlock(&gpio_lock);
    return took;
}

/* For the holder alone: any other caller would pull the lines from under the card using them. */
static void gpio_give(void)
{
    pthread_mutex_lock(&gpio_lock);
    ksim_gpio_remove_lines(GPIO_CLOCK, GPIO_LINES);
    gpio_taken = 0;
    pthread_mutex_unlock(&gpio_lock);
}

static const struct audio_desc *desc_of(uint16_t device)
{
    for (size_t i = 0; i < sizeof models / sizeof models[0]; i++)
        if (models[i].device == device)
            return &models[i];
    return NULL;
}

/* ---- the counter fields: bits 0-5 position, 6-11 width, 12-16 reset bit,
 * 18-23 the end of what a reset clears */

static unsigned field_pos(const struct ring_desc *r)
{
    return r->fields & 0x3F;
}

static uint32_t field_mask(const struct ring_desc *r)
{
    unsigned w = (r->fields >> 6) & 0x3F;
    /* Width 32 is handled apart because shifting a 32-bit value by 32 is undefined in C. KITE_HIGH
       gives 0xFF << 16 = 0x00FF0000. */
    return w >= 32 ? 0xFFFFFFFFu : ((1u << w) - 1) << field_pos(r);
}

static uint32_t reset_bit(const struct ring_desc *r)
{
    return 1u << ((r->fields >> 12) & 0x1F);
}

/* Cut to 8 bits, so it wraps from 255 to 0, the same width as read_to. */
static uint8_t hw_counter(struct gen2audio *a, unsigned i)
{
    return (uint8_t)audioring_pages_written(a->rings, i);
}

/* ---- the hooks of the FPGA (its lock held) */

static uint32_t counter_read(void *ctx, uint32_t reg, uint32_t stored)
{
    struct gen2audio *a = ctx;
    uint32_t v = stored;

    for (unsigned i = 0; i < a->d->count; i++) {
        const struct ring_desc *r = &a->d->rings[i];
        /* Bits outside the ring's field stay as stored: on the 0x3F00 card, counts of 5 and 3 in
           register 0x0F4 read as 0x00030005 over a stored 0. */
        if (r->reg == reg)
            v = (v & ~field_mask(r)) | (((uint32_t)hw_counter(a, i) << field_pos(r)) & field_mask(r));
    }
    return v;
}

static void counter_write(void *ctx, uint32_t reg, uint32_t old, uint32_t value)
{
    struct gen2audio *a = ctx;

    for (unsigned i = 0; i < a->d->count; i++) {
        const struct ring_desc *r = &a->d->rings[i];
        if (r->reg != reg)
            continue;
        /* Only a change from 0 to 1 restarts the ring; writing the bit again while it is set is an
           ordinary counter write. */
        if ((value & reset_bit(r)) && !(old & reset_bit(r))) {
            audioring_restart(a->rings, i);
            pthread_mutex_lock(&a->lock);
            a->state[i].read_to = 0;
            pthread_mutex_unlock(&a->lock);
            continue;
        }
        pthread_mutex_lock(&a->lock);
        /* A 16-bit field keeps its low byte here, to compare with hw_counter: 0x0105 becomes 0x05.
           A write to a shared register sets read_to for both rings. */
        a->state[i].read_to = (uint8_t)((value & field_mask(r)) >> field_pos(r));
        pthread_mutex_unlock(&a->lock);
    }
}

static int has_reg(void *ctx, uint8_t reg)
{
    /* 0xC0 is not claimed, although fpga_audio knows it: ring_input reads the sample sizes from
       the FPGA model's own registers. */
    return reg != FPGA_SAMPLE_SIZE && fpga_audio_has(reg);
}

/* The SDI block shows the source of the SDI input the audio path is
 * routed to (route: FPGA register 0x18), none while another is. */
static void follow_sdi_route(struct gen2audio *a, uint8_t route)
{
    /* Stays at no audio when the select code belongs to no SDI ring. */
    uint8_t status = 0, rate = 0;

    pthread_mutex_lock(&a->lock);
    for (unsigned i = 0; i < a->d->count; i++) {
        const struct ring_desc *r = &a->d->rings[i];
        if (r->kind == SDI && (r->route == NO_ROUTE || r->route == route)) {
            status = a->state[i].sdi_status;
            rate = a->state[i].sdi_rate;
        }
    }
    pthread_mutex_unlock(&a->lock);
    fpga_audio_set_sdi(a->fpga_audio, status, rate);
}

static uint8_t reg_read(void *ctx, uint8_t reg)
{
    struct gen2audio *a = ctx;

    /* Brought up to date on each read, since the route or the source may have changed. The _held
       call fits a hook that runs under the FPGA's lock. */
    if (reg == FPGA_AUDIO_SDI_STATUS || reg == FPGA_AUDIO_SDI_RATE)
        follow_sdi_route(a, gen2fpga_reg_held(a->fpga, FPGA_AUDIO_SELECT));
    return fpga_audio_read(a->fpga_audio, reg);
}

static void reg_write(void *ctx, uint8_t reg, uint8_t value)
{
    fpga_audio_write(((struct gen2audio *)ctx)->fpga_audio, reg, value);
}

static uint32_t ready(void *ctx)
{
    struct gen2audio *a = ctx;
    uint32_t bits = 0;

    for (unsigned i = 0; i < a->d->count; i++) {
        uint8_t hw = hw_counter(a, i);
        pthread_mutex_lock(&a->lock);
        /* Testing for difference, not order, survives the wrap: a count of 2 against a read_to of
           254 is ready. The bit drops once the driver writes the current count back. */
        if (hw != a->state[i].read_to)
            bits |= a->d->rings[i].ready;
        pthread_mutex_unlock(&a->lock);
    }
    return bits;
}

static int fill(void *ctx, uint32_t address, uint8_t *out, uint32_t n)
{
    struct gen2audio *a = ctx;

    for (unsigned i = 0; i < a->d->count; i++) {
        uint32_t base = a->d->rings[i].base;
        /* Comparing with base first keeps the unsigned subtraction from wrapping for addresses
           below the ring. */
        if (address >= base && address - base < RING_BYTES) {
            audioring_peek(a->rings, i, address - base, out, n);
            return 1;
        }
    }
    return 0;
}

static const struct gen2fpga_audio fpga_ops = { counter_read, counter_write, has_reg, reg_read, reg_write, ready,
                                               fill };

/* ---- what each input gives its ring (no lock of the FPGA held) */

static void analog_input(struct gen2audio *a, const struct ring_desc *r, struct audioring_input *out)
{
    struct tlv320_model *adc = a->tlv320[r->chip];

    out->rate = tlv320_model_adc_rate(adc);
    out->bytes = tlv320_model_word_bits(adc) == 16 ? 2 : 4;
    for (int ch = 0; ch < 2; ch++) {
        out->gain[ch] = tlv320_model_channel_gain(adc, ch);
        /* A saker that did not get the GPIO lines has no preamp model, and the converter's gain
           then stands alone. A preamplifier gain of 2 adds 6 dB, about twice the amplitude. */
        if (r->kind == PREAMP && a->preamp)
            out->gain[ch] *= tone_db_to_linear(THAT5263_STEP_DB * that5263_model_gain(a->preamp, ch));
    }
}

/* A digital ring that is not the selected one returns with out untouched. */
static void ring_input(void *ctx, unsigned ring, struct audioring_input *out)
{
    struct gen2audio *a = ctx;
    const struct ring_desc *r = &a->d->rings[ring];

    switch (r->kind) {
    case ANALOG:
    case PREAMP:
        analog_input(a, r, out);
        return;
    }
    /* the FPGA's audio path serves the digital input it is routed to */
    if (r->route != NO_ROUTE && gen2fpga_reg(a->fpga, FPGA_AUDIO_SELECT) != r->route)
        return;
    /* With 0x80 in register 0xC0, a ring whose size_bit is 0x80 gets 2-byte samples and one whose
       size_bit is 0x20 gets 4-byte samples. */
    if (r->kind == HDMI)
        fpga_audio_digital_input(a->fpga_audio, a->receivers[r->chip],
                                 gen2fpga_reg(a->fpga, FPGA_SAMPLE_SIZE) & r->size_bit ? 2 : 4, out);
    else {
        /* The routed source has to be in the SDI registers before fpga_audio_digital_input reads
           them. */
        follow_sdi_route(a, gen2fpga_reg(a->fpga, FPGA_AUDIO_SELECT));
        fpga_audio_digital_input(a->fpga_audio, NULL, 2, out);
    }
}

static void ring_interrupt(void *ctx)
{
}

static void ring_written(void *ctx, unsigned ring)
{
    /* A new page can change what ready() returns, so the FPGA is told. */
    gen2fpga_audio_changed(((struct gen2audio *)ctx)->fpga);
}

static const struct audioring_ops ring_ops = { ring_input, ring_interrupt, ring_written };

/* ---- lanner's pad expander */

static uint8_t pad_read(void *model, uint8_t reg)
{
    struct gen2audio *a = model;
    uint8_t v = 0xFF;

    pthread_mutex_lock(&a->lock);
    if (reg < PAD_REGS)
        v = a->pad[reg];
    else
        ksim_model_fault("pad expander: read of register %u", reg);
    pthread_mutex_unlock(&a->lock);
    return v;
}

static void pad_write(void *model, uint8_t reg, uint8_t value)
{
    struct gen2audio *a = model;

    pthread_mutex_lock(&a->lock);
    /* Register 0 takes no writes; a refused write reports a fault and leaves pad as it was. */
    if (reg == 0 || reg >= PAD_REGS)
        ksim_model_fault("pad expander: write 0x%02x to register %u", value, reg);
    else
        a->pad[reg] = value;
    pthread_mutex_unlock(&a->lock);
}

/* ---- the card's audio */

unsigned gen2audio_inputs(uint16_t device, struct gen2fpga_input *out, unsigned max)
{
    const struct audio_desc *d = desc_of(device);
    unsigned n = 0;

    /* An unknown device yields 0 inputs; entries come in ring order and stop at max. */
    for (unsigned i = 0; d && i < d->count && n < max; i++)
        out[n++] = (struct gen2fpga_input){ d->rings[i].ready, d->rings[i].irq };
    return n;
}

/* Returns NULL for a device that is not in models. The four receiver pointers are copied, but the
   receivers stay the caller's and have to outlive the rings that read them. */
struct gen2audio *gen2audio_create(struct gen2fpga *fpga, uint16_t device, struct adv761x_model *const receivers[4])
{
    const struct audio_desc *d = desc_of(device);
    struct gen2audio *a;

    if (!d)
        return NULL;
    a = calloc(1, sizeof(*a));
    if (!a)
        abort();
    pthread_mutex_init(&a->lock, NULL);
    a->d = d;
    a->fpga = fpga;
    memcpy(a->receivers, receivers, sizeof a->receivers);
    /* This value leaves the 48 kHz capability bit (0x02) clear, so digital inputs keep their
       source's rate. */
    a->fpga_audio = fpga_audio_new(CAPS_VALID);
    for (unsigned i = 0; i < d->tlv320_count; i++)
        a->tlv320[i] = tlv320_model_new(gen2fpga_i2c(fpga, d->tlv320[i].bus), d->tlv320[i].address);
    /* the lines are numbered as on the card: one saker at a time has them */
    if (d->preamp && gpio_take()) {
        a->gpio = 1;
        a->preamp = that5263_model_new(GPIO_CLOCK, GPIO_DATA, GPIO_CS, 0);
    }
    if (d->pad) {
        a->pad_bus = gen2fpga_i2c(fpga, 0);
        a->pad[1] = 0xFF;
        a->pad[3] = 0xFF; /* all inputs at power-on */
        regchip_attach(&a->pad_chip, a->pad_bus, PAD_ADDRESS, a, pad_read, pad_write);
    }
    /* Comes after the converters and fpga_audio, because ring_input reads them. */
    a->rings = audioring_new(gen2fpga_function(fpga), d->count, &ring_ops, a);
    for (unsigned i = 0; i < d->count; i++) {
        if (d->rings[i].kind == ANALOG || d->rings[i].kind == PREAMP)
            audioring_set_tone(a->rings, i, TONE_DEFAULT_HZ, GEN2AUDIO_ANALOG_DBFS);
        audioring_restart(a->rings, i);
    }
    /* Hooked up last, since the FPGA's calls need the rings and fpga_audio in place. */
    gen2fpga_set_audio(fpga, &fpga_ops, a);
    return a;
}

void gen2audio_destroy(struct gen2audio *a)
{
    if (!a)
        return;
    /* Unhooked first, so the FPGA no longer calls into what is freed below. The rings go next,
       ahead of the models ring_input reads, and the preamplifier goes before its GPIO lines. */
    gen2fpga_set_audio(a->fpga, NULL, NULL);
    audioring_free(a->rings);
    if (a->pad_bus)
        regchip_detach(&a->pad_chip);
    if (a->preamp)
        that5263_model_free(a->preamp);
    if (a->gpio)
        gpio_give();
    for (unsigned i = 0; i < a->d->tlv320_count; i++)
        tlv320_model_free(a->tlv320[i]);
    fpga_audio_free(a->fpga_audio);
    pthread_mutex_destroy(&a->lock);
    free(a);
}

/* Gives -1 for an unknown name or a NULL model, which the functions below rely on to accept NULL.
   On the 0x3E00 card "sdi-a-audio" is 4. */
int gen2audio_ring(struct gen2audio *a, const char *input)
{
    for (unsigned i = 0; a && i < a->d->count; i++)
        if (!strcmp(a->d->rings[i].input, input))
            return (int)i;
    return -1;
}

struct audioring_block *gen2audio_rings(struct gen2audio *a)
{
    return a ? a->rings : NULL;
}

int gen2audio_set_tone(struct gen2audio *a, const char *input, double freq_hz, double level_dbfs)
{
    int i = gen2audio_ring(a, input);

    if (i < 0)
        return -1;
    audioring_set_tone(a->rings, (unsigned)i, freq_hz, level_dbfs);
    return 0;
}

int gen2audio_set_sdi(struct gen2audio *a, const char *input, uint8_t status, uint8_t rate_code)
{
    int i = gen2audio_ring(a, input);

    if (i < 0 || a->d->rings[i].kind != SDI)
        return -1;
    /* Only recorded here: follow_sdi_route carries the values into the SDI registers when the
       driver reads those or a ring takes its input, provided this input is the one routed. */
    pthread_mutex_lock(&a->lock);
    a->state[i].sdi_status = status;
    a->state[i].sdi_rate = rate_code;
    pthread_mutex_unlock(&a->lock);
    return 0;
}

/* The model returned still belongs to the card and is freed with it; a digital input gives NULL. */
struct tlv320_model *gen2audio_tlv320(struct gen2audio *a, const char *input)
{
    int i = gen2audio_ring(a, input);

    if (i < 0 || (a->d->rings[i].kind != ANALOG && a->d->rings[i].kind != PREAMP))
        return NULL;
    return a->tlv320[a->d->rings[i].chip];
}

struct that5263_model *gen2audio_preamp(struct gen2audio *a)
{
    return a ? a->preamp : NULL;
}

struct fpga_audio_model *gen2audio_fpga_audio(struct gen2audio *a)
{
    return a ? a->fpga_audio : NULL;
}

/* Reads past the last register give 0 without the fault pad_read raises. Unlike the accessors
   above, this needs a non-NULL model. */
uint8_t gen2audio_pad(struct gen2audio *a, uint8_t reg)
{
    uint8_t v;

    pthread_mutex_lock(&a->lock);
    v = reg < PAD_REGS ? a->pad[reg] : 0;
    pthread_mutex_unlock(&a->lock);
    return v;
}

void gen2audio_pad_fitted(struct gen2audio *a, int on)
{
    /* With on at 0 the expander's address is not acknowledged, as if the part were absent; cards
       without an expander ignore the call. */
    if (a && a->pad_bus)
        ksim_i2c_set_nack(a->pad_bus, PAD_ADDRESS, !on);
}

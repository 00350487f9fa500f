/* The merlin card model (see merlincard.h). */
#include "merlincard.h"
#include "gen2card.h"
#include "gn4124card.h"
#include "isl9800x.h"
#include "merlinfpga.h"
#include "picture.h"

#include <ksim/hw/eeprom24.h>
#include <ksim/hw/i2c.h>
#include <ksim/sim.h>

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#define ISL_ADDRESS 0x4C
#define EDID_A 0x53
#define EDID_B 0x54

/* FPGA and digitiser registers the picture follows */
#define F_FORMAT 0xC0
#define ISL_PLL_HIGH 0x0E
#define ISL_PLL_LOW 0x0F
#define ISL_HSOUT_WIDTH 0x19

/* The mode table's row: 806 lines, the picture 28 lines after the sync. */
const struct videoin_signal merlincard_xga = { 65000000, 1024, 24, 136, 160, 768, 4, 6, 28, 0, 2 };
const struct videoin_format merlincard_xga_format = { VI_SYNC_SEPARATE, 0, 0, 0, 0, 0, 0 };

/* The driver's image of the card's FPGA, which the bridge's loader must
 * take (the bridge's model reads the record). */
struct fpga_firmware;
extern const struct fpga_firmware fpga_firmware_merlin;

struct merlincard {
    pthread_mutex_t lock;
    struct gn4124card *bridge;
    struct merlinfpga *fpga;
    struct isl9800x_model *isl;
    struct ksim_eeprom24 *edid[2];
    struct gn4124card_fpga behind;
    struct videoin_signal timing; /* pixel clock 0: unplugged */
    int64_t plugged_at;           /* the source's frame 0 starts then */
    uint32_t frames;              /* the last transfer's */
    struct picture_transfer xfer;
};

/* ---- the picture */

static int64_t frame_ns(const struct videoin_signal *s)
{
    uint64_t total = (uint64_t)(s->width + s->hfp + s->hsync + s->hbp) * (s->height + s->vfp + s->vsync + s->vbp);
    return (int64_t)(total * 1000000000ull / s->pixel_clock_hz);
}

/* A transfer takes the frame the source sends next, numbered by the
 * source's time since it was plugged: the store holds one frame, so a
 * transfer started while a frame comes in waits for the next. Its picture
 * is seen through the window the driver programmed and the digitiser's
 * sampling: sample k of a line lies k line totals over the chip's samples
 * per line from where its sync output starts (HSOUT-width pixels before
 * the back porch), centred. Returns the time until that frame starts. */
static int64_t start(void *ctx, struct merlinfpga *m)
{
    struct merlincard *card = ctx;
    struct picture_transfer *t = &card->xfer;
    struct videoin *vi = merlinfpga_video(m);
    const struct videoin_signal *s = &vi->signal;
    uint32_t ppc = videoin_pixels_per_clock(vi), samples, total, first, hs, he, vs, ve;
    int64_t wait = 0;

    pthread_mutex_lock(&card->lock);
    t->valid = card->timing.pixel_clock_hz != 0;
    if (t->valid) {
        int64_t period = frame_ns(&card->timing), since = ksim_clock_ns() - card->plugged_at;
        int64_t next = since / period + 1;

        card->frames = (uint32_t)next;
        wait = next * period - since;
    }
    t->frame = card->frames;
    pthread_mutex_unlock(&card->lock);
    if (!videoin_frames_fit(vi)) {
        t->valid = 0;
        return MERLINFPGA_NO_FRAME;
    }

    t->format = merlinfpga_reg_held(m, F_FORMAT) & 0x0F;
    t->src_width = s->width;
    t->src_height = s->height;
    hs = videoin_reg16(vi, VI_HSTART);
    he = videoin_reg16(vi, VI_HEND);
    vs = videoin_reg16(vi, VI_VSTART);
    ve = videoin_reg16(vi, VI_VEND);
    samples = (uint32_t)(isl9800x_model_reg(card->isl, ISL_PLL_HIGH) & 0x3F) << 8 |
              isl9800x_model_reg(card->isl, ISL_PLL_LOW);
    memset(t->have, 0, sizeof t->have);
    if (!t->valid || he <= hs || ve <= vs || !samples) {
        t->valid = 0;
        return wait;
    }
    total = (uint32_t)s->width + s->hfp + s->hsync + s->hbp;
    first = isl9800x_model_reg(card->isl, ISL_HSOUT_WIDTH) + s->hbp;
    t->width = (he - hs) * ppc;
    t->height = ve - vs;
    t->x0 = (int32_t)(((uint64_t)(hs + vi->hstart_bias) * ppc * 2 + 1) * total / (2 * samples)) - (int32_t)first;
    t->y0 = (int32_t)vs - (int32_t)(s->vbp + (vi->format.vsync_positive ? s->vsync : 0));
    t->in_w = t->out_w = t->in_h = t->out_h = 0;
    if (samples != total) {
        t->in_w = total;
        t->out_w = samples;
        t->in_h = t->out_h = 1;
    }
    return wait;
}

static int fill(void *ctx, uint64_t offset, uint8_t *out, uint32_t n)
{
    struct merlincard *card = ctx;
    return picture_fill(&card->xfer, offset, out, n);
}

static const struct merlinfpga_picture picture_ops = { start, fill };

/* ---- the bridge and the FPGA behind it */

static uint64_t bar0_read(void *ctx, uint64_t offset, int width)
{
    return merlinfpga_bar0_read(((struct merlincard *)ctx)->fpga, offset, width);
}

static void bar0_write(void *ctx, uint64_t offset, int width, uint64_t value)
{
    merlinfpga_bar0_write(((struct merlincard *)ctx)->fpga, offset, width, value);
}

/* A load begins: the FPGA is blank until it completes. */
static void configured(void *ctx, int on)
{
    struct merlincard *card = ctx;
    if (card->fpga)
        merlinfpga_reset(card->fpga);
}

/* The EDID memories answer only through the FPGA's bridge. */
static void edid_bridge(void *ctx, int on)
{
    struct merlincard *card = ctx;
    struct ksim_i2c_bus *bus = gn4124card_i2c(card->bridge);

    ksim_i2c_set_nack(bus, EDID_A, !on);
    ksim_i2c_set_nack(bus, EDID_B, !on);
}

static void fpga_irq(void *ctx, int level)
{
    struct merlincard *card = ctx;
    if (level)
        gn4124card_fpga_interrupt(card->bridge);
}

struct merlincard *merlincard_create(const struct merlincard_options *options)
{
    struct gn4124card_options bo = { 0 };
    struct merlinfpga_options fo = { 0 };
    struct merlincard *card;

    if (options->device != 0x3A00 && options->device != 0x4000)
        return NULL;
    card = calloc(1, sizeof *card);
    if (!card)
        abort();
    pthread_mutex_init(&card->lock, NULL);
    card->behind = (struct gn4124card_fpga){ &fpga_firmware_merlin, MERLINFPGA_BAR0_SIZE, bar0_read, bar0_write,
                                             configured, card };
    bo.device = options->device;
    bo.irq = options->irq;
    bo.serial = options->serial;
    bo.fpga = &card->behind;
    card->bridge = gn4124card_create(&bo);
    fo.bus = gn4124card_i2c(card->bridge);
    fo.irq = fpga_irq;
    fo.ctx = card;
    fo.edid = edid_bridge;
    card->fpga = merlinfpga_create(&fo);
    merlinfpga_set_function(card->fpga, gn4124card_function(card->bridge));
    merlinfpga_set_picture(card->fpga, &picture_ops, card);
    card->isl = isl9800x_model_new(fo.bus, ISL_ADDRESS, ISL9800X_MODEL_98001, merlinfpga_video(card->fpga));
    card->edid[0] = ksim_eeprom24_new(fo.bus, EDID_A, KSIM_24C02);
    card->edid[1] = ksim_eeprom24_new(fo.bus, EDID_B, KSIM_24C02);
    edid_bridge(card, 0);
    if (options->probe)
        ksim_pci_probe(gn4124card_function(card->bridge));
    return card;
}

void merlincard_destroy(struct merlincard *card)
{
    if (!card)
        return;
    /* the driver goes first, then the chips, then the bus they are on */
    ksim_pci_unplug(gn4124card_function(card->bridge));
    isl9800x_model_free(card->isl);
    ksim_eeprom24_free(card->edid[0]);
    ksim_eeprom24_free(card->edid[1]);
    merlinfpga_destroy(card->fpga);
    gn4124card_destroy(card->bridge);
    pthread_mutex_destroy(&card->lock);
    free(card);
}

struct ksim_pci_function *merlincard_function(struct merlincard *card)
{
    return gn4124card_function(card->bridge);
}

struct merlinfpga *merlincard_fpga(struct merlincard *card)
{
    return card->fpga;
}

struct gn4124card *merlincard_bridge(struct merlincard *card)
{
    return card->bridge;
}

struct isl9800x_model *merlincard_digitiser(struct merlincard *card)
{
    return card->isl;
}

void merlincard_plug(struct merlincard *card, const struct videoin_signal *timing, const struct videoin_format *format)
{
    struct videoin_signal none = { 0 };

    if (!timing)
        timing = &none;
    pthread_mutex_lock(&card->lock);
    card->timing = *timing;
    card->plugged_at = ksim_clock_ns();
    pthread_mutex_unlock(&card->lock);
    merlinfpga_set_signal(card->fpga, timing, format);
}

void merlincard_unplug(struct merlincard *card)
{
    merlincard_plug(card, NULL, NULL);
}

uint32_t merlincard_frames(struct merlincard *card)
{
    uint32_t n;

    pthread_mutex_lock(&card->lock);
    n = card->frames;
    pthread_mutex_unlock(&card->lock);
    return n;
}

int64_t merlincard_frame_ns(struct merlincard *card, uint32_t n)
{
    int64_t at = -1;

    pthread_mutex_lock(&card->lock);
    if (card->timing.pixel_clock_hz)
        at = card->plugged_at + (int64_t)n * frame_ns(&card->timing);
    pthread_mutex_unlock(&card->lock);
    return at;
}

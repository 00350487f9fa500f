/* The Gen2 card model (see gen2card.h). */
#include "gen2card.h"
#include "adv761x_model.h"
#include "gen2flash.h"
#include "gen2audio.h"
#include "gen2fpga.h"
#include "isl9800x.h"
#include "lmh1219.h"
#include "osprey.h"
#include "picture.h"
#include "tone.h"
#include "tvp5150.h"

#include <ksim/hw/eeprom24.h>
#include <ksim/hw/i2c.h>
#include <ksim/sim.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MAX_INPUTS 6
#define NO_RX 9
#define DUAL_RX 8 /* dual-link DVI over receivers A and B */
#define ANALOG_RX 7 /* an ISL98002 digitiser */
#define DECODER_RX 10 /* the TVP5150 video decoder, when fitted */
#define DIGITISER_ADDRESS 0x4D
#define DL_LINK_MAX_KHZ 165000
#define TVP5150_ADDRESS 0x5D
#define EEPROM_ADDRESS 0x56
#define EDID_ADDRESS 0x50
#define SERIAL_AT 8

/* FPGA registers the picture follows */
#define F_FORMAT 0xC0
#define F_SCALER_SIZES 0x5B
#define F_SCALER_CONTROL 0x67
#define SCALER_BYPASS 0x0C

const struct videoin_signal gen2card_1080p60 = { 148500000, 1920, 88, 44, 148, 1080, 4, 5, 36, 0, 4 };
const struct videoin_signal gen2card_720p50 = { 74250000, 1280, 440, 40, 220, 720, 5, 5, 20, 0, 4 };
const struct videoin_signal gen2card_2160p30 = { 297000000, 3840, 176, 88, 296, 2160, 8, 10, 72, 0, 4 };
const struct videoin_signal gen2card_1280x1024p60 = { 108000000, 1280, 36, 112, 260, 1024, 1, 3, 37, 0, 4 };

static const struct {
    const char *name;
    const struct videoin_signal *timing;
} modes[] = {
    { "1920x1080p60", &gen2card_1080p60 },
    { "1280x720p50", &gen2card_720p50 },
    { "3840x2160p30", &gen2card_2160p30 },
    { "1280x1024p60", &gen2card_1280x1024p60 },
};

/* What the decoder hands the FPGA: 525 lines (the odd lines' field
 * first) or 625 interlaced at 13.5 MHz, the picture 132 and 140 clocks
 * after the sync, where the driver's window for them starts. */
static const struct videoin_signal decoder_525 = { 13500000, 720, 6, 132, 0, 480, 2, 20, 0, 1, 4 };
static const struct videoin_signal decoder_625 = { 13500000, 720, 4, 140, 0, 576, 1, 23, 0, 1, 4 };
#define DECODER_POLL_NS 40000000

const struct videoin_signal *gen2card_mode(const char *name)
{
    for (size_t i = 0; i < sizeof modes / sizeof modes[0]; i++)
        if (!strcmp(modes[i].name, name))
            return modes[i].timing;
    return NULL;
}

/* What the card has behind each HDMI input. */
struct input_desc {
    const char *name;
    unsigned bank; /* the routing code's input bank */
    uint32_t ready, irq, buffer_a, buffer_b;
    unsigned receiver; /* 0, 1: ADV7611 on bus A, B; 2, 3: ADV7619 on bus A, B; NO_RX: SDI;
                        * ANALOG_RX: a digitiser on the bus of the input's side */
    uint32_t pixels_per_clock, hstart_bias;
    int scaler;         /* behind kite's 4K scaler (its SDI inputs lock to 4K standards) */
    uint8_t equaliser;  /* 4K SDI: the LMH1219's address (on the receiver's bus) */
};

struct model_desc {
    uint16_t device;
    uint32_t version;
    unsigned receivers; /* 2 or 4 */
    struct input_desc inputs[MAX_INPUTS];
    unsigned input_count;
};

static const struct model_desc models[] = {
    { 0x3E00, 0x02549490, 2,
      { { "vga-a", 0, 0x01, 0x0200, 0x00000000, 0x01000000, ANALOG_RX, 4, 4, 0, 0 },
        { "hdmi-a", 3, 0x04, 0x0800, 0x04000000, 0x05000000, 0, 4, 4, 0, 0 },
        { "sdi-a", 2, 0x10, 0x2000, 0x08000000, 0x09000000, NO_RX, 4, 4, 0, 0 },
        { "vga-b", 4, 0x02, 0x0400, 0x02000000, 0x03000000, ANALOG_RX, 4, 4, 0, 0 },
        { "hdmi-b", 7, 0x08, 0x1000, 0x06000000, 0x07000000, 1, 4, 4, 0, 0 },
        { "sdi-b", 6, 0x20, 0x4000, 0x0A000000, 0x0B000000, NO_RX, 4, 4, 0, 0 } },
      6 },
    { 0x6000, 0x039293A7, 2,
      { { "hdmi-a", 7, 0x02, 0x0400, 0x01000000, 0x01800000, 1, 2, 5, 0, 0 },
        { "hdmi-b", 3, 0x01, 0x0200, 0x00000000, 0x00800000, 0, 2, 5, 0, 0 },
        { "sdi", 2, 0x04, 0x0800, 0x02000000, 0x04000000, NO_RX, 2, 5, 0, 0 } },
      3 },
    { 0x3F00, 0x03929379, 4,
      { { "hdmi4k-a", 0, 0x01, 0x0200, 0x00000000, 0x02000000, 2, 4, 4, 1, 0 },
        { "hdmi-a", 3, 0x04, 0x0800, 0x08000000, 0x0A000000, 0, 4, 4, 0, 0 },
        { "sdi4k-a", 2, 0x10, 0x2000, 0x10000000, 0x12000000, NO_RX, 4, 4, 1, 0x27 },
        { "hdmi4k-b", 4, 0x02, 0x0400, 0x04000000, 0x06000000, 3, 4, 4, 1, 0 },
        { "hdmi-b", 7, 0x08, 0x1000, 0x0C000000, 0x0E000000, 1, 4, 4, 0, 0 },
        { "sdi4k-b", 6, 0x20, 0x4000, 0x14000000, 0x16000000, NO_RX, 4, 4, 1, 0x27 } },
      6 },
    /* harrier2: one bus; both receivers at the same addresses behind a
     * gate, GPIO bit 31 clear for A, set for B */
    { 0x3D00, 0x0254944F, 2,
      { { "vga", 0, 0x01, 0x0200, 0x00000000, 0x02000000, DUAL_RX, 4, 4, 0, 0 },
        { "sdi", 2, 0x04, 0x0800, 0x08000000, 0x0A000000, NO_RX, 4, 4, 0, 0 },
        { "video", 1, 0x02, 0x0400, 0x04000000, 0x06000000, DECODER_RX, 4, 4, 0, 0 } },
      3 },
};

/* The sound an HDMI or SDI source embeds: a 1 kHz tone at 48 kHz, each
 * input's at a level of its own, on the audio input that takes it. A DVI
 * source (harrier2's "vga") embeds none. */
static const struct embedded_sound {
    uint16_t device;
    const char *input, *audio;
    double level_dbfs;
} embedded[] = {
    { 0x3E00, "hdmi-a", "hdmi-a-audio", -12 },
    { 0x3E00, "hdmi-b", "hdmi-b-audio", -14 },
    { 0x3E00, "sdi-a", "sdi-a-audio", -16 },
    { 0x3E00, "sdi-b", "sdi-b-audio", -18 },
    { 0x6000, "hdmi-a", "hdmi-a-audio", -11 },
    { 0x6000, "hdmi-b", "hdmi-b-audio", -13 },
    { 0x6000, "sdi", "sdi-audio", -15 },
    { 0x3F00, "hdmi4k-a", "hdmi4k-a-audio", -10 },
    { 0x3F00, "hdmi-a", "hdmi-a-audio", -17 },
    { 0x3F00, "sdi4k-a", "sdi4k-a-audio", -19 },
    { 0x3F00, "hdmi4k-b", "hdmi4k-b-audio", -21 },
    { 0x3F00, "hdmi-b", "hdmi-b-audio", -23 },
    { 0x3F00, "sdi4k-b", "sdi4k-b-audio", -25 },
    { 0x3D00, "sdi", "sdi-audio", -9 },
};
#define EMBEDDED_FREQ_CODE 2 /* channel status: 48 kHz */
#define EMBEDDED_SDI_STATUS 0x01
#define EMBEDDED_SDI_RATE 0 /* 48 kHz */

/* harrier2's one bus, and its receivers behind the gate of GPIO bit 31 */
#define HARRIER2_SDA 0x20000000u
#define HARRIER2_SCL 0x40000000u
#define HARRIER2_RX_B 0x80000000u

struct gen2card;

struct input {
    const struct input_desc *d;
    struct gen2card *card;
    struct videoin_signal timing; /* pixel clock 0: unplugged */
    struct ksim_event *tick;
    uint32_t frames;
    int held; /* a frame waits to be taken */
    /* A plug over a plug: the source's new mode, due once the link is
     * locked again (an SDI standard when standard[0] is set). */
    struct ksim_event *relock;
    int relocking;
    struct videoin_signal next;
    char standard[16];
    /* A source whose signal the receiver cannot lock to: no signal, but a
     * new mode from it re-locks as from any source. */
    int unlocked;
};

struct gen2card {
    pthread_mutex_t lock;
    const struct model_desc *m;
    struct gen2fpga *fpga;
    struct adv761x_model *rx[4];
    struct ksim_eeprom24 *eeprom;
    struct ksim_eeprom24 *edid;
    struct gen2flash *flash;
    struct tvp5150_model *decoder;
    struct lmh1219_model *equalisers[MAX_INPUTS];
    struct isl9800x_model *digitisers[MAX_INPUTS];
    struct input inputs[MAX_INPUTS];
    struct picture_transfer xfer;
    struct gen2audio *audio;
};

/* An interlaced frame is both fields, each with its blanking, and the
 * half line between them. */
static int64_t frame_ns(const struct videoin_signal *s)
{
    uint32_t blank = (uint32_t)s->vfp + s->vsync + s->vbp;
    uint64_t lines = s->interlaced ? (uint64_t)s->height + 2 * blank + 1 : (uint64_t)s->height + blank;
    uint64_t total = (uint64_t)(s->width + s->hfp + s->hsync + s->hbp) * lines;
    return (int64_t)(total * 1000000000ull / s->pixel_clock_hz);
}

static int fill(void *ctx, uint64_t offset, uint8_t *out, uint32_t n)
{
    struct gen2card *card = ctx;
    return picture_fill(&card->xfer, offset, out, n);
}

/* The digitiser's samples of the frame through the capture window. */
static void sample_analog(struct gen2card *card, struct input *in, struct picture_transfer *t)
{
    struct isl9800x_model *m = card->digitisers[in - card->inputs];
    size_t need = (size_t)t->width * t->height * 3;
    uint32_t w, n;

    t->analog = NULL;
    if (!m || !t->valid)
        return;
    if (need > t->analog_size) {
        free(t->analog_buffer);
        t->analog_buffer = malloc(need ? need : 1);
        if (!t->analog_buffer)
            abort();
        t->analog_size = need;
    }
    /* a window the digitiser cannot take gives black */
    if (isl9800x_model_capture(m, t->frame, t->analog_buffer, t->analog_size, &w, &n) ||
        w != t->width || n != t->height)
        memset(t->analog_buffer, 0, need);
    t->analog = t->analog_buffer;
    for (int p = 0; p < 4; p++)
        t->analog_line[p] = -1;
}

/* The colour space an input's front end hands the FPGA (0: the inputs
 * whose YUV stays at the fixed levels), and the converter's matrix on the
 * inputs that have one: the SDI receivers' and the ADV7619s'. An SDI
 * signal's YCbCr is BT.709 limited range, as HD SDI carries it (and as the
 * driver takes a YCbCr payload); its RGB payload limited range RGB. The
 * video decoder delivers BT.601 limited range YCbCr, as an SD decoder does,
 * on an input without a converter. */
static void follow_colour(struct gen2card *card, struct input *in, struct gen2fpga *g, struct videoin *vi,
                          struct picture_transfer *t)
{
    unsigned rx = in->d->receiver;
    uint8_t csc[GEN2FPGA_CSC_BYTES];

    t->colorspace = 0;
    if (rx == NO_RX)
        t->colorspace = videoin_reg(vi, VI_COLOUR) & 0x02 ? 6 : 3;
    else if (rx == DUAL_RX || rx < ANALOG_RX)
        t->colorspace = adv761x_model_output_colorspace(card->rx[rx == DUAL_RX ? 0 : rx]);
    else if (rx == DECODER_RX)
        t->colorspace = 5;
    t->convert = t->colorspace && (rx == NO_RX || rx == 2 || rx == 3);
    if (t->convert) {
        gen2fpga_csc_held(g, csc);
        picture_matrix(csc, t->csc);
    }
}

static uint32_t reg16_held(struct gen2fpga *g, uint8_t reg)
{
    return gen2fpga_reg_held(g, reg) | (uint32_t)gen2fpga_reg_held(g, (uint8_t)(reg + 1)) << 8;
}

/* A transfer from an input's frame buffer takes its frame. */
static uint32_t start(void *ctx, struct gen2fpga *g, uint32_t source, int *stalls)
{
    struct gen2card *card = ctx;
    struct picture_transfer *t = &card->xfer;
    struct input *in = NULL;
    struct videoin *vi;
    uint32_t taken;

    t->valid = 0;
    for (unsigned i = 0; i < card->m->input_count; i++)
        if (card->inputs[i].d->buffer_a == source || card->inputs[i].d->buffer_b == source)
            in = &card->inputs[i];
    if (!in)
        return 0;
    pthread_mutex_lock(&card->lock);
    taken = in->held ? in->d->ready : 0;
    in->held = 0;
    t->frame = in->frames;
    t->src_width = in->timing.width;
    t->src_height = in->timing.height;
    t->valid = in->timing.pixel_clock_hz != 0;
    pthread_mutex_unlock(&card->lock);

    vi = gen2fpga_video(g, in->d->bank);
    if (!videoin_frames_fit(vi)) {
        /* no frame laid out for the capture: nothing comes */
        t->valid = 0;
        *stalls = 1;
        return taken;
    }
    t->format = gen2fpga_reg_held(g, F_FORMAT) & 0x0F;
    picture_set_window(t, vi, &in->timing, in->d->pixels_per_clock, in->d->hstart_bias);
    if (in->timing.interlaced && in->d->receiver != ANALOG_RX)
        picture_set_fields(t, vi, in->d->receiver == DECODER_RX && in->timing.height == decoder_525.height);
    if (in->d->scaler && (gen2fpga_reg_held(g, F_SCALER_CONTROL) & SCALER_BYPASS) != SCALER_BYPASS) {
        t->in_w = reg16_held(g, F_SCALER_SIZES);
        t->in_h = reg16_held(g, F_SCALER_SIZES + 2);
        t->out_w = reg16_held(g, F_SCALER_SIZES + 4);
        t->out_h = reg16_held(g, F_SCALER_SIZES + 6);
        if (t->in_w && t->in_h && t->out_w && t->out_h) {
            t->width = t->out_w;
            t->height = t->out_h;
        } else {
            t->in_w = t->in_h = t->out_w = t->out_h = 0;
        }
    }
    follow_colour(card, in, g, vi, t);
    memset(t->have, 0, sizeof t->have);
    sample_analog(card, in, t);
    return taken;
}

static const struct gen2fpga_picture picture_ops = { start, fill };

/* ---- the signal generator */

/* The decoder's picture follows what it decodes: a 525-line standard (1,
 * 9), a 625-line one (3, 5, 7, 11), or nothing. */
static void follow_decoder(struct gen2card *card, struct input *in)
{
    static const struct videoin_signal none = { 0 };
    uint8_t standard = tvp5150_model_decoding(card->decoder);
    const struct videoin_signal *t = standard == 1 || standard == 9 ? &decoder_525
                                     : standard == 3 || standard == 5 || standard == 7 || standard == 11
                                         ? &decoder_625
                                         : &none;
    int changed;

    pthread_mutex_lock(&card->lock);
    changed = memcmp(&in->timing, t, sizeof *t) != 0;
    if (changed) {
        in->timing = *t;
        in->held = 0;
    }
    pthread_mutex_unlock(&card->lock);
    if (!changed)
        return;
    if (!t->pixel_clock_hz)
        gen2fpga_ready_update(card->fpga, 0, in->d->ready);
    gen2fpga_set_signal(card->fpga, in->d->bank, t);
}

/* Every frame period: a new frame once the last was taken. */
static void tick(void *ctx)
{
    struct input *in = ctx;
    struct gen2card *card = in->card;
    int made = 0;
    int64_t period;

    if (in->d->receiver == DECODER_RX)
        follow_decoder(card, in);
    pthread_mutex_lock(&card->lock);
    if (!in->timing.pixel_clock_hz) {
        pthread_mutex_unlock(&card->lock);
        if (in->d->receiver == DECODER_RX)
            ksim_event_schedule_in(in->tick, DECODER_POLL_NS);
        return;
    }
    if (!in->held) {
        in->frames++;
        in->held = 1;
        made = 1;
    }
    period = frame_ns(&in->timing);
    pthread_mutex_unlock(&card->lock);
    if (made)
        gen2fpga_ready_update(card->fpga, in->d->ready, 0);
    ksim_event_schedule_period(in->tick, period);
}

static struct input *input_of(struct gen2card *card, const char *name)
{
    for (unsigned i = 0; card && i < card->m->input_count; i++)
        if (!strcmp(card->inputs[i].d->name, name))
            return &card->inputs[i];
    return NULL;
}

static const struct embedded_sound *embedded_of(struct gen2card *card, struct input *in)
{
    for (size_t i = 0; i < sizeof embedded / sizeof embedded[0]; i++)
        if (embedded[i].device == card->m->device && !strcmp(embedded[i].input, in->d->name))
            return &embedded[i];
    return NULL;
}

/* The input's source starts or stops embedding its sound: the receiver's
 * audio status (its channel status keeps the last rate), or the SDI
 * block's for the input. */
static void embed_sound(struct gen2card *card, struct input *in, int on)
{
    const struct embedded_sound *e = embedded_of(card, in);

    if (!e)
        return;
    if (on)
        gen2audio_set_tone(card->audio, e->audio, TONE_DEFAULT_HZ, e->level_dbfs);
    if (in->d->receiver == NO_RX) {
        gen2audio_set_sdi(card->audio, e->audio, on ? EMBEDDED_SDI_STATUS : 0, EMBEDDED_SDI_RATE);
    } else {
        struct adv761x_model *rx = card->rx[in->d->receiver];
        struct adv761x_audio a;

        adv761x_model_get_audio(rx, &a);
        a.packets = on ? 1 : 0;
        a.compressed = 0;
        a.cs_valid = on;
        if (on)
            a.freq_code = EMBEDDED_FREQ_CODE;
        adv761x_model_set_audio(rx, &a);
    }
}

/* A signal of its own format on an input without a receiver chip. */
static void plug_formatted(struct gen2card *card, struct input *in, const struct videoin_signal *t,
                           const struct videoin_format *f)
{
    pthread_mutex_lock(&card->lock);
    in->timing = *t;
    pthread_mutex_unlock(&card->lock);
    gen2fpga_set_format(card->fpga, in->d->bank, f);
    gen2fpga_set_signal(card->fpga, in->d->bank, t);
    ksim_event_schedule_in(in->tick, frame_ns(t));
}

/* A source the input's front end cannot lock to: the input has a source,
 * and no signal and no sound from it. */
static void plug_unlocked(struct gen2card *card, struct input *in)
{
    pthread_mutex_lock(&card->lock);
    in->unlocked = 1;
    pthread_mutex_unlock(&card->lock);
}

/* An SD/HD/3G SDI receiver does not lock to a 4K standard. */
static void plug_sdi_now(struct gen2card *card, struct input *in, const struct videoin_signal *t,
                         const struct videoin_format *f)
{
    if ((f->sdi_flags & OSPREY_FLAGS_4K) && !in->d->scaler) {
        plug_unlocked(card, in);
        return;
    }
    plug_formatted(card, in, t, f);
    embed_sound(card, in, 1);
}

static void plug_now(struct gen2card *card, struct input *in, const struct videoin_signal *timing)
{
    struct adv761x_signal rx = { 0 };
    struct videoin_signal t;

    t = *timing;
    t.pixels_per_clock = in->d->pixels_per_clock;
    if (in->d->receiver == ANALOG_RX) {
        /* VGA: separate syncs, both positive */
        struct videoin_format f = { VI_SYNC_SEPARATE, 1, 1, 0, 0, 0, 0 };

        /* the digitiser's PLL does not lock beyond its conversion rate */
        if (t.pixel_clock_hz > ISL98002_MAX_CLOCK_HZ)
            plug_unlocked(card, in);
        else
            plug_formatted(card, in, &t, &f);
        return;
    }
    rx.plugged = 1;
    rx.tmds_khz = t.pixel_clock_hz / 1000;
    rx.field_height = (uint16_t)(t.interlaced ? t.height / 2 : t.height);
    rx.colorspace = 1;
    rx.hdmi = 1;
    if (in->d->receiver == DUAL_RX) {
        /* DVI; above a single link's clock each link carries half */
        rx.hdmi = 0;
        if (rx.tmds_khz > DL_LINK_MAX_KHZ) {
            rx.tmds_khz /= 2;
            adv761x_model_set_signal(card->rx[1], &rx);
        }
        adv761x_model_set_signal(card->rx[0], &rx);
    } else {
        adv761x_model_set_signal(card->rx[in->d->receiver], &rx);
    }
    pthread_mutex_lock(&card->lock);
    in->timing = t;
    pthread_mutex_unlock(&card->lock);
    /* Above 170 MHz an ADV7619 hands the FPGA two pixels a clock at half
     * the rate: its statistics count lines at half the line rate. */
    if (in->d->receiver >= 2 && in->d->receiver != DUAL_RX && rx.tmds_khz > 170000)
        t.pixel_clock_hz /= 2;
    /* Dual link: the FPGA is clocked by a link, at half the pixel rate. */
    if (in->d->receiver == DUAL_RX && timing->pixel_clock_hz / 1000 > DL_LINK_MAX_KHZ)
        t.pixel_clock_hz /= 2;
    gen2fpga_set_signal(card->fpga, in->d->bank, &t);
    ksim_event_schedule_in(in->tick, frame_ns(timing));
    if (rx.hdmi)
        embed_sound(card, in, 1);
}

/* The new mode once the receiver has locked to it again. */
static void relock(void *ctx)
{
    struct input *in = ctx;
    struct videoin_signal next, t;
    struct videoin_format f;
    char standard[sizeof in->standard];
    int due;

    pthread_mutex_lock(&in->card->lock);
    due = in->relocking;
    in->relocking = 0;
    next = in->next;
    memcpy(standard, in->standard, sizeof standard);
    pthread_mutex_unlock(&in->card->lock);
    if (!due)
        return;
    if (!standard[0])
        plug_now(in->card, in, &next);
    else if (!osprey_signal(standard, in->d->pixels_per_clock, &t, &f))
        plug_sdi_now(in->card, in, &t, &f);
}

/* A source that changes its mode drops the link: no signal now, the new
 * mode a re-lock later. */
static int replugged(struct gen2card *card, struct input *in, const struct videoin_signal *timing,
                     const char *standard)
{
    int plugged;

    pthread_mutex_lock(&card->lock);
    plugged = in->timing.pixel_clock_hz != 0 || in->relocking || in->unlocked;
    pthread_mutex_unlock(&card->lock);
    if (!plugged)
        return 0;
    gen2card_unplug(card, in->d->name);
    pthread_mutex_lock(&card->lock);
    memset(&in->next, 0, sizeof in->next);
    memset(in->standard, 0, sizeof in->standard);
    if (timing)
        in->next = *timing;
    else
        snprintf(in->standard, sizeof in->standard, "%s", standard);
    in->relocking = 1;
    pthread_mutex_unlock(&card->lock);
    ksim_event_schedule_in(in->relock, GEN2CARD_RELOCK_NS);
    return 1;
}

int gen2card_plug_sdi(struct gen2card *card, const char *name, const char *standard)
{
    struct input *in = input_of(card, name);
    struct videoin_signal t;
    struct videoin_format f;

    if (!in || in->d->receiver != NO_RX || strlen(standard) >= sizeof in->standard ||
        osprey_signal(standard, in->d->pixels_per_clock, &t, &f))
        return -1;
    if (!replugged(card, in, NULL, standard))
        plug_sdi_now(card, in, &t, &f);
    return 0;
}

int gen2card_plug(struct gen2card *card, const char *name, const struct videoin_signal *timing)
{
    struct input *in = input_of(card, name);

    if (!in || in->d->receiver == NO_RX || in->d->receiver == DECODER_RX)
        return -1;
    if (!replugged(card, in, timing, NULL))
        plug_now(card, in, timing);
    return 0;
}

int gen2card_unplug(struct gen2card *card, const char *name)
{
    struct input *in = input_of(card, name);
    struct adv761x_signal rx = { 0 };
    struct videoin_signal none = { 0 };

    /* the decoder's pins carry its signal (tvp5150.h) */
    if (!in || in->d->receiver == DECODER_RX)
        return -1;
    ksim_event_cancel(in->tick);
    ksim_event_cancel(in->relock);
    pthread_mutex_lock(&card->lock);
    in->relocking = 0;
    in->unlocked = 0;
    in->timing = none;
    in->held = 0;
    pthread_mutex_unlock(&card->lock);
    gen2fpga_ready_update(card->fpga, 0, in->d->ready);
    if (in->d->receiver == DUAL_RX) {
        adv761x_model_set_signal(card->rx[0], &rx);
        adv761x_model_set_signal(card->rx[1], &rx);
    } else if (in->d->receiver != NO_RX && in->d->receiver != ANALOG_RX) {
        adv761x_model_set_signal(card->rx[in->d->receiver], &rx);
    }
    embed_sound(card, in, 0);
    gen2fpga_set_signal(card->fpga, in->d->bank, &none);
    return 0;
}

uint32_t gen2card_frames(struct gen2card *card, const char *name)
{
    struct input *in = input_of(card, name);
    uint32_t n;

    if (!in)
        return 0;
    pthread_mutex_lock(&card->lock);
    n = in->frames;
    pthread_mutex_unlock(&card->lock);
    return n;
}

struct adv761x_model *gen2card_receiver(struct gen2card *card, const char *name)
{
    struct input *in = input_of(card, name);
    if (in && in->d->receiver == DUAL_RX)
        return card->rx[0];
    return in && in->d->receiver < ANALOG_RX ? card->rx[in->d->receiver] : NULL;
}

struct tvp5150_model *gen2card_decoder(struct gen2card *card)
{
    return card->decoder;
}

struct isl9800x_model *gen2card_digitiser(struct gen2card *card, const char *name)
{
    struct input *in = input_of(card, name);
    return in ? card->digitisers[in - card->inputs] : NULL;
}

/* ---- the card */

struct gen2card *gen2card_create(const struct gen2card_options *options)
{
    const struct model_desc *m = NULL;
    struct gen2fpga_options o = { 0 };
    struct gen2flash_options fo = { 0 };
    struct gen2card *card;
    uint8_t *rom;

    for (unsigned i = 0; i < sizeof models / sizeof models[0]; i++)
        if (models[i].device == options->device)
            m = &models[i];
    if (!m)
        return NULL;
    card = calloc(1, sizeof(*card));
    if (!card)
        abort();
    pthread_mutex_init(&card->lock, NULL);
    card->m = m;
    o.device = m->device;
    o.irq = options->irq;
    o.version = options->fpga_version ? options->fpga_version : m->version;
    o.unique_id[0] = options->unique_id[0];
    o.unique_id[1] = options->unique_id[1];
    if (!o.unique_id[0] && !o.unique_id[1]) {
        o.unique_id[0] = 0x6E20000000000000ull | options->serial;
        o.unique_id[1] = ~o.unique_id[0];
    }
    o.fitting = options->caps;
    if (m->device == 0x3D00) {
        for (unsigned i = 0; i < 3; i++)
            o.buses[i] = (struct gen2fpga_bus){ HARRIER2_SDA, HARRIER2_SCL };
        o.gates[1] = (struct gen2fpga_gate){ HARRIER2_RX_B, 0 };
        o.gates[2] = (struct gen2fpga_gate){ HARRIER2_RX_B, HARRIER2_RX_B };
        o.bus_count = 3;
    }
    for (unsigned i = 0; i < m->input_count; i++)
        o.inputs[o.input_count++] = (struct gen2fpga_input){ m->inputs[i].ready, m->inputs[i].irq };
    o.input_count += gen2audio_inputs(m->device, o.inputs + o.input_count, GEN2FPGA_MAX_INPUTS - o.input_count);
    card->fpga = gen2fpga_create(&o);
    if (options->flash)
        fo = *options->flash;
    if (!fo.design_version)
        fo.design_version = m->version;
    card->flash = gen2flash_new(&fo);
    gen2flash_attach(card->flash, card->fpga);
    for (unsigned i = 0; i < m->receivers; i++)
        card->rx[i] = adv761x_model_new(gen2fpga_i2c(card->fpga, m->device == 0x3D00 ? 1 + i : i & 1),
                                        i < 2 ? ADV761X_MODEL_7611 : ADV761X_MODEL_7619, i < 2 ? 0x4C : 0x4D);
    card->audio = gen2audio_create(card->fpga, m->device, card->rx);
    card->eeprom = ksim_eeprom24_new(gen2fpga_i2c(card->fpga, 0), EEPROM_ADDRESS, KSIM_24C02);
    card->edid = ksim_eeprom24_new(gen2fpga_i2c(card->fpga, 0), EDID_ADDRESS, KSIM_24C02);
    if (m->device == 0x3D00 && (options->caps & GEN2CARD_CAP_DECODER))
        card->decoder = tvp5150_model_new(gen2fpga_i2c(card->fpga, 0), TVP5150_ADDRESS);
    rom = ksim_eeprom24_data(card->eeprom);
    for (int i = 0; i < 4; i++)
        rom[SERIAL_AT + i] = (uint8_t)(options->serial >> (8 * i));
    for (unsigned i = 0; i < m->input_count; i++) {
        card->inputs[i].d = &m->inputs[i];
        card->inputs[i].card = card;
        card->inputs[i].tick = ksim_event_new(tick, &card->inputs[i]);
        card->inputs[i].relock = ksim_event_new(relock, &card->inputs[i]);
        gen2fpga_video(card->fpga, m->inputs[i].bank)->hstart_bias = m->inputs[i].hstart_bias;
        if (m->inputs[i].receiver == NO_RX)
            gen2fpga_video(card->fpga, m->inputs[i].bank)->sdi = VI_SDI;
        if (m->inputs[i].receiver == ANALOG_RX)
            card->digitisers[i] = isl9800x_model_new(gen2fpga_i2c(card->fpga, m->inputs[i].bank >= 4),
                                                     DIGITISER_ADDRESS, ISL9800X_MODEL_98002,
                                                     gen2fpga_video(card->fpga, m->inputs[i].bank));
        if (m->inputs[i].equaliser)
            card->equalisers[i] = lmh1219_model_new(gen2fpga_i2c(card->fpga, m->inputs[i].bank >= 4),
                                                    m->inputs[i].equaliser,
                                                    gen2fpga_video(card->fpga, m->inputs[i].bank));
    }
    gen2fpga_set_picture(card->fpga, &picture_ops, card);
    for (unsigned i = 0; card->decoder && i < m->input_count; i++)
        if (m->inputs[i].receiver == DECODER_RX)
            ksim_event_schedule_in(card->inputs[i].tick, DECODER_POLL_NS);
    if (options->probe)
        ksim_pci_probe(gen2fpga_function(card->fpga));
    return card;
}

void gen2card_destroy(struct gen2card *card)
{
    if (!card)
        return;
    /* the driver goes first, then the chips, then the buses they are on */
    ksim_pci_unplug(gen2fpga_function(card->fpga));
    for (unsigned i = 0; i < card->m->input_count; i++) {
        ksim_event_free(card->inputs[i].tick);
        ksim_event_free(card->inputs[i].relock);
        if (card->equalisers[i])
            lmh1219_model_free(card->equalisers[i]);
        if (card->digitisers[i])
            isl9800x_model_free(card->digitisers[i]);
    }
    free(card->xfer.analog_buffer);
    gen2audio_destroy(card->audio);
    for (unsigned i = 0; i < card->m->receivers; i++)
        adv761x_model_free(card->rx[i]);
    ksim_eeprom24_free(card->eeprom);
    ksim_eeprom24_free(card->edid);
    if (card->decoder)
        tvp5150_model_free(card->decoder);
    gen2fpga_destroy(card->fpga);
    gen2flash_free(card->flash);
    pthread_mutex_destroy(&card->lock);
    free(card);
}

uint64_t gen2card_unique_id(struct gen2card *card, int which)
{
    return gen2fpga_unique_id(card->fpga, which);
}

struct ksim_eeprom24 *gen2card_edid(struct gen2card *card)
{
    return card->edid;
}

struct gen2flash *gen2card_flash(struct gen2card *card)
{
    return card->flash;
}

struct gen2fpga *gen2card_fpga(struct gen2card *card)
{
    return card->fpga;
}

struct ksim_pci_function *gen2card_function(struct gen2card *card)
{
    return gen2fpga_function(card->fpga);
}

struct gen2audio *gen2card_audio(struct gen2card *card)
{
    return card->audio;
}

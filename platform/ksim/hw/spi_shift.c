/* The bit-banged SPI shift register. */
#include <ksim/hw/spi.h>
#include <ksim/sim.h>

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

/* Turns level changes on GPIO lines into SPI frames. The GPIO layer calls line_set for the driven
   lines: chip select opens and closes a frame, a rising clock samples data in and a falling clock
   moves on to the next output bit. line_get returns that output bit. Closing a frame latches the
   received word and keeps its sampled levels for later queries; the lock covers both the hooks and
   the queries. */
#define MAX_FRAMES 64
#define MAX_FRAME_BITS 512

/* One entry per rising clock while selected; samples past the array's end still shift into the
   register but are not recorded here. */
struct frame {
    uint8_t levels[MAX_FRAME_BITS];
    int count;
};

struct ksim_spi_shift {
    pthread_mutex_t lock;
    struct ksim_spi_shift_lines lines;
    unsigned bits;
    int clock, mosi, cs; /* line levels */
    int selected;
    uint64_t in, out, out_preset, latched;
    unsigned out_bit; /* bits of out shifted so far */
    struct frame *frames;
    /* Frames completed, and also the slot of the one being recorded. It stops at MAX_FRAMES; later
       frames are still latched but leave no record. */
    unsigned frame_count;
    long stray;
};

static uint64_t mask_of(unsigned bits)
{
    return bits >= 64 ? ~0ULL : (1ULL << bits) - 1;
}

/* With 8 bits and out 0xA5, out_bit 0 reads bit 7, a 1, and out_bit 1 reads bit 6, a 0. Unselected
   or past the last bit, the line reads 1. */
static int miso_level(struct ksim_spi_shift *s)
{
    if (!s->selected || s->out_bit >= s->bits)
        return 1;
    return (int)((s->out >> (s->bits - 1 - s->out_bit)) & 1);
}

static void select_changed(struct ksim_spi_shift *s, int selected)
{
    if (selected == s->selected)
        return;
    s->selected = selected;
    if (selected) {
        /* The word is copied at selection, so ksim_spi_shift_set_out during a frame affects the
           next one. */
        s->out = s->out_preset;
        s->out_bit = 0;
        if (s->frame_count < MAX_FRAMES)
            s->frames[s->frame_count].count = 0;
    } else {
        /* Sixteen clocks carrying 0x12 0x34 into an 8-bit register latch 0x34. The input is not
           cleared between frames, so a short frame leaves earlier bits above the new ones. */
        s->latched = s->in & mask_of(s->bits);
        if (s->frame_count < MAX_FRAMES)
            s->frame_count++;
    }
}

static void line_set(void *ctx, unsigned line, int level)
{
    struct ksim_spi_shift *s = ctx;
    pthread_mutex_lock(&s->lock);
    /* Reduced to 0 or 1 because it is compared with cs_active and shifted in as a bit. */
    level = !!level;
    if (line == s->lines.cs) {
        s->cs = level;
        select_changed(s, level == s->lines.cs_active);
    } else if (line == s->lines.mosi) {
        if (s->selected && s->clock && level != s->mosi)
            ksim_model_fault("SPI shift register: data changed while the clock was high");
        s->mosi = level;
    } else if (line == s->lines.clock) {
        /* Comparing with the stored level finds real edges; setting the clock to the level it
           already has does nothing. */
        if (level && !s->clock) {
            if (s->selected) {
                s->in = s->in << 1 | (uint64_t)s->mosi;
                struct frame *f = s->frame_count < MAX_FRAMES ? &s->frames[s->frame_count] : NULL;
                if (f && f->count < MAX_FRAME_BITS)
                    f->levels[f->count++] = (uint8_t)s->mosi;
            } else {
                s->stray++;
            }
        } else if (!level && s->clock && s->selected) {
            /* Advancing on the falling edge makes the next bit ready before the next rising edge.
               The first bit is already out at selection. */
            s->out_bit++;
        }
        s->clock = level;
    }
    pthread_mutex_unlock(&s->lock);
}

static int line_get(void *ctx, unsigned line)
{
    struct ksim_spi_shift *s = ctx;
    pthread_mutex_lock(&s->lock);
    int v = miso_level(s);
    pthread_mutex_unlock(&s->lock);
    return v;
}

/* One pair serves all the lines: line_set tells them apart by number, and line_get gives the
   output bit for whichever line is read. */
static const struct ksim_gpio_hooks shift_hooks = { line_get, line_set };

struct ksim_spi_shift *ksim_spi_shift_new(const struct ksim_spi_shift_lines *lines, unsigned bits)
{
    struct ksim_spi_shift *s = calloc(1, sizeof(*s));
    if (!s)
        abort();
    s->frames = calloc(MAX_FRAMES, sizeof(*s->frames));
    if (!s->frames)
        abort();
    pthread_mutex_init(&s->lock, NULL);
    s->lines = *lines;
    s->bits = bits ? bits : 8;
    s->cs = !lines->cs_active;
    /* Attached after the lock and the fields are set up, because the hooks use them. */
    ksim_gpio_attach(lines->clock, &shift_hooks, s);
    ksim_gpio_attach(lines->mosi, &shift_hooks, s);
    ksim_gpio_attach(lines->cs, &shift_hooks, s);
    if (lines->miso >= 0)
        ksim_gpio_attach((unsigned)lines->miso, &shift_hooks, s);
    return s;
}

void ksim_spi_shift_free(struct ksim_spi_shift *s)
{
    if (!s)
        return;
    /* The hooks are removed before the state they point to is freed. */
    ksim_gpio_attach(s->lines.clock, NULL, NULL);
    ksim_gpio_attach(s->lines.mosi, NULL, NULL);
    ksim_gpio_attach(s->lines.cs, NULL, NULL);
    if (s->lines.miso >= 0)
        ksim_gpio_attach((unsigned)s->lines.miso, NULL, NULL);
    pthread_mutex_destroy(&s->lock);
    free(s->frames);
    free(s);
}

void ksim_spi_shift_set_out(struct ksim_spi_shift *s, uint64_t word)
{
    pthread_mutex_lock(&s->lock);
    s->out_preset = word & mask_of(s->bits);
    pthread_mutex_unlock(&s->lock);
}

uint64_t ksim_spi_shift_latched(struct ksim_spi_shift *s)
{
    pthread_mutex_lock(&s->lock);
    uint64_t v = s->latched;
    pthread_mutex_unlock(&s->lock);
    return v;
}

unsigned ksim_spi_shift_frames(struct ksim_spi_shift *s)
{
    pthread_mutex_lock(&s->lock);
    unsigned v = s->frame_count;
    pthread_mutex_unlock(&s->lock);
    return v;
}

/* Returns the full number of recorded levels even when it exceeds max, so a larger result means
   the copy was cut short. A frame still open, or an index out of range, gives 0. */
int ksim_spi_shift_frame_levels(struct ksim_spi_shift *s, unsigned index, uint8_t *out, int max)
{
    int n = 0;
    pthread_mutex_lock(&s->lock);
    if (index < s->frame_count) {
        n = s->frames[index].count;
        memcpy(out, s->frames[index].levels, (size_t)(n < max ? n : max));
    }
    pthread_mutex_unlock(&s->lock);
    return n;
}

long ksim_spi_shift_stray_clocks(struct ksim_spi_shift *s)
{
    pthread_mutex_lock(&s->lock);
    long v = s->stray;
    pthread_mutex_unlock(&s->lock);
    return v;
}

/* The THAT5263 model. */
#include "that5263.h"

#include <ksim/sim.h>

#include <pthread.h>
#include <stdlib.h>

/* Turns level changes on three GPIO lines into 32-bit control words, and keeps the latest word and
   a ring of recent ones for queries. Each change of an attached line enters through line_set,
   which shifts data in on rising clock edges while the chip is selected and passes the frame to
   latch when selection ends. Frames or words that break the port's rules go to ksim_model_fault.
   One mutex covers the line state and the results, so queries take it too and never see a
   half-stored word. */
#define WORD_BITS 32
#define GAIN_MASK 0x1Fu
#define OUTPUT_BIT 0x100u
/* The gain mask and output bit, 0x1F | 0x100 = 0x11F, repeated in both halves. */
#define FIELDS 0x011F011Fu
#define MAX_CODE 17
#define HISTORY 64

struct that5263_model {
    pthread_mutex_t lock;
    unsigned clock_line, data_line, cs_line;
    int cs_active;
    int clock, data, selected;
    uint32_t shift;
    unsigned bits;
    uint32_t word;
    unsigned words;
    uint32_t history[HISTORY];
    int64_t times[HISTORY];
};

/* Bytes 05 01 00 00 on the wire leave 0x05010000 in the shifter and become 0x00000105: channel 0
   at gain code 5 with its output on. */
static uint32_t word_of(uint32_t shifted)
{
    /* The first byte in is the word's lowest. */
    return shifted >> 24 | (shifted >> 8 & 0xFF00u) | (shifted << 8 & 0xFF0000u) | shifted << 24;
}

/* Runs with the lock held. A frame of the wrong length changes nothing, while a word with a bad
   field is reported and then stored like any other. */
static void latch(struct that5263_model *m)
{
    uint32_t w;

    if (m->bits != WORD_BITS) {
        ksim_model_fault("THAT5263: a frame of %u bits", m->bits);
        return;
    }
    w = word_of(m->shift);
    if (w & ~FIELDS)
        ksim_model_fault("THAT5263: control word 0x%08x sets bits outside its fields", w);
    if ((w & GAIN_MASK) > MAX_CODE || (w >> 16 & GAIN_MASK) > MAX_CODE)
        ksim_model_fault("THAT5263: gain code above %d in 0x%08x", MAX_CODE, w);
    m->word = w;
    /* The count keeps growing while the slot wraps, so the 65th word (index 64) replaces the one
       in slot 0. */
    m->history[m->words % HISTORY] = w;
    m->times[m->words % HISTORY] = ksim_clock_ns();
    m->words++;
}

static void line_set(void *ctx, unsigned line, int level)
{
    struct that5263_model *m = ctx;

    /* Reduced to 0 or 1 because it is compared with cs_active and shifted in as a bit. */
    level = !!level;
    pthread_mutex_lock(&m->lock);
    if (line == m->cs_line) {
        int selected = level == m->cs_active;
        /* Only a change of selection acts; driving the line again to the same level neither clears
           a running frame nor latches twice. */
        if (selected && !m->selected) {
            m->shift = 0;
            m->bits = 0;
        } else if (!selected && m->selected) {
            latch(m);
        }
        m->selected = selected;
    } else if (line == m->data_line) {
        if (m->selected && m->clock && level != m->data)
            ksim_model_fault("THAT5263: data changed while the clock was high");
        m->data = level;
    } else if (line == m->clock_line) {
        /* Extra bits push the first ones out of the shifter, but the count still grows, so latch
           rejects the frame. */
        if (level && !m->clock && m->selected) {
            m->shift = m->shift << 1 | (uint32_t)m->data;
            m->bits++;
        }
        m->clock = level;
    }
    pthread_mutex_unlock(&m->lock);
}

static int line_get(void *ctx, unsigned line)
{
    return 0;
}

static const struct ksim_gpio_hooks hooks = { line_get, line_set };

struct that5263_model *that5263_model_new(unsigned clock, unsigned data, unsigned cs, int cs_active)
{
    struct that5263_model *m = calloc(1, sizeof(*m));
    if (!m)
        abort();
    pthread_mutex_init(&m->lock, NULL);
    m->clock_line = clock;
    m->data_line = data;
    m->cs_line = cs;
    m->cs_active = !!cs_active;
    /* Attached last, since line_set needs the mutex and the line numbers. */
    ksim_gpio_attach(clock, &hooks, m);
    ksim_gpio_attach(data, &hooks, m);
    ksim_gpio_attach(cs, &hooks, m);
    return m;
}

void that5263_model_free(struct that5263_model *m)
{
    if (!m)
        return;
    ksim_gpio_attach(m->clock_line, NULL, NULL);
    ksim_gpio_attach(m->data_line, NULL, NULL);
    ksim_gpio_attach(m->cs_line, NULL, NULL);
    pthread_mutex_destroy(&m->lock);
    free(m);
}

uint32_t that5263_model_word(struct that5263_model *m)
{
    pthread_mutex_lock(&m->lock);
    uint32_t v = m->word;
    pthread_mutex_unlock(&m->lock);
    return v;
}

int that5263_model_gain(struct that5263_model *m, int channel)
{
    return (int)(that5263_model_word(m) >> (channel ? 16 : 0) & GAIN_MASK);
}

int that5263_model_output(struct that5263_model *m, int channel)
{
    return (that5263_model_word(m) >> (channel ? 16 : 0) & OUTPUT_BIT) != 0;
}

unsigned that5263_model_words(struct that5263_model *m)
{
    pthread_mutex_lock(&m->lock);
    unsigned v = m->words;
    pthread_mutex_unlock(&m->lock);
    return v;
}

/* An index older than the last 64 yields the newer word that took its slot. */
uint32_t that5263_model_word_at(struct that5263_model *m, unsigned index)
{
    pthread_mutex_lock(&m->lock);
    uint32_t v = m->history[index % HISTORY];
    pthread_mutex_unlock(&m->lock);
    return v;
}

int64_t that5263_model_word_time(struct that5263_model *m, unsigned index)
{
    pthread_mutex_lock(&m->lock);
    int64_t v = m->times[index % HISTORY];
    pthread_mutex_unlock(&m->lock);
    return v;
}

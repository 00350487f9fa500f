/* The FPGA audio rings' model. */
#include "audioring.h"
#include "tone.h"

#include <ksim/hw/regbank.h>
#include <ksim/sim.h>

#include <math.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

/* Models the FPGA that fills each ring with tone pages on simulator events, and the registers
   through which a driver drains them. A write that sets the run bit schedules ring_event, which
   keeps rescheduling itself and puts finished pages in the ring through write_page. A transfer
   command runs copy_out, which moves ready pages to host memory by DMA and frees their slots. One
   mutex guards the state of all rings and the register bank, and the owner's callbacks are called
   outside it. */
#define CHANNELS 2
#define REGS_PER_RING 8
/* In simulator nanoseconds, so 10 ms. A running ring keeps polling, so a rate that appears later
   is noticed without a new register write. */
#define NO_CLOCK_POLL_NS 10000000 /* how often a ring without a sample clock looks again */
/* Bounds the descriptor reads that one transfer command can cause. */
#define MAX_DESCRIPTORS 1024

/* The counters written and consumed are running totals, not slot numbers. A page's slot is its
   total modulo AR_PAGES, and consumed stays between written - AR_PAGES and written. */
struct ring {
    struct audioring_block *b;
    unsigned index;
    struct ksim_event *event;
    struct tone tone;
    uint8_t *pages;
    uint64_t written, consumed, frames, dropped;
    int run, armed, stalled;
    int filling; /* a page is being filled: it is written at the next event */
};

/* The lock covers the rings' fields and the register bank. The ops pointer is kept, not copied, so
   the table behind it must outlive the block. */
struct audioring_block {
    pthread_mutex_t lock;
    struct ksim_pci_function *f;
    unsigned count;
    const struct audioring_ops *ops;
    void *ctx;
    struct ksim_regbank regs;
    struct ksim_reg *table;
    struct ring *rings;
};

static struct audioring_block *block_of(struct ksim_regbank *bank)
{
    return bank->ctx;
}

/* Offset 0x34 divided by the stride 0x20 gives ring 1. It holds for per-ring registers only:
   AR_PENDING lies after the last ring and would index past the array, so its entry has no handler. */
static struct ring *ring_of(struct ksim_regbank *bank, const struct ksim_reg *reg)
{
    return &block_of(bank)->rings[reg->offset / AR_STRIDE];
}

static uint32_t ring_reg(const struct ring *r, uint32_t reg)
{
    return r->index * AR_STRIDE + reg;
}

static uint64_t ready(const struct ring *r)
{
    return r->written - r->consumed;
}

/* The rate must not be zero, which ring_event checks first. At 48000 frames per second and 2 bytes
   a sample, 4096 bytes last 4096e9 / 192000 = 21333333 ns. */
static int64_t page_ns(const struct audioring_input *in)
{
    return (int64_t)((uint64_t)AR_PAGE * 1000000000ull / ((uint64_t)in->rate * CHANNELS * (unsigned)in->bytes));
}

static void put_sample(uint8_t *p, double v, int bytes)
{
    /* Full scale is the largest positive value, so with 2 bytes 1.0 becomes 32767, stored as FF
       7F, and -1.0 becomes -32767. Gains above one are clipped below, before the cast to an
       integer. */
    double full = bytes == 2 ? 32767.0 : 2147483647.0;
    double s = round(v * full);
    if (s > full)
        s = full;
    if (s < -full - 1)
        s = -full - 1;
    int64_t x = (int64_t)s;
    for (int i = 0; i < bytes; i++)
        p[i] = (uint8_t)(x >> (8 * i));
}

/* One page of the tone as the input gives it, over the oldest page when
 * the ring is full. */
static void write_page(struct ring *r, const struct audioring_input *in)
{
    /* With 2-byte samples a frame takes 4 bytes and a page holds 1024 frames; with 4-byte samples
       it is 512. */
    unsigned frame_bytes = CHANNELS * (unsigned)in->bytes, frames = AR_PAGE / frame_bytes;
    uint8_t *page = r->pages + (r->written % AR_PAGES) * AR_PAGE;

    memset(page, 0, AR_PAGE);
    for (unsigned k = 0; k < frames; k++) {
        /* The running frame count keeps the tone's phase continuous from one page to the next,
           also across dropped pages. */
        double s = tone_sample(&r->tone, r->frames + k, in->rate);
        for (unsigned ch = 0; ch < CHANNELS; ch++)
            put_sample(page + k * frame_bytes + ch * (unsigned)in->bytes, s * in->gain[ch], in->bytes);
    }
    r->frames += frames;
    /* In a full ring the slot just overwritten was the oldest ready page. Moving consumed on
       before written keeps the ready count at 256 instead of 257. */
    if (ready(r) == AR_PAGES) {
        r->consumed++;
        r->dropped++;
    }
    r->written++;
}

static void ring_event(void *ctx)
{
    struct ring *r = ctx;
    struct audioring_block *b = r->b;
    /* Zeroed, so a callback that fills in nothing reads as an input without a clock. */
    struct audioring_input in = { 0, 0, { 0, 0 } };
    int raise = 0, wrote = 0, clocked = 0;
    int64_t next;

    b->ops->input(b->ctx, r->index, &in);
    pthread_mutex_lock(&b->lock);
    /* A stopped ring ends its chain of events here by not scheduling another. The next start in
       control_write begins a new one. */
    if (!r->run) {
        r->filling = 0;
        pthread_mutex_unlock(&b->lock);
        return;
    }
    /* Forgetting the page in progress means a full page time must pass after the clock returns
       before anything is written. */
    if (!in.rate || r->stalled || (in.bytes != 2 && in.bytes != 4)) {
        r->filling = 0;
        next = NO_CLOCK_POLL_NS;
    } else {
        if (r->filling) {
            write_page(r, &in);
            wrote = 1;
            /* One arm gives one interrupt. The pending bit is set before the callback runs, so a
               handler that reads AR_PENDING finds it; ring 3 sets 0x8. */
            if (r->armed) {
                r->armed = 0;
                ksim_regbank_set(&b->regs, AR_PENDING(b->count),
                                 ksim_regbank_get(&b->regs, AR_PENDING(b->count)) | 1u << r->index);
                raise = 1;
            }
        }
        /* Tells whether a page was already in progress at this event. The first event after a
           start only begins a page and so writes nothing. */
        clocked = r->filling;
        r->filling = 1;
        next = page_ns(&in);
    }
    /* The source's clock: pages come at its rate, not a page after each run. */
    if (clocked)
        ksim_event_schedule_period(r->event, next);
    else
        ksim_event_schedule_in(r->event, next);
    pthread_mutex_unlock(&b->lock);
    /* Called after unlocking, so the callbacks may read or write the block's registers without
       deadlock. */
    if (raise)
        b->ops->interrupt(b->ctx);
    if (wrote && b->ops->written)
        b->ops->written(b->ctx, r->index);
}

/* ---- registers (the block is locked) */

static void control_write(struct ksim_regbank *bank, const struct ksim_reg *reg, uint64_t v)
{
    struct ring *r = ring_of(bank, reg);

    if (v & ~(uint64_t)(AR_CONTROL_RUN | AR_CONTROL_RESET)) {
        ksim_model_fault("audio ring %u: control 0x%llx", r->index, (unsigned long long)v);
        return;
    }
    /* The dropped count survives a reset, while the tone starts again from frame 0. */
    if (v & AR_CONTROL_RESET) {
        r->written = r->consumed = r->frames = 0;
        r->armed = 0;
        r->filling = 0;
    }
    /* Only a change from stopped to running schedules an event; a ring that already runs has one
       outstanding. */
    if ((v & AR_CONTROL_RUN) && !r->run)
        ksim_event_schedule_in(r->event, 0);
    r->run = (v & AR_CONTROL_RUN) != 0;
    /* Only the run bit is stored, so the reset bit reads back as 0. */
    ksim_regbank_set(bank, reg->offset, v & AR_CONTROL_RUN);
}

static uint64_t ready_read(struct ksim_regbank *bank, const struct ksim_reg *reg)
{
    return ready(ring_of(bank, reg));
}

static uint64_t reg_of(struct ring *r, uint32_t reg)
{
    return ksim_regbank_get(&r->b->regs, ring_reg(r, reg));
}

/* Whole ready pages, as many as the table holds, in ring order. */
static uint32_t copy_out(struct ring *r)
{
    struct audioring_block *b = r->b;
    uint64_t table = reg_of(r, AR_DESC_LO) | reg_of(r, AR_DESC_HI) << 32;
    uint32_t count = (uint32_t)reg_of(r, AR_DESC_COUNT);
    struct {
        uint64_t bus;
        uint32_t length, reserved;
    } d;
    uint64_t capacity = 0, pages, bytes, moved = 0;

    if (count > MAX_DESCRIPTORS) {
        ksim_model_fault("audio ring %u: %u descriptors", r->index, count);
        return AR_DONE_ERROR;
    }
    /* The first pass only adds up the room, because whole pages are moved: a table of 10000 bytes
       takes 2 pages, 8192 bytes. */
    for (uint32_t i = 0; i < count; i++) {
        if (ksim_dma_read(b->f, table + (uint64_t)i * AR_DESC_SIZE, &d, sizeof d))
            return AR_DONE_ERROR;
        capacity += d.length;
    }
    pages = capacity / AR_PAGE;
    if (pages > ready(r))
        pages = ready(r);
    bytes = pages * AR_PAGE;
    for (uint32_t i = 0; i < count && moved < bytes; i++) {
        if (ksim_dma_read(b->f, table + (uint64_t)i * AR_DESC_SIZE, &d, sizeof d))
            return AR_DONE_ERROR;
        for (uint64_t done = 0; done < d.length && moved < bytes;) {
            /* Finds the source byte with wrap-around. With consumed at 255 and 5000 bytes moved,
               the slot is 256 % 256 = 0 and the offset 904, so at most 3192 bytes go before the
               next page. */
            uint64_t at = (r->consumed + moved / AR_PAGE) % AR_PAGES * AR_PAGE + moved % AR_PAGE;
            uint64_t n = AR_PAGE - moved % AR_PAGE;
            if (n > d.length - done)
                n = d.length - done;
            if (ksim_dma_write(b->f, d.bus + done, r->pages + at, n))
                return AR_DONE_ERROR;
            done += n;
            moved += n;
        }
    }
    /* Reached only when every write succeeded. After a DMA error the pages stay ready and can be
       copied again. */
    r->consumed += pages;
    return (uint32_t)bytes;
}

static void xfer_write(struct ksim_regbank *bank, const struct ksim_reg *reg, uint64_t v)
{
    struct ring *r = ring_of(bank, reg);
    if (v != 1) {
        ksim_model_fault("audio ring %u: transfer command %llu", r->index, (unsigned long long)v);
        return;
    }
    /* The copy finishes within the register write and under the block's lock, so AR_DONE is valid
       as soon as the write returns and no page is overwritten meanwhile. */
    ksim_regbank_set(bank, ring_reg(r, AR_DONE), copy_out(r));
}

static void arm_write(struct ksim_regbank *bank, const struct ksim_reg *reg, uint64_t v)
{
    struct ring *r = ring_of(bank, reg);
    if (v != 1) {
        ksim_model_fault("audio ring %u: arm %llu", r->index, (unsigned long long)v);
        return;
    }
    /* Pages already waiting raise nothing; the interrupt comes with the next page written. */
    r->armed = 1;
}

/* Offsets are those of ring 0; audioring_new copies the rows for each ring and adds its stride. */
static const struct ksim_reg ring_regs[REGS_PER_RING] = {
    { AR_CONTROL, 4, 0, "AUDIO_CONTROL", 0, NULL, control_write },
    { AR_READY, 4, KSIM_REG_RO, "AUDIO_READY", 0, ready_read, NULL },
    { AR_DESC_LO, 4, 0, "AUDIO_DESC_LO", 0, NULL, NULL },
    { AR_DESC_HI, 4, 0, "AUDIO_DESC_HI", 0, NULL, NULL },
    { AR_DESC_COUNT, 4, 0, "AUDIO_DESC_COUNT", 0, NULL, NULL },
    { AR_XFER, 4, KSIM_REG_WO, "AUDIO_XFER", 0, NULL, xfer_write },
    { AR_DONE, 4, KSIM_REG_RO, "AUDIO_DONE", 0, NULL, NULL },
    { AR_ARM, 4, KSIM_REG_WO, "AUDIO_ARM", 0, NULL, arm_write },
};

struct audioring_block *audioring_new(struct ksim_pci_function *f, unsigned rings, const struct audioring_ops *ops,
                                      void *ctx)
{
    struct audioring_block *b = calloc(1, sizeof(*b));
    unsigned n = 0;

    if (!b)
        abort();
    pthread_mutex_init(&b->lock, NULL);
    b->f = f;
    b->count = rings;
    b->ops = ops;
    b->ctx = ctx;
    b->rings = calloc(rings ? rings : 1, sizeof(*b->rings));
    /* Eight registers a ring plus the shared AR_PENDING: two rings need 17 entries, with
       AR_PENDING at 0x40. */
    b->table = calloc(rings * REGS_PER_RING + 1, sizeof(*b->table));
    if (!b->rings || !b->table)
        abort();
    for (unsigned i = 0; i < rings; i++) {
        struct ring *r = &b->rings[i];
        r->b = b;
        r->index = i;
        r->pages = calloc(AR_PAGES, AR_PAGE);
        if (!r->pages)
            abort();
        tone_init(&r->tone);
        r->event = ksim_event_new(ring_event, r);
        for (unsigned k = 0; k < REGS_PER_RING; k++) {
            b->table[n] = ring_regs[k];
            b->table[n++].offset += i * AR_STRIDE;
        }
    }
    b->table[n++] = (struct ksim_reg){ AR_PENDING(rings), 4, KSIM_REG_W1C, "AUDIO_PENDING", 0, NULL, NULL };
    /* Passing the block as the bank's context is what lets block_of find it again. */
    ksim_regbank_init(&b->regs, "FPGA audio rings", b->table, n, b);
    return b;
}

void audioring_free(struct audioring_block *b)
{
    if (!b)
        return;
    /* Clearing run keeps an event from rescheduling itself. The lock is released before the events
       are freed, since ring_event takes it too. */
    pthread_mutex_lock(&b->lock);
    for (unsigned i = 0; i < b->count; i++)
        b->rings[i].run = 0;
    pthread_mutex_unlock(&b->lock);
    for (unsigned i = 0; i < b->count; i++) {
        ksim_event_free(b->rings[i].event);
        free(b->rings[i].pages);
    }
    ksim_regbank_destroy(&b->regs);
    pthread_mutex_destroy(&b->lock);
    free(b->table);
    free(b->rings);
    free(b);
}

uint64_t audioring_read(struct audioring_block *b, uint64_t offset, int width)
{
    pthread_mutex_lock(&b->lock);
    uint64_t v = ksim_regbank_read(&b->regs, offset, width);
    pthread_mutex_unlock(&b->lock);
    return v;
}

void audioring_write(struct audioring_block *b, uint64_t offset, int width, uint64_t value)
{
    pthread_mutex_lock(&b->lock);
    ksim_regbank_write(&b->regs, offset, width, value);
    pthread_mutex_unlock(&b->lock);
}

/* ---- the test's view */

static struct ring *ring_at(struct audioring_block *b, unsigned ring)
{
    if (ring >= b->count)
        abort();
    return &b->rings[ring];
}

void audioring_set_tone(struct audioring_block *b, unsigned ring, double freq_hz, double level_dbfs)
{
    pthread_mutex_lock(&b->lock);
    tone_set(&ring_at(b, ring)->tone, freq_hz, level_dbfs);
    pthread_mutex_unlock(&b->lock);
}

/* The expression is evaluated under the lock with r naming the ring; an index out of range aborts
   in ring_at. */
#define GETTER(type, name, expr) \
    type name(struct audioring_block *b, unsigned ring) \
    { \
        pthread_mutex_lock(&b->lock); \
        struct ring *r = ring_at(b, ring); \
        type v = (type)(expr); \
        pthread_mutex_unlock(&b->lock); \
        return v; \
    }

GETTER(int, audioring_running, r->run)
GETTER(int, audioring_armed, r->armed)
GETTER(uint64_t, audioring_pages_written, r->written)
GETTER(uint64_t, audioring_dropped, r->dropped)

void audioring_peek(struct audioring_block *b, unsigned ring, uint64_t offset, uint8_t *out, uint32_t n)
{
    const uint64_t size = (uint64_t)AR_PAGES * AR_PAGE;

    pthread_mutex_lock(&b->lock);
    struct ring *r = ring_at(b, ring);
    while (n) {
        /* Splits the copy where the ring ends: 1000 bytes from offset 1048000 become 576 from
           there and 424 from the start. Nothing is consumed. */
        uint64_t at = offset % size, k = size - at < n ? size - at : n;
        memcpy(out, r->pages + at, k);
        out += k;
        offset += k;
        n -= (uint32_t)k;
    }
    pthread_mutex_unlock(&b->lock);
}

void audioring_restart(struct audioring_block *b, unsigned ring)
{
    /* Goes through the register path, which takes the lock itself, so the caller must not hold it.
       On a running ring the page in progress is discarded and its pending event begins a new one. */
    audioring_write(b, ring_reg(ring_at(b, ring), AR_CONTROL), 4, AR_CONTROL_RUN | AR_CONTROL_RESET);
}

void audioring_stall(struct audioring_block *b, unsigned ring, int on)
{
    /* The ring stays in the running state and goes on polling, so switching the stall off resumes
       it. */
    pthread_mutex_lock(&b->lock);
    ring_at(b, ring)->stalled = on;
    pthread_mutex_unlock(&b->lock);
}

/* The Gen2 FPGA's model. */
#include "gen2fpga.h"
#include "videoin.h"

#include <ksim/hw/i2c.h>
#include <ksim/hw/regbank.h>
#include <ksim/sim.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* BAR 0 */
#define R_VERSION 0x000
#define R_IRQ_STATUS 0x008
#define R_IRQ_ENABLE 0x010
#define R_DESC 0x02C
#define R_DMA_CONTROL 0x048
#define R_DMA_STATUS 0x04C
#define R_IRQ_ACK 0x080
#define R_SOURCE_LOAD 0x090
#define R_GPIO_DIR 0x0B0
#define R_GPIO_OUT 0x0B4
#define R_GPIO_IN 0x0B8
#define R_SOURCE 0x0BC
#define R_READY 0x0C4
#define R_FPGA_REG 0x104
#define R_FPGA_DATA 0x108
#define BAR0_SIZE 0x200
#define BAR4_SIZE 0x100

/* The same bit means two things: in the enable register it is the master switch for the line, and
   in a read of the status register it says that the line is up. */
#define IRQ_ACTIVE 0x80000000u
#define IRQ_DMA 0x00000001u
#define DMA_ABORT 0x0200000Au
#define DMA_RUNNING 0x02u
#define DMA_DONE 0x01u
#define DMA_ERROR 0x10u
#define SOURCE_GO 0x0Au
#define SG_CONTROL 0x02020000u
/* The one bit of a descriptor's eighth word that may vary; the rest must equal SG_CONTROL. */
#define SG_LAST 0x01000000u
/* Bounds the walk in run_chain, so a chain that links back to itself ends in a model fault instead
   of looping forever. */
#define SG_MAX 0x100000
#define FPGA_WRITE 0x80000000u

/* FPGA registers outside the input banks */
#define F_ROUTING 0xC3
#define F_UNIQUE_ID 0xCF

/* A register's position here is its row in counter_log. Each BAR 0 register served by
   counter_write must be listed, because that handler uses the index from counter_index without a
   check. */
static const uint32_t counter_regs[] = { 0x0C0, 0x0C8, 0x0F4, 0x0F8, 0x0FC, 0x100 };
#define COUNTERS (sizeof counter_regs / sizeof counter_regs[0])
#define COUNTER_HISTORY 16

/* One bit-banged I2C bus: the GPIO lines it hangs on, the gate in front of them, and the levels
   its chips last saw. */
struct bus_state {
    struct ksim_i2c_bus *bus;
    struct ksim_i2c_bits *bits;
    struct gen2fpga_bus lines;
    struct gen2fpga_gate gate;
    int scl, sda; /* as last driven onto the wire */
    /* While set, the clock reaches the bus low and reads back low, whatever the GPIO registers
       drive. */
    int held;
    /* The GPIO output values at each START condition, ORed together until
       gen2fpga_gpio_during_starts takes and clears them. */
    uint32_t during_starts;
};

struct gen2fpga {
    /* Guards the fields below. BAR accesses, the two event callbacks and most public calls take
       it; register handlers, I2C chip callbacks and the hooks run with it already held and must
       not take it again. */
    pthread_mutex_t lock;
    struct gen2fpga_options opt;
    struct ksim_pci_function *f;
    struct ksim_regbank regs;
    /* The interrupt level last passed to ksim_pci_intx, kept so that update_line reports changes
       only. */
    int level;
    long enable_writes;
    /* DMA */
    struct ksim_event *dma_done;
    /* Set from the start of a transfer until dma_end or an abort. A hung or stalled transfer keeps
       it set until the driver aborts. */
    int running;
    /* The first descriptor as it stood at the start, so register writes during the transfer do not
       alter it. */
    uint32_t desc[8];
    /* The address latched by the source load command, not the current content of R_SOURCE. */
    uint32_t source;
    int64_t dma_ns;
    /* Bytes after which a transfer stops with an error; negative means no limit. */
    long fail_after;
    int hang;
    struct gen2fpga_dma_stats stats;
    /* Sources of the first 64 transfers; later ones are not recorded. */
    uint32_t sources[64];
    unsigned source_count;
    /* inputs */
    uint32_t ready;
    /* Bits waiting for ready_event; ready_due moves them into ready in one go. */
    uint32_t ready_pending;
    struct ksim_event *ready_event;
    /* FPGA registers */
    uint8_t fregs[256];
    long fwrites[256];
    /* The FPGA register that the next read of R_FPGA_DATA goes to. */
    uint8_t window_reg;
    uint8_t uid_control;
    uint64_t uid_shift;
    struct videoin video[GEN2FPGA_BANKS];
    char video_names[GEN2FPGA_BANKS][24];
    /* buses */
    struct bus_state buses[GEN2FPGA_MAX_BUSES];
    unsigned bus_count;
    /* Register pointers of the two I2C chips, advanced by one for each data byte. The FPGA's wraps
       from 0xFF to 0, while the converter's stops at GEN2FPGA_CSC_BYTES. */
    uint8_t fpga_pointer, csc_pointer;
    /* Zero while the next byte written to that chip is to be taken as its register pointer rather
       than as data. */
    int fpga_have_pointer, csc_have_pointer;
    uint8_t csc[GEN2FPGA_CSC_BYTES];
    /* Coefficient bytes taken since the last STOP; fpga_chip_stop compares it with a full set. */
    int csc_written;
    long csc_loads;
    /* the card's picture behind the engine */
    const struct gen2fpga_picture *picture;
    void *picture_ctx;
    /* the flash controller and configuration port */
    const struct gen2fpga_port *port;
    void *port_ctx;
    /* audio */
    uint32_t counter_log[COUNTERS][COUNTER_HISTORY];
    unsigned counter_logged[COUNTERS];
    const struct gen2fpga_audio *audio;
    void *audio_ctx;
};

static struct gen2fpga *of(struct ksim_regbank *b)
{
    return b->ctx;
}

/* Gives the stored value without running a read handler: irq_status_read and counter_read call it
   on their own offsets and would otherwise never return. */
static uint32_t get(struct gen2fpga *g, uint32_t offset)
{
    return (uint32_t)ksim_regbank_get(&g->regs, offset);
}

/* ---- interrupts: the line is up while enabled (bit 31) and the engine
 * has finished with its bit enabled, or a ready input's bit is armed */

static uint32_t ready_bits(struct gen2fpga *g)
{
    return g->ready | (g->audio ? g->audio->ready(g->audio_ctx) : 0);
}

static uint32_t armed_inputs(struct gen2fpga *g)
{
    /* Maps ready bits to interrupt bits through the options' table. With an input { ready 0x4, irq
       0x100 }, ready bit 0x4 yields 0x100, which counts only if the driver has set 0x100 in the
       enable register. */
    uint32_t bits = 0, ready = ready_bits(g);
    for (unsigned i = 0; i < g->opt.input_count; i++)
        if (ready & g->opt.inputs[i].ready)
            bits |= g->opt.inputs[i].irq;
    return bits & get(g, R_IRQ_ENABLE);
}

static int line_level(struct gen2fpga *g)
{
    uint32_t en = get(g, R_IRQ_ENABLE);
    if (!(en & IRQ_ACTIVE))
        return 0;
    return ((get(g, R_IRQ_STATUS) & IRQ_DMA) && (en & IRQ_DMA)) || armed_inputs(g);
}

/* Must be called, with the lock held, after any change to the status, the enable bits or the ready
   bits, since nothing else moves the line. */
static void update_line(struct gen2fpga *g)
{
    int level = line_level(g);
    if (level != g->level) {
        g->level = level;
        ksim_pci_intx(g->f, level);
    }
}

static uint64_t irq_status_read(struct ksim_regbank *b, const struct ksim_reg *r)
{
    struct gen2fpga *g = of(b);
    /* Bit 31 is worked out on each read and is not stored, so it always agrees with the current
       enable and ready bits. */
    return (get(g, R_IRQ_STATUS) & IRQ_DMA) | (line_level(g) ? IRQ_ACTIVE : 0);
}

static void irq_enable_write(struct ksim_regbank *b, const struct ksim_reg *r, uint64_t v)
{
    struct gen2fpga *g = of(b);
    ksim_regbank_set(b, R_IRQ_ENABLE, v);
    g->enable_writes++;
    update_line(g);
}

static void irq_ack_write(struct ksim_regbank *b, const struct ksim_reg *r, uint64_t v)
{
    struct gen2fpga *g = of(b);
    /* Any of bits 4 to 7 acknowledges the engine. Ready inputs are not touched, so the line stays
       up after the acknowledge while an armed input is still ready. */
    if (v & 0xF0)
        ksim_regbank_set(b, R_IRQ_STATUS, get(g, R_IRQ_STATUS) & ~IRQ_DMA);
    update_line(g);
}

static uint64_t ready_read(struct ksim_regbank *b, const struct ksim_reg *r)
{
    struct gen2fpga *g = of(b);
    /* The fitting bits are added to what the driver reads only; they never take part in the
       interrupt. */
    return ready_bits(g) | g->opt.fitting;
}

static void ready_due(void *ctx)
{
    struct gen2fpga *g = ctx;
    pthread_mutex_lock(&g->lock);
    /* Merges rather than replaces, so bits that became ready by other routes in the meantime
       survive. */
    g->ready |= g->ready_pending;
    g->ready_pending = 0;
    update_line(g);
    pthread_mutex_unlock(&g->lock);
}

/* ---- the DMA engine */

static uint32_t le32(const uint8_t *p)
{
    /* The casts come before the shifts so that a top byte of 0x80 or more is not shifted into the
       sign bit of an int. */
    return p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* Walks the chain from the loaded first descriptor: 0, or 1 for an error. */
static int run_chain(struct gen2fpga *g)
{
    uint32_t d[8];
    uint64_t offset = 0;
    /* What is left of the fail_after allowance; it runs across descriptors, not per descriptor. */
    long budget = g->fail_after;
    uint8_t buf[4096];

    memcpy(d, g->desc, sizeof d);
    /* These two describe the last transfer only, unlike the other counts, which add up. */
    g->stats.descriptors = 0;
    g->stats.bytes = 0;
    for (long n = 0; n < SG_MAX; n++) {
        /* Words 2 and 3 are the host address and words 4 and 5 the link to the next descriptor,
           high half first in both; word 6 is the length and word 7 the control. */
        uint64_t host = (uint64_t)d[2] << 32 | d[3], next = (uint64_t)d[4] << 32 | d[5];
        uint8_t raw[32];

        /* A zero length is refused along with unknown bits, so the copy loop below always has at
           least one byte to do. */
        if (d[0] || d[1] || (d[7] & ~SG_LAST) != SG_CONTROL || !d[6]) {
            ksim_model_fault("Gen2 FPGA: descriptor %ld is %08x %08x ... length %u control %08x", n, d[0], d[1],
                             d[6], d[7]);
            return 1;
        }
        for (uint32_t done = 0; done < d[6];) {
            uint32_t k = d[6] - done < sizeof buf ? d[6] - done : (uint32_t)sizeof buf;
            /* With fail_after at 5000 and one descriptor of 8192 bytes, the first chunk is 4096
               and leaves 904; the second is cut to 904, the budget reaches 0, and the transfer
               fails with 5000 bytes written. With fail_after at 0, k is 0 and it fails with
               nothing written. */
            if (budget >= 0 && (long)k > budget)
                k = (uint32_t)budget;
            /* The audio is asked first, by FPGA address, then the picture, by offset into the
               transfer. Only when both are absent or decline is the chunk filled with the plain
               memory pattern. */
            if ((!g->audio || !g->audio->fill(g->audio_ctx, g->source + (uint32_t)offset, buf, k)) &&
                (!g->picture || !g->picture->fill(g->picture_ctx, offset, buf, k)))
                for (uint32_t i = 0; i < k; i++)
                    buf[i] = gen2fpga_memory(g->source + (uint32_t)(offset + i));
            /* The host took its mapping away, or never made one. The walk stops at once, and the
               bytes of this chunk are not counted. */
            if (k && ksim_dma_write(g->f, host + done, buf, k)) {
                g->stats.late_writes++;
                return 1;
            }
            done += k;
            offset += k;
            g->stats.bytes += k;
            if (budget >= 0 && (budget -= k) == 0)
                return 1; /* stopped half-way */
        }
        /* Counted once its data is completely copied, so a transfer that fails half-way through a
           descriptor does not include it. */
        g->stats.descriptors++;
        if (d[7] & SG_LAST) {
            /* A link on the last descriptor is reported but not followed, and the transfer still
               completes. */
            if (next)
                ksim_model_fault("Gen2 FPGA: the last descriptor links to %#llx", (unsigned long long)next);
            return 0;
        }
        if (!next) {
            ksim_model_fault("Gen2 FPGA: the chain ends without a last descriptor");
            return 1;
        }
        /* Later descriptors come from host memory through the same DMA mappings as the data. A
           failed read here is also counted in late_writes. */
        if (ksim_dma_read(g->f, next, raw, sizeof raw)) {
            g->stats.late_writes++;
            return 1;
        }
        /* In host memory the eight words are little-endian, in the same order as the descriptor
           registers. */
        for (int i = 0; i < 8; i++)
            d[i] = le32(raw + 4 * i);
    }
    ksim_model_fault("Gen2 FPGA: a descriptor chain of more than %d entries", SG_MAX);
    return 1;
}

/* Runs when the transfer's time is up. The whole copy happens here, so host memory changes at the
   end of a transfer and an aborted one writes nothing. */
static void dma_end(void *ctx)
{
    struct gen2fpga *g = ctx;
    int error;

    pthread_mutex_lock(&g->lock);
    /* An abort clears running but does not cancel the event, which can therefore still fire with
       nothing to finish. */
    if (!g->running) {
        pthread_mutex_unlock(&g->lock);
        return; /* aborted meanwhile */
    }
    /* the transfer's time is dma_ns, however long the copy takes here */
    ksim_clock_hold();
    error = run_chain(g);
    ksim_clock_release();
    g->running = 0;
    if (error)
        g->stats.errors++;
    else
        g->stats.completions++;
    ksim_regbank_set(&g->regs, R_DMA_STATUS, error ? DMA_ERROR : DMA_DONE);
    /* Raised for an error too; the driver tells the two apart by the DMA status register. */
    ksim_regbank_set(&g->regs, R_IRQ_STATUS, get(g, R_IRQ_STATUS) | IRQ_DMA);
    update_line(g);
    pthread_mutex_unlock(&g->lock);
}

/* A write of any value other than DMA_ABORT starts a transfer, and that value is also the first
   descriptor's control word. */
static void dma_control_write(struct ksim_regbank *b, const struct ksim_reg *r, uint64_t v)
{
    struct gen2fpga *g = of(b);
    int stalls = 0;

    /* Stored before the descriptor is collected: its eighth word sits at 0x02C + 4 * 7 = 0x048,
       which is this register. */
    ksim_regbank_set(b, R_DMA_CONTROL, v);
    if (v == DMA_ABORT) {
        /* a finished transfer keeps its done or error state */
        g->stats.aborts++;
        /* Only a running transfer has its status cleared. No interrupt is raised for an abort, and
           an engine bit already pending stays until it is acknowledged. */
        if (g->running) {
            g->stats.aborts_running++;
            g->running = 0;
            ksim_regbank_set(b, R_DMA_STATUS, 0);
        }
        return;
    }
    /* The second start is dropped; the running transfer goes on from its own copy of the
       descriptor. */
    if (g->running) {
        ksim_model_fault("Gen2 FPGA: DMA started while a transfer runs");
        return;
    }
    for (int i = 0; i < 8; i++)
        g->desc[i] = get(g, R_DESC + 4 * (uint32_t)i);
    g->running = 1;
    g->stats.starts++;
    g->stats.source = g->source;
    if (g->source_count < sizeof g->sources / sizeof g->sources[0])
        g->sources[g->source_count++] = g->source;
    ksim_regbank_set(b, R_DMA_STATUS, DMA_RUNNING);
    if (g->picture) {
        /* the frame the card took is ready at once, however long its
         * pixels take to compute here */
        ksim_clock_hold();
        /* The hook returns the ready bits it took, and they are cleared so that the input stops
           asking until its next frame. It runs with the lock held. */
        g->ready &= ~g->picture->start(g->picture_ctx, g, g->source, &stalls);
        ksim_clock_release();
        update_line(g);
    }
    if (stalls)
        g->stats.stalls++;
    /* Without an event the transfer stays running forever as the driver sees it, and only an abort
       ends it. */
    if (!g->hang && !stalls)
        ksim_event_schedule_in(g->dma_done, g->dma_ns);
}

static void source_load_write(struct ksim_regbank *b, const struct ksim_reg *r, uint64_t v)
{
    struct gen2fpga *g = of(b);
    if (v != SOURCE_GO) {
        ksim_model_fault("Gen2 FPGA: source load command %#llx", (unsigned long long)v);
        return;
    }
    /* A write to R_SOURCE has no effect on transfers until this command latches it, so the driver
       must write the address first and then load it. */
    g->source = get(g, R_SOURCE);
}

/* ---- the FPGA's 8-bit registers */

static int plain_reg(uint32_t reg)
{
    /* Registers that simply keep what was written, in fregs. Others belong to a video bank, the
       audio or the unique id, or are reported as unknown. The case ranges are a GNU extension and
       include both ends. */
    switch (reg) {
    case 0x18:
    case 0x40 ... 0x42:
    case 0x5B ... 0x67:
    case 0x8A:
    case 0xC0:
    case 0xC9 ... 0xCA:
    case F_ROUTING:
    case 0xFC:
        return 1;
    }
    return 0;
}

/* Bit 7 picks the upper four banks and bits 0 and 1 the bank among them: 0x82 gives 4 | 2 = 6.
   Other bits are ignored, and the result is at most 7, so it always fits the video array. */
unsigned gen2fpga_bank_of(uint8_t routing)
{
    return ((routing & 0x80) ? 4u : 0u) | (routing & 3u);
}

/* Looked up on every access, so a routing write redirects the bank registers from the next access
   on. */
static struct videoin *routed(struct gen2fpga *g)
{
    return &g->video[gen2fpga_bank_of(g->fregs[F_ROUTING])];
}

static uint8_t fpga_read(struct gen2fpga *g, uint32_t reg)
{
    /* Each read hands out one bit of the id, highest first, and uses it up. After 64 reads the
       shifter is empty and gives 0 until the id is loaded again. */
    if (reg == F_UNIQUE_ID) {
        uint8_t bit = (uint8_t)(g->uid_shift >> 63);
        g->uid_shift <<= 1;
        return bit;
    }
    if (videoin_has(reg))
        return videoin_read(routed(g), reg);
    /* Plain registers win over the audio hook: it is not even asked about those. */
    if (g->audio && !plain_reg(reg) && g->audio->has_reg(g->audio_ctx, (uint8_t)reg))
        return g->audio->reg_read(g->audio_ctx, (uint8_t)reg);
    if (!plain_reg(reg)) {
        ksim_model_fault("Gen2 FPGA: read of unknown FPGA register 0x%02x", reg);
        return 0xFF;
    }
    return g->fregs[reg];
}

static void fpga_write(struct gen2fpga *g, uint32_t reg, uint8_t value)
{
    if (reg == F_UNIQUE_ID) {
        /* the falling edge of bit 0 loads the id bit 1 picks */
        if ((g->uid_control & 1) && !(value & 1))
            g->uid_shift = g->opt.unique_id[(value >> 1) & 1];
        /* Kept so that the next write can see the edge. Writing 1 and then 2 drops bit 0 with bit
           1 set, and so loads unique_id[1]. */
        g->uid_control = value;
        g->fwrites[reg]++;
        return;
    }
    /* Writes to bank registers are not counted in fwrites; gen2fpga_reg_writes takes their count
       from the bank. */
    if (videoin_has(reg)) {
        videoin_write(routed(g), reg, value);
        return;
    }
    if (g->audio && !plain_reg(reg) && g->audio->has_reg(g->audio_ctx, (uint8_t)reg)) {
        g->audio->reg_write(g->audio_ctx, (uint8_t)reg, value);
        g->fwrites[reg]++;
        return;
    }
    if (!plain_reg(reg)) {
        ksim_model_fault("Gen2 FPGA: write 0x%02x to unknown FPGA register 0x%02x", value, reg);
        return;
    }
    g->fregs[reg] = value;
    g->fwrites[reg]++;
}

static void window_reg_write(struct ksim_regbank *b, const struct ksim_reg *r, uint64_t v)
{
    struct gen2fpga *g = of(b);
    ksim_regbank_set(b, R_FPGA_REG, v);
    /* For a write the driver puts the value in R_FPGA_DATA first, since it is this write that
       carries it over: data 0x02, then 0x800000C3, sets routing to 0x02. Without bit 31 the write
       only selects the register to read. */
    if (v & FPGA_WRITE)
        fpga_write(g, (uint32_t)v & 0xFF, (uint8_t)get(g, R_FPGA_DATA));
    else
        g->window_reg = (uint8_t)v;
}

static uint64_t window_data_read(struct ksim_regbank *b, const struct ksim_reg *r)
{
    struct gen2fpga *g = of(b);
    /* The register is read when the data is read, not when it is selected, so repeated reads of
       the unique id register shift out successive bits. */
    return fpga_read(g, g->window_reg);
}

/* ---- GPIO and the buses: a line set as input floats high */

static int pin(struct gen2fpga *g, uint32_t bit)
{
    /* A set direction bit means input, and its output bit is then ignored. */
    return (get(g, R_GPIO_DIR) & bit) ? 1 : (get(g, R_GPIO_OUT) & bit) != 0;
}

static int gate_open(struct gen2fpga *g, const struct bus_state *s)
{
    /* Looks at the output register alone, whatever the direction bits say. A gate left as zeroes
       is always open, as 0 == 0. */
    return (get(g, R_GPIO_OUT) & s->gate.mask) == s->gate.value;
}

/* Brings every bus in line with the GPIO registers; called after each GPIO write and when a clock
   hold changes. */
static void drive_buses(struct gen2fpga *g)
{
    for (unsigned i = 0; i < g->bus_count; i++) {
        struct bus_state *s = &g->buses[i];
        int open = gate_open(g, s);
        /* Behind a closed gate the chips see both lines high, an idle bus, so traffic for another
           bus on shared lines does not reach them. */
        int scl = !open || (pin(g, s->lines.scl) && !s->held), sda = !open || pin(g, s->lines.sda);
        if (scl == s->scl && sda == s->sda)
            continue;
        /* Data falling while the clock stays high is an I2C START. If both lines change in the
           same step it does not count as one. */
        if (s->scl && scl && s->sda && !sda)
            s->during_starts |= get(g, R_GPIO_OUT);
        s->scl = scl;
        s->sda = sda;
        ksim_i2c_bits_drive(s->bits, scl, sda);
    }
}

static void gpio_write(struct ksim_regbank *b, const struct ksim_reg *r, uint64_t v)
{
    struct gen2fpga *g = of(b);
    /* Serves both the direction and the output register, hence r->offset. */
    ksim_regbank_set(b, r->offset, v);
    drive_buses(g);
}

static uint64_t gpio_in_read(struct ksim_regbank *b, const struct ksim_reg *r)
{
    struct gen2fpga *g = of(b);
    /* each line as pin() has it: an input floats high, an output reads its level */
    uint32_t v = get(g, R_GPIO_DIR) | get(g, R_GPIO_OUT);

    /* buses may share lines (behind gates): each can only pull low */
    for (unsigned i = 0; i < g->bus_count; i++) {
        struct bus_state *s = &g->buses[i];
        /* A bus behind a closed gate cannot pull the shared lines, even if one of its chips holds
           data low. */
        if (!gate_open(g, s))
            continue;
        /* Here a chip's pull shows: the driver sees a line low even when it has released it, which
           is how it reads acknowledges and data bits. */
        if (!ksim_i2c_bits_scl(s->bits) || s->held)
            v &= ~s->lines.scl;
        if (!ksim_i2c_bits_sda(s->bits))
            v &= ~s->lines.sda;
    }
    return v;
}

/* ---- audio page counters */

static int counter_index(uint32_t reg)
{
    for (unsigned i = 0; i < COUNTERS; i++)
        if (counter_regs[i] == reg)
            return (int)i;
    return -1;
}

static void counter_write(struct ksim_regbank *b, const struct ksim_reg *r, uint64_t v)
{
    struct gen2fpga *g = of(b);
    int i = counter_index(r->offset);
    /* Taken before the new value is stored, because the audio hook gets both. */
    uint32_t old = get(g, r->offset);
    ksim_regbank_set(b, r->offset, v);
    /* Keeps the first 16 writes and drops later ones; a repeated value is logged again. */
    if (g->counter_logged[i] < COUNTER_HISTORY)
        g->counter_log[i][g->counter_logged[i]++] = (uint32_t)v;
    if (g->audio) {
        g->audio->counter_write(g->audio_ctx, r->offset, old, (uint32_t)v);
        /* The write may have changed which audio pages are ready, and with that the line. */
        update_line(g);
    }
}

static uint64_t counter_read(struct ksim_regbank *b, const struct ksim_reg *r)
{
    struct gen2fpga *g = of(b);
    uint32_t stored = get(g, r->offset);
    /* The hook may give a running value in place of the stored one; gen2fpga_counter returns the
       stored one. */
    return g->audio ? g->audio->counter_read(g->audio_ctx, r->offset, stored) : stored;
}

/* ---- the flash controller and the configuration port */

static uint64_t port_read(struct ksim_regbank *b, const struct ksim_reg *r)
{
    struct gen2fpga *g = of(b);
    return g->port ? g->port->read(g->port_ctx, g, r->offset) : get(g, r->offset);
}

static void port_write(struct ksim_regbank *b, const struct ksim_reg *r, uint64_t v)
{
    struct gen2fpga *g = of(b);
    /* With a port attached the written value goes to it alone, and the register bank keeps its old
       content. */
    if (g->port)
        g->port->write(g->port_ctx, g, r->offset, (uint32_t)v);
    else
        ksim_regbank_set(b, r->offset, v);
}

#define REG(off, fl, nm) { off, 4, fl, nm, 0, NULL, NULL }
/* For registers that a port model can take over; without one they store and return what is
   written. */
#define PORT(off, nm) { off, 4, 0, nm, 0, port_read, port_write }

/* The descriptor rows stop at DMA_DESC6 because the eighth word is DMA_CONTROL itself. */
static const struct ksim_reg bar0_regs[] = {
    REG(R_VERSION, KSIM_REG_RO, "VERSION"),
    { R_IRQ_STATUS, 4, KSIM_REG_RO, "IRQ_STATUS", 0, irq_status_read, NULL },
    { R_IRQ_ENABLE, 4, 0, "IRQ_ENABLE", 0, NULL, irq_enable_write },
    REG(R_DESC + 0x00, 0, "DMA_DESC0"),
    REG(R_DESC + 0x04, 0, "DMA_DESC1"),
    REG(R_DESC + 0x08, 0, "DMA_DESC2"),
    REG(R_DESC + 0x0C, 0, "DMA_DESC3"),
    REG(R_DESC + 0x10, 0, "DMA_DESC4"),
    REG(R_DESC + 0x14, 0, "DMA_DESC5"),
    REG(R_DESC + 0x18, 0, "DMA_DESC6"),
    { R_DMA_CONTROL, 4, 0, "DMA_CONTROL", 0, NULL, dma_control_write },
    REG(R_DMA_STATUS, KSIM_REG_RO, "DMA_STATUS"),
    { R_IRQ_ACK, 4, KSIM_REG_WO, "IRQ_ACK", 0, NULL, irq_ack_write },
    { R_SOURCE_LOAD, 4, KSIM_REG_WO, "DMA_SOURCE_LOAD", 0, NULL, source_load_write },
    { R_GPIO_DIR, 4, 0, "GPIO_DIR", 0xFFFFFFFF, NULL, gpio_write },
    { R_GPIO_OUT, 4, 0, "GPIO_OUT", 0, NULL, gpio_write },
    { R_GPIO_IN, 4, KSIM_REG_RO, "GPIO_IN", 0, gpio_in_read, NULL },
    REG(R_SOURCE, 0, "DMA_SOURCE"),
    { R_READY, 4, KSIM_REG_RO, "READY", 0, ready_read, NULL },
    PORT(0x0CC, "SPI_CONTROL"),
    PORT(0x0D0, "SPI_DATA0"),
    PORT(0x0D4, "SPI_DATA1"),
    PORT(0x0D8, "SPI_DATA2"),
    PORT(0x0DC, "SPI_DATA3"),
    PORT(0x0E0, "SPI_SELECT"),
    PORT(0x0E4, "SPI_DRIVE"),
    PORT(0x0F0, "ICAP"),
    { 0x0C0, 4, 0, "AUDIO_COUNTER_0C0", 0, counter_read, counter_write },
    { 0x0C8, 4, 0, "AUDIO_COUNTER_0C8", 0, counter_read, counter_write },
    { 0x0F4, 4, 0, "AUDIO_COUNTER_0F4", 0, counter_read, counter_write },
    { 0x0F8, 4, 0, "AUDIO_COUNTER_0F8", 0, counter_read, counter_write },
    { 0x0FC, 4, 0, "AUDIO_COUNTER_0FC", 0, counter_read, counter_write },
    { 0x100, 4, 0, "AUDIO_COUNTER_100", 0, counter_read, counter_write },
    { R_FPGA_REG, 4, 0, "FPGA_REG", 0, NULL, window_reg_write },
    { R_FPGA_DATA, 4, 0, "FPGA_DATA", 0, window_data_read, NULL },
};

/* ---- the FPGA and its colour converter on the first bus; reached only
 * through the GPIO lines, so with the model locked already */

static int fpga_chip_start(void *ctx, uint8_t addr, int read)
{
    struct gen2fpga *g = ctx;
    /* A write start expects a pointer byte next, while a read start goes on from the pointer in
       place. So a driver reads a register by writing its number and then starting again for the
       read. */
    if (addr == GEN2FPGA_FPGA_I2C)
        g->fpga_have_pointer = read;
    else
        g->csc_have_pointer = read;
    return 0;
}

static int fpga_chip_write(void *ctx, uint8_t addr, uint8_t byte)
{
    struct gen2fpga *g = ctx;
    int *have = addr == GEN2FPGA_FPGA_I2C ? &g->fpga_have_pointer : &g->csc_have_pointer;
    uint8_t *pointer = addr == GEN2FPGA_FPGA_I2C ? &g->fpga_pointer : &g->csc_pointer;
    int rc = 0;

    /* The first byte after a write start sets the pointer and is not data. Writing C3 05 to the
       FPGA sets its pointer to 0xC3 and then stores 0x05 there. */
    if (!*have) {
        *pointer = byte;
        *have = 1;
    } else if (addr == GEN2FPGA_FPGA_I2C) {
        /* Goes through the same path as the BAR 0 window, so both routes share registers, counts
           and side effects. */
        fpga_write(g, (*pointer)++, byte);
    } else if (*pointer < GEN2FPGA_CSC_BYTES) {
        g->csc[(*pointer)++] = byte;
        g->csc_written++;
    } else {
        rc = -1; /* past the coefficients: not acknowledged */
    }
    return rc;
}

static uint8_t fpga_chip_read(void *ctx, uint8_t addr)
{
    struct gen2fpga *g = ctx;
    uint8_t v;

    if (addr == GEN2FPGA_FPGA_I2C)
        v = fpga_read(g, g->fpga_pointer++);
    else
        v = g->csc_pointer < GEN2FPGA_CSC_BYTES ? g->csc[g->csc_pointer++] : 0xFF;
    return v;
}

static void fpga_chip_stop(void *ctx, uint8_t addr)
{
    struct gen2fpga *g = ctx;
    /* A load counts only if exactly a full set of coefficients arrived before the STOP; a set
       split over two transfers with a STOP between them does not. */
    if (addr == GEN2FPGA_CSC_I2C && g->csc_written == GEN2FPGA_CSC_BYTES)
        g->csc_loads++;
    if (addr == GEN2FPGA_CSC_I2C)
        g->csc_written = 0;
}

static const struct ksim_i2c_chip_ops fpga_chip_ops = { fpga_chip_start, fpga_chip_write, fpga_chip_read,
                                                         fpga_chip_stop };

/* ---- the PCI function */

static uint64_t card_read(void *model, int bar, uint64_t offset, int width)
{
    struct gen2fpga *g = model;
    uint64_t v;
    /* BAR 4 has a size but nothing behind it: reads give 0 and writes are dropped. */
    if (bar != 0)
        return 0;
    /* The register handlers called from here rely on the lock being held and do not take it
       themselves. */
    pthread_mutex_lock(&g->lock);
    v = ksim_regbank_read(&g->regs, offset, width);
    pthread_mutex_unlock(&g->lock);
    return v;
}

static void card_write(void *model, int bar, uint64_t offset, int width, uint64_t value)
{
    struct gen2fpga *g = model;
    if (bar != 0)
        return;
    pthread_mutex_lock(&g->lock);
    ksim_regbank_write(&g->regs, offset, width, value);
    pthread_mutex_unlock(&g->lock);
}

static const struct ksim_pci_ops card_ops = { card_read, card_write };

struct gen2fpga *gen2fpga_create(const struct gen2fpga_options *options)
{
    struct gen2fpga *g = calloc(1, sizeof(*g));
    struct ksim_pci_desc d = { 0 };

    if (!g)
        abort();
    pthread_mutex_init(&g->lock, NULL);
    g->opt = *options;
    if (!g->opt.vendor)
        g->opt.vendor = 0x5555;
    /* The default pair lists data first, then clock, as struct gen2fpga_bus does. */
    if (!g->opt.bus_count) {
        g->opt.buses[0] = (struct gen2fpga_bus){ 0x40000000, 0x80000000 };
        g->opt.buses[1] = (struct gen2fpga_bus){ 0x10000000, 0x20000000 };
        g->opt.bus_count = 2;
    }
    g->dma_ns = 1000000;
    /* Zero from calloc would mean failing before the first byte, so no limit has to be set
       explicitly. */
    g->fail_after = -1;
    ksim_regbank_init(&g->regs, "Gen2 FPGA", bar0_regs, sizeof bar0_regs / sizeof bar0_regs[0], g);
    ksim_regbank_set(&g->regs, R_VERSION, g->opt.version);
    for (unsigned i = 0; i < GEN2FPGA_BANKS; i++) {
        snprintf(g->video_names[i], sizeof g->video_names[i], "Gen2 FPGA video %u", i);
        videoin_init(&g->video[i], g->video_names[i]);
    }
    g->bus_count = g->opt.bus_count < GEN2FPGA_MAX_BUSES ? g->opt.bus_count : GEN2FPGA_MAX_BUSES;
    for (unsigned i = 0; i < g->bus_count; i++) {
        struct bus_state *s = &g->buses[i];
        s->bus = ksim_i2c_bus_new(i == 0 ? "Gen2 bus 0" : i == 1 ? "Gen2 bus 1" : "Gen2 bus 2");
        s->bits = ksim_i2c_bits_new(s->bus);
        s->lines = g->opt.buses[i];
        s->gate = g->opt.gates[i];
        /* The wire starts idle, so the first GPIO write reaches the bus only if it pulls a line
           low. */
        s->scl = s->sda = 1;
    }
    /* Both chips share one set of callbacks and tell themselves apart by address. Bus 0 exists
       even if the caller gave no buses, thanks to the default above. */
    ksim_i2c_attach(g->buses[0].bus, GEN2FPGA_FPGA_I2C, &fpga_chip_ops, g);
    ksim_i2c_attach(g->buses[0].bus, GEN2FPGA_CSC_I2C, &fpga_chip_ops, g);
    g->dma_done = ksim_event_new(dma_end, g);
    g->ready_event = ksim_event_new(ready_due, g);

    d.vendor = g->opt.vendor;
    d.device = g->opt.device;
    d.subvendor = g->opt.vendor;
    d.subdevice = 0x0001;
    d.class_code = 0x040000;
    d.irq = g->opt.irq;
    d.pcie = 1;
    d.bars[0].size = BAR0_SIZE;
    d.bars[4].size = BAR4_SIZE;
    d.ops = &card_ops;
    d.model = g;
    g->f = ksim_pci_create(&d);
    /* Comes last, because a driver may access registers and start transfers as soon as it probes. */
    if (g->opt.probe)
        ksim_pci_probe(g->f);
    return g;
}

void gen2fpga_destroy(struct gen2fpga *g)
{
    if (!g)
        return;
    /* The function goes first, while the model behind it is still whole, so a driver that reacts
       to the unplug still finds its registers. The events follow before the function is destroyed,
       as their callbacks use it. */
    ksim_pci_unplug(g->f);
    ksim_event_free(g->dma_done);
    ksim_event_free(g->ready_event);
    ksim_pci_destroy(g->f);
    for (unsigned i = 0; i < g->bus_count; i++) {
        ksim_i2c_bits_free(g->buses[i].bits);
        ksim_i2c_bus_free(g->buses[i].bus);
    }
    ksim_regbank_destroy(&g->regs);
    pthread_mutex_destroy(&g->lock);
    free(g);
}

struct ksim_pci_function *gen2fpga_function(struct gen2fpga *g)
{
    return g->f;
}

uint64_t gen2fpga_unique_id(struct gen2fpga *g, int which)
{
    return g->opt.unique_id[which & 1];
}

struct ksim_i2c_bus *gen2fpga_i2c(struct gen2fpga *g, unsigned bus)
{
    /* The bus stays owned by the model and is freed by gen2fpga_destroy. */
    return bus < g->bus_count ? g->buses[bus].bus : NULL;
}

void gen2fpga_set_ready(struct gen2fpga *g, uint32_t bits)
{
    pthread_mutex_lock(&g->lock);
    /* Replaces the whole set; gen2fpga_ready_update changes single bits. */
    g->ready = bits;
    update_line(g);
    pthread_mutex_unlock(&g->lock);
}

void gen2fpga_ready_in(struct gen2fpga *g, uint32_t bits, int64_t delay_ns)
{
    pthread_mutex_lock(&g->lock);
    /* Calls add up in one pending set served by one event, so the bits of several calls become
       ready together when it fires. */
    g->ready_pending |= bits;
    pthread_mutex_unlock(&g->lock);
    ksim_event_schedule_in(g->ready_event, delay_ns);
}

void gen2fpga_ready_update(struct gen2fpga *g, uint32_t set, uint32_t clear)
{
    pthread_mutex_lock(&g->lock);
    /* A bit in both masks ends up set, because clearing comes first. */
    g->ready = (g->ready & ~clear) | set;
    update_line(g);
    pthread_mutex_unlock(&g->lock);
}

void gen2fpga_set_format(struct gen2fpga *g, unsigned bank, const struct videoin_format *format)
{
    pthread_mutex_lock(&g->lock);
    if (bank < GEN2FPGA_BANKS)
        videoin_set_format(&g->video[bank], format);
    pthread_mutex_unlock(&g->lock);
}

void gen2fpga_set_picture(struct gen2fpga *g, const struct gen2fpga_picture *picture, void *ctx)
{
    pthread_mutex_lock(&g->lock);
    /* Only the pointer is kept, so the hook table and its context must stay valid while they are
       attached. */
    g->picture = picture;
    g->picture_ctx = ctx;
    pthread_mutex_unlock(&g->lock);
}

/* For hooks that already hold the lock; gen2fpga_reg takes it and would block there. */
uint8_t gen2fpga_reg_held(struct gen2fpga *g, uint8_t reg)
{
    return videoin_has(reg) ? videoin_reg(routed(g), reg) : g->fregs[reg];
}

void gen2fpga_csc_held(struct gen2fpga *g, uint8_t *out)
{
    memcpy(out, g->csc, GEN2FPGA_CSC_BYTES);
}

uint32_t gen2fpga_ready(struct gen2fpga *g)
{
    pthread_mutex_lock(&g->lock);
    /* Leaves out the audio's ready bits and the fitting bits, both of which the driver sees in the
       READY register. */
    uint32_t v = g->ready;
    pthread_mutex_unlock(&g->lock);
    return v;
}

uint32_t gen2fpga_irq_enable(struct gen2fpga *g)
{
    pthread_mutex_lock(&g->lock);
    uint32_t v = get(g, R_IRQ_ENABLE);
    pthread_mutex_unlock(&g->lock);
    return v;
}

int gen2fpga_irq_level(struct gen2fpga *g)
{
    pthread_mutex_lock(&g->lock);
    int v = g->level;
    pthread_mutex_unlock(&g->lock);
    return v;
}

long gen2fpga_irq_enable_writes(struct gen2fpga *g)
{
    pthread_mutex_lock(&g->lock);
    long v = g->enable_writes;
    pthread_mutex_unlock(&g->lock);
    return v;
}

void gen2fpga_get_dma_stats(struct gen2fpga *g, struct gen2fpga_dma_stats *out)
{
    pthread_mutex_lock(&g->lock);
    *out = g->stats;
    pthread_mutex_unlock(&g->lock);
}

unsigned gen2fpga_dma_sources(struct gen2fpga *g, uint32_t *out, unsigned max)
{
    pthread_mutex_lock(&g->lock);
    unsigned n = g->source_count < max ? g->source_count : max;
    memcpy(out, g->sources, n * sizeof *out);
    pthread_mutex_unlock(&g->lock);
    return n;
}

void gen2fpga_set_dma_time(struct gen2fpga *g, int64_t ns)
{
    pthread_mutex_lock(&g->lock);
    /* Used when a transfer starts, so one already running keeps its old time. */
    g->dma_ns = ns;
    pthread_mutex_unlock(&g->lock);
}

void gen2fpga_dma_fail_after(struct gen2fpga *g, long bytes)
{
    pthread_mutex_lock(&g->lock);
    /* Read only when the copy is made, at the end of a transfer, so it also applies to one already
       running. */
    g->fail_after = bytes;
    pthread_mutex_unlock(&g->lock);
}

void gen2fpga_dma_hang(struct gen2fpga *g, int on)
{
    pthread_mutex_lock(&g->lock);
    /* Looked at only when a transfer starts: switching it off does not finish one that already
       hangs. */
    g->hang = on;
    pthread_mutex_unlock(&g->lock);
}

int gen2fpga_dma_running(struct gen2fpga *g)
{
    pthread_mutex_lock(&g->lock);
    int v = g->running;
    pthread_mutex_unlock(&g->lock);
    return v;
}

uint8_t gen2fpga_reg(struct gen2fpga *g, uint8_t reg)
{
    uint8_t v;
    pthread_mutex_lock(&g->lock);
    /* A look without side effects: the unique id is not shifted, and the audio hook is not asked. */
    v = videoin_has(reg) ? videoin_reg(routed(g), reg) : g->fregs[reg];
    pthread_mutex_unlock(&g->lock);
    return v;
}

void gen2fpga_set_reg(struct gen2fpga *g, uint8_t reg, uint8_t value)
{
    pthread_mutex_lock(&g->lock);
    /* Stores directly, past the write counts, the audio hook and the id load that a driver's write
       would set off. */
    if (videoin_has(reg))
        routed(g)->regs[reg] = value;
    else
        g->fregs[reg] = value;
    pthread_mutex_unlock(&g->lock);
}

long gen2fpga_reg_writes(struct gen2fpga *g, uint8_t reg)
{
    pthread_mutex_lock(&g->lock);
    long v = videoin_has(reg) ? routed(g)->writes[reg] : g->fwrites[reg];
    pthread_mutex_unlock(&g->lock);
    return v;
}

struct videoin *gen2fpga_video(struct gen2fpga *g, unsigned bank)
{
    return bank < GEN2FPGA_BANKS ? &g->video[bank] : NULL;
}

void gen2fpga_set_signal(struct gen2fpga *g, unsigned bank, const struct videoin_signal *signal)
{
    pthread_mutex_lock(&g->lock);
    if (bank < GEN2FPGA_BANKS)
        videoin_set_signal(&g->video[bank], signal);
    pthread_mutex_unlock(&g->lock);
}

void gen2fpga_csc(struct gen2fpga *g, uint8_t *out)
{
    pthread_mutex_lock(&g->lock);
    memcpy(out, g->csc, GEN2FPGA_CSC_BYTES);
    pthread_mutex_unlock(&g->lock);
}

long gen2fpga_csc_loads(struct gen2fpga *g)
{
    pthread_mutex_lock(&g->lock);
    long v = g->csc_loads;
    pthread_mutex_unlock(&g->lock);
    return v;
}

uint32_t gen2fpga_gpio_out(struct gen2fpga *g)
{
    pthread_mutex_lock(&g->lock);
    uint32_t v = get(g, R_GPIO_OUT);
    pthread_mutex_unlock(&g->lock);
    return v;
}

uint32_t gen2fpga_gpio_dir(struct gen2fpga *g)
{
    pthread_mutex_lock(&g->lock);
    uint32_t v = get(g, R_GPIO_DIR);
    pthread_mutex_unlock(&g->lock);
    return v;
}

uint32_t gen2fpga_gpio_during_starts(struct gen2fpga *g, unsigned bus)
{
    uint32_t v = 0;
    pthread_mutex_lock(&g->lock);
    if (bus < g->bus_count) {
        v = g->buses[bus].during_starts;
        /* Reading starts a new collection, so a caller can look at one stretch of traffic at a
           time. */
        g->buses[bus].during_starts = 0;
    }
    pthread_mutex_unlock(&g->lock);
    return v;
}

void gen2fpga_hold_scl(struct gen2fpga *g, unsigned bus, int on)
{
    pthread_mutex_lock(&g->lock);
    if (bus < g->bus_count) {
        g->buses[bus].held = on;
        /* Takes effect at once, without waiting for the driver's next GPIO write. */
        drive_buses(g);
    }
    pthread_mutex_unlock(&g->lock);
}

struct ksim_i2c_bits *gen2fpga_bits(struct gen2fpga *g, unsigned bus)
{
    return bus < g->bus_count ? g->buses[bus].bits : NULL;
}

void gen2fpga_set_counter(struct gen2fpga *g, uint32_t reg, uint32_t value)
{
    pthread_mutex_lock(&g->lock);
    /* Changes the stored value only: it is not logged and the audio hook does not hear of it.
       Offsets that are no counter are ignored. */
    if (counter_index(reg) >= 0)
        ksim_regbank_set(&g->regs, reg, value);
    pthread_mutex_unlock(&g->lock);
}

uint32_t gen2fpga_counter(struct gen2fpga *g, uint32_t reg)
{
    uint32_t v = 0;
    pthread_mutex_lock(&g->lock);
    if (counter_index(reg) >= 0)
        v = get(g, reg);
    pthread_mutex_unlock(&g->lock);
    return v;
}

unsigned gen2fpga_counter_writes(struct gen2fpga *g, uint32_t reg, uint32_t *out, unsigned max)
{
    unsigned n = 0;
    int i;
    pthread_mutex_lock(&g->lock);
    i = counter_index(reg);
    if (i >= 0) {
        /* Copies the oldest entries if the caller has less room than was logged. */
        n = g->counter_logged[i] < max ? g->counter_logged[i] : max;
        memcpy(out, g->counter_log[i], n * sizeof *out);
    }
    pthread_mutex_unlock(&g->lock);
    return n;
}

void gen2fpga_set_port(struct gen2fpga *g, const struct gen2fpga_port *port, void *ctx)
{
    pthread_mutex_lock(&g->lock);
    g->port = port;
    g->port_ctx = ctx;
    pthread_mutex_unlock(&g->lock);
}

void gen2fpga_set_version_held(struct gen2fpga *g, uint32_t version)
{
    /* Takes no lock, as the port's hooks run with it held, and writes the bank directly because
       VERSION is read-only to the driver. */
    ksim_regbank_set(&g->regs, R_VERSION, version);
}

uint32_t gen2fpga_version(struct gen2fpga *g)
{
    pthread_mutex_lock(&g->lock);
    uint32_t v = get(g, R_VERSION);
    pthread_mutex_unlock(&g->lock);
    return v;
}

void gen2fpga_set_audio(struct gen2fpga *g, const struct gen2fpga_audio *audio, void *ctx)
{
    pthread_mutex_lock(&g->lock);
    g->audio = audio;
    g->audio_ctx = ctx;
    /* The audio's ready bits count from now on, or stop counting if it was detached, so the line
       may have to move. */
    update_line(g);
    pthread_mutex_unlock(&g->lock);
}

void gen2fpga_audio_changed(struct gen2fpga *g)
{
    /* The line is worked out afresh by asking the ready hook under the lock, so this must not be
       called from inside an audio hook. */
    pthread_mutex_lock(&g->lock);
    update_line(g);
    pthread_mutex_unlock(&g->lock);
}

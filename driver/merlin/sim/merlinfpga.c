/* The merlin FPGA's model (see merlinfpga.h). */
#include "merlinfpga.h"
#include "regchip.h"
#include "videoin.h"

#include <ksim/sim.h>

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

/* BAR 0: sequencer registers */
#define R_CONTROL 0x000
#define R_SETUP 0x004
#define R_EVENT_SET 0x008
#define R_EVENT_CLEAR 0x00C
#define R_EVENT_STATE 0x010
#define R_CONFIG 0x014
#define R_START 0x020
#define R_RUN 0x030
#define R_REQUEST 0x034
#define R_038 0x038
#define REGS_END 0x040
#define MEMORY 0x4000
#define DATA (MEMORY + 4 * MERLINFPGA_CODE_WORDS)
#define MODE_WORD 6
#define COUNT_WORD 7
#define WORK_WORD 9
#define ERROR_WORD 16
#define TABLE_WORD 17 /* the last data word is the table's first */

#define RUN 1
#define HALT 2
#define STEP 3
#define RUNNING 0x1u

#define EV_IRQ 0x0001u
#define EV_CONTINUE 0x0002u
/* Any one of these three bits keeps a segment from starting. */
#define EV_HOLD (0x0200u | 0x1000u | 0x2000u)

#define MODE_SCATTER 90
#define ENTRY_FLAG 0x10000u
#define ENTRY_LENGTH 0xFFFu
#define PROGRAM_ERROR 0x2u

/* FPGA registers outside the input block */
#define F_FORMAT 0xC0
#define F_EDID 0xC5
#define EDID_BRIDGE 0x04

/* IDLE: no run. HELD: a segment is due but a hold event is set. BUSY: a segment is under way, its
   end scheduled unless it hangs or has no frame. WAITING: a segment is done and the next starts
   once EV_CONTINUE is cleared. */
enum state { IDLE, HELD, BUSY, WAITING };

struct merlinfpga {
    pthread_mutex_t lock;
    /* Taken before lock, never while holding it. */
    pthread_mutex_t irq_lock; /* orders the deliveries of the line's level */
    struct merlinfpga_options opt;
    struct ksim_pci_function *f;
    struct regchip chip;
    /* the sequencer */
    uint32_t regs[REGS_END / 4];
    uint32_t memory[(MERLINFPGA_BAR0_SIZE - MEMORY) / 4];
    uint32_t events;
    int running;
    enum state state;
    struct ksim_event *segment_end;
    struct ksim_event *irq_event; /* a level change seen in a register access */
    int64_t segment_ns;
    /* 0 when no failure is asked for; used up by the segment it fails. */
    uint32_t fail_word;
    int hang;
    /* Runs on from segment to segment and goes back to 0 at RUN. */
    uint64_t offset; /* into the frame store */
    int64_t frame_at; /* when the transfer's frame starts to come in */
    struct merlinfpga_stats stats;
    /* The level last told to opt.irq, kept under irq_lock. */
    int irq_sent;
    /* FPGA registers */
    struct videoin video;
    uint8_t fregs[256];
    long fwrites[256];
    const struct merlinfpga_picture *picture;
    void *picture_ctx;
    int no_frame; /* the running transfer's frame never comes */
};

static uint32_t *data_word(struct merlinfpga *m, int i)
{
    return &m->memory[(DATA - MEMORY) / 4 + (uint32_t)i];
}

/* On the event thread, outside the model's lock: the bridge's model takes
 * its own lock, which it may hold while it calls into ours. */
static void deliver_irq(struct merlinfpga *m, int rise)
{
    int level;

    /* Holding irq_lock from reading the level until the callback returns keeps two threads from
       telling their levels in the wrong order. The level is read now, so a late delivery tells the
       present state. */
    pthread_mutex_lock(&m->irq_lock);
    pthread_mutex_lock(&m->lock);
    level = (m->events & EV_IRQ) != 0;
    pthread_mutex_unlock(&m->lock);
    /* a new event 1 is an edge even when the low level was not told yet */
    if (level != m->irq_sent || (level && rise)) {
        m->irq_sent = level;
        if (m->opt.irq)
            m->opt.irq(m->opt.ctx, level);
    }
    pthread_mutex_unlock(&m->irq_lock);
}

static void irq_event(void *ctx)
{
    deliver_irq(ctx, 0);
}

/* ---- the sequencer */

static int program_loaded(struct merlinfpga *m)
{
    if (memcmp(m->memory, merlinfpga_vdma_code, sizeof merlinfpga_vdma_code))
        return 0;
    /* The skipped words change from run to run: the mode and count a segment reads, the work and
       error words the model writes, and the table's first word. Comparing them would refuse a good
       program on its second run. */
    for (int i = 0; i < MERLINFPGA_DATA_WORDS; i++) {
        if (i == MODE_WORD || i == COUNT_WORD || i == WORK_WORD || i == ERROR_WORD || i == TABLE_WORD)
            continue;
        if (*data_word(m, i) != merlinfpga_vdma_data[i])
            return 0;
    }
    return 1;
}

/* Stops with the error word set; event 1 tells the driver. */
static void stop_with(struct merlinfpga *m, uint32_t word)
{
    *data_word(m, ERROR_WORD) = word;
    m->running = 0;
    m->state = IDLE;
    m->events |= EV_IRQ;
}

/* Called with the lock held, for the first segment by RUN and for later ones by events_changed. */
static void begin_segment(struct merlinfpga *m)
{
    int64_t now = ksim_clock_ns();

    /* Nothing is scheduled here; events_changed calls again when the last hold bit is cleared. */
    if (m->events & EV_HOLD) {
        m->state = HELD;
        return;
    }
    m->state = BUSY;
    *data_word(m, WORK_WORD) = 1;
    /* The time counts from the frame's start if that is still to come: a frame 5 ms away and a 1
       ms segment end 6 ms from now. Later segments count from now. With a hang or no frame the
       state stays BUSY until a HALT or a reset. */
    if (!m->hang && !m->no_frame)
        ksim_event_schedule(m->segment_end, (m->frame_at > now ? m->frame_at : now) + m->segment_ns);
}

/* Moves the table's pages: 0, or -1 when a write found no mapping. */
static int move_table(struct merlinfpga *m, uint32_t count)
{
    uint8_t buf[4096];

    for (uint32_t n = 0; n < count; n++) {
        /* An entry is three words: the host address's low half, its high half, then the flag and
           length. Entry 2 starts six words into the table. */
        uint32_t at = (MERLINFPGA_TABLE - MEMORY) / 4 + 3 * n;
        uint64_t host = (uint64_t)m->memory[at + 1] << 32 | m->memory[at];
        uint32_t word = m->memory[at + 2], length = word & ENTRY_LENGTH;

        if ((word & ~ENTRY_LENGTH) != ENTRY_FLAG) {
            ksim_model_fault("merlin sequencer: table entry %u has the word %08x", n, word);
            return -1;
        }
        /* Twelve bits cannot hold 4096, so a full page is written as length 0: the word 0x10000
           moves 4096 bytes. No length exceeds buf. */
        if (!length)
            length = 4096;
        /* Without a picture, or when fill returns 0, the host gets zeros, so the transfer still
           runs its full length. */
        if (!m->picture || !m->picture->fill(m->picture_ctx, m->offset, buf, length))
            memset(buf, 0, length);
        /* Entries before the failing one stay written and counted; the offset and byte count move
           on only after a write that worked. */
        if (!m->f || ksim_dma_write(m->f, host, buf, length)) {
            m->stats.late_writes++;
            return -1;
        }
        m->offset += length;
        m->stats.bytes += length;
    }
    return 0;
}

static void segment_end(void *ctx)
{
    struct merlinfpga *m = ctx;
    uint32_t count, mode;
    int moved;

    pthread_mutex_lock(&m->lock);
    /* Neither HALT nor a reset cancels the scheduled event, so the state has to tell whether the
       segment still matters. */
    if (m->state != BUSY) {
        pthread_mutex_unlock(&m->lock);
        return; /* halted meanwhile */
    }
    /* Both words are read at the segment's end, as is the table. The limit on count keeps
       move_table inside the table. */
    mode = *data_word(m, MODE_WORD);
    count = *data_word(m, COUNT_WORD);
    if (mode != MODE_SCATTER || count > MERLINFPGA_TABLE_MAX) {
        ksim_model_fault("merlin sequencer: run with mode word %u and %u entries", mode, count);
        stop_with(m, PROGRAM_ERROR);
        pthread_mutex_unlock(&m->lock);
        deliver_irq(m, 1);
        return;
    }
    /* the segment's time is what it was scheduled for, however long the
     * copy takes here */
    ksim_clock_hold();
    moved = move_table(m, count);
    ksim_clock_release();
    if (moved) {
        m->stats.errors++;
        stop_with(m, PROGRAM_ERROR);
    } else if (m->fail_word) {
        /* The injected failure comes after the copy, so the data has already reached the host when
           the error word appears. */
        m->stats.errors++;
        stop_with(m, m->fail_word);
        m->fail_word = 0;
    } else {
        /* The array keeps the first MERLINFPGA_SEGMENTS counts of a run while segment_count goes
           on counting. RUN clears segment_count, but segments adds up over all runs. */
        if (m->stats.segment_count < MERLINFPGA_SEGMENTS)
            m->stats.entries[m->stats.segment_count] = count;
        m->stats.segment_count++;
        m->stats.segments++;
        *data_word(m, WORK_WORD) = 0;
        /* The next segment waits for the driver to clear EV_CONTINUE, which gives it time to
           refill the table. */
        m->events |= EV_IRQ | EV_CONTINUE;
        m->state = WAITING;
    }
    pthread_mutex_unlock(&m->lock);
    /* The lock is released first because deliver_irq takes it again. The 1 has a high level told
       even if the line was already high. */
    deliver_irq(m, 1);
}

/* Called with the lock held. Values other than the three commands are a model fault and change
   nothing. */
static void run_write(struct merlinfpga *m, uint32_t v)
{
    switch (v) {
    case RUN:
        if (m->running) {
            ksim_model_fault("merlin sequencer: run while running");
            return;
        }
        m->stats.runs++;
        /* The image is checked at each RUN, so a program damaged or not loaded stops at once with
           the error word and event 1, without moving data. */
        if (!program_loaded(m)) {
            m->stats.program_errors++;
            stop_with(m, PROGRAM_ERROR);
            return;
        }
        m->running = 1;
        m->offset = 0;
        m->stats.segment_count = 0;
        m->stats.bytes = 0;
        m->frame_at = ksim_clock_ns();
        m->no_frame = 0;
        if (m->picture) {
            /* The callback runs under the model's lock, so it must read registers with
               merlinfpga_reg_held; merlinfpga_reg would lock the mutex a second time. */
            int64_t wait = m->picture->start(m->picture_ctx, m);

            if (wait == MERLINFPGA_NO_FRAME)
                m->no_frame = 1;
            else
                m->frame_at += wait;
        }
        begin_segment(m);
        return;
    /* Events and memory stay as they are, so a pending event 1 still has to be cleared by the
       driver. */
    case HALT:
        m->stats.halts++;
        m->running = 0;
        m->state = IDLE;
        return;
    case STEP:
        m->stats.steps++;
        return;
    }
    ksim_model_fault("merlin sequencer: run control %#x", v);
}

/* Clearing 0x0002 while 0x0200 is set takes WAITING to HELD; clearing 0x0200 afterwards takes HELD
   to BUSY. */
static void events_changed(struct merlinfpga *m)
{
    if (m->state == WAITING && !(m->events & EV_CONTINUE))
        begin_segment(m);
    else if (m->state == HELD && !(m->events & EV_HOLD))
        begin_segment(m);
}

static int known_register(uint64_t offset)
{
    switch (offset) {
    case R_CONTROL:
    case R_SETUP:
    case R_EVENT_SET:
    case R_EVENT_CLEAR:
    case R_EVENT_STATE:
    case R_CONFIG:
    case R_START:
    case R_RUN:
    case R_REQUEST:
    case R_038:
        return 1;
    }
    /* The memory takes aligned words only; gaps between the registers, such as 0x018, are unknown. */
    return offset >= MEMORY && offset < MERLINFPGA_BAR0_SIZE && !(offset & 3);
}

uint64_t merlinfpga_bar0_read(struct merlinfpga *m, uint64_t offset, int width)
{
    uint32_t v;

    if (width != 4 || !known_register(offset)) {
        ksim_model_fault("merlin BAR 0: read of %d bytes at %#llx", width, (unsigned long long)offset);
        return ~0ull;
    }
    pthread_mutex_lock(&m->lock);
    /* These two are made from the live state; the other registers give back the last value
       written. */
    if (offset == R_EVENT_STATE)
        v = m->events;
    else if (offset == R_RUN)
        v = m->running ? RUNNING : 0;
    else if (offset >= MEMORY)
        v = m->memory[(offset - MEMORY) / 4];
    else
        v = m->regs[offset / 4];
    pthread_mutex_unlock(&m->lock);
    return v;
}

void merlinfpga_bar0_write(struct merlinfpga *m, uint64_t offset, int width, uint64_t value)
{
    uint32_t v = (uint32_t)value;

    /* The event state changes only through the set and clear registers, so a direct write is a
       fault. */
    if (width != 4 || !known_register(offset) || offset == R_EVENT_STATE) {
        ksim_model_fault("merlin BAR 0: write of %d bytes at %#llx", width, (unsigned long long)offset);
        return;
    }
    pthread_mutex_lock(&m->lock);
    if (offset >= MEMORY) {
        /* the program and the table leave the line's level as it is; a
         * table fill is up to 1,956 writes, each of which would wake the
         * event thread */
        m->memory[(offset - MEMORY) / 4] = v;
        pthread_mutex_unlock(&m->lock);
        return;
    }
    m->regs[offset / 4] = v;
    if (offset == R_EVENT_SET) {
        /* Only the bits that are 1 in the value act: with events 0x2, setting 0x1 gives 0x3, and
           clearing 0x2 then leaves 0x1. */
        m->events |= v;
        events_changed(m);
    } else if (offset == R_EVENT_CLEAR) {
        m->events &= ~v;
        events_changed(m);
    } else if (offset == R_RUN) {
        run_write(m, v);
    }
    pthread_mutex_unlock(&m->lock);
    /* A delivery is scheduled whichever register was written; it tells nothing when the level is
       unchanged. */
    ksim_event_schedule_in(m->irq_event, 0);
}

/* ---- the FPGA's 8-bit registers */

static int plain_reg(uint8_t reg)
{
    /* These registers only store what is written and have no effect on the rest of the model. */
    switch (reg) {
    case 0x40 ... 0x42:
    case 0x8A:
    case F_FORMAT:
    case 0xC9 ... 0xCA:
        return 1;
    }
    return 0;
}

static uint8_t fpga_read(void *model, uint8_t reg)
{
    struct merlinfpga *m = model;
    uint8_t v;

    pthread_mutex_lock(&m->lock);
    if (videoin_has(reg)) {
        v = videoin_read(&m->video, reg);
    } else if (plain_reg(reg)) {
        v = m->fregs[reg];
    } else {
        ksim_model_fault("merlin FPGA: read of unknown register 0x%02x", reg);
        v = 0xFF;
    }
    pthread_mutex_unlock(&m->lock);
    return v;
}

static void fpga_write(void *model, uint8_t reg, uint8_t value)
{
    struct merlinfpga *m = model;

    pthread_mutex_lock(&m->lock);
    if (videoin_has(reg)) {
        /* The old value is taken before the write so that only a change of the bridge bit calls
           opt.edid. That callback runs under the model's lock. */
        uint8_t old = videoin_reg(&m->video, F_EDID);

        videoin_write(&m->video, reg, value);
        if (((old ^ videoin_reg(&m->video, F_EDID)) & EDID_BRIDGE) && m->opt.edid)
            m->opt.edid(m->opt.ctx, (videoin_reg(&m->video, F_EDID) & EDID_BRIDGE) != 0);
    } else if (plain_reg(reg)) {
        m->fregs[reg] = value;
        m->fwrites[reg]++;
    } else {
        ksim_model_fault("merlin FPGA: write 0x%02x to unknown register 0x%02x", value, reg);
    }
    pthread_mutex_unlock(&m->lock);
}

/* ---- the model */

static void reset_locked(struct merlinfpga *m)
{
    /* The source stays connected while the FPGA is configured, so its signal and format are saved
       here and given back after the block's reset. */
    struct videoin_signal signal = m->video.signal;
    struct videoin_format format = m->video.format;

    memset(m->regs, 0, sizeof m->regs);
    memset(m->memory, 0, sizeof m->memory);
    /* irq_sent is left alone, so the delivery that merlinfpga_reset schedules still sees a fall
       from a high level and tells it. */
    m->events = 0;
    m->running = 0;
    m->state = IDLE;
    m->offset = 0;
    memset(m->fregs, 0, sizeof m->fregs);
    memset(m->fwrites, 0, sizeof m->fwrites);
    videoin_reset(&m->video);
    if (m->opt.edid)
        m->opt.edid(m->opt.ctx, 0);
    if (signal.pixel_clock_hz) {
        videoin_set_format(&m->video, &format);
        videoin_set_signal(&m->video, &signal);
    }
}

struct merlinfpga *merlinfpga_create(const struct merlinfpga_options *options)
{
    struct merlinfpga *m = calloc(1, sizeof *m);

    if (!m)
        abort();
    pthread_mutex_init(&m->lock, NULL);
    pthread_mutex_init(&m->irq_lock, NULL);
    m->opt = *options;
    m->segment_ns = 1000000;
    m->segment_end = ksim_event_new(segment_end, m);
    m->irq_event = ksim_event_new(irq_event, m);
    videoin_init(&m->video, "merlin");
    /* No lock is needed as nobody else has the model yet. This already calls opt.edid with 0, so
       that callback must not depend on the pointer this function returns. */
    reset_locked(m);
    if (options->bus && regchip_attach(&m->chip, options->bus, MERLINFPGA_I2C, m, fpga_read, fpga_write))
        abort();
    return m;
}

void merlinfpga_destroy(struct merlinfpga *m)
{
    if (!m)
        return;
    regchip_detach(&m->chip);
    /* The events go before the mutexes, which their callbacks lock. */
    ksim_event_free(m->segment_end);
    ksim_event_free(m->irq_event);
    pthread_mutex_destroy(&m->irq_lock);
    pthread_mutex_destroy(&m->lock);
    free(m);
}

/* Until a function is set, each table entry's write fails and counts as a late write. */
void merlinfpga_set_function(struct merlinfpga *m, struct ksim_pci_function *f)
{
    pthread_mutex_lock(&m->lock);
    m->f = f;
    pthread_mutex_unlock(&m->lock);
}

/* The operations and their context change together under the lock, so a transfer cannot pair one
   with the other's predecessor. */
void merlinfpga_set_picture(struct merlinfpga *m, const struct merlinfpga_picture *picture, void *ctx)
{
    pthread_mutex_lock(&m->lock);
    m->picture = picture;
    m->picture_ctx = ctx;
    pthread_mutex_unlock(&m->lock);
}

void merlinfpga_reset(struct merlinfpga *m)
{
    pthread_mutex_lock(&m->lock);
    reset_locked(m);
    pthread_mutex_unlock(&m->lock);
    ksim_event_schedule_in(m->irq_event, 0);
}

/* A NULL signal means no source; a NULL format keeps the one already set. */
void merlinfpga_set_signal(struct merlinfpga *m, const struct videoin_signal *signal,
                           const struct videoin_format *format)
{
    struct videoin_signal none = { 0 };

    pthread_mutex_lock(&m->lock);
    if (format)
        videoin_set_format(&m->video, format);
    videoin_set_signal(&m->video, signal ? signal : &none);
    pthread_mutex_unlock(&m->lock);
}

/* Gives the block itself, not a copy, and does not take the lock. */
struct videoin *merlinfpga_video(struct merlinfpga *m)
{
    return &m->video;
}

/* For callers that hold the lock, such as the picture's start. A register the model does not know
   gives 0 here, without a fault. */
uint8_t merlinfpga_reg_held(struct merlinfpga *m, uint8_t reg)
{
    return videoin_has(reg) ? videoin_reg(&m->video, reg) : m->fregs[reg];
}

uint8_t merlinfpga_reg(struct merlinfpga *m, uint8_t reg)
{
    uint8_t v;

    pthread_mutex_lock(&m->lock);
    v = merlinfpga_reg_held(m, reg);
    pthread_mutex_unlock(&m->lock);
    return v;
}

/* Counts of the registers outside the input block start again at a reset. */
long merlinfpga_reg_writes(struct merlinfpga *m, uint8_t reg)
{
    long v;

    pthread_mutex_lock(&m->lock);
    v = videoin_has(reg) ? m->video.writes[reg] : m->fwrites[reg];
    pthread_mutex_unlock(&m->lock);
    return v;
}

/* Gives what a BAR read would, without its fault reports: a gap below REGS_END reads 0, and an
   offset outside both the registers and the memory aborts. */
uint32_t merlinfpga_word(struct merlinfpga *m, uint32_t offset)
{
    uint32_t v;

    pthread_mutex_lock(&m->lock);
    if (offset == R_EVENT_STATE)
        v = m->events;
    else if (offset == R_RUN)
        v = m->running ? RUNNING : 0;
    else if (offset >= MEMORY && offset < MERLINFPGA_BAR0_SIZE)
        v = m->memory[(offset - MEMORY) / 4];
    else if (offset < REGS_END)
        v = m->regs[offset / 4];
    else
        abort();
    pthread_mutex_unlock(&m->lock);
    return v;
}

/* Taken from the event bits, so it can be ahead of what opt.irq has been told. */
int merlinfpga_irq_level(struct merlinfpga *m)
{
    return (merlinfpga_word(m, R_EVENT_STATE) & EV_IRQ) != 0;
}

int merlinfpga_edid_bridge(struct merlinfpga *m)
{
    return (merlinfpga_reg(m, F_EDID) & EDID_BRIDGE) != 0;
}

void merlinfpga_get_stats(struct merlinfpga *m, struct merlinfpga_stats *out)
{
    pthread_mutex_lock(&m->lock);
    *out = m->stats;
    pthread_mutex_unlock(&m->lock);
}

/* Applies from the next segment that starts; one already scheduled keeps its time. */
void merlinfpga_set_segment_time(struct merlinfpga *m, int64_t ns)
{
    pthread_mutex_lock(&m->lock);
    m->segment_ns = ns;
    pthread_mutex_unlock(&m->lock);
}

/* The word waits for the next segment whose table moves without error. 0 withdraws it. */
void merlinfpga_fail_next(struct merlinfpga *m, uint32_t word)
{
    pthread_mutex_lock(&m->lock);
    m->fail_word = word;
    pthread_mutex_unlock(&m->lock);
}

/* Switching it off does not revive a segment that began while it was on; that run needs a HALT. */
void merlinfpga_hang(struct merlinfpga *m, int on)
{
    pthread_mutex_lock(&m->lock);
    m->hang = on;
    pthread_mutex_unlock(&m->lock);
}

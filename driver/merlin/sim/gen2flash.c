/* The Gen2 configuration flash and port (see gen2flash.h). */
#include "gen2flash.h"
#include "gen2fpga.h"

#include <ksim/sim.h>

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

/* The four data words sit at 0x0D0 to 0x0DC, one per data line, so the handlers index them by
   (offset - R_DATA0) / 4: 0x0D8 is word 2. */
#define R_CONTROL 0x0CC
#define R_DATA0 0x0D0
#define R_SELECT 0x0E0
#define R_DRIVE 0x0E4
#define R_ICAP 0x0F0

#define CLOCKS 32
#define TRANSFER_NS 640 /* 32 clocks at 50 MHz */
/* Sector and page sizes must stay powers of two: addresses are aligned and wrapped with SECTOR - 1
   and PAGE - 1. */
#define SECTOR 0x10000u
#define PAGE 256u
#define MAX_IN 64
#define OPS_KEPT 256

#define SR_WIP 0x01
#define SR_WEL 0x02
#define VCR_QUAD_OFF 0x80

/* configuration packet words */
#define ICAP_DUMMY 0xFFFFFFFFu
#define ICAP_SYNC 0x5599AA66u
#define ICAP_NOOP 0x04000000u
#define ICAP_WRITE_TIMER 0x0C400480u
#define ICAP_WRITE_WBSTAR 0x0C400080u
#define ICAP_WRITE_CMD 0x0C000180u
/* Bits are reversed within each byte, as on the port: command 0x0F arrives as 0xF0, and 0x0D as
   0xB0. */
#define ICAP_CMD_IPROG 0x000000F0u
#define ICAP_CMD_DESYNC 0x000000B0u

enum icap_state { ICAP_IDLE, ICAP_SYNCED, ICAP_TIMER, ICAP_WBSTAR, ICAP_CMD };

struct gen2flash {
    /* Held by the port handlers and the public accessors; the static helpers that touch the state
       run with it already taken. */
    pthread_mutex_t lock;
    struct gen2flash_options o;
    uint8_t *data;
    /* The current protocol; o.quad only gives the one it starts in. */
    int quad;
    int wel;
    /* Virtual time at which the running erase or program ends. Nothing clears it: the flash is
       idle once the clock gets there. */
    int64_t busy_until;
    /* the controller */
    uint32_t words[4], select, drive;
    int64_t transfer_until;
    int jammed;
    /* the command while selected */
    int selected;
    unsigned bits;   /* of the byte being shifted */
    uint8_t shift;
    uint8_t in[MAX_IN];
    /* Goes on counting past MAX_IN although the bytes are no longer stored, so an overlong command
       can be told from a full one. */
    unsigned count;  /* whole bytes in */
    int output;      /* the flash drives from the next byte on */
    uint8_t out_byte;
    unsigned out_index;
    /* the configuration port */
    enum icap_state icap;
    int timer_written;
    uint32_t timer;
    struct gen2flash_stats stats;
    struct gen2flash_op ops[OPS_KEPT];
    /* Counts every erase and program, including those past OPS_KEPT that are not recorded. */
    long op_count;
};

/* Copies the options and fills in defaults for zero fields; the memory starts erased (0xFF).
   Running out of memory aborts, so the result is never NULL. The size has to be a power of two
   because address_of masks with size - 1. */
struct gen2flash *gen2flash_new(const struct gen2flash_options *options)
{
    struct gen2flash *f = calloc(1, sizeof(*f));

    if (!f)
        abort();
    pthread_mutex_init(&f->lock, NULL);
    f->o = *options;
    if (!f->o.size)
        f->o.size = 16u << 20;
    if (!f->o.id[0] && !f->o.id[1] && !f->o.id[2]) {
        f->o.id[0] = 0x20;
        f->o.id[1] = 0xBA;
        f->o.id[2] = 0x18;
    }
    if (!f->o.erase_ns)
        f->o.erase_ns = 20000000;
    if (!f->o.program_ns)
        f->o.program_ns = 20000;
    f->data = malloc(f->o.size);
    if (!f->data)
        abort();
    memset(f->data, 0xFF, f->o.size);
    f->quad = f->o.quad;
    return f;
}

void gen2flash_free(struct gen2flash *f)
{
    if (!f)
        return;
    free(f->data);
    pthread_mutex_destroy(&f->lock);
    free(f);
}

static int busy(const struct gen2flash *f)
{
    return ksim_clock_ns() < f->busy_until;
}

static uint8_t status(const struct gen2flash *f)
{
    return (uint8_t)((busy(f) ? SR_WIP : 0) | (f->wel ? SR_WEL : 0));
}

/* Bytes 1 to 3 of the command, most significant first, wrapped to the flash size: with 8 MB,
   0x900000 becomes 0x100000. */
static uint32_t address_of(const struct gen2flash *f)
{
    return ((uint32_t)f->in[1] << 16 | (uint32_t)f->in[2] << 8 | f->in[3]) & (f->o.size - 1);
}

static void log_op(struct gen2flash *f, char kind, uint32_t address)
{
    if (f->op_count < OPS_KEPT)
        f->ops[f->op_count] = (struct gen2flash_op){ kind, address };
    f->op_count++;
}

/* ---- the flash, a byte at a time */

static uint8_t next_output(struct gen2flash *f)
{
    uint8_t v = 0;

    switch (f->in[0]) {
    case 0x05:
        /* Worked out afresh for each byte, so a reader that keeps the chip selected sees the
           status change. */
        v = status(f);
        break;
    case 0x9F:
    case 0xAF:
        v = f->out_index < 3 ? f->o.id[f->out_index] : 0;
        break;
    }
    f->out_index++;
    return v;
}

/* Only the first byte is acted on here, as the command; the rest are stored until deselect runs
   it. A read command has its first answer byte prepared at once, because the flash drives it on
   the very next clock. */
static void byte_in(struct gen2flash *f, uint8_t b)
{
    if (f->count < MAX_IN)
        f->in[f->count] = b;
    f->count++;
    if (f->count != 1)
        return;
    if (b != 0xFF && b != 0x05 && busy(f))
        ksim_model_fault("Gen2 flash: command %02X while busy", b);
    if (b == 0x05 || b == 0x9F || b == 0xAF) {
        f->output = 1;
        f->out_index = 0;
        f->out_byte = next_output(f);
    }
}

/* Runs the collected command. It is called for each released clock and at the end of a transfer,
   and the selected flag lets only the first call after a selection act. A wrong length returns
   before the write enable latch is looked at, so the latch survives it. */
static void deselect(struct gen2flash *f)
{
    uint8_t cmd = f->in[0];
    uint32_t address;

    if (!f->selected)
        return;
    f->selected = 0;
    /* a command runs only when released on a byte boundary */
    if (!f->count || f->bits || f->output || busy(f))
        return;
    switch (cmd) {
    case 0x06:
        if (f->count == 1)
            f->wel = 1;
        return;
    case 0x04:
        if (f->count == 1)
            f->wel = 0;
        return;
    case 0x61:
    case 0xD8:
    case 0x02:
        break;
    default:
        return;
    }
    if ((cmd == 0x61 && f->count != 2) || (cmd == 0xD8 && f->count != 4) ||
        (cmd == 0x02 && (f->count < 5 || f->count > MAX_IN)))
        return;
    if (!f->wel) {
        f->stats.ignored++;
        return;
    }
    /* The latch is used up even when the address check below refuses the command, so each erase,
       program or configuration write needs its own 06. */
    f->wel = 0;
    if (cmd == 0x61) {
        /* Takes effect from the next selection: 0x7F turns quad on, 0xFF turns it off. */
        f->quad = !(f->in[1] & VCR_QUAD_OFF);
        f->stats.config_writes++;
        return;
    }
    address = address_of(f);
    if (address < GEN2FLASH_IMAGE_BASE) {
        ksim_model_fault("Gen2 flash: %s at 0x%06X, below the image at 0x%06X",
                         cmd == 0xD8 ? "sector erase" : "page program", address, GEN2FLASH_IMAGE_BASE);
        return;
    }
    if (cmd == 0xD8) {
        /* The boundary is itself sector aligned, so rounding down an address that passed the check
           cannot reach below it. The contents change at once; only the busy time runs on the
           clock. */
        memset(f->data + (address & ~(SECTOR - 1)), 0xFF, SECTOR);
        f->stats.erases++;
        log_op(f, 'E', address);
        f->busy_until = ksim_clock_ns() + f->o.erase_ns;
        return;
    }
    for (unsigned i = 0; i + 4 < f->count; i++) {
        /* Wraps inside the page: four bytes programmed at 0x4000FE land at 0x4000FE, 0x4000FF,
           0x400000 and 0x400001. */
        uint32_t at = (address & ~(PAGE - 1)) | ((address + i) & (PAGE - 1));
        /* Programming can only clear bits: 0xF0 programmed with 0x3C leaves 0x30. Only an erase
           sets them again. */
        f->data[at] &= f->in[4 + i];
    }
    f->stats.programs++;
    f->stats.programmed += f->count - 4;
    log_op(f, 'P', address);
    f->busy_until = ksim_clock_ns() + f->o.program_ns;
}

static void select_flash(struct gen2flash *f)
{
    f->selected = 1;
    f->bits = 0;
    f->shift = 0;
    f->count = 0;
    f->output = 0;
    memset(f->in, 0, sizeof f->in);
}

/* One clock with the chip selected: what the flash drives on the lines
 * (bits of *mask) before it samples them. */
static uint8_t flash_drives(struct gen2flash *f, uint8_t *mask)
{
    if (!f->output) {
        *mask = 0;
        return 0;
    }
    if (f->quad) {
        *mask = 0xF;
        return f->bits == 0 ? (uint8_t)(f->out_byte >> 4) : (uint8_t)(f->out_byte & 0xF);
    }
    *mask = 0x2; /* DQ1 */
    /* Most significant bit first, moved to DQ1: for 0x20 the third clock (bits = 2) gives 0x2, the
       others 0. */
    return (uint8_t)(((f->out_byte >> (7 - f->bits)) & 1) << 1);
}

/* The protocol changes only in deselect, so per_byte holds for a whole selection. While the flash
   answers, the lines are ignored and the clocks only step through the output bytes. */
static void flash_clock(struct gen2flash *f, uint8_t lines)
{
    unsigned per_byte = f->quad ? 2 : 8;

    if (f->output) {
        if (++f->bits == per_byte) {
            f->bits = 0;
            f->out_byte = next_output(f);
        }
        return;
    }
    f->shift = f->quad ? (uint8_t)(f->shift << 4 | (lines & 0xF)) : (uint8_t)(f->shift << 1 | (lines & 1));
    if (++f->bits == per_byte) {
        f->bits = 0;
        byte_in(f, f->shift);
        f->shift = 0;
    }
}

/* ---- the controller */

static void transfer(struct gen2flash *f)
{
    uint32_t back[4];

    /* Results go to a copy, so clocks the controller drives read back what was sent and the others
       what was on the lines. */
    memcpy(back, f->words, sizeof back);
    for (int k = 0; k < CLOCKS; k++) {
        uint32_t bit = 1u << (31 - k);
        int selected = !(f->select & bit), driven = (f->drive & bit) != 0;
        uint8_t mask = 0, out = 0, lines = 0;

        if (!selected) {
            /* A released clock ends one command and lets another follow in the same transfer, such
               as 06, one released clock, then the next command. */
            deselect(f);
        } else {
            if (!f->selected)
                select_flash(f);
            out = flash_drives(f, &mask);
            if (driven && mask)
                ksim_model_fault("Gen2 flash: the controller and the flash both drive clock %d", k);
        }
        for (int j = 0; j < 4; j++) {
            /* The controller's level wins, then the flash's, and a line nobody drives reads 1. */
            int level = driven ? (f->words[j] & bit) != 0 : (mask & (1u << j)) ? (out >> j) & 1 : 1;
            if (level)
                lines |= (uint8_t)(1u << j);
            if (!driven) {
                if (level)
                    back[j] |= bit;
                else
                    back[j] &= ~bit;
            }
        }
        if (selected)
            flash_clock(f, lines);
    }
    /* The chip select never stays low between transfers, so a command and its answer must fit in
       32 clocks: 9F and three id bytes on one line take exactly 8 + 24. A page program needs at
       least five bytes, which only quad mode fits. */
    deselect(f);
    memcpy(f->words, back, sizeof back);
    /* The whole transfer has already run; only the busy bit lasts on the virtual clock. When
       jammed, the end time is never reached. */
    f->transfer_until = f->jammed ? INT64_MAX : ksim_clock_ns() + TRANSFER_NS;
}

static int controller_busy(const struct gen2flash *f)
{
    return ksim_clock_ns() < f->transfer_until;
}

void gen2flash_jam(struct gen2flash *f)
{
    pthread_mutex_lock(&f->lock);
    f->jammed = 1;
    pthread_mutex_unlock(&f->lock);
}

/* ---- the configuration port */

static void reload(struct gen2flash *f, struct gen2fpga *g)
{
    int design = 0;

    f->stats.reconfigures++;
    /* Any byte other than 0xFF in the first 4096 of the image counts as a design; its contents are
       not checked. */
    for (uint32_t i = 0; i < 4096 && GEN2FLASH_IMAGE_BASE + i < f->o.size; i++)
        if (f->data[GEN2FLASH_IMAGE_BASE + i] != 0xFF)
            design = 1;
    if (design && f->o.design_version)
        gen2fpga_set_version_held(g, f->o.design_version);
}

/* Takes one word per call; a write header makes the next word its value, then the state returns to
   synced. Sync, TIMER header, 0, CMD header, DESYNC counts one watchdog_offs. */
static void icap_word(struct gen2flash *f, struct gen2fpga *g, uint32_t v)
{
    switch (f->icap) {
    case ICAP_IDLE:
        if (v == ICAP_SYNC) {
            f->icap = ICAP_SYNCED;
            f->timer_written = 0;
        } else if (v != ICAP_DUMMY && v != ICAP_NOOP) {
            ksim_model_fault("Gen2 configuration port: word %08X before the sync word", v);
        }
        return;
    case ICAP_SYNCED:
        if (v == ICAP_WRITE_TIMER)
            f->icap = ICAP_TIMER;
        else if (v == ICAP_WRITE_WBSTAR)
            f->icap = ICAP_WBSTAR;
        else if (v == ICAP_WRITE_CMD)
            f->icap = ICAP_CMD;
        else if (v != ICAP_NOOP)
            ksim_model_fault("Gen2 configuration port: word %08X", v);
        return;
    case ICAP_TIMER:
        f->timer = v;
        f->timer_written = 1;
        f->icap = ICAP_SYNCED;
        return;
    case ICAP_WBSTAR:
        /* The address is dropped: a reload looks at GEN2FLASH_IMAGE_BASE whatever was written. */
        f->icap = ICAP_SYNCED;
        return;
    case ICAP_CMD:
        f->icap = ICAP_SYNCED;
        if (v == ICAP_CMD_IPROG) {
            reload(f, g);
        } else if (v == ICAP_CMD_DESYNC) {
            /* Counted only at DESYNC, so a sequence left unfinished does not count as switching
               the watchdog off. */
            if (f->timer_written && f->timer == 0)
                f->stats.watchdog_offs++;
            f->icap = ICAP_IDLE;
        } else {
            ksim_model_fault("Gen2 configuration port: command %08X", v);
        }
        return;
    }
}

/* ---- the FPGA's registers */

static uint32_t port_read(void *ctx, struct gen2fpga *g, uint32_t offset)
{
    struct gen2flash *f = ctx;
    uint32_t v = 0;

    pthread_mutex_lock(&f->lock);
    if (offset == R_CONTROL) {
        v = controller_busy(f) ? 1 : 0;
    } else if (offset >= R_DATA0 && offset < R_SELECT) {
        if (controller_busy(f))
            ksim_model_fault("Gen2 flash controller: data read while busy");
        v = f->words[(offset - R_DATA0) / 4];
    } else if (offset == R_SELECT) {
        v = f->select;
    } else if (offset == R_DRIVE) {
        v = f->drive;
    } else {
        ksim_model_fault("Gen2 configuration port read");
    }
    pthread_mutex_unlock(&f->lock);
    return v;
}

static void port_write(void *ctx, struct gen2fpga *g, uint32_t offset, uint32_t value)
{
    struct gen2flash *f = ctx;

    pthread_mutex_lock(&f->lock);
    /* Tested before the busy check, because the configuration port works independently of a
       running transfer. */
    if (offset == R_ICAP) {
        icap_word(f, g, value);
    } else if (controller_busy(f)) {
        ksim_model_fault("Gen2 flash controller: write of %08X to 0x%03X while busy", value, offset);
    } else if (offset == R_CONTROL) {
        if (value & 1)
            transfer(f);
    } else if (offset >= R_DATA0 && offset < R_SELECT) {
        f->words[(offset - R_DATA0) / 4] = value;
    } else if (offset == R_SELECT) {
        f->select = value;
    } else {
        f->drive = value;
    }
    pthread_mutex_unlock(&f->lock);
}

static const struct gen2fpga_port port_ops = { port_read, port_write };

void gen2flash_attach(struct gen2flash *f, struct gen2fpga *g)
{
    gen2fpga_set_port(g, &port_ops, f);
}

/* Reads the memory directly, without commands or virtual time; bytes past the end come back as
   0xFF. */
void gen2flash_read(struct gen2flash *f, uint32_t address, uint8_t *out, size_t n)
{
    pthread_mutex_lock(&f->lock);
    for (size_t i = 0; i < n; i++)
        out[i] = address + i < f->o.size ? f->data[address + i] : 0xFF;
    pthread_mutex_unlock(&f->lock);
}

void gen2flash_get_stats(struct gen2flash *f, struct gen2flash_stats *out)
{
    pthread_mutex_lock(&f->lock);
    *out = f->stats;
    out->quad = f->quad;
    pthread_mutex_unlock(&f->lock);
}

/* Returns the total, which can exceed both max and the OPS_KEPT entries recorded, so a caller must
   not take it as the number of entries filled in. */
long gen2flash_ops(struct gen2flash *f, struct gen2flash_op *out, long max)
{
    pthread_mutex_lock(&f->lock);
    long n = f->op_count;
    for (long i = 0; i < max && i < n && i < OPS_KEPT; i++)
        out[i] = f->ops[i];
    pthread_mutex_unlock(&f->lock);
    return n;
}

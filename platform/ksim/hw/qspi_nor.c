/* The quad-SPI NOR flash. */
#include <ksim/hw/spi.h>
#include <ksim/sim.h>

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

/* Models the flash as a state machine fed one byte at a time. Select resets the transaction, xfer
   moves it through the phases its command byte chose, and deselect carries out a program, erase or
   status write if write enable is set. The array changes at deselect, before the busy time starts;
   the busy bit then stays set until the done event runs operation_done. One lock guards this
   state, but ksim_qspi_nor_data hands out the array without it. */
#define SR1_WIP 0x01
#define SR1_WEL 0x02
#define SR2_QE 0x02
#define PAGE 256u

/* A read with a dummy byte passes through command, address, dummy and data; other commands skip
   some of these. In P_DONE further bytes are ignored on any number of lanes. */
enum phase { P_COMMAND, P_ADDRESS, P_DUMMY, P_DATA, P_STATUS_DATA, P_DONE };

struct ksim_qspi_nor {
    pthread_mutex_t lock;
    struct ksim_qspi_nor_params p;
    uint8_t *data;
    uint8_t sr1, sr2;
    int selected;
    /* the command in progress */
    uint8_t cmd;
    enum phase phase;
    unsigned count; /* bytes of the phase so far */
    uint32_t addr;
    int data_lanes;
    uint8_t *page_buf;
    /* Marks the offsets of page_buf written in this selection. Clearing the marks at select is
       enough, as a stale page_buf byte is set to 0xff on its first write. */
    int page_touched[PAGE];
    uint8_t status_in[2];
    /* what runs at deselection */
    struct ksim_event *done;
    struct ksim_qspi_nor_counts counts;
};

/* Runs as the event callback and takes the lock itself. It drops the write enable latch together
   with busy, so each program, erase or status write needs a new 06 command. */
static void operation_done(void *ctx)
{
    struct ksim_qspi_nor *n = ctx;
    pthread_mutex_lock(&n->lock);
    n->sr1 &= (uint8_t)~(SR1_WIP | SR1_WEL);
    pthread_mutex_unlock(&n->lock);
}

struct ksim_qspi_nor *ksim_qspi_nor_new(const struct ksim_qspi_nor_params *params)
{
    struct ksim_qspi_nor *n = calloc(1, sizeof(*n));
    if (!n)
        abort();
    pthread_mutex_init(&n->lock, NULL);
    n->p = *params;
    /* A zero time is replaced here, which lets deselect use busy_ns of 0 to mean that no operation
       was started. */
    if (!n->p.page_program_ns)
        n->p.page_program_ns = 700000;
    if (!n->p.sector_erase_ns)
        n->p.sector_erase_ns = 45000000;
    if (!n->p.block_erase_ns)
        n->p.block_erase_ns = 150000000;
    if (!n->p.chip_erase_ns)
        n->p.chip_erase_ns = 10000000000LL;
    if (!n->p.status_write_ns)
        n->p.status_write_ns = 10000000;
    n->data = malloc(n->p.size);
    n->page_buf = malloc(PAGE);
    if (!n->data || !n->page_buf)
        abort();
    /* Erased flash reads as ones, and programming can only clear bits from there. */
    memset(n->data, 0xff, n->p.size);
    n->done = ksim_event_new(operation_done, n);
    return n;
}

void ksim_qspi_nor_free(struct ksim_qspi_nor *n)
{
    if (!n)
        return;
    /* The event goes first because its callback uses the lock and the structure freed below. */
    ksim_event_free(n->done);
    free(n->data);
    free(n->page_buf);
    pthread_mutex_destroy(&n->lock);
    free(n);
}

void ksim_qspi_nor_select(struct ksim_qspi_nor *n)
{
    pthread_mutex_lock(&n->lock);
    n->selected = 1;
    n->phase = P_COMMAND;
    n->count = 0;
    n->addr = 0;
    memset(n->page_touched, 0, sizeof n->page_touched);
    pthread_mutex_unlock(&n->lock);
}

static int is_quad(uint8_t cmd)
{
    return cmd == 0x6B || cmd == 0x32;
}

/* After the command byte: what follows it. */
static int begin_command(struct ksim_qspi_nor *n, uint8_t cmd)
{
    /* The status reads stay allowed while busy, since a driver polls them to see the operation
       end. */
    if ((n->sr1 & SR1_WIP) && cmd != 0x05 && cmd != 0x35) {
        ksim_model_fault("QSPI flash: command %02X while busy", cmd);
        return -1;
    }
    if (is_quad(cmd) && !(n->sr2 & SR2_QE)) {
        ksim_model_fault("QSPI flash: quad command %02X without quad enable", cmd);
        return -1;
    }
    n->cmd = cmd;
    n->count = 0;
    /* Applies to the data phase only; xfer expects the command, address and dummy bytes on one
       lane even for quad commands. */
    n->data_lanes = is_quad(cmd) ? 4 : 1;
    switch (cmd) {
    case 0x06:
        /* The latch changes with the command byte itself, not at deselection. */
        n->sr1 |= SR1_WEL;
        n->phase = P_DONE;
        break;
    case 0x04:
        n->sr1 &= (uint8_t)~SR1_WEL;
        n->phase = P_DONE;
        break;
    case 0x05:
    case 0x35:
    case 0x9F:
        n->phase = P_DATA;
        break;
    case 0x01:
        n->phase = P_STATUS_DATA;
        break;
    case 0x03:
    case 0x0B:
    case 0x6B:
    case 0x02:
    case 0x32:
    case 0x20:
    case 0xD8:
        n->phase = P_ADDRESS;
        break;
    case 0xC7:
    case 0x60:
        n->phase = P_DONE;
        break;
    default:
        ksim_model_fault("QSPI flash: unknown command %02X", cmd);
        return -1;
    }
    return 0;
}

uint8_t ksim_qspi_nor_xfer(struct ksim_qspi_nor *n, uint8_t out, int lanes)
{
    uint8_t in = 0xff;
    pthread_mutex_lock(&n->lock);
    if (!n->selected) {
        ksim_model_fault("QSPI flash: transfer while not selected");
        goto out;
    }
    /* For 6B the dummy byte is thus wanted on one lane and the bytes after it on four. */
    int want = n->phase == P_DATA ? n->data_lanes : 1;
    if (n->phase != P_DONE && lanes != want) {
        ksim_model_fault("QSPI flash: command %02X phase %d on %d lanes, not %d", n->cmd, n->phase, lanes, want);
        n->phase = P_DONE;
        goto out;
    }
    switch (n->phase) {
    case P_COMMAND:
        if (begin_command(n, out))
            n->phase = P_DONE;
        break;
    case P_ADDRESS:
        /* Address bytes come most significant first. The mask keeps the address inside the array:
           with a 1 MB flash, 12 34 56 gives 0x23456. */
        n->addr = (n->addr << 8 | out) & (n->p.size - 1);
        if (++n->count == 3) {
            n->count = 0;
            /* The erases carry no data, so their address ends the command; 03, 02 and 32 go
               straight on to data. */
            if (n->cmd == 0x0B || n->cmd == 0x6B)
                n->phase = P_DUMMY;
            else if (n->cmd == 0x20 || n->cmd == 0xD8)
                n->phase = P_DONE;
            else
                n->phase = P_DATA;
        }
        break;
    case P_DUMMY:
        n->phase = P_DATA;
        break;
    case P_STATUS_DATA:
        /* Bytes after the second are dropped, as there are two status registers. */
        if (n->count < 2)
            n->status_in[n->count++] = out;
        break;
    case P_DATA:
        switch (n->cmd) {
        /* The register is read afresh for each byte, so one selection can poll it repeatedly. */
        case 0x05:
            in = n->sr1;
            break;
        case 0x35:
            in = n->sr2;
            break;
        /* The command byte set count to 0, so it indexes the id from its first byte; reads past
           the third give 0. */
        case 0x9F:
            in = n->count < 3 ? n->p.id[n->count] : 0;
            n->count++;
            break;
        case 0x03:
        case 0x0B:
        case 0x6B:
            in = n->data[n->addr];
            /* A read runs on across pages and wraps from the end of the array to address 0. */
            n->addr = (n->addr + 1) & (n->p.size - 1);
            break;
        case 0x02:
        case 0x32: {
            unsigned at = n->addr & (PAGE - 1);
            /* Bytes beyond a page wrap to its start, as the chip's page latch does. */
            if (!n->page_touched[at])
                n->page_buf[at] = 0xff;
            /* A byte sent twice to one offset, after a wrap, keeps only the bits that were set
               both times. */
            n->page_buf[at] &= out;
            n->page_touched[at] = 1;
            /* Only the low eight bits advance: from 0x1FE the bytes land at 0x1FE, 0x1FF and then
               0x100. The page base stays right for deselect, which derives it from addr. */
            n->addr = (n->addr & ~(PAGE - 1)) | ((n->addr + 1) & (PAGE - 1));
            n->count++;
            break;
        }
        }
        break;
    case P_DONE:
        break;
    }
out:
    pthread_mutex_unlock(&n->lock);
    return in;
}

void ksim_qspi_nor_deselect(struct ksim_qspi_nor *n)
{
    int64_t busy_ns = 0;
    pthread_mutex_lock(&n->lock);
    if (!n->selected)
        goto out;
    n->selected = 0;
    int writes = n->cmd == 0x02 || n->cmd == 0x32 || n->cmd == 0x20 || n->cmd == 0xD8 || n->cmd == 0xC7 ||
                 n->cmd == 0x60 || n->cmd == 0x01;
    int complete = n->phase == P_DONE || n->phase == P_DATA || n->phase == P_STATUS_DATA;
    /* An address cut short leaves the phase at P_ADDRESS and changes nothing, and neither does a
       program or status write without a data byte. These are not counted as ignored. */
    if (!writes || !complete || (n->cmd == 0x01 && n->count == 0) || ((n->cmd == 0x02 || n->cmd == 0x32) && !n->count))
        goto out;
    if (!(n->sr1 & SR1_WEL)) {
        n->counts.ignored++;
        goto out;
    }
    switch (n->cmd) {
    case 0x02:
    case 0x32: {
        uint32_t base = n->addr & ~(PAGE - 1);
        /* Untouched bytes keep their contents. Programming ANDs, so 0x3C written over 0xF0 leaves
           0x30. */
        for (unsigned i = 0; i < PAGE; i++)
            if (n->page_touched[i])
                n->data[base + i] &= n->page_buf[i];
        n->counts.programs++;
        busy_ns = n->p.page_program_ns;
        break;
    }
    case 0x20:
    case 0xD8: {
        uint32_t len = n->cmd == 0x20 ? 4096u : 65536u;
        /* Both lengths are powers of two, so the mask below still aligns after the cap. A sector
           erase at 0x12345 clears 0x12000 to 0x12FFF. */
        if (len > n->p.size)
            len = n->p.size;
        memset(n->data + (n->addr & ~(len - 1)), 0xff, len);
        n->counts.erases++;
        busy_ns = n->cmd == 0x20 ? n->p.sector_erase_ns : n->p.block_erase_ns;
        break;
    }
    case 0xC7:
    case 0x60:
        memset(n->data, 0xff, n->p.size);
        n->counts.erases++;
        busy_ns = n->p.chip_erase_ns;
        break;
    case 0x01:
        /* The two low bits are the flash's own and are kept; writing 0xFF with the latch set gives
           0xFE here. A one-byte write leaves status 2, and with it quad enable, as it was. */
        n->sr1 = (uint8_t)((n->sr1 & (SR1_WIP | SR1_WEL)) | (n->status_in[0] & 0xfc));
        if (n->count > 1)
            n->sr2 = n->status_in[1];
        busy_ns = n->p.status_write_ns;
        break;
    }
    n->sr1 |= SR1_WIP;
out:
    pthread_mutex_unlock(&n->lock);
    /* Scheduled after the unlock, as operation_done takes the same lock. */
    if (busy_ns)
        ksim_event_schedule_in(n->done, busy_ns);
}

/* This is the array itself, not a copy. Access through it bypasses the command checks and the
   counts, and the pointer ends with ksim_qspi_nor_free. */
uint8_t *ksim_qspi_nor_data(struct ksim_qspi_nor *n)
{
    return n->data;
}

uint8_t ksim_qspi_nor_status(struct ksim_qspi_nor *n, int which)
{
    pthread_mutex_lock(&n->lock);
    uint8_t v = which == 2 ? n->sr2 : n->sr1;
    pthread_mutex_unlock(&n->lock);
    return v;
}

int ksim_qspi_nor_busy(struct ksim_qspi_nor *n)
{
    return (ksim_qspi_nor_status(n, 1) & SR1_WIP) != 0;
}

void ksim_qspi_nor_get_counts(struct ksim_qspi_nor *n, struct ksim_qspi_nor_counts *out)
{
    pthread_mutex_lock(&n->lock);
    *out = n->counts;
    pthread_mutex_unlock(&n->lock);
}

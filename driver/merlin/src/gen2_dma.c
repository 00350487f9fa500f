/* The Gen2 FPGA's DMA engine: the context with its scatter-gather table,
 * the data waiters that sleep until an input has data, starting, stopping
 * and watching a transfer, the frame double buffering, the image format,
 * the audio page rings and the completion path from the deferred interrupt
 * handler to the waiting caller. */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <merlin/board.h>
#include <merlin/dma.h>
#include <merlin/fpga.h>
#include <merlin/gen2.h>
#include <merlin/log.h>
#include <merlin/merlin.h>
#include <merlin/os.h>

/* Driver-side states that harrier2_fpga_dma_status derives from the status register's bits; a
   caller sees one of them even when several bits are set. */
#define DMA_STATE_IDLE 0
#define DMA_STATE_DONE 1
#define DMA_STATE_RUNNING 2
#define DMA_STATE_ERROR 16

/* Compared in weaves() with the low 16 bits of a format word, so whatever the upper half carries
   does not affect the match. */
#define FORMAT_YV12 0x200
#define FORMAT_I420 0xA00

static const struct fpga_dma_context_ops gen2_dma_ops = {
    .MERLIN_DELETE_SLOT = harrier2_fpga_delete,
};

static const struct grab_io_waiter_ops data_waiter_ops = {
    .wait = harrier2_data_waiter_wait,
    .free = harrier2_data_waiter_free,
};

static struct os_pci_bar *bar_of(struct fpga_dma_context *context)
{
    return gen2_ext_of(context->board)->bar0;
}

static u32 rd(struct fpga_dma_context *context, u32 offset)
{
    return os_pci_readl(bar_of(context), offset);
}

static void wr(struct fpga_dma_context *context, u32 offset, u32 value)
{
    os_pci_writel(bar_of(context), offset, value);
}

/* Stores byte by byte, so the table has the same layout on a CPU of either byte order and p needs
   no alignment. 0x12345678 becomes 78 56 34 12. */
static void put_le32(u8 *p, u32 v)
{
    p[0] = (u8)v;
    p[1] = (u8)(v >> 8);
    p[2] = (u8)(v >> 16);
    p[3] = (u8)(v >> 24);
}

static u32 get_le32(const u8 *p)
{
    return p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}

/* Valid only for a grabber embedded as base in a struct gen2_agrabber; container_of does pointer
   arithmetic and cannot detect another kind. */
static struct gen2_agrabber *audio_of(struct agrabber *grabber)
{
    return container_of(grabber, struct gen2_agrabber, base);
}

const struct gen2_audio_engine *gen2_agrabber_engine(struct agrabber *grabber)
{
    return container_of(grabber->desc, struct gen2_agrabber_desc, base)->engine;
}

/* ---- the context */

struct fpga_dma_context *gen2_fpga_context(struct board *board)
{
    /* Zeroed memory matters here: the waiter list starts empty, and the table is NULL with zero
       pages, so the first reserve allocates one. */
    struct fpga_dma_context *context = kzalloc(sizeof(*context), GFP_KERNEL);

    if (!context)
        return NULL;
    context->lock = os_spinlock_create();
    if (!context->lock) {
        kfree(context);
        return NULL;
    }
    context->ops = &gen2_dma_ops;
    context->board = board;
    return context;
}

/* Waiters may outlive the context. They are detached, not freed, and their owner is cleared so
   that a later wait or free skips the context and its lock. Freeing a waiter remains the job of
   whoever holds it. */
void harrier2_fpga_delete(struct fpga_dma_context *context)
{
    struct data_waiter *w, *next;

    os_spinlock_lock(context->lock);
    for (w = context->waiters; w; w = next) {
        next = w->next;
        w->owner = NULL;
        w->prev = w->next = NULL;
    }
    context->waiters = NULL;
    os_spinlock_unlock(context->lock);
    dma_memory_free(context->table);
    os_spinlock_delete(context->lock);
    kfree(context);
}

void fpga_dma_context_delete(struct fpga_dma_context *context)
{
    if (context && context->ops && context->ops->MERLIN_DELETE_SLOT)
        context->ops->MERLIN_DELETE_SLOT(context);
}

/* The caller must hold context->lock, because this is a read-modify-write. Bits in both set and
   clear end up set, since the OR comes last: old 0x5 with set 0x2 and clear 0x1 gives 0x6. An
   unchanged value is not written. The return value is the register as it was before. */
u32 gen2_fpga_irq_enable_update_locked(struct fpga_dma_context *context, u32 set, u32 clear)
{
    u32 old = rd(context, GEN2_IRQ_ENABLE), value = (old & ~clear) | set;

    if (value != old)
        wr(context, GEN2_IRQ_ENABLE, value);
    return old;
}

u32 gen2_fpga_irq_enable_update(struct fpga_dma_context *context, u32 set, u32 clear)
{
    u32 old;

    os_spinlock_lock(context->lock);
    old = gen2_fpga_irq_enable_update_locked(context, set, clear);
    os_spinlock_unlock(context->lock);
    return old;
}

/* ---- data waiters */

static int listed(struct fpga_dma_context *context, struct data_waiter *w)
{
    return context->waiters == w || w->prev;
}

/* Needs context->lock and a waiter that is really on the list. For an unlisted one, prev and next
   are NULL, and the else branch would set the list head to NULL, losing the other waiters. */
static void unlink_waiter(struct fpga_dma_context *context, struct data_waiter *w)
{
    if (w->prev)
        w->prev->next = w->next;
    else
        context->waiters = w->next;
    if (w->next)
        w->next->prev = w->prev;
    w->prev = w->next = NULL;
}

struct data_waiter *fpga_dma_waiter_new(struct fpga_dma_context *context, u32 ready_bit, u32 irq_bit)
{
    struct data_waiter *w;

    /* A zero mask could not match the ready register, so such a waiter would never be woken by
       harrier2_check_waiters. */
    if (!ready_bit)
        return NULL;
    w = os_mem_alloc_irqsafe(sizeof(*w));
    if (!w)
        return NULL;
    memset(w, 0, sizeof(*w));
    w->event = os_event_create(context->board);
    if (!w->event) {
        os_mem_free_irqsafe(w, sizeof(*w));
        return NULL;
    }
    w->base.ops = &data_waiter_ops;
    w->ready_bit = ready_bit;
    w->irq_bit = irq_bit;
    /* The owner is set although the waiter is not linked yet; harrier2_data_waiter_free therefore
       tests listed() before unlinking. */
    w->owner = context;
    return w;
}

/* Pushes at the head under context->lock. w->prev is left alone and must already be NULL, as it is
   after fpga_dma_waiter_new or an unlink. */
void fpga_dma_waiter_link_locked(struct fpga_dma_context *context, struct data_waiter *w)
{
    w->next = context->waiters;
    if (w->next)
        w->next->prev = w;
    context->waiters = w;
}

void fpga_dma_waiter_unlink_locked(struct fpga_dma_context *context, struct data_waiter *w)
{
    unlink_waiter(context, w);
}

struct data_waiter *harrier2_fpga_wait_for(struct fpga_dma_context *context, u32 ready_bit, u32 irq_bit)
{
    struct data_waiter *w = fpga_dma_waiter_new(context, ready_bit, irq_bit);

    if (!w)
        return NULL;
    os_spinlock_lock(context->lock);
    /* Linked first and then checked, both under the lock. Data that was there already is caught by
       this read, and data arriving later is found by harrier2_check_waiters, which needs the same
       lock. A waiter found ready here stays linked until a later check or its free. */
    fpga_dma_waiter_link_locked(context, w);
    if (rd(context, GEN2_READY) & ready_bit)
        os_event_set(w->event);
    os_spinlock_unlock(context->lock);
    return w;
}

int harrier2_data_waiter_wait(struct grab_io_waiter *waiter, int timeout_ms)
{
    struct data_waiter *w = container_of(waiter, struct data_waiter, base);
    struct fpga_dma_context *context = w->owner;
    /* Without an interrupt bit, or after the context is gone, the enable register is left alone
       and the wait depends on the event being set by other means. */
    int arm = context && w->irq_bit != GEN2_NO_IRQ;
    int rc;

    if (arm)
        gen2_fpga_irq_enable_update(context, w->irq_bit, 0);
    rc = os_event_wait(w->event, timeout_ms);
    /* A wait that failed or timed out takes its interrupt bit back, so the source does not stay
       enabled for a caller who has given up. */
    if (rc && arm)
        gen2_fpga_irq_enable_update(context, 0, w->irq_bit);
    return rc;
}

void harrier2_data_waiter_free(struct grab_io_waiter *waiter)
{
    struct data_waiter *w = container_of(waiter, struct data_waiter, base);
    struct fpga_dma_context *context = w->owner;

    if (context) {
        os_spinlock_lock(context->lock);
        /* The completion path may have unlinked this waiter already, so membership is tested under
           the lock. The event goes last, once harrier2_check_waiters can no longer reach it
           through the list. */
        if (listed(context, w))
            unlink_waiter(context, w);
        os_spinlock_unlock(context->lock);
    }
    os_event_delete(w->event);
    os_mem_free_irqsafe(w, sizeof(*w));
}

/* Call with context->lock held. The ready register is read once, and waiters whose bit is set are
   unlinked and woken. With rearm set, the result collects the interrupt bits of those still
   waiting; otherwise it is 0. */
u32 harrier2_check_waiters(struct fpga_dma_context *context, int rearm)
{
    u32 ready = rd(context, GEN2_READY), bits = 0;
    struct data_waiter *w, *next;

    for (w = context->waiters; w; w = next) {
        /* Saved before unlink_waiter clears w->next; a woken waiter may also be freed by its owner
           once the lock is released. */
        next = w->next;
        if (ready & w->ready_bit) {
            unlink_waiter(context, w);
            os_event_set(w->event);
        } else if (rearm && w->irq_bit != GEN2_NO_IRQ) {
            bits |= w->irq_bit;
        }
    }
    return bits;
}

int gen2_fpga_image_ready(struct fpga_dma_context *context, struct gen2_vgrabber *grabber)
{
    return (rd(context, GEN2_READY) & grabber->ready) ? 1 : 0;
}

struct data_waiter *gen2_fpga_image_wait(struct fpga_dma_context *context, struct gen2_vgrabber *grabber)
{
    return harrier2_fpga_wait_for(context, grabber->ready, grabber->irq);
}

/* ---- engine state */

int harrier2_fpga_dma_status(struct fpga_dma_context *context)
{
    /* One read gives a consistent snapshot. The order of the tests sets the priority: an error
       wins over running, and running wins over a done bit. */
    u32 s = rd(context, GEN2_DMA_STATUS);

    if (s & GEN2_DMA_ERROR)
        return DMA_STATE_ERROR;
    if (s & GEN2_DMA_RUNNING)
        return DMA_STATE_RUNNING;
    if (s & GEN2_DMA_DONE)
        return DMA_STATE_DONE;
    return DMA_STATE_IDLE;
}

/* Folds the states into three results: 0 for idle or done, 1 for running, 2 for error. A result of
   0 therefore does not prove that a transfer took place. */
int gen2_fpga_dma_status(struct fpga_dma_context *context)
{
    switch (harrier2_fpga_dma_status(context)) {
    case DMA_STATE_RUNNING:
        return 1;
    case DMA_STATE_ERROR:
        return 2;
    }
    return 0;
}

/* An engine in error counts as idle, so a new transfer may be set up after a failure. A running
   one is aborted, yet this call still returns 0: the caller fails now and a later attempt can find
   the engine stopped. */
int harrier2_fpga_dma_idle(struct fpga_dma_context *context)
{
    int state = harrier2_fpga_dma_status(context);

    if (state == DMA_STATE_IDLE || state == DMA_STATE_DONE || state == DMA_STATE_ERROR)
        return 1;
    kslcom_log(3, "harrier2_fpga_dma_idle: DMA state %X, aborting!\n", state);
    wr(context, GEN2_DMA_CONTROL, GEN2_DMA_ABORT);
    return 0;
}

/* Sets the address on the FPGA side that the data comes from. The load register is written second
   so that it acts on the new address. The host side is described by the scatter-gather table. */
void harrier2_fpga_dma_setup(struct fpga_dma_context *context, u32 fpga_address)
{
    wr(context, GEN2_DMA_SOURCE, fpga_address);
    wr(context, GEN2_DMA_SOURCE_LOAD, GEN2_DMA_SOURCE_GO);
}

int gen2_fpga_image_dma_setup(struct fpga_dma_context *context, struct gen2_vgrabber *grabber)
{
    u32 source;

    /* Tested before the counter moves, so a refused set-up does not flip the buffer order. */
    if (!harrier2_fpga_dma_idle(context))
        return -EIO;
    /* the first frame after a format set-up comes from buffer A */
    if (grabber->restart) {
        grabber->restart = 0;
        grabber->buffer_count = 0;
        source = grabber->buffer_a;
    } else {
        /* Odd counts read buffer B and even ones A. After a restart the sequence is 0 for A, 1 for
           B, 2 for A, which must keep step with the buffer the FPGA fills. */
        grabber->buffer_count++;
        source = (grabber->buffer_count & 1) ? grabber->buffer_b : grabber->buffer_a;
    }
    harrier2_fpga_dma_setup(context, source);
    return 0;
}

/* ---- the scatter-gather table */

u8 *fpga_dma_descriptor(struct fpga_dma_context *context, u32 n)
{
    return (u8 *)context->table->buffer + (size_t)n * GEN2_SG_DESC_SIZE;
}

/* The table is contiguous for the CPU, but its pages have separate bus addresses, so the page is
   looked up first and the offset within it added. Descriptor GEN2_SG_PER_PAGE is thus at bus[1]
   with offset 0. */
u64 fpga_dma_descriptor_bus(struct fpga_dma_context *context, u32 n)
{
    return context->table->bus[n / GEN2_SG_PER_PAGE] + (u64)(n % GEN2_SG_PER_PAGE) * GEN2_SG_DESC_SIZE;
}

/* Grows only: a longer list replaces the kept memory. */
int fpga_dma_table_reserve(struct fpga_dma_context *context, u32 entries)
{
    u32 pages = DIV_ROUND_UP(entries, GEN2_SG_PER_PAGE);

    if (context->table && context->table_pages >= pages)
        return 1;
    /* The old table goes before the new one is allocated, so earlier descriptor pointers become
       invalid and the engine must not be using it. If the allocation fails, table is NULL and
       table_pages is 0, which makes the next call try again. */
    dma_memory_free(context->table);
    context->table_pages = 0;
    context->table = dma_memory_alloc(context->board, pages, DMA_DIR_TO_DEVICE);
    if (!context->table)
        return 0;
    context->table_pages = pages;
    return 1;
}

/* Writes one descriptor per list entry and chains them by bus address. Returns 1 with the totals
   in counts, or 0 with both totals zero for an empty list, a failed allocation or a list that ends
   early. */
int gen2_fpga_dma_fill_sg_table(struct fpga_dma_context *context, struct dma_list *list,
                                struct gen2_sg_counts *counts)
{
    struct dma_chunk chunk;
    u32 n;

    counts->descriptors = 0;
    counts->bytes = 0;
    if (!context || !list || !list->count)
        return 0;
    if (!fpga_dma_table_reserve(context, list->count))
        return 0;
    dma_list_reset(list);
    for (n = 0; n < list->count; n++) {
        u8 *d = fpga_dma_descriptor(context, n);
        int last = n + 1 == list->count;
        /* The last descriptor gets a zero link. Asking for the address of entry count could index
           past the table's last page when the list fills it exactly. */
        u64 next = last ? 0 : fpga_dma_descriptor_bus(context, n + 1);

        if (!dma_list_next(list, &chunk)) {
            /* fewer entries than announced: nothing may start */
            counts->descriptors = 0;
            counts->bytes = 0;
            return 0;
        }
        put_le32(d, 0);
        put_le32(d + 4, 0);
        /* Both 64-bit addresses are stored with the high word first, although the bytes within a
           word are little-endian. Bus address 0x123456000 gives the words 0x1 and 0x23456000. */
        put_le32(d + 8, (u32)(chunk.bus >> 32));
        put_le32(d + 12, (u32)chunk.bus);
        put_le32(d + 16, (u32)(next >> 32));
        put_le32(d + 20, (u32)next);
        put_le32(d + 24, chunk.length);
        put_le32(d + 28, GEN2_SG_CONTROL | (last ? GEN2_SG_LAST : 0));
        counts->descriptors++;
        counts->bytes += chunk.length;
    }
    /* The CPU's writes must be visible to the device before the engine follows the links, so the
       sync comes after the last descriptor and before the start. */
    dma_memory_sync_for_device(context->table);
    return 1;
}

/* ---- start, stop, completion */

int gen2_fpga_dma_start(struct fpga_dma_context *context)
{
    const u8 *d = fpga_dma_descriptor(context, 0);

    wr(context, GEN2_DMA_CONTROL, GEN2_DMA_ABORT);
    os_spinlock_lock(context->lock);
    /* Marked active before the engine starts; set afterwards, it could overwrite the clearing done
       by a completion that had already come in. */
    context->active = 1;
    os_spinlock_unlock(context->lock);
    /* the control word, written last, starts the engine */
    for (u32 i = 0; i < GEN2_SG_DESC_SIZE / 4; i++)
        wr(context, GEN2_DMA_DESC + 4 * i, get_le32(d + 4 * i));
    return 1;
}

void gen2_fpga_dma_stop(struct fpga_dma_context *context)
{
    if (gen2_fpga_dma_status(context) == 1)
        wr(context, GEN2_DMA_CONTROL, GEN2_DMA_ABORT);
    os_spinlock_lock(context->lock);
    /* If the deferred handler has already cleared active, there is nothing to finish here.
       Otherwise waiters whose data is ready are woken now, without re-arming interrupts. */
    if (context->active) {
        context->active = 0;
        harrier2_check_waiters(context, 0);
    }
    os_spinlock_unlock(context->lock);
}

int gen2_fpga_dma_int_dpc(struct fpga_dma_context *context)
{
    struct board *board = context->board;
    struct gen2_ext *ext = gen2_ext_of(board);
    u32 pending, rearm = 0;
    int done = 0;

    /* Takes and clears the pending bits in one step, so bits added under this lock afterwards are
       kept for the next run. The board lock is released before the context lock is taken, so the
       two are not nested. */
    os_spinlock_lock(board->spinlock);
    pending = ext->pending_irq;
    ext->pending_irq = 0;
    os_spinlock_unlock(board->spinlock);

    os_spinlock_lock(context->lock);
    /* GEN2_IRQ_ACTIVE stands for the transfer itself and makes the function return 1; the other
       bits concern inputs and lead to a check of the waiters. */
    if (pending & GEN2_IRQ_ACTIVE) {
        context->active = 0;
        done = 1;
    }
    if (pending & ~GEN2_IRQ_ACTIVE) {
        rearm = harrier2_check_waiters(context, 1);
        /* re-armed under the same lock that every change of the enable
         * register takes, so a waiter's disarm cannot be undone */
        if (rearm)
            gen2_fpga_irq_enable_update_locked(context, rearm, 0);
    }
    os_spinlock_unlock(context->lock);
    return done;
}

/* Returns 0 while the engine still runs and 1 once it has ended. After an error it also returns 1,
   but leaves transferred untouched; otherwise the full total is credited, as no partial count is
   read from the engine. */
int gen2_grab_done(struct board *board)
{
    struct gen2_ext *ext = gen2_ext_of(board);
    struct pending_grab *pg = ext->pending_grab;

    switch (gen2_fpga_dma_status(ext->dma)) {
    case 1:
        return 0;
    case 0:
        if (pg)
            pg->transferred = pg->total;
        return 1;
    }
    return 1;
}

static void publish(struct board *board, struct pending_grab *pg)
{
    os_spinlock_lock(board->spinlock);
    gen2_ext_of(board)->pending_grab = pg;
    os_spinlock_unlock(board->spinlock);
}

static void reset_event(struct board *board)
{
    os_spinlock_lock(board->spinlock);
    os_event_reset(board->event);
    os_spinlock_unlock(board->spinlock);
}

/* Runs one transfer and sleeps until it ends. Returns the bytes transferred, 0 if no descriptors
   could be built, or a negative error. The FPGA source address must have been set up beforehand. */
int gen2_do_grab(struct board *board, struct dma_list *list, int timeout_ms)
{
    struct gen2_ext *ext = gen2_ext_of(board);
    struct fpga_dma_context *context = ext->dma;
    struct gen2_sg_counts counts;
    struct pending_grab pg;
    int rc, status;

    if (!gen2_fpga_dma_fill_sg_table(context, list, &counts) || !counts.descriptors)
        return 0;
    pg = (struct pending_grab){ .board = board, .list = list, .total = counts.bytes, .timeout = timeout_ms };
    os_spinlock_lock(board->spinlock);
    ext->pending_grab = &pg;
    os_event_reset(board->event);
    os_spinlock_unlock(board->spinlock);

    fpga_writeb(board, GEN2_FPGA_DMA_BUSY, 0xFF);
    /* The event must be reset before the start: a leftover signal would end the wait at once, and
       a reset after the start could erase the real completion. */
    reset_event(board);
    if (!gen2_fpga_dma_start(context)) {
        kslcom_log(3, "Unable to start DMA\n");
        fpga_writeb(board, GEN2_FPGA_DMA_BUSY, 0);
        publish(board, NULL);
        return -EIO;
    }

    rc = os_event_wait(board->event, timeout_ms);
    /* Checked after waking, because a board that became unusable overrides even a successful wait. */
    if (board->status & BOARD_STATUS_UNUSABLE)
        rc = -ENODEV;
    /* the record lives on this stack: withdrawn on every path */
    publish(board, NULL);
    os_pci_grab_done(board, rc);
    /* A timeout is let through on purpose: the engine status and pg.done below decide its result. */
    if (rc == -ENODEV || (rc && rc != -ETIMEDOUT)) {
        /* stopped before the caller unmaps the pages, so the engine never
         * writes into memory that is no longer pinned */
        gen2_fpga_dma_stop(context);
        kslcom_log(3, "Error while waiting for DMA: %d\n", rc);
        fpga_writeb(board, GEN2_FPGA_DMA_BUSY, 0);
        return rc;
    }

    /* Read before the stop, since an abort could change what the status register shows. Without
       pg.done, an engine no longer running gives -ENXIO, and one still running or in error gives
       -EIO. */
    status = gen2_fpga_dma_status(context);
    gen2_fpga_dma_stop(context);
    fpga_writeb(board, GEN2_FPGA_DMA_BUSY, 0);
    if (pg.done)
        return status == 0 ? (int)pg.transferred : -EIO;
    return status == 0 ? -ENXIO : -EIO;
}

int gen2_grab_image(struct gen2_vgrabber *grabber, struct dma_list *list)
{
    struct board *board = grabber->base.base.base.board;
    int rc = gen2_fpga_image_dma_setup(gen2_ext_of(board)->dma, grabber);

    if (rc >= 0) {
        /* Taken just before the transfer starts, so it does not include the time spent waiting for
           the DMA. */
        grabber->base.fpga_format_time = os_get_time();
        rc = gen2_do_grab(board, list, (int)grabber->grab_timeout);
    }
    /* the next read sets the image format up again */
    if (rc < 0 && rc != -EAGAIN)
        grabber->base.fpga_format = -1;
    return rc;
}

/* ---- image format */

static int weaves(struct vgrabber *grabber, u32 format)
{
    u32 code = format & 0xFFFF;
    return (grabber->base.caps & GEN2_CAP_WEAVE) && (code == FORMAT_YV12 || code == FORMAT_I420);
}

int gen2_fpga_deinterlace_flags(struct vgrabber *grabber, u32 format)
{
    return weaves(grabber, format) ? 1 : 0;
}

/* The format number it wrote into register 0xC0, -1 when it wrote none. */
int gen2_fpga_set_image_format(struct fpga_dma_context *context, struct gen2_vgrabber *grabber, u32 format)
{
    struct board *board = context->board;
    int v = fpga_readb(board, GEN2_FPGA_WEAVE), number = pci_fpga_grab_format(format);

    if (v >= 0) {
        u8 want = weaves(&grabber->base.base, format) ? (u8)(v | GEN2_FPGA_WEAVE_BIT) : (u8)(v & ~GEN2_FPGA_WEAVE_BIT);
        if (want != (u8)v)
            fpga_writeb(board, GEN2_FPGA_WEAVE, want);
    }
    v = fpga_readb(board, GEN2_FPGA_FORMAT);
    /* Only the low four bits are replaced: a register value of 0x53 and format number 2 give 0x52. */
    if (v < 0 || number < 0 || fpga_writeb(board, GEN2_FPGA_FORMAT, (u8)((v & 0xF0) | (number & 0x0F))) < 0)
        return -1;
    return number;
}

/* ---- audio page rings */

struct page_field {
    u32 pos, width, reset_bit, clear_end;
};

/* Unpacks the engine's packed field description: position in bits 0-5, width in 6-11, reset bit in
   12-16 and clear end in 18-23. For example, 0x208 gives position 8 and width 8. */
static struct page_field field_of(const struct gen2_audio_engine *e)
{
    struct page_field f = {
        .pos = e->fields & 0x3F,
        .width = (e->fields >> 6) & 0x3F,
        .reset_bit = (e->fields >> 12) & 0x1F,
        .clear_end = (e->fields >> 18) & 0x3F,
    };
    return f;
}

static int field_valid(const struct page_field *f)
{
    /* The position is tested before the subtraction, because 32 - pos is unsigned and would wrap
       to a huge number for a position above 32. */
    return f->width && f->pos <= 31 && f->width <= 32 - f->pos;
}

static u32 field_mask(const struct page_field *f)
{
    /* Width 32 is handled apart because shifting a 32-bit value by 32 is undefined in C. A valid
       field of that width starts at bit 0, so no shift is needed. */
    return f->width == 32 ? 0xFFFFFFFFu : ((1u << f->width) - 1) << f->pos;
}

/* Compares the hardware's page counter with the driver's index. Counter 7 and index 4 give 3
   pages. Counter 2 and index 10 mean a wrap and give 1, repeated per call until the index itself
   returns to 0. */
int gen2_fpga_audio_pages_ready(struct fpga_dma_context *context, struct agrabber *grabber)
{
    const struct gen2_audio_engine *e = gen2_agrabber_engine(grabber);
    struct page_field f = field_of(e);
    u32 hw = 0, sw = audio_of(grabber)->consumed;

    if (field_valid(&f))
        hw = ((rd(context, e->reg) & field_mask(&f)) >> f.pos) & 0xFF;
    if (hw == sw)
        return 0;
    /* after the counter wrapped the index catches up a page at a time */
    return hw > sw ? (int)(hw - sw) : 1;
}

struct data_waiter *gen2_fpga_audio_wait(struct fpga_dma_context *context, struct agrabber *grabber)
{
    const struct gen2_audio_engine *e = gen2_agrabber_engine(grabber);
    struct page_field f = field_of(e);
    u32 consumed = audio_of(grabber)->consumed;

    if (field_valid(&f)) {
        u32 mask = field_mask(&f);
        /* Puts the consumed index into the field and keeps the other bits. With position 8, width
           8 and index 5, bits 8-15 become 0x05. */
        u32 v = f.width == 32 ? consumed : (rd(context, e->reg) & ~mask) | ((consumed << f.pos) & mask);
        wr(context, e->reg, v);
        /* The value is discarded; reading back pushes the posted PCI write out to the device
           before the waiter is set up. */
        rd(context, e->reg);
    }
    return harrier2_fpga_wait_for(context, e->ready, e->irq);
}

void gen2_fpga_audio_reset(struct fpga_dma_context *context, struct agrabber *grabber)
{
    const struct gen2_audio_engine *e = gen2_agrabber_engine(grabber);
    struct page_field f = field_of(e);
    u32 span, clear, v;

    if (!(f.pos < f.clear_end && f.clear_end <= 32))
        return;
    /* clear_end is exclusive: position 8 and end 16 clear bits 8-15, mask 0xFF00. The span may be
       wider than the page field itself. */
    span = f.clear_end - f.pos;
    clear = span == 32 ? 0xFFFFFFFFu : ((1u << span) - 1) << f.pos;
    v = rd(context, e->reg) & ~clear;
    /* Pulses the reset bit: written together with the cleared field, held over the sleep, then
       followed by the value without the added bit. */
    wr(context, e->reg, v | 1u << f.reset_bit);
    os_sleep(1);
    wr(context, e->reg, v);
}

int gen2_fpga_audio_dma_setup(struct fpga_dma_context *context, struct agrabber *grabber)
{
    const struct gen2_audio_engine *e = gen2_agrabber_engine(grabber);

    if (!harrier2_fpga_dma_idle(context)) {
        gen2_fpga_audio_reset(context, grabber);
        return -EIO;
    }
    /* The source is the ring page at the consumed index, so the transfer continues where the last
       successful one ended. */
    harrier2_fpga_dma_setup(context, e->ring_base + (audio_of(grabber)->consumed & 0xFF) * GEN2_AUDIO_PAGE);
    return 0;
}

int gen2_grab_audio(struct agrabber *grabber, struct dma_list *pages)
{
    struct board *board = grabber->base.board;
    struct fpga_dma_context *context = gen2_ext_of(board)->dma;
    struct gen2_agrabber *g = audio_of(grabber);
    struct dma_list *sub = NULL, *list = pages;
    int n = gen2_fpga_audio_pages_ready(context, grabber), rc;

    if (n <= 0)
        return n;
    /* Reads no more than is ready. A shorter list is used whole, and the remaining pages wait for
       the next call. Since a wrapped counter reports a single page, a run does not cross the end
       of the ring. */
    if (pages->count > (u32)n) {
        sub = dma_subbuf(pages, 0, (u32)n);
        if (!sub)
            return -ENOMEM;
        list = sub;
    }
    rc = gen2_fpga_audio_dma_setup(context, grabber);
    if (rc >= 0)
        rc = gen2_do_grab(board, list, GEN2_AUDIO_TIMEOUT_MS);
    /* The index moves only after a successful transfer, so a failed one is read again from the
       same page. Bytes are turned into whole pages, and the modulo brings the index back to 0 at
       the end of the ring. */
    if (rc > 0)
        g->consumed = (u16)((g->consumed + (u32)rc / GEN2_AUDIO_PAGE) % GEN2_AUDIO_RING_PAGES);
    dma_list_free(sub);
    return rc;
}

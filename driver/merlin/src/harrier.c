/* The harrier FPGA behind the GN4124 bridge: its registers (0..255 over
 * I2C, the others through a window in BAR 0), the DDR controller check,
 * the frame stores and audio rings its DMA engine copies from, the
 * descriptor chain, the data waiters on its ready bits and the DMA-done
 * line on the bridge's GPIO, and the board functions of its bridge. */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <merlin/agrabber.h>
#include <merlin/board.h>
#include <merlin/dma.h>
#include <merlin/gen2.h>
#include <merlin/gn4124.h>
#include <merlin/log.h>
#include <merlin/os.h>

#define H_DMA_CONTROL 0x00
#define H_DMA_STATE 0x04
#define H_DMA_DESC 0x08 /* seven words, up to 0x20 */
#define H_WINDOW 0x80000
#define H_SOURCE_CONTROL 0x80400
#define H_SOURCE 0x80404
#define H_READY 0x80408
#define H_PENDING 0x8040C
#define H_AUDIO_COUNTER 0x80410

#define H_DMA_START 1
#define H_DMA_STOP 2
#define H_SOURCE_GO 4
#define H_CACHE_FILLED 0x80000000u
#define H_IRQ_MASK_SHIFT 16
#define H_IRQ_MASK_BITS 0x3Fu
#define H_DDR_REG 244
#define H_DDR_WAIT_MS 50
#define H_CACHE_WAIT_MS 50
#define H_AUDIO_RESET 0x01000000u
/* One 1 MiB ring per input, or 256 pages of 4 KiB: input 0 starts at 0x7E00000 and input 1 at
   0x7F00000. */
#define H_AUDIO_RING(i) ((126u + (i)) * 0x100000u)
#define H_PAGE 0x1000u
#define H_IMAGE_WORDS 7

#define FORMAT_YUY2 0x100u
#define FORMAT_NV12 0xC00u

static struct fpga_dma_context *ctx_of(void *context)
{
    return context;
}

static struct os_pci_bar *bar0(struct fpga_dma_context *c)
{
    return gn4124_ext_of(c->board)->bar0;
}

static u32 rd(struct fpga_dma_context *c, u32 offset)
{
    return os_pci_readl(bar0(c), offset);
}

static void wr(struct fpga_dma_context *c, u32 offset, u32 value)
{
    os_pci_writel(bar0(c), offset, value);
}

/* PCI writes are posted, so the read forces the value out to the device before the next step. Use
   it where a later access depends on this one having landed. */
static void wr_back(struct fpga_dma_context *c, u32 offset, u32 value)
{
    wr(c, offset, value);
    rd(c, offset);
}

/* Does the same as wr_back for the bridge's own registers, chiefly its interrupt mask. */
static void bridge_wr_back(struct fpga_dma_context *c, u32 offset, u32 value)
{
    gn4124_writel(c->board, offset, value);
    gn4124_readl(c->board, offset);
}

/* ---- register access */

static int harrier_fpga_readb(void *context, u32 reg)
{
    struct fpga_dma_context *c = ctx_of(context);

    /* Window registers take one 32-bit word each, so register 256 lies at 0x80000 + 0x400 =
       0x80400, which is H_SOURCE_CONTROL. */
    if (reg < 256)
        return gn4124_i2c_readb(c->board, GN4124_FPGA_I2C_DEVICE, (u8)reg);
    return (int)rd(c, H_WINDOW + 4 * reg);
}

static int harrier_fpga_read(void *context, u32 reg, u8 *buffer, u32 count)
{
    struct fpga_dma_context *c = ctx_of(context);

    /* The first register alone picks the path for the whole run: 10 bytes from register 250 all go
       over I2C. A run must therefore not cross 256. */
    if (reg < 256)
        return gn4124_i2c_read(c->board, GN4124_FPGA_I2C_DEVICE, (u8)reg, buffer, count);
    for (u32 i = 0; i < count; i++)
        buffer[i] = (u8)rd(c, H_WINDOW + 4 * (reg + i));
    return 0;
}

static int harrier_fpga_writeb(void *context, u32 reg, u8 value)
{
    struct fpga_dma_context *c = ctx_of(context);

    if (reg < 256)
        return gn4124_i2c_writeb(c->board, GN4124_FPGA_I2C_DEVICE, (u8)reg, value);
    /* Window writes have no way to report failure, so this path returns 0, while the I2C path
       passes on its result. */
    wr(c, H_WINDOW + 4 * reg, value);
    return 0;
}

static int harrier_fpga_write(void *context, u32 reg, const u8 *buffer, u32 count)
{
    struct fpga_dma_context *c = ctx_of(context);

    if (reg < 256)
        return gn4124_i2c_write(c->board, GN4124_FPGA_I2C_DEVICE, (u8)reg, buffer, count);
    for (u32 i = 0; i < count; i++)
        wr(c, H_WINDOW + 4 * (reg + i), buffer[i]);
    return 0;
}

/* ---- the context */

static void harrier_fpga_delete_context(struct fpga_dma_context *c)
{
    /* Masks the FPGA's line at the bridge, with a read-back, before the context goes away. An
       unusable board is left alone, as its registers must not be touched. */
    if (!(c->board->status & BOARD_STATUS_UNUSABLE))
        bridge_wr_back(c, GN4124_GPIO_INT_MASK_SET, GN4124_GPIO_FPGA_IRQ);
    harrier2_fpga_delete(c);
}

static const struct fpga_dma_context_ops harrier_dma_ops = {
    .MERLIN_DELETE_SLOT = harrier_fpga_delete_context,
};

/* The zeroed allocation gives a context with no active transfer and no waiters. No hardware is
   touched here, and a failed lock frees the context again, so the caller gets either a complete
   context or NULL. */
static void *harrier_fpga_create(struct board *board)
{
    struct fpga_dma_context *c = kzalloc(sizeof(*c), GFP_KERNEL);

    if (!c)
        return NULL;
    c->lock = os_spinlock_create();
    if (!c->lock) {
        kfree(c);
        return NULL;
    }
    c->ops = &harrier_dma_ops;
    c->board = board;
    return c;
}

static void harrier_fpga_delete(void *context)
{
    fpga_dma_context_delete(ctx_of(context));
}

/* Makes up to 51 reads with a 1 ms sleep after each failed one. The sign test matters because a
   negative error code can have bit 0 set: -5 & 1 is 1 and would pass for ready. */
static int ddr_ready(struct fpga_dma_context *c)
{
    for (int ms = 0; ms <= H_DDR_WAIT_MS; ms++) {
        int v = harrier_fpga_readb(c, H_DDR_REG);
        if (v >= 0 && (v & 1))
            return 1;
        os_sleep(1);
    }
    return 0;
}

static int harrier_fpga_preinit(void *context)
{
    struct fpga_dma_context *c = ctx_of(context);

    if (ddr_ready(c))
        return 0;
    /* Pulses the register high and low to restart the controller. The results of the writes are
       not checked, as the second wait decides between 0 and -EIO. */
    harrier_fpga_writeb(c, H_DDR_REG, 1);
    harrier_fpga_writeb(c, H_DDR_REG, 0);
    return ddr_ready(c) ? 0 : -EIO;
}

/* A format whose code is 0xC00 comes back with code 0x100 and its bits outside the code mask
   unchanged; other formats pass through as they are. */
static u32 harrier_fpga_format_map(void *context, u32 format)
{
    if ((format & GRAB_FORMAT_CODE_MASK) == FORMAT_NV12)
        return (format & ~GRAB_FORMAT_CODE_MASK) | FORMAT_YUY2;
    return format;
}

/* ---- waiters */

/* Context lock held. */
static void harrier_check_waiters(struct fpga_dma_context *c)
{
    /* Ready bits are read once, so the whole walk judges the waiters by the same snapshot. */
    u32 ready = rd(c, H_READY);
    struct data_waiter *w, *next;

    if (!ready)
        return;
    for (w = c->waiters; w; w = next) {
        /* The successor is saved first because unlinking may change w->next. */
        next = w->next;
        if (ready & w->ready_bit) {
            fpga_dma_waiter_unlink_locked(c, w);
            os_event_set(w->event);
        }
    }
}

/* Links the waiter before testing the ready bit, all under the context lock. Data that is already
   there sets the event at once; data that comes later is found by harrier_dma_int_dpc, which needs
   the same lock and so sees the linked waiter. Testing first and linking afterwards without the
   lock could lose a wake-up. Returns NULL if no waiter can be allocated. */
static struct grab_io_waiter *harrier_fpga_wait_for(struct fpga_dma_context *c, u32 ready_bit)
{
    struct data_waiter *w = fpga_dma_waiter_new(c, ready_bit, GEN2_NO_IRQ);

    if (!w)
        return NULL;
    os_spinlock_lock(c->lock);
    fpga_dma_waiter_link_locked(c, w);
    if (rd(c, H_READY) & ready_bit)
        os_event_set(w->event);
    else
        bridge_wr_back(c, GN4124_GPIO_INT_MASK_CLR, GN4124_GPIO_FPGA_IRQ);
    os_spinlock_unlock(c->lock);
    return &w->base;
}

/* Valid only for a grabber embedded in a gen2_vgrabber, since the cast steps back from the member
   to its container. */
static struct gen2_vgrabber *gv_of(struct vgrabber *grabber)
{
    return container_of(grabber, struct gen2_vgrabber, base.base);
}

static int harrier_fpga_image_ready(void *context, struct vgrabber *grabber)
{
    return (rd(ctx_of(context), H_READY) & gv_of(grabber)->ready) ? 1 : 0;
}

static struct grab_io_waiter *harrier_fpga_image_wait(void *context, struct vgrabber *grabber)
{
    return harrier_fpga_wait_for(ctx_of(context), gv_of(grabber)->ready);
}

/* ---- the engine */

static int harrier_dma_status(void *context)
{
    /* Folds the engine's states into the codes 0 to 3. An unlisted state such as 7 reports 2, the
       same as state 3, from which harrier_fpga_dma_idle refuses to start as well. */
    switch (rd(ctx_of(context), H_DMA_STATE)) {
    case 0:
    case 1:
        return 0;
    case 2:
        return 1;
    case 3:
        return 2;
    case 4:
        return 3;
    }
    return 2;
}

/* A busy or failed engine is told to stop, yet the answer is still 0: the caller gives up this
   transfer, and a later attempt can find the engine idle. */
static int harrier_fpga_dma_idle(struct fpga_dma_context *c)
{
    u32 state = rd(c, H_DMA_STATE);

    if (state == 0 || state == 1 || state == 4)
        return 1;
    kslcom_log(3, "harrier_fpga_dma_idle: DMA state %X, aborting!\n", state);
    wr(c, H_DMA_CONTROL, H_DMA_STOP);
    return 0;
}

/* The address must be in place before the go bit is written, hence the read-back on both.
   harrier_dma_start later polls the same control register for the cache-filled bit. */
static void harrier_fpga_dma_setup(struct fpga_dma_context *c, u32 address)
{
    wr_back(c, H_SOURCE, address);
    wr_back(c, H_SOURCE_CONTROL, H_SOURCE_GO);
}

static int harrier_fpga_image_dma_setup(void *context, struct vgrabber *grabber)
{
    struct fpga_dma_context *c = ctx_of(context);
    struct gen2_vgrabber *g = gv_of(grabber);
    u32 source;

    /* The idle check comes before the buffer count moves, so a refused set-up does not skip a
       buffer. */
    if (!harrier_fpga_dma_idle(c))
        return -EIO;
    /* the first frame after a format set-up comes from buffer A */
    if (g->restart) {
        g->restart = 0;
        g->buffer_count = 0;
        source = g->buffer_a;
    } else {
        /* After a restart left the count at 0 with buffer A, the next set-up makes it 1 and takes
           B, the one after makes it 2 and takes A again. */
        g->buffer_count++;
        source = (g->buffer_count & 1) ? g->buffer_b : g->buffer_a;
    }
    harrier_fpga_dma_setup(c, source);
    return 0;
}

static struct gn4124_agrabber *ga_of(struct agrabber *grabber)
{
    return container_of(grabber, struct gn4124_agrabber, base);
}

/* Each input has its own counter word: input 0 at 0x80410, input 1 at 0x80414. */
static u32 audio_counter(struct agrabber *grabber)
{
    return H_AUDIO_COUNTER + 4 * ga_of(grabber)->input;
}

/* Sleeps after the write, so it must not be called with the context spinlock held. */
static void harrier_fpga_audio_reset(void *context, struct agrabber *grabber)
{
    wr(ctx_of(context), audio_counter(grabber), H_AUDIO_RESET);
    os_sleep(1);
}

/* A counter of 12 with 10 consumed gives 2 pages, and equal values give 0. A counter behind the
   consumed count, say 3 against 10, gives 1 instead of a negative number. */
static int harrier_fpga_audio_pages_ready(void *context, struct agrabber *grabber)
{
    u32 counter = rd(ctx_of(context), audio_counter(grabber)) & 0xFFFF, consumed = ga_of(grabber)->consumed;

    if (counter > consumed)
        return (int)(counter - consumed);
    return counter < consumed ? 1 : 0;
}

static struct grab_io_waiter *harrier_fpga_audio_wait(void *context, struct agrabber *grabber)
{
    struct fpga_dma_context *c = ctx_of(context);

    /* Tells the hardware how far the reader has come before the ready bit is tested. Input 0 waits
       on bit 2 and input 1 on bit 3. */
    wr_back(c, audio_counter(grabber), ga_of(grabber)->consumed);
    return harrier_fpga_wait_for(c, 1u << (ga_of(grabber)->input + 2));
}

/* Points the engine at the next unread page of the input's ring. For input 1 with 0x102 pages
   consumed the page index is 2, so the source is 0x7F00000 + 0x2000 = 0x7F02000. If the engine is
   not idle, the input's counter is reset as well before -EIO is returned. */
static int harrier_fpga_audio_dma_setup(void *context, struct agrabber *grabber)
{
    struct fpga_dma_context *c = ctx_of(context);
    struct gn4124_agrabber *a = ga_of(grabber);

    if (!harrier_fpga_dma_idle(c)) {
        harrier_fpga_audio_reset(c, grabber);
        return -EIO;
    }
    /* the low 8 bits of the never-wrapped count pick the ring's page */
    harrier_fpga_dma_setup(c, H_AUDIO_RING(a->input) + (a->consumed & 0xFFu) * H_PAGE);
    return 0;
}

/* Stores the low byte first whatever the CPU's byte order: 0x12345678 becomes 78 56 34 12. */
static void put_le32(u8 *p, u32 v)
{
    p[0] = (u8)v;
    p[1] = (u8)(v >> 8);
    p[2] = (u8)(v >> 16);
    p[3] = (u8)(v >> 24);
}

/* Builds the seven words shared by the register image and the table slots. The last descriptor
   gets a zero link and a zero final word, which end the chain. */
static void describe(u32 *words, u64 host, int more, u64 next)
{
    words[0] = 0;
    words[1] = (u32)host;
    words[2] = (u32)(host >> 32);
    words[3] = H_PAGE; /* one page each, whatever the entry's length */
    words[4] = more ? (u32)next : 0;
    words[5] = more ? (u32)(next >> 32) : 0;
    words[6] = more ? 1 : 0;
}

/* The first list entry goes into the FPGA's registers and the others into the table, each pointing
   to the one after. Three entries give registers to slot 0, slot 0 to slot 1, and slot 1 ends the
   chain. Returns 1 on success and 0 on failure. */
static int harrier_dma_fill_sg_table(void *context, struct dma_list *list, struct gen2_sg_counts *counts)
{
    struct fpga_dma_context *c = ctx_of(context);
    u32 image[H_IMAGE_WORDS], slot_words[8];
    struct dma_chunk first, chunk;
    u32 n = 0;
    int more;

    /* Cleared first, so the early returns report an empty transfer. */
    counts->descriptors = 0;
    counts->bytes = 0;
    if (!c || !list || !list->count)
        return 0;
    /* N entries need N - 1 slots. A single entry still reserves one, because the address of slot 0
       is taken and the table is synced in that case too. */
    if (!fpga_dma_table_reserve(c, list->count > 1 ? list->count - 1 : 1))
        return 0;
    if (!dma_list_next(list, &first))
        return 1;
    counts->descriptors = 1;
    counts->bytes = first.length;
    /* a single page is a first descriptor without a next one: one audio
     * page must move as well as a frame does */
    more = dma_list_next(list, &chunk);
    describe(image, first.bus, more, fpga_dma_descriptor_bus(c, 0));
    while (more) {
        struct dma_chunk next;
        /* Looks one entry ahead, as a descriptor must say whether another follows. When none does,
           next is not filled in, but the loop ends before it would be used. */
        int after = dma_list_next(list, &next);

        describe(slot_words, chunk.bus, after, fpga_dma_descriptor_bus(c, n + 1));
        /* The eighth word pads each slot to 32 bytes. */
        slot_words[7] = 0;
        for (int i = 0; i < 8; i++)
            put_le32(fpga_dma_descriptor(c, n) + 4 * i, slot_words[i]);
        counts->descriptors++;
        counts->bytes += chunk.length;
        n++;
        chunk = next;
        more = after;
        /* Stops before slot n would fall outside the reserved pages. The counts go back to zero,
           and the registers have not been written yet, so they do not point at the partial chain. */
        if (more && n + 1 > c->table_pages * GEN2_SG_PER_PAGE) {
            counts->descriptors = 0;
            counts->bytes = 0;
            return 0;
        }
    }
    /* The finished table has to be visible to the device before the registers link to it. */
    dma_memory_sync_for_device(c->table);
    os_spinlock_lock(c->lock);
    for (int i = 0; i < H_IMAGE_WORDS; i++)
        wr_back(c, H_DMA_DESC + 4 * i, image[i]);
    os_spinlock_unlock(c->lock);
    return 1;
}

static int harrier_dma_start(void *context)
{
    struct fpga_dma_context *c = ctx_of(context);
    int ms;

    /* Waits up to about 50 ms for the go bit set by harrier_fpga_dma_setup to fill the cache. It
       sleeps, so it runs before the spinlock is taken, and on timeout active has not been set. */
    for (ms = 0; !(rd(c, H_SOURCE_CONTROL) & H_CACHE_FILLED); ms++) {
        if (ms >= H_CACHE_WAIT_MS) {
            kslcom_log(3, "Timeout waiting for DDR cache to be filled!\n");
            return 0;
        }
        os_sleep(1);
    }
    os_spinlock_lock(c->lock);
    /* Active is set before the line is unmasked and the engine started, all under the lock, so
       harrier_dma_int_dpc cannot take this transfer's completion for a plain data interrupt. */
    c->active = 1;
    bridge_wr_back(c, GN4124_GPIO_INT_MASK_CLR, GN4124_GPIO_FPGA_IRQ);
    wr(c, H_DMA_CONTROL, H_DMA_START);
    os_spinlock_unlock(c->lock);
    return 1;
}

/* Nothing to feed in: harrier_dma_fill_sg_table links the whole chain before the start. */
static void harrier_dma_continue(void *context)
{
}

static void harrier_dma_stop(void *context)
{
    struct fpga_dma_context *c = ctx_of(context);

    /* The stop bit is written only in state 2; in other states there is no running transfer to
       halt. */
    if (rd(c, H_DMA_STATE) == 2)
        wr_back(c, H_DMA_CONTROL, H_DMA_STOP);
    os_spinlock_lock(c->lock);
    /* Waiters are not served while a transfer is active, so data that became ready meanwhile is
       picked up here when the transfer is cut short. */
    if (c->active) {
        c->active = 0;
        harrier_check_waiters(c);
    }
    os_spinlock_unlock(c->lock);
}

/* Returns 1 only when an active transfer has finished. With no transfer, it just serves the
   waiters; with one still running, it does nothing and leaves them to the completion or to
   harrier_dma_stop. */
static int harrier_dma_int_dpc(void *context)
{
    struct fpga_dma_context *c = ctx_of(context);
    int done = 0;

    os_spinlock_lock(c->lock);
    if (!c->active) {
        if (rd(c, H_PENDING) & 0xF)
            harrier_check_waiters(c);
    } else if (gn4124_readl(c->board, GN4124_GPIO_IN) & GN4124_GPIO_LB_READY) {
        c->active = 0;
        if (rd(c, H_PENDING) & 0xF)
            harrier_check_waiters(c);
        done = 1;
    }
    os_spinlock_unlock(c->lock);
    return done;
}

/* Refuses with -EBUSY during a transfer and then leaves *mask unwritten. The mask occupies bits 16
   to 21 of the ready register. */
static int harrier_irq_mask_get(void *context, u32 *mask)
{
    struct fpga_dma_context *c = ctx_of(context);
    int rc = 0;

    os_spinlock_lock(c->lock);
    if (c->active)
        rc = -EBUSY;
    else
        *mask = (rd(c, H_READY) >> H_IRQ_MASK_SHIFT) & H_IRQ_MASK_BITS;
    os_spinlock_unlock(c->lock);
    return rc;
}

static int harrier_irq_mask_set(void *context, u32 mask)
{
    struct fpga_dma_context *c = ctx_of(context);
    int rc = 0;

    os_spinlock_lock(c->lock);
    if (c->active) {
        rc = -EBUSY;
    } else {
        /* Rewrites only the six mask bits and puts the others back as read. A mask of 0x45 is cut
           to 0x05 and lands as 0x50000. */
        u32 v = rd(c, H_READY) & ~(H_IRQ_MASK_BITS << H_IRQ_MASK_SHIFT);
        wr(c, H_READY, v | (mask & H_IRQ_MASK_BITS) << H_IRQ_MASK_SHIFT);
    }
    os_spinlock_unlock(c->lock);
    return rc;
}

/* The 4096 alignment goes with describe, which moves a whole page per descriptor. The BAR 0 length
   of 0x90000 has to cover the register window that begins at 0x80000. */
const struct gn4124_fpga_ops fpga_harrier = {
    .dma_align = 4096,
    .bar0_length = 0x90000,
    .third_word = 2,
    .create = harrier_fpga_create,
    .MERLIN_DELETE_SLOT = harrier_fpga_delete,
    .preinit = harrier_fpga_preinit,
    .readb = harrier_fpga_readb,
    .read = harrier_fpga_read,
    .writeb = harrier_fpga_writeb,
    .write = harrier_fpga_write,
    .format_map = harrier_fpga_format_map,
    .audio_reset = harrier_fpga_audio_reset,
    .image_ready = harrier_fpga_image_ready,
    .audio_pages_ready = harrier_fpga_audio_pages_ready,
    .image_wait = harrier_fpga_image_wait,
    .audio_wait = harrier_fpga_audio_wait,
    .image_dma_setup = harrier_fpga_image_dma_setup,
    .audio_dma_setup = harrier_fpga_audio_dma_setup,
    .fill_sg_table = harrier_dma_fill_sg_table,
    .start = harrier_dma_start,
    .int_dpc = harrier_dma_int_dpc,
    .continue_dma = harrier_dma_continue,
    .stop = harrier_dma_stop,
    .status = harrier_dma_status,
    .irq_mask_get = harrier_irq_mask_get,
    .irq_mask_set = harrier_irq_mask_set,
};

/* ---- the bridge's board functions */

static int harrier_hw_init(struct board *board)
{
    return 0;
}

static int harrier_hw_set_edid_bridge_enabled(struct board *board, int on)
{
    u32 v = gn4124_readl(board, GN4124_GPIO_OUT);
    u32 want = on ? v | GN4124_GPIO_EDID_BRIDGE : v & ~GN4124_GPIO_EDID_BRIDGE;

    /* Skips the write when the bit already has the wanted value; otherwise the read-back makes
       sure the switch has happened before the caller's next access. */
    if (want != v) {
        gn4124_writel(board, GN4124_GPIO_OUT, want);
        gn4124_readl(board, GN4124_GPIO_OUT);
    }
    return 0;
}

/* Only the low byte of id counts, so 0x153 switches the bridge just as 0x53 does. The id is
   returned unchanged. */
static u32 harrier_enable_i2c_addr(struct board *board, u32 id, int on)
{
    if ((id & 0xFF) == 0x53 || (id & 0xFF) == 0x54)
        harrier_hw_set_edid_bridge_enabled(board, on);
    return id;
}

/* Packs the two sync inputs into bits 0 and 1: A alone gives 1, B alone 2, both 3, neither 0. */
int harrier_hw_get_SiI7181_syncs(struct board *board)
{
    u32 v = gn4124_readl(board, GN4124_GPIO_IN);
    int a = (v & GN4124_GPIO_SYNC_A) != 0, b = (v & GN4124_GPIO_SYNC_B) != 0;

    return b ? (a ? 3 : 2) : a;
}

const struct gn4124_hw harrier_hw = {
    .name = "harrier",
    .i2c_clock_hz = 400000,
    .local_bus = 3,
    .max_transfer_speed = 720000000u,
    .gpio_dir = 0x8B10,
    .gpio_oe = 0x74EE,
    .gpio_out1 = 0x0000,
    .gpio_out2 = 0x64EC,
    .config_word = 0x4500,
    .event_word = 0x4500,
    .init = harrier_hw_init,
    .set_edid_bridge_enabled = harrier_hw_set_edid_bridge_enabled,
    .enable_i2c_addr = harrier_enable_i2c_addr,
};

static void harrier_free_ext(struct gn4124_ext *ext)
{
    kfree(ext);
}

/* The extension carries its own release function, so whoever drops it need not know how it was
   allocated. Its bar0 starts out null and must be filled in before any rd or wr on this board. */
struct gn4124_ext *harrier_alloc_ext(void)
{
    struct gn4124_ext *ext = kzalloc(sizeof(*ext), GFP_KERNEL);

    if (ext)
        ext->release = harrier_free_ext;
    return ext;
}

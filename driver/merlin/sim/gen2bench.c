/* The Gen2 bench (see gen2bench.h). */
#include <linux/kernel.h>
#include <linux/interrupt.h>
#include <linux/pci.h>
#include <linux/slab.h>
#include <merlin/board.h>
#include <merlin/board_desc.h>
#include <merlin/csc.h>
#include <merlin/fpga.h>
#include <merlin/gen2.h>
#include <merlin/grab_io.h>
#include <merlin/merlin.h>
#include <merlin/os.h>
#include <merlin/os_board.h>
#include <merlin/os_types.h>
#include "gen2bench.h"

#define BENCH_GRABBERS 8

/* The board, OS and family records are embedded, so they share one lifetime and a board pointer is
   enough to find the rest. The grabber slots own their allocations; a NULL slot is free. */
struct bench {
    struct board board;
    struct os_board os;
    struct gen2_ext ext;
    struct grab_io io;
    struct pci_dev *pdev;
    int irq_requested;
    u32 irqs;
    struct gen2_vgrabber *video[BENCH_GRABBERS];
    struct gen2_agrabber *audio[BENCH_GRABBERS];
    struct gen2_agrabber_desc audio_desc[BENCH_GRABBERS];
};

/* Valid only for a board made by gen2bench_create, since it steps back from the embedded member to
   its container. */
static struct bench *bench_of(struct board *board)
{
    return container_of(board, struct bench, board);
}

/* ---- FPGA registers through the BAR 0 window */

static int window_readb(struct fpga *fpga, struct board *board, u32 reg)
{
    /* The register number has to be written before the data is read, and no other window access
       may come between the two, because they share one index register. */
    struct os_pci_bar *bar = gen2_ext_of(board)->bar0;
    os_pci_writel(bar, GEN2_FPGA_REG, reg & 0xFF);
    return (int)(os_pci_readl(bar, GEN2_FPGA_DATA) & 0xFF);
}

static int window_writeb(struct fpga *fpga, struct board *board, u32 reg, u8 value)
{
    struct os_pci_bar *bar = gen2_ext_of(board)->bar0;
    /* The value goes first, because the register write with bit 31 set is what commits it. Writing
       0x0C to register 0x5B puts 0x0C in the data word, then 0x8000005B in the register word. */
    os_pci_writel(bar, GEN2_FPGA_DATA, value);
    os_pci_writel(bar, GEN2_FPGA_REG, (reg & 0xFF) | 0x80000000u);
    return 0;
}

static int window_read(struct fpga *fpga, struct board *board, u32 reg, u8 *buffer, u32 count)
{
    /* Each byte is a separate window access, and the number is cut to 8 bits there: four bytes
       from 0xFE come from 0xFE, 0xFF, 0x00 and 0x01. */
    for (u32 i = 0; i < count; i++)
        buffer[i] = (u8)window_readb(fpga, board, reg + i);
    return 0;
}

static int window_write(struct fpga *fpga, struct board *board, u32 reg, const u8 *buffer, u32 count)
{
    for (u32 i = 0; i < count; i++)
        window_writeb(fpga, board, reg + i, buffer[i]);
    return 0;
}

static const struct fpga_access_type window_access = {
    .readb = window_readb,
    .read = window_read,
    .writeb = window_writeb,
    .write = window_write,
};

/* ---- the board io */

static int bench_i2c_access(struct grab_io *io, u8 device, u8 reg, u8 *buffer, u32 count, int read)
{
    return gen2_hw_i2c_access(io->board, device, reg, buffer, count, read);
}

static const struct grab_io_type bench_io_type = {
    .name = "GEN2BENCH",
    .kind = GRAB_IO_KIND,
    .i2c_access = bench_i2c_access,
};

/* ---- the interrupt, as the family takes it */

static void dma_abort(struct gen2_ext *ext)
{
    os_pci_writel(ext->bar0, GEN2_DMA_CONTROL, GEN2_DMA_ABORT);
    /* The value is dropped; reading back from the device pushes the posted abort write out to it. */
    os_pci_readl(ext->bar0, GEN2_DMA_STATUS);
}

static int bench_irq(struct board *board)
{
    struct gen2_ext *ext = gen2_ext_of(board);
    u32 status = os_pci_readl(ext->bar0, GEN2_IRQ_STATUS), enabled, pending;

    /* The line is shared, so 0 reports that this card did not raise the interrupt. */
    if (!(status & GEN2_IRQ_ACTIVE))
        return 0;
    /* every armed input bit is disarmed at once */
    enabled = gen2_fpga_irq_enable_update(ext->dma, 0, ext->irq_bits);
    pending = enabled & ext->irq_bits;
    if (!pending) {
        if (!(status & GEN2_IRQ_DMA))
            return 1;
        /* In the pending mask this bit stands for the DMA interrupt, next to the input bits. */
        pending = GEN2_IRQ_ACTIVE;
        dma_abort(ext);
    } else if (status & GEN2_IRQ_DMA) {
        pending |= GEN2_IRQ_ACTIVE;
        dma_abort(ext);
    }
    os_pci_writel(ext->bar0, GEN2_IRQ_ACK, GEN2_IRQ_ACK_ALL);
    os_spinlock_lock(board->spinlock);
    /* Bits are ORed in, so a second interrupt before the deferred part runs does not erase the
       first one's. */
    ext->pending_irq |= pending;
    os_spinlock_unlock(board->spinlock);
    bench_of(board)->irqs++;
    os_pci_queue_dpc(board);
    return 1;
}

static void bench_dpc(struct board *board)
{
    struct gen2_ext *ext = gen2_ext_of(board);

    if (!gen2_fpga_dma_int_dpc(ext->dma))
        return;
    os_spinlock_lock(board->spinlock);
    /* Testing done first means a grab is completed and its event set once, even if the deferred
       part runs again before the grab is replaced. */
    if (ext->pending_grab && !ext->pending_grab->done && gen2_grab_done(board)) {
        ext->pending_grab->done = 1;
        os_event_set(board->event);
    }
    os_spinlock_unlock(board->spinlock);
}

static const struct board_type bench_type = {
    .irq_handler = bench_irq,
    .dpc_handler = bench_dpc,
};

/* ---- the board */

static void or_bits(struct gen2_ext *ext, const struct gen2_engine_table *t)
{
    /* A NULL table adds nothing. Engines with interrupt bits 0x0200 and 0x0400 add 0x0600 to the
       mask the handler disarms. */
    for (u32 i = 0; t && i < t->video_count; i++) {
        ext->ready_bits |= t->video[i].ready;
        ext->irq_bits |= t->video[i].irq;
    }
    for (u32 i = 0; t && i < t->audio_count; i++) {
        ext->ready_bits |= t->audio[i].ready;
        ext->irq_bits |= t->audio[i].irq;
    }
}

struct board *gen2bench_create(void *pdev_ptr, const struct gen2_hw *hw, const struct gen2_engine_table *engines,
                               int scaler_4k)
{
    struct pci_dev *pdev = pdev_ptr;
    struct bench *b = kzalloc(sizeof(*b), GFP_KERNEL);
    struct board *board;
    struct gen2_ext *ext;

    if (!b)
        return NULL;
    board = &b->board;
    ext = &b->ext;
    linux_board_init(&b->os, board, &pdev->dev);
    INIT_LIST_HEAD(&b->os.bars);
    /* This reference is dropped by pci_dev_put in gen2bench_free. */
    b->os.pci_dev = pci_dev_get(pdev);
    b->pdev = pdev;
    board->product_id = pdev->device;
    board->family_state = ext;
    board->type = &bench_type;
    board->spinlock = os_spinlock_create();
    board->event = os_event_create(board);
    ext->board = board;
    ext->hw = hw;
    ext->bar0 = os_pci_bar_map(board, 0, 0);
    ext->dma = gen2_fpga_context(board);
    or_bits(ext, engines);
    b->io.type = &bench_io_type;
    b->io.board = board;
    board->io = &b->io;
    board->fpga = fpga_default_create2(NULL, FPGA_CLOCK_HZ, fpga_access_simple_create(&window_access),
                                       scaler_4k ? fpga_scaler_4k_create() : NULL);
    ADV7611_init(&ext->receiver_a, board);
    ADV7611_init(&ext->receiver_b, board);
    /* Receiver A takes the even map addresses and B the odd ones, so both can be told apart. */
    ext->receiver_a.map_ids[ADV761X_MAP_IO] = 0x80;
    ext->receiver_a.map_ids[ADV761X_MAP_HDMI] = 0x82;
    ext->receiver_a.map_ids[ADV761X_MAP_CP] = 0x84;
    ext->receiver_b.map_ids[ADV761X_MAP_IO] = 0x81;
    ext->receiver_b.map_ids[ADV761X_MAP_HDMI] = 0x83;
    ext->receiver_b.map_ids[ADV761X_MAP_CP] = 0x85;
    if (!board->spinlock || !board->event || !ext->bar0 || !ext->dma || !board->fpga)
        goto fail;
    pci_set_master(pdev);
    /* The handler may run as soon as it is registered, so the BAR, DMA context and spinlock it
       uses must exist by now. */
    if (request_irq(pdev->irq, merlin_irq, IRQF_SHARED, "gen2bench", board))
        goto fail;
    b->irq_requested = 1;
    pci_intx(pdev, 1);
    return board;
fail:
    /* Teardown also serves a half-built board: irq_requested is still 0, so no unregistered
       handler is freed. */
    gen2bench_free(board);
    return NULL;
}

void gen2bench_free(struct board *board)
{
    struct bench *b;

    if (!board)
        return;
    b = bench_of(board);
    /* free_irq waits for a running handler to finish, so nothing the handler uses may be released
       before it. */
    if (b->irq_requested)
        free_irq(b->pdev->irq, board);
    for (int i = 0; i < BENCH_GRABBERS; i++) {
        kfree(b->video[i]);
        kfree(b->audio[i]);
    }
    fpga_delete(board->fpga);
    fpga_dma_context_delete(b->ext.dma);
    if (b->ext.bar0)
        os_pci_bar_unmap(b->ext.bar0);
    os_event_delete(board->event);
    os_spinlock_delete(board->spinlock);
    pci_dev_put(b->os.pci_dev);
    /* The board lies inside this allocation, so the caller's pointer is dead afterwards. */
    kfree(b);
}

u32 gen2bench_irqs(struct board *board)
{
    /* Counts only interrupts that left something pending for the deferred part. */
    return bench_of(board)->irqs;
}

struct gen2_vgrabber *gen2bench_video(struct board *board, const struct gen2_video_engine *engine)
{
    struct bench *b = bench_of(board);
    struct gen2_vgrabber *g;
    int i;

    /* Takes the first free slot; with all eight in use, or no engine, the result is NULL. */
    for (i = 0; i < BENCH_GRABBERS && b->video[i]; i++)
        ;
    if (i == BENCH_GRABBERS || !engine)
        return NULL;
    g = kzalloc(sizeof(*g), GFP_KERNEL);
    if (!g)
        return NULL;
    g->base.base.base.board = board;
    g->base.base.base.caps = engine->caps;
    g->base.fpga_format = -1;
    g->base.fpga_format_refresh = engine->refresh_ms;
    g->ready = engine->ready;
    g->irq = engine->irq;
    g->buffer_a = engine->buffer_a;
    g->buffer_b = engine->buffer_b;
    g->converter = engine->converter;
    g->grab_timeout = 100;
    b->video[i] = g;
    return g;
}

struct gen2_agrabber *gen2bench_audio(struct board *board, const struct gen2_audio_engine *engine)
{
    struct bench *b = bench_of(board);
    struct gen2_agrabber *g;
    int i;

    for (i = 0; i < BENCH_GRABBERS && b->audio[i]; i++)
        ;
    if (i == BENCH_GRABBERS || !engine)
        return NULL;
    g = kzalloc(sizeof(*g), GFP_KERNEL);
    if (!g)
        return NULL;
    /* The descriptor lives in the bench beside its grabber's slot and keeps a pointer to the
       engine, which must therefore outlive the grabber. */
    b->audio_desc[i].base.id = engine->input;
    b->audio_desc[i].engine = engine;
    g->base.base.board = board;
    g->base.desc = &b->audio_desc[i].base;
    b->audio[i] = g;
    return g;
}

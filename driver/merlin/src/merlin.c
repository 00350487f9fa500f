/* The merlin cards on the GN4124 bridge: their FPGA operations, which move
 * frames with the bridge's microcoded DMA sequencer (the VDMA in BAR 0) fed
 * with a table of host pages, the FPGA registers over the bridge's
 * two-wire bus, the board functions of the bridge hardware table and the
 * family record. The card's input and descriptor: merlin_board.c. */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <merlin/board.h>
#include <merlin/dma.h>
#include <merlin/gn4124.h>
#include <merlin/merlin_vdma.h>
#include <merlin/os.h>
#include <merlin/vgrabber.h>

/* Drives frame transfers by loading microcode into the bridge's sequencer, filling its page table
   and steering it through event bits. The sequencer is reached by memory access in BAR 0, the FPGA
   registers by two-wire transfers, and both start from the board kept in the context. Preinit
   programs request sizes and setup registers, and init loads the code and leaves the sequencer
   halted and held. A transfer then needs a filled table before start, while stop masks the
   interrupt, halts and clears the error that would block the next fill. */
#define BRIDGE_DEVICE_CONTROL 0x060 /* the PCIe device-control word */
#define BRIDGE_GPIO_MASK_CLEAR GN4124_GPIO_INT_MASK_CLR
#define BRIDGE_GPIO_MASK_SET GN4124_GPIO_INT_MASK_SET
#define BRIDGE_GPIO_STATUS GN4124_GPIO_INT_STATUS
#define GPIO_FPGA_IRQ GN4124_GPIO_FPGA_IRQ

#define FPGA_I2C GN4124_FPGA_I2C_DEVICE
#define FPGA_EDID GN4124_FPGA_CONTROL
#define FPGA_EDID_BRIDGE 0x04
#define EDID_ID_A 0x53
#define EDID_ID_B 0x54

#define CONFIG_BITS 0x3A01u

#define FORMAT_YUY2 0x100u
#define FORMAT_YV12 0x200u
#define FORMAT_I420 0xA00u
#define FORMAT_NV12 0xC00u

static struct merlin_fpga_context *context_of(void *context)
{
    return context;
}

static struct os_pci_bar *bar0(struct board *board)
{
    return gn4124_ext_of(board)->bar0;
}

static u32 rd(struct board *board, u32 offset)
{
    return os_pci_readl(bar0(board), offset);
}

static void wr(struct board *board, u32 offset, u32 value)
{
    os_pci_writel(bar0(board), offset, value);
}

/* PCI memory writes are posted, so the read of the same register forces the write to reach the
   device before the code goes on. */
static void wr_back(struct board *board, u32 offset, u32 value)
{
    wr(board, offset, value);
    rd(board, offset);
}

/* ---- events and halt */

static void events_set(struct board *board, u32 bits)
{
    /* Waits until all requested bits read back as set, for at most MERLIN_VDMA_POLLS reads.
       Running out of polls is not reported, so callers cannot tell a timeout from success;
       events_clear works the same way. */
    wr(board, MERLIN_VDMA_EVENT_SET, bits);
    for (int i = 0; i < MERLIN_VDMA_POLLS; i++)
        if ((rd(board, MERLIN_VDMA_EVENT_STATE) & bits) == bits)
            return;
}

static void events_clear(struct board *board, u32 bits)
{
    wr(board, MERLIN_VDMA_EVENT_CLEAR, bits);
    for (int i = 0; i < MERLIN_VDMA_POLLS; i++)
        if (!(rd(board, MERLIN_VDMA_EVENT_STATE) & bits))
            return;
}

/* Sets the hold events as C, B, A, the reverse of the order in which merlin_vdma_start releases
   them. */
static void hold(struct board *board)
{
    events_set(board, MERLIN_EVENT_HOLD_C);
    events_set(board, MERLIN_EVENT_HOLD_B);
    events_set(board, MERLIN_EVENT_HOLD_A);
}

/* Does nothing unless the running bit is set. After the halt request it waits for the busy bit,
   not the running bit, to drop, and returns silently if the polls run out. */
static void halt(struct board *board)
{
    if (!(rd(board, MERLIN_VDMA_RUN) & MERLIN_VDMA_RUNNING))
        return;
    wr(board, MERLIN_VDMA_RUN, MERLIN_VDMA_HALT);
    for (int i = 0; i < MERLIN_VDMA_POLLS; i++)
        if (!(rd(board, MERLIN_VDMA_RUN) & MERLIN_VDMA_BUSY))
            return;
}

u32 merlin_vdma_get_event(struct board *board)
{
    return rd(board, MERLIN_VDMA_EVENT_STATE);
}

/* Returns the run word once it shows running, or 0 when the polls run out. Unlike
   merlin_vdma_start it neither releases the hold events nor unmasks the interrupt. */
u32 merlin_vdma_resume(struct board *board)
{
    wr(board, MERLIN_VDMA_RUN, MERLIN_VDMA_GO);
    for (int i = 0; i < MERLIN_VDMA_POLLS; i++) {
        u32 v = rd(board, MERLIN_VDMA_RUN);
        if (v & MERLIN_VDMA_RUNNING)
            return v;
    }
    return 0;
}

/* Single-steps the sequencer and returns how many steps finished. A step that stays busy through
   all polls ends the loop uncounted: with steps 4 and the third one stuck, the result is 2. */
u32 merlin_vdma_exec(struct board *board, u32 steps)
{
    u32 done;

    for (done = 0; done < steps; done++) {
        int i;

        wr(board, MERLIN_VDMA_RUN, MERLIN_VDMA_STEP);
        for (i = 0; i < MERLIN_VDMA_POLLS; i++)
            if (!(rd(board, MERLIN_VDMA_RUN) & MERLIN_VDMA_BUSY))
                break;
        if (i == MERLIN_VDMA_POLLS)
            break;
    }
    return done;
}

/* ---- the operations */

static void *merlin_fpga_create(struct board *board)
{
    struct merlin_fpga_context *context = kzalloc(sizeof(*context), GFP_KERNEL);

    if (!context)
        return NULL;
    context->ops = &fpga_merlin;
    context->board = board;
    /* Upper limit for one table fill; merlin_vdma_fill_sg_table stops there even if the list has
       more chunks. */
    context->max_entries = MERLIN_VDMA_MAX_ENTRIES;
    return context;
}

static void merlin_fpga_delete(void *context)
{
    kfree(context);
}

static int merlin_fpga_preinit(void *context)
{
    struct board *board = context_of(context)->board;
    u32 control = gn4124_readl(board, BRIDGE_DEVICE_CONTROL);
    /* The PCIe codes stand for 128 << code bytes, which is 32 << code four-byte words. Read code 2
       and payload code 0 give 128 and 32, packed as 0x20020. Each field has ten bits, so code 5,
       1024 words, is stored as 0. */
    u32 read_code = (control >> 12) & 7, payload_code = (control >> 5) & 7;

    wr(board, MERLIN_VDMA_REQUEST, ((32u << read_code) & 0x3FF) << 10 | ((32u << payload_code) & 0x3FF));
    /* The read-back makes this value arrive before the delay starts; a posted write still on its
       way would shorten the 5 microseconds before the next value. */
    wr_back(board, MERLIN_VDMA_SETUP, 0x1D);
    os_udelay(5);
    wr_back(board, MERLIN_VDMA_SETUP, 0x805);
    wr_back(board, MERLIN_VDMA_CONTROL, 2);
    wr_back(board, MERLIN_VDMA_038, 0xFFFFFFFFu);
    wr_back(board, MERLIN_VDMA_CONTROL, 0);
    return 0;
}

static int merlin_fpga_init(void *context)
{
    struct board *board = context_of(context)->board;
    const struct gn4124_hw *hw = gn4124_ext_of(board)->hw;

    events_clear(board, 0xFFFF);
    /* The hardware table can add its own bits here and its own events below. merlin_hw sets
       neither word, so for it only CONFIG_BITS is written and no event is raised. */
    wr(board, MERLIN_VDMA_CONFIG, hw->config_word | CONFIG_BITS);
    if (hw->event_word)
        events_set(board, hw->event_word);
    for (u32 i = 0; i < MERLIN_VDMA_CODE_WORDS; i++)
        wr(board, MERLIN_VDMA_CODE + 4 * i, merlin_vdma_code[i]);
    for (u32 i = 0; i < MERLIN_VDMA_DATA_WORDS; i++)
        wr(board, MERLIN_VDMA_DATA + 4 * i, merlin_vdma_data[i]);
    /* The value is dropped; the read pushes the posted code and data writes out to the device. */
    rd(board, MERLIN_VDMA_RUN);
    halt(board);
    hold(board);
    return 0;
}

static void merlin_vdma_stop(void *context)
{
    struct board *board = context_of(context)->board;

    /* The interrupt is masked first so that halting cannot raise one. The error register is
       cleared only after the halt, since a nonzero value there keeps merlin_vdma_fill_sg_table
       from preparing another transfer. */
    gn4124_writel(board, BRIDGE_GPIO_MASK_SET, GPIO_FPGA_IRQ);
    hold(board);
    halt(board);
    wr(board, MERLIN_VDMA_ERROR, 0);
    events_clear(board, MERLIN_EVENT_IRQ);
}

static void merlin_fpga_deinit(void *context)
{
    if (board_check_status(context_of(context)->board, BOARD_STATUS_UNUSABLE))
        merlin_vdma_stop(context);
}

static int merlin_fpga_readb(void *context, u32 reg)
{
    return gn4124_i2c_readb(context_of(context)->board, FPGA_I2C, (u8)reg);
}

static int merlin_fpga_read(void *context, u32 reg, u8 *buffer, u32 count)
{
    return gn4124_i2c_read(context_of(context)->board, FPGA_I2C, (u8)reg, buffer, count);
}

static int merlin_fpga_writeb(void *context, u32 reg, u8 value)
{
    return gn4124_i2c_writeb(context_of(context)->board, FPGA_I2C, (u8)reg, value);
}

static int merlin_fpga_write(void *context, u32 reg, const u8 *buffer, u32 count)
{
    return gn4124_i2c_write(context_of(context)->board, FPGA_I2C, (u8)reg, buffer, count);
}

/* The FPGA packs no planar formats: the core converts from YUY2. */
static u32 merlin_fpga_format_map(void *context, u32 format)
{
    /* Codes are compared whole, not bit by bit, because 0xA00 also contains the 0x200 bit. Bits
       outside the mask are kept, and other formats pass unchanged. */
    switch (format & GRAB_FORMAT_CODE_MASK) {
    case FORMAT_YV12:
    case FORMAT_I420:
    case FORMAT_NV12:
        return (format & ~GRAB_FORMAT_CODE_MASK) | FORMAT_YUY2;
    }
    return format;
}

/* One frame store: no buffers to alternate. */
static int merlin_fpga_image_dma_setup(void *context, struct vgrabber *grabber)
{
    /* A running sequencer must be stopped before a new setup, so the restart field is left
       untouched in that case. */
    if (rd(context_of(context)->board, MERLIN_VDMA_RUN) & MERLIN_VDMA_RUNNING)
        return -EIO;
    container_of(grabber, struct gen2_vgrabber, base.base)->restart = 0;
    return 0;
}

static int merlin_vdma_fill_sg_table(void *context, struct dma_list *list, struct gen2_sg_counts *counts)
{
    struct merlin_fpga_context *ctx = context_of(context);
    struct board *board = ctx->board;
    struct dma_chunk chunk;
    u32 n = 0;

    counts->descriptors = 0;
    counts->bytes = 0;
    /* stopped with an error: nothing may start until the stop clears it */
    if (rd(board, MERLIN_VDMA_ERROR))
        return 0;
    /* The limit is tested before the list is advanced, so a full table never takes a chunk it
       cannot store. */
    while (n < ctx->max_entries && dma_list_next(list, &chunk)) {
        u32 at = MERLIN_VDMA_TABLE + MERLIN_VDMA_ENTRY_SIZE * n;

        wr(board, at, (u32)chunk.bus);
        wr(board, at + 4, (u32)(chunk.bus >> 32));
        /* Only the low 12 bits of the length go into the entry, so a chunk of 4096 bytes is
           written as 0 there, while the byte count below still adds 4096. */
        wr(board, at + 8, (chunk.length & 0xFFF) | MERLIN_VDMA_ENTRY_FLAG);
        counts->descriptors++;
        counts->bytes += chunk.length;
        n++;
    }
    wr(board, MERLIN_VDMA_MODE, MERLIN_VDMA_MODE_SCATTER);
    /* The count goes in after the entries and is read back, so the table is complete on the device
       when the function returns. An empty list writes 0 and still returns 1. */
    wr_back(board, MERLIN_VDMA_COUNT, n);
    return 1;
}

static int merlin_vdma_start(void *context)
{
    struct board *board = context_of(context)->board;

    events_clear(board, MERLIN_EVENT_HOLD_A);
    events_clear(board, MERLIN_EVENT_HOLD_B);
    events_clear(board, MERLIN_EVENT_HOLD_C);
    wr(board, MERLIN_VDMA_START, 0);
    events_clear(board, MERLIN_EVENT_CONTINUE);
    gn4124_readl(board, BRIDGE_GPIO_STATUS);
    /* Unmasked before the sequencer is set going, so that an interrupt raised early in the run is
       not lost. */
    gn4124_writel(board, BRIDGE_GPIO_MASK_CLEAR, GPIO_FPGA_IRQ);
    wr(board, MERLIN_VDMA_RUN, MERLIN_VDMA_GO);
    return 1;
}

static void merlin_vdma_int_ack(void *context)
{
    struct board *board = context_of(context)->board;

    /* The event is cleared first, then the bridge is polled until the FPGA's line drops, so that
       the same interrupt is not normally seen again after returning. The wait is bounded. */
    events_clear(board, MERLIN_EVENT_IRQ);
    for (int i = 0; i < MERLIN_VDMA_POLLS; i++)
        if (!(gn4124_readl(board, BRIDGE_GPIO_STATUS) & GPIO_FPGA_IRQ))
            return;
}

static void merlin_vdma_continue(void *context)
{
    events_clear(context_of(context)->board, MERLIN_EVENT_CONTINUE);
}

static int merlin_vdma_status(void *context)
{
    struct board *board = context_of(context)->board;
    u32 error = rd(board, MERLIN_VDMA_ERROR);

    /* An error outranks the run state: a word of 3 has bit 0 set and gives 4, a word of 2 gives 2. */
    if (error)
        return (error & 1) ? 4 : 2;
    /* The whole run word is tested, not just the running bit. With it nonzero, the work register
       decides between 1, work left, and 0. */
    if (!rd(board, MERLIN_VDMA_RUN))
        return 0;
    return rd(board, MERLIN_VDMA_WORK) ? 1 : 0;
}

const struct gn4124_fpga_ops fpga_merlin = {
    .dma_align = 8,
    .bar0_length = MERLIN_BAR0_SIZE,
    .third_word = 3,
    .create = merlin_fpga_create,
    .MERLIN_DELETE_SLOT = merlin_fpga_delete,
    .preinit = merlin_fpga_preinit,
    .init = merlin_fpga_init,
    .deinit = merlin_fpga_deinit,
    .readb = merlin_fpga_readb,
    .read = merlin_fpga_read,
    .writeb = merlin_fpga_writeb,
    .write = merlin_fpga_write,
    .format_map = merlin_fpga_format_map,
    .image_dma_setup = merlin_fpga_image_dma_setup,
    .fill_sg_table = merlin_vdma_fill_sg_table,
    .start = merlin_vdma_start,
    .int_ack = merlin_vdma_int_ack,
    .continue_dma = merlin_vdma_continue,
    .stop = merlin_vdma_stop,
    .status = merlin_vdma_status,
};

/* ---- the bridge hardware table */

/* FPGA register 197 bit 2, written only when it changes. */
static int merlin_hw_set_edid_bridge_enabled(struct board *board, int on)
{
    struct gn4124_ext *ext = gn4124_ext_of(board);
    const struct gn4124_fpga_ops *ops = ext->ops;
    void *context = ext->context;
    int v = ops->readb(context, FPGA_EDID), want;

    if (v < 0)
        return v;
    /* Only bit 2 changes: 0x03 becomes 0x07 when switched on, and 0x07 stays as it is without a
       bus write. */
    want = on ? (v | FPGA_EDID_BRIDGE) : (v & ~FPGA_EDID_BRIDGE);
    if (want != v)
        ops->writeb(context, FPGA_EDID, (u8)want);
    return 0;
}

/* The EDID memories are reached through the FPGA's bridge. */
static u32 merlin_enable_i2c_addr(struct board *board, u32 id, int on)
{
    if (id == EDID_ID_A || id == EDID_ID_B)
        merlin_hw_set_edid_bridge_enabled(board, on);
    return id;
}

const struct gn4124_hw merlin_hw = {
    .name = "merlin",
    .i2c_clock_hz = 100000,
    .local_bus = 7,
    .max_transfer_speed = 180000000,
    .set_edid_bridge_enabled = merlin_hw_set_edid_bridge_enabled,
    .enable_i2c_addr = merlin_enable_i2c_addr,
};

/* ---- the family record */

static void merlin_free_ext(struct gn4124_ext *ext)
{
    kfree(ext);
}

struct gn4124_ext *merlin_alloc_ext(void)
{
    /* Zeroed memory leaves the bar, operations and context pointers null, so the register helpers
       above cannot be used until those are filled in. The release hook pairs this allocation with
       its own free. */
    struct gn4124_ext *ext = kzalloc(sizeof(*ext), GFP_KERNEL);

    if (ext)
        ext->release = merlin_free_ext;
    return ext;
}

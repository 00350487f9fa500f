/* The test family: descriptors of every card model of the id table over the
 * test card (testcard_regs.h), its board types, its board io and its FPGA
 * access. The models downloading their FPGA image (0x3A00 to 0x3B10) do so
 * in the hardware init; the others load from the card's flash, are checked
 * for the version the family carries and, like the cards of that kind, have
 * no interrupt-mask operations but a flash upgrade to start. */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/hardirq.h>
#include <merlin/board.h>
#include <merlin/board_desc.h>
#include <merlin/vgrabber.h>
#include <merlin/agrabber.h>
#include <merlin/adc.h>
#include <merlin/acodec.h>
#include <merlin/acodec_tlv320.h>
#include <merlin/acodec_that5263.h>
#include <merlin/acodec_fpga.h>
#include <merlin/spi.h>
#include <merlin/grab_protocol.h>
#include <merlin/grab_io.h>
#include <merlin/fpga.h>
#include <merlin/fakeio.h>
#include <merlin/dma.h>
#include <merlin/os.h>
#include <merlin/os_types.h>
#include <merlin/merlin.h>
#include <merlin/log.h>
#include <linux/pci.h>
#include <merlin/os_board.h>
#include "testfamily.h"
#include "testcard_regs.h"
#include "audioring_regs.h"

/* Serves the simulated card to the driver: it chooses a board descriptor by PCI product id, and
   that descriptor supplies the io, FPGA, board and input operations that turn driver calls into
   BAR 0 register accesses. Image and audio reads build a descriptor table in DMA memory, start the
   engine and read its status back. The interrupt handler acknowledges causes and leaves ring bits
   in the per-board state under the spinlock; the deferred handler takes them and sets the events
   the waiters sleep on. That state holds the BAR mapping, so it must outlive the register
   accesses. A step trace and a few global counters record what ran. */
#define FAMILY_TRACE 1024
/* One 4096-byte page of 16-byte descriptors gives 256 entries, the limit for the image table and
   for the audio table. */
#define IO_DESCRIPTORS (4096 / TC_DMA_DESC_SIZE)
#define EEPROM_DEVICE 0x56
#define EEPROM_BYTES 256
#define EEPROM_PAGE 8

static char trace[FAMILY_TRACE];
int testfamily_grabber_inits;

/* Appends the step and a semicolon, so "io delete" followed by "family free" reads "io
   delete;family free;". The buffer stays terminated: n is at most 1023, which leaves snprintf at
   least one byte, and steps that no longer fit are cut off. */
void testfamily_trace(const char *step)
{
    size_t n = strlen(trace);
    snprintf(trace + n, sizeof trace - n, "%s;", step);
}

void testfamily_trace_get(char *buf, size_t size)
{
    strlcpy(buf, trace, size);
}

void testfamily_trace_clear(void)
{
    trace[0] = 0;
}

static struct testfamily_state *state_of(struct board *board)
{
    return board->family_state;
}

/* Gives NULL while the board has no family state, which is why several callers test the result
   before touching a register. */
static struct os_pci_bar *bar0_of(struct board *board)
{
    struct testfamily_state *s = state_of(board);
    return s ? s->bar0 : NULL;
}

/* ---- the board io */

struct testfamily_io {
    /* Embedded so that tio_of can get from the generic io pointer back to this structure. */
    struct grab_io base;
    struct dma_memory *read_page;         /* from the device: I2C reads */
    struct dma_memory *descriptors;       /* to the device: the image engine's table */
    struct dma_memory *audio_descriptors; /* to the device: the audio rings' table */
};

static struct testfamily_io *tio_of(struct grab_io *io)
{
    return container_of(io, struct testfamily_io, base);
}

/* Writes a 64-bit bus address to a register pair. It relies on the high half lying 4 bytes above
   the low one, as with TC_CFG_ADDR_LO at 0x048 and TC_CFG_ADDR_HI at 0x04C. */
static void write_bus(struct os_pci_bar *bar, u32 lo, u64 bus)
{
    os_pci_writel(bar, lo, (u32)bus);
    os_pci_writel(bar, lo + 4, (u32)(bus >> 32));
}

static void tio_delete(struct grab_io *io)
{
    struct testfamily_io *t = tio_of(io);
    testfamily_trace("io delete");
    dma_memory_free(t->read_page);
    dma_memory_free(t->descriptors);
    dma_memory_free(t->audio_descriptors);
    kfree(t);
}

/* The worst case of one descriptor per page: 256 entries of 4096 bytes make 1 MiB. It goes
   together with the 4096-byte alignment below, since an unaligned buffer of that size would touch
   257 pages and overrun the table. */
static u32 tio_max_transfer_size(struct grab_io *io)
{
    return IO_DESCRIPTORS * 4096u;
}

static u32 tio_align(struct grab_io *io)
{
    return 4096;
}

/* One transfer of at most 64 bytes, the size of the data window. Device, register and count have
   to be in place before the control write, which starts the transfer. Nothing waits in between:
   the status read straight afterwards is taken as the outcome, and its bit 0, a NACK, becomes
   -EIO. */
static int tio_i2c_access(struct grab_io *io, u8 device, u8 reg, u8 *buffer, u32 count, int read)
{
    struct testfamily_io *t = tio_of(io);
    struct os_pci_bar *bar = bar0_of(io->board);

    if (!bar || count > TC_I2C_MAX)
        return -EINVAL;
    os_pci_writel(bar, TC_I2C_DEVICE, device);
    os_pci_writel(bar, TC_I2C_REG, reg);
    os_pci_writel(bar, TC_I2C_COUNT, count);
    if (!read) {
        for (u32 i = 0; i < count; i++)
            os_pci_writeb(bar, TC_I2C_DATA + i, buffer[i]);
        os_pci_writel(bar, TC_I2C_CONTROL, 1);
        return (os_pci_readl(bar, TC_I2C_STATUS) & 1) ? -EIO : 0;
    }
    /* Reads come back by DMA into the io's own page rather than the caller's buffer, so the
       caller's memory needs no mapping. */
    write_bus(bar, TC_I2C_ADDR_LO, t->read_page->bus[0]);
    os_pci_writel(bar, TC_I2C_CONTROL, 2);
    if (os_pci_readl(bar, TC_I2C_STATUS) & 1)
        return -EIO;
    /* The card wrote the page: the CPU sees it only after the sync. */
    dma_memory_sync_for_cpu(t->read_page);
    memcpy(buffer, t->read_page->buffer, count);
    return 0;
}

/* The whole EEPROM directly at 0x56 in either area; writes in 8-byte
 * pages with a pause that covers the chip's write cycle. */
static int tio_eeprom_access(struct grab_io *io, s16 address, int area, u8 *buffer, u32 length, int read)
{
    u32 at;

    /* A negative address is refused, and the sum is formed in 64 bits so that a huge length cannot
       wrap past the check. Address 250 with length 6 ends exactly at 256 and passes; length 7 does
       not. */
    if (address < 0 || (u64)address + length > EEPROM_BYTES)
        return -EFAULT;
    at = (u32)address;
    while (length) {
        /* A write stops at the next page boundary, because a 24C02 wraps inside its 8-byte page
           instead of moving on to the next. Writing 20 bytes at address 5 gives pieces of 3, 8, 8
           and 1. Reads have no such limit and go in pieces of up to 64, so 100 bytes take 64 and
           36. */
        u32 n = read ? min_t(u32, length, TC_I2C_MAX) : min_t(u32, length, EEPROM_PAGE - (at % EEPROM_PAGE));
        /* Stops at the first failing piece; pages written before it stay written. */
        if (tio_i2c_access(io, EEPROM_DEVICE, (u8)at, buffer, n, read))
            return -EFAULT;
        if (!read)
            os_sleep(10);
        at += n;
        buffer += n;
        length -= n;
    }
    return 0;
}

int testfamily_ps2_sends;
u8 testfamily_ps2_last[68];

/* Keeps the last request for inspection. It copies the full 68 bytes whatever the request holds,
   so the caller's buffer must be at least that long. */
static int tio_sendps2(struct grab_io *io, const void *request)
{
    testfamily_ps2_sends++;
    memcpy(testfamily_ps2_last, request, sizeof testfamily_ps2_last);
    return 0;
}

static int tio_prog_start(struct grab_io *io, u32 image_size)
{
    struct os_pci_bar *bar = bar0_of(io->board);
    if (!bar)
        return -ENODEV;
    /* The size goes first, since the start command that follows takes it as the size of the whole
       image. */
    os_pci_writel(bar, TC_CFG_SIZE, image_size);
    os_pci_writel(bar, TC_CFG_CONTROL, 1);
    return 0;
}

/* Maps the packet for the device, hands its address and sizes to the configuration port and
   returns the byte count, or a negative error. Bytes and bits are passed on separately, so the
   announced bit count need not be eight times the bytes. */
static int tio_prog_pkt(struct grab_io *io, const u8 *buffer, u32 bytes, u32 bits)
{
    struct os_pci_bar *bar = bar0_of(io->board);
    struct dma_list *list = os_dma_kernel(io->board, (void *)buffer, bytes, DMA_DIR_TO_DEVICE);
    struct dma_chunk chunk;
    int rc = (int)bytes;

    if (!list)
        return -ENOMEM;
    /* The port takes a single bus address, so only the first chunk is used and the packet has to
       be contiguous on the bus. */
    if (!dma_list_next(list, &chunk)) {
        dma_list_free(list);
        return -EIO;
    }
    write_bus(bar, TC_CFG_ADDR_LO, chunk.bus);
    os_pci_writel(bar, TC_CFG_BYTES, bytes);
    os_pci_writel(bar, TC_CFG_BITS, bits);
    os_pci_writel(bar, TC_CFG_CONTROL, 2);
    /* Read before the list is freed, because the card fetches the packet through that mapping. */
    if (os_pci_readl(bar, TC_CFG_STATUS) & 2)
        rc = -EIO;
    dma_list_free(list);
    return rc;
}

/* Ends the download; success means that the card now reports the FPGA as configured, which is bit
   0 of the status. */
static int tio_prog_end(struct grab_io *io)
{
    struct os_pci_bar *bar = bar0_of(io->board);
    os_pci_writel(bar, TC_CFG_CONTROL, 3);
    return (os_pci_readl(bar, TC_CFG_STATUS) & 1) ? 0 : -EIO;
}

static int tio_image_reset(struct vgrabber *grabber)
{
    os_pci_writel(bar0_of(grabber->base.board), TC_DMA_CONTROL, 2);
    return 0;
}

struct frame_waiter {
    struct grab_io_waiter base;
    struct board *board;
};

/* Sleeps on the board's event, which the deferred handler sets, and passes the wait's result on
   unchanged. */
static int frame_wait(struct grab_io_waiter *w, int timeout_ms)
{
    struct frame_waiter *f = container_of(w, struct frame_waiter, base);
    return os_event_wait(f->board->event, timeout_ms);
}

static void frame_waiter_free(struct grab_io_waiter *w)
{
    kfree(container_of(w, struct frame_waiter, base));
}

static const struct grab_io_waiter_ops frame_waiter_ops = { frame_wait, frame_waiter_free };

/* The event is reset here and not in frame_wait, so a frame that completes between the two calls
   still ends the wait. The timeout given here is not used; the one passed to frame_wait counts. */
static struct grab_io_waiter *tio_image_wait_start(struct vgrabber *grabber, int timeout_ms)
{
    struct frame_waiter *f = kzalloc(sizeof(*f), GFP_KERNEL);
    if (!f)
        return NULL;
    f->base.ops = &frame_waiter_ops;
    f->board = grabber->base.board;
    os_event_reset(f->board->event);
    return &f->base;
}

/* One frame through the list: descriptors to the card, the frame
 * interrupt, the engine's status. */
static int transfer(struct vgrabber *grabber, struct dma_list *list, u32 size)
{
    struct board *board = grabber->base.board;
    struct testfamily_io *t = tio_of(board->io);
    struct os_pci_bar *bar = bar0_of(board);
    u8 *table = t->descriptors->buffer;
    struct dma_chunk c;
    u32 n = 0, status;
    int rc;

    if (!bar)
        return -ENODEV;
    while (dma_list_next(list, &c)) {
        /* Tested after another chunk was taken from the list, so exactly 256 chunks are accepted
           and a 257th fails before any register is written. */
        if (n == IO_DESCRIPTORS)
            return -EINVAL;
        /* An entry is the bus address in bytes 0 to 7, the length in bytes 8 to 11 and zero in
           bytes 12 to 15. The zero is written each time because the table is reused between
           transfers. */
        memcpy(table + n * TC_DMA_DESC_SIZE, &c.bus, 8);
        memcpy(table + n * TC_DMA_DESC_SIZE + 8, &c.length, 4);
        memset(table + n * TC_DMA_DESC_SIZE + 12, 0, 4);
        n++;
    }
    /* The card reads the table by DMA, so the CPU's writes must be synced before the start
       command. */
    dma_memory_sync_for_device(t->descriptors);
    /* The reset has to come before the start: a completion arriving ahead of a later reset would
       be wiped out and the wait would run to its timeout. */
    os_event_reset(board->event);
    write_bus(bar, TC_DMA_DESC_LO, t->descriptors->bus[0]);
    os_pci_writel(bar, TC_DMA_DESC_COUNT, n);
    os_pci_writel(bar, TC_DMA_CONTROL, 1);
    rc = os_event_wait(board->event, (int)grabber->base.io_timeout);
    if (rc)
        return rc;
    /* The engine's error bit is bit 2, and it turns the transfer into -EPIPE. Otherwise the whole
       requested size is returned, not a count read from the card. */
    status = os_pci_readl(bar, TC_DMA_STATUS);
    return (status & 4) ? -EPIPE : (int)size;
}

/* Maps the caller's pages for the length of the transfer and releases them on success and failure
   alike. The parameters and format do not reach the card, which is only given addresses and
   lengths. */
static int tio_read_image_user(struct vgrabber *grabber, struct vga_params *params, u32 format, void __user *buffer,
                               u32 size)
{
    struct dma_list *list = os_dma_user(grabber->base.board, (unsigned long)buffer, size, DMA_DIR_FROM_DEVICE);
    int rc;
    if (!list)
        return -EFAULT;
    rc = transfer(grabber, list, size);
    dma_list_free(list);
    return rc;
}

static int tio_read_image_kernel(struct vgrabber *grabber, struct vga_params *params, u32 format, void *buffer,
                                 u32 size)
{
    struct dma_list *list = os_dma_kernel(grabber->base.board, buffer, size, DMA_DIR_FROM_DEVICE);
    int rc;
    if (!list)
        return -EINVAL;
    rc = transfer(grabber, list, size);
    dma_list_free(list);
    return rc;
}

/* ---- audio: the FPGA's rings, one per audio input */

struct testfamily_audio_desc {
    /* The grabber points at this embedded member, and ring_of steps from it to the structure
       around it to find the input number. */
    struct agrabber_desc desc;
    u32 input;
};

/* Goes from the grabber to its agrabber, on to the descriptor and out to the testfamily_audio_desc
   holding it. This works only for descriptors embedded that way, as audio0 and audio1 are. */
static u32 ring_of(struct grabber *grabber)
{
    const struct agrabber_desc *d = container_of(grabber, struct agrabber, base)->desc;
    return container_of(d, struct testfamily_audio_desc, desc)->input;
}

/* Each ring has its own block of registers, AR_STRIDE apart. Ring 0 starts at 0x200 in BAR 0 and
   ring 1 at 0x200 + AR_STRIDE. */
static u32 ring_reg(u32 ring, u32 reg)
{
    return TC_AUDIO + ring * AR_STRIDE + reg;
}

/* Emptied, and running while the grabber is active. */
static int tio_audio_reset(struct grabber *grabber, int active, void *arg)
{
    struct os_pci_bar *bar = bar0_of(grabber->board);
    if (!bar)
        return -ENODEV;
    /* The reset bit is written in both cases, so pages queued before a start or a stop are
       dropped; only the run bit depends on active. */
    os_pci_writel(bar, ring_reg(ring_of(grabber), AR_CONTROL), AR_CONTROL_RESET | (active ? AR_CONTROL_RUN : 0));
    return 0;
}

/* Ready pages, as many as the list holds, through the ring's table. */
static int tio_read_audio(struct grabber *grabber, struct dma_list *list, void *arg)
{
    struct board *board = grabber->board;
    struct testfamily_io *t = tio_of(board->io);
    struct os_pci_bar *bar = bar0_of(board);
    u32 ring = ring_of(grabber), ready, n = 0, done;
    u64 bytes = 0, room;
    u8 *table = t->audio_descriptors->buffer;
    struct dma_chunk c;

    if (!bar)
        return -ENODEV;
    /* Read once at the start. Pages that become ready later are left for the next call. */
    ready = os_pci_readl(bar, ring_reg(ring, AR_READY));
    room = (u64)ready * AR_PAGE;
    /* The list is asked last, so no chunk is taken from it once the ready data is covered or the
       table is full. */
    while (bytes < room && n < IO_DESCRIPTORS && dma_list_next(list, &c)) {
        /* Cuts the last entry to what is ready: with two pages ready and a first chunk of three
           pages, the entry is two pages long and the loop ends. */
        u32 len = (u32)min_t(u64, c.length, room - bytes);
        memcpy(table + n * AR_DESC_SIZE, &c.bus, 8);
        memcpy(table + n * AR_DESC_SIZE + 8, &len, 4);
        memset(table + n * AR_DESC_SIZE + 12, 0, 4);
        bytes += len;
        n++;
    }
    /* No ready page, or an empty list, is reported as 0 bytes and not as an error, and the
       transfer registers are left alone. */
    if (!n)
        return 0;
    /* Table, address and count must be complete before the AR_XFER write starts the copy. AR_DONE
       is read directly afterwards without waiting for an interrupt. */
    dma_memory_sync_for_device(t->audio_descriptors);
    write_bus(bar, ring_reg(ring, AR_DESC_LO), t->audio_descriptors->bus[0]);
    os_pci_writel(bar, ring_reg(ring, AR_DESC_COUNT), n);
    os_pci_writel(bar, ring_reg(ring, AR_XFER), 1);
    done = os_pci_readl(bar, ring_reg(ring, AR_DONE));
    return (done & AR_DONE_ERROR) ? -EIO : (int)done;
}

struct audio_waiter {
    struct grab_io_waiter base;
    struct board *board;
    u32 ring;
};

/* Armed with the event reset, then the pages already there counted: a
 * page that comes in between sets the event. */
static int arm_io(struct board *board, void *arg)
{
    struct audio_waiter *w = arg;
    struct os_pci_bar *bar = bar0_of(board);

    /* Resets only this ring's event, so waiting on one audio input does not disturb a waiter on
       the other. */
    os_event_reset(state_of(board)->audio_event[w->ring]);
    os_pci_writel(bar, ring_reg(w->ring, AR_ARM), 1);
    return (int)os_pci_readl(bar, ring_reg(w->ring, AR_READY));
}

/* Arms the ring and sleeps until pages are ready or the time is up. A positive result of arm_io is
   the number of ready pages and ends the wait with 0, a negative one is returned as an error, and
   zero means sleep. */
static int audio_wait(struct grab_io_waiter *base, int timeout_ms)
{
    struct audio_waiter *w = container_of(base, struct audio_waiter, base);
    /* The deadline is fixed once, so early wake-ups do not lengthen the wait: with a timeout of
       100 ms and a wake-up after 30 ms that finds no page, the next sleep lasts at most 70 ms. */
    s64 deadline = os_get_time() + timeout_ms, left;
    int rc;

    for (;;) {
        rc = board_perform_io(arm_io, w->board, w);
        if (rc)
            return rc > 0 ? 0 : rc;
        left = deadline - os_get_time();
        if (left <= 0)
            return -ETIMEDOUT;
        /* The result is not looked at; the next round decides by the ready count and the clock. */
        os_event_wait(state_of(w->board)->audio_event[w->ring], (int)left);
    }
}

static void audio_waiter_free(struct grab_io_waiter *w)
{
    kfree(container_of(w, struct audio_waiter, base));
}

static const struct grab_io_waiter_ops audio_waiter_ops = { audio_wait, audio_waiter_free };

/* Only notes the board and ring. Unlike the image waiter it resets no event, because audio_wait
   arms the ring on each round. */
static struct grab_io_waiter *tio_audio_wait_start(struct grabber *grabber, int timeout_ms, void *arg)
{
    struct audio_waiter *w = kzalloc(sizeof(*w), GFP_KERNEL);
    if (!w)
        return NULL;
    w->base.ops = &audio_waiter_ops;
    w->board = grabber->board;
    w->ring = ring_of(grabber);
    return &w->base;
}

static const struct grab_io_type testfamily_io_type = {
    .name = "TESTIO",
    .kind = GRAB_IO_KIND,
    .flags = GRAB_IO_FLAG_DMA_BUFFERS | GRAB_IO_FLAG_FPGA_HEALTH,
    .MERLIN_DELETE_SLOT = tio_delete,
    .max_transfer_size = tio_max_transfer_size,
    .align = tio_align,
    .image_reset = tio_image_reset,
    .image_wait_start = tio_image_wait_start,
    .read_image_kernel = tio_read_image_kernel,
    .read_image_user = tio_read_image_user,
    .i2c_access = tio_i2c_access,
    .eeprom_access = tio_eeprom_access,
    .fpga_prog_start = tio_prog_start,
    .fpga_prog_pkt = tio_prog_pkt,
    .fpga_prog_end = tio_prog_end,
    .fpga_reset_capture = grab_io_default_fpga_reset_capture,
    .sendps2 = tio_sendps2,
    .audio_reset = tio_audio_reset,
    .audio_wait_start = tio_audio_wait_start,
    .read_audio = tio_read_audio,
};

static struct grab_io *testfamily_io_create(struct board *board)
{
    struct testfamily_io *t = kzalloc(sizeof(*t), GFP_KERNEL);
    if (!t)
        return NULL;
    t->base.type = &testfamily_io_type;
    t->base.board = board;
    t->read_page = dma_memory_alloc(board, 1, DMA_DIR_FROM_DEVICE);
    t->descriptors = dma_memory_alloc(board, 1, DMA_DIR_TO_DEVICE);
    t->audio_descriptors = dma_memory_alloc(board, 1, DMA_DIR_TO_DEVICE);
    /* The pages are checked together, so on this path some of the pointers may be NULL while
       others have to be released. */
    if (!t->read_page || !t->descriptors || !t->audio_descriptors) {
        dma_memory_free(t->read_page);
        dma_memory_free(t->descriptors);
        dma_memory_free(t->audio_descriptors);
        kfree(t);
        return NULL;
    }
    return &t->base;
}

/* ---- FPGA access */

static int fa_readb(struct fpga *fpga, struct board *board, u32 reg)
{
    struct os_pci_bar *bar = bar0_of(board);
    if (!bar || reg > 0xFF)
        return -EINVAL;
    return os_pci_readb(bar, TC_FPGA + reg);
}

/* Reads consecutive registers one at a time. A range running past 0xFF fails part-way: four bytes
   from 0xFE store two and then give -EINVAL. */
static int fa_read(struct fpga *fpga, struct board *board, u32 reg, u8 *buffer, u32 count)
{
    for (u32 i = 0; i < count; i++) {
        int v = fa_readb(fpga, board, reg + i);
        if (v < 0)
            return v;
        buffer[i] = (u8)v;
    }
    return 0;
}

static int fa_writeb(struct fpga *fpga, struct board *board, u32 reg, u8 value)
{
    struct os_pci_bar *bar = bar0_of(board);
    if (!bar || reg > 0xFF)
        return -EINVAL;
    os_pci_writeb(bar, TC_FPGA + reg, value);
    return 0;
}

/* Not atomic: when a register is refused, those before it have already been written. */
static int fa_write(struct fpga *fpga, struct board *board, u32 reg, const u8 *buffer, u32 count)
{
    for (u32 i = 0; i < count; i++) {
        int rc = fa_writeb(fpga, board, reg + i, buffer[i]);
        if (rc < 0)
            return rc;
    }
    return 0;
}

static const struct fpga_access_type testfamily_fpga_access = { fa_readb, fa_read, fa_writeb, fa_write };

static struct fpga *testfamily_fpga_create(const struct board_desc *desc)
{
    return fpga_default_create(desc->firmware, FPGA_CLOCK_HZ, fpga_access_simple_create(&testfamily_fpga_access));
}

/* ---- the board type */

static int downloads(struct board *board)
{
    return !TESTCARD_FLASH_LOADED(board->product_id);
}

/* Brings the card up in a fixed order: FPGA image, version check, io, serial, grabbers,
   interrupts. Each failure returns at once, and the versions and serials read here depend on the
   FPGA step having worked. */
static int testfamily_init_hw(struct board *board)
{
    struct testfamily_state *s = state_of(board);
    int rc, version;

    if (downloads(board)) {
        rc = kslcom_fpga_download(board, NULL);
        if (rc < 0)
            return rc;
    }
    version = fpga_readb(board, TC_FPGA_VERSION);
    /* An unconfigured FPGA reads 0xFF in every register, so that value means there is no working
       image and not a version. */
    if (version < 0 || version == 0xFF)
        return version < 0 ? version : -EIO;
    s->fpga_version = (u32)version;
    if (os_pci_readl(s->bar0, TC_CONTROL) & TC_CONTROL_FAIL_INIT)
        return -EIO;
    /* Until the FPGA is upgraded the placeholder picture stands in for
     * its images. */
    board->io = fake_image_io_restore(board->io);
    /* The flag was set in testfamily_create when a flash-loaded FPGA showed another version.
       Initialisation then goes on with the placeholder io instead of failing, which leaves the
       board usable for the upgrade. */
    if (board->status & BOARD_STATUS_UPGRADE_REQUIRED) {
        struct grab_io *fake = fake_image_io_create(board->io, &gen2_fake_image);
        if (!fake)
            return -EFAULT;
        board->io = fake;
    }
    /* Padded to six digits, so serial 42 becomes "SIM000042". */
    snprintf(board->serial, sizeof board->serial, "SIM%06u", os_pci_readl(s->bar0, TC_SERIAL));
    rc = board_init_grabber_hw(board);
    if (rc < 0)
        return rc;
    /* Comes last, so a failure in any earlier step returns without having enabled interrupts. */
    os_pci_writel(s->bar0, TC_IRQ_ENABLE, TC_IRQ_ALL);
    testfamily_trace("init_hw");
    return 0;
}

static void testfamily_deinit_hw(struct board *board)
{
    testfamily_trace("deinit_hw");
    os_pci_writel(bar0_of(board), TC_IRQ_ENABLE, 0);
}

static struct os_pci_bar *testfamily_bar(struct board *board, int index)
{
    return index == 0 ? bar0_of(board) : NULL;
}

static int testfamily_irq_handler(struct board *board)
{
    struct testfamily_state *s = state_of(board);
    u32 status = os_pci_readl(s->bar0, TC_IRQ_STATUS), rings = 0;
    /* A read from a removed PCI device gives all ones. This must be tested before the masking
       below, which would turn the value into ordinary frame and audio causes. */
    if (status == 0xffffffffu)
        return 0; /* the card is gone */
    /* Only causes that are both pending and enabled count. Returning 0 for anything else tells the
       caller that the interrupt was not this card's. */
    status &= os_pci_readl(s->bar0, TC_IRQ_ENABLE) & TC_IRQ_ALL;
    if (!status)
        return 0;
    /* Acknowledged before the rings are read, so a cause raised from here on stays pending and
       brings another interrupt instead of being cleared unseen. */
    os_pci_writel(s->bar0, TC_IRQ_STATUS, status);
    if (status & TC_IRQ_AUDIO) {
        rings = os_pci_readl(s->bar0, TC_AUDIO + AR_PENDING(TC_AUDIO_INPUTS));
        /* Writes back just the bits that were read, so a ring that became pending in between is
           not acknowledged by mistake. */
        os_pci_writel(s->bar0, TC_AUDIO + AR_PENDING(TC_AUDIO_INPUTS), rings);
    }
    os_spinlock_lock(board->spinlock);
    s->last_status = status;
    /* Collected with OR because several interrupts may come before the deferred handler runs: ring
       0 and then ring 1 leave 0x3. The status beside it keeps only the latest value. */
    s->audio_pending |= rings;
    os_spinlock_unlock(board->spinlock);
    os_pci_queue_dpc(board);
    return 1;
}

static void testfamily_dpc_handler(struct board *board)
{
    struct testfamily_state *s = state_of(board);
    u32 rings;
    os_spinlock_lock(board->spinlock);
    s->dpc_count++;
    s->dpc_in_irq = in_irq() != 0;
    /* Taken and cleared under the same lock the interrupt handler uses, so no ring bit is lost or
       handled twice. The events are set after the lock is dropped. */
    rings = s->audio_pending;
    s->audio_pending = 0;
    os_spinlock_unlock(board->spinlock);
    for (u32 i = 0; i < TC_AUDIO_INPUTS; i++)
        if (rings & (1u << i))
            os_event_set(s->audio_event[i]);
    /* Set on each run whatever the cause was, so an audio interrupt wakes waiters on this event
       too. */
    os_event_set(board->event);
}

/* The SPI controller drives the lines, so it goes before them. The pointers are cleared so that a
   second call, after a failed preamp_lines for instance, does not release anything twice. */
static void preamp_release(struct testfamily_preamp *p)
{
    if (p->spi)
        p->spi->free(p->spi);
    p->spi = NULL;
    for (int i = 0; i < TC_GPIO_LINES; i++) {
        os_gpio_delete(p->lines[i]);
        p->lines[i] = NULL;
    }
}

/* Also cleans up a state that testfamily_create could only partly build; members not yet filled
   are NULL from the zeroed allocation. The BAR goes after the parts that belong to the card. */
static void state_free(struct testfamily_state *s)
{
    preamp_release(&s->preamp);
    for (int i = 0; i < TC_AUDIO_INPUTS; i++)
        os_event_delete(s->audio_event[i]);
    os_pci_bar_unmap(s->bar0);
    kfree(s);
}

static void testfamily_free(void *family_state)
{
    testfamily_trace("family free");
    if (family_state)
        state_free(family_state);
}

static int testfamily_irq_mask_get(struct board *board, u32 *mask)
{
    *mask = os_pci_readl(bar0_of(board), TC_IRQ_ENABLE);
    return 0;
}

static int testfamily_irq_mask_set(struct board *board, u32 mask)
{
    /* Bits other than the frame and audio causes are dropped, so a mask of 0x7 is stored as 0x3. */
    os_pci_writel(bar0_of(board), TC_IRQ_ENABLE, mask & TC_IRQ_ALL);
    return 0;
}

static const struct board_type testfamily_board_type = {
    .init_hw = testfamily_init_hw,
    .deinit_hw = testfamily_deinit_hw,
    .bar = testfamily_bar,
    .irq_handler = testfamily_irq_handler,
    .dpc_handler = testfamily_dpc_handler,
    .free = testfamily_free,
    .irq_mask_get = testfamily_irq_mask_get,
    .irq_mask_set = testfamily_irq_mask_set,
};

/* The flash-loaded models: no interrupt-mask operations. */
static const struct board_type testfamily_flash_board_type = {
    .init_hw = testfamily_init_hw,
    .deinit_hw = testfamily_deinit_hw,
    .bar = testfamily_bar,
    .irq_handler = testfamily_irq_handler,
    .dpc_handler = testfamily_dpc_handler,
    .free = testfamily_free,
};

/* Their upgrade starts and stays running; the progress reports it. */
static int upgrade_start_io(struct board *board, void *arg)
{
    /* The test and the set run inside one board_perform_io call. A second start finds the flag and
       gets -EBUSY. */
    if (board->status & BOARD_STATUS_UPGRADE_RUNNING)
        return -EBUSY;
    board->status |= BOARD_STATUS_UPGRADE_RUNNING;
    return 0;
}

static int testfamily_upgrade_start(struct board *board)
{
    return board_perform_io(upgrade_start_io, board, NULL);
}

static int upgrade_progress_io(struct board *board, void *arg)
{
    KestrelUpgradeProgress *p = arg;
    /* Copies the whole status word, in which the running and required flags show. The written
       count stays 0, and the total is the image size noted when the state was created. */
    p->status = board->status;
    p->written = 0;
    p->total = state_of(board)->upgrade_total;
    return 0;
}

static int testfamily_upgrade_progress(struct board *board, void *record)
{
    return board_perform_io(upgrade_progress_io, board, record);
}

/* Maps BAR 0, creates the ring events and returns the state that state_of later finds on the
   board. Until then it works on s directly. Failures are gathered in ok, so a single cleanup
   covers them. */
static void *testfamily_create(struct board *board, const struct board_desc *desc)
{
    struct testfamily_state *s = kzalloc(sizeof(*s), GFP_KERNEL);
    int ok;
    if (!s)
        return NULL;
    s->bar0 = os_pci_bar_map(board, 0, 0);
    ok = s->bar0 != NULL;
    for (int i = 0; i < TC_AUDIO_INPUTS; i++) {
        s->audio_event[i] = os_event_create(board);
        ok = ok && s->audio_event[i];
    }
    if (!ok) {
        state_free(s);
        return NULL;
    }
    /* A flash-loaded FPGA of another version must be upgraded first. */
    if (!downloads(board)) {
        /* Only sets a flag: testfamily_init_hw and testfamily_create_front_end read it later to
           put the placeholder io and the synthetic front end in place. */
        if (os_pci_readb(s->bar0, TC_FPGA + TC_FPGA_VERSION) != TESTCARD_FPGA_VERSION)
            board->status |= BOARD_STATUS_UPGRADE_REQUIRED;
        s->upgrade_total = desc->firmware->image_size;
        /* Only flash-loaded models get the upgrade operations; on the others these pointers are
           left as they were. */
        board->upgrade_start = testfamily_upgrade_start;
        board->upgrade_progress = testfamily_upgrade_progress;
    }
    return s;
}

/* ---- inputs */

static void vgrabber_free(struct grabber *grabber)
{
    testfamily_trace("video free");
    kfree(container_of(grabber, struct pci_vgrabber, base.base));
}

/* Allocates the larger pci_vgrabber and hands out its embedded base, so it has to be released
   through vgrabber_free, which finds the outer structure again. */
static struct vgrabber *testfamily_vgrabber_alloc(const struct vgrabber_desc *desc)
{
    struct pci_vgrabber *g = kzalloc(sizeof(*g), GFP_KERNEL);
    if (!g)
        return NULL;
    g->base.base.free = vgrabber_free;
    return &g->base;
}

static struct grab_protocol *testfamily_create_protocol(struct vgrabber *grabber)
{
    return grab_protocol_fast(grabber, NULL);
}

int testfamily_adc_resets;

static int front_end_reset(struct adc *adc, u32 kind)
{
    testfamily_adc_resets++;
    return 0;
}

/* A digital receiver over the FPGA's video input block: its timings are
 * the block's statistics, and it reports a sync whenever the block counts
 * lines. */
static const struct adc_desc testfamily_adc_desc = {
    .name = "TESTADC",
    .flags = ADC_FLAG_DVI,
    .measure_mode = adc_measure_dvi_mode,
    .reset = front_end_reset,
};

static int front_end_get_timings(struct adc_io *io, void *buffer, u32 size)
{
    u8 *record = buffer;
    int rc;

    if (size < ADC_DVI_TIMINGS_SIZE)
        return -EINVAL;
    /* The statistics fill only the first ADC_DVI_STATS_SIZE bytes, so the record is cleared first
       to give the remaining fields defined values. */
    memset(record, 0, ADC_DVI_TIMINGS_SIZE);
    rc = fpga_collect_dvi_statistics(io->board, record, ADC_DVI_STATS_SIZE);
    if (rc < 0)
        return rc;
    /* Bytes 2 and 3 hold the line count. Any bit set in either means a signal, so 0x38 and 0x04
       give 1 and two zero bytes give 0. */
    record[ADC_DVI_SYNC] = (record[2] | record[3]) ? 1 : 0;
    return ADC_DVI_TIMINGS_SIZE;
}

static const struct adc_io_type testfamily_adc_io_type = {
    .name = "TESTADC(video)",
    .get_timings = front_end_get_timings,
    .setparameters = adc_fpga_io_setparameters,
};

static void front_end_free(struct adc *adc)
{
    testfamily_trace("adc free");
    adc_default_free(adc);
}

/* The front end of the input the words name, when the card has it; while
 * the FPGA must be upgraded, the synthetic one in front of it. */
static struct adc *testfamily_create_front_end(struct vgrabber *grabber, const void *front_end)
{
    const struct fake_adc_size picture = { gen2_fake_image.width, gen2_fake_image.height };
    const struct testfamily_front_end *fe = front_end;
    struct board *board = grabber->base.board;
    struct adc_io *io;
    struct adc *adc, *fake;

    /* Video inputs are bits 0 to 7 of TC_INPUTS, so input 1 is tested with 0x2. A missing input
       gives NULL, the same result as a failed allocation. */
    if (!(os_pci_readl(bar0_of(board), TC_INPUTS) & (1u << fe->input)))
        return NULL;
    io = adc_io_default_create(board, &testfamily_adc_io_type, &fe->config, 0);
    if (!io)
        return NULL;
    io->adjust = adc_fpga_io_adjust_phase;
    adc = adc_default_create(grabber, &testfamily_adc_desc, io);
    if (!adc)
        return NULL;
    /* Replaces the default release so that it shows in the trace; front_end_free still calls the
       default one. */
    adc->free = front_end_free;
    if (!(board->status & BOARD_STATUS_UPGRADE_REQUIRED))
        return adc;
    fake = fake_adc_create(adc, &picture);
    /* Without the synthetic front end there is nothing left to own the real one, so it is released
       here and NULL is returned. */
    if (!fake)
        adc_free(adc);
    return fake;
}

/* Routes the FPGA's video input bank to this grabber's input. */
static int testfamily_select_input(struct vgrabber *grabber)
{
    const struct adc_io *io = grabber->adc ? grabber->adc->io : NULL;
    const struct testfamily_front_end *fe;

    if (!io || !io->config)
        return -EINVAL;
    fe = container_of(io->config, struct testfamily_front_end, config);
    return fpga_writeb(grabber->base.board, TC_FPGA_INPUT, (u8)fe->input);
}

/* Counts its calls only. It is the hook of video0; video1 has none, so the counter does not grow
   with the second input. */
static int grabber_init_hw(struct grabber *grabber)
{
    testfamily_grabber_inits++;
    return 0;
}

/* ---- audio inputs: the codecs of what each carries (testcard_audio_kind) */

static void codec_free(struct acodec *codec)
{
    testfamily_trace("codec free");
    acodec_default_free(codec);
}

static struct acodec *locked_codec(struct agrabber *grabber, struct acodec_io *io, const struct ainput_list *inputs,
                                   const struct acodec_desc *desc)
{
    struct acodec *codec = acodec_default_create_locked(grabber, io, inputs, desc);
    if (codec)
        codec->free = codec_free;
    return codec;
}

/* The mixing TLV320's controls: which inputs are mixed, and the
 * microphone bias. */
static const char *const mix_ids[] = { "Input Mix Capture Enum", "Mic BIAS Capture Switch", NULL };
static const char *const mix_items[] = { "RCA+Mic", "RCA", "Mic" };

static int mix_info(void *context, int index, struct acodec_control_info *info)
{
    switch (index) {
    case 0:
        info->kind = ACODEC_CTL_ENUMERATED;
        info->item.count = ARRAY_SIZE(mix_items);
        /* An item number past the end is limited to the last one, so asking for item 7 returns
           "Mic" and does not read beyond the array. */
        strlcpy(info->item.name, mix_items[min_t(u32, info->item.index, ARRAY_SIZE(mix_items) - 1)],
                sizeof info->item.name);
        return 0;
    case 1:
        info->kind = ACODEC_CTL_BOOLEAN;
        info->range = (struct acodec_control_range){ 0, 1, 1 };
        return 0;
    }
    return -EINVAL;
}

static int mix_get(void *context, int index, u64 *value)
{
    int line = acodec_io_tlv320_enabled_input(context, 0), mic = acodec_io_tlv320_enabled_input(context, 1);

    switch (index) {
    case 0:
        /* Turns two separate switches into the position in mix_items: line and microphone give 0,
           line alone 1, microphone alone 2. Only results above zero count as enabled, so an error
           code is not taken for an input that is on. */
        if (line > 0 && mic > 0)
            *value = 0;
        else if (line > 0)
            *value = 1;
        else if (mic > 0)
            *value = 2;
        return 0;
    case 1:
        *value = (u64)(acodec_io_tlv320_enabled_bias(context) > 0);
        return 0;
    }
    return -EINVAL;
}

static int mix_set(void *context, int index, u64 value)
{
    u32 v = (u32)value;

    switch (index) {
    case 0:
        /* Both inputs are switched off first so that the former choice does not stay mixed in.
           Items 1 and 2 then switch on input 0 or 1, which is the item number less one. */
        acodec_io_tlv320_enable_input(context, 0, 0);
        acodec_io_tlv320_enable_input(context, 1, 0);
        if (v == 0) {
            acodec_io_tlv320_enable_input(context, 0, 1);
            return acodec_io_tlv320_enable_input(context, 1, 1);
        }
        if (v == 1 || v == 2)
            return acodec_io_tlv320_enable_input(context, (int)v - 1, 1);
        return -EINVAL;
    case 1:
        return acodec_io_tlv320_enable_bias(context, v != 0);
    }
    return -EINVAL;
}

static const struct acodec_control_table mix_controls = {
    "Test Mix Controls", mix_ids, mix_info, mix_get, mix_set,
};

/* The preamplifier's phantom power: its channel-0 output line. */
static const char *const phantom_ids[] = { "Phantom Power Capture Switch", NULL };

static int phantom_info(void *context, int index, struct acodec_control_info *info)
{
    if (index != 0)
        return -EINVAL;
    info->kind = ACODEC_CTL_BOOLEAN;
    info->range = (struct acodec_control_range){ 0, 1, 1 };
    return 0;
}

/* Answers from the value kept by phantom_set instead of asking the chip. */
static int phantom_get(void *context, int index, u64 *value)
{
    struct testfamily_preamp *p = context;
    if (index != 0)
        return -EINVAL;
    *value = p->phantom;
    return 0;
}

static int phantom_set(void *context, int index, u64 value)
{
    struct testfamily_preamp *p = context;
    u32 on = (u32)value != 0;
    int rc;

    if (index != 0)
        return -EINVAL;
    /* The line is driven first and the value kept only on success, so phantom_get goes on
       reporting the previous setting after a failure. */
    rc = acodec_io_that5263_drive_gpio(p->io, 0, (int)on);
    if (rc < 0)
        return rc;
    p->phantom = on;
    return 0;
}

static const struct acodec_control_table phantom_controls = {
    "Test Preamp Controls", phantom_ids, phantom_info, phantom_get, phantom_set,
};

#define PREAMP_GAIN_OFFSET 1000
#define PREAMP_EXTRA_GAIN 20000

/* Creates the four lines and the bit-banged SPI controller over them. A base of 0 means the card
   has no such lines and gives -ENODEV. */
static int preamp_lines(struct board *board, struct testfamily_preamp *p)
{
    u32 base = os_pci_readl(bar0_of(board), TC_GPIO_BASE);

    if (!base)
        return -ENODEV;
    p->lines[0] = os_gpio_create_out(base, 0, 0);
    p->lines[1] = os_gpio_create_in(base + 1, 0);
    p->lines[2] = os_gpio_create_out(base + 2, 0, 0);
    /* Chip select is active low, so it starts at 1 to keep the chip deselected until the first
       transfer. */
    p->lines[3] = os_gpio_create_out(base + 3, 0, 1);
    if (p->lines[0] && p->lines[1] && p->lines[2] && p->lines[3])
        p->spi = spi_controller_create_bitbang(p->lines[0], p->lines[1], p->lines[2], p->lines[3], NULL);
    /* One test covers both a missing line and a failed controller, since spi is still NULL in
       either case. Releasing everything lets a later call start afresh. */
    if (!p->spi) {
        preamp_release(p);
        return -ENOMEM;
    }
    return 0;
}

/* Stacks the codec's io: the TLV320 at the bottom, the preamplifier over it, the phantom power
   control on top, and a locked codec around them. */
static struct acodec *preamp_codec(struct agrabber *grabber, u8 address)
{
    struct board *board = grabber->base.board;
    struct testfamily_preamp *p = &state_of(board)->preamp;
    struct acodec_io *adc, *pre, *io;
    struct acodec_desc *desc;
    s32 step;

    /* The lines and controller belong to the board state and not to the codec, so a codec created
       again reuses them; state_free releases them. */
    if (!p->spi && preamp_lines(board, p))
        return NULL;
    adc = acodec_io_create_TLV320_custom(board, address, &ainputs_tlv320_bo, PREAMP_GAIN_OFFSET, TLV320_FLAG_LINE_0DB);
    if (!adc)
        return NULL;
    pre = acodec_io_create_THAT5263(adc, p->spi, 0, &acodec_tlv320, &desc);
    if (!pre) {
        /* The preamplifier layer was not built, so nothing else holds the TLV320 io and it has to
           be released here. */
        acodec_io_free(adc);
        return NULL;
    }
    step = desc->volume_step;
    /* Adds the extra gain and rounds up to a whole number of steps, so the maximum stays reachable
       in steps. With a maximum of 12000 and a step of 1500, 32000 becomes 33000. The step must not
       be zero. */
    desc->volume_max = (desc->volume_max + PREAMP_EXTRA_GAIN + step - 1) / step * step;
    /* Kept for phantom_set, which drives the preamplifier's output line through it. The phantom
       value starts at 0 with each new codec. */
    p->io = pre;
    p->phantom = 0;
    io = acodec_io_controls_create(pre, &phantom_controls, p);
    return locked_codec(grabber, io, &ainputs_tlv320_bo, desc);
}

static const struct acodec_fpga_config hdmi_audio = { &acodec_fpga_api_v1a, 0, 0 };
static const struct acodec_fpga_config sdi_audio = { &acodec_fpga_api_unused, 0, 0 };

static struct acodec *create_codec(struct agrabber *grabber)
{
    struct board *board = grabber->base.board;
    u32 input = ring_of(&grabber->base);
    u8 address = (u8)TC_TLV320_ADDR(input);
    struct testfamily_state *s = state_of(board);
    struct acodec_io *io;

    /* Audio inputs are bits 8 to 15 of TC_INPUTS, so input 1 is tested with 0x200. An absent input
       gets no codec. */
    if (!(os_pci_readl(bar0_of(board), TC_INPUTS) & (0x100u << input)))
        return NULL;
    switch (testcard_audio_kind(board->product_id, input)) {
    case TC_AUDIO_TLV320:
        if (board->product_id == 0x3E00) {
            io = acodec_io_create_TLV320_custom(board, address, &ainputs_tlv320_ubo, 0,
                                                TLV320_FLAG_MIXING | TLV320_FLAG_FULL_MAP);
            if (!io)
                return NULL;
            /* The TLV320 io is passed twice: as the io to wrap, and as the context that mix_get
               and mix_set use to reach the chip directly. */
            io = acodec_io_controls_create(io, &mix_controls, io);
            return locked_codec(grabber, io, &ainputs_tlv320_ubo, &acodec_tlv320_full);
        }
        io = acodec_io_create_TLV320(board, address, &ainputs_tlv320);
        return io ? locked_codec(grabber, io, &ainputs_tlv320, &acodec_tlv320) : NULL;
    case TC_AUDIO_PREAMP:
        return preamp_codec(grabber, address);
    case TC_AUDIO_HDMI:
        /* The card's own device ids in place of the chip's defaults. */
        ADV7611_init(&s->receiver, board);
        /* Set after ADV7611_init, which fills in the defaults, and before the io is created over
           the receiver. The receiver lies in the board state, so it stays valid for as long as
           that state does. */
        s->receiver.map_ids[ADV761X_MAP_IO] = TC_HDMI_IO_ADDR;
        s->receiver.map_ids[ADV761X_MAP_HDMI] = TC_HDMI_MAP_ADDR;
        io = acodec_io_create_ADV761x(&s->receiver, TC_HDMI_IO_ADDR, &hdmi_audio);
        return io ? locked_codec(grabber, io, &ainputs_adv761x, &acodec_adv7611) : NULL;
    case TC_AUDIO_SDI:
        io = acodec_io_create_OSPREY(board, &sdi_audio);
        return io ? locked_codec(grabber, io, &ainputs_osprey, &acodec_osprey) : NULL;
    }
    return NULL;
}

/* The board's audio path serves one input at a time. */
static int select_audio(struct agrabber *grabber)
{
    /* The input number doubles as the ring number, so this routes the shared path to the same
       input whose ring tio_read_audio empties. */
    return fpga_writeb(grabber->base.board, TC_FPGA_AUDIO_INPUT, (u8)ring_of(&grabber->base));
}

/* Two pixels per clock, every pixel counted. */
#define VIDEO(name, lab, input, hook) \
    static const struct testfamily_front_end name##_front_end = { { 2, 1, 0, 0 }, input }; \
    static const struct vgrabber_desc name = { \
        .id = #name, .label = lab, .front_end = &name##_front_end, .max_width = 1920, .max_height = 1200, \
        .flags = 0x10, .edid_addr = { 0x50, 0 }, .fpga_format_refresh = 1000, \
        .alloc = testfamily_vgrabber_alloc, .create_protocol = testfamily_create_protocol, \
        .create_front_end = testfamily_create_front_end, .select = testfamily_select_input, .init_hw = hook, \
    }

/* The number is the FPGA bank that testfamily_select_input writes and the TC_INPUTS bit that
   decides whether the input exists. */
VIDEO(video0, "Input 1", 0, grabber_init_hw);
VIDEO(video1, "", 1, NULL);

/* The trailing number is what ring_of returns. It selects the ring registers, the TC_INPUTS bit,
   the TLV320 address and the FPGA's audio route, so it must differ between the descriptors and
   stay below TC_AUDIO_INPUTS. */
static const struct testfamily_audio_desc audio0 = {
    { .id = "audio0", .label = "Line in", .alloc = agrabber_pci_alloc, .create_codec = create_codec,
      .select = select_audio },
    0,
};
static const struct testfamily_audio_desc audio1 = {
    { .id = "audio1", .label = "", .alloc = agrabber_pci_alloc, .create_codec = create_codec,
      .select = select_audio },
    1,
};

static const struct vgrabber_desc *const one_video[] = { &video0 };
static const struct vgrabber_desc *const two_videos[] = { &video0, &video1 };
static const struct agrabber_desc *const one_audio[] = { &audio0.desc };
static const struct agrabber_desc *const two_audios[] = { &audio0.desc, &audio1.desc };

/* The counts are given by hand and must match the arrays. The board type has to agree with
   TESTCARD_FLASH_LOADED for the product id, because downloads goes by the id and not by the type. */
#define BOARD(sym, name, fl, videos, nvideo, audios, naudio, image, type) \
    const struct board_desc sym = { \
        .model_name = name, .flags = fl, .video = videos, .video_count = nvideo, .audio = audios, \
        .audio_count = naudio, .firmware = &image, .io_create = testfamily_io_create, \
        .fpga_create = testfamily_fpga_create, .family_create = testfamily_create, .board_type = &type, \
    }

static BOARD(testfamily_board_merlin, "merlin", 0x100, one_video, 1, one_audio, 1, fpga_firmware_merlin, testfamily_board_type);
/* Two audio inputs, matching testcard_audio_kind for 0x3B00: a TLV320 on input 0 and the HDMI
   receiver on input 1. An input listed here without a kind there would get no codec. */
static BOARD(testfamily_board_harrier, "harrier", 0x100, two_videos, 2, two_audios, 2, fpga_firmware_harrier,
      testfamily_board_type);
static BOARD(testfamily_board_harrier_std, "harrier std", 0, one_video, 1, NULL, 0, fpga_firmware_harrier, testfamily_board_type);
static BOARD(testfamily_board_harrier_gen2, "harrier gen2", 0x100, two_videos, 2, one_audio, 1, fpga_firmware_harrier2,
      testfamily_flash_board_type);
static BOARD(testfamily_board_harrier_lanner, "harrier lanner", 0, one_video, 1, one_audio, 1, fpga_firmware_lanner,
      testfamily_flash_board_type);
static BOARD(testfamily_board_harrier_kite, "harrier kite", 0, one_video, 1, NULL, 0, fpga_firmware_kite,
      testfamily_flash_board_type);
static BOARD(testfamily_board_harrier_saker, "harrier saker", 0, one_video, 1, two_audios, 2, fpga_firmware_saker,
      testfamily_flash_board_type);

/* The test card's models are the test family's (the GN4124 and Gen2
 * families serve their own cards of the same ids). */
static const struct board_desc *testfamily_board_desc(struct board *board, u32 product_id)
{
    struct pci_dev *pdev = board->os ? board->os->pci_dev : NULL;

    /* Cards without the test subsystem id are declined before their product id is looked at, since
       real cards share these ids. */
    if (!pdev || pdev->subsystem_device != TESTCARD_SUBDEVICE)
        return NULL;
    switch (product_id) {
    case 0x3A00:
        return &testfamily_board_merlin;
    case 0x3B00:
        return &testfamily_board_harrier;
    case 0x3B10:
        return &testfamily_board_harrier_std;
    case 0x3D00:
        return &testfamily_board_harrier_gen2;
    case 0x3E00:
        return &testfamily_board_harrier_lanner;
    case 0x3F00:
        return &testfamily_board_harrier_kite;
    case 0x6000:
        return &testfamily_board_harrier_saker;
    }
    return NULL;
}

/* Runs as a constructor, before main, so the hook is in place by the time the program looks for
   boards and no explicit set-up call is needed. */
static void __attribute__((constructor)) testfamily_install(void)
{
    pci_board_desc_hook = testfamily_board_desc;
}

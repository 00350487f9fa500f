/* The Gen2 board family (harrier2, lanner, saker, kite): the family record
 * and its start-up with the FPGA version check, hardware initialisation and
 * shutdown, the interrupt and its deferred part, the board io "Gen2" with
 * the image read every frame of these cards takes, board property 41, the
 * board EEPROM, the FPGA-register transports and what the input wiring
 * calls. */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <merlin/adc_hdmi.h>
#include <merlin/board.h>
#include <merlin/board_desc.h>
#include <merlin/csc.h>
#include <merlin/dma.h>
#include <merlin/fakeio.h>
#include <merlin/fpga.h>
#include <merlin/gen2.h>
#include <merlin/grab_protocol.h>
#include <merlin/log.h>
#include <merlin/merlin.h>
#include <merlin/os.h>
#include "kestrel_ioctl.h"

/* Brings Gen2 boards from mapped registers to working capture and serves their frames, audio,
   EEPROM and interrupts. Start-up maps the registers, compares FPGA versions and reaches the FPGA
   by I2C until gen2_init_hw succeeds and switches to mapped registers. A card whose FPGA does not
   match gets a substitute io and stops before capture is enabled. Frames go through
   gen2_io_read_image, which sets the output format up again when needed and transfers by DMA,
   while the interrupt handler records causes and queues the deferred part that finishes a grab.
   The gen2_ext record holds the state they share. */
#define SERIAL_MAX 999999u
#define GPIO_SETTLE_MS 10
#define EEPROM_PAGE 8
#define EEPROM_SIZE 256
#define EEPROM_WRITE_MS 10
#define RECEIVER_REG_1B 0x1B
#define FPGA_REG_41 0x41
#define FPGA_REG_42 0x42
#define FPGA_REG_FC 0xFC
#define BOUNCE_PAGE 4096u

/* ---- FPGA-register transports */

static struct os_pci_bar *bar0(struct board *board)
{
    struct gen2_ext *ext = gen2_ext_of(board);
    return ext ? ext->bar0 : NULL;
}

/* Reads through an index and data register pair: the number goes out first, then the byte comes
   back in the low 8 bits. Two callers must not interleave here, or one would read the other's
   register. */
int gen2_fpga_mapped_readb(struct board *board, u32 reg)
{
    struct os_pci_bar *bar = bar0(board);

    if (!bar)
        return -ENODEV;
    os_pci_writel(bar, GEN2_FPGA_REG, reg & 0xFF);
    return (int)(os_pci_readl(bar, GEN2_FPGA_DATA) & 0xFF);
}

int gen2_fpga_mapped_writeb(struct board *board, u32 reg, u8 value)
{
    struct os_pci_bar *bar = bar0(board);

    if (!bar)
        return -ENODEV;
    /* The data has to be in place before the register number goes out. Bit 31 marks the access as
       a write, so register 0x41 is sent as 0x80000041; a read sends the number without it. */
    os_pci_writel(bar, GEN2_FPGA_DATA, value);
    os_pci_writel(bar, GEN2_FPGA_REG, (reg & 0xFF) | 0x80000000u);
    return 0;
}

int gen2_fpga_mapped_read(struct board *board, u32 reg, u8 *buffer, u32 count)
{
    for (u32 i = 0; i < count; i++) {
        int v = gen2_fpga_mapped_readb(board, reg + i);
        if (v < 0)
            return v;
        buffer[i] = (u8)v;
    }
    return 0;
}

int gen2_fpga_mapped_write(struct board *board, u32 reg, const u8 *buffer, u32 count)
{
    for (u32 i = 0; i < count; i++) {
        int rc = gen2_fpga_mapped_writeb(board, reg + i, buffer[i]);
        if (rc < 0)
            return rc;
    }
    return 0;
}

int gen2_fpga_i2c_readb(struct board *board, u32 reg)
{
    u8 value;

    /* Any count but 1 is a failure and becomes -1, which no register byte can equal. */
    if (gen2_hw_i2c_access(board, GEN2_FPGA_I2C_DEVICE, (u8)reg, &value, 1, 1) != 1)
        return (int)0xFFFFFFFFu;
    return value;
}

int gen2_fpga_i2c_read(struct board *board, u32 reg, u8 *buffer, u32 count)
{
    /* Success is the byte count here, where the mapped variant answers 0, so code that works with
       both transports can rely only on the sign. */
    return gen2_hw_i2c_access(board, GEN2_FPGA_I2C_DEVICE, (u8)reg, buffer, count, 1);
}

int gen2_fpga_i2c_writeb(struct board *board, u32 reg, u8 value)
{
    return gen2_hw_i2c_access(board, GEN2_FPGA_I2C_DEVICE, (u8)reg, &value, 1, 0);
}

int gen2_fpga_i2c_write(struct board *board, u32 reg, const u8 *buffer, u32 count)
{
    return gen2_hw_i2c_access(board, GEN2_FPGA_I2C_DEVICE, (u8)reg, (u8 *)buffer, count, 0);
}

/* Swaps all four hooks together, so that byte and block transfers do not end up on different
   routes. */
static void use_i2c_transport(struct gen2_ext *ext)
{
    ext->readb = gen2_fpga_i2c_readb;
    ext->read = gen2_fpga_i2c_read;
    ext->writeb = gen2_fpga_i2c_writeb;
    ext->write = gen2_fpga_i2c_write;
}

static void use_mapped_transport(struct gen2_ext *ext)
{
    ext->readb = gen2_fpga_mapped_readb;
    ext->read = gen2_fpga_mapped_read;
    ext->writeb = gen2_fpga_mapped_writeb;
    ext->write = gen2_fpga_mapped_write;
}

/* The FPGA object's access: whichever transport is in force. */
static int access_readb(struct fpga *fpga, struct board *board, u32 reg)
{
    struct gen2_ext *ext = gen2_ext_of(board);
    return ext && ext->readb ? ext->readb(board, reg) : -ENODEV;
}

static int access_read(struct fpga *fpga, struct board *board, u32 reg, u8 *buffer, u32 count)
{
    struct gen2_ext *ext = gen2_ext_of(board);
    return ext && ext->read ? ext->read(board, reg, buffer, count) : -ENODEV;
}

static int access_writeb(struct fpga *fpga, struct board *board, u32 reg, u8 value)
{
    struct gen2_ext *ext = gen2_ext_of(board);
    return ext && ext->writeb ? ext->writeb(board, reg, value) : -ENODEV;
}

static int access_write(struct fpga *fpga, struct board *board, u32 reg, const u8 *buffer, u32 count)
{
    struct gen2_ext *ext = gen2_ext_of(board);
    return ext && ext->write ? ext->write(board, reg, buffer, count) : -ENODEV;
}

static const struct fpga_access_type gen2_fpga_access_type = {
    .readb = access_readb,
    .read = access_read,
    .writeb = access_writeb,
    .write = access_write,
};

struct fpga_access *gen2_fpga_access_create(void)
{
    return fpga_access_simple_create(&gen2_fpga_access_type);
}

struct fpga *gen2_fpga_create(const struct board_desc *desc)
{
    /* A failed access creation needs no check, as fpga_default_create answers a null access with
       NULL. */
    return fpga_default_create(desc->firmware, FPGA_CLOCK_HZ, gen2_fpga_access_create());
}

struct fpga *kite_fpga_create(const struct board_desc *desc)
{
    return fpga_default_create2(desc->firmware, FPGA_CLOCK_HZ, gen2_fpga_access_create(), fpga_scaler_4k_create());
}

/* ---- start-up, initialisation, shutdown, release */

static const struct gen2_board_desc *tail_of(const struct board_desc *desc)
{
    return container_of(desc, struct gen2_board_desc, base);
}

static void dma_abort(struct gen2_ext *ext)
{
    os_pci_writel(ext->bar0, GEN2_DMA_CONTROL, GEN2_DMA_ABORT);
    /* The value is not needed: reading a register pushes the posted write out to the device before
       the code goes on. */
    os_pci_readl(ext->bar0, GEN2_DMA_STATUS);
}

/* Gathers the ready and interrupt bits of all inputs, so the interrupt handler can disarm every
   input with one mask. */
static void or_engine_bits(struct gen2_ext *ext, const struct board_desc *desc)
{
    for (s32 i = 0; i < desc->audio_count; i++) {
        const struct gen2_audio_engine *e = container_of(desc->audio[i], struct gen2_agrabber_desc, base)->engine;
        ext->ready_bits |= e->ready;
        ext->irq_bits |= e->irq;
    }
    for (s32 i = 0; i < desc->video_count; i++) {
        const struct gen2_video_engine *e = container_of(desc->video[i], struct gen2_vgrabber_desc, base)->engine;
        ext->ready_bits |= e->ready;
        ext->irq_bits |= e->irq;
    }
}

static void set_map_ids(struct ADV761X *chip, u8 io, u8 hdmi, u8 cp)
{
    chip->map_ids[ADV761X_MAP_IO] = io;
    chip->map_ids[ADV761X_MAP_HDMI] = hdmi;
    chip->map_ids[ADV761X_MAP_CP] = cp;
}

/* Fills an ext that the caller owns. Returns 1 on success; on 0 the mapping is undone and
   board->family_state cleared, but freeing ext is left to the caller. No step after the DMA
   context leads to the failure path, so that context never needs undoing here. */
int gen2_board_init2(struct board *board, struct gen2_ext *ext, const struct board_desc *desc)
{
    const struct gen2_board_desc *tail = tail_of(desc);
    u32 version;

    board->upgrade_start = gen2_upgrade_start;
    board->upgrade_progress = gen2_upgrade_progress;
    board->get_property = gen2_board_get_property;
    board->status &= ~0x3Cu;
    board->flags |= GEN2_BOARD_CAPS;
    use_i2c_transport(ext);
    ext->board = board;
    board->family_state = ext;
    ext->fpga_absent = 0;
    ext->hw = tail->hw;
    ext->firmware = tail->image;
    ext->expected_version = tail->expected_version;
    ext->tail_flags |= tail->tail_flags;
    ext->csc_loaded = NULL;
    ext->csc_failed = 0;
    ext->format_loaded = -1;

    ext->bar0 = os_pci_bar_map(board, 0, 0);
    if (!ext->bar0)
        goto fail;
    version = os_pci_readl(ext->bar0, GEN2_VERSION);
    /* A PCI read that no device answers returns all ones, so this value means the card is not
       responding. */
    if (version == 0xFFFFFFFFu)
        goto fail_unmap;
    kslcom_log(1, "FPGA Version driver=0x%08X fpga=0x%08X (%s)\n", ext->expected_version, version,
               version == ext->expected_version ? "ok" : "upgrade required");
    /* Bit 31 is taken as an absent FPGA, whatever the other bits say; otherwise any difference
       from the expected version, newer or older, asks for an upgrade. Start-up goes on either way,
       so that the board is there to be upgraded. */
    if (version & 0x80000000u) {
        ext->fpga_absent = 1;
        board->status |= BOARD_STATUS_UPGRADE_REQUIRED;
    } else if (version != ext->expected_version) {
        board->status |= BOARD_STATUS_UPGRADE_REQUIRED;
    }
    ext->replace_needed = ext->fpga_absent ? 1 : !!(board->status & BOARD_STATUS_UPGRADE_REQUIRED);

    ext->fpga_caps = os_pci_readl(ext->bar0, GEN2_READY);
    or_engine_bits(ext, desc);
    ext->dma = tail->context ? tail->context(board) : NULL;
    if (!ext->dma)
        goto fail_unmap;

    ADV7611_init(&ext->receiver_a, board);
    ADV7611_init(&ext->receiver_b, board);
    set_map_ids(&ext->receiver_a, 0x80, 0x82, 0x84);
    set_map_ids(&ext->receiver_b, 0x81, 0x83, 0x85);
    return 1;

fail_unmap:
    os_pci_bar_unmap(ext->bar0);
    ext->bar0 = NULL;
fail:
    board->family_state = NULL;
    return 0;
}

static void gen_free_ext(struct gen2_ext *ext)
{
    kfree(ext);
}

void *gen2_board_init(struct board *board, const struct board_desc *desc)
{
    struct gen2_ext *ext = kzalloc(sizeof(*ext), GFP_KERNEL);

    if (!ext)
        return NULL;
    if (!gen2_board_init2(board, ext, desc)) {
        kfree(ext);
        return NULL;
    }
    ext->release = gen_free_ext;
    return ext;
}

static void kite_deinit_hw(struct board *board)
{
    struct kite_ext *k = container_of(gen2_ext_of(board), struct kite_ext, head);

    ADV761X_deinit_hw(&k->adv7619[0]);
    ADV761X_deinit_hw(&k->adv7619[1]);
}

static void kite_free_ext(struct gen2_ext *ext)
{
    /* ext lies inside the kite_ext, so the enclosing block is what has to be freed. */
    kfree(container_of(ext, struct kite_ext, head));
}

void *kite_board_init(struct board *board, const struct board_desc *desc)
{
    struct kite_ext *k = kzalloc(sizeof(*k), GFP_KERNEL);

    if (!k)
        return NULL;
    if (!gen2_board_init2(board, &k->head, desc)) {
        kfree(k);
        return NULL;
    }
    k->head.release = kite_free_ext;
    k->head.hw_deinit = kite_deinit_hw;
    ADV7619_init(&k->adv7619[0], board);
    ADV7619_init(&k->adv7619[1], board);
    k->adv7619[0].map_ids[ADV761X_MAP_IO] = 160;
    k->adv7619[0].map_ids[ADV761X_MAP_HDMI] = 162;
    k->adv7619[0].map_ids[ADV761X_MAP_CP] = 164;
    k->adv7619[0].map_ids[ADV761X_MAP_DPLL] = 166;
    k->adv7619[1].map_ids[ADV761X_MAP_IO] = 161;
    k->adv7619[1].map_ids[ADV761X_MAP_HDMI] = 163;
    k->adv7619[1].map_ids[ADV761X_MAP_CP] = 165;
    k->adv7619[1].map_ids[ADV761X_MAP_DPLL] = 167;
    /* The embedded head is handed out, so the shared Gen2 code works on it and container_of finds
       the rest. */
    return &k->head;
}

/* Bytes at or beyond GEN2_EEPROM_READABLE are not read from the chip but filled with 0xFF, and a
   request wholly beyond it succeeds without any bus access. Returns 0 or -EIO, not a count. */
int gen2_eeprom_read(struct board *board, u32 address, u8 *buffer, u32 length)
{
    u32 readable = 0;

    if (address < GEN2_EEPROM_READABLE)
        readable = min_t(u32, length, GEN2_EEPROM_READABLE - address);
    if (readable < length)
        memset(buffer + readable, 0xFF, length - readable);
    if (!readable)
        return 0;
    return gen2_hw_i2c_access(board, GEN2_EEPROM_DEVICE, (u8)address, buffer, readable, 1) == (int)readable ? 0
                                                                                                          : -EIO;
}

int gen2_init_hw(struct board *board)
{
    struct gen2_ext *ext = gen2_ext_of(board);
    const struct gen2_hw *hw = ext->hw;
    u32 serial = 0;
    int rc;

    /* a converter just set up holds no matrix the driver knows of, nor
     * the FPGA a format */
    ext->csc_loaded = NULL;
    ext->csc_failed = 0;
    ext->format_loaded = -1;
    /* The test for an existing substitute keeps a second initialisation from wrapping it again. */
    if (ext->replace_needed && !fake_image_io_is(board->io)) {
        struct grab_io *fake = fake_image_io_create(board->io, &gen2_fake_image);
        if (!fake)
            return -EFAULT;
        board->io = fake;
    }
    if (!ext->fpga_absent) {
        u8 one = 1, dropped;

        gen2_icap_disable_watchdog(board);
        gen2_hw_i2c_access(board, GEN2_EEPROM_DEVICE, 8, &dropped, 1, 1);
        os_pci_writel(ext->bar0, GEN2_GPIO_DIR, 0xFFFFFFFFu);
        /* Levels are loaded before the board's own direction word replaces the all-ones one, and
           each of the two stages gets 10 ms to settle. */
        os_pci_writel(ext->bar0, GEN2_GPIO_OUT, hw->gpio_out1);
        os_pci_writel(ext->bar0, GEN2_GPIO_DIR, hw->gpio_dir1);
        os_sleep(GPIO_SETTLE_MS);
        os_pci_writel(ext->bar0, GEN2_GPIO_OUT, hw->gpio_out2);
        os_pci_writel(ext->bar0, GEN2_GPIO_DIR, hw->gpio_dir2);
        os_sleep(GPIO_SETTLE_MS);
        gen2_hw_i2c_access(board, 0x80, RECEIVER_REG_1B, &one, 1, 0);
        gen2_hw_i2c_access(board, 0x81, RECEIVER_REG_1B, &one, 1, 0);
        if (!(ext->tail_flags & GEN2_TAIL_NO_SERIAL)) {
            u8 b[4];
            /* Four bytes, lowest first: 39 30 00 00 in hex gives 0x3039 = 12345 and the text
               HRR012345. A failed read leaves 0, and four bytes of FF give 4294967295, which is
               cut to 999999 to stay within the six digits. */
            if (!gen2_eeprom_read(board, 8, b, sizeof b))
                serial = b[0] | (u32)b[1] << 8 | (u32)b[2] << 16 | (u32)b[3] << 24;
            if (serial > SERIAL_MAX) {
                kslcom_log(3, "gen2_init_hw: serial is too big %u\n", serial);
                serial = SERIAL_MAX;
            }
        }
    }
    if (ext->tail_flags & GEN2_TAIL_NO_SERIAL)
        snprintf(board->serial, sizeof board->serial, "HRR%u", serial);
    else
        snprintf(board->serial, sizeof board->serial, "HRR%06u", serial);

    /* A mismatching FPGA gets only its inputs set up: capture interrupts are not enabled here, and
       register access stays on its present route. */
    if (ext->fpga_absent || (board->status & BOARD_STATUS_UPGRADE_REQUIRED))
        return board_init_grabber_hw(board);

    if (board_init_grabber_hw(board) < 0)
        return -ENXIO;
    rc = hw->init ? hw->init(board) : 0;
    if (rc < 0)
        return -ENXIO;
    dma_abort(ext);
    /* The arguments are the bits to set and the bits to clear, so this leaves exactly
       GEN2_IRQ_ENABLE_INIT enabled. DMA has been aborted first, so the board starts from an idle
       engine. */
    gen2_fpga_irq_enable_update(ext->dma, GEN2_IRQ_ENABLE_INIT, ~GEN2_IRQ_ENABLE_INIT);
    gen2_fpga_mapped_writeb(board, FPGA_REG_41, 0x20);
    fpga_writeb(board, GEN2_FPGA_DMA_BUSY, 0);
    fpga_writeb(board, FPGA_REG_42, 0);
    /* On a first start the two fpga_writeb calls above still went over I2C, while the 0x41 write
       used the mapped registers directly; from here on the fpga calls are mapped too. */
    use_mapped_transport(ext);
    return 0;
}

void gen2_deinit_hw(struct board *board)
{
    struct gen2_ext *ext = gen2_ext_of(board);

    if (!ext)
        return;
    /* first: the upgrade programs through the io torn down after this */
    gen2_upgrade_stop(ext);
    dma_abort(ext);
    /* DMA and interrupts are off before the receivers are shut down, so no handler works on an
       input that is going away. */
    gen2_fpga_irq_enable_update(ext->dma, 0, 0xFFFFFFFFu);
    if (!ext->fpga_absent) {
        fpga_writeb(board, GEN2_FPGA_DMA_BUSY, 0);
        fpga_writeb(board, FPGA_REG_41, 0);
        fpga_writeb(board, FPGA_REG_42, 0);
    }
    ADV761X_deinit_hw(&ext->receiver_a);
    ADV761X_deinit_hw(&ext->receiver_b);
    /* Family members with more chips, such as the kite, add their own shutdown here. */
    if (ext->hw_deinit)
        ext->hw_deinit(board);
}

void gen2_free_ext(void *record)
{
    struct gen2_ext *ext = record;

    if (!ext)
        return;
    /* Also done by gen2_deinit_hw; this call covers a record that is freed without it. */
    gen2_upgrade_stop(ext);
    if (ext->bar0) {
        os_pci_writel(ext->bar0, GEN2_GPIO_DIR, 0xFFFFFFFFu);
        os_pci_writel(ext->bar0, GEN2_GPIO_OUT, 0xFFFFFFFFu);
    }
    /* The DMA context goes while the registers are still mapped, and ext itself goes last because
       the steps before it read it. */
    fpga_dma_context_delete(ext->dma);
    ext->dma = NULL;
    if (ext->bar0)
        os_pci_bar_unmap(ext->bar0);
    ext->bar0 = NULL;
    if (ext->release)
        ext->release(ext);
}

struct os_pci_bar *gen2_bar(struct board *board, int index)
{
    struct gen2_ext *ext = gen2_ext_of(board);
    return index == 0 && ext ? ext->bar0 : NULL;
}

/* ---- the interrupt */

int gen_irq_filter(struct board *board)
{
    return (os_pci_readl(bar0(board), GEN2_IRQ_STATUS) & GEN2_IRQ_ACTIVE) ? 1 : 0;
}

/* Returns 0 when the board did not raise the interrupt, which lets a shared line go on to its
   other users, and 1 when it did. Only the causes are collected here; finishing a grab is left to
   gen2_dpc_handler. */
int gen2_irq_handler(struct board *board)
{
    struct gen2_ext *ext = gen2_ext_of(board);
    u32 status, enabled, pending;

    if (!ext)
        return 0;
    status = os_pci_readl(ext->bar0, GEN2_IRQ_STATUS);
    if (!(status & GEN2_IRQ_ACTIVE))
        return 0;
    /* every armed input interrupt is disarmed at once, under the lock every
     * change of the enable register takes */
    enabled = gen2_fpga_irq_enable_update(ext->dma, 0, ext->irq_bits);
    /* The update returns the mask from before the change, so only inputs that were armed count as
       pending. */
    pending = enabled & ext->irq_bits;
    if (pending) {
        if (status & GEN2_IRQ_DMA) {
            /* In pending_irq this bit records that a DMA interrupt came in, not merely that the
               board was active. */
            pending |= GEN2_IRQ_ACTIVE;
            dma_abort(ext);
        }
    } else {
        if (!(status & GEN2_IRQ_DMA))
            return 1;
        pending = GEN2_IRQ_ACTIVE;
        dma_abort(ext);
    }
    os_pci_writel(ext->bar0, GEN2_IRQ_ACK, GEN2_IRQ_ACK_ALL);
    os_spinlock_lock(board->spinlock);
    /* Added to, not overwritten: a second interrupt may come before the deferred part has used up
       the first. */
    ext->pending_irq |= pending;
    os_spinlock_unlock(board->spinlock);
    os_pci_queue_dpc(board);
    return 1;
}

void gen2_dpc_handler(struct board *board)
{
    struct gen2_ext *ext = gen2_ext_of(board);

    if (!ext || !gen2_fpga_dma_int_dpc(ext->dma))
        return;
    os_spinlock_lock(board->spinlock);
    /* The done test keeps a grab from being finished twice, and the spinlock holds the test and
       the mark together. */
    if (ext->pending_grab && !ext->pending_grab->done && gen2_grab_done(board)) {
        ext->pending_grab->done = 1;
        os_event_set(board->event);
    }
    os_spinlock_unlock(board->spinlock);
}

const struct board_type gen2_board_type = {
    .init_hw = gen2_init_hw,
    .deinit_hw = gen2_deinit_hw,
    .bar = gen2_bar,
    .irq_filter = gen_irq_filter,
    .irq_handler = gen2_irq_handler,
    .dpc_handler = gen2_dpc_handler,
    .free = gen2_free_ext,
};

/* ---- board property 41 */

int gen2_board_get_property(struct board *board, struct CapkitProperty *record)
{
    int v;

    if (record->id != GEN2_PROPERTY_41)
        return pci_board_get_property(board, record);
    if (board->io && (board->io->type->flags & GRAB_IO_FLAG_SYNTHETIC))
        return -EFAULT;
    v = gen2_fpga_mapped_readb(board, FPGA_REG_FC);
    if (v < 0)
        return v;
    record->value.u32 = (u32)v;
    return 0;
}

/* ---- the board io */

struct gen2_io {
    /* Embedded so that gio_of can get back to the record; that holds only for an io made by
       gen2_io_create, not for a substitute put in its place. */
    struct grab_io base;
    struct dma_memory *bounce; /* from the device: a frame's last part page */
};

static struct gen2_io *gio_of(struct grab_io *io)
{
    return container_of(io, struct gen2_io, base);
}

static struct gen2_vgrabber *g2_of(struct vgrabber *grabber)
{
    return container_of(grabber, struct gen2_vgrabber, base.base);
}

static void gen2_io_delete(struct grab_io *io)
{
    struct gen2_io *g = gio_of(io);
    dma_memory_free(g->bounce);
    kfree(g);
}

static u32 gen2_io_max_transfer_speed(struct grab_io *io)
{
    return 500000000u;
}

static u32 gen2_io_max_transfer_size(struct grab_io *io)
{
    return 0x7FFFFFFFu;
}

static u32 gen2_io_align(struct grab_io *io)
{
    return 4096;
}

static struct grab_io_waiter *gen2_io_image_wait_start(struct vgrabber *grabber, int timeout_ms)
{
    struct board *board = grabber->base.board;
    struct data_waiter *w;

    os_board_lock(board);
    /* The lock covers only the start of the wait, not the wait itself; the timeout is not used
       here. */
    w = gen2_fpga_image_wait(gen2_ext_of(board)->dma, g2_of(grabber));
    os_board_unlock(board);
    return w ? &w->base : NULL;
}

static int sync_interface_says_none(struct adc_io *io)
{
    void *sync;

    if (!io || !io->type->interface)
        return 0;
    /* The interface is an object whose first member is the query function. Only an explicit answer
       of 0 counts as no sync; a missing io, interface or function lets the grab go on. */
    sync = io->type->interface(io, ADC_INTERFACE_SYNC);
    return sync && *(adc_sync_fn *)sync && (*(adc_sync_fn *)sync)(sync) == 0;
}

/* All converting inputs share the board's one converter, so a grab loads
 * its matrix when its own colour spaces changed and also when another
 * input's load replaced it. A failed load is tried again by the next
 * converting grab only, so a converter that does not answer does not
 * restart every grab. 1 when it tried a load. */
static int load_converter(struct board *board, struct gen2_ext *ext, u32 delivered, u32 number, int changed)
{
    const struct pcsc_matrix *m = fpga_pcsc_matrix_select(delivered, number);

    /* Trace of a converter that does not answer: a changed grab fails and sets csc_failed to 1,
       the next unchanged grab tries once more and sets 2, and later unchanged ones are skipped.
       From there a new change tries again and, on failure, goes back to 1, which allows one more
       retry. */
    if (!m || (!changed && (m == ext->csc_loaded || ext->csc_failed > 1)))
        return 0;
    if (fpga_pcsc_matrix_apply(board, m) == PCSC_BYTES) {
        ext->csc_loaded = m;
        ext->csc_failed = 0;
    } else {
        ext->csc_loaded = NULL;
        ext->csc_failed = ext->csc_failed == 1 ? 2 : 1;
    }
    return 1;
}

/* Reads one frame into destination and returns its byte count or a negative error; -EAGAIN stands
   for no sync or no ready frame. It relies on the board lock, which the two wrappers below get
   through vgrabber_read_image_locked. */
int gen2_io_read_image(struct vgrabber *grabber, struct vga_params *params, u32 format, struct mem_ptr destination,
                       u32 size)
{
    struct board *board = grabber->base.board;
    struct gen2_ext *ext = gen2_ext_of(board);
    struct gen2_vgrabber *g = g2_of(grabber);
    struct gen2_io *gio = gio_of(board->io);
    struct adc_io *io = grabber->adc ? grabber->adc->io : NULL;
    struct dma_tail_list list;
    struct dma_list *under = NULL;
    u32 wanted, delivered, whole;
    int number, force = 0, changed = 0, rc;
    s64 now;

    number = pci_fpga_grab_format(format);
    if (number < 0)
        return -EINVAL;
    if (sync_interface_says_none(io))
        return -EAGAIN;

    now = os_get_time();
    /* After an adjustment of the front end the mode is measured again and the format set up
       afresh. Otherwise a set-up is due for a new format, for one older than fpga_format_refresh,
       and when the clock lies before the stored time. */
    if (adc_io_adjust(io)) {
        vgrabber_detect_video_mode(grabber);
        force = 1;
    } else if (g->base.fpga_format != number || g->base.fpga_format < 0 ||
               now - g->base.fpga_format_time > (s64)g->base.fpga_format_refresh || now < g->base.fpga_format_time ||
               (ext->format_loaded >= 0 && ext->format_loaded != number)) {
        /* the last: the output format is the board's, another input's
         * set-up replaced this one's */
        force = 1;
    }

    wanted = fpga_get_grabformat_colorspace((u32)number);
    delivered = (params->gp_flags & GEN2_GRAB_FLAG_RAW_CS) ? ADC_CS_YCBCR709_LIMITED : adc_io_set_output_cs(io, wanted);
    if (delivered != g->delivered_cs || wanted != g->wanted_cs) {
        g->delivered_cs = delivered;
        g->wanted_cs = wanted;
        changed = 1;
    }
    if (g->converter & 1)
        changed |= load_converter(board, ext, delivered, (u32)number, changed);
    /* A set-up asks for a restart, so format and time are recorded to keep the following grabs
       from restarting again. */
    if (force || changed) {
        g->restart = 1;
        g->base.fpga_format = number;
        g->base.fpga_format_time = now;
        ext->format_loaded = gen2_fpga_set_image_format(ext->dma, g, format);
        gen2_fpga_mapped_writeb(board, GEN2_FPGA_FORMAT_CHANGED, 1);
    }
    if (!gen2_fpga_image_ready(ext->dma, g))
        return -EAGAIN;
    rc = grab_check_gp(params);
    if (rc < 0)
        return rc;

    /* Whole pages go straight to the destination, the rest through the bounce page. For 6220800
       bytes, whole is 1518 * 4096 = 6217728 and the last 3072 bytes are bounced; below 4096 bytes
       everything is. */
    whole = size & ~(BOUNCE_PAGE - 1);
    if (whole) {
        under = mem_dma(board, destination, whole, DMA_DIR_FROM_DEVICE);
        if (!under)
            return -EFAULT;
    }
    dma_tail_list_init(&list, under, gio->bounce, whole != size ? BOUNCE_PAGE : 0);

    rc = gen2_grab_image(g, &list.head);
    dma_list_free(under);
    /* The transfer fills the whole bounce page, so a complete frame counts as whole + 4096, which
       is 6221824 in the example above. The wanted part is then copied out and the caller's size
       returned; any other result is passed on and the tail is not copied. */
    if (list.tail_length && rc == (int)(whole + BOUNCE_PAGE)) {
        /* Must come before the copy: the CPU could otherwise read stale cached data instead of
           what the device wrote. */
        dma_memory_sync_for_cpu(gio->bounce);
        rc = mem_copyout(gio->bounce->buffer, mem_offset(destination, whole), size - whole);
        if (!rc)
            rc = (int)size;
    }
    return rc;
}

static int gen2_io_read_image_kernel(struct vgrabber *grabber, struct vga_params *params, u32 format, void *buffer,
                                     u32 size)
{
    return vgrabber_read_image_locked(gen2_io_read_image, grabber, params, format, mem_ptr_kernel(buffer), size);
}

static int gen2_io_read_image_user(struct vgrabber *grabber, struct vga_params *params, u32 format,
                                   void __user *buffer, u32 size)
{
    return vgrabber_read_image_locked(gen2_io_read_image, grabber, params, format, mem_ptr_user(buffer), size);
}

/* The bus's bare -1 (no acknowledge, a clock held low) would reach callers
 * as -EPERM: the io's callers get -EIO for it. */
static int gen2_io_i2c_access(struct grab_io *io, u8 device, u8 reg, u8 *buffer, u32 count, int read)
{
    int rc = gen2_hw_i2c_access(io->board, device, reg, buffer, count, read);

    return rc == -1 ? -EIO : rc;
}

/* 8-bit addresses; writes never cross the chip's 8-byte page. A range
 * past the memory's end is refused: its addresses would wrap onto the
 * serial at the start. */
static int gen2_io_eeprom_access(struct grab_io *io, s16 address, int area, u8 *buffer, u32 length, int read)
{
    u32 at;

    if (address < 0 || (u32)address > EEPROM_SIZE || length > EEPROM_SIZE - (u32)address)
        return -EFAULT;
    at = (u32)address;
    if (read)
        return gen2_hw_i2c_access(io->board, GEN2_EEPROM_DEVICE, (u8)at, buffer, length, 1) == (int)length ? 0
                                                                                                            : -EFAULT;
    while (length) {
        /* Writing 20 bytes at address 6 goes out as 2, 8, 8 and 2 bytes. If a piece fails, the
           ones before it stay written. */
        u32 n = min_t(u32, length, EEPROM_PAGE - (at % EEPROM_PAGE));
        if (gen2_hw_i2c_access(io->board, GEN2_EEPROM_DEVICE, (u8)at, buffer, n, 0) != (int)n)
            return -EFAULT;
        /* Gives the chip time to store the page before the next transfer. */
        os_sleep(EEPROM_WRITE_MS);
        at += n;
        buffer += n;
        length -= n;
    }
    return 0;
}

static int gen2_io_fpga_autoload(struct grab_io *io)
{
    struct board *board = io->board;
    return board->type && board->type->reset ? board->type->reset(board) : 0;
}

static int gen2_io_audio_reset(struct grabber *grabber, int active, void *arg)
{
    struct agrabber *a = container_of(grabber, struct agrabber, base);

    os_board_lock(grabber->board);
    gen2_fpga_audio_reset(gen2_ext_of(grabber->board)->dma, a);
    /* The count of consumed data starts again together with the engine, under one lock, so the two
       stay in step. */
    container_of(a, struct gen2_agrabber, base)->consumed = 0;
    os_board_unlock(grabber->board);
    return 0;
}

static int gen2_io_audio_pages_ready(struct grabber *grabber, void *arg)
{
    int rc;

    os_board_lock(grabber->board);
    rc = gen2_fpga_audio_pages_ready(gen2_ext_of(grabber->board)->dma, container_of(grabber, struct agrabber, base));
    os_board_unlock(grabber->board);
    return rc;
}

static struct grab_io_waiter *gen2_io_audio_wait_start(struct grabber *grabber, int timeout_ms, void *arg)
{
    struct data_waiter *w;

    os_board_lock(grabber->board);
    w = gen2_fpga_audio_wait(gen2_ext_of(grabber->board)->dma, container_of(grabber, struct agrabber, base));
    os_board_unlock(grabber->board);
    return w ? &w->base : NULL;
}

static int gen2_io_read_audio(struct grabber *grabber, struct dma_list *list, void *arg)
{
    int rc;

    os_board_lock(grabber->board);
    rc = gen2_grab_audio(container_of(grabber, struct agrabber, base), list);
    os_board_unlock(grabber->board);
    return rc;
}

const struct grab_io_type gen2_io_type = {
    .name = "Gen2",
    .kind = GRAB_IO_KIND,
    .flags = GRAB_IO_FLAG_DMA_BUFFERS | GRAB_IO_FLAG_FPGA_HEALTH,
    .MERLIN_DELETE_SLOT = gen2_io_delete,
    .max_transfer_speed = gen2_io_max_transfer_speed,
    .max_transfer_size = gen2_io_max_transfer_size,
    .align = gen2_io_align,
    .image_wait_start = gen2_io_image_wait_start,
    .read_image_kernel = gen2_io_read_image_kernel,
    .read_image_user = gen2_io_read_image_user,
    .i2c_access = gen2_io_i2c_access,
    .eeprom_access = gen2_io_eeprom_access,
    .fpga_autoload = gen2_io_fpga_autoload,
    .fpga_prog_start = gen2_io_fpga_prog_start,
    .fpga_prog_pkt = gen2_io_fpga_prog_pkt,
    .fpga_prog_end = gen2_io_fpga_prog_end,
    .fpga_reset_capture = grab_io_default_fpga_reset_capture,
    .audio_reset = gen2_io_audio_reset,
    .audio_pages_ready = gen2_io_audio_pages_ready,
    .audio_wait_start = gen2_io_audio_wait_start,
    .read_audio = gen2_io_read_audio,
};

struct grab_io *gen2_io_create(struct board *board)
{
    struct gen2_io *g = kzalloc(sizeof(*g), GFP_KERNEL);

    if (!g)
        return NULL;
    g->base.type = &gen2_io_type;
    g->base.board = board;
    /* Allocated once here, so reading a frame needs no allocation for its tail and can rely on the
       page being there. */
    g->bounce = dma_memory_alloc(board, 1, DMA_DIR_FROM_DEVICE);
    if (!g->bounce) {
        kfree(g);
        return NULL;
    }
    return &g->base;
}

/* ---- for the input wiring */

static void gen2_grabber_free_fn(struct grabber *grabber)
{
    kfree(container_of(grabber, struct gen2_vgrabber, base.base.base));
}

struct vgrabber *gen2_grabber_alloc(const struct vgrabber_desc *desc)
{
    /* The engine record is reached by container_of, so desc must be embedded in a struct
       gen2_vgrabber_desc. */
    const struct gen2_video_engine *e = container_of(desc, struct gen2_vgrabber_desc, base)->engine;
    struct gen2_vgrabber *g = kzalloc(sizeof(*g), GFP_KERNEL);

    if (!g)
        return NULL;
    /* Set in the innermost base, so that a grabber can be freed without its full type being known. */
    g->base.base.base.free = gen2_grabber_free_fn;
    g->ready = e->ready;
    g->irq = e->irq;
    g->buffer_a = e->buffer_a;
    g->buffer_b = e->buffer_b;
    g->converter = e->converter;
    g->base.base.base.caps |= e->caps;
    g->grab_timeout = 100;
    g->front_end = desc->front_end;
    return &g->base.base;
}

int gen2_init_vgrabber_hw(struct grabber *grabber)
{
    struct gen2_vgrabber *g = container_of(grabber, struct gen2_vgrabber, base.base.base);

    /* With the remembered colour spaces cleared, the next grab sees a change as soon as either
       real value is not 0, and sets up the format again. */
    g->delivered_cs = 0;
    g->wanted_cs = 0;
    return vgrabber_default_init_hw(grabber);
}

struct grab_protocol *gen2_create_protocol(struct vgrabber *grabber)
{
    return grab_protocol_fast(grabber, NULL);
}

/* Takes over front_end. It comes back as it is on a matching FPGA; if an upgrade is required it is
   wrapped in a substitute given the fake image's size, so that it agrees with the substitute io's
   picture. If the wrapping fails, front_end is freed and NULL returned. */
struct adc *gen2_create_adc(struct vgrabber *grabber, struct adc *front_end)
{
    const struct fake_adc_size picture = { gen2_fake_image.width, gen2_fake_image.height };
    struct adc *fake;

    if (!front_end)
        return NULL;
    if (!(grabber->base.board->status & BOARD_STATUS_UPGRADE_REQUIRED))
        return front_end;
    fake = fake_adc_create(front_end, &picture);
    if (!fake)
        adc_free(front_end);
    return fake;
}

struct adc *gen2_ADV7611_io_create(struct vgrabber *grabber, const struct adc_io_config *config,
                                   struct ADV761X *receiver)
{
    struct adc_io *io = adc_ADV7611_io_create(grabber->base.board, config, receiver);
    return io ? adc_ADV7611_create(grabber, io) : NULL;
}

void gen2_select_adc(struct vgrabber *grabber, u32 mask, u32 value)
{
    struct board *board = grabber->base.board;
    int v;

    if (gen2_ext_of(board)->fpga_absent)
        return;
    v = gen2_fpga_mapped_readb(board, GEN2_FPGA_INPUT);
    /* Unchanged routing is not written again. value must lie within mask: with 0x15 read, mask
       0x03 and value 0x02, 0x14 | 0x02 = 0x16 is written and the other bits keep their state. */
    if (v < 0 || ((u32)v & mask) == value)
        return;
    gen2_fpga_mapped_writeb(board, GEN2_FPGA_INPUT, (u8)(((u32)v & ~mask) | value));
}

void kite_select_adc(struct board *board, u32 code)
{
    int v;

    if (gen2_ext_of(board)->fpga_absent)
        return;
    v = gen2_fpga_mapped_readb(board, GEN2_FPGA_INPUT);
    if (v < 0 || ((u32)v & GEN2_ROUTE_MASK) == code)
        return;
    /* Keeps bits 2 to 6 and takes the others from code: 0x95 read and code 0x02 give 0x14 | 0x02 =
       0x16. */
    gen2_fpga_mapped_writeb(board, GEN2_FPGA_INPUT, (u8)(((u32)v & 0x7C) | code));
}

void gen2_select_audio_codec(struct agrabber *grabber, u32 input)
{
    struct board *board = grabber->base.board;

    /* Overwrites the whole register without reading it first, unlike the two functions above. */
    if (!gen2_ext_of(board)->fpga_absent)
        gen2_fpga_mapped_writeb(board, GEN2_FPGA_AUDIO_SELECT, (u8)input);
}

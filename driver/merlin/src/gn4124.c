/* The GN4124 bridge family (merlin, harrier): start-up, the bridge and
 * local-bus set-up, FPGA loading through the bridge's configuration loader,
 * the interrupt and its deferred part, reset and shutdown, and the board io
 * "GN4124" whose reads go through the family's FPGA operations. */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <merlin/agrabber.h>
#include <merlin/board.h>
#include <merlin/dma.h>
#include <merlin/fpga.h>
#include <merlin/gn4124.h>
#include <merlin/grab_protocol.h>
#include <merlin/log.h>
#include <merlin/merlin.h>
#include <merlin/os.h>
#include <merlin/vgrabber.h>

/* Runs a board behind the GN4124 bridge, from loading its FPGA to moving image and audio data. BAR
   4 registers drive the bridge, while FPGA work goes through the ops table with the ext's context.
   Start-up and reset both load the firmware and then bring up the local bus, after which FPGA
   registers are used. A grab publishes a record on the ext, starts the DMA and sleeps; the
   interrupt path refills the descriptors or marks the record done under the board spinlock and
   wakes it. The ext also remembers which output format the FPGA holds, as the inputs share it. */
#define FCL_POLLS 1000000
#define LB_POLLS 10000
#define LB_SETUP_FIELDS 0x07F7F3FFu
#define LB_SETUP_PULSE 0x08000000u
#define LB_READY_A 0xC0000000u
#define LB_READY_B 0xE0000000u
#define FPGA_DOWNLOAD_SETTLE_MS 10

/* The type check guards the cast: family_state belongs to whichever family the board is of, so
   another family's board gives NULL here, as does a NULL board. */
struct gn4124_ext *gn4124_ext_of(struct board *board)
{
    return board && board->type == &gn4124_board_type ? board->family_state : NULL;
}

/* Unlike gn4124_ext_of, this and gn4124_writel do no checking: the board must be of this family
   with BAR 4 mapped. */
u32 gn4124_readl(struct board *board, u32 offset)
{
    return os_pci_readl(gn4124_ext_of(board)->bar4, offset);
}

void gn4124_writel(struct board *board, u32 offset, u32 value)
{
    os_pci_writel(gn4124_ext_of(board)->bar4, offset, value);
}

/* Bits are cleared before others are set, so a bit present in both arguments ends up set. With set
   0x1000 and clear 0xE000, an old value of 0xC000 becomes 0x1000. */
static void modify(struct board *board, u32 offset, u32 set, u32 clear)
{
    gn4124_writel(board, offset, (gn4124_readl(board, offset) & ~clear) | set);
}

/* ---- FPGA loading: GPIO mode */

static int pin(struct board *board, u32 value)
{
    /* The read back forces the posted PCI write out to the bridge, so each pin level really
       appears before the next is written. Without it, clock edges could bunch up. */
    gn4124_writel(board, GN4124_FCL_PINS, value);
    return (int)gn4124_readl(board, GN4124_FCL_PINS);
}

/* The reset bit must read back exactly as 0x40 before it is released; anything else means the
   loader did not respond. */
static int fcl_reset(struct board *board)
{
    u32 state;

    gn4124_writel(board, GN4124_FCL_CTRL, 0x40);
    state = gn4124_readl(board, GN4124_FCL_CTRL);
    if (state != 0x40) {
        kslcom_log(2, "merlin failed to reset FCL (state %04X)\n", state);
        return -ENXIO;
    }
    gn4124_writel(board, GN4124_FCL_CTRL, 0);
    return 0;
}

/* Starts a pin-driven load: resets the loader, drops pin bit 2, waits until both status bits are
   low, raises bit 2 again and waits for SPRI_STATUS to go high. Only then can
   gn4124_fcl_gpio_transfer clock data in. Each wait is bounded by a poll count rather than by
   time. */
int gn4124_fcl_gpio_init(struct board *board)
{
    struct gn4124_ext *ext = gn4124_ext_of(board);
    struct os_pci_bar *bar = ext->bar4;
    u32 status = 0;
    int i;

    ext->fcl_done = 0;
    gn4124_writel(board, GN4124_FCL_B1C, 0);
    if (fcl_reset(board))
        return -ENXIO;
    gn4124_readl(board, GN4124_FCL_IRQ);
    gn4124_writel(board, GN4124_FCL_B10, 0x17);
    os_pci_writew(bar, GN4124_FCL_PINS, 4);
    gn4124_readl(board, GN4124_FCL_PINS);
    os_udelay(20);
    /* Pin bit 2 was driven high above and held for 20 us, so this write makes a clean falling
       edge. */
    pin(board, 0);
    for (i = 0; i < FCL_POLLS; i++) {
        status = gn4124_readl(board, GN4124_FCL_STATUS);
        /* Both bits have to be low. If either stayed high, the wait for SPRI_STATUS below could be
           satisfied by a stale level. */
        if (!(status & (GN4124_FCL_SPRI_STATUS | GN4124_FCL_SPRI_DONE)))
            break;
    }
    if (i == FCL_POLLS) {
        kslcom_log(2, "merlin SPRI_STATUS/SPRI_DONE is high (%04X)!\n", status);
        return -ENXIO;
    }
    gn4124_writel(board, GN4124_FCL_PINS, 4);
    for (i = 0; i < FCL_POLLS; i++) {
        status = gn4124_readl(board, GN4124_FCL_STATUS);
        if (status & GN4124_FCL_SPRI_STATUS)
            break;
    }
    if (i == FCL_POLLS) {
        kslcom_log(2, "merlin SPRI_STATUS is high (%04X)!\n", status);
        return -ENXIO;
    }
    return 0;
}

/* Shifts each byte out lowest bit first, with data on pin bit 1 and the clock on bit 0, while bit
   2 stays high. Data is set up with the clock low and kept as it rises. For 0x05 the pin values
   begin 6, 7, 4, 5, 6, 7 and then repeat 4, 5. */
int gn4124_fcl_gpio_transfer(struct board *board, const u8 *data, u32 length)
{
    u32 status;

    for (u32 i = 0; i < length; i++) {
        u32 byte = data[i];
        for (int b = 0; b < 8; b++, byte >>= 1) {
            u32 d = (byte & 1) ? 2 : 0;
            pin(board, 4 | d);
            pin(board, 5 | d);
        }
    }
    status = gn4124_readl(board, GN4124_FCL_STATUS);
    /* Checked once per packet, after its last bit. Only both bits low counts as failure: SPRI_DONE
       may already be high after the final packet. */
    if (!(status & (GN4124_FCL_SPRI_STATUS | GN4124_FCL_SPRI_DONE))) {
        kslcom_log(2, "merlin SPRI_STATUS & SPRI_DONE both low (%04X)\n", status);
        return -ENXIO;
    }
    return (int)length;
}

int gn4124_fcl_gpio_shutdown(struct board *board)
{
    u32 status;

    /* Sixteen more clocks with the data bit low follow the image; SPRI_DONE is judged only after
       them. */
    for (int i = 0; i < 16; i++) {
        pin(board, 4);
        pin(board, 5);
    }
    gn4124_writel(board, GN4124_FCL_PINS, 4);
    status = gn4124_readl(board, GN4124_FCL_STATUS);
    if (!(status & GN4124_FCL_SPRI_DONE)) {
        kslcom_log(2, "merlin error: SPRI_DONE low (%04X)\n", status);
        return -ENXIO;
    }
    gn4124_writel(board, GN4124_FCL_B10, 0x16);
    gn4124_readl(board, GN4124_FCL_B10);
    return 0;
}

/* ---- FPGA loading: sequencer mode (not used by the io) */

int gn4124_fcl_fsm_init(struct board *board, u32 length)
{
    /* Cleared on each start, because a flag left over from an earlier load would make the transfer
       drop all its data. */
    gn4124_ext_of(board)->fcl_done = 0;
    if (fcl_reset(board))
        return -ENXIO;
    gn4124_writel(board, GN4124_FCL_PINS, 0x17);
    gn4124_writel(board, GN4124_FCL_B1C, 1);
    gn4124_writel(board, GN4124_FCL_B14, 15);
    gn4124_writel(board, GN4124_FCL_B18, 0);
    gn4124_writel(board, GN4124_FCL_B2C, 0);
    gn4124_writel(board, GN4124_FCL_B30, 0);
    gn4124_writel(board, GN4124_FCL_B24, 0);
    gn4124_writel(board, GN4124_FCL_B10, 0x17);
    /* bits 4-5: the padding bytes of the image's last word */
    gn4124_writel(board, GN4124_FCL_CTRL, ((-length & 3) * 16) | 0x107);
    return 0;
}

/* Feeds whole words in bursts of at most 128 and looks at the loader's status after each, so 300
   words go as 128, 128 and 44. Once an earlier call has seen the load finish, further data is
   reported as accepted but not written. */
int gn4124_fcl_fsm_transfer(struct board *board, const u32 *words, u32 bytes)
{
    struct gn4124_ext *ext = gn4124_ext_of(board);
    u32 whole = bytes / 4, n = 0, status;

    if (ext->fcl_done)
        return (int)bytes;
    while (n < whole) {
        u32 burst = min_t(u32, 128, whole - n);
        for (u32 i = 0; i < burst; i++)
            gn4124_writel(board, GN4124_FCL_FIFO, words[n + i]);
        n += burst;
        status = gn4124_readl(board, GN4124_FCL_IRQ);
        /* Completion is tested before the error bit, so an error flagged together with it is not
           treated as a failure. */
        if (status & GN4124_FCL_IRQ_DONE) {
            ext->fcl_done = 1;
        } else if (status & GN4124_FCL_IRQ_ERROR) {
            kslcom_log(2, "merlin FPGA programming error at byte %d\n", (int)(n * 4));
            return -ENXIO;
        }
    }
    if (bytes & 3) {
        /* The last partial word is filled up with 0xFF and put together low byte first. An image
           of 5 bytes leaves one byte over: 0xAB is sent as 0xFFFFFFAB, which agrees with the 3
           padding bytes gn4124_fcl_fsm_init announced in bits 4-5. */
        u8 last[4] = { 0xFF, 0xFF, 0xFF, 0xFF };
        u32 word;

        memcpy(last, (const u8 *)words + whole * 4, bytes & 3);
        word = last[0] | (u32)last[1] << 8 | (u32)last[2] << 16 | (u32)last[3] << 24;
        gn4124_writel(board, GN4124_FCL_FIFO, word);
        status = gn4124_readl(board, GN4124_FCL_IRQ);
        if (status & GN4124_FCL_IRQ_ERROR) {
            kslcom_log(2, "merlin FPGA programming error (%04X)\n", status);
            return -ENXIO;
        }
        if (status & GN4124_FCL_IRQ_DONE) {
            ext->fcl_done = 1;
            kslcom_log(3, "merlin FPGA programming done (%04X)\n", status);
        }
    }
    return (int)bytes;
}

int gn4124_fcl_fsm_shutdown(struct board *board)
{
    struct gn4124_ext *ext = gn4124_ext_of(board);

    /* Bit 7 is added to the running set-up, and completion is then polled up to 500 times unless
       the transfer already saw it. The control register is written with 2 on success and failure
       alike, and fcl_done alone decides the result. */
    modify(board, GN4124_FCL_CTRL, 0x80, 0);
    for (int i = 0; !ext->fcl_done && i < 500; i++) {
        u32 status = gn4124_readl(board, GN4124_FCL_IRQ);
        if (status & GN4124_FCL_IRQ_DONE) {
            ext->fcl_done = 1;
            break;
        }
        if (status & GN4124_FCL_IRQ_ERROR) {
            kslcom_log(2, "merlin FPGA programming error (%04X)\n", status);
            break;
        }
    }
    gn4124_writel(board, GN4124_FCL_CTRL, 2);
    gn4124_readl(board, GN4124_FCL_CTRL);
    return ext->fcl_done ? 0 : -ENXIO;
}

/* ---- bus set-up */

static int poll_setup(struct board *board, u32 bits)
{
    /* All requested bits must be set in the same read; one of them alone does not end the wait. */
    for (int i = 0; i < LB_POLLS; i++)
        if ((gn4124_readl(board, GN4124_LB_SETUP) & bits) == bits)
            return 0;
    return -ENXIO;
}

/* The table's accessors are optional, so a missing one reads as -EINVAL. Callers have to test for
   a negative value before using the result as a byte. */
static int ops_readb(struct gn4124_ext *ext, u32 reg)
{
    return ext->ops->readb ? ext->ops->readb(ext->context, reg) : -EINVAL;
}

static int ops_writeb(struct gn4124_ext *ext, u32 reg, u8 value)
{
    return ext->ops->writeb ? ext->ops->writeb(ext->context, reg, value) : -EINVAL;
}

/* Brings up the local bus between bridge and FPGA, then puts interrupts and FPGA registers into a
   known idle state. It needs a loaded FPGA and runs after every load. The order matters: no FPGA
   register is touched through the ops until both ready polls have passed. */
int gn4124_app_layer_init(struct board *board)
{
    struct gn4124_ext *ext = gn4124_ext_of(board);
    /* The low two bits of third_word describe the interrupt input: bit 0 goes to its type register
       and bit 1 to its value register, so 2 gives type 0 and value 1. */
    u32 want = (ext->hw->local_bus * 16) | 0x1F00C, third = ext->ops->third_word;
    int rc, v;

    /* Compares only the set-up fields, since the ready bits polled below share this register. A
       register that already matches is not rewritten. */
    if ((gn4124_readl(board, GN4124_LB_SETUP) & LB_SETUP_FIELDS) != want)
        gn4124_writel(board, GN4124_LB_SETUP, want);
    modify(board, GN4124_LB_CTL, 0x1000, 0xE000);
    /* The ready line stays low while the set-up bit is pulsed and goes high only after the first
       poll succeeds. The second poll then requires bit 29 in addition to bits 30 and 31. */
    modify(board, GN4124_GPIO_OUT, 0, GN4124_GPIO_LB_READY);
    modify(board, GN4124_LB_SETUP, LB_SETUP_PULSE, 0);
    modify(board, GN4124_LB_SETUP, 0, LB_SETUP_PULSE);
    if (poll_setup(board, LB_READY_A))
        return -ENXIO;
    modify(board, GN4124_LB_CTL, 0x4000, 0);
    modify(board, GN4124_GPIO_OUT, GN4124_GPIO_LB_READY, 0);
    os_udelay(50);
    if (poll_setup(board, LB_READY_B))
        return -ENXIO;

    board_preinit_grabber_hw(board);
    /* Three reads whose data and results are both dropped, each followed by a pause. A failure
       here does not stop the set-up. */
    for (int i = 0; i < 3; i++) {
        u8 dropped;
        gn4124_i2c_read(board, GN4124_FPGA_I2C_DEVICE, 0, &dropped, 1);
        os_sleep(3);
    }
    if (ext->ops->preinit) {
        rc = ext->ops->preinit(ext->context);
        if (rc < 0)
            return rc;
    }

    gn4124_writel(board, GN4124_LB_810, 0);
    /* The mask is written before the type and value registers change, so that altering them cannot
       raise an interrupt halfway. */
    gn4124_writel(board, GN4124_GPIO_INT_MASK_SET, 0xFFFF);
    gn4124_readl(board, GN4124_GPIO_INT_STATUS);
    gn4124_writel(board, GN4124_GPIO_INT_TYPE, third & 1);
    gn4124_writel(board, GN4124_GPIO_INT_VALUE, (third >> 1) & 1);
    for (u32 off = GN4124_INT_CFG0; off <= 0x83C; off += 4)
        gn4124_writel(board, off, 0);
    /* Pending causes are written back only after the configuration registers have been zeroed, and
       the interrupt is routed last. */
    gn4124_writel(board, GN4124_INT_STAT, 0xFFFFFFF3u);
    gn4124_writel(board, GN4124_INT_ROUTE, 0x8000);
    if (ext->hw->set_edid_bridge_enabled)
        ext->hw->set_edid_bridge_enabled(board, 0);

    /* A read-modify-write that keeps the other control bits. It is skipped when the read fails,
       because a negative errno would otherwise be written back as register bits. */
    v = ops_readb(ext, GN4124_FPGA_CONTROL);
    if (v >= 0)
        ops_writeb(ext, GN4124_FPGA_CONTROL, (u8)(v | 0x08));
    ops_writeb(ext, GN4124_FPGA_DMA_BUSY, 0);
    /* Stays 0 while the hardware is being set up; gn4124_init_hw and gn4124_reset write 0xFF as
       soon as their remaining steps have succeeded. */
    ops_writeb(ext, GN4124_FPGA_REG_41, 0);
    ops_writeb(ext, GN4124_FPGA_REG_42, 0);
    return 0;
}

/* ---- initialisation, reset, shutdown, release */

static int load_and_setup(struct board *board)
{
    struct gn4124_ext *ext = gn4124_ext_of(board);

    /* a loaded FPGA holds no format the driver knows of */
    ext->format_loaded = -1;
    if (kslcom_fpga_download(board, ext->firmware) < 0)
        return -ENXIO;
    /* Gives the freshly loaded FPGA time to start before the local bus is trained against it. */
    os_sleep(FPGA_DOWNLOAD_SETTLE_MS);
    return gn4124_app_layer_init(board);
}

/* The FPGA's hook runs before the card's, and a negative result from it keeps the card's hook from
   running. Either may be missing, which counts as success. */
static int ops_and_hw_init(struct gn4124_ext *ext)
{
    int rc = ext->ops->init ? ext->ops->init(ext->context) : 0;

    if (rc >= 0 && ext->hw->init)
        rc = ext->hw->init(ext->board);
    return rc;
}

/* First start of the hardware: GPIO levels, I2C clock, FPGA load and bus set-up, then EEPROM,
   grabbers and the optional hooks. On failure it returns at once without undoing earlier steps. */
int gn4124_init_hw(struct board *board)
{
    struct gn4124_ext *ext = gn4124_ext_of(board);
    const struct gn4124_hw *hw = ext->hw;
    u32 divider;

    if (!os_pci_readb(ext->bar4, GN4124_REVISION)) {
        kslcom_log(2, "Gennum revision %d not supported\n", 1);
        return -ENXIO;
    }
    gn4124_writel(board, GN4124_GPIO_INT_MASK_SET, 0xFFFF);
    gn4124_writel(board, GN4124_GPIO_BYPASS, 0);
    /* Bit 0 is forced on whatever the card's table says. */
    gn4124_writel(board, GN4124_GPIO_DIR, hw->gpio_dir | 1);
    gn4124_writel(board, GN4124_GPIO_OE, hw->gpio_oe);
    gn4124_writel(board, GN4124_GPIO_OUT, hw->gpio_out1);
    os_udelay(20);
    /* Cards that need a pulse on an output give two different levels; the second follows after 20
       us. Equal levels cause no second write. */
    if (hw->gpio_out2 != hw->gpio_out1)
        gn4124_writel(board, GN4124_GPIO_OUT, hw->gpio_out2);
    os_udelay(10);

    /* Integer division of 125 MHz by 44 times the wanted rate: 100000 Hz gives 28, stored as 27 in
       bits 8-13, that is 0x1B00. A rate of 0 avoids the division and stores 0. This has to precede
       the FPGA load, since the bus set-up after it already reads over I2C. */
    divider = hw->i2c_clock_hz ? 125000000u / (hw->i2c_clock_hz * 44) : 1;
    ext->twi_divider = ((divider - 1) << 8) & 0x3F00;
    ext->twi_enable = GN4124_TWI_ENABLE;
    gn4124_writel(board, GN4124_TWI_IRT_MASK, 0xFF);
    modify(board, GN4124_LB_804, 0x10000, 0);
    modify(board, GN4124_LB_CTL, 0, 0xC000);

    /* The chain stops at the first failure, so each step may count on those before it: the EEPROM
       and the grabbers are reached only with a working FPGA and local bus. */
    if (load_and_setup(board) < 0 || gn4124_eeprom_init(board) < 0 || board_init_grabber_hw(board) < 0 ||
        ops_and_hw_init(ext) < 0)
        return -ENXIO;
    ops_writeb(ext, GN4124_FPGA_REG_41, 0xFF);
    ops_writeb(ext, GN4124_FPGA_DMA_BUSY, 0);
    ops_writeb(ext, GN4124_FPGA_REG_42, 0);
    return 0;
}

/* Reloads the FPGA and repeats the bus set-up and hooks, but not the GPIO, I2C clock, EEPROM and
   grabber initialisation of gn4124_init_hw, whose settings are taken to persist. The grabbers are
   reset first, before the FPGA contents they rely on are replaced. */
int gn4124_reset(struct board *board)
{
    struct gn4124_ext *ext = gn4124_ext_of(board);
    int rc;

    gn4124_writel(board, GN4124_GPIO_INT_MASK_SET, 0xFFFF);
    pci_board_reset_grabbers(board);
    modify(board, GN4124_LB_CTL, 0, 0xC000);
    rc = load_and_setup(board);
    if (rc >= 0)
        rc = ops_and_hw_init(ext);
    if (rc < 0) {
        kslcom_log(3, "gn4124_reset failed %d\n", rc);
        return rc;
    }
    ops_writeb(ext, GN4124_FPGA_DMA_BUSY, 0);
    ops_writeb(ext, GN4124_FPGA_REG_41, 0xFF);
    return 0;
}

void gn4124_deinit_hw(struct board *board)
{
    struct gn4124_ext *ext = gn4124_ext_of(board);

    if (!ext)
        return;
    /* A board marked unusable gets no register writes from here, but the FPGA object's deinit hook
       below still runs. */
    if (!(board->status & BOARD_STATUS_UNUSABLE)) {
        ops_writeb(ext, GN4124_FPGA_DMA_BUSY, 0);
        ops_writeb(ext, GN4124_FPGA_REG_41, 0);
        ops_writeb(ext, GN4124_FPGA_REG_42, 0);
        gn4124_writel(board, GN4124_GPIO_INT_MASK_SET, 0xFFFF);
        gn4124_writel(board, GN4124_INT_ROUTE, 0);
        if (ext->hw->set_edid_bridge_enabled)
            ext->hw->set_edid_bridge_enabled(board, 0);
    }
    if (ext->ops->deinit)
        ext->ops->deinit(ext->context);
}

/* Tears down in reverse order of gn4124_board_init: the context goes while both BARs are still
   mapped, then the mappings, and last the record itself through its release hook. A NULL record is
   accepted. */
void gn4124_free(void *record)
{
    struct gn4124_ext *ext = record;

    if (!ext)
        return;
    if (ext->context && ext->ops->MERLIN_DELETE_SLOT)
        ext->ops->MERLIN_DELETE_SLOT(ext->context);
    ext->context = NULL;
    if (ext->bar0)
        os_pci_bar_unmap(ext->bar0);
    if (ext->bar4)
        os_pci_bar_unmap(ext->bar4);
    ext->bar0 = ext->bar4 = NULL;
    if (ext->release)
        ext->release(ext);
}

struct os_pci_bar *gn4124_ext_bar(struct board *board, int index)
{
    struct gn4124_ext *ext = gn4124_ext_of(board);

    if (!ext)
        return NULL;
    /* Only BARs 0 and 4 are ever mapped; any other index gives NULL. */
    return index == 0 ? ext->bar0 : index == 4 ? ext->bar4 : NULL;
}

/* Allocates the family record, maps both BARs and creates the FPGA context. Failures of the later
   steps meet in one test, that the context is still NULL, which requires alloc_ext to hand out a
   record with that field cleared. */
void *gn4124_board_init(struct board *board, const struct board_desc *desc)
{
    const struct gn4124_board_desc *tail = container_of(desc, struct gn4124_board_desc, base);
    struct gn4124_ext *ext = tail->alloc_ext ? tail->alloc_ext() : NULL;

    if (!ext)
        return NULL;
    ext->board = board;
    ext->hw = tail->hw;
    ext->ops = tail->fpga_ops;
    ext->firmware = desc->firmware;
    ext->format_loaded = -1;
    /* Must be set before the create hook, which receives only the board and can reach the ext and
       its BARs only through family_state. */
    board->family_state = ext;
    ext->bar0 = os_pci_bar_map(board, 0, ext->ops->bar0_length);
    ext->bar4 = os_pci_bar_map(board, 4, GN4124_BAR4_SIZE);
    if (ext->bar0 && ext->bar4 && ext->ops->create)
        ext->context = ext->ops->create(board);
    if (!ext->context) {
        if (ext->bar0)
            os_pci_bar_unmap(ext->bar0);
        if (ext->bar4)
            os_pci_bar_unmap(ext->bar4);
        ext->bar0 = ext->bar4 = NULL;
        /* Withdrawn before the record is released, so gn4124_ext_of cannot return a dangling
           pointer. */
        board->family_state = NULL;
        if (ext->release)
            ext->release(ext);
        return NULL;
    }
    return ext;
}

/* ---- the interrupt */

int gn4124_irq_filter(struct board *board)
{
    /* Only looks at the status and acknowledges nothing, leaving the cause in place for the
       handler. */
    struct gn4124_ext *ext = gn4124_ext_of(board);
    return ext && (gn4124_readl(board, GN4124_INT_STAT) & GN4124_INT_CARD) ? 1 : 0;
}

/* Returns 0 when the card bit is not set, leaving the interrupt to others on the line. Otherwise
   it clears the bridge's causes, acknowledges the FPGA and runs the deferred part directly. */
int gn4124_irq_handler(struct board *board)
{
    struct gn4124_ext *ext = gn4124_ext_of(board);
    u32 status;

    if (!ext)
        return 0;
    status = gn4124_readl(board, GN4124_INT_STAT);
    if (!(status & GN4124_INT_CARD))
        return 0;
    if (status & GN4124_INT_CLEAR_BITS) {
        /* Writes back only the bits that were seen set, so a cause arriving in between is not
           lost. The read afterwards pushes the write out before the FPGA is acknowledged. */
        gn4124_writel(board, GN4124_INT_STAT, status & GN4124_INT_CLEAR_BITS);
        gn4124_readl(board, GN4124_INT_STAT);
    }
    gn4124_readl(board, GN4124_GPIO_INT_STATUS);
    if (ext->ops->int_ack)
        ext->ops->int_ack(ext->context);
    gn4124_dpc_handler(board);
    return 1;
}

/* Board spinlock held, a transfer pending. */
static void segment_done(struct gn4124_ext *ext, struct pending_grab *pg)
{
    struct gen2_sg_counts counts;

    /* `total` covers the segments handed to the hardware so far and `transferred` those completed.
       With 65536 bytes finished and a refill of 4096, transferred becomes 65536 and total 69632;
       the next completion brings transferred up to 69632. When nothing is left to fill, the waiter
       is woken. */
    pg->transferred = pg->total;
    if (ext->ops->fill_sg_table(ext->context, pg->list, &counts) && counts.descriptors) {
        pg->total += counts.bytes;
        if (ext->ops->continue_dma)
            ext->ops->continue_dma(ext->context);
        return;
    }
    pg->done = 1;
    os_event_set(ext->board->event);
}

/* Advances the pending grab by one step according to the DMA status: 0 means the segment ended, 1
   that it is still running, and anything else ends the grab. The waiter reads the status again
   itself to choose its error code. */
void gn4124_dpc_handler(struct board *board)
{
    struct gn4124_ext *ext = gn4124_ext_of(board);
    struct pending_grab *pg;

    if (!ext || (ext->ops->int_dpc && !ext->ops->int_dpc(ext->context)))
        return;
    os_spinlock_lock(board->spinlock);
    /* The record lives on the stack of gn4124_do_grab, so it may be used only while this lock is
       held; the waiter clears the pointer under the same lock before it returns. The `done` test
       keeps a late interrupt from finishing a grab twice. */
    pg = ext->pending_grab;
    if (pg && !pg->done) {
        switch (ext->ops->status(ext->context)) {
        case 0:
            segment_done(ext, pg);
            break;
        case 1:
            break;
        default:
            pg->done = 1;
            os_event_set(board->event);
        }
    }
    os_spinlock_unlock(board->spinlock);
}

static int gn4124_irq_mask_get(struct board *board, u32 *mask)
{
    struct gn4124_ext *ext = gn4124_ext_of(board);
    return ext && ext->ops->irq_mask_get ? ext->ops->irq_mask_get(ext->context, mask) : -EINVAL;
}

static int gn4124_irq_mask_set(struct board *board, u32 mask)
{
    struct gn4124_ext *ext = gn4124_ext_of(board);
    return ext && ext->ops->irq_mask_set ? ext->ops->irq_mask_set(ext->context, mask) : -EINVAL;
}

const struct board_type gn4124_board_type = {
    .init_hw = gn4124_init_hw,
    .deinit_hw = gn4124_deinit_hw,
    .bar = gn4124_ext_bar,
    .irq_filter = gn4124_irq_filter,
    .irq_handler = gn4124_irq_handler,
    .dpc_handler = gn4124_dpc_handler,
    .reset = gn4124_reset,
    .free = gn4124_free,
    .irq_mask_get = gn4124_irq_mask_get,
    .irq_mask_set = gn4124_irq_mask_set,
};

/* ---- the FPGA object */

static struct gn4124_ext *ext_or_null(struct board *board)
{
    /* Stricter than gn4124_ext_of: the FPGA object's accessors also need a created context, which
       is absent until gn4124_board_init has completed. */
    struct gn4124_ext *ext = gn4124_ext_of(board);
    return ext && ext->context ? ext : NULL;
}

static int access_readb(struct fpga *fpga, struct board *board, u32 reg)
{
    struct gn4124_ext *ext = ext_or_null(board);
    return ext && ext->ops->readb ? ext->ops->readb(ext->context, reg) : -ENODEV;
}

/* A failed transfer behind these is only logged by the transport. */
static int access_read(struct fpga *fpga, struct board *board, u32 reg, u8 *buffer, u32 count)
{
    struct gn4124_ext *ext = ext_or_null(board);
    if (ext && ext->ops->read)
        ext->ops->read(ext->context, reg, buffer, count);
    return 0;
}

static int access_writeb(struct fpga *fpga, struct board *board, u32 reg, u8 value)
{
    struct gn4124_ext *ext = ext_or_null(board);
    if (ext && ext->ops->writeb)
        ext->ops->writeb(ext->context, reg, value);
    return 0;
}

static int access_write(struct fpga *fpga, struct board *board, u32 reg, const u8 *buffer, u32 count)
{
    struct gn4124_ext *ext = ext_or_null(board);
    if (ext && ext->ops->write)
        ext->ops->write(ext->context, reg, buffer, count);
    return 0;
}

static const struct fpga_access_type gn4124_fpga_access_type = {
    .readb = access_readb,
    .read = access_read,
    .writeb = access_writeb,
    .write = access_write,
};

struct fpga *gn4124_fpga_create(const struct board_desc *desc)
{
    return fpga_default_create(desc->firmware, GN4124_FPGA_CLOCK_HZ,
                               fpga_access_simple_create(&gn4124_fpga_access_type));
}

static u32 gn4124_protocol_map_fn(struct vgrabber *grabber, struct vga_params *params)
{
    struct gn4124_ext *ext = ext_or_null(grabber->base.board);
    u32 format = params->last_format;

    /* Without a mapping hook, the last format is used unchanged. */
    return ext && ext->ops->format_map ? ext->ops->format_map(ext->context, format) : format;
}

struct grab_protocol *gn4124_protocol(struct vgrabber *grabber)
{
    return grab_protocol_fast(grabber, gn4124_protocol_map_fn);
}

/* ---- transfers */

int gn4124_do_grab(struct board *board, struct dma_list *list, int timeout_ms)
{
    struct gn4124_ext *ext = gn4124_ext_of(board);
    const struct gn4124_fpga_ops *ops = ext->ops;
    struct gen2_sg_counts counts;
    struct pending_grab pg;
    int rc, status;

    if (!ops->fill_sg_table || !ops->start || !ops->status || !ops->stop)
        return -EINVAL;
    if (!ops->fill_sg_table(ext->context, list, &counts) || !counts.descriptors)
        return 0;
    pg = (struct pending_grab){ .board = board, .list = list, .total = counts.bytes, .timeout = timeout_ms };
    os_spinlock_lock(board->spinlock);
    /* Published and the event reset before the start, because the completion interrupt may come at
       once. Resetting later could wipe out its wake-up. */
    ext->pending_grab = &pg;
    os_event_reset(board->event);
    os_spinlock_unlock(board->spinlock);

    ops_writeb(ext, GN4124_FPGA_DMA_BUSY, 0xFF);
    if (!ops->start(ext->context)) {
        kslcom_log(3, "Unable to start DMA\n");
        ops_writeb(ext, GN4124_FPGA_DMA_BUSY, 0);
        os_spinlock_lock(board->spinlock);
        ext->pending_grab = NULL;
        os_spinlock_unlock(board->spinlock);
        return -EIO;
    }

    rc = os_event_wait(board->event, timeout_ms);
    /* Overrides even a successful wait: once the board is marked unusable, the result is not to be
       relied on. */
    if (board->status & BOARD_STATUS_UNUSABLE)
        rc = -ENODEV;
    /* the record lives on this stack: withdrawn on every path */
    os_spinlock_lock(board->spinlock);
    ext->pending_grab = NULL;
    os_spinlock_unlock(board->spinlock);
    os_pci_grab_done(board, rc);
    /* A timeout does not leave here. It goes on to the status check below, so a transfer that
       completed just as the wait ran out still counts through pg.done. */
    if (rc == -ENODEV || (rc && rc != -ETIMEDOUT)) {
        /* stopped before the caller unmaps the pages */
        ops->stop(ext->context);
        kslcom_log(3, "Error while waiting for DMA: %d\n", rc);
        ops_writeb(ext, GN4124_FPGA_DMA_BUSY, 0);
        return rc;
    }
    /* Has to be read before the stop, which may change it. */
    status = ops->status(ext->context);
    ops->stop(ext->context);
    ops_writeb(ext, GN4124_FPGA_DMA_BUSY, 0);
    /* A finished grab counts as good only with status 0, and status 4 is reported as -ENXIO. If
       the interrupt never marked it done, even status 0 is an error, again -ENXIO. */
    if (pg.done)
        return status == 0 ? (int)pg.transferred : status == 4 ? -ENXIO : -EIO;
    return status == 0 || status == 3 ? -ENXIO : -EIO;
}

static struct gen2_vgrabber *gv_of(struct vgrabber *grabber)
{
    return container_of(grabber, struct gen2_vgrabber, base.base);
}

/* Sets up the image DMA and runs it. A set-up result of 0 renews the format's time stamp, while a
   positive one transfers without renewing it. */
static int gn4124_grab_image(struct vgrabber *grabber, u32 format, struct dma_list *list)
{
    struct board *board = grabber->base.board;
    struct gn4124_ext *ext = gn4124_ext_of(board);
    struct gen2_vgrabber *g = gv_of(grabber);
    int rc;

    if (pci_fpga_grab_format(format) < 0)
        return -EINVAL;
    rc = ext->ops->image_dma_setup ? ext->ops->image_dma_setup(ext->context, grabber) : -EINVAL;
    if (rc == 0)
        g->base.fpga_format_time = os_get_time();
    if (rc >= 0)
        rc = gn4124_do_grab(board, list, (int)g->grab_timeout);
    /* Forgetting the format makes the next read program it again. -EAGAIN is exempt, as it means
       only that the caller should try again. */
    if (rc < 0 && rc != -EAGAIN)
        g->base.fpga_format = -1;
    return rc;
}

/* Reads one frame into kernel or user memory. It programs the format if needed, checks that an
   image is ready, maps the destination for DMA and catches an unaligned end in a bounce buffer.
   The caller holds the board lock. */
int gn4124_io_read_image(struct vgrabber *grabber, struct vga_params *params, u32 format,
                         struct mem_ptr destination, u32 size)
{
    struct board *board = grabber->base.board;
    struct gn4124_ext *ext = gn4124_ext_of(board);
    struct gen2_vgrabber *g = gv_of(grabber);
    /* A table that states no alignment gets 4096. */
    u32 align = ext->ops->dma_align ? ext->ops->dma_align : 4096, whole, rest, tail_length = 0;
    struct dma_list *under = NULL;
    struct dma_memory *tail = NULL;
    struct dma_tail_list list;
    int number, rc, v;
    s64 now;

    number = pci_fpga_grab_format(format);
    if (number < 0)
        return -EINVAL;
    now = os_get_time();
    /* the last: the output format is the board's, another input's set-up
     * replaced this one's */
    if (g->base.fpga_format != number || g->base.fpga_format < 0 ||
        now - g->base.fpga_format_time > (s64)g->base.fpga_format_refresh || now < g->base.fpga_format_time ||
        (ext->format_loaded >= 0 && ext->format_loaded != number)) {
        g->restart = 1;
        g->base.fpga_format = number;
        g->base.fpga_format_time = now;
        v = ops_readb(ext, GN4124_FPGA_FORMAT);
        /* Marked unknown until the write succeeds, so a failed access cannot leave a wrong format
           on record. */
        ext->format_loaded = -1;
        /* Only the low four bits hold the format: 0xA7 with format 2 becomes 0xA2. */
        if (v >= 0 && ops_writeb(ext, GN4124_FPGA_FORMAT, (u8)(((u32)v & ~0x0Fu) | (u32)number)) >= 0)
            ext->format_loaded = number;
        ops_writeb(ext, GN4124_FPGA_FORMAT_CHANGED, 1);
    }
    /* Tested after the format is programmed, so a caller retrying on -EAGAIN is already waiting
       for an image in the new format. */
    if (ext->ops->image_ready && !ext->ops->image_ready(ext->context, grabber))
        return -EAGAIN;
    rc = grab_check_gp(params);
    if (rc < 0)
        return rc;

    /* A size that is a multiple of the alignment goes straight to the destination. Otherwise whole
       pages do, and the rest goes through the tail: with alignment 128 and size 10000, whole is
       8192, rest 1808 and tail_length 1920, in one bounce page. */
    whole = size % align ? size & ~4095u : size;
    rest = size - whole;
    if (whole) {
        under = mem_dma(board, destination, whole, DMA_DIR_FROM_DEVICE);
        if (!under)
            return -EFAULT;
    }
    if (rest) {
        tail_length = (rest + align - 1) / align * align;
        tail = dma_memory_alloc(board, DIV_ROUND_UP(tail_length, 4096), DMA_DIR_FROM_DEVICE);
        if (!tail) {
            dma_list_free(under);
            return -ENOMEM;
        }
    }
    dma_tail_list_init(&list, under, tail, tail_length);
    rc = gn4124_grab_image(grabber, format, &list.head);
    dma_list_free(under);
    if (tail) {
        /* The hardware moves the padded length, 10112 bytes in that example, and only that exact
           count makes the tail valid. The 1808 wanted bytes are then copied behind the direct part
           and the caller is told 10000, without the padding. */
        if (rc == (int)(whole + tail_length)) {
            /* Hands the buffer back to the CPU before it is read; otherwise stale cache contents
               could be copied out. */
            dma_memory_sync_for_cpu(tail);
            rc = mem_copyout(tail->buffer, mem_offset(destination, whole), rest);
            if (!rc)
                rc = (int)size;
        }
        dma_memory_free(tail);
    }
    return rc;
}

static struct gn4124_agrabber *ga_of(struct agrabber *grabber)
{
    return container_of(grabber, struct gn4124_agrabber, base);
}

/* Transfers at most the pages the FPGA reports ready, even if the caller offers more, and returns
   the bytes moved. With nothing ready it returns 0 and starts no DMA. */
int gn4124_grab_audio(struct agrabber *grabber, struct dma_list *pages)
{
    struct board *board = grabber->base.board;
    struct gn4124_ext *ext = gn4124_ext_of(board);
    struct dma_list *sub = NULL, *list = pages;
    int n, rc;

    if (!ext->ops->audio_pages_ready || !ext->ops->audio_dma_setup)
        return -EINVAL;
    n = ext->ops->audio_pages_ready(ext->context, grabber);
    if (n < 1)
        return n;
    if (pages->count > (u32)n) {
        /* A list over the first n pages only; it is freed after the transfer, while the caller
           keeps its own list. */
        sub = dma_subbuf(pages, 0, (u32)n);
        if (!sub)
            return -ENOMEM;
        list = sub;
    }
    rc = ext->ops->audio_dma_setup(ext->context, grabber);
    if (rc >= 0)
        rc = gn4124_do_grab(board, list, GN4124_AUDIO_TIMEOUT_MS);
    if (rc > 0)
        ga_of(grabber)->consumed = (u16)(ga_of(grabber)->consumed + (u32)rc / 4096);
    dma_list_free(sub);
    return rc;
}

static void gn4124_agrabber_free(struct grabber *grabber)
{
    kfree(container_of(grabber, struct gn4124_agrabber, base.base));
}

/* The returned pointer is to a member of the larger gn4124_agrabber, so it has to be released
   through the free hook set here, which recovers the allocation with container_of. */
struct agrabber *gn4124_agrabber_alloc(const struct agrabber_desc *desc)
{
    struct gn4124_agrabber *g = kzalloc(sizeof(*g), GFP_KERNEL);

    if (!g)
        return NULL;
    g->base.base.free = gn4124_agrabber_free;
    return &g->base;
}

/* ---- the board io */

static void gn4124_io_delete(struct grab_io *io)
{
    kfree(io);
}

static u32 gn4124_io_max_transfer_speed(struct grab_io *io)
{
    return gn4124_ext_of(io->board)->hw->max_transfer_speed;
}

static u32 gn4124_io_max_transfer_size(struct grab_io *io)
{
    return GN4124_MAX_TRANSFER_SIZE;
}

static u32 gn4124_io_align(struct grab_io *io)
{
    return gn4124_ext_of(io->board)->ops->dma_align;
}

static int gn4124_io_image_reset(struct vgrabber *grabber)
{
    struct board *board = grabber->base.board;
    int rc;

    /* Held over the whole reload, so that no locked read can reach the FPGA while its firmware is
       being replaced. */
    os_board_lock(board);
    rc = board->type->reset(board);
    os_board_unlock(board);
    return rc;
}

static struct grab_io_waiter *gn4124_io_image_wait_start(struct vgrabber *grabber, int timeout_ms)
{
    struct board *board = grabber->base.board;
    struct gn4124_ext *ext = gn4124_ext_of(board);
    struct grab_io_waiter *w;

    if (!ext->ops->image_wait)
        return NULL;
    os_board_lock(board);
    w = ext->ops->image_wait(ext->context, grabber);
    os_board_unlock(board);
    return w;
}

static int gn4124_io_read_image_kernel(struct vgrabber *grabber, struct vga_params *params, u32 format,
                                       void *buffer, u32 size)
{
    /* Differs from the user variant only in how the destination is wrapped; both run
       gn4124_io_read_image through the locking helper. */
    return vgrabber_read_image_locked(gn4124_io_read_image, grabber, params, format, mem_ptr_kernel(buffer), size);
}

static int gn4124_io_read_image_user(struct vgrabber *grabber, struct vga_params *params, u32 format,
                                     void __user *buffer, u32 size)
{
    return vgrabber_read_image_locked(gn4124_io_read_image, grabber, params, format, mem_ptr_user(buffer), size);
}

static int gn4124_io_i2c_access(struct grab_io *io, u8 device, u8 reg, u8 *buffer, u32 count, int read)
{
    struct board *board = io->board;
    const struct gn4124_hw *hw = gn4124_ext_of(board)->hw;
    /* Cards with an enable hook open the path to the device first, and the hook returns the
       address to use on the bus. The path is closed again with the original device number, whether
       or not the transfer worked. */
    u32 id = hw->enable_i2c_addr ? hw->enable_i2c_addr(board, device, 1) : device;
    int rc;

    if (read)
        rc = gn4124_i2c_read(board, (u8)id, reg, buffer, count);
    else
        rc = gn4124_i2c_write(board, (u8)id, reg, buffer, count);
    if (hw->enable_i2c_addr)
        hw->enable_i2c_addr(board, device, 0);
    return rc;
}

static int gn4124_io_fpga_autoload(struct grab_io *io)
{
    return io->board->type->reset(io->board);
}

/* Firmware arrives through the three prog hooks in the order start, packets, end, which map to the
   pin-driven loader. The image size is not needed in that mode, and packets are counted in bytes. */
static int gn4124_io_fpga_prog_start(struct grab_io *io, u32 image_size)
{
    return gn4124_fcl_gpio_init(io->board);
}

static int gn4124_io_fpga_prog_pkt(struct grab_io *io, const u8 *buffer, u32 bytes, u32 bits)
{
    return gn4124_fcl_gpio_transfer(io->board, buffer, bytes);
}

static int gn4124_io_fpga_prog_end(struct grab_io *io)
{
    return gn4124_fcl_gpio_shutdown(io->board);
}

static int gn4124_io_audio_reset(struct grabber *grabber, int active, void *arg)
{
    struct agrabber *a = container_of(grabber, struct agrabber, base);
    struct gn4124_ext *ext = gn4124_ext_of(grabber->board);

    os_board_lock(grabber->board);
    if (ext->ops->audio_reset)
        ext->ops->audio_reset(ext->context, a);
    /* Cleared under the same lock as the FPGA's audio reset, so that no locked audio read can add
       to the page count between the two. */
    ga_of(a)->consumed = 0;
    os_board_unlock(grabber->board);
    return 0;
}

static int gn4124_io_audio_pages_ready(struct grabber *grabber, void *arg)
{
    struct gn4124_ext *ext = gn4124_ext_of(grabber->board);
    int rc;

    if (!ext->ops->audio_pages_ready)
        return -EINVAL;
    os_board_lock(grabber->board);
    rc = ext->ops->audio_pages_ready(ext->context, container_of(grabber, struct agrabber, base));
    os_board_unlock(grabber->board);
    return rc;
}

static struct grab_io_waiter *gn4124_io_audio_wait_start(struct grabber *grabber, int timeout_ms, void *arg)
{
    struct gn4124_ext *ext = gn4124_ext_of(grabber->board);
    struct grab_io_waiter *w;

    if (!ext->ops->audio_wait)
        return NULL;
    os_board_lock(grabber->board);
    w = ext->ops->audio_wait(ext->context, container_of(grabber, struct agrabber, base));
    os_board_unlock(grabber->board);
    return w;
}

/* Supplies the board lock that gn4124_grab_audio and gn4124_do_grab rely on but do not take
   themselves. */
static int gn4124_io_read_audio(struct grabber *grabber, struct dma_list *list, void *arg)
{
    int rc;

    os_board_lock(grabber->board);
    rc = gn4124_grab_audio(container_of(grabber, struct agrabber, base), list);
    os_board_unlock(grabber->board);
    return rc;
}

const struct grab_io_type gn4124_io_type = {
    .name = "GN4124",
    .kind = 2,
    .flags = 3,
    .MERLIN_DELETE_SLOT = gn4124_io_delete,
    .max_transfer_speed = gn4124_io_max_transfer_speed,
    .max_transfer_size = gn4124_io_max_transfer_size,
    .align = gn4124_io_align,
    .image_reset = gn4124_io_image_reset,
    .image_wait_start = gn4124_io_image_wait_start,
    .read_image_kernel = gn4124_io_read_image_kernel,
    .read_image_user = gn4124_io_read_image_user,
    .i2c_access = gn4124_io_i2c_access,
    .eeprom_access = gn4124_io_eeprom_access,
    .fpga_autoload = gn4124_io_fpga_autoload,
    .fpga_prog_start = gn4124_io_fpga_prog_start,
    .fpga_prog_pkt = gn4124_io_fpga_prog_pkt,
    .fpga_prog_end = gn4124_io_fpga_prog_end,
    .fpga_reset_capture = grab_io_default_fpga_reset_capture,
    .audio_reset = gn4124_io_audio_reset,
    .audio_pages_ready = gn4124_io_audio_pages_ready,
    .audio_wait_start = gn4124_io_audio_wait_start,
    .read_audio = gn4124_io_read_audio,
};

/* The io only borrows the board; its delete hook frees the io and nothing else. */
struct grab_io *gn4124_io_create(struct board *board)
{
    struct grab_io *io = kzalloc(sizeof(*io), GFP_KERNEL);

    if (!io)
        return NULL;
    io->type = &gn4124_io_type;
    io->board = board;
    return io;
}

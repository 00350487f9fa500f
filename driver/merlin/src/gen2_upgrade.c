/* The Gen2 FPGA flash upgrade: the quad-SPI controller in front of the
 * configuration flash (BAR 0 0x0CC..0x0E4), the flash commands, the
 * configuration port's sequences (0x0F0), the "Upgrade" thread that writes
 * the driver's image above 0x400000 and reloads the FPGA, and the board's
 * upgrade hooks with the io's programming slots.
 *
 * A transfer is 32 clocks; clock k uses bit 31 - k of each line's word and
 * of the select and drive masks. In quad mode a byte takes two clocks, high
 * nibble first, line j carrying bit 4 + j and then bit j. */
#include <linux/kernel.h>
#include <linux/string.h>
#include <merlin/board.h>
#include <merlin/fpga.h>
#include <merlin/gen2.h>
#include <merlin/grab_io.h>
#include <merlin/log.h>
#include <merlin/os.h>
#include <merlin/os_types.h>

/* Writes a new FPGA image into the configuration flash while the board stays in use, then makes
   the FPGA load itself again. gen2_upgrade_start creates a thread that turns the watchdog off,
   runs the download and finally reloads; the programming slots take the board's lock one call at a
   time. Below them, gen2_spi4x_flash turns data into erase and program messages, wraps them into
   line words and sends them through the controller. The thread reports through upgrade_state and
   upgrade_done_bytes, and a later start or progress call collects it once it has ended. The flash
   must be set up before the first packet. */
#define SPI_BUSY 0x1u
/* Two cycles sleep 20 us and the other 1981 sleep 1 ms, so a wait gives up after about 1.98 s plus
   the time its tests take. */
#define WAIT_CYCLES 1983
#define WAIT_TESTS 3
#define WAIT_SHORT_CYCLES 2
#define WAIT_SHORT_US 20
#define WAIT_LONG_US 1000
/* Bit 28 is clock 3, the low nibble of the second byte, which follows the command byte. */
#define STATUS_WIP_BIT 0x10000000u /* the status byte's bit 0 in the IO0 word */
/* With the command and three address bytes a piece makes 12 bytes, or 24 clocks, which fits one
   32-clock transfer. */
#define PIECE 8
/* Sectors are 64 KiB, so an address whose low 16 bits are zero begins one. */
#define SECTOR_MASK 0xFFFFu

#define FLASH_ID_MANUFACTURER 0x20
#define CMD_READ_ID 0xAF
#define CMD_SECTOR_ERASE 0xD8
#define CMD_PAGE_PROGRAM 0x02

/* Pre-wrapped messages with their select and drive masks. */
static const u32 status_words[4] = { 0x40000000u, 0, 0x40000000u, 0 };
/* A zero bit in a select mask means selected, here for all 32 clocks. */
#define STATUS_SELECT 0x00000000u
/* Only the two command clocks are driven; afterwards the lines belong to the flash, which answers
   on them. */
#define STATUS_DRIVE 0xC0000000u
static const u32 wren_words[4] = { 0, 0x40000000u, 0x40000000u, 0 };
/* Select goes high at clocks 2 and 3, right behind the two command clocks, and so ends the command
   there. */
#define WREN_SELECT 0x30000000u
#define WREN_DRIVE 0xC0000000u
/* The transfer stays deselected up to clock 23. Clocks 24 and 25 carry the command, message byte
   12, and the last six clocks bring bytes 13 to 15. */
#define READ_ID_SELECT 0xFFFFFF00u
#define READ_ID_DRIVE 0x000000C0u
static const u32 wren_single_words[4] = { 0x06000000u, 0, 0xFFFFFFFFu, 0xFFFFFFFFu };
#define WREN_SINGLE_SELECT 0x00FFFFFFu
#define WREN_SINGLE_DRIVE 0xFF000000u
static const u32 quad_switch_words[4] = { 0x616F0000u, 0, 0xFFFFFFFFu, 0xFFFFFFFFu };
#define QUAD_SWITCH_SELECT 0x0000FFFFu
#define QUAD_SWITCH_DRIVE 0xFFFF0000u
/* Eight clocks, for the command and three address bytes. */
#define ERASE_SELECT 0x00FFFFFFu
#define ERASE_DRIVE 0xFF000000u
/* 24 clocks, so the last four of the 16 message bytes are not sent. */
#define PROGRAM_SELECT 0x000000FFu
#define PROGRAM_DRIVE 0xFFFFFF00u
static const u32 reset_selects[3] = { 0x80FE000Fu, 0xE000000Fu, 0xF00FFFFFu };

/* Configuration packet words, the bits of each byte reversed. */
#define ICAP_DUMMY 0xFFFFFFFFu
/* Shows the reversal: the sync word 0xAA995566 becomes 0x5599AA66, since 0xAA turns into 0x55
   while 0x99 and 0x66 read the same both ways. */
#define ICAP_SYNC 0x5599AA66u
#define ICAP_NOOP 0x04000000u
#define ICAP_WRITE_TIMER 0x0C400480u
#define ICAP_WRITE_WBSTAR 0x0C400080u
#define ICAP_WRITE_CMD 0x0C000180u
#define ICAP_CMD_IPROG 0x000000F0u
#define ICAP_CMD_DESYNC 0x000000B0u

/* After the sync word each write header is followed by its value: the timer register gets 0, then
   the command register gets the desync that closes the port again. */
static const u32 icap_watchdog_off[] = { ICAP_DUMMY,     ICAP_DUMMY, ICAP_SYNC,       ICAP_NOOP,
                                         ICAP_WRITE_TIMER, 0,        ICAP_NOOP,       ICAP_WRITE_CMD,
                                         ICAP_CMD_DESYNC, ICAP_NOOP, ICAP_NOOP };
/* The start address, 0, must be in place before IPROG triggers the reload. */
static const u32 icap_reconfigure[] = { ICAP_DUMMY,     ICAP_DUMMY,     ICAP_SYNC,      ICAP_NOOP,
                                        ICAP_WRITE_WBSTAR, 0,           ICAP_WRITE_CMD, ICAP_CMD_IPROG,
                                        ICAP_WRITE_CMD, ICAP_CMD_DESYNC, ICAP_NOOP,     ICAP_NOOP };

static struct os_pci_bar *bar0(struct board *board)
{
    return gen2_ext_of(board)->bar0;
}

/* ---- line words */

void gen2_spi4x_wrap_4x(const u8 message[16], u32 words[4])
{
    /* The loop only sets bits, so the words have to start at zero. */
    memset(words, 0, 4 * sizeof(*words));
    for (u32 i = 0; i < 16; i++)
        for (u32 j = 0; j < 4; j++) {
            if (message[i] & (0x10u << j))
                words[j] |= 1u << (31 - 2 * i);
            if (message[i] & (0x01u << j))
                words[j] |= 1u << (30 - 2 * i);
        }
}

/* Exact inverse of the wrap, used on the words read back; the bytes at driven clocks are not part
   of the answer. */
void gen2_spi4x_unwrap_4x(const u32 words[4], u8 message[16])
{
    for (u32 i = 0; i < 16; i++) {
        u8 b = 0;
        for (u32 j = 0; j < 4; j++) {
            if (words[j] & (1u << (31 - 2 * i)))
                b |= (u8)(0x10u << j);
            if (words[j] & (1u << (30 - 2 * i)))
                b |= (u8)(0x01u << j);
        }
        message[i] = b;
    }
}

/* ---- the controller */

int gen2_spi4x_wait(struct board *board, int (*condition)(struct board *board))
{
    /* The condition returns 1 when met, 0 for not yet and a negative value on failure. Three tests
       run before each sleep, so a short transfer often ends the wait without one. */
    for (int cycle = 0; cycle < WAIT_CYCLES; cycle++) {
        for (int t = 0; t < WAIT_TESTS; t++) {
            int c = condition(board);
            /* a condition that could not be tested ends the wait: its own
             * transfer has already waited its full time */
            if (c < 0)
                return -ENXIO;
            if (c)
                return 0;
        }
        os_udelay(cycle < WAIT_SHORT_CYCLES ? WAIT_SHORT_US : WAIT_LONG_US);
    }
    return -ENXIO;
}

/* Returns 1 for a free controller, the sense gen2_spi4x_wait expects of a condition. */
int gen2_spi4x_check_bus(struct board *board)
{
    return (os_pci_readl(bar0(board), GEN2_SPI_CONTROL) & SPI_BUSY) ? 0 : 1;
}

/* Waits for the transfer before this one, not for its own. A caller that wants the answer must
   wait for the bus again before it reads the data words. */
int gen2_spi4x_send(struct board *board, const u32 words[4], u32 select, u32 drive)
{
    struct os_pci_bar *bar = bar0(board);

    if (gen2_spi4x_wait(board, gen2_spi4x_check_bus) < 0) {
        kslcom_log(3, "gen2_spi4xsend failed!\n");
        return -ENXIO;
    }
    os_pci_writel(bar, GEN2_SPI_DATA3, words[3]);
    os_pci_writel(bar, GEN2_SPI_DATA2, words[2]);
    os_pci_writel(bar, GEN2_SPI_DATA1, words[1]);
    os_pci_writel(bar, GEN2_SPI_DATA0, words[0]);
    os_pci_writel(bar, GEN2_SPI_SELECT, select);
    os_pci_writel(bar, GEN2_SPI_DRIVE, drive);
    /* The read pushes the posted writes out to the card, so the words and masks are there before
       the transfer starts. */
    os_pci_readl(bar, GEN2_VERSION);
    os_pci_writel(bar, GEN2_SPI_CONTROL, 1);
    return 0;
}

static void read_words(struct board *board, u32 words[4])
{
    struct os_pci_bar *bar = bar0(board);

    words[3] = os_pci_readl(bar, GEN2_SPI_DATA3);
    words[2] = os_pci_readl(bar, GEN2_SPI_DATA2);
    words[1] = os_pci_readl(bar, GEN2_SPI_DATA1);
    words[0] = os_pci_readl(bar, GEN2_SPI_DATA0);
}

/* Asks the flash itself whether an erase or program is still running, which outlasts the SPI
   transfer that began it. It is a wait condition as well: 1 idle, 0 busy, negative when the status
   could not be read. */
int gen2_spi4x_check_idle(struct board *board)
{
    u32 words[4];

    if (gen2_spi4x_send(board, status_words, STATUS_SELECT, STATUS_DRIVE) < 0) {
        kslcom_log(3, "gen2_spi4xcheck status send failed!\n");
        return -ENXIO;
    }
    if (gen2_spi4x_wait(board, gen2_spi4x_check_bus) < 0) {
        kslcom_log(3, "gen2_spi4xcheck status wait failed!\n");
        return -ENXIO;
    }
    read_words(board, words);
    return (words[0] & STATUS_WIP_BIT) ? 0 : 1;
}

/* Needed before every erase and every program, because the flash drops the write enable after each
   one. It waits for idle first, since a busy flash ignores the command. */
int gen2_spi4x_set_writeenable(struct board *board)
{
    int rc;

    if (gen2_spi4x_wait(board, gen2_spi4x_check_idle) < 0) {
        kslcom_log(3, "gen2_spi4xwrite enable failed!\n");
        return -ENXIO;
    }
    rc = gen2_spi4x_send(board, wren_words, WREN_SELECT, WREN_DRIVE);
    if (rc < 0)
        kslcom_log(3, "gen2_spi4xwrite enable send failed!\n");
    return rc;
}

/* Runs three transfers with all lines driven high, where only the select pattern differs. The step
   in the log is i + 2 because step 1 is the wait before the loop. */
int gen2_spi4x_reset(struct board *board)
{
    struct os_pci_bar *bar = bar0(board);

    if (gen2_spi4x_wait(board, gen2_spi4x_check_bus) < 0) {
        kslcom_log(3, "gen2_spi4xreset 1 status wait failed!\n");
        return -1;
    }
    os_pci_writel(bar, GEN2_SPI_DATA0, 0xFFFFFFFFu);
    os_pci_writel(bar, GEN2_SPI_DATA1, 0xFFFFFFFFu);
    os_pci_writel(bar, GEN2_SPI_DATA2, 0xFFFFFFFFu);
    os_pci_writel(bar, GEN2_SPI_DATA3, 0xFFFFFFFFu);
    os_pci_writel(bar, GEN2_SPI_DRIVE, 0xFFFFFFFFu);
    for (int i = 0; i < 3; i++) {
        os_pci_writel(bar, GEN2_SPI_SELECT, reset_selects[i]);
        os_pci_readl(bar, GEN2_SPI_CONTROL);
        os_pci_writel(bar, GEN2_SPI_CONTROL, 1);
        if (gen2_spi4x_wait(board, gen2_spi4x_check_bus) < 0) {
            kslcom_log(3, "gen2_spi4xreset %d status wait failed!\n", i + 2);
            return -1;
        }
    }
    return 0;
}

/* The quad read id: 0 with the answer in message bytes 13..15. */
static int read_id(struct board *board, u8 message[16], const char *send_failed, const char *wait_failed)
{
    u8 request[16] = { 0 };
    u32 words[4];

    /* Byte 12 falls on clocks 24 and 25, where READ_ID_SELECT begins to select the flash. */
    request[12] = CMD_READ_ID;
    gen2_spi4x_wrap_4x(request, words);
    if (gen2_spi4x_send(board, words, READ_ID_SELECT, READ_ID_DRIVE) < 0) {
        kslcom_log(3, "%s", send_failed);
        return -ENXIO;
    }
    if (gen2_spi4x_wait(board, gen2_spi4x_check_bus) < 0) {
        kslcom_log(3, "%s", wait_failed);
        return -ENXIO;
    }
    read_words(board, words);
    gen2_spi4x_unwrap_4x(words, message);
    return 0;
}

/* The quad read id comes first: if the maker's byte is right, the flash already uses four lines
   and is left alone. Otherwise it gets the switch commands on one line and the id is read once
   more, which decides the result. */
int gen2_spi4x_setup(struct board *board)
{
    u8 id[16];

    if (gen2_spi4x_reset(board) < 0) {
        kslcom_log(3, "gen2_spi4xsetup reset failed!\n");
        return -ENXIO;
    }
    if (read_id(board, id, "gen2_spi4xsetup send1 failed!\n", "gen2_spi4xsetup wait1 failed!\n") < 0)
        return -ENXIO;
    if (id[13] == FLASH_ID_MANUFACTURER)
        return 0;
    /* still on one line: switch the flash to its quad I/O protocol */
    if (gen2_spi4x_send(board, wren_single_words, WREN_SINGLE_SELECT, WREN_SINGLE_DRIVE) < 0) {
        kslcom_log(3, "gen2_spi4xsetup send2 failed!\n");
        return -ENXIO;
    }
    if (gen2_spi4x_send(board, quad_switch_words, QUAD_SWITCH_SELECT, QUAD_SWITCH_DRIVE) < 0) {
        kslcom_log(3, "gen2_spi4xsetup send3 failed!\n");
        return -ENXIO;
    }
    if (read_id(board, id, "gen2_spi4xsetup send4 failed!\n", "gen2_spi4xsetup wait2 failed!\n") < 0)
        return -ENXIO;
    if (id[13] == FLASH_ID_MANUFACTURER)
        return 0;
    kslcom_log(3, "gen2_spi4xsetup compare failed! (received=%02X%02X%02X)\n", id[13], id[14], id[15]);
    return -ENXIO;
}

/* Three bytes, highest first: 0x412345 becomes 0x41, 0x23, 0x45. Bits above 23 are lost. */
static void put_address(u8 *p, u32 address)
{
    p[0] = (u8)(address >> 16);
    p[1] = (u8)(address >> 8);
    p[2] = (u8)address;
}

/* The counter is both offset and progress, so successive packets continue where the last one
   ended; without it writing begins at the base. Every packet but the last must be a multiple of
   eight bytes, otherwise later addresses miss the sector starts where the erase happens. Returns 0
   or -ENXIO. */
int gen2_spi4x_flash(struct board *board, const u8 *data, u32 length, u32 *counter)
{
    u32 address = GEN2_FLASH_BASE + (counter ? *counter : 0);

    for (u32 at = 0; at < length; at += PIECE) {
        u32 n = min_t(u32, PIECE, length - at);
        u8 message[16];
        u32 words[4];

        /* A sector is erased when its first piece is reached, as programming can only turn ones
           into zeros. With the counter at 0x10000 the address is 0x410000, so an erase goes out
           before the data. */
        if (!(address & SECTOR_MASK)) {
            memset(message, 0, sizeof message);
            message[0] = CMD_SECTOR_ERASE;
            put_address(message + 1, address);
            gen2_spi4x_wrap_4x(message, words);
            if (gen2_spi4x_set_writeenable(board) < 0 || gen2_spi4x_send(board, words, ERASE_SELECT, ERASE_DRIVE) < 0) {
                kslcom_log(3, "gen2_spi4xflash2 failed at %d!\n", (int)address);
                return -ENXIO;
            }
        }
        /* A short last piece is padded with 0xFF, which leaves erased flash bytes as they are. */
        memset(message, 0xFF, sizeof message);
        message[0] = CMD_PAGE_PROGRAM;
        put_address(message + 1, address);
        memcpy(message + 4, data + at, n);
        gen2_spi4x_wrap_4x(message, words);
        if (gen2_spi4x_set_writeenable(board) < 0) {
            kslcom_log(3, "gen2_spi4xflash failed!\n");
            return -ENXIO;
        }
        if (gen2_spi4x_send(board, words, PROGRAM_SELECT, PROGRAM_DRIVE) < 0) {
            kslcom_log(3, "gen2_spi4xflash send failed!\n");
            return -ENXIO;
        }
        address += PIECE;
        /* Counts real bytes without the padding, and only once the piece has been sent, so after a
           failure it shows how far the image got. */
        if (counter)
            *counter += n;
    }
    /* The last program is still running inside the flash when its transfer ends, so success is
       reported only after it is idle. */
    if (gen2_spi4x_wait(board, gen2_spi4x_check_idle) < 0) {
        kslcom_log(3, "gen2_spi4xflash complete failed!\n");
        return -ENXIO;
    }
    return 0;
}

/* ---- the configuration port */

static void icap_send(struct board *board, const u32 *words, u32 count)
{
    struct os_pci_bar *bar = bar0(board);

    for (u32 i = 0; i < count; i++) {
        os_pci_writel(bar, GEN2_ICAP, words[i]);
        /* Reading back after every word pushes it to the port before the next one follows. */
        os_pci_readl(bar, GEN2_VERSION);
    }
}

void gen2_icap_disable_watchdog(struct board *board)
{
    icap_send(board, icap_watchdog_off, ARRAY_SIZE(icap_watchdog_off));
}

void gen2_icap_fpga_reconfigure(struct board *board)
{
    icap_send(board, icap_reconfigure, ARRAY_SIZE(icap_reconfigure));
}

/* ---- the io's programming slots: each call under the board's
 * hardware-access lock, so grabs and programming interleave */

static int prog_start_io(struct board *board, void *arg)
{
    return gen2_spi4x_setup(board);
}

/* Only prepares the flash. Nothing is erased here and image_size is not used, because sectors are
   erased as the packets reach them. */
int gen2_io_fpga_prog_start(struct grab_io *io, u32 image_size)
{
    return board_perform_io(prog_start_io, io->board, NULL);
}

/* Takes a packet through the single argument of board_perform_io; the data stays the caller's. */
struct prog_packet {
    const u8 *data;
    u32 length;
};

static int prog_pkt_io(struct board *board, void *arg)
{
    struct gen2_ext *ext = gen2_ext_of(board);
    const struct prog_packet *p = arg;
    int rc;

    /* Between packets the upgrade ends when its thread is asked to stop. */
    if (ext->upgrade_thread && os_event_is_set(driver_thread_stop_event(ext->upgrade_thread)))
        return -EINTR;
    /* Passing the board's counter makes the flash address follow on from the previous packet and
       feeds the progress call. */
    rc = gen2_spi4x_flash(board, p->data, p->length, &ext->upgrade_done_bytes);
    return rc < 0 ? rc : (int)p->length;
}

int gen2_io_fpga_prog_pkt(struct grab_io *io, const u8 *data, u32 length, u32 bits)
{
    struct prog_packet p = { data, length };

    return board_perform_io(prog_pkt_io, io->board, &p);
}

/* Nothing is left to do, since each packet already waits until the flash is idle. */
int gen2_io_fpga_prog_end(struct grab_io *io)
{
    return 0;
}

/* ---- the thread and the hooks */

static int watchdog_off_io(struct board *board, void *arg)
{
    gen2_icap_disable_watchdog(board);
    return 0;
}

/* Runs as one call under the hardware-access lock, so the absent flag is set before another holder
   can reach the reloading FPGA. From then on the I2C functions return -EFAULT. */
static int reload_io(struct board *board, void *arg)
{
    struct gen2_ext *ext = gen2_ext_of(board);

    gen2_spi4x_reset(board);
    gen2_icap_fpga_reconfigure(board);
    /* the reloaded FPGA is left alone until the board is set up again */
    ext->fpga_absent = 1;
    ext->upgrade_state = BOARD_STATUS_UPGRADE_DONE;
    return 0;
}

static int gen2_upgrade_thread(struct driver_thread *thread, void *arg)
{
    struct gen2_ext *ext = arg;
    struct board *board = ext->board;

    /* The watchdog goes off before the download begins, so that it cannot expire during the long
       write. */
    board_perform_io(watchdog_off_io, board, NULL);
    ext->upgrade_state = BOARD_STATUS_UPGRADE_RUNNING;
    /* The reload runs only after a complete download; a failed or stopped one leaves the FPGA
       running as it was. */
    if (kslcom_fpga_download(board, ext->firmware) < 0 || board_perform_io(reload_io, board, NULL) < 0)
        ext->upgrade_state = BOARD_STATUS_UPGRADE_FAILED;
    return 0;
}

/* Board lock held; the thread has ended. */
static void gen2_upgrade_finish(struct gen2_ext *ext)
{
    struct board *board = ext->board;

    /* Clears bits 2 to 5 first, so that the state of an earlier upgrade does not remain beside the
       new one. */
    board->status &= ~0x3Cu;
    board->status |= ext->upgrade_state;
    os_driver_thread_stop(ext->upgrade_thread);
    driver_thread_release(ext->upgrade_thread);
    ext->upgrade_thread = NULL;
}

/* Needs a thread to exist; both callers test the pointer first. */
static int thread_ended(struct gen2_ext *ext)
{
    return os_event_is_set(driver_thread_exit_event(ext->upgrade_thread));
}

/* A thread still running gives -EBUSY. One that has ended but was not collected is finished first,
   so its slot can be used again. */
static int gen2_upgrade_start_io(struct board *board, void *arg)
{
    struct gen2_ext *ext = gen2_ext_of(board);

    if (ext->upgrade_thread) {
        if (!thread_ended(ext))
            return -EBUSY;
        gen2_upgrade_finish(ext);
    }
    /* State and counter are set before the thread exists, because it writes both from then on. */
    ext->upgrade_state = BOARD_STATUS_UPGRADE_RUNNING;
    ext->upgrade_done_bytes = 0;
    board->status &= ~0x3Cu;
    ext->upgrade_thread = os_driver_thread_start(board, "Upgrade", gen2_upgrade_thread, ext);
    if (!ext->upgrade_thread) {
        board->status |= BOARD_STATUS_UPGRADE_FAILED;
        kslcom_log(3, "Failed to create Gen2 upgrade thread\n");
        return -EFAULT;
    }
    board->status |= BOARD_STATUS_UPGRADE_RUNNING;
    return 0;
}

int gen2_upgrade_start(struct board *board)
{
    return board_perform_io(gen2_upgrade_start_io, board, NULL);
}

/* Fills three u32 values: the board status, the bytes written and the image size, which is 0
   without firmware. It also collects an ended thread first, so the status already shows the
   outcome. */
static int gen2_upgrade_progress_io(struct board *board, void *arg)
{
    struct gen2_ext *ext = gen2_ext_of(board);
    u32 *out = arg;

    if (ext->upgrade_thread && thread_ended(ext))
        gen2_upgrade_finish(ext);
    out[0] = board->status;
    out[1] = ext->upgrade_done_bytes;
    out[2] = ext->firmware ? ext->firmware->image_size : 0;
    return 0;
}

int gen2_upgrade_progress(struct board *board, void *out)
{
    return board_perform_io(gen2_upgrade_progress_io, board, out);
}

/* Without the board lock: the thread needs it between packets. */
void gen2_upgrade_stop(struct gen2_ext *ext)
{
    if (!ext || !ext->upgrade_thread)
        return;
    /* The stop event makes the next packet call return -EINTR, so the thread leaves between
       packets and not in the middle of one. The board status is not updated on this path. */
    os_driver_thread_stop(ext->upgrade_thread);
    driver_thread_release(ext->upgrade_thread);
    ext->upgrade_thread = NULL;
}

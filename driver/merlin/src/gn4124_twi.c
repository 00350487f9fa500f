/* The GN4124 bridge's two-wire (TWI) I2C master, and the board EEPROM
 * behind it with its configuration records, serial number and user area. */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <merlin/board.h>
#include <merlin/gn4124.h>
#include <merlin/log.h>
#include <merlin/os.h>

/* Drives the I2C bus by polling status registers and builds the EEPROM access on top of that.
   Writes go out in short pieces led by a register byte, reads fetch one byte per round, and both
   end in twi_wait, whose -EAGAIN is what makes a write try again. The EEPROM layer adds bounds,
   page splitting and a wait for the chip after each piece. gn4124_eeprom_init has to run before
   gn4124_io_eeprom_access, because it finds the start of the user area and leaves it in
   ext->eeprom_user, where 0 means none. */
#define TWI_POLLS 5000
/* Data bytes per write. The register byte travels with them, so a full piece is a transfer of 8. */
#define TWI_PIECE 7
#define TWI_FLAGS_WRITE 0x4E
#define TWI_FLAGS_ADDRESS 0x5E
#define TWI_RESET_BIT 0x20
#define EEPROM_PAGE 8
#define EEPROM_POLLS 5000
#define EEPROM_RECORD 6
/* The last record looked at starts at 252, since 252 + 6 = 258. Its data would be bytes 254 to
   257, and gn4124_eeprom_read fills the two beyond the memory with 0xFF. */
#define EEPROM_WALK_END 258

static u32 control(struct gn4124_ext *ext, u32 flags)
{
    return ext->twi_enable | ext->twi_divider | flags;
}

static u32 rd(struct board *board, u32 offset)
{
    return gn4124_readl(board, offset);
}

static void wr(struct board *board, u32 offset, u32 value)
{
    gn4124_writel(board, offset, value);
}

/* 0, -EAGAIN on a reported error, -EIO when nothing came. */
static int twi_wait(struct board *board)
{
    /* The error bit is tested before the done bit, so a status with both set counts as an error.
       The loop has no delay: its limit is a number of register reads, not a time. */
    for (int i = 0; i < TWI_POLLS; i++) {
        u32 s = rd(board, GN4124_TWI_IRT_STATUS);
        if (s & GN4124_TWI_IRT_ERROR) {
            kslcom_log(3, "TWI_IRT_STATUS=%04X after %d iterations\n", s, i);
            return -EAGAIN;
        }
        if (s & GN4124_TWI_IRT_DONE)
            return 0;
    }
    kslcom_log(2, "timeout waiting for I2C transfer completion\n");
    return -EIO;
}

static int bus_active(struct board *board)
{
    return (rd(board, GN4124_TWI_STATUS) & GN4124_TWI_BUS_ACTIVE) != 0;
}

/* Checked twice: an active bus gets its control word rewritten and is
 * polled until it goes idle. */
static int twi_bus_check(struct board *board, u32 ctl)
{
    /* The second round catches a bus that turns active again after the first one had freed it. An
       idle bus costs two reads. */
    for (int k = 0; k < 2; k++) {
        u32 s = rd(board, GN4124_TWI_STATUS);
        int i;

        if (!(s & GN4124_TWI_BUS_ACTIVE))
            continue;
        kslcom_log(2, "ERROR: I2C bus active (%04X), trying to reset\n", s);
        wr(board, GN4124_TWI_CTRL, ctl);
        for (i = 0; i < TWI_POLLS && bus_active(board); i++)
            ;
        if (bus_active(board)) {
            kslcom_log(2, "ERROR: I2C bus still active (TWI_STATUS=%04X)\n", rd(board, GN4124_TWI_STATUS));
            return -EIO;
        }
    }
    return 0;
}

/* One piece of up to 7 bytes, one more try after a reported error. */
static int twi_write_piece(struct board *board, u8 address, u8 reg, const u8 *data, u32 n)
{
    struct gn4124_ext *ext = gn4124_ext_of(board);

    /* Only -EAGAIN leads to the second attempt; success and a timeout return at once. The whole
       sequence is repeated, register byte included, so a retry starts again at the first data
       byte. */
    for (int attempt = 0; attempt < 2; attempt++) {
        int rc;

        rd(board, GN4124_TWI_IRT_STATUS);
        rd(board, GN4124_TWI_STATUS);
        wr(board, GN4124_TWI_CTRL, control(ext, TWI_FLAGS_WRITE));
        wr(board, GN4124_TWI_DATA, reg);
        wr(board, GN4124_TWI_TR_SIZE, n + 1);
        for (u32 i = 0; i < n; i++)
            wr(board, GN4124_TWI_DATA, data[i]);
        /* Written last, when the register byte, size and data are in place; the wait for
           completion follows directly. */
        wr(board, GN4124_TWI_ADDR, address);
        rc = twi_wait(board);
        if (rc != -EAGAIN)
            return rc;
    }
    kslcom_log(2, "Giving up...\n");
    return -EIO;
}

/* Ten bytes for register 0x10 go out as 7 at 0x10 and 3 at 0x17. The register number wraps at 8
   bits, and pieces sent before a failure stay written. Nothing waits for the device between
   pieces, which is why the EEPROM has its own loop. */
int gn4124_i2c_write(struct board *board, u8 address, u8 reg, const u8 *data, u32 length)
{
    struct gn4124_ext *ext = gn4124_ext_of(board);
    int rc = 0;

    if (twi_bus_check(board, control(ext, TWI_FLAGS_WRITE))) {
        kslcom_log(2, "gn4124_i2c_write(%02X,%02X) failed\n", address, reg);
        return -EIO;
    }
    for (u32 off = 0; off < length; off += TWI_PIECE) {
        u32 n = min_t(u32, TWI_PIECE, length - off);
        rc = twi_write_piece(board, address, (u8)(reg + off), data + off, n);
        if (rc < 0) {
            kslcom_log(2, "gn4124_i2c_write(%02X,%02X) failed at offset %d\n", address, reg, (int)off);
            return rc;
        }
    }
    return rc;
}

/* Both error codes of twi_wait become -EIO here, so the caller does not see -EAGAIN. */
int gn4124_i2c_writeb(struct board *board, u8 address, u8 reg, u8 value)
{
    struct gn4124_ext *ext = gn4124_ext_of(board);
    int rc = -EIO;

    for (int attempt = 0; attempt < 2; attempt++) {
        rd(board, GN4124_TWI_IRT_STATUS);
        wr(board, GN4124_TWI_CTRL, control(ext, TWI_FLAGS_WRITE));
        wr(board, GN4124_TWI_DATA, reg);
        wr(board, GN4124_TWI_DATA, value);
        wr(board, GN4124_TWI_ADDR, address);
        rc = twi_wait(board);
        if (rc != -EAGAIN)
            break;
    }
    if (rc) {
        kslcom_log(2, "gn4124_i2c_writeb(%02X,%02X) failed\n", address, reg);
        return -EIO;
    }
    return 0;
}

/* Each byte takes two transfers: the first sends the register number reg + i, the second, under
   data_ctl, fetches the data. A failed byte is not tried again, and the bytes before it are
   already in buffer. Both exits write 0 to the control register. */
int gn4124_i2c_read(struct board *board, u8 address, u8 reg, u8 *buffer, u32 length)
{
    struct gn4124_ext *ext = gn4124_ext_of(board);
    u32 ctl = control(ext, TWI_FLAGS_ADDRESS);
    /* Keeps bit 5 and bits 7 to 15 of the enable and divider values and sets the low five. Bit 6,
       which 0x5E sets for the address phase, is not taken over. */
    u32 data_ctl = ((ext->twi_enable | ext->twi_divider) & 0xFFA0) | 0x1F;

    for (u32 i = 0; i < length; i++) {
        int fail = 0;

        rd(board, GN4124_TWI_IRT_STATUS);
        wr(board, GN4124_TWI_CTRL, ctl);
        if (bus_active(board)) {
            int n;
            for (n = 0; n < TWI_POLLS && bus_active(board); n++)
                ;
            if (bus_active(board)) {
                /* a pulse of the reset bit may free the bus; the byte is lost either way */
                wr(board, GN4124_TWI_CTRL, ctl | TWI_RESET_BIT);
                os_sleep(1);
                wr(board, GN4124_TWI_CTRL, ctl);
                os_sleep(1);
                fail = 1;
            }
        }
        if (!fail) {
            wr(board, GN4124_TWI_DATA, (u8)(reg + i));
            wr(board, GN4124_TWI_ADDR, address);
            fail = twi_wait(board) != 0;
        }
        if (!fail) {
            wr(board, GN4124_TWI_CTRL, data_ctl);
            wr(board, GN4124_TWI_ADDR, address);
            fail = twi_wait(board) != 0;
        }
        if (fail) {
            kslcom_log(2, "I2C read from %02X:%02X failed at offset %d\n", address, reg, (int)i);
            wr(board, GN4124_TWI_CTRL, 0);
            return -EIO;
        }
        wr(board, GN4124_TWI_TR_SIZE, 1);
        buffer[i] = (u8)rd(board, GN4124_TWI_DATA);
    }
    wr(board, GN4124_TWI_CTRL, 0);
    return 0;
}

/* The byte comes back as 0 to 255, so a negative result can only be an error. */
int gn4124_i2c_readb(struct board *board, u8 address, u8 reg)
{
    u8 v;
    int rc = gn4124_i2c_read(board, address, reg, &v, 1);

    return rc < 0 ? rc : v;
}

/* ---- the EEPROM */

int gn4124_eeprom_read(struct board *board, u32 address, u8 *buffer, u32 length)
{
    /* Bytes past the end read as 0xFF instead of failing: 4 bytes at 254 give two from the chip
       and two of 0xFF. The subtraction is made only for an address below the size, so it cannot
       wrap. */
    u32 readable = address < GN4124_EEPROM_SIZE ? min_t(u32, length, GN4124_EEPROM_SIZE - address) : 0;

    if (readable < length)
        memset(buffer + readable, 0xFF, length - readable);
    return readable ? gn4124_i2c_read(board, GN4124_EEPROM_DEVICE, (u8)address, buffer, readable) : 0;
}

/* The chip NACKs its address during its write cycle. */
static int eeprom_wait(struct board *board)
{
    struct gn4124_ext *ext = gn4124_ext_of(board);

    /* Any failure of twi_wait counts as still busy. If no poll succeeds, the pauses alone add up
       to 250 ms (5000 times 50 us). */
    for (int i = 0; i < EEPROM_POLLS; i++) {
        rd(board, GN4124_TWI_IRT_STATUS);
        wr(board, GN4124_TWI_CTRL, control(ext, TWI_FLAGS_ADDRESS));
        /* A register byte without data only sets the chip's address pointer, so the probe changes
           no memory. */
        wr(board, GN4124_TWI_DATA, 0);
        wr(board, GN4124_TWI_ADDR, GN4124_EEPROM_DEVICE);
        if (twi_wait(board) == 0) {
            wr(board, GN4124_TWI_CTRL, 0);
            return 0;
        }
        os_udelay(50); /* about one byte's time on the bus */
    }
    wr(board, GN4124_TWI_CTRL, 0);
    return -EIO;
}

int gn4124_eeprom_write(struct board *board, u32 address, const u8 *data, u32 length)
{
    struct gn4124_ext *ext = gn4124_ext_of(board);
    u8 small[4], *current = small;
    int rc = 0;

    /* The memory ends at 256 bytes: the register byte of a write beyond
     * would wrap onto the records at its start. */
    if (!length || address >= GN4124_EEPROM_SIZE)
        return 0;
    if (length > GN4124_EEPROM_SIZE - address)
        length = GN4124_EEPROM_SIZE - address;
    /* The short writes of gn4124_eeprom_init fit the stack buffer. A failed kmalloc leaves current
       NULL, which skips the compare and goes on to write. */
    if (length > sizeof small)
        current = kmalloc(length, GFP_KERNEL);
    if (current) {
        /* what is there already is not written again */
        int same;
        if (gn4124_eeprom_read(board, address, current, length) < 0) {
            if (current != small)
                kfree(current);
            return 0;
        }
        same = !memcmp(current, data, length);
        if (current != small)
            kfree(current);
        if (same)
            return 0;
    }
    if (twi_bus_check(board, control(ext, TWI_FLAGS_WRITE))) {
        kslcom_log(2, "gn4124_eeprom_write(%02X,%02X) failed\n", address, length);
        return -EIO;
    }
    for (u32 off = 0; off < length;) {
        u32 at = address + off;
        /* A piece must not cross a page, because the chip would wrap to the start of the same
           page. 12 bytes at address 5 go out as 3 at 5, 7 at 8, 1 at 15 and 1 at 16. */
        u32 n = min_t(u32, min_t(u32, TWI_PIECE, length - off), EEPROM_PAGE - at % EEPROM_PAGE);

        rc = twi_write_piece(board, GN4124_EEPROM_DEVICE, (u8)at, data + off, n);
        if (rc < 0) {
            kslcom_log(2, "gn4124_eeprom_write(%02X,%d) failed\n", at, (int)length);
            return rc;
        }
        /* Also done after the last piece, so that the next access finds the chip ready. */
        if (eeprom_wait(board)) {
            kslcom_log(2, "gn4124_eeprom_write(%02X,%d) timed out\n", at, (int)length);
            return -EIO;
        }
        off += n;
    }
    return rc;
}

static u32 le32(const u8 *p)
{
    /* The casts keep the shifts unsigned; p[3] << 24 as an int could reach the sign bit. */
    return p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}

/* A record is a 2-byte tag, low byte first, and 4 data bytes. Records with other tags are stepped
   over, and the end tag stops the walk. */
int gn4124_eeprom_init(struct board *board)
{
    struct gn4124_ext *ext = gn4124_ext_of(board);
    u8 product[4] = { 0 }, serial[4] = { 0 };
    int rc = 0;

    /* Cleared first, so that a failed read or a missing end tag leaves 0, which
       gn4124_io_eeprom_access refuses. */
    ext->eeprom_user = 0;
    for (u32 off = 0; off + EEPROM_RECORD <= EEPROM_WALK_END; off += EEPROM_RECORD) {
        u8 t[2];
        u32 tag;

        rc = gn4124_eeprom_read(board, off, t, 2);
        if (rc < 0)
            break;
        tag = t[0] | (u32)t[1] << 8;
        if (tag == GN4124_EEPROM_TAG_PRODUCT) {
            rc = gn4124_eeprom_read(board, off + 2, product, 4);
            if (rc < 0)
                break;
            /* The id sits in the last two data bytes, low byte first. Correcting product in memory
               as well means the copy made at the end tag carries the new id. */
            if ((product[2] | (u32)product[3] << 8) != board->product_id) {
                product[2] = (u8)board->product_id;
                product[3] = (u8)(board->product_id >> 8);
                gn4124_eeprom_write(board, off + 4, product + 2, 2);
            }
        } else if (tag == GN4124_EEPROM_TAG_SERIAL) {
            rc = gn4124_eeprom_read(board, off + 2, serial, 4);
            if (rc < 0)
                break;
        } else if (tag == GN4124_EEPROM_TAG_END) {
            /* The user area starts right behind the end tag. A tag at 12 gives 14, with the
               product copied to 15 to 18 and the serial to 22 to 25; a record not met before the
               tag is copied as zeros. */
            ext->eeprom_user = off + 2;
            gn4124_eeprom_write(board, ext->eeprom_user + 1, product, 4);
            gn4124_eeprom_write(board, ext->eeprom_user + 8, serial, 4);
            break;
        }
    }
    /* Also reached after a failed read, so board->serial is filled in either way. A serial of 123
       gives the digits 00123, and no serial record gives 00000. */
    snprintf(board->serial, sizeof board->serial, "%s%05u", board->product_id == 0x3B00 ? "HRR" : "MRL",
             le32(serial));
    return rc < 0 ? rc : 0;
}

static int transfer(struct board *board, u32 physical, u8 *buffer, u32 n, int read)
{
    return read ? gn4124_eeprom_read(board, physical, buffer, n) : gn4124_eeprom_write(board, physical, buffer, n);
}

/* Area 1 addresses the chip directly. In any other area, addresses below GN4124_EEPROM_HOLE - u
   map to address + u, the next u have no memory behind them, and from GN4124_EEPROM_HOLE on the
   address is physical. With u = 14, address 0 is byte 14 of the chip. */
int gn4124_io_eeprom_access(struct grab_io *io, s16 address, int area, u8 *buffer, u32 length, int read)
{
    struct board *board = io->board;
    u32 u = gn4124_ext_of(board)->eeprom_user, at, end, hole, part;
    int rc = 0;

    /* The address is compared with the size before it is subtracted from it, which would wrap
       otherwise. An address equal to the size passes only with length 0. Area 1 needs a valid user
       area as well. */
    if (address < 0 || u < 1 || u > 215 || (u32)address > GN4124_EEPROM_SIZE ||
        length > GN4124_EEPROM_SIZE - (u32)address)
        return -EFAULT;
    at = (u32)address;
    end = at + length;
    if (area == 1)
        return length ? transfer(board, at, buffer, length, read) : 0;

    hole = GN4124_EEPROM_HOLE - u;
    /* Tested before anything is sent, so a refused write changes nothing. It covers ranges running
       into the hole from below as well as those starting in it. */
    if (!read && at < GN4124_EEPROM_HOLE && end > hole)
        return -EINVAL;
    if (at < hole) {
        part = min_t(u32, end, hole) - at;
        rc = transfer(board, at + u, buffer, part, read);
        if (rc < 0)
            return rc;
        buffer += part;
        at += part;
    }
    /* Only reads get here with bytes left, so the memset does not touch the data of a write. */
    if (at < end && at < GN4124_EEPROM_HOLE) {
        part = min_t(u32, end, GN4124_EEPROM_HOLE) - at;
        memset(buffer, 0xFF, part);
        buffer += part;
        at += part;
    }
    if (at < end)
        rc = transfer(board, at, buffer, end - at, read);
    return rc;
}

/* The Gen2 I2C transport: a logical device id is routed through the
 * family's device map (the first row with the id wins) to a bus, an address
 * and GPIO side effects, and the bus is driven bit by bit through the
 * FPGA's GPIO registers. A released line floats high. */
#include <linux/kernel.h>
#include <merlin/board.h>
#include <merlin/gen2.h>
#include <merlin/os.h>

/* Carries register reads and writes to the chips on a Gen2 card over software-driven I2C.
   gen2_hw_i2c_access looks up the id, applies the row's GPIO changes, clocks the bus free, runs
   one bus read or write and then applies the closing GPIO changes. The bus functions build their
   frames from start, byte_out and stop, which move the two lines by switching GPIO bits between
   input and output. All of this shares the GPIO output and direction registers through
   read-modify-write, so accesses to one board must not overlap. */
#define SCL_TIMEOUT_MS 100
/* Retries come after the first attempt, so an address is sent at most four times. */
#define ADDRESS_RETRIES 3
/* A byte and its acknowledge take nine clocks, so ten carry a chip that was left in the middle of
   a byte past its end. */
#define RESET_CLOCKS 10

/* byte_out: acknowledged, not, or a clock held low */
#define ACK 1
#define NACK 0
/* Negative, so that callers can tell a dead clock from a refusal with a plain test for less than
   zero. */
#define STUCK -1

/* This bus shares bit 0x40000000 with bus A and 0x20000000 with bus B. The harrier2 map uses only
   this one and the other maps only A and B, so no family mixes them. */
const struct i2c_bus gen2_i2c_bus_main = { "main", 0x20000000, 0x40000000 };
const struct i2c_bus gen2_i2c_bus_A = { "A", 0x40000000, 0x80000000 };
const struct i2c_bus gen2_i2c_bus_B = { "B", 0x10000000, 0x20000000 };

#define MAIN &gen2_i2c_bus_main
#define BUS_A &gen2_i2c_bus_A
#define BUS_B &gen2_i2c_bus_B
/* id, address, bus, set and clear before, delay, set and clear after */
#define PLAIN(id, addr, bus) { id, addr, bus, 0, 0, 0, 0, 0 }
/* The bit is high only around the transfer: set before it, held for ms afterwards, then cleared. */
#define GATED(id, addr, bus, bit, ms) { id, addr, bus, bit, 0, ms, 0, bit }

/* Chips with equal addresses are told apart by GPIO bit 0x80000000: id 0x81 sets it and id 0x80
   clears it, and both then talk to 0x4C. The bit keeps its level after the transfer. */
static const struct i2c_map_entry harrier2_map[] = {
    { 0x81, 0x4C, MAIN, 0x80000000, 0, 0, 0, 0 },
    { 0x83, 0x34, MAIN, 0x80000000, 0, 0, 0, 0 },
    { 0x85, 0x22, MAIN, 0x80000000, 0, 0, 0, 0 },
    { 0x80, 0x4C, MAIN, 0, 0x80000000, 0, 0, 0 },
    { 0x82, 0x34, MAIN, 0, 0x80000000, 0, 0, 0 },
    { 0x84, 0x22, MAIN, 0, 0x80000000, 0, 0, 0 },
    GATED(0x54, 0x54, MAIN, 0x80, 0),
    GATED(0x53, 0x53, MAIN, 0x80, 0),
};

/* Gates separate chips that share an address on one bus: 0x90 and 0x94 both go to 0x54 on bus A,
   the first behind bit 0x40000, the second behind 0x10000. */
static const struct i2c_map_entry lanner_map[] = {
    PLAIN(0x88, 0x4D, BUS_A), PLAIN(0x80, 0x4C, BUS_A), PLAIN(0x82, 0x34, BUS_A), PLAIN(0x84, 0x22, BUS_A),
    PLAIN(0x8A, 0x18, BUS_A),
    GATED(0x90, 0x54, BUS_A, 0x40000, 1), GATED(0x91, 0x53, BUS_A, 0x40000, 1),
    GATED(0x94, 0x54, BUS_A, 0x10000, 1), GATED(0x95, 0x53, BUS_A, 0x10000, 1),
    PLAIN(0x89, 0x4D, BUS_B), PLAIN(0x81, 0x4C, BUS_B), PLAIN(0x83, 0x34, BUS_B), PLAIN(0x85, 0x22, BUS_B),
    PLAIN(0x8B, 0x18, BUS_B),
    GATED(0x92, 0x54, BUS_B, 0x80000, 1), GATED(0x93, 0x53, BUS_B, 0x80000, 1),
    GATED(0x96, 0x54, BUS_B, 0x20000, 1), GATED(0x97, 0x53, BUS_B, 0x20000, 1),
    PLAIN(0x70, 0x70, BUS_A),
    GATED(0x53, 0x53, BUS_A, 0x10000, 0), GATED(0x53, 0x53, BUS_A, 0x10000, 0),
};

/* An id can be wired differently here: 0x8B is address 0x19 on bus A, while lanner and kite have
   it at 0x18 on bus B. */
static const struct i2c_map_entry saker_map[] = {
    PLAIN(0x80, 0x4C, BUS_A), PLAIN(0x82, 0x34, BUS_A), PLAIN(0x84, 0x22, BUS_A), PLAIN(0x8A, 0x18, BUS_A),
    PLAIN(0x8B, 0x19, BUS_A),
    GATED(0x94, 0x54, BUS_A, 0x10000, 1), GATED(0x95, 0x53, BUS_A, 0x10000, 1),
    PLAIN(0x81, 0x4C, BUS_B), PLAIN(0x83, 0x34, BUS_B), PLAIN(0x85, 0x22, BUS_B),
    GATED(0x96, 0x54, BUS_B, 0x20000, 1), GATED(0x97, 0x53, BUS_B, 0x20000, 1),
    PLAIN(0x70, 0x70, BUS_A),
    GATED(0x53, 0x53, BUS_A, 0x10000, 0), GATED(0x53, 0x53, BUS_A, 0x10000, 0),
};

/* Holds the lanner routes and adds ids 0xA0 to 0xA7, 0xB0 and 0xB1. Two ids may lead to the same
   place: 0x88 and 0xA0 are both 0x4D on bus A. */
static const struct i2c_map_entry kite_map[] = {
    PLAIN(0x88, 0x4D, BUS_A), PLAIN(0x80, 0x4C, BUS_A), PLAIN(0x82, 0x34, BUS_A), PLAIN(0x84, 0x22, BUS_A),
    PLAIN(0xA0, 0x4D, BUS_A), PLAIN(0xA2, 0x35, BUS_A), PLAIN(0xA4, 0x23, BUS_A), PLAIN(0xA6, 0x31, BUS_A),
    PLAIN(0x8A, 0x18, BUS_A), PLAIN(0xB0, 0x27, BUS_A),
    GATED(0x90, 0x54, BUS_A, 0x40000, 1), GATED(0x91, 0x53, BUS_A, 0x40000, 1),
    GATED(0x94, 0x54, BUS_A, 0x10000, 1), GATED(0x95, 0x53, BUS_A, 0x10000, 1),
    PLAIN(0x89, 0x4D, BUS_B), PLAIN(0x81, 0x4C, BUS_B), PLAIN(0x83, 0x34, BUS_B), PLAIN(0x85, 0x22, BUS_B),
    PLAIN(0xA1, 0x4D, BUS_B), PLAIN(0xA3, 0x35, BUS_B), PLAIN(0xA5, 0x23, BUS_B), PLAIN(0xA7, 0x31, BUS_B),
    PLAIN(0x8B, 0x18, BUS_B), PLAIN(0xB1, 0x27, BUS_B),
    GATED(0x92, 0x54, BUS_B, 0x80000, 1), GATED(0x93, 0x53, BUS_B, 0x80000, 1),
    GATED(0x96, 0x54, BUS_B, 0x20000, 1), GATED(0x97, 0x53, BUS_B, 0x20000, 1),
    PLAIN(0x70, 0x70, BUS_A),
    GATED(0x53, 0x53, BUS_A, 0x10000, 0), GATED(0x53, 0x53, BUS_A, 0x10000, 0),
};

/* Init hook of all four families; it touches no register and cannot fail. */
int gen2_hw_default_init(struct board *board)
{
    return 0;
}

/* The board chips without a row (FPGA, converter, EEPROM) sit on bus A of
 * the two-bus cards. */
const struct gen2_hw harrier2_hw = { "harrier2", 0xFFFFFFFF, 0x7FFFFF7F, 0x7FFFFF00, 0x7FFFFF7F,
                                     gen2_hw_default_init, MAIN, harrier2_map, ARRAY_SIZE(harrier2_map) };
const struct gen2_hw lanner_hw = { "lanner", 0xFFFFFF3F, 0xFFF0FFFF, 0xFFF0FF00, 0xFFF0FF3F,
                                   gen2_hw_default_init, BUS_A, lanner_map, ARRAY_SIZE(lanner_map) };
const struct gen2_hw saker_hw = { "saker", 0xFFFFFF83, 0xFFFFFFC3, 0xFFFCFF83, 0xFFFCFFBF,
                                  gen2_hw_default_init, BUS_A, saker_map, ARRAY_SIZE(saker_map) };
const struct gen2_hw kite_hw = { "kite", 0xFFFFFF3F, 0xFFF0FFFF, 0xFFF0FF00, 0xFFF0FF3F,
                                 gen2_hw_default_init, BUS_A, kite_map, ARRAY_SIZE(kite_map) };

/* Gives NULL for a null board, but the helpers below use the result at once, so they need a board
   whose family state is set. */
struct gen2_ext *gen2_ext_of(struct board *board)
{
    return board ? board->family_state : NULL;
}

/* ---- GPIO */

static struct os_pci_bar *bar_of(struct board *board)
{
    return gen2_ext_of(board)->bar0;
}

/* A bit named in both masks ends up set, because set is applied last. Nothing is read when both
   masks are zero, as in PLAIN rows, and nothing is written when the value stays the same. */
void gen2_gpio_out(struct board *board, u32 set, u32 clear)
{
    u32 old, value;

    if (!set && !clear)
        return;
    old = os_pci_readl(bar_of(board), GEN2_GPIO_OUT);
    value = (old & ~clear) | set;
    if (value != old)
        os_pci_writel(bar_of(board), GEN2_GPIO_OUT, value);
}

void gen2_gpio_direction_output(struct board *board, u32 bits, int level)
{
    u32 dir;

    /* The level goes into the output register before the direction changes, so the pin does not
       briefly show an old level. */
    gen2_gpio_out(board, level ? bits : 0, level ? 0 : bits);
    dir = os_pci_readl(bar_of(board), GEN2_GPIO_DIR);
    /* A 1 in the direction register means input, so driving a pin clears its bit. */
    if (dir & bits)
        os_pci_writel(bar_of(board), GEN2_GPIO_DIR, dir & ~bits);
}

void gen2_gpio_direction_input(struct board *board, u32 bits)
{
    u32 dir = os_pci_readl(bar_of(board), GEN2_GPIO_DIR);

    if ((dir & bits) != bits)
        os_pci_writel(bar_of(board), GEN2_GPIO_DIR, dir | bits);
}

/* ---- bit level: to release a line is to let it float high */

static void delay(u32 us)
{
    if (us)
        os_udelay(us);
}

/* High is never driven, only released. That lets a chip pull the same line low to acknowledge or
   to stretch the clock. */
static void set_line(struct board *board, u32 bit, int high)
{
    if (high)
        gen2_gpio_direction_input(board, bit);
    else
        gen2_gpio_direction_output(board, bit, 0);
}

/* Reads the pin itself and not the output register, so a line held low by a chip is seen as low. */
static int get_line(struct board *board, u32 bit)
{
    return (os_pci_readl(bar_of(board), GEN2_GPIO_IN) & bit) ? 1 : 0;
}

static void sda(struct board *board, const struct i2c_bus *bus, int high)
{
    set_line(board, bus->sda, high);
}

static void scllo(struct board *board, const struct i2c_bus *bus)
{
    set_line(board, bus->scl, 0);
    delay(0);
}

/* A chip may hold the clock low to stretch it, for at most 100 ms. */
static int sclhi(struct board *board, const struct i2c_bus *bus)
{
    s64 start = os_get_time();

    set_line(board, bus->scl, 1);
    while (!get_line(board, bus->scl)) {
        if (os_get_time() - start > SCL_TIMEOUT_MS)
            return STUCK;
        os_udelay(1);
    }
    delay(1);
    return 0;
}

/* Data falling while the clock is high is the start condition, so both lines must be released on
   entry, as the bus reset and stop leave them. The clock ends low, ready for the first bit. */
static void start(struct board *board, const struct i2c_bus *bus)
{
    sda(board, bus, 0);
    delay(1);
    scllo(board, bus);
}

/* Data is pulled low first so that it can rise while the clock is high, which is the stop
   condition. A clock timeout is ignored here, since the lines have to be released anyway. */
static void stop(struct board *board, const struct i2c_bus *bus)
{
    sda(board, bus, 0);
    delay(1);
    sclhi(board, bus);
    sda(board, bus, 1);
    delay(1);
}

/* Sends the highest bit first and changes data only while the clock is low; a change during a high
   clock would be read as a start or stop. */
static int byte_out(struct board *board, const struct i2c_bus *bus, u8 byte)
{
    int ack;

    for (int bit = 7; bit >= 0; bit--) {
        sda(board, bus, (byte >> bit) & 1);
        delay(1);
        if (sclhi(board, bus) < 0)
            return STUCK;
        scllo(board, bus);
    }
    /* Released for the ninth clock, in which the chip pulls data low to acknowledge. */
    sda(board, bus, 1);
    delay(1);
    if (sclhi(board, bus) < 0)
        return STUCK;
    ack = !get_line(board, bus->sda);
    scllo(board, bus);
    return ack ? ACK : NACK;
}

/* Only a refusal is retried, each time with a fresh stop and start; a stuck clock ends the loop at
   once. */
static int try_address(struct board *board, const struct i2c_bus *bus, u8 byte)
{
    int rc = byte_out(board, bus, byte);

    for (int retry = 0; rc == NACK && retry < ADDRESS_RETRIES; retry++) {
        stop(board, bus);
        delay(1);
        start(board, bus);
        rc = byte_out(board, bus, byte);
    }
    return rc;
}

/* All or nothing: the result is length or a negative value, and a refusal in the middle does not
   tell how many bytes got through. */
static int send_bytes(struct board *board, const struct i2c_bus *bus, const u8 *buffer, u32 length)
{
    for (u32 i = 0; i < length; i++) {
        int rc = byte_out(board, bus, buffer[i]);
        if (rc != ACK)
            return rc < 0 ? rc : -1;
    }
    return (int)length;
}

static int fpga_absent(struct board *board)
{
    return gen2_ext_of(board)->fpga_absent;
}

/* Clock timeouts are ignored and the result is still 0; a clock that stays low shows up in the
   transfer that follows. */
int gen2_i2c_bus_reset(struct board *board, const struct i2c_bus *bus)
{
    if (fpga_absent(board))
        return -EFAULT;
    sda(board, bus, 1);
    sclhi(board, bus);
    for (int i = 0; i < RESET_CLOCKS; i++) {
        scllo(board, bus);
        sclhi(board, bus);
    }
    return 0;
}

/* The frame is start, address, register, data, stop. The 7-bit address moves up by one with a 0
   for write, so 0x4C is sent as 0x98. Returns length or a negative value. */
int gen2_i2c_bus_write(struct board *board, const struct i2c_bus *bus, u8 address, u8 reg, const u8 *buffer,
                       u32 length)
{
    int rc;

    if (fpga_absent(board))
        return -EFAULT;
    start(board, bus);
    rc = try_address(board, bus, (u8)(address << 1));
    if (rc == ACK) {
        rc = send_bytes(board, bus, &reg, 1);
        if (rc >= 0)
            rc = send_bytes(board, bus, buffer, length);
    } else if (rc == NACK) {
        /* NACK is 0 and would otherwise look like a successful write of no bytes. */
        rc = -1;
    }
    stop(board, bus);
    return rc;
}

/* Writes the register number first, then turns the bus round with a repeated start and sends the
   address with bit 0 set, 0x4C becoming 0x99. Returns the bytes read or a negative value. A clock
   stuck within a data byte gives the count of whole bytes so far, one stuck at the acknowledge
   gives -1. */
int gen2_i2c_bus_read(struct board *board, const struct i2c_bus *bus, u8 address, u8 reg, u8 *buffer, u32 length)
{
    int rc;

    if (fpga_absent(board))
        return -EFAULT;
    start(board, bus);
    rc = try_address(board, bus, (u8)(address << 1));
    if (rc != ACK)
        goto fail;
    rc = send_bytes(board, bus, &reg, 1);
    if (rc < 0) {
        stop(board, bus);
        return rc;
    }
    /* repeated start */
    sda(board, bus, 1);
    delay(1);
    sclhi(board, bus);
    /* Data was released with the clock low, so this fall with the clock high makes a start without
       a stop before it. */
    sda(board, bus, 0);
    delay(1);
    scllo(board, bus);
    rc = try_address(board, bus, (u8)(address << 1 | 1));
    if (rc != ACK)
        goto fail;
    if (length < 1) {
        stop(board, bus);
        return 0;
    }
    for (u32 i = 0; i < length; i++) {
        u8 byte = 0;

        /* The chip drives the data line during the eight bits, so it must be released first, also
           after an acknowledge. */
        sda(board, bus, 1);
        delay(1);
        for (int bit = 0; bit < 8; bit++) {
            if (sclhi(board, bus) < 0) {
                stop(board, bus);
                return (int)i;
            }
            byte = (u8)(byte << 1 | get_line(board, bus->sda));
            scllo(board, bus);
        }
        buffer[i] = byte;
        if (i + 1 < length) {
            sda(board, bus, 0); /* acknowledge */
            delay(1);
            if (sclhi(board, bus) < 0)
                goto fail;
            scllo(board, bus);
        } else {
            /* Data is still released from the top of the loop, so the chip sees a high ninth bit,
               stops sending and leaves the line free for the stop. */
            delay(1); /* no acknowledge after the last */
            if (sclhi(board, bus) < 0)
                goto fail;
            scllo(board, bus);
        }
    }
    stop(board, bus);
    return (int)length;

fail:
    stop(board, bus);
    return -1;
}

/* ---- the transport */

const struct i2c_map_entry *gen2_i2c_map_lookup(const struct gen2_hw *hw, u8 id)
{
    for (u32 i = 0; hw && i < hw->map_rows; i++)
        if (hw->map[i].id == id)
            return &hw->map[i];
    /* A missing row is no error to the access below: it takes the id itself as the address on the
       default bus. */
    return NULL;
}

/* On lanner, id 0x90 sets GPIO 0x40000, resets bus A, transfers at address 0x54, sleeps 1 ms and
   clears 0x40000. Returns the byte count or a negative value. */
int gen2_hw_i2c_access(struct board *board, u8 id, u8 reg, u8 *buffer, u32 length, int read)
{
    struct gen2_ext *ext = gen2_ext_of(board);
    const struct i2c_map_entry *row;
    const struct i2c_bus *bus;
    u8 address = id;
    int rc;

    /* the GPIO registers belong to the capture design */
    if (ext->fpga_absent)
        return -EFAULT;
    row = gen2_i2c_map_lookup(ext->hw, id);
    bus = ext->hw->default_bus;
    if (row) {
        /* Done before the bus reset, so that its clocks reach the chip just selected. */
        gen2_gpio_out(board, row->set_before, row->clear_before);
        address = row->address;
        bus = row->bus;
    }
    gen2_i2c_bus_reset(board, bus);
    rc = read ? gen2_i2c_bus_read(board, bus, address, reg, buffer, length)
              : gen2_i2c_bus_write(board, bus, address, reg, buffer, length);
    /* Runs after a failed transfer too, so a gate is not left open. The delay comes first and
       keeps the gate open that much longer. */
    if (row) {
        if (row->delay_ms)
            os_sleep(row->delay_ms);
        gen2_gpio_out(board, row->set_after, row->clear_after);
    }
    return rc;
}

/* Here clear wins over set, the reverse of gen2_gpio_out: old 0x05 with set 0x02 and clear 0x01
   gives 0x06. A value that would not change is not written and returns -EINVAL, just as a failed
   transfer does. */
int gen2_i2c_modify_bits(struct board *board, u8 id, u8 reg, u8 set, u8 clear)
{
    u8 old, value;

    if (gen2_hw_i2c_access(board, id, reg, &old, 1, 1) != 1)
        return -EINVAL;
    value = (u8)((old | set) & ~clear);
    if (value == old)
        return -EINVAL;
    return gen2_hw_i2c_access(board, id, reg, &value, 1, 0) == 1 ? 0 : -EINVAL;
}

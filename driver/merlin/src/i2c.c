/* I2C access through the board io. A caller that already holds the
 * board's hardware-access lock (hardware init, grab paths) goes to the io
 * at once; any other takes the lock first. */
#include <linux/kernel.h>
#include <merlin/i2c.h>
#include <merlin/grab_io.h>
#include <merlin/board.h>
#include <merlin/os.h>

struct i2c_call {
    u8 device;
    u8 reg;
    u8 *buffer;
    u32 count;
    int read;
};

static int i2c_io(struct board *board, void *arg)
{
    struct i2c_call *c = arg;
    struct grab_io *io = board->io;
    if (!io || !io->type->i2c_access)
        return -EINVAL;
    return io->type->i2c_access(io, c->device, c->reg, c->buffer, c->count, c->read);
}

int i2c_access(struct board *board, u8 device, u8 reg, u8 *buffer, u32 count, int read)
{
    struct i2c_call c = { device, reg, buffer, count, read };
    if (os_have_io_lock(board))
        return i2c_io(board, &c);
    return board_perform_io(i2c_io, board, &c);
}

int i2c_read(struct board *board, u8 device, u8 reg, u8 *buffer, u32 count)
{
    return i2c_access(board, device, reg, buffer, count, 1);
}

int i2c_write(struct board *board, u8 device, u8 reg, u8 *buffer, u32 count)
{
    return i2c_access(board, device, reg, buffer, count, 0);
}

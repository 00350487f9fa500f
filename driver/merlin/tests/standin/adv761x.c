/* Stand-in for the HDMI receiver layer's chip set-up and field operations
 * until that layer lands: one-byte I2C transfers to the device id of the
 * field's map, a failed read giving the register's default. */
#include <linux/kernel.h>
#include <merlin/adv761x.h>
#include <merlin/i2c.h>

/* Maps bit and field operations onto single-byte I2C transfers. Setters return 1 on success and 0
   on a failed write, but a failed read is not reported: the register's default takes its place and
   feeds any read-modify-write. No lock is taken here. */
static u8 read_reg(struct ADV761X *chip, const struct adv761x_reg *r)
{
    u8 v = 0;
    if (i2c_read(chip->board, chip->map_ids[r->map], r->reg, &v, 1) < 0)
        return r->def;
    return v;
}

static int write_reg(struct ADV761X *chip, const struct adv761x_reg *r, u8 v)
{
    return i2c_write(chip->board, chip->map_ids[r->map], r->reg, &v, 1) < 0 ? 0 : 1;
}

void ADV761X_init_hw(struct ADV761X *chip)
{
    if (chip->hw_initialised)
        return;
    /* The chip hook is optional; the flag set afterwards makes later calls return at once. */
    if (chip->chip && chip->chip->init_chip)
        chip->chip->init_chip(chip);
    chip->hw_initialised = 1;
}

int ADV761X_set_bit(struct ADV761X *chip, const struct adv761x_field *f)
{
    /* Nothing can be read back, so the register's other bits are written as 0. */
    if (f->reg->access == ADV761X_WRITE_ONLY)
        return write_reg(chip, f->reg, f->mask);
    return write_reg(chip, f->reg, read_reg(chip, f->reg) | f->mask);
}

int ADV761X_clear_bit(struct ADV761X *chip, const struct adv761x_field *f)
{
    u8 v = read_reg(chip, f->reg);
    /* Already clear counts as success and costs no write. */
    if (!(v & f->mask))
        return 1;
    return write_reg(chip, f->reg, v & ~f->mask);
}

int ADV761X_read_bit(struct ADV761X *chip, const struct adv761x_field *f)
{
    return (read_reg(chip, f->reg) & f->mask) != 0;
}

u8 ADV761X_read_bits(struct ADV761X *chip, const struct adv761x_field *f)
{
    u8 v = read_reg(chip, f->reg);
    return f->mask == 0xFF ? v : (u8)((v & f->mask) >> f->shift);
}

int ADV761X_write_bits(struct ADV761X *chip, const struct adv761x_field *f, u8 value)
{
    /* With mask 0x30 and shift 4, value 2 becomes 0x20; a register holding 0x5F is then written as
       0x6F. Excess bits of value are cut off by the mask. */
    u8 bits = (u8)((value << f->shift) & f->mask);
    if (f->mask == 0xFF)
        return write_reg(chip, f->reg, value);
    if (f->reg->access == ADV761X_WRITE_ONLY)
        return write_reg(chip, f->reg, bits);
    return write_reg(chip, f->reg, (u8)((read_reg(chip, f->reg) & ~f->mask) | bits));
}

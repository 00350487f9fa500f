/* SPI controllers and the bit-banged controller over GPIO lines. */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/stdarg.h>
#include <merlin/spi.h>
#include <merlin/os.h>

/* Moves bytes over a serial bus by switching GPIO lines, behind a table of callbacks that the
   generic spi_* calls go through. spi_cs_assert, spi_write and spi_read check their arguments and
   loop, and the bit-banged callbacks handle one line or one byte each. Selecting a chip is a
   separate step: the caller sets the line with spi_cs_assert around its transfers. The GPIO lines
   are borrowed, as freeing the controller releases just the struct and its array of select lines. */
struct bitbang_controller {
    struct spi_controller base;
    struct os_gpio *clock;
    struct os_gpio *data_in;
    struct os_gpio *data_out;
    struct os_gpio **cs;
};

static struct bitbang_controller *bitbang_of(struct spi_controller *c)
{
    return container_of(c, struct bitbang_controller, base);
}

/* Does not check the index; spi_cs_assert has done so. The level goes to the line as given, so the
   caller picks the polarity. */
int spi_bitbang_cs_assert(struct spi_controller *controller, int index, u32 level)
{
    os_gpio_set(bitbang_of(controller)->cs[index], level);
    return 0;
}

int spi_bitbang_writeb(struct spi_controller *controller, u8 byte)
{
    struct bitbang_controller *b = bitbang_of(controller);
    /* Highest bit first, with the data line settled before the clock rises: 0xA5 goes out as 1, 0,
       1, 0, 0, 1, 0, 1. The clock rests low between bits. */
    for (int bit = 7; bit >= 0; bit--) {
        os_gpio_set(b->data_out, (byte >> bit) & 1);
        os_gpio_set(b->clock, 1);
        os_gpio_set(b->clock, 0);
    }
    return 0;
}

int spi_bitbang_readb(struct spi_controller *controller)
{
    struct bitbang_controller *b = bitbang_of(controller);
    int value = 0;
    for (int bit = 0; bit < 8; bit++) {
        int in;
        os_gpio_set(b->clock, 1);
        in = os_gpio_get(b->data_in);
        if (in < 0)
            return in;
        /* Shifts earlier bits up, so the first bit read ends as bit 7. The result is 0 to 255,
           which leaves negative values free for errors. */
        value = value << 1 | (in & 1);
        os_gpio_set(b->clock, 0);
    }
    return value;
}

const struct spi_controller_type bitbang_type = {
    .name = "SPI Bitbang",
    .cs_assert = spi_bitbang_cs_assert,
    .writeb = spi_bitbang_writeb,
    .readb = spi_bitbang_readb,
};

static void bitbang_free(struct spi_controller *controller)
{
    struct bitbang_controller *b;
    if (!controller)
        return;
    b = bitbang_of(controller);
    kfree(b->cs);
    kfree(b);
}

/* The select lines follow data_out and must end with a NULL, which stops the count. The list is
   walked twice, first to size the array and then to fill it. */
struct spi_controller *spi_controller_create_bitbang(struct os_gpio *clock, struct os_gpio *data_in,
                                                     struct os_gpio *data_out, ...)
{
    struct bitbang_controller *b;
    va_list args;
    u32 count = 0;

    if (!clock || !data_in || !data_out)
        return NULL;
    va_start(args, data_out);
    while (va_arg(args, struct os_gpio *))
        count++;
    va_end(args);

    b = kzalloc(sizeof(*b), GFP_KERNEL);
    if (!b)
        return NULL;
    /* Without select lines one unused slot is allocated, while cs_count stays 0 and spi_cs_assert
       answers -EINVAL. */
    b->cs = kcalloc(count ? count : 1, sizeof(*b->cs), GFP_KERNEL);
    if (!b->cs) {
        kfree(b);
        return NULL;
    }
    va_start(args, data_out);
    for (u32 i = 0; i < count; i++)
        b->cs[i] = va_arg(args, struct os_gpio *);
    va_end(args);
    b->base.type = &bitbang_type;
    b->base.cs_count = count;
    b->base.free = bitbang_free;
    b->clock = clock;
    b->data_in = data_in;
    b->data_out = data_out;
    os_gpio_set(clock, 0);
    os_gpio_set(data_out, 0);
    return &b->base;
}

int spi_cs_assert(struct spi_controller *controller, int index, u32 level)
{
    int rc = 0;
    if (!controller || !controller->type->cs_assert || !controller->cs_count ||
        (index >= 0 && (u32)index >= controller->cs_count))
        return -EINVAL;
    if (index >= 0)
        return controller->type->cs_assert(controller, index, level);
    /* A negative index addresses every line in turn. A failure stops the loop, and the lines
       already set keep the new level. */
    for (u32 i = 0; i < controller->cs_count; i++) {
        rc = controller->type->cs_assert(controller, (int)i, level);
        if (rc < 0)
            break;
    }
    return rc;
}

int spi_write(struct spi_controller *controller, const u8 *buffer, int length)
{
    if (!controller || !controller->type->writeb || length < 0 || (!buffer && length > 0))
        return -EINVAL;
    for (int i = 0; i < length; i++) {
        int rc = controller->type->writeb(controller, buffer[i]);
        if (rc < 0)
            return rc;
    }
    return 0;
}

int spi_read(struct spi_controller *controller, u8 *buffer, int length)
{
    if (!controller || !controller->type->readb || length < 0 || (!buffer && length > 0))
        return -EINVAL;
    for (int i = 0; i < length; i++) {
        int v = controller->type->readb(controller);
        /* On an error the bytes read so far stay in the buffer, but their number is not reported. */
        if (v < 0)
            return v;
        buffer[i] = (u8)v;
    }
    return 0;
}

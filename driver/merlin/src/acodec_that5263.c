/* The THAT5263 preamplifier io. The control word holds channel 0 in bits
 * 15..0 and channel 1 in bits 31..16: gain code in bits 4..0 (0 to 17, 3 dB
 * each), the channel's output line in bit 8. */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <merlin/acodec_that5263.h>
#include <merlin/spi.h>
#include <merlin/os.h>

/* Puts a preamplifier controlled over SPI in front of another codec io and presents the pair as
   one io. A volume is split into 3 dB steps for the preamplifier and a remainder for the parent,
   while format, input, mute, jack and control calls go straight to the parent. The cached
   control_word is the one record of both channels' gains and output lines: each change edits it
   and sends it whole. */
#define THAT5263_GAIN_MASK 0x1Fu
#define THAT5263_GPO 0x100u
#define THAT5263_MAX_CODE 17
#define THAT5263_STEP 3000
#define THAT5263_MAX (THAT5263_MAX_CODE * THAT5263_STEP)

struct that5263_io {
    struct acodec_io head;
    struct acodec_io *parent;
    /* Built per instance, because its optional entries depend on what the parent's table offers. */
    struct acodec_io_type table;
    struct acodec_desc desc;
    const struct acodec_desc *parent_desc;
    u32 control_word;
    struct spi_controller *spi;
    u32 cs;
};

const struct acodec_desc acodec_that5263 = {
    .name = "THAT5263", .volume_min = 0, .volume_max = THAT5263_MAX, .volume_step = THAT5263_STEP, .channels = 2,
};

static struct that5263_io *that5263_of(struct acodec_io *io)
{
    return container_of(io, struct that5263_io, head);
}

static unsigned int field_shift(int channel)
{
    return channel ? 16 : 0;
}

/* Least significant byte first, whatever the CPU's byte order. */
static int that5263_send(struct that5263_io *io, u32 word)
{
    u8 bytes[4] = { (u8)word, (u8)(word >> 8), (u8)(word >> 16), (u8)(word >> 24) };
    int rc = spi_cs_assert(io->spi, (int)io->cs, 1), end;

    /* The select line is released even when asserting it reported an error. */
    if (rc < 0) {
        spi_cs_assert(io->spi, (int)io->cs, 0);
        return rc;
    }
    rc = spi_write(io->spi, bytes, 4);
    end = spi_cs_assert(io->spi, (int)io->cs, 0);
    /* A write error takes precedence over an error from releasing the select line. */
    return rc < 0 ? rc : end;
}

static int that5263_io_init(struct acodec_io *aio)
{
    struct that5263_io *io = that5263_of(aio);
    int rc;

    io->control_word = 0;
    /* Gain code 17 (0x11) in both channels with both output lines low. It bypasses control_word,
       so the second send takes both gains back to 0. */
    rc = that5263_send(io, 0x00110011);
    if (rc < 0)
        return rc;
    os_sleep(100);
    rc = that5263_send(io, io->control_word);
    if (rc < 0)
        return rc;
    /* The parent is initialised last, once the preamplifier has accepted its zero word. */
    return acodec_io_init(io->parent);
}

/* Values are thousandths of a dB. For example, 50000 gives code 16 (48 dB) and leaves 2000 for the
   parent, while 55000 is capped at code 17 and leaves 4000. */
static int that5263_io_set_volume(struct acodec_io *aio, int channel, int value)
{
    struct that5263_io *io = that5263_of(aio);
    unsigned int shift;
    u32 code;
    int rest;

    if ((unsigned int)channel > 1)
        return -EINVAL;
    shift = field_shift(channel);
    code = (io->control_word >> shift) & THAT5263_GAIN_MASK;
    if (value > THAT5263_MAX) {
        code = THAT5263_MAX_CODE;
        rest = value - THAT5263_MAX;
    } else {
        if (value >= 0)
            code = (u32)(value / 1000 / 3);
        rest = value % THAT5263_STEP;
    }
    /* Only this channel's five gain bits are replaced; the other channel and both output lines
       keep their cached state. */
    io->control_word = (io->control_word & ~(THAT5263_GAIN_MASK << shift)) | code << shift;
    that5263_send(io, io->control_word);
    acodec_io_set_volume(io->parent, channel, rest);
    return 0;
}

/* This and the following forwarders leave the preamplifier alone and hand their arguments to the
   parent unchanged. */
static int that5263_io_get_jack_state(struct acodec_io *io, int input)
{
    return acodec_io_get_jack_state(that5263_of(io)->parent, input);
}

static int that5263_io_get_formats(struct acodec_io *io, struct aformat **list)
{
    return acodec_io_get_formats(that5263_of(io)->parent, list);
}

static int that5263_io_set_format(struct acodec_io *io, const struct aformat *format)
{
    return acodec_io_set_format(that5263_of(io)->parent, format);
}

static int that5263_io_set_input(struct acodec_io *io, int index)
{
    return acodec_io_set_input(that5263_of(io)->parent, index);
}

static int that5263_io_set_mute(struct acodec_io *io, int channel, int on)
{
    return acodec_io_set_mute(that5263_of(io)->parent, channel, on);
}

static int that5263_io_detect_mode(struct acodec_io *io, int input, struct amode *mode)
{
    return acodec_io_detect_mode(that5263_of(io)->parent, input, mode);
}

static const char *const *that5263_io_control_ids(struct acodec_io *io)
{
    return acodec_io_control_ids(that5263_of(io)->parent);
}

static int that5263_io_control_info(struct acodec_io *io, int index, struct acodec_control_info *info)
{
    return acodec_io_control_info(that5263_of(io)->parent, index, info);
}

static int that5263_io_control_get(struct acodec_io *io, int index, u64 *value)
{
    return acodec_io_control_get(that5263_of(io)->parent, index, value);
}

static int that5263_io_control_set(struct acodec_io *io, int index, u64 value)
{
    return acodec_io_control_set(that5263_of(io)->parent, index, value);
}

static void that5263_io_free(struct acodec_io *aio)
{
    struct that5263_io *io;
    if (!aio)
        return;
    io = that5263_of(aio);
    /* The parent belongs to this io once creation has succeeded, so it must not be freed
       separately. */
    acodec_io_free(io->parent);
    kfree(io);
}

/* Returns NULL without a parent, a controller or memory, and the caller then still owns the
   parent. The descriptor handed back through out_desc lies inside the io and is gone once the io
   is freed. */
struct acodec_io *acodec_io_create_THAT5263(struct acodec_io *parent, struct spi_controller *spi, u32 cs,
                                            const struct acodec_desc *parent_desc, struct acodec_desc **out_desc)
{
    const struct acodec_io_type *p;
    struct acodec_io_type *t;
    struct that5263_io *io;

    if (!parent || !spi)
        return NULL;
    io = kzalloc(sizeof(*io), GFP_KERNEL);
    if (!io)
        return NULL;
    io->parent = parent;
    io->parent_desc = parent_desc;
    io->spi = spi;
    io->cs = cs;
    io->head.type = &io->table;
    io->head.target = parent->target;
    io->head.address = parent->address;
    io->head.free = that5263_io_free;

    p = parent->type;
    t = &io->table;
    t->name = "THAT5263";
    t->init = that5263_io_init;
    t->get_formats = that5263_io_get_formats;
    t->set_format = that5263_io_set_format;
    t->set_input = that5263_io_set_input;
    t->set_volume = that5263_io_set_volume;
    /* From here on an entry is set only if the parent has one, so a caller testing for NULL sees
       the parent's real abilities. */
    t->get_jack_state = p && p->get_jack_state ? that5263_io_get_jack_state : NULL;
    t->set_mute = p && p->set_mute ? that5263_io_set_mute : NULL;
    t->detect_mode = p && p->detect_mode ? that5263_io_detect_mode : NULL;
    t->control_ids = p && p->control_ids ? that5263_io_control_ids : NULL;
    t->control_info = p && p->control_info ? that5263_io_control_info : NULL;
    t->control_get = p && p->control_get ? that5263_io_control_get : NULL;
    t->control_set = p && p->control_set ? that5263_io_control_set : NULL;

    io->desc = acodec_that5263;
    if (parent_desc) {
        /* The parent's descriptor is kept except for the volume range, which becomes the
           preamplifier's 0 to 51000 in steps of 3000. */
        io->desc = *parent_desc;
        io->desc.volume_min = acodec_that5263.volume_min;
        io->desc.volume_max = acodec_that5263.volume_max;
        io->desc.volume_step = acodec_that5263.volume_step;
    }
    if (out_desc)
        *out_desc = &io->desc;
    return &io->head;
}

int acodec_io_that5263_drive_gpio(struct acodec_io *aio, int channel, int level)
{
    struct that5263_io *io;
    u32 bit;

    /* The free pointer identifies the io's type; container_of on any other io would yield a bogus
       pointer. */
    if (!aio || aio->free != that5263_io_free || (unsigned int)channel > 1)
        return -EINVAL;
    io = that5263_of(aio);
    bit = THAT5263_GPO << field_shift(channel);
    /* A negative level leaves the bit as it was and merely sends the current word again. */
    if (level == 0)
        io->control_word &= ~bit;
    else if (level > 0)
        io->control_word |= bit;
    return that5263_send(io, io->control_word);
}

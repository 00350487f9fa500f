/* The FPGA-side audio io of the digital inputs: the FPGA packs the audio a
 * receiver extracts into the board's audio stream. Format lists, the
 * sample size, capture enable and the mute decision live here; the
 * variants (HDMI receiver, SDI block) supply detection and muting through
 * the last slots of their tables. FPGA register errors are not reported. */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <merlin/acodec_fpga.h>
#include <merlin/fpga.h>
#include <merlin/log.h>

/* Turns the FPGA into an audio input: capture start, change and stop, format lists, signal
   detection and muting. Variant tables point their public slots at the shared functions here,
   which call back into the variant through the type_ helpers and use a default where a slot is
   empty. Detection keeps the source format in f->detected, starting keeps the capture format in
   f->format, and user mutes collect in f->mute_mask; the mute check decides from these three. Init
   has to run before formats are listed or capture starts, because it fills f->caps, which selects
   the muting scheme. */
static const struct acodec_fpga_sample_size api_v2_sizes[] = { { 8, 0 }, { 16, 1 }, { 24, 2 }, { 32, 3 } };
/* Only 16 and 32 bits have entries, so a request for 8 or 24 bits finds no match and leaves the
   register as it was. */
static const struct acodec_fpga_sample_size api_v1a_sizes[] = { { 16, 0x80 }, { 32, 0x00 } };
static const struct acodec_fpga_sample_size api_v1b_sizes[] = { { 16, 0x20 }, { 32, 0x00 } };
static const struct acodec_fpga_sample_size api_unused_sizes[] = { { 16, 0 } };

const struct acodec_fpga_api acodec_fpga_api_v2 = { api_v2_sizes, ARRAY_SIZE(api_v2_sizes), 0x1C, 0x07 };
const struct acodec_fpga_api acodec_fpga_api_v1a = { api_v1a_sizes, ARRAY_SIZE(api_v1a_sizes), 0xC0, 0x80 };
const struct acodec_fpga_api acodec_fpga_api_v1b = { api_v1b_sizes, ARRAY_SIZE(api_v1b_sizes), 0xC0, 0x20 };
/* The zero mask makes program_sample_size skip the register, while the single table entry still
   lets the format lists offer 16 bits. */
const struct acodec_fpga_api acodec_fpga_api_unused = { api_unused_sizes, ARRAY_SIZE(api_unused_sizes), 0xC0, 0x00 };

static const u32 rates_48k[] = { 48000, 0 };

static struct acodec_fpga_io *fpga_of(struct acodec_io *io)
{
    return container_of(io, struct acodec_fpga_io, head);
}

/* NULL without a config: format lists then come out empty and no sample size is programmed. */
static const struct acodec_fpga_api *api_of(struct acodec_fpga_io *f)
{
    return f->config ? f->config->api : NULL;
}

/* ---- the board's FPGA audio path */

/* Read, change, and write only when that changes something. */
static int update_bits(struct board *target, u32 reg, u8 clear, u8 set)
{
    int v = fpga_readb(target, reg), nv;
    if (v < 0)
        return v;
    nv = (v & ~clear) | set;
    return nv != v ? fpga_writeb(target, reg, (u8)nv) : 0;
}

int acodec_fpga_set_mute(struct board *target, int on)
{
    return update_bits(target, ACODEC_FPGA_AUDIO_CONTROL, ACODEC_FPGA_MUTE, on ? ACODEC_FPGA_MUTE : 0);
}

void acodec_fpga_reset(struct board *target)
{
    int v = fpga_readb(target, ACODEC_FPGA_AUDIO_CONTROL);
    if (v >= 0)
        fpga_writeb(target, ACODEC_FPGA_AUDIO_CONTROL, (u8)(v | ACODEC_FPGA_RESET));
    /* Written even when the read above failed; only the read-modify-write of the control register
       depends on that read. */
    fpga_writeb(target, ACODEC_FPGA_AUDIO_RESET, 4);
}

/* Returns 1 only when this call did the pausing, 0 when the path was already paused, and a
   negative error otherwise, so a caller can tell whether the pause is its own to undo. */
int acodec_fpga_pause(struct board *target)
{
    int v = fpga_readb(target, ACODEC_FPGA_PAUSE), rc;
    if (v < 0)
        return v;
    if (v & ACODEC_FPGA_PAUSED)
        return 0;
    rc = fpga_writeb(target, ACODEC_FPGA_PAUSE, (u8)(v | ACODEC_FPGA_PAUSED));
    return rc < 0 ? rc : 1;
}

int acodec_fpga_resume(struct board *target)
{
    return update_bits(target, ACODEC_FPGA_PAUSE, ACODEC_FPGA_PAUSED, 0);
}

/* ---- the variants' slots, with their defaults */

static int type_silence_formats(struct acodec_io *io, struct aformat **list)
{
    if (io->type->get_silence_formats)
        return io->type->get_silence_formats(io, list);
    return acodec_fpga_io_default_silence_formats(io, list);
}

/* Without a detect slot the mode stays zero, so it carries no signal flag and
   acodec_fpga_io_detect_mode records no source. */
static void type_detect(struct acodec_io *io, struct amode *mode)
{
    if (io->type->detect)
        io->type->detect(io, mode);
    else
        memset(mode, 0, sizeof(*mode));
}

static void type_mute(struct acodec_io *io, const struct aformat *format)
{
    if (io->type->mute)
        io->type->mute(io, format);
    else
        acodec_fpga_io_mute_on(io, format);
}

static void type_unmute(struct acodec_io *io)
{
    if (io->type->unmute)
        io->type->unmute(io);
    else
        acodec_fpga_io_mute_off(io);
}

int acodec_fpga_io_mute_on(struct acodec_io *io, const struct aformat *format)
{
    return acodec_fpga_set_mute(io->target, 1);
}

int acodec_fpga_io_mute_off(struct acodec_io *io)
{
    return acodec_fpga_set_mute(io->target, 0);
}

/* ---- formats */

static u32 code_of_bits(u8 bits)
{
    switch (bits) {
    case 8:
        return AFORMAT_S8;
    case 16:
        return AFORMAT_S16_LE;
    case 24:
        return AFORMAT_S24;
    case 32:
        return AFORMAT_S32;
    }
    kslcom_log(3, "Unexpected sample bits %d\n", bits);
    return AFORMAT_S16_LE;
}

/* Rate by rate (the list ends with 0), one entry per sample size. */
int acodec_fpga_io_generate_formats(struct acodec_io *io, const u32 *rates, struct aformat **list)
{
    const struct acodec_fpga_api *api = api_of(fpga_of(io));
    int nrates = 0, sizes = api ? (int)api->count : 0, count, i = 0;
    struct aformat *l;

    while (rates && rates[nrates])
        nrates++;
    count = nrates * sizes;
    if (!list)
        return count;
    if (count < 1) {
        *list = NULL;
        return count;
    }
    l = kmalloc_array((size_t)count, sizeof(*l), GFP_KERNEL);
    if (!l)
        return -ENOMEM;
    for (int r = 0; r < nrates; r++)
        for (int k = 0; k < sizes; k++)
            l[i++] = (struct aformat){ 2, rates[r], code_of_bits(api->sizes[k].bits) };
    *list = l;
    return count;
}

int acodec_fpga_io_default_silence_formats(struct acodec_io *io, struct aformat **list)
{
    struct acodec_fpga_io *f = fpga_of(io);
    u32 rates[2] = { 0, 0 };

    if (!(f->caps & ACODEC_FPGA_CAP_SILENCE)) {
        if (list)
            *list = NULL;
        return 0;
    }
    /* A missing or zero silence_rate means 48000. The second element of rates stays 0 as the end
       mark that acodec_fpga_io_generate_formats looks for. */
    rates[0] = f->config && f->config->silence_rate ? f->config->silence_rate : 48000;
    return acodec_fpga_io_generate_formats(io, rates, list);
}

static int has_rate(const struct aformat *list, int count, u32 rate)
{
    for (int i = 0; i < count; i++)
        if (list[i].rate == rate)
            return 1;
    return 0;
}

int acodec_fpga_io_default_get_formats(struct acodec_io *io, struct aformat **out)
{
    struct acodec_fpga_io *f = fpga_of(io);
    struct aformat *list = NULL, *longer;
    int n;

    /* With this capability the list is fixed at 48 kHz and does not depend on the detected source. */
    if (f->caps & ACODEC_FPGA_CAP_48K)
        return acodec_fpga_io_generate_formats(io, rates_48k, out);
    n = type_silence_formats(io, &list);
    if (n < 0)
        return n;
    /* The source's own format, when the silence formats lack its rate. */
    if (f->detected.rate && !has_rate(list, n, f->detected.rate)) {
        /* One extra slot for the detected format: four silence formats at 48000 and a 44100 source
           give five entries. If the allocation fails, the shorter list is still returned. */
        longer = kmalloc_array((size_t)n + 1, sizeof(*longer), GFP_KERNEL);
        if (longer) {
            /* With no silence formats list is NULL, so the copy has to be skipped. */
            if (n)
                memcpy(longer, list, (size_t)n * sizeof(*list));
            longer[n++] = f->detected;
            kfree(list);
            list = longer;
        }
    }
    if (out)
        *out = list;
    else
        kfree(list);
    return n;
}

/* ---- detection and muting */

void acodec_fpga_io_mute_check(struct acodec_io *io)
{
    struct acodec_fpga_io *f = fpga_of(io);

    /* FPGAs that supply silence themselves are muted by register alone, past the variant's slots,
       and only for a user mute or a missing source. A 44100 source under a 48000 capture therefore
       stays audible here, but is muted in the other scheme below. */
    if (f->caps & ACODEC_FPGA_CAP_SILENCE) {
        acodec_fpga_set_mute(io->target, f->format.rate && (f->mute_mask || !f->detected.rate));
        return;
    }
    /* A lost signal has detected.rate 0, which differs from a running capture rate and so mutes. A
       stopped io has format.rate 0 and is unmuted. */
    if (f->format.rate && (f->mute_mask || f->detected.rate != f->format.rate))
        type_mute(io, &f->format);
    else
        type_unmute(io);
}

int acodec_fpga_io_detect_mode(struct acodec_io *io, int input, struct amode *mode)
{
    struct acodec_fpga_io *f = fpga_of(io);
    struct amode local;

    if (!mode)
        mode = &local;
    memset(mode, 0, sizeof(*mode));
    type_detect(io, mode);
    /* The mode handed back may hold a format without the signal flag; only a flagged one counts as
       the source for the mute decision. */
    if (mode->flags & AMODE_SIGNAL)
        f->detected = mode->format;
    else
        memset(&f->detected, 0, sizeof(f->detected));
    acodec_fpga_io_mute_check(io);
    return 0;
}

int acodec_fpga_io_default_set_mute(struct acodec_io *io, int channel, int on)
{
    struct acodec_fpga_io *f = fpga_of(io);
    u32 before = f->mute_mask;

    /* The cast turns a negative channel into a large number, so one comparison rejects both ends
       of the range. */
    if ((unsigned int)channel > 1)
        return -EINVAL;
    if (on)
        f->mute_mask |= 1u << channel;
    else
        f->mute_mask &= ~(1u << channel);
    /* The mute covers the whole stream, so only the step between no muted channel and some muted
       channel matters. Muting channel 0 takes the mask from 0 to 1 and acts; muting channel 1 next
       takes it from 1 to 3 and changes nothing. */
    if (!before != !f->mute_mask)
        acodec_fpga_io_mute_check(io);
    return 0;
}

/* ---- start, change, stop */

static void program_sample_size(struct acodec_fpga_io *f, const struct aformat *format)
{
    const struct acodec_fpga_api *api = api_of(f);
    int bits = aformat_bits_per_sample(format->format), old;
    u8 value, nv;

    if (!api || !api->mask)
        return;
    for (u32 i = 0; i < api->count; i++) {
        if (api->sizes[i].bits != bits)
            continue;
        value = api->sizes[i].value;
        old = fpga_readb(f->head.target, api->reg);
        if (old < 0)
            return;
        /* Sets the bits of value and clears the rest of the mask, keeping bits outside it. With
           mask 0x07, value 2 and old 0x0B: 0x0B | 0x02 is 0x0B, and without 0x05 that leaves 0x0A. */
        nv = (u8)((old | value) & ~(api->mask & ~value));
        if (nv != old)
            fpga_writeb(f->head.target, api->reg, nv);
        return;
    }
}

int acodec_fpga_io_default_set_format(struct acodec_io *io, const struct aformat *format)
{
    struct acodec_fpga_io *f = fpga_of(io);
    int starting;

    /* A NULL format or a zero rate means stop. Capture is switched off before the reset, and
       clearing f->format marks the io as stopped, so a second stop touches no register. */
    if (!format || !format->rate) {
        if (f->format.rate) {
            update_bits(io->target, ACODEC_FPGA_AUDIO_CONTROL, ACODEC_FPGA_CAPTURE, 0);
            acodec_fpga_reset(io->target);
            memset(&f->format, 0, sizeof(f->format));
        }
        return 0;
    }
    /* Setting the running format again only refreshes detection and the mute state; capture goes
       on undisturbed. */
    if (aformat_equal(format, &f->format)) {
        acodec_fpga_io_detect_mode(io, 0, NULL);
        return 0;
    }
    starting = !f->format.rate;
    /* Stored before detection runs, because the mute check compares the source with f->format. */
    f->format = *format;
    program_sample_size(f, format);
    /* A variant may choose its way of muting by the capture format, so an active user mute is
       applied again for the new one. */
    if (!(f->caps & ACODEC_FPGA_CAP_SILENCE) && f->mute_mask)
        type_mute(io, format);
    if (starting) {
        /* Detection comes before the capture bit, so the mute state is settled when the first
           samples flow. */
        acodec_fpga_io_detect_mode(io, 0, NULL);
        update_bits(io->target, ACODEC_FPGA_AUDIO_CONTROL, 0, ACODEC_FPGA_CAPTURE);
    }
    return 0;
}

/* ---- init and creation */

int acodec_fpga_io_default_init(struct acodec_io *io)
{
    struct acodec_fpga_io *f = fpga_of(io);
    int v = fpga_readb(io->target, ACODEC_FPGA_AUDIO_CAPS);
    /* A failed read and a zero register both count as not reported, and the config's default
       capabilities step in. */
    int reported = v > 0;
    u8 caps;

    if (reported) {
        caps = (u8)v;
    } else {
        caps = f->config ? f->config->default_caps : 0;
        /* Non-zero defaults are taken as valid; zero defaults fail the check below and leave
           f->caps at 0. */
        if (caps)
            caps |= ACODEC_FPGA_CAP_VALID;
    }
    if (!(caps & ACODEC_FPGA_CAP_VALID)) {
        f->caps = 0;
        return 0;
    }
    if (caps & ACODEC_FPGA_CAP_48K)
        io->caps |= ACODEC_IO_ANY_FORMAT;
    /* An FPGA that resamples to 48 kHz itself also mutes by register. */
    if (reported && (caps & ACODEC_FPGA_CAP_48K))
        caps |= ACODEC_FPGA_CAP_SILENCE;
    f->caps = caps;
    return 0;
}

/* Only stores the given fields, so the caller must supply zeroed memory for the formats, the mute
   mask and the capabilities. The free callback has to release the allocation that encloses this
   io, which for a variant is its own larger struct. */
void acodec_fpga_io_init(struct acodec_fpga_io *io, struct board *target, u8 address,
                         const struct acodec_fpga_config *config, const struct acodec_io_type *type,
                         void (*free)(struct acodec_io *io))
{
    io->head.type = type;
    io->head.target = target;
    io->head.address = address;
    io->head.free = free;
    io->config = config;
}

static void fpga_io_free(struct acodec_io *io)
{
    if (io)
        kfree(fpga_of(io));
}

/* Touches no hardware; the registers are first read when the type's init slot runs. Returns NULL
   when memory runs out. */
struct acodec_io *acodec_fpga_io_create(struct board *target, u8 address, const struct acodec_fpga_config *config,
                                        const struct acodec_io_type *type)
{
    struct acodec_fpga_io *io = kzalloc(sizeof(*io), GFP_KERNEL);
    if (!io)
        return NULL;
    acodec_fpga_io_init(io, target, address, config, type, fpga_io_free);
    return &io->head;
}

/* The front-end object shared by the chip families: creation and release,
 * dispatch with each absent slot's answer, parameters with the stored RGB
 * calibration, the calibration word in the board EEPROM, chip access, and
 * the digital-mode measurement from the FPGA's signal statistics. */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/math64.h>
#include <merlin/adc.h>
#include <merlin/board.h>
#include <merlin/fpga.h>
#include <merlin/grab_io.h>
#include <merlin/grabber.h>
#include <merlin/i2c.h>
#include <merlin/log.h>
#include <merlin/vgrabber.h>
#include <merlin/videomode.h>

/* First byte of the four-byte calibration word; the three bytes after it are the factors for
   gain[0] to gain[2]. */
#define CALIB_VALID 1
/* Factors count in 1/128 steps, so 0x80 leaves a gain alone and the accepted range 0x41 to 0xBF
   runs from about 0.51 to 1.49. */
#define CALIB_FACTOR_MIN 0x41
#define CALIB_FACTOR_MAX 0xBF
/* The calibration word lives in the board's own EEPROM area. */
#define CALIB_EEPROM_AREA 1
#define EEPROM_READ 1
#define EEPROM_WRITE 0

/* Either this grabber capability or the board flag below is enough to keep a dual-link mode
   capturable. */
#define GRABBER_CAP_DUAL_LINK 0x4u
#define BOARD_FLAG_DUAL_LINK 0x4u

/* ---- creation and release */

void adc_io_default_init(struct adc_io *io, struct board *board, const struct adc_io_type *type,
                         const struct adc_io_config *config, s32 addr, void (*free)(struct adc_io *io))
{
    io->type = type;
    io->config = config;
    io->board = board;
    io->addr = addr;
    io->free = free;
}

void adc_io_default_free(struct adc_io *io)
{
    kfree(io);
}

/* Returns NULL when memory runs out; adc_default_create accepts that NULL, so the two calls can be
   nested without a check between them. */
struct adc_io *adc_io_default_create(struct board *board, const struct adc_io_type *type,
                                     const struct adc_io_config *config, s32 addr)
{
    struct adc_io *io = kzalloc(sizeof(*io), GFP_KERNEL);
    if (io)
        adc_io_default_init(io, board, type, config, addr, adc_io_default_free);
    return io;
}

void adc_io_free(struct adc_io *io)
{
    if (io && io->free)
        io->free(io);
}

void adc_default_free(struct adc *adc)
{
    if (!adc)
        return;
    /* The io goes first, because the only pointer to it used here sits in the adc freed next. */
    adc_io_free(adc->io);
    kfree(adc);
}

/* The io is always consumed. */
struct adc *adc_default_create(struct vgrabber *grabber, const struct adc_desc *desc, struct adc_io *io)
{
    struct adc *adc;

    /* A failed io creation arrives here as NULL and simply becomes a failed adc creation. */
    if (!io)
        return NULL;
    adc = kzalloc(sizeof(*adc), GFP_KERNEL);
    if (!adc) {
        /* The caller has already given up the io, so it must be released here or it would leak. */
        adc_io_free(io);
        return NULL;
    }
    adc->desc = desc;
    adc->io = io;
    adc->grabber = grabber;
    adc->free = adc_default_free;
    return adc;
}

void adc_free(struct adc *adc)
{
    if (adc && adc->free)
        adc->free(adc);
}

/* This descriptor sets ADC_FLAG_NO_SYNC_STATUS, so adc_compute_dvi_parameters does not take a zero
   sync byte for a missing signal and relies on the FPGA counts alone. */
const struct adc_desc adc_TFP403_desc = {
    .name = "TFP403",
    .flags = ADC_FLAG_DVI | ADC_FLAG_NO_SYNC_STATUS,
    .measure_mode = adc_measure_dvi_mode,
};

struct adc *adc_TFP403_create(struct vgrabber *grabber, struct adc_io *io)
{
    return adc_default_create(grabber, &adc_TFP403_desc, io);
}

/* ---- dispatch */

static const struct adc_desc *desc_of(const struct adc *adc)
{
    return adc ? adc->desc : NULL;
}

u32 adc_flags(const struct adc *adc)
{
    const struct adc_desc *d = desc_of(adc);
    return d ? d->flags : 0;
}

int adc_measure_mode(struct adc *adc, struct vga_params *params)
{
    const struct adc_desc *d = desc_of(adc);
    return d && d->measure_mode ? d->measure_mode(adc, params) : -EFAULT;
}

int adc_reset(struct adc *adc, u32 kind)
{
    const struct adc_desc *d = desc_of(adc);
    return d && d->reset ? d->reset(adc, kind) : -EINVAL;
}

/* Unlike reset, a chip without this operation reports success, so callers need not know which
   chips have it. */
int adc_reselect(struct adc *adc, u32 argument)
{
    const struct adc_desc *d = desc_of(adc);
    return d && d->reselect ? d->reselect(adc, argument) : 0;
}

u32 adc_property_support(struct adc *adc, u32 property)
{
    const struct adc_desc *d = desc_of(adc);
    return d && d->property_support ? d->property_support(adc, property) : 0;
}

int adc_property_get(struct adc *adc, u32 property, u32 *value)
{
    const struct adc_desc *d = desc_of(adc);
    return d && d->property_get ? d->property_get(adc, property, value) : -EINVAL;
}

int adc_property_set(struct adc *adc, u32 property, u32 value)
{
    const struct adc_desc *d = desc_of(adc);
    return d && d->property_set ? d->property_set(adc, property, value) : -EINVAL;
}

void adc_io_preinit(struct adc_io *io)
{
    if (io && io->type && io->type->preinit)
        io->type->preinit(io);
}

/* The hook belongs to the single io object, not to its type table. Without one the answer is 0,
   which the timing code reads as "phase not touched". */
int adc_io_adjust(struct adc_io *io)
{
    return io && io->adjust ? io->adjust(io) : 0;
}

/* Without a configuration two pixels per clock are assumed. A configured 0 is passed on as it is,
   and the users that divide by it check for it first. */
u32 adc_io_pixels_per_clock(const struct adc_io *io)
{
    return io && io->config ? io->config->pixels_per_clock : 2;
}

/* ---- chip access */

int adc_io_read(struct adc_io *io, u8 reg, u8 *buffer, u32 length)
{
    /* On failure the buffer is zeroed, so a caller that ignores the result sees zeros and not
       stale bytes. */
    int rc = i2c_read(io->board, (u8)io->addr, reg, buffer, length);
    if (rc < 0)
        memset(buffer, 0, length);
    return rc;
}

int adc_io_setreg(struct adc_io *io, u8 reg, u8 value)
{
    return i2c_write(io->board, (u8)io->addr, reg, &value, 1);
}

static void *interface_of(struct adc_io *io, u32 kind)
{
    /* The result is the address of a function-pointer slot inside the io object, not the function
       itself. */
    return io && io->type && io->type->interface ? io->type->interface(io, kind) : NULL;
}

u32 adc_io_set_output_cs(struct adc_io *io, u32 wanted)
{
    void *i = interface_of(io, ADC_INTERFACE_COLORSPACE);
    /* The slot is dereferenced to get the function and its own address is passed as the argument;
       the implementation finds its io object from that address with container_of. A copy of the
       function pointer would break this. */
    return i ? (*(adc_colorspace_fn *)i)(i, wanted) : ADC_CS_RGB_FULL;
}

u32 adc_io_get_syncs(struct adc_io *io, u32 fallback)
{
    void *i = interface_of(io, ADC_INTERFACE_SYNC);
    return i ? (*(adc_sync_fn *)i)(i) : fallback;
}

/* ---- parameters and calibration */

static int calib_valid(const u8 *c)
{
    if (c[0] != CALIB_VALID)
        return 0;
    /* One factor out of range rejects the whole word, so the channels are never scaled by a partly
       valid set. */
    for (int i = 1; i < 4; i++)
        if (c[i] < CALIB_FACTOR_MIN || c[i] > CALIB_FACTOR_MAX)
            return 0;
    return 1;
}

int adc_set_ioparams(struct adc *adc, struct vga_params *params)
{
    const struct adc_io_type *t = adc && adc->io ? adc->io->type : NULL;
    u32 size = adc && adc->desc ? adc->desc->params_size : 0;
    void *block;
    int length = 0, rc;

    if (!t)
        return -EFAULT;
    /* An io without this operation has nothing to program, which counts as success; only a missing
       io or type is an error. */
    if (!t->setparameters)
        return 0;
    if (!size)
        return t->setparameters(adc->io, params, NULL, 0);
    /* The chip-specific block lives only for this call, so setparameters must not keep a pointer
       to it. It is zeroed, so bytes that getparams does not fill read as 0. */
    block = kzalloc(size, GFP_KERNEL);
    if (!block)
        return -ENOMEM;
    if (adc->desc->getparams)
        length = adc->desc->getparams(adc, block, size);
    /* A negative length is an error from getparams; it becomes the result and the hardware is not
       touched. Without getparams the length stays 0. */
    rc = length < 0 ? length : t->setparameters(adc->io, params, block, (u32)length);
    kfree(block);
    return rc;
}

int adc_setparameters(struct adc *adc, struct vga_params *params)
{
    struct vga_params scaled;

    if (!adc || !adc->io)
        return -EFAULT;
    /* The calibration corrects analog gains only. A digital mode, or a word that fails the check,
       goes through with the gains unchanged. */
    if ((params->measure_status & ADC_MODE_DIGITAL) || !calib_valid(adc->rgb_calib))
        return adc_set_ioparams(adc, params);
    /* The scaling works on a copy, so the caller's gains stay unscaled and repeated calls do not
       multiply the factor in again. */
    scaled = *params;
    /* Gain 200 with factor 0x90 (144) gives 28800 >> 7 = 225; gain 220 with 0xBF (191) gives 328
       and is held at 255, as the cast to u8 would otherwise wrap it. */
    for (int i = 0; i < 3; i++)
        scaled.gain[i] = (u8)min_t(u32, ((u32)scaled.gain[i] * adc->rgb_calib[i + 1]) >> 7, 255);
    return adc_set_ioparams(adc, &scaled);
}

static int calib_eeprom(struct adc *adc, u16 at, u8 *word, int direction)
{
    /* The EEPROM is reached through the board, so an adc without an io cannot read or write its
       calibration. */
    struct board *board = adc->io ? adc->io->board : NULL;
    return board ? grab_io_eeprom_access(board->io, (s16)at, CALIB_EEPROM_AREA, word, 4, direction) : -EINVAL;
}

int adc_init(struct adc *adc, struct vga_params *params)
{
    u16 at = adc ? (u16)adc->calib_addr : 0;
    u8 word[4];
    int rc = 0, read;

    if (!adc)
        return -EFAULT;
    if (adc->io && adc->io->type && adc->io->type->init)
        rc = adc->io->type->init(adc->io, params);
    /* Address 0 means that this input has no stored calibration. */
    if (!at)
        return rc;
    /* A failed read is logged but does not change the result of the chip's init. Only the marker
       byte is checked before the word is kept; calib_valid tests the factors each time they are
       used. */
    read = calib_eeprom(adc, at, word, EEPROM_READ);
    if (read < 0)
        kslcom_log(3, "error %d reading RGB calibration data from EEPROM offset %u\n", read, at);
    else if (word[0] == CALIB_VALID)
        memcpy(adc->rgb_calib, word, sizeof word);
    return rc;
}

int adc_write_rgb_calib(struct adc *adc, u32 value)
{
    u16 at = adc ? (u16)adc->calib_addr : 0;
    /* The lowest byte goes first, so 0x80908001 stores marker 01 and then the factors 0x80, 0x90
       and 0x80. */
    u8 word[4] = { (u8)value, (u8)(value >> 8), (u8)(value >> 16), (u8)(value >> 24) };
    int rc;

    if (!adc || !adc->calib_addr)
        return -EINVAL;
    rc = calib_eeprom(adc, at, word, EEPROM_WRITE);
    if (rc < 0) {
        kslcom_log(3, "error %d writing RGB calibration data to EEPROM address %u\n", rc, at);
        return rc;
    }
    /* The copy in memory changes only after the EEPROM write succeeded, so the two do not drift
       apart on an error. */
    memcpy(adc->rgb_calib, word, sizeof word);
    return rc;
}

/* ---- digital modes from the FPGA's signal statistics */

static u32 word_at(const u8 *record, int index)
{
    /* Each entry is 12 bits wide, low byte first; the top four bits of the second byte are not
       part of the count. */
    return (record[2 * index] | (u32)record[2 * index + 1] << 8) & 0xFFF;
}

void adc_convert_dvi_timings(u8 *record)
{
    /* Clearing the upper four bits leaves the values word_at returns unchanged, but the raw copy
       kept by adc_append_raw then holds plain counts. */
    for (int i = 0; i < ADC_DVI_STATS_SIZE / 2; i++)
        record[2 * i + 1] &= 0x0F;
}

int adc_get_dvi_timings(struct adc *adc, u8 *record)
{
    const struct adc_io_type *t = adc && adc->io ? adc->io->type : NULL;
    int rc;

    if (!t || !t->get_timings)
        return -EFAULT;
    rc = t->get_timings(adc->io, record, ADC_DVI_TIMINGS_SIZE);
    if (rc >= 0)
        adc_convert_dvi_timings(record);
    return rc;
}

void adc_append_raw(struct vga_params *params, const void *record, u32 length)
{
    /* A record that does not fit is cut to the remaining room, and a full buffer takes nothing
       more. */
    u32 used = params->raw_length, room = used < sizeof params->raw ? sizeof params->raw - used : 0;
    u32 n = min(length, room);

    memcpy(params->raw + used, record, n);
    params->raw_length = (u16)(used + n);
}

static u32 board_fpga_clock(struct board *board)
{
    return board && board->fpga ? board->fpga->clock_hz : 0;
}

int adc_dvi_interlaced(const u8 *record)
{
    u32 w1 = word_at(record, 1);
    s32 d;

    /* Word 1 is the modulus below, so zero has to leave first. */
    if (!w1)
        return 0;
    /* the two fields' vertical syncs half a line apart */
    d = (s32)(word_at(record, 7) % w1) - (s32)(word_at(record, 8) % w1);
    /* Adding a tenth of a line before the modulo makes small differences, and those just short of
       a full line, count as none. With w1 = 1100, offsets 100 and 650 give 110 + 550 = 660, above
       220: interlaced. A difference of 1090 wraps to 100: progressive. */
    return (w1 / 10 + (u32)abs(d)) % w1 > w1 / 5;
}

int adc_compute_dvi_parameters(struct adc *adc, struct vga_params *params, const u8 *record)
{
    u32 w[10], m, sync = record[ADC_DVI_SYNC], flags = record[ADC_DVI_FLAGS];
    struct board *board = adc->io ? adc->io->board : NULL;
    struct vgrabber *grabber = adc->grabber;
    struct fpga_scaler_mode mode;
    u32 width, height, hstart, vstart, line_rate, vfreq;
    int interlaced, reduced, rc;

    for (int i = 0; i < 10; i++)
        w[i] = word_at(record, i);
    /* Besides detecting a missing signal, this keeps words 0, 1 and 2, the divisors below, from
       being zero. */
    if ((!(adc_flags(adc) & ADC_FLAG_NO_SYNC_STATUS) && sync == 0) || !w[5] || !w[6] || !w[0] || !w[1] || !w[2]) {
        VESA_clear_gp(params);
        return -ENOMEDIUM;
    }
    m = adc_io_pixels_per_clock(adc->io);
    if (!m)
        return -EINVAL;

    interlaced = adc_dvi_interlaced(record);
    /* Horizontal counts are in input clocks and are multiplied by the pixels per clock: 960 clocks
       at two pixels make a width of 1920. */
    hstart = w[3] * m;
    vstart = w[4] > 1 ? w[4] - 1 : 1;
    width = w[5] * m;
    /* Word 6 counts the lines of one field, so an interlaced picture is twice as high. */
    height = interlaced ? 2 * w[6] : w[6];

    /* F / w0 reference ticks per 1024 input clocks */
    line_rate = (u32)div64_u64((u64)(board_fpga_clock(board) / w[0]) * 1024, (u64)m * w[1]);
    /* The result is in tenths of a hertz: 67500 lines per second over 1125 lines give 600. It
       doubles when each clock carries two pixels, and again when both links carry the picture. */
    vfreq = (u32)div_u64((u64)line_rate * 10 * ((flags & ADC_DVI_TWO_PIXELS) ? 2 : 1) * (sync == 3 ? 2 : 1), w[2]);

    /* The measured size is stored before the scaler may change the mode; the capture window later
       needs it to convert a downscaled crop back to source pixels. */
    params->source_width = (u16)width;
    params->source_height = (u16)height;
    mode = (struct fpga_scaler_mode){ (s32)width, (s32)height, (s32)vfreq };
    reduced = fpga_scaler_adjust_mode(board, grabber, &mode);
    rc = VESA_fill_DVI_parameters(params, mode.width, mode.height, mode.frequency, (int)hstart, (int)vstart,
                                  interlaced ? 2 : 1);
    if (rc < 0)
        return rc;
    /* The measured line length is written after the table lookup, so it is the value that stays. */
    params->htotal = (u16)(m * w[1]);
    fpga_scaler_update_params(board, grabber, (u32)reduced, params);

    if (flags & ADC_DVI_YCBCR)
        params->gp_flags |= GP_FLAG_YCRCB_SEEN;
    else
        params->gp_flags &= ~GP_FLAG_YCRCB_SEEN;
    gp_update_ycrgb_flags(params);

    /* Sync 3 means both links are locked. */
    if (sync == 3) {
        params->mode.flags |= VIDEOMODE_STATE;
        if (!(grabber && (grabber->base.caps & GRABBER_CAP_DUAL_LINK)) &&
            !(board && (board->flags & BOARD_FLAG_DUAL_LINK)))
            params->mode.flags &= ~VIDEOMODE_CAPTURABLE;
    }
    return rc;
}

int adc_measure_dvi_mode(struct adc *adc, struct vga_params *params)
{
    u8 record[ADC_DVI_TIMINGS_SIZE] = { 0 };
    int rc = adc_get_dvi_timings(adc, record);

    if (rc < 0)
        return rc;
    /* The record is added before it is interpreted, so it is there even when no mode can be
       derived. */
    adc_append_raw(params, record, sizeof record);
    rc = adc_compute_dvi_parameters(adc, params, record);
    if (rc >= 0) {
        /* ADC_MODE_DIGITAL is also what makes adc_setparameters skip the gain calibration for this
           mode. */
        params->measure_status = (record[ADC_DVI_FLAGS] & ADC_DVI_ENCRYPTED) ? ADC_MODE_DIGITAL | ADC_MODE_ENCRYPTED
                                                                            : ADC_MODE_DIGITAL;
        params->vfreq = params->mode.refresh;
    }
    return rc;
}

/* The SDI receiver front ends: the OSPREY block's record and its format
 * decoding, the 4K inputs' link check against the equaliser and the rate
 * reference, capture set-up, the SI5324 clock chip lists and the LMH1219
 * equaliser's signal check. */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <merlin/adc.h>
#include <merlin/adc_sdi.h>
#include <merlin/board.h>
#include <merlin/fpga.h>
#include <merlin/i2c.h>
#include <merlin/os.h>
#include <merlin/vgrabber.h>
#include <merlin/videomode.h>

/* FPGA registers of the input */
#define FPGA_ACTIVE_CLOCKS 10
#define FPGA_CODE 20
#define FPGA_FLAGS 21
#define FPGA_STABLE 22
#define FPGA_SDI_CONTROL 23 /* bit 0 the rate reference of the 4K inputs; 0x80 clock chip */
#define FPGA_CAPTURE 137
#define FPGA_COLOUR 148 /* bit 1: RGB payload */
#define FPGA_PHASE 193
#define FPGA_ANALOG 197
#define FPGA_SAMPLING 200

#define COLOUR_RGB 0x02
/* Compared with the low four bits of the code byte only. */
#define FORMAT_NO_SIGNAL 0x0F
/* Either of the two bits marks a progressive picture. */
#define FLAGS_PROGRESSIVE 0x11
/* Both bits must be set. Bit 4 also belongs to the progressive mask and bit 3 to the rate class,
   so a doubled rate always counts as progressive. */
#define FLAGS_RATE_DOUBLED 0x18
/* Either bit is enough to double the size. */
#define FLAGS_HALF_SIZE 0x60
#define FLAGS_RATE_CLASS 0x0E
#define RATE_CLASS_SD 2
#define RATE_CLASS_3G 8

#define CLOCK_RESET_MS 10
#define PASS_WAIT_MS 1

/* ---- SI5324 register lists */

const struct si5324_pair SI5324_video_list[SI5324_LIST_PAIRS] = {
    { 0, 0x14 },   { 1, 0xE4 },   { 2, 0x42 },   { 3, 0x15 },   { 4, 0x12 },   { 5, 0x2D },   { 6, 0x0F },
    { 7, 0x28 },   { 8, 0x00 },   { 9, 0xC0 },   { 10, 0x08 },  { 11, 0x42 },  { 19, 0x29 },  { 20, 0x36 },
    { 21, 0xFE },  { 22, 0xDF },  { 23, 0x1B },  { 24, 0x3B },  { 25, 0x40 },  { 31, 0x00 },  { 32, 0x00 },
    { 33, 0x05 },  { 34, 0x00 },  { 35, 0x00 },  { 36, 0x05 },  { 40, 0x00 },  { 41, 0x02 },  { 42, 0xAB },
    { 43, 0x00 },  { 44, 0x00 },  { 45, 0x25 },  { 46, 0x00 },  { 47, 0x00 },  { 48, 0x25 },  { 55, 0x02 },
    { 131, 0x1F }, { 132, 0x02 }, { 137, 0x01 }, { 138, 0x0D }, { 139, 0xCC }, { 142, 0x00 }, { 143, 0x00 },
    { 136, 0x40 },
};

/* The free-running 148.5 MHz generator: the video list's dividers with
 * its own first three registers, calibration before the fast lock. */
const struct si5324_pair SI5324_gen_list[SI5324_LIST_PAIRS] = {
    { 0, 0x74 },   { 1, 0xE4 },   { 2, 0x12 },   { 3, 0x15 },   { 4, 0x12 },   { 5, 0x2D },   { 6, 0x0F },
    { 7, 0x28 },   { 8, 0x00 },   { 9, 0xC0 },   { 10, 0x08 },  { 11, 0x42 },  { 19, 0x29 },  { 20, 0x36 },
    { 21, 0xFE },  { 22, 0xDF },  { 23, 0x1B },  { 24, 0x3B },  { 25, 0x40 },  { 31, 0x00 },  { 32, 0x00 },
    { 33, 0x05 },  { 34, 0x00 },  { 35, 0x00 },  { 36, 0x05 },  { 40, 0x00 },  { 41, 0x02 },  { 42, 0xAB },
    { 43, 0x00 },  { 44, 0x00 },  { 45, 0x25 },  { 46, 0x00 },  { 47, 0x00 },  { 48, 0x25 },  { 55, 0x02 },
    { 131, 0x1F }, { 132, 0x02 }, { 136, 0x40 }, { 137, 0x01 }, { 138, 0x0D }, { 139, 0xCC }, { 142, 0x00 },
    { 143, 0x00 },
};

/* Thirteen divider and loop values, then the write to register 136 that starts the chip's
   calibration. That pair must stay last, so that calibration runs with the new values in place. */
#define RATE_LIST(r1, r2, r5, r19, r23, r24, r40, r41, r42, r45, r48, r55, r138) \
    { { 1, r1 }, { 2, r2 }, { 5, r5 }, { 19, r19 }, { 23, r23 }, { 24, r24 }, { 40, r40 }, { 41, r41 }, \
      { 42, r42 }, { 45, r45 }, { 48, r48 }, { 55, r55 }, { 138, r138 }, { 136, 0x40 } }

const struct si5324_pair SI5324_sd_list[SI5324_RATE_LIST_PAIRS] =
    RATE_LIST(0xE0, 0x52, 0x6D, 0x28, 0x1F, 0x3F, 0xE0, 0x00, 0xFB, 0x0D, 0x0D, 0x00, 0x0C);
/* The same values as these registers have in SI5324_video_list, so it brings the chip back to that
   state after another rate list. */
const struct si5324_pair SI5324_hd_list[SI5324_RATE_LIST_PAIRS] =
    RATE_LIST(0xE4, 0x42, 0x2D, 0x29, 0x1B, 0x3B, 0x00, 0x02, 0xAB, 0x25, 0x25, 0x02, 0x0D);
/* Differs from the HD list only in registers 41 and 42, where 0x02AB (683) becomes 0x0155 (341),
   about half. */
const struct si5324_pair SI5324_3g_list[SI5324_RATE_LIST_PAIRS] =
    RATE_LIST(0xE4, 0x42, 0x2D, 0x29, 0x1B, 0x3B, 0x00, 0x01, 0x55, 0x25, 0x25, 0x02, 0x0D);

/* ---- helpers */

static struct OSPREY_io *osprey_of(struct adc_io *io)
{
    return container_of(io, struct OSPREY_io, head);
}

/* `index` counts words, so 5 reads bytes 10 and 11. The upper four bits are dropped, which limits
   a count to 4095. */
static u32 stat_word(const u8 *record, int index)
{
    return (record[2 * index] | (u32)record[2 * index + 1] << 8) & 0xFFF;
}

/* ---- format decoding */

int OSPREY_decode_format(u8 code, u8 flags, struct fpga_scaler_mode *mode)
{
    s32 width, height, rate;

    /* The low half of the code selects the picture size and the high half the rate. Any unknown
       value in either half returns 0 and leaves *mode untouched. */
    switch (code & 0x0F) {
    case 0:
    case 3:
        width = 1920;
        height = 1080;
        break;
    case 1:
        width = 1280;
        height = 720;
        break;
    case 2:
        width = 2048;
        height = 1080;
        break;
    case 8:
        width = 720;
        height = 486;
        break;
    case 9:
        width = 720;
        height = 576;
        break;
    default:
        return 0;
    }
    /* Rates are in tenths of a hertz. Code 0x70 without a progressive flag gives 1920 x 1080 at
       300, doubled below to 600, that is 60 fields a second. */
    switch (code >> 4) {
    case 2:
    case 3:
        rate = 240;
        break;
    case 4:
    case 8:
        rate = 480;
        break;
    case 5:
        rate = 250;
        break;
    case 6: /* 29.97 frames, taken as 30 like the other 1000/1001 rates */
    case 7:
        rate = 300;
        break;
    case 9:
        rate = 500;
        break;
    case 10:
    case 11:
        rate = 600;
        break;
    default:
        return 0;
    }
    /* an interlaced rate counts fields */
    if (!(flags & FLAGS_PROGRESSIVE))
        rate *= 2;
    mode->width = width;
    mode->height = height;
    mode->frequency = rate;
    return 1;
}

/* Called after the decoding, whose table has no entry for doubled rates: a decoded 300 becomes 600
   here. Doesn't use `adc`, so callers may pass null. */
void adc_OSPREY_adjust_mode(struct adc *adc, const void *record, void *mode)
{
    const u8 *r = record;
    struct fpga_scaler_mode *m = mode;

    if ((r[OSPREY_FLAGS] & FLAGS_RATE_DOUBLED) == FLAGS_RATE_DOUBLED)
        m->frequency *= 2;
}

void adc_OSPREY_4K_adjust_mode(struct adc *adc, const void *record, void *mode)
{
    const u8 *r = record;
    struct fpga_scaler_mode *m = mode;

    adc_OSPREY_adjust_mode(adc, record, mode);
    /* each link carries a quarter of the 4K picture */
    if (r[OSPREY_FLAGS] & FLAGS_HALF_SIZE) {
        m->width *= 2;
        m->height *= 2;
    }
}

/* ---- the record */

void OSPREY_clear_timings(struct adc_io *io, u8 *record)
{
    memset(record, 0, OSPREY_TIMINGS_SIZE);
    /* The cache goes too, so the next signal is compared with zeros and not with the last source. */
    memset(osprey_of(io)->stats_cache, 0, OSPREY_TIMINGS_SIZE);
}

/* A quick statistics read decides between three ways out: no signal clears the record, an
   unchanged signal is answered from the cache, and anything else starts a full collection. Returns
   0 for all three and a negative value only on errors, so a missing signal shows up as an all-zero
   record. */
static int OSPREY_get_timings(struct adc_io *io, u8 *record)
{
    struct OSPREY_io *o = osprey_of(io);
    struct board *board = io->board;
    u8 quick[OSPREY_TIMINGS_SIZE] = { 0 };
    int rc, changed, colour;

    rc = fpga_query_statistics(board, quick, OSPREY_STATS_SIZE);
    if (rc < 0)
        return rc;
    if ((quick[OSPREY_CODE] & 0x0F) == FORMAT_NO_SIGNAL) {
        OSPREY_clear_timings(io, record);
        return 0;
    }
    /* A positive result means that the adjustment changed something, which makes the cached counts
       stale even if the signal is the same. */
    changed = adc_io_adjust(io);
    if (changed < 0)
        return changed;
    /* The code, the flags and the counters must all match before the slower collection is skipped. */
    if (!changed && quick[OSPREY_CODE] == o->stats_cache[OSPREY_CODE] &&
        quick[OSPREY_FLAGS] == o->stats_cache[OSPREY_FLAGS] && !analogchip_dvi_stats_changed(o->stats_cache, quick)) {
        memcpy(record, o->stats_cache, OSPREY_TIMINGS_SIZE);
        return 0;
    }
    memset(record, 0, OSPREY_TIMINGS_SIZE);
    rc = fpga_collect_dvi_statistics(board, record, OSPREY_STATS_SIZE);
    if (rc < 0)
        return rc;
    colour = fpga_readb(board, FPGA_COLOUR);
    /* A failed read of the colour register counts as YCbCr. */
    record[OSPREY_PAYLOAD] = colour >= 0 && (colour & COLOUR_RGB) ? 0 : OSPREY_PAYLOAD_YCBCR;
    /* Filled only after a complete collection, so an error halfway leaves the previous record in
       the cache. */
    memcpy(o->stats_cache, record, OSPREY_TIMINGS_SIZE);
    return 0;
}

/* Turns the zero of OSPREY_get_timings into the record size that the get_timings callers expect.
   The buffer must hold at least OSPREY_TIMINGS_SIZE bytes. */
int OSPREY_adc_io_get_timings(struct adc_io *io, void *buffer, u32 size)
{
    int rc;

    if (size < OSPREY_TIMINGS_SIZE)
        return -EINVAL;
    rc = OSPREY_get_timings(io, buffer);
    return rc < 0 ? rc : OSPREY_TIMINGS_SIZE;
}

/* Rate codes locked against the reference: the 1000/1001 rates with bit 0
 * of the control register set, the others with it clear. */
#define RATES_THOUSANDTH (1u << 2 | 1u << 4 | 1u << 6 | 1u << 10)
#define RATES_WHOLE (1u << 3 | 1u << 5 | 1u << 7 | 1u << 8 | 1u << 9 | 1u << 11)

/* Uses the high half of the code as a bit number. Code 0x60 is accepted with the reference bit set
   and 0x70 with it clear; codes in neither mask, such as 0x00, are accepted by neither. */
static int rate_accepted(u8 code, int reference)
{
    return ((reference ? RATES_THOUSANDTH : RATES_WHOLE) >> (code >> 4)) & 1;
}

/* Reads a record only once the link has proved itself: sync present, a steady stability register,
   a line length that matches the decoded width, and a rate that fits the current reference. A
   failed check isn't an error: the caller gets a cleared record and the full size. */
int OSPREY_4K_adc_io_get_timings(struct adc_io *io, void *buffer, u32 size)
{
    struct board *board = io->board;
    u8 *record = buffer;
    int control, stable, rc;

    if (size < OSPREY_TIMINGS_SIZE)
        return -EINVAL;
    if (!adc_io_get_syncs(io, 1)) {
        OSPREY_clear_timings(io, record);
        return OSPREY_TIMINGS_SIZE;
    }
    /* Kept as the starting point, so that the writes below flip only bit 0 and preserve the other
       bits as read. */
    control = fpga_readb(board, FPGA_SDI_CONTROL);
    stable = fpga_readb(board, FPGA_STABLE);
    if (control < 0 || stable < 0)
        return control < 0 ? control : stable;
    os_sleep(PASS_WAIT_MS);
    /* At most two passes, one for each setting of the reference bit. */
    for (int pass = 0; pass < 2; pass++) {
        u8 r[OSPREY_TIMINGS_SIZE] = { 0 };
        struct fpga_scaler_mode mode;
        int code = fpga_readb(board, FPGA_CODE), flags = fpga_readb(board, FPGA_FLAGS);
        int now = fpga_readb(board, FPGA_STABLE);

        /* Any change of the stability register since the function began means that the link moved
           during the check, so the code and flags can't be relied on. */
        if (code < 0 || flags < 0 || now < 0 || now != stable)
            break;
        /* A code that can't be decoded isn't final; like a rate that doesn't fit, it leads to a
           try with the other reference. */
        if (OSPREY_decode_format((u8)code, (u8)flags, &mode)) {
            u8 clocks[2];

            /* The adjustment looks only at the flags byte, so the rest of this scratch record may
               stay zero. */
            r[OSPREY_FLAGS] = (u8)flags;
            adc_OSPREY_4K_adjust_mode(NULL, r, &mode);
            /* The width must be exact: at 4 pixels per clock, a 3840 picture needs 960 active
               clocks. A mismatch ends the check without touching the reference. */
            if (fpga_read(board, FPGA_ACTIVE_CLOCKS, clocks, 2) < 0 ||
                (s32)(adc_io_pixels_per_clock(io) * ((clocks[0] | (u32)clocks[1] << 8) & 0xFFF)) != mode.width)
                break;
            if (rate_accepted((u8)code, control & 1)) {
                rc = OSPREY_get_timings(io, record);
                return rc < 0 ? rc : OSPREY_TIMINGS_SIZE;
            }
        }
        /* try the other rate reference */
        control ^= 1;
        fpga_writeb(board, FPGA_SDI_CONTROL, (u8)control);
        if (pass == 1)
            break;
        os_sleep(PASS_WAIT_MS);
    }
    OSPREY_clear_timings(io, record);
    return OSPREY_TIMINGS_SIZE;
}

/* ---- measurement */

int OSPREY_measure_mode(struct adc *adc, struct vga_params *params)
{
    const struct adc_io_type *t = adc && adc->io ? adc->io->type : NULL;
    struct board *board;
    u8 record[OSPREY_TIMINGS_SIZE] = { 0 };
    struct fpga_scaler_mode mode;
    u32 w0, w1, w2, w3, w4, w5, w6, w9, m, vfirst;
    int rc, reduced;

    if (!t || !t->get_timings)
        return -EFAULT;
    /* The record may be all zero without an error; the word checks below turn that into
       -ENOMEDIUM. */
    rc = t->get_timings(adc->io, record, sizeof record);
    if (rc < 0)
        return rc;
    adc_append_raw(params, record, sizeof record);
    board = adc->io->board;

    w0 = stat_word(record, 0);
    w1 = stat_word(record, 1);
    w2 = stat_word(record, 2);
    w3 = stat_word(record, 3);
    w4 = stat_word(record, 4);
    w5 = stat_word(record, 5);
    w6 = stat_word(record, 6);
    w9 = stat_word(record, 9);
    if (!w5 || !w6 || !w0 || !w1 || !w2) {
        VESA_clear_gp(params);
        return -ENOMEDIUM;
    }
    /* The horizontal words count clocks, so they are multiplied by this to get pixels. */
    m = adc_io_pixels_per_clock(adc->io);
    if (!m)
        return -EINVAL;
    /* The smaller of the two counts is taken, then passed on less one and never below 1: 42 and 21
       give 20, while 0 and 1 give 1. */
    vfirst = min(w4, w9);

    if (!OSPREY_decode_format(record[OSPREY_CODE], record[OSPREY_FLAGS], &mode)) {
        VESA_clear_gp(params);
        return -ENOMEDIUM;
    }
    /* The hook is what separates the plain and the 4K front end, which share this function. It
       must run before the size is stored below. */
    if (adc->desc->adjust_mode)
        adc->desc->adjust_mode(adc, record, &mode);
    /* Stored before the scaler may change the mode, so these fields keep the size of the incoming
       picture. */
    params->source_width = (u16)mode.width;
    params->source_height = (u16)mode.height;
    reduced = fpga_scaler_adjust_mode(board, adc->grabber, &mode);

    rc = VESA_fill_DVI_parameters(params, mode.width, mode.height, mode.frequency, (int)(w3 * m),
                                  vfirst > 1 ? (int)vfirst - 1 : 1,
                                  (record[OSPREY_FLAGS] & FLAGS_PROGRESSIVE) ? 1 : 2);
    if (rc < 0)
        return rc;
    /* Comes after the fill so that the measured total stands: 550 clocks at 4 pixels each give
       2200. */
    params->htotal = (u16)(m * w1);
    if (record[OSPREY_PAYLOAD] & OSPREY_PAYLOAD_YCBCR)
        params->gp_flags |= GP_FLAG_YCRCB;
    else
        params->gp_flags &= ~GP_FLAG_YCRCB;
    /* Must follow the change of GP_FLAG_YCRCB above, since it works from the updated parameters. */
    gp_update_ycrgb_flags(params);
    fpga_scaler_update_params(board, adc->grabber, (u32)reduced, params);

    params->measure_status = ADC_MODE_DIGITAL;
    /* The rate comes from the mode that was filled in, not from a measurement as on the analog
       inputs. */
    params->vfreq = params->mode.refresh;
    return rc;
}

/* ---- capture set-up */

void *OSPREY_adc_io_interface(struct adc_io *io, u32 kind)
{
    struct OSPREY_io *o = osprey_of(io);
    struct adc_io *eq = o->equaliser_io;

    /* The colour interface is answered here; every other kind goes to the equaliser. That is how a
       caller reaches the LMH1219's sync check through the receiver's io. Without an equaliser the
       answer is null. */
    if (kind == ADC_INTERFACE_COLORSPACE)
        return &o->colorspace_fn;
    return eq && eq->type && eq->type->interface ? eq->type->interface(eq, kind) : NULL;
}

u32 OSPREY_io_set_output_colorspace(void *interface, u32 wanted)
{
    /* Gets from the address of the colorspace_fn field back to the io. `wanted` has no effect,
       because the result follows the incoming payload; a failed read gives 5. */
    struct OSPREY_io *o = container_of((adc_colorspace_fn *)interface, struct OSPREY_io, colorspace_fn);
    int v = fpga_readb(o->head.board, FPGA_COLOUR);

    /* 6 RGB limited range, 5 YCbCr BT.601 limited range */
    return v >= 0 && (v & COLOUR_RGB) ? 6 : 5;
}

/* Writes the pairs in table order, which matters because calibration is one of the entries. A
   failed write doesn't stop the rest; the last error is returned, or 0 if there was none. */
int SI5324_set_registers_n(struct adc_io *io, const struct si5324_pair *table, u32 pairs)
{
    struct OSPREY_io *o = osprey_of(io);
    int result = 0;

    for (u32 i = 0; i < pairs; i++) {
        u8 value = table[i].value;
        int rc = i2c_write(io->board, o->clock_id, table[i].reg, &value, 1);
        if (rc < 0)
            result = rc;
    }
    return result;
}

/* Follows the incoming rate class and reloads the clock chip only when the class changes. An io
   without a clock chip, or a failed read, changes nothing. */
void OSPREY_adc_io_periodic(struct adc_io *io)
{
    struct OSPREY_io *o = osprey_of(io);
    int r;

    if (!o->clock_id)
        return;
    r = fpga_readb(io->board, FPGA_FLAGS);
    if (r < 0)
        return;
    r &= FLAGS_RATE_CLASS;
    if (r == o->clock_rate)
        return;
    /* Class 0 is remembered but loads no list, so the chip keeps its last set-up and a returning
       signal counts as a change. */
    o->clock_rate = (u8)r;
    if (r == RATE_CLASS_SD)
        SI5324_set_registers_n(io, SI5324_sd_list, SI5324_RATE_LIST_PAIRS);
    else if (r == RATE_CLASS_3G)
        SI5324_set_registers_n(io, SI5324_3g_list, SI5324_RATE_LIST_PAIRS);
    else if (r)
        SI5324_set_registers_n(io, SI5324_hd_list, SI5324_RATE_LIST_PAIRS);
}

/* Writes only when one of the bits is really set; after a failed read the register is left alone. */
static void clear_bits_when_set(struct board *board, u32 reg, u8 bits)
{
    int v = fpga_readb(board, reg);
    if (v >= 0 && (v & bits))
        fpga_writeb(board, reg, (u8)(v & ~bits));
}

int OSPREY_adc_io_init(struct adc_io *io, struct vga_params *params)
{
    struct OSPREY_io *o = osprey_of(io);
    struct board *board = io->board;
    struct adc_io *eq = o->equaliser_io;

    clear_bits_when_set(board, FPGA_ANALOG, 0x03);
    /* The phase register is written 0 and then 1, so the order of the two writes matters. */
    fpga_writeb(board, FPGA_PHASE, 0x00);
    fpga_writeb(board, FPGA_PHASE, 0x01);
    fpga_writeb(board, FPGA_SAMPLING, 0x01);
    clear_bits_when_set(board, FPGA_CAPTURE, 0x07);
    /* A clock id of zero means that there is no clock chip, and the rate control register is then
       left as it was. */
    if (o->clock_id) {
        /* This writes the whole register, so the rate reference in bit 0 starts out clear. */
        fpga_writeb(board, FPGA_SDI_CONTROL, 0x80);
        os_sleep(CLOCK_RESET_MS);
        SI5324_set_registers_n(io, o->clock_table, o->clock_table_len);
        if (io->type->periodic) {
            /* Zeroing the remembered class makes the direct call below load the list for a signal
               that is already present, instead of waiting for the next period. The full table has
               to be written first, because the rate lists cover only part of the registers. */
            o->clock_rate = 0;
            io->type->periodic(io);
        }
    }
    /* Optional: the LMH1219 helper type has no init and is skipped here. */
    if (eq && eq->type && eq->type->init)
        eq->type->init(eq, params);
    return 0;
}

int OSPREY_adc_io_setparameters(struct adc_io *io, struct vga_params *params, void *block, u32 length)
{
    /* A vinterlace of 0 or 1 is treated as progressive and asks for bit 3 on top of bit 2. */
    u8 want = params->vinterlace < 2 ? 0x0C : 0x04;
    int v;

    analogchip_setparameters_fpga(io, params, 0);
    /* or-ed in, never cleared */
    v = fpga_readb(io->board, FPGA_CAPTURE);
    if (v >= 0 && (v & want) != want)
        fpga_writeb(io->board, FPGA_CAPTURE, (u8)(v | want));
    return 0;
}

/* Passes the scaler its parameters before the common set-up runs; boards without a scaler do only
   the latter. */
int OSPREY_4K_adc_io_setparameters(struct adc_io *io, struct vga_params *params, void *block, u32 length)
{
    struct board *board = io->board;
    struct fpga_scaler *scaler = board && board->fpga ? board->fpga->scaler : NULL;

    if (scaler && scaler->type && scaler->type->io_setparameters)
        scaler->type->io_setparameters(scaler, board, (const u8 *)params + 14);
    return OSPREY_adc_io_setparameters(io, params, block, length);
}

/* ---- io creation */

void OSPREY_io_free(struct adc_io *io)
{
    struct OSPREY_io *o;

    if (!io)
        return;
    o = osprey_of(io);
    /* The receiver owns its equaliser io and frees it first, while the pointer to it is still
       valid. */
    adc_io_free(o->equaliser_io);
    kfree(o);
}

/* Takes ownership of equaliser_io in every case: even when the allocation fails it is freed here,
   so the caller must not use or free it afterwards. clock_table is kept by pointer and must
   outlive the io. */
struct adc_io *adc_OSPREY_io_new_full(struct board *board, const struct adc_io_type *type,
                                      const struct adc_io_config *config, s32 addr, s32 clock_id,
                                      int (*adjust)(struct adc_io *io), const struct si5324_pair *clock_table,
                                      u32 clock_table_len, struct adc_io *equaliser_io)
{
    struct OSPREY_io *o = kzalloc(sizeof(*o), GFP_KERNEL);

    if (!o) {
        adc_io_free(equaliser_io);
        return NULL;
    }
    /* Only the low bytes of the address and of the clock id are kept, so a clock id such as 0x100
       would count as no clock chip. */
    adc_io_default_init(&o->head, board, type, config, (u8)addr, OSPREY_io_free);
    o->head.adjust = adjust;
    o->colorspace_fn = OSPREY_io_set_output_colorspace;
    o->clock_id = (u8)clock_id;
    o->clock_table = clock_table;
    o->clock_table_len = clock_table_len;
    o->equaliser_io = equaliser_io;
    return &o->head;
}

/* The variant for live video: phase adjustment through the FPGA, and the video clock list. */
struct adc_io *adc_OSPREY_io_new(struct board *board, const struct adc_io_type *type,
                                 const struct adc_io_config *config, s32 addr, s32 clock_id,
                                 struct adc_io *equaliser_io)
{
    return adc_OSPREY_io_new_full(board, type, config, addr, clock_id, adc_fpga_io_adjust_phase, SI5324_video_list,
                                  SI5324_LIST_PAIRS, equaliser_io);
}

struct adc_io *adc_OSPREY_io_create(struct board *board, const struct adc_io_config *config, s32 addr, s32 clock_id)
{
    return adc_OSPREY_io_new(board, &adc_OSPREY_video_io_type, config, addr, clock_id, NULL);
}

/* The generator variant has no adjust function and uses the free-running list. Its type has no
   periodic function either, so the incoming rate never reprograms the clock. */
struct adc_io *adc_OSPREY_gen_io_create(struct board *board, const struct adc_io_config *config, s32 addr,
                                        s32 clock_id)
{
    return adc_OSPREY_io_new_full(board, &adc_OSPREY_gen_io_type, config, addr, clock_id, NULL, SI5324_gen_list,
                                  SI5324_LIST_PAIRS, NULL);
}

/* The new io owns equaliser_io, as described at adc_OSPREY_io_new_full, even if null is returned. */
struct adc_io *adc_OSPREY_4K_io_create(struct board *board, const struct adc_io_config *config, s32 addr,
                                       s32 clock_id, struct adc_io *equaliser_io)
{
    return adc_OSPREY_io_new(board, &adc_OSPREY_4K_video_io_type, config, addr, clock_id, equaliser_io);
}

struct adc_io *adc_OSPREY_4K_gen_io_create(struct board *board, const struct adc_io_config *config, s32 addr,
                                           s32 clock_id)
{
    return adc_OSPREY_io_new_full(board, &adc_OSPREY_4K_gen_io_type, config, addr, clock_id, NULL,
                                  SI5324_gen_list, SI5324_LIST_PAIRS, NULL);
}

/* ---- the LMH1219 equaliser */

#define LMH_STATUS 0x02
#define LMH_CONTROL 0x0C
/* Selects the register page. The same register numbers mean different things on different pages,
   so each access below depends on the page chosen last. */
#define LMH_PAGE 0xFF
#define LMH_PAGE_CHANNEL 4
#define LMH_PAGE_SHARED 5
#define LMH_LOCK_READS 5

/* Returns the byte as 0 to 255, or a negative error, so callers must test the sign before using it
   as a value. */
static int lmh_read(struct adc_io *io, u8 reg)
{
    u8 v;
    int rc = i2c_read(io->board, (u8)io->addr, reg, &v, 1);
    return rc < 0 ? rc : v;
}

/* Reads the status register of the page selected at the moment. A status of 0x58 with mask 0x18
   and shift 3 gives 0x18 >> 3 = 3. Errors come back negative and unshifted. */
int lmh1219_get_bits(struct adc_io *io, u8 mask, u8 shift)
{
    int v = lmh_read(io, LMH_STATUS);

    if (v <= 0)
        return v;
    return (v & mask) >> shift;
}

/* Read-modify-write that changes only the bits in `mask`: 0x3A with value 0x00 and mask 0xF0
   becomes 0x0A. If the read fails, nothing is written. */
int lmh1219_put_bits(struct adc_io *io, u8 reg, u8 value, u8 mask)
{
    int old = lmh_read(io, reg);
    u8 v;

    if (old < 0)
        return old;
    v = (u8)((old & ~mask) | (value & mask));
    return i2c_write(io->board, (u8)io->addr, reg, &v, 1);
}

/* Returns 1 for a usable signal and 0 for everything else, so a failed bus access looks the same
   as no signal. The steps rely on the page selected before them and can't be reordered. */
u32 lmh1219_get_syncs_iface(void *interface)
{
    struct LMH1219_io *l = container_of((adc_sync_fn *)interface, struct LMH1219_io, syncs_fn);
    struct adc_io *io = &l->head;
    int locked = 0;

    /* carrier detect in the shared registers */
    if (lmh1219_put_bits(io, LMH_PAGE, LMH_PAGE_SHARED, 0x07) < 0 || lmh1219_get_bits(io, 0x40, 6) != 1)
        return 0;
    /* the channel's clock recovery, run until it locks */
    if (lmh1219_put_bits(io, LMH_PAGE, LMH_PAGE_CHANNEL, 0x07) < 0 || lmh1219_put_bits(io, LMH_CONTROL, 0x00, 0xF0) < 0)
        return 0;
    /* Both lock bits must be set, which reads as 3. The reads follow each other without a sleep,
       and the loop stops at the first lock. */
    for (int i = 0; i < LMH_LOCK_READS && !locked; i++) {
        int v = lmh1219_get_bits(io, 0x18, 3);
        if (v < 0)
            return 0;
        locked = v == 3;
    }
    if (!locked)
        return 0;
    /* Reached only with lock: the upper half of the control register now becomes 3, where the lock
       reads needed 0. The lower half is preserved by the mask. */
    if (lmh1219_put_bits(io, LMH_PAGE, LMH_PAGE_CHANNEL, 0x07) < 0 || lmh1219_put_bits(io, LMH_CONTROL, 0x30, 0xF0) < 0)
        return 0;
    /* The value itself isn't judged; only a failed read turns the answer into 0. */
    return lmh1219_get_bits(io, 0x38, 3) >= 0 ? 1 : 0;
}

/* Hands out the address of the field, which lmh1219_get_syncs_iface turns back into its io. */
void *lmh1219_io_interface(struct adc_io *io, u32 kind)
{
    return kind == ADC_INTERFACE_SYNC ? &container_of(io, struct LMH1219_io, head)->syncs_fn : NULL;
}

void lmh1219_io_free(struct adc_io *io)
{
    kfree(io ? container_of(io, struct LMH1219_io, head) : NULL);
}

/* Creates an io meant to be passed as equaliser_io to a receiver, which then frees it through
   lmh1219_io_free. Only the low byte of the address is kept. */
struct adc_io *adc_LMH1219_io_create_helper(struct board *board, s32 addr)
{
    struct LMH1219_io *l = kzalloc(sizeof(*l), GFP_KERNEL);

    if (!l)
        return NULL;
    adc_io_default_init(&l->head, board, &adc_LMH1219_helper_io_type, NULL, addr & 0xFF, lmh1219_io_free);
    l->syncs_fn = lmh1219_get_syncs_iface;
    return &l->head;
}

/* ---- tables and creators */

const struct adc_desc adc_OSPREY_desc = {
    .name = "OSPREY",
    .flags = ADC_FLAG_SDI,
    .measure_mode = OSPREY_measure_mode,
    .adjust_mode = adc_OSPREY_adjust_mode,
};

/* Shares the measurement with the plain descriptor; the adjust_mode hook adds the doubling of the
   picture size. */
const struct adc_desc adc_OSPREY_4K_desc = {
    .name = "OSPREY_4K",
    .flags = ADC_FLAG_SDI | ADC_FLAG_4K,
    .measure_mode = OSPREY_measure_mode,
    .adjust_mode = adc_OSPREY_4K_adjust_mode,
};

/* The only type here with a periodic function, and so the only one whose clock chip follows the
   incoming rate class. */
const struct adc_io_type adc_OSPREY_video_io_type = {
    .name = "OSPREY(video)",
    .init = OSPREY_adc_io_init,
    .get_timings = OSPREY_adc_io_get_timings,
    .setparameters = OSPREY_adc_io_setparameters,
    .interface = OSPREY_adc_io_interface,
    .periodic = OSPREY_adc_io_periodic,
    .period = OSPREY_PERIOD_MS,
};

const struct adc_io_type adc_OSPREY_gen_io_type = {
    .name = "OSPREY(gen)",
    .init = OSPREY_adc_io_init,
    .get_timings = OSPREY_adc_io_get_timings,
    .setparameters = OSPREY_adc_io_setparameters,
    .interface = OSPREY_adc_io_interface,
};

/* Without a periodic function the clock chip keeps the list loaded by init, and the rate is
   matched through the reference bit in OSPREY_4K_adc_io_get_timings. */
const struct adc_io_type adc_OSPREY_4K_video_io_type = {
    .name = "OSPREY_4K(video)",
    .init = OSPREY_adc_io_init,
    .get_timings = OSPREY_4K_adc_io_get_timings,
    .setparameters = OSPREY_4K_adc_io_setparameters,
    .interface = OSPREY_adc_io_interface,
};

const struct adc_io_type adc_OSPREY_4K_gen_io_type = {
    .name = "OSPREY_4K(gen)",
    .init = OSPREY_adc_io_init,
    .get_timings = OSPREY_4K_adc_io_get_timings,
    .setparameters = OSPREY_4K_adc_io_setparameters,
    .interface = OSPREY_adc_io_interface,
};

/* Answers interface requests only. With no get_timings it can't be measured on its own:
   OSPREY_measure_mode would return -EFAULT for it. */
const struct adc_io_type adc_LMH1219_helper_io_type = {
    .name = "LMH1219(helper)",
    .interface = lmh1219_io_interface,
};

struct adc *adc_OSPREY_create(struct vgrabber *grabber, struct adc_io *io)
{
    return adc_default_create(grabber, &adc_OSPREY_desc, io);
}

struct adc *adc_OSPREY_4K_create(struct vgrabber *grabber, struct adc_io *io)
{
    return adc_default_create(grabber, &adc_OSPREY_4K_desc, io);
}

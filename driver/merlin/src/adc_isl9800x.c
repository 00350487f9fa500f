/* The ISL9800x analog RGB front ends: chip set-up, the analog timing
 * record (FPGA line and frame counts, the chip's sync status), the mode
 * search from it, and the PLL, gains, offsets and clamp for capture. */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <merlin/adc.h>
#include <merlin/adc_isl9800x.h>
#include <merlin/board.h>
#include <merlin/fpga.h>
#include <merlin/i2c.h>
#include <merlin/os.h>
#include <merlin/vgrabber.h>
#include <merlin/videomode.h>

/* chip registers */
#define ISL_ID 0x00
#define ISL_STATUS1 0x01
#define ISL_STATUS2 0x02
#define ISL_BANDWIDTH 0x03
#define ISL_INPUT 0x05 /* bit 2 YCbCr, bits 3-4 sync source */
#define ISL_GAIN 0x06  /* red, green, blue */
#define ISL_OFFSET 0x09
#define ISL_PLL_HIGH 0x0E
#define ISL_PLL_LOW 0x0F
#define ISL_PHASE 0x10
#define ISL_CLAMP_MODE 0x13
#define ISL_CLAMP_PLACEMENT 0x15
#define ISL_CLAMP_DURATION 0x16
#define ISL_SYNC_SLICER 0x18
#define ISL_HSOUT_WIDTH 0x19
#define ISL_OUTPUT 0x1A
#define ISL_POWER 0x1B
#define ISL_REG_25 0x25
#define ISL_REG_2B 0x2B

#define INPUT_YCBCR 0x04
/* The 98002 set-up reads the id at most this many times, with a 5 ms sleep between two reads but
   none after the last. */
#define READY_POLLS 10

/* FPGA registers of the input */
#define FPGA_STATS 0
#define FPGA_CAPTURE 137
#define FPGA_VSYNC_THRESHOLD 194
#define FPGA_ANALOG 197
#define FPGA_HSYNC_THRESHOLD 198
#define FPGA_SAMPLING 200

#define SAMPLING_ANALOG 3
#define STATS_RESTART 2
#define STATS_FREEZE 1
/* Written after a freeze or a restart so that the counters go on counting. */
#define STATS_RUN 0
/* Wait after a new sync type has been programmed, so that the chip's status and the FPGA's counts
   belong to the new routing before they are read. */
#define SYNC_CHANGE_SETTLE_MS 100

/* measure_status additions of the sync types found on green */
#define MODE_SYNC_TYPE2 0x04u
#define MODE_SYNC_TYPE3 0x20u
/* vga_params.output_flags */
#define OUT_YCRCB 0x04u
#define OUT_FIELDS_INVERTED 0x08u

#define SYNC_SEPARATE 0
#define SYNC_COMPOSITE 1
#define SYNC_GREEN 2
#define SYNC_GREEN_TRILEVEL 3
/* Zero is a real type here, so "no sync" needs its own value and a zeroed structure doesn't mean
   it. */
#define SYNC_NONE 4

/* The first FPGA word packs a 12-bit line count with the two polarities in the bits just above it. */
#define W0_HPOL 0x1000u
#define W0_VPOL 0x2000u

static struct ISL9800x_io *isl_of(struct adc_io *io)
{
    return container_of(io, struct ISL9800x_io, head);
}

static int setreg(struct adc_io *io, u8 reg, u8 value)
{
    return adc_io_setreg(io, reg, value);
}

static int getreg(struct adc_io *io, u8 reg)
{
    u8 v;
    int rc = adc_io_read(io, reg, &v, 1);
    return rc < 0 ? rc : v;
}

/* Joins two record bytes, low byte first, so the result doesn't depend on the CPU's byte order.
   `at` is a byte offset, not a word index. */
static u32 word(const u8 *record, int at)
{
    return record[at] | (u32)record[at + 1] << 8;
}

/* ---- io */

void ISL9800x_io_free(struct adc_io *io)
{
    /* The null test comes before isl_of(), because container_of on a null pointer gives a usable
       result only if the member sits at offset zero. */
    kfree(io ? isl_of(io) : NULL);
}

/* Shared by both chips. The caller owns the returned io, and ISL9800x_io_free is registered as its
   destructor. A null colorspace means that the io offers no colour interface. */
struct adc_io *ISL9800x_io_create(struct board *board, const struct adc_io_type *type,
                                  const struct adc_io_config *config, s32 addr, adc_colorspace_fn colorspace)
{
    struct ISL9800x_io *io = kzalloc(sizeof(*io), GFP_KERNEL);

    if (!io)
        return NULL;
    adc_io_default_init(&io->head, board, type, config, addr, ISL9800x_io_free);
    /* Must be set by hand: kzalloc leaves 0, which is SYNC_SEPARATE, and the first separate sync
       found would then look unchanged and never be routed. */
    io->sync_type = SYNC_NONE;
    io->colorspace_fn = colorspace;
    return &io->head;
}

/* Keeps the low byte of the address and falls back to the default when that byte is zero, so both
   0 and 0x100 select the default. */
static s32 device_id(s32 addr)
{
    return (addr & 0xFF) ? (addr & 0xFF) : ISL9800X_DEFAULT_ADDR;
}

struct adc_io *adc_ISL98001_io_create(struct board *board, const struct adc_io_config *config, s32 addr)
{
    return ISL9800x_io_create(board, &adc_ISL98001_io_type, config, device_id(addr), NULL);
}

struct adc_io *adc_ISL98002_io_create(struct board *board, const struct adc_io_config *config, s32 addr)
{
    return ISL9800x_io_create(board, &adc_ISL98002_io_type, config, device_id(addr),
                              ISL98002_adc_colorspace_set_output_cs);
}

/* `interface` is the address of the colorspace_fn field handed out by ISL9800x_io_interface, which
   is how the io is found again. The wanted colour space is ignored: the answer reports what the
   input register is set to, and a failed read reports RGB. */
u32 ISL98002_adc_colorspace_set_output_cs(void *interface, u32 wanted)
{
    struct ISL9800x_io *io = container_of((adc_colorspace_fn *)interface, struct ISL9800x_io, colorspace_fn);
    int v = getreg(&io->head, ISL_INPUT);

    return v >= 0 && (v & INPUT_YCBCR) ? ADC_CS_YCBCR709_FULL : ADC_CS_RGB_FULL;
}

/* Returns the address of the function pointer inside the io, not the function itself, since the
   callee needs that address to get back to its io. */
void *ISL9800x_io_interface(struct adc_io *io, u32 kind)
{
    struct ISL9800x_io *isl = isl_of(io);
    return kind == ADC_INTERFACE_COLORSPACE && isl->colorspace_fn ? &isl->colorspace_fn : NULL;
}

/* A failed read counts as 0, so the callers' read-modify-write then keeps no old bits and writes
   only those it sets itself. */
static int fpga_value(struct board *board, u32 reg)
{
    int v = fpga_readb(board, reg);
    return v < 0 ? 0 : v;
}

static void fpga_analog_setup(struct adc_io *io, struct vga_params *params)
{
    fpga_writeb(io->board, FPGA_SAMPLING, SAMPLING_ANALOG);
    fpga_writeb(io->board, FPGA_HSYNC_THRESHOLD, params->hsync_threshold);
    fpga_writeb(io->board, FPGA_VSYNC_THRESHOLD, params->vsync_threshold);
}

/* The FPGA side is switched to analog sampling before the chip's registers are written. ISL_INPUT
   isn't touched here; the sync routing follows from the first change of type seen in
   ISL9800x_io_get_timings. */
int ISL98001_io_init(struct adc_io *io, struct vga_params *params)
{
    struct board *board = io->board;

    fpga_writeb(board, FPGA_CAPTURE, (u8)(fpga_value(board, FPGA_CAPTURE) & ~0x03));
    fpga_writeb(board, FPGA_ANALOG, (u8)(fpga_value(board, FPGA_ANALOG) | 0x02));
    fpga_analog_setup(io, params);
    setreg(io, ISL_REG_25, 0x00);
    setreg(io, ISL_OUTPUT, 0x00);
    setreg(io, ISL_POWER, 0x00);
    setreg(io, ISL_CLAMP_MODE, 0x88);
    setreg(io, ISL_SYNC_SLICER, 0x41);
    setreg(io, ISL_HSOUT_WIDTH, 0x04);
    setreg(io, ISL_REG_2B, 0x16);
    return 0;
}

int ISL98002_io_init(struct adc_io *io, struct vga_params *params)
{
    struct board *board = io->board;

    /* Forgets the last routing, so the next ISL9800x_io_get_timings programs ISL_INPUT again for
       any sync it finds. */
    isl_of(io)->sync_type = SYNC_NONE;
    fpga_writeb(board, FPGA_ANALOG, 0x03);
    fpga_writeb(board, FPGA_CAPTURE, (u8)(fpga_value(board, FPGA_CAPTURE) & 0xF8));
    fpga_analog_setup(io, params);
    /* the chip answers its id once it is out of reset */
    os_sleep(1);
    /* Ready means an id with 1 in its upper four bits, such as 0x1A. With the sleep before the
       loop this waits at most 1 + 9 * 5 = 46 ms, and set-up goes on even if the id never came. */
    for (int i = 0; i < READY_POLLS; i++) {
        int id = getreg(io, ISL_ID);
        if (id >= 0 && (id >> 4) == 1)
            break;
        if (i + 1 < READY_POLLS)
            os_sleep(5);
    }
    setreg(io, ISL_REG_25, 0x00);
    setreg(io, ISL_OUTPUT, 0x00);
    setreg(io, ISL_POWER, 0x00);
    setreg(io, ISL_CLAMP_MODE, 0x88);
    setreg(io, ISL_HSOUT_WIDTH, 0x04);
    setreg(io, ISL_REG_2B, 0x11);
    return 0;
}

/* The order of the tests matters: separate sync needs bits 0 and 2, composite only bit 0, so
   testing composite first would swallow both. Sync on green needs bit 4 with bit 2 clear, so 0x10
   is green while 0x14 is no sync at all. Bit 4 of the second status then tells trilevel from
   plain. */
u8 ISL98002_detect_sync_type(u8 status1, u8 status2)
{
    if ((status1 & 0x05) == 0x05)
        return SYNC_SEPARATE;
    if (status1 & 0x01)
        return SYNC_COMPOSITE;
    if ((status1 & 0x14) == 0x10)
        return (status2 & 0x10) ? SYNC_GREEN_TRILEVEL : SYNC_GREEN;
    return SYNC_NONE;
}

/* Routes the sync the chip found to its sync separator. */
static void program_sync_type(struct adc_io *io, u8 type)
{
    int v;

    /* SYNC_NONE has no case, so the last routing stays in place while no sync is present. */
    switch (type) {
    case SYNC_COMPOSITE:
        setreg(io, ISL_INPUT, 0x18);
        break;
    case SYNC_SEPARATE:
        setreg(io, ISL_INPUT, 0x00);
        break;
    case SYNC_GREEN:
    case SYNC_GREEN_TRILEVEL:
        /* Only the green types keep the YCbCr bit; the other two write the whole register and
           clear it. A failed read counts as RGB. */
        v = getreg(io, ISL_INPUT);
        setreg(io, ISL_INPUT, (u8)(((v < 0 ? 0 : v) & INPUT_YCBCR) | 0x08));
        break;
    }
}

/* Fills a record of little-endian words: bytes 0-7 and 10-11 come from the FPGA counters, byte 8
   is the chip's second status and byte 9 its first. Returns the record size, or a negative error
   if an FPGA access failed. */
int ISL9800x_io_get_timings(struct adc_io *io, void *buffer, u32 size)
{
    struct ISL9800x_io *isl = isl_of(io);
    struct board *board = io->board;
    u8 *record = buffer, s1, s2;
    int rc;

    if (size < ISL9800X_TIMINGS_SIZE)
        return -EINVAL;
    adc_io_read(io, ISL_STATUS1, &s1, 1);
    adc_io_read(io, ISL_STATUS2, &s2, 1);
    {
        u8 type = ISL98002_detect_sync_type(s1, s2);
        /* Reprogramming and the long wait happen only when the type differs from the last one, so
           polling a steady source stays quick. */
        if (type != isl->sync_type) {
            program_sync_type(io, type);
            isl->sync_type = type;
            fpga_writeb(board, FPGA_STATS, STATS_RESTART);
            fpga_writeb(board, FPGA_STATS, STATS_RUN);
            os_sleep(SYNC_CHANGE_SETTLE_MS);
        }
    }

    memset(record, 0, ISL9800X_TIMINGS_SIZE);
    /* The status is read again because routing and settling may have changed it since the type was
       detected. */
    adc_io_read(io, ISL_STATUS2, &record[8], 1);
    adc_io_read(io, ISL_STATUS1, &record[9], 1);
    /* The counters are frozen so that the three reads below describe the same measurement. */
    rc = fpga_writeb(board, FPGA_STATS, STATS_FREEZE);
    if (rc >= 0)
        rc = fpga_read(board, 0, &record[0], 4);
    if (rc >= 0)
        rc = fpga_read(board, 8, &record[4], 4);
    if (rc >= 0)
        rc = fpga_read(board, 12, &record[10], 2);
    /* Done on the error path too; otherwise the counters would stay frozen after a failed read. */
    fpga_writeb(board, FPGA_STATS, STATS_RUN);
    return rc < 0 ? rc : ISL9800X_TIMINGS_SIZE;
}

int ISL9800x_io_setparameters(struct adc_io *io, struct vga_params *params, void *block, u32 length)
{
    struct board *board = io->board;
    /* The PLL gets the total divided by hinterlace: an htotal of 2200 with hinterlace 2 gives 1100
       = 0x44C, written as 0x04 and 0x4C. Testing s first avoids a division by zero. */
    u32 s = params->hinterlace, total = s ? params->htotal / s : 0;
    u8 threshold = params->hsync_threshold, bandwidth;
    int ycbcr = (params->output_flags & OUT_YCRCB) != 0;

    /* Without both interlace factors the timing, gain and clamp part is skipped, but the
       thresholds and the bandwidth below are still written. */
    if (s && params->vinterlace) {
        int v;

        setreg(io, ISL_PLL_HIGH, (u8)((total >> 8) & 0x3F));
        setreg(io, ISL_PLL_LOW, (u8)(total & 0xFF));
        setreg(io, ISL_PHASE, params->phase);
        setreg(io, ISL_CLAMP_PLACEMENT, params->clamp_placement);
        setreg(io, ISL_CLAMP_DURATION, params->clamp_duration);
        setreg(io, ISL_CLAMP_MODE, s == 1 ? 0x88 : 0x80);
        /* the registers set the input range: a larger value is a smaller gain */
        if (ycbcr) {
            /* In YCbCr the outer two channels get fixed values and only the middle one follows the
               parameters; analog_flags isn't consulted. */
            setreg(io, ISL_GAIN, 0x55);
            setreg(io, ISL_GAIN + 1, (u8)(255 - params->gain[1]));
            setreg(io, ISL_GAIN + 2, 0x55);
            setreg(io, ISL_OFFSET, 0x80);
            setreg(io, ISL_OFFSET + 1, (u8)((255 - params->offset[1]) * 4));
            setreg(io, ISL_OFFSET + 2, 0x80);
        } else {
            /* Bit 0 of analog_flags enables the gains and bit 1 the offsets; without them the chip
               keeps its present values. A gain of 200 is written as 55. */
            if (params->analog_flags & 0x01)
                for (int i = 0; i < 3; i++)
                    setreg(io, (u8)(ISL_GAIN + i), (u8)(255 - params->gain[i]));
            if (params->analog_flags & 0x02)
                for (int i = 0; i < 3; i++)
                    setreg(io, (u8)(ISL_OFFSET + i), (u8)((255 - params->offset[i]) * 4));
        }
        /* Read-modify-write, because the same register holds the sync source chosen by
           program_sync_type. After a failed read it is left alone. */
        v = getreg(io, ISL_INPUT);
        if (v >= 0)
            setreg(io, ISL_INPUT, (u8)((v & ~INPUT_YCBCR) | (ycbcr ? INPUT_YCBCR : 0)));
        analogchip_setparameters_fpga(io, params, 0);
    }

    fpga_writeb(board, FPGA_HSYNC_THRESHOLD, params->hsync_threshold);
    fpga_writeb(board, FPGA_VSYNC_THRESHOLD, params->vsync_threshold);
    /* Three steps chosen by the hsync threshold: up to 84 gives 0, 85 to 169 gives 3, and 170
       upwards gives 7. Bit 7 is added when hinterlace is 2 or more. */
    bandwidth = threshold <= 84 ? 0 : threshold <= 169 ? 3 : 7;
    setreg(io, ISL_BANDWIDTH, (u8)((s >= 2 ? 0x80 : 0) | bandwidth));
    if (!params->noise_filter)
        fpga_writeb(board, FPGA_SAMPLING, SAMPLING_ANALOG);
    return 0;
}

/* ---- front end */

int ISL9800x_reset(struct adc *adc, u32 kind)
{
    if (!adc || !adc->io)
        return -EFAULT;
    if (kind == 2)
        return setreg(adc->io, ISL_POWER, 0x0F);
    if (kind == 3)
        return setreg(adc->io, ISL_POWER, 0x00);
    return -EINVAL;
}

/* Returns millihertz, or 0 when the clock or either count is missing. The product of a 12-bit and
   a 16-bit count always fits in 32 bits. */
u32 ISL9800x_vfreq(struct adc *adc, const u8 *record)
{
    struct board *board = adc && adc->io ? adc->io->board : NULL;
    u32 f = board && board->fpga ? board->fpga->clock_hz : 0;
    u32 ticks = (word(record, 0) & 0xFFF) * word(record, 2);

    if (!f || !ticks)
        return 0;
    /* in 32 bits: millihertz from the reference ticks of one frame */
    return f < 42949673u ? f * 100 / ticks * 10 : f * 10 / ticks * 100;
}

int ISL9800x_measure_mode(struct adc *adc, struct vga_params *params)
{
    const struct adc_io_type *t = adc && adc->io ? adc->io->type : NULL;
    u8 record[ISL9800X_TIMINGS_SIZE] = { 0 };
    u32 w0, w1, w2, w3, w5, lines, vsync_width;
    u8 s1, s2;
    int interlace, rc;

    if (!t || !t->get_timings)
        return -EFAULT;
    params->measure_status = ADC_MODE_ANALOG;
    rc = t->get_timings(adc->io, record, sizeof record);
    if (rc < 0)
        return rc;
    /* Clears the bits above the counts before the record is stored; the first word keeps bits 12
       and 13, which are the sync polarities. */
    record[1] &= 0x3F;
    record[3] &= 0x0F;
    record[5] &= 0x0F;
    record[7] &= 0x0F;
    adc_append_raw(params, record, sizeof record);

    w0 = word(record, 0);
    w1 = word(record, 2);
    w2 = word(record, 4);
    w3 = word(record, 6);
    w5 = word(record, 10);
    s2 = record[8];
    s1 = record[9];
    lines = w0 & 0xFFF;
    if (!lines || !w1 || !s1) {
        VESA_clear_gp(params);
        /* a sync the chip sees while the FPGA counts nothing */
        return !lines && !w1 && s1 ? -EHOSTDOWN : -ENOMEDIUM;
    }

    /* Compares where two field measurements fall within a line. With w1 = 1000, offsets of 100 and
       600 give (100 + 500) % 1000 = 600 > 200, so interlaced. Adding a tenth and taking the
       remainder makes a difference of 980 count as near zero: 1080 % 1000 = 80, so progressive. */
    interlace = (w1 / 10 + (u32)abs((s32)(w2 % w1) - (s32)(w3 % w1))) % w1 > w1 / 5 ? 2 : 1;
    /* Sync width in lines, rounded to nearest: w1 = 1000 and w5 = 750 give (500 + 3000) / 1000 =
       3. w1 can't be zero after the check above. */
    vsync_width = (w1 / 2 + 4 * w5) / w1;

    switch (ISL98002_detect_sync_type(s1, s2)) {
    case SYNC_GREEN:
        adc->state = 0;
        params->measure_status |= MODE_SYNC_TYPE2;
        /* The search takes tenths of a hertz, hence the division by 100. For sync on green the
           polarities come from the FPGA word. */
        rc = VESA_find_and_compute_VGA_parameters(adc->grabber, params, (int)lines,
                                                  (int)(ISL9800x_vfreq(adc, record) / 100), interlace,
                                                  !!(w0 & W0_HPOL), !!(w0 & W0_VPOL), (int)vsync_width);
        break;
    case SYNC_GREEN_TRILEVEL: {
        /* the broad pulses of the field sync count as lines */
        int early = w2 % w1 < w1 / 2;
        /* For example, 1140 counted lines and a width of 5 become 1125 when the field offset lies
           in the first half of a line, and 1135 otherwise. */
        s32 corrected = (s32)lines - (early ? 3 : 1) * (s32)vsync_width;

        adc->state = 1;
        params->measure_status |= MODE_SYNC_TYPE3;
        w0 = (w0 & ~0xFFFu) | ((u32)corrected & 0xFFF);
        /* The corrected count goes back into the record because ISL9800x_vfreq reads the lines
           from there, both just below and at the end. */
        record[0] = (u8)w0;
        record[1] = (u8)(w0 >> 8);
        rc = VESA_find_and_compute_VGA_parameters(adc->grabber, params, corrected,
                                                  (int)(ISL9800x_vfreq(adc, record) / 100), early ? 2 : 1,
                                                  !!(w0 & W0_HPOL), !!(w0 & W0_VPOL), (int)vsync_width);
        if (params->mode.flags & VIDEOMODE_INTERLACED)
            params->output_flags |= OUT_FIELDS_INVERTED;
        break;
    }
    default:
        adc->state = 0;
        /* Separate and composite sync take the polarities from the chip's second status, where a
           set bit means the opposite of the FPGA's flags. */
        rc = VESA_find_and_compute_VGA_parameters(adc->grabber, params, (int)lines,
                                                  (int)(ISL9800x_vfreq(adc, record) / 100), interlace, !(s2 & 0x01),
                                                  !(s2 & 0x04), (int)vsync_width);
        break;
    }
    params->reserved0 &= 0x00FF;
    /* Only a result of 1 goes on to store the measured rate; any other result is passed to the
       caller as it is. */
    if (rc != 1)
        return rc;
    params->vfreq = ISL9800x_vfreq(adc, record);
    return 1;
}

/* ---- tables and creators */

const struct adc_desc adc_ISL9800x_desc = {
    .name = "ISL9800x",
    .flags = ADC_FLAG_VGA | ADC_FLAG_PARAMS_WITHOUT_MODE | ADC_FLAG_VIDEO,
    .measure_mode = ISL9800x_measure_mode,
    .reset = ISL9800x_reset,
    .ranges = { 0x1F, 0x1F, 0, 0, 0, 0, 0x8A, 0xCA, 3, (s16)0xFFFF, 1, 1, 0, 4 },
};

/* Has no interface entry, which matches its creator passing no colour function. */
const struct adc_io_type adc_ISL98001_io_type = {
    .name = "ISL98001",
    .init = ISL98001_io_init,
    .get_timings = ISL9800x_io_get_timings,
    .setparameters = ISL9800x_io_setparameters,
};

const struct adc_io_type adc_ISL98002_io_type = {
    .name = "ISL98002",
    .init = ISL98002_io_init,
    .get_timings = ISL9800x_io_get_timings,
    .setparameters = ISL9800x_io_setparameters,
    .interface = ISL9800x_io_interface,
};

/* The calibration address is stored only if the adc could be created; a null result is passed on. */
struct adc *adc_ISL9800x_create(struct vgrabber *grabber, struct adc_io *io, u32 eeprom_addr)
{
    struct adc *adc = adc_default_create(grabber, &adc_ISL9800x_desc, io);

    if (adc)
        adc->calib_addr = eeprom_addr;
    return adc;
}

struct adc *adc_ISL9800x_create_default(struct vgrabber *grabber, struct adc_io *io)
{
    return adc_ISL9800x_create(grabber, io, ISL9800X_CALIB_ADDR);
}

struct adc *adc_ISL98001_create_default(struct vgrabber *grabber, const void *config)
{
    struct board *board = grabber ? grabber->base.board : NULL;
    return adc_ISL9800x_create_default(grabber, adc_ISL98001_io_create(board, config, ISL9800X_DEFAULT_ADDR));
}

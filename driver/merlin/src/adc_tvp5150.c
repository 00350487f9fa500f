/* The TVP5150 decoder front end: the firmware patch, lock and standard
 * from the status registers, the picture from a built-in mode entry, and
 * the input selection as a front-end property. */
#include <linux/kernel.h>
#include <merlin/adc.h>
#include <merlin/adc_tvp5150.h>
#include <merlin/board.h>
#include <merlin/fpga.h>
#include <merlin/i2c.h>
#include <merlin/os.h>
#include <merlin/vgrabber.h>
#include <merlin/videomode.h>

/* decoder registers */
#define TVP_INPUT 0x00
/* Registers are single bytes reached over I2C; patch_control writes four in a row from
   TVP_PATCH_CONTROL, and patched reads two in a row from TVP_VERSION. */
#define TVP_MISC 0x03
#define TVP_PATCH_CONTROL 0x21 /* to 0x24 */
#define TVP_PATCH_DATA 0x7E
#define TVP_RESTART 0x7F
#define TVP_VERSION 0x82 /* and 0x83 */
#define TVP_STATUS 0x88
#define TVP_STANDARD 0x8C

/* The pair that patched expects at 0x82 and 0x83; both bytes must match for the upload to be
   skipped. */
#define VERSION_PATCHED_HIGH 0x04
#define VERSION_PATCHED_LOW 0x8C
/* Two bits tested together, so a status of 0x02 or 0x04 alone still counts as unlocked. */
#define STATUS_LOCKED 0x06

/* FPGA registers of the input */
#define FPGA_CAPTURE 137
#define FPGA_PHASE 193
#define FPGA_ANALOG 197
#define FPGA_SAMPLING 200

#define PROPERTY_INPUT 0
#define PROPERTY_2 2

#define PREINIT_SETTLE_MS 10

/* The initialisers go by position, so they must follow the field order of struct videomode. The
   first value is the refresh in thousandths of a hertz: 59940 is 59.94 Hz. The horizontal figures
   add up to 720 + 4 + 134 = 858 here and 720 + 2 + 142 = 864 in the 625-line entry. */
const struct videomode TVP5150_mode_525 = { 59940, 720, 4, 134, 0, 480, 2, 20, 0, 0x1A3 };
const struct videomode TVP5150_mode_625 = { 50000, 720, 2, 142, 0, 576, 1, 23, 0, 0xA3 };

static int setreg(struct adc_io *io, u8 reg, u8 value)
{
    return adc_io_setreg(io, reg, value);
}

/* Brackets the firmware upload: init calls it with 0x51, 0x50 before the data and with zeros after
   it. The four control registers are consecutive, 0x21 to 0x24, and the last two get the same
   values both times. */
static void patch_control(struct adc_io *io, u8 a, u8 b)
{
    setreg(io, TVP_RESTART, 0x00);
    setreg(io, TVP_PATCH_CONTROL, a);
    setreg(io, TVP_PATCH_CONTROL + 1, b);
    setreg(io, TVP_PATCH_CONTROL + 2, 0xFF);
    setreg(io, TVP_PATCH_CONTROL + 3, 0x04);
}

static int patched(struct adc_io *io)
{
    u8 v[2];

    adc_io_read(io, TVP_VERSION, &v[0], 1);
    adc_io_read(io, TVP_VERSION + 1, &v[1], 1);
    return v[0] == VERSION_PATCHED_HIGH && v[1] == VERSION_PATCHED_LOW;
}

void TVP5150_io_preinit(struct adc_io *io)
{
    setreg(io, TVP_RESTART, 0x00);
    os_sleep(PREINIT_SETTLE_MS);
}

/* The upload runs only when the version bytes do not show the patch, so a second init of a running
   decoder skips it. The register set-up below is done either way. */
int TVP5150_io_init(struct adc_io *io, struct vga_params *params)
{
    struct board *board = io->board;
    int v;

    if (!patched(io)) {
        patch_control(io, 0x51, 0x50);
        /* The data register does not advance: the whole image goes byte by byte to 0x7E, so the
           order of the array is the order of the upload. */
        for (u32 i = 0; i < TVP5150_FIRMWARE_SIZE; i++)
            setreg(io, TVP_PATCH_DATA, TVP5150_firmware[i]);
        patch_control(io, 0x00, 0x00);
        patched(io);
    }
    setreg(io, TVP_MISC, 0x2D);

    fpga_writeb(board, FPGA_ANALOG, 0x00);
    /* Written 0 and then 1; the other way round would leave the register at 0. */
    fpga_writeb(board, FPGA_PHASE, 0x00);
    fpga_writeb(board, FPGA_PHASE, 0x01);
    fpga_writeb(board, FPGA_SAMPLING, 0x01);
    /* Only bit 0x04 is to change. A failed read is taken as 0, since OR-ing into a negative code
       such as -5 would write 0xFF and set the other bits too. */
    v = fpga_readb(board, FPGA_CAPTURE);
    fpga_writeb(board, FPGA_CAPTURE, (u8)((v < 0 ? 0 : v) | 0x04));
    return 0;
}

int TVP5150_io_get_timings(struct adc_io *io, void *buffer, u32 size)
{
    /* The order here fixes the record: byte 0 is the status and byte 1 the standard, and
       TVP5150_measure_mode relies on those places. */
    static const u8 regs[TVP5150_TIMINGS_SIZE] = { TVP_STATUS, TVP_STANDARD };
    u8 *record = buffer;

    if (size < TVP5150_TIMINGS_SIZE)
        return -EINVAL;
    for (int i = 0; i < TVP5150_TIMINGS_SIZE; i++) {
        /* A failed read does not end the loop: its slot takes the low byte of the error code, so
           -5 appears as 0xFB. */
        int rc = adc_io_read(io, regs[i], &record[i], 1);
        if (rc < 0)
            record[i] = (u8)rc;
    }
    return TVP5150_TIMINGS_SIZE;
}

int TVP5150_io_setparameters(struct adc_io *io, struct vga_params *params, void *block, u32 length)
{
    analogchip_setparameters_fpga(io, params, 1);
    return 0;
}

/* Only the low four bits count, so 0x89 is treated as 9 and gives the 525-line entry. A code
   outside the two groups gives NULL, which the caller turns into -EMEDIUMTYPE. */
static const struct videomode *mode_of_standard(u8 standard)
{
    switch (standard & 0x0F) {
    case 1:
    case 9:
        return &TVP5150_mode_525;
    case 3:
    case 5:
    case 7:
    case 11:
        return &TVP5150_mode_625;
    }
    return NULL;
}

int TVP5150_measure_mode(struct adc *adc, struct vga_params *params)
{
    const struct adc_io_type *t = adc && adc->io ? adc->io->type : NULL;
    u8 record[TVP5150_TIMINGS_SIZE] = { 0 };
    const struct videomode *mode;
    int rc;

    if (!t || !t->get_timings)
        return -EFAULT;
    rc = t->get_timings(adc->io, record, sizeof record);
    if (rc < 0)
        return rc;
    /* Appended before the lock test, so the raw bytes are handed over for an unlocked input as
       well. */
    adc_append_raw(params, record, sizeof record);
    if ((record[0] & STATUS_LOCKED) != STATUS_LOCKED) {
        VESA_clear_gp(params);
        return -ENOMEDIUM;
    }
    mode = mode_of_standard(record[1]);
    if (!mode) {
        VESA_clear_gp(params);
        return -EMEDIUMTYPE;
    }
    rc = VESA_compute_VGA_parameters(adc->grabber, params, mode);
    if (rc < 0)
        return rc;
    /* Set after the computation, so that these two values stand whatever it stored. The frequency
       is the nominal one of the table entry, not a measured one. */
    params->measure_status = ADC_MODE_DECODER;
    params->vfreq = mode->refresh;
    return rc;
}

/* ---- properties: 0 the decoder's input, 2 a fixed answer */

u32 TVP5150_property_support(struct adc *adc, u32 property)
{
    if (property == PROPERTY_INPUT)
        return 7;
    return property == PROPERTY_2 ? 3 : 0;
}

int TVP5150_property_get(struct adc *adc, u32 property, u32 *value)
{
    u8 v;
    int rc;

    if (!value || !adc || !adc->io)
        return -EINVAL;
    /* Answered before the register read, so this property causes no I2C traffic. */
    if (property == PROPERTY_2) {
        *value = 3;
        return 0;
    }
    if (property != PROPERTY_INPUT)
        return -EINVAL;
    /* The register and the property count the other way round: 1 reads as input 0, while 0 and 2
       both read as input 1. Another value gives (u32)-1 with a return of 0. */
    rc = adc_io_read(adc->io, TVP_INPUT, &v, 1);
    if (rc < 0) {
        *value = (u32)-1;
        return rc;
    }
    *value = v == 1 ? 0 : v == 0 || v == 2 ? 1 : (u32)-1;
    return 0;
}

/* The inverse of the mapping in TVP5150_property_get: input 0 writes 1 and input 1 writes 0, so a
   value set here reads back unchanged. */
int TVP5150_property_set(struct adc *adc, u32 property, u32 value)
{
    if (!adc || !adc->io || property != PROPERTY_INPUT || value > 1)
        return -EINVAL;
    return setreg(adc->io, TVP_INPUT, value == 0 ? 1 : 0);
}

/* ---- tables and creators */

const struct adc_desc adc_TVP5150_desc = {
    .name = "TVP5150",
    .flags = ADC_FLAG_COMPOSITE,
    .measure_mode = TVP5150_measure_mode,
    .property_support = TVP5150_property_support,
    .property_get = TVP5150_property_get,
    .property_set = TVP5150_property_set,
};

const struct adc_io_type adc_TVP5150_io_type = {
    .name = "TVP5150",
    .preinit = TVP5150_io_preinit,
    .init = TVP5150_io_init,
    .get_timings = TVP5150_io_get_timings,
    .setparameters = TVP5150_io_setparameters,
};

/* Only the low byte of addr is used, and a zero there selects the default address: 0x100 gives the
   default, 0x15C gives 0x5C. */
struct adc_io *adc_TVP5150_io_create(struct board *board, const struct adc_io_config *config, s32 addr)
{
    return adc_io_default_create(board, &adc_TVP5150_io_type, config,
                                 (addr & 0xFF) ? (addr & 0xFF) : TVP5150_DEFAULT_ADDR);
}

struct adc *adc_TVP5150_create(struct vgrabber *grabber, struct adc_io *io)
{
    return adc_default_create(grabber, &adc_TVP5150_desc, io);
}

struct adc *adc_TVP5150_create_default(struct vgrabber *grabber, const void *config)
{
    struct board *board = grabber ? grabber->base.board : NULL;
    return adc_TVP5150_create(grabber, adc_TVP5150_io_create(board, config, TVP5150_DEFAULT_ADDR));
}

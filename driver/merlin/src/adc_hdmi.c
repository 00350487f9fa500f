/* HDMI and DVI receiver front ends on ADV761X chips: their io objects, the
 * chip and FPGA set-up, the 22-byte timing record collected from the FPGA
 * statistics with the receiver's sync state and flags, the ADV7619's output
 * modes, and the capture programming. */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <merlin/adc.h>
#include <merlin/adc_hdmi.h>
#include <merlin/adv761x.h>
#include <merlin/fpga.h>
#include <merlin/os.h>
#include <merlin/vgrabber.h>

/* FPGA registers of the input */
#define REG_CAPTURE 137
/* Only FORMAT_FRAME is changed here; the other bits are read and written back. */
#define REG_FORMAT 192
#define REG_PHASE 193
#define REG_ANALOG 197
#define REG_LINK 199
#define REG_SAMPLING 200

#define FORMAT_FRAME 0x10    /* register 192: clear for progressive two-pixel capture */
#define CAPTURE_FAMILY 0x07  /* register 137 bits the digital families clear */
#define CAPTURE_FIELDS 0x0C  /* register 137 bits 2-3 */
#define CAPTURE_PROGRESSIVE 0x0C
#define CAPTURE_INTERLACED 0x08

/* Register value for a picture carried by the first receiver alone; the dual value is 0. */
#define LINK_SINGLE 2
#define LINK_DUAL 0

/* ADV7611_get_syncs reports a faster link as having no sync. */
#define ADV7611_TMDS_MAX_KHZ 165000
/* Above this rate the ADV7619 goes to two-pixel output, unless the source sends deep colour. */
#define ADV7619_TMDS_2PIXEL_KHZ 170000
#define ADV7619_HD_HEIGHT 720
#define MODE_SETTLE_MS 50

/* Covers the whole register, so that the field writer can set it as one value; ADV7619_init_diff
   uses it for each mode. */
static const struct ADV761X_field HDMI_85 = { .reg = &ADV761X_HDMI_REG_85, .mask = 0xFF, .shift = 0 };

static const struct ADV761X_setting ADV7611_setup[] = {
    { &ADV761X_HDMI_REG_9B, 0x03 }, { &ADV761X_HDMI_REG_6F, 0x08 }, { &ADV761X_HDMI_REG_85, 0x1F },
    { &ADV761X_HDMI_REG_87, 0x70 }, { &ADV761X_HDMI_REG_57, 0xDA }, { &ADV761X_HDMI_REG_58, 0x01 },
    { &ADV761X_HDMI_REG_03, 0x98 }, { &ADV7611_HDMI_REG_4C, 0x44 }, { &ADV761X_CP_REG_6C, 0x00 },
};

/* The order matters: ADV7619_HDMI_REG_9C appears three times at the end, stepping through 0x80 and
   0xC0 to its final 0x00. */
static const struct ADV761X_setting ADV7619_setup[] = {
    { &ADV7619_HDMI_REG_C0, 0x03 }, { &ADV761X_HDMI_REG_03, 0x98 }, { &ADV7619_HDMI_REG_10, 0xA5 },
    { &ADV7619_HDMI_REG_45, 0x04 }, { &ADV7619_HDMI_REG_97, 0xC0 }, { &ADV7619_HDMI_REG_3E, 0x69 },
    { &ADV7619_HDMI_REG_3F, 0x46 }, { &ADV7619_HDMI_REG_4E, 0xFE }, { &ADV7619_HDMI_REG_4F, 0x08 },
    { &ADV7619_HDMI_REG_50, 0x00 }, { &ADV761X_HDMI_REG_57, 0xA3 }, { &ADV761X_HDMI_REG_58, 0x07 },
    { &ADV761X_HDMI_REG_6F, 0x08 }, { &ADV7619_HDMI_REG_84, 0x03 }, { &ADV7619_HDMI_REG_86, 0x9B },
    { &ADV7619_HDMI_REG_89, 0x03 }, { &ADV761X_HDMI_REG_9B, 0x03 }, { &ADV7619_HDMI_REG_93, 0x03 },
    { &ADV7619_HDMI_REG_5A, 0x80 }, { &ADV7619_HDMI_REG_9C, 0x80 }, { &ADV7619_HDMI_REG_9C, 0xC0 },
    { &ADV7619_HDMI_REG_9C, 0x00 },
};

/* Sets back to 0 the three DPLL registers that the two-pixel table raises, so the two tables have
   to be kept in step. */
static const struct ADV761X_setting ADV7619_one_pixel[] = {
    { &ADV7619_DPLL_REG_C3, 0x00 }, { &ADV7619_DPLL_REG_CF, 0x00 }, { &ADV7619_DPLL_REG_DB, 0x00 },
    { &ADV7619_HDMI_REG_3D, 0x10 },
};

static const struct ADV761X_setting ADV7619_two_pixel[] = {
    { &ADV7619_DPLL_REG_C3, 0x80 }, { &ADV7619_DPLL_REG_CF, 0x03 }, { &ADV7619_DPLL_REG_DB, 0x80 },
};

static struct ADV761X_adc_io *single_of(struct adc_io *io)
{
    /* Valid only for an io embedded in a struct ADV761X_adc_io. The dual-link io has another
       layout and must go through dual_of. */
    return container_of(io, struct ADV761X_adc_io, head);
}

static struct ADV7611_DL_io *dual_of(struct adc_io *io)
{
    return container_of(io, struct ADV7611_DL_io, head);
}

/* ---- descriptors and creation */

const struct adc_desc adc_ADV7611_desc = {
    .name = "ADV7611",
    .flags = ADC_FLAG_DVI,
    .measure_mode = adc_measure_dvi_mode,
};

/* The measuring path is the same as for a single link; what differs is the sync value, which can
   be 3 here and then doubles the refresh rate. */
const struct adc_desc adc_ADV7611_DL_desc = {
    .name = "ADV7611(DL)",
    .flags = ADC_FLAG_DVI | ADC_FLAG_DUAL_LINK,
    .measure_mode = adc_measure_dvi_mode,
};

/* As with the other two descriptors, ADC_FLAG_NO_SYNC_STATUS is not set, so a record with sync 0
   ends the measurement with -ENOMEDIUM. */
const struct adc_desc adc_ADV7619_desc = {
    .name = "ADV7619",
    .flags = ADC_FLAG_DVI | ADC_FLAG_4K,
    .measure_mode = adc_measure_dvi_mode,
};

struct adc *adc_ADV7611_create(struct vgrabber *grabber, struct adc_io *io)
{
    return adc_default_create(grabber, &adc_ADV7611_desc, io);
}

struct adc *adc_ADV7611_DL_create(struct vgrabber *grabber, struct adc_io *io)
{
    return adc_default_create(grabber, &adc_ADV7611_DL_desc, io);
}

struct adc *adc_ADV7619_create(struct vgrabber *grabber, struct adc_io *io)
{
    return adc_default_create(grabber, &adc_ADV7619_desc, io);
}

void ADV761X_io_init(struct ADV761X_adc_io *io, const struct adc_io_type *type, const struct adc_io_config *config,
                     struct board *board, struct ADV761X *chip, void (*free)(struct adc_io *io),
                     adc_colorspace_fn colorspace_fn, adc_sync_fn syncs_fn)
{
    /* The io takes its address from the chip's IO map, so the chip object must have that address
       filled in before this call. */
    adc_io_default_init(&io->head, board, type, config, chip->map_ids[ADV761X_MAP_IO], free);
    /* Each collection of timings runs this hook first, through adc_io_adjust. */
    io->head.adjust = adc_fpga_io_adjust_phase;
    /* Without a counter of its own the capture window uses the default pixel count. */
    io->head.pixel_count = NULL;
    io->chip = chip;
    io->colorspace_fn = colorspace_fn;
    io->syncs_fn = syncs_fn;
    /* Both pointers name the same chip: the interface functions go through chip, set-up and
       timings through io_chip. */
    io->io_chip = chip;
}

void ADV7611_adc_io_free(struct adc_io *io)
{
    /* Frees the object around the head. The chip was only borrowed from the creator and is not
       released. */
    kfree(single_of(io));
}

void ADV7619_adc_io_free(struct adc_io *io)
{
    kfree(single_of(io));
}

void ADV7611_DL_free(struct adc_io *io)
{
    /* Both receivers stay with their owner; only the io object goes. */
    kfree(dual_of(io));
}

static struct adc_io *single_create(struct board *board, const struct adc_io_config *config, struct ADV761X *chip,
                                    const struct adc_io_type *type, void (*free)(struct adc_io *io),
                                    adc_colorspace_fn colorspace_fn)
{
    /* The memory must be zeroed: ADV761X_io_init sets neither the statistics cache nor the output
       mode. */
    struct ADV761X_adc_io *io = kzalloc(sizeof(*io), GFP_KERNEL);

    if (!io)
        return NULL;
    ADV761X_io_init(io, type, config, board, chip, free, colorspace_fn, ADV761X_adc_syncs);
    return &io->head;
}

struct adc_io *adc_ADV7611_io_create(struct board *board, const struct adc_io_config *config, struct ADV761X *chip)
{
    return single_create(board, config, chip, &ADV7611_adc_io_type, ADV7611_adc_io_free,
                         ADV761X_adc_colorspace_set_output_cs);
}

struct adc_io *adc_ADV7619_io_create(struct board *board, const struct adc_io_config *config, struct ADV761X *chip)
{
    /* The ADV7619 needs a colour function of its own, since its two-pixel mode bypasses the
       converter. */
    return single_create(board, config, chip, &ADV7619_adc_io_type, ADV7619_adc_io_free,
                         ADV7619_io_set_output_colorspace);
}

struct adc_io *adc_ADV7611_DL_io_create(struct board *board, const struct adc_io_config *config,
                                        struct ADV761X *chip_a, struct ADV761X *chip_b)
{
    struct ADV7611_DL_io *io = kzalloc(sizeof(*io), GFP_KERNEL);

    if (!io)
        return NULL;
    /* The io carries the first receiver's address, so adc_io_read and adc_io_setreg reach that
       chip only. */
    adc_io_default_init(&io->head, board, &ADV7611_DL_io_type, config, chip_a->map_ids[ADV761X_MAP_IO],
                        ADV7611_DL_free);
    /* One phase correction serves both receivers, as it works on the FPGA input and not on a chip. */
    io->head.adjust = adc_fpga_io_adjust_phase;
    io->colorspace_fn = ADV7611_DL_set_output_colorspace;
    io->syncs_fn = ADV7611_DL_syncs;
    io->chip_a = chip_a;
    io->chip_b = chip_b;
    return &io->head;
}

/* ---- interfaces */

void *ADV761X_adc_io_interface(struct adc_io *adc_io, u32 kind)
{
    struct ADV761X_adc_io *io = single_of(adc_io);

    /* The address of the slot is returned, not the function, because the implementation computes
       its io object from it. An empty slot gives NULL, and the dispatcher then falls back to
       full-range RGB. */
    if (kind == ADC_INTERFACE_COLORSPACE)
        return io->colorspace_fn ? &io->colorspace_fn : NULL;
    if (kind == ADC_INTERFACE_SYNC)
        return io->syncs_fn ? &io->syncs_fn : NULL;
    return NULL;
}

void *ADV7611_DL_interface(struct adc_io *adc_io, u32 kind)
{
    struct ADV7611_DL_io *io = dual_of(adc_io);

    /* The create function fills both slots, so no test for an empty one is needed. */
    if (kind == ADC_INTERFACE_COLORSPACE)
        return &io->colorspace_fn;
    if (kind == ADC_INTERFACE_SYNC)
        return &io->syncs_fn;
    return NULL;
}

static struct ADV761X_adc_io *io_of_colorspace(void *interface)
{
    /* Works only with the address of the slot inside the io object; a copied function pointer
       would lead to a wrong object. */
    return container_of((adc_colorspace_fn *)interface, struct ADV761X_adc_io, colorspace_fn);
}

u32 ADV761X_adc_colorspace_set_output_cs(void *interface, u32 wanted)
{
    return ADV761X_set_output_colorspace(io_of_colorspace(interface)->chip, wanted);
}

u32 ADV7619_io_set_output_colorspace(void *interface, u32 wanted)
{
    struct ADV761X_adc_io *io = io_of_colorspace(interface);
    u32 in;

    /* In the one-pixel modes the converter is active and can deliver the wanted space. */
    if (io->mode != ADV7619_MODE_2PIXEL)
        return ADV761X_set_output_colorspace(io->chip, wanted);
    /* the converter is bypassed: the FPGA gets what comes in */
    in = ADV761X_get_input_colorspace(io->chip);
    /* The output setting follows the input, and the caller is told the actual space. The wanted
       value has no effect in this mode, so callers must go by the result. */
    ADV761X_set_rgb_out(io->chip, in == ADC_CS_RGB_FULL || in == ADC_CS_RGB_LIMITED);
    ADV761X_set_alt_gamma(io->chip, 0);
    return in;
}

u32 ADV7611_DL_set_output_colorspace(void *interface, u32 wanted)
{
    struct ADV7611_DL_io *io = container_of((adc_colorspace_fn *)interface, struct ADV7611_DL_io, colorspace_fn);

    /* Both halves of the picture need the same colour space, so both chips are set; the first
       chip's answer stands for the pair. */
    ADV761X_set_output_colorspace(io->chip_b, wanted);
    return ADV761X_set_output_colorspace(io->chip_a, wanted);
}

u32 ADV761X_adc_syncs(void *interface)
{
    struct ADV761X_adc_io *io = container_of((adc_sync_fn *)interface, struct ADV761X_adc_io, syncs_fn);
    return (u32)ADV761X_get_syncs(io->chip);
}

int ADV7611_get_syncs(struct ADV761X *chip)
{
    /* The result is 0 or 1, not the chip's sync bits: a locked link at 148500 kHz gives 1, one at
       170000 kHz gives 0. */
    return ADV761X_get_syncs(chip) && ADV761X_get_tmds_freq(chip) <= ADV7611_TMDS_MAX_KHZ;
}

static u32 dual_syncs(struct ADV7611_DL_io *io)
{
    /* The first receiver is required. The result is 0, 1 for a single link or 3 for both; a lock
       on the second alone counts as no signal. */
    if (!ADV7611_get_syncs(io->chip_a))
        return 0;
    return ADV7611_get_syncs(io->chip_b) ? 3 : 1;
}

u32 ADV7611_DL_syncs(void *interface)
{
    return dual_syncs(container_of((adc_sync_fn *)interface, struct ADV7611_DL_io, syncs_fn));
}

/* ---- chip and FPGA set-up */

void ADV7611_init_fpga(struct board *board)
{
    /* The register is written only when one of its two low bits is set and the read succeeded; a
       failed read must not be merged and written back. */
    int v = fpga_readb(board, REG_ANALOG);

    if (v >= 0 && (v & 0x03))
        fpga_writeb(board, REG_ANALOG, (u8)(v & ~0x03));
    /* Cleared and then enabled with the phase bits at 0, so adjustment starts from phase 0 and not
       from what an earlier signal left. */
    fpga_writeb(board, REG_PHASE, 0);
    fpga_writeb(board, REG_PHASE, 1);
    fpga_writeb(board, REG_SAMPLING, 1);
    v = fpga_readb(board, REG_CAPTURE);
    if (v >= 0 && (v & CAPTURE_FAMILY))
        fpga_writeb(board, REG_CAPTURE, (u8)(v & ~CAPTURE_FAMILY));
}

void ADV7611_init_i2c(struct ADV761X *chip)
{
    /* Expects a chip that ADV761X_init_hw has just prepared; both ADV7611 init functions call the
       two in that order. */
    ADV761X_write_bits(chip, &ADV761X_OP_FORMAT_SEL, 0x40);
    ADV761X_set_bit(chip, &ADV761X_RGB_OUT);
    ADV761X_clear_bit(chip, &ADV761X_CP_COMPLETE_BYPASS_IN_HDMI_MODE);
    ADV761X_set_bit(chip, &ADV761X_DIS_CABLE_DET_RST);
    ADV761X_clear_bit(chip, &ADV761X_CLOCK_TERMA_DISABLE);
    ADV761X_set_bit(chip, &ADV761X_DDC_POWER_DOWN);
    ADV761X_set_bit(chip, &ADV761X_QZERO_RGB_FULL);
    ADV761X_bulk_write(chip, ADV7611_setup, ARRAY_SIZE(ADV7611_setup));
    ADV761X_write_bits(chip, &ADV761X_EQ_DYN1_LF, 4);
    ADV761X_write_bits(chip, &ADV761X_EQ_DYN1_HF, 0x1E);
    ADV761X_clear_bit(chip, &ADV761X_HDMI_FRUN_EN);
}

int ADV7611_adc_io_init(struct adc_io *adc_io, struct vga_params *params)
{
    struct ADV761X_adc_io *io = single_of(adc_io);

    ADV761X_init_hw(io->io_chip);
    /* A cached sync of 0 differs from that of a locked signal, so the first timings after init
       come from a full collection. */
    memset(io->stats_cache, 0, sizeof io->stats_cache);
    ADV7611_init_i2c(io->io_chip);
    ADV7611_init_fpga(adc_io->board);
    /* The output is switched on last, once chip and FPGA are both set up. */
    ADV761X_enable_video_output(io->io_chip, 1);
    return 0;
}

int ADV7611_DL_init(struct adc_io *adc_io, struct vga_params *params)
{
    struct ADV7611_DL_io *io = dual_of(adc_io);
    struct ADV761X *chips[2] = { io->chip_a, io->chip_b };

    for (int i = 0; i < 2; i++) {
        ADV761X_init_hw(chips[i]);
        ADV7611_init_i2c(chips[i]);
        /* The outputs stay off here, because which of them may drive the FPGA depends on the sync
           state. ADV7611_DL_set_outputs turns them on later. */
        ADV761X_enable_video_output(chips[i], 0);
    }
    ADV7611_init_fpga(adc_io->board);
    return 0;
}

void ADV7619_init_diff(struct ADV761X *chip, u32 mode)
{
    /* The settings that depend on the output mode are all made here, so this can run again on a
       live chip when the signal changes, without the full init. */
    if (mode == ADV7619_MODE_2PIXEL) {
        ADV761X_bulk_write(chip, ADV7619_two_pixel, ARRAY_SIZE(ADV7619_two_pixel));
        ADV761X_write_bits(chip, &ADV761X_PRIM_MODE, 5);
        ADV761X_write_bits(chip, &ADV761X_DCFIFO_CONTROL, 0);
        ADV761X_write_bits(chip, &ADV761X_OP_FORMAT_SEL, 0x54);
        /* In this mode the picture goes past the converter, which is why
           ADV7619_io_set_output_colorspace has to treat it separately. */
        ADV761X_cp_complete_bypass_in_hdmi_mode(chip, 1);
        ADV761X_write_bits(chip, &HDMI_85, 0x10);
        return;
    }
    ADV761X_bulk_write(chip, ADV7619_one_pixel, ARRAY_SIZE(ADV7619_one_pixel));
    ADV761X_write_bits(chip, &ADV761X_PRIM_MODE, 6);
    ADV761X_write_bits(chip, &ADV761X_DCFIFO_CONTROL, 2);
    ADV761X_write_bits(chip, &ADV761X_OP_FORMAT_SEL, 0x40);
    ADV761X_cp_complete_bypass_in_hdmi_mode(chip, 0);
    /* The two one-pixel modes differ only in this register. */
    ADV761X_write_bits(chip, &HDMI_85, mode == ADV7619_MODE_SD ? 0x11 : 0x10);
}

int ADV7619_adc_adjust_fpga_format(struct board *board, u32 mode, const u8 *record)
{
    /* Without a record, as during init, the picture is taken as progressive. */
    int interlaced = record && adc_dvi_interlaced(record);
    int v = fpga_readb(board, REG_FORMAT);
    u8 wanted;

    /* without the register's other bits there is nothing to merge into */
    if (v < 0)
        return 0;
    /* Only progressive two-pixel capture clears the bit; an interlaced picture keeps it set even
       in two-pixel mode. */
    if (mode == ADV7619_MODE_2PIXEL && !interlaced)
        wanted = (u8)(v & ~FORMAT_FRAME);
    else
        wanted = (u8)(v | FORMAT_FRAME);
    if (wanted == (u8)v)
        return 0;
    fpga_writeb(board, REG_FORMAT, wanted);
    /* Tells the caller that statistics gathered before now belong to the old format and must be
       collected again. */
    return 1;
}

int ADV7619_adc_io_init(struct adc_io *adc_io, struct vga_params *params)
{
    struct ADV761X_adc_io *io = single_of(adc_io);
    struct ADV761X *chip = io->io_chip;

    /* The stored mode must match what is programmed below, because ADV7619_adc_io_get_timings
       reprograms the chip only when the wanted mode differs from it. */
    io->mode = ADV7619_MODE_2PIXEL;
    memset(io->stats_cache, 0, sizeof io->stats_cache);
    ADV761X_init_hw(chip);
    ADV761X_set_bit(chip, &ADV761X_RGB_OUT);
    ADV761X_set_bit(chip, &ADV761X_DIS_CABLE_DET_RST);
    ADV761X_set_bit(chip, &ADV761X_DIS_RING_OSCILATOR);
    ADV761X_set_bit(chip, &ADV761X_DIS_POWER_DNB);
    ADV761X_set_bit(chip, &ADV761X_EN_BG_PORT_A);
    ADV761X_set_bit(chip, &ADV761X_EN_BG_PORT_B);
    ADV761X_clear_bit(chip, &ADV761X_CLOCK_TERMA_DISABLE);
    ADV761X_clear_bit(chip, &ADV761X_CLOCK_TERMB_DISABLE);
    ADV761X_set_bit(chip, &ADV761X_INVERTED_VS_POLARITY);
    ADV761X_set_bit(chip, &ADV761X_INVERTED_HS_POLARITY);
    /* Comes before the common table, so a register that appeared in both would end with the common
       value. */
    ADV7619_init_diff(chip, io->mode);
    ADV761X_bulk_write(chip, ADV7619_setup, ARRAY_SIZE(ADV7619_setup));
    ADV761X_set_bit(chip, &ADV761X_LLC_DLL_ENABLE);
    ADV761X_clear_bit(chip, &ADV761X_LLC_DLL_DOUBLE_FREQ);
    ADV761X_write_bits(chip, &ADV761X_LLC_DLL_PHASE, 3);
    ADV761X_set_bit(chip, &ADV761X_LLC_DLL_MUX_ENABLE);
    ADV761X_clear_bit(chip, &ADV761X_HDMI_FRUN_EN);
    ADV761X_reset_reg(chip, &ADV761X_CP_REG_6C);
    ADV761X_enable_video_output(chip, 1);
    ADV7611_init_fpga(adc_io->board);
    /* No picture has been measured yet, hence no record; the timing path corrects the format once
       there is one. */
    ADV7619_adc_adjust_fpga_format(adc_io->board, io->mode, NULL);
    return 0;
}

/* ---- timings */

/* The statistics are restarted (a 10 ms settle and more) only when the
 * sync state changed, the phase was corrected, a collection is forced or
 * a quick frozen read differs from the last full one. */
static void collect(struct adc_io *io, u8 *cache, u32 sync, u8 *record, int force)
{
    int adjusted;

    /* Without sync the counts in the record are left alone, so the caller should pass a zeroed
       record. Clearing the cache makes the next lock count as a change. */
    if (!sync) {
        memset(cache, 0, ADV761X_STATS_CACHE);
        record[ADC_DVI_SYNC] = 0;
        record[ADC_DVI_FLAGS] = 0;
        return;
    }
    /* Runs before the statistics are read, because a new phase makes the earlier ones worthless.
       An error code is not zero either and also leads to a full collection. */
    adjusted = adc_io_adjust(io);
    if (!force && !adjusted && sync == cache[0]) {
        /* This read does not wait for a new set. If it fails, the record is zeroed, differs from a
           cached set of real counts and so leads to the full collection. */
        fpga_query_statistics(io->board, record, ADC_DVI_STATS_SIZE);
        if (!analogchip_dvi_stats_changed(cache + 1, record))
            goto done;
    }
    /* The first cache byte holds the sync state and the rest the last full set. Quick reads are
       not stored, so slow drift is measured against that set and cannot creep past the tolerance. */
    cache[0] = (u8)sync;
    fpga_collect_dvi_statistics(io->board, record, ADC_DVI_STATS_SIZE);
    memcpy(cache + 1, record, ADC_DVI_STATS_SIZE);
done:
    /* Set on both paths, since the statistics reads do not supply these two bytes. The flags start
       at 0 each time and the callers add theirs afterwards. */
    record[ADC_DVI_SYNC] = (u8)sync;
    record[ADC_DVI_FLAGS] = 0;
}

void ADV7611_fpga_get_timings(struct adc_io *io, u8 *cache, u32 sync, u8 *record)
{
    collect(io, cache, sync, record, 0);
}

int ADV7611_adc_io_get_timings(struct adc_io *adc_io, void *buffer, u32 size)
{
    struct ADV761X_adc_io *io = single_of(adc_io);
    u8 *record = buffer;
    u32 sync;

    if (size < ADC_DVI_TIMINGS_SIZE)
        return -EINVAL;
    /* The limited sync test is used, so a signal too fast for this chip is reported as none. */
    sync = (u32)ADV7611_get_syncs(io->io_chip);
    ADV7611_fpga_get_timings(adc_io, io->stats_cache, sync, record);
    if (sync)
        ADV761X_update_timings(io->io_chip, record);
    /* The positive size counts as success in adc_get_dvi_timings, which tests only for negative
       values. */
    return ADC_DVI_TIMINGS_SIZE;
}

void ADV7611_DL_set_outputs(struct ADV7611_DL_io *io, u32 sync)
{
    /* Sync 0 gives single link with both outputs off, 1 turns on the first output alone, and 3
       selects dual link with both on. */
    fpga_writeb(io->head.board, REG_LINK, sync == 3 ? LINK_DUAL : LINK_SINGLE);
    ADV761X_enable_video_output(io->chip_a, sync != 0);
    ADV761X_enable_video_output(io->chip_b, sync == 3);
}

int ADV7611_DL_get_timings(struct adc_io *adc_io, void *buffer, u32 size)
{
    struct ADV7611_DL_io *io = dual_of(adc_io);
    u8 *record = buffer;
    u32 sync;

    if (size < ADC_DVI_TIMINGS_SIZE)
        return -EINVAL;
    sync = dual_syncs(io);
    /* Must come before the collection, which stores the new sync in the cache. Afterwards the
       change would no longer show, and the statistics would have been taken with the old outputs. */
    if (sync != io->stats_cache[0])
        ADV7611_DL_set_outputs(io, sync);
    ADV7611_fpga_get_timings(adc_io, io->stats_cache, sync, record);
    ADV761X_update_timings(io->chip_a, record);
    return ADC_DVI_TIMINGS_SIZE;
}

int ADV7611_DL_setparameters(struct adc_io *adc_io, struct vga_params *params, void *block, u32 length)
{
    struct ADV7611_DL_io *io = dual_of(adc_io);

    adc_fpga_io_setparameters(adc_io, params, block, length);
    /* The sync state is read anew, so the outputs match the link as it is when capture is
       programmed, even if it changed after the last measurement. */
    ADV7611_DL_set_outputs(io, dual_syncs(io));
    return 0;
}

static u32 wanted_mode(struct ADV761X *chip)
{
    u32 deep = ADV761X_read_bits(chip, &ADV761X_DEEP_COLOR_MODE);
    u32 tmds = ADV761X_get_tmds_freq(chip);
    /* The height is split over two registers: 4 in the upper and 56 in the lower give 4 * 256 + 56
       = 1080. */
    u32 height = (u32)ADV761X_read_bits(chip, &ADV761X_FIELD0_HEIGHT_12_8) * 256 +
                 ADV761X_read_bits(chip, &ADV761X_FIELD0_HEIGHT_7_0);

    /* A link at 297000 kHz uses two-pixel output, but with deep colour it stays in the one-pixel
       HD mode. */
    if (tmds > ADV7619_TMDS_2PIXEL_KHZ)
        return deep ? ADV7619_MODE_HD : ADV7619_MODE_2PIXEL;
    /* At lower rates the height decides: 576 lines give the SD mode, 720 and more the HD mode. */
    return height < ADV7619_HD_HEIGHT ? ADV7619_MODE_SD : ADV7619_MODE_HD;
}

int ADV7619_adc_io_get_timings(struct adc_io *adc_io, void *buffer, u32 size)
{
    struct ADV761X_adc_io *io = single_of(adc_io);
    struct ADV761X *chip = io->io_chip;
    u8 *record = buffer;
    u32 sync, mode;

    if (size < ADC_DVI_TIMINGS_SIZE)
        return -EINVAL;
    /* The ADV7611 rate limit does not apply here; fast links are handled by the two-pixel mode. */
    sync = (u32)ADV761X_get_syncs(chip);
    /* This first pass is needed even if the mode is about to change, since the format adjustment
       below reads the interlacing from its record. */
    collect(adc_io, io->stats_cache, sync, record, 0);
    if (!sync)
        return ADC_DVI_TIMINGS_SIZE;

    mode = wanted_mode(chip);
    /* The order counts: program the chip, let it settle, match the FPGA format, then measure
       again. The first record was taken in the old mode, and the forced collection replaces both
       it and the cache. */
    if (mode != io->mode) {
        io->mode = mode;
        ADV7619_init_diff(chip, mode);
        os_sleep(MODE_SETTLE_MS);
        ADV7619_adc_adjust_fpga_format(adc_io->board, mode, record);
        collect(adc_io, io->stats_cache, sync, record, 1);
    } else if (ADV7619_adc_adjust_fpga_format(adc_io->board, mode, record)) {
        collect(adc_io, io->stats_cache, sync, record, 1);
    }
    /* adc_compute_dvi_parameters doubles the refresh rate on this flag. It is set after the last
       collection, which clears the flags. */
    if (io->mode == ADV7619_MODE_2PIXEL)
        record[ADC_DVI_FLAGS] |= ADC_DVI_TWO_PIXELS;
    else
        record[ADC_DVI_FLAGS] &= ~ADC_DVI_TWO_PIXELS;
    ADV761X_update_timings(chip, record);
    return ADC_DVI_TIMINGS_SIZE;
}

/* ---- capture parameters */

int ADV7619_adc_io_setparameters(struct adc_io *adc_io, struct vga_params *params, void *block, u32 length)
{
    struct board *board = adc_io->board;
    /* Progressive needs both bits and interlaced only the upper one. A vinterlace other than 1
       counts as interlaced. */
    u8 fields = params->vinterlace == 1 ? CAPTURE_PROGRESSIVE : CAPTURE_INTERLACED;
    int v;

    /* the scaler takes the record from the picture size on */
    fpga_scaler_io_setparameters(board, (const u8 *)params + offsetof(struct vga_params, width));
    analogchip_setparameters_fpga(adc_io, params, 1);
    /* Has to follow the window set-up, which rewrites the upper of these two bits by its own rule
       and leaves the lower one as it was. The register is written only if the pair is not yet
       right. */
    v = fpga_readb(board, REG_CAPTURE);
    if (v >= 0 && (v & CAPTURE_FIELDS) != fields)
        fpga_writeb(board, REG_CAPTURE, (u8)((v & ~CAPTURE_FIELDS) | fields));
    return 0;
}

/* ---- operation tables */

const struct adc_io_type ADV7611_adc_io_type = {
    .name = "ADV7611(video)",
    .init = ADV7611_adc_io_init,
    .get_timings = ADV7611_adc_io_get_timings,
    .setparameters = adc_fpga_io_setparameters,
    .interface = ADV761X_adc_io_interface,
};

/* The plain window function is wrapped here, because the two chip outputs have to be set again
   after each programming. */
const struct adc_io_type ADV7611_DL_io_type = {
    .name = "ADV7611(DL)",
    .init = ADV7611_DL_init,
    .get_timings = ADV7611_DL_get_timings,
    .setparameters = ADV7611_DL_setparameters,
    .interface = ADV7611_DL_interface,
};

/* The interface function is shared with the ADV7611; the different colour handling comes from the
   slot filled in at creation. */
const struct adc_io_type ADV7619_adc_io_type = {
    .name = "ADV7619(video)",
    .init = ADV7619_adc_io_init,
    .get_timings = ADV7619_adc_io_get_timings,
    .setparameters = ADV7619_adc_io_setparameters,
    .interface = ADV761X_adc_io_interface,
};

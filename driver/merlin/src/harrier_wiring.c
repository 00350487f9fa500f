/* The harrier card models (0x3B00 with both video inputs, 0x3B10 with
 * "vga" only) and their inputs: the decoder, the DVI receiver and the
 * analog digitiser behind "vga", the analog audio codec, and the routing
 * through FPGA register 195. */
#include <linux/kernel.h>
#include <merlin/acodec.h>
#include <merlin/acodec_tlv320.h>
#include <merlin/adc_isl9800x.h>
#include <merlin/adc_sii7181.h>
#include <merlin/adc_switch.h>
#include <merlin/adc_tvp5150.h>
#include <merlin/board.h>
#include <merlin/board_desc.h>
#include <merlin/fpga.h>
#include <merlin/gen2.h>
#include <merlin/gn4124.h>
#include <merlin/vgrabber.h>

/* Describes the two harrier boards as constant tables and supplies the callbacks those tables
   point to. A board descriptor leads to its video and audio descriptors, which carry the functions
   that build the front end, codec and protocol. The select callbacks share one piece of state, the
   routing register: each reads it, changes its own bits and writes it back only when needed. The
   "vga" input wraps two converters in one switch, whose callbacks choose between them. */
#define HARRIER_ROUTE 195
#define HARRIER_ROUTE_VIDEO 0x01u
#define HARRIER_ROUTE_DVI 0x04u
#define HARRIER_TLV320 24
#define HARRIER_ISL_CALIBRATION 24

/* The descriptors below take these entries by index, so the order matters: entry 0 belongs to
   "video", entry 1 to "vga". The buffer addresses are spaced 0x02000000 apart, and each refresh_ms
   equals the fpga_format_refresh of its descriptor. */
static const struct gen2_video_engine harrier_video[] = {
    { .input = "video", .refresh_ms = 200, .ready = 0x2, .buffer_a = 0x04000000, .buffer_b = 0x06000000 },
    { .input = "vga", .refresh_ms = 100, .ready = 0x1, .buffer_a = 0x00000000, .buffer_b = 0x02000000 },
};

static int harrier_select_video(struct vgrabber *grabber)
{
    struct board *board = grabber->base.board;
    int v = fpga_readb(board, HARRIER_ROUTE);

    /* A negative v is a failed read, and a write based on it would spoil the other bits. The DVI
       bit is left alone: 0x04 becomes 0x05, so the register still tells which "vga" source was
       chosen last. */
    if (v >= 0 && !((u32)v & HARRIER_ROUTE_VIDEO))
        fpga_writeb(board, HARRIER_ROUTE, (u8)((u32)v | HARRIER_ROUTE_VIDEO));
    return 0;
}

/* Drops the format remembered for the previous source. The member's grabber must be embedded in a
   pci_vgrabber, since container_of only does pointer arithmetic. */
static void forget_format(struct adc *member)
{
    container_of(member->grabber, struct pci_vgrabber, base)->fpga_format = -1;
}

static int harrier_adc_select_vga(struct adc *member, u32 argument, u32 initialised)
{
    struct board *board = member->grabber->base.board;
    int v = fpga_readb(board, HARRIER_ROUTE);

    if (v < 0 || !((u32)v & (HARRIER_ROUTE_VIDEO | HARRIER_ROUTE_DVI)))
        return 1;
    /* Only a change away from DVI voids the format: 0x05 ends as 0x00 with it forgotten, 0x01 ends
       as 0x00 with it kept. */
    if ((u32)v & HARRIER_ROUTE_DVI)
        forget_format(member);
    fpga_writeb(board, HARRIER_ROUTE, (u8)((u32)v & ~(HARRIER_ROUTE_VIDEO | HARRIER_ROUTE_DVI)));
    return 1;
}

static int harrier_adc_select_dvi(struct adc *member, u32 argument, u32 initialised)
{
    struct board *board = member->grabber->base.board;
    int v = fpga_readb(board, HARRIER_ROUTE);

    if (v < 0 || ((u32)v & (HARRIER_ROUTE_VIDEO | HARRIER_ROUTE_DVI)) == HARRIER_ROUTE_DVI)
        return 1;
    /* A set DVI bit means DVI was already the "vga" source, so 0x05 becomes 0x04 and the format
       stays. From 0x01 or 0x00 the result is also 0x04, but the format is forgotten. */
    if (!((u32)v & HARRIER_ROUTE_DVI))
        forget_format(member);
    fpga_writeb(board, HARRIER_ROUTE,
                (u8)(((u32)v & ~(HARRIER_ROUTE_VIDEO | HARRIER_ROUTE_DVI)) | HARRIER_ROUTE_DVI));
    return 1;
}

static struct adc *harrier_adc_create_SiI7181(struct vgrabber *grabber, const struct adc_io_config *config)
{
    struct adc_io *io = SiI7181_io_create(grabber->base.board, config, &adc_SiI7181_harrier_io_type);
    return io ? adc_SiI7181_create(grabber, io) : NULL;
}

/* DVI first, then VGA. */
static struct adc *harrier_create_vgadvi_adc(struct vgrabber *grabber, const void *words)
{
    const struct adc_io_config *config = words;
    struct board *board = grabber->base.board;
    struct adc *dvi = harrier_adc_create_SiI7181(grabber, config);
    struct adc_io *vga_io;
    struct adc *vga;

    if (!dvi)
        return NULL;
    vga_io = adc_ISL98001_io_create(board, config, ISL9800X_DEFAULT_ADDR);
    vga = vga_io ? adc_ISL9800x_create(grabber, vga_io, HARRIER_ISL_CALIBRATION) : NULL;
    /* The receiver built above has not been handed to the switch yet, so it must be freed here. */
    if (!vga) {
        adc_free(dvi);
        return NULL;
    }
    return adc_switch_create(grabber, dvi, harrier_adc_select_dvi, vga, harrier_adc_select_vga, NULL);
}

static struct acodec *harrier_create_tlv320_codec(struct agrabber *grabber)
{
    struct acodec_io *io = acodec_io_create_TLV320(grabber->base.board, HARRIER_TLV320, &ainputs_tlv320);
    return io ? acodec_default_create_locked(grabber, io, &ainputs_tlv320, &acodec_tlv320) : NULL;
}

static const struct adc_io_config harrier_video_config = { 2, 2, 4, 0 };
static const struct adc_io_config harrier_vga_config = { 4, 2, 4, 0 };

static const struct gen2_vgrabber_desc harrier_video_input = {
    { .id = "video", .label = "S-Video/Composite", .front_end = &harrier_video_config, .max_width = 720,
      .max_height = 576, .fpga_format_refresh = 200, .alloc = gen2_grabber_alloc,
      .create_protocol = gn4124_protocol, .create_front_end = adc_TVP5150_create_default,
      .select = harrier_select_video, .init_hw = gen2_init_vgrabber_hw },
    &harrier_video[0],
};

/* Has no select callback, unlike "video": the switch made by create_front_end routes through its
   two member callbacks. That creator reads its words as an adc_io_config, so front_end must keep
   pointing to one. */
static const struct gen2_vgrabber_desc harrier_vga_input = {
    { .id = "vga", .label = "VGA/DVI", .front_end = &harrier_vga_config, .max_width = 2560, .max_height = 1600,
      .edid_addr = { 0x54, 0x53 }, .fpga_format_refresh = 100, .alloc = gen2_grabber_alloc,
      .create_protocol = gn4124_protocol, .create_front_end = harrier_create_vgadvi_adc,
      .init_hw = gen2_init_vgrabber_hw },
    &harrier_video[1],
};

static const struct agrabber_desc harrier_analog_audio = {
    .id = "analog", .label = "Analog Audio", .alloc = gn4124_agrabber_alloc,
    .create_codec = harrier_create_tlv320_codec,
};

static const struct vgrabber_desc *const harrier_videos[] = { &harrier_video_input.base, &harrier_vga_input.base };
static const struct vgrabber_desc *const harrier_std_videos[] = { &harrier_vga_input.base };
static const struct agrabber_desc *const harrier_audios[] = { &harrier_analog_audio };

/* The videos argument must name an array, not a pointer, because ARRAY_SIZE derives the count from
   it. The two models differ in nothing else. */
#define HARRIER_MODEL(sym, videos) \
    const struct gn4124_board_desc sym = { \
        { .model_name = "harrier", .flags = 0x100, .video = videos, .video_count = ARRAY_SIZE(videos), \
          .audio = harrier_audios, .audio_count = ARRAY_SIZE(harrier_audios), \
          .firmware = &fpga_firmware_harrier, .io_create = gn4124_io_create, .fpga_create = gn4124_fpga_create, \
          .family_create = gn4124_board_init, .board_type = &gn4124_board_type }, \
        harrier_alloc_ext, &fpga_harrier, &harrier_hw, \
    }

HARRIER_MODEL(gn4124_board_harrier, harrier_videos);
HARRIER_MODEL(gn4124_board_harrier_std, harrier_std_videos);

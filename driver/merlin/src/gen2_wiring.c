/* The Gen2 card models and their video inputs: which receiver serves each
 * input and the routing code its grabber writes to FPGA register 0xC3. */
#include <linux/kernel.h>
#include <merlin/adc_hdmi.h>
#include <merlin/adc_isl9800x.h>
#include <merlin/adc_sdi.h>
#include <merlin/adc_switch.h>
#include <merlin/adc_tvp5150.h>
#include <merlin/grab_protocol.h>
#include <merlin/board.h>
#include <merlin/board_desc.h>
#include <merlin/fpga.h>
#include <merlin/gen2.h>
#include <merlin/vgrabber.h>

/* Describes the Gen2 boards as constant tables and supplies the callbacks those tables point to.
   Each input macro emits a front-end row and a descriptor holding it, the arrays group descriptors
   by model, and MODEL ties an array to its firmware, audio table and hardware hooks. A create
   callback gets the row as its untyped `words` argument and builds the io, then the adc on top of
   it. A select callback instead finds the row through the grabber and writes its routing code. On
   harrier2 the VGA/DVI and SDI inputs have no select callback; they route through the members of
   an adc switch. */
static const struct gen2_front_end *front_end_of(struct vgrabber *grabber)
{
    return container_of(grabber, struct gen2_vgrabber, base.base)->front_end;
}

/* Receivers A and B sit in the common ext, whereas any other id is taken as an index into kite's
   array, counted from GEN2_RX_4K_A. That last step assumes the ext is the head of a kite_ext, so a
   4K id may appear only in rows of a board whose family state is one. */
struct ADV761X *gen2_receiver(struct board *board, u32 receiver)
{
    struct gen2_ext *ext = gen2_ext_of(board);

    if (receiver == GEN2_RX_A)
        return &ext->receiver_a;
    if (receiver == GEN2_RX_B)
        return &ext->receiver_b;
    return &container_of(ext, struct kite_ext, head)->adv7619[receiver - GEN2_RX_4K_A];
}

/* "ADV7611" on receiver A or B, "ADV7619" on one of kite's. */
static struct adc *create_hdmi(struct vgrabber *grabber, const void *words)
{
    const struct gen2_front_end *fe = words;
    struct board *board = grabber->base.board;
    struct ADV761X *chip = gen2_receiver(board, fe->receiver);
    struct adc *adc;

    /* The comparison relies on the 4K ids being numbered above GEN2_RX_A and GEN2_RX_B; a new id
       for an ADV7611 has to stay below GEN2_RX_4K_A. */
    if (fe->receiver >= GEN2_RX_4K_A) {
        struct adc_io *io = adc_ADV7619_io_create(board, &fe->config, chip);
        /* When the io could not be made, a NULL adc goes on to gen2_create_adc instead of an early
           return; the other create callbacks use the same pattern. */
        adc = io ? adc_ADV7619_create(grabber, io) : NULL;
    } else {
        adc = gen2_ADV7611_io_create(grabber, &fe->config, chip);
    }
    return gen2_create_adc(grabber, adc);
}

/* "OSPREY" over the FPGA's SDI receiver ("OSPREY(video)" at 96), no clock
 * chip. */
static struct adc *create_sdi(struct vgrabber *grabber, const void *words)
{
    const struct gen2_front_end *fe = words;
    struct adc_io *io = adc_OSPREY_io_create(grabber->base.board, &fe->config, 96, 0);

    return gen2_create_adc(grabber, io ? adc_OSPREY_create(grabber, io) : NULL);
}

/* "ISL9800x" over an ISL98002, its calibration word at the row's EEPROM
 * address. */
static struct adc *create_analog(struct vgrabber *grabber, const void *words)
{
    const struct gen2_front_end *fe = words;
    struct adc_io *io = adc_ISL98002_io_create(grabber->base.board, &fe->config, (s32)fe->analog);

    return gen2_create_adc(grabber, io ? adc_ISL9800x_create(grabber, io, fe->calib) : NULL);
}

static u32 sdi_flags(struct vgrabber *grabber, u32 format)
{
    return (u32)gen2_fpga_deinterlace_flags(grabber, format);
}

/* "OSPREY_4K" with its LMH1219 equaliser, no clock chip. */
static struct adc *kite_OSPREY_4K_create(struct vgrabber *grabber, const void *words)
{
    const struct gen2_front_end *fe = words;
    struct board *board = grabber->base.board;
    /* The equaliser io comes first because the receiver io takes it as an argument. If it fails,
       the rest of the chain is skipped and the adc is NULL. The address is the row's, 176 for
       input A and 177 for B. */
    struct adc_io *eq = adc_LMH1219_io_create_helper(board, (s32)fe->equaliser);
    struct adc_io *io = eq ? adc_OSPREY_4K_io_create(board, &fe->config, 96, 0, eq) : NULL;

    return gen2_create_adc(grabber, io ? adc_OSPREY_4K_create(grabber, io) : NULL);
}

static struct grab_protocol *create_sdi_protocol(struct vgrabber *grabber)
{
    return grab_protocol_sdi(grabber, NULL, sdi_flags);
}

/* Hands the row's code to the register update together with GEN2_ROUTE_MASK. It reports 0 whatever
   becomes of the write. */
static int select_gen2(struct vgrabber *grabber)
{
    gen2_select_adc(grabber, GEN2_ROUTE_MASK, front_end_of(grabber)->code);
    return 0;
}

/* Kite has its own routing helper, which takes the board and the bare code without a mask. */
static int select_kite(struct vgrabber *grabber)
{
    kite_select_adc(grabber->base.board, front_end_of(grabber)->code);
    return 0;
}

/* pixels a clock and the window's bias: 4 and 4, saker 2 and 5 */
#define CFG4 4, 4
#define CFG2 2, 5

/* The front-end initialiser travels as the variadic part because braces do not protect commas in
   macro arguments. It is positional: config, code, receiver, equaliser, analog id, calibration
   word. A field added to or moved in gen2_front_end therefore has to be matched in both INPUT_OF
   and ANALOG_INPUT. */
#define INPUT_FE(sym, name, lab, w, h, sel, engine_, protocol, creator, edid, ...) \
    static const struct gen2_front_end sym##_fe = { __VA_ARGS__ }; \
    static const struct gen2_vgrabber_desc sym = { \
        { .id = name, .label = lab, .front_end = &sym##_fe, .max_width = w, .max_height = h, \
          .edid_addr = { edid, 0 }, .fpga_format_refresh = 400, .alloc = gen2_grabber_alloc, \
          .create_protocol = protocol, .create_front_end = creator, .select = sel, \
          .init_hw = gen2_init_vgrabber_hw }, \
        &engine_, \
    }
/* Fills the two analog fields with 0. The kite_sdi4k_a row, for instance, gets the front end { {
   4, 2, 4, 0 }, 0x02, 0, 176, 0, 0 }. */
#define INPUT_OF(sym, name, lab, w, h, ppc, bias, code_, rx, eq, sel, engine_, protocol, creator, edid) \
    INPUT_FE(sym, name, lab, w, h, sel, engine_, protocol, creator, edid, { ppc, 2, bias, 0 }, code_, rx, eq, 0, 0)
/* lanner's analog inputs: the digitiser's device id and calibration word */
#define ANALOG_INPUT(sym, name, lab, code_, id, calib_, engine_) \
    INPUT_FE(sym, name, lab, 1920, 1200, select_gen2, engine_, gen2_create_protocol, create_analog, 0, \
             { 4, 2, 4, 0 }, code_, 0, 0, id, calib_)
/* `ppc_bias` is a single argument here, but CFG4 or CFG2 expands to two values before INPUT_OF is
   scanned, which then sees its separate ppc and bias. Rows that use INPUT_OF directly must spell
   the pair out, as in 4, 4, since CFG4 there would count as one argument and leave the call one
   short. */
#define INPUT(sym, name, lab, w, h, ppc_bias, code_, rx, sel, engine_) \
    INPUT_OF(sym, name, lab, w, h, ppc_bias, code_, rx, 0, sel, engine_, gen2_create_protocol, create_hdmi, 0x50)

/* On lanner the low bits of the code tell the kinds of input apart (0 analog, 2 SDI, 3 HDMI) and
   0x80 selects the B set: HDMI-A is 0x03 and HDMI-B is 0x83. */
ANALOG_INPUT(lanner_vga_a, "vga-a", "VGA-A", 0x00, 136, 24, gen2_lanner_video[0]);
INPUT(lanner_hdmi_a, "hdmi-a", "HDMI-A", 1920, 1200, CFG4, 0x03, GEN2_RX_A, select_gen2, gen2_lanner_video[1]);
/* The receiver column is 0 because create_sdi never reads it; it does not stand for a choice of
   receiver here. */
INPUT_OF(lanner_sdi_a, "sdi-a", "SDI-A", 1920, 1080, 4, 4, 0x02, 0, 0, select_gen2, gen2_lanner_video[2],
         create_sdi_protocol, create_sdi, 0);
ANALOG_INPUT(lanner_vga_b, "vga-b", "VGA-B", 0x80, 137, 28, gen2_lanner_video[3]);
INPUT(lanner_hdmi_b, "hdmi-b", "HDMI-B", 1920, 1200, CFG4, 0x83, GEN2_RX_B, select_gen2, gen2_lanner_video[4]);
INPUT_OF(lanner_sdi_b, "sdi-b", "SDI-B", 1920, 1080, 4, 4, 0x82, 0, 0, select_gen2, gen2_lanner_video[5],
         create_sdi_protocol, create_sdi, 0);
/* saker's labels are crossed with respect to the receivers */
INPUT(saker_hdmi_a, "hdmi-a", "HDMI-A", 1920, 1200, CFG2, 0x83, GEN2_RX_B, select_gen2, gen2_saker_video[0]);
/* The code follows the receiver and not the label: 0x03 goes with GEN2_RX_A here just as on lanner
   and kite. Receiver and code have to be changed together. */
INPUT(saker_hdmi_b, "hdmi-b", "HDMI-B", 1920, 1200, CFG2, 0x03, GEN2_RX_A, select_gen2, gen2_saker_video[1]);
INPUT_OF(saker_sdi, "sdi", "SDI", 1920, 1080, 2, 5, 0x02, 0, 0, select_gen2, gen2_saker_video[2],
         create_sdi_protocol, create_sdi, 0);
INPUT_OF(kite_sdi4k_a, "sdi4k-a", "SDI4K-A", 4096, 2160, 4, 4, 0x02, 0, 176, select_kite, gen2_kite_video[2],
         create_sdi_protocol, kite_OSPREY_4K_create, 0);
INPUT_OF(kite_sdi4k_b, "sdi4k-b", "SDI4K-B", 4096, 2160, 4, 4, 0x82, 0, 177, select_kite, gen2_kite_video[5],
         create_sdi_protocol, kite_OSPREY_4K_create, 0);
INPUT(kite_hdmi4k_a, "hdmi4k-a", "HDMI4K-A", 4096, 2160, CFG4, 0x00, GEN2_RX_4K_A, select_kite, gen2_kite_video[0]);
INPUT(kite_hdmi_a, "hdmi-a", "HDMI-A", 1920, 1200, CFG4, 0x03, GEN2_RX_A, select_kite, gen2_kite_video[1]);
INPUT(kite_hdmi4k_b, "hdmi4k-b", "HDMI4K-B", 4096, 2160, CFG4, 0x80, GEN2_RX_4K_B, select_kite, gen2_kite_video[3]);
INPUT(kite_hdmi_b, "hdmi-b", "HDMI-B", 1920, 1200, CFG4, 0x83, GEN2_RX_B, select_kite, gen2_kite_video[4]);

/* ---- harrier2: register 0xC3 bits 0-1 pick the group (0 VGA/DVI, 1 video,
 * 2 SDI); within the VGA/DVI group bit 2 picks DVI. */
#define HARRIER2_GROUP 0x03u
/* Passed as `wanted` to select DVI; VGA passes 0, which leaves both the group bits and this bit
   clear. */
#define HARRIER2_DVI 0x04u
#define HARRIER2_CAP_DECODER 0x100000u /* capability bit 20 */

/* Replaces bits 0-2 and keeps the others, so 0x82 with DVI wanted becomes 0x84. If the VGA/DVI
   group is already active, only bit 2 can differ: a match returns without a write, while a change
   such as 0x84 to 0x80 also marks the grabber's format unknown, so that the next read programs it
   again. */
static void harrier2_gen2_adc_select_vga_dvi(struct vgrabber *grabber, u32 wanted)
{
    struct board *board = grabber->base.board;
    int v;

    if (gen2_ext_of(board)->fpga_absent)
        return;
    v = gen2_fpga_mapped_readb(board, GEN2_FPGA_INPUT);
    if (v < 0)
        return;
    if (!((u32)v & HARRIER2_GROUP)) {
        if (((u32)v & 0x05) == wanted)
            return;
        /* the other member's image format is not this one's */
        container_of(grabber, struct pci_vgrabber, base)->fpga_format = -1;
    }
    gen2_fpga_mapped_writeb(board, GEN2_FPGA_INPUT, (u8)(((u32)v & 0xF8) | wanted));
}

/* Replaces only the group bits and leaves bit 2 alone: 0x04 with group 2 wanted becomes 0x06. The
   leftover DVI bit does no harm to a later VGA selection, which rewrites bits 0-2 together. */
static void harrier2_gen2_adc_select_video_sdi(struct board *board, u32 wanted)
{
    int v;

    if (gen2_ext_of(board)->fpga_absent)
        return;
    v = gen2_fpga_mapped_readb(board, GEN2_FPGA_INPUT);
    if (v < 0 || ((u32)v & HARRIER2_GROUP) == wanted)
        return;
    gen2_fpga_mapped_writeb(board, GEN2_FPGA_INPUT, (u8)(((u32)v & 0xFC) | wanted));
}

/* Like the other switch callbacks, this ignores `initialised`; the routing helper itself finds out
   from the register whether a write is needed. */
static int harrier2_gen2_adc_select_vga(struct adc *member, u32 argument, u32 initialised)
{
    (void)argument;
    (void)initialised;
    harrier2_gen2_adc_select_vga_dvi(member->grabber, 0);
    return 1;
}

static int harrier2_gen2_adc_select_dvi(struct adc *member, u32 argument, u32 initialised)
{
    (void)argument;
    (void)initialised;
    harrier2_gen2_adc_select_vga_dvi(member->grabber, HARRIER2_DVI);
    return 1;
}

static int harrier2_gen2_adc_select_sdi(struct adc *member, u32 argument, u32 initialised)
{
    (void)argument;
    (void)initialised;
    harrier2_gen2_adc_select_video_sdi(member->grabber->base.board, 2);
    return 1;
}

/* The video input has a single adc and no switch, so its routing hangs on the descriptor's select
   hook. */
static int harrier_gen2_select_video(struct vgrabber *grabber)
{
    harrier2_gen2_adc_select_video_sdi(grabber->base.board, 1);
    return 0;
}

/* Only a card whose FPGA reports the video decoder fitted has one. */
static struct adc *harrier_gen2_create_TVP5150(struct vgrabber *grabber, const void *words)
{
    const struct gen2_front_end *fe = words;
    struct board *board = grabber->base.board;
    struct adc_io *io;

    if (!(gen2_ext_of(board)->fpga_caps & HARRIER2_CAP_DECODER))
        return NULL;
    io = adc_TVP5150_io_create(board, &fe->config, TVP5150_DEFAULT_ADDR);
    return gen2_create_adc(grabber, io ? adc_TVP5150_create(grabber, io) : NULL);
}

/* DVI over both receivers (dual link), then VGA. */
static struct adc *harrier_gen2_create_vgadvi_adc(struct vgrabber *grabber, const void *words)
{
    const struct gen2_front_end *fe = words;
    struct board *board = grabber->base.board;
    struct gen2_ext *ext = gen2_ext_of(board);
    /* Dual link takes both of the ext's receivers at once, so no other input of this model may use
       either of them. */
    struct adc_io *dvi_io = adc_ADV7611_DL_io_create(board, &fe->config, &ext->receiver_a, &ext->receiver_b);
    struct adc *dvi = dvi_io ? adc_ADV7611_DL_create(grabber, dvi_io) : NULL;
    struct adc_io *vga_io;
    struct adc *vga;

    if (!dvi)
        return NULL;
    vga_io = adc_ISL98002_io_create(board, &fe->config, 0x4D);
    vga = vga_io ? adc_ISL9800x_create(grabber, vga_io, 24) : NULL;
    if (!vga) {
        /* The DVI adc already exists when VGA creation fails and has not been given to a switch
           yet, so it must be freed here. */
        adc_free(dvi);
        return NULL;
    }
    /* The arguments are pairs of an adc and its select callback, ended by NULL. */
    return gen2_create_adc(grabber, adc_switch_create(grabber, dvi, harrier2_gen2_adc_select_dvi, vga,
                                                      harrier2_gen2_adc_select_vga, NULL));
}

static struct adc *harrier_gen2_create_sdi_adc(struct vgrabber *grabber, const void *words)
{
    const struct gen2_front_end *fe = words;
    struct adc_io *io = adc_OSPREY_io_create(grabber->base.board, &fe->config, 96, 0);
    struct adc *sdi = io ? adc_OSPREY_create(grabber, io) : NULL;

    if (!sdi)
        return NULL;
    /* A switch with one member, used so that the SDI routing runs as a member callback; the row's
       own select hook is NULL. */
    return gen2_create_adc(grabber, adc_switch_create(grabber, sdi, harrier2_gen2_adc_select_sdi, NULL));
}

/* routing of "vga" and "sdi" goes through their members */
INPUT_OF(harrier2_video, "video", "S-Video/Composite", 720, 576, 4, 4, 1, 0, 0, harrier_gen2_select_video,
         gen2_harrier2_video[0], gen2_create_protocol, harrier_gen2_create_TVP5150, 0);
/* With select NULL, the code column plays no part in routing; the member callbacks pass their own
   bit values. */
INPUT_OF(harrier2_vga, "vga", "VGA/DVI", 2560, 1600, 4, 4, 0, 0, 0, NULL, gen2_harrier2_video[1],
         gen2_create_protocol, harrier_gen2_create_vgadvi_adc, 0x50);
INPUT_OF(harrier2_sdi, "sdi", "SD/HD/3G SDI", 1920, 1080, 4, 4, 2, 0, 0, NULL, gen2_harrier2_video[2],
         create_sdi_protocol, harrier_gen2_create_sdi_adc, 0);

/* In each of these arrays an entry's position equals the index of its engine in the model's video
   table. Kite's rows are defined in another order, but its array again runs from engine 0 to 5.
   Keep the two in step when adding an input. */
static const struct vgrabber_desc *const harrier2_videos[] = { &harrier2_video.base, &harrier2_vga.base,
                                                               &harrier2_sdi.base };

static const struct vgrabber_desc *const lanner_videos[] = { &lanner_vga_a.base, &lanner_hdmi_a.base,
                                                             &lanner_sdi_a.base, &lanner_vga_b.base,
                                                             &lanner_hdmi_b.base, &lanner_sdi_b.base };
static const struct vgrabber_desc *const saker_videos[] = { &saker_hdmi_a.base, &saker_hdmi_b.base,
                                                            &saker_sdi.base };
static const struct vgrabber_desc *const kite_videos[] = { &kite_hdmi4k_a.base, &kite_hdmi_a.base,
                                                           &kite_sdi4k_a.base,  &kite_hdmi4k_b.base,
                                                           &kite_hdmi_b.base,   &kite_sdi4k_b.base };

/* Pastes `_audio` onto the symbol, so gen2_board_kite needs a gen2_board_kite_audio in scope. Both
   it and `videos` must be real arrays of known size, because ARRAY_SIZE does not work on pointers.
   The values after the base descriptor are positional. */
#define MODEL(sym, name, fl, videos, image, family, fpga, tail, version, hw_) \
    const struct gen2_board_desc sym = { \
        { .model_name = name, .flags = fl, .video = videos, .video_count = ARRAY_SIZE(videos), \
          .audio = sym##_audio, .audio_count = ARRAY_SIZE(sym##_audio), \
          .io_create = gen2_io_create, .fpga_create = fpga, .family_create = family, \
          .board_type = &gen2_board_type }, \
        tail, version, &image, gen2_fpga_context, &hw_, \
    }

MODEL(gen2_board_harrier2, "Gen2", 0x100, harrier2_videos, fpga_firmware_harrier2, gen2_board_init, gen2_fpga_create,
      0, 0x0254944F, harrier2_hw);
MODEL(gen2_board_lanner, "LANNER", 0x100, lanner_videos, fpga_firmware_lanner, gen2_board_init, gen2_fpga_create, 0,
      0x02549490, lanner_hw);
MODEL(gen2_board_saker, "SAKER", 0, saker_videos, fpga_firmware_saker, saker_board_init, gen2_fpga_create,
      GEN2_TAIL_NO_SERIAL, 0x039293A7, saker_hw);
/* Kite's own family hook has to provide a kite_ext around the common ext, since gen2_receiver and
   the 4K rows above depend on it. */
MODEL(gen2_board_kite, "KITE", 0x100, kite_videos, fpga_firmware_kite, kite_board_init, kite_fpga_create, 0,
      0x03929379, kite_hw);

/* The merlin card's model: its one "VGA" input and its descriptor. */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <merlin/adc_isl9800x.h>
#include <merlin/board.h>
#include <merlin/board_desc.h>
#include <merlin/fpga.h>
#include <merlin/gn4124.h>
#include <merlin/merlin_vdma.h>
#include <merlin/vgrabber.h>

/* Ties the card's single video input to its gn4124 bridge, its FPGA and its ISL98001 front end
   through constant descriptors. The board descriptor leads to the video list, and the list entry
   names the allocator that builds the grabber. That allocator also installs the matching free
   hook, so allocation and release stay a pair. */
#define EDID_ID_A 0x53
#define EDID_ID_B 0x54
/* A zeroed timeout would end every transfer before the sequencer moved a
 * page: the Gen2 grabbers' 100 ms. */
#define MERLIN_GRAB_TIMEOUT_MS 100

/* The hook is handed the innermost struct grabber, three levels down in gen2_vgrabber.
   container_of leads back to the pointer kzalloc returned, the one kfree needs. */
static void merlin_grabber_free_fn(struct grabber *grabber)
{
    kfree(container_of(grabber, struct gen2_vgrabber, base.base.base));
}

static struct vgrabber *merlin_grabber_alloc(const struct vgrabber_desc *desc)
{
    struct gen2_vgrabber *g = kzalloc(sizeof(*g), GFP_KERNEL);

    if (!g)
        return NULL;
    g->base.base.base.free = merlin_grabber_free_fn;
    g->grab_timeout = MERLIN_GRAB_TIMEOUT_MS;
    return &g->base.base;
}

static const struct vgrabber_desc merlin_vga = {
    .id = "vga",
    .label = "VGA",
    .max_width = 1920,
    .max_height = 1200,
    .edid_addr = { EDID_ID_B, EDID_ID_A },
    .fpga_format_refresh = 100,
    .alloc = merlin_grabber_alloc,
    .create_protocol = gn4124_protocol,
    .create_front_end = adc_ISL98001_create_default,
};

static const struct vgrabber_desc *const merlin_videos[] = { &merlin_vga };

const struct gn4124_board_desc gn4124_board_merlin = {
    { .model_name = "merlin", .flags = 0, .video = merlin_videos, .video_count = ARRAY_SIZE(merlin_videos),
      .firmware = &fpga_firmware_merlin, .io_create = gn4124_io_create, .fpga_create = gn4124_fpga_create,
      .family_create = gn4124_board_init, .board_type = &gn4124_board_type },
    merlin_alloc_ext,
    &fpga_merlin,
    &merlin_hw,
};

/* Bring-up of a PCI card as a board from its model's description, its
 * tear-down, and the small hooks every PCI card model shares. */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/bug.h>
#include <merlin/board.h>
#include <merlin/board_desc.h>
#include <merlin/grabber.h>
#include <merlin/vgrabber.h>
#include <merlin/agrabber.h>
#include <merlin/adc.h>
#include <merlin/acodec.h>
#include <merlin/grab_protocol.h>
#include <merlin/grab_io.h>
#include <merlin/fpga.h>
#include <merlin/gen2.h>
#include <merlin/gn4124.h>
#include <merlin/merlin_vdma.h>
#include <merlin/os.h>
#include <merlin/log.h>

/* Turns a product number into a running board. pci_board_init picks a description, creates the
   locks, the I/O and FPGA objects and the family state, then adds the grabbers and brings up the
   hardware, unwinding in stages when a step fails. The description supplies the create functions
   and hooks, so the models differ by data and callbacks. The small hooks write FPGA registers
   around parameter changes and signal measurement. After success board->deinit holds the tear-down
   that merlin_release calls. */
#define FPGA_REG_MEASURE 0x42
#define FPGA_REG_GP_LOW 0xC9
#define FPGA_REG_GP_HIGH 0xCA
#define VGA_PARAMS_GP_WORD 43 /* byte offset of the word the FPGA takes */

/* Searched by the product number merlin_probe passes, which has already turned device 0x4000 of
   the card's own vendor into 0x3A00; that is why 0x4000 has no row. */
static const struct {
    u32 product;
    const struct board_desc *desc;
} pci_boards[] = {
    { 0x3A00, &gn4124_board_merlin.base },
    { 0x3B00, &gn4124_board_harrier.base },
    { 0x3B10, &gn4124_board_harrier_std.base },
    { 0x3D00, &gen2_board_harrier2.base },
    { 0x3E00, &gen2_board_lanner.base },
    { 0x3F00, &gen2_board_kite.base },
    { 0x6000, &gen2_board_saker.base },
};

/* Valid just for a vgrabber embedded in a struct pci_vgrabber, so the alloc callback of a video
   description used here must return the base of one. */
static struct pci_vgrabber *pci_vgrabber_of(struct vgrabber *g)
{
    return container_of(g, struct pci_vgrabber, base);
}

/* ---- hooks of the PCI families */

void pci_board_setgp_fn(struct vgrabber *grabber, struct vga_params *params)
{
    const u8 *word = (const u8 *)params + VGA_PARAMS_GP_WORD;
    struct board *board = grabber->base.board;
    fpga_writeb(board, FPGA_REG_GP_LOW, word[0]);
    fpga_writeb(board, FPGA_REG_GP_HIGH, word[1]);
    /* -1 is none of the codes pci_fpga_grab_format gives for a known format, so the field holds no
       valid code after a parameter change. */
    pci_vgrabber_of(grabber)->fpga_format = -1;
}

void pci_measure_vm_start(struct vgrabber *grabber)
{
    fpga_writeb(grabber->base.board, FPGA_REG_MEASURE, 0xFF);
}

/* Clears the register pci_measure_vm_start set, whatever the result, so that a failed detection
   does not leave the measurement switched on. */
void pci_measure_vm_done(struct vgrabber *grabber, int result)
{
    fpga_writeb(grabber->base.board, FPGA_REG_MEASURE, 0x00);
}

/* Looks at the low 16 bits alone, so flags above them do not matter: 0x10018 gives 0, as 0x18
   does. A format without a code gives -1, and code 5 is not used. */
int pci_fpga_grab_format(u32 format)
{
    switch (format & 0xFFFF) {
    case 0x18:
        return 0;
    case 0x10:
        return 1;
    case 0x800:
        return 2;
    case 0x400:
        return 3;
    case 0x08:
        return 4;
    case 0x300:
        return 6;
    case 0x100:
        return 7;
    case 0x500:
        return 8;
    case 0xA00:
        return 9;
    case 0x200:
        return 10;
    case 0xB00:
        return 11;
    case 0xC00:
        return 12;
    }
    return -1;
}

void pci_board_reset_grabbers(struct board *board)
{
    for (s32 i = 0; i < board->video_count; i++) {
        struct vgrabber *g = board->video[i];
        if (!g)
            continue;
        g->params.measure_time = S64_MIN;
        /* S64_MIN is the value vgrabber_adjust_grab_params takes as due at once, so its next call
           does a full first run, judged against a fitness of 0. */
        g->adapt_next = S64_MIN;
        g->adapt_fitness = 0;
        g->params_dirty = 1;
        pci_vgrabber_of(g)->fpga_format = -1;
    }
}

static void agrabber_pci_free(struct grabber *grabber)
{
    kfree(container_of(grabber, struct agrabber, base));
}

/* Sets the free callback at once, because add_audio_grabber drops a half-built grabber through it. */
struct agrabber *agrabber_pci_alloc(const struct agrabber_desc *desc)
{
    struct agrabber *g = kzalloc(sizeof(*g), GFP_KERNEL);
    if (g)
        g->base.free = agrabber_pci_free;
    return g;
}

/* ---- bring-up */

static void add_video_grabber(struct board *board, const struct vgrabber_desc *vd)
{
    struct vgrabber *g = vd->alloc(vd);
    struct grab_protocol *protocol;
    struct adc *adc = NULL;

    if (!g)
        return;
    g->base.board = board;
    protocol = vd->create_protocol(g);
    if (protocol)
        adc = vd->create_front_end(g, vd->front_end);
    /* Up to this point the protocol belongs to this function, so it is deleted here before the
       grabber is freed. */
    if (!protocol || !adc) {
        if (protocol && protocol->type->MERLIN_DELETE_SLOT)
            protocol->type->MERLIN_DELETE_SLOT(protocol);
        goto err;
    }
    /* From here on the grabber owns both, and deletes them when it fails. */
    if (vgrabber_init(g, board, vd->id, protocol, adc))
        goto err;
    if (vd->init_hw)
        g->base.init_hw = vd->init_hw;
    g->edid_chunk = 8;
    g->edid_write_delay = 1;
    g->base.caps |= vd->flags;
    g->setparams_hook = pci_board_setgp_fn;
    g->select_hook = vd->select;
    g->pre_detect_hook = pci_measure_vm_start;
    g->detect_hook = pci_measure_vm_done;
    g->max_width = vd->max_width;
    g->max_height = vd->max_height;
    g->edid_addr[0] = vd->edid_addr[0];
    g->edid_addr[1] = vd->edid_addr[1];
    pci_vgrabber_of(g)->fpga_format_refresh = vd->fpga_format_refresh;
    pci_vgrabber_of(g)->fpga_format = -1;
    if (vd->label && vd->label[0])
        strlcpy(g->base.label, vd->label, sizeof g->base.label);
    /* The count grows just for grabbers that came up, so the array has no gaps, and an index in it
       can differ from the index in the description. */
    board->video[board->video_count++] = g;
    return;
err:
    if (g->base.free)
        g->base.free(&g->base);
}

static void add_audio_grabber(struct board *board, const struct agrabber_desc *ad)
{
    struct agrabber *g = ad->alloc(ad);
    struct acodec *codec;

    if (!g)
        return;
    g->desc = ad;
    g->base.board = board;
    codec = ad->create_codec(g);
    if (!codec)
        goto err;
    /* Unlike vgrabber_init, a failing agrabber_init leaves the codec with the caller, which frees
       it here. */
    if (agrabber_init(g, board, ad->id, codec)) {
        if (codec->free)
            codec->free(codec);
        goto err;
    }
    if (ad->label && ad->label[0])
        strlcpy(g->base.label, ad->label, sizeof g->base.label);
    g->select = ad->select;
    board->audio[board->audio_count++] = g;
    return;
err:
    if (g->base.free)
        g->base.free(&g->base);
}

/* Runs through board_perform_io. A failed init_hw is followed by deinit_hw, which must therefore
   cope with hardware that is half set up. */
static int pci_board_specific_init_io(struct board *board, void *arg)
{
    int rc = board->type->init_hw ? board->type->init_hw(board) : 0;
    if (rc && board->type->deinit_hw)
        board->type->deinit_hw(board);
    return rc;
}

static void delete_sync(struct board *board)
{
    os_event_delete(board->event);
    os_spinlock_delete(board->spinlock);
    board->event = NULL;
    board->spinlock = NULL;
}

/* When set, it is asked before the table; a NULL answer falls back to the table. */
const struct board_desc *(*pci_board_desc_hook)(struct board *board, u32 product_id);

int pci_board_init(struct board *board, u32 product_id)
{
    const struct board_desc *desc = NULL;
    struct grab_io *io = NULL;
    struct fpga *fpga = NULL;
    int rc;

    /* pci_board_setgp_fn reads the parameters at a fixed byte offset, 43. A field added to the
       struct breaks the build here instead of silently shifting that word. */
    BUILD_BUG_ON(sizeof(struct vga_params) != 199);
    if (!board)
        return -EFAULT;
    if (pci_board_desc_hook)
        desc = pci_board_desc_hook(board, product_id);
    for (unsigned i = 0; !desc && i < ARRAY_SIZE(pci_boards); i++)
        if (pci_boards[i].product == product_id)
            desc = pci_boards[i].desc;
    if (!desc) {
        kslcom_log(2, "Unsupported PCI product %04X\n", product_id);
        return -EFAULT;
    }

    board->spinlock = os_spinlock_create();
    board->event = os_event_create(board);
    if (board->spinlock && board->event)
        io = desc->io_create(board);
    if (io)
        fpga = desc->fpga_create(desc);
    if (!fpga) {
        grab_io_delete(io);
        goto err_sync;
    }

    rc = board_init(board, product_id, desc->model_name, desc->video_count, desc->audio_count, io, fpga);
    /* After a failed board_init both objects are still this function's to delete, and the board's
       pointers are cleared so that none is left dangling. */
    if (rc) {
        grab_io_delete(io);
        fpga_delete(fpga);
        board->io = NULL;
        board->fpga = NULL;
        board->status |= BOARD_STATUS_UNUSABLE;
        delete_sync(board);
        return rc;
    }
    board->get_property = pci_board_get_property;
    board->flags |= desc->flags;

    /* The type is set after this succeeds, so a failure here goes to err_board and skips
       type->free, as there is no state to free. */
    board->family_state = desc->family_create(board, desc);
    if (!board->family_state) {
        rc = -EFAULT;
        goto err_board;
    }
    board->type = desc->board_type;

    for (s32 i = 0; i < desc->video_count; i++)
        add_video_grabber(board, desc->video[i]);
    if (board->video_count > 1)
        board->flags |= BOARD_FLAG_MULTI_VIDEO;
    /* A card whose FPGA must be upgraded first gets no audio. */
    if (!(board->status & BOARD_STATUS_UPGRADE_REQUIRED))
        for (s32 i = 0; i < desc->audio_count; i++)
            add_audio_grabber(board, desc->audio[i]);

    /* One grabber failing is tolerated; a board left with neither video nor audio is not. */
    if (!board->video_count && !board->audio_count) {
        rc = -EFAULT;
        goto err_family;
    }
    board->ioctl = pci_board_ioctl;
    rc = board_perform_io(pci_board_specific_init_io, board, NULL);
    if (rc)
        goto err_family;
    /* Set as the last step: before it, the error paths here have done the clean-up, and the caller
       must not run the tear-down as well. */
    board->deinit = pci_board_deinit_fn;
    return 0;

err_family:
    if (board->type && board->type->free)
        board->type->free(board->family_state);
    board->family_state = NULL;
err_board:
    board->status |= BOARD_STATUS_UNUSABLE;
    board_common_deinit(board);
    delete_sync(board);
    return rc;

err_sync:
    board->status |= BOARD_STATUS_UNUSABLE;
    delete_sync(board);
    return -EFAULT;
}

/* Stops the hardware first, while the rest of the board is still in place, and deletes the
   spinlock and event last. */
void pci_board_deinit_fn(struct board *board)
{
    if (board->type && board->type->deinit_hw)
        board->type->deinit_hw(board);
    board_common_deinit(board);
    if (board->type && board->type->free)
        board->type->free(board->family_state);
    board->family_state = NULL;
    delete_sync(board);
}

/* The board: its initialisation and tear-down, locked hardware access and
 * the board-level operations over its grabbers. */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <merlin/board.h>
#include <merlin/grabber.h>
#include <merlin/vgrabber.h>
#include <merlin/agrabber.h>
#include <merlin/adc.h>
#include <merlin/fpga.h>
#include <merlin/grab_io.h>
#include <merlin/os.h>

/* Sets up a board whose arrays are allocated before anything else is stored, so on -ENOMEM the
   board has not taken io or fpga and they stay with the caller. The hooks are set unconditionally:
   a board type that needs its own must install them after this call. Both grabber counts are left
   alone. */
int board_init(struct board *board, u32 product_id, const char *model_name, s32 video_max, s32 audio_max,
               struct grab_io *io, struct fpga *fpga)
{
    if (video_max > 0) {
        board->video = kcalloc((size_t)video_max, sizeof(*board->video), GFP_KERNEL);
        if (!board->video)
            return -ENOMEM;
    }
    if (audio_max > 0) {
        board->audio = kcalloc((size_t)audio_max, sizeof(*board->audio), GFP_KERNEL);
        if (!board->audio) {
            /* Undoes the video allocation and clears the pointer, so a later teardown cannot free
               it twice. */
            kfree(board->video);
            board->video = NULL;
            return -ENOMEM;
        }
    }
    board->io = io;
    board->fpga = fpga;
    board->product_id = product_id;
    board->model_name = model_name;
    board->deinit = board_common_deinit;
    board->ioctl = board_common_ioctl;
    board->get_property = board_common_get_property;
    board->set_property = board_common_set_property;
    /* The fpga borrows the board's firmware pointer here, which only works if board->firmware was
       filled in before this call. */
    if (fpga && board->firmware)
        fpga->firmware = board->firmware;
    /* Default size; the EEPROM access ioctl clamps its requests to this field. */
    board->eeprom_size = 256;
    return 0;
}

static int deinit_grabbers_io(struct board *board, void *arg)
{
    return board_deinit_grabbers_io(board);
}

void board_common_deinit(struct board *board)
{
    /* A board that refuses the lock (unusable or blocked) is torn down
     * without it: nothing else can reach its grabbers by then. */
    if ((board->status & BOARD_STATUS_UNUSABLE) || board_perform_io(deinit_grabbers_io, board, NULL) != 0) {
        for (s32 i = 0; i < board->video_count; i++)
            if (board->video[i])
                board_deinit_grabber(&board->video[i]->base);
        for (s32 i = 0; i < board->audio_count; i++)
            if (board->audio[i])
                board_deinit_grabber(&board->audio[i]->base);
    }
    /* The slots still hold pointers to grabbers that were torn down, so the counts drop to zero to
       keep later walks from following them. */
    board->video_count = 0;
    board->audio_count = 0;
    /* The fpga goes before the firmware because it may still point at it since board_init. */
    fpga_delete(board->fpga);
    board->fpga = NULL;
    fpga_firmware_free(board->firmware);
    board->firmware = NULL;
    grab_io_delete(board->io);
    board->io = NULL;
    kfree(board->video);
    kfree(board->audio);
    board->video = NULL;
    board->audio = NULL;
}

/* Packs a two-argument callback into the single pointer that board_io_proc unpacks. It lives on
   the stack of board_perform_io and is valid only during that call. */
struct board_call {
    board_io_fn fn;
    void *arg;
};

static int board_io_proc(struct board *board, void *a, void *b, void *c)
{
    struct board_call *call = a;
    return call->fn(board, call->arg);
}

/* Runs fn through os_perform_io, which can refuse the call according to OS_IO_REFUSED_MASK.
   Callers therefore have to handle an error even when fn itself cannot fail. */
int board_perform_io(board_io_fn fn, struct board *board, void *arg)
{
    struct board_call call = { fn, arg };
    if (!fn)
        return -EINVAL;
    return os_perform_io(OS_IO_REFUSED_MASK, board_io_proc, board, &call, NULL, NULL);
}

/* Returns 1 when no bit of mask is set: status 5 with mask 2 gives 1, with mask 4 gives 0. */
int board_check_status(struct board *board, u32 mask)
{
    return (board->status & mask) == 0;
}

/* Walks video grabbers, then audio, skipping empty slots. The callback returns nonzero to continue
   and 0 to stop, the reverse of the errno style. The result is 1 after a full walk and 0 for a
   stopped one or a null board. A grabber is not touched after its callback, so the callback may
   free it. */
int board_foreach_grabber(struct board *board, board_grabber_fn fn, void *arg)
{
    if (!board)
        return 0;
    for (s32 i = 0; i < board->video_count; i++)
        if (board->video[i] && !fn(&board->video[i]->base, arg))
            return 0;
    for (s32 i = 0; i < board->audio_count; i++)
        if (board->audio[i] && !fn(&board->audio[i]->base, arg))
            return 0;
    return 1;
}

static int preinit_one(struct grabber *g, void *arg)
{
    if (g->preinit_hw)
        g->preinit_hw(g);
    return 1;
}

int board_preinit_grabber_hw(struct board *board)
{
    return board_foreach_grabber(board, preinit_one, NULL);
}

static int init_hw_io(struct grabber *g, void *arg)
{
    return g->init_hw(g);
}

/* Translates an errno result into the walk's convention: the error goes out through arg and the 0
   stops the walk. */
static int init_one(struct grabber *g, void *arg)
{
    int *first = arg, rc;
    if (!g->init_hw)
        return 1;
    rc = grabber_perform_io(init_hw_io, g, NULL);
    if (rc) {
        *first = rc;
        return 0;
    }
    return 1;
}

/* Returns the first error, or 0. Grabbers before the failing one stay initialised and those after
   it are not started. */
int board_init_grabber_hw(struct board *board)
{
    int first = 0;
    board_foreach_grabber(board, init_one, &first);
    return first;
}

/* deinit runs while the structure still exists; free comes last and the pointer must not be used
   afterwards. */
void board_deinit_grabber(struct grabber *grabber)
{
    if (grabber->deinit)
        grabber->deinit(grabber);
    if (grabber->free)
        grabber->free(grabber);
}

static int deinit_one(struct grabber *g, void *arg)
{
    board_deinit_grabber(g);
    return 1;
}

/* Returns 0 regardless, because board_common_deinit takes a nonzero result as a refusal and would
   tear the grabbers down again. */
int board_deinit_grabbers_io(struct board *board)
{
    board_foreach_grabber(board, deinit_one, NULL);
    return 0;
}

static int lock_one(struct grabber *g, void *arg)
{
    if (g->lock)
        os_lock_lock(g->lock);
    return 1;
}

static int unlock_one(struct grabber *g, void *arg)
{
    if (g->lock)
        os_lock_unlock(g->lock);
    return 1;
}

int board_lock_grabbers(struct board *board)
{
    return board_foreach_grabber(board, lock_one, NULL);
}

int board_unlock_grabbers(struct board *board)
{
    return board_foreach_grabber(board, unlock_one, NULL);
}

/* Holds the grabber's lock just around its own wakeup call, not across the whole walk. */
static int wakeup_one(struct grabber *g, void *arg)
{
    if (!g->wakeup)
        return 1;
    lock_one(g, NULL);
    g->wakeup(g);
    unlock_one(g, NULL);
    return 1;
}

int board_wakeup_grabbers(struct board *board)
{
    int rc = board_foreach_grabber(board, wakeup_one, NULL);
    /* The walk accepts a null board, but this loop reads its count, hence the extra test. */
    for (s32 i = 0; board && i < board->video_count; i++) {
        if (board->video[i])
            adc_reset(board->video[i]->adc, 0);
    }
    return rc;
}

static int count_open(struct grabber *g, void *arg)
{
    *(s64 *)arg += g->open_count;
    return 1;
}

/* Counts both clients of the board itself and opens of its grabbers; either alone makes it active. */
int board_has_active_clients(struct board *board)
{
    s64 open = 0;
    if (!board)
        return 0;
    board_foreach_grabber(board, count_open, &open);
    return board->clients > 0 || open > 0;
}

struct fpga *board_fpga(struct board *board)
{
    return board ? board->fpga : NULL;
}

struct fpga *vgrabber_fpga(struct vgrabber *grabber)
{
    return grabber ? board_fpga(grabber->base.board) : NULL;
}

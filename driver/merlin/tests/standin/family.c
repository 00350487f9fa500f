/* Stand-in for board bring-up and the card families: every product id of
 * the id table gets one minimal family with one video grabber, driving the
 * simulated card's registers (identity, serial, interrupt status and
 * enable). */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/hardirq.h>
#include <merlin/board.h>
#include <merlin/os_board.h>
#include <merlin/merlin.h>
#include <merlin/log.h>
#include "standin.h"
#include "../simcard_regs.h"

/* Brings a board up against the simulated card, services its interrupts and tears it down again.
   pci_board_init creates the lock and event, maps BAR 0, builds the grabber and then starts the
   hardware; standin_deinit undoes this. The interrupt handler acknowledges the card and queues the
   deferred handler, which counts its run and signals the board's event. This counter is global and
   grows with each tear-down. */
int standin_deinit_count;

static const struct {
    u32 product;
    const char *model;
} models[] = {
    { 0x3A00, "merlin" },          { 0x3B00, "harrier" },      { 0x3B10, "harrier std" },
    { 0x3D00, "harrier gen2" },    { 0x3E00, "harrier lanner" }, { 0x3F00, "harrier kite" },
    { 0x6000, "harrier saker" },
};

static int standin_init_hw(struct board *board)
{
    struct standin_state *s = board->family_state;
    /* Checked first, so a card reporting failure never gets its interrupts enabled here. */
    if (os_pci_readl(s->bar0, SIMCARD_REG_CONTROL) & SIMCARD_CONTROL_FAIL_INIT)
        return -EIO;
    snprintf(board->serial, sizeof board->serial, "SIM%06u", os_pci_readl(s->bar0, SIMCARD_REG_SERIAL));
    /* Comes last, as an interrupt may arrive as soon as this is written. */
    os_pci_writel(s->bar0, SIMCARD_REG_IRQ_ENABLE, SIMCARD_IRQ_ALL);
    return 0;
}

static void standin_deinit_hw(struct board *board)
{
    struct standin_state *s = board->family_state;
    os_pci_writel(s->bar0, SIMCARD_REG_IRQ_ENABLE, 0);
}

static struct os_pci_bar *standin_bar(struct board *board, int index)
{
    struct standin_state *s = board->family_state;
    return index == 0 ? s->bar0 : NULL;
}

static int standin_irq_handler(struct board *board)
{
    struct standin_state *s = board->family_state;
    u32 status = os_pci_readl(s->bar0, SIMCARD_REG_IRQ_STATUS);
    /* A read from a removed PCI device returns all ones, which must not be taken for pending
       interrupts. */
    if (status == 0xffffffffu)
        return 0; /* the card is gone */
    /* Keeps only enabled interrupts: status 3 with enable 1 handles bit 0 and leaves bit 1
       pending. Returning 0 when nothing remains tells the caller that the interrupt was not this
       board's. */
    status &= os_pci_readl(s->bar0, SIMCARD_REG_IRQ_ENABLE) & SIMCARD_IRQ_ALL;
    if (!status)
        return 0;
    /* Acknowledged before the deferred work is queued, so that an interrupt raised later shows up
       as a new one. */
    os_pci_writel(s->bar0, SIMCARD_REG_IRQ_STATUS, status);
    os_spinlock_lock(board->spinlock);
    s->last_status = status;
    os_spinlock_unlock(board->spinlock);
    os_pci_queue_dpc(board);
    return 1;
}

static void standin_dpc_handler(struct board *board)
{
    struct standin_state *s = board->family_state;
    os_spinlock_lock(board->spinlock);
    s->dpc_count++;
    /* Records whether the deferred handler ran in hard interrupt context, for tests to read. */
    s->dpc_in_irq = in_irq() != 0;
    os_spinlock_unlock(board->spinlock);
    os_event_set(board->event);
}

static void standin_free(void *family_state)
{
    struct standin_state *s = family_state;
    if (!s)
        return;
    os_pci_bar_unmap(s->bar0);
    kfree(s);
}

static const struct board_type standin_type = {
    .init_hw = standin_init_hw,
    .deinit_hw = standin_deinit_hw,
    .bar = standin_bar,
    .irq_handler = standin_irq_handler,
    .dpc_handler = standin_dpc_handler,
    .free = standin_free,
};

static void free_grabbers(struct board *board)
{
    for (int i = 0; i < board->video_count; i++) {
        struct vgrabber *g = board->video[i];
        if (g->base.os) {
            /* Unregistered before its memory is freed; a grabber that never got an
               operating-system side skips both steps. */
            standin_grabber_unregister(g->base.os);
            kfree(g->base.os);
        }
        kfree(g);
    }
    kfree(board->video);
    board->video = NULL;
    board->video_count = 0;
}

static void standin_deinit(struct board *board)
{
    standin_deinit_count++;
    /* Interrupts are switched off while BAR 0 is still mapped. The lock and event go last, since
       the interrupt and deferred handlers use them. */
    board->type->deinit_hw(board);
    free_grabbers(board);
    board->type->free(board->family_state);
    board->family_state = NULL;
    os_spinlock_delete(board->spinlock);
    os_event_delete(board->event);
}

static int init_hw_proc(struct board *board, void *a, void *b, void *c)
{
    int rc = board->type->init_hw(board);
    /* Init may fail partway, so interrupts are disabled before the error is passed on. */
    if (rc)
        board->type->deinit_hw(board);
    return rc;
}

int pci_board_init(struct board *board, u32 product_id)
{
    const char *model = NULL;
    struct standin_state *s = NULL;
    int rc = -EFAULT;

    if (!board)
        return -EFAULT;
    for (unsigned i = 0; i < ARRAY_SIZE(models); i++)
        if (models[i].product == product_id)
            model = models[i].model;
    if (!model) {
        kslcom_log(2, "Unsupported PCI product %04X\n", product_id);
        return -EFAULT;
    }
    board->spinlock = os_spinlock_create();
    board->event = os_event_create(board);
    /* rc still holds -EFAULT here, which is what these early failures return. */
    if (!board->spinlock || !board->event)
        goto err;
    board->product_id = product_id;
    board->model_name = model;
    board->eeprom_size = 256;

    s = kzalloc(sizeof(*s), GFP_KERNEL);
    if (!s)
        goto err;
    s->bar0 = os_pci_bar_map(board, 0, 0);
    if (!s->bar0)
        goto err;
    /* Until this point only the local s refers to the state, so the error path has to consider
       both. */
    board->family_state = s;
    board->type = &standin_type;

    board->video = kcalloc(1, sizeof(*board->video), GFP_KERNEL);
    if (!board->video)
        goto err;
    board->video[0] = kzalloc(sizeof(*board->video[0]), GFP_KERNEL);
    if (!board->video[0])
        goto err;
    board->video[0]->base.board = board;
    /* Counted only once the grabber exists; the error path relies on this to tell a bare array
       from a filled one. */
    board->video_count = 1;

    rc = os_perform_io(OS_IO_REFUSED_MASK, init_hw_proc, board, NULL, NULL, NULL);
    if (rc)
        goto err;
    /* Installed only after the hardware has started, so a failed bring-up leaves this hook unset
       and cleans up below. */
    board->deinit = standin_deinit;
    return 0;

err:
    board->status |= BOARD_STATUS_UNUSABLE;
    /* A zero count means that only the pointer array was allocated; otherwise free_grabbers
       releases the grabber as well. */
    if (board->video && !board->video_count)
        kfree(board->video);
    else if (board->video)
        free_grabbers(board);
    board->video = NULL;
    /* Picks the attached state, or the local one if it was not attached yet; standin_free accepts
       NULL when neither exists. */
    standin_free(board->family_state ? board->family_state : s);
    board->family_state = NULL;
    os_spinlock_delete(board->spinlock);
    os_event_delete(board->event);
    /* Cleared so that the failed board keeps no pointers to the deleted objects. */
    board->spinlock = NULL;
    board->event = NULL;
    /* A positive result is turned into -EFAULT, so a failure is always negative to the caller. */
    return rc < 0 ? rc : -EFAULT;
}

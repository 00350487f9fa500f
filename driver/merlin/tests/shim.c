/* Test-only accessors into the module's records. */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/pci.h>
#include <linux/irqflags.h>
#include <linux/sched.h>
#include <merlin/merlin.h>
#include <merlin/board.h>
#include <merlin/os_board.h>
#include <merlin/grabber.h>
#include "../sim/testfamily.h"
#include "shim.h"

/* Reads and pokes kernel-side records and forwards kernel calls through plain C functions, so that
   callers handle only opaque pointers and simple values. The field getters take no lock. The test
   family's trace and counters are global, while its per-board state is reached through
   family_state. mt_fake_board builds a board without a probe, and mt_fake_board_free must release
   it. */
struct board *mt_board_of(void *pdev)
{
    return pci_get_drvdata(pdev);
}

u32 mt_board_product(struct board *board)
{
    return board->product_id;
}

void mt_board_serial(struct board *board, char *buf, size_t size)
{
    strlcpy(buf, board->serial, size);
}

u32 mt_board_status(struct board *board)
{
    return board->status;
}

int mt_board_refcount(struct board *board)
{
    return atomic_read(&board->os->refcount);
}

u32 mt_board_dpc_count(struct board *board)
{
    struct testfamily_state *s = board->family_state;
    /* A board without family state reads as 0, the same as one whose counter never moved. */
    return s ? s->dpc_count : 0;
}

int mt_board_dpc_in_irq(struct board *board)
{
    struct testfamily_state *s = board->family_state;
    return s ? (int)s->dpc_in_irq : 0;
}

int mt_board_bus_info(struct board *board, char *buf, int size)
{
    return board->os->bus_info(board->os, buf, size);
}

void mt_family_trace(char *buf, size_t size)
{
    testfamily_trace_get(buf, size);
}

void mt_family_trace_clear(void)
{
    testfamily_trace_clear();
}

int mt_family_grabber_inits(void)
{
    return testfamily_grabber_inits;
}

u32 mt_family_fpga_version(struct board *board)
{
    struct testfamily_state *s = board->family_state;
    return s ? s->fpga_version : 0;
}

int mt_family_adc_resets(void)
{
    return testfamily_adc_resets;
}

int mt_family_ps2(u8 *last, size_t size)
{
    /* Bounded by both sides, so a short buffer gets just the leading bytes. */
    memcpy(last, testfamily_ps2_last, min(size, sizeof testfamily_ps2_last));
    return testfamily_ps2_sends;
}

void mt_grabber_set_attached(struct grabber *grabber, void *attached)
{
    ((struct os_grabber *)grabber->os)->attached = attached;
}

int mt_module_major(void)
{
    return g_mod.major;
}

struct fake_block {
    struct board board;
    struct os_board os;
};

struct board *mt_fake_board(void *pdev)
{
    /* The board and its operating-system side share one zeroed block, so a single kfree releases
       both. */
    struct fake_block *b = kzalloc(sizeof(*b), GFP_KERNEL);
    if (!b)
        return NULL;
    linux_board_init(&b->os, &b->board, pdev ? &((struct pci_dev *)pdev)->dev : NULL);
    INIT_LIST_HEAD(&b->os.bars);
    /* Takes a device reference that mt_fake_board_free drops; pci_dev_get passes a NULL pdev
       through as NULL. */
    b->os.pci_dev = pci_dev_get(pdev);
    return &b->board;
}

void mt_fake_board_free(struct board *board)
{
    /* Must precede kfree, since the device pointer is read through the board inside that block. */
    pci_dev_put(board->os->pci_dev);
    kfree(container_of(board, struct fake_block, board));
}

void mt_board_set_status(struct board *board, u32 status)
{
    board->status = status;
}

static int record_lock(struct board *board, void *a, void *b, void *c)
{
    *(int *)a = os_have_io_lock(board);
    return 5;
}

int mt_perform_io(struct board *board, u32 mask, int *ran_locked)
{
    /* ran_locked reaches record_lock as its argument a; a result of 5 shows that the function ran
       and its return value came through. */
    return os_perform_io(mask, record_lock, board, ran_locked, NULL, NULL);
}

void mt_kfree(const void *p)
{
    kfree(p);
}

int mt_irqs_disabled(void)
{
    return irqs_disabled();
}

int mt_pci_enable(void *pdev)
{
    return pci_enable_device(pdev);
}

void mt_pci_disable(void *pdev)
{
    pci_disable_device(pdev);
}

void mt_pci_set_master(void *pdev, int on)
{
    if (on)
        pci_set_master(pdev);
    else
        pci_clear_master(pdev);
}

const void *mt_current_task(void)
{
    return current;
}

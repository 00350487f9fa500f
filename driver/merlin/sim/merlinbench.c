/* The merlin bench (see merlinbench.h). */
#include <linux/kernel.h>
#include <linux/pci.h>
#include <linux/slab.h>
#include <merlin/board.h>
#include <merlin/gn4124.h>
#include <merlin/merlin_vdma.h>
#include <merlin/os.h>
#include <merlin/os_board.h>
#include <merlin/os_types.h>
#include "merlinbench.h"

/* Builds a board record by hand on a PCI device: the board part, the family record with the merlin
   tables, the two mapped BARs and last the context made from them. The board is embedded here, so
   merlinbench_free gets back from the pointer callers hold to the whole allocation. */
struct bench {
    struct board board;
    struct os_board os;
    struct gn4124_ext *ext;
};

/* ---- the board */

struct board *merlinbench_create(void *pdev_ptr)
{
    struct pci_dev *pdev = pdev_ptr;
    struct bench *b = kzalloc(sizeof(*b), GFP_KERNEL);
    struct board *board;
    struct gn4124_ext *ext;

    if (!b)
        return NULL;
    board = &b->board;
    linux_board_init(&b->os, board, &pdev->dev);
    INIT_LIST_HEAD(&b->os.bars);
    b->os.pci_dev = pci_dev_get(pdev);
    board->product_id = pdev->device;
    ext = merlin_alloc_ext();
    b->ext = ext;
    if (!ext)
        goto fail;
    board->family_state = ext;
    board->type = &gn4124_board_type; /* what the family's record lookup asks; none of its slots run here */
    ext->board = board;
    ext->hw = &merlin_hw;
    ext->ops = &fpga_merlin;
    ext->bar0 = os_pci_bar_map(board, 0, fpga_merlin.bar0_length);
    ext->bar4 = os_pci_bar_map(board, 4, GN4124_BAR4_SIZE);
    if (!ext->bar0 || !ext->bar4)
        goto fail;
    ext->context = fpga_merlin.create(board);
    if (!ext->context)
        goto fail;
    pci_set_master(pdev);
    return board;
fail:
    /* The zeroed allocation leaves whatever was not reached NULL, and merlinbench_free skips those
       parts, so one exit serves each failed step. */
    merlinbench_free(board);
    return NULL;
}

void merlinbench_free(struct board *board)
{
    struct bench *b;
    struct gn4124_ext *ext;

    if (!board)
        return;
    b = container_of(board, struct bench, board);
    ext = b->ext;
    if (ext) {
        /* Teardown runs backwards: the context goes while the BARs are still mapped, and the
           record is released last because the pointers to both are read from it. */
        if (ext->context)
            fpga_merlin.MERLIN_DELETE_SLOT(ext->context);
        if (ext->bar0)
            os_pci_bar_unmap(ext->bar0);
        if (ext->bar4)
            os_pci_bar_unmap(ext->bar4);
        ext->release(ext);
    }
    pci_dev_put(b->os.pci_dev);
    kfree(b);
}

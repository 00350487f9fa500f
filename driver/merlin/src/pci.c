/* PCI probe and removal of a card, the final release of its board, its bus
 * description and the interrupt entry.
 *
 * A card keeps its interrupt output masked (the PCI command register's
 * INTx disable) from enable until its handler is registered, and again from
 * removal on: on a shared line, an interrupt no handler claims would get
 * the line disabled for every device on it. Removal also frees the
 * interrupt and unmaps the BARs at once, so the shared handler never reads a
 * card that is gone while open files keep its board. */
#include <linux/kernel.h>
#include <linux/pci.h>
#include <linux/slab.h>
#include <linux/interrupt.h>
#include <linux/bug.h>
#include <linux/dma-mapping.h>
#include <merlin/merlin.h>
#include <merlin/board.h>
#include <merlin/os_board.h>
#include <merlin/log.h>

/* A board and its operating-system side live and die together. */
struct board_block {
    struct board board;
    struct os_board os;
};

void os_board_get(struct os_board *os)
{
    /* A reference on a count that was zero is a use after release. */
    WARN_ON_ONCE(atomic_inc_return(&os->refcount) <= 1);
}

void os_board_put(struct os_board *os)
{
    if (!atomic_dec_and_test(&os->refcount))
        return;
    if (os->alsa_card)
        alsa_board_release(os->alsa_card);
    if (os->release)
        os->release(os);
}

static void board_block_free(struct os_board *os)
{
    pci_dev_put(os->pci_dev);
    kfree(container_of(os, struct board_block, os));
}

int merlin_probe(struct pci_dev *pdev, const struct pci_device_id *id)
{
    struct board_block *block;
    struct board *board;
    struct os_board *os;
    u32 product;
    int rc;

    rc = pci_enable_device(pdev);
    if (rc < 0)
        return rc;
    pci_intx(pdev, 0);

    rc = pci_request_selected_regions(pdev, MERLIN_BARS, g_mod.name);
    if (rc < 0) {
        pci_disable_device(pdev);
        return rc;
    }

    product = id->device;
    if (id->vendor == MERLIN_VENDOR_ID && id->device == 0x4000)
        product = 0x3A00;

    pci_set_master(pdev);
    dma_set_mask(&pdev->dev, DMA_BIT_MASK(64));

    block = kzalloc(sizeof(*block), GFP_KERNEL);
    if (!block)
        goto err_regions;
    board = &block->board;
    os = &block->os;
    linux_board_init(os, board, &pdev->dev);
    INIT_LIST_HEAD(&os->bars);
    os->pci_dev = pci_dev_get(pdev);

    if (pci_board_init(board, product)) {
        linux_board_deinit(os);
        board_block_free(os);
        goto err_regions;
    }

    os->release = merlin_release;
    os->bus_info = merlin_bus_info;

    rc = request_irq(pdev->irq, merlin_irq, IRQF_SHARED, g_mod.name, board);
    if (rc) {
        kslcom_log(3, "%s request interrupt %d failed: %d\n", g_mod.name, pdev->irq, rc);
        goto err_board;
    }
    pci_intx(pdev, 1);

    if (!linux_create_grabbers(os)) {
        pci_intx(pdev, 0);
        free_irq(pdev->irq, board);
        goto err_board;
    }

    /* A board without its node stays usable through its grabber nodes. */
    linux_board_register(os, linux_board_groups);

    pci_set_drvdata(pdev, board);
    return 0;

err_board:
    if (board->deinit)
        board->deinit(board);
    board_block_free(os);
err_regions:
    pci_release_selected_regions(pdev, MERLIN_BARS);
    pci_disable_device(pdev);
    return -EFAULT;
}

void merlin_remove(struct pci_dev *pdev)
{
    struct board *board = pci_get_drvdata(pdev);

    if (board) {
        struct os_board *os = board->os;
        linux_board_remove(board);
        pci_intx(pdev, 0);
        free_irq(pdev->irq, board);
        os_pci_bars_revoke(os);
        pci_set_drvdata(pdev, NULL);
        os_board_put(os);
    }
    pci_release_selected_regions(pdev, MERLIN_BARS);
    pci_disable_device(pdev);
}

void merlin_release(struct os_board *os)
{
    struct board *board = os->board;
    /* The interrupt went with the removal. */
    if (board->deinit)
        board->deinit(board);
    board_block_free(os);
}

int merlin_bus_info(struct os_board *os, char *buf, int size)
{
    struct pci_dev *pdev = os->pci_dev;
    int n = snprintf(buf, size > 0 ? (size_t)size : 0, "%s:%s", pci_is_pcie(pdev) ? "PCIe" : "PCI", pci_name(pdev));
    return n < size ? n : -n;
}

irqreturn_t merlin_irq(int irq, void *dev_id)
{
    struct board *board = dev_id;
    if (!board->type || !board->type->irq_handler)
        return IRQ_NONE;
    return board->type->irq_handler(board) ? IRQ_HANDLED : IRQ_NONE;
}

void os_pci_queue_dpc(struct board *board)
{
    /* The deferred part runs at once, in the interrupt's context. */
    if (board->type && board->type->dpc_handler)
        board->type->dpc_handler(board);
}

void os_pci_grab_done(struct board *board, int status)
{
}

/* Stand-in for the board ioctl and property layer: the hooks bring-up
 * installs, answering nothing. */
#include <linux/kernel.h>
#include <merlin/board.h>
#include "standin.h"

int board_common_ioctl(struct board *board, int board_node, unsigned int cmd, void *payload, u32 size)
{
    return -ENOIOCTLCMD;
}

int pci_board_ioctl(struct board *board, int board_node, unsigned int cmd, void *payload, u32 size)
{
    return -ENOIOCTLCMD;
}

int board_common_get_property(struct board *board, struct CapkitProperty *record)
{
    return -EINVAL;
}

int pci_board_get_property(struct board *board, struct CapkitProperty *record)
{
    return -EINVAL;
}

int board_common_set_property(struct board *board, struct CapkitProperty *record)
{
    return -EINVAL;
}

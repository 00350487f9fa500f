/* Link-time stand-ins for the entry points of the board layer, the node
 * layer, the sysfs attributes and the sound card, and the minimal family
 * that drives the simulated card (simcard_regs.h). Each goes when the real
 * one lands; none is kept beside it. */
#ifndef STANDIN_H
#define STANDIN_H

#include <linux/types.h>

struct board;
struct os_board;
struct os_grabber;
struct os_pci_bar;

/* The part of a grabber the node layer uses. */
struct grabber {
    struct board *board;
    char name[32];
    struct os_grabber *os;
};

struct vgrabber {
    struct grabber base;
};

/* The family's state of a board. */
struct standin_state {
    struct os_pci_bar *bar0;
    u32 dpc_count;
    u32 dpc_in_irq;
    u32 last_status;
};

/* Boards whose deinit hook ran (a board's last step before it is freed). */
extern int standin_deinit_count;

void standin_grabber_unregister(struct os_grabber *og);

#endif

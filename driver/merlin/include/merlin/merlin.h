/* The module record and the module frame: start, PCI probe and removal,
 * the final release of a board and the interrupt entry. */
#ifndef MERLIN_MERLIN_H
#define MERLIN_MERLIN_H

#include <linux/types.h>
#include <linux/fs.h>
#include <linux/pci.h>
#include <linux/rwsem.h>
#include <linux/interrupt.h>

struct board;
struct grabber;
struct os_board;

#define MERLIN_MINORS 256
#define MERLIN_VENDOR_ID 0x5555
#define MERLIN_BARS 0x11 /* BAR 0 and BAR 4 */

#define MERLIN_VERSION_MAJOR 3
#define MERLIN_VERSION_MINOR 31
#define MERLIN_VERSION_PATCH 1
#define MERLIN_VERSION_BUILD 0

struct merlin_module {
    int major;
    int node_number_offset;
    const char *name;
    struct class *class;
    struct rw_semaphore table_lock;
    struct file_operations fops;
    struct grabber **grabbers;
    struct board **boards;
    struct pci_driver pci_driver;
};

extern struct merlin_module g_mod;

int merlin_core_init(void);
void merlin_core_exit(void);
int linux_module_init(const char *name);
void linux_module_deinit(void);

int merlin_probe(struct pci_dev *pdev, const struct pci_device_id *id);
void merlin_remove(struct pci_dev *pdev);
void merlin_release(struct os_board *os);
int merlin_bus_info(struct os_board *os, char *buf, int size);
irqreturn_t merlin_irq(int irq, void *board);
void os_pci_queue_dpc(struct board *board);
void os_pci_grab_done(struct board *board, int status);

/* Module parameters read by the rest of the module. */
extern bool alsa_enable;
extern char *alsa_id;
extern int alsa_index;
extern unsigned int kslcom_audio_format_check_interval;
extern unsigned int kslcom_vgrab_flags;
extern unsigned int kslcom_vgrab_measure_interval;
extern unsigned int kslcom_vgrab_adapt_interval;

#endif

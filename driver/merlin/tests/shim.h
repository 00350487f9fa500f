/* Test-only accessors into the module's records (kernel-style, shim.c),
 * for the C++ tests; records appear as opaque pointers. */
#ifndef MERLIN_TEST_SHIM_H
#define MERLIN_TEST_SHIM_H

#if defined(__KERNEL__)
#include <linux/types.h>
#else
#include <stddef.h>
#include <stdint.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct board;
struct grabber;

struct board *mt_board_of(void *pdev);
uint32_t mt_board_product(struct board *board);
void mt_board_serial(struct board *board, char *buf, size_t size);
uint32_t mt_board_status(struct board *board);
int mt_board_refcount(struct board *board);
uint32_t mt_board_dpc_count(struct board *board);
int mt_board_dpc_in_irq(struct board *board);
int mt_board_bus_info(struct board *board, char *buf, int size);
/* The test family's trace of bring-up and tear-down steps, ';'-separated. */
void mt_family_trace(char *buf, size_t size);
void mt_family_trace_clear(void);
int mt_family_grabber_inits(void);
int mt_family_adc_resets(void);
/* The FPGA version the family read at bring-up. */
uint32_t mt_family_fpga_version(struct board *board);
/* PS/2 requests the test family's io took; the last one into last. */
int mt_family_ps2(uint8_t *last, size_t size);
/* The object a grabber's node side owns (a struct os_attached). */
void mt_grabber_set_attached(struct grabber *grabber, void *attached);
int mt_module_major(void);
/* The calling thread's task, as the module sees it (its current). */
const void *mt_current_task(void);

/* A board record with its operating-system side, outside any probe. */
struct board *mt_fake_board(void *pdev);
void mt_fake_board_free(struct board *board);
void mt_board_set_status(struct board *board, uint32_t status);
/* os_perform_io with a function that records whether it ran under the
 * board lock and returns 5. */
int mt_perform_io(struct board *board, uint32_t mask, int *ran_locked);

/* kfree, for what the module allocated for its callers. */
void mt_kfree(const void *p);

int mt_irqs_disabled(void);
int mt_pci_enable(void *pdev);
void mt_pci_disable(void *pdev);
void mt_pci_set_master(void *pdev, int on);

#ifdef __cplusplus
}
#endif

#endif

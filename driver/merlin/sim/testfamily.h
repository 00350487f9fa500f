/* The test family: the card-family layer for the test card until the real
 * families land (it defines the card models' descriptors). Kernel side. */
#ifndef TESTFAMILY_H
#define TESTFAMILY_H

#include <linux/types.h>
#include <merlin/adc.h>
#include <merlin/adv761x.h>
#include "testcard_regs.h"

struct os_pci_bar;
struct os_event;
struct os_gpio;
struct dma_memory;
struct spi_controller;
struct acodec_io;

/* The preamplifier of an audio input: its control port and its phantom
 * power switch. */
struct testfamily_preamp {
    struct os_gpio *lines[TC_GPIO_LINES];
    struct spi_controller *spi;
    struct acodec_io *io;
    u32 phantom;
};

struct testfamily_state {
    struct os_pci_bar *bar0;
    u32 dpc_count;
    u32 dpc_in_irq;
    u32 last_status;
    u32 fpga_version;
    u32 upgrade_total; /* bytes of the image an upgrade writes */
    /* Audio: a page-ready event per ring, the rings that raised one, the
     * HDMI receiver and the preamplifier. */
    struct os_event *audio_event[TC_AUDIO_INPUTS];
    u32 audio_pending;
    struct ADV761X receiver;
    struct testfamily_preamp preamp;
};

/* A video input's front-end words: its configuration and which of the
 * card's inputs it is. */
struct testfamily_front_end {
    struct adc_io_config config;
    u32 input;
};

/* Steps of tear-down and bring-up in the order they ran, ';'-separated. */
void testfamily_trace(const char *step);
void testfamily_trace_get(char *buf, size_t size);
void testfamily_trace_clear(void);
/* Hardware-init hooks of the video grabbers that have one, as run. */
extern int testfamily_grabber_inits;
/* Front-end resets (board_wakeup_grabbers). */
extern int testfamily_adc_resets;
/* PS/2 requests the board io took, and the last one. */
extern int testfamily_ps2_sends;
extern u8 testfamily_ps2_last[68];

#endif

/* Sound buffers. Only device buffers are kept: coherent DMA memory of the
 * card's (PCI) device. */
#ifndef _SOUND_MEMALLOC_H
#define _SOUND_MEMALLOC_H

#include <linux/types.h>

struct device;

struct snd_dma_device {
    int type;
    struct device *dev;
};

#define snd_dma_pci_data(pci) (&(pci)->dev)

#define SNDRV_DMA_TYPE_UNKNOWN 0
#define SNDRV_DMA_TYPE_CONTINUOUS 1
#define SNDRV_DMA_TYPE_DEV 2

struct snd_dma_buffer {
    struct snd_dma_device dev;
    unsigned char *area;
    dma_addr_t addr;
    size_t bytes;
    void *private_data;
};

int snd_dma_alloc_pages(int type, struct device *dev, size_t size, struct snd_dma_buffer *dmab);
void snd_dma_free_pages(struct snd_dma_buffer *dmab);

#endif

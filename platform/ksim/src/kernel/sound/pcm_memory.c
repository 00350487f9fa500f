/* PCM buffers: coherent DMA memory of the card's device, preallocated per
 * substream and handed to the runtime at hw_params. */
#include <linux/slab.h>
#include <linux/mm.h>
#include <linux/dma-mapping.h>
#include "sound.h"

/* Allocates and frees coherent DMA buffers and manages which one a PCM stream's runtime uses.
   Preallocation stores a buffer, or at least the memory type and device, in the substream's
   dma_buffer. snd_pcm_lib_malloc_pages later lends that buffer to the runtime, or allocates a
   separate one from the stored type and device when it is missing or too small. Preallocation must
   therefore come first, even with size 0. */
int snd_dma_alloc_pages(int type, struct device *dev, size_t size, struct snd_dma_buffer *dmab)
{
    if (!size || !dmab)
        return -ENXIO;
    dmab->dev.type = type;
    dmab->dev.dev = dev;
    dmab->bytes = 0;
    dmab->area = NULL;
    switch (type) {
    case SNDRV_DMA_TYPE_DEV:
        /* Whole pages of a power-of-two block, as the page allocator gives them. */
        dmab->area = dma_alloc_coherent(dev, PAGE_SIZE << get_order(size), &dmab->addr,
                                        GFP_KERNEL | __GFP_COMP | __GFP_NORETRY | __GFP_NOWARN);
        break;
    default:
        printk(KERN_ERR "snd-malloc: invalid device type %d\n", type);
        return -ENXIO;
    }
    if (!dmab->area)
        return -ENOMEM;
    /* Keeps the requested size, not the rounded one; the free path derives the same order from it.
       With 4 KiB pages, 20480 bytes takes an order 3 block of 32 KiB, and 20480 gives order 3
       again. */
    dmab->bytes = size;
    return 0;
}
EXPORT_SYMBOL(snd_dma_alloc_pages);

void snd_dma_free_pages(struct snd_dma_buffer *dmab)
{
    if (!dmab || !dmab->area)
        return;
    if (dmab->dev.type == SNDRV_DMA_TYPE_DEV)
        dma_free_coherent(dmab->dev.dev, PAGE_SIZE << get_order(dmab->bytes), dmab->area, dmab->addr);
    /* Makes a second call on the same descriptor return early. */
    dmab->area = NULL;
}
EXPORT_SYMBOL(snd_dma_free_pages);

/* A failed preallocation halves the size down to a page, then leaves the
 * substream without a buffer (hw_params allocates one then). */
static void preallocate(struct snd_pcm_substream *substream, int type, void *data, size_t size, size_t max)
{
    struct snd_dma_buffer *dmab = &substream->dma_buffer;
    dmab->dev.type = type;
    dmab->dev.dev = data;
    if (size > 0) {
        do {
            int err = snd_dma_alloc_pages(type, data, size, dmab);
            /* Only a lack of memory is worth a smaller try. From 64 KiB with 4 KiB pages the sizes
               run 64, 32, 16, 8 and 4 KiB; a first size below a page is still tried once. */
            if (err != -ENOMEM)
                break;
        } while ((size >>= 1) >= PAGE_SIZE);
        dmab->dev.type = type;
        dmab->dev.dev = data;
    }
    if (dmab->area && dmab->bytes > 0)
        substream->buffer_bytes_max = dmab->bytes;
    else
        dmab->bytes = 0;
    substream->dma_max = max;
}

/* Returns 0 even if some substreams got no buffer. */
int snd_pcm_lib_preallocate_pages_for_all(struct snd_pcm *pcm, int type, void *data, size_t size, size_t max)
{
    might_sleep();
    for (int stream = 0; stream < 2; stream++)
        for (struct snd_pcm_substream *s = pcm->streams[stream].substream; s; s = s->next)
            preallocate(s, type, data, size, max);
    return 0;
}
EXPORT_SYMBOL(snd_pcm_lib_preallocate_pages_for_all);

/* No runtime may still be using a preallocated buffer here, as its memory goes away. */
int snd_pcm_lib_preallocate_free_for_all(struct snd_pcm *pcm)
{
    for (int stream = 0; stream < 2; stream++)
        for (struct snd_pcm_substream *s = pcm->streams[stream].substream; s; s = s->next)
            if (s->dma_buffer.area)
                snd_dma_free_pages(&s->dma_buffer);
    return 0;
}
EXPORT_SYMBOL(snd_pcm_lib_preallocate_free_for_all);

/* 1 when the runtime got a new buffer, 0 when the one it has is big enough. */
int snd_pcm_lib_malloc_pages(struct snd_pcm_substream *substream, size_t size)
{
    struct snd_pcm_runtime *runtime;
    struct snd_dma_buffer *dmab;

    if (!substream || !substream->runtime)
        return -EINVAL;
    might_sleep();
    runtime = substream->runtime;
    if (substream->dma_buffer.dev.type == SNDRV_DMA_TYPE_UNKNOWN) {
        ksim_report("snd_pcm_lib_malloc_pages on %s, whose buffers were never preallocated", substream->pcm->id);
        return -EINVAL;
    }
    if (runtime->dma_buffer_p) {
        if (runtime->dma_buffer_p->bytes >= size) {
            runtime->dma_bytes = size;
            return 0;
        }
        /* The old buffer goes before the new one is obtained, so a failure below leaves the
           runtime with none. */
        snd_pcm_lib_free_pages(substream);
    }
    if (substream->dma_buffer.area && substream->dma_buffer.bytes >= size) {
        dmab = &substream->dma_buffer;
    } else {
        /* This descriptor belongs to the runtime until snd_pcm_lib_free_pages frees it together
           with its memory. */
        dmab = kzalloc(sizeof(*dmab), GFP_KERNEL);
        if (!dmab)
            return -ENOMEM;
        if (snd_dma_alloc_pages(substream->dma_buffer.dev.type, substream->dma_buffer.dev.dev, size, dmab) < 0) {
            kfree(dmab);
            return -ENOMEM;
        }
    }
    snd_pcm_set_runtime_buffer(substream, dmab);
    runtime->dma_bytes = size;
    return 1;
}
EXPORT_SYMBOL(snd_pcm_lib_malloc_pages);

int snd_pcm_lib_free_pages(struct snd_pcm_substream *substream)
{
    struct snd_pcm_runtime *runtime;

    if (!substream || !substream->runtime)
        return -EINVAL;
    runtime = substream->runtime;
    if (!runtime->dma_area)
        return 0;
    /* The address tells the two kinds apart: the substream's own buffer is only detached and stays
       for the next hw_params. */
    if (runtime->dma_buffer_p != &substream->dma_buffer) {
        snd_dma_free_pages(runtime->dma_buffer_p);
        kfree(runtime->dma_buffer_p);
    }
    snd_pcm_set_runtime_buffer(substream, NULL);
    return 0;
}
EXPORT_SYMBOL(snd_pcm_lib_free_pages);

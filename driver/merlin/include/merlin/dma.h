/* Memory references, DMA lists and DMA memory.
 *
 * A mem_ptr is an address with the methods of its kind of memory (user or
 * kernel), so one path copies to or DMA-maps either. A dma_list walks the
 * DMA chunks of a mapped buffer (pinned user pages, a kernel buffer or a
 * sub-range of another list); the card families' engines see only chunks.
 * A dma_memory block is a mapped kernel buffer of whole pages with each
 * page's bus address at hand. Directions: 1 to the device, 2 from the
 * device, 3 both. */
#ifndef MERLIN_DMA_H
#define MERLIN_DMA_H

#include <merlin/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct board;
struct dma_list;

struct mem_ops {
    unsigned long (*offset)(unsigned long address, u32 n);
    int (*copyin)(unsigned long source, void *destination, u32 n);
    int (*copyout)(const void *source, unsigned long destination, u32 n);
    struct dma_list *(*dma)(struct board *board, unsigned long address, u32 length, int direction);
};

/* Passed by value. */
struct mem_ptr {
    unsigned long address;
    const struct mem_ops *methods;
};

extern const struct mem_ops mem_user;
extern const struct mem_ops mem_kernel;

struct mem_ptr mem_ptr_user(const void __user *address);
struct mem_ptr mem_ptr_kernel(void *address);
struct mem_ptr mem_offset(struct mem_ptr ptr, u32 n);
int mem_copyin(struct mem_ptr ptr, void *destination, u32 n);
int mem_copyout(const void *source, struct mem_ptr ptr, u32 n);
struct dma_list *mem_dma(struct board *board, struct mem_ptr ptr, u32 length, int direction);

#define DMA_DIR_TO_DEVICE 1
#define DMA_DIR_FROM_DEVICE 2
#define DMA_DIR_BOTH 3

struct dma_chunk {
    u64 bus;
    u32 length;
    u64 kaddr;
};

struct dma_proc {
    int (*map)(struct dma_list *list);
    void (*reset)(struct dma_list *list);
    int (*next)(struct dma_list *list, struct dma_chunk *chunk);
    void (*free)(struct dma_list *list);
    /* Hand what the device wrote to the CPU, and what the CPU wrote to the
     * device, while the list stays mapped. */
    void (*sync_for_cpu)(struct dma_list *list);
    void (*sync_for_device)(struct dma_list *list);
};

/* Every kind begins with these. */
struct dma_list {
    const struct dma_proc *proc;
    u32 count;
};

extern const struct dma_proc udma_proc;
extern const struct dma_proc kdma_proc;
extern const struct dma_proc sdma_proc;

struct dma_list *os_dma_user(struct board *board, unsigned long address, u32 length, int direction);
struct dma_list *os_dma_kernel(struct board *board, void *address, u32 length, int direction);
struct dma_list *dma_subbuf(struct dma_list *list, u32 first, u32 count);
u64 dma_buffer_kaddr(struct dma_list *list, u32 *length, int *contiguous);

/* The list operations; a null list is ignored (next gives 0). */
int dma_list_map(struct dma_list *list);
void dma_list_reset(struct dma_list *list);
int dma_list_next(struct dma_list *list, struct dma_chunk *chunk);
void dma_list_free(struct dma_list *list);
void dma_list_sync_for_cpu(struct dma_list *list);
void dma_list_sync_for_device(struct dma_list *list);

struct dma_memory {
    struct dma_list *list;
    void *buffer;
    u64 bus[];
};

/* A frame's list on the stack of its reader: the caller's whole pages
 * (under, may be NULL), then once a tail entry of the first page of a
 * block of the driver's (the frame's last part, copied out afterwards). */
struct dma_tail_list {
    struct dma_list head;
    struct dma_list *under;
    struct dma_memory *tail;
    u32 tail_length; /* 0: no tail entry */
    u32 state;
};
void dma_tail_list_init(struct dma_tail_list *list, struct dma_list *under, struct dma_memory *tail,
                        u32 tail_length);

struct dma_memory *dma_memory_alloc(struct board *board, u32 pages, int direction);
void dma_memory_free(struct dma_memory *block);
/* Before the CPU reads what the device wrote / before the device reads
 * what the CPU wrote. */
void dma_memory_sync_for_cpu(struct dma_memory *block);
void dma_memory_sync_for_device(struct dma_memory *block);

#ifdef __cplusplus
}
#endif

#endif

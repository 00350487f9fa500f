/* The board io: the card family's transport for everything that crosses
 * the card's bus interface, reached through one constant operation table
 * and the dispatch functions here, which find the io from a grabber (its
 * board's), supply the default of an absent operation and normalise the
 * errors of image reads. */
#ifndef MERLIN_GRAB_IO_H
#define MERLIN_GRAB_IO_H

#include <merlin/types.h>
#include <merlin/dma.h>
#include <merlin/grab_buf.h>

#ifdef __cplusplus
extern "C" {
#endif

struct board;
struct grabber;
struct vgrabber;
struct vga_params;
struct grab_io;
struct grab_io_waiter;

#define GRAB_IO_KIND 2
/* The flags are separate bits of one word in the operation table and combine by OR: DMA buffers
   plus the FPGA check gives 0x3. A test must mask the bit it wants, not compare the whole word. */
#define GRAB_IO_FLAG_DMA_BUFFERS 0x1u /* buffers the card writes must be DMA-capable page memory */
#define GRAB_IO_FLAG_FPGA_HEALTH 0x2u /* the driver may check the FPGA and reload it */
#define GRAB_IO_FLAG_SYNTHETIC 0x4u   /* the synthetic image source */

/* Both operations receive the base record, so an implementation that needs state of its own embeds
   struct grab_io_waiter and gets back to its record from that pointer. Freeing goes through the
   table because the allocation belongs to whoever made the waiter. */
struct grab_io_waiter_ops {
    int (*wait)(struct grab_io_waiter *waiter, int timeout_ms);
    void (*free)(struct grab_io_waiter *waiter);
};

struct grab_io_waiter {
    const struct grab_io_waiter_ops *ops;
};

/* The context pointer is the one given to the read call. The lines are reference-counted, so a
   callback that keeps them after returning needs its own reference from lines_buf_retain. */
typedef void (*grab_io_progress_fn)(void *context, struct lines_buf *lines);

/* One constant table can serve several ios, so state of a single card belongs in the io record and
   not here. Slots may be left NULL where the dispatch function has a default. */
struct grab_io_type {
    const char *name;
    u32 kind;
    u32 flags;
    /* The slot is named through a macro, so initialisers and callers must spell it with the same
       macro. */
    void (*MERLIN_DELETE_SLOT)(struct grab_io *io);
    void (*cleanup)(struct grab_io *io);
    int (*can_grab_frame)(struct grabber *grabber, void *arg);
    u32 (*max_transfer_speed)(struct grab_io *io);
    u32 (*max_transfer_size)(struct grab_io *io);
    u32 (*align)(struct grab_io *io);
    int (*image_reset)(struct vgrabber *grabber);
    /* Starting a wait is separate from sleeping in it: this hands back a waiter, whose own wait
       operation takes a second timeout. */
    struct grab_io_waiter *(*image_wait_start)(struct vgrabber *grabber, int timeout_ms);
    int (*read_image_lines)(struct vgrabber *grabber, struct vga_params *params, u32 format,
                            grab_io_progress_fn progress, void *context, struct lines_buf *lines);
    int (*read_image_kernel)(struct vgrabber *grabber, struct vga_params *params, u32 format, void *buffer, u32 size);
    /* The destination is a user address, so it must be filled through a user copy such as
       os_copyout and never dereferenced directly. */
    int (*read_image_user)(struct vgrabber *grabber, struct vga_params *params, u32 format, void __user *buffer,
                           u32 size);
    /* One slot serves both directions, chosen by read, which is why buffer is not const even for a
       write. */
    int (*i2c_access)(struct grab_io *io, u8 device, u8 reg, u8 *buffer, u32 count, int read);
    /* The address is signed 16-bit: offsets up to 32767 stay positive, while 0x8000 arrives as
       -32768. */
    int (*eeprom_access)(struct grab_io *io, s16 address, int area, u8 *buffer, u32 length, int read);
    int (*fpga_autoload)(struct grab_io *io);
    int (*fpga_prog_start)(struct grab_io *io, u32 image_size);
    int (*fpga_prog_pkt)(struct grab_io *io, const u8 *buffer, u32 bytes, u32 bits);
    int (*fpga_prog_end)(struct grab_io *io);
    int (*fpga_reset_capture)(struct grab_io *io);
    int (*sendps2)(struct grab_io *io, const void *request);
    int (*set_outputs)(struct grab_io *io, u32 selector, u32 value);
    /* No length accompanies rect, so the caller must provide room for every value the
       implementation stores. */
    int (*get_grab_rect)(struct vgrabber *grabber, u32 *rect, u32 format);
    s64 (*get_timestamp)(struct grabber *grabber, void *arg);
    int (*audio_reset)(struct grabber *grabber, int active, void *arg);
    int (*audio_pages_ready)(struct grabber *grabber, void *arg);
    struct grab_io_waiter *(*audio_wait_start)(struct grabber *grabber, int timeout_ms, void *arg);
    int (*read_audio)(struct grabber *grabber, struct dma_list *list, void *arg);
};

/* Every io kind begins with these. */
struct grab_io {
    /* Since these fields come first, a pointer to a specific io also serves as a pointer to this
       base, and a slot can convert it back. */
    const struct grab_io_type *type;
    struct board *board;
};

/* ---- dispatch from a grabber (its board's io) */
int grab_io_can_grab_frame(struct grabber *grabber, void *arg);
/* The 64-bit result does not match grabber_io_fn, so running this through grabber_perform_io needs
   a small wrapper, unlike grab_io_can_grab_frame, whose signature fits. */
s64 grab_io_get_timestamp(struct grabber *grabber, void *arg);
int grab_io_get_grab_rect(struct vgrabber *grabber, u32 *rect, u32 format);
int grab_io_image_reset(struct vgrabber *grabber);
struct grab_io_waiter *grab_io_image_wait_start(struct vgrabber *grabber, int timeout_ms);
/* Gives a plain result instead of a waiter, so the caller has nothing to free afterwards. */
int grab_io_image_wait(struct vgrabber *grabber, int timeout_ms);
struct grab_io_waiter *grab_io_audio_wait_start(struct grabber *grabber, int timeout_ms, void *arg);
int grab_io_audio_wait(struct grabber *grabber, int timeout_ms, void *arg);
int grab_io_audio_reset(struct grabber *grabber, int active, void *arg);
int grab_io_audio_pages_ready(struct grabber *grabber, void *arg);
int grab_io_audio_read(struct grabber *grabber, struct dma_list *list, void *arg);
int grab_io_read_image_lines(struct vgrabber *grabber, struct vga_params *params, u32 format,
                             grab_io_progress_fn progress, void *context, struct lines_buf *lines);
int grab_io_read_image_kernel(struct vgrabber *grabber, struct vga_params *params, u32 format, void *buffer, u32 size);
int grab_io_read_image_user(struct vgrabber *grabber, struct vga_params *params, u32 format, void __user *buffer,
                            u32 size);

/* ---- dispatch on an io, with each slot's default */
void grab_io_delete(struct grab_io *io);
/* This is the per-open clean-up, which grabber_cleanup runs under the board lock; the io stays in
   use after it, whereas grab_io_delete ends its life. */
void grab_io_cleanup(struct grab_io *io);
u32 grab_io_max_transfer_size(struct grab_io *io);
u32 grab_io_align(struct grab_io *io);
int grab_io_eeprom_access(struct grab_io *io, s16 address, int area, u8 *buffer, u32 length, int read);
int grab_io_fpga_autoload(struct grab_io *io);
int grab_io_fpga_reset_capture(struct grab_io *io);
int grab_io_sendps2(struct grab_io *io, const void *request);
int grab_io_set_outputs(struct grab_io *io, u32 selector, u32 value);

/* ---- the default io and the default reads */
struct grab_io *grab_io_default_create(struct board *board, const struct grab_io_type *type);
/* Has the signature of the table's delete slot, so a type can name it there directly. */
void grab_io_default_delete(struct grab_io *io);
int grab_io_default_read_image_kernel(struct vgrabber *grabber, struct vga_params *params, u32 format, void *buffer,
                                      u32 size);
/* Takes a mem_ptr where the read slots take a kernel or a user pointer, so it cannot be put in
   either slot itself. */
int grab_io_default_read_image(struct vgrabber *grabber, struct vga_params *params, u32 format,
                               struct mem_ptr destination, u32 size);
int grab_io_default_read_image_user(struct vgrabber *grabber, struct vga_params *params, u32 format,
                                    void __user *buffer, u32 size);
int grab_io_default_fpga_reset_capture(struct grab_io *io);

#ifdef __cplusplus
}
#endif

#endif

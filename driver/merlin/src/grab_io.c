/* Dispatch to the board io, the defaults of absent operations, the error
 * recovery of image reads, the default io object and the default reads
 * built on line-by-line delivery. */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <merlin/grab_io.h>
#include <merlin/grabber.h>
#include <merlin/vgrabber.h>
#include <merlin/grab_protocol.h>
#include <merlin/board.h>
#include <merlin/fpga.h>
#include <merlin/os.h>

/* Calls come in by grabber or by io, look up the board's operation table and run the matching
   entry, or give a fixed answer when the io or the entry is absent. The image reads share
   grabber->reset_mark, which keeps a failure that passes through nested reads from resetting the
   image engine twice. Two default reads sit on top of grab_io_read_image_lines: the kernel one
   copies lines as they arrive, through a progress callback under the protocol's spinlock, the
   other copies them after the line read has returned. */
#define DEFAULT_WAIT_MS 500
#define DEFAULT_TRANSFER_SIZE 4096
#define FPGA_REG_CAPTURE 0xC1

static struct grab_io *io_of(struct grabber *grabber)
{
    /* A missing grabber, board or io all end in NULL, so the dispatchers below need only one test. */
    return grabber && grabber->board ? grabber->board->io : NULL;
}

static const struct grab_io_type *type_of(struct grabber *grabber)
{
    struct grab_io *io = io_of(grabber);
    return io ? io->type : NULL;
}

/* ---- dispatch from a grabber */

int grab_io_can_grab_frame(struct grabber *grabber, void *arg)
{
    struct grab_io *io = io_of(grabber);
    /* An unusable board refuses before its io is asked; a usable one without the operation counts
       as ready. */
    if (!io || !io->board || (io->board->status & BOARD_STATUS_UNUSABLE))
        return 0;
    if (!io->type->can_grab_frame)
        return 1;
    return io->type->can_grab_frame(grabber, arg) != 0;
}

s64 grab_io_get_timestamp(struct grabber *grabber, void *arg)
{
    const struct grab_io_type *t = type_of(grabber);
    return t && t->get_timestamp ? t->get_timestamp(grabber, arg) : os_get_time();
}

int grab_io_get_grab_rect(struct vgrabber *grabber, u32 *rect, u32 format)
{
    const struct grab_io_type *t = type_of(&grabber->base);
    /* Zero means no answer: grab_protocol_check_buf_size then works the byte count out from the
       picture's size and format. */
    return t && t->get_grab_rect ? t->get_grab_rect(grabber, rect, format) : 0;
}

int grab_io_image_reset(struct vgrabber *grabber)
{
    const struct grab_io_type *t = type_of(&grabber->base);
    return t && t->image_reset ? t->image_reset(grabber) : 0;
}

struct grab_io_waiter *grab_io_image_wait_start(struct vgrabber *grabber, int timeout_ms)
{
    const struct grab_io_type *t = type_of(&grabber->base);
    return t && t->image_wait_start ? t->image_wait_start(grabber, timeout_ms) : NULL;
}

/* One wait, then the waiter goes. */
static int wait_once(struct grab_io_waiter *waiter, int timeout_ms)
{
    int rc;
    /* No waiter, whether the operation is absent or could not start, is reported like a wait that
       ran out. */
    if (!waiter)
        return -ETIMEDOUT;
    rc = waiter->ops->wait(waiter, timeout_ms);
    waiter->ops->free(waiter);
    return rc;
}

int grab_io_image_wait(struct vgrabber *grabber, int timeout_ms)
{
    /* Zero asks for the default of 500 ms, not for a poll. The replaced value goes both to the
       start and to the wait. */
    if (timeout_ms == 0)
        timeout_ms = DEFAULT_WAIT_MS;
    return wait_once(grab_io_image_wait_start(grabber, timeout_ms), timeout_ms);
}

struct grab_io_waiter *grab_io_audio_wait_start(struct grabber *grabber, int timeout_ms, void *arg)
{
    const struct grab_io_type *t = type_of(grabber);
    return t && t->audio_wait_start ? t->audio_wait_start(grabber, timeout_ms, arg) : NULL;
}

int grab_io_audio_wait(struct grabber *grabber, int timeout_ms, void *arg)
{
    if (timeout_ms == 0)
        timeout_ms = DEFAULT_WAIT_MS;
    return wait_once(grab_io_audio_wait_start(grabber, timeout_ms, arg), timeout_ms);
}

int grab_io_audio_reset(struct grabber *grabber, int active, void *arg)
{
    const struct grab_io_type *t = type_of(grabber);
    /* Unlike the image reset, which answers 0 when absent, the audio operations fail with -EINVAL. */
    return t && t->audio_reset ? t->audio_reset(grabber, active, arg) : -EINVAL;
}

int grab_io_audio_pages_ready(struct grabber *grabber, void *arg)
{
    const struct grab_io_type *t = type_of(grabber);
    return t && t->audio_pages_ready ? t->audio_pages_ready(grabber, arg) : -EINVAL;
}

int grab_io_audio_read(struct grabber *grabber, struct dma_list *list, void *arg)
{
    const struct grab_io_type *t = type_of(grabber);
    return t && t->read_audio ? t->read_audio(grabber, list, arg) : -EINVAL;
}

/* Errors that say nothing about the image engine's state. */
static int leaves_engine_alone(int rc)
{
    /* For these codes read_done passes the error on and skips the reset. */
    return rc == -ENODEV || rc == -EINVAL || rc == -ENXIO || rc == -ENOMEDIUM || rc == -EAGAIN;
}

/* An image read's error resets the engine once per chain of nested reads. */
static int read_done(struct vgrabber *grabber, int rc)
{
    /* Example: a kernel read built on the line read fails inside with -EIO. The inner call sets
       the mark and resets; the outer call finds the mark set and only returns the error. */
    if (rc >= 0 || grabber->reset_mark || leaves_engine_alone(rc))
        return rc;
    grabber->reset_mark = 1;
    grab_io_image_reset(grabber);
    return rc;
}

int grab_io_read_image_lines(struct vgrabber *grabber, struct vga_params *params, u32 format,
                             grab_io_progress_fn progress, void *context, struct lines_buf *lines)
{
    const struct grab_io_type *t = type_of(&grabber->base);
    int rc;
    /* Cleared on entry, so a mark left by an earlier failed read cannot suppress this read's
       reset. A nested read clears it again, which is harmless because the outer read has not
       failed yet. */
    grabber->reset_mark = 0;
    rc = t && t->read_image_lines ? t->read_image_lines(grabber, params, format, progress, context, lines)
                                  : -EINVAL;
    return read_done(grabber, rc);
}

int grab_io_read_image_kernel(struct vgrabber *grabber, struct vga_params *params, u32 format, void *buffer, u32 size)
{
    const struct grab_io_type *t = type_of(&grabber->base);
    int rc;
    grabber->reset_mark = 0;
    rc = t && t->read_image_kernel ? t->read_image_kernel(grabber, params, format, buffer, size) : -EINVAL;
    return read_done(grabber, rc);
}

int grab_io_read_image_user(struct vgrabber *grabber, struct vga_params *params, u32 format, void __user *buffer,
                            u32 size)
{
    const struct grab_io_type *t = type_of(&grabber->base);
    int rc;
    grabber->reset_mark = 0;
    rc = t && t->read_image_user ? t->read_image_user(grabber, params, format, buffer, size) : -EINVAL;
    return read_done(grabber, rc);
}

/* ---- dispatch on an io */

void grab_io_delete(struct grab_io *io)
{
    if (io && io->type->MERLIN_DELETE_SLOT)
        io->type->MERLIN_DELETE_SLOT(io);
}

void grab_io_cleanup(struct grab_io *io)
{
    if (io && io->type->cleanup)
        io->type->cleanup(io);
}

u32 grab_io_max_transfer_size(struct grab_io *io)
{
    /* Also the answer for a NULL io, which fast_protocol_bufsize passes when the grabber has no
       board. */
    return io && io->type->max_transfer_size ? io->type->max_transfer_size(io) : DEFAULT_TRANSFER_SIZE;
}

u32 grab_io_align(struct grab_io *io)
{
    /* Zero means no demand on the address; direct_ok then accepts every buffer. */
    return io && io->type->align ? io->type->align(io) : 0;
}

int grab_io_eeprom_access(struct grab_io *io, s16 address, int area, u8 *buffer, u32 length, int read)
{
    return io && io->type->eeprom_access ? io->type->eeprom_access(io, address, area, buffer, length, read) : -EINVAL;
}

int grab_io_fpga_autoload(struct grab_io *io)
{
    return io && io->type->fpga_autoload ? io->type->fpga_autoload(io) : 0;
}

int grab_io_fpga_reset_capture(struct grab_io *io)
{
    return io && io->type->fpga_reset_capture ? io->type->fpga_reset_capture(io) : 0;
}

int grab_io_sendps2(struct grab_io *io, const void *request)
{
    return io && io->type->sendps2 ? io->type->sendps2(io, request) : -EINVAL;
}

int grab_io_set_outputs(struct grab_io *io, u32 selector, u32 value)
{
    return io && io->type->set_outputs ? io->type->set_outputs(io, selector, value) : -EINVAL;
}

/* ---- the default io */

struct grab_io *grab_io_default_create(struct board *board, const struct grab_io_type *type)
{
    struct grab_io *io;
    if (!board || !type)
        return NULL;
    io = kzalloc(sizeof(*io), GFP_KERNEL);
    if (!io)
        return NULL;
    io->type = type;
    io->board = board;
    return io;
}

void grab_io_default_delete(struct grab_io *io)
{
    kfree(io);
}

/* ---- default reads */

struct copy_state {
    struct os_spinlock *lock;
    /* Index of the next line not yet claimed; together with written it changes only under the
       lock. */
    s32 next;
    u32 written;
    u32 capacity;
    u8 *destination;
};

/* May run in the io's completion path (interrupt context): the counters
 * are taken under the spinlock, the copies made outside it. */
static void copy_lines(void *context, struct lines_buf *lines)
{
    struct copy_state *s = context;

    os_spinlock_lock(s->lock);
    while (s->next < lines->filled) {
        /* Claiming the line and its destination range before unlocking gives concurrent runs
           separate lines and separate ranges. filled is read again under the lock on each pass, so
           lines that arrive during a copy are picked up too. */
        struct lines_buf_entry *e = lines->entries[s->next];
        /* written never exceeds capacity, so the subtraction cannot wrap. With capacity 10000 and
           lines of 4000 bytes, the copies are 4000, 4000, 2000 and then 0. */
        u32 at = s->written, n = min(s->capacity - s->written, e->length);
        s->written += n;
        s->next++;
        os_spinlock_unlock(s->lock);
        memcpy(s->destination + at, e->data, n);
        os_spinlock_lock(s->lock);
    }
    os_spinlock_unlock(s->lock);
}

int grab_io_default_read_image_kernel(struct vgrabber *grabber, struct vga_params *params, u32 format, void *buffer,
                                      u32 size)
{
    struct copy_state s = {
        .lock = grabber->protocol ? grabber->protocol->spinlock : NULL,
        .capacity = size,
        .destination = buffer,
    };
    int rc;
    /* The protocol's lock guards the copy state; without one there is nothing to share it with. */
    if (!s.lock)
        return -EINVAL;
    /* The state lives on this stack frame, so the callback must not run once this call has
       returned. */
    rc = grab_io_read_image_lines(grabber, params, format, copy_lines, &s, NULL);
    /* The line read's positive result only signals success; the caller gets the bytes claimed for
       the buffer, at most size. */
    return rc <= 0 ? rc : (int)s.written;
}

int grab_io_default_read_image(struct vgrabber *grabber, struct vga_params *params, u32 format,
                               struct mem_ptr destination, u32 size)
{
    struct lines_buf lines = { 0 };
    u32 remaining = size;
    /* No callback here: the entries are walked after the read, so they must still be valid then.
       Copying outside the completion path lets the destination be user memory. */
    int rc = grab_io_read_image_lines(grabber, params, format, NULL, NULL, &lines);

    if (rc <= 0)
        return rc;
    /* Stops at the last filled line or when the destination is full, whichever is first. A failed
       copy returns its error, although earlier lines may already have been written. */
    for (s32 i = 0; i < lines.filled && remaining; i++) {
        struct lines_buf_entry *e = lines.entries[i];
        u32 n = min(e->length, remaining);
        int err = mem_copyout(e->data, destination, n);
        if (err)
            return err;
        destination = mem_offset(destination, n);
        remaining -= n;
    }
    return (int)(size - remaining);
}

int grab_io_default_read_image_user(struct vgrabber *grabber, struct vga_params *params, u32 format,
                                    void __user *buffer, u32 size)
{
    return grab_io_default_read_image(grabber, params, format, mem_ptr_user(buffer), size);
}

/* Gives bit 0 of the capture register a low-to-high edge and leaves the other bits as read. From
   0x05 it writes 0x04, then 0x05; from 0x04 it only writes 0x05. */
int grab_io_default_fpga_reset_capture(struct grab_io *io)
{
    struct board *board = io ? io->board : NULL;
    int v, rc = 0;

    if (!board_fpga(board))
        return -EFAULT;
    v = fpga_readb(board, FPGA_REG_CAPTURE);
    /* A failure in the clearing half is remembered but does not stop the setting half; it is
       returned only if the second half succeeds. */
    if (v < 0)
        rc = v;
    else if (v & 1)
        rc = fpga_writeb(board, FPGA_REG_CAPTURE, (u8)(v & ~1));
    v = fpga_readb(board, FPGA_REG_CAPTURE);
    if (v < 0)
        return v;
    v = fpga_writeb(board, FPGA_REG_CAPTURE, (u8)(v | 1));
    if (v < 0)
        return v;
    return rc;
}

/* The FPGA object, its locked register access and the download of an
 * image through the board io, 512 decompressed bytes at a time from one
 * reused DMA-capable buffer. */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>
#include <linux/mm.h>
#include <linux/string.h>
#include <merlin/fpga.h>
#include <merlin/grab_io.h>
#include <merlin/board.h>
#include <merlin/os.h>
#include <merlin/log.h>

/* Puts a board's FPGA behind an object with replaceable access and scaler hooks, and loads images
   into it. Register calls are packed into one request record, checked, and run by
   board_perform_io, which leads them to the matching hook of the access type. Scaler calls go
   straight to the optional scaler hooks and do nothing where a hook is absent. A download runs
   start, packets and end on the board io in that order, with a decompressor of its own for each
   segment, and kslcom_fpga_download then marks the FPGA object as loaded. */
#define FPGA_PACKET 512

enum fpga_op { FPGA_READB, FPGA_READ, FPGA_WRITEB, FPGA_WRITE };

/* One register request, carried through the single argument pointer of board_perform_io. Which
   fields count depends on op: in and count for a block read, out and count for a block write,
   value for a byte write. It lives on the caller's stack, so the call has to finish before the
   caller returns. */
struct fpga_call {
    enum fpga_op op;
    u32 reg;
    u8 *in;
    const u8 *out;
    u32 count;
    u8 value;
};

/* ---- the object */

static void fpga_default_free(struct fpga *fpga)
{
    kfree(fpga);
}

/* Takes over access and scaler from the moment of the call: on failure both are released through
   their own free hooks, so callers can nest the create calls without checking them. A null access
   is treated as an earlier step that failed. The firmware pointer is only borrowed, and
   fpga_delete leaves it alone. */
struct fpga *fpga_default_create2(const struct fpga_firmware *firmware, u32 clock_hz, struct fpga_access *access,
                                  struct fpga_scaler *scaler)
{
    struct fpga *fpga;

    if (!access) {
        if (scaler && scaler->free)
            scaler->free(scaler);
        return NULL;
    }
    fpga = kzalloc(sizeof(*fpga), GFP_KERNEL);
    if (!fpga) {
        if (access->free)
            access->free(access);
        if (scaler && scaler->free)
            scaler->free(scaler);
        return NULL;
    }
    fpga->access = access;
    fpga->scaler = scaler;
    fpga->free = fpga_default_free;
    fpga->firmware = firmware;
    fpga->clock_hz = clock_hz;
    fpga->loaded = 0;
    return fpga;
}

struct fpga *fpga_default_create(const struct fpga_firmware *firmware, u32 clock_hz, struct fpga_access *access)
{
    return fpga_default_create2(firmware, clock_hz, access, NULL);
}

static void access_free(struct fpga_access *access)
{
    kfree(access);
}

struct fpga_access *fpga_access_simple_create(const struct fpga_access_type *type)
{
    struct fpga_access *access;
    if (!type)
        return NULL;
    access = kzalloc(sizeof(*access), GFP_KERNEL);
    if (!access)
        return NULL;
    access->type = type;
    access->free = access_free;
    return access;
}

static void scaler_free(struct fpga_scaler *scaler)
{
    kfree(scaler);
}

struct fpga_scaler *fpga_scaler_simple_create(const struct fpga_scaler_type *type)
{
    struct fpga_scaler *scaler;
    if (!type)
        return NULL;
    scaler = kzalloc(sizeof(*scaler), GFP_KERNEL);
    if (!scaler)
        return NULL;
    scaler->type = type;
    scaler->free = scaler_free;
    return scaler;
}

/* A non-null result also proves that board, board->fpga and its scaler exist, which is why the
   callers below dereference them unchecked. */
static const struct fpga_scaler_type *scaler_type(struct board *board)
{
    struct fpga_scaler *s = board && board->fpga ? board->fpga->scaler : NULL;
    return s ? s->type : NULL;
}

int fpga_scaler_adjust_mode(struct board *board, struct vgrabber *grabber, struct fpga_scaler_mode *mode)
{
    const struct fpga_scaler_type *t = scaler_type(board);
    return t && t->adjust_mode ? t->adjust_mode(board->fpga->scaler, grabber, mode) : 0;
}

void fpga_scaler_update_params(struct board *board, struct vgrabber *grabber, u32 flags, struct vga_params *params)
{
    const struct fpga_scaler_type *t = scaler_type(board);
    if (t && t->update_params)
        t->update_params(board->fpga->scaler, grabber, flags, params);
}

int fpga_scaler_io_setparameters(struct board *board, const void *record)
{
    const struct fpga_scaler_type *t = scaler_type(board);
    return t && t->io_setparameters ? t->io_setparameters(board->fpga->scaler, board, record) : 0;
}

void fpga_delete(struct fpga *fpga)
{
    if (!fpga)
        return;
    if (fpga->access && fpga->access->free)
        fpga->access->free(fpga->access);
    if (fpga->scaler && fpga->scaler->free)
        fpga->scaler->free(fpga->scaler);
    /* The object's own hook goes last because access and scaler are reached through it. */
    fpga->free(fpga);
}

/* ---- register access */

static int fpga_io(struct board *board, void *arg)
{
    struct fpga_call *c = arg;
    struct fpga *fpga = board->fpga;
    const struct fpga_access_type *t = fpga->access->type;

    /* A missing hook answers -EINVAL, so an access type may fill in just the operations it
       supports. */
    switch (c->op) {
    case FPGA_READB:
        return t->readb ? t->readb(fpga, board, c->reg) : -EINVAL;
    case FPGA_READ:
        return t->read ? t->read(fpga, board, c->reg, c->in, c->count) : -EINVAL;
    case FPGA_WRITEB:
        return t->writeb ? t->writeb(fpga, board, c->reg, c->value) : -EINVAL;
    case FPGA_WRITE:
        return t->write ? t->write(fpga, board, c->reg, c->out, c->count) : -EINVAL;
    }
    return -EINVAL;
}

/* Refused before the lock is taken. */
static int fpga_call(struct board *board, struct fpga_call *c)
{
    /* fpga_io follows this chain of pointers without testing it, so each link is tested here. */
    if (!board || !board->fpga || !board->fpga->access || !board->fpga->access->type)
        return -EINVAL;
    return board_perform_io(fpga_io, board, c);
}

int fpga_readb(struct board *board, u32 reg)
{
    struct fpga_call c = { .op = FPGA_READB, .reg = reg };
    return fpga_call(board, &c);
}

int fpga_read(struct board *board, u32 reg, u8 *buffer, u32 count)
{
    struct fpga_call c = { .op = FPGA_READ, .reg = reg, .in = buffer, .count = count };
    return fpga_call(board, &c);
}

int fpga_writeb(struct board *board, u32 reg, u8 value)
{
    struct fpga_call c = { .op = FPGA_WRITEB, .reg = reg, .value = value };
    return fpga_call(board, &c);
}

int fpga_write(struct board *board, u32 reg, const u8 *buffer, u32 count)
{
    struct fpga_call c = { .op = FPGA_WRITE, .reg = reg, .out = buffer, .count = count };
    return fpga_call(board, &c);
}

/* ---- images */

static void free_any(const void *p)
{
    /* Image data may come from either allocator, as fpga_firmware_alloc falls back to vmalloc, and
       each needs its matching free. */
    if (is_vmalloc_addr(p))
        vfree(p);
    else
        kfree(p);
}

/* Wraps a private copy of data as an image of one segment, to be freed with fpga_firmware_free.
   Null data is accepted only with size 0. */
struct fpga_firmware *fpga_firmware_alloc(const void *data, u32 size, u32 kind)
{
    struct fpga_firmware *image;
    u8 *copy;

    /* The bit count is held in 32 bits: above 536870911 bytes, size * 8 would overflow. */
    if ((!data && size) || size > U32_MAX / 8)
        return NULL;
    image = kzalloc(sizeof(*image), GFP_KERNEL);
    if (!image)
        return NULL;
    image->segments = kzalloc(sizeof(*image->segments), GFP_KERNEL);
    /* At least one byte is requested, so an empty image still gets a real pointer that the null
       test below can judge. */
    copy = kmalloc(size ? size : 1, GFP_KERNEL | __GFP_NOWARN);
    if (!copy)
        copy = vmalloc(size ? size : 1);
    if (!image->segments || !copy) {
        if (copy)
            free_any(copy);
        kfree(image->segments);
        kfree(image);
        return NULL;
    }
    if (size)
        memcpy(copy, data, size);
    image->segments[0].bits = size * 8;
    image->segments[0].data = copy;
    image->segments[0].stored_size = size;
    image->segments[0].compression = kind;
    image->segment_count = 1;
    image->bits_per_byte = 8;
    image->image_size = 0;
    return image;
}

void fpga_firmware_free(struct fpga_firmware *image)
{
    if (!image)
        return;
    for (u32 i = 0; i < image->segment_count; i++)
        if (image->segments[i].data)
            free_any(image->segments[i].data);
    kfree(image->segments);
    kfree(image);
}

/* ---- download */

static int send_segment(struct grab_io *io, const struct fpga_firmware *image, u32 index, u8 *buffer,
                        struct decompressor *d)
{
    const struct grab_io_type *t = io->type;
    const u32 bits = image->segments[index].bits, unit = image->bits_per_byte;
    /* Counts decompressed bytes, each standing for unit bits; it is 64 bits wide so that the
       products with unit do not wrap. */
    u64 sent = 0;

    if (!bits)
        return 0;
    do {
        u32 bytes, bitcount;
        int n = decompress_next(d, buffer, FPGA_PACKET), rc;

        if (n < 0) {
            kslcom_log(3, "kslcom_fpga_send_seg[%d]: decompression error\n", (int)index);
            return n;
        }
        if (n == 0)
            break; /* a stream shorter than its declared size ends the segment */
        /* The last packet is cut to the declared size. With bits at 4100 and unit at 8, the first
           512 bytes cover 4096 bits; a second packet of 512 then has remaining = 4, so bytes is (4
           + 7) / 8 = 1 and bitcount is 4. */
        if ((sent + (u32)n) * unit > bits) {
            u32 remaining = (u32)(bits - unit * sent);
            bytes = (remaining + unit - 1) / unit;
            bitcount = remaining;
        } else {
            bytes = (u32)n;
            bitcount = (u32)n * unit;
        }
        rc = t->fpga_prog_pkt ? t->fpga_prog_pkt(io, buffer, bytes, bitcount) : -EINVAL;
        /* The io has to take the whole packet: a short count is turned into -EIO, a negative
           result is passed on. */
        if (rc != (int)bytes) {
            kslcom_log(3, "kslcom_fpga_send_seg[%d] result=%d bytecnt=%d send=(%d,%d)\n", (int)index, rc, (int)sent,
                       (int)bytes, (int)bitcount);
            return rc < 0 ? rc : -EIO;
        }
        sent += bytes;
    } while (sent * unit < bits);
    return 0;
}

int kslcom_grab_io_fpga_download(struct grab_io *io, const struct fpga_firmware *image)
{
    const struct grab_io_type *t;
    int rc, err = 0;
    u8 *buffer;

    if (!image || !io || !io->type->fpga_prog_start)
        return -EINVAL;
    t = io->type;
    /* Bits per byte divide the segment sizes: 0 would never end. */
    if (!image->bits_per_byte)
        return -EINVAL;
    /* Once this has succeeded, each exit below calls fpga_prog_end if the io has it, the failing
       ones included. */
    rc = t->fpga_prog_start(io, image->image_size);
    if (rc < 0)
        return rc;
    buffer = os_mem_alloc_dma(FPGA_PACKET);
    if (!buffer) {
        if (t->fpga_prog_end)
            t->fpga_prog_end(io);
        return -ENOMEM;
    }
    for (u32 i = 0; i < image->segment_count && !err; i++) {
        const struct fpga_firmware_seg *seg = &image->segments[i];
        struct decompressor *d = decompress_alloc(seg->compression, seg->data, seg->stored_size);
        if (!d) {
            kslcom_log(3, "kslcom_fpga_send_seg[%d]: decompression init error\n", (int)i);
            os_mem_free_dma(buffer, FPGA_PACKET);
            if (t->fpga_prog_end)
                t->fpga_prog_end(io);
            return -ENOMEM;
        }
        err = send_segment(io, image, i, buffer, d);
        decompress_free(d);
    }
    os_mem_free_dma(buffer, FPGA_PACKET);
    /* Without an end hook the programming cannot be completed, so even fully sent segments count
       as a failure. */
    if (!t->fpga_prog_end)
        return err ? err : -EINVAL;
    rc = t->fpga_prog_end(io);
    /* A segment error outranks whatever the end hook reported. */
    if (err)
        return err;
    return rc < 0 ? rc : 0;
}

int kslcom_fpga_download(struct board *board, const struct fpga_firmware *image)
{
    struct fpga *fpga = board_fpga(board);
    int rc;

    if (!fpga)
        return -EINVAL;
    /* A null image selects the firmware the FPGA object was created with. */
    rc = kslcom_grab_io_fpga_download(board->io, image ? image : fpga->firmware);
    /* A failed download leaves loaded at its earlier value. */
    if (rc >= 0)
        fpga->loaded = 1;
    return rc;
}

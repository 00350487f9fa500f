/* The synthetic image source: "FakeIO" serves image reads from the stored
 * placeholder picture, converted and scaled to what is asked for, one
 * frame per 40 ms per grabber, and passes what only the hardware can do
 * (I2C, EEPROM, FPGA programming) to the real io; "FakeADC" reports the
 * picture's size as a digital input's timings. */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>
#include <linux/string.h>
#include <linux/math64.h>
#include <merlin/board.h>
#include <merlin/grabber.h>
#include <merlin/vgrabber.h>
#include <merlin/adc.h>
#include <merlin/fpga.h>
#include <merlin/grab_buf.h>
#include <merlin/grab_io.h>
#include <merlin/fakeio.h>
#include <merlin/os.h>
#include <kslcom.h>

/* Both halves wrap a real object and own it from then on. fake_image_io_create builds a type table
   inside the wrapper and takes over the real io; fake_image_io_restore undoes this and hands the
   real io back. A frame read checks the grabber's slot time, rebuilds the one shared picture
   buffer through make_picture when format or size changed, then passes it on. The lock guards that
   buffer and the slot times. The ADC half answers timing queries from a stored width and height,
   so fake_adc_create refuses a zero in either. */
#define FAKE_TRANSFER_SPEED 720000000u
#define FAKE_TRANSFER_SIZE 0x7FFFFFFFu
#define FAKE_ENTRY_SIZE 24
/* Goes with the 40 ms frame spacing (1000 / 25 = 40). The spacing itself is enforced through
   FAKE_IMAGE_FRAME_MS, so the two have to change together. */
#define FAKE_FRAME_RATE 25
#define FAKE_CLOCK_HZ 33333333u

struct fake_image_io {
    struct grab_io base; /* its type points at own_type */
    struct grab_io *real;
    /* Embedded rather than shared and static, because flags and the cleanup slot depend on the
       real io. Its address also identifies the wrapper in fake_image_io_is. */
    struct grab_io_type own_type;
    /* Borrowed, not copied or freed here, so it has to outlive the io. */
    const struct fake_image *picture;
    u32 slot_count;
    /* Time of the last delivered frame, indexed by the grabber's position in board->video. Zero
       means no frame yet. */
    s64 *frame_times;
    /* What the buffer in lines currently holds. make_picture sets these, and a matching request
       reuses the buffer without converting again. */
    u32 cached_format, cached_width, cached_height;
    struct lines_buf *lines;
    kslcom_scaler *scaler;
    struct os_lock *lock;
};

struct fake_waiter {
    struct grab_io_waiter base;
    /* Absolute time, fixed when the wait starts. The waiter keeps no pointer to the io, so waiting
       needs no lock. */
    s64 due;
};

static struct fake_image_io *fake_of(struct grab_io *io)
{
    return container_of(io, struct fake_image_io, base);
}

static struct fake_image_io *fake_of_grabber(struct vgrabber *g)
{
    return fake_of(g->base.board->io);
}

int fake_image_io_is(const struct grab_io *io)
{
    /* For a foreign io this is only address arithmetic. Nothing is read through f, since the next
       line takes just the address of own_type. */
    const struct fake_image_io *f = io ? container_of(io, const struct fake_image_io, base) : NULL;
    return f && io->type == &f->own_type;
}

/* ---- per-grabber frame slots */

static int fake_image_prepare_grabber_context(struct fake_image_io *f, struct vgrabber *g)
{
    struct board *board = g->base.board;
    int index = -1;
    s64 *times;

    for (s32 i = 0; board && i < board->video_count; i++)
        if (board->video[i] == g)
            index = i;
    if (index < 0)
        return -1;
    if ((u32)index >= f->slot_count) {
        /* The new table starts zeroed and the old times are not carried over, so after growth no
           grabber waits for its previous frame. If the allocation fails, the old table stays in
           use. */
        times = kcalloc((size_t)board->video_count, sizeof(*times), GFP_KERNEL);
        if (!times)
            return -1;
        kfree(f->frame_times);
        f->frame_times = times;
        f->slot_count = (u32)board->video_count;
    }
    return index;
}

/* ---- the picture */

static void free_picture(struct lines_buf_entry *e)
{
    vfree(e->data);
    /* The read path takes a NULL here to mean that a buffer must be allocated. */
    e->data = NULL;
}

static void fill_blue(struct lines_buf_entry *e, u32 format)
{
    kslcom_fill(e->data, e->capacity, format, 0, 0, 255);
}

static int scale_into(struct fake_image_io *f, const u8 *src, u32 format, u32 sw, u32 sh, struct lines_buf_entry *e,
                      u32 w, u32 h)
{
    /* The bit count is formed in 64 bits before dividing by 8: 16384 x 16384 at 32 bits per pixel
       is 2^33 bits, too many for a u32. One format serves both sides, so the source has to be
       converted beforehand. */
    kslcom_image from = { (u8 *)src, (u32)div_u64((u64)sw * sh * (u64)kslcom_format_bpp(format), 8), (s32)sw, (s32)sh,
                          format | GRAB_FORMAT_SCALE_FILTER };
    kslcom_image to = { e->data, e->capacity, (s32)w, (s32)h, format };

    return kslcom_scale(f->scaler, &from, &to);
}

/* Fills e->data, whose capacity the caller has already set for F, W and H. Any failure gives a
   blue frame instead of an error, and that frame is cached too, so the same request does not try
   again until another one has replaced it. */
static void make_picture(struct fake_image_io *f, struct lines_buf_entry *e, u32 F, u32 W, u32 H)
{
    const struct fake_image *pic = f->picture;
    u32 pf = pic->format & GRAB_FORMAT_CODE_MASK;
    u64 own = div_u64((u64)pic->width * pic->height * (u64)kslcom_format_bpp(pic->format), 8);
    u8 *inflated = NULL, *converted = NULL;
    const u8 *src = pic->data;

    if (pic->data && pic->compression != 0) {
        struct decompressor *d = decompress_alloc(pic->compression, pic->data, pic->stored_size);
        int n = -1;

        /* The cap keeps the size within int, the type in which decompress_next returns its count.
           A size of zero leaves inflated NULL and ends in the blue frame. */
        inflated = own && own <= 0x7FFFFFFF ? vmalloc((unsigned long)own) : NULL;
        if (d && inflated)
            n = decompress_next(d, inflated, (u32)own);
        decompress_free(d);
        /* A short result counts as failure, as the steps below read a full picture from src. */
        if (n < 0 || (u64)n < own) {
            kslcom_log(3, "fake_io: failed to decompress fake image\n");
            src = NULL;
        } else {
            src = inflated;
        }
    }
    if (!src) {
        fill_blue(e, F);
    } else if (F == pf && W == pic->width && H == pic->height) {
        memcpy(e->data, src, e->capacity);
    } else if (F == pf) {
        if (!scale_into(f, src, F, pic->width, pic->height, e, W, H)) {
            kslcom_log(3, "Error scaling fake image\n");
            fill_blue(e, F);
        }
    } else if (W == pic->width && H == pic->height) {
        if (!kslcom_convert(e->data, F, src, pf, (int)W, (int)H, 1)) {
            kslcom_log(3, "fake_io: error converting fake image\n");
            fill_blue(e, F);
        }
    } else {
        /* Both format and size differ: convert at the picture's own size first, then scale within
           F. A 1920 x 1080 picture going to 32 bits per pixel needs a temporary buffer of
           8,294,400 bytes. */
        u64 bytes = div_u64((u64)pic->width * pic->height * (u64)kslcom_format_bpp(F), 8);
        converted = bytes && bytes <= 0x7FFFFFFF ? vmalloc((unsigned long)bytes) : NULL;
        if (!converted || !kslcom_convert(converted, F, src, pf, (int)pic->width, (int)pic->height, 1)) {
            kslcom_log(3, "fake_io: error converting fake image\n");
            fill_blue(e, F);
        } else if (!scale_into(f, converted, F, pic->width, pic->height, e, W, H)) {
            kslcom_log(3, "Error scaling fake image\n");
            fill_blue(e, F);
        }
    }
    /* src may point into inflated, so both buffers live until here. vfree accepts NULL, which
       covers the paths that allocated neither. */
    vfree(converted);
    vfree(inflated);
    f->cached_format = F;
    f->cached_width = W;
    f->cached_height = H;
}

/* ---- the io operations */

static int fake_image_io_read_image_lines(struct vgrabber *grabber, struct vga_params *params, u32 format,
                                          grab_io_progress_fn progress, void *context, struct lines_buf *lines)
{
    struct fake_image_io *f = fake_of_grabber(grabber);
    struct lines_buf_entry *e = f->lines->entries[0];
    /* Only the crop's size counts. Its position is not read, so moving the crop gives the same
       picture. */
    u32 W = params->crop[2], H = params->crop[3], F = format & GRAB_FORMAT_CODE_MASK;
    s64 now;
    u64 bytes;
    int slot, rc;

    os_lock_lock(f->lock);
    now = os_get_time();
    slot = fake_image_prepare_grabber_context(f, grabber);
    /* After a frame at time 1000, a read at 1039 gets -EAGAIN and one at 1040 goes through. */
    if (slot < 0 || now < f->frame_times[slot] + FAKE_IMAGE_FRAME_MS) {
        rc = -EAGAIN;
        goto out;
    }
    if (!W || !H) {
        rc = -EINVAL;
        goto out;
    }
    if (F != f->cached_format || W != f->cached_width || H != f->cached_height) {
        /* The picture never outgrows the grabber's largest frame. */
        if (!vgrabber_frame_fits(grabber, W, H, format, &bytes)) {
            rc = -EINVAL;
            goto out;
        }
        /* A buffer of the right byte count is reused even if width and height differ. Otherwise
           the cached format is cleared with it, so that if the allocation below fails, a repeat of
           the old request allocates again instead of matching a buffer that is gone. */
        if (e->data && e->capacity != bytes) {
            free_picture(e);
            f->cached_format = 0;
        }
        if (!e->data) {
            e->data = bytes ? vmalloc((unsigned long)bytes) : NULL;
            if (!e->data) {
                rc = -EINVAL;
                goto out;
            }
        }
        /* Has to precede make_picture, which copies, fills and scales by this capacity. */
        e->capacity = (u32)bytes;
        make_picture(f, e, F, W, H);
    }
    if (!e->data) {
        rc = -EINVAL;
        goto out;
    }
    e->length = e->capacity;
    f->lines->filled = 1;
    /* Runs with f->lock held. */
    if (progress)
        progress(context, f->lines);
    /* Copies the structure, not the picture bytes. Those stay owned by this io, and a later read
       that needs another byte count frees them. */
    if (lines)
        *lines = *f->lines;
    /* Stores the time taken at entry, so conversion time counts towards the 40 ms. Failed reads
       skip this and may be repeated at once. */
    f->frame_times[slot] = now;
    rc = (int)e->capacity;
out:
    os_lock_unlock(f->lock);
    return rc;
}

/* Keeps the lock through the whole default read, so no other read on this io can replace the
   shared buffer or the slot times meanwhile. */
static int read_into(struct vgrabber *grabber, struct vga_params *params, u32 format, struct mem_ptr to, u32 size)
{
    struct fake_image_io *f = fake_of_grabber(grabber);
    int rc;

    os_lock_lock(f->lock);
    rc = grab_io_default_read_image(grabber, params, format, to, size);
    os_lock_unlock(f->lock);
    return rc;
}

static int fake_read_image_kernel(struct vgrabber *grabber, struct vga_params *params, u32 format, void *buffer,
                                  u32 size)
{
    return read_into(grabber, params, format, mem_ptr_kernel(buffer), size);
}

static int fake_read_image_user(struct vgrabber *grabber, struct vga_params *params, u32 format, void __user *buffer,
                                u32 size)
{
    return read_into(grabber, params, format, mem_ptr_user(buffer), size);
}

/* Returns 0 both when the frame is due and when the timeout ran out first, so a read afterwards
   can still give -EAGAIN. */
static int fake_image_io_wait(struct grab_io_waiter *w, int timeout)
{
    struct fake_waiter *f = container_of(w, struct fake_waiter, base);
    s64 now = os_get_time(), wait;

    if (now >= f->due)
        return 0;
    /* A timeout of zero or less means waiting until due. With 30 ms left, a timeout of 20 gives 20
       and one of 50 gives 30. */
    wait = timeout > 0 && timeout < f->due - now ? timeout : f->due - now;
    /* A one-unit sleep may last longer, so the clock is checked on each round as well as the
       count. */
    for (s64 i = 0; i < wait && os_get_time() < f->due; i++)
        os_sleep(1);
    return 0;
}

static void fake_image_io_wait_free(struct grab_io_waiter *w)
{
    kfree(container_of(w, struct fake_waiter, base));
}

static const struct grab_io_waiter_ops fake_waiter_ops = { fake_image_io_wait, fake_image_io_wait_free };

static struct grab_io_waiter *fake_image_io_image_wait_start(struct vgrabber *grabber, int timeout_ms)
{
    struct fake_image_io *f = fake_of_grabber(grabber);
    struct fake_waiter *w;
    int slot;

    os_lock_lock(f->lock);
    slot = fake_image_prepare_grabber_context(f, grabber);
    w = slot < 0 ? NULL : kzalloc(sizeof(*w), GFP_KERNEL);
    if (w) {
        w->base.ops = &fake_waiter_ops;
        w->due = f->frame_times[slot] + FAKE_IMAGE_FRAME_MS;
    }
    os_lock_unlock(f->lock);
    return w ? &w->base : NULL;
}

static int fake_can_grab_frame(struct grabber *grabber, void *arg)
{
    return 1;
}

static u32 fake_max_transfer_speed(struct grab_io *io)
{
    return FAKE_TRANSFER_SPEED;
}

static u32 fake_max_transfer_size(struct grab_io *io)
{
    return FAKE_TRANSFER_SIZE;
}

/* Needs no check of the real slot: this function is installed only when the real io has a cleanup. */
static void fake_cleanup(struct grab_io *io)
{
    struct grab_io *real = fake_of(io)->real;
    real->type->cleanup(real);
}

/* What only the hardware can do goes to the real io. */
static int fake_i2c_access(struct grab_io *io, u8 device, u8 reg, u8 *buffer, u32 count, int read)
{
    struct grab_io *real = fake_of(io)->real;
    return real->type->i2c_access ? real->type->i2c_access(real, device, reg, buffer, count, read) : -EINVAL;
}

static int fake_eeprom_access(struct grab_io *io, s16 address, int area, u8 *buffer, u32 length, int read)
{
    struct grab_io *real = fake_of(io)->real;
    return real->type->eeprom_access ? real->type->eeprom_access(real, address, area, buffer, length, read) : -EINVAL;
}

static int fake_fpga_autoload(struct grab_io *io)
{
    struct grab_io *real = fake_of(io)->real;
    return real->type->fpga_autoload ? real->type->fpga_autoload(real) : -EINVAL;
}

static int fake_fpga_prog_start(struct grab_io *io, u32 image_size)
{
    struct grab_io *real = fake_of(io)->real;
    return real->type->fpga_prog_start ? real->type->fpga_prog_start(real, image_size) : -EINVAL;
}

static int fake_fpga_prog_pkt(struct grab_io *io, const u8 *buffer, u32 bytes, u32 bits)
{
    struct grab_io *real = fake_of(io)->real;
    return real->type->fpga_prog_pkt ? real->type->fpga_prog_pkt(real, buffer, bytes, bits) : -EINVAL;
}

static int fake_fpga_prog_end(struct grab_io *io)
{
    struct grab_io *real = fake_of(io)->real;
    return real->type->fpga_prog_end ? real->type->fpga_prog_end(real) : -EINVAL;
}

static void fake_image_io_delete(struct grab_io *io)
{
    struct fake_image_io *f = fake_of(io);

    /* NULL after fake_image_io_restore has detached the real io; otherwise it is deleted along
       with the wrapper. */
    if (f->real)
        grab_io_delete(f->real);
    os_lock_delete(f->lock);
    lines_buf_release(f->lines);
    kslcom_scaler_destroy(f->scaler);
    kfree(f->frame_times);
    os_mem_free_irqsafe(f, sizeof(*f));
}

/* On success the wrapper owns real. On NULL, real is untouched and still the caller's. */
struct grab_io *fake_image_io_create(struct grab_io *real, const struct fake_image *picture)
{
    struct fake_image_io *f;
    struct grab_io_type *t;

    if (!real || !picture)
        return NULL;
    f = os_mem_alloc_irqsafe(sizeof(*f));
    if (!f)
        return NULL;
    memset(f, 0, sizeof(*f));
    f->lines = lines_buf_alloc_helper(1, FAKE_ENTRY_SIZE);
    f->lock = os_lock_create();
    f->scaler = kslcom_scaler_create();
    if (!f->lines || !f->lock || !f->scaler) {
        lines_buf_release(f->lines);
        os_lock_delete(f->lock);
        kslcom_scaler_destroy(f->scaler);
        os_mem_free_irqsafe(f, sizeof(*f));
        return NULL;
    }
    f->lines->free_entry = free_picture;

    t = &f->own_type;
    t->name = "FakeIO";
    t->kind = GRAB_IO_KIND;
    /* A snapshot taken at creation; later changes to the real io's flags do not reach the wrapper. */
    t->flags = (real->type->flags & ~GRAB_IO_FLAG_DMA_BUFFERS) | GRAB_IO_FLAG_SYNTHETIC;
    t->MERLIN_DELETE_SLOT = fake_image_io_delete;
    if (real->type->cleanup)
        t->cleanup = fake_cleanup;
    t->can_grab_frame = fake_can_grab_frame;
    t->max_transfer_speed = fake_max_transfer_speed;
    t->max_transfer_size = fake_max_transfer_size;
    t->image_wait_start = fake_image_io_image_wait_start;
    t->read_image_lines = fake_image_io_read_image_lines;
    t->read_image_kernel = fake_read_image_kernel;
    t->read_image_user = fake_read_image_user;
    t->i2c_access = fake_i2c_access;
    t->eeprom_access = fake_eeprom_access;
    t->fpga_autoload = fake_fpga_autoload;
    t->fpga_prog_start = fake_fpga_prog_start;
    t->fpga_prog_pkt = fake_fpga_prog_pkt;
    t->fpga_prog_end = fake_fpga_prog_end;

    f->base.type = t;
    f->base.board = real->board;
    f->real = real;
    f->picture = picture;
    return &f->base;
}

struct grab_io *fake_image_io_restore(struct grab_io *io)
{
    struct fake_image_io *f;
    struct grab_io *real;

    if (!fake_image_io_is(io))
        return io;
    f = fake_of(io);
    real = f->real;
    /* Detached before the delete, so that fake_image_io_delete leaves it alive for the caller. */
    f->real = NULL;
    grab_io_delete(io);
    return real;
}

/* ---- FakeADC */

struct fake_adc {
    struct adc base;
    struct adc_desc desc;
    struct adc_io io;
    struct adc_io_type io_type;
    struct adc *real;
    /* Kept apart from desc.name, which may point at a string literal that must not be freed. */
    char *name;
    u32 width, height;
};

static void fake_adc_preinit(struct adc_io *io)
{
}

static int fake_adc_init(struct adc_io *io, struct vga_params *params)
{
    return 0;
}

static int fake_adc_setparameters(struct adc_io *io, struct vga_params *params, void *block, u32 length)
{
    return 0;
}

static void put16(u8 *p, u32 v)
{
    p[0] = (u8)v;
    p[1] = (u8)(v >> 8);
}

int fake_adc_get_timings(struct adc_io *io, void *out, u32 size)
{
    struct fake_adc *f = container_of(io, struct fake_adc, io);
    struct fpga *fpga = board_fpga(io->board);
    u32 d = adc_io_pixels_per_clock(io), clock = fpga ? fpga->clock_hz : FAKE_CLOCK_HZ, w = f->width, h = f->height;
    u8 *record = out;

    if (size < ADC_DVI_TIMINGS_SIZE || !d || !clock)
        return -EINVAL;
    memset(record, 0, ADC_DVI_TIMINGS_SIZE);
    /* Dividing by the width first keeps the product within 32 bits at usual sizes. With 33333333
       Hz and 1920 x 1080: 17361 * 1024 / 1080 = 16460, / 25 = 658, and with two pixels per clock
       329. */
    put16(record, ((clock / w) * 1024 / h / FAKE_FRAME_RATE) / d);
    put16(record + 2, w);
    put16(record + 4, h);
    /* The width in clocks rather than pixels: 1920 at two pixels per clock gives 960. */
    put16(record + 10, w / d);
    put16(record + 12, h);
    record[ADC_DVI_SYNC] = 1;
    return ADC_DVI_TIMINGS_SIZE;
}

static void fake_adc_free(struct adc *adc)
{
    struct fake_adc *f = container_of(adc, struct fake_adc, base);

    adc_free(f->real);
    kfree(f->name);
    kfree(f);
}

struct adc *fake_adc_create(struct adc *real, const struct fake_adc_size *size)
{
    const struct adc_io *rio = real ? real->io : NULL;
    struct fake_adc *f;

    /* fake_adc_get_timings divides by both values without checking them again. */
    if (!size || !size->width || !size->height)
        return NULL;
    f = kzalloc(sizeof(*f), GFP_KERNEL);
    if (!f)
        return NULL;
    f->real = real;
    f->width = size->width;
    f->height = size->height;
    if (real && real->desc && real->desc->name) {
        /* The 3 covers two parentheses and the terminator: for a name of three letters, 7 + 3 + 3
           = 13 bytes. */
        size_t n = strlen("FakeADC") + strlen(real->desc->name) + 3;
        f->name = kmalloc(n, GFP_KERNEL);
        if (f->name)
            snprintf(f->name, n, "FakeADC(%s)", real->desc->name);
    }
    f->desc.name = f->name ? f->name : "FakeADC";
    f->desc.flags = ADC_FLAG_DVI;
    f->desc.measure_mode = adc_measure_dvi_mode;

    f->io_type.name = f->desc.name;
    /* The preinit and init stubs are installed only where the real io has those slots, so a test
       for an empty slot gives the same answer as before. */
    if (rio && rio->type && rio->type->preinit)
        f->io_type.preinit = fake_adc_preinit;
    if (rio && rio->type && rio->type->init)
        f->io_type.init = fake_adc_init;
    f->io_type.get_timings = fake_adc_get_timings;
    f->io_type.setparameters = fake_adc_setparameters;
    f->io.type = &f->io_type;
    f->io.config = rio ? rio->config : NULL;
    f->io.board = rio ? rio->board : NULL;

    f->base.desc = &f->desc;
    f->base.io = &f->io;
    f->base.grabber = real ? real->grabber : NULL;
    f->base.free = fake_adc_free;
    return &f->base;
}

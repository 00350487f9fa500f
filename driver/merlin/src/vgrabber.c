/* The video grabber: one video input of a board with its capture
 * parameters, its frame protocol and front end, its copy of the mode
 * table, and the upkeep of the current mode (measured when due, applied to
 * the front end when the parameters changed). */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/math64.h>
#include <merlin/merlin.h>
#include <merlin/board.h>
#include <merlin/grabber.h>
#include <merlin/vgrabber.h>
#include <merlin/videomode.h>
#include <merlin/adc.h>
#include <merlin/fpga.h>
#include <merlin/grab_io.h>
#include <merlin/grab_protocol.h>
#include <merlin/os.h>
#include <kslcom.h>

/* Lowest 64-bit time. Adding any 32-bit interval to it cannot overflow and still gives a moment
   long past, so a measurement counts as due. */
#define MEASURE_NEVER S64_MIN
#define TUNE_NOW S64_MIN
#define LAST_FORMAT_INITIAL 24
#define THRESHOLD_DEFAULT 128
#define FPGA_REG_VSYNC_THRESHOLD 194
#define FPGA_REG_HSYNC_THRESHOLD 198
/* Tested against the grabber's caps merged with the board's flags, so either side can enable a
   threshold register write. */
#define CAP_HSYNC_THRESHOLD 0x1000u
#define CAP_VSYNC_THRESHOLD 0x2000u
#define MAX_FRAME_DEFAULT 2048u
#define MAX_FRAME_SIZE_DEFAULT 0x1000000u

int grab_format_bpp(u32 format)
{
    return kslcom_format_bpp(format);
}

/* Multiplies in 64 bits and saturates instead of wrapping: 4294967 s gives 4294967000 ms, while
   4294968 s would exceed 32 bits and yields 0xFFFFFFFF. */
static u32 seconds_to_ms(unsigned int s)
{
    u64 ms = (u64)s * 1000;
    return ms > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)ms;
}

static u32 combined_caps(struct vgrabber *g)
{
    return g->base.caps | (g->base.board ? g->base.board->flags : 0);
}

/* ---- locked work */

struct vgrabber_call {
    vgrabber_io_fn fn;
    void *arg;
};

/* Adapts the generic os_perform_io callback to a vgrabber_io_fn: a is the call record, b the
   grabber, and c is unused. */
static int vgrabber_io_proc(struct board *board, void *a, void *b, void *c)
{
    struct vgrabber_call *call = a;
    return call->fn(b, call->arg);
}

/* Runs fn(grabber, arg) through os_perform_io on the grabber's board. The call record lives on
   this stack frame, so nothing may keep a pointer to it after the return. A grabber without a
   board gets -EINVAL and fn does not run. */
int vgrabber_perform_io(vgrabber_io_fn fn, struct vgrabber *grabber, void *arg)
{
    struct vgrabber_call call = { fn, arg };
    if (!grabber->base.board)
        return -EINVAL;
    return os_perform_io(OS_IO_REFUSED_MASK, vgrabber_io_proc, grabber->base.board, &call, grabber, NULL);
}

struct read_call {
    vgrabber_read_fn read;
    struct vga_params *params;
    u32 format;
    struct mem_ptr destination;
    u32 size;
};

/* The check that a frame can be grabbed sits inside the locked call, next to the read that depends
   on it. The input is selected before the read callback touches the hardware. */
static int read_locked(struct vgrabber *g, void *arg)
{
    struct read_call *c = arg;
    if (!grab_io_can_grab_frame(&g->base, NULL))
        return -ENODEV;
    vgrabber_select(g);
    return c->read(g, c->params, c->format, c->destination, c->size);
}

int vgrabber_read_image_locked(vgrabber_read_fn read, struct vgrabber *grabber, struct vga_params *params,
                               u32 format, struct mem_ptr destination, u32 size)
{
    struct read_call c = { read, params, format, destination, size };
    return vgrabber_perform_io(read_locked, grabber, &c);
}

/* ---- selection and parameters */

void vgrabber_select(struct vgrabber *grabber)
{
    struct board *board = grabber->base.board;

    /* The board remembers which input is selected, so repeated calls cost nothing. Without a board
       there is nothing to switch. */
    if (!board || board->video_selected == grabber)
        return;
    adc_reselect(grabber->adc, 0);
    if (grabber->select_hook)
        grabber->select_hook(grabber);
    /* Recorded last: while select_hook runs, video_selected still names the previous input. */
    board->video_selected = grabber;
}

static int vgrabber_select_fn(struct grabber *grabber)
{
    vgrabber_select(container_of(grabber, struct vgrabber, base));
    return 0;
}

/* Writes each threshold only if its capability bit is set, so boards without these registers are
   left alone. */
static void write_thresholds(struct vgrabber *g)
{
    u32 caps = combined_caps(g);

    if (caps & CAP_VSYNC_THRESHOLD)
        fpga_writeb(g->base.board, FPGA_REG_VSYNC_THRESHOLD, g->params.vsync_threshold);
    if (caps & CAP_HSYNC_THRESHOLD)
        fpga_writeb(g->base.board, FPGA_REG_HSYNC_THRESHOLD, g->params.hsync_threshold);
}

static int init_hw_io(struct vgrabber *g, void *arg)
{
    int rc;
    vgrabber_select(g);
    rc = adc_init(g->adc, &g->params);
    /* Written even when adc_init failed. The caller still gets the result of adc_init. */
    write_thresholds(g);
    return rc;
}

int vgrabber_default_init_hw(struct grabber *grabber)
{
    struct vgrabber *g = container_of(grabber, struct vgrabber, base);

    /* A front end with no init routine counts as success. This returns before vgrabber_perform_io,
       so such a grabber needs no board here. */
    if (!g->adc || !g->adc->io || !g->adc->io->type || !g->adc->io->type->init)
        return 0;
    return vgrabber_perform_io(init_hw_io, g, NULL);
}

static int vgrabber_preinit_hw_fn(struct grabber *grabber)
{
    struct vgrabber *g = container_of(grabber, struct vgrabber, base);
    if (g->adc)
        adc_io_preinit(g->adc->io);
    return 0;
}

/* Selects this input first so the parameters reach the right front end. setparams_hook runs only
   after the ADC accepted them, and its outcome does not change the return value. */
static int set_params_io(struct vgrabber *g, void *arg)
{
    struct vga_params *params = arg;
    int rc;

    vgrabber_select(g);
    rc = adc_setparameters(g->adc, params);
    if (rc >= 0 && g->setparams_hook)
        g->setparams_hook(g, params);
    return rc;
}

int vgrabber_set_vga_params(struct vgrabber *grabber, struct vga_params *params)
{
    return vgrabber_perform_io(set_params_io, grabber, params);
}

static int thresholds_io(struct vgrabber *g, void *arg)
{
    write_thresholds(g);
    return 0;
}

/* Pushes changed parameters to the hardware. params_dirty is cleared only when the full set was
   accepted. Otherwise just the thresholds are written and the flag stays set, so a later call
   tries again and vgrabber_mode_detection_needed keeps asking for a detection. */
void vgrabber_apply_vga_params(struct vgrabber *grabber)
{
    struct vga_params *p = &grabber->params;

    if (!grabber->params_dirty)
        return;
    /* Both interlace factors must be nonzero before the ADC can take the parameters, unless it
       declares that it accepts them without a mode. */
    if ((p->hinterlace && p->vinterlace) || (adc_flags(grabber->adc) & ADC_FLAG_PARAMS_WITHOUT_MODE)) {
        if (vgrabber_set_vga_params(grabber, p) >= 0) {
            grabber->params_dirty = 0;
            return;
        }
    }
    vgrabber_perform_io(thresholds_io, grabber, NULL);
}

/* ---- the mode */

static int has_mode(const struct vga_params *p)
{
    return p->mode.width && p->mode.height;
}

static int capturable(const struct vga_params *p)
{
    return has_mode(p) && (p->mode.flags & VIDEOMODE_CAPTURABLE);
}

/* Discards tuning progress and makes the next tuning due at once. The protocol is handed the
   current parameters too, if it has a handler for them. */
static void restart_tuning(struct vgrabber *g)
{
    const struct grab_protocol_type *t = g->protocol ? g->protocol->type : NULL;

    g->adapt_fitness = 0;
    g->adapt_next = TUNE_NOW;
    g->pll_tuned = 0;
    if (t && t->set_params)
        t->set_params(g->protocol, &g->params);
}

/* Measures the input and updates params. Returns a negative error, 1 when a capturable mode is new
   or its parameters are still unapplied, and otherwise the ADC's result. detect_io calls this
   inside vgrabber_perform_io, and vgrabber_apply_vga_params enters it again, so os_perform_io must
   allow nesting. */
int vgrabber_detect_video_mode(struct vgrabber *grabber)
{
    struct vga_params *p = &grabber->params;
    struct board *board = grabber->base.board;
    struct grab_io *io = board ? board->io : NULL;
    int rc;

    p->raw_length = 0;
    memset(p->raw, 0x11, sizeof p->raw);
    vgrabber_select(grabber);
    if (grabber->pre_detect_hook)
        grabber->pre_detect_hook(grabber);
    /* Pending parameters go out before the measurement, so the ADC measures with the current
       settings. */
    vgrabber_apply_vga_params(grabber);

    rc = adc_measure_mode(grabber->adc, p);
    if (grabber->detect_hook)
        grabber->detect_hook(grabber, rc);

    /* Recovery of the FPGA does not alter rc: this call still reports the failed measurement, and
       the benefit shows at the next one. A reload sets params_dirty because the parameters have to
       be written again. */
    if (board && board->fpga) {
        if (rc == -EHOSTDOWN) {
            grab_io_fpga_autoload(io);
            grabber->params_dirty = 1;
        } else if ((rc < 0 || !has_mode(p)) && io && (io->type->flags & GRAB_IO_FLAG_FPGA_HEALTH)) {
            /* A failed read of register 0 means the FPGA does not respond and is reloaded. If it
               answers, resetting the capture logic is enough and the parameters stay valid. */
            if (fpga_readb(board, 0) < 0) {
                grab_io_fpga_autoload(io);
                grabber->params_dirty = 1;
            } else {
                grab_io_fpga_reset_capture(io);
            }
        }
    }

    /* On failure the old timings and crop are dropped. measure_time is left as it was, since only
       a successful measurement restarts the interval. */
    if (rc < 0) {
        VESA_clear_gp(p);
        VESA_clear_vmeasurments(p);
        memset(p->crop, 0, sizeof p->crop);
    } else {
        p->measure_time = os_get_time();
        /* A result of 1 means the mode changed. The old crop may not fit it, so the crop returns
           to the full picture, and the parameters are applied immediately instead of at the next
           detection. */
        if (rc == 1) {
            p->crop[0] = 0;
            p->crop[1] = 0;
            p->crop[2] = p->width;
            p->crop[3] = p->height;
            grabber->mode_new = 1;
            grabber->params_dirty = 1;
            vgrabber_apply_vga_params(grabber);
        }
    }

    /* params_dirty can still be set here if applying failed, so even a measurement that returned 0
       is reported as 1. */
    if ((rc == 1 || grabber->params_dirty) && capturable(p)) {
        restart_tuning(grabber);
        return 1;
    }
    /* An unchanged capturable mode keeps its tuning progress. Without a capturable mode, the
       tuning below starts over. */
    if (capturable(p))
        return rc;
    restart_tuning(grabber);
    return rc;
}

/* Due when no mode is known, when parameters are pending, or when the interval has passed. With
   measure_time 5000 and an interval of 2000, time 7000 still uses the stored mode and 7001 does
   not. */
int vgrabber_mode_detection_needed(struct vgrabber *grabber)
{
    const struct vga_params *p = &grabber->params;

    if (!has_mode(p) || grabber->params_dirty)
        return 1;
    return os_get_time() > p->measure_time + (s64)grabber->measure_interval;
}

static int detect_io(struct vgrabber *g, void *arg)
{
    return vgrabber_detect_video_mode(g);
}

/* Fills out with width, height and vertical frequency. No signal and an uncapturable signal are
   answers and not failures: both return 0 with three zeros. Other errors also zero out but are
   passed on. */
int vgrabber_detect_vm(struct vgrabber *grabber, u32 *out)
{
    int rc = vgrabber_perform_io(detect_io, grabber, NULL);

    if (rc < 0) {
        out[0] = out[1] = out[2] = 0;
        return rc == -ENOMEDIUM || rc == -EMEDIUMTYPE ? 0 : rc;
    }
    out[0] = grabber->params.width;
    out[1] = grabber->params.height;
    out[2] = grabber->params.vfreq;
    return 0;
}

/* Answers from the stored mode without touching the hardware while that mode is fresh, and runs a
   detection otherwise. */
int vgrabber_get_vm(struct vgrabber *grabber, u32 *out)
{
    if (vgrabber_mode_detection_needed(grabber))
        return vgrabber_detect_vm(grabber, out);
    out[0] = grabber->params.width;
    out[1] = grabber->params.height;
    out[2] = grabber->params.vfreq;
    return 0;
}

/* Tells the two cases apart: -ENOMEDIUM when width or height is zero, -EMEDIUMTYPE when a mode was
   found but cannot be captured. */
int grab_check_gp(const struct vga_params *params)
{
    if (!params)
        return -EINVAL;
    if (!has_mode(params))
        return -ENOMEDIUM;
    if (!(params->mode.flags & VIDEOMODE_CAPTURABLE))
        return -EMEDIUMTYPE;
    return 0;
}

/* Returns 1 if the ADC can sample every pixel in one pass, 2 if half the pixel rate is within its
   reach, 0 if neither. With totals of 2200 by 1125 and refresh 60000, the rate is 2475 * 60000 =
   148500000. A limit of 170000000 gives 1, 100000000 gives 2 and 70000000 gives 0. */
int vgrabber_hinterlaces_fn(struct vgrabber *grabber, const struct videomode *mode)
{
    u64 htotal = (u64)mode->width + mode->hfp + mode->hsync + mode->hbp;
    u64 vblank = (u64)mode->vfp + mode->vsync + mode->vbp;
    u64 vlines = mode->height + vblank, rate;
    u32 max = grabber->adc && grabber->adc->desc ? grabber->adc->desc->max_pixel_rate : 0;
    int interlaced = (mode->flags & VIDEOMODE_INTERLACED) != 0;

    /* height covers both fields, but each field has its own blanking, plus one extra line per
       frame. For 1080 lines with 22 of blanking this makes 1080 + 22 + 22 + 1 = 1125. The rate is
       halved below because two fields make one frame. */
    if (interlaced)
        vlines += vblank + 1;
    rate = div_u64(htotal * vlines, 1000) * mode->refresh;
    if (interlaced)
        rate /= 2;
    /* A limit of 0 means it is unknown, and then no mode is refused. */
    if (!max || max >= rate)
        return 1;
    if (2 * (u64)max >= rate)
        return 2;
    return 0;
}

/* The defaults apply as a pair: if either maximum is zero, the other one is ignored as well. */
void vgrabber_get_max_frame(struct vgrabber *grabber, u32 *width, u32 *height)
{
    if (!grabber->max_width || !grabber->max_height) {
        *width = MAX_FRAME_DEFAULT;
        *height = MAX_FRAME_DEFAULT;
        return;
    }
    *width = grabber->max_width;
    *height = grabber->max_height;
}

/* Size in bytes at 4 bytes a pixel, saturated to 32 bits. The default agrees with the default
   dimensions: 2048 * 2048 * 4 = 0x1000000. */
u32 vgrabber_get_max_frame_size(struct vgrabber *grabber)
{
    u64 size = (u64)grabber->max_width * grabber->max_height * 4;

    if (!grabber->max_width || !grabber->max_height)
        return MAX_FRAME_SIZE_DEFAULT;
    return size > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)size;
}

/* Tells whether a frame fits the size limit, for example 1920 * 1080 at 24 bits needs 6220800
   bytes. bytes may be NULL. It is also filled when the computed size is over the limit, but not on
   the early returns. */
int vgrabber_frame_fits(struct vgrabber *grabber, u64 width, u64 height, u32 format, u64 *bytes)
{
    u64 limit = vgrabber_get_max_frame_size(grabber), pixels, n;

    /* Keeps both factors within 32 bits so that their 64-bit product cannot wrap. The next check
       bounds the pixel count in the same way before it is multiplied by the bits per pixel. */
    if (width > 0xFFFFFFFFull || height > 0xFFFFFFFFull)
        return 0;
    pixels = width * height;
    /* At least one bit a pixel for every format that has a size. */
    if (pixels > limit * 8)
        return 0;
    n = div_u64(pixels * (u64)grab_format_bpp(format), 8);
    if (bytes)
        *bytes = n;
    return n <= limit;
}

int vgrabber_check_user_params(struct vgrabber *grabber, const struct vga_params *p)
{
    u32 w, h;

    vgrabber_get_max_frame(grabber, &w, &h);
    if (p->crop[2] > w || p->crop[3] > h || p->grab_width > w || p->grab_height > h)
        return -EINVAL;
    /* The sum is taken in 64 bits, since an offset near 0xFFFFFFFF would wrap and pass. With a
       maximum of 2048, offset 1000 and width 1100 are refused although each is in range alone. */
    if ((u64)p->crop[0] + p->crop[2] > w || (u64)p->crop[1] + p->crop[3] > h)
        return -EINVAL;
    /* Dimensions within range can still need too many bytes, so both the crop and the output size
       are checked in the last used format. */
    if (!vgrabber_frame_fits(grabber, p->crop[2], p->crop[3], p->last_format, NULL) ||
        !vgrabber_frame_fits(grabber, p->grab_width, p->grab_height, p->last_format, NULL))
        return -EINVAL;
    return 0;
}

/* Stores a crop rectangle and returns 1 if it differs from the current one, else 0. rect is also
   an output: the caller gets back the rectangle as normalised. All zeros selects the full picture.
   params_dirty is not touched here. */
int gp_crop_apply(struct vga_params *params, u32 *rect, u32 format)
{
    kslcom_rect r = { (s32)rect[0], (s32)rect[1], (s32)rect[2], (s32)rect[3] };

    if (!rect[0] && !rect[1] && !rect[2] && !rect[3])
        r = (kslcom_rect){ 0, 0, params->width, params->height };
    else
        kslcom_crop_normalize_rect(&r, params->width, params->height, format);
    rect[0] = (u32)r.x;
    rect[1] = (u32)r.y;
    rect[2] = (u32)r.width;
    rect[3] = (u32)r.height;
    if (!memcmp(rect, params->crop, sizeof params->crop))
        return 0;
    memcpy(params->crop, rect, sizeof params->crop);
    return 1;
}

/* ---- initialisation and tear-down */

static void set_caps_and_label(struct vgrabber *g, struct board *board)
{
    /* These keep the masked flag bits, not 0 or 1, so they are only good for truth tests. A
       missing protocol contributes no flags. */
    u32 f = adc_flags(g->adc), pf = g->protocol && g->protocol->type ? g->protocol->type->flags : 0, caps = 0;
    int vga = f & ADC_FLAG_VGA, dvi = f & ADC_FLAG_DVI, dual = f & ADC_FLAG_DUAL_LINK;
    int comp = f & ADC_FLAG_COMPOSITE, video = f & ADC_FLAG_VIDEO, sdi = f & ADC_FLAG_SDI;
    const char *label = NULL;

    if (vga) {
        caps |= 0x1 | 0x8000;
        /* The thresholds are FPGA registers that serve the VGA input, so both are needed for these
           bits. */
        if (board && board->fpga)
            caps |= CAP_HSYNC_THRESHOLD | CAP_VSYNC_THRESHOLD;
    }
    if (dvi)
        caps |= 0x2 | 0x8000;
    if (dual)
        caps |= 0x4 | 0x8000;
    if (vga || dvi || dual)
        caps |= 0x10;
    if (pf & GRAB_PROTOCOL_NOISE_FILTER)
        caps |= 0x20;
    if (pf & GRAB_PROTOCOL_CARD_SCALES)
        caps |= 0x80;
    if (comp)
        caps |= 0x200 | 0x8000 | (video ? 0x10000 : 0);
    else if (video)
        caps |= 0x18000;
    if (sdi)
        caps |= 0xC000;
    if (f & ADC_FLAG_4K)
        caps |= 0x40000;
    /* Added to the existing bits, so capabilities set earlier survive. */
    g->base.caps |= caps;

    /* The first match wins, so an ADC with SDI and VGA is labelled SDI. With no match the label is
       left unchanged. */
    if (sdi)
        label = "SDI";
    else if (comp)
        label = "S-Video/Composite";
    else if (vga && (dvi || dual))
        label = "VGA/DVI";
    else if (vga)
        label = "VGA";
    else if (dvi || dual)
        label = "DVI";
    else if (video)
        label = "Video";
    if (label)
        strlcpy(g->base.label, label, sizeof g->base.label);
}

static void vgrabber_cleanup_fn(struct grabber *grabber)
{
    struct vgrabber *g = container_of(grabber, struct vgrabber, base);

    if (g->protocol && g->protocol->type->cleanup)
        g->protocol->type->cleanup(g->protocol);
    /* The frame buffers are shared by all openers and are freed only when none is left. */
    if (grabber->open_count == 0) {
        grab_frame_buf_free(&g->capture_buf);
        grab_frame_buf_free(&g->transform_buf);
    }
}

/* Releases what vgrabber_init acquired and clears each pointer, so nothing refers to freed
   objects. The base is torn down last because the board pointer and the other members are used
   until then. */
void vgrabber_deinit(struct vgrabber *grabber)
{
    struct board *board = grabber->base.board;

    grab_protocol_delete(grabber->protocol);
    grabber->protocol = NULL;
    kfree(grabber->modes);
    grabber->modes = NULL;
    grabber->mode_count = 0;
    adc_free(grabber->adc);
    grabber->adc = NULL;
    grab_frame_buf_free(&grabber->capture_buf);
    grab_frame_buf_free(&grabber->transform_buf);
    kslcom_scaler_destroy(grabber->scaler);
    grabber->scaler = NULL;
    /* A stale pointer would let vgrabber_select mistake a later grabber at the same address for
       the selected one. */
    if (board && board->video_selected == grabber)
        board->video_selected = NULL;
    grabber_common_deinit(&grabber->base);
}

static void vgrabber_deinit_fn(struct grabber *grabber)
{
    vgrabber_deinit(container_of(grabber, struct vgrabber, base));
}

/* Takes ownership of protocol and adc at once: on failure both are freed here, and the caller must
   not free them again. */
int vgrabber_init(struct vgrabber *grabber, struct board *board, const char *name, struct grab_protocol *protocol,
                  struct adc *adc)
{
    struct grabber *base = &grabber->base;
    u32 count;
    const struct videomode *table = VESA_get_vesamodes_table(&count);
    int rc = grabber_init(base, board, name);

    if (rc) {
        grab_protocol_delete(protocol);
        adc_free(adc);
        return rc;
    }
    grab_frame_init(&grabber->capture_buf);
    if (board && board->io && (board->io->type->flags & GRAB_IO_FLAG_DMA_BUFFERS))
        grab_frame_init_dma(&grabber->capture_buf);
    grab_frame_init(&grabber->transform_buf);
    grabber->protocol = protocol;
    grabber->adc = adc;
    /* Reads the flags of the ADC and the protocol, so both must be assigned before this. */
    set_caps_and_label(grabber, board);

    grabber->edid_chunk = 1;
    grabber->edid_write_delay = 1;
    grabber->adapt_next = TUNE_NOW;
    grabber->measure_interval = seconds_to_ms(kslcom_vgrab_measure_interval);
    grabber->tune_interval = seconds_to_ms(kslcom_vgrab_adapt_interval);
    grabber->adapt_period = grabber->tune_interval;
    grabber->params.hsync_threshold = THRESHOLD_DEFAULT;
    grabber->params.vsync_threshold = THRESHOLD_DEFAULT;
    /* Together with params_dirty, this makes the first mode query measure the input. */
    grabber->params.measure_time = MEASURE_NEVER;
    grabber->params_dirty = 1;
    grabber->params.last_format = LAST_FORMAT_INITIAL;
    grabber->params.gp_flags = kslcom_vgrab_flags;

    grabber->scaler = kslcom_scaler_create();
    grabber->modes = kmalloc_array(count, sizeof(*grabber->modes), GFP_KERNEL);
    /* One path handles both allocations, so either pointer may be NULL. It undoes everything done
       so far, ending with the base. */
    if (!grabber->scaler || !grabber->modes) {
        kslcom_scaler_destroy(grabber->scaler);
        kfree(grabber->modes);
        grabber->scaler = NULL;
        grabber->modes = NULL;
        grab_protocol_delete(protocol);
        adc_free(adc);
        grabber->protocol = NULL;
        grabber->adc = NULL;
        grabber_common_deinit(base);
        return -ENOMEM;
    }
    /* Each grabber gets its own copy, so changing an entry does not affect the shared table or
       other inputs. */
    memcpy(grabber->modes, table, count * sizeof(*grabber->modes));
    grabber->mode_count = count;
    grabber->interlace_hook = vgrabber_hinterlaces_fn;

    /* The callbacks are installed only after the last step that can fail. */
    base->ioctl = vgrabber_ioctl_fn;
    base->get_property = vgrabber_get_property_fn;
    base->set_property = vgrabber_set_property_fn;
    base->select = vgrabber_select_fn;
    base->cleanup = vgrabber_cleanup_fn;
    base->preinit_hw = vgrabber_preinit_hw_fn;
    base->init_hw = vgrabber_default_init_hw;
    base->deinit = vgrabber_deinit_fn;
    return 0;
}

/* The harrier card model over the GN4124 bridge (see gn4124card.h). */
#include "gn4124card.h"
#include "gen2fpga.h"
#include "isl9800x.h"
#include "picture.h"
#include "sii7181.h"
#include "tlv320.h"
#include "tone.h"
#include "tvp5150.h"

#include <ksim/hw/eeprom24.h>
#include <ksim/hw/i2c.h>
#include <ksim/sim.h>

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

/* Simulates a capture card as a PCI function: accesses to BAR 4 work the bridge's registers and
   those to BAR 0 the FPGA's, unless the options bring an FPGA model of their own. A driver first
   loads the FPGA image through the bridge and reaches the I2C chips by TWI, then writes a source
   and a descriptor and starts a DMA, whose end event copies pages to the host and interrupts.
   Meanwhile timed events make video frames and audio pages and set their ready and pending bits.
   The state sits in one struct under one mutex, which bus accesses and events take before they
   call the helpers. */
#define BAR0_SIZE 0x90000
#define BAR4_SIZE 0x1000
#define VENDOR 0x5555
#define DL_LINK_MAX_KHZ 165000

/* bridge registers */
#define B_REVISION 0x008
#define B_LB_CTL 0x800
#define B_LB_SETUP 0x808
#define B_INT_STAT 0x814
#define B_INT_ROUTE 0x820
#define B_TWI_CTRL 0x900
#define B_TWI_STATUS 0x904
#define B_TWI_ADDR 0x908
#define B_TWI_DATA 0x90C
#define B_TWI_IRT 0x910
#define B_TWI_SIZE 0x914
#define B_GPIO_OUT 0xA0C
#define B_GPIO_IN 0xA10
#define B_GPIO_MASK_CLR 0xA18
#define B_GPIO_MASK_SET 0xA1C
#define B_GPIO_STATUS 0xA20
#define B_FCL_CTRL 0xB00
#define B_FCL_STATUS 0xB04
#define B_FCL_PINS 0xB0C
#define B_FCL_IRQ 0xB20
#define B_FCL_FIFO 0xE00

/* TWI_READ turns the next transfer into a one-byte read. TWI_HOLD leaves the bus open after a good
   write, so the next transfer begins with a repeated start. */
#define TWI_READ 0x01u
#define TWI_HOLD 0x10u
/* Clock, data and program are pins the driver sets; init and done are only reported, by
   fcl_status. */
#define FCL_CLOCK 0x1u
#define FCL_DATA 0x2u
#define FCL_PROGRAM 0x4u
#define FCL_INIT 0x20u
#define FCL_DONE 0x08u

/* FPGA BAR 0 */
#define F_DMA_CONTROL 0x00
#define F_DMA_STATE 0x04
#define F_DMA_DESC 0x08
#define F_WINDOW 0x80000
#define F_SOURCE_CONTROL 0x80400
#define F_SOURCE 0x80404
#define F_READY 0x80408
#define F_PENDING 0x8040C
#define F_AUDIO 0x80410
/* A write of 4 to the source control sets this bit and a write of the source clears it;
   dma_control needs it, so the order is source, source control, start. */
#define CACHE_FILLED 0x80000000u

/* FPGA registers */
#define R_FORMAT 0xC0
#define R_ROUTE 0xC3
#define R_UNIQUE_ID 0xCF
#define R_DDR 0xF4

#define EEPROM_ADDRESS 0x56
#define EDID_ADDRESS 0x54
#define FPGA_ADDRESS 0x60
#define SII7181_ADDRESS 0x3C
#define ISL98001_ADDRESS 0x4C
#define TVP5150_ADDRESS 0x5D
#define TLV320_ADDRESS 24
/* Room in the log of started transfers; starts after the 64th still run but are not logged. */
#define MAX_SOURCES 64
#define PAGE 4096u
/* Ends a chain that links back to itself, which would otherwise keep the card's lock for good. */
#define CHAIN_MAX 100000
#define AUDIO_RING 0x07E00000u /* page 126 of 1 MB: the analog input's ring of 256 pages */
/* The ring's bit in both the ready and the pending register, next to 0x1 and 0x2 of the video
   inputs. */
#define AUDIO_READY 0x4u
#define AUDIO_RESET 0x01000000u

/* The driver's harrier image record, seen through a mirror of its layout:
 * the loader checks what it takes against its length and its Adler-32. */
struct image_seg_view {
    uint32_t bits, reserved;
    const uint8_t *data;
    /* The last four stored bytes are the checksum that image_whole compares with. */
    uint32_t stored_size, compression;
};
struct image_view {
    const struct image_seg_view *segments;
    uint32_t segment_count, bits_per_byte, image_size;
};
extern const struct image_view fpga_firmware_harrier;

enum { BANK_VGA, BANK_DVI, BANK_VIDEO, BANKS };

/* A transfer belongs to an input when its source equals buffer_a or buffer_b exactly. The ready
   value is the input's bit in the ready and pending registers. */
struct input {
    const char *name;
    unsigned bank;
    uint32_t ready, buffer_a, buffer_b;
    uint32_t pixels_per_clock, hstart_bias;
};

static const struct input inputs[] = {
    { "vga", BANK_DVI, 0x1, 0x00000000, 0x02000000, 4, 4 },
    { "video", BANK_VIDEO, 0x2, 0x04000000, 0x06000000, 2, 4 },
};
/* These number feeds[] and inputs[] alike: creation pairs them by index and take_frame goes from
   an input to its feed the same way, so both orders must stay equal. */
enum { FEED_DVI, FEED_DECODER, FEEDS };

/* What the decoder hands the FPGA: 525 lines (the odd lines' field
 * first) or 625 interlaced at 13.5 MHz, two pixels a clock, the picture
 * where the driver's window for them starts. */
static const struct videoin_signal decoder_525 = { 13500000, 720, 4, 134, 0, 480, 2, 20, 0, 1, 2 };
static const struct videoin_signal decoder_625 = { 13500000, 720, 2, 142, 0, 576, 1, 23, 0, 1, 2 };
#define DECODER_POLL_NS 40000000

/* An input's source: its timing and the frames it made, the last held in
 * the input's frame store until a transfer takes it. */
struct feed {
    struct gn4124card *card;
    const struct input *in;
    /* A pixel clock of zero stands for no signal. */
    struct videoin_signal timing;
    struct ksim_event *tick;
    /* Numbers the frames made and goes on counting across an unplug. */
    uint32_t frames;
    /* Set by tick and cleared when a transfer takes the frame or the signal changes; while it is
       set no further frame is counted. */
    int held;
};

struct gn4124card {
    /* Not recursive: a function that takes it must not be called from one that holds it. */
    pthread_mutex_t lock;
    struct gn4124card_options opt;
    struct ksim_pci_function *f;
    struct ksim_i2c_bus *bus;
    struct ksim_eeprom24 *eeprom, *edid;
    /* These four stay NULL when the options bring their own FPGA, and the decoder also on device
       0x3B10. */
    struct sii7181_model *dvi;
    struct isl9800x_model *vga;
    struct tvp5150_model *decoder;
    struct tlv320_model *codec;
    /* The level last passed to the PCI side, so that only changes are passed on. */
    int intx;
    const struct image_view *image; /* what the loader must take */

    /* bridge */
    uint32_t regs[BAR4_SIZE / 4];
    int lb_pulsed;
    uint32_t twi_ctrl, twi_irt, twi_size;
    /* Bytes queued by writes to the TWI data register. The next transfer, read, write or failed,
       empties the queue. */
    uint8_t twi_fifo[16];
    unsigned twi_count;
    uint8_t twi_data;
    /* twi_held is set while a start has had no stop yet; twi_fail is how many coming transfers are
       to fail. */
    int twi_held, twi_fail;
    long twi_transfers, eeprom_writes;
    uint32_t gpio_mask, gpio_status;
    uint32_t fcl_pins;
    int fcl_init, fcl_done, fcl_fsm, fcl_error;
    /* fcl_byte gathers fcl_nbits bits of the current byte, fcl_bytes counts whole bytes, and the
       two sums are the running Adler-32, started at 1 and 0. */
    uint32_t fcl_byte, fcl_nbits, fcl_bytes, adler_a, adler_b;
    struct gn4124card_loads loads;

    /* FPGA */
    int configured;
    /* Holds the plain registers. The unique id, the DDR ready bit and the capture registers are
       answered from other state. */
    uint8_t fregs[256];
    long fwrites[256];
    int fpga_have_pointer;
    uint8_t fpga_pointer;
    uint64_t uid_shift;
    uint8_t uid_control;
    struct videoin video[BANKS];
    /* Descriptor words: 0 must be zero, 1 and 2 are the host address (low, high), 3 the length, 4
       and 5 the next descriptor's address, 6 whether there is one. dma_state is 0 when stopped, 1
       when finished and 2 while running. */
    uint32_t dma_desc[7], dma_state, source, source_control, ready, irq_mask, pending, audio[2];
    int done_line, dma_hang, ddr_ready;
    long ddr_pulses;
    struct ksim_event *dma_end;
    uint32_t sources[MAX_SOURCES];
    unsigned source_count;
    /* Filled by take_frame when a transfer starts and read by run_chain when it ends. */
    struct picture_transfer xfer;

    /* the analog audio ring: pages written so far since its reset */
    struct tone tone;
    struct ksim_event *audio_tick;
    /* The count runs on beyond 16 bits, while the driver sees and acknowledges only the low 16. */
    uint32_t audio_count, audio_threshold;
    int audio_running;

    /* the DVI source on "vga", the decoder's picture on "video" */
    struct feed feeds[FEEDS];
};

/* ---- interrupts: line 0 of the GPIO is the FPGA's */

static void update_intx(struct gn4124card *c)
{
    /* The line needs status bit 0 set, its mask bit clear and 0x8000 in the route register. Code
       that changes one of the three must call this function afterwards. */
    int level = (c->gpio_status & ~c->gpio_mask & 1) && (c->regs[B_INT_ROUTE / 4] & 0x8000);
    if (level != c->intx) {
        c->intx = level;
        ksim_pci_intx(c->f, level);
    }
}

/* The status bit is latched even while masked, so an event from that time raises the line once the
   driver unmasks it. */
static void fpga_interrupt(struct gn4124card *c)
{
    c->gpio_status |= 1;
    update_intx(c);
}

/* ---- the FPGA's 8-bit registers */

static struct videoin *routed(struct gn4124card *c)
{
    /* Bit 0 wins over bit 2: a route of 5 or 1 selects the video block, 4 the DVI block and 0 the
       VGA block. */
    uint8_t r = c->fregs[R_ROUTE];
    return &c->video[(r & 1) ? BANK_VIDEO : (r & 4) ? BANK_DVI : BANK_VGA];
}

static uint8_t fpga_read(struct gn4124card *c, uint32_t reg)
{
    /* Each read shifts out one bit, the highest first. After 64 reads the id is used up and zeros
       follow until it is loaded again. */
    if (reg == R_UNIQUE_ID) {
        uint8_t bit = (uint8_t)(c->uid_shift >> 63);
        c->uid_shift <<= 1;
        return bit;
    }
    if (reg == R_DDR)
        return (uint8_t)((c->fregs[R_DDR] & ~1u) | (c->ddr_ready ? 1 : 0));
    /* The capture registers exist once per block at the same numbers, so the route must be set
       before they are read or written. */
    if (videoin_has(reg))
        return videoin_read(routed(c), reg);
    return c->fregs[reg];
}

static void fpga_write(struct gn4124card *c, uint32_t reg, uint8_t value)
{
    /* Counted ahead of the special cases, so writes that go to a capture block count too. The
       index stays below 256, as callers pass an 8-bit pointer or a word of the 0x400-byte window. */
    c->fwrites[reg]++;
    if (reg == R_UNIQUE_ID) {
        /* A fall of bit 0 loads the id, and bit 1 of the same write inverts it. Serial 0x12345678
           gives 0x6E30000012345678, or its complement. */
        if ((c->uid_control & 1) && !(value & 1))
            c->uid_shift = (0x6E30000000000000ull | c->opt.serial) ^ ((value & 2) ? ~0ull : 0);
        c->uid_control = value;
        return;
    }
    if (reg == R_DDR) {
        /* a pulse of bit 0 resets the DDR controller */
        if ((c->fregs[R_DDR] & 1) && !(value & 1)) {
            c->ddr_pulses++;
            /* With this option memory becomes ready only by the pulse; with GN4124CARD_DDR_READY
               it is ready as soon as the FPGA is configured. */
            if (c->opt.ddr == GN4124CARD_DDR_AFTER_RESET)
                c->ddr_ready = 1;
        }
        c->fregs[R_DDR] = value;
        return;
    }
    if (videoin_has(reg)) {
        videoin_write(routed(c), reg, value);
        return;
    }
    c->fregs[reg] = value;
}

static int fpga_chip_start(void *ctx, uint8_t addr, int read)
{
    struct gn4124card *c = ctx;
    /* A write transfer has to send a register number first, while a read goes on from the pointer
       an earlier write left. */
    c->fpga_have_pointer = read;
    /* Without a configuration the FPGA does not acknowledge, which twi_go reports as a failed
       transfer. */
    return c->configured ? 0 : -1;
}

static int fpga_chip_write(void *ctx, uint8_t addr, uint8_t byte)
{
    struct gn4124card *c = ctx;
    if (!c->fpga_have_pointer) {
        c->fpga_pointer = byte;
        c->fpga_have_pointer = 1;
    } else {
        /* The pointer moves on after each byte, so one transfer can cover a run of registers; it
           wraps from 255 to 0. Reads step it likewise. */
        fpga_write(c, c->fpga_pointer++, byte);
    }
    return 0;
}

static uint8_t fpga_chip_read(void *ctx, uint8_t addr)
{
    struct gn4124card *c = ctx;
    return fpga_read(c, c->fpga_pointer++);
}

static void fpga_chip_stop(void *ctx, uint8_t addr)
{
}

static const struct ksim_i2c_chip_ops fpga_chip_ops = { fpga_chip_start, fpga_chip_write, fpga_chip_read,
                                                         fpga_chip_stop };

/* Called with 0 when a load begins and with 1 when a good image is in; both put the registers and
   the DMA engine back to their start. */
static void fpga_configure(struct gn4124card *c, int on)
{
    c->configured = on;
    memset(c->fregs, 0, sizeof c->fregs);
    for (unsigned i = 0; i < BANKS; i++) {
        /* The signal on the connector does not depend on the FPGA's configuration, so it and the
           format are saved and put back around the reset. */
        struct videoin_signal s = c->video[i].signal;
        struct videoin_format f = c->video[i].format;
        videoin_reset(&c->video[i]);
        videoin_set_format(&c->video[i], &f);
        videoin_set_signal(&c->video[i], &s);
    }
    c->ddr_ready = on && c->opt.ddr == GN4124CARD_DDR_READY;
    /* A transfer end that is still queued does nothing when it finds the engine stopped. */
    c->dma_state = 0;
    c->done_line = 0;
    c->pending = 0;
    c->irq_mask = 0;
    c->source_control = 0;
    /* The callback runs with the card's lock held, so it must not call back into functions such as
       gn4124card_fpga_interrupt. */
    if (c->opt.fpga && c->opt.fpga->configured)
        c->opt.fpga->configured(c->opt.fpga->ctx, on);
}

/* ---- the DMA engine */

static const struct input *input_of_source(uint32_t source)
{
    /* Only a buffer's first address matches: 0x02000000 is the second buffer of "vga", while
       0x02001000 belongs to no input. */
    for (unsigned i = 0; i < sizeof inputs / sizeof inputs[0]; i++)
        if (inputs[i].buffer_a == source || inputs[i].buffer_b == source)
            return &inputs[i];
    return NULL;
}

/* A transfer from an input's frame store takes its frame; 1 when the store
 * gets no frame to send (no signal, or one the capture was not set up
 * for): the transfer then never ends. */
static int take_frame(struct gn4124card *c)
{
    const struct input *in = input_of_source(c->source);
    struct picture_transfer *t = &c->xfer;
    struct feed *f;

    /* Cleared first, so a transfer from another source, such as the audio ring, does not carry the
       previous frame. */
    t->valid = 0;
    /* the input blocks capture only while routed */
    if (!in || routed(c) != &c->video[in->bank])
        return 0;
    f = &c->feeds[in - inputs];
    /* Freeing the store lets tick make the next frame. It happens before the fit check, so a
       transfer that stalls has used up its frame too. */
    if (f->held) {
        f->held = 0;
        c->ready &= ~in->ready;
    }
    if (!videoin_frames_fit(&c->video[in->bank]))
        return 1;
    /* When no new frame is held, the last frame's number is used again. */
    t->frame = f->frames;
    /* the decoder hands over BT.601 limited range YCbCr, as SD decoders do;
     * the DVI source RGB */
    t->colorspace = in->bank == BANK_VIDEO ? 5 : 0;
    t->convert = 0;
    t->src_width = f->timing.width;
    t->src_height = f->timing.height;
    t->valid = f->timing.pixel_clock_hz != 0;
    t->format = c->fregs[R_FORMAT] & 0x0F;
    picture_set_window(t, &c->video[in->bank], &f->timing, in->pixels_per_clock, in->hstart_bias);
    if (f->timing.interlaced)
        picture_set_fields(t, &c->video[in->bank], f->timing.height == decoder_525.height);
    return 0;
}

static void audio_fill(struct gn4124card *c, uint32_t slot, uint8_t *out);

/* Descriptors lie in host memory least significant byte first: the bytes 00 10 00 00 give 0x1000,
   one page. */
static uint32_t le32(const uint8_t *p)
{
    return p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* Copies one page per descriptor. The first descriptor comes from the registers and each later one
   from host memory, until one has its next flag clear. A bad descriptor or a failed host access
   ends the walk early, and dma_end marks the transfer finished all the same. */
static void run_chain(struct gn4124card *c)
{
    uint32_t d[7];
    uint8_t page[PAGE];
    uint64_t offset = 0;

    /* The walk changes only this copy, so the registers still read back as the driver wrote them. */
    memcpy(d, c->dma_desc, sizeof d);
    for (long n = 0; n < CHAIN_MAX; n++) {
        uint64_t host = (uint64_t)d[2] << 32 | d[1], next = (uint64_t)d[5] << 32 | d[4];
        uint8_t raw[32];

        if (d[0] || d[3] != PAGE || d[6] > 1) {
            ksim_model_fault("harrier FPGA: descriptor %ld is %08x ... length %08x next flag %u", n, d[0], d[3],
                             d[6]);
            return;
        }
        /* The slot is the source's page in the ring plus the pages already copied, modulo 256: a
           transfer of two pages from slot 255 goes on at slot 0. */
        if (c->source >= AUDIO_RING && c->source < AUDIO_RING + 256 * PAGE)
            audio_fill(c, ((c->source - AUDIO_RING) / PAGE + (uint32_t)(offset / PAGE)) & 0xFF, page);
        else if (!picture_fill(&c->xfer, offset, page, PAGE))
            for (uint32_t i = 0; i < PAGE; i++)
                page[i] = gen2fpga_memory(c->source + (uint32_t)(offset + i));
        if (ksim_dma_write(c->f, host, page, PAGE))
            return;
        offset += PAGE;
        if (!d[6])
            return;
        if (ksim_dma_read(c->f, next, raw, sizeof raw))
            return;
        /* A descriptor takes up eight words, of which the last is not used. */
        for (int i = 0; i < 7; i++)
            d[i] = le32(raw + 4 * i);
    }
    ksim_model_fault("harrier FPGA: a descriptor chain of more than %d entries", CHAIN_MAX);
}

static void dma_end(void *ctx)
{
    struct gn4124card *c = ctx;

    pthread_mutex_lock(&c->lock);
    /* A stop or a new configuration may have come since the event was queued, so the state is
       checked again under the lock. */
    if (c->dma_state == 2) {
        /* the transfer's time is the millisecond before this, however
         * long the copy takes here */
        ksim_clock_hold();
        run_chain(c);
        ksim_clock_release();
        /* State, done line and interrupt follow the copy, so a driver that sees the end finds the
           data in its memory. */
        c->dma_state = 1;
        c->done_line = 1;
        fpga_interrupt(c);
    }
    pthread_mutex_unlock(&c->lock);
}

/* 1 starts a transfer and 2 stops it; other values have no effect. */
static void dma_control(struct gn4124card *c, uint32_t v)
{
    int stalls;

    if (v == 1) {
        if (c->dma_state == 2) {
            ksim_model_fault("harrier FPGA: DMA started while a transfer runs");
            return;
        }
        if (!(c->source_control & CACHE_FILLED)) {
            ksim_model_fault("harrier FPGA: DMA started without a source");
            return;
        }
        if (c->source_count < MAX_SOURCES)
            c->sources[c->source_count++] = c->source;
        /* The frame is taken at the start, which lets the input make its next one while the
           transfer runs. */
        stalls = take_frame(c);
        c->dma_state = 2;
        c->done_line = 0;
        /* Without an end event the engine stays in state 2 until the driver writes 2 or the FPGA
           is configured anew. */
        if (!c->dma_hang && !stalls)
            ksim_event_schedule_in(c->dma_end, 1000000);
    } else if (v == 2) {
        /* a queued end finds the engine stopped */
        c->dma_state = 0;
        c->done_line = 0;
    }
}

/* ---- the analog audio ring */

static void audio_ready_update(struct gn4124card *c)
{
    /* A test for inequality, not for greater, holds across the 16-bit wrap: at count 65536 the low
       half is 0, and a driver that has taken 65535 still sees a page ready. */
    if (c->audio_running && (c->audio_count & 0xFFFF) != c->audio_threshold)
        c->ready |= AUDIO_READY;
    else
        c->ready &= ~AUDIO_READY;
}

/* Bit 24 resets the ring; any other value is the count the driver has
 * taken, the ready bit standing while more pages are there. */
static void audio_counter_write(struct gn4124card *c, uint32_t v)
{
    if (v & AUDIO_RESET) {
        c->audio_count = 0;
        c->audio_threshold = 0;
        /* Ticks add no pages until the driver's first reset of the ring. */
        c->audio_running = 1;
        c->audio[0] = v;
    } else {
        c->audio_threshold = v & 0xFFFF;
    }
    audio_ready_update(c);
}

/* Returns 0 while the codec has no sample rate, and then the caller must not divide by it. Words
   of more than 16 bits take four bytes. */
static int audio_format(struct gn4124card *c, uint32_t *rate, int *bytes)
{
    *rate = tlv320_model_adc_rate(c->codec);
    *bytes = tlv320_model_word_bits(c->codec) > 16 ? 4 : 2;
    return *rate != 0;
}

static void audio_tick(void *ctx)
{
    struct gn4124card *c = ctx;
    uint32_t rate;
    int bytes, armed;

    pthread_mutex_lock(&c->lock);
    /* The format is asked for last, so rate and bytes may be unset or zero when this comes out
       false. */
    armed = c->audio_running && c->configured && audio_format(c, &rate, &bytes);
    if (armed) {
        c->audio_count++;
        c->pending |= AUDIO_READY;
        audio_ready_update(c);
        fpga_interrupt(c);
    }
    pthread_mutex_unlock(&c->lock);
    /* Stand-by values keep the event coming round, so a later start of the ring or the codec is
       noticed. */
    if (!armed)
        rate = 48000, bytes = 2;
    /* The time one page lasts: 16-bit stereo gives 4096 / 4 = 1024 sample pairs, which at 48000 Hz
       take 21333333 ns. */
    ksim_event_schedule_period(c->audio_tick, (int64_t)(PAGE / (2u * (unsigned)bytes)) * 1000000000ll / rate);
}

/* A page of the ring: the newest written page of that slot, the tone in
 * both channels at each channel's gain. */
static void audio_fill(struct gn4124card *c, uint32_t slot, uint8_t *out)
{
    uint32_t rate, frames, page = c->audio_count ? (c->audio_count - 1) & ~0xFFu : 0;
    int bytes;

    if (!audio_format(c, &rate, &bytes)) {
        memset(out, 0, PAGE);
        return;
    }
    /* Places the slot in the newest page's turn of 256. With 300 pages written that turn starts at
       256: slot 40 is page 296, but slot 50 would be 306, not written yet, so it steps back to
       page 50. */
    page |= slot;
    if (page >= c->audio_count && page >= 256)
        page -= 256;
    frames = PAGE / (2u * (unsigned)bytes);
    for (uint32_t f = 0; f < frames; f++) {
        /* The sample number counts from the ring's reset, so the tone runs on without a jump from
           page to page. */
        double x = tone_sample(&c->tone, (uint64_t)page * frames + f, rate);
        for (int ch = 0; ch < 2; ch++) {
            double v = x * tlv320_model_channel_gain(c->codec, ch) * (bytes == 2 ? 32767.0 : 2147483647.0);
            int64_t q = (int64_t)v;
            /* Samples go out least significant byte first. */
            for (int b = 0; b < bytes; b++)
                *out++ = (uint8_t)(q >> (8 * b));
        }
    }
}

static uint32_t fpga_bar_read(struct gn4124card *c, uint64_t off)
{
    switch (off) {
    case F_DMA_CONTROL:
        return 0;
    case F_DMA_STATE:
        return c->dma_state;
    case F_SOURCE_CONTROL:
        return c->source_control;
    case F_SOURCE:
        return c->source;
    case F_READY:
        /* The low half shows what is ready and the upper half the mask; a write to this register
           changes only the mask. */
        return c->ready | c->irq_mask << 16;
    /* One read takes every pending bit, so the driver must act on each bit it got. */
    case F_PENDING: {
        uint32_t p = c->pending;
        c->pending = 0;
        return p;
    }
    case F_AUDIO:
        return c->audio_count & 0xFFFF;
    case F_AUDIO + 4:
        return c->audio[1];
    }
    if (off >= F_DMA_DESC && off < F_DMA_DESC + 28 && !(off & 3))
        return c->dma_desc[(off - F_DMA_DESC) / 4];
    /* Each 8-bit register fills a 32-bit word of the window: offset 0x8030C is word 0xC3, the
       route. */
    if (off >= F_WINDOW && off < F_SOURCE_CONTROL && !(off & 3))
        return fpga_read(c, (uint32_t)(off - F_WINDOW) / 4);
    ksim_model_fault("harrier FPGA: read of BAR 0 offset %#llx", (unsigned long long)off);
    return 0xFFFFFFFFu;
}

static void fpga_bar_write(struct gn4124card *c, uint64_t off, uint32_t v)
{
    switch (off) {
    case F_DMA_CONTROL:
        dma_control(c, v);
        return;
    case F_SOURCE_CONTROL:
        /* The fill is reported complete at once, so a driver that polls for the bit sees it on its
           first read. */
        if (v == 4)
            c->source_control = 4 | CACHE_FILLED;
        else
            ksim_model_fault("harrier FPGA: source control %#x", v);
        return;
    case F_SOURCE:
        c->source = v;
        /* A new source has to be filled again before a start. */
        c->source_control = 0;
        return;
    case F_READY:
        /* Kept for reading back and for gn4124card_irq_mask; the interrupt line itself follows the
           GPIO mask and the route. */
        c->irq_mask = (v >> 16) & 0x3F;
        return;
    case F_AUDIO:
        audio_counter_write(c, v);
        return;
    case F_AUDIO + 4:
        c->audio[1] = v;
        return;
    }
    if (off >= F_DMA_DESC && off < F_DMA_DESC + 28 && !(off & 3)) {
        c->dma_desc[(off - F_DMA_DESC) / 4] = v;
        return;
    }
    if (off >= F_WINDOW && off < F_SOURCE_CONTROL && !(off & 3)) {
        fpga_write(c, (uint32_t)(off - F_WINDOW) / 4, (uint8_t)v);
        return;
    }
    ksim_model_fault("harrier FPGA: write %#x to BAR 0 offset %#llx", v, (unsigned long long)off);
}

/* ---- the bridge: TWI */

static void twi_stop(struct gn4124card *c)
{
    /* Sends a stop only when a start is open, so callers need not track that themselves. */
    if (c->twi_held)
        ksim_i2c_stop(c->bus);
    c->twi_held = 0;
}

/* Runs the whole transfer inside the driver's write of the address. The outcome waits in twi_irt:
   0x1 for done, 0x4 for failed. */
static void twi_go(struct gn4124card *c, uint8_t addr)
{
    int rc = 0;

    c->twi_transfers++;
    /* A failure asked for by a test closes a held bus and drops the queued bytes without touching
       a chip. */
    if (c->twi_fail > 0) {
        c->twi_fail--;
        twi_stop(c);
        c->twi_count = 0;
        c->twi_irt = 0x4;
        return;
    }
    if (c->twi_ctrl & TWI_READ) {
        rc = ksim_i2c_start(c->bus, addr, 1);
        /* Noted even if no chip answered, so that the stop is still sent. */
        c->twi_held = 1;
        if (!rc)
            c->twi_data = ksim_i2c_read(c->bus);
        twi_stop(c);
    } else {
        rc = ksim_i2c_start(c->bus, addr, 0);
        c->twi_held = 1;
        for (unsigned i = 0; !rc && i < c->twi_count; i++)
            rc = ksim_i2c_write(c->bus, c->twi_fifo[i]);
        /* The first byte is the memory address, so only a longer transfer stores data; a single
           byte just sets up a read. */
        if (addr == EEPROM_ADDRESS && !rc && c->twi_count > 1)
            c->eeprom_writes++;
        /* A refused byte ends the transfer even when the driver asked to hold the bus. */
        if (rc || !(c->twi_ctrl & TWI_HOLD))
            twi_stop(c);
    }
    c->twi_count = 0;
    c->twi_irt = rc ? 0x4 : 0x1;
}

/* ---- the bridge: FPGA configuration loader */

static void fcl_byte(struct gn4124card *c, uint8_t byte)
{
    /* Bytes past the image are counted but stay out of the checksum. */
    if (c->fcl_bytes < c->image->image_size) {
        c->adler_a = (c->adler_a + byte) % 65521;
        c->adler_b = (c->adler_b + c->adler_a) % 65521;
    }
    c->fcl_bytes++;
}

static int image_whole(struct gn4124card *c)
{
    const struct image_seg_view *s = c->image->segments;
    /* The checksum ends the first segment's stored data, most significant byte first. */
    const uint8_t *t = s->data + s->stored_size - 4;
    uint32_t want = (uint32_t)t[0] << 24 | (uint32_t)t[1] << 16 | (uint32_t)t[2] << 8 | t[3];

    return c->fcl_bytes >= c->image->image_size && (c->adler_b << 16 | c->adler_a) == want;
}

/* Both ways of loading begin here. The FPGA loses its configuration at once, even if no image
   follows. */
static void fcl_start(struct gn4124card *c)
{
    c->fcl_byte = c->fcl_nbits = c->fcl_bytes = 0;
    c->adler_a = 1;
    c->adler_b = 0;
    c->loads.bits = 0;
    c->fcl_done = 0;
    fpga_configure(c, 0);
}

static void fcl_pins(struct gn4124card *c, uint32_t v)
{
    uint32_t old = c->fcl_pins;

    c->fcl_pins = v;
    /* A low program pin restarts the loader once, on its fall or while init is still up; further
       writes with it low change nothing. */
    if (!(v & FCL_PROGRAM)) {
        if (old & FCL_PROGRAM || c->fcl_init)
            fcl_start(c);
        c->fcl_init = 0;
        return;
    }
    /* This write only raises program, and a clock edge in it shifts no bit. */
    if (!(old & FCL_PROGRAM)) {
        c->fcl_init = 1; /* ready for the image */
        return;
    }
    /* Data counts on the rising clock alone, and only between init and done. After a bad image
       init is down, so the driver must pull program low to try again. */
    if (c->fcl_init && !c->fcl_done && (v & FCL_CLOCK) && !(old & FCL_CLOCK)) {
        c->loads.bits++;
        /* The first bit is the lowest: 1 followed by seven zeros makes 0x01. */
        c->fcl_byte |= ((v & FCL_DATA) ? 1u : 0u) << c->fcl_nbits;
        if (++c->fcl_nbits == 8) {
            fcl_byte(c, (uint8_t)c->fcl_byte);
            c->fcl_byte = c->fcl_nbits = 0;
        }
        /* the image's end is the end of configuration: the clocks after it run the start-up */
        if (c->fcl_bytes == c->image->image_size && !c->fcl_nbits) {
            if (image_whole(c)) {
                c->fcl_done = 1;
                c->loads.good++;
                fpga_configure(c, 1);
            } else {
                /* Init falling without done is how a bad image shows in this mode. */
                c->fcl_init = 0;
                c->loads.bad++;
            }
        }
    }
}

/* Sequencer mode: a 32-bit word, least significant byte first; the pad
 * bytes of the last word are not the image's. */
static void fcl_word(struct gn4124card *c, uint32_t v)
{
    for (int i = 0; i < 4 && c->fcl_bytes < fpga_firmware_harrier.image_size; i++)
        fcl_byte(c, (uint8_t)(v >> (8 * i)));
    if (c->fcl_bytes < fpga_firmware_harrier.image_size)
        return;
    if (image_whole(c)) {
        c->fcl_done = 1;
        c->loads.good++;
        fpga_configure(c, 1);
    } else {
        /* Further FIFO words are ignored until the sequencer is started again. */
        c->fcl_error = 1;
        c->loads.bad++;
    }
}

static uint32_t fcl_status(struct gn4124card *c)
{
    return (c->fcl_init ? FCL_INIT : 0) | (c->fcl_done ? FCL_DONE : 0);
}

/* ---- the bridge's registers */

static uint32_t gpio_in(struct gn4124card *c)
{
    /* With an FPGA from the options there is no DVI chip to ask, and both sync bits read 0. */
    unsigned syncs = c->dvi ? sii7181_model_link_syncs(c->dvi) : 0;
    return (syncs & 1 ? 0x100u : 0) | (syncs & 2 ? 0x200u : 0) | (c->done_line ? 0x8000u : 0);
}

static uint32_t bridge_read(struct gn4124card *c, uint64_t off, int width)
{
    uint32_t v;

    /* Only a byte read gives the revision; wider reads get the stored register. */
    if (width == 1 && off == B_REVISION)
        return c->opt.revision_zero ? 0 : 1;
    if (off >= BAR4_SIZE || (off & 3)) {
        ksim_model_fault("GN4124: read of offset %#llx width %d", (unsigned long long)off, width);
        return 0xFFFFFFFFu;
    }
    switch (off) {
    case B_LB_SETUP:
        v = c->regs[off / 4];
        /* Once the setup register has been pulsed, its two top bits read as set, and bit 29
           follows 0x4000 of the control register. */
        if (c->lb_pulsed)
            v |= 0xC0000000u | ((c->regs[B_LB_CTL / 4] & 0x4000) ? 0x20000000u : 0);
        return v;
    case B_INT_STAT:
        return c->intx ? 0x8000u : 0;
    case B_TWI_STATUS:
        /* Reads as idle, because a transfer is over before the write that started it returns. */
        return 0;
    case B_TWI_DATA:
        return c->twi_data;
    case B_TWI_IRT:
        /* Reading takes the result, so a second read gives 0 until the next transfer. */
        v = c->twi_irt;
        c->twi_irt = 0;
        return v;
    case B_GPIO_IN:
        return gpio_in(c);
    case B_GPIO_MASK_SET:
    case B_GPIO_MASK_CLR:
        return c->gpio_mask;
    case B_GPIO_STATUS:
        /* Reading is the acknowledgement: it clears the latched bits and lets the interrupt line
           fall. */
        v = c->gpio_status;
        c->gpio_status = 0;
        update_intx(c);
        return v;
    case B_FCL_STATUS:
        return fcl_status(c);
    case B_FCL_PINS:
        return c->fcl_pins;
    case B_FCL_IRQ:
        return (c->fcl_done ? 0x8u : 0) | (c->fcl_error ? 0x4u : 0);
    }
    return c->regs[off / 4];
}

static void bridge_write(struct gn4124card *c, uint64_t off, int width, uint32_t v)
{
    /* Registers take 32-bit writes; the loader's pins alone may also be written 16 bits wide. */
    if (off >= BAR4_SIZE || (off & 3) || (width != 4 && !(width == 2 && off == B_FCL_PINS))) {
        ksim_model_fault("GN4124: write %#x to offset %#llx width %d", v, (unsigned long long)off, width);
        return;
    }
    switch (off) {
    case B_LB_SETUP:
        if (v & 0x08000000u)
            c->lb_pulsed = 1;
        c->regs[off / 4] = v & 0x07FFFFFFu;
        return;
    case B_INT_STAT:
        return; /* write-one-to-clear causes the model does not raise */
    case B_TWI_CTRL:
        /* Writing 0 to the control register releases a bus left held. */
        if (!v)
            twi_stop(c);
        c->twi_ctrl = v;
        return;
    case B_TWI_ADDR:
        twi_go(c, (uint8_t)v);
        return;
    case B_TWI_DATA:
        if (c->twi_count < sizeof c->twi_fifo)
            c->twi_fifo[c->twi_count++] = (uint8_t)v;
        else
            ksim_model_fault("GN4124: TWI data FIFO overflow");
        return;
    case B_TWI_SIZE:
        c->twi_size = v;
        return;
    case B_GPIO_OUT:
        c->regs[off / 4] = v;
        /* GPIO bit 12 connects the EDID memory to this bus; while it is clear the memory does not
           acknowledge. */
        if (!c->opt.fpga)
            ksim_i2c_set_nack(c->bus, EDID_ADDRESS, !(v & 0x1000));
        return;
    case B_GPIO_MASK_CLR:
        /* A set mask bit blocks. If an event was latched meanwhile, clearing the bit raises the
           line at once. */
        c->gpio_mask &= ~v;
        update_intx(c);
        return;
    case B_GPIO_MASK_SET:
        c->gpio_mask |= v & 0xFFFF;
        update_intx(c);
        return;
    case B_FCL_PINS:
        fcl_pins(c, v & 0xFFFF);
        return;
    case B_FCL_CTRL:
        c->regs[off / 4] = v;
        /* The sequencer starts only when all of these bits are set together. */
        if ((v & 0x107) == 0x107) {
            /* the sequencer takes the image from the FIFO */
            fcl_start(c);
            c->fcl_fsm = 1;
            c->fcl_error = 0;
        } else if (v & 0x40) {
            c->fcl_fsm = 0;
        }
        return;
    case B_FCL_FIFO:
        if (c->fcl_fsm && !c->fcl_done && !c->fcl_error)
            fcl_word(c, v);
        return;
    case B_INT_ROUTE:
        c->regs[off / 4] = v;
        update_intx(c);
        return;
    }
    c->regs[off / 4] = v;
}

static uint64_t card_read(void *model, int bar, uint64_t offset, int width)
{
    struct gn4124card *c = model;
    uint64_t v;

    /* The lock is not taken here, so the other FPGA model can raise its interrupt from within an
       access. */
    if (bar == 0 && c->opt.fpga)
        return c->opt.fpga->bar0_read(c->opt.fpga->ctx, offset, width);
    pthread_mutex_lock(&c->lock);
    v = bar == 4 ? bridge_read(c, offset, width) : bar == 0 ? fpga_bar_read(c, offset) : 0xFFFFFFFFu;
    pthread_mutex_unlock(&c->lock);
    /* Cuts the value to the access width, as the register functions return 32 bits. */
    return width == 1 ? (v & 0xFF) : width == 2 ? (v & 0xFFFF) : v;
}

static void card_write(void *model, int bar, uint64_t offset, int width, uint64_t value)
{
    struct gn4124card *c = model;

    if (bar == 0 && c->opt.fpga) {
        c->opt.fpga->bar0_write(c->opt.fpga->ctx, offset, width, value);
        return;
    }
    pthread_mutex_lock(&c->lock);
    if (bar == 4)
        bridge_write(c, offset, width, (uint32_t)value);
    else if (bar == 0)
        fpga_bar_write(c, offset, (uint32_t)value);
    pthread_mutex_unlock(&c->lock);
}

static const struct ksim_pci_ops card_ops = { card_read, card_write };

/* ---- the sources */

/* An interlaced frame is both fields, each with its blanking, and the
 * half line between them. */
static int64_t frame_ns(const struct videoin_signal *s)
{
    uint32_t blank = (uint32_t)s->vfp + s->vsync + s->vbp;
    /* For 625 lines: 576 + 2 * (1 + 23) + 1 = 625, each of 720 + 2 + 142 = 864 pixels, which at
       13.5 MHz last 40 ms. */
    uint64_t lines = s->interlaced ? (uint64_t)s->height + 2 * blank + 1 : (uint64_t)s->height + blank;
    uint64_t total = (uint64_t)(s->width + s->hfp + s->hsync + s->hbp) * lines;
    /* The pixel clock must not be zero, which tick checks before it calls. */
    return (int64_t)(total * 1000000000ull / s->pixel_clock_hz);
}

/* The decoder's picture follows what it decodes: a 525-line standard (1,
 * 9), a 625-line one (3, 5, 7, 11), or nothing. Card lock held. */
static void follow_decoder(struct gn4124card *c, struct feed *f)
{
    static const struct videoin_signal none = { 0 };
    uint8_t standard = tvp5150_model_decoding(c->decoder);
    const struct videoin_signal *t = standard == 1 || standard == 9 ? &decoder_525
                                     : standard == 3 || standard == 5 || standard == 7 || standard == 11
                                         ? &decoder_625
                                         : &none;

    /* The same standard as before leaves a held frame alone. */
    if (!memcmp(&f->timing, t, sizeof *t))
        return;
    f->timing = *t;
    /* A held frame belongs to the old timing, so it goes together with its ready bit. */
    f->held = 0;
    c->ready &= ~f->in->ready;
    videoin_set_signal(&c->video[f->in->bank], t);
}

/* Every frame period: a new frame once the last was taken; the decoder's
 * input is looked at again while it has no picture. */
static void tick(void *ctx)
{
    struct feed *f = ctx;
    struct gn4124card *c = f->card;
    int64_t period;

    pthread_mutex_lock(&c->lock);
    if (f == &c->feeds[FEED_DECODER])
        follow_decoder(c, f);
    /* Without a signal the DVI feed's event ends here, until a plug schedules it again. */
    if (!f->timing.pixel_clock_hz) {
        pthread_mutex_unlock(&c->lock);
        if (f == &c->feeds[FEED_DECODER])
            ksim_event_schedule_in(f->tick, DECODER_POLL_NS);
        return;
    }
    if (!f->held) {
        f->frames++;
        f->held = 1;
        /* Before the FPGA is configured frames are made and counted, but no bit is set and no
           interrupt raised. */
        if (c->configured) {
            c->ready |= f->in->ready;
            c->pending |= f->in->ready;
            fpga_interrupt(c);
        }
    }
    /* Worked out under the lock, since a plug or unplug can change the timing. */
    period = frame_ns(&f->timing);
    pthread_mutex_unlock(&c->lock);
    ksim_event_schedule_period(f->tick, period);
}

int gn4124card_plug_dvi(struct gn4124card *card, const struct videoin_signal *timing, int dual_link)
{
    struct feed *dvi = &card->feeds[FEED_DVI];
    struct videoin_signal t = *timing;
    struct videoin_format f = { 0 };

    /* Stops the old source's event before the new timing is set. It takes the lock itself, so it
       comes before the lock here. */
    gn4124card_unplug(card);
    t.pixels_per_clock = inputs[0].pixels_per_clock;
    f.links = dual_link ? 2 : 1;
    pthread_mutex_lock(&card->lock);
    dvi->timing = t;
    videoin_set_format(&card->video[BANK_DVI], &f);
    videoin_set_signal(&card->video[BANK_DVI], &t);
    pthread_mutex_unlock(&card->lock);
    /* The first frame comes one period after the plug. The timing needs a pixel clock above zero,
       as the period is divided by it. */
    ksim_event_schedule_in(dvi->tick, frame_ns(timing));
    return 0;
}

void gn4124card_unplug(struct gn4124card *card)
{
    struct feed *dvi = &card->feeds[FEED_DVI];
    struct videoin_signal none = { 0 };

    /* Cancelled ahead of the lock, which the event's own handler takes. */
    ksim_event_cancel(dvi->tick);
    pthread_mutex_lock(&card->lock);
    dvi->timing = none;
    dvi->held = 0;
    card->ready &= ~inputs[0].ready;
    videoin_set_signal(&card->video[BANK_DVI], &none);
    pthread_mutex_unlock(&card->lock);
}

/* Counts frames the DVI source made, not those a transfer took. */
uint32_t gn4124card_frames(struct gn4124card *card)
{
    uint32_t n;

    pthread_mutex_lock(&card->lock);
    n = card->feeds[FEED_DVI].frames;
    pthread_mutex_unlock(&card->lock);
    return n;
}

/* NULL on a card without a decoder. */
struct tvp5150_model *gn4124card_decoder(struct gn4124card *card)
{
    return card->decoder;
}

/* ---- the card */

static void write_records(struct gn4124card *c)
{
    uint8_t *rom = ksim_eeprom24_data(c->eeprom);
    /* A separate EEPROM device lets the stored id differ from the one on the PCI bus. */
    uint16_t product = c->opt.eeprom_device ? c->opt.eeprom_device : c->opt.device;
    /* Ids and serial are stored least significant byte first: device 0x3B10 becomes 10 3B. */
    const uint8_t records[18] = {
        0x00, 0xF0, VENDOR & 0xFF, VENDOR >> 8, (uint8_t)product, (uint8_t)(product >> 8),
        0x6C, 0xF0, (uint8_t)c->opt.serial, (uint8_t)(c->opt.serial >> 8), (uint8_t)(c->opt.serial >> 16),
        (uint8_t)(c->opt.serial >> 24), 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    };

    memcpy(rom, records, sizeof records);
}

struct gn4124card *gn4124card_create(const struct gn4124card_options *options)
{
    struct ksim_pci_desc d = { 0 };
    struct gn4124card *c;

    /* Without an FPGA model of its own the caller must name one of two devices, else it gets NULL;
       running out of memory aborts instead. */
    if (!options->fpga && options->device != 0x3B00 && options->device != 0x3B10)
        return NULL;
    c = calloc(1, sizeof(*c));
    if (!c)
        abort();
    pthread_mutex_init(&c->lock, NULL);
    /* The options are copied but the FPGA model they point to is not, so that must live as long as
       the card. */
    c->opt = *options;
    /* Interrupts start out blocked until the driver clears mask bits. */
    c->gpio_mask = 0xFFFF;
    videoin_init(&c->video[BANK_VGA], "harrier VGA");
    videoin_init(&c->video[BANK_DVI], "harrier DVI");
    videoin_init(&c->video[BANK_VIDEO], "harrier video");
    c->video[BANK_DVI].hstart_bias = inputs[0].hstart_bias;
    c->video[BANK_VGA].hstart_bias = inputs[0].hstart_bias;
    c->video[BANK_VIDEO].hstart_bias = inputs[1].hstart_bias;
    c->image = options->fpga ? options->fpga->image : &fpga_firmware_harrier;
    c->bus = ksim_i2c_bus_new("GN4124 TWI");
    c->eeprom = ksim_eeprom24_new(c->bus, EEPROM_ADDRESS, KSIM_24C02);
    if (!options->fpga) {
        ksim_i2c_attach(c->bus, FPGA_ADDRESS, &fpga_chip_ops, c);
        c->edid = ksim_eeprom24_new(c->bus, EDID_ADDRESS, KSIM_24C02);
        /* The EDID memory stays silent until the driver sets GPIO bit 12. */
        ksim_i2c_set_nack(c->bus, EDID_ADDRESS, 1);
        c->dvi = sii7181_model_new(c->bus, SII7181_ADDRESS, &c->video[BANK_DVI], 0);
        c->vga = isl9800x_model_new(c->bus, ISL98001_ADDRESS, ISL9800X_MODEL_98001, &c->video[BANK_VGA]);
        if (options->device == 0x3B00)
            c->decoder = tvp5150_model_new(c->bus, TVP5150_ADDRESS);
        c->codec = tlv320_model_new(c->bus, TLV320_ADDRESS);
    }
    write_records(c);
    c->dma_end = ksim_event_new(dma_end, c);
    for (unsigned i = 0; i < FEEDS; i++) {
        c->feeds[i].card = c;
        c->feeds[i].in = &inputs[i];
        c->feeds[i].tick = ksim_event_new(tick, &c->feeds[i]);
    }
    c->audio_tick = ksim_event_new(audio_tick, c);
    tone_init(&c->tone);
    /* From here on the audio event schedules itself, whether the ring runs or not. */
    ksim_event_schedule_in(c->audio_tick, 1000000);
    if (c->decoder)
        ksim_event_schedule_in(c->feeds[FEED_DECODER].tick, DECODER_POLL_NS);

    d.vendor = VENDOR;
    d.device = options->device;
    d.subvendor = VENDOR;
    d.subdevice = 0x0001;
    d.class_code = 0x040000;
    d.irq = options->irq;
    d.pcie = 1;
    d.bars[0].size = options->fpga ? options->fpga->bar0_size : BAR0_SIZE;
    d.bars[4].size = BAR4_SIZE;
    d.ops = &card_ops;
    d.model = c;
    /* Comes after the chips and events, because a driver that probes may use them at once. */
    c->f = ksim_pci_create(&d);
    if (options->probe)
        ksim_pci_probe(c->f);
    return c;
}

void gn4124card_destroy(struct gn4124card *c)
{
    if (!c)
        return;
    /* The driver lets go first, while the models it talks to still exist. The function itself is
       destroyed only after the events, whose handlers use it. */
    ksim_pci_unplug(c->f);
    for (unsigned i = 0; i < FEEDS; i++)
        ksim_event_free(c->feeds[i].tick);
    ksim_event_free(c->audio_tick);
    ksim_event_free(c->dma_end);
    ksim_pci_destroy(c->f);
    sii7181_model_free(c->dvi);
    isl9800x_model_free(c->vga);
    if (c->decoder)
        tvp5150_model_free(c->decoder);
    tlv320_model_free(c->codec);
    ksim_eeprom24_free(c->eeprom);
    ksim_eeprom24_free(c->edid);
    /* Freed after the chips that were attached to it. */
    ksim_i2c_bus_free(c->bus);
    pthread_mutex_destroy(&c->lock);
    free(c);
}

/* Lets an FPGA model from the options raise the card's interrupt; the caller must not hold the
   card's lock. */
void gn4124card_fpga_interrupt(struct gn4124card *card)
{
    pthread_mutex_lock(&card->lock);
    fpga_interrupt(card);
    pthread_mutex_unlock(&card->lock);
}

struct ksim_pci_function *gn4124card_function(struct gn4124card *card)
{
    return card->f;
}

struct ksim_i2c_bus *gn4124card_i2c(struct gn4124card *card)
{
    return card->bus;
}

struct ksim_eeprom24 *gn4124card_eeprom(struct gn4124card *card)
{
    return card->eeprom;
}

void gn4124card_get_loads(struct gn4124card *card, struct gn4124card_loads *out)
{
    pthread_mutex_lock(&card->lock);
    *out = card->loads;
    pthread_mutex_unlock(&card->lock);
}

/* The tests' switches and counters, set and read under the card's lock as
 * the model's threads change them. */
static void set_locked(struct gn4124card *card, int *field, int v)
{
    pthread_mutex_lock(&card->lock);
    *field = v;
    pthread_mutex_unlock(&card->lock);
}

static long read_locked(struct gn4124card *card, const long *field)
{
    long n;
    pthread_mutex_lock(&card->lock);
    n = *field;
    pthread_mutex_unlock(&card->lock);
    return n;
}

/* Makes the next n transfers fail; 0 ends that early. */
void gn4124card_twi_fail(struct gn4124card *card, int n)
{
    set_locked(card, &card->twi_fail, n);
}

/* Looked at when a transfer starts, so one already under way still ends. */
void gn4124card_dma_hang(struct gn4124card *card, int on)
{
    set_locked(card, &card->dma_hang, on);
}

/* Includes the transfers that failed. */
long gn4124card_twi_transfers(struct gn4124card *card)
{
    return read_locked(card, &card->twi_transfers);
}

long gn4124card_eeprom_writes(struct gn4124card *card)
{
    return read_locked(card, &card->eeprom_writes);
}

uint32_t gn4124card_irq_mask(struct gn4124card *card)
{
    uint32_t v;
    pthread_mutex_lock(&card->lock);
    v = card->irq_mask;
    pthread_mutex_unlock(&card->lock);
    return v;
}

int gn4124card_edid_bridge(struct gn4124card *card)
{
    int v;
    pthread_mutex_lock(&card->lock);
    v = (card->regs[B_GPIO_OUT / 4] & 0x1000) != 0;
    pthread_mutex_unlock(&card->lock);
    return v;
}

/* Copies the first max sources in the order they were started and returns how many; the log is
   kept. */
unsigned gn4124card_dma_sources(struct gn4124card *card, uint32_t *out, unsigned max)
{
    unsigned n;
    pthread_mutex_lock(&card->lock);
    n = card->source_count < max ? card->source_count : max;
    memcpy(out, card->sources, n * sizeof *out);
    pthread_mutex_unlock(&card->lock);
    return n;
}

/* Looks at a register without the effects of a bus read. For the DDR register it gives just the
   ready state. */
uint8_t gn4124card_fpga_reg(struct gn4124card *card, uint8_t reg)
{
    uint8_t v;
    pthread_mutex_lock(&card->lock);
    v = reg == R_DDR ? (uint8_t)card->ddr_ready : videoin_has(reg) ? videoin_reg(routed(card), reg) : card->fregs[reg];
    pthread_mutex_unlock(&card->lock);
    return v;
}

long gn4124card_fpga_reg_writes(struct gn4124card *card, uint8_t reg)
{
    return read_locked(card, &card->fwrites[reg]);
}

long gn4124card_ddr_pulses(struct gn4124card *card)
{
    return read_locked(card, &card->ddr_pulses);
}

/* Samples are computed when a page is transferred, so pages already counted but not yet fetched
   carry the new tone too. */
void gn4124card_set_tone(struct gn4124card *card, double freq_hz, double level_dbfs)
{
    pthread_mutex_lock(&card->lock);
    tone_set(&card->tone, freq_hz, level_dbfs);
    pthread_mutex_unlock(&card->lock);
}

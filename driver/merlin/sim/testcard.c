/* The test card's model. */
#include "testcard.h"
#include "testcard_regs.h"
#include "videoin.h"
#include "audioring.h"
#include "fpga_audio.h"
#include "tlv320.h"
#include "that5263.h"
#include "adv761x_model.h"
#include "tone.h"

#include <ksim/hw/eeprom24.h>
#include <ksim/hw/i2c.h>
#include <ksim/hw/irqline.h>
#include <ksim/hw/regbank.h>

#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

/* A PCI capture card is simulated here behind BAR 0, which card_read and card_write split between
   the audio rings, the FPGA window and the card's own register bank. Writes to command registers
   start the work: loading the FPGA, I2C transfers, and image DMA that a timed event finishes in
   frame_done. The card lock covers the two register banks and the state their hooks change, while
   the rings are reached without it. testcard_create builds the chips before the PCI function and
   probes last; testcard_destroy unplugs first. The remaining functions let a caller inspect the
   card or steer its inputs. */
struct testcard {
    pthread_mutex_t lock;
    struct testcard_options opt;
    struct ksim_pci_function *f;
    struct ksim_irqline irq;
    /* Set once the driver turns interrupts on while the PCI command register still allows INTx,
       and not cleared again. */
    int enabled_unmasked;
    struct ksim_regbank regs;
    struct ksim_regbank fpga;
    struct videoin video[TC_VIDEO_INPUTS];
    /* The fixed registers come first, followed by one entry for each I2C data byte. fixed_regs has
       30 entries today; more than 32 would push the data entries past the end. */
    struct ksim_reg reg_table[32 + TC_I2C_MAX];
    struct testcard_config config;
    long fpga_writes[256];
    struct ksim_i2c_bus *bus;
    struct ksim_eeprom24 *eeprom;
    struct ksim_eeprom24 *edid;
    uint8_t chip[256];
    uint8_t chip_pointer;
    int chip_have_pointer;
    struct ksim_event *frame_done;
    int64_t frame_ns;
    /* Bytes the image engine may write in one transfer before it stops with an error; a negative
       value means no limit. */
    long stop_after;
    uint32_t frames, resets;
    /* The flag that makes a scheduled frame_done valid. A reset clears it instead of cancelling
       the event. */
    int dma_busy;
    uint64_t uid_shift;
    uint8_t uid_control;
    /* Audio: the rings, the FPGA's audio registers and the chips in front. */
    struct audioring_block *rings;
    struct fpga_audio_model *fpga_audio;
    struct tlv320_model *tlv320[TC_AUDIO_INPUTS];
    struct that5263_model *preamp;
    struct adv761x_model *hdmi;
    unsigned gpio_base;
};

#define FPGA_AUDIO_CAPS_VALID 0x01
#define FPGA_AUDIO_CONTROL_MUTE 0x01
#define FPGA_AUDIO_SIZE_16 0x80 /* the sample-size bit of the HDMI path: 16-bit, else 32 */
#define THAT5263_STEP_DB 3.0
#define GPIO_FIRST 400 /* the cards' lines: slots of TC_GPIO_LINES up to ksim's last line */
#define GPIO_SLOTS 28

/* The slots are shared by all cards of the process, so a card's own lock could not protect them. */
static pthread_mutex_t gpio_lock = PTHREAD_MUTEX_INITIALIZER;
static int gpio_slot_used[GPIO_SLOTS];

/* ---- the register chip at 0x4C: 256 registers, auto-increment */

static int chip_start(void *c, uint8_t addr, int read)
{
    struct testcard *card = c;
    /* A write starts without a pointer, so its first byte sets one. A read starts with the flag
       set and goes on from the pointer an earlier write left. */
    card->chip_have_pointer = read;
    return 0;
}

static int chip_write(void *c, uint8_t addr, uint8_t byte)
{
    struct testcard *card = c;
    if (!card->chip_have_pointer) {
        card->chip_pointer = byte;
        card->chip_have_pointer = 1;
    } else {
        /* The pointer is eight bits wide and wraps from 255 to 0, which keeps it inside the
           256-byte array. */
        card->chip[card->chip_pointer++] = byte;
    }
    return 0;
}

static uint8_t chip_read(void *c, uint8_t addr)
{
    struct testcard *card = c;
    return card->chip[card->chip_pointer++];
}

static const struct ksim_i2c_chip_ops chip_ops = { chip_start, chip_write, chip_read, NULL };

/* ---- register hooks (called with the card locked) */

static struct testcard *card_of(struct ksim_regbank *b)
{
    return b->ctx;
}

static uint64_t get(struct testcard *card, uint32_t offset)
{
    return ksim_regbank_get(&card->regs, offset);
}

static uint64_t irq_status_read(struct ksim_regbank *b, const struct ksim_reg *r)
{
    return ksim_irqline_status(&card_of(b)->irq);
}

static void irq_status_write(struct ksim_regbank *b, const struct ksim_reg *r, uint64_t v)
{
    /* The value written is the mask of causes to acknowledge. */
    ksim_irqline_ack(&card_of(b)->irq, (uint32_t)v);
}

static uint64_t irq_enable_read(struct ksim_regbank *b, const struct ksim_reg *r)
{
    return ksim_irqline_enabled(&card_of(b)->irq);
}

static void irq_enable_write(struct ksim_regbank *b, const struct ksim_reg *r, uint64_t v)
{
    struct testcard *card = card_of(b);
    /* Bit 0x400 of the PCI command register is INTx Disable. Only a change from nothing enabled to
       something enabled is checked, so the test must run before set_enable changes the old state. */
    if (v && !ksim_irqline_enabled(&card->irq) && !(ksim_pci_command(card->f) & 0x400))
        card->enabled_unmasked = 1;
    ksim_irqline_set_enable(&card->irq, (uint32_t)v);
}

static uint64_t bus_address(struct testcard *card, uint32_t lo)
{
    /* The high half lies four bytes above the low one. get returns 64 bits, so the shift by 32
       loses nothing: low 0x1000 and high 0x2 give 0x200001000. */
    return get(card, lo) | get(card, lo + 4) << 32;
}

static void cfg_control_write(struct ksim_regbank *b, const struct ksim_reg *r, uint64_t v)
{
    struct testcard *card = card_of(b);
    struct testcard_config *c = &card->config;
    uint8_t data[4096];

    /* A load is command 1, then command 2 for each packet, then command 3. Starting again wipes
       the record, so an FPGA that needs loading is unconfigured until the next successful command
       3. */
    switch (v) {
    case 1:
        memset(c, 0, sizeof *c);
        c->declared = (uint32_t)get(card, TC_CFG_SIZE);
        ksim_regbank_set(&card->regs, TC_CFG_STATUS, 0);
        break;
    case 2: {
        uint32_t bytes = (uint32_t)get(card, TC_CFG_BYTES);
        /* The size is checked first so that the DMA read cannot overrun data. A refused packet is
           not counted, and status 2 stays set until command 1, so the load cannot succeed any
           more. */
        if (bytes > sizeof data || ksim_dma_read(card->f, bus_address(card, TC_CFG_ADDR_LO), data, bytes)) {
            ksim_regbank_set(&card->regs, TC_CFG_STATUS, 2);
            break;
        }
        /* The checksum runs on over the packets. The zero left by command 1 is the start value
           zlib's crc32 expects, so the result equals one crc32 over the whole stream. */
        c->crc = (uint32_t)crc32(c->crc, data, bytes);
        c->bytes += bytes;
        c->bits += get(card, TC_CFG_BITS);
        c->last_bytes = bytes;
        c->last_bits = (uint32_t)get(card, TC_CFG_BITS);
        c->packets++;
        break;
    }
    case 3:
        /* With 10000 bytes declared, packets of 4096, 4096 and 1808 add up and give status 1.
           Without the last one the sum is 8192 and the status becomes 2. */
        c->configured = c->bytes == c->declared && !(get(card, TC_CFG_STATUS) & 2);
        ksim_regbank_set(&card->regs, TC_CFG_STATUS, c->configured ? 1 : 2);
        break;
    default:
        ksim_model_fault("test card: configuration command %llu", (unsigned long long)v);
    }
}

static void i2c_control_write(struct ksim_regbank *b, const struct ksim_reg *r, uint64_t v)
{
    struct testcard *card = card_of(b);
    uint8_t dev = (uint8_t)get(card, TC_I2C_DEVICE), reg = (uint8_t)get(card, TC_I2C_REG);
    uint32_t count = (uint32_t)get(card, TC_I2C_COUNT);
    uint8_t data[TC_I2C_MAX];
    int nack;

    /* The count is checked before data is touched, as it comes straight from a register and data
       holds TC_I2C_MAX bytes. A refused command leaves the status register as it was. */
    if (count > TC_I2C_MAX || (v != 1 && v != 2)) {
        ksim_model_fault("test card: I2C transfer %llu of %u bytes", (unsigned long long)v, count);
        return;
    }
    if (v == 1) {
        for (uint32_t i = 0; i < count; i++)
            data[i] = (uint8_t)get(card, TC_I2C_DATA + i);
        nack = ksim_i2c_xfer(card->bus, dev, reg, data, count, 0) != 0;
    } else {
        nack = ksim_i2c_xfer(card->bus, dev, reg, data, count, 1) != 0;
        /* Bytes read go to host memory by DMA and not to the I2C data registers, which only feed
           writes. A failed DMA is reported like a missing acknowledge, and a read of zero bytes
           does no DMA. */
        if (!nack && count && ksim_dma_write(card->f, bus_address(card, TC_I2C_ADDR_LO), data, count))
            nack = 1;
    }
    ksim_regbank_set(&card->regs, TC_I2C_STATUS, nack ? 1 : 0);
}

/* The end of a transfer, at frame time after its start. */
static void frame_done(void *ctx)
{
    struct testcard *card = ctx;
    uint8_t buf[4096];
    int error = 0;

    pthread_mutex_lock(&card->lock);
    if (!card->dma_busy) {
        pthread_mutex_unlock(&card->lock);
        return; /* reset meanwhile */
    }
    /* The descriptor address and count are read now, at the end of the frame time. The driver must
       leave the registers, the table and the buffers in place until the transfer completes or is
       reset. */
    uint64_t table = bus_address(card, TC_DMA_DESC_LO);
    uint32_t count = (uint32_t)get(card, TC_DMA_DESC_COUNT);
    /* The frame gets its number before it is known to succeed. A failed transfer leaves
       card->frames alone, so the next attempt carries the same number. offset runs on across
       descriptors, which makes the pattern continuous over the whole frame. */
    uint32_t frame = card->frames + 1, offset = 0;
    long budget = card->stop_after;
    for (uint32_t i = 0; i < count && !error; i++) {
        struct {
            uint64_t bus;
            uint32_t length, reserved;
        } d;
        if (ksim_dma_read(card->f, table + (uint64_t)i * TC_DMA_DESC_SIZE, &d, sizeof d)) {
            error = 1;
            break;
        }
        /* A descriptor is filled in pieces of at most sizeof buf: a length of 10000 takes 4096,
           4096 and 1808 bytes. A length of zero is passed over. */
        for (uint32_t done = 0; done < d.length && !error;) {
            uint32_t n = d.length - done < sizeof buf ? d.length - done : (uint32_t)sizeof buf;
            /* With a limit of 5000 and one descriptor of 10000 bytes, the first piece is 4096 and
               the second is cut to 904; the budget is then 0 and the transfer ends in error. A
               limit equal to the frame size also ends in error. */
            if (budget >= 0 && (long)n > budget)
                n = (uint32_t)budget;
            for (uint32_t k = 0; k < n; k++)
                buf[k] = testcard_pattern(frame, offset + k);
            if (n && ksim_dma_write(card->f, d.bus + done, buf, n))
                error = 1;
            done += n;
            offset += n;
            if (budget >= 0) {
                budget -= n;
                if (budget == 0)
                    error = 1; /* stopped half-way */
            }
        }
    }
    card->dma_busy = 0;
    if (!error)
        card->frames = frame;
    ksim_regbank_set(&card->regs, TC_DMA_STATUS, error ? 4 : 2);
    pthread_mutex_unlock(&card->lock);
    /* Raised for failed transfers too, so the driver must read the status to tell 2 from 4. The
       status is set first, and the lock is released because register reads from a handler take it
       in card_read. */
    ksim_irqline_raise(&card->irq, TC_IRQ_FRAME);
}

static void dma_control_write(struct ksim_regbank *b, const struct ksim_reg *r, uint64_t v)
{
    struct testcard *card = card_of(b);
    if (v == 1) {
        card->dma_busy = 1;
        ksim_regbank_set(&card->regs, TC_DMA_STATUS, 1);
        /* No data moves at the start. The delay is taken from frame_ns here, so a later change of
           the frame time applies from the next start. */
        ksim_event_schedule_in(card->frame_done, card->frame_ns);
    } else if (v == 2) {
        /* The event stays scheduled; with dma_busy cleared, frame_done returns without writing
           data, changing the status or raising an interrupt. */
        card->dma_busy = 0;
        card->resets++;
        ksim_regbank_set(&card->regs, TC_DMA_STATUS, 0);
    } else {
        ksim_model_fault("test card: image engine command %llu", (unsigned long long)v);
    }
}

static uint64_t frames_read(struct ksim_regbank *b, const struct ksim_reg *r)
{
    return card_of(b)->frames;
}

static uint64_t control_read(struct ksim_regbank *b, const struct ksim_reg *r)
{
    return card_of(b)->opt.fail_init ? TC_CONTROL_FAIL_INIT : 0;
}

/* An entry with no hooks, for registers whose value simply lives in the bank. */
#define REG(off, w, fl, nm) { off, w, fl, nm, 0, NULL, NULL }

static const struct ksim_reg fixed_regs[] = {
    REG(TC_ID, 4, KSIM_REG_RO, "ID"),
    REG(TC_SERIAL, 4, KSIM_REG_RO, "SERIAL"),
    { TC_IRQ_STATUS, 4, 0, "IRQ_STATUS", 0, irq_status_read, irq_status_write },
    { TC_IRQ_ENABLE, 4, 0, "IRQ_ENABLE", 0, irq_enable_read, irq_enable_write },
    { TC_CONTROL, 4, KSIM_REG_RO, "CONTROL", 0, control_read, NULL },
    REG(TC_INPUTS, 4, KSIM_REG_RO, "INPUTS"),
    REG(TC_SCRATCH, 4, 0, "SCRATCH"),
    REG(TC_SCRATCH16, 2, 0, "SCRATCH16"),
    REG(TC_SCRATCH8, 1, 0, "SCRATCH8"),
    REG(TC_GPIO_BASE, 4, KSIM_REG_RO, "GPIO_BASE"),
    { TC_CFG_CONTROL, 4, KSIM_REG_WO, "CFG_CONTROL", 0, NULL, cfg_control_write },
    REG(TC_CFG_SIZE, 4, 0, "CFG_SIZE"),
    REG(TC_CFG_ADDR_LO, 4, 0, "CFG_ADDR_LO"),
    REG(TC_CFG_ADDR_HI, 4, 0, "CFG_ADDR_HI"),
    REG(TC_CFG_BYTES, 4, 0, "CFG_BYTES"),
    REG(TC_CFG_BITS, 4, 0, "CFG_BITS"),
    REG(TC_CFG_STATUS, 4, KSIM_REG_RO, "CFG_STATUS"),
    REG(TC_I2C_DEVICE, 4, 0, "I2C_DEVICE"),
    REG(TC_I2C_REG, 4, 0, "I2C_REG"),
    REG(TC_I2C_COUNT, 4, 0, "I2C_COUNT"),
    { TC_I2C_CONTROL, 4, KSIM_REG_WO, "I2C_CONTROL", 0, NULL, i2c_control_write },
    REG(TC_I2C_STATUS, 4, KSIM_REG_RO, "I2C_STATUS"),
    REG(TC_I2C_ADDR_LO, 4, 0, "I2C_ADDR_LO"),
    REG(TC_I2C_ADDR_HI, 4, 0, "I2C_ADDR_HI"),
    REG(TC_DMA_DESC_LO, 4, 0, "DMA_DESC_LO"),
    REG(TC_DMA_DESC_HI, 4, 0, "DMA_DESC_HI"),
    REG(TC_DMA_DESC_COUNT, 4, 0, "DMA_DESC_COUNT"),
    { TC_DMA_CONTROL, 4, KSIM_REG_WO, "DMA_CONTROL", 0, NULL, dma_control_write },
    REG(TC_DMA_STATUS, 4, KSIM_REG_RO, "DMA_STATUS"),
    { TC_DMA_FRAMES, 4, KSIM_REG_RO, "DMA_FRAMES", 0, frames_read, NULL },
};

/* ---- the FPGA's registers */

static void fpga_write(struct ksim_regbank *b, const struct ksim_reg *r, uint64_t v)
{
    struct testcard *card = card_of(b);
    /* Counts the writes that reach this hook, including those that repeat the stored value. */
    card->fpga_writes[r->offset]++;
    ksim_regbank_set(b, r->offset, v);
}

/* The falling edge of bit 0 loads the id bit 1 picks. */
static void uid_write(struct ksim_regbank *b, const struct ksim_reg *r, uint64_t v)
{
    struct testcard *card = card_of(b);
    /* Writing 1 and then 0 loads id 0; writing 3 and then 2 loads id 1. The choice comes from the
       value that makes the edge, not from the one before it. */
    if ((card->uid_control & 1) && !(v & 1))
        card->uid_shift = card->opt.unique_id[(v >> 1) & 1];
    card->uid_control = (uint8_t)v;
}

static uint64_t uid_read(struct ksim_regbank *b, const struct ksim_reg *r)
{
    struct testcard *card = card_of(b);
    /* Bits come out highest first, one per read, so 64 reads give the whole id. Zeros were shifted
       in behind it, and further reads return 0 until the next load. */
    uint64_t bit = card->uid_shift >> 63;
    card->uid_shift <<= 1;
    return bit;
}

static void input_write(struct ksim_regbank *b, const struct ksim_reg *r, uint64_t v)
{
    /* selected_video uses the stored value as an array index without a check of its own, so an
       input out of range must not reach the bank. */
    if (v >= TC_VIDEO_INPUTS) {
        ksim_model_fault("test card: video input %llu selected", (unsigned long long)v);
        return;
    }
    fpga_write(b, r, v);
}

static const struct ksim_reg fpga_regs[] = {
    { TC_FPGA_MEASURE, 1, 0, "FPGA_MEASURE", 0, NULL, fpga_write },
    { TC_FPGA_AUDIO_INPUT, 1, 0, "FPGA_AUDIO_INPUT", 0, NULL, fpga_write },
    { TC_FPGA_INPUT, 1, 0, "FPGA_INPUT", 0, NULL, input_write },
    { TC_FPGA_GP_LOW, 1, 0, "FPGA_GP_LOW", 0, NULL, fpga_write },
    { TC_FPGA_GP_HIGH, 1, 0, "FPGA_GP_HIGH", 0, NULL, fpga_write },
    REG(TC_FPGA_VERSION, 1, KSIM_REG_RO, "FPGA_VERSION"),
    { TC_FPGA_UNIQUE_ID, 1, 0, "FPGA_UNIQUE_ID", 0, uid_read, uid_write },
};

static struct videoin *selected_video(struct testcard *card)
{
    return &card->video[ksim_regbank_get(&card->fpga, TC_FPGA_INPUT)];
}

/* The FPGA's audio registers, where the video input bank leaves them. */
static int fpga_audio_reg_of(uint32_t reg)
{
    /* Where both blocks claim a register, the video input bank wins. */
    return !videoin_has(reg) && fpga_audio_has(reg);
}

static uint64_t fpga_read(struct testcard *card, uint32_t reg, int width)
{
    /* Single-byte accesses to audio registers go to the audio model; wider ones go on to the
       register bank. Video input registers answer for the input currently selected, so the driver
       has to select one before it reads. */
    if (fpga_audio_reg_of(reg) && width == 1)
        return fpga_audio_read(card->fpga_audio, reg);
    if (!videoin_has(reg))
        return ksim_regbank_read(&card->fpga, reg, width);
    if (width != 1) {
        ksim_model_fault("test card: %d-byte read of video input register 0x%02x", width, reg);
        return ~0ull;
    }
    return videoin_read(selected_video(card), reg);
}

static void fpga_write_reg(struct testcard *card, uint32_t reg, int width, uint64_t value)
{
    if (fpga_audio_reg_of(reg) && width == 1)
        fpga_audio_write(card->fpga_audio, reg, (uint8_t)value);
    else if (!videoin_has(reg))
        ksim_regbank_write(&card->fpga, reg, width, value);
    else if (width != 1)
        ksim_model_fault("test card: %d-byte write of video input register 0x%02x", width, reg);
    else
        videoin_write(selected_video(card), reg, (uint8_t)value);
}

static int fpga_configured(struct testcard *card)
{
    /* Some devices count as loaded from flash without any command; the others need a successful
       command 3. */
    return TESTCARD_FLASH_LOADED(card->opt.device) || card->config.configured;
}

static int in_rings(uint64_t offset)
{
    return offset >= TC_AUDIO && offset < TC_AUDIO + AR_BLOCK_SIZE(TC_AUDIO_INPUTS);
}

static uint64_t card_read(void *model, int bar, uint64_t offset, int width)
{
    struct testcard *card = model;
    uint64_t v;
    if (bar != 0)
        return 0;
    /* The rings lock themselves: their copies take the DMA path. */
    if (in_rings(offset))
        return audioring_read(card->rings, offset - TC_AUDIO, width);
    pthread_mutex_lock(&card->lock);
    if (offset >= TC_FPGA && offset < TC_FPGA + 0x100)
        v = fpga_configured(card) ? fpga_read(card, (uint32_t)(offset - TC_FPGA), width) : 0xFF;
    else
        v = ksim_regbank_read(&card->regs, offset, width);
    pthread_mutex_unlock(&card->lock);
    return v;
}

static void card_write(void *model, int bar, uint64_t offset, int width, uint64_t value)
{
    struct testcard *card = model;
    if (bar != 0)
        return;
    if (in_rings(offset)) {
        audioring_write(card->rings, offset - TC_AUDIO, width, value);
        return;
    }
    pthread_mutex_lock(&card->lock);
    if (offset >= TC_FPGA && offset < TC_FPGA + 0x100) {
        if (fpga_configured(card))
            fpga_write_reg(card, (uint32_t)(offset - TC_FPGA), width, value);
    } else {
        ksim_regbank_write(&card->regs, offset, width, value);
    }
    pthread_mutex_unlock(&card->lock);
}

static const struct ksim_pci_ops card_ops = { card_read, card_write };

/* ---- audio: what each input gives its ring */

static int analog_input(struct testcard *card, unsigned input, struct audioring_input *out)
{
    struct tlv320_model *adc = card->tlv320[input];
    int bits = tlv320_model_word_bits(adc);

    out->rate = tlv320_model_adc_rate(adc);
    /* 16-bit words take two bytes in the ring; every other word length takes four. */
    out->bytes = bits == 16 ? 2 : 4;
    for (int ch = 0; ch < 2; ch++) {
        out->gain[ch] = tlv320_model_channel_gain(adc, ch);
        if (testcard_audio_kind(card->opt.device, input) == TC_AUDIO_PREAMP)
            out->gain[ch] *= tone_db_to_linear(THAT5263_STEP_DB * that5263_model_gain(card->preamp, ch));
    }
    return 0;
}

static void digital_input(struct testcard *card, unsigned input, struct audioring_input *out)
{
    struct fpga_audio_model *fa = card->fpga_audio;

    if (testcard_audio_kind(card->opt.device, input) == TC_AUDIO_HDMI)
        fpga_audio_digital_input(fa, card->hdmi,
                                 fpga_audio_reg(fa, FPGA_AUDIO_SAMPLE_SIZE) & FPGA_AUDIO_SIZE_16 ? 2 : 4, out);
    else
        fpga_audio_digital_input(fa, NULL, 2, out);
}

static void ring_input(void *ctx, unsigned input, struct audioring_input *out)
{
    struct testcard *card = ctx;
    /* An input of another kind leaves out as the caller filled it. */
    switch (testcard_audio_kind(card->opt.device, input)) {
    case TC_AUDIO_TLV320:
    case TC_AUDIO_PREAMP:
        analog_input(card, input, out);
        break;
    case TC_AUDIO_HDMI:
    case TC_AUDIO_SDI:
        digital_input(card, input, out);
        break;
    }
}

static void ring_interrupt(void *ctx)
{
    struct testcard *card = ctx;
    ksim_irqline_raise(&card->irq, TC_IRQ_AUDIO);
}

static const struct audioring_ops ring_ops = { ring_input, ring_interrupt, NULL };

/* The chips the model's audio inputs carry. GPIO lines are global, so
 * each card that needs them takes lines of its own. */
static unsigned gpio_take(void)
{
    unsigned base = 0;
    pthread_mutex_lock(&gpio_lock);
    /* A base of 0 means that no slot was found yet, which works because slot 0 starts at
       GPIO_FIRST. Running out of slots aborts. */
    for (unsigned i = 0; i < GPIO_SLOTS && !base; i++) {
        if (!gpio_slot_used[i]) {
            gpio_slot_used[i] = 1;
            base = GPIO_FIRST + i * TC_GPIO_LINES;
        }
    }
    pthread_mutex_unlock(&gpio_lock);
    if (!base || ksim_gpio_add_lines(base, TC_GPIO_LINES))
        abort();
    return base;
}

static void gpio_give(unsigned base)
{
    /* The lines go before the slot is marked free; in the other order another card could take the
       slot and add lines that still exist. */
    ksim_gpio_remove_lines(base, TC_GPIO_LINES);
    pthread_mutex_lock(&gpio_lock);
    gpio_slot_used[(base - GPIO_FIRST) / TC_GPIO_LINES] = 0;
    pthread_mutex_unlock(&gpio_lock);
}

static void audio_create(struct testcard *card)
{
    card->fpga_audio = fpga_audio_new(FPGA_AUDIO_CAPS_VALID);
    for (unsigned i = 0; i < TC_AUDIO_INPUTS; i++) {
        switch (testcard_audio_kind(card->opt.device, i)) {
        case TC_AUDIO_PREAMP:
            card->gpio_base = gpio_take();
            card->preamp = that5263_model_new(card->gpio_base, card->gpio_base + 2, card->gpio_base + 3, 0);
            /* and the ADC behind it */
            __attribute__((fallthrough));
        case TC_AUDIO_TLV320:
            card->tlv320[i] = tlv320_model_new(card->bus, TC_TLV320_ADDR(i));
            break;
        case TC_AUDIO_HDMI:
            card->hdmi = adv761x_model_new(card->bus, ADV761X_MODEL_7611, TC_HDMI_IO_ADDR);
            break;
        }
    }
}

static void audio_destroy(struct testcard *card)
{
    /* The rings go first because ring_input reads the chip models freed below. */
    audioring_free(card->rings);
    for (unsigned i = 0; i < TC_AUDIO_INPUTS; i++)
        tlv320_model_free(card->tlv320[i]);
    /* Only a card with a preamp took GPIO lines. For others gpio_base is 0, below GPIO_FIRST, and
       gpio_give would compute a wrong slot. */
    if (card->preamp) {
        that5263_model_free(card->preamp);
        gpio_give(card->gpio_base);
    }
    adv761x_model_free(card->hdmi);
    fpga_audio_free(card->fpga_audio);
}

struct testcard *testcard_create(const struct testcard_options *options)
{
    struct testcard *card = calloc(1, sizeof(*card));
    struct ksim_pci_desc d = { 0 };
    unsigned n = 0;

    if (!card)
        abort();
    pthread_mutex_init(&card->lock, NULL);
    card->opt = *options;
    /* Zero in an option means not set, so a caller cannot ask for a real zero in the vendor,
       inputs or FPGA version. */
    if (!card->opt.vendor)
        card->opt.vendor = 0x5555;
    if (!card->opt.inputs)
        card->opt.inputs = 0xFFFF;
    if (!card->opt.fpga_version)
        card->opt.fpga_version = TESTCARD_FPGA_VERSION;
    /* The defaults apply only if both ids are zero; one given id keeps the other at zero. The
       second default is the complement of the first, so the two always differ. */
    if (!card->opt.unique_id[0] && !card->opt.unique_id[1]) {
        card->opt.unique_id[0] = 0x5EC0000000000000ull | card->opt.serial;
        card->opt.unique_id[1] = ~card->opt.unique_id[0];
    }
    card->frame_ns = 1000000;
    card->stop_after = -1;

    memcpy(card->reg_table, fixed_regs, sizeof fixed_regs);
    n = sizeof fixed_regs / sizeof fixed_regs[0];
    for (unsigned i = 0; i < TC_I2C_MAX; i++) {
        struct ksim_reg r = { TC_I2C_DATA + i, 1, 0, "I2C_DATA", 0, NULL, NULL };
        card->reg_table[n++] = r;
    }
    ksim_regbank_init(&card->regs, "test card", card->reg_table, n, card);
    /* Vendor 0x5555 and device 0x0001 read as 0x55550001. The cast keeps the shift unsigned for
       vendors with the top bit set. */
    ksim_regbank_set(&card->regs, TC_ID, (uint32_t)card->opt.vendor << 16 | card->opt.device);
    ksim_regbank_set(&card->regs, TC_SERIAL, card->opt.serial);
    ksim_regbank_set(&card->regs, TC_INPUTS, card->opt.inputs);
    ksim_regbank_init(&card->fpga, "test card FPGA", fpga_regs, sizeof fpga_regs / sizeof fpga_regs[0], card);
    ksim_regbank_set(&card->fpga, TC_FPGA_VERSION, card->opt.fpga_version);
    videoin_init(&card->video[0], "test card video 0");
    videoin_init(&card->video[1], "test card video 1");

    card->bus = ksim_i2c_bus_new("test card");
    card->eeprom = ksim_eeprom24_new(card->bus, 0x56, KSIM_24C02);
    card->edid = ksim_eeprom24_new(card->bus, 0x50, KSIM_24C02);
    ksim_i2c_attach(card->bus, 0x4C, &chip_ops, card);
    card->frame_done = ksim_event_new(frame_done, card);
    audio_create(card);
    /* Must follow audio_create, which picks the base. It reads 0 on a card without a preamp. */
    ksim_regbank_set(&card->regs, TC_GPIO_BASE, card->gpio_base);

    ksim_irqline_init(&card->irq, NULL);
    /* These causes are pending before the driver probes, as if left over from earlier activity. */
    ksim_irqline_raise(&card->irq, options->pending);

    d.vendor = card->opt.vendor;
    d.device = card->opt.device;
    d.subvendor = card->opt.vendor;
    d.subdevice = TESTCARD_SUBDEVICE;
    d.class_code = 0x040000; /* multimedia video */
    d.irq = options->irq;
    d.pcie = 1;
    d.bars[0].size = TESTCARD_BAR0_SIZE;
    d.bars[0].io = options->bar0_io;
    d.bars[4].size = TESTCARD_BAR4_SIZE;
    d.ops = &card_ops;
    d.model = card;
    /* Probing runs the model's hooks, which need the function. */
    card->f = ksim_pci_create(&d);
    /* The rings and the interrupt line both need the function, and the driver may use either as
       soon as it probes, so the probe comes last. */
    card->rings = audioring_new(card->f, TC_AUDIO_INPUTS, &ring_ops, card);
    ksim_irqline_attach(&card->irq, card->f);
    ksim_pci_probe(card->f);
    return card;
}

void testcard_destroy(struct testcard *card)
{
    if (!card)
        return;
    /* Unplugged first, so the driver starts nothing; then no transfer is
     * running when the function goes. */
    ksim_pci_unplug(card->f);
    ksim_event_free(card->frame_done);
    audio_destroy(card);
    ksim_pci_destroy(card->f);
    ksim_eeprom24_free(card->eeprom);
    ksim_eeprom24_free(card->edid);
    ksim_i2c_bus_free(card->bus);
    ksim_irqline_destroy(&card->irq);
    ksim_regbank_destroy(&card->regs);
    ksim_regbank_destroy(&card->fpga);
    pthread_mutex_destroy(&card->lock);
    free(card);
}

struct ksim_pci_function *testcard_function(struct testcard *card)
{
    return card->f;
}

void testcard_raise(struct testcard *card, uint32_t causes)
{
    ksim_irqline_raise(&card->irq, causes);
}

uint32_t testcard_pending(struct testcard *card)
{
    return ksim_irqline_status(&card->irq);
}

uint32_t testcard_enabled(struct testcard *card)
{
    return ksim_irqline_enabled(&card->irq);
}

int testcard_enabled_unmasked(struct testcard *card)
{
    pthread_mutex_lock(&card->lock);
    int v = card->enabled_unmasked;
    pthread_mutex_unlock(&card->lock);
    return v;
}

void testcard_get_config(struct testcard *card, struct testcard_config *out)
{
    pthread_mutex_lock(&card->lock);
    *out = card->config;
    pthread_mutex_unlock(&card->lock);
}

uint8_t testcard_fpga_reg(struct testcard *card, uint8_t reg)
{
    pthread_mutex_lock(&card->lock);
    /* A video input register is looked up in the input selected now, so the answer can change when
       the driver selects another one. */
    uint8_t v = videoin_has(reg) ? videoin_reg(selected_video(card), reg) : (uint8_t)ksim_regbank_get(&card->fpga, reg);
    pthread_mutex_unlock(&card->lock);
    return v;
}

long testcard_fpga_writes(struct testcard *card, uint8_t reg)
{
    pthread_mutex_lock(&card->lock);
    long v = videoin_has(reg) ? selected_video(card)->writes[reg] : card->fpga_writes[reg];
    pthread_mutex_unlock(&card->lock);
    return v;
}

uint64_t testcard_unique_id(struct testcard *card, int which)
{
    return card->opt.unique_id[which & 1];
}

struct videoin *testcard_video(struct testcard *card, unsigned input)
{
    /* The pointer leads into the card itself and is valid until testcard_destroy. */
    return input < TC_VIDEO_INPUTS ? &card->video[input] : NULL;
}

void testcard_set_signal(struct testcard *card, unsigned input, const struct videoin_signal *signal)
{
    pthread_mutex_lock(&card->lock);
    /* An input out of range is ignored. The lock keeps the signal from changing in the middle of a
       register access. */
    if (input < TC_VIDEO_INPUTS)
        videoin_set_signal(&card->video[input], signal);
    pthread_mutex_unlock(&card->lock);
}

struct ksim_i2c_bus *testcard_i2c(struct testcard *card)
{
    return card->bus;
}

struct ksim_eeprom24 *testcard_eeprom(struct testcard *card)
{
    return card->eeprom;
}

struct ksim_eeprom24 *testcard_edid(struct testcard *card)
{
    return card->edid;
}

uint8_t *testcard_chip_regs(struct testcard *card)
{
    /* This is the live array of 256 registers, not a copy, and it is handed out without the lock. */
    return card->chip;
}

uint32_t testcard_frames(struct testcard *card)
{
    pthread_mutex_lock(&card->lock);
    uint32_t v = card->frames;
    pthread_mutex_unlock(&card->lock);
    return v;
}

uint32_t testcard_image_resets(struct testcard *card)
{
    pthread_mutex_lock(&card->lock);
    uint32_t v = card->resets;
    pthread_mutex_unlock(&card->lock);
    return v;
}

void testcard_stop_dma_after(struct testcard *card, long bytes)
{
    pthread_mutex_lock(&card->lock);
    /* frame_done reads the limit when the frame time is over, so a transfer already started is
       affected too. It holds for later transfers until a negative value lifts it. */
    card->stop_after = bytes;
    pthread_mutex_unlock(&card->lock);
}

void testcard_set_frame_time(struct testcard *card, int64_t ns)
{
    pthread_mutex_lock(&card->lock);
    card->frame_ns = ns;
    pthread_mutex_unlock(&card->lock);
}

struct audioring_block *testcard_audio(struct testcard *card)
{
    return card->rings;
}

void testcard_set_tone(struct testcard *card, unsigned input, double freq_hz, double level_dbfs)
{
    audioring_set_tone(card->rings, input, freq_hz, level_dbfs);
}

struct fpga_audio_model *testcard_fpga_audio(struct testcard *card)
{
    return card->fpga_audio;
}

struct tlv320_model *testcard_tlv320(struct testcard *card, unsigned input)
{
    /* Also NULL for an input in range that has no ADC. */
    return input < TC_AUDIO_INPUTS ? card->tlv320[input] : NULL;
}

struct that5263_model *testcard_preamp(struct testcard *card)
{
    return card->preamp;
}

struct adv761x_model *testcard_hdmi(struct testcard *card)
{
    /* NULL on a device without an HDMI audio input, as audio_create makes the receiver only for
       that kind. */
    return card->hdmi;
}

/* The TLV320 analog audio codec io. Registers are 8-bit, page 0 unless
 * said, one byte per I2C transfer. */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <merlin/acodec_tlv320.h>
#include <merlin/i2c.h>
#include <merlin/os.h>
#include <merlin/log.h>

/* Drives an audio ADC chip over I2C: input routing, gain and mute, and stream format. Init resets
   the chip and must come before input selection and format, since it undoes both. Routing first
   runs the disable_inputs hook, which decides what unselected pins keep, and then connects the
   chosen path; path, line_level and the mix flags carry that state to the volume code. Registers
   19 and 22 hold level and ADC power together, so power and volume changes read them back to keep
   the other bits. */
#define TLV320_PAGE_SELECT 0
#define TLV320_RESET 1
#define TLV320_SAMPLE_RATE 2 /* ADC divider high nibble, DAC low */
#define TLV320_PLL_A 3       /* bit 7 enable, P in bits 2..0 */
#define TLV320_PLL_J 4
#define TLV320_PLL_D_MSB 5
#define TLV320_PLL_D_LSB 6
#define TLV320_DATAPATH 7    /* bit 7 fsref 44.1 kHz, bits 6..5 dual rate */
#define TLV320_IFACE_A 8
#define TLV320_IFACE_B 9     /* bits 5..4 word length */
#define TLV320_PLL_R 11
#define TLV320_DIGITAL_FILTER 12
#define TLV320_LEFT_PGA 15   /* bit 7 mute, bits 6..0 gain in 0.5 dB */
#define TLV320_RIGHT_PGA 16
#define TLV320_MIC3_LEFT_ADC 17
#define TLV320_MIC3_RIGHT_ADC 18
#define TLV320_LINE1L_LEFT_ADC 19 /* bit 7 differential, 6..3 level, 2 ADC power */
#define TLV320_LINE1R_LEFT_ADC 21
#define TLV320_LINE1R_RIGHT_ADC 22
#define TLV320_LINE1L_RIGHT_ADC 24
#define TLV320_MICBIAS 25
#define TLV320_CLKIN 101
#define TLV320_ADC_PATH 107
/* Page 1: the left ADC's filter coefficients, then the right's. */
#define TLV320_P1_LEFT_FILTER 65
#define TLV320_P1_RIGHT_FILTER 71

#define TLV320_ADC_POWER 0x04
#define TLV320_MUTE 0x80
#define TLV320_FILTER_ON 0x50
#define TLV320_MCLK 16000000u

struct tlv320_io {
    struct acodec_io head;
    int input_count;
    /* Borrowed from the caller's input list, not copied, so the array must outlive the io. */
    const u32 *input_kinds;
    /* Starts at 0 from the zeroed allocation, so the line pins count as selected until an input is
       set. */
    s32 path; /* 0 line pins, 1 MIC3 pins, -1 mixing */
    /* Per channel: the line path's level bits (registers 19 and 22). */
    u8 line_level[2];
    /* In thousandths of a dB, added to the requested volume before it is converted to register
       steps. */
    u32 gain_offset;
    u32 mixing;
    /* Tracked only in mixing mode, where the disable hook writes it back to the bias register. */
    u32 bias;
    /* AINPUT_BALANCED, AINPUT_UNBALANCED, or -1 before the first choice. The mixing hook treats
       everything except unbalanced as differential. */
    s32 mix_kind;
    u32 mix_input0; /* line pins */
    u32 mix_input1; /* MIC3 pins */
    /* The argument is ORed into registers 19 and 22: TLV320_ADC_POWER keeps the ADCs running while
       inputs change, and 0 leaves them off. */
    void (*disable_inputs)(struct tlv320_io *io, u8 arg);
    struct aformat format; /* what the chip is programmed for */
};

struct tlv320_channel {
    const char *name;
    u8 gain;
    u8 line;
    u8 mic3;
};

/* Indexed by channel number, so check_channel must pass first. Each row names the registers
   feeding the channel's own ADC; the crossed line registers 21 and 24 are not among them. */
static const struct tlv320_channel tlv320_channels[] = {
    { "Left", TLV320_LEFT_PGA, TLV320_LINE1L_LEFT_ADC, TLV320_MIC3_LEFT_ADC },
    { "Right", TLV320_RIGHT_PGA, TLV320_LINE1R_RIGHT_ADC, TLV320_MIC3_RIGHT_ADC },
};

/* The ADC's DC filter per rate. */
struct dfilter_coeff {
    u32 rate;
    u16 n0, n1, d1;
};

/* Needs a row for each rate in tlv320_rates, as set_format fails for a rate it cannot find here. */
static const struct dfilter_coeff dfilter_coeff[] = {
    { 8000, 0x7F7E, 0x8082, 0x7EFE },
    { 11025, 0x7FA1, 0x805F, 0x7F44 },
    { 22050, 0x7FD0, 0x8030, 0x7FA1 },
    { 44100, 0x7FE7, 0x8019, 0x7FD0 },
    { 48000, 0x7FE9, 0x8017, 0x7FD4 },
};

static const u32 tlv320_rates[] = { 8000, 11025, 22050, 44100, 48000 };

/* The position is the control index, so the switch is index 0. The list ends with NULL. */
static const char *const tlv320_ids[] = { "DCFilter Capture Switch", NULL };

/* The multiplier is J.D * R / P with d in ten-thousandths, so j 6 and d 1440 mean 6.1440. */
struct tlv320_pll {
    u32 r, p, j, d;
};

static struct tlv320_io *tlv320_of(struct acodec_io *io)
{
    return container_of(io, struct tlv320_io, head);
}

static const char *name_of(struct tlv320_io *io)
{
    return acodec_io_name(&io->head);
}

/* ---- registers */

static int setreg(struct tlv320_io *io, u8 reg, u8 value)
{
    kslcom_log(6, "%s[0x%x]: tlv320_i2c_setreg: input %d reg %02x <- %02x\n", name_of(io), io->head.address,
               io->path, reg, value);
    return i2c_write(io->head.target, io->head.address, reg, &value, 1);
}

/* Gives 0 to 255 on success and a negative error otherwise, so callers must test the sign before
   using any bits. */
static int getreg(struct tlv320_io *io, u8 reg)
{
    u8 value = 0;
    int rc = i2c_read(io->head.target, io->head.address, reg, &value, 1);
    if (rc < 0)
        return rc;
    kslcom_log(6, "%s[0x%x]: tlv320_i2c_getreg: input %d reg %02x == %02x\n", name_of(io), io->head.address,
               io->path, reg, value);
    return value;
}

/* Read, change, write; write errors are not reported. */
static int update(struct tlv320_io *io, u8 reg, u8 clear, u8 set)
{
    int v = getreg(io, reg);
    if (v < 0)
        return v;
    setreg(io, reg, (u8)((v & ~clear) | set));
    return 0;
}

/* Changes just the power bit of each ADC and leaves its routing and level alone. If the left
   register cannot be read, the right one is not touched. */
static int adcs_power(struct tlv320_io *io, int on)
{
    u8 set = on ? TLV320_ADC_POWER : 0;
    int rc = update(io, TLV320_LINE1L_LEFT_ADC, TLV320_ADC_POWER, set);
    if (rc < 0)
        return rc;
    return update(io, TLV320_LINE1R_RIGHT_ADC, TLV320_ADC_POWER, set);
}

/* ---- input routing */

/* Every input off, the MIC3 pins as given. */
static void disable_pins(struct tlv320_io *io, u8 arg, u8 mic3_left, u8 mic3_right)
{
    /* 0xFB has level 0xF in bits 6..3, which disconnects the pin, and the power bit clear. An arg
       of 0x04 makes it 0xFF, the same routing with the ADC powered. */
    u8 v = arg | 0xFB;
    setreg(io, TLV320_LINE1L_LEFT_ADC, v);
    setreg(io, TLV320_LINE1L_RIGHT_ADC, 0xF8);
    setreg(io, TLV320_LINE1R_LEFT_ADC, 0xF8);
    setreg(io, TLV320_LINE1R_RIGHT_ADC, v);
    setreg(io, TLV320_MIC3_LEFT_ADC, mic3_left);
    setreg(io, TLV320_MIC3_RIGHT_ADC, mic3_right);
    setreg(io, TLV320_MICBIAS, 0);
}

static void tlv320_disable_inputs(struct tlv320_io *io, u8 arg)
{
    disable_pins(io, arg, 0xFF, 0xFF);
}

/* Differs from the plain variant in the MIC3 pins: each side's own nibble stays at level 0, so
   they remain connected while the line pins are cut off. */
static void tlv320_disable_inputs_mux(struct tlv320_io *io, u8 arg)
{
    disable_pins(io, arg, 0x0F, 0xF0);
}

/* Both pin pairs stay routed as the mix flags say. */
static void tlv320_disable_inputs_mix_always(struct tlv320_io *io, u8 arg)
{
    u8 diff = io->mix_kind == AINPUT_UNBALANCED ? 0 : 0x80;
    /* Level 0xF in both crossed registers, so left and right never mix; just the differential bit
       follows the kind. */
    u8 cross = io->mix_kind == AINPUT_UNBALANCED ? 0x78 : 0xF8;
    /* An enabled line pair uses the stored level, a disabled one 0x78. At the default level,
       unbalanced with power on, this gives 0x40 | 0x04 | 3 = 0x47. */
    u8 left = (io->mix_input0 ? io->line_level[0] : 0x78) | arg | 3 | diff;
    u8 right = (io->mix_input0 ? io->line_level[1] : 0x78) | arg | 3 | diff;

    setreg(io, TLV320_LINE1L_LEFT_ADC, left);
    setreg(io, TLV320_LINE1L_RIGHT_ADC, cross);
    setreg(io, TLV320_LINE1R_LEFT_ADC, cross);
    setreg(io, TLV320_LINE1R_RIGHT_ADC, right);
    setreg(io, TLV320_MIC3_LEFT_ADC, io->mix_input1 ? 0x0F : 0xFF);
    setreg(io, TLV320_MIC3_RIGHT_ADC, io->mix_input1 ? 0xF0 : 0xFF);
    setreg(io, TLV320_MICBIAS, io->bias ? 0x80 : 0);
}

static int tlv320_io_setup_input(struct tlv320_io *io, int path, u8 diff, u8 bias)
{
    /* The hook has to run first, because it rewrites the same routing registers and the bias
       register that are set up below. */
    io->disable_inputs(io, TLV320_ADC_POWER);
    setreg(io, TLV320_MICBIAS, bias);
    /* The hook reads io->bias on later calls, so a bias chosen here has to be remembered or the
       next reroute would lose it. */
    if (io->mixing)
        io->bias = bias != 0;
    switch (path) {
    case 0:
        /* The 7 is the ADC power bit plus bits 1..0. A balanced input at the default level gives
           0x80 | 0x40 | 7 = 0xC7. */
        setreg(io, TLV320_LINE1L_LEFT_ADC, diff | io->line_level[0] | 7);
        setreg(io, TLV320_LINE1R_RIGHT_ADC, diff | io->line_level[1] | 7);
        /* The crossed registers get level 0xF, so each line input reaches only its own side's ADC. */
        setreg(io, TLV320_LINE1L_RIGHT_ADC, diff | 0x78);
        setreg(io, TLV320_LINE1R_LEFT_ADC, diff | 0x78);
        break;
    case 1:
        setreg(io, TLV320_MIC3_LEFT_ADC, 0x0F);
        setreg(io, TLV320_MIC3_RIGHT_ADC, 0xF0);
        break;
    /* In mixing mode the hook has already routed both pin pairs, so nothing is left to connect. */
    case -1:
        break;
    default:
        return -EINVAL;
    }
    /* Recorded only for a valid path, since the full volume code uses it to pick the attenuators. */
    io->path = path;
    kslcom_log(6, "%s[0x%x]: selected input %d\n", name_of(io), io->head.address, path);
    return 0;
}

/* Applies changed mix flags by selecting the mixing path again, which makes the hook rewrite all
   the routing registers. */
static int reprogram_mix(struct tlv320_io *io)
{
    return tlv320_io_setup_input(io, -1, io->mix_kind == AINPUT_BALANCED ? 0x80 : 0, io->bias ? 0x80 : 0);
}

static int tlv320_io_set_input(struct acodec_io *aio, int index)
{
    struct tlv320_io *io = tlv320_of(aio);
    u32 kind;

    /* An io created without an input list has a count of 0 and rejects every index. */
    if (index < 0 || index >= io->input_count || !io->input_kinds) {
        kslcom_log(3, "%s[0x%x]: input input %d\n", name_of(io), io->head.address, index);
        return -EINVAL;
    }
    kind = io->input_kinds[index];
    switch (kind) {
    /* Line and microphone inputs share the MIC3 pins and differ only in the bias voltage. The line
       pins serve the balanced and unbalanced kinds. */
    case AINPUT_LINE:
        return tlv320_io_setup_input(io, 1, 0, 0);
    case AINPUT_BALANCED:
        if (io->mixing) {
            /* Must be stored before the call, because the mixing hook takes the differential bit
               from mix_kind and not from an argument. */
            io->mix_kind = AINPUT_BALANCED;
            return tlv320_io_setup_input(io, -1, 0x80, io->bias ? 0x80 : 0);
        }
        return tlv320_io_setup_input(io, 0, 0x80, 0);
    case AINPUT_MICROPHONE:
        return tlv320_io_setup_input(io, 1, 0, 0x80);
    case AINPUT_UNBALANCED:
        if (io->mixing) {
            io->mix_kind = AINPUT_UNBALANCED;
            return tlv320_io_setup_input(io, -1, 0, io->bias ? 0x80 : 0);
        }
        return tlv320_io_setup_input(io, 0, 0, 0);
    }
    kslcom_log(3, "%s[0x%x]: unsupported type %d\n", name_of(io), io->head.address, (int)kind);
    return -EINVAL;
}

/* ---- gain and mute */

static int check_channel(struct tlv320_io *io, int channel, const char *what)
{
    /* The cast turns a negative channel into a huge number, so one comparison covers both ends of
       the range. */
    if ((unsigned int)channel <= 1)
        return 0;
    kslcom_log(3, "%s[0x%x]: invalid %s channel %d\n", name_of(io), io->head.address, what, channel);
    return -EINVAL;
}

static int tlv320_io_set_volume(struct acodec_io *aio, int channel, int value)
{
    struct tlv320_io *io = tlv320_of(aio);
    const struct tlv320_channel *ch;
    int old, rc;
    u8 v;

    if (check_channel(io, channel, "volume"))
        return -EINVAL;
    ch = &tlv320_channels[channel];
    old = getreg(io, ch->gain);
    if (old < 0)
        return old;
    /* The register counts 0.5 dB steps, hence the 500: 20000 with no offset gives 40 (0x28). The
       mute bit read back is kept, so a volume change does not unmute the channel. */
    v = (u8)((old & TLV320_MUTE) | ((((u32)value + io->gain_offset) / 500) & 0x7F));
    kslcom_log(6, "%s[0x%x]: volume %d, reg 0x%x (%s)\n", name_of(io), io->head.address, value, v, ch->name);
    rc = setreg(io, ch->gain, v);
    return rc < 0 ? rc : 0;
}

/* Below 0 dB the channel's input attenuator takes 1.5 dB steps and the
 * gain register the rest. The attenuators are per ADC channel, so only
 * the channel's own are written, and its line level is kept for later
 * input selections. */
static int tlv320_io_set_volume_full(struct acodec_io *aio, int channel, int value)
{
    struct tlv320_io *io = tlv320_of(aio);
    const struct tlv320_channel *ch;
    /* In mixing mode both pin pairs can be live at once, so line and mic3 may both be true and
       both attenuators are then written. */
    int line = io->path == 0 || (io->mixing && io->mix_input0);
    int mic3 = io->path == 1 || (io->mixing && io->mix_input1);
    const char *what;
    int v, s, a, old, rc;
    u8 gain;

    if (check_channel(io, channel, "volume"))
        return -EINVAL;
    ch = &tlv320_channels[channel];
    kslcom_log(6, "%s[0x%x]: volume %d, input %d (%s)\n", name_of(io), io->head.address, value, io->path, ch->name);
    v = value + (int)io->gain_offset;
    /* In 0.5 dB steps counted from -12 dB, so step 24 (a sum of 12000) is 0 dB. */
    s = v / 500;
    old = getreg(io, ch->gain);
    if (old < 0)
        return old;
    if (s > 23) {
        what = "gain";
        a = 0;
        /* At or above 0 dB the attenuator is fully open and the gain register does all the work:
           71500 is step 143 and gives 119, or 59.5 dB. */
        gain = (u8)((old & TLV320_MUTE) | ((s - 24) & 0x7F));
    } else {
        what = "attenuation";
        /* For a sum of 10000, a is 8 - 6 = 2 (-3 dB) and the gain is 20 % 3 = 2 steps (+1 dB),
           which makes -2 dB. */
        a = 8 - v / 1500;
        gain = (u8)((old & TLV320_MUTE) | ((s % 3) & 0x7F));
    }
    kslcom_log(6, "%s[0x%x]: %s: pga 0x%x val 0x%x\n", name_of(io), io->head.address, what, ch->gain, gain);
    rc = setreg(io, ch->gain, gain);
    /* Stored even when the line pins are not in use, so selecting them later applies the volume
       already set. */
    io->line_level[channel] = (u8)(a << 3);
    if (line) {
        int l = getreg(io, ch->line);
        if (l < 0)
            return l;
        /* 0x83 keeps the differential bit and bits 1..0 and drops the old level. */
        l = (l & 0x83) | (a << 3) | TLV320_ADC_POWER;
        kslcom_log(6, "%s[0x%x]: %s: reg 0x%x val 0x%x\n", name_of(io), io->head.address, what, ch->line, l);
        setreg(io, ch->line, (u8)l);
    }
    if (mic3) {
        /* The left ADC takes its level from the high nibble and the right ADC from the low one.
           The other nibble is 0xF, which keeps the opposite MIC3 pin disconnected. */
        u8 m = (u8)(channel == 0 ? (a << 4) | 0x0F : a | 0xF0);
        kslcom_log(6, "%s[0x%x]: %s: reg 0x%x val 0x%x\n", name_of(io), io->head.address, what, ch->mic3, m);
        setreg(io, ch->mic3, m);
    }
    return rc < 0 ? rc : 0;
}

static int tlv320_io_set_mute(struct acodec_io *aio, int channel, int on)
{
    struct tlv320_io *io = tlv320_of(aio);
    const struct tlv320_channel *ch;
    int old, rc;
    u8 v;

    if (check_channel(io, channel, "mute"))
        return -EINVAL;
    ch = &tlv320_channels[channel];
    old = getreg(io, ch->gain);
    if (old < 0)
        return old;
    /* The gain bits are kept, so unmuting brings back the previous volume. */
    v = (u8)((old & ~TLV320_MUTE) | (on ? TLV320_MUTE : 0));
    kslcom_log(6, "%s[0x%x]: mute 0x%x (%s)\n", name_of(io), io->head.address, v, ch->name);
    rc = setreg(io, ch->gain, v);
    return rc < 0 ? rc : 0;
}

/* ---- format */

static u32 distance(u32 a, u32 b)
{
    return a > b ? a - b : b - a;
}

/* fsref * 2048 = 16 MHz * J.D * R / P, target in thousandths of J.D * R / P. */
static int tlv320_pll_search(u32 fsref, struct tlv320_pll *pll)
{
    /* 48000 gives 6144, and 44100 gives 5644 after truncation. With best at 0, the first candidate
       that comes closer to the target is taken. */
    u32 target = fsref * 2048 / 16000, best = 0;

    /* Tries whole multipliers first, with D at 0, and stops early only on an exact match. */
    for (u32 r = 1; r <= 16; r++)
        for (u32 p = 1; p <= 8; p++)
            for (u32 j = 4; j <= 55; j++) {
                u32 val = 1000 * r * j / p;
                if (distance(val, target) < distance(best, target)) {
                    *pll = (struct tlv320_pll){ r, p, j, 0 };
                    best = val;
                    if (val == target)
                        return 0;
                }
            }
    /* A fractional D with R fixed at 1 replaces the whole-number result only if it is closer. For
       48000, P 1 gives J 6 and D 1440, which hits 6144 exactly. */
    for (u32 p = 1; p <= 8; p++) {
        u32 j = target * p / 1000, d, val;
        /* Keeps J within 4 to 11 when D is in use; larger P values scale J up and may leave that
           range. */
        if (j < 4 || j > 11)
            continue;
        /* Both products wrap at 32 bits; their difference fits. */
        d = (fsref * 204800u * p - j * 1600000000u) / 160000;
        val = (j * 10000 + d) / (10 * p);
        if (distance(val, target) < distance(best, target)) {
            *pll = (struct tlv320_pll){ 1, p, j, d };
            best = val;
            if (val == target)
                return 0;
        }
    }
    return best ? 0 : -EINVAL;
}

static const struct dfilter_coeff *filter_of(u32 rate)
{
    for (size_t i = 0; i < ARRAY_SIZE(dfilter_coeff); i++)
        if (dfilter_coeff[i].rate == rate)
            return &dfilter_coeff[i];
    return NULL;
}

/* The page takes effect for every later register access, so it is read back and checked before
   anything relies on it. The page must be 0 or 1, since just bit 0 is compared. */
static int select_page(struct tlv320_io *io, int page)
{
    int v;
    setreg(io, TLV320_PAGE_SELECT, (u8)page);
    v = getreg(io, TLV320_PAGE_SELECT);
    if (v < 0)
        return v;
    if ((v & 1) != page) {
        kslcom_log(3, "%s[0x%x]: Failed to select page %d register\n", name_of(io), io->head.address, page);
        return -EINVAL;
    }
    return 0;
}

static int tlv320_io_set_filter(struct tlv320_io *io, const struct dfilter_coeff *f)
{
    int rc = select_page(io, 1);
    if (rc < 0)
        return rc;
    kslcom_log(6, "%s[0x%x]: io_set_filter %dHz N0=0x%hx N1=0x%hx D1=0x%hx\n", name_of(io), io->head.address,
               (int)f->rate, f->n0, f->n1, f->d1);
    /* Two passes, registers 65 to 70 and 71 to 76, give both ADCs the same coefficients, high byte
       first. */
    for (u8 base = TLV320_P1_LEFT_FILTER; base <= TLV320_P1_RIGHT_FILTER; base += 6) {
        setreg(io, base, (u8)(f->n0 >> 8));
        setreg(io, base + 1, (u8)f->n0);
        setreg(io, base + 2, (u8)(f->n1 >> 8));
        setreg(io, base + 3, (u8)f->n1);
        setreg(io, base + 4, (u8)(f->d1 >> 8));
        setreg(io, base + 5, (u8)f->d1);
    }
    /* The rest of the code assumes page 0, so a failure to return to it is reported to the caller. */
    return select_page(io, 0);
}

/* The stored format is what the chip was last fully programmed for: it is
 * forgotten before reprogramming and kept only when every step took, so a
 * repeated call after a failure programs the chip again. */
static int tlv320_io_set_format(struct acodec_io *aio, const struct aformat *format)
{
    struct tlv320_io *io = tlv320_of(aio);
    const struct dfilter_coeff *filter;
    struct tlv320_pll pll = { 0, 0, 0, 0 };
    u32 fsref, rate, d;
    int rc, iface, n;
    u8 word;

    /* Stopping only powers the ADCs down. The stored format stays, so starting again with the same
       one takes the short way below. */
    if (!format || !format->rate) {
        kslcom_log(6, "%s[0x%x]: stopped\n", name_of(io), io->head.address);
        return adcs_power(io, 0);
    }
    rate = format->rate;
    kslcom_log(6, "%s[0x%x]: format %d Hz, %d ch\n", name_of(io), io->head.address, (int)rate,
               (int)format->channels);
    /* The ADCs are off while word length and clocks change, and come back on once the PLL
       registers are written. */
    rc = adcs_power(io, 0);
    if (rc < 0)
        return rc;
    /* The chip still holds this format, so restoring power is enough. */
    if (aformat_equal(format, &io->format))
        return adcs_power(io, 1);
    memset(&io->format, 0, sizeof io->format);

    switch (format->format) {
    case AFORMAT_S16_LE:
        word = 0x00;
        break;
    case AFORMAT_S24:
        word = 0x20;
        break;
    case AFORMAT_S32:
        word = 0x30;
        break;
    default:
        return -EINVAL;
    }
    iface = getreg(io, TLV320_IFACE_B);
    if (iface < 0)
        return iface;
    iface = (iface & ~0x30) | word;
    setreg(io, TLV320_IFACE_B, (u8)iface);

    /* Multiples of 11025 derive from 44.1 kHz, all other rates from 48 kHz. */
    fsref = rate % 11025 == 0 ? 44100 : 48000;
    setreg(io, TLV320_CLKIN, 0);
    rc = update(io, TLV320_PLL_A, 0, 0x80);
    if (rc < 0)
        return rc;
    setreg(io, TLV320_DATAPATH, (u8)(iface | (fsref == 44100 ? 0x80 : 0) | (rate >= 64000 ? 0x60 : 0)));
    /* The field is twice the ratio of reference to rate, minus 2. For 8000, 960000 / 8000 = 120,
       halved to 60, divided by 5 is 12, so n is 10 and both nibbles give 0xAA; 48000 gives 0. */
    d = (fsref == 44100 ? 882000u : 960000u) / rate;
    if (rate < 64000)
        d /= 2;
    n = (int)(d / 5) - 2;
    setreg(io, TLV320_SAMPLE_RATE, (u8)(n | n << 4));

    if (tlv320_pll_search(fsref, &pll)) {
        kslcom_log(3, "%s[0x%x]: unable to setup PLL for %d Hz\n", name_of(io), io->head.address, (int)rate);
        return -EINVAL;
    }
    rc = update(io, TLV320_PLL_A, 0, (u8)pll.p);
    if (rc < 0)
        return rc;
    setreg(io, TLV320_PLL_R, (u8)pll.r);
    setreg(io, TLV320_PLL_J, (u8)(pll.j << 2));
    /* D has 14 bits: the upper eight go here and the lower six into bits 7..2 of the next
       register. For 1440 that is 0x16 and 0x80. */
    setreg(io, TLV320_PLL_D_MSB, (u8)(pll.d >> 6));
    setreg(io, TLV320_PLL_D_LSB, (u8)((pll.d << 2) & 0xFC));
    rc = adcs_power(io, 1);
    if (rc < 0)
        return rc;

    filter = filter_of(rate);
    if (!filter)
        return -EINVAL;
    rc = tlv320_io_set_filter(io, filter);
    if (rc < 0)
        return rc;
    /* Reached only after the filter is loaded and page 0 is back, so any earlier return leaves the
       stored format empty. */
    io->format = *format;
    return 0;
}

/* ---- the DC-filter switch */

static const char *const *tlv320_io_control_ids(struct acodec_io *io)
{
    return tlv320_ids;
}

static int no_such_switch(struct tlv320_io *io, int index)
{
    kslcom_log(3, "%s[0x%x]: No such switch: %d\n", name_of(io), io->head.address, index);
    return -EINVAL;
}

static int tlv320_io_control_info(struct acodec_io *aio, int index, struct acodec_control_info *info)
{
    if (index != 0)
        return no_such_switch(tlv320_of(aio), index);
    info->kind = ACODEC_CTL_BOOLEAN;
    info->range = (struct acodec_control_range){ 0, 1, 1 };
    return 0;
}

static int tlv320_io_control_get(struct acodec_io *aio, int index, u64 *value)
{
    struct tlv320_io *io = tlv320_of(aio);
    int v, on;

    if (index != 0)
        return no_such_switch(io, index);
    v = getreg(io, TLV320_DIGITAL_FILTER);
    /* Both bits of TLV320_FILTER_ON must be set to count as on; a failed read counts as off. */
    on = v >= 0 && (v & TLV320_FILTER_ON) == TLV320_FILTER_ON;
    kslcom_log(6, "%s[0x%x]: Digital filter is %s\n", name_of(io), io->head.address, on ? "on" : "off");
    *value = (u64)on;
    return 0;
}

static int tlv320_io_control_set(struct acodec_io *aio, int index, u64 value)
{
    struct tlv320_io *io = tlv320_of(aio);
    int on = (u32)value != 0, rc;

    if (index != 0)
        return no_such_switch(io, index);
    rc = setreg(io, TLV320_DIGITAL_FILTER, on ? TLV320_FILTER_ON : 0);
    if (rc < 0) {
        kslcom_log(3, "%s[0x%x]: Failed to set digital filter %s\n", name_of(io), io->head.address,
                   on ? "on" : "off");
        return rc;
    }
    kslcom_log(6, "%s[0x%x]: Digital filter %s!\n", name_of(io), io->head.address, on ? "on" : "off");
    return 0;
}

/* ---- init */

static int tlv320_io_init(struct acodec_io *aio)
{
    struct tlv320_io *io = tlv320_of(aio);

    kslcom_log(6, "%s[0x%x]: init\n", name_of(io), io->head.address);
    /* The reset loses what the chip was programmed for. */
    memset(&io->format, 0, sizeof io->format);
    setreg(io, TLV320_RESET, 0x80);
    /* Gives the chip time to come out of reset before the next register write. */
    os_sleep(10);
    setreg(io, TLV320_IFACE_A, 0xC0);
    /* Argument 0 leaves both ADCs without power; selecting an input or setting a format turns them
       on. */
    io->disable_inputs(io, 0);
    /* Zero clears the mute bit as well, so both channels start unmuted at 0 dB gain. */
    setreg(io, TLV320_LEFT_PGA, 0);
    setreg(io, TLV320_RIGHT_PGA, 0);
    setreg(io, TLV320_ADC_PATH, 0xC0);
    setreg(io, TLV320_DIGITAL_FILTER, TLV320_FILTER_ON);
    return 0;
}

/* ---- the tables, the descriptors and creation */

static int tlv320_get_formats(struct acodec *codec, struct aformat **list)
{
    struct aformat *l;
    int n = ARRAY_SIZE(tlv320_rates);

    /* Without a list only the count is returned. Otherwise the caller receives a newly allocated
       array and has to free it. */
    if (!list)
        return n;
    l = kmalloc_array((size_t)n, sizeof(*l), GFP_KERNEL);
    if (!l)
        return -ENOMEM;
    for (int i = 0; i < n; i++)
        l[i] = (struct aformat){ 2, tlv320_rates[i], AFORMAT_S16_LE };
    *list = l;
    return n;
}

const struct acodec_desc acodec_tlv320 = {
    .name = "TLV320", .volume_min = 0, .volume_max = 20000, .volume_step = 500, .get_formats = tlv320_get_formats,
};

/* The range covers 12 dB of attenuation plus 59.5 dB of gain, so a volume of 12000 is 0 dB when no
   offset is set. */
const struct acodec_desc acodec_tlv320_full = {
    .name = "TLV320", .volume_min = 0, .volume_max = 71500, .volume_step = 500, .get_formats = tlv320_get_formats,
};

static const struct acodec_io_type tlv320_io_type = {
    .name = "TLV320",
    .init = tlv320_io_init,
    .set_format = tlv320_io_set_format,
    .set_input = tlv320_io_set_input,
    .set_volume = tlv320_io_set_volume,
    .set_mute = tlv320_io_set_mute,
    .control_ids = tlv320_io_control_ids,
    .control_info = tlv320_io_control_info,
    .control_get = tlv320_io_control_get,
    .control_set = tlv320_io_control_set,
};

/* Matches the table above except for set_volume, which here also drives the input attenuators. */
static const struct acodec_io_type tlv320_full_io_type = {
    .name = "TLV320",
    .init = tlv320_io_init,
    .set_format = tlv320_io_set_format,
    .set_input = tlv320_io_set_input,
    .set_volume = tlv320_io_set_volume_full,
    .set_mute = tlv320_io_set_mute,
    .control_ids = tlv320_io_control_ids,
    .control_info = tlv320_io_control_info,
    .control_get = tlv320_io_control_get,
    .control_set = tlv320_io_control_set,
};

static void tlv320_io_free(struct acodec_io *io)
{
    if (io)
        kfree(tlv320_of(io));
}

static struct tlv320_io *tlv320_create(struct board *target, u8 address, const struct ainput_list *inputs,
                                       const struct acodec_io_type *type,
                                       void (*disable_inputs)(struct tlv320_io *, u8))
{
    struct tlv320_io *io = kzalloc(sizeof(*io), GFP_KERNEL);
    if (!io)
        return NULL;
    io->head.type = type;
    io->head.target = target;
    io->head.address = address;
    io->head.caps = ACODEC_IO_ANY_FORMAT;
    io->head.free = tlv320_io_free;
    /* The list itself is needed only during this call, but its kinds array is kept by pointer. */
    if (inputs) {
        io->input_count = inputs->count;
        io->input_kinds = inputs->kinds;
    }
    io->line_level[0] = io->line_level[1] = 0x40; /* the -12 dB step */
    io->mix_kind = -1;
    /* Both pin pairs start enabled; the flags matter only once mixing is set. */
    io->mix_input0 = io->mix_input1 = 1;
    io->disable_inputs = disable_inputs;
    return io;
}

struct acodec_io *acodec_io_create_TLV320(struct board *target, u8 address, const struct ainput_list *inputs)
{
    struct tlv320_io *io = tlv320_create(target, address, inputs, &tlv320_io_type, tlv320_disable_inputs);
    return io ? &io->head : NULL;
}

struct acodec_io *acodec_io_create_TLV320_full(struct board *target, u8 address, const struct ainput_list *inputs)
{
    struct tlv320_io *io = tlv320_create(target, address, inputs, &tlv320_full_io_type, tlv320_disable_inputs);
    return io ? &io->head : NULL;
}

struct acodec_io *acodec_io_create_TLV320_full_mux(struct board *target, u8 address,
                                                   const struct ainput_list *inputs)
{
    struct tlv320_io *io =
        tlv320_create(target, address, inputs, &tlv320_full_io_type, tlv320_disable_inputs_mux);
    return io ? &io->head : NULL;
}

struct acodec_io *acodec_io_create_TLV320_custom(struct board *target, u8 address, const struct ainput_list *inputs,
                                                 u32 gain_offset, u32 flags)
{
    /* The map is chosen only if every bit of the flag constant is present. */
    int full = (flags & TLV320_FLAG_FULL_MAP) == TLV320_FLAG_FULL_MAP;
    struct tlv320_io *io = tlv320_create(target, address, inputs, full ? &tlv320_full_io_type : &tlv320_io_type,
                                         tlv320_disable_inputs);
    if (!io)
        return NULL;
    io->gain_offset = gain_offset;
    /* Level 0 replaces the -12 dB default. With the full table, the first volume call overwrites
       it for that channel. */
    if (flags & TLV320_FLAG_LINE_0DB)
        io->line_level[0] = io->line_level[1] = 0;
    if (flags & TLV320_FLAG_MIXING) {
        /* The hook and the mixing flag belong together: path -1 connects nothing itself and relies
           on this hook for its routing. */
        io->disable_inputs = tlv320_disable_inputs_mix_always;
        io->mixing = 1;
    }
    return &io->head;
}

/* ---- mixing mode */

static struct tlv320_io *mixing_io(struct acodec_io *aio, int *rc)
{
    /* The free pointer shows whether this is a TLV320 io before container_of is applied. NULL or a
       foreign io gives -EFAULT, and one without mixing gives -EINVAL. */
    if (!aio || aio->free != tlv320_io_free) {
        *rc = -EFAULT;
        return NULL;
    }
    if (!tlv320_of(aio)->mixing) {
        *rc = -EINVAL;
        return NULL;
    }
    *rc = 0;
    return tlv320_of(aio);
}

int acodec_io_tlv320_enable_input(struct acodec_io *aio, int input, int on)
{
    int rc;
    struct tlv320_io *io = mixing_io(aio, &rc);
    if (!io)
        return rc;
    if ((unsigned int)input > 1)
        return -ERANGE;
    /* Stored as 0 or 1 before rerouting, because the hook builds the register values from these
       flags. */
    if (input == 0)
        io->mix_input0 = on != 0;
    else
        io->mix_input1 = on != 0;
    return reprogram_mix(io);
}

int acodec_io_tlv320_enabled_input(struct acodec_io *aio, int input)
{
    int rc;
    struct tlv320_io *io = mixing_io(aio, &rc);
    if (!io)
        return rc;
    if ((unsigned int)input > 1)
        return -ERANGE;
    /* Answers from the stored flag without reading the chip, so a non-negative result is 0 or 1. */
    return (int)(input == 0 ? io->mix_input0 : io->mix_input1);
}

int acodec_io_tlv320_enable_bias(struct acodec_io *aio, int on)
{
    int rc;
    struct tlv320_io *io = mixing_io(aio, &rc);
    if (!io)
        return rc;
    /* Has to be set before rerouting, which derives the bias register value, 0x80 or 0, from it. */
    io->bias = on != 0;
    return reprogram_mix(io);
}

int acodec_io_tlv320_enabled_bias(struct acodec_io *aio)
{
    int rc;
    struct tlv320_io *io = mixing_io(aio, &rc);
    if (!io)
        return rc;
    return (int)io->bias;
}

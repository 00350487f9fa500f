/* The ADV761X receivers' model: one register bank per map, each map an I2C
 * chip with an auto-incrementing register pointer. */
#include "adv761x_model.h"

#include <ksim/hw/i2c.h>
#include <ksim/hw/regbank.h>
#include <ksim/sim.h>

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

/* Models the receiver as four register banks, each answering at its own I2C address. chip_write
   and chip_read move a pointer per map and hand the access to the map's bank, whose hooks do the
   rest: io_write acts on resets, interrupt clears and address changes, while measured and
   audio_status compute status from the signal and audio source the test has set. At first only the
   IO map is on the bus; the driver makes the others appear by writing their addresses to IO
   registers. The hooks and static helpers run with the model's lock already held and must not take
   it, whereas the test's calls take it themselves. */
#define MAPS 4
/* Room per map, which add_regs relies on. The longest list is the HDMI map of the 7619 kind, with
   29 common and 16 extra registers, 45 in all. */
#define MAX_REGS 64

/* IO map */
#define IO_COLOUR 0x02
#define RGB_OUT 0x02
#define ALT_GAMMA 0x08
#define IO_POWER 0x0C
#define IO_POWER_DOWN 0x20
#define IO_TRISTATE 0x15
#define IO_TRISTATE_VIDEO 0x0E
#define IO_CS_DATA_RAW 0x65
#define IO_CS_DATA_ST 0x66
#define IO_CS_DATA_CLR 0x67
#define IO_SAMP_RT_ST 0x84
#define IO_SAMP_RT_CLR 0x85
#define IO_DPLL_ADDR 0xF8
#define IO_HDMI_ADDR 0xFB
#define IO_CP_ADDR 0xFD
#define IO_BYPASS 0xBF
#define CP_BYPASSED 0x01
#define IO_MAIN_RESET 0xFF
#define MAIN_RESET_BIT 0x80
/* HDMI map */
#define HDMI_STATUS 0x05
#define HDMI_LOCK 0x07
#define HDMI_WIDTH_L 0x08
#define HDMI_HEIGHT_H 0x09
#define HDMI_HEIGHT_L 0x0A
#define HDMI_DEEP_COLOR 0x0B
#define HDMI_AUDIO_DETECT 0x18
#define HDMI_MUTE 0x1A
#define HDMI_CS_FORMAT 0x36
#define HDMI_CS_FREQ 0x39
#define HDMI_TMDS_H 0x51
#define HDMI_TMDS_L 0x52
#define HDMI_COLORSPACE 0x53
#define HDMI_CLOCK_TERM 0x83
#define CLOCK_TERM_A_OFF 0x01

#define STATUS_ENCRYPTED 0x40
#define STATUS_HDMI 0x80
#define LOCKED 0xA0
#define DVI_COLORSPACE 1
#define CS_DATA_VALID 0x80
#define NEW_SAMP_RT 0x08
#define CS_NOT_PCM 0x02
#define MUTE_AUDIO 0x10

/* The context the bus hands to the callbacks, one per map, so that a callback knows its map
   without looking at the address. */
struct map_chip {
    struct adv761x_model *m;
    int map;
    uint8_t pointer;
    int have_pointer;
    uint8_t address; /* attached at; 0: not */
};

struct adv761x_model {
    pthread_mutex_t lock;
    struct ksim_i2c_bus *bus;
    int kind;
    struct adv761x_signal signal;
    struct adv761x_audio audio;
    /* The rate of the last source that carried valid linear PCM samples; it outlives a change to a
       source that does not. */
    uint32_t kept_rate;
    struct ksim_regbank banks[MAPS];
    struct ksim_reg regs[MAPS][MAX_REGS];
    struct map_chip chips[MAPS];
    /* Bus accesses only; the test's own register calls are not counted. The count is taken before
       the bank sees the access, so it includes registers the bank does not define. */
    long reads[MAPS][256], writes[MAPS][256];
    /* The last byte the bus wrote to a register, which also shows values that are acted on rather
       than stored, such as those of the clear registers. */
    uint8_t written[MAPS][256];
    long resets;
};

static const char *const map_names[MAPS] = { "ADV761X IO map", "ADV761X HDMI map", "ADV761X CP map",
                                             "ADV761X DPLL map" };

/* ---- registers */

struct reg_def {
    uint8_t reg;
    uint32_t flags;
    uint8_t reset;
};

#define RO KSIM_REG_RO
#define WO KSIM_REG_WO

/* Columns are offset, flags and reset value. Reset leaves the receiver powered down (0x62 contains
   0x20) and its video output off (0xBE contains all of 0x0E), so a driver has to change both. */
static const struct reg_def io_regs[] = {
    { 0x01, 0, 0x06 }, { 0x02, 0, 0xF0 }, { 0x03, 0, 0x00 }, { 0x06, 0, 0xA0 }, { IO_POWER, 0, 0x62 },
    { IO_TRISTATE, 0, 0xBE }, { 0x19, 0, 0x00 }, { 0x1B, 0, 0x00 }, { 0x33, 0, 0x00 }, { 0x40, 0, 0x20 },
    { IO_CS_DATA_RAW, RO, 0x00 }, { IO_CS_DATA_ST, RO, 0x00 }, { IO_CS_DATA_CLR, WO, 0x00 }, { 0x69, 0, 0x00 },
    { IO_SAMP_RT_ST, RO, 0x00 }, { IO_SAMP_RT_CLR, WO, 0x00 }, { 0x87, 0, 0x00 }, { 0xBF, 0, 0x00 },
    { IO_HDMI_ADDR, 0, 0x00 }, { IO_CP_ADDR, 0, 0x00 }, { IO_MAIN_RESET, WO, 0x00 },
};
/* Only this kind can place the DPLL map on the bus, because io_write moves that map when this
   register is written. */
static const struct reg_def io_regs_7619[] = { { IO_DPLL_ADDR, 0, 0x00 } };

/* The clock termination register resets to 0x03, which has the bit that locked() wants clear, so
   there is no lock until the driver writes it. */
static const struct reg_def hdmi_regs[] = {
    { 0x02, 0, 0x00 }, { 0x03, 0, 0x18 }, { HDMI_STATUS, RO, 0 }, { HDMI_LOCK, RO, 0 }, { HDMI_WIDTH_L, RO, 0 },
    { HDMI_HEIGHT_H, RO, 0 }, { HDMI_HEIGHT_L, RO, 0 }, { HDMI_DEEP_COLOR, RO, 0 }, { 0x0F, 0, 0x1F },
    { HDMI_AUDIO_DETECT, RO, 0x00 }, { HDMI_MUTE, 0, 0x80 }, { 0x1B, 0, 0x18 }, { HDMI_CS_FORMAT, RO, 0x00 },
    { HDMI_CS_FREQ, RO, 0x00 },
    { 0x47, 0, 0x00 }, { 0x48, 0, 0x00 }, { HDMI_TMDS_H, RO, 0 }, { HDMI_TMDS_L, RO, 0 }, { HDMI_COLORSPACE, RO, 0 },
    { 0x57, 0, 0x00 }, { 0x58, 0, 0x00 }, { 0x6F, 0, 0x00 }, { 0x73, 0, 0x00 }, { HDMI_CLOCK_TERM, 0, 0x03 },
    { 0x85, 0, 0x00 }, { 0x87, 0, 0x00 }, { 0x8D, 0, 0x00 }, { 0x8E, 0, 0x00 }, { 0x9B, 0, 0x00 },
};
static const struct reg_def hdmi_regs_7611[] = { { 0x4C, 0, 0x00 } };
static const struct reg_def hdmi_regs_7619[] = {
    { 0x10, 0, 0 }, { 0x3D, 0, 0 }, { 0x3E, 0, 0 }, { 0x3F, 0, 0 }, { 0x45, 0, 0 }, { 0x4E, 0, 0 },
    { 0x4F, 0, 0 }, { 0x50, 0, 0 }, { 0x5A, 0, 0 }, { 0x84, 0, 0 }, { 0x86, 0, 0 }, { 0x89, 0, 0 },
    { 0x93, 0, 0 }, { 0x97, 0, 0 }, { 0x9C, 0, 0 }, { 0xC0, 0, 0 },
};
static const struct reg_def cp_regs[] = { { 0x6C, 0, 0x10 }, { 0xBA, 0, 0x01 } };
static const struct reg_def dpll_regs[] = { { 0xC3, 0, 0 }, { 0xCF, 0, 0 }, { 0xDB, 0, 0 } };

static struct adv761x_model *model_of(struct ksim_regbank *b)
{
    return b->ctx;
}

static uint8_t get(struct adv761x_model *m, int map, uint8_t reg)
{
    return (uint8_t)ksim_regbank_get(&m->banks[map], reg);
}

static int powered(struct adv761x_model *m)
{
    return !(get(m, ADV761X_MODEL_IO, IO_POWER) & IO_POWER_DOWN);
}

/* Needs a plugged source with a nonzero clock, and a driver that has both powered the chip up and
   turned the termination on. It is worked out anew at each call, so a register write takes effect
   at the next status read. */
static int locked(struct adv761x_model *m)
{
    return m->signal.plugged && m->signal.tmds_khz && powered(m) &&
           !(get(m, ADV761X_MODEL_HDMI, HDMI_CLOCK_TERM) & CLOCK_TERM_A_OFF);
}

/* The measurement registers, from the signal while the receiver locks. */
static uint64_t measured(struct ksim_regbank *b, const struct ksim_reg *r)
{
    struct adv761x_model *m = model_of(b);
    const struct adv761x_signal *s = &m->signal;
    /* The fraction of a megahertz is in 1/128 steps. For 148500 kHz, mhz is 148 and frac is 500 *
       128 / 1000 = 64. */
    uint32_t mhz = s->tmds_khz / 1000, frac = (s->tmds_khz % 1000) * 128 / 1000;

    /* Without a lock even the status and lock registers read 0, whatever the signal holds. */
    if (!locked(m))
        return 0;
    switch (r->offset) {
    case HDMI_STATUS:
        return (s->encrypted ? STATUS_ENCRYPTED : 0) | (s->hdmi ? STATUS_HDMI : 0);
    case HDMI_LOCK:
        return LOCKED;
    /* A field height of 1080 (0x438) reads as 0x04 here and 0x38 in the low register. */
    case HDMI_HEIGHT_H:
        return (s->field_height >> 8) & 0x1F;
    case HDMI_HEIGHT_L:
        return s->field_height & 0xFF;
    case HDMI_DEEP_COLOR:
        return (uint64_t)(s->deep_color & 3) << 6;
    case HDMI_TMDS_H:
        /* The megahertz value has nine bits, the upper eight here and the lowest in bit 7 of the
           next register, above the fraction. 148 with a fraction of 64 reads as 0x4A and 0x40. */
        return (mhz >> 1) & 0xFF;
    case HDMI_TMDS_L:
        return (mhz & 1) << 7 | (frac & 0x7F);
    case HDMI_COLORSPACE:
        return s->hdmi ? s->colorspace & 0x0F : DVI_COLORSPACE;
    }
    return 0;
}

/* The audio status registers, from the source whatever the video. */
static uint64_t audio_status(struct ksim_regbank *b, const struct ksim_reg *r)
{
    const struct adv761x_audio *a = &model_of(b)->audio;

    /* Offsets of both maps share this switch. That works because they differ and is_audio_status
       ties each to its map; an offset used in both would need the bank to tell them apart. */
    switch (r->offset) {
    case IO_CS_DATA_RAW:
        return a->cs_valid ? CS_DATA_VALID : 0;
    case HDMI_AUDIO_DETECT:
        return a->packets & 0x0F;
    case HDMI_CS_FORMAT:
        return a->compressed ? CS_NOT_PCM : 0;
    case HDMI_CS_FREQ:
        return a->freq_code & 0x0F;
    }
    return 0;
}

static int is_audio_status(int map, uint8_t reg)
{
    if (map == ADV761X_MODEL_IO)
        return reg == IO_CS_DATA_RAW;
    return map == ADV761X_MODEL_HDMI && (reg == HDMI_AUDIO_DETECT || reg == HDMI_CS_FORMAT || reg == HDMI_CS_FREQ);
}

/* ---- the maps on the bus */

static int chip_start(void *ctx, uint8_t addr, int read)
{
    struct map_chip *c = ctx;
    pthread_mutex_lock(&c->m->lock);
    /* A write start expects a register number first. A read start keeps the pointer left by the
       write before it. */
    c->have_pointer = read;
    pthread_mutex_unlock(&c->m->lock);
    return 0;
}

static int chip_write(void *ctx, uint8_t addr, uint8_t byte)
{
    struct map_chip *c = ctx;
    struct adv761x_model *m = c->m;

    pthread_mutex_lock(&m->lock);
    if (!c->have_pointer) {
        c->pointer = byte;
        c->have_pointer = 1;
    } else {
        /* Advanced before the access and wrapping from 0xFF to 0, so a longer write fills
           consecutive registers. */
        uint8_t reg = c->pointer++;
        m->writes[c->map][reg]++;
        m->written[c->map][reg] = byte;
        /* Can run io_write and through it attach or detach maps on the bus, all while the lock is
           held. */
        ksim_regbank_write(&m->banks[c->map], reg, 1, byte);
    }
    pthread_mutex_unlock(&m->lock);
    return 0;
}

static uint8_t chip_read(void *ctx, uint8_t addr)
{
    struct map_chip *c = ctx;
    struct adv761x_model *m = c->m;
    uint8_t reg, v;

    pthread_mutex_lock(&m->lock);
    reg = c->pointer++;
    m->reads[c->map][reg]++;
    v = (uint8_t)ksim_regbank_read(&m->banks[c->map], reg, 1);
    pthread_mutex_unlock(&m->lock);
    return v;
}

static const struct ksim_i2c_chip_ops chip_ops = { chip_start, chip_write, chip_read, NULL };

/* Moves a map to a 7-bit address, with 0 taking it off the bus. Called with the lock held, except
   while the model is being built. */
static void map_at(struct adv761x_model *m, int map, uint8_t address)
{
    struct map_chip *c = &m->chips[map];

    /* Writing the same address again must not detach and attach the map. */
    if (c->address == address)
        return;
    if (c->address)
        ksim_i2c_detach(m->bus, c->address);
    /* Cleared before the attach, so that a map whose new address is taken ends up recorded as off
       the bus and is not detached again later. */
    c->address = 0;
    if (address && ksim_i2c_attach(m->bus, address, &chip_ops, c) == 0)
        c->address = address;
    else if (address)
        ksim_model_fault("%s: map moved to 0x%02x, where another chip answers", map_names[map], address);
}

/* The IO map keeps its address, since the driver must still reach the chip there; the other maps
   go away until their addresses are written again. The signal, the audio source and the counts
   stay. */
static void reset_all(struct adv761x_model *m)
{
    for (int map = 0; map < MAPS; map++)
        ksim_regbank_reset(&m->banks[map]);
    for (int map = ADV761X_MODEL_HDMI; map < MAPS; map++)
        map_at(m, map, 0);
}

/* The write hook of every IO map register. Registers with a special effect return early without
   being stored; the rest are stored here and may then move a map. */
static void io_write(struct ksim_regbank *b, const struct ksim_reg *r, uint64_t v)
{
    struct adv761x_model *m = model_of(b);

    switch (r->offset) {
    case IO_MAIN_RESET:
        if (v & MAIN_RESET_BIT) {
            m->resets++;
            reset_all(m);
        }
        return;
    case IO_CS_DATA_CLR:
        /* Each one written clears that latched bit: 0x80 takes the valid-changed latch from 0x80
           to 0. The status register is read-only to the bus, so this is how the driver
           acknowledges it. */
        ksim_regbank_set(b, IO_CS_DATA_ST, get(m, ADV761X_MODEL_IO, IO_CS_DATA_ST) & ~v);
        return;
    case IO_SAMP_RT_CLR:
        ksim_regbank_set(b, IO_SAMP_RT_ST, get(m, ADV761X_MODEL_IO, IO_SAMP_RT_ST) & ~v);
        return;
    }
    ksim_regbank_set(b, r->offset, v);
    /* The address registers hold the address in their upper seven bits, so 0x68 places the map at
       0x34. A value of 0 or 1 takes it off the bus. */
    if (r->offset == IO_HDMI_ADDR)
        map_at(m, ADV761X_MODEL_HDMI, (uint8_t)(v >> 1));
    else if (r->offset == IO_CP_ADDR)
        map_at(m, ADV761X_MODEL_CP, (uint8_t)(v >> 1));
    else if (r->offset == IO_DPLL_ADDR)
        map_at(m, ADV761X_MODEL_DPLL, (uint8_t)(v >> 1));
}

/* Fills the map's table from index n and returns the next free index, so a second call can append
   the registers of one kind to the common ones. */
static unsigned add_regs(struct adv761x_model *m, int map, unsigned n, const struct reg_def *defs, unsigned count)
{
    for (unsigned i = 0; i < count; i++) {
        struct ksim_reg *r = &m->regs[map][n++];
        r->offset = defs[i].reg;
        r->width = 1;
        r->flags = defs[i].flags;
        r->name = map_names[map];
        r->reset = defs[i].reset;
        if (map == ADV761X_MODEL_IO)
            r->write = io_write;
        /* Tested before the read-only flag, because the HDMI audio registers are read-only as well
           and would otherwise go to measured and depend on the video lock. The latched IO
           registers get no read hook and show their stored value. */
        if (is_audio_status(map, defs[i].reg))
            r->read = audio_status;
        else if (map == ADV761X_MODEL_HDMI && (defs[i].flags & RO))
            r->read = measured;
    }
    return n;
}

struct adv761x_model *adv761x_model_new(struct ksim_i2c_bus *bus, int kind, uint8_t io_address)
{
    struct adv761x_model *m = calloc(1, sizeof(*m));
    /* Indexed 0 to 3 as IO, HDMI, CP and DPLL, which has to agree with the ADV761X_MODEL_ numbers
       used for the tables. DPLL stays at 0 registers for a kind without that map. */
    unsigned n[MAPS] = { 0 };

    if (!m)
        abort();
    pthread_mutex_init(&m->lock, NULL);
    m->bus = bus;
    m->kind = kind;
    n[0] = add_regs(m, ADV761X_MODEL_IO, 0, io_regs, sizeof io_regs / sizeof io_regs[0]);
    n[1] = add_regs(m, ADV761X_MODEL_HDMI, 0, hdmi_regs, sizeof hdmi_regs / sizeof hdmi_regs[0]);
    n[2] = add_regs(m, ADV761X_MODEL_CP, 0, cp_regs, sizeof cp_regs / sizeof cp_regs[0]);
    if (kind == ADV761X_MODEL_7619) {
        n[0] = add_regs(m, ADV761X_MODEL_IO, n[0], io_regs_7619, 1);
        n[1] = add_regs(m, ADV761X_MODEL_HDMI, n[1], hdmi_regs_7619, sizeof hdmi_regs_7619 / sizeof hdmi_regs_7619[0]);
        n[3] = add_regs(m, ADV761X_MODEL_DPLL, 0, dpll_regs, sizeof dpll_regs / sizeof dpll_regs[0]);
    } else {
        n[1] = add_regs(m, ADV761X_MODEL_HDMI, n[1], hdmi_regs_7611, 1);
    }
    for (int map = 0; map < MAPS; map++) {
        /* The tables must be filled by now, as the bank is given their final length. The model
           passed last is what model_of gets back in the hooks. */
        ksim_regbank_init(&m->banks[map], map_names[map], m->regs[map], n[map], m);
        m->chips[map].m = m;
        m->chips[map].map = map;
    }
    /* Last, because the bus can call in as soon as the map is attached. The other maps start at
       address 0, off the bus, from the zeroed allocation. */
    map_at(m, ADV761X_MODEL_IO, io_address);
    return m;
}

void adv761x_model_free(struct adv761x_model *m)
{
    if (!m)
        return;
    /* Maps that were never given an address have nothing to detach, but their banks were still set
       up and are destroyed too. */
    for (int map = 0; map < MAPS; map++) {
        if (m->chips[map].address)
            ksim_i2c_detach(m->bus, m->chips[map].address);
        ksim_regbank_destroy(&m->banks[map]);
    }
    pthread_mutex_destroy(&m->lock);
    free(m);
}

/* Nothing is latched or stored in a register: the next status read computes its value from this
   copy. */
void adv761x_model_set_signal(struct adv761x_model *m, const struct adv761x_signal *signal)
{
    pthread_mutex_lock(&m->lock);
    m->signal = *signal;
    pthread_mutex_unlock(&m->lock);
}

void adv761x_model_set_audio(struct adv761x_model *m, const struct adv761x_audio *audio)
{
    struct ksim_regbank *io = &m->banks[ADV761X_MODEL_IO];

    pthread_mutex_lock(&m->lock);
    /* Both comparisons need the old source, so it is replaced only after them. A latch stays set
       until the driver writes the matching clear register, even if the source changes back. */
    if (!!audio->cs_valid != !!m->audio.cs_valid)
        ksim_regbank_set(io, IO_CS_DATA_ST, get(m, ADV761X_MODEL_IO, IO_CS_DATA_ST) | CS_DATA_VALID);
    if (audio->freq_code != m->audio.freq_code)
        ksim_regbank_set(io, IO_SAMP_RT_ST, get(m, ADV761X_MODEL_IO, IO_SAMP_RT_ST) | NEW_SAMP_RT);
    m->audio = *audio;
    /* Bit 0 of packets means audio samples. Going from 48000 Hz PCM to a compressed source
       therefore leaves the kept rate at 48000. */
    if ((audio->packets & 1) && audio->cs_valid && !audio->compressed)
        m->kept_rate = adv761x_model_audio_rate(audio->freq_code);
    pthread_mutex_unlock(&m->lock);
}

void adv761x_model_get_audio(struct adv761x_model *m, struct adv761x_audio *out)
{
    pthread_mutex_lock(&m->lock);
    *out = m->audio;
    pthread_mutex_unlock(&m->lock);
}

/* Codes not listed give 0. It uses no model state and takes no lock, so adv761x_model_set_audio
   can call it while holding one. */
uint32_t adv761x_model_audio_rate(uint8_t freq_code)
{
    static const uint32_t rates[16] = { [0] = 44100, [2] = 48000, [3] = 32000, [8] = 88200, [9] = 768000,
                                        [10] = 96000, [12] = 176400, [14] = 192000 };
    return rates[freq_code & 0xF];
}

uint32_t adv761x_model_audio_kept_rate(struct adv761x_model *m)
{
    pthread_mutex_lock(&m->lock);
    uint32_t v = m->kept_rate;
    pthread_mutex_unlock(&m->lock);
    return v;
}

int adv761x_model_audio_muted(struct adv761x_model *m)
{
    pthread_mutex_lock(&m->lock);
    int v = (get(m, ADV761X_MODEL_HDMI, HDMI_MUTE) & MUTE_AUDIO) != 0;
    pthread_mutex_unlock(&m->lock);
    return v;
}

/* Guards the test's register calls against a map out of range or a register this kind lacks, such
   as the DPLL address register on a kind other than 7619. */
static int known(struct adv761x_model *m, int map, uint8_t reg)
{
    return map >= 0 && map < MAPS && ksim_regbank_find(&m->banks[map], reg);
}

uint8_t adv761x_model_reg(struct adv761x_model *m, int map, uint8_t reg)
{
    uint8_t v = 0;
    pthread_mutex_lock(&m->lock);
    if (known(m, map, reg)) {
        const struct ksim_reg *r = ksim_regbank_find(&m->banks[map], reg);
        /* Runs the read hook itself, so computed registers give their current value and not the
           stored one. The read is not counted. */
        v = r->read ? (uint8_t)r->read(&m->banks[map], r) : get(m, map, reg);
    }
    pthread_mutex_unlock(&m->lock);
    return v;
}

/* Stores directly, past io_write: setting an address register here does not move its map, and
   setting the reset register resets nothing. For a register with a read hook the stored value
   stays hidden behind the hook. */
void adv761x_model_set_reg(struct adv761x_model *m, int map, uint8_t reg, uint8_t value)
{
    pthread_mutex_lock(&m->lock);
    if (known(m, map, reg))
        ksim_regbank_set(&m->banks[map], reg, value);
    pthread_mutex_unlock(&m->lock);
}

uint8_t adv761x_model_map_address(struct adv761x_model *m, int map)
{
    pthread_mutex_lock(&m->lock);
    uint8_t a = map >= 0 && map < MAPS ? m->chips[map].address : 0;
    pthread_mutex_unlock(&m->lock);
    return a;
}

/* The input's colour space from what the HDMI map reports. */
static int input_colorspace(const struct adv761x_signal *s)
{
    /* Indexed by the reported 4-bit code; entries 11 to 15 are not listed and give 0. A DVI signal
       has no such code and counts as 1, the number also used for RGB output. */
    static const int codes[16] = { 6, 1, 5, 3, 4, 2, 4, 2, 4, 4, 1 };
    return s->hdmi ? codes[s->colorspace & 0x0F] : 1;
}

/* Derives the output from the signal and the IO settings alone; neither a lock nor an enabled
   output is needed. Bypass comes first and passes the input through, then the RGB bit decides. */
int adv761x_model_output_colorspace(struct adv761x_model *m)
{
    pthread_mutex_lock(&m->lock);
    uint8_t io = get(m, ADV761X_MODEL_IO, IO_COLOUR);
    int in = input_colorspace(&m->signal), out;
    int bt709 = in == 0 || in == 2 || in == 3;

    if (get(m, ADV761X_MODEL_IO, IO_BYPASS) & CP_BYPASSED)
        out = in;
    else if (io & RGB_OUT)
        out = 1;
    else
        out = bt709 != !!(io & ALT_GAMMA) ? 2 : 4;
    pthread_mutex_unlock(&m->lock);
    return out;
}

int adv761x_model_locked(struct adv761x_model *m)
{
    pthread_mutex_lock(&m->lock);
    int v = locked(m);
    pthread_mutex_unlock(&m->lock);
    return v;
}

int adv761x_model_output_enabled(struct adv761x_model *m)
{
    pthread_mutex_lock(&m->lock);
    /* All three bits of the mask must be clear; a single one left set counts as disabled. */
    int v = !(get(m, ADV761X_MODEL_IO, IO_TRISTATE) & IO_TRISTATE_VIDEO);
    pthread_mutex_unlock(&m->lock);
    return v;
}

long adv761x_model_reads(struct adv761x_model *m, int map, uint8_t reg)
{
    pthread_mutex_lock(&m->lock);
    long v = map >= 0 && map < MAPS ? m->reads[map][reg] : 0;
    pthread_mutex_unlock(&m->lock);
    return v;
}

long adv761x_model_writes(struct adv761x_model *m, int map, uint8_t reg)
{
    pthread_mutex_lock(&m->lock);
    long v = map >= 0 && map < MAPS ? m->writes[map][reg] : 0;
    pthread_mutex_unlock(&m->lock);
    return v;
}

uint8_t adv761x_model_written(struct adv761x_model *m, int map, uint8_t reg)
{
    pthread_mutex_lock(&m->lock);
    uint8_t v = map >= 0 && map < MAPS ? m->written[map][reg] : 0;
    pthread_mutex_unlock(&m->lock);
    return v;
}

long adv761x_model_resets(struct adv761x_model *m)
{
    pthread_mutex_lock(&m->lock);
    long v = m->resets;
    pthread_mutex_unlock(&m->lock);
    return v;
}

/* Clears the read and write counts only. The last written bytes and the number of resets are kept. */
void adv761x_model_clear_counts(struct adv761x_model *m)
{
    pthread_mutex_lock(&m->lock);
    memset(m->reads, 0, sizeof m->reads);
    memset(m->writes, 0, sizeof m->writes);
    pthread_mutex_unlock(&m->lock);
}

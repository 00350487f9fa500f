/* The TVP5150 model. */
#include "tvp5150.h"
#include "regchip.h"

#include <ksim/sim.h>

#include <stdlib.h>
#include <string.h>
#include <zlib.h>

/* Simulates the decoder as a register file on the I2C bus: regchip is given reg_read and reg_write
   to serve the driver's accesses. Writes to the patch-control pair open and close a download, and
   closing it decides whether the patch runs. Status and standard are not stored but worked out on
   each read from the input register, the connected pins and the patch state. The tvp5150_model_*
   functions let a test set that state and inspect it without bus traffic. */
#define R_INPUT 0x00
#define R_MISC 0x03
#define R_PATCH_A 0x21
#define R_PATCH_B 0x22
#define R_PATCH_C 0x23
#define R_PATCH_D 0x24
#define R_PATCH_DATA 0x7E
#define R_RESTART 0x7F
#define R_VERSION_HIGH 0x82
#define R_VERSION_LOW 0x83
#define R_STATUS 0x88
#define R_STANDARD 0x8C

#define STATUS_LOCKED 0x06

struct pin {
    int kind;
    uint8_t standard;
};

struct tvp5150_model {
    struct regchip chip;
    uint8_t regs[256];
    long writes[256];
    struct pin pins[2];
    uint8_t patch[TVP5150_MODEL_PATCH_SIZE];
    /* Goes on counting past the end of patch, so an oversized download fails the size check too. */
    uint32_t patch_bytes;
    int downloading;
    int running;
    long restarts;
    uint8_t dropped;
};

static int known(uint8_t reg)
{
    switch (reg) {
    case R_INPUT:
    case R_MISC:
    case R_PATCH_A ... R_PATCH_D:
    case R_PATCH_DATA:
    case R_RESTART:
    case R_VERSION_HIGH:
    case R_VERSION_LOW:
    case R_STATUS:
    case R_STANDARD:
        return 1;
    }
    return 0;
}

static int read_only(uint8_t reg)
{
    return reg == R_VERSION_HIGH || reg == R_VERSION_LOW || reg == R_STATUS || reg == R_STANDARD;
}

static int patch_valid(const struct tvp5150_model *m)
{
    const uint8_t *t = m->patch + TVP5150_MODEL_PATCH_SIZE - 4;
    /* The trailer is little-endian: bytes 78 56 34 12 give 0x12345678. The casts keep a high top
       byte out of int's sign bit. */
    uint32_t stored = t[0] | (uint32_t)t[1] << 8 | (uint32_t)t[2] << 16 | (uint32_t)t[3] << 24;

    /* Opening a download does not clear patch, so after a short one old bytes may remain; the
       count rules that out before the CRC of the first 6047 bytes is compared. */
    return m->patch_bytes == TVP5150_MODEL_PATCH_SIZE &&
           (uint32_t)crc32(0, m->patch, TVP5150_MODEL_PATCH_SIZE - 4) == stored;
}

/* What the decoder makes of its inputs: luma and chroma pins, -1 none. */
static void sources(const struct tvp5150_model *m, int *luma, int *chroma)
{
    switch (m->regs[R_INPUT]) {
    case 0:
    case 1:
        *luma = *chroma = m->regs[R_INPUT];
        break;
    default:
        *luma = 0;
        *chroma = 1;
        break;
    }
}

static uint8_t status(const struct tvp5150_model *m, uint8_t *standard)
{
    int luma, chroma;
    const struct pin *y, *c;

    *standard = 0;
    /* Both tests matter: tvp5150_model_set_patched can set running in the middle of a download. */
    if (!m->running || m->downloading)
        return 0;
    sources(m, &luma, &chroma);
    y = &m->pins[luma];
    c = &m->pins[chroma];
    if (luma == chroma) {
        /* composite decoding: sync from whatever the pin carries, colour only from composite */
        if (y->kind == TVP5150_PIN_NONE || y->kind == TVP5150_PIN_CHROMA)
            return 0;
        if (y->kind == TVP5150_PIN_COMPOSITE)
            *standard = y->standard;
        /* A luma signal locks here as well, with the standard left at 0. */
        return STATUS_LOCKED;
    }
    if (y->kind != TVP5150_PIN_LUMA && y->kind != TVP5150_PIN_COMPOSITE)
        return 0;
    /* In S-Video the standard comes from the chroma pin alone: composite on A with nothing on B
       locks but reports 0. */
    if (c->kind == TVP5150_PIN_CHROMA)
        *standard = c->standard;
    return STATUS_LOCKED;
}

static uint8_t reg_read(void *model, uint8_t reg)
{
    struct tvp5150_model *m = model;
    uint8_t standard;

    if (!known(reg) || reg == R_PATCH_DATA || reg == R_RESTART) {
        ksim_model_fault("TVP5150: read of register 0x%02x", reg);
        return 0xFF;
    }
    switch (reg) {
    case R_VERSION_HIGH:
        return m->running ? 0x04 : 0x03;
    case R_VERSION_LOW:
        return m->running ? 0x8C : 0x21;
    case R_STATUS:
        /* With dropped at 0x02, a locked 0x06 reads as 0x04. */
        return (uint8_t)(status(m, &standard) & ~m->dropped);
    case R_STANDARD:
        status(m, &standard);
        return standard;
    }
    return m->regs[reg];
}

static void reg_write(void *model, uint8_t reg, uint8_t value)
{
    struct tvp5150_model *m = model;

    if (!known(reg) || read_only(reg)) {
        ksim_model_fault("TVP5150: write 0x%02x to register 0x%02x", value, reg);
        return;
    }
    /* Counted before the value is checked, so an input above 2 or a patch byte outside a download
       still counts. */
    m->writes[reg]++;
    switch (reg) {
    case R_PATCH_DATA:
        if (!m->downloading) {
            ksim_model_fault("TVP5150: patch byte outside a download");
            return;
        }
        if (m->patch_bytes < TVP5150_MODEL_PATCH_SIZE)
            m->patch[m->patch_bytes] = value;
        m->patch_bytes++;
        return;
    case R_RESTART:
        m->restarts++;
        return;
    case R_INPUT:
        if (value > 2) {
            ksim_model_fault("TVP5150: input 0x%02x", value);
            return;
        }
        break;
    }
    m->regs[reg] = value;
    /* Checked after the store, so whichever register completes the pair triggers the change. A
       half-set pair such as 0x51, 0x00 changes nothing. */
    if (reg == R_PATCH_A || reg == R_PATCH_B) {
        int open = m->regs[R_PATCH_A] == 0x51 && m->regs[R_PATCH_B] == 0x50;
        int closed = m->regs[R_PATCH_A] == 0 && m->regs[R_PATCH_B] == 0;

        /* Repeating the open setting during a download must not reset the byte count. */
        if (open && !m->downloading) {
            m->downloading = 1;
            m->running = 0;
            m->patch_bytes = 0;
        } else if (closed && m->downloading) {
            m->downloading = 0;
            m->running = patch_valid(m);
        }
    }
}

struct tvp5150_model *tvp5150_model_new(struct ksim_i2c_bus *bus, uint8_t addr)
{
    struct tvp5150_model *m = calloc(1, sizeof *m);

    if (!m)
        abort();
    /* The rest starts at zero from calloc, which leaves both pins at TVP5150_PIN_NONE and the
       patch not running. */
    m->regs[R_PATCH_C] = 0xFF;
    m->regs[R_PATCH_D] = 0x04;
    if (regchip_attach(&m->chip, bus, addr, m, reg_read, reg_write))
        abort();
    return m;
}

void tvp5150_model_free(struct tvp5150_model *m)
{
    if (!m)
        return;
    /* The chip holds m as its callback argument, so it is detached before m is freed. */
    regchip_detach(&m->chip);
    free(m);
}

void tvp5150_model_connect(struct tvp5150_model *m, int pin, int kind, uint8_t standard)
{
    m->pins[pin & 1] = (struct pin){ kind, standard };
}

uint8_t tvp5150_model_decoding(const struct tvp5150_model *m)
{
    uint8_t standard;

    /* Both lock bits must survive the mask; dropping just one already gives 0. */
    if ((status(m, &standard) & ~m->dropped & STATUS_LOCKED) != STATUS_LOCKED)
        return 0;
    return standard;
}

uint8_t tvp5150_model_reg(struct tvp5150_model *m, uint8_t reg)
{
    /* The stored byte, not what the driver reads: version, status and standard are computed in
       reg_read and stay 0 here. */
    return m->regs[reg];
}

long tvp5150_model_writes(struct tvp5150_model *m, uint8_t reg)
{
    return m->writes[reg];
}

uint32_t tvp5150_model_patch_bytes(struct tvp5150_model *m)
{
    return m->patch_bytes;
}

int tvp5150_model_patch_running(struct tvp5150_model *m)
{
    return m->running;
}

long tvp5150_model_restarts(struct tvp5150_model *m)
{
    return m->restarts;
}

void tvp5150_model_set_patched(struct tvp5150_model *m, int on)
{
    m->running = on;
}

void tvp5150_model_drop_lock(struct tvp5150_model *m, uint8_t bits)
{
    m->dropped = bits;
}

/* ADV7611 and ADV7619 register access: register and field descriptors,
 * the bit-field operations over one-byte I2C transfers, the one-time chip
 * set-up and the chip-level operations. */
#include <linux/kernel.h>
#include <merlin/adv761x.h>
#include <merlin/adc.h>
#include <merlin/i2c.h>
#include <merlin/log.h>
#include <merlin/os.h>

/* Wait between the main reset and the next register access in ADV761X_common_init_hw. */
#define RESET_SETTLE_MS 10

/* ---- registers */

#define REG(sym, m, a, r, d) const struct ADV761X_reg sym = { .map = ADV761X_MAP_##m, .access = a, .reg = r, .def = d }
#define RO ADV761X_READ_ONLY
#define RW ADV761X_READ_WRITE
#define WO ADV761X_WRITE_ONLY

/* The last column serves twice: it is what a read returns when the I2C transfer fails, and what
   ADV761X_reset_reg writes. A wrong default therefore also spoils a read-modify-write whose read
   failed. */
REG(ADV761X_IO_REG_PRIM_MODE, IO, RW, 0x01, 0x06);
REG(ADV761X_IO_REG_02, IO, RW, 0x02, 0xF0);
REG(ADV761X_IO_REG_OP_FORMAT, IO, RW, 0x03, 0x00);
REG(ADV761X_IO_REG_POLARITY, IO, RW, 0x06, 0xA0);
REG(ADV761X_IO_REG_POWER, IO, RW, 0x0C, 0x62);
/* Holds both the video pins' bits 0x0E and the audio bit 0x10, so a change to one group has to
   preserve the other. */
REG(ADV761X_IO_REG_TRISTATE, IO, RW, 0x15, 0xBE);
REG(ADV761X_IO_REG_LLC_DLL, IO, RW, 0x19, 0x00);
REG(ADV761X_IO_REG_1B, IO, RW, 0x1B, 0x00);
REG(ADV761X_IO_REG_33, IO, RW, 0x33, 0x00);
REG(ADV761X_IO_REG_INTRQ, IO, RW, 0x40, 0x20);
REG(ADV761X_IO_REG_CS_DATA_RAW, IO, RW, 0x65, 0x00);
REG(ADV761X_IO_REG_CS_DATA_ST, IO, RW, 0x66, 0x00);
/* Marked write-only, which makes the field operations that test the access mode write the bits
   directly instead of merging them with a value read back. */
REG(ADV761X_IO_REG_CS_DATA_CLR, IO, WO, 0x67, 0x00);
REG(ADV761X_IO_REG_CS_DATA_MB1, IO, RW, 0x69, 0x00);
REG(ADV761X_IO_REG_SAMP_RT_ST, IO, RW, 0x84, 0x00);
REG(ADV761X_IO_REG_SAMP_RT_CLR, IO, WO, 0x85, 0x00);
REG(ADV761X_IO_REG_SAMP_RT_MB1, IO, RW, 0x87, 0x00);
REG(ADV761X_IO_REG_BF, IO, RW, 0xBF, 0x00);
REG(ADV761X_IO_REG_DPLL_SLAVE_ADDR, IO, RW, 0xF8, 0x00);
REG(ADV761X_IO_REG_HDMI_SLAVE_ADDR, IO, RW, 0xFB, 0x00);
REG(ADV761X_IO_REG_CP_SLAVE_ADDR, IO, RW, 0xFD, 0x00);
REG(ADV761X_IO_REG_MAIN_RESET, IO, WO, 0xFF, 0x00);

REG(ADV761X_HDMI_REG_02, HDMI, RW, 0x02, 0x00);
REG(ADV761X_HDMI_REG_03, HDMI, RW, 0x03, 0x18);
REG(ADV761X_HDMI_REG_STATUS, HDMI, RW, 0x05, 0x00);
REG(ADV761X_HDMI_REG_LOCK, HDMI, RO, 0x07, 0x00);
REG(ADV761X_HDMI_REG_FIELD0_HEIGHT_H, HDMI, RO, 0x09, 0x00);
REG(ADV761X_HDMI_REG_FIELD0_HEIGHT_L, HDMI, RO, 0x0A, 0x00);
REG(ADV761X_HDMI_REG_DEEP_COLOR, HDMI, RO, 0x0B, 0x00);
REG(ADV761X_HDMI_REG_AUDIO_DELAY, HDMI, RW, 0x0F, 0x1F);
REG(ADV761X_HDMI_REG_AUDIO_DETECT, HDMI, RW, 0x18, 0x00);
REG(ADV761X_HDMI_REG_MUTE, HDMI, RW, 0x1A, 0x80);
REG(ADV761X_HDMI_REG_DCFIFO, HDMI, RW, 0x1B, 0x18);
REG(ADV761X_HDMI_REG_CS_FORMAT, HDMI, RW, 0x36, 0x00);
REG(ADV761X_HDMI_REG_CS_FREQ, HDMI, RW, 0x39, 0x00);
REG(ADV761X_HDMI_REG_47, HDMI, RW, 0x47, 0x00);
REG(ADV761X_HDMI_REG_48, HDMI, RW, 0x48, 0x00);
REG(ADV761X_HDMI_REG_TMDSHIGH, HDMI, RO, 0x51, 0x00);
REG(ADV761X_HDMI_REG_TMDSLOW, HDMI, RO, 0x52, 0x00);
REG(ADV761X_HDMI_REG_COLORSPACE, HDMI, RO, 0x53, 0x00);
REG(ADV761X_HDMI_REG_57, HDMI, RW, 0x57, 0x00);
REG(ADV761X_HDMI_REG_58, HDMI, RW, 0x58, 0x00);
REG(ADV761X_HDMI_REG_6F, HDMI, RW, 0x6F, 0x00);
REG(ADV761X_HDMI_REG_DDC, HDMI, RW, 0x73, 0x00);
REG(ADV761X_HDMI_REG_CLOCK_TERM, HDMI, RW, 0x83, 0x03);
REG(ADV761X_HDMI_REG_85, HDMI, RW, 0x85, 0x00);
REG(ADV761X_HDMI_REG_87, HDMI, RW, 0x87, 0x00);
REG(ADV761X_HDMI_REG_EQ_DYN1_LF, HDMI, RW, 0x8D, 0x00);
REG(ADV761X_HDMI_REG_EQ_DYN1_HF, HDMI, RW, 0x8E, 0x00);
REG(ADV761X_HDMI_REG_9B, HDMI, RW, 0x9B, 0x00);

REG(ADV761X_CP_REG_6C, CP, RW, 0x6C, 0x10);
REG(ADV761X_CP_REG_FREE_RUN, CP, RW, 0xBA, 0x01);

REG(ADV7611_HDMI_REG_4C, HDMI, RW, 0x4C, 0x00);
REG(ADV7619_HDMI_REG_10, HDMI, RW, 0x10, 0x00);
REG(ADV7619_HDMI_REG_3D, HDMI, RW, 0x3D, 0x00);
REG(ADV7619_HDMI_REG_3E, HDMI, RW, 0x3E, 0x00);
REG(ADV7619_HDMI_REG_3F, HDMI, RW, 0x3F, 0x00);
REG(ADV7619_HDMI_REG_45, HDMI, RW, 0x45, 0x00);
REG(ADV7619_HDMI_REG_4E, HDMI, RW, 0x4E, 0x00);
REG(ADV7619_HDMI_REG_4F, HDMI, RW, 0x4F, 0x00);
REG(ADV7619_HDMI_REG_50, HDMI, RW, 0x50, 0x00);
REG(ADV7619_HDMI_REG_5A, HDMI, RW, 0x5A, 0x00);
REG(ADV7619_HDMI_REG_84, HDMI, RW, 0x84, 0x00);
REG(ADV7619_HDMI_REG_86, HDMI, RW, 0x86, 0x00);
REG(ADV7619_HDMI_REG_89, HDMI, RW, 0x89, 0x00);
REG(ADV7619_HDMI_REG_93, HDMI, RW, 0x93, 0x00);
REG(ADV7619_HDMI_REG_97, HDMI, RW, 0x97, 0x00);
REG(ADV7619_HDMI_REG_9C, HDMI, RW, 0x9C, 0x00);
REG(ADV7619_HDMI_REG_C0, HDMI, RW, 0xC0, 0x00);
/* The registers of the DPLL map need a map id; ADV7619_init gives it 0x31, while ADV7611_init
   leaves it 0. */
REG(ADV7619_DPLL_REG_C3, DPLL, RW, 0xC3, 0x00);
REG(ADV7619_DPLL_REG_CF, DPLL, RW, 0xCF, 0x00);
REG(ADV7619_DPLL_REG_DB, DPLL, RW, 0xDB, 0x00);

/* ---- fields */

#define FIELD(sym, r, m, s) const struct ADV761X_field ADV761X_##sym = { .reg = &r, .mask = m, .shift = s }

/* The mask is in register position. The shift is applied by ADV761X_read_bits and
   ADV761X_write_bits alone; the set and clear operations work from the mask. With a shift of 0,
   values are given and returned in register position even when the mask starts higher up. */
FIELD(MAIN_RESET, ADV761X_IO_REG_MAIN_RESET, 0x80, 0);
FIELD(POWER_DOWN, ADV761X_IO_REG_POWER, 0x20, 0);
/* A 7-bit I2C address sits in bits 7 to 1, hence the shift: 0x34 is stored as 0x68, and bit 0 is
   kept as it was. */
FIELD(HDMI_SLAVE_ADDR, ADV761X_IO_REG_HDMI_SLAVE_ADDR, 0xFE, 1);
FIELD(CP_SLAVE_ADDR, ADV761X_IO_REG_CP_SLAVE_ADDR, 0xFE, 1);
FIELD(DPLL_SLAVE_ADDR, ADV761X_IO_REG_DPLL_SLAVE_ADDR, 0xFE, 1);
FIELD(PRIM_MODE, ADV761X_IO_REG_PRIM_MODE, 0x0F, 0);
FIELD(RGB_OUT, ADV761X_IO_REG_02, 0x02, 0);
FIELD(ALT_GAMMA, ADV761X_IO_REG_02, 0x08, 0);
FIELD(OP_FORMAT_SEL, ADV761X_IO_REG_OP_FORMAT, 0xFF, 0);
FIELD(INVERTED_HS_POLARITY, ADV761X_IO_REG_POLARITY, 0x02, 0);
FIELD(INVERTED_VS_POLARITY, ADV761X_IO_REG_POLARITY, 0x04, 0);
FIELD(TRISTATE_VIDEO_PINS, ADV761X_IO_REG_TRISTATE, 0x0E, 1);
FIELD(LLC_DLL_PHASE, ADV761X_IO_REG_LLC_DLL, 0x1F, 0);
FIELD(LLC_DLL_DOUBLE_FREQ, ADV761X_IO_REG_LLC_DLL, 0x40, 0);
FIELD(LLC_DLL_ENABLE, ADV761X_IO_REG_LLC_DLL, 0x80, 0);
FIELD(LLC_DLL_MUX_ENABLE, ADV761X_IO_REG_33, 0x40, 0);
FIELD(CP_COMPLETE_BYPASS_IN_HDMI_MODE, ADV761X_IO_REG_BF, 0x01, 0);
FIELD(EN_BG_PORT_A, ADV761X_HDMI_REG_02, 0x01, 0);
FIELD(EN_BG_PORT_B, ADV761X_HDMI_REG_02, 0x02, 0);
FIELD(HDMI_CONTENT_ENCRYPTED, ADV761X_HDMI_REG_STATUS, 0x40, 0);
/* Two separate bits with no shift, so a full lock reads as 0xA0 and not as a small number. */
FIELD(FILTER_LOCKED, ADV761X_HDMI_REG_LOCK, 0xA0, 0);
/* Five high bits here and eight low bits in the next field: a height of 1080, 0x438, is split into
   0x04 and 0x38. */
FIELD(FIELD0_HEIGHT_12_8, ADV761X_HDMI_REG_FIELD0_HEIGHT_H, 0x1F, 0);
FIELD(FIELD0_HEIGHT_7_0, ADV761X_HDMI_REG_FIELD0_HEIGHT_L, 0xFF, 0);
/* The two top bits are brought down to 0 to 3: a register value of 0x80 reads as 2. */
FIELD(DEEP_COLOR_MODE, ADV761X_HDMI_REG_DEEP_COLOR, 0xC0, 6);
/* Bits 4 to 2, so the register's default of 0x18 reads as 6. */
FIELD(DCFIFO_CONTROL, ADV761X_HDMI_REG_DCFIFO, 0x1C, 2);
FIELD(QZERO_RGB_FULL, ADV761X_HDMI_REG_47, 0x02, 0);
FIELD(DIS_RING_OSCILATOR, ADV761X_HDMI_REG_48, 0x01, 0);
FIELD(DIS_CABLE_DET_RST, ADV761X_HDMI_REG_48, 0x40, 0);
FIELD(DIS_POWER_DNB, ADV761X_HDMI_REG_48, 0x80, 0);
FIELD(TMDSHIGH, ADV761X_HDMI_REG_TMDSHIGH, 0xFF, 0);
FIELD(TMDSLOW_FRAC, ADV761X_HDMI_REG_TMDSLOW, 0xFF, 0);
FIELD(HDMI_COLORSPACE, ADV761X_HDMI_REG_COLORSPACE, 0x0F, 0);
FIELD(DDC_POWER_DOWN, ADV761X_HDMI_REG_DDC, 0x01, 0);
FIELD(CLOCK_TERMA_DISABLE, ADV761X_HDMI_REG_CLOCK_TERM, 0x01, 0);
FIELD(CLOCK_TERMB_DISABLE, ADV761X_HDMI_REG_CLOCK_TERM, 0x02, 0);
FIELD(EQ_DYN1_LF, ADV761X_HDMI_REG_EQ_DYN1_LF, 0xFF, 0);
FIELD(EQ_DYN1_HF, ADV761X_HDMI_REG_EQ_DYN1_HF, 0xFF, 0);
FIELD(HDMI_FRUN_EN, ADV761X_CP_REG_FREE_RUN, 0x01, 0);

FIELD(MUTE_AUDIO, ADV761X_HDMI_REG_MUTE, 0x10, 0);
FIELD(AUDIO_MUTE_SPEED, ADV761X_HDMI_REG_AUDIO_DELAY, 0x1F, 0);
FIELD(AUDIO_DELAY_LINE_BYPASS, ADV761X_HDMI_REG_AUDIO_DELAY, 0x40, 0);
FIELD(MAN_AUDIO_DL_BYPASS, ADV761X_HDMI_REG_AUDIO_DELAY, 0x80, 0);
FIELD(AUDIO_CS_DATA_FREQ, ADV761X_HDMI_REG_CS_FREQ, 0x0F, 0);
/* One bit above bit 0 with no shift: ADV761X_read_bits gives 0 or 2 for it, ADV761X_read_bit gives
   0 or 1. */
FIELD(AUDIO_CS_FORMAT, ADV761X_HDMI_REG_CS_FORMAT, 0x02, 0);
FIELD(AUDIO_PCKT_DET, ADV761X_HDMI_REG_AUDIO_DETECT, 0x0F, 0);
FIELD(AUDIO_SAMPLE_PCKT_DET, ADV761X_HDMI_REG_AUDIO_DETECT, 0x01, 0);
/* The clear, status and MB1 fields use the same bit 0x08 in three registers; the clear register is
   the write-only one. */
FIELD(NEW_SAMP_RT_CLR, ADV761X_IO_REG_SAMP_RT_CLR, 0x08, 0);
FIELD(NEW_SAMP_RT_ST, ADV761X_IO_REG_SAMP_RT_ST, 0x08, 0);
FIELD(NEW_SAMP_RT_MB1, ADV761X_IO_REG_SAMP_RT_MB1, 0x08, 0);
FIELD(CS_DATA_VALID_CLR, ADV761X_IO_REG_CS_DATA_CLR, 0x80, 0);
FIELD(CS_DATA_VALID_ST, ADV761X_IO_REG_CS_DATA_ST, 0x80, 0);
FIELD(CS_DATA_VALID_RAW, ADV761X_IO_REG_CS_DATA_RAW, 0x80, 0);
FIELD(CS_DATA_VALID_MB1, ADV761X_IO_REG_CS_DATA_MB1, 0x80, 0);
FIELD(TRI_AUDIO, ADV761X_IO_REG_TRISTATE, 0x10, 0);
FIELD(INTRQ_OP_SEL, ADV761X_IO_REG_INTRQ, 0x03, 0);

/* ---- access */

static int write_reg(struct ADV761X *chip, const struct ADV761X_reg *reg, u8 value)
{
    /* Turns the transfer's result into 1 for success and 0 for failure. The write and set
       operations below pass this on, so callers must test for 0 and not for a negative code. */
    return i2c_write(chip->board, chip->map_ids[reg->map], reg->reg, &value, 1) < 0 ? 0 : 1;
}

/* Passes the descriptor's own default, so a failed read is indistinguishable from a register at
   its default. */
static u8 read_reg(struct ADV761X *chip, const struct ADV761X_reg *reg)
{
    return ADV761X_read_reg(chip, reg->map, reg->reg, reg->def);
}

u8 ADV761X_read_reg(struct ADV761X *chip, u32 map, u8 reg, u8 def)
{
    /* A transport that stops before the byte came leaves the default. */
    u8 value = def;

    /* The map number is checked before it indexes map_ids; an unknown map gives the default
       without a transfer. */
    if (map >= ADV761X_MAPS || i2c_read(chip->board, chip->map_ids[map], reg, &value, 1) < 0)
        return def;
    return value;
}

/* True when at least one bit of the mask is set. For a field of several bits that must all be set,
   compare the result of ADV761X_read_bits, as ADV761X_get_syncs does. */
int ADV761X_read_bit(struct ADV761X *chip, const struct ADV761X_field *field)
{
    return (read_reg(chip, field->reg) & field->mask) ? 1 : 0;
}

u8 ADV761X_read_bits(struct ADV761X *chip, const struct ADV761X_field *field)
{
    u8 v = read_reg(chip, field->reg);
    return field->mask == 0xFF ? v : (u8)((v & field->mask) >> field->shift);
}

/* Writes a field and keeps the rest of its register. Address 0x34 with mask 0xFE and shift 1
   becomes 0x68, which is merged with bit 0 of the value read. The read and the write are two
   transfers, so nothing else may change the register between them. */
int ADV761X_write_bits(struct ADV761X *chip, const struct ADV761X_field *field, u8 value)
{
    /* Bits that do not fit the field are cut off without an error: 0x12 for a field with mask 0x0F
       is written as 0x02. */
    u8 bits = (u8)(value << field->shift) & field->mask;

    if (field->mask == 0xFF)
        return write_reg(chip, field->reg, value);
    /* There is nothing to merge with in a write-only register, so the bits outside the field go
       out as 0. */
    if (field->reg->access == ADV761X_WRITE_ONLY)
        return write_reg(chip, field->reg, bits);
    /* If this read fails, the bits outside the field come from the register's default and replace
       what the chip held. */
    return write_reg(chip, field->reg, (u8)((read_reg(chip, field->reg) & ~field->mask) | bits));
}

/* Writes even when the bit is already set, unlike ADV761X_set_bits. */
int ADV761X_set_bit(struct ADV761X *chip, const struct ADV761X_field *field)
{
    if (field->reg->access == ADV761X_WRITE_ONLY)
        return write_reg(chip, field->reg, field->mask);
    return write_reg(chip, field->reg, read_reg(chip, field->reg) | field->mask);
}

int ADV761X_clear_bit(struct ADV761X *chip, const struct ADV761X_field *field)
{
    u8 v = read_reg(chip, field->reg);

    /* An already clear field needs no write and counts as success, so a return of 1 does not prove
       that a transfer was made. */
    if (!(v & field->mask))
        return 1;
    return write_reg(chip, field->reg, v & ~field->mask);
}

/* The write is left out when the whole mask is already set: 0xBE with mask 0x0E stays 0xBE. A
   full-width or write-only register is written without looking. */
int ADV761X_set_bits(struct ADV761X *chip, const struct ADV761X_field *field)
{
    u8 v;

    if (field->mask == 0xFF || field->reg->access == ADV761X_WRITE_ONLY)
        return write_reg(chip, field->reg, field->mask);
    v = read_reg(chip, field->reg);
    if ((v | field->mask) == v)
        return 1;
    return write_reg(chip, field->reg, v | field->mask);
}

int ADV761X_clear_bits(struct ADV761X *chip, const struct ADV761X_field *field)
{
    u8 v;

    /* a write-only register cannot be read back: its bits are cleared by
     * writing 0, as for a whole register */
    if (field->mask == 0xFF || field->reg->access == ADV761X_WRITE_ONLY)
        return write_reg(chip, field->reg, 0);
    v = read_reg(chip, field->reg);
    /* Nothing of the mask was set, so the register already holds the result. With 0xBE and mask
       0x0E the test fails and 0xB0 is written. */
    if ((v & ~field->mask) == v)
        return 1;
    return write_reg(chip, field->reg, v & ~field->mask);
}

int ADV761X_reset_reg(struct ADV761X *chip, const struct ADV761X_reg *reg)
{
    return write_reg(chip, reg, reg->def);
}

/* Writes whole registers in list order and goes on after a failed one; the results are not
   reported. */
void ADV761X_bulk_write(struct ADV761X *chip, const struct ADV761X_setting *list, u32 count)
{
    for (u32 i = 0; i < count; i++)
        write_reg(chip, list[i].reg, list[i].value);
}

/* ---- the chip object */

void ADV761X_init(struct ADV761X *chip, const struct ADV761X_desc *desc, struct board *board)
{
    /* Touches memory alone. The map ids are filled in by the chip-specific function that calls
       this, and the cleared flag makes the next ADV761X_init_hw run the set-up. */
    chip->chip = desc;
    chip->board = board;
    chip->hw_initialised = 0;
}

void ADV7611_init(struct ADV761X *chip, struct board *board)
{
    ADV761X_init(chip, &ADV7611_desc, board);
    /* The 7-bit addresses the transfers use. The HDMI and CP ones must equal those
       ADV7611_init_chip programs, or accesses to these maps go to an address the chip does not
       answer. */
    chip->map_ids[ADV761X_MAP_IO] = 0x4C;
    chip->map_ids[ADV761X_MAP_HDMI] = 0x34;
    chip->map_ids[ADV761X_MAP_CP] = 0x22;
    chip->map_ids[ADV761X_MAP_DPLL] = 0;
}

/* As for the ADV7611, but with a DPLL map, and with ids that do not overlap that chip's. */
void ADV7619_init(struct ADV761X *chip, struct board *board)
{
    ADV761X_init(chip, &ADV7619_desc, board);
    chip->map_ids[ADV761X_MAP_IO] = 0x4D;
    chip->map_ids[ADV761X_MAP_HDMI] = 0x35;
    chip->map_ids[ADV761X_MAP_CP] = 0x23;
    chip->map_ids[ADV761X_MAP_DPLL] = 0x31;
}

/* Runs the chip's set-up once until ADV761X_deinit_hw clears the flag. The flag is set afterwards
   whatever the individual writes gave, so a repeat needs the deinit first. */
void ADV761X_init_hw(struct ADV761X *chip)
{
    if (chip->hw_initialised)
        return;
    if (chip->chip && chip->chip->init_chip)
        chip->chip->init_chip(chip);
    chip->hw_initialised = 1;
}

/* No register is written here; it just lets the next ADV761X_init_hw reset and program the chip
   again. */
void ADV761X_deinit_hw(struct ADV761X *chip)
{
    chip->hw_initialised = 0;
}

/* The reset comes first because it would undo later settings, and the chip gets time to come back
   before the next access. Power-down is then lifted: from the default 0x62, clearing 0x20 writes
   0x42. */
void ADV761X_common_init_hw(struct ADV761X *chip)
{
    ADV761X_set_bit(chip, &ADV761X_MAIN_RESET);
    os_sleep(RESET_SETTLE_MS);
    ADV761X_clear_bit(chip, &ADV761X_POWER_DOWN);
}

/* Takes the 7-bit address; the field's shift puts it in place. It goes through the IO map, which
   is reachable before the other maps have an address. */
int ADV761X_set_hdmi_slave_addr(struct ADV761X *chip, u8 address)
{
    return ADV761X_write_bits(chip, &ADV761X_HDMI_SLAVE_ADDR, address);
}

int ADV761X_set_cp_slave_addr(struct ADV761X *chip, u8 address)
{
    return ADV761X_write_bits(chip, &ADV761X_CP_SLAVE_ADDR, address);
}

/* The addresses have to follow the reset. Until they are written, the HDMI and CP registers cannot
   be reached under the ids in map_ids. */
void ADV7611_init_chip(struct ADV761X *chip)
{
    ADV761X_common_init_hw(chip);
    ADV761X_set_hdmi_slave_addr(chip, 0x34);
    ADV761X_set_cp_slave_addr(chip, 0x22);
}

void ADV7619_init_chip(struct ADV761X *chip)
{
    ADV761X_common_init_hw(chip);
    ADV761X_set_hdmi_slave_addr(chip, 0x35);
    ADV761X_set_cp_slave_addr(chip, 0x23);
    /* The third map of this chip; the value must match the DPLL id set in ADV7619_init. */
    ADV761X_write_bits(chip, &ADV761X_DPLL_SLAVE_ADDR, 0x31);
}

const struct ADV761X_desc ADV7611_desc = {
    .name = "ADV7611",
    .init_chip = ADV7611_init_chip,
};

const struct ADV761X_desc ADV7619_desc = {
    .name = "ADV7619",
    .init_chip = ADV7619_init_chip,
};

/* ---- chip-level operations */

int ADV761X_get_syncs(struct ADV761X *chip)
{
    /* Both bits are required: a register that gives just 0x80 or 0x20 counts as no sync. */
    return ADV761X_read_bits(chip, &ADV761X_FILTER_LOCKED) == 0xA0;
}

/* Gives kHz from a frequency in MHz held as nine whole bits and seven fraction bits. For 148.5
   MHz, h is 74 and f is 0x40: 148 * 1000 + (64 * 1000 >> 7) = 148500. */
u32 ADV761X_get_tmds_freq(struct ADV761X *chip)
{
    u32 h = ADV761X_read_bits(chip, &ADV761X_TMDSHIGH);
    u32 f = ADV761X_read_bits(chip, &ADV761X_TMDSLOW_FRAC);

    /* The top bit of f is the lowest whole bit. Since 2 * h is even, the OR acts as an addition: h
       = 148 and f = 0x80 give 297000. */
    return (2 * h | f >> 7) * 1000 + ((f & 0x7F) * 1000 >> 7);
}

u32 ADV761X_get_input_colorspace(struct ADV761X *chip)
{
    /* The mask limits v to 0 to 15; 0 to 10 are mapped, and 11 to 15 reach the log line and the
       unknown result. */
    u32 v = ADV761X_read_bits(chip, &ADV761X_HDMI_COLORSPACE);

    switch (v) {
    case 0:
        return ADC_CS_RGB_LIMITED;
    case 1:
    case 10:
        return ADC_CS_RGB_FULL;
    case 2:
        return ADC_CS_YCBCR601_LIMITED;
    case 3:
        return ADC_CS_YCBCR709_LIMITED;
    case 4:
    case 6:
    case 8:
    case 9:
        return ADC_CS_YCBCR601_FULL;
    case 5:
    case 7:
        return ADC_CS_YCBCR709_FULL;
    }
    kslcom_log(3, "Unexpected HDMI colorspace %u\n", v);
    return ADC_CS_UNKNOWN;
}

/* The two directions differ in traffic: setting writes each time, clearing skips the write when
   the bit is already 0. */
static int set_field(struct ADV761X *chip, const struct ADV761X_field *field, int on)
{
    return on ? ADV761X_set_bit(chip, field) : ADV761X_clear_bit(chip, field);
}

int ADV761X_set_rgb_out(struct ADV761X *chip, int on)
{
    return set_field(chip, &ADV761X_RGB_OUT, on);
}

int ADV761X_set_alt_gamma(struct ADV761X *chip, int on)
{
    return set_field(chip, &ADV761X_ALT_GAMMA, on);
}

int ADV761X_cp_complete_bypass_in_hdmi_mode(struct ADV761X *chip, int on)
{
    return set_field(chip, &ADV761X_CP_COMPLETE_BYPASS_IN_HDMI_MODE, on);
}

/* Returns the wanted value in each case; failed register writes do not show in the result. */
u32 ADV761X_set_output_colorspace(struct ADV761X *chip, u32 wanted)
{
    /* For RGB output the input is not looked at and the alternate gamma bit stays as it was. */
    if (wanted == ADC_CS_RGB_FULL || wanted == ADC_CS_RGB_LIMITED) {
        ADV761X_set_rgb_out(chip, 1);
        return wanted;
    }
    /* For other outputs the gamma bit depends on what comes in: set for RGB and 601 input, cleared
       for 709 and for an unknown input. */
    switch (ADV761X_get_input_colorspace(chip)) {
    case ADC_CS_RGB_FULL:
    case ADC_CS_YCBCR601_FULL:
    case ADC_CS_YCBCR601_LIMITED:
    case ADC_CS_RGB_LIMITED:
        ADV761X_set_alt_gamma(chip, 1);
        break;
    default:
        ADV761X_set_alt_gamma(chip, 0);
    }
    ADV761X_set_rgb_out(chip, 0);
    return wanted;
}

/* The field disables the pins, so switching on means clearing it: 0xBE becomes 0xB0, and switching
   off brings back 0xBE. The audio bit 0x10 in the same register is kept. */
int ADV761X_enable_video_output(struct ADV761X *chip, int on)
{
    return on ? ADV761X_clear_bits(chip, &ADV761X_TRISTATE_VIDEO_PINS)
              : ADV761X_set_bits(chip, &ADV761X_TRISTATE_VIDEO_PINS);
}

/* Flags are only added, so the caller must hand in a record whose flag byte starts without them,
   and one long enough to hold index ADC_DVI_FLAGS. */
void ADV761X_update_timings(struct ADV761X *chip, u8 *record)
{
    u32 cs = ADV761X_get_input_colorspace(chip);

    /* Relies on the numbering of the ADC_CS values: the YCbCr ones must lie between these two with
       no RGB value among them. Renumbering them would break this test without a compile error. */
    if (cs >= ADC_CS_YCBCR709_FULL && cs <= ADC_CS_YCBCR601_LIMITED)
        record[ADC_DVI_FLAGS] |= ADC_DVI_YCBCR;
    if (ADV761X_read_bit(chip, &ADV761X_HDMI_CONTENT_ENCRYPTED))
        record[ADC_DVI_FLAGS] |= ADC_DVI_ENCRYPTED;
}

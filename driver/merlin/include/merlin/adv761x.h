/* The ADV7611 and ADV7619 HDMI receivers: the chip object with the I2C
 * device id of each register map, the constant register and field
 * descriptors every access goes through, the bit-field operations, the
 * one-time set-up and the chip-level operations the video front ends and
 * the HDMI audio codec build on. Callers hold the board's io lock.
 *
 * Writes and reads are one byte each through the board io (i2c_write,
 * i2c_read); the operations answer 1 for success and 0 when the I2C write
 * failed; a failed read yields the register's default value. */
#ifndef MERLIN_ADV761X_H
#define MERLIN_ADV761X_H

#include <merlin/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct board;
struct ADV761X;

/* Register maps, in the order of map_ids. */
#define ADV761X_MAP_IO 0
#define ADV761X_MAP_HDMI 1
#define ADV761X_MAP_CP 2
/* Each map answers under its own I2C device id, so this value picks a slot of map_ids and not an
   offset inside the chip. */
#define ADV761X_MAP_DPLL 3
/* Sizes map_ids, so a further map needs the next index and a larger count together. */
#define ADV761X_MAPS 4

#define ADV761X_READ_ONLY 0
#define ADV761X_READ_WRITE 1
#define ADV761X_WRITE_ONLY 2

/* One constant instance stands for each chip model. Code common to both models reaches the model's
   own set-up through the init_chip slot. */
struct ADV761X_desc {
    const char *name;
    void (*init_chip)(struct ADV761X *chip);
};

/* The member named chip is the model's descriptor, while parameters named chip elsewhere are this
   object. A dual-link input uses two of these objects, one for each receiver. */
struct ADV761X {
    const struct ADV761X_desc *chip;
    struct board *board;
    /* The state behind the once-only set-up: it lives in the object, so two receivers on one board
       are set up independently of each other. */
    u32 hw_initialised;
    /* Indexed by the map member of a register descriptor: a register with map 1 is reached through
       map_ids[1]. An id here has to agree with the address the chip answers to for that map, or
       accesses reach no device or the wrong one. */
    u8 map_ids[ADV761X_MAPS];
};

struct ADV761X_reg {
    /* Must stay below ADV761X_MAPS, because it indexes map_ids. */
    u32 map;
    u32 access;
    u8 reg;
    /* Since a failed read looks like an ordinary value, this byte decides what a dead bus looks
       like to callers. In a status register, a lock bit set here would report a signal that nobody
       has seen. */
    u8 def; /* read when a read fails; written by ADV761X_reset_reg */
};

/* mask 0xFF: the whole register */
struct ADV761X_field {
    /* Several fields can name the same register, so writing one whose mask is not 0xFF must carry
       the other bits over. */
    const struct ADV761X_reg *reg;
    u8 mask;
    u8 shift;
};

/* Names a register and not a field, so value is the complete byte and replaces every field in that
   register. */
struct ADV761X_setting {
    const struct ADV761X_reg *reg;
    u8 value;
};

extern const struct ADV761X_desc ADV7611_desc;
extern const struct ADV761X_desc ADV7619_desc;

/* ---- registers of both chips */
extern const struct ADV761X_reg ADV761X_IO_REG_PRIM_MODE;        /* 0x01 */
extern const struct ADV761X_reg ADV761X_IO_REG_02;
extern const struct ADV761X_reg ADV761X_IO_REG_OP_FORMAT;        /* 0x03 */
extern const struct ADV761X_reg ADV761X_IO_REG_POLARITY;         /* 0x06 */
extern const struct ADV761X_reg ADV761X_IO_REG_POWER;            /* 0x0C */
extern const struct ADV761X_reg ADV761X_IO_REG_TRISTATE;         /* 0x15 */
extern const struct ADV761X_reg ADV761X_IO_REG_LLC_DLL;          /* 0x19 */
extern const struct ADV761X_reg ADV761X_IO_REG_1B;
extern const struct ADV761X_reg ADV761X_IO_REG_33;
extern const struct ADV761X_reg ADV761X_IO_REG_INTRQ;            /* 0x40 */
extern const struct ADV761X_reg ADV761X_IO_REG_CS_DATA_RAW;      /* 0x65 */
extern const struct ADV761X_reg ADV761X_IO_REG_CS_DATA_ST;       /* 0x66 */
/* Being write-only, it has no content to read back, so the outcome of a clear is seen in the
   matching status register 0x66 instead. */
extern const struct ADV761X_reg ADV761X_IO_REG_CS_DATA_CLR;      /* 0x67, write-only */
extern const struct ADV761X_reg ADV761X_IO_REG_CS_DATA_MB1;      /* 0x69 */
extern const struct ADV761X_reg ADV761X_IO_REG_SAMP_RT_ST;       /* 0x84 */
extern const struct ADV761X_reg ADV761X_IO_REG_SAMP_RT_CLR;      /* 0x85, write-only */
extern const struct ADV761X_reg ADV761X_IO_REG_SAMP_RT_MB1;      /* 0x87 */
extern const struct ADV761X_reg ADV761X_IO_REG_BF;
extern const struct ADV761X_reg ADV761X_IO_REG_DPLL_SLAVE_ADDR;  /* 0xF8 */
extern const struct ADV761X_reg ADV761X_IO_REG_HDMI_SLAVE_ADDR;  /* 0xFB */
extern const struct ADV761X_reg ADV761X_IO_REG_CP_SLAVE_ADDR;    /* 0xFD */
extern const struct ADV761X_reg ADV761X_IO_REG_MAIN_RESET;       /* 0xFF, write-only */
/* The number alone does not identify a register: this one and ADV761X_IO_REG_02 are told apart by
   the map member, which selects another device id. */
extern const struct ADV761X_reg ADV761X_HDMI_REG_02;
extern const struct ADV761X_reg ADV761X_HDMI_REG_03;
extern const struct ADV761X_reg ADV761X_HDMI_REG_STATUS;         /* 0x05 */
extern const struct ADV761X_reg ADV761X_HDMI_REG_LOCK;           /* 0x07, read-only */
/* The height is wider than one byte and is split over this register and the next. For 1080 lines
   (0x438) the high part is 4 and the low part 0x38: 4 * 256 + 56 = 1080. As every access moves one
   byte, it takes two reads, which can straddle a change of the input. */
extern const struct ADV761X_reg ADV761X_HDMI_REG_FIELD0_HEIGHT_H; /* 0x09, read-only */
extern const struct ADV761X_reg ADV761X_HDMI_REG_FIELD0_HEIGHT_L; /* 0x0A, read-only */
extern const struct ADV761X_reg ADV761X_HDMI_REG_DEEP_COLOR;     /* 0x0B, read-only */
extern const struct ADV761X_reg ADV761X_HDMI_REG_AUDIO_DELAY;    /* 0x0F */
extern const struct ADV761X_reg ADV761X_HDMI_REG_AUDIO_DETECT;   /* 0x18 */
extern const struct ADV761X_reg ADV761X_HDMI_REG_MUTE;           /* 0x1A */
extern const struct ADV761X_reg ADV761X_HDMI_REG_DCFIFO;         /* 0x1B */
extern const struct ADV761X_reg ADV761X_HDMI_REG_CS_FORMAT;      /* 0x36 */
extern const struct ADV761X_reg ADV761X_HDMI_REG_CS_FREQ;        /* 0x39 */
extern const struct ADV761X_reg ADV761X_HDMI_REG_47;
extern const struct ADV761X_reg ADV761X_HDMI_REG_48;
extern const struct ADV761X_reg ADV761X_HDMI_REG_TMDSHIGH;       /* 0x51, read-only */
extern const struct ADV761X_reg ADV761X_HDMI_REG_TMDSLOW;        /* 0x52, read-only */
extern const struct ADV761X_reg ADV761X_HDMI_REG_COLORSPACE;     /* 0x53, read-only */
extern const struct ADV761X_reg ADV761X_HDMI_REG_57;
extern const struct ADV761X_reg ADV761X_HDMI_REG_58;
extern const struct ADV761X_reg ADV761X_HDMI_REG_6F;
extern const struct ADV761X_reg ADV761X_HDMI_REG_DDC;            /* 0x73 */
extern const struct ADV761X_reg ADV761X_HDMI_REG_CLOCK_TERM;     /* 0x83 */
extern const struct ADV761X_reg ADV761X_HDMI_REG_85;
extern const struct ADV761X_reg ADV761X_HDMI_REG_87;
extern const struct ADV761X_reg ADV761X_HDMI_REG_EQ_DYN1_LF;     /* 0x8D */
extern const struct ADV761X_reg ADV761X_HDMI_REG_EQ_DYN1_HF;     /* 0x8E */
extern const struct ADV761X_reg ADV761X_HDMI_REG_9B;
extern const struct ADV761X_reg ADV761X_CP_REG_6C;
extern const struct ADV761X_reg ADV761X_CP_REG_FREE_RUN;         /* 0xBA */

/* ---- chip-specific settings */
extern const struct ADV761X_reg ADV7611_HDMI_REG_4C;
/* The prefix is the only sign that a register belongs to one model. The descriptor type has no
   member for the chip, so the compiler accepts these with an ADV7611 object too. */
extern const struct ADV761X_reg ADV7619_HDMI_REG_10;
extern const struct ADV761X_reg ADV7619_HDMI_REG_3D;
extern const struct ADV761X_reg ADV7619_HDMI_REG_3E;
extern const struct ADV761X_reg ADV7619_HDMI_REG_3F;
extern const struct ADV761X_reg ADV7619_HDMI_REG_45;
extern const struct ADV761X_reg ADV7619_HDMI_REG_4E;
extern const struct ADV761X_reg ADV7619_HDMI_REG_4F;
extern const struct ADV761X_reg ADV7619_HDMI_REG_50;
extern const struct ADV761X_reg ADV7619_HDMI_REG_5A;
extern const struct ADV761X_reg ADV7619_HDMI_REG_84;
extern const struct ADV761X_reg ADV7619_HDMI_REG_86;
extern const struct ADV761X_reg ADV7619_HDMI_REG_89;
extern const struct ADV761X_reg ADV7619_HDMI_REG_93;
extern const struct ADV761X_reg ADV7619_HDMI_REG_97;
extern const struct ADV761X_reg ADV7619_HDMI_REG_9C;
extern const struct ADV761X_reg ADV7619_HDMI_REG_C0;
extern const struct ADV761X_reg ADV7619_DPLL_REG_C3;
extern const struct ADV761X_reg ADV7619_DPLL_REG_CF;
extern const struct ADV761X_reg ADV7619_DPLL_REG_DB;

/* ---- fields of the video front ends and the chip set-up */
extern const struct ADV761X_field ADV761X_MAIN_RESET;
extern const struct ADV761X_field ADV761X_POWER_DOWN;
/* The address fields lie in the IO map, so that map must be reachable before the others can be
   given their addresses. */
extern const struct ADV761X_field ADV761X_HDMI_SLAVE_ADDR;
extern const struct ADV761X_field ADV761X_CP_SLAVE_ADDR;
extern const struct ADV761X_field ADV761X_DPLL_SLAVE_ADDR;
extern const struct ADV761X_field ADV761X_PRIM_MODE;
extern const struct ADV761X_field ADV761X_RGB_OUT;
extern const struct ADV761X_field ADV761X_ALT_GAMMA;
extern const struct ADV761X_field ADV761X_OP_FORMAT_SEL;
extern const struct ADV761X_field ADV761X_INVERTED_HS_POLARITY;
extern const struct ADV761X_field ADV761X_INVERTED_VS_POLARITY;
extern const struct ADV761X_field ADV761X_TRISTATE_VIDEO_PINS;
extern const struct ADV761X_field ADV761X_LLC_DLL_PHASE;
extern const struct ADV761X_field ADV761X_LLC_DLL_DOUBLE_FREQ;
extern const struct ADV761X_field ADV761X_LLC_DLL_ENABLE;
extern const struct ADV761X_field ADV761X_LLC_DLL_MUX_ENABLE;
extern const struct ADV761X_field ADV761X_CP_COMPLETE_BYPASS_IN_HDMI_MODE;
extern const struct ADV761X_field ADV761X_EN_BG_PORT_A;
extern const struct ADV761X_field ADV761X_EN_BG_PORT_B;
extern const struct ADV761X_field ADV761X_HDMI_CONTENT_ENCRYPTED;
extern const struct ADV761X_field ADV761X_FILTER_LOCKED;
/* Counts the lines of one field, which matters for interlaced input: a 1080-line interlaced
   picture has fields of 540 lines, below the 720 that separate ADV7619_MODE_SD from the higher
   modes. */
extern const struct ADV761X_field ADV761X_FIELD0_HEIGHT_12_8;
extern const struct ADV761X_field ADV761X_FIELD0_HEIGHT_7_0;
/* Separates two ADV7619 output modes above 170 MHz: with deep colour the mode is ADV7619_MODE_HD,
   without it ADV7619_MODE_2PIXEL. A 297 MHz input without deep colour therefore leaves as two
   pixels per clock. */
extern const struct ADV761X_field ADV761X_DEEP_COLOR_MODE;
extern const struct ADV761X_field ADV761X_DCFIFO_CONTROL;
extern const struct ADV761X_field ADV761X_QZERO_RGB_FULL;
extern const struct ADV761X_field ADV761X_DIS_RING_OSCILATOR;
extern const struct ADV761X_field ADV761X_DIS_CABLE_DET_RST;
extern const struct ADV761X_field ADV761X_DIS_POWER_DNB;
extern const struct ADV761X_field ADV761X_TMDSHIGH;
extern const struct ADV761X_field ADV761X_TMDSLOW_FRAC;
extern const struct ADV761X_field ADV761X_HDMI_COLORSPACE;
extern const struct ADV761X_field ADV761X_DDC_POWER_DOWN;
extern const struct ADV761X_field ADV761X_CLOCK_TERMA_DISABLE;
extern const struct ADV761X_field ADV761X_CLOCK_TERMB_DISABLE;
extern const struct ADV761X_field ADV761X_EQ_DYN1_LF;
extern const struct ADV761X_field ADV761X_EQ_DYN1_HF;
extern const struct ADV761X_field ADV761X_HDMI_FRUN_EN;

/* ---- fields of the HDMI audio codec */
extern const struct ADV761X_field ADV761X_MUTE_AUDIO;
extern const struct ADV761X_field ADV761X_AUDIO_MUTE_SPEED;
extern const struct ADV761X_field ADV761X_AUDIO_DELAY_LINE_BYPASS;
extern const struct ADV761X_field ADV761X_MAN_AUDIO_DL_BYPASS;
extern const struct ADV761X_field ADV761X_AUDIO_CS_DATA_FREQ;
extern const struct ADV761X_field ADV761X_AUDIO_CS_FORMAT;
extern const struct ADV761X_field ADV761X_AUDIO_PCKT_DET;
extern const struct ADV761X_field ADV761X_AUDIO_SAMPLE_PCKT_DET;
extern const struct ADV761X_field ADV761X_NEW_SAMP_RT_CLR;
extern const struct ADV761X_field ADV761X_NEW_SAMP_RT_ST;
extern const struct ADV761X_field ADV761X_NEW_SAMP_RT_MB1;
extern const struct ADV761X_field ADV761X_CS_DATA_VALID_CLR;
extern const struct ADV761X_field ADV761X_CS_DATA_VALID_ST;
extern const struct ADV761X_field ADV761X_CS_DATA_VALID_RAW;
extern const struct ADV761X_field ADV761X_CS_DATA_VALID_MB1;
/* The audio codec and the video front ends both change output-pin enables, so each must leave the
   other's bits as they are. Holding the io lock across the read and the write keeps either from
   restoring a stale byte. */
extern const struct ADV761X_field ADV761X_TRI_AUDIO;
extern const struct ADV761X_field ADV761X_INTRQ_OP_SEL;

/* ---- the chip object */
void ADV761X_init(struct ADV761X *chip, const struct ADV761X_desc *desc, struct board *board);
/* Prepares the object only for its model. It has to precede ADV761X_init_hw, which needs the
   descriptor to find the set-up. */
void ADV7611_init(struct ADV761X *chip, struct board *board);
void ADV7619_init(struct ADV761X *chip, struct board *board);
/* The descriptor's set-up, once until ADV761X_deinit_hw. */
void ADV761X_init_hw(struct ADV761X *chip);
/* Call it when the chip may have lost its register contents; otherwise the next ADV761X_init_hw
   takes the set-up as done and leaves the chip unprogrammed. */
void ADV761X_deinit_hw(struct ADV761X *chip);
void ADV761X_common_init_hw(struct ADV761X *chip);
/* Has the signature of the init_chip slot. Going through ADV761X_init_hw instead of calling it
   directly keeps the once-only rule. */
void ADV7611_init_chip(struct ADV761X *chip);
void ADV7619_init_chip(struct ADV761X *chip);
/* Later accesses to the HDMI map depend on the new address, so a 0 answer means that map may not
   be reachable under it. Receivers sharing a bus need different addresses. */
int ADV761X_set_hdmi_slave_addr(struct ADV761X *chip, u8 address);
int ADV761X_set_cp_slave_addr(struct ADV761X *chip, u8 address);

/* ---- register and field access */
u8 ADV761X_read_reg(struct ADV761X *chip, u32 map, u8 reg, u8 def);
int ADV761X_read_bit(struct ADV761X *chip, const struct ADV761X_field *field);
u8 ADV761X_read_bits(struct ADV761X *chip, const struct ADV761X_field *field);
/* The answer covers the write alone. If the read that supplies the neighbouring bits fails, they
   come from the register's default and the result can still be 1. */
int ADV761X_write_bits(struct ADV761X *chip, const struct ADV761X_field *field, u8 value);
int ADV761X_set_bit(struct ADV761X *chip, const struct ADV761X_field *field);
int ADV761X_clear_bit(struct ADV761X *chip, const struct ADV761X_field *field);
int ADV761X_set_bits(struct ADV761X *chip, const struct ADV761X_field *field);
int ADV761X_clear_bits(struct ADV761X *chip, const struct ADV761X_field *field);
/* Works on the whole register, so all fields in it return to their defaults, not just the one the
   caller has in mind. */
int ADV761X_reset_reg(struct ADV761X *chip, const struct ADV761X_reg *reg);
/* count is the number of entries, not bytes. Nothing is returned, so a caller that must know
   whether a value arrived has to use the single operations. */
void ADV761X_bulk_write(struct ADV761X *chip, const struct ADV761X_setting *list, u32 count);

/* ---- chip-level operations */
int ADV761X_get_syncs(struct ADV761X *chip);
/* A value and not a success answer. In this unit the front ends' limits of 165 and 170 MHz are
   165000 and 170000. */
u32 ADV761X_get_tmds_freq(struct ADV761X *chip); /* kHz */
u32 ADV761X_get_input_colorspace(struct ADV761X *chip);
/* Has the shape of adc_colorspace_fn with the chip in place of the interface; wanted is one of the
   ADC_CS_* codes. */
u32 ADV761X_set_output_colorspace(struct ADV761X *chip, u32 wanted);
int ADV761X_set_rgb_out(struct ADV761X *chip, int on);
int ADV761X_set_alt_gamma(struct ADV761X *chip, int on);
/* Goes with the ADV7619 output mode: ADV7619_MODE_2PIXEL runs with the converter bypassed, so
   leaving that mode has to switch the bypass off again. */
int ADV761X_cp_complete_bypass_in_hdmi_mode(struct ADV761X *chip, int on);
int ADV761X_enable_video_output(struct ADV761X *chip, int on);
/* Adds the YCbCr and encrypted flags to a 22-byte DVI timing record. */
void ADV761X_update_timings(struct ADV761X *chip, u8 *record);

#ifdef __cplusplus
}
#endif

#endif

/* The device interface of the capture-card module as the frame-grabber SDK
 * and the module both see it: every ioctl code (magic 'V'), the records they
 * carry, the 260-byte property record with its value layouts, and the 52-byte
 * frame header of the extended grab, which is also the head of every frame
 * record of the SDK.
 *
 * Where a request has a 32-bit and a 64-bit form (they differ in the width
 * of an embedded user address), the plain name is the 64-bit form and the
 * name ending in _32 the other; the module accepts both from any caller.
 *
 * Some records hold a pointer or an unaligned field, so their C size is
 * larger than the record (the frame header is 56 bytes as a struct, 52 on
 * the wire): their codes carry the record length (the *_SIZE constants), and
 * they are copied by that length, never by sizeof.
 *
 * No libc: kernel builds take their types from linux/types.h, freestanding and
 * user-space builds from the compiler's stdint.h. The static assertions below
 * pin every code, size and offset in every build that includes this header. */
#ifndef KESTREL_IOCTL_H
#define KESTREL_IOCTL_H

#if defined(__KERNEL__)
#include <linux/types.h>
#else
#include <stdint.h>
#endif

#ifdef __cplusplus
extern "C" {
#define KESTREL_STATIC_ASSERT(cond, message) static_assert(cond, message)
#else
#define KESTREL_STATIC_ASSERT(cond, message) _Static_assert(cond, message)
#endif
#define KESTREL_OFFSET(type, field) __builtin_offsetof(type, field)

/* ---- Records ---------------------------------------------------------- */

/* A video mode: width or height 0 means no signal. The rate is in the
 * device's unit (the module's: millihertz). Also the KESTREL_IOC_VIDEOMODE
 * record. */
typedef struct CapkitMode {
    int32_t width;
    int32_t height;
    int32_t rate;
} CapkitMode;

typedef struct CapkitRect {
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
} CapkitRect;

/* One entry of the module's video-mode table (value type 20). The flags word
 * has bit 5 for interlaced modes and, in table entries, bit 0 for in use. */
typedef struct CapkitModeEntry {
    uint32_t frequency; /* vertical frequency in millihertz */
    uint16_t width;
    uint16_t h_timing[3];
    uint16_t height;
    uint16_t v_timing[3];
    uint32_t flags;
} CapkitModeEntry;

#define CAPKIT_MODE_ENTRY_IN_USE 0x01u
#define CAPKIT_MODE_ENTRY_INTERLACED 0x20u

/* Value of property 14 (value type 10): a table index and its entry. */
typedef struct CapkitModeSlot {
    uint32_t index;
    CapkitModeEntry entry;
} CapkitModeSlot;

/* Extended grab parameters, the value of property 9 (value type 9). */
typedef struct CapkitGrabParamsEx {
    uint32_t words[2];
    uint16_t values[12];
} CapkitGrabParamsEx;

/* The grab-parameter record of KESTREL_IOC_GETPARAMS and _SETPARAMS. The SDK
 * passes it between its caller and the node as bytes; the module reads the
 * fields. */
#define KESTREL_GP_HSHIFT 0x01u
#define KESTREL_GP_PHASE 0x02u
#define KESTREL_GP_GAINS_OFFSETS 0x04u
#define KESTREL_GP_VSHIFT 0x08u
#define KESTREL_GP_PLL 0x10u
#define KESTREL_GP_GRAB_FLAGS 0x20u

typedef union CapkitGrabParams {
    uint8_t bytes[32];
    struct {
        uint32_t flags;  /* which fields are user overrides (KESTREL_GP_*) */
        int32_t hshift;  /* from the mode's standard start */
        uint8_t phase;   /* 0 to 31 */
        uint8_t gain[3]; /* red, green, blue */
        uint8_t offset[3];
        uint8_t reserved;
        int32_t vshift;
        int32_t pll; /* line-length offset from the mode's total */
        uint32_t grab_flags;
        uint32_t grab_flags_mask;
    };
} CapkitGrabParams;

/* The PS/2 record of KESTREL_IOC_SENDPS2, passed on unchanged: two bytes for
 * the io, the count of data bytes that count (at most 64), the data. */
typedef struct CapkitPs2 {
    uint16_t code;
    uint16_t count;
    uint8_t data[64];
} CapkitPs2;

#define CAPKIT_PROPERTY_VALUE_SIZE 256
#define CAPKIT_PROPERTY_TEXT_MAX 255

/* The value of a property, laid out by the id's value type; every width in
 * host byte order from the first byte on. */
typedef union CapkitPropertyValue {
    uint8_t bytes[CAPKIT_PROPERTY_VALUE_SIZE];
    char text[CAPKIT_PROPERTY_VALUE_SIZE];
    uint8_t u8;
    uint16_t u16;
    int32_t i32;
    uint32_t u32;
    int32_t words[4];
    CapkitModeEntry mode_entry;
    CapkitModeSlot mode_slot;
    CapkitGrabParamsEx params_ex;
} CapkitPropertyValue;

/* One property: the record of KESTREL_IOC_GET_PROPERTY and _SET_PROPERTY. */
typedef struct CapkitProperty {
    uint32_t id;
    CapkitPropertyValue value;
} CapkitProperty;

/* Property ids the SDK reads itself; the module defines the rest. */
enum {
    CAPKIT_PROPERTY_PRODUCT_ID = 0,
    CAPKIT_PROPERTY_PRODUCT_TYPE = 1,
    CAPKIT_PROPERTY_GRAB_PARAMS_EX = 9,
    CAPKIT_PROPERTY_EDID_128 = 11,
    CAPKIT_PROPERTY_MODE_TABLE_ENTRY = 14,
    CAPKIT_PROPERTY_CURRENT_MODE = 15,
    CAPKIT_PROPERTY_PRODUCT_NAME = 18,
    CAPKIT_PROPERTY_CAPABILITIES = 27,
    CAPKIT_PROPERTY_TRANSFER_KIND = 29,
    CAPKIT_PROPERTY_GRABBER_NAME = 30,
    CAPKIT_PROPERTY_EDID_256 = 34,
    CAPKIT_PROPERTY_BOARD_DEVICE = 40,
    CAPKIT_PROPERTY_INPUT_NAME = 42,
    CAPKIT_PROPERTY_LAST = 44
};

/* The frame header: the head of every frame record the SDK hands out (the
 * backend's members follow it), laid out as the 64-bit KESTREL_IOC_GRABFRAME2
 * record (KestrelGrab2 below names its fields as the module does). */
#define CAPKIT_FRAME_HEADER_SIZE 52

typedef struct CapkitFrame {
    uint8_t *data;   /* first byte of the image */
    uint32_t size;   /* bytes available at data */
    uint32_t format; /* format word */
    CapkitRect crop; /* as requested; zeros = whole image */
    CapkitMode mode; /* written by the module */
    uint32_t length; /* bytes delivered; 0 = no image */
    int32_t status;  /* 0 = good */
} CapkitFrame;

/* KESTREL_IOC_GRABFRAME: the simple grab. */
typedef struct KestrelGrab {
    uint8_t *buffer;
    uint32_t buffer_size;
    uint32_t width; /* the output size with scaling format bits; the SDK leaves these 0 */
    uint32_t height;
    uint32_t format;
} KestrelGrab;

typedef struct KestrelGrab32 {
    uint32_t buffer; /* the caller's user address */
    uint32_t buffer_size;
    uint32_t width;
    uint32_t height;
    uint32_t format;
} KestrelGrab32;

/* KESTREL_IOC_GRABFRAME2: the grab with a crop rectangle; crop, the mode
 * fields, image_length and status come back. */
#define KESTREL_GRAB2_SIZE 52

typedef struct KestrelGrab2 {
    uint8_t *buffer;
    uint32_t buffer_size;
    uint32_t format;
    CapkitRect crop;
    uint32_t mode_width;
    uint32_t mode_height;
    uint32_t mode_vfreq; /* millihertz */
    uint32_t image_length;
    int32_t status;
} KestrelGrab2;

typedef struct KestrelGrab2_32 {
    uint32_t buffer;
    uint32_t buffer_size;
    uint32_t format;
    CapkitRect crop;
    uint32_t mode_width;
    uint32_t mode_height;
    uint32_t mode_vfreq;
    uint32_t image_length;
    int32_t status;
} KestrelGrab2_32;

/* KESTREL_IOC_GRABFRAME3: the extended grab, one layout for every caller.
 * Its 64-bit time stamp sits at byte 68, not on an 8-byte boundary, so it is
 * kept as two words (low word first; read and write it with memcpy). */
#define KESTREL_GRAB3_SIZE 84

typedef struct KestrelGrab3 {
    uint8_t *buffer;
    uint32_t buffer_size;
    uint32_t frame_width; /* the output frame; 0 = the picture's own size */
    uint32_t frame_height;
    uint32_t format;
    CapkitRect crop;  /* returned as applied */
    CapkitRect place; /* where the picture goes in the output frame */
    uint32_t mode_width;
    uint32_t mode_height;
    uint32_t mode_vfreq;
    uint32_t timestamp[2]; /* the SDK presets all ones */
    uint32_t image_length;
    int32_t status;
} KestrelGrab3;

/* The capture-parameter record of the front end (KESTREL_IOC_GET_VGAPARAMS,
 * _SET_VGAPARAMS, the head of the GRABFRAME_GP records), laid out by the
 * module. */
#define KESTREL_VGA_PARAMS_SIZE 199

typedef struct KestrelVgaParams {
    uint8_t bytes[KESTREL_VGA_PARAMS_SIZE];
} KestrelVgaParams;

/* KESTREL_IOC_GRABFRAME_GP: a grab with the caller's parameters, 32-bit
 * layout. */
typedef struct KestrelGrabGp {
    uint8_t vga_params[KESTREL_VGA_PARAMS_SIZE];
    uint8_t padding;
    uint32_t buffer_size;
    uint32_t image_length; /* out */
    int32_t result;        /* out */
    uint32_t reserved;
    uint32_t buffer;
} KestrelGrabGp;

/* KESTREL_IOC_GRABFRAME_GPX: the same, 64-bit layout, packed. */
typedef struct __attribute__((packed)) KestrelGrabGpx {
    uint8_t vga_params[KESTREL_VGA_PARAMS_SIZE];
    uint32_t buffer_size;
    uint32_t image_length;
    int32_t result;
    uint32_t reserved;
    uint64_t buffer;
} KestrelGrabGpx;

/* KESTREL_IOC_GET_ADC_RANGES: the front end's capability flags and its
 * parameter-range block. */
typedef struct KestrelAdcRanges {
    uint32_t flags;
    uint16_t ranges[14];
} KestrelAdcRanges;

/* KESTREL_IOC_GET_PROTOCOL_INFO: 10 bytes; the C record is padded. */
#define KESTREL_PROTOCOL_INFO_SIZE 10

typedef struct KestrelProtocolInfo {
    uint32_t flags;   /* 0x1 noise filter, 0x2 scaled by the card, 0x4 no re-detection between retries */
    uint32_t retries; /* transfer retries */
    uint8_t black_level;
    uint8_t white_level;
} KestrelProtocolInfo;

/* An audio format (KESTREL_IOC_AUDIO_START): the sample format code is the
 * ALSA format number + 1. */
typedef struct KestrelAudioFormat {
    uint32_t channels;
    uint32_t rate; /* Hz */
    uint32_t format;
} KestrelAudioFormat;

#define KESTREL_AUDIO_FORMATS_MAX 16

/* KESTREL_IOC_AUDIO_FORMATS: the formats the input offers. */
typedef struct KestrelAudioFormats {
    uint32_t count;
    KestrelAudioFormat formats[KESTREL_AUDIO_FORMATS_MAX];
} KestrelAudioFormats;

/* KESTREL_IOC_I2C: one transfer to a chip on the card. */
#define KESTREL_I2C_DATA_MAX 64

typedef struct KestrelI2c {
    uint8_t read;   /* non-zero: read, 0: write */
    uint8_t device; /* 7-bit address */
    uint8_t reg;
    uint8_t length; /* at most KESTREL_I2C_DATA_MAX */
    uint8_t data[KESTREL_I2C_DATA_MAX];
} KestrelI2c;

/* KESTREL_IOC_EEPROM_READ and _WRITE: a range of the EEPROM's user area and
 * the caller's buffer. The 64-bit address sits at byte 4, so it is kept as
 * two words (low word first). */
typedef struct KestrelEeprom {
    uint16_t address;
    uint16_t length;
    uint32_t buffer[2];
} KestrelEeprom;

typedef struct KestrelEeprom32 {
    uint16_t address;
    uint16_t length;
    uint32_t buffer;
} KestrelEeprom32;

/* KESTREL_IOC_EEPROM_ACCESS: an operation on the whole EEPROM; address and
 * length come back as clamped to it. */
enum {
    KESTREL_EEPROM_OP_READ = 0,
    KESTREL_EEPROM_OP_WRITE = 1,
    KESTREL_EEPROM_OP_INSERT = 2, /* the bytes from address on move up by length */
    KESTREL_EEPROM_OP_DELETE = 3  /* the bytes after the range move down; 0xFF fills the end */
};
#define KESTREL_EEPROM_ACCESS_MAX 256

typedef struct KestrelEepromAccess {
    uint32_t address;
    uint32_t length;
    uint32_t operation;
    uint8_t data[KESTREL_EEPROM_ACCESS_MAX];
} KestrelEepromAccess;

/* KESTREL_IOC_BAR_ACCESS: one register of a PCI BAR, written first when
 * write is non-zero, then read back into value. */
typedef struct KestrelBarAccess {
    uint32_t bar;
    uint32_t write;
    uint32_t offset; /* bytes */
    uint32_t width;  /* 1, 2 or 4 bytes */
    uint32_t value;
} KestrelBarAccess;

/* KESTREL_IOC_GET_*_GRABBER_NAME: an index in, the node name out. */
typedef union KestrelGrabberName {
    uint32_t index;
    char name[32];
} KestrelGrabberName;

/* KESTREL_IOC_GET_SN: the serial number, NUL-terminated. */
typedef struct KestrelSerial {
    char text[32];
} KestrelSerial;

/* KESTREL_IOC_UPGRADE_PROGRESS: how far a flash upgrade is. */
typedef struct KestrelUpgradeProgress {
    uint32_t status;  /* the board status word */
    uint32_t written; /* bytes */
    uint32_t total;
} KestrelUpgradeProgress;

/* ---- ioctl codes (the asm-generic encoding) --------------------------- */

#define KESTREL_IOC_MAGIC 'V'
#define KESTREL_IOC_DIR_NONE 0u
#define KESTREL_IOC_DIR_WRITE 1u /* user to kernel */
#define KESTREL_IOC_DIR_READ 2u  /* kernel to user */
#define KESTREL_IOC_CODE(dir, nr, size) \
    ((uint32_t)(((uint32_t)(dir) << 30) | ((uint32_t)(size) << 16) | \
                ((uint32_t)KESTREL_IOC_MAGIC << 8) | (uint32_t)(nr)))
#define KESTREL_IOC_N(nr) KESTREL_IOC_CODE(KESTREL_IOC_DIR_NONE, nr, 0)
#define KESTREL_IOC_R(nr, size) KESTREL_IOC_CODE(KESTREL_IOC_DIR_READ, nr, size)
#define KESTREL_IOC_W(nr, size) KESTREL_IOC_CODE(KESTREL_IOC_DIR_WRITE, nr, size)
#define KESTREL_IOC_WR(nr, size) \
    KESTREL_IOC_CODE(KESTREL_IOC_DIR_READ | KESTREL_IOC_DIR_WRITE, nr, size)
#define KESTREL_IOC_SIZE(code) (((uint32_t)(code) >> 16) & 0x3FFFu)
#define KESTREL_IOC_DIR(code) ((uint32_t)(code) >> 30)
#define KESTREL_IOC_NR(code) ((uint32_t)(code) & 0xFFu)

#define KESTREL_IOC_GETPARAMS KESTREL_IOC_R(6, sizeof(CapkitGrabParams))
#define KESTREL_IOC_GET_SN KESTREL_IOC_R(7, sizeof(KestrelSerial))
#define KESTREL_IOC_SETPARAMS KESTREL_IOC_W(8, sizeof(CapkitGrabParams))
#define KESTREL_IOC_VIDEOMODE KESTREL_IOC_R(9, sizeof(CapkitMode))
#define KESTREL_IOC_GRABFRAME_32 KESTREL_IOC_WR(10, sizeof(KestrelGrab32))
#define KESTREL_IOC_GRABFRAME KESTREL_IOC_WR(10, sizeof(KestrelGrab))
#define KESTREL_IOC_EEPROM_READ_32 KESTREL_IOC_WR(12, sizeof(KestrelEeprom32))
#define KESTREL_IOC_EEPROM_READ KESTREL_IOC_WR(12, sizeof(KestrelEeprom))
#define KESTREL_IOC_EEPROM_WRITE_32 KESTREL_IOC_WR(13, sizeof(KestrelEeprom32))
#define KESTREL_IOC_EEPROM_WRITE KESTREL_IOC_WR(13, sizeof(KestrelEeprom))
#define KESTREL_IOC_SENDPS2 KESTREL_IOC_W(16, sizeof(CapkitPs2))
#define KESTREL_IOC_I2C KESTREL_IOC_WR(17, sizeof(KestrelI2c))
#define KESTREL_IOC_GET_PROPERTY KESTREL_IOC_WR(18, sizeof(CapkitProperty))
#define KESTREL_IOC_SET_PROPERTY KESTREL_IOC_W(19, sizeof(CapkitProperty))
#define KESTREL_IOC_GRABFRAME2_32 KESTREL_IOC_WR(20, sizeof(KestrelGrab2_32))
#define KESTREL_IOC_GRABFRAME2 KESTREL_IOC_WR(20, KESTREL_GRAB2_SIZE)
#define KESTREL_IOC_EEPROM_ACCESS KESTREL_IOC_WR(23, sizeof(KestrelEepromAccess))
#define KESTREL_IOC_BAR_ACCESS KESTREL_IOC_WR(24, sizeof(KestrelBarAccess))
#define KESTREL_IOC_GRABFRAME3 KESTREL_IOC_WR(25, KESTREL_GRAB3_SIZE)
#define KESTREL_IOC_GRABFRAME_GP KESTREL_IOC_WR(26, sizeof(KestrelGrabGp))
#define KESTREL_IOC_GRABFRAME_GPX KESTREL_IOC_WR(26, sizeof(KestrelGrabGpx))
#define KESTREL_IOC_GET_VGAPARAMS KESTREL_IOC_R(27, KESTREL_VGA_PARAMS_SIZE)
#define KESTREL_IOC_SET_VGAPARAMS KESTREL_IOC_W(28, KESTREL_VGA_PARAMS_SIZE)
#define KESTREL_IOC_GET_RGBCALIB KESTREL_IOC_R(29, sizeof(uint32_t))
#define KESTREL_IOC_SET_RGBCALIB KESTREL_IOC_W(30, sizeof(uint32_t))
#define KESTREL_IOC_AUDIO_START KESTREL_IOC_W(32, sizeof(KestrelAudioFormat))
#define KESTREL_IOC_AUDIO_STOP KESTREL_IOC_N(33)
#define KESTREL_IOC_AUDIO_RESET KESTREL_IOC_N(34)
#define KESTREL_IOC_GET_ADC_RANGES KESTREL_IOC_R(35, sizeof(KestrelAdcRanges))
#define KESTREL_IOC_GET_PROTOCOL_INFO KESTREL_IOC_R(36, KESTREL_PROTOCOL_INFO_SIZE)
#define KESTREL_IOC_AUDIO_FORMATS KESTREL_IOC_R(37, sizeof(KestrelAudioFormats))
#define KESTREL_IOC_GET_AUDIO_GRABBER_NAME KESTREL_IOC_WR(38, sizeof(KestrelGrabberName))
#define KESTREL_IOC_GET_VIDEO_GRABBER_NAME KESTREL_IOC_WR(39, sizeof(KestrelGrabberName))
#define KESTREL_IOC_GET_AUDIO_GRABBER_COUNT KESTREL_IOC_R(40, sizeof(uint32_t))
#define KESTREL_IOC_GET_VIDEO_GRABBER_COUNT KESTREL_IOC_R(41, sizeof(uint32_t))
#define KESTREL_IOC_GET_BOARD_STATUS KESTREL_IOC_R(42, sizeof(uint32_t))
#define KESTREL_IOC_UPGRADE_START KESTREL_IOC_R(43, sizeof(uint32_t))
#define KESTREL_IOC_UPGRADE_PROGRESS KESTREL_IOC_R(44, sizeof(KestrelUpgradeProgress))

/* ---- Layout checks ---------------------------------------------------- */

KESTREL_STATIC_ASSERT(sizeof(void *) == 8, "the records carry 64-bit pointers");

KESTREL_STATIC_ASSERT(sizeof(CapkitMode) == 12, "mode record");
KESTREL_STATIC_ASSERT(sizeof(CapkitRect) == 16, "rectangle");
KESTREL_STATIC_ASSERT(sizeof(CapkitModeEntry) == 24, "mode-table entry");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(CapkitModeEntry, height) == 12, "mode-table entry");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(CapkitModeEntry, flags) == 20, "mode-table entry");
KESTREL_STATIC_ASSERT(sizeof(CapkitModeSlot) == 28, "property 14 value");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(CapkitModeSlot, entry) == 4, "property 14 value");
KESTREL_STATIC_ASSERT(sizeof(CapkitGrabParamsEx) == 32, "property 9 value");

KESTREL_STATIC_ASSERT(sizeof(CapkitGrabParams) == 32, "grab parameters");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(CapkitGrabParams, hshift) == 4, "grab parameters");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(CapkitGrabParams, phase) == 8, "grab parameters");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(CapkitGrabParams, gain) == 9, "grab parameters");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(CapkitGrabParams, offset) == 12, "grab parameters");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(CapkitGrabParams, vshift) == 16, "grab parameters");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(CapkitGrabParams, pll) == 20, "grab parameters");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(CapkitGrabParams, grab_flags) == 24, "grab parameters");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(CapkitGrabParams, grab_flags_mask) == 28, "grab parameters");

KESTREL_STATIC_ASSERT(sizeof(CapkitPs2) == 68, "PS/2 record");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(CapkitPs2, count) == 2, "PS/2 record");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(CapkitPs2, data) == 4, "PS/2 record");

KESTREL_STATIC_ASSERT(sizeof(CapkitPropertyValue) == 256, "property value");
KESTREL_STATIC_ASSERT(sizeof(CapkitProperty) == 260, "property record");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(CapkitProperty, value) == 4, "property record");

KESTREL_STATIC_ASSERT(KESTREL_OFFSET(CapkitFrame, data) == 0, "frame header");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(CapkitFrame, size) == 8, "frame header");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(CapkitFrame, format) == 12, "frame header");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(CapkitFrame, crop) == 16, "frame header");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(CapkitFrame, mode) == 32, "frame header");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(CapkitFrame, length) == 44, "frame header");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(CapkitFrame, status) == 48, "frame header");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(CapkitFrame, status) + 4 == CAPKIT_FRAME_HEADER_SIZE,
                      "frame header");
KESTREL_STATIC_ASSERT(sizeof(CapkitFrame) == 56, "the frame header is padded as a struct");

KESTREL_STATIC_ASSERT(sizeof(KestrelGrab) == 24, "simple grab record");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(KestrelGrab, buffer_size) == 8, "simple grab record");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(KestrelGrab, format) == 20, "simple grab record");
KESTREL_STATIC_ASSERT(sizeof(KestrelGrab32) == 20, "simple grab record, 32-bit");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(KestrelGrab32, format) == 16, "simple grab record, 32-bit");

/* The 64-bit GRABFRAME2 record is the SDK's frame header. */
KESTREL_STATIC_ASSERT(KESTREL_GRAB2_SIZE == CAPKIT_FRAME_HEADER_SIZE, "grab2 record");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(KestrelGrab2, buffer_size) == KESTREL_OFFSET(CapkitFrame, size),
                      "grab2 record");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(KestrelGrab2, format) == KESTREL_OFFSET(CapkitFrame, format),
                      "grab2 record");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(KestrelGrab2, crop) == KESTREL_OFFSET(CapkitFrame, crop), "grab2 record");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(KestrelGrab2, mode_width) == KESTREL_OFFSET(CapkitFrame, mode),
                      "grab2 record");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(KestrelGrab2, image_length) == KESTREL_OFFSET(CapkitFrame, length),
                      "grab2 record");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(KestrelGrab2, status) == KESTREL_OFFSET(CapkitFrame, status),
                      "grab2 record");
KESTREL_STATIC_ASSERT(sizeof(KestrelGrab2_32) == 48, "grab2 record, 32-bit");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(KestrelGrab2_32, crop) == 12, "grab2 record, 32-bit");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(KestrelGrab2_32, status) == 44, "grab2 record, 32-bit");

KESTREL_STATIC_ASSERT(KESTREL_OFFSET(KestrelGrab3, buffer_size) == 8, "grab3 record");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(KestrelGrab3, frame_width) == 12, "grab3 record");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(KestrelGrab3, frame_height) == 16, "grab3 record");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(KestrelGrab3, format) == 20, "grab3 record");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(KestrelGrab3, crop) == 24, "grab3 record");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(KestrelGrab3, place) == 40, "grab3 record");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(KestrelGrab3, mode_width) == 56, "grab3 record");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(KestrelGrab3, mode_vfreq) == 64, "grab3 record");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(KestrelGrab3, timestamp) == 68, "grab3 record");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(KestrelGrab3, image_length) == 76, "grab3 record");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(KestrelGrab3, status) == 80, "grab3 record");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(KestrelGrab3, status) + 4 == KESTREL_GRAB3_SIZE, "grab3 record");

KESTREL_STATIC_ASSERT(sizeof(KestrelVgaParams) == KESTREL_VGA_PARAMS_SIZE, "capture parameters");
KESTREL_STATIC_ASSERT(sizeof(KestrelGrabGp) == 220, "grab with parameters, 32-bit");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(KestrelGrabGp, buffer_size) == 200, "grab with parameters, 32-bit");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(KestrelGrabGp, image_length) == 204, "grab with parameters, 32-bit");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(KestrelGrabGp, result) == 208, "grab with parameters, 32-bit");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(KestrelGrabGp, buffer) == 216, "grab with parameters, 32-bit");
KESTREL_STATIC_ASSERT(sizeof(KestrelGrabGpx) == 223, "grab with parameters, 64-bit");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(KestrelGrabGpx, buffer_size) == 199, "grab with parameters, 64-bit");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(KestrelGrabGpx, image_length) == 203, "grab with parameters, 64-bit");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(KestrelGrabGpx, result) == 207, "grab with parameters, 64-bit");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(KestrelGrabGpx, reserved) == 211, "grab with parameters, 64-bit");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(KestrelGrabGpx, buffer) == 215, "grab with parameters, 64-bit");

KESTREL_STATIC_ASSERT(sizeof(KestrelAdcRanges) == 32, "ADC ranges");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(KestrelProtocolInfo, white_level) + 1 == KESTREL_PROTOCOL_INFO_SIZE,
                      "protocol information");
KESTREL_STATIC_ASSERT(sizeof(KestrelAudioFormat) == 12, "audio format");
KESTREL_STATIC_ASSERT(sizeof(KestrelAudioFormats) == 196, "audio formats");
KESTREL_STATIC_ASSERT(sizeof(KestrelI2c) == 68, "I2C request");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(KestrelI2c, data) == 4, "I2C request");
KESTREL_STATIC_ASSERT(sizeof(KestrelEeprom) == 12, "EEPROM record");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(KestrelEeprom, buffer) == 4, "EEPROM record");
KESTREL_STATIC_ASSERT(sizeof(KestrelEeprom32) == 8, "EEPROM record, 32-bit");
KESTREL_STATIC_ASSERT(sizeof(KestrelEepromAccess) == 268, "EEPROM access");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(KestrelEepromAccess, data) == 12, "EEPROM access");
KESTREL_STATIC_ASSERT(sizeof(KestrelBarAccess) == 20, "BAR access");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(KestrelBarAccess, value) == 16, "BAR access");
KESTREL_STATIC_ASSERT(sizeof(KestrelGrabberName) == 32, "grabber name record");
KESTREL_STATIC_ASSERT(sizeof(KestrelSerial) == 32, "serial record");
KESTREL_STATIC_ASSERT(sizeof(KestrelUpgradeProgress) == 12, "upgrade progress");

KESTREL_STATIC_ASSERT(KESTREL_IOC_GETPARAMS == 0x80205606u, "ioctl code");
KESTREL_STATIC_ASSERT(KESTREL_IOC_GET_SN == 0x80205607u, "ioctl code");
KESTREL_STATIC_ASSERT(KESTREL_IOC_SETPARAMS == 0x40205608u, "ioctl code");
KESTREL_STATIC_ASSERT(KESTREL_IOC_VIDEOMODE == 0x800C5609u, "ioctl code");
KESTREL_STATIC_ASSERT(KESTREL_IOC_GRABFRAME_32 == 0xC014560Au, "ioctl code");
KESTREL_STATIC_ASSERT(KESTREL_IOC_GRABFRAME == 0xC018560Au, "ioctl code");
KESTREL_STATIC_ASSERT(KESTREL_IOC_EEPROM_READ_32 == 0xC008560Cu, "ioctl code");
KESTREL_STATIC_ASSERT(KESTREL_IOC_EEPROM_READ == 0xC00C560Cu, "ioctl code");
KESTREL_STATIC_ASSERT(KESTREL_IOC_EEPROM_WRITE_32 == 0xC008560Du, "ioctl code");
KESTREL_STATIC_ASSERT(KESTREL_IOC_EEPROM_WRITE == 0xC00C560Du, "ioctl code");
KESTREL_STATIC_ASSERT(KESTREL_IOC_SENDPS2 == 0x40445610u, "ioctl code");
KESTREL_STATIC_ASSERT(KESTREL_IOC_I2C == 0xC0445611u, "ioctl code");
KESTREL_STATIC_ASSERT(KESTREL_IOC_GET_PROPERTY == 0xC1045612u, "ioctl code");
KESTREL_STATIC_ASSERT(KESTREL_IOC_SET_PROPERTY == 0x41045613u, "ioctl code");
KESTREL_STATIC_ASSERT(KESTREL_IOC_GRABFRAME2_32 == 0xC0305614u, "ioctl code");
KESTREL_STATIC_ASSERT(KESTREL_IOC_GRABFRAME2 == 0xC0345614u, "ioctl code");
KESTREL_STATIC_ASSERT(KESTREL_IOC_EEPROM_ACCESS == 0xC10C5617u, "ioctl code");
KESTREL_STATIC_ASSERT(KESTREL_IOC_BAR_ACCESS == 0xC0145618u, "ioctl code");
KESTREL_STATIC_ASSERT(KESTREL_IOC_GRABFRAME3 == 0xC0545619u, "ioctl code");
KESTREL_STATIC_ASSERT(KESTREL_IOC_GRABFRAME_GP == 0xC0DC561Au, "ioctl code");
KESTREL_STATIC_ASSERT(KESTREL_IOC_GRABFRAME_GPX == 0xC0DF561Au, "ioctl code");
KESTREL_STATIC_ASSERT(KESTREL_IOC_GET_VGAPARAMS == 0x80C7561Bu, "ioctl code");
KESTREL_STATIC_ASSERT(KESTREL_IOC_SET_VGAPARAMS == 0x40C7561Cu, "ioctl code");
KESTREL_STATIC_ASSERT(KESTREL_IOC_GET_RGBCALIB == 0x8004561Du, "ioctl code");
KESTREL_STATIC_ASSERT(KESTREL_IOC_SET_RGBCALIB == 0x4004561Eu, "ioctl code");
KESTREL_STATIC_ASSERT(KESTREL_IOC_AUDIO_START == 0x400C5620u, "ioctl code");
KESTREL_STATIC_ASSERT(KESTREL_IOC_AUDIO_STOP == 0x00005621u, "ioctl code");
KESTREL_STATIC_ASSERT(KESTREL_IOC_AUDIO_RESET == 0x00005622u, "ioctl code");
KESTREL_STATIC_ASSERT(KESTREL_IOC_GET_ADC_RANGES == 0x80205623u, "ioctl code");
KESTREL_STATIC_ASSERT(KESTREL_IOC_GET_PROTOCOL_INFO == 0x800A5624u, "ioctl code");
KESTREL_STATIC_ASSERT(KESTREL_IOC_AUDIO_FORMATS == 0x80C45625u, "ioctl code");
KESTREL_STATIC_ASSERT(KESTREL_IOC_GET_AUDIO_GRABBER_NAME == 0xC0205626u, "ioctl code");
KESTREL_STATIC_ASSERT(KESTREL_IOC_GET_VIDEO_GRABBER_NAME == 0xC0205627u, "ioctl code");
KESTREL_STATIC_ASSERT(KESTREL_IOC_GET_AUDIO_GRABBER_COUNT == 0x80045628u, "ioctl code");
KESTREL_STATIC_ASSERT(KESTREL_IOC_GET_VIDEO_GRABBER_COUNT == 0x80045629u, "ioctl code");
KESTREL_STATIC_ASSERT(KESTREL_IOC_GET_BOARD_STATUS == 0x8004562Au, "ioctl code");
KESTREL_STATIC_ASSERT(KESTREL_IOC_UPGRADE_START == 0x8004562Bu, "ioctl code");
KESTREL_STATIC_ASSERT(KESTREL_IOC_UPGRADE_PROGRESS == 0x800C562Cu, "ioctl code");

#ifdef __cplusplus
}
#endif

#endif /* KESTREL_IOCTL_H */

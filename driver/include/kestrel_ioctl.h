/* The device interface of the capture-card module as the frame-grabber SDK
 * and the module both see it: the ioctl codes (magic 'V'), the records they
 * carry, the 260-byte property record with its value layouts, and the 52-byte
 * frame header of the extended grab, which is also the head of every frame
 * record of the SDK.
 *
 * No libc: kernel builds take their types from linux/types.h, freestanding and
 * user-space builds from the compiler's stdint.h. The static assertions below
 * pin codes, sizes and offsets in every build that includes this header. */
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
 * device's unit. Also the KESTREL_IOC_VIDEOMODE record. */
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

/* The grab-parameter record of KESTREL_IOC_GETPARAMS and _SETPARAMS; the SDK
 * passes it between its caller and the node without reading it. */
typedef struct CapkitGrabParams {
    uint8_t bytes[32];
} CapkitGrabParams;

/* The PS/2 record of KESTREL_IOC_SENDPS2, passed on unchanged. */
typedef struct CapkitPs2 {
    uint16_t code;
    uint16_t count; /* data bytes that count */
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

/* Property ids the SDK reads itself; the module defines the rest (0 to 44). */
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

/* The frame header: the KESTREL_IOC_GRABFRAME2 record, and the head of every
 * frame record the SDK hands out (the backend's members follow it). */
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
    uint32_t size;
    uint32_t width;  /* the SDK leaves these 0 */
    uint32_t height;
    uint32_t format;
} KestrelGrab;

/* KESTREL_IOC_GRABFRAME3: the grab with a target size. Its 64-bit value sits
 * at byte 68, not on an 8-byte boundary, so it is kept as two words (read
 * and write it with memcpy); the record is 84 bytes, its C size padded. */
#define KESTREL_GRAB3_SIZE 84

typedef struct KestrelGrab3 {
    uint8_t *buffer;
    uint32_t size;
    int32_t target_width;
    int32_t target_height;
    uint32_t format;
    CapkitRect crop;   /* returned by the module */
    CapkitRect target;
    CapkitMode mode;   /* written by the module */
    uint32_t value[2]; /* 64-bit value; the SDK presets all ones */
    uint32_t reserved;
    int32_t status;
} KestrelGrab3;

/* KESTREL_IOC_GET_*_GRABBER_NAME: an index in, the node name out. */
typedef union KestrelGrabberName {
    uint32_t index;
    char name[32];
} KestrelGrabberName;

/* KESTREL_IOC_GET_SN: the serial number, NUL-terminated. */
typedef struct KestrelSerial {
    char text[32];
} KestrelSerial;

/* ---- ioctl codes (the asm-generic encoding) --------------------------- */

#define KESTREL_IOC_MAGIC 'V'
#define KESTREL_IOC_DIR_WRITE 1u
#define KESTREL_IOC_DIR_READ 2u
#define KESTREL_IOC_CODE(dir, nr, size) \
    ((uint32_t)(((uint32_t)(dir) << 30) | ((uint32_t)(size) << 16) | \
                ((uint32_t)KESTREL_IOC_MAGIC << 8) | (uint32_t)(nr)))
#define KESTREL_IOC_R(nr, size) KESTREL_IOC_CODE(KESTREL_IOC_DIR_READ, nr, size)
#define KESTREL_IOC_W(nr, size) KESTREL_IOC_CODE(KESTREL_IOC_DIR_WRITE, nr, size)
#define KESTREL_IOC_WR(nr, size) \
    KESTREL_IOC_CODE(KESTREL_IOC_DIR_READ | KESTREL_IOC_DIR_WRITE, nr, size)
#define KESTREL_IOC_SIZE(code) (((uint32_t)(code) >> 16) & 0x3FFFu)

#define KESTREL_IOC_GETPARAMS KESTREL_IOC_R(6, sizeof(CapkitGrabParams))
#define KESTREL_IOC_GET_SN KESTREL_IOC_R(7, sizeof(KestrelSerial))
#define KESTREL_IOC_SETPARAMS KESTREL_IOC_W(8, sizeof(CapkitGrabParams))
#define KESTREL_IOC_VIDEOMODE KESTREL_IOC_R(9, sizeof(CapkitMode))
#define KESTREL_IOC_GRABFRAME KESTREL_IOC_WR(10, sizeof(KestrelGrab))
#define KESTREL_IOC_SENDPS2 KESTREL_IOC_W(16, sizeof(CapkitPs2))
#define KESTREL_IOC_GET_PROPERTY KESTREL_IOC_WR(18, sizeof(CapkitProperty))
#define KESTREL_IOC_SET_PROPERTY KESTREL_IOC_W(19, sizeof(CapkitProperty))
#define KESTREL_IOC_GRABFRAME2 KESTREL_IOC_WR(20, CAPKIT_FRAME_HEADER_SIZE)
#define KESTREL_IOC_GRABFRAME3 KESTREL_IOC_WR(25, KESTREL_GRAB3_SIZE)
#define KESTREL_IOC_GET_AUDIO_GRABBER_NAME KESTREL_IOC_WR(38, sizeof(KestrelGrabberName))
#define KESTREL_IOC_GET_VIDEO_GRABBER_NAME KESTREL_IOC_WR(39, sizeof(KestrelGrabberName))
#define KESTREL_IOC_GET_AUDIO_GRABBER_COUNT KESTREL_IOC_R(40, sizeof(uint32_t))
#define KESTREL_IOC_GET_VIDEO_GRABBER_COUNT KESTREL_IOC_R(41, sizeof(uint32_t))
#define KESTREL_IOC_GET_BOARD_STATUS KESTREL_IOC_R(42, sizeof(uint32_t))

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
KESTREL_STATIC_ASSERT(sizeof(CapkitPs2) == 68, "PS/2 record");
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

KESTREL_STATIC_ASSERT(sizeof(KestrelGrab) == 24, "simple grab record");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(KestrelGrab, format) == 20, "simple grab record");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(KestrelGrab3, target_width) == 12, "grab3 record");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(KestrelGrab3, format) == 20, "grab3 record");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(KestrelGrab3, crop) == 24, "grab3 record");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(KestrelGrab3, target) == 40, "grab3 record");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(KestrelGrab3, mode) == 56, "grab3 record");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(KestrelGrab3, value) == 68, "grab3 record");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(KestrelGrab3, reserved) == 76, "grab3 record");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(KestrelGrab3, status) == 80, "grab3 record");
KESTREL_STATIC_ASSERT(KESTREL_OFFSET(KestrelGrab3, status) + 4 == KESTREL_GRAB3_SIZE,
                      "grab3 record");
KESTREL_STATIC_ASSERT(sizeof(KestrelGrabberName) == 32, "grabber name record");
KESTREL_STATIC_ASSERT(sizeof(KestrelSerial) == 32, "serial record");

KESTREL_STATIC_ASSERT(KESTREL_IOC_GETPARAMS == 0x80205606u, "ioctl code");
KESTREL_STATIC_ASSERT(KESTREL_IOC_GET_SN == 0x80205607u, "ioctl code");
KESTREL_STATIC_ASSERT(KESTREL_IOC_SETPARAMS == 0x40205608u, "ioctl code");
KESTREL_STATIC_ASSERT(KESTREL_IOC_VIDEOMODE == 0x800C5609u, "ioctl code");
KESTREL_STATIC_ASSERT(KESTREL_IOC_GRABFRAME == 0xC018560Au, "ioctl code");
KESTREL_STATIC_ASSERT(KESTREL_IOC_SENDPS2 == 0x40445610u, "ioctl code");
KESTREL_STATIC_ASSERT(KESTREL_IOC_GET_PROPERTY == 0xC1045612u, "ioctl code");
KESTREL_STATIC_ASSERT(KESTREL_IOC_SET_PROPERTY == 0x41045613u, "ioctl code");
KESTREL_STATIC_ASSERT(KESTREL_IOC_GRABFRAME2 == 0xC0345614u, "ioctl code");
KESTREL_STATIC_ASSERT(KESTREL_IOC_GRABFRAME3 == 0xC0545619u, "ioctl code");
KESTREL_STATIC_ASSERT(KESTREL_IOC_GET_AUDIO_GRABBER_NAME == 0xC0205626u, "ioctl code");
KESTREL_STATIC_ASSERT(KESTREL_IOC_GET_VIDEO_GRABBER_NAME == 0xC0205627u, "ioctl code");
KESTREL_STATIC_ASSERT(KESTREL_IOC_GET_AUDIO_GRABBER_COUNT == 0x80045628u, "ioctl code");
KESTREL_STATIC_ASSERT(KESTREL_IOC_GET_VIDEO_GRABBER_COUNT == 0x80045629u, "ioctl code");
KESTREL_STATIC_ASSERT(KESTREL_IOC_GET_BOARD_STATUS == 0x8004562Au, "ioctl code");

#ifdef __cplusplus
}
#endif

#endif /* KESTREL_IOCTL_H */

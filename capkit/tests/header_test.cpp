// The shared device header against the system's own ioctl encoding, and the
// frame header as the image library reads it.
#include <gtest/gtest.h>
#include <linux/ioctl.h>

#include <cstring>

#include "kestrel_ioctl.h"
#include "kslcom.h"

namespace {

// Checks constants written out in the device header against codes built by the system macros,
// which pack direction, type letter, number and argument size into one word. On the common Linux
// layout _IOW('V', 30, uint32_t) is 0x4004561E: write, 4 bytes, 0x56, 30.
TEST(SharedHeader, CodesMatchTheSystemEncoding)
{
    struct Row {
        const char *name;
        uint32_t ours;
        unsigned long system;
    };
    // The system macros use only the size of their type argument, so a byte array can take the
    // place of a structure. Size is part of the code: number 26 appears with 220 and with 223
    // bytes and gives two distinct values.
    const std::vector<Row> rows = {
        {"GETPARAMS", KESTREL_IOC_GETPARAMS, _IOR('V', 6, CapkitGrabParams)},
        {"GET_SN", KESTREL_IOC_GET_SN, _IOR('V', 7, KestrelSerial)},
        {"SETPARAMS", KESTREL_IOC_SETPARAMS, _IOW('V', 8, CapkitGrabParams)},
        {"VIDEOMODE", KESTREL_IOC_VIDEOMODE, _IOR('V', 9, CapkitMode)},
        {"GRABFRAME_32", KESTREL_IOC_GRABFRAME_32, _IOWR('V', 10, uint8_t[20])},
        {"GRABFRAME", KESTREL_IOC_GRABFRAME, _IOWR('V', 10, KestrelGrab)},
        {"EEPROM_READ_32", KESTREL_IOC_EEPROM_READ_32, _IOWR('V', 12, uint8_t[8])},
        {"EEPROM_READ", KESTREL_IOC_EEPROM_READ, _IOWR('V', 12, uint8_t[12])},
        {"EEPROM_WRITE_32", KESTREL_IOC_EEPROM_WRITE_32, _IOWR('V', 13, uint8_t[8])},
        {"EEPROM_WRITE", KESTREL_IOC_EEPROM_WRITE, _IOWR('V', 13, uint8_t[12])},
        {"SENDPS2", KESTREL_IOC_SENDPS2, _IOW('V', 16, CapkitPs2)},
        {"I2C", KESTREL_IOC_I2C, _IOWR('V', 17, uint8_t[68])},
        {"GET_PROPERTY", KESTREL_IOC_GET_PROPERTY, _IOWR('V', 18, CapkitProperty)},
        {"SET_PROPERTY", KESTREL_IOC_SET_PROPERTY, _IOW('V', 19, CapkitProperty)},
        {"GRABFRAME2_32", KESTREL_IOC_GRABFRAME2_32, _IOWR('V', 20, uint8_t[48])},
        {"GRABFRAME2", KESTREL_IOC_GRABFRAME2, _IOWR('V', 20, uint8_t[52])},
        {"EEPROM_ACCESS", KESTREL_IOC_EEPROM_ACCESS, _IOWR('V', 23, uint8_t[268])},
        {"BAR_ACCESS", KESTREL_IOC_BAR_ACCESS, _IOWR('V', 24, uint8_t[20])},
        {"GRABFRAME3", KESTREL_IOC_GRABFRAME3, _IOWR('V', 25, uint8_t[84])},
        {"GRABFRAME_GP", KESTREL_IOC_GRABFRAME_GP, _IOWR('V', 26, uint8_t[220])},
        {"GRABFRAME_GPX", KESTREL_IOC_GRABFRAME_GPX, _IOWR('V', 26, uint8_t[223])},
        {"GET_VGAPARAMS", KESTREL_IOC_GET_VGAPARAMS, _IOR('V', 27, uint8_t[199])},
        {"SET_VGAPARAMS", KESTREL_IOC_SET_VGAPARAMS, _IOW('V', 28, uint8_t[199])},
        {"GET_RGBCALIB", KESTREL_IOC_GET_RGBCALIB, _IOR('V', 29, uint32_t)},
        {"SET_RGBCALIB", KESTREL_IOC_SET_RGBCALIB, _IOW('V', 30, uint32_t)},
        {"AUDIO_START", KESTREL_IOC_AUDIO_START, _IOW('V', 32, uint8_t[12])},
        {"AUDIO_STOP", KESTREL_IOC_AUDIO_STOP, _IO('V', 33)},
        {"AUDIO_RESET", KESTREL_IOC_AUDIO_RESET, _IO('V', 34)},
        {"GET_ADC_RANGES", KESTREL_IOC_GET_ADC_RANGES, _IOR('V', 35, uint8_t[32])},
        {"GET_PROTOCOL_INFO", KESTREL_IOC_GET_PROTOCOL_INFO, _IOR('V', 36, uint8_t[10])},
        {"AUDIO_FORMATS", KESTREL_IOC_AUDIO_FORMATS, _IOR('V', 37, uint8_t[196])},
        {"GET_AUDIO_GRABBER_NAME", KESTREL_IOC_GET_AUDIO_GRABBER_NAME, _IOWR('V', 38, KestrelGrabberName)},
        {"GET_VIDEO_GRABBER_NAME", KESTREL_IOC_GET_VIDEO_GRABBER_NAME, _IOWR('V', 39, KestrelGrabberName)},
        {"GET_AUDIO_GRABBER_COUNT", KESTREL_IOC_GET_AUDIO_GRABBER_COUNT, _IOR('V', 40, uint32_t)},
        {"GET_VIDEO_GRABBER_COUNT", KESTREL_IOC_GET_VIDEO_GRABBER_COUNT, _IOR('V', 41, uint32_t)},
        {"GET_BOARD_STATUS", KESTREL_IOC_GET_BOARD_STATUS, _IOR('V', 42, uint32_t)},
        {"UPGRADE_START", KESTREL_IOC_UPGRADE_START, _IOR('V', 43, uint32_t)},
        {"UPGRADE_PROGRESS", KESTREL_IOC_UPGRADE_PROGRESS, _IOR('V', 44, uint8_t[12])},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.ours, r.system);
        // Taking the codes apart tests the header's own extraction macros too, and on a mismatch
        // shows which field differs.
        EXPECT_EQ(KESTREL_IOC_SIZE(r.ours), _IOC_SIZE(r.system));
        EXPECT_EQ(KESTREL_IOC_DIR(r.ours), _IOC_DIR(r.system));
        EXPECT_EQ(KESTREL_IOC_NR(r.ours), _IOC_NR(r.system));
    }
    // Catches a row lost from the table. A new code needs its own row and a higher count here.
    EXPECT_EQ(rows.size(), 38u) << "every code of the table";
}

// The image library has its own view of the frame header; a frame of the
// SDK must read and write the same fields there.
TEST(SharedHeader, ImageLibraryReadsTheSdkFrameHeader)
{
    uint8_t src[8] = {1, 2, 3, 4, 5, 6, 7, 8}; // Y8, 4 x 2
    uint8_t dst[8] = {};
    // in.crop stays zero, so the whole 4x2 picture described by mode is turned. Zeroing both
    // frames also means that the format and crop checked on out must have been written by the
    // library.
    CapkitFrame in = {};
    in.data = src;
    in.size = sizeof(src);
    in.format = KSLCOM_Y8;
    in.mode = {4, 2, 60};
    CapkitFrame out = {};
    out.data = dst;
    out.size = sizeof(dst);
    // The same CapkitFrame objects go straight to the image library. If it placed a field at
    // another offset, it would read the wrong size or format, or write its results where the
    // checks below do not look.
    ASSERT_EQ(kslcom_rotate90_ext(&out, &in, 1), 1);
    EXPECT_EQ(out.crop.width, 2);
    EXPECT_EQ(out.crop.height, 4);
    EXPECT_EQ(out.format, (uint32_t)KSLCOM_Y8);
    // The source rows are 1 2 3 4 and 5 6 7 8. Turned clockwise, each source column read from the
    // bottom up becomes a row: 5 1, then 6 2, 7 3 and 8 4, which is two wide and four high.
    const uint8_t clockwise[8] = {5, 1, 6, 2, 7, 3, 8, 4};
    EXPECT_EQ(memcmp(dst, clockwise, sizeof(dst)), 0);
}

} // namespace

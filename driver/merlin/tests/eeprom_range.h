// What a board's EEPROM keeps, the same on every card family: the user-area
// requests of a board node against its 256 bytes (a range past the end is
// refused with -EFAULT before anything is read or written, its addresses
// would wrap onto the serial at the start; one within it is served), and
// the writes that reach it another way (raw I2C, the calibration word),
// refused without CAP_SYS_ADMIN.
#ifndef MERLIN_EEPROM_RANGE_H
#define MERLIN_EEPROM_RANGE_H

#include <gtest/gtest.h>

#include <ksim/sim.h>
#include <linux/capability.h>

#include <kestrel_ioctl.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

// The whole EEPROM as the board node reads it.
template <class NodeT> std::vector<uint8_t> wholeEeprom(const NodeT& board)
{
    KestrelEepromAccess a = {};
    a.length = 256;
    a.operation = KESTREL_EEPROM_OP_READ;
    EXPECT_EQ(0, board.ioctl(KESTREL_IOC_EEPROM_ACCESS, &a));
    return std::vector<uint8_t>(a.data, a.data + 256);
}

// Run on a board node by a caller with CAP_SYS_ADMIN.
template <class NodeT> void expectEepromRangesKept(const NodeT& board)
{
    const struct {
        const char* what;
        bool write;
        uint16_t address, length;
        long rc;
    } cases[] = {
        { "write across the end", true, 250, 16, -EFAULT },
        { "write at the end", true, 256, 4, -EFAULT },
        { "write past the end", true, 300, 4, -EFAULT },
        { "write at 0xFFFF", true, 0xFFFF, 1, -EFAULT },
        { "write of 257 bytes", true, 0, 257, -EFAULT },
        { "read of 64 KiB", false, 0, 65535, -EFAULT },
        { "read across the end", false, 250, 16, -EFAULT },
        { "read past the end", false, 300, 1, -EFAULT },
        { "read at 0x8000", false, 0x8000, 4, -EFAULT },
        { "read of the whole", false, 0, 256, 0 },
        { "read of the last byte", false, 255, 1, 0 },
    };
    const std::vector<uint8_t> before = wholeEeprom(board);
    std::vector<uint8_t> buffer(65536);
    for (auto& c : cases) {
        std::memset(buffer.data(), 0xA5, buffer.size());
        for (size_t i = 0; i < c.length && c.write; i++)
            buffer[i] = uint8_t(i + 1);
        uint64_t address = uintptr_t(buffer.data());
        KestrelEeprom r = { c.address, c.length, {} };
        std::memcpy(r.buffer, &address, sizeof address);
        EXPECT_EQ(c.rc, board.ioctl(c.write ? KESTREL_IOC_EEPROM_WRITE : KESTREL_IOC_EEPROM_READ, &r)) << c.what;
        if (!c.write && c.rc) {
            EXPECT_EQ(std::vector<uint8_t>(c.length, 0xA5), std::vector<uint8_t>(buffer.begin(), buffer.begin() + c.length))
                << c.what << ": nothing delivered";
        }
        EXPECT_EQ(before, wholeEeprom(board)) << c.what << ": the EEPROM is as it was";
    }
}

// Every way to the EEPROM from a video node, for a caller without
// CAP_SYS_ADMIN; the task's capabilities are all granted again after.
template <class NodeT> void expectEepromWritesNeedSysAdmin(const NodeT& board, const NodeT& video)
{
    const std::vector<uint8_t> before = wholeEeprom(board);
    uint8_t data[4] = { 0x39, 0x30, 0, 0 };
    uint64_t address = uintptr_t(data);
    KestrelEeprom user = { 0, 4, {} };
    std::memcpy(user.buffer, &address, sizeof address);
    KestrelI2c serial = { 0, 0x56, 0x08, 4, { 0x39, 0x30, 0, 0 } };
    KestrelI2c top = { 0, 0x56, 0xF0, 4, { 1, 2, 3, 4 } };
    uint32_t calib = 0x80808001u;
    const struct {
        const char* what;
        unsigned cmd;
        const void* payload;
    } writes[] = {
        { "user area", KESTREL_IOC_EEPROM_WRITE, &user },
        { "I2C at the serial", KESTREL_IOC_I2C, &serial },
        { "I2C at 0xF0", KESTREL_IOC_I2C, &top },
        { "RGB calibration", KESTREL_IOC_SET_RGBCALIB, &calib },
    };
    ksim_task_set_caps(~(1ULL << CAP_SYS_ADMIN));
    for (auto& w : writes)
        EXPECT_EQ(-EPERM, video.ioctl(w.cmd, w.payload)) << w.what;
    KestrelI2c read = { 1, 0x56, 0x08, 4, {} };
    EXPECT_LE(0, video.ioctl(KESTREL_IOC_I2C, &read)) << "reads stay open";
    ksim_task_set_caps(~0ULL);
    EXPECT_EQ(before, wholeEeprom(board)) << "the EEPROM is as it was";
    EXPECT_EQ(0, std::memcmp(read.data, before.data() + 8, 4)) << "the read came from the EEPROM";
}

// Both of the above on a card's board node and its first video node.
template <class NodeT> void expectEepromGuarded(const char* board_node)
{
    NodeT board(board_node), video("kestrel8");
    ASSERT_EQ(0, board.rc());
    ASSERT_EQ(0, video.rc());
    expectEepromRangesKept(board);
    expectEepromWritesNeedSysAdmin(board, video);
}

#endif

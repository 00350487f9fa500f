// The binary message of one packet.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "framewriter.h"
#include "packetframe.h"

namespace {

// Copies the message out of QByteArray, whose elements are plain char, so that a byte such as 0xff
// compares as 255 with the expected vectors.
std::vector<uint8_t> frame(int64_t pts, unsigned index, int video, const std::vector<uint8_t>& data)
{
    const QByteArray m = tidecast::framePacket(pts, index, video, data.data(), int(data.size()));
    return std::vector<uint8_t>(m.begin(), m.end());
}

TEST(PacketFrame, Header)
{
    // Bytes 0 and 1 hold 12, the header's own length, high byte first. Byte 2 is 1 when the index
    // equals the video track converted to unsigned, else 65, so ~0u matches -1 but not 2. Byte 3
    // is the index's low byte, and the pts fills the last eight, high byte first.
    const struct {
        int64_t pts;
        unsigned index;
        int video;
        std::vector<uint8_t> header;
    } cases[] = {
        {0x0102030405060708, 0, 0, {0, 12, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {1, 1, 0, {0, 12, 65, 1, 0, 0, 0, 0, 0, 0, 0, 1}},
        // Low 8 bits of the index; no video track chosen.
        {-1, 0x1234, -1, {0, 12, 65, 0x34, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        // A packet without stream matches "no video track".
        {INT64_MIN, ~0u, -1, {0, 12, 1, 0xff, 0x80, 0, 0, 0, 0, 0, 0, 0}},
        {INT64_MIN, ~0u, 2, {0, 12, 65, 0xff, 0x80, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        const auto m = frame(c.pts, c.index, c.video, {9, 8, 7});
        // 12 header bytes plus 3 of payload. It must stop the test on a mismatch, as the iterators
        // below would run past a shorter message.
        ASSERT_EQ(m.size(), 15u);
        EXPECT_EQ(std::vector<uint8_t>(m.begin(), m.begin() + 12), c.header) << c.pts;
        EXPECT_EQ(std::vector<uint8_t>(m.begin() + 12, m.end()), (std::vector<uint8_t>{9, 8, 7}));
    }
}

TEST(PacketFrame, Payload)
{
    std::vector<uint8_t> data(1000);
    // The values wrap at 256 (i = 20 gives 260, stored as 4) and repeat only after 256 bytes, so a
    // payload shifted by a few bytes would not match.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 13);
    const auto m = frame(5, 0, 0, data);
    ASSERT_EQ(m.size(), 1012u);
    EXPECT_EQ(m[0], 0x00);
    EXPECT_EQ(m[1], 0x0c);
    EXPECT_EQ(std::vector<uint8_t>(m.begin() + 12, m.end()), data);
    // An empty payload still yields the whole header.
    EXPECT_EQ(frame(5, 0, 0, {}).size(), 12u);
}

// Framed into a buffer that held another message, the result is that of a
// fresh one; a copy sharing the old bytes keeps them.
TEST(PacketFrame, IntoAReusedBuffer)
{
    const std::vector<uint8_t> data = {1, 2, 3, 4, 5};
    const QByteArray fresh = tidecast::framePacket(7, 1, 1, data.data(), int(data.size()));
    // The framed message is 12 + 5 = 17 bytes, which the sizes here lie above, below and exactly
    // on.
    const struct {
        const char* name;
        QByteArray before;
    } cases[] = {
        {"empty", QByteArray()},
        {"longer", QByteArray(4096, 'x')},
        {"shorter", QByteArray(3, 'y')},
        {"same size", QByteArray(17, 'z')},
    };
    for (const auto& c : cases) {
        QByteArray reused = c.before;
        // The copy still shares its bytes with c.before; detaching gives it a buffer of its own,
        // leaving the shared case to the end of the test.
        reused.detach();
        tidecast::framePacket(reused, 7, 1, 1, data.data(), int(data.size()));
        EXPECT_EQ(reused, fresh) << c.name;
    }
    const QByteArray original(40, 'q');
    QByteArray shared = original;
    tidecast::framePacket(shared, 7, 1, 1, data.data(), int(data.size()));
    EXPECT_EQ(shared, fresh);
    EXPECT_EQ(original, QByteArray(40, 'q'));
}

// The header of a server's binary frame: the shortest length form, unmasked.
TEST(BinaryFrameHeader, LengthForms)
{
    // Up to 125 the second byte is the length itself; 126 announces two length bytes and 127
    // eight, high byte first. The sizes sit on both sides of each switch.
    const struct {
        quint64 size;
        std::vector<uint8_t> header;
    } cases[] = {
        {0, {0x82, 0}},
        {125, {0x82, 125}},
        {126, {0x82, 126, 0, 126}},
        {0xffff, {0x82, 126, 0xff, 0xff}},
        {0x10000, {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
        {0x0102030405060708, {0x82, 127, 1, 2, 3, 4, 5, 6, 7, 8}},
    };
    for (const auto& c : cases) {
        // Room for the longest form: 2 bytes and an 8-byte length.
        unsigned char out[10];
        const int n = tidecast::binaryFrameHeader(c.size, out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.header) << c.size;
    }
}

} // namespace

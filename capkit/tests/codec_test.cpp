// The network encodings of property values: wire bytes, round trips,
// payloads that are too short, and ids without an encoding.
#include <gtest/gtest.h>

#include <cstring>

#include "capkit_backend.h"

namespace {

// Runs the codec's writer on a memory stream that grows as needed. The bytes come back as the
// result and the writer's own answer through n, so a test can check that the two agree.
std::vector<uint8_t> encode(const CapkitPropertyCodec *codec, const CapkitPropertyValue &v, int *n)
{
    Stream *out = stream_open_memout(-1);
    *n = codec->write(out, &v);
    // The pointer leads into the stream's memory, so the bytes are copied before the stream is
    // deleted.
    auto *data = static_cast<uint8_t *>(memstream_data(out));
    std::vector<uint8_t> bytes(data, data + memstream_size(out));
    stream_delete(out);
    return bytes;
}

// The declared length is separate from the number of bytes supplied, so a test can make the two
// disagree.
bool decode(const CapkitPropertyCodec *codec, const std::vector<uint8_t> &bytes, uint32_t length,
            CapkitPropertyValue *v)
{
    Stream *in = stream_open_memin(bytes.data(), bytes.size());
    bool ok = codec->read(in, v, length);
    stream_delete(in);
    return ok;
}

// Fills the whole value with bytes from 0x30 to 0x6F that repeat after 64. None is zero, so a
// cleared byte stands out, and a text read from it has no NUL.
CapkitPropertyValue pattern()
{
    CapkitPropertyValue v;
    for (int i = 0; i < 256; i++)
        v.bytes[i] = (uint8_t)(0x30 + i % 64);
    return v;
}

// Ids with an encoding: its wire size, what the reader needs, and the
// value bytes a round trip keeps.
struct CodecRow {
    uint32_t id;
    int wire;
    // The smallest declared length the reader accepts; one less must be refused.
    uint32_t needs;
    int kept;
};
// These encodings have a fixed size, so the three sizes agree in each row. The one-byte flags and
// the texts follow other rules and have tests of their own below.
const std::vector<CodecRow> kCodecs = {
    {0, 2, 2, 2},       {1, 4, 4, 4},       {5, 256, 256, 256}, {9, 32, 32, 32},
    {10, 16, 16, 16},   {11, 128, 128, 128}, {14, 28, 28, 28},  {15, 24, 24, 24},
    {19, 4, 4, 4},      {20, 8, 8, 8},      {25, 1, 1, 1},      {27, 4, 4, 4},
};

TEST(PropertyCodec, RoundTripsAndShortPayloads)
{
    for (const CodecRow &r : kCodecs) {
        SCOPED_TRACE(r.id);
        const CapkitPropertyCodec *codec = capkit_property_codec(r.id);
        ASSERT_NE(codec, nullptr);
        EXPECT_EQ(codec->type, capkit_property_type(r.id));
        CapkitPropertyValue v = pattern();
        int n;
        std::vector<uint8_t> wire = encode(codec, v, &n);
        EXPECT_EQ(n, r.wire);
        ASSERT_EQ(wire.size(), (size_t)r.wire);
        CapkitPropertyValue back;
        // The pattern has no zero byte, so after this clearing a matching byte can only come from
        // the reader.
        memset(&back, 0, sizeof(back));
        EXPECT_TRUE(decode(codec, wire, r.wire, &back));
        EXPECT_EQ(memcmp(back.bytes, v.bytes, r.kept), 0);
        // The stream still holds all the bytes here, so the reader must refuse on the declared
        // length alone. The next check turns this round: the length is right and the last byte is
        // missing.
        EXPECT_FALSE(decode(codec, wire, r.needs - 1, &back)) << "payload one byte short";
        std::vector<uint8_t> cut(wire.begin(), wire.end() - 1);
        EXPECT_FALSE(decode(codec, cut, r.wire, &back)) << "stream ends early";
    }
}

TEST(PropertyCodec, BigEndianWireBytes)
{
    CapkitPropertyValue v = {};
    int n;
    v.u16 = 0x1234;
    EXPECT_EQ(encode(capkit_property_codec(0), v, &n), (std::vector<uint8_t>{0x12, 0x34}));
    v.i32 = -2;
    EXPECT_EQ(encode(capkit_property_codec(1), v, &n), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFE}));

    // Clears what the earlier values left, so that the fields not set below are sent as zeros.
    v = {};
    v.mode_slot.index = 9;
    v.mode_slot.entry.frequency = 60000;
    v.mode_slot.entry.width = 1920;
    v.mode_slot.entry.height = 1080;
    v.mode_slot.entry.flags = 0x21;
    std::vector<uint8_t> slot = encode(capkit_property_codec(14), v, &n);
    ASSERT_EQ(slot.size(), 28u);
    // The index takes four bytes, the frequency four (60000 is 0xEA60) and the width two (1920 is
    // 0x0780).
    EXPECT_EQ(std::vector<uint8_t>(slot.begin(), slot.begin() + 10),
              (std::vector<uint8_t>{0, 0, 0, 9, 0, 0, 0xEA, 0x60, 0x07, 0x80}));
    EXPECT_EQ(slot[16], 0x04); // height 1080 after three 16-bit timings
    EXPECT_EQ(slot[17], 0x38);
    EXPECT_EQ(slot[27], 0x21);
}

TEST(PropertyCodec, FlagsTravelAsOneByte)
{
    const CapkitPropertyCodec *codec = capkit_property_codec(8);
    ASSERT_NE(codec, nullptr);
    CapkitPropertyValue v = {};
    v.u32 = 0x1FE;
    int n;
    // Only the low eight bits travel: 0x1FE goes out as 0xFE and bit 8 is lost.
    std::vector<uint8_t> wire = encode(codec, v, &n);
    EXPECT_EQ(wire, (std::vector<uint8_t>{0xFE}));
    CapkitPropertyValue back;
    back.u32 = 0xFFFFFFFF;
    EXPECT_TRUE(decode(codec, wire, 1, &back));
    EXPECT_EQ(back.u32, 0xFEu); // zero-extended
    // Unlike the texts below, this encoding needs its byte, so a length of 0 is refused.
    EXPECT_FALSE(decode(codec, wire, 0, &back));
}

TEST(PropertyCodec, TextsWithoutNulOrLength)
{
    const CapkitPropertyCodec *codec = capkit_property_codec(18);
    ASSERT_NE(codec, nullptr);
    CapkitPropertyValue v = {};
    strcpy(v.text, "Simulation");
    int n;
    std::vector<uint8_t> wire = encode(codec, v, &n);
    EXPECT_EQ(n, 10);
    EXPECT_EQ(std::string(wire.begin(), wire.end()), "Simulation");

    CapkitPropertyValue back;
    // No NUL is left in the buffer, so the end of the text must be written by the reader, which
    // knows the length only from the payload.
    memset(&back, 'z', sizeof(back));
    EXPECT_TRUE(decode(codec, wire, 10, &back));
    EXPECT_STREQ(back.text, "Simulation");
    // An empty payload is a valid text and must replace the earlier one.
    EXPECT_TRUE(decode(codec, wire, 0, &back));
    EXPECT_STREQ(back.text, "");

    // A longer text on the wire: 255 bytes are taken and a NUL added.
    std::vector<uint8_t> long_wire(300, 'q');
    EXPECT_TRUE(decode(codec, long_wire, 300, &back));
    EXPECT_EQ(strlen(back.text), 255u);
    // A value without a NUL is sent as 255 characters.
    memset(v.bytes, 'w', sizeof(v.bytes));
    // The writer stops at 255 even without a NUL, so it does not run past the 256 bytes of the
    // value.
    EXPECT_EQ(encode(codec, v, &n).size(), 255u);
}

TEST(PropertyCodec, IdsWithoutAnEncoding)
{
    // Four gaps in the range, then the first id after it and one far beyond, which must not be
    // used as an index without a bounds check.
    for (uint32_t id : {2u, 4u, 28u, 43u, 45u, 1000u}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(capkit_property_codec(id), nullptr);
    }
    // Every other id up to 44 has one.
    for (uint32_t id = 0; id <= 44; id++) {
        if (id != 2 && id != 4 && id != 28 && id != 43) {
            EXPECT_NE(capkit_property_codec(id), nullptr) << id;
        }
    }
}

// The fixed stream has room for 3 bytes, and even the smallest value here, id 1, needs 4. The
// writer must report the failure and not the number of bytes it tried to write.
TEST(PropertyCodec, RefusedWritesAnswerMinusOne)
{
    uint8_t room[3];
    CapkitPropertyValue v = pattern();
    for (uint32_t id : {1u, 9u, 14u, 18u}) {
        SCOPED_TRACE(id);
        Stream *out = stream_open_memout_fixed(room, sizeof(room));
        EXPECT_EQ(capkit_property_codec(id)->write(out, &v), -1);
        stream_delete(out);
    }
}

TEST(PropertyCodec, Pair64)
{
    // This codec is used directly and not looked up by a property id.
    const CapkitPropertyCodec *codec = &capkit_property_codec_pair64;
    CapkitPropertyValue v = {};
    uint64_t w = 0x0102030405060708ull;
    // The value is stored in the host's byte order, but the wire must start with its most
    // significant byte on any host.
    memcpy(v.bytes, &w, 8);
    int n;
    std::vector<uint8_t> wire = encode(codec, v, &n);
    EXPECT_EQ(wire, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    CapkitPropertyValue back = {};
    EXPECT_TRUE(decode(codec, wire, 8, &back));
    EXPECT_EQ(memcmp(back.bytes, v.bytes, 8), 0);
    EXPECT_FALSE(decode(codec, wire, 7, &back));
}

} // namespace

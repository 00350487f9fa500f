// Typed and variable-length integer I/O, and the "zip" kind in memory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "clib/stream.h"
#include "clib/zipstream.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the bytes out, because the callers delete the Stream right afterwards and the memory
// behind memstream_data() goes with it. Call it before stream_delete().
Bytes content(Stream *s)
{
    const auto *p = static_cast<const uint8_t *>(memstream_data(s));
    return Bytes(p, p + memstream_size(s));
}

// Writes with write(), returns the bytes.
template <typename F>
Bytes written(F write)
{
    // The argument caps how much is stored: stream_test.cpp passes 3 and gets three bytes of five.
    // With -1 the tests store thousands of bytes.
    Stream *s = stream_open_memout(-1);
    // The result is taken as a bool, so a lambda whose writer returns a byte count has to compare
    // it itself, as the varint tests do. A bare count would let a wrong length pass.
    EXPECT_TRUE(write(s));
    Bytes out = content(s);
    stream_delete(s);
    return out;
}

// The same n and seed give the same bytes on each run, since the output of std::mt19937 is fixed
// by the C++ standard. A failing round trip can therefore be repeated.
Bytes text_bytes(size_t n, uint32_t seed)
{
    // Compressible but not trivial: words from a small vocabulary.
    static const char *words[] = {"frame ", "grabber ", "signal ", "mode ", "1920x1080 ", "60Hz ", "\n"};
    std::mt19937 rng(seed);
    Bytes out;
    while (out.size() < n) {
        const char *w = words[rng() % 7];
        out.insert(out.end(), w, w + strlen(w));
    }
    // The loop adds whole words and can overshoot, by up to nine bytes when the ten-byte
    // "1920x1080 " comes last. Cutting back gives exactly n bytes, which the tests rely on in
    // their size checks.
    out.resize(n);
    return out;
}

// Callers pass the framing bits and ZIP_WRITE is added here. The result holds the complete
// compressed data, end included, so it can be cut, extended or read back on its own.
Bytes compress(const Bytes &data, int options)
{
    Stream *out = stream_open_memio();
    Stream *zip = stream_open_zip(out, options | ZIP_WRITE);
    EXPECT_TRUE(stream_write_all(zip, data.data(), static_cast<int64_t>(data.size())));
    // Finishing has to come before content(), or the tail of the compressed data would be missing
    // from out. Detaching would finish it too, but this call has a result to check.
    EXPECT_TRUE(stream_zip_finish(zip));
    // Without detaching, deleting zip would delete out as well, and the two lines after that would
    // use a freed Stream.
    stream_detach(zip);
    stream_delete(zip);
    Bytes packed = content(out);
    stream_delete(out);
    return packed;
}

}  // namespace

TEST(TypedIo, FixedWidthByteOrders)
{
    EXPECT_EQ(written([](Stream *s) { return stream_write_be32(s, 0x01020304); }), Bytes({1, 2, 3, 4}));
    // The host-order expectations list the lowest byte first, so they hold on a little-endian
    // machine only. The big-endian ones hold anywhere.
    EXPECT_EQ(written([](Stream *s) { return stream_write_host32(s, 0x01020304); }), Bytes({4, 3, 2, 1}));
    EXPECT_EQ(written([](Stream *s) { return stream_write_i16(s, 0x1234, BYTE_ORDER_BIG); }), Bytes({0x12, 0x34}));
    EXPECT_EQ(written([](Stream *s) { return stream_write_host64(s, 0x0102030405060708ull); }),
              Bytes({8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(written([](Stream *s) { return stream_write_be64(s, 0xffffffffffffffffull); }), Bytes(8, 0xff));
    // 1.0f has the bit pattern 0x3f800000 (exponent field 127), and -2.0 below is
    // 0xc000000000000000 (sign bit set, exponent field 1024). The float writers thus send the IEEE
    // bits in the named order.
    EXPECT_EQ(written([](Stream *s) { return stream_write_be_float(s, 1.0f); }), Bytes({0x3f, 0x80, 0, 0}));
    EXPECT_EQ(written([](Stream *s) { return stream_write_be_double(s, -2.0); }), Bytes({0xc0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(written([](Stream *s) { return stream_write_host_float(s, 1.0f); }), Bytes({0, 0, 0x80, 0x3f}));

    // Fifteen bytes: two for the 16-bit read, four for the 32-bit, eight for the 64-bit, and one
    // left over that is too short for the last read.
    const uint8_t wire[] = {0x12, 0x34, 0xff, 0xff, 0xff, 0xff, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x7f};
    Stream *s = stream_open_memin(wire, sizeof(wire));
    uint16_t v16 = 0;
    uint32_t v32 = 0;
    uint64_t v64 = 0;
    EXPECT_TRUE(stream_read_i16(s, &v16, BYTE_ORDER_BIG));
    EXPECT_EQ(v16, 0x1234);
    EXPECT_TRUE(stream_read_be32(s, &v32));
    EXPECT_EQ(v32, 0xffffffffu);
    EXPECT_TRUE(stream_read_be64(s, &v64));
    EXPECT_EQ(v64, 1ull << 63);
    // A known value shows that a failed read leaves the caller's variable as it was.
    v16 = 7;
    EXPECT_FALSE(stream_read_be16(s, &v16));  // one byte left
    EXPECT_EQ(v16, 7);
    stream_delete(s);

    // A float written in host order reads back as its bit pattern.
    s = stream_open_memio();
    stream_write_host_double(s, 0.5);
    EXPECT_TRUE(stream_read_host64(s, &v64));
    double d;
    // Copying the bytes turns the integer back into a double without breaking the aliasing rules,
    // as a pointer cast would.
    memcpy(&d, &v64, sizeof(d));
    EXPECT_EQ(d, 0.5);
    stream_delete(s);
}

TEST(TypedIo, FixedWidthWritesFailOnAFullStream)
{
    // Four bytes do not fit in three. Two would fit in an empty area, so the second failure shows
    // that the first write left the Stream unusable.
    char area[3];
    Stream *s = stream_open_memout_fixed(area, sizeof(area));
    EXPECT_FALSE(stream_write_be32(s, 1));
    EXPECT_FALSE(stream_write_be16(s, 1));  // nothing more fits
    stream_delete(s);
}

TEST(Varint, EncodingsOfTheTable)
{
    // Values are cut into groups of seven bits, highest group first, and each byte but the last
    // has its top bit set. 300 is 2 * 128 + 44, giving 0x82 0x2c. For 2^63 the tenth group from
    // the right holds a single 1, so the encoding starts with 0x81 and takes ten bytes.
    struct Case {
        uint64_t value;
        Bytes bytes;
    } cases[] = {
        {0, {0x00}},
        {127, {0x7f}},
        {128, {0x81, 0x00}},
        {300, {0x82, 0x2c}},
        {0xffffffffull, {0x8f, 0xff, 0xff, 0xff, 0x7f}},
        {1ull << 32, {0x90, 0x80, 0x80, 0x80, 0x00}},
        {1ull << 63, {0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}},
        {~0ull, {0x81, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}},
    };
    for (const Case &c : cases) {
        // The writer returns the number of bytes written, which must agree with varint_size64()
        // below. Zero means failure, as the one-byte area at the end shows.
        EXPECT_EQ(written([&](Stream *s) { return stream_write_varint64(s, c.value) == int(c.bytes.size()); }),
                  c.bytes)
            << c.value;
        EXPECT_EQ(varint_size64(c.value), int(c.bytes.size()));
        uint64_t v64 = 0;
        Stream *s = stream_open_memin(c.bytes.data(), c.bytes.size());
        EXPECT_TRUE(stream_read_varint64(s, &v64));
        EXPECT_EQ(v64, c.value);
        stream_delete(s);
        // The 32-bit functions must give the same bytes for any value they can hold. Larger values
        // would be truncated by the cast, so they are left out.
        if (c.value <= 0xffffffffull) {
            EXPECT_EQ(written([&](Stream *s) {
                          return stream_write_varint32(s, uint32_t(c.value)) == int(c.bytes.size());
                      }),
                      c.bytes);
            EXPECT_EQ(varint_size32(uint32_t(c.value)), int(c.bytes.size()));
        }
    }
    char area[1];
    Stream *s = stream_open_memout_fixed(area, 1);
    EXPECT_EQ(stream_write_varint32(s, 300), 0);
    stream_delete(s);
}

TEST(Varint, RefusedInputs)
{
    // Padding with zero groups is accepted, so 0x80 0x80 0x05 reads as 5. The 32-bit reader gives
    // up after five bytes, even if the fifth announces more. In the third row, five groups of
    // seven ones and a final 1 make (2^35 - 1) * 128 + 1 = 2^42 - 127, which only the 64-bit
    // reader can return.
    struct Case {
        const char *what;
        Bytes bytes;
        bool ok32, ok64;
        uint64_t value;
        size_t consumed32; // bytes the 32-bit reader takes
    } cases[] = {
        {"2^32-1", {0x8f, 0xff, 0xff, 0xff, 0x7f}, true, true, 0xffffffffull, 5},
        {"2^32 overflows 32 bits", {0x90, 0x80, 0x80, 0x80, 0x00}, false, true, 1ull << 32, 5},
        {"five bytes all continuing", {0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, false, true, (1ull << 42) - 127, 5},
        {"2^64 overflows 64 bits", {0x82, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, false, false, 0, 5},
        {"ten bytes all continuing", Bytes(10, 0x80), false, false, 0, 5},
        {"leading zero groups", {0x80, 0x80, 0x05}, true, true, 5, 3},
        {"cut short", {0x81}, false, false, 0, 1},
        {"empty", {}, false, false, 0, 0},
    };
    for (const Case &c : cases) {
        Stream *s = stream_open_memin(c.bytes.data(), c.bytes.size());
        // This value and the 99 below are markers: after a refusal they must still be there.
        uint32_t v32 = 12345;
        EXPECT_EQ(stream_read_varint32(s, &v32), c.ok32) << c.what;
        EXPECT_EQ(v32, c.ok32 ? c.value : 12345u) << c.what;
        // Bytes taken by a refused read are not given back, so the position has moved even on
        // failure.
        EXPECT_EQ(stream_bytes_read(s), int64_t(c.consumed32)) << c.what;
        stream_delete(s);

        // The first reader has moved its Stream on, so the 64-bit reader gets a fresh one over the
        // same bytes.
        s = stream_open_memin(c.bytes.data(), c.bytes.size());
        uint64_t v64 = 99;
        EXPECT_EQ(stream_read_varint64(s, &v64), c.ok64) << c.what;
        EXPECT_EQ(v64, c.ok64 ? c.value : 99) << c.what;
        stream_delete(s);
    }
}

TEST(ZipStream, GzipFramingWritesTheFixedHeaderThenAZlibStream)
{
    Bytes data = text_bytes(100000, 1);
    Bytes packed = compress(data, ZIP_READ | ZIP_GZIP_HEADER);
    // Stops the test here if the output is too short, since the next lines index the first eleven
    // bytes.
    ASSERT_GT(packed.size(), 12u);
    EXPECT_EQ(Bytes(packed.begin(), packed.begin() + 10), Bytes({0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3}));
    // 0x78 starts a zlib header (deflate with a 32 KiB window). The payload is thus a zlib stream,
    // where a standard gzip member would hold raw deflate data.
    EXPECT_EQ(packed[10], 0x78);
    EXPECT_LT(packed.size(), data.size() / 4);

    // Read back with the same options, in small pieces.
    Stream *in = stream_open_memin(packed.data(), packed.size());
    Stream *zip = stream_open_zip(in, ZIP_READ | ZIP_WRITE | ZIP_GZIP_HEADER);
    Bytes back;
    // 777 does not divide 100000, so the pieces cannot all be full ones.
    uint8_t piece[777];
    int64_t got;
    while ((got = stream_read(zip, piece, sizeof(piece))) > 0)
        back.insert(back.end(), piece, piece + got);
    // The end is reported once as 0. Reads after that return -1, as checked below.
    EXPECT_EQ(got, 0);
    EXPECT_EQ(back, data);
    EXPECT_TRUE(stream_eof(zip));
    EXPECT_EQ(stream_read(zip, piece, 1), -1);
    stream_delete(zip);
}

TEST(ZipStream, RawAndPlainZlibRoundTrips)
{
    // Zero gives the zlib format, ZIP_RAW leaves out its header, and the last combination puts the
    // gzip header before raw data. The 0x78 check therefore applies to the first alone.
    for (int options : {0, ZIP_RAW, ZIP_RAW | ZIP_GZIP_HEADER}) {
        Bytes data = text_bytes(5000, 2);
        Bytes packed = compress(data, options);
        if (options == 0) {
            EXPECT_EQ(packed[0], 0x78);
        }
        Stream *in = stream_open_memin(packed.data(), packed.size());
        Stream *zip = stream_open_zip(in, options | ZIP_READ);
        Bytes back(data.size());
        EXPECT_TRUE(stream_read_all(zip, back.data(), int64_t(back.size()))) << options;
        EXPECT_EQ(back, data);
        uint8_t c;
        // The buffer had exactly the size of the data, so one more read is needed to show that
        // nothing follows it.
        EXPECT_EQ(stream_read(zip, &c, 1), 0);
        stream_delete(zip);
    }
}

TEST(ZipStream, BadMagicAndCutInputFailForGood)
{
    Bytes data = text_bytes(60000, 3);
    Bytes packed = compress(data, ZIP_GZIP_HEADER);
    // The first three rows each spoil one field of a ten-byte header. The last has a good header,
    // but zlib wants its first two bytes, read as a big-endian number, to be a multiple of 31, and
    // "he" is 0x6865 = 26725, which leaves 3.
    struct Case {
        const char *what;
        Bytes input;
        int64_t first; // -1, or -2 for "some bytes, fewer than all"
    } cases[] = {
        {"bad magic", Bytes({0x1f, 0x8c, 8, 0, 0, 0, 0, 0, 0, 3}), -1},
        {"not method 8", Bytes({0x1f, 0x8b, 7, 0, 0, 0, 0, 0, 0, 3}), -1},
        {"reserved flag", Bytes({0x1f, 0x8b, 8, 0x20, 0, 0, 0, 0, 0, 3}), -1},
        {"cut in the header", Bytes(packed.begin(), packed.begin() + 6), -1},
        {"cut in the data", Bytes(packed.begin(), packed.begin() + long(packed.size() / 2)), -2},
        {"cut after the header", Bytes(packed.begin(), packed.begin() + 10), -1},
        {"not compressed", Bytes({0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3, 'h', 'e', 'l', 'l', 'o', '!'}), -1},
    };
    for (const Case &c : cases) {
        Stream *in = stream_open_memin(c.input.data(), c.input.size());
        Stream *zip = stream_open_zip(in, ZIP_READ | ZIP_GZIP_HEADER);
        Bytes back(data.size());
        int64_t got = stream_read(zip, back.data(), int64_t(back.size()));
        if (c.first == -2) {
            EXPECT_GT(got, 0) << c.what;
            EXPECT_LT(got, int64_t(data.size())) << c.what;
            // What was decoded before the cut is still delivered, and must be a true prefix of the
            // data.
            EXPECT_TRUE(std::equal(back.begin(), back.begin() + got, data.begin())) << c.what;
        } else {
            EXPECT_EQ(got, c.first) << c.what;
        }
        // Asking twice shows that the error sticks, including after a first read that did return
        // bytes.
        EXPECT_EQ(stream_read(zip, back.data(), 10), -1) << c.what;
        EXPECT_EQ(stream_read(zip, back.data(), 10), -1) << c.what;
        EXPECT_TRUE(stream_eof(zip)) << c.what;
        stream_delete(zip);
    }
}

TEST(ZipStream, FinishEndsWritingButNotReading)
{
    Stream *io = stream_open_memio();
    Stream *zip = stream_open_zip(io, ZIP_READ | ZIP_WRITE | ZIP_GZIP_HEADER);
    EXPECT_TRUE(stream_flush(zip));  // nothing written yet: nothing to flush
    // Not even the gzip header may come out of a flush before the first write.
    EXPECT_EQ(memstream_size(io), 0u);
    EXPECT_TRUE(stream_write_all(zip, "hello, grabber", 14));
    EXPECT_TRUE(stream_zip_finish(zip));
    EXPECT_FALSE(stream_zip_finish(zip));
    EXPECT_EQ(stream_write(zip, "more", 4), -1);
    char back[32] = {};
    // 32 bytes are asked for and 14 come back, because finishing has marked the end of the data.
    // The zeroed array supplies the terminator for the string comparison.
    EXPECT_EQ(stream_read(zip, back, sizeof(back)), 14);
    EXPECT_STREQ(back, "hello, grabber");
    EXPECT_FALSE(stream_zip_finish(io));  // not a zip Stream
    stream_delete(zip);
}

TEST(ZipStream, SyncFlushedPiecesAreReadableAtOnce)
{
    Stream *io = stream_open_memio();
    Stream *writer = stream_open_zip(io, ZIP_WRITE | ZIP_GZIP_HEADER);
    // Both zip Streams share one memio: the writer appends compressed bytes and the reader takes
    // them from the front.
    Stream *reader = stream_open_zip(io, ZIP_READ | ZIP_GZIP_HEADER);
    for (int i = 0; i < 3; i++) {
        std::string message = "message " + std::to_string(i);
        ASSERT_TRUE(stream_write_be32(writer, uint32_t(message.size())));
        ASSERT_TRUE(stream_write_all(writer, message.data(), int64_t(message.size())));
        // The compressor may hold bytes back until it is flushed. Without this the reader could
        // run out of input in the middle of a message.
        ASSERT_TRUE(stream_flush(writer));
        uint32_t length = 0;
        ASSERT_TRUE(stream_read_be32(reader, &length));
        std::string got(length, '\0');
        ASSERT_TRUE(stream_read_all(reader, &got[0], length));
        EXPECT_EQ(got, message);
    }
    // Both wrap io, so one of them has to let go of it first, or io would be deleted twice.
    stream_detach(reader);
    stream_delete(reader);
    stream_delete(writer);  // deletes io
}

TEST(ZipStream, CloseDeletesTheWrappedStreamDetachKeepsIt)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE *f = fdopen(fds[1], "w");
    Stream *file = stream_open_stdio(f, "pipe");
    Stream *zip = stream_open_zip(file, ZIP_WRITE);
    EXPECT_TRUE(stream_write_all(zip, "abc", 3));
    stream_delete(zip);
    EXPECT_EQ(fcntl(fds[1], F_GETFD), -1);  // closed with the file Stream
    // The read end is kept open until the zip is gone, since a write into a pipe without a reader
    // raises SIGPIPE.
    close(fds[0]);

    Stream *out = stream_open_memio();
    zip = stream_open_zip(out, ZIP_WRITE);
    EXPECT_TRUE(stream_write_all(zip, "abc", 3));
    stream_detach(zip);  // finishes the data
    stream_delete(zip);
    Stream *in = stream_open_zip(out, ZIP_READ);
    char back[8] = {};
    // Getting exactly three bytes from a larger request shows that detaching wrote the end of the
    // data and left out usable.
    EXPECT_EQ(stream_read(in, back, sizeof(back)), 3);
    EXPECT_STREQ(back, "abc");
    stream_delete(in);
}

TEST(ZipStream, NoReadAheadLeavesWhatFollowsTheData)
{
    Bytes data = text_bytes(3000, 4);
    Bytes packed = compress(data, 0);
    const char tail[] = "TAIL";
    // Adds four bytes, without the terminating NUL of the array.
    packed.insert(packed.end(), tail, tail + 4);
    Stream *in = stream_open_memin(packed.data(), packed.size());
    // Has to be set before the zip takes any input. Otherwise it may fetch more than the
    // compressed data needs, and the tail would be gone from in.
    stream_set_flags(in, STREAM_NO_READ_AHEAD);
    Stream *zip = stream_open_zip(in, ZIP_READ);
    // The ten spare bytes make the read go on to the end of the compressed data, so that in stands
    // right at the tail.
    Bytes back(data.size() + 10);
    EXPECT_EQ(stream_read(zip, back.data(), int64_t(back.size())), int64_t(data.size()));
    stream_detach(zip);
    stream_delete(zip);
    char rest[8] = {};
    EXPECT_EQ(stream_read(in, rest, sizeof(rest)), 4);
    EXPECT_STREQ(rest, "TAIL");
    stream_delete(in);
}

TEST(ZipStream, WithoutModesBytesPassThrough)
{
    Stream *io = stream_open_memio();
    // With neither ZIP_READ nor ZIP_WRITE nothing is compressed or decoded, yet the end is still
    // reported as for the other modes: first 0, then eof.
    Stream *zip = stream_open_zip(io, 0);
    EXPECT_TRUE(stream_write_all(zip, "plain", 5));
    char back[8] = {};
    EXPECT_EQ(stream_read(zip, back, sizeof(back)), 5);
    EXPECT_STREQ(back, "plain");
    EXPECT_EQ(stream_read(zip, back, sizeof(back)), 0);
    EXPECT_TRUE(stream_eof(zip));
    stream_delete(zip);
}

// The compressed stream decoder: literal frames for the packet and run
// rules, and frames of the test encoder (a second reading of the stream
// format) decoded into every output the decoder allows, compared with the
// pictures converted here by the format's own rules.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame_pattern.h"
#include "stream_expect.h"
#include "ksl_decoder.h"
#include "ksl_encoder.h"
#include "kslcom.h"

namespace {

// Writes the least significant byte first whatever the host's byte order; the caller must make
// sure that four bytes fit at the given offset.
void put32(Bytes &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// A frame header for a width x height image and the given payload.
Bytes frame_of(uint32_t format, int width, int height, const Bytes &payload, uint32_t flags = 1,
               int64_t declared = -1)
{
    // The header is 64 bytes, and fields not set below stay zero. A negative declared length means
    // the true payload size; any other value goes in as it is, so a test can claim a payload
    // longer than the one supplied.
    Bytes f(64, 0);
    put32(f, 0, 0x100);
    put32(f, 12, uint32_t(width));
    put32(f, 16, uint32_t(height));
    put32(f, 20, uint32_t(width));
    put32(f, 24, uint32_t(height));
    put32(f, 28, 60000);
    put32(f, 32, flags);
    put32(f, 36, format);
    put32(f, 40, declared < 0 ? uint32_t(payload.size()) : uint32_t(declared));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// A packet head: id, block; its data follows.
Bytes packet(int id, int block, const Bytes &data = {})
{
    // The data length has 12 bits: the low eight in the first byte, the high four sharing the
    // second byte with the id. For 1024 bytes with id 1 the head begins 0x00, 0x14. The block
    // number follows, low byte first.
    Bytes p = {uint8_t(data.size()), uint8_t((id << 4) | ((data.size() >> 8) & 15)), uint8_t(block),
               uint8_t(block >> 8)};
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Brings the data to 1024 bytes. In the handmade frames here, a packet that is followed by
// anything carries that many, and only the last may be shorter. Added zeros change nothing as
// deltas, but in a raw packet they are pixels.
Bytes padded(Bytes data)
{
    data.resize(1024, 0);
    return data;
}

// Ties the handle to a scope. The decoder keeps the previous image between frames, so a new one of
// these also means a fresh start from a zero image.
struct Decoder {
    KslDecoder *d = ksl_decoder_create();
    ~Decoder() { ksl_decoder_destroy(d); }
};

// 8x2 YUY2 image whose raw key frame sets every byte to a known value.
Bytes key_frame_8x2(Bytes *image)
{
    Bytes raw;
    image->assign(32, 0);
    for (int p = 0; p < 16; p++) {
        // Both pixels of a pair get the same U and V. Pixel 0 is sent as 100, 10, 200 and ends up
        // as the bytes 10, 100; pixel 1 is sent as 100, 11, 200 and becomes 11, 200.
        uint8_t y = uint8_t(10 + p), u = uint8_t(100 + p / 2), v = uint8_t(200 + p / 2);
        raw.insert(raw.end(), {u, y, v});
        (*image)[size_t(2 * p)] = y;
        (*image)[size_t(2 * p + 1)] = p % 2 ? v : u;
    }
    return frame_of(KSLCOM_COMPRESSED_YUY2, 8, 2, cat({packet(3, 0, raw)}), 0x11);
}

// Decodes small payloads on top of a known image. Two equal delta bytes in a row are followed by a
// count of further repeats, and a successful decode returns the size of the frame.
TEST(Decoder, PacketAndRunRules)
{
    Decoder dec;
    Bytes image, out(32);
    Bytes key = key_frame_8x2(&image);
    ASSERT_EQ(ksl_decoder_decode(dec.d, key.data(), key.size(), out.data(), out.size()), int64_t(key.size()));
    ASSERT_EQ(out, image) << "raw triples U, Y, V; even pixels' U and odd pixels' V";

    struct Case {
        const char *what;
        Bytes payload;
        // What the payload adds to each Y sample from the first one on; samples beyond the list
        // stay as they were.
        std::vector<int> luma_added; // per Y sample
    } cases[] = {
        {"an end packet alone keeps the previous image", packet(13, 0), {}},
        {"5 5 3 adds 5 to five samples (two literal, three repeated)", cat({packet(1, 0, {5, 5, 3})}),
         {5, 5, 5, 5, 5}},
        {"5 5 0 5 adds 5 to three: a count of 0 adds nothing and cannot pair",
         cat({packet(1, 0, {5, 5, 0, 5})}), {5, 5, 5}},
        {"a 0 delta moves past a sample", cat({packet(1, 0, {0, 7})}), {0, 7}},
        {"a payload ending in a packet head and one byte decodes what came before",
         cat({packet(1, 0, padded({4})), Bytes{0x00, 0x10, 0x00}}), {4}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own decoder and key frame, because deltas add to the image the
        // decoder holds and would otherwise build on the case before.
        Decoder d2;
        Bytes o(32);
        ASSERT_GT(ksl_decoder_decode(d2.d, key.data(), key.size(), o.data(), o.size()), 0);
        Bytes f = frame_of(KSLCOM_COMPRESSED_YUY2, 8, 2, c.payload);
        ASSERT_EQ(ksl_decoder_decode(d2.d, f.data(), f.size(), o.data(), o.size()), int64_t(f.size()));
        // Only the even bytes, the Y samples, are changed, so the comparison also shows that U and
        // V were left alone.
        Bytes want = image;
        for (size_t i = 0; i < c.luma_added.size(); i++)
            want[2 * i] = uint8_t(want[2 * i] + c.luma_added[i]);
        EXPECT_EQ(o, want);
    }
}

TEST(Decoder, RunsAcrossPacketsAndPassOrder)
{
    {
        SCOPED_TRACE("a pair ends one packet of a component, its count opens the next");
        Decoder dec;
        // 1022 alternating bytes and the pair 5 5 fill the 1024 bytes of the first packet exactly.
        // The count 3 comes only in the next packet of that component, behind one of another
        // component, so the run state must be kept per component. 1022 + 2 + 3 gives 1027 changed
        // samples.
        Bytes first;
        for (int i = 0; i < 1022; i++)
            first.push_back(uint8_t(i % 2 ? 2 : 1)); // never two equal bytes in a row
        first.insert(first.end(), {5, 5});
        Bytes f = frame_of(KSLCOM_COMPRESSED_YUY2, 64, 17,
                           cat({packet(1, 0, first), packet(0, 0, padded({})), packet(1, 1, {3})}));
        // The filler differs from zero, so a sample the decoder fails to write shows up against
        // the expected zero image.
        Bytes out(64 * 17 * 2, 0xEE);
        ASSERT_EQ(ksl_decoder_decode(dec.d, f.data(), f.size(), out.data(), out.size()), int64_t(f.size()));
        Bytes want(out.size(), 0); // the first frame starts from a zero image
        for (size_t i = 0; i < 1027; i++)
            want[2 * i] = uint8_t(i < 1022 ? (i % 2 ? 2 : 1) : 5);
        EXPECT_EQ(out, want);
    }
    {
        SCOPED_TRACE("raw packets are read in the second pass, after every delta");
        Decoder dec;
        // The raw packet comes first in the payload but takes effect last. With deltas applied
        // after it, pixel 0 would end at 8 + 1 = 9 and pixel 1 would keep its 4; instead the raw
        // values 8 and 0 stand.
        Bytes f = frame_of(KSLCOM_COMPRESSED_YUY2, 8, 2, cat({packet(3, 0, padded({9, 8, 7})), packet(1, 0, {1, 4})}));
        Bytes out(32, 0xEE);
        ASSERT_EQ(ksl_decoder_decode(dec.d, f.data(), f.size(), out.data(), out.size()), int64_t(f.size()));
        Bytes want(32, 0); // the padding zeros are raw pixels too
        want[0] = 8;       // pixel 0: the delta 1, then its raw Y
        want[1] = 9;       // its U
        EXPECT_EQ(out, want);
    }
}

// There are two ways to fail: KSL_ERROR for a stream that cannot be understood, and 0 for sizes
// that do not fit the input, the output or the limits.
TEST(Decoder, ErrorsAndSizes)
{
    Decoder dec;
    Bytes out(32);
    {
        SCOPED_TRACE("an unknown packet id fails the frame");
        Bytes f = frame_of(KSLCOM_COMPRESSED_YUY2, 8, 2, cat({packet(1, 0, padded({1})), packet(7, 0, {1, 2})}));
        EXPECT_EQ(ksl_decoder_decode(dec.d, f.data(), f.size(), out.data(), out.size()), KSL_ERROR);
    }
    {
        SCOPED_TRACE("a payload declared longer than given decodes what is there");
        Bytes f = frame_of(KSLCOM_COMPRESSED_YUY2, 8, 2, cat({packet(1, 0, {3})}), 1, 5000);
        out.assign(32, 0);
        // The result counts the bytes that were given, not the 5000 that were declared.
        EXPECT_EQ(ksl_decoder_decode(dec.d, f.data(), f.size(), out.data(), out.size()), int64_t(f.size()));
    }
    {
        SCOPED_TRACE("a frame shorter than its header, an output too small");
        Bytes f = frame_of(KSLCOM_COMPRESSED_YUY2, 8, 2, packet(13, 0));
        // 63 is one byte short of the header; the 31 below is one short of the 8 x 2 x 2 = 32
        // bytes the picture needs.
        EXPECT_EQ(ksl_decoder_decode(dec.d, f.data(), 63, out.data(), out.size()), 0);
        EXPECT_EQ(ksl_decoder_decode(dec.d, f.data(), f.size(), out.data(), 31), 0);
    }
    {
        SCOPED_TRACE("sizes whose 32-bit product wraps are refused before any allocation");
        // 65536 x 32768 x 16 bits wraps to 0 in 32 bits.
        Bytes f = frame_of(KSLCOM_COMPRESSED_YUY2, 65536, 32768, packet(13, 0));
        EXPECT_EQ(ksl_decoder_decode(dec.d, f.data(), f.size(), out.data(), out.size()), 0);
        // 2^28 bytes and more are refused even with room for them claimed.
        Bytes big = frame_of(KSLCOM_COMPRESSED_YUY2, 16384, 8192, packet(13, 0));
        // 16384 x 8192 x 2 is exactly 2^28. The buffer really has only 32 bytes, so the refusal
        // must come before anything is written.
        EXPECT_EQ(ksl_decoder_decode(dec.d, big.data(), big.size(), out.data(), size_t(1) << 30), 0);
        Bytes negative = frame_of(KSLCOM_COMPRESSED_YUY2, -8, 2, packet(13, 0));
        EXPECT_EQ(ksl_decoder_decode(dec.d, negative.data(), negative.size(), out.data(), out.size()), 0);
    }
    {
        SCOPED_TRACE("no output format for a stream that is not compressed");
        Bytes f = frame_of(KSLCOM_YUY2, 8, 2, packet(13, 0));
        EXPECT_EQ(ksl_decoder_decode(dec.d, f.data(), f.size(), out.data(), out.size()), KSL_ERROR);
    }
}

// Reads the header fields back one by one, then checks how the chosen output format changes the
// output size. The format is kept in the decoder, not in the frame.
TEST(Decoder, HeaderAndOutputChoice)
{
    Decoder dec;
    Bytes f = frame_of(KSLCOM_COMPRESSED_BGR24, 10, 4, packet(13, 0), 0x31);
    put32(f, 4, 7);
    // The 64-bit value is stored as two words with the low one first.
    put32(f, 48, 0x89abcdef);
    put32(f, 52, 0x01234567);
    EXPECT_EQ(ksl_decoder_check_header(f.data()), 64);
    EXPECT_EQ(ksl_decoder_payload_format(dec.d, f.data()), uint32_t(KSLCOM_COMPRESSED_BGR24));
    EXPECT_EQ(ksl_decoder_natural_output(KSLCOM_COMPRESSED_BGR24), uint32_t(KSLCOM_BGR24));
    // An end packet without data is just its four-byte head.
    EXPECT_EQ(ksl_decoder_payload_length(dec.d, f.data()), 4u);
    CapkitRect r;
    ksl_decoder_region(dec.d, f.data(), &r);
    EXPECT_EQ(r.x, 7);
    EXPECT_EQ(r.width, 10);
    CapkitMode m;
    EXPECT_EQ(ksl_decoder_mode(dec.d, f.data(), &m), 60000);
    EXPECT_TRUE(ksl_decoder_is_key_frame(dec.d, f.data()));
    EXPECT_TRUE(ksl_decoder_flag5(dec.d, f.data()));
    EXPECT_EQ(ksl_decoder_value48(dec.d, f.data()), 0x0123456789abcdefull);
    // 10 x 4 pixels of 3 bytes are 120. After the change to a 4-byte format below, the same frame
    // needs 160.
    EXPECT_EQ(ksl_decoder_output_size(dec.d, f.data()), 120u);
    EXPECT_FALSE(ksl_decoder_set_output_format(dec.d, f.data(), KSLCOM_I420)) << "not from an RGB stream";
    EXPECT_EQ(ksl_decoder_output_size(dec.d, f.data()), 120u) << "the stored format is unchanged";
    EXPECT_TRUE(ksl_decoder_set_output_format(dec.d, f.data(), KSLCOM_ARGB32));
    EXPECT_EQ(ksl_decoder_output_size(dec.d, f.data()), 160u);
    // The first word must be the one expected; one more than that and the check answers 0 in place
    // of the header size.
    put32(f, 0, 0x101);
    EXPECT_EQ(ksl_decoder_check_header(f.data()), 0);
}

// ---- Frames of the encoder, in every allowed output ----------------------

struct Stream {
    uint32_t format;
    std::vector<uint32_t> outputs;
};

// Each list starts with the stream's own format uncompressed. The YUV streams go to YUV and grey
// outputs only, the RGB ones to their own byte order or to ARGB32.
const Stream streams[] = {
    {KSLCOM_COMPRESSED_YUY2, {KSLCOM_YUY2, KSLCOM_YV12, KSLCOM_2VUY, KSLCOM_Y8, KSLCOM_I420}},
    {KSLCOM_COMPRESSED_2VUY, {KSLCOM_2VUY, KSLCOM_YUY2, KSLCOM_YV12, KSLCOM_Y8, KSLCOM_I420}},
    {KSLCOM_COMPRESSED_RGB24, {KSLCOM_RGB24, KSLCOM_ARGB32}},
    {KSLCOM_COMPRESSED_BGR24, {KSLCOM_BGR24, KSLCOM_ARGB32}},
};

struct Shape {
    int sweeps;
    bool interlaced;
};

TEST(Decoder, EncodedFramesInEveryOutput)
{
    // Key, delta and mixed frames, with and without an end packet, and a size
    // change (the reference restarts), over images of several packets.
    struct Step {
        int kind;
        bool end;
        int w, h;
    };
    // The order matters, because a delta frame builds on the picture before it. The change to 64 x
    // 22 comes with a key frame, and the delta after it must build on the new size.
    const Step steps[] = {
        {KSL_ENCODE_KEY, true, 96, 40},    {KSL_ENCODE_DELTA, true, 96, 40}, {KSL_ENCODE_DELTA, false, 96, 40},
        {KSL_ENCODE_MIXED, true, 96, 40},  {KSL_ENCODE_DELTA, false, 96, 40}, {KSL_ENCODE_KEY, false, 96, 40},
        {KSL_ENCODE_DELTA, true, 96, 40},  {KSL_ENCODE_KEY, true, 64, 22},   {KSL_ENCODE_DELTA, false, 64, 22},
    };
    const Shape shapes[] = {{1, false}, {2, false}, {1, true}, {2, true}};
    for (const Stream &s : streams)
        for (uint32_t out : s.outputs)
            for (const Shape &shape : shapes) {
                char what[80];
                snprintf(what, sizeof(what), "stream 0x%x, output 0x%x, %d sweep(s)%s", s.format, out, shape.sweeps,
                         shape.interlaced ? ", interlaced" : "");
                SCOPED_TRACE(what);
                // The encoder keeps a reference picture just as the decoder does, so one of each
                // lives through all the steps and both must see the same frames in the same order.
                KslEncoder *enc = ksl_encoder_create(s.format, shape.sweeps, shape.interlaced);
                ASSERT_NE(enc, nullptr);
                uint32_t natural = ksl_encoder_natural_format(enc);
                Decoder dec;
                uint32_t frame_number = 0;
                for (const Step &st : steps) {
                    Bytes source(frame_pattern_size(natural, st.w, st.h));
                    frame_pattern_fill(source.data(), natural, st.w, st.h, frame_number);
                    CapkitMode mode = {st.w, st.h, 60000};
                    size_t size = 0;
                    uint8_t *f = ksl_encoder_frame(enc, source.data(), st.w, st.h, 0, 0, &mode, st.kind, st.end,
                                                   frame_number, &size);
                    ASSERT_NE(f, nullptr);
                    // The format has to be chosen before the output size is asked for, since the
                    // size depends on it.
                    ASSERT_TRUE(ksl_decoder_set_output_format(dec.d, f, out));
                    // The buffer is larger than needed, which the decoder must accept; the spare
                    // bytes are cut off before the comparison.
                    Bytes got(ksl_decoder_output_size(dec.d, f) + 16, 0xEE);
                    EXPECT_EQ(ksl_decoder_decode(dec.d, f, size, got.data(), got.size()), int64_t(size));
                    size_t row = source.size() / size_t(st.h);
                    Bytes want = expected(natural, out, carried(source, row, st.h, shape.interlaced), st.w, st.h,
                                          shape.interlaced);
                    got.resize(want.size());
                    EXPECT_EQ(got, want) << "frame " << frame_number;
                    // The encoder hands over each frame as malloc memory that the caller frees.
                    free(f);
                    frame_number++;
                    // Later frames build on this one and would fail with it. The loop is left with
                    // break so that the encoder is still destroyed, and only then does the test
                    // return.
                    if (HasFailure())
                        break;
                }
                ksl_encoder_destroy(enc);
                if (HasFailure())
                    return;
            }
}

} // namespace

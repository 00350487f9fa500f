/*
 * Checks how H.264 data is judged to be a key frame, from raw bytes up to the flag on a packet.
 * Table tests cover start-code payloads, avcC extradata and length-prefixed payloads, and a plain
 * byte loop acts as the reference for fixed overlaps and generated payloads. The avcC builder
 * supplies both the extradata table and one stream of the hand-built input, so framing detection
 * and flag setting are exercised on records of the same layout.
 */
#include <mmffmpeg/detail/ffhandle.h>
#include <mmffmpeg/h264.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

using Bytes = std::vector<uint8_t>;

// The scan is a small ordered state machine: an SPS (type 7) must come first, then a PPS (type 8),
// then an IDR slice (type 5). The type is the low five bits of the header byte, so 0x67 and 0x27
// both give 7. Units that arrive too early do not count, but they do not spoil a proper sequence
// that follows.
TEST(H264KeyFrame, ScanNeedsSpsThenPpsThenIdr)
{
    const struct {
        const char* name;
        Bytes payload;
        bool key;
    } cases[] = {
        {"four-byte start codes SPS PPS, three-byte IDR",
         {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 1, 0x65, 0x88}, true},
        {"IDR first", {0, 0, 1, 0x65, 0x88, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xce}, false},
        {"IDR then SPS PPS IDR", {0, 0, 1, 0x65, 0, 0, 1, 0x67, 0, 0, 1, 0x68, 0, 0, 1, 0x65}, true},
        {"non-IDR slice only", {0, 0, 1, 0x41}, false},
        {"PPS before SPS", {0, 0, 1, 0x68, 0, 0, 1, 0x67, 0, 0, 1, 0x65, 0x88}, false},
        {"PPS before SPS, then a proper set", {0, 0, 1, 0x68, 0, 0, 1, 0x67, 0, 0, 1, 0x68, 0, 0, 1, 0x65}, true},
        {"SPS and PPS without IDR", {0, 0, 1, 0x67, 0, 0, 1, 0x68, 0, 0, 1, 0x41, 0x9a}, false},
        {"NAL header bits above the type are ignored", {0, 0, 1, 0x27, 0, 0, 1, 0x28, 0, 0, 1, 0x25}, true},
        {"IDR start code as the last four bytes", {0, 0, 1, 0x67, 0, 0, 1, 0x68, 0, 0, 1, 0x65}, true},
        {"shorter than four bytes", {0, 0, 1}, false},
        {"empty", {}, false},
    };
    // The empty payload may pass a null pointer with size 0, so the scan has to look at the size
    // before it reads.
    for (const auto& c : cases)
        EXPECT_EQ(mmffmpeg::h264::hasKeyFrame(c.payload.data(), c.payload.size()), c.key) << c.name;
}

namespace {

// The rule as a plain byte loop, to hold the fast scan to it.
bool keyByByteLoop(const Bytes& p)
{
    // Progress bits: 1 for an SPS, 2 for a PPS seen after it, 4 for an IDR after both. The value
    // therefore runs only through 0, 1, 3 and 7.
    unsigned found = 0;
    // A start code counts only with a header byte behind it, hence j + 3. The bound is written as
    // a sum because size() - 3 would wrap to a huge unsigned value for payloads under three bytes.
    for (size_t j = 0; j + 3 < p.size();) {
        // Moving on by one byte also handles four-byte start codes: at 0 0 0 1 the first position
        // fails on its third byte, and the next position matches 0 0 1.
        if (p[j] != 0 || p[j + 1] != 0 || p[j + 2] != 1) {
            ++j;
            continue;
        }
        const int type = p[j + 3] & 0x1F;
        // A repeated SPS leaves the progress as it is. A PPS counts only while found is exactly 1,
        // so one that comes before the SPS is ignored and has to be sent again.
        if (type == 7)
            found |= 1;
        else if (type == 8 && found == 1)
            found = 3;
        else if (type == 5 && (found & 2))
            found |= 4;
        if (found == 7)
            return true;
        // Steps over the header byte as well as the start code, so a zero header cannot open the
        // next start code. In 0 0 1 0 0 1 0x67 the header at index 3 is 0 and the loop resumes at
        // index 4, so that SPS goes unseen; a step of 3 would find it.
        j += 4;
    }
    return false;
}

} // namespace

// No expected values are written down here: the byte loop decides, and the library's scan has to
// give the same answer for each payload.
TEST(H264KeyFrame, ScanAgreesWithTheByteLoop)
{
    // Start codes that overlap a NAL header byte, or end the payload, are the cases a skip-ahead scan gets wrong.
    const Bytes fixed[] = {
        {0, 0, 1, 0x67, 0, 0, 1, 0x68, 0, 0, 1, 0, 0, 1, 0x65},
        {0, 0, 1, 0, 0, 1, 0x67, 0, 0, 1, 0x68, 0, 0, 1, 0x65},
        {0, 0, 1, 0x67, 0, 0, 1, 0x68, 0, 0, 1},
        {0, 0, 1, 0x67, 0, 0, 1, 0x68, 0, 0, 0, 1, 0x65},
        {1, 0, 0, 1, 0x67, 0, 0, 1, 0x68, 0, 0, 1, 0x65},
    };
    for (const Bytes& b : fixed)
        EXPECT_EQ(mmffmpeg::h264::hasKeyFrame(b.data(), b.size()), keyByByteLoop(b));
    // Random payloads of start codes, NAL headers and loose 0 and 1 bytes,
    // so that every arrangement of them comes up, overlaps included.
    const Bytes pieces[] = {{0, 0, 1}, {0, 0, 0, 1}, {0}, {1}, {0x67}, {0x68}, {0x65}, {0x41}, {0x9A}};
    // The fixed seed makes each run build the same payloads, so a round number in a failure
    // message is enough to find the payload again.
    uint32_t seed = 12345;
    auto next = [&seed] {
        // Unsigned arithmetic wraps modulo 2^32, which is well defined. The shift drops the low
        // eight bits, because the low bits of such a generator repeat after very short periods and
        // would skew the % picks below.
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    int keys = 0;
    for (int round = 0; round < 200000; ++round) {
        Bytes b;
        // The piece count is drawn once per round and lies between 0 and 23; a draw of 0 tests an
        // empty payload.
        for (unsigned n = next() % 24; n > 0; --n) {
            const Bytes& piece = pieces[next() % (sizeof pieces / sizeof pieces[0])];
            b.insert(b.end(), piece.begin(), piece.end());
        }
        const bool expected = keyByByteLoop(b);
        keys += expected;
        // ASSERT rather than EXPECT ends the test at the first mismatch instead of printing one
        // failure for each bad round.
        ASSERT_EQ(mmffmpeg::h264::hasKeyFrame(b.data(), b.size()), expected) << "round " << round;
    }
    // Guards the test itself: if the generator hardly ever produced a key frame, a scan that
    // returned false every time could pass the loop above.
    EXPECT_GT(keys, 100);
}

namespace {

// An avcC record: version 1, profile, compatibility, level, length size - 1,
// then the given parameter sets (each already with its NAL header byte).
Bytes avcC(int lengthSize, const std::vector<Bytes>& sps, const std::vector<Bytes>& pps)
{
    // The length size sits in the low two bits of the fifth byte, so 4 gives 0xFF, 2 gives 0xFD
    // and 1 gives 0xFC. The SPS count uses the low five bits of the next byte, so one SPS gives
    // 0xE1. Larger values would run into the bits that are set around them.
    Bytes out{1, 0x42, 0xC0, 0x1E, uint8_t(0xFC | (lengthSize - 1)), uint8_t(0xE0 | sps.size())};
    // Each set is preceded by its size as two big-endian bytes, so a four-byte SPS is stored as 0
    // 4 and then its bytes.
    auto put = [&out](const Bytes& set) {
        out.push_back(uint8_t(set.size() >> 8));
        out.push_back(uint8_t(set.size()));
        out.insert(out.end(), set.begin(), set.end());
    };
    for (const Bytes& set : sps)
        put(set);
    out.push_back(uint8_t(pps.size()));
    for (const Bytes& set : pps)
        put(set);
    return out;
}

} // namespace

// Two answers are checked apart: lengthSize is 0 unless the extradata is an avcC record, and the
// sets flag needs an intact SPS and PPS. A record with broken or absent sets still reports its
// length size, since the packets are length-prefixed either way.
TEST(H264KeyFrame, FramingFromExtradata)
{
    const Bytes sps{0x67, 0x42, 0xC0, 0x1E}, pps{0x68, 0xCE, 0x3C, 0x80};
    Bytes cut = avcC(4, {sps}, {pps});
    // The full record has 19 bytes: 6 of header, 2 + 4 for the SPS, 1 for the PPS count and 2 + 4
    // for the PPS. Without the last two, the PPS still claims four bytes but only two remain.
    cut.resize(cut.size() - 2);
    const struct {
        const char* name;
        Bytes extradata;
        int lengthSize;
        bool sets;
    } cases[] = {
        {"none", {}, 0, false},
        {"Annex B parameter sets", {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE}, 0, false},
        {"avcC, 4-byte lengths, SPS and PPS", avcC(4, {sps}, {pps}), 4, true},
        {"avcC, 2-byte lengths", avcC(2, {sps}, {pps}), 2, true},
        {"avcC, 1-byte lengths", avcC(1, {sps}, {pps}), 1, true},
        {"avcC without parameter sets", avcC(4, {}, {}), 4, false},
        {"avcC with an SPS only", avcC(4, {sps}, {}), 4, false},
        {"avcC whose PPS runs past the end", cut, 4, false},
        {"avcC whose sets are of the wrong type", avcC(4, {pps}, {sps}), 4, false},
        {"too short for a record", {1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1}, 0, false},
    };
    for (const auto& c : cases) {
        auto framing = mmffmpeg::h264::framingFromExtradata(c.extradata.data(), c.extradata.size());
        EXPECT_EQ(framing.lengthSize, c.lengthSize) << c.name;
        EXPECT_EQ(framing.parameterSetsInExtradata, c.sets) << c.name;
    }
}

// Here each unit follows a big-endian length instead of a start code. Parameter sets found in the
// extradata count as already seen, so an IDR slice alone is enough; otherwise the SPS, PPS, IDR
// order applies within the payload.
TEST(H264KeyFrame, LengthPrefixedScan)
{
    using mmffmpeg::h264::NalFraming;
    NalFraming withSets;
    withSets.lengthSize = 4;
    withSets.parameterSetsInExtradata = true;
    NalFraming inBand;
    inBand.lengthSize = 4;
    NalFraming short2;
    short2.lengthSize = 2;
    short2.parameterSetsInExtradata = true;

    // Lengths come from the payload and have to be checked against the bytes left. 0xFFFFFFFF
    // added to a position in 32 bits would wrap to a small number and appear to fit. The start
    // code 0 0 1 0x65 read as a length is 357, with one byte left, so it is no unit.
    const struct {
        const char* name;
        NalFraming framing;
        Bytes payload;
        bool key;
    } cases[] = {
        {"IDR slice, sets in extradata", withSets, {0, 0, 0, 3, 0x65, 0x88, 0x84}, true},
        {"SEI then IDR", withSets, {0, 0, 0, 2, 0x06, 0x05, 0, 0, 0, 2, 0x65, 0x88}, true},
        {"non-IDR slice", withSets, {0, 0, 0, 3, 0x41, 0x9A, 0x02}, false},
        {"IDR without any parameter sets", inBand, {0, 0, 0, 3, 0x65, 0x88, 0x84}, false},
        {"in-band SPS PPS IDR", inBand, {0, 0, 0, 2, 0x67, 0x42, 0, 0, 0, 2, 0x68, 0xCE, 0, 0, 0, 1, 0x65}, true},
        {"in-band PPS before SPS", inBand, {0, 0, 0, 1, 0x68, 0, 0, 0, 1, 0x67, 0, 0, 0, 1, 0x65}, false},
        {"2-byte lengths", short2, {0, 2, 0x41, 0x9A, 0, 2, 0x65, 0x88}, true},
        {"zero-length unit skipped", withSets, {0, 0, 0, 0, 0, 0, 0, 1, 0x65}, true},
        {"length past the end", withSets, {0, 0, 0, 9, 0x65, 0x88}, false},
        {"huge length", withSets, {0xFF, 0xFF, 0xFF, 0xFF, 0x65}, false},
        {"prefix without a unit", withSets, {0, 0, 0, 1}, false},
        {"start codes read as lengths are not key", withSets, {0, 0, 1, 0x65, 0x88}, false},
        {"empty", withSets, {}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mmffmpeg::h264::hasKeyFrame(c.payload.data(), c.payload.size(), c.framing), c.key) << c.name;
    // Framing without a length size is the start-code scan.
    Bytes annexB{0, 0, 1, 0x67, 0, 0, 1, 0x68, 0, 0, 1, 0x65};
    EXPECT_TRUE(mmffmpeg::h264::hasKeyFrame(annexB.data(), annexB.size(), NalFraming()));
}

namespace {

// An input with one stream of each kind the flag rule tells apart.
mmffmpeg::detail::FFPtr<AVFormatContext> makeInput()
{
    mmffmpeg::detail::FFPtr<AVFormatContext> input(avformat_alloc_context());
    // Creation order gives the stream indexes, 0 for H.264 to 3 for AAC, and the table in
    // FlagFollowsStreamKind names streams by these numbers. New kinds belong after the existing
    // ones.
    const struct {
        AVMediaType type;
        AVCodecID codec;
    } streams[] = {{AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264},
                   {AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_MJPEG},
                   {AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_HEVC},
                   {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC}};
    for (const auto& s : streams) {
        AVStream* stream = avformat_new_stream(input.get(), nullptr);
        stream->codecpar->codec_type = s.type;
        stream->codecpar->codec_id = s.codec;
    }
    // Stream 4: H.264 with its parameter sets in an avcC record.
    AVStream* stream = avformat_new_stream(input.get(), nullptr);
    stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    stream->codecpar->codec_id = AV_CODEC_ID_H264;
    const Bytes record = avcC(4, {{0x67, 0x42}}, {{0x68, 0xCE}});
    // FFmpeg frees extradata together with the stream, so it has to come from the av_malloc family
    // and not from new or a vector. The zeroed padding lets bit readers run past the end, and
    // extradata_size leaves it out.
    stream->codecpar->extradata = static_cast<uint8_t*>(av_mallocz(record.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::copy(record.begin(), record.end(), stream->codecpar->extradata);
    stream->codecpar->extradata_size = int(record.size());
    return input;
}

} // namespace

// For H.264 the payload decides, so the flag is both set and cleared whatever the demuxer said.
// The other video streams here are marked key without regard to their bytes, and audio flags pass
// through.
TEST(H264KeyFrame, FlagFollowsStreamKind)
{
    auto input = makeInput();
    Bytes idrOnly{0, 0, 1, 0x65, 0x88, 0x84};
    Bytes full{0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xce, 0, 0, 1, 0x65, 0x88};
    Bytes prefixedIdr{0, 0, 0, 2, 0x65, 0x88};
    Bytes prefixedSlice{0, 0, 0, 2, 0x41, 0x9a};

    // Indexes 9 and -1 lie outside the five streams of the input, so the index must be checked at
    // both ends before the stream array is read.
    const struct {
        const char* name;
        int stream;
        const Bytes* payload;
        int flagsIn;
        int flagsOut;
    } cases[] = {
        {"H.264 IDR without parameter sets loses the demuxer's key flag", 0, &idrOnly, AV_PKT_FLAG_KEY, 0},
        {"H.264 full key frame gains the flag, other bits kept", 0, &full, 0x10, 0x10 | AV_PKT_FLAG_KEY},
        {"MJPEG always key", 1, &idrOnly, 0, AV_PKT_FLAG_KEY},
        {"HEVC always key", 2, &idrOnly, 0, AV_PKT_FLAG_KEY},
        {"audio keeps a cleared flag", 3, &full, 0, 0},
        {"audio keeps a set flag", 3, &idrOnly, AV_PKT_FLAG_KEY, AV_PKT_FLAG_KEY},
        {"unknown stream untouched", 9, &full, 0, 0},
        {"length-prefixed IDR with avcC parameter sets is key", 4, &prefixedIdr, 0, AV_PKT_FLAG_KEY},
        {"length-prefixed non-IDR slice is not", 4, &prefixedSlice, AV_PKT_FLAG_KEY, 0},
        {"negative stream untouched", -1, &full, AV_PKT_FLAG_KEY, AV_PKT_FLAG_KEY},
    };
    for (const auto& c : cases) {
        // The packet only borrows the vector's bytes: buf stays null from the zero initialization,
        // so there is nothing to unref at the end of a round.
        AVPacket packet{};
        packet.data = const_cast<uint8_t*>(c.payload->data());
        packet.size = int(c.payload->size());
        packet.stream_index = c.stream;
        packet.flags = c.flagsIn;
        mmffmpeg::setKeyFrameFlag(packet, input.get());
        EXPECT_EQ(packet.flags, c.flagsOut) << c.name;
    }
}

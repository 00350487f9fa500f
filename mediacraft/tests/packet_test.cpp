/*
 * Checks that Packet, which extends AVPacket, owns its payload and side data, and that packet
 * times are converted to microseconds or refused as a whole. SourcePacket supplies a
 * reference-counted packet with known values, and the tests copy, assign or refill from it and
 * then release, overwrite or share the memory to show who owns what. Comparing data and buf
 * pointers tells a deep copy from a new reference, which equal bytes alone could not.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include <mmffmpeg/packet.h>
#include <mmffmpeg/packettime.h>

using mmffmpeg::Packet;

namespace {

// A reference-counted FFmpeg packet with payload and one side-data entry.
struct SourcePacket {
    // Allocated by the member initializer, so the packet exists before the constructor body fills
    // it. The destructor's av_packet_free also releases the payload and side data.
    AVPacket* pkt = av_packet_alloc();
    explicit SourcePacket(const std::vector<uint8_t>& payload)
    {
        EXPECT_EQ(av_new_packet(pkt, int(payload.size())), 0);
        std::memcpy(pkt->data, payload.data(), payload.size());
        pkt->pts = 900;
        pkt->dts = 800;
        pkt->duration = 40;
        pkt->stream_index = 2;
        // A second flag next to the key bit makes sure that isKeyFrame tests the bit and not the
        // whole value.
        pkt->flags = AV_PKT_FLAG_KEY | AV_PKT_FLAG_DISCARD;
        uint8_t* side = av_packet_new_side_data(pkt, AV_PKT_DATA_NEW_EXTRADATA, 3);
        side[0] = 7, side[1] = 8, side[2] = 9;
    }
    ~SourcePacket() { av_packet_free(&pkt); }
};

const std::vector<uint8_t> kPayload = {0, 0, 1, 0x65, 0xaa, 0xbb, 0xcc};

} // namespace

// Absent times are AV_NOPTS_VALUE and not 0, because 0 is a valid timestamp. Copying an empty
// packet leaves the copy without a payload.
TEST(Packet, DefaultIsEmpty)
{
    Packet p;
    EXPECT_EQ(p.data, nullptr);
    EXPECT_EQ(p.size(), 0);
    EXPECT_EQ(p.pts(), AV_NOPTS_VALUE);
    EXPECT_EQ(p.dts(), AV_NOPTS_VALUE);
    EXPECT_EQ(p.flags(), 0);
    EXPECT_EQ(p.streamIndex(), 0u);
    EXPECT_EQ(p.duration(), 0);
    Packet copy(p);
    EXPECT_EQ(copy.data, nullptr);
    EXPECT_EQ(copy.size(), 0);
}

TEST(Packet, CopiesOwnTheirPayloadAfterTheSourceIsGone)
{
    std::unique_ptr<Packet> copy;
    // Kept only to compare addresses; it dangles once the inner scope ends and must not be read.
    const uint8_t* sourceBytes = nullptr;
    {
        SourcePacket src(kPayload);
        sourceBytes = src.pkt->data;
        copy.reset(new Packet(*src.pkt));
    }
    ASSERT_EQ(copy->size(), int(kPayload.size()));
    // The source is reference counted, so av_packet_ref would have given the same address. A
    // different one proves that the bytes were copied.
    EXPECT_NE(copy->data, sourceBytes);
    EXPECT_EQ(std::vector<uint8_t>(copy->data, copy->data + copy->size()), kPayload);
    EXPECT_EQ(copy->pts(), 900);
    EXPECT_EQ(copy->dts(), 800);
    EXPECT_EQ(copy->duration(), 40);
    EXPECT_EQ(copy->streamIndex(), 2u);
    EXPECT_TRUE(copy->isKeyFrame());

    size_t sideSize = 0;
    const uint8_t* side = av_packet_get_side_data(copy.get(), AV_PKT_DATA_NEW_EXTRADATA, &sideSize);
    ASSERT_NE(side, nullptr);
    EXPECT_EQ(sideSize, 3u);
    EXPECT_EQ(side[2], 9);

    // Packet to Packet: a second, independent buffer.
    Packet second(*copy);
    // The first copy goes away before the second is read, so a shared buffer would not pass
    // unnoticed by chance of a longer lifetime.
    copy.reset();
    EXPECT_EQ(std::vector<uint8_t>(second.data, second.data + second.size()), kPayload);
}

TEST(Packet, AssignmentCopiesAndSelfAssignmentKeeps)
{
    SourcePacket src(kPayload);
    Packet a(*src.pkt);
    Packet b;
    // Gives b a time of its own, so the later 900 shows that assignment replaces old fields.
    b.setPTS(5);
    b = a;
    EXPECT_NE(a.data, b.data);
    EXPECT_NE(a.buf, b.buf);
    EXPECT_EQ(b.pts(), 900);
    EXPECT_EQ(std::vector<uint8_t>(b.data, b.data + b.size()), kPayload);

    uint8_t* before = a.data;
    Packet& alias = a;
    // The data pointer has to stay the same, so assignment must notice that both sides are one
    // object before it releases or reallocates anything.
    a = alias;
    EXPECT_EQ(a.data, before);
    EXPECT_EQ(std::vector<uint8_t>(a.data, a.data + a.size()), kPayload);

    // Moving copies too: the source keeps its payload.
    Packet moved(std::move(b));
    EXPECT_EQ(std::vector<uint8_t>(b.data, b.data + b.size()), kPayload);
    EXPECT_NE(moved.data, b.data);
}

// Follows one packet through the refill cases in order: first allocation, reuse, a buffer held
// elsewhere, growth, and an empty source. Each step relies on the state left by the one before it.
TEST(Packet, RefillReusesItsOwnBufferOnlyWhenNothingElseHoldsIt)
{
    const std::vector<uint8_t> big(1000, 0x5a);
    SourcePacket large(big), small(kPayload);
    Packet p;
    ASSERT_EQ(p.refill(*large.pkt), 0); // nothing to reuse yet
    ASSERT_NE(p.buf, nullptr);
    const AVBufferRef* first = p.buf;

    // Into the same buffer: payload, padding, props and side data of the new source.
    p.setPTS(1);
    // Seven bytes go into a buffer full of 0x5a, so the padding behind them holds old payload
    // unless refill clears it. That is what the zero check below looks for.
    ASSERT_EQ(p.refill(*small.pkt), 0);
    EXPECT_EQ(p.buf, first);
    EXPECT_EQ(p.data, first->data);
    EXPECT_EQ(std::vector<uint8_t>(p.data, p.data + p.size()), kPayload);
    EXPECT_EQ(std::vector<uint8_t>(p.data + p.size(), p.data + p.size() + AV_INPUT_BUFFER_PADDING_SIZE),
              std::vector<uint8_t>(AV_INPUT_BUFFER_PADDING_SIZE, 0));
    EXPECT_EQ(p.pts(), 900);
    EXPECT_EQ(p.streamIndex(), 2u);
    size_t sideSize = 0;
    ASSERT_NE(av_packet_get_side_data(&p, AV_PKT_DATA_NEW_EXTRADATA, &sideSize), nullptr);
    EXPECT_EQ(sideSize, 3u);
    // The previous source had a side-data entry too; a count of 1 shows that refill replaces the
    // entries and does not append to them.
    EXPECT_EQ(p.side_data_elems, 1);

    // A reference held elsewhere (a muxer, say) keeps its bytes: a new buffer.
    AVPacket* held = av_packet_alloc();
    // The extra reference means p is no longer the only holder of its buffer. Writing the next
    // payload in place would change the bytes that held still points to.
    ASSERT_EQ(av_packet_ref(held, &p), 0);
    ASSERT_EQ(p.refill(*large.pkt), 0);
    EXPECT_NE(p.data, held->data);
    EXPECT_EQ(std::vector<uint8_t>(held->data, held->data + held->size), kPayload);
    EXPECT_EQ(std::vector<uint8_t>(p.data, p.data + p.size()), big);
    av_packet_free(&held);

    // A payload larger than the buffer gets a larger one; an empty source empties the packet.
    const std::vector<uint8_t> bigger(5000, 0xa5);
    SourcePacket larger(bigger);
    ASSERT_EQ(p.refill(*larger.pkt), 0);
    EXPECT_EQ(std::vector<uint8_t>(p.data, p.data + p.size()), bigger);
    Packet empty;
    ASSERT_EQ(p.refill(empty), 0);
    EXPECT_EQ(p.size(), 0);
    EXPECT_EQ(p.data, nullptr);
    // Refilling from itself must also succeed; at this point the packet is empty.
    ASSERT_EQ(p.refill(p), 0);
}

TEST(Packet, KeyFrameIsBitZeroOnly)
{
    // Negative values show that only bit 0 matters: in two's complement -2 has it clear and -1 has
    // it set.
    struct Case {
        int flags;
        bool key;
    } cases[] = {{0, false}, {1, true}, {2, false}, {3, true}, {0x10, false}, {0x11, true}, {-2, false}, {-1, true}};
    for (const Case& c : cases) {
        Packet p;
        // The qualified name is needed because Packet's flags() method hides the AVPacket field of
        // the same name.
        p.AVPacket::flags = c.flags;
        EXPECT_EQ(p.isKeyFrame(), c.key) << c.flags;
        EXPECT_EQ(p.flags(), c.flags);
    }
}

TEST(Packet, FieldSettersAndStreamIndex)
{
    Packet p;
    p.setPTS(1);
    p.setDTS(2);
    p.setDuration(3);
    p.setStreamIndex(4);
    EXPECT_EQ(p.AVPacket::pts, 1);
    EXPECT_EQ(p.AVPacket::dts, 2);
    EXPECT_EQ(p.AVPacket::duration, 3);
    EXPECT_EQ(p.stream_index, 4);
    // streamIndex() returns an unsigned value, so a stream index of -1 reads as 0xffffffff and
    // fails an ordinary upper-bound check.
    p.stream_index = -1;
    EXPECT_EQ(p.streamIndex(), 0xffffffffu);
}

TEST(Packet, CopyOfNonRefcountedPacket)
{
    // A packet pointing at caller memory (no buf): the copy must own a buffer.
    std::vector<uint8_t> bytes = kPayload;
    Packet bare;
    bare.data = bytes.data();
    bare.AVPacket::size = int(bytes.size());
    // The cast selects the constructor that takes a raw AVPacket instead of Packet's own copy
    // constructor.
    Packet copy(static_cast<const AVPacket&>(bare));
    bare.data = nullptr; // never freed by the packet: it has no buf
    bare.AVPacket::size = 0;
    ASSERT_NE(copy.buf, nullptr);
    // Wiping the caller's bytes before the comparison shows that the copy does not point into
    // them.
    bytes.assign(bytes.size(), 0);
    EXPECT_EQ(std::vector<uint8_t>(copy.data, copy.data + copy.size()), kPayload);
}

// Each time is rescaled to microseconds and then moved by the origin, while the duration is only
// rescaled. In the plain case 5 ms becomes 5000 and lands on 1005000, and the duration of 2
// becomes 2000. At 90 kHz one tick is 11.1 microseconds, which rounds to 11.
TEST(PacketTime, MicrosecondsOnAnOriginOrRefused)
{
    const int64_t none = AV_NOPTS_VALUE;
    const AVRational ms{1, 1000}, pal{1, 90000}, seconds{1, 1};
    // The bounds are exact: INT64_MAX - 2000 plus 2000 still fits, while a sum of INT64_MIN is
    // refused because that value is AV_NOPTS_VALUE. A time that does not fit refuses the packet,
    // but a duration that does not fit only becomes 0, meaning unknown.
    const struct {
        const char* name;
        AVRational tb;
        int64_t origin, pts, dts, duration;
        bool ok;
        int64_t outPts, outDts, outDuration;
    } cases[] = {
        {"plain", ms, 1000000, 5, 4, 2, true, 1005000, 1004000, 2000},
        {"90 kHz rounds to nearest", pal, 0, 1, 1, 0, true, 11, 11, 0},
        {"missing dts takes pts", ms, 0, 7, none, 0, true, 7000, 7000, 0},
        {"missing pts takes dts", ms, 0, none, 7, 0, true, 7000, 7000, 0},
        {"both missing stay missing", ms, 10, none, none, 0, true, none, none, 0},
        {"origin pushes past INT64_MAX", ms, INT64_MAX - 1000, 2, 2, 0, false, 0, 0, 0},
        {"origin lands on the last value", ms, INT64_MAX - 2000, 2, 2, 0, true, INT64_MAX, INT64_MAX, 0},
        {"sum would read as no time", ms, INT64_MIN + 1000, -1, -1, 0, false, 0, 0, 0},
        {"negative overflow", ms, INT64_MIN + 10, -1, 0, 0, false, 0, 0, 0},
        {"rescale out of range", seconds, 0, INT64_MAX / 1000, 0, 0, false, 0, 0, 0},
        {"only dts unrepresentable", seconds, 0, 1, INT64_MIN + 1, 0, false, 0, 0, 0},
        {"duration out of range becomes unknown", seconds, 0, 1, 1, INT64_MAX, true, 1000000, 1000000, 0},
    };
    for (const auto& c : cases) {
        AVPacket packet{};
        packet.pts = c.pts;
        packet.dts = c.dts;
        packet.duration = c.duration;
        EXPECT_EQ(mmffmpeg::packetToMicroseconds(packet, c.tb, c.origin), c.ok) << c.name;
        // Both times have to be worked out before either is stored. With a valid pts and a dts
        // that overflows, the pts must still be the original one.
        if (!c.ok) {
            EXPECT_EQ(packet.pts, c.pts) << c.name << ": a refused packet keeps its times";
            continue;
        }
        EXPECT_EQ(packet.pts, c.outPts) << c.name;
        EXPECT_EQ(packet.dts, c.outDts) << c.name;
        EXPECT_EQ(packet.duration, c.outDuration) << c.name;
    }

    // The same limits hold for subtraction. 0 - INT64_MIN would be 2^63, one more than fits, and
    // -1 - INT64_MAX is exactly INT64_MIN, the marker for no time. 0 - INT64_MAX gives INT64_MIN +
    // 1, the lowest usable value.
    int64_t r = 0;
    EXPECT_FALSE(mmffmpeg::subtractTime(INT64_MIN + 5, 10, &r));
    EXPECT_FALSE(mmffmpeg::subtractTime(0, INT64_MIN, &r));
    EXPECT_FALSE(mmffmpeg::subtractTime(-1, INT64_MAX, &r)) << "would read as no time";
    EXPECT_TRUE(mmffmpeg::subtractTime(0, INT64_MAX, &r));
    EXPECT_EQ(r, INT64_MIN + 1);
    EXPECT_FALSE(mmffmpeg::rescaleTime(AV_NOPTS_VALUE, ms, ms, &r));
}

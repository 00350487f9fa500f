#include <mmffmpeg/h264.h>

#include <cstring>

namespace mmffmpeg {
namespace h264 {

namespace {

enum : unsigned { SeenSps = 1, SeenPps = 2, SeenIdr = 4, SeenAll = 7 };
enum : int { NalIdr = 5, NalSps = 7, NalPps = 8 };

// Follows the NAL unit types of one payload; done once SPS, PPS, IDR were
// seen in this order.
class KeyFrameScan {
public:
    explicit KeyFrameScan(unsigned state = 0) : state_(state) {}

    bool feed(uint8_t header)
    {
        switch (header & 0x1F) {
        case NalSps:
            state_ |= SeenSps;
            break;
        case NalPps:
            // A PPS only counts right after an SPS.
            if (state_ == SeenSps)
                state_ = SeenSps | SeenPps;
            break;
        case NalIdr:
            if (state_ & SeenPps)
                state_ |= SeenIdr;
            break;
        default:
            break;
        }
        return state_ == SeenAll;
    }

private:
    unsigned state_;
};

unsigned readBigEndian(const uint8_t* p, int bytes)
{
    unsigned value = 0;
    for (int i = 0; i < bytes; ++i)
        value = (value << 8) | p[i];
    return value;
}

// Walks `count` 16-bit-length-prefixed parameter sets of an avcC record;
// true when all fit and at least one has the wanted NAL type.
bool readParameterSets(const uint8_t*& p, const uint8_t* end, unsigned count, int wanted)
{
    bool found = false;
    for (unsigned i = 0; i < count; ++i) {
        if (end - p < 2)
            return false;
        const size_t length = readBigEndian(p, 2);
        p += 2;
        if (size_t(end - p) < length)
            return false;
        if (length > 0 && (p[0] & 0x1F) == wanted)
            found = true;
        p += length;
    }
    return found;
}

} // namespace

NalFraming framingFromExtradata(const uint8_t* extradata, size_t size)
{
    NalFraming framing;
    // An AVCDecoderConfigurationRecord starts with version 1; start codes
    // start with 0.
    if (!extradata || size < 7 || extradata[0] != 1)
        return framing;
    framing.lengthSize = (extradata[4] & 0x03) + 1;
    const uint8_t* p = extradata + 6;
    const uint8_t* end = extradata + size;
    const bool sps = readParameterSets(p, end, extradata[5] & 0x1F, NalSps);
    if (!sps || p >= end)
        return framing;
    const unsigned ppsCount = *p++;
    framing.parameterSetsInExtradata = readParameterSets(p, end, ppsCount, NalPps);
    return framing;
}

bool hasKeyFrame(const uint8_t* data, size_t size)
{
    if (!data || size < 4)
        return false;
    KeyFrameScan scan;
    // Start codes are found by their 01 byte, which memchr finds far faster
    // than a byte loop: slice data hold few of them. A start code at j needs
    // j + 3 < size, so its 01 byte lies at most at size - 2.
    const uint8_t* const last = data + size - 2;
    const uint8_t* from = data + 2;
    while (from <= last) {
        const auto* one = static_cast<const uint8_t*>(std::memchr(from, 1, size_t(last - from) + 1));
        if (!one)
            break;
        if (one[-1] != 0 || one[-2] != 0) {
            from = one + 1;
            continue;
        }
        if (scan.feed(one[1]))
            return true;
        // The next start code begins after the NAL header byte.
        from = one + 4;
    }
    return false;
}

bool hasKeyFrame(const uint8_t* data, size_t size, const NalFraming& framing)
{
    if (framing.lengthSize == 0)
        return hasKeyFrame(data, size);
    if (!data)
        return false;
    KeyFrameScan scan(framing.parameterSetsInExtradata ? SeenSps | SeenPps : 0);
    const size_t prefix = size_t(framing.lengthSize);
    size_t j = 0;
    while (size - j > prefix) {
        const size_t length = readBigEndian(data + j, framing.lengthSize);
        j += prefix;
        // A length running past the payload: the rest is not NAL units.
        if (length > size - j)
            return false;
        if (length > 0 && scan.feed(data[j]))
            return true;
        j += length;
    }
    return false;
}

} // namespace h264

void setKeyFrameFlag(AVPacket& packet, const AVFormatContext* input)
{
    if (!input || packet.stream_index < 0 || unsigned(packet.stream_index) >= input->nb_streams)
        return;
    const AVStream* stream = input->streams[packet.stream_index];
    if (!stream || !stream->codecpar || stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO)
        return;
    const AVCodecParameters* par = stream->codecpar;
    if (par->codec_id != AV_CODEC_ID_H264) {
        packet.flags |= AV_PKT_FLAG_KEY;
        return;
    }
    const h264::NalFraming framing =
        h264::framingFromExtradata(par->extradata, par->extradata_size > 0 ? size_t(par->extradata_size) : 0);
    if (h264::hasKeyFrame(packet.data, packet.size > 0 ? size_t(packet.size) : 0, framing))
        packet.flags |= AV_PKT_FLAG_KEY;
    else
        packet.flags &= ~AV_PKT_FLAG_KEY;
}

} // namespace mmffmpeg

#include <mmffmpeg/h264.h>

namespace mmffmpeg {
namespace h264 {

namespace {
enum : unsigned { SeenSps = 1, SeenPps = 2, SeenIdr = 4, SeenAll = 7 };
enum : int { NalIdr = 5, NalSps = 7, NalPps = 8 };
} // namespace

bool hasKeyFrame(const uint8_t* data, size_t size)
{
    if (!data || size < 4)
        return false;
    unsigned state = 0;
    size_t j = 0;
    while (j + 3 < size) {
        if (data[j] != 0 || data[j + 1] != 0 || data[j + 2] != 1) {
            ++j;
            continue;
        }
        switch (data[j + 3] & 0x1F) {
        case NalSps:
            state |= SeenSps;
            break;
        case NalPps:
            // A PPS only counts right after an SPS.
            if (state == SeenSps)
                state = SeenSps | SeenPps;
            break;
        case NalIdr:
            if (state & SeenPps)
                state |= SeenIdr;
            break;
        default:
            break;
        }
        if (state == SeenAll)
            return true;
        j += 4;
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
    if (stream->codecpar->codec_id != AV_CODEC_ID_H264) {
        packet.flags |= AV_PKT_FLAG_KEY;
        return;
    }
    if (h264::hasKeyFrame(packet.data, packet.size > 0 ? size_t(packet.size) : 0))
        packet.flags |= AV_PKT_FLAG_KEY;
    else
        packet.flags &= ~AV_PKT_FLAG_KEY;
}

} // namespace mmffmpeg

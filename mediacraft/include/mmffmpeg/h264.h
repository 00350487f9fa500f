#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavformat/avformat.h>
}

namespace mmffmpeg {
namespace h264 {

// How a stream's payloads frame their NAL units, as its extradata says: an
// AVCDecoderConfigurationRecord (mp4, matroska) means big-endian length
// prefixes and usually carries the parameter sets; anything else (none,
// start codes) means Annex B start codes in the payload.
struct NalFraming {
    int lengthSize = 0;                    // 0: start codes; 1 to 4: bytes of each length prefix
    bool parameterSetsInExtradata = false; // a sequence and a picture parameter set came with the stream
};

NalFraming framingFromExtradata(const uint8_t* extradata, size_t size);

// True when an Annex B payload carries a sequence parameter set, then a
// picture parameter set, then an IDR slice, in this order.
bool hasKeyFrame(const uint8_t* data, size_t size);
// The same over a payload framed as given; parameter sets that came in the
// extradata count as seen before the payload.
bool hasKeyFrame(const uint8_t* data, size_t size, const NalFraming& framing);

} // namespace h264

// Derives the key flag of a freshly read packet from its payload: H.264 by
// the scan above, every other video codec always key, non-video untouched.
// A packet whose stream the input does not have is left as it is.
void setKeyFrameFlag(AVPacket& packet, const AVFormatContext* input);

} // namespace mmffmpeg

#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavformat/avformat.h>
}

namespace mmffmpeg {
namespace h264 {

// True when an Annex B payload carries a sequence parameter set, then a
// picture parameter set, then an IDR slice, in this order.
bool hasKeyFrame(const uint8_t* data, size_t size);

} // namespace h264

// Derives the key flag of a freshly read packet from its payload: H.264 by
// the scan above, every other video codec always key, non-video untouched.
// A packet whose stream the input does not have is left as it is.
void setKeyFrameFlag(AVPacket& packet, const AVFormatContext* input);

} // namespace mmffmpeg

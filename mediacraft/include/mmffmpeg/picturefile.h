#pragma once

#include <string>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include <mmffmpeg/frame.h>
#include <mmffmpeg/picture.h>

namespace mmffmpeg {

// The first picture of an image file with its timestamp; an empty frame when
// the file holds no packet. Throws std::runtime_error when it cannot be opened.
Frame loadPictureAsFrame(const std::string path);
Picture loadPicture(const std::string path);

// Writes one encoded picture (no container). AV_CODEC_ID_NONE picks the codec
// from the file name's extension. Throws std::runtime_error on failure.
void savePicture(Picture picture, const std::string path, AVCodecID codec = AV_CODEC_ID_NONE);

} // namespace mmffmpeg

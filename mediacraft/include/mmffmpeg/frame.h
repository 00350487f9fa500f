// One decoded media frame: a picture or an audio buffer with its time.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>

#include <mmffmpeg/audiobuffer.h>
#include <mmffmpeg/geometry.h>
#include <mmffmpeg/metadata.h>
#include <mmffmpeg/picture.h>
#include <mmffmpeg/timestamp.h>

extern "C" {
#include <libavutil/frame.h>
}

namespace mmffmpeg {

class Frame {
public:
    // Caller-defined; the library never interprets them.
    enum FrameFlags : int32_t { NoFlags = 0 };

    Frame();
    // Shares the picture's pixels.
    Frame(const Picture& picture, Timestamp pts);
    Frame(Picture&& picture, Timestamp pts);
    Frame(AudioBuffer buffer, Timestamp pts);

    const Picture& picture() const { return picture_; }
    Picture& picture() { return picture_; }
    void setPicture(const Picture& picture) { picture_ = picture; }
    void setPicture(Picture&& picture) { picture_ = std::move(picture); }

    const AudioBuffer& audioBuffer() const { return audioBuffer_; }
    AudioBuffer& audioBuffer() { return audioBuffer_; }
    void setAudioBuffer(AudioBuffer buffer) { audioBuffer_ = std::move(buffer); }

    // Empty only when both picture and audio buffer are.
    bool empty() const { return picture_.empty() && audioBuffer_.empty(); }

    rect_t position() const { return position_; }
    void setPosition(const rect_t& position) { position_ = position; }

    Timestamp PTS() const { return pts_; }
    void setPTS(Timestamp pts) { pts_ = pts; }

    FrameFlags flags() const { return flags_; }
    void setFlags(FrameFlags flags) { flags_ = flags; }

    const Metadata& metadata() const { return metadata_; }
    Metadata& metadata() { return metadata_; }

    // Picture without a copy, else audio by copy; frame->pts becomes the PTS
    // value in its own unit. Throws std::runtime_error for an empty frame.
    void fillAVFrame(AVFrame* frame) const;

    std::string debugDescription() const;

private:
    FrameFlags flags_;
    Picture picture_;
    AudioBuffer audioBuffer_;
    rect_t position_;
    Timestamp pts_;
    Metadata metadata_;
};

std::ostream& operator<<(std::ostream& os, const Frame& frame);

} // namespace mmffmpeg

/*
 * Couples one picture or audio buffer with a timestamp and hands it to FFmpeg as an AVFrame. No
 * stored tag tells which payload is present: readers test the picture first, then the audio, and
 * treat a frame with neither as empty.
 */
#include <mmffmpeg/frame.h>

#include <stdexcept>
#include <utility>

namespace mmffmpeg {

Frame::Frame() : flags_(NoFlags) {}

Frame::Frame(const Picture& picture, Timestamp pts) : flags_(NoFlags), picture_(picture), pts_(pts) {}

Frame::Frame(Picture&& picture, Timestamp pts) : flags_(NoFlags), picture_(std::move(picture)), pts_(pts) {}

Frame::Frame(AudioBuffer buffer, Timestamp pts) : flags_(NoFlags), audioBuffer_(std::move(buffer)), pts_(pts) {}

void Frame::fillAVFrame(AVFrame* frame) const
{
    if (!picture_.empty())
        picture_.fillAVFrame(frame);
    else if (!audioBuffer_.empty())
        audioBuffer_.fillAVFrame(frame);
    else
        throw std::runtime_error("Can not fill AVFrame from empty frame");
    // Written after the payload's own fill, so this timestamp is the one that stays. An empty
    // frame throws before reaching it.
    frame->pts = pts_.value();
}

std::string Frame::debugDescription() const
{
    if (!picture_.empty())
        return "video frame " + picture_.debugDescription() + ", pts " + pts_.debugDescription();
    if (!audioBuffer_.empty())
        return "audio frame " + audioBuffer_.debugDescription() + ", pts " + pts_.debugDescription();
    return "empty frame, pts " + pts_.debugDescription();
}

std::ostream& operator<<(std::ostream& os, const Frame& frame) { return os << frame.debugDescription(); }

} // namespace mmffmpeg

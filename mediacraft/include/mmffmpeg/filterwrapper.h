// Pictures or audio buffers through a libavfilter graph given as text.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include <mmffmpeg/audiobuffer.h>
#include <mmffmpeg/frame.h>
#include <mmffmpeg/picture.h>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
}

struct AVFilter;
struct AVFilterContext;
struct AVFilterGraph;
struct AVFilterInOut;

namespace mmffmpeg {

// Builds "in" -> filter chain -> "out" from the first non-empty media it is
// given and then works one frame in, one frame out. The first build fixes the
// media type for the wrapper's lifetime. Failures throw std::runtime_error.
class FFmpegFilterWrapper {
public:
    FFmpegFilterWrapper();
    ~FFmpegFilterWrapper();
    FFmpegFilterWrapper(const FFmpegFilterWrapper&) = delete;
    FFmpegFilterWrapper& operator=(const FFmpegFilterWrapper&) = delete;

    // A different text drops the graph; the same text keeps it.
    void setFilterSpec(std::string spec);
    const std::string& filterSpec() const { return filterSpec_; }

    // A frame without media when the graph holds its output back (EAGAIN or
    // end of stream at the sink).
    Frame processFrame(Frame& frame);
    Picture processPicture(Picture& picture);
    AudioBuffer processAudioBuffer(AudioBuffer& buffer);

    Frame processVideoFrame(Frame& frame);
    Frame processAudioFrame(Frame& frame);

    void initializeVideo(const Picture& picture);
    void initializeAudio(const AudioBuffer& buffer);
    void initializeInternal(const std::string sourceArguments, AVMediaType type);

    void createGraph();
    void destroyGraph();

    std::string debugDescription() const;

private:
    // Pushes the frame, pulls one result; the media type is checked by the caller.
    Frame filter(Frame& frame, bool video);

    const AVFilter* sourceFilter_;
    const AVFilter* sinkFilter_;
    AVFilterContext* sourceContext_;
    AVFilterContext* sinkContext_;
    AVFilterInOut* outputs_;
    AVFilterInOut* inputs_;
    AVFilterGraph* graph_;
    std::string filterSpec_;
    AVPixelFormat pixelFormat_;
    int width_;
    int height_;
    AVSampleFormat sampleFormat_;
    int sampleRate_;
    uint64_t channelLayout_;
    AVMediaType mediaType_;
};

std::ostream& operator<<(std::ostream& os, const FFmpegFilterWrapper& wrapper);

} // namespace mmffmpeg

/*
 * Runs frames through an FFmpeg filter graph described by a text spec. The graph is built when the
 * first frame arrives, from that frame's parameters, and rebuilt when a later frame differs. Each
 * call pushes one frame into the source "in" and takes at most one from the sink "out". Times go
 * in as microseconds and come back in the frame's own time base. Once a graph has been built for
 * video or audio, the wrapper refuses the other kind.
 */
#include <mmffmpeg/filterwrapper.h>

#include <cinttypes>
#include <cstdio>
#include <new>
#include <sstream>
#include <stdexcept>

#include <mmffmpeg/detail/ffhandle.h>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
}

namespace mmffmpeg {

namespace {

std::string mediaTypeName(AVMediaType type)
{
    const char* name = av_get_media_type_string(type);
    return name ? name : "unknown";
}

void checkMediaType(AVMediaType recorded, AVMediaType wanted)
{
    // Unknown means no graph has been built yet, so the first frame may be of either kind.
    if (recorded != AVMEDIA_TYPE_UNKNOWN && recorded != wanted)
        throw std::runtime_error("Filter is initialized for processing " + mediaTypeName(recorded));
}

} // namespace

FFmpegFilterWrapper::FFmpegFilterWrapper()
    : sourceFilter_(nullptr), sinkFilter_(nullptr), sourceContext_(nullptr), sinkContext_(nullptr),
      outputs_(nullptr), inputs_(nullptr), graph_(nullptr), pixelFormat_(AV_PIX_FMT_NONE),
      width_(0), height_(0), sampleFormat_(AV_SAMPLE_FMT_NONE), sampleRate_(0), channelLayout_(0),
      mediaType_(AVMEDIA_TYPE_UNKNOWN)
{
}

FFmpegFilterWrapper::~FFmpegFilterWrapper() { destroyGraph(); }

void FFmpegFilterWrapper::setFilterSpec(std::string spec)
{
    // Setting the same spec again keeps the graph, along with any frames its filters hold back; a
    // new spec discards both.
    if (spec == filterSpec_)
        return;
    destroyGraph();
    filterSpec_ = std::move(spec);
}

Frame FFmpegFilterWrapper::processFrame(Frame& frame)
{
    // A frame that carries both a picture and sound is treated as video.
    if (!frame.picture().empty())
        return processVideoFrame(frame);
    const AudioBuffer& audio = frame.audioBuffer();
    // No samples is nothing to filter; FFmpeg cannot even size such a frame.
    if (audio.empty() || audio.numberOfSamples() == 0)
        return frame;
    return processAudioFrame(frame);
}

Picture FFmpegFilterWrapper::processPicture(Picture& picture)
{
    Frame frame(picture, Timestamp());
    return processFrame(frame).picture();
}

AudioBuffer FFmpegFilterWrapper::processAudioBuffer(AudioBuffer& buffer)
{
    Frame frame(buffer, Timestamp());
    return processFrame(frame).audioBuffer();
}

Frame FFmpegFilterWrapper::processVideoFrame(Frame& frame)
{
    checkMediaType(mediaType_, AVMEDIA_TYPE_VIDEO);
    const Picture& picture = frame.picture();
    // An empty spec means no filtering: the frame is handed back as it came and no graph is built.
    if (filterSpec_.empty() || picture.empty())
        return frame;
    // The source was created for one size and pixel format, so a change needs a new graph. State
    // collected by the old filters is lost with it.
    if (graph_
        && (picture.format() != pixelFormat_ || picture.width() != width_
            || picture.height() != height_))
        destroyGraph();
    if (!graph_)
        initializeVideo(picture);
    return filter(frame, true);
}

Frame FFmpegFilterWrapper::processAudioFrame(Frame& frame)
{
    checkMediaType(mediaType_, AVMEDIA_TYPE_AUDIO);
    const AudioBuffer& audio = frame.audioBuffer();
    if (filterSpec_.empty() || audio.empty() || audio.numberOfSamples() == 0)
        return frame;
    // The buffer source refuses frames whose parameters changed: rebuild, as for video.
    if (graph_
        && (audio.sampleFormat() != sampleFormat_ || audio.sampleRate() != sampleRate_
            || audio.channelLayout() != channelLayout_))
        destroyGraph();
    if (!graph_)
        initializeAudio(audio);
    return filter(frame, false);
}

// Needs a built graph whose source matches the frame; both callers see to that first. An empty
// Frame as result means the graph wants more input, while real failures throw.
Frame FFmpegFilterWrapper::filter(Frame& frame, bool video)
{
    detail::FFPtr<AVFrame> in(av_frame_alloc());
    if (!in)
        throw std::bad_alloc();
    // Pictures go in without a copy: their buffer is read-only to FFmpeg, so a
    // filter that writes in place copies first.
    frame.fillAVFrame(in.get());
    // Microseconds match the time_base=1/1000000 given to the source when the graph was built; the
    // two must change together.
    in->pts = frame.PTS().is_nil() ? AV_NOPTS_VALUE : frame.PTS().rescale(kMicroseconds).value();
    // With KEEP_REF the source takes a reference of its own, so this frame remains ours to free.
    if (av_buffersrc_add_frame_flags(sourceContext_, in.get(), AV_BUFFERSRC_FLAG_KEEP_REF) < 0)
        throw std::runtime_error("Picture filtering failed");
    in.reset();

    detail::FFPtr<AVFrame> out(av_frame_alloc());
    if (!out)
        throw std::bad_alloc();
    // One frame is taken per call. If a filter produces more than it receives, the rest wait in
    // the graph for later calls.
    int result = av_buffersink_get_frame(sinkContext_, out.get());
    // Filters that hold frames back (fps, reverse, ...) have nothing yet.
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF)
        return Frame();
    if (result < 0)
        throw std::runtime_error("Picture filtering failed");

    Frame filtered;
    if (video) {
        filtered.setPicture(Picture(out.get()));
    } else {
        AudioBuffer buffer;
        buffer.loadAVFrame(out.get());
        filtered.setAudioBuffer(std::move(buffer));
    }
    // A frame that came without a time leaves without one, even if the graph made one up.
    if (!frame.PTS().is_nil() && out->pts != AV_NOPTS_VALUE) {
        // The sink's time base is whatever the graph ended with (1/25 after fps=25).
        Timebase sinkBase(av_buffersink_get_time_base(sinkContext_));
        // After fps=25 a pts of 3 means 3/25 s, which is 120000 in a microsecond time base.
        filtered.setPTS(Timestamp(out->pts, sinkBase).rescale(frame.PTS().timeBase()));
    }
    return filtered;
}

void FFmpegFilterWrapper::initializeVideo(const Picture& picture)
{
    // These values are kept for comparison with the next frame, which decides whether the graph
    // can stay.
    pixelFormat_ = picture.format();
    width_ = picture.width();
    height_ = picture.height();
    // A 640x480 picture gives
    // video_size=640x480:pix_fmt=yuv420p:time_base=1/1000000:pixel_aspect=1/1.
    std::string arguments
        = "video_size=" + std::to_string(width_) + "x" + std::to_string(height_) + ":pix_fmt=";
    // Without a name the text stops here and the source cannot be created.
    if (const char* name = av_get_pix_fmt_name(pixelFormat_))
        arguments += std::string(name) + ":time_base=1/1000000:pixel_aspect=1/1";
    initializeInternal(arguments, AVMEDIA_TYPE_VIDEO);
}

void FFmpegFilterWrapper::initializeAudio(const AudioBuffer& buffer)
{
    sampleFormat_ = buffer.sampleFormat();
    channelLayout_ = buffer.channelLayout();
    sampleRate_ = buffer.sampleRate();
    // A 64-bit mask takes at most 16 hex digits, so the text fits; stereo, with mask 3, becomes
    // 0x3.
    char layout[32];
    snprintf(layout, sizeof layout, "%" PRIx64, channelLayout_);
    // The time base is microseconds here too and not one over the sample rate, because filter()
    // stamps both kinds of frame alike.
    std::string arguments
        = "time_base=1/1000000:sample_rate=" + std::to_string(sampleRate_) + ":sample_fmt=";
    if (const char* name = av_get_sample_fmt_name(sampleFormat_))
        arguments += std::string(name) + ":channel_layout=0x" + layout;
    initializeInternal(arguments, AVMEDIA_TYPE_AUDIO);
}

// Builds the graph in a fixed order: end points first, then the parsed spec linked between them,
// then configuration. It either leaves a graph ready for frames or throws with none.
void FFmpegFilterWrapper::initializeInternal(const std::string sourceArguments, AVMediaType type)
{
    if (filterSpec_.empty())
        return;
    createGraph();
    // Whatever fails below leaves no graph behind: a failed parse has already
    // freed every filter, "in" and "out" included.
    try {
        const char* sourceName;
        const char* sinkName;
        if (type == AVMEDIA_TYPE_VIDEO) {
            sourceName = "buffer";
            sinkName = "buffersink";
        } else if (type == AVMEDIA_TYPE_AUDIO) {
            sourceName = "abuffer";
            sinkName = "abuffersink";
        } else {
            throw std::runtime_error("Unsupported media format");
        }
        sourceFilter_ = avfilter_get_by_name(sourceName);
        sinkFilter_ = avfilter_get_by_name(sinkName);
        if (!sourceFilter_ || !sinkFilter_)
            throw std::runtime_error("Filtering source or sink element not found");
        // The graph owns both filter contexts; the members just point into it.
        if (avfilter_graph_create_filter(&sourceContext_, sourceFilter_, "in",
                                         sourceArguments.c_str(), nullptr, graph_)
            < 0)
            throw std::runtime_error("Cannot create buffer source");
        if (avfilter_graph_create_filter(&sinkContext_, sinkFilter_, "out", nullptr, nullptr,
                                         graph_)
            < 0)
            throw std::runtime_error("Cannot create buffer sink");

        // The names are seen from the spec's side: the source's open output feeds the spec's
        // input, so it is called "in", and the sink is "out" for the same reason. The names are
        // allocated with av_strdup because FFmpeg frees them together with the lists.
        outputs_->name = av_strdup("in");
        outputs_->filter_ctx = sourceContext_;
        outputs_->pad_idx = 0;
        outputs_->next = nullptr;
        inputs_->name = av_strdup("out");
        inputs_->filter_ctx = sinkContext_;
        inputs_->pad_idx = 0;
        inputs_->next = nullptr;
        if (!outputs_->name || !inputs_->name)
            throw std::runtime_error("Out of memory");

        // Parsing consumes both lists and writes back what stays unlinked, so it gets the members'
        // addresses and destroyGraph can free the remainder.
        if (avfilter_graph_parse_ptr(graph_, filterSpec_.c_str(), &inputs_, &outputs_, nullptr) < 0)
            throw std::runtime_error("Cannot parse filter spec");
        // Checks the links and settles formats between the filters, which must happen before a
        // frame goes in.
        if (avfilter_graph_config(graph_, nullptr) < 0)
            throw std::runtime_error("Cannot configure filter");
    } catch (...) {
        destroyGraph();
        throw;
    }
    // Set after success, so a failed build does not tie the wrapper to a media type. destroyGraph
    // does not clear it, so the tie outlasts a change of spec.
    mediaType_ = type;
}

void FFmpegFilterWrapper::createGraph()
{
    destroyGraph();
    outputs_ = avfilter_inout_alloc();
    inputs_ = avfilter_inout_alloc();
    graph_ = avfilter_graph_alloc();
    // Some of the three may exist when another failed; destroyGraph copes with null pointers and
    // frees the others.
    if (!outputs_ || !inputs_ || !graph_) {
        destroyGraph();
        throw std::runtime_error("Out of memory");
    }
    // The library starts no threads of its own; FFmpeg would start a slice pool.
    graph_->nb_threads = 1;
}

// The free calls also set the members to null. That makes repeated calls harmless, and a null
// graph_ is what tells the process methods to build again.
void FFmpegFilterWrapper::destroyGraph()
{
    avfilter_graph_free(&graph_);
    avfilter_inout_free(&inputs_);
    avfilter_inout_free(&outputs_);
    // The contexts belonged to the graph.
    sourceContext_ = nullptr;
    sinkContext_ = nullptr;
}

std::string FFmpegFilterWrapper::debugDescription() const
{
    std::ostringstream text;
    text << "filter \"" << filterSpec_ << "\", " << mediaTypeName(mediaType_) << ", "
         << (graph_ ? "built" : "not built");
    return text.str();
}

std::ostream& operator<<(std::ostream& os, const FFmpegFilterWrapper& wrapper)
{
    return os << wrapper.debugDescription();
}

} // namespace mmffmpeg

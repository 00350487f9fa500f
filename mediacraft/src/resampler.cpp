/*
 * Converts audio between sample rates, channel layouts and sample formats with libswresample. The
 * context is cached with the six parameters it was built for, and resample builds a new one when
 * any of them differs. It also holds filter history between calls, so consecutive buffers of a
 * stream belong on one object and getDelay can be non-zero. setChannelMapping drops the context,
 * because the mapping is read while one is being built.
 */
#include <mmffmpeg/resampler.h>

#include <ostream>
#include <sstream>
#include <stdexcept>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace mmffmpeg {

namespace {

// Index of a named channel in FFmpeg's default layout of `channels` channels,
// or a negative FFmpeg error when the name is unknown or not in that layout.
int channelIndex(const std::string& name, int channels)
{
    // FFmpeg reads an empty name as channel number 0; it names no channel.
    if (name.empty())
        return AVERROR(EINVAL);
    AVChannelLayout layout;
    av_channel_layout_default(&layout, channels);
    int index = av_channel_layout_index_from_string(&layout, name.c_str());
    av_channel_layout_uninit(&layout);
    return index;
}

int setLayoutOption(SwrContext* context, const char* name, uint64_t mask)
{
    AVChannelLayout layout;
    int result = av_channel_layout_from_mask(&layout, mask);
    if (result < 0)
        return result;
    // The option stores its own copy, so the local layout can be released right after.
    result = av_opt_set_chlayout(context, name, &layout, 0);
    av_channel_layout_uninit(&layout);
    return result;
}

} // namespace

Resampler::Resampler()
{
    for (int& entry : channelMap_)
        entry = -1;
}

Resampler::~Resampler() = default;

AudioBuffer Resampler::resample(const AudioBuffer& input, int outputSampleRate, uint64_t outputChannelLayout,
                                AVSampleFormat outputSampleFormat)
{
    const int inputRate = input.sampleRate();
    const uint64_t inputLayout = input.channelLayout();
    const AVSampleFormat inputFormat = input.sampleFormat();

    const bool reuse = context_ && outputRate_ == outputSampleRate && outputLayout_ == outputChannelLayout &&
                       outputFormat_ == outputSampleFormat && inputRate_ == inputRate &&
                       inputFormat_ == inputFormat && inputLayout_ == inputLayout;
    if (!reuse) {
        // Dropping the old context first means a failed setup leaves none behind, rather than one
        // that no longer matches the request. Samples it still buffered are lost.
        context_.reset();
        detail::FFPtr<SwrContext> owned(swr_alloc());
        if (!owned)
            throw std::bad_alloc();
        SwrContext* context = owned.get();
        setLayoutOption(context, "in_chlayout", inputLayout);
        av_opt_set_sample_fmt(context, "in_sample_fmt", inputFormat, 0);
        av_opt_set_int(context, "in_sample_rate", inputRate, 0);
        setLayoutOption(context, "out_chlayout", outputChannelLayout);
        av_opt_set_sample_fmt(context, "out_sample_fmt", outputSampleFormat, 0);
        av_opt_set_int(context, "out_sample_rate", outputSampleRate, 0);
        // The filter has 32 taps and 2^5 = 32 phases, with the cutoff at the full bandwidth.
        av_opt_set_int(context, "filter_size", 32, 0);
        av_opt_set_int(context, "phase_shift", 5, 0);
        av_opt_set_double(context, "cutoff", 1.0, 0);
        bool mapped = false;
        for (int entry : channelMap_)
            mapped = mapped || entry != -1;
        // The mapping has to be set before swr_init. A map of -1 alone would mute the output, so
        // it is not passed.
        if (mapped)
            swr_set_channel_mapping(context, channelMap_);
        if (swr_init(context) < 0)
            return AudioBuffer();
        // Stored after swr_init has succeeded, so a non-null context_ is ready to use and matches
        // the fields below.
        context_ = std::move(owned);
        inputRate_ = inputRate;
        inputLayout_ = inputLayout;
        inputFormat_ = inputFormat;
        outputRate_ = outputSampleRate;
        outputLayout_ = outputChannelLayout;
        outputFormat_ = outputSampleFormat;
    }

    const int64_t inputSamples = int64_t(input.numberOfSamples());
    // Upper bound for the output, counting samples still in the filter. 1024 samples from 44100 to
    // 48000 Hz with no delay give 1114.6, rounded up to 1115.
    const int64_t capacity =
        av_rescale_rnd(swr_get_delay(context_.get(), inputRate) + inputSamples, outputSampleRate, inputRate, AV_ROUND_UP);
    if (capacity < 0 || capacity > INT32_MAX || inputSamples > INT32_MAX)
        return AudioBuffer();

    AudioBuffer output(outputChannelLayout, outputSampleFormat);
    output.setSampleRate(outputSampleRate);
    output.resize(uint64_t(capacity));

    std::vector<const uint8_t*> in = input.getPointersToPlanes();
    std::vector<uint8_t*> out = output.getPointersToPlanes();
    // An empty input pointer would make swr_convert drain the filter.
    if (in.empty() || out.empty())
        return AudioBuffer();
    int converted = swr_convert(context_.get(), out.data(), int(capacity), in.data(), int(inputSamples));
    if (converted < 0)
        return AudioBuffer();
    output.resize(uint64_t(converted));
    return output;
}

AudioBuffer Resampler::remap(const AudioBuffer& input)
{
    // Input and output parameters are the same, so the channel mapping is what changes the sound.
    return resample(input, input.sampleRate(), input.channelLayout(), input.sampleFormat());
}

void Resampler::setChannelMapping(const std::string& mapping)
{
    context_.reset();
    for (int& entry : channelMap_)
        entry = -1;

    std::vector<std::string> names;
    std::string::size_type start = 0;
    // Empty parts are kept, so "FL||FR" gives three names and the middle entry becomes a negative
    // error code.
    for (;;) {
        auto bar = mapping.find('|', start);
        names.push_back(mapping.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos)
            break;
        start = bar + 1;
    }
    if (names.size() > size_t(kMapSize))
        throw std::runtime_error("Too many channels in channel map");
    // The number of names picks the layout they are looked up in. "FR|FL" stores 1, 0, so output
    // channel 0 takes input channel 1.
    for (size_t i = 0; i < names.size(); ++i)
        channelMap_[i] = channelIndex(names[i], int(names.size()));
}

void Resampler::setCompensation(int sampleDelta, int compensationDistance)
{
    // Has no effect without a context, and a rebuilt context starts without compensation, so call
    // it again after a parameter change.
    if (context_)
        swr_set_compensation(context_.get(), sampleDelta, compensationDistance);
}

Timestamp Resampler::getDelay() const
{
    if (!context_)
        return Timestamp(0);
    // A base of 1000000 makes the delay come out in microseconds, the default unit of Timestamp.
    return Timestamp(swr_get_delay(context_.get(), 1000000));
}

std::string Resampler::debugDescription() const
{
    std::ostringstream text;
    if (!context_) {
        text << "resampler (no context)";
        return text.str();
    }
    const char* inName = av_get_sample_fmt_name(inputFormat_);
    const char* outName = av_get_sample_fmt_name(outputFormat_);
    text << "resampler " << inputRate_ << "Hz " << (inName ? inName : "?") << " 0x" << std::hex << inputLayout_
         << std::dec << " -> " << outputRate_ << "Hz " << (outName ? outName : "?") << " 0x" << std::hex
         << outputLayout_ << std::dec;
    return text.str();
}

std::ostream& operator<<(std::ostream& out, const Resampler& resampler)
{
    return out << resampler.debugDescription();
}

} // namespace mmffmpeg

#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

extern "C" {
#include <libavutil/samplefmt.h>
}

#include <mmffmpeg/audiobuffer.h>
#include <mmffmpeg/detail/ffhandle.h>
#include <mmffmpeg/timestamp.h>

namespace mmffmpeg {

// Converts audio buffers with libswresample, keeping one context alive
// while the conversion parameters stay the same.
class Resampler {
public:
    Resampler();
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // An empty buffer when the conversion cannot be set up or fails.
    AudioBuffer resample(const AudioBuffer& input, int outputSampleRate, uint64_t outputChannelLayout,
                         AVSampleFormat outputSampleFormat);
    // Same rate, layout and format: only the channel map applies.
    AudioBuffer remap(const AudioBuffer& input);

    // "FR|FL": output channel i is fed by the input channel named by entry i.
    // Throws std::runtime_error for more than 8 names.
    void setChannelMapping(const std::string& mapping);
    // Lost whenever the context is rebuilt; set it again afterwards.
    void setCompensation(int sampleDelta, int compensationDistance);
    // Samples held back by the filter, in microseconds.
    Timestamp getDelay() const;

    std::string debugDescription() const;

private:
    static constexpr int kMapSize = 8;

    detail::FFPtr<SwrContext> context_;
    uint64_t inputLayout_ = 0;
    AVSampleFormat inputFormat_ = AV_SAMPLE_FMT_NONE;
    int inputRate_ = 0;
    uint64_t outputLayout_ = 0;
    AVSampleFormat outputFormat_ = AV_SAMPLE_FMT_NONE;
    int outputRate_ = 0;
    int channelMap_[kMapSize];
};

std::ostream& operator<<(std::ostream& out, const Resampler& resampler);

} // namespace mmffmpeg

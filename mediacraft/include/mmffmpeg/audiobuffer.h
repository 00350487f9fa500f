// A block of audio samples with layout, sample format and rate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <mmffmpeg/membuffer.h>
#include <mmffmpeg/timestamp.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

namespace mmffmpeg {

// Copies share their planes; nothing copies samples on write.
class AudioBuffer {
public:
    AudioBuffer();
    AudioBuffer(uint64_t channelLayout, AVSampleFormat format);

    bool empty() const { return !planes_; }
    uint64_t channelLayout() const { return channelLayout_; }
    AVSampleFormat sampleFormat() const { return sampleFormat_; }
    uint64_t numberOfSamples() const { return numberOfSamples_; }
    int sampleRate() const { return sampleRate_; }
    void setSampleRate(int rate) { sampleRate_ = rate; }
    int numberOfChannels() const;
    // Number of sample buffers: one per channel when planar with two or
    // more channels, else one. 0 for an empty buffer.
    size_t numberOfPlanes() const { return planes_ ? planes_->size() : 0; }

    bool isCompatibleWithBuffer(const AudioBuffer& other) const;
    // In microseconds, rounded to nearest.
    Timestamp duration() const;

    // Fresh planes of no samples; other holders keep the former ones.
    void createPlanes();
    // Throws std::runtime_error when FFmpeg cannot size the buffer.
    uint64_t getNeededBufferSize(uint64_t samples) const;
    void resize(uint64_t samples);

    void loadAVFrame(const AVFrame* frame);
    // A mono 16-bit sequence into every channel (filled for fltp and s16 only).
    void loadSamples(const std::vector<int16_t>& samples);
    // Copies the samples into new sample memory owned by `frame`.
    void fillAVFrame(AVFrame* frame) const;

    std::vector<uint8_t*> getPointersToPlanes();
    std::vector<const uint8_t*> getPointersToPlanes() const;

    // Interleaved 16-bit access to plane 0; the format is not checked.
    void setSample_s16(std::vector<int16_t> value, size_t index);
    std::vector<int16_t> getSample_s16(size_t index) const;

    // Throws std::out_of_range for a plane the buffer does not have.
    void dumpPlane(std::ofstream& file, int plane) const;

    std::string debugDescription() const;

private:
    uint64_t channelLayout_;
    AVSampleFormat sampleFormat_;
    uint64_t numberOfSamples_;
    int sampleRate_;
    std::shared_ptr<std::vector<MemBuffer>> planes_;
};

std::ostream& operator<<(std::ostream& os, const AudioBuffer& buffer);

} // namespace mmffmpeg

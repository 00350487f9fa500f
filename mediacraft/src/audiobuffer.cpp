/*
 * Holds audio samples in one byte buffer per plane and moves them to and from FFmpeg frames,
 * 16-bit vectors and files. Channel mask, sample format and sample count fix the storage:
 * createPlanes() picks the number of planes and resize() their length, and the loaders call
 * resize() before they copy. The planes sit behind a shared pointer, so a loader installs a new
 * set first and other holders of the old one keep their samples, while resize() and
 * setSample_s16() change an existing set in place. Sizes FFmpeg rejects end in std::runtime_error.
 */
#include <mmffmpeg/audiobuffer.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/common.h>
#include <libavutil/mem.h>
}

namespace mmffmpeg {

namespace {

std::runtime_error bufferSizeError(uint64_t layout, AVSampleFormat format, uint64_t samples)
{
    char text[160];
    snprintf(text, sizeof text, "Could not get buffer size for audio layout %llu, sample format %d, samples %llu",
             (unsigned long long)layout, int(format), (unsigned long long)samples);
    return std::runtime_error(text);
}

// Layouts without a channel mask (unspecified order, custom maps) are taken
// as FFmpeg's default layout for their channel count.
uint64_t layoutMask(const AVFrame* frame)
{
    // A native-order mask is used as it stands; other orders contribute only their channel count,
    // so two unspecified channels become stereo, mask 3.
    const AVChannelLayout& layout = frame->ch_layout;
    if (layout.order == AV_CHANNEL_ORDER_NATIVE)
        return layout.u.mask;
    int channels = layout.nb_channels;
#if FF_API_OLD_CHANNEL_LAYOUT
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // A frame filled through FFmpeg's older fields has no channels in ch_layout, so those fields
    // are consulted before giving up.
    if (channels == 0 && frame->channel_layout)
        return frame->channel_layout;
    if (channels == 0)
        channels = frame->channels;
#pragma GCC diagnostic pop
#endif
    if (channels <= 0)
        return 0;
    AVChannelLayout fallback;
    av_channel_layout_default(&fallback, channels);
    // A count FFmpeg has no default layout for gives mask 0, and sizing a buffer for that mask
    // throws.
    uint64_t mask = fallback.order == AV_CHANNEL_ORDER_NATIVE ? fallback.u.mask : 0;
    av_channel_layout_uninit(&fallback);
    return mask;
}

// Release callback for av_buffer_create(); av_free matches the allocation made by
// av_samples_alloc().
void freeSamples(void*, uint8_t* data) { av_free(data); }

} // namespace

// planes_ stays null, which is why resize(), fillAVFrame() and the plane accessors test it before
// use.
AudioBuffer::AudioBuffer()
    : channelLayout_(0), sampleFormat_(AV_SAMPLE_FMT_NONE), numberOfSamples_(0), sampleRate_(0)
{
}

AudioBuffer::AudioBuffer(uint64_t channelLayout, AVSampleFormat format)
    : channelLayout_(channelLayout), sampleFormat_(format), numberOfSamples_(0), sampleRate_(0)
{
    createPlanes();
}

// Each set mask bit is one channel: 0x3, front left and right, gives 2.
int AudioBuffer::numberOfChannels() const { return av_popcount64(channelLayout_); }

bool AudioBuffer::isCompatibleWithBuffer(const AudioBuffer& other) const
{
    return channelLayout_ == other.channelLayout_ && sampleRate_ == other.sampleRate_ &&
           sampleFormat_ == other.sampleFormat_;
}

Timestamp AudioBuffer::duration() const
{
    // No rate yet: no length, rather than FFmpeg's INT64_MIN.
    if (sampleRate_ <= 0)
        return Timestamp(0);
    // One tick is one sample period: 1024 samples at 48000 Hz make 21333 microseconds, rounded to
    // nearest.
    return Timestamp(int64_t(numberOfSamples_), 1, sampleRate_).rescale(kMicroseconds);
}

void AudioBuffer::createPlanes()
{
    // Planar audio gets a plane per channel; packed audio, mono and a missing format need just
    // one.
    size_t count = 1;
    if (av_sample_fmt_is_planar(sampleFormat_) && numberOfChannels() >= 2)
        count = size_t(numberOfChannels());
    auto planes = std::make_shared<std::vector<MemBuffer>>();
    planes->resize(count);
    planes_ = std::move(planes);
    numberOfSamples_ = 0;
}

uint64_t AudioBuffer::getNeededBufferSize(uint64_t samples) const
{
    if (samples > uint64_t(INT_MAX))
        throw bufferSizeError(channelLayout_, sampleFormat_, samples);
    // FFmpeg refuses zero samples; they need no bytes once layout and
    // format are known to be usable.
    int ask = samples == 0 ? 1 : int(samples);
    // Alignment 1 asks for no padding, so the result is the exact total over all planes: 1024
    // stereo float samples need 8192 bytes.
    int size = av_samples_get_buffer_size(nullptr, numberOfChannels(), ask, sampleFormat_, 1);
    if (size < 0)
        throw bufferSizeError(channelLayout_, sampleFormat_, samples);
    return samples == 0 ? 0 : uint64_t(size);
}

void AudioBuffer::resize(uint64_t samples)
{
    // Computed first because it can throw; the buffer is then still unchanged.
    uint64_t needed = getNeededBufferSize(samples);
    if (!planes_)
        createPlanes();
    // Set after createPlanes(), which resets the count to 0.
    numberOfSamples_ = samples;
    // Divides evenly, as nothing is padded: 8192 bytes over two planes give 4096 each.
    uint64_t perPlane = needed / planes_->size();
    for (MemBuffer& plane : *planes_)
        plane.resize(perPlane);
}

void AudioBuffer::loadAVFrame(const AVFrame* frame)
{
    sampleRate_ = frame->sample_rate;
    sampleFormat_ = AVSampleFormat(frame->format);
    channelLayout_ = layoutMask(frame);
    // Dropping the planes makes resize() build a set whose number fits the new format and layout.
    planes_.reset();
    resize(uint64_t(std::max(frame->nb_samples, 0)));
    uint8_t* const* source = frame->extended_data ? frame->extended_data : frame->data;
    // extended_data lists every plane, while data has only AV_NUM_DATA_POINTERS entries to read
    // from.
    size_t available = frame->extended_data ? planes_->size() : std::min<size_t>(planes_->size(), AV_NUM_DATA_POINTERS);
    for (size_t i = 0; i < available; ++i) {
        MemBuffer& plane = (*planes_)[i];
        if (source[i] && plane.size() > 0)
            std::memcpy(plane.data(), source[i], plane.size());
    }
}

// Takes mono input and repeats it in each channel, so samples.size() is the count per channel.
void AudioBuffer::loadSamples(const std::vector<int16_t>& samples)
{
    createPlanes();
    resize(samples.size());
    const size_t n = samples.size();
    if (av_sample_fmt_is_planar(sampleFormat_)) {
        if (sampleFormat_ != AV_SAMPLE_FMT_FLTP)
            return;
        for (MemBuffer& plane : *planes_) {
            float* out = reinterpret_cast<float*>(plane.data());
            // Scales to the range from -1.0 to just under 1.0: -32768 gives -1.0 and 16384 gives
            // 0.5.
            for (size_t i = 0; i < n; ++i)
                out[i] = float(samples[i]) / 32768.0f;
        }
    } else if (sampleFormat_ == AV_SAMPLE_FMT_S16) {
        const size_t channels = size_t(numberOfChannels());
        int16_t* out = reinterpret_cast<int16_t*>((*planes_)[0].data());
        // Interleaves by frame: in stereo the input 5, 7 is stored as 5, 5, 7, 7.
        for (size_t i = 0; i < n; ++i)
            for (size_t c = 0; c < channels; ++c)
                out[c + i * channels] = samples[i];
    }
}

void AudioBuffer::fillAVFrame(AVFrame* frame) const
{
    const int channels = numberOfChannels();
    // frame->data has room for this many plane pointers only.
    if (av_sample_fmt_is_planar(sampleFormat_) && channels > AV_NUM_DATA_POINTERS)
        throw std::runtime_error("Too many audio planes for an AVFrame");
    if (numberOfSamples_ > uint64_t(INT_MAX))
        throw bufferSizeError(channelLayout_, sampleFormat_, numberOfSamples_);
    uint8_t* data[AV_NUM_DATA_POINTERS] = {};
    int linesize = 0;
    // One block holds all planes and data[0] is its start, so the single reference in buf[0] owns
    // all of it. Zero samples are refused, so an empty buffer throws here.
    if (av_samples_alloc(data, &linesize, channels, int(numberOfSamples_), sampleFormat_, 1) < 0)
        throw bufferSizeError(channelLayout_, sampleFormat_, numberOfSamples_);
    AVBufferRef* ref = av_buffer_create(data[0], size_t(linesize), freeSamples, nullptr, 0);
    // No reference took ownership, so the block has to be freed by hand.
    if (!ref) {
        av_free(data[0]);
        throw std::bad_alloc();
    }
    frame->buf[0] = ref;
    std::copy(std::begin(data), std::end(data), frame->data);
    frame->linesize[0] = linesize;
    if (!frame->extended_data)
        frame->extended_data = frame->data;
    if (planes_) {
        const size_t count = std::min<size_t>(planes_->size(), AV_NUM_DATA_POINTERS);
        for (size_t i = 0; i < count; ++i) {
            const MemBuffer& plane = (*planes_)[i];
            // The shorter of the two lengths bounds the copy; a plane without storage is skipped.
            if (frame->data[i] && plane.data())
                std::memcpy(frame->data[i], plane.data(), std::min<uint64_t>(uint64_t(linesize), plane.size()));
        }
    }
    frame->sample_rate = sampleRate_;
    frame->nb_samples = int(numberOfSamples_);
    frame->format = sampleFormat_;
    // The old layout may own a channel map, which must be released before it is overwritten.
    av_channel_layout_uninit(&frame->ch_layout);
    if (av_channel_layout_from_mask(&frame->ch_layout, channelLayout_) < 0)
        av_channel_layout_default(&frame->ch_layout, channels);
#if FF_API_OLD_CHANNEL_LAYOUT
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    frame->channel_layout = channelLayout_;
    frame->channels = channels;
#pragma GCC diagnostic pop
#endif
}

// The pointers lead into the shared planes and hold only until the next resize or load; without
// planes the list is empty.
std::vector<uint8_t*> AudioBuffer::getPointersToPlanes()
{
    std::vector<uint8_t*> pointers;
    if (planes_)
        for (MemBuffer& plane : *planes_)
            pointers.push_back(plane.data());
    return pointers;
}

std::vector<const uint8_t*> AudioBuffer::getPointersToPlanes() const
{
    std::vector<const uint8_t*> pointers;
    if (planes_)
        for (const MemBuffer& plane : *planes_)
            pointers.push_back(plane.data());
    return pointers;
}

namespace {

// Plane 0 as 16-bit elements, checked to hold `count` of them.
template <typename Planes>
auto s16Plane(Planes& planes, size_t count)
{
    if (!planes)
        throw std::out_of_range("audio buffer has no planes");
    auto& plane = planes->at(0);
    // Dividing the byte size avoids the overflow that multiplying count could cause: 4096 bytes
    // hold 2048 elements.
    if (count > plane.size() / sizeof(int16_t))
        throw std::out_of_range("audio sample index out of range");
    return plane.data();
}

} // namespace

// In stereo, index counts left-right pairs, otherwise single elements: stereo index 3 writes
// elements 6 and 7. Surplus values are ignored, too few throw.
void AudioBuffer::setSample_s16(std::vector<int16_t> value, size_t index)
{
    const bool stereo = numberOfChannels() == 2;
    const size_t first = stereo ? 2 * index : index;
    const size_t needed = stereo ? 2 : 1;
    if (value.size() < needed)
        throw std::out_of_range("too few sample values");
    // Asks for one past the last element written, so the range check comes before any write.
    int16_t* out = reinterpret_cast<int16_t*>(s16Plane(planes_, first + needed));
    for (size_t i = 0; i < needed; ++i)
        out[first + i] = value[i];
}

std::vector<int16_t> AudioBuffer::getSample_s16(size_t index) const
{
    const bool stereo = numberOfChannels() == 2;
    const size_t first = stereo ? 2 * index : index;
    const size_t count = stereo ? 2 : 1;
    const int16_t* in = reinterpret_cast<const int16_t*>(s16Plane(planes_, first + count));
    return std::vector<int16_t>(in + first, in + first + count);
}

void AudioBuffer::dumpPlane(std::ofstream& file, int plane) const
{
    if (plane < 0 || size_t(plane) >= numberOfPlanes())
        throw std::out_of_range("audio plane index out of range");
    const MemBuffer& buffer = (*planes_)[size_t(plane)];
    file.write(reinterpret_cast<const char*>(buffer.data()), std::streamsize(buffer.size()));
}

std::string AudioBuffer::debugDescription() const
{
    if (empty())
        return "(empty)";
    // Stays empty for a mask FFmpeg cannot turn into a layout; the other fields still print.
    char layout[128] = "";
    AVChannelLayout l;
    if (av_channel_layout_from_mask(&l, channelLayout_) == 0) {
        if (av_channel_layout_describe(&l, layout, sizeof layout) < 0)
            layout[0] = '\0';
        av_channel_layout_uninit(&l);
    }
    const char* format = av_get_sample_fmt_name(sampleFormat_);
    char text[256];
    snprintf(text, sizeof text, "%llu samples %dHz %s %s", (unsigned long long)numberOfSamples_, sampleRate_,
             layout, format ? format : "");
    return text;
}

std::ostream& operator<<(std::ostream& os, const AudioBuffer& buffer) { return os << buffer.debugDescription(); }

} // namespace mmffmpeg

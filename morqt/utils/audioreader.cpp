/*
 * Supplies PCM data in the output format to whatever reads from this device. open() fixes that
 * format and builds a resampler only if the source's format differs. Each read then passes through
 * readData() to fill(), which keeps the read timestamp behind the newest audio, fetches source
 * frames with grab() and copies or converts them. An invalid mPlayTimer is the shared signal that
 * the next pull must choose a new read position.
 */
#include "audioreader.h"

#include <climits>
#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "logger.h"
#include "mediasource.h"

namespace {

// Audio selector of the reader's raw grabs.
constexpr int kReaderSelector = 3;

// Maps to the packed formats, whose channels are interleaved; this is why fill() passes a single
// plane pointer to the resampler. Sizes without a counterpart, such as 24-bit integers (3 bytes),
// give AV_SAMPLE_FMT_NONE.
AVSampleFormat sampleFormatOf(const QAudioFormat& f)
{
    const int bytes = f.sampleSize() / 8;
    switch (f.sampleType()) {
    case QAudioFormat::UnSignedInt:
        return bytes == 1 ? AV_SAMPLE_FMT_U8 : AV_SAMPLE_FMT_NONE;
    case QAudioFormat::SignedInt:
        return bytes == 2 ? AV_SAMPLE_FMT_S16 : bytes == 4 ? AV_SAMPLE_FMT_S32 : AV_SAMPLE_FMT_NONE;
    case QAudioFormat::Float:
        return bytes == 4 ? AV_SAMPLE_FMT_FLT : bytes == 8 ? AV_SAMPLE_FMT_DBL : AV_SAMPLE_FMT_NONE;
    default:
        return AV_SAMPLE_FMT_NONE;
    }
}

// Mono, stereo or none; false for layouts the player does not support.
bool channelLayoutOf(const QAudioFormat& f, AVChannelLayout* layout)
{
    const int count = f.channelCount();
    Q_ASSERT_X(count <= 2, "AudioReader", "count <= 2");
    switch (count) {
    case 1:
        *layout = AV_CHANNEL_LAYOUT_MONO;
        return true;
    case 2:
        *layout = AV_CHANNEL_LAYOUT_STEREO;
        return true;
    case 0:
        *layout = AVChannelLayout{};
        return true;
    // The layout is left unset here, so a caller may use it only after a true result.
    default:
        return false;
    }
}

} // namespace

AudioReader::AudioReader(QObject* parent) : QIODevice(parent)
{
}

AudioReader::~AudioReader()
{
    freeResampler();
}

void AudioReader::freeResampler()
{
    swr_free(&mResampler);
}

// Rebuilds the conversion from the given format to mOutputFormat, which must already be set.
// Success with mResampler still null means that no conversion is needed, and fill() chooses its
// path by that pointer.
bool AudioReader::updateResampler(const QAudioFormat& in)
{
    freeResampler();
    if (in == mOutputFormat)
        return true; // copied straight
    mResampler = swr_alloc();
    if (!mResampler) {
        logger::error("Error in creating resampler");
        return false;
    }
    logger::debug("Create new resampler context: %d ---> %d", in.sampleRate(), mOutputFormat.sampleRate());
    AVChannelLayout inLayout, outLayout;
    bool ok = channelLayoutOf(in, &inLayout) && channelLayoutOf(mOutputFormat, &outLayout);
    if (ok) {
        // The channel-layout options replace the older layout and count options.
        ok = av_opt_set_chlayout(mResampler, "in_chlayout", &inLayout, 0) >= 0 &&
             av_opt_set_sample_fmt(mResampler, "in_sample_fmt", sampleFormatOf(in), 0) >= 0 &&
             av_opt_set_int(mResampler, "in_sample_rate", in.sampleRate(), 0) >= 0 &&
             av_opt_set_chlayout(mResampler, "out_chlayout", &outLayout, 0) >= 0 &&
             av_opt_set_sample_fmt(mResampler, "out_sample_fmt", sampleFormatOf(mOutputFormat), 0) >= 0 &&
             av_opt_set_int(mResampler, "out_sample_rate", mOutputFormat.sampleRate(), 0) >= 0 &&
             av_opt_set_int(mResampler, "filter_size", 32, 0) >= 0 &&
             av_opt_set_int(mResampler, "phase_shift", 5, 0) >= 0 &&
             av_opt_set_double(mResampler, "cutoff", 1.0, 0) >= 0;
    }
    // A half-configured context must not remain, because a non-null mResampler would make fill()
    // convert with it.
    if (!ok || swr_init(mResampler) < 0) {
        freeResampler();
        logger::error("Error in creating resampler");
        return false;
    }
    // The chunk holds source frames, so its size follows the source format: 1024 frames of 16-bit
    // stereo need 4096 bytes.
    mChunk.resize(in.bytesForFrames(mChunkFrames));
    return true;
}

bool AudioReader::open(MediaSource* source, const QAudioFormat& format, bool strict)
{
    Q_ASSERT(source && !isOpen());
    if (!source || isOpen())
        return false;
    // Set before updateResampler(), which reads it as the conversion target.
    mOutputFormat = format;
    const QAudioFormat sourceFormat = source->getAudioFormat();
    if (sourceFormat.isValid()) {
        if (!updateResampler(sourceFormat))
            return false;
    } else {
        freeResampler();
        if (strict)
            return false;
    }
    mSource = source;
    mSourceFormat = sourceFormat;
    mStrict = strict;
    // The zeros mean that nothing has been read yet; grab() and check_delta() test for them.
    mReadTimestamp = 0;
    mFirstTimestamp = 0;
    mPlayTimer.invalidate();
    // Unbuffered, so that QIODevice does not read ahead and move the read timestamp past what the
    // output has asked for.
    return QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

void AudioReader::close()
{
    // Without a source fill() returns -1. The resampler is kept until the next open() or the
    // destructor.
    mSource = nullptr;
    QIODevice::close();
    mPlayTimer.invalidate();
}

// Makes the next pull choose its read position afresh while the device stays open with its source
// and resampler.
void AudioReader::resetTimer()
{
    mReadTimestamp = 0;
    mFirstTimestamp = 0;
    mPlayTimer.invalidate();
}

bool AudioReader::check_delta()
{
    if (mFirstTimestamp <= 0 || mReadTimestamp <= 0)
        return false;
    // With a first timestamp of 5000000 and a read timestamp of 6000000, media is 1000000. If
    // 1350000 microseconds have elapsed, the difference of 350000 exceeds the default limit of
    // 300000 and the result is true.
    const qint64 elapsed = mPlayTimer.isValid() ? mPlayTimer.nsecsElapsed() / 1000 : 0;
    const qint64 media = mReadTimestamp - mFirstTimestamp;
    if (qAbs(elapsed - media) <= mMaxDelay)
        return false;
    logger::info("check_delta: %s, %s, %s, %s, %s", qPrintable(QString::number(mFirstTimestamp)),
                 qPrintable(QString::number(mReadTimestamp)), qPrintable(QString::number(media)),
                 qPrintable(QString::number(elapsed)), qPrintable(QString::number(elapsed - media)));
    return true;
}

qint64 AudioReader::readData(char* data, qint64 maxlen)
{
    const qint64 result = fill(data, maxlen);
    // The waveform output receives the converted bytes including the zero padding; the -1 of a
    // failed pull is not written.
    if (result > 0 && mWaveform)
        mWaveform->write(data, result);
    return result;
}

// Reads up to the given number of source frames at mReadTimestamp and returns how many it got. The
// buffer must have room for them in the source format.
unsigned long AudioReader::grab(unsigned long frames, void* buffer, qint64 newest)
{
    const unsigned long n = mSource->grabAudio(kReaderSelector, frames, static_cast<short*>(buffer), mReadTimestamp);
    logger::trace("Audio reader got %d/%d samples at %ld (%ld)", int(n), int(frames), long(mReadTimestamp),
                  long(mReadTimestamp - newest));
    if (n > 0) {
        // Recorded before the timestamp advances, so it marks the start of the first block and not
        // its end.
        if (mFirstTimestamp == 0)
            mFirstTimestamp = mReadTimestamp;
        // The position moves by the audio really obtained: 1024 frames at 48000 Hz add 21333
        // microseconds, and an empty grab adds nothing.
        mReadTimestamp += mSourceFormat.durationForFrames(int(n));
        mTotal += qint64(n);
    }
    return n;
}

qint64 AudioReader::fill(char* data, qint64 maxlen)
{
    if (maxlen <= 0)
        return 0;
    if (!mSource)
        return -1;
    const QAudioFormat format = mSource->getAudioFormat();
    if (!format.isValid()) {
        // Strict mode ends the stream with an error, while otherwise the pull is answered with
        // zeros so that the output keeps running.
        if (mStrict)
            return -1;
        std::memset(data, 0, size_t(maxlen));
        return maxlen;
    }
    // The source may change its format while playing. mSourceFormat is updated only after the
    // resampler was built, so a failed attempt is repeated by the next pull; grab() also needs the
    // new format to compute durations.
    if (format != mSourceFormat) {
        if (!updateResampler(format))
            return -1;
        mSourceFormat = format;
        mPlayTimer.invalidate();
    }
    const qint64 newest = mSource->getAudioLastTimestamp();
    const qint64 duration = mSourceFormat.durationForBytes(qint32(qMin<qint64>(maxlen, INT_MAX)));
    // First pull after open(), resetTimer() or a format change. With the newest audio at 10000000,
    // the default delay of 200000 and a smaller duration, reading starts at 9800000.
    if (!mPlayTimer.isValid()) {
        mTotal = 0;
        mReadTimestamp = newest - qMax(mDelay, duration);
        mPlayTimer.start();
    } else if (newest - mReadTimestamp > mMaxDelay) {
        // Jump forward rather than fall further behind.
        mReadTimestamp = newest - qMax(mDelay, duration);
    }

    const int outFrameBytes = mOutputFormat.bytesPerFrame();
    if (outFrameBytes <= 0)
        return -1;
    qint64 remaining = maxlen / outFrameBytes;
    qint64 written = 0; // output frames in the buffer so far
    // Both formats are equal here, so the frames go directly into the caller's buffer with a
    // single grab.
    if (!mResampler) {
        const unsigned long n = grab(static_cast<unsigned long>(remaining), data, newest);
        written = qint64(n);
        remaining -= qint64(n);
    } else {
        for (;;) {
            const unsigned long n = grab(static_cast<unsigned long>(mChunkFrames), mChunk.data(), newest);
            const uint8_t* in[1] = {mChunk.constData()};
            uint8_t* out[1] = {reinterpret_cast<uint8_t*>(data) + written * outFrameBytes};
            // Output that does not fit stays inside the resampler and comes out with a later call,
            // so no source frames are lost when a chunk yields more than is still wanted.
            const int produced = swr_convert(mResampler, out, int(remaining), in, int(n));
            if (produced < 0) {
                logger::error("Error while converting audio format");
                return -1;
            }
            written += produced;
            remaining = qMax<qint64>(0, remaining - produced);
            // A full chunk suggests that the channel has more, so the loop goes on until the
            // buffer is full. At 48000 to 44100 Hz one chunk gives roughly 940 frames, so 2000
            // wanted frames take about three rounds.
            if (n == static_cast<unsigned long>(mChunkFrames)) {
                if (remaining != 0)
                    continue;
                break;
            }
            if (remaining == 0)
                break;
            // The channel ran dry: flush what the resampler holds, then start it afresh.
            uint8_t* tail[1] = {reinterpret_cast<uint8_t*>(data) + written * outFrameBytes};
            // Null input asks the resampler for the samples it still holds back for its filter.
            const int drained = swr_convert(mResampler, tail, int(remaining), nullptr, 0);
            if (drained < 0) {
                logger::error("Error while converting audio format");
                return -1;
            }
            written += drained;
            remaining = qMax<qint64>(0, remaining - drained);
            if (swr_init(mResampler) < 0) {
                freeResampler();
                mSourceFormat = QAudioFormat(); // rebuilt by the next pull
                logger::error("Error reseting resampler");
                return -1;
            }
            break;
        }
    }
    if (remaining != 0) {
        // The source can lose its audio during the pull; strict mode reports that instead of
        // padding.
        if (mStrict && !mSource->getAudioFormat().isValid())
            return -1;
        // The rest of the buffer is zeroed, so the full length can be returned even after a short
        // grab.
        const qint64 offset = written * outFrameBytes;
        std::memset(data + offset, 0, size_t(maxlen - offset));
    }
    return maxlen;
}

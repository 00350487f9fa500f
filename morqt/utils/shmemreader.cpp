/*
 * Reads pictures, sound and their status from a named shared-memory channel. A read takes mMutex,
 * lets check() confirm or reopen the channel, looks in the cached mFormat for video or audio, and
 * then queries mHandle. The helpers reopen(), check(), sendFrameRate() and grabVideoLocked() take
 * no lock themselves and rely on the caller holding it. Times are in microseconds.
 */
#include "shmemreader.h"

#include <climits>
#include <cstring>

extern "C" {
#include <libavutil/time.h>
}

#include "shmemvideobuffer.h"

namespace {

// A usable channel is polled, and a missing one retried, at most this often.
constexpr qint64 kCheckIntervalMs = 1000;

// Time stamp 0 stands for the newest frame; any other asks for the frame nearest to it.
shm_video_lookup_mode_t autoLookupMode(qint64 timestamp)
{
    return timestamp == 0 ? SHM_VIDEO_LOOKUP_NEWEST : SHM_VIDEO_LOOKUP_NEAREST;
}

} // namespace

ShmemReader::ShmemReader(const QString& name) : mName(name.toUtf8())
{
    std::memset(&mFormat, 0, sizeof mFormat);
}

ShmemReader::~ShmemReader()
{
    close();
}

QAudioFormat ShmemReader::shmemFormatToAudioFormat(const shm_reader_format_t& format)
{
    if (!format.has_audio)
        return QAudioFormat();
    QAudioFormat f;
    f.setChannelCount(format.channels);
    f.setSampleRate(format.sample_rate);
    f.setSampleSize(16);
    f.setSampleType(QAudioFormat::SignedInt);
    f.setByteOrder(QAudioFormat::LittleEndian);
    f.setCodec(QStringLiteral("audio/pcm"));
    return f;
}

bool ShmemReader::open()
{
    QMutexLocker lock(&mMutex);
    bool ok = reopen();
    // Started after a failure too, so that reads do not retry a missing channel straight away.
    mCheckTimer.start();
    return ok;
}

void ShmemReader::close()
{
    QMutexLocker lock(&mMutex);
    // The reader stays usable: once the check interval has passed, the next read tries to open the
    // channel again.
    mFormat.valid = 0;
    mHandle.reset();
}

bool ShmemReader::reopen()
{
    // Cleared first and set again only through shm_reader_get_format(), so a valid format always
    // comes with a handle.
    mFormat.valid = 0;
    shm_reader_t* handle = shm_reader_open(mName.constData());
    if (!handle) {
        mHandle.reset();
        return false;
    }
    // Frames locked on the old handle keep it alive until they are released.
    mHandle = QSharedPointer<shm_reader_t>(handle, shm_reader_close);
    shm_reader_get_format(handle, &mFormat);
    if (!mFormat.valid) {
        mHandle.reset();
        return false;
    }
    // The rate was given to the previous handle or only stored, so each new handle has to be told.
    if (mFormat.has_video)
        sendFrameRate();
    return true;
}

// Tells whether the channel can be read now. Within a second of the last check the cached answer
// stands, so a channel that goes or comes back may stay unnoticed that long. After that, or with
// force, a valid channel is asked whether it is ready and reopened if not, and a missing one is
// tried again. Reopening replaces mFormat, so callers must look at its fields only after this
// call.
bool ShmemReader::check(bool force)
{
    const bool expired = !mCheckTimer.isValid() || mCheckTimer.hasExpired(kCheckIntervalMs);
    if (mFormat.valid) {
        if (!force && !expired)
            return true;
        if (shm_reader_is_ready(mHandle.data())) {
            mCheckTimer.start();
            return true;
        }
    } else if (!force && !expired) {
        return false;
    }
    bool ok = reopen();
    mCheckTimer.start();
    return ok;
}

void ShmemReader::sendFrameRate()
{
    if (mFpsNum == 0 || mFpsDen == 0)
        shm_reader_set_fps(mHandle.data(), 1, 1);
    else
        shm_reader_set_fps(mHandle.data(), mFpsNum, mFpsDen);
}

void ShmemReader::setRealtimeSyncRange(int minMs, int maxMs)
{
    QMutexLocker lock(&mMutex);
    mRealtimeMin = qint64(minMs) * 1000;
    mRealtimeMax = qint64(maxMs) * 1000;
}

void ShmemReader::setVideoFrameRate(unsigned numerator, unsigned denominator)
{
    QMutexLocker lock(&mMutex);
    mFpsNum = numerator;
    mFpsDen = denominator;
    // Without an open channel the rate is only stored, and reopen() sends it later.
    if (mFormat.valid && mFormat.has_video && mHandle)
        sendFrameRate();
}

void ShmemReader::setVideoFrameRate(double fps)
{
    // Thousandths, truncated; a rate that is not positive asks for none.
    const double milli = fps * 1000;
    // 12.5 becomes 12500/1000. The limit is applied before the cast because converting a double
    // outside the range of int is undefined; NaN fails the first comparison and gives 0.
    const int num = milli >= 1 ? (milli < double(INT_MAX) ? int(milli) : INT_MAX) : 0;
    setVideoFrameRate(unsigned(num), 1000);
}

QSize ShmemReader::getVideoFrameSize()
{
    QMutexLocker lock(&mMutex);
    if (!check() || !mFormat.has_video)
        return QSize(-1, -1);
    return QSize(mFormat.width, mFormat.height);
}

shm_video_status_t ShmemReader::getVideoStatus()
{
    shm_video_status_t status;
    std::memset(&status, 0, sizeof status);
    QMutexLocker lock(&mMutex);
    if (check() && mFormat.has_video)
        shm_reader_get_video_status(mHandle.data(), &status);
    return status;
}

QVector<qint64> ShmemReader::getVideoTimestamps()
{
    QMutexLocker lock(&mMutex);
    if (!check() || !mFormat.has_video || mFormat.timestamp_count <= 0)
        return {};
    QVector<qint64> timestamps(mFormat.timestamp_count);
    static_assert(sizeof(qint64) == sizeof(int64_t), "timestamps are 64-bit");
    int n = shm_reader_get_video_timestamps(mHandle.data(), reinterpret_cast<int64_t*>(timestamps.data()),
                                            timestamps.size());
    if (n <= 0)
        return {};
    // Fewer entries than timestamp_count may come back; qMin() also keeps resize() from adding
    // entries that were never written.
    timestamps.resize(qMin(n, timestamps.size()));
    return timestamps;
}

QAudioFormat ShmemReader::getAudioFormat()
{
    QMutexLocker lock(&mMutex);
    if (!check())
        return QAudioFormat();
    return shmemFormatToAudioFormat(mFormat);
}

qint64 ShmemReader::getAudioLastTimestamp()
{
    QMutexLocker lock(&mMutex);
    if (!check() || !mFormat.has_audio)
        return 0;
    shm_audio_status_t status;
    std::memset(&status, 0, sizeof status);
    if (shm_reader_get_audio_status(mHandle.data(), 0, &status) < 0)
        return 0;
    return status.newest_timestamp;
}

QVideoFrame ShmemReader::grabVideo(qint64 timestamp)
{
    return grabVideo(timestamp, autoLookupMode(timestamp));
}

QVideoFrame ShmemReader::grabVideo(qint64 timestamp, shm_video_lookup_mode_t mode)
{
    QMutexLocker lock(&mMutex);
    return grabVideoLocked(timestamp, mode);
}

QVideoFrame ShmemReader::grabVideoLocked(qint64 timestamp, shm_video_lookup_mode_t mode)
{
    if (!check() || !mFormat.has_video)
        return QVideoFrame();
    // The buffer belongs to this method until the QVideoFrame takes it over, so it must be deleted
    // on failure. The real-time check uses the time of the frame found, not the requested one.
    auto* buffer = new ShmemVideoBuffer(mHandle, timestamp, mode);
    const shm_video_buffer_t& locked = buffer->record();
    if (locked.width <= 0 || locked.height <= 0 || !checkRealtimeSync(locked.timestamp)) {
        delete buffer;
        return QVideoFrame();
    }
    QVideoFrame frame(buffer, QSize(locked.width, locked.height), QVideoFrame::Format_YUV420P);
    frame.setStartTime(locked.timestamp);
    frame.setFieldType(QVideoFrame::ProgressiveFrame);
    frame.setMetaData(QStringLiteral("shmname"), QVariant(mName));
    return frame;
}

QAudioBuffer ShmemReader::grabAudio(int selector, unsigned long frames, qint64 timestamp)
{
    if (frames == 0)
        return QAudioBuffer();
    QMutexLocker lock(&mMutex);
    if (!check() || !mFormat.has_audio)
        return QAudioBuffer();
    shm_audio_status_t status;
    std::memset(&status, 0, sizeof status);
    if (shm_reader_get_audio_status(mHandle.data(), selector, &status) != 0 || status.frames < frames)
        return QAudioBuffer();
    const QAudioFormat format = shmemFormatToAudioFormat(mFormat);
    if (frames > static_cast<unsigned long>(INT_MAX))
        return QAudioBuffer();
    const qint64 duration = format.durationForFrames(int(frames));
    // Zero or a negative time stamp counts back from the newest sample. With audio held from 8 s
    // to 10 s and a block of 0.1 s, 0 starts at 9.9 s and -0.5 s at 9.4 s. A request for 9.95 s
    // would run past the end and moves to 9.9 s; one for 7 s moves to 8 s.
    qint64 start = timestamp;
    if (timestamp <= 0)
        start = timestamp + status.newest_timestamp - duration;
    if (start < status.oldest_timestamp)
        start = status.oldest_timestamp;
    else if (start + duration > status.newest_timestamp)
        start = status.newest_timestamp - duration;
    if (!checkRealtimeSync(start))
        return QAudioBuffer();
    QAudioBuffer buffer(int(frames), format, start);
    if (!buffer.isValid())
        return QAudioBuffer();
    // Asks for one block of all the frames, so any result but 1 is a failure; the overload below
    // asks for single frames and may get fewer.
    long got = shm_reader_query_audio(mHandle.data(), selector, buffer.data(), 1, frames, start);
    if (got != 1)
        return QAudioBuffer();
    return buffer;
}

// Passes the time stamp on as it is, without the clamping and the real-time check of the overload
// above. A negative result of the query is reported as 0 frames.
unsigned long ShmemReader::grabAudio(int selector, unsigned long frames, void* buffer, qint64 timestamp)
{
    QMutexLocker lock(&mMutex);
    if (!check() || !mFormat.has_audio)
        return 0;
    long got = shm_reader_query_audio(mHandle.data(), selector, buffer, frames, 1, timestamp);
    return got < 0 ? 0 : static_cast<unsigned long>(got);
}

bool ShmemReader::checkRealtimeSync(qint64 timestamp) const
{
    if (mRealtimeMin == 0 && mRealtimeMax == 0)
        return true;
    // Negative for the past, measured against the wall clock: with a range of -500 to 0 ms, a
    // frame 300 ms old gives -300000 and passes, one 600 ms old does not.
    const qint64 d = timestamp - av_gettime();
    return d >= mRealtimeMin && d <= mRealtimeMax;
}

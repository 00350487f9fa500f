/*
 * Gives Qt code one object for video, images and audio taken from a shared memory reader. The grab
 * methods return their result directly, while the request slots grab in the same way and deliver
 * through signals. Images are video frames passed through the single converter, so a requested
 * image size affects images and not plain video frames. The reader and the converter belong to
 * this object and live as long as it does.
 */
#include "mediasource.h"

#include "shmemreader.h"
#include "videoframestreamconverter.h"

namespace {

// Audio frames per request when none was asked for: 100 ms.
constexpr qint64 kDefaultAudioDuration = 100000;

// Queued signals can carry only registered types. The static initialiser runs once, even if
// several sources are constructed at the same time.
void registerMetaTypes()
{
    static const bool done = [] {
        qRegisterMetaType<QVideoFrame>();
        qRegisterMetaType<QAudioBuffer>();
        qRegisterMetaType<MediaSource::VideoStatus>();
        return true;
    }();
    (void)done;
}

} // namespace

// The converter exists from the start: the GUI thread sets the image size
// while a timeline thread converts, and a converter made lazily by either
// could be made twice.
MediaSource::MediaSource(const QString& name, QObject* parent)
    : QObject(parent), mReader(new ShmemReader(name)),
      mConverter(new VideoFrameStreamConverter(QSize(-1, -1), true, true))
{
    registerMetaTypes();
}

MediaSource::~MediaSource()
{
    delete mConverter;
    delete mReader;
}

bool MediaSource::open()
{
    return mReader->open();
}

void MediaSource::close()
{
    mReader->close();
}

QString MediaSource::name() const
{
    const QByteArray bytes = mReader->name();
    // The name stops at the first NUL, and the length limit keeps the search inside the array if
    // there is none.
    return QString::fromLatin1(bytes.constData(), int(qstrnlen(bytes.constData(), uint(bytes.size()))));
}

void MediaSource::setRequestedAudioSamplesCount(unsigned long count)
{
    mAudioSamplesCount = count;
}

void MediaSource::setRequestedImageSize(const QSize& size, bool keepAspect, bool pointScaling)
{
    mConverter->reset(size, keepAspect, pointScaling);
}

VideoFrameStreamConverter* MediaSource::getVideoFrameConverter()
{
    return mConverter;
}

void MediaSource::setRealtimeSyncRange(int minMs, int maxMs)
{
    mReader->setRealtimeSyncRange(minMs, maxMs);
}

void MediaSource::setVideoFrameRate(unsigned numerator, unsigned denominator)
{
    mReader->setVideoFrameRate(numerator, denominator);
}

void MediaSource::setVideoFrameRate(double fps)
{
    mReader->setVideoFrameRate(fps);
}

QSize MediaSource::getVideoFrameSize()
{
    return mReader->getVideoFrameSize();
}

QAudioFormat MediaSource::getAudioFormat()
{
    return mReader->getAudioFormat();
}

qint64 MediaSource::getAudioLastTimestamp()
{
    return mReader->getAudioLastTimestamp();
}

QVideoFrame MediaSource::grabVideo(qint64 timestamp)
{
    return mReader->grabVideo(timestamp);
}

QImage MediaSource::grabImage(qint64 timestamp)
{
    return getVideoFrameConverter()->convert(grabVideo(timestamp));
}

QAudioBuffer MediaSource::grabAudio(unsigned long frames, qint64 timestamp)
{
    return mReader->grabAudio(0, frames, timestamp);
}

unsigned long MediaSource::grabAudio(int selector, unsigned long frames, short* buffer, qint64 timestamp)
{
    return mReader->grabAudio(selector, frames, static_cast<void*>(buffer), timestamp);
}

// A count set by setRequestedAudioSamplesCount wins; 0 means none was set. Otherwise it is the
// default duration in the current format, for example 4800 frames at 48000 Hz, or 0 while the
// format is invalid.
unsigned long MediaSource::getDefaultSamplesCount()
{
    if (mAudioSamplesCount)
        return mAudioSamplesCount;
    const QAudioFormat format = getAudioFormat();
    if (!format.isValid())
        return 0;
    const qint32 frames = format.framesForDuration(kDefaultAudioDuration);
    return frames < 0 ? 0 : static_cast<unsigned long>(frames);
}

MediaSource::VideoStatus MediaSource::getVideoStatus()
{
    const shm_video_status_t record = mReader->getVideoStatus();
    VideoStatus status;
    // An invalid record yields a default status, and the timestamps are not fetched.
    if (!record.valid)
        return status;
    status.timestamps = mReader->getVideoTimestamps();
    status.frameInterval = record.frame_interval;
    status.intervalJitter = record.interval_jitter;
    return status;
}

void MediaSource::requestVideo(qint64 timestamp)
{
    emit videoReady(grabVideo(timestamp));
}

void MediaSource::requestImage(qint64 timestamp)
{
    emit imageReady(grabImage(timestamp));
}

void MediaSource::requestAudio(qint64 timestamp)
{
    emit audioReady(grabAudio(getDefaultSamplesCount(), timestamp));
}

// The audio is requested for the start time of the frame actually found, not for the timestamp
// asked for, so the two belong together. Without a valid frame the receiver still gets videoReady,
// but no audioReady.
void MediaSource::requestVideoAudio(qint64 timestamp)
{
    const QVideoFrame frame = grabVideo(timestamp);
    if (!frame.isValid()) {
        emit videoReady(frame);
        return;
    }
    const QAudioBuffer audio = grabAudio(getDefaultSamplesCount(), frame.startTime());
    // Both grabs are finished before the first signal, so a slow, directly connected slot cannot
    // delay the audio grab.
    emit videoReady(frame);
    emit audioReady(audio);
}

void MediaSource::requestImageAudio(qint64 timestamp)
{
    const QVideoFrame frame = grabVideo(timestamp);
    if (!frame.isValid()) {
        // Receivers get a null image for a missing frame, and the converter is not called.
        emit imageReady(QImage());
        return;
    }
    const QAudioBuffer audio = grabAudio(getDefaultSamplesCount(), frame.startTime());
    emit imageReady(getVideoFrameConverter()->convert(frame));
    emit audioReady(audio);
}

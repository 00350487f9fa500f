/*
 * Turns each tick of the thread into a source timestamp: the wall clock in microseconds minus a
 * read offset. The offset is kept from tick to tick and recomputed from the source's status when
 * it is 0 or when the read point sits about halfway between two frames. The first audio report
 * after a start stores the audio lag and zeroes the offset, so the next computation can take that
 * lag into account.
 */
#include "videotimeline.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "logger.h"

namespace {

qint64 wallClockUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace

VideoTimeline::VideoTimeline(QSharedPointer<MediaSource> source, int rateNum, int rateDen)
    : mSource(std::move(source)), mRateNum(rateNum), mRateDen(rateDen)
{
    mThread.setObjectName(QStringLiteral("VT %1").arg(mSource ? mSource->name() : QString()));
    // The direct connection runs the lambda on the thread that emits the tick, so the state it
    // shares with the other methods is atomic.
    connect(&mThread, &MultimediaThread::tick, this, [this] { emit tick(nextTimestamp(wallClockUs())); },
            Qt::DirectConnection);
}

VideoTimeline::~VideoTimeline()
{
    mThread.stop(0);
}

void VideoTimeline::start()
{
    if (mRateNum <= 0 || mRateDen <= 0) {
        logger::warning("%s: cannot run at %d/%d frames per second", qPrintable(mThread.objectName()), mRateNum,
                        mRateDen);
        return;
    }
    mThread.start(mRateDen, mRateNum, 0);
}

void VideoTimeline::stop()
{
    mThread.stop(0);
    // Lets the next audio report through again; the old sync and read offsets stay in use until
    // then.
    mAudioSyncCount = 0;
}

void VideoTimeline::setMinDepth(int depth)
{
    mMinDepth = depth;
}

void VideoTimeline::adjustReadPosition(qint64 timestamp)
{
    if (timestamp == 0)
        return;
    // fetch_add returns the count before adding, so one report passes and later ones are ignored
    // until stop() clears the count.
    if (mAudioSyncCount.fetch_add(1) != 0)
        return;
    // Recomputed at the next tick, so that video lags as much as the played audio.
    mSyncOffset = wallClockUs() - timestamp;
    // Stored after mSyncOffset, so that a tick reading this zero also finds the new lag.
    mReadOffset = 0;
}

// The timestamps must not be empty. With a lag of 10000, an interval of 40000 and a sync offset of
// 200000, depth is 190000 / 40000 = 4 and the offset 10000 + 160000 = 170000. Without a sync
// offset and with minDepth 2 it is 90000, or 130000 when jitter exceeds 4000.
qint64 VideoTimeline::readOffsetFor(qint64 now, const MediaSource::VideoStatus& status, qint64 syncOffset,
                                    int minDepth)
{
    const qint64 lag = now - status.timestamps.last();
    qint64 depth = 0;
    if (syncOffset != 0 && status.frameInterval > 1000)
        depth = (syncOffset - lag) / status.frameInterval;
    if (depth <= minDepth)
        depth = minDepth + (status.intervalJitter > status.frameInterval / 10 ? 1 : 0);
    const qint64 offset = lag + depth * status.frameInterval;
    // 0 is reserved for "recompute", so a real result of 0 becomes 1 microsecond.
    return offset == 0 ? 1 : offset;
}

qint64 VideoTimeline::nextTimestamp(qint64 now, const MediaSource::VideoStatus& status, int rateNum, int rateDen,
                                    int minDepth, qint64 syncOffset, qint64& readOffset)
{
    if (status.timestamps.size() < 2)
        return now - readOffset;
    if (readOffset == 0) {
        readOffset = readOffsetFor(now, status, syncOffset, minDepth);
        return now - readOffset;
    }
    if (rateNum <= 0 || rateDen <= 0 || status.frameInterval <= 0)
        return now - readOffset;
    // The output period in source frame intervals: near a whole number, the
    // read point drifts slowly across the frames and may sit on a boundary.
    const double x = std::fmod((double(rateDen) * 1e6 / rateNum) / double(status.frameInterval), 1.0);
    // At 25 frames per second out, a source interval of 16667 gives about 2.4 intervals, fraction
    // 0.4, and no check; 20000 gives exactly 2 and goes on to it.
    if (x >= 0.1 && x <= 0.9)
        return now - readOffset;
    const qint64 t = now - readOffset;
    const auto& ts = status.timestamps;
    // The search relies on ascending timestamps; a read point without a frame on both sides is
    // left as it is.
    const auto next = std::upper_bound(ts.cbegin(), ts.cend(), t);
    if (next == ts.cend() || next == ts.cbegin())
        return t;
    const qint64 previous = *(next - 1);
    // The sum is twice the distance from the midpoint. With frames at 0 and 40000 and t = 21000 it
    // is 21000 - 19000 = 2000, below the limit of 4000, so the offset is recomputed.
    if (std::llabs((t - previous) + (t - *next)) < std::max<qint64>(status.frameInterval / 10, 2000)) {
        // Halfway between two frames: move the read point onto a frame.
        readOffset = readOffsetFor(now, status, syncOffset, minDepth);
        return now - readOffset;
    }
    return t;
}

qint64 VideoTimeline::nextTimestamp(qint64 now)
{
    // A null source gives a default status, and the static overload then returns now minus the
    // current offset if that holds fewer than two timestamps.
    const MediaSource::VideoStatus status = mSource ? mSource->getVideoStatus() : MediaSource::VideoStatus();
    const qint64 loaded = mReadOffset.load();
    qint64 readOffset = loaded;
    const qint64 ts = nextTimestamp(now, status, mRateNum, mRateDen, mMinDepth.load(), mSyncOffset.load(),
                                    readOffset);
    // A reset by adjustReadPosition meanwhile wins over this tick's value.
    qint64 expected = loaded;
    if (readOffset != loaded)
        mReadOffset.compare_exchange_strong(expected, readOffset);
    return ts;
}

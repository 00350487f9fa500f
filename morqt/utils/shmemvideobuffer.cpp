/*
 * Locks a frame on construction, lends out its three planes in place and unlocks it on
 * destruction. A non-null first plane pointer in mRecord stands for a held lock, and both map and
 * the destructor go by it.
 */
#include "shmemvideobuffer.h"

#include <cstring>

ShmemVideoBuffer::ShmemVideoBuffer(const QSharedPointer<shm_reader_t>& handle, qint64 timestamp,
                                   shm_video_lookup_mode_t mode)
    : QAbstractPlanarVideoBuffer(NoHandle), mHandle(handle)
{
    // Without a handle the record stays zeroed, so map returns 0 and the destructor unlocks
    // nothing.
    std::memset(&mRecord, 0, sizeof mRecord);
    mRecord.timestamp = timestamp;
    if (mHandle)
        shm_reader_lock_video(mHandle.data(), &mRecord, mode);
}

ShmemVideoBuffer::ShmemVideoBuffer(const QSharedPointer<shm_reader_t>& handle, qint64 timestamp)
    : ShmemVideoBuffer(handle, timestamp, timestamp == 0 ? SHM_VIDEO_LOOKUP_NEWEST : SHM_VIDEO_LOOKUP_NEAREST)
{
}

ShmemVideoBuffer::~ShmemVideoBuffer()
{
    // Runs on whatever thread drops the last frame copy; only the handle copy is used.
    if (mRecord.data[0])
        shm_reader_unlock_video(mHandle.data(), &mRecord);
}

QAbstractVideoBuffer::MapMode ShmemVideoBuffer::mapMode() const
{
    return mMapMode;
}

int ShmemVideoBuffer::map(MapMode mode, int* numBytes, int bytesPerLine[4], uchar* data[4])
{
    // The frame belongs to the writer's channel: read-only, one mapping at a time.
    Q_ASSERT(mode == ReadOnly && mMapMode == NotMapped);
    // Q_ASSERT vanishes in release builds, so the same test is made again here.
    if (mode != ReadOnly || mMapMode != NotMapped)
        return 0;
    if (!mRecord.data[0])
        return 0;
    mMapMode = ReadOnly;
    const int height = mRecord.height;
    for (int i = 0; i < 3; i++) {
        data[i] = mRecord.data[i];
        bytesPerLine[i] = mRecord.linesize[i];
    }
    // Chroma planes have half the lines: height 1080 with strides 1920, 960 and 960 gives 2073600
    // + 518400 + 518400 = 3110400 bytes.
    if (numBytes)
        *numBytes = height * mRecord.linesize[0] + (height * mRecord.linesize[1]) / 2 +
                    (height * mRecord.linesize[2]) / 2;
    return 3;
}

void ShmemVideoBuffer::unmap()
{
    Q_ASSERT(mMapMode == ReadOnly);
    mMapMode = NotMapped;
}

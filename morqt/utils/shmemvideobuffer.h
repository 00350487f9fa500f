#pragma once

#include <QAbstractPlanarVideoBuffer>
#include <QSharedPointer>

#include "libshm.h"

// One frame locked in a shared-memory channel, usable as the buffer of a
// QVideoFrame without copying. The frame stays locked as long as the buffer
// lives; its handle copy keeps the channel mapped until then.
class ShmemVideoBuffer : public QAbstractPlanarVideoBuffer {
public:
    ShmemVideoBuffer(const QSharedPointer<shm_reader_t>& handle, qint64 timestamp, shm_video_lookup_mode_t mode);
    ShmemVideoBuffer(const QSharedPointer<shm_reader_t>& handle, qint64 timestamp);
    ~ShmemVideoBuffer() override;

    MapMode mapMode() const override;
    int map(MapMode mode, int* numBytes, int bytesPerLine[4], uchar* data[4]) override;
    void unmap() override;

    // The lock record: width and height 0 or less mean nothing was locked.
    const shm_video_buffer_t& record() const { return mRecord; }

private:
    MapMode mMapMode = NotMapped;
    QSharedPointer<shm_reader_t> mHandle;
    shm_video_buffer_t mRecord;
};

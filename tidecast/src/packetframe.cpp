/*
 * Builds the binary message for one packet, header first; the by-value form runs the
 * buffer-reusing one on an empty message.
 */
#include "packetframe.h"

#include <QtEndian>

#include <cstring>

namespace tidecast {

QByteArray framePacket(int64_t pts, unsigned streamIndex, int videoTrack, const uint8_t* data, int size)
{
    QByteArray message;
    framePacket(message, pts, streamIndex, videoTrack, data, size);
    return message;
}

void framePacket(QByteArray& message, int64_t pts, unsigned streamIndex, int videoTrack, const uint8_t* data,
                 int size)
{
    // A negative size or null data yields the bare 12-byte header.
    if (size < 0 || !data)
        size = 0;
    message.resize(frameHeaderSize + size);
    auto* out = reinterpret_cast<uchar*>(message.data());
    qToBigEndian<qint16>(qint16(frameHeaderSize), out);
    // Compared as int, so that an index of 0xffffffff matches a track of -1.
    out[2] = uchar(int(streamIndex) == videoTrack ? frameKindVideo : frameKindOther);
    out[3] = uchar(streamIndex & 0xff);
    qToBigEndian<qint64>(qint64(pts), out + 4);
    if (size > 0)
        std::memcpy(out + frameHeaderSize, data, size_t(size));
}

} // namespace tidecast
